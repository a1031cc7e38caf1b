/*
 * Builds the devices and hosts of an XML system description, starts and stops them, looks them up
 * and writes them back as XML. Loading makes the hosts, then the top-level nodes in m_loops, and
 * registers these with their sub-devices in m_hardware only once all of them exist; a failure
 * undoes the load. Start and stop walk m_loops, look-ups by name walk m_hardware, and look-ups by
 * hash use a device map shared by the whole process. m_hostsMutex guards the hosts, m_lock the
 * device map.
 */
#include "KELSystem.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "K22.h"
#include "K6.h"
#include "KELChannel.h"
#include "KELDeviceX5.h"
#include "KELHardware.h"
#include "KELHost.h"
#include "KELLoopController.h"
#include "KELRPCHost.h"
#include "KELShutdown.h"
#include "KELXML.h"
#include "KEL_Return.h"
#include "VersionCompatibility.h"
#include "osi/osiProcess.h"
#include "system/KELLoadReport.h"

// Shared by all systems of the process and owning nothing: a device must leave the map before it
// is deleted.
KELSystem::DeviceX5Map KELSystem::thisDevice_DeviceX5;
std::mutex KELSystem::m_lock;

const char* const KELSystem::kXmlNamespace = "urn:ostro:devctl:system";

namespace {

bool isNetworkedDeviceType(KELDeviceTypes type) {
  switch (type) {
    case KEL_R88X:
    case KEL_Q51:
    case KEL_K93:
    case KEL_J84:
    case KEL_K71:
    case KEL_R36:
    case KEL_Q85:
      return true;
    default:
      return false;
  }
}

// The top-level node of one "loopcontroller" element, chosen by its type
// (compared case-sensitively); null when it cannot be made.
KELHardware* createTopLevelNode(const XMLNode& element, const char* type, bool* networked) {
  *networked = false;
  // Any type containing "K22" matches here, but "K6" must match whole. Everything else, "k6" or an
  // unknown type included, goes to KELDeviceX5, whose factory may still refuse it.
  if (std::strstr(type, "K22") != nullptr) return KELLoopController::CreateFromXML(element);
  if (std::strcmp(type, "K6") == 0) return K6::CreateFromXML(element);
  *networked = true;
  return KELDeviceX5::CreateFromXML(element, nullptr);
}

}  // namespace

KELSystem::KELSystem() = default;

// The nodes are stopped while they still exist, and deleted before the hosts. ownedHosts() names
// each host once although the map may hold it under two keys, so none is deleted twice.
KELSystem::~KELSystem() {
  StopSystem();
  ClearSystem();
  std::vector<KELHost*> owned = ownedHosts();
  {
    std::lock_guard<std::mutex> guard(m_hostsMutex);
    m_hosts.clear();
  }
  // Deleting the local host also forgets it as the local RPC host.
  for (KELHost* host : owned) delete host;
  VersionCompatibility::DestroyVersionTable();
}

// ---------------------------------------------------------------- loading

bool KELSystem::LoadSystem(const char* path) {
  // A system that holds nodes must be cleared before it can load again. A call refused here leaves
  // the messages of the previous load in place.
  if (!path || !m_loops.empty() || !m_hardware.empty()) return false;
  m_loadMessages.clear();
  KEL_Return result;
  XMLNode system = KELXML::parseFile(path, &result);
  if (system.isEmpty()) return false;

  // Remembered so that undoing the load removes only the hosts it added.
  const std::vector<KELHost*> hostsBefore = ownedHosts();
  // The result is not checked: a description without hosts still loads.
  LoadLocalIPAddress(system);
  bool loaded = false;
  try {
    loaded = LoadLoopControllers(system);
  } catch (...) {
    releaseLoad(hostsBefore);
    throw;
  }
  if (!loaded) {
    releaseLoad(hostsBefore);
    return false;
  }
  // Registration waits until every element was made. Up to here each top-level node owns its tree,
  // so releaseLoad() need only delete the nodes in m_loops.
  for (KELHardware* node : m_loops) _AddLoop(node);
  m_configurationPath = path;
  return true;
}

bool KELSystem::LoadLocalIPAddress(XMLNode system) {
  XMLNode hosts = system.getChildNode("hosts");
  if (hosts.isEmpty()) return false;
  bool created = false;
  for (XMLNode element = hosts.firstChild("host"); !element.isEmpty();
       element = element.nextSibling("host")) {
    KELHost* host = KELHost::CreateFromXML(element);
    if (!host) {
      // Skipped, as before; the line says which one and why.
      const char* missing = element.getAttribute("ip") ? "name" : "ip";
      // When both attributes are missing, the line names only "ip".
      m_loadMessages.push_back("cannot create " +
                               kelload::named("host", element.getAttribute("name")) +
                               ": attribute \"" + missing + "\" is missing");
      continue;
    }
    host->setKELSystem(this);
    // Makes the system the owner: ownedHosts(), and with it the destructor and releaseLoad(),
    // passes over hosts of any other source.
    host->setCreationSource(KELHardware::CreatedBySystem);
    addHost(host);
    created = true;
  }
  return created;
}

// Unlike a bad host, which is skipped, the first bad element ends the load. The nodes made before
// it stay in m_loops for LoadSystem() to release. An element list that is present but empty
// succeeds.
bool KELSystem::LoadLoopControllers(XMLNode system) {
  XMLNode controllers = system.getChildNode("loopcontrollers");
  if (controllers.isEmpty()) {
    m_loadMessages.push_back("the system description has no \"loopcontrollers\" element");
    return false;
  }
  for (XMLNode element = controllers.firstChild("loopcontroller"); !element.isEmpty();
       element = element.nextSibling("loopcontroller")) {
    const char* type = element.getAttribute("type");
    const std::string failure = "cannot create " +
                                kelload::named("loopcontroller", element.getAttribute("name")) +
                                " (type " + kelload::quoted(type) + "): ";
    if (!type) {
      m_loadMessages.push_back(failure + "attribute \"type\" is missing");
      return false;
    }
    bool networked = false;
    // Must exist before the factory runs, and is new for each element, so that no note is blamed
    // on a later one.
    kelload::Collector notes;
    KELHardware* node = createTopLevelNode(element, type, &networked);
    if (!node) {
      // The factory that gave up says why; the rest only that it did.
      std::string line = notes.take();
      m_loadMessages.push_back(line.empty() ? failure + "the element was refused" : line);
      return false;
    }
    if (networked) {
      // The cast holds because createTopLevelNode() leaves networked true only on the path that
      // makes a KELDeviceX5.
      auto* device = static_cast<KELDeviceX5*>(node);
      std::lock_guard<std::mutex> guard(m_lock);
      // Of two devices with the same hash the later one takes the entry; both remain in m_loops.
      thisDevice_DeviceX5[device->deviceIDHash()] = device;
    }
    node->setKELSystem(this);
    m_loops.push_back(node);
  }
  return true;
}

bool KELSystem::LoadVersionTable(const char* path) {
  return VersionCompatibility::LoadVersionFilter(path);
}

void KELSystem::releaseLoad(const std::vector<KELHost*>& hostsBefore) {
  unregisterDevices(m_loops);
  // Not registered yet: each node still owns its own tree.
  std::vector<KELHardware*> nodes;
  // The swap leaves m_loops empty before the first node is deleted, so it never holds a dangling
  // pointer.
  nodes.swap(m_loops);
  for (KELHardware* node : nodes) delete node;

  // ownedHosts() returns a copy, so removeHost() may change the map during this loop.
  for (KELHost* host : ownedHosts()) {
    if (std::find(hostsBefore.begin(), hostsBefore.end(), host) != hostsBefore.end()) continue;
    removeHost(host);
    delete host;
  }
}

// Compares the devices, not their hashes, so a device mapped under several hashes loses all its
// entries.
void KELSystem::unregisterDevices(const std::vector<KELHardware*>& nodes) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto entry = thisDevice_DeviceX5.begin(); entry != thisDevice_DeviceX5.end();) {
    KELHardware* device = entry->second;
    if (std::find(nodes.begin(), nodes.end(), device) != nodes.end())
      entry = thisDevice_DeviceX5.erase(entry);
    else
      ++entry;
  }
}

void KELSystem::ClearSystem() {
  // The registry must not hand out a device that is about to go.
  unregisterDevices(m_hardware);
  std::vector<KELHardware*> nodes;
  nodes.swap(m_hardware);
  // Emptied without deleting, since the top-level nodes are in m_hardware too and are deleted from
  // there.
  m_loops.clear();
  // Parents come before their children: a parent shuts its tree down while
  // the children still exist, and leaves the system-owned ones alone.
  for (KELHardware* node : nodes)
    if (node->creationSource() == KELHardware::CreatedBySystem) delete node;
  KELChannel::ClearKELChannelCollection();
}

// Hands the node to the system: registerNode() marks it as system-created, and ClearSystem()
// deletes it. The same node must not be added twice, or it would be deleted twice.
void KELSystem::AddLoop(KELHardware* node) {
  if (!node) return;
  m_loops.push_back(node);
  _AddLoop(node);
}

// Registers three levels, each parent ahead of its children, which is the order ClearSystem()
// relies on. Anything deeper is not registered and stays with its parent.
void KELSystem::_AddLoop(KELHardware* node) {
  registerNode(node);
  for (KELHardware* loop : node->GetPresentSubDevices()) {
    registerNode(loop);
    for (KELHardware* board : loop->GetPresentSubDevices()) registerNode(board);
  }
}

void KELSystem::registerNode(KELHardware* node) {
  m_hardware.push_back(node);
  node->setCreationSource(KELHardware::CreatedBySystem);
}

// At most one node ends up as this device; null, or a node that is not registered, clears the mark
// on all.
void KELSystem::SetThisDevice(KELHardware* node) {
  for (KELHardware* each : m_hardware) each->setThisDevice(each == node);
}

// ---------------------------------------------------------------- start and stop

bool KELSystem::StartSystem() {
  devctl::osi::raiseProcessPriority();
  // A system already started returns false here, before the failure path below could shut its
  // running nodes down.
  if (m_started) return false;

  bool started = true;
  bool needsRPCHost = false;
  for (KELHardware* node : m_loops) {
    if (!node || !node->isEnabled()) continue;
    // A program stopped during its start starts nothing more.
    if (KELShutdown::Begun()) {
      started = false;
      break;
    }
    // Remote networked devices post their updates to this machine's host
    // service.
    if (IsDeviceX5(node) && !node->isThisDevice()) needsRPCHost = true;
    // StartUp() stands on the left so that it runs even after an earlier node failed; one failure
    // still makes the whole start fail.
    started = node->StartUp() && started;
  }
  // The host service comes up only after every node did. If a remote device needs it and no host
  // is set, StartRPCHost() returns false and the start fails.
  if (started && (RPCHost() || needsRPCHost)) started = StartRPCHost();

  if (started) {
    m_started = true;
    return true;
  }
  // Covers all enabled nodes, including those whose StartUp() failed or was never reached, so
  // Shutdown() has to cope with a node that is not running.
  for (KELHardware* node : m_loops)
    if (node && node->isEnabled()) node->Shutdown();
  return false;
}

// Devices are told first, while their connections still stand, then the nodes go down. The host
// service is shut down even when the system was not started, as after a failed start.
bool KELSystem::StopSystem() {
  if (m_started) {
    UnsubscribeDevices();
    for (KELHardware* node : m_loops)
      if (node && node->isEnabled()) node->Shutdown();
    m_started = false;
  }
  if (KELRPCHost* host = RPCHost()) host->Shutdown();
  return true;
}

namespace {
// A device with no connection open, none having failed: nothing was tried.
const char* const kNoneOpen = "\x01none open";
}  // namespace

// Picks the running remote devices, asks each on its own thread to drop this host, and after the
// join logs those without a connection in groups by reason. Other failures are logged by the
// thread that met them.
void KELSystem::UnsubscribeDevices() {
  std::vector<KELDeviceX5*> devices;
  for (KELHardware* node : m_loops) {
    if (!node || !node->isEnabled() || node->isThisDevice() || !IsDeviceX5(node)) continue;
    // IsDeviceX5() also accepts a node by its type alone, so the cast can still give null.
    auto* device = dynamic_cast<KELDeviceX5*>(node);
    if (device && device->isRunning()) devices.push_back(device);
  }
  // Each on its own thread: a hung device holds up no other's. In a stop
  // the calls keep the stop's one deadline: after earlier steps waited it
  // out on a hung device, each request is still sent to a device whose
  // connection stands, and its answer is not waited for.
  // Devices without a connection (lost, their program not reached since)
  // are told nothing: named together, by why, once every call has ended.
  std::mutex unconnectedLock;
  // Sized before the first thread starts, so that no element moves while the threads write to
  // their own.
  std::vector<std::string> unreached(devices.size());
  // vector<bool> packs its flags, so two threads setting different elements may write the same
  // byte; hence the lock.
  std::vector<bool> unconnected(devices.size(), false);
  // The threads use this function's locals by reference, so all must be joined before it returns.
  std::vector<std::thread> telling;
  for (size_t i = 0; i < devices.size(); ++i)
    telling.emplace_back([&, i] {
      KELDeviceX5* device = devices[i];
      KEL_Return result;
      // Answered, whatever it says: the device heard it.
      if (device->RemoveHostFromUpdateList(&result)) return;
      if (KELNoConnection(result)) {
        std::lock_guard<std::mutex> guard(unconnectedLock);
        unconnected[i] = true;
        unreached[i] = device->unreachedWhy();
        // No client, and none failed to connect since the last was ended
        // (lost by its silence): none could be made is not what happened.
        if (unreached[i].empty() && result.Status == KEL_NoDevice && !device->connectFailed())
          unreached[i] = kNoneOpen;
        return;
      }
      const char* words = KELErrorWords(result.Status);
      // Takes the message, else the words for the status, else the bare number: status 7 with
      // neither gives "code 7".
      const std::string why = !result.Message.empty() ? result.Message
                              : words                 ? words
                                                      : "code " + std::to_string(result.Status);
      ACE_DEBUG((LM_NOTICE,
                 ACE_TEXT("%s: not told that this host goes (%s); the device drops it once its "
                          "posts to it have failed for %u s, %d times at least\n"),
                 device->deviceName(), why.c_str(),
                 static_cast<unsigned>(KELRPCHost::kDropAfterMs / 1000), KELRPCHost::maxRetries()));
    });
  for (std::thread& t : telling) t.join();
  // Each device gathers the later ones with the same reason and clears their flags, so none is
  // named twice. With reasons x, y, x for A, B, C the lines name "A, C" and then "B".
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!unconnected[i]) continue;
    std::string names;
    size_t count = 0;
    for (size_t j = i; j < devices.size(); ++j) {
      if (!unconnected[j] || unreached[j] != unreached[i]) continue;
      names += (count++ == 0 ? "" : ", ") + std::string(devices[j]->deviceName());
      if (j != i) unconnected[j] = false;
    }
    const std::string whose = count == 1 ? "its program" : "their programs";
    // Fits the reason to the number of devices: "is down" becomes "its program is down" for one
    // and "their programs are down" for two. The kNoneOpen marker is replaced by words and never
    // logged.
    std::string why = unreached[i];
    if (why.empty())
      why = "no connection to " + whose + " could be made";
    else if (why == kNoneOpen)
      why = (count == 1 ? "no connection to its program was open"
                        : "no connections to their programs were open") +
            std::string(" (a stop makes none)");
    else if (count > 1 && why.compare(0, 3, "is ") == 0)
      why = whose + " are " + why.substr(3);
    else
      why = whose + " " + why;
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("%s: not told that this host goes: %s\n"), names.c_str(),
               why.c_str()));
  }
}

bool KELSystem::StartRPCHost() {
  KELRPCHost* host = RPCHost();
  return host ? host->StartUp() : false;
}

namespace {
std::atomic<KELRPCHost*> s_rpcHost{nullptr};
}  // namespace

KELRPCHost* KELSystem::RPCHost() { return s_rpcHost.load(); }

void KELSystem::SetRPCHost(KELRPCHost* host) { s_rpcHost.store(host); }

void KELSystem::ForgetRPCHost(const KELRPCHost* host) {
  KELRPCHost* expected = const_cast<KELRPCHost*>(host);
  // Clears the pointer only if it still names this host, so a host that goes late does not remove
  // its successor.
  s_rpcHost.compare_exchange_strong(expected, nullptr);
}

// ---------------------------------------------------------------- look-ups

KELHardware* KELSystem::GetHardware(const char* name) const {
  // The first match in registration order wins, so a parent is found before a child of the same
  // name.
  if (!name) return nullptr;
  for (KELHardware* node : m_hardware)
    if (std::strcmp(node->deviceName(), name) == 0) return node;
  return nullptr;
}

KELHardware* KELSystem::GetKELHardware(const char* name, KELDeviceTypes type) const {
  if (!name) return nullptr;
  for (KELHardware* node : m_hardware)
    if (node->deviceType() == type && std::strcmp(node->deviceName(), name) == 0) return node;
  return nullptr;
}

K22* KELSystem::GetK22(const char* name) const {
  return dynamic_cast<K22*>(GetKELHardware(name, KEL_K22));
}

// Searches the top-level nodes only, and passes over those that are neither a KELDeviceX5 nor a
// KELLoopController.
KELHardware* KELSystem::GetLoopController(unsigned ipAddress) const {
  for (KELHardware* node : m_loops) {
    if (auto* device = dynamic_cast<KELDeviceX5*>(node)) {
      if (device->IPAddress() == ipAddress) return node;
    } else if (auto* controller = dynamic_cast<KELLoopController*>(node)) {
      if (controller->IPAddress() == ipAddress) return node;
    }
  }
  return nullptr;
}

// Takes no lock itself; a caller that needs the entry to stay holds GetLock() around the call and
// its use of the result.
KELDeviceX5* KELSystem::GetHardware(unsigned deviceIDHash) {
  auto found = thisDevice_DeviceX5.find(deviceIDHash);
  return found == thisDevice_DeviceX5.end() ? nullptr : found->second;
}

const KELSystem::DeviceX5Map& KELSystem::GetAllHardwareIDs() { return thisDevice_DeviceX5; }

void KELSystem::MapDevice(uint32_t deviceIDHash, KELDeviceX5* device) {
  if (device) thisDevice_DeviceX5[deviceIDHash] = device;
}

// Leaves the entry alone when another device has taken over the hash since.
void KELSystem::UnmapDevice(uint32_t deviceIDHash, const KELDeviceX5* device) {
  auto found = thisDevice_DeviceX5.find(deviceIDHash);
  if (found != thisDevice_DeviceX5.end() && found->second == device)
    thisDevice_DeviceX5.erase(found);
}

void KELSystem::UnmapDevice(const KELDeviceX5* device) {
  for (auto it = thisDevice_DeviceX5.begin(); it != thisDevice_DeviceX5.end();)
    it = it->second == device ? thisDevice_DeviceX5.erase(it) : std::next(it);
}

std::vector<KELChannel*> KELSystem::GetChannels() const {
  return KELChannel::GetKELChannelCollection();
}

KELChannel* KELSystem::GetChannel(const char* name) const {
  if (!name) return nullptr;
  for (KELChannel* channel : KELChannel::GetKELChannelCollection())
    if (std::strcmp(channel->GetName(), name) == 0) return channel;
  return nullptr;
}

bool KELSystem::IsDeviceX5(KELHardware* node) const {
  // A node with a parent never counts, whatever its class: only top-level nodes are networked
  // devices here.
  if (!node || node->parent()) return false;
  if (dynamic_cast<KELDeviceX5*>(node)) return true;
  return isNetworkedDeviceType(node->deviceType());
}

// The mutex is not recursive: a thread holding it must not call what locks it itself, such as
// LoadSystem() or ClearSystem().
void KELSystem::GetLock() { m_lock.lock(); }

void KELSystem::ReleaseLock() { m_lock.unlock(); }

// ---------------------------------------------------------------- hosts

void KELSystem::addHost(KELHost* host) {
  if (!host) return;
  std::lock_guard<std::mutex> guard(m_hostsMutex);
  m_hosts[host->deviceIDHash()] = host;
  // The second key serves hostByIPAddress(). If both hashes are equal, the search finds the host
  // just entered and changes nothing; a host that is there only by its address gives way to the
  // newer one.
  const uint32_t address = KELHost::deviceIDHashFromIPAddress(host->IPAddress());
  auto held = m_hosts.find(address);
  // A host that sits under its own hash there keeps the key.
  if (held == m_hosts.end() || held->second->deviceIDHash() != address) m_hosts[address] = host;
}

// Erases every key of the host but does not delete it; the overload below erases a single key, and
// a host's other key stays.
void KELSystem::removeHost(const KELHost* host) {
  std::lock_guard<std::mutex> guard(m_hostsMutex);
  for (auto entry = m_hosts.begin(); entry != m_hosts.end();) {
    if (entry->second == host)
      entry = m_hosts.erase(entry);
    else
      ++entry;
  }
}

void KELSystem::removeHost(unsigned key) {
  std::lock_guard<std::mutex> guard(m_hostsMutex);
  m_hosts.erase(key);
}

KELHost* KELSystem::hostByIDHash(unsigned key) const {
  std::lock_guard<std::mutex> guard(m_hostsMutex);
  auto found = m_hosts.find(key);
  return found == m_hosts.end() ? nullptr : found->second;
}

KELHost* KELSystem::hostByIPAddress(unsigned address) const {
  return hostByIDHash(KELHost::deviceIDHashFromIPAddress(address));
}

KELHost* KELSystem::anyHost() const {
  std::lock_guard<std::mutex> guard(m_hostsMutex);
  return m_hosts.empty() ? nullptr : m_hosts.begin()->second;
}

std::vector<KELHost*> KELSystem::ownedHosts() const {
  std::vector<KELHost*> owned;
  std::lock_guard<std::mutex> guard(m_hostsMutex);
  for (const auto& entry : m_hosts) {
    KELHost* host = entry.second;
    if (host->creationSource() != KELHardware::CreatedBySystem) continue;
    if (std::find(owned.begin(), owned.end(), host) == owned.end()) owned.push_back(host);
  }
  return owned;
}

// ---------------------------------------------------------------- XML output

XMLNode KELSystem::toXML(int level) const {
  XMLNode root = XMLNode::createXMLTopNode("system");
  root.addAttribute("xmlns", kXmlNamespace);
  // Level 0 gives the bare root element with its namespace.
  if (level == 0) return root;

  // Works on a copy so that the hosts' toXML() runs without the mutex held.
  HostMap hosts;
  {
    std::lock_guard<std::mutex> guard(m_hostsMutex);
    hosts = m_hosts;
  }
  if (!hosts.empty()) {
    XMLNode hostsNode = root.addChild("hosts");
    // A host registered under two keys is written twice.
    for (const auto& entry : hosts) entry.second->toXML(&hostsNode, level);
  }
  if (!m_loops.empty()) {
    XMLNode controllers = root.addChild("loopcontrollers");
    for (KELHardware* node : m_loops) {
      if (!node) continue;
      XMLNode element = controllers.addChild("loopcontroller");
      node->toXML(&element, level);
    }
  }
  return root;
}
