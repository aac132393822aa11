/*
 * Decides whether text leaks a secret by sliding a window of up to four octets along the secret
 * and searching for each piece in three forms: in clear, as blank-separated hex and as
 * run-together hex. FilesRevealing applies that check to every regular file of a directory tree.
 */
#include "tests/support/secret_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kel::testing {
namespace {

// Window length; a secret shorter than this is searched for whole.
constexpr size_t kPiece = 4;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Two lower-case hex digits per octet, joined by separator: "Secr" with " " gives "53 65 63 72",
// and with "" gives "53656372".
std::string Hex(std::string_view octets, const char* separator) {
  std::string out;
  for (unsigned char c : octets) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    if (!out.empty()) out += separator;
    out += pair;
  }
  return out;
}

}  // namespace

bool RevealsSecret(std::string_view text, std::string_view secret) {
  std::string lower = Lower(text);
  // Blanks collapsed, so the wider gap after eight octets of a dump line
  // does not hide a piece.
  std::string collapsed;
  for (char c : lower)
    if (c != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += c;
  // A seven-octet secret yields four pieces, starting at 0 to 3. The clear search keeps case, but
  // the hex searches run on lowered text, so upper-case dumps match too.
  size_t piece = std::min(kPiece, secret.size());
  for (size_t at = 0; at + piece <= secret.size(); ++at) {
    std::string_view part = secret.substr(at, piece);
    if (text.find(part) != std::string_view::npos) return true;
    if (collapsed.find(Hex(part, " ")) != std::string::npos) return true;
    if (lower.find(Hex(part, "")) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> FilesRevealing(const std::string& root, std::string_view secret,
                                        const std::vector<std::string>& skip) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().filename().string();
    // Skip compares the bare file name, so a skipped name is dropped in any subdirectory; the walk
    // ends at the first directory error.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (RevealsSecret(content.str(), secret)) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace kel::testing
