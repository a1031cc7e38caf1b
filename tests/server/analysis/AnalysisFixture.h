// Shared set-up of the beam-analysis tests: an engine (hardware stood in)
// whose detectors read memory-block channels that the tests update, the log
// collected, and the numpy reference cases.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "FitReference.h"
#include "LogLines.h"
#include "Thrown.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"

namespace analysistest {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using testsupport::eventually;
using testsupport::LogLines;

inline std::vector<ReferenceCase> cases(const std::string& kind) {
  static const std::vector<ReferenceCase> all =
      loadReferenceCases("server/analysis/analysis_reference.py");
  std::vector<ReferenceCase> out;
  for (const ReferenceCase& c : all)
    if (c.fit == kind) out.push_back(c);
  return out;
}

inline VantorDDS::PropertyValue sequence(const std::vector<double>& values) {
  VantorDDS::FloatSeq seq;
  for (double v : values) seq.push_back(static_cast<float>(v));
  VantorDDS::PropertyValue value;
  value.floatValueSeq(seq);
  return value;
}

inline std::vector<float> floatsOf(const VantorDDS::PropertyValue& v) {
  if (v._d() != VantorDDS::kind::FloatSeq) return {};
  return v.floatValueSeq().vector();
}

// Close in float precision: relative for large values, absolute near 0.
inline bool near(double got, double want, double tolerance = 2e-3) {
  return std::fabs(got - want) <= tolerance * std::max(1.0, std::fabs(want));
}

class AnalysisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::makeTempDir();
    m_previousDir = fs::current_path();
    fs::current_path(m_dir);
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    testsupport::resetEngineState();
    testsupport::useStandInHardwareEngine();
  }

  void TearDown() override {
    setEngineLogHook(nullptr);
    // The IDevices (and their workers) go before the channels they publish on.
    interpreterdevice::ideviceMap(idevicemap());
    if (m_engine) m_engine->ideviceMap().clear();
    m_engine.reset();
    testsupport::resetEngineState();
    testsupport::useRealHardwareEngine();
    fs::current_path(m_previousDir);
    fs::remove_all(m_dir);
  }

  // Builds the engine from the devices; the thrown text, or "" when built.
  std::string build(const std::string& devices) {
    const fs::path path = m_dir / "system.xml";
    std::ofstream(path) << "<system type=\"vantor\"><interpreter><devices>" << devices
                        << "</devices></interpreter></system>";
    std::string thrown;
    try {
      m_engine = engineX5::initialize(path, nullptr);
    } catch (const std::string& text) {
      thrown = text;
    }
    LogLines::clear();
    setEngineLogHook(&LogLines::hook);
    return thrown;
  }

  channels::channelPtr channel(const std::string& name) { return m_engine->channel(name); }
  float analog(const std::string& name) { return channel(name)->value().floatValue(); }

  fs::path m_dir;
  fs::path m_previousDir;
  std::shared_ptr<engineX5> m_engine;
};

}  // namespace analysistest
