// The template of the send interface's result page (html/SUBMITOK.HTM),
// taken apart once per edit of the file instead of once per request.
//
// Each line of the template (ended by LF, one CR before it dropped) is sent
// ended by CR LF. A line holding "@@SubmitInfo@@" is sent once per entry
// with the HTML-escaped entry in place of every such tag; any other line
// with the link in place of every "@@ContinueURL@@". Tags are found left to
// right and a value put in is never searched again.
//
// The file is looked at through a FileCache (once per `recheck_ms` at most),
// so an edit reaches the next page once noticed. Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_cache.h"
#include "service/http/server/connection.h"

namespace kel::http {

class ResultTemplate {
 public:
  // One version of the template, parsed.
  class Parsed {
   public:
    explicit Parsed(std::shared_ptr<const std::string> source);
    const std::shared_ptr<const std::string>& source() const { return source_; }
    // Queues the page body on `c`; `link` is already escaped.
    void Send(Connection& c, std::string_view link, const std::vector<std::string>& entries) const;

   private:
    struct Piece {
      enum Kind { kText, kLink, kEntryLine } kind;
      std::vector<std::string> texts;  // kText: one; kEntryLine: the texts around the tags
    };
    void AddText(std::string_view text);

    std::shared_ptr<const std::string> source_;
    std::vector<Piece> pieces_;
  };

  ResultTemplate(std::string path, uint32_t recheck_ms)
      : path_(std::move(path)), file_(recheck_ms) {}

  // The template as the file holds it now; null when there is none.
  std::shared_ptr<const Parsed> Current();

 private:
  const std::string path_;
  FileCache file_;
  std::mutex mu_;
  std::shared_ptr<const Parsed> parsed_;  // guarded by mu_
};

}  // namespace kel::http
