// The message queue: plain files in directories are the only hand-over of
// messages between the service's threads, and between the service and the
// applications that drop files into its queues.
//
// Producers build a message in memory (message_file.h), choose its directory
// (queue_dirs.h) and publish it complete under a unique name
// (queue_files.h). Consumers walk a queue tree (queue_walk.h), claim a file,
// load it, and end the claim with success, a retry record or a permanent
// failure (queue_claim.h); the retry schedule (retry.h) says when a failed
// message is due again. Main rebuilds the queue sizes at start-up
// (CountQueues) and runs the hourly retention (retention.h). The bulk and
// delayed queues (bulk_queue.h) feed the outbound queue from their own trees.
//
// The module owns the file formats, the directory layout below the base
// directories of service/core/paths.h, and the claim protocol. Everything is
// thread-safe unless a header says otherwise; failures are returned as
// values and never thrown.
#pragma once

#include "service/queue/bulk_queue.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_claim.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/queue_files.h"
#include "service/queue/queue_walk.h"
#include "service/queue/retention.h"
#include "service/queue/retry.h"
