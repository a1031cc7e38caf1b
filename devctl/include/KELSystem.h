#ifndef DEVCTL_KELSYSTEM_H
#define DEVCTL_KELSYSTEM_H

// The root of the library's hardware model. It loads a system description,
// creates the top-level hardware it names (Ethernet loop controllers, the
// bootloader port, networked devices; each creates its own loops, boards and
// channels), keeps the flat list of every node and the hosts, and starts and
// stops the hardware as a whole. Networked devices are also entered into a
// process-wide registry by device-ID hash, through which the host RPC service
// finds the device an update belongs to.
//
// Loading, starting and stopping run on the application's thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KELTypes.h"
#include "XMLNode.h"

class K22;
class KELChannel;
class KELDeviceX5;
class KELHardware;
class KELHost;
class KELRPCHost;

class KELSystem {
 public:
  typedef std::map<uint32_t, KELDeviceX5*> DeviceX5Map;
  typedef std::map<uint32_t, KELHost*> HostMap;

  KELSystem();
  KELSystem(const KELSystem&) = delete;
  KELSystem& operator=(const KELSystem&) = delete;
  // Stops and clears the system and deletes the hosts it owns.
  virtual ~KELSystem();

  // Loads the "system" element of the file: hosts, then one top-level node
  // per "loopcontrollers"/"loopcontroller" element. A system is loaded once,
  // or again after ClearSystem. On failure nothing of the load is kept.
  virtual bool LoadSystem(const char* path);
  // One line for each element the last LoadSystem could not create and why
  // (a host it skipped, the element that ended the load), in document order.
  const std::vector<std::string>& LoadMessages() const { return m_loadMessages; }
  // Starts every enabled top-level node and, when networked devices need it
  // or this machine is a host, the host RPC service. On failure every enabled
  // top-level node is shut down again.
  virtual bool StartSystem();
  // Unsubscribes this machine from every networked device it reaches, then
  // shuts the enabled top-level nodes and the local RPC host down; true. The
  // devices stop posting here before the connections they answer on and the
  // host service they post to close, so none meets a closed one.
  virtual bool StopSystem();
  // Tells every running networked device (not this machine) to stop posting
  // here, all at once, each call bounded as any call is.
  void UnsubscribeDevices();

  bool LoadVersionTable(const char* path);
  // Deletes every node the system owns and empties the lists, the device
  // registry entries of those nodes and the channel collection.
  void ClearSystem();
  // Appends a top-level node and registers its tree (two levels below it)
  // as owned by the system.
  void AddLoop(KELHardware* node);
  // Marks the node as this machine and every other node as not.
  void SetThisDevice(KELHardware* node);

  bool GetStarted() const { return m_started; }
  // The host marked as the machine the library runs on, or null.
  static KELRPCHost* RPCHost();
  // Set by the host that becomes this machine's; a host that stops being it
  // (or goes) forgets itself, and only itself.
  static void SetRPCHost(KELRPCHost* host);
  static void ForgetRPCHost(const KELRPCHost* host);

  // ------------------------------------------------------------ look-ups
  const std::vector<KELHardware*>& GetLoops() const { return m_loops; }
  const std::vector<KELHardware*>& GetAllHardware() const { return m_hardware; }
  // The first node of the tree with that name; null when none.
  KELHardware* GetHardware(const char* name) const;
  // The loop controller of device type 241 with that name; null when none.
  K22* GetK22(const char* name) const;
  // The first top-level networked device or loop controller with that IPv4
  // address (network byte order); null when none.
  KELHardware* GetLoopController(unsigned ipAddress) const;
  // The registered networked device; null when unknown. Takes no lock: a
  // caller that may race with loading holds GetLock.
  static KELDeviceX5* GetHardware(unsigned deviceIDHash);
  // The registry itself; read it while holding GetLock.
  static const DeviceX5Map& GetAllHardwareIDs();
  // Registry changes of a device (its serial number, its this-device mark);
  // the caller holds GetLock. UnmapDevice drops the entry of that hash only
  // when it names the device; without a hash, every entry that names it.
  static void MapDevice(uint32_t deviceIDHash, KELDeviceX5* device);
  static void UnmapDevice(uint32_t deviceIDHash, const KELDeviceX5* device);
  static void UnmapDevice(const KELDeviceX5* device);
  std::vector<KELChannel*> GetChannels() const;
  KELChannel* GetChannel(const char* name) const;
  const std::string& GetXMLConfigurationPath() const { return m_configurationPath; }

  // ------------------------------------------------------------ hosts
  // Enters the host under its device-ID hash and, unless that key holds a
  // host registered there under its own hash, under its IPv4 address.
  void addHost(KELHost* host);
  // Removes every entry that holds the host.
  void removeHost(const KELHost* host);
  // Removes the entry of that key only.
  void removeHost(unsigned key);
  KELHost* hostByIDHash(unsigned key) const;
  KELHost* hostByIPAddress(unsigned address) const;
  // The host of the smallest key; null when there is none.
  KELHost* anyHost() const;

  // The lock of the device registry and of the application of posted
  // updates; not recursive.
  static void GetLock();
  static void ReleaseLock();

  // ------------------------------------------------------------ XML output
  // A new "system" element; with a non-zero argument it holds "hosts" (when
  // there are hosts) and "loopcontrollers" (when there are top-level nodes),
  // written by the nodes themselves.
  XMLNode toXML(int level) const;

  // The namespace written on the root by toXML.
  static const char* const kXmlNamespace;

 protected:
  // True when at least one host was created.
  bool LoadLocalIPAddress(XMLNode system);
  virtual bool LoadLoopControllers(XMLNode system);
  // The first node with that name and type; null when none.
  KELHardware* GetKELHardware(const char* name, KELDeviceTypes type) const;
  bool StartRPCHost();
  // A parentless networked device (by class or by device type).
  bool IsDeviceX5(KELHardware* node) const;

 private:
  void _AddLoop(KELHardware* node);
  void registerNode(KELHardware* node);
  // Undoes a load that failed part way: the top-level nodes made so far and
  // the hosts this load added.
  void releaseLoad(const std::vector<KELHost*>& hostsBefore);
  // Drops the registry entries that point to one of the nodes.
  static void unregisterDevices(const std::vector<KELHardware*>& nodes);
  std::vector<KELHost*> ownedHosts() const;

  // Process-wide: the networked devices by device-ID hash, and the lock
  // over it and over the application of posted updates.
  static DeviceX5Map thisDevice_DeviceX5;
  static std::mutex m_lock;

  std::vector<KELHardware*> m_loops;
  std::vector<KELHardware*> m_hardware;
  std::string m_configurationPath;
  bool m_started = false;
  std::vector<std::string> m_loadMessages;
  // Hosts unregister themselves from any thread when they go.
  mutable std::mutex m_hostsMutex;
  HostMap m_hosts;
};

#endif
