/*
 * Passes values, alarm states and limits from a data source to the channels tied to it, and works
 * out a channel's type and direction from its name. A wire fans each call out to its list of
 * channels; a mainwire also hands each channel to the sub-wire of its name, so that a write
 * reaches that sub-wire while the whole group can still be updated at once. A sourcestate sits
 * above the wires and decides, under one mutex, which alarm goes with a value: the loss of the
 * whole source comes before a fault of one wire. Reports of loss, return, fault, reading and write
 * may come in any order, as each one starts from the recorded state.
 */
#include "core/wire.h"

#include <algorithm>

#include "KELWriteVerdict.h"
#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

// Searching backwards from position 0 tests only the start of the text, so a long name is not
// scanned.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The character after "analog" decides: "analog_in_1" is an analog channel, "analog[4]_in_1" a
// variant. The context text only completes the error line.
KELChannelDataType wireTypeFromName(const std::string& name, const std::string& context) {
  if (beginsWith(name, "analog_")) return KEL_ChannelAnalog;
  if (beginsWith(name, "digital_")) return KEL_ChannelDigital;
  if (beginsWith(name, "int_")) return KEL_ChannelInteger;
  if (beginsWith(name, "string_")) return KEL_ChannelString;
  if (beginsWith(name, "variant_") || beginsWith(name, "analog[")) return KEL_ChannelVariant;
  logError("Wire name '" + name + "' does not have a valid type. " + context);
}

// The direction may stand anywhere but needs both underscores: "digital_out_in_1" is an input,
// while "digital_in" matches neither.
KELChannelDataDirection wireDirectionFromName(const std::string& name, const std::string& context) {
  // "_in_" first: a name may hold both.
  if (name.find("_in_") != std::string::npos) return KEL_ChannelIn;
  if (name.find("_out_") != std::string::npos) return KEL_ChannelOut;
  logError("Wire name '" + name + "' does not have a valid direction. " + context);
}

wire::wire() : m_type(KEL_ChannelNoType), m_direction(KEL_ChannelNoDirection) {}

wire::wire(const std::string& name)
    : m_name(name), m_type(KEL_ChannelNoType), m_direction(KEL_ChannelNoDirection) {}

wire::wire(const std::string& name, KELChannelDataType type, KELChannelDataDirection direction)
    : m_name(name), m_type(type), m_direction(direction) {}

wire::wire(KELChannelDataType type, KELChannelDataDirection direction)
    : m_type(type), m_direction(direction) {}

// Written out because m_lastAccepted and m_updated have to be read with load(). A field added to
// the class must be added here and in operator= too. The channel list holds pointers, so both
// wires then drive the same channels.
wire::wire(const wire& other)
    : KELServiceHandler<channel>(other),
      m_name(other.m_name),
      m_arraySize(other.m_arraySize),
      m_type(other.m_type),
      m_direction(other.m_direction),
      m_channels(other.m_channels),
      m_lastAccepted(other.m_lastAccepted.load()),
      m_updated(other.m_updated.load()),
      m_lane(other.m_lane) {}

wire& wire::operator=(const wire& other) {
  if (this != &other) {
    KELServiceHandler<channel>::operator=(other);
    m_name = other.m_name;
    m_arraySize = other.m_arraySize;
    m_type = other.m_type;
    m_direction = other.m_direction;
    m_channels = other.m_channels;
    // The two fields are loaded one after the other, so a write accepted by the other wire in
    // between can give a pair from two different moments.
    m_lastAccepted = other.m_lastAccepted.load();
    m_updated = other.m_updated.load();
    m_lane = other.m_lane;
  }
  return *this;
}

wire::~wire() {}

void refuseWrite() { KELWriteVerdict::refuse(); }

void refuseWrite(const std::string& why) {
  // The write's own line carries why; with no write open (a wire driven
  // directly) why is all there is to log.
  if (!KELWriteVerdict::refuse(why)) logMessage(why);
}

void wire::serviceSet(channel& c) { serviceSetConst(c); }

void wire::serviceSetConst(const channel&) {}

const void* wire::writeLane(const channel&) const { return m_lane; }

void wire::addChannel(channel* c) { m_channels.push_back(c); }

// Drops each occurrence of c; addChannel does not look for duplicates, and a channel listed twice
// is updated twice. A channel that is not listed changes nothing.
void wire::removeChannel(channel* c) {
  m_channels.erase(std::remove(m_channels.begin(), m_channels.end(), c), m_channels.end());
}

// Clearing m_updated marks the write as not yet followed by a value; the updateChannels overloads
// set it again. Set points, timestamps, limits and updateChannelErrors leave it alone. Only the
// address of c is kept.
void wire::acceptChannelSetPoint(const channel& c) {
  m_lastAccepted = &c;
  m_updated = false;
}

// Accepting must come first: it clears m_updated, which updateChannels then sets. In the other
// order the wire would look as if no value had followed the write.
void wire::acceptChannelSetPointUpdate(const channel& c) {
  acceptChannelSetPoint(c);
  updateChannels(c.setPoint());
}

void wire::setChannels(float value) {
  for (channel* c : m_channels) c->setFloatValue(value);
}

void wire::setChannels(bool value) {
  for (channel* c : m_channels) c->setBooleanValue(value);
}

void wire::setChannels(const VantorDDS::PropertyValue& value) {
  for (channel* c : m_channels) c->setValue(value);
}

void wire::updateChannels(float value) {
  m_updated = true;
  for (channel* c : m_channels) c->update(value);
}

void wire::updateChannels(bool value) {
  m_updated = true;
  for (channel* c : m_channels) c->update(value);
}

void wire::updateChannels(int value) {
  m_updated = true;
  for (channel* c : m_channels) c->update(value);
}

void wire::updateChannels(const std::string& value) {
  m_updated = true;
  for (channel* c : m_channels) c->update(value);
}

void wire::updateChannels(const VantorDDS::PropertyValue& value) {
  m_updated = true;
  for (channel* c : m_channels) c->update(value);
}

void wire::updateChannels(const VantorDDS::FloatSeq& values) {
  m_updated = true;
  VantorDDS::PropertyValue value;
  value.floatValueSeq(values);
  for (channel* c : m_channels) c->update(value);
}

// Each channel applies its own scale, so one reading can give different values: 2 with scaleB 3
// and scaleC 1 becomes 7. The sum is done in double and rounded to float once. The units are set
// first, so that they are in place when the value arrives.
void wire::updateChannels(float value, const std::string& units) {
  m_updated = true;
  for (channel* c : m_channels) {
    c->unitString(units);
    c->update(static_cast<float>(static_cast<double>(c->scaleB()) * value + c->scaleC()));
  }
}

void wire::updateChannels(const channel& source) {
  updateChannels(source, source.error(), source.errorDescription());
}

void wire::updateChannels(const channel& source, bool error, const std::string& description) {
  m_updated = true;
  // A source that never had a value passes on its error state only, and so
  // does a variant.
  VantorDDS::PropertyValue value;
  // The discriminator _d() is 0 while a value holds nothing; the same test below chooses between
  // sending a value and sending only the alarm state.
  if (source.value()._d() != 0) {
    switch (source.type()) {
      case KEL_ChannelDigital:
        value.booleanValue(source.booleanValue());
        break;
      case KEL_ChannelAnalog:
        value.floatValue(source.floatValue());
        break;
      case KEL_ChannelString:
        value.stringValue(source.stringValue());
        break;
      case KEL_ChannelInteger:
        value.intValue(source.intValue());
        break;
      default:
        break;
    }
  }
  for (channel* c : m_channels) {
    // Set before the update, so that the reason is there when the alarm is raised. Without an
    // error the old description stays, unlike in the overload below, which empties it.
    if (error) c->errorDescription(description);
    // The value with its alarm state, in one event.
    if (value._d() != 0)
      c->update(value, error);
    else
      c->error(error);
  }
}

void wire::updateChannels(const VantorDDS::PropertyValue& value, bool error,
                          const std::string& description) {
  m_updated = true;
  for (channel* c : m_channels) {
    c->errorDescription(error ? description : std::string());
    c->update(value, error);
  }
}

void wire::updateTimestamp(const timespec& stamp) {
  for (channel* c : m_channels) c->update(stamp);
}

void wire::updateChannelErrors(bool error, const std::string& description) {
  for (channel* c : m_channels) {
    c->errorDescription(description);
    c->error(error);
  }
}

void wire::awaitSource() {
  for (channel* c : m_channels) c->awaitsSource(true);
}

void wire::updateLowLimit(float limit) {
  for (channel* c : m_channels) c->limitLow(limit);
}

void wire::updateHighLimit(float limit) {
  for (channel* c : m_channels) c->limitHigh(limit);
}

mainwire::mainwire() {}

mainwire::mainwire(const std::string& name) : wire(name) {}

mainwire::mainwire(const std::string& name, KELChannelDataType type,
                   KELChannelDataDirection direction)
    : wire(name, type, direction) {}

mainwire::mainwire(KELChannelDataType type, KELChannelDataDirection direction)
    : wire(type, direction) {}

// On a miss out keeps what it held, so a caller can probe for a name without an exception; the
// overload below throws instead.
bool mainwire::subwire(const std::string& name, std::shared_ptr<wire>& out) const {
  wireMap_t::const_iterator found = m_wireMap.find(name);
  if (found == m_wireMap.end()) return false;
  out = found->second;
  return true;
}

std::shared_ptr<wire> mainwire::subwire(const std::string& name) const {
  std::shared_ptr<wire> out;
  if (!subwire(name, out)) logException("error - wire name: " + name + " does not exist in table");
  return out;
}

void mainwire::addChannel(channel* c) {
  if (!m_wireMap.empty()) {
    // An unknown wire name throws here, before the channel is entered anywhere. A sub-wire with a
    // lane of its own keeps it; otherwise it takes this wire's.
    std::shared_ptr<wire> sub = subwire(c->wireName());
    sub->addChannel(c);
    if (sub->lane() == nullptr) sub->setWriteLane(m_lane);
    c->addServiceHandler(sub.get());
    c->arraySize(sub->arraySize());
  }
  // The group's own list gets the channel as well, so that an update of the mainwire reaches the
  // channels of all its sub-wires.
  wire::addChannel(c);
}

void mainwire::removeChannel(channel*) {}

sourcestate::sourcestate(std::string name, wire& channels)
    : m_name(std::move(name)), m_channels(channels) {}

// The change, its channels and its line under one lock: a loss and a return
// reported at once by two threads leave the channels as the state says.
bool sourcestate::lost(const std::string& why) {
  // Only the first report of a loss counts; later ones return false and keep the first reason.
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_lost) return false;
  m_lost = true;
  m_reason = util::escapedControls(why);
  ++m_losses;
  // Forgetting what was shown makes the first reading after the return go out even if unchanged:
  // with 5 shown before the loss, a 5 read afterwards is published again and clears an alarm that
  // was kept.
  m_shown.clear();
  // The alarm first, its line after: no client waits on the log to see it.
  for (wire::channel* c : m_channels.channelList()) {
    if (lossLeaves(c)) continue;
    c->errorDescription(m_reason);
    c->error(true);
  }
  if (!m_silent) logMessage(m_name + " lost (loss " + std::to_string(m_losses) + "): " + m_reason);
  return true;
}

bool sourcestate::answered() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_lost) return false;
  m_lost = false;
  m_reason.clear();
  // Collects the channels whose alarm must outlive the return: those waiting for a fresh value,
  // mirrors that the loss did not touch, and those of wires in fault. The remaining ones are
  // cleared below.
  std::vector<wire::channel*> kept;
  for (wire* w : m_untilFresh)
    for (wire::channel* c : w->channelList()) kept.push_back(c);
  for (const mirrored& m : m_mirrors)
    for (wire::channel* c : m.w->channelList())
      if (lossLeaves(c)) kept.push_back(c);
  // A wire in fault stays in error, now for its own reason: no event.
  for (const auto& f : m_faults)
    for (wire::channel* c : f.first->channelList()) {
      c->errorDescription(f.second);
      kept.push_back(c);
    }
  for (wire::channel* c : m_channels.channelList()) {
    if (std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
    c->errorDescription("");
    c->error(false);
  }
  if (!m_silent)
    logMessage(m_name + " Reconnected: answering again (loss " + std::to_string(m_losses) + ")");
  return true;
}

// Returns true when the fault is new or its reason has changed, so a poll failing the same way
// each time logs one line.
bool sourcestate::fault(wire& w, const std::string& what, const std::string& why) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const std::string reason = util::escapedControls(why);
  const auto found = m_faults.find(&w);
  if (found != m_faults.end() && found->second == reason) return false;
  const bool first = found == m_faults.end();
  m_faults[&w] = reason;
  // Otherwise a reading equal to the last one shown could be taken for no change, and the alarm
  // would stay.
  m_shown.erase(&w);
  // A lost source's channels show the loss until it answers.
  if (!m_lost) w.updateChannelErrors(true, reason);
  logMessage(m_name + " " + what + (first ? " in fault: " : " still in fault: ") + reason);
  return true;
}

// Sends the value whether or not it changed, and does not record it in m_shown.
void sourcestate::publish(wire& w, const VantorDDS::PropertyValue& value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  publishLocked(w, value);
}

// The caller holds m_mutex, which is not recursive; that is why fresh and wrote call this and not
// publish. The value goes out even under a loss or fault, but marked as an error.
void sourcestate::publishLocked(wire& w, const VantorDDS::PropertyValue& value) {
  if (m_lost) {
    w.updateChannels(value, true, m_reason);
    return;
  }
  const auto found = m_faults.find(&w);
  if (found != m_faults.end())
    w.updateChannels(value, true, found->second);
  else
    w.updateChannels(value, false, std::string());
}

// Posts a reading only if it changes something. After a write of 7, a reading of 7 posts nothing,
// a 5 is published, and a second 5 is dropped. During a loss each reading is published with the
// loss as its alarm. Returns true only when it ended a fault.
bool sourcestate::fresh(wire& w, const std::string& what, const VantorDDS::PropertyValue& value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = m_faults.find(&w);
  const bool cleared = found != m_faults.end();
  // Erased before publishing, as publishLocked would otherwise find the fault and send the value
  // as an error.
  if (cleared) m_faults.erase(found);
  const auto written = m_written.find(&w);
  const bool asWritten = written == m_written.end() || written->second == value;
  // A written value is compared with one reading only, the next.
  if (written != m_written.end()) m_written.erase(written);
  if (!m_lost) {
    const auto shown = m_shown.find(&w);
    // A fault clears what was shown: a cleared wire is always published.
    if (shown != m_shown.end() && shown->second == value && asWritten) return cleared;
    m_shown[&w] = value;
  }
  publishLocked(w, value);
  if (cleared) logMessage(m_name + " " + what + " answering again");
  return cleared;
}

void sourcestate::wrote(wire& w, const VantorDDS::PropertyValue& value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_written[&w] = value;
  // Under a loss or fault the value is only remembered; the channels get theirs with the next
  // reading.
  if (m_lost || m_faults.count(&w) != 0) return;
  // The channels hold the value written from now, as the write shows it
  // (inside the write, its own event), so that a read-back of it is no
  // change and is not posted again.
  m_shown[&w] = value;
  publishLocked(w, value);
}

bool sourcestate::inFault(const wire& w) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_faults.count(&w) != 0;
}

// This list and the mirrors are filled without the lock but read under it, so they must be
// complete before other threads report. The wires must outlive this object.
void sourcestate::keepUntilFresh(wire& w) { m_untilFresh.push_back(&w); }

void sourcestate::addMirror(wire& w, const wire::channel& source) {
  m_mirrors.push_back(mirrored{&w, &source});
}

// Under the lock, so that a loss or return and a change of the source
// cannot interleave their channels' states.
void sourcestate::mirror(const wire::channel& source) {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const mirrored& m : m_mirrors) {
    // A good source is shown in alarm while this one is lost, with the loss as reason. A source
    // with its own error passes that on, and a silent state never adds its loss.
    if (m.source != &source) continue;
    if (m_lost && !m_silent && !source.error())
      m.w->updateChannels(source, true, m_reason);
    else
      m.w->updateChannels(source);
  }
}

const wire::channel* sourcestate::mirrorSource(const wire::channel* c) const {
  for (const mirrored& m : m_mirrors) {
    const wire::channelList_t& list = m.w->channelList();
    if (std::find(list.begin(), list.end(), c) != list.end()) return m.source;
  }
  return nullptr;
}

// Tells whether a loss or return must leave c alone: only a mirror qualifies, when the state is
// silent or its source is itself in error. Called with m_mutex held.
bool sourcestate::lossLeaves(const wire::channel* c) const {
  const wire::channel* source = mirrorSource(c);
  return source != nullptr && (m_silent || source->error());
}

bool sourcestate::isLost() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_lost;
}

// Counts changes into the lost state, not reports: three calls of lost without an answer between
// them add one.
unsigned long sourcestate::losses() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_losses;
}

// Returns a copy, as the text can change once the lock is released. It is empty while the source
// is not lost.
std::string sourcestate::reason() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_reason;
}

}  // namespace interpreter_X5
