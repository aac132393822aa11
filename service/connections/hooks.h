// Seams of the connection engine that other subsystems fill at start-up,
// before the connection threads run (service/wiring.cc):
//
//  - MessageHandOff: delivery of an outbound message to a local user of the
//    gateway, and the failure receipt a submitter gets when a message fails
//    for good (inbound processing);
//  - ReceiveSide: the one sink for what any connection receives
//    (receive_sink.h); the library adapters beside each driver feed it.
//
// Each default does nothing: no local users, no receipts, nothing received;
// while no receive side is installed, no library receive callback is
// registered and no receiver thread is started.
// Installed objects
// must allow calls from any connection thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/connections/receive_sink.h"
#include "service/queue/message_file.h"

namespace kel::connections {

// What the failure receipt writer gets about a message that failed for good.
struct FailureReceipt {
  std::string_view file_path;   // the message file (still present)
  std::string_view message_id;  // file name without directory and extension
  int64_t created = 0;          // the file's creation time, seconds since 1970
  std::string_view connection;
  std::string_view local_user;  // the submitting account
  std::string_view recipient;
  std::string_view sender;
  int32_t error_code = 0;
  std::string_view reason;
};

class MessageHandOff {
 public:
  virtual ~MessageHandOff() = default;
  // The local user the message's recipient is, if any.
  virtual std::optional<std::string> LocalUserFor(const queue::SmsMessage& message) {
    (void)message;
    return std::nullopt;
  }
  // Writes the message for the local user; false leaves it queued.
  virtual bool DeliverLocally(const queue::SmsMessage& message, std::string_view user,
                              std::string_view file_name) {
    (void)message, (void)user, (void)file_name;
    return false;
  }
  virtual void WriteFailureReceipt(const FailureReceipt& receipt) { (void)receipt; }
};

// A helper thread a connection starts for one outer pass.
class ReceiverThread {
 public:
  virtual ~ReceiverThread() = default;
  virtual void RequestStop() = 0;
  virtual bool Finished() const = 0;
};

class ReceiveSide {
 public:
  virtual ~ReceiveSide() = default;
  // Stores a received message or receipt: 1 when stored, 0 when not.
  virtual int32_t Receive(const ReceiveSource& source, const Arrival& arrival) {
    (void)source, (void)arrival;
    return 0;
  }
};

MessageHandOff& HandOff();
ReceiveSide& Receivers();
// Whether a receive side other than the default is installed.
bool ReceiveSideInstalled();

// nullptr restores the default.
void SetMessageHandOff(MessageHandOff* hand_off);
void SetReceiveSide(ReceiveSide* receive_side);

}  // namespace kel::connections
