// Client sockets for tests that play many callers against a running service:
// connections from any 127.x.y.z address (so per-address limits can be
// exercised from one machine), a look at what the server has sent, and what
// the callers cost the service (its threads).
#pragma once

#include <cstdint>
#include <string>

namespace kel::testing {

// A socket connected from `source` (any 127.x.y.z address) to the port on
// 127.0.0.1, or -1 when the connection is not up within 3 s (a full backlog
// drops SYNs). The socket is blocking.
int ConnectFrom(uint16_t port, const std::string& source);

// "127.0.a.b".
std::string Loopback(int a, int b);

// What a socket holds right now without waiting: "" while the server keeps
// it open and silent, the answer (or "<closed>") once the server is done.
std::string Pending(int fd);

// The number of threads of process `pid` (/proc), or -1.
int ThreadCount(int pid);

// Raises this process's descriptor limit (and so that of services it starts
// afterwards) to 8192, or the hard limit when lower.
void RaiseDescriptorLimit();

}  // namespace kel::testing
