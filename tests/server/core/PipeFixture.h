// In-process engine for the pipe tests: a stand-in hardware engine whose
// channels belong to a memory block, which echoes every client write as the
// written channel's value; and a handler that records what a channel tells.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "EngineTestSupport.h"
#include "core/engineX5.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "Thrown.h"

namespace pipetest {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using testsupport::thrownText;

// The engine fixture of every in-process engine test, with the hardware
// engine stood in and a description of memory-block channels.
class MemblockEngineFixture : public enginetest::EngineFixture {
 protected:
  void SetUp() override {
    enginetest::EngineFixture::SetUp();
    testsupport::useStandInHardwareEngine();
  }

  void TearDown() override {
    m_engine.reset();
    enginetest::EngineFixture::TearDown();
  }

  // channels: `channel` elements owned by one memory block "mb".
  std::shared_ptr<engineX5> load(const std::string& channels) {
    m_engine = enginetest::EngineFixture::load(
        "<system type=\"vantor\"><interpreter><devices>"
        "<memblock name=\"mb\" type=\"memblock\" size=\"4\"><channels>" +
        channels + "</channels></memblock></devices></interpreter></system>");
    return m_engine;
  }

  channels::channelPtr channel(const std::string& name) { return m_engine->channel(name); }

  std::shared_ptr<engineX5> m_engine;
};

// Records the values of every update of the channels it is registered with,
// with the channel's name, in arrival order.
class recorder : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back({c.name(), c.value()});
  }
  struct seen {
    std::string channel;
    VantorDDS::PropertyValue value;
  };
  std::vector<seen> all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const seen& s : all()) n += s.channel == name ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::vector<seen> m_seen;
};

}  // namespace pipetest
