/*
 * Decides whether this installation and this moment allow an upgrade, then stages an installer in
 * a protected folder and hands over to it. A Transaction goes in order: the constructor makes the
 * folder, stream() gives the file the caller fills, launch_and_ack() verifies it, starts it and
 * polls for its answer, and clean_exit() or cancel() leaves a marker file beside it. These steps
 * share the folder path and the parent's pid and creation ticks. Separately, acquire_lease() and
 * wait_for_setup() work on two named mutexes and judge both through trusted_mutex(). eligibility()
 * and activity_reason() turn an error inside a check into a refusal.
 */
#include "update/update_install.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "core/elevation.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/module.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/winexec.h"
#include "game/game_helpers.h"
#include "game/game_mode.h"
#include "observe/live_process.h"
#include "process/process_catalogs.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"
#include "update/update_release_keys.h"

namespace tavrin::update::update_install {

namespace pf = core::protected_files;
namespace p = platform;

const char* reason_text(Reason reason) {
  switch (reason) {
    case Reason::source_mode:
      return "source_mode";
    case Reason::unconfigured:
      return "unconfigured";
    case Reason::needs_admin:
      return "needs_admin";
    case Reason::not_installed:
      return "not_installed";
    case Reason::game_running:
      return "game_running";
    case Reason::game_unknown:
      return "game_unknown";
    case Reason::busy:
      return "busy";
    case Reason::storage:
      return "storage";
    case Reason::changed:
      return "changed";
    case Reason::installer_start:
      return "installer_start";
    case Reason::cancelled:
      return "cancelled";
    case Reason::installer_handshake:
      return "installer_handshake";
  }
  return "storage";
}

namespace {

void log(core::log_hook::Level level, const std::string& message) {
  core::log_hook::emit(level, "update_install", message);
}

// Wants a drive letter, a colon and a separator: "C:\x" and "c:/x" pass, "C:x" and
// "\\server\share" do not. The cast is needed because std::isalpha is undefined for a negative
// char.
bool absolute_windows_path(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// A path in one spelling: backslashes, no doubled or trailing separator,
// "." and ".." folded, case-folded. "" when it is not absolute.
std::string normalised(std::string_view path) {
  if (!absolute_windows_path(path)) return {};
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part == "..") {
      // The drive stays however many ".." follow: "C:\..\a" becomes "c:\a".
      if (parts.size() > 1) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : path) {
    if (c == '\\' || c == '/') {
      flush();
    } else {
      part += c;
    }
  }
  // The last part may have no separator after it. "C:/Program Files/Tavrin/../Tavrin/" leaves the
  // parts "C:", "Program Files" and "Tavrin", and gives "c:\program files\tavrin".
  flush();
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  // A bare root keeps its separator, since "C:" alone would mean the drive's current folder.
  if (parts.size() == 1) out += '\\';
  return core::text::casefold(out).value_or(std::string());
}

// Compares spelling alone, without asking the file system. The test for empty matters: two paths
// that cannot be normalised both give "" and would otherwise count as equal.
bool same_path(std::string_view a, std::string_view b) {
  std::string na = normalised(a);
  return !na.empty() && na == normalised(b);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\') out += '\\';
  out += name;
  return out;
}

std::string program_files() {
  const std::string& dir = core::winexec::program_files_dir();
  if (dir.empty() || !absolute_windows_path(dir)) throw InstallError(Reason::storage);
  return dir;
}

bool regular_file(std::string_view path) {
  auto attrs = p::files().get_file_attributes(path);
  if (!attrs.ok()) return false;
  return (attrs.value.attributes & (p::file_attr::directory | p::file_attr::reparse_point)) == 0;
}

// Up to `limit` bytes of a file opened as the entry itself (never a link's target).
std::string read_prefix(std::string_view path, std::size_t limit) {
  auto h = p::files().create_file(path, p::file_access::generic_read, p::file_share::read, nullptr,
                                  p::disposition::open_existing, p::file_flag::open_reparse_point);
  if (!h.ok()) throw core::OsError(h.error, std::string(path));
  std::string out(limit, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file, which shows as a read of 0 bytes.
  while (got < limit) {
    auto n = p::files().read_file(h.value, out.data() + got, static_cast<std::uint32_t>(limit - got));
    if (!n.ok()) throw core::OsError(n.error, std::string(path));
    if (n.value == 0) break;
    got += n.value;
  }
  out.resize(got);
  return out;
}

// A new protected file holding `text`, flushed and synced.
void write_new(const std::string& path, std::string_view text) {
  pf::ProtectedFile file = pf::new_protected_file(path);
  if (!text.empty()) file.write(text);
  file.flush_to_disk();
  file.close();
}

std::string ticks_text(const ParentIdentity& parent) {
  return std::to_string(parent.pid) + ":" + std::to_string(parent.create_ticks);
}

// Whether the descriptor of a mutex is one only the trusted owners control:
// a trusted owner, and every allow entry naming a trusted owner.
bool trusted_mutex(const p::SecurityDescriptor& sd) {
  // A refusal here leaves as an exception, not as false, so both callers catch exceptions as well
  // as testing the result.
  pf::assert_descriptor(sd);
  for (const p::Ace& ace : sd.dacl) {
    // Entries of other types are passed over; the question is who is granted access, and one grant
    // to an owner outside the list is enough to fail.
    if (ace.type != p::ace_type::access_allowed) continue;
    if (std::find_if(pf::TRUSTED_OWNERS.begin(), pf::TRUSTED_OWNERS.end(),
                     [&](const char* s) { return ace.sid == s; }) == pf::TRUSTED_OWNERS.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string expected_executable() {
  const std::string& dir = core::winexec::program_files_dir();
  if (dir.empty() || !absolute_windows_path(dir)) return {};
  return join(join(dir, "Tavrin"), "tavrin.exe");
}

std::pair<bool, std::string> eligibility() {
  auto refuse = [](Reason r) { return std::pair<bool, std::string>(false, reason_text(r)); };
  // The first failing test names the reason. assert_protected() reports by throwing, so a badly
  // protected executable ends in the catch as "not_installed", like any other error here.
  try {
    if (!core::paths::is_frozen()) return refuse(Reason::source_mode);
    if (update_release_keys::public_keys().empty()) return refuse(Reason::unconfigured);
    if (!core::is_admin()) return refuse(Reason::needs_admin);
    std::string expected = expected_executable();
    if (expected.empty() || !same_path(core::paths::exe_path(), expected))
      return refuse(Reason::not_installed);
    pf::assert_protected(expected);
    if (!regular_file(expected)) return refuse(Reason::not_installed);
  } catch (const std::exception&) {
    return refuse(Reason::not_installed);
  }
  return {true, std::string()};
}

std::string activity_reason() noexcept {
  try {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    if (engine == nullptr) return reason_text(Reason::game_unknown);
    if (core::OPTIMIZE_LOCK.held()) return reason_text(Reason::busy);
    // Read before the list, so that a change made while the list is copied or the sweep runs shows
    // up in the comparison at the end.
    const std::uint64_t generation = engine->watch_generation();
    const std::vector<std::string> list = engine->game_exe_list();
    std::set<std::string, std::less<>> games;
    for (const std::string& name : list) games.insert(core::text::casefold(name).value_or(name));
    auto game_now = [engine] { return engine->is_game_active() || engine->running_game_count() != 0; };
    if (game_now()) return reason_text(Reason::game_running);

    p::Clock& clock = p::clock();
    const std::int64_t began = clock.monotonic_ns();
    auto snapshot = p::processes().snapshot_processes();
    if (!snapshot.ok() || snapshot.value.empty()) return reason_text(Reason::game_unknown);
    std::size_t count = 0;
    for (const p::ProcessEntry& entry : snapshot.value) {
      // The 16384th process is still examined and the 16385th ends the sweep, as does passing 5 s.
      // A sweep cut short proves nothing about the rest, hence "game_unknown".
      if (++count > SWEEP_MAX_PROCESSES || clock.monotonic_ns() - began > SWEEP_MAX_NS) {
        return reason_text(Reason::game_unknown);
      }
      if (entry.exe_file.empty()) return reason_text(Reason::game_unknown);
      auto folded = core::text::casefold(entry.exe_file);
      if (!folded) return reason_text(Reason::game_unknown);
      const std::string& name = *folded;
      const bool launcher = game::game_helpers::LAUNCHER_EXES.contains(name);
      if (games.contains(name) && !launcher) return reason_text(Reason::game_running);
      // These must be skipped before the open below, because one process that cannot be opened
      // ends the whole sweep. Pids 0 and 4 are the Windows idle and system processes. A protected
      // name that is also on the game list has already been reported above.
      if (entry.pid <= 4 || launcher || process::PROTECTED_PROCESSES.contains(name)) continue;
      auto handle = p::processes().open_process(p::process_query_limited_information, entry.pid);
      if (!handle.ok()) return reason_text(Reason::game_unknown);
      auto image = handle.value.image_name();
      if (!image.ok() || !absolute_windows_path(image.value)) return reason_text(Reason::game_unknown);
      if (game::game_mode::looks_like_game(image.value, entry.exe_file))
        return reason_text(Reason::game_running);
    }
    // The names compared in the loop came from the old list, so a changed list makes the result
    // worthless even when no game was found.
    if (engine->watch_generation() != generation || engine->game_exe_list() != list) {
      return reason_text(Reason::game_unknown);
    }
    // A game started after the snapshot is not in it; the engine is asked once more to narrow that
    // gap.
    if (game_now()) return reason_text(Reason::game_running);
    return {};
  } catch (...) {
    return reason_text(Reason::game_unknown);
  }
}

Transaction::Transaction() {
  const std::string root = program_files();
  const std::string sid = pf::current_sid();
  // 16 random bytes make 32 hex digits. Any other length is refused before a folder is created,
  // since the token names both the folder and the installer.
  token_ = p::random().hex(16);
  if (token_.size() != 32) throw InstallError(Reason::storage);
  // Checked from the top down: Program Files first, then each level is created with protection
  // before the next is placed inside it.
  pf::assert_protected(root);
  std::string level = join(root, UPDATES_FOLDER);
  pf::create_protected_directory(level, sid);
  level = join(level, sid);
  pf::create_protected_directory(level, sid);
  folder_ = join(level, token_);
  pf::create_protected_directory(folder_, sid);
  installer_path_ = join(folder_, "TavrinUpdate-" + token_ + ".exe");
}

pf::ProtectedFile Transaction::stream() const { return pf::new_protected_file(installer_path_); }

void Transaction::verify(const update_manifest::Claims& claims) const {
  try {
    pf::assert_protected(installer_path_);
    auto attrs = p::files().get_file_attributes(installer_path_);
    // The size is compared first, so a file of the wrong length is refused without being hashed.
    // The negative test must precede the cast, which would turn -1 into 18446744073709551615.
    if (!attrs.ok() ||
        (attrs.value.attributes & (p::file_attr::directory | p::file_attr::reparse_point)) != 0 ||
        claims.installer_size < 0 || attrs.value.size != static_cast<std::uint64_t>(claims.installer_size)) {
      throw InstallError(Reason::changed);
    }
    // A comparison of text: check_claims() admits lower-case digits only, so file_hash() has to
    // return lower case too.
    if (pf::file_hash(installer_path_) != claims.installer_sha256) throw InstallError(Reason::changed);
  } catch (const InstallError&) {
    throw;
  } catch (const std::exception&) {
    throw InstallError(Reason::changed);
  }
}

void Transaction::launch_and_ack(const update_manifest::Claims& claims, const Cancelled& cancelled) {
  // Repeated here even if the caller has verified before, so that the check stands as close as
  // possible to the start of the process.
  verify(claims);

  // This process, read through a held handle of its own pid.
  const std::uint32_t pid = p::processes().current_process_id();
  observe::LiveOperations live(
      std::make_shared<observe::WindowsAdapter>(),
      [](const core::Json&, std::string_view) { return std::pair<bool, std::string>(true, {}); });
  const core::Json identity = live.identify(core::Json(pid));
  const std::string name = identity.value("name", std::string());
  const std::string path = identity.value("path", std::string());
  // Confirms that the identity read back describes this very program before its pid and creation
  // time are passed on as the parent's.
  if (core::text::casefold(name).value_or(std::string()) != "tavrin.exe" ||
      !same_path(path, core::paths::exe_path())) {
    throw InstallError(Reason::not_installed);
  }
  parent_.pid = pid;
  // The identity carries the creation time as decimal text.
  const std::string ticks = identity.value("create_ticks", std::string());
  std::uint64_t create_ticks = 0;
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), create_ticks);
  // The whole text must be one non-zero number: "123x" stops before the x, and a value beyond 64
  // bits sets ec.
  if (ticks.empty() || ec != std::errc() || end != ticks.data() + ticks.size() || create_ticks == 0) {
    throw InstallError(Reason::not_installed);
  }
  parent_.create_ticks = create_ticks;

  // Both files must exist before the process starts: the command line names this one as the place
  // for the answer, and the loop below reads it from its first round.
  const std::string ready = join(folder_, "parent-ready.txt");
  write_new(ready, "");
  core::Json release = core::Json::object();
  release["version"] = claims.version;
  release["installer_sha256"] = claims.installer_sha256;
  write_new(join(folder_, "release.json"), release.dump());

  p::ProcessStartInfo info;
  info.application_name = installer_path_;
  const std::array<std::string, 11> switches = {
      "/SILENT",
      "/SP-",
      "/SUPPRESSMSGBOXES",
      "/NORESTART",
      "/NOCLOSEAPPLICATIONS",
      "/NORESTARTAPPLICATIONS",
      "/TAVRINUPDATE",
      "/TAVRINUPDATEPID=" + std::to_string(parent_.pid),
      "/TAVRINUPDATECREATED=" + std::to_string(parent_.create_ticks),
      "/TAVRINUPDATEACK=" + ready,
      "/LOG=" + join(folder_, "installer.log"),
  };
  std::vector<std::string> argv = {installer_path_};
  argv.insert(argv.end(), switches.begin(), switches.end());
  info.command_line = p::build_command_line(argv);
  info.environment = core::winexec::pinned_child_env();
  info.creation_flags = p::detached_process | p::create_new_process_group;
  info.current_directory = folder_;
  auto started = p::processes().create_process(info);
  if (!started.ok()) throw InstallError(Reason::installer_start);
  // Set before anything else can throw, so that discard() leaves the folder alone even when the
  // handshake then fails.
  launched_ = true;
  p::ProcessHandle child = std::move(started.value.process);

  const std::string expected = "TAVRIN-UPDATE-READY:" + ticks_text(parent_);
  p::Clock& clock = p::clock();
  const std::int64_t began = clock.monotonic_ns();
  // The product is 45,000,000,000 ns, too large for a 32-bit int, hence the widening before the
  // multiplication.
  while (clock.monotonic_ns() - began < std::int64_t{HANDSHAKE_TIMEOUT_S} * 1'000'000'000) {
    if (cancelled && cancelled()) {
      // The setup program is already running and is not killed here; the marker file tells it to
      // stop, so it is written before the exception leaves.
      cancel();
      throw InstallError(Reason::cancelled);
    }
    pf::assert_protected(ready);
    // One byte more than expected is read, so a longer file does not match on its prefix. An empty
    // or half-written file just means another round.
    if (read_prefix(ready, expected.size() + 1) == expected) return;
    // Tested after the read, so an answer already in the file counts even if the process has ended
    // since. An ended process without one stops the wait early.
    if (child.wait(0) == p::ProcessHandle::wait_object_0) break;
    clock.sleep_ns(ACK_POLL_NS);
  }
  cancel();
  throw InstallError(Reason::installer_handshake);
}

// Needs the identity launch_and_ack() stored; before that the text would end in "0:0". Unlike
// cancel(), it does not excuse a file that already exists.
void Transaction::clean_exit() {
  write_new(join(folder_, "parent-clean.txt"), "TAVRIN-UPDATE-CLEAN:" + ticks_text(parent_));
}

// May run twice, once inside launch_and_ack() and once from the caller, which is why an existing
// file is accepted. Other errors still reach the caller.
void Transaction::cancel() {
  try {
    write_new(join(folder_, "cancel.txt"), "CANCEL");
  } catch (const core::OsError& e) {
    if (!e.already_exists()) throw;
  }
}

void Transaction::discard() noexcept {
  // After a launch the setup program runs from this folder and writes its log there.
  if (launched_) return;
  (void)p::files().delete_file(installer_path_);
  (void)p::files().remove_directory(folder_);  // refused while anything is left in it
}

p::KernelHandle acquire_lease() {
  auto sd = p::sddl_to_security_descriptor(PRIVATE_SDDL);
  if (!sd.ok()) throw core::OsError(sd.error, LEASE_NAME);
  p::CreatedObject created = p::kernel_objects().create_mutex(&sd.value, false, LEASE_NAME);
  if (!created.ok()) throw core::OsError(created.error, LEASE_NAME);
  p::KernelHandle handle = std::move(created.handle);
  try {
    // Creating a named mutex opens the existing one if there is one, and then the descriptor
    // passed in has no effect. The actual descriptor is therefore read back and judged before the
    // lock is taken.
    auto read = p::kernel_objects().get_security_info(
        handle, p::security_info::owner | p::security_info::group | p::security_info::dacl);
    if (!read.ok() || !trusted_mutex(read.value)) throw InstallError(Reason::busy);
    p::KernelWait wait = p::kernel_objects().wait_for_single_object(handle, 0);
    // An abandoned mutex means its last holder ended without releasing it; Windows still gives
    // ownership to this thread. Ownership belongs to the thread, so release_lease() must be called
    // on the same one.
    if (wait.result == p::kobj::wait_object_0 || wait.result == p::kobj::wait_abandoned) return handle;
    if (wait.result == p::kobj::wait_timeout) {
      (void)handle.close();
      return {};
    }
    // Caught just below, where the handle is closed before the exception goes on.
    throw InstallError(Reason::busy);
  } catch (const InstallError&) {
    (void)handle.close();
    throw;
  } catch (const std::exception&) {
    (void)handle.close();
    throw InstallError(Reason::busy);
  }
}

void release_lease(p::KernelHandle& handle) {
  if (!handle.valid()) return;
  // The result is kept until the handle is closed, so a failed release does not leak it.
  const p::WinError released = p::kernel_objects().release_mutex(handle);
  (void)handle.close();
  if (released != p::err::success) throw core::OsError(released, LEASE_NAME);
}

bool wait_for_setup(int timeout_s) noexcept {
  try {
    p::Clock& clock = p::clock();
    const std::int64_t began = clock.monotonic_ns();
    // With a time-out of 0 or less the mutex is not looked at and the answer is false.
    while (clock.monotonic_ns() - began < std::int64_t{timeout_s} * 1'000'000'000) {
      // Opened anew and closed again each round: a handle kept open would itself keep the mutex in
      // existence, and the wait could not end. read_control is what allows its descriptor to be
      // read.
      auto opened =
          p::kernel_objects().open_mutex(p::kobj::synchronize | p::kobj::read_control, SETUP_MUTEX_NAME);
      // A missing mutex gives true; any other failure, such as denied access, gives false because
      // the mutex may well exist.
      if (!opened.ok()) return p::err::not_found(opened.error);
      bool trusted = false;
      auto read = p::kernel_objects().get_security_info(opened.value,
                                                        p::security_info::owner | p::security_info::dacl);
      try {
        trusted = read.ok() && trusted_mutex(read.value);
      } catch (const std::exception&) {
        trusted = false;
      }
      (void)opened.value.close();
      if (!trusted) {
        // Anyone who may create objects in the global namespace could make a
        // lock of that name; only one the setup program's trusted owners
        // control holds the start back.
        log(core::log_hook::Level::warning, UNTRUSTED_SETUP_LOCK);
        return true;
      }
      clock.sleep_ns(SETUP_POLL_NS);
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::update::update_install
