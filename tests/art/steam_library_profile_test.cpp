// The simulated PC with a Steam installation and Epic games ("steam-library"):
// the Steam folder from the stock registry, both libraries, malformed and
// unsafe manifests, the library cache with its placeholder and its link out,
// the Epic launcher's manifests, and the simulated storefronts answering the
// clients through their default transports, with their faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "art/epic_art_remote.h"
#include "art/epic_manifests.h"
#include "art/game_art_remote.h"
#include "art/game_art_steam.h"
#include "core/log_capture.h"
#include "store_test_support.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"

namespace tavrin {
namespace {

namespace ga = art::game_art;
namespace gr = art::game_art_remote;
namespace ea = art::epic_art_remote;
namespace em = art::epic_manifests;
namespace sim = platform::sim;
using gr::Json;
using gr::Outcome;

constexpr const char* kSteam = "C:\\Program Files (x86)\\Steam";

class SteamLibraryProfile : public testing::SimTest {
 protected:
  std::string profile() const override { return "steam-library"; }
  static ga::ArtResult resolve(std::optional<std::string> name, std::optional<std::string> exe) {
    ga::ResolveRequest q;
    q.name = std::move(name);
    q.exe_path = std::move(exe);
    return ga::resolve(q);
  }
};

TEST_F(SteamLibraryProfile, TheLocalSideFindsTheInstalledGames) {
  testing::LogCapture log;
  const ga::SteamStatus s = ga::steam_status();
  ASSERT_TRUE(s.available) << s.reason;
  EXPECT_EQ(s.reason, "Steam found via registry Software\\Valve\\Steam\\SteamPath");
  EXPECT_EQ(s.libraries, (std::vector<std::string>{"c:\\program files (x86)\\steam", "C:\\SteamLibrary"}));
  EXPECT_EQ(s.installed_apps, 5u);
  ASSERT_TRUE(s.stats);
  EXPECT_EQ(s.stats->malformed, 1u);
  EXPECT_EQ(s.stats->problems,
            std::vector<std::string>{"appmanifest_4000.acf: unparseable or missing appid/name"});

  const auto cs2 = resolve(std::nullopt, std::string(kSteam) +
                                             "\\steamapps\\common\\Counter-Strike Global Offensive\\game\\"
                                             "bin\\win64\\cs2.exe");
  EXPECT_EQ(cs2.source, std::string(ga::SRC_CAPSULE));
  EXPECT_EQ(cs2.appid, 730);
  EXPECT_EQ(cs2.match_rule, "install_path");

  // The zero-byte capsule leaves the header; the second library's flat capsule is found.
  EXPECT_EQ(resolve("Apex Legends", std::nullopt).source, std::string(ga::SRC_HEADER));
  const auto rally = resolve("Skyline Rally", std::nullopt);
  EXPECT_EQ(rally.source, std::string(ga::SRC_CAPSULE));
  EXPECT_EQ(rally.match_rule, "exact_name");

  // The capsule that leads out of the library cache is never read.
  const ga::SteamArtFile linked = ga::steam_art_file(kSteam, 228980);
  EXPECT_EQ(linked.path, std::nullopt);
  EXPECT_TRUE(testing::art::logged(log, "librarycache entry " + std::string(kSteam) +
                                            "\\appcache\\librarycache\\228980\\library_600x900.jpg resolves "
                                            "outside librarycache; ignored"))
      << linked.reason;

  const std::vector<em::EpicManifest> epic = em::installed_games();
  ASSERT_EQ(epic.size(), 1u);
  EXPECT_EQ(epic[0].display_name, "Fort Runner");
  const auto owner = em::for_exe_path(
      "C:\\Program Files\\Epic Games\\FortRunner\\FortRunner\\Binaries\\Win64\\FortRunner-Win64-"
      "Shipping.exe");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->namespace_, "fortrunner");
}

TEST_F(SteamLibraryProfile, TheStorefrontsAnswerTheClientsWithTheirFaults) {
  gr::SearchAnswer found = gr::search_app("Counter-Strike 2");
  ASSERT_EQ(found.outcome, Outcome::ok) << found.reason.text;
  EXPECT_EQ(found.appid, 730);
  EXPECT_EQ(gr::validate_candidate(Json(730), "Counter-Strike 2").reason.text,
            "Steam confirms app id 730 is the game 'Counter-Strike 2'");
  EXPECT_EQ(gr::validate_candidate(Json(1172470), "Apex Legends").reason.finding,
            std::string(gr::FINDING_NOT_A_GAME));
  EXPECT_EQ(gr::search_app("Runner").reason.finding, std::string(gr::FINDING_AMBIGUOUS_TITLE));
  EXPECT_EQ(gr::search_app("Sky Racer").reason.finding, std::string(gr::FINDING_PARTIAL_RESULTS));
  EXPECT_EQ(gr::search_app("Busy").reason.text, "Steam sent text/html where JSON was expected");

  struct Cover {
    int appid;
    Outcome outcome;
    std::optional<std::string> kind;
  };
  const Cover covers[] = {
      {730, Outcome::ok, "capsule"},         // the capsule
      {1172470, Outcome::rate_limited, {}},  // 429 on the capsule, the header never asked
      {1091500, Outcome::refused, {}},       // a redirect refused, then HTML for the header
      {228980, Outcome::server_error, {}},   // 503
      {4000, Outcome::ok, "header"},         // an oversized capsule, then the header
      {999, Outcome::missing, {}},           // 404 for both
  };
  for (const Cover& c : covers) {
    const gr::CoverDownload d = gr::fetch_cover(Json(c.appid));
    EXPECT_EQ(d.outcome, c.outcome) << c.appid << ": " << d.reason.text;
    EXPECT_EQ(d.kind, c.kind) << c.appid;
  }
  for (const sim::SimHttpRequest& r : sim::http_requests(sim().root()))
    EXPECT_NE(r.url, "https://shared.akamai.steamstatic.com/steam/apps/1172470/header.jpg");

  const ea::SearchAnswer offer = ea::search_cover(Json("Fort Runner"), Json("fortrunner"));
  ASSERT_EQ(offer.outcome, Outcome::ok) << offer.reason.text;
  const gr::CoverDownload epic = ea::fetch_cover(*offer.element);
  EXPECT_EQ(epic.outcome, Outcome::ok) << epic.reason.text;
  EXPECT_EQ(epic.kind, "epic_offer_wide");
  EXPECT_EQ(ea::search_cover(Json("Busy"), Json("fortrunner")).reason.text,
            "Epic reported an error instead of search results");
}

}  // namespace
}  // namespace tavrin
