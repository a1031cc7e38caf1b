/*
 * Gathers refusals into the innermost verdict open on the calling thread. Constructors save the
 * outer verdict and destructors restore it, so verdicts must end in reverse order of creation.
 */
#include "KELWriteVerdict.h"

namespace {
thread_local KELWriteVerdict* t_current = nullptr;
}  // namespace

KELWriteVerdict::KELWriteVerdict() : m_outer(t_current) { t_current = this; }

KELWriteVerdict::~KELWriteVerdict() { t_current = m_outer; }

bool KELWriteVerdict::refuse(const std::string& why) {
  KELWriteVerdict* v = t_current;
  if (v == nullptr) return false;
  v->m_refused = true;
  // Two handlers of one channel may each refuse, each with its reason.
  if (!why.empty() && v->m_why != why) {
    if (!v->m_why.empty()) v->m_why += "; ";
    v->m_why += why;
  }
  return true;
}

void KELWriteVerdict::restate(size_t mark, const std::string& why) {
  m_refused = true;
  // A mark past the end is clamped, since erase would throw; then nothing is cut.
  if (mark > m_why.size()) mark = m_why.size();
  m_why.erase(mark);
  if (!m_why.empty() && !why.empty()) m_why += "; ";
  m_why += why;
}

KELWriteVerdict* KELWriteVerdict::current() { return t_current; }
