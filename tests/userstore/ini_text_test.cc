// INI parsing and line-preserving edits, without files.

#include "userstore/ini_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace userstore::ini {
namespace {

// Parses text, builds the lookup data and returns a copy of the value, or nullopt when the section
// or key has none.
std::optional<std::string> Lookup(std::string_view text, std::string_view section,
                                  std::string_view key) {
  auto data = IniData::Build(ParseLines(text));
  const std::string* v = data->Find(section, key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(IniTextTest, LookupFollowsProfileFileRules) {
  // Mixed line ends on purpose: CR LF, LF and a lone CR.
  const std::string text =
      "\xEF\xBB\xBF"
      "orphan=before any section\r\n"
      "[RelayCfg]\r\n"
      "  WebPort =  8800  \n"
      "Quoted=\"  padded \"\r"
      "Single='x'\r\n"
      "Mixed=\"left'\n"
      "Empty=\n"
      "Equation=a=b=c\n"
      ";Commented=1\n"
      "  ; Indented=1\n"
      "not an entry\n"
      "webport=9999\n"
      "[ Spaced Name ]\n"
      "k=v\n"
      "[RELAYCFG]\n"
      "OnlyInSecond=1\n"
      "[Open\n"
      "a=1\n";
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"RELAYCFG", "WEBPORT", "8800"},  // case ignored, blanks trimmed, first key wins
      {"relaycfg", "webport", "8800"},
      {"RelayCfg", "Quoted", "  padded "},  // one pair of quotes removed, inner blanks kept
      {"RelayCfg", "Single", "x"},
      {"RelayCfg", "Mixed", "\"left'"},   // unmatched quotes stay
      {"RelayCfg", "Empty", ""},          // present but empty is not the default
      {"RelayCfg", "Equation", "a=b=c"},  // the first '=' separates
      {"RelayCfg", "Commented", std::nullopt},
      {"RelayCfg", "; Indented", std::nullopt},
      {"RelayCfg", "not an entry", std::nullopt},
      {"RelayCfg", "OnlyInSecond", std::nullopt},  // a duplicate section is invisible
      {"spaced name", "K", "v"},
      {"Open", "a", "1"},  // a header without ']' still opens a section
      {"", "orphan", std::nullopt},
      {"Missing", "k", std::nullopt},
  };
  // Each case parses the text again, so no lookup depends on another.
  for (const Case& c : cases) {
    EXPECT_EQ(Lookup(text, c.section, c.key), c.value) << "[" << c.section << "] " << c.key;
  }
  auto data = IniData::Build(ParseLines(text));
  // Section names keep their first spelling with the blanks trimmed, in file order; the second
  // [RELAYCFG] is not listed.
  EXPECT_EQ(data->SectionNames(), (std::vector<std::string>{"RelayCfg", "Spaced Name", "Open"}));
  const auto* entries = data->Section("relaycfg");
  ASSERT_NE(entries, nullptr);
  // Six entries: WebPort, Quoted, Single, Mixed, Empty and Equation; the later "webport=9999" is
  // dropped because the first key wins, and comment and non-entry lines never count.
  ASSERT_EQ(entries->size(), 6u);
  // The first entry keeps the key's spelling from the file and its trimmed value.
  EXPECT_EQ((*entries)[0], (std::pair<std::string, std::string>{"WebPort", "8800"}));
}

// LF line ends, a ';' that is part of a value, blank lines and a trailing comment: text that every
// edit must give back unchanged apart from the line it targets.
const char kSample[] =
    "; gateway settings\n"
    "[RELAYCFG]\n"
    "Debug = Yes   ; not a comment, part of the value\n"
    "WebPort=8800\n"
    "\n"
    "[Inbound SMS Routing]\n"
    "alice=+4411\n"
    "\n"
    "; trailing comment\n";

// Each edit must change only its own lines, and all lines come back with CR LF.
TEST(IniTextTest, EditsKeepEveryOtherLine) {
  struct Case {
    const char* name;
    std::function<bool(std::vector<Line>*)> edit;
    bool changed;
    const char* expected;
  } cases[] = {
      {"replace keeps the administrator's key spelling",
       [](auto* l) { return SetValue(l, "relaycfg", "WEBPORT", "9000"); }, true,
       "; gateway settings\r\n[RELAYCFG]\r\nDebug = Yes   ; not a comment, part of the value\r\n"
       "WebPort=9000\r\n\r\n[Inbound SMS Routing]\r\nalice=+4411\r\n\r\n; trailing comment\r\n"},
      {"new key goes after the section's last entry, before the blank line",
       [](auto* l) { return SetValue(l, "RELAYCFG", "SMPPPort", "2775"); }, true,
       "; gateway settings\r\n[RELAYCFG]\r\nDebug = Yes   ; not a comment, part of the value\r\n"
       "WebPort=8800\r\nSMPPPort=2775\r\n\r\n[Inbound SMS Routing]\r\nalice=+4411\r\n\r\n"
       "; trailing comment\r\n"},
      {"new section is appended",
       [](auto* l) { return SetValue(l, "SDKLink", "+4412", "10.0.0.1:5000"); }, true,
       "; gateway settings\r\n[RELAYCFG]\r\nDebug = Yes   ; not a comment, part of the value\r\n"
       "WebPort=8800\r\n\r\n[Inbound SMS Routing]\r\nalice=+4411\r\n\r\n; trailing comment\r\n"
       "\r\n[SDKLink]\r\n+4412=10.0.0.1:5000\r\n"},
      {"same value leaves the line as written",
       [](auto* l) {
         // The value passed is exactly the stored value, the text after "= " to the end of the
         // line, so nothing changes and SetValue returns false.
         return SetValue(l, "RELAYCFG", "debug", "Yes   ; not a comment, part of the value");
       },
       false, nullptr},
      {"delete key", [](auto* l) { return DeleteKey(l, "Inbound SMS Routing", "ALICE"); }, true,
       "; gateway settings\r\n[RELAYCFG]\r\nDebug = Yes   ; not a comment, part of the value\r\n"
       "WebPort=8800\r\n\r\n[Inbound SMS Routing]\r\n\r\n; trailing comment\r\n"},
      {"delete absent key changes nothing",
       [](auto* l) { return DeleteKey(l, "RELAYCFG", "Nope"); }, false, nullptr},
      {"delete section takes its lines up to the next section",
       [](auto* l) { return DeleteSection(l, "relaycfg"); }, true,
       "; gateway settings\r\n[Inbound SMS Routing]\r\nalice=+4411\r\n\r\n; trailing comment\r\n"},
  };
  // Each case starts from a fresh parse of kSample, so the edits do not pile up.
  for (const Case& c : cases) {
    std::vector<Line> lines = ParseLines(kSample);
    EXPECT_EQ(c.edit(&lines), c.changed) << c.name;
    // A null expectation means only the returned flag is checked.
    if (c.expected) {
      EXPECT_EQ(Serialize(lines), c.expected) << c.name;
    }
  }
}

TEST(IniTextTest, DeleteSectionRemovesDuplicatesToo) {
  // [a] matches [A] ignoring case, so both of its blocks go and only [B] stays.
  std::vector<Line> lines = ParseLines("[A]\nx=1\n[B]\ny=2\n[a]\nz=3\n");
  EXPECT_TRUE(DeleteSection(&lines, "A"));
  EXPECT_EQ(Serialize(lines), "[B]\r\ny=2\r\n");
}

// Reading trims blanks and strips one pair of matching quotes, so values like these only read back
// unchanged if the writer protects them.
TEST(IniTextTest, WrittenValuesReadBackExactly) {
  const char* values[] = {"plain",      "",         " leading", "trailing ", "\t tabbed \t",
                          "\"quoted\"", "'single'", "a\"b",     "\"",        "x = y ; z"};
  for (const char* value : values) {
    std::vector<Line> lines;
    // Starting from no lines, SetValue creates the section and the key.
    SetValue(&lines, "S", "k", value);
    auto data = IniData::Build(ParseLines(Serialize(lines)));
    const std::string* got = data->Find("s", "K");
    ASSERT_NE(got, nullptr) << value;
    EXPECT_EQ(*got, value);
  }
}

TEST(IniTextTest, ChecksRefuseTextThatWouldChangeTheStructure) {
  EXPECT_TRUE(CheckSection("Modem - COM1").ok());
  EXPECT_TRUE(CheckKey("Route1").ok());
  // ';', '=' and brackets inside a value do not change the structure, so they are accepted.
  EXPECT_TRUE(CheckValue("a;b=c [d]").ok());
  // A section name must not be empty or blank, and must contain no ']' or line break.
  for (const char* bad : {"", "  ", "a]b", "a\nb", "a\rb"})
    EXPECT_FALSE(CheckSection(bad).ok()) << bad;
  // A key must not be empty or blank, must contain no '=' or line break, and must not start with
  // ';' or '[', even after blanks.
  for (const char* bad : {"", " ", "k=v", "k\nv", ";k", "[k", " ;k"})
    EXPECT_FALSE(CheckKey(bad).ok()) << bad;
  // A value with any line break is refused, whether CR LF, LF or a lone CR.
  for (const char* bad : {"a\r\n[RELAYCFG]\r\nAdminUser=x", "a\nb", "a\rb"})
    EXPECT_FALSE(CheckValue(bad).ok()) << bad;
  // The explicit length 3 keeps the NUL that a C string would end at, and a value holding it is
  // refused.
  EXPECT_FALSE(CheckValue(std::string_view("a\0b", 3)).ok());
}

}  // namespace
}  // namespace userstore::ini
