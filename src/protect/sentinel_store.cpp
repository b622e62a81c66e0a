// The sentinel's stores and value forms: the fail-closed read and the save
// that honours the last read's verdict, shared by every sentinel store, and
// the literal, storable, comparison and display forms of watched values.
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/file_commit.h"
#include "core/file_presence.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "optimize/tweak_scan.h"
#include "protect/sentinel.h"
#include "protect/sentinel_internal.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;
using namespace detail;

namespace {

// The read takes the whole file: a store is never cut short.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max() / 2;
// One wait before each of the five retries in read_doc, 380 ms in total. The attempt limit there
// must stay at most one more than the number of entries here.
constexpr std::int64_t kReadWaitsNs[] = {10'000'000, 20'000'000, 50'000'000, 100'000'000, 200'000'000};

// Problems where the file was read but its content is bad. persist_doc may move such a file aside,
// whereas "io_error" is left out because the content behind it may be fine.
bool damaged(const std::string& problem) {
  return problem == "bad_json" || problem == "bad_schema" || problem == "dropped_entries";
}

// A data-folder store that no later attempt can read: a link in its place or
// a file over the cap.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of one attempt at a data-folder store; nothing when it is absent.
std::optional<std::string> read_data_store(const std::string& path) {
  const auto attrs = pf::files().get_file_attributes(path);
  if (!attrs.ok()) {
    // Absence is a normal answer and not an error. Other failures throw and are retried by
    // read_doc, since a file may be locked just for a moment.
    if (pf::err::not_found(attrs.error)) return std::nullopt;
    throw core::OsError(attrs.error, path);
  }
  if (attrs.value.attributes & pf::file_attr::reparse_point)
    throw Refused("a link or another reparse point stands in place of the file");
  // Checked before the read so an oversized file is not loaded. The cap is passed to the read as
  // well, because the file can grow in between.
  if (attrs.value.size > DATA_STORE_READ_CAP)
    throw Refused("the file is larger than " + std::to_string(DATA_STORE_READ_CAP) + " bytes");
  try {
    return core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, DATA_STORE_READ_CAP);
  } catch (const std::invalid_argument& e) {
    throw Refused(e.what());  // it grew past the cap since it was looked at
  }
}

// The text of one attempt at `path`; nothing when the file is absent. Throws
// for anything that keeps it from being read.
std::optional<std::string> read_once(const std::string& path, bool protected_store) {
  if (!protected_store) return read_data_store(path);
  core::recovery_store::directory(false);  // every existing level must be protected
  // The file's protection is validated before its presence is asked, so a failure there throws and
  // cannot pass for an absent store.
  core::recovery_store::validate_file(path);
  if (!core::file_present(path)) return std::nullopt;
  return core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, kNoLimit);
}

// Writes `payload` to `path`; false (logged) on any failure.
bool atomic_write(const std::string& path, const Json& payload, bool protected_store) {
  try {
    if (protected_store) {
      core::recovery_store::validate_file(path);
      core::recovery_store::atomic_protected_json(path, payload);
    } else {
      core::JsonWriteOptions options;
      options.indent = 2;
      options.ensure_ascii = false;
      // NaN and infinity have no JSON form, so a payload holding one fails to write. jsonable
      // turns such values into text beforehand.
      options.allow_nan = false;
      core::safe_write::write_json(path, payload, true, core::safe_write::Fsync::on, options);
    }
    return true;
  } catch (...) {
    log(Level::warning, "sentinel: write failed for " + wp::filename(path) + ": " +
                            core::text::error_text(std::current_exception()));
    return false;
  }
}

core::JsonWriteOptions literal_options() {
  core::JsonWriteOptions o = core::JsonWriteOptions::compact_form();
  // Sorted keys give equal objects equal text. Drift tokens and canonical forms are compared as
  // strings and rely on this.
  o.sort_keys = true;
  o.allow_nan = true;
  return o;
}

}  // namespace

// ---- Stores -----------------------------------------------------------------------

std::string baseline_path(bool create) {
  return wp::join(core::recovery_store::directory(create), BASELINE_FILE);
}
std::string observation_path() { return wp::join(core::paths::data_dir(), OBSERVATION_FILE); }
std::string alerts_path() { return wp::join(core::paths::data_dir(), ALERTS_FILE); }

// Gives one of three answers: a document with no problem, neither document nor problem when the
// file is absent, or a problem without a document. Callers hand the problem to persist_doc, which
// decides from it whether the file may be replaced.
DocRead read_doc(const std::string& path, bool protected_store) {
  std::string last_error;
  std::optional<std::string> text;
  bool read = false;
  for (int attempt = 0; attempt < 6 && !read; ++attempt) {
    if (attempt > 0) pf::clock().sleep_ns(kReadWaitsNs[attempt - 1]);
    try {
      text = read_once(path, protected_store);
      if (!text) return {};
      Json probe;
      core::JsonReadOptions options;
      options.max_bytes = kNoLimit;
      const core::JsonReadResult r = core::parse_json(*text, probe, options);
      // Invalid UTF-8 is tried again, as the file may have been caught in the middle of a write.
      // If it lasts through all six attempts, the result is "io_error", so the file is not
      // overwritten; other bad JSON returns "bad_json" at once.
      if (!r.ok && r.reason == core::json_reason::invalid_utf8) {
        last_error = "the file is not valid UTF-8";
        continue;
      }
      read = true;
      if (!r.ok) {
        log(Level::warning, "sentinel: " + wp::filename(path) +
                                " is not valid JSON \u2014 failing closed to empty (file left on disk "
                                "untouched)");
        return {std::nullopt, "bad_json"};
      }
      return {std::move(probe), ""};
    } catch (const Refused& e) {
      // Waiting would not change a link or an oversized file, so there is no retry. It still
      // reports "io_error", which makes persist_doc refuse to replace it.
      log(Level::warning, "sentinel: cannot read " + wp::filename(path) + ": " + e.what() +
                              " \u2014 failing closed (file left on disk, never rewritten)");
      return {std::nullopt, "io_error"};
    } catch (...) {
      last_error = core::text::error_text(std::current_exception());
    }
  }
  log(Level::warning, "sentinel: cannot read " + wp::filename(path) + " after retries: " + last_error);
  return {std::nullopt, "io_error"};
}

// Saves a store according to the verdict of its last read. An empty problem writes directly,
// "io_error" refuses, and a damaged store is moved aside first. Passing an empty problem after a
// failed read would overwrite the old content.
Persisted persist_doc(const std::string& path, const Json& payload, const std::string& problem,
                      bool protected_store) {
  const std::string name = wp::filename(path);
  try {
    if (protected_store) {
      core::recovery_store::directory(true);
      core::recovery_store::validate_file(path);
    } else {
      core::safe_write::make_directory(wp::parent(path));
    }
  } catch (...) {
    log(Level::warning,
        "sentinel: write failed for " + name + ": " + core::text::error_text(std::current_exception()));
    return {false, "io_error"};
  }
  if (problem == "io_error") {
    log(Level::warning,
        "sentinel: " + name +
            " unreadable (io_error) \u2014 refusing to overwrite it; the mutation fails instead");
    return {false, "io_error"};
  }
  if (damaged(problem)) {
    try {
      // The file may have gone since it was read; then there is nothing to keep and the write goes
      // ahead.
      if (core::file_present(path)) {
        // The time in nanoseconds gives each copy its own name, so an earlier one is kept.
        const std::string aside = path + ".corrupt." + std::to_string(pf::clock().wall_ns()) + ".bak";
        core::file_commit::rename(path, aside);
        log(Level::warning,
            "sentinel: unreadable " + name + " (" + problem + ") sidelined to .bak before rewrite");
      }
    } catch (...) {
      log(Level::warning, "sentinel: could not sideline corrupt " + name +
                              " \u2014 aborting save: " + core::text::error_text(std::current_exception()));
      // The damaged file is still in place, so the save stops and returns the same problem, ready
      // to be passed in again at the next attempt.
      return {false, problem};
    }
  }
  if (!atomic_write(path, payload, protected_store)) return {false, "write_failed"};
  return {true, ""};
}

bool finite(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// ---- Value forms ----------------------------------------------------------------------

std::string literal(const Json& value) {
  core::JsonWriteResult r = core::dump_json(value, literal_options());
  if (r.ok) return r.text;
  // Text that is not UTF-8 and similar: the bytes escaped one by one.
  std::string out = "<unprintable:";
  for (unsigned char c : value.dump(-1, ' ', true, Json::error_handler_t::replace))
    out += static_cast<char>(c);
  return out + ">";
}

Json jsonable(const Json& value) {
  core::JsonWriteOptions strict = core::JsonWriteOptions::compact_form();
  strict.allow_nan = false;
  // Values that strict JSON can hold pass unchanged. Others, such as NaN, become a string with
  // their literal, so they can be stored.
  if (core::dump_json(value, strict).ok) return value;
  return Json(literal(value));
}

// Going through jsonable first gives a live value and its stored copy the same text: a NaN and the
// string saved in its place compare as equal.
std::string canon(const Json& value) { return literal(jsonable(value)); }

// For people to read, not for comparison: null gives "not set", and the text "5" and the number 5
// look the same. Use canon or literal to tell values apart.
std::string fmt(const Json& value) {
  if (value.is_null()) return "not set";
  if (value.is_object()) {
    // A count such as {"interfaces_tuned": 3} reads "3 interface(s) tuned"; any other object is
    // shown in canonical form.
    auto it = value.find("interfaces_tuned");
    if (it != value.end() && it->is_number_integer())
      return std::to_string(it->get<std::int64_t>()) + " interface(s) tuned";
    return canon(value);
  }
  if (value.is_array()) return canon(value);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return literal(value);
}

namespace {

// On false, out keeps what it held, so baseline_entry_of gets empty strings for missing fields.
bool text_of(const Json& row, const char* key, std::string& out) {
  const Json& v = member(row, key);
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_state_name(const Json& v) {
  return v.is_string() && (v == "value" || v == "absent" || v == "unreadable");
}

}  // namespace

// Names a drift for the alert. If type and read state match the baseline, the value is enough: a
// dword now at 5 gives 5. If either differs, they join the value after "typed:", so the same value
// under another type is its own drift. Text literals start with a quote, so a value reading
// "typed:" cannot be taken for the prefix.
std::string drift_token(const Json& live_row, const Json& entry) {
  const Json& value = member(live_row, "current");
  const Json& reg_type = member(live_row, "reg_type");
  const Json& read_state = member(live_row, "read_state");
  if (reg_type != member(entry, "reg_type") || read_state != member(entry, "read_state"))
    return "typed:" + literal(Json::array({value, reg_type, read_state}));
  return literal(value);
}

Json baseline_entry_of(const Json& row) {
  std::string id, state, label, cat;
  text_of(row, "id", id);
  text_of(row, "state", state);
  if (!text_of(row, "label", label) || label.empty()) label = id;
  text_of(row, "cat", cat);
  const Json& sensitive = member(row, "sensitive");
  const Json& reg_type = member(row, "reg_type");
  const Json& read_state = member(row, "read_state");
  Json e = Json::object();
  e["state"] = state;
  // Made storable here, because the save refuses NaN and one such value would fail the whole
  // baseline.
  e["current"] = jsonable(member(row, "current"));
  e["label"] = label;
  e["cat"] = cat;
  e["sensitive"] = sensitive.is_boolean() && sensitive.get<bool>();
  // An unknown type is kept as null and not guessed; restore_one later refuses such an entry with
  // "missing_type".
  e["reg_type"] = reg_type.is_number_integer() ? reg_type : Json(nullptr);
  e["read_state"] = read_state_name(read_state) ? read_state : Json(nullptr);
  return e;
}

std::vector<Json> scan_rows() {
  std::vector<Json> out;
  // Each row is turned into Json by its own conversion, the form that baseline_entry_of and
  // drift_token read by key.
  for (const optimize::tweak_scan::ScanRow& row : optimize::tweak_scan::scan().settings)
    out.emplace_back(row);
  return out;
}

}  // namespace tavrin::protect::sentinel
