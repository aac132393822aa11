// The send cycle of one SMPP connection, against a fast local SMSC (the SMPP
// library's benchmark sink).
//
// BM_Drain20000 publishes 20,000 message files into the queue (untimed) and
// runs the connection's session until the queue is empty; items_per_second
// is messages per second through one link. Its argument is "WindowSize": 0
// is the synchronous cycle (one submit at a time), 100 the windowed cycle
// with its companion thread. The other benchmarks take one
// step of the cycle apart, per message:
//   Scan      listing the queue and walking its names
//   Claim     open, exclusive flock and link check of a message file
//   Route     route selection and the long-message lock decision
//   Load      reading and parsing the claimed file
//   Submit    the library's submit_sm round trip to the sink
//   Complete  removing the file, the counters and the outbound log line
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/pdulink/smpp_sink.h"
#include "platform/files.h"
#include "service/connections/config_view.h"
#include "service/connections/long_message_lock.h"
#include "service/connections/outcome.h"
#include "service/connections/route_check.h"
#include "service/connections/smpp_calls.h"
#include "service/connections/smpp_session.h"
#include "service/core/bindings.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_files.h"
#include "service/queue/queue_walk.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr int kMessages = 20000;
using Clock = std::chrono::steady_clock;

// A fresh data root with the INI files registered, for the whole run.
struct DataRoot {
  DataRoot() {
    char templ[] = "/tmp/kel-conn-bench-XXXXXX";
    if (const char* made = mkdtemp(templ)) dir = std::string(made) + "/";
    setenv("RELAY_HOME", dir.c_str(), 1);
    SMSIniSetFilename((dir + "RELAYCFG.INI").c_str());
    MMSCIniSetFilename((dir + "MMSC.INI").c_str());
  }
  ~DataRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

DataRoot& Root() {
  static DataRoot root;
  return root;
}

bench::SmppSink& Sink() {
  static bench::SmppSink sink;
  return sink;
}

std::string ConnectionName() { return "SMPP - 127.0.0.1:" + std::to_string(Sink().port()); }
std::string QueueRoot() { return Root().dir + "Q/"; }

// Binds libpdulink.so the way start-up does.
bool BindSmppLibrary() {
  static bool bound = [] {
    core::BindProtocolLibraries();
    return core::Libraries().Bound(core::ProtocolLibrary::kPdulink);
  }();
  return bound;
}

void Configure() {
  (void)Root();
  userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", "QDir", QueueRoot());
  userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", "Modem1", ConnectionName());
  (void)fs::MakeDirs(QueueRoot());
}

std::string Body(int i) {
  return "[SMS]\r\nPhoneNumber=+4477009" + std::to_string(10000 + i) +
         "\r\nSender=Kel\r\nSubmitUser=bench\r\nData=Your code is " + std::to_string(100000 + i) +
         ".\r\n";
}

std::vector<std::string> Publish(int count) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    paths.push_back(queue::CreateMessageFile(QueueRoot(), "req", Body(i)));
  return paths;
}

// Standard output takes a debug line per message; it goes to /dev/null
// while a timed part runs, as a service's output would go to its journal.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(1)) {
    fflush(stdout);
    UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    dup2(null.get(), 1);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_.get(), 1);
  }

 private:
  UniqueFd saved_;
};

// The real SMPP driver, ending the session once the queue is empty.
class DrainingDriver : public SmppCalls {
 public:
  DrainingDriver(ConnectionState* state) : real_(MakePdulinkCalls()), state_(state) {}
  bool Available() const override { return real_->Available(); }
  bool HasAsyncSubmit() const override { return real_->HasAsyncSubmit(); }
  void SetReceiveCallback(SMPPReceiveMessageCallback cb) override { real_->SetReceiveCallback(cb); }
  int32_t Connect(const SmppLink& l, const std::string& h, uint32_t p) override {
    return real_->Connect(l, h, p);
  }
  int32_t Bind(const SmppLink& l, const BindRequest& r) override { return real_->Bind(l, r); }
  int32_t Submit(const SmppLink& l, SubmitRequest* r) override {
    ++submits;
    return real_->Submit(l, r);
  }
  int32_t SubmitAsync(const SmppLink& l, SubmitRequest* r, SMPPAsyncSubmitEntry* e) override {
    ++submits;
    return real_->SubmitAsync(l, r, e);
  }
  bool CheckLink(const SmppLink& l) override { return real_->CheckLink(l); }
  bool Yield(const SmppLink& l, uint32_t wait) override {
    if (state_->sent_in_pass == 0) state_->restart = true;  // a pass found nothing left
    return real_->Yield(l, 0);
    (void)wait;
  }
  int32_t EnquireLink(const SmppLink& l) override { return real_->EnquireLink(l); }
  int32_t Unbind(const SmppLink& l) override { return real_->Unbind(l); }
  std::string ErrorText(int32_t code) const override { return real_->ErrorText(code); }
  int submits = 0;

 private:
  std::unique_ptr<SmppCalls> real_;
  ConnectionState* state_;
};

void BM_Drain20000(benchmark::State& state) {
  Configure();
  if (Sink().port() == 0 || !BindSmppLibrary()) {
    state.SkipWithError("no sink or no libpdulink.so");
    return;
  }
  userstore::IniSet(userstore::IniFile::kMain, ConnectionName(), "WindowSize",
                    std::to_string(state.range(0)));
  IniConfigView config;
  int64_t sent = 0;
  for (auto _ : state) {
    Publish(kMessages);
    ConnectionState conn(config, 1);
    conn.name = ConnectionName();
    conn.kind = core::ConnectionKind::kSmpp;
    conn.ReadRunTimeSettings();
    DrainingDriver driver(&conn);
    auto start = Clock::now();
    {
      QuietStdout quiet;
      SmppSession session(conn, driver);
      RunSessionLoop(conn, session);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    sent += driver.submits;
    if (queue::CountQueueFiles(QueueRoot(), "*.REQ") != 0) state.SkipWithError("queue not drained");
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_Drain20000)
    ->ArgName("window")
    ->Arg(0)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- The steps one by one -----------------------------------------------------------

// Runs `step` once per queued file with the timer around the step only.
template <typename Prepare, typename Step>
void PerFile(benchmark::State& state, Prepare prepare, Step step) {
  Configure();
  for (auto _ : state) {
    std::vector<std::string> paths = Publish(kMessages / 4);
    auto items = prepare(paths);
    auto start = Clock::now();
    for (auto& item : items) step(item);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (const std::string& p : paths) ::unlink(p.c_str());
    state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(paths.size()));
  }
}

void BM_Scan(benchmark::State& state) {
  PerFile(
      state, [](std::vector<std::string>& paths) { return std::vector<int>{int(paths.size())}; },
      [](int) {
        queue::QueueWalk walk;
        (void)walk.Open(QueueRoot(), "*.REQ");
        std::string name;
        while (walk.Next(&name)) benchmark::DoNotOptimize(name);
      });
}
BENCHMARK(BM_Scan)->UseManualTime()->Iterations(5);

void BM_Claim(benchmark::State& state) {
  PerFile(
      state, [](std::vector<std::string>& paths) { return paths; },
      [](const std::string& path) {
        fs::ClaimedFile file;
        benchmark::DoNotOptimize(fs::ClaimedFile::Claim(path, &file));
      });
}
BENCHMARK(BM_Claim)->UseManualTime()->Iterations(5);

void BM_Load(benchmark::State& state) {
  PerFile(
      state,
      [](std::vector<std::string>& paths) {
        std::vector<fs::ClaimedFile> files(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) (void)fs::ClaimedFile::Claim(paths[i], &files[i]);
        return files;
      },
      [](fs::ClaimedFile& file) { benchmark::DoNotOptimize(queue::LoadSMSMessage(file)); });
}
BENCHMARK(BM_Load)->UseManualTime()->Iterations(5);

void BM_Route(benchmark::State& state) {
  Configure();
  IniConfigView config;
  std::string name = ConnectionName();
  std::string queue_root = QueueRoot();
  int i = 0;
  for (auto _ : state) {
    std::string to = "+4477009" + std::to_string(10000 + (i++ % kMessages));
    RouteMessage m{"bench", "Kel", to, "", false};
    bool no_connection = false;
    benchmark::DoNotOptimize(RouteCheck(config, m, name, &no_connection));
    LongMessageLock lock;
    benchmark::DoNotOptimize(lock.Acquire(queue_root, "00001234.req", name, false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Route)->UseRealTime();

void BM_Submit(benchmark::State& state) {
  Configure();
  if (Sink().port() == 0 || !BindSmppLibrary()) {
    state.SkipWithError("no sink or no libpdulink.so");
    return;
  }
  std::unique_ptr<SmppCalls> driver = MakePdulinkCalls();
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SmppLink link{socket.get(), nullptr, ConnectionName(), 0x34};
  BindRequest bind;
  if (driver->Connect(link, "127.0.0.1", Sink().port()) != 0 || driver->Bind(link, bind) != 0) {
    state.SkipWithError("cannot bind to the sink");
    return;
  }
  for (auto _ : state) {
    SubmitRequest r;
    r.sender = "Kel";
    r.recipient = "+447700910000";
    r.content.data = "Your code is 100000.";
    r.local_id = "00001234";
    r.extra_parms = "LocalUser=bench";
    if (driver->Submit(link, &r) != 0) {
      state.SkipWithError("submit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Submit)->UseRealTime();

void BM_Complete(benchmark::State& state) {
  IniConfigView config;
  ConnectionState conn(config, 1);
  conn.name = ConnectionName();
  PerFile(
      state,
      [](std::vector<std::string>& paths) {
        std::vector<QueuedMessage> messages(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
          QueuedMessage& m = messages[i];
          m.path = paths[i];
          m.name = std::string(fs::BaseName(paths[i]));
          (void)fs::ClaimedFile::Claim(paths[i], &m.file);
          m.message = queue::LoadSMSMessage(m.file);
        }
        return messages;
      },
      [&](QueuedMessage& m) { RecordSuccess(conn, &m, "Kel", "SINK0001"); });
}
BENCHMARK(BM_Complete)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace kel::connections

BENCHMARK_MAIN();
