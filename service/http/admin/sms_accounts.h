// Adding, changing, deleting and checking the credit of gateway accounts,
// for the provisioning interface and the administration pages alike. Both
// read the same request parameters: "Name" (or "UserName"), "Password",
// "FullName", "EnableWebLogin", "EnableSmppLogin", "EnableSmtpLogin",
// "EnableCreditBalance", "ForcedSenderAddress", "RestrictIPAddress",
// "ThrottleSpeed", "WebOptions", "MessageLimitPerDay", "MessageLimitPerMonth",
// "MessageLimitDefault", "RecipientAddresses" and "CreditsToAdd".
//
// Every value is checked before anything is written: a name that could not
// be a directory or an INI key, a value longer than its field, a number that
// is not one, an address pattern that would match nothing or an unknown web
// option is refused with its own error text, and nothing changes. "Modify"
// changes an existing account only; it never creates one.
//
// Called on web connection threads; the user store and the INI file lock
// themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/http/server/params.h"

namespace kel::http {

enum class AccountAction { kAdd, kModify, kDelete, kCreditCheck };

struct AccountResult {
  std::string error;               // "" on success
  std::optional<int64_t> credits;  // shown as "Credits=%d" when set
  // The HTTP status a refusal deserves: 404 for an account that does not
  // exist, 409 for adding one that does, 500 when the user store failed;
  // 0 for every other refusal (the request's own fault) and for success.
  int status = 0;
};

struct AccountOptions {
  // The administration site's edit form, which sends every field: a
  // "Password" given empty keeps the password instead of setting an empty
  // one, and a "RecipientAddresses" given empty removes the account's entry
  // from [Inbound SMS Routing] instead of writing an empty one.
  bool edit_form = false;
};

AccountResult ApplyAccountAction(AccountAction action, const Params& params,
                                 AccountOptions options = {});

// The web options byte for a "WebOptions" name ("" gives 0); nullopt for an
// unknown name. And the name shown for a byte.
std::optional<uint8_t> WebOptionsByName(std::string_view name);
std::string_view WebOptionsName(uint8_t value);

// A name usable as an account directory and INI key.
bool ValidAccountName(std::string_view name);

}  // namespace kel::http
