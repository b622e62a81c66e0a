// The earlier version's snapshot: its strict replay, the choices offered for
// what it cannot prove, and the player's keep and put back. The snapshot is
// the user's own file: a damaged, oversized or doubtful one changes nothing,
// is kept and is offered for review, and an older "<absent>" never becomes a
// delete.
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/registry_value.h"
#include "core/safe_delete.h"
#include "game/launch_smoothness.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::launch_smoothness {

namespace reg = platform::reg;
namespace wp = platform::winpath;
using core::log_hook::Level;

// The optional before the label is the DWORD the earlier version set; directx has none because its
// set value depends on the prior and is worked out with merge_swap_effect in legacy_rows. The
// order here is the order of the rows, and so of the row values hashed into the choice token.
// covers_all also walks this table, so adding or dropping an entry changes when a snapshot counts
// as finished and is deleted.
const std::array<LegacyField, 4> LEGACY_FIELDS = {{
    {"game_mode", kGameBarKey, "AutoGameModeEnabled", reg::type_dword, 1, "Windows Game Mode"},
    {"allow_game_mode", kGameBarKey, "AllowAutoGameMode", reg::type_dword, 1, "Windows Game Mode (allowed)"},
    {"transparency", kPersonalizeKey, "EnableTransparency", reg::type_dword, 0, "Transparency effects"},
    {"directx", kDirectXKey, kDirectXValue, reg::type_sz, std::nullopt, "Optimizations for windowed games"},
}};

// Keys and texts match LEGACY_FIELDS. Rows take their label from that table, not from this map, so
// a changed wording has to be made in both.
const std::map<std::string, std::string> LEGACY_LABELS = {
    {"game_mode", "Windows Game Mode"},
    {"allow_game_mode", "Windows Game Mode (allowed)"},
    {"transparency", "Transparency effects"},
    {"directx", "Optimizations for windowed games"},
};

namespace {

constexpr const char* kLegacyLogger = "launch_smoothness";
// Counted in UTF-8 characters by text_chars, not in bytes.
constexpr std::size_t kMaxLegacyText = 4096;
constexpr const char* kStale =
    "These settings changed since you looked, so nothing was changed. Check them again.";
constexpr const char* kNoRecord = "Tavrin has no older record of these settings any more.";

void legacy_log(Level level, std::string message) {
  core::log_hook::emit(level, kLegacyLogger, std::move(message));
}

// The first `n` characters of `s` (UTF-8).
std::string cut(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls
    // between characters. With "aéb" (4 bytes) and n = 2, the count reaches 2 at the byte of "b",
    // and the 3 bytes of "aé" are returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// Counts the bytes that start a character, by the same test as cut: "é" is two bytes but one
// character.
std::size_t text_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The two states that may be recorded as resolved without asking. LEGACY_CHANGED and LEGACY_REVIEW
// wait for the player, and LEGACY_FAILED waits for another try.
bool done_state(const std::string& state) { return state == LEGACY_ALREADY || state == LEGACY_RESTORED; }

// Gives strings without JSON quotes and other values as JSON text, so 1 is shown as "1".
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string joined_with(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The snapshot as read: missing, unreadable (with why), or its bytes.
struct SnapshotBytes {
  bool present = false;
  // Set only together with present, and bytes is then empty because the failed read assigned
  // nothing.
  std::optional<std::string> error;
  std::string bytes;
};

SnapshotBytes read_snapshot() {
  SnapshotBytes s;
  const std::string path = snap_path();
  auto attrs = platform::files().get_file_attributes(path);
  // Only "not found" means there is no record. Another error, such as denied access, goes on to
  // the read below and is reported there, so an unreadable record is not taken for a missing one.
  if (platform::err::not_found(attrs.error)) return s;
  s.present = true;
  try {
    s.bytes = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, kSnapshotReadCap);
  } catch (const std::invalid_argument&) {
    // legacy_choices recognises an oversized file by the start of this text, so the two must be
    // changed together. The handler must also stay before the one for std::exception, which would
    // otherwise catch this case.
    s.error = "the record is larger than " + std::to_string(kSnapshotReadCap) + " bytes";
  } catch (const std::exception& e) {
    s.error = std::string(e.what()).empty() ? std::string("OSError") : std::string(e.what());
  }
  return s;
}

// The snapshot's JSON object, or why it is not one.
std::optional<std::string> parse_snapshot(const std::string& bytes, Json& out) {
  core::JsonReadOptions o;
  o.max_bytes = kSnapshotReadCap;
  const core::JsonReadResult r = core::parse_json(bytes, out, o);
  // Hands back the parser's message, or its reason code when the message is empty.
  if (!r.ok) return r.message.empty() ? r.reason : r.message;
  // Callers look up members by name, which needs an object; a valid array or number is therefore
  // refused as well.
  if (!out.is_object()) return std::string("the record is not a JSON object");
  return std::nullopt;
}

// Reads the field names already settled. A missing or non-array member means none, and entries
// that are not strings are skipped. Names outside LEGACY_FIELDS stay in the set and are written
// back with it. Expects an object, as parse_snapshot ensures.
std::set<std::string> resolved_of(const Json& snap) {
  std::set<std::string> out;
  auto it = snap.find("_resolved_fields");
  if (it == snap.end() || !it->is_array()) return out;
  for (const Json& f : *it)
    if (f.is_string()) out.insert(f.get<std::string>());
  return out;
}

// Looks up the table's names instead of comparing counts, so an unknown name in the set cannot
// stand in for a real field.
bool covers_all(const std::set<std::string>& resolved) {
  return std::all_of(LEGACY_FIELDS.begin(), LEGACY_FIELDS.end(),
                     [&](const LegacyField& f) { return resolved.count(std::string(f.field)) != 0; });
}

// Records `resolved` in the snapshot: deleted when it covers every field,
// rewritten when it grew. Raises on failure.
void save_resolved(Json snap, const std::set<std::string>& resolved) {
  const std::string path = snap_path();
  if (covers_all(resolved)) {
    const core::safe_delete::RemoveResult removed =
        core::safe_delete::remove_file_within(path, wp::parent(path));
    // A deletion that was not done is an error only while the file can still be found; if it is
    // already gone, the goal is reached.
    if (!removed.done && platform::files().get_file_attributes(path).ok())
      throw std::runtime_error(removed.reason.empty() ? "the record could not be deleted" : removed.reason);
    return;
  }
  // Compared as sets, so a different order or a repeated name in the file causes no rewrite.
  if (resolved == resolved_of(snap)) return;
  // Only this member is replaced in the copy; the saved originals stay in the record for the
  // fields still open.
  snap["_resolved_fields"] = std::vector<std::string>(resolved.begin(), resolved.end());
  core::change_journal::atomic_json(path, snap);
}

// Records `field` and every field now done, reading the snapshot again. A
// snapshot that vanished counts as success. Raises on failure.
void record_resolution(const std::string& field) {
  // The file is read afresh rather than taken from the caller, so names recorded since the
  // caller's own read are kept.
  const SnapshotBytes s = read_snapshot();
  if (!s.present) return;
  if (s.error) throw std::runtime_error(*s.error);
  Json snap;
  if (std::optional<std::string> bad = parse_snapshot(s.bytes, snap)) throw std::runtime_error(*bad);
  std::set<std::string> resolved = resolved_of(snap);
  resolved.insert(field);
  // Compares the registry again, so a field that has meanwhile returned to its original is settled
  // in the same write. If that completes the table, save_resolved deletes the file.
  for (const LegacyRow& row : legacy_rows(snap))
    if (done_state(row.state)) resolved.insert(row.field);
  save_resolved(std::move(snap), resolved);
}

// Sorted keys and compact form give equal input the same text and so the same hash, which lets a
// token from an earlier call be compared with a fresh one.
std::string choice_token(const Json& input) {
  core::JsonWriteOptions o = core::JsonWriteOptions::compact_form();
  o.sort_keys = true;
  const core::JsonWriteResult w = core::dump_json(input, o);
  return core::feature_journal::sha256_hex(w.text);
}

// The part of a row that a token depends on. Label and detail are left out, so rewording them does
// not make a token stale, while a new registry value or type does.
Json row_values(const LegacyRow& row) { return Json::array({row.field, row.state, row.current}); }

}  // namespace

std::string snap_path() { return wp::join(core::paths::data_dir(), kSnapshotName); }

void to_json(Json& j, const LegacyRow& r) {
  j = Json::object();
  j["field"] = r.field;
  j["label"] = r.label;
  j["path"] = r.path;
  j["name"] = r.name;
  j["type"] = r.type ? Json(*r.type) : Json(nullptr);
  j["prior"] = r.prior;
  j["now"] = r.now;
  j["current"] = r.current;
  j["state"] = r.state;
  j["detail"] = r.detail;
  // Left out unless set; legacy_choices sets it, legacy_replay does not.
  if (r.put_back) j["put_back"] = *r.put_back;
}

// Tells whether a saved original could be written back as its registry type: a whole number from 0
// to 4294967295 for a DWORD, or bounded text without an embedded null for directx.
bool legacy_kind_ok(std::string_view field, const Json& value) {
  if (field == "directx")
    return value.is_string() && text_chars(value.get<std::string>()) <= kMaxLegacyText &&
           value.get<std::string>().find('\0') == std::string::npos;
  if (!value.is_number_integer()) return false;  // booleans and fractions are no whole numbers
  // The parser stores non-negative integers as unsigned, so 4294967296 is refused here, while -1
  // is stored as signed and fails the test below. Asking for the unsigned form first keeps huge
  // values from being converted to a signed type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 4294967295ULL;
  const std::int64_t v = value.get<std::int64_t>();
  return v >= 0 && v <= 4294967295LL;
}

// Judges the fields by comparing the registry with the saved original and with what the earlier
// version set. It reads the registry but writes nothing. The order of the checks matters: settled
// fields first, then gaps in the record, then read failures, and comparisons last. The result has
// one row per table entry, in table order.
std::vector<LegacyRow> legacy_rows(const Json& snap) {
  const std::set<std::string> resolved = resolved_of(snap);
  std::vector<LegacyRow> rows;
  for (const LegacyField& f : LEGACY_FIELDS) {
    LegacyRow row;
    row.field = f.field;
    row.label = f.label;
    row.path = f.path;
    row.name = f.name;
    row.type = f.type;
    // Stays null until the original is proven near the end of the loop. write_prior and the
    // put_back flag both take null as "nothing to put back".
    row.prior = nullptr;
    row.current = nullptr;
    // Stores a copy of the row, so its other members must be filled in before the call.
    auto finish = [&](const char* state, std::string detail) {
      row.state = state;
      row.detail = std::move(detail);
      rows.push_back(row);
    };
    // Comes before the registry read: a settled field is left alone whatever value it has now, so
    // a later change by the user is not undone.
    if (resolved.count(row.field)) {
      finish(LEGACY_ALREADY, "This older field was already restored or explicitly kept.");
      continue;
    }
    if (!snap.contains(row.field)) {
      finish(
          LEGACY_REVIEW,
          "Tavrin's older record does not say what this was before, so Tavrin did not guess and left it as "
          "it is. Check it in Windows Settings.");
      continue;
    }
    const Json& prior = snap[row.field];
    // The marker is recognised before the kind check, which would refuse it for a DWORD field and
    // accept it as plain text for directx.
    const bool absent = prior.is_string() && prior.get<std::string>() == ABSENT;
    if (!absent && !legacy_kind_ok(f.field, prior)) {
      finish(
          LEGACY_REVIEW,
          "Tavrin's older record of the original value is not usable, so Tavrin did not guess and left it as "
          "it is. Check it in Windows Settings.");
      continue;
    }
    const core::RegistryRead now = core::read_registry_tristate(reg::hkcu, row.path, row.name);
    // A failed read is kept apart from "not set"; treating it as absent could settle the field
    // without knowing its value.
    if (now.state == core::ReadState::unreadable) {
      finish(LEGACY_FAILED,
             "Its current value could not be read, so Tavrin left it alone and kept its record. Try again "
             "later.");
      continue;
    }
    Json value = nullptr;
    if (now.state == core::ReadState::value) {
      value = core::change_journal::registry_state(now).value("value", Json(nullptr));
      // Shortened for display only. The whole value goes into current below, so a change past the
      // 120th character still alters the token.
      row.now = cut(shown(value), 120);
      row.current = Json::array({value, now.type ? Json(*now.type) : Json(nullptr)});
    } else {
      row.now = "not set";
    }
    // A directx row with a saved value ends here, with neither type nor prior, so it is neither
    // restored by the replay nor offered for putting back.
    if (f.field == "directx" && !absent) {
      row.type = std::nullopt;
      finish(LEGACY_REVIEW,
             "Tavrin's older record did not save the original registry type. Tavrin cannot prove the "
             "original, so "
             "it left this setting for review in Windows Settings.");
      continue;
    }
    // What the earlier version set, value and type.
    const Json set_value = f.set_dword ? Json(*f.set_dword) : Json(merge_swap_effect(prior));
    // Value and type must both match. With transparency saved as 1 and set to 0, a DWORD 0 now
    // counts as the earlier version's own value, but the same value under another type counts as
    // changed.
    const bool holds_set = now.state == core::ReadState::value && now.type == f.type && value == set_value;
    // The prior stays null on this branch, so no outcome here leads to a write or a delete.
    if (absent) {
      if (now.state == core::ReadState::absent)
        finish(LEGACY_ALREADY, "Already not set, as Tavrin's older record says.");
      else if (holds_set)
        finish(
            LEGACY_REVIEW,
            "Tavrin's older record says this was not set before, but that version could not tell \"not set\" "
            "from \"could not be read\", so Tavrin did not remove it. If you did not set it yourself, change "
            "it back in Windows Settings.");
      else
        finish(LEGACY_CHANGED, "Changed since Tavrin changed it, so Tavrin left it alone.");
      continue;
    }
    // From here the original is proven, which is what lets a changed row be offered for putting
    // back.
    row.prior = prior;
    // Decided before holds_set. If game_mode was 1 before and was set to 1, both are true, and the
    // row is reported as already back instead of being written again.
    const bool holds_prior = now.state == core::ReadState::value && now.type == f.type && value == prior;
    if (holds_prior)
      finish(LEGACY_ALREADY, "Already back to its original value.");
    else if (holds_set)
      finish(LEGACY_RESTORE, "Tavrin will put back " + shown(prior) + ".");
    else
      finish(LEGACY_CHANGED, "Changed since Tavrin changed it, so Tavrin left it alone.");
  }
  return rows;
}

// Writes a row's original to the registry and returns whether it was applied, and the reason if
// not. Shared by the replay and the player's put back. It does not look at the row's state, so
// callers must choose the rows.
std::pair<bool, std::string> write_prior(const LegacyRow& row) {
  if (row.prior.is_null() || !row.type) return {false, "no proven prior"};
  // The prior passed legacy_kind_ok before it was stored in the row, so it is either text or a
  // number within the DWORD range.
  core::RegistryValue value;
  if (row.prior.is_string())
    value = row.prior.get<std::string>();
  else
    value = row.prior.get<std::uint64_t>();
  const core::WriteOutcome w = core::set_registry_verified(reg::hkcu, row.path, row.name, value, *row.type);
  return {w.applied(), w.reason};
}

void to_json(Json& j, const LegacyReplay& r) {
  j = Json::object();
  j["present"] = r.present;
  j["damaged"] = r.damaged ? Json(*r.damaged) : Json(nullptr);
  Json rows = Json::array();
  for (const LegacyRow& row : r.rows) rows.push_back(Json(row));
  j["rows"] = std::move(rows);
  j["resolved"] = r.resolved;
}

// Judges the snapshot and, unless dry_run is set, restores what is proven and records it. A dry
// run writes neither the registry nor the snapshot.
LegacyReplay legacy_replay(bool dry_run) {
  LegacyReplay out;
  const SnapshotBytes s = read_snapshot();
  if (!s.present) return out;
  out.present = true;
  // Set before the checks below, so both early returns for a damaged record report it as
  // unresolved.
  out.resolved = false;
  Json snap;
  if (s.error) {
    out.damaged = s.error;
    return out;
  }
  if (std::optional<std::string> bad = parse_snapshot(s.bytes, snap)) {
    out.damaged = bad;
    return out;
  }
  out.rows = legacy_rows(snap);
  if (!dry_run) {
    for (LegacyRow& row : out.rows) {
      if (row.state != LEGACY_RESTORE) continue;
      const auto [applied, reason] = write_prior(row);
      if (applied) {
        // Moves the row to a done state, which the resolved test and the saved list below both
        // read.
        row.state = LEGACY_RESTORED;
        row.detail = "Restored to " + shown(row.prior) + ".";
      } else {
        row.state = LEGACY_FAILED;
        row.detail = "Tavrin could not restore it (" +
                     (reason.empty() ? std::string("no reason given") : cut(reason, 200)) +
                     "). Its record was kept.";
      }
    }
  }
  // A dry run counts rows that would be restored as done, so it foretells the result if the writes
  // succeed. One changed or review row is enough to make the result false.
  out.resolved = std::all_of(out.rows.begin(), out.rows.end(), [&](const LegacyRow& r) {
    return done_state(r.state) || (dry_run && r.state == LEGACY_RESTORE);
  });
  if (!dry_run) {
    // Progress is saved even when other fields stay open. With two rows restored and one changed,
    // the two are listed as resolved and later runs do not write them again.
    std::set<std::string> resolved = resolved_of(snap);
    for (const LegacyRow& row : out.rows)
      if (done_state(row.state)) resolved.insert(row.field);
    try {
      save_resolved(snap, resolved);
    } catch (const std::exception& e) {
      legacy_log(Level::warning,
                 std::string("Launch smoothness: older resolution could not be saved: ") + e.what());
      // The values may be back, but the record on disk still lists them as open, so the replay
      // must not report itself finished.
      out.resolved = false;
    }
  }
  return out;
}

// Runs the real replay and turns its rows into the result the caller reports. A missing or damaged
// record returns early with no fields counted.
RevertResult revert_legacy() {
  const LegacyReplay replay = legacy_replay(false);
  RevertResult r;
  if (!replay.present) {
    r.reason = Reason::not_active;
    return r;
  }
  if (replay.damaged) {
    legacy_log(Level::warning, "launch-smoothness older snapshot unusable, kept: " + *replay.damaged);
    r.reason = Reason::snapshot_unreadable;
    r.snapshot_kept = true;
    r.message =
        "Tavrin's older record of these settings could not be read, so nothing was changed and the record "
        "was "
        "kept.";
    return r;
  }
  int restored = 0;
  std::vector<std::string> kept, review, failures;
  Json report = Json::array();
  for (const LegacyRow& row : replay.rows) {
    report.push_back(Json(row));
    // Rows that were already done add to the total but not to the restored count. With one
    // restored and three already right, the result is 1 of 4.
    if (row.state == LEGACY_RESTORED) ++restored;
    if (row.state == LEGACY_CHANGED) kept.push_back(row.label);
    if (row.state == LEGACY_REVIEW) review.push_back(row.label);
    if (row.state == LEGACY_FAILED) failures.push_back(row.label + ": " + row.detail);
  }
  r.reverted = replay.resolved;
  r.restored_count = restored;
  r.total = static_cast<int>(replay.rows.size());
  r.kept = kept;
  r.review = review;
  r.failures = failures;
  r.snapshot_kept = !replay.resolved;
  r.report = std::move(report);
  if (!replay.resolved) {
    // A failed read or write outranks rows that merely wait for a choice, since trying again may
    // help there.
    r.reason = failures.empty() ? Reason::needs_review : Reason::restore_failed;
    legacy_log(Level::warning, "Launch smoothness older snapshot kept (" + std::string(to_string(r.reason)) +
                                   "): review " + joined_with(review, ", ") + "; failed " +
                                   joined_with(failures, ", "));
  } else {
    legacy_log(Level::info, "Launch smoothness reverted to pre-game values (older snapshot)" +
                                (kept.empty() ? std::string()
                                              : "; left as the user set them: " + joined_with(kept, ", ")));
  }
  return r;
}

void to_json(Json& j, const LegacyChoices& c) {
  j = Json::object();
  j["token"] = c.token ? Json(*c.token) : Json(nullptr);
  j["damaged"] = c.damaged ? Json(*c.damaged) : Json(nullptr);
  j["keep"] = c.keep;
  j["keep_note"] = c.keep_note ? Json(*c.keep_note) : Json(nullptr);
  Json rows = Json::array();
  for (const LegacyRow& row : c.rows) rows.push_back(Json(row));
  j["rows"] = std::move(rows);
}

// Lists what the player can decide about the snapshot, or nothing when there is none. The token
// ties a later choice to this exact state, and keep tells whether dropping parts of the record is
// allowed now.
std::optional<LegacyChoices> legacy_choices() {
  const SnapshotBytes s = read_snapshot();
  if (!s.present) return std::nullopt;
  LegacyChoices c;
  // A read error other than size may pass. No token is given, so legacy_keep and legacy_put_back
  // both refuse, and a record that may be intact is not dropped.
  if (s.error && s.bytes.empty() && s.error->rfind("the record is larger", 0) != 0) {
    c.damaged = s.error;
    c.keep_note = "Tavrin's older record could not be read right now. Try again later.";
    return c;
  }
  // An oversized file is damaged: its token stands for every oversized form.
  const std::string hash = core::feature_journal::sha256_hex(s.error ? *s.error : s.bytes);
  Json snap;
  std::optional<std::string> bad = s.error;
  if (!bad) bad = parse_snapshot(s.bytes, snap);
  if (bad) {
    // There are no rows to hash for a damaged record, so its token depends on the file alone.
    c.token = choice_token(Json{{"snapshot", hash}});
    c.damaged = bad->empty() ? std::string("unreadable") : *bad;
    // Lets the player give up the damaged record as a whole; legacy_keep then deletes the file.
    c.keep = true;
    return c;
  }
  c.rows = legacy_rows(snap);
  bool failed = false, busy = false;
  Json rows = Json::array();
  for (LegacyRow& row : c.rows) {
    // Needs a proven original as well as a changed value. If game_mode was 0, was set to 1 and is
    // now not set, 0 can be put back; if the record said it was not set, prior is null and nothing
    // is offered.
    row.put_back = row.state == LEGACY_CHANGED && !row.prior.is_null();
    if (row.state == LEGACY_FAILED) failed = true;
    // The record is still needed while a row can be restored or could not be read, so keeping is
    // held back for the whole snapshot.
    if (row.state == LEGACY_RESTORE || row.state == LEGACY_FAILED) busy = true;
    rows.push_back(row_values(row));
  }
  if (failed)
    c.keep_note =
        "Some of these settings could not be read right now, so Tavrin keeps its older record for now. Try "
        "again "
        "later.";
  else if (busy)
    c.keep_note =
        "Tavrin can still put back some of these settings itself. Run Restore everything first, then "
        "choose for the rest.";
  c.keep = !busy;
  // Covers both the file's bytes and the judged rows, so editing the snapshot or changing one of
  // the listed settings makes the token stale.
  c.token = choice_token(Json{{"snapshot", hash}, {"rows", rows}});
  return c;
}

// Settles one field as it stands without writing the registry. The choices are worked out again
// first, so the token is checked against the present state, before the field name is looked at.
std::pair<bool, std::string> legacy_keep(const std::string& token, const std::string& field) {
  const std::optional<LegacyChoices> c = legacy_choices();
  if (!c) return {false, kNoRecord};
  if (!c->token || token.empty() || *c->token != token) return {false, kStale};
  if (!c->keep) return {false, c->keep_note.value_or("Tavrin cannot drop this record yet.")};
  if (c->damaged) {
    // A damaged record has no fields to choose from; the name "record" stands for the whole file.
    if (field != "record") return {false, "This field is not awaiting your choice."};
    const std::string path = snap_path();
    const core::safe_delete::RemoveResult removed =
        core::safe_delete::remove_file_within(path, wp::parent(path));
    if (!removed.done && platform::files().get_file_attributes(path).ok())
      return {false,
              "Tavrin could not save this older field's resolution (" + cut(removed.reason, 160) + ")."};
  } else {
    auto row =
        std::find_if(c->rows.begin(), c->rows.end(), [&](const LegacyRow& r) { return r.field == field; });
    // Restorable and done rows are refused: there is nothing for the player to decide about them.
    if (row == c->rows.end() || (row->state != LEGACY_CHANGED && row->state != LEGACY_REVIEW))
      return {false, "This field is not awaiting your choice."};
    try {
      record_resolution(field);
    } catch (const std::exception& e) {
      return {false, "Tavrin could not save this older field's resolution (" + cut(e.what(), 160) + ")."};
    }
  }
  legacy_log(Level::info, "Launch smoothness: older field " + field + " kept at the player's choice");
  return {true, "Tavrin kept your chosen setting as it is. Any unresolved originals remain in Recovery."};
}

// Writes one proven original back over the user's later change. The field comes before the token
// here, the reverse of legacy_keep, and both are strings, so swapped arguments still compile.
// Unlike legacy_keep it ignores the keep flag, so other rows that are still busy do not block it.
std::pair<bool, std::string> legacy_put_back(const std::string& field, const std::string& token) {
  const std::optional<LegacyChoices> c = legacy_choices();
  if (!c) return {false, kNoRecord};
  if (!c->token || token.empty() || *c->token != token) return {false, kStale};
  auto row =
      std::find_if(c->rows.begin(), c->rows.end(), [&](const LegacyRow& r) { return r.field == field; });
  // Also reached for a damaged record, whose row list is empty.
  if (row == c->rows.end() || !row->put_back.value_or(false))
    return {
        false,
        "Tavrin's older record cannot prove what this was before, so it will not change it. A value that may "
        "not have been set before is never removed."};
  const auto [applied, reason] = write_prior(*row);
  if (!applied)
    return {false, "Tavrin could not put it back (" +
                       (reason.empty() ? std::string("no reason given") : cut(reason, 160)) + ")."};
  // The value is read back before the field is recorded, because recording the last open field
  // deletes the snapshot and with it the saved original.
  const core::RegistryRead back = core::read_registry_tristate(reg::hkcu, row->path, row->name);
  const bool verified =
      back.state == core::ReadState::value && back.type == row->type &&
      core::change_journal::registry_state(back).value("value", Json(nullptr)) == row->prior;
  if (!verified) return {false, "The change did not verify. Tavrin kept its older record."};
  try {
    record_resolution(field);
  } catch (const std::exception&) {
    return {false, "The original was put back, but its resolution could not be saved. Try again."};
  }
  legacy_log(Level::info,
             "Launch smoothness: " + field + " put back from the older snapshot at the player's choice");
  return {true, "Put back " + row->label + " to " + shown(row->prior) + "."};
}

}  // namespace tavrin::game::launch_smoothness
