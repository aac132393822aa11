/*
 * Turns one inbound MMS into files. GatherHeaders copies chosen binary header fields from the
 * retrieved message and its notification into one block, and RenderHeaders makes that block text.
 * ParseInboundMMS then takes one of two paths. Without a message it publishes that text alone
 * under a unique name. With a message it reserves a fresh name by creating the part directory,
 * writes each body part into it through WriteParts, appends one group of lines per written part,
 * and publishes the header file last. Only after a header file is published does RunCallback fetch
 * or start the configured ReceiveMMSCallback with the file's name.
 */
#include "service/mms/mms_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/core/command_fields.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/unique_id.h"
#include "service/mms/mms_body.h"
#include "service/mms/mms_header_text.h"
#include "service/mms/mms_pdu.h"
#include "service/outbound/retrieve.h"

namespace kel::inbound {

namespace {

using core::CommandFields;
using core::FillCommand;
using core::ProgramArguments;
using core::ProgramEnvironment;
using mms::Octets;

constexpr const char* kSource = "ParseInboundMMS";
// Cap on the binary header block; a field that would push it past this size is dropped whole,
// never cut.
constexpr size_t kHeaderBuffer = 2048;
// Limit passed to RunProcess for a callback program: five minutes.
constexpr int kCallbackLimitMs = 300 * 1000;
// Fresh ids ReservePartDir tries before giving up.
constexpr int kNameAttempts = 1000;

// Appends every field with `code` of the PDU that has one (message first),
// each whole while it fits.
bool CopyFields(uint8_t code, const std::vector<Octets>& pdus, std::string* block) {
  // When the message PDU is given it comes first in pdus, so its fields win; the notification is
  // read for a code only when the message has none of it.
  for (Octets pdu : pdus) {
    bool found = false;
    size_t i = 0;
    mms::Field f;
    while (mms::NextField(pdu, &i, &f)) {
      if (f.code == code) {
        found = true;
        // The raw field, code octet included, so the block stays a binary header sequence that
        // NextField can walk again.
        Octets whole = pdu.substr(f.start, f.end - f.start);
        if (block->size() + whole.size() <= kHeaderBuffer) block->append(whole);
      }
      // Fields after Content-type belong to the body, so the walk ends there.
      if (f.code == mms::kContentType) break;
    }
    // Every occurrence within one PDU is kept (several To fields, say), but fields from both PDUs
    // are never mixed.
    if (found) return true;
  }
  return false;
}

// "XXXXXXXX.hdr" and its part directory under a fresh id: the directory is
// made first (mkdir fails on a taken name), then checked against a header
// file of the same name.
bool ReservePartDir(const std::string& dir, std::string* base) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = core::UniqueFileName("", "", core::NextUniqueId(), "");
    // A name whose header file exists is skipped even if its directory is gone, so an existing
    // header file is never overwritten.
    if (fs::Exists(dir + name + ".hdr")) continue;
    if (::mkdir((dir + name).c_str(), 0777) == 0) {
      *base = name;
      return true;
    }
    // Any other failure, such as a missing inbound directory, creates the directory tree and moves
    // on to a new id; if that creation fails the search ends.
    if (errno != EEXIST) {
      if (!fs::MakeDirs(dir).ok()) return false;
    }
  }
  return false;
}

// A free name in the part directory: the name, else with 1 to 100 before its
// extension; all taken, the plain name again.
std::string FreeName(const std::string& part_dir, const std::string& name) {
  if (!fs::Exists(part_dir + name)) return name;
  for (unsigned n = 1; n <= 100; ++n) {
    std::string numbered = mms::NumberedName(name, n);
    if (!fs::Exists(part_dir + numbered)) return numbered;
  }
  return name;
}

// Header lines for one written part. Example: base "0000001A", file "photo.jpg", type "image/jpeg"
// and no charset give "X-KelMMS-Content-Location: 0000001A/photo.jpg;image/jpeg". A charset is
// added only when a content type is present.
std::string PartLines(const mms::BodyPart& part, const std::string& base, const std::string& file) {
  std::string location = base + "/" + file;
  if (!part.content_type.empty()) {
    location += ";" + part.content_type;
    if (!part.charset.empty()) location += ";charset=" + part.charset;
  }
  std::string out = mms::HeaderLine("X-KelMMS-Content-Location", location);
  // A Content-ID equal to the file name, ignoring case, adds nothing and is left out.
  if (!part.content_id.empty() && !EqualsNoCase(part.content_id, file))
    out += mms::HeaderLine("X-KelMMS-Content-ID", part.content_id);
  for (const std::string& x : part.x_headers) out += mms::HeaderLine("X-KelMMS-Content-Header", x);
  return out;
}

// Writes each part; returns the header lines of those written.
std::string WriteParts(Octets message, const std::string& part_dir, const std::string& base) {
  std::optional<size_t> body = mms::BodyOffset(message);
  // Without a body offset there are no parts, and the header file gets no part lines.
  if (!body) return {};
  std::string lines;
  for (const mms::BodyPart& part : mms::ReadBodyParts(message, *body)) {
    std::string file = FreeName(part_dir, part.file_name);
    Status s = fs::ReplaceFile(part_dir + file, part.data);
    // A part that cannot be written is logged and skipped and gets no lines, so every listed
    // location names a file that was written.
    if (!s.ok()) {
      core::DebugLinef(kSource, "Unable to create %s%s: %s", part_dir.c_str(), file.c_str(),
                       s.message().c_str());
      continue;
    }
    lines += PartLines(part, base, file);
  }
  return lines;
}

// An empty ReceiveMMSCallback setting means no callback. A URL is fetched; anything else is split
// into program arguments and run directly. Either way Filename is filled in first.
void RunCallback(const std::string& header_name) {
  std::string command = core::MainKey("ReceiveMMSCallback", "", 500);
  if (command.empty()) return;
  CommandFields fields = {{"Filename", header_name}};
  if (StartsWithNoCase(command, "http://") || StartsWithNoCase(command, "https://")) {
    std::string url = FillCommand(command, fields, true);
    core::DebugLine("ExecReceiveMMSCallback", url);
    outbound::RetrieveURL(url);
    return;
  }
  std::vector<std::string> argv = ProgramArguments(command, fields);
  core::DebugLine("ExecReceiveMMSCallback", FillCommand(command, fields, false));
  ProcessOptions options;
  options.timeout_ms = kCallbackLimitMs;
  // Output is not kept; only a failure to start is logged, and the exit status is not looked at.
  options.max_output = 0;
  options.environment = ProgramEnvironment();
  ProcessResult r = RunProcess(argv, options);
  if (!r.started)
    core::DebugLinef("ExecReceiveMMSCallback", "Unable to start command: %s",
                     r.error.message().c_str());
}

}  // namespace

std::string GatherHeaders(std::string_view recipient, std::string_view first,
                          std::optional<std::string_view> message) {
  std::vector<Octets> pdus;
  if (message) pdus.push_back(*message);
  pdus.push_back(first);
  std::string block;
  // When neither PDU has a Message-type field, code 0x8C with value 0x84 (m-retrieve-conf in the
  // row table) is written instead, so the block still starts with a message type.
  if (!CopyFields(mms::kMessageType, pdus, &block)) block += "\x8C\x84";
  CopyFields(mms::kTransactionId, pdus, &block);
  CopyFields(mms::kMmsVersion, pdus, &block);
  bool override_to = !recipient.empty();
  if (override_to) {
    // A To field: code 0x97, the recipient as a text string, and its terminating NUL.
    std::string to = "\x97" + std::string(recipient) + '\0';
    if (block.size() + to.size() <= kHeaderBuffer) block += to;
  }
  CopyFields(mms::kFrom, pdus, &block);
  // The remaining codes follow in ascending order, except those PlacedApart excludes for this
  // override_to.
  for (unsigned code = 0x81; code <= mms::kLastCode; ++code)
    if (!mms::PlacedApart(static_cast<uint8_t>(code), override_to))
      CopyFields(static_cast<uint8_t>(code), pdus, &block);
  // Content-type goes last because RenderHeaders stops after it.
  CopyFields(mms::kContentType, pdus, &block);
  return block;
}

std::string ParseInboundMMS(std::string_view recipient, std::string_view first,
                            std::optional<std::string_view> message) {
  std::string text = mms::RenderHeaders(GatherHeaders(recipient, first, message));
  std::string dir = core::MmsInboundDir();
  Status error;
  // Without a message there is no part directory, and PublishUnique chooses the name.
  if (!message) {
    std::string path = core::PublishUnique(dir, "", "hdr", text, &error);
    if (path.empty()) {
      core::DebugLinef(kSource, "Unable to create header file: %s", error.message().c_str());
      return {};
    }
    RunCallback(std::string(fs::BaseName(path)));
    return path;
  }
  std::string base;
  if (!ReservePartDir(dir, &base)) {
    core::DebugLinef(kSource, "Unable to create header file in %s", dir.c_str());
    return {};
  }
  // Parts are written before the header file exists, so anyone who reads the header finds them
  // all.
  text += WriteParts(*message, dir + base + "/", base);
  std::string path = dir + base + ".hdr";
  if (fs::PublishNew(path, text) != fs::PublishResult::kPublished) {
    core::DebugLinef(kSource, "Unable to create header file %s", path.c_str());
    std::error_code ec;  // no parts without their header file
    std::filesystem::remove_all(dir + base, ec);
    return {};
  }
  // The callback gets the bare file name, not the path.
  RunCallback(base + ".hdr");
  return path;
}

}  // namespace kel::inbound
