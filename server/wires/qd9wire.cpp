/*
 * Connects a QD9 board to its channels: pushed records become channel updates, and channel writes
 * become board commands. The state sub-wire's handler passes each record to the device wire, which
 * decodes it by byte offset and updates sub-wires by their position in the channel table. A taken
 * output setting is followed by a read-back through the same output() that pushed records use.
 * Data records depend on that cached output record, since the integration period and the dead-time
 * corrections come from it, so nothing is shown until one has arrived. Accumulation is local to
 * the wire and sends the board no command.
 */
#include "wires/qd9wire.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/interpreterlog.h"
#include "wires/loopboard.h"
#include "wires/kelrecord.h"
#include "wires/vantorservice.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

namespace {

// Registered by a static initializer, so the factory is in place without a call from elsewhere. A
// node that is not a QD9 gives an empty pointer instead of a wire.
const vantorservice::devicewireregistration s_qd9(KEL_QD9, [](KELHardware* node) {
  QD9* board = dynamic_cast<QD9*>(node);
  return board ? std::make_shared<qd9wire>(board) : std::shared_ptr<qd9wire>();
});

using loopboard::f32;
using loopboard::makeSubwires;
using loopboard::s16;
using loopboard::u16;
using loopboard::u32;

// Selects the sub-wire class that the qd9wire constructor builds for a row. A new kind needs a
// case in that switch, or its rows get a null sub-wire.
enum kind { S_STATE, S_GENERIC, S_DIGITAL, S_OUTPUT, S_CALIBRATION };

// The factory reads a row's data type for S_GENERIC rows only; the other classes fix their type in
// their own constructors. That is why rows named int_out_ or digital_out_ in the S_OUTPUT group
// are analog channels.
typedef loopboard::channelrow<kind> row;
// The channel table, in the order the sub-wires are made.
const row kChannels[] = {
    {"qd9_state", S_STATE, 0, KEL_ChannelNoType, 0},
    {"analog_in_current", S_GENERIC, 0, KEL_ChannelAnalog, 0},
    {"analog_in_accumulated_charge", S_GENERIC, 0, KEL_ChannelAnalog, 0},
    {"int_in_trigger_count", S_GENERIC, 0, KEL_ChannelInteger, 0},
    {"int_in_status_byte", S_GENERIC, 0, KEL_ChannelInteger, 0},
    {"string_in_serial_num", S_GENERIC, 0, KEL_ChannelString, 0},
    {"digital_out_initiate", S_DIGITAL, 0, KEL_ChannelDigital, qd9digitaloutwire::initiate},
    {"digital_out_accumulate_charge", S_DIGITAL, 0, KEL_ChannelDigital,
     qd9digitaloutwire::accumulate},
    {"analog_out_integration_period", S_OUTPUT, 0, KEL_ChannelAnalog,
     qd9outputwire::integrationPeriod},
    {"int_out_resolution", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::resolution},
    {"int_out_capacitor", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::capacitor},
    {"analog_out_range", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::range},
    {"digital_out_calibrate", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::calibrate},
    {"digital_out_save_calibration", S_OUTPUT, 0, KEL_ChannelAnalog,
     qd9outputwire::saveCalibration},
    {"digital_out_recall_calibration", S_OUTPUT, 0, KEL_ChannelAnalog,
     qd9outputwire::recallCalibration},
    {"digital_out_calibration_source", S_OUTPUT, 0, KEL_ChannelAnalog,
     qd9outputwire::calibrationSource},
    {"int_out_external_bias", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::externalBias},
    {"int_out_external_bias_max", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::externalBiasMax},
    {"int_out_trigger_mode", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::triggerMode},
    {"int_out_frequency_monitor_output_mode", S_OUTPUT, 0, KEL_ChannelAnalog,
     qd9outputwire::frequencyMonitorOutputMode},
    {"int_out_frequency_monitor_mapping", S_OUTPUT, 0, KEL_ChannelAnalog,
     qd9outputwire::frequencyMonitorMapping},
    {"digital_out_monitor_log_mode", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::monitorLogMode},
    {"analog_out_monitor_scale", S_OUTPUT, 0, KEL_ChannelAnalog, qd9outputwire::monitorScale},
    {"analog[5]_in_calibration", S_CALIBRATION, 5, KEL_ChannelAnalog,
     qd9calibrationwire::calibration},
};

// Row positions in kChannels, used as indexes into m_subwires. Row 0 is the state sub-wire, so
// CURRENT starts at 1; OUTPUT_FIRST and INTEGRATION_PERIOD share 8, the first S_OUTPUT row. A row
// inserted or moved in the table needs the same change here, or values go to the wrong channel.
enum channelindex : unsigned {
  CURRENT = 1,
  ACCUMULATED_CHARGE,
  TRIGGER_COUNT,
  STATUS_BYTE,
  SERIAL_NUM,
  INITIATE,
  ACCUMULATE,
  OUTPUT_FIRST,
  INTEGRATION_PERIOD = OUTPUT_FIRST,
  RESOLUTION,
  CAPACITOR,
  RANGE,
  CALIBRATE,
  SAVE_CALIBRATION,
  RECALL_CALIBRATION,
  CALIBRATION_SOURCE,
  EXTERNAL_BIAS,
  EXTERNAL_BIAS_MAX,
  TRIGGER_MODE,
  FREQUENCY_MODE,
  FREQUENCY_MAPPING,
  LOG_MODE,
  MONITOR_SCALE,
  CALIBRATION,
};
// CALIBRATION is 23, so the table must have 24 rows. This catches an added or dropped row but not
// two swapped ones, which keep the count.
static_assert(sizeof kChannels / sizeof kChannels[0] == CALIBRATION + 1, "channel table");

// Output record (55 bytes).
enum outputfield : unsigned {
  // Byte offsets into the raw record. Multi-byte fields may start at odd offsets, such as
  // O_MONITOR_SCALE at 43, so they are fetched with the f32, s16 and u16 helpers.
  O_CAPACITOR = 0,
  O_CALIBRATION_SOURCE = 1,
  O_PERIOD = 2,
  O_RANGE = 6,
  O_TRIGGER_MODE = 19,
  O_BIAS = 20,
  O_FIRST_CORRECTION = 26,   // two u16, by capacitor
  O_SECOND_CORRECTION = 30,  // two u16, by capacitor
  O_FIXED_CORRECTION = 34,
  O_RESOLUTION = 40,
  O_FREQUENCY_MODE = 41,
  O_FREQUENCY_MAPPING = 42,
  O_MONITOR_SCALE = 43,
  O_LOG_MODE = 47,
};

// Data record (22 bytes).
enum datafield : unsigned { D_TRIGGER_COUNT = 12, D_STATUS = 16, D_VALUE = 18 };

}  // namespace

// ------------------------------------------------------------ sub-wires

bool qd9statehandler::ProcessData(KEL_DataQD9* record) {
  // The record is reported as taken even when data() drops it as a repeat or for want of a period.
  m_owner->data(record);
  return true;
}

bool qd9statehandler::ProcessConfiguration(KEL_ConfigurationQD9* record) {
  m_owner->configuration(record);
  return true;
}

bool qd9statehandler::ProcessCalibration(KEL_CalibrationQD9* record) {
  m_owner->calibration(record);
  return true;
}

// Pushed output records meet the read-back of qd9outputwire here: both end in the owner's
// output(), which therefore has to cope with two threads.
bool qd9statehandler::ProcessBoardOutput(KEL_OutputQD9* record) {
  m_owner->output(record);
  return true;
}

qd9statewire::qd9statewire(QD9* board, qd9wire* owner)
    : kelreaderwire(KEL_ChannelNoType, KEL_ChannelNoDirection, owner, board) {}

qd9digitaloutwire::qd9digitaloutwire(QD9* board, qd9wire* owner, iotype type)
    : kelsettablewire(KEL_ChannelDigital, KEL_ChannelOut, board, owner), m_iotype(type) {}

// For initiate, true starts and false aborts; the channel follows only a command the board took.
// Accumulate stays inside the device wire.
void qd9digitaloutwire::serviceSetConst(const channel& c) {
  KEL_Return result;
  switch (m_iotype) {
    case initiate:
      // Waits for the board, so that an initiate it refused fails the write.
      if (setPointBoolean(c))
        m_device->Initiate(0u, &result);
      else
        m_device->Abort(&result);
      // Checks either command, so a refused abort is reported with the same text as a refused
      // initiate, and the channel keeps its old value.
      if (result.Status != None) {
        loopboard::refuse(c, "Error initiating QD9", result);
        break;
      }
      // The board reports no state of its own for it: the taken command shows.
      updateChannels(setPointBoolean(c));
      break;
    case accumulate:
      // The owner updates the accumulate and charge channels itself, so no updateChannels is
      // needed here.
      m_owner->accumulate(setPointBoolean(c));
      break;
  }
}

qd9outputwire::qd9outputwire(QD9* board, qd9wire* owner, int type)
    : kelsettablewire(KEL_ChannelAnalog, KEL_ChannelOut, board, owner), m_iotype(type) {}

// Sends one command, then reads the outputs back, so the channels show what the board holds and
// not what was asked for. A refused command returns before the read-back and leaves the channels
// as they were.
void qd9outputwire::serviceSetConst(const channel& c) {
  using qseries::narrowed;
  QD9* board = m_device;
  KEL_Return result;
  switch (m_iotype) {
    case integrationPeriod:
      board->SetIntegrationPeriod(setPointFloat(c), &result);
      break;
    case resolution:
      board->SetResolution(narrowed<uint8_t>(setPointInteger(c)), &result);
      break;
    case capacitor:
      board->SetCapacitor(narrowed<uint8_t>(setPointInteger(c)), &result);
      break;
    case range:
      board->SetRange(setPointFloat(c), &result);
      break;
    case calibrate:
      board->Calibrate(setPointBoolean(c) ? 1 : 0, &result);
      break;
    case saveCalibration:
      // The written value is not looked at: a write of false saves just as a write of true does.
      // Recall below works the same way.
      board->SaveCalibration(&result);
      break;
    case recallCalibration:
      board->RecallCalibration(&result);
      break;
    case calibrationSource:
      board->SetCalibrationCurrent(setPointBoolean(c) ? 1 : 0, &result);
      break;
    case externalBias:
      // The bias travels as a signed 16-bit number both ways: int16_t here, s16 at O_BIAS in the
      // record read back.
      board->SetExternalBias(qseries::saturated<int16_t>(setPointInteger(c)), &result);
      break;
    case externalBiasMax:
      board->SetExternalBiasMax(qseries::saturated<int16_t>(setPointInteger(c)), &result);
      break;
    case triggerMode:
      board->SetTriggerSource(narrowed<uint8_t>(setPointInteger(c)), &result);
      break;
    case frequencyMonitorOutputMode:
      board->SetFrequencyMode(narrowed<uint8_t>(setPointInteger(c)), &result);
      break;
    case frequencyMonitorMapping:
      board->SetFrequency(narrowed<uint8_t>(setPointInteger(c)), &result);
      break;
    case monitorLogMode:
      board->SetLogOutputMode(setPointBoolean(c), &result);
      break;
    case monitorScale:
      board->SetMonitorGain(setPointFloat(c), &result);
      break;
    default:
      // The type is a plain int, so a value outside the enum can get here. It returns at once
      // because no command has filled the result.
      loopboard::refuse(c, "qd9outputwire type not recognized", "no such setting");
      return;
  }
  if (result.Status != None) {
    loopboard::refuse(c, "Error setting QD9 output wire", result);
    return;
  }
  // The board applies a setting before it reports its outputs.
  std::this_thread::sleep_for(std::chrono::microseconds(1000));
  unsigned char record[QD9::KEL_OutputQD9::kSize];
  KEL_Return read;
  // The setting itself was taken by now, so a failed read-back is logged and does not refuse the
  // write. The channels then wait for the next output record.
  if (!qseries::readOutput(board, record, read)) {
    logMessage("Error getting QD9 output: " + std::to_string(read.Status));
    return;
  }
  QD9::KEL_OutputQD9 output;
  // Put into the record type so that output() can treat it like a pushed record.
  std::memcpy(output.bytes, record, sizeof output.bytes);
  m_owner->output(&output);
}

qd9calibrationwire::qd9calibrationwire(QD9* board, qd9wire* owner, iotype type)
    : kelsettablewire(KEL_ChannelAnalog, KEL_ChannelOut, board, owner), m_iotype(type) {}

void qd9calibrationwire::serviceSetConst(const channel& c) {
  // The channel is built on a settable class, so writes do arrive here. Its values come from
  // qd9wire::calibration().
  loopboard::refuse(c, "Error: CalibrationWire is not settable", "a reading only");
}

// ------------------------------------------------------------ qd9wire

qd9wire::qd9wire(QD9* const board)
    : kelwire(board),
      m_board(board),
      m_serial([this](KEL_Error code, const std::string& serial) { serialRead(code, serial); }) {
  // Four 0xFF bytes read as kNoTrigger in either byte order: no sample has been accumulated yet.
  std::memset(m_lastData + D_TRIGGER_COUNT, 0xFF, 4);
  makeSubwires(kChannels, m_wireMap, m_subwires, [&](const row& r) -> std::shared_ptr<wire> {
    switch (r.k) {
      case S_STATE:
        return std::make_shared<qd9statewire>(board, this);
      case S_GENERIC:
        return std::make_shared<genericwire>(r.type, KEL_ChannelIn);
      case S_DIGITAL:
        return std::make_shared<qd9digitaloutwire>(
            board, this, static_cast<qd9digitaloutwire::iotype>(r.iotype));
      case S_OUTPUT:
        return std::make_shared<qd9outputwire>(board, this, r.iotype);
      case S_CALIBRATION:
        return std::make_shared<qd9calibrationwire>(
            board, this, static_cast<qd9calibrationwire::iotype>(r.iotype));
    }
    // Each of the five kinds returns above; this covers a value outside the enum.
    return nullptr;
  });
}

// With no sub-wires there is no serial channel to fill, so the reader gets no callback and
// output() skips the read. Records are still cached and accumulated.
qd9wire::qd9wire(QD9* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board), m_serial(nullptr) {
  std::memset(m_lastData + D_TRIGGER_COUNT, 0xFF, 4);
}

// Data comes at a fixed rate, so the same sample can arrive more than once and data() has to
// filter repeats. The output subscription matters to data() too, as it supplies the period.
std::vector<DataUpdateSubscription> qd9wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  return {{type(QD9::kDataType), KEL_Rate50ms},
          {type(QD9::kOutputType), KEL_RateOnChange},
          {type(QD9::kConfigurationType), KEL_RateOnChange},
          {type(QD9::kCalibrationType), KEL_RateOnChange}};
}

// On failure the serial channel is left as it is, and output() does not ask again.
void qd9wire::serialRead(KEL_Error code, const std::string& serial) {
  if (code != None) {
    logMessage("Error getting QD9 System Configuration: " + std::to_string(code));
    return;
  }
  m_subwires.update(SERIAL_NUM, serial);
}

// Caches the record for data() and lastOutput(), then shows its fields. The channels are filled
// from the caller's record, not from m_output, which another thread may replace once the lock is
// released.
void qd9wire::output(const QD9::KEL_OutputQD9* const record) {
  bool first;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Decided under the lock, so that of two threads bringing a first record just one starts the
    // serial read.
    first = !m_hasOutput;
    m_hasOutput = true;
    m_output = *record;
  }
  // Once in the wire's life, whatever its outcome.
  if (first && !m_subwires.empty()) m_serial.readOnce(m_board);

  const unsigned char* o = record->bytes;
  m_subwires.update(RANGE, f32(o, O_RANGE));
  m_subwires.update(INTEGRATION_PERIOD, f32(o, O_PERIOD));
  m_subwires.update(RESOLUTION, int(o[O_RESOLUTION]));
  m_subwires.update(CAPACITOR, int(o[O_CAPACITOR]));
  m_subwires.update(CALIBRATION_SOURCE, o[O_CALIBRATION_SOURCE] != 0);
  m_subwires.update(TRIGGER_MODE, int(o[O_TRIGGER_MODE]));
  m_subwires.update(EXTERNAL_BIAS, int(s16(o, O_BIAS)));
  m_subwires.update(FREQUENCY_MODE, int(o[O_FREQUENCY_MODE]));
  m_subwires.update(FREQUENCY_MAPPING, int(o[O_FREQUENCY_MAPPING]));
  m_subwires.update(LOG_MODE, o[O_LOG_MODE] != 0);
  m_subwires.update(MONITOR_SCALE, f32(o, O_MONITOR_SCALE));
}

// The bias limit is not among the fields output() shows, so after a write its channel changes only
// when a configuration record arrives.
void qd9wire::configuration(const QD9::KEL_ConfigurationQD9* const record) {
  m_subwires.update(EXTERNAL_BIAS_MAX, int(s16(record->bytes, 0)));
}

// Publishes five values in an order other than the record's: byte 0, then the float at 1 with the
// integer at 9, then the float at 5 with the integer at 11.
void qd9wire::calibration(const QD9::KEL_CalibrationQD9* const record) {
  const unsigned char* c = record->bytes;
  VantorDDS::FloatSeq values;
  values.push_back(static_cast<float>(c[0]));
  values.push_back(f32(c, 1));
  values.push_back(static_cast<float>(s16(c, 9)));
  values.push_back(f32(c, 5));
  values.push_back(static_cast<float>(s16(c, 11)));
  VantorDDS::PropertyValue value;
  value.floatValueSeq(std::move(values));
  m_subwires.update(CALIBRATION, value);
}

// Decides under the lock whether the record shows a new sample, just a changed status, or nothing,
// and adds a new sample to the charge. The results are copied to locals so that the channels can
// be updated after the lock is released.
void qd9wire::data(const QD9::KEL_DataQD9* const record) {
  const unsigned char* d = record->bytes;
  const float v = f32(d, D_VALUE);
  float period;
  bool accumulated = false;
  float charge = 0.0f, flag = 0.0f;
  bool statusOnly = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_hasOutput) return;
    const unsigned char* o = m_output.bytes;
    period = f32(o, O_PERIOD);
    // The period divides both the current and the dead-time ratio, so zero must not get past here.
    // Records dropped here or above never reach the sample gate.
    if (period == 0.0f) return;
    // The same sample again, or none yet: nothing new to show or count; a
    // status the board changed without a new sample still shows.
    const bool fresh = m_samples.freshBoard(d);
    if (!fresh && d[D_STATUS] == m_shownStatus) return;
    statusOnly = !fresh;
    m_shownStatus = d[D_STATUS];
    // Repeats must not get in here, or one sample would be counted twice.
    if (!statusOnly && m_accumulating != 0.0f) {
      // The cycle's dead time scales each sample up; a capacitor selection
      // outside the two the record holds has no corrections of its own.
      const unsigned c = o[O_CAPACITOR];
      // Brings the period to the unit of the corrections, which are added to it directly.
      const long double micros = static_cast<long double>(period) * 1000000.0L;
      long double t = micros + u16(o, O_FIXED_CORRECTION);
      // With a period of 0.001 (1000 here), a fixed correction of 20 and, for capacitor 1,
      // corrections of 10 at byte 28 and 20 at byte 32, the total is 1050 and each sample is
      // scaled by 1.05. The range check also keeps the offsets inside the two-entry tables.
      if (c < QD9::CAPACITOR_COUNT)
        t += static_cast<long double>(u16(o, O_FIRST_CORRECTION + 2 * c)) +
             u16(o, O_SECOND_CORRECTION + 2 * c);
      const float total = static_cast<float>(t);
      const float r = static_cast<float>(total / micros);
      const float q = r * v;
      // The first sample after a start counts once. Later ones are weighted by the triggers since
      // the last record: from 10 to 13 adds 3 * q, so the latest value stands in for samples not
      // seen. The unsigned difference survives a counter wrap: from 0xFFFFFFFE to 1 is also 3.
      const uint32_t last = u32(m_lastData, D_TRIGGER_COUNT);
      if (last == kNoTrigger)
        m_charge += q;
      else
        m_charge += static_cast<float>(u32(d, D_TRIGGER_COUNT) - last) * q;
      // Kept up to date only while accumulating; accumulate(true) clears the old count, so
      // triggers from a pause are not charged.
      std::memcpy(m_lastData, d, sizeof m_lastData);
      accumulated = true;
      charge = m_charge;
      flag = m_accumulating;
    }
  }
  if (statusOnly) {
    m_subwires.update(STATUS_BYTE, int(d[D_STATUS]));
    return;
  }
  if (accumulated) {
    m_subwires.update(ACCUMULATED_CHARGE, charge);
    m_subwires.update(ACCUMULATE, flag != 0.0f);
  }
  // The plain current, without the dead-time factor: a value of 2 over a period of 0.5 shows 4.
  m_subwires.update(CURRENT, v / period);
  m_subwires.update(TRIGGER_COUNT, static_cast<int>(u32(d, D_TRIGGER_COUNT)));
  m_subwires.update(STATUS_BYTE, int(d[D_STATUS]));
}

// Switching on restarts the total from zero, even if it was already on. Switching off keeps the
// total, so the charge channel still shows the final value.
void qd9wire::accumulate(bool on) {
  float charge, flag;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (on) {
      m_charge = 0.0f;
      // Back to kNoTrigger, so the next sample counts once and not by its distance from an old
      // trigger count.
      std::memset(m_lastData + D_TRIGGER_COUNT, 0xFF, 4);
    }
    m_accumulating = on ? 1.0f : 0.0f;
    charge = m_charge;
    flag = m_accumulating;
  }
  m_subwires.update(ACCUMULATED_CHARGE, charge);
  m_subwires.update(ACCUMULATE, flag != 0.0f);
}

// Copies under the lock, so the caller gets one whole record even while another arrives. When it
// returns false, out is untouched.
bool qd9wire::lastOutput(QD9::KEL_OutputQD9& out) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_hasOutput) return false;
  out = m_output;
  return true;
}

}  // namespace interpreter_X5
