// The saved-settings reader of Terraria: the strict parser of config.json,
// the answers that touch no file, and the reader of the default location on
// a simulated PC. Every answer has `ready` false.
#include "game/terraria_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/safe_write.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "support/watched_files.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::terraria_config {
namespace {

// A saved file as the game writes it, with `extra` members after the ten.
std::string saved_file(const std::string& extra = "", const std::string& width = "1920",
                       const std::string& fullscreen = "false", const std::string& quality = "2",
                       const std::string& version = "279") {
  return "{\r\n  \"DisplayWidth\": " + width +
         ",\r\n  \"DisplayHeight\": 1080,\r\n  \"Fullscreen\": " + fullscreen +
         ",\r\n  \"WindowMaximized\": true,\r\n  \"WindowBorderless\": false,\r\n  \"GraphicsQuality\": " +
         quality +
         ",\r\n  \"BackgroundEnabled\": true,\r\n  \"FrameSkipMode\": 1,\r\n  \"LightingMode\": 3,\r\n"
         "  \"LastLaunchedVersion\": " +
         version + ",\r\n  \"Language\": \"Espa\xC3\xB1ol\",\r\n  \"MusicVolume\": 0.75" + extra + "\r\n}";
}

const std::set<std::string>& every_sentence() {
  static const std::set<std::string> all = [] {
    std::set<std::string> s;
    for (int r = 0; r <= static_cast<int>(Reason::unsupported_version); ++r)
      s.insert(std::string(reason_sentence(static_cast<Reason>(r))));
    return s;
  }();
  return all;
}

// The record's fixed fields, and its reason a fixed sentence (never a path
// or anything of the file).
void expect_record(const SavedSettingsContext& c, std::string_view code, const char* where) {
  const core::Json j = to_json(c);
  EXPECT_EQ(j["reason_code"], code) << where;
  EXPECT_EQ(j["ready"], false) << where;
  EXPECT_EQ(j["adapter"], "terraria_saved_settings") << where;
  EXPECT_EQ(j["adapter_version"], 1) << where;
  EXPECT_TRUE(every_sentence().count(j["reason"].get<std::string>())) << where;
}

using testing::WatchFiles;

class TerrariaConfig : public testing::SimTest {};

TEST_F(TerrariaConfig, SupportsOnlyTheGameItself) {
  for (const char* yes : {"terraria", "Terraria.exe", "TERRARIA", "terraria.EXE"})
    EXPECT_TRUE(supports(yes)) << yes;
  for (const char* no : {"TerrariaServer.exe", "tModLoader.exe", "terraria2", " terraria", "",
                         "C:\\Games\\Terraria\\Terraria.exe", "Games/terraria.exe"})
    EXPECT_FALSE(supports(no)) << no;
}

TEST_F(TerrariaConfig, PreparedContextIsNeverReady) {
  const core::Json j = to_json(prepared_context());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"adapter", "adapter_version", "ready", "status", "reason_code",
                                            "reason", "scope", "limitation"}));
  EXPECT_EQ(j["status"], "partial");
  EXPECT_EQ(j["reason_code"], "adapter_prepared");
  EXPECT_EQ(j["reason"],
            "Terraria saved-settings reader is prepared; active configuration and learning admission remain "
            "unverified");
  EXPECT_EQ(j["scope"], "default-location saved settings only");
  EXPECT_EQ(j["limitation"],
            "Active save directory, current-version compatibility, unsaved settings and scene identity are "
            "unverified.");
  EXPECT_EQ(j["ready"], false);
}

TEST_F(TerrariaConfig, AValidFileIsASavedSnapshotAndStillNotReady) {
  const SavedSettingsContext c = parse_snapshot("\xEF\xBB\xBF" + saved_file());
  expect_record(c, "admission_unverified", "valid");
  const core::Json j = to_json(c);
  EXPECT_EQ(j["status"], "saved_snapshot");
  EXPECT_EQ(j["reason"],
            "Saved Terraria settings are readable; active configuration and learning admission remain "
            "unverified");
  const std::string digest = j["configuration_digest"];
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["saved_settings"].dump(),
            R"({"DisplayWidth":1920,"DisplayHeight":1080,"Fullscreen":false,"WindowMaximized":true,)"
            R"("WindowBorderless":false,"GraphicsQuality":2,"BackgroundEnabled":true,"FrameSkipMode":1,)"
            R"("LightingMode":3,"LastLaunchedVersion":279})");
  // The digest is the SHA-256 of the canonical form of the whole document.
  EXPECT_EQ(digest, parse_snapshot(saved_file()).configuration_digest);
}

TEST_F(TerrariaConfig, DigestFollowsTheWholeDocumentNotItsLayout) {
  const auto base = parse_snapshot(saved_file()).configuration_digest;
  ASSERT_TRUE(base);
  EXPECT_NE(parse_snapshot(saved_file(",\"Zoom\": 1.5")).configuration_digest, base);
  // Reordered, respaced, with the non-ASCII letter as an escape: one document.
  const std::string same =
      R"({"MusicVolume":0.75,"Language":"Espa\u00f1ol","LastLaunchedVersion":279,"LightingMode":3,)"
      R"("FrameSkipMode":1,"BackgroundEnabled":true,"GraphicsQuality":2,"WindowBorderless":false,)"
      R"("WindowMaximized":true,"Fullscreen":false,"DisplayHeight":1080,"DisplayWidth":1920})";
  EXPECT_EQ(parse_snapshot(same).configuration_digest, base);
}

TEST_F(TerrariaConfig, RefusesWhatItCannotTrust) {
  auto nested = [](int levels) {
    return ",\"Deep\": " + std::string(levels, '[') + "1" + std::string(levels, ']');
  };
  auto many = [](int values) {
    std::string a = ",\"Many\": [";
    for (int i = 0; i < values; ++i) a += i ? ",0" : "0";
    return a + "]";
  };
  // The ten required members, the root, "Language", "MusicVolume" and the array: 14 values.
  struct Row {
    const char* name;
    std::string data;
    const char* code;
    Reason reason;
  };
  const std::vector<Row> rows = {
      {"a value at depth 16", saved_file(nested(15)), "admission_unverified", Reason::admission_unverified},
      {"a value at depth 17", saved_file(nested(16)), "invalid_json", Reason::invalid_json},
      {"4096 values", saved_file(many(4096 - 14)), "admission_unverified", Reason::admission_unverified},
      {"4097 values", saved_file(many(4097 - 14)), "invalid_json", Reason::invalid_json},
      {"a key repeated in another case", saved_file(",\"fullscreen\": true"), "invalid_json",
       Reason::invalid_json},
      {"a key repeated in a nested object", saved_file(",\"K\": {\"a\": 1, \"A\": 2}"), "invalid_json",
       Reason::invalid_json},
      {"a key repeated exactly", saved_file(",\"Language\": \"en\""), "invalid_json", Reason::invalid_json},
      {"NaN", saved_file(",\"Zoom\": NaN"), "invalid_json", Reason::invalid_json},
      {"a huge exponent", saved_file(",\"Zoom\": 1e400"), "invalid_json", Reason::invalid_json},
      {"bad UTF-8", saved_file(",\"Name\": \"\xC3\""), "invalid_json", Reason::invalid_json},
      {"a root array", "[" + saved_file() + "]", "invalid_json", Reason::invalid_json},
      {"two documents", saved_file() + saved_file(), "invalid_json", Reason::invalid_json},
      {"empty", "", "read_budget", Reason::read_budget},
      {"65537 bytes",
       saved_file(",\"Pad\": \"" + std::string(65537 - saved_file(",\"Pad\": \"\"").size(), 'x') + "\""),
       "read_budget", Reason::read_budget},
      {"a missing key", "{\"DisplayWidth\": 1920}", "missing_fields", Reason::missing_fields},
      {"Fullscreen 1", saved_file("", "1920", "1"), "unsupported_values", Reason::unsupported_presentation},
      {"GraphicsQuality true", saved_file("", "1920", "false", "true"), "unsupported_values",
       Reason::unsupported_presentation},
      {"GraphicsQuality 4", saved_file("", "1920", "false", "4"), "unsupported_values",
       Reason::unsupported_presentation},
      {"GraphicsQuality 2.0", saved_file("", "1920", "false", "2.0"), "unsupported_values",
       Reason::unsupported_presentation},
      {"DisplayWidth 0", saved_file("", "0"), "unsupported_values", Reason::unsupported_dimensions},
      {"DisplayWidth 32769", saved_file("", "32769"), "unsupported_values", Reason::unsupported_dimensions},
      {"DisplayWidth 32768", saved_file("", "32768"), "admission_unverified", Reason::admission_unverified},
      {"DisplayWidth 1920.0", saved_file("", "1920.0"), "unsupported_values", Reason::unsupported_dimensions},
      {"DisplayWidth 1e3", saved_file("", "1e3"), "unsupported_values", Reason::unsupported_dimensions},
      {"DisplayWidth true", saved_file("", "true"), "unsupported_values", Reason::unsupported_dimensions},
      {"a bad width and a bad switch: the switch first", saved_file("", "0", "1"), "unsupported_values",
       Reason::unsupported_presentation},
      {"version 0", saved_file("", "1920", "false", "2", "0"), "unsupported_values",
       Reason::unsupported_version},
      {"version 2147483648", saved_file("", "1920", "false", "2", "2147483648"), "unsupported_values",
       Reason::unsupported_version},
      {"version 18446744073709551615", saved_file("", "1920", "false", "2", "18446744073709551615"),
       "unsupported_values", Reason::unsupported_version},
  };
  for (const auto& r : rows) {
    const SavedSettingsContext c = parse_snapshot(r.data);
    expect_record(c, r.code, r.name);
    EXPECT_EQ(c.reason, r.reason) << r.name;
    EXPECT_EQ(c.configuration_digest.has_value(), r.reason == Reason::admission_unverified) << r.name;
  }
  EXPECT_EQ(reason_sentence(Reason::unsupported_presentation),
            "Saved presentation settings have unsupported values");
  EXPECT_EQ(reason_sentence(Reason::unsupported_dimensions), "Saved display dimensions are unsupported");
  EXPECT_EQ(reason_sentence(Reason::unsupported_version), "Saved version marker is unsupported");
}

class TerrariaReader : public testing::SimTest {
 protected:
  std::string documents() { return core::winexec::known_folder(DOCUMENTS_GUID); }
  std::string my_games() { return documents() + "\\My Games"; }
  std::string config() { return my_games() + "\\Terraria\\config.json"; }
  void save(std::string_view bytes, const std::string& path = "") {
    core::safe_write::write_bytes(path.empty() ? config() : path, bytes, core::safe_write::Fsync::off, true);
  }
};

TEST_F(TerrariaReader, ReadsTheDefaultFileAndIsStillNotReady) {
  save("\xEF\xBB\xBF" + saved_file());
  const SavedSettingsContext c = read_snapshot("Terraria.exe");
  expect_record(c, "admission_unverified", "the default file");
  EXPECT_EQ(c.configuration_digest, parse_snapshot(saved_file()).configuration_digest);
  expect_record(read_snapshot("TerrariaServer.exe"), "unsupported_game", "the dedicated server");
}

TEST_F(TerrariaReader, AnswersWithoutAFileTouchNoFile) {
  WatchFiles watch;
  expect_record(prepared_context(), "adapter_prepared", "prepared");
  EXPECT_TRUE(supports("terraria"));
  expect_record(parse_snapshot(saved_file()), "admission_unverified", "parsed");
  expect_record(read_snapshot("tModLoader.exe"), "unsupported_game", "another game");
  EXPECT_EQ(watch->calls, 0);
}

TEST_F(TerrariaReader, FollowsNoLinkOnTheWay) {
  namespace fc = platform::sim::files_control;
  auto code_of = [] { return std::string(reason_code(read_snapshot("terraria").reason)); };
  const std::string folder = my_games() + "\\Terraria";
  // The machine's own saved file.
  EXPECT_EQ(code_of(), "admission_unverified");
  ASSERT_EQ(platform::files().delete_file(config()), 0u);
  EXPECT_EQ(code_of(), "missing_config");
  ASSERT_EQ(platform::files().remove_directory(folder), 0u);
  EXPECT_EQ(code_of(), "missing_config");

  save("x", folder);  // a file where the folder should be
  EXPECT_EQ(code_of(), "unsupported_location");
  ASSERT_EQ(platform::files().delete_file(folder), 0u);
  ASSERT_EQ(platform::files().create_directory(folder, nullptr), 0u);
  EXPECT_EQ(code_of(), "missing_config");

  save(saved_file(), "C:\\Saves\\My Games\\Terraria\\config.json");
  ASSERT_EQ(fc::plant_symlink(config(), "C:\\Saves\\My Games\\Terraria\\config.json", false), 0u);
  EXPECT_EQ(code_of(), "unreadable_config");
  ASSERT_EQ(platform::files().delete_file(config()), 0u);
  ASSERT_EQ(platform::files().create_directory(config(), nullptr), 0u);
  EXPECT_EQ(code_of(), "unreadable_config");
  ASSERT_EQ(platform::files().remove_directory(config()), 0u);

  save("");
  EXPECT_EQ(code_of(), "read_budget");
  save(std::string(MAX_BYTES + 1, ' '));
  EXPECT_EQ(code_of(), "read_budget");
  save(saved_file());
  EXPECT_EQ(code_of(), "admission_unverified");
  ASSERT_EQ(fc::set_access_denied(config(), true), 0u);
  EXPECT_EQ(code_of(), "unreadable_config");
}

class TerrariaReaderWithAMyGamesJunction : public TerrariaReader {
 protected:
  std::string profile() const override { return "my-games-junction"; }
};

TEST_F(TerrariaReaderWithAMyGamesJunction, AJunctionOnTheWayIsAnUnsupportedLocation) {
  // The saved file is there, through My Games moved elsewhere and linked back.
  ASSERT_TRUE(platform::files().get_file_attributes(config()).ok());
  expect_record(read_snapshot("terraria"), "unsupported_location", "junction");
}

TEST_F(TerrariaReader, DocumentsOnANetworkShareOrRelativeAreUnavailable) {
  // The shell makes the per-user folders from this process's profile variable.
  for (const char* profile : {"\\\\nas\\home\\Alex", "//nas/home/Alex", "Alex"}) {
    ASSERT_EQ(platform::environment().set_environment_variable("USERPROFILE", profile), 0u);
    expect_record(read_snapshot("terraria"), "documents_unavailable", profile);
  }
}

TEST_F(TerrariaReader, AFileChangedBetweenTheChecksIsRefused) {
  save(saved_file());
  {
    // More bytes (and a new write time) while it is read.
    WatchFiles watch;
    watch->on_read = [&] { testing::append_in_place(config(), " "); };
    expect_record(read_snapshot("terraria"), "changed_during_read", "appended");
  }
  save(saved_file());
  {
    // Only the attributes: size, write time and identity stay; the change time moves.
    WatchFiles watch;
    watch->on_read = [&] {
      // File times tick with the host's coarse clock: the change comes a few ticks later.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(platform::files().set_file_attributes(config(), platform::file_attr::hidden), 0u);
    };
    expect_record(read_snapshot("terraria"), "changed_during_read", "attributes changed");
  }
  {
    // Replaced by another file of the same bytes after the first look. (While
    // it is open nobody can replace it: the reader does not share deleting.)
    WatchFiles watch;
    watch->on_open = [&] { save(saved_file()); };
    expect_record(read_snapshot("terraria"), "changed_during_read", "replaced");
  }
  expect_record(read_snapshot("terraria"), "admission_unverified", "left alone");
}

}  // namespace
}  // namespace tavrin::game::terraria_config
