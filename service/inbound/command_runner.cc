#include "service/inbound/command_runner.h"

#include <cstdlib>
#include <vector>

#include "charset/charset_names.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "ThreadProcessInboundSMS";
constexpr std::string_view kSystemError =
    "Command not completed.  System error executing associated command.";
constexpr std::string_view kBadContentType =
    "Command not completed.  Request returned invalid content type:  ";
constexpr std::string_view kBlank = "Command response is blank, no reply will be sent";
constexpr size_t kMaxUrlReply = 8191;
constexpr size_t kMaxHeaderLine = 10238;

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}

// The code page name programs use: "ReceiveSMSCharset", else DefaultCodePage.
std::string ProgramCharset(const CommandContext& c) {
  if (!c.charset.empty()) return c.charset;
  uint32_t cp = core::Settings().default_code_page;
  return cp == 0 ? std::string() : "cp" + std::to_string(cp);
}

std::string FromUtf8Or(std::string_view charset, std::string_view text) {
  if (charset.empty()) return std::string(text);
  std::optional<std::string> out = gsm::FromUtf8(charset, text);
  return out ? *out : std::string(text);
}

std::string ToUtf8Or(std::string_view charset, std::string_view text) {
  if (charset.empty()) return std::string(text);
  std::optional<std::string> out = gsm::ToUtf8(charset, text);
  return out ? *out : std::string(text);
}

// Control characters after the first word become spaces.
std::string FlattenControls(std::string_view text) {
  std::string out(text);
  for (size_t i = FirstWord(text).size(); i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) < 32) out[i] = ' ';
  return out;
}

CommandOutcome RunProgram(const CommandContext& c) {
  std::string charset = ProgramCharset(c);
  std::string text = FlattenControls(FromUtf8Or(charset, c.text));
  CommandFields fields = FieldsOf(*c.message, text, c.file, c.date, c.time);
  ProcessOptions options;
  options.timeout_ms = c.program_limit_ms;
  options.max_output = kMaxProgramOutput;
  options.merge_stderr = true;
  options.stop_at_output_limit = true;
  options.cancelled = [] { return core::StopRequested(); };
  options.environment = ProgramEnvironment();
  ProcessResult r = RunProcess(ProgramArguments(c.entry->command, fields), options);
  CommandOutcome out;
  if (r.cancelled) {  // shutdown: the message is run again after the next start
    core::DebugLine(kSource, "Command stopped at shutdown, the message waits for the next start");
    out.result = CommandResult::kRetry;
    return out;
  }
  if (!r.started) {
    core::DebugLinef(kSource, "Unable to start command: %s", r.error.message().c_str());
    if (r.no_pipe) {  // a passing lack of resources: the message waits for the next scan
      out.result = CommandResult::kRetry;
      return out;
    }
    out.reply = std::string(kSystemError);
    return out;
  }
  if (r.timed_out) core::DebugLinef(kSource, "Command did not finish in time and was stopped");
  if (r.output_cut)
    core::DebugLinef(kSource, "Command output reached %u bytes, the program was stopped",
                     static_cast<unsigned>(kMaxProgramOutput));
  if (!c.entry->reply) return out;
  core::DebugLine(kSource, r.output);
  if (IsBlank(r.output)) {
    core::DebugLine(kSource, kBlank);
    return out;
  }
  uint32_t cp = core::Settings().default_code_page;
  out.reply = ToUtf8Or(cp == 0 ? std::string() : "cp" + std::to_string(cp), r.output);
  return out;
}

CommandOutcome RunUrl(const CommandContext& c) {
  std::string text = FromUtf8Or(c.charset, c.text);
  CommandFields fields = FieldsOf(*c.message, text, c.file, c.date, c.time);
  std::string url =
      FillCommand(c.entry->command, fields, true) + UrlSmppOptions(c.message->smpp_options);
  outbound::RetrieveOptions options;
  options.proxy = c.proxy;
  options.accept_errors = true;
  options.keep_alive = c.keep_alive;
  outbound::UrlResponse r = outbound::RetrieveURL(url, options);
  CommandOutcome out;
  if (!r.ok || r.status == 0) {
    out.result = CommandResult::kRetry;
    return out;
  }
  if (r.status / 100 != 2) {
    core::DebugLine(kSource, "HTTP response indicates error");
    out.result = CommandResult::kBad;
    return out;
  }
  if (!c.entry->reply) return out;
  if (!StartsWithNoCase(r.content_type, "text/plain")) {
    out.reply = std::string(kBadContentType) + r.content_type;
    return out;
  }
  std::string_view body = r.body();
  size_t start = 0;
  while (start < body.size() && static_cast<unsigned char>(body[start]) <= 32) ++start;
  body = CutTo(body.substr(start), kMaxUrlReply);
  if (body.empty()) {
    core::DebugLine(kSource, kBlank);
    return out;
  }
  if (!c.charset.empty())
    core::DebugLinef(kSource, "Converting character set for 2-way command response to %s",
                     c.charset.c_str());
  out.reply = ToUtf8Or(c.charset, body);
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  for (std::string_view pair : Split(query, "&")) {
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(pair.substr(0, eq), name))
      return PercentDecode(pair.substr(eq + 1));
  }
  return {};
}

// "Name: a,\r\n b\r\n": one address per line; CR and LF in values become
// blanks so a message cannot add headers.
std::string HeaderLines(std::string_view name, std::string_view addresses) {
  std::string out;
  std::string line = std::string(name) + ": ";
  bool first = true;
  for (std::string_view raw : Split(addresses, ",;")) {
    std::string_view a = TrimBlanks(raw);
    if (a.empty()) continue;
    if (!first) {
      out += CutTo(line + ",", kMaxHeaderLine);
      out += "\r\n";
      line = " ";
    }
    line += queue::OneLine(a);
    first = false;
  }
  if (first) return {};
  out += CutTo(line, kMaxHeaderLine);
  out += "\r\n";
  return out;
}

std::string AddressOf(std::string_view url) {
  std::string_view rest = url.substr(7);
  size_t q = rest.find('?');
  return PercentDecode(rest.substr(0, q));
}

CommandOutcome RunMailto(const CommandContext& c) {
  CommandFields fields = FieldsOf(*c.message, c.text, c.file, c.date, c.time);
  std::string url;
  std::string body(c.text);
  if (EqualsNoCase(c.entry->command, "mailto:@@SMSPREFIX@@")) {
    url = "mailto:" + std::string(FirstWord(c.text));
    body = std::string(TextAfterFirstWord(c.text));
  } else {
    url = FillCommand(c.entry->command, fields, true);
  }
  CommandOutcome out;
  std::string domain =
      userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", "SMSDomainName", "unknown");
  std::string mail = MailtoFile(url, c.message->sender, body, domain);
  if (mail.empty()) {
    out.reply = "Invalid e-mail recipient: " + AddressOf(url) +
                ".  Please specify a valid e-mail address to start the text of your message.";
    return out;
  }
  Status error;
  std::string path = queue::CreateWorkFile(core::MailOutDir(), "RFC", mail, &error);
  if (path.empty()) {
    core::DebugLinef(kSource, "Unable to create e-mail file: %s", error.message().c_str());
    out.result = CommandResult::kRetry;
  }
  return out;
}

}  // namespace

std::string MailtoFile(std::string_view url, std::string_view sender, std::string_view text,
                       std::string_view domain) {
  std::string to = AddressOf(url);
  if (to.find('@') == std::string::npos) return {};
  size_t q = url.find('?');
  std::string_view query = q == std::string_view::npos ? "" : url.substr(q + 1);
  std::string from(sender.substr(0, sender.find('@')));
  std::string out = "From: " + queue::OneLine(from) + "@" + queue::OneLine(domain) + "\r\n";
  out += HeaderLines("To", to);
  out += HeaderLines("To", QueryValue(query, "to"));
  out += HeaderLines("Cc", QueryValue(query, "cc"));
  out += HeaderLines("Bcc", QueryValue(query, "bcc"));
  std::string subject = QueryValue(query, "subject");
  out += "Subject: " + queue::OneLine(subject.empty() ? "SMS" : subject) + "\r\n";
  out += "Content-type: text/plain; charset=\"utf-8\"\r\n\r\n";
  std::string body = QueryValue(query, "body");
  out += body.empty() ? std::string(text) : body;
  return out;
}

CommandOutcome RunCommand(const CommandContext& c) {
  switch (KindOf(c.entry->command)) {
    case CommandKind::kUrl:
      return RunUrl(c);
    case CommandKind::kMailto:
      return RunMailto(c);
    case CommandKind::kProgram:
      break;
  }
  return RunProgram(c);
}

}  // namespace kel::inbound
