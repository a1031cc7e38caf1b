/*
 * Splits a text into tokens in place, writing the delimiters' replacements into the caller's
 * buffer, which must be writable and outlive the tokens. Init() forgets all delimiters and quotes,
 * so they are added after it and before NextToken(). Between calls m_position holds where to go
 * on, or -1 once a token has reached the end of the text.
 */
#include "AsciiTokenizer.h"

#include <strings.h>

void AsciiTokenizer::Init(char* text) {
  m_text = text;
  m_position = 0;
  m_quoteCount = 0;
  m_delimiterCount = 0;
}

int AsciiTokenizer::AddDelimiter(char character, char replacement) {
  // A character already known gets the new replacement and takes no further slot, so this works
  // even when the table is full.
  for (int i = 0; i < m_delimiterCount; ++i) {
    if (m_delimiters[i].character == static_cast<uint8_t>(character)) {
      m_delimiters[i].replacement = static_cast<uint8_t>(replacement);
      m_delimiters[i].replace = 1;
      return 0;
    }
  }
  if (m_delimiterCount >= kMaxDelimiters) return -1;
  m_delimiters[m_delimiterCount++] = {static_cast<uint8_t>(character),
                                      static_cast<uint8_t>(replacement), 1};
  return 0;
}

int AsciiTokenizer::AddQuotes(char open, char close, bool strip) {
  if (m_quoteCount >= kMaxQuotes) return -1;
  m_quotes[m_quoteCount++] = {static_cast<uint8_t>(open), static_cast<uint8_t>(close),
                              strip ? 1u : 0u};
  return 0;
}

const AsciiTokenizer::Quote* AsciiTokenizer::OpeningQuote(char c) const {
  for (int i = 0; i < m_quoteCount; ++i)
    if (m_quotes[i].open == static_cast<uint8_t>(c)) return &m_quotes[i];
  return nullptr;
}

const AsciiTokenizer::Delimiter* AsciiTokenizer::FindDelimiter(char c) const {
  for (int i = 0; i < m_delimiterCount; ++i)
    if (m_delimiters[i].character == static_cast<uint8_t>(c)) return &m_delimiters[i];
  return nullptr;
}

char* AsciiTokenizer::NextToken() {
  // The previous token ended the text: this call returns null and rewinds, and the one after it
  // starts again on the text as already changed.
  if (m_position < 0) {
    m_position = 0;
    return nullptr;
  }
  if (!m_text) return nullptr;

  int32_t p = m_position;
  while (m_text[p] != 0 && FindDelimiter(m_text[p])) ++p;
  if (m_text[p] == 0) {
    m_position = 0;
    return nullptr;
  }

  char* token = &m_text[p];
  if (const Quote* q = OpeningQuote(m_text[p])) {
    int32_t end = p + 1;
    while (m_text[end] != 0 && static_cast<uint8_t>(m_text[end]) != q->close) ++end;
    if (m_text[end] == 0) {
      m_position = -1;
      return token;  // unclosed: the opening quote stays in the token
    }
    // The closing quote becomes the terminator: with a comma as delimiter, "a b",c gives a b and
    // then c.
    if (q->strip) {
      m_text[end] = 0;
      m_position = end + 1;
      return token + 1;
    }
    m_position = end;
    return token;
  }

  for (;;) {
    char c = m_text[p];
    if (c == 0) {
      m_position = -1;
      return token;
    }
    if (const Delimiter* d = FindDelimiter(c)) {
      if (d->replace) m_text[p] = static_cast<char>(d->replacement);
      m_position = p + 1;
      return token;
    }
    if (const Quote* q = OpeningQuote(c)) {
      // A quoted run inside a token is kept, quotes included.
      int32_t end = p + 1;
      while (m_text[end] != 0 && static_cast<uint8_t>(m_text[end]) != q->close) ++end;
      // Delimiters inside the run do not split: a"b,c"d,e gives a"b,c"d and then e. An unclosed
      // run takes the rest of the text.
      p = m_text[end] == 0 ? end : end + 1;
      continue;
    }
    ++p;
  }
}

bool MatchScpiKeyword(const char* token, const char* shortForm, const char* longForm) {
  if (!token) return false;
  // Only a whole form matches, in any case: for VOLT and VOLTAGE, "volt" does and "volta" does
  // not. A null or empty form matches nothing.
  auto same = [token](const char* form) { return form && *form && strcasecmp(token, form) == 0; };
  return same(shortForm) || same(longForm);
}
