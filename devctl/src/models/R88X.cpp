/*
 * Puts the R88X electrometer behind the shared device model in synchronous, blocking and queued
 * forms. A queued call packs its record into a byte image, and a table entry later unpacks it and
 * runs the synchronous form, where range checks precede Forward. Incoming samples update a
 * latest-value record and, once created, a sample history; sweeps live in a history paired with
 * the raw records that own their points. One mutex, m_historyLock, guards both histories and the
 * lent copies handed to readers. The observer at the end turns posted updates into typed
 * callbacks.
 */
#include "R88X.h"

#include <cstddef>
#include <new>

#include "KELLoopMessage.h"
#include "LogStamp.h"
#include "XMLNode.h"
#include "models/KELDeviceX5ModelChecks.h"
#include "models/KELDeviceX5ModelT.h"
#include "models/KELStartupConfiguration.h"

// The shared template is instantiated here for this model, so its member code is emitted with this
// file.
template class KELDeviceX5ModelT<R88X, AbstractR88X>;

AbstractR88XSync::~AbstractR88XSync() = default;

namespace {

const KELDeviceX5ModelFacts kFacts = {
    "R88X", KEL_R88X, 20000003, 4, "0.0.4.1", "R88X Electrometer", "R88X Started.",
};

// Unchecked downcast: the device must really be an R88X. That holds for the kQueued functions
// because the table is installed by the R88X constructor. Going through R88X before converting to
// AbstractR88X lets the compiler adjust the pointer for the base class.
AbstractR88X* model(KELDeviceX5* device) { return static_cast<R88X*>(device); }

// Adapter from a queued byte image to a typed call. The template argument's signature, record plus
// KEL_Return, selects the synchronous overload out of the three forms that share a name, so a
// queued command passes the same checks as a direct one.
template <class T, bool (AbstractR88XSync::*Command)(const T&, KEL_Return*)>
bool runRecord(KELDeviceX5* device, const unsigned char* data, KEL_Return* result) {
  T record;
  R88XFromImage(data, &record);
  return (model(device)->*Command)(record, result);
}

// Counterpart of runRecord for commands without a payload; the data pointer is left unnamed
// because these commands are queued with a null pointer and size 0.
template <bool (AbstractR88XSync::*Command)(KEL_Return*)>
bool runPlain(KELDeviceX5* device, const unsigned char*, KEL_Return* result) {
  return (model(device)->*Command)(result);
}

// Each row holds the command code, its name, the payload size and the function that runs it. The
// size has to equal what the queued form sends: image() produces sizeof(T) bytes, and the plain
// commands send 0. Calibrate has no row, as it exists only in synchronous and blocking form.
const KELDeviceX5QueuedCommand kQueued[] = {
    {R88X::kSetConfiguration, "R88X_SetConfiguration", sizeof(R88XVariableConfiguration),
     &runRecord<R88XVariableConfiguration, &AbstractR88XSync::SetConfiguration>},
    {R88X::kSaveConfiguration, "R88X_SaveConfiguration", 0,
     &runPlain<&AbstractR88XSync::SaveConfiguration>},
    {R88X::kSetEncoderConfiguration, "R88X_SetEncoderConfiguration",
     sizeof(R88XEncoderConfiguration),
     &runRecord<R88XEncoderConfiguration, &AbstractR88XSync::SetEncoderConfiguration>},
    {R88X::kSetOutputWaveform, "R88X_SetOutputWaveform", sizeof(R88XAnalogOutputWaveform),
     &runRecord<R88XAnalogOutputWaveform, &AbstractR88XSync::SetOutputWaveform>},
    {R88X::kClearCalibration, "R88X_ClearCalibration", 0,
     &runPlain<&AbstractR88XSync::ClearCalibration>},
    {R88X::kZeroEncoder, "R88X_ZeroEncoder", 0, &runPlain<&AbstractR88XSync::ZeroEncoder>},
    {R88X::kSetCalibration, "R88X_SetCalibration", sizeof(R88XCalibrations),
     &runRecord<R88XCalibrations, &AbstractR88XSync::SetCalibration>},
    {R88X::kSetOutput, "R88X_SetOutput", sizeof(R88XOutput),
     &runRecord<R88XOutput, &AbstractR88XSync::SetOutput>},
    {R88X::kSetCompensation, "R88X_SetCompensation", sizeof(R88XCompensation),
     &runRecord<R88XCompensation, &AbstractR88XSync::SetCompensation>},
};

// Ties a name to a member's offset, element count and value kind. The offset comes from offsetof,
// so reordering the structure is harmless, but count and kind are written by hand and must follow
// a change of the member's type or array length.
#define R88X_FIELD(name, field, count, kind) \
  { name, offsetof(R88XVariableConfiguration, field), count, startupconfiguration::Kind::kind }
// Fields that can be given in the startup element. Range is an array of 16 values, the others are
// single values. The sweep and encoder settings under acquisition.u and calibrationChannel have no
// row, so no offset for them reaches Create.
const startupconfiguration::Field kStartupFields[] = {
    R88X_FIELD("adcRate", adcRate, 1, Uint),
    R88X_FIELD("conversionsPerSample", conversionsPerSample, 1, Uint),
    R88X_FIELD("channelMask", channelMask, 1, Uint),
    R88X_FIELD("range", range, 16, Int),
    R88X_FIELD("mode", acquisition.mode, 1, Int),
    R88X_FIELD("startSource", startSource, 1, Int),
    R88X_FIELD("pauseSource", pauseSource, 1, Int),
    R88X_FIELD("stopSource", stopSource, 1, Int),
    R88X_FIELD("polarityA", polarityA, 1, Int),
    R88X_FIELD("polarityB", polarityB, 1, Int),
    R88X_FIELD("buffered", buffered, 1, Int),
    R88X_FIELD("stopCount", stopCount, 1, Uint),
    R88X_FIELD("burstCount", burstCount, 1, Uint),
    R88X_FIELD("filter", filter, 1, Uint),
    R88X_FIELD("analogInputMode", analogInputMode, 1, Int),
};
#undef R88X_FIELD

// Factory used by the model registration. The name appears twice in the call: once for Create
// itself, and once as the first of the R88X constructor arguments, which follow in that
// constructor's order. The unnamed unsigned parameter is not used.
KELDeviceX5* createR88X(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                        unsigned, const XMLNode& element) {
  return startupconfiguration::Create<R88X, R88XVariableConfiguration>(
      element, name, kStartupFields, name, ip, KEL_R88X, parent, system);
}

using modelchecks::Refuse;
using modelchecks::RefuseIllegal;

}  // namespace

// Makes the model known under its name and type code, with createR88X as the function that builds
// it.
KEL_REGISTER_DEVICEX5_MODEL(R88X, {"R88X", KEL_R88X, &createR88X})

const KELDeviceX5ModelFacts& R88X::Facts() { return kFacts; }

// The base class takes the address before the name, the reverse of this constructor's own order.
// Both are plain strings, so the compiler would not notice a swap.
R88X::R88X(const char* name, const char* ip, KELDeviceTypes, KELHardware* parent, KELSystem* system)
    : KELDeviceX5ModelT(ip, name, 2, parent, system) {
  // Neutral start values for the range blocks: a gain of 1 and an offset of 0 leave a reading as
  // it is, so 2.5 stays 2.5 until a real calibration replaces them.
  for (R88XCalibrationBlock& block : m_calibrations.range) {
    block.channelMask = 0;
    for (float& gain : block.gain) gain = 1.0f;
    for (float& offset : block.offset) offset = 0.0f;
  }
  // Binds each record type to its member, size and changed flag; Store, Read and Copy later find
  // the member by type alone. Type and member must therefore match in each line. Sweeps are not
  // registered, because they are kept in m_sweepHistory instead.
  records().Add(kOutputType, &m_output, sizeof m_output, &m_outputChanged);
  records().Add(kCompensationType, &m_compensation, sizeof m_compensation, &m_compensationChanged);
  records().Add(kDataType, &m_data, sizeof m_data, &m_dataChanged);
  records().Add(kEncoderConfigurationType, &m_encoderConfiguration, sizeof m_encoderConfiguration,
                &m_encoderConfigurationChanged);
  records().Add(kConfigurationType, &m_configuration, sizeof m_configuration,
                &m_configurationChanged);
  records().Add(kCalibrationsType, &m_calibrations, sizeof m_calibrations, &m_calibrationsChanged);
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration,
                sizeof m_hardwareConfiguration, &m_hardwareConfigurationChanged);
  records().Add(kAuxiliaryReadbacksType, &m_auxiliaryReadbacks, sizeof m_auxiliaryReadbacks,
                &m_auxiliaryReadbacksChanged);
  records().Add(kOutputWaveformType, &m_outputWaveform, sizeof m_outputWaveform,
                &m_outputWaveformChanged);
  // The entry count is derived from the array, so a new row in kQueued needs no change here.
  SetQueuedCommands(kQueued, sizeof kQueued / sizeof kQueued[0]);
}

R88X::~R88X() {
  // Queued commands, the service's procedures and the poster reach this
  // object until it is retired.
  Retire();
  // Records of unread sweeps must go through m_freeSweepRecord. Destroying the buffers would drop
  // the pointers without releasing what they point at.
  std::lock_guard<std::mutex> guard(m_historyLock);
  FreeSweepsLocked();
}

// ---------------------------------------------------------------- checks

bool R88X::CheckConfiguration(R88XVariableConfiguration* c, KEL_Return* result) {
  // Works on a caller's copy and changes it: besides refusing bad values it fills in defaults and
  // overwrites fields that the acquisition mode dictates. What remains in the structure after a
  // true result is what should be sent on.
  if (c->adcRate < MIN_ADC_RATE || c->adcRate > MAX_ADC_RATE)
    return RefuseIllegal(result, "ADC rate out of range.");
  if (c->conversionsPerSample > 65535)
    return RefuseIllegal(result, "Up to 65535 conversions per sample allowed.");
  // Zero is accepted as meaning one conversion, so 0 becomes 1, 65535 passes unchanged and 65536
  // has already been refused above.
  if (c->conversionsPerSample == 0) c->conversionsPerSample = 1;
  // All 32 channel bits must be set; clearing a single one, as in 0xFFFFFFFE, is refused as not
  // yet supported and not as an illegal value.
  if (c->channelMask != 0xFFFFFFFFu)
    return Refuse(result, KEL_NotYetSupported, "Disabling channels not supported.");
  for (int32_t range : c->range)
    if (range >= 4) return RefuseIllegal(result, "Invalid range.");
  if (c->analogInputMode != 0 && c->analogInputMode != 1)
    return RefuseIllegal(result, "Invalid analog input mode.");
  // Pointers into the configuration, so that ApplyTriggerMode can rewrite the trigger fields in
  // place to suit the chosen mode.
  const modelchecks::TriggerFields trigger = {&c->startSource, &c->pauseSource, &c->stopSource,
                                              &c->polarityA,   &c->polarityB,   &c->burstCount};
  switch (static_cast<uint32_t>(c->acquisition.mode)) {
    case 6: {
      // A sweep starts as an external start does.
      modelchecks::ApplyTriggerMode(modelchecks::kExternalStart, trigger);
      const R88XSweepAcquisition& sweep = c->acquisition.u.sweep;
      if (sweep.sweepAveraging < 1 || sweep.sweepAveraging > 65535)
        return RefuseIllegal(result, "Sweep averaging out of range.");
      if (sweep.sweepLength < 1 || sweep.sweepLength > 1023)
        return RefuseIllegal(result, "Sweep length out of range.");
      // A sweep takes one conversion per sample whatever was asked for: a request of 100 passes
      // the check above and is then replaced by 1.
      c->conversionsPerSample = 1;
      break;
    }
    case 7: {
      // The encoder triggers: no source of its own, as in internal mode.
      modelchecks::ApplyTriggerMode(modelchecks::kInternal, trigger);
      // Encoder acquisition is forced to be buffered and to run without a stop or burst count;
      // values supplied for these are overwritten without an error.
      c->buffered = 1;
      c->stopCount = c->burstCount = 0;
      const R88XEncoderAcquisition& encoder = c->acquisition.u.encoder;
      // Two 16-bit values share encoderTiming: width in the upper half, period in the lower.
      // 0x000A0064 gives width 10 and period 100 and passes; 0x0064000A gives width 100 and period
      // 10 and is refused, since the period may not be shorter than the width. Equal values are
      // allowed.
      const uint32_t width = encoder.encoderTiming >> 16;
      const uint32_t period = encoder.encoderTiming & 0xFFFFu;
      if (encoder.encoderOffset < 0 || encoder.encoderOffset > 65535)
        return RefuseIllegal(result, "Encoder offset out of range.");
      if (width == 0) return RefuseIllegal(result, "Encoder width out of range.");
      if (period < width) return RefuseIllegal(result, "Encoder period out of range.");
      // The high-resolution offset has to fit in 24 bits, so 16777215 is the largest value
      // accepted.
      if (encoder.encoderHrOffset > 0xFFFFFFu)
        return RefuseIllegal(result, "Encoder HR offset out of range.");
      break;
    }
    default:
      // The remaining modes are left to the shared helper, which adjusts the trigger fields and
      // returns false for a mode it does not accept.
      if (!modelchecks::ApplyTriggerMode(c->acquisition.mode, trigger))
        return RefuseIllegal(result, "Invalid acquisition mode.");
  }
  // These checks follow the mode switch on purpose: they then see the trigger fields and counts as
  // rewritten for the mode, which are the values that will be sent.
  if (c->startSource > 3 || c->pauseSource > 3 || c->stopSource > 3)
    return RefuseIllegal(result, "Invalid trigger source.");
  if (c->polarityA > 1 || c->polarityB > 1)
    return RefuseIllegal(result, "Invalid trigger polarity.");
  if (c->stopCount > 65535 || c->burstCount > 65535)
    return RefuseIllegal(result, "Invalid burst size.");
  if (c->filter > 15) return RefuseIllegal(result, "Invalid filter setting.");
  // Channel numbers start at 0, so 31 is the last one accepted.
  if (c->calibrationChannel >= 32)
    return RefuseIllegal(result, "Invalid calibration current channel.");
  return true;
}

bool R88X::CheckOutput(const R88XOutput& output, KEL_Return* result) {
  // Bit sets held as numbers: three actuator lines allow 0 to 7 and four general lines allow 0 to
  // 15. The analog outputs go to the shared check with 10 as the limit.
  if (output.actuatorDigitals > 7) return RefuseIllegal(result, "Invalid actuator digitals.");
  if (output.digitals > 15) return RefuseIllegal(result, "Invalid digitals.");
  return modelchecks::CheckAnalogOutputs(output.analogOut, 10.0f, result);
}

bool R88X::CheckEncoderConfiguration(const R88XEncoderConfiguration& c, KEL_Return* result) {
  // The largest count accepted is 65535, the top of a 16-bit range.
  if (c.maxValue >= 65536) return RefuseIllegal(result, "Invalid max encoder value.");
  // With source 0 the index source is not looked at. Otherwise it may be 0 or the input that the
  // encoder does not use: source 1 permits index 0 or 2, source 2 permits 0 or 1.
  if (c.source != 0) {
    if (c.source > 2) return RefuseIllegal(result, "Invalid encoder source.");
    if (c.indexSource > 2 || c.indexSource == c.source)
      return RefuseIllegal(result, "Invalid encoder index source.");
  }
  return true;
}

bool R88X::CheckOutputWaveform(const R88XAnalogOutputWaveform& w, KEL_Return* result) {
  if (w.length > 512) return RefuseIllegal(result, "Waveform length must be <= 512.");
  if (w.frequency < 1000 || w.frequency > 65535)
    return RefuseIllegal(result, "Waveform frequency out of range.");
  // The loop keeps going after a bad step so that the output names each offending index it finds;
  // the refusal comes once, afterwards.
  bool bad = false;
  for (uint32_t i = 2; i < w.length; ++i) {
    // Limits the jump between neighbouring samples to about 0.1 in either direction. From 0.50 to
    // 0.55 passes, while 0.50 to 0.65 is reported under the index of the later sample.
    const float step = w.samples[i] - w.samples[i - 1];
    if (step > 0.1 || step < -0.1) {
      devctl::WriteStampedFormat(stdout, "bad waveform at index %u", static_cast<unsigned>(i));
      bad = true;
    }
  }
  if (bad) return RefuseIllegal(result, "Waveform corrupted.");
  return true;
}

bool R88X::CheckCalibration(const R88XCalibrations& c, KEL_Return* result) {
  // The checks are chained on one object and passed() gives the joint verdict. Channel gains are
  // taken from the block of range 0. Of the high-voltage entries, hv[0] is checked as an output
  // gain and hv[1] and hv[2] as readback gains, so their order in the array matters.
  const R88XCalibrationBlock& first = c.range[0];
  return modelchecks::CalibrationCheck(result)
      .ChannelGains(first.gain, &first.channelMask)
      .HvDacGain(c.hv[0].gain[0])
      .HvAdcGain(c.hv[1].gain[0])
      .HvAdcGain(c.hv[2].gain[0])
      .DacGains(c.dac.gain)
      .AdcGains(c.adc.gain)
      .passed();
}

bool R88X::CheckCompensation(const R88XCompensation& c, KEL_Return* result) {
  return modelchecks::CheckCompensations(c.offset, c.gain, result);
}

// ---------------------------------------------------------------- synchronous forms

bool R88X::SetConfiguration(const R88XVariableConfiguration& configuration, KEL_Return* result) {
  // A device that is not running, or a null result, gives false before anything is written, so the
  // caller finds no reason in the result in that case. The other synchronous forms start with the
  // same guard.
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // CheckConfiguration rewrites fields, and the caller's structure is const. The adjusted copy,
  // not the original, must be forwarded, or defaults such as one conversion per sample would be
  // lost.
  R88XVariableConfiguration copy = configuration;
  if (!CheckConfiguration(&copy, result)) return false;
  return Forward(result, [&](AbstractR88X* impl) { return impl->SetConfiguration(copy, result); });
}

bool R88X::SaveConfiguration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  // There is no record to check, so the call goes straight to Forward, which supplies the
  // implementation the lambda is run on.
  return Forward(result, [&](AbstractR88X* impl) { return impl->SaveConfiguration(result); });
}

bool R88X::SetOutput(const R88XOutput& output, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // A refusal ends the call here with the reason in the result; Forward is not reached and nothing
  // is sent.
  if (!CheckOutput(output, result)) return false;
  return Forward(result, [&](AbstractR88X* impl) { return impl->SetOutput(output, result); });
}

bool R88X::SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                                   KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  if (!CheckEncoderConfiguration(configuration, result)) return false;
  return Forward(result, [&](AbstractR88X* impl) {
    return impl->SetEncoderConfiguration(configuration, result);
  });
}

bool R88X::SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  if (!CheckOutputWaveform(waveform, result)) return false;
  return Forward(result,
                 [&](AbstractR88X* impl) { return impl->SetOutputWaveform(waveform, result); });
}

bool R88X::Calibrate(int argument, R88XRange range, KEL_Return* result) {
  // This form and the blocking one are the only ways to calibrate, because no queued command
  // exists for it.
  if (!isRunning() || !result) return false;
  return Forward(result,
                 [&](AbstractR88X* impl) { return impl->Calibrate(argument, range, result); });
}

bool R88X::ClearCalibration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR88X* impl) { return impl->ClearCalibration(result); });
}

bool R88X::ZeroEncoder(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR88X* impl) { return impl->ZeroEncoder(result); });
}

bool R88X::SetCalibration(const R88XCalibrations& calibrations, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  if (!CheckCalibration(calibrations, result)) return false;
  return Forward(result,
                 [&](AbstractR88X* impl) { return impl->SetCalibration(calibrations, result); });
}

bool R88X::SetCompensation(const R88XCompensation& compensation, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  if (!CheckCompensation(compensation, result)) return false;
  return Forward(result,
                 [&](AbstractR88X* impl) { return impl->SetCompensation(compensation, result); });
}

// ---------------------------------------------------------------- blocking forms

int16_t R88X::SetConfiguration(const R88XVariableConfiguration& configuration) {
  // Blocking supplies the KEL_Return and turns it into the 16-bit code, which is why the lambda
  // drops the bool. Passing r is what selects the synchronous overload; with the record alone the
  // call would pick this blocking form again. The other blocking forms work the same way.
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->SetConfiguration(configuration, r); });
}
int16_t R88X::SaveConfiguration() {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->SaveConfiguration(r); });
}
int16_t R88X::SetOutput(const R88XOutput& output) {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->SetOutput(output, r); });
}
int16_t R88X::SetEncoderConfiguration(const R88XEncoderConfiguration& configuration) {
  return Blocking(
      [&](AbstractR88X* m, KEL_Return* r) { m->SetEncoderConfiguration(configuration, r); });
}
int16_t R88X::SetOutputWaveform(const R88XAnalogOutputWaveform& waveform) {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->SetOutputWaveform(waveform, r); });
}
int16_t R88X::Calibrate(int argument, R88XRange range) {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->Calibrate(argument, range, r); });
}
int16_t R88X::ClearCalibration() {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->ClearCalibration(r); });
}
int16_t R88X::ZeroEncoder() {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->ZeroEncoder(r); });
}
int16_t R88X::SetCalibration(const R88XCalibrations& calibrations) {
  return Blocking([&](AbstractR88X* m, KEL_Return* r) { m->SetCalibration(calibrations, r); });
}

// ---------------------------------------------------------------- asynchronous forms

namespace {

// Lays a record out as the byte image that runRecord reads back with R88XFromImage. The vector is
// a local of the queued form that calls it and is gone when that form returns.
template <class T>
std::vector<unsigned char> image(const T& record) {
  std::vector<unsigned char> bytes(sizeof(T));
  R88XToImage(record, bytes.data());
  return bytes;
}

}  // namespace

bool R88X::SetConfiguration(const R88XVariableConfiguration& configuration,
                            KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // No range check happens at this point. A bad configuration is refused later, when the table
  // function runs the synchronous form, so the refusal belongs to the command's result and not to
  // this call. The same goes for the other queued forms that carry a record.
  const std::vector<unsigned char> bytes = image(configuration);
  return QueueModelCommand(kSetConfiguration, bytes.data(), static_cast<unsigned>(bytes.size()),
                           priority, callback);
}

bool R88X::SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // Null and 0 match the zero payload size this command has in kQueued, as they do for the other
  // commands without a record.
  return QueueModelCommand(kSaveConfiguration, nullptr, 0, priority, callback);
}

bool R88X::SetOutput(const R88XOutput& output, KELMessagePriority priority,
                     void (*callback)(KEL_Return)) {
  const std::vector<unsigned char> bytes = image(output);
  return QueueModelCommand(kSetOutput, bytes.data(), static_cast<unsigned>(bytes.size()), priority,
                           callback);
}

bool R88X::SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                                   KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const std::vector<unsigned char> bytes = image(configuration);
  return QueueModelCommand(kSetEncoderConfiguration, bytes.data(),
                           static_cast<unsigned>(bytes.size()), priority, callback);
}

bool R88X::SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) {
  const std::vector<unsigned char> bytes = image(waveform);
  return QueueModelCommand(kSetOutputWaveform, bytes.data(), static_cast<unsigned>(bytes.size()),
                           priority, callback);
}

bool R88X::ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kClearCalibration, nullptr, 0, priority, callback);
}

bool R88X::ZeroEncoder(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kZeroEncoder, nullptr, 0, priority, callback);
}

bool R88X::SetCalibration(const R88XCalibrations& calibrations, KELMessagePriority priority,
                          void (*callback)(KEL_Return)) {
  const std::vector<unsigned char> bytes = image(calibrations);
  return QueueModelCommand(kSetCalibration, bytes.data(), static_cast<unsigned>(bytes.size()),
                           priority, callback);
}

bool R88X::SetCompensation(const R88XCompensation& compensation, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) {
  const std::vector<unsigned char> bytes = image(compensation);
  return QueueModelCommand(kSetCompensation, bytes.data(), static_cast<unsigned>(bytes.size()),
                           priority, callback);
}

// ---------------------------------------------------------------- device-side records

void R88X::StoreData(const R88XData& sample) {
  // The latest-value record is updated in any case, so data() stays current with or without a
  // history. The history, if there is one, gets its own copy, and a push that fails is noted as a
  // loss, which samplesLost() reports.
  records().Store(kDataType, &sample);
  std::lock_guard<std::mutex> guard(m_historyLock);
  if (m_dataHistory)
    m_dataLoss.Note(m_dataHistory->PushBack(sample), deviceName(), "sample history");
}

bool R88X::CreateDataHistory(unsigned capacity) {
  std::lock_guard<std::mutex> guard(m_historyLock);
  // A second call leaves the existing history and its samples alone and returns false.
  if (m_dataHistory) return false;
  m_dataHistory.reset(new (std::nothrow) CircularBuffer<R88XData>(capacity));
  // Two allocations can fail: that of the buffer object, which yields null, and that of its
  // storage, which Allocated() reports.
  return m_dataHistory && m_dataHistory->Allocated();
}

bool R88X::CreateSweepHistory(void (*freeRecord)(unsigned char*)) {
  std::lock_guard<std::mutex> guard(m_historyLock);
  // Without a release function no history is made, since stored records could not be freed later
  // when they are dropped, read or left over at destruction.
  if (m_sweepHistory || !freeRecord) return false;
  // Made on the messaging thread: no memory means no history, not an
  // exception.
  m_sweepHistory.reset(new (std::nothrow) CircularBuffer<R88XSweepData>(MAX_SWEEP_DATA_BUFFER));
  // Runs parallel to m_sweepHistory: same capacity, and pushed and popped in step, so the front
  // record here belongs to the front sweep there. If either buffer cannot be made, both are
  // discarded.
  m_sweepBlocks.reset(new (std::nothrow) CircularBuffer<unsigned char*>(MAX_SWEEP_DATA_BUFFER));
  if (!m_sweepHistory || !m_sweepBlocks) {
    m_sweepHistory.reset();
    m_sweepBlocks.reset();
    return false;
  }
  m_freeSweepRecord = freeRecord;
  return true;
}

bool R88X::hasSweepHistory() const {
  std::lock_guard<std::mutex> guard(m_historyLock);
  return m_sweepHistory != nullptr;
}

unsigned R88X::sweepsHeld() const {
  std::lock_guard<std::mutex> guard(m_historyLock);
  return m_sweepHistory ? m_sweepHistory->Size() : 0;
}

bool R88X::StoreSweep(const R88XSweepData& head, unsigned char* record,
                      const unsigned char* blocks) {
  std::lock_guard<std::mutex> guard(m_historyLock);
  // Ownership follows the return value. On false the record still belongs to the caller; on true
  // it has been taken over, either stored or already freed.
  if (!m_sweepHistory || !record) return false;
  // A sweep and its record go in together or not at all: a sweep without
  // its record would point at a record freed when another is dropped.
  const bool room = m_sweepHistory->ReserveNext() && m_sweepBlocks->ReserveNext();
  // No room could be reserved, so the sweep is counted as lost. The record is freed and true
  // returned, because a caller that saw false would still consider itself the owner.
  if (!m_sweepLoss.Note(room, deviceName(), "sweep history")) {
    m_freeSweepRecord(record);
    return true;
  }
  // A full history drops its oldest sweep, and with it the sweep's record.
  if (m_sweepHistory->Size() == m_sweepHistory->Capacity()) {
    m_sweepHistory->PopFront();
    unsigned char** oldest = m_sweepBlocks->Front();
    if (oldest) m_freeSweepRecord(*oldest);
    m_sweepBlocks->PopFront();
  }
  R88XSweepData kept = head;
  // The stored head now points at the blocks, which dataByType reads later. They must therefore
  // stay valid as long as the record does. The const_cast is needed only because the points member
  // is not const.
  kept.points = reinterpret_cast<R88XSweepBlock*>(const_cast<unsigned char*>(blocks));
  // Both reserved: neither push can fail.
  (void)m_sweepHistory->PushBack(kept);
  (void)m_sweepBlocks->PushBack(record);
  return true;
}

uint64_t R88X::samplesLost() const {
  std::lock_guard<std::mutex> guard(m_historyLock);
  // Taken under the lock because StoreData updates the same counter while holding it.
  return m_dataLoss.Count();
}

uint64_t R88X::sweepsLost() const {
  std::lock_guard<std::mutex> guard(m_historyLock);
  return m_sweepLoss.Count();
}

void R88X::FreeSweepsLocked() {
  // The caller must hold m_historyLock. The two buffers are created together, so a null check on
  // this one covers the sweep history used below.
  if (!m_sweepBlocks) return;
  // Front() gives null once the buffer is empty, which ends the loop. The record is freed before
  // its pointer is popped.
  while (unsigned char** record = m_sweepBlocks->Front()) {
    m_freeSweepRecord(*record);
    m_sweepBlocks->PopFront();
  }
  // The heads left behind still point into the freed records, so they have to go as well.
  m_sweepHistory->Clear();
}

KEL_Error R88X::dataByType(DeviceData* data, unsigned* size) {
  if (!data) return KELDeviceX5ModelBase::dataByType(data, size);
  switch (static_cast<uint32_t>(data->type)) {
    case kDataType: {
      std::lock_guard<std::mutex> guard(m_historyLock);
      // Made at the first post; without them nothing is lent.
      if (!m_lentSamples)
        m_lentSamples.reset(new (std::nothrow) std::array<LentSample, kLentItems>());
      if (!m_lentSamples) return KEL_AllocationFailed;
      R88XData sample;
      R88XData* slot = nullptr;
      KEL_Error more = None;
      if (m_dataHistory) {
        // The slot stays on loan until returnDataByType gives it back. A null slot means that
        // there is nothing to lend.
        slot = m_dataHistory->Loan();
        if (!slot) return KEL_DataNotCollected;
        sample = *slot;
        // Tells the reader whether to ask again: KEL_MoreQueued while further samples wait, None
        // after the last one.
        more = m_dataHistory->Empty() ? None : KEL_MoreQueued;
      } else {
        records().Read(kDataType, &sample);
        // Without a history the latest record is served. A zero time with status bit 30 clear
        // counts as no sample yet, which is the state ProcessInitiate leaves behind. A zero time
        // with bit 30 set is still delivered.
        if (sample.time.tv_sec == 0 && sample.time.tv_nsec == 0 && !(sample.status & (1u << 30)))
          return KEL_DataNotCollected;
      }
      // Lent buffers are reused in rotation: the index returns to 0 after kLentItems - 1. A
      // reader's pointer therefore keeps its content until kLentItems further samples have been
      // read.
      LentSample& lent = (*m_lentSamples)[m_nextLentSample];
      m_nextLentSample = (m_nextLentSample + 1) % kLentItems;
      R88XToImage(sample, lent.image);
      // Remembered so that returnDataByType can get from the image address back to the history
      // slot; null when the sample came from the latest record.
      lent.slot = slot;
      data->value.length = kDataSize;
      data->bytes = lent.image;
      if (size) *size = kDataSize;
      return more;
    }
    case kConfigurationType:
      // The configuration record exists from construction, but it is withheld until it has been
      // marked valid.
      if (!m_configurationValid.load()) return KEL_DataNotCollected;
      return KELDeviceX5ModelBase::dataByType(data, size);
    case kSweepDataType: {
      std::lock_guard<std::mutex> guard(m_historyLock);
      if (!m_sweepHistory || m_sweepHistory->Empty()) return KEL_DataNotCollected;
      // Copied by value, because the front entry is popped below while the head is still needed.
      const R88XSweepData head = *m_sweepHistory->Front();
      // The lent copy carries the points; the record goes once they are
      // copied. Without memory for the copy the sweep waits in the history.
      if (!m_lentSweeps) m_lentSweeps.reset(new (std::nothrow) std::array<LentSweep, kLentItems>());
      if (!m_lentSweeps) return KEL_AllocationFailed;
      LentSweep& lent = (*m_lentSweeps)[m_nextLentSweep];
      try {
        // This copy is the step that may throw, so it comes before the pops. On failure the
        // history is unchanged and the rotation index has not moved, and the next read tries the
        // same sweep again.
        lent.points.assign(head.points, head.points + head.pointsCount);
      } catch (const std::bad_alloc&) {
        return KEL_AllocationFailed;
      }
      // The pointer has to be fetched before PopFront removes the entry that holds it.
      unsigned char* record = *m_sweepBlocks->Front();
      m_sweepHistory->PopFront();
      m_sweepBlocks->PopFront();
      m_nextLentSweep = (m_nextLentSweep + 1) % kLentItems;
      lent.head = head;
      // The copied head still points into the record that is freed on the next line, so it is
      // redirected to the lent points. A sweep without points gets null.
      lent.head.points = lent.points.empty() ? nullptr : lent.points.data();
      m_freeSweepRecord(record);
      data->value.pointer = &lent.head;
      // The size covers the head and its points: with 10 points it is ten times kSweepPointSize
      // plus one kSweepHeadSize. The points themselves are reached through the head's pointer and
      // do not follow it in memory.
      if (size) *size = head.pointsCount * kSweepPointSize + kSweepHeadSize;
      return m_sweepHistory->Empty() ? None : KEL_MoreQueued;
    }
    default:
      return KELDeviceX5ModelBase::dataByType(data, size);
  }
}

KEL_Error R88X::returnDataByType(DeviceData* data) {
  if (!data) return KELDeviceX5ModelBase::returnDataByType(data);
  switch (static_cast<uint32_t>(data->type)) {
    case kDataType: {
      std::lock_guard<std::mutex> guard(m_historyLock);
      if (!m_dataHistory) {
        // With no history there is no slot to give back. Setting the flag makes dataTypeChanged
        // report the sample once more, so the returned data can be read again.
        m_dataChanged.store(true);
        return None;
      }
      // The returned data is recognised by the address of its image, not by content. Entries
      // without a slot are skipped, since they never borrowed from the history.
      if (m_lentSamples)
        for (const LentSample& lent : *m_lentSamples)
          if (lent.image == data->bytes && lent.slot) m_dataHistory->ReturnLoan(lent.slot);
      return None;
    }
    case kConfigurationType:
      if (m_configurationValid.load()) m_configurationChanged.store(true);
      return None;
    case kSweepDataType:
      // A sweep left the history when it was read and the reader holds a copy, so there is nothing
      // to put back.
      return None;
    default:
      return KELDeviceX5ModelBase::returnDataByType(data);
  }
}

bool R88X::dataTypeChanged(KEL_DataTypes type) {
  switch (static_cast<uint32_t>(type)) {
    case kDataType: {
      {
        std::lock_guard<std::mutex> guard(m_historyLock);
        // With a history the answer is true even when it is empty; dataByType then replies
        // KEL_DataNotCollected. The inner block releases the lock before the flag is touched.
        if (m_dataHistory) return true;
      }
      // Reading and clearing in one atomic step keeps a change that arrives in between from being
      // lost.
      return m_dataChanged.exchange(false);
    }
    case kConfigurationType: {
      // The flag is consumed first, whether or not the configuration turns out to be valid.
      const bool changed = m_configurationChanged.exchange(false);
      return changed && m_configurationValid.load();
    }
    case kSweepDataType: {
      std::lock_guard<std::mutex> guard(m_historyLock);
      return m_sweepHistory && !m_sweepHistory->Empty();
    }
    default:
      return KELDeviceX5ModelBase::dataTypeChanged(type);
  }
}

unsigned R88X::status() const {
  // Bits 16 to 23 of the base status are replaced by the run state. With a base of 0x12345678 and
  // a run state of 0x05 the result is 0x12055678.
  return (KELDeviceX5::status() & ~0x00FF0000u) | static_cast<unsigned>(m_runState.load()) << 16;
}

bool R88X::ProcessStatus(const DeviceStatus& status) {
  KELDeviceX5::ProcessStatus(status);
  // Keeps bits 16 to 23 of the reported status; the cast drops what lies above. 0x00050003 is
  // stored as 0x05, and status() puts it back in the same place.
  m_runState.store(static_cast<uint8_t>(status.status >> 16));
  return true;
}

void R88X::ProcessInitiate(KELLoopInMessage* message) {
  // A new run must not show samples of the previous one, so the latest record is blanked and the
  // history emptied before the reply is handled. The changed flag is cleared after the store, so
  // that the blank sample is not announced as new.
  const R88XData empty{};
  records().Store(kDataType, &empty);
  m_dataChanged.store(false);
  {
    std::lock_guard<std::mutex> guard(m_historyLock);
    if (m_dataHistory) m_dataHistory->Clear();
  }
  ProcessVoidReturnMessage(message);
}

void R88X::ProcessAbort(KELLoopInMessage* message) {
  {
    std::lock_guard<std::mutex> guard(m_historyLock);
    // Samples not yet read are discarded. Unlike ProcessInitiate, this leaves the latest record
    // alone, so data() still returns the last sample.
    if (m_dataHistory) m_dataHistory->Clear();
  }
  ProcessVoidReturnMessage(message);
}

// ---------------------------------------------------------------- copies

bool R88X::startupConfiguration(R88XVariableConfiguration* configuration) const {
  // Without a startup configuration the caller's structure is left untouched, so it may be used
  // only after a true result.
  if (m_startupGiven) *configuration = m_startup;
  return m_startupGiven;
}

void R88X::setStartupConfiguration(const R88XVariableConfiguration& configuration) {
  m_startup = configuration;
  m_startupGiven = true;
}

// Returns the latest sample by value and takes nothing out of the history. The getters below
// likewise hand out copies of their records.
R88XData R88X::data() const { return records().Copy<R88XData>(kDataType); }
R88XVariableConfiguration R88X::configuration() const {
  return records().Copy<R88XVariableConfiguration>(kConfigurationType);
}
R88XOutput R88X::output() const { return records().Copy<R88XOutput>(kOutputType); }
R88XEncoderConfiguration R88X::encoderConfiguration() const {
  return records().Copy<R88XEncoderConfiguration>(kEncoderConfigurationType);
}
R88XAnalogOutputWaveform R88X::outputWaveform() const {
  return records().Copy<R88XAnalogOutputWaveform>(kOutputWaveformType);
}
R88XCalibrations R88X::calibrations() const {
  return records().Copy<R88XCalibrations>(kCalibrationsType);
}
R88XCompensation R88X::compensation() const {
  return records().Copy<R88XCompensation>(kCompensationType);
}
R88XAuxiliaryReadbacks R88X::auxiliaryReadbacks() const {
  return records().Copy<R88XAuxiliaryReadbacks>(kAuxiliaryReadbacksType);
}
R88XHardwareConfiguration R88X::hardwareConfiguration() const {
  return records().Copy<R88XHardwareConfiguration>(kHardwareConfigurationType);
}

// ---------------------------------------------------------------- observer

bool R88XApplication::ProcessUpdates(KEL_Return* record) {
  // Samples and auxiliary readbacks are handled here because they do not fit the one-pointer,
  // one-callback pattern of the table below. For both, the callback's return value is ignored and
  // the update is marked as processed even if its data was missing.
  if (!record) return false;
  auto* item = static_cast<DeviceData*>(record->Data);
  switch (static_cast<uint32_t>(record->DataType)) {
    case R88X::kDataType:
      // The sample travels as the device's memory image.
      if (item && item->bytes && item->value.length == R88X::kDataSize) {
        R88XData sample;
        R88XFromImage(static_cast<const unsigned char*>(item->bytes), &sample);
        ProcessData(&sample);
      }
      updateProcessed();
      return true;
    case R88X::kAuxiliaryReadbacksType:
      if (item && item->value.pointer) {
        auto* readbacks = static_cast<R88XAuxiliaryReadbacks*>(item->value.pointer);
        ProcessAuxiliaryReadbacks(readbacks);
        // One record feeds two callbacks: the whole set first, then the part embedded in it. The
        // pointer refers to the same record, so a change made by the first callback is seen by the
        // second.
        ProcessICReadbacks(&readbacks->ic);
      }
      updateProcessed();
      return true;
    default:
      break;
  }
  // Built once, on the first call, and shared by all observers; this works because the lambdas
  // capture nothing and get the observer as an argument. The cast to R88XApplication holds because
  // the table is used only from this class's own method. The record type in a row must fit the
  // cast in its lambda, which the compiler cannot check.
  static const Handler handlers[] = {
      {R88X::kOutputType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessOutput(static_cast<R88XOutput*>(r));
       }},
      {R88X::kCompensationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessCompensation(
             static_cast<R88XCompensation*>(r));
       }},
      {R88X::kEncoderConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessEncoderConfiguration(
             static_cast<R88XEncoderConfiguration*>(r));
       }},
      {R88X::kConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessVariableConfiguration(
             static_cast<R88XVariableConfiguration*>(r));
       }},
      {R88X::kCalibrationsType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessCalibration(
             static_cast<R88XCalibrations*>(r));
       }},
      {R88X::kHardwareConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessHardwareConfiguration(
             static_cast<R88XHardwareConfiguration*>(r));
       }},
      {R88X::kSweepDataType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessSweepData(
             static_cast<R88XSweepData*>(r));
       }},
      {R88X::kOutputWaveformType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R88XApplication*>(self)->ProcessAnalogOutputWaveform(
             static_cast<R88XAnalogOutputWaveform*>(r));
       }},
  };
  return DispatchModelUpdates(record, handlers);
}

// Defaults for the callbacks: they ignore the record and return false, so an observer overrides
// just those it needs.
bool R88XApplication::ProcessSweepData(R88XSweepData*) { return false; }
bool R88XApplication::ProcessData(R88XData*) { return false; }
bool R88XApplication::ProcessVariableConfiguration(R88XVariableConfiguration*) { return false; }
bool R88XApplication::ProcessOutput(R88XOutput*) { return false; }
bool R88XApplication::ProcessEncoderConfiguration(R88XEncoderConfiguration*) { return false; }
bool R88XApplication::ProcessAnalogOutputWaveform(R88XAnalogOutputWaveform*) { return false; }
bool R88XApplication::ProcessCalibration(R88XCalibrations*) { return false; }
bool R88XApplication::ProcessHardwareConfiguration(R88XHardwareConfiguration*) { return false; }
bool R88XApplication::ProcessAuxiliaryReadbacks(R88XAuxiliaryReadbacks*) { return false; }
bool R88XApplication::ProcessCompensation(R88XCompensation*) { return false; }
bool R88XApplication::ProcessICReadbacks(R88XICReadbacks*) { return false; }
