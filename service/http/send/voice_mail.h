// Message-waiting indication from the send interface: a request with
// "VoiceMail" sets or clears the handset's indicator for voice mail, fax,
// e-mail, video or other messages. The indication is carried twice, as
// handsets expect: in the data coding scheme (message-waiting groups) and in
// the special SMS message indication element of the user data header
// ("040102" + type + count).
//
//   VoiceMail value            DCS (active / inactive)   type
//   true (Yes, 1, On ...)      C8                        00
//   any other unlisted value   C0                        00
//   FaxOn / FaxOff             C9 / C1                   01
//   EMailOn / EMailOff         CA / C2                   02
//   OtherOn / OtherOff         CB / C3                   03
//   VideoOn / VideoOff         CB / C3                   07
//
// "VoiceMailMessageCount" is the count of an active indication (0 or absent
// is 1, above 255 is 255); an inactive one carries 0. A text goes with the
// indication and the DCS moves to the group that stores the message: GSM
// text (at most 140 septets, packed behind the header) sets bit 4, text the
// GSM alphabet cannot carry (UCS-2, at most 60 characters) sets bit 5. A
// request that is binary (Data, UDH or ports) sends no text. Never split:
// one file per recipient, logged "VoiceMail".
//
// Pure functions.
#pragma once

#include "service/http/send/send_request.h"
#include "service/http/server/params.h"
#include "service/queue/segments.h"

namespace kel::http {

// The one body of the indication; `q` is the validated request (its text
// in UTF-8).
queue::MessagePlan PlanVoiceMail(const Params& p, const SendRequest& q);

}  // namespace kel::http
