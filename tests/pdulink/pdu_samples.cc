/*
 * Builds the shared sample PDUs with the pdulink builders and Pdu setters. A helper fills the
 * address fields common to message commands; SubmitWithTwoTlvs starts from it, and AllSamples
 * reuses it for several kinds. AllSamples returns labelled PDUs in order, and most responses reuse
 * the sequence number of the request they answer. Strings that fields point at are kept in static
 * storage so they outlive the call.
 */
#include "tests/pdulink/pdu_samples.h"

#include "pdulink/builders.h"
#include "pdulink/dest_list.h"

namespace kel::smpp::testing {

namespace {

// Sets status 0 and the given sequence, and sets the source and destination TON and NPI all to 1.
Pdu ShortMessage(uint32_t id, uint32_t seq) {
  Pdu pdu(id, 0, seq);
  pdu.SetText(Field::kServiceType, "")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kSourceAddr, "447700900001")
      .SetInt(Field::kDestAddrTon, 1)
      .SetInt(Field::kDestAddrNpi, 1)
      .SetText(Field::kDestinationAddr, "447700900002");
  return pdu;
}

}  // namespace

Pdu SubmitWithTwoTlvs() {
  Pdu pdu = ShortMessage(cmd::kSubmitSm, 2);
  // 0x1501 carries 300 as the two octets 01 2C.
  pdu.SetInt(Field::kRegisteredDelivery, 1)
      .SetText(Field::kShortMessage, "Hello from the gateway")
      .AddTlv(Tlv::Integer(tag::kUserMessageReference, 7, 2))
      .AddTlv(Tlv::Octets(0x1501, std::string_view("\x01\x2C", 2)));
  return pdu;
}

std::vector<Sample> AllSamples() {
  std::vector<Sample> s;
  // Builds one request per bind command, each labelled with the command's name.
  for (uint32_t id : {cmd::kBindReceiver, cmd::kBindTransmitter, cmd::kBindTransceiver}) {
    BindArgs args;
    args.command_id = id;
    args.system_id = "kelgw";
    args.password = "secret";
    args.system_type = "VMA";
    args.interface_version = 0x34;
    args.addr_ton = 1;
    args.addr_npi = 1;
    args.address_range = "4477";
    s.push_back({std::string(CommandName(id)), BindRequest(args)});
  }
  // The last argument differs between the samples labelled 3.4 and 3.3.
  s.push_back({"bind_transceiver_resp 3.4", BindAccept(cmd::kBindTransceiver, 1, true)});
  s.push_back({"bind_receiver_resp 3.3", BindAccept(cmd::kBindReceiver, 1, false)});
  s.push_back({"bind_transmitter_resp reject", BindReject(cmd::kBindTransmitter, 1)});

  Pdu text = SubmitWithTwoTlvs();
  // Takes the benchmark PDU and adds a service type, a relative validity period and a callback_num
  // TLV, whose value is static so it stays valid.
  text.SetText(Field::kServiceType, "CMT").SetText(Field::kValidityPeriod, "000002000000000R");
  // callback_num: digit mode 1, TON 1, NPI 1, then the digits.
  static const std::string kCallback = std::string(3, '\x01') + "447700900001";
  text.AddTlv(Tlv::Octets(tag::kCallbackNum, kCallback));
  s.push_back({"submit_sm text", text});

  Pdu payload = ShortMessage(cmd::kSubmitSm, 3);
  // Uses data_coding 8 with the payload as two-octet characters. It adds port and segmentation
  // TLVs: reference 300, segment 2 of 3.
  payload.SetInt(Field::kDataCoding, 8)
      .AddTlv(Tlv::Integer(tag::kSourcePort, 9200, 2))
      .AddTlv(Tlv::Integer(tag::kDestinationPort, 2948, 2))
      .AddTlv(Tlv::Integer(tag::kSarMsgRefNum, 300, 2))
      .AddTlv(Tlv::Integer(tag::kSarTotalSegments, 3, 1))
      .AddTlv(Tlv::Integer(tag::kSarSegmentSeqnum, 2, 1))
      .AddTlv(Tlv::Octets(tag::kMessagePayload, std::string_view("\x00H\x00i", 4)));
  s.push_back({"submit_sm payload", payload});

  Pdu receipt = ShortMessage(cmd::kDeliverSm, 4);
  // esm_class 0x04 marks a receipt, matched here by message_state 2 and the receipted id.
  receipt.SetInt(Field::kEsmClass, 0x04)
      .SetText(Field::kShortMessage, "id:ABC123 sub:001 dlvrd:001 stat:DELIVRD err:000")
      .AddTlv(Tlv::Integer(tag::kMessageState, 2, 1))
      .AddTlv(Tlv::CString(tag::kReceiptedMessageId, "ABC123"));
  s.push_back({"deliver_sm receipt", receipt});

  // A WSP push: transaction 1, PDU type Push, one header octet (content type
  // text/plain), then the body.
  static const std::string kWspPush = std::string("\x01\x06\x01\x83", 4) + "hello";
  Pdu wap = ShortMessage(cmd::kDataSm, 5);
  wap.SetText(Field::kServiceType, "WAP")
      .SetInt(Field::kDataCoding, 4)
      .AddTlv(Tlv::Integer(tag::kSourcePort, 9200, 2))
      .AddTlv(Tlv::Integer(tag::kDestinationPort, 2948, 2))
      .AddTlv(Tlv::Octets(tag::kMessagePayload, kWspPush));
  s.push_back({"data_sm", wap});

  // Responses reuse the request's sequence number. Status 0x58 refuses, with an empty id.
  s.push_back({"submit_sm_resp", MessageIdResponse(cmd::kSubmitSm, 0, 2, "MSG0001")});
  s.push_back({"submit_sm_resp refused", MessageIdResponse(cmd::kSubmitSm, 0x58, 2, "")});
  s.push_back({"deliver_sm_resp", MessageIdResponse(cmd::kDeliverSm, 0, 4, "")});
  s.push_back({"data_sm_resp", MessageIdResponse(cmd::kDataSm, 0, 5, "WAP0001")});
  s.push_back({"enquire_link", HeaderOnly(cmd::kEnquireLink, 0, 6)});
  s.push_back({"enquire_link_resp", HeaderOnly(cmd::kEnquireLinkResp, 0, 6)});
  s.push_back({"unbind", HeaderOnly(cmd::kUnbind, 0, 7)});
  s.push_back({"unbind_resp", HeaderOnly(cmd::kUnbindResp, 0, 7)});
  s.push_back({"generic_nack", HeaderOnly(cmd::kGenericNack, 3, 8)});

  // BuildDestList turns these entries into the dest_addresses area. Both the entries and the area
  // are static because the Pdu keeps a view of the text.
  static const DestEntry kDests[] = {
      {false, 1, 1, "447700900002"}, {false, 0, 1, "07700900003"}, {true, 0, 0, "friends"}};
  static const std::string kDestArea = BuildDestList(kDests);
  // Built directly rather than through ShortMessage, which would set destination_addr.
  Pdu multi(cmd::kSubmitMulti, 0, 9);
  multi.SetText(Field::kServiceType, "")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kSourceAddr, "447700900001")
      .SetText(Field::kDestAddresses, kDestArea)
      .SetInt(Field::kRegisteredDelivery, 1)
      .SetText(Field::kShortMessage, "To all three");
  s.push_back({"submit_multi", multi});
  // Each refused entry carries an address and its error status.
  static const UnsuccessEntry kRefused[] = {{1, 1, "447700900004", 0x58}, {0, 0, "friends", 0x34}};
  static const std::string kRefusedArea = BuildUnsuccessList(kRefused);
  Pdu multi_resp = MessageIdResponse(cmd::kSubmitMulti, 0, 9, "MSG0002");
  multi_resp.SetText(Field::kUnsuccessSmes, kRefusedArea);
  s.push_back({"submit_multi_resp with two refused", multi_resp});
  // Has no unsuccess list.
  s.push_back(
      {"submit_multi_resp all taken", MessageIdResponse(cmd::kSubmitMulti, 0, 10, "MSG0003")});
  Pdu query(cmd::kQuerySm, 0, 11);
  query.SetText(Field::kMessageId, "MSG0002")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kSourceAddr, "447700900001");
  s.push_back({"query_sm", query});
  Pdu query_resp(cmd::kQuerySmResp, 0, 11);
  query_resp.SetText(Field::kMessageId, "MSG0002")
      .SetText(Field::kFinalDate, "261214073000000+")
      .SetInt(Field::kMessageState, 2)
      .SetInt(Field::kErrorCode, 0);
  s.push_back({"query_sm_resp delivered", query_resp});
  Pdu cancel = ShortMessage(cmd::kCancelSm, 12);
  cancel.SetText(Field::kMessageId, "MSG0002");
  s.push_back({"cancel_sm", cancel});
  s.push_back({"cancel_sm_resp", HeaderOnly(cmd::kCancelSmResp, 0, 12)});
  // replace_sm uses a relative schedule time, and its response carries status 0x13.
  Pdu replace(cmd::kReplaceSm, 0, 13);
  replace.SetText(Field::kMessageId, "MSG0002")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kSourceAddr, "447700900001")
      .SetText(Field::kScheduleDeliveryTime, "000000010000000R")
      .SetInt(Field::kRegisteredDelivery, 1)
      .SetText(Field::kShortMessage, "New text");
  s.push_back({"replace_sm", replace});
  s.push_back({"replace_sm_resp refused", HeaderOnly(cmd::kReplaceSmResp, 0x13, 13)});
  return s;
}

}  // namespace kel::smpp::testing
