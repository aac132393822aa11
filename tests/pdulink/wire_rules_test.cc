// Addresses, message flags and error texts: the small rules of the wire
// format that the submit and receive paths build on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pdulink/address.h"
#include "pdulink/errors.h"
#include "pdulink/flags.h"
#include "pdulink/pdulink_api.h"

namespace kel::smpp {
namespace {

TEST(AddressTest, AutomaticSourceTonNpi) {
  const struct {
    const char* text;
    const char* wire;
    int ton;
    int npi;
  } cases[] = {
      {"+447700900001", "447700900001", 1, 1},
      {"Kel", "Kel", 5, 0},
      {"+Kel", "Kel", 5, 0},
      {"12345", "12345", 3, 0},
      {"123456", "123456", 0, 1},
      {"+12345", "12345", 1, 1},
  };
  for (const auto& c : cases) {
    WireAddress a = SourceAddress(c.text, kUnsetTonNpi, kUnsetTonNpi, 5);
    EXPECT_EQ(a.address, c.wire) << c.text;
    EXPECT_EQ(a.ton, c.ton) << c.text;
    EXPECT_EQ(a.npi, c.npi) << c.text;
  }
  EXPECT_EQ(SourceAddress("123456", kUnsetTonNpi, kUnsetTonNpi, 6).ton, 3) << "short-code length";
  WireAddress fixed = SourceAddress("Kel", 2, 9, 5);
  EXPECT_EQ(fixed.ton, 2);
  EXPECT_EQ(fixed.npi, 9);
}

TEST(AddressTest, DestinationAndInbound) {
  WireAddress d = DestinationAddress("+447700900002", kUnsetTonNpi, kUnsetTonNpi);
  EXPECT_EQ(d.address, "447700900002");
  EXPECT_EQ(d.ton, 1);
  EXPECT_EQ(d.npi, 1);
  d = DestinationAddress("07700900002", kUnsetTonNpi, kUnsetTonNpi);
  EXPECT_EQ(d.ton, 0);
  EXPECT_EQ(d.npi, 1);
  EXPECT_EQ(DestinationAddress("1", 5, 0).ton, 5);
  EXPECT_EQ(InboundAddress("447700900001", 1), "+447700900001");
  EXPECT_EQ(InboundAddress("447700900001", 2), "447700900001");
  EXPECT_EQ(InboundAddress("", 1), "");
}

TEST(FlagsTest, OutboundAndInboundMeanings) {
  EXPECT_EQ(EsmClassFor(FlagReplyPath | FlagIsReceipt, true), 0xC4);
  EXPECT_EQ(EsmClassFor(0, false), 0);
  EXPECT_EQ(MessageStateFor(FlagIsReceipt), message_state::kDelivered);
  EXPECT_EQ(MessageStateFor(FlagIsReceipt | FlagReceiptEnroute), message_state::kEnroute);
  EXPECT_EQ(MessageStateFor(FlagIsReceipt | FlagReceiptFailed), message_state::kUndeliverable);
  EXPECT_EQ(FlagsFromEsmClass(0x08), static_cast<SMPPMessageFlags>(FlagIsReceipt));
  EXPECT_EQ(FlagsFromEsmClass(0x43), 0u);
  EXPECT_EQ(FlagsFromRegisteredDelivery(0x11), static_cast<SMPPMessageFlags>(FlagReceiptRequested));
  EXPECT_EQ(FlagsFromRegisteredDelivery(0x02), static_cast<SMPPMessageFlags>(FlagReceiptOnFailure));
  EXPECT_EQ(FlagsFromRegisteredDelivery(0x03), 0u);
  const struct {
    int state;
    SMPPMessageFlags flag;
  } states[] = {{1, FlagReceiptEnroute}, {2, FlagReceiptDelivered}, {3, FlagReceiptFailed},
                {5, FlagReceiptFailed},  {6, FlagReceiptDelivered}, {8, FlagReceiptFailed}};
  for (const auto& s : states)
    EXPECT_EQ(FlagsFromMessageState(static_cast<uint8_t>(s.state)), s.flag) << s.state;
}

TEST(ErrorTextTest, ListedUnlistedAndOwnResults) {
  EXPECT_STREQ(ErrorText(0), "Ok");
  EXPECT_STREQ(ErrorText(0x58),
               "ERROR: Throttling error (ESME has exceeded allowed message limits) - "
               "ESME_RTHROTTLED (0x58)");
  EXPECT_STREQ(ErrorText(0xFE),
               "ERROR: Delivery Failure (used for data_sm_resp) - ESME_RDELIVERYFAILURE (0xFE)");
  EXPECT_STREQ(ErrorText(-1), "ERROR: Unable to connect to server");
  EXPECT_STREQ(ErrorText(-3), "ERROR: Timeout waiting for response from server or lost connection");
  EXPECT_STREQ(ErrorText(0x9999), "Unknown Error 0x00009999");
  EXPECT_STREQ(ErrorText(0x09), "Unknown Error 0x00000009");
  EXPECT_STREQ(ErrorText(-4), "Unknown Error 0xFFFFFFFC");
  // Every listed code's text names the code it stands for.
  for (const ErrorTextEntry& e : ErrorTextTable()) {
    if (e.code <= 0) continue;
    char tail[16];
    snprintf(tail, sizeof tail, "(0x%02X)", static_cast<unsigned>(e.code));
    std::string text = e.text;
    if (e.code == 0x12) continue;  // "Reserved 0x12" has no symbolic name
    EXPECT_EQ(text.substr(text.size() - 6), tail) << text;
  }
}

TEST(ErrorTextTest, UnlistedTextsOfTwoThreadsDoNotMix) {
  std::string a, b;
  std::thread t1([&] {
    for (int i = 0; i < 2000; ++i) a = ErrorText(0x1111);
  });
  std::thread t2([&] {
    for (int i = 0; i < 2000; ++i) b = ErrorText(0x2222);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "Unknown Error 0x00001111");
  EXPECT_EQ(b, "Unknown Error 0x00002222");
}

// The shared library exports the C entry points, and nothing of the C++ inside.
TEST(ExportsTest, LibraryExportsOnlyTheCEntryPoints) {
  PdulinkApi api;
  DynLib lib;
  std::string problem;
  ASSERT_TRUE(BindLibraryAt(&lib, KEL_PDULINK_LIBRARY, &api, &problem)) << problem;
  auto text = api.SMPPErrorText;
  auto mode = api.SMPPSetDebugMode;
  EXPECT_STREQ(text(0x0D), "ERROR: Bind Failed - ESME_RBINDFAIL (0x0D)");
  EXPECT_STREQ(text(-2), "ERROR: TCP/IP Error sending data to server");
  EXPECT_EQ(mode(0), 0);
  EXPECT_EQ(mode(7), 7);
  EXPECT_EQ(mode(0), 0);

  void* handle = dlopen(KEL_PDULINK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(dlsym(handle, "_ZN3kel4smpp9ErrorTextEi"), nullptr);
  EXPECT_EQ(dlsym(handle, "_ZN3kel4smpp12WaitForLoginEiPvjPNS0_5LoginE"), nullptr);
  // Every entry point of the binding table, the optional ones included.
  for (const EntryPoint& e : api.Entries()) EXPECT_NE(dlsym(handle, e.name), nullptr) << e.name;
  dlclose(handle);
}

}  // namespace
}  // namespace kel::smpp
