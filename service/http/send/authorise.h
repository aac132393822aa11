// The checks a submission passes before anything is written for it: the
// route it names, and for a request with a user the message limits, the
// accounting application's pre-authorisation ("SMSSend") and the credit
// balance. Shared by the send interface and the push interface.
//
// Called on connection threads; reads the account file, quota and credit
// records and asks the accounting application. With the SQL store the
// messages are taken from the account's balance and counters at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "charset/message_content.h"
#include "service/core/quota.h"

namespace kel::http {

// True when `route` names a configured connection ("Modem1", "Modem2" ...)
// or a connection's "RouteName", ignoring case.
bool SmscRouteKnown(std::string_view route);

struct Submission {
  std::string user;
  std::string peer;
  const std::vector<std::string>* recipients = nullptr;
  unsigned message_count = 0;  // files to be written
  std::string route;
  std::string sender;
  const MessageContent* content = nullptr;
  bool receipt_requested = false;
};

// The refusal text, or "". `quota_alert` is set for limit and credit
// refusals. The local system account has no limits. When accepted, the
// messages are held in `charge` (core/quota.h), which the caller settles
// with the number of files it wrote.
std::string AuthoriseSubmission(const Submission& s, bool* quota_alert, core::Charge* charge);

}  // namespace kel::http
