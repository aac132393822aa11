// Unique ids and uniquely named files.
//
// One 32-bit counter shared by every writer of the process. On first use it
// starts at the current time in seconds, or at the value stored in "UID.DAT"
// (private data directory, 4 bytes little-endian) + 1 when that file holds 4
// bytes. Each use returns the counter and then increments it. SaveUniqueIdState()
// writes the counter back when it changed (once a minute and at shutdown).
//
// PublishUnique() creates a new file named prefix + "%08X" + "." + extension
// with its whole content, never replacing an existing file: a taken name
// takes the next id, a missing directory is created (again after each
// attempt that finds it gone: consumers remove drained sub-queues, and
// may do so between the creation of a directory and the first file in it),
// and after 1000 attempts creation fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace kel::core {

uint32_t NextUniqueId();
void SaveUniqueIdState();
// Forgets the in-memory state so the next use reads UID.DAT again (tests).
void ResetUniqueIdForTesting();

// "%s%s%08X%s%s": dir, prefix, id, "." when ext is non-empty, ext.
std::string UniqueFileName(std::string_view dir, std::string_view prefix, uint32_t id,
                           std::string_view ext);

enum class Publish {
  kPlain,
  kForHandOff,  // the new file stays claimed for a consumer in this process (fs::PublishForHandOff)
};
// Returns the full path, or "" with *error set after the attempts ran out.
std::string PublishUnique(std::string_view dir, std::string_view prefix, std::string_view ext,
                          std::string_view content, Status* error = nullptr,
                          Publish how = Publish::kPlain);

}  // namespace kel::core
