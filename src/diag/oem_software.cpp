/*
 * Matches a fixed catalog of vendor utilities against running processes, services and the
 * uninstall lists, and words the matches as advice. scan() reads the process set and the program
 * list once, looks up services per entry, and lets detect_entry() collect the text signals of each
 * product; an entry without signals is dropped. findings() takes that result, finds the catalog
 * entry again by id and fills requests for the caller's factory. A source that fails is noted and
 * the others still count, so a result can be partial.
 */
#include "diag/oem_software.h"

#include <limits>
#include <stdexcept>

#include "core/registry_write.h"
#include "core/text.h"
#include "optimize/optimizer_detect.h"
#include "optimize/tweak_scan.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::diag::oem_software {

namespace pf = platform;
namespace od = optimize::optimizer_detect;

// Built on the first call and kept until the program ends, so the entry pointers taken in
// findings() stay valid. The ids are more than labels: findings() looks rows up by them and treats
// "armoury_crate" specially.
const std::vector<CatalogEntry>& CATALOG() {
  static const std::vector<CatalogEntry> catalog = {
      {"nahimic",
       "Nahimic audio software",
       {"nahimicsvc64.exe", "nahimicsvc32.exe", "nahimic3.exe"},
       {"Nahimic"},
       {"nahimic"},
       "Nahimic adds audio effects through a Windows service. Players and game support threads report game "
       "crashes, audio delay and stutter with it running, and it often comes back through Windows Update "
       "because "
       "it arrives with the audio driver. Tavrin has not measured any effect on this PC.",
       {"If you use its audio effects and games run fine, you can keep it.",
        "If a game crashes or sound lags, test without it: open Services (press Windows+R, type "
        "services.msc), "
        "open Nahimic service, set Startup type to Disabled, restart Windows and try the game again.",
        "To undo the test, set Startup type back to Automatic and restart."},
       {}},
      {"killer",
       "Killer Intelligence Center (Intel Killer networking software)",
       {"killerintelligencecenter.exe", "killercontrolcenter.exe", "killernetworkservice.exe",
        "killeranalyticsservice.exe"},
       {"Killer"},
       {"killer intelligence center", "killer control center", "killer performance suite",
        "killer performance driver suite"},
       "Its Prioritization Engine reorders network traffic. Intel's own support article tells people to turn "
       "it "
       "off when troubleshooting, and Intel's community forum has many reports of it slowing uploads. Tavrin "
       "has "
       "not measured any effect on this PC.",
       {"Open Killer Intelligence Center (or Killer Control Center), go to Settings and turn off Killer "
        "Prioritization Engine.",
        "Intel's article (button below) also shows how to stop it starting with Windows.",
        "Keep the Killer network driver itself: it is what makes the network adapter work."},
       {{"Intel: stopping Killer Control Center updates and prioritization",
         "https://www.intel.com/content/www/us/en/support/articles/000058940/wireless/"
         "wireless-software.html"}}},
      {"armoury_crate",
       "ASUS Armoury Crate",
       {"armourycrate.exe", "armourycrate.service.exe", "armourycrate.usersessionhelper.exe"},
       {"ArmouryCrate"},
       {"armoury crate"},
       "Armoury Crate runs several background services and a hardware driver. ASUS fixed a security flaw in "
       "that "
       "driver (CVE-2025-3464) in June 2025; versions 5.9.9.0 to 6.1.18.0 are affected. On many ASUS boards "
       "a "
       "BIOS option installs it again after Windows is reinstalled.",
       {"Keep it up to date from inside Armoury Crate, or remove it with ASUS's own uninstall tool if you do "
        "not "
        "use it.",
        "To stop the motherboard installing it again, follow ASUS's page (button below): in the BIOS Tool "
        "menu, "
        "set Download and Install ARMOURY CRATE app to Disabled."},
       {{"ASUS: how to turn off the automatic Armoury Crate download",
         "https://www.asus.com/support/faq/1043788/"}}},
      {"smartbyte",
       "SmartByte (Dell network prioritisation)",
       {"smartbyte.exe", "smartbyteanalyticsservice.exe", "smartbytetelemetry.exe"},
       {"SmartByte"},
       {"smartbyte"},
       "SmartByte reorders network traffic to favour video. Dell community threads report it slowing "
       "internet "
       "speed on some PCs. Tavrin has not measured any effect on this PC.",
       {"If your connection feels slow, test without it: open Services (services.msc), open SmartByte "
        "Network "
        "Service, set Startup type to Disabled and restart Windows.",
        "Dell SupportAssist can install it again; check the list after a SupportAssist update.",
        "To undo the test, set Startup type back to Automatic and restart."},
       {}},
  };
  return catalog;
}

void to_json(Json& j, const Link& link) { j = Json{{"label", link.label}, {"url", link.url}}; }

void to_json(Json& j, const DetectedRow& row) {
  j = Json{{"id", row.id},
           {"name", row.name},
           {"running", row.running},
           {"signals", row.signals},
           {"version", row.version ? Json(*row.version) : Json()}};
}

void to_json(Json& j, const ScanResult& r) {
  j = Json{{"detected", r.detected}, {"not_measured", r.not_measured}, {"readable", r.readable}};
}

// Each pass of the outer loop takes one number and then expects the end or a dot. "v6.1.18" gives
// {6, 1, 18, 0}; "6.1", "6..1" and "6.1.18 beta" give nothing.
std::optional<Version> version_tuple(std::string_view text) {
  std::string_view t = core::text::trim_view(text, " \t");
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  Version v = {0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    // With four numbers stored, this is reached only after another dot, so "1.2.3.4.5" and
    // "1.2.3.4." stop here before v is indexed past its end.
    if (count == v.size()) return std::nullopt;
    std::size_t digits = 0;
    std::uint64_t n = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      const auto d = static_cast<std::uint64_t>(t[i] - '0');
      // Saturates instead of wrapping: n * 10 + d fits as long as n <= (kMax - d) / 10, and once n
      // is kMax further digits leave it there. A wrapped number could land inside the affected
      // range.
      n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    v[count++] = n;
    if (i == t.size()) break;
    if (t[i] != '.') return std::nullopt;
    ++i;
  }
  if (count < 3) return std::nullopt;
  return v;
}

std::optional<bool> armoury_crate_affected(std::string_view version) {
  const std::optional<Version> v = version_tuple(version);
  if (!v) return std::nullopt;
  return *v >= ARMOURY_AFFECTED_FROM && *v <= ARMOURY_AFFECTED_TO;
}

// The blank after the pattern keeps longer words out: "smartbyte drivers" matches "smartbyte",
// "smartbytes" does not. Case is not folded here, so the caller must lower the name first. An
// empty pattern matches nothing.
bool program_matches(std::string_view name, std::string_view pattern) {
  if (pattern.empty() || name.size() < pattern.size() || name.compare(0, pattern.size(), pattern) != 0)
    return false;
  return name.size() == pattern.size() || name[pattern.size()] == ' ';
}

std::vector<InstalledProgram> installed_programs() {
  std::vector<InstalledProgram> out;
  auto& registry = pf::registry();
  bool opened = false;
  for (const od::UninstallRoot& root : od::UNINSTALL_ROOTS) {
    auto key = registry.open_key(root.hive, root.path, pf::reg::key_read);
    // An absent root is an answer too, no programs there, so it counts as opened. Other errors
    // leave the flag as it was.
    if (key.error == pf::err::file_not_found) {
      opened = true;
      continue;
    }
    if (!key.ok()) continue;
    opened = true;
    for (std::uint32_t index = 0;; ++index) {
      auto sub = registry.enum_key(key.value, index);
      if (!sub.ok()) break;
      const std::string path = std::string(root.path) + "\\" + sub.value;
      const core::RegistryValue name = core::get_registry(root.hive, path, "DisplayName", core::MISSING);
      if (!name.is_text() || name.text().empty()) continue;
      // A version that is missing or not text does not drop the program: its name still shows that
      // it is installed.
      const core::RegistryValue version =
          core::get_registry(root.hive, path, "DisplayVersion", core::MISSING);
      out.push_back(
          {name.text(), version.is_text() ? std::optional<std::string>(version.text()) : std::nullopt});
    }
  }
  // Keeps an empty list apart from one that could not be looked at; scan() catches this and
  // reports the source as not read.
  if (!opened) throw std::runtime_error("no installed-program list could be opened");
  return out;
}

// Opening the key is the whole test. scan() asks this first, so an unreadable list is reported
// once and not for each catalog entry.
bool services_readable() {
  auto key = pf::registry().open_key(pf::RootKey::local_machine, optimize::tweak_scan::SERVICES_KEY,
                                     pf::reg::key_read);
  return key.ok();
}

// Adds at most one signal per source, in the order process, service, program. findings() relies on
// this when it reads more than one signal as agreement between sources.
DetectedRow detect_entry(const CatalogEntry& entry, const std::set<std::string>& running,
                         const std::optional<std::string>& service,
                         const std::vector<InstalledProgram>& programs) {
  DetectedRow row;
  row.id = entry.id;
  row.name = entry.name;
  // Several processes of one product are joined into a single signal, such as "nahimicsvc64.exe,
  // nahimic3.exe", so they do not pass for separate sources.
  std::string live;
  for (const std::string& p : entry.processes)
    if (running.count(p)) live += (live.empty() ? "" : ", ") + p;
  if (!live.empty()) {
    row.running = true;
    row.signals.push_back("running process: " + live);
  }
  // Does not set running: a service can be registered without being started.
  if (service) row.signals.push_back("service: " + *service);
  for (const InstalledProgram& program : programs) {
    const std::string lowered = core::text::lower(program.name);
    bool hit = false;
    for (const std::string& pattern : entry.patterns) hit = hit || program_matches(lowered, pattern);
    if (!hit) continue;
    std::string signal = "installed program: " + program.name;
    if (program.version) signal += " " + *program.version;
    row.signals.push_back(std::move(signal));
    // The first matching program decides, so the order of the uninstall roots matters. Its version
    // is taken as it is, even when absent.
    row.version = program.version;
    break;
  }
  return row;
}

// Each source has its own try block and either raises readable or adds a line to not_measured, so
// the two together come to three.
ScanResult scan() {
  ScanResult result;
  std::set<std::string> running;
  try {
    running = od::running_processes();
    ++result.readable;
  } catch (...) {
    result.not_measured.push_back("running programs could not be listed");
  }
  bool services = false;
  try {
    services = services_readable();
  } catch (...) {
  }
  if (services) {
    ++result.readable;
  } else {
    result.not_measured.push_back("the Windows service list could not be read");
  }
  std::vector<InstalledProgram> programs;
  try {
    programs = installed_programs();
    ++result.readable;
  } catch (...) {
    result.not_measured.push_back("the installed programs list could not be read");
  }
  for (const CatalogEntry& entry : CATALOG()) {
    std::optional<std::string> service;
    if (services) try {
        service = od::service_matches(entry.service_prefixes);
      } catch (...) {
        service.reset();
      }
    DetectedRow row = detect_entry(entry, running, service, programs);
    if (!row.signals.empty()) result.detected.push_back(std::move(row));
  }
  return result;
}

// A row whose id is not in the catalog is skipped, since the advice comes from the entry. The
// update finding follows directly after the general one for Armoury Crate.
Findings findings(const ScanResult& result, const core::FindingFactory& make) {
  Findings out;
  for (const DetectedRow& row : result.detected) {
    const CatalogEntry* entry = nullptr;
    for (const CatalogEntry& e : CATALOG())
      if (e.id == row.id) entry = &e;
    if (entry == nullptr) continue;
    const bool armoury = row.id == "armoury_crate";
    // Has three states: true inside the range, false outside it, and empty for another product or
    // a version that is absent or cannot be read.
    const std::optional<bool> affected =
        armoury && row.version ? armoury_crate_affected(*row.version) : std::optional<bool>();

    core::FindingRequest f;
    f.check_id = std::string(CHECK_ID);
    f.slug = row.id;
    f.problem = row.name + (row.running ? " is installed and running." : " is installed.");
    f.evidence = row.signals;
    f.probable_cause = entry->why;
    f.severity = "info";
    f.confidence = row.signals.size() > 1 ? 0.85 : 0.7;
    f.admin_required = true;
    // Tests for the empty state, not for false: a version read and found outside the range needs
    // no check by hand.
    if (armoury && !affected) f.repair_steps.push_back(ARMOURY_VERSION_STEP);
    f.repair_steps.insert(f.repair_steps.end(), entry->steps.begin(), entry->steps.end());
    f.repair_steps.push_back(NOT_UNINSTALLED);
    f.verification = "Run the checkup again after your change: the card shows what Tavrin still finds.";
    f.recovery_instructions = "Anything you turn off in Services can be set back to Automatic the same way.";
    // Links travel beside the findings under check id, dot and slug, for example
    // "oem_software.killer". The slug in the request must change together with this key.
    const std::string finding_id = std::string(CHECK_ID) + "." + row.id;
    out.findings.push_back(make(f));
    if (!entry->links.empty()) out.links[finding_id] = entry->links;

    // An empty optional does not equal true, so row.version is sure to hold a value where it is
    // dereferenced below.
    if (affected == true) {
      core::FindingRequest u;
      u.check_id = std::string(CHECK_ID);
      u.slug = "armoury_crate_update";
      u.problem = "Armoury Crate " + *row.version +
                  " is in the range ASUS lists as affected by the security flaw CVE-2025-3464.";
      // Only the program signal carries the version, so it alone backs this claim. The prefix must
      // stay the same as the text built in detect_entry().
      for (const std::string& s : row.signals)
        if (s.rfind("installed program", 0) == 0) u.evidence.push_back(s);
      u.probable_cause =
          "The flaw in Armoury Crate's AsIO3.sys driver lets a program that already runs on this PC gain "
          "full "
          "control of Windows. ASUS fixed it in June 2025 (affected: 5.9.9.0 to 6.1.18.0).";
      u.severity = "warning";
      u.confidence = 0.8;
      u.admin_required = true;
      u.repair_steps = {
          "Open Armoury Crate and install its updates, or download the current version from ASUS.",
          "If you do not use it, remove it with ASUS's own uninstall tool.", NOT_UNINSTALLED};
      u.verification = "Run the checkup again: the version should read newer than 6.1.18.0.";
      out.findings.push_back(make(u));
      if (!entry->links.empty()) out.links[std::string(CHECK_ID) + ".armoury_crate_update"] = entry->links;
    }
  }
  return out;
}

}  // namespace tavrin::diag::oem_software
