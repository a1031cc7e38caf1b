#ifndef DEVCTL_ASCIITOKENIZER_H
#define DEVCTL_ASCIITOKENIZER_H

// Splits a writable text into tokens in place: delimiters (and the closing
// quote of a stripping pair) are overwritten, so each token is a terminated
// string inside the text. Quoted runs stay whole. A scan that reached the
// end returns null once and then starts again from the beginning.

#include <cstdint>

class AsciiTokenizer {
 public:
  static constexpr int kMaxQuotes = 16;
  static constexpr int kMaxDelimiters = 16;

  AsciiTokenizer() = default;
  explicit AsciiTokenizer(char* text) { Init(text); }

  // Position 0, no quote pairs, no delimiters.
  void Init(char* text);
  // A listed character gets the new replacement and is enabled again;
  // otherwise it is appended. -1 when the table is full.
  int AddDelimiter(char character, char replacement);
  // -1 when the table is full.
  int AddQuotes(char open, char close, bool strip);
  // The next token, or null at the end of the text.
  char* NextToken();

 private:
  struct Quote {
    uint8_t open;
    uint8_t close;
    uint32_t strip;
  };
  struct Delimiter {
    uint8_t character;
    uint8_t replacement;
    uint32_t replace;
  };

  const Quote* OpeningQuote(char c) const;
  const Delimiter* FindDelimiter(char c) const;

  char* m_text = nullptr;
  int32_t m_position = 0;  // -1 once the text is used up
  Quote m_quotes[kMaxQuotes] = {};
  int32_t m_quoteCount = 0;
  Delimiter m_delimiters[kMaxDelimiters] = {};
  int32_t m_delimiterCount = 0;
};

// True when the token equals either form of a SCPI keyword, ignoring case; an
// empty or null form matches nothing.
bool MatchScpiKeyword(const char* token, const char* shortForm, const char* longForm);

#endif
