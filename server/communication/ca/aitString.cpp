/*
 * Keeps terminated text in either the string's own storage or an installed buffer; a non-null
 * m_ref selects the buffer.
 */
#include "communication/ca/aitTypes.h"

#include <cstring>

void aitString::installBuf(char* buf, unsigned strLength, unsigned bufSize) {
  m_own.clear();
  if (!buf || bufSize == 0) {
    m_ref = nullptr;
    m_refSize = 0;
    return;
  }
  m_ref = buf;
  m_refSize = bufSize;
  // Leaves room for the terminator: with bufSize 40, a strLength of 40 becomes 39.
  if (strLength >= bufSize) strLength = bufSize - 1;
  m_ref[strLength] = '\0';
}

void aitString::copy(const char* text) {
  if (!text) text = "";
  if (m_ref) {
    // Never past the caller's buffer; the text is cut to fit.
    size_t n = strnlen(text, m_refSize - 1);
    // Text may be a tail of this same buffer, hence memmove.
    if (m_ref != text) std::memmove(m_ref, text, n);
    m_ref[n] = '\0';
  } else if (m_own.c_str() != text) {
    m_own.assign(text);
  }
}

unsigned aitString::length() const {
  return m_ref ? static_cast<unsigned>(strnlen(m_ref, m_refSize))
               : static_cast<unsigned>(m_own.size());
}
