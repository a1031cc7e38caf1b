// A J84 and an R88X running as this device in process, without threads or
// network: their model commands reach a recording endpoint that answers with
// a chosen code, and their device wires carry a channel on every sub-wire.
// Records reach the wires through kelwire::handler, as the host update
// service hands them on. Shared by the wire tests and the fuzz target.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "J84.h"
#include "R88X.h"
#include "wires/j84wire.h"
#include "wires/r88xwire.h"

namespace x5rig {

using interpreter_X5::j84wire;
using interpreter_X5::r88xwire;
using interpreter_X5::wire;
typedef wire::channel channel;

// The 32-bit words of a record made of 32-bit fields.
template <class R>
std::vector<uint32_t> words(const R& record) {
  static_assert(sizeof(R) % 4 == 0, "32-bit fields only");
  std::vector<uint32_t> out(sizeof(R) / 4);
  std::memcpy(out.data(), &record, sizeof(R));
  return out;
}

// What the endpoints were sent, and the code they answer with.
struct sent {
  std::mutex lock;
  std::vector<J84VariableConfiguration> j84Configurations;
  std::vector<J84TestPulseConfiguration> j84Pulses;
  std::vector<R88XVariableConfiguration> r88xConfigurations;
  std::atomic<int> answer{0};
  // When set, runs before a command is answered: the device acting before
  // its answer reaches the host.
  std::function<void()> whileSent;

  void clear() {
    std::lock_guard<std::mutex> g(lock);
    j84Configurations.clear();
    j84Pulses.clear();
    r88xConfigurations.clear();
    answer = 0;
  }
  template <class R>
  std::vector<R> taken(std::vector<R>& list) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<R> out;
    out.swap(list);
    return out;
  }
};

inline sent& journal() {
  static sent s;
  return s;
}

inline bool answered(KEL_Return* r) {
  if (journal().whileSent) journal().whileSent();
  r->Status = static_cast<KEL_Error>(journal().answer.load());
  return r->Status == None;
}

struct J84Recorder : AbstractJ84 {
  bool SetConfiguration(const J84VariableConfiguration& c, KEL_Return* r) override {
    {
      std::lock_guard<std::mutex> g(journal().lock);
      journal().j84Configurations.push_back(c);
    }
    return answered(r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return answered(r); }
  bool SetEncoderConfiguration(const J84EncoderConfiguration&, KEL_Return* r) override {
    return answered(r);
  }
  bool SetTestPulseConfiguration(const J84TestPulseConfiguration& c, KEL_Return* r) override {
    {
      std::lock_guard<std::mutex> g(journal().lock);
      journal().j84Pulses.push_back(c);
    }
    return answered(r);
  }
  bool ZeroEncoder(KEL_Return* r) override { return answered(r); }
  bool CalibrateDiscriminators(int, KEL_Return* r) override { return answered(r); }
  bool CalibrateHV(int, KEL_Return* r) override { return answered(r); }
  bool SetCalibration(const J84Calibrations&, KEL_Return* r) override { return answered(r); }
  bool ClearCalibration(KEL_Return* r) override { return answered(r); }
  bool ClearOverflow(int, KEL_Return* r) override { return answered(r); }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

struct R88XRecorder : AbstractR88X {
  bool SetConfiguration(const R88XVariableConfiguration& c, KEL_Return* r) override {
    {
      std::lock_guard<std::mutex> g(journal().lock);
      journal().r88xConfigurations.push_back(c);
    }
    return answered(r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return answered(r); }
  bool SetOutput(const R88XOutput&, KEL_Return* r) override { return answered(r); }
  bool SetEncoderConfiguration(const R88XEncoderConfiguration&, KEL_Return* r) override {
    return answered(r);
  }
  bool SetOutputWaveform(const R88XAnalogOutputWaveform&, KEL_Return* r) override {
    return answered(r);
  }
  bool Calibrate(int, R88XRange, KEL_Return* r) override { return answered(r); }
  bool ClearCalibration(KEL_Return* r) override { return answered(r); }
  bool ZeroEncoder(KEL_Return* r) override { return answered(r); }
  bool SetCalibration(const R88XCalibrations&, KEL_Return* r) override { return answered(r); }
  bool SetCompensation(const R88XCompensation&, KEL_Return* r) override { return answered(r); }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

// Installs the recorders as the models' endpoints for its lifetime.
struct recorders {
  recorders()
      : j84(J84::SetEndpointFactory([](J84*) -> AbstractJ84* { return new J84Recorder; })),
        r88x(R88X::SetEndpointFactory([](R88X*) -> AbstractR88X* { return new R88XRecorder; })) {}
  ~recorders() {
    J84::SetEndpointFactory(j84);
    R88X::SetEndpointFactory(r88x);
  }
  J84::EndpointFactory j84;
  R88X::EndpointFactory r88x;
};

// A model running as this device: its commands go to the endpoint.
template <class M, KELDeviceTypes Type>
class running : public M {
 public:
  explicit running(const char* name) : M(name, "127.0.0.1", Type, nullptr, nullptr) {
    this->setThisDevice(true);
    this->setRunning(true);
  }
  ~running() override { this->setRunning(false); }

  // Kept as asked, then added as the node does.
  void AddSubscription(DataUpdateSubscription s) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_added.push_back(s);
    }
    M::AddSubscription(s);
  }
  std::vector<DataUpdateSubscription> added() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_added;
  }

 private:
  std::mutex m_lock;
  std::vector<DataUpdateSubscription> m_added;
};

// A pushed item as the host service hands it on.
struct pushed {
  pushed(KEL_DataTypes type, const void* record) {
    item.type = type;
    item.value.pointer = const_cast<void*>(record);
    ret = KEL_Return(&item, type, None);
  }
  DeviceData item;
  KEL_Return ret;
};

// A device wire over a running node, a channel named after every sub-wire.
template <class W, class N>
struct wired {
  explicit wired(const char* name) : node(name), w(&node) {
    for (const auto& entry : w.getWireMap()) {
      if (entry.second->type() == KEL_ChannelNoType) continue;
      auto c = std::make_unique<channel>(entry.first, entry.first, name, "", "",
                                         entry.second->type(), entry.second->direction());
      w.addChannel(c.get());
      channels[entry.first] = std::move(c);
    }
  }
  channel& at(const std::string& name) { return *channels.at(name); }
  void push(KEL_DataTypes type, const void* record) {
    pushed p(type, record);
    w.kelapplication()->ProcessUpdates(&p.ret);
  }
  // An opaque item (the R88X sample travels as the device's memory image).
  void pushImage(KEL_DataTypes type, const unsigned char* bytes, uint32_t length) {
    DeviceData item;
    item.type = type;
    item.value.length = length;
    item.bytes = const_cast<unsigned char*>(bytes);
    KEL_Return ret(&item, type, None);
    w.kelapplication()->ProcessUpdates(&ret);
  }
  void write(const std::string& name, const VantorDDS::PropertyValue& value) {
    at(name).setValue(value);
  }

  // The wire's worker stores into the channels until the wire is gone:
  // they are declared first, so that they outlive it.
  std::map<std::string, std::unique_ptr<channel>> channels;
  N node;
  W w;
};

typedef wired<j84wire, running<J84, KEL_J84>> j84rig;
typedef wired<r88xwire, running<R88X, KEL_R88X>> r88xrig;

inline void pushSample(r88xrig& rig, const R88XData& sample) {
  unsigned char image[R88X::kDataSize];
  R88XToImage(sample, image);
  rig.pushImage(R88X::kDataType, image, sizeof image);
}

// Valid configurations as a device would report them: discriminator
// windows 0.1 to 0.4 V, a 1 ms period, custom triggers from source 1; and
// an ADC rate of 10000, ranges 0 to 3 in turn, start source 1, stop source 2.
inline J84VariableConfiguration j84Configuration() {
  J84VariableConfiguration c{};
  c.period = {0, 1000000};
  for (int i = 0; i < 4; ++i) {
    c.discriminatorLow[i] = 0.1f;
    c.discriminatorHigh[i] = 0.4f;
  }
  c.triggerMode = J84::Custom;
  c.startSource = 1;
  c.bufferSize = 100;
  c.burstCount = 10;
  return c;
}

inline R88XVariableConfiguration r88xConfiguration() {
  R88XVariableConfiguration c{};
  c.adcRate = 10000;
  c.conversionsPerSample = 10;
  c.channelMask = 0xFFFFFFFFu;
  for (int i = 0; i < 16; ++i) c.range[i] = i % 4;
  c.startSource = 1;
  c.stopSource = 2;
  c.stopCount = 5;
  c.burstCount = 3;
  return c;
}

// A channel's value as text: booleans "true"/"false", integers in decimal,
// floats with 9 significant digits, sequences in brackets, "none".
inline std::string shown(const VantorDDS::PropertyValue& v) {
  namespace kind = VantorDDS::kind;
  char text[32];
  switch (v._d()) {
    case kind::Boolean:
      return v.booleanValue() ? "true" : "false";
    case kind::Int:
      return std::to_string(v.intValue());
    case kind::Float:
      std::snprintf(text, sizeof text, "%.9g", v.floatValue());
      return text;
    case kind::FloatSeq: {
      std::string out = "[";
      for (float f : v.floatValueSeq()) {
        std::snprintf(text, sizeof text, "%.9g", f);
        out += (out.size() > 1 ? "," : "") + std::string(text);
      }
      return out + "]";
    }
    case kind::None:
      return "none";
    default:
      return "kind " + std::to_string(static_cast<int>(v._d()));
  }
}

}  // namespace x5rig
