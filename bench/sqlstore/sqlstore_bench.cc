// Id records written and looked up per second, with one and four threads:
// through libsqlstore.so against a PostgreSQL started here (durable: fsync
// on, the store's sessions commit asynchronously), and through the local
// SQLite store of libuserstore.so for comparison. Lookups pick random ids
// among 100,000 stored ones. The data root is a fresh temporary directory.
// KEL_BENCH_SYNC_COMMIT=1 measures with SQLStoreSynchronousCommit=Yes.
// Charges per second (sqlAccountCharge: day and month counters within
// limits, and the credit balance, in one transaction): every thread
// charging one account (they queue on its rows), or each its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "bridges/sqlstore/sqlstore.h"
#include "tests/support/postgres_server.h"
#include "userstore/userstore.h"

namespace {

std::unique_ptr<kel::testing::PostgresServer> g_db;
kel::testing::TempDir* g_root = nullptr;
constexpr int kStoredIds = 100000;

using AddFn = int (*)(const char*, const char*, const char*, const char*, const char*, const char*);
using GetFn = int (*)(const char*, const char*, char*, char*, char*, char*, SMSDateTime*);

void Add(benchmark::State& state, AddFn add) {
  static std::atomic<unsigned> serial{0};
  char id[32];
  for (auto _ : state) {
    snprintf(id, sizeof id, "%08X-%d", ++serial, state.thread_index());
    if (add("SMPP - Operator", id, "N1-0000BEEF", "alice", "+441234567890", "+449876543210") != 1)
      state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void Get(benchmark::State& state, AddFn add, GetFn get) {
  static bool filled[2] = {false, false};
  bool& done = filled[add == &sqlSMSCMessageIdAdd ? 0 : 1];
  if (state.thread_index() == 0 && !done) {
    for (int i = 0; i < kStoredIds; ++i) {
      char id[32];
      snprintf(id, sizeof id, "L%08d", i);
      add("SMPP - Lookup", id, id, "alice", "+4411", "+4422");
    }
    done = true;
  }
  char id[32], g[US_ID_SIZE], a[US_ID_SIZE], s[US_ID_SIZE], r[US_ID_SIZE];
  SMSDateTime t;
  unsigned x = 12345u + static_cast<unsigned>(state.thread_index());
  for (auto _ : state) {
    x = x * 1103515245u + 12345u;
    snprintf(id, sizeof id, "L%08u", (x >> 8) % kStoredIds);
    if (get("SMPP - Lookup", id, g, a, s, r, &t) != 1) state.SkipWithError("stored id not found");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresAdd(benchmark::State& state) { Add(state, &sqlSMSCMessageIdAdd); }
void BM_PostgresGet(benchmark::State& state) {
  Get(state, &sqlSMSCMessageIdAdd, &sqlSMSCMessageIdGet);
}
void BM_SqliteAdd(benchmark::State& state) { Add(state, &SMSCMessageIdAdd); }
void BM_SqliteGet(benchmark::State& state) { Get(state, &SMSCMessageIdAdd, &SMSCMessageIdGet2); }

void Charge(benchmark::State& state, bool shared_account) {
  std::string account = shared_account ? "carol" : "acct" + std::to_string(state.thread_index());
  if (state.thread_index() == 0 || !shared_account)
    sqlAccountAddCredits(account.c_str(), 2000000000, 0, nullptr);
  for (auto _ : state) {
    int64_t balance = 0;
    if (sqlAccountCharge(account.c_str(), 1, 20261214, 2000000000, 202612, 2000000000, 0,
                         &balance) != SQLSTORE_CHARGED)
      state.SkipWithError("charge failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresChargeOneAccount(benchmark::State& state) { Charge(state, true); }
void BM_PostgresChargeOwnAccounts(benchmark::State& state) { Charge(state, false); }

BENCHMARK(BM_PostgresChargeOneAccount)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PostgresChargeOwnAccounts)->Threads(4)->UseRealTime();
BENCHMARK(BM_PostgresAdd)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PostgresGet)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SqliteAdd)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SqliteGet)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_root = new kel::testing::TempDir;
  setenv("RELAY_HOME", g_root->path().c_str(), 1);
  // KEL_BENCH_SYNC_COMMIT=1: every record waits for the database's flush.
  SMSIniSetFilename((g_root->path() + "RELAYCFG.INI").c_str());
  const char* sync = getenv("KEL_BENCH_SYNC_COMMIT");
  if (sync && *sync == '1')
    SMSIniWriteProfileString("RELAYCFG", "SQLStoreSynchronousCommit", "Yes");
  std::string error;
  g_db = kel::testing::PostgresServer::Start(&error, true);
  if (!g_db) {
    fprintf(stderr, "no PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  if (!sqlStoreOpen(g_db->conninfo().c_str(), "", nullptr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  sqlSMSCMessageIdCloseAll();
  g_db.reset();
  delete g_root;
  return 0;
}
