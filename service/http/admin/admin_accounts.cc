// The account page "/ADMIN/SMSUSERS": the account list with an Edit link
// and a Delete button per account, the add form, and the edit form of the
// account that "Edit" names (a GET only shows it). The forms post
// "AdminAction" Add, Modify or Delete with the form token; the changes go
// through the same checks as the provisioning interface (sms_accounts.h).
// The edit form comes filled in with the account's values; its password
// field left empty keeps the password. Every value on the page is escaped.
#include <algorithm>
#include <functional>
#include <map>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/quota.h"
#include "service/core/shared_store.h"
#include "service/http/admin/admin_access.h"
#include "service/http/admin/admin_template.h"
#include "service/http/admin/sms_accounts.h"
#include "service/http/server/pages.h"
#include "service/http/server/request.h"
#include "userstore/userstore.h"

namespace kel::http::admin {
namespace {

// The select shows these choices in this order; the empty value is shown as "Default".
constexpr std::string_view kWebOptionChoices[] = {"",       "Advanced", "TextOnly",
                                                  "SMSMMS", "SMSWAPMM", "SMSMMSWAPMM"};

std::string Yes(bool b) { return b ? "Yes" : "No"; }

// Every form on the page carries the per-process token from AdminFormToken.
std::string TokenInput() {
  return "<input type=\"hidden\" name=\"AdminToken\" value=\"" + AdminFormToken() + "\">";
}

std::string AccountRows() {
  SMSUserHandle users = nullptr;
  if (!SMSOpenUserFile(&users, US_GENERIC_READ))
    return "<tr><td colspan=\"9\">Unable to access user database</td></tr>\r\n";
  std::string rows;
  SMSUserRecord u{};
  // Records are read by index until SMSGetUserRecord fails. Each row has nine cells, matching the
  // colspan of the message rows, and shows "-" for credits when no balance can be read.
  for (unsigned i = 0; SMSGetUserRecord(users, i, &u); ++i) {
    std::optional<int64_t> credits = core::ReadCreditBalance(u.UserName);
    std::string name = HtmlEscape(u.UserName);
    rows +=
        "<tr class=\"account\"><td class=\"name\">" + name + "</td><td>" + HtmlEscape(u.FullName) +
        "</td><td>" + Yes(!u.WebLoginDisabled) + "</td><td>" + Yes(u.EnableSmppLogin) +
        "</td><td>" + (credits ? std::to_string(*credits) : std::string("-")) + "</td><td>" +
        HtmlEscape(u.ForcedSenderAddress) + "</td><td>" + HtmlEscape(u.RestrictIPAddress) +
        "</td><td>" + HtmlEscape(WebOptionsName(u.WebOptions)) + "</td><td class=\"actions\">" +
        "<a class=\"edit\" href=\"/ADMIN/SMSUSERS?Edit=" + HtmlEscape(UrlEncode(u.UserName)) +
        "\">Edit</a> <form method=\"POST\" action=\"/ADMIN/SMSUSERS\">" + TokenInput() +
        "<input type=\"hidden\" name=\"AdminAction\" value=\"Delete\">"
        "<input type=\"hidden\" name=\"Name\" value=\"" +
        name + "\"><input type=\"submit\" class=\"delete\" value=\"Delete\"></form></td></tr>\r\n";
  }
  SMSCloseUserFile(users);
  // An empty user file still gives the table one row.
  if (rows.empty()) rows = "<tr><td colspan=\"9\">No accounts defined</td></tr>\r\n";
  return rows;
}

// ---- The edit form ------------------------------------------------------------

std::string TextRow(std::string_view label, std::string_view name, std::string_view value,
                    size_t max) {
  // The label and input are tied by the id "Edit"+name, while the posted parameter keeps the bare
  // name; max 0 leaves out maxlength.
  std::string field = "Edit" + std::string(name);
  return "<tr><td><label for=\"" + field + "\">" + std::string(label) +
         "</label></td><td><input id=\"" + field + "\" name=\"" + std::string(name) +
         "\" value=\"" + HtmlEscape(value) + "\"" +
         (max ? " maxlength=\"" + std::to_string(max) + "\"" : std::string()) + "></td></tr>\r\n";
}

std::string ChoiceRow(std::string_view label, std::string_view name,
                      const std::vector<std::string_view>& choices, std::string_view current) {
  std::string field = "Edit" + std::string(name);
  std::string out = "<tr><td><label for=\"" + field + "\">" + std::string(label) +
                    "</label></td><td><select id=\"" + field + "\" name=\"" + std::string(name) +
                    "\">";
  for (std::string_view c : choices)
    out += "<option value=\"" + HtmlEscape(c) + "\"" + (c == current ? " selected" : "") + ">" +
           (c.empty() ? "Default" : HtmlEscape(c)) + "</option>";
  return out + "</select></td></tr>\r\n";
}

std::string YesNoRow(std::string_view label, std::string_view name, bool on) {
  return ChoiceRow(label, name, {"Yes", "No"}, on ? "Yes" : "No");
}

// The form that changes `name`, filled in with its stored values; a line
// of text instead when there is no such account.
std::string EditForm(const std::string& name) {
  SMSUserHandle users = nullptr;
  SMSUserRecord u{};
  bool found = false;
  // A user file that cannot be opened is reported the same way as an account that does not exist.
  if (SMSOpenUserFile(&users, US_GENERIC_READ)) {
    found = SMSFindUserRecord(users, name.c_str(), &u) != 0;
    SMSCloseUserFile(users);
  }
  if (!found) return "<p id=\"editnone\">No account named " + HtmlEscape(name) + ".</p>\r\n";
  std::string recipients;
  core::RoutingLines routing;
  if (core::ReadInboundRouting(&routing))
    for (const auto& [user, addresses] : routing)
      if (EqualsNoCase(user, u.UserName)) recipients = addresses;
  std::string out =
      "<form id=\"editform\" method=\"POST\" action=\"/ADMIN/SMSUSERS\">" + TokenInput() +
      "<input type=\"hidden\" name=\"AdminAction\" value=\"Modify\">"
      "<input type=\"hidden\" name=\"Name\" value=\"" +
      HtmlEscape(u.UserName) + "\">\r\n<table>\r\n<tr><td>Name</td><td id=\"EditName\">" +
      HtmlEscape(u.UserName) +
      "</td></tr>\r\n<tr><td><label for=\"EditPassword\">New password</label></td><td>"
      "<input id=\"EditPassword\" name=\"Password\" type=\"password\" "
      "placeholder=\"unchanged\"></td></tr>\r\n";
  // The maxlength is one less than the fixed field size, leaving room for its terminating zero.
  out += TextRow("Full name", "FullName", u.FullName, sizeof u.FullName - 1);
  out += YesNoRow("Web login", "EnableWebLogin", !u.WebLoginDisabled);
  out += YesNoRow("SMPP login", "EnableSmppLogin", u.EnableSmppLogin);
  out += YesNoRow("Credit balance", "EnableCreditBalance", u.EnableCreditBalance);
  // This field always starts empty: it takes an amount to add, not the balance.
  out += TextRow("Credits to add", "CreditsToAdd", "", 10);
  out += TextRow("Forced sender", "ForcedSenderAddress", u.ForcedSenderAddress,
                 sizeof u.ForcedSenderAddress - 1);
  out += TextRow("Allowed addresses", "RestrictIPAddress", u.RestrictIPAddress,
                 sizeof u.RestrictIPAddress - 1);
  out += TextRow("Throttle speed", "ThrottleSpeed", u.ThrottleSpeed, sizeof u.ThrottleSpeed - 1);
  // Both limits 0: the default limits apply.
  out += TextRow("Messages per day (0: default)", "MessageLimitPerDay",
                 std::to_string(u.MessageLimitPerDay), 10);
  out += TextRow("Messages per month (0: default)", "MessageLimitPerMonth",
                 std::to_string(u.MessageLimitPerMonth), 10);
  out += ChoiceRow(
      "Web options", "WebOptions",
      std::vector<std::string_view>(std::begin(kWebOptionChoices), std::end(kWebOptionChoices)),
      WebOptionsName(u.WebOptions));
  // Passing 0 leaves this field without a maxlength.
  out += TextRow("Inbound recipients", "RecipientAddresses", recipients, 0);
  out += "</table>\r\n<input id=\"save\" type=\"submit\" value=\"Save changes\">\r\n</form>\r\n";
  return out;
}

// ---- Posted forms ---------------------------------------------------------------

// A POST of the account forms; the text to show above the list.
std::string AccountFormAction(WebRequest& r, std::string* edited) {
  const Params& p = r.params();
  std::string action = p.Value("AdminAction", kParamMax);
  // A POST without "AdminAction" shows no result line, only the page.
  if (action.empty()) return "";
  static const std::map<std::string, AccountAction, std::less<>> kActions = {
      {"add", AccountAction::kAdd},
      {"modify", AccountAction::kModify},
      {"delete", AccountAction::kDelete}};
  // The action is lower-cased before lookup, so "Add" and "ADD" both select kAdd; the reply echoes
  // it as posted.
  std::string lower = action;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = kActions.find(lower);
  if (it == kActions.end()) return "ERROR: Unsupported request (invalid or missing AdminAction)";
  // This name serves only the log line and the result text; ApplyAccountAction reads the
  // parameters itself.
  std::string name = p.Get("Name", kParamMax).value_or(p.Value("UserName", kParamMax));
  AccountResult result =
      ApplyAccountAction(it->second, p, {.edit_form = it->second == AccountAction::kModify});
  // This is set even when the change fails, so the edit form of that account is shown again.
  if (it->second == AccountAction::kModify) *edited = name;
  if (!result.error.empty()) return "ERROR: " + result.error;
  core::DebugLinef(kSource, "Account %s: %s", name.c_str(), action.c_str());
  return "OK: " + action + " " + name;
}

}  // namespace

void AccountsPage(WebRequest& r) {
  std::string result;
  std::string edited;
  if (IsPost(r.request.request_line())) {
    // A POST that FormRequestGenuine refuses gets nothing more from this page.
    if (!FormRequestGenuine(r)) return;
    result = AccountFormAction(r, &edited);
  } else {
    edited = r.params().Value("Edit", kParamMax);
  }
  Tags tags = CommonTags(r);
  tags["DefinedSMSUsers"] = AccountRows();
  // The result is escaped because it can contain the posted name and action.
  tags["ActionResult"] = HtmlEscape(result);
  tags["EditForm"] = edited.empty()
                         ? "<p id=\"editnone\">Choose Edit beside an account to change it.</p>"
                         : EditForm(edited);
  SendTemplate(r, "SMSUSERS.HTM", tags);
}

}  // namespace kel::http::admin
