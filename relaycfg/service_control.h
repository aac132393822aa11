// Installing, starting, stopping, restarting and removing the gateway
// service from the configuration program.
//
// Under systemd the service is a unit named "KelSMS" that runs relaysvc with
// the data root of this program (RELAY_HOME); it is controlled with
// systemctl. Where systemd is not running, the program starts relaysvc
// detached itself and stops it through the status block (byte 0), exactly
// as the service host would; RELAYCFG_DETACHED=yes in the environment asks for
// that mode on a systemd machine too. A stop always also sets byte 0, so a
// relaysvc started by hand from a prompt stops too.
#pragma once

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
  static bool WriteRestartTrigger();
  // Deletes the data root after asking, unless it is the program directory.
  void DeleteDataDirectory();

 private:
  bool SystemdAvailable() const;
  std::string UnitPath() const;
  bool WaitWhile(const std::function<bool()>& condition, int seconds, bool keep_stopping) const;
  bool StartDetached();

  const Ui& ui_;
  std::string program_dir_;
  std::string data_root_;
};

}  // namespace kel::relaycfg
