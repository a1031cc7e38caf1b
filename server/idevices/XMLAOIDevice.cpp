/*
 * Routes channel writes into the sub-wires a kind declares and publishes values back out. A
 * sub-wire declared by name calls back into the device, which notes the current wire name, lets
 * the handler apply the write and then runs onWireSet. LambdaSubwire keeps its accepted value
 * under its own mutex, and the typed getters read from there before turning to a property or
 * default. Sub-wires are declared during construction, pipes are connected in initialize, and
 * start and stop bracket the worker and the pipe writes.
 */
#include "idevices/XMLAOIDevice.h"

#include <algorithm>

#include "idevices/ChannelPipe.h"
#include "core/active_object.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {

const char* const kWireNameContext = "invalid wire name";

// A free function because it runs in the constructor's initializer list: the base needs the name
// before any member of the device exists.
std::string requiredName(const XMLNode& node) {
  return util::getRequiredAttribute<std::string>(node, "name");
}

void reportEmptyCall(const std::bad_function_call& e) { logMessage(e.what()); }

// A write on a channel in error is not applied; its writer hears so.
void refuseInError(const wire::channel& c) { refuseWrite("the channel is in error"); }

}  // namespace

// --- LambdaSubwire -----------------------------------------------------------

LambdaSubwire::LambdaSubwire(const std::string& name, KELChannelDataType type,
                             KELChannelDataDirection direction, handler_t handler)
    : wire(name, type, direction), m_handler(std::move(handler)) {}

// The new object gets a mutex of its own. acceptedValue locks the source while copying, so the
// value and the flag belong together.
LambdaSubwire::LambdaSubwire(const LambdaSubwire& other) : wire(other), m_handler(other.m_handler) {
  m_hasAccepted = other.acceptedValue(m_accepted);
}

LambdaSubwire& LambdaSubwire::operator=(const LambdaSubwire& other) {
  if (this != &other) {
    wire::operator=(other);
    m_handler = other.m_handler;
    // Copied under the source's lock, then stored under this object's lock. The two are not held
    // together, so two sub-wires assigned to each other on two threads cannot deadlock on these
    // mutexes.
    VantorDDS::PropertyValue value;
    const bool has = other.acceptedValue(value);
    std::lock_guard<std::mutex> guard(m_acceptedMutex);
    m_accepted = std::move(value);
    m_hasAccepted = has;
  }
  return *this;
}

void LambdaSubwire::serviceSetConst(const channel& c) {
  try {
    // An empty function called in a custom handler ends the write here, before onWireSet. An empty
    // onSet is caught earlier, in handleWrite, and that write still gets its echo and onWireSet.
    m_handler(c, *this);
  } catch (const std::bad_function_call& e) {
    reportEmptyCall(e);
  }
}

void LambdaSubwire::acceptChannelSetPoint(const channel& c) {
  // Only out channels are written, and only they have a set point.
  VantorDDS::PropertyValue value;
  if (c.direction() == KEL_ChannelOut) value = c.setPoint();
  {
    std::lock_guard<std::mutex> guard(m_acceptedMutex);
    m_accepted = std::move(value);
    m_hasAccepted = true;
  }
  // Called after the mutex is released and with the new value in place, so code reached from here
  // can call acceptedValue without locking the same mutex twice.
  wire::acceptChannelSetPoint(c);
}

bool LambdaSubwire::acceptedValue(VantorDDS::PropertyValue& out) const {
  std::lock_guard<std::mutex> guard(m_acceptedMutex);
  // out is left as it was, so callers must go by the returned flag.
  if (!m_hasAccepted) return false;
  out = m_accepted;
  return true;
}

// --- XMLAOIDevice ------------------------------------------------------------

const XMLAOIDevice::wireHandler XMLAOIDevice::AcceptIfNoError = [](const channel& c, wire& w) {
  if (c.error()) {
    refuseInError(c);
    return;
  }
  w.acceptChannelSetPointUpdate(c);
};

XMLAOIDevice::XMLAOIDevice()
    : interpreterdevice("", XMLAO), m_activeObject(new vantor::active_object(1)) {}

XMLAOIDevice::XMLAOIDevice(const XMLNode& node)
    : interpreterdevice(requiredName(node), XMLAO),
      m_xml(node),
      m_activeObject(new vantor::active_object(1)) {
  // Runs before the body of the kind's constructor, which can therefore already read properties
  // while it declares its sub-wires. Overrides in the kind are not reachable from this call yet.
  properties::loadDeviceProperties(*this, node);
}

// The worker goes first: its destructor joins a thread that may still run
// work of this IDevice.
XMLAOIDevice::~XMLAOIDevice() { m_activeObject.reset(); }

void XMLAOIDevice::serviceSetConst(const channel& c) { updateChannels(c.setPoint()); }

void XMLAOIDevice::clientUpdateConst(const channel&) {}

bool XMLAOIDevice::initialize() {
  if (!m_pipesConnected) {
    // Set before parsing, so that a call to initialize made while the pipes are being connected
    // does not connect them again.
    m_pipesConnected = true;
    ChannelPipe::parseXMLForPipes(getXML(), *this);
  }
  return true;
}

bool XMLAOIDevice::start() {
  // Runs on every start, a repeated one included; m_started guards only the worker.
  ChannelPipe::startWrites();
  // A second start would add a second thread to a one-thread worker.
  if (!m_started) {
    m_started = true;
    m_activeObject->start();
  }
  return true;
}

bool XMLAOIDevice::stop() {
  // Its jobs end before stop returns: the devices whose channels they
  // write may go next.
  m_activeObject->releaseWork();
  m_activeObject->join();
  ChannelPipe::stopWrites();
  return true;
}

XMLAOIDevice::wireHandler XMLAOIDevice::getDefaultWireHandler() const { return AcceptIfNoError; }

void XMLAOIDevice::onWireSet() {}

void XMLAOIDevice::onWireError() {}

std::string XMLAOIDevice::getTypeName() const {
  // The tag can be null, and building a std::string from null is undefined.
  const char* tag = m_xml.getName();
  return tag ? tag : "";
}

// --- declaring sub-wires -------------------------------------------------------

void XMLAOIDevice::addWire(const std::string& name, std::shared_ptr<wire> w) {
  m_wireMap.emplace(name, std::move(w));
}

bool XMLAOIDevice::isWireAdded(const std::string& name) const { return m_wireMap.count(name) != 0; }

void XMLAOIDevice::addNewCustomWire(const std::string& name, KELChannelDataType type,
                                    KELChannelDataDirection direction, const wireHandler& handler) {
  // Accepting and echoing are left to the handler; only the name and onWireSet are added around
  // it. A handler that throws skips onWireSet. The lambda holds a plain this, so the sub-wire must
  // take no writes once the device is gone.
  auto onWrite = [this, handler](const channel& c, wire& w) {
    currentWireName(w.name());
    handler(c, w);
    onWireSet();
  };
  addWire(name, std::make_shared<LambdaSubwire>(name, type, direction, onWrite));
}

void XMLAOIDevice::addNewCustomWire(const std::string& name, const wireHandler& handler) {
  KELChannelDataType type = wireTypeFromName(name, kWireNameContext);
  KELChannelDataDirection direction = wireDirectionFromName(name, kWireNameContext);
  addNewCustomWire(name, type, direction, handler);
}

void XMLAOIDevice::addNewCustomWire(const std::string& name, KELChannelDataType type,
                                    KELChannelDataDirection direction) {
  // The default is fetched now and copied into the sub-wire. Called from a constructor, the
  // virtual call gets the version of the class being constructed, not that of a class derived from
  // it.
  addNewCustomWire(name, type, direction, getDefaultWireHandler());
}

void XMLAOIDevice::addNewCustomWire(const std::string& name) {
  addNewCustomWire(name, getDefaultWireHandler());
}

void XMLAOIDevice::addNewWire(const std::string& name, const wireCallback& onSet,
                              const wireCallback& onError) {
  KELChannelDataType type = wireTypeFromName(name, kWireNameContext);
  KELChannelDataDirection direction = wireDirectionFromName(name, kWireNameContext);
  auto onWrite = [this, onSet, onError](const channel& c, wire& w) {
    handleWrite(c, w, onSet, onError);
  };
  addWire(name, std::make_shared<LambdaSubwire>(name, type, direction, onWrite));
}

void XMLAOIDevice::addNewWire(const std::string& name, const wireCallback& onSet) {
  addNewWire(name, onSet, wireCallback());
}

// Passes a lambda that does nothing instead of an empty function: handleWrite calls onSet
// unchecked, and an empty one would be logged on each accepted write.
void XMLAOIDevice::addNewWire(const std::string& name) {
  addNewWire(
      name, [] {}, wireCallback());
}

// The order matters. The channel is accepted before onSet so that getters used there see the new
// value: for a member wire holding false and written true, getWire returns true and the member
// follows. Accepting later would leave the member one write behind. onWireSet comes last so that
// an override, such as a valve's evaluateState, works on members already updated.
void XMLAOIDevice::handleWrite(const channel& c, wire& w, const wireCallback& onSet,
                               const wireCallback& onError) {
  currentWireName(w.name());
  if (c.error()) {
    refuseInError(c);
    // Empty in every kind of this system: the sub-wire reports the empty call.
    onError();
    return;
  }
  w.acceptChannelSetPoint(c);
  try {
    onSet();
  } catch (const std::bad_function_call& e) {
    reportEmptyCall(e);
  }
  if (!w.isLastAcceptedChannelUpdated()) w.updateChannels(c.setPoint());
  onWireSet();
}

void XMLAOIDevice::forEachWire(const std::function<void(std::string)>& f) const {
  for (const auto& entry : m_wireMap) f(entry.first);
}

std::vector<std::string> XMLAOIDevice::getWires() const {
  std::vector<std::string> names;
  forEachWire([&names](std::string name) { names.push_back(std::move(name)); });
  return names;
}

// --- reading what was written ----------------------------------------------------

wire& XMLAOIDevice::getWire(const std::string& name) const { return *subwire(name); }

// Depends on the current wire name, so it is meant for use inside a handler, after a write has set
// that name.
wire& XMLAOIDevice::getWire() const { return getWire(currentWireName()); }

bool XMLAOIDevice::isWireValueSet(const std::string& name) const {
  return getWire(name).isLastAcceptedChannelValid();
}

VantorDDS::PropertyValue XMLAOIDevice::getWireVarient(const std::string& name) const {
  const wire& w = getWire(name);
  VantorDDS::PropertyValue value;
  // The kept value is preferred because it stays as accepted. The channel's set point serves wires
  // of another class put in through addWire, and sub-wires that kept nothing.
  if (auto* declared = dynamic_cast<const LambdaSubwire*>(&w)) {
    if (declared->acceptedValue(value)) return value;
  }
  const channel* accepted = w.getLastAcceptedChannel();
  // Without an accepted channel there is nothing to read; an empty value
  // beats a null dereference.
  if (accepted == nullptr) return VantorDDS::PropertyValue();
  return accepted->setPoint();
}

VantorDDS::PropertyValue XMLAOIDevice::getWireVarient() const {
  return getWireVarient(currentWireName());
}

std::string XMLAOIDevice::getWireString(const std::string& name,
                                        const std::string& defaultValue) const {
  return getWire<std::string>(name, defaultValue);
}
int XMLAOIDevice::getWireInt(const std::string& name, int defaultValue) const {
  return getWire<int>(name, defaultValue);
}
unsigned int XMLAOIDevice::getWireUInt(const std::string& name, unsigned int defaultValue) const {
  return getWire<unsigned int>(name, defaultValue);
}
float XMLAOIDevice::getWireFloat(const std::string& name, float defaultValue) const {
  return getWire<float>(name, defaultValue);
}
bool XMLAOIDevice::getWireBoolean(const std::string& name, bool defaultValue) const {
  return getWire<bool>(name, defaultValue);
}
VantorDDS::FloatSeq XMLAOIDevice::getWireFloatSeq(const std::string& name) const {
  return getWire<VantorDDS::FloatSeq>(name, VantorDDS::FloatSeq());
}

// The getters without a name fall back on fixed values, so a 0 or false may also mean that nothing
// was written; isWireValueSet tells the two apart.
std::string XMLAOIDevice::getWireString() const { return getWireString(currentWireName(), ""); }
int XMLAOIDevice::getWireInt() const { return getWireInt(currentWireName(), 0); }
unsigned int XMLAOIDevice::getWireUInt() const { return getWireUInt(currentWireName(), 0); }
float XMLAOIDevice::getWireFloat() const { return getWireFloat(currentWireName(), 0.0f); }
bool XMLAOIDevice::getWireBoolean() const { return getWireBoolean(currentWireName(), false); }
VantorDDS::FloatSeq XMLAOIDevice::getWireFloatSeq() const {
  return getWireFloatSeq(currentWireName());
}

// One name is shared by the whole device, not kept per thread. With two sub-wires written at once
// the later name replaces the earlier, so code that needs a certain wire should pass its name. The
// copy is made under the lock.
std::string XMLAOIDevice::currentWireName() const {
  std::lock_guard<std::mutex> guard(m_currentWireMutex);
  return m_currentWire;
}

void XMLAOIDevice::currentWireName(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_currentWireMutex);
  m_currentWire = name;
}

// --- properties ------------------------------------------------------------------

bool XMLAOIDevice::isPropertyDefined(const std::string& property) const {
  // Properties are looked up by device name and are not held in this object.
  return properties::isDefined(name(), property);
}

std::map<std::string, std::string> XMLAOIDevice::getAllProperties() const {
  std::map<std::string, std::string> all;
  for (const auto& entry : properties::deviceProperties(name()))
    all[entry.first] = entry.second.value();
  return all;
}

// An undefined property and one with empty text both give an empty string here. getProperty
// therefore asks isPropertyDefined first and returns its default for the undefined one.
std::string XMLAOIDevice::propertyText(const std::string& property) const {
  properties::devicePropertyMap all = properties::deviceProperties(name());
  auto found = all.find(property);
  return found == all.end() ? std::string() : found->second.value();
}

// True means that the getWireOrProperty getters called with the same names have a source other
// than their default.
bool XMLAOIDevice::isWireOrPropertyGood(const std::string& wireName,
                                        const std::string& propertyName) const {
  return isWireValueSet(wireName) || isPropertyDefined(propertyName);
}

// A written wire wins over the property, and the property over the default. With a property of 4
// and a default of 1, the float getter gives 2.5 once 2.5 is written on the wire, 4 before that,
// and 1 if the property is undefined too.
std::string XMLAOIDevice::getWireOrPropertyString(const std::string& wireName,
                                                  const std::string& propertyName,
                                                  const std::string& defaultValue) const {
  return getWireOrProperty<std::string>(wireName, propertyName, defaultValue);
}
int XMLAOIDevice::getWireOrPropertyInt(const std::string& wireName, const std::string& propertyName,
                                       int defaultValue) const {
  return getWireOrProperty<int>(wireName, propertyName, defaultValue);
}
unsigned int XMLAOIDevice::getWireOrPropertyUInt(const std::string& wireName,
                                                 const std::string& propertyName,
                                                 unsigned int defaultValue) const {
  return getWireOrProperty<unsigned int>(wireName, propertyName, defaultValue);
}
float XMLAOIDevice::getWireOrPropertyFloat(const std::string& wireName,
                                           const std::string& propertyName,
                                           float defaultValue) const {
  return getWireOrProperty<float>(wireName, propertyName, defaultValue);
}
bool XMLAOIDevice::getWireOrPropertyBoolean(const std::string& wireName,
                                            const std::string& propertyName,
                                            bool defaultValue) const {
  return getWireOrProperty<bool>(wireName, propertyName, defaultValue);
}

// --- publishing and helpers --------------------------------------------------------

void XMLAOIDevice::setWire(const std::string& name, float value) {
  getWire(name).updateChannels(value);
}
// The overload is chosen by the argument's type. A double or unsigned argument is ambiguous
// between float, bool and int and does not compile, so pass 1.5f, not 1.5.
void XMLAOIDevice::setWire(const std::string& name, bool value) {
  getWire(name).updateChannels(value);
}
void XMLAOIDevice::setWire(const std::string& name, int value) {
  getWire(name).updateChannels(value);
}

channels::channelPtr XMLAOIDevice::getChannelByName(const std::string& channelName) const {
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  // The next line dereferences engine, so this relies on logException not returning. The local
  // shared_ptr keeps the engine alive during the lookup.
  if (!engine) logException("error - channel name: " + channelName + " does not exist in table");
  return engine->channel(channelName);
}

// The lower limit is applied last and wins if the limits cross: value 5 with low 10 and high 3
// becomes 3, then 10. A NaN value comes out as low, since comparisons with NaN are false.
float XMLAOIDevice::clamp(float value, float low, float high) {
  return std::max(low, std::min(value, high));
}

}  // namespace interpreter_X5
