#include "KELToldAfter.h"

#include <utility>

namespace {
thread_local KELToldAfter* t_current = nullptr;
}  // namespace

KELToldAfter::KELToldAfter() : m_outer(t_current) { t_current = this; }

KELToldAfter::~KELToldAfter() {
  // Closed first: what is told here is told at once, not held again.
  t_current = m_outer;
  KELTell(m_held);
}

bool KELToldAfter::hold(telling tell) {
  KELToldAfter* scope = t_current;
  if (scope == nullptr) return false;
  scope->m_held.push_back(std::move(tell));
  return true;
}

std::vector<KELToldAfter::telling> KELToldAfter::take() {
  std::vector<telling> held;
  held.swap(m_held);
  return held;
}

void KELTell(std::vector<KELToldAfter::telling>& told) {
  for (KELToldAfter::telling& tell : told)
    if (tell) tell();
  told.clear();
}
