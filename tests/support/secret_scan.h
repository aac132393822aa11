// Looks for a secret in logs and other files a test's service wrote: in
// clear, or as the hex octets of a packet dump ("53 65 63", "536563" or lower
// case, one or two blanks between octets). A four-octet piece of the secret
// is enough to count, so a dump that breaks the secret across lines or
// columns still reveals it; choose secrets with no common four-letter piece.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::testing {

bool RevealsSecret(std::string_view text, std::string_view secret);

// The files under `root` (recursively) that reveal `secret`, leaving out
// files whose name is in `skip` (e.g. the INI file that holds it).
std::vector<std::string> FilesRevealing(const std::string& root, std::string_view secret,
                                        const std::vector<std::string>& skip);

}  // namespace kel::testing
