/*
 * Routes the tickets of record changes to the outermost object open on the thread, through one
 * thread-local pointer, and turns the highest ticket collected into an answer from the active
 * operatorrecord.
 */
#include "core/keptwrites.h"

#include <algorithm>

#include "core/operatorrecord.h"

namespace interpreter_X5 {

namespace {
thread_local keptwrites* t_outermost = nullptr;
}  // namespace

keptwrites::keptwrites() : m_outer(t_outermost) {
  if (m_outer == nullptr) t_outermost = this;
}

keptwrites::~keptwrites() {
  // A nested object leaves the pointer alone, so changes made after it closes still reach the
  // outer one.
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
  operatorrecord* const record = operatorrecord::active();
  return record == nullptr || m_ticket == 0 || record->waitKept(m_ticket);
}

}  // namespace interpreter_X5
