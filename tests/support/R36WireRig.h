// An R36 wire over a running R36 without the network, for the wire's tests,
// fuzz target and benchmark: every command the wire sends is recorded (the
// record as its 32-bit words, or the generic command with its arguments)
// and answered with a code the test sets; records reach the wire through its
// kelwire::handler, as the host update service hands them on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "X5Journal.h"
#include "R36.h"
#include "wires/r36wire.h"

namespace r36rig {

using x5journal::GenericCommands;
using x5journal::Journal;
using x5journal::Sent;

template <class T>
std::vector<uint32_t> Words(const T& record) {
  unsigned char image[sizeof(T)];
  r36image::Encode(record, image);
  return x5journal::WordsOf(image, sizeof image);
}

class ModelCommands : public AbstractR36 {
 public:
  explicit ModelCommands(Journal* journal) : m_journal(journal) {}
  bool SetConfiguration(const R36VariableConfiguration& c, KEL_Return* r) override {
    return Record("SetConfiguration", Words(c), r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return Record("SaveConfiguration", {}, r); }
  bool SetOutput(const R36Output& o, KEL_Return* r) override {
    return Record("SetOutput", Words(o), r);
  }
  bool Calibrate(int command, KEL_Return* r) override {
    return Record("Calibrate", {static_cast<uint32_t>(command)}, r);
  }
  bool ClearCalibration(KEL_Return* r) override { return Record("ClearCalibration", {}, r); }
  bool SetCalibration(const R36Calibrations& c, KEL_Return* r) override {
    return Record("SetCalibration", Words(c), r);
  }
  bool SetCompensation(const R36Compensations& c, KEL_Return* r) override {
    return Record("SetCompensation", Words(c), r);
  }
  bool EnablePid(const R36PidArgs& a, KEL_Return* r) override {
    return Record("EnablePid", Words(a), r);
  }
  bool SetPidParameters(const R36PidSetup& s, KEL_Return* r) override {
    return Record("SetPidParameters", Words(s), r);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

 private:
  bool Record(const char* command, std::vector<uint32_t> words, KEL_Return* r) {
    return m_journal->Record(command, std::move(words), r);
  }
  Journal* m_journal;
};

// A running host-side R36 whose commands reach the journal.
class RecordingR36 : public x5journal::RecordingNode<R36, ModelCommands> {
 public:
  RecordingR36() : RecordingNode("r36", "10.0.0.2", KEL_R36) {}
};

using x5journal::Push;

// The sample as its 88-byte image.
inline void PushSample(interpreter_X5::kelwire& w, const R36Data& sample) {
  unsigned char image[R36::kDataSize];
  r36image::Encode(sample, image);
  x5journal::PushImage(w, R36::kDataType, image, R36::kDataSize);
}

// Records with distinct words, that the model's checks take.
inline R36Output Output() {
  R36Output o{};
  o.hv = {1, 10.0f, 0.5f, 0.25f};
  o.monitor = 2;
  for (int i = 0; i < 4; ++i) o.analogOut[i] = 1.0f + static_cast<float>(i);
  o.frequencyMode = 1;
  o.extra[0] = 7;
  o.extra[1] = 8;
  return o;
}

inline R36VariableConfiguration Configuration() {
  R36VariableConfiguration c{};
  c.period = {0, 8000};
  for (int i = 0; i < 4; ++i) c.range[i] = i;
  c.positionCalculation = 1;
  c.triggerMode = 0;
  c.startSource = 1;
  c.pauseSource = 0;
  c.stopSource = 1;
  c.triggerPolarity = 1;
  c.buffered = 1;
  c.stopCount = 10;
  c.burstCount = 20;
  c.calibrationSource = 3;
  c.calibrationChannel = 2;
  for (float& s : c.outputScale) s = 1.0f;
  return c;
}

inline R36PidSetup PidSetup() { return {-1.0f, 2.5f, 0.5f, 0.25f, 1e-9f, 2.0f, {1, 2}, 1000, 0}; }

inline R36Calibrations Calibrations() {
  R36Calibrations c{};
  for (int k = 0; k < 4; ++k) {
    c.range[k].channelMask = 0xF;
    for (int i = 0; i < 4; ++i) {
      c.range[k].gain[i] = 1.0f;
      c.range[k].offset[i] = 0.125f * static_cast<float>(k + i);
    }
  }
  c.hvDac = {1, {1.0f}, {0.5f}};
  c.hvAdc = {1, {1.0f}, {0.25f}};
  c.analogInput = {3, {1.0f, 1.0f}, {0.0f, 0.0f}};
  c.analogOutput.channelMask = 0xF;
  for (int i = 0; i < 4; ++i) c.analogOutput.gain[i] = 1.0f;
  return c;
}

}  // namespace r36rig
