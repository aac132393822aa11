// Message search on the administration site, over the message status
// records (userstore/status_store.h):
//
//   /ADMIN/MESSAGES       the search form and the matching messages, newest
//                         first, a page at a time
//   /ADMIN/MESSAGES.JSON  the same query answered as JSON
//   /ADMIN/MESSAGE        one message ("MessageID"): its record, its history
//                         and the message log lines that name it
//
// Query parameters: "PhoneNumber" (recipient or sender; a trailing '*'
// matches any rest), "MessageID", "Account", "Status" (a state name),
// "From" and "To" (UTC, "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" with ' ' or
// 'T', or Unix seconds) and "Page" (from 1). A bad value is answered with
// its error, never searched. Every value shown is escaped for its format.
// The caller has passed the administration gate (admin_access.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/server/web_request.h"
#include "userstore/status_store.h"

namespace kel::http {

inline constexpr unsigned kMessagesPerPage = 50;

struct MessageSearch {
  userstore::StatusQuery query;  // limit one more than a page, to know of a next
  unsigned page = 1;
  std::string error;  // why the request cannot be searched; "" when it can
};
MessageSearch ParseMessageSearch(const Params& params);
// Unix seconds of a "From" / "To" value; false when it has none of the forms.
bool ParseSearchTime(std::string_view text, bool end_of_range, int64_t* out);

void MessagesPage(WebRequest& r);
std::string MessagesJson(const WebRequest& r);
void MessagePage(WebRequest& r);

}  // namespace kel::http
