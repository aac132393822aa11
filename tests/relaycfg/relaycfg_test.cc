// relaycfg controlling a relaysvc that it starts detached (no systemd), its
// rights handling, and its account commands.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/status_block.h"
#include "platform/version.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::testing {
namespace {

class RelaycfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RELAY_HOME", dir_.path().c_str(), 1);
    setenv("RELAYCFG_DETACHED", "yes", 1);
    ServiceProcess files(dir_.path());
    files.WriteFile("RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=" + web_port_.text() + "\r\n");
  }
  void TearDown() override {
    Run({"/Q", "/STOPSMSSERVICE"});
    unsetenv("RELAY_HOME");
    unsetenv("RELAYCFG_DETACHED");
  }
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_RELAYCFG);
    return RunProcess(args, ProcessOptions{200000, 1 << 20, true});
  }
  // relaycfg with `input` as its standard input (not a terminal).
  ProcessResult RunWithInput(const std::string& input, std::vector<std::string> args) {
    std::string input_file = dir_.path() + "/input.txt";
    std::ofstream(input_file) << input;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$INPUT\"",
                                     KEL_RELAYCFG};
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("INPUT", input_file.c_str(), 1);
    ProcessResult r = RunProcess(argv, ProcessOptions{60000, 1 << 20, true});
    unsetenv("INPUT");
    return r;
  }
  bool Running() { return StatusBlock::OwnerRunning(dir_.path()); }
  int Count(const std::string& text) {
    ServiceProcess files(dir_.path());
    std::string out = files.ReadFile("RELAYSVC.OUT");
    int n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
    return n;
  }
  // Whether `password` opens `name` in this data root (in a child process:
  // the user store fixes its data root once per process).
  bool PasswordMatches(const std::string& name, const std::string& password) {
    pid_t pid = fork();
    if (pid == 0) {
      SMSUserHandle h = nullptr;
      SMSUserRecord r{};
      if (!SMSOpenUserFile(&h, US_GENERIC_READ)) _exit(2);
      bool ok =
          SMSFindUserRecord(h, name.c_str(), &r) && SMSUserCheckPassword(&r, password.c_str());
      SMSCloseUserFile(h);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  TempDir dir_;
  ReservedTcpPort web_port_;
};

TEST_F(RelaycfgTest, StartRestartStopThroughTheStatusBlock) {
  ProcessResult start = Run({"-STARTSMSSERVICE"});
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_TRUE(Running());
  // Each switch says what happened and where the gateway runs.
  const std::string where =
      ", in the background, output appended to " + dir_.path() + "RELAYSVC.OUT).\n";
  pid_t pid = StatusBlock::OwnerPid(dir_.path());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(start.output, "Service started (pid " + std::to_string(pid) + where);
  EXPECT_EQ(Run({"/STARTSMSSERVICE"}).output,
            "Service is already running (pid " + std::to_string(pid) + where);

  ProcessResult restart = Run({"/restartsmsservice", "/q"});
  EXPECT_EQ(restart.exit_code, 0);
  EXPECT_EQ(restart.output, "");  // quiet
  EXPECT_TRUE(Running());
  EXPECT_EQ(Count("Shutdown complete!"), 1);
  ServiceProcess files(dir_.path());
  std::string ini = files.ReadFile("RELAYCFG.INI");
  size_t at = ini.find("ConfigurationUpdateTriggerRestart=");
  ASSERT_NE(at, std::string::npos) << ini;
  std::string stamp = ini.substr(at + 34, 14);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

  pid = StatusBlock::OwnerPid(dir_.path());
  ProcessResult stop = Run({"-StopSmsService"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.output, "Service stopped (pid " + std::to_string(pid) + where);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Count("Shutdown complete!"), 2);
  EXPECT_EQ(Run({"/STOPSMSSERVICE"}).output, "Service was not running.\n");
}

// A gateway started by hand in a terminal (./run.sh) and restarted: the
// restart says that the terminal's copy ended and where the new one runs.
TEST_F(RelaycfgTest, RestartOfAForegroundGatewaySaysWhereItNowRuns) {
  if (!RunProcess({"script", "--version"}, 20000).started)
    GTEST_FAIL() << "script (util-linux) is not installed";
  std::string relaysvc = std::filesystem::path(KEL_RELAYCFG).parent_path() / "relaysvc";
  std::string typescript = dir_.path() + "typescript";
  pid_t terminal = fork();
  if (terminal == 0) {
    // script gives relaysvc a pseudo-terminal as its standard output.
    execlp("script", "script", "-qfec", relaysvc.c_str(), typescript.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitUntil([&] { return StatusBlock::OwnerPid(dir_.path()) > 0; }, 20000));
  pid_t foreground = StatusBlock::OwnerPid(dir_.path());
  ProcessResult restart = Run({"/RESTARTSMSSERVICE"});
  int status = 0;
  waitpid(terminal, &status, 0);  // the terminal's copy has ended
  EXPECT_EQ(restart.exit_code, 0);
  pid_t background = StatusBlock::OwnerPid(dir_.path());
  EXPECT_GT(background, 0);
  std::regex expected(
      "Service stopped \\(pid " + std::to_string(foreground) +
      ", in the foreground on (/dev/pts/[0-9]+)\\)\\.\n"
      "Service started \\(pid " +
      std::to_string(background) + ", in the background, output appended to " + dir_.path() +
      "RELAYSVC\\.OUT\\)\\.\n"
      "The copy that ran in the foreground on \\1 has ended; the gateway now runs in the "
      "background instead \\(stop it with /STOPSMSSERVICE\\)\\.\n");
  EXPECT_TRUE(std::regex_match(restart.output, expected)) << restart.output;
  EXPECT_TRUE(Running());
}

// A switch relaycfg does not know ends it with 2 and the usage, before it
// does anything else.
TEST_F(RelaycfgTest, UnknownSwitchesAreRefusedWithTheUsage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"/FOO"}, {"-STARTSMSSERVICES"}, {"/Q", "/STARTSMSSERVICE", "/NOW"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_EQ(r.output.rfind("Unknown switch " + args.back() + "\nSwitches: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("/SETADMINPASSWORD"), std::string::npos) << r.output;
    EXPECT_FALSE(Running());
  }
}

TEST_F(RelaycfgTest, StopWithoutServiceDoesNothingQuietly) {
  ProcessResult stop = Run({"/Q", "/STOPSMSSERVICE"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.output, "");
  EXPECT_FALSE(Running());
  ProcessResult status = Run({});
  EXPECT_NE(status.output.find("not running"), std::string::npos) << status.output;
}

// Run as root, relaycfg starts relaysvc as the owner of the data root, so
// that the service account can still write everything there afterwards.
TEST_F(RelaycfgTest, RootStartsTheServiceAsTheDataRootOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown((dir_.path() + "/RELAYCFG.INI").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(Run({"/STARTSMSSERVICE"}).exit_code, 0);
  ASSERT_TRUE(Running());
  ASSERT_EQ(Run({"/Q", "/RESTARTSMSSERVICE"}).exit_code, 0);
  ASSERT_TRUE(Running());
  Run({"/Q", "/STOPSMSSERVICE"});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    struct stat st;
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << entry.path();
  }
  EXPECT_EQ(Count("Shutdown complete!"), 2);
}

// The supplementary groups of a running process, from /proc.
std::vector<gid_t> ProcessGroups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::vector<gid_t> groups;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream ids(line.substr(7));
    for (gid_t id; ids >> id;) groups.push_back(id);
  }
  return groups;
}

// A relaysvc that relaycfg starts as root without systemd has the unit's
// supplementary group (dialout, for serial modems), whether it runs as the
// data root's owner or stays root; a group this machine lacks is left out
// rather than failing the start. Started by an account other than root,
// relaycfg cannot change groups, and the service keeps the caller's.
TEST_F(RelaycfgTest, StartedServiceGetsTheUnitsSupplementaryGroups) {
  struct group* dialout = getgrnam("dialout");
  std::optional<gid_t> dialout_gid;
  if (dialout != nullptr) dialout_gid = dialout->gr_gid;
  auto start_and_read_groups = [&](uid_t expected_uid) {
    EXPECT_EQ(Run({"/Q", "/STARTSMSSERVICE"}).exit_code, 0);
    pid_t pid = StatusBlock::OwnerPid(dir_.path());
    EXPECT_GT(pid, 0);
    struct stat st;
    EXPECT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, expected_uid);
    std::vector<gid_t> groups = ProcessGroups(pid);
    EXPECT_EQ(Run({"/Q", "/STOPSMSSERVICE"}).exit_code, 0);
    EXPECT_FALSE(Running());
    return groups;
  };
  if (geteuid() != 0) {
    std::vector<gid_t> own = ProcessGroups(getpid());
    EXPECT_EQ(start_and_read_groups(geteuid()), own);
    return;
  }
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    const char* owner;
    uid_t uid;
    gid_t gid;
  } cases[] = {// nobody first: root's run leaves files that nobody could not write
               {"nobody", nobody->pw_uid, nobody->pw_gid},
               {"root", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    ASSERT_EQ(chown(dir_.path().c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chown((dir_.path() + "/RELAYCFG.INI").c_str(), c.uid, c.gid), 0);
    std::vector<gid_t> groups = start_and_read_groups(c.uid);
    bool has_dialout =
        dialout_gid && std::find(groups.begin(), groups.end(), *dialout_gid) != groups.end();
    EXPECT_EQ(has_dialout, dialout_gid.has_value())
        << "groups " << ::testing::PrintToString(groups);
    // The owner keeps its own group; root's groups are not handed to it.
    if (c.uid != 0) {
      EXPECT_NE(std::find(groups.begin(), groups.end(), c.gid), groups.end());
      EXPECT_EQ(std::find(groups.begin(), groups.end(), 0u), groups.end());
    }
  }
}

// Both programs print the project's release number, and --version does
// nothing else.
TEST_F(RelaycfgTest, ProgramsPrintTheReleaseNumber) {
  EXPECT_TRUE(std::regex_match(std::string(kVersion), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  std::string relaysvc = std::filesystem::path(KEL_RELAYCFG).parent_path() / "relaysvc";
  struct Case {
    std::vector<std::string> argv;
    std::string output;
  } cases[] = {
      {{KEL_RELAYCFG, "--version"}, std::string("relaycfg (Kel SMS/MMS Gateway) ") + kVersion},
      {{KEL_RELAYCFG, "/Version"}, std::string("relaycfg (Kel SMS/MMS Gateway) ") + kVersion},
      {{relaysvc, "--version"}, std::string("relaysvc (Kel SMS/MMS Gateway) ") + kVersion},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess(c.argv, ProcessOptions{60000, 1 << 20, true});
    EXPECT_EQ(r.exit_code, 0) << c.argv[1];
    EXPECT_EQ(r.output, c.output + "\n");
  }
  // Nothing was started and the data root was left alone.
  EXPECT_FALSE(Running());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "KEL_RELAYCFG_ShMem"));
}

// Output of a tool run as a test oracle (openssl, curl), standard error
// included.
std::string Tool(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv, ProcessOptions{60000, 1 << 20, true});
  return r.exit_code == 0 ? r.output : "exit " + std::to_string(r.exit_code) + ": " + r.output;
}

// The HTTP status of a GET over TLS that checks the server's certificate
// against `ca` and the host name, reaching `host` at 127.0.0.1.
std::string TlsStatus(const std::string& host, uint16_t port, const std::string& ca) {
  std::string where = host + ":" + std::to_string(port);
  return Tool({"curl", "-s", "--max-time", "20", "--cacert", ca, "--resolve", where + ":127.0.0.1",
               "-o", "/dev/null", "-w", "%{http_code}",
               "https://" + where + "/?PhoneNumber=447700900123&Text=tls"});
}

// The switches make the certificate and key where the TLS web port takes
// them: the port serves the self-signed certificate (checked by curl with it
// as the only CA), and after a signing request the certificate a CA made
// from it, without a restart.
TEST_F(RelaycfgTest, CertificateSwitchesMakeWhatTheTlsWebPortServes) {
  const std::string crt = dir_.path() + "SSLSERVER.CRT", key = dir_.path() + "SSLSERVER.KEY",
                    csr = dir_.path() + "SSLSERVER.CSR";
  ProcessResult made = Run({"/CREATECERTIFICATE", "localhost"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  EXPECT_NE(made.output.find("Self-signed certificate for localhost written to " + crt),
            std::string::npos)
      << made.output;
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Tool({"openssl", "x509", "-in", crt, "-noout", "-subject"}),
            "subject=CN = localhost\n");
  std::string key_public = Tool({"openssl", "pkey", "-in", key, "-pubout"});
  EXPECT_EQ(Tool({"openssl", "x509", "-in", crt, "-noout", "-pubkey"}), key_public);

  ReservedTcpPort tls_port;
  ServiceProcess files(dir_.path());
  files.WriteFile("RELAYCFG.INI", "WebPortSSL=" + tls_port.text() + "\r\n");  // appended
  ASSERT_EQ(Run({"/Q", "/STARTSMSSERVICE"}).exit_code, 0);
  // The start-up summary names the TLS port once it listens.
  ASSERT_TRUE(
      WaitUntil([&] { return Count("TLS on 0.0.0.0:" + tls_port.text() + " ") == 1; }, 30000))
      << files.ReadFile("RELAYSVC.OUT");
  EXPECT_EQ(TlsStatus("localhost", tls_port.port(), crt), "200");

  // A signing request: a new key, the request for it, the old pair kept.
  std::string old_crt = files.ReadFile("SSLSERVER.CRT");
  ProcessResult requested = Run({"/CERTIFICATEREQUEST", "gw.example.net"});
  ASSERT_EQ(requested.exit_code, 0) << requested.output;
  EXPECT_EQ(files.ReadFile("SSLSERVER.CRT.BAK"), old_crt);
  std::string request = Tool({"openssl", "req", "-in", csr, "-noout", "-verify", "-subject"});
  EXPECT_NE(request.find("subject=CN = gw.example.net"), std::string::npos) << request;
  EXPECT_NE(request.find("verify OK"), std::string::npos) << request;
  EXPECT_NE(Tool({"openssl", "req", "-in", csr, "-noout", "-text"}).find("DNS:gw.example.net"),
            std::string::npos);
  std::string new_public = Tool({"openssl", "pkey", "-in", key, "-pubout"});
  EXPECT_NE(new_public, key_public);
  EXPECT_EQ(Tool({"openssl", "req", "-in", csr, "-noout", "-pubkey"}), new_public);

  // A CA of the test's own signs it; its certificate replaces the
  // self-signed one and is served from the next connection.
  const std::string ca_key = dir_.path() + "ca.key", ca_crt = dir_.path() + "ca.crt";
  ASSERT_EQ(
      Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", ca_key, "-out", ca_crt, "-subj", "/CN=Test CA", "-days", "2"})
          .rfind("exit", 0),
      std::string::npos);
  std::string signed_crt = dir_.path() + "signed.crt";
  ASSERT_EQ(Tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                  "-CAcreateserial", "-copy_extensions", "copy", "-days", "2", "-out", signed_crt})
                .rfind("exit", 0),
            std::string::npos);
  ASSERT_EQ(std::rename(signed_crt.c_str(), crt.c_str()), 0);
  EXPECT_EQ(TlsStatus("gw.example.net", tls_port.port(), ca_crt), "200");
  // The self-signed certificate of the first run is no longer served.
  EXPECT_NE(TlsStatus("localhost", tls_port.port(), dir_.path() + "SSLSERVER.CRT.BAK"), "200");

  for (const char* bad : {"a,IP:10.0.0.1", "-x", "bad name", "a..b"}) {
    ProcessResult refused = Run({"/CREATECERTIFICATE", bad});
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_NE(refused.output.find("is no certificate name"), std::string::npos) << refused.output;
  }
}

// Without write access to the data root and without a way to elevate
// (no sudo rule for this account), the rights message is shown and nothing
// starts; /Q hides the message.
TEST_F(RelaycfgTest, MissingRightsShowTheRightsMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto as_nobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KEL_RELAYCFG});
    return RunProcess(args, ProcessOptions{60000, 1 << 20, true});
  };
  ProcessResult start = as_nobody({"/STARTSMSSERVICE"});
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_NE(start.output.find(
                "Administrator rights are required for service installation or modification."),
            std::string::npos)
      << start.output;
  EXPECT_FALSE(Running());
  EXPECT_EQ(as_nobody({"/Q", "/STARTSMSSERVICE"}).output.find("Administrator"), std::string::npos);
  ProcessResult add = as_nobody({"/ADDUSER", "eve"});
  EXPECT_EQ(add.exit_code, 1);
  EXPECT_NE(add.output.find("No write access to the data root"), std::string::npos) << add.output;
}

TEST_F(RelaycfgTest, AccountsAreAddedListedChangedAndDeleted) {
  ProcessResult add = RunWithInput("first-pw\n", {"/ADDUSER", "alice", "FullName=Alice Smith",
                                                  "EnableSmppLogin=Yes", "MessageLimitPerDay=25"});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  EXPECT_EQ(add.output, "Account alice added.\n");
  EXPECT_TRUE(PasswordMatches("alice", "first-pw"));
  EXPECT_FALSE(PasswordMatches("alice", "FIRST-PW"));  // letter case counts
  EXPECT_FALSE(PasswordMatches("alice", "other"));

  ASSERT_EQ(Run({"/MODIFYUSER", "ALICE", "enablewebLogin=No", "WebOptions=177"}).exit_code, 0);
  ProcessResult list = Run({"/LISTUSERS"});
  ASSERT_EQ(list.exit_code, 0);
  std::istringstream lines(list.output);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  EXPECT_EQ(header.substr(0, 40), "UserName\tFullName\tEnableWebLogin\tEnableS");
  EXPECT_EQ(row, "alice\tAlice Smith\tNo\tYes\tNo\tNo\t25\t0\t\t\t\t177\tNo\tNo");

  ProcessResult set = RunWithInput("second-pw\r\n", {"/SETPASSWORD", "alice"});
  ASSERT_EQ(set.exit_code, 0) << set.output;
  EXPECT_TRUE(PasswordMatches("alice", "second-pw"));
  EXPECT_FALSE(PasswordMatches("alice", "first-pw"));

  EXPECT_EQ(Run({"/DELETEUSER", "alice"}).output, "Account alice deleted.\n");
  EXPECT_EQ(Run({"/LISTUSERS"}).output.find("alice"), std::string::npos);
}

// The value of a [RELAYCFG] key as the file now holds it.
std::string IniValue(const std::string& ini, const std::string& key) {
  size_t at = ini.find("\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 2;
  return ini.substr(at, ini.find_first_of("\r\n", at) - at);
}

bool HashMatches(const std::string& hash, const std::string& password) {
  SMSUserRecord r{};
  if (hash.size() >= sizeof r.PasswordHash) return false;
  std::copy(hash.begin(), hash.end(), r.PasswordHash);
  return SMSUserCheckPassword(&r, password.c_str()) != 0;
}

TEST_F(RelaycfgTest, AdministratorPasswordIsSetFromStandardInputAsAHash) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string output;
  } cases[] = {
      {{"/SETADMINPASSWORD"},
       "Adm-Pw77\n",
       1,
       "AdminUser is not set: give the administrator's name after the switch\n"},
      {{"/SETADMINPASSWORD", "admin"}, "", 1, "No password on standard input"},
      {{"/SETADMINPASSWORD", "ad=min"}, "Adm-Pw77\n", 1, "An administrator name of 1 to 50"},
      {{"/SETADMINPASSWORD", "admin"}, "Adm-Pw77\n", 0, "Administrator admin: password set.\n"},
      // The name already set is kept when none is given.
      {{"/SETADMINPASSWORD"}, "Adm-Pw88\r\n", 0, "Administrator admin: password set.\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunWithInput(c.input, c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(dir_.path() + "RELAYCFG.INI", &ini).ok());
  EXPECT_EQ(IniValue(ini, "AdminUser"), "admin");
  std::string stored = IniValue(ini, "AdminPassword");
  EXPECT_EQ(stored.rfind("pbkdf2-sha256-cs$", 0), 0u) << stored;
  EXPECT_TRUE(HashMatches(stored, "Adm-Pw88"));
  EXPECT_FALSE(HashMatches(stored, "Adm-Pw77"));
  EXPECT_EQ(ini.find("Adm-Pw"), std::string::npos) << ini;
}

TEST_F(RelaycfgTest, AccountCommandErrorsAreClearAndChangeNothing) {
  ASSERT_EQ(RunWithInput("pw\n", {"/ADDUSER", "bob"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"/ADDUSER", "bob"}, "pw\n", "Account bob already exists"},
      {{"/MODIFYUSER", "carol", "FullName=C"}, "", "No account named carol"},
      {{"/MODIFYUSER", "bob", "Password=visible"}, "", "A password is never taken"},
      {{"/MODIFYUSER", "bob", "Colour=blue"}, "", "Unknown account setting \"Colour=blue\""},
      {{"/MODIFYUSER", "bob", "MessageLimitPerDay=ten"}, "", "is not a number"},
      {{"/MODIFYUSER", "bob", "WebOptions=300"}, "", "is not a number from 0 to 255"},
      {{"/MODIFYUSER", "bob", "ThrottleSpeed=1234567890"}, "", "is longer than 9 characters"},
      {{"/MODIFYUSER", "bob", "EnableWebLogin=maybe"}, "", "EnableWebLogin=maybe is not Yes or No"},
      {{"/MODIFYUSER", "bob", "MessageLimitPerDay=-5"},
       "",
       "MessageLimitPerDay=-5 is not a number of 0 or more (0: no limit)"},
      {{"/MODIFYUSER", "bob", "ThrottleSpeed=fast"},
       "",
       "ThrottleSpeed=fast is not N, N/M or N/M/K (N messages per M seconds, at most K sessions)"},
      {{"/ADDUSER", "a/b"}, "pw\n", "account name \"a/b\" contains a control character"},
      {{"/SETPASSWORD", "bob"}, "", "No password on standard input"},
      {{"/SETPASSWORD", "bob"}, "\n", "The password is empty"},
      {{"/ADDUSER"}, "pw\n", "An account name of 1 to 50 characters"},
      {{"/ADDUSER", "../x"}, "pw\n", "contains a control character, '/' or '\\'"},
      {{"/DELETEUSER", "nobody-here"}, "", "No account named nobody-here"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunWithInput(c.input, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << r.output;
    // Said once, on one line.
    size_t at = r.output.find(c.error);
    EXPECT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(c.error, at + 1), std::string::npos) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
  EXPECT_TRUE(PasswordMatches("bob", "pw"));
  EXPECT_NE(Run({"/LISTUSERS"}).output.find("bob\t\tYes\tNo\tNo\tNo\t0\t0\t\t\t\t0\tNo\tNo"),
            std::string::npos);
}

}  // namespace
}  // namespace kel::testing
