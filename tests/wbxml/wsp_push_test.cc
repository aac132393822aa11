// The WSP Push PDU: exact header bytes for the parameters and headers a push
// request can carry, and the conversion of XML push content.
#include "service/wbxml/wsp_push.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "service/wbxml/wbxml.h"
#include "tests/support/wsp_dissect.h"
#include "tests/wbxml/samples.h"

namespace kel::wbxml {
namespace {

// One row of the HeaderBytes table: the name tags failures through SCOPED_TRACE, and
// application_id is applied to a copy of the headers before the PDU is built.
struct PduCase {
  const char* name;
  PushHeaders headers;
  const char* application_id;
  const char* hex;  // the PDU of body "AB" with transaction id 0x42
};

// Each header set is copied from a simpler one and then extended, so a case differs from its base
// only in the fields set afterwards, and the expected bytes can be compared pairwise.
TEST(WspPush, HeaderBytes) {
  PushHeaders si;
  si.content_type = "application/vnd.wap.sic";
  PushHeaders utf8 = si;
  utf8.charset = "utf-8";
  PushHeaders all = utf8;
  all.sec = "USERPIN";
  all.mac = "1234";
  all.initiator_uri = "http://pi.example";
  all.push_flag = 1;
  // Starts from empty headers rather than si, so only the content type is set: no charset, date or
  // flag.
  PushHeaders text;
  text.content_type = "application/vnd.wap.emn+wbxml";
  PushHeaders big_mib = si;
  big_mib.charset = "big5";
  // A charset the encoder does not recognise; its case expects exactly the same bytes as si alone,
  // so such a charset adds nothing to the PDU.
  PushHeaders unknown_charset = si;
  unknown_charset.charset = "x-nothing";
  PushHeaders dated = si;
  dated.date = 0x5F5E1000;
  dated.push_flag = 0x0A;
  // Date set to zero, which still counts as set: its expected PDU is longer than si's.
  PushHeaders epoch = si;
  epoch.date = 0;
  // Several rows reuse si and vary only the application id. The name form and the hexadecimal form
  // expect identical bytes, and "0x0" expects the same bytes as no id at all.
  const PduCase cases[] = {
      {"date as a long integer before the push flag", dated, "", "420609AE85045F5E1000B48A4142"},
      {"a zero date keeps one octet", epoch, "", "420604AE8501004142"},
      {"well-known type alone", si, "", "420601AE4142"},
      {"charset makes the general form", utf8, "", "42060403AE81EA4142"},
      {"MIBenum above 127 as a long integer", big_mib, "",
       "42060605AE81020"
       "7EA4142"},
      {"unknown charset left out", unknown_charset, "", "420601AE4142"},
      {"every parameter and header", all, "x-wap-application:push.sia",
       "420623"
       "0B"
       "AE81EA9181923132333400"
       "AF81"
       "B1687474703A2F2F70692E6578616D706C6500"
       "B481"
       "4142"},
      {"registered application by name", si, "X-WAP-Application:mms.ua", "420603AEAF844142"},
      {"application id as hexadecimal", si, "0x04", "420603AEAF844142"},
      {"application id 0x0 leaves the header out", si, "0x0", "420601AE4142"},
      {"other application ids as text", si, "com.example.app",
       "420612AEAF636F6D2E6578616D706C652E617070004142"},
      {"type without a number as text", text, "",
       "42061E6170706C69636174696F6E2F766E642E7761702E656D6E2B776278"
       "6D6C004142"},
  };
  for (const PduCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because cases is const and SetApplicationId writes into the headers through a
    // pointer.
    PushHeaders h = c.headers;
    SetApplicationId(c.application_id, &h);
    EXPECT_EQ(HexEncode(PushPdu(0x42, h, "AB")), c.hex);
  }
}

// WellKnownContentType returns an optional: a known push type yields its number, and any other
// type yields nullopt rather than a default.
TEST(WspPush, WellKnownNumbersOfThePushTypes) {
  EXPECT_EQ(WellKnownContentType("application/vnd.wap.sic"), 0x2E);
  EXPECT_EQ(WellKnownContentType("application/vnd.wap.slc"), 0x30);
  EXPECT_EQ(WellKnownContentType("application/vnd.wap.coc"), 0x32);
  EXPECT_EQ(WellKnownContentType("application/vnd.wap.connectivity-wbxml"), 0x36);
  EXPECT_EQ(WellKnownContentType("application/vnd.oma.drm.rights+wbxml"), 0x4B);
  EXPECT_EQ(WellKnownContentType("application/vnd.wap.mms-message"), 0x3E);
  EXPECT_EQ(WellKnownContentType("application/vnd.syncml+wbxml"), std::nullopt);
}

// With the third argument true, XML push content is compiled and its content type replaced by the
// binary type. The emn case passes "TEXT/" in upper case and is still converted, so the type match
// ignores case.
TEST(WspPush, XmlContentIsCompiledOtherContentKept) {
  PushContent si =
      ConvertPushContent("text/vnd.wap.si", "<si><indication>x</indication></si>", true);
  EXPECT_TRUE(si.compiled);
  EXPECT_EQ(si.content_type, "application/vnd.wap.sic");
  EXPECT_EQ(HexEncode(si.body),
            "02056A00454603780001"
            "01");
  PushContent emn = ConvertPushContent("TEXT/vnd.wap.emn+xml", "<emn mailbox='mailat:a@b'/>", true);
  EXPECT_EQ(emn.content_type, "application/vnd.wap.emn+wbxml");
  // Only the first four bytes (eight hex digits) are compared, not the whole encoding.
  EXPECT_EQ(HexEncode(emn.body).substr(0, 8), "030D6A00");
  PushContent syncml = ConvertPushContent("application/vnd.syncml+xml", "<SyncML/>", true);
  EXPECT_EQ(syncml.content_type, "application/vnd.syncml+wbxml");
  // The root element does not match the declared type, so nothing is compiled and the body comes
  // back empty.
  PushContent wrong_root = ConvertPushContent("text/vnd.wap.sl", "<si/>", true);
  EXPECT_TRUE(wrong_root.body.empty());
  // Built with an explicit length of 3 so the trailing NUL byte stays part of the content. Content
  // that is already binary is returned unchanged, with compiled false.
  PushContent binary =
      ConvertPushContent("application/vnd.wap.sic", std::string("\x02\x05\0", 3), true);
  EXPECT_FALSE(binary.compiled);
  EXPECT_EQ(binary.body, std::string("\x02\x05\0", 3));
}

// Every sample compiled and pushed: tshark's WSP and WBXML dissectors read
// the whole PDU without a malformed packet or an error.
TEST(WspPush, TsharkDissectsEverySampleWithoutErrors) {
  for (const testing::Sample& s : testing::Samples()) {
    SCOPED_TRACE(std::string(s.compile_name));
    // Each sample is compiled with the document type named by its compile_name and the default
    // options.
    Compiled c = Compile(*FindDocumentType(s.compile_name), s.document, CompileOptions{});
    PushHeaders h;
    h.content_type = "application/vnd.wap.wbxml";
    // Pushed with transaction id 1 under the generic WBXML type. The dissector's text output is
    // then searched, and the whole output is printed on any failure.
    std::string d = kel::testing::DissectWspDatagram(PushPdu(1, h, c.wbxml));
    EXPECT_NE(d.find("WAP Binary XML"), std::string::npos) << d;
    EXPECT_EQ(d.find("Malformed"), std::string::npos) << d;
    EXPECT_EQ(d.find("[Expert Info (Error"), std::string::npos) << d;
  }
}

}  // namespace
}  // namespace kel::wbxml
