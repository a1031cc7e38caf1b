// Runs the device program (devctl/x5device) as a child process inside a
// test's network namespace and reads its ready lines: the device side of the
// X5 tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildReportHook.h"
#include "ChildSignals.h"
#include "LastLines.h"
#include "StampedLines.h"

namespace testsupport {

class X5DeviceProcess {
 public:
  struct Device {
    std::string name;
    uint32_t hash = 0;
    unsigned tcpPort = 0;
    unsigned udpPort = 0;
  };

  // Starts OSTRO_BIN_DIR/x5device DESCRIPTION --flash FLASHDIR --erase-pause
  // ERASEPAUSE --stand-ins [OPTIONS] inside the namespace: a test waits for
  // the flash steps, not for the seconds a chip takes.
  X5DeviceProcess(const std::string& netns, const std::string& description,
                  const std::string& flashDir, const std::string& erasePauseMs = "10",
                  const std::vector<std::string>& options = {}) {
    const std::string program = std::string(OSTRO_BIN_DIR) + "/x5device";
    std::vector<std::string> argv{"ip",         "netns",   "exec",   netns,           program,
                                  description,  "--flash", flashDir, "--erase-pause", erasePauseMs,
                                  "--stand-ins"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      // A process group of its own, its parent outside it: frozen by a test,
      // it never gets the SIGHUP of a group left orphaned.
      setpgid(0, 0);
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
      defaultSignalsInChild();
      execvp("ip", cargv.data());
      _exit(127);
    }
    close(out[1]);
    m_fd = out[0];
    m_reader = std::thread([this] { ReadLines(); });
  }
  ~X5DeviceProcess() {
    Stop(SIGKILL);
    if (m_reader.joinable()) m_reader.join();
    close(m_fd);
    expectNoChildReports("x5device");
  }
  X5DeviceProcess(const X5DeviceProcess&) = delete;
  X5DeviceProcess& operator=(const X5DeviceProcess&) = delete;

  // The devices of the ready lines; false when the program ended or the
  // bound passed first.
  bool WaitReady(std::vector<Device>* devices,
                 std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, bound, [this] { return m_ready || m_eof; })) return false;
    if (devices) *devices = m_devices;
    return m_ready;
  }
  // The device program's process (`ip netns exec` becomes the program).
  pid_t pid() const { return m_pid; }
  // Every line so far.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lines;
  }
  // The last lines it wrote, one a line: what a failed start shows.
  std::string Tail(size_t count = 40) {
    std::lock_guard<std::mutex> g(m_mutex);
    return testsupport::lastLines(m_lines, count);
  }
  bool WaitForLine(const std::string& part, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, bound, [&] {
      for (const std::string& l : m_lines)
        if (l.find(part) != std::string::npos) return true;
      return m_eof;
    }) && !EndedWithout(part);
  }
  // Sends the signal and waits at most bound for the program to end: its
  // exit status, or -1 (and the program killed) when it did not end.
  int StopWithin(int signal, std::chrono::milliseconds bound) {
    if (m_pid <= 0) return m_status;
    kill(m_pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_status = status;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Stop(SIGKILL);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Sends the signal and waits for the program to end; its exit status.
  int Stop(int signal = SIGTERM) {
    if (m_pid <= 0) return m_status;
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = status;
    return status;
  }

 private:
  bool EndedWithout(const std::string& part) {
    for (const std::string& l : m_lines)
      if (l.find(part) != std::string::npos) return false;
    return true;
  }
  void ReadLines() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, n);
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back(line);
        // The ready lines carry their time as every line does.
        const std::string text = stamped(line) ? unstampedLine(line) : line;
        if (text == "ready") {
          m_ready = true;
        } else if (text.compare(0, 6, "ready ") == 0) {
          std::istringstream in(text.substr(6));
          Device d;
          in >> d.name >> d.hash >> d.tcpPort >> d.udpPort;
          m_devices.push_back(d);
        }
        m_cond.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_eof = true;
    m_cond.notify_all();
  }

  pid_t m_pid = -1;
  int m_status = 0;
  int m_fd = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_lines;
  std::vector<Device> m_devices;
  bool m_ready = false;
  bool m_eof = false;
};

}  // namespace testsupport
