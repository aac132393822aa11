/*
 * Builds, once at start-up, the lists read later through Lists(): allowed and blocked address
 * patterns, preferred routing and sender entries for each connection section, and the
 * ExtraHttpArgList names. Everything is built in a local StartupLists and moved into g_lists only
 * at the end. FreeStartupLists resets g_lists to an empty struct, and MutableLists lets tests
 * change it.
 */
#include "service/core/startup_lists.h"

#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

StartupLists g_lists;

// Reads key1, key2, … up to limit and stops at the first empty value. For example, with Allowed1,
// Allowed2 and Allowed4 set, the list holds only the first two.
std::vector<std::string> NumberedValues(std::string_view section, std::string_view key,
                                        unsigned limit) {
  std::vector<std::string> values;
  for (unsigned i = 1; i <= limit; ++i) {
    std::string value = userstore::IniGet(userstore::IniFile::kMain, section,
                                          std::string(key) + std::to_string(i), "", 149);
    if (value.empty()) break;
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

const StartupLists& Lists() { return g_lists; }
StartupLists& MutableLists() { return g_lists; }
void FreeStartupLists() { g_lists = StartupLists{}; }

void BuildStartupLists() {
  StartupLists lists;
  // With this limit, only the first empty value ends these lists.
  lists.allowed = NumberedValues("IPRestrictions", "Allowed", 0xFFFFFFFFu);
  lists.blocked = NumberedValues("IPRestrictions", "Blocked", 0xFFFFFFFFu);

  for (const std::string& stored : userstore::IniSectionNames(userstore::IniFile::kMain)) {
    // The unescaped name is used to recognise a connection section and to find its connection
    // name. Reads still use the stored name.
    std::string section = UnescapeSectionName(stored);
    if (!IsConnectionSection(section)) continue;
    std::string connection = ConnectionOfSection(section);
    for (const std::string& route : NumberedValues(stored, "Route", 10000)) {
      // A route "123=abc" on connection X becomes "=123=abc,X", while a route "44" becomes "44,X".
      std::string entry = route.find('=') != std::string::npos ? "=" : "";
      entry += route + "," + connection;
      DebugLinef("main", "preferred routing = %s", entry.c_str());
      lists.preferred_routing.push_back(std::move(entry));
    }
    std::string senders =
        userstore::IniGet(userstore::IniFile::kMain, stored, "PhoneNumber", "", 149);
    // SenderAddress is read only when PhoneNumber is empty. A section with neither adds no sender
    // entries.
    if (senders.empty())
      senders = userstore::IniGet(userstore::IniFile::kMain, stored, "SenderAddress", "", 149);
    if (senders.empty()) continue;
    for (std::string_view element : Split(senders, ",")) {
      // Only leading blanks and tabs are stripped; trailing ones stay in the entry.
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
        element.remove_prefix(1);
      std::string entry = std::string(element) + "," + connection;
      DebugLinef("main", "preferred sender = %s", entry.c_str());
      lists.preferred_sender.push_back(std::move(entry));
    }
  }

  // Names are trimmed and empty pieces skipped: a stray blank or double
  // separator in the setting must not hide the names after it.
  std::string extra = MainKey("ExtraHttpArgList", "", 1023);
  for (std::string_view name : Split(extra, ",;")) {
    name = TrimBlanks(name);
    if (!name.empty()) lists.extra_args.emplace_back(name);
  }
  g_lists = std::move(lists);
}

}  // namespace kel::core
