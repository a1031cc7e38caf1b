// Runs the real ostroserver as a child process in a directory of its own and
// collects the log lines it writes to standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildReportHook.h"
#include "ChildSignals.h"
#include "EngineTestSupport.h"
#include "StampedLines.h"
#include "LastLines.h"

namespace enginetest {

// Generous bounds: they only keep a broken server from hanging the suite.
constexpr std::chrono::seconds kWaitBound(60);

class ServerProcess {
 public:
  // Starts OSTRO_BIN_DIR/ostroserver with args, its current directory set to
  // workDir and standard input from /dev/null; with withStderr its standard
  // error is collected among the lines too.
  ServerProcess(const std::filesystem::path& workDir, const std::vector<std::string>& args,
                bool withStderr = false) {
    const std::string program = std::string(OSTRO_BIN_DIR) + "/ostroserver";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string dir = workDir.string();
    m_pid = fork();
    if (m_pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
      if (withStderr && dup2(out[1], 2) < 0) _exit(127);
      testsupport::defaultSignalsInChild();
      execv(program.c_str(), cargv.data());
      _exit(127);
    }
    close(out[1]);
    m_fd = out[0];
    m_reader = std::thread([this] { readLines(); });
  }

  ~ServerProcess() {
    if (!m_exited) {
      kill(m_pid, SIGKILL);
      waitForExit();
    }
    if (m_reader.joinable()) m_reader.join();
    close(m_fd);
    testsupport::expectNoChildReports("ostroserver");
  }

  // True once a line holding text has been written (within the bound).
  bool waitForLine(const std::string& text) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWaitBound, [&] {
      for (const auto& line : m_lines)
        if (line.find(text) != std::string::npos) return true;
      return m_eof;
    }) && hasLineLocked(text);
  }

  void signal(int number) { kill(m_pid, number); }
  pid_t pid() const { return m_pid; }

  // The exit status: the code, or 128 + the signal that ended it; -1 when
  // the process did not end within the bound.
  int waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_exited = true;
        if (m_reader.joinable()) m_reader.join();
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The log texts, without their time stamps.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    for (const auto& line : m_lines) result.push_back(testsupport::textAfterStamp(line));
    return result;
  }

  // The lines so far as written, time stamps and all.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

  // How many lines so far hold text.
  size_t countLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& line : m_lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  bool hasLine(const std::string& text) { return countLines(text) > 0; }

  // When the first line holding text was written (testsupport::stampMs),
  // among the lines from the from-th on; -1 when none was within the bound.
  int64_t stampOf(const std::string& text, size_t from = 0) {
    std::unique_lock<std::mutex> lock(m_mutex);
    int64_t stamp = -1;
    m_changed.wait_for(lock, kWaitBound, [&] {
      for (size_t i = from; i < m_lines.size(); ++i)
        if (m_lines[i].find(text) != std::string::npos) {
          stamp = testsupport::stampMs(m_lines[i]);
          return true;
        }
      return false;
    });
    return stamp;
  }

  // The last lines it wrote, one a line: what a failed start shows.
  std::string tail(size_t count = 40) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return testsupport::lastLines(m_lines, count);
  }

 private:
  bool hasLineLocked(const std::string& text) const {
    for (const auto& line : m_lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  void readLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        m_changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pending.empty()) m_lines.push_back(pending);
    m_eof = true;
    m_changed.notify_all();
  }

  pid_t m_pid = -1;
  int m_fd = -1;
  bool m_exited = false;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  bool m_eof = false;
};

using testsupport::makeTempDir;

}  // namespace enginetest
