#include "KELWriteVerdict.h"

namespace {
thread_local KELWriteVerdict* t_current = nullptr;
}  // namespace

KELWriteVerdict::KELWriteVerdict() : m_outer(t_current) { t_current = this; }

KELWriteVerdict::~KELWriteVerdict() { t_current = m_outer; }

void KELWriteVerdict::refuse() {
  if (t_current != nullptr) t_current->m_refused = true;
}
