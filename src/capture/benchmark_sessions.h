// The durable history of benchmark flows: one JSON document per flow (a
// session) in the data folder's "benchmark_sessions" folder, a small index
// that caches the listing, and gzip side files (artifacts) for large excerpts.
//
// The store keeps five promises, the first winning: a completed run is never
// lost (no session file is ever deleted; only artifact side files can be, on
// request); bad data never breaks a caller (a damaged or stale file lists as
// an unreadable record with its reason and stays on disk untouched); no
// non-finite number enters or leaves it (NaN, infinities and overflowing
// literals such as 1e999 are refused both ways); no file is half written
// (the link-safe atomic writer with a flush, under the store lock); and the
// session files are the truth, the index only a cache every listing rebuilds.
//
// No operation throws. Changes answer (ok, value) or (false, reason code).
// Lock order: the benchmark slot's lock, then the store lock (plain, not
// re-entrant), then the file commit lock inside the writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::capture::benchmark_sessions {

using core::Json;

inline constexpr int SCHEMA = 1;
inline constexpr std::array<std::string_view, 5> KINDS = {"responsiveness", "presentmon", "gameplay",
                                                          "profile_validation", "profile_transition"};
inline constexpr std::array<std::string_view, 8> ROLES = {"baseline",      "after",      "manual",
                                                          "fix_before",    "fix_after",  "trial_treatment",
                                                          "trial_control", "observation"};
inline constexpr std::array<std::string_view, 4> STATES = {"running", "complete", "failed", "cancelled"};
inline constexpr std::array<std::string_view, 3> FINAL_STATES = {"complete", "failed", "cancelled"};
inline constexpr std::string_view RETENTION_DETAIL = "detail";
inline constexpr std::string_view RETENTION_EVIDENCE = "evidence";
inline constexpr int MAX_PAGE = 200;
inline constexpr std::size_t MAX_ARTIFACT_BYTES = 67108864;  // before compression
inline constexpr std::string_view FOLDER_NAME = "benchmark_sessions";
inline constexpr std::string_view INDEX_FILE_NAME = "index.json";
inline constexpr std::string_view ARTIFACT_DIR_NAME = "artifacts";
// No value of a stored document lies deeper below its top (level 0).
inline constexpr std::size_t MAX_VALUE_LEVEL = 32;

// (ok, value): the value on success (a session id, "run_saved", a final
// state), the reason code on failure.
struct Answer {
  bool ok = false;
  std::string value;
};

struct ArtifactAnswer {
  bool ok = false;
  Json reference;      // the ArtifactReference when ok
  std::string reason;  // when not ok
};

struct BytesAnswer {
  bool ok = false;
  std::string bytes;  // the decompressed payload when ok
  std::string reason;
};

struct DeleteAnswer {
  bool ok = false;
  Json counts;  // {"deleted", "kept", "missing"} when ok
  std::string reason;
};

// An artifact's payload: bytes stored as given, or a JSON-safe value stored
// as one line of JSON text.
struct Payload {
  static Payload raw(std::string bytes) { return Payload{std::move(bytes), Json(), true}; }
  static Payload json(Json value) { return Payload{{}, std::move(value), false}; }
  std::string bytes;
  Json value;
  bool is_raw = false;
};

// --- Operations ---------------------------------------------------------------

Answer create_session(std::string_view kind, std::string_view role, const std::optional<Json>& config = {},
                      bool eligible_for_learning = false);
Answer append_run(std::string_view session_id, std::string_view run_id, const Json& data);
Answer finish_session(std::string_view session_id, std::string_view state = "complete",
                      const std::optional<Json>& classifications = {},
                      const std::optional<Json>& exclusions = {});
// finish_session, refused with "final_conflicts_with_state" when `final_state`
// is given and differs from `state`.
Answer transition(std::string_view session_id, std::string_view state,
                  const std::optional<std::string>& final_state = {},
                  const std::optional<Json>& classifications = {},
                  const std::optional<Json>& exclusions = {});
// The validated document; nothing for an unsafe id or a session that does not load.
std::optional<Json> get_session(std::string_view session_id);
// One page of summaries after reconciling the index with the files:
// {"ok": true, "total", "offset", "limit", "sessions"}. `limit` and `offset`
// are taken as a request gives them (integers, numbers or decimal text).
Json list_sessions(const Json& limit = 50, const Json& offset = 0);
// Every page of one listing (each as list_sessions answers it for its
// offset, at least one), from a single reconciliation: a reader that pages
// through the whole history reads every file once, not once per page.
std::vector<Json> list_session_pages(const Json& limit = MAX_PAGE);
// One page as list_sessions answers it, from the index file as it stands:
// no session file is read and the store lock is not waited for (the listing
// while the start-up sweep reconciles a long history).
Json list_sessions_from_index(const Json& limit = 50, const Json& offset = 0);
// Whether this process created the session: a run of this start, never a
// crash's orphan.
bool created_here(std::string_view session_id);
// The running sessions from the index alone: {"ok", "sessions", "count"}
// (with "reason" "bad_kind" for a kind outside KINDS).
Json list_incomplete(const std::optional<std::string>& kind = {});

ArtifactAnswer append_artifact(std::string_view session_id, std::string_view name, const Payload& payload,
                               std::string_view media_type = "application/json",
                               std::string_view retention_class = RETENTION_DETAIL);
BytesAnswer read_artifact(std::string_view session_id, std::string_view name);
DeleteAnswer delete_artifacts(std::string_view session_id,
                              const std::optional<std::string>& retention_class = {});

// The store folder (created when missing; a failure is left to the next read
// or write to report).
std::string store_dir();

// --- Reading and writing the texts, apart from the file layer ----------------

// 1 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool is_safe_id(std::string_view text);
// JSON-safe with `value` at `level` below its document's top: no non-finite
// float and nothing deeper than MAX_VALUE_LEVEL.
bool json_safe(const Json& value, std::size_t level = 0);

// A session file's text read for `id` (the file's stem): the document, or
// the load reason ("bad_json" ... "id_mismatch").
struct Loaded {
  std::optional<Json> doc;
  std::string reason;
};
Loaded session_from_text(std::string_view text, std::string_view id);
// The reason a parsed document fails the session checks; "" when valid.
std::string session_problem(const Json& doc, std::string_view id);

// The index text read: the sound entries in order, the count dropped, and
// why the whole text was refused.
struct IndexRead {
  enum class Status { sound, invalid, unreadable };
  Status status = Status::sound;
  Json sessions = Json::object();  // id -> summary or unreadable record
  std::size_t dropped = 0;
  std::string error;  // the parse failure, for unreadable
};
IndexRead index_from_text(std::string_view text);
// Whether one index entry is sound enough to keep.
bool index_entry_ok(std::string_view id, const Json& entry);

// How the store writes every document: indented by two, non-ASCII escaped,
// non-finite numbers refused (nullopt then).
core::JsonWriteOptions document_options();
std::optional<std::string> document_text(const Json& doc);

Json summary_of(const Json& doc);
Json unreadable_record(std::string_view id, std::string_view reason);

// Gzip at level 9, and back (a stream that is not one valid gzip member, or
// that inflates past MAX_ARTIFACT_BYTES, answers its error).
std::optional<std::string> gzip_bytes(std::string_view raw, std::string* error = nullptr);
std::optional<std::string> gunzip_bytes(std::string_view stored, std::string* error = nullptr);

}  // namespace tavrin::capture::benchmark_sessions
