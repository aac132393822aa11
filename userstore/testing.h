// Test hook of the user store; not part of the installed interface.
//
// The data root, the registered INI files, open databases and caches live for
// the whole process. ResetForTesting() forgets all of them, so the next call
// computes the data root from $RELAY_HOME again. Named events are kept:
// handles given out stay valid for the life of the process.
#pragma once

#include <cstddef>

namespace userstore::internal {

void ResetForTesting();

// Full password hash computations so far, and accounts in the check cache.
unsigned long PasswordDerivations();
size_t PasswordCacheEntries();

}  // namespace userstore::internal
