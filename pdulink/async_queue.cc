// One walk over a queue does every check: under the lock it unlinks the entry
// a response answers and the entries that are due (overdue or abandoned),
// then, outside the lock, each is finished in order.
#include "pdulink/async_queue.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/debug_log.h"
#include "pdulink/errors.h"
#include "pdulink/session_hooks.h"
#include "pdulink/settings.h"
#include "platform/clock.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

constexpr std::string_view kTag = "CheckSmppSubmitAsyncQ";

struct Queue {
  std::mutex mu;
  SMPPAsyncSubmitEntry* head = nullptr;  // guarded by mu
  SMPPAsyncSubmitEntry* tail = nullptr;  // guarded by mu
};

Queue& QueueOf(int socket) {
  // Created once, never destroyed: entries may be checked during exit.
  static auto* queues = new std::array<Queue, kAsyncQueueCount>;
  return (*queues)[static_cast<unsigned>(socket) % kAsyncQueueCount];
}

// The service writes `abandoned` and reads `completed` from other threads.
int32_t LoadFlag(int32_t& flag) {
  return std::atomic_ref<int32_t>(flag).load(std::memory_order_acquire);
}

struct Answer {
  uint32_t sequence_number = 0;
  int32_t status = 0;
  std::string message_id;
};

std::optional<Answer> ReadAnswer(std::string_view response) {
  Pdu pdu;
  (void)Decode(response, &pdu);  // a damaged body leaves message_id empty
  bool nack = pdu.command_id == cmd::kGenericNack;
  if (pdu.command_id != cmd::kSubmitSmResp && pdu.command_id != cmd::kDataSmResp && !nack)
    return std::nullopt;
  Answer a;
  a.sequence_number = pdu.sequence_number;
  a.status = static_cast<int32_t>(pdu.command_status);
  // A generic_nack refuses the submit whatever its status says.
  if (nack && a.status == 0) a.status = static_cast<int32_t>(status::kSystemError);
  if (pdu.command_status == 0) a.message_id = std::string(pdu.Text(Field::kMessageId));
  return a;
}

struct Completion {
  SMPPAsyncSubmitEntry* entry;
  int32_t result;
  std::string message_id;
};

bool Due(SMPPAsyncSubmitEntry* e, int socket, int64_t now) {
  if (LoadFlag(e->completed)) return false;
  if (LoadFlag(e->abandoned)) return true;
  return e->socket == socket && now - int64_t{e->submit_time} > int64_t{e->timeout};
}

// Unlinks the answered entry (first match wins) and every due entry.
// Returns whether the answer matched an entry.
bool TakeFinished(Queue& q, int socket, const Answer* answer, std::vector<Completion>* out) {
  int64_t now = kel::UnixNow();
  bool matched = false;
  std::lock_guard lock(q.mu);
  SMPPAsyncSubmitEntry* prev = nullptr;
  for (SMPPAsyncSubmitEntry* e = q.head; e != nullptr;) {
    SMPPAsyncSubmitEntry* next = e->queue_next;
    std::optional<Completion> done;
    if (answer && !matched && e->socket == socket &&
        e->sequence_number == answer->sequence_number) {
      matched = true;
      done = Completion{e, answer->status, answer->message_id};
    } else if (Due(e, socket, now)) {
      done = Completion{e, kResultNoResponse, {}};
    }
    if (done) {
      (prev ? prev->queue_next : q.head) = next;
      if (q.tail == e) q.tail = prev;
      e->queue_next = nullptr;
      out->push_back(std::move(*done));
    } else {
      prev = e;
    }
    e = next;
  }
  return matched;
}

// A text field of the service's record, which may lack its NUL.
std::string TextOf(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

void RecordMessageId(const SMPPAsyncSubmitEntry& e) {
  std::string section = TextOf(e.section, sizeof e.section);
  std::string gateway = TextOf(e.gateway_id, sizeof e.gateway_id);
  if (e.receipt_requested == 0 || e.result != 0 || section.empty() || gateway.empty() ||
      e.message_id[0] == '\0' ||
      !SettingBool(Setting::kTrackSmppReceipts, SettingsScope::Client(section))) {
    return;
  }
  std::string user = TextOf(e.local_user, sizeof e.local_user);
  std::string sender = TextOf(e.sender, sizeof e.sender);
  std::string recipient = TextOf(e.recipient, sizeof e.recipient);
  if (!SMSCMessageIdAdd(section.c_str(), e.message_id, gateway.c_str(), user.c_str(),
                        sender.c_str(), recipient.c_str())) {
    GlobalDebugLog().Write(kTag, "SMSCMessageIdAdd failed: " + std::string(UserStoreLastError()));
  }
}

void Finish(const Completion& c) {
  SMPPAsyncSubmitEntry* e = c.entry;
  e->result = c.result;
  size_t n = c.message_id.size() < sizeof e->message_id - 1 ? c.message_id.size()
                                                            : sizeof e->message_id - 1;
  std::memcpy(e->message_id, c.message_id.data(), n);
  e->message_id[n] = '\0';
  RecordMessageId(*e);
  if (GlobalDebugLog().writes())
    GlobalDebugLog().Write(
        kTag, "Mark submit as complete " + TextOf(e->gateway_id, sizeof e->gateway_id));
  // After the store the service may free the entry: read the event first.
  USEvent* event = e->event;
  std::atomic_ref<int32_t>(e->completed).store(1, std::memory_order_release);
  if (event) SetEventForInterface(event);
}

bool Check(int socket, const Answer* answer) {
  std::vector<Completion> finished;
  bool matched = TakeFinished(QueueOf(socket), socket, answer, &finished);
  for (const Completion& c : finished) Finish(c);
  return matched;
}

}  // namespace

void LinkAsyncSubmit(SMPPAsyncSubmitEntry* entry) {
  Queue& q = QueueOf(entry->socket);
  std::lock_guard lock(q.mu);
  entry->queue_next = nullptr;
  (q.tail ? q.tail->queue_next : q.head) = entry;
  q.tail = entry;
}

bool UnlinkAsyncSubmit(SMPPAsyncSubmitEntry* entry) {
  Queue& q = QueueOf(entry->socket);
  std::lock_guard lock(q.mu);
  SMPPAsyncSubmitEntry* prev = nullptr;
  for (SMPPAsyncSubmitEntry* e = q.head; e != nullptr; prev = e, e = e->queue_next) {
    if (e != entry) continue;
    (prev ? prev->queue_next : q.head) = e->queue_next;
    if (q.tail == e) q.tail = prev;
    e->queue_next = nullptr;
    return true;
  }
  return false;
}

bool CompleteAsyncSubmit(int socket, std::string_view response) {
  std::optional<Answer> answer = ReadAnswer(response);
  if (!answer) return false;
  return Check(socket, &*answer);
}

void ExpireAsyncSubmits(int socket) { (void)Check(socket, nullptr); }

void InstallAsyncSubmitHooks() { SetAsyncSubmitHooks(CompleteAsyncSubmit, ExpireAsyncSubmits); }

}  // namespace kel::smpp
