#ifndef DEVCTL_OSI_FILE_H
#define DEVCTL_OSI_FILE_H

// File operations the standard library leaves out.

#include <cstdint>
#include <string>

namespace devctl {
namespace osi {

// Writes text to a new file beside path, flushes it to disk and renames it
// over path, keeping the old file's permissions: a reader (or a crash) sees
// the old file or the new one, whole. False when any step fails; path is then
// untouched.
bool replaceFileDurably(const std::string& path, const std::string& text);

// A file kept open for appending text. Each append first checks that the path
// still names the open file and opens it again when not (removed, renamed, a
// new name, or a relative path seen from another working directory), so a
// writer keeps the behaviour of opening the file per write at a fraction of
// the cost. Not thread-safe: the caller serialises appends.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends text to the file at path, creating it; the text is in the file
  // once this returns. False when the file cannot be opened or written.
  bool append(const std::string& path, const std::string& text);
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
