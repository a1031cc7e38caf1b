/*
 * Stands in for a networked device from two sides: a device subclass whose comms are driven by two
 * flags, and an implementation object that logs what the device asks of it. Two scope guards plug
 * these in, one through the model table and one through the device's implementation factories, and
 * put the earlier entries back when they go. They must therefore exist before the device under
 * test asks for a model or an implementation. A call then lands in a mutex-guarded log and is
 * answered from atomics, which a test can change while other threads are calling.
 */
#ifndef TESTS_DEVCTL_X5_X5TESTSUPPORT_H
#define TESTS_DEVCTL_X5_X5TESTSUPPORT_H

// A networked device model for the device object's own tests, and a scripted
// implementation object that stands in for the RPC client proxy or the
// device-resident server: it records the calls and answers as told.
//
// The model can start "offline": comms start without touching the network,
// as if the device answered.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "ModelSwap.h"
#include "XMLNode.h"

namespace x5test {

class TestX5 : public KELDeviceX5 {
 public:
  TestX5(const char* ip, const char* name, KELDeviceTypes type, unsigned loops, KELHardware* parent,
         KELSystem* system)
      : KELDeviceX5(ip, name, type, loops, parent, system) {}
  // Shuts down while the object is still a TestX5, so virtual calls made on the way reach the
  // overrides here. From the base destructor they would resolve to the KELDeviceX5 versions.
  ~TestX5() override { Shutdown(); }

  // Writes what the models add: the type.
  void toXML(XMLNode* node, int level) const override {
    KELDeviceX5::toXML(node, level);
    // Takes the value first and the attribute name second. Level 1000 leaves the type out, and a
    // null node is only guarded against here, after the base has already received it.
    if (node && level != 1000) node->updateAttribute(deviceTypeString(), "type");
  }

  bool StartUpComms() override {
    if (!offline) return KELDeviceX5::StartUpComms();
    // The local device reports success whatever `reachable` holds, and its connected flag is left
    // alone. A remote one with `reachable` false is marked disconnected and the start fails.
    if (!isThisDevice()) setConnected(reachable.load());
    return isThisDevice() || reachable.load();
  }
  bool ShutdownComms() override {
    if (!offline) return KELDeviceX5::ShutdownComms();
    setConnected(false);
    return true;
  }

  using KELDeviceX5::LogEvent;
  using KELDeviceX5::setBaseboardSerialNumber;
  using KELDeviceX5::setMACAddress;
  using KELDeviceX5::setSerialNumber;
  void blockMessaging(bool blocked) { setOutsideMessagingBlocked(blocked); }
  // Loops and the stored configuration are this test's to look at.
  const XMLNode& storedMap() const { return m_mapXML; }
  unsigned mapChannels() const { return m_mapChannelCount; }
  unsigned timesliceChannels() const { return m_timesliceChannelCount; }
  unsigned databaseChannels() const { return m_databaseChannelCount; }
  bool hasTimesliceDatabase() const { return m_rtData.hasTimesliceDatabase(); }
  std::size_t calculationsAndProcesses() const { return m_calculationsAndProcesses.size(); }
  std::size_t subscribedHostCount() {
    std::lock_guard<std::recursive_mutex> guard(_hostCollectionLock);
    return m_subscribedHosts.size();
  }

  // A plain bool, so set it before other threads can start or stop comms; `reachable` is atomic
  // and may be flipped while they run.
  bool offline = true;
  std::atomic<bool> reachable{true};
};

// The factory signature has no room for a type, so the type is fixed per instantiation and every
// model gets its own function pointer. The result is a bare heap pointer that nothing here
// deletes.
template <KELDeviceTypes Type>
KELDeviceX5* createTestX5(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                          unsigned loops, const XMLNode&) {
  return new TestX5(ip, name, Type, loops, parent, system);
}

// Installs the test model under the seven model names for its lifetime,
// restoring whatever was registered before.
class Models : public testsupport::ModelSwap {
 public:
  // The enumerator and the template argument in a row must agree: a K71 row holding
  // createTestX5<KEL_K93> would build a device of type KEL_K93.
  Models()
      : ModelSwap({
            {"K93", KEL_K93, &createTestX5<KEL_K93>},
            {"K71", KEL_K71, &createTestX5<KEL_K71>},
            {"R88X", KEL_R88X, &createTestX5<KEL_R88X>},
            {"Q51", KEL_Q51, &createTestX5<KEL_Q51>},
            {"J84", KEL_J84, &createTestX5<KEL_J84>},
            {"R36", KEL_R36, &createTestX5<KEL_R36>},
            {"Q85", KEL_Q85, &createTestX5<KEL_Q85>},
        }) {}
};

// One recorded call of the scripted implementation.
struct Call {
  std::string name;
  // Both numbers stay 0 for calls that carry none. A channel or a map's count goes in `first`;
  // InitiateMap fills both with its arguments, ProcessOutMessage with the command and the message
  // type.
  int first = 0;
  int second = 0;
};

class Scripted : public AbstractDeviceX5 {
 public:
  explicit Scripted(KELDeviceX5* device) : m_device(device) {}

  bool Announce(const XMLNode&, KEL_Return* r) override { return answer("Announce", r); }
  bool AddHostToUpdateList(const IPConfiguration&, const UpdateSubscriptionList&,
                           KEL_Return* r) override {
    return answer("AddHostToUpdateList", r);
  }
  bool RemoveHostFromUpdateList(const IPConfiguration&, KEL_Return* r) override {
    return answer("RemoveHostFromUpdateList", r);
  }
  bool SetIPConfiguration(const IPConfiguration&, KEL_Return* r) override {
    return answer("SetIPConfiguration", r);
  }
  bool SetMemoryChannelValue(const MemChannelArgs& args, KEL_Return* r) override {
    return answer("SetMemoryChannelValue", r, args.channel);
  }
  bool SetRegisterContents(const RegisterContents&, KEL_Return* r) override {
    return answer("SetRegisterContents", r);
  }
  bool GetRegisterContents(RegisterContents*, KEL_Return* r) override {
    return answer("GetRegisterContents", r);
  }
  bool UploadFPGAFirmware(FirmwareUpdate&, KEL_Return* r) override {
    return answer("UploadFPGAFirmware", r);
  }
  bool UploadOSFirmware(FirmwareUpdate&, KEL_Return* r) override {
    return answer("UploadOSFirmware", r);
  }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate&, KEL_Return* r) override {
    return answer("UploadSecondaryFPGAFirmware", r);
  }
  bool UploadRealtimeApplication(FirmwareUpdate&, KEL_Return* r) override {
    return answer("UploadRealtimeApplication", r);
  }
  bool Initiate(KEL_Return* r) override { return answer("Initiate", r); }
  bool Abort(KEL_Return* r) override { return answer("Abort", r); }
  bool ConfigureXML(const XMLNode&, KEL_Return* r) override { return answer("ConfigureXML", r); }
  bool UploadMap(const RTMap& map, KEL_Return* r) override {
    return answer("UploadMap", r, static_cast<int>(map.count));
  }
  bool ArmMap(KEL_Return* r) override { return answer("ArmMap", r); }
  bool InitiateMap(int first, int second, KEL_Return* r) override {
    return answer("InitiateMap", r, first, second);
  }
  bool AbortMap(KEL_Return* r) override { return answer("AbortMap", r); }
  bool Discover(KEL_Return* r) override { return answer("Discover", r); }
  bool ClearError(KEL_Return* r) override { return answer("ClearError", r); }
  // Succeeds even when `result` is false, so a test that scripts failures can still bring the
  // object up and down.
  bool StartUp() override {
    record("StartUp");
    return true;
  }
  bool Shutdown() override {
    record("Shutdown");
    return true;
  }
  // Generic commands run through the device, like the client proxy does;
  // everything else is answered with `status` at once.
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    // Logged before anything else because the generic branch deletes the message, after which its
    // command and type can no longer be read.
    record("ProcessOutMessage", message->GetCommand(), message->GetMessageType());
    if (message->GetMessageType() == KEL_MessageControllerSystem) {
      m_device->ProcessGenericOutMessage(message);
      delete message;
      return true;
    }
    auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(message);
    KELLoopInMessage9Bit reply(command, 64);
    // A scripted error travels inside the reply; the function itself still returns true, whatever
    // `result` and `status` hold.
    KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(status.load()));
    reply.ProcessCallback(result, 0);
    return true;
  }
  void ProcessGenericMessage(KELLoopInMessage* message) override {
    record("ProcessGenericMessage");
    KEL_Return result(nullptr, KEL_DataNone, None);
    message->ProcessCallback(result);
  }

  std::vector<Call> calls() {
    // Returns a copy made under the lock, so callers can walk it while other threads add calls.
    // count() relies on this and must not lock m_mutex itself, since the mutex is not recursive.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  int count(const std::string& name) {
    int n = 0;
    for (const Call& call : calls()) n += call.name == name;
    return n;
  }

  std::atomic<bool> result{true};
  std::atomic<int> status{0};

  // The last one made (tests make one device at a time).
  static std::atomic<Scripted*>& last() {
    static std::atomic<Scripted*> s_last{nullptr};
    return s_last;
  }
  static AbstractDeviceX5* make(KELDeviceX5* device) {
    auto* made = new Scripted(device);
    last().store(made);
    return made;
  }

 private:
  void record(const char* name, int first = 0, int second = 0) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(Call{name, first, second});
  }
  // The two knobs are independent: with `status` 5 and `result` true the caller gets true and an
  // r->Status of 5. Only Status is written, and a null `r` is accepted.
  bool answer(const char* name, KEL_Return* r, int first = 0, int second = 0) {
    record(name, first, second);
    if (r) r->Status = static_cast<KEL_Error>(status.load());
    return result.load();
  }

  KELDeviceX5* m_device;
  std::mutex m_mutex;
  std::vector<Call> m_calls;
};

// Installs the scripted implementation for both kinds for its lifetime.
class ScriptedImplementations {
 public:
  // Setting a factory hands back the one it replaces, which is kept for the destructor.
  ScriptedImplementations()
      : m_client(KELDeviceX5::SetImplementationFactory(KELDeviceX5::ClientImplementation,
                                                       &Scripted::make)),
        m_server(KELDeviceX5::SetImplementationFactory(KELDeviceX5::ServerImplementation,
                                                       &Scripted::make)) {}
  // Nested guards must end in reverse order, or an outer one's factories would be overwritten by
  // an inner one's saved pair. Clearing last() keeps a later test from picking up this test's
  // object.
  ~ScriptedImplementations() {
    KELDeviceX5::SetImplementationFactory(KELDeviceX5::ClientImplementation, m_client);
    KELDeviceX5::SetImplementationFactory(KELDeviceX5::ServerImplementation, m_server);
    Scripted::last().store(nullptr);
  }

 private:
  KELDeviceX5::ImplementationFactory m_client;
  KELDeviceX5::ImplementationFactory m_server;
};

}  // namespace x5test

#endif
