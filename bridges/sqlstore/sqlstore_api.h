// The binding table of libsqlstore.so (platform/dynlib.h): every export of
// sqlstore.h is required.
#pragma once

#include <array>

#include "bridges/sqlstore/sqlstore.h"
#include "platform/dynlib.h"

namespace kel {

// Each member takes its type from the declaration in sqlstore.h through decltype, so a changed
// signature there changes the pointer type here as well. Every pointer stays null until it is
// bound from the library.
struct SqlStoreApi {
  // The file name used when the library is bound by name.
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
  decltype(&::sqlMessageStatusSearch) sqlMessageStatusSearch = nullptr;
  decltype(&::sqlAccountList) sqlAccountList = nullptr;
  decltype(&::sqlAccountGeneration) sqlAccountGeneration = nullptr;
  decltype(&::sqlAccountPut) sqlAccountPut = nullptr;
  decltype(&::sqlAccountDelete) sqlAccountDelete = nullptr;
  decltype(&::sqlAccountCharge) sqlAccountCharge = nullptr;
  decltype(&::sqlAccountRefund) sqlAccountRefund = nullptr;
  decltype(&::sqlAccountCredits) sqlAccountCredits = nullptr;
  decltype(&::sqlAccountAddCredits) sqlAccountAddCredits = nullptr;
  decltype(&::sqlAccountUsage) sqlAccountUsage = nullptr;
  decltype(&::sqlRoutingList) sqlRoutingList = nullptr;
  decltype(&::sqlRoutingSet) sqlRoutingSet = nullptr;

  // Pairs each member with its exported name. The list has to name the same set as the members
  // above: a member left out of it stays null, and an export added to sqlstore.h needs both a
  // member and an entry here.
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
        KEL_ENTRY(sqlMessageStatusSearch),
        KEL_ENTRY(sqlAccountList),
        KEL_ENTRY(sqlAccountGeneration),
        KEL_ENTRY(sqlAccountPut),
        KEL_ENTRY(sqlAccountDelete),
        KEL_ENTRY(sqlAccountCharge),
        KEL_ENTRY(sqlAccountRefund),
        KEL_ENTRY(sqlAccountCredits),
        KEL_ENTRY(sqlAccountAddCredits),
        KEL_ENTRY(sqlAccountUsage),
        KEL_ENTRY(sqlRoutingList),
        KEL_ENTRY(sqlRoutingSet),
    };
  }
};

// The account calls of a bound libsqlstore.so as the user store's shared
// account store (UserStoreSetAccountBackend).
inline USAccountBackend AccountBackendOf(const SqlStoreApi& api) {
  // The fields are filled by position, so this order has to follow the member order of
  // USAccountBackend: generation, list, put, delete. Only the function pointers are copied, so
  // they are usable only while libsqlstore.so stays loaded.
  return USAccountBackend{api.sqlAccountGeneration, api.sqlAccountList, api.sqlAccountPut,
                          api.sqlAccountDelete};
}

}  // namespace kel
