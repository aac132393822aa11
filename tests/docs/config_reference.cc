// Renders docs/configuration.md from the key tables of the code and the
// meanings written in docs/configuration-keys.txt:
//
//   config_reference <meanings file> <output file>     writes the reference
//   config_reference --check <meanings file> <doc>     fails unless <doc> is
//                                                      what would be written
//
// Each table of the code is one section of the meanings file ("[global]",
// "[SMPP connection]", ...); each key of the table needs one line there,
// "Key: meaning". Both modes fail, naming them, when a key of a table has no
// line or a line names a key that no table has, so the reference cannot
// drift from the code. Rows take key, default, form and when a change
// applies from the tables; only the meaning is written by hand.
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pdulink/settings.h"
#include "service/connections/connection_settings.h"
#include "service/core/settings.h"

namespace {

// One rendered row: key, default text, value form, where the key is read, and when a change
// applies.
struct Row {
  std::string key, def, form, where, applies;
};

// id must equal a section name of the meanings file, and title is also the source of the contents
// anchor.
struct Table {
  std::string id;     // section of the meanings file
  std::string title;  // heading of the reference
  std::string intro;
  std::vector<Row> rows;
};

// An empty default shows as the word "empty"; anything else is shown in backticks, so a default of
// 0 becomes `0`.
std::string Quoted(std::string_view def) {
  return def.empty() ? "empty" : "`" + std::string(def) + "`";
}

// Text forms show their length limit, so a limit of 64 gives "text (64)". The "text" after the
// switch covers a value outside the listed forms.
std::string GlobalFormText(const kel::core::GlobalKey& k) {
  using F = kel::core::GlobalForm;
  switch (k.form) {
    case F::kBool:
      return "yes/no";
    case F::kText:
    case F::kEscapedText:
      return "text (" + std::to_string(k.limit) + ")";
    case F::kNumber:
    case F::kUNumber:
      return "number";
    case F::kMegabytes:
      return "megabytes";
    case F::kPeriodLimit:
      return "number (0: no limit)";
    case F::kDcs:
      return "hex DCS";
    case F::kParDuration:
      return "SMIL duration";
  }
  return "text";
}

std::string GlobalSourceText(kel::core::GlobalSource s) {
  using G = kel::core::GlobalSource;
  switch (s) {
    case G::kMain:
      return "[RELAYCFG]";
    case G::kMmsc:
      return "[MMSC] of MMSC.INI";
    case G::kSharedVolumeThenMain:
      return "[SharedVolume] of SHAREDVOLUME.INI, else [RELAYCFG]";
  }
  return "";
}

// A non-zero zero_reads_as is added to the default. For example, an empty default with 30 shows as
// "empty (empty or 0: 30)". Only kRestart shows "restart"; every other reload value shows "at
// once".
Table GlobalTable() {
  Table t{"global",
          "Global settings",
          "Read once at start-up into the service's settings record: a change applies at the "
          "next start (`relaycfg /RESTARTSMSSERVICE`).",
          {}};
  for (const kel::core::GlobalKey& k : kel::core::GlobalKeys()) {
    std::string def = Quoted(k.def);
    if (k.zero_reads_as != 0) def += " (empty or 0: " + std::to_string(k.zero_reads_as) + ")";
    t.rows.push_back({std::string(k.key), def, GlobalFormText(k), GlobalSourceText(k.source),
                      k.reload == kel::core::GlobalReload::kRestart ? "restart" : "at once"});
  }
  return t;
}

// Builds one section from a connection key table. A number with max 0 shows as plain "number". For
// where and applies, each chain of conditionals falls through to its last text for any value not
// named earlier.
template <typename Record>
Table ConnectionTable(std::string id, std::string title, std::string intro,
                      std::span<const kel::connections::KeySpec<Record>> specs) {
  using kel::connections::KeyForm;
  using kel::connections::KeyScope;
  using kel::connections::OnChange;
  Table t{std::move(id), std::move(title), std::move(intro), {}};
  for (const auto& k : specs) {
    std::string form;
    switch (k.form) {
      case KeyForm::kText:
        form = "text (" + std::to_string(k.limit) + ")";
        break;
      case KeyForm::kBool:
        form = "yes/no";
        break;
      case KeyForm::kNumber:
        form = k.max ? "number (at most " + std::to_string(k.max) + ")" : "number";
        break;
      case KeyForm::kPorts:
        form = "local:remote ports";
        break;
      case KeyForm::kSenderList:
        form = "comma list";
        break;
      case KeyForm::kSmppVersion:
        form = "`v3.3` or `v3.4`";
        break;
    }
    std::string where = k.scope == KeyScope::kConnectionThenMain ? "connection, else [RELAYCFG]"
                        : k.scope == KeyScope::kOnlyWithTls      ? "connection (with TLS)"
                                                                 : "connection";
    std::string applies = k.on_change == OnChange::kRestart    ? "reconnect"
                          : k.on_change == OnChange::kTakeOver ? "at once"
                                                               : "reconnect when 0 / not 0";
    t.rows.push_back({std::string(k.key), Quoted(k.def), form, where, applies});
  }
  return t;
}

// The value column stays empty for every SMPP library row, and only keys read once show "restart".
Table SmppLibraryTable() {
  using R = kel::smpp::SectionRule;
  Table t{"SMPP library",
          "SMPP protocol options",
          "Read by the SMPP library at the moment of use, so a change applies to the next "
          "message. \"connection\" is the connection's own section (`[SMPP - host:port]`); "
          "[SMPP] is the SMPP server's section and the fallback where said.",
          {}};
  for (const kel::smpp::SettingSpec& s : kel::smpp::kSettingSpecs) {
    std::string where;
    switch (s.rule) {
      case R::kConn:
        where = "connection";
        break;
      case R::kConnPlus:
        where = "connection, else [SMPP]";
        break;
      case R::kConnOnly:
        where = "connection only";
        break;
      case R::kConnOnlyOrServer:
        where = "connection; server side [SMPP]";
        break;
      case R::kSmpp:
        where = "[SMPP]";
        break;
      case R::kSmppOnce:
        where = "[SMPP], read once";
        break;
      case R::kRelaycfg:
        where = "[RELAYCFG]";
        break;
    }
    t.rows.push_back({std::string(s.key), Quoted(s.default_value), "", where,
                      s.rule == R::kSmppOnce ? "restart" : "at once"});
  }
  return t;
}

// The order here is the order of the sections and of the contents list in the reference.
std::vector<Table> Tables() {
  namespace c = kel::connections;
  return {
      GlobalTable(),
      ConnectionTable("SMPP connection", "SMPP connections",
                      "The section named like the connection (`[SMPP - host:port]`). "
                      "\"reconnect\": the link is made again when the value changes (checked "
                      "every 256 sends); \"at once\": the running connection takes it over.",
                      c::SmppKeys()),
      SmppLibraryTable(),
      ConnectionTable("UCP and CIMD connection", "UCP/EMI and CIMD2 connections",
                      "The section `[UCP - host:port]` or `[CIMD - host:port]`.", c::UcpCimdKeys()),
      ConnectionTable("HTTP connection", "HTTP SMSC connections",
                      "The section `[HTTP - host:port]`; templates replace `@@Field@@` tags.",
                      c::HttpKeys()),
      ConnectionTable("Modem connection", "GSM modems",
                      "The section named like the modem (`[/dev/ttyUSB0]`, `[COM1]`, "
                      "`[IPModem - host:port]`).",
                      c::ModemKeys()),
  };
}

// "[section]" then "Key: meaning" lines; '#' starts a comment line.
bool ReadMeanings(const std::string& path,
                  std::map<std::string, std::map<std::string, std::string>>* out) {
  // An unreadable file returns false, and Render reports it.
  std::ifstream in(path);
  if (!in) return false;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    // Dropping a trailing CR lets a file with CRLF endings parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Lines before the first header go to section "", which no table has, so Render reports them.
    if (line[0] == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // The line is split at the first ": ", so a meaning may itself contain ": ". A key repeated in
    // one section keeps its last meaning.
    size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      std::cerr << path << ": not \"Key: meaning\": " << line << "\n";
      return false;
    }
    (*out)[section][line.substr(0, colon)] = line.substr(colon + 2);
  }
  return true;
}

// Escapes '|' so text cannot end a Markdown table cell early. Only the where and meaning columns
// pass through it.
std::string Cell(std::string text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

// The reference, or "" with the problems on standard error.
std::string Render(const std::string& meanings_path) {
  std::map<std::string, std::map<std::string, std::string>> meanings;
  if (!ReadMeanings(meanings_path, &meanings)) {
    std::cerr << "cannot read " << meanings_path << "\n";
    return "";
  }
  std::vector<Table> tables = Tables();
  std::ostringstream doc;
  doc << "# Configuration reference\n\n"
         "<!-- Generated by tests/docs/config_reference.cc from the key tables of the code and "
         "docs/configuration-keys.txt; `cmake --build build --target config_reference_docs` writes "
         "it again. Edit the meanings there, not here. -->\n\n"
         "Every key the service reads from a key table, with its default (what an absent key "
         "reads as) and meaning. Keys live in `RELAYCFG.INI` of the data root unless the table "
         "says otherwise. Yes/no values are true when they start with `Y`, `y` or `1`, or are "
         "`TRUE` or `On`; numbers are decimal, and an empty or non-numeric value reads as 0.\n\n"
         "Keys that are read at the moment they are used (limits of the web and SMPP ports, "
         "the retry schedule, administration, mail relay, accounting, callbacks) are described "
         "with their topic in [operations.md](operations.md), [interfaces.md](interfaces.md), "
         "[connections.md](connections.md) and [inbound.md](inbound.md).\n\n";
  int problems = 0;
  std::string body;
  for (const Table& t : tables) {
    // This is a copy: each matched key is erased from it, and whatever is left names keys that no
    // table has. operator[] adds an empty section for a table with no lines, and that name is a
    // table id, so the later check accepts it.
    std::map<std::string, std::string> left = meanings[t.id];
    body += "\n## " + t.title + "\n\n" + t.intro + "\n\n";
    body += "| Key | Default | Value | Where | Applies | Meaning |\n|---|---|---|---|---|---|\n";
    std::set<std::string> seen;
    for (const Row& r : t.rows) {
      // The duplicate is skipped before the lookup, so a key's second appearance neither reports a
      // problem nor takes another line.
      if (!seen.insert(r.key).second) continue;  // a key read twice is described once
      auto it = left.find(r.key);
      if (it == left.end()) {
        std::cerr << "[" << t.id << "] " << r.key << " has no line in " << meanings_path << "\n";
        ++problems;
        continue;
      }
      body += "| `" + r.key + "` | " + r.def + " | " + r.form + " | " + Cell(r.where) + " | " +
              r.applies + " | " + Cell(it->second) + " |\n";
      left.erase(it);
    }
    for (const auto& [key, meaning] : left) {
      std::cerr << "[" << t.id << "] " << key << " is in " << meanings_path
                << " but in no key table\n";
      ++problems;
    }
  }
  // A section matching no table id is reported, together with any keys it holds.
  for (const auto& [section, keys] : meanings) {
    bool known = false;
    for (const Table& t : tables) known = known || t.id == section;
    if (!known) {
      std::cerr << "[" << section << "] is no key table\n";
      ++problems;
    }
  }
  // All problems are printed before giving up, not just the first.
  if (problems) return "";
  // Anchors as GitHub makes them from the headings.
  std::string toc;
  for (const Table& t : tables) {
    std::string anchor;
    for (char c : t.title)
      if (std::isalnum(static_cast<unsigned char>(c)))
        anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else if (c == ' ' || c == '-')
        anchor += '-';
    toc += "- [" + t.title + "](#" + anchor + ")\n";
  }
  return doc.str() + toc + body;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --check is recognised only as the first argument.
  bool check = !args.empty() && args[0] == "--check";
  if (check) args.erase(args.begin());
  // A wrong argument count exits with 2, apart from the 1 used for render or compare failures.
  if (args.size() != 2) {
    std::cerr << "usage: config_reference [--check] <meanings file> <reference file>\n";
    return 2;
  }
  std::string doc = Render(args[0]);
  if (doc.empty()) return 1;
  if (check) {
    // Reading in binary compares bytes exactly. A missing file reads as empty and so fails the
    // comparison.
    std::ifstream in(args[1], std::ios::binary);
    std::stringstream have;
    have << in.rdbuf();
    if (have.str() == doc) return 0;
    std::cerr << args[1]
              << " is not what the key tables give: run "
                 "`cmake --build build --target config_reference_docs` and commit the result\n";
    return 1;
  }
  // Binary mode stops newline translation, so a file written here matches byte for byte what
  // --check compares. A failed write returns 1.
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  out << doc;
  return out ? 0 : 1;
}
