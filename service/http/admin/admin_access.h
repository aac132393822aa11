// Who may use the administration pages ("/ADMIN"), the provisioning
// interface ("/PROVISION") and the monitoring endpoint ("/metrics").
//
// The caller's address must match "AdminIPAddressList" of [RELAYCFG]
// (patterns separated by ',' or ';'; empty allows everyone, except for
// "/metrics", see MetricsAddressGate). Credentials come
// from "Authorization: Basic", else from the "User" (or "UserName") and
// "Password" parameters; they pass when "AdminUser" is set and equals the
// name (ignoring case) and the password matches one of "AdminPassword",
// "AdminPasswordDelete" or "AdminPasswordModify" (letter case included,
// each only when set). With "AdminUser" empty nobody gets in. A hash of the
// earlier, case-folded scheme that matches is replaced at that login by a
// hash of the password as typed.
//
// The three passwords are kept in the INI file only as salted hashes (the
// account passwords' form). A value that is not yet a hash is read once and
// replaced by its hash: "AdminPassword" as typed, or unscrambled when it has
// the scrambled form the configuration program writes; the other two as
// typed. With "AdminUser" empty, the pages say that administration is off
// and which keys switch it on.
//
// State-changing administration forms carry a per-process token and must not
// come from another site's page (Origin, Referer, Sec-Fetch-Site).
//
// Called on web connection threads; the password migration is serialised.
#pragma once

#include <string>
#include <string_view>

#include "service/http/server/web_request.h"

namespace kel::http {

// The stored-password scrambling of the configuration program (key
// "qelvirt"): n bytes become 2n letters.
std::string ScramblePassword(std::string_view clear);
std::string UnscramblePassword(std::string_view stored);
// The password an "AdminPassword" value stands for: unscrambled when it has
// the scrambled form, else the value as typed.
std::string AdminPasswordText(std::string_view stored);

// True for a value written by the user store's password hashing.
bool IsPasswordHash(std::string_view value);
// Replaces any of the three passwords not yet hashed by its hash.
void SecureAdminPasswords();

// "AdminIPAddressList" as a list of patterns admits `peer` (pure).
bool AdminListAllows(std::string_view list, std::string_view peer);

struct AdminGrant {
  bool access = false;      // any of the three passwords
  bool may_delete = false;  // "AdminPasswordDelete", or it is not set
  bool may_modify = false;  // "AdminPasswordModify", or it is not set
};
// Checks name and password against the settings.
AdminGrant CheckAdminCredentials(std::string_view user, std::string_view password);

// The address list, then the credentials. A refusal is answered here (403
// for the address, 401 with `realm` for the credentials; a failed attempt
// that named a user sets r.login_delay_s) and gives an empty grant.
AdminGrant AdminGate(WebRequest& r, std::string_view realm = "KelSMS Administration");
// The address list alone; answers the 403 itself. True when allowed.
bool AdminAddressGate(WebRequest& r);
// The monitoring endpoint names every connection's host: with no address
// list it is served to this host's loopback address only, unless
// "MetricsAnyAddress" opens it to everyone. Answers the 403 itself.
bool MetricsAddressGate(WebRequest& r);

// True when a browser says the request was made by another site's page.
bool CrossSiteRequest(std::string_view headers);
// The token the administration forms carry ("AdminToken").
const std::string& AdminFormToken();
bool AdminTokenMatches(std::string_view token);

}  // namespace kel::http
