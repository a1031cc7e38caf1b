// KEL_RPC::Service itself: its life cycle (configure, run, stop, shut
// down), the table of its transports, the reactor's events and the dispatch
// of each call to the program, and the replies. What is particular to TCP
// connections or to the UDP socket is in KELRpcServiceTcp.cpp and
// KELRpcServiceUdp.cpp; this file reads no record's bytes itself.

#include "KELRpcService.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KELShutdown.h"
#include "rpc/KELRpcServiceTransports.h"

namespace osi = devctl::osi;

namespace KEL_RPC {

using namespace detail;

namespace {

// Datagrams per wake-up of the UDP socket: a peer that keeps its socket
// full then waits for the others' turn instead of holding the thread for a
// whole flood (a connection's receives are bounded alike).
const int kDatagramsPerWakeUp = 16;

// One error reply: accepted with a status, or denied for authentication.
void acceptedError(SVCXPRT* xprt, accept_stat status, uint32_t low = 0, uint32_t high = 0) {
  ReplyMessage reply;
  reply.stat = MSG_ACCEPTED;
  reply.verf = xprt->xp_verf;
  reply.acceptStat = status;
  reply.low = low;
  reply.high = high;
  xprt->xp_ops->xp_reply(xprt, &reply);
}

}  // namespace

namespace detail {

void storeAddress(SVCXPRT* xprt, const osi::Endpoint& peer) {
  std::memset(xprt->xp_raddr, 0, sizeof xprt->xp_raddr);
  xprt->xp_raddr[0] = 2;  // AF_INET
  xprt->xp_raddr[2] = static_cast<uint8_t>(peer.port >> 8);
  xprt->xp_raddr[3] = static_cast<uint8_t>(peer.port);
  std::memcpy(xprt->xp_raddr + 4, &peer.address, 4);
  xprt->xp_addrlen = 16;
}

}  // namespace detail

// ------------------------------------------------------------ replies

bool_t svc_getargs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  return xprt->xp_ops->xp_getargs(xprt, routine, args);
}

bool_t svc_freeargs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  return xprt->xp_ops->xp_freeargs(xprt, routine, args);
}

bool_t svc_sendreply(SVCXPRT* xprt, xdrproc_t routine, void* results) {
  ReplyMessage reply;
  reply.stat = MSG_ACCEPTED;
  reply.verf = xprt->xp_verf;
  reply.acceptStat = SUCCESS;
  reply.results = routine;
  reply.where = results;
  return xprt->xp_ops->xp_reply(xprt, &reply);
}

void svcerr_noprog(SVCXPRT* xprt) { acceptedError(xprt, PROG_UNAVAIL); }
void svcerr_progvers(SVCXPRT* xprt, uint32_t low, uint32_t high) {
  acceptedError(xprt, PROG_MISMATCH, low, high);
}
void svcerr_noproc(SVCXPRT* xprt) { acceptedError(xprt, PROC_UNAVAIL); }
void svcerr_decode(SVCXPRT* xprt) { acceptedError(xprt, GARBAGE_ARGS); }
void svcerr_systemerr(SVCXPRT* xprt) { acceptedError(xprt, SYSTEM_ERR); }

void svcerr_auth(SVCXPRT* xprt, auth_stat why) {
  ReplyMessage reply;
  reply.stat = MSG_DENIED;
  reply.rejectStat = AUTH_ERROR;
  reply.why = why;
  xprt->xp_ops->xp_reply(xprt, &reply);
}

auth_stat _authenticate(svc_req* request, const CallMessage* msg) {
  request->rq_xprt->xp_verf = _null_auth;
  switch (msg->cred.oa_flavor) {
    case AUTH_NONE:
      return AUTH_OK;
    case AUTH_SYS: {
      authsys_parms parms;
      XDR x;
      xdrmem_create(&x, msg->cred.oa_base, msg->cred.oa_length, XDR_DECODE);
      uint32_t nameLength = 0;
      if (!xdr_u_int(&x, &parms.aup_time) || !xdr_u_int(&x, &nameLength) || nameLength > 255 ||
          !xdr_opaque(&x, parms.aup_machname, nameLength) || !xdr_u_int(&x, &parms.aup_uid) ||
          !xdr_u_int(&x, &parms.aup_gid) || !xdr_u_int(&x, &parms.aup_len) || parms.aup_len > 16 ||
          !xdr_u_int_run(&x, parms.aup_gids, parms.aup_len))
        return AUTH_BADCRED;
      parms.aup_machname[nameLength] = '\0';
      if (request->rq_clntcred) std::memcpy(request->rq_clntcred, &parms, sizeof parms);
      return AUTH_OK;
    }
    default:
      return AUTH_REJECTEDCRED;
  }
}

uint32_t svc_getcaller_address(const SVCXPRT* xprt) {
  uint32_t address;
  std::memcpy(&address, xprt->xp_raddr + 4, 4);
  return address;
}

uint16_t svc_getcaller_port(const SVCXPRT* xprt) {
  return static_cast<uint16_t>((xprt->xp_raddr[2] << 8) | xprt->xp_raddr[3]);
}

// ------------------------------------------------------------ Service

Service::Service(unsigned long program, unsigned long version, DispatchFunction dispatch)
    : m_program(program),
      m_name("program " + std::to_string(program) + " version " + std::to_string(version)),
      m_version(version),
      m_dispatch(dispatch) {}

Service::~Service() { StopAndShutdown(); }

void Service::StopAndShutdown() {
  const int state = m_state.load();
  if (state == Running || state == Ended) Stop();
  if (m_state.load() == Configured) Shutdown();
}

unsigned short Service::ServerPortTCP() const {
  return m_tcp ? static_cast<unsigned short>((m_tcp->xp_port >> 8) | (m_tcp->xp_port << 8)) : 0;
}

unsigned short Service::ServerPortUDP() const {
  return m_udp ? static_cast<unsigned short>((m_udp->xp_port >> 8) | (m_udp->xp_port << 8)) : 0;
}

int Service::TransportProtocol(const SVCXPRT* xprt) {
  if (!xprt) return 0;
  if (xprt->xp_ops == &kUdpOps) return 17;
  if (xprt->xp_ops == &kTcpOps) return 6;
  return 0;
}

bool Service::Configure() {
  int expected = NotConfigured;
  if (!m_state.compare_exchange_strong(expected, Configuring)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC Service Configure: Expected state: %d current: %d\n"), 0,
               expected));
    return false;
  }
  // epoll: not bound to the 1024 handles of select, whatever the process's
  // other descriptors; signals are left alone while dispatching, and a wait
  // a signal interrupts (a handler, or a stop and continue) starts again.
  m_reactor = new ACE_Reactor(
      new ACE_Dev_Poll_Reactor(ACE::max_handles(), true, nullptr, nullptr, 0, nullptr, 0), true);
  reactor(m_reactor);
  pmap_unset(m_program, m_version);
  m_mapped = false;

  bool ok = (m_tcp = CreateTCPService()) != nullptr && RegisterTransport(m_tcp) &&
            RegisterService(m_tcp, 6);
  ok = ok && (m_udp = CreateUDPService()) != nullptr && RegisterTransport(m_udp) &&
       RegisterService(m_udp, 17);
  if (ok) {
    // Looks for silent and deaf connections a few times per limit.
    ACE_Time_Value interval = m_recordTimeout * 0.25;
    if (interval > ACE_Time_Value(1, 0)) interval = ACE_Time_Value(1, 0);
    if (interval < ACE_Time_Value(0, 10000)) interval = ACE_Time_Value(0, 10000);
    m_timerId = m_reactor->schedule_timer(this, nullptr, interval, interval);
    if (m_beat.count() > 0) {
      const ACE_Time_Value beat(0, static_cast<suseconds_t>(m_beat.count() * 1000));
      m_beatTimerId = m_reactor->schedule_timer(this, &m_beat, beat, beat);
    }
  }
  if (!ok) {
    Shutdown();
    return false;
  }
  m_state.store(Configured);
  // The transports' own lines (buffer sizes) are debug lines; this one is
  // shown.
  ACE_DEBUG((LM_NOTICE,
             ACE_TEXT("%s: serving RPC program %u version %u on TCP port %u and UDP "
                      "port %u%s%s%s\n"),
             m_name.c_str(), static_cast<unsigned>(m_program), static_cast<unsigned>(m_version),
             static_cast<unsigned>(m_tcp->xp_port), static_cast<unsigned>(m_udp->xp_port),
             m_mapped ? ", registered with the portmapper" : "", m_role.empty() ? "" : ", for ",
             m_role.c_str()));
  return true;
}

bool Service::RegisterTransport(SVCXPRT* xprt) {
  if (!xprt || xprt->xp_sock < 0) return false;
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    auto it = m_transports.find(xprt->xp_sock);
    if (it != m_transports.end() && it->second) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC Service Register: Socket already in use.\n")));
      return false;
    }
    m_transports[xprt->xp_sock] = xprt;
  }
  if (m_reactor->register_handler(xprt->xp_sock, this,
                                  ACE_Event_Handler::READ_MASK | ACE_Event_Handler::EXCEPT_MASK |
                                      ACE_Event_Handler::ACCEPT_MASK) == -1) {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    m_transports[xprt->xp_sock] = nullptr;
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC Service Register: Error registering event handler.\n")));
    return false;
  }
  if (xprt->xp_ops == &kTcpOps) ++m_connectionCount;
  return true;
}

bool Service::RegisterService(SVCXPRT* xprt, int protocol) {
  if (protocol == 0) return true;
  if (pmap_set(m_program, m_version, static_cast<uint32_t>(protocol), xprt->xp_port)) {
    m_mapped = true;
    return true;
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC Service Register: Failed to register with portmap.\n")));
  return !m_portmapRequired;
}

void Service::UnregisterTransport(SVCXPRT* xprt) {
  if (!xprt || xprt->xp_sock < 0) return;
  bool registered = false;
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    auto it = m_transports.find(xprt->xp_sock);
    if (it != m_transports.end() && it->second == xprt) {
      it->second = nullptr;
      registered = true;
    }
  }
  if (!registered) {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("%IRPC Service Unregister: Socket doesn't match registered transport.\n")));
    return;
  }
  if (m_reactor)
    m_reactor->remove_handler(xprt->xp_sock,
                              ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
}

void Service::TakeTurn() {
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t last = m_lastTurn.exchange(now);
  if (std::chrono::nanoseconds(now - last) > m_beat + m_beatLate) ++m_lateTurns;
}

bool Service::BehindSince(uint64_t* seen) const {
  if (m_beat.count() == 0 || m_state.load() != Running) return false;
  const uint64_t late = m_lateTurns.load();
  const auto since =
      std::chrono::nanoseconds(Clock::now().time_since_epoch().count() - m_lastTurn.load());
  const bool behind = late != *seen || since > m_beat + m_beatLate;
  *seen = late;
  return behind;
}

bool Service::CallsWaiting() {
  if (m_serving.load() != 0) return true;
  // Under the table's lock a connection's socket is open: its transport
  // leaves the table before it is closed.
  std::lock_guard<std::mutex> guard(m_tableMutex);
  for (const auto& entry : m_transports) {
    const SVCXPRT* xprt = entry.second;
    if (xprt == nullptr || xprt == m_tcp || xprt == m_udp || xprt->xp_ops != &kTcpOps) continue;
    if (osi::unreadBytes(xprt->xp_sock) != 0) return true;
  }
  return false;
}

SVCXPRT* Service::transportOf(int handle) {
  std::lock_guard<std::mutex> guard(m_tableMutex);
  auto it = m_transports.find(handle);
  return it == m_transports.end() ? nullptr : it->second;
}

void Service::RemoveWithClose(int handle) {
  m_reactor->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK);
}

void Service::ServiceRequest(SVCXPRT* xprt) {
  if (xprt == m_tcp) {
    ServiceTCPRendezvousRequest(xprt);
    return;
  }
  const bool tcp = xprt->xp_ops == &kTcpOps;
  xprt_stat status;
  int datagrams = 0;
  do {
    if (!tcp || !tcpOf(xprt)->ready.empty()) {
      CallMessage msg;
      if (xprt->xp_ops->xp_recv(xprt, &msg)) {
        authsys_parms credentials;
        svc_req request;
        request.rq_prog = msg.prog;
        request.rq_vers = msg.vers;
        request.rq_proc = msg.proc;
        request.rq_cred = msg.cred;
        request.rq_clntcred = &credentials;
        request.rq_xprt = xprt;
        bool refused = false;
        if (msg.cred.oa_flavor == AUTH_NONE) {
          xprt->xp_verf = _null_auth;
        } else {
          const auth_stat why = _authenticate(&request, &msg);
          if (why != AUTH_OK) {
            svcerr_auth(xprt, why);
            refused = true;
          }
        }
        if (!refused) {
          if (msg.prog != m_program)
            svcerr_noprog(xprt);
          else if (msg.vers == m_version) {
            struct serving {
              std::atomic<int>& count;
              explicit serving(std::atomic<int>& c) : count(c) { ++count; }
              ~serving() { --count; }
            } during(m_serving);
            m_dispatch(&request, xprt);
          }
          else
            svcerr_progvers(xprt, static_cast<uint32_t>(m_version),
                            static_cast<uint32_t>(m_version));
        }
      }
    }
    status = xprt->xp_ops->xp_stat(xprt);
    if (!tcp) {
      // A bounded number of datagrams per wake-up: a flood takes turns
      // with the connections.
      if (!udpOf(xprt)->drained && ++datagrams < kDatagramsPerWakeUp) status = XPRT_MOREREQS;
      continue;
    }
    TcpConnection* c = tcpOf(xprt);
    if (status == XPRT_DIED || (status == XPRT_IDLE && c->peerClosed)) {
      if (!c->orderlyClose) peerLines().died.Log(closing(xprt));
      RemoveWithClose(xprt->xp_sock);
      return;
    }
  } while (status == XPRT_MOREREQS);
  if (tcp) tcpOf(xprt)->releaseRecord();
}

int Service::handle_input(ACE_HANDLE handle) {
  SVCXPRT* xprt = transportOf(handle);
  if (!xprt) return 0;
  if (xprt->xp_ops == &kTcpOps) {
    TcpConnection* c = tcpOf(xprt);
    const Pump result = pump(xprt);
    if (result != Pump::Open) {
      c->peerClosed = true;
      // A peer that closed mid-record or broke a limit has nothing to serve.
      if (result == Pump::Failed || c->insideRecord() || c->ready.empty()) c->status = XPRT_DIED;
      c->orderlyClose = result == Pump::Closed && !c->insideRecord();
      // Replies already made still go as far as the socket takes them.
      if (result == Pump::Closed) flush(xprt);
    }
  }
  ServiceRequest(xprt);
  return 0;
}

int Service::handle_exception(ACE_HANDLE handle) {
  // A wake-up of CloseForRoom; on a socket, its exceptional condition.
  if (handle != ACE_INVALID_HANDLE) return -1;
  CloseNamedConnections(-1);
  return 0;
}

int Service::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask) {
  SVCXPRT* xprt = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    auto it = m_transports.find(handle);
    if (it == m_transports.end() || !it->second) return 0;
    xprt = it->second;
    it->second = nullptr;
  }
  if (xprt == m_tcp || xprt == m_udp) {
    // The service's own sockets go with Shutdown.
    std::lock_guard<std::mutex> guard(m_tableMutex);
    m_transports[handle] = xprt;
    return 0;
  }
  // A close for one event kind (an exception) leaves the others registered.
  if (m_reactor)
    m_reactor->remove_handler(handle,
                              ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  // Counted out once its socket is closed: a connection counted gone is
  // one its client finds closed.
  const bool tcp = xprt->xp_ops == &kTcpOps;
  if (xprt->xp_ops && xprt->xp_ops->xp_destroy) xprt->xp_ops->xp_destroy(xprt);
  if (tcp) --m_connectionCount;
  return 0;
}

bool Service::Run() {
  if (m_state.load() != Configured) return false;
  m_reactor->owner(ACE_Thread::self());
  m_reactor->reset_reactor_event_loop();
  m_lastTurn.store(Clock::now().time_since_epoch().count());
  m_state.store(Running);
  // Only Stop ends the loop. A failed wait (a signal, a descriptor table
  // briefly full) is the process's weather, not the service's end: the
  // loop goes on after a short rest, so that an error that persists does
  // not spin the thread.
  unsigned failures = 0;  // in a row, each within a second of the last
  for (;;) {
    const Clock::time_point began = Clock::now();
    if (m_reactor->run_reactor_event_loop() != -1 || m_reactor->reactor_event_loop_done()) break;
    if (Clock::now() - began > std::chrono::seconds(1)) failures = 0;
    if (failures++ == 0)
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC Service: event processing failed: %s; going on.\n"),
                 osi::errorText(errno).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(failures < 10 ? 1 : 100));
  }
  m_state.store(Ended);
  return true;
}

int Service::RunAsyncLauncher(Service* service) { return service->Run() ? 0 : -1; }

bool Service::RunAsync() {
  if (m_state.load() != Configured) return false;
  m_thread = std::thread([this] { RunAsyncLauncher(this); });
  while (m_state.load() == Configured) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (m_state.load() == Running) return true;
  Stop();
  return false;
}

bool Service::Stop() {
  const int state = m_state.load();
  if (state != Running && state != Ended) return false;
  m_reactor->end_reactor_event_loop();
  while (m_state.load() == Running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (m_thread.joinable()) m_thread.join();
  m_state.store(Configured);
  return true;
}

bool Service::Shutdown() {
  const int state = m_state.load();
  if (state != Configuring && state != Configured) return false;
  m_state.store(Configuring);
  {
    // Withdrawn however long the stop's device calls took: a mapping left
    // behind points the devices at a closed port until the next start.
    const KELShutdown::OwnGrace grace;
    pmap_unset(m_program, m_version);
  }
  DestroyTCPService();
  DestroyUDPService();
  std::vector<int> handles;
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    for (const auto& entry : m_transports)
      if (entry.second) handles.push_back(entry.first);
  }
  if (m_reactor) {
    for (int handle : handles) RemoveWithClose(handle);
    if (m_timerId != -1) m_reactor->cancel_timer(m_timerId);
    m_timerId = -1;
    if (m_beatTimerId != -1) m_reactor->cancel_timer(m_beatTimerId);
    m_beatTimerId = -1;
    delete m_reactor;
    m_reactor = nullptr;
  }
  reactor(nullptr);
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    m_transports.clear();
  }
  m_state.store(NotConfigured);
  return true;
}

}  // namespace KEL_RPC
