// Reading an account queue (USERS/<account>/Q/): the *.REQ files at its top
// and in its batch levels (<8 hex digits>/, written while inbound batching
// is on), in the order they were written.
//
// A batch level that holds no *.REQ is removed as it is passed unless it is
// the level being filled now: a new level appears at least once per start
// and every read lists every level, so drained ones left in place would make
// each read of the queue slower for good. The removal is an rmdir, which
// fails on a folder that still holds anything; a writer whose level went
// between its choice and its create makes the level again and retries
// (core::PublishUnique), so no file is ever lost to it.
//
// Thread-safe; the sessions of one account may read its queue at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel::queue {

struct AccountQueueFile {
  int64_t created = 0;  // creation time, seconds since 1970
  std::string name;     // file name
  std::string path;     // full path
};

// The *.REQ files of the account queue `dir` (ending with '/') and of its
// batch levels, oldest first: by creation time, then by name, which within
// one second follows the order the unique ids were taken. Folders that are
// no batch level are left alone. Empty when `dir` cannot be listed.
std::vector<AccountQueueFile> AccountQueueFilesOldestFirst(const std::string& dir);

}  // namespace kel::queue
