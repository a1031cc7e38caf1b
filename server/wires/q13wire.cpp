/*
 * Serves a current integrator by sorting its channels into one table whose row positions are the
 * indexes for every update. Pushed records reach the wire through the observing sub-wires, and the
 * wire decodes them by fixed byte offsets. A worker, created in the constructor but started by
 * configure(), keeps asking the board for its settings and slow readings; most replies return
 * through the same observers. Client writes are matched by channel name, and settings that share a
 * board command are first completed from the current output record.
 */
#include "wires/q13wire.h"

#include <string>
#include <utility>

#include "core/interpreterlog.h"
#include "wires/loopboard.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_q13(KEL_Q13, [](KELHardware* node) {
  Q13* board = dynamic_cast<Q13*>(node);
  return board ? std::make_shared<q13wire>(board) : std::shared_ptr<q13wire>();
});

using namespace qseries;
using loopboard::makeSubwires;

// Selects the sub-wire class in the constructor's switch. S_OUTPUT also covers read-only rows such
// as the temperature, since its observer receives their records.
enum kind { S_STATE, S_COMMAND, S_OUTPUT, S_CURRENT };

typedef loopboard::channelrow<kind> row;
// The channel table, in the order the sub-wires are made.
const row kChannels[] = {
    {"q13_state", S_STATE, 0},
    {"digital_out_initiate", S_COMMAND, 0},
    {"int_out_capacitor", S_OUTPUT, 0},
    {"int_out_trigger_source", S_OUTPUT, 0},
    {"int_out_trigger_points", S_OUTPUT, 0},
    {"int_out_subsamples", S_OUTPUT, 0},
    {"analog_out_integration_period", S_OUTPUT, 0},
    {"analog_out_range", S_OUTPUT, 0},
    {"int_out_hv_external_bias", S_OUTPUT, 0},
    {"int_out_signal_bias", S_OUTPUT, 0},
    {"analog_in_hv_external_bias", S_OUTPUT, 0},
    {"int_in_trigger_count", S_OUTPUT, 0},
    {"analog_in_temperature", S_OUTPUT, 0},
    {"analog_in_pressure", S_OUTPUT, 0},
    {"analog_in_signal_bias", S_OUTPUT, 0},
    {"analog_in_channel_a", S_OUTPUT, 0},
    {"analog_in_channel_b", S_OUTPUT, 0},
    {"analog_in_channel_c", S_OUTPUT, 0},
    {"analog_in_channel_d", S_OUTPUT, 0},
    {"analog[9]_in_data", S_CURRENT, 9},
};

// Row positions in kChannels. Counting starts at 2 because the state and command rows take 0 and
// 1; CHANNEL_A comes to 15, its three neighbours to 16 to 18 and DATA to 19.
enum channelindex : unsigned {
  CAPACITOR = 2,
  TRIGGER_SOURCE,
  TRIGGER_POINTS,
  SUBSAMPLES,
  INTEGRATION_PERIOD,
  RANGE,
  HV_EXTERNAL_BIAS,
  SIGNAL_BIAS,
  HV_EXTERNAL_BIAS_IN,
  TRIGGER_COUNT,
  TEMPERATURE,
  PRESSURE,
  SIGNAL_BIAS_IN,
  CHANNEL_A,
  DATA = CHANNEL_A + 4,
};
// Catches an added or missing row (20 rows against 19 + 1), but not two rows that trade places, so
// the enum and the table must be changed together.
static_assert(sizeof kChannels / sizeof kChannels[0] == DATA + 1, "channel table");

// Output record (38 bytes).
enum outputfield : unsigned {
  // Byte offsets in a packed record: the floats at 3 and 7 are unaligned and have to be read
  // through f32.
  O_CAPACITOR = 0,
  O_PERIOD = 3,
  O_RANGE = 7,
  O_SUBSAMPLES = 11,
  O_POINTS = 16,
  O_TRIGGER_SOURCE = 21,
  O_BIAS = 24,
  O_SIGNAL_BIAS = 26,
};

// Data record (38 bytes).
enum datafield : unsigned {
  D_TRIGGER_COUNT = 12,
  D_ERRORS = 17,
  D_PERIOD = 18,
  // Four floats at 22, 26, 30 and 34, which end exactly at the record's 38 bytes.
  D_CHARGES = 22,
};

const char* const kUnhandledOutput = "Q13outputWire ServiceSet() Error: ";
const char* const kOutputError = "Error setting Q13OutputWire";

}  // namespace

// ------------------------------------------------------------ sub-wires

q13statewire::q13statewire(q13wire*)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, "[Q13 ") {}

bool q13currenthandler::ProcessData(KEL_DataQ13* record) {
  m_owner->dataUnBuffered(record);
  return true;
}

q13currentwire::q13currentwire(q13wire* owner, bool observes)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this, owner), m_observes(observes) {}

KELApplication* q13currentwire::kelapplication() { return m_observes ? &m_handler : nullptr; }

bool q13outputhandler::ProcessBoardOutput(KEL_OutputQ13* record) {
  m_owner->output(record);
  return true;
}

bool q13outputhandler::ProcessBoardTemperature(KEL_TemperatureQ13* record) {
  m_owner->temperature(record);
  return true;
}

bool q13outputhandler::ProcessBoardPressure(KEL_PressureQ13* record) {
  m_owner->pressure(record);
  return true;
}

bool q13outputhandler::ProcessSignalBias(KEL_SignalBiasQ13* record) {
  m_owner->signalBias(record);
  return true;
}

q13outputwire::q13outputwire(q13wire* owner, Q13* board, bool observes)
    : kelbothwire(KEL_ChannelInteger, KEL_ChannelOut, board, owner, this, owner),
      m_observes(observes) {}

KELApplication* q13outputwire::kelapplication() { return m_observes ? &m_handler : nullptr; }

void q13outputwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  Q13* board = m_device;
  KEL_Return result;
  unsigned char record[Q13::KEL_OutputQ13::kSize];
  // Fetches the current settings into record, for the commands below that set two values at once.
  auto read = [&] { return readOutput(board, record, result); };
  // The period and range branches convert the set point again with setPointFloat, because they
  // need a float rather than this integer.
  const int64_t value = setPointInteger(c);

  if (name == "int_out_capacitor") {
    board->SetCapacitor(narrowed<uint8_t>(value), &result);
  } else if (name == "int_out_trigger_source") {
    board->SetTriggerSource(narrowed<uint8_t>(value), &result);
  } else if (name == "int_out_trigger_points") {
    board->SetTriggerPoints(narrowed<uint32_t>(value), &result);
  } else if (name == "int_out_hv_external_bias") {
    board->SetExternalBias(saturated<int16_t>(value), &result);
  } else if (name == "int_out_signal_bias") {
    board->SetSignalBias(saturated<int16_t>(value), &result);
  } else if (name == "int_out_subsamples") {
    // The board takes period and subsamples in one command, so the period is sent back as it was
    // read. With a period of 0.5 in the record, writing 10 sends (0.5, 10); without the read the
    // period would be overwritten.
    if (read())
      board->SetIntegrationPeriod(f32(record, O_PERIOD), narrowed<uint8_t>(value), &result);
  } else if (name == "analog_out_integration_period") {
    // The mirror case: the new period goes out with the subsamples byte from the record.
    if (read()) board->SetIntegrationPeriod(setPointFloat(c), record[O_SUBSAMPLES], &result);
  } else if (name == "analog_out_range") {
    // The range command carries the subsamples too, so they are read first here as well.
    if (read()) board->SetRange(setPointFloat(c), record[O_SUBSAMPLES], &result);
  } else {
    // Writes to the reading rows, such as analog_in_pressure, end here because they are S_OUTPUT
    // sub-wires without a branch of their own. The return avoids testing a result that no command
    // has filled.
    loopboard::refuse(c, kUnhandledOutput + name, "no such setting");
    return;
  }
  // The read and the command share one result, so a branch whose read failed and sent nothing is
  // also judged here.
  if (result.Status != None) loopboard::refuse(c, kOutputError, result);
}

q13commandwire::q13commandwire(q13wire* owner, Q13* board)
    : commandwire(owner, board,
                  "Q13CommandWire ServiceSet() Error: ", "Error setting Q13CommandWire") {}

// ------------------------------------------------------------ q13wire

q13wire::q13wire(Q13* const board)
    : kelwire(board), m_board(board), m_worker(std::make_unique<worker>()) {
  bool outputObserver = true;
  makeSubwires(kChannels, m_wireMap, m_subwires, [&](const row& r) -> std::shared_ptr<wire> {
    switch (r.k) {
      case S_STATE:
        return std::make_shared<q13statewire>(this);
      case S_COMMAND:
        return std::make_shared<q13commandwire>(this, board);
      case S_OUTPUT:
        // exchange hands out true once and false from then on, so int_out_capacitor, the first
        // output row, is the observer.
        return std::make_shared<q13outputwire>(this, board, std::exchange(outputObserver, false));
      case S_CURRENT:
        return std::make_shared<q13currentwire>(this);
    }
    return nullptr;
  });
  addConfigurationEntries(m_configurations);
  // Only enters the job; nothing runs until configure() starts the worker.
  m_worker->schedule([this] { processTimerEvent(); }, 100);
}

// Leaves m_worker empty, which is why configure() and stopWorker() test it.
q13wire::q13wire(Q13* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board) {}

// The worker goes before the sub-wires it updates.
q13wire::~q13wire() { m_worker.reset(); }

std::vector<DataUpdateSubscription> q13wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  return {{type(Q13::kDataType), KEL_Rate50ms},
          {type(Q13::kConfigurationType), KEL_RateOnChange},
          {type(Q13::kCalibrationType), KEL_RateOnChange},
          {type(Q13::kOutputType), KEL_RateOnChange},
          {type(Q13::kValueType), KEL_RateOnChange},
          {type(Q13::kTemperatureType), KEL_RateOnChange},
          {type(Q13::kPressureType), KEL_RateOnChange},
          {type(Q13::kSignalBiasType), KEL_RateOnChange}};
}

KEL_Error q13wire::configure() {
  if (m_worker) m_worker->start();
  return None;
}

void q13wire::stopWorker() {
  if (m_worker) m_worker->stop();
}

void q13wire::output(const Q13::KEL_OutputQ13* const record) {
  const unsigned char* o = record->bytes;
  m_subwires.update(CAPACITOR, int(o[O_CAPACITOR]));
  // The cast makes large counts negative: 0xFFFFFFFF, the value stopCount sends to free the count,
  // shows as -1.
  m_subwires.update(TRIGGER_POINTS, static_cast<int>(u32(o, O_POINTS)));
  m_subwires.update(SUBSAMPLES, int(o[O_SUBSAMPLES]));
  m_subwires.update(INTEGRATION_PERIOD, f32(o, O_PERIOD));
  m_subwires.update(RANGE, f32(o, O_RANGE));
  // Read as signed, so the bytes 9C FF give -100 rather than 65436.
  m_subwires.update(HV_EXTERNAL_BIAS, int(s16(o, O_BIAS)));
  m_subwires.update(SIGNAL_BIAS, int(s16(o, O_SIGNAL_BIAS)));
  m_subwires.update(TRIGGER_SOURCE, int(o[O_TRIGGER_SOURCE]));
}

void q13wire::temperature(const Q13::KEL_TemperatureQ13* const record) {
  m_subwires.update(TEMPERATURE, f32(record->bytes, 0));
}

void q13wire::pressure(const Q13::KEL_PressureQ13* const record) {
  m_subwires.update(PRESSURE, f32(record->bytes, 0));
}

void q13wire::signalBias(const Q13::KEL_SignalBiasQ13* const record) {
  m_subwires.update(SIGNAL_BIAS_IN, f32(record->bytes, 0));
}

void q13wire::triggerCount(unsigned int count) {
  // The qualifier is needed: inside the class the plain name would find this method instead of the
  // free function.
  m_subwires.update(TRIGGER_COUNT, qseries::triggerCount(count));
}

void q13wire::dataUnBuffered(const Q13::KEL_DataQ13* const record) {
  // A sample already shown changes nothing, the trigger count included.
  if (!m_samples.freshBoard(record->bytes)) return;
  const unsigned char* d = record->bytes;
  const float period = f32(d, D_PERIOD);
  float charges[4];
  for (unsigned i = 0; i < 4; ++i) charges[i] = f32(d, D_CHARGES + 4 * i);
  // A charge of 2 over a period of 0.5 gives a current of 4. A period that is zero, negative or
  // not a number is replaced by 1, which avoids a division by it.
  const VantorDDS::FloatSeq values =
      channelVector(u32(d, D_TRIGGER_COUNT), d[D_ERRORS], charges, 4, period > 0 ? period : 1.0f);
  m_subwires.update(DATA, values);
  triggerCount(u32(d, D_TRIGGER_COUNT));
  // The inputs start at element 1 of the vector, so each single channel shows the same number as
  // the array.
  for (unsigned i = 0; i < 4; ++i) m_subwires.update(CHANNEL_A + i, values[1 + i]);
}

void q13wire::processTimerEvent() {
  KEL_Return result;
  m_board->GetOutput(&result);
  // The board's answer is written here through read.Data, so the buffer has to live until the
  // synchronous read returns.
  unsigned char bias[Q13::KEL_ExternalBiasQ13::kSize] = {};
  KEL_Return read;
  read.Data = bias;
  m_board->ReadExternalBias(&read);
  // A failed read leaves the last shown bias in place.
  if (read.Status == None) m_subwires.update(HV_EXTERNAL_BIAS_IN, f32(bias, 0));
  // These values are not taken from the results; they arrive as records at the output observer,
  // which calls temperature(), pressure() and signalBias().
  KEL_Return temperature, pressure, signal;
  m_board->GetTemperature(&temperature);
  m_board->GetPressure(&pressure);
  m_board->GetSignalBias(&signal);
}

}  // namespace interpreter_X5
