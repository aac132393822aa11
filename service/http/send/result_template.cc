/*
 * Parses a template text once into pieces: literal runs, link slots, and entry lines whose texts
 * surround each @@SubmitInfo@@. Send writes the pieces to the connection in order. Current
 * reparses only when the file cache hands out a different content buffer.
 */
#include "service/http/send/result_template.h"

#include "platform/text.h"
#include "service/http/server/pages.h"

namespace kel::http {
namespace {

constexpr std::string_view kSubmitInfoTag = "@@SubmitInfo@@";
constexpr std::string_view kContinueUrlTag = "@@ContinueURL@@";

// The texts of `line` before, between and after the occurrences of `tag`.
std::vector<std::string> SplitAtTags(std::string_view line, std::string_view tag) {
  // Example: "a@@X@@b@@X@@" gives "a", "b" and ""; n tags always give n + 1 texts.
  std::vector<std::string> texts;
  size_t from = 0;
  for (size_t at = line.find(tag); at != std::string_view::npos; at = line.find(tag, from)) {
    texts.emplace_back(line.substr(from, at - from));
    from = at + tag.size();
  }
  texts.emplace_back(line.substr(from));
  return texts;
}

}  // namespace

ResultTemplate::Parsed::Parsed(std::shared_ptr<const std::string> source)
    : source_(std::move(source)) {
  for (std::string_view line : Split(*source_, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The entry-line test comes first, so on a line that holds both tags, @@ContinueURL@@ stays
    // literal text in every entry's copy.
    if (line.find(kSubmitInfoTag) != std::string_view::npos) {
      Piece entry_line{Piece::kEntryLine, SplitAtTags(line, kSubmitInfoTag)};
      // The CR LF goes on the last text, so each entry's copy ends its own line.
      entry_line.texts.back().append("\r\n");
      pieces_.push_back(std::move(entry_line));
      continue;
    }
    std::vector<std::string> texts = SplitAtTags(line, kContinueUrlTag);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) pieces_.push_back({Piece::kLink, {}});
      AddText(texts[i]);
    }
    AddText("\r\n");
  }
}

// Literal text joins the text piece before it.
void ResultTemplate::Parsed::AddText(std::string_view text) {
  if (pieces_.empty() || pieces_.back().kind != Piece::kText)
    pieces_.push_back({Piece::kText, {std::string()}});
  pieces_.back().texts.front().append(text);
}

void ResultTemplate::Parsed::Send(Connection& c, std::string_view link,
                                  const std::vector<std::string>& entries) const {
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Piece::kText:
        c.SendData(p.texts.front());
        break;
      case Piece::kLink:
        c.SendData(link);
        break;
      case Piece::kEntryLine:
        for (const std::string& entry : entries) {
          std::string escaped = NeedsHtmlEscape(entry) ? HtmlEscape(entry) : std::string();
          std::string_view shown = escaped.empty() ? std::string_view(entry) : escaped;
          for (size_t i = 0; i < p.texts.size(); ++i) {
            // The entry goes only between neighbouring texts, never before the first or after the
            // last; with no entries the line is not sent at all.
            if (i > 0) c.SendData(shown);
            c.SendData(p.texts[i]);
          }
        }
        break;
    }
  }
}

std::shared_ptr<const ResultTemplate::Parsed> ResultTemplate::Current() {
  std::shared_ptr<const std::string> source = file_.Content(path_);
  if (!source) return nullptr;
  std::lock_guard lock(mu_);
  // Compared by pointer: an unchanged file keeps the same buffer and so the same parse, and
  // callers still holding an older Parsed keep it alive until they drop it.
  if (!parsed_ || parsed_->source() != source) parsed_ = std::make_shared<const Parsed>(source);
  return parsed_;
}

}  // namespace kel::http
