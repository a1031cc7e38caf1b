#ifndef TESTS_SUPPORT_RPCBIND_H
#define TESTS_SUPPORT_RPCBIND_H

// rpcbind inside a test's network namespace, on a private /run so that
// nothing reaches the machine's own; stopped by its pid.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "ChildSignals.h"
#include "Eventually.h"
#include "NetNamespace.h"

extern char** environ;

class Rpcbind {
 public:
  // options: extra rpcbind flags ("-r" turns on the remote-call forwarding
  // that broadcast calls need).
  explicit Rpcbind(const NetNamespace& ns, const std::string& options = "") : ns_(ns) {
    std::string script = "mount -t tmpfs tmpfs /run && exec rpcbind -f -w " + options;
    const char* argv[] = {"ip", "netns", "exec", ns.name().c_str(), "unshare",
                          "-m", "sh",    "-c",   script.c_str(),    nullptr};
    const testsupport::DefaultSignalsSpawn defaults;
    if (posix_spawnp(&pid_, "ip", nullptr, defaults.get(), const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Rpcbind() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // Waits until it answers a call on 127.0.0.1 in its namespace: it opens
  // its sockets some time after the spawn. False when it never did within
  // the bound (only a guard against a hang) or did not start.
  bool serving(double bound = 60) const {
    return started() && testsupport::eventually([&] { return ns_.exec("rpcinfo -p 127.0.0.1"); },
                                                bound);
  }

 private:
  const NetNamespace& ns_;
  pid_t pid_ = -1;
};

#endif
