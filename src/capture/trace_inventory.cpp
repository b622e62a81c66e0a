/*
 * Turns the running ETW sessions into a summary of those whose names fit the program's pattern and
 * of who seems to own them. sweep_orphaned_sessions takes a listing, by default from
 * enumerate_etw_sessions, which supplies the property blocks and has read_session_listing decode
 * what came back. Each name then goes to session_verdict, which looks in the claimed names before
 * it probes the pid in the name. The claimed names are state shared between threads, behind one
 * mutex. A session must be claimed before a sweep lists it, or it is classed as an orphan under
 * the process's own pid.
 */
#include "capture/trace_inventory.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "core/log_hook.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {

namespace pf = tavrin::platform;

namespace {

constexpr const char* kInventoryLogger = "presentmon";
constexpr std::string_view kPrefix = "Tavrin_";

void inventory_log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kInventoryLogger, std::move(message));
}

// A function-local static is built at its first use, so a claim made during another file's static
// initialisation still finds a working mutex; the set below relies on the same.
std::mutex& own_session_lock() {
  static std::mutex m;
  return m;
}
// Touch the set only while holding own_session_lock. The transparent std::less<> lets find take a
// string_view without building a string.
std::set<std::string, std::less<>>& own_session_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strict UTF-16LE: every surrogate paired.
bool strict_utf16(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    // Low byte first: the bytes 3D D8 00 DE give 0xD83D and then 0xDE00, a high surrogate with its
    // low one.
    const std::uint16_t u = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= size) return false;
      const std::uint16_t n = static_cast<std::uint16_t>(data[i + 2] | data[i + 3] << 8);
      if (n < 0xDC00 || n > 0xDFFF) return false;
      // Steps over the low half just accepted; otherwise the next turn would meet it alone and
      // refuse a valid pair.
      i += 2;
    }
  }
  return true;
}

// The logger name of one entry, or the failure text.
struct EntryName {
  std::string name;
  // Empty means the name is usable; the caller decides by this field and not by whether the name
  // is empty.
  std::string problem;
};

// The checks run in an order that lets each read rely on the ones before it, so no field or name
// byte is read outside the block. An entry can yield a name and still add to `problems`.
EntryName read_entry(const std::vector<std::uint8_t>& block, const std::uint8_t* returned,
                     std::vector<std::string>& problems, std::uint32_t index) {
  // The returned pointer is only compared, never followed; all reading goes through the caller's
  // own block.
  if (returned != block.data())
    return {{}, "The returned property pointer is outside its supplied allocation."};
  const std::size_t size = block.size();
  if (size < pf::etw::properties_size)
    return {{}, "The logger-name offset or declared buffer length is invalid."};
  // An oversized length is reported but does not end the entry: the name is still looked for
  // within the bytes that really exist.
  const std::uint32_t declared = pf::etw::get_u32(block.data(), pf::etw::wnode_buffer_size);
  if (declared > size)
    problems.push_back("ETW entry " + std::to_string(index) +
                       " declares more bytes than its supplied allocation.");
  const std::size_t available = std::min<std::size_t>(declared, size);
  const std::size_t offset = pf::etw::get_u32(block.data(), pf::etw::logger_name_offset);
  // The test on `available` has to come before the last one: it keeps `available - 2` from
  // wrapping below zero, and the last one then leaves room for at least one WCHAR at the offset.
  if (declared % 2 != 0 || available < pf::etw::properties_size + 2 || offset < pf::etw::properties_size ||
      offset % 2 != 0 || offset > available - 2)
    return {{}, "The logger-name offset or declared buffer length is invalid."};
  // Steps by whole WCHARs and stops only where both bytes are 0, since a plain letter such as 41
  // 00 already has one zero byte.
  std::size_t end = offset;
  while (end + 1 < available && (block[end] != 0 || block[end + 1] != 0)) end += 2;
  if (end + 1 >= available) return {{}, "The bounded logger-name data has no WCHAR terminator."};
  if (end == offset) return {{}, "The logger-name entry is empty."};
  if (!strict_utf16(block.data() + offset, end - offset))
    return {{}, "The logger-name data is not valid UTF-16."};
  return {pf::utf16::from_le_bytes(block.data() + offset, end - offset, false), {}};
}

std::string self_image_canonical() {
  // Worked out once and kept, a failure included: an empty string then stands for the rest of the
  // process, and is_same_program answers true for every image. Catching inside the initialiser
  // keeps an exception from reaching the callers.
  static const std::string self = [] {
    try {
      auto m = pf::processes().get_module_file_name();
      return m.ok() ? core::winexec::canonical(m.value) : std::string();
    } catch (...) {
      return std::string();
    }
  }();
  return self;
}

std::string lower_name(std::string_view path) {
  const std::string base = pf::winpath::filename(path);
  return core::text::casefold(base).value_or(core::text::lower(base));
}

}  // namespace

std::vector<std::uint8_t> etw_props_buffer() { return pf::etw::properties_block(ETW_NAME_CHARS); }

// Claiming a name twice changes nothing, and no claim is ever withdrawn, so a name stays this
// process's own until it exits.
std::string claim_session_name(const std::string& name) {
  std::lock_guard lock(own_session_lock());
  own_session_names().insert(name);
  return name;
}

bool claimed_session_name(std::string_view name) {
  std::lock_guard lock(own_session_lock());
  return own_session_names().find(name) != own_session_names().end();
}

// For "Tavrin_1234_0a1b2c3d" the separator is at 4 in the rest, the digits give 1234 and the tail
// has 8 hexadecimal digits, so the answer is 1234. Leading zeros are accepted.
std::optional<std::uint32_t> namespace_pid(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  const std::size_t sep = rest.find('_');
  // Ten digits are the most a 32-bit pid needs, and they keep the 64-bit sum below from
  // overflowing.
  if (sep == 0 || sep == std::string_view::npos || sep > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : rest.substr(0, sep)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Refuses 4294967296 and above, which the cast at the end would otherwise wrap to some other
  // process's pid.
  if (pid > 0xFFFFFFFFull) return std::nullopt;
  const std::string_view hex = rest.substr(sep + 1);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  if (!std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// A denied or failed query gives no names at all, while more_data still gives the entries that
// fitted, with a reason beside them. One unreadable entry costs only its own name.
SessionListing read_session_listing(std::span<const std::vector<std::uint8_t>> blocks,
                                    std::span<const std::uint8_t* const> pointers, std::uint32_t count,
                                    std::uint32_t status) {
  if (status == pf::err::access_denied)
    return {std::nullopt, "ETW session enumeration was denied; trace inventory is unavailable."};
  if (status != pf::err::success && status != pf::err::more_data)
    return {std::nullopt, "ETW session enumeration failed (status " + std::to_string(status) + ")"};
  std::vector<std::string> problems;
  const std::size_t limit = std::min(blocks.size(), pointers.size());
  if (status == pf::err::more_data || count > limit)
    problems.push_back("ETW inventory is incomplete within the bounded " + std::to_string(limit) +
                       "-session query (status " + std::to_string(status) + ", reported " +
                       std::to_string(count) + ").");
  std::vector<std::string> names;
  // With 300 sessions reported and 256 blocks, the first 256 are read and the shortfall is already
  // among the problems.
  const std::size_t n = std::min<std::size_t>(count, limit);
  for (std::size_t i = 0; i < n; ++i) {
    EntryName e = read_entry(blocks[i], pointers[i], problems, static_cast<std::uint32_t>(i));
    if (!e.problem.empty())
      problems.push_back("ETW entry " + std::to_string(i) + " could not be read: " + e.problem);
    else
      names.push_back(std::move(e.name));
  }
  SessionListing out{std::move(names), std::nullopt};
  if (!problems.empty()) {
    std::string reason;
    // Seven problems give the first five in full and then "2 additional incomplete entries."
    for (std::size_t i = 0; i < problems.size() && i < ETW_MAX_PROBLEMS; ++i) {
      if (i) reason += "; ";
      reason += problems[i];
    }
    if (problems.size() > ETW_MAX_PROBLEMS)
      reason += "; " + std::to_string(problems.size() - ETW_MAX_PROBLEMS) + " additional incomplete entries.";
    out.reason = std::move(reason);
  }
  return out;
}

SessionListing enumerate_etw_sessions() {
  pf::EventTracing* tracing = nullptr;
  try {
    tracing = &pf::tracing();
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("ETW session enumeration unavailable: ") + e.what()};
  }
  std::vector<std::vector<std::uint8_t>> blocks(ETW_MAX_SESSIONS);
  std::vector<std::uint8_t*> pointers(ETW_MAX_SESSIONS);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    blocks[i] = etw_props_buffer();
    // The address is taken after the block is assigned, because the assignment replaces the
    // vector's storage. The blocks must then stay untouched until the listing has been read.
    pointers[i] = blocks[i].data();
  }
  std::uint32_t count = 0;
  pf::WinError status = 0;
  try {
    status = tracing->query_all_traces(pointers, count);
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("ETW session enumeration failed: ") + e.what()};
  }
  std::vector<const std::uint8_t*> returned(pointers.begin(), pointers.end());
  return read_session_listing(blocks, returned, count, status);
}

ProbeResult probe_pid(std::uint32_t pid) {
  try {
    auto h = pf::processes().open_process(pf::process_query_limited_information, pid);
    if (!h.ok()) {
      // Windows answers invalid_parameter for a pid that no process has, whereas access_denied
      // shows that a process is there but may not be opened; that one counts as live without an
      // image.
      if (h.error == pf::err::invalid_parameter) return {ProbeState::dead, std::nullopt};
      if (h.error == pf::err::access_denied) return {ProbeState::live, std::nullopt};
      return {ProbeState::unknown, std::nullopt};
    }
    auto code = h.value.exit_code();
    // A process object can outlast its process while someone holds a handle to it, so a successful
    // open does not yet prove that it runs. If the exit code cannot be read, the process counts as
    // live.
    if (code.ok() && code.value != pf::still_active) return {ProbeState::dead, std::nullopt};
    auto image = h.value.image_name();
    return {ProbeState::live, image.ok() ? std::optional<std::string>(image.value) : std::nullopt};
  } catch (const std::exception& e) {
    inventory_log(core::log_hook::Level::debug, "PID probe failed: " + std::string(e.what()));
    return {ProbeState::unknown, std::nullopt};
  }
}

// Every doubt answers true, so a process is taken for another program only when both paths resolve
// and even the file names differ. A copy in another folder, or one spelled in another case, still
// matches.
bool is_same_program(std::string_view image) {
  if (image.empty()) return true;
  const std::string self = self_image_canonical();
  if (self.empty()) return true;
  const std::string resolved = core::winexec::canonical(image);
  if (resolved.empty()) return true;
  if (resolved == self) return true;
  return lower_name(resolved) == lower_name(self);
}

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::foreign:
      return "foreign";
    case Verdict::ours_live:
      return "ours-live";
    case Verdict::undecidable:
      return "undecidable";
    case Verdict::orphan:
      return "orphan";
  }
  return "undecidable";
}

SessionVerdict session_verdict(std::string_view name, std::optional<std::uint32_t> own_pid,
                               const PidProbe& probe) {
  const std::optional<std::uint32_t> pid = namespace_pid(name);
  if (!pid) return {Verdict::foreign, std::nullopt, "not in Tavrin's session-name namespace"};
  const std::string p = std::to_string(*pid);
  // Has to precede the comparison with our own pid: a claimed session normally carries that pid
  // and would otherwise be called an orphan.
  if (claimed_session_name(name)) return {Verdict::ours_live, pid, "created by this Tavrin process"};
  const std::uint32_t self = own_pid ? *own_pid : pf::processes().current_process_id();
  if (*pid == self)
    return {Verdict::orphan, pid, "names our PID " + p + " but no live stream owns it (recycled PID)"};
  // An empty probe, which is the sweep's default, falls back to probe_pid; calling an empty
  // std::function would throw.
  const ProbeResult r = probe ? probe(*pid) : probe_pid(*pid);
  if (r.state == ProbeState::dead) return {Verdict::orphan, pid, "owning PID " + p + " is not running"};
  if (r.state != ProbeState::live)
    return {Verdict::undecidable, pid, "could not determine whether PID " + p + " is running"};
  if (!r.image) return {Verdict::undecidable, pid, "PID " + p + " is running but could not be identified"};
  if (is_same_program(*r.image))
    return {Verdict::ours_live, pid, "PID " + p + " is another live Tavrin instance"};
  return {Verdict::orphan, pid,
          "PID " + p + " now belongs to '" + pf::winpath::filename(*r.image) +
              "' \u2014 the Tavrin that opened this session is gone"};
}

Json SweepSummary::to_json() const {
  Json kept_rows = Json::array();
  for (const KeptSession& k : kept)
    kept_rows.push_back(
        {{"session", k.session}, {"pid", k.pid}, {"why", k.why}, {"cleanup_pending", k.cleanup_pending}});
  // A missing reason is written as null, so the key is present in every summary.
  return {{"swept", swept},
          {"reason", reason ? Json(*reason) : Json()},
          {"sessions_seen", sessions_seen},
          {"considered", considered},
          {"reclaimed", reclaimed},
          {"kept", std::move(kept_rows)},
          {"failed", failed}};
}

SweepSummary sweep_orphaned_sessions(const SessionLister& listing, const PidProbe& probe,
                                     const SessionStopper& /*stop: never called*/,
                                     std::optional<std::uint32_t> own_pid) {
  SweepSummary out;
  SessionListing listed;
  try {
    listed = listing ? listing() : enumerate_etw_sessions();
  } catch (const std::exception& e) {
    listed = {std::nullopt, std::string("ETW session enumeration raised: ") + e.what()};
  } catch (...) {
    // The lister may be the caller's own function, so exceptions of other types are also turned
    // into a reason.
    listed = {std::nullopt, std::string("ETW session enumeration raised: unknown error")};
  }
  if (!listed.names) {
    out.reason = listed.reason.value_or("ETW session enumeration unavailable");
    inventory_log(core::log_hook::Level::info, "PresentMon orphan sweep did not run: " + *out.reason);
    return out;
  }
  // True only for a complete listing; an incomplete one is still classified below, with its reason
  // carried along.
  out.swept = !listed.reason;
  out.reason = listed.reason;
  out.sessions_seen = listed.names->size();
  std::size_t uncertain = 0;
  for (const std::string& name : *listed.names) {
    SessionVerdict v;
    try {
      v = session_verdict(name, own_pid, probe);
    } catch (const std::exception& e) {
      // No verdict exists here, so the pid is parsed again from the name. A name outside the
      // namespace is passed over, as a foreign one is.
      if (auto pid = namespace_pid(name)) {
        ++out.considered;
        out.kept.push_back(
            {name, *pid, std::string("Trace ownership classification is unavailable: ") + e.what(), true});
        ++uncertain;
      }
      continue;
    }
    if (v.verdict == Verdict::foreign) continue;
    ++out.considered;
    KeptSession k{name, v.pid.value_or(0), v.why, v.verdict == Verdict::undecidable};
    if (v.verdict == Verdict::orphan) {
      // Replaces the verdict's own explanation, as a dead or reused pid does not prove who opened
      // the session. Only ours_live sessions are therefore kept without cleanup pending.
      k.why = "Legacy session ownership is unproven; explicit recovery review is required.";
      k.cleanup_pending = true;
    }
    // With one live, one undecidable and one orphaned match among 40 sessions, `considered` is 3
    // and `uncertain` is 2.
    if (k.cleanup_pending) ++uncertain;
    out.kept.push_back(std::move(k));
  }
  inventory_log(core::log_hook::Level::info,
                "PresentMon trace inventory: " + std::to_string(out.sessions_seen) +
                    " ETW sessions running, " + std::to_string(out.considered) + " namespace matches, " +
                    std::to_string(uncertain) + " retained with uncertain ownership");
  if (out.reason)
    inventory_log(core::log_hook::Level::info, "PresentMon trace inventory is incomplete: " + *out.reason);
  return out;
}

}  // namespace tavrin::capture
