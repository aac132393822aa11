// The server's certificate files: generation, the checks the service makes
// before it offers TLS servers, and the owner-only key.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "bridges/tlsbridge/tlsbridge.h"
#include "platform/files.h"
#include "tests/tlsbridge/test_certs.h"
#include "tests/tlsbridge/tls_env.h"

namespace {

using kel::testing::DataRoot;

// Where generation writes the certificate and key; the tests read, replace and delete these paths.
std::string CertPath() { return DataRoot() + "SSLSERVER.CRT"; }
std::string KeyPath() { return DataRoot() + "SSLSERVER.KEY"; }

// Returns permission bits only, and 0 when the file is missing, which fails any 0600 expectation.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Subject CN and the first subjectAltName entry ("DNS:x" or "IP:x").
std::pair<std::string, std::string> NamesOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  // Zeroed so that a certificate without a common name yields an empty string.
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  std::string san;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names && sk_GENERAL_NAME_num(names) > 0) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    if (name->type == GEN_DNS) {
      san = "DNS:" +
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      // An address alt name is shown by its length, 4 octets for IPv4 and 16 for IPv6, not as
      // text.
      san = "IP:" + std::to_string(name->d.iPAddress->length) + " octets";
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return {cn, san};
}

class ServerCertificate : public ::testing::Test {
 protected:
  // Both files are removed before each test, so every test starts with no server certificate in
  // the shared data root.
  void SetUp() override {
    ::unlink(CertPath().c_str());
    ::unlink(KeyPath().c_str());
  }
  std::string Generate(const char* name) {
    // Preset so the returned text shows whether the call cleared the buffer; a successful
    // generation is expected to leave it empty.
    char error[512] = "untouched";
    EXPECT_EQ(sslGenerateCertificate(name, error, sizeof error), 1) << error;
    return error;
  }
};

TEST_F(ServerCertificate, AbsentFilesMeanNoServerCertificate) {
  EXPECT_EQ(sslServerCertExists(), 0);
  EXPECT_EQ(sslSignedCertExists(), 0);
}

TEST_F(ServerCertificate, GeneratedCertificateIsSelfSignedAndKeyIsOwnerOnly) {
  EXPECT_EQ(Generate("gw.example.net"), "");
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  EXPECT_EQ(NamesOf(CertPath()),
            std::make_pair(std::string("gw.example.net"), std::string("DNS:gw.example.net")));
  EXPECT_EQ(sslServerCertExists(), 1);
  EXPECT_EQ(sslSignedCertExists(), 0);
}

TEST_F(ServerCertificate, AddressNameGetsAnIpAltNameAndNullNameTheHostName) {
  Generate("127.0.0.1");
  EXPECT_EQ(NamesOf(CertPath()).second, "IP:4 octets");
  Generate(nullptr);
  // gethostname need not terminate a truncated name, hence the zeroed buffer and one byte held
  // back.
  char host[HOST_NAME_MAX + 1] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(NamesOf(CertPath()).first, host);
}

TEST_F(ServerCertificate, RegeneratingReplacesKeyAndCertificateTogether) {
  Generate("one.example");
  std::string first_key;
  ASSERT_TRUE(kel::fs::ReadFile(KeyPath(), &first_key).ok());
  Generate("two.example");
  std::string second_key;
  ASSERT_TRUE(kel::fs::ReadFile(KeyPath(), &second_key).ok());
  EXPECT_NE(first_key, second_key);
  EXPECT_EQ(NamesOf(CertPath()).first, "two.example");
  EXPECT_EQ(sslServerCertExists(), 1);
  // The old key with the new certificate is not a usable pair.
  ASSERT_TRUE(kel::fs::ReplaceFile(KeyPath(), first_key, 0600).ok());
  EXPECT_EQ(sslServerCertExists(), 0);
}

TEST_F(ServerCertificate, KeyReadableByOthersIsRestrictedToItsOwner) {
  Generate("gw.example.net");
  // After being widened to 0644, the key is narrowed back to 0600 by the existence check itself.
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);
  EXPECT_EQ(sslServerCertExists(), 1);
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
}

TEST_F(ServerCertificate, OverlongNameIsRefusedWithAReason) {
  // 65 characters is one beyond the 1-to-64 range the error names, and no certificate may be
  // written.
  std::string name(65, 'a');
  char error[256] = {0};
  EXPECT_EQ(sslGenerateCertificate(name.c_str(), error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("1 to 64"), std::string::npos) << error;
  EXPECT_FALSE(kel::fs::Exists(CertPath()));
}

TEST_F(ServerCertificate, CertificateFromACaCountsAsSigned) {
  kel::testing::CaSignedFiles files;
  ASSERT_TRUE(kel::testing::MakeCaSignedServer(DataRoot(), "gw.test", &files));
  // The CA-signed pair takes the names the bridge checks, and the key is then made owner-only like
  // a generated one.
  std::filesystem::copy_file(files.server_cert, CertPath());
  std::filesystem::copy_file(files.server_key, KeyPath());
  ::chmod(KeyPath().c_str(), 0600);
  EXPECT_EQ(sslServerCertExists(), 1);
  EXPECT_EQ(sslSignedCertExists(), 1);
}

}  // namespace
