/*
 * Checks and sends the commands of an R36 electrometer, stores its records and passes posted ones
 * to observers. Queued commands travel as images through kQueued and come back to the synchronous
 * forms, which the blocking forms also wrap. Samples take one of two paths: with a history set by
 * SetDataHistory() they are lent from a ring and given back through returnDataByType(), and
 * without one only the latest is kept, with a changed mark. The sample, the mark, the ring and the
 * outstanding loan share m_dataLock.
 */
#include "R36.h"

#include <new>
#include <string>

#include "KELChannel.h"
#include "KELLoopMessage.h"
#include "XMLNode.h"
#include "models/KELDeviceX5ModelChecks.h"
#include "models/KELDeviceX5ModelT.h"

template class KELDeviceX5ModelT<R36, AbstractR36>;

AbstractR36Sync::~AbstractR36Sync() = default;

// 1000000000 ns divided by 250000 is 4000 ns, which is MIN_INT_TIME_NS. SetConfiguration() uses
// that minimum as the step for periods too, so these three values have to change together.
const int32_t R36::ADC_RATE = 250000;
const int32_t R36::MIN_INT_TIME_NS = 4000;
const int32_t R36::MAX_INT_TIME_NS = 1000000000;

namespace {

const KELDeviceX5ModelFacts kFacts = {
    "R36", KEL_R36, 20000008, 1, "0.0.1.2", "R36 Electrometer", "R36 Started.",
};

// Bit 30 of a sample's status: a sample is present.
constexpr uint32_t kSamplePresent = 1u << 30;

// The command is a template argument, so an instance is an ordinary function whose address fits a
// kQueued row. Decode() is given no length and relies on the row naming sizeof the same T. The
// cast is unchecked: device must be an R36.
template <class T, bool (AbstractR36Sync::*Command)(const T&, KEL_Return*)>
bool runRecord(KELDeviceX5* device, const unsigned char* data, KEL_Return* result) {
  T record;
  r36image::Decode(data, &record);
  AbstractR36Sync* model = static_cast<R36*>(device);
  return (model->*Command)(record, result);
}

template <bool (AbstractR36Sync::*Command)(KEL_Return*)>
bool runPlain(KELDeviceX5* device, const unsigned char*, KEL_Return* result) {
  AbstractR36Sync* model = static_cast<R36*>(device);
  return (model->*Command)(result);
}

// A row's size must match the image its queued form builds. Two labels differ from their methods:
// EnablePid() goes by "R36_Pid" and SetPidParameters() by "R36_PidSetup". Calibrate() has no row,
// since it has no queued form.
const KELDeviceX5QueuedCommand kQueued[] = {
    {R36::kSetConfiguration, "R36_SetConfiguration", sizeof(R36VariableConfiguration),
     &runRecord<R36VariableConfiguration, &AbstractR36::SetConfiguration>},
    {R36::kSaveConfiguration, "R36_SaveConfiguration", 0,
     &runPlain<&AbstractR36::SaveConfiguration>},
    {R36::kSetOutput, "R36_SetOutput", sizeof(R36Output),
     &runRecord<R36Output, &AbstractR36::SetOutput>},
    {R36::kClearCalibration, "R36_ClearCalibration", 0, &runPlain<&AbstractR36::ClearCalibration>},
    {R36::kSetCalibration, "R36_SetCalibration", sizeof(R36Calibrations),
     &runRecord<R36Calibrations, &AbstractR36::SetCalibration>},
    {R36::kSetCompensation, "R36_SetCompensation", sizeof(R36Compensations),
     &runRecord<R36Compensations, &AbstractR36::SetCompensation>},
    {R36::kEnablePid, "R36_Pid", sizeof(R36PidArgs),
     &runRecord<R36PidArgs, &AbstractR36::EnablePid>},
    {R36::kSetPidParameters, "R36_PidSetup", sizeof(R36PidSetup),
     &runRecord<R36PidSetup, &AbstractR36::SetPidParameters>},
};

// Address and name change places between this factory and the constructor, and change back on the
// way to the base. Both are const char*, so the compiler would not notice a mix-up.
KELDeviceX5* createR36(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                       unsigned, const XMLNode&) {
  return new R36(name, ip, KEL_R36, parent, system);
}

KELChannel* createChannel(const char* name, const char* wire) { return new R36Channel(name, wire); }

const bool kChannelFactory = (KELChannel::RegisterChannelFactory(KEL_R36, &createChannel), true);

using modelchecks::Refuse;
using modelchecks::RefuseIllegal;

}  // namespace

KEL_REGISTER_DEVICEX5_MODEL(R36, {"R36", KEL_R36, &createR36})

const KELDeviceX5ModelFacts& R36::Facts() { return kFacts; }

R36::R36(const char* name, const char* address, KELDeviceTypes, KELHardware* parent,
         KELSystem* system)
    : KELDeviceX5ModelT(address, name, 1, parent, system), m_slaveMode(parent != nullptr) {
  (void)kChannelFactory;
  // The starting values are neutral: gains of one, and a mask of 15, which sets the four lowest
  // bits. The getters return these until a set has been stored.
  for (R36CalibrationBlock& block : m_calibrations.range)
    for (float& gain : block.gain) gain = 1.0f;
  m_compensations.channelMask = 15;
  for (float& gain : m_compensations.gain) gain = 1.0f;
  // Samples are not among the registered records: kDataType is served from m_data or the ring, so
  // the methods that take a type must treat it before they turn to records().
  records().Add(kConfigurationType, &m_configuration, sizeof m_configuration,
                &m_configurationChanged);
  records().Add(kCalibrationsType, &m_calibrations, sizeof m_calibrations, &m_calibrationsChanged);
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration,
                sizeof m_hardwareConfiguration, &m_hardwareConfigurationChanged);
  records().Add(kAuxiliaryReadbacksType, &m_auxiliaryReadbacks, sizeof m_auxiliaryReadbacks,
                &m_auxiliaryReadbacksChanged);
  records().Add(kOutputType, &m_output, sizeof m_output, &m_outputChanged);
  records().Add(kCompensationsType, &m_compensations, sizeof m_compensations,
                &m_compensationsChanged);
  records().Add(kPidSetupType, &m_pidSetup, sizeof m_pidSetup, &m_pidSetupChanged);
  SetQueuedCommands(kQueued, sizeof kQueued / sizeof kQueued[0]);
}

R36::~R36() {
  // Queued commands and the service's procedures reach this object until
  // it is retired.
  Retire();
}

// ---------------------------------------------------------------- commands

bool R36::QueueRecord(unsigned char procedure, const unsigned char* image, unsigned length,
                      KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueModelCommand(procedure, image, length, priority, callback);
}

bool R36::SetConfiguration(const R36VariableConfiguration& configuration, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  const KEL_RPC::timespec& period = configuration.period;
  // One second may be given as {1, 0} or as {0, 1000000000}. Other periods must be multiples of
  // 4000 ns: 12000 passes, while 10000 leaves 2000 over and is refused. The lower bound also turns
  // away 0 and negative values, whose remainder can be 0.
  const bool oneSecond = period.tv_sec == 1 && period.tv_nsec == 0;
  const bool ticks = period.tv_sec == 0 && period.tv_nsec % MIN_INT_TIME_NS == 0 &&
                     period.tv_nsec >= MIN_INT_TIME_NS && period.tv_nsec <= MAX_INT_TIME_NS;
  if (!oneSecond && !ticks) return RefuseIllegal(result, "Integration time out of range.");
  // ApplyTriggerMode() gets writable pointers to the trigger fields, so it is given a copy. The
  // tests below apply to the values it leaves, and Forward() sends that copy.
  R36VariableConfiguration copy = configuration;
  // An unknown mode is refused without a text.
  if (!modelchecks::ApplyTriggerMode(copy.triggerMode,
                                     {&copy.startSource, &copy.pauseSource, &copy.stopSource,
                                      &copy.triggerPolarity, nullptr, &copy.burstCount}))
    return RefuseIllegal(result, nullptr);
  if (copy.startSource > 1 || copy.pauseSource > 1 || copy.stopSource > 1)
    return RefuseIllegal(result, "Invalid trigger source.");
  if (copy.triggerPolarity > 1) return RefuseIllegal(result, "Invalid trigger polarity.");
  if (copy.stopCount > 65535 || copy.burstCount > 65535)
    return RefuseIllegal(result, "Invalid burst or stop count.");
  if (copy.calibrationChannel >= 4)
    return RefuseIllegal(result, "Invalid calibration current channel.");
  // Scales from 0 to 2 pass, both ends included. NaN compares false with either limit and so gets
  // through; SetCompensation() writes its test the other way round, which stops it.
  for (float scale : copy.outputScale) {
    // A NaN is passed on.
    if (scale > 2.0f || scale < 0.0f) return RefuseIllegal(result, "Invalid output scale.");
  }
  return Forward(result, [&](AbstractR36* impl) { return impl->SetConfiguration(copy, result); });
}

int16_t R36::SetConfiguration(const R36VariableConfiguration& configuration) {
  // The lambda returns nothing, so a refusal can reach Blocking() only through r, which the
  // synchronous form is given to fill in.
  return Blocking(
      [&](AbstractR36* model, KEL_Return* r) { model->SetConfiguration(configuration, r); });
}

bool R36::SetConfiguration(const R36VariableConfiguration& configuration,
                           KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // The image has the record's in-memory size, the figure the kQueued row also carries. Values are
  // not checked here; that is left to the synchronous form when the row runs.
  unsigned char image[sizeof configuration];
  r36image::Encode(configuration, image);
  return QueueRecord(kSetConfiguration, image, sizeof image, priority, callback);
}

bool R36::SaveConfiguration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR36* impl) { return impl->SaveConfiguration(result); });
}

int16_t R36::SaveConfiguration() {
  return Blocking([&](AbstractR36* model, KEL_Return* r) { model->SaveConfiguration(r); });
}

bool R36::SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueRecord(kSaveConfiguration, nullptr, 0, priority, callback);
}

bool R36::SetOutput(const R36Output& output, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR36* impl) { return impl->SetOutput(output, result); });
}

int16_t R36::SetOutput(const R36Output& output) {
  return Blocking([&](AbstractR36* model, KEL_Return* r) { model->SetOutput(output, r); });
}

bool R36::SetOutput(const R36Output& output, KELMessagePriority priority,
                    void (*callback)(KEL_Return)) {
  unsigned char image[sizeof output];
  r36image::Encode(output, image);
  return QueueRecord(kSetOutput, image, sizeof image, priority, callback);
}

bool R36::Calibrate(int command, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR36* impl) { return impl->Calibrate(command, result); });
}

int16_t R36::Calibrate(int command) {
  return Blocking([&](AbstractR36* model, KEL_Return* r) { model->Calibrate(command, r); });
}

bool R36::ClearCalibration(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR36* impl) { return impl->ClearCalibration(result); });
}

int16_t R36::ClearCalibration() {
  return Blocking([&](AbstractR36* model, KEL_Return* r) { model->ClearCalibration(r); });
}

bool R36::ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueRecord(kClearCalibration, nullptr, 0, priority, callback);
}

bool R36::SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // The channel gains tested are those of range[0], under that block's own channel mask. The calls
  // chain on one check object that was given result, and passed() delivers the verdict.
  const R36CalibrationBlock& first = calibrations.range[0];
  const bool passed = modelchecks::CalibrationCheck(result)
                          .ChannelGains(first.gain, &first.channelMask)
                          .HvDacGain(calibrations.hvDac.gain[0])
                          .HvAdcGain(calibrations.hvAdc.gain[0])
                          .DacGains(calibrations.analogOutput.gain)
                          .AdcGains(calibrations.analogInput.gain)
                          .passed();
  if (!passed) return false;
  return Forward(result,
                 [&](AbstractR36* impl) { return impl->SetCalibration(calibrations, result); });
}

int16_t R36::SetCalibration(const R36Calibrations& calibrations) {
  return Blocking(
      [&](AbstractR36* model, KEL_Return* r) { model->SetCalibration(calibrations, r); });
}

bool R36::SetCalibration(const R36Calibrations& calibrations, KELMessagePriority priority,
                         void (*callback)(KEL_Return)) {
  unsigned char image[sizeof calibrations];
  r36image::Encode(calibrations, image);
  return QueueRecord(kSetCalibration, image, sizeof image, priority, callback);
}

bool R36::SetCompensation(const R36Compensations& compensations, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  // The limits are inclusive, so -2 and 2 pass and 2.5 is refused. The first gain out of range
  // ends the check, before anything is forwarded.
  for (float gain : compensations.gain) {
    // Whatever the mask says; a NaN is not within the limits.
    if (!(gain >= -2.0f && gain <= 2.0f))
      return Refuse(result, KEL_CalibrationOutOfRange, "Compensation gain is out of range.");
  }
  return Forward(result,
                 [&](AbstractR36* impl) { return impl->SetCompensation(compensations, result); });
}

int16_t R36::SetCompensation(const R36Compensations& compensations) {
  return Blocking(
      [&](AbstractR36* model, KEL_Return* r) { model->SetCompensation(compensations, r); });
}

bool R36::SetCompensation(const R36Compensations& compensations, KELMessagePriority priority,
                          void (*callback)(KEL_Return)) {
  unsigned char image[sizeof compensations];
  r36image::Encode(compensations, image);
  return QueueRecord(kSetCompensation, image, sizeof image, priority, callback);
}

bool R36::EnablePid(const R36PidArgs& args, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR36* impl) { return impl->EnablePid(args, result); });
}

int16_t R36::EnablePid(const R36PidArgs& args) {
  return Blocking([&](AbstractR36* model, KEL_Return* r) { model->EnablePid(args, r); });
}

bool R36::EnablePid(const R36PidArgs& args, KELMessagePriority priority,
                    void (*callback)(KEL_Return)) {
  unsigned char image[sizeof args];
  r36image::Encode(args, image);
  return QueueRecord(kEnablePid, image, sizeof image, priority, callback);
}

bool R36::SetPidParameters(const R36PidSetup& setup, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractR36* impl) { return impl->SetPidParameters(setup, result); });
}

int16_t R36::SetPidParameters(const R36PidSetup& setup) {
  return Blocking([&](AbstractR36* model, KEL_Return* r) { model->SetPidParameters(setup, r); });
}

bool R36::SetPidParameters(const R36PidSetup& setup, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) {
  unsigned char image[sizeof setup];
  r36image::Encode(setup, image);
  return QueueRecord(kSetPidParameters, image, sizeof image, priority, callback);
}

// ---------------------------------------------------------------- node

unsigned R36::status() const {
  // The run state from the last status message is laid over the base value: a state of 0x03 sets
  // bits 16 and 17, which is 0x00030000.
  return KELDeviceX5::status() | static_cast<unsigned>(m_runState.load()) << 16;
}

bool R36::ProcessStatus(const DeviceStatus& status) {
  KELDeviceX5::ProcessStatus(status);
  m_runState.store(static_cast<uint8_t>(status.status >> 16));
  return true;
}

void R36::ProcessInitiate(KELLoopInMessage* message) {
  {
    // Latest sample, mark, ring and loan are reset together. The loan pointer must not outlive
    // Clear(), or a late returnDataByType() would hand back a record that is no longer in the
    // ring; with it null, that call leaves the ring alone.
    std::lock_guard<std::mutex> guard(m_dataLock);
    m_data = R36Data{};
    m_dataChanged = false;
    if (m_dataHistory) m_dataHistory->Clear();
    m_lentSample = nullptr;
  }
  // The lock has been released by now, so the reply is not processed under m_dataLock. A null
  // message is accepted and just resets the data.
  if (message) ProcessVoidReturnMessage(message);
}

void R36::ProcessAbort(KELLoopInMessage* message) {
  {
    // An abort empties the ring but leaves m_data and its mark, so data() still returns the last
    // sample.
    std::lock_guard<std::mutex> guard(m_dataLock);
    if (m_dataHistory) m_dataHistory->Clear();
    m_lentSample = nullptr;
  }
  if (message) ProcessVoidReturnMessage(message);
}

void R36::toXML(XMLNode* node, int level) const {
  // The constructor sets m_slaveMode when the device has a parent. Such a device is written at
  // level 1000, whatever level the caller asked for.
  KELDeviceX5ModelBase::toXML(node, m_slaveMode ? 1000 : level);
}

// ---------------------------------------------------------------- device-side records

KEL_Error R36::dataByType(DeviceData* item, unsigned* size) {
  if (!item) return KEL_DataNotCollected;
  if (item->type == kDataType) {
    // The lock covers the choice of sample and its encoding. The caller receives a pointer to
    // m_lentImage, a single buffer, so the image has to be used before the next call overwrites
    // it.
    std::lock_guard<std::mutex> guard(m_dataLock);
    KEL_Error code = None;
    const R36Data* sample = nullptr;
    if (m_dataHistory) {
      // Lent off the ring; the record stays in place until a push reaches
      // it, and the image is what the poster reads.
      m_lentSample = m_dataHistory->Loan();
      if (!m_lentSample) return KEL_DataNotCollected;
      sample = m_lentSample;
      // Asked after Loan(): KEL_MoreQueued tells the caller that the ring still holds samples,
      // None that it is empty.
      code = m_dataHistory->Empty() ? None : KEL_MoreQueued;
    } else {
      // The cleared record that ProcessInitiate() leaves has a zero time and no present bit, so it
      // is reported as not collected. A sample stamped 0 still counts if the bit is set.
      if (m_data.time.tv_sec == 0 && m_data.time.tv_nsec == 0 && !(m_data.status & kSamplePresent))
        return KEL_DataNotCollected;
      sample = &m_data;
    }
    r36image::Encode(*sample, m_lentImage);
    item->value.length = kDataSize;
    item->bytes = m_lentImage;
    if (size) *size = kDataSize;
    return code;
  }
  if (item->type == kConfigurationType && !m_configurationValid.load()) return KEL_DataNotCollected;
  return KELDeviceX5ModelBase::dataByType(item, size);
}

KEL_Error R36::returnDataByType(DeviceData* item) {
  if (!item) return KEL_DataNotCollected;
  if (item->type == kDataType) {
    std::lock_guard<std::mutex> guard(m_dataLock);
    if (m_dataHistory) {
      // m_lentSample is null if an initiate, an abort, a new history or a drain dropped the loan
      // meanwhile, and then nothing is put back. Clearing it afterwards keeps the same loan from
      // being returned twice.
      if (m_lentSample) m_dataHistory->ReturnLoan(m_lentSample);
      m_lentSample = nullptr;
    } else {
      m_dataChanged = true;
    }
    return None;
  }
  if (item->type == kConfigurationType) {
    // A configuration given back is marked new so that it is offered again, but only if one has
    // been stored; otherwise the call succeeds with nothing to do.
    if (m_configurationValid.load()) records().MarkNew(kConfigurationType);
    return None;
  }
  return KELDeviceX5ModelBase::returnDataByType(item);
}

bool R36::dataTypeChanged(KEL_DataTypes type) {
  if (type == kDataType) {
    std::lock_guard<std::mutex> guard(m_dataLock);
    // With a history the answer is true even when the ring is empty; dataByType() then settles it
    // with KEL_DataNotCollected. Without one, the mark is read and cleared under the lock, so a
    // sample is announced once.
    if (m_dataHistory) return true;
    const bool changed = m_dataChanged;
    m_dataChanged = false;
    return changed;
  }
  if (type == kConfigurationType) {
    // The mark is taken before validity is looked at, so it is used up in either case.
    const bool changed = records().TakeChanged(kConfigurationType);
    return changed && m_configurationValid.load();
  }
  return KELDeviceX5ModelBase::dataTypeChanged(type);
}

R36Data R36::data() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_data;
}

R36VariableConfiguration R36::configuration() const {
  // The record starts zeroed, so the caller gets zeros and not stray memory if Read() should write
  // nothing. The getters below follow the same pattern.
  R36VariableConfiguration record{};
  records().Read(kConfigurationType, &record);
  return record;
}

R36Output R36::output() const {
  R36Output record{};
  records().Read(kOutputType, &record);
  return record;
}

R36Calibrations R36::calibrations() const {
  R36Calibrations record{};
  records().Read(kCalibrationsType, &record);
  return record;
}

R36Compensations R36::compensations() const {
  R36Compensations record{};
  records().Read(kCompensationsType, &record);
  return record;
}

R36HardwareConfiguration R36::hardwareConfiguration() const {
  R36HardwareConfiguration record{};
  records().Read(kHardwareConfigurationType, &record);
  return record;
}

R36AuxiliaryReadbacks R36::auxiliaryReadbacks() const {
  R36AuxiliaryReadbacks record{};
  records().Read(kAuxiliaryReadbacksType, &record);
  return record;
}

R36PidSetup R36::pidSetup() const {
  R36PidSetup record{};
  records().Read(kPidSetupType, &record);
  return record;
}

void R36::StoreSample(const R36Data& sample) {
  std::lock_guard<std::mutex> guard(m_dataLock);
  // The latest sample is kept even with a history, so data() works the same in both modes. The
  // result of PushBack() goes to m_dataLoss, whose count samplesLost() reports.
  m_data = sample;
  m_dataChanged = true;
  if (m_dataHistory)
    m_dataLoss.Note(m_dataHistory->PushBack(sample), deviceName(), "sample history");
}

void R36::StoreConfiguration(const R36VariableConfiguration& configuration) {
  // The flag goes up before the store because dataTypeChanged() takes the mark first and checks
  // the flag second; a mark seen with the flag down would be spent without an announcement.
  m_configurationValid.store(true);
  records().Store(kConfigurationType, &configuration);
}

void R36::StoreRecord(KEL_DataTypes type, const void* record) {
  // record must point to the struct that belongs to type, as the casts are unchecked.
  // Configuration and sample are picked out because a plain records().Store() would leave the
  // valid flag down for the one and bypass m_data and the ring for the other.
  if (type == kConfigurationType) {
    StoreConfiguration(*static_cast<const R36VariableConfiguration*>(record));
    return;
  }
  if (type == kDataType) {
    StoreSample(*static_cast<const R36Data*>(record));
    return;
  }
  records().Store(type, record);
}

void R36::SetDataHistory(unsigned capacity) {
  std::lock_guard<std::mutex> guard(m_dataLock);
  // The loan points into the ring about to be destroyed, so it is dropped first. Samples still
  // queued there are discarded, even when the capacity stays the same. If the nothrow allocation
  // gives null, the device runs without a history, as hasDataHistory() shows.
  m_lentSample = nullptr;
  if (capacity == 0)
    m_dataHistory.reset();
  else
    m_dataHistory.reset(new (std::nothrow) CircularBuffer<R36Data>(capacity));
}

bool R36::hasDataHistory() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataHistory != nullptr;
}

unsigned R36::dataHistorySize() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataHistory ? m_dataHistory->Size() : 0;
}

uint64_t R36::samplesLost() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dataLoss.Count();
}

bool R36::DrainHistory(unsigned keep, const std::function<bool(const R36Data&, bool more)>& take) {
  // take runs while m_dataLock is held, so it must not call data(), samplesLost() or another
  // method that locks it: std::mutex is not recursive.
  std::lock_guard<std::mutex> guard(m_dataLock);
  if (!m_dataHistory || m_dataHistory->Empty()) return false;
  m_lentSample = nullptr;
  while (m_dataHistory->Size() > keep) m_dataHistory->PopFront();
  // The oldest samples beyond keep are gone by now, and the rest are offered from the front. Five
  // queued with keep at 3 discards two and calls take with more true, true, false. If take returns
  // false, its sample stays in the ring for a later drain. With keep at 0 nothing is offered, yet
  // the return is still true.
  while (const R36Data* sample = m_dataHistory->Front()) {
    if (!take(*sample, m_dataHistory->Size() > 1)) break;
    m_dataHistory->PopFront();
  }
  return true;
}

// ---------------------------------------------------------------- observer

bool R36Application::ProcessUpdates(KEL_Return* record) {
  if (record && record->DataType == R36::kDataType) {
    auto* item = static_cast<DeviceData*>(record->Data);
    // Decode() gets no length, so this equality test is what keeps it within the image. An item
    // that fails it is skipped but still counted by updateProcessed().
    if (item && item->bytes && item->value.length == R36::kDataSize) {
      R36Data sample;
      r36image::Decode(static_cast<const unsigned char*>(item->bytes), &sample);
      ProcessData(&sample);
    }
    updateProcessed();
    return true;
  }
  // The lambdas cast both pointers without a check, so the struct named in a row must be the one
  // registered under that type in the R36 constructor.
  static const Handler handlers[] = {
      {R36::kConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessVariableConfiguration(
             static_cast<R36VariableConfiguration*>(r));
       }},
      {R36::kCalibrationsType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessCalibration(
             static_cast<R36Calibrations*>(r));
       }},
      {R36::kHardwareConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessHardwareConfiguration(
             static_cast<R36HardwareConfiguration*>(r));
       }},
      {R36::kAuxiliaryReadbacksType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessAuxiliaryReadbacks(
             static_cast<R36AuxiliaryReadbacks*>(r));
       }},
      {R36::kOutputType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessOutput(static_cast<R36Output*>(r));
       }},
      {R36::kCompensationsType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessCompensation(
             static_cast<R36Compensations*>(r));
       }},
      {R36::kPidSetupType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<R36Application*>(self)->ProcessPidSetup(static_cast<R36PidSetup*>(r));
       }},
  };
  return DispatchModelUpdates(record, handlers);
}

// Defaults that ignore the record and return false; a derived observer replaces those it needs.
bool R36Application::ProcessData(R36Data*) { return false; }
bool R36Application::ProcessVariableConfiguration(R36VariableConfiguration*) { return false; }
bool R36Application::ProcessOutput(R36Output*) { return false; }
bool R36Application::ProcessCalibration(R36Calibrations*) { return false; }
bool R36Application::ProcessCompensation(R36Compensations*) { return false; }
bool R36Application::ProcessHardwareConfiguration(R36HardwareConfiguration*) { return false; }
bool R36Application::ProcessAuxiliaryReadbacks(R36AuxiliaryReadbacks*) { return false; }
bool R36Application::ProcessPidSetup(R36PidSetup*) { return false; }

// ---------------------------------------------------------------- channel

R36Channel::R36Channel(const char* name, const char* wire)
    : KELDeviceX5Channel(name, wire, "R36", Counts{10, 4, 0}, true) {}

void R36Channel::ResolveDataTypeAndDirection() {
  // The base resolves the wire name first. The early returns below leave its result standing, and
  // only a upid wire changes it.
  KELDeviceX5Channel::ResolveDataTypeAndDirection();
  // "<type>_<dir>_upid_<anything>": the servo's memory channel.
  const std::string wire = std::string(GetWireName() ? GetWireName() : "").substr(0, 99);
  const size_t first = wire.find('_');
  const size_t second = first == std::string::npos ? first : wire.find('_', first + 1);
  if (second == std::string::npos) return;
  const size_t third = wire.find('_', second + 1);
  if (third == std::string::npos) return;
  // Only the text between the second and third underscores counts. In "ai_in_upid_3" they sit at
  // 2, 5 and 10, so four characters from position 6 are compared and match. "ai_in_upid" has no
  // third underscore and was turned away above.
  if (wire.compare(second + 1, third - second - 1, "upid") != 0) return;
  setMemoryChannel(true);
  setHardwareChannelNumber(0);
}

void R36Channel::SetKELHardware(KELHardware* hardware) {
  // m_device becomes null when the hardware is null or not an R36, while the base is still given
  // the pointer as it came.
  m_device = dynamic_cast<R36*>(hardware);
  KELDeviceX5Channel::SetKELHardware(hardware);
}
