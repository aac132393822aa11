// relaycfg: installs, starts, stops, restarts and removes the gateway
// service, and manages its accounts. Switches start with '-' or '/', are
// recognised in any position and ignoring case; the first that matches (in
// the order of kSwitches) is carried out and the program ends with 0. The
// account switches (accounts.h) come last and end with 1 on an error.
// Without a switch it prints whether the service runs. A switch it does not
// know ends it with 2 and the usage on standard error, before anything is
// done. "--version" (also "/VERSION") prints the release number and ends.
// The certificate switches (certificate.h) come before the account switches
// and end like them.

#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/version.h"
#include "relaycfg/accounts.h"
#include "relaycfg/certificate.h"
#include "relaycfg/service_control.h"
#include "userstore/userstore.h"

namespace {

using kel::relaycfg::ServiceControl;
using kel::relaycfg::Ui;

// Index of the first argument that is one of the switches, or npos.
size_t FindSwitch(const std::vector<std::string>& args, std::vector<std::string_view> names) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    for (std::string_view name : names)
      if (kel::EqualsNoCase(std::string_view(arg).substr(1), name)) return i;
  }
  return std::string::npos;
}

void Report(const Ui& ui, bool ok, const char* success, const char* failure) {
  ui.Message(ok ? success : failure);
}

void InstallBoth(ServiceControl& service, const Ui& ui) {
  Report(ui, service.Install(), "Service successfully installed!", "Service installation failed!");
}

void RemoveBoth(ServiceControl& service, const Ui& ui) {
  if (service.Remove()) {
    ui.Message("Service successfully removed!");
    service.DeleteDataDirectory();
  } else {
    ui.Message("Service removal failed!");
  }
}

struct Switch {
  std::vector<std::string_view> names;
  void (*action)(ServiceControl&, const Ui&);
};

// The service switches in the order they are tested. The MMSC service
// belongs to the outside MMSC library, which is not installed: installing it
// fails, the other MMSC operations have nothing to do.
const std::vector<Switch>& Switches() {
  static const std::vector<Switch> table = {
      {{"INSTALLSMSSERVICE"}, InstallBoth},
      {{"INSTALLMMSSERVICE"},
       [](ServiceControl&, const Ui& ui) { ui.Message("Service installation failed!"); }},
      {{"REMOVESMSSERVICE"}, [](ServiceControl& s, const Ui&) { s.Remove(); }},
      {{"REMOVEMMSSERVICE"}, [](ServiceControl&, const Ui&) {}},
      {{"STOPSMSSERVICE"}, [](ServiceControl& s, const Ui&) { s.Stop(); }},
      {{"STARTSMSSERVICE"}, [](ServiceControl& s, const Ui&) { s.Start(); }},
      {{"RESTARTSMSSERVICE"}, [](ServiceControl& s, const Ui&) { s.Restart(); }},
      {{"STOPMMSSERVICE", "STARTMMSSERVICE", "RESTARTMMSSERVICE"},
       [](ServiceControl&, const Ui&) {}},
      {{"DELETEDATADIR"}, [](ServiceControl& s, const Ui&) { s.DeleteDataDirectory(); }},
      {{"INSTALLSERVICE", "I"}, InstallBoth},
      {{"REMOVESERVICE", "R"}, RemoveBoth},
  };
  return table;
}

void PrintUsage(std::ostream& out) {
  out << "Switches: /INSTALLSMSSERVICE /REMOVESMSSERVICE /STARTSMSSERVICE "
         "/STOPSMSSERVICE /RESTARTSMSSERVICE /DELETEDATADIR /INSTALLSERVICE (/I) "
         "/REMOVESERVICE (/R) /QUIET (/Q) --version\n"
      << "Accounts: /LISTUSERS /ADDUSER name [Field=value ...] /MODIFYUSER name "
         "Field=value ... /SETPASSWORD name /DELETEUSER name\n"
      << "Administration: /SETADMINPASSWORD [name]\n"
      << "TLS certificate: /CREATECERTIFICATE [name] /CERTIFICATEREQUEST [name]\n";
}

void PrintStatus(const ServiceControl& service) {
  std::cout << kel::relaycfg::kTitle << ": service "
            << (service.IsRunning() ? "running" : "not running") << " (data root "
            << service.data_root() << ")\n";
  PrintUsage(std::cout);
}

bool IsSwitch(const std::string& arg) {
  return arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/') && arg.find('=') == std::string::npos;
}

// The first argument that looks like a switch and is none, or "". The word
// after an account switch is the account's name, whatever it looks like.
std::string UnknownSwitch(const std::vector<std::string>& args) {
  std::vector<std::string_view> known = {"QUIET", "Q"};
  for (const Switch& s : Switches()) known.insert(known.end(), s.names.begin(), s.names.end());
  // Switches followed by a name: the account and certificate switches.
  std::vector<std::string_view> account;
  for (const char* name : kel::relaycfg::AccountSwitches()) account.push_back(name);
  for (const char* name : kel::relaycfg::CertificateSwitches()) account.push_back(name);
  for (size_t i = 0; i < args.size(); ++i) {
    if (!IsSwitch(args[i])) continue;
    if (FindSwitch({args[i]}, account) != std::string::npos) {
      ++i;
      continue;
    }
    if (FindSwitch({args[i]}, known) == std::string::npos) return args[i];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Ui ui;
  ui.quiet = FindSwitch(args, {"QUIET", "Q"}) != std::string::npos;
  ui.interactive = !ui.quiet && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  SMSIniSetFilename((userstore::ProgramDataDir() + "RELAYCFG.INI").c_str());
  MMSCIniSetFilename((userstore::ProgramDataDir() + "MMSC.INI").c_str());
  if (FindSwitch(args, {"VERSION", "-VERSION"}) != std::string::npos) {
    std::cout << "relaycfg (" << kel::relaycfg::kDisplayName << ") " << kel::kVersion << "\n";
    return 0;
  }
  ServiceControl service(ui);

  if (std::string unknown = UnknownSwitch(args); !unknown.empty()) {
    std::cerr << "Unknown switch " << unknown << "\n";
    PrintUsage(std::cerr);
    return 2;
  }
  for (const Switch& s : Switches()) {
    if (FindSwitch(args, s.names) == std::string::npos) continue;
    s.action(service, ui);
    return 0;
  }
  std::vector<std::string_view> certificate_switches;
  for (const char* name : kel::relaycfg::CertificateSwitches())
    certificate_switches.push_back(name);
  if (size_t at = FindSwitch(args, certificate_switches); at != std::string::npos)
    return kel::relaycfg::RunCertificateCommand(args, at, service.data_root());
  std::vector<std::string_view> account_switches;
  for (const char* name : kel::relaycfg::AccountSwitches()) account_switches.push_back(name);
  size_t at = FindSwitch(args, account_switches);
  if (at != std::string::npos)
    return kel::relaycfg::RunAccountCommand(args, at, service.data_root());
  PrintStatus(service);
  return 0;
}
