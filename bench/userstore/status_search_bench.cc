// Speed of the administration site's message search over a million status
// records in MSGID.DB, through libuserstore.so as the gateway uses it: a
// phone number, a number prefix, an account, a status with a time range, and
// the newest page of everything. The records are written once, in batches
// as the status writer stores them, into a fresh temporary data root.
//
// Usage: status_search_bench [--records=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "userstore/status_store.h"
#include "userstore/userstore.h"

namespace {

// Record i is submitted at kStart + i, one per second, so a range of N seconds spans about N
// records.
constexpr int64_t kStart = 1700000000;
constexpr const char* kStates[] = {"delivered", "sent", "failed", "queued", "undeliverable"};
long g_records = 1000000;

std::string Number(long i) {
  char text[32];
  // 7919 shares no factor with 10^8, so every i below 10^8 gives a distinct eight-digit number; i
  // = 3 gives 23757, which becomes "+447700023757".
  std::snprintf(text, sizeof text, "+4477%08ld", (i * 7919) % 100000000);
  return text;
}

void Fill() {
  auto begin = std::chrono::steady_clock::now();
  std::vector<userstore::StatusRecord> batch, now;
  for (long i = 0; i < g_records; ++i) {
    userstore::StatusRecord r;
    r.id = "ID" + std::to_string(1000000000 + i);
    r.account = "account" + std::to_string(i % 50);
    r.recipient = Number(i);
    // One record in ten has a phone-number sender; the rest all share "Shop".
    r.sender = i % 10 == 0 ? Number(i + 1) : "Shop";
    r.state = kStates[i % 5];
    r.submitted_at = kStart + i;
    r.connection = "SMPP - Operator";
    r.smsc_message_id = std::to_string(i);
    batch.push_back(std::move(r));
    // Stores in batches of 500; the i + 1 == g_records test flushes the last, shorter batch.
    if (batch.size() == 500 || i + 1 == g_records) {
      if (!userstore::ApplyStatusChanges(batch, &now)) {
        std::fprintf(stderr, "fill failed: %s\n", UserStoreLastError());
        // A failed batch ends the process, because the searches would otherwise run over a partial
        // fill.
        std::exit(1);
      }
      batch.clear();
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::fprintf(stderr, "filled %ld records in %.1f s\n", g_records, s);
}

void Search(benchmark::State& state, userstore::StatusQuery query) {
  std::vector<userstore::StatusRecord> found;
  for (auto _ : state) {
    if (!userstore::SearchStatusRecords(query, &found)) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(found);
  }
  // found is overwritten on every iteration, so the counter reports the size of the last result.
  state.counters["found"] = static_cast<double>(found.size());
}

userstore::StatusQuery Query(std::string phone, std::string account, std::string state,
                             int64_t from, int64_t to) {
  userstore::StatusQuery q;
  q.phone = std::move(phone);
  q.account = std::move(account);
  q.state = std::move(state);
  q.from = from;
  q.to = to;
  // Every registered query uses this same limit of 51.
  q.limit = 51;
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--records=", 10) == 0) g_records = std::atol(argv[i] + 10);
  std::string templ = std::filesystem::temp_directory_path().string() + "/kel-search-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in templ in place, so afterwards templ names the created
  // directory.
  if (mkdtemp(templ.data()) == nullptr) return 1;
  std::string root = templ + "/";
  // RELAY_HOME and the INI path are set before Fill, so the records go into the fresh directory.
  setenv("RELAY_HOME", root.c_str(), 1);
  SMSIniSetFilename((root + "RELAYCFG.INI").c_str());
  Fill();
  // Number(g_records / 2) is a stored recipient, so "number" finds at least one record. With a
  // million records, i = 500000 gives "+447759500000".
  std::string one = Number(g_records / 2);
  benchmark::RegisterBenchmark("number", Search, Query(one, "", "", 0, 0));
  benchmark::RegisterBenchmark("number_prefix_narrow", Search,
                               Query(one.substr(0, 10) + "*", "", "", 0, 0));
  benchmark::RegisterBenchmark("number_prefix_all", Search, Query("+4477*", "", "", 0, 0));
  // account7 holds the records with i % 50 == 7, which is 20,000 of a million.
  benchmark::RegisterBenchmark("account", Search, Query("", "account7", "", 0, 0));
  // The range is one hour starting at record 500000; failed is every fifth record (i % 5 == 2),
  // about 720 of them.
  benchmark::RegisterBenchmark("status_in_an_hour", Search,
                               Query("", "", "failed", kStart + 500000, kStart + 503600));
  benchmark::RegisterBenchmark("newest_page", Search, Query("", "", "", 0, 0));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing.
  std::filesystem::remove_all(templ, ec);
  return 0;
}
