// Shared objects loaded by name, with their entry points bound from a table.
//
// Every library is bound one way: its export header's prototypes are gathered
// once in an API struct of typed slots (`decltype(&::SMPPBind) SMPPBind`),
// whose Entries() lists each slot with its exact name, and BindLibrary()
// finds the file by the one search rule and fills the struct:
//
//   struct FooApi {
//     static constexpr const char* kFile = "libfoo.so";
//     decltype(&::FooOpen) FooOpen = nullptr;
//     auto Entries() { return std::array{KEL_ENTRY(FooOpen)}; }
//   };
//   FooApi api;  kel::DynLib lib;  std::string path, problem;
//   if (kel::BindLibrary(&lib, &api, &path, &problem)) api.FooOpen(...);
//
// A library that lacks one required entry point is unloaded and every slot of
// the table is reset, exactly as if the file were absent. Slots point into the
// API struct, so it must stay where it is while the library is loaded.
#pragma once

#include <span>
#include <string>
#include <type_traits>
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

// The search rule for every library loaded by name, by the service and by the
// libraries alike: the first of <exe dir>/<file>, <exe dir>/../lib/<file> and
// the package's <exe dir>/../lib/<multiarch>/kelsms/<file> that exists, or
// <exe dir>/<file> when none does.
std::string FindBesideExecutable(const std::string& file, const char* sibling_dir = "lib");

// One typed slot of an API struct as a table row.
template <typename Fn>
EntryPoint TypedEntry(const char* name, Fn* slot, bool required) {
  static_assert(std::is_function_v<std::remove_pointer_t<Fn>>, "slots hold function pointers");
  return EntryPoint{name, reinterpret_cast<void**>(slot), required};
}

// Inside an API struct's Entries(): the slot named like the export.
#define KEL_ENTRY(name) ::kel::TypedEntry(#name, &this->name, true)
#define KEL_OPTIONAL_ENTRY(name) ::kel::TypedEntry(#name, &this->name, false)

// Loads `path` and fills *api from its Entries(); false: *problem says why.
template <typename Api>
bool BindLibraryAt(DynLib* lib, const std::string& path, Api* api, std::string* problem) {
  auto table = api->Entries();
  return lib->Load(path, table, problem);
}

// Binds Api::kFile found by the search rule; *path is where it was looked
// for, *problem says why it is unavailable.
template <typename Api>
bool BindLibrary(DynLib* lib, Api* api, std::string* path, std::string* problem) {
  *path = FindBesideExecutable(Api::kFile);
  return BindLibraryAt(lib, *path, api, problem);
}

}  // namespace kel
