#include "service/queue/queue_files.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/settings.h"
#include "service/core/unique_id.h"
#include "service/queue/queue_wake.h"

namespace kel::queue {
namespace {

std::mutex g_ref_mu;
bool g_ref_started = false;  // guarded by g_ref_mu
uint8_t g_ref = 0;           // guarded by g_ref_mu

}  // namespace

std::string CreateMessageFile(std::string_view dir, std::string_view ext, std::string_view content,
                              Status* error) {
  std::string path = core::PublishUnique(dir, core::Settings().message_id_prefix, ext, content,
                                         error, core::Publish::kForHandOff);
  if (!path.empty()) NotifyQueued(dir);
  return path;
}

std::string CreateWorkFile(std::string_view dir, std::string_view ext, std::string_view content,
                           Status* error) {
  return core::PublishUnique(dir, "", ext, content, error);
}

std::string SegmentFileName(std::string_view dir, std::string_view text, uint32_t reference,
                            uint32_t part_count, uint32_t part_number, std::string_view ext) {
  std::string safe(text);
  for (char& c : safe)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  char tail[48];
  snprintf(tail, sizeof tail, "-%x-%u-%u", reference, part_count & 0xFF, part_number & 0xFF);
  std::string name(dir);
  name.append("SAR-").append(core::Settings().message_id_prefix).append(safe).append(tail);
  if (!ext.empty()) name.append(".").append(ext);
  return name;
}

std::string CreateSegmentFile(std::string_view dir, std::string_view text, uint32_t reference,
                              uint32_t part_count, uint32_t part_number, std::string_view ext,
                              std::string_view content, Status* error) {
  std::string path = SegmentFileName(dir, text, reference, part_count, part_number, ext);
  Status st;
  fs::PublishResult r = fs::PublishNew(path, content, &st);
  if (r == fs::PublishResult::kError) {
    (void)fs::MakeDirs(dir);
    r = fs::PublishNew(path, content, &st);
  }
  if (r == fs::PublishResult::kPublished) {
    NotifyQueued(dir);
    return path;
  }
  // Another message's segment holds the name: never replace it.
  if (r == fs::PublishResult::kExists) st = Status::Error(EEXIST, path + ": exists");
  if (error) *error = std::move(st);
  return "";
}

uint8_t NextConcatReference() {
  std::lock_guard<std::mutex> lock(g_ref_mu);
  if (!g_ref_started) {
    g_ref_started = true;
    g_ref = static_cast<uint8_t>(UnixNow() & 0xFF);
  }
  return ++g_ref;
}

}  // namespace kel::queue
