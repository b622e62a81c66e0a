// The trace inventory of the frame-capture tool's module: the machine's
// running ETW sessions, listed once per launch, and those in the program's
// session-name namespace classified, so that what an earlier run may have
// left behind is reported. It is diagnostic only: a session name and the pid
// encoded in it never authorise stopping a trace, so the sweep stops nothing
// (only the receipt-based recovery of the owned collectors cleans up).
//
// Also here: the ETW property block every trace control is given, and the
// process's set of its own session names, which collectors claim when they
// are named and the inventory consults. Nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::capture {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t ETW_NAME_CHARS = 1024;   // room for each name, in WCHARs
inline constexpr std::uint32_t ETW_MAX_SESSIONS = 256;  // sessions one listing asks for
inline constexpr std::size_t ETW_MAX_PROBLEMS = 5;      // entry problems spelled out in a reason

// A fresh EVENT_TRACE_PROPERTIES block with room for two names of
// ETW_NAME_CHARS each (its BufferSize and both offsets filled in).
std::vector<std::uint8_t> etw_props_buffer();

// Adds `name` to this process's own session names and answers it.
std::string claim_session_name(const std::string& name);
// True when this process claimed `name`.
bool claimed_session_name(std::string_view name);

// The pid encoded in a name of the inventory namespace ("Tavrin_", a decimal
// pid, "_", then 8 or 32 hexadecimal digits of either case), or nullopt for a
// name outside it. Wider than an owned name; it decides nothing but the
// inventory's counting.
std::optional<std::uint32_t> namespace_pid(std::string_view name);

// A listing: the names, or nullopt when none could be taken (never confused
// with an empty machine), and why it failed or is incomplete.
struct SessionListing {
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> reason;
};

// What one QueryAllTracesW call left: the blocks the caller supplied, the
// pointer array as the call left it, the count it answered and its status.
// Reads every entry within its own block only; pure, no platform call.
SessionListing read_session_listing(std::span<const std::vector<std::uint8_t>> blocks,
                                    std::span<const std::uint8_t* const> pointers, std::uint32_t count,
                                    std::uint32_t status);

// The running sessions through the platform's event tracing.
SessionListing enumerate_etw_sessions();

// Whether a process still runs: "unknown" means its end could not be proved
// and is never taken for "dead".
enum class ProbeState : std::uint8_t { dead, live, unknown };
struct ProbeResult {
  ProbeState state = ProbeState::unknown;
  std::optional<std::string> image;  // full image path of a live process, when read
};
ProbeResult probe_pid(std::uint32_t pid);
using PidProbe = std::function<ProbeResult(std::uint32_t pid)>;

// True when `image` may be this program (an empty path, an own image that
// could not be resolved, or a matching path or file name). Classification only.
bool is_same_program(std::string_view image);

enum class Verdict : std::uint8_t { foreign, ours_live, undecidable, orphan };
std::string_view to_string(Verdict verdict);

struct SessionVerdict {
  Verdict verdict = Verdict::foreign;
  std::optional<std::uint32_t> pid;
  std::string why;
};
// Classifies one listed name; `own_pid` defaults to this process's pid.
SessionVerdict session_verdict(std::string_view name, std::optional<std::uint32_t> own_pid = std::nullopt,
                               const PidProbe& probe = probe_pid);

struct KeptSession {
  std::string session;
  std::uint32_t pid = 0;
  std::string why;
  bool cleanup_pending = false;
};

// The sweep's summary; `reclaimed` and `failed` are always empty.
struct SweepSummary {
  bool swept = false;
  std::optional<std::string> reason;
  std::size_t sessions_seen = 0;
  std::size_t considered = 0;
  std::vector<std::string> reclaimed;
  std::vector<KeptSession> kept;
  std::vector<std::string> failed;

  Json to_json() const;
};

using SessionLister = std::function<SessionListing()>;
// Accepted so callers can hand one in; the sweep never calls it.
using SessionStopper = std::function<void(const std::string& name)>;

// Lists and classifies the sessions; stops nothing. Logs its summary line.
// `own_pid` defaults to this process's pid.
SweepSummary sweep_orphaned_sessions(const SessionLister& listing = {}, const PidProbe& probe = {},
                                     const SessionStopper& stop = {},
                                     std::optional<std::uint32_t> own_pid = std::nullopt);

}  // namespace tavrin::capture
