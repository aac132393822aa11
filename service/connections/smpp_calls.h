// The calls an SMPP session makes on libpdulink.so, behind one small
// interface so that the session's cycle can run against a scripted fake.
//
// Contract (mirrors the SMPP library's exports):
//  - Results are 0 for success, the SMSC's status code, or the library's own
//    -1 (connect failed), -2 (send failed or link dead) and -3 (no response
//    in time). ErrorText() turns any of them into text.
//  - The session loop creates, binds and closes the socket and any TLS
//    session; these calls never close them.
//  - Every call may block for at most the library's command timeout; none
//    throws.
//  - One instance is used by one connection thread at a time; the library
//    behind it is shared by all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "charset/message_content.h"
#include "pdulink/pdulink.h"

namespace kel::connections {

// One established link, as every call names it.
struct SmppLink {
  int socket = -1;
  SMPPTlsSession tls = nullptr;
  std::string section;      // the connection name the library reads settings for
  uint32_t version = 0x34;  // SMPP interface version
};

inline constexpr uint32_t kBindReceiver = 1;
inline constexpr uint32_t kBindTransmitter = 2;
inline constexpr uint32_t kBindTransceiver = 9;

struct BindRequest {
  uint32_t bind_type = kBindTransmitter;
  std::string_view user_name;
  std::string_view password;
  std::string_view system_type;
};

struct SubmitRequest {
  std::string_view sender;
  std::string_view recipient;
  MessageContent content;  // the library may adjust the data
  uint32_t flags = 0;      // SMPPMessageFlags
  std::string message_id;  // in: receipted id; out: the SMSC's id on success
  std::string_view local_id;
  std::string_view extra_parms;
};

class SmppCalls {
 public:
  virtual ~SmppCalls() = default;

  // The library is bound.
  virtual bool Available() const = 0;
  // The library offers windowed (asynchronous) submits.
  virtual bool HasAsyncSubmit() const = 0;
  // Registers the client receive callback (null: leave it unset).
  virtual void SetReceiveCallback(SMPPReceiveMessageCallback callback) = 0;

  virtual int32_t Connect(const SmppLink& link, const std::string& host, uint32_t port) = 0;
  virtual int32_t Bind(const SmppLink& link, const BindRequest& request) = 0;
  virtual int32_t Submit(const SmppLink& link, SubmitRequest* request) = 0;
  // Sends the submit without waiting for its response. `entry` carries the
  // texts the library records (section, gateway id, recipient, sender, local
  // user, timeout); on 0 it is in the library's queue and completes later
  // (pdulink.h, SMPPAsyncSubmitEntry), so it must stay put until then. Any
  // other result: nothing is queued. request->message_id is the receipted id.
  virtual int32_t SubmitAsync(const SmppLink& link, SubmitRequest* request,
                              SMPPAsyncSubmitEntry* entry) {
    (void)link, (void)request, (void)entry;
    return SMPP_RESULT_SEND_FAILED;
  }
  // True while the link is usable.
  virtual bool CheckLink(const SmppLink& link) = 0;
  // Processes inbound traffic for up to `wait_seconds` (0 or 1); false when
  // the library saw the link fail.
  virtual bool Yield(const SmppLink& link, uint32_t wait_seconds) = 0;
  // The library holds what the SMSC sent and has not handled it yet (read
  // with an answer it waited for, or left by a Yield without wait): the
  // socket does not report it, so a wait on the socket asks here first.
  virtual bool InputPending(const SmppLink& link) {
    (void)link;
    return false;
  }
  virtual int32_t EnquireLink(const SmppLink& link) = 0;
  virtual int32_t Unbind(const SmppLink& link) = 0;
  virtual std::string ErrorText(int32_t code) const = 0;
};

// The exports of libpdulink.so as bound at start-up (service/core/bindings.h).
std::unique_ptr<SmppCalls> MakePdulinkCalls();

}  // namespace kel::connections
