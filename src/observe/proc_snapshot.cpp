// The native process snapshot: the reader that sizes the buffer, the pure
// bounds-checked walk, and snapshot(), which prefers the certified fast path.
#include "observe/proc_snapshot.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/log_hook.h"
#include "observe/snapshot_validation.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::observe::proc_snapshot {

namespace {

// UNICODE_STRING as a 64-bit process declares it.
struct UnicodeString {
  // Counted in bytes, not UTF-16 units, so the walk rejects an odd value and halves an even one
  // before decoding.
  std::uint16_t Length;
  std::uint16_t MaximumLength;
  std::uint32_t Padding;
  // An absolute address inside the buffer the kernel filled, not an offset; the walk subtracts the
  // buffer's start before it reads through it.
  std::uintptr_t Buffer;
};

// The head of SYSTEM_PROCESS_INFORMATION as this program declares it; the walk
// reads every field through this declaration, and check_layout compares it
// with the layout the kernel writes.
struct SpiEntry {
  // Distance in bytes from the start of this entry to the start of the next; 0 marks the last
  // entry.
  std::uint32_t NextEntryOffset;
  std::uint32_t NumberOfThreads;
  std::int64_t WorkingSetPrivateSize;
  std::uint32_t HardFaultCount;
  std::uint32_t NumberOfThreadsHighWatermark;
  std::uint64_t CycleTime;
  // 100-nanosecond ticks since 1601 in UTC; UserTime and KernelTime use the same tick but are
  // durations.
  std::int64_t CreateTime;
  std::int64_t UserTime;
  std::int64_t KernelTime;
  UnicodeString ImageName;
  std::int32_t BasePriority;
  // Fills bytes 76 to 79 so that the pointer-sized process id lands on offset 80.
  std::uint32_t Padding1;
  std::uintptr_t UniqueProcessId;
  std::uintptr_t InheritedFromUniqueProcessId;
  std::uint32_t HandleCount;
  std::uint32_t SessionId;
  std::uintptr_t UniqueProcessKey;
  std::uintptr_t PeakVirtualSize;
  std::uintptr_t VirtualSize;
  std::uint32_t PageFaultCount;
  std::uint32_t Padding2;
  std::uintptr_t PeakWorkingSetSize;
  std::uintptr_t WorkingSetSize;
  std::uintptr_t QuotaPeakPagedPoolUsage;
  std::uintptr_t QuotaPagedPoolUsage;
  std::uintptr_t QuotaPeakNonPagedPoolUsage;
  std::uintptr_t QuotaNonPagedPoolUsage;
  std::uintptr_t PagefileUsage;
  std::uintptr_t PeakPagefileUsage;
  std::uintptr_t PrivatePageCount;
  std::int64_t ReadOperationCount;
  std::int64_t WriteOperationCount;
  std::int64_t OtherOperationCount;
  std::int64_t ReadTransferCount;
  std::int64_t WriteTransferCount;
  std::int64_t OtherTransferCount;
};

std::string hex_upper(std::size_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zX", v);
  return buf;
}

// Strict UTF-16LE: an unpaired surrogate is an error, never a replacement.
std::optional<std::string> decode_utf16(const std::uint8_t* p, std::size_t units, std::string& error) {
  // Any error drops the text decoded so far, so a caller gets the whole name or nullopt with the
  // error set, not a prefix.
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint16_t u;
    // Copying the two bytes avoids any demand on the alignment or the type of the memory behind p.
    std::memcpy(&u, p + 2 * i, 2);
    std::uint32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      std::uint16_t low = 0;
      // The second unit is read only if it exists; a high surrogate in last place fails the next
      // test without touching memory past the name.
      if (i + 1 < units) std::memcpy(&low, p + 2 * (i + 1), 2);
      if (i + 1 >= units || low < 0xDC00 || low > 0xDFFF) {
        error = "unpaired high surrogate at code unit " + std::to_string(i);
        return std::nullopt;
      }
      // Each surrogate carries ten bits. For D83D DE00: 0x3D shifted left by ten is 0xF400, plus
      // 0x10000 is 0x1F400, plus 0x200 gives U+1F600.
      cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
      // The low half is already consumed; without this step the next pass would report it as
      // unpaired.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      error = "unpaired low surrogate at code unit " + std::to_string(i);
      return std::nullopt;
    }
    platform::utf16::append_utf8(out, cp);
  }
  return out;
}

// 25,000,000 ticks become 2.5 seconds. The result is a double, so callers that need the exact
// value keep the ticks.
double seconds(std::int64_t ticks) { return static_cast<double>(ticks) / TICKS_PER_S; }

// Scales, rounds halves away from zero and scales back: 12.34567 with 3 places becomes 12346 and
// then 12.346.
double round_to(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// A missing value turns into JSON null, so the key stays in the record instead of vanishing.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

ProcessRecord record_of(const SpiEntry& e, std::uint64_t pid, std::optional<std::string> name,
                        std::optional<std::string> name_reason, bool lean) {
  // Fields not assigned here stay nullopt. The suspended flag is one of them: it needs the thread
  // records behind the head, so walk_buffer sets it afterwards.
  ProcessRecord r;
  r.form = lean ? ProcessRecord::Form::lean : ProcessRecord::Form::full;
  r.pid = pid;
  // The parent id as recorded when the process was created; that parent may have exited since, and
  // its id may belong to another process.
  r.ppid = e.InheritedFromUniqueProcessId;
  r.name = std::move(name);
  r.name_reason = std::move(name_reason);
  r.create_ticks = e.CreateTime;
  r.cpu_s = seconds(e.UserTime) + seconds(e.KernelTime);
  r.rss = e.WorkingSetSize;
  r.read_bytes = e.ReadTransferCount;
  r.write_bytes = e.WriteTransferCount;
  if (lean) return r;  // a per-tick caller needs no more; the bounds checks were the same
  r.create_time = seconds(e.CreateTime) - EPOCH_DELTA;
  r.threads = e.NumberOfThreads;
  r.handles = e.HandleCount;
  r.session = e.SessionId;
  r.base_priority = e.BasePriority;
  r.user_s = seconds(e.UserTime);
  r.kernel_s = seconds(e.KernelTime);
  r.peak_rss = e.PeakWorkingSetSize;
  r.private_bytes = e.PrivatePageCount;
  // vms comes from PagefileUsage, the committed memory, while virtual_size below is the reserved
  // address space; the two are not interchangeable.
  r.vms = e.PagefileUsage;
  r.virtual_size = e.VirtualSize;
  r.page_faults = e.PageFaultCount;
  r.other_bytes = e.OtherTransferCount;
  r.read_count = e.ReadOperationCount;
  r.write_count = e.WriteOperationCount;
  return r;
}

// Whether every thread record of the entry at `offset` is a suspended wait.
// The records must lie wholly inside the entry (up to its successor, or the
// end of the data for the last one); otherwise the state is unknown.
std::optional<bool> threads_suspended(const std::uint8_t* buffer, std::size_t offset, std::size_t limit,
                                      const SpiEntry& e) {
  // The caller must already have checked that the 256-byte head at offset fits within limit;
  // otherwise limit - offset below could wrap around.
  const std::size_t count = e.NumberOfThreads;
  // With no threads the loop would run zero times and report true, so this case is answered as
  // unknown.
  if (count == 0) return std::nullopt;
  std::size_t end = limit;
  // The walk has not yet judged NextEntryOffset at this point. A value reaching past limit is
  // ignored here, and one below 256 puts end before first, which yields unknown.
  if (e.NextEntryOffset != 0 && e.NextEntryOffset <= limit - offset) end = offset + e.NextEntryOffset;
  const std::size_t first = offset + EXPECT_ENTRY_SIZE;
  // Dividing the space avoids multiplying an unchecked count. For an entry of 512 bytes, 256
  // remain behind the head, 256 / 80 is 3, and a count of 4 is therefore unknown.
  if (first > end || (end - first) / THREAD_RECORD_SIZE < count) return std::nullopt;
  for (std::size_t t = 0; t < count; ++t) {
    const std::uint8_t* r = buffer + first + t * THREAD_RECORD_SIZE;
    std::uint32_t state = 0, reason = 0;
    std::memcpy(&state, r + THREAD_STATE_OFFSET, 4);
    std::memcpy(&reason, r + WAIT_REASON_OFFSET, 4);
    // One thread that is running, ready or waiting for another reason settles the answer, so the
    // rest need not be read.
    if (state != THREAD_WAITING || reason != WAIT_SUSPENDED) return false;
  }
  return true;
}

}  // namespace

// Shifts the epoch from 1601 to 1970: 116444736000000000 ticks are 11644473600 seconds, which
// gives 0.
double ticks_to_unix(std::int64_t ticks) { return seconds(ticks) - EPOCH_DELTA; }

// Must list the same keys in the same order as the lean branch of ProcessRecord::to_json. The list
// is built once on first use and the reference stays valid afterwards.
const std::vector<std::string>& LEAN_FIELDS() {
  static const std::vector<std::string> fields = {"pid",          "ppid",  "name", "name_reason",
                                                  "create_ticks", "cpu_s", "rss",  "read_bytes",
                                                  "write_bytes",  "source"};
  return fields;
}

// The three forms share the first five keys and then part ways; lean leaves first, and
// process_list splits off after rss with its own order and the extra missing key.
Json ProcessRecord::to_json() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["ppid"] = ppid;
  j["name"] = opt(name);
  j["name_reason"] = opt(name_reason);
  j["create_ticks"] = opt(create_ticks);
  if (form == Form::lean) {
    j["cpu_s"] = opt(cpu_s);
    j["rss"] = opt(rss);
    j["read_bytes"] = opt(read_bytes);
    j["write_bytes"] = opt(write_bytes);
    j["source"] = source;
    return j;
  }
  j["create_time"] = opt(create_time);
  j["threads"] = opt(threads);
  j["handles"] = opt(handles);
  j["session"] = opt(session);
  j["base_priority"] = opt(base_priority);
  j["user_s"] = opt(user_s);
  j["kernel_s"] = opt(kernel_s);
  j["cpu_s"] = opt(cpu_s);
  j["rss"] = opt(rss);
  if (form == Form::process_list) {
    j["vms"] = opt(vms);
    j["peak_rss"] = opt(peak_rss);
    j["private"] = opt(private_bytes);
    j["virtual_size"] = opt(virtual_size);
    j["page_faults"] = opt(page_faults);
    j["read_bytes"] = opt(read_bytes);
    j["write_bytes"] = opt(write_bytes);
    j["read_count"] = opt(read_count);
    j["write_count"] = opt(write_count);
    j["other_bytes"] = opt(other_bytes);
    // No gaps is written as null rather than as an empty object, so a reader can test the key
    // directly.
    if (missing.empty()) {
      j["missing"] = nullptr;
    } else {
      Json m = Json::object();
      for (const auto& [k, v] : missing) m[k] = v;
      j["missing"] = std::move(m);
    }
    j["source"] = source;
    return j;
  }
  j["peak_rss"] = opt(peak_rss);
  j["private"] = opt(private_bytes);
  j["vms"] = opt(vms);
  j["virtual_size"] = opt(virtual_size);
  j["page_faults"] = opt(page_faults);
  j["read_bytes"] = opt(read_bytes);
  j["write_bytes"] = opt(write_bytes);
  j["other_bytes"] = opt(other_bytes);
  j["read_count"] = opt(read_count);
  j["write_count"] = opt(write_count);
  j["source"] = source;
  return j;
}

Json ProcessSnapshot::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  // An absent list becomes null and not an empty array, which keeps a failed snapshot
  // distinguishable from a list with no elements.
  if (processes) {
    Json list = Json::array();
    for (const auto& r : *processes) list.push_back(r.to_json());
    j["processes"] = std::move(list);
  } else {
    j["processes"] = nullptr;
  }
  j["reason"] = opt(reason);
  j["count"] = count;
  // From here on an unset value leaves its key out altogether, unlike the nulls inside a record;
  // consumers must test for presence.
  if (source) j["source"] = *source;
  if (nameless) j["nameless"] = *nameless;
  if (truncated) j["truncated"] = *truncated;
  if (fallback_reason) j["fallback_reason"] = *fallback_reason;
  if (partial_count) j["partial_count"] = *partial_count;
  if (elapsed_ms) j["elapsed_ms"] = *elapsed_ms;
  return j;
}

// Leaves processes unset and the remaining details to the caller: conclude adds partial_count, for
// example.
ProcessSnapshot failure(std::string reason) {
  ProcessSnapshot s;
  s.ok = false;
  s.reason = std::move(reason);
  s.count = 0;
  return s;
}

ProcessSnapshot success(std::vector<ProcessRecord> records, std::string source) {
  ProcessSnapshot s;
  s.ok = true;
  // The size has to be taken before the records are moved into the snapshot below. An empty list
  // is not refused here; conclude tests for that before it calls.
  s.count = records.size();
  std::size_t nameless = 0;
  for (const auto& r : records)
    if (!r.name) ++nameless;
  s.nameless = nameless;
  s.truncated = false;
  s.source = std::move(source);
  s.processes = std::move(records);
  return s;
}

// Returns the mismatches as text instead of stopping at the first, so the reader's constructor can
// name them all in one exception.
std::vector<std::string> check_layout() {
  struct Expected {
    const char* field;
    std::size_t declared;
    std::size_t expected;
  };
  using S = SpiEntry;
  // The padding members have no row of their own; a wrong size there shows up as a shifted offset
  // in the field that follows. The expected numbers are written out by hand, since deriving them
  // from the struct would compare it with itself.
  const Expected table[] = {
      {"NextEntryOffset", offsetof(S, NextEntryOffset), 0},
      {"NumberOfThreads", offsetof(S, NumberOfThreads), 4},
      {"WorkingSetPrivateSize", offsetof(S, WorkingSetPrivateSize), 8},
      {"HardFaultCount", offsetof(S, HardFaultCount), 16},
      {"NumberOfThreadsHighWatermark", offsetof(S, NumberOfThreadsHighWatermark), 20},
      {"CycleTime", offsetof(S, CycleTime), 24},
      {"CreateTime", offsetof(S, CreateTime), 32},
      {"UserTime", offsetof(S, UserTime), 40},
      {"KernelTime", offsetof(S, KernelTime), 48},
      {"ImageName", offsetof(S, ImageName), 56},
      {"BasePriority", offsetof(S, BasePriority), 72},
      {"UniqueProcessId", offsetof(S, UniqueProcessId), 80},
      {"InheritedFromUniqueProcessId", offsetof(S, InheritedFromUniqueProcessId), 88},
      {"HandleCount", offsetof(S, HandleCount), 96},
      {"SessionId", offsetof(S, SessionId), 100},
      {"UniqueProcessKey", offsetof(S, UniqueProcessKey), 104},
      {"PeakVirtualSize", offsetof(S, PeakVirtualSize), 112},
      {"VirtualSize", offsetof(S, VirtualSize), 120},
      {"PageFaultCount", offsetof(S, PageFaultCount), 128},
      {"PeakWorkingSetSize", offsetof(S, PeakWorkingSetSize), 136},
      {"WorkingSetSize", offsetof(S, WorkingSetSize), 144},
      {"QuotaPeakPagedPoolUsage", offsetof(S, QuotaPeakPagedPoolUsage), 152},
      {"QuotaPagedPoolUsage", offsetof(S, QuotaPagedPoolUsage), 160},
      {"QuotaPeakNonPagedPoolUsage", offsetof(S, QuotaPeakNonPagedPoolUsage), 168},
      {"QuotaNonPagedPoolUsage", offsetof(S, QuotaNonPagedPoolUsage), 176},
      {"PagefileUsage", offsetof(S, PagefileUsage), 184},
      {"PeakPagefileUsage", offsetof(S, PeakPagefileUsage), 192},
      {"PrivatePageCount", offsetof(S, PrivatePageCount), 200},
      {"ReadOperationCount", offsetof(S, ReadOperationCount), 208},
      {"WriteOperationCount", offsetof(S, WriteOperationCount), 216},
      {"OtherOperationCount", offsetof(S, OtherOperationCount), 224},
      {"ReadTransferCount", offsetof(S, ReadTransferCount), 232},
      {"WriteTransferCount", offsetof(S, WriteTransferCount), 240},
      {"OtherTransferCount", offsetof(S, OtherTransferCount), 248},
  };
  std::vector<std::string> problems;
  // If CreateTime had moved by eight bytes, the line would read "CreateTime: offset 0x28, expected
  // 0x20".
  for (const auto& f : table)
    if (f.declared != f.expected)
      problems.push_back(std::string(f.field) + ": offset 0x" + hex_upper(f.declared) + ", expected 0x" +
                         hex_upper(f.expected));
  // Catches what the offsets cannot: members added after OtherTransferCount, which starts at 248
  // and ends the entry at 256.
  if (sizeof(S) != EXPECT_ENTRY_SIZE)
    problems.push_back("sizeof(SYSTEM_PROCESS_INFORMATION)=" + std::to_string(sizeof(S)) + ", expected " +
                       std::to_string(EXPECT_ENTRY_SIZE));
  if (sizeof(UnicodeString) != 16)
    problems.push_back("sizeof(UNICODE_STRING)=" + std::to_string(sizeof(UnicodeString)) + ", expected 16");
  return problems;
}

WalkResult walk_buffer(const std::uint8_t* buffer, std::size_t size, std::int64_t limit_in,
                       std::size_t max_entries, bool lean) {
  // Each round checks the head's bounds, copies it, resolves the name, stores the record and then
  // follows the link. Records gathered before a problem stay in the result, so a caller must look
  // at problem before it uses them.
  WalkResult out;
  // Tested before the cast below, which would turn a negative limit into a huge unsigned one.
  if (limit_in < 0) {
    out.problem = "invalid limit " + std::to_string(limit_in);
    return out;
  }
  const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(limit_in), size);
  // The buffer's own address as a number, the base against which the kernel's absolute name
  // pointers are checked. A copy of the bytes at another address would therefore fail the name
  // checks.
  const auto start = reinterpret_cast<std::uintptr_t>(buffer);
  std::size_t offset = 0;
  while (true) {
    out.stats.bytes_walked = offset;
    // The first test protects the subtraction in the second from wrapping. With a limit of 1000
    // and an offset of 800, 200 bytes remain, fewer than 256, so the walk stops with a problem.
    if (offset > limit || limit - offset < EXPECT_ENTRY_SIZE) {
      out.problem = "entry at offset " + std::to_string(offset) + " would read past the " +
                    std::to_string(limit) + "-byte snapshot (need " + std::to_string(EXPECT_ENTRY_SIZE) +
                    " bytes)";
      break;
    }
    // The copy below would work at any offset; a misaligned one is taken as a sign of a corrupt
    // chain.
    if (offset % 8 != 0) {
      out.problem = "entry offset " + std::to_string(offset) + " is not 8-byte aligned";
      break;
    }
    SpiEntry e{};
    // Works on a local copy, and the min keeps the read within the 256 bytes just checked.
    std::memcpy(&e, buffer + offset, std::min(sizeof e, EXPECT_ENTRY_SIZE));
    const std::uint64_t pid = e.UniqueProcessId;
    const std::size_t length = e.ImageName.Length;
    const std::uintptr_t address = e.ImageName.Buffer;
    std::optional<std::string> name;
    // A bad name does not end the walk: the record is kept without a name and this text says why.
    // Only faults in the chain itself set problem.
    std::optional<std::string> reason;
    if (length == 0 || address == 0) {
      // The idle process is pid 0 and has no image name in the kernel's data, so it gets the
      // customary one and does not count as nameless.
      if (pid == 0) {
        name = "System Idle Process";
      } else {
        reason = "kernel supplied an empty image name";
      }
    } else if (length % 2 != 0) {
      reason = "image-name length " + std::to_string(length) + " is not a whole UTF-16 unit";
    } else if (length > e.ImageName.MaximumLength) {
      reason = "image-name Length " + std::to_string(length) + " exceeds MaximumLength " +
               std::to_string(e.ImageName.MaximumLength);
    } else if (address % 2 != 0) {
      reason = "image-name pointer is not 2-byte aligned";
    } else if (address < start || address - start > limit || limit - (address - start) < length) {
      // The tests above run in an order that keeps both subtractions from wrapping. With a limit
      // of 4096, a name of 10 bytes starting at byte 4090 has 6 bytes left and is refused.
      reason = "image-name pointer lies outside the snapshot buffer (truncated or corrupt)";
    } else {
      std::string error;
      // Reads through the buffer pointer plus a checked offset, not through the address taken from
      // the data.
      name = decode_utf16(buffer + (address - start), length / 2, error);
      if (!name) reason = "image-name decode failed: " + error;
    }
    if (!name) ++out.stats.nameless;
    out.records.push_back(record_of(e, pid, std::move(name), std::move(reason), lean));
    // Lean callers skip this pass over the thread records, so their suspended flag stays unset.
    if (!lean) out.records.back().suspended = threads_suspended(buffer, offset, limit, e);
    out.stats.entries = out.records.size();
    const std::uint32_t next = e.NextEntryOffset;
    // The one way out of the loop that leaves problem unset.
    if (next == 0) break;
    // A shorter step would land inside the current head. Refusing it also means each round
    // advances by at least 256 bytes, so the loop cannot circle.
    if (next < EXPECT_ENTRY_SIZE) {
      out.problem = "NextEntryOffset " + std::to_string(next) + " at offset " + std::to_string(offset) +
                    " is smaller than one entry (" + std::to_string(EXPECT_ENTRY_SIZE) + ") - corrupt chain";
      break;
    }
    // The new offset is not trusted yet; the checks at the top of the loop judge it before
    // anything is read there.
    offset += next;
    // Tested after the link was followed, so a chain of exactly max_entries entries still passes
    // and only one that continues beyond it is refused.
    if (out.records.size() >= max_entries) {
      out.stats.bytes_walked = offset;
      out.problem = "walk exceeded " + std::to_string(max_entries) + " entries - refusing to continue";
      break;
    }
  }
  return out;
}

// --- the reader ---------------------------------------------------------------------------

NtProcReader::NtProcReader(std::size_t initial, QueryFn query) : query_(std::move(query)) {
  // A supplied query skips the platform test but not the checks for a 64-bit build and the layout,
  // since its bytes are decoded through the same struct.
  if (!query_) {
    if (!platform::installed() || !platform::current().system)
      throw std::runtime_error(
          "proc_snapshot is Windows-only: this platform has no native system information facility");
    query_ = [](void* buffer, std::uint32_t size) {
      return platform::system().query_system_process_information(buffer, size);
    };
  }
  if (sizeof(void*) != 8)
    throw std::runtime_error(
        "proc_snapshot: the 64-bit SYSTEM_PROCESS_INFORMATION layout needs a 64-bit build");
  auto problems = check_layout();
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
    throw std::runtime_error("proc_snapshot: struct layout mismatch: " + text);
  }
  // Comes last, so a reader that cannot work throws before it reserves the buffer.
  allocate(initial);
}

void NtProcReader::allocate(std::size_t bytes) {
  // Rounds up to whole 8-byte words: 65537 bytes take 8193 words. The old contents are dropped,
  // which does no harm because a query follows before the next walk.
  storage_.assign((bytes + 7) / 8, 0);
  // Keeps the requested byte count, not the rounded one, so the query may be told slightly less
  // than is really there.
  capacity_ = bytes;
}

NtProcReader::Read NtProcReader::read(bool lean) {
  Read out;
  // The limit counts queries, the first included, not just the growths between them.
  for (int call = 0; call < MAX_GROW_RETRIES; ++call) {
    const platform::NtQueryAnswer a = query_(data(), static_cast<std::uint32_t>(capacity_));
    last_status_ = a.status;
    if (a.status == STATUS_SUCCESS) {
      // A reported length of 0 means unknown here, and the whole buffer becomes the walk's limit;
      // a length above the capacity is cut down to it.
      last_bytes_ = a.return_length ? std::min<std::size_t>(a.return_length, capacity_) : capacity_;
      // The walk must use this very buffer before the next query or allocation, because the name
      // pointers refer to it. The records own their strings, so they outlive it.
      out.walk = walk_buffer(data(), capacity_, static_cast<std::int64_t>(last_bytes_), MAX_ENTRIES, lean);
      return out;
    }
    if (a.status == STATUS_INFO_LENGTH_MISMATCH) {
      // The list changes between calls, so growth is generous: one growth settles it.
      const std::size_t by_need =
          static_cast<std::size_t>(static_cast<double>(a.return_length) * 1.25) + 65536;
      // For a reported need of 2,000,000 bytes and a capacity of 1,048,576, by_need is 2,565,536
      // and beats the doubled 2,097,152. Doubling still guarantees growth when the reported need
      // is 0 or too small.
      const std::size_t next = std::max(by_need, capacity_ * 2);
      // Refused before allocating, so the reader keeps its present buffer and can be asked again.
      if (next > MAX_BUFFER) {
        out.error = "NtQuerySystemInformation wants " + std::to_string(next) + " bytes, over the " +
                    std::to_string(MAX_BUFFER) + "-byte ceiling";
        return out;
      }
      allocate(next);
      ++grow_events_;
      continue;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", a.status);
    out.error = std::string("NtQuerySystemInformation failed: 0x") + hex;
    return out;
  }
  // Reached only when each of the queries answered with a length mismatch.
  out.error = "NtQuerySystemInformation: buffer never settled after " + std::to_string(MAX_GROW_RETRIES) +
              " growth retries";
  return out;
}

std::vector<std::uint8_t> NtProcReader::raw_bytes() const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(storage_.data());
  // Empty until a read has succeeded, because last_bytes_ starts at 0.
  return std::vector<std::uint8_t>(p, p + std::min(last_bytes_, capacity_));
}

// --- snapshot -------------------------------------------------------------------------------

ProcessSnapshot conclude(NtProcReader::Read read, bool allow_fallback) {
  std::optional<std::string> problem = read.walk.problem;
  // A failed query leaves the walk untouched, with neither records nor a problem, so its error has
  // to be brought in here or it would pass for an empty walk.
  if (read.error) problem = "NtQuerySystemInformation failed: " + *read.error;
  if (problem) {
    core::log_hook::emit(core::log_hook::Level::warning, "proc_snapshot",
                         "proc_snapshot: refusing snapshot - " + *problem);
    if (allow_fallback) {
      ProcessSnapshot s = fallback_snapshot();
      // Marks the result as a substitute even when its list is complete; snapshot() also relies on
      // this field to decide about the timing.
      s.fallback_reason = *problem;
      return s;
    }
    ProcessSnapshot f = failure(*problem);
    // Tells how far the walk came, while the incomplete records themselves are withheld.
    f.partial_count = read.walk.records.size();
    return f;
  }
  // A walk of a live machine that found nothing is a failed walk, never an empty machine.
  if (read.walk.records.empty())
    return failure(
        "snapshot decoded zero processes - impossible on a live system, treating as a failed walk");
  ProcessSnapshot s = success(std::move(read.walk.records), "ntquery");
  s.nameless = read.walk.stats.nameless;
  return s;
}

ProcessSnapshot snapshot(bool allow_fallback, bool lean) {
  // A monotonic clock, so a change of the system time cannot distort elapsed_ms.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return round_to(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), 3);
  };
  try {
    const ProbeRecord p = probe();  // asked before the module lock, never under it
    if (!p.available) {
      const std::string why = p.reason.value_or("fast path unavailable");
      if (!allow_fallback) return failure(why);
      ProcessSnapshot s = fallback_snapshot();
      s.fallback_reason = why;
      s.elapsed_ms = elapsed();
      return s;
    }
    NtProcReader::Read read;
    {
      // Held just for the query and the walk, since the shared reader has one buffer and cannot
      // serve two threads. Logging and the fallback in conclude run after the release, on a result
      // that no longer refers to that buffer.
      std::lock_guard lk(module_lock());
      NtProcReader* reader = validated_reader();
      if (!reader) return failure("proc_snapshot reader is not initialised");
      read = reader->read(lean);
    }
    ProcessSnapshot s = conclude(std::move(read), allow_fallback);
    // Success and any fallback result carry a duration; a plain failure does not.
    if (s.ok || s.fallback_reason) s.elapsed_ms = elapsed();
    return s;
  } catch (const std::exception& e) {
    // Turns standard exceptions, such as a failed allocation while the buffer grows, into an
    // ordinary failed snapshot, so callers have one way to check for errors.
    return failure(std::string("proc_snapshot failed: ") + e.what());
  }
}

}  // namespace tavrin::observe::proc_snapshot
