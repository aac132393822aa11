// The session loop every connection kind shares, driven by a session driver
// of a made-up kind: the order of the driver's calls, the failure reports in
// the kind's own texts, logout only after a clean session, and TLS that never
// falls back to plain TCP.
#include "service/connections/session_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "service/connections/config_view.h"
#include "service/connections/status_file.h"
#include "tests/connections/fake_driver.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

using testing::Pop;

constexpr LinkTexts kFakeTexts = {
    .library_missing = "FAKE Failure -- Support library did not initialize",
    .socket_error = "FAKE Failure -- General Socket Error",
    .local_bind_failed = "FAKE Failure -- Unable to bind to local FAKE port %u",
    .local_bound = "Debug:  FAKE local port bound to %u",
    .connect_failed = "FAKE Failure -- Unable to connect to FAKE server at %s:%u",
    .tls_failed = "FAKE Failure -- Unable to negotiate TLS with FAKE server at %s:%u",
    .login_failed = "FAKE Failure -- Unable to login to FAKE server:  ",
    .connected = "FAKE connection OK",
};

// Results come from queues (0 once empty); Serve ends the session with a
// link error while `link_losses` lasts, then raises the restart flag. After
// `max_attempts` connection attempts the next one raises the restart flag.
class FakeKind : public SessionDriver {
 public:
  // `state_` is the fixture's own ConnectionState. Raising `restart` or `link_error` on it is how
  // the fake ends a session or the whole loop.
  explicit FakeKind(ConnectionState* state) : state_(state) {}

  LinkTarget target;
  bool available = true;
  // A nonzero result fails that attempt: login 7 or connect -1 makes the loop Drop the link and
  // try again, as the expected call lists show.
  std::deque<int32_t> connect_results, login_results;
  int link_losses = 0;
  int max_attempts = 10;
  LinkRole link_role = LinkRole::kPrimary;
  std::vector<std::string> calls;
  // One snapshot of the status file is taken at the start of each attempt, so entry [1] shows what
  // the first attempt left behind. It is mutable because LibraryAvailable is const.
  mutable std::vector<std::string> status_at_attempt;  // status file text

  const LinkTexts& texts() const override { return kFakeTexts; }
  LinkTarget Target() const override { return target; }
  LinkRole role() const override { return link_role; }
  // The check runs before `attempts_` is incremented. With `max_attempts` 2, calls one and two
  // return `available`, and the third raises restart and returns false, so the loop stops before a
  // third Connect.
  bool LibraryAvailable() const override {
    status_at_attempt.push_back(ReadConnectionStatus(state_->name));
    if (attempts_++ >= max_attempts) {
      state_->restart = true;
      return false;
    }
    return available;
  }
  void Begin() override { calls.push_back("Begin"); }
  void End() override { calls.push_back("End"); }
  int32_t Connect(const Link& link, const std::string&, uint32_t) override {
    // The label tells whether the link already had a socket when Connect ran: the Tcp targets
    // below expect "Connect(socket)", the kOwn ones plain "Connect".
    calls.push_back(link.socket >= 0 ? "Connect(socket)" : "Connect");
    return Pop(connect_results);
  }
  int32_t Login(const Link&) override {
    calls.push_back("Login");
    return Pop(login_results);
  }
  void Connected(const Link&) override { calls.push_back("Connected"); }
  // With `link_losses` 1, the first Serve flags a link error, so the loop drops without Logout and
  // reconnects. The second Serve raises restart, which leads to Logout, Drop and End.
  void Serve(const Link&) override {
    calls.push_back("Serve");
    if (link_losses-- > 0)
      state_->link_error = true;
    else
      state_->restart = true;
  }
  void Logout(const Link&) override { calls.push_back("Logout"); }
  void Drop(const Link&) override { calls.push_back("Drop"); }
  std::string ErrorText(int32_t code) const override {
    return "Fake error " + std::to_string(code);
  }

  // These are overrides the session loop tests never check; each returns a fixed value.
  core::ConnectionKind protocol() const override { return core::ConnectionKind::kUcp; }
  std::string_view route_name() const override { return ""; }
  bool Submit(QueuedMessage*) override { return false; }
  void ReloadCheck() override {}

 private:
  ConnectionState* state_;
  mutable int attempts_ = 0;
};

class SessionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is written before `ReadRunTimeSettings` below, so the settings that call reads
    // include it.
    ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", "InitRetryDelay", "0"));
    // The name keys the status file. TearDown clears it so that no status carries over into the
    // next test.
    state_.name = "FAKE - 127.0.0.1:9";
    state_.ReadRunTimeSettings();
    fake_.target.transport = LinkTransport::kOwn;
    fake_.target.host = "127.0.0.1";
    fake_.target.port = 9;
  }
  void TearDown() override { ClearConnectionStatus(state_.name); }

  // Members are built in declaration order. `state_` needs `config_`, and `fake_` needs `&state_`,
  // so this order must stay.
  IniConfigView config_;
  ConnectionState state_{config_, 1};
  FakeKind fake_{&state_};
};

// Trace: the first attempt connects (empty queue gives 0) but login returns 7, so Drop follows.
// The second login gets 0 and serves. Serve raises restart, so only two status snapshots exist.
TEST_F(SessionLoopTest, FailedLoginIsReportedInTheKindsTextsAndTheNextAttemptServes) {
  fake_.login_results = {7};
  RunSessionLoop(state_, fake_);
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"Begin", "Connect", "Login", "Drop", "Connect", "Login",
                                      "Connected", "Serve", "Logout", "Drop", "End"}));
  ASSERT_EQ(fake_.status_at_attempt.size(), 2u);
  EXPECT_EQ(fake_.status_at_attempt[0], "");
  EXPECT_EQ(fake_.status_at_attempt[1],
            "FAKE Failure -- Unable to login to FAKE server:  Fake error 7");
  EXPECT_EQ(ReadConnectionStatus(state_.name), "");  // cleared by the good login
  EXPECT_EQ(state_.failures, 0u);
}

// A lost link is dropped without Logout and the loop reconnects. Only the restart-ended session
// logs out.
TEST_F(SessionLoopTest, LostLinkIsNotLoggedOutButACleanEndIs) {
  fake_.link_losses = 1;
  RunSessionLoop(state_, fake_);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"Begin", "Connect", "Login", "Connected",
                                                   "Serve", "Drop", "Connect", "Login", "Connected",
                                                   "Serve", "Logout", "Drop", "End"}));
}

// A second link beside the connection's own: its failures and successes
// speak only for itself.
TEST_F(SessionLoopTest, CompanionLinkLeavesTheStatusFileAlone) {
  // The status is written before the loop runs. A companion link's failed login and its later good
  // login must both leave this text unchanged.
  WriteConnectionStatus(state_.name, "own link down");
  fake_.link_role = LinkRole::kCompanion;
  fake_.login_results = {7};
  RunSessionLoop(state_, fake_);
  EXPECT_EQ(fake_.status_at_attempt, (std::vector<std::string>{"own link down", "own link down"}));
  EXPECT_EQ(ReadConnectionStatus(state_.name), "own link down");
  EXPECT_EQ(fake_.calls.back(), "End");
}

// `expected_status` is compared with the second snapshot, i.e. what the first attempt wrote.
struct FailureCase {
  const char* name;
  LinkTarget target;
  bool available;
  int32_t connect_result;
  std::string expected_status;              // after the first attempt
  std::vector<std::string> expected_calls;  // of two attempts
};

class SessionLoopFailureTest : public SessionLoopTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SessionLoopFailureTest, EachStageReportsItsOwnText) {
  const FailureCase& c = GetParam();
  fake_.target = c.target;
  fake_.available = c.available;
  fake_.connect_results = {c.connect_result};
  // At most two attempts run: the third library check raises restart. In the Connect case the
  // second connect gets 0 from the emptied queue and serves normally.
  fake_.max_attempts = 2;
  RunSessionLoop(state_, fake_);
  ASSERT_GE(fake_.status_at_attempt.size(), 2u);
  EXPECT_EQ(fake_.status_at_attempt[1], c.expected_status);
  EXPECT_EQ(fake_.calls, c.expected_calls);
}

// `transport` keeps its default here. `local_bind` is set only when an address is given, and
// `local_port` 0 shows as "port 0" in the bind failure text. The host is reported verbatim,
// including "#2".
LinkTarget Tcp(std::string local_address, bool tls) {
  LinkTarget t;
  t.host = "smsc.example#2";
  t.port = 2775;
  t.local_bind = !local_address.empty();
  t.local_address = std::move(local_address);
  t.local_port = 0;
  t.tls = tls;
  return t;
}

LinkTarget Own() {
  LinkTarget t;
  t.transport = LinkTransport::kOwn;
  t.host = "10.0.0.1";
  t.port = 80;
  return t;
}

// Each case is named by its `name` field, so every name must be unique and usable in a test name.
INSTANTIATE_TEST_SUITE_P(
    Stages, SessionLoopFailureTest,
    ::testing::Values(
        FailureCase{"NoLibrary",
                    Own(),
                    false,
                    0,
                    "FAKE Failure -- Support library did not initialize",
                    {"Begin", "End"}},
        // 192.0.2.1 (TEST-NET-1) is never an address of this host.
        FailureCase{"LocalBind",
                    Tcp("192.0.2.1", false),
                    true,
                    0,
                    "FAKE Failure -- Unable to bind to local FAKE port 0",
                    {"Begin", "End"}},
        FailureCase{"Connect",
                    Own(),
                    true,
                    -1,
                    "FAKE Failure -- Unable to connect to FAKE server at 10.0.0.1:80",
                    {"Begin", "Connect", "Drop", "Connect", "Login", "Connected", "Serve", "Logout",
                     "Drop", "End"}},
        // No TLS library in this process: the link fails before any login
        // could cross in clear.
        FailureCase{
            "TlsWithoutLibrary",
            Tcp("", true),
            true,
            0,
            "FAKE Failure -- Unable to negotiate TLS with FAKE server at smsc.example#2:2775",
            {"Begin", "Connect(socket)", "Drop", "Connect(socket)", "Drop", "End"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kel::connections
