// The device service's argument decoding and its loop-message relay. The
// first byte picks the procedure (by its number minus 239); the rest is its
// argument as it arrives after the call header. The decoded argument is
// encoded again and freed; a loop message (256) is relayed to a node that
// answers every command, or, for odd hashes, to no device at all.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KELHardware.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "KELRecordsXdr.h"
#include "rpc/KELDeviceService.h"

using namespace KEL_RPC;

namespace {

// A node without a thread of its own: ProcessOutMessage builds the reply and hands it to the
// command's source before it returns, so the answer is delivered within the sending call.
class Answering : public KELHardware {
 public:
  Answering() : KELHardware("node", KEL_Q13, 0, nullptr, nullptr) {}
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    auto* command = static_cast<KELLoopOutMessage9Bit*>(message);
    // The reply echoes the command's own data, so its size and content follow the fuzz input.
    KELLoopMessage::Message data = command->GetData();
    auto* reply = new KELLoopInMessage9Bit(0x01, data.data, data.length, command);
    // A true result means the source has taken the reply over; on false it still belongs to this
    // method and is deleted here.
    if (!message->GetSource()->ProcessInMessage(reply)) delete reply;
    return true;
  }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }
};

// Only FindRelay does any work; the other calls report failure, as the entry point executes no
// procedure but the loop message.
class Backend : public DeviceServiceBackend {
 public:
  Answering node;
  KELRPCHost host{"127.0.0.1", "fuzz", nullptr, KEL_RPCHost};
  bool Call(uint32_t, const DeviceServiceArgs&, KEL_Return*, bool*) override { return false; }
  bool AnnounceAll(const XMLNode&, KEL_Return*, bool*) override { return false; }
  bool Discover(uint32_t, KEL_Return*, bool*) override { return false; }
  bool GetRegisterContents(uint32_t, const RegisterContents&,
                           std::vector<RegisterValue>*) override {
    return false;
  }
  Relay FindRelay(uint32_t hash, uint32_t, unsigned char, unsigned char) override {
    Relay relay;
    // Hash 7 returns the Relay as constructed, while hash 6 goes on to get the node as both device
    // and destination.
    if (hash & 1) return relay;
    relay.device = &node;
    relay.destination = &node;
    relay.host = &host;
    relay.wait = std::chrono::milliseconds(100);
    return relay;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the node and host are built once and serve every input.
  static Backend backend;
  if (size < 1) return 0;
  // The first byte spans procedures 239 to 494; byte 17 gives 256. Numbers without an argument
  // routine end the run below.
  const uint32_t procedure = 239u + data[0];
  xdrproc_t routine = deviceServiceArgumentRoutine(procedure);
  if (!routine) return 0;
  // A copy, because the decoding stream takes a writable buffer while data is const.
  std::vector<uint8_t> bytes(data + 1, data + size);
  DeviceServiceArgs args;
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
  if (routine(&x, &args)) {
    std::vector<uint8_t> again;
    // Sets x up afresh over a growing vector, so the same routine now walks args in the other
    // direction.
    xdrvec_create(&x, &again, 1u << 26);
    routine(&x, &args);
    if (procedure == kDeviceLegacyLoopMessage) {
      // The backend is global to the service, so the previous one is put back right after the
      // call.
      DeviceServiceBackend* previous = SetDeviceServiceBackend(&backend);
      std::vector<uint8_t> reply;
      device_legacyloopmessage_4(args, 0x0100007F, &reply);
      SetDeviceServiceBackend(previous);
      if (reply.size() > KELLoopMessage::maxSizeEthernetMessage) __builtin_trap();
    }
  }
  // Runs after a failed decode too, since that may have allocated part of the arguments, and after
  // the relay, which still reads them.
  xdr_free(routine, &args);
  return 0;
}
