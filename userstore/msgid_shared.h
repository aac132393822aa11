// The shared message-id store registered by the service (userstore.h,
// "Shared message-id store"): the registered entry points, and the pending
// records kept locally while the shared store could not take them.
#pragma once

#include <string_view>

#include "userstore/msgid_pool.h"
#include "userstore/userstore.h"

namespace userstore::msgid {

// The registered store, or null.
const USMessageIdBackend* Backend();
void SetBackend(const USMessageIdBackend* backend);

// Marks a locally recorded id for a later copy to the shared store.
kel::Status MarkPending(Lease& lease, std::string_view connection, std::string_view key);

// The answer of a shared look-up as callers should take it: "not found"
// within a few seconds of the store being unavailable reads "unavailable",
// because other nodes are still copying the ids they kept meanwhile.
int Settled(int answer);

// Copies up to `limit` pending records; the number left pending.
unsigned SyncPending(unsigned limit);

}  // namespace userstore::msgid
