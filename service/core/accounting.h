// The accounting application's two calls, as the message producers see them.
//
// Producers (the HTTP send interface, the SMPP server, the connection and
// inbound threads) ask for a pre-authorisation before they accept a
// submission and send a notification per message afterwards. The calls go
// through one process-wide Accounting object: the default one says "not
// configured" and accepts everything; the outbound module installs the real
// one (HTTP GET to "SMSAccountingURL") at start-up, before any worker thread
// runs. Header-only, so that every module can call it without a link
// dependency on the module that fills it.
//
// Inbound paths report received messages with Notify and the type
// kAccountingSmsIn; the installed implementation sends them only when
// "AccountingExtended" is on, so callers need not check it.
//
// Thread-safe: the object is installed once at start-up and only read
// afterwards; implementations must allow calls from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "charset/message_content.h"

namespace kel::core {

// Callback types.
inline constexpr std::string_view kAccountingSmsSend = "SMSSend";
inline constexpr std::string_view kAccountingSmsOut = "SMSOut";
inline constexpr std::string_view kAccountingSmsIn = "SMSIN";

// The SMPP error code of a refusal without an answer or with "PreAuth=Deny".
inline constexpr int kAccountingDenied = 88;

struct AccountingPreAuth {
  std::string_view type;  // kAccountingSmsSend
  std::string_view account;
  std::vector<std::string> recipients;
  unsigned message_count = 0;
  std::string_view submit_ip;
  std::string_view smsc_route;
  std::string_view sender;
  ContentView content;
  bool receipt_requested = false;
};

struct AccountingEvent {
  std::string_view type;
  std::string_view account;
  std::string_view recipient;
  std::string_view message_id;
  std::string_view submit_ip;
  std::string_view sender;
  ContentView content;
  bool receipt_requested = false;
  std::string_view smsc_route;
  std::string_view smsc_message_id;
  std::string_view smsc_receipt_message_id;
  std::string_view smsc_receipt_message_id_orig;
  std::string_view smsc_name;
  std::string_view status;
};

class Accounting {
 public:
  virtual ~Accounting() = default;
  // False while no accounting application is configured.
  virtual bool configured() const { return false; }
  // 0 accepts; otherwise an SMPP error code, with the text for the submitter
  // in *rejection.
  virtual int PreAuthorise(const AccountingPreAuth& request, std::string* rejection) {
    (void)request;
    (void)rejection;
    return 0;
  }
  // Fire and forget. For "SMSSend" the application may name a route for the
  // message; it is returned in *route (left empty otherwise).
  virtual void Notify(const AccountingEvent& event, std::string* route) {
    (void)event;
    if (route) route->clear();
  }
};

namespace accounting_detail {
inline Accounting g_not_configured;
inline std::atomic<Accounting*> g_current{&g_not_configured};
}  // namespace accounting_detail

inline Accounting& AccountingCalls() { return *accounting_detail::g_current.load(); }
// Installs the accounting calls (start-up); nullptr restores the default.
inline void SetAccounting(Accounting* accounting) {
  accounting_detail::g_current.store(accounting ? accounting
                                                : &accounting_detail::g_not_configured);
}

}  // namespace kel::core
