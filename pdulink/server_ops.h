// The handlers of a logged-in client's submit_multi, query_sm, cancel_sm and
// replace_sm (server.h runs them after its checks): each decodes the PDU,
// calls the service's message callback (SMPPServerSetMessageCallbacks) and
// answers.
//
// submit_multi is decoded as a submit_sm (client_submit_decoder.h) plus its
// destinations; the answer carries the one message id and lists every
// refused destination in unsuccess_sme with its status. query_sm_resp
// echoes the message_id asked about.
#pragma once

#include "pdulink/server.h"

namespace kel::smpp {

bool MultiServed();
bool QueryServed();
bool CancelServed();
bool ReplaceServed();

void ServeMulti(const ClientRequest& r);
// query_sm, cancel_sm and replace_sm.
void ServeMessageRequest(const ClientRequest& r);

}  // namespace kel::smpp
