/*
 * Validates account parameters, writes them into a user store record, and applies the effects kept
 * outside that record: the inbound routing entry, the credit balance and, on deletion, the account
 * directory. ApplyAccountAction holds the user file open for the whole request through UserFile,
 * checks the name, and dispatches to AddOrModify, Delete or a credit read. AddOrModify has
 * AccountEditor::Fill check and copy every given field into a local record before SMSAddUser is
 * called, so a refusal leaves the stored record unchanged. Finish then writes routing and credits,
 * and only after the record has been stored.
 */
#include "service/http/admin/sms_accounts.h"

#include <array>
#include <cstring>
#include <filesystem>

#include "platform/text.h"
#include "service/core/ip_filter.h"
#include "service/core/paths.h"
#include "service/core/quota.h"
#include "service/core/shared_store.h"
#include "userstore/account_values.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

constexpr size_t kMaxName = 50;
constexpr size_t kParamMax = 1024;

struct WebOptionName {
  std::string_view name;
  uint8_t value;
};
// "Advanced"/"All" and "TextOnly"/"Text" share a value. WebOptionsName returns the first listed
// name for a value, so those bytes are shown as "Advanced" and "TextOnly".
constexpr std::array<WebOptionName, 7> kWebOptions = {{
    {"Advanced", US_WEBOPT_ALL},
    {"All", US_WEBOPT_ALL},
    {"TextOnly", US_WEBOPT_TEXT_ONLY},
    {"Text", US_WEBOPT_TEXT_ONLY},
    {"SMSMMS", US_WEBOPT_SMS_MMS},
    {"SMSWAPMM", US_WEBOPT_SMS_WAPMM},
    {"SMSMMSWAPMM", US_WEBOPT_SMS_MMS_WAPMM},
}};

// A text field of the record, filled when its parameter is given.
struct TextField {
  std::string_view param;
  char* field;
  size_t size;  // including the NUL
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidRestriction(std::string_view list) {
  for (std::string_view p : Split(list, ",;")) {
    p = TrimBlanks(p);
    if (!p.empty() && !core::ParseIpPattern(p)) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Parses an optional signed decimal parameter; false when given and not a number.
bool Number(const Params& p, std::string_view name, std::optional<int64_t>* out) {
  // An absent or empty parameter means "not given" and leaves *out untouched. At most nine digits
  // after the sign keeps every value within int32 range, which Limits relies on when it narrows.
  // For example, "+123" gives 123, "-5" gives -5, and "1e3" fails.
  std::optional<std::string> v = p.Get(name, 32);
  if (!v || v->empty()) return true;
  std::string_view digits = *v;
  bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (!AllDigits(digits) || digits.size() > 9) return false;
  int64_t n = std::stoll(std::string(digits));
  *out = negative ? -n : n;
  return true;
}

class AccountEditor {
 public:
  AccountEditor(const Params& p, AccountOptions options) : p_(p), options_(options) {}

  // Copies the given parameters into the record; the error text or "".
  std::string Fill(SMSUserRecord* r, bool adding) {
    // Each text field is copied only when its parameter is present. The value must leave room for
    // the NUL, so a field of size 51 takes at most 50 characters.
    const TextField texts[] = {
        {"FullName", r->FullName, sizeof r->FullName},
        {"ForcedSenderAddress", r->ForcedSenderAddress, sizeof r->ForcedSenderAddress},
        {"RestrictIPAddress", r->RestrictIPAddress, sizeof r->RestrictIPAddress},
        {"ThrottleSpeed", r->ThrottleSpeed, sizeof r->ThrottleSpeed},
    };
    for (const TextField& t : texts) {
      std::optional<std::string> v = p_.Get(t.param, kParamMax);
      if (!v) continue;
      if (v->size() >= t.size)
        return std::string(t.param) + " too long (at most " + std::to_string(t.size - 1) +
               " characters)";
      if (HasLineBreak(*v)) return "Invalid " + std::string(t.param);
      // Zeroing the whole field first clears the tail of a longer earlier value and supplies the
      // terminating NUL.
      std::memset(t.field, 0, t.size);
      std::memcpy(t.field, v->data(), v->size());
    }
    // These checks run on the record after copying, so on Modify they also apply to the stored
    // value when the parameter was not given.
    if (!ValidRestriction(r->RestrictIPAddress)) return "Invalid RestrictIPAddress";
    if (!userstore::ValidThrottleSpeed(r->ThrottleSpeed)) return "Invalid ThrottleSpeed";
    if (std::optional<std::string> v = p_.Get("WebOptions", kParamMax)) {
      std::optional<uint8_t> options = WebOptionsByName(*v);
      if (!options) return "Invalid WebOptions";
      r->WebOptions = *options;
    }
    if (std::string e = Limits(r); !e.empty()) return e;
    std::optional<std::string> web = p_.Get("EnableWebLogin", kParamMax);
    // When adding, a missing EnableWebLogin leaves web login disabled; on Modify only a given
    // value changes it.
    if (web || adding) r->WebLoginDisabled = !(web && ParseBool(*web));
    Flag("EnableSmppLogin", &r->EnableSmppLogin);
    Flag("EnableSmtpLogin", &r->EnableSmtpLogin);
    Flag("EnableCreditBalance", &r->EnableCreditBalance);
    if (std::optional<std::string> pw = p_.Get("Password", kParamMax);
        pw && !(pw->empty() && options_.edit_form)) {
      if (!SMSUserSetPassword(r, pw->c_str())) return "Unable to set password";
    }
    // Credits and recipients are only kept in the editor for Finish; they never go into the
    // record.
    if (!Number(p_, "CreditsToAdd", &credits_)) return "Invalid CreditsToAdd";
    recipients_ = p_.Get("RecipientAddresses", kParamMax);
    if (recipients_ && HasLineBreak(*recipients_)) return "Invalid RecipientAddresses";
    return "";
  }

  const std::optional<int64_t>& credits() const { return credits_; }
  const std::optional<std::string>& recipients() const { return recipients_; }
  bool edit_form() const { return options_.edit_form; }

 private:
  std::string Limits(SMSUserRecord* r) {
    std::optional<int64_t> day, month;
    if (!Number(p_, "MessageLimitPerDay", &day) || (day && *day < 0))
      return "Invalid MessageLimitPerDay";
    if (!Number(p_, "MessageLimitPerMonth", &month) || (month && *month < 0))
      return "Invalid MessageLimitPerMonth";
    std::optional<std::string> def = p_.Get("MessageLimitDefault", kParamMax);
    // A true MessageLimitDefault sets both limits to 0 whatever numbers are given. Otherwise the
    // limits change only when both day and month are given, so a single one passes its check but
    // is not stored.
    if (def && ParseBool(*def)) {
      r->MessageLimitPerDay = r->MessageLimitPerMonth = 0;
    } else if (day && month) {
      r->MessageLimitPerDay = static_cast<int32_t>(*day);
      r->MessageLimitPerMonth = static_cast<int32_t>(*month);
    }
    return "";
  }

  void Flag(std::string_view name, uint8_t* flag) {
    // A present flag parameter overwrites the stored flag; an absent one leaves it as it is.
    if (std::optional<std::string> v = p_.Get(name, kParamMax)) *flag = ParseBool(*v);
  }

  const Params& p_;
  AccountOptions options_;
  std::optional<int64_t> credits_;
  std::optional<std::string> recipients_;
};

class UserFile {
 public:
  // open() must be checked before get() is used. The destructor closes only a file that was
  // opened, and copying is deleted so it is closed at most once.
  UserFile() { open_ = SMSOpenUserFile(&h_, US_GENERIC_READ | US_GENERIC_WRITE) != 0; }
  ~UserFile() {
    if (open_) SMSCloseUserFile(h_);
  }
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;
  bool open() const { return open_; }
  SMSUserHandle get() const { return h_; }

 private:
  SMSUserHandle h_ = nullptr;
  bool open_ = false;
};

// Writes the routing entry and the credits the request asks for.
AccountResult Finish(const std::string& name, const AccountEditor& editor, bool report_credits) {
  AccountResult result;
  if (editor.recipients()) {
    // An empty RecipientAddresses from the edit form removes the routing entry; from provisioning,
    // the empty string is written.
    bool remove = editor.recipients()->empty() && editor.edit_form();
    (void)core::WriteInboundRouting(name, remove ? nullptr : editor.recipients()->c_str());
  }
  if (editor.credits()) {
    // The result of AddCredits is reported as the balance. Its failure becomes a 500 even though
    // the record is already stored.
    result.credits = core::AddCredits(name, *editor.credits());
    if (!result.credits) {
      result.error = "Unable to update credit balance";
      result.status = 500;
    }
  } else if (report_credits) {
    result.credits = core::ReadCreditBalance(name);
  }
  return result;
}

AccountResult AddOrModify(UserFile& users, const std::string& name, const Params& p, bool adding,
                          AccountOptions options) {
  SMSUserRecord record{};
  bool exists = SMSFindUserRecord(users.get(), name.c_str(), &record) != 0;
  if (adding && exists) return {"UserName " + name + " already defined", {}, 409};
  if (!adding && !exists) return {"User " + name + " not found", {}, 404};
  // Only a new record is cleared and named. A found record is edited in place, so fields without a
  // parameter keep their stored values.
  if (!exists) {
    record = SMSUserRecord{};
    std::memcpy(record.UserName, name.data(), name.size());
  }
  AccountEditor editor(p, options);
  // Fill refusals carry status 0, which the provisioning answer turns into 400.
  if (std::string e = editor.Fill(&record, !exists); !e.empty()) return {e, {}};
  if (!SMSAddUser(users.get(), &record)) return {"Unable to access user database", {}, 500};
  if (adding && record.EnableCreditBalance && !editor.credits())
    (void)core::AddCredits(name, 0);  // the credit record exists from the start
  return Finish(name, editor, !adding);
}

AccountResult Delete(UserFile& users, const std::string& name) {
  SMSUserRecord record{};
  if (!SMSFindUserRecord(users.get(), name.c_str(), &record))
    return {"User " + name + " not found", {}, 404};
  // The account is deleted by its stored UserName; then its routing entry and its directory are
  // removed, with the results of both ignored. The error_code form of remove_all reports failure
  // instead of throwing.
  if (!SMSDeleteUser(users.get(), record.UserName))
    return {"Unable to access user database", {}, 500};
  (void)core::WriteInboundRouting(record.UserName, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(core::AccountDir(record.UserName), ec);
  return {};
}

}  // namespace

std::optional<uint8_t> WebOptionsByName(std::string_view name) {
  // A blank or whitespace-only name selects US_WEBOPT_UNSET; other names are trimmed and compared
  // case-insensitively.
  if (TrimBlanks(name).empty()) return US_WEBOPT_UNSET;
  for (const WebOptionName& o : kWebOptions)
    if (EqualsNoCase(o.name, TrimBlanks(name))) return o.value;
  return std::nullopt;
}

std::string_view WebOptionsName(uint8_t value) {
  for (const WebOptionName& o : kWebOptions)
    if (o.value == value) return o.name;
  // A value with no listed name is shown as "".
  return "";
}

bool ValidAccountName(std::string_view name) {
  // Refuses "." and "..", path separators, '=', brackets, control characters and DEL, leading or
  // trailing spaces, a leading ';', and names over 50 characters.
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ' || name.front() == ';') return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || std::string_view("/\\=[]").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

AccountResult ApplyAccountAction(AccountAction action, const Params& p, AccountOptions options) {
  UserFile users;
  if (!users.open()) return {"Unable to access user database", {}, 500};
  // Name wins whenever it is present, even when empty; UserName is used only when Name is absent.
  // So Name="" with UserName="bob" gives "No UserName specified".
  std::string name = p.Get("Name", kParamMax).value_or(p.Value("UserName", kParamMax));
  if (name.empty()) return {"No UserName specified", {}};
  if (!ValidAccountName(name)) return {"Invalid UserName " + name, {}};
  switch (action) {
    case AccountAction::kAdd:
      return AddOrModify(users, name, p, true, options);
    case AccountAction::kModify:
      return AddOrModify(users, name, p, false, options);
    case AccountAction::kDelete:
      return Delete(users, name);
    case AccountAction::kCreditCheck: {
      bool unreachable = false;
      // The unreachable flag separates a store failure (500) from an account without a credit
      // balance (nullopt, answered with status 0).
      std::optional<int64_t> balance = core::ReadCreditBalance(name, &unreachable);
      if (unreachable) return {"The account database cannot be reached", {}, 500};
      if (!balance) return {"Credit Balance not Enabled", {}};
      return {"", balance};
    }
  }
  // Reached only for a value outside the four enumerators.
  return {"Unsupported request (invalid or missing AdminAction)", {}};
}

}  // namespace kel::http
