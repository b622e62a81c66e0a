// The GPU module against the simulated PC: the apply lines and the journal
// rows they leave, the exact restore, the refusals and failures one write at
// a time, restores by operation, and the status over the adapter inventory.
#include "gpu/gpu_module.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/elevation.h"
#include "observe/gpu_inventory.h"
#include "optimize/all_modules.h"
#include "support/sim_fixture.h"
#include "support/step_lines.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::gpu::gpu_module {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
namespace cj = tavrin::core::change_journal;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
constexpr pf::RootKey kHkcu = pf::RootKey::current_user;

// These are whole report lines with their status tags. The tests compare them exactly and in
// order, so a change of wording in the module has to be repeated here.
const std::string kHags = "[OK] Hardware-Accelerated GPU Scheduling (needs reboot)";
const std::string kFullscreen = "[OK] Fullscreen Optimizations Disabled";
const std::string kPresentMon =
    "[INFO]  PresentMon is bundled with Tavrin for permitted frame-time measurements";
const std::string kPreempt = "[OK] GPU Preemption Disabled (performance effect requires measurement)";
const std::string kTexture =
    "[INFO]  Texture filtering: set 'High Performance' in NVIDIA Control Panel / AMD Radeon Software";

using testing::lines_of;

// Limits a fault to one operation on one registry value, so a test can break a single step while
// the steps around it go on working.
sim::RegFault fault(sim::RegFaultOp op, pf::RootKey root, const std::string& path, const std::string& name) {
  sim::RegFault f;
  f.op = op;
  f.root = root;
  f.path = path;
  f.value = name;
  return f;
}

// The GPU inventory keeps its state outside the fixture and is reset on both sides of each test;
// otherwise one simulated PC's adapters could show up in the next. Derived fixtures override
// profile() to run on another PC.
class GpuModule : public testing::SimTest {
 protected:
  std::string profile() const override { return "base"; }
  void SetUp() override {
    SimTest::SetUp();
    observe::gpu_inventory::reset_for_testing();
  }
  void TearDown() override {
    observe::gpu_inventory::reset_for_testing();
    SimTest::TearDown();
  }
  // Each call makes a new control object over the same simulated PC, so values and faults set
  // through one are seen by the next and by the module.
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> hags() { return reg().peek(kHklm, kGraphicsDrivers, "HwSchMode"); }
  std::optional<pf::RegValue> honor() {
    return reg().peek(kHkcu, kGameConfigStore, "GameDVR_HonorUserFSEBehaviorMode");
  }
  std::optional<pf::RegValue> fse() { return reg().peek(kHkcu, kGameConfigStore, "GameDVR_FSEBehaviorMode"); }
  std::optional<pf::RegValue> preempt() { return reg().peek(kHklm, kScheduler, "EnablePreemption"); }
  // Lists the keys of the rows now in the journal, in stored order. This is not the order of the
  // steps: fullscreen_user comes before hags although the scheduling line comes first in the
  // report.
  std::vector<std::string> recorded() {
    std::vector<std::string> keys;
    const Json doc = owner().journal(false).load();
    for (auto it = doc["entries"].begin(); it != doc["entries"].end(); ++it) keys.push_back(it.key());
    return keys;
  }
  GPUModule module;
};

TEST_F(GpuModule, AppliesTheThreeGroupsAndRestoresTheStockValues) {
  EXPECT_EQ(hags(), preg::dword_value(1));
  EXPECT_EQ(fse(), preg::dword_value(2));
  EXPECT_EQ(honor(), preg::dword_value(0));
  EXPECT_FALSE(preempt());

  // Empty settings switch on the three groups by default, while the texture filtering advice stays
  // off and its line is absent.
  core::StepReport r = module.apply(Json::object());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(lines_of(r.message), (std::vector<std::string>{kHags, kFullscreen, kPresentMon, kPreempt}));
  EXPECT_EQ(hags(), preg::dword_value(2));
  EXPECT_EQ(honor(), preg::dword_value(1));
  EXPECT_EQ(preempt(), preg::dword_value(0));
  // The stock fullscreen mode already stood at 2: nothing recorded for it.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"fullscreen_user", "hags", "preemption"}));

  // Without an operation the restore covers the whole journal. The preemption value did not exist
  // before, so it is deleted rather than written back with some default, and the finished rows
  // leave the journal.
  core::StepReport back = module.restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(hags(), preg::dword_value(1));
  EXPECT_EQ(honor(), preg::dword_value(0));
  EXPECT_EQ(fse(), preg::dword_value(2));
  EXPECT_FALSE(preempt());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(GpuModule, EachStepAnswersForItself) {
  struct Case {
    const char* name;
    Json settings;
    std::function<void(sim::RegistryControl&)> arrange;
    bool ok;
    std::vector<std::string> lines;
    std::vector<std::string> recorded;
  };
  // The cases share one simulated PC and run in order. A false, a zero and an empty string all
  // switch a step off, and 1 switches one on. In the third case the value already stands at its
  // target, so the step reports success but records nothing.
  const std::vector<Case> cases = {
      {"every flag off",
       Json{{"hags", false}, {"no_fullscreen_opt", 0}, {"disable_gpu_preempt", ""}},
       {},
       true,
       {kPresentMon},
       {}},
      {"texture filtering advice",
       Json{{"hags", false},
            {"no_fullscreen_opt", false},
            {"disable_gpu_preempt", false},
            {"texture_filter", 1}},
       {},
       true,
       {kTexture, kPresentMon},
       {}},
      {"scheduling already on",
       Json{{"no_fullscreen_opt", false}, {"disable_gpu_preempt", false}},
       [](sim::RegistryControl& r) { r.poke(kHklm, kGraphicsDrivers, "HwSchMode", preg::dword_value(2)); },
       true,
       {kHags, kPresentMon},
       {}},
      {"unreadable preemption",
       Json{{"hags", false}, {"no_fullscreen_opt", false}},
       [](sim::RegistryControl& r) {
         // The original value is read before the write. When that read fails the step is refused,
         // because there would be nothing to restore from, and so no row is recorded.
         r.inject(fault(sim::RegFaultOp::query, kHklm, kScheduler, "EnablePreemption"));
       },
       false,
       {kPresentMon,
        "[FAILED] GPU Preemption Disabled (performance effect requires measurement) \u2014 [FAILED] Original "
        "state could not be read"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RegistryControl r = reg();
    // Faults are cleared between cases, but registry values are not, so a new case has to arrange
    // the values it depends on.
    r.clear_faults();
    if (c.arrange) c.arrange(r);
    core::StepReport rep = module.apply(c.settings);
    EXPECT_EQ(rep.ok, c.ok) << rep.message;
    EXPECT_EQ(lines_of(rep.message), c.lines);
    EXPECT_EQ(recorded(), c.recorded);
  }
}

TEST_F(GpuModule, AFailedFirstFullscreenWriteNamesItsOwnReason) {
  // The stock value is already the target, 2, and would need no write. Setting it to 0 makes the
  // step write, so that the fault on the next line is reached.
  reg().poke(kHkcu, kGameConfigStore, "GameDVR_FSEBehaviorMode", preg::dword_value(0));
  reg().inject(fault(sim::RegFaultOp::set, kHkcu, kGameConfigStore, "GameDVR_FSEBehaviorMode"));
  core::StepReport r = module.apply(Json{{"hags", false}, {"disable_gpu_preempt", false}});
  EXPECT_FALSE(r.ok);
  const std::vector<std::string> lines = lines_of(r.message);
  ASSERT_EQ(lines.size(), 2u) << r.message;
  // Only the start of the line is compared, up to the bracket that opens the reason, as the rest
  // depends on the failed write.
  EXPECT_EQ(lines[0].rfind("[FAILED] Fullscreen Optimizations Disabled \u2014 [", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], kPresentMon);
  // The second switch was written all the same.
  EXPECT_EQ(honor(), preg::dword_value(1));
  EXPECT_EQ(fse(), preg::dword_value(0));
}

TEST_F(GpuModule, NotElevatedWritesAndRecordsNothing) {
  reg().set_elevated(false);
  sim().reopen();
  // Null settings are accepted like empty ones. The refusal is one message for the whole module,
  // not a line for each step.
  core::StepReport r = module.apply(nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.message,
      "Applying GPU optimizations needs Tavrin to run as administrator. Turn on 'Start as administrator on "
      "boot' on the dashboard and relaunch, or right-click Tavrin and choose 'Run as administrator'.");
  EXPECT_EQ(hags(), preg::dword_value(1));
  EXPECT_EQ(honor(), preg::dword_value(0));
  EXPECT_FALSE(preempt());
}

TEST_F(GpuModule, RestoresOneOperationAndALaterOneBlocksIt) {
  // Operation a turns scheduling on and sets Ovrclk to 1; operation b turns preemption off and
  // sets Ovrclk to 2. Ovrclk is the one value both have changed, so it is where their restores
  // meet.
  cj::ChangeOperation a = cj::ChangeOperation::fresh(), b = cj::ChangeOperation::fresh();
  {
    // The scope ties the changes made inside the block to this operation. It ends with the block,
    // before the scope for the other operation opens.
    cj::OperationScope scope(&a);
    ASSERT_TRUE(module.apply(Json{{"no_fullscreen_opt", false}, {"disable_gpu_preempt", false}}).ok);
    ASSERT_TRUE(set_registry_verified(pf::RootKey::current_user, kNvTweak, "Ovrclk", 1).applied());
  }
  {
    cj::OperationScope scope(&b);
    ASSERT_TRUE(module.apply(Json{{"hags", false}, {"no_fullscreen_opt", false}}).ok);
    ASSERT_TRUE(set_registry_verified(pf::RootKey::current_user, kNvTweak, "Ovrclk", 2).applied());
  }
  // The later operation owns Ovrclk now: the first one's restore leaves it.
  core::StepReport undo_a = module.restore(Json{{"_operation", a.id}});
  EXPECT_FALSE(undo_a.ok) << undo_a.message;
  EXPECT_EQ(hags(), preg::dword_value(1));
  EXPECT_EQ(reg().peek(kHkcu, kNvTweak, "Ovrclk"), preg::dword_value(2));
  EXPECT_EQ(preempt(), preg::dword_value(0));

  // Undoing b returns Ovrclk to the 1 that stood there before b, not to the state before both
  // operations.
  core::StepReport undo_b = module.restore(Json{{"_operation", b.id}});
  EXPECT_TRUE(undo_b.ok) << undo_b.message;
  EXPECT_FALSE(preempt());
  EXPECT_EQ(reg().peek(kHkcu, kNvTweak, "Ovrclk"), preg::dword_value(1));
  // With b undone nothing blocks the first operation's row any more. Ovrclk was absent before a,
  // so this restore removes it.
  EXPECT_TRUE(module.restore(nullptr).ok);
  EXPECT_FALSE(reg().peek(kHkcu, kNvTweak, "Ovrclk"));
}

TEST_F(GpuModule, TheWriterKnowsOnlyItsTable) {
  // The target must be in the module's table before anything is written, since the table says how
  // a value is recovered.
  core::WriteOutcome w = set_registry_verified(kHklm, kGraphicsDrivers, "TdrDelay", 10);
  EXPECT_TRUE(w.rejected());
  EXPECT_EQ(w.reason, "Registry target has no recovery definition");
  EXPECT_FALSE(reg().peek(kHklm, kGraphicsDrivers, "TdrDelay") == preg::dword_value(10));
  // A new target has to raise this count.
  EXPECT_EQ(GPU_TARGETS().size(), 5u);
}

// An NVIDIA laptop GPU beside an AMD integrated one.
class GpuModuleHybrid : public GpuModule {
 protected:
  std::string profile() const override { return "laptop-battery"; }
};

TEST_F(GpuModuleHybrid, StatusNamesNoRenderingAdapterWhenThereAreTwo) {
  // With two adapters none can be named as the one that renders, so the name is a general text and
  // the driver version and memory stay null instead of showing one adapter's values.
  Json st = module.status();
  EXPECT_EQ(st["gpu_name"], kMultipleGpus);
  EXPECT_EQ(st["adapter_selection_required"], true);
  EXPECT_TRUE(st["driver_version"].is_null());
  EXPECT_TRUE(st["vram_gb"].is_null());
  EXPECT_EQ(st["hags_enabled"], false);
  EXPECT_EQ(st["fullscreen_opt_disabled"], true);
  EXPECT_EQ(st["inventory"], observe::gpu_inventory::snapshot());
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"gpu_name", "driver_version", "vram_gb", "hags_enabled",
                                      "fullscreen_opt_disabled", "inventory", "adapter_selection_required"}));

  // A missing value is reported as null, not as false: false is kept for a value that was read and
  // is not the "on" setting.
  reg().erase_value(kHklm, kGraphicsDrivers, "HwSchMode");
  EXPECT_TRUE(module.status()["hags_enabled"].is_null());
  reg().poke(kHklm, kGraphicsDrivers, "HwSchMode", preg::dword_value(2));
  // The stored value is 2, but the failed read must still give null. Once the fault is cleared the
  // same value reads as true.
  reg().inject(fault(sim::RegFaultOp::query, kHklm, kGraphicsDrivers, "HwSchMode"));
  EXPECT_TRUE(module.status()["hags_enabled"].is_null());
  reg().clear_faults();
  EXPECT_EQ(module.status()["hags_enabled"], true);
}

class GpuModuleAmd : public GpuModule {
 protected:
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(GpuModule, StatusNamesTheSingleAdapter) {
  const Json inv = observe::gpu_inventory::snapshot();
  // Stops the test if the count differs, because the lines below index the first adapter.
  ASSERT_EQ(inv["adapters"].size(), 1u) << inv.dump();
  Json st = module.status();
  EXPECT_EQ(st["gpu_name"], "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(st["driver_version"], inv["adapters"][0]["driver_version"]);
  EXPECT_EQ(st["vram_gb"], inv["adapters"][0]["vram_gb"]);
  EXPECT_EQ(st["adapter_selection_required"], false);
}

TEST_F(GpuModuleAmd, StatusNamesTheSingleAdapter) {
  const Json inv = observe::gpu_inventory::snapshot();
  ASSERT_EQ(inv["adapters"].size(), 1u) << inv.dump();
  Json st = module.status();
  EXPECT_EQ(st["gpu_name"], inv["adapters"][0]["name"]);
  EXPECT_EQ(st["driver_version"], inv["adapters"][0]["driver_version"]);
  EXPECT_EQ(st["vram_gb"], inv["adapters"][0]["vram_gb"]);
  // The expected values above come from the same inventory, so two blank answers would match as
  // well. These two checks make sure that real values were found.
  EXPECT_FALSE(st["gpu_name"].get<std::string>().empty());
  EXPECT_FALSE(st["driver_version"].is_null());
  EXPECT_EQ(st["adapter_selection_required"], false);
}

TEST(GpuModuleTable, BuildsUnderItsKey) {
  // The module table is shared by the whole test program, so it is emptied before building, to
  // prove that build_module() adds the entry, and again at the end to leave nothing for other
  // tests.
  optimize::ALL_MODULES.clear_for_testing();
  build_module();
  auto m = optimize::ALL_MODULES.find("gpu");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name(), "GPU Optimization");
  EXPECT_EQ(m->description(), "GPU scheduling, fullscreen optimizations and GPU preemption");
  EXPECT_EQ(m->icon(), "");
  optimize::ALL_MODULES.clear_for_testing();
}

}  // namespace
}  // namespace tavrin::gpu::gpu_module
