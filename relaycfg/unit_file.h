// The systemd unit that relaycfg writes for a gateway outside the package:
// the package's own template (packaging/KelSMS.service.in) filled in with
// the program directory, the data root and the account that runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::relaycfg {

// The unit text, or nullopt when a path holds something systemd would split,
// expand or take as the start of another line (blanks, control characters,
// '%', quotes, backslashes, ';'). Directories end with '/'.
std::optional<std::string> UnitText(const std::string& program_dir, const std::string& data_root,
                                    const std::string& user);

}  // namespace kel::relaycfg
