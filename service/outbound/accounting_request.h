// The texts exchanged with the accounting application: the GET URLs of a
// pre-authorisation and of an event report, and what its answers mean.
//
// URL: "SMSAccountingURL", then "&" when it already has a query and "?"
// otherwise, then "PreAuth=Yes&Type=<type>" or "Type=<type>" and one
// "&Name=value" per field that has a value, in a fixed order (the tables in
// accounting_request.cc). Values are percent-escaped: control characters,
// space, ! " # % & * + , ; < > ? \ and bytes of 128 and above become "%XX".
// Binary messages coded as GSM 7-bit or UCS-2 are reported as "&Text=" in
// UTF-8; each value is cut to 16383 characters before escaping.
//
// Answers: a pre-authorisation is refused with 88 unless a 2xx answer
// arrived; "SMPPErrorCode=" (decimal, or hex after an "x") gives the code,
// "PreAuth=Deny" refuses with 88 even when that code is 0. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "service/core/accounting.h"

namespace kel::outbound {

inline constexpr std::string_view kDefaultRejection = "Quota exceeded for account";

std::string EscapeAccountingValue(std::string_view value);
std::string PreAuthUrl(std::string_view base, const core::AccountingPreAuth& request);
std::string NotifyUrl(std::string_view base, const core::AccountingEvent& event);

// 0 accepts; otherwise the SMPP error code, with *rejection set. `answered`
// is false when the fetch failed or the status was not 2xx.
int PreAuthAnswer(bool answered, std::string_view body, std::string* rejection);
// The route an "SMSSend" report's answer names ("SMSCRoute="), or "".
std::string RouteFromAnswer(std::string_view body);

}  // namespace kel::outbound
