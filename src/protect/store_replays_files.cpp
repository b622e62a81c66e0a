// The file replays of restore everything: the launch-smoothness snapshot, the
// whole-file copies older builds kept of game settings files, and the copy of
// the hosts file from before an older build wrote its block list. Each reads
// its files afresh, writes only what still holds exactly what the older build
// set, and never deletes a game's backup or its note.
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_commit.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "game/launch_smoothness.h"
#include "net/hosts_file.h"
#include "protect/recovery_choices.h"
#include "protect/restore_wording.h"
#include "protect/store_replays.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace ct = tavrin::game::config_tuner;

// One blank set serves both trimming and key parsing, so a header test and a key test agree on
// what counts as space.
constexpr std::string_view kBlanks = " \t\r\n\f\v";
// 8 * 1024 * 1024 bytes, the most that is read from one saved settings copy.
constexpr std::size_t kMaxBackupBytes = 8388608;

// ---- Line rules ------------------------------------------------------------------------------

bool blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// The lines of `text` without their LF (and a CR before it); a final LF ends
// the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller must keep it alive while using them. "a\r\nb\n"
  // gives "a" and "b"; empty text gives no lines.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Only a CR directly before an LF is dropped. An unterminated last line keeps its CR, which
    // the key rules then treat as a blank.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Expects trimmed text. At least one character must stand between the brackets, so "[]" is not a
// header.
bool section_header(std::string_view trimmed) {
  return trimmed.size() >= 3 && trimmed.front() == '[' && trimmed.back() == ']';
}

// Compares the whole header without regard to case, so "[DISPLAY]" matches "Display". Blanks
// inside the brackets count: "[ Display ]" does not match.
bool is_section(std::string_view trimmed, std::string_view section) {
  return core::text::lower(trimmed) == "[" + core::text::lower(section) + "]";
}

// (key, value) of a key line of the format, or none.
std::optional<std::pair<std::string, std::string>> key_line(std::string_view format, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (format == ct::INI) {
    // A line that is blank, starts with '=' (no key) or is a ';' or '#' comment holds no setting.
    if (i >= line.size() || line[i] == '=' || line[i] == ';' || line[i] == '#') return std::nullopt;
    const std::size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t v = eq + 1;
    while (v < line.size() && blank(line[v])) ++v;
    // The key is trimmed on both sides, the value only in front. For "Width = 1920", i is 0, eq is
    // 6 and v is 8, which gives "Width" and "1920"; blanks after the value stay in it.
    return std::make_pair(core::text::trim(line.substr(i, eq - i), kBlanks), std::string(line.substr(v)));
  }
  // "key" <blanks> "value" <blanks>, nothing else.
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  // The next quote ends the key, as no escape is recognised. An empty key is refused.
  const std::size_t key_end = line.find('"', i + 1);
  if (key_end == std::string_view::npos || key_end == i + 1) return std::nullopt;
  std::size_t v = key_end + 1;
  const std::size_t gap = v;
  while (v < line.size() && blank(line[v])) ++v;
  // v equal to gap means no blank stood between the two quoted parts, so "a""b" is not a setting.
  // An empty value is accepted.
  if (v == gap || v >= line.size() || line[v] != '"') return std::nullopt;
  const std::size_t value_end = line.find('"', v + 1);
  if (value_end == std::string_view::npos) return std::nullopt;
  // Anything but blanks after the value disqualifies the line, so a setting followed by other text
  // reads as unset and config_remove leaves it in place.
  for (std::size_t k = value_end + 1; k < line.size(); ++k)
    if (!blank(line[k])) return std::nullopt;
  return std::make_pair(std::string(line.substr(i + 1, key_end - i - 1)),
                        std::string(line.substr(v + 1, value_end - v - 1)));
}

// ---- Game settings ----------------------------------------------------------------------------

constexpr const char* kConfigGroup = "Game settings";

// Gives the text in one form for comparing: bytes that are not valid UTF-8 are dropped, and CRLF
// and a lone CR both become LF. "a\r\nb\rc" becomes "a\nb\nc". The backup and the current file
// both pass through here, so a difference in line endings alone never counts as a change.
std::string lf_text(std::string_view raw) {
  std::string text = ct::utf8_dropping_invalid(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Steps over the LF of a CRLF pair, which would otherwise yield two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Expects text without CRLF pairs: an existing "\r\n" would come out as "\r\r\n".
// write_config_text strips them first.
std::string crlf_text(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Picks the editor for the title's format. put_back uses it in two directions: to rebuild what the
// older build wrote, and to write original values into the current text.
ct::TextEdit preset_edit(const ct::TitleSpec& spec, std::string_view text,
                         const ct::SettingChanges& changes) {
  return spec.format == ct::INI ? ct::edit_ini_text(text, spec.section.value_or(""), changes)
                                : ct::edit_keyvalue_text(text, changes);
}

std::vector<std::string> preset_names(const ct::TitleSpec& spec) {
  std::vector<std::string> out;
  for (const auto& [name, value] : spec.values) out.emplace_back(name);
  return out;
}

// The result has an entry for each preset name, set or not, which is why the callers can look
// names up with at() without a check.
ConfigValues values_of(const ct::TitleSpec& spec, std::string_view text) {
  return config_values(spec.format, spec.section.value_or(""), text, preset_names(spec));
}

// Two unset values match, but an unset value never matches a set one, not even an empty string.
bool same_or_both_unset(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b || ct::same_value(*a, *b);
}

// The title's whole-file row.
RestoreItem file_row(const ct::TitleSpec& spec, ItemState state, std::string detail) {
  // This id ends at the title. The rows for single settings add ":" and the setting name, so the
  // two kinds do not collide.
  return item("game_config:" + std::string(spec.id), "game_config", kConfigGroup,
              std::string(spec.label) + " settings file", state, std::move(detail));
}

// What a real run does with one setting.
struct Planned {
  // An index into the rows rather than a pointer, since the row vector still grows while the plan
  // is built.
  std::size_t row = 0;
  std::string name;
  std::optional<std::string> original;  // none: remove the line
};

// Puts back the planned settings and reads the file again: each setting's
// value afterwards. Raises with the reason when the write or the read fails.
ConfigValues put_back(const ct::TitleSpec& spec, const std::string& origin, const std::string& raw,
                      const std::string& backup_text, const std::string& now_text,
                      const std::vector<Planned>& plan) {
  ct::SettingChanges preset;
  for (const auto& [name, value] : spec.values) preset.emplace_back(name, value);
  // Applies the preset to the backup and compares the result with the current text. If the backup
  // held Width=1920, the preset is 1280 and the file differs from the backup only by Width=1280,
  // the texts match. One further edit by the user makes them differ, and then only the planned
  // settings are touched so that the edit survives.
  if (now_text == preset_edit(spec, backup_text, preset).text) {
    // Still exactly what the older build wrote: its copy goes back whole.
    const ct::RestoreResult back = ct::restore(spec.id, true);
    // ct::restore reports refusal through its result, so it is turned into an exception here. The
    // caller then has one failure path for both branches.
    if (!back.ok)
      throw std::runtime_error(!back.message.empty() ? back.message
                               : back.reason != ct::PresetReason::none
                                   ? std::string(ct::to_string(back.reason))
                                   : std::string("restore refused"));
  } else {
    // The file is rewritten as UTF-8: one that is not would lose the bytes that do not decode.
    if (ct::utf8_dropping_invalid(raw) != raw)
      throw std::runtime_error(
          "the settings file is not UTF-8 text, so rewriting it would lose some of its bytes");
    // Settings the backup had get their old value back; settings it lacked were added later and
    // have their lines removed.
    ct::SettingChanges back;
    std::vector<std::string> removed;
    for (const Planned& p : plan) {
      if (p.original)
        back.emplace_back(p.name, *p.original);
      else
        removed.push_back(p.name);
    }
    // Edits come first and removals work on the edited text, so both end up in a single write.
    std::string text = back.empty() ? now_text : preset_edit(spec, now_text, back).text;
    if (!removed.empty()) text = config_remove(spec.format, spec.section.value_or(""), text, removed);
    write_config_text(spec.id, origin, text);
  }
  // Success is judged by what the file holds now, not by the write having returned. If this read
  // fails, the caller marks the planned rows FAILED.
  const ct::ConfigBytes after = ct::read_config_file(origin);
  if (after.outcome != ct::ReadOutcome::read)
    throw std::runtime_error(std::string(ct::read_message(after.outcome)));
  return values_of(spec, lf_text(after.bytes));
}

// Compares three values for each setting: the backup's, the preset's and the current one. With
// backup 1920 and preset 1280, a current 1280 is put back, 1920 is already original, and 1600 is
// the user's own and stays. A backup value equal to the preset gives no row. Problems met before
// the comparison return a single row for the whole file.
std::vector<RestoreItem> replay_game_config(const ct::TitleSpec& spec, const std::string& origin,
                                            const std::string& backup, bool dry_run,
                                            const ReplayContext& ctx) {
  const std::string id(spec.id), label(spec.label);
  // Runs for a dry run too, so the preview shows the same obstacle. A check that throws counts as
  // a failure, never as "closed".
  try {
    if (ct::game_running(id).first)
      return {file_row(spec, FAILED, label + " is running. Close it, then try again.")};
  } catch (const std::exception& e) {
    return {
        file_row(spec, FAILED, "Tavrin could not check that the game is closed (" + short_text(e) + ").")};
  }
  const std::string store = ct::backup_dir(id, false);
  // Both recorded paths are checked before either file is opened: the backup must lie in this
  // title's backup folder, and the target must be one the catalog allows for it.
  if (!core::winexec::is_within(backup, store) || !ct::catalog_allows(id, origin))
    return {
        file_row(spec, REVIEW,
                 "The saved location for this game's settings is not one Tavrin recognises, so it did not "
                 "restore it. Tavrin kept its backup.")};
  std::string backup_text;
  try {
    backup_text = lf_text(core::safe_delete::read_file_within(
        backup, store, std::string_view(wp::parent(store)), kMaxBackupBytes));
  } catch (const std::exception& e) {
    return {file_row(spec, FAILED, "Tavrin could not read its backup (" + short_text(e) + ").")};
  }
  const ct::ConfigBytes file = ct::read_config_file(origin);
  // A missing file is reported as CHANGED rather than FAILED, and returning here keeps the later
  // steps from creating it.
  if (file.outcome == ct::ReadOutcome::missing) {
    RestoreItem r =
        file_row(spec, CHANGED,
                 "The game's settings file is gone, so Tavrin did not recreate it. Tavrin kept its "
                 "backup.");
    r.now = "file missing";
    return {r};
  }
  if (file.outcome != ct::ReadOutcome::read)
    return {file_row(spec, FAILED,
                     "Tavrin could not read the game's settings file (" +
                         std::string(ct::read_message(file.outcome)) + ").")};
  // The normalised text is for comparing. The raw bytes are kept as well, because put_back needs
  // them to tell whether the file is valid UTF-8.
  const std::string now_text = lf_text(file.bytes);
  const ConfigValues before = values_of(spec, backup_text);
  const ConfigValues now = values_of(spec, now_text);

  std::vector<RestoreItem> rows;
  std::vector<Planned> plan;
  for (const auto& [name_view, preset] : spec.values) {
    const std::string name(name_view);
    const std::optional<std::string>& was = before.at(name);
    const std::optional<std::string>& is = now.at(name);
    if (was && ct::same_value(*was, preset)) continue;  // the older build changed nothing here
    const std::string original = was ? *was : std::string("not set");
    // Each row starts as CHANGED, the outcome that leaves the setting alone. Only a match with the
    // preset or with the original moves it to another state.
    RestoreItem r = item("game_config:" + id + ":" + name, "game_config", kConfigGroup, label + ": " + name,
                         CHANGED, CHANGED_TEXT);
    r.title = id;
    r.key = name;
    if (is && ct::same_value(*is, preset)) {
      r.state = WOULD_RESTORE;
      r.detail = "Tavrin will put back " + original + ".";
      // rows.size() is the index this row is about to get, as it is appended at the end of the
      // loop body. `was` may be empty, which put_back takes as an order to remove the line.
      plan.push_back({rows.size(), name, was});
    } else if (same_or_both_unset(is, was)) {
      r.state = ALREADY;
      r.detail = "Already back to its original value.";
    } else {
      r.now = is ? *is : std::string("not set");
    }
    rows.push_back(std::move(r));
  }
  // A dry run ends with its rows still at WOULD_RESTORE. A real run with nothing planned also ends
  // here, without a write and without the callback.
  if (dry_run || plan.empty()) return rows;

  ConfigValues after;
  try {
    after = put_back(spec, origin, file.bytes, backup_text, now_text, plan);
  } catch (const std::exception& e) {
    const std::string detail =
        "Tavrin could not write the game's settings file (" + short_text(e) + "). Its backup was kept.";
    // Only planned rows turn to FAILED; rows that were ALREADY or CHANGED did not depend on the
    // write and keep their state.
    for (const Planned& p : plan) {
      rows[p.row].state = FAILED;
      rows[p.row].detail = detail;
    }
    return rows;
  }
  for (const Planned& p : plan) {
    const std::optional<std::string>& value = after.at(p.name);
    // A setting with an original value must read back as that value. One that was unset must now
    // be absent, so any value at all fails it.
    const bool back = p.original ? value && ct::same_value(*value, *p.original) : !value;
    RestoreItem& r = rows[p.row];
    r.state = back ? RESTORED : FAILED;
    r.detail = back ? "Restored to " + p.original.value_or("not set") + "."
                    : std::string("The change did not verify. Tavrin kept its backup.");
  }
  // A single CHANGED or FAILED row holds the callback back, since the title is then not fully at
  // its original values.
  const bool done = std::all_of(rows.begin(), rows.end(), [](const RestoreItem& r) {
    return r.state == RESTORED || r.state == ALREADY;
  });
  if (done && ctx.on_config_restored) {
    try {
      ctx.on_config_restored(id, Json{{"ok", true}});
    } catch (...) {
      // the library card is a courtesy; the restore stands
    }
  }
  return rows;
}

// ---- Launch smoothness -----------------------------------------------------------------------

ItemState smoothness_state(const std::string& state) {
  namespace ls = tavrin::game::launch_smoothness;
  if (state == ls::LEGACY_ALREADY) return ALREADY;
  if (state == ls::LEGACY_RESTORE) return WOULD_RESTORE;
  if (state == ls::LEGACY_RESTORED) return RESTORED;
  if (state == ls::LEGACY_CHANGED) return CHANGED;
  if (state == ls::LEGACY_REVIEW) return REVIEW;
  // A state that is not recognised is reported as FAILED, so it can never pass for a restore.
  return FAILED;
}

}  // namespace

// ---- Line rules ------------------------------------------------------------------------------

ConfigValues config_values(std::string_view format, std::string_view section, std::string_view text,
                           const std::vector<std::string>& names) {
  ConfigValues out;
  // Each requested name gets an entry up front, so a name that is not found reads as unset instead
  // of being absent from the map.
  for (const std::string& n : names) out[n] = std::nullopt;
  const std::set<std::string> wanted(names.begin(), names.end());
  std::set<std::string> seen;
  // Formats other than INI have no sections here, so their whole text is searched from the first
  // line.
  bool in_section = format != ct::INI;
  bool entered = false;
  for (std::string_view line : lines_of(text)) {
    if (format == ct::INI) {
      const std::string trimmed = core::text::trim(line, kBlanks);
      if (section_header(trimmed)) {
        // Any header after the wanted section ends the search. In "[Display]", "Width=1920",
        // "[Audio]", "[Display]", "Width=800" the result is 1920.
        if (entered) break;  // the first such section alone
        in_section = is_section(trimmed, section);
        entered = in_section;
        continue;
      }
    }
    if (!in_section) continue;
    auto kv = key_line(format, line);
    // The first line for a key wins: insert() fails for a repeat, which is then skipped. Key names
    // must match in case, unlike section names.
    if (!kv || !wanted.count(kv->first) || !seen.insert(kv->first).second) continue;
    out[kv->first] = std::move(kv->second);
  }
  return out;
}

// Drops each line that sets one of the names, repeats included, and for INI in each section of
// that name. If a repeat stayed behind, config_values would find it when the file is read again
// and the removal would not verify.
std::string config_remove(std::string_view format, std::string_view section, std::string_view text,
                          const std::vector<std::string>& names) {
  const std::set<std::string> dropped(names.begin(), names.end());
  std::string out;
  bool in_section = format != ct::INI;
  for (std::string_view line : lines_of(text)) {
    bool drop = false;
    if (format == ct::INI) {
      const std::string trimmed = core::text::trim(line, kBlanks);
      if (section_header(trimmed)) {
        // Headers only switch the state and are themselves kept, even when their section ends up
        // empty.
        in_section = is_section(trimmed, section);
      } else if (in_section) {
        const auto kv = key_line(format, line);
        drop = kv && dropped.count(kv->first);
      }
    } else {
      const auto kv = key_line(format, line);
      drop = kv && dropped.count(kv->first);
    }
    if (drop) continue;
    out.append(line);
    // Each kept line ends in LF, so a last line that had none gains one. CRLF comes back in
    // write_config_text.
    out += '\n';
  }
  return out;
}

void write_config_text(std::string_view title, const std::string& path, std::string_view text) {
  // The path is checked against the catalog here as well, so any caller of this function is held
  // to it before something is written.
  if (!ct::catalog_allows(title, path))
    throw std::runtime_error("the recorded settings file is not one Tavrin recognises");
  ct::WriteCheck check;
  check.title = title;
  check.prefix = ".tavrin-restore-";
  check.folder_moved = "the settings file's folder now points somewhere else, so nothing was written";
  std::string lf(text);
  // Erasing the CR leaves `at` on the LF, and the search goes on from there. With each pair
  // reduced to LF, crlf_text adds exactly one CR per line whether the input used LF, CRLF or a
  // mix.
  for (std::size_t at = 0; (at = lf.find("\r\n", at)) != std::string::npos;) lf.erase(at, 1);
  ct::write_config(path, crlf_text(lf), check);
}

// ---- The replays -------------------------------------------------------------------------------

std::vector<RestoreItem> replay_launch_smoothness_snapshot(bool dry_run, const ReplayContext&) {
  namespace ls = tavrin::game::launch_smoothness;
  // dry_run is handed on, and what comes back is only translated into rows here. Without a
  // snapshot there is nothing to show.
  const ls::LegacyReplay replay = ls::legacy_replay(dry_run);
  if (!replay.present) return {};
  // What the user may choose for the rows left alone: read only, so any
  // failure there just leaves the rows without choices.
  std::map<std::string, Json> choices;
  try {
    choices = recovery_choices::older_smoothness_choices(ls::legacy_choices());
  } catch (...) {
    choices.clear();
  }
  const auto with_choices = [&choices](RestoreItem row, const std::string& field) {
    // Choices go only to rows that were left alone. A restored, already original or failed row
    // gets none, even if the map has an entry for its field.
    if (auto c = choices.find(field); c != choices.end() && (row.state == CHANGED || row.state == REVIEW))
      row.choices = c->second;
    return row;
  };
  // A damaged record yields one REVIEW row in place of the rows per field. Its choices are looked
  // up under "record", and the quoted reason is cut at 200.
  if (replay.damaged)
    return {with_choices(
        item("smoothness:record", "launch_smoothness", "Game launch", "Launch smoothness", REVIEW,
             "Tavrin's record of the original values is damaged (" + cut(*replay.damaged, 200) +
                 "), so it will not guess. Nothing was changed and the record was kept."),
        "record")};
  std::vector<RestoreItem> out;
  for (const ls::LegacyRow& r : replay.rows) {
    RestoreItem row = item("smoothness:" + r.field, "launch_smoothness", "Game launch", r.label,
                           smoothness_state(r.state), r.detail);
    // The current value is shown only where it explains why the row was left alone.
    if (row.state == CHANGED || row.state == REVIEW) row.now = r.now;
    out.push_back(with_choices(std::move(row), r.field));
  }
  return out;
}

std::vector<RestoreItem> replay_game_config_backups(bool dry_run, const ReplayContext& ctx) {
  std::vector<RestoreItem> out;
  for (const ct::TitleSpec& spec : ct::TITLES) {
    const std::string id(spec.id);
    // The note marks a title that has a backup. It is looked for first, so titles without one
    // produce no row.
    const std::string note = wp::join(ct::backup_dir(id, false), "origin.json");
    auto there = pf::files().get_file_attributes(note);
    // Only "not found" skips the title. Another error, such as denied access, goes on to
    // legacy_backup.
    if (!there.ok() && pf::err::not_found(there.error)) continue;
    const auto [origin, backup] = ct::legacy_backup(id);
    // Both paths are needed: one says where the settings belong, the other where the copy is.
    if (!origin || !backup) continue;
    std::vector<RestoreItem> rows = replay_game_config(spec, *origin, *backup, dry_run, ctx);
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<RestoreItem> replay_hosts_backup(bool dry_run, const ReplayContext&) {
  namespace net = tavrin::net::network;
  auto there = pf::files().get_file_attributes(net::HOSTS_BACKUP_FILE);
  // No saved copy means no row at all. Other errors fall through to the read below, which can
  // report them.
  if (!there.ok() && pf::err::not_found(there.error)) return {};
  // The row starts as FAILED, so the early exits through `failed` only have to fill in the reason.
  RestoreItem r =
      item("hosts_file", "hosts", "Network", "Hosts file (ad and malware block list)", FAILED, "");
  auto failed = [&r](const std::string& why) {
    r.detail = "Tavrin could not read the hosts file or its saved copy (" + why + "). Nothing was changed.";
    return std::vector<RestoreItem>{r};
  };
  const net::FileRead saved = net::read_capped(net::HOSTS_BACKUP_FILE);
  if (saved.too_large) return failed("the saved copy is unexpectedly large");
  // The copy can vanish between the attribute check and this read; that is treated like never
  // having had one.
  if (!saved.ok())
    return saved.missing() ? std::vector<RestoreItem>{}
                           : failed(core::OsError(saved.error, net::HOSTS_BACKUP_FILE).what());
  const net::FileRead hosts = net::read_capped(net::HOSTS_FILE);
  if (hosts.too_large) return failed("the hosts file is unexpectedly large");
  // A missing hosts file is not a failure. It goes on as an empty optional, so the verdict can
  // tell it from a file that exists but is empty.
  if (!hosts.ok() && !hosts.missing()) return failed(core::OsError(hosts.error, net::HOSTS_FILE).what());
  const std::optional<std::string> current =
      hosts.ok() ? std::optional<std::string>(hosts.bytes) : std::nullopt;
  if (net::legacy_hosts_verdict(saved.bytes, current) == net::Verdict::already) {
    r.state = ALREADY;
    r.detail = "The hosts file already matches the copy saved before Tavrin changed it.";
    // Once both files match, the copy is no longer needed and a real run removes it. The result is
    // ignored: a copy that could not be deleted is simply met again on the next run.
    if (!dry_run) (void)pf::files().delete_file(net::HOSTS_BACKUP_FILE);
    return {r};
  }
  // Any other verdict leads here, and neither file is written or deleted on this path, whether or
  // not it is a dry run.
  r.state = REVIEW;
  r.detail =
      "An earlier version of Tavrin replaced your hosts file with its block list and kept your original "
      "beside "
      "it as hosts.tavrin-backup. Tavrin cannot confirm the hosts file is still exactly that list, so it may "
      "hold changes you made since. Tavrin changed nothing and kept both files: compare them and keep the "
      "one "
      "you want.";
  r.now = current ? "not confirmed" : "file missing";
  r.choices = recovery_choices::older_hosts_choices(saved.bytes, current);
  return {r};
}

}  // namespace tavrin::protect::restore_everything
