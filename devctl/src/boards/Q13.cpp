// The Q13 current integrator on the family pattern: four read-backs handed
// on unkept, two calibration tables, the sample ring and the periodic reads.

#include "Q13.h"

#include <cstring>

#include "KELUpdateHandlers.h"
#include "KELTrace.h"
#include "QSeriesFamily.h"
#include "SampleRing.h"

namespace {

// The commands are constexpr because their codes serve as case labels in SynchronousReplySize and
// ProcessDeviceMessage. Code 15 has no entry in this list.
constexpr KELBoardCommand kCalibrationGain{1, "CALIBRATIONCHARGEGAIN"};
constexpr KELBoardCommand kCalibrationSource{2, "CALIBRATIONCHARGESOURCE"};
constexpr KELBoardCommand kCalibrationRcl{3, "CALIBRATIONRCL"};
constexpr KELBoardCommand kCalibrationSave{4, "CALIBRATIONSAVE"};
constexpr KELBoardCommand kAccumulation{5, "CONFIGUREACCUMULATION"};
constexpr KELBoardCommand kCapacitor{6, "CONFIGURECAPACITOR"};
constexpr KELBoardCommand kGatePolarity{7, "CONFIGUREGATEEXTERNALPOLARITY"};
constexpr KELBoardCommand kGatePeriod{8, "CONFIGUREGATEINTERNALPERIOD"};
constexpr KELBoardCommand kGateRange{9, "CONFIGUREGATEINTERNALRANGE"};
constexpr KELBoardCommand kGateReset{10, "CONFIGUREGATEINTERNALRESET"};
constexpr KELBoardCommand kBiasMax{11, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE"};
constexpr KELBoardCommand kBias{12, "CONFIGUREHIVOLTAGEEXTERNALVOLTS"};
constexpr KELBoardCommand kSignalBiasMax{13, "CONFIGUREHIVOLTAGESIGNALMAXVALUE"};
constexpr KELBoardCommand kSignalBias{14, "CONFIGUREHIVOLTAGESIGNALVOLTS"};
constexpr KELBoardCommand kFetchMonitor{16, "FETCHMONITOR"};
constexpr KELBoardCommand kFetchPressure{17, "FETCHPRESSURE"};
constexpr KELBoardCommand kFetchTemperature{18, "FETCHTEMPERATURE"};
constexpr KELBoardCommand kFetchExternal{19, "FETCHEXTERNAL"};
constexpr KELBoardCommand kFetchSignal{20, "FETCHSIGNAL"};
constexpr KELBoardCommand kFetchDigital{21, "FETCHDIGITAL"};
constexpr KELBoardCommand kCalibrationExternal{22, "CALIBRATIONCHARGEGAINEXTERNAL"};
constexpr KELBoardCommand kCalibrationFactory{23, "CALIBRATIONCHARGEGAINFACTORY"};

// The type numbers of the class are plain integers, while the framework calls want the
// enumeration; the cast is kept in this one place.
KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

// The 36-byte reply has two bytes fewer after the status byte than the
// record; its tail is taken as the record's tail, so the integration time
// and the four currents stay in place, as with the Q77's padded reply.
void PlaceShortened(KEL_DataQ13& data, const unsigned char* bytes) {
  // Reply bytes 0 to 16 keep their place, and byte 17 of the reply lands on byte 19 of the record.
  // With a 36-byte reply the second copy moves 19 bytes and ends at record byte 37. Record bytes
  // 17 and 18 are not written here and keep what the caller had in them.
  std::memcpy(data.bytes, bytes, 17);
  std::memcpy(data.bytes + 19, bytes + 17, KEL_DataQ13::kShortenedSize - 17);
}

}  // namespace

const uint32_t Q13::MAX_DATA_BUFFER;

Q13::Q13(const char* name, unsigned char address, KELHardware* parent)
    : QSeries(name, KEL_Q13, address, parent),
      m_ring(new SampleRing<KEL_DataQ13>(deviceName())),
      m_readback(new qseries::Readback) {
  // Until a value or output reply brings UpdateCalibrationFactors into play, both capacitors work
  // with the factor for a range of 10, so that RangeFactor never reads an unset number.
  for (auto& factor : m_factor) factor.store(qseries::RangeFactor(10));
  // A log entry is as large as one full data record, not the shortened reply, since samples are
  // widened before they are stored.
  database().SetEntrySize(KEL_DataQ13::kSize);
  // These six types have a stored record behind them. Monitor voltage, pressure, temperature and
  // signal bias are missing on purpose of design: their replies are delivered from a shared buffer
  // and not kept as records.
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
  ServeRecord(Type(kExternalBiasType), &m_externalBias, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
Q13::~Q13() { Shutdown(); }

// The status is read from a copy of the latest data record and placed from bit 16 up, above the
// base status: a data status of 0x02 adds 0x00020000.
unsigned Q13::status() const {
  KEL_DataQ13 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

QSERIES_COMMAND_PAIR(Q13, SetCalibrationCurrent, QSERIES_ARGS(unsigned char source),
                     kCalibrationSource, KELPayload().U8(source), false, false)
QSERIES_COMMAND_PAIR(Q13, SetCalibrationCurrent, QSERIES_ARGS(bool on), kCalibrationSource,
                     KELPayload().Bool(on), false, false)
QSERIES_COMMAND_PAIR(Q13, Calibrate, QSERIES_ARGS(unsigned char gain), kCalibrationGain,
                     KELPayload().U8(gain), false, false)
QSERIES_COMMAND_PAIR(Q13, RecallCalibration, QSERIES_NONE, kCalibrationRcl, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q13, SaveCalibration, QSERIES_NONE, kCalibrationSave, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q13, SetCapacitor, QSERIES_ARGS(unsigned char capacitor), kCapacitor,
                     KELPayload().U8(capacitor), false, false)
QSERIES_COMMAND_PAIR(Q13, SetDeviceMode, QSERIES_ARGS(unsigned char mode), kAccumulation,
                     KELPayload().U8(mode), false, false)
QSERIES_COMMAND_PAIR(Q13, SetGatePolarity, QSERIES_ARGS(unsigned char polarity), kGatePolarity,
                     KELPayload().U8(polarity), false, false)
QSERIES_COMMAND_PAIR(Q13, SetIntegrationPeriod, QSERIES_ARGS(float period, unsigned char unit),
                     kGatePeriod, KELPayload().F32(period).U8(unit), false, false)
QSERIES_COMMAND_PAIR(Q13, SetRange, QSERIES_ARGS(float range, unsigned char unit), kGateRange,
                     KELPayload().F32(range).U8(unit), false, false)
QSERIES_COMMAND_PAIR(Q13, SetResetTime,
                     QSERIES_ARGS(unsigned short first, unsigned short second,
                                  unsigned short third),
                     kGateReset, KELPayload().U16(first).U16(second).U16(third), false, true)
QSERIES_COMMAND_PAIR(Q13, SetExternalBiasMax, QSERIES_ARGS(short volts), kBiasMax,
                     KELPayload().I16(volts), false, false)
QSERIES_COMMAND_PAIR(Q13, SetExternalBias, QSERIES_ARGS(short volts), kBias,
                     KELPayload().I16(volts), false, false)
QSERIES_COMMAND_PAIR(Q13, SetSignalBiasMax, QSERIES_ARGS(short volts), kSignalBiasMax,
                     KELPayload().I16(volts), false, false)
QSERIES_COMMAND_PAIR(Q13, SetSignalBias, QSERIES_ARGS(short volts), kSignalBias,
                     KELPayload().I16(volts), false, false)
QSERIES_COMMAND_PAIR(Q13, GetMonitorVoltage, QSERIES_NONE, kFetchMonitor, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q13, GetPressure, QSERIES_NONE, kFetchPressure, KELPayload::Empty(), false,
                     false)
QSERIES_COMMAND_PAIR(Q13, GetTemperature, QSERIES_NONE, kFetchTemperature, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q13, ReadExternalBias, QSERIES_NONE, kFetchExternal, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q13, GetSignalBias, QSERIES_NONE, kFetchSignal, KELPayload::Empty(), false,
                     false)
QSERIES_COMMAND_PAIR(Q13, GetDigital, QSERIES_NONE, kFetchDigital, KELPayload::Empty(), false,
                     false)
QSERIES_COMMAND_PAIR(Q13, CalibrateExternal, QSERIES_ARGS(unsigned char gain, float charge),
                     kCalibrationExternal, KELPayload().U8(gain).F32(charge), false, false)
QSERIES_COMMAND_PAIR(Q13, CalibrateFactory, QSERIES_NONE, kCalibrationFactory, KELPayload::Empty(),
                     false, false)

QSERIES_UNSUPPORTED(Q13, SetConfiguration,
                    QSERIES_ARGS(unsigned char, unsigned char, KELTriggerSource, unsigned int,
                                 unsigned char, float, unsigned char))
QSERIES_UNSUPPORTED(Q13, SetResetTime,
                    QSERIES_ARGS(unsigned short, unsigned short, unsigned short, char, char))
QSERIES_UNSUPPORTED(Q13, SetTriggerConnector, QSERIES_ARGS(unsigned char))

void Q13::SetHVUpdatePeriod(unsigned int ms) {
  // The period is set before the wake, so that the woken thread already finds the new value when
  // it asks whether and when reads are due.
  m_readback->SetPeriod(ms);
  WakeInMessageWait();  // the thread polls from now on
}

bool Q13::hasDeviceActions() { return m_readback->Enabled(); }

uint32_t Q13::DeviceActionsDueIn() { return m_readback->DueIn(); }

// Queues the periodic reads once the period has run out; before that the call does nothing. The
// replies come back through ProcessDeviceMessage like those of a read asked for by a client. The
// reads go out at low priority and without a callback, and the monitor voltage is not among them.
void Q13::ProcessDeviceActions() {
  if (!m_readback->Due()) return;
  ReadExternalBias(KEL_PriorityLow, nullptr);
  GetTemperature(KEL_PriorityLow, nullptr);
  GetPressure(KEL_PriorityLow, nullptr);
  GetSignalBias(KEL_PriorityLow, nullptr);
}

// Both forms leave the reading of the two tables to the family code. The replies arrive one table
// at a time in ProcessBoardCalibration, which sorts them by the index in the command that was
// sent.
bool Q13::GetCalibrations() { return ReadCalibrationPair(); }

bool Q13::GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return ReadCalibrationPair(priority, callback);
}

// ---------------------------------------------------------------- records

void Q13::GetLatestOutput(KEL_OutputQ13* output) const { m_output.CopyOut(output); }

void Q13::GetLatestData(KEL_DataQ13* data) const { m_data.CopyOut(data); }

// There are two capacitors, 0 and 1. A higher index gives 0 instead of reading past the array, so
// a caller that scales with the result gets 0 and no error.
float Q13::RangeFactor(unsigned capacitor) const {
  return capacitor < 2 ? m_factor[capacitor].load() : 0.0f;
}

// Both factors are worked out from one copy of the value record, so they cannot mix the full
// scales of two different replies.
void Q13::UpdateCalibrationFactors() {
  const KEL_ValueQ13 value = m_value.Get();
  for (unsigned i = 0; i < 2; ++i) m_factor[i].store(qseries::RangeFactor(value.fullScale(i)));
}

unsigned Q13::BufferedSamples() const { return m_ring->Size(); }

unsigned Q13::BufferCapacity() const { return m_ring->Capacity(); }

void Q13::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Q13", "type");
}

KEL_Error Q13::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    // The ring is asked first for sample data. KEL_NotSupported is its way of passing, and the
    // request then goes on to the base class; any other result, an error included, is final.
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

// Mirrors dataByType: sample data is offered to the ring first and goes to the base class only
// when the ring passes. The order must stay the same in both, so that a buffer lent by the ring
// finds its way back to it. A null pointer and the external bias type are turned away at once.
KEL_Error Q13::returnDataByType(DeviceData* data) {
  if (!data || data->type == Type(kExternalBiasType)) return KEL_NotSupported;
  if (data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool Q13::dataTypeChanged(KEL_DataTypes type) {
  // Once the ring exists, sample data always counts as changed, and the changed mark of the single
  // stored record is no longer consulted for it.
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned Q13::SynchronousReplySize(const KELBoardCommand& command) const {
  // Device commands are settled before the board codes, because the same number can mean something
  // else in each group. The five listed fetches return 4 bytes; the digital fetch falls under the
  // default with 0, in line with ProcessDeviceMessage, which ends it without data.
  if (command.type == KEL_MessageBoardDevice) {
    switch (command.code) {
      case kFetchMonitor.code:
      case kFetchPressure.code:
      case kFetchTemperature.code:
      case kFetchExternal.code:
      case kFetchSignal.code:
        return 4;
      default:
        return 0;
    }
  }
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputQ13::kSize;
    case GETVALUE:
      return KEL_ValueQ13::kSize;
    case GETCALIBRATION:
      // This is the size of one table, not of the stored pair, because ProcessBoardCalibration
      // delivers only the table that was read.
      return KEL_CalibrationQ13::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationQ13::kSize;
    case SENDIO:
      return KEL_DataQ13::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Q13::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  uint32_t type = 0;
  // Four fetches only choose a type here and share the delivery after the switch; the other cases
  // finish the message themselves and return. A reply without its outgoing message counts as code
  // 0, which matches no case and ends as a reply without data.
  switch (out ? out->GetCommand() : 0) {
    case kFetchMonitor.code:
      type = kMonitorType;
      break;
    case kFetchPressure.code:
      type = kPressureType;
      break;
    case kFetchTemperature.code:
      type = kTemperatureType;
      break;
    case kFetchSignal.code:
      type = kSignalBiasType;
      break;
    case kFetchExternal.code:
      // Unlike the other read-backs, the external bias has a record of its own, so it takes the
      // normal record path and can also be asked for later by type.
      ProcessRecordReply(message, m_externalBias, Type(kExternalBiasType));
      return;
    case kFetchDigital.code:
      KELTrace::Line("ProcessQ13Digital");
      ProcessVoidReturnMessage(message);
      return;
    default:
      ProcessVoidReturnMessage(message);
      return;
  }
  // Nothing is delivered here unless TakeReply accepts the reply. The buffer m_readBack is shared
  // by the four read-backs, so its content lasts only until the next one. It is not m_readback,
  // with a small b, which times the periodic reads.
  if (TakeReply(message, m_readBack, sizeof m_readBack))
    DeliverReply(message, Type(type), m_readBack, sizeof m_readBack);
}

void Q13::ProcessBoardValue(KELLoopInMessage* message) {
  // A corrupt reply leaves the factors alone. Any other status, even an error, works them out
  // again from the record now held.
  if (ProcessRecordReply(message, m_value, Type(kValueType)).Status != KEL_CorruptMessage)
    UpdateCalibrationFactors();
}

void Q13::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

void Q13::ProcessBoardCalibration(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // The table index is taken from the first byte of the command that was sent, and the reply is
  // treated as the bare table. A command without data stands for table 0.
  const KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{};
  const unsigned index = sent.data && sent.length ? sent.data[0] : 0;
  const KELLoopMessage::Message payload = message->GetData();
  // Only two tables: another index is as corrupt as a wrong length.
  if (index > 1 || payload.length != KEL_CalibrationQ13::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // The tables lie one behind the other, so table 0 starts at byte 0 and table 1 at exactly one
  // table size.
  const unsigned offset = index * KEL_CalibrationQ13::kSize;
  // Only the table that was read is overwritten; the other one keeps its bytes through the update.
  KEL_CalibrationsQ13* delivered = m_calibration.Update([&](KEL_CalibrationsQ13& tables) {
    std::memcpy(tables.bytes + offset, payload.data, KEL_CalibrationQ13::kSize);
  });
  m_calibration.MarkChanged();
  DeliverReply(message, Type(kCalibrationType), delivered->bytes + offset,
               KEL_CalibrationQ13::kSize);
}

// Does by hand what ProcessRecordReply does for the other records, because the sample ring has to
// be set up between storing the output and calling back, and a failure there must show in the same
// result.
KEL_Return Q13::ProcessBoardOutput(KELLoopInMessage* message) {
  const KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_OutputQ13::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  // The length was checked above, so the store copies a whole record. The result below points at
  // the stored copy and not into the message.
  KEL_OutputQ13* delivered = m_output.Store(payload.data);
  UpdateCalibrationFactors();
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  // The ring is made once and kept through later changes of the count.
  if (!m_ring->FollowAtMaximum(delivered->triggerPoints())) {
    // A failed allocation changes only the status and the message. The output record stays stored,
    // is marked changed and is still passed to the callback, and the output channels are told as
    // well.
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  m_output.MarkChanged();
  message->ProcessCallback(result, KEL_OutputQ13::kSize);
  NotifyOutputChannels();
  return result;
}

void Q13::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  // The time is taken before the reply is unpacked, so that the stamp lies close to the arrival of
  // the message.
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  // The family code unpacks the reply into m_data. It is given the stamp, the length that marks a
  // shortened reply and the function that spreads such a reply over the record, and it hands
  // samples to the lambda, which passes them on to the ring.
  KEL_DataQ13* delivered = qseries::ApplyDataReply(
      m_data, message, stamp, KEL_DataQ13::kShortenedSize, &PlaceShortened,
      [&](uint32_t, const KEL_DataQ13& sample) {
        m_ring->Push(sample, [&](const SampleRing<KEL_DataQ13>::Ring& ring) {
          // The test holds for an empty ring or for a sample number above that of the front entry.
          // With 12 at the front, 13 passes while 12 and 11 do not, which keeps a repeated sample
          // from entering twice. A count that starts again from a low number therefore needs the
          // ring cleared first, as ProcessInitiate does.
          return ring.Empty() || ring.Front()->sampleNumber() < sample.sampleNumber();
        });
      });
  // A null result means that the reply was not accepted. It is reported as corrupt, without a
  // changed mark and without telling the input channels.
  if (!delivered) {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataQ13::kSize);
  NotifyInputChannels();
}

void Q13::ProcessInitiate(KELLoopInMessage* message) {
  // Order matters here: the record is zeroed first, and taking the changed mark afterwards drops
  // it, so that the blank record is not announced as a new sample. The ring is emptied before the
  // base class handles the message, so old samples are gone by then.
  m_data.Update([](KEL_DataQ13& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

bool Q13::ProcessData(KEL_Return* result, int count) {
  // Logged samples travel under the buffered type, here and in the collection below, which keeps
  // them apart from the single samples that ProcessSingleIO delivers under the data type.
  return AnswerDataRequest(result, count, Type(kBufferedDataType));
}

void Q13::ProcessDeviceSpecificAsynchronousDataCollection() {
  CollectLoggedRecords(Type(kBufferedDataType), true);
}

// ---------------------------------------------------------------- observer

namespace {

// The monitor voltage (91) has no handler.
const KELUpdateHandler kQ13Handlers[] = {
    KELHandler<&Q13Application::ProcessBoardOutput>(Q13::kOutputType),
    KELHandler<&Q13Application::ProcessCalibration>(Q13::kCalibrationType),
    KELHandler<&Q13Application::ProcessConfiguration>(Q13::kConfigurationType),
    KELHandler<&Q13Application::ProcessBoardValue>(Q13::kValueType),
    KELHandler<&Q13Application::ProcessData>(Q13::kDataType),
    KELHandler<&Q13Application::ProcessExternalBias>(Q13::kExternalBiasType),
    KELHandler<&Q13Application::ProcessSignalBias>(Q13::kSignalBiasType),
    KELHandler<&Q13Application::ProcessBoardTemperature>(Q13::kTemperatureType),
    KELHandler<&Q13Application::ProcessBoardPressure>(Q13::kPressureType),
};

}  // namespace

// Both dispatch methods use the same table, so a record reaches the same handler whether it comes
// through the general update or the single one.
bool Q13Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kQ13Handlers);
}

bool Q13Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kQ13Handlers);
}

// The last argument, where the P66 names its simulator function, is null for this board.
KEL_REGISTER_BOARD_MODEL(Q13, "Q13", KEL_Q13, nullptr, nullptr)
