// The generic commands' blocking, asynchronous and file forms, and the
// broadcast announce to every device the networks reach.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELFileSystem.h"
#include "KELLoopMessage.h"
#include "KELRecordsXdr.h"
#include "KELSystem.h"
#include "XMLNode.h"
#include "rpc/KELBroadcastCall.h"
#include "rpc/KELDeviceService.h"

namespace {

// The blocking form of a synchronous command: its code, or 4 when the
// device is not started (nothing was sent).
template <typename F>
int16_t blocking(KELDeviceX5* device, F&& call) {
  // Tested before the call, so the caller gets KEL_Timeout and the command's lambda does not run
  // at all.
  if (!device->isRunning()) return KEL_Timeout;
  KEL_Return result;
  // The bool of the command is dropped. Failures reach the caller through the Status the command
  // wrote.
  call(&result);
  return static_cast<int16_t>(result.Status);
}

// The image of a firmware file, or an empty vector (code 5).
bool readImage(const char* path, std::vector<char>* image) {
  const int size = KELFileSystem::GetBinaryFileSize(path);
  // Zero is refused together with negative sizes, so an empty file counts as unreadable and no
  // empty image is uploaded.
  if (size <= 0) return false;
  try {
    image->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A short read fails too: if the size was 1000 and 900 bytes arrive, the result is false and the
  // partial image must not be used.
  return KELFileSystem::ReadBinaryFileIntoBuffer(
             path, image->data(), static_cast<unsigned>(size)) == static_cast<unsigned>(size);
}

// The reply function receives a KEL_Return and nothing else, so AnnounceAll leaves the user's
// callback here for it. This works as long as the answers are handled on the thread that called
// AnnounceAll.
thread_local void (*t_announceCallback)(KEL_Return) = nullptr;

// One device's answer to the broadcast announce: its code and its text.
void announceReply(KEL_Return reply) {
  auto* result = static_cast<RPCResult*>(reply.Data);
  if (!t_announceCallback || !result) return;
  // The user sees a plain text result with the device's own code, not the RPC record that Data
  // pointed to.
  KEL_Return answer(result->message, KEL_DataString, static_cast<KEL_Error>(result->status));
  t_announceCallback(answer);
}

// The arguments in the order they are encoded. The text is borrowed and must outlive the call that
// sends it.
struct AnnounceArgs {
  RPCDeviceHeader header;
  char* text = nullptr;
};

KEL_RPC::bool_t xdr_AnnounceArgs(KEL_RPC::XDR* x, AnnounceArgs* a) {
  // The header goes first and a failure there stops the encoding before the text is touched.
  return KEL_RPC::xdr_RPCDeviceHeader(x, &a->header) && KEL_RPC::xdr_wrapstring(x, &a->text);
}

}  // namespace

// ---------------------------------------------------------------- blocking forms

int16_t KELDeviceX5::SetIPConfiguration(const IPConfiguration& configuration) {
  // The trailing KEL_Return pointer selects the synchronous overload. Without it the lambda would
  // call this same method again, without end.
  return blocking(this, [&](KEL_Return* r) { SetIPConfiguration(configuration, r); });
}

int16_t KELDeviceX5::SetMemoryChannelValue(const MemChannelArgs& value) {
  return blocking(this, [&](KEL_Return* r) { SetMemoryChannelValue(value, r); });
}

int16_t KELDeviceX5::SetRegisterContents(const RegisterContents& registers) {
  return blocking(this, [&](KEL_Return* r) { SetRegisterContents(registers, r); });
}

// Returns the registers instead of a code, so it does not use the blocking helper. A null
// argument, a refused call, an error code or a missing Data pointer all give a value-initialized
// record.
RegisterContents KELDeviceX5::GetRegisterContents(RegisterContents* registers) {
  KEL_Return result;
  if (!registers || !GetRegisterContents(registers, &result) || result.Status != None ||
      !result.Data)
    return RegisterContents{};
  return *static_cast<RegisterContents*>(result.Data);
}

int16_t KELDeviceX5::UploadFPGAFirmware(FirmwareUpdate& image) {
  return blocking(this, [&](KEL_Return* r) { UploadFPGAFirmware(image, r); });
}

int16_t KELDeviceX5::UploadOSFirmware(FirmwareUpdate& image) {
  return blocking(this, [&](KEL_Return* r) { UploadOSFirmware(image, r); });
}

int16_t KELDeviceX5::UploadSecondaryFPGAFirmware(FirmwareUpdate& image) {
  return blocking(this, [&](KEL_Return* r) { UploadSecondaryFPGAFirmware(image, r); });
}

int16_t KELDeviceX5::UploadRealtimeApplication(FirmwareUpdate& image) {
  return blocking(this, [&](KEL_Return* r) { UploadRealtimeApplication(image, r); });
}

int16_t KELDeviceX5::ClearError() {
  return blocking(this, [&](KEL_Return* r) { ClearError(r); });
}

int16_t KELDeviceX5::AddHostToUpdateList(const IPConfiguration& host,
                                         const UpdateSubscriptionList& subscriptions) {
  // The started test is made on this device, even where the synchronous form would then pass the
  // host on to a parent controller.
  return blocking(this, [&](KEL_Return* r) { AddHostToUpdateList(host, subscriptions, r); });
}

int16_t KELDeviceX5::RemoveHostFromUpdateList(const IPConfiguration& host) {
  return blocking(this, [&](KEL_Return* r) { RemoveHostFromUpdateList(host, r); });
}

const char* KELDeviceX5::Announce(const XMLNode& system, KELTextBuffer buffer) {
  // An unusable buffer gives a constant empty string, so the return value can be read as text
  // without a null check.
  if (!buffer.text || buffer.capacity == 0) return "";
  buffer.text[0] = 0;
  // Data points at the buffer description, not at the characters. That is the form
  // KELWriteTextBuffer expects to find when the answer is written.
  KEL_Return result(&buffer, KEL_DataNone, None);
  // Emptied again on failure, because an answer with an error code may already have put its text
  // into the buffer.
  if (!Announce(system, &result) || result.Status != None) buffer.text[0] = 0;
  return buffer.text;
}

const char* KELDeviceX5::Discover(KELTextBuffer buffer) {
  if (!buffer.text || buffer.capacity == 0) return "";
  buffer.text[0] = 0;
  // The buffer is handed over as in Announce above, and the same two conditions decide whether its
  // text is kept.
  KEL_Return result(&buffer, KEL_DataNone, None);
  if (!Discover(&result) || result.Status != None) buffer.text[0] = 0;
  return buffer.text;
}

bool KELWriteTextBuffer(KEL_Return* result, const char* text, std::size_t length) {
  auto* buffer = result ? static_cast<KELTextBuffer*>(result->Data) : nullptr;
  if (!buffer || !buffer->text || buffer->capacity == 0) return false;
  // One byte is held back for the terminator. With capacity 8 and length 20, n is 7: bytes 0 to 6
  // take text and byte 7 the zero. A null text gives n = 0 and an empty string. Cut text still
  // returns true.
  const std::size_t n = std::min<std::size_t>(text ? length : 0, buffer->capacity - 1);
  if (n) std::memcpy(buffer->text, text, n);
  buffer->text[n] = 0;
  // The blocking callers start with KEL_DataNone; the type is changed once there is a string to
  // read.
  result->DataType = KEL_DataString;
  return true;
}

// ---------------------------------------------------------------- asynchronous forms

bool KELDeviceX5::QueueGenericCommand(unsigned char command, const char* name,
                                      const unsigned char* payload, unsigned length,
                                      KELMessagePriority priority, void (*callback)(KEL_Return)) {
  KELLoopOutMessage* message = GetLoopOutMessage(this, address(), command, name, payload, length,
                                                 KEL_MessageControllerSystem, priority);
  if (!message) return false;
  // Set before the message is queued, since the answer may come before ProcessOutMessage returns.
  message->SetCallback(callback);
  if (ProcessOutMessage(message)) return true;
  // A refused message was not taken by the queue and is freed here. After a true return it must
  // not be touched.
  delete message;
  return false;
}

bool KELDeviceX5::SetIPConfiguration(const IPConfiguration& configuration,
                                     KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // The record as the device service carries it: 76 bytes, field by field.
  unsigned char payload[76];
  KEL_RPC::XDR x;
  KEL_RPC::xdrmem_create(&x, payload, sizeof payload, KEL_RPC::XDR_ENCODE);
  // The XDR routine serves both encoding and decoding and so takes a pointer it may write to. The
  // copy keeps the caller's record const.
  IPConfiguration copy = configuration;
  if (!KEL_RPC::xdr_IPConfiguration(&x, &copy)) return false;
  // The length is the position the encoder reached, so the command carries the bytes written and
  // not the size of the array.
  return QueueGenericCommand(244, "DeviceService_SetIPConfiguration", payload,
                             KEL_RPC::xdr_getpos(&x), priority, callback);
}

bool KELDeviceX5::SetMemoryChannelValue(const MemChannelArgs& value, KELMessagePriority priority,
                                        void (*callback)(KEL_Return)) {
  // Room for two XDR units of four bytes, the channel and its value. An encoding that needed more
  // would fail and nothing would be queued.
  unsigned char payload[8];
  KEL_RPC::XDR x;
  KEL_RPC::xdrmem_create(&x, payload, sizeof payload, KEL_RPC::XDR_ENCODE);
  MemChannelArgs copy = value;
  if (!KEL_RPC::xdr_MemChannelArgs(&x, &copy)) return false;
  return QueueGenericCommand(239, "DeviceService_SetMemoryChannelValue", payload,
                             KEL_RPC::xdr_getpos(&x), priority, callback);
}

bool KELDeviceX5::ClearError(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return QueueGenericCommand(255, "DeviceService_ClearError", nullptr, 0, priority, callback);
}

// ---------------------------------------------------------------- firmware files

int16_t KELDeviceX5::UploadFPGAFirmware(const char* path) {
  std::vector<char> image;
  if (!readImage(path, &image)) return KEL_FileError;
  // The update borrows the vector's bytes, so the image must stay alive and unresized until the
  // upload returns. The narrowing to 32 bits loses nothing, as the size came from a positive int.
  FirmwareUpdate update{static_cast<uint32_t>(image.size()),
                        reinterpret_cast<uint8_t*>(image.data())};
  return UploadFPGAFirmware(update);
}

int16_t KELDeviceX5::UploadOSFirmware(const char* path) {
  std::vector<char> image;
  if (!readImage(path, &image)) return KEL_FileError;
  FirmwareUpdate update{static_cast<uint32_t>(image.size()),
                        reinterpret_cast<uint8_t*>(image.data())};
  return UploadOSFirmware(update);
}

int16_t KELDeviceX5::UploadRealtimeApplication(const char* path) {
  std::vector<char> image;
  if (!readImage(path, &image)) return KEL_FileError;
  FirmwareUpdate update{static_cast<uint32_t>(image.size()),
                        reinterpret_cast<uint8_t*>(image.data())};
  return UploadRealtimeApplication(update);
}

int16_t KELDeviceX5::UploadSecondaryFPGAFirmware(const char* path, KEL_Return* result) {
  KEL_Return local;
  // From here on the result is not null, so the upload can report into it and its Status can be
  // read at the end whether or not the caller wanted it.
  if (!result) result = &local;
  if (KELFileSystem::GetBinaryFileSize(path) <= 0) return KEL_FileError;
  std::vector<char> image;
  if (!readImage(path, &image)) {
    result->Status = KEL_FileError;
    return KEL_FileError;
  }
  FirmwareUpdate update{static_cast<uint32_t>(image.size()),
                        reinterpret_cast<uint8_t*>(image.data())};
  UploadSecondaryFPGAFirmware(update, result);
  return static_cast<int16_t>(result->Status);
}

// ---------------------------------------------------------------- broadcast announce

bool KELDeviceX5::AnnounceAll(const XMLNode& system, void (*callback)(KEL_Return)) {
  std::string text = system.createXMLString(false);
  AnnounceArgs args;
  // The argument field is a plain char pointer, so the string is a modifiable local. It must not
  // change until the broadcast is over.
  args.text = &text[0];
  RPCResult reply;
  // Each answer is decoded into the reply record, and announceReply finds it again through Data.
  KEL_Return result(&reply, KEL_DataNone, None);
  ACE_Time_Value timeout(5, 0);
  // Set just before the broadcast and cleared just after, so no callback lingers on the thread. A
  // callback must not start another AnnounceAll on this thread: the inner call would clear the
  // pointer and later answers to the outer one would be dropped.
  t_announceCallback = callback;
  const int status =
      KEL_RPC::BroadcastCall(kDeviceServiceProgram, kDeviceServiceVersion, KEL_RPC::kDeviceAnnounce,
                             &KEL_RPC::xdr_untyped<AnnounceArgs, xdr_AnnounceArgs>, &args,
                             &KEL_RPC::xdr_untyped<RPCResult, KEL_RPC::xdr_RPCResult>, &result,
                             callback ? &announceReply : nullptr, timeout);
  t_announceCallback = nullptr;
  // A broadcast cannot know how many devices will answer, so running out the five seconds is a
  // normal end and counts as success.
  return status == KEL_RPC::kBroadcastSuccess || status == KEL_RPC::kBroadcastTimedOut;
}

bool KELDeviceX5::AnnounceAll(KELSystem* system, void (*callback)(KEL_Return)) {
  if (!system) return false;
  // The same depth of 3 as the announce to a single device, so both describe the system alike.
  return AnnounceAll(system->toXML(3), callback);
}
