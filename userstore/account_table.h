// The account record as a database row, declared once as data.
//
// Every field of SMSUserRecord is one column of the table "accounts" in
// USERS.DB, named like the field. The table below drives the schema, the
// statements and the copying between rows and records; the user name is the
// primary key, compared ignoring ASCII letter case.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "userstore/sqlite_db.h"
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

inline constexpr const char* kTable = "accounts";

// "CREATE TABLE IF NOT EXISTS accounts (...)".
std::string CreateTableSql();
// "ALTER TABLE accounts ADD COLUMN ..." for a column missing from an older file.
std::string AddColumnSql(const Column& column);
// SELECT of every column, all rows.
std::string SelectAllSql();
// Insert, or replace the row whose name equals ignoring case.
std::string UpsertSql();

// Binds the record's fields as parameters 1..N in table order.
void BindRecord(sql::Statement& stmt, const SMSUserRecord& record);
// Fills a record from a row of SelectAllSql(); text is cut to the field.
void ReadRecord(sql::Statement& stmt, SMSUserRecord* record);

}  // namespace userstore::accounts
