/*
 * Applies, reports and restores Windows storage settings: fsutil behaviour options, the prefetcher
 * value, the page-file list and a one-off TRIM of C:. `apply` checks the settings' shape, then
 * administrator rights, and runs the selected steps in a fixed order, collecting one text line per
 * step and carrying on after a failure. Lasting changes go through `owner()`, whose resources pair
 * a read with a write per journal key, and `restore` hands over to the same owner. Resource reads
 * keep "could not be read" (nothing) apart from "value missing" (JSON null), because a missing
 * value is put back by removing it. `status` gathers volumes, the TRIM state from fsutil, and
 * drives from the sensor reader, with WMI supplying health and a fallback list.
 */
#include "optimize/storage.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/base_commands.h"
#include "core/com_thread.h"
#include "core/elevation.h"
#include "core/json_values.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/hardware_sensors.h"
#include "optimize/all_modules.h"
#include "optimize/storage_output.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::optimize::storage {

namespace {

namespace cj = core::change_journal;
namespace pf = platform;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;
constexpr std::size_t kMaxDetail = 240;
constexpr const char* FILE_SYSTEM_KEY = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";

// Both scripts are fixed texts. The write gets the page-file texts as data:
// `$count` texts joined by NUL characters in `$pagefiles` (a text of the
// registry's multi-string never holds one), and `$automatic` "1" or "0".
constexpr core::PsScript kReadPagefile =
    "$cs=Get-CimInstance Win32_ComputerSystem -ErrorAction Stop; $p=Get-ItemProperty -LiteralPath "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management' -Name PagingFiles "
    "-ErrorAction Stop; @{automatic=[bool]$cs.AutomaticManagedPagefile;files=@($p.PagingFiles)} | "
    "ConvertTo-Json -Compress";
// `-ErrorAction Stop` makes a failed cmdlet end the script, so the registry list is not written
// after the automatic flag could not be changed. `$count` tells an empty list from a list holding
// one empty text, which would both arrive as an empty `$pagefiles`.
constexpr core::PsScript kWritePagefile =
    "$cs=Get-CimInstance Win32_ComputerSystem -ErrorAction Stop; Set-CimInstance $cs -Property "
    "@{AutomaticManagedPagefile=($automatic -eq '1')} -ErrorAction Stop; $files=[string[]]@(); if "
    "([int]$count "
    "-gt 0) { $files=[string[]]$pagefiles.Split([char]0) }; Set-ItemProperty -LiteralPath "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management' -Name PagingFiles "
    "-Value $files -Type MultiString -ErrorAction Stop";
constexpr core::PsScript kRetrimC = "Optimize-Volume -DriveLetter C -ReTrim -Verbose";

// The break goes before each line but the first, so the text has no trailing newline and an empty
// list gives "".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

std::string win_error(pf::WinError code) { return "[WinError " + std::to_string(code) + "]"; }

// One decimal, halves away from zero: a disk of 512110190592 bytes is 512.11... GB and shows as
// 512.1.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A WMI whole number: an integer, or the decimal text WMI hands 64-bit values
// over as; nothing for anything else.
std::optional<std::int64_t> wmi_whole(const pf::WmiValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* s = std::get_if<std::string>(v)) {
    const std::string t = core::text::trim(*s);
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum below cannot
    // overflow. Longer texts are refused even where the number would still fit.
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : t) {
      // A sign, a decimal point or an inner blank makes the whole text unreadable; "12a" does not
      // become 12.
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// The text of a WMI property without surrounding blanks; "" when it is none.
std::string wmi_text(const pf::WmiRow& row, std::string_view name) {
  return core::text::trim(row.text(name));
}

// A status that is missing or outside 0 to 2 becomes "Unknown", so a failed reading never looks
// like a healthy disk.
const char* health_word(std::optional<std::int64_t> status) {
  if (!status) return "Unknown";
  switch (*status) {
    case 0:
      return "Healthy";
    case 1:
      return "Warning";
    case 2:
      return "Unhealthy";
    default:
      return "Unknown";
  }
}

// The disk number of an MSFT_PhysicalDisk DeviceId ("0", "\\.\PHYSICALDRIVE0",
// "PhysicalDrive0"); -1 for an empty one; raises for any other text.
std::int64_t disk_number(std::string id) {
  for (const char* prefix : {"\\\\.\\PHYSICALDRIVE", "PhysicalDrive"}) {
    const std::string p = prefix;
    // Both sides are lowered, so the prefix matches in any letter case. "\\.\PHYSICALDRIVE1" loses
    // the first prefix and leaves "1", which the second prefix no longer matches.
    if (core::text::lower(id.substr(0, p.size())) == core::text::lower(p)) id = id.substr(p.size());
  }
  id = core::text::trim(id);
  if (id.empty()) return -1;
  pf::WmiValue v = id;
  auto n = wmi_whole(&v);
  if (!n) throw std::invalid_argument("not a disk number: " + id);
  return *n;
}

// Health per disk number; what was read before a failure is kept.
std::map<std::int64_t, std::string> health_map() {
  std::map<std::int64_t, std::string> out;
  try {
    auto rows = pf::wmi().query("ROOT\\Microsoft\\Windows\\Storage",
                                "SELECT DeviceId, HealthStatus FROM MSFT_PhysicalDisk");
    // The empty map is a valid answer: `health_of` then reports "Unknown" for every disk.
    if (!rows.ok()) return out;
    // A DeviceId that `disk_number` rejects throws out of the loop. Disks read before it keep
    // their entry, those after it are not read.
    for (const auto& row : rows.value)
      out[disk_number(row.text("DeviceId"))] = health_word(wmi_whole(row.get("HealthStatus")));
  } catch (const std::exception&) {
  }
  return out;
}

std::string health_of(const std::map<std::int64_t, std::string>& map, std::int64_t index) {
  auto it = map.find(index);
  return it == map.end() ? "Unknown" : it->second;
}

// One record per disk WMI lists; a failure leaves what was read.
void wmi_drives(Json& list, const std::map<std::int64_t, std::string>& health) {
  try {
    auto rows = pf::wmi().query(
        "ROOT\\CIMV2", "SELECT Index, Model, SerialNumber, InterfaceType, Size FROM Win32_DiskDrive");
    if (!rows.ok()) return;
    for (const auto& row : rows.value) {
      const std::int64_t index = wmi_whole(row.get("Index")).value_or(0);
      const std::string model = wmi_text(row, "Model");
      const std::string bus = wmi_text(row, "InterfaceType");
      // WMI hands this 64-bit size over as text, which `wmi_whole` parses. An unreadable size
      // counts as 0 and shows as 0.0 GB.
      const std::int64_t size = wmi_whole(row.get("Size")).value_or(0);
      list.push_back(Json{{"drive_index", index},
                          {"model", model.empty() ? "Unknown" : model},
                          {"serial", wmi_text(row, "SerialNumber")},
                          {"bus_type", bus.empty() ? "Unknown" : bus},
                          {"health", health_of(health, index)},
                          {"size_gb", round1(static_cast<double>(size) / 1e9)}});
    }
  } catch (const std::exception&) {
  }
}

// ---- fsutil options ---------------------------------------------------------------------------

std::optional<int> read_fs_option(const FsOption& option) {
  core::CommandResult c = core::run_cmd(std::vector<std::string>{"fsutil", "behavior", "query", option.key});
  if (!c.ok) return std::nullopt;
  // The parser accepts the output only if every value it finds agrees. Two file-system lines that
  // both say 0 give 0; one saying 0 and the other 1 give nothing, as does a value above the
  // maximum.
  return parse_fsutil_value(c.output, option.maximum);
}

// The registry value behind an option, as the journal's registry resource
// reads and writes it: the way to tell a missing value from its default.
cj::OwnedResource fs_value_resource(const FsOption& option) {
  return cj::registry_resource(HKLM, FILE_SYSTEM_KEY, option.value_name);
}

cj::OwnedResource fs_resource(const FsOption& option) {
  cj::OwnedResource r;
  // The option is captured by value because the resource outlives this call inside the owner's
  // map.
  r.read = [option]() -> std::optional<Json> {
    // The registry is asked first, since fsutil answers with a default even when no value is
    // stored. Taking that answer as the old state would make a restore write a value that was
    // never there.
    const std::optional<Json> stored = fs_value_resource(option).read();
    if (!stored) return std::nullopt;
    // JSON null means "read, and the value is missing"; an empty optional means "could not be
    // read". Merging the two would turn a failed read into an instruction to delete the value.
    if (stored->value("state", "") == core::to_string(core::READ_ABSENT)) return Json(nullptr);
    auto v = read_fs_option(option);
    if (!v) return std::nullopt;
    return Json(*v);
  };
  r.write = [option](const Json& target, const std::optional<Json>&) {
    // Null is the captured "missing" state. fsutil can set a value but this path has to remove
    // one, so it goes through the registry resource instead.
    if (target.is_null())
      return fs_value_resource(option).write(
          Json{{"state", core::READ_ABSENT}, {"value", nullptr}, {"type", nullptr}}, std::nullopt);
    // The target may come from a journal record, so type and range are checked before a command is
    // built from it. For "memoryusage" with maximum 2, a target of 3 fails here and fsutil is not
    // run.
    if (!target.is_number_integer() || target.get<std::int64_t>() < 0 ||
        target.get<std::int64_t>() > option.maximum)
      return cj::WriteResult::failed("Invalid captured filesystem setting");
    core::CommandResult c = core::run_cmd(std::vector<std::string>{
        "fsutil", "behavior", "set", option.key, std::to_string(target.get<std::int64_t>())});
    if (!c.ok) return cj::WriteResult::failed(c.output);
    return cj::WriteResult::done();
  };
  return r;
}

cj::OwnedResource pagefile_resource() {
  cj::OwnedResource r;
  r.read = []() { return read_pagefile(); };
  // `write_pagefile` reports trouble by throwing, while a resource reports it as a result; the
  // catch turns the one into the other and keeps the message.
  r.write = [](const Json& target, const std::optional<Json>&) {
    try {
      write_pagefile(target);
    } catch (const std::exception& e) {
      return cj::WriteResult::failed(e.what());
    }
    return cj::WriteResult::done();
  };
  return r;
}

// The same catalog feeds `storage_resources` and the owner's options, so both know the prefetcher
// value under the one key "prefetch".
const cj::RegistryCatalog& prefetch_catalog() {
  static const cj::RegistryCatalog catalog = {
      {"prefetch", cj::RegistryTarget{HKLM, PREFETCH_KEY, PREFETCH_VALUE}}};
  return catalog;
}

// A whole number of a setting: an integer, or a float without fraction; a
// truth value and text do not count.
std::optional<std::int64_t> whole_setting(const Json& v) {
  // Tested first so that `true` is refused as a size rather than taken for the number 1.
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) {
    // A JSON number can be an unsigned value above the signed range; without this test the
    // conversion below would turn it negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Up to 9.0e15 a double holds whole numbers exactly, so the cast loses nothing. 4096.0 passes
    // as 4096; 4096.5, infinity and NaN give nothing.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A setting's value as text, as a drive letter is given.
std::string setting_text(const Json& v) {
  // Text is taken without the quotes `dump` would add. Other types become their JSON text, such as
  // 5 to "5", which the drive-letter check then refuses.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A missing option value whose default fsutil shows is `target`: the option is
// in force as asked, and writing it would only turn "missing" into a value.
bool fs_default_in_force(const std::string& key, int target) {
  for (const FsOption& o : FS_OPTIONS()) {
    if (o.key != key) continue;
    const std::optional<Json> stored = fs_value_resource(o).read();
    // With DisableDeleteNotify missing, fsutil showing 0 and a target of 0, this is true. fsutil
    // is run only once the value is known to be missing, and an unreadable option compares unequal
    // to any target, so the caller goes on to the journaled change.
    return stored && stored->value("state", "") == core::to_string(core::READ_ABSENT) &&
           read_fs_option(o) == target;
  }
  return false;
}

}  // namespace

// ---- Tables and parsers -----------------------------------------------------------------------

const std::vector<FsOption>& FS_OPTIONS() {
  static const std::vector<FsOption> options = {{"disabledeletenotify", 1, "DisableDeleteNotify"},
                                                {"disable8dot3", 3, "NtfsDisable8dot3NameCreation"},
                                                {"disablelastaccess", 3, "NtfsDisableLastAccessUpdate"},
                                                {"memoryusage", 2, "NtfsMemoryUsage"}};
  return options;
}

// ---- The page file ----------------------------------------------------------------------------

std::optional<Json> read_pagefile() {
  core::CommandResult c = core::run_ps(kReadPagefile);
  if (!c.ok) return std::nullopt;
  Json j;
  if (!core::parse_json(c.output, j).ok || !j.is_object()) return std::nullopt;
  if (!j.contains("automatic") || !j["automatic"].is_boolean()) return std::nullopt;
  // The script wraps the list in `@(...)` so that it stays a JSON array even with one entry or
  // none.
  if (!j.contains("files") || !j["files"].is_array()) return std::nullopt;
  Json files = Json::array();
  for (const Json& f : j["files"]) {
    // One entry of another type voids the whole reading. Skipping it would record a shortened
    // list, and a restore would then drop that page file.
    if (!f.is_string()) return std::nullopt;
    files.push_back(f);
  }
  return Json{{"automatic", j["automatic"].get<bool>()}, {"files", files}};
}

void write_pagefile(const Json& state) {
  const auto invalid = [] { throw std::runtime_error("Invalid pagefile capture"); };
  // Shape and types are tested before any access, because `state` is const and reading a missing
  // key of a const JSON object is undefined.
  if (!state.is_object() || !state.contains("automatic") || !state["automatic"].is_boolean() ||
      !state.contains("files") || !state["files"].is_array() || state["files"].size() > MAX_PAGEFILE_TEXTS)
    invalid();
  std::string joined;
  std::size_t count = 0;
  for (const Json& f : state["files"]) {
    if (!f.is_string()) invalid();
    const std::string& text = f.get_ref<const std::string&>();
    // NUL is the separator between texts, so a text containing one would arrive in the script as
    // two entries.
    if (text.size() >= MAX_PAGEFILE_TEXT_CHARS || text.find('\0') != std::string::npos) invalid();
    // The separator goes before each text but the first: two texts are joined by one NUL with a
    // count of 2. The explicit length is needed because a "\0" literal would be read as an empty
    // string.
    joined += (count++ ? std::string(1, '\0') : std::string()) + text;
  }
  core::CommandResult c =
      core::run_ps(kWritePagefile, {{"automatic", state["automatic"].get<bool>() ? "1" : "0"},
                                    {"count", std::to_string(count)},
                                    {"pagefiles", joined}});
  if (!c.ok) throw std::runtime_error(c.output);
}

cj::ResourceMap storage_resources() {
  // The registry catalog supplies "prefetch"; the fsutil options and the page file are added to
  // the same map. Keys must stay distinct, since a repeated one would replace the earlier
  // resource.
  cj::ResourceMap m = cj::registry_resources(prefetch_catalog());
  for (const FsOption& o : FS_OPTIONS()) m[o.key] = fs_resource(o);
  m["pagefile"] = pagefile_resource();
  return m;
}

// Built on first use and kept for the life of the process, so every change and restore in this
// module meets the same owner.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(kOwner, storage_resources, cj::OwnerOptions().with_catalog(prefetch_catalog()));
  return o;
}

// ---- Result lines -----------------------------------------------------------------------------

std::string action_result(bool ok, const std::string& label, const std::string& detail) {
  if (ok) return std::string(core::tag::ok) + " " + label;
  std::string d = core::text::trim(detail);
  for (char& c : d)
    if (c == '\r' || c == '\n') c = ' ';
  // The three dots count towards the limit: 237 characters are kept and the detail ends at exactly
  // 240. The tag and label come on top of that.
  if (d.size() > kMaxDetail) d = d.substr(0, kMaxDetail - 3) + "...";
  std::string line = std::string(core::tag::failed) + " " + label;
  if (!d.empty()) line += ": " + d;
  return line;
}

std::string write_result(const core::WriteOutcome& outcome, const std::string& label) {
  if (outcome.applied()) return outcome.tag() + " " + label;
  return outcome.tag() + " " + label + ": " + outcome.reason;
}

// ---- The module -------------------------------------------------------------------------------

std::string StorageModule::name() const { return "Storage Optimization"; }
// What the module itself does: it starts none of the outside disk tools.
std::string StorageModule::description() const {
  return "TRIM, NTFS file-system options, the prefetcher and a fixed page file, with drive health and a "
         "disk speed test";
}
std::string StorageModule::icon() const { return ""; }

Json StorageModule::disk_health() {
  // Sensor data comes first. If that reader throws or returns something other than an array, the
  // list stays empty and the WMI listing below can take its place.
  Json drives = Json::array();
  try {
    Json read = observe::hardware_sensors::read_all_drives();
    if (read.is_array()) drives = std::move(read);
  } catch (const std::exception&) {
  }
  // WMI needs COM on this thread. Without it the health map stays empty, each drive record says
  // "Unknown", and the fallback listing is skipped.
  const bool com = core::com_thread::ensure_com();
  std::map<std::int64_t, std::string> health;
  if (com) health = health_map();
  for (Json& d : drives) {
    if (!d.is_object()) continue;
    std::int64_t index = 0;
    if (d.contains("drive_index") && d["drive_index"].is_number_integer())
      index = d["drive_index"].get<std::int64_t>();
    // Overwrites whatever health the sensor reader gave, so the words come from `health_word` for
    // both sources.
    d["health"] = health_of(health, index);
  }
  if (drives.empty() && com) wmi_drives(drives, health);
  return drives;
}

DiskBenchmarkResult StorageModule::run_benchmark(const Json& drive, const Json& size_mb) {
  return run_native_benchmark(drive, size_mb);
}

core::WriteOutcome StorageModule::set_prefetcher(std::uint32_t value) {
  return owner().registry_write(HKLM, PREFETCH_KEY, PREFETCH_VALUE, core::RegistryValue(value),
                                pf::reg::type_dword);
}

cj::ChangeResult StorageModule::storage_change(const std::string& key, const Json& target) {
  return owner().change(key, target);
}

std::pair<bool, std::string> StorageModule::fixed_pagefile(const Json& settings) {
  const Json given = settings.is_object() && settings.contains("pagefile_drive") ? settings["pagefile_drive"]
                                                                                 : Json(nullptr);
  // The system drive as the trusted-tool layer resolved it, never the
  // environment's SystemDrive: the elevated process's environment is the user's.
  std::string drive = core::truthy(given) ? setting_text(given) : core::winexec::system_drive();
  // Gives the checks below a letter to work on when the system drive could not be named.
  if (drive.empty()) drive = "C:";
  while (!drive.empty() && drive.back() == ':') drive.pop_back();
  // Only a to z are raised, independent of the locale. "d:" has already lost its colon and becomes
  // "D"; "D:\" still ends in a backslash and is refused by the length check.
  for (char& c : drive)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const Json size_value = settings.is_object() && settings.contains("pagefile_size_mb")
                              ? settings["pagefile_size_mb"]
                              : Json(nullptr);
  const std::optional<std::int64_t> size = whole_setting(size_value);
  // The length is tested before `drive[0]` is read, and `size` before it is dereferenced. A
  // missing size is refused rather than replaced by a default.
  if (drive.size() != 1 || drive[0] < 'A' || drive[0] > 'Z' || !size || *size < MIN_PAGEFILE_MB ||
      *size > MAX_PAGEFILE_MB)
    return {false, kPagefileChoice};
  auto space = pf::system().get_disk_free_space_ex(drive + ":\\");
  if (!space.ok()) return {false, "Could not check the selected pagefile drive: " + win_error(space.error)};
  // The range check above keeps the product at 2^40 bytes or less. 4096 MB needs 4294967296 bytes
  // available to the caller.
  if (space.value.free_bytes_available < static_cast<std::uint64_t>(*size) * 1048576ULL)
    return {false, kPagefileNoRoom};
  // Initial and maximum size are the same number, which is what makes the page file fixed:
  // "D:\pagefile.sys 4096 4096".
  const std::string text = drive + ":\\pagefile.sys " + std::to_string(*size) + " " + std::to_string(*size);
  // The one-entry list replaces the previous list completely, so page files on other drives are no
  // longer configured; the journal is what brings them back.
  cj::ChangeResult r = storage_change("pagefile", Json{{"automatic", false}, {"files", Json::array({text})}});
  // The trim removes the leading blank left when the reason is empty.
  return {r.ok, core::text::trim(r.reason + " (pagefile configuration; restart required)")};
}

namespace {

// The four file-system options: each option's fsutil key and target.
struct FsStep {
  const char* option;
  // Must equal a key in `FS_OPTIONS`, because it selects both the fsutil option and the owner's
  // resource. The settings use the `option` name instead: "trim" there is "disabledeletenotify"
  // here.
  const char* key;
  // Must lie between 0 and that option's maximum, or the resource refuses the write.
  int target;
  const char* label;
};
constexpr FsStep kFsSteps[] = {
    {"trim", "disabledeletenotify", 0, "TRIM enabled"},
    {"disable_8dot3", "disable8dot3", 1, "8.3 filenames disabled"},
    {"disable_last_access", "disablelastaccess", 1, "last-access updates disabled"},
    {"ntfs_memory", "memoryusage", 2, "NTFS memory usage set to 2"},
};

}  // namespace

core::StepReport StorageModule::apply(const Json& settings_in) {
  // The shape is checked before the rights, so a malformed request gets its own message even
  // without elevation.
  if (!settings_in.is_null() && !settings_in.is_object()) return {false, kNotAnObject};
  const Json settings = settings_in.is_null() ? Json::object() : settings_in;
  core::AdminCheck admin = core::require_admin("Applying storage optimizations");
  if (!admin.ok) return {false, admin.message};

  std::vector<std::string> lines;
  bool ok = true;
  for (const FsStep& s : kFsSteps) {
    // These four are on unless the settings turn them off, so empty settings apply them. The three
    // steps further down have to be asked for.
    if (!core::setting_on(settings, s.option, true)) continue;
    // A default already in force is reported without a journal entry, so a later restore has
    // nothing to undo for it.
    cj::ChangeResult r = fs_default_in_force(s.key, s.target)
                             ? cj::ChangeResult::of(core::Outcome::already, cj::kAlreadyThere)
                             : storage_change(s.key, Json(s.target));
    // The step has run by this point, so an earlier failure affects the overall result without
    // stopping later steps.
    ok = ok && r.ok;
    lines.push_back(action_result(r.ok, s.label, r.message));
  }
  if (core::setting_on(settings, "run_trim", false)) {
    // Nothing is recorded for this pass: it changes no setting that could be put back.
    core::CommandResult c = core::run_ps(kRetrimC);
    ok = ok && c.ok;
    lines.push_back(action_result(c.ok, "manual TRIM on C:", c.output));
  }
  if (core::setting_on(settings, "fixed_pagefile", false)) {
    auto [step_ok, message] = fixed_pagefile(settings);
    ok = ok && step_ok;
    lines.push_back(core::tagged(step_ok ? core::Outcome::applied : core::Outcome::failed, message));
  }
  if (core::setting_on(settings, "disable_prefetch", false)) {
    core::WriteOutcome out = set_prefetcher(PREFETCH_DISABLED);
    ok = ok && out.applied();
    lines.push_back(write_result(out, "Prefetch disabled (SSDs only)"));
  }
  // Reached only with all four file-system options turned off and nothing else chosen; that counts
  // as success.
  if (lines.empty()) return {true, kNothingSelected};
  return {ok, join_lines(lines)};
}

core::StepReport StorageModule::restore(const Json& settings) { return owner().restore(settings); }

Json StorageModule::status() {
  Json partitions = Json::array();
  auto& sys = pf::system();
  const std::uint32_t mask = sys.get_logical_drives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A:, so bit 2 set means "C:\" is present.
    if (!(mask & (1u << i))) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    const std::uint32_t type = sys.get_drive_type(root);
    if (type != pf::drive_type::fixed && type != pf::drive_type::removable) continue;
    auto space = sys.get_disk_free_space_ex(root);
    // Drives without a readable medium are left out, and a total of 0 would make the percentage
    // below a division by zero.
    if (!space.ok() || space.value.total_bytes == 0) continue;
    const std::uint64_t total = space.value.total_bytes;
    const std::uint64_t free = std::min(space.value.free_bytes_available, total);
    // The clamp keeps the unsigned subtraction from wrapping. Used space is based on all free
    // bytes, while `free` is what the caller may use, so under a quota the two can add up to less
    // than the total. With 500 GB in total and 125 GB free, used is 375.0 and percent 75.0.
    const std::uint64_t used = total - std::min(space.value.total_free_bytes, total);
    // The file system's name as Windows reports it for the root ("" when it
    // cannot be read).
    auto volume = pf::files().get_volume_information(root);
    const std::string fstype = volume.ok() ? volume.value.file_system_name : std::string();
    partitions.push_back(
        Json{{"device", root},
             {"mountpoint", root},
             {"fstype", fstype},
             {"total_gb", round1(static_cast<double>(total) / 1e9)},
             {"used_gb", round1(static_cast<double>(used) / 1e9)},
             {"free_gb", round1(static_cast<double>(free) / 1e9)},
             {"percent", round1(static_cast<double>(used) * 100.0 / static_cast<double>(total))}});
  }
  Json out = Json::object();
  out["partitions"] = partitions;
  std::map<std::string, bool> trim;
  core::CommandResult c =
      core::run_cmd(std::vector<std::string>{"fsutil", "behavior", "query", "DisableDeleteNotify"});
  if (c.ok) trim = parse_trim_status(c.output);
  Json by_fs = Json::object();
  // Starts true and turns false at the first file system that does not allow TRIM, so it means
  // something only when at least one line was read.
  bool all_allowed = true;
  for (const auto& [fs, allowed] : trim) {
    by_fs[fs] = allowed;
    all_allowed = all_allowed && allowed;
  }
  // Left out when nothing was read, so that an unknown state is not shown as enabled or disabled;
  // `trim_error` appears in its place.
  if (!trim.empty()) out["trim_enabled"] = all_allowed;
  out["trim_by_filesystem"] = by_fs;
  if (trim.empty()) out["trim_error"] = kTrimUnreadable;
  out["drives"] = disk_health();
  return out;
}

std::optional<std::vector<std::string>> StorageModule::option_keys() const {
  std::vector<std::string> keys = {"run_trim", "fixed_pagefile", "pagefile_drive", "pagefile_size_mb",
                                   "disable_prefetch"};
  // Taken from the step table, so a new file-system step is listed without a second edit. The keys
  // above are read by hand in `apply` and `fixed_pagefile` and must be kept in step with them.
  for (const FsStep& s : kFsSteps) keys.push_back(s.option);
  return keys;
}

void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<StorageModule>()); }

}  // namespace tavrin::optimize::storage
