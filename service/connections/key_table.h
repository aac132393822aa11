// INI key tables of the connection settings, and the two operations every
// kind shares: load a record, and the reload test that compares a fresh load
// with the running record.
//
// A table row names the key, its default, how the value is read, where it
// lands in the record and what a change means: kRestart keys (identity,
// addresses, ports, protocol options) need a new link; kTakeOver keys are
// copied into the running record at once; kRestartWhenZeroChanges restarts
// only when the value moves between zero and non-zero and is taken over
// otherwise. Texts of restart keys compare ignoring case; numbers and
// booleans by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "service/connections/config_view.h"

namespace kel::connections {

enum class KeyForm {
  kText,         // cut to `limit` characters
  kBool,         // the yes/no rule
  kNumber,       // leading decimal digits
  kPorts,        // "local:remote"; without ':' the remote number is 0
  kSenderList,   // the whole comma list (499) and its first value (149)
  kSmppVersion,  // "v3.3" (ignoring case) -> 0x33, anything else 0x34
};

enum class OnChange { kRestart, kTakeOver, kRestartWhenZeroChanges };

enum class NumberRule {
  kPlain,
  kEmptyIsDefault,  // an empty value reads as the default
  kZeroIsDefault,   // an empty value or 0 reads as the default
};

enum class KeyScope {
  kConnection,
  kConnectionThenMain,  // the section's value, else the [RELAYCFG] value
  kOnlyWithTls,         // read only when the TLS library is available
};

struct PortPair {
  uint32_t local = 0;
  uint32_t remote = 0;
  bool operator==(const PortPair&) const = default;
};

struct SenderList {
  std::string all;    // the comma-separated list
  std::string first;  // the default sender
};

template <typename Record>
struct KeySpec {
  std::string_view key = {};
  std::string_view def = {};
  KeyForm form = KeyForm::kText;
  OnChange on_change = OnChange::kTakeOver;
  size_t limit = 0;
  std::string Record::*text = nullptr;
  bool Record::*flag = nullptr;
  uint32_t Record::*number = nullptr;  // kNumber, kSmppVersion
  PortPair Record::*ports = nullptr;
  SenderList Record::*senders = nullptr;
  NumberRule number_rule = NumberRule::kPlain;
  KeyScope scope = KeyScope::kConnection;
  uint32_t max = 0;  // kNumber: a larger value reads as this (0: no bound)
};

// ---- Value parsing (shared by every table) ---------------------------------

PortPair ParsePorts(std::string_view value);
SenderList ParseSenderList(std::string_view value);
uint32_t ParseNumberKey(std::string_view value, std::string_view def, NumberRule rule);
uint32_t ParseSmppVersion(std::string_view value);
// The raw value of a row for `connection`, `def` when absent.
std::string ReadKeyValue(const ConfigView& config, std::string_view connection,
                         std::string_view key, std::string_view def, size_t limit, KeyScope scope);

// ---- Load and compare ---------------------------------------------------------

template <typename Record>
void LoadKeys(std::span<const KeySpec<Record>> table, const ConfigView& config,
              std::string_view connection, Record* out) {
  for (const KeySpec<Record>& row : table) {
    size_t limit = row.form == KeyForm::kSenderList ? 499 : (row.limit ? row.limit : 4095);
    std::string value = ReadKeyValue(config, connection, row.key, row.def, limit, row.scope);
    switch (row.form) {
      case KeyForm::kText:
        out->*row.text = std::move(value);
        break;
      case KeyForm::kBool:
        out->*row.flag = ParseBool(value);
        break;
      case KeyForm::kNumber:
        out->*row.number = ParseNumberKey(value, row.def, row.number_rule);
        if (row.max != 0 && out->*row.number > row.max) out->*row.number = row.max;
        break;
      case KeyForm::kPorts:
        out->*row.ports = ParsePorts(value);
        break;
      case KeyForm::kSenderList:
        out->*row.senders = ParseSenderList(value);
        break;
      case KeyForm::kSmppVersion:
        out->*row.number = ParseSmppVersion(value);
        break;
    }
  }
}

// Copies every taken-over value of `fresh` into `running` and returns the
// first restart key whose value differs ("" when none).
template <typename Record>
std::string_view TakeOverKeys(std::span<const KeySpec<Record>> table, const Record& fresh,
                              Record* running) {
  std::string_view changed;
  for (const KeySpec<Record>& row : table) {
    bool differs = false;
    switch (row.form) {
      case KeyForm::kText:
        differs = row.on_change == OnChange::kRestart
                      ? !EqualsNoCase(fresh.*row.text, running->*row.text)
                      : fresh.*row.text != running->*row.text;
        break;
      case KeyForm::kBool:
        differs = fresh.*row.flag != running->*row.flag;
        break;
      case KeyForm::kNumber:
      case KeyForm::kSmppVersion:
        differs = fresh.*row.number != running->*row.number;
        break;
      case KeyForm::kPorts:
        differs = !(fresh.*row.ports == running->*row.ports);
        break;
      case KeyForm::kSenderList:
        differs = row.on_change == OnChange::kRestart
                      ? !EqualsNoCase((fresh.*row.senders).all, (running->*row.senders).all)
                      : (fresh.*row.senders).all != (running->*row.senders).all;
        break;
    }
    if (!differs) continue;
    bool restart = row.on_change == OnChange::kRestart;
    if (row.on_change == OnChange::kRestartWhenZeroChanges)
      restart = (fresh.*row.number == 0) != (running->*row.number == 0);
    if (restart) {
      if (changed.empty()) changed = row.key;
      continue;
    }
    switch (row.form) {
      case KeyForm::kText:
        running->*row.text = fresh.*row.text;
        break;
      case KeyForm::kBool:
        running->*row.flag = fresh.*row.flag;
        break;
      case KeyForm::kNumber:
      case KeyForm::kSmppVersion:
        running->*row.number = fresh.*row.number;
        break;
      case KeyForm::kPorts:
        running->*row.ports = fresh.*row.ports;
        break;
      case KeyForm::kSenderList:
        running->*row.senders = fresh.*row.senders;
        break;
    }
  }
  return changed;
}

}  // namespace kel::connections
