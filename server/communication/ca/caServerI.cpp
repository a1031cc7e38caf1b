#include "communication/ca/caServerI.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

using namespace ca;

struct caServerI::Interface {
  sock::Addr addr;
  uint16_t tcpPort = 0;
  int udpFd = -1;
  int tcpFd = -1;
  std::unique_ptr<UdpReg> udpReg;
  std::unique_ptr<ListenReg> listenReg;
};

class caServerI::UdpReg : public fdReg {
 public:
  UdpReg(caServerI& s, Interface& i) : m_s(s), m_i(i) {}
  int fd() const override { return m_i.udpFd; }
  void callBack(bool readable, bool) override {
    if (!readable) return;
    // A bounded number per pass, so that a flood cannot starve the circuits.
    for (int k = 0; k < 64; ++k) {
      sock::Addr from;
      ssize_t n = sock::recvFrom(m_i.udpFd, m_s.m_udpBuf.data(), m_s.m_udpBuf.size(), from);
      if (n < 0) break;
      m_s.onDatagram(m_i, m_s.m_udpBuf.data(), static_cast<size_t>(n), from);
    }
  }

 private:
  caServerI& m_s;
  Interface& m_i;
};

class caServerI::ListenReg : public fdReg {
 public:
  ListenReg(caServerI& s, Interface& i) : m_s(s), m_i(i) {}
  int fd() const override { return m_i.tcpFd; }
  void callBack(bool readable, bool) override {
    if (readable) m_s.onAccept(m_i);
  }

 private:
  caServerI& m_s;
  Interface& m_i;
};

caServerI::caServerI(caServer& owner) : m_owner(owner), m_config(casConfig::fromEnvironment()) {
  m_udpBuf.resize(maxUdpRecv);
  std::string err;
  for (const sock::Addr& a : m_config.interfaces) {
    auto iface = std::make_unique<Interface>();
    iface->addr = a;
    iface->udpFd = sock::openUdp(a, err);
    if (iface->udpFd < 0) continue;
    sock::Addr tcp = a;
    iface->tcpFd = sock::openTcpListener(tcp, true, err);
    if (iface->tcpFd < 0) {
      sock::closeFd(iface->udpFd);
      continue;
    }
    iface->tcpPort = tcp.port;
    m_ifaces.push_back(std::move(iface));
  }
  if (m_ifaces.empty())
    throw std::runtime_error("Channel Access server: no interface could be opened: " + err);
  m_beaconFd = sock::openBroadcastSender(err);

  std::lock_guard<std::mutex> pass(fileDescriptorManager.passLock());
  for (auto& i : m_ifaces) {
    i->udpReg = std::make_unique<UdpReg>(*this, *i);
    i->listenReg = std::make_unique<ListenReg>(*this, *i);
    fileDescriptorManager.install(*i->udpReg);
    fileDescriptorManager.install(*i->listenReg);
  }
  m_nextBeacon = std::chrono::steady_clock::now();
  fileDescriptorManager.install(static_cast<fdPassHook&>(*this));
}

caServerI::~caServerI() {
  std::lock_guard<std::mutex> pass(fileDescriptorManager.passLock());
  fileDescriptorManager.remove(static_cast<fdPassHook&>(*this));
  for (auto& c : m_circuits) fileDescriptorManager.remove(*c);
  // Circuits let their PVs go (a PV's destroy may delete it, which comes back here).
  while (!m_circuits.empty()) {
    std::unique_ptr<casCircuit> c = std::move(m_circuits.back());
    m_circuits.pop_back();
    c.reset();
  }
  for (casPV* pv : m_pvs) pv->m_cas.store(nullptr);
  m_pvs.clear();
  for (auto& i : m_ifaces) {
    fileDescriptorManager.remove(*i->udpReg);
    fileDescriptorManager.remove(*i->listenReg);
    sock::closeFd(i->udpFd);
    sock::closeFd(i->tcpFd);
  }
  sock::closeFd(m_beaconFd);
}

void caServerI::attach(casPV& pv) {
  caServerI* none = nullptr;
  pv.m_cas.compare_exchange_strong(none, this);
  m_pvs.insert(&pv);
}

void caServerI::detach(casPV& pv) {
  m_pvs.erase(&pv);
  caServerI* self = this;
  pv.m_cas.compare_exchange_strong(self, nullptr);
}

void caServerI::postEvent(casPV& pv, const casEventMask& mask, std::shared_ptr<const gdd> value) {
  bool wakeNeeded = false;
  {
    std::lock_guard<std::mutex> g(m_eventLock);
    for (casSubscription* sub : pv.m_subscriptions) {
      // A class name does not change with the value.
      if (!(sub->mask & mask.eventBits()) || sub->dbrType == dbrClassName) continue;
      m_posted.fetch_add(1, std::memory_order_relaxed);
      if (sub->queue.size() >= casSubscription::queueDepth) sub->queue.pop_front();
      sub->queue.push_back(casEventEntry{value, ECA_NORMAL});
      sub->circuit.makeReady(*sub);
      wakeNeeded = true;
    }
  }
  if (wakeNeeded) wake();
}

void caServerI::wake() { fileDescriptorManager.wake(); }

void caServerI::pvDestroyed(casPV& pv) {
  std::lock_guard<std::mutex> pass(fileDescriptorManager.passLock());
  for (auto& c : m_circuits) c->pvGone(pv);
  m_pvs.erase(&pv);
  // Clients hear of it from the next pass.
  wake();
}

double caServerI::secondsUntilDue() const {
  const auto now = std::chrono::steady_clock::now();
  auto due = m_nextBeacon;
  for (const auto& c : m_circuits)
    due = std::min({due, c->flushDue(), c->deferredDue(), c->closeDue()});
  double d = std::chrono::duration<double>(due - now).count();
  // Events not yet taken up, or left waiting for a full output: a pass at
  // least every millisecond, whether or not a wake-up came.
  if (posted() != processed() || m_backlog.load()) d = std::min(d, outstandingPeriod);
  return d < 0 ? 0 : d;
}

void caServerI::pass() {
  m_answered.assign(m_circuits.size(), false);
  {
    std::lock_guard<std::mutex> g(m_eventLock);
    const unsigned seen = m_posted.load(std::memory_order_relaxed);
    bool backlog = false;
    for (size_t k = 0; k < m_circuits.size(); ++k) {
      casCircuit& c = *m_circuits[k];
      if (c.dead()) continue;
      // Events first: a completion goes out after the events queued before
      // it, and waits while some are left for want of room, or while the
      // client holds its events back (its library does so while it lags;
      // answered meanwhile, it would write on and its oldest events would
      // be replaced unseen).
      c.drainEvents();
      if (!c.eventsQueued()) m_answered[k] = c.drainWriteAnswers();
      backlog = backlog || c.eventsWaiting();
    }
    m_processed.store(seen, std::memory_order_relaxed);
    m_backlog.store(backlog);
  }
  // With more events on their way, what the circuits hold now can wait for
  // them (a little): one send then carries many passes' events.
  const bool more = posted() != processed() || m_owner.eventsComing();
  const auto now = std::chrono::steady_clock::now();
  for (size_t k = 0; k < m_circuits.size();) {
    casCircuit& c = *m_circuits[k];
    if (!c.dead() && c.answerDeferredReads(now)) m_answered[k] = true;
    if (!c.dead()) {
      c.flushIfDue(now, !more || m_answered[k]);
      // Requests held back while the output was full.
      if (!c.dead() && c.output().pending() < casCircuit::outputHighWater && c.processInput() &&
          !c.dead())
        c.flush();
    }
    if (c.dead() && c.closeHeld(now)) {
      ++k;
      continue;
    }
    if (c.dead()) {
      c.flush();  // best effort: the last error reply
      fileDescriptorManager.remove(c);
      std::unique_ptr<casCircuit> gone = std::move(m_circuits[k]);
      m_circuits.erase(m_circuits.begin() + static_cast<std::ptrdiff_t>(k));
      m_answered.erase(m_answered.begin() + static_cast<std::ptrdiff_t>(k));
      gone.reset();
      continue;
    }
    ++k;
  }
  if (std::chrono::steady_clock::now() >= m_nextBeacon) {
    sendBeacons();
    m_nextBeacon = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(m_beaconInterval));
    m_beaconInterval = std::min(m_beaconInterval * 2, m_config.beaconPeriod);
  }
}

bool caServerI::closeCircuits(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // Requests served and answers owed, over the circuits still open.
  bool open = false;
  const auto state = [this, &open](uint64_t& served) {
    std::lock_guard<std::mutex> pass(fileDescriptorManager.passLock());
    std::lock_guard<std::mutex> g(m_eventLock);
    bool owed = false;
    served = 0;
    open = false;
    for (const auto& c : m_circuits) {
      if (c->dead()) continue;
      open = true;
      served += c->served();
      owed = owed || c->owesAnswers();
    }
    return owed;
  };
  uint64_t before = 0, after = 0;
  state(before);
  auto lastServed = std::chrono::steady_clock::now();
  bool settled = false;
  for (;;) {
    // Waits a little for a client's requests still on their way, or for
    // room to send.
    fileDescriptorManager.process(0.01);
    const bool owed = state(after);
    const auto now = std::chrono::steady_clock::now();
    if (after != before) lastServed = now;
    before = after;
    // A client that sends again once answered has its next request on the
    // way: only a quiet while with nothing owed tells that it stopped.
    if (!owed && (!open || now - lastServed >= closingQuiet)) {
      settled = true;
      break;
    }
    if (now >= end) break;
  }
  std::lock_guard<std::mutex> pass(fileDescriptorManager.passLock());
  for (auto& c : m_circuits)
    if (!c->dead()) c->endSending();
  return settled;
}

void caServerI::sendBeacons() {
  if (m_beaconFd < 0) return;
  for (auto& i : m_ifaces) {
    OutBuffer beacon;
    putBeacon(beacon, i->tcpPort, m_beaconSeq, sock::hostOrderIp(i->addr));
    for (const sock::Addr& to : m_config.beaconAddresses)
      sock::sendTo(m_beaconFd, beacon.data(), beacon.pending(), to);
  }
  ++m_beaconSeq;
}

void caServerI::onAccept(Interface& iface) {
  for (int k = 0; k < 64; ++k) {
    sock::Addr peer;
    int fd = sock::acceptClient(iface.tcpFd, peer);
    if (fd < 0) return;
    auto c = std::make_unique<casCircuit>(*this, fd, peer);
    c->sendVersion();
    c->flush();
    fileDescriptorManager.install(*c);
    m_circuits.push_back(std::move(c));
  }
}

struct caServerI::Datagram {
  Datagram(const caNetAddr& from, uint32_t ip, uint16_t port,
           const std::function<void(const uint8_t*, size_t)>& sendTo)
      : client(from), ifaceIp(ip), tcpPort(port), send(sendTo) {}

  casCtx ctx;
  caNetAddr client;
  uint32_t ifaceIp;
  uint16_t tcpPort;
  const std::function<void(const uint8_t*, size_t)>& send;
  OutBuffer out;
  size_t messages = 0;
  uint32_t sequence = 0;
  bool sequenceValid = false;

  // Every reply datagram opens with a VERSION that echoes the sequence.
  void start() {
    if (out.pending() > 0) return;
    out.reserve(cmdVersion, sequenceValid ? sequenceNoIsValid : 0, minorVersion,
                sequenceValid ? sequence : 0, 0, 0);
    out.commit(0);
  }
  void sendOut() {
    if (messages > 0) send(out.data(), out.pending());
    out.clear();
    messages = 0;
  }
};

const caServerI::UdpRow caServerI::udpTable[commandCount] = {
    {&caServerI::onUdpVersion, 0},  // 0 VERSION
    {&caServerI::onUdpStop, 0},     // 1 EVENT_ADD
    {&caServerI::onUdpStop, 0},     // 2 EVENT_CANCEL
    {&caServerI::onUdpStop, 0},     // 3 READ
    {&caServerI::onUdpStop, 0},     // 4 WRITE
    {&caServerI::onUdpStop, 0},     // 5 SNAPSHOT
    {&caServerI::onUdpSearch, 1},   // 6 SEARCH
    {&caServerI::onUdpStop, 0},     // 7 BUILD
    {&caServerI::onUdpStop, 0},     // 8 EVENTS_OFF
    {&caServerI::onUdpStop, 0},     // 9 EVENTS_ON
    {&caServerI::onUdpStop, 0},     // 10 READ_SYNC
    {&caServerI::onUdpStop, 0},     // 11 ERROR
    {&caServerI::onUdpStop, 0},     // 12 CLEAR_CHANNEL
    {&caServerI::onUdpIgnore, 0},   // 13 RSRV_IS_UP (another server's beacon)
    {&caServerI::onUdpStop, 0},     // 14 NOT_FOUND
    {&caServerI::onUdpStop, 0},     // 15 READ_NOTIFY
    {&caServerI::onUdpStop, 0},     // 16 READ_BUILD
    {&caServerI::onUdpIgnore, 0},   // 17 REPEATER_CONFIRM
    {&caServerI::onUdpStop, 0},     // 18 CREATE_CHAN
    {&caServerI::onUdpStop, 0},     // 19 WRITE_NOTIFY
    {&caServerI::onUdpStop, 0},     // 20 CLIENT_NAME
    {&caServerI::onUdpStop, 0},     // 21 HOST_NAME
    {&caServerI::onUdpStop, 0},     // 22 ACCESS_RIGHTS
    {&caServerI::onUdpIgnore, 0},   // 23 ECHO
    {&caServerI::onUdpIgnore, 0},   // 24 REPEATER_REGISTER
    {&caServerI::onUdpStop, 0},     // 25 SIGNAL
    {&caServerI::onUdpStop, 0},     // 26 CREATE_CH_FAIL
    {&caServerI::onUdpStop, 0},     // 27 SERVER_DISCONN
};

void caServerI::onDatagram(Interface& iface, const uint8_t* data, size_t n,
                           const sock::Addr& from) {
  answerDatagram(
      data, n, from, sock::hostOrderIp(iface.addr), iface.tcpPort,
      [&](const uint8_t* bytes, size_t size) { sock::sendTo(iface.udpFd, bytes, size, from); });
}

void caServerI::answerDatagram(const uint8_t* data, size_t n, const sock::Addr& from,
                               uint32_t ifaceIp, uint16_t tcpPort,
                               const std::function<void(const uint8_t*, size_t)>& send) {
  Datagram d(caNetAddr(sock::hostOrderIp(from), from.port), ifaceIp, tcpPort, send);
  d.ctx.m_server = &m_owner;
  static const UdpRow unknown{&caServerI::onUdpStop, 0};
  size_t pos = 0;
  while (pos < n) {
    Header h;
    const size_t hs = decodeHeader(data + pos, n - pos, h);
    if (!hs || h.payloadSize > n - pos - hs) break;
    const uint8_t* payload = data + pos + hs;
    pos += hs + h.payloadSize;
    const UdpRow& row = h.command < commandCount ? udpTable[h.command] : unknown;
    if (h.payloadSize < row.minPayload) continue;
    if (!(this->*row.handler)(d, h, payload)) break;
  }
  d.sendOut();
}

bool caServerI::onUdpVersion(Datagram& d, const Header& h, const uint8_t*) {
  d.sequenceValid = h.dataType == sequenceNoIsValid;
  d.sequence = h.p1;
  return true;
}

bool caServerI::onUdpSearch(Datagram& d, const Header& h, const uint8_t* payload) {
  // A NUL-terminated name inside the payload, from a client we support.
  if (h.count < minimumClientMinor) return true;
  const size_t len = strnlen(reinterpret_cast<const char*>(payload), h.payloadSize);
  if (len == 0 || len == h.payloadSize) return true;
  const char* name = reinterpret_cast<const char*>(payload);
  bool here = false;
  try {
    here = m_owner.pvExistTest(d.ctx, d.client, name).getStatus() == pverExistsHere;
  } catch (...) {
    // The application could not answer: as if the name were not here.
  }
  if (!here) return true;
  if (d.out.pending() + headerSize + 8 > maxUdpSend) d.sendOut();
  d.start();
  putSearchReply(d.out, d.tcpPort, d.ifaceIp ? d.ifaceIp : anyServerAddress, h.p1);
  ++d.messages;
  return true;
}

bool caServerI::onUdpIgnore(Datagram&, const Header&, const uint8_t*) { return true; }

bool caServerI::onUdpStop(Datagram&, const Header&, const uint8_t*) { return false; }

uint16_t caServerI::tcpPort() const { return m_ifaces.empty() ? 0 : m_ifaces.front()->tcpPort; }

uint32_t caServerI::serverAddressFor() const {
  return m_ifaces.empty() || !m_ifaces.front()->addr.address
             ? anyServerAddress
             : sock::hostOrderIp(m_ifaces.front()->addr);
}

void caServerI::show(unsigned level) const {
  std::printf(
      "Channel Access server: %zu interface(s), %zu client(s), events posted %u processed %u\n",
      m_ifaces.size(), m_circuits.size(), posted(), processed());
  if (level > 0)
    for (const auto& i : m_ifaces)
      std::printf("  %s tcp %u\n", sock::toString(i->addr).c_str(),
                  static_cast<unsigned>(i->tcpPort));
}
