/*
 * Checks Tavrin's own state: administrator rights, the data folder, the bundled PresentMon, the
 * JSON stores, the UI port and the logs. Each check gathers its facts through the platform layer
 * and returns through ok() with its findings and a detail object; ok() means that the check ran,
 * not that nothing was found. unavailable() is for a check that has no basis for a verdict. The
 * helpers in the unnamed namespaces word the findings from values the checks pass them. The checks
 * share no state here and can run in any order.
 */
#include "diag/own_state_checks.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "capture/presentmon_owned.h"
#include "core/admin_state.h"
#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag {

namespace pf = platform;
namespace wp = platform::winpath;

namespace {

// Gives lower-case digits without prefix or leading zeros, so 33 becomes "21" and the caller
// writes the "0x". A 32-bit value needs at most eight digits, which the buffer holds with room to
// spare.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// --- elevation -------------------------------------------------------------

Json not_admin() {
  FindingRequest f = request("elevation", "not_admin",
                             "Tavrin is running without administrator rights, so its elevated features are "
                             "unavailable this session.");
  f.evidence = {
      "Blocked while not elevated: HKLM registry optimizations, service start-type changes, power plan "
      "changes, "
      "PresentMon ETW frame capture, IFEO priority persistence."};
  f.probable_cause =
      "Tavrin normally restarts itself with administrator rights when it starts; this session runs without "
      "them "
      "(the elevation prompt was declined, or this is a development run with self-elevation switched off).";
  f.severity = "info";
  f.confidence = 0.95;
  f.repair_steps = {
      "Close Tavrin from the tray (Quit).",
      "Right-click Tavrin and choose 'Run as administrator' (or enable 'Start as administrator on "
      "boot' on the dashboard).",
      "Approve the UAC prompt."};
  f.admin_required = true;
  f.verification =
      "Re-run this diagnostic: the elevation check should report healthy, and FPS capture availability "
      "should "
      "show is_admin: true.";
  f.disruption_warning =
      "Relaunching closes the current Tavrin session; any in-progress benchmark or capture stops.";
  f.recovery_instructions =
      "Simply start Tavrin normally again: no data is lost; stores live in the data folder on disk.";
  return finding(f);
}

// --- data_paths ------------------------------------------------------------

Json data_dir_missing(const std::string& folder) {
  FindingRequest f =
      request("data_paths", "data_dir_missing",
              "Tavrin's data folder does not exist and could not be created, so nothing (settings, "
              "benchmarks, learning) can be saved.");
  f.evidence = {"expected data dir: " + folder};
  f.probable_cause = "The folder was deleted while Tavrin ran, or creation was blocked by permissions/AV.";
  f.severity = "serious";
  f.confidence = 0.9;
  f.repair_steps = {"Create the folder " + folder + " manually.",
                    "If creation is refused, check your antivirus quarantine/blocked list for Tavrin.",
                    "Restart Tavrin."};
  f.verification =
      "Re-run this diagnostic: data_paths should report healthy and a writability probe should succeed.";
  return finding(f);
}

// Prints the whole attribute word, not just the bit that was tested. On Windows the read-only
// attribute of a folder does not by itself stop files being created in it, so this is a warning
// and write_probe() settles separately whether writing works.
Json data_dir_readonly(const std::string& folder, std::uint32_t attributes) {
  FindingRequest f = request("data_paths", "data_dir_readonly_flag",
                             "Tavrin's data folder carries the read-only attribute.");
  f.evidence = {"attribute flags: 0x" + hex(attributes) + " on " + folder};
  f.probable_cause = "A backup/AV tool or a manual properties change set the folder read-only.";
  f.severity = "warning";
  f.confidence = 0.7;
  f.repair_steps = {"Open Properties on " + folder + " and untick 'Read-only', applying to this folder.",
                    "Restart Tavrin."};
  f.verification = "Re-run this diagnostic: the read-only flag finding should be gone.";
  return finding(f);
}

Json data_dir_not_writable(const std::string& folder, const std::string& error) {
  FindingRequest f =
      request("data_paths", "data_dir_not_writable",
              "Tavrin cannot write to its data folder: settings, benchmark results, and learning "
              "progress will not persist.");
  f.evidence = {"probe write failed: " + error, "folder: " + folder};
  f.probable_cause =
      "Folder permissions, a read-only/locked disk, controlled-folder-access, or antivirus blocking.";
  f.severity = "serious";
  f.confidence = 0.9;
  f.repair_steps = {"Check the Security tab of " + folder + ": your user needs Modify rights.",
                    "If Windows 'Controlled folder access' is on, allow tavrin.exe.",
                    "Check your antivirus for blocked file operations by Tavrin."};
  f.verification = "Re-run this diagnostic: the writability probe should pass (data_paths healthy).";
  return finding(f);
}

// Creates the probe exclusively, writes its text and closes it; the error
// text when any of that failed. The probe is deleted afterwards either way.
std::optional<std::string> write_probe(const std::string& folder) {
  std::string name = ".tavrin_diag_probe_";
  // Stays empty on success; check_data_paths() takes any text in it to mean that the folder is not
  // writable.
  std::optional<std::string> error;
  std::string path;
  try {
    // The process id and the clock keep two probes from choosing the same name, and create_new
    // makes the call fail rather than overwrite a file that already has it.
    name += std::to_string(pf::processes().current_process_id()) + "_" +
            std::to_string(pf::clock().wall_ns()) + ".tmp";
    path = wp::join(folder, name);
    // The handle belongs to this try block and is closed when the block ends. That has to come
    // before the delete below, because a file opened without sharing cannot be deleted while the
    // handle is open.
    auto handle = pf::files().create_file(path, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                          pf::disposition::create_new, pf::file_attr::normal);
    if (!handle.ok()) {
      error = win_error_text(handle.error);
    } else {
      auto wrote = pf::files().write_file(handle.value, PROBE_TEXT.data(),
                                          static_cast<std::uint32_t>(PROBE_TEXT.size()));
      if (!wrote.ok()) {
        error = win_error_text(wrote.error);
      } else if (wrote.value != PROBE_TEXT.size()) {
        // A write that reports success but stored fewer bytes than asked counts as a failure as
        // well.
        error = "short write (" + std::to_string(wrote.value) + " of " + std::to_string(PROBE_TEXT.size()) +
                " bytes)";
      }
    }
  } catch (...) {
    error = error_of(std::current_exception());
  }
  try {
    // The path is still empty when building the name threw, and then there is nothing to delete.
    // Exceptions are swallowed here so that cleaning up cannot replace the verdict already held in
    // error.
    if (!path.empty()) (void)pf::files().delete_file(path);  // a failed delete is of no interest
  } catch (...) {
  }
  return error;
}

// --- bundled_files -------------------------------------------------------

std::string searched_folders(const std::vector<std::string>& folders) {
  // Keeps the first spelling of each folder in its original place and drops later ones that
  // iequals() finds equal, so the evidence does not name a folder twice. Two folders read "a and
  // b"; an empty list gives an empty text.
  std::vector<std::string> distinct;
  for (const std::string& f : folders) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const std::string& d) { return wp::iequals(d, f); }))
      distinct.push_back(f);
  }
  std::string out;
  for (std::size_t i = 0; i < distinct.size(); ++i) out += (i == 0 ? "" : " and ") + distinct[i];
  return out;
}

// A folder of that name does not count as the file, and neither does a path whose attributes
// cannot be read.
bool file_exists(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  return a.ok() && !(a.value.attributes & pf::file_attr::directory);
}

// --- config_stores ---------------------------------------------------------

struct StoreRead {
  // Starts as false, so a read that throws leaves a failed result behind and check_config_stores()
  // only has to add the error text.
  bool ok = false;
  std::string error;
  std::string text;
  // Set only on a read that succeeded. The text may then be cut off, so it must not be parsed.
  bool oversize = false;
};

// Counts UTF-8 characters by leaving out continuation bytes, those of the form 10xxxxxx: the two
// bytes C3 A9 count as one. Since each byte is judged alone, the sum over chunks stays right even
// when a chunk ends inside a character.
std::size_t lead_bytes(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// At most one character more than the cap, decoded with undecodable bytes replaced.
StoreRead read_store(const std::string& path) {
  StoreRead out;
  // Sharing for writing matters: without it the open would fail while a feature holds its store
  // open for writing, and a sound file would be reported as unreadable.
  auto handle = pf::files().create_file(path, pf::file_access::generic_read,
                                        pf::file_share::read | pf::file_share::write, nullptr,
                                        pf::disposition::open_existing, 0);
  if (!handle.ok()) {
    out.error = win_error_text(handle.error);
    return out;
  }
  std::string bytes;
  std::size_t leads = 0;
  std::vector<char> chunk(65536);
  // Stops once the count passes the cap, so a text far beyond it is not read to its end. A read of
  // zero bytes marks the end of the file.
  while (leads <= STORE_READ_CAP) {
    auto got = pf::files().read_file(handle.value, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
    if (!got.ok()) {
      out.error = win_error_text(got.error);
      return out;
    }
    if (got.value == 0) break;
    const std::string_view piece(chunk.data(), got.value);
    leads += lead_bytes(piece);
    bytes.append(piece);
  }
  out.ok = true;
  out.text = core::text::repair_utf8(bytes);
  // Counted again because the repair can change the number: a stray continuation byte adds nothing
  // to leads but becomes a character of its own once it is replaced.
  out.oversize = lead_bytes(out.text) > STORE_READ_CAP;  // each character has one lead byte
  return out;
}

const char* kStoreVerification = "Re-run this diagnostic: config_stores should no longer flag this file.";

Json store_read_failed(const std::string& name, const std::string& error) {
  // The slug carries the file name, so two stores that fail in the same way stay separate
  // findings. The prefixes "read.", "oversize." and "parse." keep the kinds of failure apart.
  FindingRequest f =
      request("config_stores", "read." + name,
              "The store file " + name +
                  " exists but cannot be opened for reading: the feature that owns it cannot load "
                  "its saved state.");
  f.evidence = {"open/read error: " + error};
  f.probable_cause =
      "File permissions, an exclusive lock by another process, antivirus/Controlled Folder Access blocking "
      "reads, "
      "or the name being taken by a folder.";
  f.severity = "warning";
  f.confidence = 0.8;
  f.repair_steps = {
      "Check the Security tab of " + name + " in the Tavrin data folder: your user needs Read rights.",
      "If Windows 'Controlled folder access' or antivirus is active, allow tavrin.exe.",
      "Close any other program that may hold the file open, then restart Tavrin."};
  f.verification = kStoreVerification;
  return finding(f);
}

// Fills the fields shared by the oversize and parse findings, whose repair renames the store to
// .bak. A read failure does not use it, since its steps rename nothing and no state is reset.
void reset_advice(FindingRequest& f, const std::string& name) {
  f.verification = kStoreVerification;
  f.disruption_warning =
      "Renaming " + name + " resets that feature's saved state (it re-learns/re-measures).";
  f.recovery_instructions =
      "The old content stays in " + name + ".bak: rename it back to restore the previous state.";
}

Json store_oversize(const std::string& name) {
  FindingRequest f =
      request("config_stores", "oversize." + name,
              "The store file " + name +
                  " is larger than the 4 MiB validation cap, so its content was not checked: growth "
                  "this size usually means the owning feature is writing runaway data.");
  f.evidence = {"read reached the " + std::to_string(STORE_READ_CAP) + "-character cap before end of file"};
  f.probable_cause = "The owning feature appended far more data than any Tavrin store normally holds.";
  f.severity = "warning";
  // Lower than the 0.8 and 0.85 of the other store findings: the size is only a hint, as the
  // content was never parsed.
  f.confidence = 0.6;
  f.repair_steps = {"If Tavrin misbehaves around this feature, close it and rename " + name + " to " + name +
                        ".bak inside the Tavrin data folder.",
                    "Start Tavrin: it will regenerate the store from defaults."};
  reset_advice(f, name);
  return finding(f);
}

Json store_parse_failed(const std::string& name, const std::string& message, std::string_view text) {
  FindingRequest f =
      request("config_stores", "parse." + name,
              "The store file " + name +
                  " exists but cannot be parsed: the feature that owns it will fall back to defaults "
                  "or fail.");
  // store_excerpt() escapes line breaks and control characters, so a damaged file cannot spread
  // its evidence over several lines.
  f.evidence = {"parse error: " + message, "content starts: " + store_excerpt(text)};
  f.probable_cause = "A crash mid-write by an old build, disk corruption, or a manual edit broke the JSON.";
  f.severity = "warning";
  f.confidence = 0.85;
  f.repair_steps = {
      "Close Tavrin, then rename " + name + " to " + name + ".bak inside the Tavrin data folder.",
      "Start Tavrin: it will regenerate the store from defaults."};
  reset_advice(f, name);
  return finding(f);
}

// --- loopback_port -----------------------------------------------------------

}  // namespace

// Gives the file name without its folder, or the full image name when no file name can be split
// off. Pid 0 is the system's idle process and has no image. A process that has exited or refuses
// access gives nothing instead of an error, so a caller needs a fallback, as image_of() has.
std::optional<std::string> process_image(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  try {
    // The limited query right is enough to read the image name, and Windows grants it for
    // processes that refuse the full one.
    auto h = pf::processes().open_process(pf::process_query_limited_information, pid);
    if (!h.ok()) return std::nullopt;
    auto name = h.value.image_name();
    if (!name.ok() || name.value.empty()) return std::nullopt;
    const std::string base = wp::filename(name.value);
    return base.empty() ? name.value : base;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

std::string image_of(std::uint32_t pid) { return process_image(pid).value_or("unknown process"); }

Json port_held(long long port, std::uint32_t pid, const std::string& image) {
  // Any image name containing "tavrin" in whatever case counts as another instance and lowers the
  // severity to info. An owner that could not be named arrives as "unknown process" and is
  // therefore treated as a conflict.
  const bool tavrin = core::text::lower(image).find("tavrin") != std::string::npos;
  const std::string p = std::to_string(port);
  FindingRequest f =
      request("loopback_port", tavrin ? "other_tavrin" : "port_conflict",
              "Port " + p + " is held by another process (" + image + ", pid " + std::to_string(pid) +
                  "): Tavrin's UI falls back to a random port when its default is taken.");
  f.evidence = {"127.0.0.1:" + p + " LISTEN owned by pid " + std::to_string(pid) + " (" + image + ")"};
  f.probable_cause = tavrin ? "A second Tavrin instance or an unrelated app claimed the port first."
                            : "An unrelated application is listening on Tavrin's default port.";
  f.severity = tavrin ? "info" : "warning";
  f.confidence = 0.8;
  f.repair_steps = {
      "Nothing is broken: Tavrin automatically uses a free port.",
      "To reclaim " + p +
          ", close the other application (do NOT force-kill anything you don't recognize; identify "
          "it in Task Manager > Details first)."};
  f.verification = "Re-run this diagnostic: the port should be free or owned by this Tavrin process.";
  f.disruption_warning = "Closing the other application interrupts whatever it was doing.";
  f.recovery_instructions = "Start the other application again if you needed it.";
  return finding(f);
}

// --- log_scan ----------------------------------------------------------------

Json log_finding(std::string slug, const LogScan::Bucket& bucket) {
  // The slug selects the wording, and a slug other than the two tested below gets the benchmark
  // text. The number covers all matches in the scanned window, while the evidence holds just the
  // newest lines, so the count can be larger than the number of excerpts.
  const std::string n = std::to_string(bucket.count);
  FindingRequest f;
  f.check_id = "log_scan";
  f.slug = slug;
  f.evidence = bucket.last;
  if (slug == "recent_crashes") {
    f.problem =
        "The log records " + n + " crash/critical entries (uncaught exceptions) in its recent window.";
    f.probable_cause = "A Tavrin thread hit an unhandled error: the traceback lines above say where.";
    f.severity = "serious";
    f.confidence = 0.8;
    f.repair_steps = {
        "Use 'Export diagnostics' and send the report to the developer: the log excerpt pinpoints the crash.",
        "Restart Tavrin; most one-off crashes do not recur."};
    f.verification = "After restarting, re-run this diagnostic: no NEW crash entries should appear.";
  } else if (slug == "recent_errors") {
    f.problem = "The log records " + n + " error entries in its recent window.";
    f.probable_cause =
        "Individual operations failed (see excerpts): often permissions or missing hardware features.";
    f.severity = "warning";
    f.confidence = 0.7;
    f.repair_steps = {
        "Check whether the failing feature matches another finding in this report (elevation, sensors, disk) "
        "and "
        "fix that first."};
    f.verification = "Re-run the failing feature, then this diagnostic: the error count should stop growing.";
  } else {
    f.problem = "The log records " + n + " benchmark-related errors in its recent window.";
    f.probable_cause = "A benchmark run was interrupted or a probe failed on this hardware.";
    f.severity = "warning";
    f.confidence = 0.7;
    f.repair_steps = {"Re-run the benchmark with games and heavy apps closed.",
                      "If it fails again, export diagnostics and send the report."};
    f.verification = "A clean benchmark run adds no new benchmark errors to the log.";
  }
  return finding(f);
}

}  // namespace

// --- the checks --------------------------------------------------------------

DiagnosticCheckResult check_elevation() {
  bool admin = false;
  try {
    admin = core::is_admin();
  } catch (...) {
    // An error is kept apart from a plain no, which would advise a restart with rights the session
    // may already have.
    return unavailable("elevation",
                       "could not determine elevation state: " + error_of(std::current_exception()));
  }
  if (admin) return ok("elevation", {}, {{"is_admin", true}});
  return ok("elevation", {not_admin()}, {{"is_admin", false}});
}

// Goes from the folder itself to its read-only flag and then to a real write. The last two are
// independent, so both can end up as findings in one run.
DiagnosticCheckResult check_data_paths() {
  std::string folder;
  std::string resources;
  try {
    folder = core::paths::data_dir();
    resources = core::paths::resource_dir();
  } catch (...) {
    return unavailable("data_paths", "could not resolve Tavrin paths: " + error_of(std::current_exception()));
  }
  Json detail = {{"data_dir", redact(folder)}, {"resource_dir", redact(resources)}};
  auto attributes = pf::files().get_file_attributes(folder);
  // A failed query and a path taken by a plain file both end the check here, because the flag test
  // and the probe need a real folder.
  if (!attributes.ok() || !(attributes.value.attributes & pf::file_attr::directory))
    return ok("data_paths", {data_dir_missing(folder)}, std::move(detail));
  std::vector<Json> findings;
  if (attributes.value.attributes & pf::file_attr::readonly)
    findings.push_back(data_dir_readonly(folder, attributes.value.attributes));
  const std::optional<std::string> error = write_probe(folder);
  // Written only when the probe ran: after the early return above, the detail has no such key.
  detail["writable"] = !error.has_value();
  if (error) findings.push_back(data_dir_not_writable(folder, *error));
  return ok("data_paths", std::move(findings), std::move(detail));
}

// Gives at most one finding: while the binary is missing, a missing license is not mentioned. The
// license is looked for in the tools folder first and then beside the binary that was found.
DiagnosticCheckResult check_bundled_files() {
  std::optional<std::string> binary;
  std::vector<std::string> folders;
  std::string tools;
  try {
    binary = capture::find_binary();
    folders = capture::tool_folders();
    tools = wp::join(core::paths::resource_dir(), "tools");
  } catch (...) {
    return unavailable("bundled_files",
                       "could not run the PresentMon lookup: " + error_of(std::current_exception()));
  }
  std::optional<std::string> license;
  std::vector<std::string> candidates = {wp::join(tools, LICENSE_NAME)};
  // The binary can come from a folder other than tools, so its own folder is tried as well.
  // Without a binary there is a single candidate.
  if (binary) candidates.push_back(wp::join(wp::parent(*binary), LICENSE_NAME));
  for (const std::string& c : candidates) {
    if (file_exists(c)) {
      license = c;
      break;
    }
  }
  // Both keys are present in either case, with null for what was not found.
  Json detail = {{"presentmon_binary", binary ? Json(redact(*binary)) : Json(nullptr)},
                 {"presentmon_license", license ? Json(redact(*license)) : Json(nullptr)}};
  std::vector<Json> findings;
  if (!binary) {
    FindingRequest f =
        request("bundled_files", "presentmon_missing",
                "The bundled PresentMon binary is missing, so real-FPS capture cannot run at all.");
    f.evidence = {"searched: " + searched_folders(folders) +
                  " for PresentMon.exe / presentmon.exe / PresentMon-x64.exe"};
    f.probable_cause =
        "An antivirus quarantined the binary, or this build was assembled without tools/PresentMon.exe.";
    f.severity = "warning";
    f.confidence = 0.85;
    f.repair_steps = {"Check your antivirus quarantine for PresentMon.exe and restore/allow it.",
                      "If it was never bundled, reinstall Tavrin from the original download."};
    f.verification = "Re-run this diagnostic: bundled_files should list a PresentMon binary path.";
    findings.push_back(finding(f));
  } else if (!license) {
    FindingRequest f =
        request("bundled_files", "presentmon_license_missing",
                "PresentMon is bundled but its license file (PresentMon-LICENSE.txt) is missing next "
                "to it.");
    f.evidence = {"binary: " + *binary, "looked for license in: " + tools};
    f.probable_cause = "A partial copy or cleanup removed the license file that must ship with the binary.";
    f.severity = "warning";
    f.confidence = 0.7;
    f.repair_steps = {
        "Reinstall Tavrin from the original download so the license ships alongside the binary."};
    f.verification = "Re-run this diagnostic: bundled_files should list a license path.";
    findings.push_back(finding(f));
  }
  return ok("bundled_files", std::move(findings), std::move(detail));
}

// Each store gives at most one finding, tested in the order unreadable, too large, not parsable.
// The order matters: an oversize text may be cut off and would then fail to parse even if the file
// itself were valid JSON.
DiagnosticCheckResult check_config_stores() {
  std::string folder;
  try {
    folder = core::paths::data_dir();
  } catch (...) {
    return unavailable("config_stores",
                       "could not resolve the data dir: " + error_of(std::current_exception()));
  }
  std::vector<Json> findings;
  std::size_t present = 0;
  for (std::string_view store : KNOWN_STORES) {
    const std::string name(store);
    const std::string path = wp::join(folder, name);
    auto attributes = pf::files().get_file_attributes(path);
    // A store that does not exist is normal and is left out of the count. Any other attribute
    // error goes on to read_store(), whose own error text then explains the failure.
    if (!attributes.ok() &&
        (attributes.error == pf::err::file_not_found || attributes.error == pf::err::path_not_found))
      continue;  // never created yet
    // Counted before the read, so stores_present also includes files that turn out to be
    // unreadable or broken.
    ++present;
    StoreRead read;
    try {
      read = read_store(path);
    } catch (...) {
      read.error = error_of(std::current_exception());
    }
    if (!read.ok) {
      findings.push_back(store_read_failed(name, read.error));
      continue;
    }
    if (read.oversize) {
      findings.push_back(store_oversize(name));
      continue;
    }
    core::Json doc;
    core::JsonReadOptions options;
    // NaN and repeated keys are accepted, so neither leads to a finding. The test covers syntax
    // alone and says nothing about whether the values suit the feature that owns the store.
    options.allow_nan = true;
    options.allow_duplicate_keys = true;
    const core::JsonReadResult parsed = core::parse_json(read.text, doc, options);
    if (!parsed.ok) findings.push_back(store_parse_failed(name, parsed.message, read.text));
  }
  return ok("config_stores", std::move(findings),
            {{"stores_known", KNOWN_STORES.size()}, {"stores_present", present}});
}

// Accepts surrounding blanks and one leading plus, nothing else: " +8080 " gives 8080, while "-1",
// "80a" and an empty value give DEFAULT_PORT, as does an unset variable.
long long server_port() {
  try {
    auto value = pf::environment().get_environment_variable("PORT");
    if (!value.ok()) return DEFAULT_PORT;
    std::string_view t = core::text::trim_view(value.value);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // At most nine characters keeps the number below 1,000,000,000, so stoll cannot overflow. The
    // digit test is needed because stoll by itself would accept a second sign and ignore text
    // after the number.
    if (t.empty() || t.size() > 9 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return DEFAULT_PORT;
    return std::stoll(std::string(t));
  } catch (...) {
    return DEFAULT_PORT;
  }
}

// Puts IPv4 and IPv6 listeners into one list and takes the first on the port, so an IPv4 listener
// is preferred when both exist. If either table cannot be read the check is unavailable, because
// half the data cannot show that a port is free.
DiagnosticCheckResult check_loopback_port() {
  const long long port = server_port();
  std::vector<pf::TcpListener> listeners;
  for (std::uint16_t family : {pf::net::af_inet, pf::net::af_inet6}) {
    auto table = pf::network().get_tcp_listeners(family);
    if (!table.ok())
      return unavailable("loopback_port", "TCP listener table not readable: " + win_error_text(table.error));
    for (pf::TcpListener& l : table.value) listeners.push_back(std::move(l));
  }
  // Points into the listeners vector, which must not grow or be reordered while this is in use.
  const pf::TcpListener* held = nullptr;
  for (const pf::TcpListener& l : listeners) {
    if (l.local_port == port) {
      held = &l;
      break;
    }
  }
  const std::uint32_t self = pf::processes().current_process_id();
  // An owner pid of 0 is not taken for this process and appears as null in the detail. A port held
  // by it still leads to a finding, with "unknown process" as the image.
  const bool own = held != nullptr && held->owning_pid == self && held->owning_pid != 0;
  Json detail = {{"port", port},
                 {"listening", held != nullptr},
                 {"listener_pid", held && held->owning_pid != 0 ? Json(held->owning_pid) : Json(nullptr)},
                 {"own_process", own}};
  // A free port and one held by this process both give no finding; "listening" and "own_process"
  // in the detail tell the two apart.
  if (held == nullptr || own) return ok("loopback_port", {}, std::move(detail));
  return ok("loopback_port", {port_held(port, held->owning_pid, image_of(held->owning_pid))},
            std::move(detail));
}

namespace {

// Whether the lower-case `phrase` starts at `at` in `line`, ignoring ASCII case.
bool phrase_at(std::string_view line, std::size_t at, std::string_view phrase) {
  // The caller must keep the start within the line, as the loop in bucket_of_line() does. A larger
  // start would wrap the unsigned difference and let the comparison read past the end.
  if (line.size() - at < phrase.size()) return false;
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    char c = line[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != phrase[k]) return false;
  }
  return true;
}

// One pass over the line, looking for each phrase where its first letter is.
std::string_view bucket_of_line(std::string_view line) {
  // A crash phrase returns at once and so outranks the rest: a line tagged [error] that also says
  // "uncaught exception" is a crash. The other hits are only remembered and weighed after the
  // loop, because a crash phrase may still follow them.
  bool error_tag = false, bench = false, failure_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    switch (c) {
      case 'u':
        if (phrase_at(line, i, "uncaught exception")) return "crash";
        break;
      case 't':
        if (phrase_at(line, i, "traceback (most recent call last)")) return "crash";
        break;
      case '[':
        if (phrase_at(line, i, "[critical]")) return "crash";
        if (!error_tag && phrase_at(line, i, "[error]")) error_tag = true;
        break;
      case 'b':
        if (!bench && phrase_at(line, i, "benchmark")) bench = true;
        break;
      case 'e':
        // No word boundary is asked for, so "errors" counts as well.
        if (!failure_word && phrase_at(line, i, "error")) failure_word = true;
        break;
      case 'f':
        if (!failure_word && phrase_at(line, i, "failed")) failure_word = true;
        break;
      default:
        break;
    }
  }
  // An [error] tag is enough by itself, and "benchmark" then only chooses the bucket. Without the
  // tag both words are needed: "Benchmark failed" goes to benchmark, while "Upload failed" and
  // "Benchmark started" go nowhere.
  if (error_tag) return bench ? "benchmark" : "error";
  if (bench && failure_word) return "benchmark";
  return "";
}

// Counts the line and keeps it among the bucket's newest LOG_MAX_MATCHES.
void keep_line(LogScan::Bucket& bucket, std::string line) {
  ++bucket.count;
  // Drops the oldest line first, so the list stays in the order of the log and never exceeds the
  // limit, while the count keeps rising.
  if (bucket.last.size() == LOG_MAX_MATCHES) bucket.last.erase(bucket.last.begin());
  bucket.last.push_back(std::move(line));
}

// Appends the lines of a later file after those of an earlier one, so files must be added from
// oldest to newest, or the limit would push out the wrong lines. The counts add up in full,
// including lines that are no longer kept.
void add_scan(LogScan::Bucket& into, LogScan::Bucket&& from) {
  into.count += from.count;
  for (std::string& line : from.last) {
    if (into.last.size() == LOG_MAX_MATCHES) into.last.erase(into.last.begin());
    into.last.push_back(std::move(line));
  }
}

}  // namespace

std::string_view log_bucket(std::string_view line) { return bucket_of_line(line); }

// Splits at CR, LF or CRLF, so "a\r\nb\rc" gives the lines a, b and c, and puts each in its
// bucket. It adds to what the target already holds and does not clear it.
void scan_log_text(std::string_view text, LogScan& into) {
  std::size_t i = 0;
  // The first LF at or after i (or the end), looked for again only once passed,
  // so a text of CR-only lines is not searched to its end for every line.
  std::size_t next_lf = std::min(text.find('\n'), text.size());
  while (i < text.size()) {
    // The line ends at the first CR or LF.
    if (next_lf < i) next_lf = std::min(text.find('\n', i), text.size());
    std::size_t end = next_lf;
    // The view is cut at the next LF, so the search for a CR stays within the current line instead
    // of running through a text that has none.
    const std::size_t cr = text.substr(0, end).find('\r', i);
    if (cr != std::string_view::npos) end = cr;
    const std::string_view line = text.substr(i, end - i);
    i = end;
    // CR directly followed by LF is one line end of two bytes; a single CR or LF takes one.
    // Without this step the next pass would start on the line end and never move on.
    if (i < text.size()) i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    const std::string_view bucket = bucket_of_line(line);
    if (bucket.empty()) continue;
    LogScan::Bucket& kept = bucket == "crash" ? into.crash : bucket == "error" ? into.error : into.benchmark;
    keep_line(kept, core::text::trim(line));
  }
}

// Reads at most the last LOG_TAIL_BYTES of the file, so a huge log costs no more than a moderate
// one. Any failing call throws with the Windows error text, and check_log_scan() then leaves this
// one file out.
LogScan scan_one_log(const std::string& path) {
  // Full sharing lets a log be opened while it is still being written.
  auto handle = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::all, nullptr,
                                        pf::disposition::open_existing, 0);
  if (!handle.ok()) throw std::runtime_error(win_error_text(handle.error));
  auto info = pf::files().get_file_information(handle.value);
  if (!info.ok()) throw std::runtime_error(win_error_text(info.error));
  if (info.value.size > LOG_TAIL_BYTES) {
    // For a file 100 bytes longer than the limit, reading starts at offset 100 from the beginning.
    auto moved = pf::files().set_file_pointer(handle.value,
                                              static_cast<std::int64_t>(info.value.size - LOG_TAIL_BYTES), 0);
    if (!moved.ok()) throw std::runtime_error(win_error_text(moved.error));
  }
  // Read straight into the text: at most the tail, and less if the file
  // shrank meanwhile.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(info.value.size, LOG_TAIL_BYTES)), '\0');
  std::size_t filled = 0;
  // A read can return less than was asked, so the loop goes on until the buffer is full. Its size
  // was fixed beforehand, so lines appended meanwhile are not followed. If the file shrank, a read
  // of zero bytes ends the loop and resize() cuts off the part that was never filled.
  while (filled < bytes.size()) {
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(65536, bytes.size() - filled));
    auto got = pf::files().read_file(handle.value, bytes.data() + filled, want);
    if (!got.ok()) throw std::runtime_error(win_error_text(got.error));
    if (got.value == 0) break;
    filled += got.value;
  }
  bytes.resize(filled);
  LogScan scan;
  scan.bytes_read = bytes.size();
  // The tail can begin in the middle of a character, so even a well-formed log may need the
  // repair. bytes_read was taken before it and therefore gives the bytes read from disk, not the
  // length after replacement.
  if (core::text::needs_utf8_repair(bytes)) bytes = core::text::repair_utf8(bytes);
  scan_log_text(bytes, scan);
  return scan;
}

// An active admin_state moves the logs to its own subdirectory; otherwise they are looked for in
// the data folder, next to the stores.
std::string log_dir() {
  if (core::admin_state::active()) return core::admin_state::subdirectory(core::admin_state::LOGS);
  return core::paths::data_dir();
}

// Merges the logs into one LogScan and words a finding for each bucket that has matches. A log
// that fails is reported through the log hook and skipped; the check is unavailable only when not
// a single file could be scanned.
DiagnosticCheckResult check_log_scan() {
  std::string folder;
  try {
    folder = log_dir();
  } catch (...) {
    return unavailable("log_scan", "could not resolve the log folder: " + error_of(std::current_exception()));
  }
  LogScan all;
  Json scanned = Json::array();
  // Walks the list from back to front, so its first name is scanned last. Those lines count as the
  // newest and survive the limit in add_scan(), which makes the order of LOG_FILES significant.
  for (auto it = LOG_FILES.rbegin(); it != LOG_FILES.rend(); ++it) {
    const std::string name(*it);
    const std::string path = wp::join(folder, name);
    try {
      auto a = pf::files().get_file_attributes(path);
      if (!a.ok() && (a.error == pf::err::file_not_found || a.error == pf::err::path_not_found)) continue;
      LogScan one = scan_one_log(path);
      all.bytes_read += one.bytes_read;
      add_scan(all.crash, std::move(one.crash));
      add_scan(all.error, std::move(one.error));
      add_scan(all.benchmark, std::move(one.benchmark));
      // Comes after the merge, so the detail names only the logs that were scanned to the end.
      scanned.push_back(name);
    } catch (...) {
      core::log_hook::emit(core::log_hook::Level::warning, "diagnostic_checks",
                           "log scan failed for " + name + ": " + error_of(std::current_exception()));
    }
  }
  if (scanned.empty())
    return unavailable(
        "log_scan",
        "no tavrin.log found in the data folder: either logging never initialized or this is a first "
        "run");
  std::vector<Json> findings;
  if (all.crash.count > 0) findings.push_back(log_finding("recent_crashes", all.crash));
  if (all.error.count > 0) findings.push_back(log_finding("recent_errors", all.error));
  if (all.benchmark.count > 0) findings.push_back(log_finding("benchmark_errors", all.benchmark));
  Json detail = {
      {"files_scanned", std::move(scanned)},
      {"bytes_scanned", all.bytes_read},
      {"counts",
       {{"crash", all.crash.count}, {"error", all.error.count}, {"benchmark", all.benchmark.count}}}};
  return ok("log_scan", std::move(findings), std::move(detail));
}

// Puts the start of a text in single quotes on one line. The limit of 120 counts characters of the
// source, not of the result: 120 control bytes, each written like \x01, give 480 characters and
// the two quotes. Whole multibyte characters are copied unchanged.
std::string store_excerpt(std::string_view text) {
  std::string out = "'";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 120;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if (c >= 0x80) {
      // Takes the length from the lead byte: 110xxxxx means 2, 1110xxxx means 3 and 11110xxx means
      // 4. C3 shifted right by 5 is 6, so it starts a pair. Any other high byte, such as a stray
      // continuation byte, gets 1 and is escaped below.
      n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      // Keeps the loop below from reading past the end: a lead byte that is the last byte of the
      // text falls to 1 and is escaped.
      n = std::min(n, text.size() - i);
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          n = 1;  // not a whole character: the byte alone, escaped
          break;
        }
      }
      if (n == 1) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out.append(text.substr(i, n));
      }
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // The backslash needs its own escape, or a literal \n written in the file would look the
      // same as a real line break. The quote is escaped below so that it cannot be taken for the
      // end of the excerpt.
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    // The position moves by bytes but the limit by characters: a two-byte character advances i by
    // 2 and chars by 1.
    i += n;
    ++chars;
  }
  out += "'";
  return out;
}

}  // namespace tavrin::diag
