#include "relaycfg/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/status_block.h"
#include "platform/text.h"
#include "userstore/userstore.h"

extern char** environ;

namespace kel::relaycfg {
namespace {

bool Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, 120000);
  return r.started && !r.timed_out && r.exit_code == 0;
}

void SetStopByte(const std::string& data_root) {
  StatusBlock block;
  if (block.Attach(data_root).ok()) block.Set(StatusBlock::kStopRequest, 1);
}

}  // namespace

void Ui::Message(const std::string& text) const {
  if (!quiet) std::cout << text << std::endl;
}

bool Ui::AskYes(const std::string& question) const {
  if (quiet) return false;
  std::cout << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

ServiceControl::ServiceControl(const Ui& ui)
    : ui_(ui), program_dir_(ExecutableDirectory()), data_root_(userstore::DataRoot()) {}

bool ServiceControl::SystemdAvailable() const {
  const char* detached = getenv("RELAYCFG_DETACHED");
  if (detached && ParseBool(detached)) return false;
  return fs::IsDirectory("/run/systemd/system");
}

std::string ServiceControl::UnitPath() const {
  return std::string("/etc/systemd/system/") + kServiceName + ".service";
}

bool ServiceControl::Exists() const {
  if (SystemdAvailable()) return fs::Exists(UnitPath());
  // Without systemd the "service" is the relaysvc beside this program.
  return fs::Exists(program_dir_ + "relaysvc");
}

bool ServiceControl::IsRunning() const {
  if (StatusBlock::OwnerRunning(data_root_)) return true;
  return SystemdAvailable() && Systemctl({"is-active", "--quiet", kServiceName});
}

bool ServiceControl::WaitWhile(const std::function<bool()>& condition, int seconds,
                               bool keep_stopping) const {
  for (int i = 0; i < seconds; ++i) {
    if (!condition()) return true;
    if (keep_stopping) SetStopByte(data_root_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return !condition();
}

bool ServiceControl::Install() {
  if (!SystemdAvailable()) {
    // Nothing to register: starting is done by this program directly.
    return Start();
  }
  if (geteuid() != 0) {
    ui_.Message("Administrator rights are required for service installation.");
    return false;
  }
  std::string unit =
      "[Unit]\nDescription=" + std::string(kDisplayName) +
      "\nAfter=network.target\n\n[Service]\nType=simple\nEnvironment=RELAY_HOME=" + data_root_ +
      "\nWorkingDirectory=" + data_root_ + "\nExecStart=" + program_dir_ +
      "relaysvc\nRestart=on-failure\nKillSignal=SIGTERM\n"
      "TimeoutStopSec=150\n\n[Install]\nWantedBy=multi-user.target\n";
  if (!fs::ReplaceFile(UnitPath(), unit).ok() || !Systemctl({"daemon-reload"}) ||
      !Systemctl({"enable", kServiceName})) {
    ui_.Message("CreateService Failed, " + std::to_string(errno) +
                "\r\nAdministrator rights are required for service installation.");
    return false;
  }
  return Start();
}

bool ServiceControl::StartDetached() {
  std::string program = program_dir_ + "relaysvc";
  std::string log = data_root_ + "RELAYSVC.OUT";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string env_home = "RELAY_HOME=" + data_root_;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("RELAY_HOME=", 0) != 0) env.push_back(*e);
  env.push_back(env_home.data());
  env.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ui_.Message("Error " + std::to_string(rc) + " starting service");
    return false;
  }
  // The detached service is reaped by init once this program has ended.
  return true;
}

bool ServiceControl::Start() {
  if (IsRunning()) return true;
  bool started = SystemdAvailable() ? Systemctl({"start", kServiceName}) : StartDetached();
  if (!started) {
    if (SystemdAvailable()) ui_.Message("Error " + std::to_string(errno) + " starting service");
    return false;
  }
  return WaitWhile([this] { return !IsRunning(); }, 120, false);
}

void ServiceControl::Stop() {
  if (SystemdAvailable() && fs::Exists(UnitPath())) Systemctl({"stop", "--no-block", kServiceName});
  SetStopByte(data_root_);
  WaitWhile([this] { return IsRunning(); }, 120, true);
}

bool ServiceControl::Remove() {
  if (!Exists()) return true;
  Stop();
  if (!SystemdAvailable()) return true;
  if (geteuid() != 0) {
    ui_.Message("Administrator rights are required for service modification.");
    return false;
  }
  Systemctl({"disable", kServiceName});
  std::string unit = UnitPath();
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return false;
  return Systemctl({"daemon-reload"});
}

void ServiceControl::Restart() {
  WriteRestartTrigger();
  if (!Exists()) {
    ui_.Message("Administrator rights are required for service installation or modification.");
    return;
  }
  Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Start();
}

bool ServiceControl::WriteRestartTrigger() {
  LocalTime t = LocalNow();
  return userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG",
                           "ConfigurationUpdateTriggerRestart", Timestamp14(t));
}

void ServiceControl::DeleteDataDirectory() {
  if (!ui_.AskYes("Delete Configuration files for KelSMS?")) return;
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(data_root_, ec);
  auto program = std::filesystem::weakly_canonical(program_dir_, ec);
  if (root == program || root == root.root_path()) return;
  std::filesystem::remove_all(root, ec);
}

}  // namespace kel::relaycfg
