// The TCP side of KEL_RPC::Service: the listener, each connection's records
// reassembled as their bytes arrive and its replies queued, the input pool
// every connection of the process draws from, and the limits and time-outs
// that close a connection. Calls are dispatched by KELRpcService.cpp; the
// UDP socket is KELRpcServiceUdp.cpp's.

#include "KELRpcService.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "osi/osiProcess.h"
#include "rpc/KELRpcServiceTransports.h"

namespace osi = devctl::osi;

namespace KEL_RPC {

using namespace detail;

namespace {

// Bytes of complete records one connection may have waiting: the pump stops
// reading there until they are served, so a peer that keeps its socket full
// waits in its own socket buffers and the other connections take turns.
const size_t kReadyLimit = 0x10000;
// Receives from one connection per wake-up: a peer that keeps its socket
// full then waits for the others' turn instead of holding the thread for a
// whole large record (the UDP socket's datagrams are bounded alike).
const int kReadsPerWakeUp = 4;
// A buffer this large gives its pages back to the system when it goes.
const size_t kTrimAbove = 1u << 20;
// A record must be whole within the record time-out from its first byte,
// plus a second for every kSlowLinkRate bytes it declares: the largest legal
// record (64 MiB) has 20 s + 128 s, what a link of 4 Mbit/s carries, a tenth
// of what a 10 Mbit/s link shared with others leaves. A call of a few KiB has
// the 20 s of a silence. A peer that trickles a record is closed by then.
const size_t kSlowLinkRate = 512u << 10;
// How long a connection within its peer's share waits for connections of
// other services to be closed for the room its record needs.
constexpr std::chrono::seconds kRoomWait{1};

// " (timeout: 20 sec 0 usec; ", as the lines of a time-out begin their
// closing words.
std::string timeoutText(const ACE_Time_Value& timeout) {
  return " (timeout: " + std::to_string(timeout.sec()) + " sec " + std::to_string(timeout.usec()) +
         " usec; ";
}

// Request bytes held by every connection of every service of the process.
// What a connection holds beyond its allowance is drawn from the shared
// pool. Each peer (an address) drawing from it has an equal share, however
// many connections it has on however many services; a peer past its share
// loses connections inside a record, largest first, when one within its
// share needs the room. A connection is closed only by its own service's
// thread: the pool names the ones to close, and their service closes them.
struct InputPool {
  std::atomic<size_t> limit{kDefaultSharedInputLimit};
  std::atomic<size_t> shared{0};  // changed under mutex
  std::atomic<size_t> peak{0};
  std::atomic<size_t> held{0};

  // A connection that draws from the pool, as other threads may see it.
  struct Drawer {
    Service* service;
    int handle;
    uint64_t serial;
    uint32_t peer;
    size_t drawn;
    bool inRecord;  // as of its last change; its service looks again
    bool closing;   // named to be closed, its bytes counted as coming back
  };
  std::mutex mutex;
  std::condition_variable changed;  // bytes given back, or a closing declined
  std::map<const TcpConnection*, Drawer> drawers;

  enum class Room { taken, wait, none };
};

InputPool& inputPool() {
  static InputPool* pool = new InputPool;  // connections may go while statics do
  return *pool;
}

std::atomic<uint64_t> s_connectionSerial{0};

}  // namespace

namespace detail {

PeerLines& peerLines() {
  static PeerLines lines;
  return lines;
}

void dropped(size_t capacity) {
  if (capacity >= kTrimAbove) osi::releaseFreeMemory();
}

uint64_t nextConnectionSerial() { return ++s_connectionSerial; }

std::string about(SVCXPRT* xprt) {
  const TcpConnection* c = tcpOf(xprt);
  return (c->service ? c->service->name() : std::string("RPC service")) + ", peer " +
         osi::dotted(svc_getcaller_address(xprt)) + ":" + std::to_string(svc_getcaller_port(xprt));
}

std::string closing(SVCXPRT* xprt) { return " (" + about(xprt) + ")."; }

TcpConnection::~TcpConnection() {
  const size_t was = held;
  account(0);
  dropped(was);
}

bool TcpConnection::account(size_t now) {
  InputPool& pool = inputPool();
  const size_t want = now > kConnectionInputAllowance ? now - kConnectionInputAllowance : 0;
  if (want > drawn) {
    if (!draw(want)) return false;
  } else if (want < drawn) {
    giveBack(want);
  }
  if (now > held)
    pool.held += now - held;
  else if (now < held)
    pool.held -= held - now;
  held = now;
  return true;
}

bool TcpConnection::draw(size_t want) {
  {
    InputPool& pool = inputPool();
    std::lock_guard<std::mutex> guard(pool.mutex);
    if (pool.shared.load() + want - drawn <= pool.limit.load()) {
      drawLocked(want);
      return true;
    }
  }
  return makeRoom && makeRoom(want);
}

void TcpConnection::drawLocked(size_t want) {
  InputPool& pool = inputPool();
  const size_t now = pool.shared.load() + want - drawn;
  pool.shared.store(now);
  size_t peak = pool.peak.load();
  while (now > peak && !pool.peak.compare_exchange_weak(peak, now)) {
  }
  auto it = pool.drawers.find(this);
  if (it == pool.drawers.end())
    it = pool.drawers
             .emplace(this, InputPool::Drawer{service, handle, serial, peer, 0, false, false})
             .first;
  it->second.drawn = want;
  it->second.inRecord = insideRecord();
  drawn = want;
}

void TcpConnection::giveBack(size_t want) {
  InputPool& pool = inputPool();
  {
    std::lock_guard<std::mutex> guard(pool.mutex);
    pool.shared -= drawn - want;
    auto it = pool.drawers.find(this);
    if (want == 0) {
      if (it != pool.drawers.end()) pool.drawers.erase(it);
    } else if (it != pool.drawers.end()) {
      it->second.drawn = want;
      it->second.inRecord = insideRecord();
    }
  }
  drawn = want;
  pool.changed.notify_all();
}

void TcpConnection::recordEnded() {
  if (drawn == 0) return;
  InputPool& pool = inputPool();
  std::lock_guard<std::mutex> guard(pool.mutex);
  auto it = pool.drawers.find(this);
  if (it != pool.drawers.end()) it->second.inRecord = false;
}

bool TcpConnection::feed(const uint8_t* p, size_t n, Clock::time_point now) {
  while (n > 0) {
    if (!insideRecord()) recordStart = now;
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
    if (partial.size() + take > partial.capacity()) {
      // Grows as bytes come, never past what the fragment declares: a
      // claim alone holds nothing.
      size_t room = std::max(partial.size() + take, 2 * partial.capacity());
      room = std::min(room, partial.size() + fragmentLeft);
      if (!account(holding() - partial.capacity() + room)) {
        overPool = true;
        return false;
      }
      partial.reserve(room);
    }
    partial.insert(partial.end(), p, p + take);
    p += take;
    n -= take;
    fragmentLeft -= static_cast<uint32_t>(take);
    if (fragmentLeft == 0) {
      inFragment = false;
      if (lastFragment) {
        ++records;
        readyBytes += partial.size();
        readyCapacity += partial.capacity();
        ready.push_back(std::move(partial));
        partial = std::vector<uint8_t>();
        recordEnded();
      }
    }
  }
  return true;
}

void TcpConnection::releaseRecord() {
  const size_t capacity = record.capacity();
  if (capacity <= kConnectionInputAllowance) return;
  std::vector<uint8_t>().swap(record);
  account(holding());
  dropped(capacity);
}

}  // namespace detail

namespace {

// Whether connection c can draw up to `want`, the pool's mutex held: taken
// (drawn now), wait (connections named to be closed will give the room
// back; this names more when needed) or none (c's peer is past its share,
// or closing every connection past theirs would not make the room).
InputPool::Room planRoom(TcpConnection* c, size_t want) {
  InputPool& pool = inputPool();
  const size_t limit = pool.limit.load();
  const size_t more = want - c->drawn;
  if (pool.shared.load() + more <= limit) {
    c->drawLocked(want);
    return InputPool::Room::taken;
  }
  std::map<uint32_t, size_t> peers;  // what each peer draws
  peers[c->peer] += 0;
  size_t coming = 0;
  for (const auto& entry : pool.drawers) {
    peers[entry.second.peer] += entry.second.drawn;
    if (entry.second.closing) coming += entry.second.drawn;
  }
  const size_t share = limit / peers.size();
  if (peers[c->peer] + more > share) return InputPool::Room::none;
  const size_t needed = pool.shared.load() + more - limit;
  if (coming >= needed) return InputPool::Room::wait;
  // Inside a record, of a peer past its share: the peers holding the most
  // first, and of each its largest.
  std::vector<std::pair<std::pair<size_t, size_t>, InputPool::Drawer*>> over;
  for (auto& entry : pool.drawers) {
    InputPool::Drawer& d = entry.second;
    if (entry.first == c || d.closing || !d.inRecord || peers[d.peer] <= share) continue;
    over.push_back({{peers[d.peer], d.drawn}, &d});
  }
  std::sort(over.begin(), over.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t named = 0;
  for (const auto& o : over) {
    if (coming >= needed) break;
    coming += o.second->drawn;
    ++named;
  }
  if (coming < needed) return InputPool::Room::none;
  for (size_t i = 0; i < named; ++i) {
    InputPool::Drawer& d = *over[i].second;
    d.closing = true;
    d.service->CloseForRoom(d.handle, d.serial, over[i].first.first, share);
  }
  return InputPool::Room::wait;
}

// A connection named to be closed finished its record first: it stays.
void keepConnection(const TcpConnection* c) {
  InputPool& pool = inputPool();
  {
    std::lock_guard<std::mutex> guard(pool.mutex);
    auto it = pool.drawers.find(c);
    if (it == pool.drawers.end()) return;
    it->second.closing = false;
    it->second.inRecord = false;
  }
  pool.changed.notify_all();
}

// ------------------------------------------------------------ TCP operations

bool_t tcpRecv(SVCXPRT* xprt, CallMessage* msg) {
  TcpConnection* c = tcpOf(xprt);
  if (c->ready.empty()) return false;
  const size_t before = c->record.capacity();
  c->readyCapacity -= c->ready.front().capacity();
  c->record = std::move(c->ready.front());
  c->ready.pop_front();
  c->readyBytes -= c->record.size();
  c->account(c->holding());
  dropped(before);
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

}  // namespace

namespace detail {

bool flush(SVCXPRT* xprt) {
  TcpConnection* c = tcpOf(xprt);
  while (c->replying()) {
    const size_t left = c->unsent.size() - c->unsentAt;
    const int n = osi::sendNow(xprt->xp_sock, c->unsent.data() + c->unsentAt,
                               static_cast<uint32_t>(std::min<size_t>(left, 1u << 30)));
    if (n < 0) {
      if (osi::wouldBlock(osi::lastError())) break;
      peerLines().sendFailed.Log(": " + osi::errorText(osi::lastError()) + closing(xprt));
      c->status = XPRT_DIED;
      return false;
    }
    c->unsentAt += static_cast<size_t>(n);
    c->lastTaken = Clock::now();
  }
  if (c->replying()) {
    if (!c->writeWanted && c->reactor &&
        c->reactor->mask_ops(xprt->xp_sock, ACE_Event_Handler::WRITE_MASK, ACE_Reactor::ADD_MASK) !=
            -1)
      c->writeWanted = true;
    return true;
  }
  const size_t capacity = c->unsent.capacity();
  c->unsent.clear();
  c->unsentAt = 0;
  if (capacity > c->replyBacklog) {
    std::vector<uint8_t>().swap(c->unsent);
    dropped(capacity);
  }
  if (c->writeWanted && c->reactor)
    c->reactor->mask_ops(xprt->xp_sock, ACE_Event_Handler::WRITE_MASK, ACE_Reactor::CLR_MASK);
  c->writeWanted = false;
  return true;
}

}  // namespace detail

namespace {

bool_t tcpReply(SVCXPRT* xprt, ReplyMessage* msg) {
  TcpConnection* c = tcpOf(xprt);
  if (c->status == XPRT_DIED) return false;
  msg->xid = c->xid;
  c->out.assign(4, 0);
  XDR x;
  xdrvec_create(&x, &c->out, c->maxRecord);
  const bool_t encoded = xdr_replymsg(&x, msg);
  if (!encoded) return false;
  // Fragments of at most the send buffer, each behind its mark.
  const uint32_t chunk = c->sendSize > 8 ? c->sendSize - 4 : 4;
  const uint32_t body = static_cast<uint32_t>(c->out.size()) - 4;
  const uint8_t* wire = c->out.data();
  uint32_t wireLength = static_cast<uint32_t>(c->out.size());
  if (body <= chunk) {
    xdr_putword(c->out.data(), body | kLastFragment);
  } else {
    c->split.clear();
    for (uint32_t at = 0; at < body; at += chunk) {
      const uint32_t n = body - at < chunk ? body - at : chunk;
      uint8_t mark[4];
      xdr_putword(mark, n | (at + n == body ? kLastFragment : 0));
      c->split.insert(c->split.end(), mark, mark + 4);
      c->split.insert(c->split.end(), c->out.begin() + 4 + at, c->out.begin() + 4 + at + n);
    }
    wire = c->split.data();
    wireLength = static_cast<uint32_t>(c->split.size());
  }
  uint32_t taken = 0;
  if (!c->replying()) {
    // Nothing waits: straight to the socket, as far as it takes it now.
    const int sent = osi::sendNow(xprt->xp_sock, wire, wireLength);
    if (sent == static_cast<int>(wireLength)) return true;
    if (sent < 0 && !osi::wouldBlock(osi::lastError())) {
      peerLines().sendFailed.Log(": " + osi::errorText(osi::lastError()) + closing(xprt));
      c->status = XPRT_DIED;
      return false;
    }
    taken = sent > 0 ? static_cast<uint32_t>(sent) : 0;
    c->lastTaken = Clock::now();
  } else if (c->unsent.size() - c->unsentAt > c->replyBacklog) {
    // The peer sends calls but does not read the replies: it alone loses.
    peerLines().unread.Log(closing(xprt));
    c->status = XPRT_DIED;
    return false;
  }
  if (c->unsentAt > 0 && c->unsentAt >= c->unsent.size() / 2) {
    c->unsent.erase(c->unsent.begin(), c->unsent.begin() + static_cast<long>(c->unsentAt));
    c->unsentAt = 0;
  }
  c->unsent.insert(c->unsent.end(), wire + taken, wire + wireLength);
  return flush(xprt);
}

}  // namespace

namespace detail {

const xp_ops kTcpOps = {tcpRecv,  tcpStat,     tcpGetArgs,
                        tcpReply, tcpFreeArgs, Service::DestroyTCPTransport};

Pump pump(SVCXPRT* xprt) {
  TcpConnection* c = tcpOf(xprt);
  uint8_t buffer[65536];
  for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
    const int n = osi::receiveNow(xprt->xp_sock, buffer, sizeof buffer);
    if (n == osi::kNothingPending) return Pump::Open;
    if (n == 0) return Pump::Closed;  // the peer's ordinary goodbye
    if (n < 0) {
      peerLines().recvFailed.Log(": " + osi::errorText(osi::lastError()) + closing(xprt));
      return Pump::Failed;
    }
    c->lastByte = Clock::now();
    if (!c->feed(buffer, static_cast<size_t>(n), c->lastByte)) {
      (c->overPool ? peerLines().pastBound : peerLines().tooLarge).Log(closing(xprt));
      return Pump::Failed;
    }
    if (n < static_cast<int>(sizeof buffer) || c->readyBytes >= kReadyLimit) return Pump::Open;
  }
  return Pump::Open;
}

}  // namespace detail

// ------------------------------------------------------------ Service

Service::InputUse Service::InputHeld() {
  InputPool& pool = inputPool();
  return InputUse{pool.held.load(), pool.shared.load(), pool.peak.load()};
}

void Service::SetSharedInputLimit(size_t bytes) {
  InputPool& pool = inputPool();
  pool.limit.store(bytes);
  pool.peak.store(pool.shared.load());
}

SVCXPRT* Service::CreateTCPService() {
  int s = osi::openTcp();
  if (s < 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Service Create: %s: %s\n"), "socket()",
               osi::errorText(errno).c_str()));
    return nullptr;
  }
  osi::Endpoint local;
  local.address = osi::anyAddress();
  local.port = m_tcpPort;
  // So that a program started again can listen where this one did while
  // the connections this one accepted still linger on the port (they take
  // the listener's setting).
  osi::setReuseAddress(s);
  if (!osi::bindTo(s, local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Service Create: %s: %s\n"), "bind()",
               osi::errorText(errno).c_str()));
    osi::closeSocket(s);
    return nullptr;
  }
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service Create: %s: %s\n"),
               "Failed to set send buffer size", osi::errorText(errno).c_str()));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service Create: %s: %s\n"),
               "Failed to set recv buffer size", osi::errorText(errno).c_str()));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket send buffer size: %d\n"),
             osi::sendBufferSize(s)));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket rcv buffer size: %d\n"),
             osi::recvBufferSize(s)));
  if (!osi::setNoDelay(s))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service Create: %s: %s\n"),
               "Failed to set TCP_NODELAY option", osi::errorText(errno).c_str()));
  if (!osi::localEndpoint(s, &local) || !osi::listenOn(s) || !osi::setNonBlocking(s, true)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Service Create: %s: %s\n"),
               "getsockname() or listen()", osi::errorText(errno).c_str()));
    osi::closeSocket(s);
    return nullptr;
  }
  auto* xprt = new SVCXPRT;
  xprt->xp_sock = s;
  xprt->xp_port = local.port;
  xprt->xp_verf = _null_auth;
  return xprt;
}

SVCXPRT* Service::CreateTCPTransport(int socket, int sendSize, int recvSize) {
  auto* c = new TcpConnection;
  c->sendSize = static_cast<uint32_t>(sendSize > 0 ? sendSize : 0x8000);
  c->maxRecord = m_maxRecord;
  c->replyBacklog = m_replyBacklog;
  c->reactor = m_reactor;
  c->makeRoom = [this, socket](size_t want) { return MakeInputRoom(socket, want); };
  c->service = this;
  c->handle = socket;
  // Records grow as their bytes come (held against the input bound), so
  // the receive size reserves nothing up front.
  (void)recvSize;
  osi::setNonBlocking(socket, true);
  auto* xprt = new SVCXPRT;
  xprt->xp_sock = socket;
  xprt->xp_port = 0;
  xprt->xp_ops = &kTcpOps;
  xprt->xp_verf.oa_base = c->verfBody;
  xprt->xp_p1 = c;
  return xprt;
}

void Service::DestroyTCPService() {
  if (!m_tcp) return;
  UnregisterTransport(m_tcp);
  osi::closeSocket(m_tcp->xp_sock);
  delete m_tcp;
  m_tcp = nullptr;
}

void Service::DestroyTCPTransport(SVCXPRT* xprt) {
  if (!xprt) return;
  osi::closeSocket(xprt->xp_sock);
  delete tcpOf(xprt);
  xprt->xp_ops = nullptr;
  delete xprt;
}

bool Service::CloseLeastActive() {
  // First the connections that never made a call or are inside one, the
  // longest at it first (from the connect, or from the first byte of a
  // record after earlier calls): a peer that trickles bytes gains nothing by
  // them. Then those that completed their calls and wait, the least
  // recently active first.
  int victim = -1;
  bool victimUnfinished = false;
  Clock::time_point since = Clock::time_point::max();
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    for (const auto& entry : m_transports) {
      SVCXPRT* xprt = entry.second;
      if (!xprt || xprt->xp_ops != &kTcpOps) continue;
      const TcpConnection* c = tcpOf(xprt);
      const bool unfinished = c->records == 0 || c->insideRecord();
      const Clock::time_point at = !unfinished       ? c->lastByte
                                   : c->records == 0 ? c->connected
                                                     : c->recordStart;
      if (unfinished < victimUnfinished) continue;
      if (unfinished > victimUnfinished || at < since) {
        victimUnfinished = unfinished;
        since = at;
        victim = entry.first;
      }
    }
  }
  if (victim < 0) return false;
  if (m_evictions++ == 0) peerLines().limit.Log(" (" + std::to_string(m_connectionLimit) + ").");
  RemoveWithClose(victim);
  return true;
}

bool Service::MakeInputRoom(int asking, size_t want) {
  // Connections of other services are closed by their own threads; this
  // thread waits for them a while, closing meanwhile those of its own that
  // others named.
  SVCXPRT* self = transportOf(asking);
  if (!self || self->xp_ops != &kTcpOps) return false;
  TcpConnection* a = tcpOf(self);
  InputPool& pool = inputPool();
  const Clock::time_point giveUp = Clock::now() + kRoomWait;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(pool.mutex);
      switch (planRoom(a, want)) {
        case InputPool::Room::taken:
          return true;
        case InputPool::Room::none:
          return false;
        case InputPool::Room::wait:
          break;
      }
    }
    CloseNamedConnections(asking);
    std::unique_lock<std::mutex> guard(pool.mutex);
    if (Clock::now() >= giveUp) return false;
    pool.changed.wait_for(guard, std::chrono::milliseconds(10));
  }
}

void Service::CloseForRoom(int handle, uint64_t serial, size_t peerHeld, size_t share) {
  std::lock_guard<std::mutex> guard(m_closingMutex);
  m_closing.push_back(Closing{handle, serial, peerHeld, share});
  // One wake-up at a time; a full notification pipe leaves it to the timer.
  if (m_closingNotified || !m_reactor) return;
  ACE_Time_Value noWait(0);
  m_closingNotified = m_reactor->notify(this, ACE_Event_Handler::EXCEPT_MASK, &noWait) != -1;
}

void Service::CloseNamedConnections(int skip) {
  std::vector<Closing> named, later;
  {
    std::lock_guard<std::mutex> guard(m_closingMutex);
    named.swap(m_closing);
    m_closingNotified = false;
  }
  for (const Closing& c : named) {
    if (c.handle == skip) {
      later.push_back(c);
      continue;
    }
    SVCXPRT* xprt = transportOf(c.handle);
    if (!xprt || xprt->xp_ops != &kTcpOps || tcpOf(xprt)->serial != c.serial) continue;
    if (!tcpOf(xprt)->insideRecord()) {
      keepConnection(tcpOf(xprt));
      continue;
    }
    peerLines().madeRoom.Log(" (its peer held " + std::to_string(c.peerHeld >> 10) +
                             " KiB, a peer's share " + std::to_string(c.share >> 10) + " KiB; " +
                             about(xprt) + ").");
    RemoveWithClose(c.handle);
  }
  if (later.empty()) return;
  std::lock_guard<std::mutex> guard(m_closingMutex);
  m_closing.insert(m_closing.end(), later.begin(), later.end());
}

void Service::ServiceTCPRendezvousRequest(SVCXPRT* listener) {
  osi::Endpoint peer;
  int s = osi::acceptNow(listener->xp_sock, &peer);
  if (s < 0) {
    // The listener stays; nothing was made. Out of descriptors, the least
    // active connection makes room, or the listener rests until the next
    // tick instead of waking the thread again at once.
    if (osi::outOfDescriptors(osi::lastError()) && !CloseLeastActive() &&
        m_reactor->suspend_handler(listener->xp_sock) != -1)
      m_listenerSuspended = true;
    return;
  }
  if (m_connectionCount.load() >= m_connectionLimit) {
    CloseLeastActive();
  } else if (m_evictions > 0 && m_connectionCount.load() + 1 < m_connectionLimit) {
    peerLines().belowLimit.Log(" " + std::to_string(m_evictions) + " connections.");
    m_evictions = 0;
  }
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service: %s: %s\n"),
               "Failed to set send buffer size", osi::errorText(errno).c_str()));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC TCP Service: %s: %s\n"),
               "Failed to set recv buffer size", osi::errorText(errno).c_str()));
  SVCXPRT* xprt = CreateTCPTransport(s, m_sendSize, m_recvSize);
  storeAddress(xprt, peer);
  tcpOf(xprt)->peer = peer.address;
  if (!RegisterTransport(xprt)) DestroyTCPTransport(xprt);
}

int Service::handle_output(ACE_HANDLE handle) {
  SVCXPRT* xprt = transportOf(handle);
  if (!xprt || xprt->xp_ops != &kTcpOps) return 0;
  if (!flush(xprt)) RemoveWithClose(handle);
  return 0;
}

int Service::handle_timeout(const ACE_Time_Value&, const void* act) {
  if (act == &m_beat) {
    TakeTurn();
    return 0;
  }
  CloseNamedConnections(-1);
  if (m_listenerSuspended && m_tcp) {
    m_listenerSuspended = false;
    m_reactor->resume_handler(m_tcp->xp_sock);
  }
  const auto limit =
      std::chrono::microseconds(m_recordTimeout.sec() * 1000000LL + m_recordTimeout.usec());
  const auto now = Clock::now();
  std::vector<int> silent, late, deaf;
  {
    std::lock_guard<std::mutex> guard(m_tableMutex);
    for (const auto& entry : m_transports) {
      SVCXPRT* xprt = entry.second;
      if (!xprt || xprt->xp_ops != &kTcpOps) continue;
      TcpConnection* c = tcpOf(xprt);
      if (c->replying() && now - c->lastTaken >= limit)
        deaf.push_back(entry.first);
      else if ((c->insideRecord() || c->records == 0) && now - c->lastByte >= limit)
        silent.push_back(entry.first);
      else if (c->insideRecord() && c->ready.empty() &&
               now - c->recordStart >= limit + std::chrono::seconds(c->claimed() / kSlowLinkRate))
        late.push_back(entry.first);
    }
  }
  for (int handle : deaf) {
    if (SVCXPRT* xprt = transportOf(handle))
      peerLines().notTaken.Log(timeoutText(m_recordTimeout) + about(xprt) + ").");
    RemoveWithClose(handle);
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
    // A client that connected and never called (one that connects ahead of
    // its calls) has done nothing wrong: it is closed without a line, and
    // opens a new connection when it calls.
    SVCXPRT* xprt = transportOf(handle);
    if (!xprt || xprt->xp_ops != &kTcpOps) continue;
    const TcpConnection* c = tcpOf(xprt);
    if (c->records > 0 || c->insideRecord())
      peerLines().silent.Log(timeoutText(m_recordTimeout) + about(xprt) + ").");
    RemoveWithClose(handle);
  }
  for (int handle : late) {
    // As above: bytes waiting are the service's delay, not the peer's.
    if (osi::waitReadable(handle, 0) == 1) continue;
    SVCXPRT* xprt = transportOf(handle);
    if (!xprt || xprt->xp_ops != &kTcpOps) continue;
    TcpConnection* c = tcpOf(xprt);
    peerLines().late.Log(
        " (" + std::to_string(c->partial.size()) + " of " + std::to_string(c->claimed()) +
        " bytes in " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(now - c->recordStart).count()) +
        " s; " + about(xprt) + ").");
    RemoveWithClose(handle);
  }
  peerLines().Flush();
  return 0;
}

}  // namespace KEL_RPC
