// The artwork attempt ledger `game_art_state.json`: one record per library
// key with the times of its online attempts, and the sweep cursor. The file is
// outside input: it is read once per worker, validated key for key, and a
// damaged file is never written over (every online attempt then pauses for
// the worker's life).
#include <cmath>
#include <exception>
#include <mutex>

#include "art/game_art_publish.h"
#include "art/game_art_worker.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/safe_write.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::art::game_art_worker {

namespace {

namespace pf = platform;
using core::log_hook::Level;
using detail::error_text;
using detail::log;

Json empty_ledger() { return Json{{"schema", SCHEMA}, {"games", Json::object()}, {"cursor", nullptr}}; }

constexpr const char* kTimeFields[] = {"next_attempt_at", "last_attempt_at", "previous_next_attempt_at"};

// Null passes as no time set. Negative and non-finite numbers fail, and one bad time rejects the
// whole ledger, because ignoring it could let a game ask again too early.
bool valid_time(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_number() || v.is_boolean()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= 0;
}

// The kept state of a parsed document, or nullopt with why it is not valid.
std::optional<Json> validated(const Json& doc, std::string& why) {
  if (!doc.is_object()) return why = "the ledger is not an object", std::nullopt;
  const auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number() || schema->is_boolean() || schema->get<double>() != SCHEMA)
    return why = "the ledger's schema is not 1", std::nullopt;
  const auto games = doc.find("games");
  if (games == doc.end() || !games->is_object()) return why = "the ledger has no games object", std::nullopt;
  for (const auto& [key, record] : games->items()) {
    if (!record.is_object()) return why = "the record of '" + key + "' is not an object", std::nullopt;
    for (const char* field : kTimeFields) {
      const auto it = record.find(field);
      if (it != record.end() && !valid_time(*it))
        return why = "the record of '" + key + "' has an invalid " + field, std::nullopt;
    }
  }
  Json cursor = nullptr;
  if (const auto c = doc.find("cursor"); c != doc.end()) {
    if (!c->is_null() && !c->is_string()) return why = "the ledger's cursor is not text", std::nullopt;
    cursor = *c;
  }
  // Top-level keys other than these three are dropped here, while unknown fields inside a record
  // are kept and written back.
  return Json{{"schema", SCHEMA}, {"games", *games}, {"cursor", cursor}};
}

}  // namespace

void GameArtWorker::load_state() {
  // The other ledger methods already hold this lock when they call here; the mutex is recursive,
  // so taking it again does not block.
  std::lock_guard g(ledger_m_);
  if (ledger_loaded_) return;
  // Set before the read, so a read that fails is not tried again by the next call.
  ledger_loaded_ = true;
  ledger_ = empty_ledger();
  const std::string path = state_path();
  std::string why;
  try {
    // One byte past the limit is asked for, so a file of exactly 16777216 bytes passes and a
    // larger one is recognised without reading all of it.
    const std::string text = game_art::read_at_most(path, MAX_LEDGER_BYTES + 1);
    if (text.size() > MAX_LEDGER_BYTES) {
      why = "the ledger is larger than " + std::to_string(MAX_LEDGER_BYTES) + " bytes";
    } else {
      Json doc;
      core::JsonReadOptions options;
      options.max_bytes = MAX_LEDGER_BYTES;
      options.allow_duplicate_keys = true;
      const core::JsonReadResult parsed = core::parse_json(text, doc, options);
      if (!parsed.ok)
        why = parsed.message.empty() ? parsed.reason : parsed.message;
      else if (std::optional<Json> kept = validated(doc, why))
        ledger_ = std::move(*kept);
    }
  } catch (const core::OsError& e) {
    // No file yet means no attempts yet: the empty ledger stands and no error is set, so downloads
    // may start.
    if (e.not_found()) return;
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    ledger_error_ = why;
    log(Level::warning, "game art: the attempt ledger is unreadable, so downloads are paused: " + why);
  }
}

Json GameArtWorker::ledger() {
  std::lock_guard g(ledger_m_);
  load_state();
  return ledger_;
}

bool GameArtWorker::ledger_error() {
  std::lock_guard g(ledger_m_);
  load_state();
  return ledger_error_.has_value();
}

bool GameArtWorker::save_state(const Json& state) {
  std::lock_guard g(ledger_m_);
  load_state();
  // This keeps a damaged file from being overwritten: the empty ledger held in its place does not
  // reach the disk.
  if (ledger_error_) return false;
  try {
    core::JsonWriteOptions options;
    options.indent = 1;
    options.allow_nan = false;
    core::safe_write::write_json(state_path(), state, true, core::safe_write::Fsync::on, options);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("game art: the attempt ledger could not be written: ") + e.what());
    return false;
  }
  // The kept copy changes after the write succeeds. A failed write leaves the old times in memory,
  // and record_attempt then returns false so that nothing is sent.
  ledger_ = state;
  return true;
}

// The old limit is set aside for rollback_attempt. With a next time of 87400, an attempt at 90000
// stores previous 87400, last 90000 and next 176400.
bool GameArtWorker::record_attempt(const std::string& key, double at) {
  std::lock_guard g(ledger_m_);
  load_state();
  Json state = ledger_;
  Json& record = state["games"][key];
  if (!record.is_object()) record = Json::object();
  record["previous_next_attempt_at"] = record.value("next_attempt_at", Json());
  record["last_attempt_at"] = at;
  record["next_attempt_at"] = at + ATTEMPT_INTERVAL_S;
  return save_state(state);
}

// Undoes record_attempt for an attempt that sent nothing: next goes from 176400 back to 87400, or
// to null after a first attempt. If this write fails the later time stands, which delays a request
// but does not add one.
void GameArtWorker::rollback_attempt(const std::string& key) {
  std::lock_guard g(ledger_m_);
  load_state();
  Json state = ledger_;
  Json& record = state["games"][key];
  if (!record.is_object()) record = Json::object();
  record["next_attempt_at"] = record.value("previous_next_attempt_at", Json());
  record.erase("previous_next_attempt_at");
  record.erase("last_attempt_at");
  (void)save_state(state);
}

void GameArtWorker::note_outcome(const std::string& key, std::optional<std::int64_t> appid,
                                 std::string_view outcome) {
  std::lock_guard g(ledger_m_);
  load_state();
  Json state = ledger_;
  Json& record = state["games"][key];
  if (!record.is_object()) record = Json::object();
  record["appid"] = appid ? Json(*appid) : Json();
  record["outcome"] = std::string(outcome);
  // Once an outcome is noted the attempt counts, and the value a rollback would need is gone. A
  // rollback after this would set the next time to null and open the game at once.
  record.erase("previous_next_attempt_at");
  (void)save_state(state);
}

Json GameArtWorker::cursor() {
  std::lock_guard g(ledger_m_);
  load_state();
  return ledger_.value("cursor", Json());
}

void GameArtWorker::set_cursor(const std::string& key) {
  std::lock_guard g(ledger_m_);
  load_state();
  // An unchanged cursor skips a full write of the file with fsync.
  if (ledger_.value("cursor", Json()) == Json(key)) return;
  Json state = ledger_;
  state["cursor"] = key;
  (void)save_state(state);
}

std::optional<double> GameArtWorker::next_attempt_at(const std::string& key) {
  std::lock_guard g(ledger_m_);
  load_state();
  // The games object is present here, as both empty_ledger and validated supply it.
  const Json& games = ledger_["games"];
  const auto it = games.find(key);
  if (it == games.end() || !it->is_object()) return std::nullopt;
  const auto n = it->find("next_attempt_at");
  if (n == it->end() || !n->is_number() || n->is_boolean()) return std::nullopt;
  const double v = n->get<double>();
  // Zero is read as no limit, the same as a missing record or a null time.
  if (v == 0.0) return std::nullopt;
  return v;
}

}  // namespace tavrin::art::game_art_worker
