// Frame-generation advice over folder trees on the simulated PC's files: the
// competitive titles, the libraries each card can run, the scan's depth, entry
// limit and links, the entries it cannot place, and the eligibility rule of an
// automatic backend.
#include "gpu/framegen_advice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/framegen_policy.h"
#include "gpu/upscaling_advisor.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin::gpu::framegen_advice {
namespace {

namespace fc = tavrin::platform::sim::files_control;

constexpr const char* kGame = "C:\\Games\\Skyline";

// Supplies the inputs of advise(): a library entry, files planted on the simulated disk, and the
// capability record derived from a card name. The tests plant libraries beside the executable,
// because the folder that is looked into comes from the entry's exe_path and not from its name.
class FramegenAdvice : public testing::SimTest {
 protected:
  static Json entry(const std::string& exe_path, const std::string& name = "Skyline Rally") {
    return Json{
        {"name", name}, {"exe", "SkylineRally.exe"}, {"key", "skylinerally.exe"}, {"exe_path", exe_path}};
  }
  static Json game_entry() { return entry(std::string(kGame) + "\\SkylineRally.exe"); }
  // The folder has to exist before the file is put into it. The two-byte content is a placeholder,
  // since the tests vary just the file's name and place.
  static void ship(const std::string& folder, const std::string& file) {
    testing::mkdirs(folder);
    testing::put(folder + "\\" + file, "MZ");
  }
  static Json card(const char* name) { return upscaling_advisor::gpu_capability(name); }
};

TEST_F(FramegenAdvice, WhatEachCardCanRun) {
  // The upper-case name shows that library names are matched without regard to letter case, as
  // Windows file names are.
  ship(kGame, "NVNGX_DLSSG.DLL");
  const Json rtx40 = advise(game_entry(), card("NVIDIA GeForce RTX 4070"));
  EXPECT_EQ(rtx40["status"], "advice");
  EXPECT_EQ(rtx40["complete"], true);
  EXPECT_EQ(rtx40["kinds"], Json({"DLSS Frame Generation"}));
  EXPECT_EQ(rtx40["message"],
            std::string("Skyline Rally ships DLSS Frame Generation, and your graphics card can "
                        "run it. ") +
                WHAT_IT_DOES +
                " Tavrin never turns it on: if you want to try it, turn it on in Skyline Rally's "
                "graphics menu (the NVIDIA app can also manage DLSS for supported games), and "
                "turn it off again if the game feels less responsive.");
  // The folder is unchanged and just the card differs, so the new status comes from the capability
  // record alone.
  const Json rtx30 = advise(game_entry(), card("NVIDIA GeForce RTX 3080"));
  EXPECT_EQ(rtx30["status"], "gpu_cannot");
  EXPECT_EQ(rtx30["message"],
            "Skyline Rally ships DLSS Frame Generation, but your graphics card cannot run it (DLSS Frame "
            "Generation needs an NVIDIA RTX 40 or 50 series card).");
  // An empty card name gives its own status, so an unidentified card is not reported as one that
  // cannot run the library.
  EXPECT_EQ(advise(game_entry(), card(""))["status"], "gpu_unknown");

  // The DLSS library stays beside the new one. The RTX 3080 cannot run DLSS Frame Generation but
  // can run FSR, so the status becomes "advice" and kinds leaves out the library the card cannot
  // use.
  ship(kGame, "amd_fidelityfx_framegeneration_dx12.dll");
  const Json both = advise(game_entry(), card("NVIDIA GeForce RTX 3080"));
  EXPECT_EQ(both["status"], "advice");
  EXPECT_EQ(both["kinds"], Json({"FSR Frame Generation"}));
}

TEST_F(FramegenAdvice, TheFidelityFxLibraryOnlyMayOfferIt) {
  ship(kGame, "amd_fidelityfx_dx12.dll");
  // The status stays "possible" for an NVIDIA card, an unknown card and an AMD card alike: the
  // uncertainty lies in the library's contents, not in the card.
  for (const char* gpu : {"NVIDIA GeForce RTX 4070", "", "AMD Radeon RX 7800 XT"}) {
    const Json a = advise(game_entry(), card(gpu));
    EXPECT_EQ(a["status"], "possible") << gpu;
    EXPECT_EQ(a["kinds"], Json({"FSR Frame Generation"})) << gpu;
    EXPECT_TRUE(a["message"].get<std::string>().starts_with(
        "Skyline Rally ships the AMD FidelityFX library, which can include FSR Frame Generation"));
  }
}

TEST_F(FramegenAdvice, CompetitiveTitlesAreNeverLookedInto) {
  const std::string folder = "C:\\Games\\CS2";
  ship(folder, "nvngx_dlssg.dll");
  // With the folder unreadable and a DLSS library inside it, a "competitive" answer with no kinds
  // must have come from the executable's name before any scan.
  ASSERT_EQ(fc::set_access_denied(folder, true), 0u);  // a listing would fail
  const Json a =
      advise(Json{{"name", "Counter-Strike 2"}, {"exe", "cs2.exe"}, {"exe_path", folder + "\\cs2.exe"}},
             card("NVIDIA GeForce RTX 4070"));
  EXPECT_EQ(a["status"], "competitive");
  EXPECT_EQ(a["kinds"], Json::array());
  // A full path is reduced to its file name and compared without regard to case. A null name
  // counts as not competitive.
  EXPECT_TRUE(is_competitive("C:\\x\\CS2.EXE"));
  EXPECT_FALSE(is_competitive("cyberpunk2077.exe"));
  EXPECT_FALSE(is_competitive(nullptr));
}

TEST_F(FramegenAdvice, EightFoldersDownIsFoundNineIsNotAndLinksAreNeverEntered) {
  const Json rtx40 = card("NVIDIA GeForce RTX 4070");
  std::string deep = kGame;
  // After the loop, deep ends in d8, eight folders below the game folder. The d9 folder added on
  // the next line is the ninth.
  for (int i = 1; i <= 8; ++i) deep += "\\d" + std::to_string(i);
  ship(deep + "\\d9", "nvngx_dlssg.dll");
  EXPECT_EQ(advise(game_entry(), rtx40)["status"], "not_found");
  // The XeSS library in d8 is reported, while the DLSS one in d9 stays out of kinds although this
  // card could run it.
  ship(deep, "libxess_fg.dll");
  EXPECT_EQ(advise(game_entry(), rtx40)["kinds"], Json({"XeSS Frame Generation"}));

  const std::string other = "C:\\Games\\Linked";
  ship("C:\\Elsewhere\\fg", "nvngx_dlssg.dll");
  testing::mkdirs(other);
  ASSERT_EQ(fc::plant_junction(other + "\\bin", "C:\\Elsewhere\\fg"), 0u);
  ASSERT_EQ(fc::plant_symlink(other + "\\lib", "C:\\Elsewhere\\fg", true), 0u);
  const Json linked = advise(entry(other + "\\game.exe"), rtx40);
  EXPECT_EQ(linked["status"], "not_found");
  // A skipped link does not make the scan incomplete, so the answer is a plain "not_found" and not
  // "partly_checked".
  EXPECT_EQ(linked["complete"], true);
  // A game folder that is itself a junction is not scanned.
  ASSERT_EQ(fc::plant_junction("C:\\Games\\Jumped", "C:\\Elsewhere\\fg"), 0u);
  EXPECT_EQ(advise(entry("C:\\Games\\Jumped\\game.exe"), rtx40)["status"], "not_checked");
}

TEST_F(FramegenAdvice, TheEntryLimitEndsTheListing) {
  testing::mkdirs(kGame);
  // One file more than the limit, with names that start with x. In name order nvngx_dlssg.dll
  // comes ahead of them, which lets the second half of the test find it before the listing stops.
  for (std::size_t i = 0; i < MAX_ENTRIES + 1; ++i)
    testing::put(std::string(kGame) + "\\x" + std::to_string(i), "");
  const Json none = advise(game_entry(), card("NVIDIA GeForce RTX 4070"));
  EXPECT_EQ(none["status"], "partly_checked");
  EXPECT_EQ(none["complete"], false);
  // Listed before the limit, the library still counts.
  ship(kGame, "nvngx_dlssg.dll");
  const Json found = advise(game_entry(), card("NVIDIA GeForce RTX 4070"));
  // A library that was found decides the status even when the scan was cut short; the shortfall
  // shows in complete and in the end of the message.
  EXPECT_EQ(found["status"], "advice");
  EXPECT_EQ(found["complete"], false);
  EXPECT_TRUE(found["message"].get<std::string>().ends_with(
      " Only partly checked: it holds more files than Tavrin lists."));
}

TEST_F(FramegenAdvice, EntriesItCannotPlace) {
  const Json rtx = card("NVIDIA GeForce RTX 4070");
  // The three entries have no path, a bare file name and a relative path. None gives an absolute
  // folder, so the answer is "not_checked" and not "folder_missing".
  for (const Json& e : {Json{{"name", "Skyline Rally"}}, entry("SkylineRally.exe"), entry("bin\\x.exe")}) {
    const Json a = advise(e, rtx);
    EXPECT_EQ(a["status"], "not_checked") << e.dump();
    EXPECT_EQ(
        a["message"],
        "Tavrin does not know where Skyline Rally is installed, so it could not look for frame generation "
        "files.");
  }
  // A missing drive and a missing folder on an existing drive end in the same status.
  const Json gone = advise(entry("D:\\Gone\\Game\\x.exe"), rtx);
  EXPECT_EQ(gone["status"], "folder_missing");
  const Json missing = advise(entry("C:\\Games\\Missing\\x.exe"), rtx);
  EXPECT_EQ(missing["status"], "folder_missing");
  EXPECT_EQ(
      missing["message"],
      "Tavrin could not find Skyline Rally's folder: the game may have been uninstalled or moved, or its "
      "drive is not connected, so Tavrin did not look for frame generation files.");
  ship(kGame, "nvngx_dlssg.dll");
  ship(std::string(kGame) + "\\locked", "libxess_fg.dll");
  // The denied subfolder hides the XeSS library, so kinds holds DLSS alone, and the scan goes on
  // past the folder it could not read.
  ASSERT_EQ(fc::set_access_denied(std::string(kGame) + "\\locked", true), 0u);
  const Json partly = advise(game_entry(), rtx);
  EXPECT_EQ(partly["status"], "advice");
  EXPECT_EQ(partly["kinds"], Json({"DLSS Frame Generation"}));
  EXPECT_TRUE(partly["message"].get<std::string>().ends_with(
      " Only partly checked: some of its subfolders could not be read."));
  // Every hold and subfolder handle was released: the folders can be moved.
  ASSERT_EQ(fc::set_access_denied(std::string(kGame) + "\\locked", false), 0u);
  // The subfolder is moved first, because moving the game folder would change the path it is
  // reached by. Access was restored beforehand so that a refused move would point to a handle
  // still held.
  EXPECT_EQ(
      platform::files().move_file_ex(std::string(kGame) + "\\locked", std::string(kGame) + "\\moved", 0), 0u);
  EXPECT_EQ(platform::files().move_file_ex(kGame, "C:\\Games\\Moved", 0), 0u);
}

TEST_F(FramegenAdvice, TheLibraryAnswerKeepsGoingPastAFailure) {
  ship(kGame, "nvngx_dlssg.dll");
  // The number 42 is not an entry object. It still gets a row of its own, so the answers keep the
  // positions of the entries they belong to.
  const Json answer = for_library({Json(42), game_entry()}, card("NVIDIA GeForce RTX 4070"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["gpu"], "NVIDIA GeForce RTX 4070");
  ASSERT_EQ(answer["games"].size(), 2u);
  EXPECT_EQ(answer["games"][0]["status"], "not_checked");
  EXPECT_EQ(answer["games"][1]["status"], "advice");
  EXPECT_EQ(answer["what_it_does"], WHAT_IT_DOES);
  EXPECT_EQ(answer["honesty"], HONESTY);
}

TEST_F(FramegenAdvice, ThePolicyRefusesEachCheckInItsOrder) {
  using framegen_policy::Capability;
  using framegen_policy::decide;
  const Capability all{true, true, true, true, true, true, true, true};
  EXPECT_EQ(decide("active", all, "cyberpunk2077.exe"), (framegen_policy::Decision{true, "eligible", true}));
  // The mode is judged before the flags and the game: an empty capability and no executable still
  // give the competitive mode as the reason.
  EXPECT_EQ(decide("competitive", {}, std::nullopt).reason, "competitive_mode");
  EXPECT_EQ(decide("sentinel", all, "cyberpunk2077.exe").reason, "mode_not_eligible");
  struct Case {
    // A pointer to member lets the loop below switch off one flag at a time without a separate
    // test for each.
    bool Capability::*flag;
    const char* code;
  };
  const Case cases[] = {{&Capability::qualified, "engine_not_qualified"},
                        {&Capability::capture_permitted, "capture_not_permitted"},
                        {&Capability::game_supported, "game_not_supported"},
                        {&Capability::sdr_supported, "display_not_supported"},
                        {&Capability::headroom_measured, "headroom_not_measured"},
                        {&Capability::latency_accepted, "latency_not_qualified"},
                        {&Capability::recovery_ready, "recovery_not_qualified"},
                        {&Capability::automatic, "automatic_disabled"}};
  for (const Case& c : cases) {
    // Each round starts from a fresh copy with every flag set, so the single cleared flag is the
    // sole cause of the refusal.
    Capability cap = all;
    cap.*c.flag = false;
    const framegen_policy::Decision d = decide("active", cap, "cyberpunk2077.exe");
    EXPECT_EQ(d, (framegen_policy::Decision{false, c.code, true})) << c.code;
  }
  // With every flag set, the game decides. A competitive title has its own reason, and a title
  // that is merely not on the preferred side is refused as well.
  EXPECT_EQ(decide("active", all, "cs2.exe").reason, "competitive_game");
  EXPECT_EQ(decide("active", all, "SkylineRally.exe").reason, "game_preference_not_eligible");
  // Each refusal comes in its order: the first of several failing checks wins.
  Capability none{};
  // Every flag is off and the game is competitive, yet the reason is the first flag's, which puts
  // the flag checks ahead of the game check.
  EXPECT_EQ(decide("active", none, "cs2.exe").reason, "engine_not_qualified");
}

}  // namespace
}  // namespace tavrin::gpu::framegen_advice
