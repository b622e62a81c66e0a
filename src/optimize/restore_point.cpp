/*
 * Makes a System Restore point by running PowerShell cmdlets, with the two Windows settings that
 * can block it changed through a journal. create() drives the sequence: enable_protection(),
 * lift_throttle(), the checkpoint, then put_back_throttle(), and the limit must be lifted before
 * the checkpoint and put back after it. The helpers share one list of notes, which create()
 * appends to its report as plain sentences. The journal reaches the settings through
 * owned_resources(), where System Protection is served by read_protection() and
 * write_protection(), so both directions of a change pass the same checks.
 */
#include "optimize/restore_point.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "core/base_commands.h"
#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "optimize/volume_path.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::optimize::restore_point {

namespace {

namespace cj = core::change_journal;
namespace pf = platform;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;
constexpr const char* kLogger = "restore_point";

// The system drive's volume GUID, lower case; nothing when Windows does not say.
std::optional<std::string> system_volume_guid(const std::string& drive) {
  // Windows expects a mount point path that ends in a backslash, so "C:" is asked for as "C:\".
  auto name = pf::files().get_volume_name_for_volume_mount_point(drive + "\\");
  if (!name.ok()) return std::nullopt;
  auto e = parse_volume_entry(name.value);
  if (!e) return std::nullopt;
  return e->guid;
}

std::string join_blank(const std::vector<std::string>& notes) {
  std::string s;
  for (const auto& n : notes) s += (s.empty() ? "" : " ") + n;
  return s;
}

// Turns protection on through the journal, or adds a note that says why not. It returns without a
// note when protection is already on, since nothing was changed and there is nothing to report.
void enable_protection(std::vector<std::string>& notes) {
  auto volumes = protected_volumes();
  if (!volumes) {
    notes.push_back("System Protection could not be read, so Tavrin did not change it.");
    return;
  }
  if (volumes->system_protected) return;
  if (!volumes->others.empty()) {
    notes.push_back(
        "System Protection is off for " + volumes->drive +
        ". Tavrin did not turn it on, because turning it back off later would also turn it off on "
        "your other drives.");
    return;
  }
  // The target names the drive as well as the state because write_protection() rejects a target
  // whose drive is not the current system drive. A record made for "C:" therefore cannot be
  // replayed on a PC that starts from "D:".
  cj::ChangeResult r = journal()->change(PROTECTION, Json{{"drive", volumes->drive}, {"protection", "on"}});
  if (r.outcome == core::Outcome::applied) {
    notes.push_back(
        "System Protection was off for " + volumes->drive +
        ", so Tavrin turned it on and recorded that. Restoring everything Tavrin changed turns it "
        "off again.");
  } else if (!r.ok) {
    notes.push_back("System Protection was left unchanged: " + r.reason);
  }
}

// With the limit at 0 Windows does not skip a checkpoint for being too soon after the last one. A
// failure here becomes a note and not an error, so the checkpoint is still tried.
void lift_throttle(std::vector<std::string>& notes) {
  cj::ChangeResult r = journal()->change(FREQUENCY, cj::registry_target(0, pf::reg::type_dword));
  if (!r.ok) notes.push_back("The restore point limit was left unchanged: " + r.reason);
}

// Decides from the journal's stored entries and not from what lift_throttle() did in this run,
// which is how a record left by an interrupted run is also found and put back.
void put_back_throttle(std::vector<std::string>& notes) {
  std::unique_ptr<cj::Journal> j;
  Json doc;
  try {
    j = journal();
    doc = j->load();
  } catch (const std::exception& e) {
    notes.push_back(std::string("The restore point limit record could not be read: ") + e.what());
    return;
  }
  // Without a record there is no earlier value to go back to, so the limit is left alone and no
  // note is added.
  if (!doc["entries"].contains(FREQUENCY)) return;
  // Naming the one key keeps the System Protection record out of this restore. Restoring
  // everything here would turn protection off again and delete the point just made.
  cj::RestoreReport r = j->restore(std::set<std::string>{FREQUENCY});
  if (!r.ok) {
    // The reason given for this key is preferred. The report's general reason is used when the key
    // has no row of its own.
    const cj::RestoredKey* limit = r.find(FREQUENCY);
    notes.push_back("The restore point limit could not be put back yet; its record is kept: " +
                    (limit ? limit->reason : r.reason));
  }
}

}  // namespace

const std::map<std::string, std::string>& LABELS() {
  static const std::map<std::string, std::string> labels = {
      {PROTECTION, "System Protection on the system drive"},
      {FREQUENCY, "Restore point creation limit"},
  };
  return labels;
}

std::optional<std::string> system_drive() {
  std::string d = core::text::trim(core::winexec::system_drive());
  // Upper-cases ASCII letters by hand, so "c:" becomes "C:" whatever the locale. Later comparisons
  // of drive text are exact and depend on this form.
  for (char& c : d)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (d.size() != 2 || d[1] != ':' || d[0] < 'A' || d[0] > 'Z') return std::nullopt;
  return d;
}

// Sorts the listed entries into the system drive and the others. One entry that does not parse
// discards the whole result: leaving it out could make a protected drive look absent, and
// write_protection() relies on `others` being complete before it turns anything off.
std::optional<ProtectedVolumes> protected_volumes() {
  auto drive = system_drive();
  if (!drive) return std::nullopt;
  core::RegistryRead read = core::read_registry_tristate(HKLM, CLIENTS_KEY, CLIENTS_VALUE);
  // Unreadable and absent are kept apart. An absent value passes on with no entries, which gives
  // system_protected false and no others, so protection counts as off and may be turned on.
  if (read.state == core::READ_UNREADABLE) return std::nullopt;
  std::vector<std::string> entries;
  if (read.state == core::READ_VALUE) {
    if (read.type != pf::reg::type_multi_sz || !read.value.is_list()) return std::nullopt;
    for (const auto& item : read.value.list()) {
      if (!item.is_text()) return std::nullopt;
      if (!item.text().empty()) entries.push_back(item.text());
    }
  }
  const std::optional<std::string> own_guid = system_volume_guid(*drive);
  ProtectedVolumes out;
  out.drive = *drive;
  // A colon is percent-encoded as %3A, so for "C:" this is "C%3A". The comparison below accepts
  // that form and the plain "C:".
  const std::string encoded = drive->substr(0, 1) + "%3A";
  for (const std::string& raw : entries) {
    auto e = parse_volume_entry(raw);
    if (!e) return std::nullopt;
    // Either the volume GUID or the drive letter is enough to claim an entry. When Windows did not
    // give the GUID, the letter alone decides.
    bool mine = own_guid && e->guid == *own_guid;
    if (e->letters) {
      std::string up = *e->letters;
      for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      mine = mine || up == encoded || up == *drive;
    }
    if (mine)
      out.system_protected = true;
    else
      out.others.push_back(raw);
  }
  // Sorting makes the result independent of the order in which the registry lists the volumes.
  std::sort(out.others.begin(), out.others.end());
  return out;
}

// Returns the same two-field shape that write_protection() accepts, so a state captured here can
// later serve as the target of a restore.
std::optional<Json> read_protection() {
  auto v = protected_volumes();
  if (!v) return std::nullopt;
  return Json{{"drive", v->drive}, {"protection", v->system_protected ? "on" : "off"}};
}

void write_protection(const Json& target) {
  const auto drive = system_drive();
  // The order of the tests matters: the object and its keys are checked before they are looked up,
  // and `drive` before it is dereferenced.
  if (!target.is_object() || target.size() != 2 || !target.contains("drive") ||
      !target.contains("protection") || !target["drive"].is_string() || !drive ||
      target["drive"].get<std::string>() != *drive || !target["protection"].is_string() ||
      (target["protection"] != "on" && target["protection"] != "off"))
    throw std::runtime_error("Invalid System Protection target");
  const bool off = target["protection"] == "off";
  if (off) {
    // The list is read again at the moment of turning off, because another drive may have gained
    // protection since the record was made.
    auto v = protected_volumes();
    if (!v) throw std::runtime_error("System Protection could not be read; left unchanged");
    if (!v->others.empty())
      throw std::runtime_error(
          "Other drives also use System Protection, and turning it off on the system drive would turn theirs "
          "off too; left unchanged");
  }
  // The drive reaches the cmdlet as data, never as script text.
  const std::vector<core::PsArg> args = {{"drive", *drive + "\\"}};
  core::CommandResult r = off ? core::run_ps("Disable-ComputerRestore -Drive $drive -ErrorAction Stop", args)
                              : core::run_ps("Enable-ComputerRestore -Drive $drive -ErrorAction Stop", args);
  // The tool's own output becomes the error text. When it is blank the text names the cmdlet, for
  // example "Disable-ComputerRestore failed".
  if (!r.ok) {
    const std::string output = core::text::trim(r.output);
    throw std::runtime_error(!output.empty()
                                 ? output
                                 : std::string(off ? "Disable-ComputerRestore" : "Enable-ComputerRestore") +
                                       " failed");
  }
}

// Maps each journal key to its read and write. The protection write turns exceptions into failed
// results, so a refusal reaches the journal as a value with its reason.
cj::ResourceMap owned_resources() {
  cj::ResourceMap m;
  cj::OwnedResource protection;
  protection.read = [] { return read_protection(); };
  protection.write = [](const Json& target, const std::optional<Json>&) {
    try {
      write_protection(target);
    } catch (const std::exception& e) {
      return cj::WriteResult::failed(e.what());
    }
    return cj::WriteResult::done();
  };
  m[PROTECTION] = std::move(protection);
  m[FREQUENCY] = cj::registry_resource(HKLM, FREQUENCY_KEY, FREQUENCY_VALUE);
  return m;
}

cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(OWNER, owned_resources);
  return o;
}

std::unique_ptr<cj::Journal> journal() { return std::make_unique<cj::Journal>(owner().journal()); }

// `prior` is the state a restore would return to, so {"drive": "C:", "protection": "off"} answers
// true and a record whose prior is "on" answers false.
bool turns_protection_off(const std::string& key, const Json& prior) {
  return key == PROTECTION && prior.is_object() && prior.contains("protection") &&
         prior["protection"] == "off";
}

core::StepReport create(const std::string& description) {
  if (!core::is_admin()) return {false, "A restore point needs administrator rights."};
  // These records belong to no caller's batch: undoing the caller's operation
  // must never turn protection off or touch the limit.
  cj::OperationScope no_operation(nullptr);
  try {
    std::vector<std::string> notes;
    enable_protection(notes);
    lift_throttle(notes);
    core::CommandResult r;
    try {
      r = core::run_ps(
          "Checkpoint-Computer -Description $description -RestorePointType MODIFY_SETTINGS -ErrorAction Stop",
          {{"description", description}});
    } catch (...) {
      // The limit is put back on this path too. Without it an exception from the checkpoint would
      // leave the limit at 0.
      put_back_throttle(notes);
      throw;
    }
    // Runs before the report text is built, so that a failed put-back still appears among the
    // notes.
    put_back_throttle(notes);
    // The leading blank lets the notes follow a finished sentence, and with no notes nothing is
    // added.
    const std::string tail = notes.empty() ? std::string() : " " + join_blank(notes);
    if (r.ok) {
      core::log_hook::emit(core::log_hook::Level::info, kLogger,
                           "System Restore point created: " + description);
      return {true, "Created a System Restore point before optimizing." + tail};
    }
    core::log_hook::emit(core::log_hook::Level::warning, kLogger, "Checkpoint-Computer failed: " + r.output);
    return {
        false,
        "Couldn't create a restore point (System Protection may be off or blocked by policy). Optimization "
        "continued without one." +
            tail};
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                         std::string("restore point error: ") + e.what());
    return {false, std::string("Couldn't create a restore point: ") + e.what()};
  }
}

}  // namespace tavrin::optimize::restore_point
