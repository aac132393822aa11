/*
 * Decides who may reach the administration, provisioning and monitoring endpoints, and keeps the
 * three admin passwords stored only as salted hashes. AdminGate first runs the address check
 * (AdminAddressGate through AdminListAllows). It then takes credentials from Basic authorization
 * or from form parameters and passes them to CheckAdminCredentials, which calls
 * SecureAdminPasswords before matching so that every set password is already a hash. The scramble
 * pair reverses the configuration program's stored form, so an unhashed "AdminPassword" is hashed
 * as its clear text. CrossSiteRequest and the per-process form token guard the forms that change
 * state.
 */
#include "service/http/admin/admin_access.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/ip_filter.h"
#include "service/core/log.h"
#include "service/core/login_throttle.h"
#include "service/core/settings.h"
#include "service/http/server/auth.h"
#include "service/http/server/pages.h"
#include "service/http/server/request.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

constexpr std::string_view kScrambleKey = "qelvirt";
// Basic credentials and form parameters are cut to this many characters before they are checked.
constexpr size_t kCredentialMax = 250;
// Hashes as the user store writes them, and those of the earlier scheme
// (taken of the lower-cased password), which are replaced at the next login.
constexpr std::string_view kHashPrefix = "pbkdf2-sha256-cs$";
// The two prefixes differ right after "sha256", so starts_with tells the current scheme from the
// case-folded one.
constexpr std::string_view kFoldedHashPrefix = "pbkdf2-sha256$";
constexpr std::string_view kAdministrationOff =
    "Administration is switched off: set AdminUser and AdminPassword in [RELAYCFG] of "
    "RELAYCFG.INI (or run relaycfg /SETADMINPASSWORD with the name) to switch it on.";

struct PasswordKey {
  std::string_view key;
  bool scrambled;  // stored by the configuration program in scrambled form
};
// The order is relied on: CheckAdminCredentials indexes its match and set arrays by position, with
// 1 as the delete password and 2 as the modify password.
constexpr std::array<PasswordKey, 3> kPasswordKeys = {{
    {"AdminPassword", true},
    {"AdminPasswordDelete", false},
    {"AdminPasswordModify", false},
}};

// Takes the key byte two places ahead, cycling over the 7 key characters, and swaps its nibbles;
// for example, i = 5 uses key[(5 + 2) % 7] = key[0].
uint8_t SwappedKey(size_t i) {
  auto k = static_cast<uint8_t>(kScrambleKey[(i + 2) % kScrambleKey.size()]);
  return static_cast<uint8_t>((k << 4) | (k >> 4));
}

// The configuration program's scrambled form: pairs of a letter "A"-"P" and
// a letter "K"-"Z" that unscramble to printable text. A password an operator
// typed into the file almost never has that form (it would have to be all
// capitals in alternating ranges and still decode to text).
bool LooksScrambled(std::string_view stored) {
  // Empty or odd-length values cannot be letter pairs, so they are taken as typed.
  if (stored.empty() || stored.size() % 2 != 0) return false;
  for (size_t i = 0; i < stored.size(); i += 2)
    if (stored[i] < 'A' || stored[i] > 'P' || stored[i + 1] < 'K' || stored[i + 1] > 'Z')
      return false;
  // The letter ranges alone are not enough: the decoded bytes must also all be printable ASCII.
  for (char c : UnscramblePassword(stored))
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// Returns "" when the user store refuses the password; callers treat "" as failure and leave the
// stored value as it is.
std::string HashOf(const std::string& clear) {
  SMSUserRecord record{};
  if (!SMSUserSetPassword(&record, clear.c_str())) return "";
  return record.PasswordHash;
}

bool HashMatches(const std::string& hash, std::string_view password) {
  // A hash as long as the field is rejected, so the copy into the zeroed record always keeps a
  // terminating zero.
  if (hash.empty() || hash.size() >= sizeof(SMSUserRecord::PasswordHash)) return false;
  SMSUserRecord record{};
  std::memcpy(record.PasswordHash, hash.data(), hash.size());
  return SMSUserCheckPassword(&record, std::string(password).c_str()) != 0;
}

// The value of a header up to the end of its line.
std::string HeaderValue(std::string_view headers, std::string_view name) {
  std::optional<std::string_view> v = FindHeader(headers, name);
  if (!v) return "";
  size_t end = 0;
  while (end < v->size() && static_cast<unsigned char>((*v)[end]) >= 32) ++end;
  return std::string(TrimBlanks(v->substr(0, end)));
}

// "host[:port]" of an absolute URL.
std::string_view Authority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

std::string ScramblePassword(std::string_view clear) {
  std::string out;
  out.reserve(clear.size() * 2);
  // Each byte is XORed with the cycled key, has SwappedKey subtracted (wrapping mod 256), and is
  // split into a high-nibble letter 'A'..'P' and a low-nibble letter 'K'..'Z'.
  for (size_t i = 0; i < clear.size(); ++i) {
    auto b = static_cast<uint8_t>(static_cast<uint8_t>(clear[i]) ^
                                  static_cast<uint8_t>(kScrambleKey[i % kScrambleKey.size()]));
    b = static_cast<uint8_t>(b - SwappedKey(i));
    out += static_cast<char>('A' + (b >> 4));
    out += static_cast<char>('K' + (b & 0x0F));
  }
  return out;
}

std::string UnscramblePassword(std::string_view stored) {
  std::string out;
  for (size_t i = 0; i + 1 < stored.size(); i += 2) {
    char hi = stored[i], lo = stored[i + 1];
    // Letters out of range count as nibble 0, and a trailing odd letter is ignored, so any input
    // decodes to something.
    unsigned h = (hi >= 'A' && hi <= 'P') ? static_cast<unsigned>(hi - 'A') : 0;
    unsigned l = (lo >= 'K' && lo <= 'Z') ? static_cast<unsigned>(lo - 'K') : 0;
    size_t n = i / 2;
    // The addition wraps mod 256 and undoes the subtraction in ScramblePassword; the XOR then
    // undoes the key.
    auto b = static_cast<uint8_t>(((h << 4) | l) + SwappedKey(n));
    out += static_cast<char>(b ^ static_cast<uint8_t>(kScrambleKey[n % kScrambleKey.size()]));
  }
  return out;
}

std::string AdminPasswordText(std::string_view stored) {
  return LooksScrambled(stored) ? UnscramblePassword(stored) : std::string(stored);
}

bool IsPasswordHash(std::string_view value) {
  return value.starts_with(kHashPrefix) || value.starts_with(kFoldedHashPrefix);
}

void SecureAdminPasswords() {
  // The static lock keeps two simultaneous logins from hashing and writing the same key twice.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  for (const PasswordKey& k : kPasswordKeys) {
    std::string stored = core::MainKey(k.key);
    // Keys that are unset or already hashed are left alone. A key whose write fails stays unhashed
    // and is tried again on the next call.
    if (stored.empty() || IsPasswordHash(stored)) continue;
    // Only "AdminPassword" may be in the scrambled form; the other two are hashed exactly as
    // stored.
    std::string hash = HashOf(k.scrambled ? AdminPasswordText(stored) : stored);
    if (hash.empty() ||
        !SMSIniWriteProfileString("RELAYCFG", std::string(k.key).c_str(), hash.c_str())) {
      core::DebugLinef("ProcessAdminRequest", "Unable to store %.*s as a hash",
                       static_cast<int>(k.key.size()), k.key.data());
      continue;
    }
    core::DebugLinef("ProcessAdminRequest", "%.*s replaced by its salted hash",
                     static_cast<int>(k.key.size()), k.key.data());
  }
}

bool AdminListAllows(std::string_view list, std::string_view peer) {
  bool any = false;
  // Blank pieces between separators are ignored. A list made only of blanks and separators, such
  // as ", ;", leaves any false and admits everyone.
  for (std::string_view piece : Split(list, ",;")) {
    piece = TrimBlanks(piece);
    if (piece.empty()) continue;
    any = true;
    if (core::IpMatches(piece, peer)) return true;
  }
  return !any;
}

AdminGrant CheckAdminCredentials(std::string_view user, std::string_view password) {
  AdminGrant grant;
  std::string admin = core::MainKey("AdminUser");
  // With "AdminUser" empty, nobody gets a grant, not even with an empty name.
  if (admin.empty() || !EqualsNoCase(admin, user)) return grant;
  SecureAdminPasswords();
  std::array<bool, 3> match{};
  std::array<bool, 3> set{};
  for (size_t i = 0; i < kPasswordKeys.size(); ++i) {
    std::string hash = core::MainKey(kPasswordKeys[i].key);
    set[i] = !hash.empty();
    match[i] = set[i] && HashMatches(hash, password);
    // A match against the case-folded scheme is rewritten with a hash of the password exactly as
    // typed. If that write fails, the old hash stays and still matches.
    if (match[i] && hash.starts_with(kFoldedHashPrefix)) {
      std::string exact = HashOf(std::string(password));
      if (!exact.empty())
        (void)SMSIniWriteProfileString("RELAYCFG", std::string(kPasswordKeys[i].key).c_str(),
                                       exact.c_str());
    }
  }
  grant.access = match[0] || match[1] || match[2];
  // Example: "AdminPasswordDelete" unset, "AdminPasswordModify" set, and the password matching
  // only "AdminPassword" gives access and may_delete, but not may_modify.
  grant.may_delete = grant.access && (!set[1] || match[1]);
  grant.may_modify = grant.access && (!set[2] || match[2]);
  return grant;
}

bool AdminAddressGate(WebRequest& r) {
  if (AdminListAllows(core::MainKey("AdminIPAddressList"), r.peer)) return true;
  core::DebugLinef("ProcessAdminRequest", "Connection not allowed from %s...\n", r.peer.c_str());
  SendForbidden(r.connection, "ERROR:  Connection not allowed from " + r.peer + ".");
  return false;
}

bool MetricsAddressGate(WebRequest& r) {
  bool listed = !TrimBlanks(core::MainKey("AdminIPAddressList")).empty();
  // With an address list, or with MetricsAnyAddress set, the usual gate applies; an empty list
  // with MetricsAnyAddress then admits everyone. Otherwise only loopback is served.
  if (listed || core::MainBool("MetricsAnyAddress", false)) return AdminAddressGate(r);
  if (r.peer == "127.0.0.1" || r.peer == "::1") return true;
  core::DebugLinef("ProcessAdminRequest", "Metrics not served to %s...\n", r.peer.c_str());
  SendForbidden(r.connection,
                "ERROR:  /metrics is served to this host only (set AdminIPAddressList "
                "or MetricsAnyAddress=Yes to serve it to other addresses).");
  return false;
}

AdminGrant AdminGate(WebRequest& r, std::string_view realm) {
  if (!AdminAddressGate(r)) return {};
  // The order is address check, then whether administration is switched on, then credentials; an
  // unlisted address never learns whether administration is on.
  if (TrimBlanks(core::MainKey("AdminUser")).empty()) {
    // No password can help: say so instead of asking for one.
    SendForbidden(r.connection, std::string(kAdministrationOff));
    return {};
  }
  std::string user, password;
  if (std::optional<BasicCredentials> basic = BasicAuthorization(r.request.headers())) {
    user = basic->user.substr(0, kCredentialMax);
    password = basic->password.substr(0, kCredentialMax);
  }
  // Form parameters are read only when Basic authorization gave neither a name nor a password;
  // "User" is preferred and "UserName" is the fallback.
  if (user.empty() && password.empty()) {
    const Params& p = r.params();
    user = p.Get("User", kCredentialMax).value_or(p.Value("UserName", kCredentialMax));
    password = p.Value("Password", kCredentialMax);
  }
  AdminGrant grant = CheckAdminCredentials(user, password);
  if (grant.access) {
    core::NoteGoodLogin(user);
    return grant;
  }
  // An attempt without a user name is not counted as a failed login and sets no delay.
  if (!user.empty()) r.login_delay_s = core::NoteFailedLogin(r.peer, user, TickMs());
  SendAuthorizationRequired(r.connection, realm);
  return {};
}

bool CrossSiteRequest(std::string_view headers) {
  std::string site = HeaderValue(headers, "Sec-Fetch-Site");
  // Any Sec-Fetch-Site other than "same-origin" or "none" is cross-site. When the header is
  // absent, Origin and Referer are compared with Host.
  if (!site.empty() && !EqualsNoCase(site, "same-origin") && !EqualsNoCase(site, "none"))
    return true;
  std::string host = HeaderValue(headers, "Host");
  for (std::string_view name : {"Origin", "Referer"}) {
    std::string value = HeaderValue(headers, name);
    if (value.empty()) continue;
    if (host.empty() || !EqualsNoCase(Authority(value), host)) return true;
  }
  return false;
}

const std::string& AdminFormToken() {
  // Made once per process on first use, since a function-local static is initialised once even
  // across threads. The 16 random bytes become 32 lowercase hex characters.
  static const std::string token = [] {
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
      t += kHex[b >> 4];
      t += kHex[b & 15];
    }
    return t;
  }();
  return token;
}

bool AdminTokenMatches(std::string_view token) {
  const std::string& expected = AdminFormToken();
  // After the length check, every byte difference is ORed together rather than stopping at the
  // first mismatch.
  if (token.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace kel::http
