// Every process of the machine from one NtQuerySystemInformation
// (SystemProcessInformation) call: pid, parent, image name, creation time, CPU
// times, memory and I/O counters, with no handle opened on any process.
//
// The kernel fills one buffer with a chain of variable-length entries; the walk
// checks the bounds before every read and decodes each 256-byte entry head into
// a ProcessRecord. A truncated, corrupt or refused walk is a failure with its
// reason, never a shorter list passed off as whole, and never an empty list: a
// caller must be able to tell "the walk failed" from "no processes". The fast
// path is used only once the layout self-check (snapshot_validation.h) has
// certified it on this machine; until then a snapshot can come from the
// general process list instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::observe::proc_snapshot {

using core::Json;

inline constexpr std::uint32_t SystemProcessInformation = 5;
inline constexpr std::uint32_t STATUS_SUCCESS = 0;
inline constexpr std::uint32_t STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
inline constexpr std::size_t EXPECT_ENTRY_SIZE = 256;
// SYSTEM_THREAD_INFORMATION, one per thread right behind the entry's head:
// its size and the offsets of ThreadState and WaitReason, and the values of a
// thread held by a suspension (Waiting, Suspended).
inline constexpr std::size_t THREAD_RECORD_SIZE = 80;
inline constexpr std::size_t THREAD_STATE_OFFSET = 68;
inline constexpr std::size_t WAIT_REASON_OFFSET = 72;
inline constexpr std::uint32_t THREAD_WAITING = 5;
inline constexpr std::uint32_t WAIT_SUSPENDED = 5;
inline constexpr std::size_t INITIAL_BUFFER = 1048576;
inline constexpr std::size_t MAX_BUFFER = 67108864;
inline constexpr int MAX_GROW_RETRIES = 12;
inline constexpr std::size_t MAX_ENTRIES = 65536;
inline constexpr double TICKS_PER_S = 10000000.0;
inline constexpr double EPOCH_DELTA = 11644473600.0;

// One process. A fast-path record carries every key of its form (full or
// lean); a record of the general process list has its own shape (null where
// the list could not read a value, with `missing` saying why).
struct ProcessRecord {
  enum class Form { full, lean, process_list };
  Form form = Form::full;
  std::uint64_t pid = 0;
  std::uint64_t ppid = 0;
  std::optional<std::string> name;
  std::optional<std::string> name_reason;
  std::optional<std::int64_t> create_ticks;  // exact FILETIME ticks as stored
  std::optional<double> create_time;         // Unix seconds
  std::optional<std::uint32_t> threads;
  // Whether every thread waits with the reason Suspended (the process is
  // stopped); absent in the lean form and when the thread records cannot be
  // read within the entry. Not part of the record's JSON.
  std::optional<bool> suspended;
  std::optional<std::uint32_t> handles;
  std::optional<std::uint32_t> session;
  std::optional<std::int32_t> base_priority;
  std::optional<double> user_s, kernel_s, cpu_s;
  std::optional<std::uint64_t> rss, peak_rss, private_bytes, vms, virtual_size;
  std::optional<std::uint32_t> page_faults;
  std::optional<std::int64_t> read_bytes, write_bytes, other_bytes, read_count, write_count;
  std::map<std::string, std::string> missing;  // process-list records only
  std::string source = "ntquery";

  // The keys of the record's form, in their order ("private" for private_bytes).
  Json to_json() const;
};

// The ordered keys of a lean record.
const std::vector<std::string>& LEAN_FIELDS();

struct ProcessSnapshot {
  bool ok = false;
  std::optional<std::vector<ProcessRecord>> processes;  // never empty when ok
  std::optional<std::string> reason;
  std::size_t count = 0;
  std::optional<std::string> source;
  std::optional<std::size_t> nameless;
  std::optional<bool> truncated;  // false in every success
  std::optional<double> elapsed_ms;
  std::optional<std::string> fallback_reason;
  std::optional<std::size_t> partial_count;

  Json to_json() const;
};

struct WalkStats {
  std::size_t entries = 0;
  std::size_t nameless = 0;
  std::size_t bytes_walked = 0;
};

struct WalkResult {
  std::vector<ProcessRecord> records;
  std::optional<std::string> problem;  // null only for a clean walk of the whole chain
  WalkStats stats;
};

// Walks the chain in buffer[0, min(limit, size)) and reads nothing outside it.
// Pure: the kernel's buffer and crafted ones are walked alike.
WalkResult walk_buffer(const std::uint8_t* buffer, std::size_t size, std::int64_t limit,
                       std::size_t max_entries = MAX_ENTRIES, bool lean = false);

// The problems of the program's declaration of the entry against the expected
// 64-bit layout, field by field (empty when it matches).
std::vector<std::string> check_layout();

// What answers the native call: the platform's by default; a test gives its own.
using QueryFn = std::function<platform::NtQueryAnswer(void* buffer, std::uint32_t size)>;

// One scratch buffer (zero-filled when allocated, only grows) and the native call.
// Not safe for concurrent use.
class NtProcReader {
 public:
  // Raises std::runtime_error with the reason when the fast path cannot work
  // here: no native system facility, not a 64-bit build, or a layout mismatch.
  explicit NtProcReader(std::size_t initial = INITIAL_BUFFER, QueryFn query = {});

  struct Read {
    std::optional<std::string> error;  // the query failed; nothing was walked
    WalkResult walk;
  };
  Read read(bool lean = false);
  // The bytes of the last query (diagnostics): every name address in them
  // points into the live buffer, outside the copy.
  std::vector<std::uint8_t> raw_bytes() const;

  std::size_t capacity() const { return capacity_; }
  std::uint64_t grow_events() const { return grow_events_; }
  std::size_t last_bytes() const { return last_bytes_; }
  std::uint32_t last_status() const { return last_status_; }

 private:
  void allocate(std::size_t bytes);
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(storage_.data()); }

  QueryFn query_;
  std::vector<std::uint64_t> storage_;  // 8-byte aligned
  std::size_t capacity_ = 0;
  std::uint64_t grow_events_ = 0;
  std::size_t last_bytes_ = 0;
  std::uint32_t last_status_ = 0;
};

// The whole machine, from the certified fast path or (when allowed) the
// general process list. Never raises; `lean` applies to the fast path only.
ProcessSnapshot snapshot(bool allow_fallback = true, bool lean = false);

// What snapshot() makes of one read of the validated reader.
ProcessSnapshot conclude(NtProcReader::Read read, bool allow_fallback);

// The two forms of a snapshot.
ProcessSnapshot failure(std::string reason);
ProcessSnapshot success(std::vector<ProcessRecord> records, std::string source);

// FILETIME ticks to Unix seconds.
double ticks_to_unix(std::int64_t ticks);

}  // namespace tavrin::observe::proc_snapshot
