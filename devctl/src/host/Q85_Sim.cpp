#include "Q85_Sim.h"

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

// Calibration record: two capacitor groups {u32 mask x2; float gain x64;
// float offset x64}, then the small groups.
const unsigned kCapacitorGroup = 520;
const unsigned kGain = 8;
const unsigned kOffset = 264;
const unsigned kCapacitors = 2;
// Compensation record: offsets as floats.
const unsigned kCompensationOffset = 272;
// Configuration words (byte offsets).
const unsigned kD1 = 8, kD2 = 16, kW6 = 24, kW7 = 28, kW8 = 32, kW9 = 36, kW13 = 52, kW14 = 56,
               kW15 = 60, kW28 = 112, kW29 = 116;
// Hardware configuration: sixteen doubles.
const unsigned kHardwareValues = 8;
const unsigned kHardwareValueCount = 16;
const char kInvalidChannel[] = "Invalid calibration channel.";

void Refuse(KEL_Return* result) {
  if (!result) return;
  result->Status = KEL_IllegalParameter;
  result->DataType = KEL_DataString;
  result->Data = const_cast<char*>(kInvalidChannel);
}

double GetF64(const unsigned char* at) {
  const uint64_t bits = static_cast<uint64_t>(GetU32(at)) | static_cast<uint64_t>(GetU32(at + 4))
                                                                << 32;
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

void PutF64(unsigned char* at, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  PutU32(at, static_cast<uint32_t>(bits));
  PutU32(at + 4, static_cast<uint32_t>(bits >> 32));
}

// A calibration channel the device takes: below 64 (negative included) one or
// all channels of a capacitor group, 64 and 129 the stored record.
bool AcceptedChannel(int32_t channel) { return channel <= 64 || channel == 129; }

Device_Sim* Make(KELDeviceX5* device) { return new Q85_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(Q85, KEL_Q85, &Make)

Q85_Sim::Q85_Sim(KELDeviceX5* device) : X5_CalibratedSim(device) {
  for (unsigned g = 0; g < kCapacitors; ++g)
    for (unsigned j = 0; j < kStrips; ++j)
      PutF32(&m_calibrations[kCapacitorGroup * g + kGain + 4 * j], 1.0f);
}

SimRecord<Q85_Sim::kConfigurationSize> Q85_Sim::configuration() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_configuration;
}

float Q85_Sim::scaledOffset(unsigned strip) {
  std::lock_guard<std::mutex> g(m_lock);
  return strip < kStrips ? m_scaledOffsets[strip] : 0.0f;
}

bool Q85_Sim::ApplyConfiguration(const SimRecord<kConfigurationSize>& configuration,
                                 KEL_Return* result) {
  std::lock_guard<std::mutex> g(m_lock);
  ApplyConfigurationLocked(configuration.data());
  if (result) result->Status = None;
  return true;
}

bool Q85_Sim::SendCalibration(int channel, int capacitor, KEL_Return* result) {
  SendCalibrationAfter([&] {
    if (channel < static_cast<int>(kStrips)) CalibrateLocked(channel, capacitor);
  });
  if (result) result->Status = None;
  return true;
}

bool Q85_Sim::Calibrate(int channel, int capacitor, KEL_Return* result) {
  // A capacitor outside the two groups is refused like a bad channel.
  if (capacitor < 0 || capacitor >= static_cast<int>(kCapacitors)) {
    Refuse(result);
    return false;
  }
  return SendCalibration(channel < static_cast<int>(kStrips) ? channel : -1, capacitor, result);
}

// Channels 64 and 129 send the stored record.
bool Q85_Sim::CalibrateChannel64(KEL_Return* result) { return SendCalibration(64, 0, result); }
bool Q85_Sim::CalibrateChannel129(KEL_Return* result) { return SendCalibration(129, 0, result); }

double Q85_Sim::HardwareValueLocked(uint32_t index) const {
  if (index >= kHardwareValueCount) index = 0;
  return GetF64(&m_hardware[kHardwareValues + 8 * index]);
}

void Q85_Sim::ApplyConfigurationLocked(const unsigned char* record) {
  std::memcpy(m_configuration.data(), record, kConfigurationSize);
  unsigned char* c = m_configuration.data();
  if (GetS32(c + kW7) == 0) PutS32(c + kW7, 1);
  if (GetS32(c + kW8) != 0) return;
  const double t = kelsim::ToSeconds(c);
  const double u = t * 1000000.0;
  const int32_t w13 = 35;
  const int32_t words[] = {0, 0, 20, 20, w13};  // w9 to w13
  for (unsigned k = 0; k < 5; ++k) PutS32(c + kW9 + 4 * k, words[k]);
  // |u| stays below 2.2e15 for any 32-bit period, so both fit in 64 bits.
  const int64_t w14 = static_cast<int64_t>(u / static_cast<double>(GetS32(c + kW7)));
  const int64_t w15 = static_cast<int64_t>(w13 + u + 3.0);
  PutU32(c + kW14, static_cast<uint32_t>(w14));
  PutU32(c + kW15, static_cast<uint32_t>(w15));
  const double d2 = HardwareValueLocked(GetU32(c + kW6)) * 10.0;
  PutF64(c + kD2, d2);
  PutF64(c + kD1, d2 / t);
}

SimRecord<Q85_Sim::kCalibrationsSize> Q85_Sim::ClearedCalibrationsLocked() const {
  SimRecord<kCalibrationsSize> record{};
  for (unsigned g = 0; g < kCapacitors; ++g) {
    unsigned char* group = &record[kCapacitorGroup * g];
    PutU32(group, 0xFFFFFFFFu);
    PutU32(group + 4, 0xFFFFFFFFu);
    for (unsigned j = 0; j < kStrips; ++j) PutF32(group + kGain + 4 * j, 1.0f);
  }
  for (unsigned at : {1040u, 1052u, 1064u, 1076u, 1088u, 1100u})
    PutGroup(&record[at], 1, 1, 1.0f, 0.0f);
  const int32_t w = GetS32(&m_hardware[4]);
  const float scale = w != 0 ? 65535.0f / static_cast<float>(w) : 0.0f;
  PutGroup(&record[1112], 1, 1, scale, static_cast<float>(w / 2));
  PutGroup(&record[1124], 1, 1, 0.10172735f, 0.0f);
  PutGroup(&record[1136], 1, 1, 0.10172735f, 0.0f);
  PutGroup(&record[1148], 4, 15, 0.00030518509f, 0.0f);
  PutGroup(&record[1184], 2, 3, 3276.7f, 0.0f);
  return record;
}

void Q85_Sim::CalibrateLocked(int channel, int capacitor) {
  const bool one = channel >= 0 && channel < static_cast<int>(kStrips);
  unsigned char* group = &m_calibrations[kCapacitorGroup * static_cast<unsigned>(capacitor)];
  for (unsigned j = 0; j < kStrips; ++j) {
    if (one && static_cast<int>(j) != channel) continue;
    PutF32(group + kOffset + 4 * j, -16000.0f);
    PutF32(group + kGain + 4 * j, 1.6e-17f);
    unsigned char* mask = group + 4 * (j / 32);
    PutU32(mask, GetU32(mask) | 1u << (j % 32));
  }
}

void Q85_Sim::Execute(Command& command) {
  switch (command.code) {
    case kSetConfiguration: {
      SimRecord<kConfigurationSize> record;
      if (!command.Read(&record)) return;
      ApplyConfigurationLocked(record.data());
      command.ReplyRecord(m_configuration);
      return;
    }
    case kSetOutput:
      command.Store(&m_output);
      return;
    case kCalibrate: {
      if (!command.HasLength(8)) return;
      const int32_t channel = GetS32(command.payload);
      const int32_t capacitor = GetS32(command.payload + 4);
      const bool badCapacitor = channel < static_cast<int>(kStrips) &&
                                (capacitor < 0 || capacitor >= static_cast<int>(kCapacitors));
      KEL_Return refused;
      Refuse(&refused);
      const bool refuse = !AcceptedChannel(channel) || badCapacitor;
      CalibrateCommand(command, refuse ? &refused : nullptr, [&] {
        if (channel < static_cast<int>(kStrips)) CalibrateLocked(channel, capacitor);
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
      const double t = kelsim::ToSeconds(m_configuration.data());
      for (unsigned i = 0; i < kStrips; ++i)
        m_scaledOffsets[i] =
            static_cast<float>(GetF32(&m_compensation[kCompensationOffset + 4 * i]) * t);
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

void Q85_Sim::BuildData(std::vector<KELLoopInMessage9Bit*>* out) {
  unsigned char record[kDataSize];
  uint8_t counter = 0;
  if (!Head(record, sizeof record, 0, &counter)) return;
  const unsigned char* c = m_configuration.data();
  PutU32(record + 8, GetU32(c));
  PutU32(record + 12, GetU32(c + 4));
  PutU32(record + 16, counter);
  PutS32(record + 20, 2);
  PutU32(record + 24, 0x90200000u);

  // The capacitor group w6 names; any other w6 reads as group 0.
  const uint32_t w6 = GetU32(c + kW6);
  const unsigned char* group = &m_calibrations[kCapacitorGroup * (w6 < kCapacitors ? w6 : 0)];
  auto offset = [group](int k) { return GetF32(group + kOffset + 4 * k); };
  auto gain = [group](int k) { return GetF32(group + kGain + 4 * k); };
  float strip[kStrips];
  for (unsigned i = 0; i < kStrips; ++i)
    strip[i] = (static_cast<float>(std::rand() % 8192 + static_cast<int>(i)) + offset(i)) * gain(i);
  // Strip 22 is scaled with channel 2's gain, as the device does.
  strip[22] = static_cast<float>((static_cast<double>(offset(22)) + static_cast<double>(0.1234f)) *
                                 static_cast<double>(gain(2)));
  const int peak = static_cast<int>(std::rand() % 2 - 0.5 + 34);
  for (int k = peak - 3; k <= peak + 2; ++k) {
    const int distance = peak > k ? peak - k : k - peak;
    strip[k] += (static_cast<float>((3 - distance) * 24576) + offset(k)) * gain(k);
  }
  float extra = static_cast<float>((std::rand() % 10) * 1e-9);
  const double t = kelsim::ToSeconds(c);
  const int32_t mode = GetS32(c + kW28);
  if (mode == 1 || mode == 2) {
    const float v = static_cast<float>(HardwareValueLocked(mode == 1 ? 10 : 11) * t);
    const uint32_t target = GetU32(c + kW29);
    if (target < kStrips)
      strip[target] = v;
    else if (target == 64 || target == 65)
      extra = v;
  }
  float total = 0.0f;
  for (unsigned i = 0; i < kStrips; ++i) {
    strip[i] -= m_scaledOffsets[i];
    total += strip[i];
    PutF32(record + 28 + 4 * i, strip[i]);
  }
  PutF32(record + 284, static_cast<float>(peak));
  PutF32(record + 288, 1.0f);
  PutF32(record + 292, strip[peak]);
  PutF32(record + 296, 0.0f);
  PutF32(record + 300, 90.0f);
  PutF32(record + 304, extra);
  PutF32(record + 308, total);
  PutF32(record + 312, total);
  PutS32(record + 316, peak);
  PutF32(record + 320, extra);
  PutF32(record + 324, 5e-7f);
  const float fixed[] = {1.0f, 2.0f, 3.0f, 4.0f, 3.5f, 4.5f};
  for (unsigned k = 0; k < 6; ++k) PutF32(record + 328 + 4 * k, fixed[k]);
  PutF32(record + 356, 10.0f);
  PutF32(record + 360, 11.0f);
  PutF32(record + 364, 0.0f);
  PutS32(record + 368, 0);
  PutS32(record + 372, 1);
  if (KELLoopInMessage9Bit* message =
          kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, record, kDataSize))
    out->push_back(message);
}
