// The binding table of libcdwire.so: the real library binds with every
// entry point, the extended callback included; one that lacks a required
// entry point is refused whole, as if absent.
#include <gtest/gtest.h>

#include "bridges/cdwire/cdwire_api.h"

namespace kel {
namespace {

TEST(CdwireBinding, RealLibraryBindsEveryEntryPoint) {
  DynLib lib;
  CdwireApi api;
  std::string problem;
  ASSERT_TRUE(BindLibraryAt(&lib, KEL_CDWIRE_LIBRARY, &api, &problem)) << problem;
  for (const EntryPoint& e : api.Entries()) EXPECT_NE(*e.slot, nullptr) << e.name;
  EXPECT_STREQ(api.CIMDErrorText(CIMD_RESULT_TIMEOUT), "No response from the SMSC in time");
  EXPECT_STREQ(api.CIMDErrorText(100), "CIMD error 100: Invalid login");
}

TEST(CdwireBinding, MissingEntryPointMakesTheLibraryAbsent) {
  DynLib lib;
  CdwireApi api;
  std::string problem;
  EXPECT_FALSE(BindLibraryAt(&lib, KEL_INCOMPLETE_CDWIRE_LIBRARY, &api, &problem));
  EXPECT_NE(problem.find("CIMDBind"), std::string::npos) << problem;
  EXPECT_FALSE(lib.loaded());
  EXPECT_EQ(api.CIMDSetDebugMode, nullptr);
}

}  // namespace
}  // namespace kel
