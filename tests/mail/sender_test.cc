// The mail sender in process against the test mail relay (aiosmtpd): rounds
// over MMSCOUT/ of the test's data root, as its thread runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/mail/mail.h"
#include "tests/mail/smtp_peer.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::mail {
namespace {

using kel::testing::JsonValue;
using kel::testing::SmtpPeer;
using kel::testing::WaitUntil;

std::vector<std::string> Names(const std::string& pattern) {
  std::vector<std::string> names;
  (void)fs::ListDir(core::MailOutDir(), pattern, fs::EntryKind::kFile, &names);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Rcpts(const JsonValue& t) {
  std::string out;
  for (const JsonValue& r : t["rcpt"].items()) out += (out.empty() ? "" : ",") + r.str();
  return out;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(core::MailOutDir());
    ASSERT_TRUE(fs::MakeDirs(core::MailOutDir()).ok());
    core::MutableSettings().smtp_relay_retry_delay = 1;
    core::MutableSettings().smtp_relay_max_age = 48;
    Set("AlertEMailRecip", "ops@example.com");
    Set("SSLCAFile", "");
  }
  static void Set(const char* key, const std::string& value) {
    ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", key, value));
  }
  void StartPeer(const kel::testing::SmtpPeerOptions& options = {}) {
    std::string error;
    peer_ = SmtpPeer::Start(dir_.path(), options, &error);
    ASSERT_TRUE(peer_) << error;
  }
  // An e-mail file as the producers publish it.
  std::string Mail(const std::string& name, const std::string& to, const std::string& body) {
    std::string content =
        "From: 447700900001@sms.example\r\nTo: " + to + "\r\nSubject: SMS\r\n\r\n" + body;
    EXPECT_EQ(fs::PublishNew(core::MailOutDir() + name, content), fs::PublishResult::kPublished);
    return content;
  }
  RelaySettings Relay() const {
    RelaySettings r;
    r.url = peer_->Url();
    return r;
  }
  // Runs rounds until `done` holds (or 20 seconds pass).
  template <typename Done>
  bool RoundsUntil(MailSender& sender, Done done) {
    return WaitUntil(
        [&] {
          sender.RunRound();
          return done();
        },
        20000);
  }

  kel::testing::TempDir dir_;
  std::unique_ptr<SmtpPeer> peer_;
};

TEST_F(SenderTest, ADeferredMailIsTriedAgainAndDeliveredOnce) {
  StartPeer();
  Mail("LATER1.RFC", "later@example.com", "deferred once");
  MailSender sender(Relay());
  sender.RunRound();
  // Answered 451: still waiting, not before its retry delay.
  EXPECT_EQ(Names("*.RFC").size(), 1u);
  ASSERT_EQ(peer_->Transactions().size(), 1u);
  EXPECT_EQ(peer_->Transactions()[0]["result"].integer(), 451);
  ASSERT_TRUE(RoundsUntil(sender, [] { return Names("*.RFC").empty(); }));
  std::vector<JsonValue> accepted = peer_->Accepted("deferred once");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(Rcpts(accepted[0]), "later@example.com");
  EXPECT_EQ(accepted[0]["from"].str(), "447700900001@sms.example");
  // More rounds send nothing again.
  sender.RunRound();
  EXPECT_EQ(peer_->Accepted("deferred once").size(), 1u);
  EXPECT_TRUE(Names("*.BAD").empty());
}

TEST_F(SenderTest, AFileClaimedElsewhereIsPassedOver) {
  StartPeer();
  Mail("HELD.RFC", "bob@example.com", "held by another sender");
  // Another process's sender holds the claim (its flock).
  fs::ClaimedFile other;
  ASSERT_EQ(fs::ClaimedFile::Claim(core::MailOutDir() + "HELD.RFC", &other),
            fs::ClaimState::kClaimed);
  MailSender sender(Relay());
  sender.RunRound();
  EXPECT_TRUE(peer_->Transactions().empty());
  EXPECT_EQ(Names("*.RFC").size(), 1u);
  // That sender finished it: nothing is left to send twice.
  ASSERT_TRUE(other.Complete().ok());
  sender.RunRound();
  EXPECT_TRUE(peer_->Transactions().empty());

  Mail("FREE.RFC", "bob@example.com", "nobody holds it");
  sender.RunRound();
  EXPECT_EQ(peer_->Accepted("nobody holds it").size(), 1u);
  EXPECT_TRUE(Names("*.RFC").empty());
}

TEST_F(SenderTest, ARefusedMailIsKeptAsBadWithAnEventThatIsMailedToo) {
  StartPeer();
  std::string content = Mail("REFUSED1.RFC", "reject@example.com", "never delivered");
  MailSender sender(Relay());
  sender.RunRound();
  EXPECT_FALSE(fs::Exists(core::MailOutDir() + "REFUSED1.RFC"));
  std::string kept;
  ASSERT_TRUE(fs::ReadFile(core::MailOutDir() + "REFUSED1.BAD", &kept).ok());
  EXPECT_EQ(kept, content);
  // The error event's alert e-mail names the file and the relay's answer,
  // and is itself delivered by the next rounds.
  ASSERT_TRUE(RoundsUntil(sender, [&] { return !peer_->Accepted("REFUSED1.RFC").empty(); }));
  JsonValue alert = peer_->Accepted("REFUSED1.RFC")[0];
  EXPECT_EQ(Rcpts(alert), "ops@example.com");
  EXPECT_NE(alert["data"].str().find("Subject:  KelSMS Alert - ERROR"), std::string::npos);
  EXPECT_NE(alert["data"].str().find("550"), std::string::npos) << alert["data"].str();
  EXPECT_TRUE(Names("*.RFC").empty());
  EXPECT_EQ(Names("*.BAD").size(), 1u);
}

TEST_F(SenderTest, ARefusedAlertStartsNoLoopOfAlerts) {
  StartPeer();
  Set("AlertEMailRecip", "reject-ops@example.com");
  std::string alert =
      "To: reject-ops@example.com\r\nX-MMSC-RCPT-TO: reject-ops@example.com\r\n"
      "From: kelsms@kelsms\r\nSubject:  KelSMS Alert - Warning\r\n\r\nqueue size\r\n";
  ASSERT_EQ(fs::PublishNew(core::MailOutDir() + "ALERT1.RFC", alert),
            fs::PublishResult::kPublished);
  MailSender sender(Relay());
  sender.RunRound();
  sender.RunRound();
  EXPECT_TRUE(Names("*.RFC").empty());
  EXPECT_EQ(Names("*.BAD"), (std::vector<std::string>{"ALERT1.BAD"}));
}

TEST_F(SenderTest, MailsWithoutRecipientsOrTooOldAreGivenUp) {
  Set("AlertEMailRecip", "");
  kel::testing::ReservedTcpPort closed;  // nothing listens: connection refused
  ASSERT_EQ(fs::PublishNew(core::MailOutDir() + "NOBODY.RFC", "Subject: x\r\n\r\nTo: a@x.example"),
            fs::PublishResult::kPublished);
  Mail("OLD.RFC", "bob@example.com", "three days old");
  Mail("NEW.RFC", "bob@example.com", "just written");
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(UnixNow() - 3 * 86400), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (core::MailOutDir() + "OLD.RFC").c_str(), times, 0), 0);
  RelaySettings relay;
  relay.url = "smtp://127.0.0.1:" + closed.text();
  MailSender sender(relay);
  // A relay that cannot be reached ends a round, so the files are reached
  // over a few rounds.
  ASSERT_TRUE(RoundsUntil(sender, [] {
    return Names("*.BAD") == std::vector<std::string>{"NOBODY.BAD", "OLD.BAD"};
  }));
  EXPECT_EQ(Names("*.RFC"), (std::vector<std::string>{"NEW.RFC"}));  // tried again later
}

TEST_F(SenderTest, StartTlsWithTheGatewaysCaAndALogin) {
  std::string error;
  ASSERT_TRUE(kel::testing::MakeTestCa(dir_.path(), "IP:127.0.0.1", &error)) << error;
  StartPeer({dir_ / "server.crt", dir_ / "server.key", "mailer", "Pw-Qx7Zt"});
  RelaySettings relay = Relay();
  relay.user = "mailer";
  relay.password = "Pw-Qx7Zt";
  relay.start_tls = StartTls::kRequired;
  // A line of a single dot must not end the data early.
  Mail("TLS1.RFC", "bob@example.com", "over tls\r\n.\r\n..two\r\nend");

  // Without the test CA the relay's certificate is not trusted: nothing is
  // sent, the mail waits.
  MailSender untrusted(relay);
  untrusted.RunRound();
  EXPECT_EQ(Names("*.RFC").size(), 1u);
  EXPECT_TRUE(peer_->Transactions().empty());

  Set("SSLCAFile", dir_ / "ca.crt");
  MailSender sender(relay);
  ASSERT_TRUE(RoundsUntil(sender, [] { return Names("*.RFC").empty(); }));
  std::vector<JsonValue> accepted = peer_->Accepted("over tls");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0]["tls"].boolean());
  EXPECT_EQ(accepted[0]["user"].str(), "mailer");
  EXPECT_NE(accepted[0]["data"].str().find("over tls\r\n.\r\n..two\r\nend\r\n"), std::string::npos)
      << accepted[0]["data"].str();
}

}  // namespace
}  // namespace kel::mail
