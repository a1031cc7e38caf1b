#ifndef TESTS_SUPPORT_FAKEDEVICEX5_H
#define TESTS_SUPPORT_FAKEDEVICEX5_H

// A networked device model for system tests: it stands in for the models
// "K93" and "Q85" while a Models object lives, takes its device-ID hash from the
// element's "serial" attribute and refuses to start when "start" is "fail".
// It counts the live objects, its start-ups and shut-downs.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KELDeviceX5.h"
#include "ModelSwap.h"
#include "XMLNode.h"

namespace fakex5 {

class FakeDeviceX5 : public KELDeviceX5 {
 public:
  FakeDeviceX5(const char* name, KELDeviceTypes type, const char* ip, uint32_t hash,
               bool startResult, unsigned loops = 0, KELHardware* parent = nullptr,
               KELSystem* system = nullptr)
      : KELDeviceX5(ip, name, type, loops, parent, system), m_startResult(startResult) {
    setDeviceIDHash(hash);
    ++live();
  }
  ~FakeDeviceX5() override {
    Shutdown();
    --live();
  }

  static std::atomic<int>& live() {
    static std::atomic<int> s_live{0};
    return s_live;
  }

  // No thread, no network: starting only records the call.
  void MessagingLoop() override {}
  bool StartUp() override {
    ++starts;
    setRunning(m_startResult);
    return m_startResult;
  }
  bool Shutdown() override {
    ++shutdowns;
    setRunning(false);
    return KELHardware::Shutdown();
  }

  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};

 private:
  bool m_startResult;
};

inline KELDeviceX5* create(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                           unsigned loops, const XMLNode& element) {
  const char* type = element.getAttribute("type");
  const char* serial = element.getAttribute("serial");
  const char* start = element.getAttribute("start");
  const bool startResult = !(start && std::strcmp(start, "fail") == 0);
  return new FakeDeviceX5(name, KELHardware::deviceTypeFromString(type), ip,
                          serial ? static_cast<uint32_t>(std::strtoul(serial, nullptr, 10)) : 0,
                          startResult, loops, parent, system);
}

// Puts the stand-in in place of the models "K93" and "Q85" for the lifetime
// of the object and gives back whatever was registered before. The Q85, with
// no device wire, is the second model; the Q51 stays the library's own.
class Models : public testsupport::ModelSwap {
 public:
  Models() : ModelSwap({{"K93", KEL_K93, &create}, {"Q85", KEL_Q85, &create}}) {}
};

}  // namespace fakex5

#endif
