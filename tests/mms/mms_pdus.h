// MMS PDUs built for the tests, octet by octet, independently of the
// gateway's readers: a notification, and an m-retrieve-conf with a SMIL
// presentation, a UTF-8 text and a JPEG image, a UTF-8 subject and two
// recipients, together with the header file the gateway must write for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::testing::mms_pdus {

inline std::string Text(std::string_view s) { return std::string(s) + '\0'; }

inline std::string Uintvar(uint32_t v) {
  std::string out(1, static_cast<char>(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  return out;
}

// A value-length prefix followed by the value.
inline std::string Valued(std::string_view value) {
  std::string out;
  if (value.size() <= 30)
    out += static_cast<char>(value.size());
  else
    out += '\x1F' + Uintvar(static_cast<uint32_t>(value.size()));
  return out + std::string(value);
}

struct Part {
  std::string headers;  // content type first, then other part headers
  std::string data;
};

inline std::string Multipart(const std::vector<Part>& parts) {
  std::string out = Uintvar(static_cast<uint32_t>(parts.size()));
  for (const Part& p : parts)
    out += Uintvar(static_cast<uint32_t>(p.headers.size())) +
           Uintvar(static_cast<uint32_t>(p.data.size())) + p.headers + p.data;
  return out;
}

inline std::string Notification(std::string_view transaction, std::string_view location) {
  return std::string("\x8C\x82") + "\x98" + Text(transaction) + "\x8D\x92" +
         "\x8A\x80"                      // Message-class: Personal
         "\x8E\x02\x04\xD2"              // Message-size: 1234
         "\x88\x05\x81\x03\x01\x51\x80"  // Expiry: relative 86400
         + "\x83" + Text(location);
}

inline const std::string kSmil =
    "<smil><body><par><img src=\"image.jpg\"/><text src=\"hello.txt\"/></par></body></smil>";
inline const std::string kHello = "Hello from the MMS test \xE2\x98\xBA\r\n";
// A small JPEG-looking image with every octet value in it.
inline std::string Jpeg() {
  std::string out = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out + "\xFF\xD9";
}

inline std::vector<Part> RichParts() {
  return {
      // SMIL: text content type with the Name parameter, a Content-ID.
      {Valued(Text("application/smil") + "\x85" + Text("presentation.smil")) + "\xC0" +
           Text("\"<smil>"),
       kSmil},
      // UTF-8 text: Content-Location and an X- header.
      {Valued(std::string("\x83\x81\xEA")) + "\x8E" + Text("hello.txt") + Text("X-Note") +
           Text("kept"),
       kHello},
      // JPEG: a short content type, only a Content-ID.
      {std::string("\x9E") + "\xC0" + Text("\"<image.jpg>"), Jpeg()},
  };
}

inline std::string RetrieveConf(std::string_view transaction) {
  std::string date("\x85\x04\x65\x53\xF1\x00", 6);  // 1700000000
  return std::string("\x8C\x84") + "\x98" + Text(transaction) + "\x8D\x92" + "\x8B" +
         Text("MSG-1") + date + "\x89" + Valued("\x80" + Text("+447700900123/TYPE=PLMN")) + "\x97" +
         Text("+447700900001/TYPE=PLMN") + "\x97" + Text("+447700900002/TYPE=PLMN") + "\x82" +
         Text("alice@example.com") + "\x96" +
         Valued("\xEA" + Text("Gr\xC3\xBC\xC3\x9F"
                              "e \xE2\x98\xBA")) +
         "\x8F\x82" + "\x84" +
         Valued("\xB3\x8A" + Text("<smil>") + "\x89" + Text("application/smil")) +
         Multipart(RichParts());
}

// The header lines for RetrieveConf + Notification without a To override
// (the part lines follow them).
inline std::string RichHeaderLines(std::string_view transaction) {
  return "Message-type: m-retrieve-conf\r\n"
         "Transaction-id: " +
         std::string(transaction) +
         "\r\n"
         "MMS-version: 1.2\r\n"
         "From: +447700900123/TYPE=PLMN\r\n"
         "Cc: alice@example.com\r\n"
         "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
         "Expiry: 86400\r\n"
         "Message-class: Personal\r\n"
         "Message-id: MSG-1\r\n"
         "Message-size: 1234\r\n"
         "Priority: high\r\n"
         "Subject: Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x98\xBA\r\n"
         "To: +447700900001/TYPE=PLMN\r\n"
         "To: +447700900002/TYPE=PLMN\r\n"
         "Content-type: application/vnd.wap.multipart.related; start=<smil>; "
         "type=application/smil\r\n";
}

// The part lines for RetrieveConf, parts in directory `dir`.
inline std::string RichPartLines(std::string_view dir) {
  std::string d(dir);
  return "X-KelMMS-Content-Location: " + d + "/presentation.smil;application/smil\r\n" +
         "X-KelMMS-Content-ID: smil\r\n" + "X-KelMMS-Content-Location: " + d +
         "/hello.txt;text/plain;charset=utf-8\r\n" + "X-KelMMS-Content-Header: X-Note: kept\r\n" +
         "X-KelMMS-Content-Location: " + d + "/image.jpg;image/jpeg\r\n";
}

// The m-send-req headers the e-mail route makes of RetrieveConf and
// Notification: the message's headers first, then the notification's.
inline std::string SendRequestHeaderBlock(std::string_view transaction,
                                          std::string_view destination) {
  return std::string("\x8C\x80\x98") + Text(transaction) + "\x8D\x92\x97" + Text(destination) +
         "\x89" + Valued("\x80" + Text("+447700900123/TYPE=PLMN")) + "\x82" +
         Text("alice@example.com") + std::string("\x85\x04\x65\x53\xF1\x00", 6) +
         "\x88\x05\x81\x03\x01\x51\x80" + "\x8A\x80" + "\x8B" + Text("MSG-1") + "\x8E\x02\x04\xD2" +
         "\x8F\x82" + "\x96" +
         Valued("\xEA" + Text("Gr\xC3\xBC\xC3\x9F"
                              "e \xE2\x98\xBA")) +
         "\x84" + Valued("\xB3\x8A" + Text("<smil>") + "\x89" + Text("application/smil"));
}

}  // namespace kel::testing::mms_pdus
