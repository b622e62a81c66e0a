// Optimizer detection: which known optimizers, boosters, cleaners and frame
// limiters are installed or running, from what exists on the machine (running
// processes, service keys, install folders, uninstall entries). It never infers
// a tool from a setting's value: the tweak scan finds what was changed, this
// finds who is present. Together they make the diagnosis.
//
// Stateless; any thread may call it. A failure of the process list passes to
// the caller; keys and folders that cannot be opened are skipped.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "optimize/tweak_scan.h"

namespace tavrin::optimize::optimizer_detect {

using core::Json;

struct Fingerprint {
  std::string id;
  std::string name;
  std::string vendor;
  std::string category;
  bool persistent = false;             // leaves lasting changes or runs as a lasting companion
  std::string confidence;              // high, medium or low
  std::vector<std::string> processes;  // lower-case image names
  std::vector<std::string> services;   // service key names, matched as prefixes
  std::vector<std::string> dirs;       // install folders with %VARIABLES%
  std::vector<std::string> uninstall;  // fragments of uninstall display names
  std::optional<bool> driver;          // installs a kernel-level driver
  std::string conflict;
};

// The 11 known tools, in their fixed order.
extern const std::vector<Fingerprint> FINGERPRINTS;

// Tuning that leaves no program, service or folder behind; its footprint is
// the tweaked values, which the scan finds.
extern const std::vector<std::string> UNFINGERPRINTABLE;

struct UninstallRoot {
  platform::RootKey hive;
  const char* path;
};
// Read in this order.
extern const std::vector<UninstallRoot> UNINSTALL_ROOTS;

struct OptimizerDetection {
  std::string id;
  std::string name;
  std::string vendor;
  std::string category;
  bool persistent = false;
  std::string confidence;
  bool running = false;
  bool installs_driver = false;
  std::vector<std::string> signals;  // process, service, folder, program
  std::string conflict;
};
void to_json(Json& j, const OptimizerDetection& d);

inline constexpr const char* HEADLINE_FOREIGN =
    "This PC shows tuning from another optimizer or manual edits. Tavrin will reconcile rather than blindly "
    "stack on top.";
inline constexpr const char* HEADLINE_PRIOR =
    "This PC has non-stock performance settings (possibly from a previous Tavrin run). Tavrin will measure "
    "before changing anything.";
inline constexpr const char* HEADLINE_STOCK = "This PC looks close to stock. Clean baseline for Tavrin.";
// The non-stock values are the ones Tavrin's journals hold now: its own
// changes, which each module's Restore puts back.
inline constexpr const char* HEADLINE_OWN =
    "This PC's non-stock performance settings are Tavrin's own changes, in place now; each module's Restore "
    "puts its changes back. The rest looks close to stock.";

struct Diagnosis {
  std::string headline;
  tweak_scan::TweakScanReport scan;
  std::vector<OptimizerDetection> detected_optimizers;
  std::vector<OptimizerDetection> running_persistent_conflicts;
  bool other_optimizer_present = false;
  std::vector<std::string> cannot_attribute;
  // The scanned settings whose value a live row of Tavrin's own journals
  // holds now, in scan order: they are no evidence of earlier tuning.
  std::vector<std::string> tavrin_own;
};
void to_json(Json& j, const Diagnosis& d);

// The tools with at least one signal, in table order. Throws std::runtime_error
// when the process list cannot be read.
std::vector<OptimizerDetection> detect();

// The scan, the detection and the headline.
Diagnosis diagnose();

// The headline for a scan and a detection. A value Tavrin's journals hold now
// (`own`, ids of scanned rows) is Tavrin's own: it counts neither as another
// optimizer's tuning nor as a previous run's.
std::string headline_for(const tweak_scan::TweakScanReport& scan,
                         const std::vector<OptimizerDetection>& found, const std::set<std::string>& own = {});

// The first service key under HKLM Services (as the key spells it) whose
// lower-cased name equals or begins with a lower-cased prefix; nothing for no
// prefixes or an unopenable key.
std::optional<std::string> service_matches(const std::vector<std::string>& prefixes);

// Lower-cased image names of every running process. Throws std::runtime_error
// when the process list cannot be read.
std::set<std::string> running_processes();

// The non-empty DisplayName texts of every subkey of the uninstall roots.
std::vector<std::string> installed_display_names();

// Whether `fragment` stands in `name` as whole words: at the start of the
// name or after a separator, and at its end or before one. Both lower-cased
// by the caller. So "hone" matches "hone 2.1" and "hone (beta)", never
// "phone link" or "honeygain".
bool fragment_matches(std::string_view name, std::string_view fragment);

// The folder with its %VARIABLES% expanded from the resolved system folders
// (never the environment); nothing when a variable cannot be resolved.
std::optional<std::string> expand(const std::string& path);

}  // namespace tavrin::optimize::optimizer_detect
