// The C peer of the DDS tests (bin/ddspeer) for the benchmarks, on a Cyclone
// configuration of its own: loopback, multicast off, a tag nobody else uses.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ddsbench {

// extra: further elements of <General>, for the anchors.
inline void useOwnCycloneConfig(const std::string& extra = "") {
  const std::string uri =
      "<CycloneDDS><Domain Id=\"any\"><General><Interfaces>"
      "<NetworkInterface name=\"lo\" multicast=\"false\"/></Interfaces>"
      "<AllowMulticast>false</AllowMulticast>" + extra + "</General>"
      "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
      "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
      "<Peers><Peer Address=\"127.0.0.1\"/></Peers><Tag>ostro-bench-" +
      std::to_string(getpid()) + "</Tag></Discovery></Domain></CycloneDDS>";
  setenv("CYCLONEDDS_URI", uri.c_str(), 1);
}

// Commands go to the peer's standard input; its answers are read line by line.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) abort();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string program = binDir() + "/ddspeer";
      execl(program.c_str(), program.c_str(), "", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
    expect("ready");
  }
  ~Peer() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    fclose(m_in);
    fclose(m_out);
  }
  // Sends a command and returns the first answer line starting with prefix.
  std::string call(const std::string& line, const std::string& prefix) {
    fprintf(m_in, "%s\n", line.c_str());
    fflush(m_in);
    return expect(prefix);
  }
  void send(const std::string& line) {
    fprintf(m_in, "%s\n", line.c_str());
    fflush(m_in);
  }
  std::string expect(const std::string& prefix) {
    char buf[4096];
    while (fgets(buf, sizeof buf, m_out) != nullptr) {
      std::string line(buf);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return std::string();
  }

 private:
  static std::string binDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
  }
  pid_t m_pid;
  FILE* m_in;
  FILE* m_out;
};

}  // namespace ddsbench
