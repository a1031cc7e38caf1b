// The inside of a caServer: its sockets (per interface a UDP search socket and
// a TCP listener), the beacon sender, the client circuits and the event lock
// that guards subscriptions against events posted from other threads.
//
// Locks: core/lockorder.h orders them with the server's (the
// application's lock around its pump 15, the pass lock 16, an asynchronous
// write's lock 21, the event lock 22). fileDescriptorManager.passLock() is
// held for a whole pass of process(), briefly by wait() (which the
// application calls without its own lock) while it collects the
// descriptors, and by whoever removes a registered object or destroys a PV
// clients may be attached to. The application's callbacks (pvExistTest,
// pvAttach, read, write, destroy, ...) run under it, so they must not take
// it again: a PV that goes away because its last channel went is detached
// from the server before its destroy() runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "communication/ca/casCircuit.h"
#include "communication/ca/casConfig.h"
#include "communication/ca/casdef.h"

class caServerI : public fdPassHook {
 public:
  explicit caServerI(caServer& owner);
  ~caServerI() override;

  static caServerI& of(caServer& server) { return *server.m_impl; }
  caServer& owner() { return m_owner; }
  const ca::casConfig& config() const { return m_config; }
  uint16_t tcpPort() const;

  // casPV side.
  void attach(casPV& pv);
  // The PV no longer refers to this server (it has no channel left).
  void detach(casPV& pv);
  void postEvent(casPV& pv, const casEventMask& mask, std::shared_ptr<const gdd> value);
  void pvDestroyed(casPV& pv);
  std::mutex& eventLock() { return m_eventLock; }
  // Any thread: a pass comes soon (the pump's wait ends).
  void wake();
  // Longest time between passes while events are outstanding.
  static constexpr double outstandingPeriod = 0.001;

  unsigned posted() const { return m_posted.load(std::memory_order_relaxed); }
  unsigned processed() const { return m_processed.load(std::memory_order_relaxed); }

  // fdPassHook: event delivery, flushing, closing dead circuits, beacons.
  double secondsUntilDue() const override;
  void pass() override;

  // Answers one UDP datagram from `from` that came in on the interface at
  // (ip, tcpPort): every reply datagram it makes goes to `send`.
  void answerDatagram(const uint8_t* data, size_t n, const ca::sock::Addr& from, uint32_t ip,
                      uint16_t tcpPort, const std::function<void(const uint8_t*, size_t)>& send);

  // Protocol facts of the interface a circuit came in on.
  uint32_t serverAddressFor() const;

  void show(unsigned level) const;

  // See caServer::closeCircuits.
  bool closeCircuits(std::chrono::milliseconds bound);
  // How long circuits that owe nothing must stay without a request before a
  // stop takes their clients to have stopped sending.
  static constexpr std::chrono::milliseconds closingQuiet{250};

 private:
  struct Interface;
  class UdpReg;
  class ListenReg;

  // What one datagram collects while its messages are served.
  struct Datagram;
  // Serves one message of a datagram; false ends the datagram (UDP has no
  // error answer).
  typedef bool (caServerI::*UdpHandler)(Datagram&, const ca::Header&, const uint8_t* payload);
  // One UDP command: its handler and the least payload it needs (a shorter
  // message is passed over).
  struct UdpRow {
    UdpHandler handler;
    uint32_t minPayload;
  };
  static const UdpRow udpTable[ca::commandCount];
  bool onUdpVersion(Datagram&, const ca::Header&, const uint8_t*);
  bool onUdpSearch(Datagram&, const ca::Header&, const uint8_t*);
  bool onUdpIgnore(Datagram&, const ca::Header&, const uint8_t*);
  bool onUdpStop(Datagram&, const ca::Header&, const uint8_t*);

  void onDatagram(Interface& iface, const uint8_t* data, size_t n, const ca::sock::Addr& from);
  void onAccept(Interface& iface);
  void sendBeacons();

  caServer& m_owner;
  ca::casConfig m_config;
  std::vector<std::unique_ptr<Interface>> m_ifaces;
  int m_beaconFd = -1;
  uint32_t m_beaconSeq = 0;
  double m_beaconInterval = 0.02;
  std::chrono::steady_clock::time_point m_nextBeacon;
  // Set by a pass that left events waiting for a client's full output.
  std::atomic<bool> m_backlog{false};

  std::mutex m_eventLock;
  std::atomic<unsigned> m_posted{0};
  std::atomic<unsigned> m_processed{0};
  std::vector<std::unique_ptr<casCircuit>> m_circuits;
  std::vector<bool> m_answered;  // per circuit, in the pass: a write answer queued
  std::set<casPV*> m_pvs;  // PVs that know this server
  std::vector<uint8_t> m_udpBuf;
};
