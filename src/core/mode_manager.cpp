/*
 * Holds the chosen operating mode, keeps it in a store and decides whether automatic changes may
 * run. The store is read and judged on first use and the verdict is cached; a damaged store reads
 * as active but carries a problem that blocks automatic changes. set_mode saves first, then
 * updates the cache, then calls the listeners unlocked, with a marker in g_transition_errors that
 * holds automatic changes back until they finish. Locks are taken in one order: g_transition_lock,
 * changegate::LOCK, g_lock.
 */
#include "core/mode_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/json_values.h"
#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/record_store.h"
#include "core/safe_delete.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::core::mode_manager {

namespace {

constexpr const char* kLogger = "mode_manager";
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// Held by set_mode for the whole transition, listener calls included. It is recursive so that a
// listener which calls set_mode on the same thread does not block on itself.
RankedRecursiveMutex<LockRank::mode_transition> g_transition_lock("_TRANSITION_LOCK of mode_manager");
// Not recursive, so a function that locks it must not be called while it is held.
RankedMutex<LockRank::mode_state> g_lock("_LOCK of mode_manager");

// Everything below is guarded by g_lock.
struct Reading {
  std::string mode;
  std::string problem;  // "" when trusted or absent
};
// Empty until the store is read, and again after invalidate.
std::optional<Reading> g_reading;
// The store's modification time when read from disk, or the moment of saving after set_mode.
std::optional<double> g_since;
// While this holds a line, auto_mutations_allowed answers false.
std::vector<std::string> g_transition_errors;
struct Registered {
  std::string name;
  Listener listener;
};
std::vector<Registered> g_listeners;

void log(log_hook::Level level, std::string message) { log_hook::emit(level, kLogger, std::move(message)); }

bool is_mode(std::string_view m) { return std::find(MODES.begin(), MODES.end(), m) != MODES.end(); }

std::vector<std::string> mode_list() { return {MODES.begin(), MODES.end()}; }

double now_seconds() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

const char* effect_line(std::string_view m) {
  if (m == "sentinel") {
    return "Sentinel: optimizations are paused; Tavrin watches your settings, puts drift back to your "
           "baseline "
           "and notifies you.";
  }
  if (m == "competitive")
    return "Competitive \u2014 everything Active does, plus a per-session evidence report.";
  // Also the answer for any other text; set_mode passes only modes it has checked.
  return "Active \u2014 Tavrin applies measured optimizations and keeps learning your games.";
}

// Counts the top-level "mode" keys of a well-formed document.
class ModeKeyCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  int count = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outermost object, so {"mode":"active","x":{"mode":"y"}} counts
    // one.
    if (depth_ == 1 && k == "mode") ++count;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays add depth too, so the key in [{"mode":"active"}] sits at depth 2 and is not counted.
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
};

// The mode stays "active" for display, while the tag makes auto_mutations_allowed refuse.
Reading untrusted(std::string_view tag) { return Reading{"active", std::string(tag)}; }

// Elevated, at most kStoreLimit bytes; the data folder's copy is read whole (up
// to the link-safe reader's own cap), indented by two spaces with non-finite
// numbers refused, and flushed before it replaces the old one.
record_store::Store store() {
  record_store::Store s(STORE_NAME, kStoreLimit);
  s.data_folder_limit = safe_delete::kDefaultReadLimit;
  s.json.indent = 2;
  s.json.allow_nan = false;
  return s;
}

std::optional<double> modification_time(const std::string& path) {
  auto a = platform::files().get_file_attributes(path);
  // The subtraction below is unsigned and would wrap for a time before 1970, so such a time counts
  // as unknown. File times run in steps of 100 ns, hence the division by 1e7.
  if (!a.ok() || a.value.last_write_time < kFiletimeUnixEpoch) return std::nullopt;
  return static_cast<double>(a.value.last_write_time - kFiletimeUnixEpoch) / 1e7;
}

// Reads and judges the store (the caller holds g_lock): the reading, and its
// modification time when it was trusted.
std::pair<Reading, std::optional<double>> read_store() {
  std::optional<std::string> text;
  std::string path;
  try {
    std::optional<record_store::Record> record = record_store::read(store());
    if (record) {
      text = std::move(record->text);
      path = std::move(record->path);
    }
  } catch (const std::exception& e) {
    log(log_hook::Level::warning,
        "mode_manager: could not read " + std::string(STORE_NAME) +
            " \u2014 automatic optimizations are suspended until a mode is picked: " + e.what());
    return {untrusted(problem::io_error), std::nullopt};
  }
  // No stored choice is not a fault: active, with no problem to hold automatic changes back.
  if (!text) return {Reading{"active", ""}, std::nullopt};

  const std::string name(STORE_NAME);
  Json doc;
  JsonReadOptions options;
  // Repeated keys are let through here so that a repeated "mode" gets its own tag below instead of
  // passing for bad JSON. Other repeated keys are accepted.
  options.allow_duplicate_keys = true;
  JsonReadResult parsed = parse_json(*text, doc, options);
  if (!parsed.ok) {
    if (parsed.reason == json_reason::non_finite_number) {
      log(log_hook::Level::warning,
          "mode_manager: " + name +
              " contains a non-finite JSON constant \u2014 treating the store as damaged");
      return {untrusted(problem::non_finite_constant), std::nullopt};
    }
    log(log_hook::Level::warning,
        "mode_manager: " + name +
            " is not valid JSON \u2014 treating the store as damaged: " + parsed.message);
    return {untrusted(problem::bad_json), std::nullopt};
  }
  ModeKeyCounter counter;
  // The parsed document keeps one value per key, so a repeat can only be seen by walking the text
  // again.
  nlohmann::json::sax_parse(*text, &counter);
  if (counter.count > 1) {
    log(log_hook::Level::warning,
        "mode_manager: " + name +
            " repeats the 'mode' key \u2014 a document that states the mode twice has "
            "not made a decision");
    return {untrusted(problem::duplicate_mode_key), std::nullopt};
  }
  if (!doc.is_object()) {
    log(log_hook::Level::warning, "mode_manager: " + name + " holds a " + kind_name(doc) + ", not an object");
    return {untrusted(problem::not_an_object), std::nullopt};
  }
  auto schema = doc.find("schema");
  const Json* schema_value = schema == doc.end() ? nullptr : &*schema;
  // A missing key, true and "1" all fail, because none of them is a JSON number.
  if (!schema_value || !schema_value->is_number() || *schema_value != SCHEMA) {
    log(log_hook::Level::warning,
        "mode_manager: " + name + " schema is " + quoted(schema_value) + ", expected 1");
    return {untrusted(problem::bad_schema), std::nullopt};
  }
  auto mode_it = doc.find("mode");
  if (mode_it == doc.end() || !mode_it->is_string()) {
    // A null value stands in for a missing key, so the message can still name a kind.
    Json none;
    log(log_hook::Level::warning, "mode_manager: " + name + " 'mode' is " +
                                      kind_name(mode_it == doc.end() ? none : *mode_it) + ", not a string");
    return {untrusted(problem::bad_mode_type), std::nullopt};
  }
  std::string stored = mode_it->get<std::string>();
  if (!is_mode(stored)) {
    log(log_hook::Level::warning, "mode_manager: " + name + " names an unknown mode " + quoted(&*mode_it) +
                                      " \u2014 only active, sentinel, competitive exist");
    return {untrusted(problem::unknown_mode), std::nullopt};
  }
  return {Reading{stored, ""}, modification_time(path)};
}

// The cached reading, read from the store when there is none (g_lock held).
const Reading& reading() {
  // A bad verdict is cached as well: a store that could not be read stays untrusted until
  // invalidate or a successful set_mode.
  if (!g_reading) {
    auto [r, since] = read_store();
    g_reading = std::move(r);
    g_since = g_reading->problem.empty() ? since : std::nullopt;
  }
  return *g_reading;
}

// Writes the store where it belongs now. A failed write answers false (logged);
// an error while resolving the administrator-only place propagates.
bool save(const std::string& new_mode) {
  const record_store::Store s = store();
  const record_store::Place place = record_store::place(s);
  try {
    record_store::write_at(s, place, Json{{"schema", SCHEMA}, {"mode", new_mode}});
    return true;
  } catch (const std::exception& e) {
    log(log_hook::Level::error, std::string("mode_manager: ") +
                                    (place.elevated ? "protected write" : "write") + " failed for " +
                                    std::string(STORE_NAME) + ": " + e.what());
    return false;
  }
}

ModeChangeResult refused() {
  ModeChangeResult r;
  // mode() takes g_lock, so both set_mode overloads return this before they lock anything.
  r.mode = mode();
  r.message = "Choose active, sentinel or competitive.";
  return r;
}

}  // namespace

std::string quoted(const Json* v) {
  // A null pointer means the key is missing and reads the same as a JSON null. For example, the
  // string abc gives 'abc' and a missing key gives None.
  if (!v || v->is_null()) return "None";
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  if (v->is_string()) return "'" + v->get<std::string>() + "'";
  auto text = dump_json(*v);
  return text.ok ? text.text : "?";
}

Json to_json(const ModeStatus& s) {
  Json out = Json::object();
  out["mode"] = s.mode;
  // This key is written even without a problem, as null, whereas transition_errors is left out
  // when unset, as after a failure in status().
  out["store_problem"] = s.store_problem ? Json(*s.store_problem) : Json(nullptr);
  if (s.transition_errors) out["transition_errors"] = *s.transition_errors;
  out["since"] = s.since ? Json(*s.since) : Json(nullptr);
  out["auto_mutations_allowed"] = s.auto_mutations_allowed;
  out["modes"] = s.modes;
  return out;
}

Json to_json(const ModeChangeResult& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  // Set by set_mode only after the store was written.
  if (r.saved) out["saved"] = *r.saved;
  out["mode"] = r.mode;
  out["changed"] = r.changed;
  out["effects"] = r.effects;
  if (r.transition_errors) out["transition_errors"] = *r.transition_errors;
  out["message"] = r.message;
  return out;
}

std::string mode() {
  try {
    std::lock_guard lock(g_lock);
    return reading().mode;
  } catch (const std::exception& e) {
    log(log_hook::Level::error,
        std::string("mode_manager: mode() failed \u2014 reporting 'active': ") + e.what());
    // This fallback does not open the way for automatic changes, since auto_mutations_allowed
    // handles its own failures by answering false.
    return "active";
  }
}

std::optional<std::string> store_problem() {
  try {
    std::lock_guard lock(g_lock);
    const Reading& r = reading();
    if (r.problem.empty()) return std::nullopt;
    return r.problem;
  } catch (const std::exception& e) {
    log(log_hook::Level::error, std::string("mode_manager: store_problem() failed: ") + e.what());
    return std::string(problem::internal_error);
  }
}

bool auto_mutations_allowed() {
  try {
    {
      std::lock_guard lock(g_lock);
      const Reading& r = reading();
      // Each condition is enough to refuse: sentinel mode, a store that is not trusted, or a
      // transition that is unfinished or had errors.
      if (r.mode == "sentinel" || !r.problem.empty() || !g_transition_errors.empty()) return false;
    }
    // g_lock is released by now. set_mode takes changegate::LOCK before g_lock, and taking it here
    // with g_lock held would reverse that order.
    return changegate::new_mutations_allowed();
  } catch (const std::exception& e) {
    log(log_hook::Level::error,
        std::string("mode_manager: auto_mutations_allowed() failed \u2014 failing toward watch-only: ") +
            e.what());
    return false;
  }
}

bool register_on_change(Listener listener, std::string name) {
  if (!listener) {
    log(log_hook::Level::warning, "mode_manager: register_on_change('" +
                                      (name.empty() ? std::string("worker") : name) +
                                      "') refused \u2014 not callable");
    return false;
  }
  std::lock_guard lock(g_lock);
  if (!name.empty()) {
    for (const auto& r : g_listeners) {
      // Registering a name again reports success but keeps the first listener. Listeners without a
      // name are not compared, so each one is added.
      if (r.name == name) return true;
    }
  }
  g_listeners.push_back({std::move(name), std::move(listener)});
  return true;
}

ModeChangeResult set_mode(const Json& new_mode) {
  if (!new_mode.is_string()) return refused();
  return set_mode(std::string_view(new_mode.get_ref<const std::string&>()));
}

ModeChangeResult set_mode(std::string_view requested) {
  if (!is_mode(requested)) return refused();
  const std::string new_mode(requested);

  // These three are taken in the file's fixed order. The first stays held to the end, so two mode
  // changes cannot mix their listener calls.
  std::lock_guard transition(g_transition_lock);
  std::unique_lock admission(changegate::LOCK);
  std::unique_lock state(g_lock);

  // A copy, because g_reading is replaced below and the listeners still need the old mode.
  const Reading old = reading();
  // Saving comes before any change in memory, so after a failed write the cached reading, the
  // earlier errors and the listeners are untouched.
  if (!save(new_mode)) {
    ModeChangeResult r;
    r.mode = old.mode;
    r.message = "Your mode choice could not be saved.";
    return r;
  }
  const bool changed = old.mode != new_mode;
  // Must be read before the list is cleared below.
  const bool retry = !g_transition_errors.empty();
  g_reading = Reading{new_mode, ""};
  g_since = now_seconds();
  changegate::invalidate();
  std::vector<Registered> to_call;
  // Picking the current mode again calls nobody, unless the store was not trusted or the last
  // transition left errors; then it serves as a retry. From a clean active state, choosing active
  // gives changed = false and no effects.
  if (changed || !old.problem.empty() || retry) to_call = g_listeners;
  g_transition_errors.clear();
  // Blocks automatic changes while the listeners run, since g_lock is free during that time and
  // other threads can ask.
  if (!to_call.empty()) g_transition_errors.emplace_back(kTransitionInProgress);
  // Listeners may call mode() or status(), which take g_lock, so it has to be free before the
  // loop.
  state.unlock();
  admission.unlock();

  std::vector<std::string> effects;
  std::vector<std::string> errors;
  for (const auto& r : to_call) {
    const std::string name = r.name.empty() ? "worker" : r.name;
    try {
      // Lines are added only after the listener has returned, so one that throws adds an error and
      // no effects. The remaining listeners are still called.
      for (auto& line : r.listener(old.mode, new_mode)) effects.push_back(std::move(line));
    } catch (const std::exception& e) {
      errors.push_back(name + ": " + e.what());
      log(log_hook::Level::error, "Mode transition failed: " + errors.back());
    } catch (...) {
      errors.push_back(name + ": unknown error");
      log(log_hook::Level::error, "Mode transition failed: " + errors.back());
    }
  }

  // Both are taken again in the same order as before.
  admission.lock();
  state.lock();
  // Replaces the marker. An empty list lifts the block, while any error keeps it until a later
  // set_mode succeeds.
  g_transition_errors = errors;
  // A second call is needed because removing the marker can change the answer of
  // auto_mutations_allowed once more.
  changegate::invalidate();
  state.unlock();
  admission.unlock();

  // The summary line goes ahead of the listeners' own lines, and only when listeners were called
  // and none failed.
  if (!to_call.empty() && errors.empty()) effects.insert(effects.begin(), effect_line(new_mode));
  ModeChangeResult r;
  // A listener error gives ok = false with saved = true: the new mode stands, but the transition
  // is incomplete.
  r.ok = errors.empty();
  r.saved = true;
  r.mode = new_mode;
  r.changed = changed;
  r.effects = std::move(effects);
  r.transition_errors = std::move(errors);
  if (!r.ok) {
    r.message =
        "Your mode choice was saved, but some workers did not finish the transition. Select the mode again "
        "to "
        "retry.";
  }
  return r;
}

void record_transition_error(std::string_view name, std::string_view error) {
  try {
    std::string line = (name.empty() ? std::string("worker") : std::string(name)) + ": " + std::string(error);
    log(log_hook::Level::warning, "Mode transition failed: " + line);
    // Waits for a set_mode running on another thread, whose final assignment to the list would
    // otherwise wipe this line out.
    std::lock_guard transition(g_transition_lock);
    std::lock_guard admission(changegate::LOCK);
    std::lock_guard state(g_lock);
    g_transition_errors.push_back(std::move(line));
    changegate::invalidate();
  } catch (const std::exception& e) {
    log(log_hook::Level::error, std::string("mode_manager: record_transition_error() failed: ") + e.what());
  }
}

ModeStatus status() {
  try {
    ModeStatus s;
    {
      std::lock_guard lock(g_lock);
      const Reading& r = reading();
      s.mode = r.mode;
      if (!r.problem.empty()) s.store_problem = r.problem;
      s.transition_errors = g_transition_errors;
      s.since = g_since;
    }
    // Called outside the block because it takes g_lock itself. Its answer may therefore be
    // slightly newer than the fields copied above.
    s.auto_mutations_allowed = auto_mutations_allowed();
    s.modes = mode_list();
    return s;
  } catch (const std::exception& e) {
    log(log_hook::Level::error, std::string("mode_manager: status() failed: ") + e.what());
    ModeStatus s;
    s.mode = "active";
    s.store_problem = std::string(problem::internal_error);
    // Matches the failure answer of auto_mutations_allowed, so a caller does not read this
    // fallback as permission.
    s.auto_mutations_allowed = false;
    s.modes = mode_list();
    return s;
  }
}

void invalidate() {
  std::lock_guard lock(g_lock);
  // Only the cached reading goes, so the next question reads the store again. Transition errors
  // and listeners stay.
  g_reading.reset();
  g_since.reset();
}

void register_answer() {
  // Hands over the function itself, not its present result.
  changegate::register_answer(changegate::Answer::auto_mutations_allowed, &auto_mutations_allowed);
}

void reset_for_testing() {
  std::lock_guard lock(g_lock);
  g_reading.reset();
  g_since.reset();
  // Unlike invalidate, this also forgets errors and listeners, so nothing carries over from one
  // test to the next.
  g_transition_errors.clear();
  g_listeners.clear();
}

}  // namespace tavrin::core::mode_manager
