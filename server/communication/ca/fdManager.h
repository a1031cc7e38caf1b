// The file-descriptor manager that drives the Channel Access server layer:
// every socket of the server registers here, and each call of process() waits
// at most `delay` seconds for activity, serves what is ready and then gives
// every pass hook (event delivery, beacons) its turn. Nothing of the server
// runs outside process().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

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
  fdManager() = default;
  fdManager(const fdManager&) = delete;
  fdManager& operator=(const fdManager&) = delete;

  // One pass; waits at most delay seconds (0.0: never waits).
  void process(double delay);

  void install(fdReg& reg);
  void remove(fdReg& reg);
  void install(fdPassHook& hook);
  void remove(fdPassHook& hook);

  // Held for the whole of a pass: whoever tears down a registered object takes
  // it first, so that no callback of a pass in progress runs on a dead object.
  // Not recursive: nothing a pass calls takes it again.
  std::mutex& passLock() { return m_pass; }

 private:
  std::mutex m_pass;
  std::mutex m_regLock;
  uint64_t m_nextId = 1;
  std::map<uint64_t, fdReg*> m_regs;
  std::vector<fdPassHook*> m_hooks;
};

extern fdManager fileDescriptorManager;
