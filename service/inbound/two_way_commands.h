// 2-way commands: the configured entries ("ReceiveSMSCommand1", 2, ...,
// read until the first empty one), the choice of the entry for a message,
// and the command it becomes with the message's fields filled in.
//
// Entry: keyword TAB command TAB reply flag TAB recipient filter. A value
// with fewer than two tabs is repaired first (its last space becomes a tab,
// then, if still needed, the last remaining space too).
//
// Choice: the keyword is a pattern (connections/wildcard.h) matched against
// the message's first word. An entry whose filter (patterns separated by
// ',', "*" or empty for none) matches the recipient beats every unfiltered
// one. Among the rest the highest score wins, the earlier on a tie: the
// keyword's length, or the first word's length + 1 on an exact match. A
// binary message only takes a command that mentions "@@Binary@@".
//
// Fields are written "@@NAME@@" (any letter case) and replaced in one pass,
// so a value is never read again as a field. In a URL or mailto command the
// values are percent-encoded. A program command is first split into its
// arguments and the fields are replaced inside each argument after the
// program name; the program is started without a shell, so a message can
// only ever add text to an argument the configuration already has.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/core/command_fields.h"
#include "service/queue/message_file.h"

namespace kel::inbound {

struct TwoWayCommand {
  std::string keyword;  // at most 249 characters
  std::string command;  // at most 2047
  bool reply = false;
  std::string filter;  // at most 1023
};

enum class CommandKind { kProgram, kUrl, kMailto };

using core::CommandFields;
using core::FillCommand;
using core::ProgramArguments;
using core::UrlEncodeValue;

TwoWayCommand ParseCommandEntry(std::string_view value);
std::vector<TwoWayCommand> ReadCommands();

// The message's first word (up to the first character of code 32 or below,
// at most 199 characters) and the text after it and its blanks.
std::string_view FirstWord(std::string_view text);
std::string_view TextAfterFirstWord(std::string_view text);

// Index of the chosen entry, or -1.
int SelectCommand(const std::vector<TwoWayCommand>& commands, std::string_view first_word,
                  std::string_view recipient, bool binary);

CommandKind KindOf(std::string_view command);

// The fields of a message; `text` is the text the command receives, `file`
// the inbound file name, `date` and `time` "YYYYMMDD" and "hhmmss".
CommandFields FieldsOf(const queue::SmsMessage& message, std::string_view text,
                       std::string_view file, std::string_view date, std::string_view time);

// "&SMPPOption_name=value" for every option of the message that
// [SMPPOptions] knows (URL commands), encoded.
std::string UrlSmppOptions(std::string_view smpp_options);

}  // namespace kel::inbound
