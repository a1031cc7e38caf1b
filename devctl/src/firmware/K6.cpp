/*
 * Drives a K6-style unit over a datagram stream: it reads, erases and writes flash, configuration
 * and bootloader, and uploads whole firmware images. Each public command packs a small payload and
 * goes through SendCommand, which blocks in SendSynchronous for the result. StartUp has to run
 * first, because two threads carry the traffic: one takes queued messages and exchanges them with
 * the unit, the other takes the replies and picks a handler by the command code of the original
 * message. The handlers check the reply's length or text before they complete the callback. The
 * last configuration received is kept under its own mutex for configuration().
 */
#include "K6.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "FirmwareBlock.h"
#include "KELByteOrder.h"
#include "KELFileSystem.h"
#include "KELSocket.h"
#include "XMLNode.h"

const char* const K6::DefaultHost = "192.168.100.102";

namespace {

// These codes are used twice: as the command byte sent and as the switch key in
// DoProcessInMessage. A new code without a case there ends in the void handler, which is not given
// a reply size or text to check.
enum K6Command : unsigned char {
  kGetConfiguration = 32,
  kEraseConfiguration = 33,
  kWriteConfiguration = 34,
  kReadFlash = 35,
  kWriteFlash = 36,
  kEraseFlash = 37,
  kVerifyImage = 38,
  kLoadImage = 39,
  kLoadImageSpecial = 40,
  kTestMemory = 41,
  kEraseBootloader = 42,
  kWriteBootloader = 43,
  kGetMemoryError = 44,
};

// Payload tags of the unit's replies.
const KEL_DataTypes kDataConfiguration = static_cast<KEL_DataTypes>(152);
const KEL_DataTypes kDataVerify = static_cast<KEL_DataTypes>(153);
const KEL_DataTypes kDataMemoryTest = static_cast<KEL_DataTypes>(154);
const KEL_DataTypes kDataFlashContents = static_cast<KEL_DataTypes>(155);

// The unit erases its configuration or its bootloader only after these.
const unsigned char kEraseConfigurationGuard[8] = {'C', 'F', 'G', 'E', 'R', 'A', 'S', 'E'};
// Like the guard above, this holds exactly eight characters with no terminating zero, so sizeof
// gives the payload length that is sent.
const unsigned char kEraseBootloaderGuard[8] = {'B', 'L', 'D', 'E', 'R', 'A', 'S', 'E'};

using kelbytes::PutLE32;

// Callers pass offsets from the start of flash; the unit gets absolute addresses. Offset 0 becomes
// FlashBase itself.
uint32_t flashAddress(uint32_t address) { return address + K6::FlashBase; }

// A unit text to a result code.
KEL_Error textCode(const char* text) {
  // The whole text is compared, ignoring case: "OK" gives None, but "Ok 1" matches nothing and
  // falls through to KEL_FlashFault.
  if (strcasecmp(text, "Ok") == 0) return None;
  if (strcasecmp(text, "Addr Fault") == 0 || strcasecmp(text, "Key Fault") == 0)
    return KEL_IllegalParameter;
  if (strcasecmp(text, "Flash Fault") == 0) return KEL_NotHandled;
  // Unknown wording counts as a failure, and so does an empty text.
  return KEL_FlashFault;
}

// The pause that keeps the polling loops and the wait in StartUp from spinning on a processor.
void sleepMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

K6::K6(const char* name, KELDeviceTypes type, KELDataStream* stream)
    : KELLegacyLoop(name, type, stream, 0, nullptr) {
  // Until the first valid configuration reply arrives, configuration() hands out zeros.
  std::memset(m_configuration, 0, sizeof m_configuration);
  // A null stream selects the default host and port. CreateFromXML relies on this when the element
  // has no "ip" attribute.
  if (stream == nullptr) {
    stream = new UDPSocket(DefaultHost, DefaultPort);
    SetStream(stream);
  }
  SetTimeout(StreamTimeout);
  StreamPeer(stream, "K6 inet_pton", &m_address, &m_port);
}

// The shutdown happens while the K6 part of the object still exists, since both loops call its
// methods.
K6::~K6() { Shutdown(); }

// Builds a device from an element, or returns null when type or name is missing, the type is
// unknown or the port is malformed. Every rejection comes before the socket is allocated, so there
// is nothing to free on those paths. The caller owns the result.
K6* K6::CreateFromXML(const XMLNode& element) {
  const char* type = element.getAttribute("type");
  const char* name = element.getAttribute("name");
  if (type == nullptr || name == nullptr) return nullptr;

  KELDeviceTypes deviceType = KEL_DeviceUnknown;
  if (std::strcmp(type, "K6") == 0)
    deviceType = KEL_K6;
  else if (std::strcmp(type, "R88X") == 0)
    deviceType = KEL_R88X;
  else if (std::strcmp(type, "Q51") == 0)
    deviceType = KEL_Q51;
  else if (std::strstr(type, "K25") != nullptr)
    deviceType = KEL_K93;
  else if (std::strcmp(type, "J84") == 0)
    deviceType = KEL_J84;
  else
    return nullptr;

  KELDataStream* stream = nullptr;
  if (const char* ip = element.getAttribute("ip")) {
    unsigned long port = DefaultPort;
    if (const char* text = element.getAttribute("port")) {
      char* end = nullptr;
      // strtoul reports overflow only through errno, so it has to be cleared before the call.
      errno = 0;
      port = std::strtoul(text, &end, 10);
      // Accepts a complete decimal number up to 65535. An empty text leaves end at text, "80x"
      // stops at the 'x', and "70000" is over the limit; all three are refused.
      if (end == text || *end != '\0' || errno != 0 || port > 65535) return nullptr;
    }
    stream = new UDPSocket(ip, static_cast<unsigned short>(port));
  }
  return new K6(name, deviceType, stream);
}

// ------------------------------------------------------------------ threads

bool K6::StartUp() {
  // Held for the whole start, so that two callers cannot both find m_started false and spawn the
  // threads twice.
  std::lock_guard<std::recursive_mutex> guard(nodeMutex());
  const bool opened = KELLegacyLoop::StartUp();
  // A repeated call still runs the base start-up and returns its result, but leaves the existing
  // threads alone.
  if (m_started) return opened;
  // Has to come before the spawns: both loops test isRunning() first and would end at once if it
  // were still false.
  setRunning(true);
  setMessaging(true);
  SpawnMessagingThread();
  SpawnInMessageThread([this] { RunInMessagingLoop(this); });
  while (!messagingThreadActive() || !inMessageThreadActive()) sleepMs();
  // Set only after both threads have reported themselves active, so a caller returning from here
  // can count on them running.
  m_started = true;
  return opened;
}

bool K6::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(nodeMutex());
  KELLegacyLoop::Shutdown();
  // Lets a later StartUp spawn the threads again.
  m_started = false;
  return true;
}

// Body of the sending thread. It handles at most one queued message per pass and raises its active
// flag inside the loop, which is what StartUp waits for.
void K6::MessagingLoop() {
  while (isRunning()) {
    setMessagingThreadActive(true);
    ProcessQueuedMessages();
    sleepMs();
  }
  setMessagingThreadActive(false);
}

// Plain function form of the receiving loop; node must point to a K6.
int K6::RunInMessagingLoop(void* node) {
  static_cast<K6*>(node)->InMessageLoop();
  return 0;
}

void K6::InMessageLoop() {
  while (isRunning()) {
    setInMessageThreadActive(true);
    // A null result means there was nothing to take; the loop then goes round and tests
    // isRunning() again.
    if (KELLoopInMessage* in = WaitAndDequeueInMessage()) DoProcessInMessage(in);
    sleepMs();
  }
  setInMessageThreadActive(false);
}

void K6::ProcessQueuedMessages() {
  if (!isRunning() || !OutMessageAvailable()) return;
  KELLoopOutMessage* out = DequeueOutMessage();
  if (out == nullptr) return;
  KELHardware* destination = out->GetDestination();
  // A busy destination must not hold up the queue. The message gets its tag reset and is queued
  // again, to be tried on a later pass.
  if (destination != nullptr && destination->isBusy()) {
    out->ResetTag();
    EnqueueOutMessage(out);
    return;
  }
  DoProcessOutMessage(out);
}

// Exchanges one message with the unit and hands the reply to the destination, or to this object
// when the message names none.
bool K6::DoProcessOutMessage(KELLoopOutMessage* message) {
  KELLoopInMessage* in = SendReceiveProcess(message);
  KELHardware* destination =
      message->GetDestination() != nullptr ? message->GetDestination() : this;
  destination->ProcessInMessage(in);
  return true;
}

// Finishes one reply: first the general message callback, then the handler for its command, and
// last the decision about who frees it. The handlers must not delete the message, because it is
// still used after the switch.
void K6::DoProcessInMessage(KELLoopInMessage* in) {
  if (KELMessageCallback callback = messageCallback()) callback(in);

  KELLoopOutMessage* out = in->GetOutMessage();
  // A transport error skips the handlers and completes the callback with the code alone, unless
  // the message asks to be processed regardless.
  if (in->GetErrorCode() != 0 && !in->GetAlwaysProcess()) {
    in->ProcessCallback(
        KEL_Return(nullptr, KEL_DataNone, static_cast<KEL_Error>(in->GetErrorCode())));
  } else {
    // A reply without an original message is given code 0, which no command uses, and so takes the
    // default branch.
    switch (out != nullptr ? out->GetCommand() : 0) {
      case kGetConfiguration:
        ProcessConfiguration(in);
        break;
      case kEraseConfiguration:
      case kWriteConfiguration:
      case kWriteFlash:
      case kEraseFlash:
      case kLoadImage:
      case kEraseBootloader:
      case kWriteBootloader:
        ProcessStringResponse(in);
        break;
      case kReadFlash:
        ProcessFlashContents(in);
        break;
      // The special load answers with the same fixed-size record as a verify, unlike kLoadImage,
      // which answers with text.
      case kVerifyImage:
      case kLoadImageSpecial:
        ProcessVerify(in);
        break;
      case kTestMemory:
      case kGetMemoryError:
        ProcessMemoryTest(in);
        break;
      default:
        ProcessVoidReturnMessage(in);
        break;
    }
  }

  // Read before the message is given away or deleted. Only a source that is neither the
  // destination nor this object receives the reply; in the other cases it ends here.
  KELHardware* source = out != nullptr ? out->GetSource() : nullptr;
  if (source != nullptr && source != out->GetDestination() && source != this)
    source->ProcessInMessage(in);  // the source owns it from here
  else
    delete in;
}

// ------------------------------------------------------------------ replies

void K6::ProcessFixedReply(KELLoopInMessage* message, unsigned size, KEL_DataTypes type) {
  const KELLoopMessage::Message data = message->GetData();
  // The length has to match exactly. A shorter or longer reply is reported as KEL_CorruptMessage
  // and none of its bytes are passed on.
  if (data.length != size) {
    message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_CorruptMessage));
    return;
  }
  message->ProcessCallback(KEL_Return(data.data, type, None), size);
}

void K6::ProcessConfiguration(KELLoopInMessage* message) {
  const KELLoopMessage::Message data = message->GetData();
  // The copy is refreshed before the callback runs, so by then configuration() already returns the
  // new record. A reply of another length leaves the old copy in place and is reported as corrupt
  // by ProcessFixedReply.
  if (data.length == ConfigurationSize) {
    std::lock_guard<std::mutex> guard(m_configurationMutex);
    std::memcpy(m_configuration, data.data, ConfigurationSize);
  }
  ProcessFixedReply(message, ConfigurationSize, kDataConfiguration);
}

void K6::ProcessFlashContents(KELLoopInMessage* message) {
  ProcessFixedReply(message, FlashContentsSize, kDataFlashContents);
}

void K6::ProcessVerify(KELLoopInMessage* message) {
  ProcessFixedReply(message, VerifySize, kDataVerify);
}

void K6::ProcessMemoryTest(KELLoopInMessage* message) {
  ProcessFixedReply(message, MemoryTestSize, kDataMemoryTest);
}

// Turns a text answer into a result code through textCode and passes the text along as the
// message. An empty reply counts as corrupt.
void K6::ProcessStringResponse(KELLoopInMessage* message) {
  const KELLoopMessage::Message data = message->GetData();
  if (data.length == 0) {
    message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_CorruptMessage));
    return;
  }
  // The reply need not end in a zero, so the copy stops at the first zero, at the reply's length
  // or at MaxReplyText, whichever comes first. The extra byte is for the terminator.
  char text[MaxReplyText + 1];
  const unsigned limit = data.length < MaxReplyText ? data.length : MaxReplyText;
  unsigned n = 0;
  while (n < limit && data.data[n] != '\0') {
    text[n] = static_cast<char>(data.data[n]);
    ++n;
  }
  text[n] = '\0';
  KEL_Return result(text, KEL_DataString, textCode(text));
  result.Message = text;
  // The text travels in the message; nothing is copied into the caller's buffer.
  message->ProcessCallback(result, 0);
}

// ------------------------------------------------------------------ commands

KELLoopOutMessage* K6::GetLoopOutMessage(KELHardware* source, unsigned char address,
                                         unsigned char command, const char* name,
                                         const unsigned char* data, unsigned length,
                                         KELMessageType type, KELMessagePriority priority) {
  return new KELLoopOutMessage9Bit(source, 0, address, command, name, data, length, type, priority);
}

// Common path of all commands. replySize is the size of the expected binary record, or 0 for
// commands answered by text. A true return is not yet success: result->Status holds the outcome,
// and callers that chain commands test both.
bool K6::SendCommand(unsigned char command, const char* name, const unsigned char* data,
                     unsigned length, unsigned replySize, KEL_Return* result) {
  // Tested before the message is created, so nothing is allocated for a call that cannot report
  // back.
  if (result == nullptr) return false;
  KELLoopOutMessage* out = GetLoopOutMessage(this, 0, command, name, data, length,
                                             KEL_MessageControllerDevice, KEL_PriorityNormal);
  return SendSynchronous(out, result, replySize);
}

bool K6::SendAddressCommand(unsigned char command, const char* name, uint32_t address,
                            unsigned replySize, KEL_Return* result) {
  unsigned char data[4];
  PutLE32(data, flashAddress(address));
  return SendCommand(command, name, data, sizeof data, replySize, result);
}

// Sends a four-byte little-endian address followed by one block. Exactly WriteBlockSize bytes are
// read from block, so a shorter piece must be padded first, as UploadFirmware does.
bool K6::SendBlockCommand(unsigned char command, const char* name, uint32_t address,
                          const void* block, KEL_Return* result) {
  if (block == nullptr) {
    if (result != nullptr) *result = KEL_Return(nullptr, KEL_DataNone, KEL_IllegalParameter);
    return false;
  }
  unsigned char data[4 + WriteBlockSize];
  PutLE32(data, flashAddress(address));
  std::memcpy(data + 4, block, WriteBlockSize);
  return SendCommand(command, name, data, sizeof data, 0, result);
}

bool K6::GetConfiguration(KEL_Return* result) {
  return SendCommand(kGetConfiguration, "K6_GetConfiguration", nullptr, 0, ConfigurationSize,
                     result);
}

bool K6::EraseConfiguration(KEL_Return* result) {
  return SendCommand(kEraseConfiguration, "K6_EraseConfiguration", kEraseConfigurationGuard,
                     sizeof kEraseConfigurationGuard, 0, result);
}

bool K6::WriteConfiguration(const void* record, KEL_Return* result) {
  if (record == nullptr) {
    if (result != nullptr) *result = KEL_Return(nullptr, KEL_DataNone, KEL_IllegalParameter);
    return false;
  }
  // Zeroed because the record fills only the first ConfigurationSize bytes of the block; the rest
  // goes out as zeros.
  unsigned char data[4 + WriteBlockSize] = {};
  PutLE32(data, FlashBase);
  std::memcpy(data + 4, record, ConfigurationSize);
  return SendCommand(kWriteConfiguration, "K6_WriteConfiguration", data, sizeof data, 0, result);
}

bool K6::ReadFlash(uint32_t address, KEL_Return* result) {
  return SendAddressCommand(kReadFlash, "K6_ReadFlash", address, FlashContentsSize, result);
}

bool K6::WriteFlash(uint32_t address, const void* block, KEL_Return* result) {
  return SendBlockCommand(kWriteFlash, "K6_WriteFlash", address, block, result);
}

bool K6::EraseFlash(uint32_t address, KEL_Return* result) {
  return SendAddressCommand(kEraseFlash, "K6_EraseFlash", address, 0, result);
}

bool K6::EraseFlash(uint32_t start, uint32_t length, KEL_Return* result) {
  // Computed in 64 bits so that a range ending at the top of the address space does not wrap. With
  // start 0xFFFF0000 and length 0x10000 the end is 0x100000000; in 32 bits it would be 0 and the
  // loop would erase nothing.
  const uint64_t end = uint64_t(start) + length;
  // Whole sectors are erased from start on, so a length of EraseSectorSize + 1 takes two erases. A
  // zero length returns true and leaves result untouched.
  for (uint64_t address = start; address < end; address += EraseSectorSize) {
    if (!EraseFlash(static_cast<uint32_t>(address), result)) return false;
    // A null result cannot reach this line, since SendCommand has already returned false for it.
    if (result->Status != None) return false;
  }
  return true;
}

bool K6::VerifyImage(uint32_t address, KEL_Return* result) {
  return SendAddressCommand(kVerifyImage, "K6_VerifyImage", address, VerifySize, result);
}

bool K6::LoadImage(uint32_t address, KEL_Return* result) {
  return SendAddressCommand(kLoadImageSpecial, "K6_LoadImageSpecial", address, VerifySize, result);
}

bool K6::LoadImage(KEL_Return* result) {
  return SendCommand(kLoadImage, "K6_LoadImage", nullptr, 0, 0, result);
}

bool K6::TestMemory(uint32_t first, uint32_t second, KEL_Return* result) {
  unsigned char data[8];
  // Both words go out as given, without the FlashBase that flash commands add.
  PutLE32(data, first);
  PutLE32(data + 4, second);
  return SendCommand(kTestMemory, "K6_TestMemory", data, sizeof data, MemoryTestSize, result);
}

bool K6::EraseBootloader(KEL_Return* result) {
  return SendCommand(kEraseBootloader, "K6_EraseBootloader", kEraseBootloaderGuard,
                     sizeof kEraseBootloaderGuard, 0, result);
}

bool K6::WriteBootloader(uint32_t address, const void* block, KEL_Return* result) {
  return SendBlockCommand(kWriteBootloader, "K6_WriteBootloader", address, block, result);
}

bool K6::GetMemoryError(KEL_Return* result) {
  return SendCommand(kGetMemoryError, "K6_GetMemoryError", nullptr, 0, MemoryTestSize, result);
}

bool K6::VerifyConfiguration(KEL_Return* result) {
  return VerifyImage(ConfigurationAddress, result);
}
bool K6::VerifyFPGAFirmware(KEL_Return* result) { return VerifyImage(FPGAAddress, result); }
bool K6::VerifyOSFirmware(KEL_Return* result) { return VerifyImage(OSAddress, result); }

// ------------------------------------------------------------------ uploads

bool K6::UploadFirmware(const void* image, uint32_t length, uint32_t address, uint32_t maxLength,
                        KEL_Return* result) {
  // Every later failure is reported through result, so without one the upload is refused before
  // anything is touched.
  if (result == nullptr) return false;
  if (image == nullptr || length > maxLength) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_IllegalParameter);
    return false;
  }
  // Nothing is erased for an image that would not boot.
  const KEL_Error verified = FirmwareBlockVerify(image, length);
  if (verified != None) {
    *result = KEL_Return(nullptr, KEL_DataNone, verified);
    return false;
  }
  // The whole region is erased, not just length bytes, so no tail of a longer earlier image
  // remains behind the new one.
  if (!EraseFlash(address, maxLength, result)) return false;

  const unsigned char* bytes = static_cast<const unsigned char*>(image);
  unsigned char block[WriteBlockSize];
  for (uint32_t offset = 0; offset < length; offset += WriteBlockSize) {
    // The last block may be short. For a length of WriteBlockSize + 10 the second pass copies 10
    // bytes and fills the others with WriteBlockPad.
    const uint32_t count = length - offset < WriteBlockSize ? length - offset : WriteBlockSize;
    std::memcpy(block, bytes + offset, count);
    std::memset(block + count, WriteBlockPad, WriteBlockSize - count);
    // Stops at the first failed block. The region then stays partly written, and a new upload
    // begins again with the erase.
    if (!WriteFlash(address + offset, block, result)) return false;
    if (result->Status != None) return false;
  }
  return true;
}

bool K6::UploadFirmware(const char* path, uint32_t address, uint32_t maxLength,
                        KEL_Return* result) {
  if (result == nullptr) return false;
  const int size = KELFileSystem::GetBinaryFileSize(path);
  // Covers both -1 for a file that cannot be measured and 0 for an empty one.
  if (size < 1) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_FileError);
    return false;
  }
  std::vector<char> image(static_cast<std::size_t>(size));
  // The read returns 0 for a file longer than the buffer, so one that grew since it was measured
  // is refused just like one that shrank.
  if (KELFileSystem::ReadBinaryFileIntoBuffer(path, image.data(), static_cast<unsigned>(size)) <
      static_cast<unsigned>(size)) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_FileError);
    return false;
  }
  return UploadFirmware(image.data(), static_cast<uint32_t>(size), address, maxLength, result);
}

bool K6::UploadFPGAFirmware(const char* path, KEL_Return* result) {
  return UploadFirmware(path, FPGAAddress, FPGASize, result);
}
bool K6::UploadOSFirmware(const char* path, KEL_Return* result) {
  return UploadFirmware(path, OSAddress, OSSize, result);
}
bool K6::UploadSecondaryFPGAFirmware(const char* path, KEL_Return* result) {
  return UploadFirmware(path, SecondaryFPGAAddress, SecondaryFPGASize, result);
}
bool K6::UploadRealtimeApplication(const char* path, KEL_Return* result) {
  return UploadFirmware(path, RealtimeAddress, RealtimeSize, result);
}

// ------------------------------------------------------------------ identity

bool K6::operator==(const DeviceID& id) const {
  // The unit is the only device on its stream, so just loop 0 and address 0 can match.
  return id.type == deviceType() && id.loopNumber == 0 && id.address == 0;
}

DeviceID K6::deviceID() { return DeviceID{deviceType(), 0, 0}; }

void K6::configuration(unsigned char out[ConfigurationSize]) const {
  // Keeps the receiving thread from replacing the record halfway through the copy.
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  std::memcpy(out, m_configuration, ConfigurationSize);
}
