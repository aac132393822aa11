#include "service/core/unique_id.h"

#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/paths.h"

namespace kel::core {
namespace {

std::mutex g_mu;
bool g_loaded = false;   // guarded by g_mu
uint32_t g_counter = 0;  // guarded by g_mu
uint32_t g_saved = 0;    // value last read from or written to UID.DAT
bool g_saved_valid = false;

// Ids are reserved in blocks: before an id beyond the stored value is handed
// out, UID.DAT is advanced to cover the next kReserve ids. A process that is
// killed therefore never leaves ids behind that the next run hands out again
// (which would confuse logs and receipt matching). The regular saves write
// the exact last id, so an orderly restart continues without a gap.
constexpr uint32_t kReserve = 1000;

std::string UidPath() { return PrivateDataDir() + "UID.DAT"; }

bool StoreLocked(uint32_t value) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  if (!fs::ReplaceFile(UidPath(), std::string_view(bytes, 4)).ok()) return false;
  g_saved = value;
  g_saved_valid = true;
  return true;
}

void LoadLocked() {
  if (g_loaded) return;
  g_loaded = true;
  g_counter = static_cast<uint32_t>(UnixNow());
  std::string bytes;
  if (fs::ReadFile(UidPath(), &bytes).ok() && bytes.size() == 4) {
    uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | static_cast<uint8_t>(bytes[i]);
    g_saved = stored;
    g_saved_valid = true;
    g_counter = stored + 1;
  }
}

}  // namespace

uint32_t NextUniqueId() {
  std::lock_guard<std::mutex> lock(g_mu);
  LoadLocked();
  uint32_t id = g_counter++;
  // Signed distance keeps this right across the 32-bit wrap.
  if (!g_saved_valid || static_cast<int32_t>(id - g_saved) > 0) StoreLocked(id + kReserve - 1);
  return id;
}

void SaveUniqueIdState() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_loaded) return;
  // The stored value is the last id handed out; the next run starts above it.
  uint32_t last = g_counter - 1;
  if (g_saved_valid && g_saved == last) return;
  StoreLocked(last);
}

void ResetUniqueIdForTesting() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_loaded = false;
  g_saved_valid = false;
}

std::string UniqueFileName(std::string_view dir, std::string_view prefix, uint32_t id,
                           std::string_view ext) {
  char hex[16];
  snprintf(hex, sizeof hex, "%08X", id);
  std::string name;
  name.reserve(dir.size() + prefix.size() + 8 + 1 + ext.size());
  name.append(dir).append(prefix).append(hex);
  if (!ext.empty()) name.append(".").append(ext);
  return name;
}

std::string PublishUnique(std::string_view dir, std::string_view prefix, std::string_view ext,
                          std::string_view content, Status* error, Publish how) {
  bool made_dirs = false;
  bool same_name = false;
  uint32_t id = 0;
  Status last;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (!same_name) id = NextUniqueId();
    same_name = false;
    std::string path = UniqueFileName(dir, prefix, id, ext);
    Status st;
    fs::PublishResult done = how == Publish::kForHandOff ? fs::PublishForHandOff(path, content, &st)
                                                         : fs::PublishNew(path, content, &st);
    switch (done) {
      case fs::PublishResult::kPublished:
        return path;
      case fs::PublishResult::kExists:
        continue;
      case fs::PublishResult::kError:
        last = st;
        if (st.code() == ENOENT || st.code() == ENOTDIR) {
          // Once the directories exist the same name is tried again, so a
          // file in a new directory still takes the id it was given. A
          // directory that vanishes again (a consumer removed it as empty
          // in between) is made again at the next attempt.
          same_name = !made_dirs;
          made_dirs = true;
          (void)fs::MakeDirs(dir);
        }
        continue;
    }
  }
  if (error)
    *error = last.ok() ? Status::Error(EEXIST, "no free unique name in " + std::string(dir)) : last;
  return "";
}

}  // namespace kel::core
