// Shared by the in-process engine tests: a fresh temporary directory, the
// process-wide engine state put back as a new process has it, a stand-in for
// the hardware engine, and the texts of log lines without their time stamps.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "StampedLines.h"
#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterchnhandler.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "wires/vantorservice.h"

namespace testsupport {

// Releases the engine and clears the IDevice registry and its switches.
inline void resetEngineState() {
  using interpreter_X5::interpreterdevice;
  interpreter_X5::setEngineLogHook(nullptr);
  interpreter_X5::engineX5::release();
  interpreterdevice::ideviceMap(interpreter_X5::idevicemap());
  interpreterdevice::ignoreunsupporteddevices(false);
  interpreterdevice::ideviceActive(true);
  interpreterdevice::simulationMode(false);
  interpreterdevice::customfactory(nullptr);
}

// Stands in for the hardware engine, whose own code is not part of these
// tests: its start starts the IDevices and answers startResult.
class StandInEngine : public interpreter_X5::engineX5 {
 public:
  explicit StandInEngine(bool startResult = true)
      : engineX5(ENGINE_VANTOR), m_startResult(startResult) {}
  bool start() override {
    startidevices();
    return m_startResult;
  }
  bool stop() override {
    stopidevices();
    return true;
  }

 private:
  bool m_startResult;
};

// The hardware engine type makes a StandInEngine from now on.
inline void useStandInHardwareEngine(bool startResult = true) {
  using interpreter_X5::engineX5;
  engineX5::engineFactory(engineX5::ENGINE_VANTOR,
                          [startResult](const std::filesystem::path&, void*)
                              -> std::shared_ptr<engineX5> {
                            return std::make_shared<StandInEngine>(startResult);
                          });
}

// The real hardware engine again.
inline void useRealHardwareEngine() {
  using interpreter_X5::engineX5;
  engineX5::engineFactory(engineX5::ENGINE_VANTOR, [](const std::filesystem::path& path, void*) {
    return interpreter_X5::vantorservice::createservice(path);
  });
}

// Log lines without their time stamps; empty lines are left out.
inline std::vector<std::string> textsOf(const std::string& output) {
  std::vector<std::string> texts;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) texts.push_back(textAfterStamp(line));
  }
  return texts;
}

// The log texts collected by a handler of "enginelog".
inline std::vector<std::string> logTexts(interpreter_X5::interpreterchnhandler& log) {
  VantorDDS::PropertyValue collected;
  log.threadSafeVariant(collected);
  if (collected._d() != VantorDDS::kind::String) return {};
  return textsOf(collected.stringValue());
}

}  // namespace testsupport
