// The constructing thread, and every thread and program it starts while this
// lives, in a network namespace of its own whose only interface is its
// loopback, up: peers on fixed addresses and ports (a Modbus station's 502)
// meet no other run of the same tests on this machine, nor it them. Where no
// namespace can be made (not root), the thread stays on the machine's
// loopback, and a fixed port another run holds is the test's to report.
// Made before anything of the test's that listens or starts a thread.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

class PrivateLoopback {
 public:
  PrivateLoopback() {
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0 || unshare(CLONE_NEWNET) != 0) return;
    m_entered = true;
    if (!loopbackUp()) leave();
  }
  ~PrivateLoopback() {
    leave();
    if (m_home >= 0) close(m_home);
  }
  PrivateLoopback(const PrivateLoopback&) = delete;
  PrivateLoopback& operator=(const PrivateLoopback&) = delete;

  bool entered() const { return m_entered; }

 private:
  static bool loopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    close(s);
    return up;
  }
  void leave() {
    if (m_entered && setns(m_home, CLONE_NEWNET) == 0) m_entered = false;
  }

  int m_home = -1;
  bool m_entered = false;
};

}  // namespace testsupport
