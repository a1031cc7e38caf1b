#ifndef DEVCTL_OSI_FILE_H
#define DEVCTL_OSI_FILE_H

// File operations the standard library leaves out.

#include <cstddef>
#include <cstdint>
#include <string>

namespace devctl {
namespace osi {

// Writes text to a new file beside path ("<path>.XXXXXX"), flushes it to
// disk, renames it over path and flushes the folder, keeping the old file's
// permissions: a reader (or a crash) sees the old file or the new one,
// whole. False with errno set when any step fails: path is then untouched,
// but where only the folder's flush failed (path is the new file, not
// surely on disk).
bool replaceFileDurably(const std::string& path, const std::string& text);
// The same, flushing the folder with syncFolder (fsync's contract): tests
// stand in a folder whose flush fails.
bool replaceFileDurably(const std::string& path, const std::string& text,
                        int (*syncFolder)(int fd));
// The same with the new file named "<path><infix>XXXXXX", so that a caller
// that removes what a kill left can tell its own files from any other
// (syncFolder null: fsync).
bool replaceFileDurably(const std::string& path, const std::string& text, int (*syncFolder)(int fd),
                        const std::string& infix);

// Writes bytes over the existing file at path from offset, in place, and
// flushes them to disk (fdatasync): one device write where the bytes stay
// inside the file's size, as nothing of the file's own record changes.
// False with errno set when the file cannot be opened, written or flushed.
bool writeInPlaceDurably(const std::string& path, uint64_t offset, const std::string& bytes);

// How a whole file was read.
enum class ReadOutcome { read, missing, notRegular, tooLarge, failed };

// Reads the whole regular file at path into text, when it holds at most
// maxBytes. The file is open only inside this call; a path that names no
// regular file (a folder, a pipe) is not read and does not block. On failed,
// why holds the system's reason.
ReadOutcome readRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                            std::string& why);

// A regular file open for reading the parts of it a caller needs, where
// most of a large file is of no use (a preallocated journal's unused
// tail). Not thread-safe.
class RegularFileReader {
 public:
  RegularFileReader() = default;
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  // Opens the regular file at path when it holds at most maxBytes, as
  // readRegularFile would read it (read: it is open).
  ReadOutcome open(const std::string& path, size_t maxBytes, std::string& why);
  // Its size when opened.
  uint64_t size() const { return m_size; }
  // Appends the n bytes from offset to out, fewer past the end; false with
  // why when they cannot be read.
  bool readAt(uint64_t offset, size_t n, std::string& out, std::string& why);

 private:
  int m_fd = -1;
  uint64_t m_size = 0;
};

// Writes text whole to standard output (or standard error), unbuffered: the
// log's own writer, which must not share stdio's lock with other threads.
bool writeStandardStream(bool error, const std::string& text);

// A file kept open for appending text. An append to the path of the open
// file writes at once; any other path closes it and opens that one. Whether
// the path still names the open file (removed, renamed, or a relative path
// seen from another working directory) is checked only on recheck(), which
// costs a stat: a writer of many lines calls it now and then, not per line.
// Not thread-safe: the caller serialises appends.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends text to the file at path, creating it; the text is in the file
  // once this returns. False when the file cannot be opened or written.
  bool append(const std::string& path, const std::string& text);
  // Closes the file when its path no longer names it, so the next append
  // opens (or creates) the file the path names then.
  void recheck();
  void close();

 private:
  int m_fd = -1;
  std::string m_path;
  uint64_t m_device = 0;
  uint64_t m_inode = 0;
};

}  // namespace osi
}  // namespace devctl

#endif
