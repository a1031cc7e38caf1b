// The positioner's six chained machines and their 5 ms step. Everything here
// runs on the positioner's worker (and from start, before the worker runs).

#include <sstream>

#include "analysis/chairchannels.h"
#include "analysis/chairstate.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

using namespace chairchannels;

namespace {

// Input word.
const int32_t IN_ENABLE = 0x4000;
const int32_t IN_HOME = 0x0001;
const int32_t IN_LOAD = 0x0080;
const int32_t IN_XRAY = 0x0040;
const int32_t IN_TREAT = 0x0020;
const int32_t IN_JOG_A = 0x0004;
const int32_t IN_JOG_B = 0x0002;
const int32_t IN_JOG_C = 0x0010;
const int32_t IN_JOG_D = 0x0008;
// The mask is 0x04 | 0x02 | 0x10 | 0x08 = 0x1E; one of these bits is enough to take a stage from
// its position into jogging.
const int32_t IN_JOGS = IN_JOG_A | IN_JOG_B | IN_JOG_C | IN_JOG_D;

// Output word.
const int32_t LAMPS = 0x20 | 0x40 | 0x80 | 0x100 | 0x200;
const int32_t OUT_HOLD = 0x0400;
const int32_t OUT_ACTIVE = 0x4000;
const int32_t OUT_SETTLE = 0x8000;

bool oneOf(int32_t v, std::initializer_list<int32_t> values) {
  for (int32_t x : values)
    if (v == x) return true;
  return false;
}

}  // namespace

// One step: the machines move first, then wires, lamps and drive enables are derived from the
// states they ended in. Each machine steps its child only from one state, so treat is reached only
// with op 0, enable 1, home 3, load 7 and x-ray 7.
void chairstate::processTimerEvent() {
  processOpState();

  // One snapshot serves the rest of the step, so lamps, outputs and drive commands judge the same
  // states. The order must match m_stateWires. If the check at the end raises an error, the
  // changed states are published on the next step.
  const int32_t states[6] = {m_opState.load(),   m_enableState.load(), m_homeState.load(),
                             m_loadState.load(), m_xrayState.load(),   m_treatState.load()};
  for (int i = 0; i < 6; ++i) m_stateWires[i]->updateChannels(static_cast<int>(states[i]));
  const Geometry g = geometry();
  // The order must match m_geometryWires. The eleventh geometry value, loadpositionoffset, is not
  // among those published here.
  const float published[10] = {
      g.seatbase, g.rodlength1, g.rodlength2,   g.rodlength3,     g.motorheight,
      g.z0,       g.beamheight, g.beamhorizpos, g.linear2_offset, g.linear3_offset};
  for (int i = 0; i < 10; ++i) m_geometryWires[i]->updateChannels(published[i]);

  const int32_t enable = states[1], homeS = states[2], loadS = states[3], xrayS = states[4],
                treatS = states[5];
  int32_t lamps = 0;
  if (enable == 1) {
    // The latest stage is tested first because earlier latches stay set: at the x-ray position
    // m_loadDone is normally still true, and testing it first would show 0x60 instead of 0x120.
    if (!m_homeDone.load())
      lamps = 0x200;
    else if (m_atTreatPosition.load())
      lamps = 0x40 | 0x20;
    else if (m_correctionReady.load())
      lamps = 0x80 | 0x20;
    else if (m_atXrayPosition.load())
      lamps = 0x100 | 0x20;
    else if (m_loadDone.load())
      lamps = 0x40 | 0x20;
    else if (m_atLoadPosition.load())
      lamps = 0x40 | 0x100;
    else
      lamps = 0x20;
  }
  changeOutputs(LAMPS, lamps);
  // Holding the button, levelling, moving and jogging count as active; a paused stage (4), one at
  // its position (5) and a finished one (7) do not.
  const bool active = oneOf(homeS, {1, 2}) || oneOf(loadS, {1, 2, 3, 6}) ||
                      oneOf(xrayS, {1, 2, 3, 6}) || oneOf(treatS, {1, 3});
  changeOutputs(OUT_ACTIVE, active ? OUT_ACTIVE : 0);
  const bool settling = !m_settleTimer.CheckTimerExpired();
  changeOutputs(OUT_SETTLE | OUT_HOLD, settling ? OUT_SETTLE | OUT_HOLD : 0);
  writeModbusOutputs();

  // The hold state 1 already requests the enable, which gives the drives the hold time to report
  // it before the moving states are checked below.
  if (oneOf(homeS, {1, 2}) || oneOf(loadS, {1, 3}) || oneOf(xrayS, {1, 3, 6}) ||
      oneOf(treatS, {1, 3}))
    enableAll(true);
  if (loadS == 6) writeBool(EN_DIS + 4, true);
  // The drives are switched off while a stage rests at its position. The exception covers a load
  // button pressed while the x-ray stage still stands at 5: load is then 1, and disabling here
  // would undo the enable written just above.
  if ((loadS == 5 || xrayS == 5) && loadS != 1) disableDrives();
  // This comes after the enables so that the disable is the last write while the chair settles.
  if (settling) disableDrives();
  // Homing or moving without all five drives enabled is an error. setOpState(2) then disables the
  // drives and resets the chain from the enable machine down.
  if ((homeS == 2 || loadS == 3 || xrayS == 3 || treatS == 3) && !allDrivesEnabled()) {
    setError(500, "AKD not enabled in moving state");
    setOpState(2);
  }
}

// Only publishes the error, the text before the code; it changes no state. The callers here follow
// it with setOpState(2) to stop the machines.
void chairstate::setError(int code, const std::string& text) {
  subwire("string_in_op_error_description")->updateChannels(text);
  subwire("int_in_op_error_code")->updateChannels(code);
}

// True for a warning as well as for a fault, so either one stops the chain. Drives are named by
// index in the log: a fault on the rotation drive R appears as AKD[3].
bool chairstate::checkDriveFaults() {
  DriveState drives[DRIVES];
  {
    // Copying under the lock keeps channel updates from waiting while the text is built and
    // logged.
    std::lock_guard<std::mutex> guard(m_driveMutex);
    for (int i = 0; i < DRIVES; ++i) drives[i] = m_drives[i];
  }
  std::ostringstream text;
  bool any = false;
  for (int i = 0; i < DRIVES; ++i)
    for (int32_t code : drives[i].faults)
      if (code != 0) {
        text << "Fault on AKD[" << i << "]: " << code << "\n";
        any = true;
      }
  for (int i = 0; i < DRIVES; ++i)
    for (int32_t code : drives[i].warnings)
      if (code != 0) {
        text << "Warning on AKD[" << i << "]: " << code << "\n";
        any = true;
      }
  // Runs once per stop, not every 5 ms: the op machine goes to 2 on true and does not call this
  // again until it is back in 0.
  if (any) logMessage(text.str());
  return any;
}

// The lock is held over the whole loop, so the five flags belong to one moment. The checks that
// follow work the same way.
bool chairstate::allDrivesEnabled() const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (const DriveState& d : m_drives)
    if (!d.enabled) return false;
  return true;
}

bool chairstate::allDrivesHomeComplete() const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (const DriveState& d : m_drives)
    if (!d.homeComplete) return false;
  return true;
}

bool chairstate::anyDriveHoming() const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (const DriveState& d : m_drives)
    if (d.homing) return true;
  return false;
}

bool chairstate::anyDriveMoving() const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (const DriveState& d : m_drives)
    if (d.moving) return true;
  return false;
}

bool chairstate::allDrivesInPosition() const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (const DriveState& d : m_drives)
    if (!d.inPosition) return false;
  return true;
}

// Index 4, the lateral drive X, is left out because the load and x-ray moves run only the first
// four drives.
bool chairstate::allDrivesExceptXInPosition() const {
  std::lock_guard<std::mutex> guard(m_driveMutex);
  for (int k = 0; k < 4; ++k)
    if (!m_drives[k].inPosition) return false;
  return true;
}

// --- op ------------------------------------------------------------------------

void chairstate::processOpState() {
  switch (m_opState.load()) {
    case 0:
      // The fault check comes before the chain is stepped, so no machine below can start a move in
      // a step that found a fault.
      if (checkDriveFaults())
        setOpState(2);
      else
        processEnableState();
      break;
    case 2:
      if (m_clearErrorRequested.load()) {
        setOpState(0);
        m_clearErrorRequested.store(false);
      }
      break;
    default:
      setError(400, "processOpState() unknown state");
      setOpState(2);
  }
}

void chairstate::setOpState(int32_t s) {
  const int32_t previous = m_opState.load();
  switch (s) {
    case 0:
      // Only a return from the error state cycles the enables, off and then on, for all the
      // drives.
      if (previous == 2) {
        enableAll(false);
        enableAll(true);
      }
      break;
    case 2:
      // Only the change from 0 disables the drives and resets the chain; a repeated call while
      // already in 2 does neither.
      if (previous == 0) {
        disableDrives();
        setEnableState(0);
      }
      break;
    default:
      setError(420, "setOpState() unknown state");
      setOpState(2);
  }
  m_opState.store(s);
}

// --- enable ---------------------------------------------------------------------

void chairstate::processEnableState() {
  switch (m_enableState.load()) {
    case 0:
      // The enable input wins. Without it, state 2 is reached only at the treatment position with
      // a start requested; nothing below is stepped there and the lamps stay dark.
      if (input(IN_ENABLE))
        setEnableState(1);
      else if (m_atTreatPosition.load() && m_startRequested.load())
        setEnableState(2);
      break;
    case 1:
      if (!input(IN_ENABLE))
        setEnableState(0);
      else
        processHomeState();
      break;
    case 2:
      if (input(IN_ENABLE)) setEnableState(1);
      break;
    default:
      setError(402, "processEnableState() unknown state");
      setOpState(2);
  }
}

void chairstate::setEnableState(int32_t s) {
  switch (s) {
    case 0:
      // Starts a cascade that takes home, load, x-ray and treat to 0 in turn. The latches survive
      // it, so after the enable returns each machine picks up its finished stage again, one step
      // per machine.
      setHomeState(0);
      break;
    case 1:
    case 2:
      break;
    default:
      setError(422, "setEnableState() unknown state");
      setOpState(2);
  }
  m_enableState.store(s);
}

// --- home -----------------------------------------------------------------------

void chairstate::processHomeState() {
  switch (m_homeState.load()) {
    case 0:
      // A latched homing is taken over without moving the drives. The previous state is then 0, so
      // setHomeState(3) leaves the load latches alone.
      if (m_homeDone.load())
        setHomeState(3);
      else if (input(IN_HOME))
        setHomeState(1);
      break;
    case 1:
      // The timer is tested first, so a button released in the very step the hold time ends still
      // counts as held.
      if (m_holdTimer.CheckTimerExpired())
        setHomeState(2);
      else if (!input(IN_HOME))
        setHomeState(0);
      break;
    case 2:
      // Completion is not judged while any drive is homing. If none is homing but one is not
      // complete, the machine stays here.
      if (anyDriveHoming()) break;
      if (allDrivesHomeComplete()) setHomeState(3);
      break;
    case 3:
      processLoadState();
      break;
    default:
      setError(401, "processHomeState() unknown state");
      setOpState(2);
  }
}

void chairstate::setHomeState(int32_t s) {
  const int32_t previous = m_homeState.load();
  switch (s) {
    case 0:
      setLoadState(0);
      break;
    case 1:
      m_holdTimer.ResetTimer();
      break;
    case 2:
      home();
      break;
    case 3:
      // Only a homing that has just run clears the load latches, since the chair has left any
      // earlier load position.
      if (previous == 2) {
        m_loadDone.store(false);
        m_atLoadPosition.store(false);
        m_settleTimer.ResetTimer();
        m_homeDone.store(true);
      }
      break;
    default:
      setError(421, "setHomeState() unknown state");
      setOpState(2);
  }
  m_homeState.store(s);
}

// --- load -----------------------------------------------------------------------

// The load and the x-ray stage step alike: 0 waits for the button (or
// takes a finished stage or a reached position over), 1 holds it for the
// hold time, 2 levels, 3 moves, 4 pauses while the button is released,
// 5 is at the position with the jog outputs armed, 6 jogs, 7 is done and
// steps the next stage.
void chairstate::processStage(const Stage& stage) {
  const auto set = [&](int32_t s) { (this->*stage.set)(s); };
  switch ((this->*stage.state).load()) {
    case 0:
      // Done is tested before the position because the position latch stays set when a stage
      // finishes; the other order would send a finished stage back to 5.
      if ((this->*stage.done).load())
        set(7);
      else if ((this->*stage.atPosition).load())
        set(5);
      else if (input(stage.button))
        set(1);
      break;
    case 1:
      if (m_holdTimer.CheckTimerExpired())
        set(2);
      else if (!input(stage.button))
        set(0);
      break;
    case 2:
      changeOutputsLocked(OUT_HOLD, 0);
      if (!input(stage.button)) set(4);
      if (!anyDriveMoving()) {
        // Levelling is judged by drives 2 and 3 alone; the position of drive 1 is not asked for.
        const DriveState two = drive(1), three = drive(2);
        if (two.inPosition && three.inPosition) set(3);
      }
      break;
    case 3:
      if (!input(stage.button)) set(4);
      if (!anyDriveMoving() && allDrivesExceptXInPosition()) set(5);
      break;
    case 4:
      changeOutputsLocked(0, OUT_HOLD);
      // Resuming goes through 2, so the chair is levelled again before the move is repeated.
      if (input(stage.button)) set(2);
      break;
    case 5:
      // Clearing these bits on every step at rest is what ends a jog: releasing the button leads
      // from 6 to 5, and the next step drops the outputs.
      changeOutputsLocked(stage.jogOutputs, 0);
      if (input(IN_JOGS)) set(6);
      if (stage.skip && input(stage.skip)) set(7);
      break;
    case 6:
      if (input(IN_JOG_A))
        changeOutputsLocked(0, stage.jogs[0]);
      else if (input(IN_JOG_B))
        changeOutputsLocked(0, stage.jogs[1]);
      else if (input(IN_JOG_C))
        changeOutputsLocked(0, stage.jogs[2]);
      else if (input(IN_JOG_D))
        changeOutputsLocked(0, stage.jogs[3]);
      else
        set(5);
      break;
    case 7:
      // While this stage's own button is down it restarts and the next stage is not stepped.
      if (input(stage.button))
        set(1);
      else
        (this->*stage.next)();
      break;
    default:
      setError(stage.error, stage.errorText);
      setOpState(2);
  }
}

void chairstate::processLoadState() {
  // At the load position the x-ray button finishes the stage.
  static const Stage load{&chairstate::m_loadState,
                          &chairstate::setLoadState,
                          &chairstate::processXrayState,
                          IN_LOAD,
                          &chairstate::m_loadDone,
                          &chairstate::m_atLoadPosition,
                          IN_XRAY,
                          0x2 | 0x4 | 0x10 | 0x8,
                          {0x2, 0x4, 0x1 | 0x10, 0x1 | 0x8},
                          403,
                          "processLoadState() unknown state"};
  // An x-ray button held at the load position does two things: one step takes load from 5 to 7,
  // and the next, with x-ray at 0, finds the button still down and starts its hold time.
  processStage(load);
}

void chairstate::setLoadState(int32_t s) {
  const int32_t previous = m_loadState.load();
  switch (s) {
    case 0:
      setXrayState(0);
      break;
    case 1:
      m_holdTimer.ResetTimer();
      break;
    case 2:
    case 3:
      // A new move makes this stage's latches and all later ones untrue. State 1 leaves them
      // alone, so a button released before the hold time ends goes 1, 0, 7 and loses nothing.
      for (std::atomic<bool>* latch : {&m_loadDone, &m_correctionReady, &m_atLoadPosition,
                                       &m_atXrayPosition, &m_atTreatPosition})
        latch->store(false);
      setXrayState(0);
      if (s == 2) {
        level();
      } else {
        // Task 0 goes to drives 1, 2, 3 and R. Their moving flags are set along with it, so the
        // next step does not take the old idle state for a finished move.
        runTask(0, 4);
        setMovingFlags(0, 3);
      }
      break;
    case 4:
    case 6:
      break;
    case 5:
      // Only arrival from a move latches the position and starts settling; coming back from a jog
      // (6) or after a reset (0) does not.
      if (previous == 3) {
        m_settleTimer.ResetTimer();
        m_atLoadPosition.store(true);
      }
      break;
    case 7:
      if (previous == 5) m_loadDone.store(true);
      break;
    default:
      setError(423, "setLoadState() unknown state");
      setOpState(2);
  }
  m_loadState.store(s);
}

// --- x-ray ----------------------------------------------------------------------

void chairstate::processXrayState() {
  static const Stage xray{&chairstate::m_xrayState,
                          &chairstate::setXrayState,
                          &chairstate::processTreatState,
                          IN_XRAY,
                          &chairstate::m_correctionReady,
                          &chairstate::m_atXrayPosition,
                          0,
                          0x800 | 0x1000 | 0x2 | 0x4,
                          {0x2, 0x4, 0x800, 0x1000},
                          404,
                          "processXrayState() unknown state"};
  // With no finishing input, this stage gets to 7 from 0 once m_correctionReady is set.
  processStage(xray);
}

void chairstate::setXrayState(int32_t s) {
  const int32_t previous = m_xrayState.load();
  switch (s) {
    case 0:
      setTreatState(0);
      break;
    case 1:
      m_holdTimer.ResetTimer();
      break;
    case 2:
    case 3:
      // The load latches are kept, so after a reset in mid-move load returns to 7 and x-ray waits
      // at 0 for its button.
      for (std::atomic<bool>* latch : {&m_correctionReady, &m_atXrayPosition, &m_atTreatPosition})
        latch->store(false);
      if (s == 2) {
        level();
      } else {
        runTask(1, 4);
        setMovingFlags(0, 3);
      }
      break;
    case 4:
    case 6:
      break;
    case 5:
      if (previous == 3) {
        m_settleTimer.ResetTimer();
        m_atXrayPosition.store(true);
      }
      break;
    case 7:
      // Runs on each entry, also when a reset chain takes a ready correction over, so the
      // correction is loaded before the treat machine can start its move.
      loadCorrection();
      break;
    default:
      setError(424, "setXrayState() unknown state");
      setOpState(2);
  }
  m_xrayState.store(s);
}

// --- treat ----------------------------------------------------------------------

void chairstate::processTreatState() {
  switch (m_treatState.load()) {
    case 0:
      if (m_atTreatPosition.load())
        setTreatState(5);
      else if (input(IN_TREAT))
        setTreatState(1);
      break;
    case 1:
      // There is no levelling state here: the hold time leads straight from 1 to 3.
      if (m_holdTimer.CheckTimerExpired())
        setTreatState(3);
      else if (!input(IN_TREAT))
        setTreatState(0);
      break;
    case 3:
      changeOutputsLocked(OUT_HOLD, 0);
      if (!input(IN_TREAT)) setTreatState(4);
      // Unlike the load and x-ray moves, this one includes X, so all five drives must be in
      // position.
      if (!anyDriveMoving() && allDrivesInPosition()) setTreatState(5);
      break;
    case 4:
      changeOutputsLocked(0, OUT_HOLD);
      // Entering 3 again issues the whole task again, without levelling first.
      if (input(IN_TREAT)) setTreatState(3);
      break;
    case 5:
      break;
    default:
      setError(405, "processTreatState() unknown state");
      setOpState(2);
  }
}

void chairstate::setTreatState(int32_t s) {
  const int32_t previous = m_treatState.load();
  switch (s) {
    case 0:
      break;
    case 1:
      m_holdTimer.ResetTimer();
      break;
    case 3:
      m_atTreatPosition.store(false);
      runTask(10, DRIVES);
      setMovingFlags(0, DRIVES - 1);
      break;
    case 4:
      break;
    case 5:
      if (previous == 3) {
        m_settleTimer.ResetTimer();
        m_atTreatPosition.store(true);
      }
      logMessage("TREAT COMPLETE!!!\n\n");
      // The start request is used up here. After that, dropping the enable input leads to enable
      // state 0, not 2, until a new start is requested.
      m_startRequested.store(false);
      break;
    default:
      setError(425, "setTreatState() unknown state");
      setOpState(2);
  }
  m_treatState.store(s);
}

}  // namespace interpreter_X5
