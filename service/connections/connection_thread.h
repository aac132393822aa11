// ThreadProcessModem: the thread of one configured SMSC connection.
//
// Outer pass, repeated while a restart is asked for and the service runs:
//  1. read RetryMaxAttempts and the connection name ("Modem%u"; connection 0
//     is the built-in virtual link "SDKLINK - VirtualSMSC"); an empty name
//     ends the thread;
//  2. backup standby: a connection with "BackupForRoute" waits, checking
//     every 2 s, until its primary has failed (backup.h), then logs
//     "Activating backup route %s for %s" and carries the primary's traffic;
//  3. the session loop of the connection kind, from the driver table, until
//     the stop or the restart flag; a kind this build has no session for is
//     logged and the thread ends;
//  4. the skip queue is freed; a restart starts a new pass with the name and
//     all settings read again.
// The core runs this inside the thread contract (register, count, stop flag).
#pragma once

namespace kel::connections {

void ThreadProcessModem(unsigned number);

}  // namespace kel::connections
