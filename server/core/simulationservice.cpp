#include "core/simulationservice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "KELTimer.h"
#include "core/active_object.h"
#include "core/PropertyChannel.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {

const engineX5::engineregistration s_simulationEngine(engineX5::ENGINE_SIMULATION,
                                                      [](const std::filesystem::path&, void*) {
                                                        return simulationservice::createservice();
                                                      });

const char* const kTestChannel = "c_test_var";

// The burst test on kTestChannel; touched only by the engine's worker.
struct bursttest {
  KELTimer timer{4000};
  bool firstStep = true;
  int counter = 0;
};

bursttest& burst() {
  static bursttest s_burst;
  return s_burst;
}

VantorDDS::FloatSeq variantPattern() {
  VantorDDS::FloatSeq values;
  for (int i = 0; i < 32; ++i) values.push_back(static_cast<float>((i + 16) % 32));
  return values;
}

}  // namespace

std::shared_ptr<engineX5> simulationservice::createservice() {
  return std::make_shared<simulationservice>();
}

simulationservice::simulationservice() : engineX5(ENGINE_SIMULATION) {
  interpreterdevice::simulationMode(true);
}

simulationservice::~simulationservice() = default;

void simulationservice::initialize() {
  for (auto& entry : channelMap()) entry.second->addServiceHandler(this);
  worker().schedule([this] { processTimer(); }, std::chrono::milliseconds(10));
  logMessage("Simulation system successfully initialized");
}

bool simulationservice::start() {
  startidevices();
  worker().start();
  logMessage("Simulation system successfully started");
  return true;
}

bool simulationservice::stop() {
  stopidevices();
  worker().stop();
  worker().join();
  return true;
}

void simulationservice::serviceSet(channels::channel& c) { c.update(c.setPoint()); }

void simulationservice::processTimer() {
  // A step is memory-bound (each channel's objects are misses every 10 ms):
  // it walks an array of the channels rather than the map's nodes, and the
  // burst test's channel is found once rather than by a name compared with
  // every channel's. The map only grows; the channels live as long as it.
  if (m_stepChannels.size() != channelMap().size()) {
    m_stepChannels.clear();
    m_stepChannels.reserve(channelMap().size());
    for (auto& entry : channelMap()) m_stepChannels.push_back(stepOf(*entry.second));
    const auto test = channelMap().find(kTestChannel);
    m_burstTarget = test == channelMap().end() ? nullptr : test->second.get();
  }
  for (const stepchannel& s : m_stepChannels) simulateChannel(s, s.c == m_burstTarget);
}

simulationservice::stepchannel simulationservice::stepOf(channels::channel& c) {
  std::string percent;
  return stepchannel{&c, c.attribute("simulatePercentError", percent)};
}

void simulationservice::simulateChannel(const channelPtr& c) {
  simulateChannel(stepOf(*c), c->name() == kTestChannel);
}

void simulationservice::simulateChannel(const stepchannel& s, bool burstTarget) {
  channels::channel* const c = s.c;
  bursttest& test = burst();
  if (test.firstStep) {
    test.firstStep = false;
    test.timer.ResetTimer();
  }
  if (burstTarget && test.counter < 1000 && test.timer.CheckTimerExpired()) {
    for (int n = 0; n < 100; ++n) {
      VantorDDS::FloatSeq values;
      for (int i = 0; i < 32; ++i) values.push_back(static_cast<float>(test.counter + i));
      ++test.counter;
      VantorDDS::PropertyValue sample;
      sample.floatValueSeq(std::move(values));
      c->update(sample);
    }
  }

  // Only a channel with simulated errors is asked (its private part's lock,
  // a miss on each of the thousand channels every 10 ms); an error the
  // simulation did not set is left to what set it (a value the record did
  // not give back stays in alarm until written).
  if (s.simulatesErrors && !heldUntilWritten(*c)) c->processSimulatedError();

  if (c->direction() != KEL_ChannelIn) return;
  switch (c->type()) {
    case KEL_ChannelAnalog:
      c->update(randomBetween(0.0f, 100.0f));
      break;
    case KEL_ChannelDigital:
      c->update(false);
      break;
    case KEL_ChannelVariant: {
      static const VantorDDS::FloatSeq pattern = variantPattern();
      VantorDDS::PropertyValue sample;
      sample.floatValueSeq(pattern);
      c->update(sample);
      break;
    }
    default:
      break;
  }
}

float simulationservice::randomBetween(float a, float b) {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(0, 32767);
  const double low = std::min(a, b);
  const double high = std::max(a, b);
  const double result = low + draw(generator) / 32768.0 * (high - low);
  // Rounding to float must not reach the upper bound.
  float value = static_cast<float>(result);
  if (high > low && value >= static_cast<float>(high))
    value = std::nextafter(static_cast<float>(high), static_cast<float>(low));
  return value;
}

}  // namespace interpreter_X5
