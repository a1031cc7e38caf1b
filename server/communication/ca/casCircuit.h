// The server side of one client's TCP virtual circuit: reassembles the byte
// stream into messages, dispatches them by command code, keeps the client's
// channels and subscriptions in tables keyed by the ids on the wire, and
// queues replies and events for sending. Internal to the server layer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "communication/ca/caProto.h"
#include "communication/ca/casDbr.h"
#include "communication/ca/casSocket.h"
#include "communication/ca/casdef.h"

class casChannelI;
class casCircuit;

// The status a client sees for an application's answer.
uint32_t casEcaOf(caStatus status, bool reading);

// The answer to a write that the PV completed later: a WRITE_NOTIFY's, sent
// to the client, or a plain WRITE's (silent), which tells the circuit that
// the write was applied and the client only that it was refused (an error
// message echoing the request, as for a refusal made at once).
struct casWriteAnswer {
  uint16_t dataType;
  uint32_t count;
  uint32_t ioid;
  uint32_t eca;
  uint32_t sid;
  bool silent;
  ca::Header request;
  // A write applied whose answer waits (for the operator's record) is told
  // in two parts: its application lets the reads behind it go, its answer
  // goes to the client later.
  enum part : uint8_t { whole, appliedOnly, answerOnly };
  part what = whole;
};

// One write whose completion the PV took on (casAsyncWriteIO). It is
// completed at most once, from any thread, and counted among its PV's
// writes done; its answer goes to the circuit while the circuit and the
// channel are there, and is dropped after.
class casAsyncWriteIOI {
 public:
  casAsyncWriteIOI(casCircuit& circuit, uint32_t sid, const ca::Header& request, bool silent,
                   std::shared_ptr<casPutCount> puts);
  // Never completed: the client hears that the write failed.
  ~casAsyncWriteIOI();
  casAsyncWriteIOI(const casAsyncWriteIOI&) = delete;
  casAsyncWriteIOI& operator=(const casAsyncWriteIOI&) = delete;

  // Pump thread, while the PV's writeNotify runs.
  void claim() { m_claimed = true; }
  bool claimed() const { return m_claimed; }
  // The write was applied and its answer comes later: the reads of its PV
  // behind it go now. Any thread; nothing once completed or told.
  void applied();
  // True for the one call that completes; its answer is queued.
  bool complete(uint32_t eca);
  // Completes without queueing (the circuit answers at once); false when
  // already completed.
  bool settle() { return !m_done.exchange(true); }
  // The circuit or the channel goes: no answer is queued from now on. True
  // when none was queued before.
  bool detach();
  // Until detached: an answer still reaches the client.
  bool attached();
  uint32_t sid() const { return m_sid; }
  bool silent() const { return m_answer.silent; }
  bool done() const { return m_done.load(); }

 private:
  std::mutex m_lock;
  casCircuit* m_circuit;  // guarded by m_lock
  const uint32_t m_sid;
  const casWriteAnswer m_answer;
  const std::shared_ptr<casPutCount> m_puts;
  std::atomic<bool> m_done{false};
  // Counted among its PV's writes done (applied or completed).
  std::atomic<bool> m_counted{false};
  bool m_claimed = false;
  bool m_queued = false;  // guarded by m_lock
};

// One queued event of a subscription: a value as it was posted, or an error.
struct casEventEntry {
  std::shared_ptr<const gdd> value;
  uint32_t eca = ca::ECA_NORMAL;
};

class casChannelI {
 public:
  uint32_t sid = 0;
  uint32_t cid = 0;
  casPV* pv = nullptr;
  casChannel* chan = nullptr;
  ca::DbrBase nativeDbr = ca::dbrString;
  aitEnum nativeAit = aitEnumString;
  unsigned maxDim = 0;
  uint32_t nativeCount = 1;
  std::vector<uint32_t> subIds;
  // Writes of this channel the PV completes later, and those completed
  // (pump thread): a read waits while the second is behind the first.
  uint64_t writesSent = 0;
  uint64_t writesDone = 0;
};

// A subscription's events in arrival order, held in place: every event
// touches its subscription, and a queue that allocates per event costs more
// than the event.
class casEventQueue {
 public:
  static constexpr size_t depth = 8;

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  // The callers make room first: none of these is called on a full or an
  // empty queue.
  casEventEntry& front() { return m_slots[m_head]; }
  void push_back(casEventEntry e) {
    m_slots[(m_head + m_size) % depth] = std::move(e);
    ++m_size;
  }
  void push_front(casEventEntry e) {
    m_head = (m_head + depth - 1) % depth;
    m_slots[m_head] = std::move(e);
    ++m_size;
  }
  void pop_front() {
    m_slots[m_head] = casEventEntry();
    m_head = (m_head + 1) % depth;
    --m_size;
  }
  void pop_back() {
    m_slots[(m_head + m_size - 1) % depth] = casEventEntry();
    --m_size;
  }

 private:
  std::array<casEventEntry, depth> m_slots;
  size_t m_head = 0;
  size_t m_size = 0;
};

class casSubscription {
 public:
  // When a client is slow, the newest event replaces the oldest beyond this.
  static constexpr size_t queueDepth = casEventQueue::depth;

  casSubscription(casCircuit& circ, casChannelI& chan, uint32_t subId, uint16_t type,
                  uint32_t count, uint16_t mask)
      : circuit(circ),
        channel(chan),
        access(*chan.chan),
        subId(subId),
        dbrType(type),
        count(count),
        mask(mask) {}

  casCircuit& circuit;
  casChannelI& channel;
  const casChannel& access;  // the channel's rights, looked at for every event
  const uint32_t subId;
  const uint16_t dbrType;
  const uint32_t count;  // 0: as many as the value holds
  const uint16_t mask;
  ca::DbrMeta meta;  // for GR and CTRL records and enum texts, read when subscribed
  // Guarded by the server's event lock:
  casEventQueue queue;
  bool onReadyList = false;
};

class casCircuit : public fdReg {
 public:
  // Output beyond which no more events are queued and no more requests read.
  static constexpr size_t outputHighWater = 256 * 1024;
  // A client's share of writes awaiting their completion: with this many
  // waiting, its requests are read no further until one is answered, so a
  // client that writes faster than its writes are applied slows itself
  // alone, and what waits stays bounded by clients times this.
  static constexpr size_t writeShare = 64;
  // Events are held back to go out with those that follow in one send: until
  // this much is waiting, or for at most coalescePeriod.
  static constexpr size_t flushThreshold = 16 * 1024;
  static constexpr std::chrono::microseconds coalescePeriod{1000};
  // A read of a channel that follows a write of it, on this circuit or any
  // other, is answered once the write is applied, as an IOC answers it
  // after a synchronous record processed the put; past this bound, with the
  // current value, as a record still processing. Other requests are served
  // meanwhile. A circuit the client closed is closed in turn once the
  // writes it sent are applied, within the same bound: the client's
  // library waits for that close as it lets the circuit go, so whatever the
  // client does next sees its writes.
  static constexpr std::chrono::milliseconds readAfterWrite{500};

  // fd -1 makes a circuit without a socket (its output is only collected).
  casCircuit(caServerI& server, int fd, const ca::sock::Addr& peer);
  ~casCircuit() override;

  int fd() const override { return m_fd; }
  bool wantRead() const override {
    return !m_dead && m_out.pending() < outputHighWater && !writesHeld();
  }
  // The client has its share of writes waiting (pump thread).
  bool writesHeld() const { return m_writesWaiting >= writeShare; }
  // Only once the socket took less than offered: output held back is sent by
  // a pass.
  bool wantWrite() const override { return !m_dead && m_sendBlocked; }
  void callBack(bool readable, bool writable) override;

  // Bytes received from the client; processes every complete message.
  void receive(const uint8_t* data, size_t n);
  // True when it served a request.
  bool processInput();
  // Moves queued events into the output; caller holds the event lock.
  void drainEvents();
  // Events left queued by drainEvents for want of room; caller holds the
  // event lock.
  bool eventsWaiting() const { return !m_eventsOff && !m_ready.empty(); }
  // Events queued and not in the output yet, also those a client that asked
  // for no events for now (EVENTS_OFF) is not sent; caller holds the event
  // lock.
  bool eventsQueued() const { return !m_ready.empty(); }
  void flush();
  // Sends the output when `now` is set (it answers a request, or nothing
  // follows it soon), when it has reached flushThreshold or when its oldest
  // byte has waited coalescePeriod; otherwise holds it back.
  void flushIfDue(std::chrono::steady_clock::time_point at, bool now);
  // When a pass must send the output held back (max(): nothing held).
  std::chrono::steady_clock::time_point flushDue() const;
  bool dead() const { return m_dead; }
  // A dead circuit whose writes are still being applied stays until they
  // are, or until readAfterWrite has passed since it was first asked.
  bool closeHeld(std::chrono::steady_clock::time_point now);
  // When a held close is due (max(): none held).
  std::chrono::steady_clock::time_point closeDue() const;
  ca::OutBuffer& output() { return m_out; }
  // Requests served since the circuit opened (pump thread).
  uint64_t served() const { return m_served; }
  // Answers it still owes its client: output not sent, completions not yet
  // answered or queued for it (pump thread; caller holds the event lock).
  bool owesAnswers() const {
    return m_out.pending() > 0 || m_writesWaiting > 0 || !m_writeAnswers.empty() ||
           !m_deferredReads.empty();
  }
  // The client reads what was sent, then the end of the stream; nothing is
  // read or sent from now on.
  void endSending();

  // Caller holds the event lock.
  void makeReady(casSubscription& sub);
  // Any thread: queues the answer of a write completed later and wakes the
  // pump. Takes the event lock.
  void queueWriteAnswer(const casWriteAnswer& answer);
  // Moves the queued write answers into the output, true when one went
  // there; caller holds the event lock. Called once the events queued
  // before them have gone into the output: a client hears of a put's
  // completion after the events the server queued before it.
  bool drainWriteAnswers();
  // Answers the reads that waited for a write and may go now (its write
  // done, or readAfterWrite passed); true when one was answered.
  bool answerDeferredReads(std::chrono::steady_clock::time_point now);
  // When the first waiting read is due (max(): none waits).
  std::chrono::steady_clock::time_point deferredDue() const;
  // The PV is being destroyed: the client is told and the channels dropped.
  void pvGone(casPV& pv);
  void sendVersion();

 private:
  // One request as its handler sees it: the header, its raw bytes (echoed in
  // an error answer), the payload, and the channel p1 names when the row
  // says the command needs one.
  struct Request {
    const ca::Header& h;
    const uint8_t* raw;
    const uint8_t* payload;
    casChannelI* ch;
  };
  typedef bool (casCircuit::*Handler)(const Request&);
  // Where a command's channel id stands: nowhere, or in p1 (a stale one is
  // answered with ECA_BADCHID, naming the client's channel id from p2 when
  // the request carries it there).
  enum class ChannelId : uint8_t { none, inP1, inP1ClientIdInP2 };
  // One command: its handler, its channel, and the least payload it needs
  // (a shorter one is answered with ECA_INTERNAL and shortText).
  struct Row {
    Handler handler;
    ChannelId channel;
    uint32_t minPayload;
    const char* shortText;
  };
  static const Row tcpTable[ca::commandCount];
  // Looks up the channel and checks the length the row asks for, then
  // serves the request; false ends the circuit.
  bool dispatch(const ca::Header& h, const uint8_t* raw, const uint8_t* payload);

  bool onVersion(const Request&);
  bool onEventAdd(const Request&);
  bool onEventCancel(const Request&);
  bool onRead(const Request&);
  bool onWrite(const Request&);
  bool onSearch(const Request&);
  bool onEventsOff(const Request&);
  bool onEventsOn(const Request&);
  bool onClearChannel(const Request&);
  bool onReadNotify(const Request&);
  bool onCreateChan(const Request&);
  bool onWriteNotify(const Request&);
  bool onClientName(const Request&);
  bool onHostName(const Request&);
  bool onEcho(const Request&);
  bool onUnknown(const Request&);
  // The client's or host's name from the payload, kept in `into`.
  bool takeName(const Request& r, std::string& into, const char* failure);

  casCtx makeCtx() const;
  casChannelI* findChannel(uint32_t sid);
  void sendError(const ca::Header& h, const uint8_t* raw, uint32_t cid, uint32_t eca,
                 const char* text);
  // Reads the PV for a record of this type into proto; value points at the
  // value in it, meta holds the rest.
  uint32_t readInto(casChannelI& ch, unsigned type, gdd& proto, const gdd*& value,
                    ca::DbrMeta& meta);
  // The same as a value of its own, for a subscription's queue.
  uint32_t readValue(casChannelI& ch, unsigned type, std::shared_ptr<const gdd>& value,
                     ca::DbrMeta& meta);
  // The ECA status, or answerLater when the PV completes the write itself.
  static constexpr uint32_t answerLater = 0;
  uint32_t writeValue(casChannelI& ch, const ca::Header& h, const uint8_t* payload, bool notify);
  // The channel's (sid 0: every) writes still to complete lose their answer.
  void detachWrites(uint32_t sid);
  // A read waits while a write of its channel this circuit sent is not
  // done, or while an earlier read of the channel waits.
  bool readReply(const Request& r, uint16_t replyCommand);
  // Whether a read or subscription of the channel must wait (for a write,
  // or behind another that waits); if so it is kept until it may go.
  bool deferRead(const Request& r, uint16_t command);
  bool answerRead(const Request& r, uint16_t replyCommand);
  // Keeps a write the PV completes later, to detach it when the circuit or
  // the channel goes.
  void trackWrite(const std::shared_ptr<casAsyncWriteIOI>& io);
  void putValueMessage(uint16_t command, unsigned type, uint32_t requested, uint32_t p2,
                       uint32_t eca, const gdd* value, const ca::DbrMeta& meta, bool trimString);
  bool fitsClient(size_t payload, uint32_t count) const;
  void removeSubscription(uint32_t subId, bool notifyPV);
  void removeChannel(uint32_t sid, bool notifyPV);
  void markDead() { m_dead = true; }

  caServerI& m_server;
  int m_fd;
  ca::sock::Addr m_peer;
  bool m_dead = false;
  ca::InBuffer m_in;
  ca::OutBuffer m_out;
  bool m_sendBlocked = false;
  bool m_holding = false;  // output held back since m_heldSince
  std::chrono::steady_clock::time_point m_heldSince;
  uint16_t m_clientMinor = ca::minorVersion;
  uint16_t m_priority = 0;
  std::string m_user;
  std::string m_host;
  bool m_eventsOff = false;
  uint32_t m_nextSid = 1;
  // By server id: a request finds its channel in one step however many the
  // client has (a map's walk down ten thousand channels cost a get more than
  // its answer).
  std::unordered_map<uint32_t, casChannelI> m_channels;
  std::unordered_map<uint32_t, std::unique_ptr<casSubscription>> m_subs;
  std::deque<casSubscription*> m_ready;       // guarded by the server's event lock
  std::deque<casWriteAnswer> m_writeAnswers;  // guarded by the server's event lock
  // Writes the PVs complete later; pump thread only. Those gone are
  // dropped when it has doubled since.
  std::vector<std::weak_ptr<casAsyncWriteIOI>> m_pendingWrites;
  size_t m_pendingCompacted = 0;
  // Reads, and subscriptions whose first value is read, waiting for a
  // write, in arrival order; pump thread only.
  struct DeferredRead {
    ca::Header h;
    std::vector<uint8_t> raw;      // the request's header bytes
    std::vector<uint8_t> payload;  // a subscription's (EVENT_ADD) request
    uint16_t command;
    uint64_t waitFor;     // the channel's writesDone that lets it go
    uint64_t putsBefore;  // the PV's writes done (any circuit's) that let it go
    std::chrono::steady_clock::time_point until;
  };
  std::deque<DeferredRead> m_deferredReads;
  // The subscription with this id still waiting for a write, or end.
  std::deque<DeferredRead>::iterator deferredAdd(uint32_t subscription);
  // EVENT_ADD once no write of its channel is waiting: registered, then
  // its first value read.
  bool addSubscription(const Request& r);
  // Completion puts whose answer has not gone into the output; pump thread.
  size_t m_writesWaiting = 0;
  // Set when the dead circuit's close was first held; pump thread.
  bool m_closing = false;
  std::chrono::steady_clock::time_point m_closeBy;
  uint64_t m_served = 0;
};
