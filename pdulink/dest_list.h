// The repeated areas of submit_multi: its destinations (number_of_dests,
// then per entry a dest_flag and either an SME address or a distribution
// list name) and the refused ones its answer lists (no_unsuccess, then per
// entry an address and a four-octet error_status_code).
//
// In a Pdu such an area is one field value holding the raw octets, count
// octet included, so the table-driven codec can frame it; these functions
// measure, read and build it. Pure functions over untrusted octets; nothing
// is read outside the view given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdulink/pdu_table.h"

namespace kel::smpp {

inline constexpr uint8_t kDestFlagSmeAddress = 1;
inline constexpr uint8_t kDestFlagListName = 2;
// number_of_dests may name at most this many destinations.
inline constexpr size_t kMaxMultiDestinations = 254;

enum class ListFault : uint8_t {
  kNone,
  kTruncated,   // the area ends inside an entry or before its count octet
  kMissingNul,  // an address runs to the end without its NUL
  kBadFlag,     // a dest_flag other than 1 or 2
};

// The length of the area of `kind` (kDestList or kUnsuccessList) that
// starts at body[from], count octet included.
ListFault MeasureList(FieldKind kind, std::string_view body, size_t from, size_t* length);

struct DestEntry {
  bool list_name = false;  // dest_flag 2: `address` is a dl_name
  uint8_t ton = 0;
  uint8_t npi = 0;
  std::string_view address;
};
// The entries of a destination area as the codec framed it (an empty area
// has none); false (with the entries before the fault) when it is damaged.
bool ReadDestList(std::string_view area, std::vector<DestEntry>* out);
std::string BuildDestList(std::span<const DestEntry> entries);

struct UnsuccessEntry {
  uint8_t ton = 0;
  uint8_t npi = 0;
  std::string address;
  uint32_t error_status_code = 0;
};
bool ReadUnsuccessList(std::string_view area, std::vector<UnsuccessEntry>* out);
// At most 255 entries are written (the count is one octet).
std::string BuildUnsuccessList(std::span<const UnsuccessEntry> entries);

}  // namespace kel::smpp
