// Adds accounts "bench0" ... "bench<N-1>" with passwords "pw0" ... to the
// account file of the data root in $RELAY_HOME, each with its own salt at the
// normal iteration count, so that a login that misses the check cache costs
// what it costs in service. Used by run_accounts.sh.
//
// Usage: make_accounts N
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "userstore/userstore.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::getenv("RELAY_HOME") == nullptr) {
    std::fprintf(stderr, "usage: RELAY_HOME=dir make_accounts N\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  // Hashing dominates: spread it over two threads, then store in one.
  std::vector<SMSUserRecord> records(static_cast<size_t>(count));
  auto fill = [&](int first) {
    for (int i = first; i < count; i += 2) {
      SMSUserRecord& r = records[static_cast<size_t>(i)];
      std::snprintf(r.UserName, sizeof r.UserName, "bench%d", i);
      if (!SMSUserSetPassword(&r, ("pw" + std::to_string(i)).c_str())) std::exit(1);
    }
  };
  std::thread other(fill, 1);
  fill(0);
  other.join();
  SMSUserHandle h = nullptr;
  if (!SMSOpenUserFile(&h, US_GENERIC_READ | US_GENERIC_WRITE)) return 1;
  for (const SMSUserRecord& r : records) {
    if (!SMSAddUser(h, &r)) {
      std::fprintf(stderr, "cannot add %s: %s\n", r.UserName, UserStoreLastError());
      return 1;
    }
  }
  SMSCloseUserFile(h);
  return 0;
}
