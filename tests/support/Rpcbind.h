#ifndef TESTS_SUPPORT_RPCBIND_H
#define TESTS_SUPPORT_RPCBIND_H

// rpcbind inside a test's network namespace, on a private /run so that
// nothing reaches the machine's own; stopped by its pid.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "NetNamespace.h"

extern char** environ;

class Rpcbind {
 public:
  // options: extra rpcbind flags ("-r" turns on the remote-call forwarding
  // that broadcast calls need).
  explicit Rpcbind(const NetNamespace& ns, const std::string& options = "") {
    std::string script = "mount -t tmpfs tmpfs /run && exec rpcbind -f -w " + options;
    const char* argv[] = {"ip", "netns", "exec", ns.name().c_str(), "unshare",
                          "-m", "sh",    "-c",   script.c_str(),    nullptr};
    if (posix_spawnp(&pid_, "ip", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Rpcbind() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

#endif
