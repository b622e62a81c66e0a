// The result card routes against the benchmark store's own proof: the
// server's shareable gate, the saved card served inline and as a download,
// the id taken only in its exact form, and the clipboard copy as a 24-bit
// CF_DIB with the clipboard closed on every path.
#include "app/routes/vouch_card_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/benchmark_fps.h"
#include "core/feature_journal.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "update/vouch_card.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace cb = capture::benchmark;
namespace sim = platform::sim;

class VouchCardRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    update::vouch_card::reset_font_cache_for_testing();
    // A change record that moves between the sides: the after windows credit it.
    cb::ChangeAttribution a;
    a.current_changes = [this] {
      return Json{{"ok", true},
                  {"digest", value_},
                  {"changes",
                   {{"cpu/priority", {{"label", "CPU: Priority"}, {"value", value_}, {"verified", true}}}}}};
    };
    a.credited = [](const Json& before, const Json& after) {
      std::vector<cb::FpsCredit> out;
      for (const auto& [id, e] : after.items())
        if (!before.contains(id) || before[id]["value"] != e["value"])
          out.push_back({id, e["value"].get<std::string>(), e["label"].get<std::string>()});
      return out;
    };
    a.credit_id = [](const std::vector<cb::FpsCredit>& items) -> std::optional<std::string> {
      if (items.empty()) return std::nullopt;
      return items.front().id + "=" + items.front().value;
    };
    cb::set_change_attribution(std::move(a));
    cb::set_gpu_name_reader([] { return std::string("Test GPU"); });
    app_ = std::make_unique<Application>();
    vouch_card_api::install_routes(*app_);
  }
  void TearDown() override {
    app_.reset();
    cb::set_change_attribution({});
    cb::set_gpu_name_reader({});
    update::vouch_card::reset_font_cache_for_testing();
    SimTest::TearDown();
  }
  static Json cap(const std::string& id, double at, double avg, double p1) {
    return Json{{"captured", true}, {"duration_s", 20.0}, {"process", "Game.exe"},
                {"capture_id", id}, {"captured_at", at},  {"metrics", {{"fps_avg", avg}, {"fps_p1", p1}}}};
  }
  // `after` windows after three before windows, with the change made between them.
  void record(int after) {
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(cb::record_fps_capture("before", cap("b" + std::to_string(i), 100 + i, 60, 40)).first);
    value_ = "38";
    for (int i = 0; i < after; ++i)
      ASSERT_TRUE(cb::record_fps_capture("after", cap("a" + std::to_string(i), 200 + i, 72, 48)).first);
  }
  // As the dashboard sends it; the server hands the query over apart from the path.
  Response call(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = target.substr(target.find('?') + 1);
    r.headers.add("Host", "127.0.0.1:7331");
    r.headers.add("Origin", "http://127.0.0.1:7331");
    r.headers.add("X-Tavrin-CSRF", "c");
    r.headers.add("Cookie", "tavrin_session=" + app_->session_codec().encode(
                                                    Json{{"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
    return app_->handle(r);
  }
  std::string value_ = "2";
  std::unique_ptr<Application> app_;
};

TEST_F(VouchCardRoutes, AProofThatIsNotShareableIsBlockedOnTheServer) {
  record(2);
  Response r = call("POST", "/api/vouch-card");
  EXPECT_EQ(r.status, 409);
  const Json j = Json::parse(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["blocked"], true);
  EXPECT_EQ(j["eligibility"], cb::fps_result()["eligibility"]);
  EXPECT_EQ(j["eligibility"]["shareable"], false);
  EXPECT_EQ(
      j["reason"],
      "Result is not shareable \xE2\x80\x94 it must be a ready, positive, noise-significant measurement of a "
      "change Tavrin recorded between the windows.");
}

TEST_F(VouchCardRoutes, AShareableProofBecomesACardServedInlineAndAsADownload) {
  record(3);
  Response made = call("POST", "/api/vouch-card");
  ASSERT_EQ(made.status, 200) << made.body;
  const Json j = Json::parse(made.body);
  const std::string id = cb::fps_result()["result_id"].get<std::string>();
  EXPECT_EQ(j, (Json{{"ok", true},
                     {"result_id", id},
                     {"preview_url", "/api/vouch-card/" + id + ".png"},
                     {"download_url", "/api/vouch-card/" + id + ".png?download=1"},
                     {"width", 1200},
                     {"height", 630},
                     {"sha256", j["sha256"]}}));

  Response inline_card = call("GET", "/api/vouch-card/" + id + ".png");
  ASSERT_EQ(inline_card.status, 200);
  EXPECT_EQ(inline_card.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(inline_card.headers.get("Content-Disposition"),
            "inline; filename=\"tavrin-result-" + id.substr(0, 8) + ".png\"");
  EXPECT_EQ(core::feature_journal::sha256_hex(inline_card.body), j["sha256"]);
  Response download = call("GET", "/api/vouch-card/" + id + ".png?download=1");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.get("Content-Disposition"),
            "attachment; filename=\"tavrin-result-" + id.substr(0, 8) + ".png\"");
  EXPECT_EQ(download.body, inline_card.body);
}

class VouchCardRoutesWithoutFonts : public VouchCardRoutes {
 protected:
  std::string profile() const override { return "no-fonts"; }
};

TEST_F(VouchCardRoutesWithoutFonts, ARendererRefusalAnswersItsRecord) {
  record(3);
  Response r = call("POST", "/api/vouch-card");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"ok", false},
                  {"errors",
                   {"No deterministic card font available (tried segoeuib.ttf, seguisb.ttf, arialbd.ttf in "
                    "C:\\Windows\\Fonts)"}}}));
}

TEST_F(VouchCardRoutes, OnlyAnExactIdOfASavedCardIsFound) {
  record(3);
  ASSERT_EQ(call("POST", "/api/vouch-card").status, 200);
  const std::string id = cb::fps_result()["result_id"].get<std::string>();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json unknown = {{"ok", false}, {"error", "unknown card"}};
  for (const std::string& bad : {upper, id.substr(0, 31), std::string("..\\..\\") + id.substr(6),
                                 std::string(32, 'f'), std::string("../") + id.substr(3)}) {
    for (const auto& [method, path] :
         {std::pair<std::string, std::string>{"GET", "/api/vouch-card/" + bad + ".png"},
          {"POST", "/api/vouch-card/" + bad + "/copy"}}) {
      Response r = call(method, path);
      EXPECT_EQ(r.status, 404) << method << " " << path;
      if (r.status == 404 && r.body.front() == '{') {
        EXPECT_EQ(Json::parse(r.body), unknown) << path;
      }
    }
  }
  EXPECT_EQ(call("GET", "/api/vouch-card/" + id + ".jpg").status, 404);
  EXPECT_EQ(sim::desktop_control().clipboard_closes(), 0);  // no lookup reached the clipboard
}

TEST_F(VouchCardRoutes, CopyPutsTheCardOnTheClipboardAsA24BitDib) {
  record(3);
  ASSERT_EQ(call("POST", "/api/vouch-card").status, 200);
  const std::string id = cb::fps_result()["result_id"].get<std::string>();
  Response r = call("POST", "/api/vouch-card/" + id + "/copy");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"copied", true}}));
  const std::optional<std::string> dib = sim::desktop_control().clipboard_data(platform::CF_DIB_);
  ASSERT_TRUE(dib);
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*dib)[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*dib)[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*dib)[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*dib)[at + 3])) << 24;
  };
  EXPECT_EQ(u32(0), 40u);    // a BITMAPINFOHEADER, no file header before it
  EXPECT_EQ(u32(4), 1200u);  // width
  EXPECT_EQ(u32(8), 630u);   // height: bottom-up
  EXPECT_EQ((*dib)[14], 24);
  EXPECT_EQ(u32(16), 0u);  // BI_RGB
  ASSERT_EQ(dib->size(), 40u + 3600u * 630u);
  // The first pixel stored is the card's bottom-left one, blue first: the canvas colour.
  EXPECT_EQ(dib->substr(40, 3), "\xEC\xF3\xF6");
  EXPECT_FALSE(sim::desktop_control().clipboard_open());
  EXPECT_EQ(sim::desktop_control().clipboard_closes(), 1);
}

TEST_F(VouchCardRoutes, AFailingClipboardStepIsAnsweredAndTheClipboardClosed) {
  record(3);
  ASSERT_EQ(call("POST", "/api/vouch-card").status, 200);
  const std::string id = cb::fps_result()["result_id"].get<std::string>();
  std::vector<std::string> warnings;
  auto previous = core::log_hook::set_sink([&](const core::log_hook::Record& rec) {
    if (rec.level == core::log_hook::Level::warning) warnings.push_back(rec.message);
  });
  struct Case {
    platform::WinError open, empty, set, close;
    const char* error;
    int closes;
  };
  for (const Case& c :
       {Case{5, 0, 0, 0, "clipboard copy failed: OpenClipboard failed (error 5)", 0},
        Case{0, 1418, 0, 0, "clipboard copy failed: EmptyClipboard failed (error 1418)", 1},
        Case{0, 0, 8, 0, "clipboard copy failed: SetClipboardData failed (error 8)", 1},
        Case{0, 0, 0, 1418, "clipboard copy failed: CloseClipboard failed (error 1418)", 1}}) {
    const int before = sim::desktop_control().clipboard_closes();
    sim::desktop_control().fail_clipboard(c.open, c.empty, c.set, c.close);
    warnings.clear();
    Response r = call("POST", "/api/vouch-card/" + id + "/copy");
    EXPECT_EQ(r.status, 500) << c.error;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(warnings, std::vector<std::string>{std::string("vouch-card ") + c.error});
    EXPECT_FALSE(sim::desktop_control().clipboard_open());
    EXPECT_EQ(sim::desktop_control().clipboard_closes() - before, c.closes);
  }
  core::log_hook::set_sink(std::move(previous));
}

}  // namespace
}  // namespace tavrin::app
