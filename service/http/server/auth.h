// Web login: credentials from "Authorization: Basic" or the "User" and
// "Password" parameters, checked against the user store.
//
// With "WebAuth" off every request passes anonymously. With it on, the
// built-in "localsystem" login passes only from this host and only when the
// operator has set its password ("LocalSystemPassword"); every other name
// must be an account whose web login is enabled, whose "RestrictIPAddress"
// admits the caller, and whose password matches (ignoring letter case).
// A failed attempt that named a user is answered after a delay that grows
// with the failures of its address and of the name (core/login_throttle.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "userstore/userstore.h"

namespace kel::http {

struct Credentials {
  std::string user;
  std::string password;
};

struct AuthOutcome {
  bool passed = false;
  std::string user;  // "" for an anonymous request
  std::string forced_sender;
  uint8_t web_options = 0;
};

// Views of the web settings; they outlive the check.
struct AuthPolicy {
  bool web_auth = false;
  std::string_view local_system_password;
  std::span<const std::string> local_addresses;
};

// The account check on a found record (pure).
bool RecordAdmits(const SMSUserRecord& record, const Credentials& given, std::string_view peer);

// The whole decision; looks the user up in the store.
AuthOutcome Authenticate(const Credentials& given, std::string_view peer, const AuthPolicy& policy);

}  // namespace kel::http
