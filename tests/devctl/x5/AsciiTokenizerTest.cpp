#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AsciiTokenizer.h"

namespace asciitokenizertest_cpp {

namespace {

// The interpreter's set-up: blanks, tabs and colons end tokens, both quote
// kinds strip.
std::vector<std::string> Split(std::string text, bool strip = true) {
  AsciiTokenizer t(&text[0]);
  t.AddDelimiter(' ', 0);
  t.AddDelimiter('\t', 0);
  t.AddDelimiter(':', 0);
  t.AddQuotes('\'', '\'', strip);
  t.AddQuotes('"', '"', strip);
  std::vector<std::string> tokens;
  for (char* tok = t.NextToken(); tok; tok = t.NextToken()) {
    tokens.emplace_back(tok);
    if (tokens.size() > 20) break;  // a scan that never ends
  }
  return tokens;
}

}  // namespace

TEST(AsciiTokenizer, SplitsAtDelimitersAndKeepsQuotedRunsWhole) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"SYST:ERR?", {"SYST", "ERR?"}},
      {"  *idn?  ", {"*idn?"}},
      {"a\t\tb", {"a", "b"}},
      {"SYST:COMM:IP 10.0.0.1", {"SYST", "COMM", "IP", "10.0.0.1"}},
      {"NAME 'two words' x", {"NAME", "two words", "x"}},
      {"NAME \"a:b c\"", {"NAME", "a:b c"}},
      // A quote inside a token stays in it, quotes included.
      {"ab'c d'e f", {"ab'c d'e", "f"}},
      // An unclosed quote runs to the end and keeps its opening quote.
      {"X 'open end", {"X", "'open end"}},
      {"", {}},
      {":::", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.tokens) << c.text;
}

TEST(AsciiTokenizer, ANonStrippingPairLeavesThePositionOnTheClosingQuote) {
  std::string text = "'ab' c";
  AsciiTokenizer t(&text[0]);
  t.AddDelimiter(' ', 0);
  t.AddQuotes('\'', '\'', false);
  char* first = t.NextToken();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &text[0]);               // the token starts at the opening quote
  EXPECT_EQ(std::string(first), "'ab' c");  // nothing was terminated
}

TEST(AsciiTokenizer, ARunOverTheEndRestartsFromTheBeginning) {
  std::string text = "a b";
  AsciiTokenizer t(&text[0]);
  t.AddDelimiter(' ', ' ');  // replaced by itself: the text stays intact
  EXPECT_STREQ(t.NextToken(), "a b");
  EXPECT_STREQ(t.NextToken(), "b");
  EXPECT_EQ(t.NextToken(), nullptr);
  EXPECT_STREQ(t.NextToken(), "a b");
}

TEST(AsciiTokenizer, TablesHoldSixteenEntriesAndAListedDelimiterIsUpdated) {
  std::string text = "x";
  AsciiTokenizer t(&text[0]);
  for (int i = 0; i < AsciiTokenizer::kMaxDelimiters; ++i)
    EXPECT_EQ(t.AddDelimiter(static_cast<char>('a' + i), 0), 0);
  EXPECT_EQ(t.AddDelimiter('z', 0), -1);
  EXPECT_EQ(t.AddDelimiter('a', '-'), 0);  // listed: updated, not appended
  for (int i = 0; i < AsciiTokenizer::kMaxQuotes; ++i) EXPECT_EQ(t.AddQuotes('(', ')', true), 0);
  EXPECT_EQ(t.AddQuotes('[', ']', true), -1);
  AsciiTokenizer none;
  EXPECT_EQ(none.NextToken(), nullptr);
}

TEST(AsciiTokenizer, ScpiKeywordsMatchEitherFormIgnoringCase) {
  EXPECT_TRUE(MatchScpiKeyword("syst", "SYST", "SYSTEM"));
  EXPECT_TRUE(MatchScpiKeyword("System", "SYST", "SYSTEM"));
  EXPECT_FALSE(MatchScpiKeyword("SYS", "SYST", "SYSTEM"));
  EXPECT_FALSE(MatchScpiKeyword("", "SYST", ""));  // an empty form matches nothing
  EXPECT_FALSE(MatchScpiKeyword(nullptr, "SYST", "SYSTEM"));
}

}  // namespace asciitokenizertest_cpp
