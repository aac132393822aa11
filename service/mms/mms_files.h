// Inbound MMS as plain files for other programs: ParseInboundMMS writes a
// header file of text lines ("XXXXXXXX.hdr", eight upper-case hexadecimal
// digits) in the MMS inbound directory ("MMSDir", default MMS-IN/) and,
// beside it, a directory of the same name without ".hdr" holding one file
// per body part, byte for byte. Then "ReceiveMMSCallback" of [RELAYCFG] is
// fetched (an http:// or https:// URL) or run (a program, without a shell),
// with "@@Filename@@" replaced by the header file's name.
//
// The header file lists the chosen headers of the message and of its
// notification (Message-type, Transaction-id, MMS-version, To, From, the
// others in code order, Content-type last; every repeated header, such as
// one To per recipient, is kept), then per part written:
//   X-KelMMS-Content-Location: <dir>/<file>[;<type>[;charset=<name>]]
//   X-KelMMS-Content-ID: <id>            (when it differs from the file name)
//   X-KelMMS-Content-Header: <X-name>: <value>   (per "X-" header)
// The part directory is made first and the header file published whole
// afterwards, so a program that sees the header file finds every part.
//
// Logs under "ParseInboundMMS". Any thread; nothing shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::inbound {

// `first`: the notification (or a report alone); `message`: the retrieved
// message (for a report the same PDU), absent for headers only (no part
// directory then). `recipient`: a To override, or "". Returns the header
// file's path, or "" when it could not be created (nothing then written
// and the callback not run).
std::string ParseInboundMMS(std::string_view recipient, std::string_view first,
                            std::optional<std::string_view> message);

// The header block (at most 2048 octets) gathered from the two PDUs.
std::string GatherHeaders(std::string_view recipient, std::string_view first,
                          std::optional<std::string_view> message);

}  // namespace kel::inbound
