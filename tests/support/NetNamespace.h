#ifndef TESTS_DEVCTL_TRANSPORT_NETNAMESPACE_H
#define TESTS_DEVCTL_TRANSPORT_NETNAMESPACE_H

// Private network namespaces for the tests that touch interfaces, broadcasts
// or ICMP: nothing they send can leave the namespaces the test made itself.
// A network namespace belongs to a thread, so the code under test runs on a
// thread that entered the namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>

class NetNamespace {
 public:
  // Creates an empty namespace (only a loopback interface, down); check ok().
  NetNamespace() {
    static std::atomic<int> counter{0};
    name_ = "devctl_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ok_ = run("ip netns add " + name_);
  }
  ~NetNamespace() {
    if (ok_) run("ip netns del " + name_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  static std::string unavailable() {
    return "network namespaces are not available here (needs root and `ip netns`)";
  }

  // Runs a command inside the namespace; true when it succeeded.
  bool exec(const std::string& command) const {
    return run("ip netns exec " + name_ + " " + command);
  }

  // Runs a command inside the namespace; what it wrote (stdout and stderr).
  std::string output(const std::string& command) const {
    std::string out;
    std::FILE* p = popen(("ip netns exec " + name_ + " " + command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  }

  // Runs fn on a thread inside the namespace and waits for it.
  // What fn throws is thrown again here, so that it fails the test (and the
  // fixture stops its processes) instead of ending the whole program.
  bool within(const std::function<void()>& fn) const {
    bool entered = false;
    std::exception_ptr thrown;
    std::thread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (!entered) return;
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    t.join();
    if (thrown) std::rethrow_exception(thrown);
    return entered;
  }

  // Starts fn on a thread inside the namespace; the caller joins it.
  std::thread start(std::function<void()> fn) const {
    std::string path = "/run/netns/" + name_;
    return std::thread([path, fn] {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      bool entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
  }

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Waits (bounded) until the kernel reports the interface operationally up.
  // A veth end set up is not at once: until the kernel's link watcher has
  // seen its carrier, whatever is sent on it is dropped, and a loaded machine
  // may run that watcher late.
  bool waitUp(const std::string& device) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string command = "ip -n " + name_ + " -o link show dev " + device + " 2>/dev/null";
    for (;;) {
      std::string text;
      if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        pclose(p);
      }
      if (text.find(" state UP ") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Two namespaces joined by a veth pair: a.1/24 on one side, a.2/24 on the other.
struct VethPair {
  NetNamespace left, right;
  bool ok = false;
  std::string prefix;  // "10.x.y."

  explicit VethPair(const std::string& subnetPrefix) : prefix(subnetPrefix) {
    if (!left.ok() || !right.ok()) return;
    ok = NetNamespace::run("ip -n " + left.name() + " link add vl type veth peer name vr netns " +
                           right.name()) &&
         left.exec("ip addr add " + prefix + "1/24 dev vl") &&
         right.exec("ip addr add " + prefix + "2/24 dev vr") && left.exec("ip link set vl up") &&
         right.exec("ip link set vr up") && left.exec("ip link set lo up") &&
         right.exec("ip link set lo up") && left.waitUp("vl") && right.waitUp("vr");
  }
};

#endif
