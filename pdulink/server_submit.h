// SMPPServerSubmitMessage: one message for a logged-in client of the
// gateway, sent as deliver_sm (deliver_builder.h) and answered with
// deliver_sm_resp.
//
// Results: the client's command_status; -2 short send; -3 no answer within
// CommandTimeout of [SMPP] (or the link ended while waiting);
// ESME_RINVMSGLEN when the message does not fit one deliver_sm (nothing is
// sent). Lines under "SMPPServerSubmitMessage".
#pragma once

#include <cstdint>
#include <string_view>

#include "charset/message_content.h"
#include "pdulink/pdulink.h"

namespace kel::smpp {

struct ServerSubmitCall {
  int socket = -1;
  SMPPTlsSession tls = nullptr;
  std::string_view context;  // the session's user name
  std::string_view sender;
  std::string_view recipient;
  ContentView content;
  SMPPMessageFlags flags = 0;
  std::string_view receipted_id;
  std::string_view extra_parms;
};

int32_t ServerSubmitMessage(const ServerSubmitCall& call);

}  // namespace kel::smpp
