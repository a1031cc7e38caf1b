/*
 * Exercises the util helpers for XML attributes, text conversion, channel lookup, allocation, name
 * matching, container walks, string editing and bit patterns. Where many inputs matter, a table of
 * cases runs through one loop, and the failure message names the row. The helpers under test
 * report most failures by throwing a std::string, so values and thrown texts are folded into one
 * comparable string. The tests hand no variables to one another and need no particular order.
 */
#include "core/util.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace utiltest_cpp {

using namespace interpreter_X5;

namespace {

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void; after a parse
// error the failure is recorded and the node is still returned.
XMLNode element(const std::string& xml) {
  XMLResults results;
  XMLNode node = XMLNode::parseString(xml.c_str(), nullptr, &results);
  EXPECT_EQ(results.error, eXMLErrorNone) << xml;
  return node;
}

// "value <v>" for a result, "thrown <text>" for a reported failure.
template <typename T>
std::string outcome(std::function<T()> read) {
  // Only std::string is caught, so an exception of another type escapes and fails the running
  // test. Callers name T themselves, since it cannot be deduced from a lambda.
  try {
    T value = read();
    if constexpr (std::is_same_v<T, std::string>) {
      return "value " + value;
    } else {
      std::ostringstream out;
      // boolalpha makes a bool read "true" or "false" in the tables instead of 1 or 0; numbers are
      // not affected.
      out << std::boolalpha << value;
      return "value " + out.str();
    }
  } catch (const std::string& thrown) {
    return "thrown " + thrown;
  }
}

// Ends at the opening quote, so a row appends the attribute name, the closing quote and the node
// description.
const std::string kNotFound = "thrown [EXCEPTION] Could not find an attribute with the name '";
const std::string kNotParsed =
    "thrown [EXCEPTION] Could not parse value of attribute with the name '";

TEST(UtilAttributes, ReadersTable) {
  struct Case {
    const char* xml;
    // Erases the type being read, so int, float, bool and string readers fit in one table.
    std::function<std::string(const XMLNode&)> read;
    std::string expected;
  };
  using util::getAttribute;
  using util::getRequiredAttribute;
  // Numbers are read up to the first character that does not fit: '12abc' gives 12 and '0x10'
  // gives 0. The '12abc' row also asks for "N" while the attribute is "n", which shows that names
  // match in any case.
  const std::vector<Case> cases = {
      // Required readers.
      {"<channel name='c1' n='12'/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getRequiredAttribute<int>(e, "n"); }); },
       "value 12"},
      {"<channel name='c1'/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getRequiredAttribute<int>(e, "n"); }); },
       kNotFound + "n' in node <channel> with name='c1'"},
      {"<board/>",
       [](const XMLNode& e) {
         // This element has no name attribute, so the message ends after the tag, without the
         // "with name=" part.
         return outcome<float>([&] { return getRequiredAttribute<float>(e, "gain"); });
       },
       kNotFound + "gain' in node <board>"},
      {"<channel name='c1' n='12abc'/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getRequiredAttribute<int>(e, "N"); }); },
       "value 12"},
      {"<channel n=' 7'/>",
       [](const XMLNode& e) {
         return outcome<unsigned>([&] { return getRequiredAttribute<unsigned>(e, "n"); });
       },
       "value 7"},
      {"<channel n='-7'/>",
       [](const XMLNode& e) {
         // A negative text is refused for an unsigned type; wrapping it would have given
         // 4294967289.
         return outcome<unsigned>([&] { return getRequiredAttribute<unsigned>(e, "n"); });
       },
       kNotParsed + "n' in node <channel>"},
      {"<channel n='4294967296'/>",
       [](const XMLNode& e) {
         // 4294967296 is 2^32, one more than 32 bits hold, and must fail instead of wrapping to 0.
         return outcome<unsigned>([&] { return getRequiredAttribute<unsigned>(e, "n"); });
       },
       kNotParsed + "n' in node <channel>"},
      {"<channel n='0x10'/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getRequiredAttribute<int>(e, "n"); }); },
       "value 0"},
      {"<channel s='a\\nb'/>",
       [](const XMLNode& e) {
         // The XML holds a backslash followed by an n; the string reader turns the pair into a
         // real line break.
         return outcome<std::string>([&] { return getRequiredAttribute<std::string>(e, "s"); });
       },
       "value a\nb"},
      // Optional readers: the default only for an absent attribute.
      {"<channel name='c1' n=''/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getAttribute<int>(e, "n", 5); }); },
       kNotParsed + "n' in node <channel> with name='c1'"},
      {"<channel/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getAttribute<int>(e, "n", 5); }); },
       "value 5"},
      {"<channel s=''/>",
       [](const XMLNode& e) {
         // An empty string attribute is present and readable, so the default is not used, while
         // the empty int above fails to parse.
         return outcome<std::string>([&] { return getAttribute<std::string>(e, "s", "dflt"); });
       },
       "value "},
      {"<channel/>",
       [](const XMLNode& e) {
         // The default comes back as given: its backslash and n are not unescaped, unlike a value
         // read from the element.
         return outcome<std::string>([&] { return getAttribute<std::string>(e, "s", "a\\nb"); });
       },
       "value a\\nb"},
      {"<channel flag='true'/>",
       [](const XMLNode& e) { return outcome<bool>([&] { return getAttribute<bool>(e, "flag", false); }); },
       "value true"},
      {"<channel flag='TRUE'/>",
       [](const XMLNode& e) { return outcome<bool>([&] { return getAttribute<bool>(e, "flag", false); }); },
       kNotParsed + "flag' in node <channel>"},
      {"<channel flag='1'/>",
       [](const XMLNode& e) { return outcome<bool>([&] { return getAttribute<bool>(e, "flag", true); }); },
       kNotParsed + "flag' in node <channel>"},
      {"<channel x='2.5'/>",
       [](const XMLNode& e) {
         return outcome<float>([&] { return getAttribute<float>(e, "x", util::ignoreValue<float>); });
       },
       "value 2.5"},
      {"<channel/>",
       [](const XMLNode& e) {
         // With a callback and no default, an absent bool comes back as false.
         return outcome<bool>([&] { return getAttribute<bool>(e, "x", util::ignoreValue<bool>); });
       },
       "value false"},
      // The first of two attributes of one name is read.
      {"<channel n='1' n='2'/>",
       [](const XMLNode& e) { return outcome<int>([&] { return getAttribute<int>(e, "n", 0); }); },
       "value 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(element(c.xml)), c.expected) << c.xml;
  }
}

// The callback runs for the two reads that find "s" and not for the missing name, hence two
// entries in seen.
TEST(UtilAttributes, OnValueSeesOnlyPresentValuesAfterUnescaping) {
  std::vector<std::string> seen;
  auto note = [&](const std::string& v) { seen.push_back(v); };
  XMLNode e = element("<channel s='x\\ty'/>");
  EXPECT_EQ(util::getRequiredAttribute<std::string>(e, "s", note), "x\ty");
  EXPECT_EQ(util::getAttribute<std::string>(e, "missing", note, "d"), "d");
  EXPECT_EQ(util::getAttribute<std::string>(e, "s", note, "d"), "x\ty");
  EXPECT_EQ(seen, (std::vector<std::string>{"x\ty", "x\ty"}));

  // 99 is a marker: it shows that a missing attribute leaves the target untouched.
  int target = 99;
  EXPECT_FALSE(util::parseAttribute<int>(e, "missing", target));
  EXPECT_EQ(target, 99);
  std::string raw;
  EXPECT_TRUE(util::parseAttribute<std::string>(e, "s", raw));
  EXPECT_EQ(raw, "x\\ty") << "parseAttribute never unescapes";
}

// Values in the map stay raw, so "a\\nb" keeps its backslash. A repeated name throws here, whereas
// the typed readers take the first.
TEST(UtilAttributes, GetAttributesKeepsValuesAndRefusesDuplicates) {
  auto all = util::getAttributes(element("<channel name='c1' s='a\\nb' b='2'/>"));
  EXPECT_EQ(all, (util::AttributeMap{{"name", "c1"}, {"s", "a\\nb"}, {"b", "2"}}));
  EXPECT_EQ(outcome<util::AttributeMap::size_type>([] {
              return util::getAttributes(element("<channel name='c1' n='1' n='2'/>")).size();
            }),
            "thrown [EXCEPTION] [ERROR] node <channel> with name='c1' duplicate attribute 'n'");
}

TEST(UtilConversion, ValueAndTextBothWays) {
  EXPECT_EQ(util::valueToString<int>(-12), "-12");
  // 4000000000 lies above the largest 32-bit signed int, so a detour through int would print a
  // negative number.
  EXPECT_EQ(util::valueToString<unsigned>(4000000000u), "4000000000");
  EXPECT_EQ(util::stringToValue<bool>("false"), false);
  EXPECT_EQ(util::stringToValue<float>("1.5"), 1.5f);
  // The whole text is kept with its blanks, where stream extraction would stop after the first
  // word.
  EXPECT_EQ(util::stringToValue<std::string>(" a b "), " a b ");
  EXPECT_EQ(outcome<int>([] { return util::stringToValue<int>("abc"); }),
            "thrown [EXCEPTION] Failed to parse given string 'abc'");
  EXPECT_EQ(outcome<int>([] { return util::stringToValue<int>("99999999999"); }),
            "thrown [EXCEPTION] Failed to parse given string '99999999999'");
}

TEST(UtilInputChannel, FillsOnlyWhenNamedChannelExists) {
  std::map<std::string, boost::shared_ptr<int>> channels = {
      {"pv", boost::shared_ptr<int>(new int(7))}};
  boost::shared_ptr<int> channel;
  util::getInputChannel(element("<pid pvChannel='pv'/>"), "pvChannel", channels, channel,
                        "pidcontrol", "pid1");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel, channels["pv"]);

  // A second reference to the bound channel, compared at the end to prove that failed lookups do
  // not change the output argument.
  auto kept = channel;
  // Returns the thrown text, or a marker when nothing is thrown, so a missing exception shows up
  // as a plain mismatch.
  auto failure = [&](const char* xml) {
    try {
      util::getInputChannel(element(xml), "outputChannel", channels, channel, "pidcontrol",
                            "pid1");
    } catch (const std::string& s) {
      return s;
    }
    return std::string("<nothing thrown>");
  };
  EXPECT_EQ(failure("<pid/>"),
            "[EXCEPTION] error: pidcontrol outputChannel attribute not defined in: pid1");
  EXPECT_EQ(failure("<pid outputChannel='nope'/>"),
            "[EXCEPTION] error: pidcontrol input channel name: nope does not exist in table");
  EXPECT_EQ(channel, kept);
}

// The members have no initialisers, so the zeros the test sees must come from util::create.
struct Record {
  int a;
  double b;
  char c[16];
};

TEST(UtilCreate, ZeroedRecordsArgumentsAndRefusedSizes) {
  std::unique_ptr<Record> record(util::create<Record>());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->a, 0);
  EXPECT_EQ(record->b, 0.0);
  // The length is given because a C string would end at the first null and hide the remaining
  // bytes.
  EXPECT_EQ(std::string(record->c, 16), std::string(16, '\0'));

  std::unique_ptr<std::pair<int, std::string>> pair(
      util::create<std::pair<int, std::string>>(3, "x"));
  EXPECT_EQ(pair->first, 3);
  EXPECT_EQ(pair->second, "x");

  // A size_t argument selects the array form, so the result belongs to a unique_ptr that frees it
  // with delete[].
  std::unique_ptr<double[]> buffer(util::create<double>(size_t{16}));
  EXPECT_TRUE(buffer);

  const std::string prefix =
      "[EXCEPTION] [bad_alloc] [new failed to allocate memory. most likely ran out of memory] ";
  // 2^29 + 1 doubles overflow 32 bits of byte count: refused, never wrapped
  // into a small block.
  for (size_t count : {size_t{0x20000001}, ~size_t{0}}) {
    // With 8-byte doubles the first count needs 0x100000008 bytes, of which 32 bits would keep
    // just 8.
    try {
      double* p = util::create<double>(count);
      delete[] p;
      ADD_FAILURE() << "allocated " << count;
    } catch (const std::string& s) {
      EXPECT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
      EXPECT_GT(s.size(), prefix.size()) << "the exception's description follows";
    }
  }

  // A constructor's own exception passes through create with its type intact; it is not rewritten
  // as the allocation text.
  struct Throws {
    Throws() { throw std::runtime_error("ctor"); }
  };
  EXPECT_THROW(util::create<Throws>(), std::runtime_error);
}

TEST(UtilRegex, WholeTextMatches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The whole text has to match: "my_channel" fails "channel.*" because of its prefix.
  // "a_unlatched" fails ".*_latched.*" because no underscore stands directly before "latched".
  const Case cases[] = {
      {"channel.*", "channel_1", true},     {"channel.*", "my_channel", false},
      {".*_out.*", "analog_out_x", true},   {".*_out.*", "analog_in_x", false},
      {".*_latched.*", "a_latched", true},  {".*_latched.*", "a_unlatched", false},
      {".*_unlatched.*", "a_unlatched", true}, {"\\d+", "123", true},
      {"Channel.*", "channel_1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(util::regexMatch(c.text, c.pattern), c.match);
    EXPECT_EQ(util::regexMatch(c.text, c.pattern), c.match) << "second call, cached pattern";
    EXPECT_EQ(util::regexMatch(c.text, boost::regex(c.pattern)), c.match);
    EXPECT_EQ(util::regexFilter(c.pattern)(c.text), c.match);
  }
  EXPECT_THROW(util::regexMatch("x", "(unclosed"), boost::regex_error);
  // A bad pattern is reported when the filter is built, not at its first use.
  EXPECT_THROW(util::regexFilter("[a-"), boost::regex_error);
}

TEST(UtilRegex, FilterOutlivesItsPatternAndIsSharedByThreads) {
  util::NamePredicate filter;
  {
    // The pattern string is overwritten and then destroyed, so a filter that merely referred to it
    // would go wrong below.
    std::string pattern = "channel.*";
    filter = util::regexFilter(pattern);
    pattern.assign("garbage(");
  }
  // Many other patterns may push the original out of the cache.
  for (int i = 0; i < 600; ++i) util::regexMatch("x", "p" + std::to_string(i));
  std::vector<std::thread> threads;
  // The threads count mismatches here, and one assertion checks the total after they are joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Tests a name that must match and one that must not, so a filter stuck on either answer
        // is counted.
        if (!filter("channel_" + std::to_string(i)) || filter("my_channel")) ++wrong;
        if (!util::regexMatch("analog_out_" + std::to_string(i), ".*_out.*")) ++wrong;
      }
    });
  }
  // The threads hold references to filter and wrong, so they must finish before the total is read
  // and the locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UtilWalk, ForEachAndForEachValueFollowContainerOrder) {
  // The map orders by key, so the values arrive as 1, 2, 3 although "b" is listed first.
  std::map<std::string, int> map = {{"b", 2}, {"a", 1}, {"c", 3}};
  std::vector<int> values;
  util::forEachValue(map, [&](int v) { values.push_back(v); });
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));

  struct Sum {
    int total = 0;
    void operator()(int v) { total += v; }
  };
  std::vector<int> list = {4, 5, 6};
  // The functor is passed as a temporary, so its total can be read only from the one forEach
  // returns: 4 + 5 + 6 = 15.
  EXPECT_EQ(util::forEach(list, Sum()).total, 15);

  std::map<std::string, int> empty;
  int calls = 0;
  util::forEachValue(empty, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(UtilText, ReplaceUnescapeSplit) {
  struct Case {
    std::string text, search, replacement, expected;
  };
  // Replaced text is not searched again, so "aa" with "a" to "aa" ends at "aaaa". Matches are
  // taken from the left without overlap, turning "aaa" into "ba", and an empty search string
  // changes nothing.
  const Case cases[] = {
      {"aa", "a", "aa", "aaaa"},
      {"abcabc", "bc", "x", "axax"},
      {"aaa", "aa", "b", "ba"},
      {"none", "zz", "y", "none"},
      {"text", "", "y", "text"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::replaceAll(c.text, c.search, c.replacement), c.expected)
        << c.text << " / " << c.search;
  }
  EXPECT_EQ(util::unescape("a\\nb\\rc\\td"), "a\nb\rc\td");
  // Of two backslashes before an n, the first stays and the second forms the line break.
  EXPECT_EQ(util::unescape("\\\\n"), "\\\n");
  // An unknown escape and a lone backslash at the end are kept as they are.
  EXPECT_EQ(util::unescape("\\x\\"), "\\x\\");
  EXPECT_EQ(util::splitWords("  one\ttwo \n three  "),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(util::splitWords(" \t ").empty());
}

TEST(UtilBits, ReverseBitsAndToFloat) {
  EXPECT_EQ(util::reverseBits(1u), 0x80000000u);
  EXPECT_EQ(util::reverseBits(0x0000000Fu), 0xF0000000u);
  // The hex digits swap ends and each is mirrored: the last digit 8 (1000) becomes the leading 1
  // (0001), and 7 becomes E.
  EXPECT_EQ(util::reverseBits(0x12345678u), 0x1E6A2C48u);
  for (uint32_t w : {0u, 1u, 0xDEADBEEFu, 0x80000001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(util::reverseBits(util::reverseBits(w)), w);
  }
  // The word is taken as an IEEE 754 bit pattern, not converted as a number, which would give
  // 1065353216.
  EXPECT_EQ(toFloat(0x3F800000u), 1.0f);
  EXPECT_EQ(toFloat(0xC0490FDBu), -3.14159274f);
  // NaN compares unequal even to itself, so equality cannot be used here.
  EXPECT_TRUE(std::isnan(toFloat(0x7FC00000u)));
}

TEST(UtilDescribe, NamesTheElement) {
  EXPECT_EQ(util::describeNode(element("<channel name='c1'/>")), "node <channel> with name='c1'");
  // Other attributes, such as type, do not appear in the description.
  EXPECT_EQ(util::describeNode(element("<board type='x'/>")), "node <board>");
}

}  // namespace

}  // namespace utiltest_cpp
