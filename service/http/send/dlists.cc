/*
 * Keeps per-user distribution lists and the address book as text files, and resolves list names in
 * recipient lists. A process-wide cache remembers for up to a second whether a list directory
 * exists, and every write clears it so a new directory is seen at once. Each request's look-up
 * builds a view lazily on its first call. That view opens list files directly for the first four
 * names, then reads the directory's names once. The two handlers change files through the shared
 * read, import and member routines, then answer with plain text or a filled page template.
 */
#include "service/http/send/dlists.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/paths.h"
#include "service/http/send/recipients.h"
#include "service/http/server/menu.h"
#include "service/http/server/pages.h"

namespace kel::http {
namespace {

constexpr size_t kParamMax = 99;
// Import numbers and names are each cut to 100 characters.
constexpr size_t kEntryMax = 100;

std::string ListPath(std::string_view user, std::string_view name) {
  return ListDirectory(user) + std::string(name) + ".TXT";
}

// The lines of a list file, without a BOM and blank lines.
std::vector<std::string> ReadLines(const std::string& path) {
  std::string content;
  std::vector<std::string> lines;
  if (!fs::ReadFile(path, &content).ok()) return lines;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.erase(0, 3);
  for (std::string_view line : Split(content, "\n")) {
    line = TrimBlanks(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// Whether list directories exist, looked at once a second at most: most
// gateways have none, and the look costs a system call per request. A
// directory made by another program is noticed within a second; one made
// here is noticed at once (Forget).
class DirectoryPresence {
 public:
  // The existence check runs outside the lock, so two threads can both look at the same directory;
  // the later one's result is kept.
  bool Present(const std::string& dir) {
    uint32_t now = TickMs();
    {
      std::lock_guard lock(mu_);
      auto found = seen_.find(dir);
      // TickElapsed compares tick values, so a stale entry is still recognised when the
      // millisecond tick wraps.
      if (found != seen_.end() && TickElapsed(now, found->second.at) < kFreshMs)
        return found->second.present;
    }
    bool present = fs::IsDirectory(dir);
    std::lock_guard lock(mu_);
    // Once 4096 directories are remembered, the whole map is cleared, which bounds memory at the
    // cost of fresh looks.
    if (seen_.size() >= kMaxKept) seen_.clear();
    seen_[dir] = {now, present};
    return present;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  static constexpr uint32_t kFreshMs = 1000;
  static constexpr size_t kMaxKept = 4096;
  struct Seen {
    uint32_t at;
    bool present;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;  // guarded by mu_
};

DirectoryPresence& ListDirectories() {
  static auto* presence = new DirectoryPresence;  // used by workers until the process ends
  return *presence;
}

// Writes CRLF line ends. The directory is made first, and the cache is cleared so the new
// directory is found at once. A failure to make the directory is ignored here and shows up as a
// failed replace.
bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& l : lines) content += l + "\r\n";
  (void)fs::MakeDirs(fs::DirName(path));
  ListDirectories().Forget();
  return fs::ReplaceFile(path, content).ok();
}

// A display name as one line: control characters become blanks.
std::string OneLineText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return out;
}

// The number is everything before the first space; a line without a space is all number.
std::string NumberOf(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }

// For example number "12345" with name "Sales" gives "12345 - Sales", and an empty name gives just
// "12345".
std::string MemberLine(std::string_view number, std::string_view name) {
  std::string line(number);
  if (!name.empty()) line += " - " + OneLineText(name);
  return line;
}

void SendText(Connection& c, std::string_view first, const std::vector<std::string>& lines) {
  c.SendLine("HTTP/1.0 200 OK");
  c.SendLine("Content-type: text/plain");
  SendNoCache(c);
  c.SendLine("");
  c.SendLine(first);
  for (const std::string& l : lines) c.SendLine(l);
}

// Adds the import entries not yet present; `replace` starts from empty.
std::vector<std::string> Imported(std::vector<std::string> lines, std::string_view data,
                                  bool replace) {
  if (replace) lines.clear();
  for (const ListEntry& e : ParseImportData(data)) {
    uint16_t port = 0;
    std::string number = IsDottedIpv4(e.number) ? e.number : NormaliseRecipient(e.number, &port);
    if (number.empty()) continue;
    bool present = false;
    for (const std::string& l : lines) present = present || NumberOf(l) == number;
    if (!present) lines.push_back(MemberLine(number, e.name));
  }
  return lines;
}

// Member add / delete on a list file. True when an action was given.
bool MemberAction(const Params& p, const std::string& path, std::string_view prefix) {
  std::string action = p.Value(std::string(prefix) + "MemberAction", kParamMax);
  if (action.empty()) return false;
  uint16_t port = 0;
  std::string number =
      NormaliseRecipient(p.Value(std::string(prefix) + "Member", kParamMax), &port);
  std::string name = p.Value(std::string(prefix) + "MemberName", kParamMax);
  std::vector<std::string> lines = ReadLines(path);
  std::erase_if(lines, [&](const std::string& l) { return NumberOf(l) == number; });
  if (EqualsNoCase(action, "Add") && !number.empty()) lines.push_back(MemberLine(number, name));
  (void)WriteLines(path, lines);
  return true;
}

// A page template of html/ with one tag filled, or a plain list.
void SendPage(WebRequest& r, std::string_view template_name, std::string_view tag,
              const std::vector<std::string>& items) {
  std::string page;
  std::string joined;
  for (const std::string& i : items) joined += HtmlEscape(i) + "<br>\r\n";
  if (!fs::ReadFile(ProgramHtmlDir() + std::string(template_name), &page).ok()) {
    page = "<HTML><BODY>\r\n" + std::string(tag) + "\r\n</BODY></HTML>\r\n";
  }
  // The search resumes after the inserted text, so a tag appearing in the items is not replaced
  // again.
  for (size_t at = page.find(tag); at != std::string::npos; at = page.find(tag, at + joined.size()))
    page.replace(at, tag.size(), joined);
  SendHtmlHead(r.connection, "HTTP/1.0 200 OK");
  r.connection.SendData(page);
}

}  // namespace

std::string ListDirectory(std::string_view user) {
  // An empty user gives the shared directory "DLists/".
  std::string dir = core::ProgramDataDir() + "DLists/";
  if (!user.empty()) dir += core::SafeAccountName(user) + "/";
  return dir;
}

bool SafeListName(std::string_view name) {
  // Also refuses names longer than 99 characters, and any control character.
  if (name.empty() || name == "." || name == ".." || name.size() > kParamMax) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

namespace {

// What one request has learnt of a list directory.
class ListDirectoryView {
 public:
  explicit ListDirectoryView(std::string dir) : dir_(std::move(dir)) {}

  // Gives nullopt for an unsafe name, an absent directory, a name missing from the directory's
  // names (after the first four look-ups), or an unreadable file.
  std::optional<std::vector<std::string>> Members(std::string_view name) {
    if (!SafeListName(name)) return std::nullopt;
    if (!checked_) {
      checked_ = true;
      present_ = ListDirectories().Present(dir_);
    }
    if (!present_) return std::nullopt;
    std::string file = std::string(name) + ".TXT";
    // The counter rises on every call. For example, with recipients naming "a" to "e", the fifth
    // look-up reads the directory's names once and checks them from then on. Names starting with
    // '.' are always opened directly.
    if (++looked_up_ > kDirectLookups && file.front() != '.') {
      if (!names_) ReadNames();
      if (!names_->contains(file)) return std::nullopt;
    }
    std::string content;
    if (!fs::ReadFile(dir_ + file, &content).ok()) return std::nullopt;
    return ListMembers(content);
  }

 private:
  // Lists are opened directly for the first few entries; a long recipient
  // list reads the directory's names once instead.
  static constexpr unsigned kDirectLookups = 4;

  void ReadNames() {
    std::vector<std::string> names;
    (void)fs::ListDir(dir_, "*.TXT", fs::EntryKind::kFile, &names);
    names_.emplace(names.begin(), names.end());
  }

  const std::string dir_;
  bool checked_ = false;
  bool present_ = false;
  unsigned looked_up_ = 0;
  std::optional<std::unordered_set<std::string>> names_;
};

}  // namespace

// The view is created on the first call and kept by the lambda; the lambda holds its own copy of
// the user name, so the caller's view may end.
ListLookup DistributionListLookup(std::string_view user) {
  // The directory is worked out at the first look-up: most requests name no
  // list at all.
  std::shared_ptr<ListDirectoryView> view;
  return [view, user = std::string(user)](std::string_view name) mutable {
    if (!view) view = std::make_shared<ListDirectoryView>(ListDirectory(user));
    return view->Members(name);
  };
}

// For example "12345 - Sales" and "12345, Sales" both give number "12345" and name "Sales": blanks
// around the separator are trimmed, then one '-', ',' or ';' is removed. Lines without a number
// are dropped.
std::vector<ListEntry> ParseImportData(std::string_view data) {
  std::vector<ListEntry> entries;
  for (std::string_view line : Split(data, "\r\n")) {
    line = TrimBlanks(line);
    if (line.empty()) continue;
    size_t end = line.find_first_of(" \t,;");
    ListEntry e;
    e.number = std::string(CutTo(line.substr(0, end), kEntryMax));
    std::string_view rest = end == std::string_view::npos ? "" : line.substr(end);
    rest = TrimBlanks(rest);
    if (!rest.empty() && (rest.front() == '-' || rest.front() == ',' || rest.front() == ';'))
      rest.remove_prefix(1);
    e.name = std::string(CutTo(TrimBlanks(rest), kEntryMax));
    if (!e.number.empty()) entries.push_back(std::move(e));
  }
  return entries;
}

// Without DListName the list names are sent, with the last four characters (".TXT") removed: as
// plain text for "List", otherwise as the index page. With a name, Add creates an empty file if
// needed, Delete answers OK whether or not a file was removed, and Import merges or replaces.
// Unknown actions are answered with not found before any member action runs.
void HandleDistributionLists(WebRequest& r) {
  const Params& p = r.params();
  std::string name = p.Value("DListName", kParamMax);
  std::string action = p.Value("DListAction", kParamMax);
  std::string dir = ListDirectory(r.user);
  if (name.empty()) {
    std::vector<std::string> names;
    std::vector<std::string> files;
    if (fs::ListDir(dir, "*.TXT", fs::EntryKind::kFile, &files).ok())
      for (const std::string& f : files) names.push_back(f.substr(0, f.size() - 4));
    if (EqualsNoCase(action, "List")) {
      SendText(r.connection, "OK : DLists", names);
    } else {
      SendPage(r, "DList Index.htm", "@@DListIndex@@", names);
    }
    return;
  }
  if (!SafeListName(name)) {
    SendInvalidParameterPage(r, "Invalid distribution list name.");
    return;
  }
  std::string path = ListPath(r.user, name);
  if (EqualsNoCase(action, "Add")) {
    if (!fs::Exists(path)) (void)WriteLines(path, {});
  } else if (EqualsNoCase(action, "Delete")) {
    (void)fs::RemoveFile(path);
    SendText(r.connection, "OK : " + name, {});
    return;
  } else if (EqualsNoCase(action, "Import")) {
    // The limit is the request body size, so the whole posted data can be read.
    std::string data = p.Value("DListImportData", r.request.data.size());
    bool replace = ParseBool(p.Value("DListImportReplace", kParamMax));
    (void)WriteLines(
        path, Imported(replace ? std::vector<std::string>{} : ReadLines(path), data, replace));
  } else if (!action.empty() && !EqualsNoCase(action, "List")) {
    SendNotFound(r.connection);
    return;
  }
  bool member_changed = MemberAction(p, path, "DList");
  if (!fs::Exists(path)) {
    SendText(r.connection, "ERROR : " + name + " not found", {});
    return;
  }
  // Any action or member change answers in plain text; only a bare request gets the members page.
  if (EqualsNoCase(action, "List") || !action.empty() || member_changed) {
    SendText(r.connection, "OK : " + name, ReadLines(path));
    return;
  }
  SendPage(r, "DList Members.htm", "@@DListMembers@@", ReadLines(path));
}

// The book is the fixed file ADDRESS.LST, so no name is checked. Import merges into the existing
// lines, or replaces them when asked, since Imported clears them in that case.
void HandleAddressBook(WebRequest& r) {
  const Params& p = r.params();
  std::string path = ListDirectory(r.user) + "ADDRESS.LST";
  std::string action = p.Value("AddrBookAction", kParamMax);
  if (EqualsNoCase(action, "Import")) {
    std::string data = p.Value("AddrBookImportData", r.request.data.size());
    bool replace = ParseBool(p.Value("AddrBookImportReplace", kParamMax));
    (void)WriteLines(path, Imported(ReadLines(path), data, replace));
  } else if (!action.empty() && !EqualsNoCase(action, "List")) {
    SendNotFound(r.connection);
    return;
  }
  bool member_changed = MemberAction(p, path, "AddrBook");
  if (!fs::Exists(path)) {
    SendText(r.connection, "ERROR : ADDRESS.LST not found", {});
    return;
  }
  if (!action.empty() || member_changed) {
    SendText(r.connection, "OK : ADDRESS.LST", ReadLines(path));
    return;
  }
  SendPage(r, "Address Book.htm", "@@AddrBookMembers@@", ReadLines(path));
}

}  // namespace kel::http
