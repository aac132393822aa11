/*
 * Describes the shape of the operations this library handles (51 to 53, the session operation and
 * the alert) and builds and reads their frames. FieldNames picks a table of names by operation
 * type, direction and ACK/NACK. CheckShape uses the table's size to check field counts, and
 * DescribeFrame uses its names for log text. The builders fill fixed-size field vectors by index,
 * and ReadResult pulls the SM text or the error code out of a result frame.
 */
#include "bridges/emiwire/operations.h"

#include <array>
#include <cstdio>

#include "bridges/emiwire/text_fields.h"

namespace kel::emi {
namespace {

// Names in field order, indexed by the f5x constants; DescribeFrame prints them.
constexpr std::array<std::string_view, f5x::kCount> k5xNames = {
    "AdC", "OAdC", "AC",   "NRq",  "NAdC", "NT",   "NPID",  "LRq",   "LRAd", "LPID", "DD",
    "DDT", "VP",   "RPID", "SCTS", "Dst",  "Rsn",  "DSCTS", "MT",    "NB",   "Msg",  "MMS",
    "PR",  "DCs",  "MCLs", "RPI",  "CPg",  "RPLy", "OTOA",  "HPLMN", "XSer", "RES4", "RES5"};
constexpr std::array<std::string_view, f60::kCount> k60Names = {
    "OAdC", "OTON", "ONPI", "STYP", "PWD", "NPWD", "VERS", "LAdC", "LTON", "LNPI", "OPID", "RES1"};
constexpr std::array<std::string_view, f31::kCount> k31Names = {"AdC", "PID"};
// Positive 5x results carry MVP between ACK and SM; other positive results have only ACK and SM.
constexpr std::array<std::string_view, 3> k5xAckNames = {"ACK", "MVP", "SM"};
constexpr std::array<std::string_view, 2> kAckNames = {"ACK", "SM"};
constexpr std::array<std::string_view, 3> kNackNames = {"NACK", "EC", "SM"};

bool Is5x(uint8_t ot) { return ot >= 51 && ot <= 53; }

constexpr int kSyntaxError = 2;

}  // namespace

// Unknown operation types get an empty span, which CheckShape accepts with any field count and
// DescribeFrame answers by numbering fields as "#i".
std::span<const std::string_view> FieldNames(uint8_t ot, FrameKind kind, bool positive) {
  bool known = Is5x(ot) || ot == kOtSession || ot == kOtAlert;
  if (!known) return {};
  if (kind == FrameKind::kResult) {
    if (!positive) return kNackNames;
    if (Is5x(ot)) return k5xAckNames;
    return kAckNames;
  }
  if (Is5x(ot)) return k5xNames;
  if (ot == kOtSession) return k60Names;
  return k31Names;
}

bool CheckShape(const Frame& frame, std::string* detail) {
  bool positive = true;
  if (frame.kind == FrameKind::kResult) {
    // A result whose first field is neither "A" nor "N" is refused before its count is checked,
    // since that field decides which table applies.
    const std::string& ack = frame.Field(fr::kAck);
    if (ack != "A" && ack != "N") {
      *detail = "result is neither A nor N";
      return false;
    }
    positive = ack == "A";
  }
  std::span<const std::string_view> names = FieldNames(frame.ot, frame.kind, positive);
  if (names.empty()) return true;
  if (frame.fields.size() != names.size()) {
    *detail = "operation type " + std::to_string(frame.ot) + " with " +
              std::to_string(frame.fields.size()) + " fields, expected " +
              std::to_string(names.size());
    return false;
  }
  return true;
}

std::string DescribeFrame(const Frame& frame) {
  // Operations always use their operation table; a result uses the ACK table only when its first
  // field is "A".
  bool positive = frame.kind != FrameKind::kResult || frame.Field(fr::kAck) == "A";
  std::span<const std::string_view> names = FieldNames(frame.ot, frame.kind, positive);
  std::string out = std::string(1, static_cast<char>(frame.kind)) + "/" + std::to_string(frame.ot) +
                    " TRN " + std::to_string(frame.trn);
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    if (frame.fields[i].empty()) continue;
    std::string name = i < names.size() ? std::string(names[i]) : "#" + std::to_string(i);
    // Passwords of a session operation print as "****", so the description can go to a log without
    // them.
    bool secret = frame.ot == kOtSession && frame.kind == FrameKind::kOperation &&
                  (i == f60::kPWD || i == f60::kNPWD);
    out += " " + name + "=" + (secret ? std::string("****") : frame.fields[i]);
  }
  return out;
}

Frame OperationFrame(uint8_t trn, uint8_t ot, std::vector<std::string> fields) {
  Frame f;
  f.trn = trn;
  f.kind = FrameKind::kOperation;
  f.ot = ot;
  f.fields = std::move(fields);
  return f;
}

Frame LoginFrame(uint8_t trn, std::string_view user, std::string_view password) {
  // Only user, type of number, numbering plan, session type, password (as IRA hex) and version are
  // set; the other fields stay empty.
  std::vector<std::string> fields(f60::kCount);
  fields[f60::kOAdC] = std::string(user);
  fields[f60::kOTON] = "6";  // abbreviated number
  fields[f60::kONPI] = "5";  // private
  fields[f60::kSTYP] = "1";  // open session
  fields[f60::kPWD] = IraHex(password);
  fields[f60::kVERS] = "0100";
  return OperationFrame(trn, kOtSession, std::move(fields));
}

Frame AlertFrame(uint8_t trn, std::string_view user) {
  std::vector<std::string> fields(f31::kCount);
  fields[f31::kAdC] = std::string(user);
  fields[f31::kPID] = "0539";  // PC application over TCP/IP
  return OperationFrame(trn, kOtAlert, std::move(fields));
}

Frame AckFrame(const Frame& operation, std::string_view sm) {
  Frame f;
  f.trn = operation.trn;
  f.kind = FrameKind::kResult;
  f.ot = operation.ot;
  f.fields.push_back("A");
  // A 5x acknowledgement keeps an empty MVP so that its field count matches k5xAckNames.
  if (Is5x(operation.ot)) f.fields.push_back("");  // MVP
  f.fields.emplace_back(sm);
  return f;
}

Frame NackFrame(const Frame& operation, int error_code, std::string_view sm) {
  Frame f;
  f.trn = operation.trn;
  f.kind = FrameKind::kResult;
  f.ot = operation.ot;
  char code[8];
  // The code is reduced modulo 100 and written as two digits, e.g. 6 as "06" and 124 as "24".
  snprintf(code, sizeof code, "%02d", error_code % 100);
  f.fields = {"N", code, std::string(sm)};
  return f;
}

ResultView ReadResult(const Frame& frame) {
  ResultView r;
  r.positive = frame.Field(fr::kAck) == "A";
  if (r.positive) {
    // SM is the third field of a 5x result (after MVP) and the second of any other result.
    r.sm = frame.Field(Is5x(frame.ot) ? fr::kThird : fr::kSecond);
    return r;
  }
  const std::string& ec = frame.Field(fr::kSecond);
  int code = 0;
  // Only one or two digits count as an error code. Anything else, and code 0, reports 2 (syntax
  // error): "", "ABC" and "00" give 2, while "24" gives 24.
  bool digits = !ec.empty() && ec.size() <= 2;
  for (char c : ec) {
    if (c < '0' || c > '9') digits = false;
    code = code * 10 + (c - '0');
  }
  r.error_code = digits && code != 0 ? code : kSyntaxError;
  r.sm = frame.Field(fr::kThird);
  return r;
}

}  // namespace kel::emi
