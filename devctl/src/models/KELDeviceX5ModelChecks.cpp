/*
 * Tests a request's outputs, gains and offsets against fixed windows and writes the first failure
 * into the caller's KEL_Return. The range checks end in Refuse, which sets the status and text and
 * yields false, so a request that passes leaves the result untouched. CalibrationCheck chains its
 * groups over one pass flag, and the order of the calls thus decides which text is reported.
 * ApplyTriggerMode differs: it edits the caller's fields and writes no result.
 */
#include "KELDeviceX5ModelChecks.h"

#include <sstream>

namespace modelchecks {

bool Refuse(KEL_Return* result, KEL_Error code, const char* text) {
  result->Status = code;
  if (text) result->Message = text;
  return false;
}

// Of the pointers, only secondPolarity may be null. With kExternalStartHold, start 3, pause 4,
// stop 5 and burst count 10 become 3, 0, 0 and 1.
bool ApplyTriggerMode(int32_t mode, const TriggerFields& f) {
  switch (mode) {
    case kCustom:
      break;
    case kInternal:
      *f.start = *f.pause = *f.stop = 0;
      *f.polarity = 0;
      if (f.secondPolarity) *f.secondPolarity = 0;
      break;
    case kExternalStart:
      *f.pause = *f.stop = 0;
      break;
    case kExternalStartStop:
      *f.pause = 0;
      break;
    case kExternalStartHold:
      *f.pause = *f.stop = 0;
      *f.burstCount = 1;
      break;
    case kExternalWindowed:
      *f.stop = 0;
      break;
    default:
      return false;
  }
  return true;
}

bool CheckAnalogOutputs(const float* values, size_t count, float limit, KEL_Return* result) {
  for (size_t i = 0; i < count; ++i) {
    const float value = values[i];
    // The limit itself passes: with 10, an output of 10 is accepted and 10.5 is refused. The index
    // in the text counts from 0.
    if (value > limit || value < -limit) {
      std::ostringstream text;
      text << "Analog output " << i << " value " << value << " out of range.";
      return Refuse(result, KEL_IllegalParameter, text.str().c_str());
    }
  }
  return true;
}

// ---------------------------------------------------------------- calibration

const char* const CalibrationCheck::kDacText =
    "DAC gain is out of range. You may need to clear calibration.";
const char* const CalibrationCheck::kAdcText =
    "ADC gain is out of range. You may need to clear calibration.";

CalibrationCheck& CalibrationCheck::Gains(const float* gains, size_t count, const char* text) {
  // m_passed is tested before each gain, so a group chained after a failure reads nothing and
  // keeps the first text. GainOutside here is the class's own, 0.9 to 1.1, not the wider function
  // of that name further down.
  for (size_t i = 0; m_passed && i < count; ++i)
    if (GainOutside(gains[i])) m_passed = Refuse(m_result, KEL_CalibrationOutOfRange, text);
  return *this;
}

CalibrationCheck& CalibrationCheck::ChannelGains(const float* gains, size_t count,
                                                 const uint32_t* mask) {
  // Channel 35 is bit 3 of mask word 1, so the mask needs a word for every 32 channels begun. The
  // gains of unselected channels may hold anything.
  for (size_t i = 0; m_passed && i < count; ++i)
    if (mask[i / 32] >> (i % 32) & 1u)
      Gains(&gains[i], 1, "Gain is out of range. You may need to clear calibration.");
  return *this;
}

CalibrationCheck& CalibrationCheck::HvDacGain(float gain) {
  return Gains(&gain, 1,
               "HV DAC gain is out of range. You may need to clear calibration or check jumpers.");
}

CalibrationCheck& CalibrationCheck::HvAdcGain(float gain) {
  return Gains(&gain, 1,
               "HV ADC gain is out of range. You may need to clear calibration or check jumpers.");
}

// ---------------------------------------------------------------- compensation

namespace {

bool OffsetOutside(float offset) { return offset < -1e-6f || offset > 1e-6f; }
// Wider than the calibration's window: a gain of 0.5 passes here and fails there.
bool GainOutside(float gain) { return gain < 0.1f || gain > 2.0f; }

}  // namespace

bool CheckCompensations(const float* offsets, const float* gains, size_t count,
                        KEL_Return* result) {
  for (size_t i = 0; i < count; ++i) {
    if (OffsetOutside(offsets[i]))
      return Refuse(result, KEL_CalibrationOutOfRange, "Compensation offset is out of range.");
    if (GainOutside(gains[i]))
      return Refuse(result, KEL_CalibrationOutOfRange, "Compensation gain is out of range.");
  }
  return true;
}

bool CheckHccCompensation(float offset, float gain, KEL_Return* result) {
  if (OffsetOutside(offset))
    return Refuse(result, KEL_CalibrationOutOfRange, "Compensation HCC offset is out of range.");
  if (GainOutside(gain))
    return Refuse(result, KEL_CalibrationOutOfRange, "Compensation HCC gain is out of range.");
  return true;
}

}  // namespace modelchecks
