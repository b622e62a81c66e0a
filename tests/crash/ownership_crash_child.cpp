// The process the ownership crash test kills: pauses simulated processes and
// changes their priority and affinity through the coordinator, undoes part of
// it, and kills itself with SIGKILL at a chosen step: after any write of a
// receipt file and before or after any native call.
//
//   ownership_crash_child change <sim root> <seed> <kill step> <pid>...
//   ownership_crash_child recover <sim root> <kill step> [confirm]
//   ownership_crash_child pause <sim root> <kill step> <owner> <pid>
//
// `recover` is the start-up recovery of a fresh program: applied receipts of
// an ended run are undone, uncertain ones kept; with `confirm` every receipt
// it lists is acted on as a user's confirmation would.
//
// `pause` is one owned pause as the program makes it (process control's
// admitted pause, for the user's benchmark pause or game mode's pause of a
// background app), killed at a step of it: after a receipt write, or just
// before or after the native suspend. It leaves its pause in place.
//
// A kill step of 0 runs to the end. Prints "steps <n>" when it finishes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/change_owner.h"
#include "core/runtime_lease.h"
#include "observe/live_process.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "process/process_ownership.h"
#include "process/suspend_store.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace po = tavrin::process::process_ownership;
namespace ss = tavrin::process::suspend_store;
namespace obs = tavrin::observe;
using tavrin::core::Json;

namespace {

long g_step = 0;
long g_kill = 0;

void step() {
  ++g_step;
  if (g_kill != 0 && g_step == g_kill) std::raise(SIGKILL);
}

po::NativeCall counted(po::NativeCall call) {
  return [call](const Json& receipt) {
    step();
    po::NativeResult r = call(receipt);
    step();
    return r;
  };
}

po::WriteSetting counted(po::WriteSetting write) {
  return [write](const Json& receipt, const Json& value) {
    step();
    po::NativeResult r = write(receipt, value);
    step();
    return r;
  };
}

int change(std::uint64_t seed, const std::vector<std::uint32_t>& pids, const obs::LiveOperations& ops) {
  std::mt19937_64 rng(seed * 2654435761u + 17);
  const Json origin = po::own_origin(ops);
  const auto suspend = counted(po::live_suspend(ops));
  const auto resume = counted(po::live_resume(ops));
  const auto write = counted(po::live_write(ops));
  const auto read = po::live_read(ops);
  const auto state = po::live_identity_state(ops);
  std::vector<std::string> made;
  std::vector<std::string> settings;
  for (std::uint32_t pid : pids) {
    const Json id = ops.identify(Json(pid));
    const unsigned pick = 1 + static_cast<unsigned>(rng() % 7);  // a non-empty set of the three changes
    if (pick & 1) {
      auto r =
          po::COORDINATOR.pause(id, rng() % 2 ? "game_mode" : "benchmark_pause", suspend, resume, origin);
      if (r.operation_id) made.push_back(*r.operation_id);
    }
    if (pick & 2) {
      auto r = po::COORDINATOR.change_setting(id, "priority", rng() % 2 ? 64 : 16384, read, write, origin);
      if (r.operation_id) settings.push_back(*r.operation_id);
    }
    if (pick & 4) {
      auto r =
          po::COORDINATOR.change_setting(id, "affinity", Json::array({0}), read, write, origin, "probalance");
      if (r.operation_id) settings.push_back(*r.operation_id);
    }
  }
  // Part of it is undone by the run itself, so kills land in undos too.
  for (const std::string& id : made)
    if (rng() % 2) po::COORDINATOR.resume(id, state, resume);
  for (const std::string& id : settings)
    if (rng() % 2) po::COORDINATOR.restore_setting(id, state, read, write);
  return 0;
}

int recover(bool confirm, const obs::LiveOperations& ops) {
  const auto resume = counted(po::live_resume(ops));
  const auto write = counted(po::live_write(ops));
  const auto read = po::live_read(ops);
  const auto state = po::live_identity_state(ops);
  std::set<std::string> all;
  if (confirm) {
    for (const Json& row : po::COORDINATOR.pending().pending)
      all.insert(row["recovery_id"].get<std::string>());
    for (const Json& row : po::COORDINATOR.settings_pending().pending)
      all.insert(row["recovery_id"].get<std::string>());
  }
  po::RecoveryAnswer a = po::COORDINATOR.recover(state, resume, all);
  po::RecoveryAnswer b = po::COORDINATOR.recover_settings(state, read, write, all);
  for (const auto* answer : {&a, &b})
    for (const po::OwnershipResult& r : answer->results)
      std::printf("%s %s %s\n", r.operation_id.value_or("-").c_str(),
                  std::string(po::to_string(r.state)).c_str(), r.reason.c_str());
  return a.ok && b.ok ? 0 : 3;
}

// One owned pause of `pid` for `owner`, with the steps of its native suspend counted.
int pause_one(const std::string& owner, std::uint32_t pid) {
  namespace cj = tavrin::core::change_journal;
  namespace pc = tavrin::process::process_control;
  cj::set_receipt_resource_hook([](const std::string& name, cj::ReceiptMap& receipts) {
    if (name != "process_ownership" || !receipts.count("suspension")) return;
    cj::ReceiptStepFn& apply = receipts["suspension"].change.apply;
    apply = [inner = apply](cj::ReceiptCall& call) {
      step();
      cj::ReceiptStep s = inner ? inner(call) : cj::ReceiptStep::next();
      step();
      return s;
    };
  });
  const Json metadata = {{"session_id", owner == "game_mode" ? "game-session" : "dashboard-session"}};
  const Json identity = pc::operations().identify(Json(pid));
  const po::OwnershipResult r = pc::pause_owned(identity, owner, metadata);
  std::printf("paused %s %s\n", r.ok ? "yes" : "no", r.reason.c_str());
  return r.ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: ownership_crash_child change <root> <seed> <kill> <pid>... | recover <root> <kill> "
                 "[confirm]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::string error;
  auto platform = tavrin::platform::sim::make_platform({argv[2]}, &error);
  if (!platform) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 2;
  }
  tavrin::platform::install(std::move(platform));
  if (!tavrin::core::protected_files::acquire_runtime_lease(5000)) {
    std::fprintf(stderr, "the runtime lease is held elsewhere\n");
    return 2;
  }
  ss::set_write_observer([](const std::string&) { step(); });
  obs::LiveOperations ops(std::make_shared<obs::WindowsAdapter>(), [](const Json&, std::string_view) {
    return std::pair<bool, std::string>(true, "");
  });
  int rc = 2;
  try {
    if (mode == "change" && argc >= 6) {
      g_kill = std::strtol(argv[4], nullptr, 10);
      std::vector<std::uint32_t> pids;
      for (int i = 5; i < argc; ++i)
        pids.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
      rc = change(std::strtoull(argv[3], nullptr, 10), pids, ops);
    } else if (mode == "pause" && argc == 6) {
      g_kill = std::strtol(argv[3], nullptr, 10);
      rc = pause_one(argv[4], static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)));
    } else if (mode == "recover" && (argc == 4 || argc == 5)) {
      g_kill = std::strtol(argv[3], nullptr, 10);
      rc = recover(argc == 5 && std::string(argv[4]) == "confirm", ops);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    rc = 4;
  }
  std::printf("steps %ld\n", g_step);
  return rc;
}
