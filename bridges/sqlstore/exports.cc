// The C entry points of sqlstore.h; no exception crosses them.
#include "bridges/sqlstore/sqlstore.h"
#include "bridges/sqlstore/store.h"

namespace {

template <class R, class F>
R NoThrow(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

}  // namespace

namespace ss = kel::sqlstore;

extern "C" {

SQLSTORE_API int sqlStoreOpen(const char* conninfo, const char* password, SqlStoreLogCallback log) {
  return NoThrow(0, [&] {
    if (conninfo == nullptr || *conninfo == '\0') return 0;
    return ss::Open(ss::ReadSettings(conninfo, password ? password : ""), log) ? 1 : 0;
  });
}

SQLSTORE_API int sqlStoreAvailable(void) { return ss::Available() ? 1 : 0; }

SQLSTORE_API int sqlSMSCMessageIdAdd(const char* connection, const char* smsc_id,
                                     const char* gateway_id, const char* account,
                                     const char* sender, const char* recipient) {
  return NoThrow(
      0, [&] { return ss::AddSmsc(connection, smsc_id, gateway_id, account, sender, recipient); });
}

SQLSTORE_API int sqlSMSCMessageIdGet(const char* connection, const char* smsc_id, char* gateway_id,
                                     char* account, char* sender, char* recipient,
                                     SMSDateTime* submit_time) {
  return NoThrow(-1, [&] {
    return ss::GetSmsc(connection, smsc_id, gateway_id, account, sender, recipient, submit_time);
  });
}

SQLSTORE_API int sqlMMSMessageIdAdd(const char* mms_message_id, const char* gateway_id,
                                    const char* vasp) {
  return NoThrow(0, [&] { return ss::AddMms(mms_message_id, gateway_id, vasp); });
}

SQLSTORE_API int sqlMMSMessageIdGet(const char* mms_message_id, char* gateway_id, char* vasp) {
  return NoThrow(-1, [&] { return ss::GetMms(mms_message_id, gateway_id, vasp); });
}

SQLSTORE_API int sqlMessageStatusApply(const SqlStatusRecord* changes, unsigned count,
                                       SqlStatusOut out, void* context) {
  return NoThrow(-1, [&] { return ss::ApplyStatus(changes, count, out, context); });
}

SQLSTORE_API int sqlMessageStatusGet(const char* id, SqlStatusOut out, void* context) {
  return NoThrow(-1, [&] { return ss::GetStatus(id, out, context); });
}

SQLSTORE_API void sqlSMSCMessageIdCloseAll(void) {
  NoThrow(0, [] {
    ss::CloseAll();
    return 0;
  });
}

}  // extern "C"
