// The N7 spectroscopy board on the board pattern, with the spectrum read as
// a chain of segment reads answered into callback objects.

#include "N7.h"

#include <cstring>

#include "KELApplication.h"

namespace {

constexpr KELBoardCommand kAcquire{1, "Acquire"};
constexpr KELBoardCommand kClearSpectrum{3, "ClearSpectrum"};
constexpr KELBoardCommand kBias{4, "ConfigureBias"};
constexpr KELBoardCommand kBiasMax{5, "ConfigureBiasMax"};
constexpr KELBoardCommand kBiasScale{6, "ConfigureBiasScale"};
constexpr KELBoardCommand kKDD{7, "ConfigureKDD"};
constexpr KELBoardCommand kKDT{8, "ConfigureKDT"};
constexpr KELBoardCommand kKOA{9, "ConfigureKOA"};
constexpr KELBoardCommand kKOG{10, "ConfigureKOG"};
constexpr KELBoardCommand kKPD{11, "ConfigureKPD"};
constexpr KELBoardCommand kKPU{12, "ConfigureKPU"};
constexpr KELBoardCommand kKPW{13, "ConfigureKPW"};
constexpr KELBoardCommand kKPT{14, "ConfigureKPT"};
constexpr KELBoardCommand kKST{15, "ConfigureKST"};
constexpr KELBoardCommand kFetchTemperature{16, "FetchTemperature"};
constexpr KELBoardCommand kGate{17, "Gate"};
constexpr KELBoardCommand kGetRoi{18, "GetRoi"};
constexpr KELBoardCommand kPulseLED{19, "PulseLED"};
constexpr KELBoardCommand kReadCounters{20, "ReadCounters"};
// An error reply still reaches the chain, which must end on it.
constexpr KELBoardCommand kReadData{21, "ReadData", KEL_MessageBoardDevice,
                                    KELBoardCommand::AlwaysProcess};
constexpr KELBoardCommand kSetRoi{22, "SetRoi"};
constexpr KELBoardCommand kKCD{23, "ConfigureKCD"};
constexpr KELBoardCommand kKCT{24, "ConfigureKCT"};
constexpr KELBoardCommand kCurrentScale{25, "ConfigureCurrentScale"};

// The longest region reply accepted. m_readBack must hold at least this many bytes, since the
// reply is copied there.
constexpr unsigned kRoiReplyMax = 205;

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

// The record as sent: n and its n entries; null when n is above the
// record's capacity (it would be read past its end).
bool RoiPayload(const KEL_RoiSetupN7* setup, KELPayload* payload) {
  // A refused setup leaves the payload untouched. A count of 0 is accepted and sends the count
  // byte alone; a count of 3 sends it and 3 * kEntrySize bytes.
  if (!setup || setup->count > N7::kMaxRegions) return false;
  payload->U8(setup->count);
  payload->Raw(setup->entries, setup->count * KEL_RoiSetupN7::kEntrySize);
  return true;
}

// Gives both forms of SetRoi the same result for a setup that is turned down before anything is
// sent.
KEL_Return Refused(KELHardware* board) {
  KEL_Return refused(nullptr, KEL_DataNone, KEL_IllegalParameter);
  refused.Source = board;
  return refused;
}

}  // namespace

N7DataCallback::~N7DataCallback() = default;

// Serves one segment reply and then deletes itself, so it must come from new and nothing may touch
// it afterwards. ProcessN7Data may already have started the next read by then, which is why each
// read gets an object of its own.
void N7DataCallback::ProcessReply(KELLoopInMessage* reply, KEL_Return) {
  m_board->ProcessN7Data(reply);
  delete this;
}

N7::N7(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_N7, address, parent, 0) {
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
N7::~N7() { Shutdown(); }

// ---------------------------------------------------------------- commands

#define N7_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool N7::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool N7::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

// Carries the comma between a command's parameters and the priority or result behind them, so
// N7_NONE can leave both out.
#define N7_ARGS(...) __VA_ARGS__,
#define N7_NONE

N7_COMMAND_PAIR(SetAcquistionMode, N7_ARGS(AcquistionModes mode), kAcquire,
                KELPayload().U16(static_cast<uint16_t>(mode)))
N7_COMMAND_PAIR(ClearSpectrum, N7_NONE, kClearSpectrum, KELPayload::Empty())
N7_COMMAND_PAIR(SetBias, N7_ARGS(float volts), kBias, KELPayload().F32(volts))
N7_COMMAND_PAIR(SetBiasMax, N7_ARGS(float volts), kBiasMax, KELPayload().F32(volts))
N7_COMMAND_PAIR(SetBiasScale, N7_ARGS(float scale), kBiasScale, KELPayload().F32(scale))
N7_COMMAND_PAIR(SetKDD, N7_ARGS(unsigned char value), kKDD, KELPayload().U8(value))
N7_COMMAND_PAIR(SetKDT, N7_ARGS(unsigned int value), kKDT, KELPayload().U32(value))
N7_COMMAND_PAIR(SetKOA, N7_ARGS(unsigned short value), kKOA, KELPayload().U16(value))
N7_COMMAND_PAIR(SetKOG, N7_ARGS(short first, short second), kKOG,
                KELPayload().I16(first).I16(second))
N7_COMMAND_PAIR(SetKPD, N7_ARGS(unsigned char value), kKPD, KELPayload().U8(value))
N7_COMMAND_PAIR(SetKPU, N7_ARGS(unsigned char value), kKPU, KELPayload().U8(value))
N7_COMMAND_PAIR(SetKPW, N7_ARGS(unsigned char first, unsigned char second), kKPW,
                KELPayload().U8(first).U8(second))
N7_COMMAND_PAIR(SetKPT, N7_ARGS(unsigned char value), kKPT, KELPayload().U8(value))
N7_COMMAND_PAIR(SetKST, N7_ARGS(unsigned char value), kKST, KELPayload().U8(value))
N7_COMMAND_PAIR(GetTemperature, N7_NONE, kFetchTemperature, KELPayload::Empty())
N7_COMMAND_PAIR(SetGate, N7_ARGS(unsigned char gate), kGate, KELPayload().U8(gate))
N7_COMMAND_PAIR(GetRoi, N7_NONE, kGetRoi, KELPayload::Empty())
N7_COMMAND_PAIR(PulseLED, N7_ARGS(unsigned char value), kPulseLED, KELPayload().U8(value))
N7_COMMAND_PAIR(ReadCounters, N7_NONE, kReadCounters, KELPayload::Empty())
N7_COMMAND_PAIR(SetKCD, N7_ARGS(short value), kKCD, KELPayload().I16(value))
N7_COMMAND_PAIR(SetKCT, N7_ARGS(short value), kKCT, KELPayload().I16(value))
N7_COMMAND_PAIR(SetCurrentScale, N7_ARGS(float scale), kCurrentScale, KELPayload().F32(scale))

#undef N7_COMMAND_PAIR
#undef N7_ARGS
#undef N7_NONE

bool N7::SetRoi(const KEL_RoiSetupN7* setup, KELMessagePriority priority,
                void (*callback)(KEL_Return)) {
  KELPayload payload;
  if (!RoiPayload(setup, &payload)) {
    // No message goes out, so no reply will ever call back; the caller has to be told here.
    ExecuteCallback(callback, Refused(this));
    return false;
  }
  return SendCommand(kSetRoi, payload, priority, callback);
}

bool N7::SetRoi(const KEL_RoiSetupN7* setup, KEL_Return* result) {
  KELPayload payload;
  if (!RoiPayload(setup, &payload)) {
    // The result pointer is optional.
    if (result) *result = Refused(this);
    return false;
  }
  return SendCommand(kSetRoi, payload, result);
}

// ---------------------------------------------------------------- the spectrum chain

bool N7::GetHistogram(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  bool idle = false;
  // One chain at a time, since m_segment and m_spectrum are shared by its steps. The exchange
  // tests and claims the flag in one step, so of two callers at once one gets false, without its
  // callback being called.
  if (!m_inProgress.compare_exchange_strong(idle, true)) return false;
  // Reset only after the flag is won; earlier it would throw a running chain back to segment 0.
  m_segment.store(0);
  return ReadData(0, priority, callback, new N7DataCallback(this));
}

// Sends one step of the chain and takes over the handler: it is deleted here if the send is
// refused, otherwise it deletes itself after the reply.
bool N7::ReadData(unsigned char segment, KELMessagePriority priority, void (*callback)(KEL_Return),
                  KELCallback* handler) {
  if (SendCommand(kReadData, KELPayload().U8(segment), priority, callback, handler)) return true;
  // Refused at once (a firmware upload holds the board): the plain callback
  // heard it; nothing answers the handler, and the chain is over.
  delete handler;
  m_inProgress.store(false);
  return false;
}

// Ends a chain that failed, and reports the status to the plain callback and to the subscribed
// observer.
void N7::EndChain(KELLoopInMessage* message, KEL_Error status) {
  KEL_Return result(nullptr, KEL_DataNone, status);
  result.Source = this;
  // A corrupt reply was found by its length here, so no error text of the message is attached to
  // it.
  if (status != KEL_CorruptMessage && message->GetErrorMessage())
    result.Message = message->GetErrorMessage();
  // Released before the callback runs, so that the callback can start a new GetHistogram.
  m_inProgress.store(false);
  KELLoopOutMessage* out = message->GetOutMessage();
  if (out) {
    out->SetCallbackObject(nullptr);  // it goes after this call
    ExecuteCallback(out->GetCallback(), result);
  }
  if (KELApplication* observer = applicationSubscriber()) observer->ProcessSingleUpdate(&result);
}

// Handles one segment reply: stores its bins, then either reports the finished spectrum or sends
// the read for the next segment. Every way out past the null check must end the chain or continue
// it, or m_inProgress would stay set and block later reads.
void N7::ProcessN7Data(KELLoopInMessage* message) {
  if (!message) return;
  const KELLoopMessage::Message payload = message->GetData();
  // Checked before the length, because an error reply need not carry a segment and would otherwise
  // be reported as corrupt.
  if (message->GetErrorCode() != 0) {
    EndChain(message, static_cast<KEL_Error>(message->GetErrorCode()));
    return;
  }
  if (payload.length != kSegmentSize || !payload.data) {
    EndChain(message, KEL_CorruptMessage);
    return;
  }
  const unsigned segment = m_segment.load();
  uint32_t bits = KELRecordLE32(payload.data + 2);
  // Copies the bit pattern without converting it. Each segment overwrites the value, so the last
  // one read remains.
  std::memcpy(&m_spectrum.value, &bits, sizeof bits);
  bool complete = false;
  for (unsigned i = 0; i < kBinsPerSegment; ++i) {
    const unsigned bin = segment * kBinsPerSegment + i;
    // The end shows when a bin falls past the spectrum. With, say, 10 bins a segment and 25 in
    // all, segment 2 fills 20 to 24 and stops at 25. A segment that ends exactly on the last bin
    // does not set complete; the one after it does, at its first bin.
    if (bin >= kBins) {
      complete = true;
      break;
    }
    // The entries are 32 bits wide, but the low 24 are the count; the top byte is dropped.
    m_spectrum.counts[bin] = KELRecordLE32(payload.data + 6 + 4 * i) & 0xFFFFFFu;
  }
  KELLoopOutMessage* out = message->GetOutMessage();
  void (*callback)(KEL_Return) = out ? out->GetCallback() : nullptr;
  if (complete) {
    // As in EndChain, the flag is released first so the callback may start another read. The
    // result is given the address of m_spectrum, which that next chain fills again.
    m_inProgress.store(false);
    KEL_Return result(&m_spectrum, Type(kSpectrumType),
                      static_cast<KEL_Error>(message->GetErrorCode()));
    result.Source = this;
    ExecuteCallback(callback, result);
    return;
  }
  // Stored before the send, because the next reply finds its place in the spectrum from m_segment.
  // Callback and priority are carried over from the message just answered, so they last through
  // the whole chain.
  m_segment.store(segment + 1);
  ReadData(static_cast<unsigned char>(segment + 1), out ? out->GetPriority() : KEL_PriorityNormal,
           callback, new N7DataCallback(this));
}

// ---------------------------------------------------------------- board slots

KELLoopOutMessage* N7::GetDeviceIOMessage(KELMessagePriority) { return nullptr; }

void N7::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  // Set after the base class has written its attributes, so the type ends up as "N7".
  element->updateAttribute("N7", "type");
}

// The message type is tested first because device and board commands are numbered separately. A
// device command without a case has no reply data to wait for and gives 0; for the regions the
// size is an upper limit.
unsigned N7::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice) {
    switch (command.code) {
      case kFetchTemperature.code:
        return KEL_TemperatureN7::kSize;
      case kGetRoi.code:
        return kRoiReplyMax;
      case kReadCounters.code:
        return KEL_CountersN7::kSize;
      default:
        return 0;
    }
  }
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputN7::kSize;
    case GETVALUE:
      return KEL_ValueN7::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationN7::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationN7::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void N7::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const KELLoopMessage::Message payload = message->GetData();
  switch (out ? out->GetCommand() : 0) {
    case kFetchTemperature.code:
      // Temperature, regions and counters share m_readBack, so each of these replies overwrites
      // the one before it.
      if (TakeReply(message, m_readBack, KEL_TemperatureN7::kSize))
        DeliverReply(message, Type(kTemperatureType), m_readBack, KEL_TemperatureN7::kSize);
      return;
    case kGetRoi.code:
      // The length is bounded before the copy into m_readBack, and the first byte, the number of
      // regions, has to be within kMaxRegions for readers of the record.
      if (payload.length < 1 || payload.length > kRoiReplyMax || !payload.data ||
          payload.data[0] > kMaxRegions) {
        ProcessCorruptMessage(message);
        return;
      }
      std::memcpy(m_readBack, payload.data, payload.length);
      // The regions vary in number, so the length that arrived is passed on, not a fixed size.
      DeliverReply(message, Type(kRoiType), m_readBack, payload.length);
      return;
    case kReadCounters.code:
      if (TakeReply(message, m_readBack, KEL_CountersN7::kSize))
        DeliverReply(message, Type(kCountersType), m_readBack, KEL_CountersN7::kSize);
      return;
    default:
      // A segment reply too: its callback object takes it on.
      ProcessVoidReturnMessage(message);
      return;
  }
}

void N7::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(kValueType));
}

void N7::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void N7::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

// Unlike the other record replies, this one hands the result back to its caller.
KEL_Return N7::ProcessBoardOutput(KELLoopInMessage* message) {
  return ProcessRecordReply(message, m_output, Type(kOutputType));
}

// Both optional functions are null: the N7 has neither a configure function nor a simulator.
KEL_REGISTER_BOARD_MODEL(N7, "N7", KEL_N7, nullptr, nullptr)
