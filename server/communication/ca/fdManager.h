// The file-descriptor manager that drives the Channel Access server layer:
// every socket of the server registers here, and each call of process() waits
// at most `delay` seconds for activity, serves what is ready and then gives
// every pass hook (event delivery, beacons) its turn. Nothing of the server
// runs outside process(). An application that serves the layer under a lock
// of its own waits for work with wait(), outside that lock, and then runs
// process(0.0) under it; wake() ends such a wait from any thread. That pass
// serves what the wait found ready without polling again: one poll a pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "osi/osiPoll.h"

class fdManager;

// One watched descriptor.
class fdReg {
 public:
  virtual ~fdReg() = default;
  virtual int fd() const = 0;
  virtual bool wantRead() const { return true; }
  virtual bool wantWrite() const { return false; }
  // readable covers hang-up and error, so a closed peer is noticed by reading.
  virtual void callBack(bool readable, bool writable) = 0;

 private:
  friend class fdManager;
  uint64_t m_regId = 0;
};

// Work done once at the end of every pass.
class fdPassHook {
 public:
  virtual ~fdPassHook() = default;
  // Seconds until this hook needs a pass (negative: no deadline).
  virtual double secondsUntilDue() const { return -1.0; }
  virtual void pass() = 0;
};

class fdManager {
 public:
  fdManager();
  ~fdManager();
  fdManager(const fdManager&) = delete;
  fdManager& operator=(const fdManager&) = delete;

  // One pass; waits at most delay seconds (0.0: never waits).
  void process(double delay);
  // Waits, running nothing, until a pass has work: a watched descriptor is
  // ready, a hook is due or wake() was called; at most delay seconds
  // (negative: as long as that takes). The pass lock is held only while the
  // descriptors are collected and the result kept, so others may post events
  // meanwhile. The next pass serves the descriptors found ready. One thread
  // waits at a time.
  void wait(double delay);
  // Any thread: the wait in progress, or the next one, returns at once; the
  // next pass consumes the signal.
  void wake();
  // A wake() that no pass has consumed yet.
  bool woken() const { return m_wakePending.load(); }

  // While one lives on a thread, that thread's wake() calls are held and
  // made once, when it ends (or at release()): a worker that completes a
  // run of requests wakes the pass thread once for all of them, not once
  // for each (which, the pass thread being quick to wake, would make a
  // pass of each). Nested ones hold nothing more.
  class heldwakes {
   public:
    explicit heldwakes(fdManager& manager);
    ~heldwakes();
    // The wake held so far made now; held again from here on.
    void release();
    heldwakes(const heldwakes&) = delete;
    heldwakes& operator=(const heldwakes&) = delete;

   private:
    fdManager& m_manager;
    bool m_outer;
  };

  void install(fdReg& reg);
  void remove(fdReg& reg);
  void install(fdPassHook& hook);
  void remove(fdPassHook& hook);

  // Held for the whole of a pass: whoever tears down a registered object takes
  // it first, so that no callback of a pass in progress runs on a dead object.
  // Not recursive: nothing a pass calls takes it again.
  std::mutex& passLock() { return m_pass; }

 private:
  struct Watch;
  // Caller holds the pass lock: what to poll (the wake-up descriptor last)
  // and how long, in ms (negative: no limit).
  int collect(double delay, Watch& watch);
  // pollReady, marked as blocking while it may block.
  int pollBlocking(std::vector<devctl::osi::PollItem>& items, int timeoutMs);

  std::mutex m_pass;
  std::unique_ptr<Watch> m_passWatch;  // of process(), under m_pass
  // Of wait(): filled by the waiting thread alone while m_waitReady is
  // false; read by a pass (under m_pass) only while it is true.
  std::unique_ptr<Watch> m_waitWatch;
  bool m_waitReady = false;  // under m_pass: a wait found ready descriptors no pass served yet
  std::mutex m_regLock;
  uint64_t m_nextId = 1;
  std::map<uint64_t, fdReg*> m_regs;
  std::vector<fdPassHook*> m_hooks;
  int m_wakeFd = -1;
  std::atomic<bool> m_wakePending{false};
  std::atomic<int> m_blocking{0};  // threads that may block in poll
};

extern fdManager fileDescriptorManager;
