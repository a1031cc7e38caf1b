/*
 * Runs a PID loop between two channels. The factory reads the attributes into a pidstate, and the
 * loop object copies it and creates one sub-wire per tunable value. Process values arrive through
 * clientUpdateConst and tuning through serviceSetConst; both only store into the shared atomic
 * record, which processTimer reads on the worker to compute and write the output. initialize must
 * come before start for a tick to be scheduled, and a start after a stop builds a new worker and
 * schedules the tick again.
 */
#include "idevices/pidcontrol.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/active_object.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/operatorrecord.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

const char* const kKind = "pidcontrol";

// Constructing this object at static initialisation registers the kind, so no other code has to
// name the class. The factory answers a list, here with a single IDevice.
const interpreterdevice::activekindregistration s_pidKind(
    kKind, [](channels::channelTable& channels, const std::string& name, const XMLNode& node) {
      return idevicelist{pidcontrol::createpidcontrol(channels, name, node)};
    });

// Present attributes must parse; a missing optional one leaves target as it is.
template <typename T>
void readAttribute(const XMLNode& node, const std::string& attribute, std::atomic<T>& target,
                   const std::string& deviceName, bool required) {
  const char* text = node.getAttribute(attribute.c_str());
  if (text == nullptr) {
    if (required)
      logException(std::string("error: ") + kKind + " " + attribute +
                   " attribute not defined in: " + deviceName);
    return;
  }
  T value{};
  if (!util::fromString<T>(text, value))
    logException(std::string("error: ") + kKind + " xml parsing error: " + deviceName);
  target.store(value);
}

}  // namespace

// --- the loop record ---------------------------------------------------------

pidstate& pidstate::operator=(const pidstate& other) {
  // Atomics cannot be copied as a whole, so each field is loaded and stored by itself; a field
  // added to pidstate must be added here too, or the loop starts with its default. If other is
  // being written meanwhile, the copy may mix old and new values.
  setpoint.store(other.setpoint.load());
  pv.store(other.pv.load());
  error.store(other.error.load());
  integral.store(other.integral.load());
  derivative.store(other.derivative.load());
  previousError.store(other.previousError.load());
  Kp.store(other.Kp.load());
  Ki.store(other.Ki.load());
  Kd.store(other.Kd.load());
  period.store(other.period.load());
  output.store(other.output.load());
  outputMin.store(other.outputMin.load());
  outputMax.store(other.outputMax.load());
  enabled.store(other.enabled.load());
  return *this;
}

bool pidstate::update() {
  const float e = setpoint.load() - pv.load();
  if (std::isnan(e)) return false;
  const float dt = period.load();
  const float low = outputMin.load();
  const float high = outputMax.load();
  error.store(e);
  // The integral itself is held within the output limits.
  float i = integral.load() + e * dt;
  // With limits 0 to 10, an integral of 9.5, an error of 8 and a period of 0.1 s, the sum 10.3 is
  // held at 10. The clamp comes before Ki is applied, so with Ki 0.5 the integral term reaches at
  // most 5.
  if (i < low) {
    i = low;
  } else if (i > high) {
    i = high;
  }
  integral.store(i);
  // On the error, so a set-point change gives a derivative kick.
  const float d = (e - previousError.load()) / dt;
  // previousError starts at 0, so the first step sees the whole error as change: an error of 2 at
  // 0.1 s gives a derivative of 20.
  derivative.store(d);
  // With Kp 2, Ki 0.5, Kd 0.1, error 8, integral 10 and derivative 10 this is 16 + 5 + 1 = 22,
  // which an upper limit of 10 then cuts to 10.
  float out = Kp.load() * e + Ki.load() * i + Kd.load() * d;
  if (out < low) {
    out = low;
  } else if (out > high) {
    out = high;
  }
  output.store(out);
  previousError.store(e);
  return true;
}

// --- the IDevice ---------------------------------------------------------------

ideviceptr pidcontrol::createpidcontrol(channels::channelTable& channels, const std::string& name,
                                        const XMLNode& node) {
  channelPtr pv;
  channelPtr output;
  util::getInputChannel(node, "pvChannel", channels, pv, kKind, name);
  util::getInputChannel(node, "outputChannel", channels, output, kKind, name);
  pidstate state;
  readAttribute(node, "period", state.period, name, true);
  readAttribute(node, "Kp", state.Kp, name, true);
  readAttribute(node, "Ki", state.Ki, name, true);
  readAttribute(node, "Kd", state.Kd, name, true);
  readAttribute(node, "outputMin", state.outputMin, name, false);
  readAttribute(node, "outputMax", state.outputMax, name, false);
  readAttribute(node, "enabled", state.enabled, name, false);
  // The law divides by the period and the timer counts it in milliseconds.
  const float period = state.period.load();
  // Written as a negated comparison so that NaN is refused as well; period <= 0 would be false for
  // NaN and let it through.
  if (!(period > 0.0f) || !std::isfinite(period))
    logException(std::string("error: ") + kKind + " xml parsing error: " + name);
  return std::make_shared<pidcontrol>(name, pv, output, state);
}

pidcontrol::pidcontrol(const std::string& name, const channelPtr& pv, const channelPtr& output,
                       const pidstate& state)
    : interpreterdevice(name, PIDCONTROL),
      m_owner(this),
      m_state(state),
      m_worker(new vantor::active_object(1)),
      m_pv(pv),
      m_output(output) {
  m_pv->addClientHandler(this);
  // These names are the keys that publishValues looks up and serviceSetConst compares with, so a
  // renamed wire must change in all three places.
  m_wireMap["analog_out_setpoint"] =
      std::make_shared<pidcontrol>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap["analog_out_kp"] =
      std::make_shared<pidcontrol>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap["analog_out_ki"] =
      std::make_shared<pidcontrol>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap["analog_out_kd"] =
      std::make_shared<pidcontrol>(KEL_ChannelAnalog, KEL_ChannelOut, this);
  m_wireMap["digital_out_enabled"] =
      std::make_shared<pidcontrol>(KEL_ChannelDigital, KEL_ChannelOut, this);
}

// A sub-wire leaves m_worker, m_pv and m_output null. Methods that use them must first check that
// m_owner is this object, or reach the loop through m_owner.
pidcontrol::pidcontrol(KELChannelDataType type, KELChannelDataDirection direction,
                       pidcontrol* owner)
    : interpreterdevice(type, direction, PIDCONTROL), m_owner(owner) {}

pidcontrol::~pidcontrol() {
  // The tick must not outlive the record and channels it reads.
  m_worker.reset();
  // The pv channel may outlive this loop.
  if (m_pv) m_pv->removeClientHandler(this);
}

bool pidcontrol::initialize() {
  if (m_owner != this || m_initialized) return true;
  // Guards the unit conversion below: a second pass would turn 100 ms, already stored as 0.1 s,
  // into 0.0001 s.
  m_initialized = true;
  logMessage("[pidcontrol] initializing");
  const float periodMs = m_state.period.load();
  const float longest = static_cast<float>(std::numeric_limits<uint32_t>::max());
  // The largest uint32_t rounds up to 4294967296 as a float, and casting a float that large would
  // be undefined, hence the comparison first. The cast drops fractions: 250.7 ms sets the timer to
  // 250, while the law counts with 0.2507 s.
  m_timer.ResetTimerExpiration(periodMs >= longest ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(periodMs));
  m_state.period.store(periodMs / 1000.0f);
  scheduleTick();
  return true;
}

void pidcontrol::scheduleTick() {
  // The timer is looked at only on these ticks, so a step may come somewhat after its period ends;
  // the law still uses the configured period, not the time elapsed.
  m_worker->schedule([this] { processTimer(); }, std::chrono::milliseconds(10));
}

bool pidcontrol::start() {
  if (m_owner != this) return true;
  logMessage("[pidcontrol] starting");
  // A start while the loop runs skips the worker and only publishes the tuning again.
  if (!m_started) {
    m_started = true;
    if (m_stopped) {
      // A stopped worker takes no work any more: a restart needs a new one.
      m_stopped = false;
      m_worker.reset(new vantor::active_object(1));
      // The tick that initialize scheduled went with the old worker, so the new one needs its own.
      if (m_initialized) scheduleTick();
    }
    // The worker is not running yet, so the timer is still the caller's.
    m_timer.ResetTimer();
    m_worker->start();
  }
  publishValues();
  return true;
}

bool pidcontrol::stop() {
  if (m_owner == this) {
    // The tick writes the output channel of another device, which may go
    // once this returns.
    m_worker->releaseWork();
    m_worker->join();
    m_started = false;
    m_stopped = true;
  }
  return true;
}

void pidcontrol::publishValues() {
  const pidstate& s = m_owner->m_state;
  m_owner->subwire("analog_out_setpoint")->updateChannels(s.setpoint.load());
  m_owner->subwire("analog_out_kp")->updateChannels(s.Kp.load());
  m_owner->subwire("analog_out_ki")->updateChannels(s.Ki.load());
  m_owner->subwire("analog_out_kd")->updateChannels(s.Kd.load());
  m_owner->subwire("digital_out_enabled")->updateChannels(s.enabled.load() != 0);
}

void pidcontrol::processTimer() {
  // Checked before the timer, so a disabled loop changes nothing in the record: integral and
  // previousError keep their last values, and the loop resumes from them when enabled.
  if (m_state.enabled.load() == 0) return;
  if (!m_timer.CheckAndReset()) return;
  // Without a valid error nothing is written, and the output channel keeps its last value.
  if (!m_state.update()) return;
  try {
    // A write the channel refuses (limits, type) leaves it as it was. The
    // loop's own output is no client's: not kept, and no file written each
    // period.
    operatorrecord::serverwrite own;
    m_output->setFloatValue(m_state.output.load());
  } catch (const std::string&) {
  }
}

void pidcontrol::clientUpdateConst(const channels::channel& c) {
  if (m_owner != this || c.wireName() != m_pv->wireName()) return;
  try {
    m_state.pv.store(c.floatValue());
  } catch (const std::string&) {
    // Not an analog value: the last process value stays.
  }
}

void pidcontrol::serviceSetConst(const channels::channel& c) {
  // Client writes concern the sub-wires' channels, whose own m_state is unused; the record the
  // worker reads is the owner's.
  pidcontrol& loop = *m_owner;
  pidstate& s = loop.m_state;
  const std::string wireName = c.wireName();
  const VantorDDS::PropertyValue written = c.setPoint();
  if (wireName == "analog_out_setpoint") {
    s.setpoint.store(written.floatValue());
  } else if (wireName == "analog_out_kp") {
    s.Kp.store(written.floatValue());
    loop.writeParameter("Kp", s.Kp.load());
  } else if (wireName == "analog_out_ki") {
    s.Ki.store(written.floatValue());
    loop.writeParameter("Ki", s.Ki.load());
  } else if (wireName == "analog_out_kd") {
    s.Kd.store(written.floatValue());
    loop.writeParameter("Kd", s.Kd.load());
  } else if (wireName == "digital_out_enabled") {
    s.enabled.store(written.booleanValue() ? 1u : 0u);
    loop.writeParameter("enabled", s.enabled.load());
  }
  std::shared_ptr<wire> sub;
  // Passes the accepted value back to the sub-wire's channels, so that their readers see it. A
  // name without a sub-wire is ignored.
  if (loop.subwire(wireName, sub)) sub->updateChannels(written);
}

bool pidcontrol::keepsClientWrites(const channels::channel& c) const {
  return c.wireName() == "analog_out_setpoint";
}

void pidcontrol::writeParameter(const std::string& attribute, float value) {
  // A stream's default precision is six significant digits: a gain of 0.12345678 is saved as
  // 0.123457, while the running loop keeps the full float.
  std::ostringstream text;
  text << value;
  saveParameter(attribute, text.str());
}

void pidcontrol::writeParameter(const std::string& attribute, uint32_t value) {
  std::ostringstream text;
  text << value;
  saveParameter(attribute, text.str());
}

void pidcontrol::saveParameter(const std::string& attribute, const std::string& text) {
  const std::string description = std::string(kKind) +
                                  " parameter to XML configuration: " + name() + ", " + attribute +
                                  ", " + text;
  // A failed save is only logged; the new value stays in force in the running loop.
  if (engineX5::replaceXMLAttribute(name(), attribute, text)) {
    logMessage(std::string("[") + kKind + "]" + " Success writing " + description);
  } else {
    logMessage(std::string("[") + kKind + "]" + " Error writing " + description);
  }
}

}  // namespace interpreter_X5
