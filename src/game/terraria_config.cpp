#include "game/terraria_config.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::terraria_config {

const std::array<std::string_view, 10> REQUIRED_KEYS = {
    "DisplayWidth",    "DisplayHeight",     "Fullscreen",    "WindowMaximized", "WindowBorderless",
    "GraphicsQuality", "BackgroundEnabled", "FrameSkipMode", "LightingMode",    "LastLaunchedVersion"};

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

constexpr std::string_view kAdapter = "terraria_saved_settings";
constexpr std::string_view kScope = "default-location saved settings only";
constexpr std::string_view kLimitation =
    "Active save directory, current-version compatibility, unsaved settings and scene identity are "
    "unverified.";

SavedSettingsContext answer(Reason r) { return SavedSettingsContext{r, std::nullopt, std::nullopt}; }

// The whole number a JSON value holds, or none for a boolean, a real number
// (1920.0 is not one) or anything else.
std::optional<std::int64_t> whole_number(const core::Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return INT64_MAX;  // beyond every range checked here
  }
  return std::nullopt;
}

bool whole_in(const core::Json& v, std::int64_t lo, std::int64_t hi) {
  const auto n = whole_number(v);
  return n && *n >= lo && *n <= hi;
}

// Walks the document without recursion: within the budget of values and
// depth, and no object holds two keys that are one when case-folded.
bool within_budget_and_unambiguous(const core::Json& root) {
  std::vector<std::pair<const core::Json*, std::size_t>> todo = {{&root, 0}};
  std::size_t count = 0;
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (++count > MAX_NODES || depth > MAX_DEPTH) return false;
    if (v->is_object()) {
      std::set<std::string> folded;
      for (auto it = v->begin(); it != v->end(); ++it) {
        const auto key = core::text::casefold(it.key());
        if (!key || !folded.insert(*key).second) return false;
        todo.emplace_back(&it.value(), depth + 1);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
    }
  }
  return true;
}

}  // namespace

std::string_view reason_code(Reason reason) {
  switch (reason) {
    case Reason::adapter_prepared:
      return "adapter_prepared";
    case Reason::admission_unverified:
      return "admission_unverified";
    case Reason::unsupported_game:
      return "unsupported_game";
    case Reason::documents_unavailable:
      return "documents_unavailable";
    case Reason::unsupported_location:
      return "unsupported_location";
    case Reason::missing_config:
      return "missing_config";
    case Reason::read_budget:
      return "read_budget";
    case Reason::changed_during_read:
      return "changed_during_read";
    case Reason::unreadable_config:
      return "unreadable_config";
    case Reason::invalid_json:
      return "invalid_json";
    case Reason::missing_fields:
      return "missing_fields";
    case Reason::unsupported_presentation:
    case Reason::unsupported_dimensions:
    case Reason::unsupported_version:
      break;
  }
  return "unsupported_values";
}

std::string_view reason_sentence(Reason reason) {
  switch (reason) {
    case Reason::adapter_prepared:
      return "Terraria saved-settings reader is prepared; active configuration and learning admission remain "
             "unverified";
    case Reason::admission_unverified:
      return "Saved Terraria settings are readable; active configuration and learning admission remain "
             "unverified";
    case Reason::unsupported_game:
      return "No Terraria saved-settings adapter for this identity";
    case Reason::documents_unavailable:
      return "A local Windows Documents location is unavailable";
    case Reason::unsupported_location:
      return "The saved configuration location is indirect or unsupported";
    case Reason::missing_config:
      return "The default saved Terraria configuration is unavailable";
    case Reason::read_budget:
      return "Saved configuration is empty or exceeds the read budget";
    case Reason::changed_during_read:
      return "Saved configuration changed while being read";
    case Reason::unreadable_config:
      return "The saved Terraria configuration could not be read safely";
    case Reason::invalid_json:
      return "Saved configuration is malformed, ambiguous or outside the parser budget";
    case Reason::missing_fields:
      return "Required saved presentation settings are missing";
    case Reason::unsupported_presentation:
      return "Saved presentation settings have unsupported values";
    case Reason::unsupported_dimensions:
      return "Saved display dimensions are unsupported";
    case Reason::unsupported_version:
      break;
  }
  return "Saved version marker is unsupported";
}

core::Json to_json(const SavedSettingsContext& c) {
  core::Json out = core::Json::object();
  out["adapter"] = kAdapter;
  out["adapter_version"] = ADAPTER_VERSION;
  out["ready"] = c.ready();
  out["status"] = c.status();
  out["reason_code"] = reason_code(c.reason);
  out["reason"] = reason_sentence(c.reason);
  out["scope"] = kScope;
  out["limitation"] = kLimitation;
  if (c.configuration_digest) out["configuration_digest"] = *c.configuration_digest;
  if (c.saved_settings) out["saved_settings"] = *c.saved_settings;
  return out;
}

bool supports(std::string_view game) {
  const auto folded = core::text::casefold(game);
  return folded && (*folded == "terraria" || *folded == "terraria.exe");
}

SavedSettingsContext prepared_context() { return answer(Reason::adapter_prepared); }

SavedSettingsContext parse_snapshot(std::string_view data) {
  if (data.empty() || data.size() > MAX_BYTES) return answer(Reason::read_budget);
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  core::Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_BYTES;
  // Deeper than the budget fails either way; the walk below decides.
  options.max_depth = 4 * MAX_DEPTH;
  if (!core::parse_json(data, doc, options).ok || !doc.is_object() || !within_budget_and_unambiguous(doc))
    return answer(Reason::invalid_json);

  for (std::string_view key : REQUIRED_KEYS)
    if (!doc.contains(std::string(key))) return answer(Reason::missing_fields);
  for (const char* key : {"Fullscreen", "WindowMaximized", "WindowBorderless", "BackgroundEnabled"})
    if (!doc.at(key).is_boolean()) return answer(Reason::unsupported_presentation);
  if (!whole_in(doc.at("GraphicsQuality"), 0, 3) || !whole_in(doc.at("FrameSkipMode"), 0, 2) ||
      !whole_in(doc.at("LightingMode"), 0, 3))
    return answer(Reason::unsupported_presentation);
  if (!whole_in(doc.at("DisplayWidth"), 1, 32768) || !whole_in(doc.at("DisplayHeight"), 1, 32768))
    return answer(Reason::unsupported_dimensions);
  if (!whole_in(doc.at("LastLaunchedVersion"), 1, 2147483647)) return answer(Reason::unsupported_version);

  // The whole document, so a change anywhere in the file changes the digest:
  // keys sorted, no blanks, non-ASCII escaped, shortest round-trip numbers.
  core::JsonWriteOptions canonical;
  canonical.sort_keys = true;
  canonical.compact = true;
  canonical.ensure_ascii = true;
  canonical.allow_nan = false;
  const core::JsonWriteResult text = core::dump_json(doc, canonical);
  if (!text.ok) return answer(Reason::invalid_json);
  SavedSettingsContext out = answer(Reason::admission_unverified);
  out.configuration_digest = core::feature_journal::sha256_hex(text.text);
  core::Json saved = core::Json::object();
  for (std::string_view key : REQUIRED_KEYS) saved[std::string(key)] = doc.at(std::string(key));
  out.saved_settings = std::move(saved);
  return out;
}

}  // namespace tavrin::game::terraria_config
