// Creating queue files: unique message files, internal work files, segment
// files with predictable names, and the concatenation reference of split
// messages.
//
// A producer builds the whole content in memory (MessageFileBuilder) and
// hands it over here; the file appears under its final name only complete
// (written anonymously, then linked in), so a consumer never reads a
// half-written file and a producer killed midway leaves nothing behind.
//
// Unique names are prefix + eight upper-case hex digits of a fresh unique id
// (service/core/unique_id.h) + "." + extension; a taken name takes the next
// id, missing directories are created once, and after 1000 attempts creation
// fails with "" and the reason in *error. Message files carry the
// "MessageIDPrefix"; work files (extensions "tmp", "hdr", "mms", "Q") none.
// "UseTempFileAttribute" has no meaning on Linux and is not consulted.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace kel::queue {

// Extensions of queue files (consumers match them ignoring case).
inline constexpr std::string_view kRequestExt = "req";
inline constexpr std::string_view kInboundExt = "in";
inline constexpr std::string_view kStatusReportExt = "rec";
inline constexpr std::string_view kReceiptExt = "rct";
inline constexpr std::string_view kErrorExt = "ERR";

// A new message file in `dir` holding `content`; returns its full path.
std::string CreateMessageFile(std::string_view dir, std::string_view ext, std::string_view content,
                              Status* error = nullptr);
// The same without the message-id prefix.
std::string CreateWorkFile(std::string_view dir, std::string_view ext, std::string_view content,
                           Status* error = nullptr);

// "%sSAR-%s%s-%x-%u-%u%s%s": dir, message-id prefix, text, reference (hex),
// part count and part number (both as 8-bit values), "." and ext. '/', '\'
// and NUL in `text` (an address from outside) become '_'.
std::string SegmentFileName(std::string_view dir, std::string_view text, uint32_t reference,
                            uint32_t part_count, uint32_t part_number, std::string_view ext);
// Creates the segment file with `content`, complete under its final name;
// creates missing directories and tries once more on failure. An existing
// file of that name is never replaced (that fails with EEXIST): the caller's
// reference must be unique per message (a unique id, see segment_sets.h).
// Returns the path or "".
std::string CreateSegmentFile(std::string_view dir, std::string_view text, uint32_t reference,
                              uint32_t part_count, uint32_t part_number, std::string_view ext,
                              std::string_view content, Status* error = nullptr);

// The concatenation reference of a split message: a process-wide 8-bit
// counter that starts at the low 8 bits of the time and is incremented
// (wrapping) before each use.
uint8_t NextConcatReference();

}  // namespace kel::queue
