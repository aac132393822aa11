#include "charset/septets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset/gsm_text.h"
#include "platform/text.h"

namespace kel::gsm {
namespace {

std::string Hex(std::string_view s) { return kel::HexEncode(s); }

// Reference packer written bit by bit from the GSM 03.38 description: the
// user data is a bit string, least significant bit first; after a header of
// h octets, (7 - h % 7) % 7 zero fill bits align the first septet.
std::string ReferencePack(const std::string& septets, size_t header_octets) {
  std::vector<int> bits((7 - header_octets % 7) % 7, 0);
  for (char c : septets)
    for (int b = 0; b < 7; ++b) bits.push_back((c >> b) & 1);
  std::string out((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  return out;
}

std::string Septets(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) % 128));
  return s;
}

TEST(SeptetsTest, KnownVector) {
  std::string out;
  PackSeptets("hellohello", 0, &out);
  EXPECT_EQ(Hex(out), "E8329BFD4697D9EC37");
  std::string back;
  EXPECT_EQ(UnpackSeptets(out, 0, &back), 10u);
  EXPECT_EQ(back, "hellohello");
}

TEST(SeptetsTest, HundredSixtySeptetsPackIntoHundredFortyOctets) {
  std::string text = GsmFromUtf8(std::string(160, 'A'));
  std::string packed;
  PackSeptets(text, 0, &packed);
  EXPECT_EQ(packed.size(), 140u);
  std::string back;
  EXPECT_EQ(UnpackSeptets(packed, 0, &back), 160u);
  EXPECT_EQ(back, text);
}

TEST(SeptetsTest, FillBitsForHeaderLengthsZeroToSeven) {
  for (size_t header = 0; header <= 7; ++header) {
    unsigned phase = FillPhase(header);
    for (size_t n : {1u, 2u, 6u, 7u, 8u, 9u, 15u, 16u, 153u}) {
      std::string septets = Septets(n);
      // Septet counts that leave exactly seven spare bits get a space there,
      // which the plain bit string does not have.
      std::string expected = ReferencePack(septets, header);
      if ((FillBits(phase) + 7 * n) % 8 == 1) expected.back() |= 0x40;
      std::string packed;
      PackSeptets(septets, phase, &packed);
      ASSERT_EQ(Hex(packed), Hex(expected)) << "header " << header << ", " << n << " septets";
      std::string back;
      UnpackSeptets(packed, phase, &back);
      if (back.size() == n + 1) {
        EXPECT_EQ(back.back(), 0x20) << "header " << header << ", " << n;
        back.pop_back();
      }
      EXPECT_EQ(Hex(back), Hex(septets)) << "header " << header << ", " << n << " septets";
    }
  }
}

TEST(SeptetsTest, SevenSeptetsLeaveASpaceNotAnAt) {
  std::string packed;
  PackSeptets("ABCDEFG", 0, &packed);
  ASSERT_EQ(packed.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(packed[6]) & 0xFE, 0x40);
  std::string back;
  EXPECT_EQ(UnpackSeptets(packed, 0, &back), 8u);
  EXPECT_EQ(back, "ABCDEFG ");
}

TEST(SeptetsTest, ZeroPaddingOnAGroupBoundaryIsDropped) {
  // Seven septets packed by a peer that leaves the spare bits zero.
  std::string packed = ReferencePack("ABCDEFG", 0);
  std::string back;
  EXPECT_EQ(UnpackSeptets(packed, 0, &back), 7u);
  EXPECT_EQ(back, "ABCDEFG");
  // A real "@" inside the text stays.
  std::string with_at, at;
  PackSeptets(std::string("A\0B", 3), 0, &with_at);
  UnpackSeptets(with_at, 0, &at);
  EXPECT_EQ(Hex(at), "410042");
}

TEST(SeptetsTest, PhaseSixSkipsExactlyOneFillBit) {
  // After a 6-octet header one fill bit precedes the first septet.
  std::string packed("\x82", 1);  // 1000 0010: fill bit 0, then septet 0x41
  std::string back;
  EXPECT_EQ(UnpackSeptets(packed, 6, &back), 1u);
  EXPECT_EQ(back, "A");
}

TEST(SeptetsTest, HexFormsAndLimits) {
  std::string hex;
  PackSeptetsHex("hellohello", 0, &hex);
  EXPECT_EQ(hex, "E8329BFD4697D9EC37");
  std::string back;
  EXPECT_EQ(UnpackSeptetsHex("e8329bfd4697d9ec37", 0, &back, 5), 5u);
  EXPECT_EQ(back, "hello");
  back.clear();
  UnpackSeptetsHex("E8Z2", 0, &back);  // a non-hex digit reads as 0
  EXPECT_EQ(Hex(back), "6805");
  std::string none;
  PackSeptets("", 3, &none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kel::gsm
