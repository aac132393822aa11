// Installing, starting, stopping, restarting and removing the gateway
// service from the configuration program.
//
// Under systemd the service is the unit "KelSMS.service", controlled with
// systemctl: the package's unit in /lib/systemd/system when this is the
// installed program, otherwise one written to /etc/systemd/system from the
// same template for the relaysvc beside this program and its data root.
// Where systemd is not running, the program starts relaysvc detached itself
// (as the data root's owner, output appended to RELAYSVC.OUT in the data
// root) and stops it through the status block (byte 0), exactly as the
// service host would; RELAYCFG_DETACHED=yes in the environment asks for
// that mode on a systemd machine too. A stop always also sets byte 0, so a
// relaysvc started by hand from a prompt stops too. Start, stop and restart
// say what they did and where the gateway runs afterwards (its pid and where
// its output goes); a restart of a copy that ran in a terminal says that
// the new copy runs in the background.
//
// Rights: systemctl needs root; the detached mode needs write access to the
// data root. Without them an operation runs this program again through sudo
// with its own switch (see privileges.h) or shows the rights message.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kel::relaycfg {

inline constexpr const char* kServiceName = "KelSMS";
inline constexpr const char* kDisplayName = "Kel SMS/MMS Gateway";
inline constexpr const char* kTitle = "Kel SMS/MMS Gateway v2009.06.08";

// Where messages go (a message box on the original platform): standard
// output, or nowhere in quiet mode.
struct Ui {
  bool quiet = false;
  // A person at a terminal who can answer questions (and sudo's prompt).
  bool interactive = false;
  void Message(const std::string& text) const;
  // Yes/no question on the terminal; quiet mode answers no.
  bool AskYes(const std::string& question) const;
};

class ServiceControl {
 public:
  explicit ServiceControl(const Ui& ui);

  bool Install();
  bool Remove();
  void Stop();
  bool Start();
  void Restart();
  bool IsRunning() const;
  bool Exists() const;

  // Writes "ConfigurationUpdateTriggerRestart" as the local time.
  bool WriteRestartTrigger();
  // Deletes the data root after asking, unless it is the program directory.
  void DeleteDataDirectory();

  const std::string& data_root() const { return data_root_; }

 private:
  // The running relaysvc of this data root: its pid (0 when unknown) and
  // where its standard output goes.
  struct RunningCopy {
    pid_t pid = 0;
    std::string output;
    bool terminal = false;  // output to a terminal: started by hand in the foreground
  };
  RunningCopy Whereabouts() const;
  // "pid N, in the background, output appended to ..." and the like.
  std::string Describe(const RunningCopy& copy) const;
  std::string OutputFile() const;

  bool SystemdAvailable() const;
  bool HasRights() const;
  // Runs this program elevated with the switch when rights are missing and
  // the operator agrees; false when it did not run.
  bool Elevate(const char* switch_name, bool quiet_child);
  std::string UnitPath() const;
  std::string PackagedUnitPath() const;
  bool WriteUnit();
  bool WaitWhile(const std::function<bool()>& condition, int seconds, bool keep_stopping) const;
  bool StartDetached();
  bool SetStopByte() const;

  const Ui& ui_;
  std::string program_dir_;
  std::string data_root_;
};

}  // namespace kel::relaycfg
