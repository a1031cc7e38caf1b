// A fresh directory below the temporary directory (TMPDIR's when set), for
// files a test, benchmark or fuzz target writes; removed with everything in it
// by TempDir.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

// "<temporary directory>/<prefix>-XXXXXX", for mkdtemp or mkstemp to fill in.
inline std::string tempPattern(const std::string& prefix) {
  return (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
}

inline std::filesystem::path makeTempDir(const std::string& prefix = "ostro-engine") {
  std::string pattern = tempPattern(prefix);
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostro-test") : m_path(makeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace testsupport
