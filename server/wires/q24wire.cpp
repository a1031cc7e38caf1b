/*
 * Turns the binary records of a Q24 board into channel values and channel writes into board
 * commands. The constructor builds one sub-wire per row of kChannels; afterwards a value reaches
 * its channel by its position in that table, through m_subwires. Pushed records arrive through the
 * two handler classes, which hand them whole to q24wire for decoding, while two worker jobs poll
 * the board and start running once configure() has been called. The integration period links two
 * paths: output() stores it and dataUnBuffered() divides by it. Writes go the other way, through
 * serviceSetConst(), which matches the channel by name instead of position.
 */
#include "wires/q24wire.h"

#include <string>
#include <utility>

#include "core/interpreterlog.h"
#include "wires/loopboard.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

// Constructing this namespace-scope object at program start is what registers the factory for
// KEL_Q24, so no other code has to name it.
const vantorservice::devicewireregistration s_q24(KEL_Q24, [](KELHardware* node) {
  Q24* board = dynamic_cast<Q24*>(node);
  // A node that is not a Q24 makes the cast null and yields an empty pointer, so q24wire is not
  // built around a null board.
  return board ? std::make_shared<q24wire>(board) : std::shared_ptr<q24wire>();
});

using namespace qseries;
using loopboard::makeSubwires;

// Selects the sub-wire class in the constructor's switch; a new kind needs a case there, or its
// rows get a null sub-wire.
enum kind { S_STATE, S_COMMAND, S_OUTPUT, S_CURRENT, S_BUFFERED };

// The channel table, in the order the sub-wires are made.
typedef loopboard::channelrow<kind> row;
// The row order is a contract with channelindex below: a row inserted here needs its enumerator at
// the same place. The last column repeats the element count in the channel's name, and is 0 for
// single values.
const row kChannels[] = {
    {"q24_state", S_STATE, 0},
    {"digital_out_initiate", S_COMMAND, 0},
    {"digital_out_calibrate", S_OUTPUT, 0},
    {"int_out_capacitor", S_OUTPUT, 0},
    {"int_out_trigger_source", S_OUTPUT, 0},
    {"int_out_trigger_connector", S_OUTPUT, 0},
    {"int_out_trigger_points", S_OUTPUT, 0},
    {"int_out_subsamples", S_OUTPUT, 0},
    {"analog_out_integration_period", S_OUTPUT, 0},
    {"analog_out_range", S_OUTPUT, 0},
    {"int_out_hv_external_bias", S_OUTPUT, 0},
    {"analog_in_hv_external_bias", S_OUTPUT, 0},
    {"int_in_trigger_count", S_OUTPUT, 0},
    {"analog_in_channel_a", S_OUTPUT, 0},
    {"analog_in_channel_b", S_OUTPUT, 0},
    {"digital_in_actuator_a", S_OUTPUT, 0},
    {"digital_in_actuator_b", S_OUTPUT, 0},
    {"int_out_accumulate_mode", S_OUTPUT, 0},
    {"int_in_external_bias_max", S_OUTPUT, 0},
    {"int_out_cap1_reset_time", S_OUTPUT, 0},
    {"int_out_cap2_reset_time", S_OUTPUT, 0},
    {"int_out_cap1_settle_time", S_OUTPUT, 0},
    {"int_out_cap2_settle_time", S_OUTPUT, 0},
    {"int_out_setup_time", S_OUTPUT, 0},
    {"int_out_calibration_source", S_OUTPUT, 0},
    {"analog_in_sample_rate", S_OUTPUT, 0},
    {"int_out_cap1_sw1_time", S_OUTPUT, 0},
    {"int_out_cap2_sw1_time", S_OUTPUT, 0},
    {"analog[5]_in_data", S_CURRENT, 5},
    {"analog[4]_in_calibration_gain", S_CURRENT, 4},
    {"analog[5]_in_buffered_data", S_BUFFERED, 5},
};

// Positions in kChannels.
enum channelindex : unsigned {
  // Starts at 3 because the first three rows (state, initiate, calibrate) receive no values by
  // position. The rest count on from there, so TRIGGER_COUNT is 12 and BUFFERED_DATA is 30.
  CAPACITOR = 3,
  TRIGGER_SOURCE,
  TRIGGER_CONNECTOR,
  TRIGGER_POINTS,
  SUBSAMPLES,
  INTEGRATION_PERIOD,
  RANGE,
  HV_EXTERNAL_BIAS,
  HV_EXTERNAL_BIAS_IN,
  TRIGGER_COUNT,
  CHANNEL_A,
  CHANNEL_B,
  ACTUATOR_A,
  ACTUATOR_B,
  ACCUMULATE_MODE,
  EXTERNAL_BIAS_MAX,
  CAP1_RESET,
  CAP2_RESET,
  CAP1_SETTLE,
  CAP2_SETTLE,
  SETUP_TIME,
  CALIBRATION_SOURCE,
  SAMPLE_RATE,
  CAP1_SW,
  CAP2_SW,
  DATA,
  CALIBRATION_GAIN,
  BUFFERED_DATA,
};
// Catches a row added or removed on one side: 31 rows must equal 30 + 1. Two swapped rows still
// pass, and their values would then appear on each other's channels.
static_assert(sizeof kChannels / sizeof kChannels[0] == BUFFERED_DATA + 1, "channel table");

// Output record (45 bytes).
enum outputfield : unsigned {
  // Byte offsets, not indexes. Multi-byte fields can start at odd offsets, such as the float
  // period in bytes 3 to 6 with the range right after it at 7, so they are read through f32, u32,
  // u16 and s16 rather than a struct overlay.
  O_CAPACITOR = 0,
  O_ACCUMULATE = 1,
  O_CALIBRATION_SOURCE = 2,
  O_PERIOD = 3,
  O_RANGE = 7,
  O_SUBSAMPLES = 11,
  O_CONNECTOR = 12,
  O_POINTS = 17,
  O_PASSED = 21,
  O_TRIGGER_SOURCE = 22,
  O_BIAS = 25,
  O_CAP1_RESET = 31,
  O_CAP2_RESET = 33,
  O_CAP1_SETTLE = 35,
  O_CAP2_SETTLE = 37,
  O_SETUP = 39,
  O_CAP1_SW = 41,
  O_CAP2_SW = 42,
};

// Data record (32 bytes).
enum datafield : unsigned {
  D_TRIGGER_COUNT = 12,
  D_STATUS = 16,
  D_ERRORS = 17,
  D_PERIOD = 20,
  // Two consecutive floats, at bytes 24 and 28, which end the 32-byte record.
  D_CHARGES = 24,
};

const char* const kUnhandledOutput = "Q24outputWire ServiceSet() Error: ";
const char* const kOutputError = "Error setting Q24OutputWire";

// Shared by the pushed and the buffered path, which differ in where the divisor comes from. Both
// pass the integration period, or 1 when they have no usable one, so the divisor is not zero.
VantorDDS::FloatSeq vectorOf(const unsigned char* data, float divisor) {
  const float charges[2] = {f32(data, D_CHARGES), f32(data, D_CHARGES + 4)};
  return channelVector(u32(data, D_TRIGGER_COUNT), data[D_ERRORS], charges, 2, divisor);
}

}  // namespace

// ------------------------------------------------------------ sub-wires

q24statewire::q24statewire(q24wire*)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, "[Q24 ") {}

bool q24currenthandler::ProcessData(KEL_DataQ24* record) {
  m_owner->dataUnBuffered(record);
  return true;
}

// Configuration and calibration records share the handler of the data records, so the one
// observing current sub-wire also feeds the bias maximum and the gains.
bool q24currenthandler::ProcessConfiguration(KEL_ConfigurationQ24* record) {
  m_owner->configuration(record);
  return true;
}

bool q24currenthandler::ProcessCalibration(KEL_CalibrationQ24* record) {
  m_owner->calibration(record);
  return true;
}

q24currentwire::q24currentwire(q24wire* owner, bool observes)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this, owner), m_observes(observes) {}

// Null leaves this sub-wire without an observer. If both current sub-wires returned their handler,
// each record would be decoded and published twice.
KELApplication* q24currentwire::kelapplication() { return m_observes ? &m_handler : nullptr; }

bool q24outputhandler::ProcessBoardOutput(KEL_OutputQ24* record) {
  m_owner->output(record);
  return true;
}

q24outputwire::q24outputwire(q24wire* owner, Q24* board, bool observes)
    : kelbothwire(KEL_ChannelInteger, KEL_ChannelOut, board, owner, this, owner),
      m_observes(observes) {}

KELApplication* q24outputwire::kelapplication() { return m_observes ? &m_handler : nullptr; }

// Finds the setting by name, issues one board command and checks its result once at the end. Where
// a command carries several settings, the current output record is read first and the untouched
// ones are sent back unchanged. A new branch must leave its outcome in result or return by itself.
void q24outputwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  Q24* board = m_device;
  KEL_Return result;
  unsigned char record[Q24::KEL_OutputQ24::kSize];
  // The writes that keep the board's other settings read them first.
  auto read = [&] { return readOutput(board, record, result); };
  // Converted before the name is known. The period and range branches ignore it and take the set
  // point as a float, so fractions survive.
  const int64_t value = setPointInteger(c);

  if (name == "int_out_capacitor") {
    board->SetCapacitor(narrowed<uint8_t>(value), &result);
  } else if (name == "int_out_trigger_source") {
    // Clients and board number the trigger sources differently; output() applies the reverse
    // mapping, and the two must stay in step.
    board->SetTriggerSource(narrowed<uint8_t>(triggerSourceToBoard(value)), &result);
  } else if (name == "int_out_trigger_connector") {
    board->SetTriggerConnector(narrowed<uint8_t>(value), &result);
  } else if (name == "int_out_trigger_points") {
    board->SetTriggerPoints(narrowed<uint32_t>(value), &result);
  } else if (name == "int_out_hv_external_bias") {
    board->SetExternalBias(saturated<int16_t>(value), &result);
  } else if (name == "int_out_subsamples") {
    // Period and subsamples travel in one command. Without the read, writing one would overwrite
    // the other with an arbitrary value.
    if (read())
      board->SetIntegrationPeriod(f32(record, O_PERIOD), narrowed<uint8_t>(value), &result);
  } else if (name == "analog_out_integration_period") {
    if (read()) board->SetIntegrationPeriod(setPointFloat(c), record[O_SUBSAMPLES], &result);
  } else if (name == "analog_out_range") {
    if (read()) board->SetRange(setPointFloat(c), record[O_SUBSAMPLES], &result);
  } else if (name == "int_out_accumulate_mode") {
    // The command carries seven settings, six of them copied from the record. The trigger source
    // goes back without triggerSourceToBoard() because the record already holds the board's own
    // numbering.
    if (read())
      board->SetConfiguration(record[O_CAPACITOR], narrowed<uint8_t>(value),
                              static_cast<KELTriggerSource>(record[O_TRIGGER_SOURCE]),
                              u32(record, O_POINTS), record[O_PASSED], f32(record, O_PERIOD),
                              record[O_SUBSAMPLES], &result);
  } else if (name == "int_out_calibration_source") {
    if (read()) board->SetCalibrationCurrent(narrowed<uint8_t>(value), &result);
  } else if (name == "digital_out_calibrate") {
    // The written value plays no part: any write to this channel starts a calibration.
    board->Calibrate(0, &result);
  } else {
    // The reset-time family: one command carries all five times.
    struct resettime {
      const char* name;
      unsigned reset, settle;  // the record's fields sent beside the value
      int replaces;            // 0 reset, 1 settle, 2 setup, 3 and 4 switch times
    };
    // Writing 500 to int_out_cap2_settle_time, for example, reads capacitor 2's reset and settle
    // times and the setup time, replaces entry 1, and sends (cap2 reset, 500, setup) with both
    // switch times unchanged. The setup time row goes out with capacitor 1's times.
    static const resettime kResetTimes[] = {
        {"int_out_cap1_reset_time", O_CAP1_RESET, O_CAP1_SETTLE, 0},
        {"int_out_cap2_reset_time", O_CAP2_RESET, O_CAP2_SETTLE, 0},
        {"int_out_cap1_settle_time", O_CAP1_RESET, O_CAP1_SETTLE, 1},
        {"int_out_cap2_settle_time", O_CAP2_RESET, O_CAP2_SETTLE, 1},
        {"int_out_setup_time", O_CAP1_RESET, O_CAP1_SETTLE, 2},
        {"int_out_cap1_sw1_time", O_CAP1_RESET, O_CAP1_SETTLE, 3},
        {"int_out_cap2_sw1_time", O_CAP2_RESET, O_CAP2_SETTLE, 4},
    };
    const resettime* match = nullptr;
    for (const resettime& r : kResetTimes)
      if (name == r.name) match = &r;
    // Returns at once because no board command has run, so result holds nothing for the check at
    // the end to judge. Rows that have no write branch, such as analog_in_sample_rate, would also
    // end here.
    if (!match) {
      loopboard::refuse(c, kUnhandledOutput + name, "no such setting");
      return;
    }
    if (read()) {
      uint16_t times[3] = {u16(record, match->reset), u16(record, match->settle),
                           u16(record, O_SETUP)};
      uint8_t switches[2] = {record[O_CAP1_SW], record[O_CAP2_SW]};
      // Values 0 to 2 index times directly; 3 and 4 become switches[0] and switches[1].
      if (match->replaces < 3)
        times[match->replaces] = narrowed<uint16_t>(value);
      else
        switches[match->replaces - 3] = narrowed<uint8_t>(value);
      board->SetResetTime(times[0], times[1], times[2], static_cast<char>(switches[0]),
                          static_cast<char>(switches[1]), &result);
    }
  }
  // Common end of the branches above, including those where the read failed and no set command was
  // sent.
  if (result.Status != None) loopboard::refuse(c, kOutputError, result);
}

q24commandwire::q24commandwire(q24wire* owner, Q24* board)
    : commandwire(owner, board,
                  "Q24CommandWire ServiceSet() Error: ", "Error setting Q24CommandWire") {}

// ------------------------------------------------------------ q24wire

q24wire::q24wire(Q24* const board)
    : kelwire(board), m_board(board), m_worker(std::make_unique<worker>()) {
  // Each flag is true for the first sub-wire of its kind and false from then on. One observer is
  // enough because the handlers pass the whole record to this object, which updates all the
  // channels concerned by position.
  bool outputObserver = true, currentObserver = true;
  makeSubwires(kChannels, m_wireMap, m_subwires, [&](const row& r) -> std::shared_ptr<wire> {
    switch (r.k) {
      case S_STATE:
        return std::make_shared<q24statewire>(this);
      case S_COMMAND:
        return std::make_shared<q24commandwire>(this, board);
      case S_OUTPUT:
        return std::make_shared<q24outputwire>(this, board, std::exchange(outputObserver, false));
      case S_CURRENT:
        return std::make_shared<q24currentwire>(this, std::exchange(currentObserver, false));
      case S_BUFFERED:
        return std::make_shared<q24bufferedwire>(this, board);
    }
    return nullptr;
  });
  addConfigurationEntries(m_configurations);
  // Both jobs capture this, so the worker must be gone before the object's members are.
  m_worker->schedule([this] { processTimerEvent(); }, 1000);
  board->SetBufferedMode(true);
  m_worker->schedule([this] { getBufferedData(); }, 100);
}

// m_worker stays null here, which is why configure() and stopWorker() test it.
q24wire::q24wire(Q24* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board) {}

// The worker goes before the sub-wires it updates.
q24wire::~q24wire() { m_worker.reset(); }

std::vector<DataUpdateSubscription> q24wire::subscriptions() {
  return {{static_cast<KEL_DataTypes>(Q24::kDataType), KEL_Rate50ms},
          {static_cast<KEL_DataTypes>(Q24::kConfigurationType), KEL_RateOnChange},
          {static_cast<KEL_DataTypes>(Q24::kCalibrationType), KEL_RateOnChange},
          {static_cast<KEL_DataTypes>(Q24::kOutputType), KEL_RateOnChange},
          {static_cast<KEL_DataTypes>(Q24::kValueType), KEL_RateOnChange}};
}

KEL_Error q24wire::configure() {
  if (m_worker) m_worker->start();
  // Zero means that no period is known: until output() stores one, dataUnBuffered() divides by 1
  // and shows the charges unscaled.
  m_lastPeriod.store(0.0f);
  return None;
}

void q24wire::stopWorker() {
  if (m_worker) m_worker->stop();
}

void q24wire::output(const Q24::KEL_OutputQ24* const record) {
  const unsigned char* o = record->bytes;
  m_subwires.update(CAPACITOR, int(o[O_CAPACITOR]));
  m_subwires.update(TRIGGER_CONNECTOR, int(o[O_CONNECTOR]));
  m_subwires.update(TRIGGER_POINTS, static_cast<int>(u32(o, O_POINTS)));
  m_subwires.update(SUBSAMPLES, int(o[O_SUBSAMPLES]));
  const float period = f32(o, O_PERIOD);
  m_subwires.update(INTEGRATION_PERIOD, period);
  m_subwires.update(RANGE, f32(o, O_RANGE));
  m_subwires.update(HV_EXTERNAL_BIAS, int(s16(o, O_BIAS)));
  m_subwires.update(ACCUMULATE_MODE, int(o[O_ACCUMULATE]));
  m_subwires.update(CAP1_RESET, int(u16(o, O_CAP1_RESET)));
  m_subwires.update(CAP2_RESET, int(u16(o, O_CAP2_RESET)));
  m_subwires.update(CAP1_SETTLE, int(u16(o, O_CAP1_SETTLE)));
  m_subwires.update(CAP2_SETTLE, int(u16(o, O_CAP2_SETTLE)));
  m_subwires.update(SETUP_TIME, int(u16(o, O_SETUP)));
  m_subwires.update(CAP1_SW, int(o[O_CAP1_SW]));
  m_subwires.update(CAP2_SW, int(o[O_CAP2_SW]));
  m_subwires.update(CALIBRATION_SOURCE, int(o[O_CALIBRATION_SOURCE]));
  m_subwires.update(TRIGGER_SOURCE, triggerSourceFromBoard(o[O_TRIGGER_SOURCE]));
  // Kept for the pushed data records, which are scaled with this value rather than with a period
  // of their own.
  m_lastPeriod.store(period);
  // The rate is defined for the two capacitors only.
  const unsigned capacitor = o[O_CAPACITOR];
  // With any other capacitor number, or a period that is not positive, the sample rate channel
  // gets no update and keeps its last value.
  if (period > 0 && capacitor < 2) {
    // The three times are in microseconds and the period in seconds. With capacitor 0, a period of
    // 0.001, reset 30, settle 50, setup 20 and 10 subsamples, the overhead is 0.0001 and the rate
    // 10 / 0.0011, about 9091 per second.
    const double overhead =
        (double(u16(o, capacitor ? O_CAP2_RESET : O_CAP1_RESET)) +
         double(u16(o, capacitor ? O_CAP2_SETTLE : O_CAP1_SETTLE)) + double(u16(o, O_SETUP))) /
        1000000.0;
    m_subwires.update(SAMPLE_RATE,
                      static_cast<float>(o[O_SUBSAMPLES] * (1.0 / (period + overhead))));
  }
}

// Reached from both data paths, so the channel can be updated from the messaging thread and from
// the worker.
void q24wire::triggerCount(unsigned int count) {
  m_subwires.update(TRIGGER_COUNT, qseries::triggerCount(count));
}

void q24wire::dataUnBuffered(const Q24::KEL_DataQ24* const record) {
  // Must come first: a record the gate turns down changes no channel, not even the trigger count.
  if (!m_samples.freshBoard(record->bytes)) return;
  // Loaded once so that the zero test and the division see the same value, even if configure()
  // clears it in between.
  const float last = m_lastPeriod.load();
  const VantorDDS::FloatSeq values = vectorOf(record->bytes, last == 0.0f ? 1.0f : last);
  m_subwires.update(DATA, values);
  // The two inputs sit at elements 1 and 2 of the vector, not at 0 and 1.
  m_subwires.update(CHANNEL_A, values[1]);
  m_subwires.update(CHANNEL_B, values[2]);
  triggerCount(u32(record->bytes, D_TRIGGER_COUNT));
}

void q24wire::dataBuffered(const Q24::KEL_DataQ24* const record) {
  const unsigned char* d = record->bytes;
  // A buffered record carries its own period, so it is scaled correctly even if the setting has
  // changed since it was taken.
  const float period = f32(d, D_PERIOD);
  m_subwires.update(BUFFERED_DATA, vectorOf(d, period > 0 ? period : 1.0f));
  triggerCount(u32(d, D_TRIGGER_COUNT));
  // Bits 5 and 6 of the status byte: 0x60 sets both actuators, 0x20 just A. The pushed path does
  // not update these channels.
  m_subwires.update(ACTUATOR_A, (d[D_STATUS] & 0x20) != 0);
  m_subwires.update(ACTUATOR_B, (d[D_STATUS] & 0x40) != 0);
}

void q24wire::configuration(const Q24::KEL_ConfigurationQ24* const record) {
  m_subwires.update(EXTERNAL_BIAS_MAX, int(s16(record->bytes, 0)));
}

void q24wire::calibration(const Q24::KEL_CalibrationQ24* const record) {
  VantorDDS::FloatSeq gains;
  // A new sequence is empty, so it needs its length before elements are assigned. The gains are
  // then read from bytes 0, 4, 8 and 12.
  gains.length(4);
  for (unsigned i = 0; i < 4; ++i) gains[i] = f32(record->bytes, 4 * i);
  m_subwires.update(CALIBRATION_GAIN, gains);
}

void q24wire::processTimerEvent() {
  KEL_Return result;
  // Nothing is decoded from this call or the next; output() and calibration() run when the
  // handlers receive a record.
  m_board->GetOutput(&result);
  m_board->GetCalibrations();
  unsigned char bias[Q24::KEL_ExternalBiasQ24::kSize] = {};
  KEL_Return read;
  // The reply needs a destination, so the buffer has to be attached before the read. It is local,
  // so its value is published before returning.
  read.Data = bias;
  m_board->ReadExternalBias(&read);
  // After a failed read the channel keeps its last value instead of showing the zeros the buffer
  // started with.
  if (read.Status == None) m_subwires.update(HV_EXTERNAL_BIAS_IN, f32(bias, 0));
}

void q24wire::getBufferedData() {
  // Ends the tick without touching a channel when there is nothing to fetch. Otherwise one record
  // is published per call, and it does not pass through m_samples as pushed records do.
  if (!m_board->GetDataAvailable() || !m_board->isConnected()) return;
  Q24::KEL_DataQ24 record;
  m_board->GetLatestData(&record);
  dataBuffered(&record);
}

}  // namespace interpreter_X5
