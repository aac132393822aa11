// Picture messages from the send interface: a 72 x 28 black-and-white
// picture with an optional text ("Text"), sent as a Smart Messaging picture
// message (binary SMS to port 5514 from port 0: the port element first, then
// the concatenation element, 128 octets a segment, as handsets and gammu
// expect: 0B0504158A00000003 + reference + count + number). The data:
// "30" (version), the picture item "02" + length + OTA bitmap, then, with a
// text, the text item "00" + length + the text in ISO-8859-1.
//
// The picture is given as an OTA bitmap in hexadecimal in
// "PictureMessageDataText", or as a stored file named by
// "PictureMessageDataFile" ("Pictures/" under the data root, the user's own
// folder first; an OTA bitmap, or a 1-bit uncompressed Windows bitmap).
// "PictureMessageOut" may be empty or "Nokia"; "PictureMessageDataURL" is
// not available. Anything else, a picture that does not read, or one of
// another size is refused for the invalid-parameter page.
//
// Pure functions over untrusted input (apart from reading the stored file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/queue/segments.h"

namespace kel::http {

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::string bits;  // row after row, most significant bit first, 1 is black
};

// An OTA bitmap (octets): info field, width, height, depth 1, the bits.
std::optional<Picture> ReadOtaBitmap(std::string_view octets, std::string* failure);
// A 1-bit uncompressed Windows bitmap; a dark palette entry is black.
std::optional<Picture> ReadWindowsBitmap(std::string_view octets, std::string* failure);
std::string OtaBitmap(const Picture& picture);

// The picture message's data (octets); `latin1` is the text, "" for none.
std::string NokiaPictureMessage(const Picture& picture, std::string_view latin1);

struct PlanInput;
// The send interface's planner of the family (routes.h).
std::optional<queue::MessagePlan> PlanPictureMessageRequest(const PlanInput& in,
                                                            std::string* failure);

}  // namespace kel::http
