// Shared set-up of the in-process engine tests: a temporary directory for
// system descriptions, process-wide state put back after each test, a stand-in
// hardware engine and a handler that records what a channel tells it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "core/engineX5.h"
#include "core/interpreterchnhandler.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "wires/vantorservice.h"
#include "Thrown.h"

namespace enginetest {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using testsupport::logTexts;
using testsupport::resetEngineState;
using testsupport::thrownText;
using testsupport::useStandInHardwareEngine;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = makeTempDir();
    // The hardware engine writes "tempsystem.xml" into the current directory.
    m_previousDir = fs::current_path();
    fs::current_path(m_dir);
    // Lines go only to the engine hook: the tests read them from "enginelog".
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    resetEngineState();
  }

  void TearDown() override {
    // Handlers of the test are gone by now: no line may reach them.
    setEngineLogHook(nullptr);
    if (auto engine = engineX5::activeEngine()) engine->stop();
    resetEngineState();
    // The real hardware engine again, for the next test of this process.
    testsupport::useRealHardwareEngine();
    fs::current_path(m_previousDir);
    fs::remove_all(m_dir);
  }

  fs::path writeConfig(const std::string& text, const std::string& name = "system.xml") {
    fs::path path = m_dir / name;
    std::ofstream(path) << text;
    return path;
  }

  std::shared_ptr<engineX5> load(const std::string& text) {
    return engineX5::initialize(writeConfig(text), nullptr);
  }

  fs::path m_dir;
  fs::path m_previousDir;
};

// Records every update of one channel, for waits on a condition.
class recorder : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.push_back(c.value());
    m_changed.notify_all();
  }
  // Waits (within the bound) until at least n updates arrived.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWaitBound, [&] { return m_values.size() >= n; });
  }
  std::vector<VantorDDS::PropertyValue> values() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<VantorDDS::PropertyValue> m_values;
};

}  // namespace enginetest
