// The queues of submits in flight (SMPPSubmitMessageAsync): the library's
// side of the windowed send cycle.
//
// 256 queues, chosen by the low 8 bits of the socket handle, each a singly
// linked list of the service's SMPPAsyncSubmitEntry records under its own
// lock. Sockets can share a queue, so every match compares the socket.
//
// An entry is linked just before its PDU is sent (a response read at once by
// another thread finds it) and leaves the queue when it completes:
//  - a submit_sm_resp/data_sm_resp of its socket with its sequence number
//    gives the command_status and, on status 0, the SMSC's message_id;
//  - an entry of the socket older than its timeout, or any entry the service
//    has marked abandoned, completes with -3 at the next expiry check.
// Queue changes happen under the queue's lock; recording the SMSC's id,
// logging and signalling the event happen after it. Once `completed` is set
// the library never touches the entry again (the service may free it).
#pragma once

#include <cstdint>
#include <string_view>

#include "pdulink/pdulink.h"

namespace kel::smpp {

inline constexpr size_t kAsyncQueueCount = 256;

// Appends the entry at the tail of its socket's queue.
void LinkAsyncSubmit(SMPPAsyncSubmitEntry* entry);
// Takes the entry out of its queue again (a send that did not go out);
// false when it was no longer there (already completed).
bool UnlinkAsyncSubmit(SMPPAsyncSubmitEntry* entry);

// Completes the socket's entry that the response answers; true when there
// was one. Entries the check finds expired or abandoned are completed too.
bool CompleteAsyncSubmit(int socket, std::string_view response);
// Completes every overdue entry of the socket and every abandoned entry in
// its queue (SMPPYield, after each wait).
void ExpireAsyncSubmits(int socket);

// Plugs the two calls above into the PDU reader (session_hooks.h).
void InstallAsyncSubmitHooks();

}  // namespace kel::smpp
