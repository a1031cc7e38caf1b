#include "KELRpcService.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include <cstring>
#include <deque>
#include <vector>

#include "osi/osiSocket.h"

namespace osi = devctl::osi;

namespace KEL_RPC {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of complete records one connection may have waiting: the pump stops
// reading there until they are served, so a peer that keeps its socket full
// waits in its own socket buffers and the other connections take turns.
const size_t kReadyLimit = 0x10000;

// Private data of a TCP connection transport. Bytes are reassembled into
// records as they arrive; complete records wait in `ready`.
struct TcpConnection {
  xprt_stat status = XPRT_IDLE;
  uint32_t xid = 0;
  uint32_t sendSize = 0x8000;
  uint32_t maxRecord = kDefaultMaxRecord;
  uint8_t header[4] = {};
  uint32_t headerHave = 0;
  bool inFragment = false;
  bool lastFragment = false;
  uint32_t fragmentLeft = 0;
  std::vector<uint8_t> partial;
  std::deque<std::vector<uint8_t>> ready;
  size_t readyBytes = 0;
  std::vector<uint8_t> record;
  XDR in;
  std::vector<uint8_t> out;
  uint8_t verfBody[MAX_AUTH_BYTES] = {};
  Clock::time_point lastByte = Clock::now();
  bool peerClosed = false;

  bool insideRecord() const { return headerHave > 0 || inFragment || !partial.empty(); }

  // Takes received bytes; false when a record would pass the limit.
  bool feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (!inFragment) {
        while (headerHave < 4 && n > 0) {
          header[headerHave++] = *p++;
          --n;
        }
        if (headerHave < 4) break;
        headerHave = 0;
        const uint32_t word = xdr_getword(header);
        fragmentLeft = word & ~kLastFragment;
        lastFragment = (word & kLastFragment) != 0;
        if (uint64_t(partial.size()) + fragmentLeft > maxRecord) return false;
        inFragment = true;
      }
      const size_t take = n < fragmentLeft ? n : fragmentLeft;
      partial.insert(partial.end(), p, p + take);
      p += take;
      n -= take;
      fragmentLeft -= static_cast<uint32_t>(take);
      if (fragmentLeft == 0) {
        inFragment = false;
        if (lastFragment) {
          readyBytes += partial.size();
          ready.push_back(std::move(partial));
          partial.clear();
        }
      }
    }
    return true;
  }
};

// Private data of the UDP transport.
struct UdpRecord {
  uint32_t bufferSize = 0;
  uint32_t xid = 0;
  XDR xdrs;
  uint8_t verfBody[MAX_AUTH_BYTES] = {};
  void* replyCache = nullptr;  // the service keeps no reply cache
  osi::Endpoint from;
};

void storeAddress(SVCXPRT* xprt, const osi::Endpoint& peer) {
  std::memset(xprt->xp_raddr, 0, sizeof xprt->xp_raddr);
  xprt->xp_raddr[0] = 2;  // AF_INET
  xprt->xp_raddr[2] = static_cast<uint8_t>(peer.port >> 8);
  xprt->xp_raddr[3] = static_cast<uint8_t>(peer.port);
  std::memcpy(xprt->xp_raddr + 4, &peer.address, 4);
  xprt->xp_addrlen = 16;
}

TcpConnection* tcpOf(SVCXPRT* xprt) { return static_cast<TcpConnection*>(xprt->xp_p1); }
UdpRecord* udpOf(SVCXPRT* xprt) { return static_cast<UdpRecord*>(xprt->xp_p1); }

// ------------------------------------------------------------ TCP operations

bool_t tcpRecv(SVCXPRT* xprt, CallMessage* msg) {
  TcpConnection* c = tcpOf(xprt);
  if (c->ready.empty()) return false;
  c->record = std::move(c->ready.front());
  c->ready.pop_front();
  c->readyBytes -= c->record.size();
  xdrmem_create(&c->in, c->record.data(), static_cast<uint32_t>(c->record.size()), XDR_DECODE);
  if (!xdr_callmsg(&c->in, msg)) {
    c->status = XPRT_DIED;
    return false;
  }
  c->xid = msg->xid;
  return true;
}

xprt_stat tcpStat(SVCXPRT* xprt) {
  TcpConnection* c = tcpOf(xprt);
  if (c->status == XPRT_DIED) return XPRT_DIED;
  return c->ready.empty() ? XPRT_IDLE : XPRT_MOREREQS;
}

bool_t tcpGetArgs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  TcpConnection* c = tcpOf(xprt);
  c->in.x_op = XDR_DECODE;
  return routine(&c->in, args);
}

bool_t tcpFreeArgs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  XDR x;
  x.x_op = XDR_FREE;
  return routine(&x, args);
}

bool_t tcpReply(SVCXPRT* xprt, ReplyMessage* msg) {
  TcpConnection* c = tcpOf(xprt);
  msg->xid = c->xid;
  c->out.assign(4, 0);
  XDR x;
  xdrvec_create(&x, &c->out, c->maxRecord);
  const bool_t encoded = xdr_replymsg(&x, msg);
  if (!encoded) return false;
  // Fragments of at most the send buffer, each behind its mark.
  const uint32_t chunk = c->sendSize > 8 ? c->sendSize - 4 : 4;
  const uint32_t body = static_cast<uint32_t>(c->out.size()) - 4;
  std::vector<uint8_t> split;
  const uint8_t* wire = c->out.data();
  uint32_t wireLength = static_cast<uint32_t>(c->out.size());
  if (body <= chunk) {
    xdr_putword(c->out.data(), body | kLastFragment);
  } else {
    for (uint32_t at = 0; at < body; at += chunk) {
      const uint32_t n = body - at < chunk ? body - at : chunk;
      uint8_t mark[4];
      xdr_putword(mark, n | (at + n == body ? kLastFragment : 0));
      split.insert(split.end(), mark, mark + 4);
      split.insert(split.end(), c->out.begin() + 4 + at, c->out.begin() + 4 + at + n);
    }
    wire = split.data();
    wireLength = static_cast<uint32_t>(split.size());
  }
  const int sent = osi::sendAll(xprt->xp_sock, wire, wireLength, 20000);
  if (sent != static_cast<int>(wireLength)) {
    if (sent == -1)
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Service write: %s: %m\n"), "send()"));
    else
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Service write: %s: %d\n"),
                 "send() failed with error", sent));
    c->status = XPRT_DIED;
    return false;
  }
  return true;
}

const xp_ops kTcpOps = {tcpRecv,  tcpStat,     tcpGetArgs,
                        tcpReply, tcpFreeArgs, Service::DestroyTCPTransport};

// ------------------------------------------------------------ UDP operations

bool_t udpRecv(SVCXPRT* xprt, CallMessage* msg) {
  UdpRecord* u = udpOf(xprt);
  auto* buffer = static_cast<uint8_t*>(xprt->xp_p2);
  const int n = osi::receiveNow(xprt->xp_sock, buffer, u->bufferSize, &u->from);
  if (n < 0) return false;
  storeAddress(xprt, u->from);
  if (n < static_cast<int>(kMinCallBytes)) return false;
  xdrmem_create(&u->xdrs, buffer, static_cast<uint32_t>(n), XDR_DECODE);
  if (!xdr_callmsg(&u->xdrs, msg)) return false;
  u->xid = msg->xid;
  return true;
}

xprt_stat udpStat(SVCXPRT*) { return XPRT_IDLE; }

bool_t udpGetArgs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  return routine(&udpOf(xprt)->xdrs, args);
}

bool_t udpFreeArgs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  XDR x;
  x.x_op = XDR_FREE;
  return routine(&x, args);
}

bool_t udpReply(SVCXPRT* xprt, ReplyMessage* msg) {
  UdpRecord* u = udpOf(xprt);
  xdrmem_create(&u->xdrs, xprt->xp_p2, u->bufferSize, XDR_ENCODE);
  msg->xid = u->xid;
  if (!xdr_replymsg(&u->xdrs, msg)) return false;
  const uint32_t length = xdr_getpos(&u->xdrs);
  return osi::sendDatagramTo(xprt->xp_sock, xprt->xp_p2, length, u->from) ==
         static_cast<int>(length);
}

const xp_ops kUdpOps = {udpRecv,  udpStat,     udpGetArgs,
                        udpReply, udpFreeArgs, Service::DestroyUDPTransport};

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

// Reads what a connection has to give without waiting, up to the limit of
// waiting records; false when the peer closed, failed or broke the record
// limit.
bool pump(SVCXPRT* xprt) {
  TcpConnection* c = tcpOf(xprt);
  uint8_t buffer[65536];
  for (;;) {
    const int n = osi::receiveNow(xprt->xp_sock, buffer, sizeof buffer);
    if (n == osi::kNothingPending) return true;
    if (n == 0) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Service read: recv() failed: returned 0.\n")));
      return false;
    }
    if (n < 0) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Service read: %s: %m\n"), "recv()"));
      return false;
    }
    c->lastByte = Clock::now();
    if (!c->feed(buffer, static_cast<size_t>(n))) {
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Service read: %s.\n"), "record too large"));
      return false;
    }
    if (n < static_cast<int>(sizeof buffer) || c->readyBytes >= kReadyLimit) return true;
  }
}

}  // namespace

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
    : m_program(program), m_version(version), m_dispatch(dispatch) {}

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
  m_reactor = new ACE_Reactor(new ACE_Select_Reactor, true);
  reactor(m_reactor);
  pmap_unset(m_program, m_version);

  bool ok = (m_tcp = CreateTCPService()) != nullptr && RegisterTransport(m_tcp) &&
            RegisterService(m_tcp, 6);
  ok = ok && (m_udp = CreateUDPService()) != nullptr && RegisterTransport(m_udp) &&
       RegisterService(m_udp, 17);
  if (ok) {
    // Looks for connections silent inside a record a few times per limit.
    ACE_Time_Value interval = m_recordTimeout * 0.25;
    if (interval > ACE_Time_Value(1, 0)) interval = ACE_Time_Value(1, 0);
    if (interval < ACE_Time_Value(0, 10000)) interval = ACE_Time_Value(0, 10000);
    m_timerId = m_reactor->schedule_timer(this, nullptr, interval, interval);
  }
  if (!ok) {
    Shutdown();
    return false;
  }
  m_state.store(Configured);
  return true;
}

SVCXPRT* Service::CreateTCPService() {
  int s = osi::openTcp();
  if (s < 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Service Create: %s: %m\n"), "socket()"));
    return nullptr;
  }
  osi::Endpoint local;
  local.address = osi::anyAddress();
  if (!osi::bindTo(s, local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Service Create: %s: %m\n"), "bind()"));
    osi::closeSocket(s);
    return nullptr;
  }
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service Create: %s: %m\n"),
               "Failed to set send buffer size"));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service Create: %s: %m\n"),
               "Failed to set recv buffer size"));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket send buffer size: %d\n"),
             osi::sendBufferSize(s)));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket rcv buffer size: %d\n"),
             osi::recvBufferSize(s)));
  if (!osi::setNoDelay(s))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service Create: %s: %m\n"),
               "Failed to set TCP_NODELAY option"));
  if (!osi::localEndpoint(s, &local) || !osi::listenOn(s) || !osi::setNonBlocking(s, true)) {
    ACE_ERROR(
        (LM_ERROR, ACE_TEXT("%IRPC TCP Service Create: %s: %m\n"), "getsockname() or listen()"));
    osi::closeSocket(s);
    return nullptr;
  }
  auto* xprt = new SVCXPRT;
  xprt->xp_sock = s;
  xprt->xp_port = local.port;
  xprt->xp_verf = _null_auth;
  return xprt;
}

SVCXPRT* Service::CreateUDPService() {
  int s = osi::openUdp();
  if (s < 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %m\n"), "socket()"));
    return nullptr;
  }
  osi::Endpoint local;
  local.address = osi::anyAddress();
  if (!osi::bindTo(s, local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %m\n"), "bind()"));
    osi::closeSocket(s);
    return nullptr;
  }
  if (!osi::localEndpoint(s, &local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %m\n"), "getsockname()"));
    osi::closeSocket(s);
    return nullptr;
  }
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC UDP Service Create: %s: %m\n"),
               "Failed to set send buffer size"));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC UDP Service Create: %s: %m\n"),
               "Failed to set recv buffer size"));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket send buffer size: %d\n"),
             osi::sendBufferSize(s)));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket rcv buffer size: %d\n"),
             osi::recvBufferSize(s)));
  osi::setNonBlocking(s, true);
  const int larger = m_sendSize > m_recvSize ? m_sendSize : m_recvSize;
  auto* u = new UdpRecord;
  u->bufferSize = static_cast<uint32_t>((larger + 3) & ~3);
  auto* xprt = new SVCXPRT;
  xprt->xp_sock = s;
  xprt->xp_port = local.port;
  xprt->xp_ops = &kUdpOps;
  xprt->xp_verf = _null_auth;
  xprt->xp_p1 = u;
  xprt->xp_p2 = std::calloc(1, u->bufferSize);
  xdrmem_create(&u->xdrs, xprt->xp_p2, u->bufferSize, XDR_DECODE);
  return xprt;
}

SVCXPRT* Service::CreateTCPTransport(int socket, int sendSize, int recvSize) {
  auto* c = new TcpConnection;
  c->sendSize = static_cast<uint32_t>(sendSize > 0 ? sendSize : 0x8000);
  c->maxRecord = m_maxRecord;
  c->partial.reserve(static_cast<size_t>(recvSize > 0 ? recvSize : 0x10000));
  osi::setNonBlocking(socket, false);
  auto* xprt = new SVCXPRT;
  xprt->xp_sock = socket;
  xprt->xp_port = 0;
  xprt->xp_ops = &kTcpOps;
  xprt->xp_verf.oa_base = c->verfBody;
  xprt->xp_p1 = c;
  return xprt;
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
  return true;
}

bool Service::RegisterService(SVCXPRT* xprt, int protocol) {
  if (protocol == 0) return true;
  if (pmap_set(m_program, m_version, static_cast<uint32_t>(protocol), xprt->xp_port)) return true;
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

void Service::DestroyTCPService() {
  if (!m_tcp) return;
  UnregisterTransport(m_tcp);
  osi::closeSocket(m_tcp->xp_sock);
  delete m_tcp;
  m_tcp = nullptr;
}

void Service::DestroyUDPService() {
  if (!m_udp) return;
  UnregisterTransport(m_udp);
  DestroyUDPTransport(m_udp);
  m_udp = nullptr;
}

void Service::DestroyTCPTransport(SVCXPRT* xprt) {
  if (!xprt) return;
  osi::closeSocket(xprt->xp_sock);
  delete tcpOf(xprt);
  xprt->xp_ops = nullptr;
  delete xprt;
}

void Service::DestroyUDPTransport(SVCXPRT* xprt) {
  if (!xprt) return;
  osi::closeSocket(xprt->xp_sock);
  std::free(xprt->xp_p2);
  delete udpOf(xprt);
  delete xprt;
}

SVCXPRT* Service::transportOf(int handle) {
  std::lock_guard<std::mutex> guard(m_tableMutex);
  auto it = m_transports.find(handle);
  return it == m_transports.end() ? nullptr : it->second;
}

void Service::RemoveWithClose(int handle) {
  m_reactor->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK);
}

void Service::ServiceTCPRendezvousRequest(SVCXPRT* listener) {
  osi::Endpoint peer;
  int s = osi::acceptNow(listener->xp_sock, &peer);
  if (s < 0) return;  // the listener stays; nothing was made
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR(
        (LM_WARNING, ACE_TEXT("%IRPC TCP Service: %s: %m\n"), "Failed to set send buffer size"));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR(
        (LM_WARNING, ACE_TEXT("%IRPC TCP Service: %s: %m\n"), "Failed to set recv buffer size"));
  SVCXPRT* xprt = CreateTCPTransport(s, m_sendSize, m_recvSize);
  storeAddress(xprt, peer);
  if (!RegisterTransport(xprt)) DestroyTCPTransport(xprt);
}

void Service::ServiceRequest(SVCXPRT* xprt) {
  if (xprt == m_tcp) {
    ServiceTCPRendezvousRequest(xprt);
    return;
  }
  const bool tcp = xprt->xp_ops == &kTcpOps;
  xprt_stat status;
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
          else if (msg.vers == m_version)
            m_dispatch(&request, xprt);
          else
            svcerr_progvers(xprt, static_cast<uint32_t>(m_version),
                            static_cast<uint32_t>(m_version));
        }
      }
    }
    status = xprt->xp_ops->xp_stat(xprt);
    if (status == XPRT_DIED || (tcp && status == XPRT_IDLE && tcpOf(xprt)->peerClosed)) {
      ACE_DEBUG((LM_TRACE, ACE_TEXT("%IRPC Service connection died, deleting transport.\n")));
      RemoveWithClose(xprt->xp_sock);
      return;
    }
  } while (status == XPRT_MOREREQS);
}

int Service::handle_input(ACE_HANDLE handle) {
  SVCXPRT* xprt = transportOf(handle);
  if (!xprt) return 0;
  if (xprt->xp_ops == &kTcpOps && !pump(xprt)) {
    TcpConnection* c = tcpOf(xprt);
    c->peerClosed = true;
    // A peer that closed mid-record or broke the limit has nothing to serve.
    if (c->insideRecord() || c->ready.empty()) c->status = XPRT_DIED;
  }
  ServiceRequest(xprt);
  return 0;
}

int Service::handle_exception(ACE_HANDLE) { return -1; }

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
  if (xprt->xp_ops && xprt->xp_ops->xp_destroy) xprt->xp_ops->xp_destroy(xprt);
  return 0;
}

int Service::handle_timeout(const ACE_Time_Value&, const void*) {
  const auto limit =
      std::chrono::microseconds(m_recordTimeout.sec() * 1000000LL + m_recordTimeout.usec());
  const auto now = Clock::now();
  std::vector<int> silent;
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    for (const auto& entry : m_transports) {
      SVCXPRT* xprt = entry.second;
      if (!xprt || xprt->xp_ops != &kTcpOps) continue;
      TcpConnection* c = tcpOf(xprt);
      if (c->insideRecord() && now - c->lastByte >= limit) silent.push_back(entry.first);
    }
  }
  for (int handle : silent) {
    // Bytes waiting in the socket mean the service, not the peer, fell
    // behind: a long pass over other records, or the pump holding back at
    // the limit of waiting records. The peer's silence starts again here.
    if (osi::waitReadable(handle, 0) == 1) {
      SVCXPRT* xprt = transportOf(handle);
      if (xprt && xprt->xp_ops == &kTcpOps) tcpOf(xprt)->lastByte = now;
      continue;
    }
    ACE_DEBUG((LM_NOTICE,
               ACE_TEXT("%IRPC TCP Service read: select() timed out (timeout: %d sec %d usec).\n"),
               static_cast<int>(m_recordTimeout.sec()), static_cast<int>(m_recordTimeout.usec())));
    RemoveWithClose(handle);
  }
  return 0;
}

bool Service::Run() {
  if (m_state.load() != Configured) return false;
  m_reactor->owner(ACE_Thread::self());
  m_reactor->reset_reactor_event_loop();
  m_state.store(Running);
  const int result = m_reactor->run_reactor_event_loop();
  const bool ok = result != -1;
  if (!ok) ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: event processing stopped due to error.\n")));
  m_state.store(Ended);
  return ok;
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
  pmap_unset(m_program, m_version);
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
