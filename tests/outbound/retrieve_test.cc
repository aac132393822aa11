// RetrieveURL against a real peer: python's http.server (url_test_server.py)
// over plain HTTP, over TLS with a certificate from a CA made for the test,
// and through its proxy.
#include "service/outbound/retrieve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/files.h"
#include "service/core/bindings.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/outbound/accounting_client.h"
#include "service/outbound/accounting_request.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::outbound {
namespace {

using testing::JsonValue;
using testing::UrlPeer;

class RetrieveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    std::string error;
    ASSERT_TRUE(testing::MakeTestCa(dir_->path(), "DNS:localhost", &error)) << error;
    // The TLS bridge trusts the test CA through SSLCAFile.
    std::string ini = "[RELAYCFG]\r\nSSLCAFile=" + dir_->path() + "ca.crt\r\n";
    ASSERT_TRUE(fs::ReplaceFile(userstore::IniPath(userstore::IniFile::kMain), ini).ok());
    core::BindTlsBridge();
    ASSERT_TRUE(core::Libraries().tls_available)
        << "libtlsbridge.so must be built beside the tests";
    peer_ = UrlPeer::Start(dir_->path(), true, "", &error).release();
    ASSERT_NE(peer_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
  }

  static UrlPeer& peer() { return *peer_; }
  static std::string Https(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(peer_->https_port()) + path;
  }
  // The connection numbers of the requests whose line holds `text`.
  static std::vector<long long> Connections(const std::string& text) {
    std::vector<long long> out;
    for (const JsonValue& r : peer().RequestsWith(text)) out.push_back(r["conn"].integer());
    return out;
  }

  static testing::TempDir* dir_;
  static UrlPeer* peer_;
};
testing::TempDir* RetrieveTest::dir_ = nullptr;
UrlPeer* RetrieveTest::peer_ = nullptr;

TEST_F(RetrieveTest, GetSendsEscapedQueryVariablesAsTheyAre) {
  core::AccountingEvent e;
  e.type = core::kAccountingSmsSend;
  e.account = "user one";
  e.content.data = "a b&c 100% +?";
  std::string url = NotifyUrl(peer().Http("/echo/query"), e);
  UrlResponse r = RetrieveURL(url);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), "/echo/query?Type=SMSSend&From=user%20one&Text=a%20b%26c%20100%25%20%2B%3F");
  EXPECT_EQ(r.content_type, "text/plain");
  std::vector<JsonValue> seen = peer().RequestsWith("/echo/query");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["User-Agent"].str(), "Kel SMS/MMS Gateway v2009.06.08");
  EXPECT_EQ(seen[0]["headers"]["Connection"].str(), "close");

  // Without a scheme the URL is fetched over http.
  std::string bare = peer().Http("/echo/bare").substr(7);
  r = RetrieveURL(bare);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "/echo/bare");
}

TEST_F(RetrieveTest, FollowsNineRedirectsAndStopsLoops) {
  UrlResponse r = RetrieveURL(peer().Http("/redirect/9"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "end of chain");

  r = RetrieveURL(peer().Http("/redirect/4?abs"));  // absolute Location URLs
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "end of chain");

  // Ten chained redirects: the tenth answer is a redirect again and is
  // handed back as a failure.
  r = RetrieveURL(peer().Http("/redirect/10"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.raw.find("Location: /redirect/0"), std::string::npos);

  r = RetrieveURL(peer().Http("/loop/a"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "too many redirects");
  EXPECT_EQ(peer().RequestsWith("/loop/").size(), 10u);
}

TEST_F(RetrieveTest, ReadsChunkedAndCloseDelimitedBodies) {
  UrlResponse r = RetrieveURL(peer().Http("/chunked"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "first part, second part, " + std::string(5000, 'x') + "end");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.raw.find("0\r\n"), std::string::npos);  // framing removed

  r = RetrieveURL(peer().Http("/close"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "until the server closes");
}

TEST_F(RetrieveTest, KeepAliveRequestsShareOneConnectionPerHost) {
  KeepAliveSlot slot;
  RetrieveOptions o;
  o.keep_alive = &slot;
  for (int i = 0; i < 5; ++i) {
    UrlResponse r = RetrieveURL(peer().Http("/echo/ka-" + std::to_string(i)), o);
    ASSERT_TRUE(r.ok) << r.error;
  }
  std::vector<long long> conns = Connections("/echo/ka-");
  ASSERT_EQ(conns.size(), 5u);
  EXPECT_EQ(std::set<long long>(conns.begin(), conns.end()).size(), 1u);
  EXPECT_FALSE(peer().RequestsWith("/echo/ka-0")[0]["headers"].has("Connection"));

  // Another host and port (the TLS server) does not get that connection,
  // and a chunked answer leaves the connection reusable too.
  ASSERT_TRUE(RetrieveURL(Https("localhost", "/echo/ka-tls-1"), o).ok);
  ASSERT_TRUE(RetrieveURL(Https("localhost", "/chunked?ka"), o).ok);
  ASSERT_TRUE(RetrieveURL(Https("localhost", "/echo/ka-tls-2"), o).ok);
  std::vector<JsonValue> tls = peer().RequestsWith("ka-tls-");
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls[0]["server"].str(), "https");
  EXPECT_EQ(tls[0]["conn"].integer(), tls[1]["conn"].integer());

  // A connection the server closed is replaced by a new one.
  ASSERT_TRUE(RetrieveURL(peer().Http("/close"), o).ok);
  ASSERT_TRUE(RetrieveURL(peer().Http("/echo/ka-after-close"), o).ok);
  EXPECT_NE(Connections("/echo/ka-after-close")[0], conns[0]);

  // Without a slot every request has its own connection.
  ASSERT_TRUE(RetrieveURL(peer().Http("/echo/single-1")).ok);
  ASSERT_TRUE(RetrieveURL(peer().Http("/echo/single-2")).ok);
  EXPECT_NE(Connections("/echo/single-1")[0], Connections("/echo/single-2")[0]);
}

TEST_F(RetrieveTest, GoesThroughTheProxyExceptForLoopbackAddresses) {
  RetrieveOptions o;
  o.proxy = "127.0.0.1:" + std::to_string(peer().proxy_port());
  std::string port = std::to_string(peer().http_port());
  UrlResponse r = RetrieveURL("http://localhost:" + port + "/echo/via-proxy?x=1", o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "/echo/via-proxy?x=1");
  EXPECT_NE(r.raw.find("X-Proxied: yes"), std::string::npos);
  std::vector<JsonValue> proxied = peer().RequestsWith("via-proxy");
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_EQ(proxied[0]["server"].str(), "proxy");
  EXPECT_EQ(proxied[0]["line"].str(),
            "GET http://localhost:" + port + "/echo/via-proxy?x=1 HTTP/1.1");

  // https through the proxy: a CONNECT tunnel, then TLS to the server.
  r = RetrieveURL(Https("localhost", "/echo/tunnelled"), o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "/echo/tunnelled");
  std::vector<JsonValue> connects =
      peer().RequestsWith("CONNECT localhost:" + std::to_string(peer().https_port()));
  EXPECT_EQ(connects.size(), 1u);

  ASSERT_TRUE(RetrieveURL(peer().Http("/echo/direct"), o).ok);
  std::vector<JsonValue> direct = peer().RequestsWith("/echo/direct");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["server"].str(), "http");

  o.proxy = "127.0.0.1:1";  // nothing listens there
  r = RetrieveURL("http://localhost:" + port + "/echo/x", o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Connect failed for 127.0.0.1");
}

TEST_F(RetrieveTest, ASilentServerEndsInTheTimeLimit) {
  RetrieveOptions o;
  o.timeout_s = 1;
  UrlResponse r = RetrieveURL(peer().Http("/hang"), o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout waiting for response");
  EXPECT_TRUE(r.raw.empty());
}

// A guarded fetch connects only to addresses the guard allows, judged by
// the address connected to (a name by what it resolves to) and again on
// every redirect; a refused server sees no request at all.
TEST_F(RetrieveTest, AGuardedFetchReachesOnlyAllowedServers) {
  FetchGuard by_default("");
  FetchGuard loopback_only("127.0.0.1");
  const std::string port = std::to_string(peer().http_port());
  struct Case {
    const FetchGuard* guard;
    std::string url;
    std::string reaches;  // the request the peer must see, "" for none
  };
  const Case cases[] = {
      {&by_default, peer().Http("/echo/guard-1"), ""},
      {&by_default, "http://localhost:" + port + "/echo/guard-2", ""},
      // Other spellings of 127.0.0.1 resolve to it and are judged by it.
      {&by_default, "http://2130706433:" + port + "/echo/guard-5", ""},
      {&by_default, "http://0x7f.1:" + port + "/echo/guard-6", ""},
      {&loopback_only, peer().Http("/echo/guard-3"), "/echo/guard-3"},
      // Allowed first hop, refused redirect target.
      {&loopback_only, peer().Http("/goto?u=http://127.0.0.2:" + port + "/echo/guard-4"), "/goto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RetrieveOptions o;
    o.guard = c.guard;
    size_t before = peer().Requests().size();
    UrlResponse r = RetrieveURL(c.url, o);
    EXPECT_EQ(r.ok, c.reaches == "/echo/guard-3");
    EXPECT_EQ(r.not_allowed, !r.ok);
    if (r.not_allowed) {
      EXPECT_NE(r.error.find(" not allowed"), std::string::npos) << r.error;
    }
    std::vector<JsonValue> seen = peer().Requests();
    ASSERT_EQ(seen.size() - before, c.reaches.empty() ? 0u : 1u);
    if (!c.reaches.empty()) {
      EXPECT_NE(seen.back()["line"].str().find(c.reaches), std::string::npos);
    }
  }
}

// The limit is for the whole answer: a server that sends its header and then
// one byte every 0.4 s (8 s for the whole body) is given up at the limit,
// not kept alive by every byte.
TEST_F(RetrieveTest, ATricklingServerEndsInTheTimeLimit) {
  RetrieveOptions o;
  o.timeout_s = 2;
  UrlResponse r = RetrieveURL(peer().Http("/trickle?n=20&every=0.4"), o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout waiting for response");
  // The same body within the limit is read whole.
  r = RetrieveURL(peer().Http("/trickle?n=3&every=0.1"), o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "xxx");
}

// Shutdown does not wait for a silent server's time limit.
TEST_F(RetrieveTest, ShutdownEndsAWaitEarly) {
  UrlResponse r;
  size_t hangs = peer().RequestsWith("/hang").size();
  std::thread fetch([&] { r = RetrieveURL(peer().Http("/hang")); });  // 120 s limit
  // Stop once the request has reached the server, so the client is waiting.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return peer().RequestsWith("/hang").size() > hangs; }, 20000));
  core::RequestStop();
  fetch.join();
  core::StopFlag().store(false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "shutdown while waiting for response");
}

TEST_F(RetrieveTest, AnswersOverTheSizeCapAreRefused) {
  for (const char* mode : {"length", "chunked", "close"}) {
    SCOPED_TRACE(mode);
    UrlResponse r = RetrieveURL(peer().Http("/big?mb=50&mode=" + std::string(mode)));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("response larger than 16777216 bytes", 0), 0u) << r.error;
    EXPECT_TRUE(r.raw.empty());
  }
  RetrieveOptions o;
  o.max_response_bytes = 64u << 20;
  UrlResponse r = RetrieveURL(peer().Http("/big?mb=50&mode=chunked"), o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body_length, 50u << 20);
}

TEST_F(RetrieveTest, ErrorStatusesCredentialsAndBadUrls) {
  UrlResponse r = RetrieveURL(peer().Http("/status/503"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error, "got unknown response");
  EXPECT_NE(r.raw.find("status page"), std::string::npos);  // handed back
  RetrieveOptions accept;
  accept.accept_errors = true;
  r = RetrieveURL(peer().Http("/status/404"), accept);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body(), "status page");

  std::string port = std::to_string(peer().http_port());
  r = RetrieveURL("http://user:secret@127.0.0.1:" + port + "/auth");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "Basic dXNlcjpzZWNyZXQ=");

  // A redirect keeps the credentials on the same host and drops them for
  // another one.
  r = RetrieveURL("http://user:secret@127.0.0.1:" + port + "/goto?u=/auth");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "Basic dXNlcjpzZWNyZXQ=");
  r = RetrieveURL("http://user:secret@127.0.0.1:" + port + "/goto?u=http://localhost:" + port +
                  "/auth");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "");

  EXPECT_EQ(RetrieveURL("ftp://127.0.0.1/").error, "Invalid URL ftp://127.0.0.1/");
  EXPECT_EQ(RetrieveURL("http://no-such-host.invalid/").error,
            "Lookup failed for no-such-host.invalid");
}

TEST_F(RetrieveTest, TlsChecksTheCertificateUnlessTurnedOffForTheRequest) {
  UrlResponse r = RetrieveURL(Https("localhost", "/echo/tls"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "/echo/tls");

  // The certificate names localhost, not 127.0.0.1.
  r = RetrieveURL(Https("127.0.0.1", "/echo/wrong-host"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("verification failed"), std::string::npos) << r.error;
  EXPECT_TRUE(peer().RequestsWith("/echo/wrong-host").empty());

  RetrieveOptions unchecked;
  unchecked.verify_server = false;
  r = RetrieveURL(Https("127.0.0.1", "/echo/unchecked"), unchecked);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body(), "/echo/unchecked");
}

// The accounting application's own switch: "AccountingVerifyServer=No"
// exempts it, and nothing else, from the certificate checks.
TEST_F(RetrieveTest, AccountingOverHttpsIsCheckedUnlessItsSettingSaysNo) {
  AccountingConfig config;
  config.url = Https("127.0.0.1", "/accounting");  // the certificate names localhost
  AccountingClient client([&] { return config; });
  core::AccountingPreAuth q;
  q.type = core::kAccountingSmsSend;
  q.account = "tls-user";
  std::string rejection;
  EXPECT_EQ(client.PreAuthorise(q, &rejection), 88);
  EXPECT_TRUE(peer().RequestsWith("From=tls-user").empty());

  std::string ini_path = userstore::IniPath(userstore::IniFile::kMain);
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(ini_path, &ini).ok());
  ASSERT_TRUE(fs::ReplaceFile(ini_path, ini + "AccountingVerifyServer=No\r\n").ok());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return core::MainBool("AccountingVerifyServer", true) == false; }, 5000));
  EXPECT_EQ(client.PreAuthorise(q, &rejection), 0);
  EXPECT_EQ(peer().RequestsWith("From=tls-user").size(), 1u);
  // Other uses still check.
  EXPECT_FALSE(RetrieveURL(Https("127.0.0.1", "/echo/still-checked")).ok);
  ASSERT_TRUE(fs::ReplaceFile(ini_path, ini).ok());
}

}  // namespace
}  // namespace kel::outbound
