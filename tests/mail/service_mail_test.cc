// relaysvc sending its e-mails through a mail relay that wants STARTTLS and
// a login: the e-mail of a "mailto:" 2-way command and the alert of its own
// start arrive, their files are gone, and the relay password is nowhere but
// in the INI file.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "tests/mail/smtp_peer.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/secret_scan.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr const char* kPassword = "Rl-Vq8Wz";

std::string Rcpts(const JsonValue& t) {
  std::string out;
  for (const JsonValue& r : t["rcpt"].items()) out += (out.empty() ? "" : ",") + r.str();
  return out;
}

TEST(ServiceMail, MailtoCommandAndAlertEmailsLeaveThroughTheRelay) {
  TempDir peer_dir, home;
  std::string error;
  ASSERT_TRUE(MakeTestCa(peer_dir.path(), "IP:127.0.0.1", &error)) << error;
  std::unique_ptr<SmtpPeer> peer = SmtpPeer::Start(
      peer_dir.path(), {peer_dir / "server.crt", peer_dir / "server.key", "mailer", kPassword},
      &error);
  ASSERT_TRUE(peer) << error;

  std::string ini =
      "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) + "\r\nSMTPRelay=" + peer->Url() +
      "\r\nSMTPRelayUser=mailer\r\nSMTPRelayPassword=" + kPassword +
      "\r\nSSLCAFile=" + (peer_dir / "ca.crt") +
      "\r\nAlertEMailRecip=ops@example.com\r\n"
      "ReceiveSMSCommand1=NOTE\tmailto:bob@example.com?cc=carol@example.com&bcc=dave@example.com"
      "&subject=Phone%20note\tNo\r\n";
  ASSERT_TRUE(fs::ReplaceFile(home / "RELAYCFG.INI", ini).ok());
  ASSERT_TRUE(fs::ReplaceFile(home / "MMSC.INI", "[MMSC]\r\nSMSDomainName=sms.example\r\n").ok());
  ASSERT_TRUE(fs::MakeDirs(home / "SMS-IN/").ok());
  // The phone's text carries header-like lines; they stay text.
  ASSERT_EQ(fs::PublishNew(home / "SMS-IN/00000001.in",
                           "[SMS-IN]\r\nSender=447700900001\r\nPhoneNumber=1234\r\n"
                           "Data=note buy milk Bcc: eve@evil.example\r\n"),
            fs::PublishResult::kPublished);

  ServiceProcess svc(home.path());
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !peer->Accepted("note buy milk").empty() &&
               !peer->Accepted("service started.").empty();
      },
      30000))
      << svc.Output();

  JsonValue note = peer->Accepted("note buy milk")[0];
  EXPECT_EQ(Rcpts(note), "bob@example.com,carol@example.com,dave@example.com");
  EXPECT_EQ(note["from"].str(), "447700900001@sms.example");
  EXPECT_TRUE(note["tls"].boolean());
  EXPECT_EQ(note["user"].str(), "mailer");
  std::string data = note["data"].str();
  EXPECT_NE(data.find("Subject: Phone note\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("Cc: carol@example.com\r\n"), std::string::npos) << data;
  EXPECT_EQ(data.find("dave@example.com"), std::string::npos) << data;  // Bcc is not sent on

  JsonValue alert = peer->Accepted("service started.")[0];
  EXPECT_EQ(Rcpts(alert), "ops@example.com");
  EXPECT_NE(alert["data"].str().find("Subject:  KelSMS Alert - Information"), std::string::npos);

  // Every file is gone once accepted (the start-up summary's alert may still
  // be on its way); nothing was set aside.
  std::vector<std::string> left;
  EXPECT_TRUE(WaitUntil(
      [&] {
        left.clear();
        return fs::ListDir(home / "MMSCOUT/", "*", fs::EntryKind::kFile, &left).ok() &&
               left.empty();
      },
      30000))
      << left.size();
  EXPECT_EQ(peer->Accepted("note buy milk").size(), 1u);

  EXPECT_EQ(StopAndTakeSanitizerReport(&svc), "");
  EXPECT_FALSE(RevealsSecret(svc.Output(), kPassword));
  EXPECT_TRUE(FilesRevealing(home.path(), kPassword, {"RELAYCFG.INI"}).empty());
}

}  // namespace
}  // namespace kel::testing
