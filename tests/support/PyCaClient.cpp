/*
 * Runs a Python script as a child process and talks to it over two pipes, one line at a time. The
 * constructor builds the child's environment, forks, and returns only once the script has printed
 * its first line. After that, each call writes a command and reads one line, and bytes read past
 * that line wait in m_buffer for the next call. Destruction asks the child to quit and falls back
 * to SIGKILL.
 */
#include "PyCaClient.h"

#include "ChildReports.h"
#include "ChildSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace testsupport {

PyCaClient::PyCaClient(uint16_t serverPort, uint16_t repeaterPort) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) || ::pipe(fromChild)) throw std::runtime_error("pipe");
  // The client sees only the Channel Access settings made here.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // A search from position 0 can match only at the start: "EPICS_X=1" is dropped, "MY_EPICS_X=1"
    // is kept.
    if (s.rfind("EPICS_", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("EPICS_CA_AUTO_ADDR_LIST=NO");
  env.push_back("EPICS_CA_ADDR_LIST=127.0.0.1");
  env.push_back("EPICS_CA_SERVER_PORT=" + std::to_string(serverPort));
  env.push_back("EPICS_CA_REPEATER_PORT=" + std::to_string(repeaterPort));
  env.push_back("EPICS_CA_MAX_ARRAY_BYTES=16777216");
  // These pointers lead into the strings of env, so env must not change from here until execve.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string script =
      std::string(OSTRO_SOURCE_DIR) + "/tests/server/communication/ca/ca_client.py";
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    defaultSignalsInChild();
    const char* argv[] = {OSTRO_PYTHON, "-u", script.c_str(), nullptr};
    ::execve(OSTRO_PYTHON, const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  m_in = toChild[1];
  m_out = fromChild[0];
  // An empty command writes nothing and only reads. If execve fails, the child's exit closes the
  // pipe, and this returns "closed".
  const std::string ready = call("", 60);
  if (ready != "ready") throw std::runtime_error("client did not start: " + ready);
}

PyCaClient::~PyCaClient() {
  if (m_pid > 0) {
    const char q[] = "quit\n";
    ssize_t r = ::write(m_in, q, sizeof q - 1);
    (void)r;
    ::close(m_in);
    m_in = -1;
    // Wait for a clean exit, but never for ever.
    for (int i = 0; i < 500; ++i) {
      // Up to 500 tries 10 ms apart, about 5 s. Once the child is reaped, m_pid = -1 turns the
      // kill() below into a no-op, so no reused process id is signalled.
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      ::usleep(10000);
    }
    kill();
  }
  if (m_in >= 0) ::close(m_in);
  if (m_out >= 0) ::close(m_out);
  expectNoChildReports("a Channel Access client");
}

void PyCaClient::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

std::string PyCaClient::call(const std::string& command, double timeoutSeconds) {
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "write failed";
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line already received is
    // returned even when no time is left.
    const auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string out = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "timeout";
    pollfd p{m_out, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, where the remaining time is worked out
    // afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n <= 0) return "closed";
    m_buffer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace testsupport
