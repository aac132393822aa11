// The message-id store shared by several gateways: libsqlstore.so over
// PostgreSQL, used when "SQLStoreConnection" in [RELAYCFG] holds a libpq
// connection string ("SQLStorePassword" may give the password; libpq's
// password file is used otherwise).
//
// At start-up (before any worker thread) the library is bound and its SMSC
// and account calls are registered with the user store, so every id the
// SMPP, UCP and CIMD paths record or look up, and every account read or
// changed, goes through it; ids recorded while the database is away are kept
// locally and copied over by SyncSharedStore(), which main calls once a
// second. Credit balances and message counters are kept there too
// (quota.h). A node's own USERS.DB accounts are copied in once. A configured store that cannot be
// used is reported as an error event; state changes of the database are reported as warning /
// information events and debug lines under "SQLStore".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kel::core {

void StartSharedStore();
// Copies ids kept locally while the database was away (main, each second).
void SyncSharedStore();
// Shutdown: closes the database connections and unregisters the store.
void StopSharedStore();
bool SharedStoreInUse();

// The lines of [Inbound SMS Routing] ("user", "addresses"): the SQL store's
// while it is in use, else those of RELAYCFG.INI. False when the store cannot
// be asked now.
using RoutingLines = std::vector<std::pair<std::string, std::string>>;
bool ReadInboundRouting(RoutingLines* out);
// Sets an account's line, or deletes it (null addresses), where the lines
// are kept. True when done.
bool WriteInboundRouting(const std::string& user, const char* addresses);

// The MMS id store: the Message-ID an MMSC gave a submitted MMS -> the
// gateway's id and the VASP that sent it. Record: true when stored. Look-up:
// 1 found, 0 not found, -1 unavailable (or no shared store in use).
bool RecordMmsMessageId(const std::string& mms_message_id, const std::string& gateway_id,
                        const std::string& vasp);
int LookUpMmsMessageId(const std::string& mms_message_id, std::string* gateway_id,
                       std::string* vasp);

}  // namespace kel::core
