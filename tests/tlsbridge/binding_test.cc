// The library as the service and libpdulink.so bind it: by file name, every
// entry point of the binding table looked up with dlsym.
#include <gtest/gtest.h>

#include "bridges/tlsbridge/tlsbridge_api.h"

namespace {

TEST(TlsBridgeBinding, EveryEntryPointResolvesAndInitReportsReady) {
  kel::TlsBridgeApi api;
  kel::DynLib lib;
  std::string problem;
  ASSERT_TRUE(kel::BindLibraryAt(&lib, KEL_TLSBRIDGE_LIBRARY, &api, &problem)) << problem;
  for (const kel::EntryPoint& e : api.Entries()) EXPECT_NE(*e.slot, nullptr) << e.name;
  EXPECT_NE(api.sslInitLib(), 0);
}

}  // namespace
