// The body parts of a retrieved MMS (a WSP multipart after the Content-Type
// header): each part's content type, character set, chosen file name and
// extra headers, and its data.
//
// File names come from the message, so they are untrusted. A name is taken
// only when it is 1 to 200 octets long, does not begin with '.', and holds
// none of ? * : / \ | and no control character (below 32, or 127); the
// Content-Location is tried first, then the Name parameter, then the
// Content-ID. Otherwise the part is named "unk" + its number + the
// extension of its content type. A name so chosen can only ever name a file
// directly inside the part directory. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/mms/mms_pdu.h"

namespace kel::inbound::mms {

struct BodyPart {
  unsigned number = 0;                 // from 1
  std::string content_type;            // may be empty
  std::string charset;                 // empty when none or "unknown"
  std::string file_name;               // always usable (see above)
  std::string content_id;              // without quotes or angle brackets
  std::vector<std::string> x_headers;  // "X-Name: value"
  Octets data;
};

// The parts of the multipart body that starts at `body` in `message`; the
// walk ends at the first part whose lengths run past the end. Each part is
// logged under "ParseInboundMMS".
std::vector<BodyPart> ReadBodyParts(Octets message, size_t body);

bool UsableFileName(std::string_view name);
// ".jpg", ".gif", ".wbmp", ".txt", ".smil" or "".
std::string_view ExtensionFor(std::string_view content_type);
// `name` with `n` written before its extension ("a.jpg", 1 -> "a1.jpg").
std::string NumberedName(std::string_view name, unsigned n);

}  // namespace kel::inbound::mms
