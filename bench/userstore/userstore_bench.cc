// Speed of the user store's hot paths, through libuserstore.so as the
// gateway uses it: a cached INI read, message-id adds and look-ups, account
// look-ups and password checks. The data root is a fresh temporary directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "userstore/userstore.h"

namespace {

// The data root, with a trailing separator; file names are appended to it directly.
std::string g_root;

void WriteIni() {
  // The looked-up key sits behind 200 filler settings, and the file has 21 sections; CRLF line
  // ends throughout.
  std::string text = "[RELAYCFG]\r\n";
  for (int i = 0; i < 200; ++i)
    text += "Setting" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
  text += "SMPPServerEnquireLink=120\r\n";
  for (int s = 0; s < 20; ++s) {
    text += "[SMPP - Operator " + std::to_string(s) + "]\r\n";
    for (int i = 0; i < 30; ++i)
      text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  }
  std::string path = g_root + "RELAYCFG.INI";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // Set only after the write, once the file is complete.
  SMSIniSetFilename(path.c_str());
}

void BM_IniGetCached(benchmark::State& state) {
  char buffer[64];
  for (auto _ : state) {
    // Reads the key written after the 200 filler settings.
    SMSIniGetProfileString("RELAYCFG", "SMPPServerEnquireLink", "120", buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IniGetCached)->Threads(1)->Threads(2);

void BM_IniGetCachedCpp(benchmark::State& state) {
  for (auto _ : state) {
    // Section and key are given in lower case, while the file has "SMPP - Operator 7" and "Key29",
    // the last key of that section; the returned value is not checked.
    std::string v = userstore::IniGet(userstore::IniFile::kMain, "smpp - operator 7", "key29");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IniGetCachedCpp);

void BM_MessageIdAdd(benchmark::State& state) {
  // A plain int is enough because this benchmark runs on one thread. Being static, it keeps
  // counting across repeated runs, so ids are never reused.
  static int serial = 0;
  char id[32];
  for (auto _ : state) {
    // For example, serial 26 on thread 0 gives "0000001A-0".
    snprintf(id, sizeof id, "%08X-%d", ++serial, state.thread_index());
    if (!SMSCMessageIdAdd("SMPP - Operator", id, "20090608-000123", "alice", "+441234567890",
                          "+449876543210"))
      state.SkipWithError(UserStoreLastError());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageIdAdd)->UseRealTime();

constexpr int kStoredIds = 100000;

void BM_MessageIdGet(benchmark::State& state) {
  // Only thread 0 fills, and only when the probe id L00000000 is missing, so the two-thread run
  // finds the ids already stored.
  if (state.thread_index() == 0) {
    char g[US_ID_SIZE];
    if (!SMSCMessageIdGet("SMPP - Lookup", "L00000000", g, nullptr, nullptr, nullptr)) {
      for (int i = 0; i < kStoredIds; ++i) {
        char id[32];
        snprintf(id, sizeof id, "L%08d", i);
        SMSCMessageIdAdd("SMPP - Lookup", id, id, "alice", "+4411", "+4422");
      }
    }
  }
  char id[32], g[US_ID_SIZE], a[US_ID_SIZE], s[US_ID_SIZE], r[US_ID_SIZE];
  SMSDateTime t;
  unsigned x = 12345u + static_cast<unsigned>(state.thread_index());
  for (auto _ : state) {
    // A 32-bit linear congruential step that wraps modulo 2^32. The low eight bits are dropped and
    // the rest reduced to 0..99999, so every generated id was stored; each thread starts from its
    // own seed.
    x = x * 1103515245u + 12345u;
    snprintf(id, sizeof id, "L%08u", (x >> 8) % kStoredIds);
    if (!SMSCMessageIdGet2("SMPP - Lookup", id, g, a, s, r, &t))
      state.SkipWithError("stored id not found");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageIdGet)->Threads(1)->Threads(2)->UseRealTime();

void BM_AccountLookup(benchmark::State& state) {
  SMSUserHandle h = nullptr;
  SMSOpenUserFile(&h, US_GENERIC_READ | US_GENERIC_WRITE);
  // Adds user0000 to user0999 only when the file holds fewer than 1,000 records, so repeated runs
  // do not add them again.
  if (SMSGetRecordCount(h) < 1000) {
    for (int i = 0; i < 1000; ++i) {
      SMSUserRecord rec{};
      snprintf(rec.UserName, sizeof rec.UserName, "user%04d", i);
      SMSAddUser(h, &rec);
    }
  }
  SMSCloseUserFile(h);
  SMSUserRecord rec;
  for (auto _ : state) {
    // What a login does: open, find, close.
    SMSOpenUserFile(&h, US_GENERIC_READ);
    // Searched as "USER0500", while the record was written as "user0500".
    if (!SMSFindUserRecord(h, "USER0500", &rec)) state.SkipWithError("account not found");
    SMSCloseUserFile(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountLookup);

void BM_PasswordCheck(benchmark::State& state) {
  // Arg(0) times a wrong password; Arg(1) times the same attempt repeated.
  bool remembered = state.range(0) != 0;
  SMSUserRecord rec{};
  strcpy(rec.UserName, "alice");
  SMSUserSetPassword(&rec, "Secret-Pa55word");
  // Failed checks are never remembered, so a wrong password costs the full hash.
  const char* attempt = remembered ? "SECRET-pa55word" : "wrong";
  for (auto _ : state) benchmark::DoNotOptimize(SMSUserCheckPassword(&rec, attempt));
  state.SetLabel(remembered ? "repeated login" : "full hash");
}
BENCHMARK(BM_PasswordCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one, and /tmp is used.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-us-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return 1;
  g_root = templ + "/";
  // Set before WriteIni and before any benchmark touches the store.
  setenv("RELAY_HOME", g_root.c_str(), 1);
  WriteIni();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Removes the whole data root, including the stores the benchmarks created; errors go to ec.
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
