// EMS formatted text from the send interface: "EMSText" holds text marked
// up with a few HTML-like tags, which become Enhanced Messaging Service
// elements of the user data header:
//
//   <b> <i> <u> <strike>   format bits 10 20 40 80, cleared by the closing tag
//   <big> / <small>        large (04) / small (08) font, each clearing the other
//   <color=red> </color>   colour (also "colour"): black 0, gray/grey 8, white 9,
//                          red 10, yellow 11, green 12, cyan 13, blue 14,
//                          magenta/purple 15, or a decimal number
//   <sound=ding>           predefined sound at this place: chimesh 0, chimesl 1,
//                          ding 2, tada 3, noti 4, drum 5, clap 6, fan 7,
//                          chordsh 8, chordsl 9, or a number
//   <animation=wink>       predefined animation: flir 0, glad 1, scep/skep 2,
//                          sad 3, wow 4, cry 5, wink 6, laug 7, indi 8,
//                          inlo/love 9, conf 10, tong 11, ang 12, glas 13,
//                          dev 14, or a number
//   any other <...>        removed
//
// Tags and names are matched ignoring case, a name on the first letters
// listed (a value beginning "chimesh" is chimesh); values may be quoted. A
// tag that does not change the state adds nothing.
//
// Elements (hex): text formatting "0A03" + start + length + format, or "0A04"
// ... + colour while a colour is set; sound "0B02" + position + number;
// animation "0D02" + position + number; with more than one segment the
// concatenation element "0003" + reference + count + number comes first.
// Positions count characters within the segment. A segment is closed before
// a character would make its elements + data (hex digits) + 10 exceed 268;
// at most 20 segments, the rest of the text is dropped. Text the GSM
// alphabet cannot carry goes as UCS-2 (DCS 8); GSM text behind a header is
// packed 7-bit hex, without one it stays plain text.
//
// Pure functions over untrusted input.
#pragma once

#include <cstdint>
#include <string_view>

#include "service/http/send/send_request.h"
#include "service/http/server/params.h"
#include "service/queue/segments.h"

namespace kel::http {

inline constexpr unsigned kEmsMaxSegments = 20;

// The bodies of `markup` (UTF-8). `pid` and `dcs` are the request's; the
// DCS of UCS-2 text is 8.
queue::MessagePlan PlanEmsMarkup(std::string_view markup, uint8_t reference, uint8_t pid,
                                 uint8_t dcs);

// The send interface's planner: "EMSText" (8191 characters) in the
// request's character set.
queue::MessagePlan PlanEmsText(const Params& p, const SendRequest& q);

}  // namespace kel::http
