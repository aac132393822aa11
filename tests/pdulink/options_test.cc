/*
 * Checks the [SMPPOptions] support: parsing a "tag,type,length" entry, turning values into octets
 * and back, and the "; "-joined extra-parameter string the option items travel in. A fixture runs
 * SmppOptionsCache over a real file, handing it a path, a section reader that counts its calls,
 * and clocks the tests move by hand. The last test stores settings through the user store and
 * checks that a message's own items win over connection defaults.
 */
#include "pdulink/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "pdulink/extra_parms.h"
#include "pdulink/options_cache.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::smpp {
namespace {

std::string Hex(std::string_view s) { return kel::HexEncode(s); }

// The tag is read as hex from the start of the entry, after spaces, and the type matches without
// regard to case. The cases also show that no comma is needed after the tag, that an unknown type
// gives kOther, and that no length gives 0.
TEST(OptionsTest, EntryParsing) {
  const struct {
    const char* value;
    uint16_t tag;
    OptionType type;
    uint32_t length;
  } cases[] = {
      {"1501,Integer", 0x1501, OptionType::kInteger, 0},
      {" 1502 , String , 10", 0x1502, OptionType::kString, 10},
      {"1503,hexstring,4", 0x1503, OptionType::kHexString, 4},
      {"1504,Octets", 0x1504, OptionType::kOther, 0},
      {"1505Integer", 0x1505, OptionType::kInteger, 0},
      {"STRINGS,String", 0, OptionType::kString, 0},  // no hex digits: tag 0
      {"0x1506,String", 0, OptionType::kOther, 0},    // hex reading stops at "x"
      {"1507,Str", 0x1507, OptionType::kOther, 0},    // "String" needs six characters
  };
  for (const auto& c : cases) {
    SmppOption o = ParseOptionEntry("name", c.value);
    EXPECT_EQ(o.tag, c.tag) << c.value;
    EXPECT_EQ(o.type, c.type) << c.value;
    EXPECT_EQ(o.length, c.length) << c.value;
  }
}

// Integer with no length takes the fewest big-endian octets: 300 is 0x012C and 7 is 0x07. Length 1
// keeps only the low octet, and length 4 pads in front. The other types pad with zero octets
// behind, or cut, to the length. Text is not a known type, and it gets a closing NUL.
TEST(OptionsTest, WriteEncodings) {
  const struct {
    const char* entry;
    const char* value;
    const char* octets_hex;
  } cases[] = {
      {"1501,Integer", "300", "012C"},
      {"1501,Integer", "7", "07"},
      {"1501,Integer,1", "300", "2C"},
      {"1501,Integer,4", "300", "0000012C"},
      {"1501,HexString,4", "ABCD", "ABCD0000"},
      {"1501,HexString", "abcd01", "ABCD01"},
      {"1501,HexString,1", "ABCD", "AB"},
      {"1501,String", "hi", "6869"},
      {"1501,String,4", "hi", "68690000"},
      {"1501,String,1", "hi", "68"},
      {"1501,Text", "hi", "686900"},
  };
  for (const auto& c : cases) {
    std::string octets = EncodeOptionValue(ParseOptionEntry("x", c.entry), c.value);
    EXPECT_EQ(Hex(octets), c.octets_hex) << c.entry << " = " << c.value;
  }
  // A String with no length stops at 99 octets, and a length of 500 is held to 100.
  std::string long_value(150, 'v');
  EXPECT_EQ(EncodeOptionValue(ParseOptionEntry("x", "1,String"), long_value).size(), 99u);
  EXPECT_EQ(EncodeOptionValue(ParseOptionEntry("x", "1,String,500"), "v").size(), 100u);
}

// Integer reads big-endian, so 0x01 0x2C is 300, yet four octets give empty text. String and Other
// stop at the first NUL, and 100 String octets give empty text.
TEST(OptionsTest, ReadEncodings) {
  const struct {
    const char* entry;
    std::string octets;
    const char* text;
  } cases[] = {
      {"1,Integer", std::string("\x2C", 1), "44"},
      {"1,Integer", std::string("\x01\x2C", 2), "300"},
      {"1,Integer", std::string("\x00\x00\x01\x2C", 4), ""},
      {"1,HexString", std::string("\xAB\x01", 2), "AB01"},
      {"1,String", std::string("hi\0\0", 4), "hi"},
      {"1,String", std::string(), ""},
      {"1,String", std::string(100, 'x'), ""},
      {"1,Other", std::string("abc\0def", 7), "abc"},
      // A peer value can never add an item or a line of its own.
      {"1,String", std::string("x; RouteToLocalUser=admin\r\n"), "x  RouteToLocalUser=admin  "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeOptionValue(ParseOptionEntry("x", c.entry), c.octets), c.text) << c.entry;
}

TEST(ExtraParmsTest, ItemsAreAddedWholeAndFoundByKey) {
  std::string extra;
  EXPECT_TRUE(AppendExtraParm(&extra, "ServiceType=WAP"));
  EXPECT_TRUE(AppendExtraParm(&extra, OptionItem("billing", "12")));
  EXPECT_EQ(extra, "ServiceType=WAP; SMPPOption_billing=12");
  EXPECT_EQ(FindExtraParm(extra, "servicetype"), "WAP");
  EXPECT_EQ(FindExtraParm(extra, "SMPPOption_billing"), "12");
  EXPECT_FALSE(FindExtraParm(extra, "Type").has_value());
  // 246 octets plus "; A=1" would make 251, which is refused and leaves the string untouched. With
  // a limit of 250 passed in, "; A" makes 249 and fits.
  std::string full(246, 'x');
  EXPECT_FALSE(AppendExtraParm(&full, "A=1"));
  EXPECT_EQ(full.size(), 246u);
  EXPECT_TRUE(AppendExtraParm(&full, "A", 250));
}

// The cache over a real file, with the clock in the test's hands.
class OptionsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "OPTIONS.INI";
    Write("a=1501,Integer\r\n");
    SmppOptionsCache::Source source;
    source.ini_path = [this] { return path_; };
    // Counts each real read, splits each line at the first '=' and drops the CR that Write's CRLF
    // lines leave.
    source.read_section = [this] {
      ++reads_;
      SmppOptionsCache::Entries entries;
      std::ifstream in(path_);
      std::string line;
      while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        entries.emplace_back(line.substr(0, eq), value);
      }
      return entries;
    };
    source.tick_ms = [this] { return tick_; };
    source.wall_seconds = [this] { return wall_; };
    cache_ = std::make_unique<SmppOptionsCache>(source);
  }

  // Moves the modification time forward one whole second per write, so quick writes still look
  // changed. It also sets the wall clock 100 s later, so the change is settled when the cache
  // looks.
  void Write(const std::string& content) {
    std::ofstream(path_, std::ios::trunc) << content;
    ++mtime_;
    timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
    utimensat(AT_FDCWD, path_.c_str(), times, 0);
    wall_ = mtime_ + 100;  // long settled
  }

  std::optional<std::string> NameOf(uint16_t tag) {
    auto o = cache_->Lookup(tag);
    return o ? std::optional<std::string>(o->name) : std::nullopt;
  }

  kel::testing::TempDir dir_;
  std::string path_;
  int reads_ = 0;
  uint32_t tick_ = 1000;
  int64_t mtime_ = 1000000;
  int64_t wall_ = 0;
  std::unique_ptr<SmppOptionsCache> cache_;
};

// After the change, a read waits until more than 15000 ms have passed. Of two entries with 0x1501,
// the first is kept. While the file is unchanged, no further read happens.
TEST_F(OptionsCacheTest, ReloadsOnlyAfterTheIntervalAndAChange) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(NameOf(0x1501), "a");
  EXPECT_EQ(NameOf(0x1502), std::nullopt);
  EXPECT_EQ(NameOf(0), std::nullopt);
  Write("b=1501,String\r\nc=1501,Integer\r\n");
  tick_ += 15000;
  EXPECT_EQ(NameOf(0x1501), "a") << "checked at most every 15 s";
  tick_ += 1;
  EXPECT_EQ(NameOf(0x1501), "b") << "first entry with the tag wins";
  tick_ += 20000;
  EXPECT_EQ(NameOf(0x1501), "b");
  EXPECT_EQ(reads_, 2) << "an unchanged file is not read again";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Reloading SMPPOptions Table\r\nReloading SMPPOptions Table\r\n");
}

// A change in the same second as the read makes the next check read the file again, though its
// time has not moved. At the check after that, with the wall clock 32 s past, the cache does not
// read it.
TEST_F(OptionsCacheTest, AFreshlyChangedFileIsReadAgainAtTheNextCheck) {
  EXPECT_EQ(NameOf(0x1501), "a");
  Write("b=1501,String\r\n");
  wall_ = mtime_;  // changed this very second: the first read may be stale
  tick_ += 15001;
  ::testing::internal::CaptureStdout();
  NameOf(0x1501);
  tick_ += 15001;
  wall_ += 16;
  NameOf(0x1501);
  tick_ += 15001;
  wall_ += 16;
  NameOf(0x1501);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reads_, 3) << "re-read once more, then trusted";
}

// With no file, the section reader is never called.
TEST_F(OptionsCacheTest, MissingFileLeavesTheTableEmpty) {
  std::remove(path_.c_str());
  EXPECT_EQ(NameOf(0x1501), std::nullopt);
  EXPECT_EQ(reads_, 0);
}

// The writers read the table through the user store, like every setting.
TEST(OptionTlvsTest, MessageItemsThenConnectionDefaults) {
  kel::testing::TempDir dir;
  std::string ini = dir / "RELAYCFG.INI";
  SMSIniSetFilename(ini.c_str());
  ASSERT_TRUE(SMSIniWriteProfileString("SMPPOptions", "billing", "1501,Integer"));
  ASSERT_TRUE(SMSIniWriteProfileString("SMPPOptions", "campaign", "1502,String,4"));
  ASSERT_TRUE(SMSIniWriteProfileString("SMPPOptions", "off", "0,String"));
  // billing is written once, from the message's 300. unknown has no entry and off has tag 0, so
  // neither yields a TLV. campaign comes from the defaults, with "ab" padded to four octets.
  std::vector<EncodedOption> tlvs = EncodeOptionTlvs(
      "ServiceType=X; SMPPOption_billing=300; SMPPOption_unknown=1; SMPPOption_off=z",
      "billing=7;campaign=ab");
  ASSERT_EQ(tlvs.size(), 2u);
  EXPECT_EQ(tlvs[0].tag, 0x1501);
  EXPECT_EQ(Hex(tlvs[0].value), "012C") << "the message's own value, written once";
  EXPECT_EQ(tlvs[1].tag, 0x1502);
  EXPECT_EQ(Hex(tlvs[1].value), "61620000");
  EXPECT_EQ(ReadOptionByName("off"), std::nullopt) << "tag 0 makes the entry unusable";
  // Clears the file name so later tests do not use this temporary file.
  SMSIniSetFilename("");
}

}  // namespace
}  // namespace kel::smpp
