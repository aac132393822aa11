#include "service/core/connection_names.h"

#include "platform/text.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

struct Prefix {
  std::string_view text;
  ConnectionKind kind;
};
constexpr Prefix kKeptPrefixes[] = {
    {"SMPP - ", ConnectionKind::kSmpp},       {"HTTP - ", ConnectionKind::kHttp},
    {"UCP - ", ConnectionKind::kUcp},         {"CIMD - ", ConnectionKind::kCimd},
    {"IPModem - ", ConnectionKind::kIpModem},
};
constexpr std::string_view kModemPrefix = "Modem - ";

}  // namespace

ConnectionKind KindOfConnection(std::string_view name) {
  for (const Prefix& p : kKeptPrefixes)
    if (StartsWithNoCase(name, p.text)) return p.kind;
  if (StartsWithNoCase(name, "SDKLink - ")) return ConnectionKind::kSdkLink;
  return ConnectionKind::kModem;
}

const char* ConnectionKindLabel(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::kSmpp:
      return "SMPP";
    case ConnectionKind::kHttp:
      return "HTTP";
    case ConnectionKind::kUcp:
      return "UCP";
    case ConnectionKind::kCimd:
      return "CIMD";
    case ConnectionKind::kSdkLink:
      return "SDKLink";
    case ConnectionKind::kIpModem:
    case ConnectionKind::kModem:
      return "Modem";
  }
  return "SMSC";
}

std::string SectionForConnection(std::string_view name) {
  for (const Prefix& p : kKeptPrefixes)
    if (StartsWithNoCase(name, p.text)) return std::string(name);
  return std::string(kModemPrefix) + std::string(name);
}

std::string ConnectionOfSection(std::string_view section) {
  if (StartsWithNoCase(section, kModemPrefix))
    return std::string(section.substr(kModemPrefix.size()));
  return std::string(section);
}

bool IsConnectionSection(std::string_view section) {
  if (StartsWithNoCase(section, kModemPrefix)) return true;
  for (const Prefix& p : kKeptPrefixes)
    if (StartsWithNoCase(section, p.text)) return true;
  return false;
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
