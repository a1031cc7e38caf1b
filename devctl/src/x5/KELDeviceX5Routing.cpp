// Where commands for the device and the boards behind it go, how replies
// come back, and discovery.
#include <cstdio>
#include <cstring>

#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELLoop9Bit.h"
#include "KELSystem.h"
#include "LogStamp.h"
#include "XMLNode.h"
#include "x5/KELDeviceX5Records.h"

namespace {

// These two commands may create a missing loop in ProcessOutMessage; the reply to kLoopIdentify
// goes to ProcessBoardIdentity.
const unsigned char kLoopEchoOff = 193;
const unsigned char kLoopIdentify = 194;

// Generic device commands, by their device-service procedure numbers.
enum GenericCommand : unsigned char {
  kSetMemoryChannelValue = 239,
  kSetIPConfiguration = 244,
  kAbortMap = 245,
  kDiscover = 246,
  kInitiate = 249,
  kAbort = 250,
  kArmMap = 253,
  kInitiateMap = 254,
  kClearError = 255,
};

// One board in an identify reply: address, legacy type, type and two reserved bytes. Not to be
// confused with kelx5::kIdentityRecordSize, which is 67.
const unsigned kIdentityRecordSize = 5;

}  // namespace

// Finds the destination from the message type, loop and address, then queues the message. When the
// destination is missing or messaging is blocked, the callback gets the reason and false is
// returned; the message is not deleted here, so the caller still has to dispose of it.
bool KELDeviceX5::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  auto* nine = dynamic_cast<KELLoopOutMessage9Bit*>(message);
  const unsigned char loop = nine ? nine->GetLoopNumber() : 0;
  const unsigned char address = message->GetAddress();
  const unsigned char command = message->GetCommand();
  KELHardware* destination = nullptr;
  switch (message->GetMessageType()) {
    case KEL_MessageControllerSystem:
    case KEL_MessageControllerDevice:
      destination = this;
      break;
    case KEL_MessageBoardSystem:
      destination = GetBoard(loop, address);
      // With no board at the address, the loop itself takes the command.
      if (!destination) destination = GetLoop(loop);
      if (!destination && (command == kLoopEchoOff || command == kLoopIdentify)) {
        // Discovery asks loops that do not exist yet: make them on demand.
        char name[10];
        // The longest name, "loop_255", needs 9 bytes with its terminator and fits the 10.
        std::snprintf(name, sizeof name, "loop_%u", static_cast<unsigned>(loop));
        auto* created = new KELLoop9Bit(name, loop, this, nullptr);
        // Loop numbers start at 1 and slots at 0, so loop 3 goes into slot 2. Loop 0 has no slot
        // and is refused, which leaves the new object to be deleted here.
        if (loop >= 1 && AddSubDevice(created, static_cast<unsigned>(loop - 1))) {
          devctl::WriteStampedLine(stdout, "added loop");
          destination = created;
        } else {
          devctl::WriteStampedLine(stdout, "adding loop failed");
          delete created;
        }
      } else if (!destination) {
        devctl::WriteStampedFormat(stdout, "no destination, command: %x", static_cast<unsigned>(command));
      }
      break;
    case KEL_MessageBoardDevice:
      destination = GetBoard(loop, address);
      // No fallback to the loop here, unlike for system messages: a missing board ends in an
      // identity mismatch.
      break;
    default:
      break;
  }
  if (!destination) {
    KEL_Return result(nullptr, KEL_DataNone, KEL_IdentityMismatch);
    result.Message = "Destination device not found.";
    message->ProcessCallback(result, 0);
    return false;
  }
  message->SetDestination(destination);
  if (isOutsideMessagingBlocked()) {
    KEL_Return result(nullptr, KEL_DataNone, KEL_InvalidConfiguration);
    result.Message = "Messaging disabled.";
    message->ProcessCallback(result, 0);
    return false;
  }
  // The losses the write counted that made it, else those counted now.
  if (message->LossMark() == 0) message->SetLossMark(lossesSeen() + 1);
  // The mark is one more than the loss count, so 0 can mean unmarked: with no losses so far it is
  // 1.
  return enqueueUnlessLost(message);
}

// Takes ownership and only deletes. DoProcessInMessage does not forward replies whose source is
// this device, as it has handled them itself.
bool KELDeviceX5::ProcessInMessage(KELLoopInMessage* message) {
  delete message;
  return false;
}

// Takes a message on from the queue. Discovery is tested first, so it runs even with no
// implementation object and is not subject to the loss check.
bool KELDeviceX5::DoProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  if (message->GetMessageType() == KEL_MessageControllerSystem &&
      message->GetCommand() == kDiscover) {
    // Discovery runs here, never through the implementation object.
    ProcessGenericOutMessage(message);
    delete message;
    return true;
  }
  if (refuseIfLost(message)) return false;
  // Loaded once, so the null test and the call use the same pointer even if _impl changes
  // meanwhile.
  AbstractDeviceX5* impl = _impl.load();
  if (!impl) {
    KEL_Return result(nullptr, KEL_DataNone, KEL_NoDevice);
    result.Message = "Client not initialized.";
    result.Source = this;
    CompleteOutMessage(message, result);
    return false;
  }
  return impl->ProcessOutMessage(message);
}

// Runs a generic command on this device and answers through the callback. The message is not
// deleted here; DoProcessOutMessage does that after a discovery.
void KELDeviceX5::ProcessGenericOutMessage(KELLoopOutMessage* message) {
  if (!message) return;
  KEL_Return result;
  if (const KEL_Return* user = message->GetUserReturn()) {
    // Starting from the caller's record lets a command use what the caller supplied, such as the
    // buffer DoDiscover writes its text to.
    result = *user;
    // The queue's own mark, not the caller's: an untouched record is 0.
    if (result.Status == KEL_Pending) result.Status = None;
  }
  const KELLoopMessage::Message payload = message->GetData();
  switch (message->GetCommand()) {
    case kSetMemoryChannelValue:
      // A longer payload is accepted and its extra bytes are not decoded; kInitiateMap below
      // insists on exactly 8.
      if (payload.data && payload.length >= kelx5::kMemChannelArgsSize)
        SetMemoryChannelValue(kelx5::decodeMemChannelArgs(payload.data), &result);
      else
        result.Status = KEL_MessageLengthError;
      break;
    case kSetIPConfiguration:
      if (payload.data && payload.length >= kelx5::kIPConfigurationSize)
        SetIPConfiguration(kelx5::decodeIPConfiguration(payload.data), &result);
      else
        result.Status = KEL_MessageLengthError;
      break;
    case kAbortMap:
      AbortMap(&result);
      break;
    case kDiscover:
      DoDiscover(&result);
      break;
    case kInitiate:
      Initiate(&result);
      break;
    case kAbort:
      Abort(&result);
      break;
    case kArmMap:
      ArmMap(&result);
      break;
    case kInitiateMap:
      if (payload.length == 8 && payload.data) {
        int32_t first, second;
        // Copied bytewise, as the payload need not be aligned for an int32_t. The two words are
        // taken in the host's byte order.
        std::memcpy(&first, payload.data, 4);
        std::memcpy(&second, payload.data + 4, 4);
        InitiateMap(first, second, &result);
      } else {
        result.Status = KEL_MessageLengthError;
      }
      break;
    case kClearError:
      ClearError(&result);
      break;
    default:
      // Configuration and map upload take their own paths.
      break;
  }
  // Unhandled commands get here too, with the status they started with, so the sender is answered
  // either way.
  message->ProcessCallback(result, 0);
}

// Handles a reply or an unsolicited message and then disposes of it. The message callback sees it
// first, errors included.
void KELDeviceX5::DoProcessInMessage(KELLoopInMessage* message) {
  if (!message) return;
  if (KELMessageCallback callback = messageCallback()) callback(message);
  const short error = message->GetErrorCode();
  KELLoopOutMessage* answered = message->GetOutMessage();
  // A message marked for constant processing reaches its handler despite an error, so handlers
  // such as ProcessBoardIdentity must carry the error code into their result.
  if (error == 0 || message->GetAlwaysProcess()) {
    switch (message->GetMessageType()) {
      case KEL_MessageControllerSystem:
        ProcessGenericMessage(message);
        break;
      case KEL_MessageControllerDevice:
        ProcessDeviceSpecificMessage(message);
        break;
      case KEL_MessageBoardSystem:
        // Judged by the command that was sent, as the reply is recognised through its out message.
        if (answered && answered->GetCommand() == kLoopIdentify)
          ProcessBoardIdentity(message);
        else
          ProcessVoidReturnMessage(message);
        break;
      case KEL_MessageBoardDevice:
        devctl::WriteStampedLine(stdout, "got device specific message from another device");
        ProcessVoidReturnMessage(message);
        break;
      case KEL_MessageUnsolicited:
        ProcessAsynchronousMessage(message);
        break;
      default:
        break;
    }
  } else {
    KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(error));
    if (message->GetErrorMessage()) {
      result.Message = message->GetErrorMessage();
    } else {
      char text[80];
      // Stands in when the message brings no text: code 7 gives "ERROR: 7".
      std::snprintf(text, sizeof text, "ERROR: %hd", error);
      result.Message = text;
    }
    LogEvent(DeviceEventError, result.Message.c_str());
    message->ProcessCallback(result);
  }
  if (answered) {
    KELHardware* source = answered->GetSource();
    if (source && source != answered->GetDestination() && source != this) {
      // Ownership passes to the source with this call, hence the return before the delete below.
      source->ProcessInMessage(message);
      return;
    }
  }
  delete message;
}

void KELDeviceX5::ProcessGenericMessage(KELLoopInMessage* message) {
  if (AbstractDeviceX5* impl = _impl.load())
    impl->ProcessGenericMessage(message);
  else
    ProcessVoidReturnMessage(message);
}

// Creates boards from an identify reply: a count byte, then five bytes for each board, so 3 boards
// make 16 bytes. A count of 0 in a one-byte reply is valid and adds nothing.
void KELDeviceX5::ProcessBoardIdentity(KELLoopInMessage* message) {
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  const KELLoopMessage::Message data = message->GetData();
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  const unsigned char loopNumber = nine ? nine->GetLoopNumber() : 0;
  const unsigned count = data.length > 0 && data.data ? data.data[0] : 0;
  if (data.data && data.length == kIdentityRecordSize * count + 1) {
    KELHardware* loop = GetLoop(loopNumber);
    // An unknown loop, or loop number 0, adds no board, yet the result keeps the status of the
    // message.
    for (unsigned i = 0; loop && loopNumber != 0 && i < count; ++i) {
      const unsigned char* record = data.data + 1 + kIdentityRecordSize * i;
      KELBoard::KEL_BoardIdentity identity;
      identity.address = record[0];
      identity.legacyType = record[1];
      identity.type = record[2];
      identity.reserved[0] = record[3];
      identity.reserved[1] = record[4];
      KELHardware* existing = loop->GetSubDevice(static_cast<unsigned>(identity.address));
      // Compared by the type byte, not the legacy type. A repeated discovery therefore leaves
      // known boards in place.
      if (existing && static_cast<unsigned>(existing->deviceType()) == identity.type) {
        devctl::WriteStampedLine(stdout, "board is already in the system");
        continue;
      }
      if (existing) {
        devctl::WriteStampedLine(stdout, "there is already a different board at this address");
        continue;
      }
      KELHardware* board = KELBoard::CreateBoardFromIdentity(identity, loop);
      if (!board) continue;
      if (loop->AddSubDevice(board, static_cast<unsigned>(identity.address))) {
        LogEvent(DeviceEventInformation, "Successfully added board.");
      } else {
        // The loop did not take the board, so it is still owned here.
        board->Shutdown();
        delete board;
      }
    }
  } else if (result.Status == None) {
    // Set only when the message brought no error of its own, which would otherwise be hidden.
    result.Status = KEL_MessageLengthError;
  }
  message->ProcessCallback(result);
}

// Scans for loops and boards, or returns the system's XML when a configuration is already loaded.
// A null result is allowed.
bool KELDeviceX5::DoDiscover(KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  if (!isRunning()) {
    result->Status = KEL_InvalidConfiguration;
    return false;
  }
  // A nonzero hash means configured. This path returns true even when the text could not be
  // written, so callers must look at the status.
  if (m_configurationHash.load() != 0) {
    const std::string text =
        kelSystem() ? kelSystem()->toXML(-1).createXMLString(false) : std::string();
    if (KELWriteTextBuffer(result, text.data(), text.size())) {
      result->Status = None;
    } else {
      result->Status = static_cast<KEL_Error>(15);
      result->Message = "Programmer error: no buffer allocated for device information.";
    }
    LogEvent(DeviceEventInformation, "System configured. Skipping discovery.");
    return true;
  }
  setControllerState(KEL_ControllerConfiguring);
  // Subscriptions hold plain pointers to boards, which PostUpdate follows, so they are cleared
  // before ClearLoops.
  ClearSubDeviceSubscriptions();
  if (!isThisDevice()) ClearLoops();
  AbstractDeviceX5* impl = _impl.load();
  if (!impl || !impl->Discover(result)) {
    devctl::WriteStampedLine(stdout, "Discover setting init state.");
    // Falls back to the started state; loops cleared above are not restored.
    setControllerState(KEL_ControllerStarted);
    devctl::WriteStampedFormat(stdout, "Discover returning failure, status: %d", static_cast<int>(result->Status));
    return false;
  }
  // A loop that fails to start is only logged: discovery still succeeds and the state becomes
  // configured.
  for (KELHardware* loop : GetPresentSubDevices())
    if (!loop->StartUp()) LogEvent(DeviceEventError, "Loop failed startup sequence.");
  setControllerState(KEL_ControllerConfigured);
  devctl::WriteStampedLine(stdout, "Discover returning success.");
  return true;
}
