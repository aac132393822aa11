// Every PDU the encoder builds, written to a capture file and dissected by
// tshark (Wireshark's SMPP dissector, written by others): each field must
// show the value we meant, and no frame may carry a malformed-packet mark or
// an expert warning or error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pdulink/codec.h"
#include "pdulink/dest_list.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/pdulink/pcap_writer.h"
#include "tests/pdulink/pdu_samples.h"
#include "tests/support/temp_dir.h"

namespace kel::smpp {
namespace {

// The fake server port; the capture puts it on one side of each segment, and tshark is told to
// decode that port as SMPP.
constexpr uint16_t kSmscPort = 2775;
constexpr int kFirstDataFrame = 4;  // after the three handshake packets
// Every expert severity that tshark reports for a frame must stay below this value.
constexpr uint32_t kExpertWarning = 0x600000;

// The print styles of tshark -T fields: plain text, service type with "(Default)" for empty,
// decimal, or 0x-prefixed lower-case hex of 2, 4 or 8 digits.
enum class Shown { kText, kServiceType, kDecimal, kHex2, kHex4, kHex8 };

struct FieldView {
  Field field;
  const char* tshark;
  Shown shown;
};

// How tshark names and prints each mandatory field.
const FieldView kFieldViews[] = {
    {Field::kSystemId, "smpp.system_id", Shown::kText},
    {Field::kPassword, "smpp.password", Shown::kText},
    {Field::kSystemType, "smpp.system_type", Shown::kText},
    {Field::kInterfaceVersion, "smpp.interface_version", Shown::kDecimal},
    {Field::kAddrTon, "smpp.addr_ton", Shown::kHex2},
    {Field::kAddrNpi, "smpp.addr_npi", Shown::kHex2},
    {Field::kAddressRange, "smpp.address_range", Shown::kText},
    {Field::kServiceType, "smpp.service_type", Shown::kServiceType},
    {Field::kSourceAddrTon, "smpp.source_addr_ton", Shown::kHex2},
    {Field::kSourceAddrNpi, "smpp.source_addr_npi", Shown::kHex2},
    {Field::kSourceAddr, "smpp.source_addr", Shown::kText},
    {Field::kDestAddrTon, "smpp.dest_addr_ton", Shown::kHex2},
    {Field::kDestAddrNpi, "smpp.dest_addr_npi", Shown::kHex2},
    {Field::kDestinationAddr, "smpp.destination_addr", Shown::kText},
    {Field::kProtocolId, "smpp.protocol_id", Shown::kHex2},
    {Field::kPriorityFlag, "smpp.priority_flag", Shown::kHex2},
    {Field::kReplaceIfPresentFlag, "smpp.replace_if_present_flag", Shown::kHex2},
    {Field::kDataCoding, "smpp.data_coding", Shown::kHex2},
    {Field::kSmDefaultMsgId, "smpp.sm_default_msg_id", Shown::kDecimal},
    {Field::kMessageId, "smpp.message_id", Shown::kText},
    {Field::kMessageState, "smpp.message_state", Shown::kDecimal},
    {Field::kErrorCode, "smpp.error_code", Shown::kDecimal},
};

struct TlvView {
  uint16_t tag;
  const char* tshark;
  Shown shown;
};

// TLVs whose values are compared as numbers or text; every TLV still enters the tag and length
// lists, and message_payload and vendor tags are compared as hex.
const TlvView kTlvViews[] = {
    {tag::kReceiptedMessageId, "smpp.receipted_message_id", Shown::kText},
    {tag::kUserMessageReference, "smpp.user_message_reference", Shown::kHex4},
    {tag::kSourcePort, "smpp.source_port", Shown::kHex4},
    {tag::kDestinationPort, "smpp.destination_port", Shown::kHex4},
    {tag::kSarMsgRefNum, "smpp.sar_msg_ref_num", Shown::kDecimal},
    {tag::kSarTotalSegments, "smpp.sar_total_segments", Shown::kDecimal},
    {tag::kSarSegmentSeqnum, "smpp.sar_segment_seqnum", Shown::kDecimal},
    {tag::kScInterfaceVersion, "smpp.SC_interface_version", Shown::kDecimal},
    {tag::kMessageState, "smpp.message_state", Shown::kDecimal},
};

// number is used by the numeric styles and text by the others, so callers pass both and the unused
// one is ignored.
std::string Format(Shown shown, uint32_t number, std::string_view text) {
  char buf[16];
  switch (shown) {
    case Shown::kText:
      return std::string(text);
    case Shown::kServiceType:
      return text.empty() ? "(Default)" : std::string(text);
    case Shown::kDecimal:
      return std::to_string(number);
    case Shown::kHex2:
      std::snprintf(buf, sizeof buf, "0x%02x", number);
      return buf;
    case Shown::kHex4:
      std::snprintf(buf, sizeof buf, "0x%04x", number);
      return buf;
    case Shown::kHex8:
      std::snprintf(buf, sizeof buf, "0x%08x", number);
      return buf;
  }
  // Reached only for a value outside the enum.
  return {};
}

// tshark prints byte fields in lower-case hex, so expected bytes are encoded the same way.
std::string LowerHex(std::string_view bytes) { return kel::ToLowerAscii(kel::HexEncode(bytes)); }

// tshark field -> value expected for one PDU.
std::map<std::string, std::string> Expected(const Pdu& pdu, size_t length) {
  std::map<std::string, std::string> e;
  char buf[16];
  // command_length is expected to be the encoded size passed in.
  e["smpp.command_length"] = std::to_string(length);
  std::snprintf(buf, sizeof buf, "0x%08x", pdu.command_id);
  e["smpp.command_id"] = buf;
  std::snprintf(buf, sizeof buf, "0x%08x", pdu.command_status);
  // Requests expect an empty command_status; responses expect the value in 0x%08x form.
  e["smpp.command_status"] = IsResponse(pdu.command_id) ? buf : "";
  e["smpp.sequence_number"] = std::to_string(pdu.sequence_number);
  const PduSpec* spec = FindPduSpec(pdu.command_id);
  // A PDU flagged no_body is checked on its header fields only.
  if (pdu.no_body) return e;
  for (Field f : spec->fields) {
    for (const FieldView& v : kFieldViews)
      if (v.field == f) e[v.tshark] = Format(v.shown, pdu.Int(f), pdu.Text(f));
    uint32_t value = pdu.Int(f);
    if (f == Field::kEsmClass) {
      // esm_class is split the way tshark shows it, bits 2 to 5 as msg_type and bits 6 and 7 as
      // features, so 0x40 gives msg_type 0x00 and features 0x01.
      e["smpp.esm.submit.msg_type"] = Format(Shown::kHex2, (value >> 2) & 0x0F, {});
      e["smpp.esm.submit.features"] = Format(Shown::kHex2, (value >> 6) & 0x03, {});
    } else if (f == Field::kRegisteredDelivery) {
      // Only the two low bits of registered_delivery are compared, as smpp.regdel.receipt.
      e["smpp.regdel.receipt"] = Format(Shown::kHex2, value & 0x03, {});
    } else if (f == Field::kShortMessage) {
      // sm_length is the octet count of short_message, and message is its lower-case hex.
      e["smpp.sm_length"] = std::to_string(pdu.Text(f).size());
      e["smpp.message"] = LowerHex(pdu.Text(f));
    } else if (f == Field::kDestAddresses) {
      std::vector<DestEntry> dests;
      EXPECT_TRUE(ReadDestList(pdu.Text(f), &dests));
      std::string addresses, names;
      for (const DestEntry& d : dests) {
        // Entries that name a distribution list go to dl_name and the others to destination_addr,
        // each list joined with commas, as the aggregator in Dissect prints them.
        std::string& into = d.list_name ? names : addresses;
        into += (into.empty() ? "" : ",") + std::string(d.address);
      }
      e["smpp.destination_addr"] = addresses;
      e["smpp.dl_name"] = names;
    } else if (f == Field::kUnsuccessSmes) {
      std::vector<UnsuccessEntry> refused;
      EXPECT_TRUE(ReadUnsuccessList(pdu.Text(f), &refused));
      std::string addresses, codes;
      for (const UnsuccessEntry& u : refused) {
        addresses += (addresses.empty() ? "" : ",") + u.address;
        codes += (codes.empty() ? "" : ",") + Format(Shown::kHex8, u.error_status_code, {});
      }
      e["smpp.destination_addr"] = addresses;
      e["smpp.error_status_code"] = codes;
    } else if (f == Field::kValidityPeriod && pdu.Text(f) == "000002000000000R") {
      e["smpp.validity_period_r"] = "172800.000000000";  // two days, relative
    }
  }
  std::string tags, lengths;
  for (const Tlv& tlv : pdu.tlvs) {
    std::snprintf(buf, sizeof buf, "0x%04x", tlv.tag);
    tags += (tags.empty() ? "" : ",") + std::string(buf);
    // Tags and value lengths are joined in PDU order, to match tshark's comma-joined occurrences
    // of opt_param_tag and opt_param_len.
    lengths += (lengths.empty() ? "" : ",") + std::to_string(tlv.EncodedValueLength());
    std::optional<uint32_t> number = TlvInteger(tlv);
    for (const TlvView& v : kTlvViews)
      if (v.tag == tlv.tag) e[v.tshark] = Format(v.shown, number.value_or(0), TlvCString(tlv));
    if (tlv.tag == tag::kMessagePayload) e["smpp.message_payload"] = LowerHex(tlv.value);
    // Tags 0x1400 to 0x3FFF are compared as raw hex through smpp.vendor_op.
    if (tlv.tag >= 0x1400 && tlv.tag <= 0x3FFF) e["smpp.vendor_op"] = LowerHex(tlv.value);
  }
  e["smpp.opt_param_tag"] = tags;
  e["smpp.opt_param_len"] = lengths;
  return e;
}

bool TsharkAvailable() {
  // tshark counts as present only if "--version" starts and exits with 0 within 20 seconds.
  ProcessResult r = RunProcess({"tshark", "--version"}, 20000);
  return r.started && r.exit_code == 0;
}

// frame number -> field -> value, from "tshark -T fields".
std::map<int, std::map<std::string, std::string>> Dissect(const std::string& pcap,
                                                          const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {
      "tshark", "-n", "-r", pcap, "-d", "tcp.port==" + std::to_string(kSmscPort) + ",smpp"};
  // Each line holds the frame number and then the fields, separated by tabs, with all occurrences
  // of a field joined by commas.
  for (const char* arg : {"-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E",
                          "aggregator=,", "-e", "frame.number"}) {
    argv.push_back(arg);
  }
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  ProcessResult r = RunProcess(argv, 60000);
  EXPECT_TRUE(r.started && r.exit_code == 0) << "tshark failed: " << r.error.message();
  std::map<int, std::map<std::string, std::string>> frames;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> cols = kel::Split(line, "\t");
    // Lines without one column for each requested field plus the frame number are skipped.
    if (cols.size() != fields.size() + 1) continue;
    int frame = static_cast<int>(kel::ParseLeadingInt(cols[0]));
    for (size_t i = 0; i < fields.size(); ++i) frames[frame][fields[i]] = std::string(cols[i + 1]);
  }
  return frames;
}

TEST(TsharkInteropTest, EveryEncodedPduDissectsAsIntended) {
  // The test command installs tshark; without it the check fails rather than pass unseen.
  ASSERT_TRUE(TsharkAvailable()) << "tshark is not installed (apt-get install tshark)";
  // Each sample is encoded and written as one segment, from client to server for requests and back
  // for responses, and its expected fields are computed from the encoded length.
  std::vector<testing::Sample> samples = testing::AllSamples();
  std::vector<std::map<std::string, std::string>> expected;
  kel::testing::PcapWriter pcap(40000, kSmscPort);
  for (const auto& s : samples) {
    std::string bytes;
    ASSERT_EQ(Encode(s.pdu, &bytes), EncodeError::kNone) << s.label;
    pcap.AddSegment(!IsResponse(s.pdu.command_id), bytes);
    expected.push_back(Expected(s.pdu, bytes.size()));
  }
  kel::testing::TempDir dir;
  std::string file = dir / "smpp.pcap";
  ASSERT_TRUE(pcap.WriteTo(file).ok());

  // One tshark run covers the union of all field names; each frame is compared only on the names
  // its own PDU expects, and a field missing from that frame reads as empty.
  std::vector<std::string> fields;
  for (const auto& e : expected)
    for (const auto& [name, value] : e)
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
  auto frames = Dissect(file, fields);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Sample i is expected in frame 4 + i.
    int frame = kFirstDataFrame + static_cast<int>(i);
    ASSERT_TRUE(frames.count(frame)) << samples[i].label << ": frame " << frame << " missing";
    for (const auto& [name, value] : expected[i])
      EXPECT_EQ(frames[frame][name], value) << samples[i].label << ": " << name;
  }

  // A second run reads the malformed flag and the expert items; the flag must be empty and each
  // severity below kExpertWarning, with the expert messages printed on failure.
  auto expert = Dissect(file, {"_ws.malformed", "_ws.expert.severity", "_ws.expert.message"});
  for (int frame = kFirstDataFrame; frame < kFirstDataFrame + static_cast<int>(samples.size());
       ++frame) {
    const std::string& label = samples[frame - kFirstDataFrame].label;
    EXPECT_EQ(expert[frame]["_ws.malformed"], "") << label;
    for (std::string_view severity : kel::Split(expert[frame]["_ws.expert.severity"], ",")) {
      EXPECT_LT(kel::ParseLeadingUInt(severity), kExpertWarning)
          << label << ": " << expert[frame]["_ws.expert.message"];
    }
  }
}

}  // namespace
}  // namespace kel::smpp
