/*
 * Privilege handling for a program that may run as root. A non-root owner of the data root is
 * found by stat, and DataRootOwner makes it the effective user for a scope, restoring root
 * afterwards. Detached programs are started in their own session with output appended to a file.
 * Their group list is computed before the fork, and a close-on-exec pipe reports why an exec
 * failed. RunElevated reruns this program with a single switch through sudo and reads its exit
 * code.
 */
#include "relaycfg/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "platform/dynlib.h"
#include "platform/install_paths.h"

extern char** environ;

namespace kel::relaycfg {
namespace {

// The pointers point into the strings' own buffers, followed by the nullptr that exec needs; items
// must stay alive and unchanged while the pointers are used.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The environment with each NAME=value of extra replacing its NAME.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string OwnExecutable() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ExecutableDirectory() + "relaycfg";
  return std::string(buf, static_cast<size_t>(n));
}

bool SudoAvailable() {
  for (const char* dir : {"/usr/bin/sudo", "/bin/sudo", "/usr/local/bin/sudo"})
    if (access(dir, X_OK) == 0) return true;
  return false;
}

}  // namespace

std::optional<Owner> ForeignOwner(const std::string& dir) {
  // Only when running as effective root; a directory owned by root, or one that cannot be stat'ed,
  // also gives nullopt.
  if (geteuid() != 0) return std::nullopt;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  Owner owner{st.st_uid, st.st_gid, ""};
  // When the owner has an account entry, its name and primary group replace the directory's group.
  if (struct passwd* pw = getpwuid(st.st_uid)) {
    owner.name = pw->pw_name;
    owner.gid = pw->pw_gid;
  }
  return owner;
}

DataRootOwner::DataRootOwner(const std::string& data_root) {
  std::optional<Owner> owner = ForeignOwner(data_root);
  if (!owner) return;
  gid_t groups[] = {owner->gid};
  // Groups are changed before the user id, while still root; after seteuid to another user they
  // could no longer be changed.
  if (setgroups(1, groups) != 0 || setegid(owner->gid) != 0) return;
  switched_ = seteuid(owner->uid) == 0;
}

DataRootOwner::~DataRootOwner() {
  if (!switched_) return;
  // Back to root: both calls succeed because the saved user id is 0.
  if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(0, nullptr) != 0) _exit(1);
}

// X_OK as well, since creating or replacing a file inside the directory also needs search
// permission.
bool CanWrite(const std::string& dir) { return access(dir.c_str(), W_OK | X_OK) == 0; }

std::vector<gid_t> ServiceGroups(const std::optional<Owner>& run_as) {
  std::vector<gid_t> groups;
  // Without root, setgroups could not be used, so the list is left empty.
  if (geteuid() != 0) return groups;
  if (run_as && !run_as->name.empty()) {
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    // getgrouplist returns -1 when the array is too small and sets n to the count it needs, so the
    // loop grows the array until it fits.
    while (getgrouplist(run_as->name.c_str(), run_as->gid, groups.data(), &n) < 0)
      groups.resize(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(n));
  } else if (run_as) {
    groups.push_back(run_as->gid);  // an owner without an account name
  } else {
    int n = getgroups(0, nullptr);
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    // getgroups may return fewer entries than first counted, so the vector is shrunk to what it
    // actually filled.
    if (n > 0) groups.resize(static_cast<size_t>(getgroups(n, groups.data())));
    groups.push_back(getegid());
  }
  // Whitespace-separated group names; names that do not exist are skipped.
  std::istringstream names(install::kSupplementaryGroups);
  for (std::string name; names >> name;)
    if (struct group* gr = getgrnam(name.c_str())) groups.push_back(gr->gr_gid);
  std::sort(groups.begin(), groups.end());
  // Sorted and made unique, so a group reached in two ways appears once.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

int SpawnDetached(const std::vector<std::string>& argv, const std::string& out_path,
                  const std::vector<std::string>& env_extra, const std::optional<Owner>& run_as,
                  const std::vector<gid_t>& groups) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = EnvironmentWith(env_extra);
  std::vector<char*> arg_ptrs = Pointers(args);
  // All argument and environment arrays are built before the fork, so the child only has to pass
  // pointers.
  std::vector<char*> env_ptrs = Pointers(env);
  // Opened before the fork, as the account that will write it.
  int out;
  {
    std::optional<Owner> owner = run_as;
    // The output file is opened as run_as so it is created owned by that account; errno from the
    // open is saved before the switch back to root.
    if (owner && (setegid(owner->gid) != 0 || seteuid(owner->uid) != 0)) return errno;
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    int open_error = errno;
    if (owner && (seteuid(0) != 0 || setegid(0) != 0)) _exit(1);
    if (out < 0) return open_error;
  }
  int report[2];
  // Close-on-exec on both ends: a successful exec closes the child's write end, and the parent
  // reads end-of-file.
  if (pipe2(report, O_CLOEXEC) != 0) {
    ::close(out);
    return errno;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    int fail = 0;
    int in = ::open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null, standard output and error go to the file, and setsid
    // puts the child in a new session without a controlling terminal.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || setsid() < 0)
      fail = errno;
    // The group list was read before the fork: setgroups alone is safe here.
    if (!fail && !groups.empty() && setgroups(groups.size(), groups.data()) != 0) fail = errno;
    if (!fail && run_as) {
      // An empty list clears root's supplementary groups before the ids are dropped.
      if (groups.empty() && setgroups(0, nullptr) != 0) fail = errno;
      // setgid comes before setuid, because after setuid the group could no longer be changed.
      if (!fail && (setgid(run_as->gid) != 0 || setuid(run_as->uid) != 0)) fail = errno;
    }
    if (!fail) execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    if (!fail) fail = errno;
    (void)!write(report[1], &fail, sizeof fail);
    _exit(127);
  }
  // Kept from fork before the close calls can change errno.
  int saved = errno;
  ::close(out);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return saved;
  }
  // Exec closed the pipe without a word, or the child reports why it failed.
  int fail = 0;
  ssize_t n;
  do n = read(report[0], &fail, sizeof fail);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means the child failed before or in exec; it is reaped here, and a zero report
  // still counts as ENOEXEC.
  if (n == static_cast<ssize_t>(sizeof fail)) {
    waitpid(pid, nullptr, 0);
    return fail ? fail : ENOEXEC;
  }
  // The detached program outlives this one; init reaps it.
  return 0;
}

Elevation RunElevated(const std::string& switch_name, bool quiet, bool interactive) {
  Elevation result;
  if (!SudoAvailable()) return result;
  std::vector<std::string> argv = {"sudo"};
  // -n makes sudo fail instead of prompting when no one is at a terminal.
  if (!interactive) argv.push_back("-n");
  // "--" ends sudo's own options, so the words after it are only the command.
  argv.push_back("--");
  // sudo drops the environment; a data root given by RELAY_HOME goes along
  // explicitly, as an argument of env.
  const char* home = getenv("RELAY_HOME");
  if (home != nullptr && *home != '\0') {
    argv.push_back("/usr/bin/env");
    argv.push_back(std::string("RELAY_HOME=") + home);
  }
  argv.push_back(OwnExecutable());
  argv.push_back("/" + switch_name);
  if (quiet) argv.push_back("/Q");
  std::vector<char*> ptrs = Pointers(argv);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("sudo", ptrs.data());
    _exit(127);
  }
  if (pid < 0) return result;
  int status = 0;
  // Retried on EINTR so a signal does not lose the exit status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // sudo exits 1 when it refuses (no rule, wrong password); the program
  // itself always ends with 0.
  result.ran = result.exit_code == 0;
  return result;
}

}  // namespace kel::relaycfg
