// The networked device object: generic commands queued and run through its
// messaging thread per second (asynchronous Initiate, completed by an
// implementation that answers at once), and the application of a
// configuration of 10 loops with 16 boards each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "KELApplication.h"
#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "XMLNode.h"

namespace {

// Carries generic commands out through the device; answers everything else.
class Immediate : public AbstractDeviceX5 {
 public:
  explicit Immediate(KELDeviceX5* device) : m_device(device) {}
  bool Announce(const XMLNode&, KEL_Return*) override { return true; }
  bool AddHostToUpdateList(const IPConfiguration&, const UpdateSubscriptionList&,
                           KEL_Return*) override {
    return true;
  }
  bool RemoveHostFromUpdateList(const IPConfiguration&, KEL_Return*) override { return true; }
  bool SetIPConfiguration(const IPConfiguration&, KEL_Return*) override { return true; }
  bool SetMemoryChannelValue(const MemChannelArgs&, KEL_Return*) override { return true; }
  bool SetRegisterContents(const RegisterContents&, KEL_Return*) override { return true; }
  bool GetRegisterContents(RegisterContents*, KEL_Return*) override { return true; }
  bool UploadFPGAFirmware(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool UploadOSFirmware(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool UploadRealtimeApplication(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool Initiate(KEL_Return*) override { return true; }
  bool Abort(KEL_Return*) override { return true; }
  bool ConfigureXML(const XMLNode&, KEL_Return*) override { return true; }
  bool UploadMap(const RTMap&, KEL_Return*) override { return true; }
  bool ArmMap(KEL_Return*) override { return true; }
  bool InitiateMap(int, int, KEL_Return*) override { return true; }
  bool AbortMap(KEL_Return*) override { return true; }
  bool Discover(KEL_Return*) override { return true; }
  bool ClearError(KEL_Return*) override { return true; }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  // Takes one of two paths. A controller system message is processed by the device on the spot and
  // then deleted here. Any other is treated as a 9-bit loop command and gets a reply built from
  // it, whose callback reports None with no data before this returns.
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    if (message->GetMessageType() == KEL_MessageControllerSystem) {
      m_device->ProcessGenericOutMessage(message);
      // Deleted only after the device has processed it; nothing may use the message from here on.
      delete message;
      return true;
    }
    auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(message);
    KELLoopInMessage9Bit reply(command, 64);
    reply.ProcessCallback(KEL_Return(nullptr, KEL_DataNone, None), 0);
    return true;
  }
  void ProcessGenericMessage(KELLoopInMessage* message) override {
    message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, None));
  }

  // Has the signature of an ImplementationFactory, so that Installed can register it. The object
  // is handed over as a raw pointer.
  static AbstractDeviceX5* make(KELDeviceX5* device) { return new Immediate(device); }

 private:
  KELDeviceX5* m_device;
};

// A host-side device whose comms start without a network.
class OfflineDevice : public KELDeviceX5 {
 public:
  OfflineDevice(KELDeviceTypes type, unsigned loops)
      : KELDeviceX5("10.0.0.1", "bench", type, loops, nullptr, nullptr) {
    // Events go to the application instead of the console.
    setApplicationSubscriber(&m_application);
  }
  ~OfflineDevice() override {
    // Shut down first, while the overrides of this class and m_application still exist.
    Shutdown();
    // m_application is destroyed before the base class, which must not be left with a pointer to
    // it.
    setApplicationSubscriber(nullptr);
  }
  // Opens nothing and only marks the device as connected; ShutdownComms reverses that.
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }

 private:
  KELApplication m_application;
};

// Puts Immediate in place as the client implementation for one scope and restores the former
// factory at its end. Declare it before the device: the factory is then set when the device is
// built, and the device is destroyed before the old one returns.
struct Installed {
  Installed() {
    previous =
        KELDeviceX5::SetImplementationFactory(KELDeviceX5::ClientImplementation, &Immediate::make);
  }
  ~Installed() {
    KELDeviceX5::SetImplementationFactory(KELDeviceX5::ClientImplementation, previous);
  }
  KELDeviceX5::ImplementationFactory previous;
};

// A running total over all batches and benchmark runs; it is never reset, so waiting code must
// compare with a target taken beforehand.
std::atomic<int64_t> s_completed{0};
// Relaxed order suffices because the waiting thread reads nothing but the count.
void completed(KEL_Return) { s_completed.fetch_add(1, std::memory_order_relaxed); }

void BM_QueuedGenericCommands(benchmark::State& state) {
  Installed installed;
  OfflineDevice device(KEL_R36, 1);
  device.StartUp();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    // Taken before the first command is queued, since completions may start at once. With 300 done
    // and a batch of 100, the wait below ends at 400. Each batch finishes before the next target
    // is computed, so no late completion is counted twice.
    const int64_t target = s_completed.load() + batch;
    for (int64_t i = 0; i < batch; ++i) device.Initiate(KEL_PriorityNormal, &completed);
    while (s_completed.load() < target) std::this_thread::yield();
  }
  device.Shutdown();
  state.SetItemsProcessed(state.iterations() * batch);
}
// The commands run on the messaging thread, whose work the benchmark thread's CPU time would leave
// out. A batch of 1 shows the cost of a single hand-over, a batch of 100 that of a filled queue.
BENCHMARK(BM_QueuedGenericCommands)->Arg(1)->Arg(100)->UseRealTime();

// Loops count from 1 and addresses from 0, so the board names run from w1_0 to w10_15 and no two
// are alike.
std::string tenLoopConfiguration() {
  std::string text =
      "<system><loopcontrollers><loopcontroller type='K93' name='bench' ip='10.0.0.1'><loops>";
  for (int loop = 1; loop <= 10; ++loop) {
    text += "<loop number='" + std::to_string(loop) + "' name='loop_" + std::to_string(loop) +
            "'><boards>";
    for (int address = 0; address < 16; ++address)
      text += "<board type='W5' name='w" + std::to_string(loop) + "_" + std::to_string(address) +
              "' address='" + std::to_string(address) + "'/>";
    text += "</boards></loop>";
  }
  text += "</loops></loopcontroller></loopcontrollers></system>";
  return text;
}

void BM_ConfigureTenLoopsOf16Boards(benchmark::State& state) {
  Installed installed;
  OfflineDevice device(KEL_K93, 10);
  device.StartUp();
  // Parsed once, outside the timed loop, so that only applying the configuration is measured.
  const XMLNode configuration = XMLNode::parseString(tenLoopConfiguration().c_str(), "system");
  int64_t failed = 0;
  for (auto _ : state) {
    // New for each pass, so that a status left by one pass cannot be taken for the result of the
    // next.
    KEL_Return result;
    // A pass fails if the call returns false or if it leaves a status other than None. Failures do
    // not stop the run; they show up in the "failed" counter, which should be read along with the
    // time.
    if (!device.ConfigureXML(configuration, KELDeviceX5::ConfigureRebuild, &result) ||
        result.Status != None)
      ++failed;
  }
  device.Shutdown();
  state.counters["failed"] = static_cast<double>(failed);
  // 10 loops of 16 boards; change it together with tenLoopConfiguration.
  state.counters["boards"] = 160;
}
BENCHMARK(BM_ConfigureTenLoopsOf16Boards)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
