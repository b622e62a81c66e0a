// The session store's reading of its own texts: the checks a session document
// and the index must pass, apart from the file layer so that outside text can
// be fed to them alone.
#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "capture/benchmark_sessions.h"

namespace tavrin::capture::benchmark_sessions {

namespace {

// Anything but a JSON string is refused before the text is borrowed, because get_ref throws on
// another type. The reference avoids copying the string for the lookup.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(set.begin(), set.end(), text) != set.end();
}

// An integer or a finite float, never a boolean.
bool finite_number(const Json& value) {
  // The JSON library counts unsigned values as integers here too, while booleans are a type of
  // their own and fail both tests.
  if (value.is_number_integer()) return true;
  return value.is_number_float() && std::isfinite(value.get<double>());
}

// A null pointer means the key is absent, while a stored null comes back as a pointer to a null
// value, so callers can tell the two apart. The pointer looks into doc and lasts no longer than
// it.
const Json* member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The stored value of a stale schema as the reason shows it.
std::string schema_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Non-finite output is switched on because read_options lets an overflowing schema number arrive
  // here as an infinity, and the reason should still show it. A value that cannot be written
  // becomes "?".
  core::JsonWriteOptions options;
  options.allow_nan = true;
  auto w = core::dump_json(value, options);
  return w.ok ? w.text : "?";
}

core::JsonReadOptions read_options() {
  core::JsonReadOptions options;
  // An overflowing literal reads as an infinity, so that the checks below
  // name the value it sits in instead of calling the whole file unparsable.
  options.overflow_as_infinity = true;
  return options;
}

}  // namespace

// Accepts 1 to 64 characters. The ranges are spelled out rather than left to isalnum, so the
// locale has no say and bytes above ASCII fail, as do dots, slashes and spaces.
bool is_safe_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Walks the value depth first and stops at the first bad item. Level is the depth of value within
// its document, so the limit bounds the recursion as well as the nesting. A caller checking an
// inner value must pass its real depth.
bool json_safe(const Json& value, std::size_t level) {
  if (level > MAX_VALUE_LEVEL) return false;
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& item : value)
        if (!json_safe(item, level + 1)) return false;
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

// Returns the first problem found, or an empty string for a good document. The order matters: the
// shape of a value is tested before anything reads it, and the schema comes early so that a stale
// document is named as such and not by a field it lacks.
std::string session_problem(const Json& doc, std::string_view id) {
  if (!doc.is_object()) return "not_a_dict";
  const Json* schema = member(doc, "schema");
  if (!schema) return "schema_missing";
  // A float fails even when its value equals SCHEMA, since the type must be an integer. A schema
  // stored as the string "1" gives the reason "schema_stale:1".
  if (!schema->is_number_integer() || schema->get<std::int64_t>() != SCHEMA)
    return "schema_stale:" + schema_text(*schema);
  const Json* doc_id = member(doc, "id");
  if (!doc_id || !doc_id->is_string() || !is_safe_id(doc_id->get_ref<const std::string&>())) return "bad_id";
  const Json* kind = member(doc, "kind");
  if (!kind || !one_of(KINDS, *kind)) return "bad_kind";
  const Json* role = member(doc, "role");
  if (!role || !one_of(ROLES, *role)) return "bad_role";
  const Json* state = member(doc, "state");
  if (!state || !one_of(STATES, *state)) return "bad_state";
  const Json* started = member(doc, "started_at");
  if (!started || !finite_number(*started)) return "bad_started_at";
  const Json* ended = member(doc, "ended_at");
  // The key must be present, but null is accepted as its value; started_at has no such allowance.
  if (!ended || !(ended->is_null() || finite_number(*ended))) return "bad_ended_at";
  const Json* config = member(doc, "config");
  if (!config || !config->is_object()) return "bad_config";
  const Json* runs = member(doc, "runs");
  if (!runs || !runs->is_array()) return "bad_runs";
  std::set<std::string, std::less<>> run_ids;
  for (const Json& run : *runs) {
    if (!run.is_object()) return "bad_run";
    const Json* run_id = member(run, "run_id");
    if (!run_id || !run_id->is_string() || !is_safe_id(run_id->get_ref<const std::string&>()))
      return "bad_run";
    // insert reports false when the id is already in the set, so the second run with the same id
    // fails the whole document.
    if (!run_ids.insert(run_id->get<std::string>()).second) return "duplicate_run_id";
    const Json* recorded = member(run, "recorded_at");
    if (!recorded || !finite_number(*recorded)) return "bad_run_timestamp";
    const Json* data = member(run, "data");
    if (!data || !data->is_object()) return "bad_run_data";
  }
  const Json* classifications = member(doc, "classifications");
  if (!classifications || !classifications->is_array()) return "bad_classifications";
  const Json* exclusions = member(doc, "exclusions");
  if (!exclusions || !exclusions->is_array()) return "bad_exclusions";
  // The named fields were checked above, so this full walk catches what is left, such as an
  // infinity deep inside config or a run's data. The same reason is given for nesting that goes
  // too deep.
  if (!json_safe(doc, 0)) return "non_finite_value";
  // Comes last, so a mismatch is reported only for a document that is otherwise sound but carries
  // another id than the one asked for.
  if (doc_id->get_ref<const std::string&>() != id) return "id_mismatch";
  return "";
}

Loaded session_from_text(std::string_view text, std::string_view id) {
  Loaded out;
  Json doc;
  if (!core::parse_json(text, doc, read_options()).ok) {
    out.reason = "bad_json";
    return out;
  }
  out.reason = session_problem(doc, id);
  // The document is handed over only when no problem was found; otherwise the caller gets the
  // reason and out.doc stays as it was created.
  if (out.reason.empty()) out.doc = std::move(doc);
  return out;
}

bool index_entry_ok(std::string_view id, const Json& entry) {
  // The walk starts at level 2 because an entry sits below the index document (0) and its sessions
  // object (1), so the depth limit means the same as for a walk from the root.
  if (!is_safe_id(id) || !entry.is_object() || !json_safe(entry, 2)) return false;
  const Json* state = member(entry, "state");
  // "unreadable" is allowed beside STATES, and a null started_at below, because unreadable_record
  // produces both.
  if (!state || !(one_of(STATES, *state) || *state == "unreadable")) return false;
  const Json* started = member(entry, "started_at");
  return started && (started->is_null() || finite_number(*started));
}

IndexRead index_from_text(std::string_view text) {
  IndexRead out;
  Json doc;
  const core::JsonReadResult r = core::parse_json(text, doc, read_options());
  if (!r.ok) {
    out.status = IndexRead::Status::unreadable;
    out.error = r.message.empty() ? r.reason : r.message;
    return out;
  }
  // A document that is not an object gives two null pointers here and so ends as invalid, the same
  // as one with a wrong schema.
  const Json* schema = doc.is_object() ? member(doc, "schema") : nullptr;
  const Json* sessions = doc.is_object() ? member(doc, "sessions") : nullptr;
  if (!schema || !schema->is_number_integer() || schema->get<std::int64_t>() != SCHEMA || !sessions ||
      !sessions->is_object()) {
    out.status = IndexRead::Status::invalid;
    return out;
  }
  // A bad entry is counted and left out instead of failing the index, so the remaining sessions
  // stay usable.
  for (const auto& [id, entry] : sessions->items()) {
    if (index_entry_ok(id, entry))
      out.sessions[id] = entry;
    else
      ++out.dropped;
  }
  return out;
}

core::JsonWriteOptions document_options() {
  core::JsonWriteOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.allow_nan = false;
  return options;
}

// Gives no text when the document cannot be written under document_options, for instance because
// it holds a non-finite number.
std::optional<std::string> document_text(const Json& doc) {
  auto w = core::dump_json(doc, document_options());
  if (!w.ok) return std::nullopt;
  return std::move(w.text);
}

// at() throws on a missing key, so the document must have passed session_problem first. The two
// optional fields are not checked there and get a fallback instead: anything but a boolean true
// counts as not eligible, and anything but an array as 0 artifacts.
Json summary_of(const Json& doc) {
  const Json* eligible = member(doc, "eligible_for_learning");
  const Json* artifacts = member(doc, "artifacts");
  return Json{{"id", doc.at("id")},
              {"kind", doc.at("kind")},
              {"role", doc.at("role")},
              {"state", doc.at("state")},
              {"started_at", doc.at("started_at")},
              {"ended_at", doc.at("ended_at")},
              {"run_count", doc.at("runs").size()},
              {"eligible_for_learning", eligible && eligible->is_boolean() && eligible->get<bool>()},
              {"artifact_count", artifacts && artifacts->is_array() ? artifacts->size() : 0}};
}

// Has the main keys of summary_of, with null for what could not be learned; run_count is null
// rather than 0, which would claim an empty session.
Json unreadable_record(std::string_view id, std::string_view reason) {
  return Json{{"id", id},
              {"kind", nullptr},
              {"role", nullptr},
              {"state", "unreadable"},
              {"started_at", nullptr},
              {"ended_at", nullptr},
              {"run_count", nullptr},
              {"reason", reason}};
}

}  // namespace tavrin::capture::benchmark_sessions
