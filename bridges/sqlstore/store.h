// The store behind the C exports: settings, the connection pool, the
// one-second back-off after a failure, and the four operations.
#pragma once

#include <string>

#include "bridges/sqlstore/sqlstore.h"

namespace kel::sqlstore {

struct StoreSettings {
  std::string conninfo;
  std::string password;
  int timeout_ms = 2000;
  int retain_days = 15;
  bool synchronous_commit = false;
};

// Reads the [RELAYCFG] keys named in sqlstore.h.
StoreSettings ReadSettings(const std::string& conninfo, const std::string& password);

bool Open(const StoreSettings& settings, SqlStoreLogCallback log);
bool Available();
int AddSmsc(const char* connection, const char* smsc_id, const char* gateway_id,
            const char* account, const char* sender, const char* recipient);
int GetSmsc(const char* connection, const char* smsc_id, char* gateway_id, char* account,
            char* sender, char* recipient, SMSDateTime* submit_time);
int AddMms(const char* message_id, const char* gateway_id, const char* vasp);
int GetMms(const char* message_id, char* gateway_id, char* vasp);
int ApplyStatus(const SqlStatusRecord* changes, unsigned count, SqlStatusOut out, void* context);
int GetStatus(const char* id, SqlStatusOut out, void* context);
void CloseAll();

}  // namespace kel::sqlstore
