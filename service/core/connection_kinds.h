// The connection kinds, one row each: the name prefix that selects the kind,
// where its settings section lies, the label operators read, the protocol
// library it needs and the [RELAYCFG] key of its reject list.
//
// The table is indexed by ConnectionKind and sized by kCount; a compile-time
// check makes every kind have its row in enum order, so a new kind cannot be
// added without its facts. The connection engine extends each row by the same
// index with the kind's driver and failure rules (connections/kind_table.h).
//
// Pure data and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::core {

enum class ConnectionKind : uint8_t {
  kSmpp,
  kHttp,
  kUcp,
  kCimd,
  kSdkLink,
  kIpModem,
  kModem,  // a GSM modem: every name without one of the other prefixes
  kCount,
};
inline constexpr size_t kConnectionKindCount = static_cast<size_t>(ConnectionKind::kCount);

// The protocol libraries the service loads by name for its connections;
// kNone for a kind the service speaks itself.
enum class ProtocolLibrary : uint8_t {
  kNone,
  kPdulink,  // libpdulink.so
  kEmiwire,  // libemiwire.so
  kCdwire,   // libcdwire.so
  kCount,
};
inline constexpr size_t kProtocolLibraryCount = static_cast<size_t>(ProtocolLibrary::kCount);

struct KindFacts {
  ConnectionKind kind;
  // Compared ignoring case with the start of the connection name; empty for
  // the kind that takes every other name.
  std::string_view prefix;
  // True: the settings section is the connection name itself; false: it is
  // "Modem - " + the name.
  bool own_section;
  // The protocol, for texts an operator reads.
  const char* label;
  ProtocolLibrary library;
  // "SMPPRejectErrorCodes" and the like; empty: the kind has no reject list.
  std::string_view reject_list_key;
};

inline constexpr KindFacts kKindFacts[kConnectionKindCount] = {
    {ConnectionKind::kSmpp, "SMPP - ", true, "SMPP", ProtocolLibrary::kPdulink,
     "SMPPRejectErrorCodes"},
    {ConnectionKind::kHttp, "HTTP - ", true, "HTTP", ProtocolLibrary::kNone, ""},
    {ConnectionKind::kUcp, "UCP - ", true, "UCP", ProtocolLibrary::kEmiwire, "UCPRejectErrorCodes"},
    {ConnectionKind::kCimd, "CIMD - ", true, "CIMD", ProtocolLibrary::kCdwire,
     "CIMDRejectErrorCodes"},
    {ConnectionKind::kSdkLink, "SDKLink - ", false, "SDKLink", ProtocolLibrary::kNone, ""},
    {ConnectionKind::kIpModem, "IPModem - ", true, "Modem", ProtocolLibrary::kNone, ""},
    {ConnectionKind::kModem, "", false, "Modem", ProtocolLibrary::kNone, ""},
};

namespace kind_table_check {
constexpr bool EveryKindHasItsRow() {
  for (size_t i = 0; i < kConnectionKindCount; ++i) {
    const KindFacts& row = kKindFacts[i];
    if (static_cast<size_t>(row.kind) != i || row.label == nullptr || *row.label == '\0')
      return false;
    // Only the last kind takes the names no prefix claims.
    if (row.prefix.empty() != (i + 1 == kConnectionKindCount)) return false;
  }
  return true;
}
}  // namespace kind_table_check
static_assert(kind_table_check::EveryKindHasItsRow(),
              "every ConnectionKind needs its row in kKindFacts, in enum order");

constexpr const KindFacts& FactsOf(ConnectionKind kind) {
  return kKindFacts[static_cast<size_t>(kind)];
}

}  // namespace kel::core
