#ifndef DEVCTL_MODELS_KELDEVICEX5MODELCHECKS_H
#define DEVCTL_MODELS_KELDEVICEX5MODELCHECKS_H

// The checks a synchronous form makes before a record goes to the device,
// where several models share the rule and its texts: the refusal itself,
// the standard trigger modes, the analog output range and the calibration
// and compensation windows. A model keeps its own rules in its own file and
// calls these for the shared ones; clients match on the texts.

#include <cstddef>
#include <cstdint>

#include "KEL_Return.h"

namespace modelchecks {

// Refuses a request with `code` and, when given, `text` (without one the
// result's text stays as it was). Always false, for `return Refuse(...)`.
bool Refuse(KEL_Return* result, KEL_Error code, const char* text);
inline bool RefuseIllegal(KEL_Return* result, const char* text) {
  return Refuse(result, KEL_IllegalParameter, text);
}

// The trigger modes every acquiring model knows; a model may add its own
// from 6 on.
enum TriggerMode : int32_t {
  kCustom = 0,             // the sources as given
  kInternal = 1,           // no source, polarity 0
  kExternalStart = 2,      // the start source only
  kExternalStartStop = 3,  // no pause source
  kExternalStartHold = 4,  // the start source only, bursts of one
  kExternalWindowed = 5,   // no stop source
};

// The configuration's fields the trigger modes set.
struct TriggerFields {
  int32_t* start;
  int32_t* pause;
  int32_t* stop;
  int32_t* polarity;
  int32_t* secondPolarity;  // null where the model has one
  uint32_t* burstCount;
};

// Clears what a standard mode leaves unused. False, nothing changed, for
// any other mode: the model's own, or one it refuses.
bool ApplyTriggerMode(int32_t mode, const TriggerFields& fields);

// Each analog output within -limit..limit (a NaN passes); the first outside
// is refused with its index and value.
bool CheckAnalogOutputs(const float* values, size_t count, float limit, KEL_Return* result);
template <size_t N>
bool CheckAnalogOutputs(const float (&values)[N], float limit, KEL_Return* result) {
  return CheckAnalogOutputs(values, N, limit, result);
}

// A calibration's gains, each within 0.9..1.1 (single precision; a NaN
// passes), checked group by group in the order the model gives: the first
// gain outside refuses the calibration (-222) with its group's text, and
// the groups after it are not looked at.
class CalibrationCheck {
 public:
  explicit CalibrationCheck(KEL_Return* result) : m_result(result) {}

  static bool GainOutside(float gain) { return gain < 0.9f || gain > 1.1f; }

  // The gains of the channels whose bit is set (bit i of mask word i / 32).
  CalibrationCheck& ChannelGains(const float* gains, size_t count, const uint32_t* mask);
  template <size_t N>
  CalibrationCheck& ChannelGains(const float (&gains)[N], const uint32_t* mask) {
    return ChannelGains(gains, N, mask);
  }
  CalibrationCheck& HvDacGain(float gain);
  CalibrationCheck& HvAdcGain(float gain);
  template <size_t N>
  CalibrationCheck& DacGains(const float (&gains)[N]) {
    return Gains(gains, N, kDacText);
  }
  template <size_t N>
  CalibrationCheck& AdcGains(const float (&gains)[N]) {
    return Gains(gains, N, kAdcText);
  }
  // A gain only the model has, with its own text.
  CalibrationCheck& Gain(float gain, const char* text) { return Gains(&gain, 1, text); }

  bool passed() const { return m_passed; }

 private:
  static const char* const kDacText;
  static const char* const kAdcText;

  CalibrationCheck& Gains(const float* gains, size_t count, const char* text);

  KEL_Return* m_result;
  bool m_passed = true;
};

// A compensation's window: each offset within -1e-6..1e-6 and each gain
// within 0.1..2 (single precision; a NaN passes). Channel by channel, the
// offset before the gain; refused (-222) at the first outside.
bool CheckCompensations(const float* offsets, const float* gains, size_t count, KEL_Return* result);
template <size_t N>
bool CheckCompensations(const float (&offsets)[N], const float (&gains)[N], KEL_Return* result) {
  return CheckCompensations(offsets, gains, N, result);
}
// The same window for the high-current channel's pair, with its own texts.
bool CheckHccCompensation(float offset, float gain, KEL_Return* result);

}  // namespace modelchecks

#endif
