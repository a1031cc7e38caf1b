// Device updates through a device wire: kelwire::handler hands each update to
// the observer of every sub-wire (12 and 76 of them), each of which publishes
// on its channel, beside the same publishing done by calling
// wire::updateChannels directly. Items are updates; the CPU time per item is
// the cost of one update across the whole wire.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "KELApplication.h"
#include "KELHardware.h"
#include "wires/kelupdatehandler.h"
#include "wires/kelwire.h"

using namespace interpreter_X5;
typedef wire::channel Channel;

namespace {

// A node that only names the wire.
class BenchNode : public KELHardware {
 public:
  BenchNode() : KELHardware("bench", KEL_Q51, 0, nullptr, nullptr) {}
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage*) override { return false; }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{deviceType(), 0, 0}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }
};

// Tags the benchmark's record; benchobserver compares against the same constant, so the two must
// agree.
const KEL_DataTypes kDataType = static_cast<KEL_DataTypes>(200);

// Declared ahead because the two classes refer to each other: the observer holds a pointer to its
// reader, and the reader's base takes the observer as template argument. ProcessUpdates is defined
// further down, where benchreader is complete.
class benchreader;

// Takes the one record type it is for and publishes its value.
class benchobserver : public KELApplication {
 public:
  explicit benchobserver(benchreader* owner) : m_owner(owner) {}
  bool ProcessUpdates(KEL_Return* record) override;

 private:
  benchreader* m_owner;
};

class benchreader : public kelreaderwire<benchobserver> {
 public:
  // The object is still under construction when this is passed up. The constructor of
  // benchobserver only stores such a pointer.
  benchreader() : kelreaderwire(KEL_ChannelAnalog, KEL_ChannelIn, this) {}
};

bool benchobserver::ProcessUpdates(KEL_Return* record) {
  if (record->DataType != kDataType) return false;
  // Data is untyped, so the type check above is what justifies reading a float; whoever builds a
  // record of kDataType must point it at one.
  m_owner->updateChannels(*static_cast<const float*>(record->Data));
  return true;
}

class benchwire : public kelwire {
 public:
  // Builds one reader and one channel per sub-wire under a shared name: with 12 sub-wires,
  // analog_in_1 to analog_in_12. The names are distinct, so no map entry replaces an earlier one
  // and the raw pointers in m_subwires stay valid.
  benchwire(KELHardware* node, int subwires) : kelwire(node) {
    for (int i = 0; i < subwires; ++i) {
      const std::string name = "analog_in_" + std::to_string(i + 1);
      auto sub = std::make_shared<benchreader>();
      m_wireMap[name] = sub;
      m_subwires.push_back(sub.get());
      m_channels.push_back(std::make_unique<Channel>(name, name, "bench", "Q51", "",
                                                     KEL_ChannelAnalog, KEL_ChannelIn));
      // Registers the channel by address. The vector holds unique_ptrs, so its growth moves the
      // pointers and leaves the channels where they are.
      addChannel(m_channels.back().get());
    }
  }
  std::vector<DataUpdateSubscription> subscriptions() override { return {}; }
  KEL_Error configure() override { return None; }
  const std::vector<wire*>& subwires() const { return m_subwires; }

 private:
  // Not owned: the shared_ptrs in m_wireMap keep these alive.
  std::vector<wire*> m_subwires;
  std::vector<std::unique_ptr<Channel>> m_channels;
};

void BM_UpdateThroughWireHandler(benchmark::State& state) {
  // Declared before the wire, which is built on its address, so that it is destroyed after it.
  BenchNode node;
  benchwire w(&node, static_cast<int>(state.range(0)));
  KELApplication* handler = w.kelapplication();
  float value = 1.5f;
  // Holds the address of value, so changing value is enough to change what the observers read: 2.5
  // on the first pass, 3.5 on the second.
  KEL_Return record(&value, kDataType, None);
  for (auto _ : state) {
    value += 1.0f;
    handler->ProcessUpdates(&record);
  }
  // One pass counts as one item however many sub-wires it reaches, so the cost per item grows with
  // their number.
  state.SetItemsProcessed(state.iterations());
  state.counters["subwires"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpdateThroughWireHandler)->Arg(12)->Arg(76);

void BM_UpdateChannelsDirectly(benchmark::State& state) {
  BenchNode node;
  benchwire w(&node, static_cast<int>(state.range(0)));
  float value = 1.5f;
  for (auto _ : state) {
    value += 1.0f;
    // Publishes the same values without the handler, the record or the type check; the gap to
    // BM_UpdateThroughWireHandler is the cost of those.
    for (wire* sub : w.subwires()) sub->updateChannels(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["subwires"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpdateChannelsDirectly)->Arg(12)->Arg(76);

}  // namespace
