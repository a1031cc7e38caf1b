#include "KELRpcClient.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELRpcService.h"
#include "KELShutdown.h"
#include "LogLimit.h"
#include "osi/osiError.h"
#include "osi/osiProcess.h"
#include "osi/osiSocket.h"

namespace osi = devctl::osi;

namespace KEL_RPC {

struct ClientAccess {
  // Defined with Client::Reopen.
  static bool reopen(Client* client, std::chrono::steady_clock::time_point deadline);
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kPortmapVersion = 2;
constexpr unsigned short kPortmapPort = 111;

// A server that cannot be reached fails every attempt to connect until it
// is back: the first failure of such a run is logged with its reasons, the
// others are only counted, and the end of the run is logged with the count.
// A connection is no sign that the server is back (a paused program's
// kernel takes connections it never answers): the run ends at the first
// call the server answers. Runs are kept per server (address, program and
// version) for the process, as every attempt is made by a fresh client.
class ReachRuns {
 public:
  bool running(const std::string& key) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_failures.count(key) != 0;
  }
  // The failures of the run so far, this one included.
  unsigned failed(const std::string& key) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const unsigned failures = ++m_failures[key];
    m_count.store(m_failures.size());
    return failures;
  }
  // The failures of the run this answer ends; 0 when none ran.
  unsigned reached(const std::string& key) {
    // Every answered call asks: most find no run at all.
    if (m_count.load() == 0) return 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_failures.find(key);
    if (it == m_failures.end()) return 0;
    const unsigned failures = it->second;
    m_failures.erase(it);
    m_count.store(m_failures.size());
    return failures;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, unsigned> m_failures;
  std::atomic<size_t> m_count{0};
};

ReachRuns& reachRuns() {
  static ReachRuns* runs = new ReachRuns;  // attempts may run while statics go
  return *runs;
}

// Set while an attempt to reach a server already known to be unreachable
// runs: its lines are not logged again.
thread_local bool t_quietAttempt = false;
// Set while a handle replaces a connection its server closed: a routine
// event, not worth a line when it succeeds.
thread_local bool t_reopening = false;
// The thread's least wait (SetThreadWait); zero: each client's own.
thread_local std::chrono::milliseconds t_wait{0};

// Set while the process registers or unregisters its own services with the
// local portmapper, part of their start and stop: no peer's client, and
// not worth a line when it succeeds.
thread_local bool t_registering = false;

#define CLIENT_LOG(X)                  \
  do {                                 \
    if (!t_quietAttempt) ACE_ERROR(X); \
  } while (0)

template <class Attempt>
bool reportedAttempt(const char* who, const char* name, const std::string& key, Attempt attempt) {
  ReachRuns& runs = reachRuns();
  const bool quiet = t_quietAttempt;
  t_quietAttempt = quiet || runs.running(key);
  const bool ok = attempt();
  t_quietAttempt = quiet;
  // An attempt the stop cut short or refused says nothing of the server.
  if (!ok && !KELShutdown::Begun() && runs.failed(key) == 1 && !quiet)
    ACE_ERROR((LM_ERROR, ACE_TEXT("%I%s (%s) Configure: %s.\n"), who, name,
               "not reached; further failures are counted until it is"));
  return ok;
}

// A call the server answered ends the run of failed attempts to reach it.
void reachedAgain(const char* who, const std::string& label, const std::string& key) {
  if (const unsigned failures = reachRuns().reached(key))
    ACE_ERROR((LM_NOTICE, ACE_TEXT("%I%s (%s) Configure: reached again after %u failed %s.\n"), who,
               label.c_str(), failures, failures == 1 ? "attempt" : "attempts"));
}

std::string reachKey(const char* name, unsigned long program, unsigned long version) {
  return std::string(name) + " " + std::to_string(program) + " " + std::to_string(version);
}

// The lines a server's doing (gone, silent, slow) causes at every call,
// each kind limited on its own for the clients of one peer (address and
// what they talk to), whose label each line carries; the held-back count is
// told with the next line of the kind.
struct ClientLines {
  explicit ClientLines(const std::string& label)
      : timedOutKind("RPC TCP Client (" + label + ") read: select() timed out"),
        recvFailedKind("RPC TCP Client (" + label + ") read: recv() failed"),
        sendFailedKind("RPC TCP Client (" + label + ") write: send() failed"),
        xidKind("RPC TCP Client (" + label + ") call: call XID does not match"),
        lateKind("RPC TCP Client (" + label + ") call: not sent"),
        connectKind("RPC TCP Client (" + label + ") Configure: connect()"),
        portmapConnectKind("Portmap Client (" + label + ") Configure: connect()") {}
  // The kinds first: the limits keep pointers to them.
  const std::string timedOutKind, recvFailedKind, sendFailedKind, xidKind, lateKind, connectKind,
      portmapConnectKind;
  LogLimit timedOut{timedOutKind.c_str(), LM_NOTICE};
  LogLimit recvFailed{recvFailedKind.c_str(), LM_NOTICE};
  LogLimit sendFailed{sendFailedKind.c_str(), LM_NOTICE};
  LogLimit xid{xidKind.c_str(), LM_NOTICE};
  LogLimit late{lateKind.c_str(), LM_NOTICE};
  // A connection refused at every attempt of several owners.
  LogLimit connect{connectKind.c_str(), LM_ERROR};
  LogLimit portmapConnect{portmapConnectKind.c_str(), LM_ERROR};
};

// Whether a connection of that label is the first to that port: the
// process keeps the port each label was last connected to (labels are few,
// and kept, as are the line sets below).
bool firstAtPort(const std::string& label, unsigned short port) {
  static std::mutex* mutex = new std::mutex;
  static auto* ports = new std::map<std::string, unsigned short>;
  std::lock_guard<std::mutex> guard(*mutex);
  unsigned short& last = (*ports)[label];
  if (last == port) return false;
  last = port;
  return true;
}

// One set per label for the process (devices and programs are few), never
// freed: calls may run while statics go.
ClientLines& clientLines(const std::string& label) {
  static std::mutex* mutex = new std::mutex;
  static auto* sets = new std::map<std::string, std::unique_ptr<ClientLines>>;
  std::lock_guard<std::mutex> guard(*mutex);
  std::unique_ptr<ClientLines>& set = (*sets)[label];
  if (!set) set = std::make_unique<ClientLines>(label);
  return *set;
}

// A server that takes connections and answers no call (a paused program)
// fails every attempt of its owners in the same way, and each attempt writes
// the same lines: its new connections', its portmapper lookup's, its call's
// failure. From a call's failure to the next answered call those lines are
// counted, not written: one line when the calls start failing, one with the
// count when one is answered again. Runs are kept per server address and
// program for the process, as clients come and go: one program's answered
// call says nothing of another's at the same address (a device service
// answering while a model program hangs). A new connection's lines are held
// by any run at its address, its program's first. The portmapper's lookups
// for a program count in that program's run; its own calls neither start
// nor end one: it answers for a host whose programs may not.
class FailingRuns {
 public:
  // A call failed; true when it starts a run.
  bool failed(const std::string& server) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_held.emplace(server, 0).second;
  }
  // Whether a line of the server's goes now; counted when a run holds it.
  bool allow(const std::string& server) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_held.find(server);
    if (it == m_held.end()) return true;
    ++it->second;
    return false;
  }
  // The same for a line of a new connection: held by the program's run, or
  // else by a run of another program at its address (a paused host whose
  // owners reconnect to each of its programs at every attempt), counted
  // there.
  bool allowConnection(const std::string& server) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_held.find(server);
    if (it == m_held.end()) {
      const std::string address = server.substr(0, server.find(' ') + 1);
      it = m_held.lower_bound(address);
      if (it == m_held.end() || it->first.compare(0, address.size(), address) != 0) return true;
    }
    ++it->second;
    return false;
  }
  // A call was answered: true when it ends a run, with the lines it held.
  bool answered(const std::string& server, uint64_t* held) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_held.find(server);
    if (it == m_held.end()) return false;
    *held = it->second;
    m_held.erase(it);
    return true;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, uint64_t> m_held;
};

FailingRuns& failingRuns() {
  static FailingRuns* runs = new FailingRuns;  // calls may run while statics go
  return *runs;
}

// The per-connection state behind a client handle.
struct Connection {
  int sock = osi::kInvalidSocket;
  int closeOnDestroy = 1;
  timeval_rpc wait;
  int waitSet = 1;
  uint8_t serverAddress[16] = {};
  rpc_err error;
  uint8_t header[24] = {};
  uint32_t headerLength = 0;
  uint32_t sendSize = 0x8000;
  uint32_t recvSize = 0x8000;
  uint32_t maxRecord = kDefaultMaxRecord;
  std::vector<uint8_t> out;
  std::vector<uint8_t> in;  // received, not yet taken
  size_t inStart = 0, inEnd = 0;
  std::vector<uint8_t> record;
  // "127.0.0.1 k93 device service", as the lines name it, and their limits.
  std::string label;
  ClientLines* lines = nullptr;
  Client* owner = nullptr;
  // The server's address and program ("127.0.0.1 program 20000001 version
  // 1"), whose failing run holds back its lines; whether its calls move that
  // run (not the portmapper's).
  std::string server;
  // The server as the lines name it: its address, program and version.
  std::string serverName;
  bool notes = true;
  // The server's address, program and version, whose run of failed
  // attempts to reach it an answered call ends.
  std::string reach;
  // The last call failed on this connection: its stream may stand inside a
  // record, or a late reply may still come; the next call takes a new one.
  bool broken = false;
  // Bytes taken from the stream so far: whether a cut read took any.
  uint64_t taken = 0;
  // Made to a restarted server: the next call is not sent.
  bool refuseNext = false;
};

Connection* connectionOf(CLIENT* c) { return static_cast<Connection*>(c->cl_private); }

// Whether a line of the connection's kind goes now: not while its server's
// calls keep failing, and within the kind's limit.
bool say(const Connection* c, LogLimit ClientLines::*kind) {
  return failingRuns().allow(c->server) && (c->lines->*kind).Allow();
}

// Waits for and takes received bytes into the buffer; false with the error
// recorded when the deadline passes, the peer closed or the socket failed.
// A stop that begins meanwhile cuts the wait to its grace: the wait looks at
// it every slice.
bool fill(Connection* c, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point until = KELShutdown::Bounded(deadline);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    const bool last = left <= KELShutdown::kWatchSlice;
    if (!last) left = KELShutdown::kWatchSlice;
    long us = left.count() > 0 ? static_cast<long>(left.count()) : 0;
    const int ready = osi::waitReadable(c->sock, us);
    if (ready == 0 && !last) continue;
    if (ready == 0) {
      if (until < deadline) {
        // The stop cuts short every call from then on (a script may go on
        // calling while it is being ended): one line tells it.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
          ACE_DEBUG((LM_NOTICE,
                     ACE_TEXT("%IRPC TCP Client (%s) read: abandoned as the program stops.\n"),
                     c->label.c_str()));
      } else if (say(c, &ClientLines::timedOut)) {
        ACE_DEBUG((LM_NOTICE,
                   ACE_TEXT("%IRPC TCP Client (%s) read: select() timed out (timeout: %d sec %d "
                            "usec).\n"),
                   c->label.c_str(), static_cast<int>(c->wait.tv_sec),
                   static_cast<int>(c->wait.tv_usec)));
      }
      c->error.re_status = RPC_TIMEDOUT;
      return false;
    }
    if (ready < 0) {
      const int e = osi::lastError();
      if (osi::interrupted(e)) continue;
      if (say(c, &ClientLines::recvFailed))
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Client (%s) read: %s: %s\n"), c->label.c_str(),
                   "select()", osi::errorText(e).c_str()));
      c->error.re_status = RPC_CANTRECV;
      c->error.re_errno = e;
      return false;
    }
    if (c->in.size() < c->recvSize) c->in.resize(c->recvSize);
    const int n = osi::receiveNow(c->sock, c->in.data(), static_cast<uint32_t>(c->in.size()));
    if (n == osi::kNothingPending) continue;
    if (n == 0) {
      if (say(c, &ClientLines::recvFailed))
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Client (%s) read: recv() failed: returned 0.\n"),
                   c->label.c_str()));
      c->error.re_status = RPC_CANTRECV;
      c->error.re_errno = ECONNRESET;
      return false;
    }
    if (n < 0) {
      c->error.re_errno = osi::lastError();
      if (say(c, &ClientLines::recvFailed))
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Client (%s) read: %s: %s\n"), c->label.c_str(),
                   "recv()", osi::errorText(c->error.re_errno).c_str()));
      c->error.re_status = RPC_CANTRECV;
      return false;
    }
    c->inStart = 0;
    c->inEnd = static_cast<size_t>(n);
    return true;
  }
}

bool take(Connection* c, uint8_t* to, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (c->inStart == c->inEnd && !fill(c, deadline)) return false;
    const size_t have = c->inEnd - c->inStart;
    const size_t k = have < n ? have : n;
    if (to) {
      std::memcpy(to, c->in.data() + c->inStart, k);
      to += k;
    }
    c->inStart += k;
    c->taken += k;
    n -= k;
  }
  return true;
}

// Reads one whole record into c->record.
bool readRecord(Connection* c, Clock::time_point deadline) {
  c->record.clear();
  for (;;) {
    uint8_t mark[4];
    if (!take(c, mark, 4, deadline)) return false;
    const uint32_t word = xdr_getword(mark);
    const uint32_t length = word & ~kLastFragment;
    if (uint64_t(c->record.size()) + length > c->maxRecord) {
      c->error.re_status = RPC_CANTRECV;
      c->error.re_errno = EMSGSIZE;
      return false;
    }
    const size_t at = c->record.size();
    c->record.resize(at + length);
    if (!take(c, c->record.data() + at, length, deadline)) return false;
    if (word & kLastFragment) return true;
  }
}

// Whether an idle connection still stands. Whatever waits on it answers no
// call of ours (a late reply to a call that timed out) and is dropped; a
// peer that keeps sending to an idle client is taken for a broken one.
bool stillOpen(Connection* c) {
  c->inStart = c->inEnd = 0;
  uint8_t scrap[1024];
  for (uint32_t dropped = 0; dropped <= c->maxRecord;) {
    const int n = osi::receiveNow(c->sock, scrap, sizeof scrap);
    if (n == osi::kNothingPending) return true;
    if (n <= 0) return false;
    dropped += static_cast<uint32_t>(n);
  }
  return false;
}

bool writeRecord(Connection* c, Clock::time_point deadline) {
  const uint32_t chunk = c->sendSize > 8 ? c->sendSize - 4 : 4;
  const uint32_t body = static_cast<uint32_t>(c->out.size()) - 4;
  std::vector<uint8_t> split;
  const uint8_t* wire = c->out.data();
  uint32_t length = static_cast<uint32_t>(c->out.size());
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
    length = static_cast<uint32_t>(split.size());
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(KELShutdown::Bounded(deadline) -
                                                                    Clock::now());
  const int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  const int sent = osi::sendAll(c->sock, wire, length, ms);
  if (sent == static_cast<int>(length)) return true;
  c->error.re_errno = osi::lastError();
  const bool told = say(c, &ClientLines::sendFailed);
  if (told && sent == -1)
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Client (%s) write: %s: %s\n"), c->label.c_str(),
               "send()", osi::errorText(c->error.re_errno).c_str()));
  else if (told)
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Client (%s) write: %s: %d\n"), c->label.c_str(),
               "send() failed with error", sent));
  c->error.re_status = RPC_CANTSEND;
  return false;
}

clnt_stat tcpCall(CLIENT* handle, uint32_t procedure, xdrproc_t encodeArgs, void* args,
                  xdrproc_t decodeResults, void* results, timeval_rpc) {
  Connection* c = connectionOf(handle);
  const bool waitForReply = decodeResults != nullptr || c->wait.tv_sec != 0 || c->wait.tv_usec != 0;
  std::chrono::microseconds wait =
      std::chrono::seconds(c->wait.tv_sec) + std::chrono::microseconds(c->wait.tv_usec);
  if (wait.count() != 0) wait = std::max<std::chrono::microseconds>(wait, t_wait);
  const auto deadline = Clock::now() + wait;
  int refreshes = 2;
  if (c->refuseNext) {
    c->refuseNext = false;
    c->error = rpc_err();
    c->error.re_status = RPC_CANTSEND;
    c->error.re_errno = ECONNRESET;
    return RPC_CANTSEND;
  }
  if (c->broken || !stillOpen(c)) {
    c->error = rpc_err();
    // The request has not left: it goes on the new connection, if any,
    // within what is left of its time.
    if (!ClientAccess::reopen(c->owner, deadline)) return c->error.re_status;
    if (waitForReply && Clock::now() >= deadline) {
      if (say(c, &ClientLines::late))
        ACE_DEBUG((LM_NOTICE,
                   ACE_TEXT("%IRPC TCP Client (%s) call: not sent: its time-out passed "
                            "while its connection was replaced.\n"),
                   c->label.c_str()));
      c->error.re_status = RPC_CANTSEND;
      c->error.re_errno = ETIMEDOUT;
      return RPC_CANTSEND;
    }
  }
  for (;;) {
    c->error = rpc_err();
    // Every call a new XID: the header's word, one less.
    const uint32_t xid = xdr_getword(c->header) - 1;
    xdr_putword(c->header, xid);

    c->out.assign(4, 0);
    c->out.insert(c->out.end(), c->header, c->header + c->headerLength);
    XDR x;
    xdrvec_create(&x, &c->out, c->maxRecord);
    opaque_auth cred = handle->cl_auth->ah_cred, verf = handle->cl_auth->ah_verf;
    uint32_t proc = procedure;
    bool ok = xdr_u_int(&x, &proc) && xdr_u_int(&x, &cred.oa_flavor) &&
              xdr_u_int(&x, &cred.oa_length) && xdr_u_int(&x, &verf.oa_flavor) &&
              xdr_u_int(&x, &verf.oa_length) && (!encodeArgs || encodeArgs(&x, args));
    if (!ok) {
      if (c->error.re_status == RPC_SUCCESS) c->error.re_status = RPC_CANTENCODEARGS;
      return c->error.re_status;
    }
    if (!writeRecord(c, deadline)) {
      c->broken = true;
      return c->error.re_status;
    }
    if (!waitForReply) return RPC_SUCCESS;
    if (c->wait.tv_sec == 0 && c->wait.tv_usec == 0) {
      c->error.re_status = RPC_TIMEDOUT;
      return RPC_TIMEDOUT;
    }

    ReplyMessage reply;
    for (;;) {
      const uint64_t before = c->taken;
      if (!readRecord(c, deadline)) {
        // Cut by a stop before a byte of the answer came, the stream stands
        // between records: the stop's next call goes on it, the late answer
        // skipped by its XID. A new connection would close this one under
        // the device's answer, and a stop can make none to a program whose
        // port it never had.
        c->broken = !(KELShutdown::Begun() && c->error.re_status == RPC_TIMEDOUT &&
                      c->taken == before);
        return c->error.re_status;
      }
      XDR in;
      xdrmem_create(&in, c->record.data(), static_cast<uint32_t>(c->record.size()), XDR_DECODE);
      reply = ReplyMessage();
      if (!xdr_replymsg(&in, &reply)) continue;  // not a reply: read on
      if (reply.xid != xid) {
        if (say(c, &ClientLines::xid))
          ACE_DEBUG(
              (LM_NOTICE,
               ACE_TEXT("%IRPC TCP Client (%s) call: call XID does not match. expected XID: %x "
                        "got XID: %x at: @\n"),
               c->label.c_str(), xid, reply.xid));
        continue;
      }
      _seterr_reply(&reply, &c->error);
      if (c->error.re_status == RPC_SUCCESS) {
        if (reply.verf.oa_flavor != AUTH_NONE && reply.verf.oa_flavor != 2) {
          c->error.re_status = RPC_AUTHERROR;
          c->error.re_why = AUTH_INVALIDRESP;
        } else if (decodeResults && !decodeResults(&in, results)) {
          c->error.re_status = RPC_CANTDECODERES;
        }
      }
      break;
    }
    // Null authentication has nothing to refresh: the status stands.
    (void)refreshes;
    return c->error.re_status;
  }
}

void tcpAbort(CLIENT*) {}

void tcpGetErr(CLIENT* handle, rpc_err* error) { *error = connectionOf(handle)->error; }

bool_t tcpFreeRes(CLIENT*, xdrproc_t routine, void* results) {
  XDR x;
  x.x_op = XDR_FREE;
  return routine(&x, results);
}

void tcpDestroy(CLIENT* handle) {
  Connection* c = connectionOf(handle);
  if (c->closeOnDestroy) osi::closeSocket(c->sock);
  delete c;
  delete handle;
}

bool_t tcpControl(CLIENT* handle, unsigned request, void* argument) {
  Connection* c = connectionOf(handle);
  switch (request) {
    case CLSET_TIMEOUT:
      c->wait = *static_cast<timeval_rpc*>(argument);
      c->waitSet = 1;
      return true;
    case CLGET_TIMEOUT:
      *static_cast<timeval_rpc*>(argument) = c->wait;
      return true;
    case CLGET_SERVER_ADDR:
      std::memcpy(argument, c->serverAddress, sizeof c->serverAddress);
      return true;
    default:
      return false;
  }
}

// A call's end moves its server's failing run.
clnt_stat tcpCallNoted(CLIENT* handle, uint32_t procedure, xdrproc_t encodeArgs, void* args,
                       xdrproc_t decodeResults, void* results, timeval_rpc timeout) {
  const clnt_stat status =
      tcpCall(handle, procedure, encodeArgs, args, decodeResults, results, timeout);
  const Connection* c = connectionOf(handle);
  const bool oneWay = c->wait.tv_sec == 0 && c->wait.tv_usec == 0;
  if (status == RPC_SUCCESS && !oneWay)
    reachedAgain(c->notes ? "RPC TCP Client" : "Portmap Client", c->label, c->reach);
  if (!c->notes) return status;
  if (status == RPC_SUCCESS && !oneWay) {
    uint64_t held = 0;
    if (failingRuns().answered(c->server, &held))
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%IRPC TCP Client (%s): a call answered again; %Q %s (%s).\n"),
                 c->label.c_str(), static_cast<ACE_UINT64>(held),
                 held == 1 ? "line held back" : "lines held back", c->serverName.c_str()));
  } else if (!KELShutdown::Begun() && ((status == RPC_TIMEDOUT && !oneWay) ||
                                       status == RPC_CANTRECV || status == RPC_CANTSEND)) {
    // A call the stop cut short says nothing of its server (its own line
    // told the stop): no run of failures begins with it.
    if (failingRuns().failed(c->server))
      ACE_DEBUG((LM_NOTICE,
                 ACE_TEXT("%IRPC TCP Client (%s): calls failing (%s); the lines of %s and of "
                          "its new connections are counted until one of its calls is answered.\n"),
                 c->label.c_str(), clnt_sperrno(status), c->serverName.c_str()));
  }
  return status;
}

const clnt_ops kTcpClientOps = {tcpCallNoted, tcpAbort,   tcpGetErr,
                                tcpFreeRes,   tcpDestroy, tcpControl};

struct pmap {
  uint32_t prog, vers, prot, port;
};

bool_t xdr_pmap(XDR* xdrs, pmap* p) {
  return xdr_u_int(xdrs, &p->prog) && xdr_u_int(xdrs, &p->vers) && xdr_u_int(xdrs, &p->prot) &&
         xdr_u_int(xdrs, &p->port);
}

bool_t xdr_pmap_untyped(XDR* xdrs, void* p) { return xdr_pmap(xdrs, static_cast<pmap*>(p)); }
bool_t xdr_u_short_untyped(XDR* xdrs, void* p) {
  return xdr_u_short(xdrs, static_cast<uint16_t*>(p));
}
bool_t xdr_bool_untyped(XDR* xdrs, void* p) { return xdr_bool(xdrs, static_cast<bool_t*>(p)); }

// One call to this machine's portmapper; false when it cannot be reached or
// says no.
bool localPortmap(uint32_t procedure, pmap* mapping) {
  PortmapClient client(osi::loopbackAddress());
  client.SetTimeout(ACE_Time_Value(2, 0));
  const bool registering = t_registering;
  t_registering = true;
  const bool configured = client.Configure();
  t_registering = registering;
  if (!configured) return false;
  bool_t answer = false;
  const clnt_stat status = clnt_call(client.client(), procedure, xdr_pmap_untyped, mapping,
                                     xdr_bool_untyped, &answer, timeval_rpc{25, 0});
  return status == RPC_SUCCESS && answer;
}

}  // namespace

AUTH* authnone_create() {
  static AUTH none;
  return &none;
}

const char* clnt_sperror(CLIENT* handle, const char* prefix) {
  static thread_local std::string text;
  rpc_err error;
  clnt_geterr(handle, &error);
  text = clnt_sperror_text(error, prefix);
  return text.c_str();
}

bool pmap_set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port) {
  pmap mapping{program, version, protocol, port};
  return localPortmap(1, &mapping);
}

bool pmap_unset(uint32_t program, uint32_t version) {
  pmap mapping{program, version, 0, 0};
  return localPortmap(2, &mapping);
}

// ------------------------------------------------------------ Client

Client::Client(unsigned int address, unsigned long program, unsigned long version)
    : m_address(address), m_program(program), m_version(version) {
  std::snprintf(m_name, sizeof m_name, "%s", osi::dotted(address).c_str());
  SetServerPort(0);
  SetPeer(program == kPortmapProgram && version == kPortmapVersion
              ? "portmapper"
              : "program " + std::to_string(program) + " version " + std::to_string(version));
}

void Client::SetServerPort(unsigned short port) {
  m_serverPort = port;
  const std::string at =
      port == 0 ? std::string()
                : " port " + std::to_string(static_cast<unsigned short>((port >> 8) | (port << 8)));
  m_runName = std::string(m_name) + " program " + std::to_string(m_program) + " version " +
              std::to_string(m_version);
  m_runKey = m_runName + at;
  m_reachKey = reachKey(m_name, m_program, m_version) + at;
}

void Client::SetPeer(const std::string& peer) {
  m_peer = peer;
  m_label = std::string(m_name) + " " + peer;
}

Client::~Client() { Shutdown(); }

bool Client::Configure() {
  if (m_state != NotConfigured) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC Client (%s) Configure: Expected state: %d current: %d\n"),
               m_label.c_str(), 0, static_cast<int>(m_state)));
    return false;
  }
  m_state = Configuring;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%IRPC Client dummy implementation, cannot configure.\n")));
  m_state = NotConfigured;
  return false;
}

bool Client::Shutdown() {
  if (m_state == NotConfigured) return true;
  m_state = Configuring;
  if (m_handle) m_handle->cl_ops->cl_destroy(m_handle);
  m_handle = nullptr;
  m_localAddress = 0;
  m_state = NotConfigured;
  return true;
}

uint32_t Client::create_xid() {
  const int pid = devctl::osi::processId();
  if (pid != m_xidSeedOwner) {
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    std::srand(static_cast<unsigned>(now.sec() ^ now.usec() ^ pid));
    m_xidSeedOwner = pid;
  }
  return static_cast<uint32_t>(std::rand());
}

bool Client::Connect(const char* who, bool portmapper) {
  if (m_state != NotConfigured) {
    CLIENT_LOG((LM_ERROR, ACE_TEXT("%I%s (%s) Configure: Expected state: %d current: %d\n"), who,
                m_label.c_str(), 0, static_cast<int>(m_state)));
    return false;
  }
  m_state = Configuring;
  auto* handle = new (std::nothrow) CLIENT;
  auto* c = new (std::nothrow) Connection;
  auto fail = [&]() {
    if (c) osi::closeSocket(c->sock);
    delete c;
    delete handle;
    m_state = NotConfigured;
    return false;
  };
  if (!handle || !c) {
    CLIENT_LOG((LM_ERROR, ACE_TEXT("%I%s (%s) Configure: %s.\n"), who, m_label.c_str(),
                "Error creating client: out of memory"));
    return fail();
  }
  if (portmapper)
    m_serverPort = static_cast<unsigned short>((kPortmapPort >> 8) | (kPortmapPort << 8));
  c->sock = OpenSocket(who, portmapper);
  m_connectError = c->sock < 0 ? osi::lastError() : 0;
  if (c->sock < 0) return fail();
  c->closeOnDestroy = 1;
  c->wait.tv_sec = static_cast<long>(m_timeout.sec());
  c->wait.tv_usec = static_cast<long>(m_timeout.usec());
  c->waitSet = 1;
  c->serverAddress[0] = 2;
  std::memcpy(c->serverAddress + 2, &m_serverPort, 2);
  std::memcpy(c->serverAddress + 4, &m_address, 4);
  CallMessage header;
  header.xid = create_xid();
  header.prog = static_cast<uint32_t>(m_program);
  header.vers = static_cast<uint32_t>(m_version);
  XDR x;
  xdrmem_create(&x, c->header, sizeof c->header, XDR_ENCODE);
  if (!xdr_callhdr(&x, &header)) {
    CLIENT_LOG((LM_ERROR, ACE_TEXT("%I%s (%s) Configure: %s.\n"), who, m_label.c_str(),
                "Error creating call msg"));
    return fail();
  }
  c->headerLength = xdr_getpos(&x);
  c->sendSize = static_cast<uint32_t>(m_sendSize > 0 ? m_sendSize : 0x8000);
  c->recvSize = static_cast<uint32_t>(m_recvSize > 0 ? m_recvSize : 0x8000);
  c->maxRecord = m_maxRecord;
  c->label = m_label;
  c->lines = &clientLines(m_label);
  c->owner = this;
  c->server = m_runKey;
  c->serverName = m_runName;
  c->notes = !portmapper;
  c->reach = m_reachKey;
  handle->cl_auth = authnone_create();
  handle->cl_ops = &kTcpClientOps;
  handle->cl_private = c;
  m_handle = handle;
  m_state = Connected;
  // Routine reconnections and attempts at a server known to be away say
  // nothing when they succeed (the end of an away run is logged by itself).
  if (!t_reopening && !t_registering && !t_quietAttempt &&
      failingRuns().allowConnection(m_runKey)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%I%s (%s) started.\n"), who, m_label.c_str()));
    // Beside that debug line, one that is shown: once for each program's
    // port, not again for the connections an owner makes anew to it.
    const unsigned short port =
        static_cast<unsigned short>((m_serverPort >> 8) | (m_serverPort << 8));
    if (!portmapper && firstAtPort(m_label, port))
      ACE_DEBUG((LM_NOTICE, ACE_TEXT("%s: connected to %s port %u%s%s\n"), m_peer.c_str(), m_name,
                 static_cast<unsigned>(port), m_role.empty() ? "" : ", for ", m_role.c_str()));
  }
  return true;
}

std::chrono::milliseconds SetThreadWait(std::chrono::milliseconds wait) {
  const std::chrono::milliseconds before = t_wait;
  t_wait = wait;
  return before;
}

std::chrono::milliseconds ThreadWait() { return t_wait; }

std::chrono::milliseconds Client::Timeout() const {
  return std::max(std::chrono::milliseconds(static_cast<long>(m_timeout.msec())), t_wait);
}

int Client::OpenSocket(const char* who, bool portmapper) {
  return OpenSocket(who, portmapper, Clock::now() + Timeout());
}

int Client::OpenSocket(const char* who, bool portmapper, Clock::time_point connectBy) {
  const int timeoutMs = static_cast<int>(Timeout().count());
  // A connection made while the program stops waits no longer than its calls.
  const auto stopLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
      KELShutdown::Bounded(connectBy) - Clock::now());
  const int connectMs = stopLeft.count() > 0 ? static_cast<int>(stopLeft.count()) : 0;
  osi::Endpoint server;
  server.address = m_address;
  server.port = static_cast<uint16_t>((m_serverPort >> 8) | (m_serverPort << 8));
  int sock = osi::openTcp();
  if (sock < 0 || !osi::connectTo(sock, server, connectMs)) {
    const int error = osi::lastError();
    if (!t_quietAttempt) {
      ClientLines& lines = clientLines(m_label);
      (portmapper ? lines.portmapConnect : lines.connect).Log(": " + osi::errorText(error));
    }
    osi::closeSocket(sock);
    errno = error;
    return osi::kInvalidSocket;
  }
  // The error is taken before the log call, which may set errno itself.
  const auto optionFailed = [&](const char* what) {
    const std::string why = osi::errorText(errno);
    CLIENT_LOG((LM_WARNING, ACE_TEXT("%I%s (%s) Configure: %s: %s\n"), who, m_label.c_str(), what,
                why.c_str()));
  };
  if (!portmapper) {
    if (!osi::setSendTimeout(sock, timeoutMs)) optionFailed("Failed to set send timeout");
    if (!osi::setRecvTimeout(sock, timeoutMs)) optionFailed("Failed to set recv timeout");
  }
  osi::Endpoint local;
  if (osi::localEndpoint(sock, &local))
    m_localAddress = local.address;
  else
    optionFailed("Failed to get local address");
  if (!portmapper) {
    if (m_socketSendSize > 0 && !osi::setSendBufferSize(sock, m_socketSendSize))
      optionFailed("Failed to set send buffer size");
    if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(sock, m_socketRecvSize))
      optionFailed("Failed to set recv buffer size");
    if (!t_reopening) {
      if (failingRuns().allowConnection(m_runKey))
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Client (%s): using socket send buffer size: %d\n"),
                   m_label.c_str(), osi::sendBufferSize(sock)));
      if (failingRuns().allowConnection(m_runKey))
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Client (%s): using socket rcv buffer size: %d\n"),
                   m_label.c_str(), osi::recvBufferSize(sock)));
    }
    if (!osi::setNoDelay(sock)) optionFailed("Failed to set TCP_NODELAY option");
  }
  return sock;
}

bool Client::Reopen(Clock::time_point deadline) {
  Connection* c = connectionOf(m_handle);
  const unsigned short before = m_serverPort;
  osi::closeSocket(c->sock);
  c->inStart = c->inEnd = 0;
  c->broken = true;
  const bool portmapper = m_program == kPortmapProgram && m_version == kPortmapVersion;
  const char* who = portmapper ? "Portmap Client" : "RPC TCP Client";
  const bool reopening = t_reopening;
  t_reopening = true;
  int error = 0;
  bool registered = true;
  const bool ok = reportedAttempt(who, m_label.c_str(), m_reachKey, [&]() -> bool {
    if (!RefreshPort(deadline)) {
      registered = false;
      return false;
    }
    c->sock = OpenSocket(who, portmapper, deadline);
    error = osi::lastError();
    return c->sock >= 0;
  });
  t_reopening = reopening;
  if (!ok) {
    // Nothing was sent: the status says why the server was not reached.
    const bool late = Clock::now() >= deadline;
    if (late) {
      c->error.re_status = RPC_CANTSEND;
      c->error.re_errno = ETIMEDOUT;
    } else {
      c->error.re_status = registered ? RPC_CANTSEND : RPC_PROGNOTREGISTERED;
      c->error.re_errno = registered ? error : 0;
    }
    if (m_watch && !late && (!registered || error == ECONNREFUSED))
      m_watch(registered ? "connection refused" : "program not registered with rpcbind");
    return false;
  }
  std::memcpy(c->serverAddress + 2, &m_serverPort, 2);
  c->broken = false;
  if (m_watch && before != 0 && m_serverPort != before) {
    // Another program answers now: whatever its owner had set up in the
    // old one is gone, and the call must not reach it before that is
    // done again.
    m_watch("restarted (registered on another port)");
    c->error.re_status = RPC_CANTSEND;
    c->error.re_errno = ECONNRESET;
    return false;
  }
  return true;
}

bool Client::ConnectionStands() const {
  const Connection* c = m_handle ? connectionOf(m_handle) : nullptr;
  return c && c->sock >= 0 && !c->broken;
}

bool ClientAccess::reopen(Client* client, Clock::time_point deadline) {
  return client && client->Reopen(deadline);
}

TCPClient::TCPClient(unsigned int address, unsigned long program, unsigned long version)
    : Client(address, program, version) {}

bool TCPClient::Configure() {
  if (m_state != NotConfigured) return Connect("RPC TCP Client", false);  // logs the state
  return reportedAttempt("RPC TCP Client", m_label.c_str(), m_reachKey,
                         [this] { return ConfigureNow(); });
}

bool TCPClient::ConfigureNow() {
  m_unreachedWhy.clear();
  if (m_state == NotConfigured && (m_serverPort == 0 || m_portFromPortmap)) {
    m_portFromPortmap = true;
    if (!RefreshPort(Clock::now() + Timeout())) return false;
    if (m_watch && m_expectedPort != 0 && m_serverPort != m_expectedPort) {
      // Connected, but the first call is not sent: it was meant for the
      // program that went.
      if (!Connect("RPC TCP Client", false)) return false;
      connectionOf(m_handle)->refuseNext = true;
      m_watch("restarted (registered on another port)");
      return true;
    }
  }
  if (Connect("RPC TCP Client", false)) return true;
  // The program this owner talked to refuses: it is gone, and whatever
  // waits for it need not wait for a later sign.
  if (m_watch && m_expectedPort != 0 && m_connectError == ECONNREFUSED)
    m_watch("connection refused");
  return false;
}

bool TCPClient::RefreshPort(Clock::time_point deadline) {
  if (!m_portFromPortmap) return true;
  if (KELShutdown::Begun()) {
    // A stop asks no portmapper: its calls go where the program was, and
    // a client that never had a port makes none.
    if (m_serverPort != 0) return true;
    // Once for the stop, as the abandoned calls are: every client refused
    // after it would say the same.
    static std::atomic<bool> told{false};
    if (!t_quietAttempt && !told.exchange(true))
      ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Client (%s) Configure: %s.\n"), m_label.c_str(),
                 "not started: the program stops"));
    return false;
  }
  const unsigned short port = Portmap_GetPort(deadline, m_unreachedWhy);
  if (port == 0) {
    CLIENT_LOG((LM_ERROR, ACE_TEXT("%IRPC TCP Client (%s) Configure: %s.\n"), m_label.c_str(),
                "Failed to get port from portmap"));
    return false;
  }
  m_serverPort = static_cast<unsigned short>((port >> 8) | (port << 8));
  return true;
}

unsigned short TCPClient::Portmap_GetPort(Clock::time_point deadline, std::string& why) const {
  const char* const noAnswer = "could not be looked up: rpcbind does not answer";
  why = noAnswer;
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The deadline holds the thread's wait already: the look-up keeps to it.
  struct ownWait {
    const std::chrono::milliseconds outer = SetThreadWait(std::chrono::milliseconds(0));
    ~ownWait() { SetThreadWait(outer); }
  } keepToDeadline;
  PortmapClient portmap(m_address);
  // Its lines name the program looked up and count in that program's run.
  portmap.SetPeer("portmapper (for " + m_peer + ")");
  portmap.m_runKey = m_runKey;
  portmap.m_runName = m_runName;
  // Connect and call together within what is left.
  portmap.SetTimeout(ACE_Time_Value(static_cast<time_t>(left / 1000000),
                                    static_cast<suseconds_t>(left % 1000000)));
  // Part of this client's attempt: its failure is this client's.
  if (!portmap.Connect("Portmap Client", true)) return 0;
  // The call gets what the connect left.
  const auto rest =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (rest <= 0) return 0;
  timeval_rpc wait{static_cast<long>(rest / 1000000), static_cast<long>(rest % 1000000)};
  clnt_control(portmap.client(), CLSET_TIMEOUT, &wait);
  pmap mapping{static_cast<uint32_t>(m_program), static_cast<uint32_t>(m_version), 6, 0};
  uint16_t port = 0;
  const clnt_stat status = clnt_call(portmap.client(), 3, xdr_pmap_untyped, &mapping,
                                     xdr_u_short_untyped, &port, timeval_rpc{25, 0});
  if (status != RPC_SUCCESS) {
    CLIENT_LOG((LM_ERROR, ACE_TEXT("%IRPC TCP Client (%s) Configure: %s.\n"), m_label.c_str(),
                "Error getting port from portmap"));
    return 0;
  }
  // rpcbind answered: the program registered no port with it (rpcbind
  // started again after it, or the program never registered).
  why = port == 0 ? "is not registered with rpcbind" : "";
  if (port == 0)
    CLIENT_LOG((LM_ERROR, ACE_TEXT("%IRPC TCP Client (%s) Configure: %s.\n"), m_label.c_str(),
                "Error getting port from portmap (returned 0)"));
  return port;
}

PortmapClient::PortmapClient(unsigned int address)
    : TCPClient(address, kPortmapProgram, kPortmapVersion) {
  m_sendSize = 400;
  m_recvSize = 400;
}

bool PortmapClient::Configure() {
  if (m_state != NotConfigured) return Connect("Portmap Client", true);  // logs the state
  return reportedAttempt("Portmap Client", m_label.c_str(), m_reachKey,
                         [this] { return Connect("Portmap Client", true); });
}

}  // namespace KEL_RPC
