// The W5 digital I/O board on the board pattern: its command table, the
// replies into latest-value buffers, presets, observer dispatch and channels.

#include "W5.h"

#include <cstring>

#include "KELUpdateHandlers.h"

namespace {

constexpr KELBoardCommand kConfigurePolarity{W5::CONFIGUREPOLARITY, "ConfigurePolarity"};
constexpr KELBoardCommand kFetchTemperature{W5::FETCHTEMPERATURE, "FetchTemperature"};
constexpr KELBoardCommand kOutputDigital{W5::OUTPUTDIGITAL, "OutputDigital"};
constexpr KELBoardCommand kEncoderReset{W5::ENCODERRESET, "EncoderReset"};
constexpr KELBoardCommand kConfigureEncoder{W5::CONFIGUREENCODER, "ConfigureEncoder"};
constexpr KELBoardCommand kOutputDigitalMask{W5::OUTPUTDIGITALMASK, "OUTPUTDIGITALMASK"};

// Shared by both SetEncoderConfiguration overloads, so that the field order on the wire is the
// same whichever one is called.
KELPayload EncoderConfiguration(unsigned char channel, bool indexEnable, bool indexInvert,
                                int value) {
  return KELPayload().U8(channel).Bool(indexEnable).Bool(indexInvert).I32(value);
}

}  // namespace

// The exported constants, defined once.
const uint32_t W5::ENCODER_COUNT;
const uint32_t W5::DIGITAL_COUNT;

W5::W5(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_W5, address, parent, 0) {
  ServeRecord(static_cast<KEL_DataTypes>(kOutputType), &m_output, true);
  ServeRecord(static_cast<KEL_DataTypes>(kCalibrationType), &m_calibration, false);
  ServeRecord(static_cast<KEL_DataTypes>(kConfigurationType), &m_configuration, false);
  ServeRecord(static_cast<KEL_DataTypes>(kValueType), &m_value, true);
  ServeRecord(static_cast<KEL_DataTypes>(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
W5::~W5() { Shutdown(); }

// ---------------------------------------------------------------- commands

bool W5::SetInputPolarity(unsigned char channel, bool polarity, KELMessagePriority priority,
                          void (*callback)(KEL_Return)) {
  return SendCommand(kConfigurePolarity, KELPayload().U8(channel).Bool(polarity), priority,
                     callback);
}

bool W5::SetInputPolarity(unsigned char channel, bool polarity, KEL_Return* result) {
  return SendCommand(kConfigurePolarity, KELPayload().U8(channel).Bool(polarity), result);
}

bool W5::GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCommand(kFetchTemperature, KELPayload::Empty(), priority, callback);
}

bool W5::GetTemperature(KEL_Return* result) {
  return SendCommand(kFetchTemperature, KELPayload::Empty(), result);
}

bool W5::SetDigital(unsigned char channel, bool state, KELMessagePriority priority,
                    void (*callback)(KEL_Return)) {
  return SendCommand(kOutputDigital, KELPayload().U8(channel).Bool(state), priority, callback);
}

bool W5::SetDigital(unsigned char channel, bool state, KEL_Return* result) {
  return SendCommand(kOutputDigital, KELPayload().U8(channel).Bool(state), result);
}

bool W5::ResetEncoder(unsigned char channel, KELMessagePriority priority,
                      void (*callback)(KEL_Return)) {
  return SendCommand(kEncoderReset, KELPayload().U8(channel), priority, callback);
}

bool W5::ResetEncoder(unsigned char channel, KEL_Return* result) {
  return SendCommand(kEncoderReset, KELPayload().U8(channel), result);
}

bool W5::SetEncoderConfiguration(unsigned char channel, bool indexEnable, bool indexInvert,
                                 int value, KELMessagePriority priority,
                                 void (*callback)(KEL_Return)) {
  return SendCommand(kConfigureEncoder,
                     EncoderConfiguration(channel, indexEnable, indexInvert, value), priority,
                     callback);
}

bool W5::SetEncoderConfiguration(unsigned char channel, bool indexEnable, bool indexInvert,
                                 int value, KEL_Return* result) {
  return SendCommand(kConfigureEncoder,
                     EncoderConfiguration(channel, indexEnable, indexInvert, value), result);
}

bool W5::SetDigitalMask(unsigned int first, unsigned int second, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) {
  return SendCommand(kOutputDigitalMask, KELPayload().U32(first).U32(second), priority, callback);
}

bool W5::SetDigitalMask(unsigned int first, unsigned int second, KEL_Return* result) {
  return SendCommand(kOutputDigitalMask, KELPayload().U32(first).U32(second), result);
}

// ---------------------------------------------------------------- presets

void W5::SetPresetEncoderConfiguration(unsigned int channel, bool indexEnable, bool indexInvert) {
  // Also stops a channel number of -1, which W5Channel passes after a cast to unsigned: it arrives
  // as 4294967295 and is ignored.
  if (channel >= ENCODER_COUNT) return;
  std::lock_guard<std::mutex> guard(m_presetMutex);
  // Both halves are written under one lock, so SendPresetParameters cannot pair a new enable flag
  // with an old invert flag.
  m_indexEnable[channel] = Preset{true, static_cast<unsigned char>(indexEnable)};
  m_indexInvert[channel] = Preset{true, static_cast<unsigned char>(indexInvert)};
}

// Sends the stored configuration of each encoder that has one. Every pair is copied under the lock
// and sent after its release, so the mutex is never held during a send. Presets are not cleared,
// so another call sends them again.
void W5::SendPresetParameters() {
  for (unsigned channel = 0; channel < ENCODER_COUNT; ++channel) {
    Preset enable, invert;
    {
      std::lock_guard<std::mutex> guard(m_presetMutex);
      enable = m_indexEnable[channel];
      invert = m_indexInvert[channel];
    }
    if (!enable.isPreset || !invert.isPreset) continue;
    SetEncoderConfiguration(static_cast<unsigned char>(channel), enable.value != 0,
                            invert.value != 0, kPresetEncoderValue, KEL_PriorityNormal, nullptr);
  }
}

// The same walk with `result` passed to each send in turn. It is left untouched when no encoder
// has a preset.
void W5::SendPresetParameters(KEL_Return* result) {
  for (unsigned channel = 0; channel < ENCODER_COUNT; ++channel) {
    Preset enable, invert;
    {
      std::lock_guard<std::mutex> guard(m_presetMutex);
      enable = m_indexEnable[channel];
      invert = m_indexInvert[channel];
    }
    if (!enable.isPreset || !invert.isPreset) continue;
    SetEncoderConfiguration(static_cast<unsigned char>(channel), enable.value != 0,
                            invert.value != 0, kPresetEncoderValue, result);
  }
}

// ---------------------------------------------------------------- board slots

void W5::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool W5::GetDataAvailable() { return m_dataAvailable.load(); }

void W5::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("W5", "type");
}

unsigned W5::SynchronousReplySize(const KELBoardCommand& command) const {
  // Device command codes are the board's own, so they are settled here before the switch on the
  // common codes. Only the temperature request is answered with data; the other device commands
  // expect an empty reply.
  if (command.type == KEL_MessageBoardDevice)
    return command.code == FETCHTEMPERATURE ? sizeof(float) : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputW5::kSize;
    case GETVALUE:
      return KEL_ValueW5::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationW5::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationW5::kSize;
    case SENDIO:
      return KEL_DataW5::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void W5::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // Replies to the write commands only complete their message. Nothing is copied into m_output
  // here, so a digital output channel reads its new state only once ProcessBoardOutput has stored
  // a fresh output record.
  if (!out || out->GetCommand() != FETCHTEMPERATURE) {
    ProcessVoidReturnMessage(message);
    return;
  }
  unsigned char bytes[sizeof(float)];
  // When TakeReply returns false there is no usable value, and the previous temperature stays as
  // it was.
  if (!TakeReply(message, bytes, sizeof bytes)) return;
  // The value is assembled as a little-endian integer and its bits are then copied into the float,
  // so the result does not depend on the host's byte order. The bytes 00 00 C8 41 become
  // 0x41C80000, which is 25.0.
  uint32_t bits = KELRecordLE32(bytes);
  std::memcpy(&m_temperature, &bits, sizeof m_temperature);
  // The address of a member is delivered, not that of a local, so it still points at a live value
  // after this handler returns.
  DeliverReply(message, static_cast<KEL_DataTypes>(kTemperatureType), &m_temperature,
               sizeof m_temperature);
}

void W5::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, static_cast<KEL_DataTypes>(kValueType));
}

void W5::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, static_cast<KEL_DataTypes>(kCalibrationType));
}

void W5::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, static_cast<KEL_DataTypes>(kConfigurationType));
}

KEL_Return W5::ProcessBoardOutput(KELLoopInMessage* message) {
  KEL_Return result =
      ProcessRecordReply(message, m_output, static_cast<KEL_DataTypes>(kOutputType));
  // Output channels are notified only when the reply yielded a record; without one they would
  // announce a new value that is not there.
  if (result.Data) NotifyOutputChannels();
  return result;
}

void W5::ProcessSingleIO(KELLoopInMessage* message) {
  // An always-processed SENDIO: an error reply carries nothing to store.
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KEL_Return result = ProcessRecordReply(message, m_data, static_cast<KEL_DataTypes>(kDataType));
  // Digital inputs and encoder counts both come from this record, so one notification covers both
  // kinds of input channel.
  if (result.Data) NotifyInputChannels();
}

// ---------------------------------------------------------------- observer

namespace {

// Maps each record type to the observer method that receives it. Both dispatch methods below use
// the whole table, temperature included, so a new record type needs just one entry here.
const KELUpdateHandler kW5Handlers[] = {
    KELHandler<&W5Application::ProcessData>(W5::kDataType),
    KELHandler<&W5Application::ProcessConfiguration>(W5::kConfigurationType),
    KELHandler<&W5Application::ProcessCalibration>(W5::kCalibrationType),
    KELHandler<&W5Application::ProcessBoardValue>(W5::kValueType),
    KELHandler<&W5Application::ProcessBoardOutput>(W5::kOutputType),
    KELHandler<&W5Application::ProcessBoardTemperature>(W5::kTemperatureType),
};

}  // namespace

bool W5Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kW5Handlers);
}

bool W5Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kW5Handlers);
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in W5 channel %s : %s";

// Only the exact text "true" counts.
bool AttributeTrue(const XMLNode& element, const char* name) {
  const char* text = element.getAttribute(name);
  return text && std::strcmp(text, "true") == 0;
}

}  // namespace

W5Channel::W5Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void W5Channel::SetKELHardware(KELHardware* hardware) {
  // Null when the hardware is not a W5, in which case reads give zeroed data, writes fail and no
  // encoder preset is stored. It is assigned before the base call so that it is ready for anything
  // that call runs.
  m_board = dynamic_cast<W5*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

// Works out direction, kind, data type and number from the wire name, and refuses a name that fits
// no kind or has a number out of range. For an encoder input it also passes the channel's XML
// settings to the board as a preset.
void W5Channel::ResolveDataTypeAndDirection() {
  ResolveDirectionFromWire();
  const char* wire = GetWireName();
  int maximum;
  // These tests match anywhere in the name, so their order matters: a name that fits more than one
  // takes the first, with the reset wire tried before the others.
  if (std::strstr(wire, "int_out_reset_encoder")) {
    m_kind = EncoderReset;
    setDataType(KEL_ChannelInteger);
    maximum = W5::ENCODER_COUNT;
  } else if (std::strstr(wire, "encoder_in")) {
    m_kind = EncoderInput;
    setDataType(KEL_ChannelInteger);
    maximum = W5::ENCODER_COUNT;
  } else if (std::strstr(wire, "digital")) {
    m_kind = Digital;
    setDataType(KEL_ChannelDigital);
    maximum = W5::DIGITAL_COUNT;
  } else {
    // This relies on RefuseWire not returning, since `maximum` has no value on this path.
    RefuseWire(kRefusal);
  }
  if (!ResolveWireNumber(maximum)) RefuseWire(kRefusal);
  // The board must already be attached, or the settings are dropped. They are only stored here;
  // SendPresetParameters sends them later. A missing attribute counts as false.
  if (m_kind == EncoderInput && m_board) {
    XMLNode element = GetXMLRepresentation();
    m_board->SetPresetEncoderConfiguration(static_cast<unsigned>(GetHardwareChannelNumber()),
                                           AttributeTrue(element, "indexEnable"),
                                           AttributeTrue(element, "indexInvert"));
  }
}

// Answers from the board's cached records and sends nothing. A channel that fits none of the
// branches, such as an encoder reset, keeps its zeroed data.
KELChannel::KELChannelData W5Channel::GetRawUnits() {
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    const int channel = GetHardwareChannelNumber();
    // Wire number 0 names no channel: it reads as nothing set.
    const unsigned mask = channel >= 0 ? 1u << channel : 0u;
    if (m_kind == Digital && dataDirection() == KEL_ChannelIn) {
      KEL_DataW5 latest;
      m_board->GetLatestData(&latest);
      data.type = KEL_ChannelDigital;
      // Channel 5 gives mask 0x20 and reads true only if that bit is set. The leading test makes a
      // zero mask read false, where the comparison alone would be true.
      data.value.digital = mask && (latest.digitalInputs() & mask) == mask;
    } else if (m_kind == Digital) {
      KEL_OutputW5 latest;
      m_board->GetLatestOutput(&latest);
      data.type = KEL_ChannelDigital;
      data.value.digital = mask && (latest.digitalOutputs() & mask) == mask;
    } else if (m_kind == EncoderInput && dataDirection() == KEL_ChannelIn &&
               dataType() == KEL_ChannelInteger) {
      KEL_DataW5 latest;
      m_board->GetLatestData(&latest);
      data.type = KEL_ChannelInteger;
      data.value.integer = channel >= 0 ? latest.encoderCount(static_cast<unsigned>(channel)) : 0;
    }
  }
  // Cleared even when there was a device error or no board, so the same notification is not
  // reported twice.
  ClearNewValueAvailable();
  return data;
}

// A reset channel has nothing to read, so it never reports a new value, even if a board
// notification has marked it.
bool W5Channel::GetNewValueAvailable() {
  if (m_kind == EncoderReset) return false;
  return KELBoardChannel::GetNewValueAvailable();
}

// Writes through the KEL_Return overloads and succeeds only if the command was sent and its status
// is None. Digital inputs and encoder inputs fall through to false.
bool W5Channel::SetValue(const KELChannelData& value) {
  const int channel = GetHardwareChannelNumber();
  if (!m_board || channel < 0) return false;  // wire number 0 names no bit or encoder
  KEL_Return result;
  if (m_kind == Digital && dataDirection() == KEL_ChannelOut && dataType() == KEL_ChannelDigital) {
    if (!m_board->SetDigital(static_cast<unsigned char>(channel), value.value.digital, &result))
      return false;
    return result.Status == None;
  }
  // The written value is not looked at: any write resets the encoder, including a write of 0.
  if (m_kind == EncoderReset) {
    if (!m_board->ResetEncoder(static_cast<unsigned char>(channel), &result)) return false;
    return result.Status == None;
  }
  return false;
}

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeW5Channel(const char* name, const char* wire) { return new W5Channel(name, wire); }

// The comma expression makes the registration run while this constant is initialized at program
// start; the bool itself only gives the call a place to stand.
const bool registeredW5Channel = (KELChannel::RegisterChannelFactory(KEL_W5, &MakeW5Channel), true);

}  // namespace

KEL_REGISTER_BOARD_MODEL(W5, "W5", KEL_W5, nullptr, nullptr)
