/*
 * Carries out the commands of the Q51 model and hands its samples and cached records to hosts. A
 * priority form packs its argument into bytes and queues it; the matching kQueued entry unpacks
 * them and calls the KEL_Return form, which makes the checks shown there and passes the call to
 * Forward, while the int16_t forms reach the same code through Blocking. Samples go into m_data
 * or, when one exists, a circular buffer, both under m_dataLock; dataByType lends them out as byte
 * images and returnDataByType takes them back. The other records live in records(), and the
 * configuration counts only once m_configurationValid is set.
 */
#include "Q51.h"

#include <new>
#include <vector>

#include "KELChannel.h"
#include "KELLoopMessage.h"
#include "XMLNode.h"
#include "models/KELDeviceX5ModelChecks.h"
#include "models/KELDeviceX5ModelT.h"
#include "models/Q51Images.h"

// Explicit instantiation: the members of the shared base template are generated in this
// translation unit for the Q51 pair of types.
template class KELDeviceX5ModelT<Q51, AbstractQ51>;

AbstractQ51Sync::~AbstractQ51Sync() = default;

namespace {

const KELDeviceX5ModelFacts kFacts = {
    "Q51", KEL_Q51, 20000004, 3, "0.0.3.9", "Q51 Electrometer", "Q51 Started.",
};

// Upper bounds for the checks below. The integer ones are inclusive, since the comparisons refuse
// only larger values; 255, 65535 and 16777215 are the largest numbers that fit in 8, 16 and 24
// bits.
constexpr uint32_t kMaxConversions = 255;
constexpr uint32_t kMaxAnalogConversions = 16777215;
constexpr uint32_t kMaxCount = 65535;
constexpr uint32_t kMaxCalibrationChannel = 128;
constexpr uint32_t kMaxActuatorDigitals = 0x40FFF;
constexpr float kMaxOutput = 10.0f;

// Casts down to Q51 first, then converts up to the interface, so the pointer is adjusted for the
// base it ends at. Nothing is checked at run time: the device must really be a Q51.
AbstractQ51* model(KELDeviceX5* device) { return static_cast<Q51*>(device); }

// Turns a queued payload back into its record and calls the checked form with it. R is deduced
// from the member pointer, so a table entry names the form and the record type follows.
template <class R>
bool runRecord(KELDeviceX5* device, const unsigned char* data, unsigned length, KEL_Return* result,
               bool (AbstractQ51Sync::*form)(const R&, KEL_Return*)) {
  // The length comes from the table entry's constant, so `data` must hold a whole record image.
  const R record = q51image::Decode<R>(data, length);
  return (model(device)->*form)(record, result);
}

// Ties a command number to its payload size and the code that runs it. The priority forms further
// down queue the same number and size, so the two must change together: SetBeamEnable, for
// example, sends one byte, 1 or 0, and its entry reads it as data[0] != 0.
const KELDeviceX5QueuedCommand kQueued[] = {
    {Q51::kSetConfiguration, "Q51_SetConfiguration", Q51::kConfigurationSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q51::kConfigurationSize, r, &AbstractQ51::SetConfiguration);
     }},
    {Q51::kSaveConfiguration, "Q51_SaveConfiguration", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) {
       return model(d)->SaveConfiguration(r);
     }},
    {Q51::kSetOutput, "Q51_SetOutput", Q51::kOutputSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q51::kOutputSize, r, &AbstractQ51::SetOutput);
     }},
    {Q51::kClearCalibration, "Q51_ClearCalibration", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) {
       return model(d)->ClearCalibration(r);
     }},
    {Q51::kSetCalibration, "Q51_SetCalibration", Q51::kCalibrationsSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q51::kCalibrationsSize, r, &AbstractQ51::SetCalibration);
     }},
    {Q51::kSendInterlockCommand, "Q51_SendInterlockCommand", KELInterlockBoard::kPayloadSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       // This payload uses the interlock board's own coding, not a record image; EncodePayload in
       // the priority form is its counterpart.
       InterlockCommand command;
       KELInterlockBoard::DecodePayload(data, KELInterlockBoard::kPayloadSize, &command.loop,
                                        &command.command);
       return model(d)->SendInterlockCommand(command, r);
     }},
    {Q51::kSetDosimetry, "Q51_SetDosimetry", Q51::kDosimetrySize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q51::kDosimetrySize, r, &AbstractQ51::SetDosimetry);
     }},
    {Q51::kSetBeamEnable, "Q51_SetBeamEnable", 1,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return model(d)->SetBeamEnable(data[0] != 0, r);
     }},
    {Q51::kSetCompensation, "Q51_SetCompensation", Q51::kCompensationSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q51::kCompensationSize, r, &AbstractQ51::SetCompensation);
     }},
};

// The unnamed number and the description element are ignored, so nothing in the element changes
// how this model is built.
KELDeviceX5* createQ51(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                       unsigned, const XMLNode&) {
  // The constructor takes the name before the address, the reverse of this function's parameters.
  // Both are C strings, so the compiler would not notice a swap.
  return new Q51(name, ip, KEL_Q51, parent, system);
}

KELChannel* createChannel(const char* name, const char* wire) { return new Q51Channel(name, wire); }

// Registers the channel factory as a side effect of initialising this constant; the comma
// expression then yields true.
const bool kChannelFactory = (KELChannel::RegisterChannelFactory(KEL_Q51, &createChannel), true);

using modelchecks::Refuse;
using modelchecks::RefuseIllegal;

}  // namespace

KEL_REGISTER_DEVICEX5_MODEL(Q51, {"Q51", KEL_Q51, &createQ51})

const KELDeviceX5ModelFacts& Q51::Facts() { return kFacts; }

// The base takes the address first and the name second, unlike this constructor. The device type
// argument is ignored.
Q51::Q51(const char* name, const char* ip, KELDeviceTypes, KELHardware* parent, KELSystem* system)
    : KELDeviceX5ModelT(ip, name, 2, parent, system), m_interlockBoard(0, this) {
  (void)kChannelFactory;
  // A gain of 1 leaves a value unchanged when multiplied, so the channel gains are neutral until a
  // calibration is stored.
  for (float& gain : m_calibrations.channels[0].gain) gain = 1.0f;
  // Gives the record table the address, size and changed flag of a member, so later calls need
  // only the type number. Samples are not entered here: kDataType is served from m_data or the
  // data buffer instead.
  records().Add(kICReadbacksType, &m_icReadbacks, kICReadbacksSize, &m_icReadbacksChanged);
  records().Add(kVariableConfigurationType, &m_configuration, kConfigurationSize,
                &m_configurationChanged);
  records().Add(kCalibrationsType, &m_calibrations, kCalibrationsSize, &m_calibrationsChanged);
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration, kHardwareConfigurationSize,
                &m_hardwareConfigurationChanged);
  records().Add(kAuxiliaryReadbacksType, &m_auxiliaryReadbacks, kAuxiliaryReadbacksSize,
                &m_auxiliaryReadbacksChanged);
  records().Add(kOutputType, &m_output, kOutputSize, &m_outputChanged);
  records().Add(kCompensationType, &m_compensation, kCompensationSize, &m_compensationChanged);
  SetQueuedCommands(kQueued, sizeof kQueued / sizeof kQueued[0]);
}

Q51::~Q51() {
  // Queued commands and the service's procedures reach this object until
  // it is retired.
  Retire();
}

// ---------------------------------------------------------------- asynchronous forms

namespace {

// Packs a record for the queue. The vector is a local of the calling form and is freed when that
// form returns, so QueueModelCommand has to take the bytes during the call.
template <class R>
std::vector<unsigned char> Image(const R& record, unsigned size) {
  std::vector<unsigned char> bytes(size);
  q51image::Encode(record, bytes.data(), size);
  return bytes;
}

}  // namespace

// Makes no range checks itself. They run when the queue entry calls the KEL_Return form, so an
// illegal value is refused there and not at the time of queueing.
bool Q51::SetConfiguration(const Q51VariableConfiguration& configuration,
                           KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const auto bytes = Image(configuration, kConfigurationSize);
  return QueueModelCommand(kSetConfiguration, bytes.data(), kConfigurationSize, priority, callback);
}

bool Q51::SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // No payload: the null pointer and 0 match the size of 0 in the kQueued entry.
  return QueueModelCommand(kSaveConfiguration, nullptr, 0, priority, callback);
}

bool Q51::SetOutput(const Q51Output& output, KELMessagePriority priority,
                    void (*callback)(KEL_Return)) {
  const auto bytes = Image(output, kOutputSize);
  return QueueModelCommand(kSetOutput, bytes.data(), kOutputSize, priority, callback);
}

bool Q51::ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kClearCalibration, nullptr, 0, priority, callback);
}

bool Q51::SetCalibration(const Q51Calibrations& calibrations, KELMessagePriority priority,
                         void (*callback)(KEL_Return)) {
  const auto bytes = Image(calibrations, kCalibrationsSize);
  return QueueModelCommand(kSetCalibration, bytes.data(), kCalibrationsSize, priority, callback);
}

bool Q51::SendInterlockCommand(const InterlockCommand& command, KELMessagePriority priority,
                               void (*callback)(KEL_Return)) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(command.loop, command.command, payload);
  return QueueModelCommand(kSendInterlockCommand, payload, sizeof payload, priority, callback);
}

bool Q51::SetDosimetry(const Q51DosimetrySettings& settings, KELMessagePriority priority,
                       void (*callback)(KEL_Return)) {
  const auto bytes = Image(settings, kDosimetrySize);
  return QueueModelCommand(kSetDosimetry, bytes.data(), kDosimetrySize, priority, callback);
}

bool Q51::SetBeamEnable(bool enable, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const unsigned char byte = enable ? 1 : 0;
  return QueueModelCommand(kSetBeamEnable, &byte, 1, priority, callback);
}

bool Q51::SetCompensation(const Q51Compensation& compensation, KELMessagePriority priority,
                          void (*callback)(KEL_Return)) {
  const auto bytes = Image(compensation, kCompensationSize);
  return QueueModelCommand(kSetCompensation, bytes.data(), kCompensationSize, priority, callback);
}

// ---------------------------------------------------------------- synchronous forms

bool Q51::SetConfiguration(const Q51VariableConfiguration& configuration, KEL_Return* result) {
  // The checked forms start with this test. It returns before `result` is touched, so a false from
  // here comes without a reason in the record.
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // Works on a copy because some fields are adjusted below and the caller's record is const. The
  // adjusted copy is what gets forwarded.
  Q51VariableConfiguration c = configuration;
  // The limits are in nanoseconds, so the seconds must be 0: a time of 1 s plus a legal nanosecond
  // part would otherwise pass on its nanoseconds alone.
  if (c.integrationTime.tv_sec != 0 || c.integrationTime.tv_nsec < MIN_INT_TIME_NS ||
      c.integrationTime.tv_nsec > MAX_INT_TIME_NS)
    return RefuseIllegal(result, "Integration time out of range.");
  if (c.conversionsPerSample > kMaxConversions)
    return RefuseIllegal(result, "Up to 255 conversions per sample allowed.");
  // Raised without an error, unlike values that are too large: 0 becomes 1, so the device may be
  // given something other than what the caller asked for.
  if (c.conversionsPerSample == 0) c.conversionsPerSample = 1;
  if (c.analogConversionsPerSample > kMaxAnalogConversions)
    return RefuseIllegal(result, "Up to 16777215 conversions per sample allowed for analog.");
  // Both 0 and 1 become 2 here, again without an error.
  if (c.analogConversionsPerSample < 2) c.analogConversionsPerSample = 2;
  if (c.analogInputMode != 0 && c.analogInputMode != 1)
    return RefuseIllegal(result, "Invalid analog input mode.");
  // An unknown mode is refused with an empty text.
  if (!modelchecks::ApplyTriggerMode(
          c.acquisitionMode, {&c.startTriggerSource, &c.pauseTriggerSource, &c.stopTriggerSource,
                              &c.triggerPolarity, nullptr, &c.burstCount}))
    return RefuseIllegal(result, "");
  // Has to come after ApplyTriggerMode, which receives these fields by address and can change them
  // for the chosen mode. The tests then cover the values that will really be sent; the same holds
  // for the polarity and the burst count.
  if (c.startTriggerSource > 1 || c.pauseTriggerSource > 1 || c.stopTriggerSource > 1)
    return RefuseIllegal(result, "Invalid trigger source.");
  if (c.triggerPolarity > 1) return RefuseIllegal(result, "Invalid trigger polarity.");
  if (c.stopCount > kMaxCount || c.burstCount > kMaxCount)
    return RefuseIllegal(result, "Invalid burst or stop count.");
  if (c.filter > 15) return RefuseIllegal(result, "Invalid filter setting.");
  // Tested at both ends, so 0 to 3 pass and a negative range is refused too.
  if (c.hcc.range < 0 || c.hcc.range > 3) return RefuseIllegal(result, "Invalid HCC range.");
  if (c.hcc.filter > 15) return RefuseIllegal(result, "Invalid HCC filter setting.");
  if (c.calibrationChannel > kMaxCalibrationChannel)
    return RefuseIllegal(result, "Invalid calibration current channel.");
  // The lambda borrows `c` and `result` by reference, so it must run before this function returns
  // and must not be kept.
  return Forward(result, [&](AbstractQ51* impl) { return impl->SetConfiguration(c, result); });
}

bool Q51::SaveConfiguration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->SaveConfiguration(result); });
}

bool Q51::SetOutput(const Q51Output& output, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  if (output.actuatorDigitals > kMaxActuatorDigitals)
    return RefuseIllegal(result, "Invalid actuator digitals.");
  // Legal values are 0 to 15, which is four bits.
  if (output.digitals > 15) return RefuseIllegal(result, "Invalid digitals.");
  // The helper gets `result` and reports the refusal itself, so a plain false is enough here.
  if (!modelchecks::CheckAnalogOutputs(output.dac, kMaxOutput, result)) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->SetOutput(output, result); });
}

// Has no entry in kQueued and no priority form here; it is reached through this form or the
// blocking one.
bool Q51::Calibrate(int channel, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->Calibrate(channel, result); });
}

bool Q51::ClearCalibration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->ClearCalibration(result); });
}

bool Q51::SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  const Q51ChannelCalibration& channels = calibrations.channels[0];
  // Collects the outcome of the checks that follow and reports into `result`; passed() is asked
  // once, after the last of them.
  modelchecks::CalibrationCheck check(result);
  check.ChannelGains(channels.gain, channels.valid);
  // An HCC entry whose valid flag is clear is skipped, so a gain of 0 in an unused entry does not
  // block the rest of the calibration.
  for (const Q51Calibration& hcc : calibrations.hcc)
    if (hcc.valid)
      check.Gain(hcc.gain[0], "HCC Gain is out of range. You may need to clear calibration.");
  // The high-voltage gains are checked whatever their valid flags say.
  check.HvDacGain(calibrations.hvDac.gain[0])
      .HvAdcGain(calibrations.hvAdc[0].gain[0])
      .HvAdcGain(calibrations.hvAdc[1].gain[0])
      .DacGains(calibrations.dac.gain)
      .AdcGains(calibrations.adc.gain);
  // Nothing is forwarded unless the whole set passed, so a calibration is not applied in part.
  if (!check.passed()) return false;
  return Forward(result,
                 [&](AbstractQ51* impl) { return impl->SetCalibration(calibrations, result); });
}

bool Q51::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // Refused with a code of its own, KEL_InvalidLoop, so a caller can tell a wrong loop from the
  // illegal values refused elsewhere.
  if (command.loop > numberOfLoops())
    return Refuse(result, KEL_InvalidLoop, "Invalid loop number.");
  return Forward(result,
                 [&](AbstractQ51* impl) { return impl->SendInterlockCommand(command, result); });
}

bool Q51::SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->SetDosimetry(settings, result); });
}

bool Q51::SetBeamEnable(bool enable, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->SetBeamEnable(enable, result); });
}

bool Q51::SetCompensation(const Q51Compensation& compensation, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // The second helper runs only if the first one passed, so `result` keeps the reason from the
  // first that failed.
  if (!modelchecks::CheckHccCompensation(compensation.hccOffset, compensation.hccGain, result) ||
      !modelchecks::CheckCompensations(compensation.offset, compensation.gain, result))
    return false;
  return Forward(result,
                 [&](AbstractQ51* impl) { return impl->SetCompensation(compensation, result); });
}

bool Q51::ClearNVRAM(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->ClearNVRAM(result); });
}

bool Q51::ReadNVRAM(unsigned int length, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ51* impl) { return impl->ReadNVRAM(length, result); });
}

bool Q51::ReadNVRAMSample(KEL_Return* result) {
  // Asks for length 0 through the general ReadNVRAM, which tests isRunning and `result`, so
  // neither is tested here.
  return static_cast<AbstractQ51*>(this)->ReadNVRAM(0, result);
}

bool Q51::ReadNVRAMAll(KEL_Return* result) {
  // Same path, with the constant kReadNVRAMAll in place of a byte count.
  return static_cast<AbstractQ51*>(this)->ReadNVRAM(kReadNVRAMAll, result);
}

// The image is passed on by reference and not copied here, so the caller must keep it alive for as
// long as the implementation works on it.
bool Q51::UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(
      result, [&](AbstractQ51* impl) { return impl->UploadSecondaryFPGAFirmware(image, result); });
}

// ---------------------------------------------------------------- blocking forms

int16_t Q51::SetConfiguration(const Q51VariableConfiguration& configuration) {
  // Drops the bool of the KEL_Return form: the outcome can reach the caller only through `r` and
  // the number Blocking returns. The checks are those of the KEL_Return form, so they need no copy
  // here.
  return Blocking([&](AbstractQ51* m, KEL_Return* r) { m->SetConfiguration(configuration, r); });
}

int16_t Q51::SaveConfiguration() {
  return Blocking([&](AbstractQ51* m, KEL_Return* r) { m->SaveConfiguration(r); });
}

int16_t Q51::SetOutput(const Q51Output& output) {
  return Blocking([&](AbstractQ51* m, KEL_Return* r) { m->SetOutput(output, r); });
}

int16_t Q51::Calibrate(int channel) {
  return Blocking([&](AbstractQ51* m, KEL_Return* r) { m->Calibrate(channel, r); });
}

int16_t Q51::ClearCalibration() {
  return Blocking([&](AbstractQ51* m, KEL_Return* r) { m->ClearCalibration(r); });
}

int16_t Q51::SetCalibration(const Q51Calibrations& calibrations) {
  return Blocking([&](AbstractQ51* m, KEL_Return* r) { m->SetCalibration(calibrations, r); });
}

// ---------------------------------------------------------------- node

unsigned Q51::status() const {
  // Replaces bits 16 to 23 of the base status with the last run state. With a base status of
  // 0x12345678 and a run state of 0x05 the result is 0x12055678.
  return (KELDeviceX5::status() & ~0x00FF0000u) | (static_cast<unsigned>(m_runState.load()) << 16);
}

bool Q51::ProcessStatus(const DeviceStatus& status) {
  KELDeviceX5::ProcessStatus(status);
  // The shift and the cast keep bits 16 to 23 only. A status of 0x00040001 gives run state 4.
  m_runState.store(static_cast<uint8_t>(status.status >> 16));
  // Bit 18 is bit 2 of the run state just stored, and the device counts as initiated while it is
  // clear. The status 0x00040001 therefore sets initiated to false.
  setInitiated((status.status & (1u << 18)) == 0);
  bool buffered = false;
  // Until a configuration has been stored, the cached record says nothing about the device, so
  // buffer mode stays off.
  if (m_configurationValid.load()) {
    Q51VariableConfiguration held{};
    records().Read(kVariableConfigurationType, &held);
    buffered = held.bufferedAcquisition != 0;
  }
  setBufferMode(buffered);
  return true;
}

// A sample counts as present if its time is not zero or bit 30 of its flags is set, which also
// admits a sample stamped with time zero. The blank Q51Data that ProcessInitiate stores has
// neither.
bool Q51::SamplePresent(const Q51Data& sample) {
  return sample.timestamp.tv_sec != 0 || sample.timestamp.tv_nsec != 0 ||
         (sample.flags & (1u << 30)) != 0;
}

KEL_Error Q51::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == kDataType) {
    // Held until the image is encoded, so the sample and the buffer cannot be replaced halfway
    // through.
    std::lock_guard<std::mutex> guard(m_dataLock);
    // The poster encodes the items after this returns; each image stays put
    // until the posts that follow. Made at the first post; without them
    // nothing is lent.
    if (!m_lentSamples)
      m_lentSamples.reset(new (std::nothrow) std::array<LentSample, kLentItems>());
    // Comes before the loan, so a failed allocation takes no sample out of the buffer.
    if (!m_lentSamples) return KEL_AllocationFailed;
    // Stays null when the sample comes from m_data, which has no buffer slot to give back.
    Q51Data* slot = nullptr;
    const Q51Data* sample = &m_data;
    KEL_Error more = None;
    if (m_dataBuffer) {
      slot = m_dataBuffer->Loan();
      if (!slot) return KEL_DataNotCollected;
      sample = slot;
      // Asked after the loan, so it tells whether further samples wait behind this one.
      more = m_dataBuffer->Empty() ? None : KEL_MoreQueued;
    } else if (!SamplePresent(m_data)) {
      return KEL_DataNotCollected;
    }
    LentSample& lent = (*m_lentSamples)[m_nextLentSample];
    // Goes round the array: after index kLentItems - 1 comes 0. An image is overwritten by the
    // kLentItems-th call after its own, so no more than kLentItems items may be in use at once.
    m_nextLentSample = (m_nextLentSample + 1) % kLentItems;
    q51image::Encode(*sample, lent.image, kDataSize);
    // Remembered so that returnDataByType can get from the image's address back to the buffer
    // slot.
    lent.slot = slot;
    data->value.length = kDataSize;
    data->bytes = lent.image;
    if (size) *size = kDataSize;
    return more;
  }
  // Keeps hosts from receiving the initial contents of the record as if they were the device's
  // configuration.
  if (data && data->type == kVariableConfigurationType && !m_configurationValid.load())
    return KEL_DataNotCollected;
  return KELDeviceX5ModelBase::dataByType(data, size);
}

KEL_Error Q51::returnDataByType(DeviceData* data) {
  if (data && data->type == kDataType) {
    std::lock_guard<std::mutex> guard(m_dataLock);
    if (!m_dataBuffer) {
      // With no buffer there is one sample and no slot to give back. Raising the flag again makes
      // the next dataTypeChanged offer it once more.
      m_dataChanged.store(true);
      return None;
    }
    // The image's address identifies the loan. Entries without a slot came from m_data or from a
    // buffer that has since been replaced, and are passed over.
    if (m_lentSamples)
      for (const LentSample& lent : *m_lentSamples)
        if (lent.image == data->bytes && lent.slot) m_dataBuffer->ReturnLoan(lent.slot);
    return None;
  }
  // dataByType lent nothing in this state, so there is nothing to take back.
  if (data && data->type == kVariableConfigurationType && !m_configurationValid.load()) return None;
  return KELDeviceX5ModelBase::returnDataByType(data);
}

bool Q51::dataTypeChanged(KEL_DataTypes type) {
  if (type == kDataType) {
    {
      std::lock_guard<std::mutex> guard(m_dataLock);
      // With a buffer the answer is true even when it is empty; dataByType then finds that out and
      // returns KEL_DataNotCollected.
      if (m_dataBuffer) return true;
    }
    // Reads and clears the flag in one step, so a sample stored at the same moment is not lost
    // between a read and a separate clear.
    return m_dataChanged.exchange(false);
  }
  // TakeChanged stands first so that it runs in either case; with the operands swapped, an invalid
  // configuration would leave the changed flag standing.
  if (type == kVariableConfigurationType)
    return records().TakeChanged(type) && m_configurationValid.load();
  return KELDeviceX5ModelBase::dataTypeChanged(type);
}

// Discards the samples of the previous acquisition before the reply is passed on, so they are not
// posted as part of the new one.
void Q51::ProcessInitiate(KELLoopInMessage* message) {
  {
    std::lock_guard<std::mutex> guard(m_dataLock);
    m_data = Q51Data{};
    m_dataChanged.store(false);
    if (m_dataBuffer) m_dataBuffer->Clear();
  }
  // Called after the lock's scope has ended: m_dataLock is not recursive, and code reached from
  // here may need it.
  ProcessVoidReturnMessage(message);
}

void Q51::ProcessAbort(KELLoopInMessage* message) {
  {
    // A full buffer holds a finished acquisition the hosts still want.
    std::lock_guard<std::mutex> guard(m_dataLock);
    // With a capacity of 1000, a buffer holding 999 samples is cleared and one holding 1000 is
    // kept. m_data is left alone.
    if (m_dataBuffer && m_dataBuffer->Size() < m_dataBuffer->Capacity()) m_dataBuffer->Clear();
  }
  ProcessVoidReturnMessage(message);
}

// ---------------------------------------------------------------- records

Q51Data Q51::data() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_data;
}

void Q51::StoreData(const Q51Data& sample) { StoreData(&sample, 1); }

// With a buffer the samples are pushed in order; without one only the last survives, so for a
// count of 3 samples[2] is kept. A null pointer or a count of 0 changes nothing.
void Q51::StoreData(const Q51Data* samples, unsigned count) {
  if (!samples || count == 0) return;
  std::lock_guard<std::mutex> guard(m_dataLock);
  if (m_dataBuffer) {
    // The result of the push goes to m_dataLoss, whose count samplesLost() returns.
    for (unsigned i = 0; i < count; ++i)
      m_dataLoss.Note(m_dataBuffer->PushBack(samples[i]), deviceName(), "data buffer");
    return;
  }
  m_data = samples[count - 1];
  m_dataChanged.store(true);
}

// Writes m_data even when a buffer exists. In that case data() shows the sample, but dataByType
// goes on serving from the buffer.
void Q51::StoreLatestData(const Q51Data& sample) {
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_data = sample;
  m_dataChanged.store(true);
}

bool Q51::CreateDataBuffer(unsigned capacity) {
  std::lock_guard<std::mutex> guard(m_dataLock);
  // The old buffer goes before the capacity is tested, so a refused capacity or a failed
  // allocation leaves the model with no buffer, and with it the unread samples are gone.
  m_dataBuffer.reset();
  if (capacity == 0 || capacity > MAX_DATA_BUFFER) return false;
  m_dataBuffer.reset(new (std::nothrow) CircularBuffer<Q51Data>(capacity));
  // The object can be created while its storage was not; such a buffer is dropped, so a non-null
  // m_dataBuffer can be used without asking again.
  if (m_dataBuffer && !m_dataBuffer->Allocated()) m_dataBuffer.reset();
  // Lent images point into the old buffer no more.
  if (m_lentSamples)
    for (LentSample& lent : *m_lentSamples) lent.slot = nullptr;
  return m_dataBuffer != nullptr;
}

void Q51::DeleteDataBuffer() {
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_dataBuffer.reset();
  // Without this, a sample returned after the next CreateDataBuffer would give the new buffer a
  // slot of the deleted one.
  if (m_lentSamples)
    for (LentSample& lent : *m_lentSamples) lent.slot = nullptr;
}

bool Q51::hasDataBuffer() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataBuffer != nullptr;
}

unsigned Q51::dataBufferCapacity() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataBuffer ? m_dataBuffer->Capacity() : 0;
}

unsigned Q51::dataBufferSize() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataBuffer ? m_dataBuffer->Size() : 0;
}

uint64_t Q51::samplesLost() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataLoss.Count();
}

void Q51::StoreConfiguration(const Q51VariableConfiguration& configuration) {
  // Set before the record is stored. In the other order a dataTypeChanged call in between would
  // consume the changed flag, find the configuration invalid and lose the update.
  m_configurationValid.store(true);
  records().Store(kVariableConfigurationType, &configuration);
}

// Returns a copy and does not look at m_configurationValid, so before the first StoreConfiguration
// it gives the record's initial contents.
Q51VariableConfiguration Q51::configuration() const {
  return records().Copy<Q51VariableConfiguration>(kVariableConfigurationType);
}
Q51ICReadbacks Q51::icReadbacks() const { return records().Copy<Q51ICReadbacks>(kICReadbacksType); }
Q51AuxiliaryReadbacks Q51::auxiliaryReadbacks() const {
  return records().Copy<Q51AuxiliaryReadbacks>(kAuxiliaryReadbacksType);
}
Q51Output Q51::output() const { return records().Copy<Q51Output>(kOutputType); }
Q51Calibrations Q51::calibrations() const {
  return records().Copy<Q51Calibrations>(kCalibrationsType);
}
Q51HardwareConfiguration Q51::hardwareConfiguration() const {
  return records().Copy<Q51HardwareConfiguration>(kHardwareConfigurationType);
}
Q51Compensation Q51::compensation() const {
  return records().Copy<Q51Compensation>(kCompensationType);
}

// ---------------------------------------------------------------- observer

bool Q51Application::ProcessUpdates(KEL_Return* record) {
  // Samples arrive as a byte image and are decoded here, while the other types go through the
  // handler table. A null record fails this test and goes on to DispatchModelUpdates.
  if (record && record->DataType == Q51::kDataType) {
    // Only a whole sample image reaches the handler; any item counts.
    auto* item = static_cast<DeviceData*>(record->Data);
    if (item && item->bytes && item->value.length == Q51::kDataSize) {
      Q51Data sample =
          q51image::Decode<Q51Data>(static_cast<const unsigned char*>(item->bytes), Q51::kDataSize);
      // The handler's answer is ignored: the update is marked as processed and true is returned
      // whatever it says.
      ProcessData(&sample);
    }
    updateProcessed();
    return true;
  }
  static const Handler handlers[] = {
      {Q51::kICReadbacksType, &Typed<&Q51Application::ProcessICReadbacks>},
      {Q51::kVariableConfigurationType, &Typed<&Q51Application::ProcessVariableConfiguration>},
      {Q51::kCalibrationsType, &Typed<&Q51Application::ProcessCalibration>},
      {Q51::kHardwareConfigurationType, &Typed<&Q51Application::ProcessHardwareConfiguration>},
      {Q51::kAuxiliaryReadbacksType, &Typed<&Q51Application::ProcessAuxiliaryReadbacks>},
      {Q51::kOutputType, &Typed<&Q51Application::ProcessOutput>},
      {Q51::kCompensationType, &Typed<&Q51Application::ProcessCompensation>},
  };
  return DispatchModelUpdates(record, handlers);
}

// Does nothing unless a subclass overrides it. The sample it gets is a local of ProcessUpdates, so
// an override must copy what it wants to keep.
bool Q51Application::ProcessData(Q51Data*) { return false; }
bool Q51Application::ProcessVariableConfiguration(Q51VariableConfiguration*) { return false; }
bool Q51Application::ProcessOutput(Q51Output*) { return false; }
bool Q51Application::ProcessCalibration(Q51Calibrations*) { return false; }
bool Q51Application::ProcessHardwareConfiguration(Q51HardwareConfiguration*) { return false; }
bool Q51Application::ProcessAuxiliaryReadbacks(Q51AuxiliaryReadbacks*) { return false; }
bool Q51Application::ProcessCompensation(Q51Compensation*) { return false; }
bool Q51Application::ProcessICReadbacks(Q51ICReadbacks*) { return false; }

// ---------------------------------------------------------------- channel

Q51Channel::Q51Channel(const char* name, const char* wire)
    : KELDeviceX5Channel(name, wire, "Q51", Counts{132, 4, 0}, true) {}

void Q51Channel::SetKELHardware(KELHardware* hardware) {
  // Gives null when the hardware is not a Q51, so m_device must be tested before use; the base
  // still receives the hardware as it was passed.
  m_device = dynamic_cast<Q51*>(hardware);
  KELDeviceX5Channel::SetKELHardware(hardware);
}
