/*
 * Reads the SQLStoreConnection setting and, when it is set, binds libsqlstore.so, opens the store
 * and registers its message-id and account calls with the user store, then sets g_in_use.
 * SyncSharedStore, run each second, copies ids and status records kept locally, copies USERS.DB
 * accounts until that succeeds, and pays offline charges. StopSharedStore unregisters both
 * backends and closes the connections. Inbound routing lines go to the SQL store while g_in_use is
 * set and to RELAYCFG.INI otherwise. MMS ids are kept only in the SQL store.
 */
#include "service/core/shared_store.h"

#include <atomic>

#include "platform/events.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/quota.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "service/core/status_records.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

constexpr const char* kSource = "SQLStore";
constexpr unsigned kSyncBatch = 2000;  // pending ids copied per second at most
constexpr size_t kMaxConnectionString = 1023;
constexpr const char* kRoutingSection = "Inbound SMS Routing";

bool g_in_use = false;  // set at start-up before the threads, read-only afterwards
std::atomic<bool> g_accounts_copied{false};  // USERS.DB copied in (or nothing to copy)

// Logging callback handed to sqlStoreOpen: each line goes to the debug log, and warnings and
// errors also become events. Any other severity gives a debug line only.
void LogFromStore(int severity, const char* line) {
  DebugLine(kSource, line);
  if (severity == SQLSTORE_WARNING) ReportEvent(EventType::kWarning, line);
  if (severity == SQLSTORE_ERROR) ReportEvent(EventType::kError, line);
}

// Leaves g_in_use false, so every function below takes its local path.
void Unusable(const std::string& why) {
  std::string text = "SQLStoreConnection is set but the SQL store cannot be used: " + why +
                     "; message ids stay in this gateway's local store";
  DebugLine(kSource, text);
  ReportEvent(EventType::kError, text);
}

// Copies the accounts of this node's USERS.DB into the database once, with
// their credit balances; an account the database has is never overwritten.
// Until the database answers, tried again each second.
void CopyLocalAccounts() {
  // Once one copy has finished, later calls from SyncSharedStore return at once.
  if (g_accounts_copied.load()) return;
  unsigned kept = 0;
  // The callback runs for each account copied in: it copies the account's credits and, when
  // RELAYCFG.INI has an [Inbound SMS Routing] line for the account, sets that line in the store
  // too.
  int copied = UserStoreCopyAccountsToBackend(
      [](void*, const char* name) {
        CopyCreditsToSharedStore(name);
        std::string addresses = userstore::IniGet(userstore::IniFile::kMain, kRoutingSection, name);
        if (!addresses.empty())
          (void)Libraries().sqlstore.sqlRoutingSet(name, addresses.c_str(), 0);
      },
      nullptr, &kept);
  // A negative count means the database did not answer. The flag stays false, so the next
  // SyncSharedStore tries again.
  if (copied < 0) return;
  g_accounts_copied = true;
  // Logs only when the copy touched at least one account. An empty USERS.DB still sets the flag,
  // but logs nothing.
  if (copied > 0 || kept > 0)
    DebugLinef(kSource,
               "Copied %d account(s) from USERS.DB to the SQL store; %u account(s) it already "
               "had were left as they are there",
               copied, kept);
}

}  // namespace

void StartSharedStore() {
  std::string conninfo = MainKey("SQLStoreConnection", "", kMaxConnectionString);
  // With no connection string nothing is bound or registered, and the gateway keeps everything
  // local.
  if (conninfo.empty()) return;
  std::string problem;
  if (!BindSqlStore(&problem)) return Unusable("libsqlstore.so not available (" + problem + ")");
  const SqlStoreApi& api = Libraries().sqlstore;
  std::string password = MainKey("SQLStorePassword", "", kMaxConnectionString);
  // The store is opened before any backend is registered. If the open fails, the user store keeps
  // its local backends.
  if (!api.sqlStoreOpen(conninfo.c_str(), password.c_str(), &LogFromStore))
    return Unusable("the connection string is not understood");
  USMessageIdBackend backend{api.sqlSMSCMessageIdAdd, api.sqlSMSCMessageIdGet};
  UserStoreSetMessageIdBackend(&backend);
  USAccountBackend accounts = AccountBackendOf(api);
  UserStoreSetAccountBackend(&accounts);
  // Set only after both backends are in place; the functions below read the flag without a lock.
  g_in_use = true;
  CopyLocalAccounts();
  DebugLine(kSource,
            "Message ids, accounts, credit balances and message counters are shared through the "
            "SQL store");
  // Only a warning: start-up goes on without a prefix.
  if (Settings().message_id_prefix.empty())
    ReportEvent(EventType::kWarning,
                "SQL store in use without a MessageIDPrefix: message ids of several gateways "
                "can collide; give each node its own prefix in [SharedVolume]");
}

// Runs in this order each time: pending message ids (at most kSyncBatch), pending status records,
// the one-time account copy, then offline charges.
void SyncSharedStore() {
  if (!g_in_use) return;
  (void)SMSCMessageIdSync(kSyncBatch);
  SyncStatusRecords();
  CopyLocalAccounts();
  PayOfflineCharges();
}

void StopSharedStore() {
  if (!g_in_use) return;
  // The backends are unregistered before the connections are closed.
  UserStoreSetMessageIdBackend(nullptr);
  UserStoreSetAccountBackend(nullptr);
  Libraries().sqlstore.sqlSMSCMessageIdCloseAll();
  g_in_use = false;
}

bool SharedStoreInUse() { return g_in_use; }

// Without the store this reads the INI section and always returns true. With it, lines are
// collected in a temporary, so *out is left as it was when the store does not answer 1.
bool ReadInboundRouting(RoutingLines* out) {
  if (!g_in_use) {
    *out = userstore::IniSection(userstore::IniFile::kMain, kRoutingSection);
    return true;
  }
  RoutingLines lines;
  auto add = [](void* context, const char* user, const char* addresses) {
    static_cast<RoutingLines*>(context)->emplace_back(user, addresses);
  };
  if (Libraries().sqlstore.sqlRoutingList(add, &lines) != 1) return false;
  *out = std::move(lines);
  return true;
}

bool WriteInboundRouting(const std::string& user, const char* addresses) {
  // The INI write counts any nonzero result as success; the store counts any result of zero or
  // more.
  if (!g_in_use) return SMSIniWriteProfileString(kRoutingSection, user.c_str(), addresses) != 0;
  return Libraries().sqlstore.sqlRoutingSet(user.c_str(), addresses, 1) >= 0;
}

bool RecordMmsMessageId(const std::string& mms_message_id, const std::string& gateway_id,
                        const std::string& vasp) {
  // With no store in use, recording fails and look-up returns -1, as the header states.
  if (!g_in_use) return false;
  return Libraries().sqlstore.sqlMMSMessageIdAdd(mms_message_id.c_str(), gateway_id.c_str(),
                                                 vasp.c_str()) == 1;
}

int LookUpMmsMessageId(const std::string& mms_message_id, std::string* gateway_id,
                       std::string* vasp) {
  if (!g_in_use) return -1;
  char gateway[SQLSTORE_TEXT_SIZE], sender[SQLSTORE_TEXT_SIZE];
  int rc = Libraries().sqlstore.sqlMMSMessageIdGet(mms_message_id.c_str(), gateway, sender);
  // The output strings are written only when an id is found (rc 1). On 0 or -1 the caller's
  // strings keep their values.
  if (rc == 1) {
    *gateway_id = gateway;
    *vasp = sender;
  }
  return rc;
}

}  // namespace kel::core
