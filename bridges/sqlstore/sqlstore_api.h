// The binding table of libsqlstore.so (platform/dynlib.h): every export of
// sqlstore.h is required.
#pragma once

#include <array>

#include "bridges/sqlstore/sqlstore.h"
#include "platform/dynlib.h"

namespace kel {

struct SqlStoreApi {
  static constexpr const char* kFile = "libsqlstore.so";

  decltype(&::sqlStoreOpen) sqlStoreOpen = nullptr;
  decltype(&::sqlStoreAvailable) sqlStoreAvailable = nullptr;
  decltype(&::sqlSMSCMessageIdAdd) sqlSMSCMessageIdAdd = nullptr;
  decltype(&::sqlSMSCMessageIdGet) sqlSMSCMessageIdGet = nullptr;
  decltype(&::sqlMMSMessageIdAdd) sqlMMSMessageIdAdd = nullptr;
  decltype(&::sqlMMSMessageIdGet) sqlMMSMessageIdGet = nullptr;
  decltype(&::sqlSMSCMessageIdCloseAll) sqlSMSCMessageIdCloseAll = nullptr;
  decltype(&::sqlMessageStatusApply) sqlMessageStatusApply = nullptr;
  decltype(&::sqlMessageStatusGet) sqlMessageStatusGet = nullptr;

  auto Entries() {
    return std::array{
        KEL_ENTRY(sqlStoreOpen),
        KEL_ENTRY(sqlStoreAvailable),
        KEL_ENTRY(sqlSMSCMessageIdAdd),
        KEL_ENTRY(sqlSMSCMessageIdGet),
        KEL_ENTRY(sqlMMSMessageIdAdd),
        KEL_ENTRY(sqlMMSMessageIdGet),
        KEL_ENTRY(sqlSMSCMessageIdCloseAll),
        KEL_ENTRY(sqlMessageStatusApply),
        KEL_ENTRY(sqlMessageStatusGet),
    };
  }
};

}  // namespace kel
