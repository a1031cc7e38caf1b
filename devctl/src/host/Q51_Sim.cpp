/*
 * Simulates a strip detector that keeps its settings as raw records and computes its data from
 * them. Execute stores incoming records or changes the calibration, and BuildData applies the
 * stored offsets and gains to random counts, adds a peak, and subtracts the compensation that was
 * scaled when it was set. The calibration can also be changed through Calibrate and
 * SendCalibration. Methods ending in Locked touch the shared records without taking a lock
 * themselves.
 */
#include "Q51_Sim.h"

#include <cstdlib>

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
  kSetOutput = 4,
  kCalibrate = 6,
  kClearCalibration = 8,
  kSetCalibration = 9,
  kSetCompensation = 13,
  kSetHardwareConfiguration = 20,
};

// Calibration record: channel masks, gains, integer offsets, then groups.
const unsigned kGain = 16;
// The gains before it take 512 bytes, four for each of 128 strips; the offsets take as many and
// end at 1040, where the groups begin.
const unsigned kOffset = 528;
// Compensation record: offsets as floats.
const unsigned kCompensationOffset = 528;
const char kInvalidChannel[] = "Invalid calibration channel.";

Device_Sim* Make(KELDeviceX5* device) { return new Q51_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(Q51, KEL_Q51, &Make)

Q51_Sim::Q51_Sim(KELDeviceX5* device) : X5_CalibratedSim(device) {
  // With gain 0 every strip would read 0, because BuildData multiplies by it; a gain of 1 yields
  // plain counts before any calibration.
  for (unsigned j = 0; j < kStrips; ++j) PutF32(&m_calibrations[kGain + 4 * j], 1.0f);
}

float Q51_Sim::scaledOffset(unsigned strip) {
  // Takes m_lock itself, so it must not be called by code that already holds it.
  std::lock_guard<std::mutex> g(m_lock);
  return strip < kStrips ? m_scaledOffsets[strip] : 0.0f;
}

bool Q51_Sim::SendCalibration(int channel) {
  SendCalibrationAfter([&] {
    // A negative channel calibrates all strips and 0 to 127 just that one. Higher numbers leave
    // the record unchanged.
    if (channel < static_cast<int>(kStrips)) CalibrateLocked(channel);
  });
  return true;
}

bool Q51_Sim::Calibrate(int channel, KEL_Return*) {
  // A channel beyond the strips becomes -1 here and so means all strips, whereas SendCalibration
  // would leave the record unchanged for it.
  return SendCalibration(channel < static_cast<int>(kStrips) ? channel : -1);
}

// Channels 128 and 129 send the stored record.
bool Q51_Sim::CalibrateChannel128(KEL_Return*) { return SendCalibration(128); }
bool Q51_Sim::CalibrateChannel129(KEL_Return*) { return SendCalibration(129); }

SimRecord<Q51_Sim::kCalibrationsSize> Q51_Sim::ClearedCalibrationsLocked() const {
  SimRecord<kCalibrationsSize> record{};
  // Four words of 32 bits mark all 128 strips.
  for (unsigned w = 0; w < 4; ++w) PutU32(&record[4 * w], 0xFFFFFFFFu);
  for (unsigned j = 0; j < kStrips; ++j) PutF32(&record[kGain + 4 * j], 1.0f);
  for (unsigned at : {1040u, 1052u, 1064u, 1076u}) PutGroup(&record[at], 1, 1, 1.0f, 0.0f);
  const int32_t w = GetS32(&m_hardware[4]);
  // The zero check avoids a division by zero. A stored value of 1000 gives scale 65.535 and offset
  // 500; the offset uses integer division, so 1001 also gives 500. Storing a new hardware
  // configuration does not recompute this group.
  const float scale = w != 0 ? 65535.0f / static_cast<float>(w) : 0.0f;
  PutGroup(&record[1088], 1, 1, scale, static_cast<float>(w / 2));
  PutGroup(&record[1100], 1, 1, 0.10172735f, 0.0f);
  PutGroup(&record[1112], 1, 1, 0.10172735f, 0.0f);
  PutGroup(&record[1124], 2, 3, 0.00030518509f, 0.0f);
  PutGroup(&record[1144], 2, 3, 3276.7f, 0.0f);
  return record;
}

void Q51_Sim::CalibrateLocked(int channel) {
  // Any channel outside the strip range selects all strips, including 128 and above, so callers
  // must filter those out first.
  const bool one = channel >= 0 && channel < static_cast<int>(kStrips);
  for (unsigned j = 0; j < kStrips; ++j) {
    if (one && static_cast<int>(j) != channel) continue;
    PutS32(&m_calibrations[kOffset + 4 * j], -16000);
    PutF32(&m_calibrations[kGain + 4 * j], 1.6e-17f);
    // Marks the strip as calibrated while keeping the other bits: strip 37 is bit 5 of the second
    // word.
    unsigned char* mask = &m_calibrations[4 * (j / 32)];
    PutU32(mask, GetU32(mask) | 1u << (j % 32));
  }
}

// Lists the seven codes that have a case in Execute; the two switches must be changed together.
bool Q51_Sim::Takes(unsigned char code) const {
  switch (code) {
    case kSetConfiguration:
    case kSetOutput:
    case kCalibrate:
    case kClearCalibration:
    case kSetCalibration:
    case kSetCompensation:
    case kSetHardwareConfiguration:
      return true;
    default:
      return false;
  }
}

void Q51_Sim::Execute(Command& command) {
  switch (command.code) {
    case kSetConfiguration:
      command.Store(&m_configuration);
      return;
    case kSetOutput:
      command.Store(&m_output);
      return;
    case kCalibrate: {
      if (!command.HasLength(4)) return;
      const int32_t channel = GetS32(command.payload);
      const KEL_Return refused(const_cast<char*>(kInvalidChannel), KEL_DataString,
                               KEL_IllegalParameter);
      // Channels above 129 are refused. 128 and 129 pass but change nothing, and negative values
      // calibrate all strips.
      CalibrateCommand(command, channel > 129 ? &refused : nullptr, [&] {
        if (channel < static_cast<int>(kStrips)) CalibrateLocked(channel);
      });
      return;
    }
    case kClearCalibration:
      ClearCalibrationCommand(command);
      return;
    case kSetCalibration:
      command.Store(&m_calibrations);
      return;
    case kSetCompensation: {
      if (!command.Read(&m_compensation)) return;
      // The factor is fixed when the command arrives, so a later change of configuration has no
      // effect on the scaled offsets until compensation is sent again. A time of 0.001 s and a
      // count of 10 give 0.01, turning an offset of 2.0 into 0.02.
      const double factor = kelsim::ToSeconds(m_configuration.data()) *
                            static_cast<double>(GetU32(&m_configuration[8]));
      for (unsigned i = 0; i < kStrips; ++i)
        m_scaledOffsets[i] =
            static_cast<float>(GetF32(&m_compensation[kCompensationOffset + 4 * i]) * factor);
      command.ReplyRecord(m_compensation);
      return;
    }
    case kSetHardwareConfiguration:
      command.Store(&m_hardware);
      return;
    default:
      command.Unhandled();
      return;
  }
}

void Q51_Sim::BuildData(std::vector<KELLoopInMessage9Bit*>* out) {
  unsigned char record[kDataSize];
  uint8_t counter = 0;
  if (!Head(record, sizeof record, 0, &counter)) return;
  PutU32(record + 8, counter);
  PutS32(record + 12, 2);
  PutU32(record + 16, 0x90200000u);

  auto offset = [this](int k) { return GetS32(&m_calibrations[kOffset + 4 * k]); };
  auto gain = [this](int k) { return GetF32(&m_calibrations[kGain + 4 * k]); };
  float strip[kStrips];
  for (unsigned i = 0; i < kStrips; ++i) {
    // 64-bit so that a stored offset near the limits cannot overflow.
    const int64_t sum = std::rand() % 8192 + static_cast<int64_t>(i) + offset(i);
    strip[i] = static_cast<float>(sum) * gain(i);
  }
  // Strip 22 is scaled with channel 2's gain, as the device does.
  strip[22] = static_cast<float>((static_cast<double>(offset(22)) + static_cast<double>(0.1234f)) *
                                 static_cast<double>(gain(2)));
  // The sum is 33.5 or 34.5 and the cast truncates it, so the centre is strip 33 or 34.
  const int c = static_cast<int>(std::rand() % 2 - 0.5 + 34);
  // Weights from c - 3 to c + 2 are 0, 1, 2, 3, 2, 1, each times 24576. The offset is added a
  // second time on these strips, so even the one with weight 0 changes. The window stays within
  // strips 30 to 36.
  for (int k = c - 3; k <= c + 2; ++k) {
    const int distance = c > k ? c - k : k - c;
    strip[k] +=
        static_cast<float>((3 - distance) * 24576 + static_cast<int64_t>(offset(k))) * gain(k);
  }
  float total = 0.0f;
  for (unsigned i = 0; i < kStrips; ++i) {
    // Compensation comes off before summing, so the total and the peak value below are both
    // compensated.
    strip[i] -= m_scaledOffsets[i];
    total += strip[i];
    PutF32(record + 28 + 4 * i, strip[i]);
  }
  const float noise = static_cast<float>((std::rand() % 10) * 1e-9);
  PutF32(record + 540, static_cast<float>(c));
  PutF32(record + 544, 1.0f);
  PutF32(record + 548, strip[c]);
  PutF32(record + 552, 0.0f);
  PutF32(record + 556, 90.0f);
  PutF32(record + 560, noise);
  PutF32(record + 564, total);
  PutF32(record + 568, total);
  PutS32(record + 572, c);
  PutS32(record + 576, GetS32(&m_configuration[4]));
  PutF32(record + 580, noise);
  PutF32(record + 584, 5e-7f);
  const float fixed[] = {1.0f, 2.0f, 3.0f, 4.0f};
  for (unsigned k = 0; k < 4; ++k) PutF32(record + 588 + 4 * k, fixed[k]);
  PutF32(record + 608, 10.0f);
  PutF32(record + 612, 11.0f);
  PutF32(record + 616, 0.0f);
  PutS32(record + 620, 0);
  PutS32(record + 624, 1);
  // Nothing is queued if no message could be created. The list receives a raw pointer, so whoever
  // empties it takes over the message.
  if (KELLoopInMessage9Bit* message =
          kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, record, kDataSize))
    out->push_back(message);
}
