/*
 * Parses the configured 2-way command entries, picks the one for a received message, and prepares
 * the values the command receives. ReadCommands reads the numbered entries through
 * ParseCommandEntry. FirstWord and SelectCommand choose among them, and KindOf decides how the
 * chosen command is run. FieldsOf supplies the field values, and UrlSmppOptions the option suffix
 * appended for URL commands.
 */
#include "service/inbound/two_way_commands.h"

#include <cstdio>

#include "platform/process.h"
#include "platform/text.h"
#include "service/connections/wildcard.h"
#include "service/core/settings.h"
#include "service/inbound/extra_items.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

// Length caps applied with CutTo after trimming; longer parts are cut, not rejected.
constexpr size_t kMaxKeyword = 249;
constexpr size_t kMaxCommand = 2047;
constexpr size_t kMaxFilter = 1023;
constexpr size_t kMaxFirstWord = 199;
constexpr std::string_view kBinaryField = "@@Binary@@";

// Turns the last space of `value` into a tab.
bool LastSpaceToTab(std::string* value) {
  size_t at = value->rfind(' ');
  if (at == std::string::npos) return false;
  (*value)[at] = '\t';
  return true;
}

size_t TabCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\t';
  return n;
}

bool FilterMatches(std::string_view filter, std::string_view recipient) {
  for (std::string_view p : Split(filter, ","))
    if (!TrimBlanks(p).empty() && connections::PatternMatch(TrimBlanks(p), recipient)) return true;
  return false;
}

bool KnownOption(std::string_view name) {
  return !userstore::IniGet(userstore::IniFile::kMain, "SMPPOptions", name).empty();
}

}  // namespace

TwoWayCommand ParseCommandEntry(std::string_view value) {
  std::string v(value);
  // Repair of a value short of tabs. For example, "INFO /usr/bin/info Yes" first becomes "INFO
  // /usr/bin/info\tYes" (one tab), then "INFO\t/usr/bin/info\tYes". A value with no space at all
  // stays as it is.
  if (TabCount(v) < 2 && LastSpaceToTab(&v) && TabCount(v) < 2) LastSpaceToTab(&v);
  std::vector<std::string_view> parts;
  size_t at = 0;
  // At most three tabs split the value, so the fourth part (the filter) keeps any further tabs.
  for (int i = 0; i < 3; ++i) {
    size_t tab = v.find('\t', at);
    if (tab == std::string::npos) break;
    parts.push_back(std::string_view(v).substr(at, tab - at));
    at = tab + 1;
  }
  parts.push_back(std::string_view(v).substr(at));
  TwoWayCommand c;
  // parts always has at least one element, even for an empty value.
  c.keyword = std::string(CutTo(TrimBlanks(parts[0]), kMaxKeyword));
  if (parts.size() > 1) c.command = std::string(CutTo(TrimBlanks(parts[1]), kMaxCommand));
  if (parts.size() > 2) c.reply = ParseBool(TrimBlanks(parts[2]));
  if (parts.size() > 3) c.filter = std::string(CutTo(TrimBlanks(parts[3]), kMaxFilter));
  return c;
}

std::vector<TwoWayCommand> ReadCommands() {
  std::vector<TwoWayCommand> out;
  // Numbering starts at 1 and stops at the first missing or empty entry, so entries after a gap
  // are never read.
  for (unsigned n = 1;; ++n) {
    std::string value = core::MainKey("ReceiveSMSCommand" + std::to_string(n));
    if (value.empty()) break;
    out.push_back(ParseCommandEntry(value));
  }
  return out;
}

std::string_view FirstWord(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && static_cast<unsigned char>(text[end]) > 32) ++end;
  return text.substr(0, std::min(end, kMaxFirstWord));
}

std::string_view TextAfterFirstWord(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) > 32) ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return text.substr(at);
}

int SelectCommand(const std::vector<TwoWayCommand>& commands, std::string_view first_word,
                  std::string_view recipient, bool binary) {
  int best = -1;
  size_t best_score = 0;
  bool filtered_found = false;
  for (size_t i = 0; i < commands.size(); ++i) {
    const TwoWayCommand& c = commands[i];
    if (c.keyword.empty() || !connections::PatternMatch(c.keyword, first_word)) continue;
    // A binary message only considers commands containing "@@Binary@@" in any letter case.
    if (binary && FindNoCase(c.command, kBinaryField) == std::string::npos) continue;
    // A filter of "*" counts as no filter at all.
    bool filtered = !c.filter.empty() && c.filter != "*";
    if (filtered) {
      if (!FilterMatches(c.filter, recipient)) continue;
      // The first filtered match discards any unfiltered best found so far, and the branch below
      // skips unfiltered entries from then on.
      if (!filtered_found) {
        filtered_found = true;
        best = -1;
        best_score = 0;
      }
    } else if (filtered_found) {
      continue;
    }
    // Example with first word "HELP": keyword "HELP" scores 5, "HEL?" scores 4 and "H*" scores 2.
    // The strict comparison below keeps the earlier entry on a tie.
    size_t score = EqualsNoCase(c.keyword, first_word) ? first_word.size() + 1 : c.keyword.size();
    if (score > best_score) {
      best = static_cast<int>(i);
      best_score = score;
    }
  }
  return best;
}

CommandKind KindOf(std::string_view command) {
  // Prefixes are compared without regard to letter case; anything else is run as a program.
  if (StartsWithNoCase(command, "http://") || StartsWithNoCase(command, "https://"))
    return CommandKind::kUrl;
  if (StartsWithNoCase(command, "mailto:")) return CommandKind::kMailto;
  return CommandKind::kProgram;
}

CommandFields FieldsOf(const queue::SmsMessage& m, std::string_view text, std::string_view file,
                       std::string_view date, std::string_view time) {
  // A non-empty receipt message id gains ".req"; an empty one stays empty.
  std::string receipt_id = m.receipt_message_id.empty() ? "" : m.receipt_message_id + ".req";
  // FULLSMS and TEXT carry the same text, and SMS is the text after the first word and its blanks.
  // PID and DCS are the hex encoding of their low 8 bits as one octet.
  return {
      {"SENDER", m.sender},
      {"RECIP", m.phone_number},
      {"SMSPREFIX", std::string(FirstWord(text))},
      {"FULLSMS", std::string(text)},
      {"TEXT", std::string(text)},
      {"SMS", std::string(TextAfterFirstWord(text))},
      {"Binary", m.binary ? "1" : "0"},
      {"UDH", m.udh},
      {"PID", HexEncode(std::string(1, static_cast<char>(m.pid)))},
      {"DCS", HexEncode(std::string(1, static_cast<char>(m.dcs)))},
      {"MESSAGEID", std::string(file)},
      {"RECEIPTMESSAGEID", receipt_id},
      {"SERVICETYPE", m.service_type},
      {"RECEIVEDSMSC", m.received_smsc},
      {"SMSCROUTE", m.route_name},
      {"MSGDATE", std::string(date)},
      {"MSGTIME", std::string(time)},
  };
}

// Only items whose name starts with "SMPPOption_" are kept, and only when [SMPPOptions] in the
// main settings has a non-empty value for the name after that 11-character prefix. For example,
// "SMPPOption_foo=bar" looks up "foo".
std::string UrlSmppOptions(std::string_view smpp_options) {
  std::string out;
  for (const ExtraItem& item : SplitExtraItems(smpp_options)) {
    if (!StartsWithNoCase(item.name, "SMPPOption_")) continue;
    if (!KnownOption(item.name.substr(11))) continue;
    out += "&" + UrlEncodeValue(item.name) + "=" + UrlEncodeValue(item.value);
  }
  return out;
}

}  // namespace kel::inbound
