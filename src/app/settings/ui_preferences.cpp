#include "app/settings/ui_preferences.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "core/record_store.h"

namespace tavrin::app::ui_preferences {

using core::Json;

namespace {

constexpr const char* kLogger = "ui_preferences";

std::recursive_mutex g_lock;

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kLogger, std::move(message));
}

bool valid_theme(const Json& v) { return v.is_string() && (v == "night" || v == "day"); }

bool valid_journey(const Json& v) {
  if (!v.is_object() || v.size() != 2) return false;
  auto step = v.find("step");
  auto done = v.find("done");
  if (step == v.end() || done == v.end()) return false;
  if (!step->is_number_integer() || *step < 0 || *step > kLastStep) return false;
  return done->is_boolean();
}

// In either folder at most LIMIT bytes; the data folder's copy is flushed
// before it replaces the old one.
const core::record_store::Store kStore(STORE_NAME, LIMIT);

// The store's text, or nothing when there is none; raises on any refusal.
std::optional<std::string> read_store() {
  std::optional<core::record_store::Record> record = core::record_store::read(kStore);
  if (!record) return std::nullopt;
  return std::move(record->text);
}

Preferences apply(Preferences p, const Json& changes) {
  if (auto t = changes.find("theme"); t != changes.end()) p.theme = t->get<std::string>();
  if (auto j = changes.find("journey"); j != changes.end()) {
    p.step = (*j)["step"].get<int>();
    p.done = (*j)["done"].get<bool>();
  }
  return p;
}

// The current record (an update holds g_lock around it).
Preferences read_current() {
  try {
    std::optional<std::string> text = read_store();
    if (!text) return {};
    Json doc;
    core::JsonReadResult parsed = core::parse_json(*text, doc);
    if (!parsed.ok) throw std::invalid_argument(parsed.message);
    if (!doc.is_object() || doc.size() != 3 || !doc.contains("schema"))
      throw std::invalid_argument("bad keys");
    const Json& schema = doc["schema"];
    if (!schema.is_number_integer() || schema != SCHEMA) throw std::invalid_argument("bad schema");
    Json rest = doc;
    rest.erase("schema");
    if (!valid_patch(rest) || rest.size() != 2) throw std::invalid_argument("bad preferences");
    return apply({}, rest);
  } catch (const std::exception&) {
    log(core::log_hook::Level::warning, "UI preferences could not be read; using appearance defaults");
  }
  return {};
}

void write_store(const Preferences& p) {
  Json record = to_json(p);
  record = Json{{"schema", SCHEMA}, {"theme", record["theme"]}, {"journey", record["journey"]}};
  core::record_store::write(kStore, record);
}

}  // namespace

Json to_json(const Preferences& p) {
  return Json{{"theme", p.theme}, {"journey", {{"step", p.step}, {"done", p.done}}}};
}

bool valid_patch(const Json& changes) {
  if (!changes.is_object() || changes.empty()) return false;
  for (const auto& [key, value] : changes.items()) {
    if (key == "theme") {
      if (!valid_theme(value)) return false;
    } else if (key == "journey") {
      if (!valid_journey(value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

Preferences snapshot() {
  try {
    // No lock: the record is replaced whole (temporary file, rename), so a
    // read sees the old or the new one, and readers never queue behind each
    // other's file reads. The lock orders the read-modify-write of updates.
    return read_current();
  } catch (...) {
    return {};
  }
}

Json to_json(const UpdateResult& r) {
  Json out{{"ok", r.ok}, {"persisted", r.persisted}};
  if (!r.reason.empty()) out["reason"] = r.reason;
  if (r.preferences) out["preferences"] = to_json(*r.preferences);
  if (!r.message.empty()) out["message"] = r.message;
  return out;
}

UpdateResult update(const Json& changes) {
  UpdateResult out;
  if (!valid_patch(changes)) {
    out.reason = kInvalid;
    out.message = kInvalidMessage;
    return out;
  }
  std::lock_guard lock(g_lock);
  Preferences before = read_current();
  Preferences after = apply(before, changes);
  try {
    write_store(after);
  } catch (...) {
    log(core::log_hook::Level::warning, "UI preference change could not be saved");
    out.reason = kNotSaved;
    out.preferences = before;
    out.message = kNotSavedMessage;
    return out;
  }
  out.ok = true;
  out.persisted = true;
  out.preferences = after;
  return out;
}

}  // namespace tavrin::app::ui_preferences
