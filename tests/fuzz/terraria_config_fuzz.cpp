// Terraria's saved settings: parse_snapshot of the bytes. It never raises;
// every answer is a known reason with `ready` false; a digest comes only with
// a saved snapshot, and the same document with its keys in another order and
// other spacing has the same digest.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "game/terraria_config.h"

namespace tc = tavrin::game::terraria_config;
namespace core = tavrin::core;
using tavrin::fuzz::check;

namespace {

// `v` with the members of every object in reverse order.
core::Json reversed(const core::Json& v) {
  if (v.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& e : v) out.push_back(reversed(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, core::Json>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), reversed(it.value()));
  core::Json out = core::Json::object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = std::move(it->second);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  const tc::SavedSettingsContext c = tc::parse_snapshot(bytes);
  const core::Json j = tc::to_json(c);
  check(j["ready"] == false && !c.ready(), "never ready", bytes);
  check(j["reason"] == tc::reason_sentence(c.reason), "the sentence of the reason", bytes);
  const bool snapshot = c.reason == tc::Reason::admission_unverified;
  check(snapshot == c.configuration_digest.has_value() && snapshot == c.saved_settings.has_value(),
        "a digest and settings only with a saved snapshot", bytes);
  if (!snapshot) return 0;
  check(c.configuration_digest->size() == 64, "a 64-digit digest", bytes);
  check(c.saved_settings->size() == tc::REQUIRED_KEYS.size(), "the ten settings", bytes);

  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  core::Json doc;
  core::JsonReadOptions read;
  read.max_depth = 64;
  check(core::parse_json(text, doc, read).ok, "a snapshot is JSON", bytes);
  core::JsonWriteOptions layout;
  layout.indent = data[0] % 3;
  layout.ensure_ascii = (data[0] & 4) != 0;
  const core::JsonWriteResult other = core::dump_json(reversed(doc), layout);
  check(other.ok, "the document writes", bytes);
  if (other.text.size() > tc::MAX_BYTES) return 0;
  check(tc::parse_snapshot(other.text).configuration_digest == c.configuration_digest,
        "a reordered and respaced document has the same digest", other.text);
  return 0;
}
