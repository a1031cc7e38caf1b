/*
 * Turns configuration elements into IDevices by trying a chain of factories, then takes the whole
 * map of them through initialize, start and stop. Registrations fill tables that createidevice
 * searches by element name; the first source that matches decides, and an element that none takes
 * ends in a logged and thrown string. startall and stopall share a mutex, so one waits until the
 * other has finished. Between them they own the shared worker, which is made at start, and joined
 * and dropped at stop.
 */
#include "core/interpreterdevice.h"

#include <mutex>

#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "KELRegistry.h"
#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {

// A later registration of an element replaces the earlier one.
typedef KELRegistry<std::string, interpreterdevice::kindfactory, KELReplaceDuplicates> kindmap;

// Built on first use, so a static registration object in another source file finds the table
// whatever the order of static initialization. It is never deleted, so no static destructor can
// meet a dead table.
kindmap& kinds() {
  static kindmap* s_kinds = new kindmap;
  return *s_kinds;
}

kindmap& activeKinds() {
  static kindmap* s_kinds = new kindmap;
  return *s_kinds;
}

// Holds an empty std::function until genericfactory fills it, which is why the caller tests it
// before the call.
interpreterdevice::kindfactory& genericKind() {
  static interpreterdevice::kindfactory s_generic;
  return s_generic;
}

interpreterdevice::scriptruntime& scriptRuntime() {
  static interpreterdevice::scriptruntime s_runtime;
  return s_runtime;
}

// startall and stopall run on different threads (main and signal thread).
std::mutex& lifecycleMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

[[noreturn]] void undefinedIdevice(const std::string& tag) {
  logException("error - undefined idevice: " + tag);
}

}  // namespace

idevicemap& interpreterdevice::_ideviceMap = *new idevicemap;
std::shared_ptr<vantor::active_object> interpreterdevice::_activeObj;
customidevicefactory* interpreterdevice::_customidevicefactory = nullptr;
std::atomic<bool> interpreterdevice::_ignoreUnsupportedDevices{false};
std::atomic<bool> interpreterdevice::_simulationMode{false};
std::atomic<bool> interpreterdevice::_ideviceActive{true};

interpreterdevice::kindregistration::kindregistration(const std::string& element,
                                                      kindfactory factory) {
  kinds().Add(element, std::move(factory));
}

interpreterdevice::activekindregistration::activekindregistration(const std::string& element,
                                                                  kindfactory factory) {
  activeKinds().Add(element, std::move(factory));
}

interpreterdevice::interpreterdevice() = default;

interpreterdevice::interpreterdevice(const std::string& name, idevicetype type)
    : m_name(name), m_itype(type) {}

// Takes no name, so name() returns an empty string for an IDevice built this way.
interpreterdevice::interpreterdevice(KELChannelDataType type, KELChannelDataDirection direction,
                                     idevicetype itype)
    : mainwire(type, direction), m_itype(itype) {}

interpreterdevice::~interpreterdevice() = default;

idevicelist interpreterdevice::createidevice(channels::channelTable& channels,
                                             const XMLNode& node) {
  const char* nameAttribute = node.getAttribute("name");
  // logException throws, so the std::string below is never built from a null pointer.
  if (nameAttribute == nullptr) logException("error - idevice name attribute not defined");
  const std::string name(nameAttribute);
  const std::string tag(node.getName() ? node.getName() : "");

  idevicelist result;
  // A match here ends the search even when the factory returns an empty list; the caller then gets
  // an empty result and no exception.
  if (std::optional<kindfactory> kind = kinds().Get(tag)) {
    idevicelist made = (*kind)(channels, name, node);
    result.insert(result.end(), made.begin(), made.end());
  } else if (std::optional<kindfactory> active =
                 _ideviceActive.load() ? activeKinds().Get(tag) : std::nullopt) {
    idevicelist made = (*active)(channels, name, node);
    result.insert(result.end(), made.begin(), made.end());
  } else if (_ideviceActive.load() && RuntimeIDeviceFactory::populateIDeviceList(node, result)) {
    // Built by its registered kind; while IDevices are inactive such an
    // element is unknown and becomes a generic stand-in below.
  } else if (_customidevicefactory != nullptr) {
    // Once an outside factory is installed it has the last word: an empty answer throws, and the
    // generic fallback below is not tried even while unsupported devices are ignored.
    idevicelist made = _customidevicefactory->create(channels, name, node);
    if (made.empty()) undefinedIdevice(tag);
    result.insert(result.end(), made.begin(), made.end());
  } else if (_ignoreUnsupportedDevices.load()) {
    idevicelist made;
    // Calling an empty std::function would throw std::bad_function_call. The test leaves the list
    // empty instead, and the element is reported as undefined.
    if (genericKind()) made = genericKind()(channels, name, node);
    if (made.empty()) undefinedIdevice(tag);
    result.insert(result.end(), made.begin(), made.end());
    logMessage("Warning - ignoring unknown device type: " + tag + ", name: " + name +
               ". A generic device type will be created.");
  } else {
    undefinedIdevice(tag);
  }
  return result;
}

ideviceptr interpreterdevice::createscript(channels::channelTable& channels,
                                           const std::string& name) {
  if (!scriptRuntime().create) undefinedIdevice("script");
  return scriptRuntime().create(channels, name);
}

// Assigns into the map that the reference is bound to. IDevices of the former map are released
// here unless someone else still holds them.
void interpreterdevice::ideviceMap(idevicemap map) { _ideviceMap = std::move(map); }

bool interpreterdevice::initializeall() {
  if (!_ideviceActive.load()) return true;
  for (auto& entry : _ideviceMap) entry.second->initialize();
  return true;
}

bool interpreterdevice::startall() {
  if (!_ideviceActive.load()) return true;
  std::lock_guard<std::mutex> guard(lifecycleMutex());
  if (scriptRuntime().start) scriptRuntime().start();
  // A second startall keeps (and does not start again) the first worker.
  const bool fresh = !_activeObj;
  // The worker exists before any IDevice starts, so a start() can already find _activeObj, but its
  // own start waits until the loop is through. The pointer is set by then in either case, hence
  // the earlier note in fresh.
  if (fresh) _activeObj = std::make_shared<vantor::active_object>(1);
  for (auto& entry : _ideviceMap) entry.second->start();
  if (fresh) _activeObj->start();
  return true;
}

bool interpreterdevice::stopall() {
  // Taken before anything else, so a stop that arrives during startall waits for the complete
  // start. Unlike startall, this does not look at the active flag.
  std::lock_guard<std::mutex> guard(lifecycleMutex());
  // Outside equipment is polled no more from the stop's beginning, not from
  // each IDevice's own stop after the scripts'.
  for (auto& entry : _ideviceMap) entry.second->beginStop();
  logMessage("[interpreterdevice] STOPPING scripts");
  if (scriptRuntime().stop) scriptRuntime().stop();
  logMessage("[interpreterdevice] CLEANING UP ao");
  // Without a prior startall there is no shared worker to stop.
  if (_activeObj) {
    _activeObj->releaseWork();
    // Joining before the loop below means the worker has ended when the IDevices are stopped. The
    // reset then lets a later startall see a null pointer and make a new worker.
    _activeObj->join();
    _activeObj.reset();
  }
  logMessage("[interpreterdevice] STOPPING idevices");
  for (auto& entry : _ideviceMap) entry.second->stop();
  return true;
}

void interpreterdevice::customfactory(customidevicefactory* const factory) {
  _customidevicefactory = factory;
}

bool interpreterdevice::checkAllowedCustomDevice(const std::string& type) {
  // Without an outside factory no custom type is allowed.
  if (_customidevicefactory == nullptr) return false;
  return _customidevicefactory->checkAllowedCustomDevice(type);
}

void interpreterdevice::ignoreunsupporteddevices(const bool& ignore) {
  _ignoreUnsupportedDevices.store(ignore);
}
bool interpreterdevice::ignoreunsupporteddevices() { return _ignoreUnsupportedDevices.load(); }
void interpreterdevice::simulationMode(bool on) { _simulationMode.store(on); }
bool interpreterdevice::simulationMode() { return _simulationMode.load(); }
void interpreterdevice::ideviceActive(bool active) { _ideviceActive.store(active); }
bool interpreterdevice::ideviceActive() { return _ideviceActive.load(); }

void interpreterdevice::genericfactory(kindfactory factory) { genericKind() = std::move(factory); }

void interpreterdevice::scriptsupport(const scriptruntime& runtime) { scriptRuntime() = runtime; }

std::string interpreterdevice::channelName(const std::string& wireName) const {
  std::shared_ptr<wire> sub;
  // A failed lookup throws, so sub is used below only after subwire has reported success.
  if (!subwire(wireName, sub))
    logException("error - wire name: " + wireName + " does not exist in table");
  const channelList_t bound = sub->channelList();
  if (bound.empty()) logException("error - wire name: " + wireName + " has no associated channels");
  return bound.front()->name();
}

void interpreterdevice::clientUpdateConst(const channels::channel&) {}
bool interpreterdevice::initialize() { return true; }
bool interpreterdevice::start() { return true; }
bool interpreterdevice::stop() { return true; }
void interpreterdevice::beginStop() {}

// Forwards to the const form, so a derived class normally overrides only that one. Overriding this
// one instead gives access to the mutable channel, but clientUpdateConst then runs only if the
// override calls it.
void interpreterdevice::clientUpdate(channels::channel& c) { clientUpdateConst(c); }

// With inputs named a, b, b, the name b gives 1 and the name c gives -1, so the result must be
// checked before it is used as an index.
int interpreterdevice::channelindex(const std::string& channelName) const {
  for (size_t i = 0; i < m_inputs.size(); ++i) {
    if (m_inputs[i]->name() == channelName) return static_cast<int>(i);
  }
  return -1;
}

bool interpreterdevice::idevice(const std::string& name, ideviceptr& out) {
  auto it = _ideviceMap.find(name);
  // On a miss out keeps whatever it held before; only the return value tells.
  if (it == _ideviceMap.end()) return false;
  out = it->second;
  return true;
}

// The throwing form, for callers that cannot go on without the IDevice. The returned pointer
// shares ownership, so the IDevice lives at least as long as the caller keeps it.
ideviceptr interpreterdevice::idevice(const std::string& name) {
  ideviceptr out;
  if (!idevice(name, out))
    logException("error - idevice name: " + name + " does not exist in table");
  return out;
}

}  // namespace interpreter_X5
