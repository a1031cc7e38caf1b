// Shared set-up of the in-process IDevice tests: a temporary directory for the
// system description (tuning writes rewrite it), process-wide state put back
// after each test, and the log texts captured through the engine hook.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "StampedLines.h"
#include "Thrown.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/interpreterdevice.h"

namespace idevicetest {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using testsupport::thrownText;

// Log texts without their time stamps (the stamp ends in a blank, then three
// blanks precede the text).
class logcapture {
 public:
  static void install() {
    clear();
    setEngineLogHook(&hook);
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  static std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  static bool has(const std::string& text) {
    for (const std::string& line : texts())
      if (line == text) return true;
    return false;
  }

 private:
  static void hook(const std::string& line) {
    std::string text = testsupport::textAfterStamp(line);
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(std::move(text));
  }
  static std::mutex& mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> s_lines;
    return s_lines;
  }
};

class IDeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::makeTempDir();
    m_previousDir = fs::current_path();
    fs::current_path(m_dir);
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    testsupport::resetEngineState();
    testsupport::useStandInHardwareEngine();
    logcapture::install();
  }

  void TearDown() override {
    if (auto engine = engineX5::activeEngine()) engine->stop();
    testsupport::resetEngineState();
    testsupport::useRealHardwareEngine();
    fs::current_path(m_previousDir);
    fs::remove_all(m_dir);
  }

  fs::path writeConfig(const std::string& text) {
    m_config = m_dir / "system.xml";
    std::ofstream(m_config) << text;
    return m_config;
  }

  // Loads the description; the engine's own log hook is replaced by the
  // capture again.
  std::shared_ptr<engineX5> load(const std::string& text) {
    auto engine = engineX5::initialize(writeConfig(text), nullptr);
    logcapture::install();
    return engine;
  }

  std::string configText() const {
    std::ifstream in(m_config, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path m_dir;
  fs::path m_previousDir;
  fs::path m_config;
};

}  // namespace idevicetest
