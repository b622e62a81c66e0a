// The settings-file editors of the game configuration presets. The first byte
// picks the title (bits 0-1) and the target (bits 2-4): the title's preset and
// then every recorded state put back, the absent target, or a target every
// file refuses or a key-value file refuses; the rest is the file's bytes.
// Nothing but an editor's own refusal raises; a refused edit answers nothing;
// the preset set one setting at a time and every recorded state put back,
// the last first, gives exactly the file's bytes (with the section header an
// edit had to add as the only difference); an unchanged file re-encodes to
// its own bytes; the preset editors find nothing left to change on a second
// pass. Restore everything's own line rules (config_values, config_remove)
// read the same text: a removal drops only the named settings' lines, and on
// plain ASCII text the preset editors' values read back as they were written.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "game/config_tuner.h"
#include "protect/store_replays.h"

namespace ct = tavrin::game::config_tuner;
using tavrin::fuzz::check;

namespace {

using Json = tavrin::core::Json;

bool refuses(const std::string& raw, const ct::TitleSpec& spec, const std::string& setting,
             const Json& target) {
  try {
    (void)ct::set_setting(raw, spec, setting, target);
  } catch (const ct::EditError&) {
    return true;
  }
  return false;
}

std::vector<std::string> names_of(const ct::TitleSpec& spec) {
  std::vector<std::string> out;
  for (const auto& [k, v] : spec.values) out.emplace_back(k);
  return out;
}

// The bytes with the line of the section header removed.
std::string without_header(const std::string& raw, const ct::TitleSpec& spec) {
  const ct::Decoded d = ct::decode(raw);
  std::vector<std::string> lines = ct::split_lines(d.text);
  const auto span = ct::ini_span(lines, *spec.section);
  check(span.has_value(), "an added section is found", raw);
  ct::remove_line(lines, span->first);
  std::string text;
  for (const auto& l : lines) text += l;
  return ct::encode(text, d.codec, d.mark);
}

void round_trip(const std::string& raw, const ct::TitleSpec& spec) {
  const auto recorded = ct::read_settings(raw, spec, names_of(spec));
  const bool had_section =
      spec.format != ct::INI || ct::ini_span(ct::split_lines(ct::decode(raw).text), *spec.section);
  std::string bytes = raw;
  for (const auto& [k, v] : spec.values) {
    bytes = ct::set_setting(bytes, spec, std::string(k), ct::GameSettingState::of(std::string(v)));
    check(ct::read_settings(bytes, spec, {std::string(k)}).at(std::string(k)) == std::string(v),
          "a setting reads back as set", raw);
  }
  for (auto it = spec.values.rbegin(); it != spec.values.rend(); ++it) {
    const auto& prior = recorded.at(std::string(it->first));
    // A value holding a CR (a line that ended CR CR LF, or a lone CR before
    // the end) is no value a setting can be given: it is refused, unchanged.
    if (prior && prior->find('\r') != std::string::npos) {
      check(refuses(bytes, spec, std::string(it->first), ct::to_json(ct::GameSettingState::of(*prior))),
            "a value with a CR is refused", raw);
      return;
    }
    bytes = ct::set_setting(bytes, spec, std::string(it->first),
                            prior ? ct::GameSettingState::of(*prior) : ct::GameSettingState::absent());
  }
  check((had_section ? bytes : without_header(bytes, spec)) == raw, "the recorded states give the file back",
        raw);
}

void preset_editors(const std::string& raw, const ct::TitleSpec& spec) {
  const std::string text = ct::decode(raw).text;
  ct::SettingChanges preset;
  for (const auto& [k, v] : spec.values) preset.emplace_back(k, v);
  const ct::TextEdit first = spec.format == ct::INI ? ct::edit_ini_text(text, *spec.section, preset)
                                                    : ct::edit_keyvalue_text(text, preset);
  for (const auto& [k, v] : first.applied)
    check(std::find(preset.begin(), preset.end(), std::make_pair(k, v)) != preset.end(),
          "only wanted changes apply", raw);
  check(!first.text.empty() && first.text.back() == '\n', "the text ends with one LF", raw);
  const ct::TextEdit second = spec.format == ct::INI ? ct::edit_ini_text(first.text, *spec.section, preset)
                                                     : ct::edit_keyvalue_text(first.text, preset);
  check(second.applied.empty(), "a second pass changes nothing", raw);
}

// Restore everything's line rules over the decoded text with LF line ends.
void line_rules(const std::string& raw, const ct::TitleSpec& spec, const std::string& decoded) {
  namespace re = tavrin::protect::restore_everything;
  // As the replay reads a settings file: CR LF and a lone CR end a line as LF does.
  std::string text;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;
    text += decoded[i] == '\r' ? '\n' : decoded[i];
  }
  const std::string section(spec.section.value_or(""));
  const std::vector<std::string> names = names_of(spec);
  const re::ConfigValues before = re::config_values(spec.format, section, text, names);
  check(before.size() == names.size(), "every name is answered", raw);
  const std::string& gone = names[raw.size() % names.size()];
  const std::string removed = re::config_remove(spec.format, section, text, {gone});
  check(removed.empty() || removed.back() == '\n', "the kept lines end with one LF", raw);
  const re::ConfigValues after = re::config_values(spec.format, section, removed, names);
  for (const std::string& n : names) {
    if (n == gone)
      check(!after.at(n), "a removed setting has no value", raw);
    else
      check(after.at(n) == before.at(n), "a removal keeps the other settings", raw);
  }
  check(re::config_remove(spec.format, section, text, {}) ==
            (text.empty() || text.back() == '\n' ? text : text + "\n"),
        "removing nothing keeps every line", raw);

  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F); });
  if (!plain) return;
  ct::SettingChanges preset;
  for (const auto& [k, v] : spec.values) preset.emplace_back(k, v);
  const std::string edited = spec.format == ct::INI ? ct::edit_ini_text(text, section, preset).text
                                                    : ct::edit_keyvalue_text(text, preset).text;
  const re::ConfigValues written = re::config_values(spec.format, section, edited, names);
  for (const auto& [k, v] : spec.values) {
    const auto& got = written.at(std::string(k));
    check(got && ct::same_value(*got, v), "a preset value reads back as the editor wrote it", raw);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const ct::TitleSpec& spec = ct::TITLES[data[0] & 3];
  const int target = (data[0] >> 2) & 7;
  const std::string raw(tavrin::fuzz::as_text(data + 1, size - 1));

  ct::Decoded decoded;
  try {
    decoded = ct::decode(raw);
  } catch (const ct::EditError& e) {
    check(e.fault() == ct::EditFault::not_text || e.fault() == ct::EditFault::undecodable,
          "a decoding refusal", raw);
    check(refuses(raw, spec, std::string(spec.values[0].first), ct::to_json(ct::GameSettingState::absent())),
          "the editor refuses what does not decode", raw);
    return 0;
  }
  check(ct::encode(decoded.text, decoded.codec, decoded.mark) == raw,
        "an unchanged file re-encodes to itself", raw);
  std::string joined;
  for (const auto& l : ct::split_lines(decoded.text)) joined += l;
  check(joined == decoded.text, "the lines join to the text", raw);
  line_rules(raw, spec, decoded.text);

  const std::string setting(spec.values[data[0] % spec.values.size()].first);
  switch (target) {
    case 0:
    case 1:
      round_trip(raw, spec);
      break;
    case 2: {
      const std::string out = ct::set_setting(raw, spec, setting, ct::GameSettingState::absent());
      check(!ct::read_settings(out, spec, {setting}).at(setting) || raw != out, "the first line goes", raw);
      break;
    }
    case 3:
      check(refuses(raw, spec, setting, Json{{"state", "value"}, {"value", "0\r"}}), "a CR is refused", raw);
      check(refuses(raw, spec, setting, Json{{"state", "kept"}}), "an unknown state is refused", raw);
      break;
    case 4:
      check(
          refuses(raw, spec, setting, Json{{"state", "value"}, {"value", "a\"b"}}) == (spec.format == ct::KV),
          "a double quote is refused for key-value files only", raw);
      break;
    default:
      preset_editors(raw, spec);
      break;
  }
  return 0;
}
