/*
 * Carries out the operations declared in service_control.h in one of two modes: systemctl when
 * systemd runs, or a detached relaysvc otherwise. SystemdAvailable picks the mode again on every
 * call. HasRights decides whether to act directly or to rerun this program through sudo by way of
 * Elevate. IsRunning combines the status block's owner check with systemctl is-active. Start and
 * Stop poll IsRunning once a second through WaitWhile for up to 120 seconds, and Stop keeps
 * setting the stop byte while it waits. Whereabouts and Describe produce the pid-and-output text
 * that ends each start, stop and restart message.
 */
#include "relaycfg/service_control.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/install_paths.h"
#include "platform/process.h"
#include "platform/status_block.h"
#include "platform/text.h"
#include "relaycfg/privileges.h"
#include "relaycfg/unit_file.h"
#include "userstore/userstore.h"

namespace kel::relaycfg {
namespace {

constexpr const char* kRightsModify =
    "Administrator rights are required for service installation or modification.";
constexpr const char* kRightsInstall =
    "Administrator rights are required for service installation.";
constexpr const char* kRightsRemove = "Administrator rights are required for service modification.";
constexpr const char* kElevateQuestion =
    "Administrator rights are required for service installation or modification.\r\n"
    "The program will start again through sudo, which may ask for your password.";
// Seconds that Start and Stop wait for the state to change; each systemctl call gets 30 seconds
// more, (120 + 30) * 1000 = 150000 ms.
constexpr int kWaitSeconds = 120;

// True only when systemctl started, ended within the timeout and exited 0; a missing program, a
// timeout and a nonzero exit all read alike as failure.
bool Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, (kWaitSeconds + 30) * 1000);
  return r.started && !r.timed_out && r.exit_code == 0;
}

std::string Unit() { return std::string(kServiceName) + ".service"; }

}  // namespace

void Ui::Message(const std::string& text) const {
  if (!quiet) std::cout << text << std::endl;
}

// Only an answer whose first character is y or Y counts as yes; an empty line, end of input and
// quiet mode all answer no.
bool Ui::AskYes(const std::string& question) const {
  if (quiet) return false;
  std::cout << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

ServiceControl::ServiceControl(const Ui& ui)
    : ui_(ui), program_dir_(ExecutableDirectory()), data_root_(userstore::DataRoot()) {}

// RELAYCFG_DETACHED set to a true value forces detached mode even on a systemd machine; otherwise
// systemd counts as present when /run/systemd/system is a directory.
bool ServiceControl::SystemdAvailable() const {
  const char* detached = getenv("RELAYCFG_DETACHED");
  if (detached && ParseBool(detached)) return false;
  return fs::IsDirectory("/run/systemd/system");
}

// Root always has rights; anyone else has them only in detached mode with a writable data root, so
// under systemd a non-root user never has them.
bool ServiceControl::HasRights() const {
  if (geteuid() == 0) return true;
  return !SystemdAvailable() && CanWrite(data_root_);
}

// Non-interactively sudo is tried without asking. The result says only that sudo ran the command,
// so callers check Exists or IsRunning afterwards to learn what happened.
bool ServiceControl::Elevate(const char* switch_name, bool quiet_child) {
  if (ui_.interactive && !ui_.AskYes(kElevateQuestion)) return false;
  return RunElevated(switch_name, ui_.quiet || quiet_child, ui_.interactive).ran;
}

std::string ServiceControl::UnitPath() const { return "/etc/systemd/system/" + Unit(); }

// The package's unit, used when this is the installed program.
std::string ServiceControl::PackagedUnitPath() const {
  if (program_dir_ != install::kProgramDir) return "";
  for (const char* dir : {"/lib/systemd/system/", "/usr/lib/systemd/system/"})
    if (fs::Exists(dir + Unit())) return dir + Unit();
  return "";
}

bool ServiceControl::Exists() const {
  if (SystemdAvailable()) return !PackagedUnitPath().empty() || fs::Exists(UnitPath());
  // Without systemd the "service" is the relaysvc beside this program.
  return fs::Exists(program_dir_ + "relaysvc");
}

// The status block is checked first, so a relaysvc started by hand or detached counts as running
// even when the unit is inactive.
bool ServiceControl::IsRunning() const {
  if (StatusBlock::OwnerRunning(data_root_)) return true;
  return SystemdAvailable() && Systemctl({"is-active", "--quiet", kServiceName});
}

bool ServiceControl::SetStopByte() const {
  StatusBlock block;
  if (!block.Attach(data_root_).ok()) return false;
  block.Set(StatusBlock::kStopRequest, 1);
  return true;
}

// Returns true as soon as condition is false, checking once a second; the check after the loop
// catches a change during the last sleep. With keep_stopping the stop byte is set again on every
// round.
bool ServiceControl::WaitWhile(const std::function<bool()>& condition, int seconds,
                               bool keep_stopping) const {
  for (int i = 0; i < seconds; ++i) {
    if (!condition()) return true;
    if (keep_stopping) SetStopByte();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return !condition();
}

// The unit for a relaysvc outside the package, run by the data root's owner.
bool ServiceControl::WriteUnit() {
  std::optional<Owner> owner = ForeignOwner(data_root_);
  std::string user = owner && !owner->name.empty() ? owner->name : "root";
  std::optional<std::string> unit = UnitText(program_dir_, data_root_, user);
  if (!unit) {
    errno = EINVAL;
    return false;
  }
  return fs::ReplaceFile(UnitPath(), *unit).ok();
}

bool ServiceControl::Install() {
  if (!SystemdAvailable()) {
    // Nothing to register: starting is done by this program directly.
    return Start();
  }
  if (!HasRights()) {
    // The elevated copy does the whole install; success is judged by whether a unit exists
    // afterwards.
    if (Elevate("INSTALLSMSSERVICE", true)) return Exists();
    ui_.Message(kRightsInstall);
    return false;
  }
  bool written = !PackagedUnitPath().empty() || WriteUnit();
  // errno is saved before the systemctl calls can change it; the message shows it only when the
  // unit was not written, otherwise 0.
  int error = errno;
  if (!written || !Systemctl({"daemon-reload"}) || !Systemctl({"enable", Unit()})) {
    ui_.Message("CreateService Failed, " + std::to_string(written ? 0 : error) + "\r\n" +
                kRightsInstall);
    return false;
  }
  return Start();
}

// relaysvc learns the data root from RELAY_HOME and, when started as root for a data root owned by
// another account, runs as that owner.
bool ServiceControl::StartDetached() {
  std::vector<std::string> env = {"RELAY_HOME=" + data_root_};
  std::optional<Owner> owner = ForeignOwner(data_root_);
  int rc =
      SpawnDetached({program_dir_ + "relaysvc"}, OutputFile(), env, owner, ServiceGroups(owner));
  if (rc != 0) {
    ui_.Message("Error " + std::to_string(rc) + " starting service");
    return false;
  }
  return true;
}

std::string ServiceControl::OutputFile() const { return data_root_ + "RELAYSVC.OUT"; }

// A pid of 0 or less leaves output empty. For a live copy, /proc/<pid>/fd/1 shows where standard
// output points; a failed read also leaves output empty.
ServiceControl::RunningCopy ServiceControl::Whereabouts() const {
  RunningCopy copy;
  copy.pid = StatusBlock::OwnerPid(data_root_);
  if (copy.pid <= 0) return copy;
  std::error_code ec;
  std::string fd1 = "/proc/" + std::to_string(copy.pid) + "/fd/1";
  copy.output = std::filesystem::read_symlink(fd1, ec).string();
  copy.terminal = copy.output.starts_with("/dev/pts/") || copy.output.starts_with("/dev/tty");
  return copy;
}

// Cases in order: a terminal, this data root's RELAYSVC.OUT, a socket under systemd (the journal),
// any other target, or the pid alone. Example: pid 4321 writing to /dev/pts/2 gives "pid 4321, in
// the foreground on /dev/pts/2".
std::string ServiceControl::Describe(const RunningCopy& copy) const {
  std::string pid = copy.pid > 0 ? "pid " + std::to_string(copy.pid) : "pid unknown";
  if (copy.terminal) return pid + ", in the foreground on " + copy.output;
  if (copy.output == OutputFile())
    return pid + ", in the background, output appended to " + copy.output;
  if (SystemdAvailable() && copy.output.starts_with("socket:"))
    return pid + ", systemd unit " + Unit() + ", output in the journal (journalctl -u " +
           kServiceName + ")";
  if (!copy.output.empty()) return pid + ", output to " + copy.output;
  return pid;
}

// An already running service counts as success. Without rights the elevated copy does the start
// and this one only reports whether the service now runs.
bool ServiceControl::Start() {
  if (IsRunning()) {
    ui_.Message("Service is already running (" + Describe(Whereabouts()) + ").");
    return true;
  }
  if (!HasRights()) {
    if (!Elevate("STARTSMSSERVICE", false)) ui_.Message(kRightsModify);
    return IsRunning();
  }
  bool systemd = SystemdAvailable();
  bool started = systemd ? Systemctl({"start", Unit()}) : StartDetached();
  if (!started) {
    if (systemd) ui_.Message("Error " + std::to_string(errno) + " starting service");
    return false;
  }
  if (!WaitWhile([this] { return !IsRunning(); }, kWaitSeconds, false)) {
    ui_.Message("Service did not start within " + std::to_string(kWaitSeconds) + " seconds" +
                (systemd ? " (see journalctl -u " + std::string(kServiceName) + ")"
                         : " (see " + OutputFile() + ")"));
    return false;
  }
  ui_.Message("Service started (" + Describe(Whereabouts()) + ").");
  return true;
}

void ServiceControl::Stop() {
  bool systemd = SystemdAvailable();
  // Elevation is sought only when there is something to stop: a unit under systemd, otherwise a
  // running copy. Without rights and with nothing to stop, the code goes on and still tries the
  // stop byte.
  if (!HasRights() && (systemd ? Exists() : IsRunning())) {
    if (!Elevate("STOPSMSSERVICE", false)) ui_.Message(kRightsModify);
    return;
  }
  // Captured before stopping so that the final message describes the copy that ended.
  bool was_running = IsRunning();
  RunningCopy copy = Whereabouts();
  // The stop job is queued before byte 0 ends the process, so systemd does
  // not take the exit for one to restart after.
  if (systemd && Exists()) Systemctl({"stop", "--no-block", Unit()});
  SetStopByte();
  bool stopped = WaitWhile([this] { return IsRunning(); }, kWaitSeconds, true);
  if (!was_running) {
    ui_.Message("Service was not running.");
  } else if (stopped) {
    ui_.Message("Service stopped (" + Describe(copy) + ").");
  } else {
    ui_.Message("Service did not stop within " + std::to_string(kWaitSeconds) + " seconds (" +
                Describe(copy) + ").");
  }
}

// Without systemd, after elevation or directly, only a stop happens and true is returned. Under
// systemd the unit is disabled, its file in /etc/systemd/system unlinked (an already missing file
// accepted) and systemd reloaded.
bool ServiceControl::Remove() {
  if (!Exists()) return true;
  if (!HasRights()) {
    if (!Elevate("REMOVESMSSERVICE", false)) ui_.Message(kRightsRemove);
    return !Exists() || !SystemdAvailable();
  }
  Stop();
  if (!SystemdAvailable()) return true;
  Systemctl({"disable", Unit()});
  std::string unit = UnitPath();
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return false;
  return Systemctl({"daemon-reload"});
}

void ServiceControl::Restart() {
  // Written before the rights check, so the trigger is attempted even when the restart then
  // elevates or fails.
  WriteRestartTrigger();
  if (!HasRights()) {
    if (!Elevate("RESTARTSMSSERVICE", false)) ui_.Message(kRightsModify);
    return;
  }
  if (!Exists()) {
    ui_.Message(kRightsModify);
    return;
  }
  RunningCopy before = Whereabouts();
  Stop();
  // The new copy always starts through systemctl or detached, so a copy that ran in a terminal is
  // reported as replaced by a background one.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (Start() && before.terminal)
    ui_.Message("The copy that ran in the foreground on " + before.output +
                " has ended; the gateway now runs in the background instead (stop it with "
                "/STOPSMSSERVICE).");
}

bool ServiceControl::WriteRestartTrigger() {
  // For the lifetime of as_owner the effective ids are those of the data root's owner, so the INI
  // stays writable by the service.
  DataRootOwner as_owner(data_root_);
  LocalTime t = LocalNow();
  return userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG",
                           "ConfigurationUpdateTriggerRestart", Timestamp14(t));
}

void ServiceControl::DeleteDataDirectory() {
  if (!ui_.AskYes("Delete Configuration files for KelSMS?")) return;
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(data_root_, ec);
  auto program = std::filesystem::weakly_canonical(program_dir_, ec);
  // Deletion is refused when the canonical data root equals the program directory or is a
  // filesystem root; errors from canonicalisation and removal are ignored.
  if (root == program || root == root.root_path()) return;
  std::filesystem::remove_all(root, ec);
}

}  // namespace kel::relaycfg
