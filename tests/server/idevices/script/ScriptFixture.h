// Shared set-up of the script tests: a temporary working directory, an engine
// built from a system description (hardware engine stood in), the embedded
// interpreter started, and every log line collected.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "LogLines.h"
#include "Eventually.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "idevices/pythonutilities.h"
#include "idevices/script.h"

namespace scripttest {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using testsupport::eventually;

using testsupport::LogLines;

class ScriptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::makeTempDir();
    m_previousDir = fs::current_path();
    fs::current_path(m_dir);
    INTERPRETER_LOG_CONFIG(getenv("SCRIPT_TEST_CONSOLE") ? 3 : 4, "interpreter.log");
    testsupport::resetEngineState();
    testsupport::useStandInHardwareEngine();
    pythonutilities::activeEngine(nullptr);
    script::intialize();
  }

  void TearDown() override {
    // A script still running would reach channels about to go.
    EXPECT_TRUE(eventually([] { return !script::running(); }));
    setEngineLogHook(nullptr);
    pythonutilities::activeEngine(nullptr);
    // The IDevices leave the status list before the channels they publish on go.
    interpreterdevice::ideviceMap(idevicemap());
    if (m_engine) m_engine->ideviceMap().clear();
    m_engine.reset();
    testsupport::resetEngineState();
    testsupport::useRealHardwareEngine();
    fs::current_path(m_previousDir);
    fs::remove_all(m_dir);
  }

  // Builds and starts the engine (which starts the interpreter's workers).
  std::shared_ptr<engineX5> load(const std::string& devices) {
    const fs::path path = m_dir / "system.xml";
    std::ofstream(path) << "<system type=\"vantor\"><interpreter><devices>" << devices
                        << "</devices></interpreter></system>";
    try {
      m_engine = engineX5::initialize(path, nullptr);
    } catch (const std::string& text) {
      ADD_FAILURE() << text;
      throw;
    }
    LogLines::clear();
    setEngineLogHook(&LogLines::hook);
    m_engine->start();
    return m_engine;
  }

  fs::path writeScript(const std::string& name, const std::string& text) {
    std::ofstream(m_dir / name) << text;
    return m_dir / name;
  }

  channels::channelPtr channel(const std::string& name) { return m_engine->channel(name); }

  fs::path m_dir;
  fs::path m_previousDir;
  std::shared_ptr<engineX5> m_engine;
};

}  // namespace scripttest
