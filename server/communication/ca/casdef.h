// The Channel Access server layer: a caServer answers name searches and
// attaches from the PVs its owner provides, and serves their values to
// Channel Access clients (protocol 4.13, TCP and UDP). Everything runs inside
// fileDescriptorManager.process(), on the thread that calls it.
//
// Threads: process() and the server's callbacks run on one thread at a time.
// casPV::postEvent may be called from any thread; it copies the value at once,
// so the caller may reuse its gdd as soon as postEvent returns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "communication/ca/aitTypes.h"
#include "communication/ca/epicsTime.h"
#include "communication/ca/fdManager.h"
#include "communication/ca/gdd.h"
#include "communication/ca/gddAppTable.h"

typedef aitUint32 caStatus;

// Status codes of the server layer and of applications.
constexpr caStatus S_cas_success = 0;
constexpr caStatus S_casApp_success = 0;
constexpr caStatus M_cas = 501u << 16;
constexpr caStatus M_casApp = 502u << 16;
constexpr caStatus S_cas_noMemory = M_cas | 1u;
constexpr caStatus S_cas_noConvert = M_cas | 2u;
constexpr caStatus S_cas_badType = M_cas | 3u;
constexpr caStatus S_cas_noRead = M_cas | 4u;
constexpr caStatus S_cas_noWrite = M_cas | 5u;
constexpr caStatus S_cas_badElementCount = M_cas | 6u;
constexpr caStatus S_cas_internal = M_cas | 7u;
constexpr caStatus S_casApp_pvNotFound = M_casApp | 1u;
constexpr caStatus S_casApp_undefined = M_casApp | 2u;
constexpr caStatus S_casApp_noMemory = M_casApp | 3u;
constexpr caStatus S_casApp_noSupport = M_casApp | 4u;
constexpr caStatus S_casApp_outOfBounds = M_casApp | 5u;
constexpr caStatus S_casApp_badPVId = M_casApp | 6u;
constexpr caStatus S_casApp_canceledAsyncIO = M_casApp | 7u;
// The PV completes the write later, through a casAsyncWriteIO.
constexpr caStatus S_casApp_asyncCompletion = M_casApp | 8u;
// The PV refused the value (the client is told ECA_PUTFAIL).
constexpr caStatus S_casApp_writeRefused = M_casApp | 9u;
// A second completion of one request; it is not sent.
constexpr caStatus S_cas_redundantPost = M_cas | 8u;

class caServer;
class caServerI;
class casPV;
class casChannel;
class casCircuit;
class casSubscription;
class casAsyncWriteIOI;

// The writes clients made to one PV whose completion it took on, on any
// circuit, and those of them done since (applied, or refused): a read
// of the PV waits for the writes taken before it (casCircuit::readAfterWrite).
struct casPutCount {
  std::atomic<uint64_t> taken{0};  // pump thread only
  std::atomic<uint64_t> done{0};
};

enum pvExistReturnEnum { pverExistsHere, pverDoesNotExistHere };

class pvExistReturn {
 public:
  pvExistReturn(pvExistReturnEnum status = pverDoesNotExistHere) : m_status(status) {}
  pvExistReturnEnum getStatus() const { return m_status; }

 private:
  pvExistReturnEnum m_status;
};

class pvAttachReturn {
 public:
  pvAttachReturn(caStatus status) : m_status(status ? status : S_casApp_pvNotFound) {}
  pvAttachReturn(casPV& pv) : m_pv(&pv), m_status(S_cas_success) {}
  casPV* getPV() const { return m_pv; }
  caStatus getStatus() const { return m_status; }

 private:
  casPV* m_pv = nullptr;
  caStatus m_status;
};

// Which kinds of change an event reports; a subscription receives the events
// whose mask shares a bit with its own.
class casEventMask {
 public:
  static constexpr unsigned valueBit = 1u;     // DBE_VALUE
  static constexpr unsigned logBit = 2u;       // DBE_LOG
  static constexpr unsigned alarmBit = 4u;     // DBE_ALARM
  static constexpr unsigned propertyBit = 8u;  // DBE_PROPERTY

  casEventMask() = default;
  explicit casEventMask(unsigned bits) : m_bits(bits) {}
  unsigned eventBits() const { return m_bits; }
  bool noEventsSelected() const { return m_bits == 0; }
  casEventMask operator|(const casEventMask& o) const { return casEventMask(m_bits | o.m_bits); }
  casEventMask operator&(const casEventMask& o) const { return casEventMask(m_bits & o.m_bits); }
  bool operator==(const casEventMask& o) const { return m_bits == o.m_bits; }

 private:
  unsigned m_bits = 0;
};

// A client's IPv4 address (host byte order) and port.
class caNetAddr {
 public:
  caNetAddr() = default;
  caNetAddr(aitUint32 ipv4, unsigned port) : m_ip(ipv4), m_port(port) {}
  aitUint32 ipv4() const { return m_ip; }
  unsigned port() const { return m_port; }

 private:
  aitUint32 m_ip = 0;
  unsigned m_port = 0;
};

// Handed to every callback; applications only pass it on.
class casCtx {
 public:
  caServer* getServer() const { return m_server; }
  const char* userName() const { return m_user; }
  const char* hostName() const { return m_host; }
  // A write's completion can be made from this context (casAsyncWriteIO).
  bool completes() const { return m_asyncWrite != nullptr; }

 private:
  friend class caServerI;
  friend class casCircuit;
  friend class casAsyncWriteIO;
  caServer* m_server = nullptr;
  const char* m_user = "";
  const char* m_host = "";
  // Set while a write whose completion the client awaits is handed over.
  std::shared_ptr<casAsyncWriteIOI> m_asyncWrite;
};

// The completion of a client's write that the PV finishes after write or
// writeNotify returned: made from its context (which then returns
// S_casApp_asyncCompletion) and completed once, from any thread, with the
// write's status. Copies share the one completion; when the last copy goes
// uncompleted the write counts as failed, so no request is left without its
// answer. A plain write's completion sends the client nothing (a plain
// write has no answer); a read of the channel the client sent after the
// write waits for it (casCircuit::readAfterWrite).
class casAsyncWriteIO {
 public:
  explicit casAsyncWriteIO(const casCtx& ctx);
  // The write is applied and its completion comes later: the reads of the
  // channel sent after it, on any circuit, go now instead of waiting for it.
  void applied();
  // S_cas_success for the first completion, S_cas_redundantPost after it.
  caStatus postIOCompletion(caStatus completionStatus);
  // False once the client's circuit or channel has gone: nobody would hear
  // the completion.
  bool reachesClient() const;

 private:
  std::shared_ptr<casAsyncWriteIOI> m_io;
};

// One client's attachment to a PV; decides its access rights.
class casChannel {
 public:
  explicit casChannel(const casCtx& ctx) {}
  virtual ~casChannel() = default;
  virtual bool readAccess() const { return true; }
  virtual bool writeAccess() const { return true; }
  // Called when the client lets the channel go.
  virtual void destroy() { delete this; }
};

class casPV {
 public:
  casPV() = default;
  casPV(const casPV&) = delete;
  casPV& operator=(const casPV&) = delete;
  // Clients still attached are told that the PV is gone.
  virtual ~casPV();

  virtual void show(unsigned level) const;
  // The first subscription of any client arrived / the last one left.
  virtual caStatus interestRegister();
  virtual void interestDelete();
  // Bracket every request that reads or writes the PV.
  virtual caStatus beginTransaction();
  virtual void endTransaction();
  // Fills the prototype: a gdd of application type "value", or a container
  // of "value" and metadata attributes for requests that carry them.
  virtual caStatus read(const casCtx& ctx, gdd& prototype);
  virtual caStatus write(const casCtx& ctx, const gdd& value);
  // A write whose completion the client awaits; by default the same as write.
  // May return S_casApp_asyncCompletion after making a casAsyncWriteIO.
  virtual caStatus writeNotify(const casCtx& ctx, const gdd& value);
  // True when a single value is written as the client sent it (its DBR
  // type), for the PV to convert, not converted to the native type first.
  virtual bool takesClientType() const { return false; }
  virtual casChannel* createChannel(const casCtx& ctx, const char* const pUserName,
                                    const char* const pHostName);
  // The native type and shape offered to clients.
  virtual aitEnum bestExternalType() const;
  virtual unsigned maxDimension() const;
  virtual aitIndex maxBound(unsigned dimension) const;
  // The server no longer refers to the PV (no client is attached).
  virtual void destroy();
  virtual const char* getName() const = 0;

  // Queues the value for every subscription whose mask meets select.
  void postEvent(const casEventMask& select, const gdd& event);
  caServer* getCAS() const;

 private:
  friend class caServerI;
  friend class casCircuit;
  std::atomic<caServerI*> m_cas{nullptr};
  // Shared with the completions, which may outlive the PV.
  const std::shared_ptr<casPutCount> m_puts = std::make_shared<casPutCount>();
  std::vector<casSubscription*> m_subscriptions;  // guarded by the server's event lock
  unsigned m_channels = 0;                        // attached channels, pump thread only
};

class caServer {
 public:
  // Opens the sockets from the standard EPICS server environment:
  // EPICS_CAS_SERVER_PORT (else EPICS_CA_SERVER_PORT, else 5064),
  // EPICS_CAS_INTF_ADDR_LIST, EPICS_CAS_BEACON_ADDR_LIST (else EPICS_CA_ADDR_LIST),
  // EPICS_CAS_AUTO_BEACON_ADDR_LIST (else EPICS_CA_AUTO_ADDR_LIST, else YES),
  // EPICS_CAS_BEACON_PORT (else EPICS_CA_REPEATER_PORT, else 5065),
  // EPICS_CAS_BEACON_PERIOD (else EPICS_CA_BEACON_PERIOD, else 15 s).
  // Throws std::runtime_error when no socket can be opened.
  caServer();
  caServer(const caServer&) = delete;
  caServer& operator=(const caServer&) = delete;
  virtual ~caServer();

  virtual pvExistReturn pvExistTest(const casCtx& ctx, const caNetAddr& clientAddress,
                                    const char* pPVAliasName);
  virtual pvExistReturn pvExistTest(const casCtx& ctx, const char* pPVAliasName);
  virtual pvAttachReturn pvAttach(const casCtx& ctx, const char* pPVAliasName);

  casEventMask valueEventMask() const { return casEventMask(casEventMask::valueBit); }
  casEventMask logEventMask() const { return casEventMask(casEventMask::logBit); }
  casEventMask alarmEventMask() const { return casEventMask(casEventMask::alarmBit); }

  // Events queued to subscriptions by postEvent (one per subscription that
  // takes the event), and those of them a pass of process() has since taken
  // up (handed to the circuits, where a slow client's queue keeps only the
  // newest). The difference measures how far the pump is behind, never how
  // slow a client is. Readable from any thread.
  unsigned subscriptionEventsPosted() const;
  unsigned subscriptionEventsProcessed() const;
  // Pump thread: the application is about to post more events. A pass then
  // holds back the events it has for a client (briefly) to send them with
  // those in one go; otherwise it sends them at once.
  virtual bool eventsComing() const { return false; }

  void show(unsigned level) const;
  // At a stop, once the application answers every write at once (refusing
  // it): passes, answering every circuit, until the clients have stopped
  // sending (no request for 250 ms and no answer owed) or `bound` has
  // passed; then each circuit's client reads those answers and the end of
  // the stream, not a reset. Nothing is served afterwards. False when the
  // bound ended the passes. The caller serves the layer as its pump would,
  // the pump no longer passing.
  bool closeCircuits(std::chrono::milliseconds bound);
  // The TCP port of the first interface (differs from the configured port
  // when that was taken).
  unsigned tcpPort() const;

 private:
  friend class casPV;
  friend class caServerI;
  std::unique_ptr<caServerI> m_impl;
};
