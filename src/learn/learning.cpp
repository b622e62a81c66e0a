/*
 * Loads the learned model once at construction, keeps it in memory as one JSON document and writes
 * it back whole on each save. Loading parses into a local document, adds missing tables, retires
 * records with outdated meanings, converts the old history and only then replaces the live model.
 * Saving raises a revision number and goes through an atomic write. One model lock, shared by all
 * engines, covers loading, saving, resetting and copying out; the save lock is taken inside it.
 * Free functions describe the hardware and judge keys and records.
 */
#include "learn/learning.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "capture/capture_evidence.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/measurement_scope.h"
#include "core/paths.h"
#include "core/registry_value.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/set_aside.h"
#include "core/winexec.h"
#include "learn/action_catalog.h"
#include "observe/cpu_topology.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::learning {

namespace {

namespace pf = platform;
using core::log_hook::Level;

constexpr const char* kLearningLogger = "learning";
constexpr const char* kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

void lm_log(Level level, std::string message) {
  core::log_hook::emit(level, kLearningLogger, std::move(message));
}

double lm_now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// Empty text is refused explicitly, because all_of is true for an empty range. A subkey named
// "0000" passes, while one with a letter in it does not.
bool lm_all_digits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lm_ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool lm_contains(const std::vector<std::string>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// Python's truth value of a JSON value.
bool lm_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The list under `key` of `parent` (made, or replaced when it holds another kind).
Json& lm_list_slot(Json& parent, const std::string& key) {
  // A missing key is created as null by the index operator, fails the array test and becomes an
  // empty list. A value of another kind is overwritten, so callers that need it must move it away
  // first.
  Json& slot = parent[key];
  if (!slot.is_array()) slot = Json::array();
  return slot;
}

// The map under `key` of `parent` (made, or replaced when it holds another kind).
Json& lm_map_slot(Json& parent, const std::string& key) {
  Json& slot = parent[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

void lm_keep_last(Json& list, std::size_t n) {
  // Entries are dropped from the front, so the newest stay: with 53 entries and n of 50, the first
  // 3 go.
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

// Appends a retired record to its slot of `archived_tweaks`, keeping the last entries.
void lm_archive_record(Json& model, const std::string& slot, Json record, const char* reason) {
  if (!record.is_object()) return;  // anything but a record is dropped
  record["archived_reason"] = reason;
  Json& archive = lm_map_slot(model, "archived_tweaks");
  Json& entries = lm_list_slot(archive, slot);
  entries.push_back(std::move(record));
  // Trimming follows the append, so a fourth record in a slot pushes out the oldest of the three
  // already there.
  lm_keep_last(entries, ARCHIVE_SLOT);
}

// The text of a display-adapter value: null when missing or not text.
Json lm_adapter_text(pf::Registry& registry, const pf::RegKey& key, const char* name, bool& failed) {
  auto read = registry.query_value(key, name);
  if (!read.ok()) {
    // A missing value is normal and gives null without a mark. Other errors set the flag, which is
    // never cleared here, so one flag can gather the result of several reads.
    if (!pf::err::not_found(read.error)) failed = true;
    return nullptr;
  }
  const core::RegistryValue value = core::decode_registry_value(read.value);
  if (!value.is_text()) return nullptr;
  return value.text();
}

bool lm_nonempty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

std::string lm_sort_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The display adapters' rows, and whether every one was read in full.
std::pair<Json, bool> lm_display_drivers() {
  Json rows = Json::array();
  bool complete = true;
  try {
    pf::Registry& registry = pf::registry();
    auto cls = registry.open_key(pf::RootKey::local_machine, kDisplayClassKey, pf::reg::key_read);
    // Without the class key nothing is known about the adapters, so the answer is no rows and
    // incomplete coverage.
    if (!cls.ok()) return {rows, false};
    for (std::uint32_t index = 0;; ++index) {
      auto name = registry.enum_key(cls.value, index);
      // Running out of subkeys is the normal end and has to be told apart from a real error before
      // the general check, which would mark the result incomplete.
      if (name.error == pf::err::no_more_items) break;
      if (!name.ok()) {
        complete = false;
        break;
      }
      if (!lm_all_digits(name.value)) continue;
      auto sub = registry.open_key(cls.value, name.value, pf::reg::key_read);
      if (!sub.ok()) {
        complete = false;
        break;
      }
      bool failed = false;
      Json row = Json::object();
      row["DriverDesc"] = lm_adapter_text(registry, sub.value, "DriverDesc", failed);
      row["DriverVersion"] = lm_adapter_text(registry, sub.value, "DriverVersion", failed);
      row["MatchingDeviceId"] = lm_adapter_text(registry, sub.value, "MatchingDeviceId", failed);
      // A failed read drops this row and ends the walk, but the rows already gathered are still
      // returned, marked incomplete.
      if (failed) {
        complete = false;
        break;
      }
      // A row with neither a description nor a device id is skipped without harming coverage. A
      // row that has one of them but lacks its version or device id is kept, and the result counts
      // as incomplete.
      if (!lm_nonempty_text(row["DriverDesc"]) && !lm_nonempty_text(row["MatchingDeviceId"])) continue;
      if (!lm_nonempty_text(row["DriverVersion"]) || !lm_nonempty_text(row["MatchingDeviceId"]))
        complete = false;
      rows.push_back(std::move(row));
    }
  } catch (const std::exception&) {
    complete = false;
  }
  // Sorting makes the fingerprint independent of the order in which the registry lists the
  // adapters. Null fields compare as empty text and so come first; the comparison relies on each
  // row having all three keys, which the loop sets.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return std::make_tuple(lm_sort_text(a["DriverDesc"]), lm_sort_text(a["DriverVersion"]),
                           lm_sort_text(a["MatchingDeviceId"])) <
           std::make_tuple(lm_sort_text(b["DriverDesc"]), lm_sort_text(b["DriverVersion"]),
                           lm_sort_text(b["MatchingDeviceId"]));
  });
  // A walk that found no adapter at all is also reported as incomplete, even when no read failed.
  return {rows, complete && !rows.empty()};
}

// Both a missing name and an exception become empty text, so a fingerprint or machine id can still
// be made without the processor name.
std::string lm_processor_text() {
  try {
    return observe::cpu_topology::read_processor_name().value_or(std::string());
  } catch (const std::exception&) {
    return {};
  }
}

std::uint64_t lm_total_memory() {
  auto status = pf::system().global_memory_status_ex();
  if (!status.ok())
    throw std::runtime_error("[WinError " + std::to_string(status.error) +
                             "] the memory size could not be read");
  return status.value.total_phys;
}

// Moves the legacy score history aside: see the loader.
void lm_migrate_history(Json& model) {
  const auto unit = model.find("history_unit");
  if (unit != model.end() && unit->is_string() && unit->get_ref<const std::string&>() == "percent_change")
    return;
  const auto history_at = model.find("history");
  if (history_at != model.end()) {
    // The history is moved out and erased before other keys are added, since adding them may
    // invalidate the iterator.
    Json history = std::move(*history_at);
    model.erase("history");
    if (history.is_array() && !history.empty()) {
      // An archive that is not a list is kept under another name first, because taking the list
      // slot would otherwise overwrite it.
      auto archived = model.find("archived_history");
      if (archived != model.end() && !archived->is_array()) {
        model["unreadable_history_archive"] = std::move(*archived);
        model["archived_history"] = Json::array();
      }
      Json entries = std::move(history);
      // The old entries are cut to the newest 50 and stored as one archive item, so 60 entries
      // lose their first 10. The archive itself then keeps its last three items.
      lm_keep_last(entries, HISTORY_KEPT);
      Json& list = lm_list_slot(model, "archived_history");
      list.push_back(Json{{"reason", "legacy_score_points"}, {"entries", std::move(entries)}});
      lm_keep_last(list, ARCHIVE_SLOT);
    } else if (!history.is_array() && lm_truthy(history)) {
      model["unreadable_history"] = std::move(history);
    }
  }
  model["history_unit"] = "percent_change";
}

}  // namespace

// ---- module functions --------------------------------------------------------

const std::vector<std::string>& retyped_global_keys() {
  // The list is built on the first call and shared afterwards, so later changes to the catalog
  // table would not be seen.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& t : action_catalog::LEARN_TWEAKS)
      if (t.target != "responsiveness" && t.target != "composite") out.push_back(t.key);
    return out;
  }();
  return keys;
}

bool is_partial_context(const Json& key) {
  return key.is_string() && key.get_ref<const std::string&>().rfind("partial:", 0) == 0;
}

bool valid_context_key(const Json& key) {
  if (!key.is_string()) return false;
  const std::string& k = key.get_ref<const std::string&>();
  // Only ASCII letters and digits are taken: the keys the system makes are
  // hexadecimal, and a letter of another script is refused rather than guessed.
  if (k.size() < 8 || k.size() > 200) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '-';
  });
}

// Only integer kinds are compared, so a floating-point number equal to the current version is
// refused.
bool qualified_frame(const Json& version) {
  if (version.is_number_integer()) return version.get<std::int64_t>() == capture::QUALIFICATION_VERSION;
  if (version.is_number_unsigned())
    return version.get<std::uint64_t>() == static_cast<std::uint64_t>(capture::QUALIFICATION_VERSION);
  return false;
}

bool fps_record(const Json& key, const Json& record) {
  // The key alone is enough, even when the record is not a map; the metric field is consulted only
  // for keys without the suffix.
  if (key.is_string() && lm_ends_with(key.get_ref<const std::string&>(), ":fps")) return true;
  if (!record.is_object()) return false;
  const auto metric = record.find("metric");
  return metric != record.end() && metric->is_string() && metric->get_ref<const std::string&>() == "fps";
}

// A processor name that cannot be read becomes empty text and adapter failures lower the coverage,
// but a failed memory read passes through to the caller.
Json env_fingerprint() {
  Json env = Json::object();
  env["os"] = core::winexec::os_version();
  env["cpu"] = lm_processor_text();
  env["ram_bytes"] = lm_total_memory();
  auto [rows, complete] = lm_display_drivers();
  env["display_drivers"] = std::move(rows);
  env["hardware_coverage"] = complete ? "complete" : "partial";
  return env;
}

std::string machine_id() {
  try {
    // Whole division by 10^9 hides small differences in reported memory: 17179869184 bytes gives
    // 17, so the hashed text ends in "-17". A change in the processor text or in this whole number
    // gives another id.
    const std::uint64_t gb = lm_total_memory() / 1'000'000'000ull;
    const std::string text = lm_processor_text() + "-" + std::to_string(gb);
    auto digest = pf::crypto().sha1(text);
    if (!digest.ok()) return "unknown";
    return pf::to_hex(digest.value).substr(0, 12);
  } catch (const std::exception&) {
    return "unknown";
  }
}

// Works in two passes over each table: the keys to retire are copied into a list first, then moved
// out one by one, because erasing or inserting during the walk would invalidate its iterators. The
// count includes records that were not maps, which are removed but not archived.
int archive_unscoped(Json& model) {
  if (!model.is_object()) return 0;
  const std::vector<std::string> in_game_only = core::measurement_scope::in_game_only();
  int removed = 0;
  auto tweaks = model.find("tweaks");
  if (tweaks != model.end() && tweaks->is_object()) {
    std::vector<std::pair<std::string, const char*>> chosen;
    for (auto it = tweaks->begin(); it != tweaks->end(); ++it) {
      const std::string& key = it.key();
      // The first rule that matches sets the archived reason, so a frame key is always filed as
      // unscoped here, whatever the other lists say.
      if (lm_ends_with(key, ":fps"))
        chosen.emplace_back(key, "unscoped_context");
      else if (lm_contains(in_game_only, key))
        chosen.emplace_back(key, "unobservable_idle_measurement");
      else if (lm_contains(retyped_global_keys(), key))
        chosen.emplace_back(key, "retyped_measurement");
    }
    for (const auto& [key, reason] : chosen) {
      Json record = std::move((*tweaks)[key]);
      tweaks->erase(key);
      lm_archive_record(model, key, std::move(record), reason);
      ++removed;
      tweaks = model.find("tweaks");  // the archive may have grown the model
    }
  }
  auto contexts = model.find("tweaks_by_context");
  if (contexts != model.end() && contexts->is_object()) {
    std::vector<std::pair<std::string, std::string>> chosen;
    for (auto it = contexts->begin(); it != contexts->end(); ++it) {
      if (!it.value().is_object()) continue;
      // Context tables lose only exact matches of in-game-only keys. Their ":fps" records stay,
      // since here the context is known.
      for (const std::string& key : in_game_only)
        if (it.value().contains(key)) chosen.emplace_back(it.key(), key);
    }
    for (const auto& [context, key] : chosen) {
      // The table is looked up again for each record, as archiving the previous one may have moved
      // it. The archive slot joins context and key with "|", which keeps it apart from the global
      // slot of the same key.
      Json& table = model["tweaks_by_context"][context];
      Json record = std::move(table[key]);
      table.erase(key);
      lm_archive_record(model, context + "|" + key, std::move(record), "unobservable_idle_measurement");
      ++removed;
    }
  }
  return removed;
}

// ---- the engine ----------------------------------------------------------------

model_state::ModelLock& LearningEngine::model_lock() {
  // A function-local static gives one lock for the whole process, created safely on first use, so
  // separate engine objects exclude each other too.
  static model_state::ModelLock lock{"_MODEL_LOCK of learning"};
  return lock;
}

namespace {
model_state::SaveLock& lm_save_lock() {
  static model_state::SaveLock lock{"_SAVE_LOCK of learning"};
  return lock;
}
}  // namespace

LearningEngine::LearningEngine(std::optional<std::string> path)
    : path_(path ? std::move(*path) : pf::winpath::join(core::paths::data_dir(), MODEL_FILE)) {
  // The retirement rules read the in-game-only set from the catalog's facts.
  action_catalog::install_measurement_scope();
  auto hold = model_state::locked(*this);
  load();
}

// No revision is set, so the first save of a fresh model writes revision 1. Tables left out here
// are added as empty maps when the file is next loaded.
Json LearningEngine::fresh_model(bool with_context_tables) const {
  Json m = Json::object();
  m["machine_id"] = machine_id();
  m["games"] = Json::object();
  m["tweaks"] = Json::object();
  if (with_context_tables) m["tweaks_by_context"] = Json::object();
  m["created"] = lm_now_s();
  return m;
}

void LearningEngine::load() {
  std::string failure;
  try {
    auto attributes = pf::files().get_file_attributes(path_);
    // Only a file that does not exist counts as a first start. Any other attribute error falls
    // through to the read, whose failure leads to the set-aside path. The fresh model is not
    // written until something saves it.
    if (!attributes.ok() && pf::err::not_found(attributes.error)) {
      model_ = fresh_model(true);
      return;
    }
    std::string bytes =
        core::safe_delete::read_file_within(path_, pf::winpath::parent(path_), std::nullopt, MAX_MODEL_BYTES);
    std::string_view text = bytes;
    // A byte-order mark from a hand edit in Notepad is no damage.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Json doc;
    core::JsonReadOptions options;
    options.max_bytes = MAX_MODEL_BYTES;
    options.allow_duplicate_keys = true;  // the last value of a doubled key wins, as it always has
    const core::JsonReadResult read = core::parse_json(text, doc, options);
    if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
    if (!doc.is_object()) throw std::runtime_error("the model is not a JSON object");
    // Only missing fields are filled in. A field of the wrong kind stays as it is, which is why
    // the retirement step tests each table before walking it.
    for (const char* field : {"games", "tweaks", "situations", "tweaks_by_context"})
      if (!doc.contains(field)) doc[field] = Json::object();
    archive_unscoped(doc);
    lm_migrate_history(doc);
    // The live model is replaced last, so an exception in any earlier step cannot leave it half
    // converted. The conversions reach the file only with the next save.
    model_ = std::move(doc);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The file could not be loaded: it is set aside before anything is saved, so
  // a read that failed for a passing reason never costs the evidence in it.
  model_ = fresh_model(true);
  try {
    const std::string aside = core::file_commit::set_aside_unreadable(path_);
    lm_log(Level::warning, "Could not load model: " + failure + " (the file was kept as " +
                               pf::winpath::filename(aside) + ")");
  } catch (const std::exception& e) {
    // The engine goes on working in memory, but from here each write throws this text and save
    // logs it, so the unread file stays untouched.
    save_refusal_ = std::string("the unreadable model could not be set aside: ") + e.what();
    lm_log(Level::warning, "Could not load model: " + failure +
                               " (the file could not be set aside: " + e.what() + "; nothing will be saved)");
  }
}

// Throws on failure, and save turns that into a log line. The caller must already hold the model
// lock, because the model is read here without a copy.
void LearningEngine::write_model() {
  if (save_refusal_) throw std::runtime_error(*save_refusal_);
  std::lock_guard save_hold(lm_save_lock());
  // Written straight from the model: the model lock held here keeps every
  // other thread from changing it meanwhile, so no copy is needed. The file
  // is the text a text-mode write gives, CR LF line ends included; the writer
  // makes those itself and the bytes go out as they are, which spares a
  // second pass over a large model's text.
  const Json& model = model_;
  core::safe_write::atomic(
      path_,
      [&model](core::safe_write::Stream& out) {
        core::JsonWriteOptions options;
        options.indent = 2;
        // A NaN or infinity anywhere in the model makes the dump fail, and the exception leaves
        // the callback before any text reaches the stream.
        options.allow_nan = false;
        options.crlf_line_ends = true;
        const core::JsonWriteResult text = core::dump_json(model, options);
        if (!text.ok) throw std::invalid_argument(text.message.empty() ? text.reason : text.message);
        out.write(text.text);
      },
      "wb", "utf-8", false, core::safe_write::Fsync::on);
}

void LearningEngine::save() {
  auto hold = model_state::locked(*this);
  // Inside a transaction neither the revision nor the file changes; only the pending mark is set,
  // however many saves are asked for.
  if (transaction_depth_ > 0) {
    save_pending_ = true;
    return;
  }
  const auto revision = model_.find("revision");
  std::int64_t next = 1;
  // A missing or non-integer revision restarts the count at 1; a stored 7 becomes 8. The number is
  // raised before the write and not taken back on failure, so after a failed save of 8 the file
  // goes from 7 to 9.
  if (revision != model_.end() && revision->is_number_integer()) next = revision->get<std::int64_t>() + 1;
  model_["revision"] = next;
  try {
    write_model();
  } catch (const std::exception& e) {
    lm_log(Level::warning, std::string("Could not save model: ") + e.what());
  }
}

void LearningEngine::reset() {
  // The lock spans both steps, so no other thread sees the emptied model before its save. Save
  // takes the same lock again, which therefore has to be re-entrant.
  auto hold = model_state::locked(*this);
  model_ = fresh_model(false);
  save();
}

Json LearningEngine::cur_env(bool refresh) {
  auto hold = model_state::locked(*this);
  const std::int64_t now = pf::clock().monotonic_ns();
  // A reading exactly 300 seconds old is already read again. If the new reading throws, neither
  // the stored fingerprint nor its time changes, so the next call past the limit tries again. The
  // hardware is read with the model lock held.
  if (!env_ || refresh || now - env_read_ns_ >= ENV_CACHE_NS) {
    env_ = env_fingerprint();
    env_read_ns_ = now;
  }
  return *env_;
}

Json LearningEngine::model() const {
  // The returned copy is complete before the hold is released, so it cannot mix two states of the
  // model.
  auto hold = model_state::locked(*this);
  return model_;
}

LearningEngine& build_learning() {
  // Initialisation of the static runs once even when several threads call together; the others
  // wait for it. If construction throws, nothing is published and the next call tries again.
  // Readers of LEARNING see null until the finished engine is stored.
  static LearningEngine* engine = [] {
    action_catalog::install_measurement_scope();
    auto* built = new LearningEngine();  // lives as long as the process
    LEARNING.store(built);
    return built;
  }();
  return *engine;
}

}  // namespace tavrin::learn::learning
