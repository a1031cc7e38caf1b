/*
 * Implements the J84 device model: it checks commands and passes them on, keeps the device's
 * records and hands record updates to observers. A command comes in three forms. The synchronous
 * form checks its argument and forwards it, the blocking form wraps that call, and the
 * asynchronous form queues the argument's bytes under a command code. The kQueued table later
 * turns those bytes back into a record and calls the synchronous form, so queued arguments meet
 * the same checks. Records live in members that the constructor registers by type code, and the
 * accessors, change flags and observer handlers work through those codes.
 */
#include "J84.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "KELLoopMessage.h"
#include "models/KELDeviceX5ModelChecks.h"
#include "models/KELDeviceX5ModelT.h"
#include "models/KELStartupConfiguration.h"

template class KELDeviceX5ModelT<J84, AbstractJ84>;

AbstractJ84Sync::~AbstractJ84Sync() = default;

namespace {

// Has static storage because J84::Facts() hands out a reference to it.
const KELDeviceX5ModelFacts kFacts = {
    "J84", KEL_J84, 20000005, 2, "0.0.2.1", "J84 Detector Controller", "J84 Started.",
};

// A queued command carries its argument record as its in-memory image (the
// records are plain 32-bit fields, their sizes pinned with the records).
template <class T>
T Carried(const unsigned char* data) {
  // The bytes come through a plain unsigned char pointer, which promises no alignment for T, so
  // they are copied rather than read through a cast. The copy takes sizeof(T) bytes whatever was
  // queued, so the size in the kQueued entry must be that of the same T.
  T record;
  std::memcpy(&record, data, sizeof record);
  return record;
}

// The downcast is unchecked, so the device must really be a J84; that holds for kQueued because
// J84's own constructor installs it. The cast goes to J84 first, and the conversion to AbstractJ84
// then follows from the class.
AbstractJ84* Model(KELDeviceX5* device) { return static_cast<J84*>(device); }

// Each entry ties a command code to its name, the size of its argument and the handler that runs
// it. The size must agree with both the type given to Carried and the byte count passed to
// QueueModelCommand by the matching asynchronous form. Commands without an argument have size 0
// and are queued with a null pointer, so their handlers leave the data parameter unnamed and
// unread.
const KELDeviceX5QueuedCommand kQueued[] = {
    {J84::kSetConfiguration, "J84_SetConfiguration", sizeof(J84VariableConfiguration),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->SetConfiguration(Carried<J84VariableConfiguration>(data), r);
     }},
    {J84::kSaveConfiguration, "J84_SaveConfiguration", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) {
       return Model(d)->SaveConfiguration(r);
     }},
    {J84::kSetEncoderConfiguration, "J84_SetEncoderConfiguration", sizeof(J84EncoderConfiguration),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->SetEncoderConfiguration(Carried<J84EncoderConfiguration>(data), r);
     }},
    {J84::kSetTestPulseConfiguration, "J84_SetTestPulseConfiguration",
     sizeof(J84TestPulseConfiguration),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->SetTestPulseConfiguration(Carried<J84TestPulseConfiguration>(data), r);
     }},
    {J84::kZeroEncoder, "J84_ZeroEncoder", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) { return Model(d)->ZeroEncoder(r); }},
    {J84::kCalibrateDiscriminators, "J84_CalibrateDiscriminators", sizeof(int32_t),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->CalibrateDiscriminators(Carried<int32_t>(data), r);
     }},
    {J84::kCalibrateHV, "J84_CalibrateHV", sizeof(int32_t),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->CalibrateHV(Carried<int32_t>(data), r);
     }},
    {J84::kSetCalibration, "J84_SetCalibration", sizeof(J84Calibrations),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->SetCalibration(Carried<J84Calibrations>(data), r);
     }},
    {J84::kClearCalibration, "J84_ClearCalibration", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) {
       return Model(d)->ClearCalibration(r);
     }},
    {J84::kClearOverflow, "J84_ClearOverflow", sizeof(int32_t),
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return Model(d)->ClearOverflow(Carried<int32_t>(data), r);
     }},
};

// Builds an entry from a member of J84VariableConfiguration: its name as text, its offset, its
// element count and its kind. Renaming a member therefore changes the text too. The count must
// match the member, 4 for the per-channel arrays and 1 for single values, since the offset alone
// says nothing about length.
#define J84_FIELD(field, count, kind) \
  { #field, offsetof(J84VariableConfiguration, field), count, startupconfiguration::Kind::kind }
const startupconfiguration::Field kStartupFields[] = {
    J84_FIELD(period, 1, Seconds),          J84_FIELD(discriminatorLow, 4, Float),
    J84_FIELD(discriminatorHigh, 4, Float), J84_FIELD(deadTime, 1, Int),
    J84_FIELD(triggerMode, 1, Int),         J84_FIELD(startSource, 1, Int),
    J84_FIELD(pauseSource, 1, Int),         J84_FIELD(stopSource, 1, Int),
    J84_FIELD(triggerPolarity, 1, Int),     J84_FIELD(bufferSize, 1, Uint),
    J84_FIELD(burstCount, 1, Uint),         J84_FIELD(hvEnable, 4, Int),
    J84_FIELD(hvVolts, 4, Float),           J84_FIELD(analogOut, 4, Float),
    J84_FIELD(accumulate, 1, Int),
};
#undef J84_FIELD

KELDeviceX5* createJ84(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                       unsigned, const XMLNode& element) {
  // The first name is for Create itself. The arguments after kStartupFields follow the order of
  // J84's constructor, which takes name before ip.
  return startupconfiguration::Create<J84, J84VariableConfiguration>(
      element, name, kStartupFields, name, ip, KEL_J84, parent, system);
}

using modelchecks::Refuse;
using modelchecks::RefuseIllegal;

// The discriminator sweep of mode 6; its end's sign is the sweep's.
bool CheckSweep(const J84Sweep& sweep, KEL_Return* result) {
  const float start = sweep.start, end = sweep.end, increment = sweep.increment;
  // A product below zero means opposite signs, while a zero on either side passes. For example,
  // start 1 with end -3 is refused here, but start 0 with end -3 goes on to the range checks.
  if (start * end < 0 || end * increment < 0)
    return RefuseIllegal(result, "Sweep start/end/increment polarities do not match.");
  const float step = std::fabs(increment);
  // Written as a negated range test so that a NaN is refused as well: its comparisons are false,
  // and the negation turns that into a refusal. The other range tests here follow the same
  // pattern.
  if (!(step >= 0.0005f && step <= 5.0f))
    return RefuseIllegal(result, "Sweep increment out of range.");
  if (end >= 0) {
    // Start must leave room for one increment below the 5.0 limit. With increment 0.5, start may
    // be at most 4.5 and end must lie between 0.5 and 5.0.
    if (!(start >= 0 && start <= 5.0f - increment))
      return RefuseIllegal(result, "Sweep start is out of range.");
    if (!(end >= increment && end <= 5.0f))
      return RefuseIllegal(result, "Sweep end is out of range.");
    // The sweep must cover at least one increment: start 1.0 with increment 0.5 needs an end of
    // 1.5 or more.
    if (!(end >= start + increment))
      return RefuseIllegal(result, "Sweep start and end are incompatible.");
  } else {
    // The mirror image for a negative sweep, where increment is negative too, so subtracting it
    // moves the bound towards zero. Start -1, end -3, increment -0.5 passes: -1 is not below -4.5,
    // -3 is not above -0.5, and -3 is not above -1.5.
    if (!(start >= -5.0f - increment && start <= 0))
      return RefuseIllegal(result, "Sweep start is out of range.");
    if (!(end >= -5.0f && end <= increment))
      return RefuseIllegal(result, "Sweep end is out of range.");
    if (!(end <= start + increment))
      return RefuseIllegal(result, "Sweep start and end are incompatible.");
  }
  return true;
}

}  // namespace

KEL_REGISTER_DEVICEX5_MODEL(J84, {"J84", KEL_J84, &createJ84})

const KELDeviceX5ModelFacts& J84::Facts() { return kFacts; }

// The type argument is not used, and the base takes ip before name, the reverse of this
// constructor's own order.
J84::J84(const char* name, const char* ip, KELDeviceTypes, KELHardware* parent, KELSystem* system)
    : KELDeviceX5ModelT(ip, name, 1, parent, system) {
  // Add ties a type code to a member's address, its size and its change flag. The accessors below
  // name only the code, so the code registered here must belong to the same record type that they
  // pass to Copy.
  records().Add(kDataType, &m_data, sizeof m_data, &m_dataChanged);
  records().Add(kVariableConfigurationType, &m_configuration, sizeof m_configuration,
                &m_configurationChanged);
  records().Add(kEncoderConfigurationType, &m_encoderConfiguration, sizeof m_encoderConfiguration,
                &m_encoderConfigurationChanged);
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration,
                sizeof m_hardwareConfiguration, &m_hardwareConfigurationChanged);
  records().Add(kAuxiliaryReadbacksType, &m_auxReadbacks, sizeof m_auxReadbacks,
                &m_auxReadbacksChanged);
  records().Add(kTestPulseConfigurationType, &m_testPulseConfiguration,
                sizeof m_testPulseConfiguration, &m_testPulseConfigurationChanged);
  records().Add(kCalibrationsType, &m_calibrations, sizeof m_calibrations, &m_calibrationsChanged);
  SetQueuedCommands(kQueued, sizeof kQueued / sizeof kQueued[0]);
}

J84::~J84() {
  // Queued commands and the service's procedures reach this object until
  // it is retired.
  Retire();
}

// ---------------------------------------------------------------- checks

bool J84::CheckConfiguration(J84VariableConfiguration* c, KEL_Return* result) {
  for (int i = 0; i < 4; ++i) {
    const float low = c->discriminatorLow[i], high = c->discriminatorHigh[i];
    if (low * high < 0)
      return RefuseIllegal(result, "Discriminator limit polarities do not match.");
    // The high limit is the one farther from zero, and its sign picks the branch. Low 0.5 with
    // high 2 passes, and so does low -0.5 with high -2. Equal limits are refused, two zeros
    // included, and a NaN in either fails both branches.
    const bool inRange = high < 0 ? (low <= 0 && high >= -5.0f && high < low)
                                  : (low >= 0 && high <= 5.0f && high > low);
    if (!inRange) return RefuseIllegal(result, "Discriminator limit out of range.");
    if (!(c->analogOut[i] >= -5.0f && c->analogOut[i] <= 5.0f))
      return RefuseIllegal(result, "Analog output limit out of range.");
  }
  // These are pointers into c, so ApplyTriggerMode works on the configuration's own fields and not
  // on copies.
  const modelchecks::TriggerFields trigger = {&c->startSource,     &c->pauseSource, &c->stopSource,
                                              &c->triggerPolarity, nullptr,         &c->burstCount};
  // This mode is handled ahead of ApplyTriggerMode because it needs its sweep checked and the
  // internal-mode rules applied in place of its own number. triggerMode itself is left as it was.
  if (c->triggerMode == DiscriminatorSweep) {
    // The sweep runs on its own, as in internal mode, and accumulates nothing.
    if (!CheckSweep(c->sweep, result)) return false;
    modelchecks::ApplyTriggerMode(modelchecks::kInternal, trigger);
    c->accumulate = 0;
  } else if (!modelchecks::ApplyTriggerMode(c->triggerMode, trigger)) {
    return RefuseIllegal(result, nullptr);
  }
  // Tested after the trigger mode is applied, since that step has access to these fields; the
  // values judged here are the ones that will be sent.
  if (c->startSource > 3 || c->pauseSource > 3 || c->stopSource > 3)
    return RefuseIllegal(result, "Invalid trigger source.");
  if (c->triggerPolarity > 1) return RefuseIllegal(result, "Invalid trigger polarity.");
  // Source 0 may serve as both pause and stop. Stop 2 with pause 2 is refused, while 0 with 0
  // passes.
  if (c->stopSource != 0 && c->stopSource == c->pauseSource)
    return RefuseIllegal(result, "Cannot use the same source for pause and stop trigger.");
  // With start source 0 the buffer need not be larger than a nonzero burst. This comes before the
  // size limit on purpose of order: a bufferSize of 70000 with a burstCount of 100 becomes 100 and
  // passes, whereas with a burstCount of 0 it stays 70000 and is refused below.
  if (c->startSource == 0 && c->burstCount != 0 && c->burstCount < c->bufferSize)
    c->bufferSize = c->burstCount;
  if (c->bufferSize > 65535 || c->burstCount > 65535)
    return RefuseIllegal(result, "Invalid burst size.");
  // Any other value is quietly turned into 0 instead of being refused.
  if (c->accumulate != 0 && c->accumulate != 1) c->accumulate = 0;
  return true;
}

// Compares the high-voltage gains in blocks 3 and 4 with what the hardware record's supply for
// that channel implies, allowing 10 percent either way except for the fixed ADC range of kind 0.
// The other blocks are not examined here.
bool J84::CheckCalibration(const J84Calibrations& calibrations,
                           const J84HardwareConfiguration& hardware, KEL_Return* result) {
  const J84CalibrationBlock& dac = calibrations.block[3];
  const J84CalibrationBlock& adc = calibrations.block[4];
  for (int i = 0; i < 4; ++i) {
    const int32_t supply = hardware.hvSupply[i];
    // A supply of 0 gives no expected gain and would be a zero divisor below, so the channel is
    // skipped whatever its gains are.
    if (supply == 0) continue;
    const double sign = supply > 0 ? 1.0 : -1.0;
    // The expected gain is 32767 / supply. For a supply of 3000 the bounds are about 9.83 and
    // 12.01. For -3000 the sign factor keeps the bounds positive and is applied to the gain as
    // well, so a gain of -10.9 is compared as 10.9 and passes.
    const float dacLow = static_cast<float>(sign * 0.9f * 32767 / supply);
    const float dacHigh = static_cast<float>(sign * 1.1f * 32767 / supply);
    const float dacGain = static_cast<float>(sign * dac.gain[i]);
    if (!(dacGain >= dacLow && dacGain <= dacHigh))
      return Refuse(result, KEL_CalibrationOutOfRange,
                    "HV DAC gain is out of range.  Check jumpers.");
    bool adcInRange;
    // Kind 0 uses a fixed positive range that does not depend on the size or sign of the supply.
    if (hardware.hvKind[i] == 0) {
      adcInRange = adc.gain[i] >= 0.0915546119 && adc.gain[i] <= 0.1119000837;
    } else {
      // The ADC gain runs the other way, supply / 32767. A supply of 3000 gives about 0.0824 to
      // 0.1007; -3000 gives a = -0.0824 and b = -0.1007, so b becomes the low bound.
      const float a = static_cast<float>(supply * 0.9f / 32767);
      const float b = static_cast<float>(supply * 1.1f / 32767);
      // A negative supply turns the two bounds round.
      const float low = a < b ? a : b, high = a < b ? b : a;
      adcInRange = adc.gain[i] >= low && adc.gain[i] <= high;
    }
    if (!adcInRange)
      return Refuse(result, KEL_CalibrationOutOfRange,
                    "HV ADC gain is out of range.  Check jumpers.");
  }
  return true;
}

// ---------------------------------------------------------------- synchronous forms

bool J84::SetConfiguration(const J84VariableConfiguration& configuration, KEL_Return* result) {
  // The synchronous forms share this guard. When the model is not running or there is no result
  // record, they return false without writing a result, so false alone does not mean that the
  // record holds a reason.
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // CheckConfiguration may rewrite fields, so it works on a copy. The caller's structure stays
  // untouched, and the adjusted copy is what gets forwarded.
  J84VariableConfiguration checked = configuration;
  if (!CheckConfiguration(&checked, result)) return false;
  return Forward(result,
                 [&](AbstractJ84* impl) { return impl->SetConfiguration(checked, result); });
}

bool J84::SaveConfiguration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractJ84* impl) { return impl->SaveConfiguration(result); });
}

bool J84::SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                                  KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // The largest accepted value is 65535.
  if (configuration.maxValue >= 65536) return RefuseIllegal(result, "Invalid max encoder value.");
  return Forward(result, [&](AbstractJ84* impl) {
    return impl->SetEncoderConfiguration(configuration, result);
  });
}

bool J84::SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                    KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  return Forward(result, [&](AbstractJ84* impl) {
    return impl->SetTestPulseConfiguration(configuration, result);
  });
}

bool J84::ZeroEncoder(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractJ84* impl) { return impl->ZeroEncoder(result); });
}

bool J84::CalibrateDiscriminators(int argument, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(
      result, [&](AbstractJ84* impl) { return impl->CalibrateDiscriminators(argument, result); });
}

bool J84::CalibrateHV(int argument, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractJ84* impl) { return impl->CalibrateHV(argument, result); });
}

bool J84::SetCalibration(const J84Calibrations& calibrations, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // The gains are judged against the hardware record held at this moment, so the outcome depends
  // on that record having been stored first. Channels whose supply it gives as 0 are not checked.
  if (!CheckCalibration(calibrations, hardwareConfiguration(), result)) return false;
  return Forward(result,
                 [&](AbstractJ84* impl) { return impl->SetCalibration(calibrations, result); });
}

bool J84::ClearCalibration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractJ84* impl) { return impl->ClearCalibration(result); });
}

bool J84::ClearOverflow(int channel, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractJ84* impl) { return impl->ClearOverflow(channel, result); });
}

// ---------------------------------------------------------------- blocking forms

int16_t J84::SetConfiguration(const J84VariableConfiguration& configuration) {
  // The lambda captures the argument by reference, so it must not run after this function has
  // returned. It also drops the bool of the inner call, which leaves the KEL_Return as its only
  // way to pass back the outcome. The other blocking forms follow the same pattern.
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->SetConfiguration(configuration, r); });
}

int16_t J84::SaveConfiguration() {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->SaveConfiguration(r); });
}

int16_t J84::SetEncoderConfiguration(const J84EncoderConfiguration& configuration) {
  return Blocking(
      [&](AbstractJ84* m, KEL_Return* r) { m->SetEncoderConfiguration(configuration, r); });
}

int16_t J84::SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration) {
  return Blocking(
      [&](AbstractJ84* m, KEL_Return* r) { m->SetTestPulseConfiguration(configuration, r); });
}

int16_t J84::ZeroEncoder() {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->ZeroEncoder(r); });
}

int16_t J84::CalibrateDiscriminators(int argument) {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->CalibrateDiscriminators(argument, r); });
}

int16_t J84::CalibrateHV(int argument) {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->CalibrateHV(argument, r); });
}

int16_t J84::SetCalibration(const J84Calibrations& calibrations) {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->SetCalibration(calibrations, r); });
}

int16_t J84::ClearCalibration() {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->ClearCalibration(r); });
}

int16_t J84::ClearOverflow(int channel) {
  return Blocking([&](AbstractJ84* m, KEL_Return* r) { m->ClearOverflow(channel, r); });
}

// ---------------------------------------------------------------- asynchronous forms

namespace {
// The counterpart of Carried. The pointer refers to the caller's object and is valid only as long
// as that object lives.
template <class T>
const unsigned char* Bytes(const T& record) {
  return reinterpret_cast<const unsigned char*>(&record);
}
}  // namespace

bool J84::SetConfiguration(const J84VariableConfiguration& configuration,
                           KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // No range check happens here. The configuration is checked when the queued handler calls the
  // synchronous form, so the value returned now says nothing about whether the settings are
  // acceptable.
  return QueueModelCommand(kSetConfiguration, Bytes(configuration), sizeof configuration, priority,
                           callback);
}

bool J84::SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kSaveConfiguration, nullptr, 0, priority, callback);
}

bool J84::SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                                  KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kSetEncoderConfiguration, Bytes(configuration), sizeof configuration,
                           priority, callback);
}

bool J84::SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                    KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kSetTestPulseConfiguration, Bytes(configuration), sizeof configuration,
                           priority, callback);
}

bool J84::ZeroEncoder(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kZeroEncoder, nullptr, 0, priority, callback);
}

bool J84::CalibrateDiscriminators(int argument, KELMessagePriority priority,
                                  void (*callback)(KEL_Return)) {
  // Fixes the argument at the 32 bits that the kQueued entry and Carried<int32_t> expect. The
  // variable is gone once this function returns, so its bytes have to be taken during the call.
  const int32_t word = argument;
  return QueueModelCommand(kCalibrateDiscriminators, Bytes(word), sizeof word, priority, callback);
}

bool J84::CalibrateHV(int argument, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const int32_t word = argument;
  return QueueModelCommand(kCalibrateHV, Bytes(word), sizeof word, priority, callback);
}

bool J84::SetCalibration(const J84Calibrations& calibrations, KELMessagePriority priority,
                         void (*callback)(KEL_Return)) {
  return QueueModelCommand(kSetCalibration, Bytes(calibrations), sizeof calibrations, priority,
                           callback);
}

bool J84::ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kClearCalibration, nullptr, 0, priority, callback);
}

bool J84::ClearOverflow(int channel, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const int32_t word = channel;
  return QueueModelCommand(kClearOverflow, Bytes(word), sizeof word, priority, callback);
}

// ---------------------------------------------------------------- state

unsigned J84::status() const {
  // Bits 16 to 23 of the base status are replaced with the stored run state. A base status of
  // 0x00120034 with run state 5 gives 0x00050034.
  return (KELDeviceX5::status() & ~0x00FF0000u) | (static_cast<unsigned>(m_runState.load()) << 16);
}

bool J84::ProcessStatus(const DeviceStatus& status) {
  const bool applied = KELDeviceX5::ProcessStatus(status);
  // Picks out the same byte that status() puts back: 0x00030001 stores 3. It is stored whether or
  // not the base reports the status as applied.
  m_runState.store(static_cast<uint8_t>((status.status >> 16) & 0xFF));
  return applied;
}

void J84::ProcessInitiate(KELLoopInMessage* message) {
  // Clears the previous data before the base handles the start. The zero duration makes dataByType
  // answer KEL_DataNotCollected until data with a nonzero duration is stored.
  const J84Data empty{};
  records().Store(kDataType, &empty);
  // Takes back the change mark for the record just stored, so that the blank data is not announced
  // as a new measurement. The result is not needed.
  records().TakeChanged(kDataType);
  KELDeviceX5::ProcessInitiate(message);
}

// ---------------------------------------------------------------- records

KEL_Error J84::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == kDataType) {
    // Works on a copy of the record so that both parts of the duration come from the same sample.
    // The explicit this is needed because the parameter hides the data() method.
    const J84Data sample = this->data();
    if (sample.duration.tv_sec == 0 && sample.duration.tv_nsec == 0) return KEL_DataNotCollected;
  } else if (data && data->type == kVariableConfigurationType && !m_configurationValid.load()) {
    return KEL_DataNotCollected;
  }
  return KELDeviceX5ModelBase::dataByType(data, size);
}

KEL_Error J84::returnDataByType(DeviceData* data) {
  // With no valid configuration there is nothing to give back, so this ends without an error and
  // without calling the base.
  if (data && data->type == kVariableConfigurationType && !m_configurationValid.load()) return None;
  return KELDeviceX5ModelBase::returnDataByType(data);
}

bool J84::dataTypeChanged(KEL_DataTypes type) {
  const bool changed = KELDeviceX5ModelBase::dataTypeChanged(type);
  // A change is reported only once there is a valid configuration to read, in step with
  // dataByType. The base has already been asked by then, whatever the flag says.
  if (type == kVariableConfigurationType) return changed && m_configurationValid.load();
  return changed;
}

void J84::StoreConfiguration(const J84VariableConfiguration& configuration) {
  records().Store(kVariableConfigurationType, &configuration);
  // Set after the record is stored, so a reader that sees the flag finds the configuration already
  // in place. In the reverse order it could read the old contents as valid.
  m_configurationValid.store(true);
}

bool J84::startupConfiguration(J84VariableConfiguration* configuration) const {
  // When no startup configuration was given, the caller's structure is left untouched, so the
  // return value must be looked at before it is used.
  if (m_startupGiven) *configuration = m_startup;
  return m_startupGiven;
}

// Just remembers the values. They are neither checked nor sent to the device here.
void J84::setStartupConfiguration(const J84VariableConfiguration& configuration) {
  m_startup = configuration;
  m_startupGiven = true;
}

// Returns a copy, so the caller's value does not change when a later record arrives. The accessors
// below do the same for their own types.
J84Data J84::data() const { return records().Copy<J84Data>(kDataType); }

J84VariableConfiguration J84::configuration() const {
  return records().Copy<J84VariableConfiguration>(kVariableConfigurationType);
}

J84EncoderConfiguration J84::encoderConfiguration() const {
  return records().Copy<J84EncoderConfiguration>(kEncoderConfigurationType);
}

J84TestPulseConfiguration J84::testPulseConfiguration() const {
  return records().Copy<J84TestPulseConfiguration>(kTestPulseConfigurationType);
}

J84Calibrations J84::calibrations() const {
  return records().Copy<J84Calibrations>(kCalibrationsType);
}

J84HardwareConfiguration J84::hardwareConfiguration() const {
  return records().Copy<J84HardwareConfiguration>(kHardwareConfigurationType);
}

J84AuxiliaryReadbacks J84::auxiliaryReadbacks() const {
  return records().Copy<J84AuxiliaryReadbacks>(kAuxiliaryReadbacksType);
}

// ---------------------------------------------------------------- observer

bool J84Application::ProcessUpdates(KEL_Return* record) {
  // Maps a type code to the method that takes that record. The cast from void* is unchecked, so
  // the code and the record type in an entry must belong together as they were registered in J84's
  // constructor. The table is static and its lambdas capture nothing, so one copy serves all
  // observers, with the object passed in as self.
  static const Handler handlers[] = {
      {J84::kDataType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessData(static_cast<J84Data*>(r));
       }},
      {J84::kVariableConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessVariableConfiguration(
             static_cast<J84VariableConfiguration*>(r));
       }},
      {J84::kEncoderConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessEncoderConfiguration(
             static_cast<J84EncoderConfiguration*>(r));
       }},
      {J84::kHardwareConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessHardwareConfiguration(
             static_cast<J84HardwareConfiguration*>(r));
       }},
      {J84::kAuxiliaryReadbacksType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessAuxiliaryReadbacks(
             static_cast<J84AuxiliaryReadbacks*>(r));
       }},
      {J84::kTestPulseConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessTestPulseConfiguration(
             static_cast<J84TestPulseConfiguration*>(r));
       }},
      {J84::kCalibrationsType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<J84Application*>(self)->ProcessCalibration(
             static_cast<J84Calibrations*>(r));
       }},
  };
  return DispatchModelUpdates(record, handlers);
}

// These default handlers ignore the record and answer false.
bool J84Application::ProcessData(J84Data*) { return false; }
bool J84Application::ProcessVariableConfiguration(J84VariableConfiguration*) { return false; }
bool J84Application::ProcessEncoderConfiguration(J84EncoderConfiguration*) { return false; }
bool J84Application::ProcessTestPulseConfiguration(J84TestPulseConfiguration*) { return false; }
bool J84Application::ProcessHardwareConfiguration(J84HardwareConfiguration*) { return false; }
bool J84Application::ProcessAuxiliaryReadbacks(J84AuxiliaryReadbacks*) { return false; }
bool J84Application::ProcessCalibration(J84Calibrations*) { return false; }
