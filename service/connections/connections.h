// The SMSC connection engine: one thread per configured connection that
// takes queued messages and delivers them.
//
//   connection_thread.h   ThreadProcessModem: outer pass, backup standby
//   smpp_session.h        the SMPP session loop and synchronous send cycle
//   modem_session.h       GSM modems: the device and AT exchange
//                         (modem_device.h, modem_response.h), PDUs
//                         (modem_pdu.h), what they receive (modem_receive.h)
//   queue_scan.h          one pass over the outbound queue (every kind)
//   outcome.h             success, retry and permanent-failure records
//   route_check.h         route selection, the block test
//   long_message_lock.h   keeping the segments of a message together
//   smsc_route.h          checking a route name a submitter gives
//   connection_settings.h settings of every kind, load and reload test
//   backup.h              backup connections and the primary-failed test
//   kind_table.h          each kind's driver and failure rules, by kind
//   failure_policy.h      retry or permanent, reject-code lists
//   skip_queue.h          files already judged not to be ours
//   send_limit.h          "SMSCSendLimit"
//   status_file.h         the connection status file
//   session_driver.h      the protocol library behind one interface
//   hooks.h               seams other subsystems fill (local users,
//                         failure receipts, receive side, windowed cycle)
//   receive_sink.h        the neutral form in which every kind hands
//                         what it receives to the receive side
//
// The engine owns the connection status files and the long-message lock
// files; message files belong to the queue module, which it drives through
// the claim protocol. Every function is safe to call from the connection
// threads at once unless its header says otherwise.
#pragma once

#include "service/connections/connection_thread.h"
#include "service/connections/hooks.h"
#include "service/connections/route_check.h"
#include "service/connections/smsc_route.h"
