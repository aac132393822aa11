// Which server certificates a client session accepts: the chain against the
// system's CAs plus SSLCAFile, the host name or address the caller names,
// and verification switched off only by SSLVerifyServer=No.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "bridges/tlsbridge/tlsbridge.h"
#include "tests/tlsbridge/test_certs.h"
#include "tests/tlsbridge/tls_env.h"

namespace {

using kel::testing::DataRoot;

enum class Server { kSelfSignedLocalhost, kSelfSigned127, kCaSignedGwTest };
// kNone leaves SSLCAFile unset; kMissing names a file that is never created, so loading it fails.
enum class CaFile { kNone, kServerCert, kTestCa, kMissing };

struct Case {
  const char* name;
  Server server;
  CaFile ca;
  // Both this and host go straight into the settings and the client call, so nullptr and "" are
  // separate cases.
  const char* verify;  // SSLVerifyServer, nullptr = absent
  const char* host;
  bool accepted;
  const char* text;  // expected in the diagnostics
};

// Leaves the server certificate and key under the data root; the CA-signed case copies its files
// over SSLSERVER.CRT and SSLSERVER.KEY.
void InstallServer(Server server) {
  std::string cert = DataRoot() + "SSLSERVER.CRT";
  std::string key = DataRoot() + "SSLSERVER.KEY";
  char error[512] = {0};
  switch (server) {
    case Server::kSelfSignedLocalhost:
      // An ASSERT inside this helper only leaves InstallServer, and the test body then goes on
      // with whatever certificate is already there.
      ASSERT_EQ(sslGenerateCertificate("localhost", error, sizeof error), 1) << error;
      return;
    case Server::kSelfSigned127:
      ASSERT_EQ(sslGenerateCertificate("127.0.0.1", error, sizeof error), 1) << error;
      return;
    case Server::kCaSignedGwTest: {
      kel::testing::CaSignedFiles files;
      ASSERT_TRUE(kel::testing::MakeCaSignedServer(DataRoot(), "gw.test", &files));
      std::filesystem::copy_file(files.server_cert, cert,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(files.server_key, key,
                                 std::filesystem::copy_options::overwrite_existing);
      return;
    }
  }
}

// An empty string stands for no CA file, and the test turns it into removing the key.
std::string CaPath(CaFile ca) {
  switch (ca) {
    case CaFile::kNone:
      return "";
    case CaFile::kServerCert:
      return DataRoot() + "SSLSERVER.CRT";
    case CaFile::kTestCa:
      return DataRoot() + "test-ca.crt";
    case CaFile::kMissing:
      return DataRoot() + "no-such-ca.crt";
  }
  return "";
}

class ClientVerification : public ::testing::TestWithParam<Case> {};

TEST_P(ClientVerification, AcceptsOnlyWhatTheSettingsTrust) {
  const Case& c = GetParam();
  InstallServer(c.server);
  std::string ca = CaPath(c.ca);
  // Both keys are set or removed in every case, so nothing carries over from the case run before.
  kel::testing::SetRelaycfg("SSLCAFile", ca.empty() ? nullptr : ca.c_str());
  kel::testing::SetRelaycfg("SSLVerifyServer", c.verify);

  kel::testing::SocketPair pair = kel::testing::MakeSocketPair();
  // The server handshake blocks waiting for the client, so it must run on another thread while
  // this one calls sslInitSession.
  kel::testing::AcceptInBackground server(pair.server.get());
  char error[1024] = {0};
  SSLSESSION client = sslInitSession(pair.client.get(), c.host, error, sizeof error);
  // Closing the client end gives the server a closed stream, so Join returns instead of waiting
  // for a handshake that will never finish.
  if (client == 0) pair.client.reset();  // lets a waiting server side give up
  // Joined before the checks, so both sessions are final; either may be 0 when its side failed,
  // and both are still passed to sslFreeSession.
  SSLSESSION accepted = server.Join();
  EXPECT_EQ(client != 0, c.accepted) << error;
  // Each case's text must appear in the client's diagnostics, successful ones included, e.g. "NOT
  // verified" when SSLVerifyServer=No.
  EXPECT_NE(std::string(error).find(c.text), std::string::npos) << error;
  sslFreeSession(client);
  sslFreeSession(accepted);
}

// The last argument names each instance after Case::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientVerification,
    ::testing::Values(Case{"SelfSignedNamedAsCa", Server::kSelfSignedLocalhost, CaFile::kServerCert,
                           nullptr, "localhost", true, "verified for localhost"},
                      Case{"SelfSignedNotTrusted", Server::kSelfSignedLocalhost, CaFile::kNone,
                           nullptr, "localhost", false, "verification failed"},
                      Case{"WrongHostName", Server::kSelfSignedLocalhost, CaFile::kServerCert,
                           "Yes", "smsc.example.com", false, "verification failed"},
                      Case{"AddressMatchesIpAltName", Server::kSelfSigned127, CaFile::kServerCert,
                           nullptr, "127.0.0.1", true, "verified for 127.0.0.1"},
                      Case{"OtherAddressRefused", Server::kSelfSigned127, CaFile::kServerCert,
                           nullptr, "127.0.0.2", false, "verification failed"},
                      Case{"ChainToExtraCa", Server::kCaSignedGwTest, CaFile::kTestCa, nullptr,
                           "gw.test", true, "verified for gw.test"},
                      Case{"ChainWithoutItsCa", Server::kCaSignedGwTest, CaFile::kNone, nullptr,
                           "gw.test", false, "verification failed"},
                      Case{"NoHostNameStillChecksTheChain", Server::kSelfSignedLocalhost,
                           CaFile::kNone, nullptr, "", false, "verification failed"},
                      Case{"VerificationSwitchedOff", Server::kSelfSignedLocalhost, CaFile::kNone,
                           "No", "smsc.example.com", true, "NOT verified"},
                      Case{"UnreadableCaFile", Server::kSelfSignedLocalhost, CaFile::kMissing,
                           nullptr, "localhost", false, "cannot load SSLCAFile"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
