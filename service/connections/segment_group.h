// The segments of a long message that go out as one submission (an SMSC
// that reassembles them itself, or a provider that takes long messages
// whole): the scan has claimed one segment file; the others are claimed
// the same exclusive way, loaded, and joined in segment order
// (wdp_adaptation.h). After the submission they complete with it and are
// counted one by one, or, when it fails for good, fail with it (none of
// them could ever be sent on its own); after a failure that is retried
// they are only closed, untouched.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "charset/message_content.h"
#include "service/connections/connection_state.h"
#include "service/connections/outcome.h"
#include "service/connections/queue_scan.h"

namespace kel::connections {

struct SegmentGroup {
  std::vector<QueuedMessage> others;  // every segment but the claimed one
  MessageContent whole;               // the joined message
};

// nullopt when `m` is no segment file, or when a segment is missing or held
// elsewhere: then all are closed, the long-message lock of `m` is released
// and the message is tried again in a later pass. `cycle` applies its
// defaults to each segment it loads.
std::optional<SegmentGroup> ClaimSegments(QueuedMessage* m, ScanCycle& cycle);

// After the whole message was sent.
void CompleteSegments(ConnectionState& state, SegmentGroup* group, std::string_view sender,
                      std::string_view smsc_id);

// After the whole message failed for good.
void FailSegments(ConnectionState& state, SegmentGroup* group, core::ConnectionKind kind,
                  SendFailure failure);

}  // namespace kel::connections
