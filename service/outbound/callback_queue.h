// Durable callbacks to applications: each request (GET, or POST with a JSON
// body) is a file in CALLBACKS/ under the data root until the application
// has answered it with a 2xx status, so none is lost by a failing receiver
// or a restart.
//
// Queueing (QueueCallback, any thread): the whole file is written under a
// temporary name and linked in under a unique "*.CBK" name, so a sender never
// reads half a file; the caller returns as soon as it is there. Nothing on a
// send or receive path waits for an application.
//
// Sending (RunCallbackSenders, the thread "ThreadSendCallbacks"): one
// dispatcher lists the folder (every second, and at once when a file is
// queued) and hands due files to a fixed number of sender threads
// ("CallbackThreads", default 4), so at most that many requests are open at
// a time and a slow application holds only its own requests. A sender claims
// its file like a queue file (open, non-blocking flock, link check), so two
// gateways sharing the data root never send one twice. Then:
//  - answered 2xx: the file is removed;
//  - any other answer, or no answer within "CallbackTimeout" seconds
//    (default 30): tried again after "CallbackRetryDelay" seconds (default
//    30), doubling up to an hour, until the file is "CallbackMaxAge" hours
//    old (default 24); then one line is logged and the file removed;
//  - a URL the gateway does not send to (not http or https, or refused by
//    the policy below): given up at once with one log line.
// Files left by an earlier run are sent after a restart; their retry count
// starts again. Each event (queued, answered, failed, given up) is also one
// line naming the message id in the day's "CALLBACK-" log (message_log.h),
// which the administration site's message page shows.
//
// URL policy: callback URLs are given by authenticated applications, so
// addresses on the internet and the local network are allowed, this machine
// included, except the gateway's own listening ports on this machine (web,
// web TLS, SMPP and SMPP TLS) and link-local, multicast and unspecified
// addresses (cloud metadata services live on link-local addresses). The
// check is made on the address actually connected to, on every redirect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace kel::outbound {

struct Callback {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string body;        // JSON for a POST, "" for a GET
  std::string message_id;  // the gateway's message id, for log lines
};

// The file form: "Method=", "URL=", "MessageID=" lines (CR LF), a blank
// line, then the body as it is.
std::string CallbackFileContent(const Callback& callback);
// Nullopt when the text is no callback file.
std::optional<Callback> ParseCallbackFile(std::string_view text);

// Why the gateway will not call `url`, or "" when it may: only http and
// https URLs without control characters or blanks.
std::string CallbackUrlFailure(std::string_view url);

// The folder of the callback files (CALLBACKS/ under the data root).
std::string CallbackDir();
// Writes the callback's file into `dir` and wakes the dispatcher; returns
// its path, or "" when it could not be written (logged).
std::string QueueCallback(const Callback& callback, const std::string& dir = CallbackDir());

// The ports this gateway listens on, from "WebPort" (8800 when it and
// "WebPortSSL" are unset), "WebPortSSL", "SMPPPort" and "SMPPPortSSL".
std::vector<uint16_t> OwnListeningPorts();

// The URL policy above, for one address the URL's host resolved to.
// `own_addresses` are this machine's interface addresses.
bool CallbackServerAllowed(uint16_t port, const net::IpAddress& address,
                           const std::vector<uint16_t>& own_ports,
                           const std::vector<net::IpAddress>& own_addresses);

struct CallbackSettings {
  uint32_t retry_delay_s = 30;  // "CallbackRetryDelay"
  uint32_t max_age_h = 24;      // "CallbackMaxAge"
  uint32_t timeout_s = 30;      // "CallbackTimeout"
  uint32_t threads = 4;         // "CallbackThreads"
};
CallbackSettings ReadCallbackSettings();

// Seconds to wait before the attempt after `failures` failed ones: the
// first delay, doubled for each further failure, at most an hour.
int64_t CallbackRetryDelay(uint32_t first_delay_s, unsigned failures);

// What became of one attempt.
enum class SendOutcome {
  kAnswered,  // 2xx: the file is gone
  kRetry,     // failed: the file stays for a later attempt
  kGivenUp,   // removed after one log line
  kNotTaken,  // held by another sender, gone, or unreadable: nothing done
};

// Which servers may be connected to (the URL's host and port, an address it
// resolved to).
using ServerCheck =
    std::function<bool(std::string_view host, uint16_t port, const net::IpAddress& address)>;
// The URL policy above with this gateway's ports and addresses.
ServerCheck CallbackPolicy();

// Claims and sends the file at `path` once; `failures_before` is the count
// of earlier failed attempts (for the log lines).
SendOutcome SendCallbackFile(const std::string& path, unsigned failures_before,
                             const CallbackSettings& settings, const ServerCheck& allow);

// When each file is tried next. Not thread-safe: the dispatcher's lock
// guards it.
class RetrySchedule {
 public:
  // Of the `present` names, at most `most` that are due at `now` and not
  // being sent; they are marked as being sent. Names no longer present are
  // forgotten.
  std::vector<std::string> Due(const std::vector<std::string>& present, int64_t now, size_t most);
  unsigned Failures(const std::string& name) const;
  // The attempt on `name` ended.
  void Finished(const std::string& name, SendOutcome outcome, int64_t now, uint32_t first_delay_s);

 private:
  struct Entry {
    unsigned failures = 0;
    int64_t next_try = 0;  // seconds since 1970
    bool busy = false;     // handed to a sender
  };
  std::map<std::string, Entry> pending_;
};

// The dispatcher's body: runs until the stop flag rises; starts the sender
// threads. `dir` is CallbackDir() in the service.
void RunCallbackSenders(const std::string& dir = CallbackDir());

}  // namespace kel::outbound
