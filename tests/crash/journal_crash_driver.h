// The whole-process crash check of the change journal, for one seed:
// 1. a fresh sim machine gets the batch's stock values;
// 2. a child process applies the seed's batch and is killed (SIGKILL) at a
//    random step; for odd seeds a second child is killed part-way through a
//    restore;
// 3. after every kill, each setting that differs from stock must have its
//    receipt: a row whose prior is the stock value;
// 4. a fresh process restores; the machine must equal the stock state and the
//    record must be empty.
// Header-only so that the unit test and the soak program in bench/ share it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "journal_crash_batch.h"
#include "support/registry_dump.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/sim.h"

extern char** environ;

namespace tavrin::crash {

// Runs the child and answers its wait status (-1 when it could not start).
// `quiet`: the child's own output goes to /dev/null (a soak of thousands of
// seeds reports only its verdict).
inline int run_child(const std::string& child, const std::vector<std::string>& args, bool quiet = false) {
  std::vector<std::string> all = {child};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const int spawned = posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

inline bool exited(int status, int code) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}
inline bool killed(int status) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// A platform on `root` for this process, as a new process would see the machine.
class MachineView {
 public:
  explicit MachineView(const std::string& root) {
    std::string error;
    auto p = platform::sim::make_platform({root}, &error);
    if (!p) throw std::runtime_error("sim: " + error);
    previous_ = platform::install(std::move(p));
  }
  ~MachineView() { platform::install(std::move(previous_)); }
  MachineView(const MachineView&) = delete;
  MachineView& operator=(const MachineView&) = delete;

 private:
  std::unique_ptr<platform::Platform> previous_;
};

using State = std::map<std::string, std::optional<core::Json>>;

inline State read_state() {
  State s;
  for (auto& [key, r] : resources()) s[key] = r.read();
  return s;
}

inline std::string show(const std::optional<core::Json>& v) { return v ? v->dump() : "<unreadable>"; }

// Every setting of `now` that differs from stock has a row of `owner` whose
// prior is the stock value.
inline bool receipts_complete(const State& stock, const State& now, const std::string& owner,
                              std::string& why) {
  const core::Json entries = cj::Journal(owner).load()["entries"];
  for (const auto& [key, value] : now) {
    const auto& was = stock.at(key);
    if (value && was && cj::values_equal(*value, *was)) continue;
    if (!entries.contains(key)) {
      why = "receipt lost for " + key + ": stock " + show(was) + ", now " + show(value);
      return false;
    }
    if (!was || !cj::values_equal(entries[key]["prior"], *was)) {
      why = "wrong prior for " + key + ": " + entries[key]["prior"].dump() + ", stock " + show(was);
      return false;
    }
  }
  return true;
}

inline bool receipts_complete(const State& stock, std::string& why) {
  return receipts_complete(stock, read_state(), OWNER, why);
}

// A machine folder of its own for one seed, removed when the seed is done.
struct SeedRoot {
  std::string path;
  SeedRoot(const std::string& prefix, std::uint64_t seed)
      : path((std::filesystem::temp_directory_path() /
              (prefix + std::to_string(::getpid()) + "-" + std::to_string(seed)))
                 .string()) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~SeedRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  SeedRoot(const SeedRoot&) = delete;
  SeedRoot& operator=(const SeedRoot&) = delete;
};

// One seed, killed at a random step or at `kill_at`; false with `why` set on
// the first broken promise. The registry as a whole must come back to stock.
// `kill_at` is a step, or "k<n>": just after the n-th key a create call made
// (inside a verified write, before its value was set). Without one, every
// fourth seed dies so inside its first write that makes a key.
inline bool run_seed(const std::string& child, std::uint64_t seed, std::string& why,
                     std::optional<std::string> kill_at, bool quiet = false) {
  const SeedRoot seed_root("tavrin-crash-", seed);
  const std::string& root = seed_root.path;
  std::mt19937_64 rng(seed * 7919 + 1);
  const std::size_t changes = batch(seed).size();
  const long kill_step = 1 + static_cast<long>(rng() % (4 * changes + 2));
  const std::string kill_apply = kill_at ? *kill_at : seed % 4 == 2 ? "k1" : std::to_string(kill_step);
  const long kill_restore = 1 + static_cast<long>(rng() % 40);
  auto fail = [&](const std::string& what) {
    std::ostringstream o;
    o << "seed " << seed << " (kill at apply step " << kill_apply << "): " << what;
    why = o.str();
    return false;
  };

  State stock;
  core::Json stock_registry;
  {
    MachineView view(root);
    platform::sim::RegistryControl regs(root);
    regs.poke(reg::hklm, HKLM_KEY, "Dword", reg::dword_value(1));
    regs.poke(reg::hklm, HKLM_KEY, "Text", reg::sz_value("a"));
    regs.poke(reg::hklm, HKLM_KEY, "Bytes", reg::binary_value({0, 1, 2, 255}));
    platform::sim::ServicesControl svcs(root);
    for (const char* name : {"SysMain", "Fax", "Spooler"}) svcs.set_delays(name, 0, 0);
    stock = read_state();
    stock_registry = testing::dump_registry();
  }
  const int applied = run_child(child, {"apply", root, std::to_string(seed), kill_apply}, quiet);
  if (!exited(applied, 0) && !killed(applied))
    return fail("apply child ended with status " + std::to_string(applied));
  {
    MachineView view(root);
    if (!receipts_complete(stock, why)) return fail(why);
  }
  if (!kill_at && seed % 2 == 1) {
    const int r = run_child(child, {"restore", root, std::to_string(kill_restore)}, quiet);
    if (!exited(r, 0) && !killed(r))
      return fail("interrupted restore ended with status " + std::to_string(r));
    MachineView view(root);
    if (!receipts_complete(stock, why)) return fail("after an interrupted restore: " + why);
  }
  const int restored = run_child(child, {"restore", root, "0"}, quiet);
  if (!exited(restored, 0)) return fail("restore child ended with status " + std::to_string(restored));
  MachineView view(root);
  const State now = read_state();
  for (const auto& [key, value] : now) {
    const auto& was = stock.at(key);
    if (!value || !was || !cj::values_equal(*value, *was))
      return fail(key + " is " + show(value) + " after the restore, stock " + show(was));
  }
  platform::sim::RegistryControl regs(root);
  if (regs.key_exists(reg::hklm, "SOFTWARE\\TavrinCrash\\Created"))
    return fail("the created key was left behind");
  if (testing::dump_registry() != stock_registry) return fail("the registry is not stock after the restore");
  if (!cj::Journal(OWNER).load()["entries"].empty()) return fail("the record is not empty after the restore");
  return true;
}

inline bool run_seed(const std::string& child, std::uint64_t seed, std::string& why,
                     std::optional<long> kill_at = std::nullopt, bool quiet = false) {
  return run_seed(child, seed, why,
                  kill_at ? std::optional<std::string>(std::to_string(*kill_at)) : std::nullopt, quiet);
}

}  // namespace tavrin::crash
