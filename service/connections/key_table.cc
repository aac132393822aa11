/*
 * Turns the raw text of one settings row into its typed value. Depending on the row's scope, it
 * reads that raw text from the connection section, from the main section, or only when TLS is
 * available.
 */
#include "service/connections/key_table.h"

namespace kel::connections {

// The local number comes before the first ':' and the remote after it: "2775:3000" gives 2775 and
// 3000, while "2775" gives 2775 and 0.
PortPair ParsePorts(std::string_view value) {
  PortPair ports;
  size_t colon = value.find(':');
  ports.local = ParseLeadingUInt(value.substr(0, colon));
  if (colon != std::string_view::npos) ports.remote = ParseLeadingUInt(value.substr(colon + 1));
  return ports;
}

SenderList ParseSenderList(std::string_view value) {
  SenderList list;
  // The whole list and its first item are cut separately, so "a,b" gives all "a,b" and first "a";
  // without a comma the first item is the whole value.
  list.all = std::string(CutTo(value, 499));
  std::string_view first = value.substr(0, value.find(','));
  list.first = std::string(CutTo(first, 149));
  return list;
}

uint32_t ParseNumberKey(std::string_view value, std::string_view def, NumberRule rule) {
  // With kZeroIsDefault and default "30", both "" and "0" give 30. With kEmptyIsDefault, "0" stays
  // 0. kPlain never consults the default.
  if (value.empty() && rule != NumberRule::kPlain) return ParseLeadingUInt(def);
  uint32_t n = ParseLeadingUInt(value);
  if (n == 0 && rule == NumberRule::kZeroIsDefault) return ParseLeadingUInt(def);
  return n;
}

uint32_t ParseSmppVersion(std::string_view value) {
  return EqualsNoCase(value, "v3.3") ? 0x33 : 0x34;
}

std::string ReadKeyValue(const ConfigView& config, std::string_view connection,
                         std::string_view key, std::string_view def, size_t limit, KeyScope scope) {
  switch (scope) {
    case KeyScope::kConnection:
      return config.Connection(connection, key, def, limit);
    case KeyScope::kConnectionThenMain: {
      // The section is read with an empty default, so that an absent or empty value there falls
      // through to the main section and its default.
      std::string value = config.Connection(connection, key, "", limit);
      return value.empty() ? config.Main(key, def, limit) : value;
    }
    case KeyScope::kOnlyWithTls:
      return config.TlsAvailable() ? config.Connection(connection, key, def, limit)
                                   : std::string(def);
  }
  return std::string(def);
}

}  // namespace kel::connections
