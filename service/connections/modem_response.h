// What a GSM modem answers, collected as it arrives: the answer to the
// command in progress, with the unsolicited indications the modem may put
// anywhere into it taken out as soon as they are complete.
//
// Indications (each starting a line):
//   "+CMT:"  a received message: a header line and the message on the next
//            line (a hex PDU in PDU mode, the text in text mode)
//   "+CDS:"  a status report: a header line and a hex PDU line (PDU mode;
//            in text mode a single line)
//   "+CMTI:", "+CDSI:"  a message or report stored at an index: one line
// A PDU-mode "+CMT:"/"+CDS:" whose next line is not hex is not taken for an
// indication (its header alone is dropped), so a garbled header never eats
// the answer that follows it.
//
// Completion rules of the waits: "ERROR" followed somewhere by CR or LF
// ends any wait; a normal wait ends on "OK" + CR or LF after the pattern
// (anywhere without one); a prompt wait ends on ">".
//
// Pure and bounded: the buffer never grows beyond its capacity (bytes that
// do not fit are dropped and the wait runs to its time-out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel::connections {

enum class IndicationKind { kMessage, kStatusReport, kMessageStored, kReportStored };

struct Indication {
  IndicationKind kind = IndicationKind::kMessage;
  std::string header;  // the whole first line
  std::string body;    // the second line ("" for one-line indications)
};

class ResponseBuffer {
 public:
  ResponseBuffer(size_t capacity, bool text_mode) : capacity_(capacity), text_mode_(text_mode) {}

  void Clear() {
    text_.clear();
    scan_from_ = 0;
  }
  // Appends received bytes (NUL as a space) and moves every complete
  // indication to *out.
  void Append(std::string_view bytes, std::vector<Indication>* out);

  const std::string& text() const { return text_; }
  bool full() const { return text_.size() >= capacity_; }
  // An indication has started but its end has not arrived yet.
  bool IndicationPending() const { return pending_; }

  bool HasError() const;
  bool HasOkAfter(std::string_view pattern) const;
  bool HasPrompt() const { return text_.find('>') != std::string::npos; }

 private:
  // Takes out the indication at a line start; false when there is none
  // there (or it is still incomplete).
  bool TakeAt(size_t at, std::vector<Indication>* out);

  size_t capacity_;
  bool text_mode_;
  bool pending_ = false;
  size_t scan_from_ = 0;  // the first line that may still change
  std::string text_;
};

// "OK" followed by CR or LF anywhere in the text.
bool IsOk(std::string_view text);

}  // namespace kel::connections
