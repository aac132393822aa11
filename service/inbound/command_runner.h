// Running the chosen 2-way command for one message: a program (started
// without a shell and with a minimal environment, standard output and error
// captured, ended at the time limit or as soon as its output reaches 10240
// bytes, and at shutdown, which leaves the message for the next start), a URL (a GET through the
// URL client, optionally kept alive), or an e-mail ("mailto:", written as an ".RFC" file into
// MMSCOUT/ for the mail side).
//
// The outcome says whether the message is done, bad (a URL answered with a
// status other than 2xx: the caller keeps a ".BAD" copy) or to be tried
// again at the next scan (the URL could not be reached, the output pipe
// or the e-mail file could not be made), and which reply text, if any, goes
// back. Error replies ("Command not completed. ...", "Invalid e-mail recipient: ...")
// are sent whatever the entry's reply flag says. Logs under
// "ThreadProcessInboundSMS". Any thread may call; the keep-alive slot
// belongs to the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/inbound/two_way_commands.h"
#include "service/outbound/retrieve.h"
#include "service/queue/message_file.h"

namespace kel::inbound {

inline constexpr int kProgramTimeLimitMs = 300 * 1000;
inline constexpr size_t kMaxProgramOutput = 10240;

struct CommandContext {
  const queue::SmsMessage* message = nullptr;
  const TwoWayCommand* entry = nullptr;
  std::string_view text;  // the message text, UTF-8
  std::string_view file;  // the inbound file name
  std::string_view date;  // "YYYYMMDD"
  std::string_view time;  // "hhmmss"
  std::string charset;    // "ReceiveSMSCharset" when set, known and not UTF-8
  std::string proxy;      // "2WayProxy"
  outbound::KeepAliveSlot* keep_alive = nullptr;
  int program_limit_ms = kProgramTimeLimitMs;
};

enum class CommandResult { kDone, kBad, kRetry };

struct CommandOutcome {
  CommandResult result = CommandResult::kDone;
  std::optional<std::string> reply;  // UTF-8
};

CommandOutcome RunCommand(const CommandContext& context);

using core::ProgramEnvironment;

// The e-mail file for a "mailto:" command (exposed for tests): `url` is the
// filled command, `sender` the message's sender, `text` the default body.
// Returns "" when the address holds no '@'.
std::string MailtoFile(std::string_view url, std::string_view sender, std::string_view text,
                       std::string_view domain);

}  // namespace kel::inbound
