// The inside of a caServer: its sockets (per interface a UDP search socket and
// a TCP listener), the beacon sender, the client circuits and the event lock
// that guards subscriptions against events posted from other threads.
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
  void postEvent(casPV& pv, const casEventMask& mask, std::shared_ptr<const gdd> value);
  void pvDestroyed(casPV& pv);
  std::mutex& eventLock() { return m_eventLock; }
  void wake();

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

 private:
  struct Interface;
  class UdpReg;
  class ListenReg;
  class WakeReg;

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
  std::unique_ptr<WakeReg> m_wake;
  std::atomic<bool> m_wakePending{false};

  std::mutex m_eventLock;
  std::atomic<unsigned> m_posted{0};
  std::atomic<unsigned> m_processed{0};
  std::vector<std::unique_ptr<casCircuit>> m_circuits;
  std::set<casPV*> m_pvs;  // PVs that know this server
  std::vector<uint8_t> m_udpBuf;
};
