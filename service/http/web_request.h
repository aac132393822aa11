// The state of one web request as the interfaces behind the server see it:
// the connection, the raw request, the caller and what authentication found.
// Filled by the request cycle (server.cc) and handed to the handler of the
// request path; lives for one request on the connection thread's stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/http/connection.h"
#include "service/http/multipart.h"
#include "service/http/params.h"
#include "service/http/request.h"

namespace kel::core {
struct UserQueueEntry;
}

namespace kel::http {

struct WebRequest {
  WebRequest(Connection& c, RequestBuffer& r) : connection(c), request(r) {}

  Connection& connection;
  RequestBuffer& request;
  std::string peer;           // dotted address of the caller
  std::string user;           // "" when WebAuth is off; "localsystem" for the local login
  std::string forced_sender;  // the user's ForcedSenderAddress, "" when none
  uint8_t web_options = 0;
  bool browser = false;  // User-agent holds "Mozilla"
  bool post = false;
  std::string path;  // second token of the request line, query included
  core::UserQueueEntry* queue_entry = nullptr;
  std::string result_text;            // logged by the server when the request ends
  unsigned login_delay_s = 0;         // owed before the answer after a failed login
  std::vector<UploadedFile> uploads;  // form uploads, stored once logged in

  Params params() const { return Params(request.request_line(), request.body()); }
};

}  // namespace kel::http
