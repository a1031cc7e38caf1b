// Scripts in the embedded interpreter: channel round trips from a script
// (getChannel plus setChannel) beside the same loop calling a function that
// does nothing, and the time from the write of a script's path to its first
// statement.

#include <benchmark/benchmark.h>
#include <boost/python.hpp>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/interpreterdevice.h"
#include "idevices/script.h"

using namespace interpreter_X5;

namespace {

namespace fs = std::filesystem;

std::mutex s_mutex;
std::condition_variable s_started;
bool s_hasStarted = false;

void noop() {}
void started() {
  std::lock_guard<std::mutex> guard(s_mutex);
  s_hasStarted = true;
  s_started.notify_all();
}

}  // namespace

BOOST_PYTHON_MODULE(vantor_bench) {
  boost::python::def("noop", &noop);
  boost::python::def("started", &started);
}

namespace {

// The IDevices without hardware: start starts them (and the script workers).
class BenchEngine : public engineX5 {
 public:
  BenchEngine() : engineX5(ENGINE_VANTOR) {}
  bool start() override {
    startidevices();
    return true;
  }
};

const int kLoop = 1000;

struct Setup {
  Setup() {
    INTERPRETER_LOG_CONFIG(0, "bench");
    std::string pattern = testsupport::makeTempDir("ostro-bench").string();
    dir = pattern;
    std::ofstream(dir / "system.xml")
        << "<system type='vantor'><interpreter><devices>"
           "<script name='scr' type='script'><channels>"
           "<channel name='run' wire='string_out_run_script_file'/></channels></script>"
           "<memblock name='mb' type='memblock' size='1'><channels>"
           "<channel name='value' wire='analog_in_1'/></channels></memblock>"
           "</devices></interpreter></system>";
    const std::string loop = "for i in range(" + std::to_string(kLoop) + "):\n";
    std::ofstream(dir / "channels.py")
        << "u = libvantor_py.pythonutilities\np = libvantor_py.pythonvariant()\n"
        << loop
        << "    p.analog = u.getChannel('value').analog + 1\n    u.setChannel('value', p)\n";
    std::ofstream(dir / "noop.py") << "import vantor_bench\n"
                                   << loop << "    vantor_bench.noop()\n    vantor_bench.noop()\n";
    std::ofstream(dir / "first.py") << "import vantor_bench\nvantor_bench.started()\n";

    PyImport_AppendInittab("vantor_bench", &PyInit_vantor_bench);
    engineX5::engineFactory(engineX5::ENGINE_VANTOR, [](const fs::path&, void*) {
      return std::shared_ptr<engineX5>(std::make_shared<BenchEngine>());
    });
    engine = engineX5::initialize(dir / "system.xml", nullptr);
    engine->start();
    engine->channel("value")->update(0.0f);
  }
  ~Setup() { fs::remove_all(dir); }
  fs::path dir;
  std::shared_ptr<engineX5> engine;
};

Setup& setup() {
  static Setup s_setup;
  return s_setup;
}

void BM_ScriptChannelRoundTrips(benchmark::State& state) {
  const std::string path = (setup().dir / "channels.py").string();
  for (auto _ : state) script::executeScriptFile(path);
  state.SetItemsProcessed(state.iterations() * kLoop);
}
BENCHMARK(BM_ScriptChannelRoundTrips)->Unit(benchmark::kMillisecond);

// Two calls per round, as the round trip makes two.
void BM_ScriptNoopCalls(benchmark::State& state) {
  const std::string path = (setup().dir / "noop.py").string();
  for (auto _ : state) script::executeScriptFile(path);
  state.SetItemsProcessed(state.iterations() * kLoop);
}
BENCHMARK(BM_ScriptNoopCalls)->Unit(benchmark::kMillisecond);

// From the client write of the path to the script's first statement.
void BM_WriteToFirstStatement(benchmark::State& state) {
  auto run = setup().engine->channel("run");
  const std::string path = (setup().dir / "first.py").string();
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(s_mutex);
    s_hasStarted = false;
    lock.unlock();
    const auto begin = std::chrono::steady_clock::now();
    run->setStringValue(path);
    lock.lock();
    s_started.wait(lock, [] { return s_hasStarted; });
    const auto end = std::chrono::steady_clock::now();
    lock.unlock();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    // The run ends before the next write, so runs never queue.
    while (script::running()) std::this_thread::yield();
  }
}
BENCHMARK(BM_WriteToFirstStatement)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
