// The mail sender: e-mail files ("*.RFC" in MMSCOUT/: the alert e-mails and
// the e-mails of "mailto:" 2-way commands) leave the gateway through the SMTP
// relay named by "SMTPRelay".
//
// One thread ("ThreadSendMail", started with the other worker threads when
// "SMTPRelay" is set) scans MMSCOUT/ every second. Each file is claimed like
// a queue file (open, non-blocking exclusive flock, link check), so two
// processes sharing the data root never send one twice, and then:
//  - accepted by the relay: the file is deleted;
//  - a passing failure (a 4xx reply, no connection, a TLS or login
//    failure): the file stays and is tried again after "SMTPRelayRetryDelay"
//    seconds, doubling each time up to an hour, until it is
//    "SMTPRelayMaxAge" hours old;
//  - refused for good (a 5xx reply, no usable recipient) or too old: the
//    content is kept as "<name>.BAD", the file deleted, and a debug line and
//    an error event written. The event's alert e-mail is left out when the
//    failed file is itself an alert, so a relay refusing alerts cannot start
//    a loop of alerts about alerts.
// Without "SMTPRelay" no thread runs and the files wait; the status page
// counts them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "service/mail/smtp_client.h"

namespace kel::mail {

inline constexpr uint32_t kMaxRetryDelaySeconds = 3600;

class MailSender {
 public:
  explicit MailSender(RelaySettings relay) : relay_(std::move(relay)) {}

  // One pass over MMSCOUT/: every file that is due is claimed and sent. A
  // relay that cannot be reached ends the pass (one attempt per round).
  void RunRound();

  // Seconds to wait before the attempt after `failures` failed ones.
  static int64_t RetryDelay(uint32_t first_delay, unsigned failures);

 private:
  struct Pending {
    unsigned failures = 0;
    int64_t next_try = 0;  // seconds since 1970
  };
  // false when the relay could not be reached: the round ends there.
  bool SendFile(const std::string& name);

  RelaySettings relay_;
  std::map<std::string, Pending> pending_;  // by file name; this thread only
};

// The thread body; runs until the stop flag rises.
void ThreadSendMail();

}  // namespace kel::mail
