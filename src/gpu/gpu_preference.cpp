/*
 * Detects that a running game on a hybrid laptop draws on the integrated adapter and, on a
 * confirmed request, puts a high-performance GpuPreference token into the registry value named
 * after the game's executable. observe() identifies the process, samples its GPU counters and
 * stores a held observation; apply() needs that observation's id, repeats the identity and adapter
 * checks and makes the change through a journal; restore() undoes journaled changes. The journal
 * reaches the registry through the functions built by resource(), which rely on token_state() to
 * judge the value and edit_token() to plan a change to one token. The held observation and its
 * counter are shared under the change admission lock, which observe() releases while it samples.
 */
#include "gpu/gpu_preference.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/changegate.h"
#include "core/elevation.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/registry_write.h"
#include "core/token_text.h"
#include "gpu/gpu_path.h"
#include "observe/anticheat.h"
#include "observe/gpu_counters.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::gpu_preference {

namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace cj = tavrin::core::change_journal;
namespace fj = tavrin::core::feature_journal;
namespace wp = tavrin::platform::winpath;

constexpr const char* kLogger = "gpu_preference";
// Must stay in lower case: token_value_at lowers the letters of the text, but not this name,
// before comparing.
constexpr const char* kTokenName = "gpupreference";

// ---- Text --------------------------------------------------------------------------------------

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count
  // as one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Touches ASCII letters alone, so the bytes of longer UTF-8 sequences pass unchanged and the
// locale plays no part.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

using core::token_text::Span;

// Where the value of a GpuPreference token begins in a segment: at the start
// of the segment, optional white space, "GpuPreference" in any case, optional
// white space and "=".
std::optional<std::size_t> token_value_at(std::string_view segment) {
  const std::string_view name = kTokenName;
  std::size_t i = 0;
  while (i < segment.size() && is_blank(segment[i])) ++i;
  // The loop above stops at the end of the segment at the latest, so i is at most size() and this
  // subtraction cannot wrap.
  if (segment.size() - i < name.size()) return std::nullopt;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (ascii_lower(segment[i + k]) != name[k]) return std::nullopt;
  i += name.size();
  while (i < segment.size() && is_blank(segment[i])) ++i;
  // Also turns away longer names: in "GpuPreferenceX=1" the character after the name is "X", not
  // "=".
  if (i >= segment.size() || segment[i] != '=') return std::nullopt;
  // "GpuPreference=2" gives 14: the name fills 0 to 12 and "=" stands at 13. White space after "="
  // is not skipped here.
  return i + 1;
}

std::vector<Span> find_tokens(std::string_view text) { return core::token_text::find(text, token_value_at); }

// The two shapes of a token's state: token_state returns them, and edit_token takes the same
// shapes as its target.
Json absent_state() { return Json{{"state", "absent"}}; }
Json value_state(std::string v) { return Json{{"state", "value"}, {"value", std::move(v)}}; }

// ---- The held observation ------------------------------------------------------------------

struct Held {
  std::string id;
  // create_time tells the observed process from a later one that was given the same pid.
  Json identity;  // {pid, create_time, path}
  // Monotonic seconds, taken after the last sample, so a change of the wall clock does not alter
  // the observation's age.
  double taken_at = 0;
  // Adapter key to kind. Displays are not held, so a monitor that comes or goes does not by itself
  // void the observation.
  std::map<std::string, std::string> adapters;
};

// Guarded by the change admission lock.
std::optional<Held> g_held;
// Number of the latest check. Each observe() takes the next one and compares it again before
// storing its result.
std::uint64_t g_counter = 0;

double monotonic_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

bool is_laptop() {
  const auto status = pf::system().get_system_power_status();
  if (!status.ok()) return false;
  // In the Windows power status, 255 means the battery state is unknown and bit 128 that there is
  // no battery; neither counts as a laptop. A flag of 1 passes, 128 fails.
  const std::uint32_t flag = status.value.battery_flag;
  return flag != 255 && (flag & 128) == 0;
}

// The parts of a live identity an observation binds to.
Json bound_identity(const Json& live) {
  // A missing field becomes null instead of raising; observe() then refuses a null create_time or
  // path.
  return Json{{"pid", live.value("pid", Json())},
              {"create_time", live.value("create_time", Json())},
              {"path", live.value("path", Json())}};
}

Json identify(std::uint32_t pid) {
  return bound_identity(process::process_control::operations().identify(Json(pid)));
}

// The game admission: the process protection check of the image's file name,
// read fresh, does not protect it, and its anti-cheat assessment is complete
// and reports no kernel anti-cheat.
bool admitted(const std::string& exe) {
  try {
    const std::string name = wp::filename(exe);
    if (process::process_control::protection(name, true).is_protected) return false;
    const Json a = observe::assess(name, exe);
    // A field missing from the assessment reads as null, which equals neither true nor false, so
    // an assessment without these fields does not admit the game.
    return a.value("assessment_complete", Json()) == Json(true) &&
           a.value("kernel_anticheat", Json()) == Json(false);
  } catch (...) {
    // An exception in either check counts as a refusal.
    return false;
  }
}

Observation failed(Why why, std::string error = {}) {
  Observation o;
  o.why = why;
  o.error = std::move(error);
  return o;
}

Answer answer(bool ok, Why why) { return Answer{ok, why, {}}; }
Answer answer_text(bool ok, std::string text) { return Answer{ok, std::nullopt, std::move(text)}; }

// Three samples of the game's GPU engine rows, 0.5 s apart, on a private
// query holding only the engine counter; the query is closed on every path.
bool sampled_integrated(std::uint32_t pid, const gpu_path::Topology& topology) {
  observe::PdhQueryOptions options;
  options.name = QUERY_NAME;
  options.prime_now = false;
  // The engine counter has to stay first in GPU_COUNTERS(): the query holds just this entry, and
  // the loop reads it as "gpu_engine".
  const observe::CounterSpecs engine_only{observe::GPU_COUNTERS().front()};
  observe::GpuPdhQuery query(engine_only, std::move(options));
  // Declared after the query, so it runs before the query's own destructor. Exceptions from
  // close() are swallowed because one leaving a destructor would end the program.
  struct Closer {
    observe::PdhQuery& q;
    ~Closer() {
      try {
        q.close();
      } catch (...) {
      }
    }
  } closer{query};
  // PDH works out a rate from two collections, so a baseline has to exist before the first pass of
  // the loop reads a value.
  query.ensure_sample();
  for (int i = 0; i < SAMPLES; ++i) {
    (void)pf::clock().sleep_ns(static_cast<std::int64_t>(SAMPLE_INTERVAL_S * 1e9));
    query.collect();
    const observe::ArrayReading reading = query.read_array("gpu_engine");
    // One failing or incomplete sample ends the check; samples are not averaged or retried.
    if (!gpu_path::observed_integrated(pid, reading.rows, topology, reading.complete())) return false;
  }
  return true;
}

}  // namespace

std::string_view message(Why why) {
  // Without a default case, a compiler that warns about unhandled enumerators points out a new Why
  // that has no text. The empty text after the switch covers values outside the list.
  switch (why) {
    case Why::laptop_required:
      return "A running game on a hybrid laptop is required";
    case Why::not_identified:
      return "The running game could not be safely identified";
    case Why::not_observed:
      return "No complete, exclusive integrated-GPU activity was observed for this game";
    case Why::changed_during_check:
      return "The game or graphics adapters changed during the check";
    case Why::superseded:
      return "Another GPU check started. Use the latest observation.";
    case Why::observed:
      return "This game showed integrated-GPU 3D activity in three samples. You can request high-performance "
             "graphics for its next launch. No gain has been measured.";
    case Why::confirm_first:
      return "Confirm the change first.";
    case Why::not_admitted:
      return "New changes are not available. Your saved preferences can still be restored.";
    case Why::check_again:
      return "Run the game GPU check again before applying.";
    case Why::state_changed:
      return "The observed game or adapter state changed. Check again.";
    case Why::saved:
      return "High-performance preference saved. Restart the game to use it. Restore everything can undo it.";
    case Why::admin_required:
      return "Administrator rights are needed to read the protected recovery record.";
    case Why::nothing_to_restore:
      return "No game GPU preferences to restore.";
    case Why::restored:
      return "Prior game GPU preferences restored.";
  }
  return "";
}

// Decides which strings may serve as registry value name and journal key: a drive-letter path with
// backslashes, ending in ".exe" in any case. Network paths and those beginning with two
// backslashes fail, as the second character must be a colon.
bool valid_exe(std::string_view p) {
  // The shortest path that passes has 7 bytes, such as C:\.exe. The lower bound also keeps the
  // fixed indexes and the size() - 4 below in range.
  if (p.size() < 7 || code_points(p) > MAX_EXE_CHARS) return false;
  if (p.find('\0') != std::string_view::npos || p.find('/') != std::string_view::npos) return false;
  const char d = p[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || p[1] != ':' || p[2] != '\\') return false;
  std::string tail(p.substr(p.size() - 4));
  for (char& c : tail) c = ascii_lower(c);
  if (tail != ".exe") return false;
  // The search starts after the drive's own colon, so a second one, as in C:\a:b.exe, is refused.
  if (p.substr(2).find_first_of(":*?\"<>|") != std::string_view::npos) return false;
  std::size_t start = 3;
  while (start <= p.size()) {
    // At the last component find() returns npos, which min() turns into the end of the path.
    // C:\Games\a.exe yields "Games" and "a.exe"; a doubled backslash yields an empty part and is
    // refused.
    const std::size_t end = std::min(p.find('\\', start), p.size());
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == p.size()) break;
    start = end + 1;
  }
  return true;
}

ValueRead read_value(const std::string& exe) {
  ValueRead r;
  try {
    const pf::Result<pf::RegValue> v =
        preg::read_value(pf::registry(), pf::RootKey::current_user, PREFERENCES_KEY, exe);
    if (!v.ok()) {
      // Not found is a definite answer, so the value counts as readable and absent and may be
      // created. Other errors make it unreadable, and edit_token then refuses to change it.
      r.readable = pf::err::not_found(v.error);
      return r;
    }
    r.exists = true;
    r.type = v.value.type;
    if (r.type != preg::type_sz && r.type != preg::type_expand_sz) return r;  // a type the reader refuses
    const std::vector<std::uint8_t>& data = v.value.data;
    // UTF-16 units take two bytes each, so text with an odd length cannot be decoded whole.
    if (data.size() % 2 != 0) {
      r.readable = false;
      return r;
    }
    std::size_t units = data.size() / 2;
    // The one terminating NUL a REG_SZ carries; any other is a NUL inside the text.
    if (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) --units;
    for (std::size_t i = 0; i < units; ++i)
      if (data[2 * i] == 0 && data[2 * i + 1] == 0) {
        r.readable = false;
        return r;
      }
    r.text = pf::utf16::from_le_bytes(data.data(), units * 2, false);
    // Text that does not encode back to the same units (an unpaired
    // surrogate) could never be written back exactly.
    const std::vector<std::uint8_t> again = preg::sz_bytes(r.text);
    // The encoder adds a terminating NUL, hence the extra 2 bytes. For "ab", units is 2, `again`
    // must have 6 bytes and the first 4 are compared. The size test comes first so that the
    // comparison stays inside both buffers.
    if (again.size() != units * 2 + 2 || !std::equal(again.begin(), again.end() - 2, data.begin())) {
      r = ValueRead{};
      r.readable = false;
    }
  } catch (...) {
    // Starts from a fresh record so that an exception halfway leaves no type or text from the
    // unfinished read.
    r = ValueRead{};
    r.readable = false;
  }
  return r;
}

// Returns nullopt when the value cannot be judged, which is different from a state of "absent".
// `detail` is filled just when a state is returned, and keeps the whole text and whether the value
// existed, which edit_token needs for an undo.
std::optional<Json> token_state(const ValueRead& read, Json* detail) {
  if (!read.readable) return std::nullopt;
  if (!read.exists) {
    if (detail) *detail = Json{{"exists", false}, {"text", nullptr}, {"type", nullptr}};
    return absent_state();
  }
  // REG_EXPAND_SZ ends here too, although read_value decodes it: the writer stores REG_SZ and
  // would change the value's type.
  if (read.type != preg::type_sz || code_points(read.text) > MAX_VALUE_CHARS ||
      read.text.find('\0') != std::string::npos)
    return std::nullopt;
  const std::vector<Span> tokens = find_tokens(read.text);
  // With two tokens there is no single state to record and later put back.
  if (tokens.size() > 1) return std::nullopt;
  std::optional<std::string> value;
  if (!tokens.empty()) {
    value = read.text.substr(tokens[0].value_start, tokens[0].end - tokens[0].value_start);
    // edit_token applies the same two limits to its target, so a value recorded here is not
    // refused there for its length or for an "=".
    if (code_points(*value) > MAX_TOKEN_CHARS || value->find('=') != std::string::npos) return std::nullopt;
  }
  if (detail) *detail = Json{{"exists", true}, {"text", read.text}, {"type", read.type}};
  return value ? value_state(*value) : absent_state();
}

// Plans the change without touching the registry; the caller carries out the result. A fresh
// TokenEdit means keep, so the paths that return it unchanged ask for no write.
TokenEdit edit_token(const ValueRead& current, const Json& target, const std::optional<Json>& detail) {
  TokenEdit e;
  auto refuse = [&](std::string why) {
    e.kind = TokenEdit::Kind::refuse;
    e.error = std::move(why);
    return e;
  };
  // Applies the same test as the reader, so an unreadable value, a foreign type or a doubled token
  // stops the edit before any text is built.
  if (!token_state(current)) return refuse("GPU preference unreadable");
  const std::string text = current.exists ? current.text : std::string();
  // A target that is no object, or has no state, becomes null here and is refused on the next
  // line.
  const Json state = target.is_object() ? target.value("state", Json()) : Json();
  if (state != "absent" && state != "value") return refuse("Invalid token state");
  const std::vector<Span> tokens = find_tokens(text);
  std::string next;
  if (state == "value") {
    const Json v = target.value("value", Json());
    if (!v.is_string()) return refuse("Invalid GPU preference token");
    const std::string value = v.get<std::string>();
    // The explicit length 3 makes the NUL part of the forbidden set; as a plain C string the
    // literal would end before it. A ";" inside the value would split the token.
    if (code_points(value) > MAX_TOKEN_CHARS ||
        value.find_first_of(std::string(";=\0", 3)) != std::string::npos)
      return refuse("Invalid GPU preference token");
    next = core::token_text::set(text, tokens.empty() ? std::nullopt : std::optional<Span>(tokens[0]),
                                 "GpuPreference", value);
  } else {
    if (tokens.empty()) return e;  // keep: nothing to cut
    // The separator the apply added goes too: the text it was added to did
    // not end in ";".
    const Json recorded = detail && detail->is_object() ? detail->value("text", Json()) : Json();
    // A recorded "A=1" gives true; "A=1;", an empty text or no recorded text gives false.
    const bool added = recorded.is_string() && !recorded.get<std::string>().empty() &&
                       recorded.get<std::string>().back() != ';';
    next = core::token_text::remove(text, tokens[0], added);
    const bool existed = detail && detail->is_object() && detail->value("exists", Json(true)) == Json(true);
    // When the cut leaves nothing, a record with exists=false leads to deletion of the value. With
    // exists=true, an object without that field, or no record at all, the value stays and is
    // written as an empty string.
    if (next.empty() && detail && !existed) {
      e.kind = TokenEdit::Kind::remove;
      return e;
    }
  }
  // A text that already matches the target stays at keep, so repeating a change causes no registry
  // write.
  if (next != text || !current.exists) {
    e.kind = TokenEdit::Kind::write;
    e.text = std::move(next);
  }
  return e;
}

cj::OwnedResource resource(const std::string& exe) {
  // Throws instead of returning an empty resource, so callers check first: observe() validates the
  // path that apply() uses, and owned_resources() skips invalid keys.
  if (!valid_exe(exe)) throw std::invalid_argument("Invalid executable record");
  // Shared by the read and detail functions, which outlive this call. It holds the detail of the
  // latest read, so detail() is empty before the first read and after one that gave no state.
  auto last_detail = std::make_shared<std::optional<Json>>();
  cj::OwnedResource res;
  res.read = [exe, last_detail]() -> std::optional<Json> {
    Json detail;
    std::optional<Json> state = token_state(read_value(exe), &detail);
    *last_detail = state ? std::optional<Json>(detail) : std::nullopt;
    return state;
  };
  res.detail = [last_detail]() { return *last_detail; };
  res.takes_detail = true;
  res.watch_targets = {cj::WatchTarget::reg(pf::RootKey::current_user, PREFERENCES_KEY, exe)};
  res.write = [exe](const Json& target, const std::optional<Json>& detail) -> cj::WriteResult {
    // Reads the value again at the moment of writing, so the edit starts from the current text and
    // not from the recorded one, which may be out of date for other settings in the same value.
    const TokenEdit edit = edit_token(read_value(exe), target, detail);
    switch (edit.kind) {
      case TokenEdit::Kind::refuse:
        return cj::WriteResult::failed(edit.error);
      case TokenEdit::Kind::keep:
        return cj::WriteResult::done();
      case TokenEdit::Kind::remove: {
        auto key = pf::registry().open_key(pf::RootKey::current_user, PREFERENCES_KEY, preg::key_set_value);
        if (!key.ok()) return cj::WriteResult::failed("GPU preference could not be verified");
        const pf::WinError rc = pf::registry().delete_value(key.value, exe);
        (void)key.value.close();
        // A value that is already gone counts as success, because its absence is the goal.
        if (rc != pf::err::success && !pf::err::not_found(rc))
          return cj::WriteResult::failed("GPU preference could not be verified");
        return cj::WriteResult::done();
      }
      case TokenEdit::Kind::write: {
        const core::WriteOutcome w = core::set_registry_verified(
            pf::RootKey::current_user, PREFERENCES_KEY, exe, core::RegistryValue(edit.text), preg::type_sz);
        if (!w.applied()) return cj::WriteResult::failed("GPU preference could not be verified");
        return cj::WriteResult::done();
      }
    }
    return cj::WriteResult::failed("Invalid token state");
  };
  return res;
}

// Rebuilds the resources from recorded entries, whose keys are executable paths.
cj::ResourceMap owned_resources(const Json& entries) {
  cj::ResourceMap map;
  if (!entries.is_object()) return map;
  for (const auto& [key, row] : entries.items()) {
    (void)row;
    // Skipping an invalid key keeps the remaining entries usable; resource() would throw on it and
    // lose the whole map.
    if (valid_exe(key)) map.emplace(key, resource(key));
  }
  return map;
}

// apply() passes its resource along itself, but restore() gives the journal just the owner name,
// so the link from recorded paths to registry values comes from this hook.
void register_feature_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = [](const Json& entries) { return owned_resources(entries); };
  fj::register_owner(OWNER, std::move(hooks));
}

void to_json(Json& j, const Observation& o) {
  j = Json{{"ok", o.ok}, {"can_apply", o.can_apply}};
  if (o.ok) {
    j["observation_id"] = o.observation_id;
    j["game"] = o.game;
  }
  // A non-empty error replaces the standard text of `why`.
  j["message"] = o.error.empty() ? std::string(message(o.why)) : o.error;
}

void to_json(Json& j, const Answer& a) {
  j = Json{{"ok", a.ok}};
  // The one refusal that also carries a machine-readable reason. An answer made from plain text
  // has no `why` and does not match.
  if (a.why == Why::not_admitted) j["reason"] = "not_admitted";
  j["message"] = a.why ? std::string(message(*a.why)) : a.text;
}

Observation observe(const Json& pid_in, const Json& created) {
  std::uint64_t mine = 0;
  {
    // The lock covers this block alone, so other changes are not held up during the roughly 1.5
    // seconds of sampling.
    std::lock_guard admission(core::changegate::LOCK);
    // Dropping the earlier observation at once means that a check that fails leaves nothing of the
    // old result to apply.
    g_held.reset();
    mine = ++g_counter;
  }
  try {
    if (!pid_in.is_number_integer() || pid_in.is_boolean() || !is_laptop())
      return failed(Why::laptop_required);
    // The JSON library stores signed and unsigned integers apart, so each gets its own range test.
    // It has to precede the conversion, which would cut 4294967297 down to pid 1.
    if (pid_in.is_number_unsigned()
            ? pid_in.get<std::uint64_t>() > 0xFFFFFFFFull
            : pid_in.get<std::int64_t>() < 0 || pid_in.get<std::int64_t>() > 0xFFFFFFFFll)
      return failed(Why::not_identified);
    const auto pid = pid_in.get<std::uint32_t>();
    const Json first = identify(pid);
    const Json path = first["path"];
    // `created` is the start time the caller saw, so a reused pid fails here. Requiring a number
    // stops a null from matching a missing create_time. The path is validated before admitted()
    // uses it.
    if (first["create_time"] != created || !created.is_number() || !path.is_string() ||
        !valid_exe(path.get<std::string>()) || !admitted(path.get<std::string>()))
      return failed(Why::not_identified);
    const gpu_path::Topology topology = gpu_path::read_topology();
    if (!sampled_integrated(pid, topology)) return failed(Why::not_observed);
    // Checked again after sampling, so that the three samples belong to one process and one set of
    // adapters.
    const Json again = identify(pid);
    if (again != first || gpu_path::read_topology().adapters != topology.adapters)
      return failed(Why::changed_during_check);

    std::lock_guard admission(core::changegate::LOCK);
    // Another check may have begun while the lock was free. Without this test a slower, older
    // check could overwrite the newer result.
    if (g_counter != mine) return failed(Why::superseded);
    const std::string id = pf::random().hex(16);
    // 16 random bytes make 32 hexadecimal digits; a result of another length is not used as an id.
    if (id.size() != 32) return failed(Why::not_observed, "The random source failed");
    g_held = Held{id, first, monotonic_s(), topology.adapters};
    Observation o;
    o.ok = o.can_apply = true;
    o.observation_id = id;
    o.game = wp::filename(path.get<std::string>());
    o.why = Why::observed;
    core::log_hook::emit(core::log_hook::Level::info, kLogger,
                         "GPU check: integrated-only 3D activity observed for " + o.game);
    return o;
  } catch (const std::exception& e) {
    return failed(Why::not_observed, e.what());
  } catch (...) {
    return failed(Why::not_observed, "Unknown error");
  }
}

Answer apply(const Json& confirmed, const Json& observation_id) {
  try {
    // Held to the end of the function, so no observe() or restore() can come between the checks
    // and the change.
    std::lock_guard admission(core::changegate::LOCK);
    // Takes the JSON value true alone; the number 1 or the text "true" does not confirm.
    if (confirmed != Json(true)) return answer(false, Why::confirm_first);
    bool allowed = false;
    try {
      allowed = core::changegate::new_mutations_allowed();
    } catch (const std::exception&) {
      allowed = false;
    }
    if (!allowed) return answer(false, Why::not_admitted);
    if (!g_held || !observation_id.is_string() || observation_id.get<std::string>() != g_held->id ||
        !core::is_admin())
      return answer(false, Why::check_again);
    const double age = monotonic_s() - g_held->taken_at;
    if (!(age >= 0 && age <= OBSERVATION_MAX_AGE_S)) return answer(false, Why::check_again);
    const Held held = *g_held;
    const std::string exe = held.identity["path"].get<std::string>();
    bool same = false;
    try {
      // Repeats the checks of observe() except the sampling, so the same process must still be
      // running. An exception here counts as a changed state.
      same = identify(held.identity["pid"].get<std::uint32_t>()) == held.identity && is_laptop() &&
             admitted(exe) && gpu_path::read_topology().adapters == held.adapters;
    } catch (const std::exception&) {
      same = false;
    }
    if (!same) return answer(false, Why::state_changed);
    cj::ResourceMap extra;
    // On a first change the journal has no entry for this path yet, so its resource is handed over
    // explicitly.
    extra.emplace(exe, resource(exe));
    std::optional<cj::Journal> record;
    try {
      record.emplace(fj::journal(OWNER, true, extra));
    } catch (const std::exception& e) {
      return answer_text(false, e.what());
    }
    // The observation is spent before the change is tried, so it allows one attempt even if that
    // fails. The refusals above leave it in place.
    g_held.reset();
    const cj::ChangeResult r = record->change(exe, value_state(HIGH_PERFORMANCE));
    if (!r.ok) return answer_text(false, r.message);
    core::log_hook::emit(core::log_hook::Level::info, kLogger,
                         "GPU preference: high performance saved for " + wp::filename(exe));
    return answer(true, Why::saved);
  } catch (const std::exception& e) {
    return answer_text(false, e.what());
  } catch (...) {
    return answer_text(false, "Unknown error");
  }
}

Answer restore() {
  try {
    std::lock_guard admission(core::changegate::LOCK);
    // Does not ask whether new changes are allowed, so saved preferences can be restored while
    // apply() is refused.
    if (!core::is_admin()) return answer(false, Why::admin_required);
    // An empty optional means the record's presence is unknown; it does not equal false, so the
    // restore is still tried.
    if (fj::has_record(OWNER) == std::optional<bool>(false)) return answer(true, Why::nothing_to_restore);
    const fj::FeatureRestoreReport report = fj::restore(OWNER);
    const std::string sentence = fj::summary(report, std::string(message(Why::restored)),
                                             std::string(message(Why::nothing_to_restore)));
    // An incomplete restore gives ok = false, with the summary as its text.
    return answer_text(report.complete, sentence);
  } catch (const std::exception& e) {
    return answer_text(false, e.what());
  } catch (...) {
    return answer_text(false, "Unknown error");
  }
}

void reset_for_testing() {
  std::lock_guard admission(core::changegate::LOCK);
  g_held.reset();
  // A check still sampling holds a number of at least 1, so it no longer matches and ends as
  // superseded unless a newer check has taken the same number.
  g_counter = 0;
}

}  // namespace tavrin::gpu::gpu_preference
