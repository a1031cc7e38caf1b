#include "core/keptwrites.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/operatorrecord.h"

namespace interpreter_X5 {

namespace {
thread_local keptwrites* t_outermost = nullptr;
}  // namespace

keptwrites::keptwrites() : m_outer(t_outermost) {
  if (m_outer == nullptr) t_outermost = this;
}

keptwrites::~keptwrites() {
  if (m_outer == nullptr) t_outermost = nullptr;
}

void keptwrites::add(uint64_t ticket) {
  if (t_outermost != nullptr) t_outermost->m_ticket = std::max(t_outermost->m_ticket, ticket);
}

void keptwrites::whenKept(std::function<void(bool kept)> done) const {
  operatorrecord* const record = operatorrecord::active();
  if (record == nullptr || m_ticket == 0) {
    done(true);
    return;
  }
  record->whenKept(m_ticket, std::move(done));
}

bool keptwrites::await() const {
  struct outcome {
    std::mutex lock;
    std::condition_variable told;
    int kept = -1;
  };
  auto o = std::make_shared<outcome>();
  whenKept([o](bool kept) {
    std::lock_guard<std::mutex> guard(o->lock);
    o->kept = kept ? 1 : 0;
    o->told.notify_all();
  });
  std::unique_lock<std::mutex> lock(o->lock);
  o->told.wait(lock, [&] { return o->kept >= 0; });
  return o->kept == 1;
}

}  // namespace interpreter_X5
