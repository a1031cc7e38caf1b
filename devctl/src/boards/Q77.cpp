// The Q77 current integrator on the family pattern: capacitor taken over
// from its acknowledged commands, range factors with the programmable gain,
// 32-channel fast updates, the sample ring and external-bias read-back.

#include "Q77.h"

#include <cstring>

#include "KELUpdateHandlers.h"
#include "KELBoardSimulators.h"
#include "KELTrace.h"
#include "QSeriesFamily.h"
#include "SampleRing.h"

namespace {

// Encodes typed commands as a code plus payload, and files the replies in shared records for
// output, value, calibration, configuration, bias and samples. Range factors link these records: a
// stored output or value record leads to new factors, and fast samples multiply raw counts by a
// factor and a calibration gain. Single samples also go to the ring, which is asked for data
// before the base class is. An initiate message empties the sample record and the ring before the
// base handling runs. The observer at the end routes records by type to its handlers.
constexpr KELBoardCommand kActuateRelay{1, "ACTUATERELAY"};
constexpr KELBoardCommand kCalibrationGain{2, "CALIBRATIONGAIN"};
constexpr KELBoardCommand kCalibrationSource{3, "CALIBRATIONSOURCE"};
constexpr KELBoardCommand kCalibrationRcl{4, "CALIBRATIONRCL"};
constexpr KELBoardCommand kCalibrationSave{5, "CALIBRATIONSAVE"};
constexpr KELBoardCommand kAccumulation{6, "CONFIGUREACCUMULATION"};
constexpr KELBoardCommand kCapacitor{7, "CONFIGURECAPACITOR"};
constexpr KELBoardCommand kGatePolarity{8, "CONFIGUREGATEEXTERNALPOLARITY"};
constexpr KELBoardCommand kGatePeriod{10, "CONFIGUREGATEINTERNALPERIOD"};
constexpr KELBoardCommand kGateRange{11, "CONFIGUREGATEINTERNALRANGE"};
constexpr KELBoardCommand kGateReset{12, "CONFIGUREGATEINTERNALRESET"};
constexpr KELBoardCommand kBiasMax{13, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE"};
constexpr KELBoardCommand kBias{14, "CONFIGUREHIVOLTAGEEXTERNALVOLTS"};
constexpr KELBoardCommand kContinuity{15, "CONTINUITY"};
constexpr KELBoardCommand kFetchExternal{17, "FETCHEXTERNAL"};
constexpr KELBoardCommand kProgrammableGain{19, "SETPROGGAIN"};
constexpr KELBoardCommand kConfiguration{21, "SETCONFIGURATION"};
constexpr KELBoardCommand kTriggerConnector{22, "TRIGGERCONNECTOR"};
constexpr KELBoardCommand kSendIO =
    KELBoard::SystemCommand(KELBoard::SENDIO, "SENDIO", KELBoardCommand::AlwaysProcess);

// Fast message layout: flag word at 0, four bytes at 2, 32 two-byte counts at 6 to 69, and the
// status byte at 70. ProcessFastIO indexes by these offsets, so the exact length is checked first.
constexpr unsigned kFastSize = 72;
// Flag bits of the fast message's first word, tested separately: 0x2000 selects the second
// capacitor, and 0x6000 names that capacitor but carries no sample.
constexpr uint16_t kNoSample = 0x4000;
constexpr uint16_t kSecondCapacitor = 0x2000;

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

// Packs 2+2+2+1+1 = 8 bytes. The casts keep the bit pattern of a negative char, so -1 goes out as
// 0xFF.
KELPayload ResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                     char fifth) {
  return KELPayload()
      .U16(first)
      .U16(second)
      .U16(third)
      .U8(static_cast<uint8_t>(fourth))
      .U8(static_cast<uint8_t>(fifth));
}

// Packs 1+1+1+4+1+4+1 = 13 bytes, shared by both SetConfiguration forms. The capacitor must stay
// the first byte, because TakeCapacitor reads it back from byte 0 of the sent message, just as it
// does for SetCapacitor.
KELPayload Configuration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                         unsigned int points, unsigned char polarity, float period,
                         unsigned char unit) {
  return KELPayload()
      .U8(capacitor)
      .U8(mode)
      .U8(static_cast<uint8_t>(trigger))
      .U32(points)
      .U8(polarity)
      .F32(period)
      .U8(unit);
}

// "Digital is padded": the record without its three bytes after the status.
void PlacePadded(KEL_DataQ77& data, const unsigned char* bytes) {
  // Bytes 0 to 16 keep their place, and wire byte 17 lands at record byte 20. Record bytes 17 to
  // 19 are not written and keep what they held.
  std::memcpy(data.bytes, bytes, 17);
  std::memcpy(data.bytes + 20, bytes + 17, KEL_DataQ77::kPaddedSize - 17);
}

}  // namespace

const uint32_t Q77::MAX_DATA_BUFFER;

// Registers the six records under their type codes, so that the reply handlers below can fill them
// and callers can fetch them by type. The ring object is made here, but it is told how many
// samples to follow when an output record arrives.
Q77::Q77(const char* name, unsigned char address, KELHardware* parent)
    : QSeries(name, KEL_Q77, address, parent),
      m_ring(new SampleRing<KEL_DataQ77>(deviceName())),
      m_readback(new qseries::Readback) {
  KELTrace::Line("Testing");
  // Gives both capacitors a usable factor before any value or output reply has come, since a fast
  // sample may be scaled first.
  for (auto& factor : m_factor) factor.store(qseries::RangeFactor(10));
  database().SetEntrySize(KEL_DataQ77::kSize);
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
  ServeRecord(Type(kExternalBiasType), &m_externalBias, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
Q77::~Q77() { Shutdown(); }

// Combines two sources: the base status, and the status of the latest sample record shifted up by
// 16. A sample status of 0x03 adds 0x00030000. It works on a copy of the record, so a later sample
// cannot change it midway.
unsigned Q77::status() const {
  KEL_DataQ77 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

QSERIES_COMMAND_PAIR(Q77, SetCalibrationCurrent, QSERIES_ARGS(unsigned char source),
                     kCalibrationSource, KELPayload().U8(source), false, false)
QSERIES_COMMAND_PAIR(Q77, Calibrate, QSERIES_ARGS(unsigned char gain), kCalibrationGain,
                     KELPayload().U8(gain), false, false)
QSERIES_COMMAND_PAIR(Q77, RecallCalibration, QSERIES_NONE, kCalibrationRcl, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q77, SaveCalibration, QSERIES_NONE, kCalibrationSave, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q77, SetCapacitor, QSERIES_ARGS(unsigned char capacitor), kCapacitor,
                     KELPayload().U8(capacitor), false, false)
QSERIES_COMMAND_PAIR(Q77, SetDeviceMode, QSERIES_ARGS(unsigned char mode), kAccumulation,
                     KELPayload().U8(mode), false, false)
QSERIES_COMMAND_PAIR(Q77, SetGatePolarity, QSERIES_ARGS(unsigned char polarity), kGatePolarity,
                     KELPayload().U8(polarity), false, false)
QSERIES_COMMAND_PAIR(Q77, SetIntegrationPeriod, QSERIES_ARGS(float period, unsigned char unit),
                     kGatePeriod, KELPayload().F32(period).U8(unit), false, false)
QSERIES_COMMAND_PAIR(Q77, SetRange, QSERIES_ARGS(float range, unsigned char unit), kGateRange,
                     KELPayload().F32(range).U8(unit), false, false)
QSERIES_COMMAND_PAIR(Q77, SetResetTime,
                     QSERIES_ARGS(unsigned short first, unsigned short second, unsigned short third,
                                  char fourth, char fifth),
                     kGateReset, ResetTime(first, second, third, fourth, fifth), false, true)
QSERIES_COMMAND_PAIR(Q77, SetTriggerConnector, QSERIES_ARGS(unsigned char connector),
                     kTriggerConnector, KELPayload().U8(connector), false, true)
QSERIES_COMMAND_PAIR(Q77, ActuateRelay, QSERIES_ARGS(bool on), kActuateRelay, KELPayload().Bool(on),
                     false, false)
QSERIES_COMMAND_PAIR(Q77, SetExternalBiasMax, QSERIES_ARGS(short volts), kBiasMax,
                     KELPayload().I16(volts).U16(0), false, true)
QSERIES_COMMAND_PAIR(Q77, SetExternalBias, QSERIES_ARGS(short volts), kBias,
                     KELPayload().I16(volts).U16(0), false, true)
QSERIES_COMMAND_PAIR(Q77, SetContinuity, QSERIES_ARGS(unsigned char mode), kContinuity,
                     KELPayload().U8(mode), false, false)
QSERIES_COMMAND_PAIR(Q77, ReadExternalBias, QSERIES_NONE, kFetchExternal, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q77, SetProgrammableGain, QSERIES_ARGS(unsigned char exponent),
                     kProgrammableGain, KELPayload().U8(exponent), false, false)

bool Q77::SetConfiguration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                           unsigned int points, unsigned char polarity, float period,
                           unsigned char unit, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) {
  // The reply comes back to ProcessDeviceMessage under this command's code, which is how the
  // capacitor sent here reaches the output record.
  return SendCommand(kConfiguration,
                     Configuration(capacitor, mode, trigger, points, polarity, period, unit),
                     priority, callback);
}

bool Q77::SetConfiguration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                           unsigned int points, unsigned char polarity, float period,
                           unsigned char unit, KEL_Return* result) {
  KELTrace::Line("SetConfiguration sync");
  return SendCommand(kConfiguration,
                     Configuration(capacitor, mode, trigger, points, polarity, period, unit),
                     result);
}

// The period is set before the wake-up, so the woken thread works out its next wait from the new
// value and not the old one.
void Q77::SetHVUpdatePeriod(unsigned int ms) {
  m_readback->SetPeriod(ms);
  WakeInMessageWait();  // the thread polls from now on
}

bool Q77::hasDeviceActions() { return m_readback->Enabled(); }

uint32_t Q77::DeviceActionsDueIn() { return m_readback->DueIn(); }

// Queues the read at low priority without a callback. The answer is not awaited here: it arrives
// in ProcessDeviceMessage, which stores it in the external-bias record.
void Q77::ProcessDeviceActions() {
  if (m_readback->Due()) ReadExternalBias(KEL_PriorityLow, nullptr);
}

bool Q77::GetCalibrations() { return ReadCalibrationPair(); }

bool Q77::GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return ReadCalibrationPair(priority, callback);
}

// Builds the sample request with a four-byte zero payload and returns it to the caller; nothing
// here sends it.
KELLoopOutMessage* Q77::GetDeviceIOMessage(KELMessagePriority priority) {
  KELTrace::Line("GetDeviceIOMessage");
  return BuildCommand(kSendIO, KELPayload().U32(0), priority);
}

// ---------------------------------------------------------------- records

void Q77::GetLatestOutput(KEL_OutputQ77* output) const { m_output.CopyOut(output); }

void Q77::GetLatestData(KEL_DataQ77* data) const {
  KELTrace::Line("GetLatestData");
  m_data.CopyOut(data);
}

// Gives 0 for an index above 1, so a caller that scales with it gets zeros instead of reading past
// the two factors.
float Q77::RangeFactor(unsigned capacitor) const {
  return capacitor < 2 ? m_factor[capacitor].load() : 0.0f;
}

// Must run after any change to the value record (full scale) or the output record (gain), as both
// feed the result. Both capacitors are computed at once, because a fast sample names its own
// capacitor and picks the matching factor without further work.
void Q77::UpdateCalibrationFactors() {
  const KEL_ValueQ77 value = m_value.Get();
  const unsigned gain = m_output.Get().gain();
  for (unsigned i = 0; i < 2; ++i)
    m_factor[i].store(qseries::RangeFactor(value.fullScale(i), gain));
}

unsigned Q77::BufferedSamples() const { return m_ring->Size(); }

unsigned Q77::BufferCapacity() const { return m_ring->Capacity(); }

void Q77::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Q77", "type");
}

// For sample data the ring answers first. KEL_NotSupported from it means "not mine" and falls
// through to the single latest record; any other result, errors included, is final.
KEL_Error Q77::dataByType(DeviceData* data, unsigned* size) {
  KELTrace::Line("dataByType");
  if (data && data->type == Type(kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
    // An integration time of zero marks a record with no sample yet. ProcessInitiate zeroes the
    // record, which brings this state back.
    if (m_data.Get().integrationTime() == 0) return KEL_DataNotCollected;
  }
  return KELBoard::dataByType(data, size);
}

// Mirrors dataByType: the ring gets the first chance to take sample data back, and what it does
// not claim goes to the base class. A null request or the external-bias type is refused before
// either is asked.
KEL_Error Q77::returnDataByType(DeviceData* data) {
  KELTrace::Line("returnDataByType");
  if (!data || data->type == Type(kExternalBiasType)) return KEL_NotSupported;
  if (data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

// Once the ring exists, sample data counts as changed on every call, whatever the change flag of
// the latest record says.
bool Q77::dataTypeChanged(KEL_DataTypes type) {
  KELTrace::Line("dataTypeChanged");
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

// Device and system commands are numbered separately, so the type is tested before the code. Of
// the device commands only the bias fetch expects data back; the others expect 0 bytes.
// GETCALIBRATION expects one table, not the pair that is kept.
unsigned Q77::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == kFetchExternal.code ? KEL_ExternalBiasQ77::kSize : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputQ77::kSize;
    case GETVALUE:
      return KEL_ValueQ77::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationQ77::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationQ77::kSize;
    case SENDIO:
      return KEL_DataQ77::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Q77::TakeCapacitor(KELLoopInMessage* message) {
  // The outgoing message must exist, as it is used without a test. ProcessDeviceMessage guarantees
  // that: without one its code is 0, which matches neither capacitor command.
  KELLoopOutMessage* out = message->GetOutMessage();
  const KELLoopMessage::Message sent = out->GetData();
  if (!sent.data || sent.length < 1) return;
  const unsigned char capacitor = sent.data[0];
  // The capacitor is byte 0 of the output record. The change is flagged last, after the factors
  // are recomputed, so whoever reacts to the flag finds both up to date.
  m_output.Update([&](KEL_OutputQ77& output) { output.bytes[0] = capacitor; });
  UpdateCalibrationFactors();
  m_output.MarkChanged();
}

// Replies are told apart by the code of the request they answer. The bias fetch carries a record
// and ends early; the others are handled as plain acknowledgements, with the capacitor taken over
// first so that the output record is current by then.
void Q77::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  if (code == kFetchExternal.code) {
    ProcessRecordReply(message, m_externalBias, Type(kExternalBiasType));
    return;
  }
  if (code == kCapacitor.code || code == kConfiguration.code) TakeCapacitor(message);
  ProcessVoidReturnMessage(message);
}

void Q77::ProcessBoardValue(KELLoopInMessage* message) {
  // A corrupt reply leaves the factors as they are; any other status recomputes them.
  if (ProcessRecordReply(message, m_value, Type(kValueType)).Status != KEL_CorruptMessage)
    UpdateCalibrationFactors();
}

void Q77::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

// Takes the table index from byte 0 of the request, not from the reply. A missing or empty request
// means table 0.
void Q77::ProcessBoardCalibration(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{};
  const unsigned index = sent.data && sent.length ? sent.data[0] : 0;
  const KELLoopMessage::Message payload = message->GetData();
  // Only two tables: another index is as corrupt as a wrong length.
  if (index > 1 || payload.length != KEL_CalibrationQ77::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // Index 0 starts at byte 0 and index 1 directly behind the first table, so one reply replaces
  // its own table and leaves the other alone.
  const unsigned offset = index * KEL_CalibrationQ77::kSize;
  KEL_CalibrationsQ77* delivered = m_calibration.Update([&](KEL_CalibrationsQ77& tables) {
    std::memcpy(tables.bytes + offset, payload.data, KEL_CalibrationQ77::kSize);
  });
  m_calibration.MarkChanged();
  DeliverReply(message, Type(kCalibrationType), delivered->bytes + offset,
               KEL_CalibrationQ77::kSize);
}

KEL_Return Q77::ProcessBoardOutput(KELLoopInMessage* message) {
  const KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_OutputQ77::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  // Stored before the factors are recomputed, because UpdateCalibrationFactors reads the gain from
  // this record.
  KEL_OutputQ77* delivered = m_output.Store(payload.data);
  UpdateCalibrationFactors();
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  // The ring is made once and kept through later changes of the count.
  if (!m_ring->FollowAtMaximum(delivered->triggerPoints())) {
    // A failed allocation changes just the reported result. The new output record stays in force,
    // and the callback and channels are still served.
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  m_output.MarkChanged();
  message->ProcessCallback(result, KEL_OutputQ77::kSize);
  NotifyOutputChannels();
  return result;
}

void Q77::ProcessSingleIO(KELLoopInMessage* message) {
  const KELLoopMessage::Message payload = message->GetData();
  KELTrace::Format("ProcessSingleIO with message length %u", payload.length);
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  // These tests pick a trace line and nothing more. ApplyDataReply deals with the layout, using
  // PlacePadded for the padded size.
  if (payload.length == KEL_DataQ77::kSize - qseries::kHeaderlessSkip)
    KELTrace::Line("No header");
  else if (payload.length == KEL_DataQ77::kSize)
    KELTrace::Line("Has header");
  else if (payload.length == KEL_DataQ77::kPaddedSize)
    KELTrace::Line("Digital is padded");
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  KEL_DataQ77* delivered = qseries::ApplyDataReply(
      m_data, message, stamp, KEL_DataQ77::kPaddedSize, &PlacePadded,
      [&](uint32_t, const KEL_DataQ77& sample) {
        // Lets a sample through when the ring is empty or its number is above the one at the
        // front. With 41 at the front, 42 passes, while 41 or 40 does not, which keeps repeats
        // out.
        m_ring->Push(sample, [&](const SampleRing<KEL_DataQ77>::Ring& ring) {
          return ring.Empty() || ring.Front()->sampleNumber() < sample.sampleNumber();
        });
      });
  // No record back means the reply could not be applied, so nothing is flagged, delivered or
  // notified.
  if (!delivered) {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataQ77::kSize);
  NotifyInputChannels();
}

void Q77::ProcessFastIO(KELLoopInMessage* message) {
  KELTrace::Line("ProcessFastIO");
  const KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kFastSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* raw = payload.data;
  const uint16_t word = KELRecordLE16(raw);
  const unsigned capacitor = (word & kSecondCapacitor) ? 1 : 0;
  // Without a sample just the status byte is refreshed. The counter does not advance and no change
  // is flagged, so the last channel values stand.
  if (word & kNoSample) {
    m_data.Update([&](KEL_DataQ77& data) { data.bytes[16] = raw[70]; });
    return;
  }
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  // Counts on the host, and only messages that carry a sample. The number fills both counter
  // fields of the record and feeds the integration time.
  const uint32_t number = ++m_sampleCounter;
  const KEL_OutputQ77 output = m_output.Get();
  const float time = qseries::IntegrationTime(output.period(), output.subSamples(), number);
  const float factor = m_factor[capacitor].load();
  unsigned char gains[KEL_CalibrationQ77::kSize];
  // Copies out the one table needed. Doing this before the sample record is updated keeps the two
  // updates from nesting.
  m_calibration.Update([&](KEL_CalibrationsQ77& tables) {
    std::memcpy(gains, tables.bytes + capacitor * KEL_CalibrationQ77::kSize, sizeof gains);
  });
  m_data.Update([&](KEL_DataQ77& data) {
    data.bytes[16] = raw[70];
    std::memcpy(data.bytes + 20, raw + 2, 4);
    qseries::Stamp(data.bytes, stamp);
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    qseries::PutFloat(data.bytes + 24, time);
    for (unsigned i = 0; i < kChannels; ++i) {
      // Channel i is read at 6 + 2i and written as a float at 28 + 4i: channel 31 comes from byte
      // 68 and goes to byte 152. With counts 1000, factor 0.5 and gain 2 the result is 1000.
      const float counts = qseries::Short(raw + 6 + 2 * i);
      qseries::PutFloat(data.bytes + 28 + 4 * i, counts * factor * Float(gains + 4 * i));
    }
  });
  m_data.MarkChanged();
}

// Drops the old sample, its change flag and the ring contents before the base class handles the
// message, so no reading from the previous run passes for a new one.
void Q77::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](KEL_DataQ77& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

bool Q77::ProcessData(KEL_Return* result, int count) {
  KELTrace::Line("ProcessData");
  return AnswerDataRequest(result, count, Type(kBufferedDataType));
}

void Q77::ProcessDeviceSpecificAsynchronousDataCollection() {
  KELTrace::Line("ProcessDeviceSpecificAsynchronousDataCollection");
  CollectLoggedRecords(Type(kBufferedDataType), true);
}

// ---------------------------------------------------------------- observer

namespace {

// Both dispatch methods below use this table, so a new record type needs one entry here to reach
// its handler in either.
const KELUpdateHandler kQ77Handlers[] = {
    KELHandler<&Q77Application::ProcessData>(Q77::kDataType),
    KELHandler<&Q77Application::ProcessBoardOutput>(Q77::kOutputType),
    KELHandler<&Q77Application::ProcessCalibration>(Q77::kCalibrationType),
    KELHandler<&Q77Application::ProcessConfiguration>(Q77::kConfigurationType),
    KELHandler<&Q77Application::ProcessBoardValue>(Q77::kValueType),
    KELHandler<&Q77Application::ProcessExternalBias>(Q77::kExternalBiasType),
};

}  // namespace

bool Q77Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kQ77Handlers);
}

bool Q77Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kQ77Handlers);
}

KEL_REGISTER_BOARD_MODEL(Q77, "Q77", KEL_Q77, nullptr, &SimulateQ77)
