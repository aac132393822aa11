// The PDU is decoded once by the table-driven codec. The receipt is then
// worked out in the order its parts depend on each other: the TLVs name the
// SMSC id, the body may name it instead ("id:..."), the store resolves it,
// and only then are the receipt text and the extraParms items written.
#include "pdulink/client_deliver_decoder.h"

#include "charset/dcs.h"
#include "pdulink/address.h"
#include "pdulink/builders.h"
#include "pdulink/debug_log.h"
#include "pdulink/extra_parms.h"
#include "pdulink/flags.h"
#include "pdulink/options_cache.h"
#include "pdulink/session_hooks.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

constexpr size_t kMaxReceiptedId = 149;
constexpr size_t kMaxTextId = 99;
constexpr size_t kMaxServiceType = 99;
constexpr uint8_t kDcsGsm = 0;
constexpr uint8_t kDcsLatin1 = 3;
constexpr unsigned kUnknownError = 999;  // err: of a failed receipt, printed as 3E7

// The receipt as it is worked out.
struct Receipt {
  std::string smsc_id;
  bool looked_up = false;
  bool lookup_failed = false;
  SubmittedMessage submitted;
};

bool StartsWithId(std::string_view text) { return StartsWithNoCase(text, "id:"); }

// The token after "id:", up to the first character <= 0x20.
std::string_view IdToken(std::string_view text) {
  std::string_view rest = text.substr(3);
  size_t end = 0;
  while (end < rest.size() && static_cast<unsigned char>(rest[end]) > 0x20) ++end;
  return rest.substr(0, end);
}

void AddItem(std::string* extra, std::string_view key, std::string_view value) {
  std::string item(key);
  item.append("=").append(CleanExtraParmValue(value));
  AppendExtraParm(extra, item);
}

void Resolve(std::string_view section, const ClientDeliverRules& rules, ClientDeliver* out,
             Receipt* receipt) {
  if (out->msg_id.empty() || section.empty() || !rules.track_receipts || receipt->lookup_failed ||
      rules.lookup == nullptr)
    return;
  receipt->looked_up = true;
  SubmittedMessage found;
  if (!rules.lookup(section, receipt->smsc_id, &found)) {
    receipt->lookup_failed = true;
    return;
  }
  out->msg_id = PrintableText(found.gateway_id, kMaxReceiptedId);
  if (!found.sender.empty()) out->recip = PrintableText(found.sender);
  if (!found.recipient.empty()) out->sender = PrintableText(found.recipient);
  receipt->submitted = std::move(found);
}

void ReadOptions(const Pdu& pdu, const ClientDeliverRules& rules, ClientDeliver* out) {
  if (rules.lookup_option == nullptr) return;
  for (const Tlv& tlv : pdu.tlvs) {
    SmppOption option;
    if (rules.lookup_option(tlv.tag, &option))
      AppendExtraParm(
          &out->extra_parms,
          OptionItem(option.name, CleanExtraParmValue(DecodeOptionValue(option, tlv.value))));
  }
}

void ReadReceiptTlvs(const Pdu& pdu, ClientDeliver* out, Receipt* receipt) {
  if (!(out->flags & FlagIsReceipt)) return;
  for (const Tlv& tlv : pdu.tlvs) {
    if (tlv.tag == tag::kMessageState && tlv.value.size() == 1)
      out->flags |= FlagsFromMessageState(static_cast<uint8_t>(tlv.value[0]));
    if (tlv.tag == tag::kReceiptedMessageId) {
      out->msg_id = PrintableText(TlvCString(tlv), kMaxReceiptedId);
      receipt->smsc_id = out->msg_id;
    }
  }
}

// A text "id:..." names the receipt when no TLV did.
void ReadReceiptText(std::string_view section, const ClientDeliverRules& rules, ClientDeliver* out,
                     Receipt* receipt) {
  if (!StartsWithId(out->msg) || !out->msg_id.empty() || !rules.track_receipts) return;
  if (!(out->flags & FlagIsReceipt) && (out->msg.find("dlvrd:") != std::string::npos ||
                                        out->msg.find("DLVRD:") != std::string::npos))
    out->flags |= FlagIsReceipt;
  if (!(out->flags & FlagIsReceipt)) return;
  out->msg_id = PrintableText(IdToken(out->msg), kMaxTextId);
  receipt->smsc_id = out->msg_id;
  Resolve(section, rules, out, receipt);
}

std::string SynthesisedText(const ClientDeliver& d, const Receipt& receipt, const LocalTime& now) {
  bool delivered = !(d.flags & (FlagReceiptEnroute | FlagReceiptFailed));
  const char* stat = delivered ? "DELIVRD" : (d.flags & FlagReceiptEnroute) ? "ENROUTE" : "REJECTD";
  unsigned err = (d.flags & FlagReceiptFailed) ? kUnknownError : 0;
  LocalTime submit = receipt.lookup_failed || !receipt.looked_up ? LocalTime{0, 0, 0, 0, 0}
                                                                 : receipt.submitted.submit_time;
  return Fmt(
      "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done date:"
      "%02d%02d%02d%02d%02d stat:%s err:%03X",
      d.msg_id.c_str(), delivered ? 1 : 0, submit.year % 100, submit.month, submit.day, submit.hour,
      submit.minute, now.year % 100, now.month, now.day, now.hour, now.minute, stat, err);
}

void FinishReceipt(std::string_view service_type, const ClientDeliverRules& rules,
                   const Receipt& receipt, ClientDeliver* out) {
  bool is_receipt = (out->flags & FlagIsReceipt) != 0;
  if (is_receipt && !out->msg_id.empty())
    out->flags &= ~(FlagReceiptRequested | FlagReceiptOnFailure);
  constexpr SMPPMessageFlags kStates =
      FlagReceiptDelivered | FlagReceiptEnroute | FlagReceiptFailed;
  if (is_receipt && !out->msg_id.empty() && rules.track_receipts && !StartsWithId(out->msg) &&
      (out->flags & kStates) && rules.fix_receipts) {
    out->msg = SynthesisedText(*out, receipt, rules.now);
    out->dcs = kDcsGsm;
    out->binary = false;
    out->udh.clear();
  }
  if (!service_type.empty())
    AddItem(&out->extra_parms, "ServiceType", CutTo(service_type, kMaxServiceType));
  if (!receipt.submitted.local_user.empty())
    AddItem(&out->extra_parms, "RouteToLocalUser", receipt.submitted.local_user);
  if (is_receipt && !out->msg_id.empty() && !EqualsNoCase(out->msg_id, receipt.smsc_id))
    AddItem(&out->extra_parms, "ReceiptMsgIdOrig", receipt.smsc_id);
  if (is_receipt && !out->msg_id.empty() && rules.track_receipts && receipt.lookup_failed)
    AppendExtraParm(&out->extra_parms, "ResolveReceiptID=Yes");
  if (!out->msg_id.empty() && rules.track_receipts && !receipt.lookup_failed &&
      StartsWithId(out->msg)) {
    std::string_view token = IdToken(out->msg);
    out->msg.replace(3, token.size(), out->msg_id);
  }
}

bool StoreLookup(std::string_view section, std::string_view smsc_id, SubmittedMessage* found) {
  char gateway[US_ID_SIZE], user[US_ID_SIZE], sender[US_ID_SIZE], recipient[US_ID_SIZE];
  SMSDateTime t{};
  std::string sec(section), id(smsc_id);
  if (!SMSCMessageIdGet2(sec.c_str(), id.c_str(), gateway, user, sender, recipient, &t))
    return false;
  found->gateway_id = gateway;
  found->local_user = user;
  found->sender = sender;
  found->recipient = recipient;
  found->submit_time = LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  return true;
}

}  // namespace

ClientDeliverRules ReadClientDeliverRules(std::string_view section) {
  SettingsScope scope = SettingsScope::Client(section);
  ClientDeliverRules rules;
  rules.body.gsm_pack_receive = SettingBool(Setting::kGsmPackReceive, scope);
  rules.body.gsm_pack = SettingBool(Setting::kGsmPack, scope);
  rules.body.null_remap = NullRemap(scope);
  rules.body.text_receipts = true;
  rules.latin1 = SmscCharsetSetting(scope) == SmscCharset::kIso88591;
  rules.track_receipts = SettingBool(Setting::kTrackSmppReceipts, scope);
  rules.fix_receipts = SettingBool(Setting::kFixSmppReceipts, scope);
  rules.now = LocalNow();
  rules.lookup = StoreLookup;
  rules.lookup_option = LookupSMPPOption;
  return rules;
}

ClientDeliver DecodeClientDeliver(std::string_view section, std::string_view bytes,
                                  const ClientDeliverRules& rules) {
  Pdu pdu;
  ClientDeliver out;
  out.status = Decode(bytes, &pdu);
  InboundEnvelope envelope = ReadInboundEnvelope(pdu);
  uint8_t esm_class = envelope.esm_class;
  uint8_t dcs = envelope.dcs;
  out.TakeEnvelope(std::move(envelope));
  if (dcs == kDcsGsm && rules.latin1) dcs = kDcsLatin1;

  Receipt receipt;
  ReadOptions(pdu, rules, &out);
  ReadReceiptTlvs(pdu, &out, &receipt);
  Resolve(section, rules, &out, &receipt);

  InboundBody body = DecodeInboundBody(dcs, (esm_class & esm::kUdhIndicator) != 0, BodyOctets(pdu),
                                       ReadAddressingTlvs(pdu.tlvs), rules.body);
  out.dcs = body.dcs;
  out.udh = std::move(body.udh);
  out.msg = std::move(body.msg);
  out.binary = body.binary;
  if (body.text_receipt) out.flags |= FlagIsReceipt;

  ReadReceiptText(section, rules, &out, &receipt);
  FinishReceipt(pdu.Text(Field::kServiceType), rules, receipt, &out);
  return out;
}

uint32_t HandleClientDeliver(std::string_view section, std::string_view pdu) {
  SMPPReceiveMessageCallback callback = ClientReceiveCallback();
  if (callback == nullptr) return status::kTemporaryAppError;
  ClientDeliver d = DecodeClientDeliver(section, pdu, ReadClientDeliverRules(section));
  if (d.status != DecodeStatus::kOk) {
    GlobalDebugLog().Write("DecodeInboundMessage",
                           "SMPP Error:  damaged deliver message refused for a later retry (" +
                               std::string(DecodeStatusText(d.status)) + ")");
    return status::kTemporaryAppError;
  }
  std::string sec(section);
  int32_t stored =
      callback(sec.c_str(), d.sender.c_str(), d.recip.c_str(), d.pid, d.dcs, d.udh.c_str(),
               d.msg.c_str(), d.flags, d.binary ? 1 : 0, d.msg_id.c_str(), d.extra_parms.c_str());
  return stored != 0 ? status::kOk : status::kTemporaryAppError;
}

void InstallClientDeliverDecoder() {
  SetInboundDecoder([](std::string_view section, std::string_view pdu) -> uint32_t {
    try {
      return HandleClientDeliver(section, pdu);
    } catch (...) {
      return status::kTemporaryAppError;
    }
  });
}

}  // namespace kel::smpp
