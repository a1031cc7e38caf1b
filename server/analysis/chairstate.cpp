/*
 * Runs a patient positioner with five drives: it mirrors their status, accepts client commands and
 * writes the command sequences that move them. Channel updates arrive in clientUpdate and change
 * m_drives and the Modbus words, while client writes reach a sub-wire and are handed to the
 * parent's command, which sets latches, geometry or a correction. The jobs on m_worker read that
 * shared state, so drives, geometry and kinematics each have a mutex and the latches are atomic.
 * initialize has to load the tables and schedule the jobs before start lets the worker run; stop
 * ends with the worker joined.
 */
#include "analysis/chairstate.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "analysis/chairchannels.h"
#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

using namespace chairchannels;

// A channel's place here is its index in m_inputs and must agree with chairchannels: DRV_EN_DIS_1
// stands at 2, the value of EN_DIS, and modbusInputs at 86, that of INPUT_WORD. An entry added in
// the middle shifts all those after it.
const char* const chairstate::channelattributes[CHANNELS] = {
    "MT_TNUM",          "AIN_VALUE",        "DRV_EN_DIS_1",     "DRV_EN_DIS_2",
    "DRV_EN_DIS_3",     "DRV_EN_DIS_R",     "DRV_EN_DIS_X",     "MODBUS_DRVSTAT_1",
    "MODBUS_DRVSTAT_2", "MODBUS_DRVSTAT_3", "MODBUS_DRVSTAT_R", "MODBUS_DRVSTAT_X",
    "HOME_MOVE_1",      "HOME_MOVE_2",      "HOME_MOVE_3",      "HOME_MOVE_R",
    "HOME_MOVE_X",      "DRV_MOTIONSTAT_1", "DRV_MOTIONSTAT_2", "DRV_MOTIONSTAT_3",
    "DRV_MOTIONSTAT_R", "DRV_MOTIONSTAT_X", "MT_MOVE_1",        "MT_MOVE_2",
    "MT_MOVE_3",        "MT_MOVE_R",        "MT_MOVE_X",        "MT_NUM_1",
    "MT_NUM_2",         "MT_NUM_3",         "MT_NUM_R",         "MT_NUM_X",
    "MT_P_1",           "MT_P_2",           "MT_P_3",           "MT_P_R",
    "MT_P_X",           "MT_ACC_1",         "MT_ACC_2",         "MT_ACC_3",
    "MT_ACC_R",         "MT_ACC_X",         "MT_DEC_1",         "MT_DEC_2",
    "MT_DEC_3",         "MT_DEC_R",         "MT_DEC_X",         "MT_V_1",
    "MT_V_2",           "MT_V_3",           "MT_V_R",           "MT_V_X",
    "MT_SET_1",         "MT_SET_2",         "MT_SET_3",         "MT_SET_R",
    "MT_SET_X",         "MT_LOAD_1",        "MT_LOAD_2",        "MT_LOAD_3",
    "MT_LOAD_R",        "MT_LOAD_X",        "PL_FB_1",          "PL_FB_2",
    "PL_FB_3",          "PL_FB_R",          "PL_FB_X",          "FB2_P_1",
    "FB2_P_2",          "FB2_P_3",          "FB2_POFFSET_1",    "FB2_POFFSET_2",
    "FB2_POFFSET_3",    "FB3_P_1",          "FB3_P_2",          "FB3_P_3",
    "DRV_FAULTS_1",     "DRV_FAULTS_2",     "DRV_FAULTS_3",     "DRV_FAULTS_R",
    "DRV_FAULTS_X",     "DRV_WARNINGS_1",   "DRV_WARNINGS_2",   "DRV_WARNINGS_3",
    "DRV_WARNINGS_R",   "DRV_WARNINGS_X",   "modbusInputs",     "modbusOutputs"};

// The order is shared with the field list in the constructor. The first ten names also pair with
// kWritableGeometry and, behind "analog_out_", form the wire names that command accepts; the
// eleventh is set from the configuration only.
const char* const chairstate::geometryattributes[GEOMETRY] = {
    "seatbase",   "rodlength1",   "rodlength2",     "rodlength3",     "motorheight",       "z0",
    "beamheight", "beamhorizpos", "linear2_offset", "linear3_offset", "loadpositionoffset"};

namespace {

idevicelist makeChairstate(channels::channelTable& channels, const std::string& name,
                           const XMLNode& node) {
  return idevicelist{chairstate::createchairstate(channels, name, node)};
}

// Registers the kind during static initialisation, so that a "chairstate" entry leads to
// makeChairstate.
const interpreterdevice::kindregistration s_chairstateKind("chairstate", &makeChairstate);

struct subwirekind {
  const char* name;
  KELChannelDataType type;
  KELChannelDataDirection direction;
  int arraySize;  // 0: not set
};

// The constructor picks wires from this table by position: entries 0 to 5 become the state wires
// and 10 to 19 the geometry wires. New entries belong at the end.
const subwirekind kSubwires[] = {
    {"int_in_op_state", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"int_in_enable_state", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"int_in_home_state", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"int_in_load_state", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"int_in_xray_state", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"int_in_treat_state", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"int_in_op_error_code", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"digital_out_op_clear_error", KEL_ChannelDigital, KEL_ChannelOut, 0},
    {"string_in_op_error_description", KEL_ChannelString, KEL_ChannelIn, 0},
    {"int_in_version", KEL_ChannelInteger, KEL_ChannelIn, 0},
    {"analog_out_seatbase", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_rodlength1", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_rodlength2", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_rodlength3", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_motorheight", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_z0", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_beamheight", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_beamhorizpos", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_linear2_offset", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_linear3_offset", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"analog_out_loadpositionoffset", KEL_ChannelAnalog, KEL_ChannelOut, 0},
    {"int_out_set_state_position", KEL_ChannelInteger, KEL_ChannelOut, 0},
    {"digital_out_start", KEL_ChannelDigital, KEL_ChannelOut, 0},
    {"analog[5]_out_corrections", KEL_ChannelVariant, KEL_ChannelOut, 5},
    {"analog[5]_in_forward_kinematics", KEL_ChannelVariant, KEL_ChannelIn, 5},
};

// The ten geometry fields that clients may write and that the step publishes,
// in geometry order.
float chairstate::Geometry::*const kWritableGeometry[10] = {
    &chairstate::Geometry::seatbase,       &chairstate::Geometry::rodlength1,
    &chairstate::Geometry::rodlength2,     &chairstate::Geometry::rodlength3,
    &chairstate::Geometry::motorheight,    &chairstate::Geometry::z0,
    &chairstate::Geometry::beamheight,     &chairstate::Geometry::beamhorizpos,
    &chairstate::Geometry::linear2_offset, &chairstate::Geometry::linear3_offset};

// Fault and warning codes arrive as floats; a value no 32-bit code can hold
// still counts as a code (NaN as the lowest), never as "no fault".
int32_t faultCode(float value) {
  // NaN needs its own test because each comparison below is false for it. The limits come before
  // the cast, as converting a float outside the int32_t range is undefined. 2147483647.0f is
  // really 2147483648, hence >=. A value of 3e9 becomes the largest int32_t.
  if (std::isnan(value)) return std::numeric_limits<int32_t>::min();
  if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

ideviceptr chairstate::createchairstate(channels::channelTable& channels, const std::string& name,
                                        const XMLNode& node) {
  std::vector<channels::channelPtr> bound;
  bound.reserve(CHANNELS);
  // Binds the channels in attribute order, which is what makes the positions in bound match
  // chairchannels.
  for (const char* attribute : channelattributes) {
    const char* value = node.getAttribute(attribute);
    if (value == nullptr)
      logException("error - chairstate attribute: " + std::string(attribute) + " not defined in " +
                   name);
    auto it = channels.find(value);
    if (it == channels.end())
      logException("error - chairstate channel name: " + std::string(value) +
                   " does not exist in table");
    bound.push_back(it->second);
  }
  std::vector<float> values;
  for (const char* attribute : geometryattributes)
    values.push_back(util::getRequiredAttribute<float>(node, attribute));
  return std::make_shared<chairstate>(name, bound, values);
}

// Builds the positioner itself: binds the inputs, fills the geometry and creates the sub-wires.
// The worker is made here but gets its jobs in initialize and begins in start.
chairstate::chairstate(const std::string& name, const std::vector<channels::channelPtr>& channels,
                       const std::vector<float>& values)
    : interpreterdevice(name, CHAIRSTATE),
      m_tables(new Tables()),
      m_worker(std::make_shared<vantor::active_object>(1)) {
  if (channels.size() != CHANNELS)
    logException("error - required chairstate attributes are missing");
  m_inputs = channels;
  // Updates may arrive from here on. clientUpdate changes only the drive states and the Modbus
  // words, not the geometry or wires set up below.
  if (ideviceActive())
    for (const channels::channelPtr& c : m_inputs) c->addClientHandler(this);
  if (values.size() != GEOMETRY)
    logException("error - required chairstate inital values are missing");
  // Pairs each value with its field by position, so this list has to follow geometryattributes.
  float* fields[GEOMETRY] = {
      &m_geometry.seatbase,       &m_geometry.rodlength1,        &m_geometry.rodlength2,
      &m_geometry.rodlength3,     &m_geometry.motorheight,       &m_geometry.z0,
      &m_geometry.beamheight,     &m_geometry.beamhorizpos,      &m_geometry.linear2_offset,
      &m_geometry.linear3_offset, &m_geometry.loadpositionoffset};
  for (int i = 0; i < GEOMETRY; ++i) *fields[i] = values[i];
  for (const subwirekind& kind : kSubwires) {
    // The sub-wire gets a plain pointer to this, while m_wireMap here owns the sub-wire.
    auto sub = std::make_shared<chairstate>(kind.type, kind.direction, this);
    if (kind.arraySize != 0) sub->setArraySize(kind.arraySize);
    m_wireMap[kind.name] = sub;
  }
  for (int i = 0; i < 6; ++i) m_stateWires.push_back(m_wireMap[kSubwires[i].name]);
  for (int i = 0; i < 10; ++i) m_geometryWires.push_back(m_wireMap[kSubwires[10 + i].name]);
}

// A sub-wire has no worker, no inputs and no state of its own; it passes commands to m_parent.
// That is why the destructor tests m_worker and m_parent.
chairstate::chairstate(KELChannelDataType type, KELChannelDataDirection direction,
                       chairstate* parent)
    : interpreterdevice(type, direction, CHAIRSTATE), m_parent(parent) {}

chairstate::~chairstate() {
  // No job may run on a half-destroyed positioner, and no update reach it.
  if (m_worker) {
    m_worker->stop();
    m_worker->join();
  }
  if (m_parent == nullptr && ideviceActive())
    for (const channels::channelPtr& c : m_inputs) c->removeClientHandler(this);
}

// --- configuration and channel updates ------------------------------------

void chairstate::clientUpdate(channels::channel& c) {
  // The index says both what is reported and by which drive: PL_FB_3 is at 64, and 64 - PL_FB
  // gives drive index 2. Bound channels without a branch below are ignored.
  const int index = channelindex(c.name());
  if (index < 0) return;
  try {
    if (index >= DRVSTAT && index < DRVSTAT + DRIVES) {
      // Read before the lock is taken, so m_driveMutex covers just the store, and a conversion
      // that throws leaves the drive state unchanged. The other branches do likewise.
      const bool enabled = (c.intValue() & 0x1) != 0;
      std::lock_guard<std::mutex> guard(m_driveMutex);
      m_drives[index - DRVSTAT].enabled = enabled;
    } else if (index >= MOTIONSTAT && index < MOTIONSTAT + DRIVES) {
      const int v = c.intValue();
      std::lock_guard<std::mutex> guard(m_driveMutex);
      DriveState& d = m_drives[index - MOTIONSTAT];
      // Four flags from one status word: 0x805 sets homeComplete, moving and inPosition and clears
      // homing. This also overwrites the homing and moving flags that home and setMovingFlags set
      // in advance.
      d.homeComplete = (v & 0x4) != 0;
      d.homing = (v & 0x8) != 0;
      d.moving = (v & 0x1) != 0;
      d.inPosition = (v & 0x800) != 0;
    } else if (index >= PL_FB && index < PL_FB + DRIVES) {
      const float position = c.floatValue();
      std::lock_guard<std::mutex> guard(m_driveMutex);
      m_drives[index - PL_FB].position = position;
    } else if ((index >= FAULTS && index < FAULTS + DRIVES) ||
               (index >= WARNINGS && index < WARNINGS + DRIVES)) {
      const VantorDDS::PropertyValue value = c.value();
      if (value._d() != VantorDDS::kind::FloatSeq) return;
      const VantorDDS::FloatSeq& codes = value.floatValueSeq();
      // The WARNINGS block follows the FAULTS block, so a smaller index means faults. The choice
      // also fixes how many codes are written, ten faults or three warnings.
      const bool faults = index < WARNINGS;
      const uint32_t count = faults ? 10 : 3;
      std::lock_guard<std::mutex> guard(m_driveMutex);
      DriveState& d = m_drives[index - (faults ? FAULTS : WARNINGS)];
      int32_t* out = faults ? d.faults : d.warnings;
      // A short sequence leaves the missing codes 0.
      for (uint32_t i = 0; i < count; ++i) out[i] = i < codes.length() ? faultCode(codes[i]) : 0;
    } else if (index == INPUT_WORD) {
      m_modbusInputs.store(c.intValue());
    } else if (index == OUTPUT_WORD) {
      // Replaces the local word by what the channel reports; changeOutputs starts from it next
      // time.
      m_modbusOutputs.store(c.intValue());
    }
  } catch (const std::string& text) {
    // A channel of another kind than the positioner reads: the channel's
    // check says which.
    logMessage("[chairstate] " + text);
  }
}

// --- commands ---------------------------------------------------------------

void chairstate::serviceSetConst(const channels::channel& c) {
  // Only sub-wires take commands. A write addressed to the positioner itself has no parent to go
  // to and is refused.
  if (m_parent == nullptr) {
    refuseWrite("[chairstate] Unimplemented command received: " + c.name());
    return;
  }
  m_parent->command(c);
}

// Most commands only set a latch or a field and leave the acting to the worker. The channel's set
// point carries the requested value, and unknown names or values are refused.
void chairstate::command(const channels::channel& c) {
  const std::string wireName = c.wireName();
  const VantorDDS::PropertyValue setPoint = c.setPoint();
  if (wireName == "analog[5]_out_corrections") {
    correction(setPoint, c.name());
  } else if (wireName == "int_out_set_state_position") {
    const int value = setPoint.intValue();
    if (value == 1) {
      m_atTreatPosition.store(true);
      // The correction is released only when the X-ray position has been reached; correction
      // applies the same condition.
      if (m_atXrayPosition.load()) m_correctionReady.store(true);
    } else if (value == 2) {
      m_homeDone.store(false);
    } else {
      refuseWrite("int_out_set_state_position command unknown: " + c.name() + " " +
                  std::to_string(value));
    }
  } else if (wireName == "digital_out_start") {
    // Takes the value as given, so writing false withdraws the request. The clear-error command
    // below counts with either value.
    m_startRequested.store(setPoint.booleanValue());
  } else if (wireName == "digital_out_op_clear_error") {
    m_clearErrorRequested.store(true);
  } else {
    // Finds the field by rebuilding the wire name: analog_out_z0 matches at i = 5, where
    // kWritableGeometry holds z0.
    for (int i = 0; i < 10; ++i) {
      if (wireName != std::string("analog_out_") + geometryattributes[i]) continue;
      const float value = setPoint.floatValue();
      // A NaN or infinity would spread into each later kinematic result.
      if (!std::isfinite(value)) {
        refuseWrite("[chairstate] Refused " + c.name() + ": the value is not finite");
        return;
      }
      std::lock_guard<std::mutex> guard(m_geometryMutex);
      // Takes effect with the next call of geometry(); a calculation already under way keeps its
      // own copy.
      m_geometry.*kWritableGeometry[i] = value;
      return;
    }
    refuseWrite("[chairstate] Unimplemented command received: " + c.name());
  }
}

// --- life cycle -------------------------------------------------------------

bool chairstate::initialize() {
  m_clearErrorRequested.store(false);
  m_settleTimer.ResetTimerExpiration(1000);
  m_modbusInputs.store(0);
  m_modbusOutputs.store(0);
  // Clears each latch, so nothing requested or reached in an earlier run carries over.
  for (std::atomic<bool>* latch : {&m_homeDone, &m_atLoadPosition, &m_loadDone, &m_atXrayPosition,
                                   &m_correctionReady, &m_atTreatPosition, &m_startRequested})
    latch->store(false);
  {
    std::lock_guard<std::mutex> guard(m_kinematicsMutex);
    m_target.fill(0.0f);
    m_pose.fill(0.0f);
  }
  m_holdTimer.ResetTimerExpiration(3000);
  m_holdTimer.ResetTimer();
  m_worker->schedule([this] { processTimerEvent(); }, std::chrono::milliseconds(5));
  // The tables are read without a lock, so they must be complete before the forward kinematics is
  // scheduled below. The names are relative to the working directory.
  loadLookupTable("rangeMap.csv", m_tables->rangeMap);
  loadLookupTable("KinLookupZ.csv", m_tables->kinLookupZ);
  loadLookupTable("KinLookupY.csv", m_tables->kinLookupY);
  loadLookupTable("KinLookupPitch.csv", m_tables->kinLookupPitch);
  m_worker->schedule([this] { computeForwardKinematics(); }, std::chrono::milliseconds(500));
  return true;
}

// Brings the published states to a known beginning: version out, all drives enabled, all six
// states at 0.
void chairstate::enterStart() {
  subwire("int_in_version")->updateChannels(static_cast<int>(VERSION));
  enableAll(true);
  setOpState(0);
  setEnableState(0);
  setHomeState(0);
  setLoadState(0);
  setXrayState(0);
  setTreatState(0);
}

bool chairstate::start() {
  // Comes before the worker starts, so the first timer job already finds the initial states.
  enterStart();
  m_worker->start();
  return true;
}

bool chairstate::stop() {
  m_worker->releaseWork();
  m_worker->stop();
  // A job still running writes other devices' channels: it ends before
  // stop returns, as those devices may go next.
  m_worker->join();
  return true;
}

// --- drive command sequences --------------------------------------------------

void chairstate::writeBool(int index, bool v) { m_inputs[index]->setBooleanValue(v); }
void chairstate::writeInt(int index, int v) { m_inputs[index]->setIntValue(v); }
void chairstate::writeFloat(int index, float v) {
  // A value outside the channel's limits does not reach the drive; say so.
  const KEL_Return result = m_inputs[index]->setFloatValue(v);
  if (result.Status != None)
    logMessage("[chairstate] " + m_inputs[index]->name() + " refused " + std::to_string(v) + ": " +
               result.Message);
}

void chairstate::enableAll(bool on) {
  // EN_DIS is the place of drive 1 and k steps through the five drives; the other per-drive writes
  // use the same sum.
  for (int k = 0; k < DRIVES; ++k) writeBool(EN_DIS + k, on);
}

void chairstate::disableDrives() { enableAll(false); }

void chairstate::home() {
  for (int k = 0; k < DRIVES; ++k) writeBool(HOME_MOVE + k, true);
  // Set without waiting for the drives' own status, so a check made right after the command does
  // not take them for idle. The channel writes are finished before the lock, which clientUpdate
  // needs too.
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (DriveState& d : m_drives) d.homing = true;
}

// Describes a move without starting it: position, ramps and speed first, then the task number, and
// MT_SET last, when the other values are in place. runTask starts it.
void chairstate::storeTask(int k, int task, float position) {
  writeFloat(MT_P + k, position);
  writeFloat(MT_ACC + k, 9.0f);
  writeFloat(MT_DEC + k, 9.0f);
  writeFloat(MT_V + k, 9.0f);
  writeInt(MT_NUM + k, task);
  writeInt(MT_SET + k, 1);
}

void chairstate::runTask(int task, int drives) {
  // Two loops, so that all drives have their task selected before the first is told to move and
  // the move commands follow each other closely.
  for (int k = 0; k < drives; ++k) writeInt(MT_NUM + k, task);
  for (int k = 0; k < drives; ++k) writeInt(MT_MOVE + k, task);
}

// Marks drives first to last, both included, as moving until their next status update says
// otherwise.
void chairstate::setMovingFlags(int first, int last) {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (int k = first; k <= last; ++k) m_drives[k].moving = true;
}

// Unlike storeTask, it selects the task and raises MT_LOAD before it writes the values, and it
// leaves the ramps alone. MT_SET again comes last.
void chairstate::loadSegment(int k, int task, float position, float velocity) {
  writeInt(MT_NUM + k, task);
  writeBool(MT_LOAD + k, true);
  writeFloat(MT_P + k, position);
  writeFloat(MT_V + k, velocity);
  writeInt(MT_SET + k, 1);
}

// Levelling: the lift drives go to drive 1's height (task 3); drive 1 is
// already there, so only drives 2 and 3 are waited for.
void chairstate::level() {
  // Read once, so that all three drives get the same height even if drive 1's reading changes
  // meanwhile.
  const float p = drive(0).position;
  for (int k = 0; k < 3; ++k) storeTask(k, 3, p);
  runTask(3, 3);
  // The arguments are zero-based: 1 and 2 mean drives 2 and 3.
  setMovingFlags(1, 2);
}

void chairstate::loadCorrection() {
  // A private copy, so a correction planned during these many writes cannot mix two plans.
  const Plan p = plan();
  const float* positions[3] = {p.pos1Seg, p.pos2Seg, p.pos3Seg};
  const float* speeds[3] = {p.vel1Seg, p.vel2Seg, p.vel3Seg};
  // Segment j becomes task 10 + j, ten segments giving tasks 10 to 19. It ends at point j + 1,
  // since point 0 is where the drive stands, and runs at speed j.
  for (int j = 0; j < SEGMENTS; ++j)
    for (int k = 0; k < 3; ++k) loadSegment(k, 10 + j, positions[k][j + 1], speeds[k][j]);
  // Rotation and lateral drives go to their targets in one move, so they use task 10 alone. The
  // targets come from computeInverseKinematics called without a record.
  loadSegment(3, 10, m_rotationTarget.load(), 9.0f);
  loadSegment(4, 10, m_lateralTarget.load(), 9.0f);
}

void chairstate::writeModbusOutputs() {
  m_inputs[OUTPUT_WORD]->setIntValue(m_modbusOutputs.load());
}

// Clears first and sets second, so a bit in both masks ends up set: word 6 with clear 2 and set 1
// gives 5. If another thread changed the word meanwhile, the exchange fails, reloads word and the
// loop tries again, so no change is lost.
void chairstate::changeOutputs(int32_t clear, int32_t set) {
  int32_t word = m_modbusOutputs.load();
  while (!m_modbusOutputs.compare_exchange_weak(word, (word & ~clear) | set)) {
  }
}

void chairstate::changeOutputsLocked(int32_t clear, int32_t set) {
  // Joins the change and the write, so that two callers cannot send their words in the wrong order
  // and leave an older one on the channel.
  std::lock_guard<SynchronizationLock> guard(m_outputLock);
  changeOutputs(clear, set);
  writeModbusOutputs();
}

// --- observers ------------------------------------------------------------------

chairstate::Geometry chairstate::geometry() const {
  // Returns a copy, as the observers below do, so callers calculate with a consistent set and
  // without the lock.
  std::lock_guard<std::mutex> guard(m_geometryMutex);
  return m_geometry;
}

chairstate::DriveState chairstate::drive(int index) const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  // The index is not checked; it has to be from 0 to DRIVES - 1.
  return m_drives[index];
}

std::array<int32_t, 6> chairstate::states() const {
  // Same order as the first six sub-wires. Each state is loaded on its own, so the six need not
  // stem from the same instant.
  return {m_opState.load(),   m_enableState.load(), m_homeState.load(),
          m_loadState.load(), m_xrayState.load(),   m_treatState.load()};
}

std::array<float, 5> chairstate::pose() const {
  // pose, target and plan lock the same mutex, so none of them may be called by code that already
  // holds it.
  std::lock_guard<std::mutex> guard(m_kinematicsMutex);
  return m_pose;
}

std::array<float, 5> chairstate::target() const {
  std::lock_guard<std::mutex> guard(m_kinematicsMutex);
  return m_target;
}

chairstate::Plan chairstate::plan() const {
  std::lock_guard<std::mutex> guard(m_kinematicsMutex);
  return m_plan;
}

}  // namespace interpreter_X5
