#include "communication/ca/fdManager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "osi/osiPoll.h"

fdManager fileDescriptorManager;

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

void fdManager::process(double delay) {
  std::lock_guard<std::mutex> pass(m_pass);
  std::vector<devctl::osi::PollItem> items;
  std::vector<uint64_t> ids;
  std::vector<fdPassHook*> hooks;
  {
    std::lock_guard<std::mutex> g(m_regLock);
    items.reserve(m_regs.size());
    ids.reserve(m_regs.size());
    for (const auto& [id, reg] : m_regs) {
      devctl::osi::PollItem item;
      item.fd = reg->fd();
      item.wantRead = reg->wantRead();
      item.wantWrite = reg->wantWrite();
      if (!item.wantRead && !item.wantWrite) continue;
      items.push_back(item);
      ids.push_back(id);
    }
    hooks = m_hooks;
  }
  double wait = delay > 0 ? delay : 0.0;
  for (fdPassHook* h : hooks) {
    double due = h->secondsUntilDue();
    if (due >= 0 && due < wait) wait = due;
  }
  const int timeoutMs = static_cast<int>(std::ceil(std::min(wait, 3600.0) * 1000.0));
  if (devctl::osi::pollReady(items, timeoutMs) > 0) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].readable && !items[i].writable) continue;
      fdReg* reg = nullptr;
      {
        // A callback earlier in this pass may have removed this one.
        std::lock_guard<std::mutex> g(m_regLock);
        auto it = m_regs.find(ids[i]);
        if (it != m_regs.end()) reg = it->second;
      }
      if (reg) reg->callBack(items[i].readable, items[i].writable);
    }
  }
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
