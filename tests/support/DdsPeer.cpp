/*
 * Runs the peer program as a child with its standard input and output on two pipes. A reader
 * thread splits the output into lines and appends them to m_lines under m_mutex; waiting callers
 * are woken through m_changed. Lines are never removed, so an index taken from lineCount() stays
 * valid as a starting point for waitLine.
 */
#include "DdsPeer.h"

#include "ChildReports.h"
#include "ChildSignals.h"
#include "Eventually.h"
#include "Freeze.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

DdsPeer::DdsPeer(const std::string& partition) {
  const std::string program = std::string(OSTRO_BIN_DIR) + "/ddspeer";
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string arg = partition;
  m_pid = fork();
  if (m_pid == 0) {
    // The copies made by dup2 do not carry O_CLOEXEC, so only descriptors 0 and 1 of the pipes
    // survive execl.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
    defaultSignalsInChild();
    execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end open, the reader would never see end of file after the
  // child's death.
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
  m_reader = std::thread([this] { readLines(); });
  if (waitLine("ready").empty()) throw std::runtime_error("ddspeer did not start");
}

DdsPeer::~DdsPeer() {
  if (m_pid > 0) {
    kill(m_pid, SIGCONT);
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_in >= 0) close(m_in);
  // The dead child's closed output ends the reader; m_out is closed after the join so that no read
  // is running on it.
  if (m_reader.joinable()) m_reader.join();
  close(m_out);
  expectNoChildReports("ddspeer");
}

void DdsPeer::readLines() {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(m_out, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      m_changed.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_eof = true;
  m_changed.notify_all();
}

void DdsPeer::send(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(m_in, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string DdsPeer::waitLine(const std::string& prefix, size_t from, double seconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::string found;
  m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (size_t i = from; i < m_lines.size(); ++i)
      if (m_lines[i].compare(0, prefix.size(), prefix) == 0) {
        found = m_lines[i];
        return true;
      }
    // End of file ends the wait early, since no further line can come; found is then still empty.
    return m_eof;
  });
  return found;
}

std::string DdsPeer::call(const std::string& line, const std::string& prefix, double seconds) {
  // Counted before sending, so a quick answer is not missed and an older line with the same prefix
  // is not taken for it.
  const size_t from = lineCount();
  send(line);
  return waitLine(prefix, from, seconds);
}

std::vector<std::string> DdsPeer::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

size_t DdsPeer::lineCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines.size();
}

std::vector<std::string> DdsPeer::linesStarting(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& l : m_lines)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

void DdsPeer::stop() { freeze(m_pid); }
void DdsPeer::resume() { kill(m_pid, SIGCONT); }

void DdsPeer::quit() {
  send("quit");
  waitLine("bye", 0, 30);
  waitpid(m_pid, nullptr, 0);
  // The pid is reaped and may be reused, so the destructor must not signal it.
  m_pid = -1;
}

}  // namespace testsupport
