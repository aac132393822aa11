/*
 * Tests the conversions between UTF-8 and the GSM 7-bit alphabet, Windows-1252, IA5 and UCS-2, and
 * the sorting of data coding scheme values into coding classes. The GSM tests prove that each
 * table entry round-trips, that characters outside the tables are substituted, and that an output
 * limit never splits an escape pair. They also check that RoundTripsThroughGsm agrees with an
 * actual conversion there and back. The other tests pin down how each codec handles unmappable,
 * truncated and surrogate input and its length limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset/cp1252.h"
#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/ia5.h"
#include "charset/ucs2.h"
#include "platform/text.h"

namespace kel::gsm {
namespace {

// Comparing hex rather than raw bytes makes a mismatch in zero or control octets readable in the
// failure message.
std::string Hex(std::string_view s) { return kel::HexEncode(s); }
// Codes passed here are 0..127, so the cast to char keeps the value.
std::string Septet(int code) { return std::string(1, static_cast<char>(code)); }

TEST(GsmTextTest, WholeBasicTableRoundTrips) {
  // A round trip back to the single septet for every code proves that no two basic codes share one
  // UTF-8 character.
  for (int code = 0; code < 128; ++code) {
    if (code == kEscape) continue;
    std::string utf8 = GsmToUtf8(Septet(code));
    EXPECT_EQ(Hex(GsmFromUtf8(utf8)), Hex(Septet(code))) << "GSM code " << code << " -> " << utf8;
  }
}

TEST(GsmTextTest, WholeExtensionTableRoundTrips) {
  const struct {
    int code;
    const char* utf8;
  } extension[] = {
      {0x14, "^"}, {0x28, "{"}, {0x29, "}"}, {0x2F, "\\"},           {0x3C, "["},
      {0x3D, "~"}, {0x3E, "]"}, {0x40, "|"}, {0x65, "\xE2\x82\xAC"},
  };
  for (const auto& e : extension) {
    // Each extension character is two septets: the escape, then the table code.
    std::string pair = Septet(kEscape) + Septet(e.code);
    EXPECT_EQ(GsmToUtf8(pair), e.utf8);
    EXPECT_EQ(Hex(GsmFromUtf8(e.utf8)), Hex(pair)) << e.utf8;
  }
  // Codes without an extension character, and an escape at the very end.
  EXPECT_EQ(GsmToUtf8(Septet(kEscape) + Septet(0x41)), "-");
  EXPECT_EQ(GsmToUtf8("A" + Septet(kEscape)), "A-");
}

TEST(GsmTextTest, CharactersMapToTheirSeptets) {
  const struct {
    const char* utf8;
    const char* septets_hex;
  } cases[] = {
      {"@\xC2\xA3$\xC2\xA5", "00010203"},  // @ £ $ ¥
      {"\xE2\x82\xAC", "1B65"},            // euro: two septets
      {"[", "1B3C"},                       // two septets
      {"\xC3\x80", "41"},                  // À sent as A
      {"\xC3\xA4", "7B"},                  // ä
      {"\xE4\xB8\xAD", "2D"},              // a Chinese character
      {"\xCE\x94\xCE\xA9", "1015"},        // Greek Delta, Omega
      {"\xF0\x9F\x98\x80", "2D"},          // emoji
      {"\xF0\x90\x81\x81", "2D"},          // a 4-octet character never aliases 'A'
      {"ab\xC3", "61622D"},                // text ends inside a sequence
      {"a\x80\x62", "611B6562"},           // a stray Windows-1252 euro octet
      {"`_", "2711"},
  };
  // Characters outside both tables come out as septet 2D. The stray 0x80 octet, which is not valid
  // UTF-8, yields 1B65, the same pair as the euro above.
  for (const auto& c : cases) EXPECT_EQ(Hex(GsmFromUtf8(c.utf8)), c.septets_hex) << Hex(c.utf8);
}

TEST(GsmTextTest, MaximumNeverSplitsAnEscapePair) {
  // With a limit of 4, "abc" plus the two-septet euro would need 5, so the whole pair is dropped
  // rather than leaving a lone escape.
  EXPECT_EQ(Hex(GsmFromUtf8("abc\xE2\x82\xAC", 4)), "616263");
  EXPECT_EQ(Hex(GsmFromUtf8("abc\xE2\x82\xAC", 5)), "6162631B65");
  std::string long_text(5000, 'x');
  EXPECT_EQ(GsmFromUtf8(long_text).size(), kMaxSeptets);
  EXPECT_EQ(GsmFromUtf8(long_text, 0).size(), kMaxSeptets) << "0 means the usual capacity";
}

// For every text and limit, RoundTripsThroughGsm must give the same answer as actually converting
// there and back. The list covers an embedded zero, empty text, a cut-off sequence, and lengths
// at, one under (ending in a two-septet brace) and one over kMaxSeptets.
TEST(GsmTextTest, RoundTripsThroughGsmAgreesWithConvertingBackAndForth) {
  std::vector<std::string> texts = {"Benchmark message",
                                    "a`b",
                                    std::string("x\0y", 3),
                                    "price 5\xE2\x82\xAC",
                                    "\xC3\x80"
                                    "B",
                                    "{[~]}|^\\",
                                    "tab\there",
                                    "",
                                    "abc\xE2\x82",
                                    std::string(kMaxSeptets, 'a'),
                                    std::string(kMaxSeptets - 1, 'a') + "{",
                                    std::string(kMaxSeptets + 1, 'a')};
  // Every single-octet text from 1 to 127 is added as well.
  for (int c = 1; c < 128; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  for (const std::string& t : texts) {
    for (size_t max : {size_t{0}, size_t{3}, kMaxSeptets}) {
      bool want = GsmToUtf8(GsmFromUtf8(t, max)) == t;
      EXPECT_EQ(RoundTripsThroughGsm(t, max), want) << Hex(t.substr(0, 20)) << " max " << max;
    }
  }
}

TEST(GsmTextTest, HighBitOctetsAreSkippedWhenReading) {
  // Octets with the high bit set are not septets and are dropped, so "A", 0x80, "B" reads as "AB".
  EXPECT_EQ(GsmToUtf8("A\x80\x42"), "AB");
  EXPECT_EQ(GsmToUtf8(Septet(0x00) + Septet(0x11) + Septet(0x24)), "@_\xC2\xA4");
}

TEST(Cp1252Test, EveryOctetRoundTripsThroughUtf8) {
  for (int octet = 1; octet < 256; ++octet) {
    std::string one(1, static_cast<char>(octet));
    std::string utf8 = Utf8FromCp1252(one);
    EXPECT_EQ(Hex(Utf8ToCp1252(utf8)), Hex(one)) << "octet " << octet;
  }
  EXPECT_EQ(Utf8FromCp1252("\x80\x99\xE9"), "\xE2\x82\xAC\xE2\x84\xA2\xC3\xA9");
}

TEST(Cp1252Test, UnmappableCharactersAndLimits) {
  EXPECT_EQ(Utf8ToCp1252("a\xE4\xB8\xAD\x62"), "a?b");
  EXPECT_EQ(Utf8ToCp1252("x\xC3"), "x-");
  EXPECT_EQ(Utf8ToCp1252("abcdef", 3), "abc");
  // A two-octet character that would not fit is left out whole.
  EXPECT_EQ(Utf8FromCp1252("a\xE9", 2), "a");
  EXPECT_EQ(Utf8FromCp1252(std::string("ab\0cd", 5)), "ab");
}

TEST(Ia5Test, AsciiPassesAccentsFold) {
  // Accented letters fold to their base letter; characters with no fold become '-', both when
  // writing and when reading IA5.
  EXPECT_EQ(Utf8ToIa5("Caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m \xE2\x82\xAC"), "Cafe Angstrom -");
  EXPECT_EQ(Ia5ToUtf8("Hello \xE9!"), "Hello -!");
}

TEST(Ucs2Test, BigEndianWithSurrogatePairs) {
  EXPECT_EQ(Hex(Utf8ToUcs2("A\xE2\x82\xAC")), "004120AC");
  EXPECT_EQ(Hex(Utf8ToUcs2("\xF0\x9F\x98\x80")), "D83DDE00");
  EXPECT_EQ(Ucs2ToUtf8(std::string("\xD8\x3D\xDE\x00\x00\x41", 6)), "\xF0\x9F\x98\x80\x41");
  // A lone low surrogate yields the three-octet output, and the odd trailing octet yields nothing.
  EXPECT_EQ(Ucs2ToUtf8(std::string("\xDE\x00\x00", 3)), "\xEF\xBF\xBD") << "lone surrogate";
  // A limit too small for both halves of a surrogate pair gives empty output rather than half a
  // pair.
  EXPECT_EQ(Utf8ToUcs2("\xF0\x9F\x98\x80", 1), "") << "a pair is never split";
}

TEST(DcsTest, CodingClasses) {
  const struct {
    int dcs;
    bool gsm;
    bool ucs2;
  } cases[] = {{0x00, true, false},  {0x01, true, false}, {0x03, true, false}, {0x04, false, false},
               {0x08, false, true},  {0x0C, true, false}, {0x10, true, false}, {0x18, false, true},
               {0x40, false, false}, {0xC0, true, false}, {0xDF, true, false}, {0xE0, false, true},
               {0xEF, false, true},  {0xF0, true, false}, {0xF3, true, false}, {0xF4, false, false},
               {0xF5, false, false}, {0xF8, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsGsmDefaultCoding(static_cast<uint8_t>(c.dcs)), c.gsm) << c.dcs;
    EXPECT_EQ(IsUcs2Coding(static_cast<uint8_t>(c.dcs)), c.ucs2) << c.dcs;
  }
  // Outbound and inbound normalization each map some values and leave others unchanged, for
  // example 20 and 8.
  EXPECT_EQ(NormalizeOutboundDcs(16), 0xF0);
  EXPECT_EQ(NormalizeOutboundDcs(19), 0xF3);
  EXPECT_EQ(NormalizeOutboundDcs(25), 0x08);
  EXPECT_EQ(NormalizeOutboundDcs(20), 20);
  EXPECT_EQ(NormalizeInboundDcs(1), 0);
  EXPECT_EQ(NormalizeInboundDcs(2), 4);
  EXPECT_EQ(NormalizeInboundDcs(8), 8);
}

}  // namespace
}  // namespace kel::gsm
