/*
 * Links three channels of other devices with four sub-wires and derives an alarm from two of them.
 * An update of an input arrives in clientUpdateConst, which copies it to its sub-wire and, for the
 * flow command and readback, evaluates the alarm again. A client write takes the opposite path: it
 * reaches serviceSetConst of a sub-wire, which sets the owner's input channel. The sub-wires are
 * objects of the same class that have an owner but no inputs of their own.
 */
#include "instruments/flow/tkw8.h"

#include <cmath>
#include "LogQueue.h"

#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_tkw8Kind("tkw8", [](channels::channelTable& channels,
                                                                const std::string& name,
                                                                const XMLNode& node) {
  return idevicelist{tkw8::createtkw8(channels, name, node)};
});

// Positions in m_inputs; they must match the attribute order in createtkw8.
enum InputIndex { kCommand = 0, kReadback = 1, kPurge = 2 };

const char* const kFlowOut = "analog_out_flow";
const char* const kPurgeOut = "digital_out_purge";
const char* const kFlowIn = "analog_in_flow";
const char* const kAlarmIn = "digital_in_alarm";

// Stands in for both thresholds when neither is given: a command of 2 then tolerates a deviation
// of about 3000000, so in practice the zero command is what raises the alarm.
const float kWideTolerance = 1000000.0f;

// A channel that never had a value reads as 0.
float analogValue(const channels::channel& c) {
  if (c.value()._d() == VantorDDS::kind::None) return 0.0f;
  return c.floatValue();
}

}  // namespace

ideviceptr tkw8::createtkw8(channels::channelTable& channels, const std::string& name,
                            const XMLNode& node) {
  std::vector<channels::channelPtr> inputs;
  for (const char* attribute : {"flow_cmd", "flow_rdbk", "purge_cmd"}) {
    const char* channelName = node.getAttribute(attribute);
    if (channelName == nullptr) {
      logException("error - required tkw8 attribute: " + std::string(attribute) +
                   "not defined in: " + name);
    }
    auto it = channels.find(channelName);
    if (it == channels.end()) {
      logException("error - tkw8 input channel name: " + std::string(channelName) +
                   " does not exist in table");
    }
    inputs.push_back(it->second);
  }
  const char* pct = node.getAttribute("threshold_pct");
  const char* fixed = node.getAttribute("threshold_fixed");
  float thresholdPct = kWideTolerance;
  float thresholdFixed = kWideTolerance;
  // The thresholds come as a pair: both or neither, one alone is an error.
  if (pct != nullptr && fixed != nullptr) {
    thresholdPct = util::stringToValue<float>(pct);
    thresholdFixed = util::stringToValue<float>(fixed);
  } else if (pct != nullptr) {
    logException("error - required tkw8 attribute pair: threshold_fixed not defined in: " + name);
  } else if (fixed != nullptr) {
    logException("error - required tkw8 attribute pair: threshold_pct not defined in: " + name);
  }
  return std::make_shared<tkw8>(name, inputs, thresholdPct, thresholdFixed);
}

tkw8::tkw8(const std::string& name, const std::vector<channels::channelPtr>& inputs,
           float threshold_pct, float threshold_fixed)
    : interpreterdevice(name, TKW8),
      m_thresholdPct(threshold_pct),
      m_thresholdFixed(threshold_fixed) {
  if (inputs.size() != 3) logException("error - required tkw8 attributes are missing");
  // Its writes go on to the command channels, so wait on their devices: a
  // lane of its own.
  setWriteLane(this);
  m_inputs = inputs;
  m_wireMap[kFlowOut] = std::make_shared<tkw8>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap[kPurgeOut] = std::make_shared<tkw8>(KEL_ChannelDigital, KEL_ChannelOut, this);
  m_wireMap[kFlowIn] = std::make_shared<tkw8>(KEL_ChannelAnalog, KEL_ChannelIn, this);
  m_wireMap[kAlarmIn] = std::make_shared<tkw8>(KEL_ChannelDigital, KEL_ChannelIn, this);
  // Registration comes last because an update may arrive from then on and needs the inputs and
  // sub-wires in place.
  if (ideviceActive()) {
    for (const channels::channelPtr& c : m_inputs) c->addClientHandler(this);
    m_registered = true;
  }
}

tkw8::tkw8(KELChannelDataType type, KELChannelDataDirection direction, tkw8* owner)
    : interpreterdevice(type, direction, TKW8), m_owner(owner) {}

// The inputs were given a plain pointer to this object, so it must be taken back before the object
// goes. Sub-wires never registered and skip this.
tkw8::~tkw8() {
  if (m_registered) {
    for (const channels::channelPtr& c : m_inputs) c->removeClientHandler(this);
  }
}

bool tkw8::alarm() const {
  std::lock_guard<std::recursive_mutex> guard(m_evaluation);
  return m_alarm;
}

// threshold_pct is a plain factor, not a percentage: with command 10, factor 0.05 and fixed part
// 0.1 the tolerance is 0.6, so 10.5 passes and 10.7 does not. A NaN readback fails the comparison
// and counts as a mismatch.
bool tkw8::withinTolerance(float command, float readback) const {
  return std::fabs(command - readback) <= std::fabs(command * m_thresholdPct + m_thresholdFixed);
}

// Raising and clearing are not mirror images: a zero command or a mismatch raises the alarm, while
// clearing needs a command above zero and a match. An input without a value reads as 0, so an
// evaluation before the first command raises it. With command 0 and a readback out of tolerance
// both reasons are logged.
void tkw8::evaluateAlarm() {
  std::lock_guard<std::recursive_mutex> guard(m_evaluation);
  const float command = analogValue(*m_inputs[kCommand]);
  const float readback = analogValue(*m_inputs[kReadback]);
  if (!m_alarm) {
    if (command == 0.0f) {
      logMessage("[tkw8] - flow command is zero - ALARM state ACTIVATED");
      m_alarm = true;
    }
    if (!withinTolerance(command, readback)) {
      logMessage("[tkw8] - flow command and readback do not match - ALARM state ACTIVATED");
      m_alarm = true;
    }
  } else if (command > 0.0f && withinTolerance(command, readback)) {
    logMessage("[tkw8] - ALARM state DEACTIVATED");
    m_alarm = false;
  }
  // Published on every evaluation, changed or not, and still under the lock, so that a concurrent
  // evaluation cannot publish an older result last.
  m_wireMap[kAlarmIn]->updateChannels(m_alarm);
}

void tkw8::clientUpdateConst(const channels::channel& c) {
  const int index = channelindex(c.name());
  // The name gives the index, but the update counts only if it comes from the very channel object
  // held as that input.
  if (index < 0 || &c != m_inputs[static_cast<size_t>(index)].get()) return;
  switch (index) {
    case kCommand:
      m_wireMap[kFlowOut]->updateChannels(c);
      evaluateAlarm();
      break;
    case kReadback:
      m_wireMap[kFlowIn]->updateChannels(c);
      evaluateAlarm();
      break;
    // The purge command is mirrored but plays no part in the alarm.
    case kPurge:
      m_wireMap[kPurgeOut]->updateChannels(c);
      break;
    default:
      break;
  }
}

// Runs on the sub-wire, so the inputs are reached through the owner. Writes to the readback or
// alarm sub-wire, or to the device itself, which has no owner, end in the error line.
void tkw8::serviceSetConst(const channels::channel& c) {
  const std::string wireName = c.wireName();
  if (m_owner != nullptr && wireName == kFlowOut) {
    m_owner->m_inputs[kCommand]->setFloatValue(c.setPoint().floatValue());
  } else if (m_owner != nullptr && wireName == kPurgeOut) {
    m_owner->m_inputs[kPurge]->setBooleanValue(c.setPoint().booleanValue());
  } else {
    devctl::QueueLogLines(devctl::kLogStdout, "TKW8: error\n");
  }
}

}  // namespace interpreter_X5
