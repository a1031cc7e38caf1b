// What the device service does to the device objects of this process: each
// procedure finds its device by the header's hash and runs the device's
// synchronous command.
#include <vector>

#include "KELDeviceX5.h"
#include "KELHost.h"
#include "KELSystem.h"
#include "XMLNode.h"
#include "rpc/KELDeviceService.h"

namespace {

using namespace KEL_RPC;

// Answers service calls by running them on the KELDeviceX5 objects that KELSystem knows. Call,
// Discover, GetRegisterContents and FindRelay look one device up by hash, while AnnounceAll goes
// through the whole registry. Two answers travel separately: the bool return says whether a device
// was found, and the device's own success goes out through a pointer such as returned, with
// details in the KEL_Return. The class keeps no state, and its one object is installed as the
// service backend during static initialization.
class DeviceX5Backend : public DeviceServiceBackend {
 public:
  bool Call(uint32_t procedure, const DeviceServiceArgs& args, KEL_Return* result,
            bool* returned) override {
    KELDeviceX5* device = KELSystem::GetHardware(args.header.deviceIDHash);
    if (!device) return false;
    // args is const, so the upload calls are handed this local, non-const copy instead.
    FirmwareUpdate image = args.firmware;
    bool ok = false;
    switch (procedure) {
      case kDeviceSetMemoryChannelValue:
        ok = device->SetMemoryChannelValue(args.memChannel, result);
        break;
      case kDeviceUploadSecondaryFPGAFirmware:
        ok = device->UploadSecondaryFPGAFirmware(image, result);
        break;
      case kDeviceSetRegisterContents:
        ok = device->SetRegisterContents(args.registers, result);
        break;
      case kDeviceSetIPConfiguration:
        ok = device->SetIPConfiguration(args.ipConfiguration, result);
        break;
      case kDeviceAbortMap:
        ok = device->AbortMap(result);
        break;
      case kDeviceInitiate:
        ok = device->Initiate(result);
        break;
      case kDeviceAbort:
        ok = device->Abort(result);
        break;
      case kDeviceConfigureXML:
        // A null text is replaced by an empty string before the call. ConfigureRebuild makes the
        // device check the IP address in the text and build its loops anew.
        ok =
            device->ConfigureXML(args.text ? args.text : "", KELDeviceX5::ConfigureRebuild, result);
        break;
      case kDeviceUploadMap:
        ok = device->UploadMap(args.map, result);
        break;
      case kDeviceArmMap:
        ok = device->ArmMap(result);
        break;
      case kDeviceInitiateMap:
        ok = device->InitiateMap(args.first, args.second, result);
        break;
      case kDeviceClearError:
        ok = device->ClearError(result);
        break;
      case kDeviceAddHostToUpdateList:
        ok = device->AddHostToUpdateList(args.ipConfiguration, args.subscriptions, result);
        break;
      case kDeviceRemoveHostFromUpdateList:
        ok = device->RemoveHostFromUpdateList(args.ipConfiguration, result);
        break;
      case kDeviceUploadFPGAFirmware:
        ok = device->UploadFPGAFirmware(image, result);
        break;
      case kDeviceUploadOSFirmware:
        ok = device->UploadOSFirmware(image, result);
        break;
      case kDeviceUploadRealtimeApplication:
        ok = device->UploadRealtimeApplication(image, result);
        break;
      default:
        // The device exists but the number selects no command here. Call still returns true, with
        // *returned false and this status telling why.
        result->Status = KEL_UndefinedHeader;
        break;
    }
    *returned = ok;
    return true;
  }

  // Returns false, with allTrue untouched, when no device is registered. A device that fails
  // clears allTrue but does not stop the rest from being asked.
  bool AnnounceAll(const XMLNode& node, KEL_Return* result, bool* allTrue) override {
    // A copy: Announce may take long, and the registry lock is not held
    // across device calls.
    std::vector<KELDeviceX5*> devices;
    KELSystem::GetLock();
    for (const auto& entry : KELSystem::GetAllHardwareIDs()) devices.push_back(entry.second);
    KELSystem::ReleaseLock();
    if (devices.empty()) return false;
    *allTrue = true;
    for (KELDeviceX5* device : devices)
      if (!device->Announce(node, result)) *allTrue = false;
    return true;
  }

  bool Discover(uint32_t hash, KEL_Return* result, bool* returned) override {
    KELDeviceX5* device = KELSystem::GetHardware(hash);
    if (!device) return false;
    *returned = device->Discover(result);
    return true;
  }

  bool GetRegisterContents(uint32_t hash, const RegisterContents& request,
                           std::vector<RegisterValue>* values) override {
    KELDeviceX5* device = KELSystem::GetHardware(hash);
    if (!device) return false;
    // The request is const, so the device is given a copy of its entries to work on.
    std::vector<RegisterValue> pairs(request.entries, request.entries + request.count);
    RegisterContents registers{static_cast<uint32_t>(pairs.size()),
                               pairs.empty() ? nullptr : pairs.data()};
    RegisterContents answer = device->GetRegisterContents(&registers);
    // A null entries pointer gives an empty range whatever count says, so values ends up empty.
    values->assign(answer.entries, answer.entries ? answer.entries + answer.count : answer.entries);
    return true;
  }

  Relay FindRelay(uint32_t hash, uint32_t caller, unsigned char loop,
                  unsigned char address) override {
    Relay relay;
    KELDeviceX5* device = KELSystem::GetHardware(hash);
    // Without a device the caller gets the Relay as it was constructed, with no field filled in
    // here.
    if (!device) return relay;
    relay.device = device;
    relay.destination = device->GetBoard(loop, address);
    relay.host = device->GetHostByAddress(caller, true, false);
    relay.wait = std::chrono::milliseconds(device->CommsTimeout().msec());
    return relay;
  }
};

DeviceX5Backend s_backend;
// The comma expression makes the call and then yields true. It has to stand below s_backend,
// because objects in one source file are initialized in the order of their definitions.
const bool s_installed = (SetDeviceServiceBackend(&s_backend), true);

}  // namespace
