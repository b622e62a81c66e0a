// The game library's store: the file, its load and coercion, the set-aside of
// an unusable file, the save, the status record, and the identity rules
// (normalisation, lookup, resolution and merging of entries, launcher rows,
// target choice tokens).
#include "game/game_library.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/file_commit.h"
#include "core/json_values.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/set_aside.h"
#include "core/text.h"
#include "game/game_helpers.h"
#include "game/game_library_store.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_library {

// Guards the state behind gl_state. The public functions that touch the store take it first; those
// in the store namespace take none, so their callers have to hold it, as store_status does around
// store::load.
LibraryLock LOCK("game_library._LOCK");

namespace {

namespace pf = platform;
using core::log_hook::Level;

constexpr const char* kNoFileReason =
    "no library file yet \xE2\x80\x94 nothing has been detected on this machine, or the library has never "
    "been "
    "saved";
// The longest stored schema value a reason quotes.
constexpr std::size_t kMaxQuotedSchema = 120;

// What is held between calls. An absent document means not loaded yet: store::load fills it on
// demand and gl_unload brings that state back. The override path outlives an unload.
struct LibraryState {
  std::optional<Json> document;
  LibraryStoreStatus status;
  std::optional<std::string> override_path;
  // An unusable file that could not be set aside stands at the store path:
  // it is never written over.
  bool keep_unusable_file = false;
};

LibraryState& gl_state() {
  static LibraryState state;
  return state;
}

bool gl_ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a shorter s and substr
  // would then throw, as for "a" against ".exe".
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Case folding as names are compared; ASCII lower case where the text cannot
// be folded (it is not UTF-8), which keeps every letter a key can hold.
std::string gl_fold(std::string_view s) {
  try {
    if (std::optional<std::string> folded = core::text::casefold(s)) return std::move(*folded);
  } catch (...) {
  }
  return core::text::lower(s);
}

Json gl_empty_document() { return Json{{"schema", SCHEMA}, {"games", Json::array()}}; }

std::string gl_store_path(const LibraryState& st) {
  if (st.override_path) return *st.override_path;
  return pf::winpath::join(core::paths::data_dir(), STORE_FILENAME);
}

// "<kind>: <message>" of a caught failure.
std::string gl_failure_text(const std::exception_ptr& failure) {
  // Rethrown so that the handlers can pick a prefix by type. Their order matters:
  // std::invalid_argument is itself a std::exception, so the general handler has to stay after it.
  // save relies on this to report a failed dump as a ValueError.
  try {
    std::rethrow_exception(failure);
  } catch (const core::OsError& e) {
    return std::string("OSError: ") + e.what();
  } catch (const core::PermissionDenied& e) {
    return std::string("PermissionError: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (...) {
    return "RuntimeError: unknown error";
  }
}

// "<kind>: <message>" of a failed parse; a non-finite constant is named.
std::string gl_parse_failure(const core::JsonReadResult& read, std::string_view text) {
  if (read.reason == core::json_reason::non_finite_number) {
    // The offset is clamped to the text's length, since substr throws for a start beyond the end.
    // If none of the three literals stands at that place, the parser's own message is used.
    const std::string_view at = text.substr(std::min(read.offset, text.size()));
    for (std::string_view literal : {"NaN", "Infinity", "-Infinity"})
      if (at.substr(0, literal.size()) == literal)
        return "ValueError: non-finite JSON constant: " + std::string(literal);
    return "ValueError: " + read.message;
  }
  if (read.reason == core::json_reason::invalid_utf8) return "UnicodeDecodeError: " + read.message;
  if (read.reason == core::json_reason::too_large) return "ValueError: " + read.message;
  return "JSONDecodeError: " + read.message;
}

// A stored value as a reason quotes it: its compact JSON text, cut short.
std::string gl_schema_literal(const Json* value) {
  if (!value) return "null";
  const core::JsonWriteResult text = core::dump_json(*value, core::JsonWriteOptions::compact_form());
  std::string out = text.ok ? text.text : std::string("?");
  if (out.size() > kMaxQuotedSchema) out = out.substr(0, kMaxQuotedSchema) + "...";
  return out;
}

// Accepts 1 in any of its stored number forms, so 1 and 1.0 pass while true and the text "1" do
// not.
bool gl_schema_is_one(const Json* schema) {
  if (!schema) return false;
  if (schema->is_number_unsigned()) return schema->get<std::uint64_t>() == 1;
  if (schema->is_number_integer()) return schema->get<std::int64_t>() == 1;
  if (schema->is_number_float()) return schema->get<double>() == 1.0;
  return false;
}

bool gl_text(const Json& v) { return v.is_string(); }
bool gl_nonempty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }
bool gl_nonblank_text(const Json& v) {
  return v.is_string() && !core::text::trim_view(v.get_ref<const std::string&>()).empty();
}
bool gl_valid_text(const Json& v) {
  return v.is_string() && pf::utf16::valid_utf8(v.get_ref<const std::string&>());
}

// A stored time: a finite number (never a truth value) as a real number;
// anything else, a number too large for one included, null.
Json gl_time(const Json& v) {
  if (!v.is_number()) return nullptr;
  const double d = v.get<double>();
  return std::isfinite(d) ? Json(d) : Json();
}

// A whole number of 0 or more (never a truth value or a real number).
std::optional<std::uint64_t> gl_whole(const Json& v) {
  // The unsigned form is read first because is_number_integer holds for it too, and a value above
  // the signed maximum would turn negative as int64. So 3 gives 3, while -1, 3.0 and true give
  // nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

Json gl_count_json(std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Json(static_cast<std::int64_t>(n));
  return Json(n);
}

// Adds without wrapping. The test takes b off the limit because a + b itself could overflow: with
// a at the maximum and b = 1, the maximum is returned.
std::uint64_t gl_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A stored row with all sixteen fields in order, or none for a row that is no
// map or has no usable key.
std::optional<Json> gl_coerce_entry(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  const auto key = row.find("key");
  if (key == row.end() || !gl_nonblank_text(*key)) return std::nullopt;
  // Hands out one shared null for a missing field, so absent and null read alike below. It returns
  // a reference and not a copy, which the evidence loop needs: its begin and end must come from
  // the same object.
  const auto field = [&row](const char* name) -> const Json& {
    static const Json none;
    const auto it = row.find(name);
    return it == row.end() ? none : *it;
  };
  Json e = Json::object();
  e["key"] = *key;
  Json aliases = Json::array();
  if (field("aliases").is_array())
    for (const Json& a : field("aliases"))
      if (gl_nonempty_text(a)) aliases.push_back(a);
  // The key has to be among the aliases, because lookup searches those and not the key field. Key
  // "doom" with aliases ["doom 2016"] becomes ["doom", "doom 2016"].
  if (std::find(aliases.begin(), aliases.end(), *key) == aliases.end()) aliases.insert(aliases.begin(), *key);
  e["aliases"] = std::move(aliases);
  e["exe_key"] = gl_text(field("exe_key")) ? field("exe_key") : Json();
  e["name"] = gl_text(field("name")) ? field("name") : Json();
  e["name_is_derived"] = core::truthy(field("name_is_derived"));
  e["exe"] = gl_text(field("exe")) ? field("exe") : Json();
  e["exe_path"] = gl_text(field("exe_path")) ? field("exe_path") : Json();
  e["first_seen"] = gl_time(field("first_seen"));
  e["last_played"] = gl_time(field("last_played"));
  const std::optional<std::uint64_t> count = gl_whole(field("session_count"));
  e["session_count"] = gl_count_json(count.value_or(0));
  e["hidden"] = core::truthy(field("hidden"));
  e["manually_added"] = field("manually_added").is_boolean() && field("manually_added").get<bool>();
  Json evidence = Json::object();
  if (field("evidence").is_object())
    for (auto it = field("evidence").begin(); it != field("evidence").end(); ++it)
      if (const std::optional<std::uint64_t> n = gl_whole(it.value())) evidence[it.key()] = gl_count_json(*n);
  e["evidence"] = std::move(evidence);
  e["config_preset"] = store::coerce_config_preset(field("config_preset"));
  e["target_fps"] = store::coerce_target(field("target_fps"));
  e["target_fps_updated_at"] = gl_time(field("target_fps_updated_at"));
  return e;
}

std::size_t gl_hide_helper_entries(Json& entries) {
  std::size_t changed = 0;
  for (Json& e : entries) {
    if (core::truthy(e["hidden"]) || !store::helper_entry(e)) continue;
    e["hidden"] = true;
    ++changed;
  }
  return changed;
}

// Ends a failed load in a usable state: the empty document is installed before the set-aside is
// tried, so store::load has one to return even if that throws. It expects gl_load to have reset
// the status, as old set-aside results are not cleared here.
void gl_degrade(LibraryState& st, const std::string& path, const std::string& reason) {
  store::log(Level::warning, "game_library: " + reason + " \xE2\x80\x94 starting from an empty library");
  st.document = gl_empty_document();
  LibraryStoreStatus& s = st.status;
  s.state = LoadState::unusable;
  s.ok = false;
  s.degraded = true;
  s.reason = reason;
  s.games = 0;
  s.dropped_rows = 0;
  try {
    s.sidelined_to = core::file_commit::set_aside_unreadable(path);
  } catch (...) {
    const std::string error = gl_failure_text(std::current_exception());
    store::log(Level::warning, "game_library: could not set the unusable file aside: " + error);
    s.sideline_error = error;
    st.keep_unusable_file = true;
  }
}

// Reads the store in stages: attributes, bytes, JSON, schema, games list, rows. An unusable file
// ends in gl_degrade, while a bad row costs that row alone. Each return leaves a document in
// place, which store::load dereferences without a check.
void gl_load(LibraryState& st) {
  const std::string path = gl_store_path(st);
  st.status = LibraryStoreStatus{};
  st.status.path = path;
  st.keep_unusable_file = false;
  const auto attributes = pf::files().get_file_attributes(path);
  // Just not-found means that there is no library yet. Other attribute errors fall through to the
  // read, whose failure degrades the store.
  if (!attributes.ok() && pf::err::not_found(attributes.error)) {
    st.document = gl_empty_document();
    st.status.reason = kNoFileReason;
    return;
  }
  std::string bytes;
  try {
    bytes =
        core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt, MAX_FILE_BYTES);
  } catch (...) {
    gl_degrade(st, path,
               "the library file could not be read (" + gl_failure_text(std::current_exception()) + ")");
    return;
  }
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_FILE_BYTES;
  options.allow_duplicate_keys = true;  // the last value of a doubled key wins
  options.overflow_as_infinity = true;  // a number too large reads as such, not as a NaN literal
  const core::JsonReadResult read = core::parse_json(bytes, doc, options);
  if (!read.ok) {
    gl_degrade(st, path, "the library file could not be read (" + gl_parse_failure(read, bytes) + ")");
    return;
  }
  if (!doc.is_object()) {
    gl_degrade(st, path, "the library file does not contain a JSON object");
    return;
  }
  const auto schema = doc.find("schema");
  const Json* schema_value = schema == doc.end() ? nullptr : &*schema;
  if (!gl_schema_is_one(schema_value)) {
    gl_degrade(st, path,
               "the library file has schema " + gl_schema_literal(schema_value) +
                   "; this build understands schema " + std::to_string(SCHEMA));
    return;
  }
  const auto rows = doc.find("games");
  if (rows == doc.end() || !rows->is_array()) {
    gl_degrade(st, path, "the library file has no 'games' list");
    return;
  }
  Json entries = Json::array();
  std::int64_t dropped = 0;
  // Ten rows with two unusable ones leave 8 entries and a dropped count of 2, which sets the
  // rows_dropped state and degraded.
  for (const Json& row : *rows) {
    if (std::optional<Json> e = gl_coerce_entry(row))
      entries.push_back(std::move(*e));
    else
      ++dropped;
  }
  if (const std::size_t hidden = gl_hide_helper_entries(entries))
    store::log(Level::info, "game_library: " + std::to_string(hidden) + " launcher/helper entr" +
                                (hidden == 1 ? "y" : "ies") + " hidden on load");
  LibraryStoreStatus& s = st.status;
  s.state = dropped ? LoadState::rows_dropped : LoadState::loaded;
  s.degraded = dropped > 0;
  s.games = static_cast<std::int64_t>(entries.size());
  s.dropped_rows = dropped;
  s.reason = dropped
                 ? std::to_string(dropped) + " unreadable row(s) were skipped; the rest of the library loaded"
                 : std::string("library loaded");
  // Built from the coerced rows alone, so loaded rows have the full set of fields; rows made by
  // gl_new_entry start with fewer.
  st.document = Json{{"schema", SCHEMA}, {"games", std::move(entries)}};
}

void gl_unload(LibraryState& st) {
  st.document.reset();
  st.status = LibraryStoreStatus{};
  st.keep_unusable_file = false;
}

// The two answers of a walk over the entries: the first whose executable key
// is `exe_key`, the first whose aliases hold `name_key`.
std::pair<std::optional<std::size_t>, std::optional<std::size_t>> gl_find(
    const Json& entries, const std::optional<std::string>& name_key,
    const std::optional<std::string>& exe_key) {
  // The two searches share one walk but are independent, so they may end on different rows, on the
  // same one or on none. Each keeps its first hit; with one key absent the walk runs to the end.
  std::optional<std::size_t> by_exe, by_name;
  for (std::size_t i = 0; i < entries.size() && !(by_exe && by_name); ++i) {
    const Json& e = entries[i];
    if (exe_key && !by_exe) {
      const auto k = e.find("exe_key");
      if (k != e.end() && k->is_string() && k->get_ref<const std::string&>() == *exe_key) by_exe = i;
    }
    if (name_key && !by_name) {
      const auto a = e.find("aliases");
      if (a != e.end() && a->is_array() && std::find(a->begin(), a->end(), *name_key) != a->end())
        by_name = i;
    }
  }
  return {by_exe, by_name};
}

// The row starts without aliases, which resolve_or_create adds right after. The target fields and
// manually_added are left out, so readers must cope with their absence, as gl_at does.
Json gl_new_entry(const std::optional<std::string>& key) {
  Json e = Json::object();
  e["key"] = key ? Json(*key) : Json();
  e["aliases"] = Json::array();
  e["exe_key"] = nullptr;
  e["name"] = nullptr;
  e["name_is_derived"] = true;
  e["exe"] = nullptr;
  e["exe_path"] = nullptr;
  e["first_seen"] = nullptr;
  e["last_played"] = nullptr;
  e["session_count"] = 0;
  e["hidden"] = false;
  e["evidence"] = Json::object();
  e["config_preset"] = nullptr;
  return e;
}

bool gl_has(const Json& e, const char* name) {
  const auto it = e.find(name);
  return it != e.end() && !it->is_null();
}

// Reads a member without inserting it, whereas the non-const operator[] would add a null one to
// the row.
const Json& gl_at(const Json& e, const char* name) {
  static const Json none;
  const auto it = e.find(name);
  return it == e.end() ? none : *it;
}

bool gl_supplied_name(const Json& e) {
  const auto it = e.find("name_is_derived");
  return it != e.end() && !core::truthy(*it);  // a missing flag counts as derived
}

// The newer explicit choice wins (a legacy target without a time ranks 0),
// then a supplied name over a derived one; on a full tie the row found by the
// executable keeps its own. A newer clear beats an older target.
void gl_merge_target_choice(Json& dst, const Json& src) {
  // One row's claim. Ranks compare the time first and the supplied name second: (200, false) beats
  // (100, true), and (0, true) beats (0, false).
  struct Candidate {
    std::optional<double> time;
    bool supplied = false;
    Json target;
    std::pair<double, bool> rank() const { return {time.value_or(0.0), supplied}; }
  };
  const auto candidate = [](const Json& e) -> std::optional<Candidate> {
    Candidate c{store::target_choice_time(e), gl_supplied_name(e),
                store::coerce_target(gl_at(e, "target_fps"))};
    // No time and no target means that nothing was chosen. A null target with a time stays a
    // candidate, because it records a deliberate clear.
    if (!c.time && c.target.is_null()) return std::nullopt;
    return c;
  };
  const std::optional<Candidate> d = candidate(dst), s = candidate(src);
  if (!d && !s) return;
  // The comparison is strict, so equal ranks leave dst's choice. With 60 set at time 100 in dst
  // and a clear at time 200 in src, src wins and the merged target is null.
  const Candidate winner = !d ? *s : !s ? *d : (s->rank() > d->rank() ? *s : *d);
  dst["target_fps"] = winner.target;
  dst["target_fps_updated_at"] = winner.time ? Json(*winner.time) : Json();
}

// Folds src into dst and leaves src as it is; the caller removes that row. Both may be elements of
// one array, as in resolve_or_create, so nothing in here may add or remove rows.
void gl_merge(Json& dst, const Json& src) {
  // The target goes first: its tie-break reads dst's name_is_derived, which the name step further
  // down may set to false.
  gl_merge_target_choice(dst, src);
  Json& aliases = dst["aliases"];
  if (!aliases.is_array()) aliases = Json::array();
  for (const Json& a : gl_at(src, "aliases"))
    if (a.is_string() && std::find(aliases.begin(), aliases.end(), a) == aliases.end()) aliases.push_back(a);
  // The merged row spans both histories, with the earlier first_seen and the later last_played.
  // First seen at 80 here and 50 there gives 50, and a time that is no number loses to one that
  // is.
  const Json& first_src = gl_at(src, "first_seen");
  const Json& first_dst = gl_at(dst, "first_seen");
  if (first_src.is_number() && (!first_dst.is_number() || first_src.get<double>() < first_dst.get<double>()))
    dst["first_seen"] = first_src;
  const Json& last_src = gl_at(src, "last_played");
  const Json& last_dst = gl_at(dst, "last_played");
  if (last_src.is_number() && (!last_dst.is_number() || last_src.get<double>() > last_dst.get<double>()))
    dst["last_played"] = last_src;
  dst["session_count"] = gl_count_json(gl_add(gl_whole(gl_at(dst, "session_count")).value_or(0),
                                              gl_whole(gl_at(src, "session_count")).value_or(0)));
  // dst keeps what it has and gets its gaps filled. The gl_has test on src is also needed because
  // operator[] on a const object requires the member to exist.
  for (const char* name : {"exe_key", "exe", "exe_path"})
    if (!gl_has(dst, name) && gl_has(src, name)) dst[name] = src[name];
  // A supplied name outranks a derived one. Of two supplied names dst's stays.
  if (core::truthy(gl_at(dst, "name_is_derived")) && gl_supplied_name(src) &&
      gl_nonempty_text(gl_at(src, "name"))) {
    dst["name"] = src["name"];
    dst["name_is_derived"] = false;
  }
  Json& evidence = dst["evidence"];
  if (!evidence.is_object()) evidence = Json::object();
  const Json& from = gl_at(src, "evidence");
  if (from.is_object()) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      // Evidence takes the larger count where sessions are added up: 3 here and 5 there give 5. A
      // name known to src alone counts as 0 in dst and so carries over.
      const std::uint64_t theirs = gl_whole(it.value()).value_or(0);
      const auto mine = evidence.find(it.key());
      const std::uint64_t ours = mine == evidence.end() ? 0 : gl_whole(*mine).value_or(0);
      evidence[it.key()] = gl_count_json(std::max(ours, theirs));
    }
  }
  dst["hidden"] = core::truthy(gl_at(dst, "hidden")) || core::truthy(gl_at(src, "hidden"));
  if (!gl_has(dst, "config_preset") && gl_has(src, "config_preset"))
    dst["config_preset"] = src["config_preset"];
}

void gl_add_alias(Json& e, const std::optional<std::string>& key) {
  if (!key) return;
  Json& aliases = e["aliases"];
  if (!aliases.is_array()) aliases = Json::array();
  if (std::find(aliases.begin(), aliases.end(), *key) == aliases.end()) aliases.push_back(*key);
}

}  // namespace

// write_ok is null while it holds no value, which is not the same as false, a failed save. The
// set-aside fields appear for an unusable file alone.
void to_json(Json& j, const LibraryStoreStatus& s) {
  j = Json::object();
  j["ok"] = s.ok;
  j["degraded"] = s.degraded;
  j["path"] = s.path;
  j["write_ok"] = s.write_ok ? Json(*s.write_ok) : Json();
  j["reason"] = s.reason;
  j["games"] = s.games;
  j["dropped_rows"] = s.dropped_rows;
  if (s.state == LoadState::unusable) {
    j["sidelined_to"] = s.sidelined_to ? Json(*s.sidelined_to) : Json();
    j["sideline_error"] = s.sideline_error ? Json(*s.sideline_error) : Json();
  }
  if (s.write_error) j["write_error"] = *s.write_error;
}

std::string store_path() {
  std::lock_guard hold(LOCK);
  return gl_store_path(gl_state());
}

// An absent or empty path returns to the default in the data folder. The file is not read here:
// the old document is dropped with its unsaved changes, and the next load opens the new path.
std::string set_store_path(std::optional<std::string_view> path) {
  std::lock_guard hold(LOCK);
  LibraryState& st = gl_state();
  if (!path || path->empty())
    st.override_path.reset();
  else
    st.override_path = core::safe_write::absolute_path(*path);
  gl_unload(st);
  return gl_store_path(st);
}

LibraryStoreStatus reload() {
  std::lock_guard hold(LOCK);
  LibraryState& st = gl_state();
  gl_unload(st);
  gl_load(st);
  return st.status;
}

LibraryStoreStatus store_status() {
  std::lock_guard hold(LOCK);
  store::load();
  return gl_state().status;
}

// Makes the key by which names and executables are matched. Folding comes first since the later
// tests expect lower case; then one ".exe" and at most one shipping suffix are cut, and runs of
// other characters become single spaces. "Half-Life_2.EXE" ends as "half life 2".
std::optional<std::string> normalize(std::string_view text) {
  const std::string_view trimmed = core::text::trim_view(text);
  if (trimmed.empty()) return std::nullopt;
  std::string folded = gl_fold(trimmed);
  if (gl_ends_with(folded, ".exe")) folded.resize(folded.size() - 4);
  for (std::string_view suffix : SHIPPING_SUFFIXES) {
    if (gl_ends_with(folded, suffix)) {
      folded.resize(folded.size() - suffix.size());
      break;
    }
  }
  std::string out;
  out.reserve(folded.size());
  // A gap is just noted, and written when the next kept character arrives, so the key has no blank
  // at either end. Characters outside a-z and 0-9 count as gaps, so a text of nothing else gives
  // no key.
  bool gap = false;
  for (const char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += ' ';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Keeps the letter case for display. The suffix tests run on a lower-cased copy and the cuts on
// the original, which needs lower to keep the byte length. "My__Cool-Game.exe" becomes "My Cool
// Game".
std::optional<std::string> display_from_exe(std::string_view exe_name) {
  if (exe_name.empty()) return std::nullopt;
  std::string name = core::text::trim(game_helpers::last_component(exe_name));
  if (gl_ends_with(core::text::lower(name), ".exe")) name.resize(name.size() - 4);
  const std::string lowered = core::text::lower(name);
  for (std::string_view suffix : SHIPPING_SUFFIXES) {
    if (gl_ends_with(lowered, suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' || name[i] == '-') {
      out += ' ';
      while (i + 1 < name.size() && (name[i + 1] == '_' || name[i + 1] == '-')) ++i;
    } else {
      out += name[i];
    }
  }
  out = core::text::trim(out);
  if (out.empty()) return std::nullopt;
  return out;
}

Json gate_requirements_json() {
  return Json{{"episodes", GATE_REQUIREMENTS.episodes},
              {"sessions", GATE_REQUIREMENTS.sessions},
              {"max_session_share", GATE_REQUIREMENTS.max_session_share}};
}

namespace store {

void log(Level level, std::string message) {
  core::log_hook::emit(level, "game_library", std::move(message));
}

double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// Loads on first use. The reference points into the shared state and dangles once set_store_path
// or reload drops the document, so it should not be kept after LOCK is released.
Json& load() {
  LibraryState& st = gl_state();
  if (!st.document) gl_load(st);
  return *st.document;
}

LibraryStoreStatus& status() {
  load();
  return gl_state().status;
}

// A failed write returns false and is recorded in the status instead of being thrown. The document
// in memory stays as it is, so a later save can try again.
bool save() {
  LibraryState& st = gl_state();
  Json& document = load();
  LibraryStoreStatus& s = st.status;
  s.games = static_cast<std::int64_t>(document["games"].size());
  try {
    // Protects a file that gl_degrade could not move. Each save looks again: once the file is gone
    // the flag is cleared and writing goes on, while an error other than not-found counts as still
    // there.
    if (st.keep_unusable_file) {
      const auto attributes = pf::files().get_file_attributes(s.path);
      if (attributes.ok() || !pf::err::not_found(attributes.error))
        throw core::OsError(183, s.path,
                            "the unreadable library file could not be set aside and is still in place, so it "
                            "is never written over");
      st.keep_unusable_file = false;
    }
    core::JsonWriteOptions options;
    options.indent = 2;
    options.allow_nan = false;
    // The text is made in full before the file is touched, so a document that cannot be dumped
    // leaves the stored file as it was.
    const core::JsonWriteResult text = core::dump_json(document, options);
    if (!text.ok) throw std::invalid_argument(text.message.empty() ? text.reason : text.message);
    core::safe_write::atomic(
        s.path, [&text](core::safe_write::Stream& out) { out.write(text.text); }, "w", "utf-8", false,
        core::safe_write::Fsync::on);
  } catch (...) {
    const std::string error = gl_failure_text(std::current_exception());
    log(Level::warning, "game_library: save failed: " + error);
    s.write_ok = false;
    s.write_error = error;
    return false;
  }
  s.write_ok = true;
  s.write_error.reset();
  return true;
}

// Two keys are tried so that paths and titles both work. "D:\Games\Doom.exe" can match by its last
// part, "doom"; the title "Day/Night" can match as "day night", where the last part alone would
// give "night". The first row in list order holding either key wins.
std::optional<std::size_t> lookup(const Json& entries, std::string_view game) {
  const std::optional<std::string> base = normalize(game_helpers::last_component(game));
  const std::optional<std::string> whole = normalize(game);
  if (!base && !whole) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& aliases = gl_at(entries[i], "aliases");
    if (!aliases.is_array()) continue;
    for (const Json& a : aliases) {
      if (!a.is_string()) continue;
      const std::string& text = a.get_ref<const std::string&>();
      if ((base && text == *base) || (whole && text == *whole)) return i;
    }
  }
  return std::nullopt;
}

// Changes the list in memory and leaves saving to the caller. The returned index holds until rows
// are next added or removed.
Resolved resolve_or_create(std::optional<std::string_view> game_name,
                           std::optional<std::string_view> exe_path) {
  Json& entries = games();
  if (game_name && game_name->empty()) game_name.reset();
  if (exe_path && exe_path->empty()) exe_path.reset();
  std::optional<std::string> exe_name;
  if (exe_path) {
    std::string last(game_helpers::last_component(*exe_path));
    if (!last.empty()) exe_name = std::move(last);
  }
  const std::optional<std::string> name_key = game_name ? normalize(*game_name) : std::nullopt;
  std::optional<std::string> exe_key = exe_name ? normalize(*exe_name) : std::nullopt;
  // Without a usable path, a name such as "doom.exe" serves as the executable too, so the row can
  // be found by exe_key.
  if (!exe_key && game_name && gl_ends_with(gl_fold(*game_name), ".exe")) exe_key = normalize(*game_name);

  const auto [by_exe, by_name] = gl_find(entries, name_key, exe_key);
  Resolved r;
  // The executable outranks the name: the row it finds survives, and a different row found by name
  // is folded into it and removed.
  if (by_exe) {
    r.index = *by_exe;
    if (by_name && *by_name != *by_exe) {
      // The launch proves the two rows are one game.
      gl_merge(entries[*by_exe], entries[*by_name]);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*by_name));
      // Erasing moves later rows down by one. With the name row at 1 and the executable row at 3,
      // the survivor now stands at 2.
      if (*by_name < *by_exe) --r.index;
    }
  } else if (by_name) {
    r.index = *by_name;
  } else {
    entries.push_back(gl_new_entry(exe_key ? exe_key : name_key));
    r.index = entries.size() - 1;
    r.created = true;
  }
  // Taken after the erase and push_back, which can move rows and leave an earlier reference
  // dangling.
  Json& e = entries[r.index];
  gl_add_alias(e, name_key);
  gl_add_alias(e, exe_key);
  if (exe_key) e["exe_key"] = *exe_key;
  if (exe_name) e["exe"] = *exe_name;
  if (exe_path) e["exe_path"] = std::string(*exe_path);

  const std::string supplied = game_name ? core::text::trim(*game_name) : std::string();
  // A real title replaces the stored name, even one supplied earlier. A text ending in ".exe"
  // counts as a file name and not as a title.
  if (!supplied.empty() && !gl_ends_with(core::text::lower(supplied), ".exe")) {
    e["name"] = supplied;
    e["name_is_derived"] = false;
  } else if (!gl_nonempty_text(gl_at(e, "name")) || core::truthy(gl_at(e, "name_is_derived"))) {
    // Reached when the stored name is empty or derived, so a supplied one is not overwritten. A
    // path ending in my_game.exe without a title gives "my game", marked as derived.
    const std::optional<std::string> derived =
        display_from_exe(!supplied.empty() ? supplied : exe_name.value_or(""));
    if (derived) {
      e["name"] = *derived;
      e["name_is_derived"] = true;
    }
  }
  return r;
}

// True for a row that stands for a launcher itself. Once the file is a known launcher, a derived
// name settles it; a supplied name keeps the row unless it normalises to the executable's own key.
// For steam.exe, "Steam" makes a helper and "My Game" does not.
bool helper_entry(const Json& entry) {
  const Json& exe = gl_at(entry, "exe");
  std::string file(game_helpers::last_component(exe.is_string() ? exe.get_ref<const std::string&>() : ""));
  if (file.empty()) {
    const Json& path = gl_at(entry, "exe_path");
    file =
        std::string(game_helpers::last_component(path.is_string() ? path.get_ref<const std::string&>() : ""));
  }
  if (file.empty() || !game_helpers::is_launcher_exe(file)) return false;
  if (core::truthy(gl_at(entry, "name_is_derived"))) return true;
  std::optional<std::string> exe_key;
  if (gl_nonempty_text(gl_at(entry, "exe_key"))) {
    exe_key = gl_at(entry, "exe_key").get<std::string>();
  } else {
    // The last dot is the one to cut at, as names may hold more: battle.net.exe gives "battle.net"
    // and then the key "battle net".
    const std::size_t dot = file.rfind('.');
    exe_key = normalize(dot == std::string::npos ? file : file.substr(0, dot));
  }
  if (!exe_key || exe_key->empty()) return false;
  const Json& name = gl_at(entry, "name");
  const std::optional<std::string> name_key =
      name.is_string() ? normalize(name.get_ref<const std::string&>()) : std::nullopt;
  return name_key && *name_key == *exe_key;
}

Json coerce_target(const Json& value) {
  if (!value.is_number_integer()) return nullptr;  // booleans and real numbers are no target
  // Unsigned values are compared in their own type, since one above the signed maximum would turn
  // negative as int64. Narrowing to int comes after the range check.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u >= TARGET_FPS_MIN && u <= TARGET_FPS_MAX ? Json(static_cast<int>(u)) : Json();
  }
  const auto i = value.get<std::int64_t>();
  return i >= TARGET_FPS_MIN && i <= TARGET_FPS_MAX ? Json(static_cast<int>(i)) : Json();
}

// Title and state are required, and without them the whole preset is null; the other fields fall
// back to null one by one. An unusable count is null as well, which keeps it apart from a real 0.
Json coerce_config_preset(const Json& value) {
  if (!value.is_object()) return nullptr;
  const auto field = [&value](const char* name) -> const Json& { return gl_at(value, name); };
  const Json& title = field("title");
  if (!gl_nonblank_text(title) || !gl_valid_text(title)) return nullptr;
  const Json& state = field("state");
  if (!state.is_string() || std::find(CONFIG_PRESET_STATES.begin(), CONFIG_PRESET_STATES.end(),
                                      state.get_ref<const std::string&>()) == CONFIG_PRESET_STATES.end())
    return nullptr;
  const auto optional_text = [&field](const char* name) {
    const Json& v = field(name);
    return gl_nonempty_text(v) && gl_valid_text(v) ? v : Json();
  };
  Json r = Json::object();
  r["title"] = title;
  r["label"] = optional_text("label");
  r["state"] = state;
  r["applied_at"] = gl_time(field("applied_at"));
  r["restored_at"] = gl_time(field("restored_at"));
  const std::optional<std::uint64_t> count = gl_whole(field("count"));
  r["count"] = count ? gl_count_json(*count) : Json();
  r["backup"] = optional_text("backup");
  r["path"] = optional_text("path");
  return r;
}

std::optional<double> target_choice_time(const Json& entry) {
  const auto target = entry.find("target_fps");
  if (target == entry.end()) return std::nullopt;
  // A stored null passes, being a deliberate clear. A target that is set but does not coerce makes
  // its time count for nothing.
  if (!target->is_null() && coerce_target(*target).is_null()) return std::nullopt;
  const auto at = entry.find("target_fps_updated_at");
  if (at == entry.end() || !at->is_number()) return std::nullopt;
  const double t = at->get<double>();
  if (!std::isfinite(t) || t <= 0.0 || t >= TARGET_CHOICE_TIME_LIMIT) return std::nullopt;
  return t;
}

// Gives a time later than those stored, so that a new choice outranks them even if the clock was
// set back: with 500 stored and the clock at 300, the result is the next double above 500.
double next_target_choice_time(Json& entries) {
  double last = 0.0;
  for (const Json& e : entries)
    if (const std::optional<double> t = target_choice_time(e)) last = std::max(last, *t);
  double wall = now_s();
  // An unusable clock becomes 0, so the stored times alone decide. With none stored either, the
  // token is the smallest positive double, which target_choice_time still accepts.
  if (!std::isfinite(wall) || wall <= 0.0 || wall >= TARGET_CHOICE_TIME_LIMIT) wall = 0.0;
  double token = std::max(wall, std::nextafter(last, std::numeric_limits<double>::infinity()));
  if (token < TARGET_CHOICE_TIME_LIMIT) return token;
  // The history is rebased: the distinct times keep their order as ranks.
  std::set<double> distinct;
  for (const Json& e : entries)
    if (const std::optional<double> t = target_choice_time(e)) distinct.insert(*t);
  // Stored times of 10, 10, 40 and 90 get the ranks 1, 1, 2 and 3, and the new token is 4. Equal
  // times stay equal, so ties between those rows are still settled by the supplied name.
  std::map<double, double> rank;
  double next = 1.0;
  for (const double t : distinct) rank[t] = next++;
  // Rewrites the times in the rows passed in, so these changes and the returned token belong in
  // the same save.
  for (Json& e : entries)
    if (const std::optional<double> t = target_choice_time(e)) e["target_fps_updated_at"] = rank[*t];
  return static_cast<double>(distinct.size()) + 1.0;
}

// Falls back from the name to the key and then to an empty text, so a row with neither still gives
// a string.
std::string name_of(const Json& entry) {
  const Json& name = gl_at(entry, "name");
  if (gl_nonempty_text(name)) return name.get<std::string>();
  const Json& key = gl_at(entry, "key");
  return key.is_string() ? key.get<std::string>() : std::string();
}

}  // namespace store
}  // namespace tavrin::game::game_library
