/*
 * Turns owners, keys, recorded values, module messages and errors into the labels and sentences a
 * user reads. describe_setting names a setting by going from fixed labels to the feature stores,
 * then to rules per owner, and last to the bare key. restore_words builds the sentences for a
 * value, mostly through describe, while failure_text and restored_labels read a module's message
 * line by line. The naming and value functions fall back to plainer text when a lookup raises, so
 * that wording does not stop a restore. The tables are built on first use and not changed after
 * that.
 */
#include "protect/restore_wording.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/text.h"
#include "optimize/audio.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweak_steps.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/restore_point.h"
#include "optimize/tweak_scan.h"

namespace tavrin::protect::restore_everything {
namespace {

using core::Json;
namespace fj = core::feature_journal;

// The transparent comparison lets group_of look up a string_view without making a string first.
const std::map<std::string, std::string, std::less<>>& groups() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"cpu", "CPU"},
      {"cpu_bcd", "Boot settings"},
      {"gpu", "GPU"},
      {"os", "Windows"},
      {"power", "Power plan"},
      {"network", "Network"},
      {"storage", "Storage"},
      {"input", "Mouse and keyboard"},
      {"audio", "Audio"},
      {"advanced", "Advanced"},
      {"game_runtime", "Game launch"},
      {"sentinel", "Sentinel"},
      {"pristine", "Pristine baseline"},
      {"restore_point", "System Restore"},
      {"device_apps", "Windows"},
  };
  return table;
}

// describe_setting looks here before it tries any rule, so an entry wins over what owner_label
// would say. Without its entry, the power key "active_plan" would match no rule and be shown as it
// is.
const std::map<std::pair<std::string, std::string>, std::string>& labels() {
  static const std::map<std::pair<std::string, std::string>, std::string> table = {
      {{"cpu", "priority"}, "Foreground program priority (Win32PrioritySeparation)"},
      {{"cpu", "global_timer"}, "Global timer resolution requests"},
      {{"cpu", "throttle_attribute"}, "Processor idle setting visibility in Power Options"},
      {{"cpu", "process_timer"}, "Windows timer resolution request (while Tavrin runs)"},
      {{"gpu", "hags"}, "Hardware-accelerated GPU scheduling"},
      {{"gpu", "fullscreen"}, "Fullscreen optimizations"},
      {{"gpu", "fullscreen_user"}, "Fullscreen optimizations (your per-game choices)"},
      {{"gpu", "nvidia"}, "NVIDIA registry value Ovrclk"},
      {{"gpu", "preemption"}, "GPU preemption"},
      {{"power", "active_plan"}, "Active power plan"},
      {{"storage", "prefetch"}, "Prefetch"},
      {{"storage", "disabledeletenotify"}, "TRIM (delete notifications)"},
      {{"storage", "disable8dot3"}, "Short 8.3 file names"},
      {{"storage", "disablelastaccess"}, "Last-access time stamps"},
      {{"storage", "memoryusage"}, "File system memory use"},
      {{"storage", "pagefile"}, "Page file"},
      {{"input", "mouse_accel_spi"}, "Mouse acceleration (Enhance pointer precision)"},
      {{"game_runtime", "mmcss_responsiveness"}, "Multimedia scheduler: system responsiveness"},
      {{"game_runtime", "mmcss_lazy"}, "Multimedia scheduler: lazy mode"},
      {{"game_runtime", "mmcss_gpu_priority"}, "Game scheduling: GPU priority"},
      {{"game_runtime", "mmcss_priority"}, "Game scheduling: priority"},
      {{"game_runtime", "mmcss_category"}, "Game scheduling: category"},
      {{"game_runtime", "mmcss_sfio"}, "Game scheduling: file input and output priority"},
      {{"game_runtime", "timer_global"}, "Global timer resolution requests (game launch)"},
      {{"device_apps", "prevent_metadata"},
       "Automatic download of device makers' apps and icons (Device Installation Settings)"},
  };
  return table;
}

const std::map<std::string, std::string>& adapter_labels() {
  static const std::map<std::string, std::string> table = {
      {"interrupt_moderation_off", "Interrupt moderation"},
      {"flow_control_off", "Flow control"},
      {"eee_off", "Energy-efficient Ethernet"},
      {"receive_buffers", "Receive buffers"},
      {"transmit_buffers", "Transmit buffers"},
      {"rsc", "Receive segment coalescing"},
      {"lso", "Large send offload"},
      {"dns", "DNS servers"},
      {"ipv6", "IPv6"},
  };
  return table;
}

// Keyed by the whole split key and tried before the general network rules. "teredo|config|type"
// fits none of those rules, and the registry entries would otherwise show only their value name.
const std::map<std::vector<std::string>, std::string>& multiplayer_labels() {
  static const std::map<std::vector<std::string>, std::string> table = {
      {{"registry", "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters", "DisabledComponents"},
       "IPv6 and Teredo switch (DisabledComponents)"},
      {{"registry", "SYSTEM\\CurrentControlSet\\Services\\iphlpsvc", "Start"},
       "IP Helper service start type"},
      {{"teredo", "config", "type"}, "Teredo (Xbox network connections)"},
  };
  return table;
}

// substr stops at the end of the text, so a text shorter than the prefix compares as unequal and
// does not raise.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string os_step_detail(const std::string& key, const optimize::os_tweaks::Step& step) {
  if (starts_with(key, "bcd:")) return "boot option " + key.substr(4);
  if (key == "hibernation") return "hibernation";
  if (starts_with(key, "service:")) {
    std::vector<std::string> parts = split_fields(key, ':');
    if (parts.size() >= 3) {
      const bool config = parts.back() == "config";
      // Cuts the name out between the prefix of 8 characters and the last field, so a name with
      // colons stays whole: "service:a:b:state" has 17 characters, 17 - 8 - 5 - 1 leaves 3, and
      // the name is "a:b". The test for three fields keeps the subtraction from going below zero.
      const std::string name = key.substr(8, key.size() - 8 - parts.back().size() - 1);
      return name + (config ? " service start type" : " service state");
    }
  }
  return step.name;
}

// Finds the tweak step that owns the key by working out each step's recorded identity and
// comparing it; the first match names the setting. A step whose identity cannot be worked out is
// skipped. If no step matches, or the table raises, the label is made from the prefix of the key.
std::string os_label(const std::string& key) {
  try {
    for (const auto& tweak : optimize::os_tweaks::tweaks()) {
      for (const auto& step : tweak.apply) {
        std::string owned;
        try {
          owned = optimize::os_tweaks::owned_step(step).first;
        } catch (const std::exception&) {
          continue;  // a step without a recovery definition owns no record
        }
        if (owned != key) continue;
        std::string label = tweak.label.empty() ? "Windows setting" : tweak.label;
        std::string detail = os_step_detail(key, step);
        if (!detail.empty()) label += ": " + detail;
        return label;
      }
    }
  } catch (const std::exception&) {
    // the table could not be built: the key's own shape names it
  }
  if (starts_with(key, "registry:")) return "Windows registry value " + key.substr(key.rfind(':') + 1);
  if (starts_with(key, "service:")) {
    // The search starts behind the prefix: "service:Name:config" gives "Name service", and a key
    // without a second colon uses all the rest.
    const std::size_t end = key.find(':', 8);
    return key.substr(8, end == std::string::npos ? std::string::npos : end - 8) + " service";
  }
  if (starts_with(key, "bcd:")) return "Boot option " + key.substr(4);
  return key;
}

// Expects three fields between bars; with another count, or an unknown first field, it gives no
// label and the caller shows the key. "netsh|tcp|rss" becomes "TCP setting rss", and
// "adapter|x|rsc" becomes "Network adapter: Receive segment coalescing".
std::optional<std::string> network_label(const std::string& key) {
  std::vector<std::string> parts = split_fields(key, '|');
  if (parts.size() != 3) return std::nullopt;
  auto mp = multiplayer_labels().find(parts);
  if (mp != multiplayer_labels().end()) return mp->second;
  const std::string& kind = parts[0];
  if (kind == "registry") return "Network registry value " + parts[2];
  if (kind == "netsh") {
    std::string first = parts[1];
    for (char& c : first)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return first + " setting " + parts[2];
  }
  if (kind == "adapter") {
    auto it = adapter_labels().find(parts[2]);
    return "Network adapter: " + (it == adapter_labels().end() ? parts[2] : it->second);
  }
  return std::nullopt;
}

// The label of the first rule that answers for a key no fixed label names.
std::optional<std::string> owner_label(const std::string& owner, const std::string& key) {
  // An empty result sends describe_setting to the bare key. A table entry that exists but has an
  // empty label answers with the key itself, so no blank label reaches the user.
  if (owner == "restore_point") {
    const auto& table = optimize::restore_point::LABELS();
    auto it = table.find(key);
    return it == table.end() ? key : it->second;
  }
  if (owner == "sentinel" || owner == "advanced") {
    const auto* entry = optimize::tweak_scan::find_entry(key);
    if (entry) return entry->label.empty() ? key : entry->label;
    return std::nullopt;
  }
  if (owner == "pristine") {
    if (starts_with(key, "tcp:"))
      return std::string(optimize::tweak_scan::TCP_ROW_LABEL) + ": " + key.substr(4);
    // Service rows carry "svc:" in front of the name that find_entry is asked for, so it is taken
    // off first; other keys are looked up unchanged.
    const auto* entry = optimize::tweak_scan::find_entry(starts_with(key, "svc:") ? key.substr(4) : key);
    if (entry) return entry->label.empty() ? key : entry->label;
    return std::nullopt;
  }
  if (owner == "cpu_bcd") return "Boot option " + key;
  if (owner == "input") {
    // The part before the first colon is the row's id, so keys that differ only after it share one
    // label. A key without a colon is used whole.
    const std::string row = key.substr(0, key.find(':'));
    for (const auto& r : optimize::input_lag::reg_rows())
      if (r.id == row) return r.table_label;
    return std::nullopt;
  }
  if (owner == "audio") {
    for (const auto& t : optimize::audio::targets())
      if (t.id == key) return t.label.empty() ? key : t.label;
    return std::nullopt;
  }
  if (owner == "power") {
    if (starts_with(key, "created_scheme:")) return PLAN_COPY_LABEL;
    std::vector<std::string> parts = split_fields(key, ':');
    // Only a key of the form "ac:x:y" is looked up, by its third field.
    if (parts.size() == 3 && parts[0] == "ac") {
      const auto* sub = optimize::power_module::find_sub_setting(parts[2]);
      if (sub) return sub->label;
    }
    return std::nullopt;
  }
  if (owner == "os") return os_label(key);
  if (owner == "network") return network_label(key);
  return std::nullopt;
}

// The plain text of a value inside a rendering: texts as they are, numbers as
// written, anything else in its compact JSON form.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  if (value.is_null()) return "none";
  // Elements are joined with a comma, nested lists included: [1, 2] becomes "1, 2", and an empty
  // list gives an empty text.
  if (value.is_array()) {
    std::string out;
    for (const Json& item : value) {
      if (!out.empty()) out += ", ";
      out += text_of(item);
    }
    return out;
  }
  try {
    // Numbers and objects end here. The replace handler puts a substitute character for invalid
    // UTF-8, where the default handler would raise.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "?";
  }
}

std::string field_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  return text_of(value);
}

// Fractions, nulls and nested values make a map not flat; describe_map then shows it as compact
// JSON.
bool flat_record(const Json& map) {
  if (map.empty()) return false;
  for (const auto& [name, v] : map.items()) {
    (void)name;
    if (!(v.is_boolean() || v.is_number_integer() || v.is_number_unsigned() || v.is_string())) return false;
  }
  return true;
}

// Tells the recorded shapes apart by their members, special ones first. The flat form has to come
// last: a file record with a state and a size is flat too and would be listed field by field.
// {"state":"value","value":1} gives "1", and the flat {"max_size":8} gives "max size 8".
std::string describe_map(const Json& value) {
  const auto state = value.find("state");
  const bool has_state = state != value.end() && state->is_string();
  if (has_state && *state == "absent") return "not set";
  if (has_state && *state == "value") {
    const auto inner = value.find("value");
    if (inner != value.end() && inner->is_object() && inner->contains("bytes")) return "binary data";
    return cut(inner == value.end() ? "none" : text_of(*inner), 120);
  }
  if (value.size() == 1 && value.contains("value")) {
    // A lone null value means the setting did not exist, the same reading as in absent(); the two
    // have to agree, or the label and the sentence would differ.
    const Json& inner = value["value"];
    return inner.is_null() ? "not set" : cut(text_of(inner), 120);
  }
  if (value.contains("dynamic") && value.contains("servers")) {
    // Servers are shown only when the dynamic flag is not true; otherwise the list is left out in
    // favor of "automatic".
    if (value["dynamic"].is_boolean() && value["dynamic"].get<bool>()) return "automatic";
    return cut(text_of(value["servers"]), 120);
  }
  if (has_state && *state == "file") {
    const auto size = value.find("size");
    if (size != value.end() && (size->is_number_integer() || size->is_number_unsigned()))
      return "a file of " + size->dump() + " bytes";
    return "a file";
  }
  if (flat_record(value)) {
    std::string out;
    for (const auto& [name, v] : value.items()) {
      if (!out.empty()) out += ", ";
      std::string words = name;
      for (char& c : words)
        if (c == '_') c = ' ';
      out += words + " " + field_text(v);
    }
    return cut(out, 120);
  }
  return cut(text_of(value), 120);
}

// typeid on the reference gives the thrown type, not the base class. The demangled buffer comes
// from malloc, so it is released with free. Only the part after the last "::" is kept:
// "std::runtime_error" gives "runtime_error". If demangling fails, the raw name is used.
std::string kind_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace

// Keeps empty fields and returns at least one part, which lets callers use back() and count
// fields: "a||b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split_fields(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    parts.emplace_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Counts UTF-8 characters, not bytes, and does not split one. With a count of 2, "né!" gives "né",
// which is 3 bytes. Nothing marks that text was cut off.
std::string cut(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  std::size_t seen = 0;
  while (at < text.size() && seen < count) {
    ++at;
    // continuation bytes belong to the character they follow
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++seen;
  }
  return std::string(text.substr(0, at));
}

// An owner outside the table is made readable from its own name: "my_owner" becomes "My owner".
// The empty owner is answered first, because heading[0] below needs a character.
std::string group_of(std::string_view owner) {
  auto it = groups().find(owner);
  if (it != groups().end()) return it->second;
  if (owner.empty()) return "Saved changes";
  std::string heading(owner);
  for (char& c : heading) {
    if (c == '_')
      c = ' ';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (heading[0] >= 'a' && heading[0] <= 'z') heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
  return heading;
}

// Owners of the feature stores take their heading from the feature journal, the others from the
// table above. If a lookup raises, the owner's name is used.
std::string section_heading(const std::string& owner) {
  try {
    for (const std::string& f : fj::OWNERS)
      if (f == owner) return fj::group_of(owner);
    return group_of(owner);
  } catch (...) {
    return owner.empty() ? "Saved changes" : owner;
  }
}

// Returns the heading and the label. The heading is kept outside the try block, so an error while
// looking for the label still leaves a proper heading beside the bare key.
std::pair<std::string, std::string> describe_setting(const std::string& owner, const std::string& key) {
  std::string heading;
  try {
    heading = group_of(owner);
    auto fixed = labels().find({owner, key});
    if (fixed != labels().end()) return {heading, fixed->second};
    const auto& feature_owners = fj::OWNERS;
    for (const std::string& f : feature_owners)
      if (f == owner) return fj::describe(owner, key);
    std::optional<std::string> label = owner_label(owner, key);
    if (label) return {heading, *label};
  } catch (...) {
    // the key is the last resort
  }
  // Empty only when group_of itself raised, since it gives no empty heading.
  if (heading.empty()) heading = "Saved changes";
  return {heading, key};
}

// A bare null means that no value is known and reads "unknown", while a null inside a value member
// reads "not set". The other texts are cut at 120 characters to fit in a sentence.
std::string describe(const core::Json& value) {
  try {
    if (value.is_null()) return "unknown";
    if (value.is_object()) return describe_map(value);
    if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
    return cut(text_of(value), 120);
  } catch (...) {
    return "unknown";
  }
}

std::string describe(const std::optional<core::Json>& value) { return value ? describe(*value) : "unknown"; }

// Two recorded forms mean that the setting did not exist: a state of "absent", or a single value
// member that is null. A bare null is neither.
bool absent(const core::Json& value) {
  if (!value.is_object()) return false;
  const auto state = value.find("state");
  if (state != value.end() && state->is_string() && *state == "absent") return true;
  return value.size() == 1 && value.contains("value") && value["value"].is_null();
}

// Says before the restore what restored() says after it. Both split on absent(), so a change to
// one belongs in the other as well.
std::string will_restore(const core::Json& prior) {
  if (absent(prior)) return "Tavrin will remove the value it added (it was not set before).";
  return "Tavrin will put back " + describe(prior) + ".";
}

std::string restored(const core::Json& prior) {
  if (absent(prior)) return "Removed the value Tavrin added (it was not set before).";
  return "Restored to " + describe(prior) + ".";
}

// The power plan a recorded active-plan value names, in words: a built-in
// scheme by its name, any other scheme without its id (which tells a person
// nothing). Nothing for a value that is not a scheme id.
std::optional<std::string> plan_words(const core::Json& prior) {
  std::string id = core::text::lower(core::text::trim_view(describe(prior)));
  // An id in braces has 38 characters; taking 36 from position 1 leaves the bare form. The loop
  // then wants hyphens at 8, 13, 18 and 23 and lowercase hex digits elsewhere. The text was
  // lowercased above, so a plan in the table matches only if its id is written in lowercase.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
  bool scheme_id = id.size() == 36;
  for (std::size_t i = 0; scheme_id && i < id.size(); ++i) {
    const char c = id[i];
    scheme_id = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                                                          : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!scheme_id) return std::nullopt;
  for (const auto& plan : optimize::power_module::POWER_PLANS())
    if (plan.guid == id) return "the " + plan.label + " power plan";
  return std::string("the power plan that was active before");
}

// Returns two sentences, first the one for a preview and then the one for a finished restore. A
// power plan value that is not a scheme id, or a protection record without "on" or "off", falls
// through to the general pair.
std::pair<std::string, std::string> restore_words(const std::string& owner, const std::string& key,
                                                  const core::Json& prior) {
  if (owner == optimize::power_module::kOwner && key == "active_plan" && !absent(prior)) {
    if (const std::optional<std::string> plan = plan_words(prior))
      return {"Tavrin will put back " + *plan + ".", "Restored to " + *plan + "."};
  }
  if (owner == optimize::restore_point::OWNER && key == optimize::restore_point::PROTECTION &&
      prior.is_object()) {
    const auto protection = prior.find("protection");
    if (protection != prior.end() && protection->is_string() &&
        (*protection == "on" || *protection == "off")) {
      const auto drive_at = prior.find("drive");
      const std::string drive =
          drive_at != prior.end() && drive_at->is_string() && !drive_at->get<std::string>().empty()
              ? drive_at->get<std::string>()
              : std::string("the system drive");
      // The recorded value is the state to go back to: a prior "off" means protection was turned
      // on since, so the sentence says "back off".
      const std::string turn = *protection == "off" ? "back off" : "back on";
      return {"Tavrin will turn System Protection " + turn + " on " + drive +
                  ", as it was before Tavrin changed it.",
              "Turned System Protection " + turn + " on " + drive + ", as it was before Tavrin changed it."};
    }
  }
  return {will_restore(prior), restored(prior)};
}

// Only the restore point owner can have this warning. An error while deciding gives no warning, so
// the row is still built.
std::optional<std::string> off_warning(const std::string& owner, const std::string& key,
                                       const core::Json& prior) {
  if (owner != optimize::restore_point::OWNER) return std::nullopt;
  try {
    if (optimize::restore_point::turns_protection_off(key, prior))
      return std::string(optimize::restore_point::PROTECTION_OFF_WARNING);
  } catch (...) {
  }
  return std::nullopt;
}

// Prefers the line about the key itself: for "hags", the line "[FAILED] hags: access denied" gives
// "access denied". The colon in the prefix keeps a key from matching a longer one that starts the
// same. Without such a line, the last line that is not blank is used, without its markers and cut
// at 240 characters.
std::string failure_text(std::string_view message, std::string_view key) {
  const std::string prefix = "[FAILED] " + std::string(key) + ": ";
  std::vector<std::string> lines = split_fields(message, '\n');
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, prefix)) return core::text::trim(line.substr(prefix.size()));
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (core::text::trim_view(*it).empty()) continue;
    std::string line = *it;
    // Each pass takes out one marker of 9 characters, so the text shrinks and the loop ends.
    for (std::size_t at = line.find("[FAILED] "); at != std::string::npos; at = line.find("[FAILED] "))
      line.erase(at, 9);
    return cut(core::text::trim(line), 240);
  }
  return "no reason was given";
}

// Maps each key the module reports as restored to its label: for the owner "gpu", the line "[OK]
// Restored hags" adds "Hardware-accelerated GPU scheduling" under "hags". A key whose label is
// only the key is left out. After an error, the labels found so far are returned.
core::Json restored_labels(const std::string& owner, std::string_view message) {
  core::Json labels = core::Json::object();
  const std::string prefix = "[OK] Restored ";
  try {
    for (const std::string& raw : split_fields(message, '\n')) {
      std::string_view line = raw;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!starts_with(line, prefix)) continue;
      const std::string key = core::text::trim(line.substr(prefix.size()));
      if (key.empty()) continue;
      const std::string label = describe_setting(owner, key).second;
      if (!label.empty() && label != key) labels[key] = label;
    }
  } catch (...) {
    // a label is a nicety: the report stands without it
  }
  return labels;
}

// The kind stands in when the message is blank, so the reason in a sentence is not left empty.
std::string short_text(std::string_view message, std::string_view kind) {
  std::string_view trimmed = core::text::trim_view(message);
  return cut(trimmed.empty() ? kind : trimmed, 240);
}

std::string short_text(const std::exception& error) {
  std::string_view message = error.what();
  if (!core::text::trim_view(message).empty()) return short_text(message);
  return short_text("", kind_name(error));
}

// Rethrows to get at the type. A null pointer, or something thrown that is not a std::exception,
// ends in the plain "Error".
std::string short_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return short_text(e);
  } catch (...) {
  }
  return "Error";
}

}  // namespace tavrin::protect::restore_everything
