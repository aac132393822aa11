// Failed logins, counted per client address and per account name, shared by
// the web port, the administration pages and the SMPP server.
//
// A failed attempt waits before it is answered; the wait grows by one second
// with every failure recorded for its address or for the name it tried (the
// larger count counts, at most kMaxFailures). A successful login clears the
// count of its account name only: the address keeps its count, so a guesser
// gains nothing by mixing logins of an account it owns between its guesses.
// Counts of an address or name with no failure for kForgetAfterMs are
// forgotten; at most kMaxEntries of each are kept (the oldest go first).
//
// Thread-safe: one lock guards the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::core {

inline constexpr unsigned kMaxFailures = 100;
inline constexpr uint32_t kForgetAfterMs = 15 * 60 * 1000;
inline constexpr size_t kMaxEntries = 4096;

// Records a failure of `peer` naming `user` (may be empty) at `now_ms` and
// returns the count the answer's delay follows (1 for a first failure).
unsigned NoteFailedLogin(std::string_view peer, std::string_view user, uint32_t now_ms);
// A successful login of `user`.
void NoteGoodLogin(std::string_view user);

}  // namespace kel::core
