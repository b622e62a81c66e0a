/*
 * Applies, reports and restores processor settings: the timer request, registry values and boot
 * elements. Apply runs the chosen options in turn, gathers their result lines and folds the
 * results into one ok flag. Registry writes are journaled under this module's owner and boot
 * changes under that of boot_elements, while the timer request is held by timer_resolution, so
 * restore has to go through all three. Status and the RyzenAdj check only read, and they report
 * what could not be read as null or with a reason.
 */
#include "optimize/cpu_module.h"

#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "core/elevation.h"
#include "core/json_values.h"
#include "core/requirement.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/monitoring.h"
#include "optimize/all_modules.h"
#include "optimize/boot_elements.h"
#include "optimize/timer_resolution.h"
#include "optimize/tools_manager.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::optimize::cpu_module {

namespace {

namespace cj = core::change_journal;
namespace gm = core::requirement;
namespace pf = platform;
namespace tr = timer_resolution;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;
constexpr const char* kCpuKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// Reduces a write outcome to the state that line() can tag. An outcome that fits none of the three
// tests ends as unavailable, and the caller passes the reason text on separately.
gm::State write_state(const core::WriteOutcome& out) {
  if (out.applied()) return gm::State::can_run;
  if (out.access_denied()) return gm::State::needs_admin;
  if (out.unverifiable()) return gm::State::unknown;
  return gm::State::unavailable;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

std::string win_error(pf::WinError code) { return "[WinError " + std::to_string(code) + "]"; }

// A journaled boot change; a journal that cannot be made leaves the element untouched.
boot_elements::BcdAnswer boot_change(const std::vector<std::string>& args, const std::string& action) {
  // Catching here turns a journal failure into an ordinary answer, so apply can print its line and
  // go on with the remaining options.
  try {
    return boot_elements::bcdedit(args, action);
  } catch (const std::exception& e) {
    return {gm::State::unavailable,
            core::tagged(core::Outcome::record_unavailable, cj::record_unavailable(e.what()))};
  }
}

// The reason is filled in on success too, so callers must test value for null to learn whether the
// read worked.
struct PriorityRead {
  Json value = nullptr;
  std::string reason;
};

PriorityRead read_priority() {
  auto& reg = pf::registry();
  auto key = reg.open_key(HKLM, PRIORITY_CONTROL_KEY, pf::reg::key_query_value);
  if (!key.ok()) {
    // An absent key gets its own wording, because a setting that was never made differs from a
    // read that failed. The value query below draws the same distinction.
    if (pf::err::not_found(key.error)) return {nullptr, "the PriorityControl key does not exist"};
    return {nullptr, "the PriorityControl key could not be opened: " + win_error(key.error)};
  }
  auto value = reg.query_value(key.value, "Win32PrioritySeparation");
  if (!value.ok()) {
    if (pf::err::not_found(value.error)) return {nullptr, "Win32PrioritySeparation is not set"};
    return {nullptr, "Win32PrioritySeparation could not be read: " + win_error(value.error)};
  }
  core::RegistryValue decoded = core::decode_registry_value(value.value);
  // This check has to come before the std::get calls below, which throw when the storage holds
  // another type. Text or binary data is reported by its kind instead.
  if (!decoded.is_integer())
    return {nullptr,
            std::string("Win32PrioritySeparation could not be read: it holds ") + decoded.kind_name()};
  const auto& st = decoded.storage();
  Json number = std::holds_alternative<std::int64_t>(st) ? Json(std::get<std::int64_t>(st))
                                                         : Json(std::get<std::uint64_t>(st));
  return {number, "read from the registry"};
}

// The processor identification: the CPUID vendor string the registry keeps,
// else the marketing name.
std::optional<std::string> processor_identification() {
  // The order is a preference: the first name that holds non-empty text wins, and a missing,
  // non-text or empty value falls through to the next.
  for (const char* name : {"VendorIdentifier", "ProcessorNameString"}) {
    core::RegistryRead r = core::read_registry_tristate(HKLM, kCpuKey, name);
    if (r.state == core::READ_VALUE && r.value.is_text() && !r.value.text().empty()) return r.value.text();
  }
  return std::nullopt;
}

// OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION
constexpr std::uint32_t kOwnerAndDacl = 0x1 | 0x4;

// The folder above `path`, "" above a drive root.
std::string parent_level(const std::string& path) {
  const auto cut = path.find_last_of('\\');
  if (cut == std::string::npos || path.size() <= 3) return {};
  // A cut at index 2 or lower keeps the backslash, because "C:" alone would mean the current
  // folder of that drive. "C:\tools\x.exe" gives "C:\tools", then "C:\", and then the length test
  // above returns "", which ends a loop that climbs the path.
  return cut <= 2 ? path.substr(0, 3) : path.substr(0, cut);
}

// A path whose attributes cannot be read counts as no file, just like a folder.
bool is_file(const std::string& path) {
  auto attrs = pf::files().get_file_attributes(path);
  return attrs.ok() && !(attrs.value.attributes & pf::file_attr::directory);
}

}  // namespace

// The owner and set_registry_verified share this one catalog, so writing and restoring work from
// the same locations. A new registry target belongs here before apply writes it.
const cj::RegistryCatalog& cpu_targets() {
  static const cj::RegistryCatalog catalog = {
      {"priority", {HKLM, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation"}},
      {"global_timer", {HKLM, SESSION_MANAGER_KEY, "GlobalTimerResolutionRequests"}},
      {"throttle_attribute", {HKLM, THROTTLE_KEY, "Attributes"}},
  };
  return catalog;
}

cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      kOwner, [] { return cj::registry_resources(cpu_targets()); },
      // Game mode's runtime owner asks for the same system-wide timer flag while a
      // game runs; one owner holds it at a time, so neither restore puts back a
      // value the other wrote since.
      cj::OwnerOptions()
          .with_catalog(cpu_targets())
          .keep_empty_operation()
          .shares("global_timer", "game_runtime", "timer_global"));
  return o;
}

std::string line(gm::State state, std::string_view label, std::string_view reason) {
  std::string s = core::tagged(gm::outcome_of(state), label);
  if (!reason.empty() && state != gm::State::can_run) s += " \u2014 " + std::string(reason);
  return s;
}

std::string CPUModule::name() const { return "CPU Optimization"; }
std::string CPUModule::description() const {
  return "Timer resolution, priority, scheduler, Ryzen/Intel optimizations";
}
std::string CPUModule::icon() const { return ""; }

core::WriteOutcome CPUModule::set_registry_verified(pf::RootKey hive, const std::string& path,
                                                    const std::string& name, const core::RegistryValue& value,
                                                    std::uint32_t reg_type) {
  return cj::owned_registry_write(kOwner, cpu_targets(), hive, path, name, value, reg_type);
}

// Both refusals come before the first change. After them the options are independent: one that
// fails neither stops the later ones nor undoes the earlier ones.
core::StepReport CPUModule::apply(const Json& raw) {
  core::AdminCheck admin = core::require_admin("Applying CPU optimizations");
  if (!admin.ok) return core::StepReport::line(core::Outcome::needs_admin, admin.message, false);
  if (!raw.is_null() && !raw.is_object())
    return core::StepReport::line(core::Outcome::failed, "CPU settings must be an object.", false);
  // Null settings become an empty object, so each option falls back to the default given in its
  // setting_on call: the timer, throttle and priority options on, the other three off.
  const Json settings = raw.is_object() ? raw : Json::object();

  std::vector<std::string> lines;
  bool timer_good = true;
  bool optional_good = true;
  bool needs_admin = false;

  if (core::setting_on(settings, "timer_resolution", true)) {
    tr::TimerResult t = tr::set_timer_resolution(kTimerRequest);
    lines.push_back(line(t.process_timer, "High-Res Timer (600\u00b5s, Win11 compatible)", t.reason));
    // The process request sets the first verdict and the system-wide flag can only lower it. With
    // the request at can_run, an unavailable flag leaves timer_good true, while a flag that needs
    // administrator rights makes it false and also sets needs_admin.
    timer_good = t.process_timer == gm::State::can_run;
    if (t.global_key) {
      lines.push_back(line(t.global_key->state, "System-wide timer flag", t.global_key->reason));
      if (t.global_key->outcome == core::Outcome::needs_admin) needs_admin = true;
      // A flag this Windows build does not have is nothing to do, and its
      // line says so; any other end but applied is the timer's failure.
      if (t.global_key->outcome != core::Outcome::applied &&
          t.global_key->outcome != core::Outcome::unavailable)
        timer_good = false;
    }
  }

  std::vector<core::WriteOutcome> writes;
  if (core::setting_on(settings, "disable_throttle", true)) {
    core::WriteOutcome out = set_registry_verified(HKLM, THROTTLE_KEY, "Attributes", 2);
    // The line must be built before out is moved into writes, since it reads the outcome's state
    // and reason.
    lines.push_back(line(write_state(out), "Expose CPU throttle control", out.reason));
    writes.push_back(std::move(out));
  }
  if (core::setting_on(settings, "win32_priority", true)) {
    core::WriteOutcome out =
        set_registry_verified(HKLM, PRIORITY_CONTROL_KEY, "Win32PrioritySeparation", WIN32_PRIORITY_GAME);
    lines.push_back(line(write_state(out), "Win32 Priority (foreground boost)", out.reason));
    writes.push_back(std::move(out));
  }
  if (core::setting_on(settings, "disable_dynamic_tick", false)) {
    auto a = boot_change({"/set", "disabledynamictick", "yes"}, "Disable dynamic tick");
    lines.push_back(line(a.state, "Disable Dynamic Tick (needs reboot)", a.reason));
    // The check at the top does not settle this: a single boot change can still answer
    // needs_admin, and that has to reach the hint and the final verdict.
    if (a.state == gm::State::needs_admin) needs_admin = true;
    if (a.state != gm::State::can_run) optional_good = false;
  }
  if (core::setting_on(settings, "disable_hpet", false)) {
    auto clock = boot_change({"/deletevalue", "useplatformclock"}, "Remove useplatformclock");
    // The second change is tried even when the first failed. The main line shows only the state of
    // useplatformtick, and a failed removal of useplatformclock follows as an indented note, so
    // that line can look successful while ok ends up false.
    auto tick = boot_change({"/set", "useplatformtick", "yes"}, "Enable useplatformtick");
    lines.push_back(line(tick.state, "HPET settings (needs reboot)", tick.reason));
    if (clock.state != gm::State::can_run) lines.push_back("    (useplatformclock: " + clock.reason + ")");
    if (clock.state == gm::State::needs_admin || tick.state == gm::State::needs_admin) needs_admin = true;
    if (clock.state != gm::State::can_run || tick.state != gm::State::can_run) optional_good = false;
  }
  if (core::setting_on(settings, "ryzenadj", false)) {
    // Asking for this option makes the whole report not ok, even when every other step succeeded,
    // because nothing is run for it.
    optional_good = false;
    lines.push_back(core::tagged(core::Outcome::unavailable,
                                 "RyzenAdj tuning requires a verified device-specific capture and restore "
                                 "path; no hardware change was made"));
  }

  // The summary covers only the registry writes collected above. Timer and boot results reach the
  // verdict through the flags.
  core::WriteSummary summary = core::summarize_writes(writes, "CPU registry optimizations");
  if (needs_admin || summary.needs_elevation) lines.push_back(std::string(gm::NEEDS_ADMIN_HINT));
  // A false result does not mean that nothing changed: steps that succeeded stay in place until
  // restore.
  const bool ok =
      timer_good && optional_good && !needs_admin && summary.rejected == 0 && summary.unverifiable == 0;
  return {ok, join_lines(lines)};
}

// These names must match the keys that apply looks up; an option added there has to be added here
// too.
std::optional<std::vector<std::string>> CPUModule::option_keys() const {
  return std::vector<std::string>{"timer_resolution",     "disable_throttle", "win32_priority",
                                  "disable_dynamic_tick", "disable_hpet",     "ryzenadj"};
}

core::StepReport CPUModule::restore(const Json& settings) {
  // A recovery store that cannot be opened (as in an unelevated process) is
  // answered by each journal: nothing was restored, and the caller is told so.
  std::optional<std::string> operation = core::operation_of(settings, false);
  core::StepReport cpu = owner().restore(std::nullopt, operation);
  core::StepReport bcd = boot_elements::owner().restore(std::nullopt, operation);
  // Each part stores its result before the verdicts are combined, so a failed registry restore
  // does not keep the boot restore or the timer release from being tried.
  const bool released = tr::clear_timer_resolution(operation);
  return {cpu.ok && bcd.ok && released,
          cpu.message + "\n" + bcd.message + "\n" +
              (released ? core::tagged(core::Outcome::applied, kTimerReleased)
                        : core::tagged(core::Outcome::failed, kTimerNotReleased))};
}

Json CPUModule::status() {
  Json s = Json::object();
  try {
    auto cores = observe::platform_physical_cores();
    s["cores"] = cores ? Json(*cores) : Json(nullptr);
  } catch (const std::exception&) {
    s["cores"] = nullptr;
  }
  const std::uint32_t threads = pf::system().get_active_processor_count();
  // A count of zero is treated as a failed read and shown as null.
  s["threads"] = threads ? Json(threads) : Json(nullptr);
  auto power = pf::system().processor_power_information();
  // An empty list has to be ruled out as well, because front() on it is undefined. The frequencies
  // come from the first processor entry alone, and both branches set the same three keys.
  if (power.ok() && !power.value.empty()) {
    s["freq_mhz"] = power.value.front().current_mhz;
    s["max_freq_mhz"] = power.value.front().max_mhz ? Json(power.value.front().max_mhz) : Json(nullptr);
    s["freq_reason"] = "";
  } else {
    s["freq_mhz"] = nullptr;
    s["max_freq_mhz"] = nullptr;
    s["freq_reason"] = "the processor frequency could not be read" +
                       (power.ok() ? std::string(": no processor answered") : ": " + win_error(power.error));
  }
  PriorityRead p = read_priority();
  s["win32_priority_sep"] = p.value;
  s["win32_priority_reason"] = p.reason;
  // This has three answers: null when the value could not be read, true for 38, false for another
  // number. The JSON library compares signed and unsigned integers by value, so the stored
  // number's type does not matter.
  s["priority_optimized"] = p.value.is_null() ? Json(nullptr) : Json(p.value == Json(WIN32_PRIORITY_GAME));
  s["cpu_vendor"] = cpu_vendor();
  s["elevated"] = core::is_admin();
  return s;
}

core::StepReport CPUModule::trim_background_ram() {
  const int count = gm::trim_working_sets();
  // Finding nothing to trim is a success, reported without an outcome tag.
  if (count <= 0) return {true, "No eligible background working sets were changed."};
  return core::StepReport::line(core::Outcome::applied,
                                "Trimmed working sets of " + std::to_string(count) + " background processes",
                                true);
}

std::string CPUModule::cpu_vendor() {
  try {
    auto id = processor_identification();
    if (!id) return "Unknown";
    // Lowercasing first lets one short search match either source: "GenuineIntel" becomes
    // "genuineintel", which contains "intel". Other vendors, a missing identification and an
    // exception all end as "Unknown".
    const std::string low = core::text::lower(*id);
    if (low.find("amd") != std::string::npos || low.find("authenticamd") != std::string::npos) return "AMD";
    if (low.find("intel") != std::string::npos || low.find("genuineintel") != std::string::npos)
      return "Intel";
  } catch (const std::exception&) {
  }
  return "Unknown";
}

// Prefers the path recorded by the tools manager and falls back to the default on a missing, empty
// or failed lookup. The file's existence is not checked here; ryzenadj_availability does that.
std::string CPUModule::ryzenadj_path() {
  try {
    if (const tools_manager::ExternalTool* t = tools_manager::find_tool("ryzenadj");
        t && t->exe && !t->exe->empty())
      return *t->exe;
  } catch (const std::exception&) {
  }
  return kDefaultRyzenAdj;
}

// The checks run from vendor to file, permissions and elevation, and the first that fails decides
// the answer. needs_admin is therefore reported only when elevation is the one thing left. Nothing
// is launched.
Json CPUModule::ryzenadj_availability() {
  const std::string path = ryzenadj_path();
  const std::string vendor = cpu_vendor();
  auto answer = [&](gm::State state, const std::string& reason) {
    return Json{
        {"tool", "RyzenAdj"}, {"path", path}, {"vendor", vendor}, {"state", state}, {"reason", reason}};
  };
  if (vendor != "AMD")
    return answer(gm::State::unavailable,
                  "RyzenAdj only applies to AMD Ryzen processors; this machine's CPU vendor is " + vendor);
  if (!is_file(path))
    return answer(gm::State::unavailable, "RyzenAdj is not installed \u2014 no file at " + path);
  std::optional<std::vector<std::string>> writers;
  try {
    // A descriptor that cannot be read on the file or a folder above it is
    // an error of the check itself, not a finding about the location.
    for (std::string level = path; !level.empty(); level = parent_level(level)) {
      auto sd = pf::files().get_file_security(level, kOwnerAndDacl);
      // The throw is caught just below and becomes the state unknown, with the failing level and
      // its error code in the reason. For the default path the levels are the file,
      // "C:\tools\RyzenAdj", "C:\tools" and "C:\".
      if (!sd.ok()) throw std::runtime_error(level + ": " + win_error(sd.error));
    }
    writers = core::winexec::untrusted_writers(path);
  } catch (const std::exception& e) {
    return answer(gm::State::unknown, "the permissions on " + path + " could not be checked: " + e.what());
  }
  // An absent result means the writers could not be determined and is refused like a non-empty
  // list; only a present, empty list passes.
  if (!writers || !writers->empty()) {
    std::string detail;
    if (writers && !writers->empty()) {
      detail = "it can be replaced by: ";
      // The text names at most three writers to stay short. The full list goes into
      // untrusted_writers below, where null marks an undetermined result.
      for (std::size_t i = 0; i < writers->size() && i < 3; ++i) detail += (i ? "; " : "") + (*writers)[i];
    } else {
      detail = "its permissions could not be verified, and an unverifiable path is treated as unsafe";
    }
    Json j =
        answer(gm::State::unavailable,
               "RyzenAdj is installed at " + path +
                   ", but that location is not administrator-controlled, so Tavrin refuses to launch it "
                   "with elevated rights \u2014 " +
                   detail +
                   ". This is a deliberate safety refusal, not a missing file. Reinstall RyzenAdj under a "
                   "directory only administrators can write to (for example Program Files).");
    j["untrusted_writers"] = writers ? Json(*writers) : Json(nullptr);
    return j;
  }
  if (!core::is_admin())
    return answer(
        gm::State::needs_admin,
        "RyzenAdj is installed and trusted, but it programs the CPU through a kernel driver and cannot "
        "run without administrator rights");
  return answer(gm::State::can_run, "RyzenAdj is installed, trusted and runnable");
}

void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<CPUModule>()); }

}  // namespace tavrin::optimize::cpu_module
