// The settings-file editors of the game configuration presets, byte for byte:
// the byte-exact editor (one setting changed, every other byte kept, and its
// recorded state put back gives the file again), the preset editors, the
// codecs and value equality.
#include "game/config_tuner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::game::config_tuner {
namespace {

using namespace std::string_literals;

// Turns the lookup's pointer into a reference for the tests. Callers must pass an id the catalog
// holds, because title_spec gives null for others.
const TitleSpec& spec_of(std::string_view id) {
  const TitleSpec* s = title_spec(id);
  EXPECT_NE(s, nullptr) << id;
  return *s;
}

// Writes the byte order mark and then each character as its low byte and a zero, which is right
// for ASCII input. "V" gives FF FE 56 00.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// One file, one setting, one target, the bytes it must give; with `undoes`,
// setting it back to absent must give the file's bytes again.
struct EditCase {
  const char* name;
  const char* title;
  std::string file;
  const char* setting;
  std::optional<std::string> value;  // none: the absent target
  std::string want;
  // Set for cases where the key was missing and its section was there. It stays false where the
  // edit replaced an old value, which absent cannot bring back, and where a header was added too,
  // since removing the setting would leave the header behind.
  bool undoes = false;
};

// Each case makes one edit and compares the whole file, so a changed line end, mark or space
// elsewhere fails as well.
TEST(ConfigEditors, ByteExactEditorKeepsEveryOtherByte) {
  // A new line takes the line end the file uses, or LF where the file has none. It goes after the
  // last line of the section that is not blank. If that line has no terminator, the line end is
  // put before the new line and the file still ends without one: "a=1" becomes "a=1\r\nb=0" in a
  // CR LF file. Removing the new line must then take that line end away too. In the quoted format
  // the place is before the last closing brace, with one TAB in front and two between key and
  // value.
  const std::vector<EditCase> cases = {
      {"CR LF file lacking a key: inserted with CR LF after the section's last setting", "fortnite",
       "[ScalabilityGroups]\r\nsg.ResolutionQuality=100.000000\r\nsg.ViewDistanceQuality=2\r\n\r\n"
       "[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\n",
       "sg.ShadowQuality", "0",
       "[ScalabilityGroups]\r\nsg.ResolutionQuality=100.000000\r\nsg.ViewDistanceQuality=2\r\n"
       "sg.ShadowQuality=0\r\n\r\n[/Script/Engine.GameUserSettings]\r\nbUseVSync=False\r\n",
       true},
      {"last line without terminator: the insertion goes at the very end", "fortnite",
       "[ScalabilityGroups]\r\nsg.ViewDistanceQuality=2", "sg.ShadowQuality", "0",
       "[ScalabilityGroups]\r\nsg.ViewDistanceQuality=2\r\nsg.ShadowQuality=0", true},
      {"a section closed by two blank lines gets the key before them", "fortnite",
       "[ScalabilityGroups]\nsg.TextureQuality=3\n\n\n[Next]\nx=1\n", "sg.ShadowQuality", "0",
       "[ScalabilityGroups]\nsg.TextureQuality=3\nsg.ShadowQuality=0\n\n\n[Next]\nx=1\n", true},
      {"a section of blank lines only gets the key right after its header", "fortnite",
       "[ScalabilityGroups]\n\n[Next]\n", "sg.ShadowQuality", "0",
       "[ScalabilityGroups]\nsg.ShadowQuality=0\n\n[Next]\n", true},
      {"no section: the header and the key are appended", "fortnite", "[Other]\nx=1\n", "sg.ShadowQuality",
       "0", "[Other]\nx=1\n[ScalabilityGroups]\nsg.ShadowQuality=0\n"},
      {"an indented line with a comment keeps its indentation and spacing; the comment goes", "r6",
       "[SETTINGS]\r\n  ShadowQuality = 2 ; shadows\r\nVSync=1\r\n", "ShadowQuality", "0",
       "[SETTINGS]\r\n  ShadowQuality = 0\r\nVSync=1\r\n"},
      {"the same key outside the section is neither read nor changed", "r6",
       "[Other]\nShadowQuality=2\n[SETTINGS]\nVSync=1\n", "ShadowQuality", "0",
       "[Other]\nShadowQuality=2\n[SETTINGS]\nVSync=1\nShadowQuality=0\n", true},
      {"a key differing in case is not the setting", "r6", "[SETTINGS]\nshadowquality=2\n", "ShadowQuality",
       "0", "[SETTINGS]\nshadowquality=2\nShadowQuality=0\n", true},
      {"a header differing in case is the section", "r6", "[settings]\nShadowQuality=2\n", "ShadowQuality",
       "0", "[settings]\nShadowQuality=0\n"},
      {"only the first line of a setting counts", "r6", "[SETTINGS]\nVSync=1\nVSync=1\n", "VSync", "0",
       "[SETTINGS]\nVSync=0\nVSync=1\n"},
      {"a key-value line keeps its four TABs and changes only the quoted value", "apex",
       "\"VideoConfig\"\n{\n\t\t\"setting.csm_enabled\"\t\t\"1\"\n}\n", "setting.csm_enabled", "0",
       "\"VideoConfig\"\n{\n\t\t\"setting.csm_enabled\"\t\t\"0\"\n}\n"},
      {"a missing key-value setting goes before the last closing brace", "cs2",
       "\"video.cfg\"\r\n{\r\n\t\"setting.cpu_level\"\t\t\"2\"\r\n}\r\n", "setting.gpu_level", "0",
       "\"video.cfg\"\r\n{\r\n\t\"setting.cpu_level\"\t\t\"2\"\r\n\t\"setting.gpu_level\"\t\t\"0\"\r\n}\r\n",
       true},
      {"without a closing brace, at the end", "cs2", "\"setting.cpu_level\" \"2\"", "setting.gpu_level", "0",
       "\"setting.cpu_level\" \"2\"\n\t\"setting.gpu_level\"\t\t\"0\"", true},
      // The last line ends in a lone CR: the insertion's LF comes after it,
      // and removing the line gives the CR back too.
      {"a last line ending in CR is restored with its CR", "r6", "[SETTINGS]\nVSync=1\r", "ShadowQuality",
       "0", "[SETTINGS]\nVSync=1\r\nShadowQuality=0", true},
      {"the absent target removes the first line, a missing line stays missing", "apex",
       "\"setting.csm_enabled\" \"1\"\n\"setting.csm_enabled\" \"2\"\n", "setting.csm_enabled", std::nullopt,
       "\"setting.csm_enabled\" \"2\"\n"},
      {"a missing line stays missing", "apex", "\"setting.x\" \"1\"\n", "setting.csm_enabled", std::nullopt,
       "\"setting.x\" \"1\"\n"},
      {"a UTF-16 LE file is written back as UTF-16 LE with its mark", "r6",
       utf16le("[SETTINGS]\r\nShadowQuality=2\r\n"), "ShadowQuality", "0",
       utf16le("[SETTINGS]\r\nShadowQuality=0\r\n")},
      {"a UTF-8 file keeps its mark", "r6", "\xEF\xBB\xBF[SETTINGS]\nVSync=1\n", "VSync", "0",
       "\xEF\xBB\xBF[SETTINGS]\nVSync=0\n"},
      {"bytes of another code page pass through as they are", "r6", "[SETTINGS]\n; r\xE9glages\nVSync=1\n",
       "VSync", "0", "[SETTINGS]\n; r\xE9glages\nVSync=0\n"},
  };
  for (const auto& c : cases) {
    const TitleSpec& spec = spec_of(c.title);
    // Both kinds of target go through the same set_setting call: a value replaces or inserts a
    // line, and absent removes the first one that matches.
    const GameSettingState target = c.value ? GameSettingState::of(*c.value) : GameSettingState::absent();
    const std::string got = set_setting(c.file, spec, c.setting, target);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.undoes) {
      // The undo starts from the editor's own output, not from the expected text, so it tests the
      // two steps as a pair.
      EXPECT_EQ(set_setting(got, spec, c.setting, GameSettingState::absent()), c.file) << c.name;
    }
  }
}

// The inputs mix CR LF and LF, leave out the last line end or lack most of the preset's keys,
// since these are the cases where an insertion has to choose a line end and the undo has to find
// it again.
TEST(ConfigEditors, InsertionsUndoneInReverseOrderGiveTheFileBack) {
  // Every setting of each preset set one at a time, then every recorded state
  // put back, the last first: the exact bytes, whatever the line ends.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"fortnite", "[ScalabilityGroups]\r\nsg.ResolutionQuality=75.000000\r\nsg.FoliageQuality=3"},
      {"fortnite", "[ScalabilityGroups]\nsg.TextureQuality=3\r\n\n"},
      {"r6", "[SETTINGS]\n  VSync = 1 ; on\n\n[DISPLAY]\nMode=1\n"},
      {"cs2", "\"video.cfg\"\n{\n\t\"setting.cpu_level\"\t\t\"3\"\r\n}"},
      {"apex", "\"VideoConfig\"\r\n{\r\n\t\"setting.dvs_enable\"\t\t\"0\"\r\n}\r\n"},
  };
  for (const auto& [title, file] : files) {
    const TitleSpec& spec = spec_of(title);
    std::vector<std::string> names;
    for (const auto& [k, v] : spec.values) names.emplace_back(k);
    // Recorded before any edit. A value is kept with what follows it, so "  VSync = 1 ; on" is
    // recorded as "1 ; on"; setting it to "0" drops the comment and putting the recorded text back
    // returns it.
    const auto recorded = read_settings(file, spec, names);
    std::string bytes = file;
    for (const auto& [k, v] : spec.values)
      bytes = set_setting(bytes, spec, k, GameSettingState::of(std::string(v)));
    // Read back after the whole preset is in, so a later edit that disturbed an earlier setting
    // would show. The texts must be identical, not just equal as numbers.
    for (const auto& [k, v] : spec.values) {
      auto now = read_settings(bytes, spec, {std::string(k)});
      EXPECT_EQ(now.at(std::string(k)), std::string(v)) << title << " " << k;
    }
    // The order matters most for a file without a final line end: each insertion puts one before
    // its new line, and removing the newest line first returns the end of the file to what it was
    // one step earlier.
    for (auto it = spec.values.rbegin(); it != spec.values.rend(); ++it) {
      const auto& prior = recorded.at(std::string(it->first));
      // An empty optional means the file had no such line, so the undo removes it. A recorded text
      // is written back exactly, even when it equals the preset's value as a number.
      bytes = set_setting(bytes, spec, it->first,
                          prior ? GameSettingState::of(*prior) : GameSettingState::absent());
    }
    EXPECT_EQ(bytes, file) << title;
  }
}

// Reading keeps the exact text, because the undo writes it back. Spaces right after "=" are
// skipped, but a trailing space or comment belongs to the value: "= 2 ;far" reads as "2 ;far".
TEST(ConfigEditors, ReadsExactValueTexts) {
  const TitleSpec& fortnite = spec_of("fortnite");
  const auto v =
      read_settings("[ScalabilityGroups]\nsg.ResolutionQuality=100\nsg.ViewDistanceQuality= 2 ;far\n",
                    fortnite, {"sg.ResolutionQuality", "sg.ViewDistanceQuality", "sg.ShadowQuality"});
  EXPECT_EQ(v.at("sg.ResolutionQuality"), "100");
  // Whether two values mean the same is left to same_value, so "100" can be recorded as it stands
  // and still count as the wanted "100.000000".
  EXPECT_TRUE(same_value(*v.at("sg.ResolutionQuality"), "100.000000"));
  EXPECT_EQ(v.at("sg.ViewDistanceQuality"), "2 ;far");
  // A requested setting that is missing still gets an entry in the map, an empty optional, so at()
  // can be used on each requested name without throwing.
  EXPECT_EQ(v.at("sg.ShadowQuality"), std::nullopt);

  const TitleSpec& r6 = spec_of("r6");
  const auto vsync = read_settings("[SETTINGS]\r\nVSync=0 \r\n", r6, {"VSync"}).at("VSync");
  // The trailing space stays while the CR LF does not: the line end is no part of the value.
  EXPECT_EQ(vsync, "0 ");
  EXPECT_TRUE(same_value(*vsync, "0"));
  // No section, no setting; a key outside the section is not read.
  EXPECT_EQ(read_settings("VSync=1\n[Other]\nVSync=1\n", r6, {"VSync"}).at("VSync"), std::nullopt);
}

TEST(ConfigEditors, RefusalsChangeNothing) {
  const TitleSpec& apex = spec_of("apex");
  const TitleSpec& r6 = spec_of("r6");
  const std::string kv = "\"setting.csm_enabled\" \"1\"\n";
  // Runs an edit and gives the fault it threw, or nothing if it went through. Exceptions of other
  // types are not caught and fail the test.
  auto fault_of = [](auto&& edit) -> std::optional<EditFault> {
    try {
      edit();
    } catch (const EditError& e) {
      return e.fault();
    }
    return std::nullopt;
  };
  struct Refusal {
    const TitleSpec& spec;
    std::string file;
    // Plain JSON, so that the cases can hold malformed states: a list, an unknown state name, a
    // value that is a number, or no value at all.
    core::Json target;
    EditFault fault;
  };
  // A double quote would end a quoted value early, and a line break in an INI value would start a
  // new line, here the header "[X]". The file itself is checked as well, even when the target is
  // absent. After the mark, "[\0[" has three bytes, which is no whole number of UTF-16 units. 00
  // D8 is the first half of a surrogate pair, and 41 00, the letter A, cannot be its second half.
  // The s suffix keeps the zero bytes, at which a plain literal would be cut off.
  const std::vector<Refusal> refusals = {
      {apex, kv, {{"state", "value"}, {"value", "a\"b"}}, EditFault::invalid_value},
      {r6, "[SETTINGS]\n", {{"state", "value"}, {"value", "0\r\n[X]"}}, EditFault::invalid_value},
      {r6, "[SETTINGS]\n", {{"state", "value"}, {"value", 0}}, EditFault::invalid_value},
      {r6, "[SETTINGS]\n", {{"state", "value"}}, EditFault::invalid_value},
      // Latin-1 cannot hold it.
      {r6, "[SETTINGS]\n", {{"state", "value"}, {"value", "\xE2\x82\xAC"}}, EditFault::invalid_value},
      {apex, kv, {{"state", "maybe"}}, EditFault::invalid_state},
      {apex, kv, core::Json::array(), EditFault::invalid_state},
      {apex, kv, {{"value", "0"}}, EditFault::invalid_state},
      {r6, "[SETTINGS]\nVSync=1\0\n"s, {{"state", "absent"}}, EditFault::not_text},
      {r6, "\xFF\xFE[\0["s, {{"state", "absent"}}, EditFault::undecodable},              // an odd length
      {r6, "\xFF\xFE\x00\xD8\x41\x00"s, {{"state", "absent"}}, EditFault::undecodable},  // a lone surrogate
  };
  for (const auto& r : refusals) {
    const std::string before = r.file;
    // The same setting name is used for all cases, also for apex files that have no such line: the
    // faults come from the target or the bytes, not from the setting being missing.
    EXPECT_EQ(fault_of([&] { set_setting(r.file, r.spec, "VSync", r.target); }), r.fault) << r.target.dump();
    EXPECT_EQ(r.file, before);
  }
  EXPECT_EQ(fault_message(EditFault::invalid_value), "Invalid game setting value");
  EXPECT_EQ(fault_message(EditFault::invalid_state), "Invalid recorded game setting state");
  EXPECT_EQ(fault_message(EditFault::not_text),
            "The settings file is not a text file Tavrin can edit safely");
  // A double quote is an ordinary character of an INI value.
  EXPECT_EQ(set_setting("[SETTINGS]\nVSync=1\n", r6, "VSync", GameSettingState::of("\"0\"")),
            "[SETTINGS]\nVSync=\"0\"\n");
  // The length is given because the text holds a zero byte. Reading refuses such a file with the
  // same fault as editing does.
  EXPECT_EQ(fault_of([&] { read_settings(std::string("x\0", 2), r6, {"VSync"}); }), EditFault::not_text);
}

// The editors work on decoded text and encode it again, so they can keep untouched bytes only if
// this round trip loses nothing.
TEST(ConfigEditors, DecodingAndReencodingGiveTheSameBytes) {
  // Covers an empty file, no mark, and the UTF-8 and both UTF-16 marks. 3D D8 00 DE is the pair
  // D83D DE00, one character, U+1F600. The last entry is not valid UTF-8. The UTF-8 mark is a
  // literal of its own because the "ca" of the next one would be read as more hex digits of \xBF.
  const std::vector<std::string> files = {
      "",
      "plain\r\nlines\n",
      "\xEF\xBB\xBF"
      "caf\xC3\xA9\n",
      "\xFF\xFE" + std::string("a\0\r\0\n\0\x3D\xD8\x00\xDE", 10),  // a surrogate pair
      std::string("\xFE\xFF\0a\0\n", 6),
      "latin \xE9\xFF\x80",
  };
  for (const auto& raw : files) {
    const Decoded d = decode(raw);
    // The mark is passed separately because the decoded text does not contain it. Leaving it out
    // would shorten marked files by two or three bytes.
    EXPECT_EQ(encode(d.text, d.codec, d.mark), raw) << raw;
  }
  EXPECT_EQ(decode("\xFF\xFE" + std::string("V\0", 2)).codec, Codec::utf16le);
  EXPECT_EQ(decode("\xFF\xFE" + std::string("V\0", 2)).text, "V");
  // A UTF-8 mark does not force UTF-8. The byte E9 after it is not valid there, so the rest is
  // read as Latin-1 and comes out as C3 A9, the UTF-8 form of the same character.
  EXPECT_EQ(decode("\xEF\xBB\xBFr\xE9").text, "r\xC3\xA9");  // Latin-1, one character per byte
}

TEST(ConfigEditors, PresetEditorsCountOnlyRealChanges) {
  // Two of the seven differ and one is missing; two hold their value in
  // another numeric form and are left as they are (the preset editor joins
  // lines with LF, so "as they are" is their text, not their line end).
  const std::string file =
      "[ScalabilityGroups]\r\nsg.ResolutionQuality=100\r\n  sg.ViewDistanceQuality = 3 ; epic\r\n"
      "sg.ShadowQuality=0\r\nsg.PostProcessQuality=0\r\nsg.TextureQuality=1.0\r\nsg.EffectsQuality=3\r\n\r\n"
      "[Other]\r\nx=1";
  const TitleSpec& fortnite = spec_of("fortnite");
  SettingChanges preset;
  for (const auto& [k, v] : fortnite.values) preset.emplace_back(k, v);
  // Compared by value, not by text: "100" and "1.0" already hold what the preset wants, so their
  // lines stay and they are not reported as applied.
  const TextEdit e = edit_ini_text(file, "ScalabilityGroups", preset);
  // The missing key lands after the blank line, right before the next header, where the byte-exact
  // editor would put it before the blank line. The last line "x=1" also gains a line end it did
  // not have.
  EXPECT_EQ(e.text,
            "[ScalabilityGroups]\nsg.ResolutionQuality=100\nsg.ViewDistanceQuality=2\nsg.ShadowQuality=0\n"
            "sg.PostProcessQuality=0\nsg.TextureQuality=1.0\nsg.EffectsQuality=0\n\nsg.FoliageQuality=0\n"
            "[Other]\nx=1\n");
  // Holds the settings that were changed or added, with their new values. An empty list would mean
  // the file already has the preset.
  EXPECT_EQ(e.applied,
            (SettingChanges{
                {"sg.ViewDistanceQuality", "2"}, {"sg.EffectsQuality", "0"}, {"sg.FoliageQuality", "0"}}));

  // The preset editor rewrites a whole line; the byte-exact one kept its spacing.
  EXPECT_EQ(edit_ini_text("[SETTINGS]\n  ShadowQuality = 2 ; x\n", "SETTINGS", {{"ShadowQuality", "0"}}).text,
            "[SETTINGS]\nShadowQuality=0\n");
  // A missing section: appended after the text's trailing line feeds.
  const TextEdit appended =
      edit_ini_text("[A]\r\nx=1\n\n", "SETTINGS", {{"VSync", "0"}, {"TextureQuality", "1"}});
  // The two line feeds at the end shrink to one before the new header. The CR LF after "[A]" stays
  // here, unlike in the edit above, where the section exists and the lines are joined again with
  // LF.
  EXPECT_EQ(appended.text, "[A]\r\nx=1\n[SETTINGS]\nVSync=0\nTextureQuality=1\n");
  EXPECT_EQ(appended.applied.size(), 2u);
  // Empty text gets the header as its first line, with no blank line before it.
  EXPECT_EQ(edit_ini_text("", "S", {{"k", "v"}}).text, "[S]\nk=v\n");

  // In the quoted format just the text between the value's quotes changes, so the TABs in front
  // and the space after "3" stay. "0.0" already equals "0" and is left alone, and the missing
  // setting goes in before the closing brace.
  const TextEdit kv = edit_keyvalue_text(
      "\"cfg\"\r\n{\r\n\t\t\"setting.cpu_level\"\t\"3\" \r\n\t\"setting.gpu_level\" \"0.0\"\r\n}\r\n",
      {{"setting.cpu_level", "0"}, {"setting.gpu_level", "0"}, {"setting.particle_detail", "0"}});
  EXPECT_EQ(kv.text,
            "\"cfg\"\n{\n\t\t\"setting.cpu_level\"\t\"0\" \n\t\"setting.gpu_level\" \"0.0\"\n"
            "\t\"setting.particle_detail\"\t\t\"0\"\n}\n");
  EXPECT_EQ(kv.applied, (SettingChanges{{"setting.cpu_level", "0"}, {"setting.particle_detail", "0"}}));
}

TEST(ConfigEditors, PresetEditorsSplitAtEveryLineBoundary) {
  // CR alone, VT, FF, NEL and LINE SEPARATOR end lines too; NO-BREAK SPACE trims.
  const TextEdit e =
      edit_ini_text("[SETTINGS]\rVSync=1\x0bTextureQuality=2\xC2\x85\xC2\xA0ShadowQuality=2\xE2\x80\xA8",
                    "SETTINGS", {{"VSync", "0"}, {"ShadowQuality", "0"}});
  // Four lines went in, ended by CR, VT, NEL and LINE SEPARATOR, and all come out ended by LF. Had
  // VT not split the text, TextureQuality would have been part of VSync's value and lost when that
  // line was rewritten.
  EXPECT_EQ(e.text, "[SETTINGS]\nVSync=0\nTextureQuality=2\nShadowQuality=0\n");
  EXPECT_EQ(e.applied.size(), 2u);
}

// Two values are the same if their trimmed texts are equal or if both are numbers of equal size.
// Letter case counts in the text comparison.
TEST(ConfigEditors, SameValueComparesNumbersAndTrimmedTexts) {
  struct Pair {
    const char* have;
    const char* wanted;
    bool same;
  };
  // An underscore is allowed between digits, so "1_000" is 1000, but "1__0" is no number, and
  // neither are hexadecimal "0x10" and empty text. "1e400" is too large for a double and becomes
  // infinity, equal to "inf". NaN does not equal itself as a number, so "nan" matches "nan" by
  // text alone and "NaN" does not match.
  for (const auto& p : std::vector<Pair>{{"1", "1.0", true},
                                         {"100", "100.000000", true},
                                         {" 0 ", "0", true},
                                         {"0\xC2\xA0", "0", true},
                                         {"1e2", "100", true},
                                         {"1_000", "1000", true},
                                         {"-0", "0", true},
                                         {"inf", "Infinity", true},
                                         {"1e400", "inf", true},
                                         {"abc", "abc", true},
                                         {"abc", "ABC", false},
                                         {"nan", "nan", true},  // equal texts
                                         {"nan", "NaN", false},
                                         {"1__0", "10", false},
                                         {"0x10", "16", false},
                                         {"", "0", false},
                                         {"2 ;far", "2", false},
                                         {".5", "0.5", true}})
    EXPECT_EQ(same_value(p.have, p.wanted), p.same) << p.have << " / " << p.wanted;
}

TEST(ConfigEditors, TitleForExeNamesOnlyCatalogExecutables) {
  struct Row {
    const char* exe;
    std::optional<std::string> title;
  };
  // The name after the last slash or backslash is compared, trimmed and without regard to letter
  // case. "cs2.exe\\" has nothing after its last separator, so it names no title. Launchers and
  // the Steam client give no title although they belong to a game's surroundings.
  for (const auto& r : std::vector<Row>{{"C:\\Games\\Siege\\RainbowSix_Vulkan.exe", "r6"},
                                        {"D:/Games/RAINBOWSIX_VULKAN.EXE", "r6"},
                                        {"rainbowsix_vulkan.exe", "r6"},
                                        {"  cs2.exe\t", "cs2"},
                                        {"FortniteClient-Win64-Shipping.exe", "fortnite"},
                                        {"r5apex.exe", "apex"},
                                        {"C:\\Program Files (x86)\\Steam\\steam.exe", std::nullopt},
                                        {"FortniteLauncher.exe", std::nullopt},
                                        {"cs2.exe\\", std::nullopt},
                                        {"", std::nullopt}})
    EXPECT_EQ(title_for_exe(r.exe), r.title) << r.exe;
}

TEST(ConfigEditors, CatalogHoldsTheFourTitlesInOrder) {
  std::vector<std::string> ids;
  for (const auto& t : TITLES) ids.emplace_back(t.id);
  // Compared as an ordered list, so moving a title in the catalog fails here as well as adding or
  // removing one.
  EXPECT_EQ(ids, (std::vector<std::string>{"fortnite", "cs2", "r6", "apex"}));
  EXPECT_EQ(spec_of("cs2").format, KV);
  EXPECT_EQ(spec_of("r6").section, "SETTINGS");
  // An unknown id gives a null pointer, so code that dereferences the result must know the id is
  // in the catalog or check first.
  EXPECT_EQ(title_spec("terraria"), nullptr);
}

}  // namespace
}  // namespace tavrin::game::config_tuner
