// The Q19 current integrator on the family pattern: its own period and
// range without a unit, compensation factors, and trace lines on the
// library's debug log.

#include "Q19.h"

#include <cstring>

#include "KELUpdateHandlers.h"
#include "KELTrace.h"
#include "QSeriesFamily.h"

namespace {

// Each entry ties a command code to its text name. The senders below hand the whole entry to
// SendCommand, while ProcessDeviceMessage and SynchronousReplySize compare only the code. The
// entries are constexpr so that their codes can serve as case labels; a changed code moves the
// outgoing command and the matching reply case together.
constexpr KELBoardCommand kCalibrationGain{1, "CALIBRATIONCHARGEGAIN"};
constexpr KELBoardCommand kCalibrationSource{2, "CALIBRATIONCHARGESOURCE"};
constexpr KELBoardCommand kCalibrationRcl{3, "CALIBRATIONRCL"};
constexpr KELBoardCommand kCalibrationSave{4, "CALIBRATIONSAVE"};
constexpr KELBoardCommand kAveraging{5, "CONFIGUREAVERAGING"};
constexpr KELBoardCommand kCapacitor{6, "CONFIGURECAPACITOR"};
constexpr KELBoardCommand kGatePolarity{7, "CONFIGUREGATEEXTERNALPOLARITY"};
constexpr KELBoardCommand kGatePeriod{8, "CONFIGUREGATEINTERNALPERIOD"};
constexpr KELBoardCommand kGateRange{9, "CONFIGUREGATEINTERNALRANGE"};
constexpr KELBoardCommand kGateReset{10, "CONFIGUREGATEINTERNALRESET"};
constexpr KELBoardCommand kBiasMax{11, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE"};
constexpr KELBoardCommand kBias{12, "CONFIGUREHIVOLTAGEEXTERNALVOLTS"};
// The board answers code 13 under either name; each form keeps its own.
constexpr KELBoardCommand kMonitorAsync{13, "CONFIGUREMONITOR"};
// Spelled without the E that kMonitorAsync has. The text is data handed on with the command, so
// correcting the spelling changes what the synchronous SetMonitor passes on.
constexpr KELBoardCommand kMonitorSync{13, "CONFIGURMONITOR"};
constexpr KELBoardCommand kFetchExternal{15, "FETCHEXTERNAL"};
constexpr KELBoardCommand kFetchDigital{16, "FETCHDIGITAL"};
constexpr KELBoardCommand kPosition{17, "CONFIGUREPOSITION"};
constexpr KELBoardCommand kResolution{18, "CONFIGURERESOLUTION"};
constexpr KELBoardCommand kFrequency{19, "CONFIGUREFREQUENCY"};
constexpr KELBoardCommand kCompensation{20, "CALIBRATIONCOMPENSATIONFACTORS"};

// The record types are compared as plain uint32_t numbers in this file, while the library calls
// take KEL_DataTypes; the conversion is kept in this one place.
KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

// The fields are appended in argument order, the three 16-bit times first and the two single bytes
// last. The casts keep the bit pattern of a char that may be signed: -1 goes out as 255.
KELPayload ResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                     char fifth) {
  return KELPayload()
      .U16(first)
      .U16(second)
      .U16(third)
      .U8(static_cast<uint8_t>(fourth))
      .U8(static_cast<uint8_t>(fifth));
}

// The switch comes first, then all four values of the first array, then all four of the second;
// the arrays are not interleaved. Both pointers must be non-null and lead to at least four floats,
// since the loops read exactly that many.
KELPayload Compensation(bool on, const float* first, const float* second) {
  KELPayload payload;
  payload.Bool(on);
  for (int i = 0; i < 4; ++i) payload.F32(first[i]);
  for (int i = 0; i < 4; ++i) payload.F32(second[i]);
  return payload;
}

// Fills the placer argument of ApplyDataReply, which ProcessSingleIO calls with a partial size of
// 0: this model has no shortened reply form to copy into the record.
void NoThirdForm(KEL_DataQ19&, const unsigned char*) {}

}  // namespace

// Gives the static member its storage; the value stands in the class. Before C++17, a use that
// binds the member to a reference, such as std::min, would not link without such a definition.
const uint32_t Q19::MAX_DATA_BUFFER;

// Each record is registered by the address of its member, under the type number that the reply
// handlers and the observer table also use. The buffered data type is not registered here:
// ProcessData and the logged-record collection pass it on themselves.
Q19::Q19(const char* name, unsigned char address, KELHardware* parent)
    : QSeries(name, KEL_Q19, address, parent) {
  database().SetEntrySize(KEL_DataQ19::kSize);
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
Q19::~Q19() { Shutdown(); }

// Joins two status words: the board's own in the low half and that of the latest sample in the
// high half. With a board status of 0x0001 and a sample status of 0x0003 the result is 0x00030001.
// The sample is read from a local copy, and the cast to unsigned comes before the shift, so the
// high bit is not shifted into a signed value.
unsigned Q19::status() const {
  KEL_DataQ19 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

QSERIES_COMMAND_PAIR(Q19, SetCalibrationCurrent, QSERIES_ARGS(bool on), kCalibrationSource,
                     KELPayload().Bool(on), false, false)
QSERIES_COMMAND_PAIR(Q19, Calibrate, QSERIES_ARGS(unsigned char gain), kCalibrationGain,
                     KELPayload().U8(gain), false, false)
QSERIES_COMMAND_PAIR(Q19, RecallCalibration, QSERIES_NONE, kCalibrationRcl, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q19, SaveCalibration, QSERIES_NONE, kCalibrationSave, KELPayload::Empty(),
                     false, false)
QSERIES_COMMAND_PAIR(Q19, SetAveraging, QSERIES_ARGS(unsigned char first, unsigned char second),
                     kAveraging, KELPayload().U8(first).U8(second), true, false)
QSERIES_COMMAND_PAIR(Q19, SetGatePolarity, QSERIES_ARGS(unsigned char polarity), kGatePolarity,
                     KELPayload().U8(polarity), false, false)
QSERIES_COMMAND_PAIR(Q19, SetIntegrationPeriod, QSERIES_ARGS(float period), kGatePeriod,
                     KELPayload().F32(period), false, false)
QSERIES_COMMAND_PAIR(Q19, SetRange, QSERIES_ARGS(float range), kGateRange, KELPayload().F32(range),
                     false, false)
QSERIES_COMMAND_PAIR(Q19, SetResetTime,
                     QSERIES_ARGS(unsigned short first, unsigned short second, unsigned short third,
                                  char fourth, char fifth),
                     kGateReset, ResetTime(first, second, third, fourth, fifth), false, true)
QSERIES_COMMAND_PAIR(Q19, SetExternalBiasMax, QSERIES_ARGS(short volts), kBiasMax,
                     KELPayload().I16(volts), false, false)
QSERIES_COMMAND_PAIR(Q19, SetExternalBias, QSERIES_ARGS(short volts), kBias,
                     KELPayload().I16(volts), false, false)
QSERIES_COMMAND_PAIR(Q19, GetExternalBias, QSERIES_NONE, kFetchExternal, KELPayload::Empty(), false,
                     false)
QSERIES_COMMAND_PAIR(Q19, GetDigital, QSERIES_NONE, kFetchDigital, KELPayload::Empty(), false,
                     false)
QSERIES_COMMAND_PAIR(Q19, SetPosition, QSERIES_ARGS(short position, unsigned char axis), kPosition,
                     KELPayload().I16(position).U8(axis), true, false)
QSERIES_COMMAND_PAIR(Q19, SetResolution, QSERIES_ARGS(unsigned char resolution), kResolution,
                     KELPayload().U8(resolution), true, false)
QSERIES_COMMAND_PAIR(Q19, SetFrequencyMode, QSERIES_ARGS(unsigned char mode), kFrequency,
                     KELPayload().U8(mode), true, false)

QSERIES_UNSUPPORTED(Q19, SetDeviceMode, QSERIES_ARGS(unsigned char))
QSERIES_UNSUPPORTED(Q19, SetIntegrationPeriod, QSERIES_ARGS(float, unsigned char))
QSERIES_UNSUPPORTED(Q19, SetRange, QSERIES_ARGS(float, unsigned char))
QSERIES_UNSUPPORTED(Q19, SetConfiguration,
                    QSERIES_ARGS(unsigned char, unsigned char, KELTriggerSource, unsigned int,
                                 unsigned char, float, unsigned char))
QSERIES_UNSUPPORTED(Q19, SetTriggerConnector, QSERIES_ARGS(unsigned char))

bool Q19::SetCalibrationCurrent(unsigned char source, KELMessagePriority priority,
                                void (*callback)(KEL_Return)) {
  // Shares its command with the bool form made by the macro above; the type of the argument
  // decides which one runs. This one sends the source as a byte, so numbers other than 0 and 1 can
  // be sent.
  KELTrace::Line("SetCalibrationCurrent async");
  return SendCommand(kCalibrationSource, KELPayload().U8(source), priority, callback);
}

bool Q19::SetCalibrationCurrent(unsigned char source, KEL_Return* result) {
  KELTrace::Line("SetCalibrationCurrent sync");
  return SendCommand(kCalibrationSource, KELPayload().U8(source), result);
}

// Both forms of SetCapacitor send the same one-byte payload and differ only in how the outcome
// comes back: here through the callback, below through the result pointer.
bool Q19::SetCapacitor(unsigned char capacitor, KELMessagePriority priority,
                       void (*callback)(KEL_Return)) {
  KELTrace::Line("SetCapacitor async");
  return SendCommand(kCapacitor, KELPayload().U8(capacitor), priority, callback);
}

bool Q19::SetCapacitor(unsigned char capacitor, KEL_Return* result) {
  KELTrace::Line("SetCapacitor sync");
  return SendCommand(kCapacitor, KELPayload().U8(capacitor), result);
}

// Takes the asynchronous entry for code 13. The two forms of SetMonitor must not be merged onto
// one entry, because their texts differ.
bool Q19::SetMonitor(unsigned char monitor, KELMessagePriority priority,
                     void (*callback)(KEL_Return)) {
  return SendCommand(kMonitorAsync, KELPayload().U8(monitor), priority, callback);
}

bool Q19::SetMonitor(unsigned char monitor, KEL_Return* result) {
  return SendCommand(kMonitorSync, KELPayload().U8(monitor), result);
}

// Null arrays are refused: there would be no factors to send.
bool Q19::SetCalibrationCompensationFactors(bool on, const float* first, const float* second,
                                            KELMessagePriority priority,
                                            void (*callback)(KEL_Return)) {
  // Has to come before Compensation, which reads four floats through each pointer without a check
  // of its own.
  if (!first || !second) return false;
  SendCommand(kCompensation, Compensation(on, first, second), priority, callback);
  return true;
}

bool Q19::SetCalibrationCompensationFactors(bool on, const float* first, const float* second,
                                            KEL_Return* result) {
  // A refused call returns before anything is written to the result, so the return value has to be
  // looked at before the result is read.
  if (!first || !second) return false;
  return SendCommand(kCompensation, Compensation(on, first, second), result);
}

// ---------------------------------------------------------------- records

void Q19::toXML(XMLNode* element, int level) const {
  // The base class writes its part first and the model name is set last, so that Q19 is what
  // remains under the type attribute.
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Q19", "type");
}

// This override and the two after it add only a trace line. Lending, taking back and change tests
// stay with KELBoard, which works on the records registered in the constructor; no sample ring is
// involved in this model.
KEL_Error Q19::dataByType(DeviceData* data, unsigned* size) {
  KELTrace::Line("dataByType");
  return KELBoard::dataByType(data, size);
}

KEL_Error Q19::returnDataByType(DeviceData* data) {
  KELTrace::Line("returnDataByType");
  return KELBoard::returnDataByType(data);
}

bool Q19::dataTypeChanged(KEL_DataTypes type) {
  KELTrace::Line("dataTypeChanged");
  return KELBoard::dataTypeChanged(type);
}

unsigned Q19::SynchronousReplySize(const KELBoardCommand& command) const {
  // The command type has to be tested before the code, because device commands and library
  // commands are numbered separately. Of the device commands, only the external read has a reply
  // body. It is sized as a configuration record, in step with ProcessDeviceMessage, which delivers
  // it under the configuration type.
  if (command.type == KEL_MessageBoardDevice)
    return command.code == kFetchExternal.code ? KEL_ConfigurationQ19::kSize : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputQ19::kSize;
    case GETVALUE:
      return KEL_ValueQ19::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationQ19::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationQ19::kSize;
    case SENDIO:
      return KEL_DataQ19::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Q19::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELTrace::Line("ProcessDeviceMessage");
  KELLoopOutMessage* out = message->GetOutMessage();
  // A reply without its outgoing message counts as command 0. No entry in the table uses that
  // code, so it takes the default path and is handled as a reply without data.
  switch (out ? out->GetCommand() : 0) {
    case kFetchExternal.code:
      // The bytes go into m_readBack and are delivered from there, and only when TakeReply accepts
      // the message. They carry the configuration type, but the stored m_configuration is left as
      // it was.
      if (TakeReply(message, m_readBack, sizeof m_readBack))
        DeliverReply(message, Type(kConfigurationType), m_readBack, sizeof m_readBack);
      return;
    case kFetchDigital.code:
      KELTrace::Line("ProcessQ19Digital");
      // Handled like a reply without data, which agrees with the reply size of 0 that
      // SynchronousReplySize gives for this command.
      ProcessVoidReturnMessage(message);
      return;
    default:
      ProcessVoidReturnMessage(message);
      return;
  }
}

// The length test only writes a trace line and decides nothing: the message goes to
// ProcessRecordReply whatever its length. The trace argument is the start of the line and must end
// in a space, since the length follows it directly, as in "ProcessBoardValue size 12 does not
// match".
template <class Record>
void Q19::ProcessTracedReply(KELLoopInMessage* message, KELBoardRecord<Record>& record,
                             uint32_t type, const char* trace) {
  const unsigned length = message->GetData().length;
  if (length != Record::kSize)
    KELTrace::Format("%s%u does not match expected size %u", trace, length, Record::kSize);
  ProcessRecordReply(message, record, Type(type));
}

void Q19::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessTracedReply(message, m_value, kValueType, "ProcessBoardValue size ");
}

void Q19::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessTracedReply(message, m_calibration, kCalibrationType, "ProcessBoardCalibration size ");
}

void Q19::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessTracedReply(message, m_configuration, kConfigurationType,
                     "ProcessBoardconfiguration size ");
}

KEL_Return Q19::ProcessBoardOutput(KELLoopInMessage* message) {
  const KEL_Return result = ProcessRecordReply(message, m_output, Type(kOutputType));
  // Only a corrupt reply keeps the output observers quiet. A reply with another error status still
  // notifies them, and the caller gets that status back.
  if (result.Status != KEL_CorruptMessage) NotifyOutputChannels();
  return result;
}

void Q19::ProcessSingleIO(KELLoopInMessage* message) {
  // A reply with an error code leaves here before the sample record is touched, so the last good
  // sample stays readable.
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  // Only the trace line depends on this test; ApplyDataReply is given the whole message in either
  // case.
  if (message->GetData().length == KEL_DataQ19::kSize - qseries::kHeaderlessSkip)
    KELTrace::Line("No header");
  TimeSpec stamp{};
  // The time is taken before the reply is applied, so that the work of storing it does not add to
  // the stamp.
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  // The partial size of 0 goes with the empty placer, and the empty lambda stands where a model
  // with a ring would store the sample. A null return means that the reply was not accepted, and
  // it is then reported as corrupt.
  KEL_DataQ19* delivered = qseries::ApplyDataReply(m_data, message, stamp, 0, &NoThirdForm,
                                                   [](uint32_t, const KEL_DataQ19&) {});
  if (!delivered) {
    ProcessCorruptMessage(message);
    return;
  }
  // Set before the delivery and the notification, so that a callback or observer that asks for
  // changed data finds the mark already there.
  m_data.MarkChanged();
  // Sends the stored record at its full size and not the bytes of the message, so a receiver sees
  // the same layout whichever form the reply had.
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataQ19::kSize);
  KELTrace::Line("newInputCallbacks??");
  NotifyInputChannels();
}

void Q19::ProcessInitiate(KELLoopInMessage* message) {
  // The old sample is wiped and its change mark taken before the base class handles the message.
  // Without TakeChanged, a mark left from the earlier run could announce the zeroed record as a
  // new sample.
  m_data.Update([](KEL_DataQ19& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  KELBoard::ProcessInitiate(message);
}

bool Q19::ProcessData(KEL_Return* result, int count) {
  KELTrace::Line("Q19::ProcessData");
  // Buffered requests use a type of their own, so that a batch of logged records can be told from
  // the single sample delivered under kDataType.
  return AnswerDataRequest(result, count, Type(kBufferedDataType));
}

void Q19::ProcessDeviceSpecificAsynchronousDataCollection() {
  CollectLoggedRecords(Type(kBufferedDataType), true);
}

// ---------------------------------------------------------------- observer

namespace {

// Ties each record type to the observer method that receives it. Both dispatch functions below use
// this table, so a new record type needs an entry here as well as its registration in the Q19
// constructor. ProcessData is the observer's method here, not the board's method of that name.
const KELUpdateHandler kQ19Handlers[] = {
    KELHandler<&Q19Application::ProcessBoardOutput>(Q19::kOutputType),
    KELHandler<&Q19Application::ProcessCalibration>(Q19::kCalibrationType),
    KELHandler<&Q19Application::ProcessConfiguration>(Q19::kConfigurationType),
    KELHandler<&Q19Application::ProcessBoardValue>(Q19::kValueType),
    KELHandler<&Q19Application::ProcessData>(Q19::kDataType),
};

}  // namespace

bool Q19Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kQ19Handlers);
}

bool Q19Application::ProcessSingleUpdate(const KEL_Return* record) {
  // The test guards only the tracing. A null record or one with an error status skips the switch
  // and still goes to DispatchSingleUpdate.
  if (record && record->Status == None) {
    switch (static_cast<uint32_t>(record->DataType)) {
      case Q19::kCalibrationType:
        KELTrace::Line("ProcessSingleUpdate Calibration");
        break;
      case Q19::kConfigurationType:
        KELTrace::Line("ProcessSingleUpdate Configuration");
        break;
      case Q19::kValueType:
        KELTrace::Line("ProcessSingleUpdate Value");
        break;
      default:
        break;
    }
  }
  return DispatchSingleUpdate(record, kQ19Handlers);
}

// The model name is the same text that toXML writes as the type attribute; the two have to stay
// equal.
KEL_REGISTER_BOARD_MODEL(Q19, "Q19", KEL_Q19, nullptr, nullptr)
