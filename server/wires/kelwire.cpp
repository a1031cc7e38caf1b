// A device wire's own part: the node's handler (statuses, alerts, updates
// passed on to the sub-wires), the write gate on the device's lane, the
// status timer and the link's loss and return. The device record is
// kelwirerecord.cpp's, the wire's part in a restore kelwirerestore.cpp's.

#include "wires/kelwire.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>

#include "KELBoard.h"
#include "KELDeviceRecords.h"
#include "KELDeviceX5.h"
#include "KELShutdown.h"
#include "KELTimer.h"
#include "KELWriteVerdict.h"
#include "KELXML.h"
#include "core/PropertyChannel.h"
#include "core/interpreterlog.h"
#include "core/util.h"
#include "wires/kelwireinternal.h"

namespace interpreter_X5 {

namespace {

const uint64_t kStatusSeen = uint64_t(1) << 32;
const char* const kConfigurationFileError = "Error - could not process XML configuration file";

// The networked device a node is reached through: the outermost one above
// it or itself.
KELDeviceX5* linkOf(KELHardware* device) {
  KELDeviceX5* link = nullptr;
  for (KELHardware* node = device; node; node = node->parent())
    if (auto* x = dynamic_cast<KELDeviceX5*>(node)) link = x;
  return link;
}

}  // namespace

std::string secondsText(unsigned long ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lu", ms % 1000);
    std::string f(fraction);
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + " s";
}

const char* const kMayStillApply = "the device may still apply it";

namespace kelwireinternal {
thread_local const void* t_writingAgain = nullptr;
}  // namespace kelwireinternal

using kelwireinternal::t_writingAgain;

namespace {

using Clock = std::chrono::steady_clock;

// The networked device a gate's write goes through and when the gate took
// the write, while it applies it: an unanswered command names the device,
// its deadline and how long the write waited. Whether a command of this
// write (not one nested in it) went out unanswered.
struct gatewrite {
  const KELHardware* link;
  Clock::time_point began;
  bool unanswered = false;
};
thread_local gatewrite* t_write = nullptr;

struct linkscope {
  explicit linkscope(const KELHardware* link) : m_write{link, Clock::now()}, m_outer(t_write) {
    t_write = &m_write;
  }
  ~linkscope() { t_write = m_outer; }
  gatewrite m_write;
  gatewrite* const m_outer;
};

// "2.0 s".
std::string tenths(std::chrono::milliseconds ms) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.1f s", ms.count() / 1000.0);
  return figure;
}

// A command that went out and was not answered: how it ended (its deadline
// after it went, its connection failing, the stop) and how long the write
// waited in all, whatever held it up before its command went.
std::string noAnswer(const KEL_Return& result) {
  std::string text = "no answer";
  if (t_write != nullptr) t_write->unanswered = true;
  if (t_write == nullptr || t_write->link == nullptr)
    return text + "; " + kMayStillApply;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_write->began);
  text += std::string(" from ") + t_write->link->deviceName();
  const auto* x5 = dynamic_cast<const KELDeviceX5*>(t_write->link);
  const std::chrono::milliseconds deadline(x5 ? x5->CommsTimeout().msec() : 0);
  // A stop gives a call in flight a grace of its own, shorter than the
  // device's deadline.
  if (KELGivenUpAtStop(result) || (KELShutdown::Begun() && waited < deadline)) {
    text += " before the server stopped";
  } else if (KELUnansweredAtDeadline(result) && deadline.count() > 0) {
    // The deadline counts from the command's going out, which may have
    // waited for the connection.
    text += " in the " + secondsText(deadline.count()) + " after its command went out";
  } else {
    text += ", its connection failed";
  }
  return text + " (the write waited " + tenths(waited) + "); " + kMayStillApply;
}

}  // namespace

std::string commandFailure(const KEL_Return& result) {
  const std::string code = std::to_string(static_cast<int>(result.Status));
  const std::string text = util::trimmedEnd(result.Message);
  // A board error without a text of its own carries "ERROR: <code>": the
  // code is said in words.
  if (text.empty() || text == "ERROR: " + code) {
    const char* words = KELErrorWords(result.Status);
    return code + " " + (words ? words : "(no text came with the code)");
  }
  return code + " " + text;
}

std::string commandReason(const KEL_Return& result) {
  if (result.Status == None) return "the device did not take the command";
  if (KELUnanswered(result)) return noAnswer(result);
  // Caught by a stop before it went: said without its code.
  if (result.Status == KEL_Timeout && result.Message == KELNotSentAtStop) return result.Message;
  // Refused unsent: the library's text says why (the device not reachable).
  if (result.Status == KEL_NoDevice && !util::trimmedEnd(result.Message).empty()) {
    const std::string text = util::trimmedEnd(result.Message);
    // A model call without a connected client: the library's text names
    // no device.
    if (text != "Client not initialized.") return text;
    const KELHardware* device = t_write && t_write->link ? t_write->link : result.Source;
    const std::string name = device ? device->deviceName() : "";
    return (name.empty() ? std::string("the device") : name) + " is not connected (" +
           commandFailure(result) + ")";
  }
  return commandFailure(result);
}

std::string commandRefusal(const std::string& what, bool answered, const KEL_Return& result) {
  if (answered && result.Status == None) return "";
  return what + ": " + commandReason(result);
}

bool commandTaken(const std::string& what, bool answered, const KEL_Return& result) {
  const std::string why = commandRefusal(what, answered, result);
  if (why.empty()) return true;
  refuseWrite(why);
  return false;
}

// ------------------------------------------------------------ handler

bool kelwire::handler::ProcessUpdates(KEL_Return* record) {
  KELApplication::ProcessUpdates(record);
  m_owner->countSample(record);
  for (const auto& entry : m_owner->m_wireMap) {
    auto* sub = dynamic_cast<kelupdatehandler*>(entry.second.get());
    if (!sub) continue;
    if (KELApplication* observer = sub->kelapplication()) observer->ProcessUpdates(record);
  }
  return true;
}

bool kelwire::handler::ProcessSingleUpdate(const KEL_Return* record) {
  KELApplication::ProcessSingleUpdate(record);
  for (const auto& entry : m_owner->m_wireMap) {
    auto* sub = dynamic_cast<kelupdatehandler*>(entry.second.get());
    if (!sub) continue;
    if (KELApplication* observer = sub->kelapplication()) observer->ProcessSingleUpdate(record);
  }
  return true;
}

bool kelwire::handler::ProcessStatus(DeviceStatus status) {
  kelwire& w = *m_owner;
  w.restartStatusTimer();
  w.m_statusWord.store(status.status);
  w.m_statusCount.fetch_add(1);
  const bool error = (status.status & 4) != 0 || status.reserved1 != 0;
  const std::string name = w.device()->deviceName();
  std::string alert;
  {
    std::lock_guard<std::mutex> hold(w.m_errorLock);
    const kelwirestate current = w.state();
    if (current == inerror && !error) {
      alert = "[ALERT] Device " + name + " has recovered";
      w.state(reconfigure);
      // A wire whose device is lost or not restored keeps its alarm until
      // the restore ends; a channel the record holds keeps its own.
      if (!w.m_record->lost.load()) {
        for (channel* c : w.m_channels) {
          if (w.heldInAlarm(c)) continue;
          c->errorDescription("");
          c->error(false);
        }
      }
    } else if (current != inerror && error) {
      alert = "[ALERT] Device " + name + " in error";
      w.state(inerror);
      w.updateChannelErrors(true, alert);
    }
  }
  if (!alert.empty()) logMessage(alert);
  w.endHeldAlarms();
  w.takeApplied();
  w.updateStatus(status);
  return true;
}

bool kelwire::handler::ProcessDeviceEvent(DeviceEvent* event) {
  return m_owner->ProcessDeviceEvent(event);
}

// ------------------------------------------------------------ write gate

// Serves a sub-wire's channel on the device's lane: a write waits on the
// node, so it holds up no write but those of the same node.
class kelwire::writegate : public KELServiceHandler<wire::channel> {
 public:
  writegate(const kelwire& owner, wire& sub) : m_owner(owner), m_sub(sub) {}
  void serviceSet(wire::channel& c) override {
    // The losses counted before the check: a loss found after it refuses
    // every command the write makes, wherever it waits (KELDeviceX5::WriteEra).
    // A restore's write again counts those its restore began with.
    const uint32_t losses = m_owner.m_link ? m_owner.m_link->lossesSeen() : 0;
    const std::string why = unreachable(c);
    if (!why.empty()) {
      refuseWrite(why);
      return;
    }
    KELDeviceX5::WriteEra era(m_owner.m_link, losses);
    KELWriteVerdict* verdict = KELWriteVerdict::current();
    const size_t mark = verdict ? verdict->mark() : 0;
    const bool refusedBefore = verdict && verdict->refused();
    const uint32_t breaks = m_owner.m_link ? m_owner.m_link->linkBreaks() : 0;
    // This write's value: a write of the channel nested in it (a pipe's
    // echo) may change the set point before it ends.
    const bool recorded = c.direction() == KEL_ChannelOut && isRecorded(c.wireName());
    const VantorDDS::PropertyValue written = recorded ? c.setPoint() : VantorDDS::PropertyValue();
    linkscope through(m_owner.link());
    m_sub.serviceSet(c);
    if (!verdict || !verdict->refused()) {
      m_owner.taken(c);
      return;
    }
    // Refused by another handler of the channel, not by this write.
    if (refusedBefore && verdict->mark() == mark) return;
    // Refused because a call found the program gone or restarted under the
    // write: that is the reason, not the failed call's code or text.
    if (m_owner.m_link && m_owner.m_link->linkBreaks() != breaks)
      verdict->restate(mark, m_owner.notReachable());
    // A client's write the device may still apply is the operator's once
    // the device shows it: only this write, refused so in its own reason as
    // the client is told it, after a command of its own went unanswered.
    if (recorded && t_writingAgain != &m_owner && through.m_write.unanswered &&
        verdict->why().find(kMayStillApply, mark) != std::string::npos)
      m_owner.mayApply(c, written);
  }
  const void* writeLane(const wire::channel& c) const override { return m_sub.writeLane(c); }
  // Lost from the moment its link counts the loss, before the manager's
  // flags reach this wire; a set point written again by the restore goes.
  std::string unreachable(const wire::channel&) const override {
    if (t_writingAgain == &m_owner) return std::string();
    std::string why = m_owner.unreachable();
    if (why.empty() && m_owner.m_link && m_owner.m_link->lost()) why = m_owner.outOfService();
    return why;
  }

 private:
  const kelwire& m_owner;
  wire& m_sub;
};

// ------------------------------------------------------------ shown values

// Counts each new value of a set point or initiate channel: a restore tells
// from the counts what the device showed since it began, and by those not
// made inside a write through the gate, what it posted.
class kelwire::shownwatch : public KELClientHandler<wire::channel> {
 public:
  explicit shownwatch(kelwire& owner) : m_owner(owner) {}
  void clientUpdate(wire::channel& c) override {
    const auto found = m_owner.m_shown.find(&c);
    if (found != m_owner.m_shown.end()) found->second.fetch_add(1);
    // A write's own, told on its thread in it or once its handlers are done.
    if (t_write != nullptr || c.writingHere()) return;
    const auto posted = m_owner.m_posted.find(&c);
    if (posted != m_owner.m_posted.end()) posted->second.fetch_add(1);
  }

 private:
  kelwire& m_owner;
};

// ------------------------------------------------------------ kelwire

kelwire::kelwire(KELHardware* device)
    : mainwire(device ? device->deviceName() : ""),
      m_record(std::make_shared<devicerecord>()),
      m_device(device),
      m_link(linkOf(device)),
      m_clock(&CurrentTimeMilliseconds),
      m_statusPeriod(kStatusPeriodMs),
      m_state(notconnected),
      m_shownWatch(std::make_unique<shownwatch>(*this)),
      m_handler(this) {
  assert(device);
  // A write waits on the device: it holds up that device's writes alone.
  setWriteLane(device);
}

kelwire::kelwire(KELHardware* device, KELChannelDataType type, KELChannelDataDirection direction)
    : mainwire(device ? device->deviceName() : "", type, direction),
      m_record(std::make_shared<devicerecord>()),
      m_device(device),
      m_link(linkOf(device)),
      m_clock(&CurrentTimeMilliseconds),
      m_statusPeriod(1),
      m_state(notconnected),
      m_shownWatch(std::make_unique<shownwatch>(*this)),
      m_handler(this) {
  assert(device);
  // A write waits on the device: it holds up that device's writes alone.
  setWriteLane(device);
}

kelwire::~kelwire() = default;

void kelwire::bindRecord(std::shared_ptr<devicerecord> record) {
  if (record) m_record = std::move(record);
}

void kelwire::countSample(const KEL_Return* record) {
  const int32_t type = m_sampleType.load();
  if (type < 0 || !record || static_cast<int32_t>(record->DataType) != type || !record->Data)
    return;
  const auto* item = static_cast<const DeviceData*>(record->Data);
  if (!item->bytes || item->value.length < samplegate::kBoardHead) return;
  if (!m_sampleGate.freshBoard(static_cast<const unsigned char*>(item->bytes))) return;
  // The first head after start may be an old sample: only a change counts.
  if (m_firstSamplePassed.exchange(true)) m_samples.fetch_add(1);
}

void kelwire::addChannel(channel* c) {
  if (m_wireMap.empty()) {
    mainwire::addChannel(c);
    return;
  }
  std::shared_ptr<wire> sub = subwire(c->wireName());
  sub->addChannel(c);
  if (sub->lane() == nullptr) sub->setWriteLane(m_lane);
  // Applied without a lane, a write that waits on the device would hold up
  // every other client's: a fault of the wire, not to be run with.
  if (sub->writeLane(*c) == nullptr)
    logException("error - channel " + c->name() + " of device " + name() +
                 " has no write lane of its device");
  m_gates.push_back(std::make_unique<writegate>(*this, *sub));
  c->addServiceHandler(m_gates.back().get());
  if (c->direction() == KEL_ChannelOut && isRecorded(c->wireName())) {
    m_shown.emplace(std::piecewise_construct, std::forward_as_tuple(c), std::forward_as_tuple(0u));
    m_posted.emplace(std::piecewise_construct, std::forward_as_tuple(c), std::forward_as_tuple(0u));
    c->addClientHandler(m_shownWatch.get());
  }
  c->arraySize(sub->arraySize());
  wire::addChannel(c);
}

KELHardware* kelwire::link() const { return m_link ? m_link : m_device; }

std::string kelwire::unreachable() const {
  const bool broken = m_link && m_link->linkBreaks() != m_record->breaksSeen.load();
  if (!m_record->lost.load() && !broken) return "";
  return outOfService();
}

std::string kelwire::notReachable() const {
  // A loop board is reached through the networked device it hangs behind.
  return std::string("Device ") + link()->deviceName() + " is not reachable";
}

std::string kelwire::outOfService() const {
  // Reached and registered, its record not yet given back: a client's write
  // now would come between the set points written again.
  if (m_record->restoring.load())
    return std::string("Device ") + link()->deviceName() +
           " is being restored; its writes are taken once it is";
  return notReachable();
}

void kelwire::restartStatusTimer() { m_statusStart.store(kStatusSeen | m_clock.load()()); }

bool kelwire::statusExpired() const {
  const uint64_t start = m_statusStart.load();
  if (!(start & kStatusSeen)) return true;
  const uint32_t elapsed = m_clock.load()() - static_cast<uint32_t>(start);
  return elapsed > m_statusPeriod.load();
}

uint32_t kelwire::sinceStatus() const {
  const uint64_t start = m_statusStart.load();
  if (!(start & kStatusSeen)) return UINT32_MAX;
  return m_clock.load()() - static_cast<uint32_t>(start);
}

void kelwire::resetState() {
  m_state.store(connected);
  restartStatusTimer();
}

void kelwire::state(kelwirestate s) { m_state.store(s); }

kelwire::kelwirestate kelwire::state() {
  int32_t current = m_state.load();
  if (current == reconfigure || current == inerror) return static_cast<kelwirestate>(current);
  const int32_t refreshed = statusExpired() ? notconnected : connected;
  // A status or the manager may have moved the state meanwhile: theirs wins.
  if (m_state.compare_exchange_strong(current, refreshed))
    return static_cast<kelwirestate>(refreshed);
  return static_cast<kelwirestate>(current);
}

void kelwire::linkErrors(bool lost, const std::string& text, uint32_t breaks) {
  if (!lost) m_record->breaksSeen.store(breaks);
  m_record->lost.store(lost);
  // What waits for the device is refused now, not sent when its turn
  // comes after the loss is known.
  if (m_link && lost) m_link->foundLost(notReachable());
  if (m_link && !lost) m_link->foundReachable();
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (m_state.load() == inerror) return;
  // A channel the record holds in an alarm of its own keeps it.
  for (channel* c : m_channels) {
    if (!lost && heldInAlarm(c)) continue;
    c->errorDescription(text);
    c->error(lost);
  }
}


void kelwire::askOutputs() {
  if (auto* board = dynamic_cast<KELBoard*>(m_device)) {
    KEL_Return result;
    board->GetOutput(&result);
  }
}

KELApplication* kelwire::kelapplication() { return &m_handler; }

bool kelwire::ProcessDeviceEvent(DeviceEvent*) { return false; }

void kelwire::stopWorker() {}

void kelwire::settle(std::chrono::milliseconds) {}

void kelwire::updateStatus(DeviceStatus) {}

bool kelwire::oktoset() const { return m_device->isConnected(); }

bool kelwire::config(const std::string& name, channelPtr& out) const {
  const auto found = m_configurations.find(name);
  if (found == m_configurations.end()) return false;
  out = found->second;
  return true;
}

bool kelwire::findNode(const std::string& name, const XMLNode& from, XMLNode& out) const {
  const char* own = from.getAttribute("name");
  if (name == (own ? own : "")) {
    out = from;
    return true;
  }
  for (XMLNode child = from.firstChild(); !child.isEmpty(); child = child.nextSibling()) {
    // Only elements carry attributes; text and comments have no name.
    if (!child.getName()) continue;
    if (findNode(name, child, out)) return true;
  }
  return false;
}

void kelwire::loadConfigurations(const std::string& path) {
  const XMLNode document = XMLNode::parseFile(path.c_str());
  if (document.isEmpty()) logException(kConfigurationFileError);
  const std::string deviceName = m_device->deviceName();
  XMLNode element;
  if (!findNode(deviceName, document, element)) logException(kConfigurationFileError);

  const XMLNode configurations = element.getChildNode("configurations");
  if (configurations.isEmpty()) return;
  for (XMLNode entry = configurations.firstChild("configuration"); !entry.isEmpty();
       entry = entry.nextSibling("configuration")) {
    const char* name = entry.getAttribute("name");
    const char* value = entry.getAttribute("value");
    if (!name || !value)
      logException("Error - missing attributes in <configuration> node in : " + deviceName +
                   " node");
    const auto found = m_configurations.find(name);
    if (found == m_configurations.end())
      logException(
          std::string("Error - <configuration> node contains invalid configuration parameter : ") +
          name + " (" + deviceName + " has no such parameter)");
    if (!found->second) logException("Error - <configuration> node contains invalid channel : BUG");
    writeConfiguration(found->second, value);
  }
}

void kelwire::writeConfiguration(const channelPtr& channel, const std::string& value) {
  switch (channel->type()) {
    case KEL_ChannelDigital:
      channel->setBooleanValue(KELXML::GetBooleanXMLAttribute(value.c_str()));
      break;
    case KEL_ChannelAnalog:
      // A value outside the channel's limits is dropped, as for every client.
      channel->setFloatValue(util::stringToValue<float>(value));
      break;
    case KEL_ChannelInteger:
      channel->setIntValue(util::stringToValue<int32_t>(value));
      break;
    default:
      logException("Error - <configuration> node contains invalid type : BUG");
  }
}

}  // namespace interpreter_X5

