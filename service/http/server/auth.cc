/*
 * Decides web logins. Authenticate admits everyone when web authentication is off. Otherwise it
 * tries the built-in local-system login, and failing that looks the name up in the user store and
 * applies RecordAdmits to the found record. FromThisHost and SecretsEqual serve the local-system
 * branch.
 */
#include "service/http/server/auth.h"

#include "platform/text.h"
#include "service/core/ip_filter.h"

namespace kel::http {
namespace {

constexpr std::string_view kLocalSystem = "localsystem";

bool FromThisHost(std::string_view peer, std::span<const std::string> local_addresses) {
  if (peer == "127.0.0.1") return true;
  for (const std::string& a : local_addresses)
    if (a == peer) return true;
  return false;
}

// Exact comparison whose time does not depend on where the texts differ.
bool SecretsEqual(std::string_view given, std::string_view expected) {
  // A length mismatch sets diff before the loop. The loop always runs over the expected length,
  // padding the given text with zero, so comparing "ab" with "abc" still runs three steps and
  // fails.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

}  // namespace

bool RecordAdmits(const SMSUserRecord& record, const Credentials& given, std::string_view peer) {
  // The account checks run in order: web login enabled, address allowed, name equal ignoring case,
  // then password.
  if (record.WebLoginDisabled) return false;
  if (!core::UserAddressAllowed(record.RestrictIPAddress, peer)) return false;
  if (!EqualsNoCase(record.UserName, given.user)) return false;
  return SMSUserCheckPassword(&record, given.password.c_str()) != 0;
}

AuthOutcome Authenticate(const Credentials& given, std::string_view peer,
                         const AuthPolicy& policy) {
  AuthOutcome out;
  if (!policy.web_auth) {
    out.passed = true;
    return out;
  }
  // The local-system login has no built-in password: it is off until the
  // operator sets "LocalSystemPassword".
  if (!policy.local_system_password.empty() && EqualsNoCase(given.user, kLocalSystem) &&
      SecretsEqual(given.password, policy.local_system_password) &&
      FromThisHost(peer, policy.local_addresses)) {
    out.passed = true;
    out.user = given.user;
    return out;
  }
  if (given.user.empty()) return out;
  SMSUserHandle users = nullptr;
  if (!SMSOpenUserFile(&users, US_GENERIC_READ)) return out;
  SMSUserRecord record{};
  bool found = SMSFindUserRecord(users, given.user.c_str(), &record) != 0;
  // The user file is closed right after the lookup, before any of the checks run.
  SMSCloseUserFile(users);
  if (!found) return out;
  // Web options and the forced sender are filled from the record whether or not the check below
  // passes.
  out.web_options = record.WebOptions;
  if (!record.WebLoginDisabled && record.ForcedSenderAddress[0] != '\0')
    out.forced_sender = record.ForcedSenderAddress;
  out.passed = RecordAdmits(record, given, peer);
  // The stored spelling of the name is kept, because the given name was matched ignoring case.
  if (out.passed) out.user = record.UserName;
  return out;
}

}  // namespace kel::http
