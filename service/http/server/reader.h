// The request reader ("ProcessRead"): reads one whole request from a
// connection into a RequestBuffer.
//
// It waits for data in one-second slices (so shutdown is seen at once) until
// the completion test passes, the peer stops sending for 180 seconds, the
// whole request has taken longer than its total deadline, or its headers
// longer than theirs (so a client trickling one byte at a time cannot hold
// the connection), the peer closes,
// or the request grows past the size limit. The buffer starts at
// 2048 bytes and grows by half again, or to what is waiting, whichever is
// more; a request larger than the limit is never buffered.
#pragma once

#include <cstddef>

#include "service/http/server/connection.h"
#include "service/http/server/request.h"

namespace kel::http {

enum class ReadOutcome {
  kComplete,
  kIncomplete,  // timeout, end of stream, error or shutdown: no response
  kTooLarge,    // answer 413 and close
};

struct ReadLimits {
  size_t max_request = 4u << 20;
  unsigned idle_timeout_ms = 180000;
  unsigned total_timeout_ms = 120000;   // from the first moment of reading
  unsigned header_timeout_ms = 120000;  // likewise, until the headers are in
};

ReadOutcome ReadRequest(Connection& connection, const ReadLimits& limits, RequestBuffer* request);

// Where a request read so far stands: whole (kComplete), refused by the size
// limit (kTooLarge, judged from its Content-length as soon as the headers are
// in), or waiting for more bytes (kIncomplete).
ReadOutcome JudgeRequest(RequestBuffer* request, size_t max_request);

}  // namespace kel::http
