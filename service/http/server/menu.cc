/*
 * Fills menu page templates for one user by keeping or cutting marked blocks. It also maps a
 * request path to a regular file inside a directory: the path is decoded and stripped of empty,
 * "." and ".." parts, then resolved with realpath and required to lie below the resolved root.
 * Content types come from the file name, and the html directory is looked up once, beside or above
 * the program.
 */
#include "service/http/server/menu.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/install_paths.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

enum class Keep { kAlways, kMms, kWapMm, kAdvanced, kCredits };

struct Block {
  std::string_view start;
  std::string_view end;
  Keep keep;
};

constexpr Block kBlocks[] = {
    {"<!@@StartBlockTextSMS@@>", "<!@@EndBlockTextSMS@@>", Keep::kAlways},
    {"<!@@StartBlockMMS@@>", "<!@@EndBlockMMS@@>", Keep::kMms},
    {"<!@@StartBlockWAPMM@@>", "<!@@EndBlockWAPMM@@>", Keep::kWapMm},
    {"<!@@StartBlockAdvanced@@>", "<!@@EndBlockAdvanced@@>", Keep::kAdvanced},
    {"<!@@StartBlockHeavy@@>", "<!@@EndBlockHeavy@@>", Keep::kAlways},
    {"<!@@StartBlockAvailableCredits@@>", "<!@@EndBlockAvailableCredits@@>", Keep::kCredits},
};

constexpr std::string_view kCreditsTag = "@@AvailableCredits@@";

// Which blocks survive depends only on the exact web_options values listed here; 0 keeps all three
// option blocks.
bool Kept(Keep keep, const MenuUser& user) {
  uint8_t o = user.web_options;
  switch (keep) {
    case Keep::kAlways:
      return true;
    case Keep::kMms:
      return o == 0 || o == 176 || o == 178 || o == 180;
    case Keep::kWapMm:
      return o == 0 || o == 176 || o == 179 || o == 180;
    case Keep::kAdvanced:
      return o == 0 || o == 176;
    case Keep::kCredits:
      return user.has_credits;
  }
  return false;
}

void ApplyBlock(const Block& block, const MenuUser& user, std::string* page) {
  bool keep = Kept(block.keep, user);
  size_t from = 0;
  for (;;) {
    size_t start = page->find(block.start, from);
    if (start == std::string::npos) return;
    size_t end = page->find(block.end, start + block.start.size());
    // A start marker with no end is removed alone, and the search goes on from where it stood.
    if (end == std::string::npos) {
      page->erase(start, block.start.size());
      from = start;
      continue;
    }
    if (!keep) {
      page->erase(start, end + block.end.size() - start);
      from = start;
      continue;
    }
    // The end marker is removed first, so the start offset stays valid.
    page->erase(end, block.end.size());
    if (block.keep == Keep::kCredits) {
      size_t tag = page->find(kCreditsTag, start + block.start.size());
      if (tag != std::string::npos && tag < end) {
        std::string balance = std::to_string(user.credits);
        page->replace(tag, kCreditsTag.size(), balance);
        // A 20-byte tag replaced by "150" moves the end 17 bytes earlier; only the first tag
        // inside the block is replaced.
        end = end - kCreditsTag.size() + balance.size();
      }
    }
    page->erase(start, block.start.size());
    // Once the start marker is gone, the kept text shifts back by its length. With start 10, a
    // 24-byte marker and the end at 50, the contents now span 10 to 25, and the search resumes at
    // 26.
    from = end - block.start.size();
  }
}

std::string RealPath(const std::string& path) {
  // realpath with a null buffer allocates the result, which the unique_ptr frees; a failure, such
  // as a missing file, yields an empty string.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::string ProcessBlocks(std::string_view page, const MenuUser& user) {
  std::string out(page);
  for (const Block& block : kBlocks) ApplyBlock(block, user, &out);
  return out;
}

std::optional<std::string> MenuRelativePath(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find('?'));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && IsHexDigit(path[i + 1]) &&
        IsHexDigit(path[i + 2])) {
      decoded.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // A decoded NUL would cut the name short in C calls, so such a path is refused.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::string relative;
  for (std::string_view part : Split(decoded, "/\\")) {
    // A ".." part is dropped rather than used to go up, so "/a/../b%2Fc?x=1" becomes "a/b/c".
    if (part.empty() || part == "." || part == "..") continue;
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return relative;
}

std::optional<std::string> FileInside(const std::string& root_dir, const std::string& relative) {
  if (relative.empty()) return std::nullopt;
  std::string root = RealPath(root_dir);
  if (root.empty()) return std::nullopt;
  std::string file = RealPath(fs::WithSlash(root_dir) + relative);
  // Both paths are resolved, so links are followed before the check; only paths below root + "/"
  // pass, not the root itself.
  if (file.empty() || file.compare(0, root.size() + 1, root + "/") != 0) return std::nullopt;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

std::string_view MenuContentType(std::string_view file_name) {
  // Tests for a substring in any case, anywhere in the name, with .gif checked first.
  if (FindNoCase(file_name, ".gif") != std::string_view::npos) return "image/gif";
  if (FindNoCase(file_name, ".jpg") != std::string_view::npos) return "image/jpeg";
  return "text/html";
}

std::string ProgramHtmlDir() {
  // Found once: the program does not move while it runs, and every answer
  // page asks.
  static const std::string dir = [] {
    std::string program = userstore::RealProgramDir();
    std::string beside = program + "html/";
    if (fs::IsDirectory(beside)) return beside;
    std::string installed = program + "../" + install::kShareDir + "html/";
    // The last fallback is used without checking that it exists.
    return fs::IsDirectory(installed) ? installed : program + "../share/html/";
  }();
  return dir;
}

}  // namespace kel::http
