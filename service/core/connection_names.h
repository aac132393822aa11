// Connection names and their INI sections.
//
// A connection is named by the value of "Modem%u" in [RELAYCFG]. Its kind
// comes from the name's prefix; its settings section is the name itself when
// it begins with "SMPP - ", "HTTP - ", "UCP - ", "CIMD - " or "IPModem - "
// (ignoring case), and "Modem - " + name otherwise (a GSM modem). In stored
// section names '[' is written as "\x5B" and ']' as "\x5D".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/core/connection_kinds.h"

namespace kel::core {

// The kind a connection name selects by its prefix (kKindFacts).
ConnectionKind KindOfConnection(std::string_view name);
// The protocol a kind speaks, for texts an operator reads: "SMPP", "HTTP",
// "UCP", "CIMD", "SDKLink" or "Modem" (GSM and IP modems alike).
const char* ConnectionKindLabel(ConnectionKind kind);
// Unescaped section name for a connection name.
std::string SectionForConnection(std::string_view name);
// The connection name of an (unescaped) connection section: a leading
// "Modem - " is dropped, other prefixes are kept.
std::string ConnectionOfSection(std::string_view section);
// True when the unescaped section name begins with "Modem - " or with the
// prefix of a kind that has its own section.
bool IsConnectionSection(std::string_view section);

std::string EscapeSectionName(std::string_view section);
std::string UnescapeSectionName(std::string_view stored);

// Reads `key` of a connection's section (escaping handled), cut to max_chars.
std::string ConnectionKey(std::string_view connection, std::string_view key,
                          std::string_view def = "", size_t max_chars = 4095);

// The value of "Modem%u" (at most 149 characters); nullopt when absent/empty.
std::optional<std::string> ConnectionNameAt(unsigned number);

}  // namespace kel::core
