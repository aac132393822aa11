// The compilers against libwbxml's wbxml2xml: every sample document compiles
// to WBXML that wbxml2xml decodes back to an equivalent document. Exact bytes
// for the shapes whose encoding matters on the wire, and malformed input.
#include "service/wbxml/wbxml.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "charset/utf8.h"
#include "service/wbxml/writer.h"
#include "service/wbxml/xml_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/wbxml/samples.h"

namespace kel::wbxml {
namespace {

using testing::Sample;
using testing::Samples;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Resolve(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    uint32_t code = 0;
    size_t n = raw[i] == '&' ? ReadEntity(raw, i, &code) : 0;
    if (n) {
      gsm::AppendUtf8(code, &out);
      i += n;
    } else {
      out.push_back(raw[i++]);
    }
  }
  return out;
}

std::string Collapse(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool space = static_cast<unsigned char>(c) <= ' ';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool IsDateAttribute(std::string_view name) {
  return name == "created" || name == "si-expires" || name == "timestamp";
}

std::string DateDigits(std::string_view value) {
  std::string d;
  for (char c : value)
    if (c >= '0' && c <= '9') d.push_back(c);
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}

// A document as a list of lines that ignores formatting: element names in
// lower case, attributes sorted with entities resolved (plain xmlns
// declarations dropped), text with entities resolved and blanks collapsed.
std::vector<std::string> Normalize(std::string_view doc) {
  std::vector<std::string> lines;
  std::string text;
  auto flush = [&] {
    std::string t = Collapse(text);
    if (!t.empty()) lines.push_back("T " + t);
    text.clear();
  };
  XmlReader reader(doc);
  for (XmlEvent e = reader.Next(); e != XmlEvent::kEnd; e = reader.Next()) {
    if (e == XmlEvent::kText) {
      text += Resolve(reader.text());
      continue;
    }
    if (e == XmlEvent::kCData) {
      text += reader.text();
      continue;
    }
    flush();
    std::string name = Lower(reader.name());
    if (e == XmlEvent::kEndTag) {
      lines.push_back("</" + name + ">");
      continue;
    }
    std::vector<std::string> attributes;
    for (size_t i = 0; i < reader.attribute_count(); ++i) {
      std::string a = Lower(reader.attribute(i).name);
      if (a == "xmlns") continue;
      std::string v = Resolve(reader.attribute(i).value);
      attributes.push_back(a + "=" + (IsDateAttribute(a) ? DateDigits(v) : v));
    }
    std::sort(attributes.begin(), attributes.end());
    std::string line = "<" + name;
    for (const std::string& a : attributes) line += " " + a;
    lines.push_back(line + ">");
    if (reader.self_closing()) lines.push_back("</" + name + ">");
  }
  flush();
  return lines;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// wbxml2xml's decoding of `wbxml`, or empty when it fails.
std::string DecodeWithLibwbxml(const std::string& wbxml, std::string_view language) {
  kel::testing::TempDir dir;
  std::string in = dir / "in.wbxml", out = dir / "out.xml";
  std::ofstream(in, std::ios::binary) << wbxml;
  std::string command = "wbxml2xml -m 0 -l " + std::string(language) + " -o " + out + " " + in +
                        " >" + dir / "log" + " 2>&1";
  if (system(command.c_str()) != 0) return "";
  return ReadAll(out);
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Compiled CompileAs(std::string_view name, std::string_view doc, CompileOptions options = {}) {
  const DocumentType* type = FindDocumentType(name);
  EXPECT_NE(type, nullptr) << name;
  return type ? Compile(*type, doc, options) : Compiled{};
}

TEST(WbxmlCompilers, EverySampleDecodesWithLibwbxmlToTheSameDocument) {
  for (const Sample& s : Samples()) {
    if (s.language.empty()) continue;
    SCOPED_TRACE(std::string(s.compile_name));
    Compiled c = CompileAs(s.compile_name, s.document);
    ASSERT_FALSE(c.wbxml.empty());
    EXPECT_EQ(c.wbxml[2 + (c.wbxml[1] == 0)], '\x6A');
    std::string decoded = DecodeWithLibwbxml(c.wbxml, s.language);
    ASSERT_FALSE(decoded.empty()) << "wbxml2xml failed on " << Hex(c.wbxml);
    EXPECT_EQ(Normalize(decoded), Normalize(s.document)) << decoded << "\n" << Hex(c.wbxml);
  }
}

TEST(WbxmlCompilers, EveryDocumentTypeHasASampleAndIsFoundByItsRoot) {
  for (const DocumentType& t : DocumentTypes()) {
    auto it = std::find_if(Samples().begin(), Samples().end(),
                           [&](const Sample& s) { return s.compile_name == t.compile_name; });
    ASSERT_NE(it, Samples().end()) << t.compile_name;
    const DocumentType* found = DocumentTypeOf(it->document);
    ASSERT_NE(found, nullptr) << t.compile_name;
    EXPECT_EQ(found->compile_name, t.compile_name);
  }
}

// Every value of an action attribute is its own attribute-start token:
// libwbxml must read each back as the value it was given.
TEST(WbxmlCompilers, EveryActionValueDecodesWithLibwbxml) {
  const struct {
    const char* compiler;
    const char* language;
    const char* root;  // the document around the action, %s standing for it
    std::vector<const char*> actions;
  } cases[] = {
      {"PushSICompile",
       "SI10",
       R"(<si><indication href="http://a.example/" action="%s"/></si>)",
       {"signal-none", "signal-low", "signal-medium", "signal-high", "delete"}},
      {"PushSLCompile",
       "SL10",
       R"(<sl href="http://a.example/" action="%s"/>)",
       {"execute-low", "execute-high", "cache"}},
  };
  for (const auto& c : cases) {
    for (const char* action : c.actions) {
      SCOPED_TRACE(action);
      std::string document = c.root;
      document.replace(document.find("%s"), 2, action);
      Compiled compiled = CompileAs(c.compiler, document);
      std::string decoded = DecodeWithLibwbxml(compiled.wbxml, c.language);
      ASSERT_FALSE(decoded.empty()) << "wbxml2xml failed on " << Hex(compiled.wbxml);
      EXPECT_NE(decoded.find("action=\"" + std::string(action) + "\""), std::string::npos)
          << decoded;
    }
  }
}

// mb_u_int32: seven bits an octet, the most significant group first.
TEST(WbxmlCompilers, MultiByteIntegersPutTheHighGroupFirst) {
  const struct {
    uint32_t value;
    const char* hex;
  } cases[] = {{0, "00"},     {127, "7F"},       {128, "8100"},
               {141, "810D"}, {16384, "818000"}, {0xFFFFFFFF, "8FFFFFFF7F"}};
  for (const auto& c : cases) {
    std::string out;
    AppendMultiByte(c.value, &out);
    EXPECT_EQ(Hex(out), c.hex) << c.value;
  }
}

// A string table longer than 127 octets: its length and the offsets past
// 127 take two octets each, and libwbxml finds every string again.
TEST(WbxmlCompilers, StringTableOffsetsPast127DecodeWithLibwbxml) {
  std::string long_name(140, 'n');
  std::string document =
      "<si><indication><" + long_name + ">x</" + long_name + "><b>y</b><b>z</b></indication></si>";
  Compiled c = CompileAs("PushSICompile", document);
  ASSERT_FALSE(c.wbxml.empty());
  std::string decoded = DecodeWithLibwbxml(c.wbxml, "SI10");
  ASSERT_FALSE(decoded.empty()) << "wbxml2xml failed on " << Hex(c.wbxml);
  EXPECT_EQ(Normalize(decoded), Normalize(document)) << decoded << "\n" << Hex(c.wbxml);
}

struct ExactCase {
  const char* name;
  const char* compiler;
  const char* document;
  const char* hex;
};

TEST(WbxmlCompilers, ExactBytes) {
  const ExactCase cases[] = {
      {"SI with a web href", "PushSICompile",
       R"(<si><indication href="http://www.example.com/x">Hi</indication></si>)",
       "02056A00"
       "45C60D03"
       "6578616D706C652E636F6D2F7800"
       "01034869000101"},
      {"unknown element with content is a literal, reused", "PushSICompile",
       R"(<si><indication><b>x</b><b>b</b></indication></si>)",
       "02056A02620045"
       "46440003780001"
       "44008300010101"},
      {"unclosed root still ends", "PushSLCompile", R"(<sl href="http://a.b/">)",
       "02066A00C5"
       "0903612E622F0001"
       "01"},
      {"date packs and drops zero octets", "PushSICompile",
       R"(<si><indication si-expires="2009-06-08T00:00:00Z"/></si>)",
       "02056A004586"
       "10C30420090608"
       "0101"},
      {"mismatched close repaired", "PushCOCompile",
       R"(<co><invalidate-object uri="x"><junk></co>)",
       "02076A056A756E6B00"
       "45C60503780001"
       "4400010101"},
      {"entity in content and numeric in value", "PushSICompile",
       R"(<si><indication si-id="&#x41;&amp;">a&lt;b</indication></si>)",
       "02056A00"
       "45C6110341260001"
       "036100023C0362000101"},
      {"variables and dollar escapes", "PushSICompile",
       R"(<si><indication>$a $(b:e)$$ &#36;c</indication></si>)",
       "02056A00"
       "45464261000320"
       "004062000324202463000101"},
      {"SyncML public id literal at table index 0", "SyncMLCompile",
       R"(<SyncML><SyncHdr/></SyncML>)",
       "020000"
       "6A1E2D2F2F53594E434D4C2F2F4454442053796E634D4C20312E312F2F454E00"
       "6D2C01"},
      {"code page switch for page 1 tags", "SyncMLCompile",
       R"(<SyncML><Meta><Type>t</Type></Meta></SyncML>)",
       "020000"
       "6A1E2D2F2F53594E434D4C2F2F4454442053796E634D4C20312E312F2F454E00"
       "6D5A000153037400010101"},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(CompileAs(c.compiler, c.document).wbxml), c.hex);
  }
}

// Documents from outside: each gives the answer the compiler owes and never
// crashes, hangs or grows without bound.
TEST(WbxmlCompilers, MalformedDocuments) {
  std::string deep = "<si>";
  for (int i = 0; i < 100000; ++i) deep += "<indication>";
  Compiled nested = CompileAs("PushSICompile", deep);
  // The scan stops at the nesting limit and every open element is closed.
  ASSERT_FALSE(nested.wbxml.empty());
  EXPECT_EQ(std::count(nested.wbxml.begin(), nested.wbxml.end(), '\x01'),
            static_cast<long>(kMaxDepth));
  EXPECT_FALSE(DecodeWithLibwbxml(nested.wbxml, "SI10").empty());

  std::string big =
      "<si><indication si-id=\"" + std::string(10 * 1024 * 1024, 'a') + "\">t</indication></si>";
  Compiled cut = CompileAs("PushSICompile", big);
  EXPECT_LT(cut.wbxml.size(), kMaxRun + 64);
  EXPECT_NE(cut.wbxml.find(std::string(kMaxRun, 'a')), std::string::npos);

  // An external entity is never read: the DOCTYPE is skipped and the
  // reference stays text.
  Compiled xxe = CompileAs(
      "PushSICompile",
      "<?xml version=\"1.0\"?><!DOCTYPE si [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
      "<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]><si><indication>&xxe;</indication></si>");
  EXPECT_EQ(Hex(xxe.wbxml), "02056A00454603267878653B000101");

  // Invalid UTF-8 becomes U+FFFD, so every string written is valid UTF-8.
  Compiled bad =
      CompileAs("PushSICompile", "<si><indication>a\xC3\x28\xFF\xED\xA0\x80z</indication></si>");
  EXPECT_EQ(Hex(bad.wbxml), "02056A0045460361EFBFBD28EFBFBDEFBFBDEFBFBDEFBFBD7A000101");

  // No root element: nothing compiled (the caller reports invalid content).
  for (const char* doc : {"", "<sl href='x'/>", "plain text", "<", "<!DOCTYPE si [<si>]>",
                          "<!-- <si> -->", "<![CDATA[<si>]]>"})
    EXPECT_TRUE(CompileAs("PushSICompile", doc).wbxml.empty()) << doc;

  // Truncated markup anywhere still gives a closed document. (A cut date
  // is shorter than libwbxml accepts, so the sample has none.)
  const std::string whole = std::string(Samples()[2].document);
  for (size_t n = 0; n < whole.size(); n += 5) {
    Compiled part = CompileAs("PushCOCompile", whole.substr(0, n));
    if (!part.wbxml.empty()) {
      EXPECT_FALSE(DecodeWithLibwbxml(part.wbxml, "CO10").empty()) << n << " " << Hex(part.wbxml);
    }
  }
}

// Without literals an OMA provisioning document leaves out the elements its
// tables do not know, with everything inside them (nested, self-closed or
// unclosed), and carries no string table; the other document types, and the
// setting left off, keep writing them as LITERAL.
TEST(WbxmlCompilers, ProvisioningWithoutLiterals) {
  const std::string known =
      "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"NAPDEF\">"
      "<parm name=\"NAME\" value=\"Kel\"/>%s<parm name=\"NAP-ADDRESS\" value=\"apn\"/>"
      "</characteristic></wap-provisioningdoc>";
  auto with = [&](const std::string& extra) {
    std::string doc = known;
    doc.replace(doc.find("%s"), 2, extra);
    return doc;
  };
  CompileOptions no_literals;
  no_literals.provisioning_without_literals = true;
  const std::string plain = CompileAs("OTAOMACompile", with(""), no_literals).wbxml;
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.substr(0, 4), std::string("\x03\x0B\x6A\x00", 4)) << Hex(plain);
  for (const char* extra :
       {"<vendor/>", "<vendor a=\"1\">text<parm name=\"NAME\" value=\"inside\"/></vendor>",
        "<x><y><z>deep</z></y></x>", "<x><x></x><parm name=\"NAME\" value=\"n\"/></x>"}) {
    SCOPED_TRACE(extra);
    Compiled c = CompileAs("OTAOMACompile", with(extra), no_literals);
    EXPECT_EQ(Hex(c.wbxml), Hex(plain));
    EXPECT_FALSE(DecodeWithLibwbxml(c.wbxml, "PROV10").empty());
    // The setting left off: the element is a LITERAL with its name in the table.
    Compiled literal = CompileAs("OTAOMACompile", with(extra));
    EXPECT_NE(literal.wbxml.substr(0, 4), plain.substr(0, 4));
  }
  // An unknown element left open runs to the end of the document.
  Compiled open = CompileAs("OTAOMACompile", with("<vendor>"), no_literals);
  EXPECT_EQ(open.wbxml.substr(0, 4), plain.substr(0, 4));
  EXPECT_EQ(open.wbxml.find("apn"), std::string::npos);
  // Other document types do not take the option.
  EXPECT_EQ(CompileAs("PushSICompile", "<si><x/><indication>t</indication></si>", no_literals)
                .wbxml.substr(0, 4),
            std::string("\x02\x05\x6A\x02", 4));
}

TEST(WbxmlCompilers, DeclaredEncodingIsConvertedAndReported) {
  Compiled latin = CompileAs(
      "PushSICompile",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><si><indication>caf\xE9</indication></si>",
      CompileOptions{.input_utf8 = false, .escape_variables = false, .base_url = {}});
  EXPECT_EQ(latin.code_page, 1252);
  EXPECT_EQ(Hex(latin.wbxml), "02056A00454603636166C3A9000101");
  Compiled utf8 = CompileAs(
      "PushSICompile",
      "<?xml version='1.0' encoding='utf-8'?><si><indication>caf\xC3\xA9</indication></si>",
      CompileOptions{.input_utf8 = false, .escape_variables = false, .base_url = {}});
  EXPECT_EQ(utf8.code_page, -1);
  EXPECT_EQ(utf8.wbxml, latin.wbxml);
  Compiled based = CompileAs(
      "PushSICompile", "<si><indication href='news/1'/></si>",
      CompileOptions{.input_utf8 = true, .escape_variables = false, .base_url = "www.example.com"});
  EXPECT_EQ(Hex(based.wbxml),
            "02056A0045860D036578616D706C652E636F6D2F6E6577732F3100"
            "0101");
}

}  // namespace
}  // namespace kel::wbxml
