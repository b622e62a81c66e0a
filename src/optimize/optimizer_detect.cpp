/*
 * Looks for other tuning programs on the PC and joins the findings with the settings scan into one
 * diagnosis and headline. detect() reads the running processes and installed program names once,
 * then tests each fingerprint by process, service, install folder and uninstall entry; one signal
 * is enough to report it. diagnose() runs the scan, detect() and the journal ownership check
 * before headline_for, which weighs all three. Service or uninstall keys that cannot be opened
 * count as no evidence, but an unreadable process list throws through detect() and diagnose().
 */
#include "optimize/optimizer_detect.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "optimize/module_journals.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::optimizer_detect {

namespace pf = tavrin::platform;

namespace {

// The entries are filled by position, so the order of the values must follow the struct. Process
// names have to be lower case here, since detect() looks them up as written in a lower-cased set;
// service prefixes and uninstall texts are folded later. Detections are reported in the order of
// these entries.
std::vector<Fingerprint> build_fingerprints() {
  std::vector<Fingerprint> t;
  // Folders hold environment variables that detect() expands on the running PC. Both program
  // folders are listed because 32-bit and 64-bit installs land in different ones.
  t.push_back(
      {"process_lasso",
       "Process Lasso",
       "Bitsum",
       "Process priority / automation",
       true,
       "high",
       {"processlasso.exe", "processgovernor.exe"},
       {"ProcessGovernor", "Process Lasso"},
       {"%ProgramFiles%\\Process Lasso", "%ProgramFiles(x86)%\\Process Lasso"},
       {"Process Lasso"},
       std::nullopt,
       "ProBalance dynamically re-prioritizes processes: it directly overlaps Tavrin's own ProBalance. "
       "Running both means two managers fighting over priority; pick one or Tavrin's changes may be "
       "undone in real time."});
  // With the persistent flag false, this entry is reported when found but stays out of
  // running_persistent_conflicts even while it runs.
  t.push_back(
      {"razer_cortex",
       "Razer Cortex",
       "Razer",
       "Game booster (suspends background)",
       false,
       "high",
       {"razercortex.exe", "rzklservice.exe", "razercentralservice.exe"},
       {"RzKLService"},
       {"%ProgramFiles(x86)%\\Razer\\Razer Cortex", "%ProgramFiles%\\Razer\\Razer Cortex"},
       {"Razer Cortex"},
       std::nullopt,
       "Suspends/relaunches background processes and toggles CPU/services on game launch: can collide "
       "with Tavrin's Game Mode (both reacting to the same game). Its boosts are temporary and revert "
       "on exit."});
  // The one entry that sets the driver field. The others leave it nullopt, which detect() turns
  // into false, so the report cannot tell an unset field from a false one.
  t.push_back(
      {"hone",
       "Hone",
       "hone.gg",
       "Subscription gaming optimizer",
       true,
       "high",
       {"hone.exe"},
       {},
       {"%LOCALAPPDATA%\\Programs\\Hone"},
       {"Hone"},
       true,
       "Applies persistent Windows/GPU/network registry optimizations that overlap Tavrin's surface, and "
       "installs a kernel-level driver. Its changes will show up in the scan as non-stock; the driver is "
       "worth noting for anti-cheat peace of mind."});
  // Process names must match whole, so the short "asc.exe" does not hit a longer name that ends in
  // it.
  t.push_back(
      {"advanced_systemcare",
       "Advanced SystemCare",
       "IObit",
       "Maintenance / cleaner suite",
       true,
       "high",
       {"ascservice.exe", "advancedsystemcare.exe", "asc.exe"},
       {"AdvancedSystemCareService"},
       {"%ProgramFiles(x86)%\\IObit\\Advanced SystemCare", "%ProgramFiles%\\IObit\\Advanced SystemCare"},
       {"Advanced SystemCare"},
       std::nullopt,
       "Registry 'cleaning', startup and service changes plus RAM optimization: overlaps Tavrin's "
       "OS/services optimizations and may re-enable or undo them."});
  // Medium confidence weighs the same as high in headline_for, which sets only "low" apart.
  t.push_back(
      {"wise_game_booster",
       "Wise Game Booster",
       "WiseCleaner",
       "Game booster (services/processes)",
       false,
       "medium",
       {"wisegamebooster.exe"},
       {},
       {"%ProgramFiles(x86)%\\Wise\\Wise Game Booster", "%ProgramFiles%\\Wise\\Wise Game Booster"},
       {"Wise Game Booster"},
       std::nullopt,
       "Stops services/processes for games: can overlap Tavrin's Game Mode and service optimizations."});
  // The service text is a prefix: a service name that continues after it matches as well.
  t.push_back(
      {"exitlag",
       "ExitLag",
       "ExitLag",
       "Network rerouting (ping)",
       false,
       "high",
       {"exitlag.exe"},
       {"ExitLag"},
       {"%ProgramFiles(x86)%\\ExitLag", "%ProgramFiles%\\ExitLag"},
       {"ExitLag"},
       std::nullopt,
       "Reroutes game traffic through its own network path (different approach than Tavrin's local NIC "
       "tuning). Not a registry conflict, but both touch the network path: worth knowing which is doing "
       "what."});
  // Both spellings of the process, with and without the space, are needed because the lookup is
  // exact.
  t.push_back({"gearup",
               "GearUP Booster",
               "GearUP",
               "Network rerouting (ping)",
               false,
               "medium",
               {"gearupbooster.exe", "gearup booster.exe"},
               {},
               {"%ProgramFiles(x86)%\\GearUP Booster", "%ProgramFiles%\\GearUP Booster"},
               {"GearUP Booster"},
               std::nullopt,
               "Network rerouting service: coexists with Tavrin's local network tuning but both affect the "
               "game's network path."});
  // With no service and no folder listed, only a running process or an uninstall entry can reveal
  // this one.
  t.push_back(
      {"islc",
       "Intelligent Standby List Cleaner (ISLC)",
       "Wagnardsoft",
       "Standby RAM cleaner",
       true,
       "medium",
       {"intelligent standby list cleaner islc.exe", "islc.exe"},
       {},
       {},
       {"Intelligent standby list cleaner"},
       std::nullopt,
       "Continuously clears the standby memory list: overlaps Tavrin's standby purge. Two tools purging "
       "RAM on a timer is redundant and can cause micro-stutter."});
  // Low confidence keeps this entry from deciding the headline by itself. It still sets
  // other_optimizer_present and, while running, joins the persistent conflicts. Its uninstall text
  // is one common word, so an installed program with that whole word in its name matches too.
  t.push_back(
      {"optimizer_brenwick",
       "Optimizer (brenwick)",
       "brenwick (open-source)",
       "Debloat / optimizer (portable)",
       true,
       "low",
       {"optimizer.exe"},
       {},
       {},
       {"Optimizer"},
       std::nullopt,
       "Portable optimizer that leaves persistent registry/service changes (telemetry, services, HPET, "
       "DNS). Its changes appear in the scan as non-stock. Process name is generic, so this match is "
       "low-confidence."});
  // When both processes run they share one signal, joined in the order listed here.
  t.push_back(
      {"rtss",
       "RivaTuner Statistics Server",
       "Guru3D / MSI Afterburner",
       "Frame limiter / overlay (injection)",
       true,
       "high",
       {"rtss.exe", "rtsshookloader64.exe"},
       {},
       {"%ProgramFiles(x86)%\\RivaTuner Statistics Server", "%ProgramFiles%\\RivaTuner Statistics Server"},
       {"RivaTuner Statistics Server"},
       std::nullopt,
       "RTSS can run its own frame-rate limiter. If it is limiting while Tavrin's driver-level cap is "
       "active, two limiters interact unpredictably (pacing fights, uneven frametimes). An installed RTSS "
       "doesn't prove its limiter is enabled: but a running RTSS blocks Tavrin's cap apply unless you "
       "confirm."});
  // The second folder lies in a user profile, so it is found only for the account whose
  // environment this process has.
  t.push_back(
      {"special_k",
       "Special K",
       "Special K Group (GPL-3.0)",
       "Frame pacing / injection framework",
       true,
       "high",
       {"skif.exe", "skifsvc64.exe", "skifsvc32.exe"},
       {},
       {"%ProgramFiles%\\Special K", "%LOCALAPPDATA%\\Programs\\Special K"},
       {"Special K"},
       std::nullopt,
       "Special K injects into games for frame pacing/limiting: powerful in single-player, but its own "
       "wiki warns against use with multiplayer anti-cheat. Its limiter can interact with Tavrin's "
       "driver-level cap; a running Special K blocks Tavrin's cap apply unless you confirm."});
  return t;
}

// A path whose attributes cannot be read counts as no directory, and so does a plain file of that
// name.
bool is_directory(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  return a.ok() && (a.value.attributes & pf::file_attr::directory) != 0;
}

// The separator goes before each name but the first: a.exe and b.exe give "a.exe, b.exe".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Filled during static initialisation, so initialisers in other source files must not depend on
// it.
const std::vector<Fingerprint> FINGERPRINTS = build_fingerprints();

// These texts are not matched against anything; diagnose() copies them into cannot_attribute
// whatever was found.
const std::vector<std::string> UNFINGERPRINTABLE = {
    "community registry tweak packs (.reg bundles)",
    "PowerShell debloat scripts",
    "one-click FPS tweak utilities run once and deleted",
    "manual registry edits / .bat scripts",
};

// Machine-wide installs, 32-bit installs on 64-bit Windows, and installs for the current user
// register in separate places. A program present in two of them is listed twice, which does no
// harm because detect() asks only whether one name matches.
const std::vector<UninstallRoot> UNINSTALL_ROOTS = {
    {pf::RootKey::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {pf::RootKey::local_machine, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {pf::RootKey::current_user, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

// The JSON library finds this overload by argument-dependent lookup, which is what lets the
// detection lists in Diagnosis convert element by element.
void to_json(Json& j, const OptimizerDetection& d) {
  j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["vendor"] = d.vendor;
  j["category"] = d.category;
  j["persistent"] = d.persistent;
  j["confidence"] = d.confidence;
  j["running"] = d.running;
  j["installs_driver"] = d.installs_driver;
  j["signals"] = d.signals;
  j["conflict"] = d.conflict;
}

// A persistent tool that is running appears in full in both detected_optimizers and
// running_persistent_conflicts.
void to_json(Json& j, const Diagnosis& d) {
  j = Json::object();
  j["headline"] = d.headline;
  j["scan"] = d.scan;
  j["detected_optimizers"] = d.detected_optimizers;
  j["running_persistent_conflicts"] = d.running_persistent_conflicts;
  j["other_optimizer_present"] = d.other_optimizer_present;
  j["cannot_attribute"] = d.cannot_attribute;
  j["tavrin_own"] = d.tavrin_own;
}

// Returns the first service whose key name begins with one of the prefixes, in the registry's own
// spelling. The registry is walked anew on each call. An empty prefix would match the first
// service met, so the fingerprints must not contain one.
std::optional<std::string> service_matches(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return std::nullopt;
  std::vector<std::string> lowered;
  for (const std::string& p : prefixes) lowered.push_back(core::text::lower(p));
  auto& registry = pf::registry();
  auto key = registry.open_key(pf::RootKey::local_machine, tweak_scan::SERVICES_KEY, pf::reg::key_read);
  if (!key.ok()) return std::nullopt;
  for (std::uint32_t index = 0;; ++index) {
    auto name = registry.enum_key(key.value, index);
    // Enumeration has no count to go by: a failed call ends the loop, be it the normal end of the
    // list or an error.
    if (!name.ok()) break;
    const std::string folded = core::text::lower(name.value);
    for (const std::string& p : lowered)
      if (folded.compare(0, p.size(), p) == 0) return name.value;
  }
  return std::nullopt;
}

// Throws on failure because an empty set would read as proof that none of the tools is running.
std::set<std::string> running_processes() {
  auto list = pf::processes().snapshot_processes();
  if (!list.ok())
    throw std::runtime_error("the process list could not be read (WinError " + std::to_string(list.error) +
                             ")");
  std::set<std::string> names;
  for (const pf::ProcessEntry& p : list.value)
    if (!p.exe_file.empty()) names.insert(core::text::lower(p.exe_file));
  return names;
}

std::vector<std::string> installed_display_names() {
  std::vector<std::string> names;
  auto& registry = pf::registry();
  for (const UninstallRoot& root : UNINSTALL_ROOTS) {
    auto key = registry.open_key(root.hive, root.path, pf::reg::key_read);
    // A root that is absent or cannot be opened is skipped, and the remaining roots are still
    // read.
    if (!key.ok()) continue;
    for (std::uint32_t index = 0;; ++index) {
      auto sub = registry.enum_key(key.value, index);
      if (!sub.ok()) break;
      core::RegistryValue v = core::get_registry(root.hive, std::string(root.path) + "\\" + sub.value,
                                                 "DisplayName", core::RegistryValue(core::MISSING));
      // Uninstall keys without a DisplayName, or with one that is empty or not text, add nothing.
      if (v.is_text() && !v.text().empty()) names.push_back(v.text());
    }
  }
  return names;
}

// Finds the fragment as whole words. For "opt" in "adopt opt", the hit at 2 fails because "d"
// stands before it; the search resumes at 3, and the hit at 6 follows a space and ends the name,
// so it matches. Case counts, so the caller folds both texts first.
bool fragment_matches(std::string_view name, std::string_view fragment) {
  // A letter or digit of any script continues a word: bytes of a multi-byte
  // UTF-8 character count as letters, so "Honé" is no "Hon".
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0; };
  // find() reports an empty text at position 0, and front() and back() below need at least one
  // character.
  if (fragment.empty()) return false;
  for (std::size_t at = name.find(fragment); at != std::string_view::npos; at = name.find(fragment, at + 1)) {
    const std::size_t end = at + fragment.size();
    // A boundary is demanded only where the fragment's own edge is a word character; one that
    // starts or ends in punctuation may touch a letter there.
    const bool starts = at == 0 || !word(name[at - 1]) || !word(fragment.front());
    const bool ends = end == name.size() || !word(name[end]) || !word(fragment.back());
    if (starts && ends) return true;
  }
  return false;
}

// detect() skips a folder for which this gives no value.
std::optional<std::string> expand(const std::string& path) { return core::winexec::expand_path_vars(path); }

std::vector<OptimizerDetection> detect() {
  // Read first, so a failure ends the detection before a partial list exists.
  const std::set<std::string> running = running_processes();
  std::vector<std::string> installed;
  for (const std::string& n : installed_display_names()) installed.push_back(core::text::lower(n));

  std::vector<OptimizerDetection> found;
  for (const Fingerprint& fp : FINGERPRINTS) {
    OptimizerDetection d;
    std::vector<std::string> live;
    for (const std::string& p : fp.processes)
      if (running.count(p)) live.push_back(p);
    if (!live.empty()) {
      d.running = true;
      d.signals.push_back("running process: " + join_names(live));
    }
    // Windows keeps keys of installed services whether or not they run, so this signal leaves
    // running untouched.
    if (auto svc = service_matches(fp.services)) d.signals.push_back("service: " + *svc);
    for (const std::string& dir : fp.dirs) {
      std::optional<std::string> real = expand(dir);
      if (real && is_directory(*real)) {
        // The signal shows the folder with its variables unexpanded, not the real path. One
        // existing folder is enough, so the rest are not tried.
        d.signals.push_back("install dir: " + dir);
        break;
      }
    }
    for (const std::string& fragment : fp.uninstall) {
      const std::string f = core::text::lower(fragment);
      bool hit = false;
      for (const std::string& n : installed)
        if (fragment_matches(n, f)) hit = true;
      if (hit) {
        d.signals.push_back("installed program: " + fragment);
        break;
      }
    }
    // Without a signal the entry is dropped; the descriptive fields are copied only for tools that
    // are reported.
    if (d.signals.empty()) continue;
    d.id = fp.id;
    d.name = fp.name;
    d.vendor = fp.vendor;
    d.category = fp.category;
    d.persistent = fp.persistent;
    d.confidence = fp.confidence;
    d.installs_driver = fp.driver.value_or(false);
    d.conflict = fp.conflict;
    found.push_back(std::move(d));
  }
  return found;
}

// Picks one headline. Rows in own are taken out of the count so that this program's changes are
// not blamed on another tool. For example, three MODIFIED rows of which two are own leave modified
// 1 and non_stock 1, which gives HEADLINE_OWN if no confident tool was found.
std::string headline_for(const tweak_scan::TweakScanReport& scan,
                         const std::vector<OptimizerDetection>& found, const std::set<std::string>& own) {
  bool confident_tool = false;
  for (const OptimizerDetection& d : found)
    if (d.confidence != "low") confident_tool = true;
  // The scan's own thresholds, over the rows that are not Tavrin's now.
  int modified = 0;
  int non_stock = 0;
  int own_non_stock = 0;
  for (const tweak_scan::ScanRow& row : scan.settings) {
    // OPTIMIZED counts as non-stock along with MODIFIED, but only MODIFIED also raises the
    // stricter count below.
    const bool is_non_stock = row.state == tweak_scan::OPTIMIZED || row.state == tweak_scan::MODIFIED;
    if (!is_non_stock) continue;
    if (own.count(row.id)) {
      ++own_non_stock;
      continue;
    }
    ++non_stock;
    if (row.state == tweak_scan::MODIFIED) ++modified;
  }
  // Own rows that the scan does not class as non-stock are not counted, so this branch can be
  // taken with a non-empty own.
  if (own_non_stock == 0) {
    // Nothing of Tavrin's own: the scan's flags as they are.
    if (scan.foreign_optimizer_signal || confident_tool) return HEADLINE_FOREIGN;
    if (scan.prior_tweaks_detected) return HEADLINE_PRIOR;
    return HEADLINE_STOCK;
  }
  // The scan's flags cannot be used from here on, since they were set without knowing which rows
  // are own; the counts above replace them.
  if (modified >= 2 || confident_tool) return HEADLINE_FOREIGN;
  if (non_stock >= 4) return HEADLINE_PRIOR;
  // Also reached with up to three non-stock rows that are not own, at most one of them MODIFIED.
  return HEADLINE_OWN;
}

// The headline has to be computed last, from the finished scan, detections and ownership set. An
// exception from detect() leaves no diagnosis at all.
Diagnosis diagnose() {
  Diagnosis d;
  d.scan = tweak_scan::scan();
  d.detected_optimizers = detect();
  for (const OptimizerDetection& o : d.detected_optimizers)
    if (o.running && o.persistent) d.running_persistent_conflicts.push_back(o);
  d.other_optimizer_present = !d.detected_optimizers.empty();
  d.cannot_attribute = UNFINGERPRINTABLE;
  // Ownership is judged on values read now, after the scan, so a setting changed in between can
  // differ from its scan row.
  const std::set<std::string> own =
      module_journals::tavrin_owned(tweak_scan::TWEAK_SURFACE, module_journals::all_owners());
  // Walking the scan's rows gives tavrin_own their order and leaves out owned ids that the scan
  // did not report.
  for (const tweak_scan::ScanRow& row : d.scan.settings)
    if (own.count(row.id)) d.tavrin_own.push_back(row.id);
  d.headline = headline_for(d.scan, d.detected_optimizers, own);
  return d;
}

}  // namespace tavrin::optimize::optimizer_detect
