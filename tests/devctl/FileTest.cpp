/*
 * Exercises KELFile against real temporary files: transfers while closed, short reads, mixed
 * reading and writing, and reopening. Each test builds its file first and reads it back through a
 * separate stream where the bytes on disk matter. Receive returns the number of bytes read, or -1
 * when it got none or the file is not open.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "KELFile.h"
#include "TempDir.h"

namespace filetest_cpp {

namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& content = "") {
    // mkstemp replaces the pattern in place with the name it chose, so it needs a writable string.
    // Its descriptor is closed at once because only the name is used afterwards.
    path_ = testsupport::tempPattern("kelfile");
    close(mkstemp(&path_[0]));
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace

TEST(KELFile, ClosedFileRefusesEveryTransfer) {
  KELFile f("/nonexistent/dir/file");
  unsigned char buf[4] = {1, 2, 3, 4};
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(f.Send(buf, 4), -1);
  EXPECT_EQ(f.Receive(buf, 4), -1);
  EXPECT_FALSE(f.Open()) << "the file must exist";
  EXPECT_FALSE(f.Reset());
  EXPECT_EQ(f.Receive(buf, 4), -1);
}

TEST(KELFile, ReadsWhatIsThereBoundedByTheBuffer) {
  TempFile file("abcdefgh");
  for (int bufferSize : {0, 1, 4096}) {
    KELFile f(file.path());
    f.SetBufferSize(bufferSize);
    ASSERT_TRUE(f.Open()) << bufferSize;
    unsigned char buf[6] = {0};
    EXPECT_EQ(f.Receive(buf, 5), 5) << bufferSize;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "abcde");
    // Eight bytes less the five already read leave three, so a short count is a success and -1
    // comes only on the next call.
    EXPECT_EQ(f.Receive(buf, 5), 3) << "the rest, short";
    f.SetTimeout(5);
    EXPECT_EQ(f.Receive(buf, 5), -1) << "at the end every attempt reads nothing";
    EXPECT_TRUE(f.Close());
    EXPECT_FALSE(f.Close());
  }
}

TEST(KELFile, WritesThenReadsOnOneStreamAndSeesDataAddedLater) {
  TempFile file("");
  KELFile f(file.path());
  ASSERT_TRUE(f.Open());
  unsigned char buf[16];
  // Reading the empty file first puts the stream at its end; the write that follows must work in
  // spite of that.
  EXPECT_EQ(f.Receive(buf, sizeof buf), -1);
  EXPECT_EQ(f.Send(reinterpret_cast<const unsigned char*>("head"), 4), 4);
  f.FlushInputBuffer();
  EXPECT_EQ(file.content(), "head");
  // Another writer appends; the stream that hit the end reads it.
  std::ofstream(file.path(), std::ios::binary | std::ios::app) << "tail";
  EXPECT_EQ(f.Receive(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "tail");
  EXPECT_EQ(f.Send(reinterpret_cast<const unsigned char*>("!"), 1), 1);
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(file.content(), "headtail!");
}

TEST(KELFile, OpenAgainStartsOver) {
  TempFile file("xyz");
  KELFile f(file.path());
  ASSERT_TRUE(f.Open());
  unsigned char buf[4];
  EXPECT_EQ(f.Receive(buf, 3), 3);
  // Without a fresh start the next read would be at the end of "xyz" and give -1 instead of 'x'.
  ASSERT_TRUE(f.Reset());
  EXPECT_EQ(f.Receive(buf, 1), 1);
  EXPECT_EQ(buf[0], 'x');
}

}  // namespace filetest_cpp
