/*
 * Answers a menu request: the request path is made relative, found as a page in the user's html/
 * folder and then the program's, read, and sent with its blocks filtered by the user's web options
 * and credit balance. A bad path, a missing or unreadable file, or an oversized one all get a bare
 * 404.
 */
#include "service/http/server/menu_serve.h"

#include "platform/files.h"
#include "service/core/paths.h"
#include "service/core/quota.h"
#include "service/http/server/menu.h"
#include "service/http/server/pages.h"

namespace kel::http {
namespace {

// Pages above 16 << 20 = 16,777,216 bytes get 404.
constexpr size_t kMaxPageBytes = 16u << 20;

std::optional<std::string> FindPage(const WebRequest& r, const std::string& relative) {
  std::vector<std::string> roots;
  if (!r.user.empty()) roots.push_back(core::AccountDir(r.user) + "html/");
  roots.push_back(ProgramHtmlDir());
  for (const std::string& root : roots)
    if (auto file = FileInside(root, relative)) return file;
  // default.htm is tried only after every folder misses the page itself, so any real page wins
  // over a default.
  for (const std::string& root : roots)
    if (auto file = FileInside(root, "default.htm")) return file;
  return std::nullopt;
}

}  // namespace

void ServeMenu(WebRequest& r) {
  std::optional<std::string> relative = MenuRelativePath(r.path);
  std::optional<std::string> file = relative ? FindPage(r, *relative) : std::nullopt;
  std::string content;
  if (!file || !fs::ReadFile(*file, &content).ok() || content.size() > kMaxPageBytes) {
    SendNotFound(r.connection);
    return;
  }
  MenuUser user;
  user.web_options = r.web_options;
  if (!r.user.empty()) {
    std::optional<int64_t> balance = core::ReadCreditBalance(r.user);
    user.has_credits = balance.has_value();
    user.credits = balance.value_or(0);
  }
  Connection& c = r.connection;
  c.SendLine("HTTP/1.0 200 OK");
  c.SendLine("Content-type: " + std::string(MenuContentType(fs::BaseName(*file))));
  c.SendLine("");
  c.SendData(ProcessBlocks(content, user));
}

}  // namespace kel::http
