/*
 * Templates that give a family of boards their commands, cached records, sample ring and channel
 * access, with the codes, sizes and record types taken from Records. Commands go out through
 * SendCommand, and the replies reach the Process methods, which refresh the cached records and
 * notify the channels. Channels read those cached records instead of asking the board. Full
 * samples may also enter a ring, from which dataByType lends them and to which returnDataByType
 * gives them back. Analog output boards add a ramp, whose steps ProcessDeviceActions sends and
 * whose replies return through ProcessRampResponse.
 */
#ifndef DEVCTL_BOARDS_SAMPLEDBOARD_H
#define DEVCTL_BOARDS_SAMPLEDBOARD_H

// The members of KELSampledBoard, KELAnalogOutputBoard,
// KELSampledApplication and KELAnalogOutputChannel. A model's source
// includes this and instantiates the templates for its records.

#include <cstring>

#include "KELSampledBoard.h"
#include "KELTimer.h"
#include "KELUpdateHandlers.h"
#include "SampleRing.h"

namespace sampledboard {

// A record's short form where it has one, else its full size.
template <class Record, class = void>
struct ShortSize {
  static constexpr unsigned value = Record::kSize;
};
// Chosen only when Record::kShortSize exists: the decltype is then void and matches the default
// argument. Otherwise substitution fails quietly and the primary template answers with kSize.
template <class Record>
struct ShortSize<Record, decltype(void(Record::kShortSize))> {
  static constexpr unsigned value = Record::kShortSize;
};

// The command code comes from Records, so each model gets its own constant while the name text is
// shared.
template <class Records>
constexpr KELBoardCommand kPeriod{Records::CONFIGUREPERIOD, "ConfigurePeriod"};
template <class Records>
constexpr KELBoardCommand kTemperature{Records::FETCHTEMPERATURE, "FETCHTEMPERATURE"};
template <class Records>
constexpr KELBoardCommand kCalibrate{Records::CALIBRATE, "CALIBRATE"};
template <class Records>
constexpr KELBoardCommand kCalibrateClear{Records::CALIBRATECLEAR, "CALIBRATECLEAR"};
template <class Records>
constexpr KELBoardCommand kPolarity{Records::CONFIGUREDIGITALPOLARITY, "CONFIGUREDIGITALPOLARITY"};
template <class Records>
constexpr KELBoardCommand kDigital{Records::OUTPUTDIGITAL, "OUTPUTDIGITAL"};
template <class Records>
constexpr KELBoardCommand kVoltage{Records::OUTPUTVOLTAGE, "OUTPUTVOLTAGE"};
template <class Records>
constexpr KELBoardCommand kDigitalMask{Records::OUTPUTDIGITALMASK, "OUTPUTDIGITALMASK"};

}  // namespace sampledboard

// ---------------------------------------------------------------- sampled board

template <class Records>
KELSampledBoard<Records>::KELSampledBoard(const char* name, KELDeviceTypes type,
                                          unsigned char address, KELHardware* parent)
    : KELBoard(name, type, address, parent, 0), m_ring(new SampleRing<Data>(deviceName())) {
  // The ring was given deviceName() in the initializer list, which works because the KELBoard base
  // is built before the members. The ring keeps only the pointer, so the name must outlive it.
  ServeRecord(Type(Records::kOutputType), &m_output, true);
  ServeRecord(Type(Records::kCalibrationType), &m_calibration, true);
  ServeRecord(Type(Records::kConfigurationType), &m_configuration, true);
  ServeRecord(Type(Records::kValueType), &m_value, true);
  ServeRecord(Type(Records::kDataType), &m_data, true);
}

template <class Records>
KELSampledBoard<Records>::~KELSampledBoard() = default;

// Joins two status words: the base board's as it is, and the latest sample's moved up 16 bits. A
// sample status of 3 adds 0x30000. The sample is copied out first, so the status comes from one
// whole record.
template <class Records>
unsigned KELSampledBoard<Records>::status() const {
  Data data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

template <class Records>
bool KELSampledBoard<Records>::SetPeriod(float period, KELMessagePriority priority,
                                         void (*callback)(KEL_Return)) {
  return SendCommand(sampledboard::kPeriod<Records>, KELPayload().F32(period), priority, callback);
}

template <class Records>
bool KELSampledBoard<Records>::SetPeriod(float period, KEL_Return* result) {
  return SendCommand(sampledboard::kPeriod<Records>, KELPayload().F32(period), result);
}

template <class Records>
bool KELSampledBoard<Records>::GetTemperature(KELMessagePriority priority,
                                              void (*callback)(KEL_Return)) {
  return SendCommand(sampledboard::kTemperature<Records>, KELPayload::Empty(), priority, callback);
}

template <class Records>
bool KELSampledBoard<Records>::GetTemperature(KEL_Return* result) {
  return SendCommand(sampledboard::kTemperature<Records>, KELPayload::Empty(), result);
}

template <class Records>
unsigned KELSampledBoard<Records>::BufferedSamples() const {
  return m_ring->Size();
}

// Only stores the period; nothing is sent until SendPresetParameters runs. A second call before
// that replaces the first.
template <class Records>
void KELSampledBoard<Records>::SetPresetAveragingPeriod(float period) {
  std::lock_guard<std::mutex> guard(m_presetMutex);
  m_presetPeriod = period;
  m_presetPending = true;
}

// Copies the preset under its lock and sends after releasing it, so a caller setting a preset
// never waits on the send. The pending flag stays set, so each later call sends the latest period
// again.
template <class Records>
void KELSampledBoard<Records>::SendPresetParameters() {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, KEL_PriorityNormal, nullptr);
}

// As above, but with the outcome placed in `result`, which is left untouched when no preset was
// ever stored.
template <class Records>
void KELSampledBoard<Records>::SendPresetParameters(KEL_Return* result) {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, result);
}

template <class Records>
void KELSampledBoard<Records>::SetDataAvailable(bool available) {
  m_dataAvailable.store(available);
}

template <class Records>
bool KELSampledBoard<Records>::GetDataAvailable() {
  return m_dataAvailable.load();
}

template <class Records>
void KELSampledBoard<Records>::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute(Records::kName, "type");
}

// Samples come from the ring first. Only KEL_NotSupported, meaning there is no ring, falls through
// to the base class. An empty ring therefore answers KEL_DataNotCollected and does not repeat the
// latest record.
template <class Records>
KEL_Error KELSampledBoard<Records>::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(Records::kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

// The counterpart of dataByType, with the same fall-through. While a ring exists, its refusal of a
// record it did not lend last is the final answer, and the base class is not asked.
template <class Records>
KEL_Error KELSampledBoard<Records>::returnDataByType(DeviceData* data) {
  if (data && data->type == Type(Records::kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

// With a ring, the sample type always counts as changed, even when the ring is empty. The reader
// finds out from dataByType, which then answers KEL_DataNotCollected.
template <class Records>
bool KELSampledBoard<Records>::dataTypeChanged(KEL_DataTypes type) {
  if (type == Type(Records::kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

// Gives the payload size that the reply to `command` carries. The message type is tested first,
// because device command codes are the model's own and must not be matched against the common
// codes in the switch. Among device commands only the temperature request brings data back.
template <class Records>
unsigned KELSampledBoard<Records>::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == Records::FETCHTEMPERATURE ? sizeof(float) : 0;
  switch (command.code) {
    case GETOUTPUT:
      return Output::kSize;
    case GETVALUE:
      return Value::kSize;
    case GETCALIBRATION:
      return Calibration::kSize;
    case GETCONFIGURATION:
      return Configuration::kSize;
    case SENDIO:
      return Data::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// Decodes the four reply bytes, passes the value to TemperatureArrived and then delivers it. The
// delivered value is kept in a member because DeliverReply receives its address, and a local would
// be gone once this handler returns.
template <class Records>
void KELSampledBoard<Records>::ProcessTemperature(KELLoopInMessage* message) {
  unsigned char bytes[sizeof(float)];
  if (!TakeReply(message, bytes, sizeof bytes)) return;
  const float temperature = KELRecordFloat(bytes);
  TemperatureArrived(temperature);
  m_deliveredTemperature = temperature;
  DeliverReply(message, Type(Records::kTemperatureType), &m_deliveredTemperature,
               sizeof m_deliveredTemperature);
}

template <class Records>
void KELSampledBoard<Records>::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(Records::kValueType));
}

template <class Records>
void KELSampledBoard<Records>::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(Records::kCalibrationType));
}

template <class Records>
void KELSampledBoard<Records>::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(Records::kConfigurationType));
}

// The full record, or its short form (where the model has one) over the
// start of the last one.
template <class Records>
KEL_Return KELSampledBoard<Records>::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  // For a model without a short form both comparisons use the same size, so only the full record
  // passes.
  if ((payload.length != Output::kSize &&
       payload.length != sampledboard::ShortSize<Output>::value) ||
      !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  Output* delivered =
      m_output.Update([&](Output& o) { std::memcpy(o.bytes, payload.data, payload.length); });
  KEL_Return result(delivered->bytes, Type(Records::kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  // Matches the ring to the sample count just stored: a changed count empties it, and a count that
  // does not ask for samples drops it. If the allocation fails, the callback sees
  // KEL_AllocationFailed, but the output record stays stored and the channels are still notified.
  if (!m_ring->Follow(delivered->sampleCount())) {
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  // The full size is right even after a short reply, since `delivered` is the merged record.
  message->ProcessCallback(result, Output::kSize);
  m_output.MarkChanged();
  NotifyOutputChannels();
  return result;
}

// The short form carries the board's part (from its sample number on): the
// time is the library's and the sample number the board's.
template <class Records>
void KELSampledBoard<Records>::ProcessSingleIO(KELLoopInMessage* message) {
  // An error reply leaves the last good sample in place and does not wake the input channels.
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  Data* delivered;
  if (payload.length == Data::kShortSize && payload.data) {
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    delivered = m_data.Update([&](Data& data) {
      // The record holds seconds at byte 0, nanoseconds at 4, a sample number at 8 and the board's
      // part from 12. That part begins with the board's own sample number, which the last copy
      // below repeats at byte 8. Samples in this form do not enter the ring.
      std::memcpy(data.bytes + 12, payload.data, Data::kShortSize);
      KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
      KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
      std::memcpy(data.bytes + 8, data.bytes + 12, 4);
    });
  } else if (payload.length == Data::kSize && payload.data) {
    // Read before Store overwrites it: KeepsSample needs both the old and the new sample number,
    // as well as the count, to decide whether this sample belongs in the ring.
    const uint32_t previous = m_data.Get().sampleNumber();
    delivered = m_data.Store(payload.data);
    if (KeepsSample(previous, delivered->sampleNumber(), m_output.Get().sampleCount()))
      m_ring->Push(*delivered);
  } else {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  DeliverReply(message, Type(Records::kDataType), delivered->bytes, Data::kSize);
  NotifyInputChannels();
}

// Forgets the samples from before the initiate: the cached record is zeroed, a change still marked
// for it is taken, and the ring is emptied but keeps its capacity. The base class then handles the
// message itself.
template <class Records>
void KELSampledBoard<Records>::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](Data& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- analog output board

#define KEL_ANALOG_OUTPUT_COMMAND(Method, Parameters, Command, Payload)                    \
  template <class Records>                                                                 \
  bool KELAnalogOutputBoard<Records>::Method(Parameters KELMessagePriority priority,       \
                                             void (*callback)(KEL_Return)) {               \
    return this->SendCommand(sampledboard::Command<Records>, Payload, priority, callback); \
  }                                                                                        \
  template <class Records>                                                                 \
  bool KELAnalogOutputBoard<Records>::Method(Parameters KEL_Return* result) {              \
    return this->SendCommand(sampledboard::Command<Records>, Payload, result);             \
  }
// The trailing comma joins a method's own parameters to the priority or result parameter that
// follows them, and the variadic form lets several parameters travel as one macro argument.
// KEL_ANALOG_OUTPUT_NONE expands to nothing, so no stray comma is left.
#define KEL_ANALOG_OUTPUT_ARGS(...) __VA_ARGS__,
#define KEL_ANALOG_OUTPUT_NONE

// Each use defines two overloads with the same payload, one with a priority and callback and one
// that fills in a KEL_Return. ProcessDeviceMessage reads these payloads back when the reply
// arrives, so a change of layout here must be made there too.
KEL_ANALOG_OUTPUT_COMMAND(SetCalibration, KEL_ANALOG_OUTPUT_ARGS(const Calibration& calibration),
                          kCalibrate, KELPayload().Raw(calibration.bytes, Calibration::kSize))
KEL_ANALOG_OUTPUT_COMMAND(ClearCalibration, KEL_ANALOG_OUTPUT_NONE, kCalibrateClear,
                          KELPayload::Empty())
KEL_ANALOG_OUTPUT_COMMAND(SetInputPolarity,
                          KEL_ANALOG_OUTPUT_ARGS(unsigned char input, unsigned char polarity),
                          kPolarity, KELPayload().U8(input).U8(polarity))
KEL_ANALOG_OUTPUT_COMMAND(SetDigital,
                          KEL_ANALOG_OUTPUT_ARGS(unsigned char channel, unsigned char value),
                          kDigital, KELPayload().U8(channel).U8(value))
KEL_ANALOG_OUTPUT_COMMAND(SetDigitalMask,
                          KEL_ANALOG_OUTPUT_ARGS(unsigned int mask, unsigned int value),
                          kDigitalMask, KELPayload().U32(mask).U32(value))

#undef KEL_ANALOG_OUTPUT_COMMAND
#undef KEL_ANALOG_OUTPUT_ARGS
#undef KEL_ANALOG_OUTPUT_NONE

template <class Records>
bool KELAnalogOutputBoard<Records>::SetAnalog(unsigned char channel, float volts,
                                              KELMessagePriority priority,
                                              void (*callback)(KEL_Return)) {
  // Until a rate has been set there is no ramping, and the voltage goes straight to the board.
  if (!m_ramp.RatesSet())
    return this->SendCommand(sampledboard::kVoltage<Records>, KELPayload().U8(channel).F32(volts),
                             priority, callback);
  Output output;
  this->m_output.CopyOut(&output);
  // A negative `reported` means the output record has not come from the board yet, so its voltages
  // are no starting point for a ramp.
  const bool known = !(output.reported() < 0.0f);
  // A false result with an unknown output leaves the ramp waiting, so the output record is
  // requested at high priority. The channel test is needed because Request also returns false for
  // a channel it does not have.
  if (!m_ramp.Request(channel, volts, priority, callback, known, output.analog(channel)) &&
      !known && channel < Records::kAnalogOutputs)
    this->GetOutput(KEL_PriorityHigh, nullptr);
  this->WakeInMessageWait();  // the first step is due now
  return true;
}

// Sends one voltage directly, with `handler` to receive the reply. ProcessDeviceActions uses it
// for ramp steps; the overload above would treat each step as a new target and restart the ramp.
template <class Records>
bool KELAnalogOutputBoard<Records>::SetAnalog(unsigned char channel, float volts,
                                              KELMessagePriority priority,
                                              void (*callback)(KEL_Return), KELCallback* handler) {
  return this->SendCommand(sampledboard::kVoltage<Records>, KELPayload().U8(channel).F32(volts),
                           priority, callback, handler);
}

template <class Records>
bool KELAnalogOutputBoard<Records>::SetAnalog(unsigned char channel, float volts,
                                              KEL_Return* result) {
  // A direct write replaces a running ramp. Cancelling first makes the channel idle, so no further
  // step overrides this voltage and a late step reply is ignored by Response.
  m_ramp.Cancel(channel);
  return this->SendCommand(sampledboard::kVoltage<Records>, KELPayload().U8(channel).F32(volts),
                           result);
}

template <class Records>
void KELAnalogOutputBoard<Records>::SetRampRate(unsigned channel, float rate) {
  m_ramp.SetRate(channel, rate);
  this->WakeInMessageWait();  // the thread polls from now on
}

template <class Records>
void KELAnalogOutputBoard<Records>::ProcessRampResponse(KEL_Return reply, unsigned char channel) {
  m_ramp.Response(reply, channel);
}

// Apart from the temperature, these replies are not read for new values. The cached calibration,
// configuration and output records are instead brought up to date from the arguments of the
// command that was sent, so channels see the change without another request. Corrupt and
// temperature replies return early; the others end in ProcessVoidReturnMessage.
template <class Records>
void KELAnalogOutputBoard<Records>::ProcessDeviceMessage(KELLoopInMessage* message) {
  using Configuration = typename Records::Configuration;
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{0, nullptr};
  const unsigned char* arg = sent.data;
  // Counting missing data as length 0 lets the length tests below also protect every use of `arg`.
  const unsigned length = arg ? sent.length : 0;
  auto& output = this->m_output;
  switch (code) {
    case Records::CALIBRATE:
      if (length != Calibration::kSize) {
        this->ProcessCorruptMessage(message);
        return;
      }
      this->m_calibration.Store(arg);
      this->m_calibration.MarkChanged();
      break;
    case Records::CONFIGUREDIGITALPOLARITY:
      // Inputs 0 to 7 fit the single polarity byte. Input 3 uses bit 0x08: polarity 1 turns 0x01
      // into 0x09, and polarity 0 turns it back into 0x01.
      if (length >= 2 && arg[0] < 8) {
        this->m_configuration.Update([&](Configuration& c) {
          unsigned char& polarity = c.bytes[Records::kPolarityByte];
          const auto bit = static_cast<unsigned char>(1u << arg[0]);
          polarity = static_cast<unsigned char>(arg[1] ? polarity | bit : polarity & ~bit);
        });
        this->m_configuration.MarkChanged();
      }
      break;
    case Records::FETCHTEMPERATURE:
      this->ProcessTemperature(message);
      return;
    case Records::OUTPUTDIGITAL:
      // The digital count itself sets the whole output byte.
      if (length >= 2 && arg[0] <= Records::kDigitalOutputs) {
        output.Update([&](Output& o) {
          if (arg[0] == Records::kDigitalOutputs) {
            o.bytes[0] = arg[1];
          } else {
            const auto bit = static_cast<unsigned char>(1u << arg[0]);
            o.bytes[0] = static_cast<unsigned char>(arg[1] ? o.bytes[0] | bit : o.bytes[0] & ~bit);
          }
        });
      }
      output.MarkChanged();
      break;
    case Records::OUTPUTVOLTAGE:
      // The payload is a channel byte and a four-byte float, hence at least 5 bytes. In the record
      // the voltages follow the digital byte, so channel 2 is written to bytes 9 to 12.
      if (length >= 5 && arg[0] < Records::kAnalogOutputs)
        output.Update([&](Output& o) { std::memcpy(o.bytes + 1 + 4 * arg[0], arg + 1, 4); });
      output.MarkChanged();
      break;
    case Records::OUTPUTDIGITALMASK: {
      if (length != 8) {
        this->ProcessCorruptMessage(message);
        return;
      }
      // Bits outside DIGOUT_MASK are dropped, so they keep their cached state. If it admits 0x06,
      // then mask 0x06 and value 0x02 turn 0x05 into 0x03: bit 1 is set, bit 2 cleared and bit 0
      // kept.
      const uint32_t mask = KELRecordLE32(arg) & Records::DIGOUT_MASK;
      const uint32_t value = KELRecordLE32(arg + 4);
      output.Update([&](Output& o) {
        o.bytes[0] = static_cast<unsigned char>((value & mask) | (o.bytes[0] & ~mask));
      });
      output.MarkChanged();
      break;
    }
    // A model handles its own codes from the sent arguments alone; the message is still completed
    // below, so ProcessModelCommand need not do it. A reply without its outgoing message also
    // lands here, as code 0.
    default:
      ProcessModelCommand(code, arg, length);
      break;
  }
  this->ProcessVoidReturnMessage(message);
}

template <class Records>
void KELAnalogOutputBoard<Records>::ProcessDeviceActions() {
  // The ramp decides which channels are due and calls back to send each value; the returned bool
  // tells it whether the step went out. The plain callback is null because the requester is told
  // by Response, not by the individual steps.
  m_ramp.Step(CurrentTimeMilliseconds(), [this](unsigned channel, float value,
                                                KELMessagePriority priority) {
    auto* step = new RampCallback<KELAnalogOutputBoard>(this, static_cast<unsigned char>(channel));
    if (SetAnalog(static_cast<unsigned char>(channel), value, priority, nullptr, step)) return true;
    delete step;  // a refused message never reaches its callback object
    return false;
  });
}

// ---------------------------------------------------------------- observer

namespace sampledboard {

// The temperature last: it is not pushed.
template <class Records>
struct Handlers {
  using App = KELSampledApplication<Records>;
  // Counts the leading table entries that ProcessUpdates may use. A new pushed record must go
  // before the temperature, and this number must grow with it.
  static constexpr size_t kPushed = 5;
  static constexpr KELUpdateHandler kTable[] = {
      KELHandler<&App::ProcessBoardOutput>(Records::kOutputType),
      KELHandler<&App::ProcessCalibration>(Records::kCalibrationType),
      KELHandler<&App::ProcessConfiguration>(Records::kConfigurationType),
      KELHandler<&App::ProcessBoardValue>(Records::kValueType),
      KELHandler<&App::ProcessData>(Records::kDataType),
      KELHandler<&App::ProcessBoardTemperature>(Records::kTemperatureType),
  };
};

}  // namespace sampledboard

template <class Records>
bool KELSampledApplication<Records>::ProcessUpdates(KEL_Return* record) {
  using Handlers = sampledboard::Handlers<Records>;
  return DispatchUpdates(record, Handlers::kTable, Handlers::kPushed);
}

// Searches the whole table, so unlike ProcessUpdates it can also dispatch a temperature.
template <class Records>
bool KELSampledApplication<Records>::ProcessSingleUpdate(const KEL_Return* record) {
  using Handlers = sampledboard::Handlers<Records>;
  return DispatchSingleUpdate(record, Handlers::kTable);
}

// ---------------------------------------------------------------- channels

template <class Board>
void KELAnalogOutputChannel<Board>::SetKELHardware(KELHardware* hardware) {
  // Null when the hardware is another kind of board: reads then give zeroed data and SetValue
  // returns false. It is set before the base call so that it is already valid for anything that
  // call runs.
  m_board = dynamic_cast<Board*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

// Takes the channel's type from the start of the wire name, its direction from "_in" or "_out",
// and its number from ResolveWireNumber, limited by what the board has for that type. A name that
// fails any of these tests is refused.
template <class Board>
void KELAnalogOutputChannel<Board>::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  int maximum;
  if (std::strncmp(wire, "analog_", 7) == 0) {
    setDataType(KEL_ChannelAnalog);
    maximum = Board::kAnalogWires;
  } else if (std::strncmp(wire, "digital_", 8) == 0) {
    setDataType(KEL_ChannelDigital);
    maximum = Board::kDigitalWires;
  } else if (std::strncmp(wire, "int_", 4) == 0) {
    setDataType(KEL_ChannelInteger);
    maximum = 1;
  } else {
    // This relies on RefuseWire not returning, since `maximum` has no value on this path.
    RefuseWire(Board::kChannelRefusal);
  }
  if (!std::strstr(wire, "_in") && !std::strstr(wire, "_out")) RefuseWire(Board::kChannelRefusal);
  ResolveDirectionFromWire();
  if (!ResolveWireNumber(maximum)) RefuseWire(Board::kChannelRefusal);
}

// Reads the cached records without sending anything: inputs from the latest sample, outputs from
// the latest output record. With a device error or no board, the data holds only what
// CheckDeviceErrorState put there.
template <class Board>
KELChannel::KELChannelData KELAnalogOutputChannel<Board>::GetRawUnits() {
  using Output = typename Board::Output;
  using Data = typename Board::Data;
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    const int channel = GetHardwareChannelNumber();
    // Wire number 0 names no channel: it reads as nothing set.
    const unsigned mask = channel >= 0 ? 1u << channel : 0u;
    data.type = dataType();
    const bool input = dataDirection() == KEL_ChannelIn;
    if (dataType() == KEL_ChannelDigital) {
      uint8_t bits;
      if (input) {
        Data latest;
        m_board->GetLatestData(&latest);
        bits = latest.digitalInputs();
      } else {
        Output latest;
        m_board->GetLatestOutput(&latest);
        bits = latest.digital();
      }
      // Channel 2 gives mask 0x04, so bits 0x05 read as true and 0x03 as false. Testing `mask`
      // first keeps a zero mask from matching everything.
      data.value.digital = mask && (bits & mask) == mask;
    } else if (dataType() == KEL_ChannelAnalog && channel >= 0) {
      if (input) {
        Data latest;
        m_board->GetLatestData(&latest);
        data.value.analog = latest.analog(static_cast<unsigned>(channel));
      } else {
        Output latest;
        m_board->GetLatestOutput(&latest);
        data.value.analog = latest.analog(static_cast<unsigned>(channel));
      }
    }
  }
  // Cleared on every path, so a failed read also uses up the notification.
  ClearNewValueAvailable();
  return data;
}

// Succeeds only if the command was sent and its result came back as None. Analog writes use the
// KEL_Return overload, so they cancel any ramp on that channel and apply the voltage at once.
// Integer channels cannot be written.
template <class Board>
bool KELAnalogOutputChannel<Board>::SetValue(const KELChannelData& value) {
  const int channel = GetHardwareChannelNumber();
  if (!m_board || channel < 0 || dataDirection() != KEL_ChannelOut) return false;
  KEL_Return result;
  const auto hardware = static_cast<unsigned char>(channel);
  if (dataType() == KEL_ChannelDigital) {
    if (!m_board->SetDigital(hardware, value.value.digital ? 1 : 0, &result)) return false;
    return result.Status == None;
  }
  if (dataType() == KEL_ChannelAnalog) {
    if (!m_board->SetAnalog(hardware, value.value.analog, &result)) return false;
    return result.Status == None;
  }
  return false;
}

#endif
