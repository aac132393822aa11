// The JSON API under "/api/v1" of the web port: message submission, the
// status of one message and the OpenAPI document that describes both.
//
//   POST /api/v1/messages        -> 202 {"messages": [{"id", "to", "status"}]}
//   GET  /api/v1/messages/{id}   -> 200 the message's status record
//   GET  /api/v1/openapi.json    -> 200 the OpenAPI 3 document
//
// Every request logs in as the web interface does, with "Authorization:
// Basic" only (anonymous where "WebAuth" is off); a refused login is a 401
// with "WWW-Authenticate". A submission runs through the form interface's
// send steps (send.h) with the same accounts, routes, limits, credits,
// accounting and queue files. A status record is answered only to the
// account that submitted the message; any other account hears 404, as for
// an id that does not exist. Errors are {"error": {"code", "message"}}.
// Runs on the web connection threads.
#pragma once

#include <string_view>

#include "service/http/server/connection.h"
#include "service/http/server/web_request.h"

namespace kel::http {

// "/api/v1" or a path below it (a query is allowed).
bool IsJsonApiPath(std::string_view path);

// Answers a request to such a path, login included; sets r.login_delay_s
// after a refused login.
void HandleJsonApi(WebRequest& r);

// The 413 of a request larger than the server takes, as a JSON error.
void SendJsonTooLarge(Connection& c);

// The OpenAPI 3 document of the API.
std::string_view OpenApiDocument();

}  // namespace kel::http
