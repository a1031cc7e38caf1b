#include "KELRpcService.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "KELShutdown.h"
#include "LogLimit.h"
#include "osi/osiProcess.h"
#include "osi/osiSocket.h"

namespace osi = devctl::osi;

namespace KEL_RPC {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of complete records one connection may have waiting: the pump stops
// reading there until they are served, so a peer that keeps its socket full
// waits in its own socket buffers and the other connections take turns.
const size_t kReadyLimit = 0x10000;
// Receives from one connection per wake-up, and datagrams per wake-up of the
// UDP socket: a peer that keeps its socket full then waits for the others'
// turn instead of holding the thread for a whole large record or flood.
const int kReadsPerWakeUp = 4;
const int kDatagramsPerWakeUp = 16;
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

// The lines a peer's doing can cause, each kind limited on its own for all
// services of the process.
struct PeerLines {
  LogLimit recvFailed{"RPC TCP Service read: recv()", LM_NOTICE};
  LogLimit tooLarge{"RPC TCP Service read: record too large", LM_NOTICE};
  LogLimit pastBound{"RPC TCP Service read: requests of all connections past their bound",
                     LM_NOTICE};
  LogLimit madeRoom{"RPC TCP Service read: connection closed to make room for another's record",
                    LM_NOTICE};
  LogLimit silent{"RPC TCP Service read: select() timed out", LM_NOTICE};
  LogLimit late{"RPC TCP Service read: record not whole by its deadline", LM_NOTICE};
  LogLimit sendFailed{"RPC TCP Service write: send()", LM_NOTICE};
  LogLimit unread{"RPC TCP Service write: replies left unread past the backlog limit", LM_NOTICE};
  LogLimit notTaken{"RPC TCP Service write: replies not taken", LM_NOTICE};
  LogLimit died{"RPC Service connection died, deleting transport", LM_TRACE};
  LogLimit limit{
      "RPC TCP Service: connection limit reached, closing connections without a finished call "
      "first",
      LM_NOTICE};
  LogLimit belowLimit{"RPC TCP Service: below the connection limit again after closing", LM_NOTICE};

  void Flush() {
    for (LogLimit* kind : {&recvFailed, &tooLarge, &pastBound, &madeRoom, &silent, &late,
                           &sendFailed, &unread, &notTaken, &died, &limit, &belowLimit})
      kind->Flush();
  }
};

// " (timeout: 20 sec 0 usec; ", as the lines of a time-out begin their
// closing words.
std::string timeoutText(const ACE_Time_Value& timeout) {
  return " (timeout: " + std::to_string(timeout.sec()) + " sec " + std::to_string(timeout.usec()) +
         " usec; ";
}

PeerLines& peerLines() {
  static PeerLines lines;
  return lines;
}

struct TcpConnection;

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

void dropped(size_t capacity) {
  if (capacity >= kTrimAbove) osi::releaseFreeMemory();
}

// Private data of a TCP connection transport. Bytes are reassembled into
// records as they arrive; complete records wait in `ready`; replies the
// socket did not take yet wait in `unsent`.
struct TcpConnection {
  xprt_stat status = XPRT_IDLE;
  uint32_t xid = 0;
  uint32_t sendSize = 0x8000;
  uint32_t maxRecord = kDefaultMaxRecord;
  size_t replyBacklog = kDefaultReplyBacklog;
  ACE_Reactor* reactor = nullptr;
  uint8_t header[4] = {};
  uint32_t headerHave = 0;
  bool inFragment = false;
  bool lastFragment = false;
  uint32_t fragmentLeft = 0;
  std::vector<uint8_t> partial;
  std::deque<std::vector<uint8_t>> ready;
  size_t readyBytes = 0;
  size_t readyCapacity = 0;
  std::vector<uint8_t> record;
  XDR in;
  std::vector<uint8_t> out;
  std::vector<uint8_t> split;
  std::vector<uint8_t> unsent;
  size_t unsentAt = 0;
  bool writeWanted = false;
  uint8_t verfBody[MAX_AUTH_BYTES] = {};
  Clock::time_point connected = Clock::now();
  Clock::time_point lastByte = connected;  // the connect, then the last byte received
  Clock::time_point recordStart;           // the first byte of the record under way
  Clock::time_point lastTaken;             // since when replies wait untaken
  uint64_t records = 0;                    // complete records received
  size_t held = 0;                         // request bytes held (capacities)
  size_t drawn = 0;                        // of which from the shared pool
  bool peerClosed = false;
  bool orderlyClose = false;  // the peer closed between records
  bool overPool = false;
  // Asked when the pool cannot lend what a record needs: makes room when this
  // connection's peer is within its share, and draws it then.
  std::function<bool(size_t)> makeRoom;
  // Who draws, for the pool: the service, the socket, this connection's
  // serial (a socket number comes back) and the peer's address.
  Service* service = nullptr;
  int handle = -1;
  uint64_t serial = ++s_connectionSerial;
  uint32_t peer = 0;

  ~TcpConnection() {
    const size_t was = held;
    account(0);
    dropped(was);
  }

  bool insideRecord() const { return headerHave > 0 || inFragment || !partial.empty(); }
  bool replying() const { return unsentAt < unsent.size(); }
  // Bytes the record under way declared so far.
  size_t claimed() const { return partial.size() + (inFragment ? fragmentLeft : 0); }
  size_t holding() const { return partial.capacity() + readyCapacity + record.capacity(); }

  // Moves this connection's figure to `now` bytes; false, with nothing
  // changed, when the shared pool cannot lend what it needs.
  bool account(size_t now) {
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

  // Draws up to `want` from the pool, making room when this connection's
  // peer is within its share.
  bool draw(size_t want) {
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

  // The pool's mutex held.
  void drawLocked(size_t want) {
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

  void giveBack(size_t want) {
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

  // The record under way ended: no longer one to close for room.
  void recordEnded() {
    if (drawn == 0) return;
    InputPool& pool = inputPool();
    std::lock_guard<std::mutex> guard(pool.mutex);
    auto it = pool.drawers.find(this);
    if (it != pool.drawers.end()) it->second.inRecord = false;
  }

  // Takes received bytes; false when a record would pass the limit or the
  // pool cannot hold it.
  bool feed(const uint8_t* p, size_t n, Clock::time_point now) {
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

  // Gives back a served record that was large.
  void releaseRecord() {
    const size_t capacity = record.capacity();
    if (capacity <= kConnectionInputAllowance) return;
    std::vector<uint8_t>().swap(record);
    account(holding());
    dropped(capacity);
  }
};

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

// Private data of the UDP transport.
struct UdpRecord {
  uint32_t bufferSize = 0;
  uint32_t xid = 0;
  XDR xdrs;
  uint8_t verfBody[MAX_AUTH_BYTES] = {};
  void* replyCache = nullptr;  // the service keeps no reply cache
  osi::Endpoint from;
  bool drained = false;  // the last receive found nothing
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

// "device service, peer 127.0.0.1:40312": what a line about a connection
// concerns, for a service that serves several programs and peers.
std::string about(SVCXPRT* xprt) {
  const TcpConnection* c = tcpOf(xprt);
  return (c->service ? c->service->name() : std::string("RPC service")) + ", peer " +
         osi::dotted(svc_getcaller_address(xprt)) + ":" + std::to_string(svc_getcaller_port(xprt));
}
// The closing words of such a line: " (device service, peer ...)."
std::string closing(SVCXPRT* xprt) { return " (" + about(xprt) + ")."; }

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

// Sends what waits as far as the socket takes it; false when the
// connection failed. Interest in writability lasts while replies wait.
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

const xp_ops kTcpOps = {tcpRecv,  tcpStat,     tcpGetArgs,
                        tcpReply, tcpFreeArgs, Service::DestroyTCPTransport};

// ------------------------------------------------------------ UDP operations

bool_t udpRecv(SVCXPRT* xprt, CallMessage* msg) {
  UdpRecord* u = udpOf(xprt);
  auto* buffer = static_cast<uint8_t*>(xprt->xp_p2);
  const int n = osi::receiveNow(xprt->xp_sock, buffer, u->bufferSize, &u->from);
  u->drained = n == osi::kNothingPending;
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

enum class Pump { Open, Closed, Failed };

// Reads what a connection has to give without waiting, up to the limit of
// waiting records and a few receives per wake-up. Closed: the peer closed
// the connection; Failed: an error, or a record over the limits.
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

Service::InputUse Service::InputHeld() {
  InputPool& pool = inputPool();
  return InputUse{pool.held.load(), pool.shared.load(), pool.peak.load()};
}

void Service::SetSharedInputLimit(size_t bytes) {
  InputPool& pool = inputPool();
  pool.limit.store(bytes);
  pool.peak.store(pool.shared.load());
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

SVCXPRT* Service::CreateUDPService() {
  int s = osi::openUdp();
  if (s < 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"), "socket()",
               osi::errorText(errno).c_str()));
    return nullptr;
  }
  osi::Endpoint local;
  local.address = osi::anyAddress();
  local.port = m_udpPort;
  if (!osi::bindTo(s, local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"), "bind()",
               osi::errorText(errno).c_str()));
    osi::closeSocket(s);
    return nullptr;
  }
  if (!osi::localEndpoint(s, &local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"), "getsockname()",
               osi::errorText(errno).c_str()));
    osi::closeSocket(s);
    return nullptr;
  }
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"),
               "Failed to set send buffer size", osi::errorText(errno).c_str()));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"),
               "Failed to set recv buffer size", osi::errorText(errno).c_str()));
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
          else if (msg.vers == m_version)
            m_dispatch(&request, xprt);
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

int Service::handle_output(ACE_HANDLE handle) {
  SVCXPRT* xprt = transportOf(handle);
  if (!xprt || xprt->xp_ops != &kTcpOps) return 0;
  if (!flush(xprt)) RemoveWithClose(handle);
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
  if (xprt->xp_ops == &kTcpOps) --m_connectionCount;
  if (xprt->xp_ops && xprt->xp_ops->xp_destroy) xprt->xp_ops->xp_destroy(xprt);
  return 0;
}

int Service::handle_timeout(const ACE_Time_Value&, const void*) {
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

bool Service::Run() {
  if (m_state.load() != Configured) return false;
  m_reactor->owner(ACE_Thread::self());
  m_reactor->reset_reactor_event_loop();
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
