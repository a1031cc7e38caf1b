#ifndef INTERPRETER_X5_STRIPDETECTOR_H
#define INTERPRETER_X5_STRIPDETECTOR_H

// What the beam position monitor and the ion chamber share: N strips per
// axis with per-strip offsets and gains and their averaging, the four target
// channels, and sub-wires that are objects of the IDevice's own
// class. The IDevice itself holds the state; a sub-wire object keeps its owner
// and a copy of the inputs, so a client write reaches the inputs directly.
//
// Threads: input updates arrive on the updaters' threads, public operations on
// a script's. Each IDevice serialises its processing runs and its state under
// one lock, and its public operations under another.

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XMLNode.h"
#include "core/channels.h"
#include "core/interpreterlog.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

// The value published for an axis whose fit failed.
constexpr float kFailedFit = -10000.0f;

namespace stripdetail {
// The input channels named by labels, in order; the messages are the kind's.
std::vector<channels::channelPtr> readInputs(channels::channelTable& channels,
                                             const std::string& name, const XMLNode& node,
                                             const char* const* labels, size_t count,
                                             const std::string& channelPrefix,
                                             const std::string& attributePrefix);
// Passes a client's write on to the input channel behind it; when that
// channel does not take it, the client's write is refused too (its line
// carries the input's own reason) and false is returned: a write that goes
// to two inputs sends nothing to the second after the first refused it.
bool forward(const std::string& kind, channels::channel& input, float value);
bool forward(const std::string& kind, channels::channel& input, bool value);
// How long applyOffsets waits for each new sample.
constexpr std::chrono::milliseconds kOffsetSampleWait(2000);
}  // namespace stripdetail

template <size_t N>
class stripdetector : public interpreterdevice {
 public:
  static constexpr size_t strips = N;

  void intializeGains() {
    std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
    _gainsX.fill(1.0f);
    _gainsY.fill(1.0f);
  }
  // An index beyond the strips changes nothing.
  void applyGainsX(unsigned index, float gain) {
    std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
    if (index < N) _gainsX[index] = gain;
  }
  void applyGainsY(unsigned index, float gain) {
    std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
    if (index < N) _gainsY[index] = gain;
  }
  virtual void clearOffsets() {
    std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
    _offsetsX.fill(0.0f);
    _offsetsY.fill(0.0f);
  }

  std::array<float, N> offsetsX() const { return locked(_offsetsX); }
  std::array<float, N> offsetsY() const { return locked(_offsetsY); }

  // Binding a channel publishes the targets again.
  void addChannel(channel* c) override {
    mainwire::addChannel(c);
    if (!m_wireMap.empty()) initializeTargetBeamProperties();
  }

 protected:
  stripdetector(const std::string& name, idevicetype type) : interpreterdevice(name, type) {
    startValues();
  }
  stripdetector(KELChannelDataType type, KELChannelDataDirection direction, idevicetype itype)
      : interpreterdevice(type, direction, itype) {
    startValues();
  }

  // Stores the inputs and, while IDevices are active, watches them.
  void takeInputs(const std::vector<channels::channelPtr>& inputs, bool watch) {
    m_inputs = inputs;
    if (!watch || !ideviceActive()) return;
    for (const channels::channelPtr& c : m_inputs) c->addClientHandler(this);
  }

  // The width and height targets go out as floats too: the channels hold
  // one kind of value.
  void initializeTargetBeamProperties() {
    subwire("analog_in_xpos_target")->updateChannels(0.0f);
    subwire("analog_in_ypos_target")->updateChannels(0.0f);
    subwire("analog_in_width_target")->updateChannels(0.0f);
    subwire("analog_in_height_target")->updateChannels(0.0f);
  }

  // Makes the offsets the mean of `samples` new samples; a sample is new when
  // its first x and its first y value both changed. next(x, y) reads the
  // current sample's strips, false to stop with the offsets unchanged; so
  // does a wait of kOffsetSampleWait for a new one, logged under kind. taken()
  // sees every new sample, stored() runs under the state lock as the offsets
  // are stored. The caller holds the operation lock.
  template <typename Next, typename Taken, typename Stored>
  void averageOffsets(unsigned samples, const std::string& kind, Next next, Taken taken,
                      Stored stored) {
    if (samples == 0) return;
    std::array<double, N> sumX{}, sumY{};
    std::array<float, N> x{}, y{};
    float lastX0 = kFailedFit, lastY0 = kFailedFit;
    unsigned count = 0;
    auto deadline = std::chrono::steady_clock::now() + stripdetail::kOffsetSampleWait;
    while (count < samples) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!next(x, y)) return;
      if (x[0] != lastX0 && y[0] != lastY0) {
        lastX0 = x[0];
        lastY0 = y[0];
        for (size_t i = 0; i < N; ++i) {
          sumX[i] += x[i];
          sumY[i] += y[i];
        }
        taken();
        ++count;
        deadline = std::chrono::steady_clock::now() + stripdetail::kOffsetSampleWait;
      } else if (std::chrono::steady_clock::now() > deadline) {
        logMessage(kind + ": applyOffsets: no new sample in time, offsets unchanged");
        return;
      }
    }
    std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
    for (size_t i = 0; i < N; ++i) {
      _offsetsX[i] = static_cast<float>(sumX[i] / samples);
      _offsetsY[i] = static_cast<float>(sumY[i] / samples);
    }
    stored();
  }

  template <typename T>
  T locked(const T& value) const {
    std::lock_guard<std::recursive_mutex> guard(m_stateMutex);
    return value;
  }

  std::array<float, N> _offsetsX{};
  std::array<float, N> _offsetsY{};
  std::array<float, N> _gainsX{};
  std::array<float, N> _gainsY{};

  // Processing runs and state; recursive, since a command's client write may
  // come back as an input update on the same thread.
  mutable std::recursive_mutex m_stateMutex;
  std::mutex m_operationMutex;  // one public operation at a time

 private:
  void startValues() {
    _offsetsX.fill(0.0f);
    _offsetsY.fill(0.0f);
    _gainsX.fill(1.0f);
    _gainsY.fill(1.0f);
  }
};

}  // namespace interpreter_X5

#endif
