/*
 * Connects a Q77 board to its channels: board records are decoded at fixed byte offsets and shown,
 * and set points become board commands. The reader and settable wires are built by q77wire, which
 * keeps them in its wire map and holds plain pointers to those it reaches later. One trigger wire
 * observes the output record and hands it to q77wire::output, which spreads it over the three
 * trigger channels. The measured bias stored by its reader is what the high-voltage checks compare
 * with their target. Enabling high voltage sends its commands in a fixed order, stops at the first
 * one refused, then waits a bounded time for that reading to settle.
 */
#include "wires/q77wire.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "KELTimer.h"
#include "core/interpreterlog.h"
#include "wires/kelwire.h"
#include "wires/loopboard.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

// Registered during static initialization. A node that is not a Q77 gives an empty pointer rather
// than a wire; its type is spelled out because both arms of the conditional must yield the same
// type.
const vantorservice::devicewireregistration s_q77(KEL_Q77, [](KELHardware* node) {
  Q77* board = dynamic_cast<Q77*>(node);
  return board ? std::make_shared<q77wire>(board) : std::shared_ptr<q77wire>();
});

using namespace qseries;

const unsigned kHvUpdatePeriodMs = 500;
const unsigned long kSettleMs = 5000;

// Data record (156 bytes).
enum datafield : unsigned {
  D_SECONDS = 0,
  D_NANOSECONDS = 4,
  D_STATUS = 16,
  D_ERRORS = 20,
  D_PERIOD = 24,
  // One 4-byte float per channel, so channel 3 starts at 28 + 4 * 3 = 40. The 156-byte record has
  // room for (156 - 28) / 4 = 32 of them.
  D_CHARGES = 28,
};

// Output record (41 bytes).
enum outputfield : unsigned {
  // Fields sit at unaligned offsets (the period float starts at byte 3), so multi-byte values are
  // read through f32, u32 and s16, not by casting the record to a struct.
  O_CAPACITOR = 0,
  O_PERIOD = 3,
  O_TRIGGER_START = 13,
  O_POINTS = 18,
  O_TRIGGER_MODE = 23,
  O_BIAS = 24,
  O_ACTUATOR = 26,
};

const unsigned V_LIMIT = 6;    // value record (8 bytes): high-voltage limit
const unsigned C_MAXIMUM = 0;  // configuration record (2 bytes): bias maximum

}  // namespace

// ------------------------------------------------------------ readers

q77currentwire::q77currentwire() : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this) {}

// Turns each channel's charge into a current by dividing by the integration period, and stamps the
// update with the board's own time.
bool q77currentwire::data(KEL_DataQ77* record) {
  const unsigned char* d = record->bytes;
  // A record the gate turns down still counts as handled; it just shows nothing.
  if (!m_samples.freshBoard(d)) return true;
  const uint32_t errors = u32(d, D_ERRORS);
  const float period = f32(d, D_PERIOD);
  // A zero, negative or NaN period fails the comparison and leaves the divisor at 1, so the
  // charges are then shown undivided. With a period of 0.5 a charge of 2 shows as 4.
  const float divisor = period > 0 ? period : 1.0f;
  VantorDDS::FloatSeq values;
  values.length(Q77::kChannels);
  // Bit i of the error word belongs to channel i, and a flagged channel shows -10000 in place of
  // its value. The shift needs i below 32, the width of the word.
  for (unsigned i = 0; i < Q77::kChannels; ++i)
    values[i] = (errors & (1u << i)) ? -10000.0f : f32(d, D_CHARGES + 4 * i) / divisor;
  timespec stamp{};
  // The seconds go through a signed 32-bit value first, so a word with its top bit set becomes a
  // negative time, not a large positive one.
  stamp.tv_sec = static_cast<time_t>(static_cast<int32_t>(u32(d, D_SECONDS)));
  stamp.tv_nsec = static_cast<long>(u32(d, D_NANOSECONDS));
  // The stamp is set before the values go out, so that they carry this sample's time.
  updateTimestamp(stamp);
  updateChannels(values);
  return true;
}

q77measuringwire::q77measuringwire() : kelreaderwire(KEL_ChannelDigital, KEL_ChannelIn, this) {}

bool q77measuringwire::data(KEL_DataQ77* record) {
  // Bit 0 of the status word is the measuring flag. Masking one byte is enough only because the
  // bit lies in the byte at D_STATUS itself.
  const bool on = (record->bytes[D_STATUS] & 0x01) != 0;
  if (changed(on)) updateChannels(on);
  return true;
}

// Starts as NaN so that no target, zero included, counts as reached before the board has reported
// a bias.
q77biasinwire::q77biasinwire()
    : kelreaderwire(KEL_ChannelAnalog, KEL_ChannelIn, this),
      m_lastBias(std::numeric_limits<float>::quiet_NaN()) {}

bool q77biasinwire::bias(KEL_ExternalBiasQ77* record) {
  const float measured = f32(record->bytes, 0);
  // Stored as well as shown: q77wire::atHv reads this value, possibly from another thread, while a
  // high-voltage change waits for it.
  m_lastBias.store(measured);
  updateChannels(measured);
  return true;
}

q77actuatorinwire::q77actuatorinwire(int index)
    : kelreaderwire(KEL_ChannelDigital, KEL_ChannelIn, this), m_index(index) {}

bool q77actuatorinwire::data(KEL_DataQ77* record) {
  // Index 0 reads status bit 5 (limit A); any other index reads bit 6 (limit B).
  const unsigned bit = m_index == 0 ? 5 : 6;
  const bool on = (record->bytes[D_STATUS] & (1u << bit)) != 0;
  if (changed(on)) updateChannels(on);
  return true;
}

// ------------------------------------------------------------ settables

namespace {

// One board command: true when the board took it, else the write is
// refused with `what` and the reason (the board's code first, as its line
// has always given it: "ERROR SETTING MAX HV: 100: -113 ...").
template <class Send>
bool boardTaken(const std::string& what, Send&& send) {
  KEL_Return result;
  send(&result);
  return commandTaken(what, true, result);
}

// A step whose refusal by the board the bias write does not examine: only
// one that got no answer, or was not sent, ends the write.
template <class Send>
bool boardReached(const std::string& what, Send&& send) {
  KEL_Return result;
  send(&result);
  // A refusal that the board did answer counts as reached, so the caller's chain goes on. Only a
  // missing answer or KEL_NoDevice falls through to be reported.
  if (!KELUnanswered(result) && result.Status != KEL_NoDevice) return true;
  return commandTaken(what, true, result);
}

}  // namespace

q77actuatoroutwire::q77actuatoroutwire(Q77* board)
    : kelbothwire(KEL_ChannelDigital, KEL_ChannelOut, board, nullptr, this) {}

bool q77actuatoroutwire::output(KEL_OutputQ77* record) {
  updateChannels(record->bytes[O_ACTUATOR] == 1);
  return true;
}

void q77actuatoroutwire::serviceSetConst(const channel& c) {
  boardTaken("ERROR SETTING ACTUATOR",
             [&](KEL_Return* r) { m_device->ActuateRelay(setPointBoolean(c), r); });
}

q77biasoutwire::q77biasoutwire(Q77* board)
    : kelbothwire(KEL_ChannelAnalog, KEL_ChannelIn, board, nullptr, this) {}

bool q77biasoutwire::output(KEL_OutputQ77* record) {
  updateChannels(static_cast<float>(s16(record->bytes, O_BIAS)));
  return true;
}

// The steps are chained with &&, so the first one to return false keeps all later commands from
// being sent. The maximum is set to the requested bias itself, ahead of the bias.
void q77biasoutwire::serviceSetConst(const channel& c) {
  // Truncated toward zero; beyond 16 bits it saturates.
  const int16_t v = saturatedFloat<int16_t>(setPointFloat(c));
  // The password and the bias to 0 go first whatever the board answers
  // them; no bias is sent past a maximum the board did not take, nor
  // anything after a step that found the board out of reach.
  boardReached("ERROR SETTING PASSWORD",
               [&](KEL_Return* r) { m_device->SetPassword(KELBoard::WritePassword(), r); }) &&
      boardReached("ERROR SETTING HV TO 0",
                   [&](KEL_Return* r) { m_device->SetExternalBias(0, r); }) &&
      boardTaken("ERROR SETTING MAX HV: " + std::to_string(v),
                 [&](KEL_Return* r) { m_device->SetExternalBiasMax(v, r); }) &&
      boardTaken("ERROR SETTING HV", [&](KEL_Return* r) { m_device->SetExternalBias(v, r); });
}

q77periodwire::q77periodwire(Q77* board)
    : kelbothwire(KEL_ChannelAnalog, KEL_ChannelOut, board, nullptr, this) {}

bool q77periodwire::output(KEL_OutputQ77* record) {
  updateChannels(f32(record->bytes, O_PERIOD));
  return true;
}

void q77periodwire::serviceSetConst(const channel& c) {
  boardTaken("Error setting Q77 integration period",
             [&](KEL_Return* r) { m_device->SetIntegrationPeriod(setPointFloat(c), 0, r); });
}

q77capacitorwire::q77capacitorwire(Q77* board)
    : kelbothwire(KEL_ChannelInteger, KEL_ChannelOut, board, nullptr, this) {}

bool q77capacitorwire::output(KEL_OutputQ77* record) {
  // The cast makes the byte go out as an integer, not as a character type.
  updateChannels(int(record->bytes[O_CAPACITOR]));
  return true;
}

void q77capacitorwire::serviceSetConst(const channel& c) {
  boardTaken("Error setting Q77 capacitor", [&](KEL_Return* r) {
    m_device->SetCapacitor(narrowed<uint8_t>(setPointInteger(c)), r);
  });
}

bool q77outputhandler::ProcessBoardOutput(KEL_OutputQ77* record) {
  m_owner->output(record);
  return true;
}

q77outputwire::q77outputwire(q77wire* owner, Q77* board, bool observes)
    : kelbothwire(KEL_ChannelInteger, KEL_ChannelOut, board, owner, this, owner),
      m_observes(observes) {}

// Only the wire built with observes set hands its handler to the library. The three trigger wires
// share one record, so a single observer is enough; more would show it repeatedly.
KELApplication* q77outputwire::kelapplication() { return m_observes ? &m_handler : nullptr; }

// One class serves three channels, so the wire name picks the command. The lambdas capture locals
// by reference, which holds because send is called before this method returns.
void q77outputwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  const int64_t value = setPointInteger(c);
  std::function<void(KEL_Return*)> send;
  if (name == "int_out_trigger_mode") {
    send = [&](KEL_Return* r) { m_device->SetTriggerSource(narrowed<uint8_t>(value), r); };
  } else if (name == "int_out_trigger_start") {
    send = [&](KEL_Return* r) { m_device->SetTriggerConnector(narrowed<uint8_t>(value), r); };
  } else if (name == "int_out_trigger_points") {
    send = [&](KEL_Return* r) { m_device->SetTriggerPoints(narrowed<uint32_t>(value), r); };
  } else {
    loopboard::refuse(c, "Q77outputWire ServiceSet() Error: " + name, "no such setting");
    return;
  }
  boardTaken("Error setting Q77OutputWire", send);
}

q77initiatewire::q77initiatewire(Q77* board)
    : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, board) {}

void q77initiatewire::serviceSetConst(const channel& c) {
  const bool on = setPointBoolean(c);
  if (!boardTaken("Error initiating Q77", [&](KEL_Return* r) {
        if (on)
          m_device->Initiate(r);
        else
          m_device->Abort(r);
      }))
    return;
  // The board reports no state of its own for it: the taken command shows.
  updateChannels(on);
}

// ------------------------------------------------------------ q77wire

q77wire::q77wire(Q77* const board) : kelwire(board), m_board(board) {
  // The wire map shares ownership of the sub-wires; m_biasIn and the three trigger pointers do not
  // own theirs. Taking an entry out of the map would leave such a pointer dangling.
  auto current = std::make_shared<q77currentwire>();
  current->setArraySize(Q77::kChannels);
  m_wireMap["variant_in_current"] = current;
  m_wireMap["digital_in_measuring"] = std::make_shared<q77measuringwire>();
  auto biasIn = std::make_shared<q77biasinwire>();
  m_biasIn = biasIn.get();
  m_wireMap["analog_in_bias"] = biasIn;
  m_wireMap["digital_in_actuator_limitA"] = std::make_shared<q77actuatorinwire>(0);
  m_wireMap["digital_in_actuator_limitB"] = std::make_shared<q77actuatorinwire>(1);
  m_wireMap["digital_out_actuator"] = std::make_shared<q77actuatoroutwire>(board);
  m_wireMap["analog_out_bias"] = std::make_shared<q77biasoutwire>(board);
  m_wireMap["analog_out_period"] = std::make_shared<q77periodwire>(board);
  m_wireMap["int_out_capacitor"] = std::make_shared<q77capacitorwire>(board);
  m_wireMap["digital_out_initiate"] = std::make_shared<q77initiatewire>(board);
  auto mode = std::make_shared<q77outputwire>(this, board, true);
  auto start = std::make_shared<q77outputwire>(this, board, false);
  auto points = std::make_shared<q77outputwire>(this, board, false);
  m_triggerMode = mode.get();
  m_triggerStart = start.get();
  m_triggerPoints = points.get();
  m_wireMap["int_out_trigger_mode"] = mode;
  m_wireMap["int_out_trigger_start"] = start;
  m_wireMap["int_out_trigger_points"] = points;
  board->SetHVUpdatePeriod(kHvUpdatePeriodMs);
  addConfigurationEntries(m_configurations);
}

// Builds no sub-wires, which is why output() and atHv() test their pointers before use.
q77wire::q77wire(Q77* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board) {}

// Data records are asked for at the 50 ms rate; the other four types are asked for on change.
std::vector<DataUpdateSubscription> q77wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  return {{type(Q77::kDataType), KEL_Rate50ms},
          {type(Q77::kConfigurationType), KEL_RateOnChange},
          {type(Q77::kCalibrationType), KEL_RateOnChange},
          {type(Q77::kOutputType), KEL_RateOnChange},
          {type(Q77::kValueType), KEL_RateOnChange}};
}

KEL_Error q77wire::configure() {
  KEL_Return result;
  m_board->Initiate(0, &result);
  return result.Status;
}

void q77wire::output(const Q77::KEL_OutputQ77* const record) {
  const unsigned char* o = record->bytes;
  if (m_triggerMode) m_triggerMode->updateChannels(int(o[O_TRIGGER_MODE]));
  if (m_triggerStart) m_triggerStart->updateChannels(int(o[O_TRIGGER_START]));
  if (m_triggerPoints) m_triggerPoints->updateChannels(static_cast<int>(u32(o, O_POINTS)));
}

// Compares the last measured bias with the target, within 5 percent of the target's magnitude. A
// target of 400 accepts about 380 to 420. Zero would leave no tolerance, so 30 is used instead,
// and hvOff accepts -30 to 30.
KEL_Error q77wire::atHv(bool& at, int target) {
  const int16_t t = saturated<int16_t>(target);
  float tolerance = std::fabs(5.0f / 100 * t);
  if (tolerance == 0.0f) tolerance = 30.0f;
  // NaN before the first reading: no comparison holds.
  const float last =
      m_biasIn ? m_biasIn->lastMeasuredBias() : std::numeric_limits<float>::quiet_NaN();
  const float difference = std::fabs(t - last);
  // Written so that a NaN reading gives false, which reads as not yet there.
  at = tolerance >= difference;
  return None;
}

KEL_Error q77wire::hvOff(bool& off) { return atHv(off, 0); }

// The target is looked up in the configuration on each call, so a changed "bias" entry takes
// effect at the next check.
KEL_Error q77wire::hvOn(bool& on) {
  return atHv(on, configurationInteger(m_configurations, "bias"));
}

void q77wire::pause() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Brings the bias to the configured value, or to 0 when turning off. A failed command ends the
// sequence and its status is returned, leaving the earlier steps in force.
KEL_Error q77wire::enableHv(bool on) {
  const int target = on ? configurationInteger(m_configurations, "bias") : 0;
  const int16_t bias = saturated<int16_t>(target);
  KEL_Return result;
  unsigned char output[Q77::KEL_OutputQ77::kSize];
  if (!readOutput(m_board, output, result)) return result.Status;
  // Compares the bias in the output record, not the measured one. When it already matches, no
  // command is sent and there is no wait.
  if (s16(output, O_BIAS) == bias) return None;

  if (m_board->SetExternalBias(0, &result), result.Status != None) return result.Status;
  if (m_board->SetPassword(KELBoard::WritePassword(), &result), result.Status != None)
    return result.Status;
  unsigned char value[Q77::KEL_ValueQ77::kSize] = {};
  // The answer is written into the local buffer. Data is cleared after the call so that later
  // commands sharing this result cannot write there.
  result.Data = value;
  m_board->GetValue(&result);
  result.Data = nullptr;
  if (result.Status != None) return result.Status;
  unsigned char configuration[Q77::KEL_ConfigurationQ77::kSize] = {};
  result.Data = configuration;
  m_board->GetConfiguration(&result);
  result.Data = nullptr;
  if (result.Status != None) return result.Status;
  const int16_t limit = s16(value, V_LIMIT);
  // The maximum is written only when it differs from the limit in the value record, and before the
  // bias.
  if (limit != s16(configuration, C_MAXIMUM)) {
    if (m_board->SetExternalBiasMax(limit, &result), result.Status != None) return result.Status;
  }
  if (m_board->SetExternalBias(bias, &result), result.Status != None) return result.Status;

  // A bias that does not settle in time is not an error.
  KELTimer timer(kSettleMs);
  timer.ResetTimer();
  bool at = false;
  // The loop blocks the calling thread, so new readings must arrive on another one. Every pass
  // ends in a one-second pause, even the one that finds the bias reached, so the wait lasts at
  // least a second and can overrun the 5000 ms by about one pause.
  while (!at && !timer.CheckTimerExpired()) {
    atHv(at, target);
    pause();
  }
  return None;
}

}  // namespace interpreter_X5
