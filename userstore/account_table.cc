// SQL and row copying generated from the column table.

#include "userstore/account_table.h"

#include <cstring>

#include "userstore/internal.h"

namespace userstore::accounts {
namespace {

// Both integer kinds become INTEGER columns, so the schema does not hold the field's range;
// ReadRecord's clamping does that on the way back.
const char* SqlType(ColumnKind kind) { return kind == ColumnKind::kText ? "TEXT" : "INTEGER"; }

// The first column is the key and compares with NOCASE, so "Alice" and "alice" are one row. Every
// other column is NOT NULL with a default of '' or 0, which lets AddColumnSql add it to a table
// that already has rows.
std::string Definition(const Column& c) {
  std::string def = std::string(c.name) + " " + SqlType(c.kind);
  if (&c == &kColumns[0]) return def + " NOT NULL PRIMARY KEY COLLATE NOCASE";
  return def + (c.kind == ColumnKind::kText ? " NOT NULL DEFAULT ''" : " NOT NULL DEFAULT 0");
}

// Columns come in kColumns order. SelectAllSql and UpsertSql both use this list, so BindRecord's
// parameter indexes and ReadRecord's result indexes line up with it.
std::string ColumnList() {
  std::string list;
  for (const Column& c : kColumns) {
    if (!list.empty()) list += ", ";
    list += c.name;
  }
  return list;
}

}  // namespace

std::string CreateTableSql() {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (";
  for (const Column& c : kColumns) {
    if (&c != &kColumns[0]) sql += ", ";
    sql += Definition(c);
  }
  return sql + ")";
}

std::string AddColumnSql(const Column& column) {
  return std::string("ALTER TABLE ") + kTable + " ADD COLUMN " + Definition(column);
}

std::string SelectAllSql() { return "SELECT " + ColumnList() + " FROM " + kTable; }

std::string UpsertSql() {
  std::string sql = std::string("INSERT INTO ") + kTable + " (" + ColumnList() + ") VALUES (";
  for (size_t i = 0; i < std::size(kColumns); ++i) sql += i == 0 ? "?" : ", ?";
  // A clash on the key updates every column, the name too, so storing "ALICE" over "alice" leaves
  // one row, now named "ALICE".
  sql += ") ON CONFLICT(" + std::string(kColumns[0].name) + ") DO UPDATE SET ";
  for (const Column& c : kColumns) {
    if (&c != &kColumns[0]) sql += ", ";
    sql += std::string(c.name) + " = excluded." + c.name;
  }
  return sql;
}

void BindRecord(sql::Statement& stmt, const SMSUserRecord& record) {
  // Parameters count from 1, and result columns in ReadRecord from 0.
  int index = 1;
  for (const Column& c : kColumns) {
    const char* field = FieldAt(record, c);
    switch (c.kind) {
      case ColumnKind::kText:
        stmt.BindText(index, internal::FieldText(field, c.size - 1));
        break;
      case ColumnKind::kInt32: {
        int32_t value;
        memcpy(&value, field, sizeof value);
        stmt.BindInt(index, value);
        break;
      }
      case ColumnKind::kByte:
        // Going through uint8_t, a byte of 200 binds as 200 rather than as a negative number where
        // char is signed.
        stmt.BindInt(index, static_cast<uint8_t>(*field));
        break;
    }
    ++index;
  }
}

void ReadRecord(sql::Statement& stmt, SMSUserRecord* record) {
  // Zeroing first leaves every text buffer terminated and any bytes outside the columns at zero.
  memset(record, 0, sizeof *record);
  int index = 0;
  for (const Column& c : kColumns) {
    char* field = FieldAt(record, c);
    switch (c.kind) {
      case ColumnKind::kText:
        internal::CopyToBuffer(stmt.ColumnText(index), field, c.size);
        break;
      case ColumnKind::kInt32: {
        int64_t wide = stmt.ColumnInt(index);
        // Values from the wider column are clamped, not wrapped: 3000000000 becomes 2147483647.
        int32_t value = wide > INT32_MAX   ? INT32_MAX
                        : wide < INT32_MIN ? INT32_MIN
                                           : static_cast<int32_t>(wide);
        memcpy(field, &value, sizeof value);
        break;
      }
      case ColumnKind::kByte: {
        // Bytes clamp the same way: 300 reads as 255 and -1 as 0.
        int64_t wide = stmt.ColumnInt(index);
        *field = static_cast<char>(wide < 0 ? 0 : wide > 255 ? 255 : wide);
        break;
      }
    }
    ++index;
  }
}

}  // namespace userstore::accounts
