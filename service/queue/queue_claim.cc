#include "service/queue/queue_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/files.h"
#include "service/core/log.h"
#include "service/queue/message_file.h"

namespace kel::queue {
namespace {

// Replaces the claimed file with `content` in one step; the new file's
// modification time is `created` so that the message keeps its age. A file
// deleted while it was claimed (by an administrator) stays deleted.
Status ReplaceKeepingAge(const fs::ClaimedFile& file, std::string_view content, int64_t created) {
  const std::string& path = file.path();
  // A hidden name that no consumer pattern matches and that queue retention
  // removes when a killed process leaves it behind.
  std::string temp = fs::TempNameBeside(path, "r");
  Status st;
  switch (fs::PublishNew(temp, content, &st)) {
    case fs::PublishResult::kPublished:
      break;
    case fs::PublishResult::kExists:
      return Status::Error(EEXIST, "rewrite " + path + ": temporary name taken");
    case fs::PublishResult::kError:
      return st;
  }
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(created), 0}};
  (void)::utimensat(AT_FDCWD, temp.c_str(), times, 0);
  struct stat held;
  if (::fstat(file.fd(), &held) == 0 && held.st_nlink == 0) {
    (void)fs::RemoveFile(temp);
    return Status::Error(ENOENT, "rewrite " + path + ": deleted while claimed");
  }
  Status renamed = fs::RenameFile(temp, path);
  if (!renamed.ok()) (void)fs::RemoveFile(temp);
  return renamed;
}

std::string_view OrError(std::string_view text) { return text.empty() ? "ERROR" : text; }

}  // namespace

std::string ErrorDetailSection(const RetryNote& note, const LocalTime& when) {
  std::string out;
  out.reserve(96 + note.error_text.size() + note.connection.size());
  char head[96];
  snprintf(head, sizeof head, "[ErrorDetail]\r\nRetryCount=%u\r\nLastRetryTime=%s\r\n",
           note.retry_count, Timestamp14(when).c_str());
  out.append(head);
  if (note.with_error_info) {
    out.append("LastErrorInfo=")
        .append(OneLine(OrError(note.error_text)))
        .append(" -- ")
        .append(OneLine(note.connection))
        .append("\r\n");
  }
  return out;
}

std::string CutForRewrite(std::string_view text) {
  std::string kept(text.substr(0, ErrorDetailOffset(text)));
  // A last line without its line break would run into the appended section.
  if (!kept.empty() && kept.back() != '\n' && kept.back() != '\r') {
    size_t line_start = kept.find_last_of("\r\n");
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    bool blank_tail = std::all_of(kept.begin() + static_cast<long>(line_start), kept.end(),
                                  [](char c) { return static_cast<unsigned char>(c) <= 32; });
    if (blank_tail) {
      kept.resize(line_start);  // only the indentation of the cut line
      if (!kept.empty() && kept.back() != '\n' && kept.back() != '\r') kept.append("\r\n");
    } else {
      kept.append("\r\n");
    }
  }
  return kept;
}

std::string ErrorCopyPath(std::string_view path) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  std::string out(path);
  if (dot == std::string_view::npos || dot < name_start) {
    out.append(".ERR");
  } else {
    out.resize(dot + 1);
    out.append("ERR");
  }
  return out;
}

bool MessageCreatedTime(const std::string& path, int64_t* seconds) {
  int64_t birth = 0, modified = 0;
  if (!fs::BirthTime(path, &birth)) return false;
  *seconds = fs::ModifyTime(path, &modified) ? std::min(birth, modified) : birth;
  return true;
}

Status CompleteMessage(fs::ClaimedFile* file) { return file->Complete(); }

Status RecordRetry(fs::ClaimedFile* file, const RetryNote& note) {
  std::string text;
  Status st = file->ReadAll(&text);
  if (!st.ok()) {
    file->Release();
    return st;
  }
  int64_t created = UnixNow();
  (void)MessageCreatedTime(file->path(), &created);
  std::string content = CutForRewrite(text);
  content.append(ErrorDetailSection(note, LocalNow()));
  // The lock on the old file is held until the new one has taken its name.
  st = ReplaceKeepingAge(*file, content, created);
  file->Release();
  return st;
}

Status FailPermanently(fs::ClaimedFile* file) {
  std::string text;
  Status st = file->ReadAll(&text);
  if (!st.ok()) {
    file->Release();
    return st;
  }
  std::string copy = ErrorCopyPath(file->path());
  Status copied = fs::ReplaceFile(copy, CutForRewrite(text));
  if (copied.ok()) return file->Complete();
  // No room for a new file (a full disk): the message file itself becomes
  // the error copy, error details and all, since a rename needs no new data.
  core::DebugLinef("FailPermanently", "Error writing %s: %s", copy.c_str(),
                   copied.message().c_str());
  Status moved = file->CompleteAs(copy);
  if (moved.ok()) return Status::Ok();
  // Not even that: the message stays queued as it was, to be tried again,
  // rather than be lost.
  file->Release();
  return Status::Error(moved.code(), "message file " + file->path() +
                                         " kept in the queue: no error copy could be made (" +
                                         moved.message() + ")");
}

Status SetAsideUnusable(fs::ClaimedFile* file, std::string_view reason) {
  std::string text;
  Status st = file->ReadAll(&text);
  std::string copy = ErrorCopyPath(file->path());
  if (st.ok()) st = fs::ReplaceFile(copy, text);
  if (!st.ok()) {
    core::DebugLinef("LoadSMSMessage", "Unusable message file %s (%.*s) left in place: %s",
                     file->path().c_str(), static_cast<int>(reason.size()), reason.data(),
                     st.message().c_str());
    file->Release();
    return st;
  }
  std::string event =
      "Unusable message file " + file->path() + " moved to " + copy + ": " + std::string(reason);
  core::DebugLine("LoadSMSMessage", event);
  core::ReportDailyEvent(core::PrivateMarker("QUEUEFILE.ERR"), EventType::kWarning, event);
  return file->Complete();
}

}  // namespace kel::queue
