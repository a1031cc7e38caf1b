// Chair positioner: one 5 ms step with its 88 channels on memory blocks (the
// publications, the output word and the drive writes of a stage that holds
// the drives enabled), one forward kinematics run, and loading the four
// 201 x 201 lookup tables. Anchors: the step runs every 5 ms, the forward
// kinematics every 500 ms, the tables once at start-up.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KELTimer.h"
#include "TempDir.h"
#include "analysis/chairstate.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"

using namespace interpreter_X5;

namespace {

namespace fs = std::filesystem;

// Its start does nothing but report success, so the engine sets no device going by itself; Setup
// and the benchmarks call the chair's steps directly.
class BenchEngine : public engineX5 {
 public:
  BenchEngine() : engineX5(ENGINE_VANTOR) {}
  bool start() override { return true; }
};

// A clock that stands still, so that the hold timer never grants a request.
KELWallTime frozen() { return KELWallTime{1000000, 0}; }

// Writes a labelled grid: a corner cell with 200 column labels from -100 to 99, then 200 rows that
// open with their own label, which makes 201 x 201 cells. The path is relative in the calls below,
// so the working directory must be set first.
void writeTable(const fs::path& path, const char* value) {
  std::ofstream out(path);
  out << "Pos3/Pos2";
  for (int i = -100; i < 100; ++i) out << "," << i;
  out << "\n";
  for (int j = -100; j < 100; ++j) {
    out << j;
    // A null value leaves rows of a label alone, such as "-100", with no cells after it.
    if (value != nullptr)
      for (int i = 0; i < 200; ++i) out << "," << value;
    out << "\n";
  }
}

// Builds the device part of the description: a block of drive cells, ten one-cell blocks and the
// chair that refers to all their channels by name. Blocks come before the chair in the returned
// text.
std::string devices() {
  std::string cells = "<memblock name='drives' type='memblock' size='88'><channels>";
  std::string sequences;
  std::string chair = "<chairstate name='chair' type='chairstate'";
  for (int i = 0; i < chairstate::CHANNELS; ++i) {
    const std::string name = chairstate::channelattributes[i];
    const std::string n = std::to_string(i + 1);
    chair += " " + name + "='" + name + "'";
    std::string wire;
    // The wire prefix follows from the channel's index and its number is the index plus one: index
    // 0 becomes analog_in_1, index 2 digital_out_3. Indexes in no range, such as 7 to 11, fall
    // through to int_out_.
    if (i < 2 || (i >= 67 && i < 76))
      wire = "analog_in_";
    else if ((i >= 2 && i < 7) || (i >= 12 && i < 17) || (i >= 57 && i < 62))
      wire = "digital_out_";
    else if ((i >= 32 && i < 52) || (i >= 62 && i < 67))
      wire = "analog_out_";
    // Indexes 76 to 85 each get a block of their own, so index 76 lands in seq77 as variant_out_1.
    // The drives block therefore has no wires numbered 77 to 86, but later ones keep their
    // index-based number.
    if (i >= 76 && i < 86) {
      sequences += "<memblock name='seq" + n + "' type='memblock' size='1'><channels>" +
                   "<channel name='" + name + "' wire='variant_out_1'/></channels></memblock>";
      continue;
    }
    if (wire.empty()) wire = "int_out_";
    cells += "<channel name='" + name + "' wire='" + wire + n + "'/>";
  }
  // Matched by position to geometryattributes, so the order counts, and GEOMETRY must not exceed
  // these eleven entries.
  const char* const geometry[] = {"350",  "302.5",       "302.5", "302.5",    "70.5", "180.5",
                                  "1370", "738.9921875", "175",   "388.5823", "457.2"};
  for (int i = 0; i < chairstate::GEOMETRY; ++i)
    chair += std::string(" ") + chairstate::geometryattributes[i] + "='" + geometry[i] + "'";
  chair += "><channels>";
  for (const char* wire :
       {"int_in_op_state", "int_in_enable_state", "int_in_home_state", "int_in_load_state",
        "int_in_xray_state", "int_in_treat_state", "analog_out_seatbase", "analog_out_z0",
        "analog[5]_in_forward_kinematics"})
    chair += std::string("<channel name='chair_") + wire + "' wire='" + wire + "'/>";
  chair += "</channels></chairstate>";
  return cells + "</channels></memblock>" + sequences + chair;
}

struct Setup {
  Setup() {
    INTERPRETER_LOG_CONFIG(0, "bench");
    SetKELWallClock(&frozen);
    dir = testsupport::makeTempDir("ostro-bench");
    previous = fs::current_path();
    // Everything after this uses bare file names, and BM_ChairLoadTables still does so later, so
    // the process stays in this directory until the destructor runs.
    fs::current_path(dir);
    writeTable("rangeMap.csv", nullptr);
    writeTable("KinLookupZ.csv", "2.5");
    writeTable("KinLookupY.csv", "1.5");
    writeTable("KinLookupPitch.csv", "0.25");
    std::ofstream("system.xml") << "<system type='vantor'><interpreter><devices>" << devices()
                                << "</devices></interpreter></system>";
    engineX5::engineFactory(engineX5::ENGINE_VANTOR, [](const fs::path&, void*) {
      return std::shared_ptr<engineX5>(std::make_shared<BenchEngine>());
    });
    engine = engineX5::initialize(dir / "system.xml", nullptr);
    chair = std::dynamic_pointer_cast<chairstate>(engine->idevice("chair"));
    // Started by hand: the benchmark runs the step, not the worker.
    chair->enterStart();
    for (const char* k : {"1", "2", "3", "R", "X"})
      engine->channel(std::string("MODBUS_DRVSTAT_") + k)->setIntValue(1);
    // The two steps differ only in bit 0: the first sees 0x4000, the second 0x4001, so the chair
    // meets the request as a change after a step without it.
    engine->channel("modbusInputs")->setIntValue(0x4000);
    chair->processTimerEvent();
    // Home requested and held: every step also enables all five drives.
    engine->channel("modbusInputs")->setIntValue(0x4001);
    chair->processTimerEvent();
  }
  // Goes back first, so that the process is not left in a directory that has been removed.
  ~Setup() {
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  fs::path dir;
  fs::path previous;
  std::shared_ptr<engineX5> engine;
  std::shared_ptr<chairstate> chair;
};

// Built on the first call and kept until the process exits, so the benchmarks share one engine and
// whatever channel values an earlier one left. Each calls it ahead of its timed loop, which keeps
// the construction out of the figures.
Setup& setup() {
  static Setup s_setup;
  return s_setup;
}

void BM_ChairStep(benchmark::State& state) {
  chairstate& chair = *setup().chair;
  // Without the held request the step would do less work and give a flattering time; after
  // SkipWithError the loop body does not run.
  if (chair.states()[2] != 1) state.SkipWithError("the home request is not held");
  for (auto _ : state) chair.processTimerEvent();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChairStep)->Unit(benchmark::kMicrosecond);

void BM_ChairForwardKinematics(benchmark::State& state) {
  chairstate& chair = *setup().chair;
  // Both positions lie between the whole-number labels of the tables and inside their range. They
  // are set once, so every run computes the same pose.
  setup().engine->channel("PL_FB_2")->setFloatValue(37.5f);
  setup().engine->channel("PL_FB_3")->setFloatValue(-61.25f);
  for (auto _ : state) chair.computeForwardKinematics();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChairForwardKinematics)->Unit(benchmark::kMicrosecond);

void BM_ChairLoadTables(benchmark::State& state) {
  // Called only for its effects: the table files and the working directory they are found in.
  setup();
  auto table = std::make_unique<chairstate::Table>();
  for (auto _ : state)
    for (const char* file :
         {"rangeMap.csv", "KinLookupZ.csv", "KinLookupY.csv", "KinLookupPitch.csv"})
      chairstate::loadLookupTable(file, *table);
  // An item is one full set of four files, not one file.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChairLoadTables)->Unit(benchmark::kMillisecond);

}  // namespace
