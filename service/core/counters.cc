/*
 * Keeps statistics counters as fixed-size files of little-endian 32-bit slots: one slot per day of
 * the year for event counters, and slot 0 for queue sizes. Global counters are memory images, each
 * under its own mutex, marked dirty on change. Per-connection counters are list entries under
 * list_mu. FlushCounters writes dirty images back, CloseAllCounters flushes and closes everything,
 * and CheckYear closes the global files when the local year changes. The Read functions work from
 * the files alone and report today's, seven-day and thirty-day totals.
 */
#include "service/core/counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"

namespace kel::core {
namespace {

using Image = std::array<uint32_t, kCounterSlots>;

constexpr std::string_view kBaseNames[kCounterCount] = {
    "SMSSUBMIT",   "SMSSENT",  "SMSRECEIVED", "SMSFAILED",    "SMSRETRY",
    "MMSIN-MODEM", "SMSQSIZE", "SMSINQSIZE",  "SMSRCPTQSIZE",
};
// Counters from kSmsQSize on are queue sizes: each holds one current value in slot 0, in a file
// whose name has no year.
constexpr unsigned kFirstQueueSize = static_cast<unsigned>(Counter::kSmsQSize);
// A connection file that has gone unused for 300 seconds is dropped at the next flush.
constexpr int64_t kIdleCloseSeconds = 300;
constexpr size_t kMaxNameChars = 240;  // keeps "<name>-<year>.CTR" within one file name

bool IsQueueSize(unsigned index) { return index >= kFirstQueueSize; }

struct GlobalCounter {
  std::mutex mu;
  UniqueFd fd;         // guarded by mu
  Image image{};       // guarded by mu
  bool dirty = false;  // guarded by mu
};

struct ConnectionCounter {
  // The data root, connection name and year that opened it (other names may
  // map to the same path).
  std::string root;
  std::string name;
  int year = 0;
  std::string path;
  UniqueFd fd;
  int64_t last_use = 0;
  bool dirty = false;
  Image image{};
};

struct CounterState {
  GlobalCounter counters[kCounterCount];
  std::mutex year_mu;
  std::atomic<int> year{0};
  std::mutex list_mu;
  // guarded by list_mu; entries are only removed by main (flush, close)
  std::vector<std::unique_ptr<ConnectionCounter>> connections;
};

CounterState& State() {
  static CounterState* state = new CounterState;  // outlives every thread
  return *state;
}

void Decode(const uint8_t* bytes, size_t length, Image* image) {
  image->fill(0);
  // A short read fills only the whole slots it contains and leaves the rest at 0; for example, 10
  // bytes give slots 0 and 1.
  for (size_t i = 0; i < kCounterSlots && (i + 1) * 4 <= length; ++i) {
    const uint8_t* p = bytes + i * 4;
    (*image)[i] =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

void Encode(const Image& image, uint8_t* bytes) {
  for (size_t i = 0; i < kCounterSlots; ++i)
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(image[i] >> (8 * b));
}

bool WriteImage(int fd, const Image& image) {
  uint8_t bytes[kCounterFileBytes];
  Encode(image, bytes);
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  return WriteFileWithRetry(fd, bytes, sizeof bytes);
}

// Opens (creating) a counter file and reads its image; a short file keeps
// what it holds and is written back at full length.
UniqueFd OpenCounterFile(const std::string& path, Image* image) {
  UniqueFd fd = fs::OpenFile(path, fs::OpenMode::kReadWriteCreate);
  if (!fd) return fd;
  uint8_t bytes[kCounterFileBytes];
  long got = ReadFileWithRetry(fd.get(), bytes, sizeof bytes);
  Decode(bytes, got > 0 ? static_cast<size_t>(got) : 0, image);
  // A new file reads 0 bytes, so it is written out at full size, filled with zeros.
  if (got < static_cast<long>(sizeof bytes)) {
    WriteImage(fd.get(), *image);
    (void)fs::SyncData(fd.get());
  }
  return fd;
}

std::string StatsDir() { return PrivateDataDir() + "STATS/"; }

std::string SafeName(std::string_view name) {
  std::string out(CutTo(name, kMaxNameChars));
  // Characters that would act as path separators or end the string become '-', so "a/b" and "a:b"
  // map to the same file.
  for (char& c : out)
    if (c == ':' || c == '/' || c == '\\' || c == '\0') c = '-';
  return out;
}

std::string WithYear(std::string base, int year) {
  char tail[24];
  snprintf(tail, sizeof tail, "-%d.CTR", year);
  return base + tail;
}

uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  // Additions stop at the maximum instead of wrapping: 4294967290 + 10 gives 4294967295.
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// On a new year every open global counter is written and closed, so the
// next change opens the new year's file.
void CheckYear(int year) {
  CounterState& s = State();
  // The lock-free test keeps the common path cheap, and the second test under year_mu ensures only
  // one thread closes the files for a given new year.
  if (s.year.load(std::memory_order_acquire) == year) return;
  std::lock_guard<std::mutex> year_lock(s.year_mu);
  if (s.year.load(std::memory_order_relaxed) == year) return;
  for (GlobalCounter& c : s.counters) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.fd && c.dirty) WriteImage(c.fd.get(), c.image);
    // Every file is dropped, clean ones too, so EnsureOpen opens the new year's path on the next
    // change.
    c.fd.reset();
    c.dirty = false;
  }
  s.year.store(year, std::memory_order_release);
}

// Under c.mu: the counter's file is open (or cannot be opened).
bool EnsureOpen(GlobalCounter& c, unsigned index, int year) {
  if (c.fd) return true;
  (void)fs::MakeDirs(StatsDir());
  c.fd = OpenCounterFile(GlobalCounterPath(static_cast<Counter>(index), year), &c.image);
  c.dirty = false;
  return c.fd.valid();
}

void Change(Counter counter, uint32_t amount, bool subtract) {
  unsigned index = static_cast<unsigned>(counter);
  if (index >= kCounterCount) return;
  LocalTime now = LocalNow();
  CheckYear(now.year);
  // Event counters use the day-of-year slot, so 1 February is day 32 and slot 31; queue sizes
  // always use slot 0.
  size_t slot = IsQueueSize(index) ? 0 : CounterDayOfYear(now.year, now.month, now.day) - 1;
  GlobalCounter& c = State().counters[index];
  std::lock_guard<std::mutex> lock(c.mu);
  if (!EnsureOpen(c, index, now.year)) return;  // the event is lost until the file opens
  uint32_t& value = c.image[slot];
  // A subtraction larger than the stored value floors at 0.
  value = subtract ? (value > amount ? value - amount : 0) : SaturatingAdd(value, amount);
  c.dirty = true;
}

// Sums `days` slots ending at today's, continuing into the previous year's
// file from its last day when the window reaches back past 1 January.
uint64_t Window(const Image& current, size_t today_slot, int year, int days,
                const std::string& previous_path, Image* previous, bool* previous_loaded) {
  uint64_t total = 0;
  for (int i = 0; i < days; ++i) {
    // A negative slot means the day lies in the previous year; that file is read at most once per
    // ReadDaily call and is shared by both windows.
    long slot = static_cast<long>(today_slot) - i;
    if (slot >= 0) {
      total += current[static_cast<size_t>(slot)];
      continue;
    }
    if (!*previous_loaded) {
      *previous = ReadCounterFile(previous_path);
      *previous_loaded = true;
    }
    long last = DaysInYear(year - 1) - 1;
    // In a 365-day previous year, last is 364, so slot -1 maps to back 364 and slot -3 to back
    // 362.
    long back = last + 1 + slot;  // slot -1 is the previous year's last day
    if (back >= 0) total += (*previous)[static_cast<size_t>(back)];
  }
  return total;
}

CounterTotals ReadDaily(std::string (*path_for)(std::string_view, int), std::string_view name) {
  LocalTime now = LocalNow();
  Image current = ReadCounterFile(path_for(name, now.year));
  // Totals come from disk only, so changes still waiting in the memory images are not counted
  // until a flush.
  size_t slot = CounterDayOfYear(now.year, now.month, now.day) - 1;
  std::string previous_path = path_for(name, now.year - 1);
  Image previous{};
  bool loaded = false;
  CounterTotals t;
  t.today = current[slot];
  t.last7 = Window(current, slot, now.year, 7, previous_path, &previous, &loaded);
  t.last30 = Window(current, slot, now.year, 30, previous_path, &previous, &loaded);
  return t;
}

std::string StatsPathFor(std::string_view base, int year) {
  return WithYear(StatsDir() + std::string(base), year);
}

}  // namespace

std::string_view CounterBaseName(Counter counter) {
  unsigned index = static_cast<unsigned>(counter);
  return index < kCounterCount ? kBaseNames[index] : std::string_view();
}

int CounterDayOfYear(int year, int month, int day) {
  // An invalid month gives day 1, and results are clamped to 1..kCounterSlots, so the caller's
  // slot index is always in range.
  if (month < 1 || month > 12) return 1;
  int n = DayOfYear(year, month, day);
  return n < 1 ? 1 : (n > static_cast<int>(kCounterSlots) ? static_cast<int>(kCounterSlots) : n);
}

std::string GlobalCounterPath(Counter counter, int year) {
  unsigned index = static_cast<unsigned>(counter);
  std::string base = StatsDir() + std::string(CounterBaseName(counter));
  // Queue-size files have no year, so the year is ignored for them and 0 can be passed.
  return IsQueueSize(index) ? base + ".CTR" : WithYear(base, year);
}

std::string ConnectionCounterPath(std::string_view connection, int year) {
  return WithYear(PrivateDataDir() + SafeName(connection), year);
}

std::string MmscRouteCounterPath(std::string_view route, int year) {
  return WithYear(PrivateDataDir() + "MMSCROUTE--" + SafeName(route), year);
}

std::array<uint32_t, kCounterSlots> ReadCounterFile(const std::string& path) {
  Image image{};
  UniqueFd fd = fs::OpenFile(path, fs::OpenMode::kRead);
  if (!fd) return image;
  uint8_t bytes[kCounterFileBytes];
  long got = ReadFileWithRetry(fd.get(), bytes, sizeof bytes);
  Decode(bytes, got > 0 ? static_cast<size_t>(got) : 0, &image);
  return image;
}

void InitialiseCounters() {
  CounterState& s = State();
  // Every open file and in-memory value is dropped, and the queue-size files are deleted, so no
  // queue size from before this call is reported.
  for (GlobalCounter& c : s.counters) {
    std::lock_guard<std::mutex> lock(c.mu);
    c.fd.reset();
    c.image.fill(0);
    c.dirty = false;
  }
  for (unsigned i = kFirstQueueSize; i < kCounterCount; ++i)
    (void)fs::RemoveFile(GlobalCounterPath(static_cast<Counter>(i), 0));
  {
    std::lock_guard<std::mutex> lock(s.list_mu);
    s.connections.clear();
  }
  s.year.store(LocalNow().year, std::memory_order_release);
}

void SetQueueSizes(uint32_t outbound, uint32_t inbound, uint32_t receipts) {
  const uint32_t values[] = {outbound, inbound, receipts};
  int year = LocalNow().year;
  CheckYear(year);
  for (unsigned i = 0; i < 3; ++i) {
    unsigned index = kFirstQueueSize + i;
    GlobalCounter& c = State().counters[index];
    std::lock_guard<std::mutex> lock(c.mu);
    if (!EnsureOpen(c, index, year)) continue;
    // Queue sizes overwrite slot 0 rather than add to it.
    c.image[0] = values[i];
    c.dirty = true;
  }
}

void AddCounter(Counter counter, uint32_t amount) { Change(counter, amount, false); }
void SubtractCounter(Counter counter, uint32_t amount) { Change(counter, amount, true); }

namespace {

// Under list_mu: the entry of the connection's file for `year`, found by
// the name that opened it, else by its path (names that differ only in the
// characters a file name cannot hold share one file); created when missing.
ConnectionCounter* ConnectionEntry(CounterState& s, std::string_view connection, int year) {
  std::string root = PrivateDataDir();
  // The root is compared as well, so a change of PrivateDataDir() creates a new entry instead of
  // writing into the old root's file.
  for (auto& e : s.connections)
    if (e->year == year && e->name == connection && e->root == root) return e.get();
  std::string path = ConnectionCounterPath(connection, year);
  for (auto& e : s.connections)
    if (e->path == path) return e.get();
  auto entry = std::make_unique<ConnectionCounter>();
  entry->root = std::move(root);
  entry->name = connection;
  entry->year = year;
  entry->path = std::move(path);
  s.connections.push_back(std::move(entry));
  return s.connections.back().get();
}

}  // namespace

void AddForConnection(std::string_view connection, uint32_t amount) {
  LocalTime now = LocalNow();
  size_t slot = CounterDayOfYear(now.year, now.month, now.day) - 1;
  CounterState& s = State();
  std::lock_guard<std::mutex> lock(s.list_mu);
  ConnectionCounter* entry = ConnectionEntry(s, connection, now.year);
  // An entry whose file cannot be opened stays in the list without a descriptor, and the open is
  // tried again on the next call.
  if (!entry->fd) {
    entry->fd = OpenCounterFile(entry->path, &entry->image);
    if (!entry->fd) return;
  }
  entry->image[slot] = SaturatingAdd(entry->image[slot], amount);
  entry->dirty = true;
  // last_use is set only on a successful change, and it drives the idle drop in FlushCounters.
  entry->last_use = UnixNow();
}

void FlushCounters() {
  CounterState& s = State();
  for (GlobalCounter& c : s.counters) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.dirty || !c.fd) continue;
    c.dirty = false;
    WriteImage(c.fd.get(), c.image);
  }
  std::unique_lock<std::mutex> lock(s.list_mu);
  // Iteration is by index and re-reads size() because other threads may append entries while the
  // lock is dropped for a write; appending can move the vector's storage but not the entries the
  // unique_ptrs own.
  for (size_t i = 0; i < s.connections.size(); ++i) {
    ConnectionCounter* e = s.connections[i].get();
    if (!e->dirty || !e->fd) continue;
    // The flag is cleared before the write: a change made meanwhile is
    // written at the next flush. The list lock is not held during the write.
    e->dirty = false;
    Image copy = e->image;
    // The descriptor and a copy of the image are taken under the lock, so the write works on a
    // consistent snapshot.
    int fd = e->fd.get();
    lock.unlock();
    WriteImage(fd, copy);
    lock.lock();
  }
  int64_t now = UnixNow();
  std::erase_if(s.connections, [now](const std::unique_ptr<ConnectionCounter>& e) {
    // An entry is dropped when it is clean and unused for more than 300 seconds; a later change
    // reopens its file from disk.
    return !e->dirty && now - e->last_use > kIdleCloseSeconds;
  });
}

void CloseAllCounters() {
  FlushCounters();
  CounterState& s = State();
  for (GlobalCounter& c : s.counters) {
    std::lock_guard<std::mutex> lock(c.mu);
    c.fd.reset();
    c.dirty = false;
  }
  std::lock_guard<std::mutex> lock(s.list_mu);
  s.connections.clear();
}

CounterTotals ReadCounter(std::string_view base_name) {
  // Names that contain both "SMS" and "QSIZE", in any case, are read as queue sizes from the file
  // without a year, and only today is reported.
  if (FindNoCase(base_name, "SMS") != std::string_view::npos &&
      FindNoCase(base_name, "QSIZE") != std::string_view::npos) {
    CounterTotals t;
    t.today = ReadCounterFile(StatsDir() + std::string(base_name) + ".CTR")[0];
    return t;
  }
  return ReadDaily(&StatsPathFor, base_name);
}

CounterTotals ReadConnectionCounter(std::string_view connection) {
  return ReadDaily(&ConnectionCounterPath, connection);
}

CounterTotals ReadMmscRouteCounter(std::string_view route) {
  return ReadDaily(&MmscRouteCounterPath, route);
}

uint64_t OutboundQueueSize() {
  uint64_t size = 0;
  {
    GlobalCounter& c = State().counters[kFirstQueueSize];
    std::lock_guard<std::mutex> lock(c.mu);
    // An open counter's in-memory value is used because it may not be flushed yet; otherwise the
    // file is read. Each "*.REQ" file in the "MMSQ__*" subdirectories of the queue then adds one.
    size = c.fd ? c.image[0] : ReadCounterFile(GlobalCounterPath(Counter::kSmsQSize, 0))[0];
  }
  std::string queue = QueueDir();
  std::vector<std::string> dirs, files;
  if (fs::ListDir(queue, "MMSQ__*", fs::EntryKind::kDirectory, &dirs).ok()) {
    for (const std::string& d : dirs)
      if (fs::ListDir(queue + d + "/", "*.REQ", fs::EntryKind::kFile, &files).ok())
        size += files.size();
  }
  return size;
}

}  // namespace kel::core
