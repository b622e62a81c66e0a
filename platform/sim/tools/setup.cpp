// The stand-in of the product's setup program, started from the staged
// installer "TavrinUpdate-<token>.exe" with the updater's switches. It takes
// and holds Setup's lock Global\TavrinUpdateInstall, writes the
// acknowledgement "TAVRIN-UPDATE-READY:<pid>:<create ticks>" into the file
// /TAVRINUPDATEACK= names, and then waits: cancel.txt beside that file makes
// it stand down at once; otherwise, once the program that started it has
// ended (or sim control says so), it installs only when parent-clean.txt
// holds "TAVRIN-UPDATE-CLEAN:<pid>:<create ticks>" exactly, exchanging the
// installed program file for the release's. Its log goes to the /LOG= file;
// what it did is recorded on the root (setup_control). Faults by control: no
// acknowledgement, one with a line end or another pid, an exit before
// acknowledging, a hang.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup_state.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/sim.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

namespace sc = setup_control;

constexpr const char* kSetupLock = "Global\\TavrinUpdateInstall";
constexpr const char* kPrivateSddl = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Inno Setup's exit codes: 1 it could not start, 5 called off during the install, 4 a fatal error.
constexpr int kExitRefused = 1;
constexpr int kExitFailed = 4;
constexpr int kExitCancelled = 5;
// How often, in real time, it looks at the folder and the parent.
constexpr auto kSetupLookEvery = std::chrono::milliseconds(50);
// How long, in real time, it waits for the program to end or call it off.
constexpr auto kSetupParentWait = std::chrono::minutes(10);

struct Switches {
  std::uint32_t pid = 0;
  std::uint64_t ticks = 0;
  std::string ack;
  std::string log;
  std::string folder;  // the acknowledgement file's folder
};

// A decimal whole number without sign.
template <typename T>
bool setup_decimal(const std::string& s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = static_cast<T>(v * 10 + static_cast<T>(c - '0'));
  }
  out = v;
  return true;
}

// The value of `arg` when it is `/NAME=value` (the name case-insensitive).
std::optional<std::string> setup_valued(const std::string& arg, const std::string& name) {
  if (arg.size() <= name.size() || lower(arg.substr(0, name.size())) != lower(name)) return std::nullopt;
  return arg.substr(name.size());
}

// Exactly the updater's switches in their order.
std::optional<Switches> setup_switches(const std::vector<std::string>& a) {
  static const char* const fixed[] = {
      "SILENT",      "SP-", "SUPPRESSMSGBOXES", "NORESTART", "NOCLOSEAPPLICATIONS", "NORESTARTAPPLICATIONS",
      "TAVRINUPDATE"};
  if (a.size() != 11) return std::nullopt;
  for (int i = 0; i < 7; ++i)
    if (!is_option(a[i], fixed[i]) || a[i][0] != '/') return std::nullopt;
  Switches s;
  auto pid = setup_valued(a[7], "/TAVRINUPDATEPID=");
  auto ticks = setup_valued(a[8], "/TAVRINUPDATECREATED=");
  auto ack = setup_valued(a[9], "/TAVRINUPDATEACK=");
  auto log = setup_valued(a[10], "/LOG=");
  if (!pid || !ticks || !ack || !log || !setup_decimal(*pid, s.pid) || !setup_decimal(*ticks, s.ticks) ||
      s.pid == 0)
    return std::nullopt;
  s.ack = *ack;
  s.log = *log;
  const std::size_t cut = s.ack.rfind('\\');
  if (cut == std::string::npos || cut == 0) return std::nullopt;
  s.folder = s.ack.substr(0, cut);
  return s;
}

bool setup_file_exists(const std::string& path) { return platform::files().get_file_attributes(path).ok(); }

// Up to `limit` bytes of a file; nothing when it cannot be opened.
std::optional<std::string> setup_read(const std::string& path, std::size_t limit) {
  auto h =
      platform::files().create_file(path, file_access::generic_read, file_share::read | file_share::write,
                                    nullptr, disposition::open_existing, 0);
  if (!h.ok()) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    auto n = platform::files().read_file(h.value, out.data() + got, static_cast<std::uint32_t>(limit - got));
    if (!n.ok() || n.value == 0) break;
    got += n.value;
  }
  out.resize(got);
  return out;
}

// Writes `text` into a file, replacing what it held (`open`: the file must exist).
bool setup_write(const std::string& path, const std::string& text, std::uint32_t how) {
  auto h = platform::files().create_file(path, file_access::generic_write, file_share::read, nullptr, how,
                                         file_attr::normal);
  if (!h.ok()) return false;
  if (how == disposition::open_existing && platform::files().set_end_of_file(h.value) != err::success)
    return false;
  auto n = platform::files().write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size()));
  return n.ok() && n.value == text.size() && platform::files().flush_file_buffers(h.value) == err::success;
}

// Whether the process `pid` created at `ticks` has ended (an id that names no
// process, or a later one, is no longer it).
bool setup_parent_ended(std::uint32_t pid, std::uint64_t ticks) {
  auto h = platform::processes().open_process(process_query_limited_information | process_synchronize, pid);
  if (!h.ok()) return h.error == err::invalid_parameter;
  auto times = h.value.times();
  if (times.ok() && times.value.creation != ticks) return true;
  return h.value.wait(0) == ProcessHandle::wait_object_0;
}

class SetupRun {
 public:
  SetupRun(const SimContext& ctx, Switches s) : ctx_(ctx), s_(std::move(s)) {}

  int run() {
    const SetupSettings settings = load_setup_settings(ctx_);
    note("Setup started by process " + std::to_string(s_.pid) + ".");
    if (settings.fault == sc::Fault::exit_before_ack)
      return end("exited", kExitRefused, "Setup ended early.");
    if (!take_lock(settings.lock)) return end("refused", kExitRefused, "Another Setup is running.");
    const auto release = read_release();
    if (!release) return end("refused", kExitRefused, "release.json could not be read.");
    while (settings.fault == sc::Fault::hang) std::this_thread::sleep_for(std::chrono::hours(1));

    if (settings.fault != sc::Fault::no_ack) {
      const std::uint32_t pid = settings.fault == sc::Fault::ack_other_pid ? s_.pid + 4 : s_.pid;
      std::string text = "TAVRIN-UPDATE-READY:" + std::to_string(pid) + ":" + std::to_string(s_.ticks);
      if (settings.fault == sc::Fault::ack_line_end) text += kCrLf;
      // The program reads the file as it polls (sharing it for reading only), so
      // an open may meet its read and is tried again for a while.
      bool written = false;
      for (int i = 0; i < 250 && !(written = setup_write(s_.ack, text, disposition::open_existing)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!written) return end("refused", kExitRefused, "The acknowledgement could not be written.");
      note("Acknowledged the hand-over.");
    }

    const std::string clean =
        "TAVRIN-UPDATE-CLEAN:" + std::to_string(s_.pid) + ":" + std::to_string(s_.ticks);
    const auto until = std::chrono::steady_clock::now() + kSetupParentWait;
    for (bool ended = false;; std::this_thread::sleep_for(kSetupLookEvery)) {
      if (setup_file_exists(s_.folder + "\\cancel.txt"))
        return end("stood_down", kExitCancelled, "The update was called off; nothing was installed.");
      if (!ended) ended = setup_parent_ended(s_.pid, s_.ticks) || setup_parent_reported_ended(ctx_);
      if (ended) {
        if (setup_read(s_.folder + "\\parent-clean.txt", clean.size() + 1) != clean)
          return end("refused", kExitRefused,
                     "Tavrin ended without its clean-exit receipt; nothing was installed.");
        break;
      }
      if (std::chrono::steady_clock::now() >= until)
        return end("timed_out", kExitRefused, "Tavrin did not close; nothing was installed.");
    }
    return install();
  }

 private:
  bool take_lock(sc::LockDescriptor which) {
    std::optional<SecurityDescriptor> sd;
    if (which == sc::LockDescriptor::private_sddl) {
      auto parsed = sddl_to_security_descriptor(kPrivateSddl);
      if (!parsed.ok()) return false;
      sd = parsed.value;
    }
    CreatedObject created = platform::kernel_objects().create_mutex(sd ? &*sd : nullptr, true, kSetupLock);
    if (!created.ok() || created.existed()) return false;
    lock_ = std::move(created.handle);
    return true;
  }

  std::optional<nlohmann::json> read_release() {
    auto text = setup_read(s_.folder + "\\release.json", 4096);
    if (!text) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string() ||
        !doc.contains("installer_sha256") || !doc["installer_sha256"].is_string())
      return std::nullopt;
    record_.version = doc["version"].get<std::string>();
    record_.installer_sha256 = doc["installer_sha256"].get<std::string>();
    return doc;
  }

  // The release's program file in place of the installed one, through a new
  // file beside it and a rename over it.
  int install() {
    auto dir = platform::known_folders().get_known_folder_path(folder_id::program_files, 0, nullptr);
    if (!dir.ok()) return end("failed", kExitFailed, "Program Files could not be found.");
    const std::string program = dir.value + "\\Tavrin\\tavrin.exe";
    const std::string fresh = program + ".new";
    if (!setup_write(fresh, sc::installed_program_bytes(record_.version), disposition::create_always) ||
        platform::files().move_file_ex(fresh, program, move_flag::replace_existing) != err::success)
      return end("failed", kExitFailed, "The program files could not be exchanged.");
    record_.program = program;
    return end("installed", 0, "Installed Tavrin " + record_.version + ".");
  }

  void note(const std::string& line) { log_ += line + kCrLf; }

  int end(const char* outcome, int code, const std::string& line) {
    note(line);
    (void)setup_write(s_.log, log_, disposition::create_always);
    record_.outcome = outcome;
    record_.exit_code = code;
    record_setup_run(ctx_, record_);
    return code;
  }

  const SimContext& ctx_;
  Switches s_;
  KernelHandle lock_;
  sc::Run record_;
  std::string log_;
};

}  // namespace

bool is_setup_program(const std::string& tool) { return tool.rfind("tavrinupdate-", 0) == 0; }

int setup(Invocation& inv) {
  std::optional<Switches> s = setup_switches(inv.args);
  if (!s) {
    record_setup_run(inv.ctx, {"refused", "", "", "", kExitRefused});
    inv.err = "Setup: the command line is not the updater's.\r\n";
    return kExitRefused;
  }
  std::string error;
  platform::install(make_platform({inv.ctx.root, inv.ctx.profile_name}, &error));
  if (!platform::installed()) {
    inv.err = "Setup: " + error + "\r\n";
    return kExitRefused;
  }
  return SetupRun(inv.ctx, std::move(*s)).run();
}

}  // namespace tavrin::platform::sim::tools
