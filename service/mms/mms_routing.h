// Where a retrieved MMS or an MMS report goes when its connection names an
// MMS routing target ("MMSRouting"), and the two ways of delivering it:
//
//   a destination with '@' (a local MMSC user or an e-mail address): an
//     m-send-req POSTed to the MMSC service of the installation ("IPAddress"
//     and "WebPort" of MMSC.INI [MMSC]), as "POST /localSystem=QZVK";
//   any other destination is a VASP: the PDU is written as an "mms" file in
//     the VASP queue ("VASPQDir" of [MMSC], else VASPQ/) with an ".ini"
//     beside it naming the recipient, the sender and the message id.
//
// "localuser:<name>" is <name>@<MMSC domain> when that account exists and
// may receive MMS; a VASP must have VASPOUT/<name>/VASP.INI with a
// [VASP] Protocol. A VASP name holding '/', '\' or "..", which could name
// a folder outside VASPOUT/ or VASPQ/, is never used. With
// "EmbedSenderAddressEnabled" a subject holding "(FM:<address>)" names the
// destination instead. Logs under "RouteInboundMMSToEMail" and
// "RouteInboundMMSToVASP". Any thread.
#pragma once

#include <string>
#include <string_view>

namespace kel::inbound {

// The resolved target of an "MMSRouting" value, "" when it is unusable.
std::string ResolveMmsRouting(std::string_view routing);

// The destination after the embedded sender address of `message`'s subject.
std::string EmbeddedSenderDestination(std::string_view message, std::string destination);

// Delivers `message` (with its notification; both the same PDU for a
// report) to `destination`; false when it could not be delivered.
bool DeliverInboundMMS(std::string_view destination, std::string_view recipient,
                       std::string_view notification, std::string_view message);

// The m-send-req header block for the e-mail route (exposed for tests);
// "" when the message is not an m-retrieve-conf.
std::string SendRequestHeaders(std::string_view destination, std::string_view notification,
                               std::string_view message);

}  // namespace kel::inbound
