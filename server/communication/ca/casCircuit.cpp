#include "communication/ca/casCircuit.h"

#include <algorithm>
#include <cstring>

#include "KELToldAfter.h"
#include "communication/ca/caServerI.h"

using namespace ca;

// Status of an application's answer as the client sees it.
uint32_t casEcaOf(caStatus s, bool reading) {
  switch (s) {
    case S_cas_success:
      return ECA_NORMAL;
    case S_cas_noConvert:
      return ECA_NOCONVERT;
    case S_cas_badType:
      return ECA_BADTYPE;
    case S_cas_noRead:
      return ECA_NORDACCESS;
    case S_cas_noWrite:
      return ECA_NOWTACCESS;
    case S_cas_badElementCount:
    case S_casApp_outOfBounds:
      return ECA_BADCOUNT;
    case S_cas_noMemory:
    case S_casApp_noMemory:
      return ECA_ALLOCMEM;
    case S_casApp_noSupport:
      return ECA_UNAVAILINSERV;
    default:
      return reading ? ECA_GETFAIL : ECA_PUTFAIL;
  }
}

namespace {

uint32_t ecaOf(caStatus s, bool reading) { return casEcaOf(s, reading); }

// What a DBR_CLASS_NAME read answers for a PV that names no class itself.
const char* const defaultClassName = "casPV";

// The text of a NUL-terminated field that must end inside its payload.
bool payloadString(const uint8_t* p, size_t n, std::string& out) {
  const size_t len = strnlen(reinterpret_cast<const char*>(p), n);
  if (len == n) return false;
  out.assign(reinterpret_cast<const char*>(p), len);
  return true;
}

constexpr size_t maxNameSize = 512;  // client and host names kept

}  // namespace

namespace {
constexpr uint32_t noClientId = 0xFFFFFFFFu;  // "no channel of the client"
}  // namespace

const casCircuit::Row casCircuit::tcpTable[commandCount] = {
    {&casCircuit::onVersion, ChannelId::none, 0, nullptr},  // 0 VERSION
    {&casCircuit::onEventAdd, ChannelId::inP1, 14,
     "subscription request too short"},                         // 1 EVENT_ADD
    {&casCircuit::onEventCancel, ChannelId::inP1, 0, nullptr},  // 2 EVENT_CANCEL
    {&casCircuit::onRead, ChannelId::inP1, 0, nullptr},         // 3 READ (obsolete, still answered)
    {&casCircuit::onWrite, ChannelId::inP1, 0, nullptr},        // 4 WRITE
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},      // 5 SNAPSHOT (obsolete)
    {&casCircuit::onSearch, ChannelId::none, 0, nullptr},       // 6 SEARCH
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},      // 7 BUILD (obsolete)
    {&casCircuit::onEventsOff, ChannelId::none, 0, nullptr},    // 8 EVENTS_OFF
    {&casCircuit::onEventsOn, ChannelId::none, 0, nullptr},     // 9 EVENTS_ON
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},      // 10 READ_SYNC (obsolete)
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},      // 11 ERROR (server to client only)
    {&casCircuit::onClearChannel, ChannelId::inP1ClientIdInP2, 0, nullptr},  // 12 CLEAR_CHANNEL
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 13 RSRV_IS_UP (UDP, server to client)
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 14 NOT_FOUND (server to client)
    {&casCircuit::onReadNotify, ChannelId::inP1, 0, nullptr},   // 15 READ_NOTIFY
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},      // 16 READ_BUILD (obsolete)
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},      // 17 REPEATER_CONFIRM (UDP)
    {&casCircuit::onCreateChan, ChannelId::none, 0, nullptr},   // 18 CREATE_CHAN
    {&casCircuit::onWriteNotify, ChannelId::inP1, 0, nullptr},  // 19 WRITE_NOTIFY
    {&casCircuit::onClientName, ChannelId::none, 0, nullptr},   // 20 CLIENT_NAME
    {&casCircuit::onHostName, ChannelId::none, 0, nullptr},     // 21 HOST_NAME
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 22 ACCESS_RIGHTS (server to client)
    {&casCircuit::onEcho, ChannelId::none, 0, nullptr},     // 23 ECHO
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 24 REPEATER_REGISTER (UDP)
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 25 SIGNAL (obsolete)
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 26 CREATE_CH_FAIL (server to client)
    {&casCircuit::onUnknown, ChannelId::none, 0, nullptr},  // 27 SERVER_DISCONN (server to client)
};

casAsyncWriteIOI::casAsyncWriteIOI(casCircuit& circuit, uint32_t sid, const Header& request,
                                   bool silent, std::shared_ptr<casPutCount> puts)
    : m_circuit(&circuit),
      m_sid(sid),
      m_answer{request.dataType, request.count, request.p2, ECA_NORMAL, sid, silent, request},
      m_puts(std::move(puts)) {}

casAsyncWriteIOI::~casAsyncWriteIOI() { complete(ECA_PUTFAIL); }

void casAsyncWriteIOI::applied() {
  if (m_done.load() || m_counted.exchange(true)) return;
  // Reads of the PV on every circuit may go now.
  if (m_puts) m_puts->done.fetch_add(1);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_circuit) {
    casWriteAnswer marker = m_answer;
    marker.what = casWriteAnswer::appliedOnly;
    m_circuit->queueWriteAnswer(marker);
  } else {
    fileDescriptorManager.wake();
  }
}

bool casAsyncWriteIOI::complete(uint32_t eca) {
  if (m_done.exchange(true)) return false;
  // Reads of the PV on every circuit may go now, unless they went already.
  const bool counted = m_counted.exchange(true);
  if (!counted && m_puts) m_puts->done.fetch_add(1);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_circuit) {
    casWriteAnswer answer = m_answer;
    answer.eca = eca;
    answer.what = counted ? casWriteAnswer::answerOnly : casWriteAnswer::whole;
    m_circuit->queueWriteAnswer(answer);
    m_queued = true;
  } else {
    fileDescriptorManager.wake();
  }
  return true;
}

bool casAsyncWriteIOI::attached() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_circuit != nullptr;
}

bool casAsyncWriteIOI::detach() {
  std::lock_guard<std::mutex> g(m_lock);
  m_circuit = nullptr;
  return !m_queued;
}

casCircuit::casCircuit(caServerI& server, int fd, const sock::Addr& peer)
    : m_server(server), m_fd(fd), m_peer(peer) {}

casCircuit::~casCircuit() {
  detachWrites(0);
  while (!m_channels.empty()) removeChannel(m_channels.begin()->first, true);
  sock::closeFd(m_fd);
}

casCtx casCircuit::makeCtx() const {
  casCtx ctx;
  ctx.m_server = &m_server.owner();
  ctx.m_user = m_user.c_str();
  ctx.m_host = m_host.c_str();
  return ctx;
}

void casCircuit::sendVersion() {
  m_out.reserve(cmdVersion, 0, minorVersion, 0, 0, 0);
  m_out.commit(0);
}

void casCircuit::callBack(bool readable, bool writable) {
  if (writable) flush();
  if (!readable || m_dead) return;
  // What a request answered here tells (a refused write's line) is told
  // once its answer is sent, at the end.
  KELToldAfter after;
  // Read what is there, in bounded steps, then serve the complete messages.
  for (int k = 0; k < 16 && !m_dead; ++k) {
    uint8_t* at = m_in.reserve(16384, 65536);
    const size_t room = m_in.room();
    ssize_t r = sock::recvSome(m_fd, at, room);
    if (r == 0 || r == sock::failed) {
      markDead();
      break;
    }
    if (r == sock::wouldBlock) break;
    m_in.added(static_cast<size_t>(r));
    processInput();
    if (m_out.pending() >= outputHighWater || writesHeld()) break;
    // Less than asked for: the socket had no more. What comes meanwhile
    // makes it readable for the next wait, without a read here that finds
    // nothing.
    if (static_cast<size_t>(r) < room) break;
  }
  // Also when dead: the error that ended the circuit goes out first.
  flush();
}

void casCircuit::receive(const uint8_t* data, size_t n) {
  if (n == 0) return;
  m_in.append(data, n);
  processInput();
}

bool casCircuit::processInput() {
  const size_t limit = m_server.config().maxArrayBytes + extendedHeaderSize;
  bool served = false;
  while (!m_dead && m_out.pending() < outputHighWater && !writesHeld()) {
    const uint8_t* p = m_in.data();
    const size_t avail = m_in.size();
    Header h;
    const size_t hs = decodeHeader(p, avail, h);
    if (!hs) break;
    if (h.payloadSize > limit) {
      // Too large to buffer: the stream cannot be followed any further.
      sendError(h, p, noClientId, ECA_TOLARGE, "message larger than the server accepts");
      markDead();
      break;
    }
    if (avail - hs < h.payloadSize) break;
    bool keep = true;
    try {
      keep = dispatch(h, p, p + hs);
    } catch (...) {
      // An application callback failed: the request fails, the stream goes on.
      sendError(h, p, noClientId, ECA_INTERNAL, "server failed on this request");
    }
    m_in.consume(hs + h.payloadSize);
    served = true;
    ++m_served;
    if (!keep) markDead();
  }
  // Keep room only for the message being received.
  m_in.shrink(4 * 65536, 65536);
  return served;
}

bool casCircuit::dispatch(const Header& h, const uint8_t* raw, const uint8_t* payload) {
  static const Row unknown{&casCircuit::onUnknown, ChannelId::none, 0, nullptr};
  const Row& row = h.command < commandCount ? tcpTable[h.command] : unknown;
  casChannelI* ch = nullptr;
  if (row.channel != ChannelId::none) {
    ch = findChannel(h.p1);
    if (!ch) {
      sendError(h, raw, row.channel == ChannelId::inP1ClientIdInP2 ? h.p2 : noClientId, ECA_BADCHID,
                "unknown channel");
      return true;
    }
  }
  if (h.payloadSize < row.minPayload) {
    sendError(h, raw, ch ? ch->cid : noClientId, ECA_INTERNAL, row.shortText);
    return true;
  }
  return (this->*row.handler)(Request{h, raw, payload, ch});
}

void casCircuit::flush() {
  if (m_fd < 0) {
    m_out.clear();  // no socket: nothing to send to
    return;
  }
  m_holding = false;
  while (m_out.pending() > 0) {
    ssize_t r = sock::sendSome(m_fd, m_out.data(), m_out.pending());
    if (r == sock::wouldBlock) {
      m_sendBlocked = true;
      return;
    }
    if (r == sock::failed || r == 0) {
      markDead();
      m_out.clear();
      return;
    }
    m_out.consume(static_cast<size_t>(r));
  }
  m_sendBlocked = false;
}

void casCircuit::endSending() {
  if (m_fd >= 0) sock::endSending(m_fd);
  markDead();
}

void casCircuit::flushIfDue(std::chrono::steady_clock::time_point at, bool now) {
  // A full socket: the pass that finds it writable sends.
  if (m_out.pending() == 0 || m_sendBlocked) return;
  if (!m_holding) {
    m_holding = true;
    m_heldSince = at;
  }
  if (now || m_out.pending() >= flushThreshold || at - m_heldSince >= coalescePeriod) flush();
}

bool casCircuit::closeHeld(std::chrono::steady_clock::time_point now) {
  if (!m_closing) {
    m_closing = true;
    m_closeBy = now + readAfterWrite;
  }
  if (now >= m_closeBy) return false;
  for (const std::weak_ptr<casAsyncWriteIOI>& w : m_pendingWrites) {
    const std::shared_ptr<casAsyncWriteIOI> io = w.lock();
    if (io && !io->done()) return true;
  }
  return false;
}

std::chrono::steady_clock::time_point casCircuit::closeDue() const {
  return m_closing ? m_closeBy : std::chrono::steady_clock::time_point::max();
}

std::chrono::steady_clock::time_point casCircuit::flushDue() const {
  if (m_dead || !m_holding || m_sendBlocked || m_out.pending() == 0)
    return std::chrono::steady_clock::time_point::max();
  return m_heldSince + coalescePeriod;
}

bool casCircuit::fitsClient(size_t payload, uint32_t count) const {
  return m_clientMinor >= largeArrayMinor || (align8(payload) < 0xFFFF && count < 0xFFFF);
}

void casCircuit::sendError(const Header& h, const uint8_t* raw, uint32_t cid, uint32_t eca,
                           const char* text) {
  const size_t hs = h.size();
  const size_t tl = std::strlen(text) + 1;
  uint8_t* p = m_out.reserve(cmdError, 0, 0, cid, eca, hs + tl);
  std::memcpy(p, raw, hs);
  std::memcpy(p + hs, text, tl);
  m_out.commit(hs + tl);
}

casChannelI* casCircuit::findChannel(uint32_t sid) {
  auto it = m_channels.find(sid);
  return it == m_channels.end() ? nullptr : &it->second;
}

void casCircuit::makeReady(casSubscription& sub) {
  if (sub.onReadyList) return;
  sub.onReadyList = true;
  m_ready.push_back(&sub);
}

void casCircuit::queueWriteAnswer(const casWriteAnswer& answer) {
  {
    std::lock_guard<std::mutex> g(m_server.eventLock());
    m_writeAnswers.push_back(answer);
  }
  m_server.wake();
}

bool casCircuit::drainWriteAnswers() {
  bool sent = false;
  for (const casWriteAnswer& a : m_writeAnswers) {
    casChannelI* ch = findChannel(a.sid);
    if (ch && a.what != casWriteAnswer::answerOnly) ++ch->writesDone;
    if (a.what == casWriteAnswer::appliedOnly) continue;
    if (a.silent) {
      if (a.eca == ECA_NORMAL || !ch) continue;
      uint8_t raw[extendedHeaderSize];
      encodeHeader(a.request, raw);
      sendError(a.request, raw, ch->cid, a.eca, "write failed");
      sent = true;
      continue;
    }
    m_out.reserve(cmdWriteNotify, a.dataType, a.count, a.eca, a.ioid, 0);
    m_out.commit(0);
    if (m_writesWaiting > 0) --m_writesWaiting;
    sent = true;
  }
  m_writeAnswers.clear();
  return sent;
}

bool casCircuit::answerDeferredReads(std::chrono::steady_clock::time_point now) {
  bool answered = false;
  // A channel whose first waiting read stays keeps its later ones behind it.
  std::vector<uint32_t> held;
  for (auto it = m_deferredReads.begin(); it != m_deferredReads.end() && !m_dead;) {
    casChannelI* ch = findChannel(it->h.p1);
    if (!ch) {
      // The client let the channel go: nobody to answer.
      it = m_deferredReads.erase(it);
      continue;
    }
    const bool behind = std::find(held.begin(), held.end(), ch->sid) != held.end();
    const bool applied =
        ch->writesDone >= it->waitFor && ch->pv->m_puts->done.load() >= it->putsBefore;
    if (!behind && (applied || now >= it->until)) {
      const DeferredRead read = std::move(*it);
      it = m_deferredReads.erase(it);
      const Request request{read.h, read.raw.data(), read.payload.data(), ch};
      if (read.command == cmdEventAdd)
        addSubscription(request);
      else
        answerRead(request, read.command);
      answered = true;
      continue;
    }
    if (!behind) held.push_back(ch->sid);
    ++it;
  }
  return answered;
}

std::chrono::steady_clock::time_point casCircuit::deferredDue() const {
  auto due = std::chrono::steady_clock::time_point::max();
  for (const DeferredRead& read : m_deferredReads) due = std::min(due, read.until);
  return due;
}

void casCircuit::trackWrite(const std::shared_ptr<casAsyncWriteIOI>& io) {
  // Plain writes come by the thousand: those already gone are dropped once
  // the list has doubled, not looked for on each write.
  if (m_pendingWrites.size() >= std::max<size_t>(64, 2 * m_pendingCompacted)) {
    m_pendingWrites.erase(
        std::remove_if(m_pendingWrites.begin(), m_pendingWrites.end(),
                       [](const std::weak_ptr<casAsyncWriteIOI>& w) { return w.expired(); }),
        m_pendingWrites.end());
    m_pendingCompacted = m_pendingWrites.size();
  }
  m_pendingWrites.push_back(io);
}

void casCircuit::detachWrites(uint32_t sid) {
  // One pass: a circuit that ends after thousands of plain writes holds as
  // many entries, and erasing them one at a time from the front took time
  // that grew with their square on the circuit's thread.
  const auto detached = [&](const std::weak_ptr<casAsyncWriteIOI>& w) {
    std::shared_ptr<casAsyncWriteIOI> io = w.lock();
    if (io && sid != 0 && io->sid() != sid) return false;
    // Its answer, unless queued already, will not come to be counted.
    if (io && io->detach() && !io->silent() && m_writesWaiting > 0) --m_writesWaiting;
    return true;
  };
  m_pendingWrites.erase(std::remove_if(m_pendingWrites.begin(), m_pendingWrites.end(), detached),
                        m_pendingWrites.end());
  m_pendingCompacted = std::min(m_pendingCompacted, m_pendingWrites.size());
}

// --- handlers ---------------------------------------------------------------

bool casCircuit::onVersion(const Request& r) {
  const Header& h = r.h;
  if (h.dataType > maxPriority) {
    sendError(h, r.raw, noClientId, ECA_BADPRIORITY, "priority out of range");
    return true;
  }
  m_priority = h.dataType;
  if (h.count) m_clientMinor = static_cast<uint16_t>(std::min<uint32_t>(h.count, 0xFFFF));
  return true;
}

bool casCircuit::onEcho(const Request&) {
  m_out.reserve(cmdEcho, 0, 0, 0, 0, 0);
  m_out.commit(0);
  return true;
}

bool casCircuit::onClientName(const Request& r) { return takeName(r, m_user, "bad client name"); }

bool casCircuit::onHostName(const Request& r) { return takeName(r, m_host, "bad host name"); }

bool casCircuit::takeName(const Request& r, std::string& into, const char* failure) {
  std::string name;
  if (!payloadString(r.payload, r.h.payloadSize, name) || name.size() > maxNameSize) {
    sendError(r.h, r.raw, noClientId, ECA_INTERNAL, failure);
    return true;
  }
  into = name;
  return true;
}

bool casCircuit::onUnknown(const Request& r) {
  const Header& h = r.h;
  sendError(h, r.raw, noClientId, ECA_INTERNAL, "Invalid Request Code");
  return true;
}

bool casCircuit::onEventsOff(const Request&) {
  m_eventsOff = true;
  return true;
}

bool casCircuit::onEventsOn(const Request&) {
  m_eventsOff = false;
  std::lock_guard<std::mutex> g(m_server.eventLock());
  drainEvents();
  return true;
}

bool casCircuit::onSearch(const Request& r) {
  const Header& h = r.h;
  std::string name;
  if (!payloadString(r.payload, h.payloadSize, name) || name.empty()) {
    sendError(h, r.raw, noClientId, ECA_INTERNAL, "bad search request");
    return true;
  }
  casCtx ctx = makeCtx();
  const caNetAddr client(ca::sock::hostOrderIp(m_peer), m_peer.port);
  if (m_server.owner().pvExistTest(ctx, client, name.c_str()).getStatus() == pverExistsHere) {
    putSearchReply(m_out, m_server.tcpPort(), m_server.serverAddressFor(), h.p1);
  } else if (h.dataType == searchDoReply) {
    m_out.reserve(cmdNotFound, h.dataType, h.count, h.p1, h.p2, 0);
    m_out.commit(0);
  }
  return true;
}

bool casCircuit::onCreateChan(const Request& r) {
  const Header& h = r.h;
  const uint32_t cid = h.p1;
  auto fail = [&] {
    m_out.reserve(cmdCreateChFail, 0, 0, cid, 0, 0);
    m_out.commit(0);
    return true;
  };
  std::string name;
  if (!payloadString(r.payload, h.payloadSize, name) || name.empty()) return fail();
  if (h.p2) m_clientMinor = static_cast<uint16_t>(std::min<uint32_t>(h.p2, 0xFFFF));
  casCtx ctx = makeCtx();
  pvAttachReturn attached = m_server.owner().pvAttach(ctx, name.c_str());
  casPV* pv = attached.getPV();
  if (!pv) return fail();
  m_server.attach(*pv);
  casChannel* chan = pv->createChannel(ctx, m_user.c_str(), m_host.c_str());
  if (!chan) {
    if (pv->m_channels == 0) {
      m_server.detach(*pv);
      pv->destroy();
    }
    return fail();
  }
  while (m_nextSid == 0 || m_channels.count(m_nextSid)) ++m_nextSid;
  const uint32_t sid = m_nextSid++;
  casChannelI& ch = m_channels[sid];
  ch.sid = sid;
  ch.cid = cid;
  ch.pv = pv;
  ch.chan = chan;
  ch.nativeAit = pv->bestExternalType();
  if (ch.nativeAit == aitEnumInvalid || ch.nativeAit == aitEnumContainer)
    ch.nativeAit = aitEnumString;
  ch.nativeDbr = dbrOfAit(ch.nativeAit);
  ch.maxDim = pv->maxDimension() > 0 ? 1 : 0;
  ch.nativeCount = ch.maxDim ? std::max<aitIndex>(1, pv->maxBound(0)) : 1;
  ++pv->m_channels;

  const uint32_t rights = (chan->readAccess() ? 1u : 0u) | (chan->writeAccess() ? 2u : 0u);
  m_out.reserve(cmdAccessRights, 0, 0, cid, rights, 0);
  m_out.commit(0);
  m_out.reserve(cmdCreateChan, ch.nativeDbr, ch.nativeCount, cid, sid, 0);
  m_out.commit(0);
  return true;
}

bool casCircuit::onClearChannel(const Request& r) {
  const Header& h = r.h;
  m_out.reserve(cmdClearChannel, 0, 0, h.p1, h.p2, 0);
  m_out.commit(0);
  removeChannel(h.p1, true);
  return true;
}

uint32_t casCircuit::readInto(casChannelI& ch, unsigned type, gdd& proto, const gdd*& value,
                              DbrMeta& meta) {
  if (!ch.chan->readAccess()) return ECA_NORDACCESS;
  proto = makePrototype(type, ch.nativeDbr);
  casCtx ctx = makeCtx();
  caStatus s = ch.pv->beginTransaction();
  if (s) return ecaOf(s, true);
  s = ch.pv->read(ctx, proto);
  ch.pv->endTransaction();
  if (dbrInfo(type)->form == DbrForm::className) {
    // The class is not the value: a PV that names none gets the default.
    if (s || proto.primitiveType() == aitEnumInvalid) {
      proto = gdd(gddAppType_class, aitEnumString);
      proto.put(defaultClassName);
    }
    value = &proto;
    return ECA_NORMAL;
  }
  if (s) return ecaOf(s, true);
  const gdd* v = valueOf(proto);
  if (!v || v->primitiveType() == aitEnumInvalid) return ECA_GETFAIL;
  metaFromContainer(proto, meta);
  value = v;
  return ECA_NORMAL;
}

uint32_t casCircuit::readValue(casChannelI& ch, unsigned type, std::shared_ptr<const gdd>& value,
                               DbrMeta& meta) {
  gdd proto;
  const gdd* v = nullptr;
  const uint32_t eca = readInto(ch, type, proto, v, meta);
  if (eca == ECA_NORMAL) value = std::make_shared<const gdd>(*v);
  return eca;
}

void casCircuit::putValueMessage(uint16_t command, unsigned type, uint32_t requested, uint32_t p2,
                                 uint32_t eca, const gdd* value, const DbrMeta& meta,
                                 bool trimString) {
  uint32_t n = requested;
  if (eca == ECA_NORMAL && value && n == 0) n = value->getDataSizeElements();
  size_t size = dbrSize(type, n);
  if (eca == ECA_NORMAL && !fitsClient(size, n)) eca = ECA_16KARRAYCLIENT;
  if (eca != ECA_NORMAL || !value) {
    // A failed read still carries a (zeroed) record of the size asked for.
    n = std::max<uint32_t>(requested, 1);
    size = dbrSize(type, n);
    if (!fitsClient(size, n)) {
      n = 1;
      size = dbrSize(type, 1);
    }
    m_out.reserve(command, static_cast<uint16_t>(type), n, eca == ECA_NORMAL ? ECA_GETFAIL : eca,
                  p2, size);
    m_out.commit(size);
    return;
  }
  uint8_t* p = m_out.reserve(command, static_cast<uint16_t>(type), n, ECA_NORMAL, p2, size);
  const uint32_t s = encodeDbr(p, type, n, *value, &meta);
  if (s != ECA_NORMAL) m_out.setParam1(s);
  // The obsolete READ of one string sends only the text and its NUL.
  if (trimString && s == ECA_NORMAL) size = strnlen(reinterpret_cast<const char*>(p), size - 1) + 1;
  m_out.commit(size);
}

bool casCircuit::onReadNotify(const Request& r) { return readReply(r, cmdReadNotify); }

bool casCircuit::onRead(const Request& r) { return readReply(r, cmdRead); }

bool casCircuit::readReply(const Request& r, uint16_t replyCommand) {
  return deferRead(r, replyCommand) || answerRead(r, replyCommand);
}

bool casCircuit::deferRead(const Request& r, uint16_t command) {
  casChannelI& ch = *r.ch;
  const casPutCount& puts = *ch.pv->m_puts;
  const bool behind = std::any_of(m_deferredReads.begin(), m_deferredReads.end(),
                                  [&](const DeferredRead& read) { return read.h.p1 == ch.sid; });
  // The writes of the channel taken so far, whichever client sent them.
  const uint64_t taken = puts.taken.load();
  if (!behind && ch.writesDone >= ch.writesSent && puts.done.load() >= taken) return false;
  DeferredRead read;
  read.h = r.h;
  read.raw.assign(r.raw, r.raw + r.h.size());
  if (command == cmdEventAdd) read.payload.assign(r.payload, r.payload + r.h.payloadSize);
  read.command = command;
  read.waitFor = ch.writesSent;
  read.putsBefore = taken;
  read.until = std::chrono::steady_clock::now() + readAfterWrite;
  m_deferredReads.push_back(std::move(read));
  return true;
}

bool casCircuit::answerRead(const Request& r, uint16_t replyCommand) {
  const Header& h = r.h;
  const uint8_t* raw = r.raw;
  casChannelI* ch = r.ch;
  const bool obsolete = replyCommand == cmdRead;
  uint32_t eca = ECA_NORMAL;
  if (!dbrInfo(h.dataType))
    eca = ECA_BADTYPE;
  else if (h.count > ch->nativeCount)
    eca = ECA_BADCOUNT;
  if (eca != ECA_NORMAL) {
    if (obsolete) {
      sendError(h, raw, ch->cid, eca, eca == ECA_BADTYPE ? "bad type" : "bad count");
    } else {
      // A reply with the status and no record.
      m_out.reserve(cmdReadNotify, h.dataType, 0, eca, h.p2, 0);
      m_out.commit(0);
    }
    return true;
  }
  // A get is answered from the read's own record: nothing is copied.
  gdd proto;
  const gdd* value = nullptr;
  DbrMeta meta;
  eca = readInto(*ch, h.dataType, proto, value, meta);
  if (obsolete && eca != ECA_NORMAL) {
    sendError(h, raw, ch->cid, eca, "read failed");
    return true;
  }
  const bool trim = obsolete && h.dataType == dbrString && h.count == 1;
  // The obsolete READ answers with the channel's id where READ_NOTIFY puts the status.
  if (obsolete) {
    putValueMessage(cmdRead, h.dataType, h.count, h.p2, eca, value, meta, trim);
    // param1 of READ carries the server's channel id.
    m_out.setParam1(ch->sid);
    return true;
  }
  putValueMessage(cmdReadNotify, h.dataType, h.count, h.p2, eca, value, meta, false);
  return true;
}

uint32_t casCircuit::writeValue(casChannelI& ch, const Header& h, const uint8_t* payload,
                                bool notify) {
  if (!ch.chan->writeAccess()) return ECA_NOWTACCESS;
  if (h.dataType > dbrDouble) return ECA_BADTYPE;
  // Longer than the channel holds: refused, never written past the end.
  if (h.count == 0 || h.count > ch.nativeCount) return ECA_BADCOUNT;
  // A PV that converts a client's value itself gets a single one as sent.
  const bool asSent =
      ch.maxDim == 0 && h.count == 1 && ch.nativeDbr != dbrEnum && ch.pv->takesClientType();
  gdd value(gddAppType_value, asSent ? aitOfDbr(static_cast<DbrBase>(h.dataType)) : ch.nativeAit,
            static_cast<int>(ch.maxDim));
  if (ch.maxDim) value.setBound(0, 0, h.count);
  std::vector<std::string> enums;
  casCtx ctx = makeCtx();
  if (ch.nativeDbr == dbrEnum && h.dataType == dbrString) {
    gdd proto = makePrototype(24 /* GR_ENUM */, dbrEnum);
    DbrMeta meta;
    if (ch.pv->read(ctx, proto) == S_cas_success) metaFromContainer(proto, meta);
    enums = meta.enums;
  }
  const uint32_t eca = decodeDbr(payload, h.payloadSize, h.dataType, h.count, value, &enums);
  if (eca != ECA_NORMAL) return eca;
  caStatus s = ch.pv->beginTransaction();
  if (s) return ecaOf(s, false);
  // A plain write's completion answers nothing; it lets a later read of the
  // channel go.
  casPutCount& puts = *ch.pv->m_puts;
  auto io = std::make_shared<casAsyncWriteIOI>(*this, ch.sid, h, !notify, ch.pv->m_puts);
  ctx.m_asyncWrite = io;
  s = notify ? ch.pv->writeNotify(ctx, value) : ch.pv->write(ctx, value);
  ch.pv->endTransaction();
  ctx.m_asyncWrite.reset();
  if (s == S_casApp_asyncCompletion && io->claimed()) {
    trackWrite(io);
    ++ch.writesSent;
    puts.taken.fetch_add(1);
    if (!notify) return ECA_NORMAL;
    ++m_writesWaiting;
    return answerLater;
  }
  // Answered now. A completion the PV posted meanwhile was the answer.
  if (!io->settle()) {
    ++ch.writesSent;
    puts.taken.fetch_add(1);
    if (!notify) return ECA_NORMAL;
    ++m_writesWaiting;
    return answerLater;
  }
  // A plain write has no answer to wait for.
  if (!notify) return ecaOf(s == S_casApp_asyncCompletion ? S_cas_success : s, false);
  // Deferred without anything to complete it: the write did not happen.
  return ecaOf(s == S_casApp_asyncCompletion ? S_casApp_writeRefused : s, false);
}

bool casCircuit::onWrite(const Request& r) {
  const Header& h = r.h;
  casChannelI* ch = r.ch;
  const uint32_t eca = writeValue(*ch, h, r.payload, false);
  // WRITE has no reply; a failure comes back as an error message.
  if (eca != ECA_NORMAL) sendError(h, r.raw, ch->cid, eca, "write failed");
  return true;
}

bool casCircuit::onWriteNotify(const Request& r) {
  const Header& h = r.h;
  casChannelI* ch = r.ch;
  const uint32_t eca = writeValue(*ch, h, r.payload, true);
  if (eca == answerLater) return true;
  m_out.reserve(cmdWriteNotify, h.dataType, h.count, eca, h.p2, 0);
  m_out.commit(0);
  return true;
}

bool casCircuit::onEventAdd(const Request& r) {
  const Header& h = r.h;
  casChannelI* ch = r.ch;
  if (!dbrInfo(h.dataType)) {
    sendError(h, r.raw, ch->cid, ECA_BADTYPE, "bad type");
    return true;
  }
  if (h.count > ch->nativeCount) {
    sendError(h, r.raw, ch->cid, ECA_BADCOUNT, "bad count");
    return true;
  }
  const uint16_t mask = get16(r.payload + 12);
  if (mask == 0) {
    sendError(h, r.raw, ch->cid, ECA_BADMASK, "empty event mask");
    return true;
  }
  if (m_subs.count(h.p2) || deferredAdd(h.p2) != m_deferredReads.end()) {
    sendError(h, r.raw, ch->cid, ECA_ADDFAIL, "subscription id in use");
    return true;
  }
  // Behind a write of the channel not yet applied, its first value would be
  // the one from before the write: it waits as a read does (readReply).
  return deferRead(r, cmdEventAdd) || addSubscription(r);
}

std::deque<casCircuit::DeferredRead>::iterator casCircuit::deferredAdd(uint32_t subscription) {
  return std::find_if(m_deferredReads.begin(), m_deferredReads.end(),
                      [&](const DeferredRead& read) {
                        return read.command == cmdEventAdd && read.h.p2 == subscription;
                      });
}

bool casCircuit::addSubscription(const Request& r) {
  const Header& h = r.h;
  casChannelI* ch = r.ch;
  const uint16_t mask = get16(r.payload + 12);
  casPV& pv = *ch->pv;
  bool first;
  {
    std::lock_guard<std::mutex> g(m_server.eventLock());
    first = pv.m_subscriptions.empty();
  }
  if (first && pv.interestRegister() != S_cas_success) {
    sendError(h, r.raw, ch->cid, ECA_ADDFAIL, "subscription refused");
    return true;
  }
  auto sub = std::make_unique<casSubscription>(*this, *ch, h.p2, h.dataType, h.count, mask);
  casSubscription* s = sub.get();
  m_subs[h.p2] = std::move(sub);
  ch->subIds.push_back(h.p2);
  {
    // Registered before the first read, so no update in between is lost.
    std::lock_guard<std::mutex> g(m_server.eventLock());
    pv.m_subscriptions.push_back(s);
  }
  casEventEntry firstValue;
  std::shared_ptr<const gdd> value;
  firstValue.eca = readValue(*ch, h.dataType, value, s->meta);
  firstValue.value = std::move(value);
  {
    std::lock_guard<std::mutex> g(m_server.eventLock());
    if (s->queue.size() >= casSubscription::queueDepth) s->queue.pop_back();
    s->queue.push_front(std::move(firstValue));
    makeReady(*s);
    drainEvents();
  }
  return true;
}

bool casCircuit::onEventCancel(const Request& r) {
  const Header& h = r.h;
  casChannelI* ch = r.ch;
  auto it = m_subs.find(h.p2);
  const auto waiting = deferredAdd(h.p2);
  if (it == m_subs.end() && waiting != m_deferredReads.end() && waiting->h.p1 == ch->sid) {
    // Cancelled while it waited for a write: confirmed as if it had begun.
    m_out.reserve(cmdEventAdd, waiting->h.dataType, waiting->h.count, h.p1, h.p2, 0);
    m_out.commit(0);
    m_deferredReads.erase(waiting);
    return true;
  }
  if (it == m_subs.end() || &it->second->channel != ch) {
    sendError(h, r.raw, ch->cid, ECA_BADMONID, "unknown subscription");
    return true;
  }
  // Confirmed with an EVENT_ADD message without r.payload.
  m_out.reserve(cmdEventAdd, it->second->dbrType, it->second->count, h.p1, h.p2, 0);
  m_out.commit(0);
  removeSubscription(h.p2, true);
  return true;
}

void casCircuit::drainEvents() {
  if (m_eventsOff) return;
  while (!m_ready.empty() && m_out.pending() < outputHighWater) {
    casSubscription* sub = m_ready.front();
    // Event by event, so that a slow client's queue of large values is not
    // encoded all at once: the rest stays first in line.
    while (!sub->queue.empty() && m_out.pending() < outputHighWater) {
      casEventEntry e = std::move(sub->queue.front());
      sub->queue.pop_front();
      uint32_t eca = e.eca;
      if (eca == ECA_NORMAL && !sub->access.readAccess()) eca = ECA_NORDACCESS;
      putValueMessage(cmdEventAdd, sub->dbrType, sub->count, sub->subId, eca, e.value.get(),
                      sub->meta, false);
    }
    if (!sub->queue.empty()) break;
    m_ready.pop_front();
    sub->onReadyList = false;
  }
}

void casCircuit::removeSubscription(uint32_t subId, bool notifyPV) {
  auto it = m_subs.find(subId);
  if (it == m_subs.end()) return;
  casSubscription* s = it->second.get();
  casChannelI& ch = s->channel;
  casPV& pv = *ch.pv;
  bool last;
  {
    std::lock_guard<std::mutex> g(m_server.eventLock());
    auto& subs = pv.m_subscriptions;
    subs.erase(std::remove(subs.begin(), subs.end(), s), subs.end());
    if (s->onReadyList)
      m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), s), m_ready.end());
    last = subs.empty();
  }
  ch.subIds.erase(std::remove(ch.subIds.begin(), ch.subIds.end(), subId), ch.subIds.end());
  m_subs.erase(it);
  if (last && notifyPV) pv.interestDelete();
}

void casCircuit::removeChannel(uint32_t sid, bool notifyPV) {
  auto it = m_channels.find(sid);
  if (it == m_channels.end()) return;
  casChannelI& ch = it->second;
  detachWrites(sid);
  while (!ch.subIds.empty()) removeSubscription(ch.subIds.back(), notifyPV);
  casPV* pv = ch.pv;
  casChannel* chan = ch.chan;
  m_channels.erase(it);
  if (chan) chan->destroy();
  if (--pv->m_channels == 0 && notifyPV) {
    // Detached first: a PV that deletes itself has no server left to tell,
    // and this pass is not entered again.
    m_server.detach(*pv);
    pv->destroy();
  }
}

void casCircuit::pvGone(casPV& pv) {
  std::vector<uint32_t> gone;
  for (auto& [sid, ch] : m_channels)
    if (ch.pv == &pv) gone.push_back(sid);
  // The client hears of its channels in the order it made them.
  std::sort(gone.begin(), gone.end());
  for (uint32_t sid : gone) {
    const uint32_t cid = m_channels[sid].cid;
    m_out.reserve(cmdServerDisconn, 0, 0, cid, 0, 0);
    m_out.commit(0);
    // The PV is already half destroyed: none of its own operations is called.
    removeChannel(sid, false);
  }
}
