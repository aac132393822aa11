/*
 * Maps a numeric result to a readable text. The library's own UCP_RESULT_* values and the
 * protocol's numbered error codes share one lookup table, which is searched linearly. Any code not
 * listed gets a formatted fallback text.
 */
#include "bridges/emiwire/errors.h"

#include <cstdio>

#include "bridges/emiwire/emiwire.h"

namespace kel::emi {
namespace {

// Pairs one code with its constant text; rows are matched by exact code.
struct ErrorRow {
  int32_t code;
  const char* text;
};

// The first row whose code matches wins, so a code listed twice would only ever return its earlier
// text. Code 29 has no row and gets the fallback text.
constexpr ErrorRow kErrors[] = {
    {UCP_RESULT_CONNECT_FAILED, "UCP connect failed"},
    {UCP_RESULT_SEND_FAILED, "UCP send failed, link is down"},
    {UCP_RESULT_NO_RESPONSE, "No response from UCP server"},
    {UCP_RESULT_BAD_MESSAGE, "Message cannot be encoded for UCP"},
    {UCP_RESULT_WINDOW_FULL, "No free UCP transaction reference"},
    {1, "Checksum error"},
    {2, "Syntax error"},
    {3, "Operation not supported by system"},
    {4, "Operation not allowed"},
    {5, "Call barring active"},
    {6, "AdC invalid"},
    {7, "Authentication failure"},
    {8, "Legitimisation code for all calls, failure"},
    {9, "GA not valid"},
    {10, "Repetition not allowed"},
    {11, "Legitimisation code for repetition, failure"},
    {12, "Priority call not allowed"},
    {13, "Legitimisation code for priority call, failure"},
    {14, "Urgent message not allowed"},
    {15, "Legitimisation code for urgent message, failure"},
    {16, "Reverse charging not allowed"},
    {17, "Legitimisation code for rev. charging, failure"},
    {18, "Deferred delivery not allowed"},
    {19, "New AC not valid"},
    {20, "New legitimisation code not valid"},
    {21, "Standard text not valid"},
    {22, "Time period not valid"},
    {23, "Message type not supported by system"},
    {24, "Message too long"},
    {25, "Requested standard text not valid"},
    {26, "Message type not valid for the pager type"},
    {27, "Message not found in SMSC"},
    {28, "Invalid character set"},
    {30, "Subscriber hang-up"},
    {31, "Fax group not supported"},
    {32, "Fax message type not supported"},
    {33, "Address already in list"},
    {34, "Address not in list"},
    {35, "List full, cannot add address to list"},
    {36, "RPID already in use"},
    {37, "Delivery in progress"},
    {38, "Message forwarded"},
};

}  // namespace

const char* ErrorText(int32_t code) {
  for (const ErrorRow& row : kErrors)
    if (row.code == code) return row.text;
  // With thread_local, concurrent callers cannot overwrite each other's text, but the pointer
  // stays valid only until the same thread asks for another unlisted code. 32 bytes fit the
  // longest result, "UCP error -2147483648" (21 characters plus the terminator).
  static thread_local char buffer[32];
  snprintf(buffer, sizeof buffer, "UCP error %d", static_cast<int>(code));
  return buffer;
}

}  // namespace kel::emi
