// The hosts of the device-resident server: the hosts announced to it, its
// update list (under KELDeviceX5::_hostCollectionLock), and discovery of its
// loops and boards. The posts to those hosts are the real-time process's.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELLoop9Bit.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "ep/KELDeviceX5_ServerInternal.h"
#include "osi/osiSocket.h"

using namespace devctl::x5server;

namespace {

// Keeps the device's books on hosts and answers discovery. Announce enters the machine's own hosts
// in the system and returns the system as XML; AddHostToUpdateList starts a host and puts it in
// the device's m_subscribedHosts, and RemoveHostFromUpdateList takes it out again. Both of these
// change the list under the host collection lock, then merge the subscriptions again to get the
// update period. Discover fills the loop slots, identifies each loop and describes the controller
// in XML.
constexpr uint32_t kTextLimit = 65536;

std::string Dotted(uint32_t networkOrder) { return devctl::osi::dotted(networkOrder); }

// Builds the bytes from the most significant down, so the result does not depend on the machine's
// byte order: 0xFFFFFF00 is laid out as 255, 255, 255, 0.
uint32_t HostToNetwork(uint32_t v) {
  uint32_t out;
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::memcpy(&out, b, 4);
  return out;
}

// The length is bounded by the array, so a name that fills it without a closing null is still read
// no further than its end.
std::string NameOf(const IPConfiguration& c) {
  return std::string(c.name, strnlen(c.name, sizeof c.name));
}

// The RPC port of a host's configuration, as a number.
unsigned PortOf(const IPConfiguration& c) { return c.port & 0xFFFF; }

// Adding and removing both find a host by this hash, so the two must go on computing it the same
// way.
uint32_t HostHash(const IPConfiguration& c) {
  return KELRPCHost::deviceIDHashFromIPConfiguration(c);
}

// A text into the caller's buffer (a KELTextBuffer), at most 65536
// characters.
void WriteText(KEL_Return* result, const std::string& text) {
  // The caller's data type is kept aside and put back, so it holds whatever the buffer writer does
  // to the field. The text is cut at 65535 characters.
  const KEL_DataTypes type = result->DataType;
  KELWriteTextBuffer(result, text.data(), std::min<size_t>(text.size(), kTextLimit - 1));
  result->DataType = type;
}

}  // namespace

// ---------------------------------------------------------------- hosts

XMLNode KELDeviceX5_Server::BaseSystemDescription() {
  // Discover walks the hosts/host path built here and hangs the controller below it, so the shape
  // of this tree must stay as it is.
  XMLNode system = XMLNode::createXMLTopNode("system");
  system.addAttribute("xmlns", KELSystem::kXmlNamespace);
  XMLNode host = system.addChild("hosts").addChild("host");
  host.addAttribute("ip", "127.0.0.1");
  host.addAttribute("name", "www");
  host.addAttribute("localhost", "true");
  return system;
}

// A missing system or hosts node is refused before anything is changed. Otherwise the marked hosts
// are entered one by one, and the answer is the whole system as XML.
bool KELDeviceX5_Server::Announce(const XMLNode& system, KEL_Return* result) {
  if (system.isEmpty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_ConfigurationError);
    result->Message = "XML missing <system> node.";
    return false;
  }
  XMLNode hosts = system.getChildNode("hosts");
  if (hosts.isEmpty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_ConfigurationError);
    result->Message = "XML missing <hosts> node.";
    return false;
  }
  LoadIPConfiguration();
  KELSystem* kelSystem = m_device->kelSystem();
  for (XMLNode element = hosts.firstChild("host"); !element.isEmpty();
       element = element.nextSibling("host")) {
    const char* ip = element.getAttribute("ip");
    const char* name = element.getAttribute("name");
    const char* localhost = element.getAttribute("localhost");
    // Only an element with all three attributes and localhost exactly "true" counts. Discover's
    // own answer says "false", so feeding it back here adds no host.
    if (!ip || !name || !localhost || std::strcmp(localhost, "true") != 0) continue;
    IPConfiguration configuration;
    configuration.mode = 0;
    if (!devctl::osi::parseDotted(ip, &configuration.address))
      m_device->LogEvent(DeviceEventError, "KELDeviceX5 inet_pton", true);
    configuration.netmask = HostToNetwork(0xFFFFFF00u);
    std::strncpy(configuration.name, name, sizeof configuration.name - 1);
    // Lookup and entry happen under one hold of the lock, so no other holder can enter the same
    // address between them. It is let go between two hosts.
    std::lock_guard<std::recursive_mutex> g(KELDeviceX5::_hostCollectionLock);
    KELHost* known = kelSystem ? kelSystem->hostByIPAddress(configuration.address) : nullptr;
    // The cast gives null for an unknown address and for a host of another type alike, and both
    // lead to a new host.
    KELRPCHost* host = dynamic_cast<KELRPCHost*>(known);
    if (host) {
      host->addIPConfiguration(configuration);
    } else {
      host = new KELRPCHost(configuration, nullptr, KEL_RPCHost);
      host->setCreationSource(KELHardware::CreatedBySystem);
    }
    if (kelSystem) kelSystem->addHost(host);
    if (m_announce) *m_announce << "Announced Host: " << Dotted(configuration.address) << std::endl;
  }
  const char* levelText = system.getAttribute("level");
  // Without the attribute the level is -1, the one Discover uses too; text that is not a number
  // gives 0.
  const int level = levelText ? std::atoi(levelText) : -1;
  std::string text;
  if (kelSystem) text = kelSystem->toXML(level).createXMLString(false);
  result->Status = None;
  result->DataType = KEL_DataString;
  WriteText(result, text);
  return true;
}

bool KELDeviceX5_Server::AddHostToUpdateList(const IPConfiguration& configuration,
                                             const UpdateSubscriptionList& subscriptions,
                                             KEL_Return* result) {
  // The lock must be recursive: RemoveHostFromUpdateList, called below while it is held, takes it
  // again.
  std::lock_guard<std::recursive_mutex> g(KELDeviceX5::_hostCollectionLock);
  *result = KEL_Return();
  const std::string address = Dotted(configuration.address);
  progress("adding host, ip: %s\n", address.c_str());
  KELSystem* kelSystem = m_device->kelSystem();
  const uint32_t hash = HostHash(configuration);
  KELHost* known = kelSystem ? kelSystem->hostByIDHash(hash) : nullptr;
  // A host under this hash that is not an RPC host cannot take posts. It leaves the list and the
  // system before it is deleted, so neither keeps a dangling pointer, and the null sends the code
  // below to make a new one.
  if (known && !dynamic_cast<KELRPCHost*>(known)) {
    KEL_Return ignored;
    RemoveHostFromUpdateList(configuration, &ignored);
    kelSystem->removeHost(known);
    delete known;
    known = nullptr;
  }
  const std::string name = NameOf(configuration);
  const std::string where = address + ':' + std::to_string(PortOf(configuration));
  KELRPCHost* host = dynamic_cast<KELRPCHost*>(known);
  std::string text;
  if (host) {
    text = "Adding host '";
    // A known host is shut down before its configurations are replaced, so the StartUp below
    // begins with the new one alone.
    host->Shutdown();
    host->clearIPConfiguration();
    host->addIPConfiguration(configuration);
  } else {
    text = "Adding new host '";
    host = new KELRPCHost(configuration, nullptr, KEL_RPCHost);
    host->setCreationSource(KELHardware::CreatedBySystem);
  }
  text += name + "' (" + where + ")...";
  m_device->LogEvent(DeviceEventInformation, text.c_str());
  if (kelSystem) kelSystem->addHost(host);

  // Only a host that has started gets into the list.
  if (host->StartUp()) {
    // A registration starts the count of failed posts afresh.
    host->resetRetryCounter();
    host->setSubscriptionList(m_device, subscriptions);
    std::vector<KELRPCHost*>& list = m_device->m_subscribedHosts;
    bool listed = false;
    // Compared by pointer: a host that registers again keeps its single entry and only its
    // subscriptions change.
    for (KELRPCHost* h : list) listed = listed || h == host;
    if (listed) {
      text = "Updated subscriptions for host '";
    } else {
      list.push_back(host);
      text = "Added host '";
    }
    text += name + "' (" + where + ").";
    // Merged after the list has its final content, as in the removal.
    setUpdatePeriod(m_device->MergeHostSubscriptions(host));
    m_device->setConnected(!list.empty());
    m_device->LogEvent(DeviceEventInformation, text.c_str());
    setHostsChanged();
    return true;
  }
  progress("%s", "host startup failed");
  text = "Error connecting to host '" + name + "' (" + address + ")." + " Check firewall settings.";
  m_device->LogEvent(DeviceEventInformation, text.c_str());
  KEL_Return ignored;
  // A host listed by an earlier registration must not stay after a failed start. The removal's
  // status goes to a result of its own, so the mismatch reported for a host that was not listed
  // does not reach the caller.
  RemoveHostFromUpdateList(configuration, &ignored);
  progress("%s", "removed host (if any) from update list");
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidConfiguration);
  result->Message = text;
  return false;
}

bool KELDeviceX5_Server::RemoveHostFromUpdateList(const IPConfiguration& configuration,
                                                  KEL_Return* result) {
  // Deleted once the lock is let go: a host ends its call under way first.
  std::unique_ptr<KELRPCHost> gone;
  // Declared after the pointer above and so destroyed before it; swapping the two would delete the
  // host with this guard still in force.
  std::lock_guard<std::recursive_mutex> g(KELDeviceX5::_hostCollectionLock);
  const std::string address = Dotted(configuration.address);
  progress("removing host, ip: %s\n", address.c_str());
  const uint32_t hash = HostHash(configuration);
  KELSystem* kelSystem = m_device->kelSystem();
  // The name is a fallback for when the system has no host with this hash, for example after a
  // host of the same name changed its configuration. If the hash is known, a match by name alone
  // could hit a different host.
  const bool systemKnowsHash = kelSystem && kelSystem->hostByIDHash(hash);
  std::vector<KELRPCHost*>& list = m_device->m_subscribedHosts;
  auto found = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->deviceIDHash() == hash ||
        (!systemKnowsHash && NameOf(configuration) == (*it)->deviceName())) {
      found = it;
      break;
    }
  }
  bool removed = false;
  if (found != list.end()) {
    KELRPCHost* host = *found;
    const std::string text = "Removing host '" + NameOf(configuration) + "' (" + address + ':' +
                             std::to_string(PortOf(configuration)) + ").";
    m_device->LogEvent(DeviceEventInformation, text.c_str());
    // The pointer was copied out first, because erasing makes the iterator invalid.
    list.erase(found);
    host->Forget(m_device);
    KELHost* systemHost = kelSystem ? kelSystem->hostByIPAddress(configuration.address) : nullptr;
    // A host registered with several controllers of this device is one entry
    // that each of their lists holds; it goes with the last of them.
    bool listedElsewhere = false;
    if (kelSystem) {
      for (KELHardware* node : kelSystem->GetAllHardware()) {
        auto* other = dynamic_cast<KELDeviceX5*>(node);
        if (!other || other == m_device) continue;
        const std::vector<KELRPCHost*>& theirs = other->m_subscribedHosts;
        listedElsewhere =
            listedElsewhere || std::find(theirs.begin(), theirs.end(), host) != theirs.end();
      }
    }
    // The host is deleted only if the system does not find this same object under the address and
    // no other controller lists it. Otherwise it stays alive and has merely left this device's
    // list.
    if (systemHost != host && !listedElsewhere) {
      if (kelSystem) kelSystem->removeHost(host);
      gone.reset(host);
    }
    setUpdatePeriod(m_device->MergeHostSubscriptions());
    result->Status = None;
    removed = true;
  } else {
    // No entry matched: the list is as before and the caller gets false.
    result->Status = KEL_IdentityMismatch;
  }
  m_device->setConnected(!list.empty());
  return removed;
}

// ---------------------------------------------------------------- discovery

bool KELDeviceX5_Server::Discover(KEL_Return* result) {
  // Works through every loop slot first and writes the description afterwards, so the XML is built
  // with the newly added loops in place.
  result->Status = None;
  result->DataType = KEL_DataString;
  for (unsigned i = 0; i < m_device->numberOfLoops(); ++i) {
    KELHardware* present = m_device->GetSubDevice(i);
    KELLoop9Bit* loop = dynamic_cast<KELLoop9Bit*>(present);
    // A slot held by something other than a KELLoop9Bit ends the discovery at once; loops added
    // before it remain.
    if (present && !loop) {
      result->Status = KEL_InvalidLoop;
      return false;
    }
    if (!loop) {
      char name[16];
      std::snprintf(name, sizeof name, "loop_%u", i + 1);
      // Slots count from 0, names and addresses from 1: slot 0 gets "loop_1" with address 1.
      loop = new KELLoop9Bit(name, static_cast<unsigned char>(i + 1), m_device, nullptr);
      if (!m_device->AddSubDevice(loop, i)) {
        m_device->LogEvent(DeviceEventError, "Error adding loop.");
        // A refused loop still belongs to this method, so it is freed here, and the remaining
        // slots are still tried.
        delete loop;
        continue;
      }
    }
    loop->EchoOff(KEL_PriorityHigh, nullptr);
    if (loop->Identify(KEL_PriorityHigh, nullptr))
      std::this_thread::sleep_for(KELHardware::sleep500Millisecond);
    else
      progress("identify failed, status: %d\n", static_cast<int>(result->Status));
  }
  XMLNode system = BaseSystemDescription();
  XMLNode host = system.getChildNode("hosts").getChildNode("host");
  XMLNode controller = host.addChild("loopcontrollers").addChild("loopcontroller");
  m_device->toXML(&controller, -1);
  // The return value is true here as well; only Status and Message tell the caller that the buffer
  // was missing.
  if (!result->Data) {
    result->Status = KEL_MissingBuffer;
    result->Message = "Programmer error: no buffer allocated for device information.";
    return true;
  }
  // The description is meant for another machine, to which this host is not local.
  host.updateAttribute("false", "localhost");
  WriteText(result, system.createXMLString(false));
  return true;
}
