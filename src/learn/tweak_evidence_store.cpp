// The record half of tweak evidence: building one immutable evidence record
// and the store of one file per record in the data folder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/json_text.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/mode_manager.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "learn/tweak_evidence.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::tweak_evidence {

namespace {

namespace pf = platform;
using core::log_hook::Level;

constexpr const char* kStoreLogger = "tweak_evidence";
// Counted in characters before the ends are trimmed. Since slug writes one byte per character,
// this also bounds its result to 60 bytes.
constexpr std::size_t kSlugMax = 60;

// Serialises the writes of `record` within the process; only the atomic
// writer's file commit lock is taken inside it.
core::RankedMutex<core::LockRank::tweak_evidence>& tes_lock() {
  // A function-local static is built on first use, thread-safe, and so does not depend on the
  // initialisation order of other statics.
  static core::RankedMutex<core::LockRank::tweak_evidence> lock{"_LOCK of tweak_evidence"};
  return lock;
}

// Called from the handlers in record and load_all, which must not raise. An exception that escaped
// the hook here would end the process.
void tes_log(Level level, std::string message) noexcept {
  core::log_hook::emit(level, kStoreLogger, std::move(message));
}

// Decides whether a value counts as given: "", 0, false and empty lists or maps do not.
// build_record and slug rely on it, so an id of 0 is a missing id.
bool tes_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// A value as text: a text as it is, a number in its usual form, else JSON.
std::string tes_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::number_format::shortest(v.get<double>());
  return core::dump_json(v).text;
}

std::string tes_quoted(const Json& v) { return core::mode_manager::quoted(&v); }

const Json& tes_member(const Json& map, const char* key) {
  static const Json kNull = nullptr;
  if (!map.is_object()) return kNull;
  const auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// The record with every number that has no JSON form (NaN, the infinities)
// written as its text form, so the file stays readable JSON.
Json tes_writable(const Json& v) {
  // record writes with `allow_nan` off, so these values must be replaced before dumping. The work
  // is done on a copy: the caller's evidence keeps its numbers, while the file holds text in those
  // places.
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    return core::number_format::shortest(v.get<double>());
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = tes_writable(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(tes_writable(item));
    return out;
  }
  return v;
}

std::string tes_file_name(const std::string& slug_text) {
  const std::vector<std::uint8_t> bytes = pf::random().bytes(4);
  // Four bytes give the eight hex digits that keep two records of one tweak within the same second
  // apart. A short draw throws, and record turns that into a logged failure.
  if (bytes.size() != 4) throw std::runtime_error("no random identifier could be drawn");
  const core::logging::LocalTime t = core::logging::local_now();
  char stamp[32];
  // The fixed widths with leading zeros make the order of the names as text follow the order of
  // their stamps, which load_all needs for its sorting.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const std::string hex =
      pf::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return std::string(stamp) + "_" + slug_text + "_" + hex + ".json";
}

void tes_ensure_store(const std::string& dir) noexcept {
  try {
    if (!pf::files().get_file_attributes(dir).ok()) core::safe_write::make_directory(dir);
  } catch (...) {
    // A folder that cannot be made shows up as the write's or the listing's failure.
  }
}

}  // namespace

Json build_record(const Json& fields) {
  if (!fields.is_null() && !fields.is_object())
    throw std::invalid_argument("evidence fields must be given by name");
  // All unknown names are gathered and sorted before throwing, so a caller sees them in one
  // message.
  std::vector<std::string> unknown;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (std::find(EVIDENCE_FIELDS.begin(), EVIDENCE_FIELDS.end(), it.key()) == EVIDENCE_FIELDS.end())
        unknown.push_back(it.key());
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string names;
    for (const std::string& n : unknown) names += (names.empty() ? "" : ", ") + n;
    throw std::invalid_argument("unknown evidence field(s): " + names);
  }
  Json record = Json::object();
  for (std::string_view field : EVIDENCE_FIELDS) {
    const std::string name(field);
    // A field that was not given is stored as null, so each record has the same set of keys.
    record[name] = tes_member(fields, name.c_str());
  }
  record["schema"] = SCHEMA;
  record["recorded_at"] = static_cast<double>(pf::clock().wall_ns()) / 1e9;
  std::string missing;
  // Checked on the filled record, where both keys are sure to exist. The classification has to be
  // present, but it is not compared with CLASSIFICATIONS.
  for (const char* field : {"tweak_id", "classification"})
    if (!tes_truthy(record[field])) missing += (missing.empty() ? "" : ", ") + std::string(field);
  if (!missing.empty()) throw std::invalid_argument("evidence record needs " + missing);
  return record;
}

std::string store_dir() { return pf::winpath::join(core::paths::data_dir(), std::string(STORE_DIRNAME)); }

std::string slug(const Json& tweak_id) {
  const std::string text = tes_truthy(tweak_id) ? tes_text(tweak_id) : std::string("unknown");
  // One "_" per character: the continuation bytes of a UTF-8 sequence go with its lead.
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kSlugMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them makes "née" into "n_e" with
    // one "_" for the two bytes of the accented letter, and keeps the count in characters.
    if ((c & 0xC0) == 0x80) continue;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    ++characters;
  }
  // Trimming removes what is left of path-like ids: "../../a" first becomes ".._.._a" and then
  // "a". An id of nothing but such characters gives "unknown".
  const auto first = out.find_first_not_of("._-");
  if (first == std::string::npos) return "unknown";
  const auto last = out.find_last_not_of("._-");
  return out.substr(first, last - first + 1);
}

bool inside_store(std::string_view path, std::string_view store) {
  try {
    std::string p = core::safe_write::absolute_path(path);
    std::string s = core::safe_write::absolute_path(store);
    while (s.size() > 3 && s.back() == '\\') s.pop_back();
    // Windows file names ignore case, so ASCII letters are folded before comparing; other letters
    // must match exactly.
    const auto lower = [](std::string t) {
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return t;
    };
    p = lower(std::move(p));
    s = lower(std::move(s));
    // A drive root such as "C:\" keeps its backslash in the loop above, so the prefix already ends
    // at a separator and needs no further check.
    if (s.back() == '\\') return p.size() > s.size() && p.compare(0, s.size(), s) == 0;
    // The separator after the prefix matters: without it "C:\data\store2\x" would count as inside
    // "C:\data\store". The length test excludes the store folder itself.
    return p.size() > s.size() + 1 && p.compare(0, s.size(), s) == 0 && p[s.size()] == '\\';
  } catch (const std::exception&) {
    return false;
  }
}

std::string record(const Json& evidence) {
  const Json& id = tes_member(evidence, "tweak_id");
  try {
    const std::string dir = store_dir();
    const std::string path = pf::winpath::join(dir, tes_file_name(slug(id)));
    // Checked before the folder is made or anything is written, so a refused path leaves no trace
    // on disk.
    if (!inside_store(path, dir)) {
      tes_log(Level::warning, "tweak_evidence: refusing to write outside the store for id " + tes_quoted(id));
      return "";
    }
    tes_ensure_store(dir);
    core::JsonWriteOptions options;
    options.indent = 2;
    options.ensure_ascii = true;
    options.allow_nan = false;
    // The text is complete before the lock is taken, so the lock covers just the file write and a
    // record that cannot be dumped does not touch the store.
    const core::JsonWriteResult text = core::dump_json(tes_writable(evidence), options);
    if (!text.ok) throw std::invalid_argument(text.message.empty() ? text.reason : text.message);
    {
      std::lock_guard hold(tes_lock());
      core::safe_write::write_text(path, text.text, "utf-8");
    }
    tes_log(Level::info, "tweak_evidence: recorded " + tes_text(id) + " as " +
                             tes_text(tes_member(evidence, "classification")));
    return path;
  } catch (const std::exception& e) {
    tes_log(Level::warning, "tweak_evidence: could not persist " + tes_quoted(id) + ": " + e.what());
  } catch (...) {
    tes_log(Level::warning, "tweak_evidence: could not persist " + tes_quoted(id) + ": unknown error");
  }
  return "";
}

Json load_all() {
  Json out = Json::array();
  try {
    const std::string dir = store_dir();
    // On a first run the folder may not exist yet; creating it lets the listing find an empty
    // store.
    tes_ensure_store(dir);
    auto listed = pf::files().list_directory(dir);
    if (!listed.ok()) return out;
    std::vector<std::string> names;
    for (const pf::FindData& entry : listed.value) names.push_back(entry.name);
    // The names begin with their time stamp: descending is newest first.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
      // The size test comes first because `name.size() - 5` would wrap around for a shorter name.
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      // Each file has its own handler, so one damaged record costs that record and not the rest of
      // the list.
      try {
        const std::string bytes = core::safe_delete::read_file_within(
            pf::winpath::join(dir, name), dir, std::nullopt, std::numeric_limits<std::size_t>::max());
        core::JsonReadOptions options;
        options.max_bytes = std::numeric_limits<std::size_t>::max();
        options.allow_duplicate_keys = true;
        Json doc;
        const core::JsonReadResult read = core::parse_json(bytes, doc, options);
        if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
        // Whatever JSON value the file holds is added; its fields are not checked, so callers must
        // allow for missing ones.
        out.push_back(std::move(doc));
      } catch (const std::exception& e) {
        tes_log(Level::warning, "tweak_evidence: skipping unreadable " + name + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    tes_log(Level::warning, std::string("tweak_evidence: the store could not be listed: ") + e.what());
  }
  return out;
}

}  // namespace tavrin::learn::tweak_evidence
