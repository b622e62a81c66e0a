// The startup half of the cleaning module against the simulated PC: switch
// states, switching off and putting back through the feature journal, the
// protection gate over shortcuts and the rule store, the records of older
// versions, and the hooks the feature journal replays them with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>

#include "core/base64.h"
#include "core/change_journal.h"
#include "core/feature_journal.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "optimize/cleaning.h"
#include "process/exclusions.h"
#include "support/exclusion_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::cleaning {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
namespace wp = tavrin::platform::winpath;
namespace fj = tavrin::core::feature_journal;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These paths name no hive. Each test pairs them with HKCU or HKLM, which is how one entry name
// can exist twice.
const std::string kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// Where disabled entries are kept in the older records: the Run value itself was moved here,
// instead of being left in place beside a switch.
const std::string kRunDisabled = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunDisabled";
const std::string kApprovedRun =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Values here are named after the whole file, such as "OBS Studio.lnk", while the listing shows
// the item without its extension.
const std::string kApprovedFolder =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

// Builds a switch value as a 4-byte flag followed by an 8-byte time, 12 bytes in all. The size is
// applied last, so it can cut the value short: size 4 keeps just the flag, and size 3 cuts into
// the flag itself.
std::vector<std::uint8_t> switch_of(std::uint32_t flag, std::uint64_t time = 0, std::size_t size = 12) {
  std::vector<std::uint8_t> b = preg::dword_bytes(flag);
  auto t = preg::qword_bytes(time);
  b.insert(b.end(), t.begin(), t.end());
  b.resize(size);
  return b;
}

// Wraps raw bytes in the form in which a captured registry value is stored: a state, base64 text
// and the value type. Passing another type makes a value whose bytes are right but whose type is
// wrong.
Json captured(const std::vector<std::uint8_t>& bytes, std::uint32_t type = preg::type_binary) {
  return Json{{"state", "value"}, {"value", {{"bytes", core::base64_encode(bytes)}}}, {"type", type}};
}

using testing::stored_exclusion_rule;

class StartupItems : public testing::SimTest {
 protected:
  // With the clock on manual, a time read by the test equals the time the module writes a moment
  // later, so whole switch values can be compared byte for byte.
  void SetUp() override {
    SimTest::SetUp();
    sim::clock_control().set_manual(true);
    module = std::make_unique<CleaningModule>();
  }
  // The module goes first, then its owner registration, and the simulated PC last. Without the
  // unregister call the registration would outlive the test and its module.
  void TearDown() override {
    module.reset();
    fj::unregister_owner(STARTUP_RECORD_OWNER);
    SimTest::TearDown();
  }
  sim::RegistryControl regctl() { return sim::RegistryControl(sim().root()); }
  void run_value(pf::RootKey hive, const std::string& name, const std::string& command,
                 const std::string& path = kRun) {
    regctl().poke(hive, path, name, preg::sz_value(command));
  }
  // Reads the switch value itself. Nothing returned means that no switch exists, which Windows and
  // the module treat as on.
  std::optional<pf::RegValue> approved(pf::RootKey hive, const std::string& name,
                                       const std::string& path = kApprovedRun) {
    return regctl().peek(hive, path, name);
  }
  // Takes a fresh listing on each call and returns a pointer into the rows member. The next call
  // replaces that vector, so an earlier pointer must not be used after it. Returns nullptr when no
  // row has both the name and the location.
  const StartupListingRow* row(const std::string& name, const std::string& location) {
    rows = module->startup_listing();
    for (const auto& r : rows)
      if (r.item.name == name && r.item.location == location) return &r;
    return nullptr;
  }
  std::string user_folder() { return startup_folders().at("folder_user"); }
  void plant_file(const std::string& path, const std::string& bytes) {
    core::safe_write::write_bytes(path, bytes, {}, true);
  }
  void write_rules(const Json& rules) { testing::put_exclusion_rules(rules); }
  // What the startup owner has on record and not yet put back, keyed like
  // "approved_run_hkcu:Tool". An empty result means there is nothing to undo.
  Json record() { return fj::entries(STARTUP_RECORD_OWNER); }

  std::unique_ptr<CleaningModule> module;
  std::vector<StartupListingRow> rows;
};

TEST(StartupSwitch, StatesOfTheSwitchValue) {
  // Flags 2 and 6 are on, 3 and 7 are off, while 0 and 4 are unknown although they are even too.
  // The time plays no part, and four bytes are enough for an answer. Three bytes, a type other
  // than binary or text that is not base64 give "unknown" instead of a guess.
  const std::pair<std::optional<Json>, std::optional<std::string>> cases[] = {
      {Json{{"state", "absent"}}, "on"},
      {captured(switch_of(2)), "on"},
      {captured(switch_of(6)), "on"},
      {captured(switch_of(3, 133000000000000000)), "off"},
      {captured(switch_of(7)), "off"},
      {captured(switch_of(4)), "unknown"},
      {captured(switch_of(0)), "unknown"},
      {captured(switch_of(3, 0, 3)), "unknown"},
      {captured(switch_of(3, 0, 4)), "off"},
      {captured(switch_of(2), preg::type_dword), "unknown"},
      {Json{{"state", "value"}, {"value", {{"bytes", "%%%"}}}, {"type", 3}}, "unknown"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, state] : cases) {
    SCOPED_TRACE(value ? value->dump() : "unreadable");
    const std::optional<ItemState> got = switch_state(value);
    // The state is turned into optional text so that "could not be read" (nothing) stays distinct
    // from "read, but not understood" ("unknown").
    EXPECT_EQ(got ? std::optional<std::string>(to_string(*got)) : std::nullopt, state);
  }
}

TEST_F(StartupItems, TheStockPcListsEachKindOfEntry) {
  // Discord is off without Tavrin having done it, so the state and by_tavrin are separate facts.
  // The row with no name is a key's default value, which is listed but cannot be switched.
  const std::tuple<std::string, std::string, std::string> expected[] = {
      {"Steam", "HKCU\\Run", "on"},
      {"Discord", "HKCU\\Run", "off"},
      {"SecurityHealth", "HKLM\\Run", "on"},
      {"", "HKLM\\Run (32-bit)", "unreadable"},
      {"FinishSetup", "HKCU\\RunOnce", "one_time"},
  };
  for (const auto& [name, location, state] : expected) {
    SCOPED_TRACE(name);
    const StartupListingRow* r = row(name, location);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(to_string(r->state), state);
    EXPECT_EQ(r->by_tavrin, false);
  }
  // The rows member still holds the listing from the last row() call in the loop. The other two
  // views must show the same number of items.
  EXPECT_EQ(module->get_startup_items().size(), rows.size());
  EXPECT_EQ(module->status()["startup_items"].size(), rows.size());
}

TEST_F(StartupItems, SwitchingOffWritesFlagThreeAndTheTimeAndPuttingBackDeletesIt) {
  run_value(preg::hkcu, "Tool", "\"C:\\Tools\\tool.exe\" --tray");
  const StartupListingRow* before = row("Tool", "HKCU\\Run");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(to_string(before->state), "on");
  EXPECT_EQ(before->by_tavrin, false);
  EXPECT_EQ(before->item.command, "\"C:\\Tools\\tool.exe\" --tray");

  // Read before the switch is written. This equals the written time because the manual clock does
  // not move in between.
  const std::uint64_t now = pf::clock().get_system_time_as_file_time();
  Answer off = module->disable_startup_item("Tool");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(
      off.message,
      "[OK] Startup item 'Tool' turned off with Windows' own switch. Task Manager's Startup tab now shows it "
      "as Disabled.");
  ASSERT_TRUE(approved(preg::hkcu, "Tool"));
  EXPECT_EQ(*approved(preg::hkcu, "Tool"), preg::binary_value(switch_of(3, now)));
  Json rec = record();
  ASSERT_TRUE(rec.contains("approved_run_hkcu:Tool"));
  // The prior state is "absent" and not "on", so putting the item back deletes the switch value
  // instead of writing an "on" flag that was not there before.
  EXPECT_EQ(rec["approved_run_hkcu:Tool"]["prior"]["state"], "absent");
  EXPECT_EQ(to_string(row("Tool", "HKCU\\Run")->state), "off");
  EXPECT_EQ(row("Tool", "HKCU\\Run")->by_tavrin, true);

  // A repeated request succeeds without a write, so the record keeps the true prior state and is
  // not overwritten with Tavrin's own "off".
  EXPECT_EQ(module->disable_startup_item("Tool").message,
            "[OK] Startup item 'Tool' is already off. Nothing was changed.");

  Answer back = module->enable_startup_item("Tool");
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.message, "[OK] Startup item 'Tool' re-enabled");
  EXPECT_FALSE(approved(preg::hkcu, "Tool"));
  EXPECT_EQ(to_string(row("Tool", "HKCU\\Run")->state), "on");
  // The Run value is the same at the end as at the start: switching works on the separate switch
  // value and leaves the command alone.
  EXPECT_EQ(regctl().peek(preg::hkcu, kRun, "Tool"), preg::sz_value("\"C:\\Tools\\tool.exe\" --tray"));
}

TEST_F(StartupItems, AnUnknownSwitchIsListedAndNeverChanged) {
  run_value(preg::hkcu, "Odd", "odd.exe");
  run_value(preg::hkcu, "Short", "short.exe");
  // One value has full length with a flag the code does not know; the other has a known flag but
  // is cut to three bytes. Both count as "unknown".
  regctl().poke(preg::hkcu, kApprovedRun, "Odd", preg::binary_value(switch_of(4)));
  regctl().poke(preg::hkcu, kApprovedRun, "Short", preg::binary_value(switch_of(3, 0, 3)));
  for (const char* name : {"Odd", "Short"}) {
    SCOPED_TRACE(name);
    const auto kept = approved(preg::hkcu, name);
    EXPECT_EQ(to_string(row(name, "HKCU\\Run")->state), "unknown");
    // Both directions are refused, since writing either state would destroy a value whose meaning
    // is not known.
    for (bool on : {false, true}) {
      Answer a = on ? module->turn_on_startup_item(name) : module->disable_startup_item(name);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.message, std::string("[FAILED] Startup item '") + name +
                               "' was not changed: its Windows on/off switch holds a value Tavrin does not "
                               "recognise, so Tavrin left it alone.");
    }
    EXPECT_EQ(approved(preg::hkcu, name), kept);
  }
  // A refusal must leave no record, or a later restore would act on a change that was not made.
  EXPECT_TRUE(record().empty());
}

TEST_F(StartupItems, ALocationPicksOneOfTwoEntriesOfOneName) {
  run_value(preg::hkcu, "Twin", "a.exe");
  run_value(preg::hklm, "Twin", "b.exe");
  // With no location given, the entry under HKCU is the one switched and its HKLM namesake stays
  // on. Reaching the second one takes an explicit location.
  ASSERT_TRUE(module->disable_startup_item("Twin").ok);
  EXPECT_TRUE(approved(preg::hkcu, "Twin"));
  EXPECT_FALSE(approved(preg::hklm, "Twin"));
  ASSERT_TRUE(module->disable_startup_item("Twin", "HKLM\\Run").ok);
  EXPECT_TRUE(approved(preg::hklm, "Twin"));
  // The hive is part of the record key, so the two entries have separate records and can be put
  // back independently.
  EXPECT_EQ(module->recorded_startup_keys("Twin", "HKLM\\Run"),
            std::vector<std::string>{"approved_run_hklm:Twin"});
  // Putting back one location leaves the other off.
  ASSERT_TRUE(module->enable_startup_item("Twin", "HKLM\\Run").ok);
  EXPECT_FALSE(approved(preg::hklm, "Twin"));
  EXPECT_TRUE(approved(preg::hkcu, "Twin"));
}

TEST_F(StartupItems, OneTimeEntriesAndTheUnnamedDefaultValueCannotBeSwitched) {
  // RunOnce has no switch in Windows. The entry is listed as "one_time", and the request to
  // disable it is answered with the reason, not with "not found".
  run_value(preg::hkcu, "Setup", "setup.exe /finish", kRunOnce);
  run_value(preg::hkcu, "", "default.exe");
  EXPECT_EQ(to_string(row("Setup", "HKCU\\RunOnce")->state), "one_time");
  EXPECT_EQ(row("Setup", "HKCU\\RunOnce")->by_tavrin, false);
  EXPECT_EQ(module->disable_startup_item("Setup").message,
            "[FAILED] 'Setup' is a one-time entry: Windows runs it once at the next sign-in and then removes "
            "it, and "
            "has no on/off switch for it. Nothing was changed.");
  const StartupListingRow* unnamed = row("", "HKCU\\Run");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(to_string(unnamed->state), "unreadable");
  // Names arrive as JSON, so null and numbers have to be handled like an empty string. The unnamed
  // default value does exist in the Run key, and an empty name still must not select it.
  for (const Json& name : {Json(""), Json(nullptr), Json(5)}) {
    EXPECT_EQ(module->disable_startup_item(name).message, "[FAILED] Startup item name is missing");
    EXPECT_EQ(module->enable_startup_item(name).message, "[FAILED] Startup item name is missing");
    EXPECT_EQ(module->turn_on_startup_item(name).message, "[FAILED] Startup item name is missing");
  }
  EXPECT_EQ(module->disable_startup_item("Nothing").message,
            "[FAILED] Startup item 'Nothing' not found in registry or startup folders");
}

TEST_F(StartupItems, NothingIsWrittenWithoutASavedRecord) {
  run_value(preg::hkcu, "Tool", "tool.exe");
  // Plants text that is not valid JSON where the owner's records are kept, so the module can
  // neither read the old records nor add a new one.
  core::safe_write::write_text(wp::join(core::recovery_store::directory(true),
                                        std::string(STARTUP_RECORD_OWNER) + "_owned_changes.json"),
                               "{damaged");
  Answer a = module->disable_startup_item("Tool");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.message,
              StartsWith("[FAILED] Startup item 'Tool' left on: Tavrin could not save the record it "
                         "needs to undo this ("));
  EXPECT_THAT(a.message, ::testing::EndsWith("). Nothing was changed."));
  // The record has to be saved before the registry is touched. If it cannot be, the switch stays
  // absent, because a change without a record could not be undone.
  EXPECT_FALSE(approved(preg::hkcu, "Tool"));
  // Nothing instead of false: with unreadable records the listing cannot say whether Tavrin made a
  // change.
  EXPECT_EQ(row("Tool", "HKCU\\Run")->by_tavrin, std::nullopt);
}

TEST_F(StartupItems, AWriteThatDoesNotVerifyIsPutBackAtOnce) {
  run_value(preg::hkcu, "Tool", "tool.exe");
  // A fault limited to one value and one occurrence: the switch that was written is gone when it
  // is read back. Other registry access works normally, so the clean-up after the failure can
  // succeed.
  sim::RegFault f;
  f.op = sim::RegFaultOp::vanish;
  f.root = preg::hkcu;
  f.path = kApprovedRun;
  f.value = "Tool";
  f.times = 1;
  regctl().inject(f);
  Answer a = module->disable_startup_item("Tool");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.message, StartsWith("[FAILED] Startup item 'Tool' left on ("));
  EXPECT_FALSE(approved(preg::hkcu, "Tool"));
  // The value that vanished leaves no switch behind, and that reads as on, matching the "left on"
  // in the message.
  EXPECT_EQ(to_string(row("Tool", "HKCU\\Run")->state), "on");

  // A value that lands in place of the written one is the journal's to
  // judge; the answer names the state the item is really left in.
  f.op = sim::RegFaultOp::substitute;
  // Flag 5 differs from the flag 3 that was written but still reads as off. The request therefore
  // fails its check while the item really is off, and the message must say "left off" instead of
  // assuming the old state.
  f.data = switch_of(5);
  regctl().inject(f);
  Answer b = module->disable_startup_item("Tool");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(to_string(row("Tool", "HKCU\\Run")->state), "off");
  EXPECT_THAT(b.message, StartsWith("[FAILED] Startup item 'Tool' left off ("));
}

TEST_F(StartupItems, TheGateRefusesAShortcutToAProtectedProgram) {
  // Imitates a binary shortcut with the path stored as single-byte text. The literal is split
  // before "C:" because C is a hex digit and would be taken into the \x03 escape. The zero byte is
  // added through std::string(1, '\0'), since building a string from a plain literal would stop at
  // it.
  const std::string ansi = "L\x01\x02\x03" +
                           std::string("C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe") +
                           std::string(1, '\0') + "\x05\x06";
  std::string utf16;
  for (char c : std::string("\\??\\C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe")) {
    utf16 += c;
    utf16 += '\0';
  }
  // Two rules differing in their protection argument: true for obs64.exe, false for Discord. Just
  // the first one bears on this shortcut.
  write_rules(Json{{"obs64.exe", stored_exclusion_rule("obs64.exe", true)},
                   {"discord.exe", stored_exclusion_rule("Discord.exe", false)}});
  for (const std::string& content : {ansi, "junk" + utf16 + "junk"}) {
    // The second pass overwrites the same file, so both encodings are tested under one item name.
    plant_file(wp::join(user_folder(), "OBS Studio.lnk"), content);
    Answer a = module->disable_startup_item("OBS Studio");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(
        a.message,
        "[BLOCKED] Startup item 'OBS Studio' launches 'obs64.exe', which is protected from optimization by "
        "your exclusion rule (user_protected) \u2014 it will not be disabled. Remove the exclusion rule for "
        "'obs64.exe' to change this.");
  }
  // Both refusals came before any write. Checking for the switch under the full file name matters,
  // because that is where one would have been created.
  EXPECT_FALSE(approved(preg::hkcu, "OBS Studio.lnk", kApprovedFolder));

  // A batch file that starts the program after another word names it too.
  plant_file(wp::join(user_folder(), "Recorder.cmd"), "@echo off\r\nstart obs64.exe --startreplaybuffer\r\n");
  EXPECT_THAT(module->disable_startup_item("Recorder").message, HasSubstr("launches 'obs64.exe'"));

  // Without the rule the same shortcut switches off, by its full file name.
  write_rules(Json{{"discord.exe", stored_exclusion_rule("Discord.exe", false)}});
  Answer ok = module->disable_startup_item("OBS Studio");
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_TRUE(approved(preg::hkcu, "OBS Studio.lnk", kApprovedFolder));
  EXPECT_EQ(to_string(row("OBS Studio", "Startup (user)")->state), "off");
}

TEST_F(StartupItems, TheGateFailsClosedWhenItCannotCheck) {
  const std::string lnk = wp::join(user_folder(), "Helper.lnk");
  plant_file(lnk, "C:\\Helper\\helper.exe");
  // The file stays in the folder and is still listed, but its content cannot be opened. What it
  // starts is then unknown, and the item is blocked instead of being taken as unprotected.
  ASSERT_EQ(sim::files_control::set_access_denied(lnk, true), 0u);
  EXPECT_THAT(module->disable_startup_item("Helper").message,
              StartsWith("[BLOCKED] Could not read what startup item 'Helper' launches (" + lnk + ")"));
  ASSERT_EQ(sim::files_control::set_access_denied(lnk, false), 0u);

  // One dropped rule makes the store unreadable for switching off; turning on
  // an item Task Manager switched off still works.
  Json bad = stored_exclusion_rule("Bad.exe", true);
  // Without this field the rule is dropped on loading. The dropped rule could have been the one
  // protecting the item, so a store that is only partly readable counts as unreadable for every
  // item.
  bad.erase("updated");
  write_rules(Json{{"bad.exe", bad}});
  run_value(preg::hkcu, "Tool", "tool.exe");
  // Tool is already off, and disabling it is still answered with [BLOCKED] and not "already off":
  // the rule store is checked before the current state.
  regctl().poke(preg::hkcu, kApprovedRun, "Tool", preg::binary_value(switch_of(3, 133000000000000000)));
  for (const char* name : {"Helper", "Tool"}) {
    EXPECT_EQ(
        module->disable_startup_item(name).message,
        std::string("[BLOCKED] The exclusion rule store is unreadable (dropped_entries) \u2014 refusing to "
                    "disable '") +
            name + "' until your protection rules can be checked (fail closed).");
  }
  EXPECT_TRUE(module->turn_on_startup_item("Tool").ok);
}

TEST_F(StartupItems, TurningOnATaskManagerSwitchIsRecordedAndPutBackTurnsItOffAgain) {
  // An "off" value with a time that Tavrin did not write, kept whole so the last check can compare
  // every byte and not just the flag.
  const auto task_manager = preg::binary_value(switch_of(3, 133000000000000000));
  run_value(preg::hkcu, "Chat", "chat.exe");
  regctl().poke(preg::hkcu, kApprovedRun, "Chat", task_manager);
  EXPECT_EQ(row("Chat", "HKCU\\Run")->by_tavrin, false);
  // Turning on needs no earlier record, unlike enable_startup_item, which undoes what has been
  // recorded. The change gets a record of its own, so by_tavrin becomes true for an item that is
  // now on.
  Answer on = module->turn_on_startup_item("Chat");
  EXPECT_EQ(on.message,
            "[OK] Startup item 'Chat' turned on with Windows' own switch. Task Manager's Startup tab now "
            "shows it as "
            "Enabled.");
  // "On" is written as flag 2 with a zero time; the time Task Manager wrote survives in the record
  // alone.
  EXPECT_EQ(approved(preg::hkcu, "Chat"), preg::binary_value(switch_of(2)));
  EXPECT_EQ(row("Chat", "HKCU\\Run")->by_tavrin, true);
  // A second turn-on finds the record and puts it back instead.
  EXPECT_TRUE(module->turn_on_startup_item("Chat").ok);
  // The record's prior state was Task Manager's "off", so putting it back switches the item off
  // again with the original bytes, although the call was named turn-on.
  EXPECT_EQ(approved(preg::hkcu, "Chat"), task_manager);
  EXPECT_TRUE(record().empty());
}

TEST_F(StartupItems, APutBackAfterAnOutsideChangeLeavesItAndSaysSo) {
  run_value(preg::hkcu, "Tool", "tool.exe");
  ASSERT_TRUE(module->disable_startup_item("Tool").ok);
  // Flag 7 reads as off, just like the flag 3 that Tavrin wrote. It still counts as an outside
  // change, because the journal compares the stored value and not the state it stands for.
  const auto outside = preg::binary_value(switch_of(7, 5));
  regctl().poke(preg::hkcu, kApprovedRun, "Tool", outside);
  Answer a = module->enable_startup_item("Tool");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.message, StartsWith("[FAILED] 'Tool' was not fully re-enabled: "));
  EXPECT_THAT(a.message, HasSubstr("left it as it is"));
  EXPECT_EQ(approved(preg::hkcu, "Tool"), outside);
  // The record survives the failed put-back, so Tavrin's change is not forgotten and the undo can
  // be tried again.
  EXPECT_TRUE(record().contains("approved_run_hkcu:Tool"));
}

TEST_F(StartupItems, LegacyRunDisabledValuesAreListedAndMovedBack) {
  // Plants two entries from the older scheme. Old has no Run value in its way, while Clash has a
  // Run value of the same name with a different command.
  regctl().poke(preg::hkcu, kRunDisabled, "Old", preg::sz_value("old.exe -min"));
  regctl().poke(preg::hklm, kRunDisabled, "Clash", preg::sz_value("clash.exe"));
  run_value(preg::hklm, "Clash", "other.exe");
  const StartupListingRow* legacy = row("Old", LEGACY_LOCATION);
  ASSERT_NE(legacy, nullptr);
  // The command is left empty in a legacy row, although the key holds "old.exe -min". by_tavrin is
  // true with no journal record, since the location itself marks the entry as Tavrin's.
  EXPECT_EQ(Json(*legacy), (Json{{"name", "Old"},
                                 {"location", LEGACY_LOCATION},
                                 {"command", ""},
                                 {"state", "off"},
                                 {"by_tavrin", true},
                                 {"legacy", true}}));

  EXPECT_EQ(module->enable_startup_item("Old", LEGACY_LOCATION).message,
            "[OK] Startup item 'Old' re-enabled");
  // Re-enabling is a move: the command is back under Run and its copy is gone from RunDisabled.
  EXPECT_EQ(regctl().peek(preg::hkcu, kRun, "Old"), preg::sz_value("old.exe -min"));
  EXPECT_FALSE(regctl().peek(preg::hkcu, kRunDisabled, "Old"));

  // Moving Clash back would overwrite "other.exe", so neither value is touched. The answer names
  // the conflict and both commands survive.
  EXPECT_EQ(
      module->enable_startup_item("Clash").message,
      "[FAILED] 'Clash' was not re-enabled: its Run entry now holds a different command. Both entries were "
      "left as they are.");
  EXPECT_EQ(regctl().peek(preg::hklm, kRun, "Clash"), preg::sz_value("other.exe"));
  EXPECT_TRUE(regctl().peek(preg::hklm, kRunDisabled, "Clash"));
  EXPECT_EQ(module->enable_startup_item("Gone").message, "[FAILED] 'Gone' not found in RunDisabled");
}

TEST_F(StartupItems, AnOlderCopyIsRemovedOnlyOnceItsRunValueIsBack) {
  regctl().poke(preg::hkcu, kRunDisabled, "App", preg::sz_value("app.exe"));
  OwnedResource copy = startup_copy_resource("disabled_hkcu", "App");
  // Writing "absent" to this resource means deleting the disabled copy. While the Run key has no
  // such entry, the copy is the last trace of the command, so the write is refused with a reason.
  const core::change_journal::WriteResult kept = copy.write(Json{{"state", "absent"}}, std::nullopt);
  EXPECT_FALSE(kept.made) << "the copy was removed before its Run value was back";
  EXPECT_EQ(kept.reason, "the startup entry is not back in its Run key yet, so its disabled copy was kept");
  EXPECT_TRUE(regctl().peek(preg::hkcu, kRunDisabled, "App"));
  auto run = startup_resource("run_hkcu:App");
  ASSERT_TRUE(run);
  // The order matters: the value read from the copy is written to Run first, and after that the
  // very same delete is accepted.
  run->write(*copy.read(), std::nullopt);
  copy.write(Json{{"state", "absent"}}, std::nullopt);
  EXPECT_FALSE(regctl().peek(preg::hkcu, kRunDisabled, "App"));
  EXPECT_EQ(regctl().peek(preg::hkcu, kRun, "App"), preg::sz_value("app.exe"));
}

TEST_F(StartupItems, OnlyKeysTheCodeCanValidateGetAResource) {
  // A key needs a known prefix, a colon and a name. For folder keys the name must also be a bare
  // file name with an accepted extension in any case, because it becomes part of a path: a
  // backslash or ".." would lead out of the folder, and a second colon would name an NTFS stream.
  const std::pair<std::string, bool> cases[] = {
      {"approved_run_hkcu:Tool", true},
      {"approved_folder_common:a.lnk", true},
      {"run_hklm:Tool", true},
      {"oncedisabled_hkcu:Tool", true},
      {"folder_user:Game.lnk", true},
      {"folder_common:x.CMD", true},
      {"folder_user:sub\\Game.lnk", false},
      {"folder_user:Game.exe", false},
      {"folder_user:..", false},
      {"folder_user:Game.lnk:evil", false},
      {"approved_run_hkcu:", false},
      {"unknown:Tool", false},
      {"no colon", false},
  };
  for (const auto& [key, has] : cases) EXPECT_EQ(startup_resource(key).has_value(), has) << key;
  // A key that fails validation is left out of the map without an error, so one bad record does
  // not hold up the good ones.
  ResourceMap owned = startup_owned_resources(Json{{"folder_user:a\\b.lnk", {}}, {"run_hkcu:x", {}}});
  EXPECT_EQ(owned.size(), 1u);
  EXPECT_TRUE(owned.count("run_hkcu:x"));
}

TEST_F(StartupItems, AFolderRecordMovesTheFileByRenameOnly) {
  const std::string folder = user_folder();
  const std::string lnk = wp::join(folder, "Game.lnk");
  plant_file(lnk, "shortcut bytes");
  // One resource covers two names, Game.lnk and Game.lnk.disabled. Its state holds the content
  // digest of each side, or null where no file exists, so "on" and "off" are the same digest in
  // different places.
  OwnedResource pair = startup_file_resource(folder, "Game.lnk");
  const Json before = *pair.read();
  EXPECT_EQ(before,
            (Json{{"state", "value"}, {"enabled", fj::sha256_hex("shortcut bytes")}, {"disabled", nullptr}}));
  const Json off{{"state", "value"}, {"enabled", nullptr}, {"disabled", fj::sha256_hex("shortcut bytes")}};
  // Writing a state with the digest on the other side renames the file. The bytes themselves are
  // not in the record, so a state can be reached only if the file with that content is still
  // there.
  pair.write(off, std::nullopt);
  EXPECT_EQ(*pair.read(), off);
  EXPECT_FALSE(pf::files().get_file_attributes(lnk).ok());
  pair.write(before, std::nullopt);
  EXPECT_EQ(*pair.read(), before);
  // A target whose digest is not the file's is no move the system makes.
  EXPECT_FALSE(
      pair.write(Json{{"state", "value"}, {"enabled", nullptr}, {"disabled", "00"}}, std::nullopt).made);
  // A link on either side makes the pair unreadable.
  ASSERT_EQ(sim::files_control::plant_symlink(lnk + ".disabled", "C:\\Windows\\notepad.exe", false), 0u);
  // Without this rule, reading the disabled side would follow the link and take the digest of an
  // unrelated file for that of the shortcut.
  EXPECT_FALSE(pair.read());
}

TEST_F(StartupItems, RecordsOfOneRegistryValueShareTheirIdentity) {
  // An identity is the kind, the root key, the path and the value name. The number is the
  // HKEY_CURRENT_USER handle, 0x80000001 sign-extended to 64 bits; the one ending in 970 is
  // HKEY_LOCAL_MACHINE. Path and name are in lower case because the registry ignores case, so two
  // spellings of one value compare equal.
  EXPECT_EQ(owned_identity(STARTUP_RECORD_OWNER, "approved_run_hkcu:Tool"),
            (std::vector<std::string>{
                "registry", "18446744071562067969",
                "software\\microsoft\\windows\\currentversion\\explorer\\startupapproved\\run", "tool"}));
  EXPECT_EQ(owned_identity(STARTUP_RECORD_OWNER, "disabled_hklm:Tool"),
            (std::vector<std::string>{"registry", "18446744071562067970",
                                      "software\\microsoft\\windows\\currentversion\\rundisabled", "tool"}));
  // A folder record has no registry value behind it, so it gets no identity of this kind.
  EXPECT_EQ(owned_identity(STARTUP_RECORD_OWNER, "folder_user:Game.lnk"), std::nullopt);
  // Asks through the feature journal by owner name, so it also shows that the startup owner is
  // registered there with its identity hook.
  EXPECT_EQ(fj::identity(STARTUP_RECORD_OWNER, "run_hklm:Tool"),
            (std::vector<std::string>{"registry", "18446744071562067970",
                                      "software\\microsoft\\windows\\currentversion\\run", "tool"}));
}

}  // namespace
}  // namespace tavrin::optimize::cleaning
