/*
 * Tests DebugLog, the file-and-stderr logger. A fake wall clock and a temporary directory, reached
 * through the function pointer given to the log, make its output exact. Plain lines carry a time
 * and a function name. Socket lines also carry the handle in hex and the peer address. DumpPacket
 * writes a length line, hex lines with a text column, and a decoded line, with any bind password
 * masked. The tests also cover backup rotation on the first write and at a new day, a missing
 * directory, and the RELAY_CONSOLE switch.
 */
#include "pdulink/debug_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/pdu_dump.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel::smpp {
namespace {

// Local times the fake wall clock returns; the tests step through days.
int64_t g_now = 0;
// 250 is the millisecond part of every time in these tests, which is why each line shows ":250".
WallTime FakeWall() { return WallTime{g_now, 250}; }

std::string g_dir;
// The log asks for its directory through this function on each write, so a test can change g_dir
// afterwards, as MissingDirectoryOnlySkipsTheFile does.
std::string TestDir() { return g_dir; }

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dir = dir_.path();
    g_now = FromLocal(2024, 3, 1, 10, 20, 30);
    // The fake clock stays installed until TearDown resets it with nullptr. Without that reset,
    // later tests would read g_now.
    SetWallClockForTesting(&FakeWall);
    // The stderr copy starts off, so only the tests that turn it on see stderr output.
    log_.SetStderrCopy(false);
  }
  void TearDown() override { SetWallClockForTesting(nullptr); }

  std::string Read(const std::string& name) {
    std::string content;
    (void)fs::ReadFile(dir_ / name, &content);
    return content;
  }

  kel::testing::TempDir dir_;
  // Declared after dir_, so the directory exists before the log is built.
  DebugLog log_{&TestDir};
};

TEST_F(DebugLogTest, LineFormAndDebugMode) {
  log_.Write("SMPPConnect", "not in debug mode");
  // Outside debug mode a write does not even create the file.
  EXPECT_FALSE(fs::Exists(dir_ / "SMPPDEBUG.LOG"));
  log_.SetEnabled(true);
  log_.Write("SMPPConnect", "Exiting");
  log_.Write("ConnectToServer", "Connected to smsc (10.0.0.1:2775)");
  EXPECT_EQ(Read("SMPPDEBUG.LOG"),
            "10:20:30:250 SMPPConnect:  Exiting\r\n"
            "10:20:30:250 ConnectToServer:  Connected to smsc (10.0.0.1:2775)\r\n");
}

// Plain lines reach stderr in debug mode or with the console copy, never
// otherwise (a busy link writes one per answered submit).
TEST_F(DebugLogTest, StderrCopyOnlyInDebugModeOrWithTheConsoleCopy) {
  struct Case {
    bool debug_mode;
    bool console_copy;
    const char* expected;
  };
  // Only the case with both switches off writes nothing to stderr. The stderr form has no
  // timestamp and uses one blank after the colon.
  const Case cases[] = {
      {false, false, ""},
      {true, false, "CheckSmppSubmitAsyncQ: Mark submit as complete\n"},
      {false, true, "CheckSmppSubmitAsyncQ: Mark submit as complete\n"},
      {true, true, "CheckSmppSubmitAsyncQ: Mark submit as complete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug " << c.debug_mode << " console " << c.console_copy);
    log_.SetEnabled(c.debug_mode);
    log_.SetStderrCopy(c.console_copy);
    ::testing::internal::CaptureStderr();
    log_.Write("CheckSmppSubmitAsyncQ", "Mark submit as complete");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(ConsoleRequestedTest, FollowsRelayConsole) {
  const char* saved = getenv("RELAY_CONSOLE");
  std::string restore = saved ? saved : "";
  // "Yes" and "1" turn the console on; "No" and an empty value do not.
  for (auto [value, expected] : {std::pair{"Yes", true}, {"1", true}, {"No", false}, {"", false}}) {
    setenv("RELAY_CONSOLE", value, 1);
    EXPECT_EQ(ConsoleRequested(), expected) << value;
  }
  unsetenv("RELAY_CONSOLE");
  EXPECT_FALSE(ConsoleRequested());
  // Restores the variable as it was before the test, removing it if it was unset.
  if (saved) setenv("RELAY_CONSOLE", restore.c_str(), 1);
}

TEST_F(DebugLogTest, FirstWriteAndNewDayMoveTheLogToBackup) {
  ASSERT_TRUE(fs::ReplaceFile(dir_ / "SMPPDEBUG.LOG", "earlier run\r\n").ok());
  ASSERT_TRUE(fs::ReplaceFile(dir_ / "SMPPDEBUG.LOG.BAK", "older\r\n").ok());
  log_.SetEnabled(true);
  // The first write moves the earlier run's log over the old backup, replacing "older".
  log_.Write("T", "first");
  EXPECT_EQ(Read("SMPPDEBUG.LOG.BAK"), "earlier run\r\n");
  EXPECT_EQ(Read("SMPPDEBUG.LOG"), "10:20:30:250 T:  first\r\n");
  g_now += 3600;
  log_.Write("T", "same day");
  EXPECT_EQ(Read("SMPPDEBUG.LOG.BAK"), "earlier run\r\n");
  // Moving to the next calendar day, even one second past midnight, rotates again. That is why the
  // backup holds both of the first day's lines, including the 11:20:30 one written an hour later.
  g_now = FromLocal(2024, 3, 2, 0, 0, 1);
  log_.Write("T", "next day");
  EXPECT_EQ(Read("SMPPDEBUG.LOG.BAK"), "10:20:30:250 T:  first\r\n11:20:30:250 T:  same day\r\n");
  EXPECT_EQ(Read("SMPPDEBUG.LOG"), "00:00:01:250 T:  next day\r\n");
}

TEST_F(DebugLogTest, MissingDirectoryOnlySkipsTheFile) {
  g_dir = dir_ / "no/such/dir/";
  log_.SetEnabled(true);
  log_.SetStderrCopy(true);
  ::testing::internal::CaptureStderr();
  log_.Write("T", "still on stderr");
  // The file write fails silently, while the stderr copy still appears, in its untimestamped form.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "T: still on stderr\n");
}

class SocketLogTest : public DebugLogTest {
 protected:
  void SetUp() override {
    DebugLogTest::SetUp();
    // A loopback connection, so the peer address is known.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    client_ = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server_ = UniqueFd(accept(listener, nullptr, nullptr));
    close(listener);
    char tag[16];
    // The socket tag is the client handle as 8 uppercase hex digits in parentheses, followed by
    // the peer's address.
    snprintf(tag, sizeof tag, "(%08X) ", static_cast<unsigned>(client_.get()));
    prefix_ = std::string("10:20:30:250 ") + tag + "127.0.0.1 ";
  }
  UniqueFd client_, server_;
  std::string prefix_;
};

TEST_F(SocketLogTest, SocketTaggedLines) {
  log_.WriteForSocket(client_.get(), "WaitForResponseSMPP", "ignored outside debug mode");
  log_.SetEnabled(true);
  log_.WriteForSocket(client_.get(), "WaitForResponseSMPP", "SMPP select timeout");
  // Plain socket lines use "--" where packet dumps use "->" for sent and "<-" for received.
  EXPECT_EQ(Read("SMPPDEBUG.LOG"), prefix_ + "--:  WaitForResponseSMPP:  SMPP select timeout\r\n");
}

TEST_F(SocketLogTest, PacketDump) {
  log_.SetEnabled(true);
  std::string pdu;
  ASSERT_EQ(Encode(BindAccept(cmd::kBindTransceiver, 1, false), &pdu), EncodeError::kNone);
  log_.DumpPacket(PacketDirection::kSent, client_.get(), pdu);
  std::string hex1 = "00 00 00 17 80 00 00 09   00 00 00 00 00 00 00 01 ";
  std::string hex2 = "4B 65 6C 53 4D 53 00 ";
  // Each hex area is padded to 60 columns and followed by an 18-column text column. The header
  // line's octets are all non-printable, so its text column is blank.
  std::string line1 = hex1 + std::string(60 - hex1.size(), ' ') + std::string(18, ' ');
  std::string line2 = hex2 + std::string(60 - hex2.size(), ' ') + "KelSMS" + std::string(12, ' ');
  std::string expected = prefix_ + "->:  23 byte packet\r\n" +  //
                         prefix_ + "->:  " + line1 + "\r\n" +   //
                         prefix_ + "->:  " + line2 + "\r\n" +   //
                         prefix_ +
                         "->:  bind_transceiver_resp(80000009) status=0x00000000 seq=1 "
                         "system_id=\"KelSMS\"\r\n";
  EXPECT_EQ(Read("SMPPDEBUG.LOG"), expected);

  // A fragment (what arrived before a read timed out) is shown in hex only.
  log_.DumpPacket(PacketDirection::kReceived, client_.get(), pdu.substr(0, 5));
  // Only what the fragment added is compared. A fragment gets the length line and the hex lines
  // but no decoded line.
  std::string fragment = Read("SMPPDEBUG.LOG").substr(expected.size());
  EXPECT_EQ(fragment, prefix_ + "<-:  5 byte packet\r\n" + prefix_ +
                          "<-:  " + PacketDumpLine(pdu.substr(0, 5)) + "\r\n");
}

// Hex of a text as the dump shows it: "%02X " groups, with the two-blank
// break after every eighth octet ignored (a secret may straddle it).
std::string HexGroups(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    char group[4];
    std::snprintf(group, sizeof group, "%02X ", c);
    out += group;
  }
  return out;
}

// The dump with its tags removed and its hex lines joined, so a secret that
// crosses a line break is still found.
std::string JoinedHex(const std::string& log) {
  std::string joined;
  // Captures the hex groups of each sent-direction line. The optional two blanks absorb the extra
  // gap after the eighth octet, and the match stops at the padding before the text column.
  std::regex hex_line(R"(->:  ((?:[0-9A-F]{2} (?:  )?)+))");
  for (std::sregex_iterator it(log.begin(), log.end(), hex_line), end; it != end; ++it) {
    std::string groups = (*it)[1];
    groups.erase(std::remove(groups.begin(), groups.end(), ' '), groups.end());
    joined += groups;
  }
  return joined;
}

TEST_F(SocketLogTest, BindPasswordIsMaskedInEveryForm) {
  log_.SetEnabled(true);
  struct Case {
    const char* what;
    std::string pdu;
  };
  BindArgs bind;
  bind.command_id = cmd::kBindTransmitter;
  bind.system_id = "alice";
  bind.password = "Pw9secret";
  std::string whole;
  ASSERT_EQ(Encode(BindRequest(bind), &whole), EncodeError::kNone);
  // A damaged bind whose password runs to the end without its NUL.
  std::string unterminated = whole.substr(0, whole.find("Pw9secret") + 9);
  unterminated[3] = static_cast<char>(unterminated.size());
  for (const Case& c : {Case{"bind", whole}, Case{"unterminated", unterminated}}) {
    SCOPED_TRACE(c.what);
    std::string before = Read("SMPPDEBUG.LOG");
    log_.DumpPacket(PacketDirection::kSent, client_.get(), c.pdu);
    std::string dump = Read("SMPPDEBUG.LOG").substr(before.size());
    // Also no piece of it, in case the text column breaks it across lines.
    for (const char* piece : {"Pw9", "9sec", "cret"})
      EXPECT_EQ(dump.find(piece), std::string::npos) << piece << "\n" << dump;
    std::string hex = JoinedHex(dump);
    std::string secret_hex = HexGroups("Pw9secret");
    secret_hex.erase(std::remove(secret_hex.begin(), secret_hex.end(), ' '), secret_hex.end());
    // The joined hex is searched as well, since masking only the text column would still leave the
    // password readable in hex.
    EXPECT_EQ(hex.find(secret_hex), std::string::npos) << hex;
    // The rest of the PDU is still shown as it travelled.
    EXPECT_NE(dump.find("alice"), std::string::npos) << dump;
    // The system_id and its NUL appear unchanged, immediately followed by masked octets of the
    // password's length.
    EXPECT_NE(hex.find("616C696365002A2A2A2A2A2A2A2A2A"), std::string::npos) << hex;
  }
  std::string log = Read("SMPPDEBUG.LOG");
  EXPECT_NE(log.find("system_id=\"alice\" password=\"****\" system_type=\"\""), std::string::npos)
      << log;
}

TEST(MaskSecretsTest, EveryCutOfABindKeepsItsLengthAndShowsNoPassword) {
  BindArgs bind;
  bind.system_id = "alice";
  bind.password = "Pw9secret";
  std::string whole;
  ASSERT_EQ(Encode(BindRequest(bind), &whole), EncodeError::kNone);
  size_t password_at = whole.find("Pw9secret");
  // Every prefix from zero octets to the whole bind is tried, so the cut falls in the header, in
  // system_id, and at each point inside the password.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    std::string part = whole.substr(0, cut);
    std::string masked = MaskSecrets(part);
    ASSERT_EQ(masked.size(), part.size()) << cut;
    // Only password octets change; whatever of them arrived is hidden.
    for (size_t i = 0; i < part.size(); ++i) {
      // Masking starts only once the 16-octet header is present. With fewer octets nothing marks
      // the bytes as a bind, so they pass unchanged.
      bool in_password = i >= password_at && i < password_at + 9 && cut >= kHeaderLength;
      EXPECT_EQ(masked[i], in_password ? '*' : part[i]) << cut << " at " << i;
    }
  }
  // Other PDUs pass unchanged, whatever their text.
  std::string resp;
  ASSERT_EQ(Encode(BindAccept(cmd::kBindTransceiver, 1, false), &resp), EncodeError::kNone);
  // Only binds are masked. Other PDUs come back byte for byte.
  EXPECT_EQ(MaskSecrets(resp), resp);
}

TEST(PacketDumpLineTest, ColumnsAndPrintableText) {
  std::string line = PacketDumpLine(
      "ABCDEFGH\x01"
      "IJKLMN\x7F");
  // 16 octets fill one full line of 78 columns: 50 hex columns, 10 blanks of padding, then the
  // 18-column text.
  EXPECT_EQ(line.size(), 78u);
  EXPECT_EQ(line.substr(0, 26), "41 42 43 44 45 46 47 48   ");
  EXPECT_EQ(line.substr(26, 24), "01 49 4A 4B 4C 4D 4E 7F ");
  EXPECT_EQ(line.substr(50, 10), std::string(10, ' '));
  // The non-printable octets 0x01 and 0x7F show as blanks in the text column.
  EXPECT_EQ(line.substr(60, 18), "ABCDEFGH IJKLMN   ");
}

}  // namespace
}  // namespace kel::smpp
