/*
 * Builds the document a player confirms before an optimization run: the catalog's groups in plain
 * words, whether the run measures each one, and how long the run should take. preview settles the
 * processor profile, the catalog and the run shape once, then sends each job through describe_job
 * for its wording and left_out_why for its verdict. The jobs that pass as measured are counted,
 * and estimate turns that count into readings and seconds. Where reading this PC fails with a
 * std::exception, a fallback stands in: an idle run, 1.25 s a reading, the plan switch refused.
 * The one piece of mutable shared state is the atomic catalog override.
 */
#include "learn/optimize_preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "capture/fps_scorer.h"
#include "capture/idle_measurement.h"
#include "core/capacity.h"
#include "observe/cpu_topology.h"
#include "optimize/all_modules.h"

namespace tavrin::learn::optimize_preview {

// Keyed by the catalog job's key. A new catalog group needs an entry here first, because
// describe_job throws for a group it cannot name, and that fails the whole preview.
const std::map<std::string, std::string> GROUPS = {
    {"power_plan", "Power plan"},  {"cpu_tweaks", "Processor scheduling"}, {"gpu_tweaks", "Graphics"},
    {"network_tweaks", "Network"}, {"input_lag", "Mouse and keyboard"},
};

// The key holds the group as well as the setting because setting names repeat: disable_throttle is
// a processor option under cpu_tweaks and a network one under network_tweaks, with different
// lines.
const std::map<std::pair<std::string, std::string>, std::string> CHANGES = {
    {{"power_plan", "plan"},
     "Switch the active power plan to Ultimate Performance (Tavrin adds that plan if Windows does not show "
     "it)"},
    {{"power_plan", "disable_usb_suspend"}, "USB selective suspend off"},
    {{"power_plan", "disable_pcie_aspm"}, "PCIe link power saving (ASPM) off"},
    {{"cpu_tweaks", "timer_resolution"},
     "A finer Windows timer while Tavrin runs, and Windows' system-wide timer setting"},
    {{"cpu_tweaks", "win32_priority"}, "Windows gives the app in front more processor time"},
    {{"cpu_tweaks", "disable_throttle"}, "Show the processor throttling option in Windows' power settings"},
    {{"gpu_tweaks", "hags"}, "Hardware-accelerated GPU scheduling on (after a restart)"},
    {{"gpu_tweaks", "no_fullscreen_opt"}, "Fullscreen optimizations off for all games"},
    {{"gpu_tweaks", "disable_gpu_preempt"}, "GPU preemption off"},
    {{"network_tweaks", "disable_nagle"},
     "Nagle's algorithm off on each network adapter (affects TCP games only)"},
    {{"network_tweaks", "tcp_autotuning"}, "TCP receive-window auto-tuning set to normal"},
    {{"network_tweaks", "disable_throttle"},
     "Network throttling index set to the Windows value, system responsiveness to 10"},
    {{"input_lag", "raw_mouse"}, "Mouse acceleration off (registry values)"},
    {{"input_lag", "mmcss"}, "Games get high priority in Windows' multimedia scheduler"},
    {{"input_lag", "keyboard_latency"}, "Shortest keyboard repeat delay"},
    {{"input_lag", "mouse_accel_off"}, "\"Enhance pointer precision\" off"},
};

// preview sends these sentences unchanged whatever the run shape or catalog, so a change in how a
// run behaves needs a matching edit here.
const std::vector<std::string> NOTES = {
    "Before changing anything, Tavrin creates a System Restore point. If System Protection is off on your "
    "system "
    "drive, Tavrin may turn it on for this and records that, so a full restore can turn it back off.",
    "Each group is applied and measured one at a time. It takes several minutes; leave the PC idle while it "
    "runs.",
    "Results are an idle responsiveness score measured on this PC, not in-game FPS, unless a supported game "
    "is "
    "running with frame capture allowed.",
    "A group is kept only if its measured gain is above this PC's noise; every other group is undone "
    "straight away.",
    "The idle check cannot judge graphics, network or input. Network and input are left unchanged. Graphics "
    "settings are saved after the measurements and may need a restart; they are reported as unmeasured, "
    "without a "
    "claim that performance improved.",
    "You can undo the kept groups afterwards with \"Undo these changes\" in the result, or with Settings > "
    "Restore "
    "everything.",
};

namespace {

// A value counts as set when it is true or a non-empty value (such as the
// plan's name); false, null, zero and empty values are not listed.
bool option_is_set(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  // Numbers need their own test: empty() is false for any number, so a zero would otherwise count
  // as set.
  if (value.is_number()) return value != 0;
  return false;
}

// The settings of a row: its `tweaks` list in order when it has one,
// otherwise the options whose values are set, in record order.
std::vector<std::string> row_settings(const Json& options) {
  std::vector<std::string> settings;
  if (!options.is_object()) return settings;
  // A tweaks array is final, even an empty one: the other options are then not looked at. A tweaks
  // value of another type falls through to the loop below, where a non-empty one is listed as a
  // setting called "tweaks", for which describe_job finds no line and throws.
  if (const auto tweaks = options.find("tweaks"); tweaks != options.end() && tweaks->is_array()) {
    for (const Json& entry : *tweaks)
      if (entry.is_string()) settings.push_back(entry.get<std::string>());
    return settings;
  }
  for (const auto& [name, value] : options.items())
    if (option_is_set(value)) settings.push_back(name);
  return settings;
}

bool idle_unseen(const std::string& group) {
  for (const std::string& g : action_catalog::IDLE_UNSEEN)
    if (g == group) return true;
  return false;
}

// Not owned: whoever installs a catalog keeps the vector alive and unchanged while previews may
// read it. The atomic covers the pointer alone, not the rows behind it.
std::atomic<const std::vector<action_catalog::AbJob>*> catalog_override{nullptr};

// The group applied after the measurements, whose changes need a restart.
constexpr const char* kRestartGroup = "gpu_tweaks";
constexpr const char* kIdleUnseenWhy =
    "The idle check cannot measure this group, so none of its settings is changed.";
// A frame reading's length: the frame scorer's window.
constexpr double kFpsReadingS = 15.0;

// The plain name of a module's field, in the why of a missing one.
std::string module_words(const std::string& module) {
  // These keys are module keys (power, cpu), not the group keys of GROUPS (power_plan,
  // cpu_tweaks). An unlisted module is shown by its key.
  static const std::map<std::string, std::string> words = {
      {"power", "power plan"},         {"cpu", "processor"}, {"gpu", "graphics"}, {"network", "network"},
      {"input", "mouse and keyboard"},
  };
  const auto it = words.find(module);
  return it == words.end() ? module : it->second;
}

std::string estimate_text(const Estimate& e, bool idle) {
  if (e.measured_groups == 0)
    return "It measures no group on this PC now: it takes its starting readings and changes nothing by a "
           "measurement.";
  // Rounds up to whole minutes with a floor of one: 315 s is 5.25 minutes and reads as 6, while 20
  // s reads as 1 and takes the singular word.
  const long minutes = std::max(1L, std::lround(std::ceil(e.seconds / 60.0)));
  char reading[32];
  // Rounding before formatting sends halves away from zero, so 1.25 becomes 1.3. preview rounds
  // its reading_s field by the same expression, which keeps the sentence and the field in
  // agreement.
  std::snprintf(reading, sizeof reading, "%.1f", std::round(e.reading_s * 10.0) / 10.0);
  return "About " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " for the " +
         std::to_string(e.measured_groups) + (e.measured_groups == 1 ? " group" : " groups") +
         " it measures: " + std::to_string(e.readings) + " readings of about " + reading + " s each" +
         (idle ? "" : " of the game's frames") +
         ", the groups' own beside the noise check, the starting level and the final check.";
}

}  // namespace

RunShape current_shape() {
  RunShape shape;
  try {
    // No active frame source means an idle run, and a failed query counts the same, so the
    // estimate then uses the idle formula and the unseen groups are left out.
    shape.idle = !capture::fps_scorer::fps_active().first;
  } catch (const std::exception&) {
    shape.idle = true;
  }
  for (const auto& [key, module] : optimize::ALL_MODULES.entries()) shape.modules.insert(key);
  try {
    // The frame count is divided by 240 frames a second, so 300 frames give 1.25 s. That is also
    // the member's default, which stays in place when the call throws.
    shape.idle_reading_s = core::capacity::bench_frames(300) / 240.0;
  } catch (const std::exception&) {
  }
  return shape;
}

std::string missing_module_why(const std::string& module) {
  return "This version of Tavrin has no " + module_words(module) +
         " module, so it changes none of these settings.";
}

std::optional<std::string> left_out_why(const action_catalog::AbJob& job, const RunShape& shape) {
  const bool present = shape.modules.count(job.module) > 0;
  // Decided ahead of the idle test, because this group is applied without being measured: being
  // unseen by the idle check must not leave it out, only a missing module does.
  if (job.key == kRestartGroup) return present ? std::nullopt : std::optional(missing_module_why(job.module));
  // When a group is both unseen and without its module, an idle run gives the idle reason, since
  // this test comes first.
  if (shape.idle && idle_unseen(job.key)) return std::string(kIdleUnseenWhy);
  if (!present) return missing_module_why(job.module);
  return std::nullopt;
}

Estimate estimate(int measured_groups, const RunShape& shape) {
  namespace im = capture::idle_measurement;
  Estimate e;
  e.measured_groups = measured_groups;
  // Idle: the calibration's pairs, three starting readings, each group's
  // paired block, three final ones. Frames: up to three noise captures,
  // three before and three after each group, three final ones.
  if (shape.idle) {
    e.reading_s = shape.idle_reading_s;
    // Each block of pairs costs two readings a pair: one block for the calibration, one for each
    // measured group, plus three readings at either end.
    e.readings = 2 * im::PAIR_COUNT + 3 + measured_groups * 2 * im::PAIR_COUNT + 3;
  } else {
    e.reading_s = kFpsReadingS;
    // Two measured groups take 3 + 3 + 12 + 3 = 21 readings, which at 15 s each makes 315 s. With
    // none measured the nine fixed readings remain.
    e.readings = 3 + 3 + measured_groups * 6 + 3;
  }
  e.seconds = e.readings * e.reading_s;
  return e;
}

const std::vector<action_catalog::AbJob>* set_catalog(const std::vector<action_catalog::AbJob>* jobs) {
  // The exchange hands back the pointer that was in force, so a caller can put it back when done.
  return catalog_override.exchange(jobs);
}

std::string group_name(const std::string& group) {
  const auto it = GROUPS.find(group);
  return it == GROUPS.end() ? group : it->second;
}

Json describe_job(const action_catalog::AbJob& job, bool x3d_refused) {
  const auto name = GROUPS.find(job.key);
  // Stricter than group_name, which falls back to the key: here a missing name stops the preview,
  // so no raw key reaches the dialog.
  if (name == GROUPS.end()) throw MissingKey("no plain name for the group " + job.key);
  std::string label = name->second;
  if (idle_unseen(job.key)) label += " (" + std::string(action_catalog::IDLE_UNSEEN_LABEL) + ")";
  Json changes = Json::array();
  for (const std::string& setting : row_settings(job.options)) {
    // The lookup comes before the refused-plan wording, so the plan setting still needs its own
    // line in CHANGES even when that line is replaced.
    const auto line = CHANGES.find({job.key, setting});
    if (line == CHANGES.end()) throw MissingKey("no plain line for the setting " + job.key + "." + setting);
    if (x3d_refused && job.key == "power_plan" && setting == "plan")
      changes.push_back(PLAN_KEPT_X3D);
    else
      changes.push_back(line->second);
  }
  return Json{{"id", job.key}, {"label", label}, {"changes", changes}};
}

Json preview(const std::optional<Json>& cpu, const std::optional<RunShape>& given) {
  Json profile = Json::object();
  if (cpu) {
    // A supplied record is used as it is and the processor is not queried. If it is not an object,
    // the plan switch stays refused below.
    profile = *cpu;
  } else {
    try {
      profile = observe::cpu_topology::cpu_profile();
    } catch (const std::exception&) {
      profile = Json::object();
    }
  }
  // Starts as refused and is cleared only by a boolean false. A missing flag, a null, a 0 or the
  // text "false" all leave it refused, so an unidentified processor never gets the promise of a
  // plan switch.
  bool refused = true;
  if (profile.is_object()) {
    const auto flag = profile.find("dual_ccd_x3d");
    refused = !(flag != profile.end() && flag->is_boolean() && !flag->get<bool>());
  }
  Json groups = Json::array();
  // Loaded once, so the loop walks a single catalog even if set_catalog swaps the pointer
  // meanwhile.
  const std::vector<action_catalog::AbJob>* jobs = catalog_override.load();
  if (jobs == nullptr) jobs = &action_catalog::AB_JOBS;
  const RunShape shape = given ? *given : current_shape();
  int measured = 0;
  for (const action_catalog::AbJob& job : *jobs) {
    Json row = describe_job(job, refused);
    const std::optional<std::string> why = left_out_why(job, shape);
    // The restart group can have no left-out reason and still not be measured. Its row then reads
    // measured false with left_out null, which tells the dialog that it is applied but not judged.
    const bool measures = !why && job.key != kRestartGroup;
    measured += measures ? 1 : 0;
    row["measured"] = measures;
    row["left_out"] = why ? Json(*why) : Json(nullptr);
    groups.push_back(std::move(row));
  }
  // Takes the count of measured rows, not the number of rows listed: five listed groups of which
  // two are measured are timed as two.
  const Estimate e = estimate(measured, shape);
  return Json{{"ok", true},
              {"title", TITLE},
              {"groups", groups},
              {"notes", NOTES},
              {"estimate", Json{{"measured_groups", e.measured_groups},
                                {"readings", e.readings},
                                {"reading_s", std::round(e.reading_s * 10.0) / 10.0},
                                {"seconds", std::lround(e.seconds)},
                                {"text", estimate_text(e, shape.idle)}}}};
}

}  // namespace tavrin::learn::optimize_preview
