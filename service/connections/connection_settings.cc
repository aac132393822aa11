/*
 * Defines the key table of each connection kind and runs the load and reload tests over those
 * tables. Each row names an INI key, how its text is read, which record field it fills, and how a
 * change to it is treated. LoadKeys fills a fresh record from a table, and TakeOverKeys compares
 * that record with the running one, returning a non-empty result when a restart key differs.
 * Reload runs the name check, the fresh load and the take-over in that order. SMPP adds a
 * receive-only comparison on top. The tables are exposed as spans so other code walks the same
 * rows.
 */
#include "service/connections/connection_settings.h"

#include "pdulink/settings.h"
#include "service/connections/kind_table.h"
#include "service/core/log.h"

namespace kel::connections {
namespace {

using enum KeyForm;
using enum OnChange;

using S = SmppSettings;
// Three rows take their key and default from pdulink's setting specs, so both sides read the same
// names. WindowSize values above kMaxWindowSize read as that maximum; for example, 5000 gives
// 1000. An empty KeepAlive falls back to 58, and a zero CommandTimeout falls back to its spec
// default.
constexpr KeySpec<S> kSmppKeys[] = {
    {.key = "SMPPVersion", .form = kSmppVersion, .on_change = kRestart, .number = &S::version},
    {.key = "UserName", .on_change = kRestart, .limit = 149, .text = &S::user_name},
    {.key = "Password", .on_change = kRestart, .limit = 149, .text = &S::password},
    {.key = "AddressRange", .on_change = kRestart, .limit = 149, .text = &S::address_range},
    {.key = "SystemType", .on_change = kRestart, .limit = 149, .text = &S::system_type},
    {.key = "SenderAddress", .form = kSenderList, .senders = &S::sender_address},
    {.key = "BindIP", .on_change = kRestart, .limit = 49, .text = &S::bind_ip},
    {.key = "Receive", .form = kBool, .on_change = kRestart, .flag = &S::receive},
    {.key = "ReceiveSingleConnection",
     .form = kBool,
     .on_change = kRestart,
     .flag = &S::receive_single_connection},
    {.key = "SenderAddressOverride",
     .def = "Yes",
     .form = kBool,
     .flag = &S::sender_address_override},
    {.key = "KeepAlive",
     .def = "58",
     .form = kNumber,
     .number = &S::keep_alive,
     .number_rule = NumberRule::kEmptyIsDefault},
    {.key = "SenderPort", .form = kPorts, .on_change = kRestart, .ports = &S::sender_port},
    {.key = "ReceiverPort", .form = kPorts, .on_change = kRestart, .ports = &S::receiver_port},
    {.key = smpp::SpecOf(smpp::Setting::kWdpAdaptation).key,
     .def = smpp::SpecOf(smpp::Setting::kWdpAdaptation).default_value,
     .form = kBool,
     .on_change = kRestart,
     .flag = &S::wdp_adaptation},
    {.key = smpp::SpecOf(smpp::Setting::kUseTlv).key,
     .def = smpp::SpecOf(smpp::Setting::kUseTlv).default_value,
     .form = kBool,
     .flag = &S::use_tlv},
    {.key = "UseSSL", .def = "No", .form = kBool, .on_change = kRestart, .flag = &S::use_ssl},
    {.key = "RouteName", .limit = 99, .text = &S::route_name},
    {.key = "Validity", .limit = 49, .text = &S::validity},
    {.key = "DisableDeliveryReceipt", .form = kBool, .flag = &S::disable_delivery_receipt},
    {.key = "WindowSize",
     .form = kNumber,
     .on_change = kRestartWhenZeroChanges,
     .number = &S::window_size,
     .max = kMaxWindowSize},
    {.key = smpp::SpecOf(smpp::Setting::kCommandTimeout).key,
     .def = smpp::SpecOf(smpp::Setting::kCommandTimeout).default_value,
     .form = kNumber,
     .number = &S::command_timeout,
     .number_rule = NumberRule::kZeroIsDefault},
};

using U = UcpCimdSettings;
// Shared by UCP and CIMD; unlike SMPP, KeepAlive here has neither a default text nor a number
// rule. A ReceivePort of 0 makes the CIMD listener end at once.
constexpr KeySpec<U> kUcpCimdKeys[] = {
    {.key = "UserName", .on_change = kRestart, .limit = 149, .text = &U::user_name},
    {.key = "Password", .on_change = kRestart, .limit = 149, .text = &U::password},
    {.key = "Receive", .form = kBool, .on_change = kRestart, .flag = &U::receive},
    {.key = "SenderAddress", .form = kSenderList, .senders = &U::sender_address},
    {.key = "BindIP", .on_change = kRestart, .limit = 49, .text = &U::bind_ip},
    {.key = "SenderAddressOverride",
     .def = "Yes",
     .form = kBool,
     .flag = &U::sender_address_override},
    {.key = "LocalPort", .form = kNumber, .on_change = kRestart, .number = &U::local_port},
    {.key = "KeepAlive", .form = kNumber, .number = &U::keep_alive},
    {.key = "RouteName", .limit = 99, .text = &U::route_name},
    {.key = "DisableDeliveryReceipt", .form = kBool, .flag = &U::disable_delivery_receipt},
    {.key = "ReceivePort", .form = kNumber, .on_change = kRestart, .number = &U::receive_port},
    {.key = "WindowSize",
     .form = kNumber,
     .on_change = kRestartWhenZeroChanges,
     .number = &U::window_size,
     .max = kMaxWindowSize},
};

using H = HttpSettings;
// UseSSL is scoped to TLS being available. A zero CDMASizeLimit reads as 112.
constexpr KeySpec<H> kHttpKeys[] = {
    {.key = "UserName", .on_change = kRestart, .limit = 149, .text = &H::user_name},
    {.key = "Password", .on_change = kRestart, .limit = 149, .text = &H::password},
    {.key = "TemplateText",
     .def = "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Text=@@Text@@",
     .limit = 499,
     .text = &H::template_text},
    {.key = "TemplateBinary",
     .def = "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@"
            "&pid=@@pid@@&dcs=@@dcs@@",
     .limit = 499,
     .text = &H::template_binary},
    {.key = "CDMATemplateWap", .limit = 499, .text = &H::cdma_template_wap},
    {.key = "HTTPProxy", .on_change = kRestart, .limit = 499, .text = &H::http_proxy},
    {.key = "BindIP", .on_change = kRestart, .limit = 49, .text = &H::bind_ip},
    {.key = "HTTPUseAuth", .form = kBool, .on_change = kRestart, .flag = &H::http_use_auth},
    {.key = "RemovePlus", .form = kBool, .flag = &H::remove_plus},
    {.key = "SendLongMessage", .form = kBool, .flag = &H::send_long_message},
    {.key = "SenderAddress", .form = kSenderList, .senders = &H::sender_address},
    {.key = "SenderAddressOverride",
     .def = "Yes",
     .form = kBool,
     .flag = &H::sender_address_override},
    {.key = "UseSSL", .form = kBool, .flag = &H::use_ssl, .scope = KeyScope::kOnlyWithTls},
    {.key = "RouteName", .limit = 99, .text = &H::route_name},
    {.key = "CDMASizeLimit",
     .def = "112",
     .form = kNumber,
     .number = &H::cdma_size_limit,
     .number_rule = NumberRule::kZeroIsDefault},
    {.key = "DisableDeliveryReceipt", .form = kBool, .flag = &H::disable_delivery_receipt},
    {.key = "TrackHTTPReceipts", .form = kBool, .flag = &H::track_http_receipts},
    {.key = "UseKeepAlive", .form = kBool, .on_change = kRestart, .flag = &H::use_keep_alive},
    {.key = "LongTextAsText", .form = kBool, .flag = &H::long_text_as_text},
    {.key = "UnicodeAsText", .form = kBool, .flag = &H::unicode_as_text},
    {.key = "MessageIDResponsePrefix",
     .def = "MessageID=",
     .limit = 99,
     .text = &H::message_id_response_prefix},
};

using M = ModemSettings;
// ModemSendWorkaround stays text so that an empty value can mean "decide by the connection name".
// ReceiveSMS is scoped to the connection section and then [RELAYCFG].
constexpr KeySpec<M> kModemKeys[] = {
    {.key = "PhoneNumber", .limit = 149, .text = &M::phone_number},
    {.key = "PIN", .limit = 49, .text = &M::pin},
    {.key = "SMSC", .on_change = kRestart, .limit = 49, .text = &M::smsc},
    {.key = "ExcludeSMSC", .form = kBool, .flag = &M::exclude_smsc},
    {.key = "ModemTextMode", .form = kBool, .on_change = kRestart, .flag = &M::text_mode},
    {.key = "AllowPhase2Plus", .form = kBool, .on_change = kRestart, .flag = &M::allow_phase2_plus},
    {.key = "ModemSendWorkaround", .limit = 9, .text = &M::send_workaround},
    {.key = "ModemSendResponseSimple",
     .def = "Yes",
     .form = kBool,
     .flag = &M::send_response_simple},
    {.key = "ModemSendExtraCR", .form = kBool, .on_change = kRestart, .flag = &M::send_extra_cr},
    {.key = "DelayAfterSend",
     .form = kNumber,
     .on_change = kRestart,
     .number = &M::delay_after_send},
    {.key = "DelayAfterError", .form = kNumber, .number = &M::delay_after_error},
    {.key = "ReceiveTo", .on_change = kRestart, .limit = 49, .text = &M::receive_to},
    {.key = "Validity", .limit = 49, .text = &M::validity},
    {.key = "DisableDeliveryReceipt", .form = kBool, .flag = &M::disable_delivery_receipt},
    {.key = "ReceiveSMS",
     .def = "No",
     .form = kBool,
     .on_change = kRestart,
     .flag = &M::receive_sms,
     .scope = KeyScope::kConnectionThenMain},
    {.key = "ReceiveMMS", .form = kBool, .on_change = kRestart, .flag = &M::receive_mms},
    {.key = "SMSAccess", .on_change = kRestart, .limit = 49, .text = &M::sms_access},
    {.key = "ModemHardResetAfterError", .limit = 9, .text = &M::hard_reset_after_error},
};

// The first check of every reload test: does "Modem<number>" still name the
// running connection?
bool NameChanged(const ConfigView& config, const char* tag, int number,
                 std::string_view connection) {
  // A number of 0 or below skips the check; ReloadSmppSettings uses this to avoid checking twice.
  if (number <= 0) return false;
  std::string now = ConnectionNameOf(config, static_cast<unsigned>(number));
  // Names equal apart from case count as unchanged. A removed "Modem<number>" reads as empty, so
  // it counts as a change and causes a restart.
  if (EqualsNoCase(now, connection)) return false;
  core::DebugLinef(tag, "Connection settings have changed for %.*s, init required for %s.",
                   static_cast<int>(connection.size()), connection.data(), now.c_str());
  return true;
}

// fresh_out receives the freshly loaded record even when the answer is restart, so a caller can
// derive further state from it.
template <typename Record>
bool Reload(std::span<const KeySpec<Record>> table, const char* tag, const ConfigView& config,
            int number, std::string_view connection, Record* running, Record* fresh_out) {
  // Returning here leaves the running record untouched; the take-over happens only when the name
  // still matches.
  if (NameChanged(config, tag, number, connection)) return true;
  Record fresh;
  LoadKeys(table, config, connection, &fresh);
  std::string_view changed = TakeOverKeys(table, fresh, running);
  if (fresh_out) *fresh_out = fresh;
  if (changed.empty()) return false;
  core::DebugLine(tag, "Connection settings have changed, requiring a reconnection");
  return true;
}

// Load and reload both log this under the same tag.
void LogReceiveOnly(std::string_view connection) {
  core::DebugLinef("ThreadProcessModem", "Receive only connection for %.*s",
                   static_cast<int>(connection.size()), connection.data());
}

}  // namespace

// The spans refer to the constexpr arrays, so they stay valid for the life of the program.
std::span<const KeySpec<SmppSettings>> SmppKeys() { return kSmppKeys; }
std::span<const KeySpec<UcpCimdSettings>> UcpCimdKeys() { return kUcpCimdKeys; }
std::span<const KeySpec<HttpSettings>> HttpKeys() { return kHttpKeys; }
std::span<const KeySpec<ModemSettings>> ModemKeys() { return kModemKeys; }

// RoutePrefOnly and Route1 are read live rather than from the record. For example, Receive on,
// ReceiveSingleConnection off, RoutePrefOnly on and no Route1 gives true, while any non-empty
// Route1 gives false.
bool IsReceiveOnly(const ConfigView& config, std::string_view connection,
                   const SmppSettings& settings) {
  return settings.receive && !settings.receive_single_connection &&
         ParseBool(config.Connection(connection, "RoutePrefOnly")) &&
         config.Connection(connection, "Route1", "", 149).empty();
}

SmppSettings LoadSmppSettings(const ConfigView& config, std::string_view connection) {
  SmppSettings s;
  LoadKeys(SmppKeys(), config, connection, &s);
  // This derived flag has no table row, so TakeOverKeys never compares it; ReloadSmppSettings
  // checks it separately.
  s.receive_only = IsReceiveOnly(config, connection, s);
  if (s.receive_only) LogReceiveOnly(connection);
  return s;
}

// These kinds have no derived state, so each record is exactly what its table reads.
UcpCimdSettings LoadUcpCimdSettings(const ConfigView& config, std::string_view connection) {
  UcpCimdSettings s;
  LoadKeys(UcpCimdKeys(), config, connection, &s);
  return s;
}

HttpSettings LoadHttpSettings(const ConfigView& config, std::string_view connection) {
  HttpSettings s;
  LoadKeys(HttpKeys(), config, connection, &s);
  return s;
}

ModemSettings LoadModemSettings(const ConfigView& config, std::string_view connection) {
  ModemSettings s;
  LoadKeys(ModemKeys(), config, connection, &s);
  return s;
}

bool ReloadSmppSettings(const ConfigView& config, int number, std::string_view connection,
                        SmppSettings* running) {
  const char* kTag = KindRowOf(core::ConnectionKind::kSmpp).reload_tag;
  SmppSettings fresh;
  // The name is checked once here with the real number; Reload then gets -1 so the check and its
  // log line do not run twice.
  if (NameChanged(config, kTag, number, connection)) return true;
  bool restart = Reload(SmppKeys(), kTag, config, -1, connection, running, &fresh);
  // The fresh record is used because Receive and ReceiveSingleConnection are restart keys, which
  // stay old in the running record.
  bool receive_only = IsReceiveOnly(config, connection, fresh);
  // A receive-only change restarts whatever Reload decided; the running flag is not updated here
  // and is set again by the next load.
  if (receive_only != running->receive_only) {
    if (receive_only) LogReceiveOnly(connection);
    return true;
  }
  return restart;
}

bool ReloadUcpCimdSettings(const ConfigView& config, int number, std::string_view connection,
                           core::ConnectionKind kind, UcpCimdSettings* running) {
  // The null pointer is cast to the record type so the template can deduce Record; a bare nullptr
  // has type nullptr_t, from which no Record* can be deduced.
  return Reload(UcpCimdKeys(), KindRowOf(kind).reload_tag, config, number, connection, running,
                static_cast<UcpCimdSettings*>(nullptr));
}

bool ReloadHttpSettings(const ConfigView& config, int number, std::string_view connection,
                        HttpSettings* running) {
  return Reload(HttpKeys(), KindRowOf(core::ConnectionKind::kHttp).reload_tag, config, number,
                connection, running, static_cast<HttpSettings*>(nullptr));
}

bool ReloadModemSettings(const ConfigView& config, int number, std::string_view connection,
                         ModemSettings* running) {
  return Reload(ModemKeys(), KindRowOf(core::ConnectionKind::kModem).reload_tag, config, number,
                connection, running, static_cast<ModemSettings*>(nullptr));
}

bool ModemSendWorkaround(const ModemSettings& settings, std::string_view connection) {
  // A configured value wins; for example, "No" gives false whatever the name. When the key is
  // empty, "Modem - COM1" gives true and a name containing "Multitech" gives false.
  if (!settings.send_workaround.empty()) return ParseBool(settings.send_workaround);
  return FindNoCase(connection, "Multitech") == std::string_view::npos &&
         FindNoCase(connection, "CDMA") == std::string_view::npos;
}

}  // namespace kel::connections
