/*
 * Adapts the SMPP library's function table to the SmppCalls interface. Every call passes the
 * link's socket, TLS session and section name, and string_view fields are copied into std::string
 * so they are NUL-terminated. `bound_` is read once, at construction, from whether the library of
 * the SMPP kind is bound. Available, HasAsyncSubmit, SetReceiveCallback, InputPending and
 * ErrorText depend on it.
 */
#include "service/connections/smpp_calls.h"

#include <vector>

#include "service/core/bindings.h"

namespace kel::connections {
namespace {

// The SMSC's message_id is copied into the caller's buffer without a size;
// the library cuts it at 65 characters, so this buffer holds any id.
constexpr size_t kMessageIdBuffer = 4097;

class PdulinkCalls : public SmppCalls {
 public:
  // `e_` refers to the library table of the shared bindings rather than holding a copy of it.
  PdulinkCalls()
      : e_(core::Libraries().pdulink),
        bound_(core::Libraries().Bound(core::FactsOf(core::ConnectionKind::kSmpp).library)) {}

  bool Available() const override { return bound_; }
  bool HasAsyncSubmit() const override { return bound_ && e_.SMPPSubmitMessageAsync; }

  void SetReceiveCallback(SMPPReceiveMessageCallback callback) override {
    if (!bound_ || !callback) return;
    e_.SMPPSetReceiveMessageCallback(callback);
  }

  int32_t Connect(const SmppLink& link, const std::string& host, uint32_t port) override {
    return e_.SMPPConnect(link.socket, nullptr, host.c_str(), static_cast<int32_t>(port));
  }

  int32_t Bind(const SmppLink& link, const BindRequest& r) override {
    // These copies exist only to give the library NUL-terminated strings for the length of the
    // call.
    std::string user(r.user_name), password(r.password), system_type(r.system_type);
    return e_.SMPPBind(link.socket, link.tls, link.section.c_str(),
                       static_cast<int32_t>(link.version), r.bind_type, user.c_str(),
                       password.c_str(), system_type.c_str());
  }

  int32_t Submit(const SmppLink& link, SubmitRequest* r) override {
    MessageContent& c = r->content;
    std::string sender(r->sender), recipient(r->recipient);
    std::string local_id(r->local_id), extra(r->extra_parms);
    // The library gets a writable buffer with a NUL at its end. Afterwards c.data is taken back
    // from that buffer, up to its first NUL.
    std::vector<char> data(c.data.begin(), c.data.end());
    data.push_back('\0');
    std::vector<char> id(kMessageIdBuffer, '\0');
    // Any message_id already present goes into the buffer, at most 4096 characters of it, and the
    // buffer's content becomes r->message_id again after the call.
    r->message_id.copy(id.data(), std::min(r->message_id.size(), id.size() - 1));
    int32_t result =
        e_.SMPPSubmitMessage(link.socket, link.tls, link.section.c_str(), nullptr, sender.c_str(),
                             recipient.c_str(), c.pid, c.dcs, c.udh.c_str(), data.data(), r->flags,
                             c.binary ? 1 : 0, id.data(), local_id.c_str(), extra.c_str());
    // Forces a terminator on the last byte before the id is read back.
    id.back() = '\0';
    data.back() = '\0';
    r->message_id.assign(id.data());
    c.data.assign(data.data());
    return result;
  }

  int32_t SubmitAsync(const SmppLink& link, SubmitRequest* r,
                      SMPPAsyncSubmitEntry* entry) override {
    // Without async submit this returns SMPP_RESULT_SEND_FAILED and calls nothing.
    if (!HasAsyncSubmit()) return SMPP_RESULT_SEND_FAILED;
    MessageContent& c = r->content;
    // Here message_id only goes in, as the receipted text. Neither it nor the content is read
    // back, and `entry` is handed to the library.
    std::string sender(r->sender), recipient(r->recipient), receipted(r->message_id);
    std::string local_id(r->local_id), extra(r->extra_parms);
    std::vector<char> data(c.data.begin(), c.data.end());
    data.push_back('\0');
    return e_.SMPPSubmitMessageAsync(link.socket, link.tls, link.section.c_str(), nullptr,
                                     sender.c_str(), recipient.c_str(), c.pid, c.dcs, c.udh.c_str(),
                                     data.data(), r->flags, c.binary ? 1 : 0, receipted.c_str(),
                                     local_id.c_str(), extra.c_str(), entry);
  }

  bool CheckLink(const SmppLink& link) override {
    // A non-zero status counts as a good link.
    return e_.SMPPCheckLinkStatus(link.socket, nullptr, link.section.c_str()) != 0;
  }

  bool Yield(const SmppLink& link, uint32_t wait_seconds) override {
    int32_t error = 0;
    // The result comes from the error output, not from the return value: zero means the yield went
    // well.
    e_.SMPPYield(link.socket, link.tls, link.section.c_str(), nullptr,
                 static_cast<int32_t>(wait_seconds), &error);
    return error == 0;
  }

  bool InputPending(const SmppLink& link) override {
    // False when the library is unbound or has no SMPPInputPending; both are checked before the
    // call.
    return bound_ && e_.SMPPInputPending && e_.SMPPInputPending(link.socket, link.tls) != 0;
  }

  int32_t EnquireLink(const SmppLink& link) override {
    return e_.SMPPEnquireLink(link.socket, link.tls, link.section.c_str(), nullptr);
  }

  int32_t Unbind(const SmppLink& link) override {
    return e_.SMPPUnbind(link.socket, link.tls, link.section.c_str(), nullptr);
  }

  std::string ErrorText(int32_t code) const override {
    // An unbound library gives "Error <code>"; a null text from the library gives an empty string.
    if (!bound_) return "Error " + std::to_string(code);
    const char* text = e_.SMPPErrorText(code);
    return text ? text : "";
  }

 private:
  const smpp::PdulinkApi& e_;
  bool bound_;
};

}  // namespace

std::unique_ptr<SmppCalls> MakePdulinkCalls() { return std::make_unique<PdulinkCalls>(); }

}  // namespace kel::connections
