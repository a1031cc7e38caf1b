/*
 * Runs a child program and exchanges text lines with it over two pipes, one into its stdin and one
 * from its stdout. A call sends one line and takes the next line that comes back, so replies pair
 * with requests by order alone. Bytes read past a newline stay in m_buffer for the next read.
 * Destruction closes the child's stdin first, which is its cue to exit, and kills it only if it
 * lingers.
 */
#include "LinePeer.h"

#include "ChildReports.h"
#include "ChildSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

LinePeer::LinePeer(const std::vector<std::string>& argv, const std::string& workDir) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) || ::pipe(fromChild)) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[0]);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::close(fromChild[1]);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    defaultSignalsInChild();
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  m_in = toChild[1];
  m_out = fromChild[0];
}

LinePeer::~LinePeer() {
  if (m_in >= 0) ::close(m_in);
  m_in = -1;
  if (m_pid > 0) {
    // A closed stdin ends a well-behaved peer; never wait for ever.
    for (int i = 0; i < 200 && m_pid > 0; ++i) {
      // Up to 200 tries 10 ms apart, about 2 s. Once reaped, m_pid becomes -1, so the kill() below
      // cannot signal a pid the system may have reused.
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_pid = -1;
      else
        ::usleep(10000);
    }
    kill();
  }
  if (m_out >= 0) ::close(m_out);
  expectNoChildReports("a line peer");
}

void LinePeer::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

bool LinePeer::send(const std::string& line) {
  const std::string text = line + "\n";
  // Without this, writing to a child that has exited would end the whole test process; ignored,
  // write fails and send returns false.
  signal(SIGPIPE, SIG_IGN);
  return ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string LinePeer::readLine(double timeoutSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    const auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string out = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return out;
    }
    // Recomputed each round, so partial lines or an interrupted poll cannot extend the deadline. A
    // partial line stays buffered after a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "timeout";
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n <= 0) return "closed";
    m_buffer.append(buf, static_cast<size_t>(n));
  }
}

std::string LinePeer::call(const std::string& line, double timeoutSeconds) {
  if (!send(line)) return "closed";
  return readLine(timeoutSeconds);
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // A trailing odd digit is dropped: "41420" gives "AB".
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> pythonScript(const std::string& relativePath,
                                      const std::vector<std::string>& args) {
  // -u keeps Python from buffering its output, so each line reaches the pipe at once.
  std::vector<std::string> argv{OSTRO_PYTHON, "-u",
                                std::string(OSTRO_SOURCE_DIR) + "/" + relativePath};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace testsupport
