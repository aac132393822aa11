// The registered INI files and their in-memory copies.
//
// Each file is parsed once and kept as an immutable IniData. A read looks at
// the file again (stat: inode, size, change and modification time) at most
// every kRecheckMs and re-parses only when it changed, so an edit by hand is
// seen within a quarter second while a read in between costs a mutex and a
// hash look-up, no system call. An absent file reads as empty.
//
// Writes are read-modify-write of the file on disk under an exclusive flock on
// a hidden lock file beside it (".<name>.LCK"), so writers in several
// processes never lose each other's changes; the result replaces the file in
// one step (its permission bits kept) and becomes this process's copy at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/status.h"
#include "userstore/ini_text.h"
#include "userstore/userstore.h"

namespace userstore::ini {

inline constexpr uint32_t kRecheckMs = 250;

// Registers the path of a file (empty: none). A new path drops the copy.
void SetPath(IniFile file, std::string path);
// Registered path; for the shared-volume file the default when none is set.
std::string PathOf(IniFile file);

// Runs fn on the current content while the file's copy is locked; fn must be
// short and must not call back into the INI functions.
void WithData(IniFile file, void (*fn)(const IniData& data, void* context), void* context);
template <class F>
void WithData(IniFile file, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  WithData(
      file, [](const IniData& data, void* context) { (*static_cast<Fn*>(context))(data); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// A number that changes whenever the content seen by WithData changes (after
// the same re-check a read makes), for callers that keep values derived from it.
uint64_t Version(IniFile file);

// Applies `edit` (true when it changed the lines) to the file on disk under
// the writers' lock and publishes the result.
kel::Status Edit(IniFile file, const std::function<bool(std::vector<Line>*)>& edit);

}  // namespace userstore::ini
