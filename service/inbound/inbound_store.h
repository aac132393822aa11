// The inbound message store: one received message (from an SMSC connection,
// a modem or a listener) written as a file.
//
//   local user   ("RouteToLocalUser" item, else the connection's
//                "RouteLocal"): a ".req" file in that user's queue
//   re-route     (the connection's "ReRouteReceived", no local user): a
//                ".req" in the outbound queue, with a segment name when the
//                header carries concatenation; routed to the configured
//                SMSC route unless it is "any"
//   otherwise    an inbound-queue file: ".rct" when the receipt still needs
//                its id resolved ("ResolveReceiptID=Yes"), ".rec" for a
//                receipt with an SMSC id, else ".in"
//
// "SMPPOption_" items are kept only when [SMPPOptions] knows their name.
// The accounting application may refuse a re-routed message (it is then
// dropped after a log line) or name another route.
//
// Store() returns false only when the file could not be written; the caller
// then refuses the message so the sender keeps it. A message that the
// accounting refused counts as handled (true).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "charset/message_content.h"

namespace kel::inbound {

// Message flags of a received message (the SMPPMessageFlags word).
inline constexpr uint32_t kReceiptRequested = 0x02;
inline constexpr uint32_t kIsReceipt = 0x04;
inline constexpr uint32_t kReceiptDelivered = 0x08;
inline constexpr uint32_t kReceiptIntransit = 0x10;
inline constexpr uint32_t kReceiptFailed = 0x20;
inline constexpr uint32_t kReceiptOnFailure = 0x40;

struct ReceivedMessage {
  std::string_view connection;  // empty for listener connections
  std::string_view sender;
  std::string_view recipient;
  std::string_view udh;   // hex
  std::string_view data;  // text, or hex when binary
  uint8_t pid = 0;
  uint8_t dcs = 0;
  uint32_t flags = 0;
  bool binary = false;
  std::string_view smsc_message_id;
  std::string_view extra;

  ContentView content() const { return ContentView(binary, pid, dcs, udh, data); }
};

// Where Store() put the message.
enum class StoreTarget { kInbound, kReceipt, kStatusReport, kLocalUser, kReRoute, kRefused };

struct StoreResult {
  bool stored = false;
  StoreTarget target = StoreTarget::kInbound;
  std::string path;  // the file written
};

StoreResult Store(const ReceivedMessage& message);

// The content of an inbound-queue file ("[SMS-IN]") for the message.
std::string InboundFileContent(const ReceivedMessage& message, std::string_view smpp_options);

}  // namespace kel::inbound
