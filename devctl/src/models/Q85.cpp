/*
 * Checks and sends the commands of a Q85 electrometer, keeps the last records received and hands
 * them to observers. A queued command encodes its argument to bytes; the matching kQueued row
 * later decodes them and calls the synchronous form, which tests values and passes them on through
 * Forward(). The blocking forms wrap the synchronous ones. In the other direction the Store
 * functions save what arrives, dataByType() and dataTypeChanged() offer it for posting, and
 * Q85Application decodes a posted sample for its handler. The sample is guarded by m_dataLock,
 * while the other records are kept through records().
 */
#include "Q85.h"

#include <vector>

#include "KELChannel.h"
#include "KELLoopMessage.h"
#include "XMLNode.h"
#include "models/KELDeviceX5ModelChecks.h"
#include "models/KELDeviceX5ModelT.h"
#include "models/Q85Images.h"

template class KELDeviceX5ModelT<Q85, AbstractQ85>;

AbstractQ85Sync::~AbstractQ85Sync() = default;

namespace {

const KELDeviceX5ModelFacts kFacts = {
    "Q85", KEL_Q85, 20000004, 1, "0.0.1.2", "Q85 Electrometer", "Q85 Started.",
};

// 16777215 is 2^24 - 1 and 65535 is 2^16 - 1; SetConfiguration() accepts both limits themselves.
// Calibration channels count from 0, so 66 of them means 0 to 65.
constexpr uint32_t kMaxConversions = 16777215;
constexpr uint32_t kMaxCount = 65535;
constexpr uint32_t kCalibrationChannels = 66;
constexpr float kMaxOutput = 10.0f;

// The cast is unchecked, so device must really be a Q85. That holds because the table that uses it
// is installed by the Q85 constructor.
AbstractQ85* model(KELDeviceX5* device) { return static_cast<Q85*>(device); }

// The type of form settles the choice among overloads: it matches only the form taking a record
// and a KEL_Return*, and R follows from that.
template <class R>
bool runRecord(KELDeviceX5* device, const unsigned char* data, unsigned length, KEL_Return* result,
               bool (AbstractQ85Sync::*form)(const R&, KEL_Return*)) {
  const R record = q85image::Decode<R>(data, length);
  return (model(device)->*form)(record, result);
}

// A row gives the command number, a label, the payload size and the function that runs the
// command. The size must equal what the asynchronous form of the same command queues, so both use
// the same constant. Calibrate() has no row and cannot be queued.
const KELDeviceX5QueuedCommand kQueued[] = {
    {Q85::kSetConfiguration, "Q85_SetConfiguration", Q85::kConfigurationSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q85::kConfigurationSize, r, &AbstractQ85::SetConfiguration);
     }},
    {Q85::kSaveConfiguration, "Q85_SaveConfiguration", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) {
       return model(d)->SaveConfiguration(r);
     }},
    {Q85::kSetOutput, "Q85_SetOutput", Q85::kOutputSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q85::kOutputSize, r, &AbstractQ85::SetOutput);
     }},
    {Q85::kClearCalibration, "Q85_ClearCalibration", 0,
     [](KELDeviceX5* d, const unsigned char*, KEL_Return* r) {
       return model(d)->ClearCalibration(r);
     }},
    {Q85::kSetCalibration, "Q85_SetCalibration", Q85::kCalibrationsSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q85::kCalibrationsSize, r, &AbstractQ85::SetCalibration);
     }},
    {Q85::kSendInterlockCommand, "Q85_SendInterlockCommand", KELInterlockBoard::kPayloadSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       // This payload is packed by KELInterlockBoard and not by q85image. EncodePayload() in the
       // queued form is the other half of this decode.
       InterlockCommand command;
       KELInterlockBoard::DecodePayload(data, KELInterlockBoard::kPayloadSize, &command.loop,
                                        &command.command);
       return model(d)->SendInterlockCommand(command, r);
     }},
    {Q85::kSetDosimetry, "Q85_SetDosimetry", Q85::kDosimetrySize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q85::kDosimetrySize, r, &AbstractQ85::SetDosimetry);
     }},
    {Q85::kSetBeamEnable, "Q85_SetBeamEnable", 1,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return model(d)->SetBeamEnable(data[0] != 0, r);
     }},
    {Q85::kSetCompensation, "Q85_SetCompensation", Q85::kCompensationSize,
     [](KELDeviceX5* d, const unsigned char* data, KEL_Return* r) {
       return runRecord(d, data, Q85::kCompensationSize, r, &AbstractQ85::SetCompensation);
     }},
};

// The factory receives the address first and the name second, while the Q85 constructor takes the
// name first. Both are const char*, so a swapped pair would still compile.
KELDeviceX5* createQ85(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                       unsigned, const XMLNode&) {
  return new Q85(name, ip, KEL_Q85, parent, system);
}

KELChannel* createChannel(const char* name, const char* wire) { return new Q85Channel(name, wire); }

// The comma expression calls RegisterChannelFactory for its effect and then yields true, so
// registration happens while this source's static objects are initialised.
const bool kChannelFactory = (KELChannel::RegisterChannelFactory(KEL_Q85, &createChannel), true);

using modelchecks::Refuse;
using modelchecks::RefuseIllegal;

}  // namespace

KEL_REGISTER_DEVICEX5_MODEL(Q85, {"Q85", KEL_Q85, &createQ85})

const KELDeviceX5ModelFacts& Q85::Facts() { return kFacts; }

Q85::Q85(const char* name, const char* ip, KELDeviceTypes, KELHardware* parent, KELSystem* system)
    : KELDeviceX5ModelT(ip, name, 2, parent, system), m_interlockBoard(0, this) {
  (void)kChannelFactory;
  // Calibration gains start at 1, so calibrations() read before a set has been stored describes a
  // factor of one and not of zero.
  for (Q85Bank& bank : m_calibrations.banks)
    for (float& gain : bank.gain) gain = 1.0f;
  // Registration ties a type to its storage, size and changed flag, and later calls name the
  // record by type alone. The sample is not registered; it lives in m_data under m_dataLock.
  records().Add(kAuxiliaryReadbacksType, &m_auxiliaryReadbacks, kAuxiliaryReadbacksSize,
                &m_auxiliaryReadbacksChanged);
  records().Add(kVariableConfigurationType, &m_configuration, kConfigurationSize,
                &m_configurationChanged);
  records().Add(kCalibrationsType, &m_calibrations, kCalibrationsSize, &m_calibrationsChanged);
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration, kHardwareConfigurationSize,
                &m_hardwareConfigurationChanged);
  records().Add(kOutputType, &m_output, kOutputSize, &m_outputChanged);
  records().Add(kCompensationType, &m_compensation, kCompensationSize, &m_compensationChanged);
  SetQueuedCommands(kQueued, sizeof kQueued / sizeof kQueued[0]);
}

Q85::~Q85() {
  // Queued commands and the service's procedures reach this object until
  // it is retired.
  Retire();
}

// ---------------------------------------------------------------- asynchronous forms

namespace {

template <class R>
std::vector<unsigned char> Image(const R& record, unsigned size) {
  std::vector<unsigned char> bytes(size);
  q85image::Encode(record, bytes.data(), size);
  return bytes;
}

}  // namespace

// The queued forms neither test isRunning() nor check values; that happens when the kQueued row
// calls the synchronous form. A true return therefore says nothing about whether the values are
// acceptable.
bool Q85::SetConfiguration(const Q85VariableConfiguration& configuration,
                           KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const auto bytes = Image(configuration, kConfigurationSize);
  return QueueModelCommand(kSetConfiguration, bytes.data(), kConfigurationSize, priority, callback);
}

bool Q85::SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kSaveConfiguration, nullptr, 0, priority, callback);
}

bool Q85::SetOutput(const Q85Output& output, KELMessagePriority priority,
                    void (*callback)(KEL_Return)) {
  const auto bytes = Image(output, kOutputSize);
  return QueueModelCommand(kSetOutput, bytes.data(), kOutputSize, priority, callback);
}

bool Q85::ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(kClearCalibration, nullptr, 0, priority, callback);
}

bool Q85::SetCalibration(const Q85Calibrations& calibrations, KELMessagePriority priority,
                         void (*callback)(KEL_Return)) {
  const auto bytes = Image(calibrations, kCalibrationsSize);
  return QueueModelCommand(kSetCalibration, bytes.data(), kCalibrationsSize, priority, callback);
}

bool Q85::SendInterlockCommand(const InterlockCommand& command, KELMessagePriority priority,
                               void (*callback)(KEL_Return)) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(command.loop, command.command, payload);
  return QueueModelCommand(kSendInterlockCommand, payload, sizeof payload, priority, callback);
}

bool Q85::SetDosimetry(const Q85DosimetrySettings& settings, KELMessagePriority priority,
                       void (*callback)(KEL_Return)) {
  const auto bytes = Image(settings, kDosimetrySize);
  return QueueModelCommand(kSetDosimetry, bytes.data(), kDosimetrySize, priority, callback);
}

bool Q85::SetBeamEnable(bool enable, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const unsigned char byte = enable ? 1 : 0;
  return QueueModelCommand(kSetBeamEnable, &byte, 1, priority, callback);
}

bool Q85::SetCompensation(const Q85Compensation& compensation, KELMessagePriority priority,
                          void (*callback)(KEL_Return)) {
  const auto bytes = Image(compensation, kCompensationSize);
  return QueueModelCommand(kSetCompensation, bytes.data(), kCompensationSize, priority, callback);
}

// ---------------------------------------------------------------- synchronous forms

bool Q85::SetConfiguration(const Q85VariableConfiguration& configuration, KEL_Return* result) {
  // With the device not running or no result to write to, the call ends with false and result is
  // left untouched. The other synchronous forms open the same way.
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // Low values are corrected in this copy, which is also what Forward() sends; the caller's record
  // stays as given.
  Q85VariableConfiguration c = configuration;
  // The minimum concerns times below one second: with tv_sec at 0 the nanoseconds must reach
  // MIN_INT_TIME_NS, while other times are not compared with it.
  if (c.integrationTime.tv_sec == 0 && c.integrationTime.tv_nsec < MIN_INT_TIME_NS)
    return RefuseIllegal(result, "Integration time out of range.");
  if (c.capacitor != Q85Capacitor0 && c.capacitor != Q85Capacitor1)
    return RefuseIllegal(result, "Invalid capacitor.");
  if (c.configCount == 0) c.configCount = 1;
  if (c.analogConversionsPerSample > kMaxConversions)
    return RefuseIllegal(result, "Up to 16777215 conversions per sample allowed for analog.");
  // 0 and 1 are raised to 2 rather than refused; 2 up to 16777215 are kept as given.
  if (c.analogConversionsPerSample < 2) c.analogConversionsPerSample = 2;
  if (c.analogInputMode != 0 && c.analogInputMode != 1)
    return RefuseIllegal(result, "Invalid analog input mode.");
  // An unknown mode is refused with an empty text.
  if (!modelchecks::ApplyTriggerMode(
          c.acquisitionMode, {&c.startTriggerSource, &c.pauseTriggerSource, &c.stopTriggerSource,
                              &c.triggerPolarity, nullptr, &c.burstCount}))
    return RefuseIllegal(result, "");
  // These tests come after ApplyTriggerMode() because it was given the addresses of the copy's
  // trigger fields; testing earlier would miss a value it had put there.
  if (c.startTriggerSource > 1 || c.pauseTriggerSource > 1 || c.stopTriggerSource > 1)
    return RefuseIllegal(result, "Invalid trigger source.");
  if (c.triggerPolarity > 1) return RefuseIllegal(result, "Invalid trigger polarity.");
  if (c.stopCount > kMaxCount || c.burstCount > kMaxCount)
    return RefuseIllegal(result, "Invalid burst or stop count.");
  if (c.filter > 15) return RefuseIllegal(result, "Invalid filter setting.");
  if (c.hcc.mode != 0 && c.hcc.mode != 1) return RefuseIllegal(result, "Invalid HCC mode.");
  if (c.hcc.range < 0 || c.hcc.range > 3) return RefuseIllegal(result, "Invalid HCC range.");
  if (c.hcc.capacitor != Q85Capacitor0 && c.hcc.capacitor != Q85Capacitor1)
    return RefuseIllegal(result, "Invalid HCC capacitor.");
  if (c.hcc.filter > 15) return RefuseIllegal(result, "Invalid HCC filter setting.");
  // The test is >= because channels count from 0: 65 passes and 66 is refused.
  if (c.calibrationChannel >= kCalibrationChannels)
    return RefuseIllegal(result, "Invalid calibration current channel.");
  return Forward(result, [&](AbstractQ85* impl) { return impl->SetConfiguration(c, result); });
}

bool Q85::SaveConfiguration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ85* impl) { return impl->SaveConfiguration(result); });
}

bool Q85::SetOutput(const Q85Output& output, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // The limits correspond to bit widths: 0 to 3 fits two bits and 0 to 15 fits four, so a digitals
  // value of 16 would need a fifth bit and is refused.
  if (output.actuatorDigitals > 3) return RefuseIllegal(result, "Invalid actuator digitals.");
  if (output.digitals > 15) return RefuseIllegal(result, "Invalid digitals.");
  if (!modelchecks::CheckAnalogOutputs(output.dac, kMaxOutput, result)) return false;
  return Forward(result, [&](AbstractQ85* impl) { return impl->SetOutput(output, result); });
}

bool Q85::Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result,
                 [&](AbstractQ85* impl) { return impl->Calibrate(channel, capacitor, result); });
}

bool Q85::ClearCalibration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ85* impl) { return impl->ClearCalibration(result); });
}

bool Q85::SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  return Forward(result,
                 [&](AbstractQ85* impl) { return impl->SetCalibration(calibrations, result); });
}

bool Q85::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  if (command.loop > numberOfLoops())
    return Refuse(result, KEL_InvalidLoop, "Invalid loop number.");
  return Forward(result,
                 [&](AbstractQ85* impl) { return impl->SendInterlockCommand(command, result); });
}

bool Q85::SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ85* impl) { return impl->SetDosimetry(settings, result); });
}

bool Q85::SetBeamEnable(bool enable, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractQ85* impl) { return impl->SetBeamEnable(enable, result); });
}

bool Q85::SetCompensation(const Q85Compensation& compensation, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  // The || stops at the first failing check, so the compensation pair is not examined once the HCC
  // pair has failed. Offsets are passed before gains, although the image lists gains first.
  if (!modelchecks::CheckHccCompensation(compensation.hccOffset, compensation.hccGain, result) ||
      !modelchecks::CheckCompensations(compensation.offset, compensation.gain, result))
    return false;
  return Forward(result,
                 [&](AbstractQ85* impl) { return impl->SetCompensation(compensation, result); });
}

// ---------------------------------------------------------------- blocking forms

int16_t Q85::SetConfiguration(const Q85VariableConfiguration& configuration) {
  // The KEL_Return* argument picks the synchronous overload. Its bool is dropped, so a refusal can
  // reach Blocking() only through r. The blocking forms below work alike.
  return Blocking([&](AbstractQ85* m, KEL_Return* r) { m->SetConfiguration(configuration, r); });
}

int16_t Q85::SaveConfiguration() {
  return Blocking([&](AbstractQ85* m, KEL_Return* r) { m->SaveConfiguration(r); });
}

int16_t Q85::SetOutput(const Q85Output& output) {
  return Blocking([&](AbstractQ85* m, KEL_Return* r) { m->SetOutput(output, r); });
}

int16_t Q85::Calibrate(int channel, Q85Capacitor capacitor) {
  return Blocking([&](AbstractQ85* m, KEL_Return* r) { m->Calibrate(channel, capacitor, r); });
}

int16_t Q85::ClearCalibration() {
  return Blocking([&](AbstractQ85* m, KEL_Return* r) { m->ClearCalibration(r); });
}

int16_t Q85::SetCalibration(const Q85Calibrations& calibrations) {
  return Blocking([&](AbstractQ85* m, KEL_Return* r) { m->SetCalibration(calibrations, r); });
}

// ---------------------------------------------------------------- node

unsigned Q85::status() const {
  // Bits 16 to 23 of the base status are replaced by the byte ProcessStatus() kept last. A base of
  // 0x00FF0001 and a kept byte of 0x04 give 0x00040001.
  return (KELDeviceX5::status() & ~0x00FF0000u) |
         (static_cast<unsigned>(m_statusByte.load()) << 16);
}

bool Q85::ProcessStatus(const DeviceStatus& status) {
  KELDeviceX5::ProcessStatus(status);
  // The cast keeps only bits 16 to 23. Bit 18 of the word is bit 2 of that byte, and the device
  // counts as initiated while it is clear: 0x00040000 gives setInitiated(false), 0x00030000 gives
  // true.
  m_statusByte.store(static_cast<uint8_t>(status.status >> 16));
  setInitiated((status.status & (1u << 18)) == 0);
  bool buffered = false;
  // Buffered mode follows the stored configuration and stays off until one has been stored.
  if (m_configurationValid.load()) {
    Q85VariableConfiguration held{};
    records().Read(kVariableConfigurationType, &held);
    buffered = held.bufferedAcquisition != 0;
  }
  setBufferMode(buffered);
  return true;
}

// A sample stamped 0 is still recognised if bit 30 of its flags is set. The empty record that
// ProcessInitiate() leaves has neither mark and counts as absent.
bool Q85::SamplePresent(const Q85Data& sample) {
  return sample.timestamp.tv_sec != 0 || sample.timestamp.tv_nsec != 0 ||
         (sample.flags & (1u << 30)) != 0;
}

KEL_Error Q85::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == kDataType) {
    std::lock_guard<std::mutex> guard(m_dataLock);
    if (!SamplePresent(m_data)) return KEL_DataNotCollected;
    // The poster encodes the item after this returns; the image stays put
    // until the next post (posts of one device never overlap).
    q85image::Encode(m_data, m_dataLent, kDataSize);
    data->value.length = kDataSize;
    data->bytes = m_dataLent;
    if (size) *size = kDataSize;
    return None;
  }
  // A configuration that was never stored is reported as not collected rather than posted with its
  // initial contents.
  if (data && data->type == kVariableConfigurationType && !m_configurationValid.load())
    return KEL_DataNotCollected;
  return KELDeviceX5ModelBase::dataByType(data, size);
}

KEL_Error Q85::returnDataByType(DeviceData* data) {
  if (data && data->type == kDataType) {
    // Handing a sample back raises the mark again, so the next dataTypeChanged() offers it once
    // more. The image needs no release because it sits in a member buffer.
    m_dataChanged.store(true);
    return None;
  }
  if (data && data->type == kVariableConfigurationType && !m_configurationValid.load()) return None;
  return KELDeviceX5ModelBase::returnDataByType(data);
}

bool Q85::dataTypeChanged(KEL_DataTypes type) {
  // exchange() reads and clears the mark in one step, so a sample stored meanwhile is either
  // reported now or leaves its mark for the next call.
  if (type == kDataType) return m_dataChanged.exchange(false);
  // TakeChanged() stands on the left so that the mark is taken even while no valid configuration
  // exists; the other way round, && would skip it.
  if (type == kVariableConfigurationType)
    return records().TakeChanged(type) && m_configurationValid.load();
  return KELDeviceX5ModelBase::dataTypeChanged(type);
}

void Q85::ProcessInitiate(KELLoopInMessage* message) {
  {
    // Clearing the sample makes dataByType() answer KEL_DataNotCollected until StoreData() runs
    // again, so nothing from before the start is posted as new. The inner braces release the lock
    // before the reply is processed.
    std::lock_guard<std::mutex> guard(m_dataLock);
    m_data = Q85Data{};
    m_dataChanged.store(false);
  }
  ProcessVoidReturnMessage(message);
}

void Q85::ProcessAbort(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }

// ---------------------------------------------------------------- records

Q85Data Q85::data() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_data;
}

void Q85::StoreData(const Q85Data& sample) {
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_data = sample;
  m_dataChanged.store(true);
}

void Q85::StoreConfiguration(const Q85VariableConfiguration& configuration) {
  // The valid flag goes up before the record is stored. dataTypeChanged() takes the changed mark
  // and then looks at this flag; in the opposite order it could use up the mark while the flag was
  // still down, and the new configuration would go unannounced.
  m_configurationValid.store(true);
  records().Store(kVariableConfigurationType, &configuration);
}

Q85VariableConfiguration Q85::configuration() const {
  return records().Copy<Q85VariableConfiguration>(kVariableConfigurationType);
}
Q85AuxiliaryReadbacks Q85::auxiliaryReadbacks() const {
  return records().Copy<Q85AuxiliaryReadbacks>(kAuxiliaryReadbacksType);
}
Q85Output Q85::output() const { return records().Copy<Q85Output>(kOutputType); }
Q85Calibrations Q85::calibrations() const {
  return records().Copy<Q85Calibrations>(kCalibrationsType);
}
Q85HardwareConfiguration Q85::hardwareConfiguration() const {
  return records().Copy<Q85HardwareConfiguration>(kHardwareConfigurationType);
}
Q85Compensation Q85::compensation() const {
  return records().Copy<Q85Compensation>(kCompensationType);
}

// ---------------------------------------------------------------- observer

bool Q85Application::ProcessUpdates(KEL_Return* record) {
  // The sample is handled apart because it arrives as a DeviceData item holding an encoded image.
  // The handler's answer is dropped, and the return is true whether or not the handler ran.
  if (record && record->DataType == Q85::kDataType) {
    // Only a whole sample image reaches the handler; any item counts.
    auto* item = static_cast<DeviceData*>(record->Data);
    if (item && item->bytes && item->value.length == Q85::kDataSize) {
      Q85Data sample =
          q85image::Decode<Q85Data>(static_cast<const unsigned char*>(item->bytes), Q85::kDataSize);
      ProcessData(&sample);
    }
    updateProcessed();
    return true;
  }
  static const Handler handlers[] = {
      {Q85::kAuxiliaryReadbacksType,
       [](KELDeviceX5Application* self, void* r) {
         auto* me = static_cast<Q85Application*>(self);
         auto* readbacks = static_cast<Q85AuxiliaryReadbacks*>(r);
         // One record feeds two handlers: the whole record first, then its ic part. Only the
         // second answer is returned.
         me->ProcessAuxiliaryReadbacks(readbacks);
         return me->ProcessICReadbacks(&readbacks->ic);
       }},
      {Q85::kVariableConfigurationType, &Typed<&Q85Application::ProcessVariableConfiguration>},
      {Q85::kCalibrationsType, &Typed<&Q85Application::ProcessCalibration>},
      {Q85::kHardwareConfigurationType, &Typed<&Q85Application::ProcessHardwareConfiguration>},
      {Q85::kOutputType, &Typed<&Q85Application::ProcessOutput>},
      {Q85::kCompensationType, &Typed<&Q85Application::ProcessCompensation>},
  };
  return DispatchModelUpdates(record, handlers);
}

// The defaults ignore the record and return false, so an observer need only supply handlers for
// the records it uses.
bool Q85Application::ProcessData(Q85Data*) { return false; }
bool Q85Application::ProcessVariableConfiguration(Q85VariableConfiguration*) { return false; }
bool Q85Application::ProcessOutput(Q85Output*) { return false; }
bool Q85Application::ProcessCalibration(Q85Calibrations*) { return false; }
bool Q85Application::ProcessHardwareConfiguration(Q85HardwareConfiguration*) { return false; }
bool Q85Application::ProcessAuxiliaryReadbacks(Q85AuxiliaryReadbacks*) { return false; }
bool Q85Application::ProcessCompensation(Q85Compensation*) { return false; }
bool Q85Application::ProcessICReadbacks(Q85ICReadbacks*) { return false; }

// ---------------------------------------------------------------- channel

Q85Channel::Q85Channel(const char* name, const char* wire)
    : KELDeviceX5Channel(name, wire, "Q85", Counts{132, 4, 0}, false) {}

void Q85Channel::SetKELHardware(KELHardware* hardware) {
  // dynamic_cast yields null for hardware that is not a Q85, and for a null pointer, so code using
  // m_device has to allow for null.
  m_device = dynamic_cast<Q85*>(hardware);
  KELDeviceX5Channel::SetKELHardware(hardware);
}
