// The handles the C interface hands out for sessions.
//
// A handle is a number from a counter, never an address, so a stale or
// foreign handle is simply not found (the call fails) instead of touching
// freed memory. A call holds a reference to its session while it runs; a
// session freed meanwhile by another thread ends when that call returns.
#pragma once

#include <cstdint>
#include <memory>

#include "bridges/tlsbridge/session.h"

namespace kel::tls {

uintptr_t RegisterSession(std::unique_ptr<Session> session);
std::shared_ptr<Session> FindSession(uintptr_t handle);
// Removes the handle; false when it was not registered.
bool ReleaseSession(uintptr_t handle);
size_t SessionCount();

}  // namespace kel::tls
