#ifndef DEVCTL_RPC_KELRPCSERVICE_H
#define DEVCTL_RPC_KELRPCSERVICE_H

// KEL_RPC::Service serves one ONC RPC program version over TCP (record
// marking) and UDP on ports the system chooses, on a private ACE reactor
// that runs on a thread of its own (RunAsync). Every socket is a transport
// record (SVCXPRT) with an operations table; the generated dispatcher of the
// program is called with the request and the transport and answers through
// svc_sendreply or one of the svcerr_ replies.
//
// Threads: Configure, RunAsync, Stop and Shutdown run on the owner's thread
// under the owner's lock; everything else (reads, dispatch, replies, the
// silence timer, closing connections) runs on the reactor thread, one
// request at a time. A TCP connection's records are reassembled as their
// bytes arrive, so a peer that stops inside a record holds up nobody; after
// RecordTimeout of silence inside a record, or from its connect on before
// its first record, the connection is closed. A record has a deadline from
// its first byte: RecordTimeout plus a second per 512 KiB it declares (148 s
// for the largest, 64 MiB, about what a 4 Mbit/s link carries), so a peer
// that trickles a byte now and then is closed too. Replies wait in the
// connection's own queue and leave as its socket takes them, so a peer that
// does not read stalls only itself: it is closed when it leaves more than
// the reply backlog unread or takes nothing for RecordTimeout. The reactor
// ends only with Stop: an interrupted wait or another failed pass of it is
// taken up again.
//
// Limits, so that no peer can starve the others or the process:
// - ConnectionLimit connections at once (256); a new one beyond closes first
//   a connection that never finished a call or is inside one, the longest
//   at it first, and only then one that finished its calls and waits, the
//   least recently active first;
// - request bytes held for all connections of all services of the process:
//   every connection has kConnectionInputAllowance of its own, and what
//   records take beyond it comes from one pool of SharedInputLimit (64 MiB).
//   Each peer (an address) drawing from the pool has an equal share of it
//   (the whole pool alone, half of it with another, ...), one share for all
//   its connections on all services. A peer may borrow more while the pool
//   has room, and loses connections inside a record, largest first, when a
//   peer within its share needs that room, whichever service they are on
//   (each closed by its own service's thread, which the asking one waits
//   for up to a second); a record the pool cannot hold closes its own;
// - a bounded share of the thread per wake-up of each socket, TCP and UDP;
// - the lines a peer can cause (bad records, dropped connections, time-outs,
//   the limits) are a few a second per kind (LogLimit).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include "KELRpcProtocol.h"

class ACE_Reactor;

namespace KEL_RPC {

enum xprt_stat { XPRT_DIED = 0, XPRT_MOREREQS = 1, XPRT_IDLE = 2 };

struct SVCXPRT;

// The transport operations in ONC RPC order.
struct xp_ops {
  bool_t (*xp_recv)(SVCXPRT*, CallMessage*);
  xprt_stat (*xp_stat)(SVCXPRT*);
  bool_t (*xp_getargs)(SVCXPRT*, xdrproc_t, void*);
  bool_t (*xp_reply)(SVCXPRT*, ReplyMessage*);
  bool_t (*xp_freeargs)(SVCXPRT*, xdrproc_t, void*);
  void (*xp_destroy)(SVCXPRT*);
};

struct SVCXPRT {
  int xp_sock = -1;
  uint16_t xp_port = 0;  // host byte order
  const KEL_RPC::xp_ops* xp_ops = nullptr;
  int xp_addrlen = 0;
  uint8_t xp_raddr[16] = {};  // the caller: family, port, IPv4 address
  opaque_auth xp_verf;        // verifier of the next reply
  void* xp_p1 = nullptr;      // the connection or UDP record
  void* xp_p2 = nullptr;      // UDP: the datagram buffer
};

// One request as the dispatcher sees it.
struct svc_req {
  uint32_t rq_prog = 0;
  uint32_t rq_vers = 0;
  uint32_t rq_proc = 0;
  opaque_auth rq_cred;
  void* rq_clntcred = nullptr;  // the decoded credentials (AUTH_SYS: authsys_parms)
  SVCXPRT* rq_xprt = nullptr;
};

typedef void (*DispatchFunction)(svc_req*, SVCXPRT*);

bool_t svc_getargs(SVCXPRT* xprt, xdrproc_t routine, void* args);
bool_t svc_freeargs(SVCXPRT* xprt, xdrproc_t routine, void* args);
bool_t svc_sendreply(SVCXPRT* xprt, xdrproc_t routine, void* results);
void svcerr_noprog(SVCXPRT* xprt);
void svcerr_progvers(SVCXPRT* xprt, uint32_t low, uint32_t high);
void svcerr_auth(SVCXPRT* xprt, auth_stat why);
void svcerr_noproc(SVCXPRT* xprt);
void svcerr_decode(SVCXPRT* xprt);
void svcerr_systemerr(SVCXPRT* xprt);
// Checks the credentials of a call: AUTH_NONE, or AUTH_SYS whose body
// decodes within its bounds (into request->rq_clntcred, 400 bytes at least).
auth_stat _authenticate(svc_req* request, const CallMessage* msg);
// The caller's IPv4 address (network byte order) and port (host order).
uint32_t svc_getcaller_address(const SVCXPRT* xprt);
uint16_t svc_getcaller_port(const SVCXPRT* xprt);

// Registration with the portmapper of this machine (127.0.0.1:111).
bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port);
bool pmap_unset(uint32_t program, uint32_t version);

constexpr size_t kDefaultConnectionLimit = 256;
constexpr size_t kDefaultReplyBacklog = 256u << 10;
constexpr size_t kDefaultSharedInputLimit = 64u << 20;
constexpr size_t kConnectionInputAllowance = 64u << 10;

class Service : public ACE_Event_Handler {
 public:
  enum ServiceState {
    NotConfigured = 0,
    Configuring = 1,  // or shutting down
    Configured = 2,   // also after Stop
    Running = 3,
    Ended = 4,
  };

  Service(unsigned long program, unsigned long version, DispatchFunction dispatch);
  ~Service() override;

  void SetSocketSendBufferSize(int size) { m_socketSendSize = size; }
  void SetSocketRecvBufferSize(int size) { m_socketRecvSize = size; }
  void SetSendBufferSize(int size) { m_sendSize = size; }
  void SetRecvBufferSize(int size) { m_recvSize = size; }
  void SetPortmapRequired(bool required) { m_portmapRequired = required; }
  // What the service is, for the lines about its peers ("device service");
  // by default its program and version.
  void SetName(const std::string& name) { m_name = name; }
  const std::string& name() const { return m_name; }
  // What it serves ("the devices' posts of their updates"), told in the one
  // line a configured service writes.
  void SetRole(const std::string& role) { m_role = role; }
  // The ports to listen on (host order; 0, the default, takes any free
  // one), for a service that is to come back where it was.
  void SetPorts(unsigned short tcp, unsigned short udp) {
    m_tcpPort = tcp;
    m_udpPort = udp;
  }
  // Silence allowed inside a record before its connection is closed (20 s).
  void SetRecordTimeout(const ACE_Time_Value& timeout) { m_recordTimeout = timeout; }
  // Largest record a connection may send; a larger one closes it.
  void SetMaxRecordSize(uint32_t bytes) { m_maxRecord = bytes; }
  // TCP connections served at once; one more closes the least recently
  // active connection (kDefaultConnectionLimit).
  void SetConnectionLimit(size_t connections) { m_connectionLimit = connections ? connections : 1; }
  // Unsent reply bytes a connection may leave behind a new reply before it
  // is closed (kDefaultReplyBacklog).
  void SetReplyBacklog(size_t bytes) { m_replyBacklog = bytes; }
  // Open TCP connections, the listener not counted.
  size_t ConnectionCount() const { return m_connectionCount.load(); }
  // Whether a call is being served or request bytes wait unread on a
  // connection: its peers' calls wait for this service, however slow it is
  // to take them. Any thread.
  bool CallsWaiting();
  // The service's own pace, set before Configure: its thread takes a turn
  // every `beat`; a turn that comes more than `late` after it was due, or
  // one overdue now, finds the thread behind (the process held up, slowed
  // or busy): its peers' calls had to wait that long for it.
  void SetPace(std::chrono::milliseconds beat, std::chrono::milliseconds late) {
    m_beat = beat;
    m_beatLate = late;
  }
  // Whether the thread was behind since *seen was taken (updated here), or
  // is now. False without a pace. Any thread.
  bool BehindSince(uint64_t* seen) const;

  // Request bytes the process holds for its connections: all of them, the
  // part drawn from the shared pool, and the most the pool ever lent.
  struct InputUse {
    size_t held;
    size_t shared;
    size_t sharedPeak;
  };
  static InputUse InputHeld();
  // The pool shared by every connection of the process
  // (kDefaultSharedInputLimit); also restarts the peak.
  static void SetSharedInputLimit(size_t bytes);

  bool Configure();
  bool Run();
  bool RunAsync();
  bool Stop();
  bool Shutdown();

  ServiceState state() const { return static_cast<ServiceState>(m_state.load()); }
  unsigned long program() const { return m_program; }
  unsigned long version() const { return m_version; }
  // Ports in network byte order, valid after a successful Configure.
  unsigned short ServerPortTCP() const;
  unsigned short ServerPortUDP() const;

  // Asks this service's thread to close a connection whose request bytes
  // the shared pool needs for another's record (its peer held peerHeld, a
  // peer's share is share); any thread, the pool's lock held.
  void CloseForRoom(int handle, uint64_t serial, size_t peerHeld, size_t share);

  // 17 for a UDP transport, 6 for a TCP connection, 0 otherwise.
  static int TransportProtocol(const SVCXPRT* xprt);
  static void DestroyTCPTransport(SVCXPRT* xprt);
  static void DestroyUDPTransport(SVCXPRT* xprt);

 protected:
  // Stops the reactor thread and closes the transports. The most derived
  // destructor calls it: the thread dispatches to this object's virtual
  // handlers until it is joined.
  void StopAndShutdown();

 public:
  int handle_input(ACE_HANDLE handle) override;
  int handle_output(ACE_HANDLE handle) override;
  int handle_exception(ACE_HANDLE handle) override;
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

 private:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  bool operator==(const Service&) const;

  SVCXPRT* CreateTCPService();
  SVCXPRT* CreateUDPService();
  SVCXPRT* CreateTCPTransport(int socket, int sendSize, int recvSize);
  bool RegisterTransport(SVCXPRT* xprt);
  bool RegisterService(SVCXPRT* xprt, int protocol);
  void UnregisterTransport(SVCXPRT* xprt);
  void DestroyTCPService();
  void DestroyUDPService();
  void ServiceRequest(SVCXPRT* xprt);
  void ServiceTCPRendezvousRequest(SVCXPRT* xprt);
  void RemoveWithClose(int handle);
  bool CloseLeastActive();
  bool MakeInputRoom(int asking, size_t want);
  // Closes the connections the pool named, on this service's thread, but
  // for `skip`; one no longer inside a record is kept.
  void CloseNamedConnections(int skip);
  SVCXPRT* transportOf(int handle);
  static int RunAsyncLauncher(Service* service);

  unsigned long m_program;
  std::string m_name;
  unsigned long m_version;
  DispatchFunction m_dispatch;
  int m_socketSendSize = -1;
  int m_socketRecvSize = -1;
  int m_sendSize = 0x8000;
  int m_recvSize = 0x10000;
  std::atomic<int> m_state{NotConfigured};
  SVCXPRT* m_tcp = nullptr;
  SVCXPRT* m_udp = nullptr;
  std::mutex m_tableMutex;
  std::map<int, SVCXPRT*> m_transports;
  std::thread m_thread;
  bool m_portmapRequired = true;
  std::string m_role;
  bool m_mapped = false;  // registered with the portmapper by Configure
  unsigned short m_tcpPort = 0;
  unsigned short m_udpPort = 0;
  ACE_Time_Value m_recordTimeout{20, 0};
  uint32_t m_maxRecord = kDefaultMaxRecord;
  size_t m_connectionLimit = kDefaultConnectionLimit;
  size_t m_replyBacklog = kDefaultReplyBacklog;
  std::atomic<size_t> m_connectionCount{0};
  std::atomic<int> m_serving{0};     // calls being dispatched
  unsigned m_evictions = 0;          // connections closed at the limit in a row
  bool m_listenerSuspended = false;  // out of descriptors, until the next tick
  ACE_Reactor* m_reactor = nullptr;
  long m_timerId = -1;
  // The pace's turns: the reactor thread's, read by any thread.
  void TakeTurn();
  std::chrono::milliseconds m_beat{0};
  std::chrono::milliseconds m_beatLate{0};
  long m_beatTimerId = -1;
  std::atomic<int64_t> m_lastTurn{0};  // steady clock, ns
  std::atomic<uint64_t> m_lateTurns{0};
  struct Closing {
    int handle;
    uint64_t serial;
    size_t peerHeld;
    size_t share;
  };
  std::mutex m_closingMutex;
  std::vector<Closing> m_closing;  // guarded by m_closingMutex
  bool m_closingNotified = false;  // guarded by m_closingMutex
};

// A service bound to its program, version and dispatcher. Instance() is the
// accessor every owner uses: one instance per process while someone holds
// it, a fresh one (state 0) after the last holder let go.
template <unsigned long Program, unsigned long Version, DispatchFunction Dispatch>
class Service_T : public Service {
 public:
  Service_T() : Service(Program, Version, Dispatch) {}
  ~Service_T() override { StopAndShutdown(); }

  static std::shared_ptr<Service_T> Instance() {
    static std::mutex mutex;
    static std::weak_ptr<Service_T> weak;
    std::lock_guard<std::mutex> guard(mutex);
    std::shared_ptr<Service_T> service = weak.lock();
    if (!service) {
      service.reset(new Service_T());
      weak = service;
    }
    return service;
  }
};

}  // namespace KEL_RPC

#endif
