// relaycfg: installs, starts, stops, restarts and removes the gateway
// service. Switches start with '-' or '/', are recognised in any position and
// ignoring case; the first that matches (in the order below) is carried out
// and the program ends with 0. Without a switch it prints whether the service
// runs.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "relaycfg/service_control.h"
#include "userstore/userstore.h"

namespace {

using kel::relaycfg::ServiceControl;
using kel::relaycfg::Ui;

bool HasSwitch(const std::vector<std::string>& args,
               std::initializer_list<std::string_view> names) {
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    for (std::string_view name : names)
      if (kel::EqualsNoCase(std::string_view(arg).substr(1), name)) return true;
  }
  return false;
}

void Report(const Ui& ui, bool ok, const char* success, const char* failure) {
  ui.Message(ok ? success : failure);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Ui ui;
  ui.quiet = HasSwitch(args, {"QUIET", "Q"});
  SMSIniSetFilename((userstore::ProgramDataDir() + "RELAYCFG.INI").c_str());
  MMSCIniSetFilename((userstore::ProgramDataDir() + "MMSC.INI").c_str());
  ServiceControl service(ui);

  if (HasSwitch(args, {"INSTALLSMSSERVICE"})) {
    Report(ui, service.Install(), "Service successfully installed!",
           "Service installation failed!");
  } else if (HasSwitch(args, {"INSTALLMMSSERVICE"})) {
    // The MMSC service belongs to the outside MMSC library, which is not installed.
    ui.Message("Service installation failed!");
  } else if (HasSwitch(args, {"REMOVESMSSERVICE"})) {
    service.Remove();
  } else if (HasSwitch(args, {"REMOVEMMSSERVICE", "STOPMMSSERVICE", "STARTMMSSERVICE",
                              "RESTARTMMSSERVICE"})) {
    // Nothing to do without the MMSC library.
  } else if (HasSwitch(args, {"STOPSMSSERVICE"})) {
    service.Stop();
  } else if (HasSwitch(args, {"STARTSMSSERVICE"})) {
    service.Start();
  } else if (HasSwitch(args, {"RESTARTSMSSERVICE"})) {
    service.Restart();
  } else if (HasSwitch(args, {"DELETEDATADIR"})) {
    service.DeleteDataDirectory();
  } else if (HasSwitch(args, {"INSTALLSERVICE", "I"})) {
    Report(ui, service.Install(), "Service successfully installed!",
           "Service installation failed!");
  } else if (HasSwitch(args, {"REMOVESERVICE", "R"})) {
    if (service.Remove()) {
      ui.Message("Service successfully removed!");
      service.DeleteDataDirectory();
    } else {
      ui.Message("Service removal failed!");
    }
  } else {
    std::cout << kel::relaycfg::kTitle << ": service "
              << (service.IsRunning() ? "running" : "not running") << " (data root "
              << userstore::DataRoot() << ")\n"
              << "Switches: /INSTALLSMSSERVICE /REMOVESMSSERVICE /STARTSMSSERVICE "
                 "/STOPSMSSERVICE /RESTARTSMSSERVICE /DELETEDATADIR /INSTALLSERVICE "
                 "/REMOVESERVICE /QUIET\n";
  }
  return 0;
}
