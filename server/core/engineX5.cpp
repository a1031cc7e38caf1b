/*
 * Starts the interpreter from an XML description and keeps the tables in which channels, wires and
 * IDevices are found by name. The static initialize runs a fixed sequence: parse, create the
 * engine through the factory registry, fill the channels, then the devices and their wires, bind,
 * open the operator record, set the timers, and initialise engine and devices. The active engine,
 * the timeout and the file path are shared by the whole process, while the tables belong to one
 * engine. Start-up checks that fail call logException and count on its throw to end the sequence.
 */
#include "core/engineX5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/active_object.h"
#include "core/channelbinding.h"
#include "core/interpreterlog.h"
#include "core/operatorrecord.h"
#include "core/util.h"
#include "core/xmltemplates.h"
#include "KELRegistry.h"
#include "core/RuntimeIDeviceFactory.h"
#include "osi/osiFile.h"
#include "osi/osiProcess.h"

namespace interpreter_X5 {

namespace {

// The engine made last, through std::atomic_load/store only. Never
// destroyed: an engine still held at exit is not destroyed by static
// destruction, where the statics of other files it reads (the IDevice
// registry, the workers', the log's) may already be gone, as the link
// orders them. Its owner releases it while the process is whole.
std::shared_ptr<engineX5>& s_activeEngine = *new std::shared_ptr<engineX5>;
std::string s_xmlFilePath;  // written by initialize on the main thread
std::atomic<unsigned long> s_channelTimeout{0};
// Tells a period of 0 that was set on purpose from one never set; only in the second case does
// initialize ask the engine for its default.
std::atomic<bool> s_channelTimeoutSet{false};

// A later registration of a type replaces the earlier one.
typedef KELRegistry<engineX5::enginetype, engineX5::enginefactory, KELReplaceDuplicates>
    enginefactories;

// Created on first use, because registrations may run during the static initialisation of other
// files, in an order not fixed against this one. It is never deleted, so it stays usable until the
// process ends.
enginefactories& factories() {
  static enginefactories* s_factories = new enginefactories;
  return *s_factories;
}

const char* engineTypeName(engineX5::enginetype type) {
  switch (type) {
    case engineX5::ENGINE_SIMULATION:
      return "simulation";
    case engineX5::ENGINE_VANTOR:
      return "vantor";
    case engineX5::ENGINE_DDS:
      return "dds";
    default:
      return "unknown";
  }
}

std::shared_ptr<engineX5> createEngine(engineX5::enginetype type, const std::filesystem::path& path,
                                       void* framework) {
  std::optional<engineX5::enginefactory> factory = factories().Get(type);
  // Covers a type with no entry as well as an entry holding an empty function, which could not be
  // called.
  if (!factory || !*factory)
    logException(std::string("error - engine type ") + engineTypeName(type) +
                 " is not available in this build");
  return (*factory)(path, framework);
}

// Runs under the log lock with every line while the hardware engine is active.
void engineLogHook(const std::string& line) {
  // The local shared_ptr keeps the engine alive through the call even if another thread releases
  // it meanwhile.
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  if (engine && engine->type() == engineX5::ENGINE_VANTOR) engine->log(line);
}

// Encloses the path in quotes and puts & before each inner quote or &, so the end of the path
// stays recognisable: a&b becomes "a&&b".
std::string quotedPath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') quoted += '&';
    quoted += c;
  }
  return quoted + "\"";
}

// --- rewriting the system description ---------------------------------------

// Concurrent rewrites would read and write the same file.
std::mutex& rewriteMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

// Returns false only when the file cannot be opened; an empty file gives true and an empty out.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

const std::string engineX5::logChannelName = "enginelog";

engineX5::engineregistration::engineregistration(enginetype type, enginefactory factory) {
  factories().Add(type, std::move(factory));
}

// After a removal createEngine refuses the type until a factory is installed again.
void engineX5::engineFactory(enginetype type, enginefactory factory) {
  if (factory) {
    factories().Add(type, std::move(factory));
  } else {
    factories().Remove(type);
  }
}

// An engine made without the static initialize (by a test or an embedding
// host) watches with the period set through channelTimeout.
engineX5::engineX5(enginetype type)
    : m_worker(new vantor::active_object(1)),
      m_type(type),
      m_updateTimeout(s_channelTimeout.load()) {}

// The comparison keeps an old engine from emptying the registry once a newer engine has published
// its own devices there.
engineX5::~engineX5() {
  // The registry holds this engine's IDevices: they go with the engine, also
  // after a configuration error, and not at static destruction, where the
  // statics their ends use may already be gone.
  if (!m_idevices.empty() && interpreterdevice::_ideviceMap == m_idevices)
    interpreterdevice::ideviceMap(idevicemap());
}

std::shared_ptr<engineX5> engineX5::initialize(const std::filesystem::path& path, void* framework) {
  return initialize(path, ENGINE_FROM_FILE, framework);
}

std::shared_ptr<engineX5> engineX5::initialize(const std::filesystem::path& path, enginetype type,
                                               void* framework) {
  // The timer resolution is already fine-grained here; only the priority is
  // raised.
  devctl::osi::raiseProcessPriority();
  logMessage("engineX5::initialize called: config file: " + path.string());
  s_xmlFilePath = path.string();

  XMLResults results;
  XMLNode system = XMLNode::parseFile(path.c_str(), "system", &results);
  expandTemplates(system);
  if (results.error != eXMLErrorNone) {
    logException("Error parsing XML file: " + quotedPath(path.string()) + ": " +
                 XMLNode::getError(results.error) + " at line " + std::to_string(results.nLine) +
                 ", column " + std::to_string(results.nColumn) + "\n");
  }

  std::shared_ptr<engineX5> engine;
  if (type == ENGINE_FROM_FILE) {
    // Replaces ENGINE_FROM_FILE with the concrete type, which the tests of type further down
    // depend on.
    type = extractEngineFromConfigurationFile(path, system, engine, framework);
  } else {
    engine = createEngine(type, path, framework);
  }
  // Published before the tables are filled, so activeEngine() already returns this engine to code
  // that runs during the rest of start-up. If a later step throws, it stays published until
  // release() or the next initialize replaces it.
  std::atomic_store(&s_activeEngine, engine);

  if (type == ENGINE_DDS) {
    // Has to precede the device creation and the binding below: with this flag set, the filter
    // given to bindChannels accepts every unlisted owner type.
    interpreterdevice::ignoreunsupporteddevices(true);
    interpreterdevice::ideviceActive(false);
  }

  // Needed for callers that name the type themselves; the path through
  // extractEngineFromConfigurationFile has already refused an empty node.
  if (system.isEmpty()) logException("error processing xml file: " + path.string());
  channels::originTable origins;
  // The channels come first because the device creation below is given the channel table, and the
  // binding after it needs both channels and wires.
  channels::createChannels(system, engine->m_channels, type, &origins);

  XMLNode interpreter = system.getChildNode("interpreter");
  if (!interpreter.isEmpty())
    getInterpreterDevices(interpreter, engine->m_idevices, engine->m_wires, engine->m_channels);

  // A bare pointer is enough, as the lookup is used only during bindChannels while engine is held
  // here. The wire pointer it returns outlives the temporary shared_ptr because m_wires holds
  // another. A missing name throws from wire(), and attach adds its own prefix to that error.
  engineX5* self = engine.get();
  bindChannels(
      type, [self](const std::string& name) { return self->wire(name).get(); }, engine->m_channels,
      [](const std::string& ownerType) {
        return RuntimeIDeviceFactory::isIDeviceRegistered(ownerType) ||
               interpreterdevice::checkAllowedCustomDevice(ownerType) ||
               interpreterdevice::ignoreunsupporteddevices();
      },
      &origins);

  // Comes after the channels are created, since the record is given the type of each one. The
  // "dds" branch detaches whatever record an earlier engine had activated.
  if (type != ENGINE_DDS)
    engine->openRecord(path);
  else
    operatorrecord::activate(nullptr);
  engine->configure(system);
  // The value from channelTimeout replaces the engine's default, and the root's attribute replaces
  // both: with a default of 0, channelTimeout(500) and updateTimeout="2000" the result is 2000,
  // and without the attribute it is 500.
  unsigned long timeout =
      s_channelTimeoutSet.load() ? s_channelTimeout.load() : engine->defaultUpdateTimeout();
  util::getAttribute<unsigned long>(system, "updateTimeout",
                                    [&timeout](const unsigned long& ms) { timeout = ms; });
  engine->m_updateTimeout = timeout;
  for (auto& entry : engine->m_channels) {
    entry.second->setUpdateTimerExpiration(timeout);
    entry.second->resetUpdateTimer();
  }

  // The name is reserved: a description that declares this channel itself is refused, not silently
  // overwritten by the assignment below.
  if (engine->m_channels.count(logChannelName) != 0)
    logException("error - duplicate xml 'channel' node: " + logChannelName);
  // Added after binding, record and timers on purpose or not, it has these effects: the channel
  // has no owner to bind, is not among the record's types, and gets no update period from the loop
  // above.
  engine->m_channels[logChannelName] =
      std::make_shared<channel_t>(logChannelName, "", "", "", "", KEL_ChannelString, KEL_ChannelIn);
  // Only the hardware engine mirrors the log into its log channel.
  setEngineLogHook(type == ENGINE_VANTOR ? &engineLogHook : nullptr);

  // The order matters: the engine first, then its devices, and the recorded values last, so that
  // they are written to devices that are already initialised.
  engine->initialize();
  interpreterdevice::initializeall();
  engine->restoreClientWrites();
  return engine;
}

// Returns the concrete type and hands the new engine back through out. The attribute is compared
// exactly, so "Vantor" is refused; the words are those engineTypeName gives for the three types.
engineX5::enginetype engineX5::extractEngineFromConfigurationFile(const std::filesystem::path& path,
                                                                  const XMLNode& system,
                                                                  std::shared_ptr<engineX5>& out,
                                                                  void* framework) {
  if (system.isEmpty()) logException("error processing xml file: could not locate system node");
  const char* typeAttribute = system.getAttribute("type");
  if (typeAttribute == nullptr)
    logException("error processing xml file: could not locate system type attribute");
  const std::string value(typeAttribute);
  enginetype type;
  if (value == "simulation") {
    type = ENGINE_SIMULATION;
  } else if (value == "vantor") {
    type = ENGINE_VANTOR;
  } else if (value == "dds") {
    type = ENGINE_DDS;
  } else {
    logException("error processing xml file: system type attribute: " + value + " is not valid");
  }
  out = createEngine(type, path, framework);
  return type;
}

std::shared_ptr<engineX5> engineX5::activeEngine() { return std::atomic_load(&s_activeEngine); }

void engineX5::release() { std::atomic_store(&s_activeEngine, std::shared_ptr<engineX5>()); }

void engineX5::channelTimeout(unsigned long ms) {
  // The value is stored before the flag, so a thread that sees the flag set also sees the period.
  s_channelTimeout.store(ms);
  s_channelTimeoutSet.store(true);
}

bool engineX5::channelTimeoutSet() { return s_channelTimeoutSet.load(); }

unsigned long engineX5::channelTimeout() { return s_channelTimeout.load(); }

std::string engineX5::xmlFilePath() { return s_xmlFilePath; }

void engineX5::getInterpreterDevices(const XMLNode& interpreter, ideviceMap_t& idevices,
                                     wireMap_t& wires, channelMap_t& channels) {
  XMLNode devices = interpreter.getChildNode("devices");
  if (devices.isEmpty()) return;
  for (XMLNode c = devices.firstChild(); !c.isEmpty(); c = c.nextSibling()) {
    // One element may yield several devices, and each must have a name of its own.
    idevicelist made = interpreterdevice::createidevice(channels, c);
    for (const ideviceptr& device : made) {
      const std::string name = device->name();
      if (!idevices.emplace(name, device).second)
        logException("error - duplicate xml interpreter device node: " + name);
      // The device itself serves as the wire of its name, so channels whose parent name is the
      // device's name are attached to it.
      if (!wires.emplace(name, device).second)
        logException("error - could not add wire for device: " + name);
    }
  }
  // Published after the loop, so a duplicate name throws before the registry is changed.
  interpreterdevice::ideviceMap(idevices);
}

// Searches depth first, starting with the node itself, and the first match in document order wins.
// On false, out holds the last node visited, so it may be used only after a true result.
bool engineX5::findInterpreterDevice(const std::string& name, const XMLNode& start, XMLNode& out) {
  out = start;
  const char* nameAttribute = start.getAttribute("name");
  if (nameAttribute != nullptr && name == nameAttribute) return true;
  for (XMLNode c = start.firstChild(); !c.isEmpty(); c = c.nextSibling())
    if (findInterpreterDevice(name, c, out)) return true;
  return false;
}

// Works on a fresh parse of the file, not on the tree initialize used, so expanded templates are
// not written back. An unreadable file, a parse error or an unknown device gives false; a document
// without a system or interpreter node gives true and leaves the file as it is.
bool engineX5::replaceXMLAttribute(const std::string& deviceName, const std::string& attribute,
                                   const std::string& value) {
  std::lock_guard<std::mutex> guard(rewriteMutex());
  const std::string path = s_xmlFilePath;
  std::string original;
  if (!readFile(path, original)) return false;
  XMLResults results;
  XMLNode system = XMLNode::parseString(original.c_str(), "system", &results);
  if (results.error != eXMLErrorNone) return false;
  if (system.isEmpty()) return true;
  XMLNode interpreter = system.getChildNode("interpreter");
  if (interpreter.isEmpty()) return true;
  XMLNode device;
  if (!findInterpreterDevice(deviceName, interpreter, device)) return false;
  // The value comes first and the attribute's name second. The node is shared with the tree under
  // system, which is why writing system below carries the change.
  device.updateAttribute(value.c_str(), attribute.c_str());

  return devctl::osi::replaceFileDurably(
      path, system.createDocumentString(XMLNode::declarationOf(original)));
}

// The type list is copied from m_channels at this moment, so the channels must be complete. The
// activated pointer is bare; m_record remains the owner.
void engineX5::openRecord(const std::filesystem::path& description) {
  operatorrecord::channeltypes types;
  for (const auto& entry : m_channels) types.emplace(entry.first, entry.second->type());
  m_record = std::make_unique<operatorrecord>(operatorrecord::fileOf(description), description,
                                              std::move(types));
  operatorrecord::activate(m_record.get());
}

// Goes through the record's entries as they stood at start, writes back those still acceptable and
// collects the others with their reason. An engine without a record has an empty list and gives
// nothing back.
void engineX5::restoreClientWrites() {
  std::string given, refused;
  std::vector<std::pair<channels::channel*, std::string>> held;
  const std::vector<operatorrecord::entry> left =
      m_record ? m_record->atStart() : std::vector<operatorrecord::entry>();
  for (const operatorrecord::entry& e : left) {
    channelPtr c;
    // Passes over entries whose channel has left the description, or has since changed to another
    // direction or to one that does not keep client writes.
    if (e.k != operatorrecord::kind::value || !channel(e.channel, c) ||
        c->direction() != KEL_ChannelOut || !c->keepsClientWrites())
      continue;
    const std::string value = describeWritten(e.value);
    // Checked as a client's write of it is: limits tightened since, or a
    // value no client could have written, are not given back.
    std::string why = refusedAsWritten(*c, e.value);
    // An empty why means accepted so far. The write itself may still refuse, by its returned text
    // or by a thrown std::string; both count as a refusal of this one value, and the loop goes on.
    if (why.empty()) {
      try {
        why = writtenAsClients(*c, e.value);
      } catch (const std::string& thrown) {
        why = thrown;
      }
    }
    if (why.empty()) {
      given += (given.empty() ? "" : ", ") + e.channel + " " + value;
      continue;
    }
    refused += (refused.empty() ? "" : ", ") + e.channel + " " + value + " (" + why + ")";
    // The bare pointer stays valid after c goes out of scope because m_channels keeps the channel.
    held.emplace_back(c.get(),
                      "Value " + value + " not given back: " + why + "; in alarm until written");
  }
  holdUntilWritten(held);
  if (given.empty() && refused.empty()) return;
  // With a value of 5 given back to a and 900 refused for b, the line reads "Operator record:
  // given back a 5; refused b 900 (reason)". The semicolon appears only when both parts are
  // present.
  logMessage("Operator record: " + (given.empty() ? "" : "given back " + given) +
             (given.empty() || refused.empty() ? "" : "; ") +
             (refused.empty() ? "" : "refused " + refused));
}

// Defaults for engines that need nothing at these points; start and stop report success.
void engineX5::initialize() {}
void engineX5::configure(const XMLNode&) {}
bool engineX5::start() { return true; }
bool engineX5::stop() { return true; }
void engineX5::addServiceHandlers(std::vector<serviceHandler_t*>) {}
void engineX5::processTimer() {}

// Attaches the handlers in order and stops at the first failure, leaving the earlier ones
// attached. The handlers are bare pointers and must stay alive until removeClientHandlers has
// detached them.
void engineX5::addClientHandlers(std::vector<clientHandler_t*> handlers) {
  for (clientHandler_t* handler : handlers) {
    try {
      channelPtr c = channel(handler->channelName());
      // A variant handler fits a channel of any type; otherwise the two types must be equal. The
      // exception thrown here is caught below and rethrown with the common prefix.
      if (c->type() != handler->type() && handler->type() != KEL_ChannelVariant)
        logException("data type does not match channel: " + handler->channelName());
      // The handler learns its direction and channel before the channel learns of the handler, so
      // it is complete when it is added.
      handler->direction(c->direction());
      handler->setChannel(c.get());
      c->addClientHandler(handler);
    } catch (const std::string& text) {
      logException("error - could not add KELChannelHandlerX5 - " + text);
    }
  }
  logMessage("Client handlers added");
}

void engineX5::removeClientHandlers(std::vector<clientHandler_t*> handlers) {
  for (clientHandler_t* handler : handlers) {
    try {
      channelPtr c = channel(handler->channelName());
      // Undoes the attachment in reverse: the channel lets go of the handler before the handler
      // forgets the channel.
      c->removeClientHandler(handler);
      handler->resetChannel();
    } catch (const std::string& text) {
      logException("error - could not remove KELChannelHandlerX5 - " + text);
    }
  }
  logMessage("Client handlers removed");
}

// For names that may be absent: on false, out keeps its former value. The overload below is for
// names that must exist and throws instead; wire and idevice follow the same pattern.
bool engineX5::channel(const std::string& name, channelPtr& out) const {
  auto it = m_channels.find(name);
  if (it == m_channels.end()) return false;
  out = it->second;
  return true;
}

engineX5::channelPtr engineX5::channel(const std::string& name) const {
  channelPtr out;
  if (!channel(name, out))
    logException("error - channel name: " + name + " does not exist in table");
  return out;
}

bool engineX5::wire(const std::string& name, wirePtr& out) const {
  auto it = m_wires.find(name);
  if (it == m_wires.end()) return false;
  out = it->second;
  return true;
}

engineX5::wirePtr engineX5::wire(const std::string& name) const {
  wirePtr out;
  if (!wire(name, out)) logException("error - wire name: " + name + " does not exist in table");
  return out;
}

bool engineX5::idevice(const std::string& name, ideviceptr& out) const {
  auto it = m_idevices.find(name);
  if (it == m_idevices.end()) return false;
  out = it->second;
  return true;
}

ideviceptr engineX5::idevice(const std::string& name) const {
  ideviceptr out;
  if (!idevice(name, out))
    logException("error - idevice name: " + name + " does not exist in table");
  return out;
}

void engineX5::log(const std::string& text) {
  // A line that arrives before initialize has added the log channel is dropped here.
  auto it = m_channels.find(logChannelName);
  if (it == m_channels.end()) return;
  // A line longer than a channel text may hold keeps its beginning.
  it->second->update(text.size() > VantorDDS::kStringBound ? text.substr(0, VantorDDS::kStringBound)
                                                           : text);
}

// Enters the script in the device table but not in the wire table, so wire(name) does not find it.
// A name already used by another device throws; the result is never false.
bool engineX5::addScript(const std::string& name) {
  ideviceptr script = interpreterdevice::createscript(m_channels, name);
  if (!m_idevices.emplace(name, script).second)
    logException("error - duplicate xml interpreter device node: " + name);
  return true;
}

// Counts by walking the device table; the type must match exactly.
unsigned engineX5::customTypeCount(const std::string& type) const {
  unsigned count = 0;
  for (const auto& entry : m_idevices) {
    if (entry.second->customType() == type) ++count;
  }
  return count;
}

void engineX5::startidevices() { interpreterdevice::startall(); }

void engineX5::stopidevices() {
  logMessage("[engineX5] stopall idevices");
  interpreterdevice::stopall();
}

}  // namespace interpreter_X5
