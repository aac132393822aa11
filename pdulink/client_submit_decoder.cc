// The PDU is decoded once by the table-driven codec; the fields, the TLVs
// and the body are then read from it in the order the items of extraParms
// must appear.
#include "pdulink/client_submit_decoder.h"

#include "charset/dcs.h"
#include "pdulink/address.h"
#include "pdulink/codec.h"
#include "pdulink/extra_parms.h"
#include "pdulink/flags.h"
#include "pdulink/options_cache.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

// The length of an SMPP time string "YYMMDDhhmmsstnnp": six two-digit date and time fields, one
// tenths digit, two quarter-hour digits and the mode letter. Both the relative and the absolute
// form are checked against it.
constexpr size_t kRelativeTimeLength = 16;
// The day count written for a relative validity_period whose year or month field is non-zero,
// however many years or months it names.
constexpr uint32_t kDaysForMonths = 30;

// Callers check for 16 characters before reading, so `at` + 2 never passes the end. The largest
// `at` used is 13, the quarter-hour field.
uint32_t TwoDigits(std::string_view text, size_t at) {
  return kel::ParseLeadingUInt(text.substr(at, 2));
}

// Each call appends one item, so the order of calls in DecodeClientSubmit is the order of the
// items in extraParms.
void AddItem(ClientSubmit* out, std::string_view key, std::string_view value) {
  std::string item(key);
  item.append("=").append(value);
  AppendExtraParm(&out->extra_parms, item);
}

// A TLV with the configured route tag becomes SMSCRouteInfo and is never also looked up as a named
// option. Other tags become SMPPOption items only when lookup_option is set and knows the tag;
// unknown tags are dropped.
void AddTlvItems(const Pdu& pdu, const ClientSubmitRules& rules, ClientSubmit* out) {
  for (const Tlv& tlv : pdu.tlvs) {
    if (rules.route_tlv && tlv.tag == *rules.route_tlv) {
      AddItem(out, "SMSCRouteInfo", CleanExtraParmValue(TlvCString(tlv)));
      continue;
    }
    SmppOption option;
    if (rules.lookup_option && rules.lookup_option(tlv.tag, &option))
      AppendExtraParm(&out->extra_parms,
                      OptionItem(option.name, DecodeOptionValue(option, tlv.value)));
  }
}

// Runs only for a PDU the envelope already flagged as a receipt. message_state counts only with a
// one-octet value. When receipted_message_id appears twice, the later one wins, passed through
// PrintableText with limit kMaxReceiptedId.
void ReadReceipt(const Pdu& pdu, ClientSubmit* out) {
  if (!(out->flags & FlagIsReceipt)) return;
  for (const Tlv& tlv : pdu.tlvs) {
    if (tlv.tag == tag::kMessageState && tlv.value.size() == 1)
      out->flags |= FlagsFromMessageState(static_cast<uint8_t>(tlv.value[0]));
    if (tlv.tag == tag::kReceiptedMessageId)
      out->msg_id = PrintableText(TlvCString(tlv), kMaxReceiptedId);
  }
}

// Counts days from 1970-01-01 in 400-year eras of a year that starts on 1 March, so January and
// February belong to the year before and the leap day falls last. For 2000-03-01: era 5, yoe 0,
// doy 0, so 5*146097 - 719468 = 11017.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<int64_t> ScheduledUnixTime(std::string_view schedule, int64_t now) {
  std::string_view v = schedule;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // After leading blanks the text must be exactly 16 characters, and the first 15 must be digits:
  // the date, tenths and quarter-hour fields. Only the mode letter may be something else.
  if (v.size() != kRelativeTimeLength || !AllDigits(v.substr(0, 15))) return std::nullopt;
  int64_t year = TwoDigits(v, 0), month = TwoDigits(v, 2), day = TwoDigits(v, 4);
  int64_t hour = TwoDigits(v, 6), minute = TwoDigits(v, 8), second = TwoDigits(v, 10);
  char p = v.back();
  // A relative time is not range-checked. "000001020000000R" is 1 day and 2 hours: days = 1, then
  // (1*24+2)*3600 = 93600 seconds after `now`.
  if (p == 'R') {
    int64_t days = year * 365 + month * 30 + day;
    return now + ((days * 24 + hour) * 60 + minute) * 60 + second;
  }
  if (p != '+' && p != '-') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // The fields are the time in a zone `nn` quarter hours ahead of (+) or
  // behind (-) UTC.
  int64_t quarters = TwoDigits(v, 13);
  // The tenths digit is ignored. "250101120000004+" is 12:00 in a zone four quarters ahead, so
  // 3600 seconds come off and it reads as 11:00 UTC.
  int64_t utc =
      (DaysFromCivil(2000 + year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 24 +
       hour) *
          3600 +
      minute * 60 + second;
  return p == '+' ? utc - quarters * 900 : utc + quarters * 900;
}

std::optional<std::string> DelayItemValue(std::string_view schedule, int64_t now) {
  std::optional<int64_t> at = ScheduledUnixTime(schedule, now);
  // A time at or before `now`, such as an all-zero relative time, gives no DelayUntil item.
  if (!at || *at <= now) return std::nullopt;
  kel::LocalTime t = kel::ToLocal(*at);
  return Fmt("%04d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute);
}

std::optional<std::string> ValidityItemValue(std::string_view validity_period) {
  std::string_view v = validity_period;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // Only the relative form yields a value; absolute times and any other length give nullopt.
  if (v.size() != kRelativeTimeLength || v.back() != 'R') return std::nullopt;
  uint32_t year = TwoDigits(v, 0), month = TwoDigits(v, 2), day = TwoDigits(v, 4);
  uint32_t hour = TwoDigits(v, 6), minute = TwoDigits(v, 8);
  // Only the largest non-zero unit is kept. "000002050000000R" gives "2D", and its 5 hours are
  // dropped.
  if (year != 0 || month != 0) return Fmt("%uD", static_cast<unsigned>(kDaysForMonths));
  if (day != 0) return Fmt("%uD", static_cast<unsigned>(day));
  if (hour != 0) return Fmt("%uH", static_cast<unsigned>(hour));
  if (minute != 0) return Fmt("%uM", static_cast<unsigned>(minute));
  return std::nullopt;
}

// Reads the server [SMPP] scope anew on each call, so a changed setting applies to the next PDU.
ClientSubmitRules ReadClientSubmitRules() {
  SettingsScope scope = SettingsScope::Server();
  ClientSubmitRules rules;
  rules.body.gsm_pack_receive = SettingBool(Setting::kGsmPackReceive, scope);
  rules.body.gsm_pack = SettingBool(Setting::kGsmPack, scope);
  rules.route_tlv = SmscRouteTlv();
  rules.default_del_receipt = SettingBool(Setting::kDefaultDelReceipt, scope);
  rules.default_non_del_receipt = SettingBool(Setting::kDefaultNonDelReceipt, scope);
  rules.lookup_option = LookupSMPPOption;
  return rules;
}

ClientSubmit DecodeClientSubmit(std::string_view bytes, const ClientSubmitRules& rules) {
  Pdu pdu;
  (void)Decode(bytes, &pdu);  // a damaged body keeps the fields read before the damage
  ClientSubmit out;
  out.command_id = pdu.command_id;
  // The values the body decoder needs are copied out before TakeEnvelope moves the envelope into
  // `out`.
  InboundEnvelope envelope = ReadInboundEnvelope(pdu);
  bool data_sm = envelope.data_sm;
  uint8_t esm_class = envelope.esm_class;
  uint8_t dcs = envelope.dcs;
  out.TakeEnvelope(std::move(envelope));

  // data_sm has no validity_period or schedule_delivery_time field, so only other commands get
  // Validity and DelayUntil.
  if (!data_sm) {
    if (std::optional<std::string> validity = ValidityItemValue(pdu.Text(Field::kValidityPeriod)))
      AddItem(&out, "Validity", *validity);
    if (std::optional<std::string> delay =
            DelayItemValue(pdu.Text(Field::kScheduleDeliveryTime), kel::UnixNow()))
      AddItem(&out, "DelayUntil", *delay);
  }
  // Called after the time items and before ServiceType, which gives the item order that the header
  // documents.
  AddTlvItems(pdu, rules, &out);
  ReadReceipt(pdu, &out);

  // The body decoder may map data_coding, so out.dcs is replaced by the dcs it returns. The UDH
  // flag comes from the esm_class indicator bit.
  InboundBody body = DecodeInboundBody(dcs, (esm_class & esm::kUdhIndicator) != 0, BodyOctets(pdu),
                                       ReadAddressingTlvs(pdu.tlvs), rules.body);
  out.dcs = body.dcs;
  out.udh = std::move(body.udh);
  out.msg = std::move(body.msg);
  out.binary = body.binary;

  std::string_view service_type = pdu.Text(Field::kServiceType);
  if (!service_type.empty())
    AddItem(&out, "ServiceType", CleanExtraParmValue(kel::CutTo(service_type, kMaxServiceType)));
  // The defaults apply only when neither registered_delivery nor a receipt set any flag. When both
  // defaults are on, the delivery receipt wins.
  if (out.flags == 0) {
    if (rules.default_del_receipt) {
      out.flags = FlagReceiptRequested;
    } else if (rules.default_non_del_receipt) {
      out.flags = FlagReceiptOnFailure;
    }
  }
  return out;
}

}  // namespace kel::smpp
