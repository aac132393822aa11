// The result page template: the exact bytes of a filled-in page, and an edit
// of the template file reaching the next page.
#include "service/http/send/result_template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel::http {
namespace {

std::string Fill(ResultTemplate& t, std::string_view link,
                 const std::vector<std::string>& entries) {
  std::shared_ptr<const ResultTemplate::Parsed> parsed = t.Current();
  if (!parsed) return "<none>";
  Connection c(-1, 0);
  c.HoldResponse(1 << 20);
  parsed->Send(c, link, entries);
  return c.TakePending();
}

TEST(ResultTemplate, FillsEachLineByTheTagItHolds) {
  struct Case {
    std::string source;
    std::vector<std::string> entries;
    std::string link;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb@@ContinueURL@@c@@ContinueURL@@\n", {}, "L", "a\r\nbLcL\r\n\r\n"},
      {"x\r\n<li>@@SubmitInfo@@|@@SubmitInfo@@</li>\r\ny",
       {"A<1", "B"},
       "L",
       "x\r\n<li>A&lt;1|A&lt;1</li>\r\n<li>B|B</li>\r\ny\r\n"},
      // An entry line keeps a link tag; no entries, no line.
      {"@@SubmitInfo@@ @@ContinueURL@@", {"e"}, "L", "e @@ContinueURL@@\r\n"},
      {"a\n@@SubmitInfo@@\nb", {}, "L", "a\r\nb\r\n"},
      // Values put in are not searched again; tags do not overlap.
      {"[@@ContinueURL@@]", {}, "@@ContinueURL@@x", "[@@ContinueURL@@x]\r\n"},
      {"@@ContinueURL@@ContinueURL@@", {}, "L", "LContinueURL@@\r\n"},
      {"<@@SubmitInfo@@>", {"@@SubmitInfo@@"}, "L", "<@@SubmitInfo@@>\r\n"},
      // Only one CR before the LF goes.
      {"a\r\r\n", {}, "L", "a\r\r\n\r\n"},
      {"", {}, "L", "\r\n"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "SUBMITOK.HTM";
    ASSERT_TRUE(fs::ReplaceFile(path, c.source).ok());
    ResultTemplate t(path, 0);
    EXPECT_EQ(Fill(t, c.link, c.entries), c.want) << c.source;
  }
}

TEST(ResultTemplate, AnEditReachesTheNextPage) {
  testing::TempDir dir;
  std::string path = dir / "SUBMITOK.HTM";
  ResultTemplate t(path, 0);
  EXPECT_EQ(Fill(t, "L", {"e"}), "<none>");
  ASSERT_TRUE(fs::ReplaceFile(path, "one @@SubmitInfo@@").ok());
  EXPECT_EQ(Fill(t, "L", {"e"}), "one e\r\n");
  EXPECT_EQ(Fill(t, "L", {"f"}), "one f\r\n");
  ASSERT_TRUE(fs::ReplaceFile(path, "two @@ContinueURL@@").ok());
  EXPECT_EQ(Fill(t, "L", {"e"}), "two L\r\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(Fill(t, "L", {"e"}), "<none>");
}

}  // namespace
}  // namespace kel::http
