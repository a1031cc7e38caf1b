// A file replaced the record's way, step by step: shared by the benchmarks
// that set the record's cost beside a bare replacement of a file.
#ifndef OSTRO_BENCH_FILE_REPLACEMENT_H
#define OSTRO_BENCH_FILE_REPLACEMENT_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace benchfile {

inline bool writeFile(const std::string& path, const std::string& text, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (flush) ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

inline void flushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace benchfile

#endif
