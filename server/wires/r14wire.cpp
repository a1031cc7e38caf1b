/*
 * Presents an R14 board as named sub-wires. Records from the board reach the handler of the first
 * analog input, which passes them to the owning r14wire; that decodes them by byte offset and
 * updates the sub-wires by name. Writes run the other way: the configuration and initiate
 * sub-wires send a board command and refuse the channel when its status is not None, while the
 * plain analog and digital points refuse every write. configure() connects the board and then
 * starts the worker that polls the external bias.
 */
#include "wires/r14wire.h"

#include <string>

#include "core/interpreterlog.h"
#include "wires/kelrecord.h"
#include "wires/vantorservice.h"
#include "wires/loopboard.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

namespace {

// The cast gives null for a node that is not an R14, and the factory then returns an empty pointer
// instead of a wire without a board.
const vantorservice::devicewireregistration s_r14(KEL_R14, [](KELHardware* node) {
  R14* board = dynamic_cast<R14*>(node);
  return board ? std::make_shared<r14wire>(board) : std::shared_ptr<r14wire>();
});

// The constructor builds one r14configurationwire per name, and both serviceSetConst() and the
// updateSubwire() calls compare the same text, so a rename has to reach all of them. The last name
// has no branch in serviceSetConst(): it is a read-back, and a write to it is refused.
const char* const kConfigurationNames[] = {"int_out_range",
                                           "int_out_hv_bias",
                                           "digital_out_calibration_current",
                                           "digital_out_actuator",
                                           "analog_out_averaging_period",
                                           "analog_in_hv_bias"};

// Data record (23 bytes): range byte at 17, current at 19.
constexpr unsigned D_RANGE = 17, D_CURRENT = 19;
// Output record (46 bytes).
constexpr unsigned O_PERIOD = 0, O_CALIBRATION_SOURCE = 21, O_BIAS = 22, O_ACTUATOR = 24;

}  // namespace

// ------------------------------------------------------------ sub-wires

r14analogwire::r14analogwire(R14* board, KELChannelDataDirection direction, int index,
                             r14wire* owner, bool observes)
    : kelpointwire(KEL_ChannelAnalog, board, direction, index),
      m_observes(observes),
      m_handler(this, owner) {}

// The owner goes first because it stores the record and decides whether the sample is new. The
// result is true whether or not anything was shown.
bool r14analogwire::handler::ProcessData(KEL_DataR14* record) {
  // Kept whatever it holds; shown only from a sample the board took since
  // the last one shown (samplegate.h).
  if (!m_owner->ProcessData(record)) return true;
  // The record holds one current; a second input has no field in it.
  if (m_subwire->takesData() && m_subwire->index() == 0)
    m_subwire->updateChannels(loopboard::f32(record->bytes, D_CURRENT));
  return true;
}

bool r14analogwire::handler::ProcessBoardOutput(KEL_OutputR14* record) {
  return m_owner->ProcessBoardOutput(record);
}

bool r14analogwire::handler::ProcessExternalBias(KEL_ExternalBiasR14* record) {
  return m_owner->ProcessExternalBias(record);
}

r14digitalwire::r14digitalwire(R14* board, KELChannelDataDirection direction, int index, r14wire*)
    : kelpointwire(KEL_ChannelDigital, board, direction, index) {}

namespace {

// A point the board has no command for: not reported done.
void refusePoint(const wire::channel& c) {
  loopboard::refuse(c, "Error setting R14 " + c.wireName(), "the board has no command for it");
}

}  // namespace

void r14analogwire::serviceSetConst(const channel& c) { refusePoint(c); }

void r14digitalwire::serviceSetConst(const channel& c) { refusePoint(c); }

r14initiatewire::r14initiatewire(R14* board)
    : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, board) {}

void r14initiatewire::serviceSetConst(const channel& c) {
  KEL_Return result;
  // Read once, so that the command sent and the state shown at the end come from the same value.
  const bool on = setPointBoolean(c);
  if (on)
    m_device->Initiate(&result);
  else
    m_device->Abort(&result);
  if (result.Status != None) {
    loopboard::refuse(c, "Error initiating R14", result);
    return;
  }
  // The board reports no state of its own for it: the taken command shows.
  updateChannels(on);
}

r14configurationwire::r14configurationwire(R14* board, r14wire* owner)
    : kelsettablewire(KEL_ChannelNoType, KEL_ChannelNoDirection, board, owner) {}

// Each branch sends one command and leaves its status in result, so a single check after the chain
// covers them all. An unknown name returns before that check, because no command has filled
// result.
void r14configurationwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  KEL_Return result;
  if (name == "int_out_range") {
    // Channels count ranges from 1, the board from 0.
    const int64_t n = setPointInteger(c);
    // Range 3 goes out as 2; ProcessData() adds the 1 back when the board reports it.
    m_device->SetRange(qseries::narrowed<unsigned char>(n - 1), &result);
  } else if (name == "int_out_hv_bias") {
    // Clamped to 16 bits: 40000 is sent as 32767 and does not wrap to a negative bias.
    m_device->SetBias(qseries::saturated<int16_t>(setPointInteger(c)), &result);
  } else if (name == "digital_out_calibration_current") {
    m_device->SetCalibrationSource(setPointBoolean(c) ? 1 : 0, &result);
  } else if (name == "digital_out_actuator") {
    m_device->ActuateRelay(setPointBoolean(c), &result);
  } else if (name == "analog_out_averaging_period") {
    m_device->SetPeriod(setPointFloat(c), &result);
  } else {
    loopboard::refuse(c, "No R14 config wire with that name", "no such setting");
    return;
  }
  if (result.Status != None) {
    loopboard::refuse(c, "Error setting R14 Configuration Wire", result);
    return;
  }
  // The range comes back in the board's samples, which it takes only while
  // acquiring: until the next one, the taken value shows.
  if (name == "int_out_range") updateChannels(static_cast<int>(setPointInteger(c)));
}

// ------------------------------------------------------------ r14wire

r14wire::r14wire(R14* const board)
    : kelwire(board), m_board(board), m_worker(std::make_unique<qseries::worker>()) {
  // Names count from 1 and indexes from 0, so input i = 0 is analog_in_1. It alone is built with
  // observes true; a second observer would pass every record to the owner twice.
  for (KELChannelDataDirection direction : {KEL_ChannelIn, KEL_ChannelOut})
    for (int i = 0; i < 2; ++i)
      m_wireMap[std::string(direction == KEL_ChannelIn ? "analog_in_" : "analog_out_") +
                std::to_string(i + 1)] =
          std::make_shared<r14analogwire>(board, direction, i, this,
                                          direction == KEL_ChannelIn && i == 0);
  for (KELChannelDataDirection direction : {KEL_ChannelIn, KEL_ChannelOut})
    for (int i = 0; i < 4; ++i)
      m_wireMap[std::string(direction == KEL_ChannelIn ? "digital_in_" : "digital_out_") +
                std::to_string(i + 1)] =
          std::make_shared<r14digitalwire>(board, direction, i, this);
  m_wireMap["digital_out_initiate"] = std::make_shared<r14initiatewire>(board);
  for (const char* name : kConfigurationNames)
    m_wireMap[name] = std::make_shared<r14configurationwire>(board, this);
  // This only queues the poll. It runs once configure() starts the worker, when the sub-wires it
  // leads to are already in the map.
  m_worker->schedule([this] { processTimerEvent(); }, kPollMs);
}

r14wire::r14wire(R14* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction),
      m_board(board),
      m_worker(std::make_unique<qseries::worker>()) {}

// The worker goes before the sub-wires it updates.
r14wire::~r14wire() { m_worker.reset(); }

std::vector<DataUpdateSubscription> r14wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  return {{type(R14::kDataType), KEL_Rate50ms},
          {type(R14::kConfigurationType), KEL_RateOnChange},
          {type(R14::kCalibrationType), KEL_RateOnChange},
          {type(R14::kOutputType), KEL_RateOnChange},
          {type(R14::kValueType), KEL_RateOnChange},
          {type(R14::kExternalBiasType), KEL_RateOnChange}};
}

KEL_Error r14wire::configure() {
  // The connection is requested before polling begins. On a repeated configure() the worker's
  // start() returns at once.
  m_board->Connect(KEL_PriorityNormal, nullptr);
  m_worker->start();
  return None;
}

void r14wire::stopWorker() { m_worker->stop(); }

// Sends the request only. The value arrives later through ProcessExternalBias(), so result is not
// read here, and the next period asks again.
void r14wire::processTimerEvent() {
  KEL_Return result;
  m_board->GetExternalBias(&result);
}

bool r14wire::ProcessData(KEL_DataR14* const record) {
  {
    // The lock covers just the copy, so getData() does not wait for the sub-wire updates. Storing
    // comes before the freshness test, which means getData() also returns records that were not
    // shown.
    std::lock_guard<std::mutex> guard(m_lock);
    m_data = *record;
  }
  if (!m_samples.freshBoard(record->bytes)) return false;
  updateSubwire("int_out_range", int(record->bytes[D_RANGE]) + 1);
  return true;
}

// Besides reporting the board's state, this is where a taken bias, calibration source, actuator or
// period command becomes visible: the configuration sub-wire updates its own channel only for the
// range.
bool r14wire::ProcessBoardOutput(KEL_OutputR14* const record) {
  const unsigned char* o = record->bytes;
  updateSubwire("int_out_hv_bias", int(loopboard::s16(o, O_BIAS)));
  updateSubwire("digital_out_calibration_current", o[O_CALIBRATION_SOURCE] != 0);
  updateSubwire("digital_out_actuator", o[O_ACTUATOR] != 0);
  updateSubwire("analog_out_averaging_period", loopboard::f32(o, O_PERIOD));
  return true;
}

bool r14wire::ProcessExternalBias(KEL_ExternalBiasR14* const record) {
  updateSubwire("analog_in_hv_bias", loopboard::f32(record->bytes, 0));
  return true;
}

// Returned by value, so the caller's record stays whole while ProcessData() overwrites m_data on
// another thread.
KEL_DataR14 r14wire::getData() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_data;
}

int16_t r14wire::setAnalog(unsigned int, float) { return 999; }

int16_t r14wire::setDigital(unsigned int, bool) { return 999; }

}  // namespace interpreter_X5
