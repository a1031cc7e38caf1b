#ifndef TESTS_DEVCTL_CONTROLLER_CONTROLLERSUPPORT_H
#define TESTS_DEVCTL_CONTROLLER_CONTROLLERSUPPORT_H

// Shared pieces of the loop controller tests: a K22 wired to a fake K22 on
// 127.0.0.1, recorders for the plain-function callbacks, and a wait for a
// condition.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FakeK22.h"
#include "K22.h"
#include "KELSocket.h"

namespace ctltest {

// Waits (generously bounded, so that a broken build fails instead of
// hanging) until the condition holds.
inline bool waitUntil(const std::function<bool()>& condition) {
  return testsupport::eventually(condition, 30);
}

// Collects what plain-function callbacks receive.
template <class T>
class Recorder {
 public:
  void add(const T& value) {
    std::lock_guard<std::mutex> g(m_);
    values_.push_back(value);
    cv_.notify_all();
  }
  std::vector<T> values() {
    std::lock_guard<std::mutex> g(m_);
    return values_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    values_.clear();
  }
  // Waits for a value that satisfies pred and returns it.
  T waitFor(const std::function<bool(const T&)>& pred) {
    std::unique_lock<std::mutex> g(m_);
    T found{};
    cv_.wait(g, [&] {
      for (const T& v : values_)
        if (pred(v)) {
          found = v;
          return true;
        }
      return false;
    });
    return found;
  }
  T waitForAny() {
    return waitFor([](const T&) { return true; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

// A K22 talking to a fake K22. Rate 0 leaves the asynchronous channel off.
struct Rig {
  fakek22::FakeK22 fake;
  std::unique_ptr<K22> k22;

  explicit Rig(unsigned rate = 1, int asyncTimeoutMs = 1000, int commandTimeoutMs = 500) {
    k22 = std::make_unique<K22>("k22",
                                new UDPSocket("127.0.0.1", fake.port(), 1 << 20, commandTimeoutMs));
    configure(*k22, rate, asyncTimeoutMs);
  }
  static void configure(K22& controller, unsigned rate, int asyncTimeoutMs) {
    controller.SetMaxTimeoutRetries(0);
    controller.SetAsynchronousPort(fakek22::FreeUdpPort());
    controller.SetAsynchronousTimeout(asyncTimeoutMs);
    controller.SetAsynchronousUpdateRate(rate);
  }
  ~Rig() {
    if (k22) k22->Shutdown();
  }
};

}  // namespace ctltest

#endif
