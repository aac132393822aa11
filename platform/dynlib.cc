/*
 * Loads a shared object with dlopen and fills each caller-owned slot in a table by looking its
 * name up with dlsym. A copy of that table is kept so that Unload can null the same slots before
 * dlclose. The free functions find a library file relative to the running executable's directory.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/install_paths.h"

namespace kel {

DynLib::~DynLib() { Unload(); }

bool DynLib::Load(const std::string& path, std::span<const EntryPoint> table,
                  std::string* problem) {
  Unload();
  // Slots are cleared first, so a failed open leaves every slot null.
  for (const EntryPoint& e : table) *e.slot = nullptr;
  // RTLD_NODELETE: a library may register exit handlers (OpenSSL does), which
  // must still find their code when the process ends after an unload.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* err = dlerror();
    *problem = err ? err : ("cannot load " + path);
    return false;
  }
  for (const EntryPoint& e : table) {
    *e.slot = dlsym(handle, e.name);
    // A missing optional entry stays null; a missing required one undoes the whole load.
    if (!*e.slot && e.required) {
      *problem = e.name;
      for (const EntryPoint& r : table) *r.slot = nullptr;
      dlclose(handle);
      return false;
    }
  }
  handle_ = handle;
  // Unload must later clear the very slots filled here.
  table_.assign(table.begin(), table.end());
  return true;
}

void DynLib::Unload() {
  if (!handle_) return;
  for (const EntryPoint& e : table_) *e.slot = nullptr;
  dlclose(handle_);
  handle_ = nullptr;
  table_.clear();
}

std::string ExecutableDirectory() {
  char buf[PATH_MAX];
  // One byte is kept back because readlink does not write a terminator.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  buf[n] = '\0';
  std::string dir = fs::DirName(std::string_view(buf, static_cast<size_t>(n)));
  // DirName keeps the trailing slash and is empty when the path has no slash.
  return dir.empty() ? "./" : dir;
}

std::string FindBesideExecutable(const std::string& file, const char* sibling_dir) {
  std::string dir = ExecutableDirectory();
  std::string here = dir + file;
  if (fs::Exists(here)) return here;
  std::string sibling = dir + "../" + sibling_dir + "/" + file;
  if (fs::Exists(sibling)) return sibling;
  std::string installed = dir + "../" + install::kLibDir + file;
  if (fs::Exists(installed)) return installed;
  // The unfound path is still returned, so a load error names it.
  return here;
}

}  // namespace kel
