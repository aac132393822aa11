// libFuzzer target for the readers of MMS PDUs from outside: the header
// gathering and rendering of the header file, the body-part walk and its
// file names, the notify response built from a notification, and the
// waiting-notification file reader.
//
// Besides "no crash, no out-of-bounds read" (the build adds the address and
// undefined-behaviour sanitizers) it checks that every part's data lies
// inside the input and that no part file name could leave the part
// directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/mms/mms_body.h"
#include "service/mms/mms_files.h"
#include "service/mms/mms_header_text.h"
#include "service/mms/mms_queue_file.h"

namespace {

using namespace kel::inbound;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first octet splits the input into a notification and a message.
  size_t split = size == 0 ? 0 : data[0] % (size + 1);
  std::string_view first = input.substr(0, split), message = input.substr(split);
  std::string block = GatherHeaders(size % 2 ? "+44/TYPE=PLMN" : "", first, message);
  Check(block.size() <= 2048);
  mms::RenderHeaders(block);
  mms::RenderHeaders(input);
  if (std::optional<size_t> body = mms::BodyOffset(message)) {
    Check(*body <= message.size());
    for (const mms::BodyPart& part : mms::ReadBodyParts(message, *body)) {
      Check(part.data.data() >= message.data() &&
            part.data.data() + part.data.size() <= message.data() + message.size());
      Check(SafeName(part.file_name) && mms::UsableFileName(part.file_name));
      Check(SafeName(mms::NumberedName(part.file_name, 100)));
    }
  }
  std::string response = NotifyResponsePdu(input, size % 3 == 0);
  Check(response.size() <= input.size() + 17);  // the fallbacks add 17 octets at most
  ParseMmsQueueFile(input);
  return 0;
}
