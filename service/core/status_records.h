// Status records of the messages applications submit: how the send path,
// the SMSC answers and the receipts change them, and how they are read.
//
// The Record* calls only queue the change and return at once: they are
// made on submission, send and receipt paths, which must never wait for a
// database. One writer thread ("ThreadWriteMessageStatus") takes what is
// queued - everything waiting, up to kStatusBatch changes, after letting
// them gather for at most 5 ms from the first - and stores it in one
// transaction in the message-id store (userstore/status_store.h), then
// tells the status listeners (message_status.h) of each stored change, on
// that thread. The queue holds at most kStatusQueueLimit changes; a
// change arriving while it is full is dropped and counted in a debug line,
// so a stalled disk can never grow the process without bound.
//
// With a shared store in use (PostgreSQL, core/shared_store.h) the records
// are written there instead; see SyncStatusRecords().
//
// A receipt only changes an existing record. One that finds none yet (the
// submitting node's record still on its way) is tried again every two
// seconds for two minutes, then given up.
//
// What a kill loses: the changes queued and not yet committed, normally
// those of the last few milliseconds (the writer starts at most 5 ms after
// the first change, it does not wait to fill a batch). A stop (StopStatusWriter, after
// every other thread has ended) writes everything queued first; receipts
// still waiting for their record are dropped then.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "service/core/message_status.h"
#include "userstore/status_store.h"

namespace kel::core {

inline constexpr size_t kStatusBatch = 500;
inline constexpr size_t kStatusQueueLimit = 50000;

// A new message: `record` carries the id, account, recipient, sender,
// reference, report URLs and mask; the state is queued and submitted_at is
// now.
void RecordSubmitted(const MessageStatus& record);

// The SMSC accepted it (report type 8); `smsc_id` may be empty.
void RecordSent(std::string_view id, std::string_view connection, std::string_view smsc_id);

// Where the files of message `id` are (one path below the queue root per
// line), kept with its record in this node's store; queued after the
// message's RecordSubmitted. Only for a record this node stores (no shared
// store in use).
void RecordMessageFiles(std::string_view id, std::string_view files);

// A send attempt that did not succeed. A retry only notes the error (no
// report); a refusal by the SMSC that ends the message is "rejected"
// (report type 16); the gateway giving up is "failed" (report type 2).
enum class SendEnd { kRetrying, kRejected, kFailed };
void RecordSendFailure(std::string_view id, std::string_view connection, std::string_view error,
                       SendEnd end);

// What a receipt says about its message.
struct ReceiptReport {
  bool final = false;  // false: an intermediate report (type 4), no state change
  MessageState state = MessageState::kSent;
  int report_type = kReportQueuedOnSmsc;
};
// From the receipt text's "stat:" word (DELIVRD delivered; EXPIRED expired;
// UNDELIV, REJECTD, DELETED, UNKNOWN undeliverable; ENROUTE, ACCEPTD and
// others intermediate), else from the receipt flags of its file.
ReceiptReport ClassifyReceipt(std::string_view text, bool delivered, bool failed);
// A receipt resolved to the gateway's message id; `text` is its text.
void RecordReceipt(std::string_view id, const ReceiptReport& report, std::string_view text);

// The record of `id`: true when found (and not expired). A message whose
// first change is still queued is waited for (at most two seconds), so an
// id handed out a moment ago is found. Any thread except the writer.
bool ReadMessageStatus(std::string_view id, MessageStatus* out);

// Where a search's records came from.
enum class SearchSource {
  kLocal,     // this node's store: no shared store in use
  kShared,    // the shared store
  kFallback,  // this node's store: the shared store in use could not be reached
  kFailed,    // neither could be read
};
// The records matching `query`, newest first: from the shared store when
// one is in use, else (or when it cannot be reached) from this node's.
SearchSource SearchMessageStatus(const userstore::StatusQuery& query,
                                 std::vector<userstore::StatusRecord>* out);

// Start-up (before the threads that make changes) and shutdown (after every
// one of them has ended): the writer thread. Without a started writer,
// changes are not kept.
void StartStatusWriter();
void StopStatusWriter();

// Blocks until every change queued so far is stored (tests and shutdown).
void FlushStatusWriter();
// The same for at most two seconds: a reader that must see a change queued
// a moment ago.
void AwaitStatusWrites();

// With a shared store (shared_store.h) in use, the records go there, so any
// node answers for any message. While it cannot take them they are stored
// locally and marked; this copies up to kStatusBatch marked records over
// (main, once a second, beside the id copy). A read takes the shared record
// and the local one, whichever is further along.
void SyncStatusRecords();

}  // namespace kel::core
