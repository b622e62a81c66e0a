// The audio module against the simulated PC: a stock PC needs nothing, a
// value of the wrong type or a missing one is changed after its prior is
// captured, restores come from the journal alone, an unusable capture file
// stops every apply, and the output devices the registry knows.
#include "optimize/audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "support/step_lines.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::optimize::audio {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
using ::testing::HasSubstr;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
const char* const kTasks =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Audio";
const char* const kService = "SYSTEM\\CurrentControlSet\\Services\\AudioSrv\\Parameters";

using tavrin::testing::lines_of;

class Audio : public testing::SimTest {
 protected:
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> peek(const char* path, const char* name) {
    return reg().peek(kHklm, path, name);
  }
  bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }
  // Returns the capture file as raw text, so a test can check its exact layout or show that it was
  // left untouched. `capture()` parses the same text and throws if it is not valid JSON.
  std::string text() { return core::safe_delete::read_file_within(capture_path(), core::paths::data_dir()); }
  Json capture() { return Json::parse(text()); }
  AudioModule audio;
};

// An empty object selects everything: options that are left out count as on, unlike in the
// advanced module, where they have to be requested. Both groups must be switched off explicitly,
// with false or 0, to get the message that nothing was selected.
TEST_F(Audio, AStockPcNeedsNothing) {
  core::StepReport r = audio.apply(Json::object());
  EXPECT_TRUE(r.ok);
  auto lines = lines_of(r.message);
  ASSERT_EQ(lines.size(), 3u) << r.message;
  EXPECT_EQ(lines[0],
            "[SKIPPED] MMCSS audio scheduling category is already at the Windows default ('Medium') \u2014 "
            "no change "
            "needed");
  EXPECT_EQ(lines[2],
            "[SKIPPED] Audio service memory cleanup on stop is already set to 1 \u2014 no change needed");
  // A capture is made only when something is about to change. Three skipped lines therefore leave
  // no file behind, and the restore below finds no record.
  EXPECT_FALSE(exists(capture_path()));
  EXPECT_EQ(
      audio.restore(nullptr).message,
      "[SKIPPED] No protected recovery record. Older captures were retained for manual review and were not "
      "replayed.");

  core::StepReport none = audio.apply(Json{{"mmcss_audio", false}, {"low_latency", 0}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.message, "No audio optimizations were selected \u2014 nothing was changed.");
  // Asking for the manual-step information alone is enough to avoid the message about nothing
  // being selected, although both groups are off.
  core::StepReport info =
      audio.apply(Json{{"mmcss_audio", false}, {"low_latency", false}, {"real_info", true}});
  EXPECT_EQ(info.message.rfind("[INFO] Room / headphone measurement EQ (manual step): REW", 0), 0u)
      << info.message;
}

// Follows two values with different priors, one of the wrong type and one missing, through apply,
// capture, status and a restore in two steps.
TEST_F(Audio, ChangesWrongTypesAndMissingValuesAfterCapturingThem) {
  // The text "6" has the right digits but not the DWORD type, so it must be treated as a change to
  // make and captured as text.
  reg().poke(kHklm, kTasks, "Priority", pf::reg::sz_value("6"));
  reg().erase_value(kHklm, kService, "ServiceDllUnloadOnStop");
  core::StepReport r = audio.apply(nullptr);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_THAT(r.message, HasSubstr("[OK] MMCSS audio priority: was '6' (REG_SZ) -> now 6 (REG_DWORD)"));
  EXPECT_THAT(r.message,
              HasSubstr("[OK] Audio service memory cleanup on stop: was not set -> now 1 (REG_DWORD)"));
  EXPECT_EQ(peek(kTasks, "Priority"), pf::reg::dword_value(6));
  EXPECT_EQ(peek(kService, "ServiceDllUnloadOnStop"), pf::reg::dword_value(1));
  Json cap = capture();
  EXPECT_EQ(cap["schema_version"], 1);
  EXPECT_EQ(cap["values"]["mmcss_priority"]["value"], "6");
  // Registry type 1 is REG_SZ. Keeping the type beside the value is what distinguishes the old
  // text "6" from the DWORD 6 that replaced it.
  EXPECT_EQ(cap["values"]["mmcss_priority"]["type"], 1);
  EXPECT_EQ(cap["values"]["service_unload"]["state"], "absent");
  // Fixes the layout of the file as well as its content: two-space indentation, with the schema
  // version ahead of the values.
  EXPECT_EQ(text().rfind("{\n  \"schema_version\": 1,\n  \"values\"", 0), 0u);

  Json st = audio.status();
  EXPECT_EQ(st["values"]["mmcss_priority"]["at_target"], true);
  EXPECT_EQ(st["capture"]["value_ids"], (Json{"mmcss_priority", "service_unload"}));
  EXPECT_EQ(st["capture"]["values"]["service_unload"]["state"], "absent");
  EXPECT_EQ(st["capture"]["values"]["mmcss_priority"]["state"], "present");

  // Only the service value; the priority keeps its owned value.
  core::StepReport one = audio.restore(Json{{"only", {"service_unload"}}});
  EXPECT_TRUE(one.ok) << one.message;
  // The prior was "absent", so restoring means deleting the value again.
  EXPECT_FALSE(peek(kService, "ServiceDllUnloadOnStop").has_value());
  EXPECT_EQ(peek(kTasks, "Priority"), pf::reg::dword_value(6));
  // An empty selection is an error and is not read as "restore everything". Only a null argument,
  // used below, asks for all that is left.
  EXPECT_EQ(audio.restore(Json{{"only", Json::array()}}).message, "[FAILED] Invalid restore selection");
  EXPECT_EQ(audio.restore(Json{{"only", {"nope"}}}).message, "[FAILED] Unknown restore selection");
  EXPECT_TRUE(audio.restore(nullptr).ok);
  EXPECT_EQ(peek(kTasks, "Priority"), pf::reg::sz_value("6"));

  // A second change keeps the very first prior in the capture.
  reg().poke(kHklm, kService, "ServiceDllUnloadOnStop", pf::reg::dword_value(0));
  EXPECT_TRUE(audio.apply(Json{{"mmcss_audio", false}}).ok);
  // The value was 0 just before this second apply, yet the capture still says "absent".
  // Overwriting the entry with 0 would lose the state from before the very first change.
  EXPECT_EQ(capture()["values"]["service_unload"]["state"], "absent");
}

// Feeds the module a wrong schema number, a list where an object belongs, a bare array and cut-off
// JSON. Each must fail the apply with its own reason.
TEST_F(Audio, AnUnusableCaptureStopsEveryApply) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema_version": 2, "values": {}})", "the capture file has schema 2, expected 1"},
      {R"({"schema_version": 1, "values": []})", "the capture file does not have the expected shape"},
      {R"([1, 2])", "the capture file does not have the expected shape"},
      {R"({"schema_version": 1, )", "the capture file could not be parsed: "},
  };
  // Gives every apply something it would want to write. Without it, the check at the end that the
  // value is still missing would prove little.
  reg().erase_value(kHklm, kService, "ServiceDllUnloadOnStop");
  for (const auto& [body, why] : cases) {
    core::safe_write::write_text(capture_path(), body, "utf-8", true);
    core::StepReport r = audio.apply(nullptr);
    EXPECT_FALSE(r.ok);
    // Only the start is compared, since the parse error is followed by further detail. That is
    // also why its expected reason ends after the colon.
    EXPECT_EQ(r.message.rfind("[FAILED] an existing audio restore capture is unusable (" + why, 0), 0u)
        << r.message;
    EXPECT_THAT(r.message, HasSubstr("File: " + capture_path()));
    // The unusable file stays exactly as it was found. Replacing it with a new capture would
    // destroy whatever priors it might still hold.
    EXPECT_EQ(text(), body);
  }
  EXPECT_FALSE(peek(kService, "ServiceDllUnloadOnStop").has_value());
}

// A value that cannot be read has no known prior to capture, so it is skipped and not overwritten,
// and the report stays ok. The second half drops elevation, where the whole apply fails.
TEST_F(Audio, UnreadableValuesAndUnelevatedRuns) {
  sim::RegFault denied;
  denied.op = sim::RegFaultOp::query;
  denied.path = kTasks;
  denied.value = "Priority";
  reg().inject(denied);
  // This value is off its target on purpose. The first apply leaves it alone because low_latency
  // is off; the unelevated one selects it and must still leave 0 in place without creating a
  // capture.
  reg().poke(kHklm, kService, "ServiceDllUnloadOnStop", pf::reg::dword_value(0));
  core::StepReport r = audio.apply(Json{{"mmcss_audio", true}, {"low_latency", false}});
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_THAT(r.message,
              HasSubstr("[SKIPPED] MMCSS audio priority: the current value could not be read (value could "
                        "not be read: [WinError 5]"));
  EXPECT_EQ(audio.status()["values"]["mmcss_priority"]["state"], "unreadable");
  reg().clear_faults();
  reg().set_elevated(false);
  EXPECT_FALSE(audio.apply(nullptr).ok);
  EXPECT_EQ(peek(kService, "ServiceDllUnloadOnStop"), pf::reg::dword_value(0));
  EXPECT_FALSE(exists(capture_path()));
}

// Pokes three endpoints beside the simulator's own "Speakers": one gone, one unplugged and one
// whose values cannot be read.
TEST_F(Audio, ListsTheOutputDevicesThatArePresent) {
  const std::string render = RENDER_PATH;
  // The state of not present is 4, and here it comes with an extra high bit. Comparing the full
  // number with 4 would miss it and list a device that is gone.
  reg().poke(kHklm, render + "\\{aa}", "DeviceState",
             pf::reg::dword_value(0x10000004));  // gone, high bits set
  reg().poke(kHklm, render + "\\{bb}", "DeviceState", pf::reg::dword_value(8));
  // This property supplies the display name that appears as "USB" in the list below.
  reg().poke(kHklm, render + "\\{bb}\\Properties", "{b3f8fa53-0004-438e-9003-51a46e139bfc},6",
             pf::reg::sz_value("USB"));
  reg().poke(kHklm, render + "\\{cc}", "DeviceState", pf::reg::dword_value(1));
  sim::RegFault denied;
  // With no value named, the fault is aimed at the key {cc}, so its DeviceState of 1 cannot be
  // read. No name was poked for it either. The device is still listed, with placeholder text for
  // both, so that it does not silently vanish.
  denied.op = sim::RegFaultOp::query;
  denied.path = render + "\\{cc}";
  reg().inject(denied);
  Devices d = read_devices();
  EXPECT_TRUE(d.read);
  EXPECT_EQ(d.list, (Json{{{"name", "Speakers"}, {"status", "Active"}},
                          {{"name", "USB"}, {"status", "Unplugged"}},
                          {{"name", "Audio device (name not read)"}, {"status", "state not read"}}}));
  reg().remove_key(kHklm, render);
  Devices none = read_devices();
  // A missing key is reported as not read, with a reason. An empty list alone would look like a PC
  // that has no output devices.
  EXPECT_FALSE(none.read);
  EXPECT_EQ(none.reason, "audio devices not read (no MMDevices key)");
}

}  // namespace
}  // namespace tavrin::optimize::audio
