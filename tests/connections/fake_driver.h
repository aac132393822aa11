// A scripted session driver: results of connect, submit and enquire_link
// come from queues (0 once a queue is empty), every call is recorded, and a
// test-supplied condition ends the session (it raises the restart flag) at
// the next yield. With `async` set it offers windowed submits: the immediate
// result comes from `async_results`; a queued submit is answered at the next
// yield, the newest first, with the next of `submit_results`.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/connections/connection_state.h"
#include "service/connections/smpp_calls.h"
#include "service/connections/status_file.h"
#include "userstore/userstore.h"

namespace kel::connections::testing {

// The next scripted result, or 0 once the script is spent.
inline int32_t Pop(std::deque<int32_t>& q) {
  if (q.empty()) return 0;
  int32_t v = q.front();
  q.pop_front();
  return v;
}

struct SubmitRecord {
  std::string sender, recipient, udh, data, local_id, extra, receipted_id;
  uint8_t pid = 0, dcs = 0;
  uint32_t flags = 0;
  bool binary = false;
  int64_t at_ms = 0;  // steady clock
  int32_t result = 0;
};

struct BindRecord {
  uint32_t type = 0;
  std::string user, password, system_type;
};

class FakeDriver : public SmppCalls {
 public:
  ConnectionState* state = nullptr;
  std::function<bool()> done;  // checked at every yield and connect
  std::chrono::steady_clock::time_point deadline;

  std::deque<int32_t> connect_results;
  std::deque<int32_t> submit_results;
  std::deque<int32_t> enquire_results;
  bool available = true;
  bool async = false;
  std::deque<int32_t> async_results;
  std::vector<SMPPAsyncSubmitEntry*> in_flight;
  size_t most_in_flight = 0;
  std::map<std::string, std::string> answered_ids;  // gateway id -> SMSC id given
  bool link_dead = false;  // set by a -2/-3 submit; every later probe fails

  std::vector<SubmitRecord> submits;
  std::vector<BindRecord> binds;
  std::vector<std::string> status_at_connect;  // status file text at each connect
  int connects = 0, enquires = 0, unbinds = 0, yields = 0;

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool Available() const override { return available; }
  bool HasAsyncSubmit() const override { return async; }
  void SetReceiveCallback(SMPPReceiveMessageCallback) override {}

  int32_t Connect(const SmppLink& link, const std::string&, uint32_t) override {
    ++connects;
    status_at_connect.push_back(ReadConnectionStatus(link.section));
    if (Finished()) return -1;
    int32_t result = Pop(connect_results);
    if (result == 0) link_dead = false;
    return result;
  }
  int32_t Bind(const SmppLink& link, const BindRequest& r) override {
    (void)link;
    binds.push_back({r.bind_type, std::string(r.user_name), std::string(r.password),
                     std::string(r.system_type)});
    return 0;
  }
  int32_t SubmitAsync(const SmppLink&, SubmitRequest* r, SMPPAsyncSubmitEntry* e) override {
    SubmitRecord rec = Record(r);
    rec.result = link_dead ? -2 : Pop(async_results);
    submits.push_back(rec);
    if (rec.result == 0) {
      in_flight.push_back(e);
      most_in_flight = std::max(most_in_flight, in_flight.size());
    }
    return rec.result;
  }
  int32_t Submit(const SmppLink&, SubmitRequest* r) override {
    SubmitRecord rec = Record(r);
    rec.result = link_dead ? -2 : Pop(submit_results);
    if (rec.result == -2 || rec.result == -3) link_dead = true;
    submits.push_back(rec);
    r->message_id = rec.result == 0 ? "ID" + std::to_string(submits.size()) : "";
    return rec.result;
  }
  static SubmitRecord Record(const SubmitRequest* r) {
    SubmitRecord rec;
    rec.sender = std::string(r->sender);
    rec.recipient = std::string(r->recipient);
    rec.udh = r->content.udh;
    rec.data = r->content.data;
    rec.local_id = std::string(r->local_id);
    rec.extra = std::string(r->extra_parms);
    rec.receipted_id = r->message_id;
    rec.pid = r->content.pid;
    rec.dcs = r->content.dcs;
    rec.flags = r->flags;
    rec.binary = r->content.binary;
    rec.at_ms = NowMs();
    return rec;
  }
  bool CheckLink(const SmppLink&) override { return !link_dead; }
  bool Yield(const SmppLink&, uint32_t) override {
    ++yields;
    AnswerInFlight();
    Finished();
    return !link_dead;
  }
  int32_t EnquireLink(const SmppLink&) override {
    ++enquires;
    return link_dead ? -2 : Pop(enquire_results);
  }
  int32_t Unbind(const SmppLink&) override {
    ++unbinds;
    return 0;
  }
  std::string ErrorText(int32_t code) const override {
    char text[32];
    snprintf(text, sizeof text, "Fake error 0x%X", static_cast<unsigned>(code));
    return text;
  }

 private:
  void AnswerInFlight() {
    while (!in_flight.empty()) {
      SMPPAsyncSubmitEntry* e = in_flight.back();
      in_flight.pop_back();
      e->result = e->abandoned ? -3 : Pop(submit_results);
      std::string id = e->result == 0 ? "ID" + std::to_string(++answers) : "";
      snprintf(e->message_id, sizeof e->message_id, "%s", id.c_str());
      if (!id.empty()) answered_ids[e->gateway_id] = id;
      USEvent* event = e->event;
      std::atomic_ref<int32_t>(e->completed).store(1, std::memory_order_release);
      if (event) SetEventForInterface(event);
    }
  }
  int answers = 0;
  bool Finished() {
    bool finished = (done && done()) || std::chrono::steady_clock::now() > deadline;
    if (finished && state) state->restart = true;
    return finished;
  }
};

}  // namespace kel::connections::testing
