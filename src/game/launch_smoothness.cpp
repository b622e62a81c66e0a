/*
 * Switches four per-user Windows settings for the length of a game and puts them back from a
 * journal. apply() walks targets() and sends each change through owner(), whose resources do the
 * registry reads and writes; revert() hands the recorded entries to the feature journal and sorts
 * the resulting rows into restored, kept and failed. Three settings are plain DWORDs, while the
 * fourth is one segment inside a shared text, handled by token_resource() with token_find,
 * token_set and token_remove. apply() deals with an earlier version's snapshot file before it
 * makes new changes, and revert() turns to that file when the journal has no entries.
 */
#include "game/launch_smoothness.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/registry_value.h"
#include "core/token_text.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::game::launch_smoothness {

namespace reg = platform::reg;
namespace fj = core::feature_journal;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "launch_smoothness";
constexpr const char* kTokenKey = "windowed_optimizations";
// Counted in characters, not bytes; the write in token_resource() refuses a recorded token value
// longer than this.
constexpr std::size_t kMaxTokenValue = 32;
constexpr std::size_t kMaxDetailText = 65536;

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

// A fixed ASCII set, so the result does not depend on the locale and a negative char is harmless.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F can be where char is signed.
std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// UTF-8 characters of `s` (a byte that starts no character counts as one).
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx only continue a character and are skipped, so the two bytes C3 A9
  // count as one.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A read that reports no type is not text either, so callers may dereference the type once this
// has returned true.
bool is_text_type(std::optional<std::uint32_t> type) {
  return type && (*type == reg::type_sz || *type == reg::type_expand_sz);
}

// The separator goes before every part but the first: "a" and "b" with "; " give "a; b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// ---- Tables ------------------------------------------------------------------------------

const std::vector<Target>& targets() {
  // Each key here also needs a row in NAMES, because apply() looks failed keys up with at(), which
  // throws when the key is missing. The token row has no DWORD, and target_of() uses that to
  // choose the text form of the target.
  static const std::vector<Target> t = {
      {"game_mode_auto", kGameBarKey, "AutoGameModeEnabled", 1},
      {"game_mode_allow", kGameBarKey, "AllowAutoGameMode", 1},
      {"transparency", kPersonalizeKey, "EnableTransparency", 0},
      {kTokenKey, kDirectXKey, kDirectXValue, std::nullopt},
  };
  return t;
}

const cj::RegistryCatalog VALUES = {
    {"game_mode_auto", {reg::hkcu, kGameBarKey, "AutoGameModeEnabled"}},
    {"game_mode_allow", {reg::hkcu, kGameBarKey, "AllowAutoGameMode"}},
    {"transparency", {reg::hkcu, kPersonalizeKey, "EnableTransparency"}},
};

const std::map<std::string, std::string> NAMES = {
    {"game_mode_auto", "Game Mode"},
    {"game_mode_allow", "Game Mode (allowed)"},
    {"transparency", "Transparency effects"},
    {kTokenKey, "Optimizations for windowed games"},
};

std::string_view to_string(Reason reason) {
  // The switch has no default label, so compilers can warn when a new enumerator lacks its text.
  // The return after it covers values outside the enumeration.
  switch (reason) {
    case Reason::none:
      return "";
    case Reason::older_record_unresolved:
      return "older_record_unresolved";
    case Reason::record_unavailable:
      return "record_unavailable";
    case Reason::write_failed:
      return "write_failed";
    case Reason::record_unreadable:
      return "record_unreadable";
    case Reason::not_active:
      return "not_active";
    case Reason::restore_failed:
      return "restore_failed";
    case Reason::needs_review:
      return "needs_review";
    case Reason::snapshot_unreadable:
      return "snapshot_unreadable";
    case Reason::clean:
      return "clean";
  }
  return "";
}

void to_json(Json& j, const ApplyResult& r) {
  // Unset optionals are left out instead of being written as null, and so is the reason when it is
  // none; a reader has to test for a key before using it.
  j = Json::object();
  j["applied"] = r.applied;
  if (r.reason != Reason::none) j["reason"] = to_string(r.reason);
  if (r.message) j["message"] = *r.message;
  if (r.applied_count) j["applied_count"] = *r.applied_count;
  if (r.total) j["total"] = *r.total;
  if (r.failures) j["failures"] = *r.failures;
  if (r.legacy) j["legacy"] = *r.legacy;
}

void to_json(Json& j, const RevertResult& r) {
  // Follows the same rule as ApplyResult: "reverted" is always present, the other keys only when
  // they were set. apply() also uses this form to embed a failed replay under "legacy".
  j = Json::object();
  j["reverted"] = r.reverted;
  if (r.reason != Reason::none) j["reason"] = to_string(r.reason);
  if (r.restored_count) j["restored_count"] = *r.restored_count;
  if (r.total) j["total"] = *r.total;
  if (r.failures) j["failures"] = *r.failures;
  if (r.kept) j["kept"] = *r.kept;
  if (r.review) j["review"] = *r.review;
  if (r.snapshot_kept) j["snapshot_kept"] = *r.snapshot_kept;
  if (r.report) j["report"] = *r.report;
  if (r.message) j["message"] = *r.message;
}

// ---- The DirectX text -----------------------------------------------------------------------

std::vector<Segment> segments(const std::string& text) {
  std::vector<Segment> out;
  for (const core::token_text::Span& s : core::token_text::segments(text)) out.push_back({s.start, s.end});
  return out;
}

// The first matching segment wins. The name is compared trimmed and without regard to case, but
// the value is kept exactly as written, so " swapeffectupgradeenable =1" is found with the value
// "1". A segment without "=" never matches.
std::optional<TokenSpan> token_find(const std::string& text) {
  for (const Segment& s : segments(text)) {
    const std::string_view segment(text.data() + s.start, s.end - s.start);
    const std::size_t eq = segment.find('=');
    if (eq != std::string_view::npos && folded(trimmed(segment.substr(0, eq))) == folded(SWAP_TOKEN))
      return TokenSpan{s.start, s.end, std::string(segment.substr(eq + 1))};
  }
  return std::nullopt;
}

namespace {
// The shared span of a found token: its value is the rest of its segment.
std::optional<core::token_text::Span> span_of(const std::optional<TokenSpan>& found) {
  if (!found) return std::nullopt;
  // The value runs to the end of its segment, so its start is the end minus its length. For
  // "A=1;SwapEffectUpgradeEnable=1" the segment is [4, 29) and the value starts at 28.
  return core::token_text::Span{found->start, found->end - found->value.size(), found->end};
}
}  // namespace

// When the token is missing, span_of() passes on an empty optional and the shared helper gets no
// place to replace.
std::string token_set(const std::string& text, const std::string& value) {
  return core::token_text::set(text, span_of(token_find(text)), SWAP_TOKEN, value);
}

std::string token_remove(const std::string& text, bool added_separator) {
  const std::optional<core::token_text::Span> at = span_of(token_find(text));
  // A text without the token comes back unchanged, which lets the caller see that there is nothing
  // to write.
  return at ? core::token_text::remove(text, *at, added_separator) : text;
}

// Rebuilds the whole text instead of editing in place: empty segments and old tokens are dropped
// and the new token goes last. "A=1;;SwapEffectUpgradeEnable=0;B=2" becomes
// "A=1;B=2;SwapEffectUpgradeEnable=1;". A prior that is not a string, is ABSENT or is empty gives
// the token alone.
std::string merge_swap_effect(const Json& current) {
  const std::string token = std::string(SWAP_TOKEN) + "=1";
  if (!current.is_string() || current.get<std::string>() == ABSENT || current.get<std::string>().empty())
    return token + ";";
  const std::string prior = current.get<std::string>();
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The bound includes the size because a text ending in ";" leaves start equal to it; that last
  // pass sees an empty segment and stops at the break.
  while (start <= prior.size()) {
    std::size_t end = prior.find(';', start);
    if (end == std::string::npos) end = prior.size();
    const std::string segment = prior.substr(start, end - start);
    if (!segment.empty() && folded(segment).rfind("swapeffectupgradeenable=", 0) != 0)
      kept.push_back(segment);
    if (end == prior.size()) break;
    start = end + 1;
  }
  kept.push_back(token);
  return joined(kept, ";") + ";";
}

// Accepts exactly the shape that the read in token_resource() produces: three keys, with type and
// text both null when the value did not exist. Otherwise the type must be 1 (REG_SZ) or 2
// (REG_EXPAND_SZ) and the text must be within the length cap.
bool valid_dx_detail(const Json& detail) {
  if (!detail.is_object() || detail.size() != 3 || !detail.contains("exists") || !detail.contains("type") ||
      !detail.contains("text") || !detail["exists"].is_boolean())
    return false;
  if (!detail["exists"].get<bool>()) return detail["type"].is_null() && detail["text"].is_null();
  const Json& type = detail["type"];
  if (!type.is_number_integer() || (type.get<std::int64_t>() != 1 && type.get<std::int64_t>() != 2))
    return false;
  return detail["text"].is_string() && char_count(detail["text"].get<std::string>()) <= kMaxDetailText;
}

core::WriteOutcome set_dx_value(const std::string& text, std::uint32_t type) {
  return core::set_registry_verified(reg::hkcu, kDirectXKey, kDirectXValue, text, type);
}

cj::WriteResult delete_dx_value() {
  auto& registry = platform::registry();
  auto key = registry.open_key(reg::hkcu, kDirectXKey, reg::key_set_value);
  // A missing key means the value is missing too, which is already the wanted end state, so it
  // counts as success.
  if (platform::err::not_found(key.error)) return cj::WriteResult::done();
  if (!key.ok())
    return cj::WriteResult::failed("The DirectX graphics settings key could not be opened (WinError " +
                                   std::to_string(key.error) + ")");
  const platform::WinError rc = registry.delete_value(key.value, kDirectXValue);
  if (rc == platform::err::success || platform::err::not_found(rc)) return cj::WriteResult::done();
  return cj::WriteResult::failed("The DirectX graphics settings value was not deleted (WinError " +
                                 std::to_string(rc) + ")");
}

Json read(const std::string& path, const std::string& name) {
  try {
    const core::RegistryRead r = core::read_registry_tristate(reg::hkcu, path, name);
    // Absent and unreadable look the same to the caller from here on, which is why the result is
    // fit for display only.
    if (r.state != core::ReadState::value) return ABSENT;
    const Json state = cj::registry_state(r);
    return state.contains("value") ? state["value"] : Json(ABSENT);
  } catch (...) {
    return ABSENT;
  }
}

// ---- Resources ------------------------------------------------------------------------------

cj::OwnedResource token_resource() {
  // The detail of the latest read, offered to the journal with the row's
  // first change. The journal reads and takes it under its own lock; the
  // mutex only keeps the memory sound.
  struct Remembered {
    std::mutex mu;
    std::optional<Json> detail;
  };
  // Shared by the read and detail functions below, so it lives as long as either of them, even
  // after this function has returned.
  auto remembered = std::make_shared<Remembered>();
  cj::OwnedResource r;
  r.watch_targets = {cj::WatchTarget::reg(reg::hkcu, kDirectXKey, kDirectXValue)};
  r.takes_detail = true;
  r.read = [remembered]() -> std::optional<Json> {
    const core::RegistryRead now = core::read_registry_tristate(reg::hkcu, kDirectXKey, kDirectXValue);
    if (now.state == core::ReadState::unreadable) return std::nullopt;
    Json detail = Json::object();
    Json state = Json::object();
    if (now.state == core::ReadState::absent) {
      detail["exists"] = false;
      detail["type"] = nullptr;
      detail["text"] = nullptr;
      state["state"] = "absent";
    } else {
      // A value of another type is reported like a failed read, not as absent; calling it absent
      // would record a prior that is not true.
      if (!is_text_type(now.type) || !now.value.is_text()) return std::nullopt;
      const std::string& text = now.value.text();
      detail["exists"] = true;
      detail["type"] = *now.type;
      detail["text"] = text;
      // The state describes only the token, while the detail describes the whole value. A text
      // without the token therefore gives state "absent" with exists true, and the write below
      // needs that difference to decide between keeping and deleting the value.
      if (std::optional<TokenSpan> found = token_find(text)) {
        state["state"] = "value";
        state["value"] = found->value;
      } else {
        state["state"] = "absent";
      }
    }
    std::lock_guard g(remembered->mu);
    remembered->detail = std::move(detail);
    return state;
  };
  r.detail = [remembered]() -> std::optional<Json> {
    std::lock_guard g(remembered->mu);
    return remembered->detail;
  };
  // Checks the target fully before touching the registry, then reads the current text afresh and
  // edits only the token in it. Segments changed by others since the record was made are thus
  // carried over instead of being replaced by the recorded text.
  r.write = [](const Json& target, const std::optional<Json>& recorded) -> cj::WriteResult {
    if (!target.is_object() || !target.contains("state") || !target["state"].is_string())
      return cj::WriteResult::failed("Invalid recorded windowed-games state");
    const std::string state = target["state"].get<std::string>();
    std::optional<std::string> value;
    if (state == "value") {
      const Json v = target.value("value", Json(nullptr));
      if (!v.is_string()) return cj::WriteResult::failed("Invalid recorded windowed-games value");
      const std::string s = v.get<std::string>();
      // A ";" would split the value into a second segment and a NUL would end the registry string
      // early. The explicit length 3 is needed because the literal would otherwise stop at its own
      // NUL.
      if (char_count(s) > kMaxTokenValue || s.find_first_of(std::string(";=\0", 3)) != std::string::npos)
        return cj::WriteResult::failed("Invalid recorded windowed-games value");
      value = s;
    } else if (state != "absent") {
      return cj::WriteResult::failed("Invalid recorded windowed-games state");
    }
    // Nothing is written over a value that cannot be read as text, since its other segments would
    // be lost.
    const core::RegistryRead now = core::read_registry_tristate(reg::hkcu, kDirectXKey, kDirectXValue);
    if (now.state == core::ReadState::unreadable ||
        (now.state == core::ReadState::value && (!is_text_type(now.type) || !now.value.is_text())))
      return cj::WriteResult::failed("The DirectX graphics settings value could not be read");
    const bool exists = now.state == core::ReadState::value;
    const std::string current = exists ? now.value.text() : std::string();
    // A malformed detail is treated as no detail. Removal then assumes no added separator and
    // never deletes the value itself.
    const std::optional<Json> trusted =
        recorded && valid_dx_detail(*recorded) ? recorded : std::optional<Json>();
    std::string next;
    if (value) {
      next = token_set(current, *value);
    } else {
      // Removing the token from a value that does not exist is already done; going on would create
      // an empty value.
      if (!exists) return cj::WriteResult::done();
      bool added_separator = false;
      if (trusted && (*trusted)["exists"].get<bool>()) {
        const std::string before = (*trusted)["text"].get<std::string>();
        // True when the recorded text was not empty and did not end in ";", as with "A=1", so the
        // separator that had to join the token to it can go as well. For "A=1;" it is false and
        // the original ";" stays.
        added_separator = !before.empty() && before.back() != ';';
      }
      next = token_remove(current, added_separator);
      // The value is deleted only when nothing is left in it and the record proves it did not
      // exist before. If it did exist, even as an empty text, it is written back empty.
      if (next.empty() && trusted && !(*trusted)["exists"].get<bool>()) return delete_dx_value();
    }
    if (exists && next == current) return cj::WriteResult::done();
    // An existing value keeps its own type, so REG_EXPAND_SZ is not turned into REG_SZ. The type
    // is known to be set here because the check after the read required a text type.
    const core::WriteOutcome w = set_dx_value(next, exists ? *now.type : reg::type_sz);
    if (w.applied()) return cj::WriteResult::done();
    return cj::WriteResult::failed(w.reason.empty() ? "The DirectX graphics settings value was not written"
                                                    : w.reason);
  };
  return r;
}

cj::ResourceMap owned_resources(const Json& /*entries*/) {
  cj::ResourceMap m = cj::registry_resources(VALUES);
  // The token is added by hand because the catalog can only describe whole registry values, not a
  // segment of one.
  m[kTokenKey] = token_resource();
  return m;
}

// Path and name are folded because the registry ignores case, so two spellings of the same value
// give the same identity.
std::optional<std::vector<std::string>> owned_identity(const std::string& /*owner*/, const std::string& key) {
  for (const auto& [id, target] : VALUES)
    if (id == key)
      return std::vector<std::string>{"registry", std::to_string(static_cast<std::uint32_t>(reg::hkcu)),
                                      folded(target.path), folded(target.name)};
  return std::nullopt;
}

namespace {
ResourceHook& resource_hook() {
  static ResourceHook hook;
  return hook;
}
}  // namespace

cj::ChangeOwner& owner() {
  // The builder looks at the hook each time it runs, so a rebuild picks up whichever hook is set
  // at that moment.
  static cj::ChangeOwner o(RECORD_OWNER, [] {
    cj::ResourceMap m = owned_resources(Json::object());
    if (resource_hook()) resource_hook()(m);
    return m;
  });
  return o;
}

void set_resource_hook(ResourceHook hook) {
  // The hook has to be stored before the rebuild, or the resources would be built with the
  // previous one.
  resource_hook() = std::move(hook);
  owner().rebuild_resources();
}

void register_feature_owner() {
  static std::once_flag once;
  // If registration throws, call_once leaves the flag unset and the next call tries again. The
  // resources given out here come straight from owned_resources() and do not pass through the
  // resource hook.
  std::call_once(once, [] {
    fj::OwnerHooks hooks;
    hooks.resources = [](const Json& entries) { return owned_resources(entries); };
    hooks.identity = [](const std::string& key) { return owned_identity(RECORD_OWNER, key); };
    hooks.display_name = [](const std::string& name) -> std::optional<std::string> {
      auto it = NAMES.find(name);
      if (it == NAMES.end()) return std::nullopt;
      return it->second;
    };
    fj::register_owner(RECORD_OWNER, std::move(hooks));
  });
}

// ---- Apply and revert ---------------------------------------------------------------------------

namespace {

bool snapshot_exists() {
  auto a = platform::files().get_file_attributes(snap_path());
  return a.ok() || !platform::err::not_found(a.error);  // an unreadable name counts as there
}

// The token's target has the same form as the state its resource reads, so the two can be compared
// directly.
Json target_of(const Target& t) {
  if (t.dword) return cj::registry_target(*t.dword, reg::type_dword);
  return Json{{"state", "value"}, {"value", "1"}};
}

}  // namespace

ApplyResult apply() {
  register_feature_owner();
  if (snapshot_exists()) {
    const RevertResult legacy = revert_legacy();
    // Both conditions matter: a replay that reports success while the file is still there also
    // blocks the apply.
    if (!legacy.reverted || snapshot_exists()) {
      log(Level::warning, "Launch smoothness NOT applied: an older build's record is unresolved (" +
                              std::string(to_string(legacy.reason)) + ")");
      ApplyResult r;
      r.reason = Reason::older_record_unresolved;
      r.message =
          "Nothing was changed. An earlier Tavrin version's record of these settings still needs your review "
          "or a retry; see Restore everything in Settings.";
      r.legacy = Json(legacy);
      return r;
    }
  }
  // Loads the record before the first change, so that an unusable store ends the call while every
  // setting is still untouched.
  try {
    (void)owner().journal(true).document();
  } catch (const std::exception& e) {
    log(Level::warning, std::string("launch-smoothness record unavailable; nothing applied: ") + e.what());
    ApplyResult r;
    r.reason = Reason::record_unavailable;
    r.message = std::string(
                    "Nothing was changed. Tavrin could not save the record it needs to undo these "
                    "settings (") +
                e.what() + ").";
    return r;
  }
  std::vector<std::string> failures;
  for (const Target& t : targets()) {
    const std::string key(t.key);
    // A failed row does not stop the others. Rows already changed stay changed, and the caller
    // undoes them with revert().
    const cj::ChangeResult c = owner().change(key, target_of(t));
    if (!c.ok) failures.push_back(NAMES.at(key) + ": " + c.message);
  }
  ApplyResult r;
  r.total = 4;
  // The 4 is the number of rows in targets() and must change with it. With one failure the result
  // is applied false, applied_count 3 and total 4.
  r.applied_count = 4 - static_cast<int>(failures.size());
  if (!failures.empty()) {
    log(Level::warning, "Launch smoothness only partly applied: " + joined(failures, "; "));
    r.reason = Reason::write_failed;
    r.failures = std::move(failures);
    return r;
  }
  log(Level::info, "Launch smoothness applied (Game Mode on, windowed-opt on, transparency off)");
  r.applied = true;
  return r;
}

RevertResult revert() {
  register_feature_owner();
  // Optional because it is filled inside the try but must outlive it: the restore further down
  // takes a pointer to it.
  std::optional<cj::Journal> journal;
  Json entries;
  try {
    journal.emplace(owner().journal(false));
    entries = journal->load()["entries"];
  } catch (const std::exception& e) {
    log(Level::warning, std::string("launch-smoothness record unreadable; nothing reverted: ") + e.what());
    RevertResult r;
    r.reason = Reason::record_unreadable;
    r.message = e.what();
    return r;
  }
  if (entries.empty()) {
    // The snapshot is only replayed when the journal has no entries; otherwise this call restores
    // the journal and leaves the file alone.
    if (snapshot_exists()) return revert_legacy();
    RevertResult r;
    r.reason = Reason::not_active;
    return r;
  }
  const fj::FeatureRestoreReport report = fj::restore(RECORD_OWNER, std::nullopt, &*journal, NAMES);
  int restored = 0;
  std::vector<std::string> failures, kept;
  Json rows = Json::array();
  for (const fj::FeatureRestoreRow& row : report.rows) {
    rows.push_back(Json(row));
    const std::string name = row.name.value_or(row.label);
    if (row.state == fj::RowState::restored) ++restored;
    // Skipped rows are settings left as the user has them, so they do not count as failures. A
    // pending row does, since its restore is not finished.
    if (row.state == fj::RowState::skipped) kept.push_back(name);
    if (row.state == fj::RowState::failed || row.state == fj::RowState::pending)
      failures.push_back(name + ": " + row.message);
  }
  RevertResult r;
  r.restored_count = restored;
  r.total = static_cast<int>(report.rows.size());
  r.kept = kept;
  r.report = std::move(rows);
  // Any failure makes the whole revert unsuccessful, though the counts, kept names and report set
  // above still go out with it. Three rows restored and one failed give reverted false with
  // restored_count 3.
  if (!failures.empty()) {
    log(Level::warning,
        "Launch smoothness revert INCOMPLETE, record kept for retry: " + joined(failures, "; "));
    r.reason = Reason::restore_failed;
    r.failures = std::move(failures);
    r.snapshot_kept = true;
    return r;
  }
  if (!kept.empty())
    log(Level::info, "Launch smoothness reverted; left as the user set them: " + joined(kept, ", "));
  else
    log(Level::info, "Launch smoothness reverted to pre-game values");
  r.reverted = true;
  // Kept rows do not prevent success: three restored and one skipped give reverted true with
  // snapshot_kept true.
  r.snapshot_kept = !kept.empty();
  return r;
}

bool is_active() {
  try {
    if (!owner().journal(false).document().entries.empty()) return true;
  } catch (...) {
    // An unreadable store counts as no entries.
  }
  return snapshot_exists();
}

// is_active() is also true right after a successful apply() and cannot tell a leftover record from
// that of a running game, so call this only when no game session is using the settings.
RevertResult recover_if_stale() {
  if (!is_active()) {
    RevertResult r;
    r.reason = Reason::clean;
    return r;
  }
  log(Level::info, "Stale launch-smoothness record found \u2014 reverting leftover tweaks");
  return revert();
}

}  // namespace tavrin::game::launch_smoothness
