// The fields of SMSUserRecord as data: name, kind, place and size of each.
//
// One declaration read by every store of accounts: the local USERS.DB
// (account_table.h) and the shared SQL store of several gateways
// (libsqlstore.so), which both keep one column per field, named like the
// field. The first field, the user name, is the key, compared ignoring ASCII
// letter case. Header only, so a library that stores accounts needs nothing
// else of the user store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "userstore/userstore.h"

namespace userstore::accounts {

enum class ColumnKind { kText, kInt32, kByte };

struct Column {
  const char* name;
  ColumnKind kind;
  size_t offset;
  size_t size;  // of the field, for text the buffer size
};

#define US_COLUMN(field, kind) \
  Column { #field, ColumnKind::kind, offsetof(SMSUserRecord, field), sizeof(SMSUserRecord::field) }

inline constexpr Column kColumns[] = {
    US_COLUMN(UserName, kText),
    US_COLUMN(PasswordHash, kText),
    US_COLUMN(FullName, kText),
    US_COLUMN(MessageLimitPerDay, kInt32),
    US_COLUMN(MessageLimitPerMonth, kInt32),
    US_COLUMN(WebLoginDisabled, kByte),
    US_COLUMN(EnableSmppLogin, kByte),
    US_COLUMN(EnableSmtpLogin, kByte),
    US_COLUMN(EnableCreditBalance, kByte),
    US_COLUMN(ForcedSenderAddress, kText),
    US_COLUMN(RestrictIPAddress, kText),
    US_COLUMN(ThrottleSpeed, kText),
    US_COLUMN(WebOptions, kByte),
    US_COLUMN(ReceiveMessages, kByte),
    US_COLUMN(ReceiveReceipts, kByte),
};

#undef US_COLUMN

inline const char* FieldAt(const SMSUserRecord& record, const Column& c) {
  return reinterpret_cast<const char*>(&record) + c.offset;
}

inline char* FieldAt(SMSUserRecord* record, const Column& c) {
  return reinterpret_cast<char*>(record) + c.offset;
}

}  // namespace userstore::accounts
