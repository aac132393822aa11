// relaysvc as a process: single instance per data root, the ways it stops,
// the web-port failure, crash records and the debug log across restarts.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "platform/status_block.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

// Upper bound of 15000 ms (15 seconds) for each start-up wait, exit wait and status-byte poll that
// takes no explicit timeout.
constexpr int kStartMs = 15000;

// True when the process's disposition of `sig` is "ignore" (SigIgn of
// /proc/<pid>/status).
bool Ignores(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Only the line starting with "SigIgn:" is read; its hex mask sets bit sig-1 for an ignored
  // signal, so SIGHUP (1) is tested at bit 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  // If the file cannot be opened (for example, the process has already gone) or has no SigIgn
  // line, the signal counts as not ignored.
  return false;
}

// Fixture whose reserved web ports stay in ports_ for the whole test, so the ports outlive each
// service built on them.
class ServiceTest : public ::testing::Test {
 protected:
  // A service on a web port held for the test; `extra` is appended to [RELAYCFG].
  std::unique_ptr<ServiceProcess> Make(const TempDir& dir, const std::string& extra = "") {
    auto svc = std::make_unique<ServiceProcess>(dir.path());
    // Each call reserves a new port, so two services made in one test get different web ports.
    ports_.push_back(std::make_unique<ReservedTcpPort>());
    // The INI uses CRLF line ends, and extra must end each of its lines with \r\n, as every caller
    // does.
    svc->WriteFile("RELAYCFG.INI",
                   "[RELAYCFG]\r\nWebPort=" + ports_.back()->text() + "\r\n" + extra);
    return svc;
  }

  // Polls the status block under the service's home until the web-up byte reads 1, giving up after
  // kStartMs; returns whether it got there.
  static bool Up(ServiceProcess& svc) {
    return WaitUntil([&] { return StatusBlockByte(svc.home(), StatusBlock::kWebUp) == 1; },
                     kStartMs);
  }

  std::vector<std::unique_ptr<ReservedTcpPort>> ports_;
};

TEST_F(ServiceTest, SecondCopyOnSameRootRefusesAndLeavesFirstAlone) {
  TempDir dir, other;
  auto first = Make(dir);
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(Up(*first)) << first->Output();

  // A second process on the same data root as first, while first is running; it must exit with 255
  // and print the already-active message.
  ServiceProcess second(dir.path());
  second.WriteFile("unused.txt", "");
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.WaitExit(kStartMs), 255);  // -1
  EXPECT_NE(second.Output().find("Kel SMS/MMS Gateway v2009.06.08 is already active on this "
                                 "workstation."),
            std::string::npos);
  EXPECT_TRUE(first->Running());
  // After the refusal, first still runs and the shared status block still shows its web server up.
  EXPECT_EQ(StatusBlockByte(dir.path(), StatusBlock::kWebUp), 1);

  // A service on a different root starts normally beside first, so the refusal applies per data
  // root.
  auto beside = Make(other);
  ASSERT_TRUE(beside->Start());
  EXPECT_TRUE(Up(*beside)) << beside->Output();
  beside->Signal(SIGTERM);
  EXPECT_EQ(beside->WaitExit(kStartMs), 0);
  first->Signal(SIGINT);
  EXPECT_EQ(first->WaitExit(kStartMs), 0);
}

TEST_F(ServiceTest, SignalsStopInOrderButHangupDoesNot) {
  // Repeats the whole check for SIGINT and SIGTERM, each with a new root and service.
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    auto svc = Make(dir);
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(Up(*svc)) << svc->Output();
    // SIGHUP is ignored (discarded on delivery), not handled.
    EXPECT_TRUE(Ignores(svc->pid(), SIGHUP));
    svc->Signal(SIGHUP);
    EXPECT_TRUE(svc->Running());
    svc->Signal(sig);
    EXPECT_EQ(svc->WaitExit(kStartMs), 0);
    std::string out = svc->Output();
    // find returns the first occurrence, so the EXPECT_LT checks below compare where each message
    // first appears.
    size_t initiating = out.find("HandlerRoutine: Initiating shutdown...");
    size_t closing = out.find("main: Shutdown:  Closing log files");
    size_t complete = out.find("Shutdown complete!");
    ASSERT_NE(initiating, std::string::npos) << out;
    ASSERT_NE(closing, std::string::npos) << out;
    ASSERT_NE(complete, std::string::npos) << out;
    EXPECT_LT(initiating, closing);
    EXPECT_LT(closing, complete);
  }
}

TEST_F(ServiceTest, StopByteOfStatusBlockStops) {
  TempDir dir;
  auto svc = Make(dir);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Up(*svc)) << svc->Output();
  // Setting the stop-request byte to 1 is the only stop request here; no signal is sent.
  SetStatusBlockByte(dir.path(), StatusBlock::kStopRequest, 1);
  EXPECT_EQ(svc->WaitExit(kStartMs), 0);
  EXPECT_NE(svc->Output().find("Shutdown complete!"), std::string::npos);
}

TEST_F(ServiceTest, RestartTriggerStopsOnlyOnALaterValue) {
  TempDir dir;
  auto svc = Make(dir, "ConfigurationUpdateTriggerRestart=20090608a\r\n");
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Up(*svc)) << svc->Output();
  // Replaces only the trigger value and keeps the rest of the INI. The new text is written to a
  // temporary file and renamed over RELAYCFG.INI, so the running service never reads a
  // half-written file.
  auto set_trigger = [&](const std::string& value) {
    std::string ini = svc->ReadFile("RELAYCFG.INI");
    size_t at = ini.find("ConfigurationUpdateTriggerRestart=");
    // Make wrote the trigger line, so at is found, and end is the CRLF that closes that line.
    size_t end = ini.find("\r\n", at);
    ini.replace(at, end - at, "ConfigurationUpdateTriggerRestart=" + value);
    std::string tmp = dir / "RELAYCFG.tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    fwrite(ini.data(), 1, ini.size(), f);
    fclose(f);
    rename(tmp.c_str(), (dir / "RELAYCFG.INI").c_str());
  };
  set_trigger("20090101");  // sorts lower
  // The 2.5-second pause gives the service time to notice the change; it must still run after a
  // value that sorts lower.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(svc->Running());
  set_trigger("20090608A");  // same value in other letter case
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(svc->Running());
  set_trigger("20090609");  // later
  // Only a value that sorts after the current one stops it, within 3 seconds and with exit code 0.
  EXPECT_EQ(svc->WaitExit(3000), 0);
  EXPECT_NE(svc->Output().find("main: Restarting for configuration update"), std::string::npos);
}

// Holds a port so that the service cannot listen on it.
class PortBlocker {
 public:
  // Binding to port 0 lets the kernel pick a free port. Listening keeps it busy, and getsockname
  // reads the chosen number back for the config.
  PortBlocker() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortBlocker() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

TEST_F(ServiceTest, UnusableWebPortFailsStartWithOneDailyEvent) {
  TempDir dir;
  PortBlocker blocker;
  // The config names the blocked port and an alert recipient, so the failure queues an alert mail
  // that is counted below.
  std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(blocker.port()) +
                    "\r\nAlertEMailRecip=ops@example.com\r\n";
  ServiceProcess svc(dir.path());
  svc.WriteFile("RELAYCFG.INI", ini);
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(WaitUntil([&] { return StatusBlockByte(dir.path(), StatusBlock::kWebFailed) == 1; },
                        kStartMs));
  // The process waits 30 seconds before it gives up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(svc.Running());
  // 45 seconds covers the 30-second wait plus margin; the failed start exits with 255.
  EXPECT_EQ(svc.WaitExit(45000), 255);
  EXPECT_NE(svc.Output().find("Error"), std::string::npos);
  EXPECT_TRUE(svc.FileExists("SOCKET.ERR"));

  // A second failing start on the same day raises no second event (one mail).
  ServiceProcess again(dir.path());
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(WaitUntil([&] { return StatusBlockByte(dir.path(), StatusBlock::kWebFailed) == 1; },
                        kStartMs));
  again.Signal(SIGTERM);  // cut the 30-second wait short
  EXPECT_EQ(again.WaitExit(kStartMs), 255);
  std::vector<std::string> mails;
  // Exactly one file whose name contains .RFC in MMSCOUT shows that the second failure on the same
  // day queued no second mail.
  DIR* d = opendir((dir / "MMSCOUT").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).find(".RFC") != std::string::npos) mails.push_back(e->d_name);
  closedir(d);
  ASSERT_EQ(mails.size(), 1u);
  // svc and again share the root, so svc's ReadFile reaches the mail whichever run wrote it.
  std::string mail = svc.ReadFile("MMSCOUT/" + mails[0]);
  EXPECT_NE(mail.find("Subject:  KelSMS Alert - ERROR\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Kel SMS/MMS Gateway v2009.06.08 not started, unable to allocate web port " +
                      std::to_string(blocker.port())),
            std::string::npos)
      << mail;
}

int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // Each search restarts one character past the previous hit, so overlapping matches count: "aa"
  // in "aaa" gives 2.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(ServiceTest, FaultInWorkerThreadWritesOneCrashRecord) {
  // One fault and then two faults; either way, EXCEPT.LOG must hold exactly one record.
  for (int faults : {1, 2}) {
    TempDir dir;
    auto svc = Make(dir);
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(Up(*svc)) << svc->Output();
    // A thread started by a listener carries the listener's name until it
    // names itself, so the set is taken only once it holds still.
    auto named = [&] {
      std::vector<pid_t> found = svc->ThreadsNamed("ThreadScanAlert");
      auto listeners = svc->ThreadsNamed("ThreadListenFor");
      found.insert(found.end(), listeners.begin(), listeners.end());
      return found;
    };
    std::vector<pid_t> workers;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::vector<pid_t> before = named();
          usleep(300 * 1000);
          workers = named();
          // Two snapshots taken 300 ms apart must be equal and hold at least two threads, so
          // workers[0] and workers[1] exist and have settled their names.
          return workers.size() >= 2 && workers == before;
        },
        kStartMs));
    // tgkill aims SIGSEGV at one thread of the service rather than the whole process; with
    // faults=2, two different threads each get one.
    for (int i = 0; i < faults; ++i) syscall(SYS_tgkill, svc->pid(), workers[i], SIGSEGV);
    // Exit code 177 is expected whether one or two threads faulted.
    EXPECT_EQ(svc->WaitExit(kStartMs), 177);  // 45233
    std::string record = svc->ReadFile("EXCEPT.LOG");
    EXPECT_EQ(CountOccurrences(record, "Exception occurred in thread #"), 1) << record;
    EXPECT_EQ(CountOccurrences(record, "-------\r\n"), 1) << record;
    EXPECT_NE(record.find("Thread Description:  Thread"), std::string::npos) << record;
  }
}

TEST_F(ServiceTest, DebugLogLinesAndRotationAtEachStart) {
  TempDir dir;
  auto svc = Make(dir, "Debug=Yes\r\n");
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Up(*svc)) << svc->Output();
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->WaitExit(kStartMs), 0);
  // Read after the first run has stopped, to compare with the backup that the second start makes.
  std::string first_log = svc->ReadFile("SMSDEBUG.LOG");
  // "12:34:56:789 [0] main:  ..." - main itself is not a registered thread.
  ASSERT_GE(first_log.size(), 20u);
  // Checks fixed positions of the leading time stamp, as in the example above: a digit at 0,
  // colons at 2, 5 and 8, a space at 12 and '[' at 13.
  EXPECT_TRUE(isdigit(first_log[0]) && first_log[2] == ':' && first_log[5] == ':' &&
              first_log[8] == ':' && first_log[12] == ' ' && first_log[13] == '[')
      << first_log.substr(0, 40);
  EXPECT_NE(first_log.find("] main:  Kel SMS/MMS Gateway v2009.06.08 Web server started on port "
                           "number "),
            std::string::npos);
  EXPECT_NE(first_log.find("\r\n"), std::string::npos);

  ServiceProcess again(dir.path());
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(Up(again));
  again.Signal(SIGTERM);
  ASSERT_EQ(again.WaitExit(kStartMs), 0);
  // The second start keeps the previous log as SMSDEBUG.BAK, byte for byte.
  EXPECT_EQ(again.ReadFile("SMSDEBUG.BAK"), first_log);
}

TEST_F(ServiceTest, WapPushDatagramBecomesInboundMessage) {
  // Another process may take the chosen UDP port before the service binds
  // it; the service then says so, and it is started again on another port.
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<ServiceProcess> svc;
  uint16_t port = 0;
  // Up to five attempts, each with a new root and a newly chosen UDP port. The loop stops at the
  // first run whose output reports the listener active.
  for (int attempt = 0; attempt < 5; ++attempt) {
    dir = std::make_unique<TempDir>();
    port = FreeUdpPort();
    svc =
        Make(*dir, "ListenMMSNotificationIP=Yes\r\nMMSNotificationIPPort=" + std::to_string(port) +
                       "\r\n");
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(Up(*svc)) << svc->Output();
    // Waits for either the success or the bind-failure message, so a failed bind is retried
    // without waiting out the full timeout.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::string out = svc->Output();
          return out.find("Listen for MMS Notifications over IP active") != std::string::npos ||
                 out.find("binding to UDP Server socket") != std::string::npos;
        },
        kStartMs))
        << svc->Output();
    if (svc->Output().find("Listen for MMS Notifications over IP active") != std::string::npos)
      break;
    // A run whose bind failed is stopped cleanly before the next attempt replaces dir and svc.
    svc->Signal(SIGTERM);
    ASSERT_EQ(svc->WaitExit(kStartMs), 0);
  }
  // If all five attempts failed, svc is the last of them, and this assertion stops the test.
  ASSERT_NE(svc->Output().find("Listen for MMS Notifications over IP active"), std::string::npos)
      << svc->Output();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char datagram[] = "\x01\x06\x04\xBE\xAF";
  // Only 5 bytes are sent, leaving out the array's terminating NUL; the stored Data below is those
  // bytes in hex.
  ASSERT_EQ(sendto(fd, datagram, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  sendto(fd, datagram, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);  // empty: ignored
  close(fd);
  // The stored ".in" file, or the ".SMS" copy of the same bytes that inbound
  // processing keeps in "KEPT/" once it has taken the file (nothing else
  // wants it).
  std::string found;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Both directories are scanned on each poll; a later match overwrites found, so the last
        // match seen is read.
        for (const char* sub : {"SMS-IN/", "SMS-IN/KEPT/"}) {
          DIR* d = opendir((*dir / sub).c_str());
          if (!d) continue;
          while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && (name.compare(name.size() - 3, 3, ".in") == 0 ||
                                    name.compare(name.size() - 4, 4, ".SMS") == 0))
              found = sub + name;
          }
          closedir(d);
        }
        // The poll ends as soon as either directory holds a matching file.
        return !found.empty();
      },
      kStartMs));
  EXPECT_EQ(svc->ReadFile(found),
            "[SMS-IN]\r\nSender=IPNotify\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=010604BEAF\r\n");
  EXPECT_NE(svc->Output().find("ProcessWAPPushPacket: Received 5 bytes WAP Push from 127.0.0.1"),
            std::string::npos);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->WaitExit(kStartMs), 0);
}

}  // namespace
}  // namespace kel::testing
