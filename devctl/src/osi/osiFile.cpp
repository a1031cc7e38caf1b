/*
 * Wraps POSIX file calls for data that must survive a power cut, for bounded reads and for
 * appending. A file is either replaced whole through a temporary and a rename, or overwritten in
 * place and synced. Reads accept regular files up to a size limit, either all at once or by offset
 * through a reader that keeps its descriptor. AppendFile also keeps its descriptor between calls
 * and relies on recheck to notice that the name has moved to another file.
 */
#include "osi/osiFile.h"

#include "osi/osiError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace devctl {
namespace osi {

namespace {

// A write may take only part of the data or be interrupted by a signal, so it loops until nothing
// is left. On false, some of the text may already be written.
bool writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool replaceFileDurably(const std::string& path, const std::string& text) {
  return replaceFileDurably(path, text, &::fsync);
}

bool replaceFileDurably(const std::string& path, const std::string& text,
                        int (*syncFolder)(int fd)) {
  return replaceFileDurably(path, text, syncFolder, ".");
}

bool replaceFileDurably(const std::string& path, const std::string& text, int (*syncFolder)(int fd),
                        const std::string& infix) {
  if (syncFolder == nullptr) syncFolder = &::fsync;
  // The temporary lies in the same folder as the target, because rename is atomic only within one
  // file system. For "conf" and the infix "." the pattern is "conf.XXXXXX", whose six X's mkstemp
  // replaces.
  std::string temporary = path + infix + "XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  struct stat original;
  // mkstemp creates the file with mode 0600, so the old file's permissions are copied over;
  // 0100644 & 07777 gives 0644. Where no old file exists, 0600 stays.
  if (::stat(path.c_str(), &original) == 0) ::fchmod(fd, original.st_mode & 07777);
  // The data must be on disk before the rename, or a power cut could leave the new name on an
  // incomplete file.
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved because the close and unlink below may change errno; the caller gets the first failure.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // Up to here the old file is untouched, and only the temporary has to go.
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  // The rename is on disk only once the folder is: until then a power cut
  // may bring back the old file.
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, which open would reject.
  if (directory.empty()) directory = ".";
  const int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From the rename on, false no longer means the old file is in place: the new text is already
  // visible, but its survival of a power cut is unconfirmed.
  if (dirfd < 0) return false;
  ok = syncFolder(dirfd) == 0;
  error = errno;
  ::close(dirfd);
  errno = error;
  return ok;
}

// The file must exist, since it is neither created nor truncated, and bytes outside the range
// stay. Unlike a replacement this is not atomic: a failure midway leaves part of the new bytes in
// the file.
bool writeInPlaceDurably(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const char* data = bytes.data();
  size_t left = bytes.size();
  off_t at = static_cast<off_t>(offset);
  bool ok = true;
  while (left > 0) {
    // A short write moves offset and data together: if 30 of 100 bytes go in at offset 40, the
    // next call writes 70 at offset 70.
    const ssize_t written = ::pwrite(fd, data, left, at);
    if (written < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += written;
    at += written;
    left -= static_cast<size_t>(written);
  }
  // fdatasync flushes the data and a changed file size, but may leave out time stamps.
  if (ok && ::fdatasync(fd) != 0) ok = false;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// The text is cleared only after the type and size checks, so earlier outcomes leave it as it was;
// a later failure may leave it partly filled. A reason goes into why only with failed.
ReadOutcome readRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                            std::string& why) {
  // Without blocking on a pipe's open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::missing;
    why = errorText(errno);
    return ReadOutcome::failed;
  }
  // Closes the descriptor on every return below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } const closeAtEnd{fd};
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read.
  if (::fstat(fd, &info) != 0) {
    why = errorText(errno);
    return ReadOutcome::failed;
  }
  if (!S_ISREG(info.st_mode)) return ReadOutcome::notRegular;
  if (static_cast<uint64_t>(info.st_size) > maxBytes) return ReadOutcome::tooLarge;
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = errorText(errno);
      return ReadOutcome::failed;
    }
    if (got == 0) return ReadOutcome::read;
    // The file grew since its size was taken.
    if (text.size() + static_cast<size_t>(got) > maxBytes) return ReadOutcome::tooLarge;
    text.append(buffer, static_cast<size_t>(got));
  }
}

RegularFileReader::~RegularFileReader() {
  if (m_fd >= 0) ::close(m_fd);
}

// Lets go of the former file first, so after any outcome but read the reader holds none. The new
// descriptor is stored only once all checks have passed.
ReadOutcome RegularFileReader::open(const std::string& path, size_t maxBytes, std::string& why) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_size = 0;
  // Without blocking on a pipe's open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::missing;
    why = errorText(errno);
    return ReadOutcome::failed;
  }
  struct stat info {};
  ReadOutcome outcome = ReadOutcome::read;
  if (::fstat(fd, &info) != 0) {
    why = errorText(errno);
    outcome = ReadOutcome::failed;
  } else if (!S_ISREG(info.st_mode)) {
    outcome = ReadOutcome::notRegular;
  } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    outcome = ReadOutcome::tooLarge;
  }
  if (outcome != ReadOutcome::read) {
    ::close(fd);
    return outcome;
  }
  m_fd = fd;
  m_size = static_cast<uint64_t>(info.st_size);
  return outcome;
}

// Appends up to n bytes to out. Reaching the end of the file is no error: 20 bytes asked at offset
// 90 of a 100-byte file add 10 and return true, so callers must compare the length. On failure out
// gets its former length back.
bool RegularFileReader::readAt(uint64_t offset, size_t n, std::string& out, std::string& why) {
  if (m_fd < 0) {
    why = errorText(EBADF);
    return false;
  }
  const size_t start = out.size();
  out.resize(start + n);
  size_t got = 0;
  while (got < n) {
    // pread takes its own offset and leaves the file position alone, so reads do not depend on
    // earlier ones.
    const ssize_t r = ::pread(m_fd, &out[start + got], n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      why = errorText(errno);
      out.resize(start);
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(start + got);
  return true;
}

bool writeStandardStream(bool error, const std::string& text) {
  return writeAll(error ? STDERR_FILENO : STDOUT_FILENO, text);
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_path.clear();
}

// Opens the file on first use or when the path changes, and otherwise reuses the descriptor. With
// O_APPEND each write goes to the current end, even if another process has added to the file.
bool AppendFile::append(const std::string& path, const std::string& text) {
  if (m_fd >= 0 && path != m_path) close();
  if (m_fd < 0) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return false;
    }
    m_fd = fd;
    m_path = path;
    // Device and inode together identify the file, as an inode number is unique only within one
    // file system; recheck compares both.
    m_device = static_cast<uint64_t>(opened.st_dev);
    m_inode = static_cast<uint64_t>(opened.st_ino);
  }
  return writeAll(m_fd, text);
}

// Closes the descriptor when the path is gone or names another file, for example after a log
// rotation. The next append then opens or creates the file at that path; without this call, text
// would keep going to the old one.
void AppendFile::recheck() {
  if (m_fd < 0) return;
  struct stat named;
  if (::stat(m_path.c_str(), &named) != 0 || static_cast<uint64_t>(named.st_dev) != m_device ||
      static_cast<uint64_t>(named.st_ino) != m_inode)
    close();
}

}  // namespace osi
}  // namespace devctl
