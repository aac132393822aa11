// The settings record of each connection kind, loaded from the connection's
// section when its thread's outer pass starts, and the reload test run at
// every reload check.
//
// Reload test (every kind):
//  1. For a connection number above 0, "Modem%u" must still name the running
//     connection (ignoring case); otherwise "Connection settings have changed
//     for %s, init required for %s." and restart.
//  2. Every key of the kind's table is read; taken-over keys go into the
//     running record at once, even when the answer is restart.
//  3. A changed restart key: "Connection settings have changed, requiring a
//     reconnection" and restart.
// Log tags: the kind's reload tag (kind_table.h: "CheckReloadSmppSet",
// "CheckReloadUcpSet" ...). Receiver threads pass the number -1, which skips
// the name check.
//
// Receive-only SMPP connection: "Receive" on, "ReceiveSingleConnection" off,
// "RoutePrefOnly" on and no "Route1": it binds as a receiver only. A reload
// that finds that state changed (either way) restarts, since the bind type
// has to change with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service/connections/key_table.h"
#include "service/core/connection_kinds.h"

namespace kel::connections {

// The most submits one link keeps in flight ("WindowSize" above it reads as
// this): every record waits in memory and every answer is looked up among
// them, so a mistyped value must not make either unbounded.
inline constexpr uint32_t kMaxWindowSize = 1000;

struct SmppSettings {
  uint32_t version = 0x34;  // "SMPPVersion"
  std::string user_name;
  std::string password;
  std::string address_range;
  std::string system_type;
  SenderList sender_address;
  std::string bind_ip;
  bool receive = false;
  bool receive_single_connection = false;
  bool sender_address_override = true;
  uint32_t keep_alive = 58;  // seconds; 0 = no probes
  PortPair sender_port;
  PortPair receiver_port;
  bool wdp_adaptation = false;
  bool use_tlv = false;
  bool use_ssl = false;
  std::string route_name;
  std::string validity;
  bool disable_delivery_receipt = false;
  uint32_t window_size = 0;
  uint32_t command_timeout = 120;
  bool receive_only = false;  // derived, see the header comment

  uint32_t keep_alive_ms() const { return keep_alive * 1000; }
};

// UCP/EMI and CIMD2 have the same keys.
struct UcpCimdSettings {
  std::string user_name;
  std::string password;
  bool receive = false;
  SenderList sender_address;
  std::string bind_ip;
  bool sender_address_override = true;
  uint32_t local_port = 0;
  uint32_t keep_alive = 0;
  std::string route_name;
  bool disable_delivery_receipt = false;
  uint32_t receive_port = 0;
  uint32_t window_size = 0;  // CIMD2: submits in flight at once (0: one at a time)
};

struct HttpSettings {
  std::string user_name;
  std::string password;
  std::string template_text;
  std::string template_binary;
  std::string cdma_template_wap;
  std::string http_proxy;
  std::string bind_ip;
  bool http_use_auth = false;
  bool remove_plus = false;
  bool send_long_message = false;
  SenderList sender_address;
  bool sender_address_override = true;
  bool use_ssl = false;
  std::string route_name;
  uint32_t cdma_size_limit = 112;
  bool disable_delivery_receipt = false;
  bool track_http_receipts = false;
  bool use_keep_alive = false;
  bool long_text_as_text = false;
  bool unicode_as_text = false;
  std::string message_id_response_prefix;
};

struct ModemSettings {
  std::string phone_number;
  std::string pin;
  std::string smsc;
  bool exclude_smsc = false;
  bool text_mode = false;
  bool allow_phase2_plus = false;
  std::string send_workaround;  // "" = by the connection name, see ModemSendWorkaround
  bool send_response_simple = true;
  bool send_extra_cr = false;
  uint32_t delay_after_send = 0;
  uint32_t delay_after_error = 0;
  std::string receive_to;
  std::string validity;
  bool disable_delivery_receipt = false;
  bool receive_sms = false;
  bool receive_mms = false;
  std::string sms_access;
  std::string hard_reset_after_error;
};

// The key tables, declared once.
std::span<const KeySpec<SmppSettings>> SmppKeys();
std::span<const KeySpec<UcpCimdSettings>> UcpCimdKeys();
std::span<const KeySpec<HttpSettings>> HttpKeys();
std::span<const KeySpec<ModemSettings>> ModemKeys();

// Loads (the receive-only SMPP state included, logged as "Receive only
// connection for %s").
SmppSettings LoadSmppSettings(const ConfigView& config, std::string_view connection);
UcpCimdSettings LoadUcpCimdSettings(const ConfigView& config, std::string_view connection);
HttpSettings LoadHttpSettings(const ConfigView& config, std::string_view connection);
ModemSettings LoadModemSettings(const ConfigView& config, std::string_view connection);

// Reload tests: true = restart wanted.
bool ReloadSmppSettings(const ConfigView& config, int number, std::string_view connection,
                        SmppSettings* running);
// `kind` (UCP or CIMD) picks the log tag.
bool ReloadUcpCimdSettings(const ConfigView& config, int number, std::string_view connection,
                           core::ConnectionKind kind, UcpCimdSettings* running);
bool ReloadHttpSettings(const ConfigView& config, int number, std::string_view connection,
                        HttpSettings* running);
bool ReloadModemSettings(const ConfigView& config, int number, std::string_view connection,
                         ModemSettings* running);

// "ModemSendWorkaround": the configured value, else on unless the connection
// name contains "Multitech" or "CDMA".
bool ModemSendWorkaround(const ModemSettings& settings, std::string_view connection);

// Whether the SMPP receive-only conditions hold for these settings.
bool IsReceiveOnly(const ConfigView& config, std::string_view connection,
                   const SmppSettings& settings);

}  // namespace kel::connections
