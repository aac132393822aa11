// Account password hashing.
//
// Passwords are compared exactly, letter case included. The stored form is
//   "pbkdf2-sha256-cs$<iterations>$<salt hex>$<hash hex>"
// with a 16-byte random salt and a 32-byte PBKDF2-HMAC-SHA256 result. The
// iteration count keeps one check at a few milliseconds on a small server.
//
// Hashes stored by earlier versions have the scheme "pbkdf2-sha256" and were
// taken of the ASCII-lower-cased password, so they match in any letter case.
// They keep verifying that way; NeedsUpgrade() tells the caller to replace
// such a hash, after a successful check, with one of the password as typed.
//
// Repeated logins of one user (an HTTP client posting every second, an SMPP
// session re-validated every minute) would pay that cost each time, so the
// last successful check of each account is remembered in a process-wide
// cache, least recently used first out, within a memory budget of some
// 100,000 accounts; many accounts submitting in turn then cost what one does.
// An entry holds HMAC-SHA256 digests under a random per-process key of the
// stored hash and of (stored hash, folded password): the clear password is
// never kept, a changed password (new salt) drops the account's entry at its
// next check, and failed checks are never cached, so guessing always costs
// the full hash.
#pragma once

#include <string>
#include <string_view>

namespace userstore::password {

inline constexpr int kIterations = 15000;
// Stored counts above this are refused, so a damaged or hostile record cannot
// make a check run for minutes.
inline constexpr long kMaxIterations = 1000000;
inline constexpr std::string_view kScheme = "pbkdf2-sha256-cs";
// Hashes of the lower-cased password, verified but never written any more.
inline constexpr std::string_view kFoldedScheme = "pbkdf2-sha256";

// The stored form for `password` with a fresh salt; empty on failure of the
// random source (reported).
std::string Hash(std::string_view password, int iterations = kIterations);

enum class Verdict { kMatch, kMismatch, kMalformed };
// Compares `password` with the stored form of `account`. An empty stored form
// matches only the empty password.
Verdict Check(std::string_view account, std::string_view stored, std::string_view password);

// True when `stored` is empty or has the stored form's shape (either scheme).
bool LooksLikeHash(std::string_view stored);

// True for a well-formed hash of the earlier, case-folded scheme.
bool NeedsUpgrade(std::string_view stored);

}  // namespace userstore::password
