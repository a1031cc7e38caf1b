#ifndef DEVCTL_KELRPCHOST_H
#define DEVCTL_KELRPCHOST_H

// A host that networked devices post their updates to. The host of this
// machine ("localhost", KELSystem::RPCHost()) runs the host RPC service
// (program 20000002 version 3) and applies the posts it receives to the
// library's nodes; a remote host (on a device, one per subscribed host) holds
// an RPC client to that host and sends the posts. PostUpdate forwards to
// whichever implementation the node holds.
//
// A host keeps one IPConfiguration per network interface; word 3 of each
// holds the service's port (low 16 bits) and the time-out in ms (high 16).
//
// The service is started and stopped under _svcLock; the RPC client is used
// and replaced under the host's client mutex. Posts are applied on the
// service's reactor thread. A host node is also the relay of loop messages
// that the device service's procedure 256 runs on the host's behalf.
//
// On a device, the posts to a host go through the host's own queue and
// sender thread (QueuePost): a host that answers late, or not at all, holds
// up neither the device nor its other hosts, and gets every post it is
// owed, in order. The sender sends the queued posts one call at a time,
// those that waited joined into one (their messages in order, up to
// kJoinedPostBytes: a host applies a call before it reads the next, so no
// call costs it more than a full post). A call that fails counts a retry
// and is made again, its oldest post alone, once the next post is queued:
// the retries go at the pace of the posts. The queue holds at most
// kQueuedPostBytes; beyond that its oldest posts are dropped, with a line.
// The sender thread starts with the first post and ends with the node; the
// queue's lock is held only to copy in or out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/Time_Value.h>

#include "IRPCHostSync.h"
#include "KELDeviceRecords.h"
#include "KELHost.h"
#include "SynchronizationLock.h"

namespace KEL_RPC {
class Client;
class Service;
}  // namespace KEL_RPC

enum KELHostImplementation {
  KEL_HostImplementationNone = 0,
  KEL_HostImplementationClient = 2,
  KEL_HostImplementationServer = 3,
};

class KELRPCHost : public KELHost, public IRPCHostSync {
 public:
  static const int64_t RPCHOST_DEFAULT_TIMEOUT_MS;
  static const int32_t RPCHOST_MAX_RETRIES;
  static constexpr uint16_t kDefaultCommsTimeout = 50;
  // A device drops a host once its posts to it have failed maxRetries()
  // times in a row and for this long: a host held up for less (a loaded
  // machine, a pause) misses posts, each failed at the time-out, and is
  // posted to again once it answers.
  static constexpr uint32_t kDropAfterMs = 10000;
  // Bytes of posts a host's queue holds, and joins into one call.
  static constexpr size_t kQueuedPostBytes = 16u << 20;
  static constexpr size_t kJoinedPostBytes = 32u << 10;
  // Guards the set-up of the host RPC service.
  static SynchronizationLock _svcLock;

  // One configuration {DHCP, ip, 255.255.255.0, port 0, 50 ms, name}; text
  // that does not parse leaves the address 0.
  KELRPCHost(const char* ip, const char* name, KELSystem* system, KELDeviceTypes type);
  // A host that registered with a device, named by the configuration.
  KELRPCHost(const IPConfiguration& configuration, KELSystem* system, KELDeviceTypes type);
  ~KELRPCHost() override;

  bool PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) override;
  // The resulting KEL_Error.
  int16_t PostUpdate(HostUpdateMessage& message, unsigned long sender);

  // This machine's host: runs the host service. A remote host: connects to
  // its service. False when that fails.
  virtual bool StartUpComms();
  virtual bool ShutdownComms();

  // {0 s, the time-out of the first configuration in ms, 50 when it is 0}.
  ACE_Time_Value CommsTimeout() const;
  // Every configuration's communication time-out; 0 stands for 50.
  void setCommsTimeout(uint16_t ms);
  // The host service's port as ServerPortTCP gives it (network byte order).
  uint16_t getRPCPort() const;
  static int maxRetries() { return RPCHOST_MAX_RETRIES; }

  // Marks the host as the machine the library runs on: it applies posts and
  // becomes KELSystem::RPCHost().
  void setThisDevice(bool thisDevice) override;

  void MessagingLoop() override {}
  bool StartUp() override;
  bool Shutdown() override;
  // The out-message target's.
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  // The reply of a relayed loop message: copied to the waiting relay, or
  // dropped when none waits. Always taken.
  bool ProcessInMessage(KELLoopInMessage* message) override;
  bool ProcessSynchronousMessage(KELLoopOutMessage* message) override { return false; }
  KEL_Error dataByType(DeviceData* data, unsigned* size) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData* data) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes type) override { return false; }
  // One "host" child per configuration: "ip", "netmask", "name", and
  // "localhost" = "true" for the local host.
  void toXML(XMLNode* node, int level) const override;

  // ------------------------------------------------------------ addresses
  unsigned int IPAddress() const override;
  // The first configuration's address combined with its port.
  unsigned int deviceIDHash() const override;
  static unsigned int deviceIDHashFromIPConfiguration(const IPConfiguration& configuration);
  // The first configuration on the subnet of `other` (either netmask), or null.
  const IPConfiguration* getIPConfiguration(const IPConfiguration& other) const;
  // That configuration, or one with address 0, this host's name, DHCP,
  // 255.255.255.0 and the first configuration's port and time-out.
  void getIPConfiguration(const IPConfiguration& other, IPConfiguration* out) const;
  // Replaces the entry with the same address, else appends; an identical
  // entry changes nothing.
  void addIPConfiguration(const IPConfiguration& configuration);
  void clearIPConfiguration();
  std::vector<IPConfiguration> ipConfigurations() const;

  // ------------------------------------------------------------ subscriptions
  // What the host subscribed on the device (a copy; the host keeps its own).
  const UpdateSubscriptionList& subscriptionList() const { return m_subscriptions; }
  void setSubscriptionList(const UpdateSubscriptionList& list);
  // On a device: what the host subscribed on one of the device program's
  // controllers (`device`, a key only). A host that registered with several
  // is one node on each of their update lists, and each keeps to its own
  // list. Without one of that controller's, the host's own. Under the host
  // collection lock.
  const UpdateSubscriptionList& subscriptionList(const void* device) const;
  void setSubscriptionList(const void* device, const UpdateSubscriptionList& list);
  // The host left `device`'s update list: the device's posts still queued
  // for it and its list there go. A call under way still goes.
  void Forget(const void* device);
  // Adds or updates one subscription of one node in the host's own list.
  bool Subscribe(KELHardware* hardware, KEL_DataTypes type, UpdateRates rate);

  // ------------------------------------------------------------ posts (device side)
  // One post's arguments as the host service's procedure 2 takes them,
  // encoded once for every host; null when the message does not encode.
  using EncodedPost = std::shared_ptr<const std::vector<uint8_t>>;
  static EncodedPost EncodePost(const HostUpdateMessage& message);
  // Queues a post of `from` (the posting device, a key only), whose
  // address is `sender`, for the sender thread. Any thread.
  void QueuePost(const void* from, unsigned long sender, EncodedPost post);
  // Posts are queued for the host, or a call of them is under way.
  bool postsPending() const;
  // This machine's host: the devices' posts wait for its service (one is
  // being taken, or bytes of them wait unread), which is slow to take them.
  // False when it serves none.
  bool postsWaitingHere() const;
  // This machine's host: its service was behind (its thread held up past a
  // post's deadline) since *seen was taken (updated here), or is now; a
  // device's posts may have waited for it meanwhile. False when it serves
  // none.
  bool behindHere(uint64_t* seen) const;

  // ------------------------------------------------------------ relay
  // Sends the message through the out-message target and, when the
  // destination answers, waits at most `wait` for the raw reply to be copied
  // into `reply` (room for maxSizeEthernetMessage bytes). The message then
  // belongs to the target, unless the target refused it (*kept true: the
  // caller still owns it). False, with the reason in *failure, when it was
  // refused (the refusal's code), when no reply came in time (4, or the code
  // the command was completed with) or when the reply did not fit (-904).
  bool ProcessSynchronousMessage(KELLoopOutMessage* message, KELLegacyLoopMessage* reply,
                                 std::chrono::milliseconds wait, KEL_Return* failure, bool* kept);

  // The RPC client of a remote host (null while not connected); use under
  // rpcMutex().
  KEL_RPC::Client* rpcClient() const { return _RPC_client; }
  std::recursive_mutex& rpcMutex() { return m_clientMutex; }
  IRPCHostSync* implementation() const { return _impl; }

 private:
  void CreateDeviceImpl(KELHostImplementation kind);
  void setRPCPort(uint16_t port);
  struct QueuedPost {
    uint64_t number;
    const void* from;
    unsigned long sender;
    EncodedPost bytes;
  };
  // The sender thread, and one call of the posts at the queue's front.
  void SendPosts();
  bool SendPost(const std::vector<QueuedPost>& posts, KEL_Return* result);
  void StopSending();

  IRPCHostSync* _impl = nullptr;
  KEL_RPC::Client* _RPC_client = nullptr;
  std::recursive_mutex m_clientMutex;
  std::shared_ptr<KEL_RPC::Service> _svc;
  mutable std::mutex m_configurationMutex;
  std::vector<IPConfiguration> _ipConfigurationList;
  // The relay's pending reply; the reply arrives on the target's thread.
  std::mutex m_replyMutex;
  std::condition_variable m_replyCond;
  KELLegacyLoopMessage* m_pendingReply = nullptr;
  bool m_replyArrived = false;
  bool m_replyTooLong = false;
  UpdateSubscriptionList m_subscriptions;
  std::map<const void*, UpdateSubscriptionList> m_deviceSubscriptions;  // host collection lock
  // The posts owed to the host, oldest first, under m_postMutex.
  mutable std::mutex m_postMutex;
  std::condition_variable m_postCond;
  std::deque<QueuedPost> m_posts;
  size_t m_postBytes = 0;
  uint64_t m_nextPost = 1;
  uint64_t m_retryAfter = 0;     // a failed call's: tried again once a later post came
  bool m_sending = false;        // a call under way
  bool m_droppingPosts = false;  // the queue overflowed since the last answered call
  bool m_stopSending = false;
  std::thread m_sender;
};

#endif
