// An in-process engine for the instrument IDevice tests: a system description
// written to a fresh directory, loaded with a stand-in hardware engine, its
// log lines collected from "enginelog", and the process-wide state put back
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Eventually.h"

namespace testsupport {

// Every line that reaches a channel, without its time stamp.
class LogLines : public KELClientHandler<interpreter_X5::channels::channel> {
 public:
  void clientUpdate(interpreter_X5::channels::channel& c) override {
    const std::vector<std::string> texts = textsOf(c.stringValue());
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.insert(m_lines.end(), texts.begin(), texts.end());
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), text));
  }
  bool contains(const std::string& text) { return count(text) != 0; }
  // Lines that begin with prefix, and lines that hold text anywhere.
  size_t countStarting(const std::string& prefix) {
    return countIf([&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  size_t countHolding(const std::string& text) {
    return countIf([&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // Whether a refused write's line gives why.
  bool containsRefusal(const std::string& why) {
    const std::string head = "Write refused - channel: ", tail = " - " + why;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const std::string& line : m_lines)
      if (line.compare(0, head.size(), head) == 0 && line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
  }

 private:
  template <class Pred>
  size_t countIf(Pred pred) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), pred));
  }

  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class InstrumentEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = makeTempDir();
    m_previousDir = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    interpreter_X5::INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    resetEngineState();
    useStandInHardwareEngine();
  }

  void TearDown() override {
    stopEngine();
    if (m_engine) m_engine->channel("enginelog")->removeClientHandler(&m_log);
    interpreter_X5::setEngineLogHook(nullptr);
    m_engine.reset();
    resetEngineState();
    useRealHardwareEngine();
    std::filesystem::current_path(m_previousDir);
    std::filesystem::remove_all(m_dir);
  }

  // Loads the description (the text inside <devices>) and starts the
  // IDevices; log lines from then on are collected.
  std::shared_ptr<interpreter_X5::engineX5> load(const std::string& devices, bool start = true) {
    const std::filesystem::path path = m_dir / "system.xml";
    std::ofstream(path) << "<system type=\"vantor\"><interpreter><devices>" << devices
                        << "</devices></interpreter></system>";
    try {
      m_engine = interpreter_X5::engineX5::initialize(path, nullptr);
    } catch (const std::string& text) {
      ADD_FAILURE() << "loading failed: " << text;
      throw;
    }
    m_engine->channel("enginelog")->addClientHandler(&m_log);
    if (start) startEngine();
    return m_engine;
  }

  void startEngine() {
    m_engine->start();
    m_started = true;
  }
  void stopEngine() {
    if (m_started && m_engine) m_engine->stop();
    m_started = false;
  }

  interpreter_X5::channels::channelPtr channel(const std::string& name) {
    return m_engine->channel(name);
  }

  std::filesystem::path m_dir;
  std::filesystem::path m_previousDir;
  std::shared_ptr<interpreter_X5::engineX5> m_engine;
  bool m_started = false;
  LogLines m_log;
};

}  // namespace testsupport
