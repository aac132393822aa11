// Writing the message files of one submission: one file per recipient (and
// per segment of a split message) in the outbound queue, in the inbound
// queue for local delivery, or one bulk job for a large recipient list.
//
// File contents: the header line, the request's common lines (submitter,
// sender, flags, options), the content ("Data", "UDH", "pid", "dcs",
// "Binary=1"), then "PhoneNumber", "SMSCRoute" and the "ExtraHttpArgList"
// lines. Every file is published whole under its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/queue/queue_dirs.h"
#include "service/queue/segments.h"

namespace kel::core {
struct UserQueueEntry;
}

namespace kel::http {

// The lines every file of a submission shares.
struct CommonLines {
  bool inbound = false;  // local delivery: "[SMS-IN]" in the inbound queue
  std::string submit_user;
  std::string submitted_by;
  std::string sender;
  bool reply_requested = false;
  bool receipt_requested = false;
  bool receipt_delivered = false;
  bool receipt_failed = false;
  bool receipt_intransit = false;
  std::string receipt_message_id;
  std::string route_to_local_user;
  std::string validity;
  std::string service_type;
  std::string billing_info;
  std::string smpp_options;
};

// One file's body down to "Binary=1" (the text cut to 1023 characters).
std::string CommonBody(const CommonLines& common, const MessageContent& body);
// "PhoneNumber=", "SMSCRoute=" when a route applies, the extra lines.
std::string RecipientLines(std::string_view recipient, std::string_view route,
                           std::string_view extra_lines);
void AppendRecipientLines(std::string_view recipient, std::string_view route,
                          std::string_view extra_lines, std::string* out);

struct WrittenFile {
  std::string message_id;  // file name without directory and extension
  std::string recipient;
  std::string path;
  const MessageContent* body = nullptr;
};

struct WritePlan {
  CommonLines common;
  const queue::MessagePlan* plan = nullptr;
  std::vector<std::string> recipients;
  std::string route;
  std::string extra_lines;  // "name=value\r\n" ...
  std::string subqueue;     // the user when SeparateUserQueues is on
  // With SeparateUserQueues: the entry whose counter numbers the files.
  core::UserQueueEntry* queue_entry = nullptr;
  queue::SendAfter delay;
  bool bulk = false;  // EnableBulkQ and more recipients than MaxQDirEntries
  uint32_t max_q_dir_entries = 10000;
  // Called before each file; may replace the route of that file.
  std::function<void(std::string_view recipient, std::string* route)> before_file;
  // Called after each file written.
  std::function<void(const WrittenFile&)> after_file;
};

// Writes the files; stops when shutdown is flagged. A file that cannot be
// created is skipped (no entry).
std::vector<WrittenFile> WriteMessageFiles(const WritePlan& plan);

// The text cut to at most max_octets octets without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t max_octets);

}  // namespace kel::http
