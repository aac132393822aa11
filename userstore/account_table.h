// The account record as a database row, declared once as data.
//
// Every field of SMSUserRecord is one column of the table "accounts" in
// USERS.DB, named like the field. The field table (account_fields.h) drives
// the schema, the statements and the copying between rows and records; the user name is the
// primary key, compared ignoring ASCII letter case.
#pragma once

#include <span>
#include <string>

#include "userstore/account_fields.h"
#include "userstore/sqlite_db.h"
#include "userstore/userstore.h"

namespace userstore::accounts {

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
