/*
 * Matches what runs and what is installed on the PC against a fixed product table, and turns the
 * matches into a yes or no on touching a game's process. An observer that cannot answer throws
 * ObservationError; assess catches it, records the failure per source, merges the signals by
 * product and lets game_process_decision judge the merged record. live_process_policy puts cheap
 * name checks in front of that path, while scan_running_games follows it for each wanted process
 * of one snapshot. Such a sweep shares one system assessment, which is accepted only within
 * ASSESSMENT_MAX_AGE.
 */
#include "observe/anticheat.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "core/winexec.h"
#include "observe/game_catalog.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe {

namespace pf = tavrin::platform;

// Process and driver names are folded before they are compared, but folder markers and service
// names are used as written. Markers must therefore be lower-case to hit the folded file names,
// and service names must stay the same between service_states and observe_system, which both read
// them here. An empty list means that this kind of evidence gives no signal for the product.
const std::array<AnticheatProduct, 6> ANTICHEAT = {{
    {"Vanguard (Riot)", true, {"vgc.exe", "vgtray.exe"}, {"vgk.sys"}, {}, {"vgc", "vgk"}},
    {"EasyAntiCheat",
     true,
     {"easyanticheat.exe", "easyanticheat_eos.exe"},
     {"EasyAntiCheat.sys", "EasyAntiCheat_EOS.sys"},
     {"easyanticheat", "easyanticheat_eos"},
     {"EasyAntiCheat", "EasyAntiCheat_EOS"}},
    {"BattlEye",
     true,
     {"beservice.exe", "bedaisy.exe"},
     {"BEDaisy.sys", "BEService.sys"},
     {"battleye"},
     {"BEService", "BEDaisy"}},
    {"Ricochet (CoD)", true, {}, {"ricochet.sys"}, {"ricochet"}, {}},
    {"FACEIT AC", true, {"faceitclient.exe", "faceit.exe"}, {"faceit.sys"}, {"faceit"}, {"FACEIT"}},
    {"PunkBuster", false, {"pnkbstra.exe", "pnkbstrb.exe"}, {}, {"pb"}, {"PnkBstrA", "PnkBstrB"}},
}};

// Searched as plain substrings in folded text, so a new entry must be lower-case, and a short one
// reaches far: "eac" is also found in "peacock".
const std::array<std::string_view, 15> GENERIC_AC_KEYWORDS = {
    "anticheat", "anti-cheat", "easyanticheat", "battleye", "vanguard", "gameguard",  "nprotect", "xigncode",
    "hshield",   "faceit",     "esea",          "ricochet", "denuvo",   "punkbuster", "eac"};

// assess copies the whole list into hard_blocks on any refusal, whatever its reason, and leaves
// hard_blocks empty otherwise.
const std::array<std::string_view, 7> HARD_BLOCKS = {"priority",    "affinity", "suspend",    "nice",
                                                     "working_set", "inject",   "handle_open"};

// shared_acceptable demands a record for each of these, so a name added here without a matching
// observation in observe_system would get every shared assessment refused.
const std::array<std::string_view, 4> SYSTEM_SOURCES = {"processes", "loaded_drivers", "services",
                                                        "installed_files"};

namespace {

// Names are compared as the platform compares them, case-folded as process
// identities are (never ASCII only: "ÄCHTER.EXE" is "ächter.exe"). Text that
// is no UTF-8 is left to ASCII lowering here (the observations refuse it),
// and so is every name while no platform is installed: the tables' own
// names are ASCII, which both fold alike.
std::string fold(std::string_view s) {
  if (!pf::installed()) return core::text::lower(s);
  std::optional<std::string> f = core::text::casefold(s);
  return f ? std::move(*f) : core::text::lower(s);
}

constexpr const char* kHeuristicName = "Unrecognized anti-cheat (heuristic)";
constexpr const char* kSharedRefused = "Shared system assessment unavailable or stale";

double now_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// Reduces a platform error to one of three short kinds, which end up as the tail of the
// assessment's error texts.
std::string kind_of(pf::WinError e) {
  if (e == pf::err::access_denied) return "access_denied";
  if (pf::err::not_found(e)) return "not_found";
  return "os_error";
}

[[noreturn]] void fail(const std::string& kind, const std::string& message) {
  throw ObservationError(kind, message);
}

// Expects text that is already folded, since the keywords are lower-case and the search is
// case-sensitive.
bool contains_keyword(std::string_view s) {
  for (std::string_view k : GENERIC_AC_KEYWORDS)
    if (s.find(k) != std::string_view::npos) return true;
  return false;
}

// Ranks the states so that assess can pick one signal to represent a product. An unknown state
// ranks below all known ones and so cannot displace any of them.
int strength(const std::string& state) {
  if (state == "installed") return 0;
  if (state == "game_associated") return 1;
  if (state == "active") return 2;
  if (state == "known_protected_title") return 3;
  return -1;
}

Json signal(std::string_view name, bool kernel, const char* state, const std::string& via) {
  return Json{{"name", name}, {"kernel", kernel}, {"state", state}, {"via", via}};
}

// Callers pass the time taken before the observation began, so its age also counts the time it
// took. The reason key is left out when there is no reason.
Json observation(const char* status, double at, const std::string& reason = {}) {
  Json o = Json{{"status", status}, {"observed_at", at}};
  if (!reason.empty()) o["reason"] = reason;
  return o;
}

// The pointer leads into the static table and stays valid. assess dereferences it unchecked, which
// holds because the names it passes come from scan_game_folder, which copies them from the same
// table.
const AnticheatProduct* product_named(std::string_view name) {
  for (const auto& p : ANTICHEAT)
    if (p.name == name) return &p;
  return nullptr;
}

// Whether an earlier system-scope assessment may stand in for this sweep's
// own system observation: well-formed in every field that is copied, and
// between 0 and 5 s old.
bool shared_acceptable(const Json& s, double now) {
  // A missing key reads as null here, which differs from "system" and so refuses the record.
  if (!s.is_object() || s.value("scope", Json()) != Json("system")) return false;
  auto obs = s.find("observations");
  auto sig = s.find("signals");
  auto at = s.find("assessed_at");
  auto errors = s.find("assessment_errors");
  if (obs == s.end() || !obs->is_object() || sig == s.end() || !sig->is_array()) return false;
  if (at == s.end() || !at->is_number()) return false;
  if (errors != s.end() && !errors->is_array()) return false;
  // assess later reads each error as a string, which would throw on any other type.
  if (errors != s.end())
    for (const Json& e : *errors)
      if (!e.is_string()) return false;
  // "partial" and "unavailable" are accepted too: they are copied along and keep the new
  // assessment incomplete. "not_requested" is refused, because a system source has to have been
  // tried.
  for (std::string_view source : SYSTEM_SOURCES) {
    auto o = obs->find(std::string(source));
    if (o == obs->end() || !o->is_object()) return false;
    const Json status = o->value("status", Json());
    if (status != "complete" && status != "partial" && status != "unavailable") return false;
    auto oat = o->find("observed_at");
    if (oat == o->end() || !oat->is_number()) return false;
  }
  for (const Json& g : *sig) {
    if (!g.is_object()) return false;
    auto name = g.find("name"), kernel = g.find("kernel"), state = g.find("state"), via = g.find("via");
    if (name == g.end() || !name->is_string() || kernel == g.end() || !kernel->is_boolean()) return false;
    // Only the two states that observe_system produces may pass; a signal tied to one game must
    // not leak into the assessment of another.
    if (state == g.end() || (*state != "installed" && *state != "active")) return false;
    if (via == g.end() || !via->is_string()) return false;
  }
  // assessed_at is the oldest observation's time, so one check covers all sources. With now at
  // 102.0, a record from 98.5 is 3.5 s old and accepted, one from 96.5 is 5.5 s old and refused. A
  // time in the future gives a negative age and is refused as well.
  const double age = now - at->get<double>();
  return age >= 0.0 && age <= ASSESSMENT_MAX_AGE;
}

// The system part of an assessment, observed now.
void observe_system(Json& observations, Json& signals, std::vector<std::string>& errors) {
  // These stay empty when their observer throws, so the matching below finds nothing for that
  // source; the recorded error is what keeps this from reading as absence.
  std::set<std::string> procs, drivers;
  std::vector<std::pair<std::string, ServiceFact>> services;
  // Runs one observer and turns its outcome into a record, so that a failing source does not stop
  // the others. Any exception other than ObservationError is reported as runtime_error.
  auto observe = [&](const char* source, const char* label, auto&& observer) {
    const double at = now_s();
    try {
      observer();
      observations[source] = observation("complete", at);
    } catch (const ObservationError& e) {
      const std::string error = std::string(label) + " unavailable: " + e.kind();
      errors.push_back(error);
      observations[source] = observation("unavailable", at, error);
    } catch (const std::exception&) {
      const std::string error = std::string(label) + " unavailable: runtime_error";
      errors.push_back(error);
      observations[source] = observation("unavailable", at, error);
    }
  };
  observe("processes", "Process snapshot", [&] { procs = running_process_names(); });
  observe("loaded_drivers", "Loaded-driver observation", [&] { drivers = loaded_driver_names(); });
  observe("services", "Service observation", [&] { services = service_states(); });

  std::map<std::string, ServiceFact> facts;
  for (const auto& [name, fact] : services) {
    facts[name] = fact;
    // One service without a settled answer lowers the whole source from "complete" to "partial".
    // The record exists by now, because the list is non-empty only after the observer succeeded.
    if (fact.available) continue;
    errors.push_back("Service observation unavailable: " + name + ": " +
                     (fact.reason.empty() ? fact.state : fact.reason));
    observations["services"]["status"] = "partial";
  }

  const double at = now_s();
  bool files_partial = false;
  for (const auto& p : ANTICHEAT) {
    // The observed names are already case-folded, so the table's spelling is folded here to meet
    // them.
    if (std::any_of(p.processes.begin(), p.processes.end(),
                    [&](std::string_view n) { return procs.count(fold(n)) > 0; }))
      signals.push_back(signal(p.name, p.kernel, "active", "process"));
    if (std::any_of(p.drivers.begin(), p.drivers.end(),
                    [&](std::string_view n) { return drivers.count(fold(n)) > 0; }))
      signals.push_back(signal(p.name, p.kernel, "active", "loaded driver"));
    for (std::string_view svc : p.services) {
      auto it = facts.find(std::string(svc));
      // A name is missing from the map when the whole service observation failed; that failure is
      // already in the errors.
      if (it == facts.end() || !it->second.available) continue;
      if (it->second.state == "running")
        signals.push_back(signal(p.name, p.kernel, "active", "running service: " + std::string(svc)));
      else if (it->second.state == "stopped")
        signals.push_back(signal(p.name, p.kernel, "installed", "stopped service: " + std::string(svc)));
    }
    // Each file is checked on its own, so an unreadable one makes the source partial without
    // hiding the others. A product with two files present gets two equal signals, which assess
    // groups again.
    for (std::string_view file : p.drivers) {
      try {
        if (driver_present(file))
          signals.push_back(signal(p.name, p.kernel, "installed", "installed driver file"));
      } catch (const ObservationError& e) {
        errors.push_back("Installed-driver check unavailable: " + std::string(file) + ": " + e.kind());
        files_partial = true;
      }
    }
  }
  observations["installed_files"] = observation(files_partial ? "partial" : "complete", at);
}

}  // namespace

std::string drivers_dir() { return pf::winpath::join(core::winexec::windir(), "System32\\drivers"); }

// Gives all names or none: a single entry without a readable name fails the snapshot, because
// skipping it could hide an anti-cheat process. Several processes with the same image collapse
// into one name.
std::set<std::string> running_process_names() {
  auto snap = pf::processes().snapshot_processes();
  if (!snap.ok()) fail(kind_of(snap.error), "Process snapshot failed");
  if (snap.value.size() > kMaxProcesses) fail("bound_exceeded", "Process snapshot exceeded its bound");
  std::set<std::string> names;
  for (const auto& e : snap.value) {
    if (e.exe_file.empty()) fail("incomplete", "Process snapshot entry without an image name");
    std::optional<std::string> name = core::text::casefold(e.exe_file);
    if (!name) fail("incomplete", "Process snapshot entry with an unreadable image name");
    names.insert(std::move(*name));
  }
  return names;
}

namespace {

// The debug privilege, enabled for as long as this object lives and disabled
// again after it. Windows 11 24H2 and later withhold loaded drivers'
// addresses from a process that has not enabled it, elevated or not; an
// administrator's token holds it. Only the driver listing enables it.
class DebugPrivilege {
 public:
  // Each failing step returns with enabled_ still false, so construction does not report an error
  // by itself; the caller has to ask enabled(). The token is stored only after the privilege was
  // turned on, so that the destructor undoes it on the same token.
  DebugPrivilege() {
    auto& tokens = pf::tokens();
    auto token = tokens.open_process_token(pf::token_access::adjust_privileges | pf::token_access::query);
    if (!token.ok()) return;
    auto luid = tokens.lookup_privilege_value("SeDebugPrivilege");
    if (!luid.ok()) return;
    if (tokens.adjust_token_privilege(token.value, luid.value, true) != pf::err::success) return;
    token_ = std::move(token.value);
    luid_ = luid.value;
    enabled_ = true;
  }
  // Acts only if the constructor succeeded. The result is dropped because a destructor has no way
  // to report it.
  ~DebugPrivilege() {
    if (enabled_) (void)pf::tokens().adjust_token_privilege(token_, luid_, false);
  }
  DebugPrivilege(const DebugPrivilege&) = delete;
  DebugPrivilege& operator=(const DebugPrivilege&) = delete;
  bool enabled() const { return enabled_; }

 private:
  pf::TokenHandle token_;
  pf::Luid luid_{};
  bool enabled_ = false;
};

// One listing at a time, so one never turns the privilege off under another.
std::mutex& listing_mutex() {
  static std::mutex m;
  return m;
}

// Tells a listing whose addresses are all zero from a usable one. The count is the smaller of what
// was announced and what was delivered: 24 bytes announced mean 3 addresses, but only 2 are looked
// at if 2 arrived. An empty listing needs its own test, as all_of is true for an empty range. A
// mix of zero and real addresses returns false here and is refused later, in loaded_driver_names.
bool addresses_withheld(const pf::DeviceDrivers& d) {
  const std::size_t count = std::min<std::size_t>(d.bytes_needed / sizeof(std::uint64_t), d.addresses.size());
  if (count == 0) return false;
  return std::all_of(d.addresses.begin(), d.addresses.begin() + static_cast<std::ptrdiff_t>(count),
                     [](std::uint64_t a) { return a == 0; });
}

}  // namespace

std::set<std::string> loaded_driver_names() {
  // The lock must be declared before the privilege object: locals are destroyed in reverse order,
  // so the privilege is off again before the next listing can start.
  std::lock_guard lock(listing_mutex());
  auto list = pf::processes().enum_device_drivers(kMaxDrivers);
  // Withheld without the debug privilege: asked again with it enabled, and
  // its names read while it stays enabled.
  std::optional<DebugPrivilege> privilege;
  if (list.ok() && addresses_withheld(list.value)) {
    // Held in an optional of the function's scope rather than in this block, since the names are
    // read further down and still need the privilege.
    privilege.emplace();
    if (privilege->enabled()) list = pf::processes().enum_device_drivers(kMaxDrivers);
  }
  // Checks whichever listing came last, the first one or the repeat under the privilege.
  if (!list.ok()) fail(kind_of(list.error), "Driver enumeration failed");
  const std::uint32_t needed = list.value.bytes_needed;
  // An empty answer counts as a failure, not as a PC without drivers, which would pass for proof
  // that no anti-cheat driver is loaded.
  if (needed == 0) fail("no_information", "Driver enumeration answered nothing");
  // The bound is 4096 addresses of 8 bytes, so 32768 bytes pass and 32776 do not. A size such as
  // 20 is refused because it holds no whole number of addresses.
  if (needed > kMaxDrivers * sizeof(std::uint64_t) || needed % sizeof(std::uint64_t) != 0)
    fail("bound_exceeded", "Driver enumeration exceeded its bound");
  const std::size_t count = needed / sizeof(std::uint64_t);
  // The announced size can exceed what was delivered; without this test the loop would read past
  // the end of the vector.
  if (list.value.addresses.size() < count) fail("incomplete", "Driver enumeration was cut");
  std::set<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t address = list.value.addresses[i];
    // Still withheld (the privilege could not be enabled, or Windows answers
    // zeroed addresses all the same): no driver can be named, so the
    // observation fails and the assessment stays closed.
    if (address == 0) fail("addresses_withheld", "Driver addresses are withheld");
    auto name = pf::processes().get_device_driver_base_name(address, kDriverNameChars);
    if (!name.ok()) fail(kind_of(name.error), "Driver name unreadable");
    // A length that reaches the buffer size may mean a shortened name, which could miss its match
    // in the table, so it is refused like an empty one.
    if (name.value.length == 0 || name.value.length >= kDriverNameChars || name.value.name.empty())
      fail("bad_driver_name", "Driver name unreadable");
    std::optional<std::string> folded = core::text::casefold(name.value.name);
    if (!folded) fail("bad_driver_name", "Driver name unreadable");
    names.insert(std::move(*folded));
  }
  return names;
}

// Only a failure to reach the manager throws. Trouble with a single service is noted in its own
// fact, so the rest are still asked, and every service in the table gets an entry.
std::vector<std::pair<std::string, ServiceFact>> service_states() {
  auto manager = pf::services().open_sc_manager("", pf::svc::sc_manager_connect);
  if (!manager.ok()) fail(kind_of(manager.error), "Service Control Manager unavailable");
  std::vector<std::pair<std::string, ServiceFact>> out;
  for (const auto& p : ANTICHEAT) {
    for (std::string_view name : p.services) {
      ServiceFact fact;
      auto service =
          pf::services().open_service(manager.value, std::string(name), pf::svc::service_query_status);
      // Tested before the general failure: a service that does not exist is a definite answer, not
      // a failed observation.
      if (service.error == pf::err::service_does_not_exist) {
        fact.available = true;
        fact.state = "not_installed";
      } else if (!service.ok()) {
        fact.state = "unavailable";
        fact.reason = kind_of(service.error);
      } else if (auto status = pf::services().query_service_status(service.value); !status.ok()) {
        fact.state = "unavailable";
        fact.reason = kind_of(status.error);
      } else if (status.value.current_state == pf::svc::running ||
                 status.value.current_state == pf::svc::stopped) {
        fact.available = true;
        fact.state = status.value.current_state == pf::svc::running ? "running" : "stopped";
      } else {
        // A service that is, for instance, still starting is neither running nor stopped. Leaving
        // it unavailable makes the assessment incomplete, and so refuses the game until the state
        // settles.
        fact.state = "uncertain";
        fact.reason = "Service state is transitional or uncertain";
      }
      out.emplace_back(std::string(name), std::move(fact));
    }
  }
  return out;
}

// Only a clear "not found" counts as absent. Any other error, such as denied access, throws,
// because the file may well be there.
bool driver_present(std::string_view filename) {
  auto attrs = pf::files().get_file_attributes(pf::winpath::join(drivers_dir(), filename));
  if (attrs.ok()) return true;
  if (pf::err::not_found(attrs.error)) return false;
  fail(kind_of(attrs.error), "Driver file check failed");
}

// Looks at names only, in the executable's own folder and its direct subfolders, no deeper.
// Exceeding a limit or failing to read a folder throws instead of returning what was found so far,
// since a partial scan could miss a marker.
FolderScan scan_game_folder(std::string_view exe_path) {
  if (!pf::winpath::is_absolute(exe_path)) fail("path_unavailable", "Game path unavailable");
  auto exe = pf::files().get_file_attributes(exe_path);
  if (!exe.ok()) fail("path_unavailable", "Game path unavailable");
  const std::string folder = pf::winpath::parent(exe_path);
  if (folder.empty()) fail("path_unavailable", "Game path unavailable");
  auto top = pf::files().list_directory(folder);
  if (!top.ok()) fail(kind_of(top.error), "Game folder unreadable");
  std::vector<std::string> names, subfolders;
  for (const auto& e : top.value) {
    // The folded copy is for matching; subfolders keep their original spelling, which is used to
    // build their paths.
    names.push_back(fold(e.name));
    // Links are not followed: a reparse point is never a subfolder to walk.
    if ((e.attributes & pf::file_attr::directory) && !(e.attributes & pf::file_attr::reparse_point))
      subfolders.push_back(e.name);
    // Tested after each entry is added, so 600 names and 25 subfolders pass while the 601st name
    // or the 26th subfolder fails.
    if (names.size() > kMaxFolderNames || subfolders.size() > kMaxSubfolders)
      fail("scan_limit_reached", "Game folder scan limit reached");
  }
  for (const auto& sub : subfolders) {
    auto inner = pf::files().list_directory(pf::winpath::join(folder, sub));
    if (!inner.ok()) fail(kind_of(inner.error), "Game subfolder unreadable");
    for (const auto& e : inner.value) {
      names.push_back(fold(e.name));
      // Counts the top folder's names too: with 600 of those, the subfolders together may add 600
      // more.
      if (names.size() > kMaxTotalNames) fail("scan_limit_reached", "Game folder scan limit reached");
    }
  }
  FolderScan out;
  bool kernel_found = false;
  for (const auto& p : ANTICHEAT) {
    // A marker may sit anywhere in a name, so "pb" is found in "pbsvc.exe". A product without
    // markers cannot be found this way, as any_of is false for an empty list.
    bool found = std::any_of(p.folder_markers.begin(), p.folder_markers.end(), [&](std::string_view m) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& n) { return n.find(m) != n.npos; });
    });
    if (!found) continue;
    out.products.emplace_back(p.name);
    kernel_found = kernel_found || p.kernel;
  }
  const bool traces = std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return (n.size() >= 4 && n.compare(n.size() - 4, 4, ".sys") == 0) || contains_keyword(n);
  });
  // The heuristic stands in only where no kernel product was recognized. A "battleye" folder
  // matches a keyword as well, but it already names a kernel product, so the flag stays false; a
  // non-kernel match such as PunkBuster does not suppress it.
  out.heuristic = traces && !kernel_found;
  return out;
}

std::pair<bool, std::string> known_title_protection(std::string_view name) {
  const GameProfile& p = get_game_profile(fold(pf::winpath::filename(name)));
  // assess cuts this exact prefix off again to get the product name, so the two texts must change
  // together; live_process_policy returns the whole string as its reason.
  if (p.anticheat_product) return {true, "known_protected_title:" + *p.anticheat_product};
  return {false, ""};
}

std::set<std::string> anticheat_process_names() {
  std::set<std::string> out;
  for (const auto& p : ANTICHEAT)
    for (std::string_view n : p.processes) out.insert(fold(n));
  return out;
}

// Goes from exact names to ever looser patterns. It errs towards true: "peacock.exe" is taken for
// an anti-cheat process because its stem contains "eac".
bool is_anticheat_name(std::string_view name) {
  const std::string n = fold(core::text::trim_view(name));
  if (n.empty()) return false;
  if (anticheat_process_names().count(n) || n == "start_protected_game.exe") return true;
  // For "game_be.exe", 11 characters long, the last 7 are compared from position 4 and match.
  if (n.size() >= 7 && n.compare(n.size() - 7, 7, "_be.exe") == 0) return true;
  std::string_view stem = n;
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".exe") stem.remove_suffix(4);
  return contains_keyword(stem);
}

// Completeness is judged first, then age, then kernel evidence, so "kernel_anticheat" is reported
// only from a complete and recent record. Missing fields read as null and refuse.
Json game_process_decision(const Json& a) {
  auto decision = [](bool allowed, const char* reason) {
    return Json{{"allowed", allowed}, {"reason", reason}};
  };
  if (!a.is_object() || a.value("scope", Json()) != Json("game") ||
      a.value("assessment_complete", Json()) != Json(true))
    return decision(false, "assessment_unavailable");
  const Json at = a.value("assessed_at", Json());
  // The -1 only keeps the age defined when there is no number; the next test refuses that case
  // anyway.
  const double age = at.is_number() ? now_s() - at.get<double>() : -1.0;
  if (!at.is_number() || age < 0.0 || age > ASSESSMENT_MAX_AGE) return decision(false, "assessment_stale");
  // A product without a kernel part, such as PunkBuster, does not refuse by itself; a known
  // protected title always does.
  if (a.value("known_protected_title", Json()) == Json(true) ||
      a.value("kernel_anticheat", Json()) == Json(true))
    return decision(false, "kernel_anticheat");
  return decision(true, "assessed_game");
}

// Collects system evidence, then title and folder evidence for a game, merges the signals by
// product and finally judges its own result. Failed observers add an error and a record instead of
// throwing, and any error makes the assessment incomplete.
Json assess(std::string_view game_exe, std::string_view exe_path, const Json& system_assessment) {
  const bool game = !game_exe.empty() || !exe_path.empty();
  Json observations = Json::object();
  Json signals = Json::array();
  std::vector<std::string> errors;

  if (!system_assessment.is_null()) {
    if (shared_acceptable(system_assessment, now_s())) {
      // The folder record belongs to the game being assessed now and is written further down, so
      // one from the shared assessment is left out.
      for (const auto& [source, record] : system_assessment["observations"].items())
        if (source != "game_folder") observations[source] = record;
      signals = system_assessment["signals"];
      for (const Json& e : system_assessment.value("assessment_errors", Json::array()))
        errors.push_back(e.get<std::string>());
    } else {
      // A refused shared assessment is not replaced by a new observation. The error and the single
      // unavailable record make the result incomplete, so the game is refused.
      errors.push_back(kSharedRefused);
      observations["processes"] = Json{{"status", "unavailable"}, {"reason", kSharedRefused}};
    }
  } else {
    observe_system(observations, signals, errors);
  }

  const auto [is_protected, protection] =
      known_title_protection(!game_exe.empty() ? game_exe : pf::winpath::filename(exe_path));
  std::optional<std::string> title_product;
  if (game && is_protected) {
    title_product = protection.substr(std::string_view("known_protected_title:").size());
    // Marked as kernel whatever the table says of the product, so a protected title counts as
    // kernel-protected even when nothing else was found.
    signals.push_back(signal(*title_product, true, "known_protected_title", "known title metadata"));
  }

  bool heuristic = false;
  if (game) {
    const double at = now_s();
    try {
      FolderScan scan = scan_game_folder(exe_path);
      for (const auto& name : scan.products)
        signals.push_back(signal(name, product_named(name)->kernel, "game_associated", "game files"));
      if (scan.heuristic) signals.push_back(signal(kHeuristicName, true, "game_associated", "game files"));
      heuristic = scan.heuristic;
      observations["game_folder"] = observation("complete", at);
    } catch (const std::exception& e) {
      const auto* oe = dynamic_cast<const ObservationError*>(&e);
      const std::string error = "Game folder assessment unavailable: " + (oe ? oe->kind() : "runtime_error");
      errors.push_back(error);
      observations["game_folder"] = observation("unavailable", at, error);
    }
  } else {
    // Has no observed_at and is skipped in the completeness check below, so a system assessment
    // can be complete without a folder scan.
    observations["game_folder"] = Json{{"status", "not_requested"}};
  }

  // Per product: the strongest signal (the first among equals) and all of its signals.
  std::map<std::string, std::pair<Json, Json>> by_name;
  // The map orders by name, so "detected" comes out alphabetically and not in table order, while
  // "signals" keeps the order of collection.
  for (const Json& s : signals) {
    const std::string name = s["name"].get<std::string>();
    auto [it, fresh] = by_name.try_emplace(name, s, Json::array());
    // Replaces only on a strictly higher rank. A product seen as active by its process (2) keeps
    // that signal when its driver file (0) follows, and gives way to a known-title signal (3).
    if (!fresh &&
        strength(s["state"].get<std::string>()) > strength(it->second.first["state"].get<std::string>()))
      it->second.first = s;
    it->second.second.push_back(s);
  }
  Json detected = Json::array();
  std::set<std::string> installed, active;
  bool kernel = false;
  for (auto& [name, pair] : by_name) {
    Json record = pair.first;
    record["signals"] = pair.second;
    // A kernel product that is merely installed, with its service stopped, does not count; one
    // that is active, found in the game's folder or tied to the title does.
    if (record["kernel"] == Json(true) && record["state"] != "installed") kernel = true;
    detected.push_back(std::move(record));
    for (const Json& s : pair.second) {
      // A product can land in both sets, for example with a running service and a driver file on
      // disk. A known-title signal puts it in neither.
      if (s["state"] == "installed" || s["state"] == "game_associated") installed.insert(name);
      if (s["state"] == "active") active.insert(name);
    }
  }

  bool any_complete = false, all_complete = true;
  std::optional<double> oldest;
  for (const auto& [source, record] : observations.items()) {
    const Json status = record.value("status", Json());
    if (status == "not_requested") continue;
    if (status == "complete")
      any_complete = true;
    else
      all_complete = false;
    auto at = record.find("observed_at");
    // The assessment is as old as its oldest part: sources observed at 100.2, 100.0 and 100.1 give
    // 100.0, and the 5 s run from there.
    if (at != record.end() && at->is_number())
      oldest = std::min(oldest.value_or(at->get<double>()), at->get<double>());
  }
  // Shared errors were copied into the list too, so an incomplete system assessment cannot turn
  // complete by being reused.
  const bool complete = errors.empty() && all_complete;

  Json a = Json::object();
  a["scope"] = game ? "game" : "system";
  a["status"] = complete ? "complete" : any_complete ? "partial" : "unavailable";
  a["observations"] = std::move(observations);
  a["signals"] = std::move(signals);
  a["detected"] = std::move(detected);
  a["installed_anticheat"] = installed;
  a["active_anticheat"] = active;
  a["known_protected_title"] = game && is_protected;
  a["known_title_product"] = title_product ? Json(*title_product) : Json();
  a["kernel_anticheat"] = kernel;
  a["assessment_complete"] = complete;
  a["assessment_errors"] = errors;
  // Falls back to the present when no record has a time, as in system scope after a refused shared
  // assessment; that result is incomplete all the same.
  a["assessed_at"] = oldest.value_or(now_s());
  a["game_exe"] = game_exe;
  a["exe_path"] = exe_path;
  a["heuristic"] = heuristic;
  // Reads the fields set above, so it has to come after scope, completeness, age and the kernel
  // facts. In system scope the answer is always a refusal, because only game scope can be allowed.
  const Json decision = game_process_decision(a);
  a["allow_process_tweaks"] = decision["allowed"];
  Json blocks = Json::array();
  if (decision["allowed"] != Json(true))
    for (std::string_view b : HARD_BLOCKS) blocks.push_back(b);
  a["hard_blocks"] = std::move(blocks);
  return a;
}

// Goes from cheap to costly: identity, known title, anti-cheat name, then whether it is a game at
// all. Only a game reaches the full assessment, so the early answers carry no "assessment" field.
Json live_process_policy(const Json& identity, const Json& system_assessment, bool game_target) {
  auto decision = [](bool allowed, std::string reason) {
    return Json{{"allowed", allowed}, {"reason", reason}};
  };
  if (!identity.is_object()) return decision(false, "target_identity_unavailable");
  const Json name = identity.value("name", Json());
  const Json path = identity.value("path", Json());
  // The type tests come first because get_ref throws on a value that is not a string.
  if (!name.is_string() || name.get_ref<const std::string&>().empty() || !path.is_string() ||
      !pf::winpath::is_absolute(path.get_ref<const std::string&>()))
    return decision(false, "target_identity_unavailable");
  const std::string& n = name.get_ref<const std::string&>();
  const std::string& p = path.get_ref<const std::string&>();
  if (auto [prot, why] = known_title_protection(n); prot) return decision(false, why);
  if (is_anticheat_name(n)) return decision(false, "anticheat_process");
  const std::string ln = fold(n);
  // Profiles are compared by address, so any result other than the DEFAULT_PROFILE object itself
  // marks a game. One positive test is enough, and the caller can force it with game_target.
  bool is_game = game_target || &get_game_profile(ln) != &DEFAULT_PROFILE || in_game_library(p) ||
                 std::any_of(GAME_SIGNATURES.begin(), GAME_SIGNATURES.end(),
                             [&](std::string_view s) { return fold(s) == ln; });
  // Allowed without any observation, so a game that all the tests above miss would skip the
  // assessment.
  if (!is_game) return decision(true, "ordinary_process");
  Json assessment = assess(n, p, system_assessment);
  Json out = game_process_decision(assessment);
  // Attached only after the decision was taken, since the move empties the local assessment.
  out["assessment"] = std::move(assessment);
  return out;
}

// Walks one process snapshot and adds a full game assessment for each wanted process. Two
// processes of the same game give two entries with their own pid.
Json scan_running_games(const std::vector<std::string>& game_exe_list) {
  std::set<std::string> wanted;
  for (const auto& n : game_exe_list) wanted.insert(fold(n));
  Json running = Json::array();
  // Refers to the live list, so a failure midway still returns the games found so far, marked
  // "partial" and not scanned.
  auto failure = [&](const std::string& kind) {
    return Json{{"ok", false},
                {"running", running},
                {"scanned", false},
                {"status", running.empty() ? "unavailable" : "partial"},
                {"message", "Running-game discovery unavailable: " + kind}};
  };
  try {
    auto snap = pf::processes().snapshot_processes();
    if (!snap.ok()) return failure(kind_of(snap.error));
    Json system = Json();
    std::size_t count = 0;
    for (const auto& e : snap.value) {
      if (++count > kMaxProcesses || e.exe_file.empty()) return failure("incomplete_or_bound_exceeded");
      const std::string name = fold(e.exe_file);
      if (!wanted.count(name)) continue;
      // Stays empty when the process cannot be opened or its image name read. The name alone still
      // gives game scope, but the folder scan then fails on the empty path, so the game is listed
      // and refused.
      std::string path;
      if (auto h = pf::processes().open_process(pf::process_query_limited_information, e.pid); h.ok()) {
        if (auto img = h.value.image_name(); img.ok()) path = img.value;
      }
      // Taken at the first match and reused for the rest. If the sweep outlasts the 5 s limit,
      // later games find it stale and are refused rather than judged on old facts.
      if (system.is_null()) system = assess();
      Json entry = Json{{"game", e.exe_file}, {"pid", e.pid}};
      const Json game = assess(name, path, system);
      // Lays the assessment's fields beside "game" and "pid"; none of its keys has either name, so
      // nothing is overwritten.
      for (const auto& [k, v] : game.items()) entry[k] = v;
      running.push_back(std::move(entry));
    }
  } catch (const std::exception&) {
    return failure("runtime_error");
  }
  return Json{{"ok", true}, {"running", running}, {"scanned", true}, {"status", "complete"}};
}

}  // namespace tavrin::observe
