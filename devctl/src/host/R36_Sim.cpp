#include "R36_Sim.h"

#include <cstdlib>

#include "KELDeviceX5.h"

using kelsim::GetF32;
using kelsim::GetS32;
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
  kSetCompensation = 10,
  kEnablePid = 11,
  kSetPidParameters = 12,
  kSetHardwareConfiguration = 20,
};

const unsigned kRangeGroupSize = 36;  // mask, four scales, four offsets
const char kInvalidChannel[] = "Invalid calibration channel.";

Device_Sim* Make(KELDeviceX5* device) { return new R36_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(R36, KEL_R36, &Make)

R36_Sim::R36_Sim(KELDeviceX5* device) : X5_CalibratedSim(device) {
  for (unsigned r = 0; r < 4; ++r) PutGroup(&m_calibrations[kRangeGroupSize * r], 4, 0, 1.0f, 0.0f);
  PutGroup(m_compensations.data(), 4, 15, 1.0f, 0.0f);
}

bool R36_Sim::Calibrate(int channel, KEL_Return*) {
  SendCalibrationAfter([&] { CalibrateLocked(channel); });
  return true;
}

bool R36_Sim::SendCalibration(KEL_Return*) {
  SendCalibrationAfter([] {});
  return true;
}

SimRecord<R36_Sim::kCalibrationsSize> R36_Sim::ClearedCalibrationsLocked() const {
  SimRecord<kCalibrationsSize> record{};
  for (unsigned r = 0; r < 4; ++r)
    PutGroup(&record[kRangeGroupSize * r], 4, 0xFFFFFFFFu, 1.0f, 0.0f);
  const int32_t w = GetS32(&m_hardware[4]);
  const float scale = w != 0 ? 65535.0f / static_cast<float>(w) : 0.0f;
  PutGroup(&record[144], 1, 1, scale, static_cast<float>(w / 2));
  PutGroup(&record[156], 1, 1, 0.10172735f, 0.0f);
  PutGroup(&record[168], 2, 3, 0.00030518509f, 0.0f);
  PutGroup(&record[188], 4, 15, 3276.7f, 0.0f);
  return record;
}

void R36_Sim::CalibrateLocked(int channel) {
  const bool one = channel >= 0 && channel <= 3;
  for (unsigned r = 0; r < 4; ++r) {
    unsigned char* group = &m_calibrations[kRangeGroupSize * r];
    const double x = GetF32(&m_hardware[8 + 4 * r]);
    for (unsigned j = 0; j < 4; ++j) {
      if (one && static_cast<int>(j) != channel) continue;
      PutF32(group + 4 + 4 * j, static_cast<float>(x / 32767.0));
      PutF32(group + 20 + 4 * j, 1.0f);
      PutU32(group, kelsim::GetU32(group) | 1u << j);
    }
  }
}

void R36_Sim::Execute(Command& command) {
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
      CalibrateCommand(command, channel >= 5 ? &refused : nullptr, [&] {
        if (channel != 4) CalibrateLocked(channel);
      });
      return;
    }
    case kClearCalibration:
      ClearCalibrationCommand(command);
      return;
    case kSetCalibration:
      command.Store(&m_calibrations);
      return;
    case kSetCompensation:
      command.Store(&m_compensations);
      return;
    case kEnablePid: {
      SimRecord<kPidArgsSize> args;
      command.Store(&args);
      return;
    }
    case kSetPidParameters: {
      SimRecord<kPidSetupSize> setup;
      command.Store(&setup);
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

void R36_Sim::BuildData(std::vector<KELLoopInMessage9Bit*>* out) {
  unsigned char record[kDataSize];
  uint8_t counter = 0;
  if (!Head(record, sizeof record, 0, &counter)) return;
  PutU32(record + 8, counter);
  const int32_t w0 = GetS32(&m_configuration[0]);
  const uint32_t w1 = static_cast<uint32_t>(GetS32(&m_configuration[4]));
  // 32-bit arithmetic as the processor does it: the sum may wrap.
  const int32_t sum = static_cast<int32_t>(w1 + (w0 >= 1 ? 1000000000u : 0u));
  PutS32(record + 16, sum / 4000);
  for (unsigned i = 0; i < 4; ++i) {
    int32_t range = GetS32(&m_configuration[8 + 4 * i]);
    if (range < 0 || range > 3) range = 0;
    const unsigned char* group = &m_calibrations[kRangeGroupSize * static_cast<unsigned>(range)];
    const float current = (static_cast<float>(std::rand() % 1024 + static_cast<int>(i)) -
                           GetF32(group + 20 + 4 * i)) *
                          GetF32(group + 4 + 4 * i);
    const float compensated =
        (current - GetF32(&m_compensations[20 + 4 * i])) * GetF32(&m_compensations[4 + 4 * i]);
    PutF32(record + 20 + 4 * i, current);
    PutF32(record + 36 + 4 * i, compensated);
  }
  const float fixed[] = {2.3f, 4.2f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 10.0f, 10.0f, 0.0f};
  for (unsigned k = 0; k < sizeof fixed / sizeof fixed[0]; ++k)
    PutF32(record + 52 + 4 * k, fixed[k]);
  if (KELLoopInMessage9Bit* message =
          kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, record, kDataSize))
    out->push_back(message);
}
