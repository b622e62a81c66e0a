// The collectors of the machine's own state: device problem codes and driver
// signing, the permissions of the program's files, the protected event logs,
// firewall rules and loopback listeners, and the runtime dependencies.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/registry_value.h"
#include "core/text.h"
#include "core/winexec.h"
#include "diag/admin_collectors.h"
#include "diag/admin_collectors_shared.h"
#include "diag/admin_diagnostics.h"
#include "diag/own_state_checks.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::admin_collectors {

namespace ad = admin_diagnostics;
namespace pf = platform;
namespace wp = platform::winpath;

namespace {

// `text` cut to `max` characters.
std::string cut(std::string_view text, std::size_t max) { return first_chars(text, max).first; }

// The text is lowered first and the word is then looked for anywhere in it, so
// "C:\Apps\TAVRIN.EXE" and "tavrin_helper" both match. The event log and firewall collectors use
// this one test to tie a record to the product.
bool contains_product_word(std::string_view text) {
  return core::text::lower(text).find("tavrin") != std::string::npos;
}

// The real location of an existing folder (links and junctions resolved), or
// nothing when `path` is not one.
std::optional<std::string> resolved_folder(const std::string& path) {
  // A relative path would be resolved against the current directory of the process, so it is
  // refused before anything is opened.
  if (path.empty() || !wp::is_absolute(path)) return std::nullopt;
  // Windows opens a folder handle only with the backup-semantics flag; without it every folder
  // would fail here. Full sharing keeps the open from clashing with programs that are using the
  // folder.
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::backup_semantics);
  if (!h.ok()) return std::nullopt;
  auto info = pf::files().get_file_information(h.value);
  // The flag also lets plain files open, so the directory attribute is what turns a file away.
  if (!info.ok() || !(info.value.attributes & pf::file_attr::directory)) return std::nullopt;
  auto name = pf::files().get_final_path_name(h.value);
  if (!name.ok() || name.value.empty()) return std::nullopt;
  // The final path comes back in the long form. "\\?\UNC\server\share" loses its first 8
  // characters and gets two backslashes, giving "\\server\share"; a drive path such as
  // "\\?\C:\Data" only has the prefix stripped. The UNC case must be tested first, because it
  // starts with the same "\\?\" as the other.
  std::string out = name.value;
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + out.substr(8);
  return wp::strip_long_prefix(out);
}

// The order of `candidates` is the order of preference: the first one that resolves to an existing
// folder wins and the rest are not opened. An empty list gives nothing.
std::optional<std::string> first_folder(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (auto found = resolved_folder(c)) return found;
  return std::nullopt;
}

// Asks for the same folder in two ways, by known-folder GUID and then by the older CSIDL number. A
// lookup that fails adds no entry, so the list holds none, one or two paths, possibly the same one
// twice. None is checked here; first_folder does that.
std::vector<std::string> shell_folders(const char* folder_guid, int csidl_value) {
  std::vector<std::string> out;
  auto known = pf::known_folders().get_known_folder_path(folder_guid, 0, nullptr);
  if (known.ok()) out.push_back(known.value);
  auto older = pf::known_folders().get_folder_path(csidl_value, nullptr);
  if (older.ok()) out.push_back(older.value);
  return out;
}

}  // namespace

// Any exception becomes "nothing", so a caller has a single failure to handle. collect_acl then
// leaves its data folder out of the targets.
std::optional<std::string> local_appdata() {
  try {
    return first_folder(shell_folders(pf::folder_id::local_app_data, pf::csidl::local_app_data));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> program_files_x86() {
  try {
    // The shell's answers go first and the guesses built from the system drive are appended after
    // them, so a guess counts only when no shell answer resolves to a real folder.
    std::vector<std::string> candidates =
        shell_folders(pf::folder_id::program_files_x86, pf::csidl::program_files_x86);
    // The drive is taken from the System32 path: "C:\Windows\System32" has the root "C:\", which
    // gives "C:\Program Files (x86)" and then "C:\Program Files". The second covers a system that
    // has no separate x86 folder. With no root there is nothing to join to, and both guesses are
    // skipped.
    const std::string drive = wp::root(core::winexec::system32_dir());
    if (!drive.empty()) {
      candidates.push_back(wp::join(drive, "Program Files (x86)"));
      candidates.push_back(wp::join(drive, "Program Files"));
    }
    return first_folder(candidates);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- admin_pnp_devices ------------------------------------------------------------------

namespace {

constexpr std::string_view kPnpId = "admin_pnp_devices";
// Limits the findings, not the count: with 20 problem devices, 8 findings are made while
// problem_device_count still says 20.
constexpr std::size_t kMaxDeviceFindings = 8;

// One Device Manager problem code with the short wording that goes in parentheses into the
// finding's problem text.
struct PnpCode {
  int code;
  const char* meaning;
};
constexpr PnpCode kPnpCodes[] = {
    {1, "not configured correctly"},
    {3, "driver corrupted or out of resources"},
    {10, "device cannot start"},
    {12, "not enough free resources"},
    {14, "needs a restart"},
    {18, "reinstall the drivers"},
    {19, "registry configuration corrupt"},
    {21, "Windows is removing the device"},
    {22, "device is disabled"},
    {24, "device not present or drivers missing"},
    {28, "drivers not installed"},
    {31, "Windows cannot load the drivers"},
    {35, "firmware missing resource info"},
    {37, "driver init failed"},
    {39, "driver corrupt or missing"},
    {43, "device reported problems"},
    {45, "device not connected"},
    {52, "driver signature problem"},
};

// A plain scan of the table. A code that is not listed, such as 44 or the -1 that error_code gives
// for unreadable values, gets the general wording, so the result is never null.
const char* pnp_meaning(std::int64_t code) {
  for (const PnpCode& c : kPnpCodes)
    if (c.code == code) return c.meaning;
  return "unknown problem";
}

// Gives a reference into `row`, or to one shared null value when `row` is not an object or lacks
// the member. Callers can therefore chain is_null and text_of without a check of their own, but
// `row` has to outlive the reference.
const Json& member(const Json& row, const char* name) {
  static const Json none;
  if (!row.is_object()) return none;
  auto it = row.find(name);
  return it == row.end() ? none : *it;
}

// ConfigManagerErrorCode as an integer: 0 when absent, -1 when not a number.
std::int64_t error_code(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Casting a NaN, an infinity or a double beyond the 64-bit range to an integer is undefined,
    // so those become -1 before the cast. The limit of 9e18 lies just under the largest 64-bit
    // value, about 9.22e18. A fraction is dropped: 10.7 gives 10.
    const double d = v.get<double>();
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<std::int64_t>(d) : -1;
  }
  if (v.is_string()) {
    const std::string_view t = core::text::trim_view(v.get_ref<const std::string&>());
    // `i` skips one leading sign, so that only digits may follow. A lone "-" and an empty text
    // both have i equal to the size and give -1. At most 18 digits are let through, which always
    // fit in 64 bits, so the stoll below cannot throw. " 28 " gives 28 and "28x" gives -1.
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size() || t.size() - i > 18) return -1;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return -1;
    return std::stoll(std::string(t));
  }
  return -1;
}

// Every character but ASCII letters, digits, "-" and "_" as "_", then the last 40.
std::string device_slug(std::string_view id) {
  std::string out;
  // Works on UTF-8 bytes but replaces whole characters: the lead byte of a two-byte letter becomes
  // "_" and its second byte is skipped, so the letter yields one "_" and not two. "PCI\VEN_10"
  // becomes "PCI_VEN_10".
  for (std::size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c & 0xC0) == 0x80) continue;  // the rest of one character already replaced
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  // `out` is pure ASCII by now, so cutting by bytes cannot split a character. The end is kept
  // because device IDs that share a long beginning differ in their last part.
  return out.size() > 40 ? out.substr(out.size() - 40) : out;
}

// Differs from shown() only for null, which is empty here and "None" there. Use this one where an
// empty result is tested or replaced, as device_findings does for the name.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
}

// Builds the argument list that both CIM queries run with. No profile is loaded, so its output
// cannot get mixed into the JSON, and a prompt fails instead of waiting for an answer. PowerShell
// takes whatever follows -Command as the command, so `script` must stay last.
std::vector<std::string> powershell(const std::string& script) {
  return {core::winexec::powershell_exe(),
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-Command",
          script};
}

// The output encoding is set first so that device names outside ASCII arrive as UTF-8, which the
// JSON parser expects. The filter leaves out working devices at the source. The selected column
// names are the ones device_findings looks up, so a change here needs the same change there.
constexpr const char* kDeviceScript =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance Win32_PnPEntity -Filter "
    "'ConfigManagerErrorCode <> 0 AND ConfigManagerErrorCode IS NOT NULL' | Select-Object "
    "Name,DeviceID,ConfigManagerErrorCode | ConvertTo-Json -Compress";
// Limited to the display class, whose rows display_drivers reads by these three column names.
constexpr const char* kDriverScript =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance Win32_PnPSignedDriver -Filter "
    "\"DeviceClass='DISPLAY'\" | Select-Object DeviceName,DriverVersion,IsSigned | ConvertTo-Json -Compress";

}  // namespace

// Brings the shapes ConvertTo-Json can print to one: no rows print nothing and become an empty
// array, a single row prints a bare object and is wrapped, and several rows are an array already.
// A result that is present is thus always an array, which callers index without checking. `error`
// is written only when nothing is returned.
std::optional<Json> cim_rows(std::string_view output, std::string& error) {
  std::string_view text = output;
  // The byte order mark has to go before the trim and the emptiness test: output that is only a
  // mark and a line break then counts as no rows, not as broken JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = core::text::trim_view(text);
  if (text.empty()) return Json::array();
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = ad::CMD_CAP_BYTES;
  const core::JsonReadResult parsed = core::parse_json(text, doc, options);
  if (!parsed.ok) {
    error = parsed.message.empty() ? "not JSON" : parsed.message;
    return std::nullopt;
  }
  if (doc.is_object()) return Json::array({std::move(doc)});
  // Valid JSON can still be a bare number or string, such as 5. It has no rows to walk, so it is
  // reported as an error.
  if (!doc.is_array()) {
    error = "neither a list nor an object";
    return std::nullopt;
  }
  return doc;
}

// Expects the array that cim_rows returns. Each row gives one finding until the limit is reached.
// A row that is not an object still gives one, with code 0 and the name "unknown device", because
// member() answers null for it.
std::vector<Json> device_findings(const Json& rows) {
  std::vector<Json> findings;
  for (std::size_t i = 0; i < rows.size() && i < kMaxDeviceFindings; ++i) {
    const Json& row = rows[i];
    const std::int64_t code = error_code(member(row, "ConfigManagerErrorCode"));
    const Json& name_value = member(row, "Name");
    const std::string name = text_of(name_value).empty() ? "unknown device" : text_of(name_value);
    const Json& device_id = member(row, "DeviceID");
    // The slug comes from the device ID, since two devices may well carry the same name; the name
    // stands in only when the ID is null.
    const std::string slug = device_slug(device_id.is_null() ? name : text_of(device_id));
    FindingRequest r = request(kPnpId, "problem." + slug, "warning", 0.75, true);
    r.problem = "Device '" + name + "' reports PnP problem code " + std::to_string(code) + " (" +
                pnp_meaning(code) + ").";
    r.evidence = {name + " | " + shown(device_id) + " | code " + std::to_string(code)};
    r.probable_cause =
        "A driver failed to install/start for this device \u2014 a GPU or input device in this state "
        "directly "
        "costs performance or breaks capture.";
    r.repair_steps = {
        "Open Device Manager, find the flagged device (yellow triangle) and reinstall/update its driver.",
        "Reboot after the driver install."};
    r.verification = "Re-run this diagnostic \u2014 the device should report no problem code.";
    findings.push_back(finding(r));
  }
  return findings;
}

// Has two results: the returned array goes into the check's detail, and a finding for each
// unsigned driver is appended to `findings`, which already holds the device findings. Only the
// first four rows are looked at for either.
Json display_drivers(const Json& rows, std::vector<Json>& findings) {
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < 4; ++i) {
    const Json& row = rows[i];
    const Json& name = member(row, "DeviceName");
    const Json& version = member(row, "DriverVersion");
    const Json& is_signed = member(row, "IsSigned");
    out.push_back(Json{{"name", name.is_null() ? std::string("?") : redact(text_of(name))},
                       {"version", version},
                       {"signed", is_signed}});
    // Only a real JSON false counts as unsigned. A null, a missing member or a text means the
    // state is not known, and the row is then listed without a finding.
    if (is_signed != Json(false)) continue;
    FindingRequest r = request(kPnpId, "unsigned_display_driver", "warning", 0.7, true);
    r.problem = "The display driver for '" + shown(name) + "' is NOT signed.";
    r.evidence = {shown(name) + " " + shown(version) + " IsSigned=False"};
    r.probable_cause = "A modded/patched GPU driver is installed.";
    r.repair_steps = {"Reinstall the official driver from the GPU vendor's site."};
    r.verification = "Re-run this diagnostic \u2014 the display driver should report signed.";
    findings.push_back(finding(r));
  }
  return out;
}

// Runs two queries of unequal weight. Without a readable device list the whole check is
// unavailable; when the driver query fails, the device findings are still returned and only the
// display_drivers detail shows it.
DiagnosticCheckResult collect_pnp_devices() {
  const ad::Outcome devices = ad::run_capped(powershell(kDeviceScript), ad::PS_TIMEOUT_S);
  // The text is redacted before it is cut; cutting first could leave half of a name that is only
  // recognised whole.
  if (!devices.ok) return unavailable(kPnpId, "CIM device query failed: " + cut(redact(devices.text), 200));
  std::string error;
  const std::optional<Json> rows = cim_rows(devices.text, error);
  if (!rows) return unavailable(kPnpId, "CIM device output unparsable: " + error);
  std::vector<Json> findings = device_findings(*rows);
  Json detail = {{"problem_device_count", rows->size()}};
  const ad::Outcome drivers = ad::run_capped(powershell(kDriverScript), ad::PS_TIMEOUT_S);
  // Three outcomes stay apart in the detail: null when the query failed, "unparsable" when its
  // output was not usable JSON, and an array otherwise, which is empty when there were no rows.
  if (!drivers.ok) {
    detail["display_drivers"] = nullptr;
  } else if (const std::optional<Json> driver_rows = cim_rows(drivers.text, error)) {
    detail["display_drivers"] = display_drivers(*driver_rows, findings);
  } else {
    detail["display_drivers"] = "unparsable";
  }
  return ok(kPnpId, std::move(findings), detail);
}

// ---- admin_acl ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kAclId = "admin_acl";
// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES,
// DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL and GENERIC_WRITE.
constexpr std::uint32_t kWriteMask = 0x500D0116;

// Turns a target's label into words for the problem text, "executable_dir" into "executable dir".
// Slugs and evidence keep the underscore form.
std::string shown_label(std::string label) {
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

// Turns the SID text into "DOMAIN\name" in two steps, text to binary and binary to account. A SID
// whose account no longer exists has no name to find, so a failure at either step gives null and
// the rest of the record stands.
Json owner_of(const std::string& owner_sid) {
  if (owner_sid.empty()) return nullptr;
  auto binary = pf::tokens().convert_string_sid_to_sid(owner_sid);
  if (!binary.ok()) return nullptr;
  auto account = pf::tokens().lookup_account_sid(binary.value);
  if (!account.ok()) return nullptr;
  return redact(account.value.domain + "\\" + account.value.name);
}

// `path` is printed in the evidence and in the repair step as it comes, so the caller passes the
// redacted form. The label ends the slug, which keeps the findings for the executable and its
// folder apart.
Json null_dacl_finding(const std::string& label, const std::string& path) {
  FindingRequest r = request(kAclId, "null_dacl." + label, "serious", 0.85, true);
  r.problem = "Tavrin's " + shown_label(label) +
              " has a NULL DACL \u2014 every user on this PC has full control of it.";
  r.evidence = {label + ": " + path + " \u2014 DACL is NULL"};
  r.probable_cause = "A permissions reset or misbehaving installer stripped the ACL.";
  r.repair_steps = {"Open Properties > Security on " + path +
                    " and restore standard permissions (or move Tavrin to a normally-permissioned folder)."};
  r.verification = "Re-run this diagnostic \u2014 no NULL-DACL finding should remain.";
  return finding(r);
}

// Takes the redacted path and the raw label, like null_dacl_finding. For one target only one of
// the two can arise, since collect_acl looks at the entries only when there is a DACL.
Json world_writable_finding(const std::string& label, const std::string& path) {
  FindingRequest r = request(kAclId, "world_writable." + label, "serious", 0.85, true);
  r.problem = "Tavrin's " + shown_label(label) +
              " grants WRITE access to Everyone \u2014 any local user or malware could replace the program "
              "Tavrin runs as.";
  r.evidence = {label + ": " + path + " \u2014 Everyone has write-capable access bits"};
  r.probable_cause =
      "Tavrin was unpacked into a folder with loosened permissions (e.g. a shared or root-of-drive folder).";
  r.repair_steps = {
      "Move Tavrin into a normal per-user or Program Files location, or remove the Everyone write permission "
      "on the folder's Security tab."};
  r.verification = "Re-run this diagnostic \u2014 the world-writable finding should be gone.";
  return finding(r);
}

}  // namespace

// Reads the owner and DACL of the executable, its folder and, when it can be located, the data
// folder. A target that cannot be read gets an error in its record and the loop goes on. The check
// is unavailable only if the Everyone SID cannot be built or no target could be read.
DiagnosticCheckResult collect_acl() {
  std::vector<std::pair<std::string, std::string>> targets;
  const std::string exe = core::paths::exe_path();
  targets.emplace_back("executable", exe);
  targets.emplace_back("executable_dir", wp::parent(exe));
  if (const std::optional<std::string> local = local_appdata())
    targets.emplace_back("data_dir", wp::join(*local, "Tavrin"));

  // Entries are compared by SID because the account name of Everyone is translated on localised
  // systems.
  const auto everyone = pf::sid_from_string(pf::sid::everyone);
  if (!everyone.ok())
    return unavailable(kAclId, "could not build the Everyone SID: " + win_error_text(everyone.error));

  Json detail = Json::object();
  std::vector<Json> findings;
  bool any_readable = false;
  for (const auto& [label, path] : targets) {
    const std::string shown_path = redact(path);
    Json record = {{"path", shown_path}};
    // Only the owner and the DACL are asked for. The audit list would need a further privilege,
    // and asking for it could make the whole read fail.
    auto sd = pf::files().get_file_security(path, pf::security_info::owner | pf::security_info::dacl);
    if (!sd.ok()) {
      record["error"] = redact(win_error_text(sd.error));
      detail[label] = std::move(record);
      continue;
    }
    any_readable = true;
    record["owner"] = owner_of(sd.value.owner);
    // The data folder is recorded in the detail like the others but never yields a finding; only
    // the two places the program runs from are judged.
    const bool judged = label != "data_dir";
    // An absent DACL grants everything, as a NULL one does.
    if (sd.value.dacl_null || !sd.value.dacl_present) {
      record["dacl"] = "NULL (no protection)";
      if (judged) findings.push_back(null_dacl_finding(label, shown_path));
    } else {
      // An empty DACL also comes this way: it holds no entries and so grants nothing, the opposite
      // of a NULL one. It is recorded with ace_count 0 and everyone_writable false.
      bool writable = false;
      // One allowing entry for Everyone with any bit of kWriteMask is enough. Read access,
      // 0x120089, shares no bit with the mask and passes; modify access, 0x1301BF, leaves 0x10116
      // and counts as writable.
      for (const pf::Ace& ace : sd.value.dacl)
        writable = writable || (ace.type == pf::ace_type::access_allowed &&
                                pf::sid_equal(ace.sid, everyone.value) && (ace.mask & kWriteMask) != 0);
      record["ace_count"] = sd.value.dacl.size();
      record["everyone_writable"] = writable;
      if (writable && judged) findings.push_back(world_writable_finding(label, shown_path));
    }
    detail[label] = std::move(record);
  }
  // With nothing read there are no findings either, and an ok result would look like a pass. The
  // detail still carries the error of each target.
  if (!any_readable) return unavailable(kAclId, "no Tavrin path's security descriptor was readable", detail);
  return ok(kAclId, std::move(findings), detail);
}

// ---- admin_event_logs --------------------------------------------------------------------

namespace {

constexpr std::string_view kEventsId = "admin_event_logs";
// Handed to run_capped for each channel, so one log with long messages cannot swell the report.
constexpr std::size_t kEventCapBytes = 16384;

// One wevtutil query. `key` names the result in the detail and also decides in collect_event_logs
// which finding, if any, the events can lead to.
struct EventQuery {
  const char* key;
  const char* channel;
  const char* query;  // null: the whole channel
};
// The keys are compared as text in collect_event_logs, so renaming one here alone would silently
// end its finding. The display, service_control_manager and defender entries have no branch there;
// their events only appear in the detail.
constexpr EventQuery kEventQueries[] = {
    {"application_error", "Application", "*[System[Provider[@Name='Application Error']]]"},
    {"windows_error_reporting", "Application", "*[System[Provider[@Name='Windows Error Reporting']]]"},
    {"display", "System", "*[System[Provider[@Name='Display']]]"},
    {"whea", "System", "*[System[Provider[@Name='Microsoft-Windows-WHEA-Logger']]]"},
    {"service_control_manager", "System", "*[System[Provider[@Name='Service Control Manager']]]"},
    {"defender", "Microsoft-Windows-Windows Defender/Operational",
     "*[System[(EventID=1116 or EventID=1117 or EventID=5001 or EventID=5010 or EventID=5012)]]"},
    {"applocker_exe_dll", "Microsoft-Windows-AppLocker/EXE and DLL", nullptr},
};

// The excerpt lines naming the product, or all of them when none does.
std::vector<std::string> naming_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (contains_product_word(l)) out.push_back(l);
  return out.empty() ? lines : out;
}

}  // namespace

// Counts the "Event[" that heads each event in wevtutil's text format; the search resumes 6
// characters on, the length of that mark. "Event[0]:" followed by "Event[1]:" gives 2. Only the
// text passed in is counted, so events beyond the output cap or the /c limit are not included.
std::size_t events_seen(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("Event["); at != std::string_view::npos; at = text.find("Event[", at + 6))
    ++n;
  return n;
}

// Runs the queries one after another and records each under its key. A channel that cannot be
// read, for instance because it does not exist on this edition of Windows, gets a note and the
// others still run; the check is unavailable only when all of them failed.
DiagnosticCheckResult collect_event_logs() {
  Json queries = Json::object();
  std::vector<Json> findings;
  bool any_ok = false;
  for (const EventQuery& q : kEventQueries) {
    std::vector<std::string> command = {core::winexec::wevtutil_exe(), "qe", q.channel};
    if (q.query) command.push_back(std::string("/q:") + q.query);
    command.push_back("/c:" + std::to_string(ad::EVT_MAX_EVENTS));
    // Newest events first. Together with the /c limit this keeps the most recent events; without
    // it the oldest ones in the log would be returned.
    command.push_back("/rd:true");
    command.push_back("/f:text");
    const ad::Outcome out = ad::run_capped(command, ad::CMD_TIMEOUT_S, kEventCapBytes);
    if (!out.ok) {
      queries[q.key] = Json{{"ok", false}, {"note", cut(redact(out.text), 200)}};
      continue;
    }
    any_ok = true;
    const std::vector<std::string> lines = ad::excerpt(out.text);
    queries[q.key] = Json{{"ok", true}, {"events_seen", events_seen(out.text)}, {"excerpt", lines}};
    const std::string key = q.key;
    // Hardware errors concern the whole machine, so any excerpt line is enough here. The other two
    // branches also require the product's name in the output.
    if (key == "whea" && !lines.empty()) {
      FindingRequest r = request(kEventsId, "hardware_errors", "warning", 0.7, false);
      r.problem =
          "WHEA (hardware error) events are present in the System log \u2014 the machine is reporting real "
          "hardware faults.";
      r.evidence = lines;
      r.probable_cause = "Unstable overclock/undervolt, failing hardware, or driver/firmware faults.";
      r.repair_steps = {
          "Remove any overclock/undervolt and re-test.",
          "If events continue, test RAM (Windows Memory Diagnostic) and check GPU/CPU temperatures."};
      r.verification = "Re-run this diagnostic later \u2014 no new WHEA events should appear.";
      findings.push_back(finding(r));
    } else if ((key == "application_error" || key == "windows_error_reporting") &&
               contains_product_word(out.text)) {
      FindingRequest r = request(kEventsId, "tavrin_crash_reports." + key, "warning", 0.75, false);
      r.problem = "Windows recorded crash/error reports naming a Tavrin component.";
      // The name is searched for in the full output while the evidence comes from the shorter
      // excerpt. When the excerpt lacks the name, naming_lines returns all of its lines, so the
      // evidence does not shrink to nothing.
      r.evidence = naming_lines(lines);
      r.probable_cause =
          "A Tavrin process crashed at the OS level \u2014 the excerpt shows the faulting module.";
      r.repair_steps = {
          "Use 'Export diagnostics' and send the report to the developer \u2014 this excerpt pinpoints the "
          "crash."};
      r.verification = "After an update/restart, no new Application Error events for Tavrin should appear.";
      findings.push_back(finding(r));
    } else if (key == "applocker_exe_dll" && contains_product_word(out.text)) {
      FindingRequest r = request(kEventsId, "applocker_blocked_tavrin", "serious", 0.8, true);
      r.problem =
          "AppLocker events reference a Tavrin component \u2014 policy is actively blocking (or auditing) "
          "it.";
      r.evidence = naming_lines(lines);
      r.probable_cause = "AppLocker policy has no allow rule for Tavrin's binaries.";
      r.repair_steps = {"An administrator must add AppLocker allow rules for tavrin.exe and PresentMon.exe."};
      r.verification = "Launch Tavrin \u2014 no new AppLocker events for it should appear.";
      findings.push_back(finding(r));
    }
  }
  Json detail = {{"queries", queries}};
  if (!any_ok) return unavailable(kEventsId, "no event-log channel was queryable", detail);
  return ok(kEventsId, std::move(findings), detail);
}

// ---- admin_firewall_ports ----------------------------------------------------------------

namespace {

constexpr std::string_view kFirewallId = "admin_firewall_ports";
constexpr const char* kFirewallRules =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";
// An upper bound on the walk through the rule store, so that it ends even if the enumeration never
// reports an end.
constexpr std::uint32_t kRuleEnumCap = 8192;
constexpr std::size_t kMaxListeners = 40;

// A process can exit, or refuse to be queried, after the listener table was read; its listener is
// then shown with "?" and stays in the list.
std::string image_name(std::uint32_t pid) {
  const std::optional<std::string> image = process_image(pid);
  return image ? redact(*image) : "?";
}

bool loopback_or_any(const std::string& address) {
  return address == "127.0.0.1" || address == "0.0.0.0" || address == "::" || address == "::1";
}

// The listeners, or the error text of the table that could not be read.
std::optional<Json> loopback_listeners(std::string& error) {
  std::vector<pf::TcpListener> listeners;
  // Both address families have to be readable. If the second table fails, the listeners of the
  // first are dropped as well, so a partial list is never taken for a complete one.
  for (std::uint16_t family : {pf::net::af_inet, pf::net::af_inet6}) {
    auto table = pf::network().get_tcp_listeners(family);
    if (!table.ok()) {
      error = redact(win_error_text(table.error));
      return std::nullopt;
    }
    for (pf::TcpListener& l : table.value)
      if (loopback_or_any(l.local_address)) listeners.push_back(std::move(l));
  }
  // Sorted before the limit is applied, so the 40 lowest ports are the ones kept. The stable sort
  // leaves an IPv4 listener ahead of the IPv6 one on the same port, in the order the tables were
  // read.
  std::stable_sort(
      listeners.begin(), listeners.end(),
      [](const pf::TcpListener& a, const pf::TcpListener& b) { return a.local_port < b.local_port; });
  Json out = Json::array();
  for (std::size_t i = 0; i < listeners.size() && i < kMaxListeners; ++i)
    out.push_back(Json{{"port", listeners[i].local_port},
                       {"pid", listeners[i].owning_pid},
                       {"process", image_name(listeners[i].owning_pid)}});
  return out;
}

// The rule texts naming the product, each cut to 400 characters, or nothing
// (with `error`) when the rule store cannot be read.
std::optional<std::vector<std::string>> product_rules(std::string& error) {
  auto key = pf::registry().open_key(pf::RootKey::local_machine, kFirewallRules, pf::reg::key_read);
  if (!key.ok()) {
    error = redact(win_error_text(key.error));
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (std::uint32_t i = 0; i < kRuleEnumCap; ++i) {
    auto entry = pf::registry().enum_value(key.value, i);
    // The walk has no count to go by: the first index that cannot be read ends it, which is how
    // the end of the values shows.
    if (!entry.ok()) break;
    if (entry.value.value.type != pf::reg::type_sz && entry.value.value.type != pf::reg::type_expand_sz)
      continue;
    const core::RegistryValue decoded = core::decode_registry_value(entry.value.value);
    // The word is looked for in the whole text before the cut, so a rule that names the product
    // after its 400th character is still kept.
    if (!decoded.is_text() || !contains_product_word(decoded.text())) continue;
    kept.push_back(cut(decoded.text(), 400));
  }
  return kept;
}

// Expects a rule already found to be both blocking and active. The evidence shows its first 240
// characters.
Json block_finding(const std::string& rule) {
  FindingRequest r = request(kFirewallId, "firewall_blocks_tavrin", "warning", 0.85, true);
  r.problem = "An ACTIVE Windows Firewall rule BLOCKS a Tavrin executable.";
  r.evidence = {cut(rule, 240)};
  r.probable_cause =
      "The 'Windows Security Alert' popup was answered with Cancel/Block, or a firewall manager added a "
      "block rule.";
  r.repair_steps = {
      "Open 'Windows Defender Firewall > Allow an app' (or wf.msc) and remove/allow the Tavrin block rule."};
  r.verification = "Re-run this diagnostic \u2014 no active block rule for Tavrin should remain.";
  return finding(r);
}

}  // namespace

// Joins two independent sources, the listener table and the firewall rule store. Either may fail
// and leave a note in the detail; the check is unavailable only when both do.
DiagnosticCheckResult collect_firewall_ports() {
  Json detail = Json::object();
  std::vector<Json> findings;
  bool any_counted = false;
  std::string error;
  if (std::optional<Json> listeners = loopback_listeners(error)) {
    any_counted = true;
    detail["loopback_listeners"] = std::move(*listeners);
  } else {
    detail["loopback_listeners"] = nullptr;
    detail["listeners_note"] = error;
  }
  detail["tavrin_port"] = nullptr;
  detail["tavrin_port_owner"] = nullptr;
  detail["tavrin_port_note"] =
      "not attested: the elevated worker cannot determine Tavrin's listening port from a trustworthy source "
      "(the inherited user env is writable and would steer this admin-attested field); see "
      "loopback_listeners "
      "for every loopback owner";
  error.clear();
  std::optional<std::vector<std::string>> rules = product_rules(error);
  if (!rules) {
    detail["firewall_rules_note"] = error;
    // An empty list stands in for the unreadable store, so the loop and the count below work
    // unchanged. A tavrin_rule_count of 0 therefore means "no rules" only when firewall_rules_note
    // is absent.
    rules.emplace();
  } else {
    any_counted = true;
  }
  Json shown_rules = Json::array();
  for (const std::string& rule : *rules) {
    // Rule texts are fields joined by "|", such as "Action=Block|Active=TRUE|Dir=In". Lowering the
    // text makes the match independent of case. Both fields are needed, since a disabled block
    // rule stops nothing.
    const std::string l = core::text::lower(rule);
    if (l.find("action=block") != std::string::npos && l.find("active=true") != std::string::npos)
      findings.push_back(block_finding(rule));
    // Only the listing stops at 8 rules. Block findings and tavrin_rule_count cover every rule
    // that was kept.
    if (shown_rules.size() < 8) shown_rules.push_back(cut(redact(rule), 240));
  }
  detail["tavrin_rule_count"] = rules->size();
  detail["tavrin_rules"] = shown_rules;
  if (!any_counted)
    return unavailable(kFirewallId, "neither the listener table nor the firewall rule store was readable",
                       detail);
  return ok(kFirewallId, std::move(findings), detail);
}

// ---- admin_dependencies ------------------------------------------------------------------

namespace {

constexpr std::string_view kDependenciesId = "admin_dependencies";
// The name of the runtime's key under EdgeUpdate\Clients. It completes both registry paths in
// collect_dependencies and is quoted in the finding's evidence.
constexpr const char* kWebView2 = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The first four entries of the WebView2 install folder whose names begin
// with a digit; an empty list when the folder is missing, nothing when it
// cannot be listed.
std::optional<Json> install_dirs(const std::string& program_files) {
  auto listed = pf::files().list_directory(wp::join(program_files, "Microsoft\\EdgeWebView\\Application"));
  if (!listed.ok()) {
    // A missing folder is an answer, "not installed", and gives an empty list that counts as read.
    // Any other failure, such as denied access, says nothing about the runtime and must not look
    // like that answer.
    if (pf::err::not_found(listed.error)) return Json::array();
    return std::nullopt;
  }
  Json out = Json::array();
  for (const pf::FindData& f : listed.value) {
    if (out.size() >= 4) break;
    // The runtime is installed in folders named after its version, so a leading digit tells those
    // from the helper folders beside them.
    if (!f.name.empty() && f.name[0] >= '0' && f.name[0] <= '9') out.push_back(redact(f.name));
  }
  return out;
}

bool holds_value(const Json& v) { return !v.is_null() && v != Json(""); }

}  // namespace

// Looks for the WebView2 runtime in two ways, by its registrations and by its install folder, and
// makes a finding only when neither shows it. `any_read` tells "looked and found nothing" from
// "could not look".
DiagnosticCheckResult collect_dependencies() {
  Json detail = Json::object();
  bool any_read = false;
  const std::string client = std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kWebView2;
  const std::string client_wow64 =
      std::string("SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + kWebView2;
  Json registrations = Json::object();
  bool registered = false;
  // The runtime can be registered for the whole machine, in the 32-bit or the native view, or for
  // the current user alone. One registration in any of the three places is enough.
  for (const auto& [label, path, hive] : {std::tuple{"hklm_wow64", client_wow64, pf::RootKey::local_machine},
                                          std::tuple{"hklm", client, pf::RootKey::local_machine},
                                          std::tuple{"hkcu", client, pf::RootKey::current_user}}) {
    const std::optional<Json> v = ad::reg_read(path, "pv", hive);
    // A value that was read counts for `any_read` whatever it holds, while `registered` also needs
    // it to pass holds_value.
    any_read = any_read || v.has_value();
    registrations[label] = v ? *v : Json(nullptr);
    registered = registered || (v && holds_value(*v));
  }
  detail["webview2_registrations"] = registrations;
  bool installed = false;
  if (const std::optional<std::string> folder = program_files_x86()) {
    const std::optional<Json> dirs = install_dirs(*folder);
    detail["webview2_install_dirs"] = dirs ? *dirs : Json(nullptr);
    any_read = any_read || dirs.has_value();
    installed = dirs && !dirs->empty();
  } else {
    // The text "unavailable" means the Program Files folder itself was not found. Null, set above,
    // means it was found but the runtime's folder could not be listed.
    detail["webview2_install_dirs"] = "unavailable";
  }
  // For the reader of the report only: the Visual C++ runtime version affects neither `any_read`
  // nor the findings.
  detail["vc_runtime_x64"] = ad::reg("SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Version");
  if (!any_read) return unavailable(kDependenciesId, "dependency registrations not readable", detail);
  std::vector<Json> findings;
  if (!registered && !installed) {
    FindingRequest r = request(kDependenciesId, "webview2_missing", "warning", 0.8, false);
    r.problem =
        "The Microsoft Edge WebView2 runtime is not registered \u2014 Tavrin's app window cannot start and "
        "it "
        "falls back to a browser tab.";
    r.evidence = {std::string("no EdgeUpdate client registration for ") + kWebView2,
                  "no EdgeWebView install dir"};
    r.probable_cause = "WebView2 was never installed on this machine or was removed by a debloat script.";
    r.repair_steps = {"Install the 'WebView2 Runtime (Evergreen)' from Microsoft's official download page.",
                      "Restart Tavrin."};
    r.verification = "Tavrin opens in its own app window instead of a browser tab.";
    findings.push_back(finding(r));
  }
  return ok(kDependenciesId, std::move(findings), detail);
}

// Pairs each check id with the function that runs it. For the five collectors defined above, the
// id has to equal the constant they put into their results, such as kPnpId. The size is part of
// the type: a ninth entry does not compile until it is raised, while removing one without lowering
// it leaves an empty entry at the end.
const std::array<CheckEntry, 8> COLLECTORS = {{
    {"admin_security_products", collect_security_products},
    {"admin_execution_control", collect_execution_control},
    {"admin_services", collect_services},
    {"admin_pnp_devices", collect_pnp_devices},
    {"admin_acl", collect_acl},
    {"admin_event_logs", collect_event_logs},
    {"admin_firewall_ports", collect_firewall_ports},
    {"admin_dependencies", collect_dependencies},
}};

}  // namespace tavrin::diag::admin_collectors
