/*
 * Turns the records of an L6 board into named channels and client writes into board commands. The
 * constructor builds the sub-wires from one table, and the state sub-wire's handler passes
 * incoming records to l6wire, which updates the channels by their position in that table. Command
 * sub-wires send single values. PID and calibration sub-wires copy the last record held by l6wire,
 * change their part and send a whole block, so they refuse writes until such a record has come.
 * The held records are shared between threads under one lock.
 */
#include "wires/l6wire.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "core/interpreterlog.h"
#include "wires/kelrecord.h"
#include "wires/vantorservice.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_l6(KEL_L6, [](KELHardware* node) {
  // A node of another class casts to null and yields an empty pointer, so an l6wire made here has
  // a board.
  L6* board = dynamic_cast<L6*>(node);
  return board ? std::make_shared<l6wire>(board) : std::shared_ptr<l6wire>();
});

using loopboard::f32;
using loopboard::makeSubwires;
using loopboard::u32;

// Selects the sub-wire class in the l6wire constructor: a new kind needs a case in the switch
// there, or its rows get a null sub-wire.
enum kind { S_STATE, S_GENERIC, S_COMMAND, S_PID, S_CALIBRATION };

typedef loopboard::channelrow<kind> row;
// The channel table, in the order the sub-wires are made.
const row kChannels[] = {
    {"l6_state", S_STATE, 0, KEL_ChannelNoType},
    {"analog_in_probe_field_1", S_GENERIC, 0, KEL_ChannelAnalog},
    {"analog_in_probe_field_2", S_GENERIC, 0, KEL_ChannelAnalog},
    {"analog_in_probe_temperature_1", S_GENERIC, 0, KEL_ChannelAnalog},
    {"analog_in_probe_temperature_2", S_GENERIC, 0, KEL_ChannelAnalog},
    {"analog_in_adc_1", S_GENERIC, 0, KEL_ChannelAnalog},
    {"analog_in_adc_2", S_GENERIC, 0, KEL_ChannelAnalog},
    {"string_in_serial_num_1", S_GENERIC, 0, KEL_ChannelString},
    {"string_in_serial_num_2", S_GENERIC, 0, KEL_ChannelString},
    {"string_in_l6_serial_num", S_GENERIC, 0, KEL_ChannelString},
    {"analog_in_calib_temp_1", S_GENERIC, 0, KEL_ChannelAnalog},
    {"analog_in_calib_temp_2", S_GENERIC, 0, KEL_ChannelAnalog},
    {"int_out_range_1", S_COMMAND, 0, KEL_ChannelInteger},
    {"int_out_range_2", S_COMMAND, 0, KEL_ChannelInteger},
    {"int_out_mode_1", S_COMMAND, 0, KEL_ChannelInteger},
    {"int_out_mode_2", S_COMMAND, 0, KEL_ChannelInteger},
    {"analog_out_averaging_period", S_COMMAND, 0, KEL_ChannelAnalog},
    {"analog_out_proportional_1", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_proportional_2", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_outmax_1", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_outmax_2", S_PID, 0, KEL_ChannelAnalog},
    {"digital_out_positive_output_1", S_PID, 0, KEL_ChannelDigital},
    {"digital_out_positive_output_2", S_PID, 0, KEL_ChannelDigital},
    {"analog_out_slew_limit_1", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_slew_limit_2", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_setpoint_gain_1", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_setpoint_gain_2", S_PID, 0, KEL_ChannelAnalog},
    {"analog_out_dac_1", S_COMMAND, 0, KEL_ChannelAnalog},
    {"analog_out_dac_2", S_COMMAND, 0, KEL_ChannelAnalog},
    {"analog_out_setpoint_1", S_COMMAND, 0, KEL_ChannelAnalog},
    {"analog_out_setpoint_2", S_COMMAND, 0, KEL_ChannelAnalog},
    {"digital_out_initiate", S_COMMAND, 0, KEL_ChannelDigital},
    {"int_out_stop_count", S_COMMAND, 0, KEL_ChannelInteger},
    // The calibration pairs, side A then side B of each.
    {"analog[2]_out_l6_A_field_1x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_B_field_1x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_A_field_10x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_B_field_10x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_A_temp", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_B_temp", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_A_analoginput", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_B_analoginput", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_A_analogoutput", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_l6_B_analogoutput", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_probe_A_field_1x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_probe_B_field_1x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_probe_A_field_4x", S_CALIBRATION, 2, KEL_ChannelVariant},
    {"analog[2]_out_probe_B_field_4x", S_CALIBRATION, 2, KEL_ChannelVariant},
};

// Positions in kChannels, by which the record handlers address the sub-wires. Each entry adds the
// number of rows its predecessor takes: ADC is 5, so SERIAL_NUM is 7 and L6_SERIAL_NUM is 9.
// Moving or inserting a table row means changing this list in the same place, or values appear
// under the wrong channel name.
enum channelindex : unsigned {
  PROBE_FIELD = 1,  // two each, channel 1 first
  PROBE_TEMPERATURE = PROBE_FIELD + 2,
  ADC = PROBE_TEMPERATURE + 2,
  SERIAL_NUM = ADC + 2,
  L6_SERIAL_NUM = SERIAL_NUM + 2,
  CALIB_TEMP,
  RANGE = CALIB_TEMP + 2,
  MODE = RANGE + 2,
  AVERAGING_PERIOD = MODE + 2,
  PROPORTIONAL,
  OUTMAX = PROPORTIONAL + 2,
  POSITIVE_OUTPUT = OUTMAX + 2,
  SLEW_LIMIT = POSITIVE_OUTPUT + 2,
  SETPOINT_GAIN = SLEW_LIMIT + 2,
  DAC = SETPOINT_GAIN + 2,
  SETPOINT = DAC + 2,
  INITIATE = SETPOINT + 2,
  STOP_COUNT,
  CALIBRATION_PAIRS,
};
// CALIBRATION_PAIRS is 33, and seven pairs on two sides make 14 more, 47 rows in all. This catches
// a row added or lost, but not two rows that changed places.
static_assert(sizeof kChannels / sizeof kChannels[0] == CALIBRATION_PAIRS + 14, "channel table");

// Data record (60 bytes), floats.
constexpr unsigned D_DAC = 20, D_SETPOINT = 28, D_TEMPERATURE = 36, D_FIELD = 40, D_ADC = 52;
// Configuration record (96 bytes): the period, then a 44-byte block per
// channel with its serial number, range, mode and PID block.
constexpr unsigned C_PERIOD = 0, C_CHANNEL = 4, C_CHANNEL_SIZE = 44;
// Offsets from the start of a channel's block, not of the record: the second channel's mode is at
// 4 + 44 + 6 = 54.
constexpr unsigned C_SERIAL = 0, C_RANGE = 5, C_MODE = 6, C_PID = 8;
// Within a PID block.
constexpr unsigned P_PROPORTIONAL = 0, P_POSITIVE = 12, P_OUTMAX = 16, P_SLEW = 20, P_GAIN = 24;
// Calibration record (192 bytes): side A, then side B.
constexpr unsigned K_SIDE = 96, K_PROBE = 48, K_CALIB_TEMP = 48;

// Gives 4 for channel 0 and 48 for channel 1, whose block ends at 92, inside the 96-byte record.
// Callers pass only 0 or 1; nothing here checks it.
unsigned channelAt(unsigned channel) { return C_CHANNEL + C_CHANNEL_SIZE * channel; }

// A calibration pair: the offsets of its two floats within a side.
struct pair {
  const char* name;  // after "analog[2]_out_" and before the side's letter
  const char* what;  // after the side's letter
  // Chooses the block and the board call for a write: the probe's block or the L6's own.
  bool probe;
  // Counted from the start of the side even for probe pairs, not from the probe block at 48.
  unsigned first, second;
};
// The order must follow the calibration rows at the end of kChannels, because ProcessCalibration
// walks this table while counting channel indexes upward. The two floats of a field pair are not
// adjacent: the 1x pair is at 0 and 8, with the 10x pair at 4 and 12 between and after them.
const pair kPairs[] = {
    {"l6_", "_field_1x", false, 0, 8},       {"l6_", "_field_10x", false, 4, 12},
    {"l6_", "_temp", false, 16, 20},         {"l6_", "_analoginput", false, 24, 28},
    {"l6_", "_analogoutput", false, 32, 36}, {"probe_", "_field_1x", true, 52, 60},
    {"probe_", "_field_4x", true, 56, 64},
};

// Side 0 is A and any other is B: the first pair with side 1 gives "analog[2]_out_l6_B_field_1x".
// The result has to equal the spelling in kChannels, or writes to that channel are refused.
std::string pairName(const pair& p, unsigned side) {
  return std::string("analog[2]_out_") + p.name + (side ? "B" : "A") + p.what;
}

// The channel index (0 or 1) of a name ending in "_1" or "_2"; -1 otherwise.
int channelOf(const std::string& name, const std::string& stem) {
  // The whole name is compared, not a prefix, so "analog_out_setpoint_gain_1" does not pass for
  // the stem "analog_out_setpoint".
  if (name == stem + "_1") return 0;
  if (name == stem + "_2") return 1;
  return -1;
}

// The refusal of a command the board failed: the code, then the board's
// text or the code in words, or why no answer came.
void refuseFailed(const char* subwire, const KEL_Return& result) {
  refuseWrite(std::string("[") + subwire +
              "] Device command failed in serviceSet() : " + commandReason(result));
}

}  // namespace

// ------------------------------------------------------------ sub-wires

bool l6statewire::handler::ProcessData(KEL_DataL6* record) { return m_owner->ProcessData(record); }

bool l6statewire::handler::ProcessConfiguration(KEL_ConfigurationL6* record) {
  return m_owner->ProcessConfiguration(record);
}

bool l6statewire::handler::ProcessCalibration(KEL_CalibrationL6* record) {
  return m_owner->ProcessCalibration(record);
}

bool l6statewire::handler::ProcessBoardOutput(KEL_OutputL6* record) {
  return m_owner->ProcessBoardOutput(record);
}

// Has neither type nor direction, as it carries no value: it is there to offer the handler through
// which the wire gets its records.
l6statewire::l6statewire(l6wire* owner)
    : kelupdatehandler(KEL_ChannelNoType, KEL_ChannelNoDirection), m_handler(owner) {}

l6commandwire::l6commandwire(L6* const board, KELChannelDataType type)
    : kelsettablewire(type, KEL_ChannelOut, board) {}

// The wire's name picks the board call, and its suffix picks the channel: "int_out_mode_2" becomes
// SetMode with index 1. The calls report into one result, which is judged once after the chain,
// before a channel is updated.
void l6commandwire::serviceSetConst(const channel& c) {
  const std::string name = c.wireName();
  L6* board = m_device;
  KEL_Return result;
  int index;
  if ((index = channelOf(name, "int_out_range")) >= 0) {
    // Range and mode are single bytes in the configuration record as well, so the integer is
    // brought to unsigned char before it is sent.
    board->SetRange(index, qseries::narrowed<unsigned char>(setPointInteger(c)), &result);
  } else if ((index = channelOf(name, "int_out_mode")) >= 0) {
    board->SetMode(
        index, static_cast<L6::DEVICE_MODE>(qseries::narrowed<unsigned char>(setPointInteger(c))),
        &result);
  } else if (name == "analog_out_averaging_period") {
    // Read once so that both calls get the same number. Only SetPeriod fills the result, so its
    // outcome alone decides whether the write is refused.
    const float period = setPointFloat(c);
    board->SetPeriod(period, &result);
    board->SetPresetAveragingPeriod(period);
  } else if ((index = channelOf(name, "analog_out_dac")) >= 0) {
    board->SetAnalog(index, setPointFloat(c), &result);
  } else if ((index = channelOf(name, "analog_out_setpoint")) >= 0) {
    board->SetFieldCommand(index, setPointFloat(c), &result);
  } else if (name == "digital_out_initiate") {
    // One channel stands for two commands: true starts and false aborts.
    if (setPointBoolean(c))
      board->Initiate(&result);
    else
      board->Abort(&result);
  } else if (name == "int_out_stop_count") {
    loopboard::stopCount(board, qseries::saturated<int>(setPointInteger(c)), result);
  } else {
    loopboard::refuse(c, "[l6commandwire] Unexpected wire name in serviceSet() : " + name,
                      "no such setting");
  }
  if (result.Status != None) {
    // Leaving here keeps the updates below from showing a value the board did not take.
    refuseFailed("l6commandwire", result);
    return;
  }
  // The board reports no state of its own for it: the taken command shows.
  if (name == "digital_out_initiate") updateChannels(setPointBoolean(c));
  // Its outputs and set points come back in its samples, which it takes
  // only while acquiring: until the next one, the taken value shows.
  if (channelOf(name, "analog_out_dac") >= 0 || channelOf(name, "analog_out_setpoint") >= 0)
    updateChannels(setPointFloat(c));
}

l6pidwire::l6pidwire(l6wire* owner, L6* board, KELChannelDataType type)
    : kelsettablewire(type, KEL_ChannelOut, board, owner) {}

// Changes one term of a channel's PID block. The board is sent the block as a whole, so the other
// terms are taken from the last configuration it reported; without one there is nothing valid to
// fill them with, and the write is refused. A write that succeeds updates no channel here: the new
// value shows when ProcessConfiguration gets the board's next configuration record.
void l6pidwire::serviceSetConst(const channel& c) {
  KEL_ConfigurationL6 held;
  if (!m_owner->configuration(held)) {
    loopboard::refuse(c, "Error setting L6 Config - L6Configuration has not been received yet",
                      "the board has not reported its configuration");
    return;
  }
  struct term {
    const char* stem;
    unsigned at;
  };
  // Ties each name stem to its offset in the PID block. Positive output is the one term stored as
  // a flag: true is sent as 0.0, which ProcessConfiguration reads back as 0.0 + 1.0, not zero,
  // hence true; false is sent as -1.0, which sums to zero.
  static const term kTerms[] = {{"analog_out_proportional", P_PROPORTIONAL},
                                {"analog_out_outmax", P_OUTMAX},
                                {"digital_out_positive_output", P_POSITIVE},
                                {"analog_out_slew_limit", P_SLEW},
                                {"analog_out_setpoint_gain", P_GAIN}};
  const std::string name = c.wireName();
  int index = -1;
  unsigned at = 0;
  // A match leaves both the channel and the offset behind: "analog_out_outmax_2" gives index 1 and
  // at 16. Without a match index stays at -1, which is what the test after the loop looks for.
  for (const term& t : kTerms) {
    if ((index = channelOf(name, t.stem)) >= 0) {
      at = t.at;
      break;
    }
  }
  L6::KEL_L6PIDParameters block;
  float value = 0.0f;
  if (index >= 0) {
    // The positive-output flag is 0.0 for positive, -1.0 for not.
    value = at == P_POSITIVE ? (setPointBoolean(c) ? 0.0f : -1.0f) : setPointFloat(c);
  } else {
    // Nothing is sent for a term the board has not: no channel's block changes.
    loopboard::refuse(c, "[l6pidwire] Unexpected wire name in serviceSet() : " + name,
                      "no such PID term");
    return;
  }
  const unsigned channel = static_cast<unsigned>(index);
  // For channel 1 the copy starts at 48 + 8 = 56. The whole block is copied first and the one term
  // overwritten afterwards; the other way round the copy would undo the change.
  std::memcpy(block.bytes, held.bytes + channelAt(channel) + C_PID, sizeof block.bytes);
  loopboard::putFloat(block.bytes, at, value);
  KEL_Return result;
  m_device->SetPIDConfiguration(static_cast<unsigned char>(channel), block, &result);
  if (result.Status != None) refuseFailed("l6pidwire", result);
}

l6calibrationwire::l6calibrationwire(l6wire* owner, L6* board, KELChannelDataType type)
    : kelsettablewire(type, KEL_ChannelOut, board, owner) {}

// Works like the PID write, on the calibration record: the two floats replace their places in a
// copy of the held record, then the L6 or the probe block of that side is cut out and sent. The
// channel itself is updated later, when ProcessCalibration gets the changed record.
void l6calibrationwire::serviceSetConst(const channel& c) {
  KEL_CalibrationL6 held;
  if (!m_owner->calibration(held)) {
    loopboard::refuse(c, "Error setting L6 Calibration - L6Calibration has not been received yet",
                      "the board has not reported its calibration");
    return;
  }
  const std::string name = c.wireName();
  const pair* found = nullptr;
  unsigned side = 0;
  // Tries side A and side B of a pair before the next pair. The inner loop stops on a match and
  // the break ends the outer one, so found and side belong together.
  for (const pair& p : kPairs) {
    for (unsigned s = 0; s < 2 && !found; ++s)
      if (name == pairName(p, s)) {
        found = &p;
        side = s;
      }
    if (found) break;
  }
  if (!found) {
    loopboard::refuse(c, "[l6calibrationwire] Unexpected wire name in serviceSet() : " + name,
                      "no such calibration pair");
    return;
  }
  const VantorDDS::PropertyValue value = c.setPoint();
  // The kind is tested first because the union holds a float sequence only when its discriminator
  // says so. A sequence longer than two is accepted, and the numbers after the second are ignored.
  if (value._d() != VantorDDS::kind::FloatSeq || value.floatValueSeq().length() < 2) {
    loopboard::refuse(c, "[l6calibrationwire] Expected two floats in serviceSet() : " + name,
                      "not two numbers");
    return;
  }
  const VantorDDS::FloatSeq& values = value.floatValueSeq();
  // Points into the local copy, so the wire's own record stays as the board reported it. For the
  // probe's 4x field pair on side B the floats land at 96 + 56 = 152 and 96 + 64 = 160.
  unsigned char* sideBytes = held.bytes + K_SIDE * side;
  loopboard::putFloat(sideBytes, found->first, values[0]);
  loopboard::putFloat(sideBytes, found->second, values[1]);
  KEL_Return result;
  if (found->probe) {
    L6::KEL_L6ProbeParameters block;
    // The probe block begins 48 bytes into the side, so the pair written at 56 and 64 sits at 8
    // and 16 within it. The copy must come after both putFloat calls to include them.
    std::memcpy(block.bytes, sideBytes + K_PROBE, sizeof block.bytes);
    m_device->SetProbeCalibration(static_cast<unsigned char>(side), block, &result);
  } else {
    L6::KEL_L6Parameters block;
    // The L6's own block begins at the start of the side, so the pair's offsets hold in it
    // unchanged.
    std::memcpy(block.bytes, sideBytes, sizeof block.bytes);
    m_device->SetL6Calibration(static_cast<unsigned char>(side), block, &result);
  }
  if (result.Status != None) refuseFailed("l6calibrationwire", result);
}

// ------------------------------------------------------------ l6wire

l6wire::l6wire(L6* const board)
    : kelwire(board), m_board(board), m_serial([this](KEL_Error status, const std::string& serial) {
        serialRead(status, serial);
      }) {
  // The sub-wires are made in table order, which is what lets channelindex address them. The
  // commands get only the board; the state, PID and calibration sub-wires also get this wire, for
  // its record handlers or held records.
  makeSubwires(kChannels, m_wireMap, m_subwires, [&](const row& r) -> std::shared_ptr<wire> {
    switch (r.k) {
      case S_STATE:
        return std::make_shared<l6statewire>(this);
      case S_GENERIC:
        return std::make_shared<genericwire>(r.type, KEL_ChannelIn);
      case S_COMMAND:
        return std::make_shared<l6commandwire>(board, r.type);
      case S_PID:
        return std::make_shared<l6pidwire>(this, board, r.type);
      case S_CALIBRATION:
        return std::make_shared<l6calibrationwire>(this, board, r.type);
    }
    // Reached only for a kind without a case; the five kinds listed each return above.
    return nullptr;
  });
}

// Leaves the sub-wire list empty and gives the serial reader no callback. ProcessConfiguration
// therefore tests for an empty list before it starts a serial read.
l6wire::l6wire(L6* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board), m_serial(nullptr) {}

std::vector<DataUpdateSubscription> l6wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  // Data comes at a steady rate, so one sample may be delivered repeatedly, and ProcessData
  // filters the repeats. The other records are asked for only when they change.
  return {{type(L6Records::kDataType), KEL_Rate50ms},
          {type(L6Records::kConfigurationType), KEL_RateOnChange},
          {type(L6Records::kCalibrationType), KEL_RateOnChange},
          {type(L6Records::kOutputType), KEL_RateOnChange}};
}

KEL_Error l6wire::configure() {
  // The result is not awaited: None is returned whatever becomes of the connect.
  m_board->Connect(KEL_PriorityNormal, nullptr);
  return None;
}

// Names the same channels for which l6commandwire shows the taken value and ProcessData later
// shows the sampled one; the three places have to agree.
bool l6wire::setPointInSamples(const std::string& wireName) const {
  return channelOf(wireName, "analog_out_dac") >= 0 ||
         channelOf(wireName, "analog_out_setpoint") >= 0;
}

std::string l6wire::stringFromInt(unsigned int value) {
  // The serial number channels are strings, so the number is formatted here. Being unsigned,
  // 3000000000 comes out as such and not as a negative number.
  std::ostringstream text;
  text << value;
  return text.str();
}

// Receives the outcome of the read that ProcessConfiguration starts. A failure is only logged, and
// the serial number channel keeps what it had.
void l6wire::serialRead(KEL_Error status, const std::string& serial) {
  if (status != None) {
    logMessage("Error getting l6 System Configuration: " +
               commandFailure(KEL_Return(nullptr, KEL_DataNone, status)));
    return;
  }
  m_subwires.update(L6_SERIAL_NUM, serial);
}

// Runs in two stages. Readings are published from each fresh sample, the first included. DAC
// outputs and set points wait for the second one: exchange returns the flag's earlier value, which
// is false exactly once, and that call ends early. The gate has to come first, since a repeated
// record would otherwise use up that one skip.
bool l6wire::ProcessData(KEL_DataL6* const record) {
  const unsigned char* d = record->bytes;
  if (!m_samples.freshBoard(d)) return true;
  // Temperature and field alternate by probe: temperatures at 36 and 44, fields at 40 and 48,
  // hence the step of 8. The ADC floats lie side by side at 52 and 56, up to the record's end at
  // 60.
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(PROBE_FIELD + i, f32(d, D_FIELD + 8 * i));
  for (unsigned i = 0; i < 2; ++i)
    m_subwires.update(PROBE_TEMPERATURE + i, f32(d, D_TEMPERATURE + 8 * i));
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(ADC + i, f32(d, D_ADC + 4 * i));
  // The first head after the start may be a sample taken before a write the
  // board took since: what it holds shows from the next one.
  if (!m_headSeen.exchange(true)) return true;
  // The record may hold them in alarm until a sample shows them.
  const auto sampled = [&](unsigned index, unsigned at) {
    // The pointer is tested because a position may have no sub-wire, as in a wire built without
    // them.
    if (wire* sub = m_subwires.at(index)) showSampledSetPoint(*sub, f32(d, at));
  };
  for (unsigned i = 0; i < 2; ++i) sampled(DAC + i, D_DAC + 4 * i);
  for (unsigned i = 0; i < 2; ++i) sampled(SETPOINT + i, D_SETPOINT + 4 * i);
  return true;
}

bool l6wire::ProcessBoardOutput(KEL_OutputL6* const record) {
  // The output record serves a single channel: its first four bytes are the stop count, as a
  // signed integer.
  m_subwires.update(STOP_COUNT, loopboard::s32(record->bytes, 0));
  return true;
}

bool l6wire::ProcessConfiguration(KEL_ConfigurationL6* const record) {
  bool first;
  {
    // The flag is read and set under one lock, so only one call can find first true. The lock is
    // dropped before the serial read and the channel updates: configuration() takes the same
    // mutex, which is not recursive, and a call back into it from there would hang.
    std::lock_guard<std::mutex> guard(m_lock);
    first = !m_hasConfiguration;
    m_hasConfiguration = true;
    // Copies the whole record, so the PID sub-wires do not depend on the caller's pointer after
    // this returns.
    m_configuration = *record;
  }
  // Once in the wire's life, whatever its outcome.
  if (first && !m_subwires.empty()) m_serial.readOnce(m_board);

  const unsigned char* c = record->bytes;
  // The modes are the bytes at 10 and 54 and the ranges those at 9 and 53; each is widened to int
  // for its integer channel.
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(MODE + i, int(c[channelAt(i) + C_MODE]));
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(RANGE + i, int(c[channelAt(i) + C_RANGE]));
  m_subwires.update(AVERAGING_PERIOD, f32(c, C_PERIOD));
  for (unsigned i = 0; i < 2; ++i)
    m_subwires.update(SERIAL_NUM + i, stringFromInt(u32(c, channelAt(i) + C_SERIAL)));
  // The PID blocks start at 12 and 56; the terms below are offsets from there, the same ones
  // l6pidwire writes.
  const unsigned pid[2] = {channelAt(0) + C_PID, channelAt(1) + C_PID};
  for (unsigned i = 0; i < 2; ++i)
    m_subwires.update(PROPORTIONAL + i, f32(c, pid[i] + P_PROPORTIONAL));
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(OUTMAX + i, f32(c, pid[i] + P_OUTMAX));
  // Stored 0.0 is positive, -1.0 not.
  for (unsigned i = 0; i < 2; ++i)
    m_subwires.update(POSITIVE_OUTPUT + i, f32(c, pid[i] + P_POSITIVE) + 1.0f != 0.0f);
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(SLEW_LIMIT + i, f32(c, pid[i] + P_SLEW));
  for (unsigned i = 0; i < 2; ++i) m_subwires.update(SETPOINT_GAIN + i, f32(c, pid[i] + P_GAIN));
  return true;
}

// Keeps the record for l6calibrationwire, then publishes both calibration temperatures and the 14
// pairs. As with the configuration, the lock covers only the copy.
bool l6wire::ProcessCalibration(KEL_CalibrationL6* const record) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hasCalibration = true;
    m_calibration = *record;
  }
  const unsigned char* k = record->bytes;
  for (unsigned i = 0; i < 2; ++i)
    m_subwires.update(CALIB_TEMP + i, f32(k, K_SIDE * i + K_CALIB_TEMP));
  // Counts on through the last rows of kChannels, side A before side B of each pair. The third
  // pair, "_temp", gets 33 + 4 = 37 for A and 38 for B.
  unsigned index = CALIBRATION_PAIRS;
  for (const pair& p : kPairs) {
    for (unsigned side = 0; side < 2; ++side) {
      VantorDDS::FloatSeq values;
      values.push_back(f32(k, K_SIDE * side + p.first));
      values.push_back(f32(k, K_SIDE * side + p.second));
      VantorDDS::PropertyValue value;
      // Storing the sequence also sets the union's kind to the one l6calibrationwire expects of a
      // write. The sequence is moved from, so each channel builds a new one.
      value.floatValueSeq(std::move(values));
      m_subwires.update(index++, value);
    }
  }
  return true;
}

int16_t l6wire::setAnalog(unsigned int, float) { return 19; }

int16_t l6wire::setDigital(unsigned int, bool) { return 19; }

// Hands out a copy, so the caller can edit it without the lock and without touching the held
// record. On false, out is left as it was and must not be used.
bool l6wire::configuration(KEL_ConfigurationL6& out) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_hasConfiguration) return false;
  out = m_configuration;
  return true;
}

bool l6wire::calibration(KEL_CalibrationL6& out) const {
  // Has its own flag because the two records arrive separately: a configuration may be held while
  // no calibration has come.
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_hasCalibration) return false;
  out = m_calibration;
  return true;
}

}  // namespace interpreter_X5
