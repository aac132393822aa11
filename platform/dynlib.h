// Shared objects loaded by name, with their entry points bound from a table.
//
//   void* connect = nullptr;  ...
//   const kel::EntryPoint table[] = {{"SMPPConnect", &connect, true}, ...};
//   kel::DynLib lib;
//   std::string missing;
//   if (!lib.Load(path, table, &missing)) ...   // missing names the first gap
//
// A library that lacks one required entry point is unloaded and every slot of
// the table is reset, exactly as if the file were absent.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kel {

struct EntryPoint {
  const char* name;
  void** slot;
  bool required;
};

class DynLib {
 public:
  DynLib() = default;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib();

  // false: *problem holds dlerror() text, or the first missing required name.
  bool Load(const std::string& path, std::span<const EntryPoint> table, std::string* problem);
  void Unload();
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  std::vector<EntryPoint> table_;  // a copy: callers often pass a local array
};

// Directory of the running executable, ending with '/'.
std::string ExecutableDirectory();

// The first of <exe dir>/<file> and <exe dir>/../lib/<file> that exists, or
// <exe dir>/<file> when neither does.
std::string FindBesideExecutable(const std::string& file, const char* sibling_dir = "lib");

}  // namespace kel
