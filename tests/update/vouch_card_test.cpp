// The result card: every failed rule named, the display texts floored and
// counted, the drawing's colours and boxes on the simulated PC's Liberation
// Sans, the mark's tolerated absence, the font chain's refusal, and the saved
// PNG (three chunks, its digest, one file per result).
#include "update/vouch_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "art/game_art_icons.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "support/fps_result_fixture.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::vouch_card {
namespace {

namespace wp = platform::winpath;
using core::Json;
using testing::shareable_fps_result;

class Log {
 public:
  Log() {
    previous_ =
        core::log_hook::set_sink([this](const core::log_hook::Record& r) { lines.push_back(r.message); });
  }
  ~Log() { core::log_hook::set_sink(std::move(previous_)); }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  bool has(const std::string& prefix) const {
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  core::log_hook::Sink previous_;
};

class VouchCard : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_font_cache_for_testing();
  }
  void TearDown() override {
    reset_font_cache_for_testing();
    SimTest::TearDown();
  }
  static std::string mark_path() { return wp::join(core::paths::resource_dir(), std::string(MARK_PATH)); }
};

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}
Rgb rgb(std::uint32_t c) {
  return {static_cast<int>(c >> 16), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF)};
}
Rgb at(const Rendered& card, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * card.width + x) * 3;
  return {static_cast<unsigned char>(card.rgb[i]), static_cast<unsigned char>(card.rgb[i + 1]),
          static_cast<unsigned char>(card.rgb[i + 2])};
}
// The leftmost column in rows [top, bottom) holding a pixel darker than the canvas.
int first_ink(const Rendered& card, int top, int bottom, int from_x) {
  for (int x = from_x; x < static_cast<int>(card.width); ++x)
    for (int y = top; y < bottom; ++y)
      if (at(card, x, y).r < 0xC0) return x;
  return -1;
}

TEST_F(VouchCard, ValidationNamesEveryFailedRule) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::vector<std::string> errors;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"valid", [](Json&) {}, {}},
      {"not shareable, not attributed, no change",
       [](Json& r) {
         r["eligibility"]["shareable"] = false;
         r["eligibility"]["attributed"] = false;
         r["attribution"]["changes"] = Json::array();
       },
       {"result is not shareable", "no recorded Tavrin change between the windows",
        "the card must name the change Tavrin made"}},
      {"blank changes",
       [](Json& r) {
         r["attribution"]["changes"] = {"  ", ""};
       },
       {"the card must name the change Tavrin made"}},
      {"shareable as a text",
       [](Json& r) { r["eligibility"]["shareable"] = "true"; },
       {"result is not shareable"}},
      {"two after windows",
       [](Json& r) { r["measurement"]["after"]["n"] = 2; },
       {"after has under 3 windows"}},
      {"a verification address",
       [](Json& r) { r["verification"]["url"] = "https://example.test/v/1"; },
       {"unsupported verification payload"}},
      {"verification version 2",
       [](Json& r) { r["verification"]["version"] = 2; },
       {"unsupported verification payload"}},
      {"non-finite numbers",
       [nan](Json& r) {
         r["measurement"]["after"]["fps_p1"] = nan;
         r["measurement"]["before"]["fps_avg"] = "131.6";
         r["measurement"]["delta"]["fps_avg"] = nullptr;
       },
       {"non-finite before.fps_avg", "non-finite after.fps_p1", "non-finite delta.fps_avg"}},
      {"schema and id",
       [](Json& r) {
         r["schema_version"] = 2;
         r["result_id"] = "0123456789ABCDEF0123456789ABCDEF";
       },
       {"unsupported schema_version", "missing result_id"}},
      {"no measurement", [](Json& r) { r["measurement"] = nullptr; }, {"missing measurement"}},
  };
  for (const Case& c : cases) {
    Json r = shareable_fps_result();
    c.change(r);
    const Validation v = validate_result(r);
    EXPECT_EQ(v.valid, c.errors.empty()) << c.name;
    EXPECT_EQ(v.errors, c.errors) << c.name;
  }
  for (const Json& not_object : {Json::array(), Json(), Json("result"), Json(7)}) {
    const Validation v = validate_result(not_object);
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(v.errors, std::vector<std::string>{"result is not an object"});
  }
}

TEST_F(VouchCard, DisplayStringsAreFlooredCountedAndNamed) {
  const Json s = display_strings(shareable_fps_result());
  EXPECT_EQ(s["after_avg"], "143.9");
  EXPECT_EQ(s["before_avg"], "131.6");
  EXPECT_EQ(s["after_p1"], "1% low  92.6");
  EXPECT_EQ(s["delta_avg"], "+12.3 average FPS");
  EXPECT_EQ(s["delta_p1"], "+4.0 1% low");
  EXPECT_EQ(s["footer1"], "Tavrin changed: Game Mode and 2 more settings");
  EXPECT_EQ(s["windows"], "3 + 3 capture windows \xC2\xB7 20s each");
  EXPECT_EQ(s["date"], "Sep 24, 2026");
  EXPECT_EQ(s["game"], "Counter-Strike 2");
  EXPECT_EQ(s["cpu"], "AMD Ryzen 7 7800X3D 8-Core Processor");
  EXPECT_EQ(s["ram"], "32 GB RAM");
  EXPECT_EQ(s["method"], "PresentMon 2.x \xC2\xB7 median of capture windows");
  EXPECT_EQ(s["disclosure"], "Ad: shared from the Tavrin app. Some people who share got Tavrin free.");
  EXPECT_EQ(s["footer2"], "Both gains cleared this run's noise floor. Results vary by game and PC.");
  EXPECT_EQ(s["verification"], "Local result");
  EXPECT_EQ(s["brand"], "TAVRIN");

  Json r = shareable_fps_result();
  r["attribution"]["changes"] = {"Game Mode", "HAGS"};
  r["game"] = Json::object();
  r["specs"] = {{"cpu", "  "}, {"ram_gb", 15.9}};
  r["measurement"].erase("window_seconds");
  const Json t = display_strings(r);
  EXPECT_EQ(t["footer1"], "Tavrin changed: Game Mode and 1 more setting");
  EXPECT_EQ(t["game"], "Unknown game");
  EXPECT_EQ(t["cpu"], "Unknown CPU");
  EXPECT_EQ(t["gpu"], "Unknown GPU");
  EXPECT_EQ(t["ram"], "15.9 GB RAM");
  EXPECT_EQ(t["windows"], "3 + 3 capture windows");
  r["game"] = {{"process", "valorant.exe"}};
  r["attribution"]["changes"] = {"Game Mode"};
  r["specs"].erase("ram_gb");
  r["created_at"] = 1e300;  // no creation time: today's date, never a wrapped one
  const Json u = display_strings(r);
  EXPECT_EQ(u["date"].get<std::string>().size(), 12u) << u["date"];
  EXPECT_EQ(u["game"], "valorant.exe");
  EXPECT_EQ(u["footer1"], "Tavrin changed: Game Mode");
  EXPECT_EQ(u["ram"], "");
}

TEST_F(VouchCard, CuttingDropsCharactersUntilTheEllipsisFits) {
  // Ten pixels per character, whatever its bytes.
  const auto width = [](const std::string& t) {
    float n = 0;
    for (unsigned char c : t) n += (c & 0xC0) != 0x80 ? 10.0f : 0.0f;
    return n;
  };
  EXPECT_EQ(cut_to_width("abcde", 50, width), "abcde");
  EXPECT_EQ(cut_to_width("abcdefghij", 50, width), "abcd\xE2\x80\xA6");
  EXPECT_EQ(cut_to_width("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 30, width), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(cut_to_width("abcdef", 5, width), "\xE2\x80\xA6");
}

TEST_F(VouchCard, TheCardIsDrawnInItsColoursAndBoxes) {
  Log log;
  const Rendered card = render(shareable_fps_result());
  ASSERT_TRUE(card.ok) << card.error;
  ASSERT_EQ(card.width, 1200u);
  ASSERT_EQ(card.height, 630u);
  ASSERT_EQ(card.rgb.size(), 1200u * 630u * 3u);
  struct Sample {
    const char* what;
    int x, y;
    std::uint32_t colour;
  };
  for (const Sample& s :
       {Sample{"canvas", 20, 20, CANVAS}, Sample{"canvas below the footer", 600, 610, CANVAS},
        Sample{"before panel", 80, 360, SURFACE}, Sample{"after panel", 740, 180, SURFACE},
        Sample{"gains strip", 450, 440, MINT_WASH}, Sample{"arrow line", 400, 262, MINT_DEEP},
        Sample{"arrow head", 426, 262, MINT_DEEP}, Sample{"slot border top", 1000, 490, INK_FAINT},
        Sample{"slot border left", 916, 526, INK_FAINT}, Sample{"slot inside", 930, 500, CANVAS},
        Sample{"a panel's rounded corner", 64, 154, CANVAS}})
    EXPECT_EQ(at(card, s.x, s.y), rgb(s.colour)) << s.what;
  // Without a mark the brand starts at x 64 and the gap is told.
  EXPECT_NEAR(first_ink(card, 55, 85, 0), 64, 2);
  ASSERT_EQ(card.warnings.size(), 1u);
  EXPECT_EQ(card.warnings[0].rfind("card mark unavailable: ", 0), 0u) << card.warnings[0];
  EXPECT_TRUE(log.has("card mark unavailable: "));
}

TEST_F(VouchCard, TheMarkIsShrunkIntoTheBandAndMovesTheBrand) {
  // A 120 x 60 red mark: shrunk to 60 x 30 at (64, 54), the text 18 px right of it.
  std::string rgba;
  for (int i = 0; i < 120 * 60; ++i) rgba += std::string("\xC8\x10\x10\xFF", 4);
  testing::mkdirs(wp::parent(mark_path()));
  testing::put(mark_path(), art::game_art::encode_png(120, 60, rgba));
  const Rendered card = render(shareable_fps_result());
  ASSERT_TRUE(card.ok) << card.error;
  EXPECT_TRUE(card.warnings.empty());
  EXPECT_EQ(at(card, 90, 68), (Rgb{0xC8, 0x10, 0x10}));
  EXPECT_EQ(at(card, 90, 88), rgb(CANVAS));
  EXPECT_NEAR(first_ink(card, 55, 85, 130), 142, 2);
}

TEST_F(VouchCard, ContextLinesNeverPassTheColumn) {
  Json r = shareable_fps_result();
  r["game"]["label"] = std::string(200, 'W');
  const Rendered card = render(r);
  ASSERT_TRUE(card.ok) << card.error;
  // The game line's rows: ink up to the column's edge, nothing beyond it.
  EXPECT_GT(first_ink(card, 180, 200, 1000), 0);
  for (int x = 1137; x < 1200; ++x)
    for (int y = 154; y < 446; ++y) ASSERT_EQ(at(card, x, y), rgb(CANVAS)) << x << "," << y;
}

TEST_F(VouchCard, RenderRefusesWhatItMustNotDraw) {
  Json r = shareable_fps_result();
  r["verification"]["url"] = "https://example.test/v/1";
  Rendered card = render(r);
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.error, "Unsupported verification payload");
  EXPECT_TRUE(card.rgb.empty());
  r = shareable_fps_result();
  r["eligibility"]["shareable"] = false;
  r["measurement"]["before"]["n"] = 1;
  card = render(r);
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.error, "result is not shareable; before has under 3 windows");
  EXPECT_TRUE(card.rgb.empty());
}

class VouchCardWithoutFonts : public VouchCard {
 protected:
  std::string profile() const override { return "no-fonts"; }
};

TEST_F(VouchCardWithoutFonts, NoFontOfTheChainFailsTheCard) {
  const Rendered card = render(shareable_fps_result());
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.error,
            "No deterministic card font available (tried segoeuib.ttf, seguisb.ttf, arialbd.ttf in "
            "C:\\Windows\\Fonts)");
  const Json saved = save(shareable_fps_result());
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(saved["errors"], Json::array({card.error}));
}

TEST_F(VouchCard, AFontThatIsALinkIsNotFollowed) {
  // arialbd.ttf turned into a link to the regular face: the bold chain is
  // left without a font, and nothing is read through the link.
  const std::string bold = "C:\\Windows\\Fonts\\arialbd.ttf";
  ASSERT_EQ(platform::files().delete_file(bold), platform::err::success);
  ASSERT_EQ(platform::sim::files_control::plant_symlink(bold, "C:\\Windows\\Fonts\\arial.ttf", false),
            platform::err::success);
  const Rendered card = render(shareable_fps_result());
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.error.rfind("No deterministic card font available (tried segoeuib.ttf", 0), 0u)
      << card.error;
}

// The PNG's chunk types in order.
std::vector<std::string> chunks(const std::string& png) {
  std::vector<std::string> out;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t len = static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
                              static_cast<unsigned char>(png[at + 3]);
    out.push_back(png.substr(at + 4, 4));
    at += 12 + len;
  }
  return out;
}

TEST_F(VouchCard, SaveWritesOnePngPerResultWithItsDigest) {
  Log log;
  const Json first = save(shareable_fps_result());
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string path = wp::join(wp::join(core::paths::data_dir(), "vouch_cards"), id + ".png");
  EXPECT_EQ(first["result_id"], id);
  EXPECT_EQ(first["path"], path);
  EXPECT_EQ(first["width"], 1200);
  EXPECT_EQ(first["height"], 630);
  const std::optional<std::string> png = read_plain_file(path, 16u << 20);
  ASSERT_TRUE(png);
  EXPECT_EQ(first["sha256"], core::feature_journal::sha256_hex(*png));
  EXPECT_EQ(chunks(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(png->substr(24, 2), std::string("\x08\x02", 2));  // 8-bit RGB
  auto decoded = platform::images().decode(*png, 3);
  ASSERT_EQ(decoded.error, 0u);
  EXPECT_EQ(decoded.value.width, 1200u);
  EXPECT_EQ(decoded.value.pixels.substr(0, 3), "\xF6\xF3\xEC");
  EXPECT_TRUE(log.has("vouch card rendered: " + id + ".png"));

  // Saving again overwrites the same file: still one card in the folder.
  const Json second = save(shareable_fps_result());
  ASSERT_EQ(second["ok"], true);
  EXPECT_EQ(second["path"], path);
  auto listed = platform::files().list_directory(wp::join(core::paths::data_dir(), "vouch_cards"));
  ASSERT_TRUE(listed.ok());
  std::size_t cards = 0;
  for (const auto& f : listed.value) cards += f.name.size() > 4 && f.name.substr(f.name.size() - 4) == ".png";
  EXPECT_EQ(cards, 1u);

  // An invalid result writes nothing and answers its errors.
  Json bad = shareable_fps_result("fedcba9876543210fedcba9876543210");
  bad["eligibility"]["shareable"] = false;
  const Json refused = save(bad);
  EXPECT_EQ(refused, (Json{{"ok", false}, {"errors", {"result is not shareable"}}}));
}

TEST_F(VouchCard, AFailedWriteIsToldAndAnswered) {
  Log log;
  // A file where the cards' folder should be.
  testing::put(wp::join(core::paths::data_dir(), "vouch_cards"), "not a folder");
  const Json saved = save(shareable_fps_result());
  EXPECT_EQ(saved["ok"], false);
  ASSERT_EQ(saved["errors"].size(), 1u);
  const std::string error = saved["errors"][0].get<std::string>();
  EXPECT_EQ(error.rfind("The card could not be saved: ", 0), 0u) << error;
  EXPECT_TRUE(log.has("vouch card could not be saved: "));
}

}  // namespace
}  // namespace tavrin::update::vouch_card
