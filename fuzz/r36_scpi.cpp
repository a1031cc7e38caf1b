// Arbitrary text lines into an R36's text commands through the base
// interpreter: the reply stays inside its buffer, setters that pass the
// model's checks reach the device-side records, listings take samples, time
// slices and map rows from the device's stores.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KELByteOrder.h"
#include "KELRTDatabases.h"
#include "R36.h"

namespace {

// Stands for the endpoint: every record a command carries becomes the
// device's own, as the real-time process echoes it.
class Echo : public AbstractR36 {
 public:
  explicit Echo(R36* device) : m_device(device) {}
  bool SetConfiguration(const R36VariableConfiguration& c, KEL_Return* r) override {
    m_device->StoreConfiguration(c);
    return Done(r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return Done(r); }
  bool SetOutput(const R36Output& o, KEL_Return* r) override {
    m_device->StoreRecord(R36::kOutputType, &o);
    return Done(r);
  }
  bool Calibrate(int, KEL_Return* r) override { return Done(r); }
  bool ClearCalibration(KEL_Return* r) override { return Done(r); }
  bool SetCalibration(const R36Calibrations& c, KEL_Return* r) override {
    m_device->StoreRecord(R36::kCalibrationsType, &c);
    return Done(r);
  }
  bool SetCompensation(const R36Compensations& c, KEL_Return* r) override {
    m_device->StoreRecord(R36::kCompensationsType, &c);
    return Done(r);
  }
  bool EnablePid(const R36PidArgs&, KEL_Return* r) override { return Done(r); }
  bool SetPidParameters(const R36PidSetup& s, KEL_Return* r) override {
    m_device->StoreRecord(R36::kPidSetupType, &s);
    return Done(r);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

 private:
  static bool Done(KEL_Return* r) {
    r->Status = None;
    return true;
  }
  R36* m_device;
};

// A running R36 without the network whose commands reach the echo.
class FuzzR36 : public R36 {
 public:
  FuzzR36() : R36("fuzz", "10.0.0.2", KEL_R36, nullptr, nullptr) {
    StartUp();
    delete _impl.exchange(new Echo(this));
    SetDataHistory(64);
    R36VariableConfiguration c{};
    c.period = {0, 8000};
    StoreConfiguration(c);
    rtDatabases().AllocateTimesliceDatabase(11, 1u << 24);
    const uint32_t entries[6] = {1, 2, 3, 4, 5, 6};
    rtDatabases().SetMap(entries, 6, 3);
    rtDatabases().AllocateRows(0, 3, 1u << 20);
    for (uint32_t r = 0; r < 2; ++r) {
      unsigned char row[16 + 12] = {};
      kelbytes::PutLE32(row + 8, r);
      kelbytes::PutLE32(row + 12, 3);
      uint32_t expected = 0;
      rtDatabases().AddRow(row, sizeof row, &expected);
    }
  }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
  // Material for the listings before each line.
  void Feed(uint32_t n) {
    R36Data sample{};
    sample.status = 1u << 30 | n;
    sample.integrationTicks = n;
    StoreSample(sample);
    unsigned char slice[16 + 44] = {};
    kelbytes::PutLE32(slice, n);
    kelbytes::PutLE32(slice + 12, 11);
    rtDatabases().PushTimeslice(slice, sizeof slice);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzR36* device = new FuzzR36;
  device->Feed(static_cast<uint32_t>(size));
  std::string request(reinterpret_cast<const char*>(data), size);
  // The guard bytes around the reply show an overrun.
  std::vector<char> reply(KELAsciiDevice::kReplyBufferSize + 16, '#');
  uint32_t length = 0;
  device->ProcessAsciiMessage(request.c_str(), uint32_t(request.size()), reply.data(), &length);
  if (length > KELAsciiDevice::kReplyBufferSize) __builtin_trap();
  for (size_t i = KELAsciiDevice::kReplyBufferSize; i < reply.size(); ++i)
    if (reply[i] != '#') __builtin_trap();
  return 0;
}
