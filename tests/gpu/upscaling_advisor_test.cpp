// The upscaling advice: the label of a measured GPU busy ratio, the
// resolution bands and their ladders, the regime, the card's capability from
// its name or the inventory, each title's assessment and frame-generation
// hint, the running game's evidence from the frame-capture service's recent
// windows, and the snapshot.
#include "gpu/upscaling_advisor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/presentmon.h"
#include "observe/gpu_inventory.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/display_control.h"

namespace tavrin::gpu {
namespace {

using core::Json;
namespace ua = upscaling_advisor;

// From 0.9 up counts as GPU-bound, 0.7 and below as CPU-bound, and between them as balanced, so
// 0.89 is still balanced. Booleans, strings, null and negative numbers are unmeasured; true must
// not pass for 1, although the integer 1 is a valid ratio.
TEST(RegimeClass, BandsAndNonNumbers) {
  const std::pair<Json, const char*> cases[] = {
      {0.9, "gpu_bound"},   {1.0, "gpu_bound"},     {0.7, "cpu_bound"},      {0.0, "cpu_bound"},
      {0.8, "balanced"},    {0.89, "balanced"},     {true, "unmeasured"},    {false, "unmeasured"},
      {-0.1, "unmeasured"}, {"0.95", "unmeasured"}, {nullptr, "unmeasured"}, {1, "gpu_bound"},
  };
  for (const auto& [ratio, want] : cases)
    EXPECT_EQ(upscaling_advisor::regime_class(ratio), want) << ratio.dump();
  // The overload for an optional treats an empty one as JSON null is treated above.
  EXPECT_EQ(upscaling_advisor::regime_class(std::optional<double>()), "unmeasured");
}

// Shared base for tests that need a simulated machine. The inventory is reset on both sides of a
// test so that one machine's adapters do not carry over to a test with another profile.
class UpscalingSim : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    observe::gpu_inventory::reset_for_testing();
  }
  void TearDown() override {
    observe::gpu_inventory::reset_for_testing();
    SimTest::TearDown();
  }
  // Wall time in seconds, the unit of the capture windows' start_ts and end_ts.
  static double now() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }
  // The watcher's identity of one established session of the game.
  static Json identity(double created = 1000.5) {
    // The process id and creation time appear both at the top level and inside target. The session
    // starts 10 seconds after the process, since one that predates its process is refused.
    return Json{{"active", true},
                {"single_game", true},
                {"game", "Cyberpunk2077.exe"},
                {"pid", 4242},
                {"created", created},
                {"session_id", "s-1"},
                {"session_started_at", created + 10},
                {"target",
                 {{"pid", 4242},
                  {"created", created},
                  {"name", "Cyberpunk2077.exe"},
                  {"path", "C:\\Games\\Cyberpunk 2077\\bin\\x64\\Cyberpunk2077.exe"}}}};
  }
  // Builds a complete five-second capture tied to the session and target of the given identity.
  // The process name is in lower case while the identity uses mixed case, and the window still has
  // to match that game.
  static Json window(const Json& id, double end_ts, const std::string& capture_id) {
    return Json{
        {"qualification_version", 1}, {"collection_complete", true},    {"completion_state", "complete"},
        {"capture_id", capture_id},   {"process", "cyberpunk2077.exe"}, {"session_id", id["session_id"]},
        {"target", id["target"]},     {"start_ts", end_ts - 5},         {"end_ts", end_ts},
        {"fps_avg", 118.4},           {"gpu_busy_ratio", 0.93}};
  }
};

TEST(UpscalingAdvice, ResolutionBandsAndTheirLadders) {
  // The band does not follow the pixel count: 1280x1440 has 1,843,200 pixels, fewer than the
  // 2,073,600 of 1920x1080, yet falls in 1440p. Width matters as well, since 3440x1440 moves up to
  // 4k at the same height as 2560x1440.
  const std::tuple<int, int, const char*, std::vector<std::string>> cases[] = {
      {2560, 1440, "1440p", {"Quality", "Balanced"}},  {3440, 1440, "4k", {"Balanced", "Performance"}},
      {3840, 2160, "4k", {"Balanced", "Performance"}}, {1920, 1080, "1080p", {"Quality"}},
      {1280, 1440, "1440p", {"Quality", "Balanced"}},  {0, 0, "unknown", {"Quality"}},
  };
  for (const auto& [w, h, band, steps] : cases) {
    EXPECT_EQ(ua::resolution_band({w, h}), band) << w << "x" << h;
    EXPECT_EQ(ua::ladder(band), steps) << band;
  }
  // A band name that is not known falls back to the text for "unknown" instead of failing or
  // coming back empty.
  EXPECT_EQ(ua::effect_band("nonsense"), ua::effect_band("unknown"));
  EXPECT_EQ(ua::effect_band("unknown"),
            "+30 to +52% at 4K Quality (TechSpot FSR 3.1 vs DLSS 3.7), less at lower resolutions; only while "
            "GPU-bound");
}

TEST(UpscalingAdvice, RegimeFromTheBusyRatioElseTheThreeDPercentage) {
  // A null source means that neither input was usable. The bound field is null both for balanced
  // and for unmeasured, so only the class tells those two apart.
  struct Case {
    Json ratio, pct, bound;
    const char* source;
    const char* label;
    const char* cls;
  };
  // A usable ratio wins over the percentage: 0.7 with 99% is still CPU-bound. The percentage
  // counts only without a ratio, with 95 bound, 90 balanced and 85 not bound; 101 is out of range
  // and true is not a number.
  const Case cases[] = {
      {0.9, nullptr, true, "presentmon", "gpu_busy_ratio 0.90 (PresentMon)", "gpu_bound"},
      {0.7, 99, false, "presentmon", "gpu_busy_ratio 0.70 (PresentMon)", "cpu_bound"},
      {0.8, nullptr, nullptr, "presentmon", "gpu_busy_ratio 0.80 (PresentMon)", "balanced"},
      {-0.1, nullptr, nullptr, nullptr, "no capture yet", "unmeasured"},
      {true, nullptr, nullptr, nullptr, "no capture yet", "unmeasured"},
      {nullptr, 95, true, "pdh_fallback", "3D engine 95% (PDH fallback, not per-frame)", "gpu_bound"},
      {nullptr, 85, false, "pdh_fallback", "3D engine 85% (PDH fallback, not per-frame)", "cpu_bound"},
      {nullptr, 90, nullptr, "pdh_fallback", "3D engine 90% (PDH fallback, not per-frame)", "balanced"},
      {nullptr, 101, nullptr, nullptr, "no capture yet", "unmeasured"},
      {nullptr, true, nullptr, nullptr, "no capture yet", "unmeasured"},
  };
  for (const Case& c : cases) {
    const Json r = ua::regime(c.ratio, c.pct);
    const std::string what = c.ratio.dump() + " " + c.pct.dump();
    EXPECT_EQ(r["gpu_bound"], c.bound) << what;
    // The null pointer is turned into JSON null explicitly, because building a JSON string from a
    // null char pointer would read through it.
    EXPECT_EQ(r["source"], c.source ? Json(c.source) : Json(nullptr)) << what;
    EXPECT_EQ(r["label"], c.label) << what;
    EXPECT_EQ(r["regime_class"], c.cls) << what;
  }
}

// The preferred list is ordered, best first: DLSS leads on an RTX card and XeSS on Arc. A card
// that is not recognised gets no claim of support at all.
TEST(UpscalingAdvice, CapabilityNotesByCard) {
  const Json rtx30 = ua::gpu_capability("NVIDIA GeForce RTX 3080");
  EXPECT_EQ(rtx30["preferred"], Json({"DLSS", "FSR", "XeSS"}));
  EXPECT_EQ(
      rtx30["note"],
      "Your RTX 30-series card runs DLSS Super Resolution, plus FSR 3.1.5 and XeSS (DP4a). RTX 20/30 lack "
      "FP8: stay on DLSS preset K, the transformer presets M/L carry a heavier performance impact (NVIDIA "
      "2026-01-06). No DLSS Frame Generation before RTX 40; FSR 3.1 FG or XeSS-FG where the game ships it.");
  const Json none = ua::gpu_capability("");
  EXPECT_EQ(none["note"], "GPU not recognised: no upscaler support is asserted.");
  const Json arc = ua::gpu_capability("Intel(R) Arc(TM) A770 Graphics");
  EXPECT_EQ(arc["preferred"], Json({"XeSS", "FSR"}));
  EXPECT_EQ(arc["xess_best_on_arc"], arc["xess_xmx"]);
  // The generation text is taken from the answer itself, so this checks how the note is put
  // together without fixing the generation's wording.
  EXPECT_EQ(arc["note"], "Your " + arc["generation"].get<std::string>() +
                             " GPU runs XeSS on the XMX path (its best), plus FSR 3.1.5. No DLSS.");
  const Json gtx = ua::gpu_capability("NVIDIA GeForce GTX 1660 SUPER");
  EXPECT_EQ(gtx["note"], gtx["generation"].get<std::string>() +
                             ": FSR 3.1.5 and XeSS (DP4a path) run here; DLSS needs an RTX card.");
  const Json rx9 = ua::gpu_capability("AMD Radeon RX 9070 XT");
  // The wording below names FSR 4.1.1, so it is compared only when the capability reports that
  // version.
  if (rx9["fsr_version"] == "4.1.1") {
    EXPECT_EQ(rx9["preferred"], Json({"FSR", "XeSS"}));
    EXPECT_EQ(rx9["note"],
              "Your " + rx9["generation"].get<std::string>() +
                  " card runs FSR 4.1.1 (RX 9000 natively; RX 7000 on driver 26.6.2+ via the INT8 "
                  "path) and XeSS (DP4a). No DLSS.");
  }
}

TEST_F(UpscalingSim, TitlesAgainstTheCatalogAndTheCard) {
  const Json rtx = ua::gpu_capability("NVIDIA GeForce RTX 3080");
  const ua::Resolution qhd{2560, 1440};
  // Holds resolution and mode fixed so that answers differ only by card, title and busy ratio.
  // Leaving out the ratio passes null, which stands for a game with no matching capture.
  auto on = [&](const Json& cap, const char* exe, Json ratio = nullptr) {
    ua::AssessInputs in;
    in.cap = cap;
    in.res = qhd;
    in.gpu_busy_ratio = std::move(ratio);
    in.mode_name = "active";
    return ua::assess(exe, in);
  };
  const Json valorant = on(rtx, "VALORANT-Win64-Shipping.exe");
  // A catalog entry that lists no upscaler gives an empty usable list and no instructions, however
  // capable the card is.
  EXPECT_EQ(valorant["status"], "not_applicable");
  EXPECT_EQ(valorant["title"], "Valorant");
  EXPECT_EQ(valorant["usable"], Json::array());
  EXPECT_EQ(
      valorant["message"],
      "The historical catalog lists no DLSS/FSR/XeSS for this title. Check this installed build's graphics "
      "menu; no performance benefit or limit has been measured.");
  EXPECT_FALSE(valorant.contains("how"));

  // The usable list is what title and card have in common. Arc prefers XeSS, but only FSR remains
  // for this title.
  EXPECT_EQ(on(ua::gpu_capability("Intel(R) Arc(TM) A770 Graphics"), "EscapeFromTarkov.exe")["usable"],
            Json({"FSR"}));

  // A title outside the catalog is not ruled out: it gets everything the card can run, marked as
  // unverified, and its executable name serves as the title.
  const Json unknown = on(rtx, "SkylineRally.exe", 0.95);
  EXPECT_EQ(unknown["status"], "candidate");
  EXPECT_EQ(unknown["usable"], Json({"DLSS", "FSR", "XeSS"}));
  EXPECT_EQ(unknown["applies_reason"], "installed game support has not been verified");
  EXPECT_EQ(unknown["title"], "SkylineRally.exe");
  EXPECT_EQ(
      unknown["how"],
      "Check SkylineRally.exe's Video/Graphics menu for DLSS. If supported, compare Quality or Balanced "
      "(1440p ladder: Quality then Balanced) with the current setting. A small gain can also reflect a frame "
      "cap or another limit; check image quality.");
  EXPECT_EQ(
      unknown["message"],
      "Check SkylineRally.exe's graphics menu for DLSS / FSR / XeSS. If supported, compare Quality or "
      "Balanced "
      "at 1440p. The matching per-frame sample indicates high GPU pressure. Compare fps_avg, fps_p1, "
      "frametime_p99_ms and gpu_busy_ratio in matched PresentMon captures. The historical effect band is "
      "not a measured gain for your game.");
  EXPECT_EQ(unknown["measured"],
            (Json{{"value", 0.95}, {"unit", "ratio"}, {"label", "gpu_busy_ratio 0.95 (PresentMon)"}}));
  // 0.5 lies under the 0.7 limit, so the card has headroom and the title is no longer put forward
  // as a candidate.
  const Json headroom = on(rtx, "SkylineRally.exe", 0.5);
  EXPECT_EQ(headroom["status"], "cpu_bound");
  EXPECT_EQ(headroom["applies_reason"],
            "GPU has headroom (gpu_busy_ratio 0.50 (PresentMon)); no upscaling gain verified");
  // Without a ratio the title stays a candidate, but measured is null and measured_reason says
  // why, so missing data is not mistaken for a poor result.
  const Json unmeasured = on(rtx, "destiny2.exe");
  EXPECT_EQ(unmeasured["status"], "candidate");
  EXPECT_EQ(unmeasured["applies_reason"], "no matching recent frame capture");
  EXPECT_EQ(unmeasured["measured"], nullptr);
  EXPECT_EQ(unmeasured["measured_reason"], "no matching recent frame capture for this game/session");

  // Every answer's fixed keys.
  for (const Json& a : {valorant, unknown, headroom, unmeasured}) {
    EXPECT_EQ(a["applies"], false);
    EXPECT_EQ(a["support_verification"], "catalog_hint");
    EXPECT_EQ(a["installed_support_verified"], false);
    EXPECT_EQ(a["tier"], "E3");
    EXPECT_EQ(a["res_band"], "1440p");
  }
  // With no card name every title that lists an upscaler has no support.
  const Json blank = ua::gpu_capability("");
  // Walks the real catalog, so a title added later is covered without touching the test.
  for (const ua::TitleUpscalers& row : ua::TITLE_UPSCALERS) {
    // The name is copied into a temporary string to get a null-terminated pointer. The temporary
    // lives until the full expression ends, which covers the whole call.
    const Json a = on(blank, std::string(row.exe).c_str());
    EXPECT_EQ(a["status"], row.dlss || row.fsr || row.xess ? "no_gpu_support" : "not_applicable") << row.exe;
  }
}

TEST_F(UpscalingSim, FrameGenerationHints) {
  const Json rtx40 = ua::gpu_capability("NVIDIA GeForce RTX 4070");
  // Competitive mode refuses frame generation even at 118.4 FPS. The next check shows that some
  // titles are refused in active mode too.
  EXPECT_EQ(ua::frame_gen_advice(rtx40, 118.4, "competitive", "cyberpunk2077.exe")["status"], "refused");
  EXPECT_EQ(ua::frame_gen_advice(rtx40, nullptr, "active", "cs2.exe")["status"], "refused");
  EXPECT_EQ(ua::frame_gen_advice(ua::gpu_capability(""), nullptr, "active", "cyberpunk2077.exe")["status"],
            "unavailable");
  const Json other = ua::frame_gen_advice(rtx40, nullptr, "active", "SkylineRally.exe");
  EXPECT_EQ(other["status"], "hint");
  EXPECT_EQ(
      other["message"],
      "This game's preference does not select frame generation. First check the installed game's graphics "
      "menu and measure rendered frame times; GPU capability alone does not verify a usable provider.");
  const Json measured = ua::frame_gen_advice(rtx40, 118.4, "active", "cyberpunk2077.exe");
  EXPECT_EQ(measured["status"], "hint");
  EXPECT_EQ(measured["captured_fps"], 118.4);
  // The captured rate may include generated frames, so it is reported as captured but not promoted
  // to a base rate.
  EXPECT_EQ(measured["base_fps"], nullptr);
  EXPECT_TRUE(measured["message"].get<std::string>().ends_with(
      " Tavrin's conservative starting point is 60 rendered FPS; provider requirements differ. The captured "
      "118.4 FPS is not verified as an FG-off rendered rate."));
  EXPECT_EQ(measured["kinds"].front(), "DLSS Frame Generation");
  // A boolean is not a frame rate. It is handled as no valid measurement, so the advice becomes to
  // measure first.
  const Json first = ua::frame_gen_advice(rtx40, true, "active", "cyberpunk2077.exe");
  EXPECT_EQ(first["status"], "measure_first");
  EXPECT_TRUE(first["message"].get<std::string>().ends_with(" No valid captured frame rate is available."));
}

TEST_F(UpscalingSim, TheCardFromTheInventoryAndTheScreen) {
  // Called without a name, the capability takes the card from the simulated machine's inventory.
  EXPECT_EQ(ua::gpu_capability()["gpu"], "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(ua::primary_resolution().width, 2560);
  EXPECT_EQ(ua::primary_resolution().height, 1440);
  // With no display left the resolution reads as zero, which falls into the unknown band and not
  // into the lowest real one.
  platform::sim::remove_displays(sim().root());
  EXPECT_EQ(ua::primary_resolution().width, 0);
  EXPECT_EQ(ua::resolution_band(ua::primary_resolution()), "unknown");
}

TEST_F(UpscalingSim, TheRunningGameTakesOnlyItsOwnRecentQualifiedCapture) {
  const Json id = identity();
  ASSERT_TRUE(ua::valid_identity(id));
  // Each bad identity starts as a copy of the good one with a single field spoiled: a boolean pid,
  // a path without a directory, and a session start of 999.0, before the process was created at
  // 1000.5.
  Json bad = id;
  bad["pid"] = true;
  EXPECT_FALSE(ua::valid_identity(bad));
  bad = id;
  bad["target"]["path"] = "Cyberpunk2077.exe";
  EXPECT_FALSE(ua::valid_identity(bad));
  bad = id;
  bad["session_started_at"] = 999.0;
  EXPECT_FALSE(ua::valid_identity(bad));
  EXPECT_EQ(ua::running_advice(Json(), bad),
            (Json{{"game_running", false}, {"reason", "no verified single active game/session"}}));

  // Read once, so that the ages of all the windows below are counted from the same moment.
  const double t = now();
  // An earlier process of the same game, and a capture 31 s old.
  ASSERT_TRUE(capture::publish_metrics(window(identity(900.5), t - 2, "old-process")));
  ASSERT_TRUE(capture::publish_metrics(window(id, t - 31, "stale")));
  EXPECT_EQ(ua::frame_evidence(id)["base_fps_reason"],
            "no recent valid capture matches the active game/process/session");

  // Published only after the negative check, which therefore sees just the two unsuitable windows.
  // This one ended a second ago and belongs to the active session.
  Json generated = window(id, t - 1, "fresh");
  generated["generated_frames"] = 240;
  ASSERT_TRUE(capture::publish_metrics(generated));
  const Json ev = ua::frame_evidence(id);
  EXPECT_EQ(ev["captured_fps"], 118.4);
  EXPECT_EQ(ev["base_fps"], nullptr);
  // Generated frames rule out only the base frame rate; the busy ratio of the same window still
  // feeds the regime.
  EXPECT_EQ(ev["gpu_busy_ratio"], 0.93);
  EXPECT_EQ(ev["base_fps_reason"],
            "the capture contains generated frames; its FPS is not a verified base rate");

  // The running game's advice carries the same evidence on: the regime names the capture as its
  // source, and the label warns that the FPS is not a verified rendered rate.
  const Json running = ua::running_advice(ua::gpu_capability("NVIDIA GeForce RTX 4070"), id);
  EXPECT_EQ(running["game_running"], true);
  EXPECT_EQ(running["pid"], 4242);
  EXPECT_EQ(running["captured_fps"], 118.4);
  EXPECT_EQ(running["base_fps"], nullptr);
  EXPECT_EQ(running["regime"]["source"], "presentmon");
  EXPECT_EQ(running["measured"]["label"],
            "gpu_busy_ratio 0.93 (PresentMon), 118.4 captured FPS (FG-off state unverified)");
}

// No active game session is set up here, so the running part says so while catalog, card and
// resolution are still filled in.
TEST_F(UpscalingSim, TheSnapshotReadsOnceForTheCatalogAndTheRunningGame) {
  const Json snap = ua::snapshot();
  EXPECT_EQ(snap["catalog"].size(), 13u);
  EXPECT_EQ(snap["catalog"][0]["exe"], "fortniteclient-win64-shipping.exe");
  EXPECT_EQ(snap["catalog"][0]["verification"], "catalog_hint");
  EXPECT_EQ(snap["catalog_version"], 2);
  EXPECT_EQ(snap["resolution"]["band"], "1440p");
  EXPECT_EQ(snap["resolution"]["ladder"], Json({"Quality", "Balanced"}));
  EXPECT_EQ(snap["running"]["game_running"], false);
  EXPECT_EQ(snap["gpu_capability"]["gpu"], "NVIDIA GeForce RTX 4070");
  EXPECT_TRUE(snap["honesty"].get<std::string>().starts_with("Tavrin offers graphics advice"));
}

class UpscalingTwoAdapters : public UpscalingSim {
 protected:
  std::string profile() const override { return "two-adapters"; }
};

// With two adapters and no way to tell which one renders the game, the answer is the same as for
// an unrecognised card.
TEST_F(UpscalingTwoAdapters, NoCardIsAssumed) {
  EXPECT_EQ(ua::gpu_capability()["note"], "GPU not recognised: no upscaler support is asserted.");
}

}  // namespace
}  // namespace tavrin::gpu
