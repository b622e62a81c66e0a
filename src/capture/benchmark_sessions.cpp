/*
 * Stores benchmark sessions as one JSON file each, next to an index of their summaries and a
 * folder of gzip side files. A session is created as running, collects runs and ends in one final
 * state; runs and a finish are refused once it is no longer running. The writing calls check their
 * arguments first, then load, edit and rewrite the session file under STORE_LOCK. The session
 * files are the authority and the index is derived from them: reconciled listings repair it from
 * the files, while the index-only listings take it as it stands. Callers learn of refusals and
 * failures through reason strings and empty answers.
 */
#include "capture/benchmark_sessions.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::benchmark_sessions {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

// The largest session or index file read: the JSON reader's own cap.
constexpr std::size_t kReadLimit = 16u * 1024u * 1024u;
// A stored side file of an incompressible 64 MiB payload is a little larger.
constexpr std::size_t kArtifactReadLimit = MAX_ARTIFACT_BYTES + MAX_ARTIFACT_BYTES / 64 + 4096;

// Not recursive. The helpers marked "Under STORE_LOCK" expect the caller to hold it and do not
// take it themselves.
std::mutex STORE_LOCK;
// The sessions this process created (under STORE_LOCK): none of them is a
// crash's orphan, whatever its state.
std::set<std::string, std::less<>> CREATED_HERE;

void log(Level level, std::string message) {
  core::log_hook::emit(level, "benchmark_sessions", std::move(message));
}

double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

template <std::size_t N>
bool listed_in(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The id goes into the path as it is, so it must have passed is_safe_id or have been made by
// create_session.
std::string session_path(const std::string& dir, std::string_view id) {
  return wp::join(dir, std::string(id) + ".json");
}

// Any error counts as absent, not just not-found, so a file whose attributes cannot be queried
// looks missing here.
bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }

// Writes `doc` atomically; false (logged) when it did not land.
bool write_document(const std::string& path, const Json& doc) {
  try {
    core::safe_write::write_json(path, doc, false, core::safe_write::Fsync::on, document_options());
    return true;
  } catch (...) {
    log(Level::warning, "benchmark_sessions: write failed for " + wp::filename(path) + ": " +
                            core::text::error_text(std::current_exception()));
    return false;
  }
}

// Under STORE_LOCK. The session `id` (a safe identifier) from its file.
Loaded load(const std::string& dir, std::string_view id) {
  const std::string path = session_path(dir, id);
  auto attrs = pf::files().get_file_attributes(path);
  // Only not-found becomes "missing". Other attribute errors go on to the read, so a file that is
  // there but cannot be opened is reported as "io_error".
  if (!attrs.ok() && pf::err::not_found(attrs.error)) return Loaded{std::nullopt, "missing"};
  std::string text;
  try {
    text = core::safe_delete::read_file_within(path, dir, std::nullopt, kReadLimit);
  } catch (...) {
    log(Level::warning, "benchmark_sessions: cannot read " + std::string(id) + ": " +
                            core::text::error_text(std::current_exception()));
    return Loaded{std::nullopt, "io_error"};
  }
  return session_from_text(text, id);
}

// Under STORE_LOCK: the index's sound entries (an absent or refused index is
// empty), with the warnings of a rebuild.
Json load_index(const std::string& dir) {
  const std::string path = wp::join(dir, INDEX_FILE_NAME);
  auto attrs = pf::files().get_file_attributes(path);
  // A store without an index yet is normal, so this path logs nothing.
  if (!attrs.ok() && pf::err::not_found(attrs.error)) return Json::object();
  IndexRead read;
  try {
    read = index_from_text(core::safe_delete::read_file_within(path, dir, std::nullopt, kReadLimit));
  } catch (...) {
    read.status = IndexRead::Status::unreadable;
    read.error = core::text::error_text(std::current_exception());
  }
  // A refused index is answered as empty, not as an error. If index_session then saves, the new
  // index holds that one session, and the others return with the next reconciled listing.
  switch (read.status) {
    case IndexRead::Status::unreadable:
      log(Level::warning, "benchmark_sessions: index unreadable - rebuilding: " + read.error);
      return Json::object();
    case IndexRead::Status::invalid:
      log(Level::warning, "benchmark_sessions: index invalid - rebuilding");
      return Json::object();
    case IndexRead::Status::sound:
      break;
  }
  if (read.dropped > 0)
    log(Level::warning, "benchmark_sessions: dropped " + std::to_string(read.dropped) +
                            " malformed index entries - rebuilding them from session files");
  // A member is not moved out by a plain return, so std::move saves copying the whole index.
  return std::move(read.sessions);
}

bool write_index(const std::string& dir, const Json& sessions) {
  return write_document(wp::join(dir, INDEX_FILE_NAME), Json{{"schema", SCHEMA}, {"sessions", sessions}});
}

// Under STORE_LOCK: the index entry of `id` set to the document's summary.
void index_session(const std::string& dir, const Json& doc) {
  const std::string id = doc.at("id").get<std::string>();
  // Reads, changes and rewrites the whole index, so two of these without the lock could lose an
  // entry. It runs after the session file is saved, which is why a failure is logged and does not
  // fail the caller.
  Json sessions = load_index(dir);
  sessions[id] = summary_of(doc);
  if (!write_index(dir, sessions))
    log(Level::warning,
        "benchmark_sessions: index update failed for " + id + " - reconcile will re-index it");
}

std::string hex(std::uint64_t v) {
  // A 64-bit value has at most 16 hex digits. to_chars writes no terminating zero, so the end
  // pointer gives the length; there are no leading zeros, and 255 becomes "ff".
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

// A page bound as a request gives it: an integer, a number cut toward zero
// or decimal text; anything else is the default.
std::optional<long long> page_number(const Json& value) {
  // true and false are turned away first so that they are not taken as 1 and 0.
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer()) {
    // Capped at 2^30 = 1073741824 before the cast, because a large unsigned value would not fit
    // the signed result. Negative numbers pass through below and are clamped by the callers.
    if (value.is_number_unsigned())
      return static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 30));
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined. Finite numbers
    // are cut and clamped first for the same reason: 2.9 gives 2, -2.9 gives -2, and 1e300 gives
    // 1e12.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::clamp(std::trunc(d), -1e12, 1e12));
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars does not accept a leading plus, so one is removed here; a second one, as in "++5",
  // makes the text invalid.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits too many for a long long mean "very large", not "no number", so the result saturates at
  // 2^40 or its negative and the caller's clamp does the rest.
  if (r.ec == std::errc::result_out_of_range) return text.front() == '-' ? -(1LL << 40) : (1LL << 40);
  // The whole text must be used up: "12" gives 12, while "12abc" and "1.5" give nothing and so the
  // default.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

double sort_key(const Json& entry) {
  // A session whose start is null, missing or not a number is treated as time 0 and so falls
  // behind those with a real start time.
  auto it = entry.find("started_at");
  if (it == entry.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// The entries newest first (null as 0), equal keys in index order.
std::vector<const Json*> newest_first(const Json& sessions) {
  // The pointers lead into `sessions`, which has to outlive the result and stay unchanged; the
  // callers keep it in a named variable for that reason.
  std::vector<const Json*> order;
  order.reserve(sessions.size());
  for (const Json& entry : sessions) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const Json* a, const Json* b) { return sort_key(*a) > sort_key(*b); });
  return order;
}

// The slice from `offset` of at most `limit` entries, as a listing answers it.
Json page_from(const std::vector<const Json*>& order, long long limit, long long offset) {
  Json page = Json::array();
  // `offset` must not be negative, since the cast would turn it into a huge index. With 120
  // entries, limit 50 and offset 100 the page holds 20; an offset past the end gives an empty page
  // that still reports the total.
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < order.size() && page.size() < static_cast<std::size_t>(limit); ++i)
    page.push_back(*order[i]);
  return Json{
      {"ok", true}, {"total", order.size()}, {"offset", offset}, {"limit", limit}, {"sessions", page}};
}

long long used_limit(const Json& limit) {
  // No usable number means 50, and 0 or a negative number becomes 1. A page size of at least 1 is
  // also what lets the loop in list_session_pages advance.
  return std::clamp<long long>(page_number(limit).value_or(50), 1, MAX_PAGE);
}

// The checked arrays of a finish: absent is empty; each must be an array
// that stays JSON-safe where it is stored (one level below the top).
std::optional<Json> stored_array(const std::optional<Json>& given) {
  // An empty optional as the answer means refused, not absent; absence has already been turned
  // into an empty array.
  if (!given) return Json::array();
  if (!given->is_array() || !json_safe(*given, 1)) return std::nullopt;
  return *given;
}

Answer fail(std::string reason) { return Answer{false, std::move(reason)}; }

// Expects STORE_LOCK to be held and its arguments checked, as finish_session does.
Answer finish_locked(std::string_view session_id, std::string_view state, const Json& classifications,
                     const Json& exclusions) {
  const std::string dir = store_dir();
  Loaded loaded = load(dir, session_id);
  if (!loaded.doc) return fail(loaded.reason);
  Json& doc = *loaded.doc;
  const std::string current = doc["state"].get<std::string>();
  // A session that has ended keeps its first final state: a second finish is refused with the
  // state it found, and neither the end time nor the arrays are touched.
  if (current != "running") return fail("not_running:" + current);
  doc["state"] = state;
  doc["ended_at"] = now_s();
  doc["classifications"] = classifications;
  doc["exclusions"] = exclusions;
  // The session file goes first because it is the authority. If it fails, the index is not told of
  // an end that was not stored; if only the index fails, the finish still counts.
  if (!write_document(session_path(dir, session_id), doc)) return fail("session_write_failed");
  index_session(dir, doc);
  return Answer{true, std::string(state)};
}

// A member's text as a log line shows it: a string as it is, else its JSON.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accepts 1 to 128 bytes and checks nothing else about the text.
bool bad_media_type(std::string_view media_type) { return media_type.empty() || media_type.size() > 128; }

}  // namespace

std::string store_dir() {
  const std::string dir = wp::join(core::paths::data_dir(), FOLDER_NAME);
  try {
    // Created on demand by whichever call comes first, so the callers need no set-up step.
    if (!exists(dir)) core::safe_write::make_directory(dir);
  } catch (...) {
    // The next read or write reports it.
  }
  return dir;
}

Answer create_session(std::string_view kind, std::string_view role, const std::optional<Json>& config,
                      bool eligible_for_learning) {
  try {
    if (!listed_in(KINDS, kind)) return fail("bad_kind");
    if (!listed_in(ROLES, role)) return fail("bad_role");
    const Json cfg = config ? *config : Json::object();
    // Depth 1 tells the check that the configuration sits one level below the top of the session
    // document.
    if (!cfg.is_object() || !json_safe(cfg, 1)) return fail("config_not_json_safe");

    std::lock_guard guard(STORE_LOCK);
    const std::string dir = store_dir();
    const std::int64_t ns = pf::clock().wall_ns();
    // The id joins the clock and the process id in hex: 255 ns in process 16 gives "ff-10". The
    // process id keeps two processes that read the same clock value apart.
    const std::string id =
        hex(static_cast<std::uint64_t>(ns)) + "-" + hex(pf::processes().current_process_id());
    const std::string path = session_path(dir, id);
    // Never overwritten, and no second id is tried: a clash means two
    // sessions in one clock tick, and the caller decides what to do.
    if (exists(path)) return fail("id_collision");
    // started_at comes from the same clock reading as the id, so the two agree. The empty arrays
    // are there from the start, and the later calls append to them or replace them.
    const Json doc = {{"schema", SCHEMA},
                      {"id", id},
                      {"kind", kind},
                      {"role", role},
                      {"state", "running"},
                      {"started_at", static_cast<double>(ns) / 1e9},
                      {"ended_at", nullptr},
                      {"config", cfg},
                      {"runs", Json::array()},
                      {"classifications", Json::array()},
                      {"exclusions", Json::array()},
                      {"artifacts", Json::array()},
                      {"eligible_for_learning", eligible_for_learning}};
    // Recorded before the write, so by the time the file can be seen as running, created_here
    // already answers true for it. An id whose write fails stays in the set.
    CREATED_HERE.insert(id);
    if (!write_document(path, doc)) return fail("session_write_failed");
    index_session(dir, doc);
    return Answer{true, id};
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: create failed: " + core::text::error_text(std::current_exception()));
    return fail("session_write_failed");
  }
}

Answer append_run(std::string_view session_id, std::string_view run_id, const Json& data) {
  try {
    if (!is_safe_id(session_id)) return fail("bad_session_id");
    if (!is_safe_id(run_id)) return fail("bad_run_id");
    // Run data sits three levels below the document's top.
    if (!data.is_object() || !json_safe(data, 3)) return fail("data_not_json_safe");

    std::lock_guard guard(STORE_LOCK);
    const std::string dir = store_dir();
    Loaded loaded = load(dir, session_id);
    if (!loaded.doc) return fail(loaded.reason);
    Json& doc = *loaded.doc;
    const std::string state = doc["state"].get<std::string>();
    if (state != "running") return fail("not_running:" + state);
    // Run ids are unique within a session, so a repeated call with the same id is refused and does
    // not store the run twice.
    for (const Json& run : doc["runs"])
      if (run["run_id"] == run_id) return fail("duplicate_run_id");
    doc["runs"].push_back(Json{{"run_id", run_id}, {"recorded_at", now_s()}, {"data", data}});
    // The index is left alone here. If the new run changes the session's summary, the next
    // reconciled listing notices the difference and updates the entry.
    if (!write_document(session_path(dir, session_id), doc)) return fail("session_write_failed");
    return Answer{true, "run_saved"};
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: append failed: " + core::text::error_text(std::current_exception()));
    return fail("session_write_failed");
  }
}

Answer finish_session(std::string_view session_id, std::string_view state,
                      const std::optional<Json>& classifications, const std::optional<Json>& exclusions) {
  try {
    if (!is_safe_id(session_id)) return fail("bad_session_id");
    if (!listed_in(FINAL_STATES, state)) return fail("bad_state");
    // Both arrays are checked and copied before the lock is taken, so a refusal costs other
    // callers nothing and leaves the session running.
    const std::optional<Json> cls = stored_array(classifications);
    if (!cls) return fail("classifications_not_json_safe");
    const std::optional<Json> exc = stored_array(exclusions);
    if (!exc) return fail("exclusions_not_json_safe");
    std::lock_guard guard(STORE_LOCK);
    return finish_locked(session_id, state, *cls, *exc);
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: finish failed: " + core::text::error_text(std::current_exception()));
    return fail("session_write_failed");
  }
}

Answer transition(std::string_view session_id, std::string_view state,
                  const std::optional<std::string>& final_state, const std::optional<Json>& classifications,
                  const std::optional<Json>& exclusions) {
  // The final state may be given twice, but both must agree; a contradiction is refused before the
  // session is read.
  if (final_state && *final_state != state) return fail("final_conflicts_with_state");
  return finish_session(session_id, state, classifications, exclusions);
}

std::optional<Json> get_session(std::string_view session_id) {
  try {
    if (!is_safe_id(session_id)) return std::nullopt;
    std::lock_guard guard(STORE_LOCK);
    // A bad id, a missing file and an unreadable one all give an empty answer; the reason from
    // load is dropped.
    return load(store_dir(), session_id).doc;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The index reconciled with the session files (and written when that changed it).
Json reconciled_index() {
  // Declared outside the try so that a failure during the scan still returns what had been
  // gathered up to then.
  Json sessions = Json::object();
  try {
    // Held for the whole scan, which reads every session file, so writers wait meanwhile. The
    // index-only listings exist for callers that cannot afford this.
    std::lock_guard guard(STORE_LOCK);
    const std::string dir = store_dir();
    sessions = load_index(dir);
    bool changed = false;
    auto listed = pf::files().list_directory(dir);
    // If the folder cannot be listed, the index is returned as loaded. Going on with an empty
    // listing would mark all its sessions as missing.
    if (listed.ok()) {
      std::vector<std::string> names;
      for (const pf::FindData& entry : listed.value) {
        const std::string& name = entry.name;
        // ".json" is five characters long, so the size test also drops a file with no name before
        // the extension. The index ends in .json as well and must not be read as a session.
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0 || name == INDEX_FILE_NAME)
          continue;
        if (entry.attributes & pf::file_attr::directory) continue;
        if (!is_safe_id(std::string_view(name).substr(0, name.size() - 5))) continue;
        names.push_back(name);
      }
      // Sorted so that the order of the scan and its warnings does not depend on the order the
      // file system gives.
      std::sort(names.begin(), names.end());
      std::set<std::string, std::less<>> on_disk;
      for (const std::string& name : names) {
        const std::string id = name.substr(0, name.size() - 5);
        on_disk.insert(id);
        Loaded loaded = load(dir, id);
        // A file that cannot be loaded gets a placeholder entry with the reason, so the session
        // still shows up in listings.
        Json entry = loaded.doc ? summary_of(*loaded.doc) : unreadable_record(id, loaded.reason);
        auto it = sessions.find(id);
        // Compared first so that an unchanged store causes no write; a summary that lags behind
        // its file is replaced here.
        if (it == sessions.end() || *it != entry) {
          sessions[id] = std::move(entry);
          changed = true;
        }
      }
      // Entries without a file are turned into "missing" records, not removed. On the next pass
      // the record already equals the placeholder, so the index is not written again.
      for (auto& [id, entry] : sessions.items()) {
        if (on_disk.count(id)) continue;
        Json missing = unreadable_record(id, "missing");
        if (entry != missing) {
          entry = std::move(missing);
          changed = true;
        }
      }
      if (changed) write_index(dir, sessions);  // a failure is logged; the next listing tries again
    }
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: listing failed: " + core::text::error_text(std::current_exception()));
  }
  return sessions;
}

}  // namespace

Json list_sessions(const Json& limit, const Json& offset_in) {
  // Text or a type that gives no number means offset 0, and a negative offset is raised to 0, as
  // page_from requires.
  const long long offset = std::max<long long>(page_number(offset_in).value_or(0), 0);
  const Json sessions = reconciled_index();
  return page_from(newest_first(sessions), used_limit(limit), offset);
}

std::vector<Json> list_session_pages(const Json& limit_in) {
  const long long limit = used_limit(limit_in);
  const Json sessions = reconciled_index();
  const std::vector<const Json*> order = newest_first(sessions);
  std::vector<Json> pages;
  long long offset = 0;
  // All pages come from one snapshot, so entries cannot shift between them. With limit 50, 120
  // entries give offsets 0, 50 and 100, and 100 entries give two pages; an empty store still gives
  // one empty page because the test comes last.
  do {
    pages.push_back(page_from(order, limit, offset));
    offset += limit;
  } while (offset < static_cast<long long>(order.size()));
  return pages;
}

namespace {

// Whether member `key` of an entry is the string `text`. Compared in place:
// a JSON string built to compare against draws a false -Warray-bounds from
// GCC 12 at -O3.
bool member_is(const Json& entry, const char* key, std::string_view text) {
  if (!entry.is_object()) return false;
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The index as it stands, empty (with a warning) when it cannot be read. It
// is replaced whole by a rename, so it reads sound without the lock a
// reconciliation holds while it reads every session file.
Json index_or_empty() {
  try {
    return load_index(store_dir());
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: index read failed: " + core::text::error_text(std::current_exception()));
    return Json::object();
  }
}

}  // namespace

Json list_sessions_from_index(const Json& limit, const Json& offset_in) {
  // Neither opens session files nor writes the index, so the answer can lag behind the files until
  // a reconciled listing has run.
  const long long offset = std::max<long long>(page_number(offset_in).value_or(0), 0);
  const Json sessions = index_or_empty();
  return page_from(newest_first(sessions), used_limit(limit), offset);
}

bool created_here(std::string_view session_id) {
  std::lock_guard guard(STORE_LOCK);
  return CREATED_HERE.count(session_id) > 0;
}

Json list_incomplete(const std::optional<std::string>& kind) {
  if (kind && !listed_in(KINDS, *kind))
    return Json{{"ok", false}, {"reason", "bad_kind"}, {"sessions", Json::array()}, {"count", 0}};
  const Json sessions = index_or_empty();
  std::vector<const Json*> running;
  for (const Json& entry : sessions) {
    // Goes by the state in the index. Sessions this process is still recording are included;
    // created_here tells them apart from those an earlier process left behind.
    if (!member_is(entry, "state", "running")) continue;
    if (kind && !member_is(entry, "kind", *kind)) continue;
    running.push_back(&entry);
  }
  std::stable_sort(running.begin(), running.end(),
                   [](const Json* a, const Json* b) { return sort_key(*a) > sort_key(*b); });
  Json out = Json::array();
  for (const Json* entry : running) out.push_back(*entry);
  // Taken before the list below moves `out` away; asking for the size inside that list would count
  // the moved-from array.
  const std::size_t count = out.size();
  return Json{{"ok", true}, {"sessions", std::move(out)}, {"count", count}};
}

// --- Artifacts ------------------------------------------------------------------

std::optional<std::string> gzip_bytes(std::string_view raw, std::string* error) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    if (error) *error = "the compressor could not start";
    return std::nullopt;
  }
  // deflateBound gives the worst-case size for these settings, so the single deflate call with
  // Z_FINISH has room to end the stream and no output loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  // zlib counts input in 32 bits, so `raw` has to stay below 4 GiB; append_artifact checks its
  // payload against MAX_ARTIFACT_BYTES before it calls this.
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Read before deflateEnd, then used to cut the buffer from its worst-case size down to the bytes
  // really produced.
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    if (error) *error = "compression failed (" + std::to_string(rc) + ")";
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::optional<std::string> gunzip_bytes(std::string_view stored, std::string* error) {
  auto failed = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return failed("the decompressor could not start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  // Each turn fills at most one chunk: a payload of 150000 bytes arrives as 65536, 65536 and
  // 18928, and the last turn reports the end of the stream.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
    // Tested after each chunk, so a small input that expands enormously is stopped at most one
    // chunk past the limit. This exit leaves the loop early and has to release the zlib state
    // itself.
    if (out.size() > MAX_ARTIFACT_BYTES) {
      inflateEnd(&z);
      return failed("the payload is larger than any stored artifact");
    }
    // No input left while the chunk still has room means nothing more can come, so the stream is
    // cut short. A full chunk proves nothing, because output may still be waiting, and the loop
    // goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the stream ends early
      break;
    }
  }
  // Both values are saved before inflateEnd releases the stream's state, since the checks below
  // still need them.
  const std::size_t left = z.avail_in;
  const char* msg = z.msg;
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return failed(msg ? std::string("not a valid gzip stream: ") + msg : "truncated gzip stream");
  // Bytes after the gzip trailer are refused, and so is a second gzip member, because a stored
  // artifact is one stream.
  if (left != 0) return failed("data after the end of the gzip stream");
  return out;
}

ArtifactAnswer append_artifact(std::string_view session_id, std::string_view name, const Payload& payload,
                               std::string_view media_type, std::string_view retention_class) {
  ArtifactAnswer out;
  auto refuse = [&](std::string reason) {
    out.reason = std::move(reason);
    return out;
  };
  try {
    if (!is_safe_id(session_id)) return refuse("bad_session_id");
    if (!is_safe_id(name)) return refuse("bad_artifact_name");
    if (retention_class != RETENTION_DETAIL && retention_class != RETENTION_EVIDENCE)
      return refuse("bad_retention_class");
    if (bad_media_type(media_type)) return refuse("bad_media_type");
    std::string serialised;
    // Points at the caller's bytes or, for a JSON payload, at `serialised`, which is declared out
    // here so that it outlives the block that fills it. The size check and the hash below then
    // treat both kinds alike.
    const std::string* raw = &payload.bytes;
    if (!payload.is_raw) {
      if (!json_safe(payload.value, 0)) return refuse("payload_not_json_safe");
      core::JsonWriteOptions options;
      options.allow_nan = false;
      auto w = core::dump_json(payload.value, options);
      if (!w.ok) return refuse("payload_not_serialisable:" + (w.message.empty() ? w.reason : w.message));
      serialised = std::move(w.text);
      raw = &serialised;
    }
    // Checked on the raw size, the same limit gunzip_bytes enforces when the artifact is read
    // back.
    if (raw->size() > MAX_ARTIFACT_BYTES) return refuse("artifact_too_large");
    std::string why;
    // Compressed before the lock is taken, since a large payload takes time and other calls should
    // not wait for it.
    const std::optional<std::string> stored = gzip_bytes(*raw, &why);
    if (!stored) return refuse("artifact_write_failed:" + why);

    std::lock_guard guard(STORE_LOCK);
    const std::string dir = store_dir();
    Loaded loaded = load(dir, session_id);
    // The session must exist, but its state is not tested, so a finished session can still receive
    // artifacts.
    if (!loaded.doc) return refuse(loaded.reason);
    const std::string file = std::string(name) + ".gz";
    const std::string path = wp::join(wp::join(wp::join(dir, ARTIFACT_DIR_NAME), session_id), file);
    try {
      // The side file is written before the reference to it, so a new reference is not stored for
      // bytes that did not land.
      core::safe_write::write_bytes(path, *stored, core::safe_write::Fsync::on, true);
    } catch (...) {
      return refuse("artifact_write_failed:" + core::text::error_text(std::current_exception()));
    }
    // The hash and bytes_raw describe the uncompressed payload, so they can be checked against
    // what read_artifact returns. The path is relative to the store folder and uses forward
    // slashes, which delete_artifacts converts.
    Json reference = {{"name", name},
                      {"media_type", media_type},
                      {"retention_class", retention_class},
                      {"path", std::string(ARTIFACT_DIR_NAME) + "/" + std::string(session_id) + "/" + file},
                      {"bytes_raw", raw->size()},
                      {"bytes_stored", stored->size()},
                      {"sha256", core::feature_journal::sha256_hex(*raw)},
                      {"created_at", now_s()}};
    Json& doc = *loaded.doc;
    // An artifact is replaced by name: both versions share one file path, so the older reference
    // would describe bytes that are gone. The new reference goes to the end, and entries that are
    // not objects are dropped on the way.
    Json kept = Json::array();
    const Json& artifacts = doc["artifacts"];
    if (artifacts.is_array())
      for (const Json& ref : artifacts)
        if (ref.is_object() && ref.value("name", Json()) != name) kept.push_back(ref);
    kept.push_back(reference);
    doc["artifacts"] = std::move(kept);
    if (!write_document(session_path(dir, session_id), doc)) return refuse("session_write_failed");
    out.ok = true;
    out.reference = std::move(reference);
    return out;
  } catch (...) {
    return refuse("artifact_write_failed:" + core::text::error_text(std::current_exception()));
  }
}

BytesAnswer read_artifact(std::string_view session_id, std::string_view name) {
  BytesAnswer out;
  if (!is_safe_id(session_id) || !is_safe_id(name)) {
    out.reason = "bad_id";
    return out;
  }
  try {
    const std::string dir = store_dir();
    // The path is built from the two ids alone and the session document is not consulted, so this
    // needs no lock.
    const std::string folder = wp::join(wp::join(dir, ARTIFACT_DIR_NAME), session_id);
    const std::string path = wp::join(folder, std::string(name) + ".gz");
    auto attrs = pf::files().get_file_attributes(path);
    if (!attrs.ok() && pf::err::not_found(attrs.error)) {
      out.reason = "artifact_missing";
      return out;
    }
    // For a 64 MiB payload the cap is 67108864 + 1048576 + 4096 = 68161536 bytes, which leaves
    // room for data that gzip makes slightly larger.
    const std::string stored = core::safe_delete::read_file_within(path, folder, dir, kArtifactReadLimit);
    std::string why;
    std::optional<std::string> bytes = gunzip_bytes(stored, &why);
    if (!bytes) {
      out.reason = "artifact_corrupt:" + why;
      return out;
    }
    out.ok = true;
    out.bytes = std::move(*bytes);
  } catch (...) {
    // Read errors end up under "artifact_corrupt" too, so that reason covers a file that could not
    // be opened as well as one with bad content.
    out.reason = "artifact_corrupt:" + core::text::error_text(std::current_exception());
  }
  return out;
}

DeleteAnswer delete_artifacts(std::string_view session_id,
                              const std::optional<std::string>& retention_class) {
  DeleteAnswer out;
  try {
    if (!is_safe_id(session_id)) {
      out.reason = "bad_session_id";
      return out;
    }
    // Without a class only detail artifacts are removed; evidence has to be named by the caller.
    const std::string target = retention_class.value_or(std::string(RETENTION_DETAIL));
    if (target != RETENTION_DETAIL && target != RETENTION_EVIDENCE) {
      out.reason = "bad_retention_class";
      return out;
    }
    std::lock_guard guard(STORE_LOCK);
    const std::string dir = store_dir();
    Loaded loaded = load(dir, session_id);
    if (!loaded.doc) {
      out.reason = loaded.reason;
      return out;
    }
    Json& doc = *loaded.doc;
    const std::string folder_rel = std::string(ARTIFACT_DIR_NAME) + "\\" + std::string(session_id);
    const std::string folder = wp::join(dir, folder_rel);
    const bool folder_present = exists(folder);
    std::size_t deleted = 0, kept = 0, missing = 0;
    Json refs = Json::array();
    const Json artifacts = doc["artifacts"].is_array() ? doc["artifacts"] : Json::array();
    for (const Json& ref : artifacts) {
      if (!ref.is_object()) continue;
      // References of the other class and those already stamped are kept as they are. A repeated
      // call therefore deletes nothing twice and counts the stamped ones as kept.
      if (ref.value("retention_class", Json()) != target || ref.contains("deleted_at")) {
        ++kept;
        refs.push_back(ref);
        continue;
      }
      // A path that is not a string becomes empty, so its parent cannot match the session folder
      // and the reference is refused below.
      std::string path =
          ref.value("path", Json()).is_string() ? ref["path"].get<std::string>() : std::string();
      std::replace(path.begin(), path.end(), '/', '\\');
      const std::size_t cut = path.rfind('\\');
      const std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
      const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
      // The path comes from the stored document, so it is followed only if it names a .gz file
      // directly in this session's own folder. The comparison ignores case, as Windows paths do,
      // and the length test rules out a bare ".gz".
      if (!wp::iequals(parent, folder_rel) || file.size() <= 3 ||
          file.compare(file.size() - 3, 3, ".gz") != 0) {
        log(Level::warning, "benchmark_sessions: refused artifact path " + text_of(ref, "path"));
        ++kept;
        refs.push_back(ref);
        continue;
      }
      // A side file already gone (or a session without its folder) counts as
      // missing; the delete itself runs on the verified handle.
      const std::string file_path = wp::join(folder, file);
      const bool gone = !folder_present || !exists(file_path);
      if (!gone) {
        const core::safe_delete::RemoveResult r =
            core::safe_delete::remove_file_within(file_path, folder, dir);
        // A file that could not be deleted keeps its reference unstamped, so a later call tries it
        // again.
        if (!r.done) {
          log(Level::warning,
              "benchmark_sessions: could not delete artifact " + text_of(ref, "name") + ": " + r.reason);
          ++kept;
          refs.push_back(ref);
          continue;
        }
        ++deleted;
      }
      if (gone) ++missing;
      // The reference stays as a record of what existed, with its hash and raw size; only the
      // deletion time is added and the stored size set to 0. A file found already gone is stamped
      // in the same way.
      Json copy = ref;
      copy["deleted_at"] = now_s();
      copy["bytes_stored"] = 0;
      refs.push_back(std::move(copy));
    }
    doc["artifacts"] = std::move(refs);
    // The files are gone before the document is saved. If this write fails, the references are
    // still unstamped, and the next call finds no files, counts them as missing and stamps them.
    if (!write_document(session_path(dir, session_id), doc)) {
      out.reason = "session_write_failed";
      return out;
    }
    out.ok = true;
    out.counts = Json{{"deleted", deleted}, {"kept", kept}, {"missing", missing}};
  } catch (...) {
    log(Level::warning,
        "benchmark_sessions: artifact deletion failed: " + core::text::error_text(std::current_exception()));
    out.reason = "session_write_failed";
  }
  return out;
}

}  // namespace tavrin::capture::benchmark_sessions
