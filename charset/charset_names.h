// Character sets of submitted text: a name ("iso-8859-5", "big5",
// "windows-1251" ...) to the converter that turns it into UTF-8.
//
// The names the gateway has always accepted map to their Windows code pages
// (iso-8859-1 and us-ascii to 1252, big5 to 950, gb2312 to 936, shift-jis to
// 932, iso-8859-2 ... -9 to 1250 ... 1254), but the ISO sets other than
// 8859-1 convert as themselves, since their Windows pages put letters at
// other positions and would garble the text; every other name is given to
// glibc's iconv as it is, through a small alias table. An unknown name leaves
// the text as it is.
//
// Thread-safe; each conversion opens its own iconv descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::gsm {

// The Windows code page of a built-in name, or 0.
uint32_t BuiltInCodePage(std::string_view name);
// The iconv name for a charset name ("CP1251" ...), or nullopt when neither
// the built-in table nor iconv knows it. Empty and "utf-8" give "UTF-8".
std::optional<std::string> IconvCharset(std::string_view name);

// Text in `charset` as UTF-8; nullopt when the name is unknown (the caller
// then keeps the text). Invalid octets become U+FFFD.
std::optional<std::string> ToUtf8(std::string_view charset, std::string_view text);
// UTF-8 to `charset`; characters it lacks become '?'.
std::optional<std::string> FromUtf8(std::string_view charset, std::string_view text);

// The code page a name stands for: the built-in table, else the number of a
// "windows-NNNN" or "cpNNNN" name; 0 when neither applies.
uint32_t CodePageOf(std::string_view name);
// The IANA MIBenum of a character set name (utf-8 106, iso-8859-1 4 ...),
// as WSP encodes the charset parameter; 0 when the name is not known.
uint32_t MibEnum(std::string_view name);

}  // namespace kel::gsm
