/*
 * Carries out the account switches. RunAccountCommand holds the user store's log lines, then
 * RunCommand picks the row of kCommands, checks write access and works as the data root's owner;
 * every switch except /SETADMINPASSWORD first binds the SQL store when it is configured. List
 * prints each record with Show, one column per entry of kAccountFields. Change opens the account
 * file for writing and looks the name up. It applies the Field=value operands through Assign,
 * which writes raw bytes at each field's offset in SMSUserRecord, asks for a password when needed
 * and stores the record. Every error leaves through Fail, which drops the held store lines.
 */
#include "relaycfg/accounts.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "bridges/sqlstore/sqlstore_api.h"
#include "platform/dynlib.h"
#include "platform/text.h"
#include "relaycfg/password_input.h"
#include "relaycfg/privileges.h"
#include "userstore/account_values.h"
#include "userstore/userstore.h"

namespace kel::relaycfg {
namespace {

// How a field's bytes are read and written: kText and kThrottle are NUL-padded char arrays,
// kNumber an int32_t, kByte and both flags a single byte. kInverseFlag stores the opposite of what
// is shown, so EnableWebLogin=Yes writes 0 into WebLoginDisabled.
enum class Kind { kText, kNumber, kFlag, kInverseFlag, kByte, kThrottle };

// One settable field: its command-line name, how its text is converted, and where it lies in
// SMSUserRecord as a byte offset and the member's full size.
struct AccountField {
  const char* name;
  Kind kind;
  size_t offset;
  size_t size;
};

// Takes offset and size from offsetof and sizeof of the record member, so the table follows the
// layout of SMSUserRecord.
#define KEL_FIELD(name, field, kind) \
  AccountField { name, Kind::kind, offsetof(SMSUserRecord, field), sizeof(SMSUserRecord::field) }

// What the command line can set, in listing order.
constexpr AccountField kAccountFields[] = {
    KEL_FIELD("FullName", FullName, kText),
    KEL_FIELD("EnableWebLogin", WebLoginDisabled, kInverseFlag),
    KEL_FIELD("EnableSmppLogin", EnableSmppLogin, kFlag),
    KEL_FIELD("EnableSmtpLogin", EnableSmtpLogin, kFlag),
    KEL_FIELD("EnableCreditBalance", EnableCreditBalance, kFlag),
    KEL_FIELD("MessageLimitPerDay", MessageLimitPerDay, kNumber),
    KEL_FIELD("MessageLimitPerMonth", MessageLimitPerMonth, kNumber),
    KEL_FIELD("ForcedSenderAddress", ForcedSenderAddress, kText),
    KEL_FIELD("RestrictIPAddress", RestrictIPAddress, kText),
    KEL_FIELD("ThrottleSpeed", ThrottleSpeed, kThrottle),
    KEL_FIELD("WebOptions", WebOptions, kByte),
    KEL_FIELD("ReceiveMessages", ReceiveMessages, kFlag),
    KEL_FIELD("ReceiveReceipts", ReceiveReceipts, kFlag),
};

#undef KEL_FIELD

// The field's address inside the record; it is valid because each offset comes from offsetof on
// this same type.
char* At(SMSUserRecord* r, const AccountField& f) { return reinterpret_cast<char*>(r) + f.offset; }
const char* At(const SMSUserRecord& r, const AccountField& f) {
  return reinterpret_cast<const char*>(&r) + f.offset;
}

// Renders one field for /LISTUSERS. Text is bounded by strnlen to the field size, so an array
// filled to the end without a NUL still prints at most size bytes.
std::string Show(const SMSUserRecord& r, const AccountField& f) {
  const char* p = At(r, f);
  switch (f.kind) {
    case Kind::kText:
    case Kind::kThrottle:
      return std::string(p, strnlen(p, f.size));
    case Kind::kNumber:
      return std::to_string(*reinterpret_cast<const int32_t*>(p));
    case Kind::kByte:
      return std::to_string(static_cast<unsigned char>(*p));
    case Kind::kFlag:
      return *p ? "Yes" : "No";
    case Kind::kInverseFlag:
      return *p ? "No" : "Yes";
  }
  // Reached only when kind holds a value outside the enum; it keeps every path returning a string.
  return "";
}

// Decimal digits only: limits and options are never negative.
bool IsNumber(std::string_view v) {
  // At most 9 digits keeps the value below the int32_t maximum: 999999999 fits, "1234567890" is
  // refused.
  return !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// A yes/no value written as one of the usual words; nullopt for anything
// else, which would otherwise silently read as "no".
std::optional<bool> YesNo(std::string_view v) {
  // Compared without regard to case, so "YES", "On" and "TRUE" all give true.
  for (const char* yes : {"yes", "y", "1", "true", "on"})
    if (EqualsNoCase(v, yes)) return true;
  for (const char* no : {"no", "n", "0", "false", "off"})
    if (EqualsNoCase(v, no)) return false;
  return std::nullopt;
}

// Sets one field from its text; an error text when the value does not fit.
std::string Assign(SMSUserRecord* r, const AccountField& f, std::string_view value) {
  // Writes straight into the caller's record. An error leaves this field as it was, but fields set
  // by earlier operands stay changed.
  char* p = At(r, f);
  std::string shown = std::string(f.name) + "=" + std::string(value);
  switch (f.kind) {
    case Kind::kThrottle:
      if (!userstore::ValidThrottleSpeed(value))
        return shown + " is not N, N/M or N/M/K (N messages per M seconds, at most K sessions)";
      // A throttle value that passed its own check still has to fit the field like any text.
      [[fallthrough]];
    case Kind::kText:
      // One byte is kept for the terminating NUL: a field of 32 bytes takes at most 31 characters.
      if (value.size() > f.size - 1)
        return shown + " is longer than " + std::to_string(f.size - 1) + " characters";
      // Zero-filling the whole field first means nothing of a longer previous value remains behind
      // the new one.
      std::fill(p, p + f.size, '\0');
      std::copy(value.begin(), value.end(), p);
      return "";
    case Kind::kNumber:
      if (!IsNumber(value)) return shown + " is not a number of 0 or more (0: no limit)";
      *reinterpret_cast<int32_t*>(p) = static_cast<int32_t>(ParseLeadingInt(value));
      return "";
    case Kind::kByte:
      // Capped at 255 so the number fits in the one byte written below.
      if (!IsNumber(value) || ParseLeadingInt(value) > 255)
        return shown + " is not a number from 0 to 255";
      *p = static_cast<char>(ParseLeadingInt(value));
      return "";
    case Kind::kFlag:
    case Kind::kInverseFlag: {
      std::optional<bool> yes = YesNo(value);
      if (!yes) return shown + " is not Yes or No";
      *p = *yes != (f.kind == Kind::kInverseFlag) ? 1 : 0;
      return "";
    }
  }
  return "";
}

// The setting names, comma-separated in table order, for the error text of an unknown setting.
std::string FieldNames() {
  std::string names;
  for (const AccountField& f : kAccountFields)
    names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

// Applies every Field=value operand; the first error text, or "".
std::string ApplyOperands(SMSUserRecord* r, const std::vector<std::string>& operands) {
  for (const std::string& op : operands) {
    size_t eq = op.find('=');
    // With no '=' the key is the whole operand, because substr(0, npos) takes everything.
    std::string_view key = std::string_view(op).substr(0, eq);
    // Checked before the field lookup, so a password operand is refused with its own message,
    // never as an unknown setting.
    if (EqualsNoCase(key, "Password") || EqualsNoCase(key, "PasswordHash"))
      return "A password is never taken from the command line (other users' ps would show it): "
             "use /SETPASSWORD, which reads it from the terminal or standard input";
    const AccountField* field = nullptr;
    for (const AccountField& f : kAccountFields)
      if (EqualsNoCase(key, f.name)) field = &f;
    // An operand without '=' is refused even when its text is a field name.
    if (eq == std::string::npos || field == nullptr)
      return "Unknown account setting \"" + op + "\" (settings: " + FieldNames() + ")";
    // Operands are applied in order, so a later one for the same field overwrites an earlier one.
    // The first error ends the loop, and the caller stores nothing.
    std::string problem = Assign(r, *field, std::string_view(op).substr(eq + 1));
    if (!problem.empty()) return problem;
  }
  return "";
}

// The account file opened for one command, closed on every path.
class UserFile {
 public:
  // Opens for reading, adding write access when asked. ok_ records whether the open worked, so the
  // destructor closes only a handle that was actually opened.
  explicit UserFile(bool write) {
    ok_ = SMSOpenUserFile(&h_, US_GENERIC_READ | (write ? US_GENERIC_WRITE : 0u)) != 0;
  }
  ~UserFile() {
    if (ok_) SMSCloseUserFile(h_);
  }
  // Copying is deleted so the handle is closed exactly once.
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;
  bool ok() const { return ok_; }
  SMSUserHandle get() const { return h_; }

 private:
  SMSUserHandle h_ = nullptr;
  bool ok_ = false;
};

// The user store's own error lines during an account command. A failure
// message carries the store's last error (StoreError), so the lines it
// would print by itself are held here and shown only when no failure
// message said them.
std::vector<std::string>& StoreLines() {
  // A function-local static: the callback and RunAccountCommand reach the same vector through this
  // function.
  static std::vector<std::string> lines;
  return lines;
}

// Given to UserStoreSetLogCallback; each line is copied into the vector, not kept as a pointer.
void HoldStoreLine(const char* line) { StoreLines().emplace_back(line); }

// Every error path of an account command returns through here, which makes its exit code 1.
int Fail(const std::string& text) {
  std::cerr << text << std::endl;
  StoreLines().clear();
  return 1;
}

std::string StoreError() {
  const char* e = UserStoreLastError();
  // Starts with ": " so it can be appended straight to a message; empty when the store reports no
  // error or an empty one.
  return e && *e ? std::string(": ") + e : std::string();
}

// Prints a header row, then one tab-separated row per record. The index starts at 0 and stops at
// the first one SMSGetUserRecord refuses, so an empty file prints only the header.
int List() {
  UserFile file(false);
  if (!file.ok()) return Fail("Cannot open the account file" + StoreError());
  std::cout << "UserName";
  for (const AccountField& f : kAccountFields) std::cout << '\t' << f.name;
  std::cout << '\n';
  SMSUserRecord r;
  for (unsigned i = 0; SMSGetUserRecord(file.get(), i, &r); ++i) {
    std::cout << r.UserName;
    for (const AccountField& f : kAccountFields) std::cout << '\t' << Show(r, f);
    std::cout << '\n';
  }
  return 0;
}

// A password read from a pipe is refused when empty, the same as one typed twice on a terminal. On
// success the store has written the password into the record, and SetAdminPassword reads
// r.PasswordHash from it.
bool SetPassword(SMSUserRecord* r, std::string* error) {
  std::optional<std::string> password = ReadPassword(r->UserName, error);
  if (!password) return false;
  if (password->empty()) {
    *error = "The password is empty";
    return false;
  }
  if (!SMSUserSetPassword(r, password->c_str())) {
    *error = "Cannot set the password" + StoreError();
    return false;
  }
  return true;
}

enum class Command { kAdd, kModify, kSetPassword, kDelete, kList, kSetAdminPassword };

struct CommandRow {
  const char* name;
  Command command;
};

// The order of this table is the order AccountSwitches returns. RunCommand takes the row whose
// name matches without regard to case.
constexpr CommandRow kCommands[] = {
    {"LISTUSERS", Command::kList},    {"ADDUSER", Command::kAdd},
    {"MODIFYUSER", Command::kModify}, {"SETPASSWORD", Command::kSetPassword},
    {"DELETEUSER", Command::kDelete}, {"SETADMINPASSWORD", Command::kSetAdminPassword},
};

// The administrator's password, stored as the service keeps it: a salted
// hash in "AdminPassword" of [RELAYCFG]. `name` (may be empty when
// "AdminUser" is already set) becomes "AdminUser".
int SetAdminPassword(const std::string& name, const std::vector<std::string>& operands) {
  if (!operands.empty()) return Fail("Unexpected argument \"" + operands.front() + "\"");
  // Sized like UserName so a stored AdminUser is read with the same length limit as a given name.
  char current[sizeof(SMSUserRecord::UserName)] = "";
  SMSIniGetProfileString("RELAYCFG", "AdminUser", "", current, sizeof current);
  // A given name wins over the stored AdminUser; a stored one is used with its surrounding blanks
  // trimmed.
  std::string user = name.empty() ? std::string(TrimBlanks(current)) : name;
  if (user.empty())
    return Fail("AdminUser is not set: give the administrator's name after the switch");
  // The length has to leave room for the NUL of UserName, and the name may contain no byte below
  // 0x20, ';' or '='.
  if (user.size() >= sizeof(SMSUserRecord::UserName) ||
      std::any_of(user.begin(), user.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '=';
      }))
    return Fail("An administrator name of 1 to " +
                std::to_string(sizeof(SMSUserRecord::UserName) - 1) +
                " characters without control characters, ';' or '=' must follow the switch");
  // Zero-initialised, so UserName stays NUL-terminated after the copy below.
  SMSUserRecord r{};
  std::copy(user.begin(), user.end(), r.UserName);
  std::string problem;
  if (!SetPassword(&r, &problem)) return Fail(problem);
  // AdminUser is written before AdminPassword; a failure of either write ends with 1.
  if (!SMSIniWriteProfileString("RELAYCFG", "AdminUser", user.c_str()) ||
      !SMSIniWriteProfileString("RELAYCFG", "AdminPassword", r.PasswordHash))
    return Fail("Cannot write RELAYCFG.INI" + StoreError());
  std::cout << "Administrator " << user << ": password set." << std::endl;
  return 0;
}

int Change(Command command, const std::string& name, const std::vector<std::string>& operands) {
  // The name must leave room for UserName's NUL, so it can be at most sizeof(UserName) - 1
  // characters.
  if (name.empty() || name.size() >= sizeof(SMSUserRecord::UserName))
    return Fail("An account name of 1 to " + std::to_string(sizeof(SMSUserRecord::UserName) - 1) +
                " characters must follow the switch");
  // Only /ADDUSER and /MODIFYUSER take Field=value operands; for the other switches any extra word
  // is an error.
  if (command != Command::kAdd && command != Command::kModify && !operands.empty())
    return Fail("Unexpected argument \"" + operands.front() + "\"");
  // Opened for writing for every switch here, /DELETEUSER included, since all of them change the
  // file.
  UserFile file(true);
  if (!file.ok()) return Fail("Cannot open the account file" + StoreError());
  SMSUserRecord r{};
  // When found, r now holds the stored record, which /MODIFYUSER and /SETPASSWORD change in place.
  bool found = SMSFindUserRecord(file.get(), name.c_str(), &r) != 0;
  if (command == Command::kAdd && found) return Fail("Account " + name + " already exists");
  if (command != Command::kAdd && !found) return Fail("No account named " + name);
  if (command == Command::kDelete) {
    // Deleted by the stored UserName, not by the name as typed.
    if (!SMSDeleteUser(file.get(), r.UserName)) return Fail("Cannot delete " + name + StoreError());
    std::cout << "Account " << r.UserName << " deleted." << std::endl;
    return 0;
  }
  // For a new account r is still zeroed, so every field that no operand names stays 0 or empty.
  if (command == Command::kAdd) std::copy(name.begin(), name.end(), r.UserName);
  std::string problem = ApplyOperands(&r, operands);
  if (!problem.empty()) return Fail(problem);
  // The password is asked only after all operands are accepted, so a bad operand fails before any
  // prompt.
  bool password = command == Command::kAdd || command == Command::kSetPassword;
  if (password && !SetPassword(&r, &problem)) return Fail(problem);
  // SMSAddUser stores new and changed records alike.
  if (!SMSAddUser(file.get(), &r)) return Fail("Cannot store account " + name + StoreError());
  const char* done = command == Command::kAdd      ? " added."
                     : command == Command::kModify ? " changed."
                                                   : ": password set.";
  std::cout << "Account " << r.UserName << done << std::endl;
  return 0;
}

}  // namespace

const std::vector<const char*>& AccountSwitches() {
  // Built once, in the order of kCommands. The pointers point at string literals, so they stay
  // valid.
  static const std::vector<const char*> names = [] {
    std::vector<const char*> v;
    for (const CommandRow& row : kCommands) v.push_back(row.name);
    return v;
  }();
  return names;
}

namespace {

// With "SQLStoreConnection" set the service keeps its accounts in the SQL
// store, so the switches change them there too: libsqlstore.so is bound and
// registered with the user store. "" when ready (or not configured), else
// why the accounts cannot be reached.
std::string UseSharedAccountStore() {
  // Read with up to 1023 characters; an empty value means the accounts stay with the local user
  // store.
  std::string conninfo =
      userstore::IniGet(userstore::IniFile::kMain, "RELAYCFG", "SQLStoreConnection", "", 1023);
  if (conninfo.empty()) return "";
  // Static, so the bound library and its function table outlive this call and remain in use by the
  // registered backend.
  static DynLib lib;  // stays loaded while the program runs
  static SqlStoreApi api;
  std::string path, problem;
  if (!BindLibrary(&lib, &api, &path, &problem))
    return "SQLStoreConnection is set but " + path + " is not available (" + problem + ")";
  std::string password =
      userstore::IniGet(userstore::IniFile::kMain, "RELAYCFG", "SQLStorePassword", "", 1023);
  // The store's own messages during opening go straight to standard error; they are not held.
  if (!api.sqlStoreOpen(conninfo.c_str(), password.c_str(),
                        [](int, const char* line) { std::cerr << line << std::endl; }))
    return "SQLStoreConnection is set but the connection string is not understood";
  USAccountBackend backend = AccountBackendOf(api);
  UserStoreSetAccountBackend(&backend);
  return "";
}

int RunCommand(const std::vector<std::string>& args, size_t at, const std::string& data_root) {
  // Drops the leading '/' or '-' that FindSwitch required.
  std::string_view which = std::string_view(args[at]).substr(1);
  const CommandRow* row = nullptr;
  for (const CommandRow& r : kCommands)
    if (EqualsNoCase(which, r.name)) row = &r;
  if (row == nullptr) return Fail("Unknown account switch " + args[at]);
  // Write access is checked before any change of user, so the message names the data root even
  // when the command would run as its owner.
  if (!CanWrite(data_root))
    return Fail("No write access to the data root " + data_root +
                ": run relaycfg as its owner or as root");
  // Lives until RunCommand returns, so every user store and INI access below runs as the data
  // root's owner.
  DataRootOwner as_owner(data_root);
  // /SETADMINPASSWORD writes only to RELAYCFG.INI, so it does not need the SQL store.
  if (row->command != Command::kSetAdminPassword)
    if (std::string why = UseSharedAccountStore(); !why.empty()) return Fail(why);
  if (row->command == Command::kList) return List();
  // The word after the switch is taken as the name, whatever it looks like.
  std::string name = at + 1 < args.size() ? args[at + 1] : "";
  std::vector<std::string> operands;
  for (size_t i = at + 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Other switches (/Q) are not operands.
    if (!a.empty() && (a[0] == '/' || a[0] == '-') && a.find('=') == std::string::npos) continue;
    operands.push_back(a);
  }
  if (row->command == Command::kSetAdminPassword) return SetAdminPassword(name, operands);
  return Change(row->command, name, operands);
}

}  // namespace

int RunAccountCommand(const std::vector<std::string>& args, size_t at,
                      const std::string& data_root) {
  // Store log lines are held from here until the command ends; the callback is removed before they
  // are printed.
  UserStoreSetLogCallback(&HoldStoreLine);
  int rc = RunCommand(args, at, data_root);
  UserStoreSetLogCallback(nullptr);
  // Prints the lines that no Fail call dropped, then empties the vector so a later call starts
  // clean.
  for (const std::string& line : StoreLines()) std::cerr << line << std::endl;
  StoreLines().clear();
  return rc;
}

}  // namespace kel::relaycfg
