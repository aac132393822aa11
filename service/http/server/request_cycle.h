// The handling of one whole request, shared by the plain port's event loop
// (front_end.h) and the TLS port's connection threads (server.cc): TLS
// enforcement, address restriction, the administration paths, login, user
// queue and dispatch. The answer is queued on the connection; the caller
// flushes it.
//
// The "WebMaxConnections" slots are counted here too: a request holds one
// while it is handled, from the moment it has been read whole until its
// answer has left. The open connections of both web ports (reading, waiting,
// handled or closing) are counted against `max_open` of the web settings.
#pragma once

#include <string>
#include <string_view>

#include "service/http/server/connection.h"
#include "service/http/server/request.h"
#include "service/http/server/web_request.h"

namespace kel::http {

// Handles the complete request in `buffer` from the dotted address `peer`.
// Returns the delay (seconds) owed before the queued answer may leave:
// non-zero only for a failed login that named a user.
unsigned HandleRequest(Connection& c, RequestBuffer& buffer, const std::string& peer);

// Answers (and logs) a request over "WebMaxRequestSize"; in JSON when the
// request line (as far as it was read) names the JSON API.
void AnswerTooLarge(Connection& c, const std::string& peer, std::string_view request_line);

// The web login of a request: fills r.user, r.forced_sender, r.web_options
// and the user queue entry. `basic_only` reads credentials only from
// "Authorization: Basic" (not from "User" / "Password" parameters). False
// when refused, with *login_delay_s the delay owed before the 401 that the
// caller queues.
bool CheckWebLogin(WebRequest& r, bool basic_only, unsigned* login_delay_s);

// Counts a connection in when fewer than "WebMaxConnections" hold a slot;
// false (nothing counted) otherwise. ReleaseWebSlot gives a taken slot back.
bool TryTakeWebSlot();
void ReleaseWebSlot();

// Counts a newly accepted connection in while fewer than `max_open` are
// open; false (nothing counted) otherwise. CloseWebConnection counts it out.
bool TryOpenWebConnection();
void CloseWebConnection();

}  // namespace kel::http
