/*
 * Simulates a J84: it answers three setup commands and fills the periodic data record with
 * constant values plus the running counter.
 */
#include "J84_Sim.h"

#include "KELDeviceX5.h"

using kelsim::PutF32;
using kelsim::PutS32;

namespace {
enum Code : unsigned char {
  kSetConfiguration = 2,
  kSaveConfiguration = 3,
  kClearCalibration = 10,
};

Device_Sim* Make(KELDeviceX5* device) { return new J84_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(J84, KEL_J84, &Make)

J84_Sim::J84_Sim(KELDeviceX5* device) : X5_Sim(device) {}

void J84_Sim::Execute(Command& command) {
  switch (command.code) {
    case kSetConfiguration: {
      // Echoed, never kept.
      SimRecord<kConfigurationSize> configuration;
      // A command whose record cannot be read gets no reply from here.
      if (command.Read(&configuration)) command.ReplyRecord(configuration);
      return;
    }
    case kSaveConfiguration:
    case kClearCalibration:
      command.Reply(kelsim::CreateAcknowledgement(true, KEL_Return(), command.Take()));
      return;
    default:
      command.Unhandled();
      return;
  }
}

void J84_Sim::BuildData(std::vector<KELLoopInMessage9Bit*>* out) {
  unsigned char record[kDataSize];
  uint8_t counter = 0;
  // Without a header no record is sent on this pass.
  if (!Head(record, sizeof record, 0, &counter)) return;
  record[8] = counter;
  PutS32(record + 36, 5);
  // Fills three adjacent arrays of four: integers 0 to 3 at offsets 40 to 55, 3.0 at 56 to 71, and
  // floats 0 to 3 at 72 to 87.
  for (unsigned k = 0; k < 4; ++k) {
    PutS32(record + 40 + 4 * k, static_cast<int32_t>(k));
    PutF32(record + 56 + 4 * k, 3.0f);
    PutF32(record + 72 + 4 * k, static_cast<float>(k));
  }
  PutS32(record + 88, 2);
  if (KELLoopInMessage9Bit* message =
          kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, record, kDataSize))
    out->push_back(message);
}
