#include "communication/ca/fdManager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "osi/osiPoll.h"
#include "osi/osiSocket.h"

namespace osi = devctl::osi;

fdManager fileDescriptorManager;

namespace {
// Without a wake-up descriptor nobody can end a wait: it polls this often.
constexpr double unwokenWait = 0.001;
}  // namespace

struct fdManager::Watch {
  std::vector<osi::PollItem> items;
  std::vector<uint64_t> ids;  // of items, but for the wake-up descriptor
  std::vector<fdPassHook*> hooks;
};

fdManager::fdManager()
    : m_passWatch(std::make_unique<Watch>()),
      m_waitWatch(std::make_unique<Watch>()),
      m_wakeFd(osi::openWakeup()) {}

fdManager::~fdManager() { osi::closeSocket(m_wakeFd); }

void fdManager::install(fdReg& reg) {
  std::lock_guard<std::mutex> g(m_regLock);
  reg.m_regId = m_nextId++;
  m_regs[reg.m_regId] = &reg;
}

void fdManager::remove(fdReg& reg) {
  std::lock_guard<std::mutex> g(m_regLock);
  m_regs.erase(reg.m_regId);
  reg.m_regId = 0;
}

void fdManager::install(fdPassHook& hook) {
  std::lock_guard<std::mutex> g(m_regLock);
  m_hooks.push_back(&hook);
}

void fdManager::remove(fdPassHook& hook) {
  std::lock_guard<std::mutex> g(m_regLock);
  m_hooks.erase(std::remove(m_hooks.begin(), m_hooks.end(), &hook), m_hooks.end());
}

namespace {
// The manager whose wakes this thread holds, and whether one was held.
thread_local fdManager* t_holding = nullptr;
thread_local bool t_heldWake = false;
}  // namespace

fdManager::heldwakes::heldwakes(fdManager& manager)
    : m_manager(manager), m_outer(t_holding == nullptr) {
  if (m_outer) t_holding = &manager;
}

fdManager::heldwakes::~heldwakes() {
  if (!m_outer) return;
  release();
  t_holding = nullptr;
}

void fdManager::heldwakes::release() {
  if (!m_outer || !t_heldWake) return;
  t_heldWake = false;
  t_holding = nullptr;
  m_manager.wake();
  t_holding = &m_manager;
}

void fdManager::wake() {
  if (t_holding == this) {
    t_heldWake = true;
    return;
  }
  // Only a thread blocked in poll needs the descriptor: one about to block
  // sees the flag (both are sequentially consistent) and does not block.
  if (m_wakeFd >= 0 && !m_wakePending.exchange(true) && m_blocking.load() > 0)
    osi::signalWakeup(m_wakeFd);
}

int fdManager::pollBlocking(std::vector<devctl::osi::PollItem>& items, int timeoutMs) {
  if (timeoutMs == 0) return osi::pollReady(items, 0);
  m_blocking.fetch_add(1);
  const int n = osi::pollReady(items, m_wakePending.load() ? 0 : timeoutMs);
  m_blocking.fetch_sub(1);
  return n;
}

int fdManager::collect(double delay, Watch& w) {
  w.items.clear();
  w.ids.clear();
  {
    std::lock_guard<std::mutex> g(m_regLock);
    w.items.reserve(m_regs.size() + 1);
    w.ids.reserve(m_regs.size());
    for (const auto& [id, reg] : m_regs) {
      osi::PollItem item;
      item.fd = reg->fd();
      item.wantRead = reg->wantRead();
      item.wantWrite = reg->wantWrite();
      if (!item.wantRead && !item.wantWrite) continue;
      w.items.push_back(item);
      w.ids.push_back(id);
    }
    w.hooks = m_hooks;
  }
  if (m_wakeFd >= 0) {
    osi::PollItem item;
    item.fd = m_wakeFd;
    item.wantRead = true;
    w.items.push_back(item);
  } else if (delay < 0 || delay > unwokenWait) {
    delay = unwokenWait;
  }
  for (fdPassHook* h : w.hooks) {
    const double due = h->secondsUntilDue();
    if (due >= 0 && (delay < 0 || due < delay)) delay = due;
  }
  if (delay < 0) return -1;
  return static_cast<int>(std::ceil(std::min(delay, 3600.0) * 1000.0));
}

void fdManager::wait(double delay) {
  // Kept from wait to wait: a wait allocates nothing.
  Watch& w = *m_waitWatch;
  int timeoutMs;
  {
    std::lock_guard<std::mutex> pass(m_pass);
    m_waitReady = false;
    timeoutMs = collect(delay, w);
  }
  // A descriptor closed meanwhile only ends the wait early.
  const int n = pollBlocking(w.items, timeoutMs);
  std::lock_guard<std::mutex> pass(m_pass);
  m_waitReady = n > 0;
}

void fdManager::process(double delay) {
  std::lock_guard<std::mutex> pass(m_pass);
  // What the wait before this pass found ready is served as it found it: a
  // descriptor ready since then is found by the next wait, and one no longer
  // ready only costs its owner a read or send that would block.
  Watch* ready = nullptr;
  if (m_waitReady) {
    m_waitReady = false;
    ready = m_waitWatch.get();
  } else {
    // Kept from pass to pass: a pass allocates nothing to find what is ready.
    Watch& w = *m_passWatch;
    if (pollBlocking(w.items, collect(delay > 0 ? delay : 0.0, w)) > 0) ready = &w;
  }
  if (ready) {
    Watch& w = *ready;
    for (size_t i = 0; i < w.ids.size(); ++i) {
      if (!w.items[i].readable && !w.items[i].writable) continue;
      fdReg* reg = nullptr;
      {
        // A callback earlier in this pass may have removed this one.
        std::lock_guard<std::mutex> g(m_regLock);
        auto it = m_regs.find(w.ids[i]);
        if (it != m_regs.end()) reg = it->second;
      }
      if (reg) reg->callBack(w.items[i].readable, w.items[i].writable);
    }
    if (m_wakeFd >= 0 && w.items.back().readable) osi::drainWakeup(m_wakeFd);
  }
  // Cleared before the hooks run: a post before this is served by them, one
  // after it wakes again.
  m_wakePending.store(false);
  std::vector<fdPassHook*>& hooks = m_passWatch->hooks;
  {
    std::lock_guard<std::mutex> g(m_regLock);
    hooks = m_hooks;
  }
  for (fdPassHook* h : hooks) {
    bool present;
    {
      std::lock_guard<std::mutex> g(m_regLock);
      present = std::find(m_hooks.begin(), m_hooks.end(), h) != m_hooks.end();
    }
    if (present) h->pass();
  }
}
