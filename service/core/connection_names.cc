/*
 * Maps connection names to their kind and INI section and back, using the prefixes in kKindFacts.
 * It also escapes square brackets so a name can be stored as a section header. ConnectionKey
 * combines SectionForConnection and EscapeSectionName before reading the main INI file.
 */
#include "service/core/connection_names.h"

#include "platform/text.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

constexpr std::string_view kModemPrefix = "Modem - ";

// The kind whose own-section prefix begins `name`, if any.
const KindFacts* OwnSectionKind(std::string_view name) {
  // Only kinds with own_section count here, so an SDKLink name gets the "Modem - " section just
  // like a GSM modem.
  for (const KindFacts& row : kKindFacts)
    if (row.own_section && !row.prefix.empty() && StartsWithNoCase(name, row.prefix)) return &row;
  return nullptr;
}

}  // namespace

ConnectionKind KindOfConnection(std::string_view name) {
  // Rows are checked in table order and the modem row is skipped for its empty prefix, so a name
  // that no other prefix claims ends at kModem.
  for (const KindFacts& row : kKindFacts)
    if (!row.prefix.empty() && StartsWithNoCase(name, row.prefix)) return row.kind;
  return ConnectionKind::kModem;
}

const char* ConnectionKindLabel(ConnectionKind kind) { return FactsOf(kind).label; }

std::string SectionForConnection(std::string_view name) {
  if (OwnSectionKind(name)) return std::string(name);
  return std::string(kModemPrefix) + std::string(name);
}

std::string ConnectionOfSection(std::string_view section) {
  // The section of an own-section kind is the name unchanged, so only the "Modem - " prefix is
  // ever removed.
  if (StartsWithNoCase(section, kModemPrefix))
    return std::string(section.substr(kModemPrefix.size()));
  return std::string(section);
}

bool IsConnectionSection(std::string_view section) {
  return StartsWithNoCase(section, kModemPrefix) || OwnSectionKind(section) != nullptr;
}

std::string EscapeSectionName(std::string_view section) {
  std::string out;
  for (char c : section) {
    if (c == '[')
      out += "\\x5B";
    else if (c == ']')
      out += "\\x5D";
    else
      out.push_back(c);
  }
  return out;
}

std::string UnescapeSectionName(std::string_view stored) {
  std::string out;
  for (size_t i = 0; i < stored.size(); ++i) {
    std::string_view rest = stored.substr(i);
    // Escapes are matched ignoring case, so "\x5b" also decodes; i advances 3 here plus 1 from the
    // loop, which skips all four characters.
    if (StartsWithNoCase(rest, "\\x5B")) {
      out.push_back('[');
      i += 3;
    } else if (StartsWithNoCase(rest, "\\x5D")) {
      out.push_back(']');
      i += 3;
    } else {
      out.push_back(stored[i]);
    }
  }
  return out;
}

std::string ConnectionKey(std::string_view connection, std::string_view key, std::string_view def,
                          size_t max_chars) {
  return userstore::IniGet(userstore::IniFile::kMain,
                           EscapeSectionName(SectionForConnection(connection)), key, def,
                           max_chars);
}

std::optional<std::string> ConnectionNameAt(unsigned number) {
  std::string value = MainKey("Modem" + std::to_string(number), "", 149);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace kel::core
