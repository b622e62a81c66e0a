/*
 * Compares three HKLM registry values with fixed targets, writes those that differ and reports
 * their state as JSON. The target table drives the work: status() and apply() walk it, and the
 * journal catalogue is derived from it. apply() reads a value, saves its prior to the capture file
 * and only then writes through owner(), the same owner restore() hands over to. A failure usually
 * stays with the value or report section it concerns, but missing rights or an unusable capture
 * file stop apply() before its first write. The guidance entries are text and lead to no change.
 */
#include "optimize/audio.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/action_results.h"
#include "core/elevation.h"
#include "core/json_text.h"
#include "core/json_values.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "optimize/all_modules.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::audio {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace vr = value_read;
using core::RegistryValue;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;

namespace {

constexpr std::size_t kCaptureLimit = 1024 * 1024;

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// Callers must test `problem` before using `doc`: on every failure path `doc` is left as a null
// Json without a "values" object.
struct Capture {
  Json doc;             // {"schema_version": 1, "values": {...}} when usable
  std::string problem;  // why it is unusable; empty when usable
};

// The capture file; a missing one is an empty capture.
Capture load_capture() {
  const std::string folder = core::paths::data_dir();
  const std::string path = capture_path();
  Capture c;
  auto attrs = pf::files().get_file_attributes(path);
  // Only a definite "not found" counts as an empty capture. Any other attribute error falls
  // through to the read below, so a file that exists but cannot be opened becomes a problem
  // instead of being taken for empty and later overwritten.
  if (!attrs.ok() && pf::err::not_found(attrs.error)) {
    c.doc = Json{{"schema_version", CAPTURE_SCHEMA_VERSION}, {"values", Json::object()}};
    return c;
  }
  Json doc;
  try {
    std::string text = core::safe_delete::read_file_within(path, folder, std::nullopt, kCaptureLimit);
    core::JsonReadResult r = core::parse_json(text, doc);
    if (!r.ok) {
      c.problem = "the capture file could not be parsed: " + (r.message.empty() ? r.reason : r.message);
      return c;
    }
  } catch (const std::exception& e) {
    c.problem = std::string("the capture file could not be parsed: ") + e.what();
    return c;
  }
  if (!doc.is_object()) {
    c.problem = "the capture file does not have the expected shape";
    return c;
  }
  // A missing version becomes null and fails the integer test, as do the string "1" and the float
  // 1.0. Refusing them keeps apply() from adding entries to a layout it does not know.
  const Json schema = doc.contains("schema_version") ? doc["schema_version"] : Json(nullptr);
  if (!schema.is_number_integer() || schema.get<std::int64_t>() != CAPTURE_SCHEMA_VERSION) {
    c.problem = "the capture file has schema " + core::message_literal(schema) + ", expected 1";
    return c;
  }
  // apply() calls contains() and erase() on "values" and adds keys to it without checking its type
  // again, so it has to be an object here.
  if (!doc.contains("values") || !doc["values"].is_object()) {
    c.problem = "the capture file does not have the expected shape";
    return c;
  }
  c.doc = std::move(doc);
  return c;
}

// Writes the whole document, earlier entries included, and asks for the strict sync mode because
// the registry write that follows relies on this record. An exception from here makes apply()
// refuse the change.
void save_capture(const Json& doc) {
  core::JsonWriteOptions options;
  options.indent = 2;
  core::safe_write::write_json(capture_path(), doc, true, core::safe_write::Fsync::strict, options);
}

// Text within `limit` is returned whole; longer text is cut to `keep` characters plus dots. With
// 60 and 57, a text of 60 characters is untouched and one of 61 becomes 57 + 3 = 60.
std::string cut(const std::string& s, std::size_t limit, std::size_t keep) {
  std::string head = vr::first_chars(s, limit);
  if (head.size() == s.size()) return s;
  return vr::first_chars(s, keep) + "...";
}

}  // namespace

// The order here is the order of writes and of report lines. Both MMCSS rows share the option
// "mmcss_audio", so that one switch governs the category and the priority together. Each id serves
// as the key in the journal catalogue, the capture file and the status, so renaming one detaches
// it from records already stored.
const std::vector<Target>& targets() {
  static const std::vector<Target> t = {
      {"mmcss_scheduling_category", "mmcss_audio",
       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Audio",
       "Scheduling Category", RegistryValue("Medium"), pf::reg::type_sz, "MMCSS audio scheduling category",
       true},
      {"mmcss_priority", "mmcss_audio",
       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Audio", "Priority",
       RegistryValue(6), pf::reg::type_dword, "MMCSS audio priority", true},
      {"service_unload", "low_latency", "SYSTEM\\CurrentControlSet\\Services\\AudioSrv\\Parameters",
       "ServiceDllUnloadOnStop", RegistryValue(1), pf::reg::type_dword,
       "Audio service memory cleanup on stop", false},
  };
  return t;
}

// Each id is also an option key; selecting it makes apply() add the text as an info line and
// nothing more.
const std::vector<Guidance>& guidance() {
  static const std::vector<Guidance> g = {
      {"wasapi_exclusive", "WASAPI exclusive mode (manual step)",
       "Sound Settings > your output device > Additional device properties > Advanced tab > allow "
       "applications "
       "to take exclusive control. Tavrin does not change this for you."},
      {"disable_enhancements", "Audio enhancements (manual step)",
       "Sound Settings > your output device > Additional device properties > Enhancements tab > disable the "
       "enhancements you do not use. Tavrin does not change this for you."},
      {"rnnoise_info", "RNNoise noise suppression (manual step)",
       "Microphone noise suppression via Equalizer APO with the RNNoise plugin, or NVIDIA Broadcast on RTX "
       "GPUs. "
       "Tavrin does not install or configure these."},
      {"autoeq_info", "AutoEq headphone correction (manual step)",
       "Equalizer APO + Peace GUI can load a published AutoEq profile for your headphones "
       "(https://github.com/jaakkopasanen/AutoEq). Tavrin does not install or configure these."},
      {"real_info", "Room / headphone measurement EQ (manual step)",
       "REW (Room EQ Wizard) measures your actual room or headphones for measurement-based correction. "
       "Tavrin "
       "does not install or configure it."},
  };
  return g;
}

const cj::RegistryCatalog& owned_catalog() {
  static const cj::RegistryCatalog catalog = [] {
    cj::RegistryCatalog c;
    // Built from targets(), so a new row is covered by the journal without a second list to
    // maintain. The hive is fixed to HKLM here, as it is in the reads and writes of status() and
    // apply().
    for (const Target& t : targets()) c.emplace_back(t.id, cj::RegistryTarget{HKLM, t.path, t.name});
    return c;
  }();
  return catalog;
}

cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      kOwner, [] { return cj::registry_resources(owned_catalog()); },
      cj::OwnerOptions().with_catalog(owned_catalog()).answer_no_record().select_only(cj::only_keys));
  return o;
}

std::string capture_path() { return pf::winpath::join(core::paths::data_dir(), CAPTURE_FILE); }

bool values_match_target(const vr::ValueRead& state, const Target& target) {
  // The registry type counts as well as the data: a REG_QWORD holding 6 does not match the
  // REG_DWORD target 6, and apply() would rewrite it.
  if (state.state != vr::PRESENT || state.type != target.type) return false;
  // Text is compared exactly, so "medium" is not at the target "Medium".
  if (target.target.is_text()) return state.value.is_text() && state.value.text() == target.target.text();
  if (target.target.is_integer())
    return state.value.is_integer() && core::registry_values_equal(target.target, state.value);
  return core::registry_values_equal(target.target, state.value);
}

std::string fmt_value(const RegistryValue& value, std::optional<std::uint32_t> type) {
  // The cut comes before the type is appended, so a long value cannot push the type name out of
  // the message.
  std::string s = cut(core::render_value(value), 60, 57);
  if (type) s += " (" + core::reg_type_name(type) + ")";
  return s;
}

std::string fmt_prior(const vr::ValueRead& state) {
  if (state.state == vr::PRESENT) return fmt_value(state.value, state.type);
  if (state.state == vr::ABSENT) return "not set";
  return "not read";
}

Json to_jsonable(const RegistryValue& value) {
  // JSON has no byte type, so bytes are wrapped in an object whose key tells them apart from
  // ordinary text: the bytes 01 02 become {"__bytes_hex__": "0102"}.
  if (value.is_bytes()) {
    const auto& b = value.bytes();
    return Json{
        {"__bytes_hex__", pf::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))}};
  }
  if (value.is_list()) {
    Json arr = Json::array();
    for (const RegistryValue& item : value.list()) arr.push_back(to_jsonable(item));
    return arr;
  }
  if (value.is_text()) return value.text();
  if (value.is_integer()) {
    // An integer may be stored unsigned or signed, and std::get throws on the wrong alternative,
    // so the unsigned form is tried first. This also keeps values above the signed 64-bit maximum
    // intact.
    if (const auto* u = std::get_if<std::uint64_t>(&value.storage())) return *u;
    return std::get<std::int64_t>(value.storage());
  }
  if (value.is_bool()) return std::get<bool>(value.storage());
  return nullptr;
}

Devices read_devices() {
  Devices d;
  // Drops whatever was collected so far, so a caller sees either a complete list or an empty one
  // with a reason, never a partial list that looks complete.
  auto fail = [&](const std::string& why) {
    d.list = Json::array();
    d.read = false;
    d.reason = "audio devices not read (" + why + ")";
    return d;
  };
  try {
    auto root = pf::registry().open_key(HKLM, RENDER_PATH, pf::reg::key_read);
    if (!root.ok())
      return pf::err::not_found(root.error) ? fail("no MMDevices key") : fail(vr::win_error(root.error));
    // The index grows until Windows reports that there are no more subkeys, which is the only
    // normal way out of this loop. Any other enumeration error discards the list through fail().
    for (std::uint32_t i = 0;; ++i) {
      auto sub = pf::registry().enum_key(root.value, i);
      if (!sub.ok()) {
        if (sub.error == pf::err::no_more_items) break;
        return fail(vr::win_error(sub.error));
      }
      const std::string endpoint = std::string(RENDER_PATH) + "\\" + sub.value;
      vr::ValueRead st = vr::read(HKLM, endpoint, "DeviceState");
      // Stays in place when DeviceState is absent, unreadable or of another type; the endpoint is
      // still listed, since only a measured "not present" may hide it.
      std::string status = "state not read";
      if (st.state == vr::PRESENT && st.value.is_integer() &&
          (st.type == pf::reg::type_dword || st.type == pf::reg::type_qword)) {
        const auto* u = std::get_if<std::uint64_t>(&st.value.storage());
        // Only the low four bits carry the state, so higher bits are masked off before comparing:
        // 0x10000001 & 15 = 1 gives "Active", and 0x10000004 & 15 = 4 is skipped. A result of 0 or
        // a mix such as 3 gives "Unknown".
        const std::uint64_t bits =
            (u ? *u : static_cast<std::uint64_t>(std::get<std::int64_t>(st.value.storage()))) & 15u;
        if (bits == 4) continue;  // not present: the registry keeps every endpoint ever seen
        status = bits == 1 ? "Active" : bits == 2 ? "Disabled" : bits == 8 ? "Unplugged" : "Unknown";
      }
      std::string name = "Audio device (name not read)";
      // The two properties are tried in this order and the first non-empty text wins. If neither
      // gives one, the placeholder name remains and the device is still listed.
      for (const char* prop :
           {"{a45c254e-df1c-4efd-8020-67d146a850e0},2", "{b3f8fa53-0004-438e-9003-51a46e139bfc},6"}) {
        vr::ValueRead n = vr::read(HKLM, endpoint + "\\Properties", prop);
        if (n.state == vr::PRESENT && n.value.is_text() && !n.value.text().empty()) {
          name = n.value.text();
          break;
        }
      }
      d.list.push_back(Json{{"name", name}, {"status", status}});
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Set only after the enumeration reached its end, so an empty list with `read` true means that
  // no endpoint qualified, not that reading failed.
  d.read = true;
  d.reason.reset();
  return d;
}

// ---- The module -------------------------------------------------------------------------------------

std::string AudioModule::name() const { return "Audio"; }
std::string AudioModule::description() const {
  return "MMCSS audio scheduling and audio service housekeeping \u2014 changes are verified by read-back and "
         "reversible from a captured prior state";
}
std::string AudioModule::icon() const { return ""; }

// Changes nothing and lets each section fail by itself: an unreadable value, an unread device list
// or a journal error is described in its own place while the rest is still reported.
Json AudioModule::status() {
  Json values = Json::object();
  for (const Target& t : targets()) {
    vr::ValueRead st = vr::read(HKLM, t.path, t.name);
    Json v = Json{{"label", t.label},
                  {"setting", t.setting},
                  {"target", to_jsonable(t.target)},
                  {"target_type", core::reg_type_name(t.type)},
                  {"target_is_windows_default", t.target_is_windows_default},
                  {"state", st.state},
                  {"at_target", values_match_target(st, t)}};
    // "value" and "type" exist only for a present value and "reason" only for an unreadable one;
    // an absent value has none of the three, so readers must look at "state" first.
    if (st.state == vr::PRESENT) {
      v["value"] = to_jsonable(st.value);
      v["type"] = core::reg_type_name(st.type);
    } else if (st.state == vr::UNREADABLE) {
      v["reason"] = st.reason;
    }
    values[t.id] = std::move(v);
  }
  Devices devices = read_devices();

  // The journal's view, read without creating the store.
  Json capture = Json::object();
  // Declared outside the try block so that the catch branch can still name the file when the path
  // was found but loading failed.
  std::string journal_path;
  try {
    journal_path = owner().path(false);
    const Json entries = owner().journal(false).load()["entries"];
    std::vector<std::string> ids;
    Json priors = Json::object();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      ids.push_back(it.key());
      // An entry without a prior is kept with null, so its id still shows up in "value_ids".
      Json prior =
          it.value().is_object() && it.value().contains("prior") ? it.value()["prior"] : Json(nullptr);
      if (prior.is_object() && prior.value("state", "") == to_string(core::READ_VALUE))
        prior["state"] = vr::PRESENT;
      priors[it.key()] = std::move(prior);
    }
    std::sort(ids.begin(), ids.end());
    capture = Json{{"present", !ids.empty()},
                   {"usable", !ids.empty()},
                   {"value_ids", ids},
                   {"values", priors},
                   {"path", journal_path}};
  } catch (const std::exception& e) {
    // An error is reported as present but unusable, which keeps it distinct from an empty journal,
    // where both flags are false and no reason is given.
    capture = Json{{"present", true},          {"usable", false},      {"value_ids", Json::array()},
                   {"values", Json::object()}, {"path", journal_path}, {"reason", e.what()}};
  }

  Json items = Json::array();
  for (const Guidance& g : guidance())
    items.push_back(Json{{"id", g.id}, {"title", g.title}, {"detail", g.detail}});
  return Json{{"values", values},
              {"devices", devices.list},
              {"devices_read", devices.read},
              {"devices_reason", devices.reason ? Json(*devices.reason) : Json(nullptr)},
              {"capture", capture},
              {"guidance", items}};
}

// Each selected target goes through a fixed sequence: read, skip if unreadable or already right,
// save the prior, write. A target that fails does not stop the ones after it, so a failed report
// can still contain applied lines.
core::StepReport AudioModule::apply(const Json& settings) {
  core::AdminCheck admin = core::require_admin("Applying audio optimizations");
  if (!admin.ok) return {false, admin.message};
  Capture capture = load_capture();
  if (!capture.problem.empty())
    return {false, core::tagged(core::Outcome::failed, "an existing audio restore capture is unusable (" +
                                                           capture.problem +
                                                           ") \u2014 refusing to change anything until it is "
                                                           "resolved, because it may be the only record "
                                                           "of your prior settings. File: " +
                                                           capture_path())};
  std::vector<std::string> lines;
  // Raised by a failed save or a write that was not applied. Skipped targets leave it alone, so a
  // run in which everything was skipped still succeeds.
  bool problem = false;
  for (const Target& t : targets()) {
    if (!core::setting_on(settings, t.setting, true)) continue;
    vr::ValueRead st = vr::read(HKLM, t.path, t.name);
    // Comes before the comparison because an unreadable value has no prior to record, and writing
    // over it would lose the old setting for good.
    if (st.state == vr::UNREADABLE) {
      lines.push_back(core::tagged(core::Outcome::skipped,
                                   t.label + ": the current value could not be read (" + st.reason +
                                       "), so it could not be captured for restore \u2014 not changed"));
      continue;
    }
    // Tested before the capture, so a value already at its target is neither recorded nor written.
    if (values_match_target(st, t)) {
      lines.push_back(
          t.target_is_windows_default
              ? core::tagged(core::Outcome::skipped, t.label + " is already at the Windows default (" +
                                                         fmt_value(t.target) + ") \u2014 no change needed")
              : core::tagged(core::Outcome::skipped, t.label + " is already set to " + fmt_value(t.target) +
                                                         " \u2014 no change needed"));
      continue;
    }
    Json& values = capture.doc["values"];
    // An existing entry is left alone, so the file keeps the oldest prior. If the priority was 2
    // at the first apply and something later sets it to 3, the next apply writes 6 again but the
    // file still says 2.
    if (!values.contains(t.id)) {
      Json entry =
          Json{{"hive", "HKLM"}, {"path", t.path}, {"name", t.name}, {"label", t.label}, {"state", st.state}};
      // An absent value is recorded by its state alone; the missing "value" and "type" mean that
      // the value did not exist before.
      if (st.state == vr::PRESENT) {
        entry["value"] = to_jsonable(st.value);
        entry["type"] = *st.type;
      }
      values[t.id] = std::move(entry);
      try {
        save_capture(capture.doc);
      } catch (...) {
        // Takes the entry out of memory again. Otherwise the save for a later target would write
        // it to disk as a prior for a change that was refused here.
        values.erase(t.id);
        problem = true;
        lines.push_back(core::tagged(
            core::Outcome::failed,
            t.label + ": the prior value could not be saved for restore, so the change was refused \u2014 a "
                      "change without a saved revert path is not applied"));
        continue;
      }
    }
    // Reached only with the prior in the capture file, from this run or an earlier one. That entry
    // stays even if this write fails.
    const core::WriteOutcome out = owner().registry_write(HKLM, t.path, t.name, t.target, t.type);
    if (out.applied()) {
      lines.push_back(core::tagged(core::Outcome::applied, t.label + ": was " + fmt_prior(st) + " -> now " +
                                                               fmt_value(t.target, t.type) +
                                                               " \u00b7 verified by read-back"));
    } else {
      problem = true;
      lines.push_back(out.tag() + " " + t.label + ": was " + fmt_prior(st) + " \u2014 " + out.reason);
    }
  }
  for (const Guidance& g : guidance())
    if (core::setting_on(settings, g.id, false))
      lines.push_back(core::tagged(core::Outcome::info, g.title + ": " + g.detail));
  // Each selected target and each selected guidance item adds one line, so an empty list means
  // that nothing was selected.
  if (lines.empty()) return {true, "No audio optimizations were selected \u2014 nothing was changed."};
  return {!problem, join(lines)};
}

// Gathers the keys apply() looks up in its settings: the switches of the targets, then the
// guidance ids.
std::optional<std::vector<std::string>> AudioModule::option_keys() const {
  std::vector<std::string> keys;
  for (const Target& t : targets()) keys.push_back(t.setting);
  for (const Guidance& g : guidance()) keys.push_back(g.id);
  return keys;
}

// Goes through the journal's owner alone; the capture file is neither read nor removed here, so
// its entries outlast a restore.
core::StepReport AudioModule::restore(const Json& settings) { return owner().restore(settings); }

// Calling this again replaces the instance under the same key and keeps its place in the table.
void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<AudioModule>()); }

}  // namespace tavrin::optimize::audio
