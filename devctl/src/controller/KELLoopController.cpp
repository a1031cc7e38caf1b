/*
 * Runs a loop controller reached over UDP: it is built from XML through a registered model, and
 * its traffic is split over two threads. Outgoing messages get a destination in ProcessOutMessage
 * and are queued; the messaging side then makes one exchange at a time under m_passMutex and
 * offers each reply to the destination. InMessageLoop takes queued replies, stores the connect
 * record, adds boards found by identification and calls the callbacks. Blocking calls and
 * broadcasts go round those queues on the calling thread. Replies own the message they answer, so
 * deleting a reply deletes its request too unless it was detached first.
 */
#include "KELLoopController.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "KELBoard.h"
#include "KELByteOrder.h"
#include "KELRegistry.h"
#include "KELPayload.h"
#include "KELSocket.h"
#include "KELTimer.h"
#include "LogStamp.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"
#include "system/KELLoadReport.h"

namespace {

// These two commands may create a missing loop in RouteBoardSystemMessage; the second also selects
// ProcessBoardIdentities when the reply comes in.
const unsigned char kEchoOff = KELLoop9Bit::kEchoOffCommand;
const unsigned char kLoopIdentify = KELLoop9Bit::kIdentifyCommand;

void Say(const char* text) { devctl::WriteStampedLine(stdout, text); }

KEL_Return Result(KEL_Error status, KEL_DataTypes type = KEL_DataNone, void* data = nullptr) {
  return KEL_Return(data, type, status);
}

typedef KELRegistry<std::string, KELLoopControllerModel, KELRefuseDuplicates> ControllerModels;

// Built on first use, so models can register during static initialization in any order. It is
// never deleted, so it stays usable while other statics are being destroyed.
ControllerModels& TheControllerModels() {
  static ControllerModels* models = new ControllerModels;
  return *models;
}

}  // namespace

KELLoopController::KELLoopController(const char* name, KELDeviceTypes type, KELDataStream* stream,
                                     unsigned loopSlots)
    : KELLegacyLoop(name, type, stream, loopSlots, nullptr) {
  StreamPeer(stream, "KELLoopController inet_pton", &m_address, &m_port);
}

// Both threads work on this object, so they have to be stopped before its members go. Virtual
// calls no longer reach a derived class here; a derived class with its own shutdown work must do
// it in its own destructor.
KELLoopController::~KELLoopController() { KELLoopController::Shutdown(); }

// ------------------------------------------------------------------ creation

bool KELLoopController::RegisterModel(const KELLoopControllerModel& model) {
  // CreateFromXML calls create without a check and relies on this refusal.
  if (!model.name || !model.create) return false;
  return TheControllerModels().Add(model.name, model);
}

// An exact name wins over a contained fragment. With one model named "AB2" and another whose
// alsoContaining is "AB", type "AB2" gives the first and "AB7" the second. Null means that neither
// search matched.
const KELLoopControllerModel* KELLoopController::FindModel(const char* type) {
  if (!type) return nullptr;
  if (const KELLoopControllerModel* exact = TheControllerModels().Find(type)) return exact;
  return TheControllerModels().FindIf([type](const KELLoopControllerModel& model) {
    return model.alsoContaining && std::strstr(type, model.alsoContaining);
  });
}

// Returns a controller that is not yet started and that the caller must delete, or null after the
// reason went to kelload::fail.
KELLoopController* KELLoopController::CreateFromXML(const XMLNode& element) {
  const char* type = element.getAttribute("type");
  const char* name = element.getAttribute("name");
  const char* ip = element.getAttribute("ip");
  const char* port = element.getAttribute("port");
  // Built before the attributes are checked, so name and type may still be null here and are
  // passed only through named and quoted.
  const std::string failure = "cannot create " + kelload::named("loopcontroller", name) +
                              " (type " + kelload::quoted(type) + "): ";
  for (const char* attribute : {"type", "name", "ip", "port"}) {
    if (!element.getAttribute(attribute)) {
      kelload::fail(failure + "attribute \"" + attribute + "\" is missing");
      return nullptr;
    }
  }
  // Resolved before anything is made: a controller nobody can reach is a
  // load error, not a box that never answers.
  uint32_t resolved = 0;
  // Serves as a test only: the resolved address is dropped and the socket below is made from the
  // ip text again.
  if (!devctl::osi::resolveIPv4(ip, &resolved)) {
    kelload::fail(failure + "host \"" + ip + "\" does not resolve to an IPv4 address");
    return nullptr;
  }
  const char* timeout = element.getAttribute("timeout");
  const char* bufferSize = element.getAttribute("bufferSize");
  const char* retry = element.getAttribute("retry");
  const char* updateRate = element.getAttribute("updateRate");
  const char* updatePort = element.getAttribute("updatePort");
  const char* localhost = element.getAttribute("localhost");

  // Looked up before the socket is made, so this failure has nothing to free.
  const KELLoopControllerModel* model = FindModel(type);
  if (!model) {
    kelload::fail(failure + "no loop controller model has this type");
    return nullptr;
  }
  auto* socket = new UDPSocket(ip, static_cast<unsigned short>(std::atoi(port)),
                               KELSocket::kDefaultBufferSize, KELSocket::kDefaultTimeout);
  KELLoopController* controller = model->create(name, model->type, socket);

  // An absent attribute leaves the default in place. Timeout and buffer size are each set twice,
  // on this socket and as the controller's asynchronous setting, so a change to one needs the
  // other.
  if (retry) controller->SetMaxTimeoutRetries(static_cast<unsigned char>(std::atoi(retry)));
  if (timeout) {
    socket->SetTimeout(std::atoi(timeout));
    controller->SetAsynchronousTimeout(std::atoi(timeout));
  }
  if (bufferSize) {
    socket->SetBufferSize(std::atoi(bufferSize));
    controller->SetAsynchronousBufferSize(std::atoi(bufferSize));
  }
  if (updateRate)
    controller->SetAsynchronousUpdateRate(static_cast<unsigned>(std::atoi(updateRate)));
  if (updatePort)
    controller->SetAsynchronousPort(static_cast<unsigned short>(std::atoi(updatePort)));
  // True when the text contains "true" in lower case or a digit 1 anywhere.
  if (localhost && (std::strstr(localhost, "true") || std::strchr(localhost, '1')))
    controller->setThisDevice(true);

  XMLNode loops = element.getChildNode("loops");
  // A controller without a loops element is valid; its loops can still be added later by
  // RouteBoardSystemMessage.
  if (loops.isEmpty()) return controller;
  for (XMLNode loop = loops.firstChild("loop"); !loop.isEmpty(); loop = loop.nextSibling("loop")) {
    const char* number = loop.getAttribute("number");
    // A missing or non-numeric number becomes 0 and fails the range check below. Numbers count
    // from 1 and slots from 0, so with four slots 1 to 4 are accepted and loop 4 goes into slot 3.
    int n = number ? std::atoi(number) : 0;
    const std::string loopFailure =
        "cannot create " + kelload::named("loop", loop.getAttribute("name")) + " (number " +
        kelload::quoted(number) + ") of " + kelload::named("loopcontroller", name) + ": ";
    if (n < 1 || n > controller->GetNumberOfLoops()) {
      kelload::fail(loopFailure + "the number is not one of 1 to " +
                    std::to_string(controller->GetNumberOfLoops()));
      // One bad loop discards the whole controller, so a caller never gets a partly loaded one.
      delete controller;
      return nullptr;
    }
    KELLoop9Bit* created = KELLoop9Bit::CreateFromXML<KELBoard>(loop, controller);
    if (!created) {
      kelload::fail(loopFailure + "the loop element is not a plain loop with a name");
      delete controller;
      return nullptr;
    }
    // A second loop for a taken slot stays unplaced.
    if (!controller->AddSubDevice(created, static_cast<unsigned>(n - 1))) delete created;
  }
  return controller;
}

// ------------------------------------------------------------------ lookup

KELHardware* KELLoopController::GetLoop(unsigned char n) const {
  // Loop 0 stands for the controller itself; loop n sits in slot n - 1. The cast is needed because
  // the method is const but hands out a changeable device.
  if (n == 0) return const_cast<KELLoopController*>(this);
  return GetSubDevice(static_cast<unsigned>(n) - 1);
}

// Unlike GetLoop, this gives null for 0, since the controller is not a loop, and also for a
// sub-device of another class.
KELLoop9Bit* KELLoopController::GetLoop9Bit(unsigned char n) const {
  if (n == 0) return nullptr;
  return dynamic_cast<KELLoop9Bit*>(GetSubDevice(static_cast<unsigned>(n) - 1));
}

KELBoard* KELLoopController::GetBoard(unsigned char loop, unsigned char address) const {
  KELLoop9Bit* numbered = GetLoop9Bit(loop);
  return numbered ? numbered->GetBoard<KELBoard>(address) : nullptr;
}

// Counts slots, not loops present, so it is the highest loop number that can be used.
int KELLoopController::GetNumberOfLoops() const { return static_cast<int>(GetSubDeviceSlots()); }

// The record is copied out even when the result is false, so callers must look at the result
// before they use the bytes.
bool KELLoopController::GetConnectRecord(unsigned char record[kConnectRecordSize]) const {
  std::lock_guard<std::mutex> guard(m_connectMutex);
  std::memcpy(record, m_connectRecord, kConnectRecordSize);
  return m_versionKnown.load();
}

bool KELLoopController::ResponseExpected(KELLoopOutMessage*) { return true; }

// Matches the same triple that deviceID builds: loop 0 and address 0 mean the controller and not
// something on one of its loops.
bool KELLoopController::operator==(const DeviceID& id) const {
  return id.type == deviceType() && id.loopNumber == 0 && id.address == 0;
}

DeviceID KELLoopController::deviceID() { return DeviceID{deviceType(), 0, 0}; }

// Gives KEL_VersionNoFilter until a connect reply has been stored. The version parts are not in
// record order: with bytes 1 to 6 being 7, 2, 5, 3, 9, 1 the firmware is "2.7" and the FPGA
// "3.5.1". The longest texts, "255.255" and "255.255.255", fit their buffers with the terminator.
KELVersionState KELLoopController::VerifyLoopControllerVersion() {
  unsigned char record[kConnectRecordSize];
  if (!GetConnectRecord(record)) return KEL_VersionNoFilter;
  char firmware[16];
  char fpga[24];
  std::snprintf(firmware, sizeof firmware, "%d.%d", record[2], record[1]);
  std::snprintf(fpga, sizeof fpga, "%d.%d.%d", record[4], record[3], record[6]);
  return VersionCompatibility::ValidVersion(deviceType(), firmware, fpga);
}

void KELLoopController::toXML(XMLNode* node, int level) const {
  if (!node) return;
  node->addAttribute("name", deviceName());
  node->addAttribute("ip", devctl::osi::dotted(m_address).c_str());
  // Levels 0 and 1 stop at the controller's own attributes. Other levels write the loops too and
  // pass the level on unchanged.
  if (level == 0 || level == 1) return;
  XMLNode loops = node->addChild("loops");
  for (KELHardware* loop : GetPresentSubDevices()) {
    XMLNode child = loops.addChild("loop");
    loop->toXML(&child, level);
  }
}

// ------------------------------------------------------------------ life cycle

bool KELLoopController::StartUp() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  // A repeated call must not spawn a second pair of threads.
  if (isStarted()) return true;
  if (!KELLegacyLoop::StartUp()) return false;
  for (KELHardware* loop : GetPresentSubDevices()) loop->StartUp();
  setConnected(false);
  // Both flags must be set before the threads start: InMessageLoop leaves at once if either is
  // off, without ever reporting itself active, and the wait below would not end.
  setRunning(true);
  setMessaging(true);
  SpawnMessagingThread();
  SpawnInMessageThread([this] { InMessageLoop(); });
  // Returns only when both threads report that they run, so callers can send straight away.
  while (!messagingThreadActive() || !inMessageThreadActive())
    std::this_thread::sleep_for(sleepMillisecond);
  return true;
}

bool KELLoopController::Shutdown() {
  // The destructor runs this again after an explicit Shutdown, so each step has to bear
  // repetition.
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  setConnected(false);
  setStarted(false);
  // The node's stop clears this flag first as well; here it also reaches a
  // messaging thread asleep in WaitForWork before the stop waits for it.
  setRunning(false);
  WakeMessagingThread();
  KELLegacyLoop::Shutdown();
  return true;
}

// ------------------------------------------------------------------ routing

KELHardware* KELLoopController::RouteBoardSystemMessage(KELLoopOutMessage* message) {
  // Tries the closest destination first. A message for loop 3, address 5 goes to that board, else
  // to loop 3, else, for the two commands that allow it, to a new loop "loop_3" in slot 2. A
  // message that is not a KELLoopOutMessage9Bit counts as loop 0 and so ends at the controller.
  auto* nine = dynamic_cast<KELLoopOutMessage9Bit*>(message);
  unsigned char loop = nine ? nine->GetLoopNumber() : 0;
  unsigned char address = message->GetAddress();
  if (KELHardware* board = GetBoard(loop, address)) return board;
  if (KELHardware* found = GetLoop(loop)) return found;

  unsigned char command = message->GetCommand();
  if (command == kEchoOff || command == kLoopIdentify) {
    char name[16];
    std::snprintf(name, sizeof name, "loop_%d", loop);
    auto* created = new KELLoop9Bit(name, loop, this, nullptr);
    // Loop cannot be 0 here, because GetLoop(0) has already returned the controller, so the
    // subtraction does not wrap.
    if (AddSubDevice(created, static_cast<unsigned>(loop) - 1)) {
      Say(" added loop");
      return created;
    }
    Say("adding loop failed");
    delete created;
    // Another thread may have placed the loop meanwhile.
    if (KELHardware* found = GetLoop(loop)) return found;
  } else {
    devctl::WriteStampedFormat(stdout, "no destination, command: %c", static_cast<char>(command));
  }
  // The sender learns of the failure through its callback. The message is neither queued nor
  // deleted here.
  KEL_Return missing = Result(KEL_IdentityMismatch);
  missing.Message = "Destination device not found.";
  message->ProcessCallback(missing, 0);
  return nullptr;
}

// False means that the message was not queued; it is not deleted here in that case. True means
// that the messaging side has it, and another thread may delete it at any time.
bool KELLoopController::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  switch (message->GetMessageType()) {
    case KEL_MessageControllerSystem:
    case KEL_MessageControllerDevice:
      message->SetDestination(this);
      break;
    case KEL_MessageBoardSystem: {
      KELHardware* destination = RouteBoardSystemMessage(message);
      if (!destination) return false;
      message->SetDestination(destination);
      break;
    }
    case KEL_MessageBoardDevice: {
      auto* nine = dynamic_cast<KELLoopOutMessage9Bit*>(message);
      // Without a matching board the destination stays as it was and the message is still queued.
      // If it has none, DoProcessOutMessageLocked gives the reply to the controller.
      if (KELHardware* board = GetBoard(nine ? nine->GetLoopNumber() : 0, message->GetAddress()))
        message->SetDestination(board);
      break;
    }
    default:
      break;
  }
  // Checked after routing, so a message refused here may already have added a loop.
  if (isOutsideMessagingBlocked()) return false;
  EnqueueOutMessage(message);
  // Must follow the enqueue, so that the woken thread finds OutMessageAvailable true.
  WakeMessagingThread();
  return true;
}

// Sleeps until the node stops, a message is queued or the caller's own condition holds. That
// condition is evaluated with m_workMutex held, so it must not call WakeMessagingThread; whoever
// changes what it reads has to call that afterwards.
void KELLoopController::WaitForWork(const std::function<bool()>& wake) {
  std::unique_lock<std::mutex> lock(m_workMutex);
  m_workCond.wait(lock, [&] { return !isRunning() || OutMessageAvailable() || wake(); });
}

void KELLoopController::WakeMessagingThread() {
  // Taken, so that the waker's change is seen by the waiter's next look or
  // the waiter is already asleep for the notification.
  { std::lock_guard<std::mutex> guard(m_workMutex); }
  m_workCond.notify_all();
}

// ------------------------------------------------------------------ messaging thread

void KELLoopController::ProcessQueuedMessages() {
  // Handles at most one message per call. It goes to the Locked variant, so the caller is expected
  // to hold m_passMutex already.
  if (!isRunning() || !OutMessageAvailable()) return;
  KELLoopOutMessage* out = DequeueOutMessage();
  // Another thread may have emptied the queue since the check above.
  if (!out) return;
  KELHardware* destination = out->GetDestination();
  // A busy destination does not block the queue: its message goes back with a reset tag and this
  // call ends without an exchange.
  if (destination && destination->isBusy()) {
    out->ResetTag();
    EnqueueOutMessage(out);
    return;
  }
  DoProcessOutMessageLocked(out);
}

bool KELLoopController::DoProcessOutMessage(KELLoopOutMessage* out) {
  std::lock_guard<std::mutex> pass(m_passMutex);
  return DoProcessOutMessageLocked(out);
}

bool KELLoopController::DoProcessOutMessageLocked(KELLoopOutMessage* out) {
  // A handler that returns true has dealt with the message completely, so `out` must not be
  // touched after it. On false the normal exchange follows.
  if (out->GetMessageType() == KEL_MessageControllerSystem &&
      ProcessLoopControllerGeneralOutMessages(out))
    return true;
  if (out->GetMessageType() == KEL_MessageControllerDevice &&
      ProcessLoopControllerSpecificOutMessages(out))
    return true;

  // The result is used without a null check: a failed exchange has to come back as a reply with an
  // error code too.
  KELLoopInMessage* in = SendReceiveProcess(out);
  if (in->GetErrorCode() == KEL_Busy) {
    // The message is to be sent again, so it is detached first; deleting the reply would otherwise
    // delete it as well.
    in->ClearOutMessage();
    delete in;
    out->ResetTag();
    EnqueueOutMessage(out);
    WakeMessagingThread();  // also when another thread made the exchange
    return true;
  }
  // Read before the hand-over: from then on another thread may delete `out`.
  const int pause = out->GetPauseEngineAfterProcess();
  KELHardware* destination = out->GetDestination() ? out->GetDestination() : this;
  // False means that the destination did not take the reply, which then has to be deleted here
  // together with its request.
  if (!destination->ProcessInMessage(in)) delete in;
  if (pause > 0) {
    // The pause is spent with m_passMutex held, which keeps other exchanges off the controller
    // until it has run out.
    KELTimer timer(static_cast<unsigned long>(pause));
    while (!timer.CheckTimerExpired()) std::this_thread::yield();
  }
  return true;
}

// Ends the first queued message without sending it. Its source gets a made-up timeout reply, so it
// sees the same outcome as for a device that did not answer; without a usable source the message
// is just cancelled.
void KELLoopController::CancelFirstQueuedMessage() {
  if (!isRunning() || !OutMessageAvailable()) return;
  KELLoopOutMessage* out = DequeueOutMessage();
  if (!out) return;
  auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(out);
  KELHardware* source = out->GetSource();
  if (!command || !source) {
    CancelOutMessage(out);
    return;
  }
  auto* reply = new KELLoopInMessage9Bit(
      command, KELLoopInMessage9Bit::HEADERS_SIZE + KELLoopInMessage9Bit::ERROR_ROOM);
  reply->SetTimeoutError();
  if (!source->ProcessInMessage(reply)) {
    // The refused reply has to let go of the message before it is deleted, because
    // CancelOutMessage still needs it.
    reply->ClearOutMessage();
    delete reply;
    CancelOutMessage(out);
  }
}

// Makes the exchange on the calling thread, after any exchange in progress. Only the error code is
// returned and the reply is not passed to DoProcessInMessage from here. The message is gone
// afterwards, and a thread that already holds m_passMutex must not call this.
KEL_Error KELLoopController::ProcessMessageBlocking(KELLoopOutMessage* message) {
  if (!message) return KEL_Timeout;
  std::lock_guard<std::mutex> pass(m_passMutex);
  KELLoopInMessage* in = SendReceiveProcess(message);
  auto error = static_cast<KEL_Error>(in->GetErrorCode());
  delete in;  // and the message it answers
  return error;
}

// ------------------------------------------------------------------ in-message thread

void KELLoopController::InMessageLoop() {
  // The wait returns empty-handed only once the node stops messaging.
  while (isRunning() && isMessaging()) {
    setInMessageThreadActive(true);
    if (KELLoopInMessage* in = WaitAndDequeueInMessage()) {
      // Held while the reply is handled, callbacks included, so a callback that tries to take this
      // mutex would lock itself out.
      std::lock_guard<std::mutex> pass(m_inPassMutex);
      DoProcessInMessage(in);
    }
  }
  setInMessageThreadActive(false);
}

// Owns the reply: it ends up deleted here or taken over by the source. The general message
// callback sees every reply first, failed ones included.
void KELLoopController::DoProcessInMessage(KELLoopInMessage* in) {
  if (KELMessageCallback callback = messageCallback()) callback(in);
  KELLoopOutMessage* out = in->GetOutMessage();
  // A failed reply reaches the handlers below only if it is marked for processing in any case;
  // otherwise its error goes straight to the callback. Message types without a case get no
  // callback here.
  if (in->GetErrorCode() == 0 || in->GetAlwaysProcess()) {
    const unsigned char command = out ? out->GetCommand() : 0;
    switch (in->GetMessageType()) {
      case KEL_MessageControllerSystem:
        if (command == kConnectCommand)
          ProcessConnectMessage(in);
        else if (command == kGetConfigurationCommand)
          ProcessConfigurationMessage(in);
        else
          ProcessVoidReturnMessage(in);
        break;
      case KEL_MessageControllerDevice:
        ProcessLoopControllerSpecificMessages(in);
        break;
      case KEL_MessageBoardSystem:
        if (command == kLoopIdentify)
          ProcessBoardIdentities(in);
        else
          ProcessVoidReturnMessage(in);
        break;
      default:
        break;
    }
  } else {
    KEL_Return failed = Result(static_cast<KEL_Error>(in->GetErrorCode()));
    if (in->GetErrorMessage()) failed.Message = in->GetErrorMessage();
    in->ProcessCallback(failed, 0);
  }

  // Read before the reply is deleted, since the request goes with it. The destination was already
  // offered this reply after the exchange, so only a source that is neither the destination nor
  // this controller still has to get it.
  KELHardware* source = out ? out->GetSource() : nullptr;
  if (source && source != out->GetDestination() && source != this) {
    if (!source->ProcessInMessage(in)) delete in;
  } else {
    delete in;
  }
}

void KELLoopController::ProcessConnectMessage(KELLoopInMessage* in) {
  KELLoopMessage::Message payload = in->GetData();
  // A reply of the wrong length leaves the earlier record and m_versionKnown as they were.
  if (payload.length != kConnectRecordSize) {
    in->ProcessCallback(Result(KEL_CorruptMessage), 0);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_connectMutex);
    std::memcpy(m_connectRecord, payload.data, kConnectRecordSize);
  }
  // Set only after the copy, so the flag never announces a record that has not been written.
  m_versionKnown.store(true);
  // Only this thread writes the record, so it is read here without the lock.
  in->ProcessCallback(Result(None, kConnectDataType, m_connectRecord), kConnectRecordSize);
}

void KELLoopController::ProcessConfigurationMessage(KELLoopInMessage* in) {
  KELLoopMessage::Message payload = in->GetData();
  if (payload.length != kConfigurationSize) {
    in->ProcessCallback(Result(KEL_CorruptMessage), 0);
    return;
  }
  // This array ends with the method, so a callback that needs the bytes later must copy them. The
  // reply's own error code is passed on because a failed reply can get here through
  // GetAlwaysProcess.
  unsigned char configuration[kConfigurationSize];
  std::memcpy(configuration, payload.data, kConfigurationSize);
  in->ProcessCallback(
      Result(static_cast<KEL_Error>(in->GetErrorCode()), kConfigurationDataType, configuration),
      kConfigurationSize);
}

void KELLoopController::ProcessBoardIdentities(KELLoopInMessage* in) {
  Say(" process board id");
  KELLoopMessage::Message payload = in->GetData();
  // The first byte holds the number of records, and the length has to match it exactly. Record i
  // starts at 1 + i * kIdentityRecordSize, so a count that is too high is refused before anything
  // is read past the payload.
  const unsigned count = payload.length > 0 ? payload.data[0] : 0;
  if (payload.length == 0 || payload.length != 1 + kIdentityRecordSize * count) {
    KEL_Error error = in->GetErrorCode() != 0 ? static_cast<KEL_Error>(in->GetErrorCode())
                                              : KEL_MessageLengthError;
    in->ProcessCallback(Result(error), 0);
    return;
  }
  auto* reply = dynamic_cast<KELLoopInMessage9Bit*>(in);
  const unsigned char loopNumber = reply ? reply->GetLoopNumber() : 0;
  KELLoop9Bit* loop = GetLoop9Bit(loopNumber);
  // If the loop is unknown no record is looked at, and the callback below still gets the reply's
  // own status.
  for (unsigned i = 0; i < count && loop; ++i) {
    const unsigned char* bytes = payload.data + 1 + kIdentityRecordSize * i;
    KELBoard::KEL_BoardIdentity identity{};
    identity.address = bytes[0];
    identity.legacyType = bytes[1];
    identity.type = bytes[2];
    identity.reserved[0] = bytes[3];
    identity.reserved[1] = bytes[4];
    // A type byte of 0 means that the type is in the upper four bits of the legacy byte: 0x3A then
    // gives type 3.
    const int type = identity.type ? identity.type : identity.legacyType >> 4;

    // Boards sit in the slot of their address, without the shift by one used for loops. A board
    // already there stays, even if the reply names another type.
    if (KELHardware* present = loop->GetSubDevice(identity.address)) {
      if (present->deviceType() == type)
        Say(" board is already in the system");
      else
        Say(" there is already a different board at this address");
      continue;
    }
    KELHardware* board = KELBoard::CreateBoardFromIdentity(identity, loop);
    if (!board) {
      // Packs loop, address and type into one number: loop 2, address 5, type 7 give 0x020507.
      // Repeated identification then reports the same unserved device only once per controller.
      const uint32_t key = (uint32_t(loopNumber) << 16) | (uint32_t(identity.address) << 8) |
                           static_cast<uint8_t>(type);
      bool first;
      {
        std::lock_guard<std::mutex> guard(m_unservedMutex);
        // The second member is true only when the key was not in the set yet. The line is written
        // after the lock is released.
        first = m_unservedReported.insert(key).second;
      }
      if (first) {
        devctl::WriteStampedFormat(stdout, "no board model serves device type %d, found at loop %u address %u",
                                   type, static_cast<unsigned>(loopNumber),
                                   static_cast<unsigned>(identity.address));
      }
      continue;
    }
    if (loop->AddSubDevice(board, identity.address)) {
      Say("successfully added board");
    } else {
      // A board that was refused by the loop still belongs to this method, so it is shut down and
      // deleted here.
      board->Shutdown();
      delete board;
    }
  }
  // One callback answers the whole reply, also when some of its records were skipped.
  in->ProcessCallback(Result(static_cast<KEL_Error>(in->GetErrorCode())), 0);
}

// ------------------------------------------------------------------ commands

KELLoopOutMessage* KELLoopController::ControllerCommand(unsigned char command, const char* name,
                                                        const unsigned char* data, unsigned length,
                                                        KELMessageType type,
                                                        KELMessagePriority priority) {
  return new KELLoopOutMessage9Bit(this, 0, 0, command, name, data, length, type, priority);
}

// In these command pairs the callback form takes the caller's priority, while the KEL_Return form
// is always sent with high priority. The reply to this command carries no record to keep and goes
// to ProcessVoidReturnMessage.
bool KELLoopController::Identify(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendAsynchronous(
      ControllerCommand(kIdentifyCommand, "Identify", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, priority),
      callback);
}

bool KELLoopController::Identify(KEL_Return* result) {
  return SendSynchronous(
      ControllerCommand(kIdentifyCommand, "Identify", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, KEL_PriorityHigh),
      result, 0);
}

bool KELLoopController::Connect(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendAsynchronous(
      ControllerCommand(kConnectCommand, "Connect", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, priority),
      callback);
}

bool KELLoopController::Connect(KEL_Return* result) {
  // Passes the same size that ProcessConnectMessage demands of a connect reply, so both have to
  // change together.
  return SendSynchronous(
      ControllerCommand(kConnectCommand, "Connect", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, KEL_PriorityHigh),
      result, kConnectRecordSize);
}

bool KELLoopController::Reset(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendAsynchronous(
      ControllerCommand(kResetCommand, "Reset", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, priority),
      callback);
}

bool KELLoopController::Reset(KEL_Return* result) {
  return SendSynchronous(
      ControllerCommand(kResetCommand, "Reset", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, KEL_PriorityHigh),
      result, 0);
}

// The reply is checked and delivered by ProcessConfigurationMessage, which accepts exactly
// kConfigurationSize bytes.
bool KELLoopController::GetConfiguration(KELMessagePriority priority,
                                         void (*callback)(KEL_Return)) {
  return SendAsynchronous(
      ControllerCommand(kGetConfigurationCommand, "GetConfiguration", KELPayload::Empty().data(),
                        KELPayload::Empty().size(), KEL_MessageControllerSystem, priority),
      callback);
}

// Sent as a controller device message, so the reply goes to ProcessLoopControllerSpecificMessages
// and not to the general handlers. The array parameter is only a pointer: the caller must supply
// all four bytes.
bool KELLoopController::SetIpAddress(const unsigned char address[4], KELMessagePriority priority,
                                     void (*callback)(KEL_Return)) {
  return SendAsynchronous(ControllerCommand(kSetIpAddressCommand, "SetIpAddress", address, 4,
                                            KEL_MessageControllerDevice, priority),
                          callback);
}

bool KELLoopController::SetIpAddress(const unsigned char address[4], KEL_Return* result) {
  return SendSynchronous(ControllerCommand(kSetIpAddressCommand, "SetIpAddress", address, 4,
                                           KEL_MessageControllerDevice, KEL_PriorityHigh),
                         result, 0);
}

// Exactly ten bytes are sent, zeros included; a shorter text has to be padded by the caller.
bool KELLoopController::SetSerialNumber(const unsigned char serial[10], KELMessagePriority priority,
                                        void (*callback)(KEL_Return)) {
  return SendAsynchronous(ControllerCommand(kSetSerialNumberCommand, "SetSerialNumber", serial, 10,
                                            KEL_MessageControllerDevice, priority),
                          callback);
}

bool KELLoopController::SetSerialNumber(const unsigned char serial[10], KEL_Return* result) {
  return SendSynchronous(ControllerCommand(kSetSerialNumberCommand, "SetSerialNumber", serial, 10,
                                           KEL_MessageControllerDevice, KEL_PriorityHigh),
                         result, 0);
}

// ------------------------------------------------------------------ broadcast

namespace {

// The broadcast poll calls a plain function on this thread; it finds the
// exchange it belongs to here.
struct BroadcastExchange {
  // One decoder serves all datagrams of a poll, so data handed to a callback is valid only until
  // that callback returns.
  KELLoopInMessage9Bit* reply;
  // The exact data length a reply must have; replies of any other length are ignored.
  uint32_t replyLength;
  KEL_DataTypes type;
  void (*callback)(KEL_Return);
};
// One per thread, so broadcasts on different threads do not mix. It points to an object on the
// stack of ProcessBroadcastMessage and is valid only during the poll.
thread_local BroadcastExchange* t_broadcast = nullptr;

void OnBroadcastReply(KEL_Return received) {
  BroadcastExchange* exchange = t_broadcast;
  if (!exchange) return;
  // The poll put the datagram into received.Data; its length is not passed
  // on, so the message's own length field (checked against the checksum)
  // tells it.
  const auto* bytes = static_cast<const unsigned char*>(received.Data);
  // Four bytes at offset 8, lowest first: 10 00 00 00 in hexadecimal means 16 bytes of data after
  // the headers.
  uint32_t payload = kelbytes::GetLE32(bytes + 8);
  // Checked before the headers are added, so that the sum cannot overflow and decoding stays
  // within the buffer.
  if (payload > KELLoopMessage::maxSizeEthernetMessage - KELLoopInMessage9Bit::HEADERS_SIZE) return;
  unsigned length = payload + KELLoopInMessage9Bit::HEADERS_SIZE;
  KELLoopInMessage9Bit* reply = exchange->reply;
  // Replies that do not decode, carry an error or have the wrong length are dropped without a
  // callback, and polling goes on for other devices.
  if (reply->DecodeMessage(bytes, length) != None) return;
  if (reply->GetError()) return;
  KELLoopMessage::Message data = reply->GetData();
  if (data.length != exchange->replyLength) return;
  KEL_Return result(data.data, exchange->type, None);
  result.Source = received.Source;  // the sender's sockaddr_in
  exchange->callback(result);
}

// Clears the poll's buffer after every datagram, so that a short one that
// follows can never complete itself with the bytes of an earlier one.
void OnBroadcastDatagram(KEL_Return received) {
  OnBroadcastReply(received);
  std::memset(received.Data, 0, KELLoopMessage::maxSizeEthernetMessage);
}

}  // namespace

// Takes over `out` on every path: the early exits delete it, and later the local reply does when
// the method returns. True means that broadcastpoll returned 0; it does not tell whether a device
// answered.
bool KELLoopController::ProcessBroadcastMessage(unsigned short port, KELLoopOutMessage* out,
                                                uint32_t replyLength, KEL_DataTypes type,
                                                void (*callback)(KEL_Return),
                                                const ACE_Time_Value& quietTime) {
  auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(out);
  if (!command) {
    delete out;
    return false;
  }
  KELLoopMessage::Message raw = command->GetRawMessage();
  if (raw.length > kMaxBroadcastMessage) {
    delete out;
    return false;
  }
  KELLoopInMessage9Bit reply(command, KELLoopMessage::maxSizeEthernetMessage);  // owns `out`
  unsigned char buffer[KELLoopMessage::maxSizeEthernetMessage] = {};
  KEL_Return received(buffer, type, None);
  BroadcastExchange exchange{&reply, replyLength, type, callback};
  // Saved and put back, because a callback may start another broadcast on this same thread.
  BroadcastExchange* outer = t_broadcast;
  t_broadcast = &exchange;
  // Without a callback the poll gets no function to call, so replies are not decoded at all.
  int done = broadcastpoll(port, reinterpret_cast<const char*>(raw.data), raw.length, &received,
                           static_cast<int>(sizeof buffer),
                           callback ? OnBroadcastDatagram : nullptr, &quietTime);
  t_broadcast = outer;
  return done == 0;
}
