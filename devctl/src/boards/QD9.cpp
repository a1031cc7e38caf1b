// The QD9 electrometer on the board pattern, with short time-stamped
// samples, the acquisition ring and external-bias polling.

#include "QD9.h"

#include <cstring>

#include "KELUpdateHandlers.h"
#include "KELBoardSimulators.h"
#include "SampleRing.h"

namespace {

// Sends electrometer settings as coded commands and keeps the replies in records that callers
// fetch by type. Samples come in two sizes: a short one is merged into the stored record with a
// host time stamp, while a full one replaces it and, if its number has advanced, also enters the
// ring. Data requests try the ring first and then the latest record. A timer shared between
// callers and the messaging thread paces the bias reads. The observer at the end hands records to
// its handlers by type.
constexpr KELBoardCommand kCalibrationChargeGain{1, "_CalibrationChargeGain"};
constexpr KELBoardCommand kCalibrationChargeSource{2, "_CalibrationChargeSource"};
constexpr KELBoardCommand kCalibrationRcl{3, "_CalibrationRcl"};
constexpr KELBoardCommand kCalibrationSave{4, "_CalibrationSave"};
constexpr KELBoardCommand kAveraging{5, "_ConfigureAveraging"};
constexpr KELBoardCommand kCapacitor{6, "_ConfigureCapacitor"};
constexpr KELBoardCommand kGatePolarity{7, "_ConfigureGateExternalPolarity"};
constexpr KELBoardCommand kGatePeriod{8, "_ConfigureGateInternalPeriod"};
constexpr KELBoardCommand kGateRange{9, "_ConfigureGateInternalRange"};
constexpr KELBoardCommand kGateReset{10, "_ConfigureGateInternalReset"};
constexpr KELBoardCommand kBiasMax{11, "_ConfigureHivoltageExternalMaxValue"};
constexpr KELBoardCommand kBias{12, "_ConfigureHivoltageExternalVolts"};
constexpr KELBoardCommand kFetchExternal{15, "_FetchExternal"};
constexpr KELBoardCommand kResolution{17, "_ConfigureResolution"};
constexpr KELBoardCommand kFrequency{18, "_ConfigureFrequency"};
constexpr KELBoardCommand kMonitorGain{19, "_ConfigureMonitorGain"};
constexpr KELBoardCommand kLogOutputMode{20, "_ConfigureLogOutputMode"};

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

// Packs 2+2+1+1 = 6 bytes. The casts carry negative values over as their bit pattern, so -1 is
// sent as 0xFF.
KELPayload ResetTime(unsigned short first, unsigned short second, signed char third,
                     signed char fourth) {
  return KELPayload()
      .U16(first)
      .U16(second)
      .U8(static_cast<uint8_t>(third))
      .U8(static_cast<uint8_t>(fourth));
}

}  // namespace

// The exported constants, defined once.
const uint32_t QD9::CHANNEL_COUNT;
const uint32_t QD9::CAPACITOR_COUNT;
const uint32_t QD9::MAX_DATA_BUFFER;

// Ties each record to its type code, which is what dataByType and the reply handlers go by. The
// ring gets its sample count later, from the first valid output reply.
QD9::QD9(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_QD9, address, parent, 0),
      m_ring(new SampleRing<KEL_DataQD9>(deviceName())) {
  database().SetEntrySize(KEL_DataQD9::kSize);
  ServeRecord(Type(kDataType), &m_data, true);
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kExternalBiasType), &m_externalBias, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
QD9::~QD9() { Shutdown(); }

// Puts the latest sample's status above the low 16 bits of the base status: a sample status of
// 0x20 contributes 0x00200000.
unsigned QD9::status() const {
  KEL_DataQD9 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

// Asynchronous: true once handed on. Synchronous: the exchange's result, or
// true for the forms whose result the board's callers never checked.
#define QD9_COMMAND_PAIR(Method, Parameters, Command, Payload, SyncAlwaysTrue)             \
  bool QD9::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    SendCommand(Command, Payload, priority, callback);                                     \
    return true;                                                                           \
  }                                                                                        \
  bool QD9::Method(Parameters KEL_Return* result) {                                        \
    const bool exchanged = SendCommand(Command, Payload, result);                          \
    return (SyncAlwaysTrue) || exchanged;                                                  \
  }

// The trailing comma joins the parameters to the priority or result that follows. QD9_NONE expands
// to nothing, so methods without parameters get no stray comma. The wrapper also lets several
// parameters pass as one macro argument.
#define QD9_ARGS(...) __VA_ARGS__,
#define QD9_NONE

QD9_COMMAND_PAIR(Calibrate, QD9_ARGS(unsigned char gain), kCalibrationChargeGain,
                 KELPayload().U8(gain), false)
QD9_COMMAND_PAIR(SetCalibrationCurrent, QD9_ARGS(unsigned char source), kCalibrationChargeSource,
                 KELPayload().U8(source), false)
QD9_COMMAND_PAIR(RecallCalibration, QD9_NONE, kCalibrationRcl, KELPayload::Empty(), false)
QD9_COMMAND_PAIR(SaveCalibration, QD9_NONE, kCalibrationSave, KELPayload::Empty(), false)
QD9_COMMAND_PAIR(SetAveraging, QD9_ARGS(unsigned char first, unsigned char second), kAveraging,
                 KELPayload().U8(first).U8(second), false)
QD9_COMMAND_PAIR(SetCapacitor, QD9_ARGS(unsigned char capacitor), kCapacitor,
                 KELPayload().U8(capacitor), false)
QD9_COMMAND_PAIR(SetGatePolarity, QD9_ARGS(unsigned char polarity), kGatePolarity,
                 KELPayload().U8(polarity), false)
QD9_COMMAND_PAIR(SetIntegrationPeriod, QD9_ARGS(float period), kGatePeriod,
                 KELPayload().F32(period), false)
QD9_COMMAND_PAIR(SetRange, QD9_ARGS(float range), kGateRange, KELPayload().F32(range), false)
QD9_COMMAND_PAIR(SetExternalBiasMax, QD9_ARGS(short volts), kBiasMax, KELPayload().I16(volts), true)
QD9_COMMAND_PAIR(SetExternalBias, QD9_ARGS(short volts), kBias, KELPayload().I16(volts), true)
QD9_COMMAND_PAIR(ReadExternalBias, QD9_NONE, kFetchExternal, KELPayload::Empty(), true)
QD9_COMMAND_PAIR(SetResolution, QD9_ARGS(unsigned char resolution), kResolution,
                 KELPayload().U8(resolution), false)
QD9_COMMAND_PAIR(SetFrequencyMode, QD9_ARGS(unsigned char mode), kFrequency, KELPayload().U8(mode),
                 false)
QD9_COMMAND_PAIR(SetMonitorGain, QD9_ARGS(float gain), kMonitorGain, KELPayload().F32(gain), true)
QD9_COMMAND_PAIR(SetLogOutputMode, QD9_ARGS(bool on), kLogOutputMode, KELPayload().Bool(on), false)

#undef QD9_COMMAND_PAIR
#undef QD9_ARGS
#undef QD9_NONE

bool QD9::SetResetTime(unsigned short first, unsigned short second, signed char third,
                       signed char fourth, KELMessagePriority priority,
                       void (*callback)(KEL_Return)) {
  // Unlike the macro's asynchronous form, this one returns what SendCommand reports.
  return SendCommand(kGateReset, ResetTime(first, second, third, fourth), priority, callback);
}

bool QD9::SetResetTime(unsigned short first, unsigned short second, signed char third,
                       signed char fourth, KEL_Return* result) {
  // The return value says nothing about the exchange; a caller has to look in the result record
  // for the outcome.
  SendCommand(kGateReset, ResetTime(first, second, third, fourth), result);
  return true;
}

// A period of 0 turns polling off. The timer is set up before the flag is raised and the thread
// woken, so the thread does not start on an old period.
void QD9::SetHVUpdatePeriod(unsigned int ms) {
  {
    // The messaging thread checks the same timer in ProcessDeviceActions, so both steps happen
    // under one lock: the new period is set, then counting restarts from now.
    std::lock_guard<std::mutex> guard(m_timerMutex);
    m_timer.ResetTimerExpiration(ms);
    m_timer.ResetTimer();
  }
  m_deviceActions.store(ms != 0);
  WakeInMessageWait();  // the thread polls from now on
}

void QD9::ProcessDeviceActions() {
  {
    // The lock covers the check and restart of the timer and is released before the read is
    // queued, so SetHVUpdatePeriod never waits on a send. Restarting first means the period runs
    // from this moment, not from the reply.
    std::lock_guard<std::mutex> guard(m_timerMutex);
    if (!m_timer.CheckTimerExpired()) return;
    m_timer.ResetTimer();
  }
  ReadExternalBias(KEL_PriorityLow, nullptr);
}

// ---------------------------------------------------------------- board slots

void QD9::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("QD9", "type");
}

unsigned QD9::BufferedSamples() const { return m_ring->Size(); }

bool QD9::Buffering() const { return m_ring->Exists(); }

// Other types go straight to the base class. For samples, KEL_NotSupported from the ring is the
// one answer that leads on to the latest record; anything else is returned as it stands.
KEL_Error QD9::dataByType(DeviceData* data, unsigned* size) {
  if (!data || data->type != Type(kDataType)) return KELBoard::dataByType(data, size);
  const KEL_Error lent = m_ring->Lend(data, size);
  if (lent != KEL_NotSupported) return lent;
  // Number 0 means no sample since the record was last cleared, which ProcessInitiate does.
  if (m_data.Get().boardSampleNumber() == 0) return KEL_DataNotCollected;
  return KELBoard::dataByType(data, size);
}

KEL_Error QD9::returnDataByType(DeviceData* data) {
  if (!data) return KEL_NotSupported;
  if (data->type == Type(kExternalBiasType)) return KEL_NotSupported;
  // Sample data is offered to the ring first, since it may have been lent from there; what the
  // ring does not claim is returned through the base class.
  if (data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool QD9::dataTypeChanged(KEL_DataTypes type) {
  // With a ring in place sample data is reported as changed each time, without asking for the
  // record's own flag.
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned QD9::SynchronousReplySize(const KELBoardCommand& command) const {
  // The type decides which numbering the code belongs to, so it is tested first. A device command
  // other than the bias fetch is answered without data, hence 0.
  if (command.type == KEL_MessageBoardDevice)
    return command.code == kFetchExternal.code ? ExternalBiasQD9::kSize : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputQD9::kSize;
    case GETVALUE:
      return KEL_ValueQD9::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationQD9::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationQD9::kSize;
    case SENDIO:
      return KEL_DataQD9::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void QD9::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // A reply without its request gets code 0, which matches no command here and is handled as a
  // plain acknowledgement. This also makes it valid to use the request below without another test.
  const unsigned char code = out ? out->GetCommand() : 0;
  if (code == kFetchExternal.code) {
    ProcessRecordReply(message, m_externalBias, Type(kExternalBiasType));
    return;
  }
  if (code == kCapacitor.code) {
    KELLoopMessage::Message sent = out->GetData();
    // The reply does not supply the capacitor, so it is read from the command that was sent. If
    // that holds no bytes, the output record stays as it was and the acknowledgement is still
    // processed.
    if (sent.data && sent.length >= 1) {
      const unsigned char capacitor = sent.data[0];
      m_output.Update([&](KEL_OutputQD9& output) { output.bytes[0] = capacitor; });
      m_output.MarkChanged();
    }
  }
  ProcessVoidReturnMessage(message);
}

void QD9::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(kValueType));
}

void QD9::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void QD9::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

KEL_Return QD9::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  // The length must match exactly before Store copies the record; a mismatch leaves the old output
  // in place and returns the corrupt result.
  if (payload.length != KEL_OutputQD9::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  KEL_OutputQD9* delivered = m_output.Store(payload.data);
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  // The ring is made once and kept through later changes of the count.
  if (!m_ring->FollowAtMaximum(delivered->sampleCount())) {
    // Reports the missing ring to the requester, although the output record itself has been stored
    // and is still delivered.
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  message->ProcessCallback(result, KEL_OutputQD9::kSize);
  m_output.MarkChanged();
  return result;
}

void QD9::ProcessSingleIO(KELLoopInMessage* message) {
  // A reply with an error code is completed without data, so the stored sample is not touched.
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  KEL_DataQD9* delivered;
  // A short sample holds the record's bytes from offset 12 onward: its number in bytes 0 to 3 and
  // its status in byte 4, which lands at 16.
  if (payload.length == KEL_DataQD9::kShortSize && payload.data) {
    unsigned char sample[KEL_DataQD9::kShortSize];
    std::memcpy(sample, payload.data, sizeof sample);
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    delivered = m_data.Update([&](KEL_DataQD9& data) {
      // Bit 0x20 says that the message carries a reading. Status 0x21 writes the whole sample, the
      // host time at bytes 0 to 7 and the sample number again at byte 8; status 0x01 updates just
      // the status byte and keeps the last reading.
      if (sample[4] & 0x20) {
        std::memcpy(data.bytes + 12, sample, sizeof sample);
        KELRecordPutLE32(data.bytes, stamp.seconds);
        KELRecordPutLE32(data.bytes + 4, stamp.nanoseconds);
        std::memcpy(data.bytes + 8, sample, 4);
      } else {
        data.bytes[16] = sample[4];
      }
    });
  } else if (payload.length == KEL_DataQD9::kSize && payload.data) {
    // Read before Store overwrites it. If the previous number is 7, a sample numbered 7 is stored
    // but not pushed, while 8 is both stored and pushed.
    const uint32_t previous = m_data.Get().sampleNumber();
    delivered = m_data.Store(payload.data);
    if (delivered->sampleNumber() > previous) m_ring->Push(*delivered);
  } else {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  // A short sample too reaches its requester as the whole 22-byte record.
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataQD9::kSize);
}

// Zeroing the record also sets the sample number back to 0, so the next run's numbers count as
// advancing from 1 on. The change flag and the ring are cleared too, before the base class goes
// on.
void QD9::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](KEL_DataQD9& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- observer

namespace {

// Pairs each of the six served record types with its observer method. Batch and single dispatch
// share the table, so they cannot drift apart.
const KELUpdateHandler kQD9Handlers[] = {
    KELHandler<&QD9Application::ProcessData>(QD9::kDataType),
    KELHandler<&QD9Application::ProcessConfiguration>(QD9::kConfigurationType),
    KELHandler<&QD9Application::ProcessCalibration>(QD9::kCalibrationType),
    KELHandler<&QD9Application::ProcessBoardValue>(QD9::kValueType),
    KELHandler<&QD9Application::ProcessBoardOutput>(QD9::kOutputType),
    KELHandler<&QD9Application::ProcessExternalBias>(QD9::kExternalBiasType),
};

}  // namespace

bool QD9Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kQD9Handlers);
}

bool QD9Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kQD9Handlers);
}

KEL_REGISTER_BOARD_MODEL(QD9, "QD9", KEL_QD9, nullptr, &SimulateQD9)
