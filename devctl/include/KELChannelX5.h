#ifndef DEVCTL_KELCHANNELX5_H
#define DEVCTL_KELCHANNELX5_H

// The server's channel and its observer interfaces. The library declares them;
// the server instantiates them over its value type T, which offers a
// discriminator `_d()` (0: no value) and the getters and setters
// booleanValue, floatValue, intValue and stringValue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KELChannelTypes.h"
#include "KELChannelX5Private.h"
#include "KELWriteVerdict.h"
#include "KEL_Return.h"
#include "SynchronizationLock.h"

// Told of every client write on a channel; reads the channel's set point. A
// handler that cannot apply the write calls KELWriteVerdict::refuse(why).
template <typename C>
class KELServiceHandler {
 public:
  virtual ~KELServiceHandler() = default;
  virtual void serviceSet(C& channel) = 0;
  // The lane of a write of `channel`: a key naming the device the write may
  // wait on, the same for every handler that drives that device; null when
  // the write waits on no device. A writer that queues writes applies those
  // of one lane one at a time, in order, and those of other lanes (and
  // those with none) without waiting for them. Cheap, and never waits: it
  // is asked outside the channel's write, while another write may run.
  virtual const void* writeLane(const C& channel) const { return nullptr; }
  // Why a write of `channel` cannot reach its device now (the device was
  // found lost); empty when it may. Cheap, and never waits: it is asked
  // while another write of the channel may run, by writes waiting for it.
  virtual std::string unreachable(const C& channel) const { return std::string(); }
  // Whether a write of `channel` this handler took is kept through a restart
  // of the program (what clients left, given back at its start). A handler
  // that keeps its writes another way, or whose writes are commands rather
  // than values, says no.
  virtual bool keepsClientWrites(const C& channel) const { return false; }
};

// Told of every new current value of a channel.
template <typename C>
class KELClientHandler {
 public:
  virtual ~KELClientHandler() = default;
  virtual void clientUpdate(C& channel) = 0;
  // The channel's error flag changed (it reads the new state), whether or
  // not a value came with it; once per change.
  virtual void clientErrorChange(C& channel) {}
};

template <typename T>
class KELChannelX5;

// A client handler bound to one channel, which it remembers with its name,
// type and direction.
template <typename T>
class KELChannelX5Handler : public KELClientHandler<KELChannelX5<T>> {
 public:
  KELChannelX5Handler() = default;
  ~KELChannelX5Handler() override = default;

  // Called whenever the bound channel changes (null when it was reset).
  virtual void handleChannelSet(KELChannelX5<T>* channel) {}

  void setChannel(KELChannelX5<T>* channel) {
    if (channel == nullptr) throw std::string("Error - no channel to bind the handler to");
    m_channelName = channel->name();
    m_type = channel->type();
    m_direction = channel->direction();
    m_channel = channel;
    handleChannelSet(channel);
  }
  void resetChannel() {
    m_channel = nullptr;
    handleChannelSet(nullptr);
  }
  KELChannelX5<T>* channel() const { return m_channel; }

  std::string channelName() const { return m_channelName; }
  void channelName(const std::string& name) { m_channelName = name; }
  KELChannelDataType type() const { return m_type; }
  void type(KELChannelDataType t) { m_type = t; }
  KELChannelDataDirection direction() const { return m_direction; }
  void direction(KELChannelDataDirection d) { m_direction = d; }

 private:
  std::string m_channelName;
  KELChannelDataType m_type = KEL_ChannelNoType;
  KELChannelDataDirection m_direction = KEL_ChannelNoDirection;
  KELChannelX5<T>* m_channel = nullptr;
};

namespace devctl {
namespace detail {

// A recursive mutex that knows whether the calling thread holds it.
class OwnedRecursiveMutex {
 public:
  void lock() {
    m_mutex.lock();
    enter();
  }
  bool try_lock() {
    if (!m_mutex.try_lock()) return false;
    enter();
    return true;
  }
  // Polled with try_lock: a timed lock is not seen by ThreadSanitizer,
  // which then reports every unlock of it and the depth as a race.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!m_mutex.try_lock()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    enter();
    return true;
  }
  void unlock() {
    if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }
  bool heldByThisThread() const {
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void enter() {
    if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // The owner first: a thread that only asks whether it holds the lock
  // reads the first bytes.
  std::atomic<std::thread::id> m_owner{};
  int m_depth = 0;  // changed only by the holder
  std::recursive_timed_mutex m_mutex;
};

}  // namespace detail
}  // namespace devctl

// One named, typed value with a set point, error state, unit, time stamp,
// limits and scaling. Sources call `update`; clients make typed writes, which
// are checked, stored as the set point and handed to the service handlers.
//
// Locking: the current value and the set point each have a lock held only
// while they are copied in or out. Each handler list has its own recursive
// mutex, held for the whole notification loop, so a handler may call back into
// the channel on its own thread and, once a remove returns, that handler is
// not called again. Client writes hold the service mutex from storing the set
// point to the end of their notification, so concurrent writes do not overlap
// and each service handler sees the set point of the write it was told of;
// a write waiting for another of the channel gives up, refused, once a
// handler says its device cannot be reached (a device found lost while the
// write ahead waits out its deadline).
// A thread inside this channel's service loop never waits for the client
// mutex: when another thread holds it, the update is stored at once and its
// client notification is delivered when the service loop has ended; so a
// service handler that echoes an update cannot deadlock against a client
// handler that writes the channel on another thread.
// A write of a channel in error holds back what its handlers change on the
// writer's thread (their echoes, an end of the error the write brings) until
// they are done, then tells clients once, reading the value and flag the
// write left: a write that ends an alarm shows its value with the alarm's
// end in one event, neither the value in alarm first nor the end with the
// value of before.
template <typename T>
class KELChannelX5 {
 public:
  typedef T value_type;
  typedef KELClientHandler<KELChannelX5<T>> ClientHandler;
  typedef KELServiceHandler<KELChannelX5<T>> ServiceHandler;

  KELChannelX5(const std::string& name, KELChannelDataType type, KELChannelDataDirection direction)
      : m_private(new devctl::detail::KELChannelX5Private(name, type, direction)) {}
  KELChannelX5(const std::string& name, const std::string& wireName, const std::string& parentName,
               const std::string& parentType, const std::string& unitString,
               KELChannelDataType type, KELChannelDataDirection direction)
      : m_private(new devctl::detail::KELChannelX5Private(name, wireName, parentName, parentType,
                                                          unitString, type, direction)) {}
  KELChannelX5(const KELChannelX5&) = delete;
  KELChannelX5& operator=(const KELChannelX5&) = delete;
  virtual ~KELChannelX5() = default;

  // --- client-side reads -------------------------------------------------

  T value() const {
    std::lock_guard<SynchronizationLock> g(m_valueLock);
    return m_value;
  }
  // False until the channel's source gave it its first value.
  bool hasValue() const {
    std::lock_guard<SynchronizationLock> g(m_valueLock);
    return m_value._d() != 0;
  }
  // A channel whose value only an outside source gives (a mirrored channel,
  // an adapter's input) is undefined until that source gave it one; other
  // channels (set by the server itself or by clients) never are.
  void awaitsSource(bool awaits) { m_awaitsSource.store(awaits); }
  bool undefined() const { return m_awaitsSource.load() && !hasValue(); }
  T setPoint() const {
    m_private->checkDirection(KEL_ChannelOut);
    std::lock_guard<SynchronizationLock> g(m_setPointLock);
    return m_setPoint;
  }
  bool booleanValue() const {
    m_private->checkType(KEL_ChannelDigital);
    std::lock_guard<SynchronizationLock> g(m_valueLock);
    requireValue();
    return m_value.booleanValue();
  }
  // In engineering units.
  float floatValue() const {
    m_private->checkType(KEL_ChannelAnalog);
    float raw;
    {
      std::lock_guard<SynchronizationLock> g(m_valueLock);
      requireValue();
      raw = m_value.floatValue();
    }
    return m_private->scaleFloatValueIn(raw);
  }
  int intValue() const {
    m_private->checkType(KEL_ChannelInteger);
    std::lock_guard<SynchronizationLock> g(m_valueLock);
    requireValue();
    return m_value.intValue();
  }
  std::string stringValue() const {
    m_private->checkType(KEL_ChannelString);
    std::lock_guard<SynchronizationLock> g(m_valueLock);
    requireValue();
    return std::string(m_value.stringValue());
  }

  // --- client writes -----------------------------------------------------
  // Each returns whether every service handler took the write.

  bool setBooleanValue(bool v) {
    m_private->checkTypeAndDirection(KEL_ChannelDigital, KEL_ChannelOut);
    T sp;
    sp.booleanValue(v);
    return write(sp);
  }
  // x in engineering units; outside the soft limits nothing is stored or told.
  // A write a service handler refused answers KEL_NotHandled.
  KEL_Return setFloatValue(float x) {
    KEL_Return result = m_private->checkFloatValueOut(x);
    T sp;
    if (result.Status != None) {
      sp.floatValue(x);
      reportRefusal(sp, result.Message);
      return result;
    }
    sp.floatValue(m_private->scaleFloatValueOut(x));
    if (!write(sp, &result.Message)) result.Status = KEL_NotHandled;
    return result;
  }
  bool setIntValue(int v) {
    m_private->checkTypeAndDirection(KEL_ChannelInteger, KEL_ChannelOut);
    T sp;
    sp.intValue(v);
    return write(sp);
  }
  bool setStringValue(const std::string& v) {
    m_private->checkTypeAndDirection(KEL_ChannelString, KEL_ChannelOut);
    T sp;
    sp.stringValue(v);
    return write(sp);
  }
  // Any kind; only the direction is checked.
  bool setValue(const T& v) {
    m_private->checkDirection(KEL_ChannelOut);
    return write(v);
  }

  // --- service-side updates (raw source values, no checks) ---------------

  void update(const T& v) {
    if (m_serviceMutex.heldByThisThread()) {
      if (m_holding) {
        store(v);
        ++m_heldUpdates;
        return;
      }
      std::unique_lock<devctl::detail::OwnedRecursiveMutex> clients(m_clientMutex,
                                                                    std::try_to_lock);
      if (!clients.owns_lock()) {
        store(v);
        m_deferredUpdates.fetch_add(1);
        return;
      }
      store(v);
      notifyClientHandlersLocked(1);
      return;
    }
    std::lock_guard<devctl::detail::OwnedRecursiveMutex> clients(m_clientMutex);
    store(v);
    // Read before it is taken: nearly always nothing was deferred, and the
    // exchange is a locked write on every update.
    const long deferred = m_deferredUpdates.load() != 0 ? m_deferredUpdates.exchange(0) : 0;
    notifyClientHandlersLocked(1 + deferred);
    if (m_deferredErrorChange.load()) notifyDeferredErrorChangeLocked();
  }
  void update(float v) {
    T pv;
    pv.floatValue(v);
    update(pv);
  }
  void update(bool v) {
    T pv;
    pv.booleanValue(v);
    update(pv);
  }
  void update(int v) {
    T pv;
    pv.intValue(v);
    update(pv);
  }
  void update(const std::string& v) {
    T pv;
    pv.stringValue(v);
    update(pv);
  }
  // Without it a string literal would pick update(bool).
  void update(const char* v) {
    T pv;
    pv.stringValue(v);
    update(pv);
  }
  void update(const timespec& stamp) { m_private->update(stamp); }
  // A value that comes with a change of the error flag: clients told of the
  // value read the new flag with it, and the change is told after the value,
  // so a client that posts both shows them in one event, never the old value
  // with the new alarm.
  void update(const T& v, bool e) {
    const bool changed = m_private->error() != e && m_private->exchangeError(e) != e;
    update(v);
    if (changed) notifyErrorChange();
  }

  // A change of the flag is told to the client handlers; a source that
  // restates it on every cycle tells nobody.
  void error(bool e) {
    if (m_private->error() != e && m_private->exchangeError(e) != e) notifyErrorChange();
  }
  bool error() const { return m_private->error(); }
  // Inside a write of this channel, on the writer's thread: whether one of
  // its handlers gave the channel a value that is held back (see the top).
  bool updatedInWrite() const {
    return m_serviceMutex.heldByThisThread() && m_holding && m_heldUpdates != 0;
  }
  // Whether this thread is inside a write of this channel.
  bool writingHere() const { return m_serviceMutex.heldByThisThread(); }
  void errorDescription(const std::string& text) { m_private->errorDescription(text); }
  std::string errorDescription() const { return m_private->errorDescription(); }
  void unitString(const std::string& text) { m_private->unitString(text); }
  std::string unitString() const { return m_private->unitString(); }

  // --- handler registration ----------------------------------------------

  void addClientHandler(ClientHandler* handler) {
    std::lock_guard<devctl::detail::OwnedRecursiveMutex> g(m_clientMutex);
    m_clientHandlers.push_back(handler);
  }
  void removeClientHandler(ClientHandler* handler) {
    std::lock_guard<devctl::detail::OwnedRecursiveMutex> g(m_clientMutex);
    for (auto it = m_clientHandlers.begin(); it != m_clientHandlers.end(); ++it) {
      if (*it == handler) {
        m_clientHandlers.erase(it);
        return;
      }
    }
  }
  void addServiceHandler(ServiceHandler* handler) {
    std::lock_guard<devctl::detail::OwnedRecursiveMutex> g(m_serviceMutex);
    std::lock_guard<SynchronizationLock> lanes(m_laneLock);
    m_serviceHandlers.push_back(handler);
  }
  void removeServiceHandlers() {
    std::lock_guard<devctl::detail::OwnedRecursiveMutex> g(m_serviceMutex);
    std::lock_guard<SynchronizationLock> lanes(m_laneLock);
    m_serviceHandlers.clear();
  }
  // The lane of a write of this channel: the first its handlers name (see
  // KELServiceHandler::writeLane). Does not wait for a write under way.
  const void* writeLane() const {
    std::lock_guard<SynchronizationLock> lanes(m_laneLock);
    for (const ServiceHandler* h : m_serviceHandlers)
      if (const void* lane = h->writeLane(*this)) return lane;
    return nullptr;
  }
  void clearServiceHandlers() { removeServiceHandlers(); }
  // Whether a handler keeps this channel's writes through a restart (see
  // KELServiceHandler::keepsClientWrites). Does not wait for a write under way.
  bool keepsClientWrites() const {
    std::lock_guard<SynchronizationLock> lanes(m_laneLock);
    for (const ServiceHandler* h : m_serviceHandlers)
      if (h->keepsClientWrites(*this)) return true;
    return false;
  }
  // Why a write of this channel cannot reach its device now: the first
  // reason its handlers give (see KELServiceHandler::unreachable); empty
  // when it may. Does not wait for a write under way.
  std::string unreachable() const {
    std::lock_guard<SynchronizationLock> lanes(m_laneLock);
    for (const ServiceHandler* h : m_serviceHandlers) {
      std::string why = h->unreachable(*this);
      if (!why.empty()) return why;
    }
    return std::string();
  }

  // --- forwarders to the private part --------------------------------------

  std::string name() const { return m_private->name(); }
  std::string wireName() const { return m_private->wireName(); }
  std::string parentName() const { return m_private->parentName(); }
  std::string parentType() const { return m_private->parentType(); }
  KELChannelDataType type() const { return m_private->type(); }
  KELChannelDataDirection direction() const { return m_private->direction(); }
  int arraySize() const { return m_private->arraySize(); }
  void arraySize(int size) { m_private->arraySize(size); }
  timespec timestamp() const { return m_private->timestamp(); }
  bool usingTimestamp() const { return m_private->usingTimestamp(); }
  bool attribute(const std::string& name, std::string& out) const {
    return m_private->attribute(name, out);
  }
  void attributeMap(const std::map<std::string, std::string>& attributes) {
    m_private->attributeMap(attributes);
  }
  float scaleB() const { return m_private->scaleB(); }
  void scaleB(float v) { m_private->scaleB(v); }
  float scaleC() const { return m_private->scaleC(); }
  void scaleC(float v) { m_private->scaleC(v); }
  // A raw analog value (a set point as stored) in engineering units, as
  // floatValue reads it.
  float scaledIn(float raw) const { return m_private->scaleFloatValueIn(raw); }
  bool scaleLog() const { return m_private->scaleLog(); }
  void scaleLog(bool v) { m_private->scaleLog(v); }
  float limitLow() const { return m_private->limitLow(); }
  void limitLow(float v) { m_private->limitLow(v); }
  float limitHigh() const { return m_private->limitHigh(); }
  void limitHigh(float v) { m_private->limitHigh(v); }
  void simulatePercentError(int percent) { m_private->simulatePercentError(percent); }
  void processSimulatedError() {
    if (m_private->processSimulatedError()) notifyErrorChange();
  }
  void resetUpdateTimer() { m_private->resetUpdateTimer(); }
  bool checkUpdateTimerExpired() const { return m_private->checkUpdateTimerExpired(); }
  void setUpdateTimerExpiration(unsigned long ms) { m_private->setUpdateTimerExpiration(ms); }

 private:
  void requireValue() const {
    if (m_value._d() == 0) throw std::string("Error - channel " + name() + " has no value yet");
  }
  void store(const T& v) {
    T copy(v);  // copied outside the lock; only the swap-in is guarded
    std::lock_guard<SynchronizationLock> g(m_valueLock);
    std::swap(m_value, copy);
  }
  // Caller holds the client mutex.
  void notifyClientHandlersLocked(long times) {
    for (long n = 0; n < times; ++n) {
      for (size_t i = 0; i < m_clientHandlers.size(); ++i) m_clientHandlers[i]->clientUpdate(*this);
    }
  }
  // As an update is told: never waiting for the client mutex inside this
  // channel's service loop.
  void notifyErrorChange() {
    if (m_serviceMutex.heldByThisThread()) {
      if (m_holding) {
        m_heldErrorChange = true;
        return;
      }
      std::unique_lock<devctl::detail::OwnedRecursiveMutex> clients(m_clientMutex,
                                                                    std::try_to_lock);
      if (!clients.owns_lock()) {
        m_deferredErrorChange.store(true);
        return;
      }
      notifyErrorChangeLocked();
      return;
    }
    std::lock_guard<devctl::detail::OwnedRecursiveMutex> clients(m_clientMutex);
    notifyErrorChangeLocked();
  }
  void notifyErrorChangeLocked() {
    for (size_t i = 0; i < m_clientHandlers.size(); ++i)
      m_clientHandlers[i]->clientErrorChange(*this);
  }
  void notifyDeferredErrorChangeLocked() {
    if (m_deferredErrorChange.exchange(false)) notifyErrorChangeLocked();
  }
  // A refused write is reported once (reportRefusal), with why; `why`, when
  // given, receives it too.
  bool write(const T& sp, std::string* why = nullptr) {
    T copy(sp);
    bool refused = false;
    std::string reason;
    std::vector<std::string> inner;
    {
      KELWriteVerdict verdict;
      {
        std::unique_lock<devctl::detail::OwnedRecursiveMutex> services(m_serviceMutex,
                                                                       std::defer_lock);
        const std::string lost = lockServices(services);
        if (!lost.empty()) {
          // Neither stored nor told: it never reaches the device.
          KELWriteVerdict::refuse(lost);
        } else {
          {
            std::lock_guard<SynchronizationLock> g(m_setPointLock);
            std::swap(m_setPoint, copy);
          }
          heldnotices held(*this);
          try {
            for (size_t i = 0; i < m_serviceHandlers.size(); ++i)
              m_serviceHandlers[i]->serviceSet(*this);
            // In the order the writes were applied.
            if (!verdict.refused()) keepTaken(sp);
          } catch (...) {
            // What the handlers changed before the throw is still told.
            held.tell();
            throw;
          }
          held.tell();
        }
      }
      refused = verdict.refused();
      reason = verdict.why();
      inner = verdict.inner();
    }
    // Client notifications that a service handler's update could not deliver.
    if ((m_deferredUpdates.load() != 0 || m_deferredErrorChange.load()) &&
        !m_serviceMutex.heldByThisThread()) {
      std::lock_guard<devctl::detail::OwnedRecursiveMutex> clients(m_clientMutex);
      notifyClientHandlersLocked(m_deferredUpdates.exchange(0));
      notifyDeferredErrorChangeLocked();
    }
    if (refused) {
      // Why an inner write was refused is this write's why when its handler
      // gave none, and is added to the handler's own otherwise.
      std::string joined;
      for (const std::string& line : inner) joined += (joined.empty() ? "" : "; ") + line;
      if (reason.empty())
        reason = joined.empty() ? "Write refused" : joined;
      else if (!joined.empty())
        reason += " (" + joined + ")";
      reportRefusal(sp, reason);
      if (why != nullptr) *why = reason;
    } else {
      // Inner writes refused beneath a write that was taken: still one line each.
      for (const std::string& line : inner) reportInnerRefusal(line);
    }
    return !refused;
  }
  // Under the service mutex, around a write's handlers: what they change on
  // this thread is held back while the channel is in error as the write
  // begins (a write of it nested in one that holds leaves it to that one),
  // until tell(), which every way out of the handlers calls; what it cannot
  // tell at once is deferred, as an echo is.
  class heldnotices {
   public:
    explicit heldnotices(KELChannelX5& c) : m_c(c), m_holds(!c.m_holding && c.error()) {
      if (m_holds) c.m_holding = true;
    }
    heldnotices(const heldnotices&) = delete;
    heldnotices& operator=(const heldnotices&) = delete;
    // Clients told once, unless another thread is telling them now: a
    // handler's thread never waits for the client mutex (as an echo).
    void tell() {
      if (!m_holds) return;
      m_holds = false;
      m_c.m_holding = false;
      std::unique_lock<devctl::detail::OwnedRecursiveMutex> clients(m_c.m_clientMutex,
                                                                    std::try_to_lock);
      if (!clients.owns_lock()) {
        m_c.deferHeld();
        return;
      }
      const bool updated = m_c.m_heldUpdates != 0, changed = m_c.m_heldErrorChange;
      m_c.m_heldUpdates = 0;
      m_c.m_heldErrorChange = false;
      if (updated) m_c.notifyClientHandlersLocked(1);
      if (changed) m_c.notifyErrorChangeLocked();
    }

   private:
    KELChannelX5& m_c;
    bool m_holds;
  };
  // What was held, told once the write ends (or by another thread's update
  // or a later write).
  void deferHeld() {
    if (m_heldUpdates != 0) m_deferredUpdates.fetch_add(1);
    if (m_heldErrorChange) m_deferredErrorChange.store(true);
    m_heldUpdates = 0;
    m_heldErrorChange = false;
  }
  // Takes the service mutex; a write of the channel under way may hold it
  // while it waits out its device's deadline, so a write whose device is
  // found lost meanwhile gives up waiting: the reason, and the mutex not
  // held. Empty once held.
  std::string lockServices(std::unique_lock<devctl::detail::OwnedRecursiveMutex>& services) {
    if (services.try_lock()) return std::string();
    for (;;) {
      std::string why = unreachable();
      if (!why.empty()) return why;
      if (services.mutex()->try_lock_for(std::chrono::milliseconds(5))) {
        services = std::unique_lock<devctl::detail::OwnedRecursiveMutex>(*services.mutex(),
                                                                         std::adopt_lock);
        return std::string();
      }
    }
  }
  // Logs a refused write once, or hands it to the write this one is nested
  // in. The program that instantiates the channel defines them.
  void reportRefusal(const T& written, const std::string& why) const;
  static void reportInnerRefusal(const std::string& line);
  // A write every handler took, under the service mutex: kept when a handler
  // keeps it (KELServiceHandler::keepsClientWrites). Never waits for it to
  // be kept: whoever answers the write does, after it returned. The program
  // that instantiates the channel defines it.
  void keepTaken(const T& written);

  // What every update touches comes first and together (the value, its
  // lock, the client handlers and their mutex, the deferred count, the
  // service mutex's owner): a source that updates many channels in turn
  // finds few of them in cache.
  std::unique_ptr<devctl::detail::KELChannelX5Private> m_private;
  T m_value;
  std::atomic<long> m_deferredUpdates{0};
  std::atomic<bool> m_deferredErrorChange{false};
  std::vector<ClientHandler*> m_clientHandlers;
  devctl::detail::OwnedRecursiveMutex m_clientMutex;
  mutable SynchronizationLock m_valueLock;
  devctl::detail::OwnedRecursiveMutex m_serviceMutex;
  // Changed under both the service mutex and the lane lock; read under either.
  std::vector<ServiceHandler*> m_serviceHandlers;
  mutable SynchronizationLock m_laneLock;
  // A write's notices held back (heldnotices): touched only by the thread
  // that holds the service mutex.
  bool m_holding = false;
  long m_heldUpdates = 0;
  bool m_heldErrorChange = false;
  T m_setPoint;
  mutable SynchronizationLock m_setPointLock;
  std::atomic<bool> m_awaitsSource{false};
};

#endif
