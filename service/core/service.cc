// Start-up, thread set, supervision loop and shutdown of relaysvc, in the
// order operators and the configuration program rely on.

#include "service/core/service.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/status_block.h"
#include "platform/text.h"
#include "service/core/alerts.h"
#include "service/core/bindings.h"
#include "service/core/listeners.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/shared_store.h"
#include "service/core/startup_lists.h"
#include "service/core/startup_summary.h"
#include "service/core/status_records.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

constexpr int kStartupFailed = -1;

StatusBlock g_block;
std::atomic<bool> g_smpp_listening{false};

struct Listeners {
  int web = -1, web_tls = -1, smpp = -1, smpp_tls = -1;
  uint16_t web_port = 0, web_tls_port = 0, smpp_port = 0, smpp_tls_port = 0;
};

// Registers an INI file with the user store, creating it empty when absent.
void RegisterIni(const std::string& path, void (*set)(const char*)) {
  if (!fs::Exists(path)) (void)fs::TouchFile(path);
  set(path.c_str());
}

void WriteCrashDebugLine(unsigned number) {
  // Runs inside the fault handler: only a raw write to standard output.
  char line[96];
  size_t n =
      SafeAppend(line, 0, sizeof line, "UnhandledExceptionFilter: Exception occurred in thread #");
  n = SafeAppendUInt(line, n, sizeof line, number);
  n = SafeAppend(line, n, sizeof line, "\n");
  ssize_t ignored = ::write(1, line, n);
  (void)ignored;
}

// Makes each account's RECV.FLG follow its two inbound-delivery options.
void SyncReceiveFlags() {
  SMSUserHandle users = nullptr;
  if (!SMSOpenUserFile(&users, US_GENERIC_READ)) return;
  SMSUserRecord record;
  for (unsigned i = 0; SMSGetUserRecord(users, i, &record); ++i) {
    std::string flag = AccountDir(record.UserName) + "RECV.FLG";
    if (record.ReceiveMessages || record.ReceiveReceipts) {
      if (!fs::Exists(flag)) {
        (void)fs::MakeDirs(fs::DirName(flag));
        (void)fs::TouchFile(flag);
      }
    } else {
      (void)fs::RemoveFile(flag);
    }
  }
  SMSCloseUserFile(users);
}

// Opens one TCP listener and logs failures with the given texts.
int OpenListenerLogged(uint16_t port, const char* bind_key, const char* socket_text,
                       const char* bind_text, const char* listen_text) {
  ListenerResult r = OpenTcpListener(port, 100, bind_key);
  switch (r.stage) {
    case ListenerResult::kOk:
      return r.fd;
    case ListenerResult::kSocket:
      DebugLine("main", socket_text);
      break;
    case ListenerResult::kBind:
      DebugLinef("main", bind_text, static_cast<unsigned long>(r.error));
      if (std::string own = MainKey(bind_key, "", 249); !own.empty())
        DebugLinef("main", "%s=%s is not an IPv4 address of this host, or port %u is taken there",
                   bind_key, own.c_str(), port);
      break;
    case ListenerResult::kListen:
      DebugLinef("main", listen_text, static_cast<unsigned long>(r.error));
      break;
  }
  return -1;
}

// No web port could be opened: mark the block, raise the daily event, wait,
// give up.
int AbandonForWebPort(const char* format, uint16_t port) {
  g_block.Set(StatusBlock::kWebFailed, 1);
  char text[160];
  snprintf(text, sizeof text, format, kBanner, port);
  ReportDailyEvent(PrivateMarker("SOCKET.ERR"), EventType::kError, text);
  SleepUnlessStopping(30000);
  return kStartupFailed;
}

// A port key whose value is no port number (WebPort=88001) is refused with
// an error event instead of being cut to 16 bits; *port is then 0.
bool ReadPortKey(const char* key, uint16_t* port) {
  if (MainPort(key, port)) return true;
  std::string text = std::string(kBanner) + ": " + key + "=" + MainKey(key, "", 40) +
                     " is not a port number (0 to 65535)";
  DebugLine("main", text);
  ReportEvent(EventType::kError, text);
  return false;
}

// The texts of one SMPP server listener, plain or TLS.
struct SmppListenerTexts {
  const char* port_key;
  const char* bind_error;
  const char* listen_error;
  const char* started;
  const char* failed_event;
};

int OpenSmppListener(const SmppListenerTexts& t, uint16_t* port) {
  if (!ReadPortKey(t.port_key, port)) {
    g_block.Set(StatusBlock::kSmppFailed, 1);
    return -1;
  }
  if (*port == 0) return -1;
  int fd = OpenListenerLogged(*port, kSmppBindKey, "Error opening SMPP server socket", t.bind_error,
                              t.listen_error);
  if (fd >= 0) {
    g_block.Set(StatusBlock::kSmppUp, 1);
    g_smpp_listening.store(true);
    DebugLinef("main", t.started, *port);
    return fd;
  }
  char text[96];
  snprintf(text, sizeof text, t.failed_event, *port);
  ReportEvent(EventType::kError, text);
  g_block.Set(StatusBlock::kSmppFailed, 1);
  return -1;
}

// The SMPP server listeners; a failed TLS listener leaves the plain one
// untouched and vice versa.
void OpenSmppListeners(Listeners* l) {
  static constexpr SmppListenerTexts kPlain = {
      "SMPPPort", "Error %lu from SMPP socket bind", "Error %lu from SMPP socket listen",
      "Kel SMS/MMS Gateway SMPP server started on port number %u",
      "SMPP server not started, unable to allocate port %u"};
  static constexpr SmppListenerTexts kTls = {
      "SMPPPortSSL", "Error %lu from SMPP SSL socket bind", "Error %lu from SMPP SSL socket listen",
      "Kel SMS/MMS Gateway SMPP SSL server started on port number %u",
      "SMPP SSL server not started, unable to allocate port %u"};
  l->smpp = OpenSmppListener(kPlain, &l->smpp_port);
  if (Libraries().tls_server_ready) l->smpp_tls = OpenSmppListener(kTls, &l->smpp_tls_port);
}

void ReportStarted(const Listeners& l) {
  char line[96];
  std::string text;
  snprintf(line, sizeof line, "%s service started.", kBanner);
  text += line;
  auto add = [&](const char* format, uint16_t port, int fd) {
    if (fd < 0) return;
    snprintf(line, sizeof line, format, port);
    text += line;
  };
  add("  Using web port %u.", l.web_port, l.web);
  add("  Using web SSL port %u.", l.web_tls_port, l.web_tls);
  add("  Using SMPP port %u.", l.smpp_port, l.smpp);
  add("  Using SMPP SSL port %u.", l.smpp_tls_port, l.smpp_tls);
  ReportEvent(EventType::kInformation, text);
}

StartupState SummaryState(const Listeners& l) {
  auto port = [](int fd, uint16_t number, const char* bind_key) {
    return fd < 0 ? StartupState::Port{} : StartupState::Port{ListeningAddress(bind_key), number};
  };
  return CurrentStartupState(
      port(l.web, l.web_port, kWebBindKey), port(l.web_tls, l.web_tls_port, kWebBindKey),
      port(l.smpp, l.smpp_port, kSmppBindKey), port(l.smpp_tls, l.smpp_tls_port, kSmppBindKey));
}

// The admission gates of the two kinds of port, shared by the plain and the
// TLS listener of each kind; they live as long as the process.
ConnectionGate& WebGate() {
  static ConnectionGate* gate = new ConnectionGate(0, Settings().web_max_connections_per_address);
  return *gate;
}
// The SMPP port's total is counted by the SMPP server itself: bound sessions
// against "SMPPMaxConnections", connections waiting for their bind in a share
// of their own.
ConnectionGate& SmppGate() {
  static ConnectionGate* gate = new ConnectionGate(0, Settings().smpp_max_connections_per_address);
  return *gate;
}

void Supervise(SubsystemSet& subsystems) {
  std::string start_value = MainKey("ConfigurationUpdateTriggerRestart", "", 49);
  int last_hour = -1;
  unsigned seconds = 0;
  while (!StopRequested() && g_block.Get(StatusBlock::kStopRequest) == 0) {
    LocalTime now = LocalNow();
    // Accounts kept in the SQL store change on other gateways too: their
    // inbound delivery options are followed here every 15 seconds.
    if (SharedStoreInUse() && ++seconds % 15 == 0) SyncReceiveFlags();
    if (now.hour != last_hour) {
      last_hour = now.hour;
      RunLogRetention();
      subsystems.Hourly();
      RefreshCrashClock();
    }
    subsystems.Flush();
    fs::ReleaseStaleHandOffs();  // queue files no thread here has claimed
    SyncSharedStore();
    std::string current = MainKey("ConfigurationUpdateTriggerRestart", "", 49);
    if (RestartTriggered(start_value, current)) {
      RequestStop();
      g_block.Set(StatusBlock::kStopRequest, 1);
      DebugLine("main", "Restarting for configuration update");
      break;
    }
    // Sleep a second, but notice a stop request at once.
    for (int i = 0; i < 20 && !StopRequested() && g_block.Get(StatusBlock::kStopRequest) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The signal handler may only raise the flag; the log line is written here.
  if (StopSignalSeen()) DebugLine("HandlerRoutine", "Initiating shutdown...");
}

void CloseListener(int* fd) {
  net::ShutdownAndClose(*fd);
  *fd = -1;
}

int Shutdown(Listeners* l, SubsystemSet& subsystems) {
  RequestStop();
  // The listening ports are the core's and close first; then each subsystem
  // wakes its own threads, in the reverse of the start order.
  CloseListener(&l->web);
  CloseListener(&l->web_tls);
  CloseListener(&l->smpp);
  CloseListener(&l->smpp_tls);
  subsystems.Stop();
  while (ActiveThreadCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopStatusWriter();  // every thread that makes changes has ended
  subsystems.Flush();
  SaveUniqueIdState();
  FreeStartupLists();
  char text[96];
  snprintf(text, sizeof text, "%s service stopped.", kBanner);
  ReportEvent(EventType::kInformation, text);
  DebugLine("main", "Shutdown:  Closing log files");
  CloseLogs();
  subsystems.Close(StartStep::kWorkers);
  subsystems.Close(StartStep::kListeners);
  StopSharedStore();
  subsystems.Close(StartStep::kLibrariesBound);
  UnbindLibraries();
  userstore::CloseAccountDatabase();
  subsystems.Close(StartStep::kBeforeSettings);
  g_block.Close();
  printf("Shutdown complete!\n");
  fflush(stdout);
  return 0;
}

}  // namespace

bool RestartTriggered(const std::string& start_value, const std::string& current_value) {
  return CompareNoCase(current_value, start_value) > 0;
}

bool SmppServerListening() { return g_smpp_listening.load(); }

int RunService(SubsystemList list) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SubsystemSet subsystems(std::move(list));
  if (const Subsystem* misplaced = subsystems.OutOfOrder()) {
    printf("Subsystem %.*s is listed before one that starts earlier.\n",
           static_cast<int>(misplaced->Name().size()), misplaced->Name().data());
    fflush(stdout);
    return kStartupFailed;
  }
  // Configuration files first: everything after reads them.
  RegisterIni(ProgramDataDir() + "RELAYCFG.INI", SMSIniSetFilename);
  RegisterIni(ProgramDataDir() + "MMSC.INI", MMSCIniSetFilename);
  // Stop signals; the crash record goes to EXCEPT.LOG.
  InstallStopSignals(&StopFlag());
  CrashHooks crash;
  crash.describe_thread = DescribeCurrentThread;
  crash.after_record = WriteCrashDebugLine;
  InstallCrashHandler(PrivateDataDir() + "EXCEPT.LOG", crash);
  ThreadAltStack main_alt_stack;
  // Locks exist statically; the thread register starts empty.
  ClearThreadRegister();
  // The status block comes before the counters are rebuilt, so that a
  // second instance leaves the running one's data alone.
  Status error;
  switch (g_block.CreateOwned(PrivateDataDir(), &error)) {
    case StatusBlock::OpenResult::kOk:
      break;
    case StatusBlock::OpenResult::kAlreadyActive:
      printf("%s is already active on this workstation.\n", kBanner);
      fflush(stdout);
      return kStartupFailed;
    case StatusBlock::OpenResult::kCreateFailed:
      printf("Error %lu creating shared memory area!\n", static_cast<unsigned long>(error.code()));
      fflush(stdout);
      return kStartupFailed;
    case StatusBlock::OpenResult::kMapFailed:
      printf("Error %lu opening shared memory area!\n", static_cast<unsigned long>(error.code()));
      fflush(stdout);
      return kStartupFailed;
  }
  // Counters, with the queue sizes rebuilt from the files present.
  StartContext context;
  if (!subsystems.Start(StartStep::kBeforeSettings, context)) return kStartupFailed;
  // Global settings, read once here.
  LoadGlobalSettings();
  // The TLS bridge, before the web ports: the TLS port needs its certificate.
  BindTlsBridge();
  Listeners l;
  bool ports_valid = ReadPortKey("WebPort", &l.web_port);
  if (Libraries().tls_server_ready)
    ports_valid = ReadPortKey("WebPortSSL", &l.web_tls_port) && ports_valid;
  if (!ports_valid) {
    g_block.Set(StatusBlock::kWebFailed, 1);
    return kStartupFailed;
  }
  if (l.web_port == 0 && l.web_tls_port == 0) l.web_port = 8800;
  // Protocol libraries; the SMPP one learns the service's callbacks.
  BindProtocolLibraries();
  if (!subsystems.Start(StartStep::kLibrariesBound, context)) return kStartupFailed;
  StartSharedStore();
  StartStatusWriter();
  // Receive flags of the accounts.
  SyncReceiveFlags();
  // Web listeners; without any the service cannot be reached and gives up.
  if (l.web_port) {
    l.web = OpenListenerLogged(l.web_port, kWebBindKey, "Error opening web socket",
                               "Error %lu from socket bind", "Error %lu from socket listen");
    if (l.web < 0)
      return AbandonForWebPort("%s not started, unable to allocate web port %u", l.web_port);
  }
  if (l.web_tls_port) {
    l.web_tls =
        OpenListenerLogged(l.web_tls_port, kWebBindKey, "Error opening SSL socket",
                           "Error %lu from SSL socket bind", "Error %lu from SSL socket listen");
    if (l.web_tls < 0 && l.web < 0)
      return AbandonForWebPort("%s not started, unable to allocate SSL web port %u",
                               l.web_tls_port);
  }
  // The web side answers from here on.
  g_block.Set(StatusBlock::kWebUp, 1);
  if (l.web >= 0)
    DebugLinef("main", "%s Web server started on port number %u", kBanner, l.web_port);
  if (l.web_tls >= 0)
    DebugLinef("main", "SSL Web server started on port number %u", l.web_tls_port);
  // SMPP server listeners, then the started event.
  if (Libraries().Bound(ProtocolLibrary::kPdulink)) OpenSmppListeners(&l);
  ReportStarted(l);
  ReportStartupSummary(SummaryState(l));
  // Routing lists, listener threads, the outbound log, the other threads.
  BuildStartupLists();
  context.ports = {OpenPort{l.web, &WebGate()}, OpenPort{l.web_tls, &WebGate()},
                   OpenPort{l.smpp, &SmppGate()}, OpenPort{l.smpp_tls, &SmppGate()}};
  if (!subsystems.Start(StartStep::kListeners, context)) {
    RequestStop();
    return kStartupFailed;
  }
  OpenOutboundLog();
  if (!subsystems.Start(StartStep::kWorkers, context)) {
    RequestStop();
    return kStartupFailed;
  }
  // Supervision until told to stop, then the shutdown order.
  Supervise(subsystems);
  return Shutdown(&l, subsystems);
}

}  // namespace kel::core
