// The pure rules of the mail sender: the envelope taken from an e-mail
// file's headers, the relay URL, the failure classes and the retry delays.
#include "service/mail/mail_file.h"

#include <gtest/gtest.h>

#include "service/mail/mail.h"
#include "service/mail/smtp_client.h"

namespace kel::mail {
namespace {

using Strings = std::vector<std::string>;

TEST(MailFile, TheEnvelopeComesFromToCcAndBccAndBccIsNotSentOn) {
  // The form a "mailto:" command writes: two To headers, folded lists.
  std::string file =
      "From: 447700900001@sms.example\r\nTo: bob@example.com,\r\n carol@example.com\r\n"
      "To: dave@example.com\r\nCc: Erin <erin@example.com>\r\nBcc: frank@example.com,\r\n"
      " grace@example.com\r\nSubject: Hello\r\n"
      "Content-type: text/plain; charset=\"utf-8\"\r\n\r\nsee you at 8";
  MailEnvelope env = ParseMailFile(file);
  EXPECT_EQ(env.sender, "447700900001@sms.example");
  EXPECT_EQ(env.recipients,
            (Strings{"bob@example.com", "carol@example.com", "dave@example.com", "erin@example.com",
                     "frank@example.com", "grace@example.com"}));
  EXPECT_TRUE(env.rejected.empty());
  EXPECT_EQ(env.data,
            "From: 447700900001@sms.example\r\nTo: bob@example.com,\r\n carol@example.com\r\n"
            "To: dave@example.com\r\nCc: Erin <erin@example.com>\r\nSubject: Hello\r\n"
            "Content-type: text/plain; charset=\"utf-8\"\r\n\r\nsee you at 8\r\n");
}

TEST(MailFile, TheBodyNeverAddsRecipients) {
  // A phone's text that looks like headers stays text after the first
  // empty line, whatever line endings it uses.
  for (std::string_view sep : {"\r\n", "\n", "\r"}) {
    std::string s(sep);
    std::string file = "To: bob@example.com" + s + "Subject: x" + s + s + "hi" + s +
                       "Bcc: eve@evil.example" + s + "To: mallory@evil.example" + s;
    MailEnvelope env = ParseMailFile(file);
    EXPECT_EQ(env.recipients, (Strings{"bob@example.com"})) << "separator " << sep.size();
    EXPECT_EQ(env.data,
              "To: bob@example.com\r\nSubject: x\r\n\r\nhi\r\nBcc: eve@evil.example\r\n"
              "To: mallory@evil.example\r\n");
  }
}

TEST(MailFile, AddressListEntries) {
  struct Case {
    std::string value;
    Strings addresses, rejected;
  } cases[] = {
      {"a@x.example", {"a@x.example"}, {}},
      {" a@x.example ; b@y.example,c@z.example", {"a@x.example", "b@y.example", "c@z.example"}, {}},
      {"\"Doe, John\" <john@x.example>, <k@x.example>", {"john@x.example", "k@x.example"}, {}},
      {"undisclosed-recipients:;", {}, {}},
      {"", {}, {}},
      {"nobody", {}, {"nobody"}},
      {"a b@x.example", {}, {"a b@x.example"}},
      {"<a@x.example", {}, {"<a@x.example"}},
      {"@x.example, a@", {}, {"@x.example", "a@"}},
  };
  for (const Case& c : cases) {
    Strings rejected;
    EXPECT_EQ(AddressesOf(c.value, &rejected), c.addresses) << c.value;
    EXPECT_EQ(rejected, c.rejected) << c.value;
  }
}

TEST(MailFile, RecipientsAreNamedOnceAndAlertsAreKnown) {
  std::string alert =
      "To: ops@example.com\r\nX-MMSC-RCPT-TO: ops@example.com\r\nFrom: kelsms@kelsms\r\n"
      "Subject:  KelSMS Alert - ERROR\r\n\r\ntext\r\n";
  MailEnvelope env = ParseMailFile(alert);
  EXPECT_EQ(env.recipients, (Strings{"ops@example.com"}));
  EXPECT_EQ(env.sender, "kelsms@kelsms");
  EXPECT_TRUE(IsAlertMail(alert));
  EXPECT_FALSE(IsAlertMail("To: a@x.example\r\n\r\nX-MMSC-RCPT-TO: a@x.example\r\n"));
  EXPECT_TRUE(ParseMailFile("Subject: none\r\n\r\nTo: a@x.example\r\n").recipients.empty());
}

TEST(RelayUrl, Forms) {
  struct Case {
    std::string value, url;
  } cases[] = {
      {"smtp://relay.example", "smtp://relay.example:25"},
      {"SMTP://relay.example:587/", "smtp://relay.example:587"},
      {"smtps://relay.example", "smtps://relay.example:465"},
      {" smtp://127.0.0.1:2525 ", "smtp://127.0.0.1:2525"},
      {"smtp://[::1]:2525", "smtp://[::1]:2525"},
      {"relay.example", ""},
      {"http://relay.example", ""},
      {"smtp://user:secret@relay.example", ""},
      {"smtp://relay.example:0", ""},
      {"smtp://relay.example:70000", ""},
      {"smtp://relay.example/path", ""},
      {"smtp://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRelayUrl(c.value), c.url) << c.value;
}

TEST(SendResults, FourHundredsAndConnectionsRetryFiveHundredsFail) {
  EXPECT_EQ(Classify(true, 250, false), SendResult::kAccepted);
  EXPECT_EQ(Classify(false, 451, false), SendResult::kTransient);
  EXPECT_EQ(Classify(false, 0, false), SendResult::kTransient);  // no connection
  EXPECT_EQ(Classify(false, 550, false), SendResult::kPermanent);
  EXPECT_EQ(Classify(false, 554, false), SendResult::kPermanent);
  EXPECT_EQ(Classify(false, 535, true), SendResult::kTransient);  // the relay's login setting
}

TEST(SendResults, RetryDelaysDoubleUpToAnHour) {
  EXPECT_EQ(MailSender::RetryDelay(60, 1), 60);
  EXPECT_EQ(MailSender::RetryDelay(60, 2), 120);
  EXPECT_EQ(MailSender::RetryDelay(60, 4), 480);
  EXPECT_EQ(MailSender::RetryDelay(60, 40), 3600);
  EXPECT_EQ(MailSender::RetryDelay(0, 1), 1);
}

}  // namespace
}  // namespace kel::mail
