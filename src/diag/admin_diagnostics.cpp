/*
 * Runs an allowlisted set of diagnostic checks in a separate worker process and brings the result
 * back through JSON files in a protected jobs folder. start_job validates the input, makes the job
 * folder, writes a request signed with a random per-job key, launches the worker and leaves a
 * watcher thread waiting for its exit. run_worker tests arguments, folder, nonce, MAC and check
 * ids, in that order, before it runs collectors and signs a result with the same key. The parent's
 * job table, watchers and launcher share one mutex. The last part holds bounded command, call and
 * registry helpers for the collectors.
 */
#include "diag/admin_diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/admin_state.h"
#include "core/file_commit.h"
#include "core/hmac.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/winexec.h"
#include "diag/admin_collectors.h"
#include "diag/diagnostic_checks.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::admin_diagnostics {

namespace pf = platform;
namespace wp = platform::winpath;
using core::log_hook::Level;

// The allowlist for both processes: start_job refuses other ids, and the worker tests the request
// against it again. complete_document pairs an id with its collector by exact text, so an id here
// without a collector of the same id simply yields no check.
const std::array<ElevatedCheck, 8> ELEVATED_CHECKS = {{
    {"admin_security_products",
     "Read whether Defender/your antivirus and firewall are active, and whether they recently blocked or "
     "quarantined a Tavrin file."},
    {"admin_execution_control",
     "Read AppLocker / WDAC / Software Restriction Policy / Controlled Folder Access settings that can "
     "silently block Tavrin from running or saving."},
    {"admin_services", "Read the status and start mode of the Windows services Tavrin's features depend on."},
    {"admin_pnp_devices",
     "Read device problem codes and display-driver signing state from Windows' device manager data."},
    {"admin_acl",
     "Read the security permissions on Tavrin's own program and data folders to spot tampering risks."},
    {"admin_event_logs",
     "Read a small, capped excerpt of Windows' protected event logs (crashes, GPU resets, hardware errors, "
     "AV/AppLocker blocks)."},
    {"admin_firewall_ports",
     "Read Windows Firewall rules that mention Tavrin and which programs own local ports."},
    {"admin_dependencies",
     "Read whether required components like the WebView2 runtime are properly registered."},
}};

namespace {

constexpr const char* kExplanation =
    "These extra checks read protected Windows state (event logs, security policies, permissions). They run "
    "in a separate short-lived process, change NOTHING, and exit when done.";

void log(Level level, const std::string& message) {
  core::log_hook::emit(level, "admin_diagnostics", message);
}

bool allowlisted(std::string_view id) {
  for (const ElevatedCheck& c : ELEVATED_CHECKS)
    if (c.check_id == id) return true;
  return false;
}

// Spelled-out ASCII ranges leave out dots, slashes, colons, quotes and spaces, so an accepted id
// is one plain path component and needs no quoting on a command line.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Resolved and case-folded: where an open handle on the folder really is, or
// nothing when it cannot be opened or its final path is unreadable.
struct HeldFolder {
  // The protection against moving or deleting the folder lasts as long as this handle stays open.
  pf::FileHandle handle;
  // The path as it was when the folder was opened; later checks compare canonical_now with it.
  std::string canonical;  // folded
};

// Opens `path` as an existing folder, sharing read and write but never delete,
// so it cannot be moved or removed while the handle lives.
std::optional<HeldFolder> hold_folder(const std::string& path) {
  // Windows needs backup semantics to open a folder at all. Links are followed here on purpose of
  // the comparison: the final path is then the target's, so a junction shows up as a path that
  // differs from the one asked for.
  auto h = pf::files().create_file(path, pf::file_access::folder_hold,
                                   pf::file_share::read | pf::file_share::write, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::backup_semantics);
  if (!h.ok()) return std::nullopt;
  HeldFolder held;
  held.handle = std::move(h.value);
  auto name = pf::files().get_final_path_name(held.handle);
  if (!name.ok() || name.value.size() > 4096) return std::nullopt;
  // Dropping the long-path prefix and folding case makes a final path such as \\?\C:\Data
  // comparable with a folded C:\Data.
  held.canonical = wp::fold(wp::strip_long_prefix(name.value));
  return held;
}

// The canonical path of the held handle now ("" when unreadable).
std::string canonical_now(const HeldFolder& held) {
  // Asks the open handle rather than the stored path, so a changed location shows up as a
  // different text. The empty answer never equals a held path, so callers refuse on it.
  auto name = pf::files().get_final_path_name(held.handle);
  if (!name.ok() || name.value.size() > 4096) return {};
  return wp::fold(wp::strip_long_prefix(name.value));
}

// Both arguments must already be folded, and the root must have no trailing backslash. With root
// c:\jobs, c:\jobs\a is inside, but c:\jobs2 is not, because the character at index 7 is '2' and
// not a backslash. The root counts as inside itself, so a caller that needs a real child must
// exclude it.
bool inside(std::string_view folded, std::string_view folded_root) {
  if (folded == folded_root) return true;
  return folded.size() > folded_root.size() && folded.substr(0, folded_root.size()) == folded_root &&
         folded[folded_root.size()] == '\\';
}

// A plain folder: its resolved path is its own path.
bool plain_folder(const std::string& path) {
  // A link or junction resolves to its target and so fails the comparison. A folder that cannot be
  // opened gives false too.
  auto held = hold_folder(path);
  return held && held->canonical == wp::fold(wp::normalize(path));
}

// The refused document: the worker has no job key to sign with, so its `mac`
// is null and nothing ever trusts it.
Json refused_document(std::string_view job_id, std::string_view nonce, std::string_view reason) {
  return Json{{"schema", SCHEMA},
              {"job_id", job_id},
              {"nonce", nonce},
              {"state", "refused"},
              {"reason", reason},
              {"automatic_action", false},
              {"checks", Json::object()},
              {"findings", Json::array()},
              {"generated_utc", utc_now_text()},
              {"mac", nullptr}};
}

// The text of a job document: indented by two, ASCII only, finite numbers only.
std::optional<std::string> document_text(const Json& doc) {
  core::JsonWriteOptions o;
  o.indent = 2;
  // A NaN or infinity makes the dump fail, so the caller gets nullopt instead of text that other
  // JSON readers would reject.
  o.allow_nan = false;
  auto written = core::dump_json(doc, o);
  if (!written.ok) return std::nullopt;
  return written.text;
}

// Writes `doc` as `name` into the held job folder, atomically and as an
// administrator-owned file; false (logged) on any failure.
bool write_document(const std::string& job_dir, std::string_view name, const Json& doc) {
  const std::string target = wp::join(job_dir, name);
  try {
    auto text = document_text(doc);
    // Thrown so that an unwritable value takes the same logged path as a failed commit.
    if (!text) throw std::runtime_error("the document holds a value JSON cannot carry");
    core::protected_files::atomic_protected_text(target, *text);
    return true;
  } catch (...) {
    log(Level::warning, "admin_diagnostics: write failed for " + std::string(name) + ": " +
                            core::text::error_text(std::current_exception()));
    return false;
  }
}

// The refusal write of the worker: through a handle held just for it, only
// while that handle names the job folder inside the jobs folder.
void write_refusal(const std::string& job_dir, std::string_view job_id, std::string_view nonce,
                   std::string_view reason, const HeldFolder* held, std::string_view key = {}) {
  // Declared outside the block because held may point into it: the handle has to stay open until
  // the document is written at the end.
  std::optional<HeldFolder> own;
  if (!held) {
    own = hold_folder(job_dir);
    if (!own) {
      log(Level::warning,
          "admin-diag worker: refusing the refusal write \u2014 could not retain the job dir handle");
      return;
    }
    if (own->canonical != wp::fold(wp::normalize(job_dir))) {
      log(Level::warning,
          "admin-diag worker: job dir identity does not match its pathname \u2014 refusing the write");
      return;
    }
    held = &*own;
  }
  // Stays empty when jobs_dir throws, and the empty root is refused below before anything is
  // written.
  std::string jobs_root;
  try {
    jobs_root = wp::fold(jobs_dir(false));
  } catch (...) {
  }
  // Asked again right before the write. The handle must still name both the folder it was opened
  // on and the folder the write will address by path.
  const std::string now = canonical_now(*held);
  if (now != held->canonical || now != wp::fold(wp::normalize(job_dir))) {
    log(Level::warning,
        "admin-diag worker: job dir identity changed before the refusal write \u2014 refusing");
    return;
  }
  // inside() accepts the root itself, so equality is excluded separately: the result belongs in a
  // job's own folder, not in the jobs folder.
  if (jobs_root.empty() || !inside(now, jobs_root) || now == jobs_root) {
    log(Level::warning, "admin-diag worker: refusal target resolved outside the jobs root \u2014 refusing");
    return;
  }
  Json doc = refused_document(job_id, nonce, reason);
  // With a proven key the refusal carries a valid MAC. Its state is still "refused", so
  // validated_read would turn it down as state_refused and not as mac_mismatch.
  if (!key.empty()) doc["mac"] = document_mac(doc, key);
  write_document(job_dir, RESULT_NAME, doc);
}

}  // namespace

std::vector<std::string> elevated_check_ids() {
  std::vector<std::string> out;
  for (const ElevatedCheck& c : ELEVATED_CHECKS) out.emplace_back(c.check_id);
  return out;
}

Json elevation_requirements() {
  Json checks = Json::array();
  for (const ElevatedCheck& c : ELEVATED_CHECKS)
    checks.push_back(Json{{"check_id", c.check_id}, {"reason", c.reason}});
  return Json{{"read_only", true},
              {"requires_uac_prompt", false},
              {"enabled", enabled()},
              {"explanation", kExplanation},
              {"checks", std::move(checks)}};
}

// The search starts at 1 to skip the program name, as run_worker does when it looks for the same
// flag.
bool worker_requested(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == WORKER_FLAG) return true;
  return false;
}

// The id becomes a folder name and a bare command-line argument, so length and characters are
// checked before any path is built from it. Ids made by start_job need at most 16 + 1 + 8 = 25
// characters.
bool valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

// 64 digits stand for 32 random bytes. Upper case is refused because hex() writes lower case and
// nonces are compared as text.
bool valid_nonce(std::string_view nonce) {
  if (nonce.size() != 64) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Checks from the outside in and throws on any doubt. With create false nothing is made by the
// protected-directory call: the jobs folder must already be there and pass the protection check.
std::string jobs_dir(bool create) {
  core::protected_files::ChainCheckScope chain_check;
  const std::string parent = core::admin_state::subdirectory(core::admin_state::ADMIN_DIAGNOSTICS, create);
  // Tested before the jobs folder is made, since creating it below a junction would put it
  // somewhere else.
  if (!plain_folder(parent))
    throw core::PermissionDenied("The admin-diagnostics folder is a link or junction");
  const std::string jobs = wp::join(parent, JOBS_NAME);
  if (create) {
    core::protected_files::create_protected_directory(jobs, core::protected_files::current_sid());
  } else {
    core::protected_files::assert_protected(jobs);
  }
  if (!plain_folder(jobs)) throw core::PermissionDenied("The jobs folder is a link or junction");
  return jobs;
}

// Turns a job id into a path, or nullopt on a bad id, a link, a location outside the jobs folder
// or any exception. The handle used for the check closes on return, so a caller that needs the
// folder to stay put must hold it again, as run_enabled_worker does.
std::optional<std::string> accepted_job_dir(std::string_view job_id, bool must_exist) {
  if (!valid_job_id(job_id)) return std::nullopt;
  try {
    const std::string jobs = jobs_dir(false);
    const std::string dir = wp::join(jobs, job_id);
    auto held = hold_folder(dir);
    if (!held) {
      // hold_folder also fails for a folder that exists but cannot be opened. create_job_dir
      // settles that case, because creating a name that is already taken fails.
      if (must_exist) return std::nullopt;
      return dir;  // not there yet: its path is the jobs folder's own child
    }
    if (held->canonical != wp::fold(dir) || !inside(held->canonical, wp::fold(jobs))) return std::nullopt;
    return dir;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- The job -----------------------------------------------------------------------

namespace {

std::atomic<bool>& testing_switch() {
  static std::atomic<bool> on{false};
  return on;
}

// Wall-clock seconds for the timestamps of a job, so 1,500,000,000 ns gives 1.5. Timeouts are not
// measured with it.
double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more in a signed char would shift to a negative
  // index. 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::optional<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A nonzero status means failure. Returning nullopt then keeps the zero-filled buffer from being
  // used as a key or nonce.
  if (pf::random().gen_random(reinterpret_cast<std::uint8_t*>(out.data()), n) != 0) return std::nullopt;
  return out;
}

struct JobRecord {
  // Goes from "pending" to "running" to "complete" or "failed"; a failed launch skips "running",
  // and fetch_result can still turn "complete" into "failed".
  std::string state;
  std::string nonce;
  std::string key;  // the job key: in memory only
  std::vector<std::string> check_ids;
  double created_at = 0;
  std::optional<double> ended_at;
  double timeout_s = DEFAULT_TIMEOUT_S;
  // Stays empty when the launch failed or the wait gave no exit code.
  std::optional<std::uint32_t> exit_code;
  // Empty until the job fails; a completed job has no reason.
  std::optional<std::string> reason;
  std::optional<std::uint32_t> pid;
};

struct Jobs {
  // Guards the table, the watchers and the launcher, including the contents of the records.
  std::mutex lock;
  // The transparent comparator allows lookups by string_view without building a string.
  std::map<std::string, JobRecord, std::less<>> table;
  std::vector<std::jthread> watchers;
  // Empty means launch_own_worker; start_job makes that choice.
  WorkerLauncher launcher;
};
// Never destroyed: a watcher still waiting ends with the process.
Jobs& jobs() {
  static auto* j = new Jobs;
  return *j;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// The job document with its MAC.
Json signed_document(Json doc, std::string_view key) {
  doc["mac"] = document_mac(doc, key);
  return doc;
}

// reason is filled when ok is false, doc when ok is true.
struct ReadResult {
  bool ok = false;
  Json doc;
  std::string reason;
};

// 256 KiB for a request and 16 MiB for a result. The same figure limits both the file read and the
// JSON parser.
constexpr std::size_t kRequestReadCap = 262144;
constexpr std::size_t kResultReadCap = 16777216;

// At most `cap` bytes of the administrator-only file `path`, checked before
// it is read. nullopt with `error` set (its Windows code in `code`).
std::optional<std::string> read_capped(const std::string& path, std::size_t cap, pf::WinError& code,
                                       std::string& error) {
  code = 0;
  try {
    core::protected_files::assert_protected(path);
  } catch (const core::OsError& e) {
    code = e.code();
    error = e.what();
    return std::nullopt;
  } catch (...) {
    // An exception without a Windows code is reported as 5, access denied, which validated_read
    // treats as worth another try.
    code = 5;
    error = core::text::error_text(std::current_exception());
    return std::nullopt;
  }
  // Opens a link itself instead of following it, so the read cannot be led to another file.
  // Sharing read alone makes the open fail with a sharing violation while someone has the file
  // open for writing.
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::open_reparse_point);
  if (!h.ok()) {
    code = h.error;
    error = diag::win_error_text(h.error);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = pf::files().read_file(h.value, buf, sizeof buf);
    if (!n.ok()) {
      code = n.error;
      error = diag::win_error_text(n.error);
      return std::nullopt;
    }
    if (n.value == 0) break;
    out.append(buf, n.value);
    // Tested after each block, so the text in memory can pass the cap by at most one 64 KiB
    // buffer. A file of exactly cap bytes is accepted. code stays 0 here, which validated_read
    // does not retry.
    if (out.size() > cap) {
      error = "the document is larger than " + std::to_string(cap) + " bytes";
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Json> parse_document(std::string_view text, std::size_t cap, std::string& error) {
  Json doc;
  core::JsonReadOptions o;
  o.max_bytes = cap;
  auto r = core::parse_json(text, doc, o);
  if (!r.ok) {
    error = r.message.empty() ? "not JSON" : r.message;
    return std::nullopt;
  }
  return doc;
}

// A missing or null mac, as in an unsigned refusal, fails before any comparison.
bool mac_verifies(const Json& doc, std::string_view key) {
  auto it = doc.find("mac");
  if (it == doc.end() || !it->is_string()) return false;
  const std::string expected = document_mac(doc, key);
  // document_mac returns an empty string when it cannot compute one. Without the emptiness test a
  // document with an empty mac would then match. The constant-time comparison keeps the time taken
  // from telling how many characters agree.
  return !expected.empty() && core::constant_time_equals(expected, it->get_ref<const std::string&>());
}

// The parent's validated read of a job's result. Called under the job lock.
ReadResult validated_read(const std::string& job_id, const JobRecord& record) {
  ReadResult out;
  auto dir = accepted_job_dir(job_id, true);
  if (!dir) {
    out.reason = "bad_job_id";
    return out;
  }
  const std::string path = wp::join(*dir, RESULT_NAME);
  // The delay before each try, in nanoseconds. A file that stays locked costs 10 + 20 + 50 + 100 +
  // 200 = 380 ms, spent under the job lock, so other job calls wait as well.
  static constexpr std::int64_t kWaits[] = {0, 10'000'000, 20'000'000, 50'000'000, 100'000'000, 200'000'000};
  std::string text;
  std::string last_error;
  bool read = false;
  for (std::int64_t wait : kWaits) {
    if (wait) pf::clock().sleep_ns(wait);
    pf::WinError code = 0;
    std::string error;
    auto got = read_capped(path, kResultReadCap, code, error);
    if (got) {
      text = std::move(*got);
      read = true;
      break;
    }
    // File or path not found. The worker has exited before the parent reads, so waiting would not
    // bring the file.
    if (code == 2 || code == 3) {
      out.reason = "missing";
      return out;
    }
    // Sharing violation or access denied can pass, for example while another program briefly has
    // the new file open; the other errors end the loop at once.
    if (code == 32 || code == 5) {
      last_error = error;
      continue;
    }
    log(Level::warning, "admin_diagnostics: result unreadable for " + job_id + ": " + error);
    out.reason = "unreadable";
    return out;
  }
  if (!read) {
    log(Level::warning, "admin_diagnostics: result stayed locked for " + job_id + ": " + last_error);
    out.reason = "unreadable";
    return out;
  }
  std::string error;
  auto doc = parse_document(text, kResultReadCap, error);
  if (!doc) {
    log(Level::warning, "admin_diagnostics: result unreadable for " + job_id + ": " + error);
    out.reason = "unreadable";
    return out;
  }
  // Nothing of the document is trusted before its MAC verifies.
  if (!doc->is_object() || !mac_verifies(*doc, record.key)) {
    // Also the reason for a document that is no object or has no mac, since both fail the same
    // test.
    out.reason = "mac_mismatch";
    return out;
  }
  // A missing field reads as null, which never equals the expected text, so absent and wrong
  // values are refused alike. The same holds for the job id.
  if (doc->value("schema", Json()) != Json(SCHEMA)) {
    out.reason = "bad_schema";
    return out;
  }
  if (doc->value("job_id", Json()) != Json(job_id)) {
    out.reason = "job_id_mismatch";
    return out;
  }
  // The type test comes first because get_ref throws on a value that is not a string. The nonce
  // ties the document to this run of the job.
  const Json nonce = doc->value("nonce", Json());
  if (!nonce.is_string() || !core::constant_time_equals(nonce.get_ref<const std::string&>(), record.nonce)) {
    out.reason = "nonce_mismatch";
    return out;
  }
  const Json state = doc->value("state", Json());
  if (state != Json("complete")) {
    out.reason = "state_" + (state.is_string() ? state.get<std::string>() : std::string("unknown"));
    return out;
  }
  out.ok = true;
  out.doc = std::move(*doc);
  return out;
}

// The caller must hold the job lock, since the record is changed in place.
void end_job(const std::string& job_id, JobRecord& r, std::string state, std::optional<std::string> reason,
             std::optional<std::uint32_t> code) {
  r.state = std::move(state);
  r.reason = std::move(reason);
  r.exit_code = code;
  r.ended_at = now_s();
  log(Level::info, "admin-diag job " + job_id + ": " + r.state + (r.reason ? " (" + *r.reason + ")" : ""));
}

void watch(const std::string& job_id, LaunchedWorker worker, double timeout_s) {
  std::optional<std::uint32_t> code;
  try {
    // The limit is at most 3600 s, so 3,600,000 ms fits in 32 bits. An exception leaves code
    // empty, and the job then ends the same way as on a timeout.
    code = worker.wait(static_cast<std::uint32_t>(timeout_s * 1000));
  } catch (...) {
  }
  worker = {};  // the process handle closes whatever happened
  Jobs& j = jobs();
  // Taken only after the wait; holding it while the worker runs would block status calls for the
  // whole job.
  std::lock_guard g(j.lock);
  auto it = j.table.find(job_id);
  // The record may be gone or already ended, and a finished state must not be overwritten.
  if (it == j.table.end() || it->second.state != "running") return;
  JobRecord& r = it->second;
  if (!code) return end_job(job_id, r, "failed", "timeout", std::nullopt);
  // Exit code 3 becomes "worker_exit_3". A result file is not read after a nonzero exit, so even a
  // signed refusal is reported by its exit code.
  if (*code != 0) return end_job(job_id, r, "failed", "worker_exit_" + std::to_string(*code), code);
  // Validation decides between complete and failed, but the document is dropped: fetch_result
  // reads and checks the file again.
  ReadResult read = validated_read(job_id, r);
  if (!read.ok) return end_job(job_id, r, "failed", "result_" + read.reason, code);
  end_job(job_id, r, "complete", std::nullopt, code);
}

Json refusal(std::string_view reason) { return Json{{"ok", false}, {"reason", reason}}; }

// Makes the job folder, which must not be there yet, as an administrator-only folder.
bool create_job_dir(const std::string& dir) {
  // The descriptor goes into the create call itself, so the folder has its restricted permissions
  // from the first moment rather than after a later change.
  auto sd = pf::sddl_to_security_descriptor(
      core::protected_files::protected_directory_sddl(core::protected_files::current_sid()));
  if (!sd.ok()) return false;
  pf::SecurityAttributes attributes;
  attributes.descriptor = sd.value;
  if (pf::files().create_directory(dir, &attributes) != 0) return false;
  // Throws when the finished folder does not pass; start_job catches that and refuses the job.
  core::protected_files::assert_protected(dir);
  return true;
}

}  // namespace

bool enabled() { return ADMIN_DIAG_ENABLED || testing_switch(); }

void set_enabled_for_testing(bool on) { testing_switch() = on; }

// The MAC covers a canonical form: without mac, keys sorted, no spacing. {"b":1,"mac":"x","a":2}
// is signed as {"a":2,"b":1}, so the indentation and key order of the file do not matter. Signer
// and verifier both come through here, and changing an option breaks documents signed before.
// Returns an empty string for a non-object, a value JSON cannot carry or a failed HMAC.
std::string document_mac(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return {};
  Json unsigned_doc = doc;
  unsigned_doc.erase("mac");
  core::JsonWriteOptions o;
  o.sort_keys = true;
  o.compact = true;
  o.allow_nan = false;
  auto text = core::dump_json(unsigned_doc, o);
  if (!text.ok) return {};
  const std::string mac = core::hmac_sha256(key, text.text);
  return mac.empty() ? std::string() : hex(mac);
}

LaunchOutcome launch_own_worker(const std::string& job_id, const std::string& nonce, const std::string& key) {
  LaunchOutcome out;
  try {
    const std::string exe = core::paths::exe_path();
    pf::ProcessStartInfo info;
    info.application_name = exe;
    // The path is quoted because it may hold spaces; job id and nonce have formats that cannot.
    // The key is kept off the command line, which other processes may be able to read, and goes
    // through the pipe instead.
    info.command_line = "\"" + exe + "\" " + std::string(WORKER_FLAG) + " " + job_id + " " + nonce;
    info.environment = core::winexec::pinned_child_env();
    info.std_input = pf::StdStream::pipe;
    auto created = pf::processes().create_process(info);
    if (!created.ok()) {
      out.error = diag::win_error_text(created.error);
      return out;
    }
    const std::string hex_key = hex(key);
    auto written = created.value.std_input.write(hex_key.data(), hex_key.size());
    // Closing the pipe ends the worker's input, so its read returns even after a short write.
    created.value.std_input.close();
    if (!written.ok() || written.value != hex_key.size()) {
      // The worker cannot prove its request without the key: it refuses by itself.
      out.error = "the job key could not be handed over";
    }
    LaunchedWorker w;
    w.pid = created.value.process.pid();
    // Shared ownership lets copies of the wait callable use one process handle, which closes with
    // the last of them.
    auto process = std::make_shared<pf::ProcessHandle>(std::move(created.value.process));
    w.wait = [process](std::uint32_t ms) -> std::optional<std::uint32_t> {
      if (process->wait(ms) != pf::ProcessHandle::wait_object_0) return std::nullopt;
      auto code = process->exit_code();
      // An unreadable exit code becomes a nonzero value, so watch() records a failure and not a
      // success.
      if (!code.ok()) return 0xFFFFFFFFu;
      return code.value;
    };
    if (out.error.empty()) out.worker = std::move(w);
  } catch (...) {
    out.error = core::text::error_text(std::current_exception());
  }
  return out;
}

WorkerLauncher set_worker_launcher(WorkerLauncher launcher) {
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  // Hands back the previous launcher so that a caller can restore it. A start_job already past its
  // locked part keeps the copy it took.
  return std::exchange(j.launcher, std::move(launcher));
}

// Validates before it touches the disk. A refusal before the record is stored leaves no job
// behind, so a later start is not blocked; a failure to launch is kept as a failed job that
// job_status can report.
Json start_job(const Json& check_ids, const Json& timeout_s) {
  if (!enabled()) return refusal(DISABLED_REASON);
  std::vector<std::string> ids;
  // Null asks for the full list; an empty array is refused instead of being read as "all".
  if (check_ids.is_null()) {
    ids = elevated_check_ids();
  } else {
    if (!check_ids.is_array() || check_ids.empty()) return refusal("bad_check_ids");
    std::vector<std::string> unknown;
    for (const Json& id : check_ids) {
      if (!id.is_string()) return refusal("bad_check_ids");
      const std::string& text = id.get_ref<const std::string&>();
      if (!allowlisted(text)) {
        unknown.push_back(text);
      } else if (std::find(ids.begin(), ids.end(), text) == ids.end()) {
        // Repeats are dropped quietly here because the worker refuses a request that names an id
        // twice.
        ids.push_back(text);
      }
    }
    if (!unknown.empty()) {
      std::string joined;
      // Names at most four unknown ids, which keeps the reason short however long the input is.
      for (std::size_t i = 0; i < unknown.size() && i < 4; ++i) joined += (i ? "," : "") + unknown[i];
      return refusal("unknown_check_id:" + joined);
    }
  }
  double limit = DEFAULT_TIMEOUT_S;
  if (timeout_s.is_number() && !timeout_s.is_boolean()) {
    const double v = timeout_s.get<double>();
    // 5 becomes 10 and 7200 becomes 3600. A value that is not a finite number leaves the default
    // in place.
    if (std::isfinite(v)) limit = std::clamp(v, 10.0, 3600.0);
  }

  Jobs& j = jobs();
  std::string job_id;
  std::string nonce;
  std::string key;
  WorkerLauncher launcher;
  {
    // Held from the running-job test until the record is stored, so two simultaneous starts cannot
    // both find the table free.
    std::lock_guard g(j.lock);
    for (const auto& [id, r] : j.table)
      if (r.state == "pending" || r.state == "running")
        return Json{{"ok", false}, {"reason", "job_already_running"}, {"job_id", id}};
    char buf[48];
    // Wall-clock nanoseconds and process id in hexadecimal: 255 and 16 give "ff-10". The longest
    // form is 25 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "%llx-%x", static_cast<unsigned long long>(pf::clock().wall_ns()),
                  pf::processes().current_process_id());
    job_id = buf;
    // The nonce is visible on the command line and in the files. The key is separate and never
    // written to either.
    auto nonce_bytes = random_bytes(32);
    auto key_bytes = random_bytes(32);
    if (!nonce_bytes || !key_bytes) return refusal("job_dir_create_failed");
    nonce = hex(*nonce_bytes);
    key = *key_bytes;
    try {
      // Has to come first: accepted_job_dir checks an existing jobs folder and does not create it.
      jobs_dir(true);
    } catch (...) {
      return refusal("job_dir_escape");
    }
    auto dir = accepted_job_dir(job_id, false);
    if (!dir) return refusal("job_dir_escape");
    try {
      if (!create_job_dir(*dir)) throw std::runtime_error("the job folder could not be made");
    } catch (...) {
      log(Level::warning, "admin_diagnostics: job folder could not be created for " + job_id + ": " +
                              core::text::error_text(std::current_exception()));
      return refusal("job_dir_create_failed");
    }
    JobRecord r;
    r.state = "pending";
    r.nonce = nonce;
    r.key = key;
    r.check_ids = ids;
    r.created_at = now_s();
    r.timeout_s = limit;
    // The timeout is left out because the parent alone enforces it.
    Json request = {{"schema", SCHEMA},
                    {"job_id", job_id},
                    {"nonce", nonce},
                    {"check_ids", ids},
                    {"created_at", r.created_at}};
    // The request must be on disk before the worker starts, as the worker reads it near the start
    // of its run.
    if (!write_document(*dir, REQUEST_NAME, signed_document(std::move(request), key)))
      return refusal("request_write_failed");
    j.table.emplace(job_id, std::move(r));
    launcher = j.launcher ? j.launcher : WorkerLauncher(launch_own_worker);
  }

  // Launching happens without the lock so that status calls are not held up. The pending record
  // keeps other jobs from starting meanwhile.
  LaunchOutcome launched;
  try {
    launched = launcher(job_id, nonce, key);
  } catch (...) {
    launched.error = core::text::error_text(std::current_exception());
  }

  std::lock_guard g(j.lock);
  auto it = j.table.find(job_id);
  // The lock was released during the launch, so the record has to be looked up again and may have
  // been cleared.
  if (it == j.table.end()) return refusal("job_lost");
  JobRecord& r = it->second;
  if (!launched.worker) {
    end_job(job_id, r, "failed", launched.error.empty() ? "launch_failed" : launched.error, std::nullopt);
    return Json{{"ok", false}, {"job_id", job_id}, {"state", r.state}, {"reason", text_or_null(r.reason)}};
  }
  // Set before the watcher exists and under the lock the watcher needs, so it cannot find the job
  // still pending and leave without recording an end.
  r.state = "running";
  r.pid = launched.worker->pid;
  // The lambda is mutable so that the worker, and with it the process handle, can be moved on into
  // watch().
  j.watchers.emplace_back([job_id, worker = std::move(*launched.worker), limit]() mutable {
    (void)pf::processes().set_current_thread_description("AdminDiagJob-" + job_id);
    watch(job_id, std::move(worker), limit);
  });
  return Json{{"ok", true}, {"job_id", job_id}, {"state", "running"}, {"checks", ids}};
}

// Answers from the record without touching the disk. result_available therefore means that
// validation passed when the worker ended; fetch_result can still fail.
Json job_status(std::string_view job_id) {
  if (!valid_job_id(job_id)) return refusal("bad_job_id");
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  auto it = j.table.find(job_id);
  if (it == j.table.end()) return refusal("unknown_job");
  const JobRecord& r = it->second;
  return Json{{"ok", true},
              {"job_id", job_id},
              {"state", r.state},
              {"reason", text_or_null(r.reason)},
              {"exit_code", r.exit_code ? Json(*r.exit_code) : Json(nullptr)},
              {"checks", r.check_ids},
              {"created_at", r.created_at},
              {"ended_at", r.ended_at ? Json(*r.ended_at) : Json(nullptr)},
              {"result_available", r.state == "complete"}};
}

// Reads and validates the file anew on each call. A result that was removed or altered after
// completion turns the job to "failed" for good, and later calls report that stored reason.
Json fetch_result(std::string_view job_id) {
  if (!valid_job_id(job_id)) return refusal("bad_job_id");
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  auto it = j.table.find(job_id);
  if (it == j.table.end()) return refusal("unknown_job");
  JobRecord& r = it->second;
  const std::string id(job_id);
  if (r.state != "complete")
    return Json{{"ok", false},
                {"job_id", id},
                {"state", r.state},
                {"reason", r.reason ? *r.reason : "job_" + r.state}};
  ReadResult read = validated_read(id, r);
  if (!read.ok) {
    r.state = "failed";
    r.reason = "result_" + read.reason;
    // Keeps the time the worker really ended when one is already recorded.
    if (!r.ended_at) r.ended_at = now_s();
    return Json{{"ok", false}, {"job_id", id}, {"state", "failed"}, {"reason", *r.reason}};
  }
  return Json{{"ok", true}, {"job_id", id}, {"state", "complete"}, {"result", std::move(read.doc)}};
}

void reset_jobs_for_testing() {
  Jobs& j = jobs();
  std::vector<std::jthread> watchers;
  {
    std::lock_guard g(j.lock);
    // Taken out under the lock but joined without it: a watcher needs the lock to finish, so
    // joining while holding it would deadlock. The table is cleared last, when no watcher can use
    // it any more.
    watchers.swap(j.watchers);
  }
  watchers.clear();  // joined
  std::lock_guard g(j.lock);
  j.table.clear();
}

// ---- The worker ----------------------------------------------------------------------

namespace {

std::mutex& collectors_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// Starts as a copy of the built-in table on first use. Callers must hold collectors_lock while
// they use the reference.
std::vector<CheckEntry>& collectors_slot() {
  static auto* t =
      new std::vector<CheckEntry>(admin_collectors::COLLECTORS.begin(), admin_collectors::COLLECTORS.end());
  return *t;
}

// The strict inverse of hex(): "0f" gives the byte 15, while an odd length, upper case or any
// other character gives nullopt.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The key the parent writes once to the worker's standard input: 64
// lower-case hexadecimal digits.
std::optional<std::string> key_from_stdin() {
  char buf[65];
  // Returns after 64 bytes or at the end of input, so it relies on the parent closing its side
  // when less was written.
  const std::size_t n = std::fread(buf, 1, 64, stdin);
  std::string_view text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  return unhex(text);
}

// Stricter than start_job: a repeated id is refused, since complete_document would otherwise queue
// its collector twice.
bool allowlisted_ids(const Json& ids) {
  if (!ids.is_array() || ids.empty()) return false;
  std::vector<std::string> seen;
  for (const Json& id : ids) {
    if (!id.is_string()) return false;
    const std::string& text = id.get_ref<const std::string&>();
    if (!allowlisted(text) || std::find(seen.begin(), seen.end(), text) != seen.end()) return false;
    seen.push_back(text);
  }
  return true;
}

Json complete_document(const std::string& job_id, const std::string& nonce, const Json& ids) {
  std::vector<CheckEntry> table;
  {
    // The entries are copied under the lock and run after it is released, so slow collectors do
    // not hold it. They are queued in the order the request names them.
    std::lock_guard g(collectors_lock());
    for (const Json& id : ids)
      for (const CheckEntry& e : collectors_slot())
        if (e.id == id.get_ref<const std::string&>()) table.push_back(e);
  }
  Json timings = Json::object();
  DiagnosticRun run =
      run_checks(table, "elevated check", [&](std::string_view id, double started, double ended) {
        timings[std::string(id)] = Json{{"started_at", started}, {"ended_at", ended}};
      });
  Json body = run;
  Json doc = {{"schema", SCHEMA},
              {"job_id", job_id},
              {"nonce", nonce},
              {"state", "complete"},
              {"generated_utc", body["generated_utc"]},
              {"check_timings", timings},
              {"automatic_action", false},
              {"is_admin", core::admin_state::active()},
              {"checks", body["checks"]},
              {"findings", body["findings"]},
              {"counts", body["counts"]}};
  return doc;
}

// Until the folder is held and the request has been read and matches, a failure returns an exit
// code and writes no document. Later failures leave a refusal in the folder, signed once the key
// has verified the request.
int run_enabled_worker(const std::vector<std::string>& argv, std::size_t at, const KeySource& key_source) {
  // at is 0 when the flag was not found. With the flag at index 1, at least four arguments are
  // needed, so that indexes 2 and 3 exist.
  if (at == 0 || at + 2 >= argv.size()) {
    log(Level::warning, "admin-diag worker: malformed argv");
    return kWorkerBadInput;
  }
  const std::string& job_id = argv[at + 1];
  const std::string& nonce = argv[at + 2];
  if (!valid_job_id(job_id) || !valid_nonce(nonce)) return kWorkerBadInput;
  auto dir = accepted_job_dir(job_id, true);
  if (!dir) return kWorkerBadInput;
  std::string jobs_root;
  try {
    jobs_root = wp::fold(jobs_dir(false));
  } catch (...) {
    return kWorkerBadInput;
  }
  // Held until the function returns, so the folder cannot be moved or removed while the collectors
  // run.
  auto held = hold_folder(*dir);
  if (!held || held->canonical != wp::fold(*dir) || !inside(held->canonical, jobs_root)) {
    log(Level::warning, "admin-diag worker: could not retain job dir handle");
    return kWorkerBadInput;
  }
  pf::WinError code = 0;
  std::string error;
  auto text = read_capped(wp::join(*dir, REQUEST_NAME), kRequestReadCap, code, error);
  std::optional<Json> request;
  if (text) request = parse_document(*text, kRequestReadCap, error);
  if (!request) {
    log(Level::warning, "admin-diag worker: request unreadable: " + error);
    return kWorkerBadInput;
  }
  if (!request->is_object() || request->value("schema", Json()) != Json(SCHEMA) ||
      request->value("job_id", Json()) != Json(job_id))
    return kWorkerBadInput;
  const Json request_nonce = request->value("nonce", Json());
  // Checked before the key is read, so this refusal goes out unsigned.
  if (!request_nonce.is_string() ||
      !core::constant_time_equals(request_nonce.get_ref<const std::string&>(), nonce)) {
    write_refusal(*dir, job_id, nonce, "nonce_mismatch", &*held);
    return kWorkerRefused;
  }
  // A supplied key source replaces standard input.
  std::optional<std::string> key = key_source ? key_source() : key_from_stdin();
  // The size test requires 32 raw bytes, and the MAC then proves that the request was signed by
  // whoever holds this key. The check ids are not used before that.
  if (!key || key->size() != 32 || !mac_verifies(*request, *key)) {
    write_refusal(*dir, job_id, nonce, "request_unauthenticated", &*held);
    return kWorkerRefused;
  }
  const Json ids = request->value("check_ids", Json());
  if (!allowlisted_ids(ids)) {
    write_refusal(*dir, job_id, nonce, "check_ids_not_allowlisted", &*held, *key);
    return kWorkerRefused;
  }
  Json result = signed_document(complete_document(job_id, nonce, ids), *key);
  // The collectors may have run for a long time, so the folder is identified again before the
  // write, which goes by path and not through the handle.
  const std::string now = canonical_now(*held);
  if (now != held->canonical || !inside(now, jobs_root)) {
    log(Level::warning, "admin-diag worker: job dir identity changed before write \u2014 refusing");
    return kWorkerIdentityChanged;
  }
  return write_document(*dir, RESULT_NAME, result) ? kWorkerDone : kWorkerWriteFailed;
}

}  // namespace

std::vector<CheckEntry> set_collectors_for_testing(std::vector<CheckEntry> table) {
  std::lock_guard g(collectors_lock());
  // Returns the former table so that the caller can put it back.
  return std::exchange(collectors_slot(), std::move(table));
}

int run_worker(const std::vector<std::string>& argv, const KeySource& key) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == WORKER_FLAG) {
      at = i;
      break;
    }
  if (enabled()) return run_enabled_worker(argv, at, key);
  try {
    const bool given = at != 0 && at + 2 < argv.size();
    if (!given) log(Level::warning, "admin-diag worker: malformed argv");
    // Switched off: no collector runs and nothing is read. A job that holds
    // gets a refusal result, and the answer is always 3.
    if (given && valid_job_id(argv[at + 1]) && valid_nonce(argv[at + 2])) {
      // The null handle makes write_refusal open and check the folder itself. A job id that is not
      // accepted gets no document.
      if (auto dir = accepted_job_dir(argv[at + 1], true))
        write_refusal(*dir, argv[at + 1], argv[at + 2], DISABLED_REASON, nullptr);
    }
  } catch (...) {
    log(Level::warning, "admin-diag worker failed: " + core::text::error_text(std::current_exception()));
  }
  return kWorkerRefused;
}

// ---- What the collectors use ---------------------------------------------------------

namespace {

// The captured bytes as text: UTF-8 when they are, else the ANSI code page.
std::string decoded_output(std::string_view bytes) {
  if (pf::utf16::valid_utf8(bytes)) return std::string(bytes);
  return pf::processes().decode_ansi(bytes);
}

// "30" for whole seconds, "2.5" otherwise.
std::string seconds_text(double s) {
  // The bound keeps the value well within what a long long can hold before the cast.
  if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) < 1e15)
    return std::to_string(static_cast<long long>(s));
  std::string t = std::to_string(s);
  // to_string prints six decimals, so "2.500000" shrinks to "2.5". A tiny value prints as
  // "0.000000", shrinks to "0." and then loses the point.
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Missing and null values both become JSON null, bytes become a hexadecimal string, and lists are
// converted item by item through recursion.
Json registry_json(const core::RegistryValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, core::Missing> || std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, core::RegistryBytes>) {
          return hex_bytes(x);
        } else if constexpr (std::is_same_v<T, core::RegistryList>) {
          Json list = Json::array();
          for (const core::RegistryValue& item : x) list.push_back(registry_json(item));
          return list;
        } else {
          return x;
        }
      },
      v.storage());
}

}  // namespace

// The executable must be an absolute path under System32, which rules out a search through PATH.
// Failures come back as text with ok false, not as exceptions.
Outcome run_capped(const std::vector<std::string>& command, double timeout_s, std::size_t cap_bytes) {
  Outcome out;
  try {
    if (command.empty() || !wp::is_absolute(command.front())) {
      out.text = "refused: command executable must be an absolute path";
      return out;
    }
    if (!core::winexec::under_system32(command.front())) {
      out.text = "refused: command executable must live under the canonical System32 directory";
      return out;
    }
    core::winexec::RunOptions options;
    options.timeout_s = timeout_s;
    options.encoding = "bytes";
    const core::winexec::CompletedProcess done = core::winexec::run(command, options);
    const std::string& printed = done.stdout_text ? *done.stdout_text : std::string();
    // Cut as raw bytes before decoding. The cap applies to what is kept after the command has
    // ended, not to what it may print.
    out.text = decoded_output(std::string_view(printed).substr(0, cap_bytes));
    // A nonzero exit code clears ok, but the printed text is kept for the caller.
    out.ok = done.returncode == 0;
  } catch (...) {
    out.ok = false;
    out.text = core::text::error_text(std::current_exception());
  }
  return out;
}

// Runs the operation on its own thread and waits until it finishes or the limit passes. After a
// timeout the operation goes on running, so it must own what it uses and not refer to the caller's
// locals.
Outcome call_bounded(std::function<Json()> operation, double timeout_s) {
  // Owned by both threads: an abandoned call writes only here.
  struct Slot {
    std::mutex lock;
    bool finished = false;
    Outcome outcome;
    std::stop_source done;
  };
  auto slot = std::make_shared<Slot>();
  std::thread worker;
  try {
    worker = std::thread([slot, operation = std::move(operation)] {
      (void)pf::processes().set_current_thread_description("AdminDiagBoundedCall");
      Outcome o;
      try {
        o.value = operation();
        o.ok = true;
      } catch (const std::exception& e) {
        // An exception with an empty message still gets some text, so the failure is not blank.
        o.text = *e.what() ? e.what() : "exception";
      } catch (...) {
        o.text = core::text::error_text(std::current_exception());
      }
      {
        std::lock_guard g(slot->lock);
        slot->outcome = std::move(o);
        slot->finished = true;
      }
      // Signalled after finished is set and the lock is released, so the waiting thread wakes
      // early and finds the outcome in place.
      slot->done.request_stop();
    });
  } catch (...) {
    return Outcome{false, core::text::error_text(std::current_exception()), nullptr};
  }
  // Limits the wait to between zero and one day, which also keeps the nanosecond count within 64
  // bits.
  const double limit_ns = std::clamp(timeout_s, 0.0, 86400.0) * 1e9;
  pf::clock().sleep_until_ns(pf::clock().monotonic_ns() + static_cast<std::int64_t>(limit_ns),
                             slot->done.get_token());
  {
    std::lock_guard g(slot->lock);
    // The flag decides, not the way the sleep ended, so a call that finishes right at the deadline
    // still counts.
    if (!slot->finished) {
      worker.detach();  // ends with the short-lived worker process
      return Outcome{false, "timed out after " + seconds_text(timeout_s) + "s", nullptr};
    }
  }
  // Only the last steps of the thread remain, so this returns soon. After the join nobody else
  // uses the slot, and the outcome can be moved without the lock.
  worker.join();
  return std::move(slot->outcome);
}

std::vector<std::string> excerpt(std::string_view text, std::size_t max_lines) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < max_lines) {
    // Either character ends a line, so a CRLF pair produces an extra empty line, which is skipped
    // below and does not count towards max_lines.
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Redaction sees the whole line before it is shortened; cutting first could leave part of a
    // match that redact no longer recognises. The second trim removes blanks that redaction may
    // leave at the ends.
    const std::string cleaned = redact(core::text::trim_view(line));
    const std::string_view trimmed = core::text::trim_view(cleaned);
    if (trimmed.empty()) continue;
    lines.push_back(first_chars(trimmed, EXCERPT_CHARS).first);
  }
  return lines;
}

// Keeps three answers apart: nullopt when the value could not be read, JSON null when it is
// absent, and otherwise the value.
std::optional<Json> reg_read(const std::string& path, const std::string& name, pf::RootKey hive) {
  try {
    const core::RegistryRead r = core::read_registry_tristate(hive, path, name);
    if (r.state == core::ReadState::unreadable) return std::nullopt;
    if (r.state == core::ReadState::absent) return Json(nullptr);
    return registry_json(r.value);
  } catch (...) {
    return std::nullopt;
  }
}

// Folds unreadable and absent into one null; a caller that has to tell them apart needs reg_read.
Json reg(const std::string& path, const std::string& name, pf::RootKey hive) {
  return reg_read(path, name, hive).value_or(Json(nullptr));
}

}  // namespace tavrin::diag::admin_diagnostics
