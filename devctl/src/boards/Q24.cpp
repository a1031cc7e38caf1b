// The Q24 current integrator on the family pattern: the ring remade with
// every new trigger-point count, two-channel fast updates and the PID and
// profile read-backs.

#include "Q24.h"

#include <algorithm>
#include <cstring>

#include "KELUpdateHandlers.h"
#include "QSeriesFamily.h"
#include "SampleRing.h"

namespace {

// The codes belong to this model alone: 5, 18, 19 and 20 mean other commands here than on the Q19,
// so entries cannot be copied between the two tables. The codes of the read commands also serve as
// case labels in SynchronousReplySize and ProcessDeviceMessage.
constexpr KELBoardCommand kCalibrationGain{1, "CALIBRATIONGAIN"};
constexpr KELBoardCommand kCalibrationSource{2, "CALIBRATIONSOURCE"};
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
constexpr KELBoardCommand kFetchExternal{15, "FETCHEXTERNAL"};
constexpr KELBoardCommand kFetchDigital{16, "FETCHDIGITAL"};
constexpr KELBoardCommand kConfiguration{18, "SETCONFIGURATION"};
constexpr KELBoardCommand kTriggerConnector{19, "TRIGGERCONNECTOR"};
constexpr KELBoardCommand kPIDSetup{20, "PIDSETUP"};
constexpr KELBoardCommand kPIDSetupRead{21, "PIDSETUPREAD"};
constexpr KELBoardCommand kPID{22, "PID"};
constexpr KELBoardCommand kPIDRead{23, "PIDREAD"};
constexpr KELBoardCommand kProfile{24, "PROFILE"};
constexpr KELBoardCommand kProfileRead{25, "PROFILEREAD"};

// The fast update as ProcessFastIO reads it: a 16-bit word, two 16-bit counts and one closing
// byte, so 2 + 2 * 2 + 1 = 7.
constexpr unsigned kFastSize = 7;
// A single bit of the leading word, tested with a mask, so the other bits may have any value
// beside it.
constexpr uint16_t kNoSample = 0x4000;

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

KELPayload ResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                     char fifth) {
  return KELPayload()
      .U16(first)
      .U16(second)
      .U16(third)
      .U8(static_cast<uint8_t>(fourth))
      .U8(static_cast<uint8_t>(fifth));
}

// The order of the calls is the order of the fields in the payload. The trigger source is narrowed
// to one byte, so its enum values have to stay within 0 to 255, while the point count keeps its
// full 32 bits.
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

// The one 16-bit field, f, sits between the fifth and sixth floats. Moving or widening a field
// shifts everything after it in the payload.
KELPayload PIDSetup(char first, char second, float a, float b, float c, float d, float e,
                    unsigned short f, float g, float h, float i) {
  return KELPayload()
      .U8(static_cast<uint8_t>(first))
      .U8(static_cast<uint8_t>(second))
      .F32(a)
      .F32(b)
      .F32(c)
      .F32(d)
      .F32(e)
      .U16(f)
      .F32(g)
      .F32(h)
      .F32(i);
}

// The 30-byte reply: the record without its two last bytes.
void PlacePartial(KEL_DataQ24& data, const unsigned char* bytes) {
  // The two bytes behind the copied part are not touched here. The source must hold kPartialSize
  // bytes; ProcessSingleIO passes the same constant to ApplyDataReply as the length of this form.
  std::memcpy(data.bytes, bytes, KEL_DataQ24::kPartialSize);
}

}  // namespace

// Needed because ProcessBoardOutput passes the member to std::min, which takes its arguments by
// reference; before C++17 that use requires a definition with storage.
const uint32_t Q24::MAX_DATA_BUFFER;

// The ring object is made once, in the initializer list, and later only resized or cleared, so the
// other methods use it without a null check. As the records are registered by address, they have
// to stay members of the board.
Q24::Q24(const char* name, unsigned char address, KELHardware* parent)
    : QSeries(name, KEL_Q24, address, parent), m_ring(new SampleRing<KEL_DataQ24>(deviceName())) {
  // Starting values, so that fast updates can be scaled before the first value reply arrives;
  // UpdateCalibrationFactors then replaces them with factors from the board's own full scales.
  for (auto& factor : m_factor) factor.store(qseries::RangeFactor(10));
  database().SetEntrySize(KEL_DataQ24::kSize);
  ServeRecord(Type(kDataType), &m_data, true);
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kExternalBiasType), &m_externalBias, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
Q24::~Q24() { Shutdown(); }

// The sample's status fills the upper 16 bits and the board's own the lower ones: a sample status
// of 0x0002 over a board status of 0x0010 gives 0x00020010.
unsigned Q24::status() const {
  KEL_DataQ24 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

QSERIES_COMMAND_PAIR(Q24, SetCalibrationCurrent, QSERIES_ARGS(unsigned char source),
                     kCalibrationSource, KELPayload().U8(source), false, false)
QSERIES_COMMAND_PAIR(Q24, Calibrate, QSERIES_ARGS(unsigned char gain), kCalibrationGain,
                     KELPayload().U8(gain), false, false)
QSERIES_COMMAND_PAIR(Q24, RecallCalibration, QSERIES_NONE, kCalibrationRcl, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q24, SaveCalibration, QSERIES_NONE, kCalibrationSave, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q24, SetCapacitor, QSERIES_ARGS(unsigned char capacitor), kCapacitor,
                     KELPayload().U8(capacitor), false, false)
QSERIES_COMMAND_PAIR(Q24, SetDeviceMode, QSERIES_ARGS(unsigned char mode), kAccumulation,
                     KELPayload().U8(mode), false, false)
QSERIES_COMMAND_PAIR(Q24, SetGatePolarity, QSERIES_ARGS(unsigned char polarity), kGatePolarity,
                     KELPayload().U8(polarity), false, false)
QSERIES_COMMAND_PAIR(Q24, SetIntegrationPeriod, QSERIES_ARGS(float period, unsigned char unit),
                     kGatePeriod, KELPayload().F32(period).U8(unit), false, false)
QSERIES_COMMAND_PAIR(Q24, SetRange, QSERIES_ARGS(float range, unsigned char unit), kGateRange,
                     KELPayload().F32(range).U8(unit), false, false)
QSERIES_COMMAND_PAIR(Q24, SetConfiguration,
                     QSERIES_ARGS(unsigned char capacitor, unsigned char mode,
                                  KELTriggerSource trigger, unsigned int points,
                                  unsigned char polarity, float period, unsigned char unit),
                     kConfiguration,
                     Configuration(capacitor, mode, trigger, points, polarity, period, unit), false,
                     false)
QSERIES_COMMAND_PAIR(Q24, SetResetTime,
                     QSERIES_ARGS(unsigned short first, unsigned short second, unsigned short third,
                                  char fourth, char fifth),
                     kGateReset, ResetTime(first, second, third, fourth, fifth), false, true)
QSERIES_COMMAND_PAIR(Q24, SetTriggerConnector, QSERIES_ARGS(unsigned char connector),
                     kTriggerConnector, KELPayload().U8(connector), false, true)
QSERIES_COMMAND_PAIR(Q24, SetExternalBiasMax, QSERIES_ARGS(short volts), kBiasMax,
                     KELPayload().I16(volts).U16(0), false, true)
QSERIES_COMMAND_PAIR(Q24, SetExternalBias, QSERIES_ARGS(short volts), kBias,
                     KELPayload().I16(volts).U16(0), false, true)
QSERIES_COMMAND_PAIR(Q24, ReadExternalBias, QSERIES_NONE, kFetchExternal, KELPayload::Empty(),
                     false, true)
QSERIES_COMMAND_PAIR(Q24, GetDigital, QSERIES_NONE, kFetchDigital, KELPayload::Empty(), false,
                     false)
QSERIES_COMMAND_PAIR(Q24, SetPIDSetup,
                     QSERIES_ARGS(char first, char second, float a, float b, float c, float d,
                                  float e, unsigned short f, float g, float h, float i),
                     kPIDSetup, PIDSetup(first, second, a, b, c, d, e, f, g, h, i), false, true)
QSERIES_COMMAND_PAIR(Q24, GetPIDSetup, QSERIES_NONE, kPIDSetupRead, KELPayload::Empty(), false,
                     true)
QSERIES_COMMAND_PAIR(Q24, SetPID, QSERIES_ARGS(bool on), kPID, KELPayload().Bool(on), false, true)
QSERIES_COMMAND_PAIR(Q24, GetPID, QSERIES_NONE, kPIDRead, KELPayload::Empty(), false, true)
QSERIES_COMMAND_PAIR(Q24, SetProfile, QSERIES_ARGS(bool on), kProfile, KELPayload().Bool(on), false,
                     true)
QSERIES_COMMAND_PAIR(Q24, GetProfile, QSERIES_NONE, kProfileRead, KELPayload::Empty(), false, true)

bool Q24::GetCalibrations() { return ReadCalibrationPair(); }

bool Q24::GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return ReadCalibrationPair(priority, callback);
}

// ---------------------------------------------------------------- records

void Q24::GetLatestOutput(KEL_OutputQ24* output) const { m_output.CopyOut(output); }

void Q24::GetLatestData(KEL_DataQ24* data) const { m_data.CopyOut(data); }

// Only indexes 0 and 1 have a factor. Any other gives 0, so a caller who multiplies by it gets
// zero and no read goes past the array.
float Q24::RangeFactor(unsigned capacitor) const {
  return capacitor < 2 ? m_factor[capacitor].load() : 0.0f;
}

void Q24::UpdateCalibrationFactors() {
  // Works on one copy of the value record, so both full scales come from the same reply even if
  // another one is stored meanwhile.
  const KEL_ValueQ24 value = m_value.Get();
  for (unsigned i = 0; i < 2; ++i) m_factor[i].store(qseries::RangeFactor(value.fullScale(i)));
}

unsigned Q24::BufferedSamples() const { return m_ring->Size(); }

unsigned Q24::BufferCapacity() const { return m_ring->Capacity(); }

void Q24::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Q24", "type");
}

KEL_Error Q24::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    // The ring is asked first for sample data. KEL_NotSupported is its way of passing the request
    // on, and the base class then serves the single latest record. Any other answer, errors
    // included, is final.
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

KEL_Error Q24::returnDataByType(DeviceData* data) {
  if (!data || data->type == Type(kExternalBiasType)) return KEL_NotSupported;
  if (data->type == Type(kDataType)) {
    // Mirrors dataByType: a block lent by the ring has to go back to the ring, and only what the
    // ring does not take is offered to the base class.
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool Q24::dataTypeChanged(KEL_DataTypes type) {
  // While a ring exists, sample data counts as changed on every call, and the base class is not
  // asked. The other record types still depend on its answer.
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned Q24::SynchronousReplySize(const KELBoardCommand& command) const {
  // Device codes have to be separated from library codes before the switch, as the two are
  // numbered independently. The device sizes are the same constants that ProcessDeviceMessage
  // expects, so a synchronous caller and the reply handler agree on the length. A result of 0
  // stands for a command without a reply body.
  if (command.type == KEL_MessageBoardDevice) {
    switch (command.code) {
      case kFetchExternal.code:
        return KEL_ExternalBiasQ24::kSize;
      case kFetchDigital.code:
        return kDigitalSize;
      case kPIDSetupRead.code:
        return kPIDSetupSize;
      case kPIDRead.code:
        return kPIDStateSize;
      case kProfileRead.code:
        return kProfileSize;
      default:
        return 0;
    }
  }
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputQ24::kSize;
    case GETVALUE:
      return KEL_ValueQ24::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationQ24::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationQ24::kSize;
    case SENDIO:
      return KEL_DataQ24::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Q24::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  unsigned size = 0;
  uint32_t type = 0;
  // The cases for plain read-backs only choose a size and a type; the common line after the switch
  // takes and delivers the bytes. A reply without its outgoing message counts as command 0, which
  // no entry uses, and ends in the default case.
  switch (out ? out->GetCommand() : 0) {
    case kFetchExternal.code:
      // Kept, so that the external bias the poster serves is the board's.
      ProcessRecordReply(message, m_externalBias, Type(kExternalBiasType));
      return;
    case kFetchDigital.code:
      size = kDigitalSize;
      type = kDigitalType;
      break;
    case kPIDSetupRead.code:
      size = kPIDSetupSize;
      type = kPIDSetupType;
      break;
    case kPIDRead.code:
      size = kPIDStateSize;
      type = kPIDStateType;
      break;
    case kProfileRead.code:
      size = kProfileSize;
      type = kExternalBiasType;
      break;
    default:
      ProcessVoidReturnMessage(message);
      return;
  }
  // One buffer serves all these read-backs, so it holds only the latest of them and must be as
  // large as the largest size chosen above. Nothing is delivered if TakeReply refuses the message.
  if (TakeReply(message, m_readBack, size)) DeliverReply(message, Type(type), m_readBack, size);
}

void Q24::ProcessBoardValue(KELLoopInMessage* message) {
  // The factors are derived from the stored value record, so they are renewed only after a reply
  // that was not corrupt; otherwise the earlier factors stay in use.
  if (ProcessRecordReply(message, m_value, Type(kValueType)).Status != KEL_CorruptMessage)
    UpdateCalibrationFactors();
}

// Both calibration indexes fill the one record.
void Q24::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void Q24::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

KEL_Return Q24::ProcessBoardOutput(KELLoopInMessage* message) {
  const KELLoopMessage::Message payload = message->GetData();
  // The length and pointer are checked here because Store is called directly, without
  // ProcessRecordReply. A corrupt message leaves both the record and the ring as they were.
  if (payload.length != KEL_OutputQ24::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  // Has to be read before Store overwrites the record; afterwards the old count could no longer be
  // compared with the new one.
  const uint32_t before = m_output.Get().triggerPoints();
  KEL_OutputQ24* delivered = m_output.Store(payload.data);
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  const uint32_t points = delivered->triggerPoints();
  // The ring is resized only when the count differs, so reading back unchanged settings does not
  // disturb the samples already collected.
  if (points != before) {
    // Keeps decides whether a count gets a ring at all; if not, the capacity is 0. An accepted
    // count is capped, so MAX_DATA_BUFFER + 1 points still give a ring of MAX_DATA_BUFFER entries.
    const unsigned capacity =
        SampleRing<KEL_DataQ24>::Keeps(points) ? std::min<uint32_t>(points, MAX_DATA_BUFFER) : 0;
    if (!m_ring->Resize(capacity)) {
      // The failure replaces the status that came with the message, so the callback and the caller
      // both learn of it. The new output record stays stored and is still announced below.
      result.Status = KEL_AllocationFailed;
      result.Message = "Q24: Could not allocate data buffer.";
    }
  }
  // The ring already has its new size and the record is marked before the callback and the
  // observers run, so that they see settings and buffer in step.
  m_output.MarkChanged();
  message->ProcessCallback(result, KEL_OutputQ24::kSize);
  NotifyOutputChannels();
  return result;
}

void Q24::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  // Copied once before the reply is applied, so that the lambda checks the sample against one
  // fixed count.
  const uint32_t points = m_output.Get().triggerPoints();
  KEL_DataQ24* delivered = qseries::ApplyDataReply(
      m_data, message, stamp, KEL_DataQ24::kPartialSize, &PlacePartial,
      [&](uint32_t previous, const KEL_DataQ24& sample) {
        const uint32_t number = sample.sampleNumber();
        // Only a sample inside the run that moves forward is kept. With 100 points and a previous
        // number of 5, numbers 4, 5 and 100 are dropped and 6 is pushed. A previous number of 0
        // lets any number below the count through, 0 included. With 0 points nothing is pushed.
        if (number >= points || (previous != 0 && previous >= number)) return;
        m_ring->Push(sample);
      });
  if (!delivered) {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  // Delivers the stored record at full size, so a receiver gets the complete layout even when the
  // board sent the 30-byte form.
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataQ24::kSize);
  NotifyInputChannels();
}

// Rebuilds a sample from seven bytes, using the stored output, calibration and range factors for
// what the message lacks. The result goes only into m_data and is marked as changed: no callback
// runs, no observer is notified and the ring is not filled from here.
void Q24::ProcessFastIO(KELLoopInMessage* message) {
  const KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kFastSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* raw = payload.data;
  const uint16_t word = KELRecordLE16(raw);
  // With this bit set there are no counts to use. Only byte 16 of the record is refreshed; the
  // sample counter, the stamp and the change mark stay as they are, so readers are not told of a
  // new sample.
  if (word & kNoSample) {
    m_data.Update([&](KEL_DataQ24& data) { data.bytes[16] = raw[6]; });
    return;
  }
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  // The fast message carries no sample number that is used here, so the board object counts for
  // itself. The value before the increment belongs to this sample.
  const uint32_t number = m_sampleCounter++;
  // Period, subsamples and capacitor are read from one copy, so the time and the scaling of this
  // sample rest on the same settings.
  const KEL_OutputQ24 output = m_output.Get();
  const float time = qseries::IntegrationTime(output.period(), output.subSamples(), number);
  // The capacitor byte comes from the board: one past the two tables keeps
  // the previous currents.
  const unsigned capacitor = output.capacitor();
  const bool known = capacitor < 2;
  const float factor = known ? m_factor[capacitor].load() : 0.0f;
  // Fetched before the update starts, so that the lambda works on m_data alone and needs no other
  // record while it runs.
  const KEL_CalibrationQ24 calibration = m_calibration.Get();
  m_data.Update([&](KEL_DataQ24& data) {
    data.bytes[16] = raw[6];
    qseries::Stamp(data.bytes, stamp);
    // Both number fields of the record get the same count, since there is only one counter to fill
    // them from.
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    qseries::PutFloat(data.bytes + 20, time);
    // The stamp, numbers and time are already written at this point, so a sample with an unknown
    // capacitor still advances; only its currents are carried over.
    if (!known) return;
    for (unsigned i = 0; i < 2; ++i) {
      const float counts = qseries::Short(raw + 2 + 2 * i);
      // Channel 0 is read at offset 2 and written at 24, channel 1 is read at 4 and written at 28.
      // The gain is negated, so the sign turns: 1000 counts with a factor of 0.001 and a gain of 1
      // give -1.0.
      qseries::PutFloat(data.bytes + 24 + 4 * i, counts * factor * -calibration.gain(capacitor, i));
    }
  });
  m_data.MarkChanged();
}

void Q24::ProcessInitiate(KELLoopInMessage* message) {
  // Wiping the record also sets its sample number back to 0, so a new run does not start from the
  // old numbering. The change mark is taken and the ring emptied before the base class goes on, so
  // that nothing of the earlier run is served as new data.
  m_data.Update([](KEL_DataQ24& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

bool Q24::ProcessData(KEL_Return* result, int count) {
  // Answers under the buffered type, the same one used for the logged records below, which keeps
  // batches apart from single samples.
  return AnswerDataRequest(result, count, Type(kBufferedDataType));
}

// The logged records go back as data replies, as on the other family
// members, rather than being dropped unseen.
void Q24::ProcessDeviceSpecificAsynchronousDataCollection() {
  CollectLoggedRecords(Type(kBufferedDataType), true);
}

// ---------------------------------------------------------------- observer

namespace {

// Unlike the Q19 table, this one also routes the external bias, which this model keeps as a record
// of its own. A record type added to the constructor needs a line here too if observers are to
// receive it.
const KELUpdateHandler kQ24Handlers[] = {
    KELHandler<&Q24Application::ProcessData>(Q24::kDataType),
    KELHandler<&Q24Application::ProcessBoardOutput>(Q24::kOutputType),
    KELHandler<&Q24Application::ProcessCalibration>(Q24::kCalibrationType),
    KELHandler<&Q24Application::ProcessConfiguration>(Q24::kConfigurationType),
    KELHandler<&Q24Application::ProcessBoardValue>(Q24::kValueType),
    KELHandler<&Q24Application::ProcessExternalBias>(Q24::kExternalBiasType),
};

}  // namespace

bool Q24Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kQ24Handlers);
}

bool Q24Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kQ24Handlers);
}

// Uses the same model name that toXML writes as the type attribute, so the two have to be changed
// together.
KEL_REGISTER_BOARD_MODEL(Q24, "Q24", KEL_Q24, nullptr, nullptr)
