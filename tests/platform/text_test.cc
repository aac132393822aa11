/*
 * Table-driven checks of the text helpers: boolean and leading-number parsing, case-insensitive
 * comparison and search, hex encoding, trimming and splitting, and lookups in a
 * semicolon-separated list of name=value items. Each table row pairs an input with its expected
 * result and prints the input on failure. The edge cases, such as empty input, overflow, start
 * positions past the end and duplicate names, can be read straight from the tables.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace kel {
namespace {

TEST(TextTest, BooleanRule) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {{"Yes", true},   {"y", true},  {"1", true},      {"TRUE", true},
               {"true", true},  {"On", true}, {"ON", true},     {"", false},
               {"No", false},   {"0", false}, {"Off", false},   {"True ", false},
               {" Yes", false}, {"2", false}, {"Onward", false}};
  // Only whole words count, in any letter case: a leading or trailing blank, a longer word that
  // starts with On, or 2 all give false.
  for (const Case& c : cases) EXPECT_EQ(ParseBool(c.value), c.expected) << '"' << c.value << '"';
}

TEST(TextTest, LeadingNumbers) {
  EXPECT_EQ(ParseLeadingInt(""), 0);
  EXPECT_EQ(ParseLeadingInt("abc"), 0);
  EXPECT_EQ(ParseLeadingInt("512MB"), 512);
  // Leading blanks and a minus sign are accepted, and parsing stops at the first character that is
  // not a digit.
  EXPECT_EQ(ParseLeadingInt("  -7x"), -7);
  EXPECT_EQ(ParseLeadingUInt("-7"), 0u);
  // A negative value gives 0, and a value too large for 32 bits saturates at 0xFFFFFFFF.
  EXPECT_EQ(ParseLeadingUInt("99999999999999999999999"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseLeadingHex("1F5"), 0x1F5u);
  // Hex digits are accepted in either case, parsing stops at g, and no digits at all gives 0.
  EXPECT_EQ(ParseLeadingHex("f5g"), 0xF5u);
  EXPECT_EQ(ParseLeadingHex("x"), 0u);
}

TEST(TextTest, CaseInsensitiveComparisons) {
  EXPECT_TRUE(EqualsNoCase("RelayCfg", "RELAYCFG"));
  EXPECT_FALSE(EqualsNoCase("abc", "abd"));
  EXPECT_TRUE(StartsWithNoCase("smpp - host", "SMPP - "));
  EXPECT_LT(CompareNoCase("20090101", "20090102"), 0);
  EXPECT_EQ(CompareNoCase("abc", "ABC"), 0);
  // When one string is a prefix of the other, the shorter one sorts first.
  EXPECT_GT(CompareNoCase("abcd", "ABC"), 0);
  EXPECT_EQ(FindNoCase("xx[ErrorDetail]", "[errordetail]"), 2u);
  EXPECT_EQ(FindNoCase("abc", "zz"), std::string_view::npos);
  constexpr size_t kNone = std::string_view::npos;
  struct Case {
    std::string_view hay, needle;
    size_t from, want;
  };
  const Case cases[] = {
      {"aXbxc", "xC", 0, 3},  // the first candidate fails, the second case matches
      {"Mozilla/5.0", "mozilla", 0, 0},
      {"a%20b", "%2", 0, 1},
      {"abcABC", "ABC", 1, 3},
      {"abc", "abc", 1, kNone},
      {"ab", "abc", 0, kNone},
      {"xAa", "aa", 0, 1},
      {"mMm", "Mm", 2, kNone},
      {"abc", "", 2, 2},
      {"abc", "", 4, kNone},
      {"abc", "c", 9, kNone},
  };
  // The search starts at from. Overlapping candidates are tried, so "aa" is found at 1 in "xAa".
  // An empty needle is found at from when from is inside the text (2 in "abc") but not past its
  // end (4). A needle longer than what is left after from gives npos.
  for (const Case& c : cases)
    EXPECT_EQ(FindNoCase(c.hay, c.needle, c.from), c.want) << c.hay << " " << c.needle;
}

TEST(TextTest, HexRoundTripAndErrors) {
  // Built with an explicit length so that the leading zero byte is kept.
  std::string bytes("\x00\x01\xAB\xFF", 4);
  // Encoding gives upper-case digits and decoding accepts lower case; an invalid digit or an odd
  // number of digits gives no value.
  EXPECT_EQ(HexEncode(bytes), "0001ABFF");
  EXPECT_EQ(HexDecode("0001abff"), bytes);
  EXPECT_FALSE(HexDecode("01G2").has_value());
  EXPECT_FALSE(HexDecode("123").has_value());
}

TEST(TextTest, TrimAndSplit) {
  EXPECT_EQ(TrimBlanks("  a b \t\r\n"), "a b");
  // Trailing blanks and control bytes such as 0x01 and 0x1f are removed from the right only.
  EXPECT_EQ(TrimRightControl("abc\x01\x1f "), "abc");
  // Both ',' and ';' split the text, and two separators in a row give an empty part: a, b, empty,
  // c.
  auto parts = Split("a,b;;c", ",;");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], "");
  EXPECT_EQ(parts[3], "c");
}

TEST(TextTest, ExtraItemsOneRuleForEveryReader) {
  struct Case {
    std::string_view extra, name;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"BillingInfo=1; LocalUser=bob; OurMsgId=ABC", "OurMsgId", "ABC"},
      {"BillingInfo=1; LocalUser=bob", "localuser", "bob"},  // names ignore case
      {"OURMSGID=7", "OurMsgId", "7"},
      {"  OurMsgId \t=  A B  ;x=1", "OurMsgId", "A B"},  // blanks around name and value
      {"OurMsgIdX=1", "OurMsgId", std::nullopt},
      {"OurMsgId; OurMsgId=2", "OurMsgId", "2"},  // a piece without '=' is skipped
      {"=1; a=", "a", ""},
      {"a=1; a=2", "a", "1"},  // the first one counts
      {"a=x=y", "a", "x=y"},
      {"", "a", std::nullopt},
  };
  // FindExtraItem splits on ';' and trims blanks around name and value. It compares names without
  // regard to case and skips pieces without '='. The value keeps everything after the first '=',
  // and the first match wins.
  for (const Case& c : cases)
    EXPECT_EQ(FindExtraItem(c.extra, c.name), c.value) << c.extra << " / " << c.name;
  // SplitExtraItems drops empty pieces, pieces without '=' and pieces with an empty name, and
  // keeps the remaining names as written.
  std::vector<ExtraItem> items = SplitExtraItems(" a = 1 ;;noequals; =2; B=3 ");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].value, "1");
  EXPECT_EQ(items[1].name, "B");
  EXPECT_EQ(items[1].value, "3");
}

}  // namespace
}  // namespace kel
