// The title catalog: exact lookups, the default profile handed out as the
// catalog's own record, the protected titles and the library markers.
#include "observe/game_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/text.h"

namespace tavrin::observe {
namespace {

TEST(GameCatalog, LookupIsByTheWholeNameInAnyCase) {
  for (const char* name :
       {"VALORANT-Win64-Shipping.exe", "valorant-win64-shipping.exe", "VALORANT-WIN64-SHIPPING.EXE"}) {
    const GameProfile& p = get_game_profile(name);
    EXPECT_EQ(p.label, "Valorant") << name;
    EXPECT_EQ(p.anticheat_product, "Vanguard (Riot)");
    EXPECT_EQ(p.affinity, "pcores");
    EXPECT_FALSE(p.touch_process);
  }
  // No row, no name, or a path: the catalog's own default record, not a copy.
  for (const char* name : {"ow2.exe", "", "C:\\Games\\Counter-Strike\\cs2.exe", "cs2", " cs2.exe"})
    EXPECT_EQ(&get_game_profile(name), &DEFAULT_PROFILE) << name;
  EXPECT_EQ(&get_game_profile(), &DEFAULT_PROFILE);
  EXPECT_NE(&get_game_profile("cs2.exe"), &DEFAULT_PROFILE);
  EXPECT_TRUE(get_game_profile("cs2.exe").touch_process);
}

TEST(GameCatalog, CallOfDutyRowsAreTheDefaultWithALabelAndAProduct) {
  for (const char* name : {"warzone.exe", "cod.exe", "ModernWarfare.exe"}) {
    const GameProfile& p = get_game_profile(name);
    EXPECT_EQ(p.label, "Call of Duty");
    EXPECT_FALSE(p.touch_process);
    EXPECT_FALSE(p.affinity.has_value());
    EXPECT_EQ(p.notes, DEFAULT_PROFILE.notes);
    EXPECT_EQ(p.anticheat_product, "Ricochet (CoD)");
    EXPECT_EQ(p.bias, DEFAULT_PROFILE.bias);
  }
  EXPECT_EQ(DEFAULT_PROFILE.to_json().dump(),
            "{\"label\":\"Game\",\"bias\":\"balanced\",\"priority\":\"high\",\"touch_process\":false,"
            "\"suspend_safe\":true,\"notes\":\"Unknown game \u2014 hands-off by default for safety; "
            "system-wide optimizations still applied.\"}");
}

TEST(GameCatalog, TablesHoldTogether) {
  std::set<std::string> keys;
  for (const auto& [key, p] : GAME_PROFILES) {
    EXPECT_EQ(std::string(key), core::text::lower(key));
    EXPECT_TRUE(keys.insert(std::string(key)).second) << key;
    EXPECT_EQ(p.priority, "high");
    EXPECT_TRUE(p.suspend_safe);
    // A protected title never lets game mode touch its process.
    if (p.anticheat_product) {
      EXPECT_FALSE(p.touch_process) << key;
    }
  }
  // Every watched executable but ow2.exe has a row.
  for (std::string_view sig : GAME_SIGNATURES) {
    if (sig != "ow2.exe") {
      EXPECT_TRUE(keys.count(core::text::lower(sig))) << sig;
    }
  }
  EXPECT_FALSE(keys.count("ow2.exe"));
}

TEST(GameCatalog, LibraryMarkers) {
  EXPECT_TRUE(in_game_library("D:\\SteamLibrary\\steamapps\\common\\Apex Legends\\r5apex.exe"));
  EXPECT_TRUE(in_game_library("C:\\Users\\Player\\Games\\thing.exe"));
  EXPECT_TRUE(in_game_library("C:\\XboxGames\\Halo\\Content\\halo.exe"));
  EXPECT_FALSE(in_game_library("C:\\Program Files\\Notepad++\\notepad++.exe"));
  EXPECT_FALSE(in_game_library("C:\\Program Files\\MyGamesTool\\tool.exe"));
}

}  // namespace
}  // namespace tavrin::observe
