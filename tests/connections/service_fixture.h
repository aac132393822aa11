// The fixture of the tests that run relaysvc against the fake SMSC of the
// npm package "smpp": a data root, the SMSC, message files dropped into the
// queue the way producers do (written whole, then linked in), and readers
// for what the queue, the logs and the alert mails say afterwards.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {

using Clock = std::chrono::steady_clock;

inline std::string Conn(int port) { return "SMPP - 127.0.0.1:" + std::to_string(port); }

// The connection status file of a connection under the data root.
inline std::string StatusFileName(std::string name) {
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\') c = '-';
  return name + ".ERR";
}

class ServiceInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
  }
  void TearDown() override {
    // A sanitizer build of the service reports its findings on its output.
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }

  const std::string& home() const { return tmp_.path(); }
  std::string Queue() const { return home() + "Q/"; }

  // An SMSC on a port held for the rest of the test process, so that one
  // taken down and started again finds its port still free.
  std::unique_ptr<FakeSmsc> Smsc(FakeSmscConfig config = {}) {
    if (config.port == 0) config.port = HeldTcpPort();
    std::string error;
    std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), config, &error);
    EXPECT_TRUE(smsc) << error;
    return smsc;
  }

  // RELAYCFG.INI, replaced as a whole (the service sees the edit at once).
  void WriteIni(const std::string& body) {
    std::string text = "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) + "\r\n" + body;
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", text).ok());
  }

  void StartService(int connections) {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(svc_->Output(), "SMPP connection OK") >= connections; }, 20000))
        << svc_->Output();
  }
  void StopService() {
    svc_->Signal(SIGTERM);
    EXPECT_EQ(svc_->WaitExit(30000), 0);
  }

  // Publishes a message file the way producers do; returns its path.
  std::string Publish(const std::string& name, const std::string& body) {
    std::string path = Queue() + name;
    EXPECT_EQ(fs::PublishNew(path, body), fs::PublishResult::kPublished) << path;
    return path;
  }
  static std::string Text(const std::string& to, const std::string& text,
                          const std::string& extra = "") {
    return "[SMS]\r\nPhoneNumber=" + to + "\r\nData=" + text + "\r\n" + extra;
  }
  bool Gone(const std::vector<std::string>& paths, int timeout_ms = 20000) {
    return WaitUntil(
        [&] {
          for (const std::string& p : paths)
            if (fs::Exists(p)) return false;
          return true;
        },
        timeout_ms);
  }

  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
  std::string Read(const std::string& name) const {
    std::string text;
    (void)fs::ReadFile(home() + name, &text);
    return text;
  }
  // Every daily outbound log in date order (a run may cross midnight).
  std::string OutLog() const {
    std::vector<std::string> names;
    (void)fs::ListDir(home(), "SMSOUT-*.LOG", fs::EntryKind::kFile, &names);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += Read(name);
    return text;
  }
  std::vector<std::string> OutLines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(OutLog());
    std::string line;
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  // The lines once `count` of them are there (a file goes before its log
  // line is written), or what there is after five seconds.
  std::vector<std::string> OutLinesWhen(const std::string& needle, size_t count) const {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
          lines = OutLines(needle);
          return lines.size() >= count;
        },
        5000);
    return lines;
  }
  // Alert mails (the event log's copy) that hold `text`.
  int Alerts(const std::string& text) const {
    std::vector<std::string> names;
    (void)fs::ListDir(home() + "MMSCOUT/", "*.RFC", fs::EntryKind::kFile, &names);
    int n = 0;
    for (const std::string& name : names)
      if (Read("MMSCOUT/" + name).find(text) != std::string::npos) ++n;
    return n;
  }
  static std::vector<std::string> Destinations(const FakeSmsc& smsc) {
    std::vector<std::string> out;
    for (const JsonValue& r : smsc.RecordsOf("submit_sm"))
      out.push_back(r["fields"]["destination_addr"].str());
    return out;
  }

  TempDir tmp_;
  TempDir smsc_dir_;
  ReservedTcpPort reserved_web_port_;
  uint16_t web_port_ = reserved_web_port_.port();
  std::unique_ptr<ServiceProcess> svc_;
};

}  // namespace kel::testing
