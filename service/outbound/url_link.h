// One TCP connection of the URL client, optionally carrying a TLS session
// from the TLS bridge (libtlsbridge.so, bound by the core at start-up). This
// is the only place of the outbound module that calls the bridge.
//
// A link owns its socket and session: closing or destroying it frees the
// session first, then closes the socket. Time limits are the caller's: every
// wait takes its own limit in milliseconds. Not thread-safe; a link is used
// by one thread at a time (a keep-alive pool hands it over under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/net.h"

namespace kel::outbound {

class UrlLink {
 public:
  UrlLink() = default;
  UrlLink(UrlLink&& other) noexcept;
  UrlLink& operator=(UrlLink&& other) noexcept;
  UrlLink(const UrlLink&) = delete;
  UrlLink& operator=(const UrlLink&) = delete;
  ~UrlLink() { Close(); }

  // Resolves host (dotted addresses directly) and connects within
  // timeout_ms, from `local_address` (dotted IPv4) when one is given, and
  // only to an address `allow` accepts when it is given. False with *error
  // set ("Lookup failed for %s", "Unable to bind to %s", "Connect failed for
  // %s", "Address %s of %s not allowed") and *refused true for the last.
  bool Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* error,
               const std::string& local_address = "", const net::AddressCheck& allow = {},
               bool* refused = nullptr);
  // Starts TLS on the connected socket; `verify` false skips every check of
  // the server's certificate for this link. *info gets the bridge's text.
  bool StartTls(const std::string& host, bool verify, std::string* info);
  static bool TlsAvailable();

  bool SendAll(std::string_view bytes);
  // Waits up to wait_ms for data: > 0 bytes read into buffer, 0 the peer
  // closed, kTimedOut nothing arrived, kFailed a socket or TLS error.
  static constexpr long kTimedOut = -2;
  static constexpr long kFailed = -1;
  long Receive(char* buffer, size_t size, int wait_ms);
  // A zero-time check: nothing to read, or bytes pending, means usable; a
  // closed peer or a failed check does not.
  bool StillUsable() const;

  bool open() const { return fd_.valid(); }
  bool tls() const { return session_ != 0; }
  void Close();

 private:
  long ReceiveTls(char* buffer, size_t size, int wait_ms);

  UniqueFd fd_;
  uintptr_t session_ = 0;
};

}  // namespace kel::outbound
