// The library as the service and libpdulink.so bind it: by file name, every
// entry point of the binding table looked up with dlsym.
#include <gtest/gtest.h>

#include "platform/dynlib.h"

namespace {

TEST(TlsBridgeBinding, EveryEntryPointResolvesAndInitReportsReady) {
  void* slots[11] = {};
  const char* names[11] = {"sslInitSession",
                           "sslAcceptSession",
                           "sslFreeSession",
                           "sslSend",
                           "sslRecv",
                           "sslDataPending",
                           "sslInitLib",
                           "sslTermLib",
                           "sslServerCertExists",
                           "sslSignedCertExists",
                           "sslGenerateCertificate"};
  kel::EntryPoint table[11];
  for (int i = 0; i < 11; ++i) table[i] = {names[i], &slots[i], true};
  kel::DynLib lib;
  std::string problem;
  ASSERT_TRUE(lib.Load(KEL_TLSBRIDGE_LIBRARY, table, &problem)) << problem;
  for (int i = 0; i < 11; ++i) EXPECT_NE(slots[i], nullptr) << names[i];
  auto init = reinterpret_cast<int (*)()>(slots[6]);
  EXPECT_NE(init(), 0);
}

}  // namespace
