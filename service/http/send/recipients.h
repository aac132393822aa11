// The recipient list of a submission, built from the "PhoneNumber" value.
//
// The value is split at ',', ';' and characters of code 32 or below; an entry
// keeps at most 100 characters. An entry naming a distribution list of the
// user expands to the list's members (each line cut at its first space).
// Every recipient that is not a dotted IPv4 address is normalised: a part
// after the last ':' is the destination port (the first one found wins), and
// everything but a leading '+' and the digits is removed; a recipient left
// empty is skipped. An entry that is clearly not a number (letters before
// its ':port') or holds more digits than an SMSC address carries is refused:
// the request names it instead of sending to what is left of it.
//
// Pure, apart from the list look-up the caller passes in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

// The most digits an SMSC address field holds (SMPP destination_addr: 21
// octets with the terminating NUL).
constexpr size_t kAddressDigitsMax = 20;

struct RecipientList {
  std::vector<std::string> recipients;
  uint16_t dest_port = 0;  // 0 when no recipient carried one
  std::string refused;     // why the first refused entry was refused, "" when none
};

// Why `entry` (as written, before normalisation) cannot be a recipient, or ""
// when it can. Dotted IPv4 addresses always can.
std::string RecipientFailure(std::string_view entry);

// Members of the distribution list `name`, or nullopt when there is none.
using ListLookup = std::function<std::optional<std::vector<std::string>>(std::string_view name)>;

RecipientList ParseRecipients(std::string_view value, const ListLookup& lookup);

// Exactly three dots, each part at most 255, the first non-zero.
bool IsDottedIpv4(std::string_view text);

// A recipient as written in message files; sets *port from a ":port" suffix
// when *port is still 0.
std::string NormaliseRecipient(std::string_view text, uint16_t* port);

// A distribution list file's content as members (a leading UTF-8 BOM
// skipped, lines of at most 250 characters, each cut at its first space).
std::vector<std::string> ListMembers(std::string_view file_content);

}  // namespace kel::http
