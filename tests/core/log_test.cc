/*
 * Tests the logging module: the size-rotated debug log, the daily outbound, inbound, web and
 * per-account logs, the escaping of line breaks, the hex dump layout and the deletion of expired
 * daily logs. Tests that move days install FakeClock through SetWallClockForTesting, so each
 * line's date comes from g_fake_now. The fixture saves the global Settings and deletes 2009 dated
 * logs in the log and alice's account directory, so repeated runs start empty. TearDown restores
 * the settings and the clock, then closes the log files so the next test reopens by its own date.
 */
#include "service/core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/log_line.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

// Binary mode keeps the CR of each CR LF line end, which the tests compare exactly.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  // -1 when the file does not exist, which keeps the rotation loop writing until a real file
  // passes the limit.
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fixed wall clock for the tests that move days.
int64_t g_fake_now = 0;
WallTime FakeClock() { return WallTime{g_fake_now, 0}; }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    // Dated logs start empty, also when the tests are repeated in one process.
    for (const std::string& dir : {LogDir(), AccountDir("alice")}) {
      std::vector<std::string> names;
      (void)fs::ListDir(dir, "SMS*-2009*.LOG", fs::EntryKind::kFile, &names);
      for (const std::string& name : names) ::unlink((dir + name).c_str());
    }
  }
  void TearDown() override {
    MutableSettings() = saved_;
    SetWallClockForTesting(nullptr);
    // CloseLogs runs after the clock is restored, and leaves no file open into the next test.
    CloseLogs();
  }
  GlobalSettings saved_;
};

TEST_F(LogTest, DebugLogRotatesPastMaxSizeKeepingOneBackup) {
  MutableSettings().debug = true;
  MutableSettings().debug_max_size = 1048576;
  std::string log = DebugLogDir() + "SMSDEBUG.LOG", bak = DebugLogDir() + "SMSDEBUG.BAK";
  std::string text(1000, 'x');
  DebugLine("LogTest", "first");
  while (SizeOf(log) <= 1048576) DebugLine("LogTest", text);
  off_t full = SizeOf(log);
  EXPECT_GT(full, 1048576);
  DebugLine("LogTest", "after rotation");
  // The full file becomes the single .BAK unchanged, and the new log holds only the line that
  // triggered rotation.
  EXPECT_EQ(SizeOf(bak), full);
  std::string fresh = Slurp(log);
  // Debug lines are the source, a colon, two spaces and the text, ended by CR LF.
  EXPECT_NE(fresh.find("LogTest:  after rotation\r\n"), std::string::npos);
  EXPECT_LT(fresh.size(), 200u);
  EXPECT_EQ(fresh.find(text), std::string::npos);
}

TEST_F(LogTest, DebugOffWritesNoFile) {
  // Closing first drops any handle left open by another test, so the unlinked file cannot be
  // recreated through it.
  CloseLogs();
  unlink((DebugLogDir() + "SMSDEBUG.LOG").c_str());
  MutableSettings().debug = false;
  DebugLine("LogTest", "only on stdout");
  EXPECT_FALSE(fs::Exists(DebugLogDir() + "SMSDEBUG.LOG"));
}

TEST_F(LogTest, HexDumpLineLayout) {
  uint8_t bytes[18];
  for (int i = 0; i < 18; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
  bytes[3] = 0x00;
  std::string line = HexDumpLine(std::span<const uint8_t>(bytes, 16));
  // Sixteen bytes give hex pairs with a wider gap after the eighth pair.
  EXPECT_EQ(line.substr(0, 26), "41 42 43 00 45 46 47 48   ");
  EXPECT_EQ(line.size(), 76u);
  // The character column starts at offset 60 (60 + 16 = 76). The NUL byte shows as a space between
  // 'C' and 'E'.
  EXPECT_EQ(line.substr(60), "ABC EFGHIJKLMNOP");
  // With two bytes the hex part is padded, so the character column still starts at offset 60.
  EXPECT_EQ(HexDumpLine(std::span<const uint8_t>(bytes, 2)).substr(60), "AB");
}

TEST_F(LogTest, OutboundLineDetails) {
  g_fake_now = FromLocal(2009, 6, 8, 12, 34, 56);
  SetWallClockForTesting(FakeClock);
  ContentView text;
  text.data = "hello";
  // Outbound fields are date and time, id, source, number, status, then details; plain text is
  // quoted as Text="...".
  LogOutbound("ABC123.REQ", "10.0.0.1", "+4477", "OK -- SMPP - x:1", text, "", "", "");
  ContentView binary;
  binary.binary = true;
  binary.pid = 0x40;
  binary.dcs = 0xF6;  // neither 7-bit nor UCS-2: stays hex
  binary.udh = "050003010201";
  binary.data = "0102";
  // A DCS of F6 is neither 7-bit nor UCS-2, so the data stays hex. SubmitUser, Sender and
  // SMSCMsgId come before Binary, PID, DCS, UDH and Data.
  LogOutbound("ID2", "web", "+1", "ERROR -- SMPP - x:1", binary, "alice", "smsc9", "+44");
  ContentView packed;  // "hi" packed behind a 6-octet header: 1 fill bit
  packed.binary = true;
  packed.dcs = 0;
  packed.udh = "050003010201";
  packed.data = "D069";
  // With DCS 0 and a 6-octet header, one fill bit is skipped before the 7-bit text. The line keeps
  // the UDH and shows Text="hi" with no DCS.
  LogOutbound("ID4", "web", "+1", "OK -- z", packed, "", "", "");
  ContentView ucs2;
  ucs2.binary = true;
  ucs2.dcs = 8;
  ucs2.data = "20AC0041";
  // DCS 8 data is shown as UTF-8 text with DCS=8 kept.
  LogOutbound("ID5", "web", "+1", "OK -- z", ucs2, "", "", "");
  MutableSettings().exclude_sms_details_from_log = true;
  // With details excluded, SubmitUser and Sender remain but the text is dropped. An empty SMSC id
  // adds no SMSCMsgId field.
  LogOutbound("ID3", "web", "+1", "OK -- y", text, "bob", "", "+45");
  std::string log = Slurp(LogDir() + "SMSOUT-20090608.LOG");
  EXPECT_NE(log.find("2009-06-08 12:34:56,ABC123.REQ,10.0.0.1,+4477,OK -- SMPP - x:1,"
                     "Text=\"hello\"\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(",ID2,web,+1,ERROR -- SMPP - x:1,SubmitUser=alice;Sender=+44;"
                     "SMSCMsgId=smsc9;Binary=1;PID=40;DCS=F6;UDH=050003010201;Data=0102\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(",ID3,web,+1,OK -- y,SubmitUser=bob;Sender=+45\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(",ID4,web,+1,OK -- z,UDH=050003010201;Text=\"hi\"\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(",ID5,web,+1,OK -- z,DCS=8;Text=\"\xE2\x82\xAC"
                     "A\"\r\n"),
            std::string::npos)
      << log;
}

TEST_F(LogTest, DailyLogSwitchesAtFirstLineOfNewDay) {
  g_fake_now = FromLocal(2009, 6, 8, 23, 59, 59);
  SetWallClockForTesting(FakeClock);
  LogWeb("1.2.3.4", "u", "+1", "SendSMS");
  g_fake_now = FromLocal(2009, 6, 9, 0, 0, 1);
  LogWeb("1.2.3.4", "u", "+2", "SendSMS");
  // Each line picks its file by its own local date, so a second past midnight already opens the
  // next day's file.
  EXPECT_EQ(Slurp(LogDir() + "SMSWEB-20090608.LOG"),
            "2009-06-08 23:59:59,1.2.3.4,u,+1,SendSMS\r\n");
  EXPECT_EQ(Slurp(LogDir() + "SMSWEB-20090609.LOG"),
            "2009-06-09 00:00:01,1.2.3.4,u,+2,SendSMS\r\n");
}

TEST_F(LogTest, LineTimeFollowsATimeZoneChangeWithinTheSecond) {
  g_fake_now = FromLocal(2009, 6, 8, 3, 0, 0);  // UTC in the tests
  SetWallClockForTesting(FakeClock);
  LogWeb("1.2.3.4", "u", "+1", "SendSMS");
  setenv("TZ", "EST5", 1);
  tzset();
  // In EST5, 03:00 UTC is 22:00 on 7 June, so this line goes to the 0607 file. Back in UTC, +3
  // returns to the 0608 file.
  LogWeb("1.2.3.4", "u", "+2", "SendSMS");
  setenv("TZ", "UTC", 1);
  tzset();
  LogWeb("1.2.3.4", "u", "+3", "SendSMS");
  CloseLogs();
  EXPECT_EQ(Slurp(LogDir() + "SMSWEB-20090608.LOG"),
            "2009-06-08 03:00:00,1.2.3.4,u,+1,SendSMS\r\n"
            "2009-06-08 03:00:00,1.2.3.4,u,+3,SendSMS\r\n");
  EXPECT_EQ(Slurp(LogDir() + "SMSWEB-20090607.LOG"),
            "2009-06-07 22:00:00,1.2.3.4,u,+2,SendSMS\r\n");
}

TEST(LogLineTest, DateTimePrefix) {
  struct Case {
    LocalTime t;
    const char* want;
  };
  // The year is printed without padding and other fields have at least two digits. An out-of-range
  // month such as 100 is printed as given.
  const Case cases[] = {
      {{2009, 6, 8, 3, 4, 5}, "2009-06-08 03:04:05"},
      {{999, 12, 31, 23, 59, 59}, "999-12-31 23:59:59"},  // the year is not padded
      {{0, 1, 1, 0, 0, 0}, "0-01-01 00:00:00"},
      {{12345, 1, 1, 0, 0, 0}, "12345-01-01 00:00:00"},
      {{2009, 100, 1, 0, 0, 0}, "2009-100-01 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimePrefix(c.t), c.want) << c.want;
}

TEST_F(LogTest, AccountLogSkipsLocalSystemAndEscapesLineBreaks) {
  g_fake_now = FromLocal(2009, 6, 8, 10, 0, 0);
  SetWallClockForTesting(FakeClock);
  ContentView text;
  text.data = "a\r\nb";
  // Account lines add the account and command fields. CR LF inside the text is written as the four
  // characters \r\n, with no quotes around the text.
  LogAccount("alice", "SMSSend", "+1", "+2", "ID1", "Text", text, "");
  LogAccount("LocalSystem", "SMSSend", "+1", "+2", "ID2", "Text", text, "");
  CloseLogs();
  EXPECT_EQ(Slurp(AccountDir("alice") + "SMS-20090608.LOG"),
            "2009-06-08 10:00:00,alice,SMSSend,+1,+2,ID1,Text,Text=a\\r\\nb\r\n");
  // The LocalSystem account gets no account log.
  EXPECT_FALSE(fs::Exists(AccountDir("LocalSystem") + "SMS-20090608.LOG"));
}

TEST_F(LogTest, LineBreaksInValuesCannotForgeLines) {
  g_fake_now = FromLocal(2009, 6, 8, 10, 0, 0);
  SetWallClockForTesting(FakeClock);
  MutableSettings().debug = true;
  // The value embeds CR LF, a dated prefix and a lone CR and LF, so any unescaped break would
  // start a line that looks genuine.
  const std::string forged = "x\r\n2009-06-08 10:00:00,FORGED,\rY\n";
  ContentView text;
  text.data = forged;
  LogOutbound("ID1", "web", "+1" + forged, "OK -- c", text, forged, forged, forged);
  LogInbound(forged, "route", forged, text, forged, forged);
  LogWeb("1.2.3.4", forged, forged, "SendSMS");
  LogAccount("alice", "SMSSend", forged, "+2", "ID1", "Text", text, forged);
  DebugLinef("LogTest", "Receipt Message id %s not found", forged.c_str());
  // A trailing line break in debug text becomes the line's own CR LF instead of an escaped \n.
  DebugLine("LogTest", "ends with a line break\n");
  CloseLogs();
  for (const std::string& path :
       {LogDir() + "SMSOUT-20090608.LOG", LogDir() + "SMSIN-20090608.LOG",
        LogDir() + "SMSWEB-20090608.LOG", AccountDir("alice") + "SMS-20090608.LOG",
        DebugLogDir() + "SMSDEBUG.LOG"}) {
    std::string log = Slurp(path);
    ASSERT_FALSE(log.empty()) << path;
    // Every CR is part of a line end and every line starts with the date or
    // the time: no value began a line of its own.
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_FALSE(line.empty()) << path;
      EXPECT_EQ(line.back(), '\r') << path;
      EXPECT_EQ(line.find('\r'), line.size() - 1) << path << ": " << line;
      EXPECT_NE(line.rfind("FORGED"), 0u) << path;
      // Dated logs start with the date, and the debug log starts with a time, checked as ':' at
      // index 2.
      EXPECT_TRUE(line.starts_with("2009-06-08") || line[2] == ':') << path << ": " << line;
    }
    EXPECT_NE(log.find("x\\r\\n2009-06-08 10:00:00,FORGED,\\rY\\n"), std::string::npos)
        << path << "\n"
        << log;
  }
  EXPECT_NE(Slurp(DebugLogDir() + "SMSDEBUG.LOG").find("LogTest:  ends with a line break\r\n"),
            std::string::npos);
}

TEST(LogRetentionTest, DayArithmetic) {
  struct Case {
    const char* name;
    int retain;
    int y, m, d;
    bool expired;
  } cases[] = {
      {"SMSOUT-20090607.LOG", 1, 2009, 6, 8, false},  // yesterday survives
      {"SMSOUT-20090606.LOG", 1, 2009, 6, 8, true},   // the day before goes
      {"SMS-20081231.LOG", 1, 2009, 1, 1, false},     // across the year
      {"SMSIN-20081230.LOG", 1, 2009, 1, 1, true},
      {"SMSWEB-20090101.LOG", 90, 2009, 4, 1, false},
      {"SMSWEB-20090101.LOG", 90, 2009, 4, 2, true},
      {"CALLBACK-20090607.LOG", 1, 2009, 6, 8, false},
      {"CALLBACK-20090606.LOG", 1, 2009, 6, 8, true},
      {"SMSDEBUG.LOG", 1, 2009, 6, 8, false},     // not a daily log
      {"SMSOUT-2009.LOG", 1, 2009, 6, 8, false},  // no 8 digits
  };
  for (const Case& c : cases)
    EXPECT_EQ(LogFileExpired(c.name, c.retain, c.y, c.m, c.d), c.expired) << c.name;
}

TEST_F(LogTest, RetentionDeletesExpiredLogsOfLogAndAccountDirectories) {
  g_fake_now = FromLocal(2009, 6, 8, 12, 0, 0);
  SetWallClockForTesting(FakeClock);  // "today" stays one day however long the run takes
  LocalTime now = LocalNow();
  auto name_for = [](int64_t t) {
    LocalTime l = ToLocal(t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d", l.year, l.month, l.day);
    return std::string(buf);
  };
  // Noon of the local date keeps today − 86400 and today − 2 × 86400 on the intended calendar
  // days.
  int64_t today = FromLocal(now.year, now.month, now.day, 12, 0, 0);
  std::string yesterday = "SMSOUT-" + name_for(today - 86400) + ".LOG";
  std::string older = "SMSOUT-" + name_for(today - 2 * 86400) + ".LOG";
  std::string callbacks_older = "CALLBACK-" + name_for(today - 2 * 86400) + ".LOG";
  std::string account_older = AccountDir("bob") + "SMS-" + name_for(today - 2 * 86400) + ".LOG";
  ASSERT_TRUE(fs::MakeDirs(AccountDir("bob")).ok());
  for (const std::string& p :
       {LogDir() + yesterday, LogDir() + older, LogDir() + callbacks_older, account_older})
    ASSERT_TRUE(fs::ReplaceFile(p, "x").ok());
  // LogRetainDays 1 keeps yesterday's file and removes those two days old, in the log directory
  // and in account directories alike.
  ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", "LogRetainDays", "1"));
  RunLogRetention();
  EXPECT_TRUE(fs::Exists(LogDir() + yesterday));
  EXPECT_FALSE(fs::Exists(LogDir() + older));
  EXPECT_FALSE(fs::Exists(LogDir() + callbacks_older));
  EXPECT_FALSE(fs::Exists(account_older));
}

}  // namespace
}  // namespace kel::core
