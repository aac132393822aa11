#include "service/core/shared_store.h"

#include "platform/events.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "service/core/status_records.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

constexpr const char* kSource = "SQLStore";
constexpr unsigned kSyncBatch = 2000;  // pending ids copied per second at most
constexpr size_t kMaxConnectionString = 1023;

bool g_in_use = false;  // set at start-up before the threads, read-only afterwards

void LogFromStore(int severity, const char* line) {
  DebugLine(kSource, line);
  if (severity == SQLSTORE_WARNING) ReportEvent(EventType::kWarning, line);
  if (severity == SQLSTORE_ERROR) ReportEvent(EventType::kError, line);
}

void Unusable(const std::string& why) {
  std::string text = "SQLStoreConnection is set but the SQL store cannot be used: " + why +
                     "; message ids stay in this gateway's local store";
  DebugLine(kSource, text);
  ReportEvent(EventType::kError, text);
}

}  // namespace

void StartSharedStore() {
  std::string conninfo = MainKey("SQLStoreConnection", "", kMaxConnectionString);
  if (conninfo.empty()) return;
  std::string problem;
  if (!BindSqlStore(&problem)) return Unusable("libsqlstore.so not available (" + problem + ")");
  const SqlStoreApi& api = Libraries().sqlstore;
  std::string password = MainKey("SQLStorePassword", "", kMaxConnectionString);
  if (!api.sqlStoreOpen(conninfo.c_str(), password.c_str(), &LogFromStore))
    return Unusable("the connection string is not understood");
  USMessageIdBackend backend{api.sqlSMSCMessageIdAdd, api.sqlSMSCMessageIdGet};
  UserStoreSetMessageIdBackend(&backend);
  g_in_use = true;
  DebugLine(kSource, "Message ids are shared through the SQL store");
  if (Settings().message_id_prefix.empty())
    ReportEvent(EventType::kWarning,
                "SQL store in use without a MessageIDPrefix: message ids of several gateways "
                "can collide; give each node its own prefix in [SharedVolume]");
}

void SyncSharedStore() {
  if (!g_in_use) return;
  (void)SMSCMessageIdSync(kSyncBatch);
  SyncStatusRecords();
}

void StopSharedStore() {
  if (!g_in_use) return;
  UserStoreSetMessageIdBackend(nullptr);
  Libraries().sqlstore.sqlSMSCMessageIdCloseAll();
  g_in_use = false;
}

bool SharedStoreInUse() { return g_in_use; }

bool RecordMmsMessageId(const std::string& mms_message_id, const std::string& gateway_id,
                        const std::string& vasp) {
  if (!g_in_use) return false;
  return Libraries().sqlstore.sqlMMSMessageIdAdd(mms_message_id.c_str(), gateway_id.c_str(),
                                                 vasp.c_str()) == 1;
}

int LookUpMmsMessageId(const std::string& mms_message_id, std::string* gateway_id,
                       std::string* vasp) {
  if (!g_in_use) return -1;
  char gateway[SQLSTORE_TEXT_SIZE], sender[SQLSTORE_TEXT_SIZE];
  int rc = Libraries().sqlstore.sqlMMSMessageIdGet(mms_message_id.c_str(), gateway, sender);
  if (rc == 1) {
    *gateway_id = gateway;
    *vasp = sender;
  }
  return rc;
}

}  // namespace kel::core
