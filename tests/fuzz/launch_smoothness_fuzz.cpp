// Launch smoothness's outside input: the earlier version's snapshot (the
// user's own file) and the DirectX graphics text (a user-writable HKCU value).
// The first byte picks: even, the rest is launch_smoothness_active.json for
// the choices and the replay; odd, it is the DirectXUserGlobalSettings text
// for the segment edit. Checks: nothing raises; a damaged snapshot is kept
// byte for byte and changes no setting, a doubtful field ("review",
// "changed", "failed") is never written and nothing is ever deleted;
// applying the token and reverting it gives back exactly the text it started
// from, through the text operations and through the token's writer on the
// simulated registry alike.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "fuzz_support.h"
#include "game/launch_smoothness.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace ls = tavrin::game::launch_smoothness;
namespace core = tavrin::core;
namespace reg = tavrin::platform::reg;
using core::Json;
using tavrin::fuzz::check;

namespace {

std::optional<Json> shown(const ls::LegacyField& f) {
  const core::RegistryRead r =
      core::read_registry_tristate(reg::hkcu, std::string(f.path), std::string(f.name));
  if (r.state == core::ReadState::unreadable) return std::nullopt;
  return core::change_journal::registry_state(r);
}

// Well-formed UTF-8 without NUL: what a REG_SZ text can hold.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    std::size_t n = 0;
    std::uint32_t cp = c;
    if (c >= 0x80) {
      if ((c >> 5) == 6)
        n = 1;
      else if ((c >> 4) == 14)
        n = 2;
      else if ((c >> 3) == 30)
        n = 3;
      else
        return false;
      cp = c & (0x3F >> n);
    }
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// What the token's writer takes as a recorded value.
bool writable_value(const std::string& v) {
  std::size_t chars = 0;
  for (unsigned char c : v)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars <= 32 && v.find_first_of(std::string(";=\0", 3)) == std::string::npos;
}

void snapshot_case(const std::string& bytes) {
  const std::string path = ls::snap_path();
  tavrin::fuzz::rewrite(path, bytes);
  std::array<std::optional<Json>, 4> before;
  for (std::size_t i = 0; i < 4; ++i) before[i] = shown(ls::LEGACY_FIELDS[i]);

  const std::optional<ls::LegacyChoices> choices = ls::legacy_choices();
  check(choices.has_value(), "a present snapshot offers choices", bytes);
  (void)Json(*choices);
  const ls::LegacyReplay replay = ls::legacy_replay(false);
  check(replay.present, "a present snapshot is present", bytes);
  (void)Json(replay);
  const bool there = tavrin::platform::files().get_file_attributes(path).ok();
  if (replay.damaged) {
    check(there, "a damaged snapshot is kept", bytes);
    const std::string now =
        core::safe_delete::read_file_within(path, tavrin::platform::winpath::parent(path));
    check(now == bytes, "a damaged snapshot is kept byte for byte", bytes);
  }
  std::array<std::optional<Json>, 4> afters;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<Json>& after = afters[i] = shown(ls::LEGACY_FIELDS[i]);
    const bool was_set = before[i] && (*before[i])["state"] == "value";
    check(!was_set || (after && (*after)["state"] == "value"), "nothing is deleted", bytes);
    bool written = false;
    for (const ls::LegacyRow& row : replay.rows)
      if (row.field == ls::LEGACY_FIELDS[i].field) written = row.state == ls::LEGACY_RESTORED;
    if (!written) check(before[i] == after, "only a proven prior is written", bytes);
  }
  // Put the machine back for the next input: only what the replay changed, as
  // every registry write rewrites the simulated registry.
  for (std::size_t i = 0; i < 4; ++i) {
    const ls::LegacyField& f = ls::LEGACY_FIELDS[i];
    if (before[i] && (*before[i])["state"] == "value" && afters[i] != before[i])
      core::set_registry(reg::hkcu, std::string(f.path), std::string(f.name),
                         f.type == reg::type_sz
                             ? core::RegistryValue((*before[i])["value"].get<std::string>())
                             : core::RegistryValue((*before[i])["value"].get<std::uint64_t>()),
                         f.type);
  }
  (void)core::safe_delete::remove_file_within(path, tavrin::platform::winpath::parent(path));
}

void text_case(const std::string& text) {
  // The text operations alone.
  const std::optional<ls::TokenSpan> found = ls::token_find(text);
  const std::string applied = ls::token_set(text, "1");
  const std::optional<ls::TokenSpan> now = ls::token_find(applied);
  check(now && now->value == "1", "the token reads 1 once applied", text);
  const std::string back = found ? ls::token_set(applied, found->value)
                                 : ls::token_remove(applied, !text.empty() && text.back() != ';');
  check(back == text, "apply then revert gives back the text", text);
  (void)ls::merge_swap_effect(text);

  // Through the token's writer on the registry, as the journal drives it.
  if (text.size() > 4096 || !valid_utf8(text)) return;
  for (std::uint32_t type : {reg::type_sz, reg::type_expand_sz}) {
    check(core::set_registry(reg::hkcu, ls::kDirectXKey, ls::kDirectXValue, text, type), "seed the value",
          text);
    const core::change_journal::OwnedResource r = ls::token_resource();
    const std::optional<Json> prior = r.read();
    check(prior.has_value(), "a text value reads", text);
    const std::optional<Json> detail = r.detail();
    check(r.write(Json{{"state", "value"}, {"value", "1"}}, std::nullopt).made, "the token is written", text);
    const std::optional<Json> mid = r.read();
    check(mid && (*mid)["value"] == "1", "the token reads 1", text);
    const auto undone = r.write(*prior, detail);
    if ((*prior)["state"] == "value" && !writable_value((*prior)["value"].get<std::string>())) {
      // A recorded value the writer cannot trust is refused and kept for review, never half-written.
      check(!undone.made, "an untrusted recorded value is refused", text);
      continue;
    }
    check(undone.made, "the revert is written", text);
    const core::RegistryRead after =
        core::read_registry_tristate(reg::hkcu, ls::kDirectXKey, ls::kDirectXValue);
    check(after.state == core::ReadState::value && after.type == type && after.value.is_text() &&
              after.value.text() == text,
          "the value is the text it started from, in its type", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string rest(tavrin::fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0)
    snapshot_case(rest);
  else
    text_case(rest);
  return 0;
}
