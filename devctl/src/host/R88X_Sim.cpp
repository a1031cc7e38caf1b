#include "R88X_Sim.h"

#include <algorithm>
#include <memory>

#include "KELDeviceX5.h"

using kelsim::GetF32;
using kelsim::GetS32;
using kelsim::GetU32;
using kelsim::PutF32;
using kelsim::PutGroup;
using kelsim::PutS32;
using kelsim::PutU32;

namespace {
enum Code : unsigned char {
  kSetConfiguration = 2,
  kSaveConfiguration = 3,
  kCalibrate = 6,
  kClearCalibration = 8,
  kSetCalibration = 10,
  kSetOutput = 11,
  kSetCompensation = 12,
  kSetHardwareConfiguration = 20,
};

// Calibration record: four range groups of 32 channels, 260 bytes apiece.
const unsigned kRangeGroup = 260;
// Compensation record: {mask; gain x32; offset x32}.
const unsigned kCompensationOffset = 132;
// Configuration: the acquisition mode and, in mode 6, the sweep length.
const unsigned kAcquisitionMode = 76;
const unsigned kSweepLength = 80;
const int32_t kSweepMode = 6;
// Room of a sweep message: header, descriptor and checksum.
const unsigned kSweepMessageSize = 70;

// A sweep message owns its record until a receiver takes it, so that a
// sweep nobody keeps (no device, a device without a sweep history) leaks
// nothing.
class SweepMessage : public KELLoopInMessage9Bit {
 public:
  SweepMessage(unsigned size, unsigned char* record)
      : KELLoopInMessage9Bit(size), m_record(record) {}
  ~SweepMessage() override { R88X_Sim::FreeSweepRecord(m_record); }
  unsigned char* Take() {
    unsigned char* record = m_record;
    m_record = nullptr;
    return record;
  }

 private:
  unsigned char* m_record;
};

Device_Sim* Make(KELDeviceX5* device) { return new R88X_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(R88X, KEL_R88X, &Make)

R88X_Sim::R88X_Sim(KELDeviceX5* device) : X5_CalibratedSim(device) {
  for (unsigned r = 0; r < 4; ++r)
    PutGroup(&m_calibrations[kRangeGroup * r], kChannels, 0, 1.0f, 0.0f);
}

R88X_Sim::~R88X_Sim() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closing = true;
    m_calibrationsDue.clear();
  }
  m_wake.notify_all();
  if (m_calibrator.joinable()) m_calibrator.join();
}

void R88X_Sim::SetCalibrationDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(m_lock);
  m_calibrationDelay = delay;
}

std::size_t R88X_Sim::pendingCalibrations() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_calibrationsDue.size();
}

bool R88X_Sim::ApplyConfiguration(const SimRecord<kConfigurationSize>& configuration,
                                  KEL_Return* result) {
  std::lock_guard<std::mutex> g(m_lock);
  m_configuration = configuration;
  if (result) result->Status = None;
  return true;
}

SimRecord<R88X_Sim::kCalibrationsSize> R88X_Sim::ClearedCalibrationsLocked() const {
  SimRecord<kCalibrationsSize> record{};
  for (unsigned r = 0; r < 4; ++r)
    PutGroup(&record[kRangeGroup * r], kChannels, 0xFFFFFFFFu, 1.0f, 0.0f);
  for (unsigned at : {1040u, 1052u, 1064u}) PutGroup(&record[at], 1, 1, 1.0f, 0.0f);
  PutGroup(&record[1076], 4, 15, 1.0f, 0.0f);
  PutGroup(&record[1112], 3, 7, 1.0f, 0.0f);
  return record;
}

void R88X_Sim::Execute(Command& command) {
  switch (command.code) {
    case kSetConfiguration:
      command.Store(&m_configuration);
      return;
    case kSaveConfiguration:
      command.Reply(kelsim::CreateAcknowledgement(true, KEL_Return(), command.Take()));
      return;
    case kCalibrate:
      // The argument is not read: the whole record follows after the delay.
      command.Reply(kelsim::CreatePendingAcknowledgement(command.Take()));
      m_calibrationsDue.insert(std::chrono::steady_clock::now() + m_calibrationDelay);
      if (!m_calibrator.joinable()) m_calibrator = std::thread(&R88X_Sim::CalibrationLoop, this);
      m_wake.notify_all();
      return;
    case kClearCalibration:
      ClearCalibrationCommand(command);
      return;
    case kSetCalibration:
      command.Store(&m_calibrations);
      return;
    case kSetOutput:
      command.Store(&m_output);
      return;
    case kSetCompensation:
      command.Store(&m_compensation);
      return;
    case kSetHardwareConfiguration:
      command.Store(&m_hardware);
      return;
    default:
      command.Unhandled();
      return;
  }
}

// Sends each calibration when it is due: the record stored at that time.
void R88X_Sim::CalibrationLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_closing) {
    if (m_calibrationsDue.empty()) {
      m_wake.wait(lock);
      continue;
    }
    const auto due = *m_calibrationsDue.begin();
    if (std::chrono::steady_clock::now() < due) {
      m_wake.wait_until(lock, due);
      continue;
    }
    m_calibrationsDue.erase(m_calibrationsDue.begin());
    std::vector<KELLoopInMessage9Bit*> out{CalibrationMessageLocked()};
    lock.unlock();
    DeliverToDevice(&out);
    lock.lock();
  }
}

void R88X_Sim::BuildData(std::vector<KELLoopInMessage9Bit*>* out) {
  unsigned char record[kDataSize];
  uint8_t counter = 0;
  if (!Head(record, sizeof record, 0, &counter)) return;
  PutU32(record + 8, static_cast<uint32_t>(counter) * 65536u + 1u);
  const float fixed[] = {1.0f, 2.0f, 3.0f, 4.0f, 3.5f, 4.5f, 4.0f};
  for (unsigned k = 0; k < 7; ++k) PutF32(record + 16 + 4 * k, fixed[k]);
  PutU32(record + 44, 0x90900000u);
  for (unsigned i = 0; i < kChannels; ++i) {
    const double offset = GetF32(&m_compensation[kCompensationOffset + 4 * i]);
    PutF32(record + 48 + 4 * i, static_cast<float>(i / 50.0 - offset));
  }
  PutF32(record + 176, 10.0f);
  PutF32(record + 180, 11.0f);
  PutF32(record + 184, 0.0f);
  const int32_t words[] = {0, 0, 1, 1};
  for (unsigned k = 0; k < 4; ++k) PutS32(record + 188 + 4 * k, words[k]);
  if (KELLoopInMessage9Bit* message =
          kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, record, kDataSize))
    out->push_back(message);
}

bool R88X_Sim::SweepParameter(unsigned* parameter) {
  std::lock_guard<std::mutex> g(m_lock);
  if (GetS32(&m_configuration[kAcquisitionMode]) != kSweepMode) return false;
  if (parameter) *parameter = GetU32(&m_configuration[kSweepLength]);
  return true;
}

void R88X_Sim::Sweep(unsigned parameter) { SendSweepData(parameter); }

void R88X_Sim::SendSweepData(uint32_t points) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!(m_flags & kRunning)) return;
  }
  // The record has room for the most points a sweep may have, no more.
  points = std::min(points, kMaxSweepPoints);
  std::unique_ptr<unsigned char[]> record(new unsigned char[kSweepRecordSize]());
  for (uint32_t p = 0; p < points; ++p)
    for (unsigned k = 0; k < kChannels; ++k)
      PutF32(&record[kSweepHeadSize + kSweepPointSize * p + 4 * k], 6.1234498f);

  std::vector<KELLoopInMessage9Bit*> out;
  {
    std::lock_guard<std::mutex> g(m_lock);
    uint8_t counter = 0;
    if (!Head(record.get(), kSweepHeadSize, 0, &counter)) return;
    PutU32(&record[8], static_cast<uint32_t>(counter) * 65536u + 1u);
    PutU32(&record[44], 0x09000040u);

    unsigned char descriptor[kSweepDescriptorSize];
    PutU32(descriptor, counter % kSweepBuffers);
    PutU32(descriptor + 4, points);
    unsigned char* address = record.get();
    std::memcpy(descriptor + 8, &address, sizeof address);
    auto* message = new SweepMessage(kSweepMessageSize, record.release());
    message->SetDataType(kSweepType);
    message->SetData(descriptor, kSweepDescriptorSize);
    const KELLoopMessage::Message raw = message->GetRawMessage();
    message->DecodeMessage(raw.data, raw.length);
    out.push_back(message);
  }
  kelsim::Deliver(device(), &out);
}

bool R88X_Sim::ReadSweepDescriptor(const unsigned char* payload, unsigned length,
                                   SweepDescriptor* descriptor) {
  if (!payload || length != kSweepDescriptorSize || !descriptor) return false;
  descriptor->buffer = GetU32(payload);
  descriptor->points = GetU32(payload + 4);
  std::memcpy(&descriptor->record, payload + 8, sizeof descriptor->record);
  return true;
}

unsigned char* R88X_Sim::TakeSweepRecord(KELLoopInMessage* message) {
  auto* sweep = dynamic_cast<SweepMessage*>(message);
  return sweep ? sweep->Take() : nullptr;
}

void R88X_Sim::FreeSweepRecord(unsigned char* record) { delete[] record; }
