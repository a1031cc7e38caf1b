// A Q51 wire over a running host-side Q51 without the network, for the
// wire's fuzz target and benchmark: every command the wire sends is recorded
// in the journal (X5Journal.h; a record as the words of its image) and
// answered with a code the test sets; records reach the wire through its
// kelwire::handler. Records() are reported records the model's checks take.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "Q51.h"
#include "X5Journal.h"
#include "models/Q51Images.h"
#include "wires/q51wire.h"

namespace q51rig {

using x5journal::Journal;
using x5journal::Push;
using x5journal::Sent;

template <class T>
std::vector<uint32_t> Words(const T& record) {
  unsigned char image[sizeof(T)];
  q51image::Encode(record, image, sizeof image);
  return x5journal::WordsOf(image, sizeof image);
}

class ModelCommands : public AbstractQ51 {
 public:
  explicit ModelCommands(Journal* journal) : m_journal(journal) {}
  bool SetConfiguration(const Q51VariableConfiguration& c, KEL_Return* r) override {
    return m_journal->Record("SetConfiguration", Words(c), r);
  }
  bool SaveConfiguration(KEL_Return* r) override {
    return m_journal->Record("SaveConfiguration", {}, r);
  }
  bool SetOutput(const Q51Output& o, KEL_Return* r) override {
    return m_journal->Record("SetOutput", Words(o), r);
  }
  bool Calibrate(int channel, KEL_Return* r) override {
    return m_journal->Record("Calibrate", {static_cast<uint32_t>(channel)}, r);
  }
  bool ClearCalibration(KEL_Return* r) override {
    return m_journal->Record("ClearCalibration", {}, r);
  }
  bool SetCalibration(const Q51Calibrations& c, KEL_Return* r) override {
    return m_journal->Record("SetCalibration", Words(c), r);
  }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate&, KEL_Return* r) override {
    return m_journal->Record("UploadSecondaryFPGAFirmware", {}, r);
  }
  bool SendInterlockCommand(const InterlockCommand&, KEL_Return* r) override {
    return m_journal->Record("SendInterlockCommand", {}, r);
  }
  bool SetDosimetry(const Q51DosimetrySettings& d, KEL_Return* r) override {
    return m_journal->Record("SetDosimetry", Words(d), r);
  }
  bool SetBeamEnable(bool on, KEL_Return* r) override {
    return m_journal->Record("SetBeamEnable", {on ? 1u : 0u}, r);
  }
  bool SetCompensation(const Q51Compensation& c, KEL_Return* r) override {
    return m_journal->Record("SetCompensation", Words(c), r);
  }
  bool ClearNVRAM(KEL_Return* r) override { return m_journal->Record("ClearNVRAM", {}, r); }
  bool ReadNVRAM(unsigned int length, KEL_Return* r) override {
    return m_journal->Record("ReadNVRAM", {length}, r);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

 private:
  Journal* m_journal;
};

// A running host-side Q51 whose commands reach the journal.
class RecordingQ51 : public x5journal::RecordingNode<Q51, ModelCommands> {
 public:
  RecordingQ51() : RecordingNode("q51", "10.0.0.3", KEL_Q51) {}
};

// The sample as its 608-byte image.
inline void PushSample(interpreter_X5::kelwire& w, const Q51Data& sample) {
  unsigned char image[Q51::kDataSize];
  q51image::Encode(sample, image, sizeof image);
  x5journal::PushImage(w, Q51::kDataType, image, sizeof image);
}

// Every job posted to the wire's worker before this one has run; false
// when the worker did not get there within a minute.
inline bool Drain(interpreter_X5::q51wire& w) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  w.post([done] { done->set_value(); });
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Records the model takes: a 1 ms integration time of 2 conversions with
// the pad calculation on (chamber type 1), an output within its limits, and
// empty calibration and compensation.
inline Q51VariableConfiguration Configuration() {
  Q51VariableConfiguration c{};
  c.integrationTime.tv_nsec = 1000000;
  c.conversionsPerSample = 2;
  c.hcc.range = 1;
  c.fit.curveFitChamberType = 1;
  return c;
}

inline Q51Output Output() {
  Q51Output o{};
  o.outputFloat1 = 100.0f;  // upper limit
  o.hv = 10.0f;
  return o;
}

inline void Records(interpreter_X5::q51wire& w) {
  Q51VariableConfiguration c = Configuration();
  Q51Output o = Output();
  Q51Compensation compensation{};
  Q51Calibrations calibrations{};
  Push(w, Q51::kVariableConfigurationType, &c);
  Push(w, Q51::kOutputType, &o);
  Push(w, Q51::kCompensationType, &compensation);
  Push(w, Q51::kCalibrationsType, &calibrations);
}

}  // namespace q51rig
