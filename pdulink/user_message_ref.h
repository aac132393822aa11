// The user message reference counter of a connection: UMSGREF.DAT in a
// directory named after the connection under SMPPData/ in the private data
// directory. The file holds one 16-bit value (little-endian); each submit
// that asks for a reference adds one and uses the new value (a new file
// starts at 0). Reads and writes happen under the counter lock shared with
// the sequence numbers, so two connection threads never hand out the same
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::smpp {

inline constexpr std::string_view kSmppDataDir = "SMPPData";
inline constexpr std::string_view kUserMessageRefFile = "UMSGREF.DAT";

// The directory name for a section: at most 249 characters, control
// characters and blanks at the end removed, "#<digits>:" shortened to ":"
// (connections that differ only in that suffix share a counter), then
// * ? : / \ " ' replaced by "_". A name made only of dots (which would lead
// out of SMPPData) gets its dots replaced as well.
std::string UserMessageRefDirName(std::string_view section);

// The next reference for the section, or nullopt when the file cannot be
// used (the reason in *error).
std::optional<uint16_t> NextUserMessageReference(std::string_view section, std::string* error);

}  // namespace kel::smpp
