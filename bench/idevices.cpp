// Start-up of a description whose IDevices are all of a registered kind (the
// cost of building 1000 of them from their elements and binding their 4000
// channels to their sub-wires), and client writes through equipment logic
// (write, evaluation, publication to one client handler), and one pass of the
// shared sequence step and of the shared control pass.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "core/engineX5.h"
#include "core/RuntimeIDeviceFactory.h"
#include "idevices/ControlIDevice.h"
#include "idevices/CustomSequenceIDevice.h"
#include "idevices/XMLAOIDevice.h"

using namespace interpreter_X5;

namespace {

// Two accept-and-echo wires and two published ones, as a small equipment kind.
class benchkind : public XMLAOIDevice {
 public:
  // The wire names must match the wire attributes that description() writes, since each generated
  // channel names its wire by that text.
  explicit benchkind(const XMLNode& node) : XMLAOIDevice(node) {
    addNewWire("analog_out_setpoint");
    addNewWire("digital_out_enable");
    addNewCustomWire("analog_in_state");
    addNewCustomWire("digital_in_fault");
  }
};

// A namespace-scope object, so the kind is registered during static initialisation, before a
// benchmark parses a description that uses it. The string is also the element name and the type in
// description().
const RuntimeIDeviceFactory::Registration<benchkind> s_benchkind("bench_kind");

// Builds one element per device with four channels each, so a count of 1000 gives 4000 channels.
// Names carry the device's number, as in k0_analog_out_setpoint, and so stay unique across the
// description.
std::string description(int count) {
  std::string text = "<system type='vantor'><interpreter><devices>";
  for (int i = 0; i < count; ++i) {
    const std::string name = "k" + std::to_string(i);
    text += "<bench_kind name='" + name + "' type='bench_kind'><properties>" +
            "<property name='limit' value='5'/></properties><channels>";
    for (const char* wire :
         {"analog_out_setpoint", "digital_out_enable", "analog_in_state", "digital_in_fault"})
      text += "<channel name='" + name + "_" + wire + "' wire='" + wire + "'/>";
    text += "</channels></bench_kind>";
  }
  return text + "</devices></interpreter></system>";
}

// A stand-in for the hardware engine: IDevices and channels only.
class standin : public engineX5 {
 public:
  standin() : engineX5(ENGINE_VANTOR) {}
};

void BM_StartUp1000RegisteredIDevices(benchmark::State& state) {
  std::string pattern = testsupport::makeTempDir("ostro-bench").string();
  const std::filesystem::path dir = pattern;
  const std::filesystem::path path = dir / "system.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before initialize() is given its path.
  std::ofstream(path) << description(1000);
  engineX5::engineFactory(engineX5::ENGINE_VANTOR, [](const std::filesystem::path&, void*) {
    return std::shared_ptr<engineX5>(std::make_shared<standin>());
  });
  for (auto _ : state) {
    auto engine = engineX5::initialize(path, nullptr);
    benchmark::DoNotOptimize(engine.get());
    // Teardown is kept out of the measured time. The device map is replaced by an empty one so
    // that the next iteration starts without this one's 1000 devices, and the local engine
    // reference is dropped before timing resumes.
    state.PauseTiming();
    setEngineLogHook(nullptr);
    engineX5::release();
    interpreterdevice::ideviceMap(idevicemap());
    engine.reset();
    state.ResumeTiming();
  }
  // Items are devices, not channels, so the reported rate is devices started per second.
  state.SetItemsProcessed(state.iterations() * 1000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartUp1000RegisteredIDevices)->Unit(benchmark::kMillisecond);

// Counts what reaches a client of the published channel.
class counting : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel&) override { ++count; }
  int64_t count = 0;
};

// Builds one device through the same factory that a description uses and hands back the first in
// the list. The element must be of a kind derived from XMLAOIDevice, because the cast gives null
// for anything else.
std::shared_ptr<XMLAOIDevice> build(const std::string& element) {
  std::vector<std::shared_ptr<interpreterdevice>> list;
  if (!RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString(element.c_str()), list))
    abort();
  return std::dynamic_pointer_cast<XMLAOIDevice>(list.front());
}

void BM_WritesThroughAGauge(benchmark::State& state) {
  auto gauge = build("<gauge_pirani name='bench_gauge'/>");
  channels::channel pressure("p", "analog_out_pressure", "bench_gauge", "gauge_pirani", "",
                             KEL_ChannelAnalog, KEL_ChannelOut);
  channels::channel result("s", "analog_in_state", "bench_gauge", "gauge_pirani", "",
                           KEL_ChannelAnalog, KEL_ChannelIn);
  gauge->addChannel(&pressure);
  gauge->addChannel(&result);
  counting client;
  // Attached after both channels are bound, so a publication made while binding would not be
  // counted.
  result.addClientHandler(&client);
  float p = 0.0f;
  for (auto _ : state) {
    pressure.setFloatValue(p);
    // A sawtooth of 34 values: 0, 0.37 and so on up to about 12.21, the first above 12, after
    // which it returns to 0. Successive writes therefore always differ.
    p = p > 12.0f ? 0.0f : p + 0.37f;
  }
  // Demands exactly one publication per write, so an extra one fails too. There is no wait before
  // the check: publications must have arrived by the time the loop ends.
  if (client.count != state.iterations()) state.SkipWithError("a publication was lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritesThroughAGauge);

void BM_WritesThroughAMathsFoldOf16(benchmark::State& state) {
  auto fold = build(
      "<maths_fold name='bench_fold'><properties><property name='operator' value='add'/>"
      "</properties></maths_fold>");
  std::vector<std::unique_ptr<channels::channel>> operands;
  for (int i = 0; i < 16; ++i) {
    const std::string wire = "analog_out_op" + std::to_string(i);
    // The wire is made before the channel that names it is added.
    fold->addNewWire(wire);
    // The fold is given raw pointers, so each channel is held by unique_ptr: its address stays put
    // when the vector grows.
    operands.push_back(std::make_unique<channels::channel>("op" + std::to_string(i), wire,
                                                           "bench_fold", "maths_fold", "",
                                                           KEL_ChannelAnalog, KEL_ChannelOut));
    fold->addChannel(operands.back().get());
  }
  channels::channel result("s", "analog_in_state", "bench_fold", "maths_fold", "",
                           KEL_ChannelAnalog, KEL_ChannelIn);
  fold->addChannel(&result);
  counting client;
  result.addClientHandler(&client);
  size_t next = 0;
  for (auto _ : state) {
    // Operand i is always written the value i. After the first 16 writes the operands hold 0 to
    // 15, adding up to 120, and later writes change nothing, yet the check below still expects a
    // publication for each.
    operands[next]->setFloatValue(static_cast<float>(next));
    next = (next + 1) % operands.size();
  }
  if (client.count != state.iterations()) state.SkipWithError("a publication was lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritesThroughAMathsFoldOf16);

// 100 end-station sequences, each waiting inside a task (the wait is long, so
// every step checks its timer and returns).
void BM_SequenceStepOver100(benchmark::State& state) {
  std::vector<std::shared_ptr<XMLAOIDevice>> sequences;
  std::vector<std::unique_ptr<channels::channel>> numbers;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "bench_seq" + std::to_string(i);
    sequences.push_back(build("<sequence_endstation name='" + name +
                              "'><properties><property name='time_switch' value='100000000'/>"
                              "</properties></sequence_endstation>"));
    numbers.push_back(std::make_unique<channels::channel>(name + "_n", "int_out_sequence_number",
                                                          name, "sequence_endstation", "",
                                                          KEL_ChannelInteger, KEL_ChannelOut));
    sequences.back()->addChannel(numbers.back().get());
    // The sequence number is set before the first pass, so that pass already finds it.
    numbers.back()->setIntValue(3);
  }
  // Ready for the pass (this also starts the shared worker, stopped below).
  for (auto& sequence : sequences) sequence->initialize();
  // Run outside the timed loop, so the cost of starting the tasks is not measured.
  CustomSequenceIDevice::processTimer();  // every task started
  for (auto _ : state) CustomSequenceIDevice::processTimer();
  // One call is enough for all 100 sequences because the worker is shared.
  sequences.front()->stop();
  // One iteration is a pass over all 100, so the item rate is per sequence step.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SequenceStepOver100)->Unit(benchmark::kMicrosecond);

// Each readback write publishes the state twice (the wire, then every write).
void BM_WritesThroughAValve(benchmark::State& state) {
  auto valve = build("<valve_2r name='bench_valve'/>");
  channels::channel open("o", "digital_out_proxy_open", "bench_valve", "valve_2r", "",
                         KEL_ChannelDigital, KEL_ChannelOut);
  channels::channel result("s", "analog_in_state", "bench_valve", "valve_2r", "", KEL_ChannelAnalog,
                           KEL_ChannelIn);
  valve->addChannel(&open);
  valve->addChannel(&result);
  counting client;
  result.addClientHandler(&client);
  bool value = false;
  for (auto _ : state) {
    // The writes alternate, beginning with false, so from the second on each one changes the
    // value.
    open.setBooleanValue(value);
    value = !value;
  }
  // Ten writes must give 20 updates, for example; a single publication per write would fail here.
  if (client.count != 2 * state.iterations()) state.SkipWithError("a publication was lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritesThroughAValve);

// Every supply's pass walks the whole supply list: quadratic by design.
void BM_ControlPassOverAccelSupplies(benchmark::State& state) {
  // The benchmark's argument, 4 or 32, leaves out the total supply added below. The types are
  // dealt in turn, so 4 gives lens, accel, extraction and lens.
  const int supplies = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<XMLAOIDevice>> made;
  const char* const types[] = {"lens", "accel", "extraction"};
  for (int i = 0; i < supplies; ++i)
    made.push_back(build("<control_accel name='bench_supply" + std::to_string(i) +
                         "'><properties><property name='supply_type' value='" + types[i % 3] +
                         "'/></properties></control_accel>"));
  made.push_back(
      build("<control_accel name='bench_total'><properties>"
            "<property name='supply_type' value='total'/></properties></control_accel>"));
  for (auto& supply : made) supply->initialize();  // ready for the pass
  for (auto _ : state) ControlIDevice::processTimer();
  // The extra one is the total supply. With 5 and 33 supplies in the list, a pass makes about 25
  // and 1089 visits, so the time per item is expected to grow with the argument.
  state.SetItemsProcessed(state.iterations() * (supplies + 1));
}
BENCHMARK(BM_ControlPassOverAccelSupplies)->Arg(4)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
