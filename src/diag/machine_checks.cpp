/*
 * Judges the state of the PC, one subject per check: disk, memory, heat, power, GPU driver, other
 * optimizers, changed settings, anti-cheat, services and vendor software. In most pairs a check_
 * function reads the system and an assess_ function turns the reading into a verdict without
 * reading anything itself. A result made with ok and no findings means the subject was judged and
 * nothing was found, while unavailable means it could not be judged, and a reading that fails must
 * end there. Exceptions from the readers are caught in the check_ functions and become the reason
 * text. The last two checks collect findings from their own scanners and finish through
 * advice_record.
 */
#include "diag/machine_checks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "core/number_format.h"
#include "core/paths.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "diag/laptop_power.h"
#include "diag/oem_software.h"
#include "game/game_runtimes.h"
#include "observe/anticheat.h"
#include "observe/hardware_sensors.h"
#include "optimize/device_apps.h"
#include "optimize/power_module.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag {

namespace pf = platform;
namespace nf = core::number_format;
namespace od = optimize::optimizer_detect;
namespace ts = optimize::tweak_scan;

namespace {

// Figures are rounded before they meet a threshold, so a verdict and the number printed beside it
// cannot disagree.
double one_decimal(double v) { return nf::round_half_even(v, 1); }
// A one-decimal figure as it is written in a text: "1.9", "15.0".
std::string figure(double v) { return nf::shortest(one_decimal(v)); }
std::string or_not_reported(const std::optional<std::string>& v) { return v ? *v : NOT_REPORTED; }
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::string joined(const std::vector<std::string>& items, std::string_view by) {
  std::string out;
  for (const std::string& s : items) {
    // The separator depends on the text so far, not on the position, so a leading empty item adds
    // no stray separator.
    if (!out.empty()) out += by;
    out += s;
  }
  return out;
}

// Disk sizes use decimal gigabytes, as drives are sold; memory uses the binary unit below. 16 GiB
// of RAM is about 17.18e9 bytes, yet must read as 16.0.
constexpr double kBytesPerGb = 1e9;
constexpr double kBytesPerGib = 1024.0 * 1024.0 * 1024.0;

// A check that reads its subject and hands the reading to its assessment; a
// read or an assessment that raises makes the check unavailable, its reason
// `why` followed by the error.
template <typename Assessed>
DiagnosticCheckResult assessed_or_unavailable(std::string_view id, std::string_view why, Assessed assessed) {
  // The callable does both the reading and the assessing, so an exception from either is caught
  // here. The checks using it need no try of their own.
  try {
    return assessed();
  } catch (...) {
    return unavailable(id, std::string(why) + error_of(std::current_exception()));
  }
}

}  // namespace

// ---- disk_space ------------------------------------------------------------------------

DiagnosticCheckResult assess_disk_space(const std::string& drive, std::uint64_t total, std::uint64_t free) {
  constexpr std::string_view id = "disk_space";
  // Without a size there is no percentage; the division below would be by zero.
  if (total == 0) return unavailable(id, "disk usage not measurable: the volume reports no size");
  // The clamp keeps the unsigned subtraction from wrapping if free exceeds total. With 500 GB in
  // total and 40 GB free, 460 are used: 92.0 percent.
  const double used_pct = one_decimal(static_cast<double>(total - std::min(free, total)) * 100.0 / total);
  const double free_gb = one_decimal(static_cast<double>(free) / kBytesPerGb);
  // Taken from the rounded used share, so the two add up to 100: 92.0 used gives 8.0 free. The
  // second rounding removes what binary subtraction leaves behind.
  const double free_pct = one_decimal(100.0 - used_pct);
  Json detail = {{"drive", drive}, {"free_gb", free_gb}, {"free_pct", free_pct}};
  std::string slug, severity;
  double confidence = 0.0;
  // The absolute floor comes first, so a drive under DISK_CRITICAL_GB is serious whatever its
  // percentage. Above it, either a low share or a low amount is enough for the warning.
  if (free_gb < DISK_CRITICAL_GB) {
    slug = "critically_low", severity = "serious", confidence = 0.95;
  } else if (free_pct < DISK_LOW_PCT || free_gb < DISK_LOW_GB) {
    slug = "low", severity = "warning", confidence = 0.85;
  } else {
    // A healthy drive still returns its detail, so the figures can be shown without a finding.
    return ok(id, {}, std::move(detail));
  }
  FindingRequest f =
      request(id, slug,
              "Free disk space on " + drive + " is down to " + figure(free_gb) + " GB (" + figure(free_pct) +
                  "%): a nearly full drive slows the whole system and can break saves.");
  f.evidence = {drive + " free: " + figure(free_gb) + " GB of " + figure(total / kBytesPerGb) + " GB (" +
                figure(free_pct) + "%)"};
  f.probable_cause = "Games, recordings, or temp files have filled the drive.";
  f.severity = severity;
  f.confidence = confidence;
  f.repair_steps = {"Open the Cleaning panel and run Clean Now to clear temp/cache junk.",
                    "Uninstall unused games/apps or move them to another drive.", "Empty the Recycle Bin."};
  f.verification = "Re-run this diagnostic: free space should be above the warning threshold.";
  return ok(id, {finding(f)}, std::move(detail));
}

DiagnosticCheckResult check_disk_space() {
  constexpr std::string_view id = "disk_space";
  try {
    const std::string data = core::paths::data_dir();
    // The drive judged is the one that holds the program's data folder, which need not be the one
    // Windows is on.
    const char letter = pf::winpath::drive_letter(data);
    // A path without a drive letter cannot be turned into the root path that the size query is
    // given below.
    if (letter == '\0') return unavailable(id, "disk usage not measurable: the data folder has no drive");
    const std::string drive = std::string(1, letter) + ":\\";
    auto space = pf::system().get_disk_free_space_ex(drive);
    // A refused query is reported with its Windows error; passing on its zeroed or stale figures
    // would look like a real reading.
    if (!space.ok()) return unavailable(id, "disk usage not measurable: " + win_error_text(space.error));
    return assess_disk_space(drive, space.value.total_bytes, space.value.total_free_bytes);
  } catch (...) {
    return unavailable(id, "disk usage not measurable: " + error_of(std::current_exception()));
  }
}

// ---- memory ----------------------------------------------------------------------------

DiagnosticCheckResult assess_memory(std::uint64_t total, std::uint64_t available) {
  constexpr std::string_view id = "memory";
  if (total == 0) return unavailable(id, "memory pressure not measurable: the system reports no memory");
  // Clamped for the same reason as the disk figure: available above total would wrap to a huge
  // unsigned number.
  const std::uint64_t used = total - std::min(available, total);
  // With 16 GiB in total and 2 GiB available, 14 are used, which gives 87.5.
  const double pct = one_decimal(static_cast<double>(used) * 100.0 / total);
  Json detail = {{"total_gb", one_decimal(total / kBytesPerGib)}, {"percent_used", pct}};
  std::string slug, severity;
  double confidence = 0.0;
  // The higher threshold is tested first; in the other order a reading above both would stop at
  // the milder warning.
  if (pct >= MEMORY_EXHAUSTED_PCT) {
    slug = "exhausted", severity = "serious", confidence = 0.9;
  } else if (pct >= MEMORY_HIGH_PCT) {
    slug = "high", severity = "warning", confidence = 0.8;
  } else {
    return ok(id, {}, std::move(detail));
  }
  // The texts show a whole percentage, while the thresholds and the detail record use the
  // one-decimal figure.
  const std::string whole = nf::fixed(pct, 0);
  FindingRequest f =
      request(id, slug, "RAM is " + whole + "% used right now: the system is paging and games will stutter.");
  f.evidence = {nf::fixed(used / kBytesPerGib, 1) + " GB used of " + nf::fixed(total / kBytesPerGib, 1) +
                " GB (" + whole + "%)"};
  f.probable_cause = "Too many background apps for the installed RAM, or a single app leaking memory.";
  f.severity = severity;
  f.confidence = confidence;
  f.repair_steps = {"Close browsers/launchers you are not using (check Task Manager's Memory column).",
                    "Close unneeded apps and review memory use before starting a game.",
                    "If this is constant, more RAM is the real fix."};
  f.verification = "Re-run this diagnostic (or watch the dashboard RAM gauge): usage should sit below 85%.";
  return ok(id, {finding(f)}, std::move(detail));
}

DiagnosticCheckResult check_memory_pressure() {
  constexpr std::string_view id = "memory";
  try {
    auto status = pf::system().global_memory_status_ex();
    // Checked before status.value is used, so a failed call is reported by its error and not as a
    // machine without memory.
    if (!status.ok())
      return unavailable(id, "memory pressure not measurable: " + win_error_text(status.error));
    return assess_memory(status.value.total_phys, status.value.avail_phys);
  } catch (...) {
    return unavailable(id, "memory pressure not measurable: " + error_of(std::current_exception()));
  }
}

// ---- thermal ---------------------------------------------------------------------------

DiagnosticCheckResult assess_thermal(std::optional<double> celsius) {
  constexpr std::string_view id = "thermal";
  // NaN has to be caught here: it fails both comparisons below and would come out as a cool,
  // healthy CPU.
  if (!celsius || !std::isfinite(*celsius))
    return unavailable(
        id,
        "no CPU temperature sensor is exposed on this machine (ACPI thermal zone absent or WMI "
        "namespace missing): thermal state cannot be assessed");
  // Used unrounded, both for the thresholds and in the detail record.
  const double t = *celsius;
  Json detail = {{"cpu_temp_c", t}};
  std::string slug, severity;
  double confidence = 0.0;
  // Overheating is tested before hot, since a temperature above both limits should get the serious
  // verdict.
  if (t >= THERMAL_OVERHEATING_C) {
    slug = "overheating", severity = "serious", confidence = 0.85;
  } else if (t >= THERMAL_HOT_C) {
    slug = "hot", severity = "warning", confidence = 0.75;
  } else {
    return ok(id, {}, std::move(detail));
  }
  const std::string temp = nf::shortest(t);
  FindingRequest f = request(
      id, slug,
      "CPU is running at " + temp + "\u00b0C: at this temperature it throttles, which costs sustained FPS.");
  f.evidence = {"CPU package temperature: " + temp + "\u00b0C"};
  f.probable_cause = "Dust buildup, failing fan/pump, dried thermal paste, or blocked case airflow.";
  f.severity = severity;
  f.confidence = confidence;
  f.repair_steps = {"Check that all case/CPU fans spin and intakes are not blocked.",
                    "Blow the dust out of heatsinks and filters.",
                    "If it persists, re-paste the CPU cooler."};
  f.verification = "Re-run this diagnostic at idle: CPU temperature should read below 85\u00b0C.";
  f.disruption_warning = "Cleaning/repasting means powering the PC off and opening the case.";
  f.recovery_instructions = "No software state is involved: power back on when reassembled.";
  return ok(id, {finding(f)}, std::move(detail));
}

DiagnosticCheckResult check_thermal() {
  // A missing sensor and a failing read end differently. An empty reading gets assess_thermal's
  // own explanation, while an exception gets the prefix given here plus its error text.
  return assessed_or_unavailable("thermal", "thermal sensors not readable: ", [] {
    return assess_thermal(observe::hardware_sensors::read_cpu_temp());
  });
}

// ---- power_plan ------------------------------------------------------------------------

DiagnosticCheckResult assess_power_plan(const std::optional<std::string>& guid) {
  constexpr std::string_view id = "power_plan";
  // An absent value and a blank one both become an empty string, so a single test covers them.
  // Trimming and lower-casing make the GUID comparable with the table.
  const std::string lowered = guid ? core::text::lower(core::text::trim(*guid)) : std::string();
  if (lowered.empty())
    return unavailable(id,
                       "ActivePowerScheme registry value is absent: the active plan cannot be determined");
  // Stays in place when no known plan matches, so a plan made by the user or a vendor is reported
  // as custom and raises no finding.
  std::string plan = CUSTOM_PLAN;
  // Both sides are lowered, because hexadecimal letters in a GUID may be written in either case.
  for (const optimize::power_module::PowerPlan& p : optimize::power_module::POWER_PLANS())
    if (core::text::lower(p.guid) == lowered) plan = p.key;
  Json detail = {{"active_plan", plan}, {"guid", lowered}};
  // Power saver is the single plan that counts as a problem; the others just go into the detail
  // record.
  if (plan != "power_saver") return ok(id, {}, std::move(detail));
  FindingRequest f =
      request(id, "power_saver_active",
              "The Power Saver plan is active: the CPU is deliberately kept slow, which directly costs FPS.");
  f.evidence = {"ActivePowerScheme GUID: " + lowered + " (Power Saver)"};
  f.probable_cause = "Windows battery saver, an OEM utility, or a manual change selected Power Saver.";
  f.severity = "warning";
  f.confidence = 0.9;
  // Marked as needing administrator rights, unlike the power mode findings from laptop_power.
  f.admin_required = true;
  f.repair_steps = {
      "Open Tavrin's Power section and apply the performance plan (or Settings > System > Power > Best "
      "performance)."};
  f.verification = "Re-run this diagnostic: the active plan should no longer be power_saver.";
  f.disruption_warning = "A performance plan raises idle power draw (relevant on laptops on battery).";
  f.recovery_instructions = "Switch back to Balanced in Windows power settings at any time.";
  return ok(id, {finding(f)}, std::move(detail));
}

DiagnosticCheckResult check_power_plan() {
  try {
    const core::RegistryValue v = core::get_registry(
        pf::RootKey::local_machine, optimize::power_module::POWER_SCHEMES_KEY, ACTIVE_SCHEME_VALUE);
    // A missing or non-text value is passed on as nothing, so the wording for "no plan found"
    // stays in assess_power_plan.
    return assess_power_plan(v.is_text() ? std::optional<std::string>(v.text()) : std::nullopt);
  } catch (...) {
    return unavailable("power_plan",
                       "active power scheme not readable: " + error_of(std::current_exception()));
  }
}

// ---- laptop_power ----------------------------------------------------------------------

DiagnosticCheckResult check_laptop_power() {
  namespace lp = laptop_power;
  constexpr std::string_view id = "laptop_power";
  lp::PowerStatus status;
  try {
    // Has its own try because read_power_status throws, whereas the mode and maker readers below
    // return their failures.
    status = lp::read_power_status();
  } catch (...) {
    return unavailable(id, "power status not readable: " + error_of(std::current_exception()));
  }
  // Both facts are required: without them the check could neither tell a laptop from a desktop nor
  // name the power source. Past this point the optional can be dereferenced. Returning here also
  // skips the wait for the power mode.
  if (!status.battery_present || !status.ac_online)
    return unavailable(id, "Windows did not report the battery or AC power state.");
  // May wait up to the default timeout of 1.5 seconds. A missing mode does not stop the check; the
  // findings that depend on battery and AC are still made.
  const lp::ModeReading mode = lp::read_effective_mode();
  std::optional<std::string> maker;
  // The maker matters to the laptop-only finding, so a desktop skips the WMI query and has null
  // for the manufacturer in its detail.
  if (*status.battery_present) maker = lp::read_manufacturer();
  lp::Assessment a = lp::assess(status, mode.mode, maker);
  // assess receives only the mode, not the reason it is missing, so the reason is added here.
  if (!mode.mode) a.detail["power_mode_reason"] = mode.reason;
  std::vector<Json> findings;
  for (FindingRequest& spec : a.specs) {
    // assess leaves check_id empty; it has to be set before finding() turns the request into a
    // record.
    spec.check_id = std::string(id);
    findings.push_back(finding(spec));
  }
  return ok(id, std::move(findings), std::move(a.detail));
}

// ---- gpu_driver ------------------------------------------------------------------------

DiagnosticCheckResult assess_gpu_driver(const gpu::gpu_driver::DriverStatus& s) {
  constexpr std::string_view id = "gpu_driver";
  // Built before the state is looked at, so the unavailable result below can carry the versions
  // too.
  Json detail = {{"vendor", s.vendor},
                 {"gpu", s.gpu},
                 {"current", or_null(s.current)},
                 {"latest", or_null(s.latest)},
                 {"state", s.state}};
  if (s.state == "up_to_date") return ok(id, {}, std::move(detail));
  // A state other than the two known ones counts as not verifiable. A new or failed state
  // therefore cannot pass as up to date.
  if (s.state != "update_available") {
    // An empty note would leave empty brackets in the message.
    const std::string note = s.note.empty() ? std::string("no vendor source reachable") : s.note;
    return unavailable(id,
                       "latest-driver version not verifiable right now (" + note +
                           "): check manually via the official vendor page",
                       std::move(detail));
  }
  // Either version may be missing; or_not_reported fills the gap so that the sentence still reads.
  FindingRequest f = request(id, "update_available",
                             "A newer GPU driver (" + or_not_reported(s.latest) +
                                 ") is available; the installed one is " + or_not_reported(s.current) + ".");
  f.evidence = {"vendor: " + s.vendor + " | gpu: " + s.gpu + " | installed: " + or_not_reported(s.current) +
                " | latest: " + or_not_reported(s.latest) + " | source: " + or_not_reported(s.source)};
  f.probable_cause = "Vendors ship driver updates faster than most machines pick them up.";
  // Information only: a newer driver on offer does not show that the installed one is faulty.
  f.severity = "info";
  f.confidence = 0.8;
  f.admin_required = true;
  f.repair_steps = {
      "Open the official download from Tavrin's driver panel (or the vendor page) and run the installer "
      "yourself."};
  f.verification = "Re-run this diagnostic: the driver check should report up to date.";
  f.disruption_warning =
      "A driver install blanks the screen briefly and may ask for a reboot; close games first.";
  f.recovery_instructions =
      "If the new driver misbehaves, roll back in Device Manager > display adapter > Driver > Roll Back "
      "Driver.";
  return ok(id, {finding(f)}, std::move(detail));
}

DiagnosticCheckResult check_gpu_driver() {
  // driver_status runs inside the wrapper, so an exception from it makes the check unavailable
  // instead of reaching the caller.
  return assessed_or_unavailable("gpu_driver", "driver status not determinable: ", [] {
    return assess_gpu_driver(gpu::gpu_driver::driver_status());
  });
}

// ---- optimizer_conflicts ---------------------------------------------------------------

DiagnosticCheckResult assess_optimizers(const std::vector<od::OptimizerDetection>& found) {
  constexpr std::string_view id = "optimizer_conflicts";
  std::vector<Json> findings;
  Json idle = Json::array();
  for (const od::OptimizerDetection& d : found) {
    // A tool that is installed but idle gets no finding; its name is listed in the detail record.
    if (!d.running) {
      idle.push_back(d.name);
      continue;
    }
    // Becomes the tail of the finding's slug, so an empty id would leave "running." with nothing
    // after it. Such a tool gets "running.unknown".
    const std::string tool_id = d.id.empty() ? std::string("unknown") : d.id;
    const std::string area = d.category.empty() ? std::string("optimizer") : d.category;
    FindingRequest f =
        request(id, "running." + tool_id, d.name + " is running alongside Tavrin: " + area + " overlap.");
    f.evidence = d.signals;
    // Added only when there is text, so the evidence has no blank entry.
    if (!d.conflict.empty()) f.evidence.push_back(d.conflict);
    f.probable_cause =
        "Both tools manage the same performance surface, so they can undo or fight each other's "
        "changes.";
    // Persistence alone decides the severity; how sure the detection is goes into the confidence
    // below.
    f.severity = d.persistent ? "warning" : "info";
    // Turns the detector's word into a number: "high" is 0.85, "medium" 0.55, and any other word,
    // an empty one included, 0.3.
    f.confidence = d.confidence == "high" ? 0.85 : d.confidence == "medium" ? 0.55 : 0.3;
    f.repair_steps = {
        "Decide which tool manages performance: if Tavrin, close " + d.name + " and disable its autostart.",
        "Re-run Optimize so Tavrin can reconcile any leftover values."};
    f.verification = "Re-run this diagnostic: the running-optimizer finding should be gone.";
    f.disruption_warning =
        "Closing " + d.name + " removes whatever boosts/limits it was applying mid-session.";
    f.recovery_instructions = "Start " + d.name + " again to return to the previous setup.";
    findings.push_back(finding(f));
  }
  // "detected" counts running and idle tools together: three found with one running gives 3 here
  // and two names in the idle list.
  Json detail = {{"detected", found.size()}, {"installed_not_running", std::move(idle)}};
  return ok(id, std::move(findings), std::move(detail));
}

DiagnosticCheckResult check_optimizer_conflicts() {
  return assessed_or_unavailable("optimizer_conflicts", "optimizer fingerprint scan failed: ", [] {
    return assess_optimizers(od::detect());
  });
}

// ---- tweak_state -----------------------------------------------------------------------

std::string evidence_value(const Json& v) {
  // The quotes keep the text '1' apart from the number 1, which matters when a setting is stored
  // with the wrong type.
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return nf::shortest(v.get<double>());
  // Null means there was no current value to show, so it is put into words instead of printed as
  // "null".
  if (v.is_null()) return NOT_REPORTED;
  // What is left, such as true, false, lists and objects, is written as JSON.
  return core::dump_json(v).text;
}

DiagnosticCheckResult assess_tweak_state(const ts::TweakScanReport& scan) {
  constexpr std::string_view id = "tweak_state";
  std::vector<Json> findings;
  // The scan decides whether another tool has been at work; modified values alone, without that
  // signal, give no finding here.
  if (scan.foreign_optimizer_signal) {
    FindingRequest f =
        request(id, "foreign_tweaks",
                std::to_string(scan.counts.modified) +
                    " managed settings hold values that are neither Windows-stock nor Tavrin's: "
                    "another tool or manual edit tuned this PC.");
    for (const ts::ScanRow& row : scan.modified) {
      // At most eight rows are listed as evidence. The problem text carries the full count, so 20
      // modified settings still read as 20 beside eight examples.
      if (f.evidence.size() == 8) break;
      f.evidence.push_back(row.label + ": current=" + evidence_value(row.current));
    }
    f.probable_cause = "A previous optimizer, an optimization script, or manual registry edits.";
    f.severity = "warning";
    f.admin_required = true;
    // The same words as in the optimizer check but with their own numbers: "medium" is 0.6 here,
    // and any word other than "high" or "medium" is 0.4.
    f.confidence = scan.confidence == "high" ? 0.85 : scan.confidence == "medium" ? 0.6 : 0.4;
    f.repair_steps = {"Review the conflict report on Tavrin's dashboard.",
                      "Run Optimize: Tavrin reconciles each foreign value and records the old one before "
                      "changing anything."};
    f.verification =
        "Re-run this diagnostic: the foreign-setting count should drop to zero after "
        "reconciliation.";
    f.disruption_warning = "Reconciling overrides the third-party values (each old value is recorded first).";
    f.recovery_instructions = "Tavrin's revert restores the recorded pre-change values from its snapshot.";
    findings.push_back(finding(f));
  }
  // Independent of the signal above: each sensitive setting gets its own finding even when nothing
  // points to another optimizer.
  for (const ts::ScanRow& row : scan.sensitive_disabled) {
    // The setting's id keeps the slugs apart; a row without one falls back to "sensitive.unknown".
    FindingRequest f = request(id, "sensitive." + (row.id.empty() ? std::string("unknown") : row.id),
                               "Security-sensitive setting is non-stock: " + row.label + ".");
    f.evidence = {"current value: " + evidence_value(row.current)};
    // The note may be absent or present but empty; neither should add a blank line of evidence.
    if (row.note && !row.note->empty()) f.evidence.push_back(*row.note);
    f.probable_cause =
        "A performance tool (possibly Tavrin itself, at your request) traded security for speed "
        "here.";
    // Serious whoever made the change, since the setting is just as weakened if the user asked
    // Tavrin for it.
    f.severity = "serious";
    f.confidence = 0.75;
    f.admin_required = true;
    f.repair_steps = {
        "If you did not choose this trade-off, restore the Windows default via Tavrin's revert (or Windows "
        "Security settings)."};
    f.verification = "Re-run this diagnostic: the setting should classify as stock after restoring.";
    f.disruption_warning =
        "Restoring security mitigations can cost a few percent performance and needs a reboot.";
    f.recovery_instructions = "The performance value can be re-applied later from the same panel.";
    findings.push_back(finding(f));
  }
  // Counts and confidence are recorded even without findings, so a quiet result still shows what
  // the scan saw.
  Json detail = {{"counts", scan.counts}, {"confidence", scan.confidence}};
  return ok(id, std::move(findings), std::move(detail));
}

DiagnosticCheckResult check_tweak_state() {
  return assessed_or_unavailable(
      "tweak_state", "tweak-surface scan failed: ", [] { return assess_tweak_state(ts::scan()); });
}

// ---- anticheat -------------------------------------------------------------------------

namespace {

std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  // Tolerant on purpose: a missing key arrives as null and gives an empty list, and elements that
  // are not text are passed over. One malformed field then cannot make the whole assessment throw.
  if (!v.is_array()) return out;
  for (const Json& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

DiagnosticCheckResult assess_anticheat(const Json& a) {
  constexpr std::string_view id = "anticheat";
  // The type is tested first, because value() by key works on an object only. Facts of another
  // scope, such as a single game's, must not be reported as the state of the system.
  if (!a.is_object() || a.value("scope", Json()) != "system")
    return unavailable(id, "System anti-cheat facts are unavailable.");
  const Json detected = a.value("detected", Json::array());
  const std::vector<std::string> installed = text_list(a.value("installed_anticheat", Json()));
  const std::vector<std::string> active = text_list(a.value("active_anticheat", Json()));
  const std::set<std::string> active_set(active.begin(), active.end());
  // Just a JSON true counts. A missing field, a 1 or the text "true" leaves the assessment
  // incomplete, which is the cautious reading.
  const bool complete = a.value("assessment_complete", Json()) == Json(true);
  const std::vector<std::string> errors = text_list(a.value("assessment_errors", Json()));

  std::vector<std::string> kernel_names, kernel_via, detected_names;
  if (detected.is_array())
    for (const Json& row : detected) {
      // A row that is not an object or has no text name cannot be reported, so it is skipped and
      // the others still count.
      if (!row.is_object() || !row.value("name", Json()).is_string()) continue;
      const std::string name = row["name"].get<std::string>();
      // Takes in every named row, kernel or not; the test below narrows down what becomes a
      // finding.
      detected_names.push_back(name);
      // Both conditions are needed: the row is marked as kernel anti-cheat and its name is among
      // the active ones. One that is merely installed is left to the second finding.
      if (row.value("kernel", Json()) == Json(true) && active_set.count(name)) {
        kernel_names.push_back(name);
        const Json via = row.value("via", Json());
        // The line saying how it was observed is optional; without it the name still appears in
        // the evidence.
        if (via.is_string() && !via.get<std::string>().empty())
          kernel_via.push_back(name + ": " + via.get<std::string>());
      }
    }
  std::vector<std::string> installed_only;
  // Installed minus active: with A and B installed and B active, only A remains.
  for (const std::string& n : installed)
    if (!active_set.count(n)) installed_only.push_back(n);
  // Sorted so the evidence text does not change with the order in which the names were found.
  std::sort(installed_only.begin(), installed_only.end());

  std::vector<Json> findings;
  // This finding and the next can both appear, for different names, and both are information with
  // no repair to make.
  if (!kernel_names.empty()) {
    FindingRequest f =
        request(id, "kernel_present",
                "Active anti-cheat signals were observed. Tavrin checks each game before process "
                "changes and independently gates FPS capture.");
    f.evidence = {"active signals: " + joined(kernel_names, ", ")};
    f.evidence.insert(f.evidence.end(), kernel_via.begin(), kernel_via.end());
    f.probable_cause =
        "A known anti-cheat helper, service, or loaded driver was observed; this does not "
        "identify every protected game.";
    f.severity = "info";
    f.confidence = 0.9;
    f.repair_steps = {"No repair is needed for this observation."};
    f.verification = "Re-run the diagnostic to refresh the observed state.";
    findings.push_back(finding(f));
  }
  if (!installed_only.empty()) {
    FindingRequest f =
        request(id, "installed_only",
                "Anti-cheat installation evidence was found. It does not establish that a driver "
                "is loaded or that a protected game is running.");
    f.evidence = {"installed: " + joined(installed_only, ", ")};
    f.probable_cause = "Installed driver files or stopped services remain on the PC.";
    f.severity = "info";
    f.confidence = 0.9;
    f.repair_steps = {"No repair is needed for installed anti-cheat files."};
    f.verification = "Re-run the diagnostic to refresh active signals.";
    findings.push_back(finding(f));
  }

  const Json status = a.value("status", Json());
  // Three outcomes. A complete assessment gives true or false. An incomplete one gives true if an
  // active kernel anti-cheat was seen, since one sighting is proof, and null if none was, since
  // not seeing one proves nothing.
  Json kernel = complete ? Json(!kernel_names.empty()) : kernel_names.empty() ? Json() : Json(true);
  // A status that is not text is replaced, so readers of the record can rely on a string.
  Json detail = {{"status", status.is_string() ? status : Json("unavailable")},
                 {"scope", "system"},
                 {"assessment_complete", complete},
                 {"assessment_errors", errors},
                 {"observations", a.value("observations", Json::object())},
                 {"kernel_anticheat", std::move(kernel)},
                 {"detected", detected_names},
                 {"installed_anticheat", installed},
                 {"active_anticheat", active},
                 {"compatibility_verified", false}};
  if (complete) return ok(id, std::move(findings), std::move(detail));
  // An incomplete assessment is unavailable, with the collected errors as its reason, or a general
  // sentence when none were given.
  DiagnosticCheckResult r = unavailable(
      id, errors.empty() ? std::string("Required system observations are incomplete.") : joined(errors, "; "),
      std::move(detail));
  // What was observed is still true, so the findings are attached although the check as a whole
  // could not be completed.
  r.findings = std::move(findings);
  return r;
}

DiagnosticCheckResult check_anticheat() {
  return assessed_or_unavailable(
      "anticheat", "anti-cheat assessment failed: ", [] { return assess_anticheat(observe::assess()); });
}

// ---- services --------------------------------------------------------------------------

std::string_view service_state_name(std::uint32_t s) {
  // Maps the service state codes to the words that assess_services compares. An unlisted code
  // becomes "query_failed" and is counted there as a failed query.
  switch (s) {
    case pf::svc::running:
      return "running";
    case pf::svc::paused:
      return "paused";
    case pf::svc::start_pending:
      return "start_pending";
    case pf::svc::pause_pending:
      return "pause_pending";
    case pf::svc::continue_pending:
      return "continue_pending";
    case pf::svc::stop_pending:
      return "stop_pending";
    case pf::svc::stopped:
      return "stopped";
    default:
      return "query_failed";
  }
}

DiagnosticCheckResult assess_services(const std::vector<std::pair<std::string, std::string>>& states) {
  constexpr std::string_view id = "services";
  Json map = Json::object();
  std::size_t failed = 0;
  // Stays empty when Winmgmt is not among the states, which is later treated as nothing to report.
  std::string wmi;
  for (const auto& [name, state] : states) {
    map[name] = state;
    if (state == "query_failed") ++failed;
    if (name == "Winmgmt") wmi = state;
  }
  Json detail = {{"states", map}};
  // When every query failed, the cause lies with access and not with one service. The empty test
  // matters: with no states, 0 failed equals a size of 0 and would be taken for a refusal.
  if (!states.empty() && failed == states.size())
    return unavailable(id, "service states not queryable from this context (SCM access denied)",
                       std::move(detail));
  // Some services answered but not the one this check judges, so there is no verdict; ok would
  // claim that WMI runs.
  if (wmi == "query_failed")
    return unavailable(
        id,
        "the Winmgmt service state could not be queried: the one condition this check assesses "
        "(a stopped WMI service) cannot be evaluated",
        std::move(detail));
  // Any state not listed here leads to the finding, so "paused" and "start_pending" count as not
  // running just as "stopped" does. A service that is not installed gives none.
  if (wmi.empty() || wmi == "running" || wmi == "not_installed") return ok(id, {}, std::move(detail));
  FindingRequest f =
      request(id, "wmi_stopped",
              "The Windows Management Instrumentation (Winmgmt) service is not running: sensors, "
              "GPU usage, and storage health readings all depend on it and will be unavailable.");
  f.evidence = {"Winmgmt state: " + wmi};
  f.probable_cause = "A debloat script or manual change stopped or disabled the WMI service.";
  f.severity = "serious";
  f.confidence = 0.85;
  f.admin_required = true;
  f.repair_steps = {
      "Open services.msc, find 'Windows Management Instrumentation', set Startup type to Automatic and Start "
      "it.",
      "Reboot if it refuses to start."};
  f.verification =
      "Re-run this diagnostic: Winmgmt should read 'running' and the sensor checks should work "
      "again.";
  f.disruption_warning = "Starting WMI is safe; a reboot interrupts whatever is running.";
  f.recovery_instructions = "WMI is a stock Windows service: no rollback is needed.";
  return ok(id, {finding(f)}, std::move(detail));
}

DiagnosticCheckResult check_services() {
  constexpr std::string_view id = "services";
  try {
    auto& scm = pf::services();
    // Asks for the right to connect and nothing more, which ordinary users normally have; the
    // services below are opened for a status query only.
    auto manager = scm.open_sc_manager("", pf::svc::sc_manager_connect);
    if (!manager.ok())
      return unavailable(id,
                         "the Service Control Manager could not be opened: " + win_error_text(manager.error));
    std::vector<std::pair<std::string, std::string>> states;
    for (std::string_view name : SERVICES_OF_INTEREST) {
      // The pessimistic start: a refused open or a failed query leaves this in place, so only a
      // real answer replaces it.
      std::string state = "query_failed";
      auto service = scm.open_service(manager.value, std::string(name), pf::svc::service_query_status);
      // Told apart from other errors because absence is an answer, while a refusal is not;
      // assess_services treats the two differently.
      if (service.error == pf::err::service_does_not_exist) {
        state = "not_installed";
      } else if (service.ok()) {
        auto status = scm.query_service_status(service.value);
        if (status.ok()) state = service_state_name(status.value.current_state);
        (void)service.value.close();
      }
      // Each service gets an entry, failed or not, because assess_services compares the number of
      // failures with the number of entries.
      states.emplace_back(std::string(name), std::move(state));
    }
    (void)manager.value.close();
    return assess_services(states);
  } catch (...) {
    return unavailable(
        id, "the Service Control Manager could not be asked: " + error_of(std::current_exception()));
  }
}

// ---- the advice checks -----------------------------------------------------------------

DiagnosticCheckResult advice_record(std::string_view check_id, std::vector<Json> findings, Json links,
                                    const std::vector<std::string>& not_measured, Json detail) {
  // The two assignments below need an object to write into, so a detail of another type is
  // replaced by an empty one.
  if (!detail.is_object()) detail = Json::object();
  // Links of the wrong type become an empty object, so the key has the same shape in every record.
  detail["official_links"] = links.is_object() ? std::move(links) : Json::object();
  detail["not_measured"] = not_measured;
  // No findings together with gaps cannot be called healthy, so the result is unavailable and
  // names the gaps. With at least one finding it is ok, and the gaps stay visible in not_measured.
  if (findings.empty() && !not_measured.empty())
    return unavailable(check_id, "not measured this scan: " + joined(not_measured, "; "), std::move(detail));
  return ok(check_id, std::move(findings), std::move(detail));
}

DiagnosticCheckResult check_game_runtimes() {
  namespace gr = game::game_runtimes;
  constexpr std::string_view id = gr::CHECK_ID;
  try {
    const gr::RuntimeScan scan = gr::scan();
    // The scan can report that it does not apply or could not run; the machine value goes along to
    // show what it was judged on.
    if (!scan.available)
      return unavailable(id, scan.reason.empty() ? std::string("not available on this PC") : scan.reason,
                         {{"machine", scan.machine}});
    // The finding builder is handed over as a function, so the scanner's records are made the same
    // way as those of the checks above.
    gr::RuntimeFindings made = gr::findings(scan, &finding);
    Json vc = Json::object();
    // Keyed by architecture, so a reader can look up one reading directly instead of searching a
    // list.
    for (const gr::VcReading& r : scan.vc) vc[r.arch] = r;
    Json directx = Json::object();
    for (const gr::DxReading& r : scan.directx) directx[r.arch] = r;
    // advice_record makes the final choice between ok and unavailable from the findings and the
    // gaps.
    return advice_record(id, std::move(made.findings), std::move(made.links), made.not_measured,
                         {{"vc", std::move(vc)}, {"directx", std::move(directx)}});
  } catch (...) {
    return unavailable(id, "game runtime check failed: " + error_of(std::current_exception()));
  }
}

DiagnosticCheckResult check_oem_software() {
  namespace oem = oem_software;
  constexpr std::string_view id = oem::CHECK_ID;
  // Declared outside the try because both are still needed after it, for the detected list and the
  // final record.
  oem::ScanResult scan;
  oem::Findings made;
  try {
    scan = oem::scan();
    // With nothing readable, an empty list of detections would look like a clean PC, so the check
    // stops here and gives the scan's gaps as the reason.
    if (scan.readable == 0)
      return unavailable(
          id, "not measured this scan: " + (scan.not_measured.empty() ? std::string("nothing readable")
                                                                      : joined(scan.not_measured, "; ")));
    made = oem::findings(scan, &finding);
  } catch (...) {
    return unavailable(id, "PC maker software check failed: " + error_of(std::current_exception()));
  }
  // Reported as it stands; this check never changes it.
  std::string device_apps = "unreadable";
  // Has its own try, so a failure here costs this one field and not the vendor findings already
  // made.
  try {
    const Json status = optimize::device_apps::status();
    // The word changes only when the status holds a text state; otherwise "unreadable" stands.
    if (status.is_object() && status.value("state", Json()).is_string()) device_apps = status["state"];
  } catch (...) {
    device_apps = "unreadable";
  }
  Json detected = Json::array();
  // Lists idle software as well as running, with a null version where none was found.
  for (const oem::DetectedRow& row : scan.detected)
    detected.push_back({{"id", row.id},
                        {"name", row.name},
                        {"running", row.running},
                        {"version", row.version ? Json(*row.version) : Json()}});
  // not_measured comes from the scan, not from the findings, so a source that could not be read is
  // named even when others gave results.
  return advice_record(id, std::move(made.findings), std::move(made.links), scan.not_measured,
                       {{"detected", std::move(detected)}, {"device_apps", device_apps}});
}

}  // namespace tavrin::diag
