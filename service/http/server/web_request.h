// The state of one web request as the interfaces behind the server see it:
// the connection, the raw request, the caller and what authentication found.
// Filled by the request cycle (server.cc) and handed to the handler of the
// request path; lives for one request on the connection thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/http/server/connection.h"
#include "service/http/server/multipart.h"
#include "service/http/server/params.h"
#include "service/http/server/request.h"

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

  // The request's parameters, read once per request (the reader indexes them
  // at the first look-up and keeps the index for every later one).
  const Params& params() const {
    if (!params_) params_.emplace(request.request_line(), request.body());
    return *params_;
  }
  // To be called when the request's bytes are rewritten (a multipart body
  // turned into a query): the parameters are read again from the new bytes.
  void RequestRewritten() { params_.reset(); }

 private:
  mutable std::optional<Params> params_;
};

}  // namespace kel::http
