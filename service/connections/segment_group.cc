/*
 * Claims the other segments of a long message when the scan already holds one of them, and joins
 * them all into one message. Later it settles each of those other segments by the outcome of the
 * submission. Segment files are matched on count and reference, compared without regard to case.
 * CompleteSegments and FailSegments act only on `others`, never on the segment the scan claimed.
 */
#include "service/connections/segment_group.h"

#include <cstdio>
#include <map>

#include "platform/files.h"
#include "platform/text.h"
#include "service/connections/wdp_adaptation.h"

namespace kel::connections {

std::optional<SegmentGroup> ClaimSegments(QueuedMessage* m, ScanCycle& cycle) {
  std::optional<SegmentName> segment = ParseSegmentName(m->name);
  if (!segment) return std::nullopt;
  printf("Debug:  segCount=%u, segNum=%u\n", segment->count, segment->number);
  std::vector<std::string> names;
  (void)fs::ListDir(m->dir, SegmentPattern(*segment), fs::EntryKind::kFile, &names);
  // Each number is mapped to a file name. emplace does not overwrite, so when a number appears
  // twice the first name listed is kept.
  std::map<uint32_t, std::string> by_number;
  for (const std::string& name : names)
    if (std::optional<SegmentName> n = ParseSegmentName(name))
      if (n->count == segment->count && EqualsNoCase(n->reference, segment->reference))
        by_number.emplace(n->number, name);
  SegmentGroup group;
  group.others.reserve(segment->count);
  // Numbers are visited in rising order, skipping the claimed one. With count 3 and number 2,
  // `others` holds segments 1 and 3 in that order.
  for (uint32_t n = 1; n <= segment->count; ++n) {
    if (n == segment->number) continue;
    auto it = by_number.find(n);
    QueuedMessage& other = group.others.emplace_back();
    bool claimed =
        it != by_number.end() &&
        fs::ClaimedFile::Claim(m->dir + it->second, &other.file) == fs::ClaimState::kClaimed;
    if (claimed) other.message = queue::LoadSMSMessage(other.file);
    // The first segment that is missing, already held or unloadable ends the claim. The group is
    // dropped together with every segment claimed so far.
    if (!claimed || other.message.load_failed()) {
      m->lock.Release(false);
      return std::nullopt;  // closes them all
    }
    other.name = it->second;
    other.path = m->dir + it->second;
    other.dir = m->dir;
    other.subqueue = m->subqueue;
    printf("tempFilename=%s\n", other.path.c_str());
    cycle.PrepareMessage(&other.message);
  }
  std::vector<const queue::SmsMessage*> in_order;
  size_t next_other = 0;
  // Segments are rebuilt in order: with count 3 and number 2 the order is others[0], m, others[1].
  for (uint32_t n = 1; n <= segment->count; ++n)
    in_order.push_back(n == segment->number ? &m->message : &group.others[next_other++].message);
  group.whole = JoinSegments(in_order);
  // The claimed segment's pid and dcs go out, as for a single message.
  group.whole.pid = m->message.pid;
  group.whole.dcs = m->message.dcs;
  return group;
}

void CompleteSegments(ConnectionState& state, SegmentGroup* group, std::string_view sender,
                      std::string_view smsc_id) {
  for (QueuedMessage& other : group->others) {
    (void)other.file.Complete();
    CountAsSent(state, other, sender, smsc_id);
  }
}

void FailSegments(ConnectionState& state, SegmentGroup* group, core::ConnectionKind kind,
                  SendFailure failure) {
  // This is set on the copy, so every other segment fails for good whatever the failure was.
  failure.force_permanent = true;
  for (QueuedMessage& other : group->others) RecordFailure(state, &other, kind, failure);
}

}  // namespace kel::connections
