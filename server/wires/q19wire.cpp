/*
 * Serves a four-input board with two data paths: records pushed by the board, and buffered records
 * that a worker polls for. Both are decoded by vectorOf and both set the trigger count, but only
 * the pushed path passes the freshness gate. The constructor builds the sub-wires from a table,
 * turns buffering on and enters the two worker jobs, which wait for configure() to start them.
 * Client writes become board commands chosen by channel name, and the settings read back through
 * the output record.
 */
#include "wires/q19wire.h"

#include <string>
#include <utility>

#include "core/interpreterlog.h"
#include "wires/loopboard.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_q19(KEL_Q19, [](KELHardware* node) {
  Q19* board = dynamic_cast<Q19*>(node);
  return board ? std::make_shared<q19wire>(board) : std::shared_ptr<q19wire>();
});

using namespace qseries;
using loopboard::makeSubwires;

// Selects the sub-wire class in the constructor's switch; a new kind needs a case there, or it
// yields a null sub-wire.
enum kind { S_STATE, S_COMMAND, S_OUTPUT, S_CURRENT, S_BUFFERED };

typedef loopboard::channelrow<kind> row;
// The channel table, in the order the sub-wires are made.
const row kChannels[] = {
    {"q19_state", S_STATE, 0},
    {"digital_out_initiate", S_COMMAND, 0},
    {"int_out_capacitor", S_OUTPUT, 0},
    {"int_out_trigger_source", S_OUTPUT, 0},
    {"int_out_trigger_points", S_OUTPUT, 0},
    {"analog_out_integration_period", S_OUTPUT, 0},
    {"analog_out_range", S_OUTPUT, 0},
    {"int_out_hv_external_bias", S_OUTPUT, 0},
    {"int_in_trigger_count", S_OUTPUT, 0},
    {"analog[9]_in_data", S_CURRENT, 9},
    {"analog[9]_in_buffered_data", S_BUFFERED, 9},
};

// Row positions in kChannels, starting at 2 after the state and command rows; DATA is 9 and
// BUFFERED_DATA 10. An update with a shifted index would land on a neighbouring channel.
enum channelindex : unsigned {
  CAPACITOR = 2,
  TRIGGER_SOURCE,
  TRIGGER_POINTS,
  INTEGRATION_PERIOD,
  RANGE,
  HV_EXTERNAL_BIAS,
  TRIGGER_COUNT,
  DATA,
  BUFFERED_DATA,
};
// Compares counts only, 11 rows against 10 + 1; the order of the rows has to be kept by hand.
static_assert(sizeof kChannels / sizeof kChannels[0] == BUFFERED_DATA + 1, "channel table");

// Output record (66 bytes).
enum outputfield : unsigned {
  // These offsets differ from the Q13 record's (the period is at 2 here and at 3 there), so the
  // two sets cannot be shared.
  O_CAPACITOR = 0,
  O_PERIOD = 2,
  O_RANGE = 6,
  O_POINTS = 14,
  O_TRIGGER_SOURCE = 19,
  O_BIAS = 20,
};

// Data record (42 bytes).
enum datafield : unsigned {
  D_TRIGGER_COUNT = 12,
  D_ERRORS = 17,
  // Four floats at 18, 22, 26 and 30. They end at byte 34, and the last eight bytes of the record
  // are not decoded here.
  D_VALUES = 18,
};

const char* const kUnhandledOutput = "Q19outputWire ServiceSet() Error: ";
const char* const kOutputError = "Error setting Q19OutputWire";

// The record carries values, not charges over a period: the currents of
// good inputs are the values divided by 1.
VantorDDS::FloatSeq vectorOf(const unsigned char* d) {
  float values[4];
  for (unsigned i = 0; i < 4; ++i) values[i] = f32(d, D_VALUES + 4 * i);
  return channelVector(u32(d, D_TRIGGER_COUNT), d[D_ERRORS], values, 4, 1.0f);
}

}  // namespace

// ------------------------------------------------------------ sub-wires

q19statewire::q19statewire(q19wire*)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, "[Q19 ") {}

bool q19currenthandler::ProcessData(KEL_DataQ19* record) {
  m_owner->dataUnBuffered(record);
  return true;
}

// Takes no observes flag: the table has a single S_CURRENT row, so there is no second one to keep
// quiet.
q19currentwire::q19currentwire(q19wire* owner)
    : kelreaderwire(KEL_ChannelVariant, KEL_ChannelIn, this, owner) {}

bool q19outputhandler::ProcessBoardOutput(KEL_OutputQ19* record) {
  m_owner->output(record);
  return true;
}

q19outputwire::q19outputwire(q19wire* owner, Q19* board, bool observes)
    : kelbothwire(KEL_ChannelInteger, KEL_ChannelOut, board, owner, this, owner),
      m_observes(observes) {}

KELApplication* q19outputwire::kelapplication() { return m_observes ? &m_handler : nullptr; }

void q19outputwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  Q19* board = m_device;
  KEL_Return result;
  unsigned char record[Q19::KEL_OutputQ19::kSize];
  auto read = [&] { return readOutput(board, record, result); };
  const int64_t value = setPointInteger(c);

  if (name == "int_out_capacitor") {
    board->SetCapacitor(narrowed<uint8_t>(value), &result);
  } else if (name == "int_out_trigger_source") {
    // Clients use a different numbering of trigger sources than the board, so the value is
    // translated here and translated back in output().
    board->SetTriggerSource(narrowed<uint8_t>(triggerSourceToBoard(value)), &result);
  } else if (name == "int_out_trigger_points") {
    board->SetTriggerPoints(narrowed<uint32_t>(value), &result);
  } else if (name == "int_out_hv_external_bias") {
    board->SetExternalBias(saturated<int16_t>(value), &result);
  } else if (name == "analog_out_integration_period") {
    // The record's contents are not used, since the command takes the period alone; the read acts
    // as a gate, and when it fails no command is sent.
    if (read()) board->SetIntegrationPeriod(setPointFloat(c), &result);
  } else if (name == "analog_out_range") {
    // Gated by the same read as the period.
    if (read()) board->SetRange(setPointFloat(c), &result);
  } else {
    // int_in_trigger_count is an S_OUTPUT row too, so a write to it is refused here. Returning at
    // once keeps the unused result from being tested.
    loopboard::refuse(c, kUnhandledOutput + name, "no such setting");
    return;
  }
  // Covers the gating read as well as the command, since both report into this result.
  if (result.Status != None) loopboard::refuse(c, kOutputError, result);
}

q19commandwire::q19commandwire(q19wire* owner, Q19* board)
    : commandwire(owner, board,
                  "Q19CommandWire ServiceSet() Error: ", "Error setting Q19CommandWire") {}

// ------------------------------------------------------------ q19wire

q19wire::q19wire(Q19* const board)
    : kelwire(board), m_board(board), m_worker(std::make_unique<worker>()) {
  bool outputObserver = true;
  makeSubwires(kChannels, m_wireMap, m_subwires, [&](const row& r) -> std::shared_ptr<wire> {
    switch (r.k) {
      case S_STATE:
        return std::make_shared<q19statewire>(this);
      case S_COMMAND:
        return std::make_shared<q19commandwire>(this, board);
      case S_OUTPUT:
        // True for the first output row only, int_out_capacitor, which thereby receives the output
        // records for all the settings.
        return std::make_shared<q19outputwire>(this, board, std::exchange(outputObserver, false));
      case S_CURRENT:
        return std::make_shared<q19currentwire>(this);
      case S_BUFFERED:
        return std::make_shared<q19bufferedwire>(this, board);
    }
    return nullptr;
  });
  addConfigurationEntries(m_configurations);
  // The settings are refreshed at a tenth of the rate of the buffer poll entered below, 1000
  // against 100.
  m_worker->schedule([this] { processTimerEvent(); }, 1000);
  // Sent from the constructor, so buffering is requested even if configure() is never called, and
  // board must not be null.
  board->SetBufferedMode(true);
  m_worker->schedule([this] { getBufferedData(); }, 100);
}

// Creates no worker and does not ask for buffered mode; configure() still returns None.
q19wire::q19wire(Q19* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board) {}

// The worker goes before the sub-wires it updates.
q19wire::~q19wire() { m_worker.reset(); }

std::vector<DataUpdateSubscription> q19wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  return {{type(Q19::kDataType), KEL_Rate50ms},
          {type(Q19::kConfigurationType), KEL_RateOnChange},
          {type(Q19::kCalibrationType), KEL_RateOnChange},
          {type(Q19::kOutputType), KEL_RateOnChange},
          {type(Q19::kValueType), KEL_RateOnChange}};
}

KEL_Error q19wire::configure() {
  if (m_worker) m_worker->start();
  return None;
}

void q19wire::stopWorker() {
  if (m_worker) m_worker->stop();
}

void q19wire::output(const Q19::KEL_OutputQ19* const record) {
  const unsigned char* o = record->bytes;
  m_subwires.update(CAPACITOR, int(o[O_CAPACITOR]));
  // A count above 2147483647 shows as negative, 0xFFFFFFFF as -1.
  m_subwires.update(TRIGGER_POINTS, static_cast<int>(u32(o, O_POINTS)));
  m_subwires.update(INTEGRATION_PERIOD, f32(o, O_PERIOD));
  m_subwires.update(RANGE, f32(o, O_RANGE));
  m_subwires.update(HV_EXTERNAL_BIAS, int(s16(o, O_BIAS)));
  m_subwires.update(TRIGGER_SOURCE, triggerSourceFromBoard(o[O_TRIGGER_SOURCE]));
}

void q19wire::triggerCount(unsigned int count) {
  // Qualified because the method's own name hides the free function.
  m_subwires.update(TRIGGER_COUNT, qseries::triggerCount(count));
}

void q19wire::dataUnBuffered(const Q19::KEL_DataQ19* const record) {
  // A repeated sample is dropped before decoding, so neither the array nor the trigger count is
  // touched.
  if (!m_samples.freshBoard(record->bytes)) return;
  m_subwires.update(DATA, vectorOf(record->bytes));
  triggerCount(u32(record->bytes, D_TRIGGER_COUNT));
}

// Has no freshness gate: each record handed in is published. The trigger count channel is shared
// with dataUnBuffered, so it shows whichever path wrote last.
void q19wire::dataBuffered(const Q19::KEL_DataQ19* const record) {
  m_subwires.update(BUFFERED_DATA, vectorOf(record->bytes));
  triggerCount(u32(record->bytes, D_TRIGGER_COUNT));
}

void q19wire::processTimerEvent() {
  KEL_Return result;
  // The result is not examined; the settings arrive as an output record at the observer, which
  // calls output().
  m_board->GetOutput(&result);
}

void q19wire::getBufferedData() {
  // With nothing buffered or the board disconnected, the run ends and the channel keeps its last
  // value until a later run.
  if (!m_board->GetDataAvailable() || !m_board->isConnected()) return;
  Q19::KEL_DataQ19 record;
  // At most one record is taken per run. It lives on the stack, so dataBuffered() has to finish
  // with it before returning.
  m_board->GetLatestData(&record);
  dataBuffered(&record);
}

}  // namespace interpreter_X5
