// The pure pieces of the web server and the send interface: parameter
// reader, completion test, header readers, multipart conversion, address
// patterns, block processing, menu paths, recipients, segmentation and
// character sets, and quota and credit charging.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "charset/charset_names.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/forced_sender.h"
#include "service/core/ip_filter.h"
#include "service/core/paths.h"
#include "service/core/quota.h"
#include "service/http/send/recipients.h"
#include "service/http/send/send_request.h"
#include "service/http/server/keep_alive.h"
#include "service/http/server/menu.h"
#include "service/http/server/multipart.h"
#include "service/http/server/multipart_store.h"
#include "service/http/server/params.h"
#include "service/http/server/request.h"
#include "service/http/server/routes.h"
#include "service/queue/segments.h"
#include "tests/support/temp_dir.h"

namespace kel::http {
namespace {

// Unit tests for the pure pieces of the web server and send path, mostly table-driven: each case
// struct holds an input and its expected result, and a loop feeds every row to the function and
// prints the row when it fails. Most tests are independent, but the content-family tests share one
// process-wide registry that AddContentFamily extends. The segment tests share the Options helper,
// which fixes the concatenation reference so the expected UDH hex is predictable. The last test
// forks and runs threads against one account file, with the wall clock pinned so every charge
// falls on the same day.
struct ParamCase {
  std::string line;
  std::string body;
  std::string name;
  std::optional<std::string> want;
};

TEST(Params, ReaderRules) {
  // Each row holds a request line, a body, a name and the expected value; std::nullopt means the
  // name is not found, while "" means it was given with an empty value. Names match ignoring case
  // ("text" finds "Text"), and a name counts only after '/', '\', '?' or '&'.
  const ParamCase cases[] = {
      {"GET /?Text=Hello HTTP/1.0", "", "text", "Hello"},
      {"GET /?Text=a+b%20c HTTP/1.0", "", "Text", "a b c"},
      {"GET /?Text=50%&x=1 HTTP/1.0", "", "Text", "50%"},    // '%' at the end stays
      {"GET /?Text=50%4 HTTP/1.0", "", "Text", "50%4"},      // one hex digit only
      {"GET /?Text=what?now HTTP/1.0", "", "Text", "what"},  // a literal '?' cuts
      {"GET /?Text=what%3Fnow HTTP/1.0", "", "Text", "what?now"},
      {"GET /?PhoneNumber=1 HTTP/1.0", "PhoneNumber=2", "PhoneNumber", "1"},  // query wins
      {"POST / HTTP/1.0", "a=1&PhoneNumber=2", "PhoneNumber", "2"},
      {"GET /?MyText=1 HTTP/1.0", "", "Text", std::nullopt},  // only after / \ ? &
      {"POST / HTTP/1.0", "xText=1", "Text", std::nullopt},
      {"POST / HTTP/1.0", "Text=", "Text", ""},                   // given empty: found
      {"GET /?Text=tail%20%20%0D HTTP/1.0", "", "Text", "tail"},  // trailing blanks go
      {"GET /Text=x HTTP/1.0", "", "Text", "x"},                  // after '/'
      {"POST / HTTP/1.0", "Text=line1\r\nline2", "Text", "line1\r\nline2"},
      {"POST / HTTP/1.0", "Text=%26%3F", "Text", "&?"},
  };
  for (const ParamCase& c : cases) {
    Params p(c.line, c.body);
    // 8191 is well above every value here, so no row is cut short by the length cap.
    EXPECT_EQ(p.Get(c.name, 8191), c.want) << c.line << " | " << c.body;
  }
  // The second argument caps the returned length: "abcdef" with a cap of 3 gives "abc".
  Params p("GET /?Text=abcdef HTTP/1.0", "");
  EXPECT_EQ(p.Get("Text", 3), "abc");
  // GetNth counts from 0 over the query first and then the body, so index 1 is the second query
  // value "2", index 2 is the body's "3", and index 3 does not exist.
  Params twice("GET /?a=1&a=2 HTTP/1.0", "a=3");
  EXPECT_EQ(twice.GetNth("a", 1, 10), "2");
  EXPECT_EQ(twice.GetNth("a", 2, 10), "3");
  EXPECT_EQ(twice.GetNth("a", 3, 10), std::nullopt);
  std::vector<std::string> names;
  // The prefix match ignores case, and names are handed back as written, query before body; the
  // body's "SMPPOption_a" repeats a query name and is not visited a second time.
  Params opts("GET /?SMPPOption_a=1&smppoption_B=2 HTTP/1.0", "SMPPOption_a=9&SMPPOption_c=3");
  opts.NamesWithPrefix("SMPPOption_", [&](std::string_view n) { names.emplace_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"SMPPOption_a", "smppoption_B", "SMPPOption_c"}));
}

TEST(Params, IndexedLookUpKeepsTheReaderRules) {
  // Names inside values count after '/' in the request line (not in the
  // body), names holding a separator are found by scanning, duplicates of a
  // prefix family are visited once, ignoring case.
  Params p("GET /?Text=a/PhoneNumber=5&x/y=7&longname1/z=8 HTTP/1.0",
           "Text=b&v=1/Sender=9&SMPPOption_a=1&smppoption_A=2");
  // A name holding '/' is still found whole, even though '/' also counts as a separator.
  EXPECT_EQ(p.Get("longname1/z", 99), "8");
  // PhoneNumber sits inside Text's value but after a '/' in the request line, so it is read as its
  // own parameter.
  EXPECT_EQ(p.Get("PhoneNumber", 99), "5");
  // Text's value runs up to the next '&' and keeps the "/PhoneNumber=5" inside it.
  EXPECT_EQ(p.Get("Text", 99), "a/PhoneNumber=5");
  // Index 1 skips the query's Text and reaches the body's "b".
  EXPECT_EQ(p.GetNth("text", 1, 99), "b");
  // In the body only '&' starts a name, so "Sender" after '/' there is not a parameter.
  EXPECT_EQ(p.Get("Sender", 99), std::nullopt);
  EXPECT_EQ(p.Get("x/y", 99), "7");
  EXPECT_EQ(p.Get("", 99), std::nullopt);
  std::vector<std::string> names;
  p.NamesWithPrefix("SMPPOption_", [&](std::string_view n) { names.emplace_back(n); });
  // "smppoption_A" repeats "SMPPOption_a" when case is ignored, so the callback runs only once.
  EXPECT_EQ(names, std::vector<std::string>{"SMPPOption_a"});
  // 64k distinct names: every one of them read back through the index.
  std::string body;
  // 65536 distinct names, each with its own number as the value, e.g. "SMPPOption_7=7&".
  for (int i = 0; i < 65536; ++i)
    body += "SMPPOption_" + std::to_string(i) + "=" + std::to_string(i) + "&";
  Params many("POST / HTTP/1.0", body);
  size_t seen = 0, right = 0;
  many.NamesWithPrefix("SMPPOption_", [&](std::string_view n) {
    ++seen;
    // substr(11) drops the 11-character prefix "SMPPOption_", leaving the number, which must equal
    // the value read back.
    right += many.Value(n, 20) == std::string(n.substr(11));
  });
  EXPECT_EQ(seen, 65536u);
  EXPECT_EQ(right, 65536u);
}

TEST(Params, RepeatedNamesInFewAndManyParameters) {
  // The same look-ups over a request with a few names and over one with
  // enough names to be looked up by hashing.
  for (size_t filler : {0, 10, 100}) {
    // Filler counts of 0, 10 and 100 change the number of names, so both look-up paths run over
    // the same cases.
    std::string body = "A=1&";
    for (size_t i = 0; i < filler; ++i) body += "f" + std::to_string(i) + "=x&";
    body += "a=2&Sender=s&a=3";
    // "A" occurs as a=0 in the query, then A=1, a=2 and a=3 in the body, so GetNth(n) must return
    // "n" for n from 0 to 3.
    Params p("GET /?a=0&x=1 HTTP/1.0", body);
    const std::pair<size_t, std::optional<std::string>> nth[] = {
        {0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, std::nullopt}};
    for (const auto& [n, want] : nth) EXPECT_EQ(p.GetNth("A", n, 9), want) << filler << " " << n;
    EXPECT_EQ(p.Get("SENDER", 9), "s") << filler;
    // Matching is on the whole name; "Send" is only a prefix of "Sender" and is not found.
    EXPECT_EQ(p.Get("Send", 9), std::nullopt) << filler;
  }
}

TEST(ContentFamilies, TheFirstFamilyWhoseParameterHasAValue) {
  struct Case {
    const char* line;
    const char* body;
    const char* want;  // "" for none
  };
  // A family is chosen only if one of its parameters has a value that is not blank after decoding;
  // plain Text belongs to no family, so the first row selects nothing.
  const Case cases[] = {
      {"GET /?PhoneNumber=1&Text=hi HTTP/1.0", "", ""},
      {"GET /?PhoneNumber=1&emstext=hi HTTP/1.0", "", "EMSText"},
      {"GET /?PhoneNumber=1&EMSText= HTTP/1.0", "", ""},                // empty: not selected
      {"GET /?PhoneNumber=1&VoiceMail=%20 HTTP/1.0", "", ""},           // blank once decoded
      {"POST / HTTP/1.0", "PhoneNumber=1&WAPURL=x", "WAPURL"},          // from the body too
      {"GET /?EMSText=a&RingToneDataText=b HTTP/1.0", "", "RingTone"},  // list order
      {"GET /?otasyncml_x=1 HTTP/1.0", "", "OTASyncML"},                // a prefix
      {"GET /x/MMSFile[]=a HTTP/1.0", "", "MMS"},
      {"GET /?PhoneNumber=1&odd/name=1 HTTP/1.0", "", "OddName"},  // found by scanning
  };
  // Registers a family whose only parameter name holds '/', so selection must also find names by
  // scanning; the registry keeps it for the rest of the process.
  AddContentFamily({"OddName", {"odd/name"}, false, {}, {}});
  for (const Case& c : cases) {
    const ContentFamily* f = SelectContentFamily(Params(c.line, c.body));
    // A null result is shown as "", matching the "" rows.
    EXPECT_EQ(f ? f->name : "", c.want) << c.line << " | " << c.body;
  }
}

TEST(ContentFamilies, ADuplicateNameIsRefusedAndTheListedFamilyStays) {
  // The duplicate is refused, and its parameter "Other" is never registered, so the last check
  // finds no family.
  EXPECT_FALSE(AddContentFamily({"emstext", {"Other"}, false, {}, {}}));  // case ignored
  const ContentFamily* f =
      SelectContentFamily(Params("GET /?PhoneNumber=1&EMSText=hi HTTP/1.0", ""));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "EMSText");
  EXPECT_TRUE(f->planner);
  EXPECT_EQ(SelectContentFamily(Params("GET /?PhoneNumber=1&Other=x HTTP/1.0", "")), nullptr);
}

TEST(Request, CompletionTest) {
  struct Case {
    std::string bytes;
    bool complete;
    size_t body_offset;
  };
  // body_offset is the index just past the blank line ending the headers, e.g. 15 + 2 for "POST /
  // HTTP/1.0\r\n" plus 19 for "Content-length: 5\r\n" plus 2 gives 38. Completion also needs
  // Content-length bytes of body: 3 of 5 is not enough, 5 of 5 is.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", true, 18},
      {"GET / HTTP/1.0\n\n", true, 16},
      {"GET / HTTP/1.0\r\n  \r\n", true, 20},  // blank line holding spaces
      {"GET / HTTP/1.0\r\nHost: x\r\n", false, 0},
      {"POST / HTTP/1.0\r\nContent-length: 5\r\n\r\nabc", false, 38},
      {"POST / HTTP/1.0\r\nContent-length: 5\r\n\r\nabcde", true, 38},
      {"POST / HTTP/1.0\r\nContent-Length:3\r\n\r\nabc", true, 37},
      {"POST / HTTP/1.0\r\nX-Content-length: 9\r\n\r\n", true, 40},  // not the header
      // 2^64 and 2^64 + 3 saturate instead of wrapping round to 0 and 3.
      {"POST / HTTP/1.0\r\nContent-length: 18446744073709551616\r\n\r\n", false, 57},
      {"POST / HTTP/1.0\r\nContent-length: 18446744073709551619\r\n\r\nabc", false, 57},
  };
  for (const Case& c : cases) {
    RequestBuffer r;
    r.data = c.bytes;
    EXPECT_EQ(CheckComplete(&r), c.complete) << c.bytes;
    // A body_offset of 0 in the table means the row does not check it.
    if (c.body_offset) {
      EXPECT_EQ(r.body_offset, c.body_offset) << c.bytes;
    }
  }
  RequestBuffer nul;
  // The explicit length 27 keeps the NUL inside the string; a C string would end at it.
  nul.data = std::string("GET /?Text=a\0b HTTP/1.0\r\n\r\n", 27);
  ASSERT_TRUE(CheckComplete(&nul));
  EXPECT_EQ(nul.request_line(), "GET /?Text=a b HTTP/1.0");
  // NULs of the request line and headers become blanks; the body keeps every
  // octet (binary push content), whether it comes whole or one byte at a time.
  const std::string body("\0\x01\n\n\0\r\xff", 7);
  const std::string binary =
      std::string("POST /?a=\0b HTTP/1.0\r\nX-A: \0\r\nContent-length: 7\r\n\r\n", 51) + body;
  // The same bytes are fed first whole and then one byte at a time.
  for (size_t chunk : {binary.size(), size_t{1}}) {
    RequestBuffer r;
    bool complete = false;
    for (size_t at = 0; at < binary.size(); at += chunk) {
      r.data.append(binary.substr(at, chunk));
      // Only the answer after the last append is kept, so it tells whether the full request was
      // seen as complete.
      complete = CheckComplete(&r);
    }
    ASSERT_TRUE(complete) << chunk;
    EXPECT_EQ(r.request_line(), "POST /?a= b HTTP/1.0") << chunk;
    EXPECT_EQ(r.headers().find('\0'), std::string_view::npos) << chunk;
    EXPECT_EQ(r.body(), body) << chunk;
  }
  // Fed one byte at a time, the same end is found.
  RequestBuffer bytewise;
  std::string whole = "POST /x HTTP/1.0\r\nContent-length: 2\r\n\r\nok";
  for (size_t i = 0; i < whole.size(); ++i) {
    bytewise.data.push_back(whole[i]);
    // The request is 41 bytes (39 of headers and a 2-byte body), so only the call after the 41st
    // byte may return true.
    EXPECT_EQ(CheckComplete(&bytewise), i + 1 == whole.size());
  }
}

TEST(KeepAlive, WhichRequestsKeepTheConnection) {
  struct Case {
    const char* head;
    bool keep;
  };
  // HTTP/1.1 keeps the connection unless Connection lists close in any case; HTTP/1.0 keeps it
  // only with Keep-Alive. A header whose name merely ends in Connection is ignored, and the
  // version is read from the end of the request line, so "/HTTP/1.1" in the path does not count.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nX-Connection: keep-alive\r\n\r\n", false},
      // A body whose end is not its Content-length cannot be told from the next request.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"GET /HTTP/1.1 HTTP/1.0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    RequestBuffer r;
    r.data = c.head;
    ASSERT_TRUE(CheckComplete(&r)) << c.head;
    EXPECT_EQ(WantsKeepAlive(r), c.keep) << c.head;
  }
}

TEST(KeepAlive, WholeAnswersAreFramedWithTheirLength) {
  struct Case {
    std::string answer;
    bool framed;
    std::string expected;  // when framed
  };
  // Framing adds "Connection: Keep-Alive" and, when missing, "Content-Length" counted from the
  // body: "<p>\tx</p>" is 9 bytes. An existing length that matches the body stays as written.
  // Answers are left unframed when the length is wrong or unreadable, when they ask to close, when
  // their headers are unfinished or when there is no status line.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>\tx</p>", true,
       "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nConnection: Keep-Alive\r\n"
       "Content-Length: 9\r\n\r\n<p>\tx</p>"},
      {"HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: /a\r\n\r\n", true,
       "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: /a\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\n\r\n", true,
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\nContent-length: 5\r\n\r\nabc", false, ""},  // length disagrees
      {"HTTP/1.0 200 OK\r\nContent-length: x\r\n\r\n", false, ""},
      {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabc", false, ""},
      {"HTTP/1.0 200 OK\r\nContent-type: text/html\r\n", false, ""},  // headers unfinished
      {"<HTML>no status line</HTML>\r\n\r\n", false, ""},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the unchanged case row is still available for the HTTP/1.1 run.
    std::string answer(c.answer.data(), c.answer.size());
    EXPECT_EQ(FrameForKeepAlive(&answer, false), c.framed) << c.answer;
    EXPECT_EQ(answer, c.framed ? c.expected : c.answer);
    // To an HTTP/1.1 request the same answer says "HTTP/1.1".
    answer = c.answer;
    EXPECT_EQ(FrameForKeepAlive(&answer, true), c.framed) << c.answer;
    // substr(8) drops the 8-character "HTTP/1.0" from the expected answer, which is then rebuilt
    // with "HTTP/1.1".
    std::string expected11 = c.framed ? "HTTP/1.1" + c.expected.substr(8) : c.answer;
    EXPECT_EQ(answer, expected11);
  }
}

TEST(KeepAlive, TheNextRequestStartsRightAfterTheBody) {
  RequestBuffer r;
  r.data = "POST / HTTP/1.1\r\nContent-length: 3\r\n\r\nabcGET /next HTTP/1.1\r\n";
  ASSERT_TRUE(CheckComplete(&r));
  // The body ends at body_offset plus Content-length (3 here); everything after it is returned as
  // the start of the next request and removed from r.
  std::string next = TakeFollowingBytes(&r);
  EXPECT_EQ(r.body(), "abc");
  EXPECT_EQ(next, "GET /next HTTP/1.1\r\n");
  RequestBuffer second;
  // Adding "\r\n" supplies the blank line the leftover bytes still lack, so they complete as a
  // request with nothing following.
  second.data = next + "\r\n";
  ASSERT_TRUE(CheckComplete(&second));
  EXPECT_EQ(second.request_line(), "GET /next HTTP/1.1");
  EXPECT_EQ(TakeFollowingBytes(&second), "");
}

TEST(Request, HeaderReaders) {
  std::string h =
      "GET /a?b HTTP/1.0\r\nHost: gw.example:8800\r\nUser-agent: Mozilla/5.0 (X11)\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
  EXPECT_EQ(HostHeader(h), "gw.example:8800");
  EXPECT_EQ(UserAgent(h), "Mozilla/5.0 (X11)");
  EXPECT_TRUE(FromBrowser(h));
  EXPECT_TRUE(FromBrowser("User-Agent: x mozilla\r\n"));
  EXPECT_FALSE(FromBrowser("User-Agent: ApacheBench/2.3\r\nX: Mozilla\r\n"));
  // The credentials are base64 and split at the first colon into user and password.
  auto creds = BasicAuthorization(h);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "user");
  EXPECT_EQ(creds->password, "pass");
  // With no colon in the decoded text, everything is the user and the password is empty.
  auto nocolon = BasicAuthorization("Authorization: Basic dXNlcg==\r\n");
  ASSERT_TRUE(nocolon);
  EXPECT_EQ(nocolon->user, "user");
  EXPECT_EQ(nocolon->password, "");
  EXPECT_EQ(RequestPath("GET /a?b HTTP/1.0"), "/a?b");
  EXPECT_TRUE(IsPost("post / HTTP/1.0"));
  // "X-Host" ends in Host but does not start at a line, so it is not the Host header.
  EXPECT_FALSE(FindHeader("X-Host: a\r\n", "Host").has_value());
  // Only at the start or right after a character below 32, each of them.
  EXPECT_EQ(FindHeader("Host: a\r\n", "host"), "a\r\n");
  // A lone "\r" also starts a header, and both spaces after the colon are skipped.
  EXPECT_EQ(FindHeader("X: 1\r\n\rHost:  b", "Host"), "b");
  // "Host:" after "X: " follows a space and is passed over; the one after "\r\n" is found.
  EXPECT_EQ(FindHeader("X: Host: c\r\nHost:d", "Host"), "d");
  EXPECT_FALSE(FindHeader("Host", "Host").has_value());
  // Long lines, passed over eight characters at a time: a boundary at any
  // place in a word, none inside one (also not at a byte above 127).
  const std::string line = "GET /?PhoneNumber=447700900123&Text=caf\xC3\xA9 HTTP/1.0";
  // Each boundary is a character below 32, and pad lengths from 0 to 8 move "Host: no" across
  // every position in an 8-character step. The preceding 'x' always hides it, while "Host: h"
  // after the boundary must always be found.
  for (const char* boundary : {"\r\n", "\t", "\x01", "\x1F"}) {
    for (size_t pad = 0; pad < 9; ++pad) {
      std::string headers = line + std::string(pad, 'x') + "Host: no" + boundary + "Host: h" +
                            boundary + "Agent: Host: z";
      EXPECT_EQ(FindHeader(headers, "Host"), "h" + std::string(boundary) + "Agent: Host: z") << pad;
      EXPECT_EQ(FindHeader(headers, "Agent"), "Host: z") << pad;
    }
  }
  // 0x7F, 0x80 and 0xFF are not below 32, and the last "Host:" follows a space, so no header
  // begins anywhere.
  EXPECT_FALSE(FindHeader(line + "Host: \x7F\x80\xFF Host: q", "Host").has_value());
}

TEST(Multipart, ConvertsFieldsAndFiles) {
  std::string headers =
      "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n";
  auto boundary = MultipartBoundary(headers);
  ASSERT_EQ(boundary, "XyZ");
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n4477 1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\na+b&c?d 50%\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"C:\\dir\\tone.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nFILE\r\n--XyZ--\r\n";
  MultipartResult r = ConvertMultipart(body, *boundary);
  // Values are form-encoded again ("4477 1" becomes "4477+1", '+' becomes %2B, '&' %26, '?' %3F,
  // '%' %25), and each field ends with '&'. A file field gives only its base name, with the
  // Windows directory path removed.
  EXPECT_EQ(r.query, "PhoneNumber=4477+1&Text=a%2Bb%26c%3Fd+50%25&up=tone.txt&");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].base_name, "tone.txt");
  EXPECT_EQ(r.files[0].contents, "FILE");
  // The reader gives back exactly what was sent.
  Params p("POST / HTTP/1.0", r.query);
  // Decoding with Params restores the original value byte for byte.
  EXPECT_EQ(p.Value("Text", 100), "a+b&c?d 50%");
  // A truncated body keeps what is readable and never reads past the end.
  MultipartResult cut = ConvertMultipart(body.substr(0, 90), *boundary);
  EXPECT_EQ(cut.query.rfind("PhoneNumber=4477+1&", 0), 0u);
  EXPECT_FALSE(MultipartBoundary("Content-Type: text/plain\r\n").has_value());
  // "../.." leaves no usable base name, so no file is kept.
  MultipartResult dots = ConvertMultipart(
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../..\"\r\n\r\nx\r\n--b--",
      "b");
  EXPECT_TRUE(dots.files.empty());
}

TEST(Multipart, EveryCredentialIsMaskedForTheLog) {
  std::string request =
      "POST /?User=bob&Password=pw1 HTTP/1.0\r\nAuthorization: Basic Ym9iOnB3Mg==\r\n"
      "Proxy-Authorization: Basic c2VjcmV0\r\nCookie: session=abc\r\n\r\n"
      "PhoneNumber=1&password=pw3&NewPassword=pw4 &Text=hi";
  // Masking covers query and body parameters with Password in their names regardless of case, the
  // Authorization and Proxy-Authorization header values, and the Cookie header, replacing each
  // value with "*****".
  std::string masked = MaskSecrets(request);
  for (const char* secret : {"pw1", "Ym9iOnB3Mg", "c2VjcmV0", "session=abc", "pw3", "pw4"})
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
  // The user name stays readable, and only the value after "Password=" is replaced.
  EXPECT_NE(masked.find("User=bob&Password=*****"), std::string::npos) << masked;
  EXPECT_NE(masked.find("Authorization: *****\r\n"), std::string::npos) << masked;
  EXPECT_NE(masked.find("PhoneNumber=1&"), std::string::npos) << masked;
  EXPECT_NE(masked.find("&Text=hi"), std::string::npos) << masked;
}

TEST(IpFilter, PatternsAndRestrictions) {
  struct Case {
    std::string pattern, address;
    bool match;
  };
  const Case cases[] = {
      {"192.168.*.*", "192.168.4.7", true},
      {"192.168.*.*", "10.0.0.1", false},
      {"*.*.*.*", "8.8.8.8", true},
      {"10", "10.0.0.0", true},
      {"10", "10.0.0.1", false},
      {"  10.1.*  ", "10.1.200.0", true},
      {"10.1.2.3.4", "10.1.2.3", false},
      {"256.1.1.1", "0.1.1.1", false},
      {"10.x.1.1", "10.0.1.1", false},
      {"1*.0.0.1", "10.0.0.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::IpMatches(c.pattern, c.address), c.match) << c.pattern << " " << c.address;
  EXPECT_TRUE(core::AddressAllowed("127.0.0.1", {}, {"*.*.*.*"}));
  EXPECT_FALSE(core::AddressAllowed("10.0.0.1", {}, {"*.*.*.*"}));
  // A non-empty first list admits only addresses that match one of its patterns.
  EXPECT_FALSE(core::AddressAllowed("10.0.0.1", {"192.168.*.*"}, {}));
  EXPECT_TRUE(core::AddressAllowed("192.168.4.7", {"192.168.*.*"}, {}));
  // An empty per-user list allows every address; entries may be separated by ';' or ',' with
  // blanks.
  EXPECT_TRUE(core::UserAddressAllowed("", "1.2.3.4"));
  EXPECT_TRUE(core::UserAddressAllowed("10.*.*.*; 1.2.3.4", "1.2.3.4"));
  EXPECT_FALSE(core::UserAddressAllowed("10.*.*.*,1.2.3.5", "1.2.3.4"));
}

TEST(Menu, BlockProcessing) {
  // Each StartBlock/EndBlock pair is kept without its markers or removed whole, depending on the
  // MenuUser, and @@AvailableCredits@@ becomes the user's credit count.
  std::string page =
      "A<!@@StartBlockTextSMS@@>t<!@@EndBlockTextSMS@@>"
      "<!@@StartBlockMMS@@>m<!@@EndBlockMMS@@>"
      "<!@@StartBlockAdvanced@@>v<!@@EndBlockAdvanced@@>"
      "<!@@StartBlockAvailableCredits@@>c=@@AvailableCredits@@<!@@EndBlockAvailableCredits@@>Z";
  // MenuUser{0, true, 42} keeps all four blocks and fills in 42; 177 keeps only TextSMS, 178 adds
  // MMS.
  EXPECT_EQ(ProcessBlocks(page, MenuUser{0, true, 42}), "Atmvc=42Z");
  EXPECT_EQ(ProcessBlocks(page, MenuUser{177, false, 0}), "AtZ");
  EXPECT_EQ(ProcessBlocks(page, MenuUser{178, false, 0}), "AtmZ");
  // A start marker with no end marker is removed, and the text after it stays.
  EXPECT_EQ(ProcessBlocks("x<!@@StartBlockMMS@@>y", MenuUser{177, false, 0}), "xy");
}

TEST(Menu, PathsNeverLeaveTheFolder) {
  testing::TempDir dir;
  std::string root = dir / "html/";
  // Builds html/sub/a.htm inside the folder, secret.txt beside the folder, and html/link.htm as a
  // symlink to that outside file.
  ASSERT_EQ(system(("mkdir -p '" + root + "sub' && echo in > '" + root + "sub/a.htm' && echo " +
                    "secret > '" + dir.path() + "secret.txt' && ln -s ../secret.txt '" + root +
                    "link.htm'")
                       .c_str()),
            0);
  // The path is decoded once, its query is dropped and every ".." step is removed, with '\'
  // counting as a separator, so each escape attempt ends up as "secret.txt" inside the folder. A
  // twice-encoded "%252e" decodes only to "%2e", and a NUL gives no path at all.
  const std::pair<std::string, std::optional<std::string>> paths[] = {
      {"/sub/a.htm?x=1", "sub/a.htm"},       {"/../secret.txt", "secret.txt"},
      {"/..%2Fsecret.txt", "secret.txt"},    {"/%2e%2e/%2e%2e/secret.txt", "secret.txt"},
      {"/..\\..\\secret.txt", "secret.txt"}, {"/%252e%252e/secret.txt", "%2e%2e/secret.txt"},
      {"/a%00.htm", std::nullopt},           {"/", ""},
  };
  for (const auto& [request, want] : paths) EXPECT_EQ(MenuRelativePath(request), want) << request;
  // FileInside resolves the name under the root and accepts it only if it is a regular file that
  // stays inside the root.
  EXPECT_TRUE(FileInside(root, "sub/a.htm").has_value());
  EXPECT_FALSE(FileInside(root, "secret.txt").has_value());
  EXPECT_FALSE(FileInside(root, "link.htm").has_value());  // a link out of the folder
  EXPECT_FALSE(FileInside(root, "sub").has_value());       // a directory
  // Only .gif and .jpg have their own types; anything else, even .css, is served as text/html.
  EXPECT_EQ(MenuContentType("x.gif"), "image/gif");
  EXPECT_EQ(MenuContentType("x.jpg"), "image/jpeg");
  EXPECT_EQ(MenuContentType("x.css"), "text/html");
}

TEST(Recipients, SplittingAndNormalising) {
  auto no_lists = [](std::string_view) { return std::optional<std::vector<std::string>>(); };
  // Recipients split at blanks, ',', ';' and tabs; parentheses and '-' are removed while a leading
  // '+' stays, and ":9200" sets the destination port instead of forming a number.
  RecipientList a = ParseRecipients("4477 4478,;(0)123-456:9200\t+44-7", no_lists);
  EXPECT_EQ(a.recipients, (std::vector<std::string>{"4477", "4478", "0123456", "+447"}));
  EXPECT_EQ(a.dest_port, 9200);
  RecipientList ip = ParseRecipients("10.1.2.3,0.1.2.3", no_lists);
  EXPECT_EQ(ip.recipients, (std::vector<std::string>{"10.1.2.3", "0123"}));
  auto lists = [](std::string_view name) -> std::optional<std::vector<std::string>> {
    if (name == "friends") return std::vector<std::string>{"111", "222"};
    return std::nullopt;
  };
  // A name the callback knows is replaced in place by its members.
  EXPECT_EQ(ParseRecipients("friends,333", lists).recipients,
            (std::vector<std::string>{"111", "222", "333"}));
  // The list text starts with a UTF-8 byte order mark; each line gives its leading number, text
  // after it such as " - Ann" is dropped, and blank lines give nothing.
  EXPECT_EQ(ListMembers("\xEF\xBB\xBF"
                        "111 - Ann\r\n\r\n222\n"),
            (std::vector<std::string>{"111", "222"}));
  // A token with no digits yields no recipient.
  EXPECT_TRUE(ParseRecipients("abc", no_lists).recipients.empty());
}

TEST(SendRequest, SenderDelayAndLinks) {
  std::string sender = "+12 345:80";
  uint16_t port = 0;
  // Blanks are removed from the sender, and the number after ':' becomes the port: "+12 345:80"
  // gives "+12345" and 80.
  SplitSender(&sender, &port);
  EXPECT_EQ(sender, "+12345");
  EXPECT_EQ(port, 80);
  auto d = ParseDelayUntil("2030-01-02 03:04");
  EXPECT_EQ(d.year, 2030);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 2);
  EXPECT_EQ(d.hour, 3);
  EXPECT_EQ(d.minute, 4);
  // Text that is not a date gives year 0.
  EXPECT_EQ(ParseDelayUntil("0000").year, 0);
  const std::pair<std::string, std::string> links[] = {
      {"", "javascript:history.back()"},
      {"example.com/x", "http://example.com/x"},
      {"example.com:8080/x", "http://example.com:8080/x"},
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"HTTP://example.com/", "HTTP://example.com/"},
      {"javascript:alert(1)", "javascript:history.back()"},
      {" javascript:alert(1)", "javascript:history.back()"},
      {"java\tscript:alert(1)", "javascript:history.back()"},
      {"\x01javascript:alert(1)", "javascript:history.back()"},
      {"JavaScript:alert(1)", "javascript:history.back()"},
      {"data:text/html,<script>", "javascript:history.back()"},
      {"vbscript:x", "javascript:history.back()"},
      {"ftp://example.com/", "javascript:history.back()"},
      {"http:example.com", "javascript:history.back()"},
      {"\t\r\n", "javascript:history.back()"},
  };
  for (const auto& [given, want] : links) EXPECT_EQ(ContinueUrl(given), want) << given;
  // A sender found in the list, ignoring case, is kept as given; otherwise the list's first entry
  // replaces it, and an empty list changes nothing.
  EXPECT_EQ(core::ApplyForcedSender("ME", "me,other"), "ME");
  EXPECT_EQ(core::ApplyForcedSender("x", "first,other"), "first");
  EXPECT_EQ(core::ApplyForcedSender("x", ""), "x");
}

// The reference byte appears in each concatenation header, so 0x2A shows up as "2A" in the
// expected UDH hex.
queue::SegmentOptions Options(uint8_t ref = 0x2A) {
  queue::SegmentOptions o;
  o.reference = ref;
  return o;
}

TEST(Segments, TextLengths) {
  // 160 GSM septets fit one message with no header.
  queue::MessagePlan one = queue::PlanMessage({false, 0, 0, "", std::string(160, 'a')}, Options());
  ASSERT_EQ(one.bodies.size(), 1u);
  EXPECT_FALSE(one.bodies[0].binary);
  queue::MessagePlan two = queue::PlanMessage({false, 0, 0, "", std::string(161, 'a')}, Options());
  ASSERT_EQ(two.bodies.size(), 2u);
  EXPECT_EQ(two.kind, "LongText");
  // The header is IEI 00, length 03, reference 2A, 02 parts, part 01; 161 septets split 153 + 8.
  EXPECT_EQ(two.bodies[0].udh, "0500032A0201");
  EXPECT_EQ(two.bodies[1].udh, "0500032A0202");
  // 153 septets + 1 fill bit = 134 octets; 8 septets + 1 bit = 8 octets.
  EXPECT_EQ(two.bodies[0].data.size(), 2u * 134);
  EXPECT_EQ(two.bodies[1].data.size(), 2u * 8);
  queue::MessagePlan msg200 =
      queue::PlanMessage({false, 0, 0, "", std::string(200, 'x')}, Options());
  EXPECT_EQ(msg200.bodies.size(), 2u);
  // An escape pair is not cut between segments: 152 plain + euro (2 septets)
  // + 10 plain; the second segment holds the whole euro sign (12 septets).
  std::string text = std::string(152, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  // 152 + 2 = 154 septets exceed the 153 limit, so the euro pair moves whole to segment two.
  queue::MessagePlan euro = queue::PlanMessage({false, 0, 0, "", text}, Options());
  ASSERT_EQ(euro.bodies.size(), 2u);
  // 12 septets are 84 bits; one fill bit makes 85, rounded up to 11 octets, or 22 hex digits.
  EXPECT_EQ(euro.bodies[1].data.size(), 2u * 11);  // 12 septets + fill bit
  queue::SegmentOptions as_is = Options();
  as_is.send_as_is = true;
  // With send_as_is set, 400 septets stay one body.
  EXPECT_EQ(queue::PlanMessage({false, 0, 0, "", std::string(400, 'a')}, as_is).bodies.size(), 1u);
  queue::SegmentOptions alt = Options();
  alt.alt_long_text = true;
  alt.long_text_dcs = 0xF0;
  // In this mode each segment carries 152 septets, so 305 gives 152 + 152 + 1, and each segment
  // uses the configured DCS 0xF0.
  queue::MessagePlan alt_plan = queue::PlanMessage({false, 0, 0, "", std::string(305, 'a')}, alt);
  ASSERT_EQ(alt_plan.bodies.size(), 3u);  // 152 + 152 + 1
  EXPECT_EQ(alt_plan.bodies[0].dcs, 0xF0);
  EXPECT_EQ(alt_plan.bodies[0].data.substr(0, 2), "1A");  // fill bit and a CR padding septet
}

TEST(Segments, UnicodeAndGreek) {
  std::string cyr70, cyr71;
  // 70 two-byte Cyrillic letters are 70 UCS-2 units, the most one message holds.
  for (int i = 0; i < 70; ++i) cyr70 += "\xD0\x96";  // Zhe
  cyr71 = cyr70 + "\xD0\x96";
  queue::MessagePlan one = queue::PlanMessage({false, 0, 0, "", cyr70}, Options());
  ASSERT_EQ(one.bodies.size(), 1u);
  EXPECT_TRUE(one.bodies[0].binary);
  EXPECT_EQ(one.bodies[0].dcs, 8);
  // Data is UCS-2 hex, four digits per unit; Zhe is U+0416.
  EXPECT_EQ(one.bodies[0].data.substr(0, 4), "0416");
  queue::MessagePlan two = queue::PlanMessage({false, 0, 0, "", cyr71}, Options());
  ASSERT_EQ(two.bodies.size(), 2u);
  // 71 units split into 67 + 4, each 4 hex digits.
  EXPECT_EQ(two.bodies[0].data.size(), 67u * 4);
  EXPECT_EQ(two.bodies[1].data.size(), 4u * 4);
  // For the DCS values shown, 0x00 and 0x40 both give 0x08, while 0xF1 gives 0xF9.
  EXPECT_EQ(queue::UnicodeDcs(0x00), 0x08);
  EXPECT_EQ(queue::UnicodeDcs(0xF1), 0xF9);
  EXPECT_EQ(queue::UnicodeDcs(0x40), 0x08);
  // Greek capitals that look like Latin letters are replaced, so the text no longer needs UCS-2.
  EXPECT_EQ(queue::ReplaceGreekLookalikes("\xCE\x91\xCE\x92"), "AB");
  EXPECT_FALSE(queue::NeedsUnicode(queue::ReplaceGreekLookalikes("\xCE\x91\xCE\x92")));
  EXPECT_FALSE(queue::NeedsUnicode("Price 5\xE2\x82\xAC"));  // euro is in the extension table
  EXPECT_TRUE(queue::NeedsUnicode("\xD0\x96"));
  // 'a' is one septet, and the euro takes two through the extension table, 3 in all.
  EXPECT_EQ(queue::GsmSeptetCount("a\xE2\x82\xAC"), 3u);
}

// A character outside the BMP whose surrogate pair would straddle the cut
// (units 67 and 68) moves whole into the next segment, both for text that
// goes as UCS-2 and for UCS-2 data split as binary (134 octets a segment).
TEST(Segments, SurrogatePairIsNeverCut) {
  // Units 1 to 66 are Zhe, units 67 and 68 the surrogate pair, so with 67 units a segment the pair
  // must move and segment one keeps 66 units (264 hex digits).
  std::string text, hex;
  for (int i = 0; i < 66; ++i) {
    text += "\xD0\x96";  // Zhe, U+0416
    hex += "0416";
  }
  text += "\xF0\x9F\x98\x80" + std::string(10, 'a');  // U+1F600, then plain letters
  hex += "D83DDE00";
  for (int i = 0; i < 10; ++i) hex += "0061";
  struct Case {
    const char* what;
    MessageContent content;
  } cases[] = {
      {"text as UCS-2", {false, 0, 0, "", text}},
      {"binary UCS-2 data", {true, 0, 8, "", hex}},
  };
  for (const Case& c : cases) {
    queue::MessagePlan plan = queue::PlanMessage(c.content, Options());
    ASSERT_EQ(plan.bodies.size(), 2u) << c.what;
    EXPECT_EQ(plan.bodies[0].data.size(), 66u * 4) << c.what;
    EXPECT_EQ(plan.bodies[1].data.substr(0, 8), "D83DDE00") << c.what;
    // Joining the segments gives the unsplit hex back, so nothing is lost or repeated at the cut.
    EXPECT_EQ(plan.bodies[0].data + plan.bodies[1].data, hex) << c.what;
  }
}

TEST(Segments, BinaryAndHeaders) {
  uint8_t dcs = 0;
  bool unicode = true;
  // "hello" behind a 7-octet port header: 7-bit packed, no fill bits needed;
  // behind a 6-octet header, one fill bit.
  std::string packed = queue::TextBehindHeader("hello", "06050413880000", &dcs, &unicode);
  EXPECT_FALSE(unicode);
  EXPECT_EQ(packed, "E8329BFD06");
  EXPECT_EQ(queue::TextBehindHeader("hello", "050003010201", &dcs, &unicode), "D06536FB0D");
  // A character outside GSM switches the result to UCS-2 hex and sets dcs to 8.
  std::string ucs = queue::TextBehindHeader("\xD0\x96", "060504", &dcs, &unicode);
  EXPECT_TRUE(unicode);
  EXPECT_EQ(ucs, "0416");
  EXPECT_EQ(dcs, 8);
  // Concatenation elements (0 and 8) are removed, others kept.
  std::string udh("\x0B\x00\x03\x01\x02\x01\x05\x04\x0B\x84\x23\xF0", 12);
  EXPECT_EQ(HexEncode(queue::HeaderElementsWithoutConcat(udh)), "05040B8423F0");
  // Binary data that fits passes through unchanged.
  queue::MessagePlan small = queue::PlanMessage({true, 0, 0xF5, "", "0102"}, Options());
  ASSERT_EQ(small.bodies.size(), 1u);
  EXPECT_EQ(small.bodies[0].data, "0102");
  std::string data(2 * 300, 'A');
  // The UDH becomes length 0B, the concatenation element (reference 07, 3 parts, part 1) and the
  // port element, 12 octets in all, leaving 140 - 12 = 128 for data: 128 + 128 + 44 = 300.
  queue::MessagePlan big = queue::PlanMessage({true, 0, 0xF5, "06050423F00000", data}, Options(7));
  ASSERT_EQ(big.bodies.size(), 3u);  // 300 octets in pieces of 128
  EXPECT_EQ(big.bodies[0].udh,
            "0B00030703010504"
            "23F00000");
  EXPECT_EQ(big.bodies[0].data.size(), 2u * 128);
  EXPECT_EQ(big.bodies[2].data.size(), 2u * 44);
}

TEST(Charset, BuiltInNamesAndIconv) {
  // ISO-8859-1 maps to code page 1252.
  EXPECT_EQ(gsm::BuiltInCodePage("ISO-8859-1"), 1252u);
  EXPECT_EQ(gsm::BuiltInCodePage("shift_jis"), 932u);
  // ISO names convert as the ISO sets themselves, not the Windows pages.
  EXPECT_EQ(gsm::IconvCharset("iso-8859-5"), "ISO-8859-5");
  EXPECT_EQ(gsm::IconvCharset("big5"), "CP950");
  EXPECT_EQ(gsm::IconvCharset("utf-8"), "UTF-8");
  EXPECT_EQ(gsm::IconvCharset("no-such-set"), std::nullopt);
  // An iconv suffix such as "//IGNORE" is not accepted as part of a name.
  EXPECT_EQ(gsm::IconvCharset("UTF-8//IGNORE"), std::nullopt);
  // The ISO-8859-1 conversion turns 0xE9 into é and 0x80 into the euro sign.
  EXPECT_EQ(gsm::ToUtf8("iso-8859-1", "caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(gsm::ToUtf8("iso-8859-5", "\xB6"), "\xD0\x96");
  EXPECT_EQ(gsm::ToUtf8("koi8-r", "\xF6"), "\xD0\x96");
  // An unknown character set gives no result rather than the input.
  EXPECT_EQ(gsm::ToUtf8("nonsense", "x"), std::nullopt);
  EXPECT_EQ(gsm::FromUtf8("windows-1251", "\xD0\x96"), "\xC6");
}

TEST(Quota, DayIndexAndLimits) {
  // 2009-01-01 is day 0 and 2009-03-01 is day 31 + 28 = 59, while 2008-12-31 gives 365.
  EXPECT_EQ(core::QuotaDayIndex(2009, 1, 1), 0u);
  EXPECT_EQ(core::QuotaDayIndex(2008, 12, 31), 365u);
  EXPECT_EQ(core::QuotaDayIndex(2009, 3, 1), 59u);
  // With arguments (100, 1000, 5, 0) the day limit is 5 and the month limit 1000; with (-1, 1000,
  // 5, 7) the day limit stays -1.
  core::Limits both = core::EffectiveLimits(100, 1000, 5, 0);
  EXPECT_EQ(both.per_day, 5);
  EXPECT_EQ(both.per_month, 1000);
  core::Limits one_unlimited = core::EffectiveLimits(-1, 1000, 5, 7);
  EXPECT_EQ(one_unlimited.per_day, -1);
  EXPECT_EQ(one_unlimited.per_month, 1000);
  // With a day limit of 3 and 2 already sent today, 1 more gives 3 and passes with an empty
  // message; 2 more would give 4 and return the quota text.
  EXPECT_EQ(core::CheckLimits("bob", {3, -1}, {2, 2}, 1), "");
  EXPECT_EQ(core::CheckLimits("bob", {3, -1}, {2, 2}, 2),
            "Account bob:  message quota exceeded.  Account can send no more than 3 messages per "
            "day.");
}

WallTime FixedNoon() { return {1308141020, 0}; }  // 2011-06-15 12:30:20 UTC

// Charges are read-modify-writes of two small records: two processes of two
// threads each, charging one account at once, must leave the exact balance
// and today's exact count.
TEST(Quota, ConcurrentChargesLeaveTheExactBalance) {
  // Pinning the clock keeps every charge in both processes on the same day, so today's count can
  // be checked exactly.
  SetWallClockForTesting(FixedNoon);
  // The counter gives each repetition of the test its own account, so an earlier run's balance is
  // not read.
  static int run = 0;  // a fresh account for each repetition
  const std::string user = "charge-" + std::to_string(++run);
  const std::string credit = core::AccountDir(user) + "SMS.CTR";
  ASSERT_TRUE(fs::MakeDirs(core::AccountDir(user)).ok());
  const std::string start("\x10\x27\x00\x00", 4);  // 10000
  ASSERT_TRUE(fs::ReplaceFile(credit, start).ok());
  // Two processes of two threads each make 4 × 300 = 1200 charges, so 10000 falls to 8800.
  constexpr int kCharges = 300;
  auto charge_from_two_threads = [&] {
    auto loop = [&] {
      for (int i = 0; i < kCharges; ++i) core::ChargeMessages(user, 1);
    };
    std::thread a(loop), b(loop);
    a.join();
    b.join();
  };
  // The fork comes before any thread is started, so each process starts its own two threads.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    charge_from_two_threads();
    // _exit ends the child without running the test framework's exit handling a second time.
    _exit(0);
  }
  charge_from_two_threads();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that failed or died makes the balance check meaningless, so its status is asserted
  // first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(core::ReadCreditBalance(user), 10000 - 4 * kCharges);
  EXPECT_EQ(core::ReadQuotaUsage(user).today, 4u * kCharges);
  // Restores the real clock for the tests that follow in this process.
  SetWallClockForTesting(nullptr);
}

}  // namespace
}  // namespace kel::http
