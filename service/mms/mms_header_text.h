// The text form of MMS header fields, as written into the header file of an
// inbound MMS: one "Label: value" line per field, ended by CR LF.
//
// Every code 0x81 to 0xBF has one row in a table (label, how its value is
// read, the names of its enumerated values); a text-named field is written
// as its name and its text value. Values that cannot be read, or
// enumerations outside their list, write no line. Untrusted input: every
// read is bounded (see mms_pdu.h). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/mms/mms_pdu.h"

namespace kel::inbound::mms {

// The name of a character set by its MIBenum: "utf-8", "iso-8859-1" ...,
// "unknown" for any other.
std::string_view CharsetName(uint64_t mib);
// The name of a well-known content-type code (0x00 to 0x46), else
// "application/unknown".
std::string_view ContentTypeName(uint8_t code);
// "=?" charset "?Q?" + the first 99 octets of text Q-encoded + "?=".
std::string EncodedWord(std::string_view charset, std::string_view text);
// A date (seconds since 1970) as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(uint64_t seconds);

// A text string, or an encoded string (value length, charset, text) at *i;
// *charset is empty for a plain text string.
bool ReadEncodedText(Octets o, size_t* i, std::string* charset, std::string* text);

// One header line "label: value" + CR LF. CR and LF inside the name or value
// (text from the message) become blanks, so no value can end its line and
// forge another header of the file.
std::string HeaderLine(std::string_view label, std::string_view value);

// The lines of every field of `block` up to and including Content-Type.
std::string RenderHeaders(Octets block);

// The Content-type text of a Content-Type value at *i (code, text, or the
// general form with its parameters).
std::string RenderContentType(Octets o, size_t i);

}  // namespace kel::inbound::mms
