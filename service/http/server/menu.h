// The web menu: static pages from the html/ folders, with the blocks of a
// page kept or dropped by the features the user may use.
//
// A page is looked for under the user's own html/ folder (UsersDir/<user>/
// html/) and then under the program's html/ folder, falling back to
// default.htm in the same places. Whatever the request path holds (percent
// escapes, "../", "..\", absolute paths, NUL bytes, symbolic links), the file
// served lies inside one of those folders: the path is cut into components
// without "." and "..", and the resolved file must still be under the
// resolved folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::http {

// What block processing needs to know about the request's user.
struct MenuUser {
  uint8_t web_options = 0;
  bool has_credits = false;  // a user with a credit balance
  int64_t credits = 0;
};

// Removes or keeps the text between the block markers.
std::string ProcessBlocks(std::string_view page, const MenuUser& user);

// The path part of a request path, decoded and made relative: no query, no
// "." or ".." components, '\' read as '/', NUL bytes refused (nullopt).
std::optional<std::string> MenuRelativePath(std::string_view request_path);

// The full path of a regular file `relative` inside `root_dir`, or nullopt
// when there is none or it resolves outside the folder.
std::optional<std::string> FileInside(const std::string& root_dir, const std::string& relative);

// "image/gif" when the name holds ".gif", "image/jpeg" for ".jpg", else
// "text/html".
std::string_view MenuContentType(std::string_view file_name);

// The program's html/ folder: beside the program, else the package's
// ../share/kelsms/html, else ../share/html (looked up at the first call).
std::string ProgramHtmlDir();

}  // namespace kel::http
