// The R14 electrometer on the board pattern, with its sample ring, fast
// sample formats and external-bias polling.

#include "R14.h"

#include <cstring>

#include "KELUpdateHandlers.h"
#include "ElectrometerCommands.h"
#include "KELBoardSimulators.h"
#include "SampleRing.h"

using namespace electrometer;

namespace {

constexpr KELBoardCommand kTrimOffset{14, "CONFIGURETRIMOFFSET"};
constexpr KELBoardCommand kChargeMonitor{15, "CONFIGURECHARGEMONITOR"};
constexpr KELBoardCommand kCombineRelay{16, "COMBINERELAY"};
constexpr KELBoardCommand kBeamDetect{17, "CONFIGUREBEAMDETECT"};

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

// Copies the bits instead of casting the pointer, because record fields can sit at unaligned
// offsets, such as the current at byte 19.
void PutFloat(unsigned char* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  KELRecordPutLE32(at, bits);
}

}  // namespace

// The exported constants, defined once.
const uint32_t R14::CHANNEL_COUNT;
const uint32_t R14::RANGE_COUNT;
const uint32_t R14::MAX_DATA_BUFFER;

// The first four bytes of the output record hold the float -1 until an output reply overwrites the
// record. The records are served by address, so they must stay members that live as long as the
// board.
R14::R14(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_R14, address, parent, 0),
      m_ring(new SampleRing<KEL_DataR14>(deviceName())) {
  m_output.Update([](KEL_OutputR14& output) { PutFloat(output.bytes, -1.0f); });
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
  ServeRecord(Type(kExternalBiasType), &m_externalBias, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
R14::~R14() { Shutdown(); }

// Puts the record's status byte from bit 16 upwards and sets bits 0 and 16 whatever it holds: a
// record status of 0x40 gives 0x00410001. The base class's status is not consulted.
unsigned R14::status() const {
  KEL_DataR14 data;
  m_data.CopyOut(&data);
  return (static_cast<unsigned>(data.status()) << 16) | 0x10001u;
}

// ---------------------------------------------------------------- commands

#define R14_COMMAND_PAIR(Method, Parameters, Arguments, Command, Payload)                  \
  bool R14::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                              \
  }                                                                                        \
  bool R14::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

// The trailing comma belongs to the expansion, so the parameters join directly onto the priority
// or result parameter. A command without parameters uses the empty macro and leaves no stray
// comma.
#define R14_ARGS(...) __VA_ARGS__,
#define R14_NONE

// Each entry defines an asynchronous and a synchronous method that send the same command and
// payload. The forms with a unit share their command code with the plain ones and differ only in
// payload: SetRange sends one byte, or a float followed by a unit byte.
R14_COMMAND_PAIR(ActuateRelay, R14_ARGS(bool on), on, kActuateRelay, KELPayload().Bool(on))
R14_COMMAND_PAIR(Calibrate, R14_ARGS(bool on), on, kCalibrationInternal, KELPayload().Bool(on))
R14_COMMAND_PAIR(SetCalibrationSource, R14_ARGS(unsigned char source), source, kCalibrationSource,
                 KELPayload().U8(source))
R14_COMMAND_PAIR(RecallCalibration, R14_NONE, , kCalibrationRecall, KELPayload::Empty())
R14_COMMAND_PAIR(SaveCalibration, R14_NONE, , kCalibrationSave, KELPayload::Empty())
R14_COMMAND_PAIR(SetGatePolarity, R14_ARGS(bool polarity), polarity, kGatePolarity,
                 KELPayload().Bool(polarity))
R14_COMMAND_PAIR(SetPeriod, R14_ARGS(float period), period, kGatePeriod, KELPayload().F32(period))
R14_COMMAND_PAIR(SetAcquisitionTime, R14_ARGS(float period, unsigned char unit), period,
                 kGatePeriod, KELPayload().F32(period).U8(unit))
R14_COMMAND_PAIR(SetRange, R14_ARGS(unsigned char range), range, kGateRange, KELPayload().U8(range))
R14_COMMAND_PAIR(SetRange, R14_ARGS(float range, unsigned char unit), range, kGateRange,
                 KELPayload().F32(range).U8(unit))
R14_COMMAND_PAIR(SetBiasMax, R14_ARGS(short volts), volts, kBiasMax, KELPayload().I16(volts))
R14_COMMAND_PAIR(SetBias, R14_ARGS(short volts), volts, kBias, KELPayload().I16(volts))
R14_COMMAND_PAIR(GetCurrent, R14_NONE, , kFetchCurrent, KELPayload::Empty())
R14_COMMAND_PAIR(GetDigital, R14_NONE, , kFetchDigital, KELPayload::Empty())
R14_COMMAND_PAIR(GetExternalBias, R14_NONE, , kFetchExternal, KELPayload::Empty())
R14_COMMAND_PAIR(ConfigureTrimOffset, R14_ARGS(float offset), offset, kTrimOffset,
                 KELPayload().F32(offset))
R14_COMMAND_PAIR(ConfigureChargeMonitor, R14_ARGS(float charge), charge, kChargeMonitor,
                 KELPayload().F32(charge))
R14_COMMAND_PAIR(SetCombineRelay, R14_ARGS(bool on), on, kCombineRelay, KELPayload().Bool(on))
R14_COMMAND_PAIR(SetBeamDetect, R14_ARGS(float level, unsigned int first, unsigned int second),
                 level, kBeamDetect, KELPayload().F32(level).U32(first).U32(second))

#undef R14_COMMAND_PAIR
#undef R14_ARGS
#undef R14_NONE

void R14::SetHVUpdatePeriod(unsigned int ms) {
  {
    // Period and restart change under one lock, so ProcessDeviceActions can't test the new period
    // against the old start. The lock is released before the thread is woken.
    std::lock_guard<std::mutex> guard(m_timerMutex);
    m_timer.ResetTimerExpiration(ms);
    m_timer.ResetTimer();
  }
  // Stored after the timer is ready, so polling that starts on this flag finds the new period. A
  // period of 0 clears it.
  m_deviceActions.store(ms != 0);
  WakeInMessageWait();  // the thread polls from now on
}

// Sends at most one external-bias request per expiry. The timer restarts before the request goes
// out, so the period runs from request to request and not from the reply. No callback is given;
// the reply arrives in ProcessDeviceMessage and updates m_externalBias there.
void R14::ProcessDeviceActions() {
  {
    std::lock_guard<std::mutex> guard(m_timerMutex);
    if (!m_timer.CheckTimerExpired()) return;
    m_timer.ResetTimer();
  }
  GetExternalBias(KEL_PriorityLow, nullptr);
}

// ---------------------------------------------------------------- board slots

void R14::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool R14::GetDataAvailable() { return m_dataAvailable.load(); }

void R14::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("R14", "type");
}

unsigned R14::BufferedSamples() const { return m_ring->Size(); }

unsigned R14::BufferCapacity() const { return m_ring->Capacity(); }

// Sample data is asked of the ring first. Only KEL_NotSupported from the ring falls through to the
// base class; any other code, errors included, is the final answer.
KEL_Error R14::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

// Takes back sample data only, the one type the ring lends. A null pointer or another type gets
// KEL_NotSupported and the ring is not touched.
KEL_Error R14::returnDataByType(DeviceData* data) {
  if (!data || data->type != Type(kDataType)) return KEL_NotSupported;
  return m_ring->GiveBack(data);
}

// While the ring exists, sample data counts as changed on every call, without asking the base
// class or using up the record's own change mark here.
bool R14::dataTypeChanged(KEL_DataTypes type) {
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

// The type is tested first, so device codes 11 to 13 are never looked up among the board codes.
// These sizes must agree with the lengths the reply handlers accept: 4 and 1 bytes for codes 11
// and 12 in ProcessDeviceMessage, the record sizes elsewhere. A device command without a case has
// size 0, while an unknown board command is left to the base class.
unsigned R14::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice) {
    switch (command.code) {
      case 11:
        return 4;
      case 12:
        return 1;
      case 13:
        return KEL_ExternalBiasR14::kSize;
      default:
        return 0;
    }
  }
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputR14::kSize;
    case GETVALUE:
      return KEL_ValueR14::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationR14::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationR14::kSize;
    case SENDIO:
      return KEL_DataR14::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void R14::ProcessDeviceMessage(KELLoopInMessage* message) {
  // The reply is interpreted by the command it answers. Without an outgoing message the code
  // becomes 0, which lands in the default case and is handled as a reply without data.
  KELLoopOutMessage* out = message->GetOutMessage();
  switch (out ? out->GetCommand() : 0) {
    case 11:
      // Codes 11 and 12 share m_readBack, so it holds only the latest of the two replies. A
      // digital reply overwrites just the first byte and leaves the other three from an earlier
      // current, which is why each case delivers with its own length.
      if (TakeReply(message, m_readBack, 4))
        DeliverReply(message, Type(kCurrentType), m_readBack, 4);
      break;
    case 12:
      if (TakeReply(message, m_readBack, 1))
        DeliverReply(message, Type(kDigitalType), m_readBack, 1);
      break;
    case 13:
      ProcessRecordReply(message, m_externalBias, Type(kExternalBiasType));
      break;
    default:
      ProcessVoidReturnMessage(message);
      break;
  }
}

void R14::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(kValueType));
}

void R14::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void R14::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

// Handled by hand and not by ProcessRecordReply, because the sample count in the record also sets
// up the ring before the callback runs. The length is checked first, since Store is given only a
// pointer.
KEL_Return R14::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_OutputR14::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  KEL_OutputR14* delivered = m_output.Store(payload.data);
  m_output.MarkChanged();
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  m_sampleCount = delivered->sampleCount();
  // The new output record stays stored even if the ring can't follow. The callback and the caller
  // then see KEL_AllocationFailed in place of the message's own error code, and the output
  // channels are still notified.
  if (!m_ring->Follow(m_sampleCount)) {
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  message->ProcessCallback(result, KEL_OutputR14::kSize);
  NotifyOutputChannels();
  return result;
}

void R14::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  // A connect record arrives through the same path and is told apart from sample data only by its
  // length, so this test must come before the size check below.
  if (payload.length == kConnectRecordSize) {
    ProcessConnectMessage(message);
    return;
  }
  if (payload.length != KEL_DataR14::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // Must be read before Store replaces the record, or the comparison below would set the new
  // number against itself.
  const uint32_t previous = m_data.Get().sampleNumber();
  KEL_DataR14* delivered = m_data.Store(payload.data);
  const uint32_t number = delivered->sampleNumber();
  // Only samples below the configured count that move forward enter the ring. With a count of 100
  // and a previous number of 5, number 6 is pushed, while a repeated 5 or a 100 is not. A previous
  // number of 0, as after ProcessInitiate, admits whatever lies below the count. Samples kept out
  // are still stored and delivered.
  if (number < m_sampleCount && (previous == 0 || previous < number)) m_ring->Push(*delivered);
  m_data.MarkChanged();
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataR14::kSize);
  NotifyInputChannels();
}

// The layout is chosen by the latest value record, not by the message, so a reply whose length
// doesn't fit that setting is treated as corrupt. A sample accepted here only updates the latest
// record: it is not pushed to the ring, and no callback or channel notification follows from this
// method.
void R14::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  const bool compact = m_value.Get().fastFormat();
  // Compact: a 16-bit word, a 32-bit sum and a status byte, 7 in all. Otherwise the word is at 0,
  // the float current at 6 and the status at 10; bytes 2 to 5 are not read.
  const unsigned expected = compact ? 7 : 11;
  if (payload.length != expected || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const uint16_t word = KELRecordLE16(payload.data);
  uint8_t status;
  uint8_t flag;
  float current;
  if (compact) {
    status = payload.data[6];
    // A clear top bit in the status drops the sample silently, before it can use up a sample
    // number.
    if (!(status & 0x80)) return;
    // The low 14 bits count the readings in the sum and bit 14 is the flag. A word of 0x4004 with
    // a sum of 100 gives flag 1 and a current of 100 / 4 = 25. A count of 0 yields 0 instead of a
    // division by zero.
    const unsigned n = word & 0x3FFF;
    const auto sum = static_cast<int32_t>(KELRecordLE32(payload.data + 2));
    flag = (word >> 14) & 1;
    current = n ? static_cast<float>(sum) / static_cast<float>(n) : 0.0f;
  } else {
    // In this layout the mark for a usable sample is the top bit of the word, not of the status
    // byte.
    if (!(word & 0x8000)) return;
    status = payload.data[10];
    flag = 0;
    current = Float(payload.data + 6);
    m_fastCurrent = current;
  }
  TimeSpec stamp{};
  // Time and number are made here and not taken from the reply, so they count the samples accepted
  // by this method.
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  const uint32_t number = ++m_sampleCounter;
  const uint8_t range = m_output.Get().range();
  // Builds a full record in place from the short reply. The range comes from the latest output
  // record, and the same number goes into both counters at bytes 8 and 12. Bit 0 of the status is
  // forced on, so 0x80 is stored as 0x81.
  m_data.Update([&](KEL_DataR14& data) {
    data.bytes[18] = flag;
    data.bytes[16] = static_cast<unsigned char>(status | 1);
    PutFloat(data.bytes + 19, current);
    KELRecordPutLE32(data.bytes, stamp.seconds);
    KELRecordPutLE32(data.bytes + 4, stamp.nanoseconds);
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    data.bytes[17] = range;
  });
  m_data.MarkChanged();
}

void R14::ProcessInitiate(KELLoopInMessage* message) {
  // Zeroing the record also resets the previous number that ProcessSingleIO compares with, so a
  // new run may start again from a low number. The change mark is then taken so that the blank
  // record doesn't pass for a new sample, and the ring drops the old run's samples.
  m_data.Update([](KEL_DataR14& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- observer

namespace {

// Both dispatchers use this one table, so a new record type needs a single row here to reach the
// application in either way.
const KELUpdateHandler kR14Handlers[] = {
    KELHandler<&R14Application::ProcessData>(R14::kDataType),
    KELHandler<&R14Application::ProcessConfiguration>(R14::kConfigurationType),
    KELHandler<&R14Application::ProcessCalibration>(R14::kCalibrationType),
    KELHandler<&R14Application::ProcessBoardValue>(R14::kValueType),
    KELHandler<&R14Application::ProcessBoardOutput>(R14::kOutputType),
    KELHandler<&R14Application::ProcessExternalBias>(R14::kExternalBiasType),
};

}  // namespace

bool R14Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kR14Handlers);
}

bool R14Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kR14Handlers);
}

// ---------------------------------------------------------------- channel

namespace {

const char* const kRefusal = "Invalid wire assignment in R14 channel %s : %s";

}  // namespace

R14Channel::R14Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

// Hardware of another class leaves m_board null. GetRawUnits tests for that before it reads the
// board.
void R14Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<R14*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void R14Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  if (!std::strstr(wire, "analog_")) RefuseWire(kRefusal);
  setDataType(KEL_ChannelAnalog);
  // The input test comes first, so a wire name holding both "_in" and "_out" becomes an input.
  if (std::strstr(wire, "_in"))
    setDataDirection(KEL_ChannelIn);
  else if (std::strstr(wire, "_out"))
    setDataDirection(KEL_ChannelOut);
  else
    RefuseWire(kRefusal);
  // The bias has no channel number, so it returns before the number is resolved. Range and period
  // wires do go on to that step.
  if (std::strcmp(wire, "analog_out_bias") == 0) {
    m_kind = Bias;
    return;
  }
  if (std::strcmp(wire, "analog_out_range") == 0)
    m_kind = Range;
  else if (std::strcmp(wire, "analog_out_period") == 0)
    m_kind = Period;
  if (!ResolveWireNumber(R14::CHANNEL_COUNT)) RefuseWire(kRefusal);
}

// The result starts zeroed, so a device error or a missing board never gives a stale reading. The
// new-value mark is cleared at the end on those paths too.
KELChannel::KELChannelData R14Channel::GetRawUnits() {
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    data.type = KEL_ChannelAnalog;
    KEL_OutputR14 output;
    m_board->GetLatestOutput(&output);
    // The kind is tested before the direction because range, period and bias are output wires that
    // read back the latest output record. An output wire of no special kind keeps the value 0.
    if (m_kind == Range) {
      data.value.analog = output.range();
    } else if (m_kind == Period) {
      data.value.analog = output.period();
    } else if (m_kind == Bias) {
      data.value.analog = output.bias();
    } else if (dataDirection() == KEL_ChannelIn) {
      KEL_DataR14 latest;
      m_board->GetLatestData(&latest);
      data.value.analog = latest.current();
    }
  }
  ClearNewValueAvailable();
  return data;
}

// The cast works by number, so the channel's own kinds must keep the same values as those in
// electrometer::Kind.
bool R14Channel::SetValue(const KELChannelData& value) {
  return Write(m_board, static_cast<electrometer::Kind>(m_kind), value.value.analog);
}

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeR14Channel(const char* name, const char* wire) {
  return new R14Channel(name, wire);
}

// The comma operator turns the registration into a bool initializer, so it runs during static
// initialization, before a channel can be made through the factory.
const bool registeredR14Channel =
    (KELChannel::RegisterChannelFactory(KEL_R14, &MakeR14Channel), true);

}  // namespace

KEL_REGISTER_BOARD_MODEL(R14, "R14", KEL_R14, nullptr, &SimulateR14)
