// A child a test starts (and may signal) begins with every signal at its
// default and none blocked, whatever the test itself inherited: a suite
// started as a background job of a non-interactive shell has SIGINT and
// SIGQUIT ignored, an ignored signal stays ignored across exec, and a test's
// SIGINT would then do nothing. It runs in a process group of its own: a
// child the test stops (SIGSTOP) in the test's group would be sent SIGHUP,
// and die, when that group is orphaned (the shell that started the suite as
// a background job exits); its own group is not orphaned while the test,
// its parent, lives.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace testsupport {

// Between fork and exec: async-signal-safe calls only.
inline void defaultSignalsInChild() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);
}

// The same for posix_spawn: pass get() as its attributes. extraFlags adds
// posix_spawn flags (POSIX_SPAWN_SETSID: a session of its own, and so a
// group of its own).
class DefaultSignalsSpawn {
 public:
  explicit DefaultSignalsSpawn(short extraFlags = 0) {
    posix_spawnattr_init(&m_attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&m_attributes, &all);
    posix_spawnattr_setsigmask(&m_attributes, &none);
    // A session leader cannot change its group: setsid() made it one.
    const short group = (extraFlags & POSIX_SPAWN_SETSID) != 0 ? 0 : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&m_attributes, 0);
    posix_spawnattr_setflags(&m_attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | group | extraFlags);
  }
  ~DefaultSignalsSpawn() { posix_spawnattr_destroy(&m_attributes); }
  DefaultSignalsSpawn(const DefaultSignalsSpawn&) = delete;
  DefaultSignalsSpawn& operator=(const DefaultSignalsSpawn&) = delete;

  const posix_spawnattr_t* get() const { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes;
};

}  // namespace testsupport
