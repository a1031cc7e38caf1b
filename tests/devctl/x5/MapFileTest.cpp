/*
 * Checks how a map file becomes a flat array of 4-byte words in two stages: ParseMapXML turns the
 * channels of the map element into a list of column type codes, and Read uses that list to parse
 * the text rows. The Types helper runs the first stage for the reading cases, so most of them
 * describe their columns in XML. Status and message are compared for success and failure alike,
 * while row counts and values are compared only on success. The table cases share one path in a
 * temporary directory, so each has to replace what the one before it wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KELMapFile.h"
#include "TempDir.h"
#include "XMLNode.h"

namespace mapfiletest_cpp {

namespace {

// Copies the bits instead of converting the number, because the word of an analog column holds the
// bytes of a float. A cast would turn the word for 1.5, 0x3FC00000, into about 1.07e9.
float AsFloat(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// A failed EXPECT_EQ does not end the helper, so the caller still gets whatever list the parse
// left behind.
std::vector<int> Types(const char* mapXml) {
  XMLNode map = XMLNode::parseString(mapXml, "map");
  std::vector<int> types;
  std::string text;
  EXPECT_EQ(KELMapFile::ParseMapXML(map, &types, &text), None) << text;
  return types;
}

}  // namespace

TEST(MapFile, ColumnTypesComeFromTheMapElement) {
  struct Case {
    const char* xml;
    KEL_Error code;
    const char* text;
    std::vector<int> types;
  } cases[] = {
      {"<map><channel name='a' type='analog'/><channel name='b' type='integer'/>"
       "<channel name='c' type='digital'/></map>",
       None,
       "",
       {1, 2, 3}},
      {"<map/>", None, "", {}},
      {"<map><channel name='a'/></map>",
       KEL_InvalidConfiguration,
       "Invalid map XML configuration.",
       {}},
      {"<map><channel type='analog'/></map>",
       KEL_InvalidConfiguration,
       "Invalid map XML configuration.",
       {}},
      {"<map><channel name='a' type='Analog'/></map>",
       KEL_IllegalParameter,
       "Invalid map channel type in XML configuration.",
       {}},
  };
  for (const Case& c : cases) {
    std::vector<int> types;
    std::string text;
    EXPECT_EQ(KELMapFile::ParseMapXML(XMLNode::parseString(c.xml, "map"), &types, &text), c.code)
        << c.xml;
    EXPECT_EQ(text, c.text) << c.xml;
    // The content of types after a failed parse is left open, so the list is compared only on
    // success.
    if (c.code == None) {
      EXPECT_EQ(types, c.types) << c.xml;
    }
  }
}

TEST(MapFile, ReadsRowsByColumnType) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "map.csv").string();
  const std::vector<int> analog2 =
      Types("<map><channel name='x' type='analog'/><channel name='y' type='analog'/></map>");
  const std::vector<int> mixed = Types(
      "<map><channel name='x' type='analog'/><channel name='n' type='integer'/>"
      "<channel name='d' type='digital'/></map>");
  struct Case {
    const char* name;
    std::vector<int> types;
    std::string file;
    KEL_Error code;
    const char* text;
    uint32_t rows;
  } cases[] = {
      {"heading and two rows", analog2, "x,y\n1.5,2\n-3,.25\n", None, "", 2},
      {"last row without line end is lost", analog2, "1,2\n3,4", None, "", 1},
      {"extra fields ignored", analog2, "1,2,3,4\n", None, "", 1},
      {"comments and blank lines skipped", analog2, "# c\n\n1,2\n  3,4\n", None, "", 1},
      {"second field not a number", analog2, "1,x\n", KEL_FileError, "Invalid value in map file.",
       0},
      {"short row", analog2, "1\n", KEL_FileError, "Invalid number of columns in map file.", 0},
      {"mixed types", mixed, "1.5,-7,1\n0,3,0\n", None, "", 2},
      {"digital refuses a word", mixed, "1,2,true\n", KEL_FileError, "Invalid value in map file.",
       0},
      {"unknown column type",
       {1, 9},
       "1,2\n",
       KEL_IllegalParameter,
       "Invalid map channel type in XML configuration while parsing map file.",
       0},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before Read
    // opens the file, and trunc keeps no tail of a longer earlier case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    std::vector<uint32_t> values;
    // No case expects 99 rows, so a successful Read that leaves rows unset is noticed.
    uint32_t rows = 99;
    std::string text;
    EXPECT_EQ(KELMapFile::Read(path.c_str(), c.types, &values, &rows, &text), c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    if (c.code == None) {
      EXPECT_EQ(rows, c.rows) << c.name;
      // One word for each column of each row: the mixed case gives 2 * 3 = 6 words, and the row
      // with two extra fields gives 2, not 4.
      EXPECT_EQ(values.size(), c.rows * c.types.size()) << c.name;
    }
  }

  // The values are the 4 bytes of their column's type, row after row.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "1.5,-7,1\n0,3,0\n";
  std::vector<uint32_t> values;
  uint32_t rows = 0;
  std::string text;
  ASSERT_EQ(KELMapFile::Read(path.c_str(), mixed, &values, &rows, &text), None);
  ASSERT_EQ(values.size(), 6u);
  EXPECT_FLOAT_EQ(AsFloat(values[0]), 1.5f);
  EXPECT_EQ(static_cast<int32_t>(values[1]), -7);
  EXPECT_EQ(values[2], 1u);
  // Each row takes three words, so index 2 is the digital 1 that ends row 0, and index 4 is the
  // integer 3 in the middle of row 1.
  EXPECT_EQ(values[4], 3u);
}

TEST(MapFile, LimitsAndMissingFile) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "big.csv").string();
  const std::vector<int> one = {KELMapFile::Analog};
  std::vector<uint32_t> values;
  uint32_t rows = 0;
  std::string text;
  {
    // The inner block closes the stream, so all lines are flushed before Read opens the file.
    std::ofstream f(path);
    for (uint32_t i = 0; i < KELMapFile::kMaxValues; ++i) f << "1\n";
  }
  EXPECT_EQ(KELMapFile::Read(path.c_str(), one, &values, &rows, &text), None);
  EXPECT_EQ(rows, KELMapFile::kMaxValues);
  // With one column a row is one value, so this appended line takes the file from exactly the
  // limit to one above it.
  std::ofstream(path, std::ios::app) << "2\n";
  EXPECT_EQ(KELMapFile::Read(path.c_str(), one, &values, &rows, &text), KEL_FileError);
  EXPECT_EQ(text, "Map file is too large.");
  EXPECT_EQ(KELMapFile::Read((dir.path() / "none").c_str(), one, &values, &rows, &text),
            KEL_FileError);
  EXPECT_EQ(text, "Unable to open map file.");
}

}  // namespace mapfiletest_cpp
