// Rights of the configuration program: whom it acts as in the data root and
// how it gets administrator rights it lacks.
//
// The installed data root belongs to the service's own account (kelsms).
// When relaycfg runs as root it must not leave root-owned files there (the
// service could no longer write its INI, accounts or status block), so every
// write to the data root happens as the data root's owner: briefly through
// the effective ids (DataRootOwner), and a relaysvc it starts itself runs as
// that owner for good (SpawnDetached).
//
// Elevation runs this program again through sudo with one switch, as an
// argument vector (no shell ever sees it): interactively only after the
// operator said yes, and non-interactively (/Q, no terminal) with "sudo -n",
// which succeeds only where a sudo rule needs no password. The elevated copy
// prints its own messages; the caller waits for it to finish.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kel::relaycfg {

struct Owner {
  uid_t uid;
  gid_t gid;
  std::string name;
};

// The owner of dir when the program runs as root and dir belongs to another
// account; nullopt otherwise (nothing to switch).
std::optional<Owner> ForeignOwner(const std::string& dir);

// While alive, the effective user and groups are those of the data root's
// owner (only when running as root and the owner is another account).
class DataRootOwner {
 public:
  explicit DataRootOwner(const std::string& data_root);
  ~DataRootOwner();
  DataRootOwner(const DataRootOwner&) = delete;
  DataRootOwner& operator=(const DataRootOwner&) = delete;

 private:
  bool switched_ = false;
};

// True when this process may create files in dir.
bool CanWrite(const std::string& dir);

// The supplementary groups of a relaysvc that this program starts as root:
// those of `run_as` (its groups in the group database), or this process's
// own when it stays root, plus every group of the unit's
// SupplementaryGroups (dialout) that exists on this machine. Empty when not
// running as root: nothing can be changed then.
std::vector<gid_t> ServiceGroups(const std::optional<Owner>& run_as);

// Starts argv detached (own session, stdin /dev/null, stdout and stderr
// appended to out_path) with the environment plus env_extra ("NAME=value"),
// as `run_as` when given, with `groups` as its supplementary groups when
// not empty (root only). 0 or the errno of the failure.
int SpawnDetached(const std::vector<std::string>& argv, const std::string& out_path,
                  const std::vector<std::string>& env_extra, const std::optional<Owner>& run_as,
                  const std::vector<gid_t>& groups);

struct Elevation {
  bool ran = false;  // sudo ran the command (whatever its result)
  int exit_code = -1;
};

// Runs this program through sudo with `switch_name` (and /Q when quiet); the
// data root is handed over as RELAY_HOME when it was set for this process.
Elevation RunElevated(const std::string& switch_name, bool quiet, bool interactive);

}  // namespace kel::relaycfg
