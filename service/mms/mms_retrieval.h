// The MMS retrieval threads: one per receiving connection's waiting folder
// (MMSINQ/<connection>/ under the private data directory), plus one for the
// plain MMSINQ/ folder started with the service, which also starts a thread
// for every connection folder left with waiting files by an earlier run.
//
// A thread holds MMSINQ.LCK in its folder for its whole life (a second
// thread for the same folder ends at once) and scans the "*.Q" files: it
// fetches each MMS from its content location directly over HTTP with the
// URL client, hands it to the connection's "MMSRouting" target
// (mms_routing.h) or writes it as MMS-IN files (mms_files.h), and answers
// the MMSC
// ("MMSURL" of the connection) with an m-notifyresp-ind, Retrieved or
// Rejected. A failed fetch stays for retry: min(count, 15) minutes after the
// last failure, given up ("*.BAD", a warning event "MMS Message could not be
// retrieved.  URL = %s; Modem = %s") 1440 minutes after the first. An HTTP
// 4xx/5xx answer or a wrong content type gives up at once, and so does a
// content location on a server that "MMSFetchAllow" does not allow
// (outbound/fetch_guard.h: by default none on loopback, link-local,
// unspecified or multicast addresses or on this machine; the address
// connected to is checked, on every redirect too).
//
// The connection keys ("MMSURL", "MMSRouting", "WAPGatewayIP") come from
// the section of the notification's connection, or from [RELAYCFG] for a
// notification that came without one (a UDP datagram).
//
// There is no WAP bearer library on Linux: a connection with "WAPGatewayIP"
// set is fetched directly, and the warning event "mm1 - unable to connect
// to WAP Gateway %s" says so once a day.
//
// Test settings in [RELAYCFG]: "MMSRetryMinuteSeconds" (default 60) is the
// length of one minute of the schedule, "MMSRetryGiveUpMinutes" (default
// 1440) the give-up time. Logs under "ThreadProcessInboundMMS".
#pragma once

#include <string>
#include <string_view>

namespace kel::inbound {

// The thread body for `dir` (a waiting folder ending with '/'); returns at
// shutdown, or at once when another thread holds the folder.
void RunMmsRetrieval(const std::string& dir);
// Main's thread: the plain folder, after starting the connection folders.
void ThreadProcessInboundMMS();
// Starts a retrieval thread for `dir` unless one runs for it.
void StartMmsRetrieval(const std::string& dir);

}  // namespace kel::inbound
