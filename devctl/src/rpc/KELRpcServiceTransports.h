#ifndef DEVCTL_RPC_KELRPCSERVICETRANSPORTS_H
#define DEVCTL_RPC_KELRPCSERVICETRANSPORTS_H

// What the files of KEL_RPC::Service share and no other file uses: the
// transports' private records (a TCP connection, the UDP socket), their
// operations tables and the lines a peer can cause. KELRpcServiceTcp.cpp and
// KELRpcServiceUdp.cpp define them; KELRpcService.cpp dispatches through them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <ace/Time_Value.h>

#include "KELRpcService.h"
#include "LogLimit.h"
#include "osi/osiSocket.h"

class ACE_Reactor;

namespace KEL_RPC {
namespace detail {

using Clock = std::chrono::steady_clock;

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

PeerLines& peerLines();

// A buffer of `capacity` bytes went: a large one gives its pages back to the
// system.
void dropped(size_t capacity);
// The serial of the next TCP connection made.
uint64_t nextConnectionSerial();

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
  uint64_t serial = nextConnectionSerial();
  uint32_t peer = 0;

  ~TcpConnection();

  bool insideRecord() const { return headerHave > 0 || inFragment || !partial.empty(); }
  bool replying() const { return unsentAt < unsent.size(); }
  // Bytes the record under way declared so far.
  size_t claimed() const { return partial.size() + (inFragment ? fragmentLeft : 0); }
  size_t holding() const { return partial.capacity() + readyCapacity + record.capacity(); }

  // Moves this connection's figure to `now` bytes; false, with nothing
  // changed, when the shared pool cannot lend what it needs.
  bool account(size_t now);

  // Draws up to `want` from the pool, making room when this connection's
  // peer is within its share.
  bool draw(size_t want);

  // The pool's mutex held.
  void drawLocked(size_t want);

  void giveBack(size_t want);

  // The record under way ended: no longer one to close for room.
  void recordEnded();

  // Takes received bytes; false when a record would pass the limit or the
  // pool cannot hold it.
  bool feed(const uint8_t* p, size_t n, Clock::time_point now);

  // Gives back a served record that was large.
  void releaseRecord();
};

// Private data of the UDP transport.
struct UdpRecord {
  uint32_t bufferSize = 0;
  uint32_t xid = 0;
  XDR xdrs;
  uint8_t verfBody[MAX_AUTH_BYTES] = {};
  void* replyCache = nullptr;  // the service keeps no reply cache
  devctl::osi::Endpoint from;
  bool drained = false;  // the last receive found nothing
};

extern const xp_ops kTcpOps;
extern const xp_ops kUdpOps;

// The caller's address as the transport record keeps it.
void storeAddress(SVCXPRT* xprt, const devctl::osi::Endpoint& peer);

inline TcpConnection* tcpOf(SVCXPRT* xprt) { return static_cast<TcpConnection*>(xprt->xp_p1); }
inline UdpRecord* udpOf(SVCXPRT* xprt) { return static_cast<UdpRecord*>(xprt->xp_p1); }

// "device service, peer 127.0.0.1:40312": what a line about a connection
// concerns, for a service that serves several programs and peers.
std::string about(SVCXPRT* xprt);
// The closing words of such a line: " (device service, peer ...)."
std::string closing(SVCXPRT* xprt);

// Sends what waits as far as the socket takes it; false when the
// connection failed. Interest in writability lasts while replies wait.
bool flush(SVCXPRT* xprt);

enum class Pump { Open, Closed, Failed };

// Reads what a connection has to give without waiting, up to the limit of
// waiting records and a few receives per wake-up. Closed: the peer closed
// the connection; Failed: an error, or a record over the limits.
Pump pump(SVCXPRT* xprt);

}  // namespace detail
}  // namespace KEL_RPC

#endif
