#include "service/http/send/send.h"

#include <cstdio>
#include <functional>

#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/connection_names.h"
#include "service/core/counters.h"
#include "service/core/forced_sender.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/quota.h"
#include "service/core/settings.h"
#include "service/core/startup_lists.h"
#include "service/core/status_records.h"
#include "service/http/send/authorise.h"
#include "service/http/send/dlists.h"
#include "service/http/send/message_writer.h"
#include "service/http/send/receipt.h"
#include "service/http/send/recipients.h"
#include "service/http/send/send_request.h"
#include "service/http/server/pages.h"
#include "service/http/server/routes.h"
#include "service/http/server/web_settings.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_files.h"
#include "service/queue/segments.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ThreadProcessConnection";

bool AllHex(std::string_view text) {
  for (char c : text)
    if (!IsHexDigit(c)) return false;
  return true;
}

std::string PortHeader(uint16_t dest, uint16_t source) {
  char udh[32];
  snprintf(udh, sizeof udh, "060504%04X%04X", dest, source);
  return udh;
}

// A receipt request: the receipt replaces the content and the addressing. False when
// the id is unknown (answered).
bool GenerateReceipt(WebRequest& r, SendAnswers& answers, SendRequest* q, RecipientList* list,
                     std::string* receipt_id, std::string* local_user) {
  std::optional<StoredSubmission> s = LookUpSubmission(q->receipt_message_id);
  if (!s) {
    core::DebugLinef(kSource, "Receipt Message id %s not found", q->receipt_message_id.c_str());
    answers.Invalid(r, "ReceiptMessageId not found in our local database");
    return false;
  }
  core::DebugLinef(kSource, "Receipt message id %s found for %s", q->receipt_message_id.c_str(),
                   s->recipient.c_str());
  q->binary = q->data_given = false;
  q->pid = q->dcs = 0;
  if (!q->receipt_delivered && !q->receipt_intransit && !q->receipt_failed)
    q->receipt_delivered = true;
  ReceiptKind kind = q->receipt_delivered   ? ReceiptKind::kDelivered
                     : q->receipt_intransit ? ReceiptKind::kIntransit
                                            : ReceiptKind::kFailed;
  q->text = ReceiptText(s->message_id, kind, s->submit_time, LocalNow());
  // The HTTP SMSC's receipt is news for the message's status record too.
  core::ReceiptReport report;  // in transit: an intermediate report
  if (kind != ReceiptKind::kIntransit)
    report = kind == ReceiptKind::kDelivered
                 ? core::ReceiptReport{true, core::MessageState::kDelivered, core::kReportDelivered}
                 : core::ReceiptReport{true, core::MessageState::kUndeliverable,
                                       core::kReportNotDelivered};
  core::RecordReceipt(s->message_id, report, q->text);
  *receipt_id = s->message_id;
  list->recipients = {s->recipient.empty() ? std::string("unknown") : s->recipient};
  if (!s->sender.empty()) q->sender = s->sender;
  if (!s->local_user.empty()) *local_user = s->local_user;
  return true;
}

// Recipients written one file each (no bulk job) are bounded by
// "WebMaxRecipients"; the refusal text, or "".
std::string RecipientLimitFailure(const RecipientList& list) {
  const core::GlobalSettings& g = core::Settings();
  size_t n = list.recipients.size(), max = WebConfig().max_recipients;
  bool bulk = g.enable_bulk_q && n > g.max_q_dir_entries;
  if (bulk || n <= max) return "";
  return "Too many recipients: " + std::to_string(n) + " given, at most " + std::to_string(max) +
         " per request.";
}

// Checks recipients, route, UDH and binary data; the message of the first
// failure, or "".
std::string Validate(SendRequest* q, const RecipientList& list) {
  if (!list.refused.empty()) return list.refused;
  if (list.recipients.empty() && !q->ota_view_xml) return "Invalid format for telephone number.";
  if (std::string failure = RecipientLimitFailure(list); !failure.empty()) return failure;
  // A NUL would cut the text and force UCS-2: refused rather than guessed at.
  if (!q->data_given && q->text.find('\0') != std::string::npos)
    return "Invalid format for Text parameter (NUL characters are not allowed).";
  if (!q->smsc_route.empty() && !SmscRouteKnown(q->smsc_route))
    return "Unknown smscRoute=" + q->smsc_route;
  if (std::string failure = SenderFailure(q->sender); !failure.empty()) return failure;
  if (std::string failure = DelayUntilFailure(q->delay_text); !failure.empty()) return failure;
  if (!AllHex(q->udh)) return "Invalid format for UDH (hexadecimal digit characters only).";
  uint16_t dest = q->dest_port ? q->dest_port : list.dest_port;
  if (dest || q->source_port) {
    q->udh = PortHeader(dest, q->source_port);
    q->binary = true;
  }
  if (q->binary && !AllHex(q->text)) {
    if (q->udh.empty())
      return "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
             "characters only).";
    bool unicode = false;
    q->text = queue::TextBehindHeader(q->text, q->udh, &q->dcs, &unicode);
    if (unicode) core::DebugLine(kSource, "SMS message must be submitted with Unicode");
  }
  return "";
}

std::string ExtraLines(const Params& p) {
  std::string lines;
  for (const std::string& name : core::Lists().extra_args) {
    if (name.empty()) continue;
    std::string value = p.Value(name, 1023);
    if (!value.empty()) lines += name + "=" + queue::OneLine(value) + "\r\n";
  }
  return lines;
}

// ---- The steps of one request ---------------------------------------------

// A request after parsing: its parameters, recipients and addressing.
struct ParsedSend {
  SendRequest q;
  RecipientList list;
  std::string local_user;                   // "" unless the message stays on this gateway
  std::string receipt_id;                   // the receipted message's id for a generated receipt
  const ContentPlanner* planner = nullptr;  // a content family that plans message files
  bool local() const { return !local_user.empty(); }
};

// The content and the bodies it becomes.
struct PlannedSend {
  MessageContent content;
  queue::MessagePlan plan;
  unsigned count = 0;  // files before the segment cap, over all recipients
};

// Reads and validates the request. Nullopt when it has been answered here: an
// unknown receipt id, a validation failure, or a content family of its own.
std::optional<ParsedSend> Parse(WebRequest& r, const Params& p, const SendExtras& extras,
                                SendAnswers& answers) {
  ParsedSend s;
  SendRequest& q = s.q;
  q = ReadSendRequest(p, core::MainBool("ReceiptRequested", false));
  q.reference = extras.reference;
  q.receipt_url = extras.receipt_url;
  q.report_url = extras.report_url;
  q.report_mask = extras.report_mask;
  s.list = ParseRecipients(q.phone, DistributionListLookup(r.user));
  core::DebugLinef("Debug", "%u recipient entries",
                   static_cast<unsigned>(s.list.recipients.size()));
  if (!r.forced_sender.empty()) q.sender = core::ApplyForcedSender(q.sender, r.forced_sender);
  if (!q.data_given) q.text = ConvertToUtf8(q.charset, std::move(q.text));  // TextInUtf8
  s.local_user = !q.local_user.empty() ? q.local_user : (q.inbound ? "~SMSIN" : "");
  if (!q.receipt_message_id.empty() &&
      !GenerateReceipt(r, answers, &q, &s.list, &s.receipt_id, &s.local_user))
    return std::nullopt;
  if (std::string failure = Validate(&q, s.list); !failure.empty()) {
    answers.Invalid(r, failure);
    return std::nullopt;
  }
  if (const ContentFamily* family = SelectContentFamily(p)) {
    if (family->planner) {
      s.planner = &family->planner;
      return s;
    }
    if (family->handler) {
      family->handler(r);
    } else {
      answers.Invalid(r, "Message content not supported by this gateway: " + family->name);
    }
    return std::nullopt;
  }
  return s;
}

// The message's content and its bodies: the content family's, or the plain
// message's. Nullopt when the family refuses the request (answered).
std::optional<PlannedSend> Plan(WebRequest& r, const Params& p, ParsedSend* s,
                                SendAnswers& answers) {
  const core::GlobalSettings& g = core::Settings();
  SendRequest* q = &s->q;
  size_t recipients = s->list.recipients.size();
  if (s->planner) {
    std::string failure;
    std::optional<queue::MessagePlan> plan = (*s->planner)(PlanInput{p, *q, r.user}, &failure);
    if (!plan || plan->bodies.empty()) {
      answers.Invalid(r, failure.empty() ? "Invalid message content" : failure);
      return std::nullopt;
    }
    PlannedSend out;
    out.plan = std::move(*plan);
    out.content = out.plan.bodies.front();
    out.count = static_cast<unsigned>(recipients) * out.plan.count;
    return out;
  }
  if (!q->binary) {
    if (q->text.find('\xCE') != std::string::npos)  // where the Greek capitals begin
      q->text = queue::ReplaceGreekLookalikes(q->text);
    if (queue::NeedsUnicode(q->text))
      core::DebugLine("UTF8StringRequiresUnicodeEncoding",
                      "Translate to/from GSM string results in loss of data");
  }
  PlannedSend out;
  out.content = MessageContent{q->binary, q->pid, q->dcs, q->udh, q->text};
  queue::SegmentOptions options{g.send_long_messages_as_is, g.alt_long_text, g.long_text_dcs,
                                queue::NextConcatReference()};
  out.plan = queue::PlanMessage(out.content, options);
  out.count = static_cast<unsigned>(recipients) * out.plan.count;
  return out;
}

// Limits, accounting and credit for an account's message that leaves the
// gateway. False when refused (answered).
bool Authorise(WebRequest& r, const ParsedSend& s, const PlannedSend& planned, SendAnswers& answers,
               core::Charge* charge) {
  if (r.user.empty() || s.local()) return true;
  bool alert = false;
  Submission submission{r.user,         r.peer,     &s.list.recipients, planned.count,
                        s.q.smsc_route, s.q.sender, &planned.content,   s.q.receipt_requested};
  std::string failure = AuthoriseSubmission(submission, &alert, charge);
  if (failure.empty()) return true;
  if (alert)
    core::ReportDailyEvent(core::AccountDir(r.user) + "QUOTA.ERR", EventType::kWarning, failure);
  answers.Refused(r, failure);
  return false;
}

CommonLines CommonLinesOf(const WebRequest& r, const ParsedSend& s) {
  const SendRequest& q = s.q;
  CommonLines c;
  c.inbound = s.local();
  c.submit_user = r.user;
  c.submitted_by = r.peer;
  c.sender = q.sender;
  c.reply_requested = q.reply_requested;
  c.receipt_requested = q.receipt_requested;
  c.receipt_delivered = q.receipt_delivered;
  c.receipt_failed = q.receipt_failed;
  c.receipt_intransit = q.receipt_intransit;
  c.receipt_message_id = s.receipt_id;
  c.route_to_local_user = s.local_user;
  c.validity = q.validity;
  c.service_type = q.service_type;
  c.billing_info = q.billing_info;
  c.smpp_options = q.smpp_options;
  return c;
}

// A status record for each message that leaves the gateway.
void RecordSubmitted(const WebRequest& r, const SendRequest& q, const WrittenFile& f) {
  core::MessageStatus record;
  record.id = f.message_id;
  record.account = r.user;
  record.recipient = f.recipient;
  record.sender = q.sender;
  record.reference = q.reference;
  record.receipt_url = q.receipt_url;
  record.report_url = q.report_url;
  record.report_mask = q.report_mask;
  core::RecordSubmitted(record);
}

// "SMSSend" to the accounting application before each file; the application
// may name the route.
std::function<void(std::string_view, std::string*)> AccountingReport(const WebRequest& r,
                                                                     const ParsedSend& s,
                                                                     const PlannedSend& planned) {
  return [&r, &s, &planned](std::string_view recipient, std::string* route) {
    core::AccountingEvent e;
    e.type = core::kAccountingSmsSend;
    e.account = r.user;
    e.recipient = recipient;
    e.submit_ip = r.peer;
    e.sender = s.q.sender;
    e.content = planned.content;
    e.receipt_requested = s.q.receipt_requested;
    std::string chosen;
    core::AccountingCalls().Notify(e, &chosen);
    if (!chosen.empty()) *route = chosen;
  };
}

// Writes the files (with their accounting report and log lines), counts and
// charges them.
std::vector<WrittenFile> Write(WebRequest& r, const Params& p, const ParsedSend& s,
                               const PlannedSend& planned, const core::Charge& charge) {
  const core::GlobalSettings& g = core::Settings();
  const SendRequest& q = s.q;
  WritePlan w;
  w.common = CommonLinesOf(r, s);
  w.plan = &planned.plan;
  w.recipients = s.list.recipients;
  w.route = q.smsc_route;
  w.extra_lines = ExtraLines(p);
  if (g.separate_user_queues) {
    w.subqueue = r.user;
    w.queue_entry = r.queue_entry;
  }
  w.delay = q.delay_until;
  w.max_q_dir_entries = g.max_q_dir_entries;
  w.bulk = g.enable_bulk_q && s.list.recipients.size() > g.max_q_dir_entries;
  if (core::AccountingCalls().configured() && !r.user.empty())
    w.before_file = AccountingReport(r, s, planned);
  struct Logged {
    const WebRequest& r;
    const SendRequest& q;
    std::string_view kind;
    bool local;
  } logged{r, q, planned.plan.kind, s.local()};
  // One pointer captured: the callback needs no allocation of its own.
  w.after_file = [l = &logged](const WrittenFile& f) {
    if (!l->local) RecordSubmitted(l->r, l->q, f);
    core::LogWeb(l->r.peer, l->r.user, f.recipient, l->kind);
    if (!l->r.user.empty())
      core::LogAccount(l->r.user, "SMSSend", f.recipient, l->q.sender, f.message_id,
                       f.body->binary ? "Binary" : "Text", *f.body, "");
  };
  std::vector<WrittenFile> written = WriteMessageFiles(w);
  if (!written.empty())
    core::AddCounter(core::Counter::kSmsSubmit, static_cast<uint32_t>(written.size()));
  core::SettleMessages(charge, static_cast<unsigned>(written.size()));
  return written;
}

// The form interface's pages.
class FormAnswers : public SendAnswers {
 public:
  void Invalid(WebRequest& r, std::string_view why) override { SendInvalidParameterPage(r, why); }
  void Refused(WebRequest& r, std::string_view why) override { SendQuotaPage(r, why); }
  void NotQueued(WebRequest& r) override {
    SendErrorPage(r.connection, StatusFor(r, "HTTP/1.0 500 Internal Server Error"),
                  "Message Not Queued", "Error:  Message Not Queued",
                  "The message could not be written to the queue. Please try again later.");
  }
  // The result page: the count and each file's id and recipient.
  void Accepted(WebRequest& r, const SendRequest& q,
                const std::vector<WrittenFile>& written) override {
    std::vector<std::string> entries;
    entries.reserve(written.size());
    for (const WrittenFile& f : written) {
      std::string& e = entries.emplace_back();
      e.reserve(24 + f.message_id.size() + f.recipient.size());
      e.append("MessageID=").append(f.message_id).append(", Recipient=").append(f.recipient);
    }
    // Only the debug output shows the summary.
    if (core::DebugWanted()) {
      r.result_text = std::to_string(written.size()) + " message file(s) written";
      if (!entries.empty()) r.result_text += ", first " + entries.front();
    }
    SendResultPage(r, q.continue_url, entries);
  }
};

}  // namespace

void SubmitMessages(WebRequest& r, const Params& p, const SendExtras& extras,
                    SendAnswers& answers) {
  std::optional<ParsedSend> parsed = Parse(r, p, extras, answers);
  if (!parsed) return;
  std::optional<PlannedSend> planned = Plan(r, p, &*parsed, answers);
  core::Charge charge;
  if (!planned || !Authorise(r, *parsed, *planned, answers, &charge)) return;
  std::vector<WrittenFile> written = Write(r, p, *parsed, *planned, charge);
  if (written.empty() && planned->count > 0) {
    // Nothing was queued (the disk full, the queue unwritable, or shutdown
    // under way): the caller must not take the answer for an acceptance.
    r.result_text = "no message file written";
    answers.NotQueued(r);
    return;
  }
  answers.Accepted(r, parsed->q, written);
}

void HandleSendMessage(WebRequest& r) {
  FormAnswers answers;
  SubmitMessages(r, r.params(), SendExtras{}, answers);
}

}  // namespace kel::http
