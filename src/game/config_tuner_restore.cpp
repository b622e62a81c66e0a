// Putting a title's settings file back: from the protected record (the whole
// file byte for byte while it still holds exactly what the last edit left,
// else key by key), or from a copy an earlier version kept in the data folder;
// the latest-backup look-up the preset worker asks, and the status answers.
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::config_tuner {

namespace {

namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

constexpr std::string_view kRestoreLogger = "config_tuner";
// Folder below the data folder that holds the legacy copies, with one subfolder per title;
// backup_dir builds the paths.
constexpr const char* kLegacyRoot = "config_backups";

void note(Level level, const std::string& text) { core::log_hook::emit(level, kRestoreLogger, text); }

std::string what_of(const std::exception& e) {
  const std::string t = e.what();
  return t.empty() ? std::string("unknown error") : t;
}

// A text as the log's %r shows it.
std::string repr_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Backslashes and single quotes are escaped, so C:\a is shown as 'C:\\a'; other characters go
    // through unchanged.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

RestoreResult restore_refusal(PresetReason reason, const std::string& label, std::string message) {
  RestoreResult r;
  r.reason = reason;
  r.label = label;
  r.message = std::move(message);
  return r;
}

std::string names_joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The separator goes in front of each part but the first, so one part stands alone and an empty
  // list gives an empty text.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// The all-back sentence, or the one naming what the player changed since.
std::string back_message(const std::string& label, const std::vector<std::string>& kept) {
  if (kept.empty()) return label + "'s settings are back to what they were before Tavrin changed them.";
  // Chooses the wording for one kept setting or several, "that was ... it" or "those were ...
  // them".
  const bool one = kept.size() == 1;
  return "Tavrin put back the " + label + " settings it changed. You changed " + names_joined(kept, ", ") +
         " after Tavrin did, so " + (one ? "that was" : "those were") + " left as you set " +
         (one ? "it" : "them") + ".";
}

// Strict on purpose: a missing field, a record that is not an object, or a text such as "true" all
// count as false. Doubtful data therefore never turns on a byte-for-byte restore.
bool is_true(const Json& record, const char* field) {
  return record.is_object() && record.contains(field) && record[field] == Json(true);
}

// A null field reads the same as a missing one. mark_restored and apply rely on this when they set
// after_sha256 to null to switch off the exact restore.
std::optional<std::string> text_field(const Json& record, const char* field) {
  if (!record.is_object() || !record.contains(field) || !record[field].is_string()) return std::nullopt;
  return record[field].get<std::string>();
}

// Goes through the text once and does not look again at what it inserted, so "\n" can become
// "\r\n" without looping. `from` must not be empty: the search would then hit at the same place
// again and again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Whether `path` (case-normalised real form) is `folder` or lies below it.
bool at_or_below(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  if (path == folder) return true;
  // The closing backslash makes the comparison stop at a folder boundary. Without it "c:\x\ab"
  // would count as lying below "c:\x\a"; a folder that already ends in one, such as a drive root,
  // gets no second.
  const std::string head = folder.back() == '\\' ? folder : folder + "\\";
  return path.rfind(head, 0) == 0;
}

// Each group's keys and the recorded restore of them.
RestoreResult restore_recorded(const TitleSpec& spec, const std::vector<std::string>& keys) {
  const std::string title(spec.id), label(spec.label);
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> by_file;
  for (const std::string& key : keys) {
    // The path lies between the first and the last bar. In "t|c:\g\x.ini|vol" the bars are at 1
    // and 12, so the path is the 10 characters from position 2.
    const std::size_t a = key.find('|');
    const std::size_t b = key.rfind('|');
    const std::string fk = (a != std::string::npos && b > a) ? key.substr(a + 1, b - a - 1) : std::string();
    // `files` keeps the order in which the files first appear, which the map would lose; that
    // order drives the restore and its report.
    if (!by_file.count(fk)) files.push_back(fk);
    by_file[fk].push_back(key);
  }
  fj::FeatureRestoreReport all;
  all.owner = RECORD_OWNER;
  bool every_exact = true;
  for (const std::string& fk : files) {
    // Read before anything is restored, and used twice: to judge the exact restore and, at the
    // end, as the base of the restored marker.
    const Json record = file_record(fk);
    // The whole file is tried first, because only that brings back formatting as well as values.
    // The journal restore below runs whatever the result, since it supplies the rows of the report
    // and shows whether each key is settled.
    const bool exact = exact_restore_file(title, fk, record);
    every_exact = every_exact && exact;
    const std::vector<std::string>& own = by_file[fk];
    const std::set<std::string> selected(own.begin(), own.end());
    std::map<std::string, std::string> names;
    // The part after the last bar is the setting's name, which the report shows in place of the
    // full key.
    for (const std::string& key : own) names[key] = key.substr(key.rfind('|') + 1);
    fj::FeatureRestoreReport report;
    try {
      cj::Journal j = owner().journal_for(selected, false);
      report = fj::restore(RECORD_OWNER, selected, &j, names);
    } catch (const std::exception&) {
      // The restore reports the record it cannot open as its own failed row.
      report = fj::restore(RECORD_OWNER, selected, nullptr, names);
    }
    all.rows.insert(all.rows.end(), report.rows.begin(), report.rows.end());
    // Only a complete restore earns the marker; otherwise the record stays as it is and the
    // restore can be tried again. A marker that cannot be saved is merely logged, because the
    // settings themselves are back.
    if (report.complete) {
      try {
        mark_restored(fk, record);
      } catch (const std::exception& e) {
        note(Level::warning, "Config tuner: could not mark " + fk + " restored (" + what_of(e) + ")");
      }
    }
  }
  (void)fj::prune_backups();

  RestoreResult r;
  r.label = label;
  // A single file is answered as one path, several as a sorted list, so readers of restored_to
  // must accept both forms.
  if (files.size() == 1) {
    r.restored_to = files.front();
  } else {
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    r.restored_to = sorted;
  }
  r.from_backup = "protected record";
  // Claimed only if every file came back whole; one file restored by key is enough to make it
  // false.
  r.exact_bytes = every_exact && !files.empty();
  bool problem = false;
  for (const fj::FeatureRestoreRow& row : all.rows) {
    r.report.push_back(Json(row));
    // A skipped row is a setting the player changed after the edit. It is listed as kept and does
    // not count as a problem, so the restore can still be ok.
    if (row.state == fj::RowState::skipped) r.kept.push_back(row.name.value_or(row.label));
    // Pending counts like failed: either one turns the answer into "not fully restored", even if
    // the other settings are back.
    if (row.state == fj::RowState::failed || row.state == fj::RowState::pending) problem = true;
  }
  r.ok = !problem;
  r.message = problem ? label + "'s settings were not fully restored: " + fj::summary(all, "", "")
                      : back_message(label, r.kept);
  note(Level::info, "Config tuner restore for " + label + ": " + r.message);
  return r;
}

}  // namespace

// Text decoded as UTF-8 with every byte that does not decode dropped.
std::string utf8_dropping_invalid(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    // Stays 0 for a byte that cannot start a character: a continuation byte, 0xC0, 0xC1, or
    // anything above 0xF4. The check below then rejects it.
    std::size_t len = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out += raw[i++];
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    // A sequence cut off by the end of the text is bad too; testing the length here keeps the loop
    // from reading past the end.
    bool good = len != 0 && i + len <= raw.size();
    // The first byte gives its low 5, 4 or 3 bits, and each following byte adds 6. E2 82 AC starts
    // as 2, becomes 0x82 and ends as 0x20AC, the euro sign.
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; good && k < len; ++k) {
      const auto c = static_cast<unsigned char>(raw[i + k]);
      if ((c & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Well-formed bytes can still be invalid: E0 80 80 gives 0, below the 0x800 that three bytes
    // must reach, and ED A0 80 gives the surrogate 0xD800.
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    // Only one byte is dropped, not the presumed length, so good characters right after it
    // survive: in E2 41 the E2 goes and the 'A' stays.
    if (!good) {
      ++i;  // this byte does not start a character: dropped
      continue;
    }
    out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

// The short form is for refusals that have a reason. A recorded restore that failed in part has ok
// false without a reason, and takes the full form so that its report of single settings reaches
// the caller.
void to_json(Json& j, const RestoreResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  if (!r.ok && r.reason != PresetReason::none) {
    j["reason"] = to_string(r.reason);
    // As with apply, an unknown title is answered without a message.
    if (r.reason == PresetReason::unknown_title) return;
    if (r.reason == PresetReason::game_running) j["running_procs"] = r.running_procs;
    j["message"] = r.message;
    return;
  }
  j["title"] = r.label;
  j["restored_to"] = r.restored_to;
  j["from_backup"] = r.from_backup;
  j["exact_bytes"] = r.exact_bytes;
  j["kept"] = r.kept;
  j["report"] = r.report;
  j["message"] = r.message;
  // Present only when true, so a reader must take a missing field as false.
  if (r.already_restored) j["already_restored"] = true;
}

// ---- Records and markers ------------------------------------------------------------------

Json file_record(const std::string& key) {
  // Any trouble gives an empty object. exact_restore_file then declines and mark_restored does
  // nothing, so a damaged store still leaves the restore by key available.
  try {
    const Json records = fj::file_records();
    if (records.contains(key) && records[key].is_object()) return records[key];
  } catch (...) {
    // An unreadable store holds no record for this purpose.
  }
  return Json::object();
}

void mark_restored(const std::string& key, const Json& record) {
  // Without a record there is no title or path to keep, and a marker lacking them would be of no
  // use to restore().
  if (!record.is_object() || record.empty()) return;
  // The marker keeps the title, the path and the backup's hash, so restore() can later say that
  // everything was already put back. Clearing the hash and the exact flag keeps exact_restore_file
  // from acting on it until a new apply sets them again.
  Json marker = record;
  marker["restored"] = true;
  marker["after_sha256"] = nullptr;
  marker["exact"] = false;
  fj::put_file_record(key, marker);
}

// Returns true only if the whole earlier file is verifiably back. Every doubt or failure returns
// false, which sends the caller on to the restore by key. It does not ask whether the game is
// running; restore() does that first.
bool exact_restore_file(std::string_view title, const std::string& key, const Json& record) {
  try {
    const std::optional<std::string> after = text_field(record, "after_sha256");
    const std::optional<std::string> before = text_field(record, "before_sha256");
    if (!is_true(record, "exact") || !after || !before || !catalog_allows(title, key)) return false;
    const ConfigBytes now = read_config_file(key);
    // The current bytes must be exactly those the last edit left. One changed character means that
    // the game or the player wrote to the file since, and replacing it whole would discard that.
    if (now.outcome != ReadOutcome::read || fj::sha256_hex(now.bytes) != *after) return false;
    // The backup is loaded before the write begins, so a lost or unreadable backup throws while
    // the settings file is still intact.
    const std::string data = fj::load_backup(*before);
    write_config(key, data);
    // The file is read back and compared with the backup's hash, so success rests on what is on
    // disk and not on the write having returned.
    const ConfigBytes again = read_config_file(key);
    return again.outcome == ReadOutcome::read && fj::sha256_hex(again.bytes) == *before;
  } catch (const std::exception& e) {
    note(Level::warning, "Config tuner: byte-exact restore of " + key + " not used (" + what_of(e) +
                             "); restoring key by key");
  } catch (...) {
    note(Level::warning,
         "Config tuner: byte-exact restore of " + key + " not used (unknown error); restoring key by key");
  }
  return false;
}

// ---- Backups -------------------------------------------------------------------------------------

std::string backup_dir(std::string_view title, bool create) {
  const std::string root = wp::join(core::paths::data_dir(), kLegacyRoot);
  const std::string dir = wp::join(root, std::string(title));
  if (create) {
    // The order matters, as creating a folder makes just one level: the root has to exist before
    // the title's folder. Folders that are already there are fine; any other error is thrown with
    // the folder it concerns.
    for (const std::string& folder : {root, dir}) {
      const pf::WinError rc = pf::files().create_directory(folder, nullptr);
      if (rc != pf::err::success && rc != pf::err::already_exists) throw core::OsError(rc, folder);
    }
  }
  return dir;
}

std::pair<std::optional<std::string>, std::optional<std::string>> legacy_backup(std::string_view title) {
  // Creates the folders as a side effect, even for a title without a backup, and throws if it
  // cannot. restore() relies on this when it later asks for the same path with create set to
  // false.
  const std::string dir = backup_dir(title, true);
  const std::string origin_file = wp::join(dir, "origin.json");
  std::string text;
  try {
    // The read is confined to the title's folder and limited in size.
    text = core::safe_delete::read_file_within(origin_file, dir, std::nullopt, MAX_CONFIG_BYTES);
  } catch (...) {
    return {std::nullopt, std::nullopt};  // missing, a link, too large or unreadable
  }
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_CONFIG_BYTES;
  if (!core::parse_json(text, doc, options).ok || !doc.is_object()) return {std::nullopt, std::nullopt};
  const std::optional<std::string> origin = text_field(doc, "origin");
  const std::optional<std::string> copy = text_field(doc, "latest_backup");
  // Both texts are needed, so the answer is a full pair or two empty members, never one half.
  // Whether the origin and the copy lie where they may is not judged here; restore() does that
  // before using them.
  if (!origin || origin->empty() || !copy || copy->empty() || !wp::is_absolute(*copy))
    return {std::nullopt, std::nullopt};
  // Asks for the attributes just to learn whether the copy is still there; a note that points to a
  // deleted copy counts as no backup.
  if (!pf::files().get_file_attributes(*copy).ok()) return {std::nullopt, std::nullopt};
  return {origin, copy};
}

std::pair<std::optional<std::string>, std::optional<std::string>> latest_backup(std::string_view title) {
  const std::string id(title);
  // Looks in order of preference: the journal's entries, then the file records, then the legacy
  // copy. Errors from the first two go to the caller, because falling through to the legacy copy
  // would hide a record that exists but cannot be read.
  const Json entries = fj::entries(RECORD_OWNER);  // raises when unreadable
  const Json records = fj::file_records();         // likewise
  std::vector<std::string> names;
  for (auto it = entries.begin(); it != entries.end(); ++it) names.push_back(it.key());
  const std::vector<std::string> keys = recorded_keys(id, names);
  if (!keys.empty()) {
    // The first recorded key speaks for the title, even if its settings are spread over several
    // files.
    const std::string& key = keys.front();
    const std::size_t a = key.find('|'), b = key.rfind('|');
    const std::string fk = key.substr(a + 1, b - a - 1);
    const Json record = records.contains(fk) ? records[fk] : Json::object();
    const std::optional<std::string> path = text_field(record, "path");
    const std::optional<std::string> before = text_field(record, "before_sha256");
    // Without a file record the normalised path from the key stands in for the real one, and a
    // fixed text for the hash.
    return {path.value_or(fk), before ? "sha256:" + *before : std::string("protected record")};
  }
  for (auto it = records.begin(); it != records.end(); ++it) {
    const Json& record = it.value();
    // A record without a title compares as different and is passed over, so it cannot be taken for
    // this title's.
    if (text_field(record, "title") != id) continue;
    if (const std::optional<std::string> before = text_field(record, "before_sha256"))
      return {text_field(record, "path").value_or(it.key()), "sha256:" + *before};
  }
  return legacy_backup(title);
}

// ---- The legacy replay --------------------------------------------------------------------------------

LegacyRestore restore_legacy_backup(const TitleSpec& spec, const std::string& origin,
                                    const std::string& backup, const std::string& store) {
  const std::string root = wp::parent(store);
  // The copy is read in full before the settings file is examined; if it cannot be read, the
  // exception leaves everything as it is.
  const std::string copy =
      core::safe_delete::read_file_within(backup, store, std::string_view(root), MAX_CONFIG_BYTES);
  const ConfigBytes file = read_config_file(origin);
  // A missing file is allowed through, as the copy can simply be put in its place. A file that is
  // there but cannot be read is not, since the player's changes in it could not be seen.
  if (file.outcome == ReadOutcome::too_large || file.outcome == ReadOutcome::unreadable)
    throw std::runtime_error(std::string(read_message(file.outcome)));
  const bool missing = file.outcome == ReadOutcome::missing;

  // What the earlier version's whole-preset edit made of the copy.
  const std::string text = replace_all(utf8_dropping_invalid(copy), "\r\n", "\n");
  SettingChanges preset;
  for (const auto& [name, value] : spec.values) preset.emplace_back(name, value);
  // Works on text with plain "\n" line ends and applies the whole preset to it. The result is what
  // the settings file should look like if nobody has touched it since that edit.
  const TextEdit edited = spec.format == INI ? edit_ini_text(text, spec.section.value_or(""), preset)
                                             : edit_keyvalue_text(text, preset);
  const std::string lf = edited.text;
  const std::string crlf = replace_all(lf, "\n", "\r\n");
  // The replay has plain line ends, but the file may have been saved with either kind, so both are
  // compared. On a match the player changed nothing, and the copy can go back byte for byte.
  if (missing || file.bytes == lf || file.bytes == crlf) {
    write_config(origin, copy);
    return {{}, true};
  }

  std::vector<std::string> names;
  for (const auto& [name, value] : spec.values) names.emplace_back(name);
  // From here on three values count for each setting: the one in the copy, the preset's and the
  // one in the file now. Only a setting that still has the preset's value is put back.
  const auto prior = read_settings(copy, spec, names);
  const auto now = read_settings(file.bytes, spec, names);
  LegacyRestore out;
  std::string bytes = file.bytes;
  for (const auto& [name_view, value] : spec.values) {
    const std::string name(name_view);
    const auto& was = prior.at(name);
    const auto& is = now.at(name);
    // The copy already had the preset's value, so the edit did not alter this setting, and
    // whatever it holds now is the player's business.
    if (was && same_value(*was, value)) continue;  // that edit changed nothing here
    // The setting has left the preset's value since. With 5 in the copy and 0 in the preset, a 3
    // now is the player's choice and is reported as kept, while a 5 is already back and is not
    // mentioned.
    if (!is || !same_value(*is, value)) {
      if (is != was) out.kept.push_back(name);
      continue;
    }
    // The case left is a setting still at the preset: the copy's value returns, or the setting is
    // removed if the copy had none. Each edit builds on the bytes of the one before.
    bytes = set_setting(bytes, spec, name, was ? GameSettingState::of(*was) : GameSettingState::absent());
  }
  // All the edits go out in a single write, so the file is never left with half of them; with no
  // edits it is not written.
  if (bytes != file.bytes) write_config(origin, bytes);
  return out;
}

// ---- Restore
// -------------------------------------------------------------------------------------------------

RestoreResult restore(std::string_view title, bool legacy_only) {
  // Tries the sources in turn: recorded changes, a marker that says they were already put back,
  // then the legacy copy. The first one that applies gives the answer. No source is used until the
  // game is known to be closed.
  const TitleSpec* spec = title_spec(title);
  if (!spec) return restore_refusal(PresetReason::unknown_title, "", "");
  const std::string id(title), label(spec->label);
  try {
    std::pair<bool, std::vector<std::string>> running;
    try {
      running = game_running(title);
    } catch (const std::exception& e) {
      return restore_refusal(PresetReason::process_assessment_unavailable, label,
                             "Could not confirm that the game is closed: " + what_of(e));
    }
    if (running.first) {
      RestoreResult r =
          restore_refusal(PresetReason::game_running, label, "Close " + label + " first, then restore.");
      r.running_procs = running.second;
      return r;
    }
    // With legacy_only set, neither the journal nor the marker is consulted, and the legacy copy
    // is the only source.
    if (!legacy_only) {
      std::vector<std::string> names;
      try {
        const Json entries = fj::entries(RECORD_OWNER);
        for (auto it = entries.begin(); it != entries.end(); ++it) names.push_back(it.key());
      } catch (const std::exception& e) {
        // An unreadable journal ends the restore here. Going on to the legacy copy could overwrite
        // changes that the record knows about but cannot show at the moment.
        return restore_refusal(PresetReason::record_unreadable, label,
                               "Nothing was changed: Tavrin could not read its protected record of " + label +
                                   "'s settings (" + what_of(e) + ").");
      }
      const std::vector<std::string> keys = recorded_keys(id, names);
      if (!keys.empty()) return restore_recorded(*spec, keys);
      Json records = Json::object();
      try {
        records = fj::file_records();
      } catch (...) {
        // An unreadable store counts as holding no marker.
      }
      for (auto it = records.begin(); it != records.end(); ++it) {
        const Json& record = it.value();
        // Both conditions are needed: the record must belong to this title and carry the marker
        // that mark_restored leaves. A record without the marker does not stop the search for a
        // legacy copy.
        if (text_field(record, "title") != id || !is_true(record, "restored")) continue;
        RestoreResult r;
        r.ok = true;
        r.label = label;
        // Answers ok although nothing was done now, and this flag tells the caller the difference.
        // It also keeps a second restore from going on to an old legacy copy.
        r.already_restored = true;
        r.restored_to = text_field(record, "path").value_or(it.key());
        r.from_backup = "protected record";
        r.message = "Tavrin's changes to " + label +
                    "'s settings were already put back. There is nothing else to restore.";
        return r;
      }
    }

    std::pair<std::optional<std::string>, std::optional<std::string>> legacy;
    try {
      legacy = legacy_backup(title);
    } catch (const std::exception& e) {
      return restore_refusal(PresetReason::restore_failed, label, what_of(e));
    }
    const auto& [origin, backup] = legacy;
    if (!origin || !backup)
      return restore_refusal(PresetReason::no_backup, label, "No backup on file for this title.");
    // The origin comes from origin.json, so that file could name any path. It is used only if this
    // title's catalog allows it, and the check comes before either file is read.
    if (!catalog_allows(title, *origin)) {
      note(Level::warning, "config tuner: REFUSED restore for " + label + " \u2014 recorded origin " +
                               repr_text(*origin) +
                               " is not a path this title's catalog can name (tampered origin.json?)");
      return restore_refusal(
          PresetReason::origin_not_in_catalog, label,
          "The recorded config location for this title is not one Tavrin recognises, so the "
          "restore was refused.");
    }
    const std::string store = backup_dir(title, false);
    // Both paths are resolved before they are compared, since a link or a ".." could make a copy
    // elsewhere look as if it were in the folder. An empty result means that a path could not be
    // resolved, and the restore stops.
    const std::string real_store = core::winexec::canonical(store);
    const std::string real_copy = core::winexec::canonical(*backup);
    if (real_store.empty() || real_copy.empty())
      return restore_refusal(PresetReason::restore_failed, label, "Could not resolve the backup path.");
    if (!at_or_below(real_copy, real_store)) {
      note(Level::warning, "config tuner: REFUSED restore for " + label + " \u2014 recorded backup " +
                               repr_text(*backup) + " is outside this title's backup directory");
      return restore_refusal(
          PresetReason::backup_outside_store, label,
          "The recorded backup file is not inside Tavrin's own backup folder, so the restore "
          "was refused.");
    }
    LegacyRestore done;
    try {
      // Gets the paths as recorded, not the resolved ones; the read inside is again confined to
      // the store.
      done = restore_legacy_backup(*spec, *origin, *backup, store);
    } catch (const std::exception& e) {
      return restore_refusal(PresetReason::restore_failed, label, what_of(e));
    }
    note(Level::info, "Config tuner restored " + label + " from " + *backup + " (older backup, " +
                          (done.exact ? "byte for byte" : "key by key") + ")");
    RestoreResult r;
    r.ok = true;
    r.label = label;
    r.restored_to = *origin;
    r.from_backup = *backup;
    r.exact_bytes = done.exact;
    r.kept = done.kept;
    // Uses the same sentences as a recorded restore, so the player reads the same kind of answer
    // whichever source was used.
    r.message = back_message(label, done.kept);
    return r;
  } catch (const std::exception& e) {
    note(Level::error, "Config tuner restore failed for " + label + ": " + what_of(e));
    return restore_refusal(PresetReason::restore_failed, label, what_of(e));
  }
}

// ---- Status
// ------------------------------------------------------------------------------------------------

Json status(std::string_view title) {
  const TitleSpec* spec = title_spec(title);
  if (!spec) return Json{{"ok", false}, {"reason", "unknown_title"}};
  const std::optional<std::string> path = locate(title);
  std::pair<bool, std::vector<std::string>> running;
  try {
    // Asked before the backup look-up: if it fails, the whole status becomes a refusal, as
    // game_running could not be filled in truthfully.
    running = game_running(title);
  } catch (const std::exception& e) {
    return Json{{"ok", false},
                {"reason", "process_assessment_unavailable"},
                {"message", "Could not confirm that the game is closed: " + what_of(e)}};
  }
  bool has_backup = false;
  try {
    // latest_backup throws when the records cannot be read. A status query has to answer anyway,
    // so that case is shown as having no backup.
    has_backup = latest_backup(title).second.has_value();
  } catch (...) {
    has_backup = false;
  }
  Json keys = Json::array();
  for (const auto& [name, value] : spec->values) keys.push_back(std::string(name));
  Json out = Json::object();
  out["ok"] = true;
  out["id"] = std::string(spec->id);
  out["title"] = std::string(spec->label);
  out["found"] = path.has_value();
  // Left out when no file was found, so readers should look at "found" first.
  if (path) out["path"] = *path;
  out["game_running"] = running.first;
  out["running_procs"] = running.second;
  out["has_backup"] = has_backup;
  out["editable_keys"] = std::move(keys);
  return out;
}

// Asks for the status of each title in the table, with its own file search and process check. A
// title whose check fails still gets an entry, with ok false, so one failure does not hide the
// others.
Json catalog() {
  Json titles = Json::array();
  for (const TitleSpec& t : TITLES) titles.push_back(status(t.id));
  return Json{{"titles", std::move(titles)}};
}

}  // namespace tavrin::game::config_tuner
