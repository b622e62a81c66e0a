// The input latency module against the simulated PC: what is already in
// place is left alone, queue sizes are checked before anything is written,
// priors are captured and journaled before each write, the live mouse
// parameters change for the session only, and restores come from the
// journal alone, whole or by row.
#include "optimize/input_lag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/elevation.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "optimize/os_tweaks.h"
#include "support/sim_fixture.h"
#include "support/step_lines.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::optimize::input_lag {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
using ::testing::HasSubstr;
// The machine hive holds the scheduling and keyboard driver settings; the user hive below holds
// the mouse, keyboard and desktop ones. A test that mixes them up would poke a value the module
// does not look at.
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;
constexpr pf::RootKey kHkcu = pf::RootKey::current_user;
const char* const kGames =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
const char* const kKbd = "SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters";
// The complete eight bytes that the pointer shadow row writes. The tests use them both as the
// "already in place" state and as the expected result.
const pf::RegValue kMask = pf::reg::binary_value({0x90, 0x12, 0x03, 0x80, 0x10, 0x00, 0x00, 0x00});

using tavrin::testing::lines_of;

// Every row off but the ones a test names.
Json only(Json on) {
  Json s{{"raw_mouse", false},
         {"mouse_accel_off", false},
         {"mmcss", false},
         {"keyboard_latency", false},
         {"no_pointer_shadow", false}};
  // Keys that are not in the base set, such as "kbd_queue" and its size, are added as well, so one
  // helper serves both the default rows and the optional ones.
  for (auto it = on.begin(); it != on.end(); ++it) s[it.key()] = it.value();
  return s;
}

// The helpers go round the module and read the registry, the files and the captures directly, so a
// wrong status cannot hide a wrong write.
class InputLag : public testing::SimTest {
 protected:
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> peek(pf::RootKey hive, const char* path, const char* name) {
    return reg().peek(hive, path, name);
  }
  bool exists(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }
  // The path is taken from a Journal built with the module's own owner and resources, so the test
  // follows the journal if its location changes.
  std::string journal_path() { return core::change_journal::Journal(kOwner, owned_resources()).path; }
  // Captures and journal are separate stores: the captures keep what was read before a change,
  // while restoring relies on the journal. This reads the capture file raw to check what was
  // noted.
  Json captures() {
    return Json::parse(core::safe_delete::read_file_within(capture_path(), core::paths::data_dir()));
  }
  InputLagModule input;
};

TEST_F(InputLag, WhatIsInPlaceIsLeftAlone) {
  for (const char* name : {"MouseSpeed", "MouseThreshold1", "MouseThreshold2"})
    reg().poke(kHkcu, "Control Panel\\Mouse", name, pf::reg::sz_value("0"));
  reg().poke(kHkcu, "Control Panel\\Keyboard", "KeyboardDelay", pf::reg::sz_value("0"));
  // "GPU Priority" is not set here, so the skip of this row also rests on the value the simulated
  // PC starts with.
  reg().poke(kHklm, kGames, "Priority", pf::reg::dword_value(6));
  reg().poke(kHklm, kGames, "Scheduling Category", pf::reg::sz_value("High"));
  reg().poke(kHkcu, "Control Panel\\Desktop", "UserPreferencesMask", kMask);
  // The live mouse parameters are held apart from the registry values set above. Without this call
  // the acceleration row would still have something to change.
  ASSERT_EQ(pf::desktop().set_mouse_parameters({0, 0, 0}, 0), pf::err::success);

  // Null asks for the default selection, which comes to five rows and so five lines.
  core::StepReport r = input.apply(nullptr);
  EXPECT_TRUE(r.ok);
  auto lines = lines_of(r.message);
  ASSERT_EQ(lines.size(), 5u) << r.message;
  for (const auto& line : lines) EXPECT_EQ(line.rfind("[SKIPPED] ", 0), 0u) << line;
  EXPECT_EQ(
      lines[1],
      "[SKIPPED] Mouse acceleration already off (SPI_GETMOUSE reads (0, 0, 0)) \u2014 no change needed");
  // Nothing was written, so there is no prior worth keeping, and neither store may come into being
  // as a side effect.
  EXPECT_FALSE(exists(capture_path()));
  EXPECT_FALSE(exists(journal_path()));
  EXPECT_EQ(input.apply(only({})).message,
            "[SKIPPED] Nothing selected \u2014 no input optimization was requested, nothing was changed");
  const Json status = input.status();
  // Rows that need a restart are the queue ones, so "applied" must be the opposite of
  // "reboot_required" in each row.
  for (const auto& row : status["rows"])  // the queue rows are not set here
    EXPECT_EQ(row["applied"], row["reboot_required"] == false) << row["id"];
}

TEST_F(InputLag, QueueSizesAreCheckedBeforeAnythingIsWritten) {
  // The range is inclusive, so 15 is the nearest refusal below it. Types are strict too: "64",
  // true and 64.0 are refused although each could be converted, and the message shows the value in
  // a form that reveals its type.
  const std::pair<Json, std::string> refused[] = {
      {600, "got 600"}, {"64", "got '64'"}, {true, "got True"}, {15, "got 15"}, {64.0, "got 64.0"}};
  for (const auto& [size, shown] : refused) {
    core::StepReport r = input.apply(only({{"kbd_queue", true}, {"keyboard_queue_size", size}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "[FAILED] Keyboard input buffer: refused \u2014 queue size must be a whole number between 16 "
              "and 512, " +
                  shown + "; nothing was written");
  }
  // Checked after all five refusals together: neither the value nor a capture of its prior may
  // have been created on the way.
  EXPECT_FALSE(peek(kHklm, kKbd, "KeyboardDataQueueSize").has_value());
  EXPECT_FALSE(exists(capture_path()));

  // 16 is the smallest size accepted and 512, below, the largest, so together with the refusals
  // both ends of the range are covered.
  core::StepReport first = input.apply(only({{"kbd_queue", true}, {"keyboard_queue_size", 16}}));
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.message,
            "[OK] Keyboard input buffer: was not set (driver default 100) \u2192 now 16 \u2014 write "
            "verified by read-back; takes effect after reboot; no latency number is claimed");
  EXPECT_EQ(peek(kHklm, kKbd, "KeyboardDataQueueSize"), pf::reg::dword_value(16));
  // The value found is now 16, the module's own earlier write. It is reported as what was there,
  // but it must not replace the recorded prior; the restore at the end proves that by going back
  // to absence.
  core::StepReport top = input.apply(only({{"kbd_queue", true}, {"keyboard_queue_size", 512}}));
  EXPECT_THAT(top.message, HasSubstr("was 16 \u2192 now 512"));
  EXPECT_THAT(input.apply(only({{"kbd_queue", true}, {"keyboard_queue_size", 512}})).message,
              HasSubstr("[SKIPPED] Keyboard input buffer: already 512"));
  // The status compares with the default target, 50.
  EXPECT_EQ(input.status()["rows"][5]["applied"], false);

  core::StepReport back = input.restore(Json{{"only", {"kbd_queue"}}});
  EXPECT_TRUE(back.ok) << back.message;
  // Two writes were made, 16 and then 512, and one restore undoes both. Had the second write
  // recorded its own prior, 16 would be left here.
  EXPECT_FALSE(peek(kHklm, kKbd, "KeyboardDataQueueSize").has_value());
}

TEST_F(InputLag, TheMaskIsReplacedWholeAndPutBackByteForByte) {
  const auto stock = peek(kHkcu, "Control Panel\\Desktop", "UserPreferencesMask");
  ASSERT_TRUE(stock.has_value());
  // If the starting bytes already equalled the target, the row would be skipped and the rest of
  // the test would prove nothing.
  ASSERT_NE(*stock, kMask);
  core::StepReport r = input.apply(only({{"no_pointer_shadow", true}}));
  EXPECT_EQ(r.message, "[OK] Pointer shadow disabled");
  EXPECT_EQ(peek(kHkcu, "Control Panel\\Desktop", "UserPreferencesMask"), kMask);
  // Each capture is filed under its row and then under the full name of the value, hive included.
  // The bytes are tagged as such because JSON has no binary type, and the registry type is kept
  // beside them (3 is REG_BINARY).
  Json entry = captures()["rows"]["pointer_shadow"]["HKCU\\Control Panel\\Desktop\\UserPreferencesMask"];
  EXPECT_EQ(entry["value"]["__kind__"], "bytes");
  EXPECT_EQ(entry["type"], 3);
  EXPECT_TRUE(input.restore(nullptr).ok);
  // The whole optional is compared, so the type and every byte must match, not just the bit for
  // the shadow.
  EXPECT_EQ(peek(kHkcu, "Control Panel\\Desktop", "UserPreferencesMask"), stock);
}

// UserPreferencesMask is the visual effects tweak's and the pointer shadow
// row's: one owner holds it at a time, so neither takes the other's write for
// a change made outside, and restoring both in either order ends at the stock
// bytes. While one holds it the other writes nothing (the user's own bits stay)
// and says who holds it; restoring the holder frees it.
TEST_F(InputLag, ThePreferencesMaskHasOneOwnerAtATime) {
  const char* const desktop = "Control Panel\\Desktop";
  const auto stock = peek(kHkcu, desktop, "UserPreferencesMask");
  ASSERT_TRUE(stock.has_value());
  os_tweaks::OSTweaksModule os;
  const Json visual_effects = Json::array({"optimize_visual_effects"});
  const Json pointer_shadow = only({{"no_pointer_shadow", true}});
  // The second pass starts from stock bytes only because the first one ended there, so a failed
  // restore in one order would also upset the other.
  for (bool os_first : {true, false}) {
    ASSERT_TRUE(os.apply(visual_effects).ok);
    // The mask already has the wanted bytes at this point, so this call succeeds without taking
    // the value over from the other module.
    ASSERT_TRUE(input.apply(pointer_shadow).ok);
    EXPECT_EQ(peek(kHkcu, desktop, "UserPreferencesMask"), kMask);
    // One of the two restores is made by the module that does not hold the mask. It must still
    // succeed, and must not disturb what the holder put back or has yet to put back.
    core::StepReport first = os_first ? os.restore(nullptr) : input.restore(nullptr);
    core::StepReport second = os_first ? input.restore(nullptr) : os.restore(nullptr);
    EXPECT_TRUE(first.ok) << first.message;
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_EQ(peek(kHkcu, desktop, "UserPreferencesMask"), stock) << (os_first ? "os first" : "input first");
  }

  ASSERT_TRUE(os.apply(visual_effects).ok);
  pf::RegValue users = kMask;
  // The first byte goes from 0x90 to 0x91. The mask then differs from the target, so the pointer
  // shadow row can no longer be skipped as already in place and has to face the question of who
  // holds the value.
  users.data[0] |= 0x01;  // a bit of the user's own, set since
  reg().poke(kHkcu, desktop, "UserPreferencesMask", users);
  core::StepReport held = input.apply(pointer_shadow);
  EXPECT_EQ(held.message, "[SKIPPED] Pointer shadow disabled: Held by the os changes; restore those first");
  EXPECT_EQ(peek(kHkcu, desktop, "UserPreferencesMask"), users);
  // A refused row must leave no entry. One made here would record the other module's bytes as the
  // prior and later restore those instead of the stock ones.
  EXPECT_FALSE(core::change_journal::Journal(kOwner, owned_resources())
                   .load()["entries"]
                   .contains(kPointerShadowMaskKey));

  // The other module has to find the bytes it wrote itself. With the extra bit still set, its
  // restore would meet a value changed from outside.
  reg().poke(kHkcu, desktop, "UserPreferencesMask", kMask);  // the user's bit off again
  ASSERT_TRUE(os.restore(nullptr).ok);
  // The same request that was refused above now goes through, so the hold ended with the restore
  // and not with the life of the module object.
  EXPECT_EQ(input.apply(pointer_shadow).message, "[OK] Pointer shadow disabled");
  EXPECT_TRUE(input.restore(nullptr).ok);
  EXPECT_EQ(peek(kHkcu, desktop, "UserPreferencesMask"), stock);
}

TEST_F(InputLag, RestoresByRowFromTheJournalOnly) {
  // Without a journal nothing is replayed, even with captures on file.
  core::safe_write::write_text(
      capture_path(), R"({"version": 1, "rows": {"mmcss": {"x": {"state": "absent"}}}})", "utf-8", true);
  // An absent journal is not an error: the result is ok, but the line says plainly that nothing
  // was replayed.
  core::StepReport none = input.restore(nullptr);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(
      none.message,
      "[SKIPPED] No protected recovery record. Older captures were retained for manual review and were not "
      "replayed.");

  // Moved to 2 so that the scheduling row has all three of its values to change; they come back
  // below as mmcss:0 to mmcss:2.
  reg().poke(kHklm, kGames, "GPU Priority", pf::reg::dword_value(2));
  ASSERT_TRUE(input.apply(only({{"mmcss", true}, {"keyboard_latency", true}})).ok);
  // An empty list does not mean "everything", and a number is not a row name; both are invalid. A
  // well-formed but unknown name gets its own message. None of the three uses up the records,
  // since the valid restore after them still works.
  EXPECT_EQ(input.restore(Json{{"only", Json::array()}}).message, "[FAILED] Invalid restore selection");
  EXPECT_EQ(input.restore(Json{{"only", {1}}}).message, "[FAILED] Invalid restore selection");
  EXPECT_EQ(input.restore(Json{{"only", {"foo"}}}).message, "[FAILED] Unknown restore selection");
  core::StepReport mmcss = input.restore(Json{{"only", {"mmcss"}}});
  EXPECT_TRUE(mmcss.ok);
  auto lines = lines_of(mmcss.message);
  // Sorted because the test does not depend on the order in which the values of one row are put
  // back.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[OK] Restored mmcss:0", "[OK] Restored mmcss:1",
                                             "[OK] Restored mmcss:2"}));
  EXPECT_EQ(peek(kHklm, kGames, "Scheduling Category"), pf::reg::sz_value("Medium"));
  // The keyboard row was applied in the same call but not named in the restore, so its new value
  // has to stay.
  EXPECT_EQ(peek(kHkcu, "Control Panel\\Keyboard", "KeyboardDelay"), pf::reg::sz_value("0"));
  Json rows = input.status()["rows"];
  // Rows are addressed by position, so the id is checked before the flag that depends on it.
  EXPECT_EQ(rows[2]["id"], "keyboard_latency");
  EXPECT_EQ(rows[2]["changed_by_tavrin"], true);
  EXPECT_EQ(rows[3]["changed_by_tavrin"], false);
}

TEST_F(InputLag, ADamagedCaptureStoreRefusesEveryApply) {
  // Three kinds of damage: text that does not parse, a valid object without "rows", and "rows" as
  // a list where a mapping is needed. Treating any of them as an empty store would lose priors
  // without a word.
  for (const char* damaged : {"{not json", R"({"version": 1})", R"({"rows": []})"}) {
    core::safe_write::write_text(capture_path(), damaged, "utf-8", true);
    core::StepReport r = input.apply(nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind(
                  "[FAILED] Input optimizations refused: the revert capture store could not be read (", 0),
              0u);
    EXPECT_THAT(r.message, HasSubstr("). Tavrin does not change settings it cannot promise to revert."));
    EXPECT_FALSE(input.status()["captures_unreadable"].is_null());
  }
  // The file from the last pass is still in place, so this is the reason given for the list-shaped
  // "rows".
  EXPECT_EQ(input.status()["captures_unreadable"], "capture store exists but has no 'rows' mapping");
  // Both the stored setting and the live parameters still have their starting values, so the
  // refusal came before the first write of either kind.
  EXPECT_EQ(peek(kHkcu, "Control Panel\\Mouse", "MouseSpeed"), pf::reg::sz_value("1"));
  EXPECT_EQ(pf::desktop().get_mouse_parameters().value, (pf::MouseParameters{6, 10, 1}));
}

TEST_F(InputLag, TheLiveMouseChangeIsForThisSessionAndVerified) {
  core::StepReport r = input.apply(only({{"mouse_accel_off", true}}));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "[OK] Mouse acceleration disabled via SPI (SPI_GETMOUSE reads (0, 0, 0))");
  EXPECT_EQ(pf::desktop().get_mouse_parameters().value, (pf::MouseParameters{0, 0, 0}));
  // The stored setting keeps its old "1" while the live triple is all zeros, which is what limits
  // the change to the session.
  EXPECT_EQ(peek(kHkcu, "Control Panel\\Mouse", "MouseSpeed"), pf::reg::sz_value("1"));  // flags 0
  // The triple in the capture is the one read before the write. Taken afterwards it would be three
  // zeros and of no use for going back.
  EXPECT_EQ(captures()["rows"]["mouse_accel_spi"]["SPI\\mouse_parameters"]["spi"], (Json{6, 10, 1}));
  EXPECT_EQ(input.status()["mouse_accel"], false);
  // The restore goes by the row's id, "mouse_accel_spi", which is not the same as the
  // "mouse_accel_off" option that switched it on.
  EXPECT_TRUE(input.restore(Json{{"only", {"mouse_accel_spi"}}}).ok);
  EXPECT_EQ(pf::desktop().get_mouse_parameters().value, (pf::MouseParameters{6, 10, 1}));

  // A write that does not stick is not reported as done.
  sim::desktop_control().ignore_mouse_writes(true);
  // The simulated desktop now ignores the write, so only reading the parameters back can show that
  // nothing changed. The result must rest on that read and not on the call's return value.
  core::StepReport stuck = input.apply(only({{"mouse_accel_off", true}}));
  EXPECT_FALSE(stuck.ok);
  EXPECT_EQ(stuck.message.rfind("[FAILED] Mouse acceleration disable via SPI: ", 0), 0u) << stuck.message;
}

TEST_F(InputLag, AnUnreadableTripleWarnsAndIsNeverChanged) {
  // The code for access denied is 5, which is the number the warning below has to show.
  sim::desktop_control().fail_mouse_parameters(pf::err::access_denied, 0);
  core::StepReport r = input.apply(only({{"mouse_accel_off", true}}));
  EXPECT_FALSE(r.ok);
  auto lines = lines_of(r.message);
  // One problem gives two lines: a warning from the attempt to capture the prior, then the failure
  // of the row, which may not write without one.
  ASSERT_EQ(lines.size(), 2u) << r.message;
  EXPECT_EQ(lines[0],
            "[WARN] Mouse acceleration (SPI): the current values could not be read (SPI_GETMOUSE failed "
            "(GetLastError=5)); no change will be made. A readable original state is required");
  EXPECT_EQ(lines[1],
            "[FAILED] Mouse acceleration disable via SPI: [FAILED] Original state could not be read");
  // The failed read is filed as a state of its own, so it cannot later be taken for a real triple
  // or for an absent value.
  EXPECT_EQ(captures()["rows"]["mouse_accel_spi"]["SPI\\mouse_parameters"]["state"], "unreadable");
  Json st = input.status();
  // Null keeps "not known" apart from false, which would claim that acceleration is off.
  EXPECT_TRUE(st["mouse_accel"].is_null());
  EXPECT_EQ(st["mouse_accel_source"], "unavailable");
  // Zeros lift the fault. Only then can the real triple be read, to show that it was left alone
  // while it was unreadable.
  sim::desktop_control().fail_mouse_parameters(0, 0);
  EXPECT_EQ(pf::desktop().get_mouse_parameters().value, (pf::MouseParameters{6, 10, 1}));
}

TEST_F(InputLag, AnUnelevatedApplyChangesNothing) {
  reg().set_elevated(false);
  // The refusal covers the whole call, including the rows whose values lie in the user's own hive.
  core::StepReport r = input.apply(nullptr);
  EXPECT_FALSE(r.ok);
  // The expected text is made by the shared helper while the process is still unelevated, so the
  // test checks that the module passes that refusal on rather than wording its own.
  EXPECT_EQ(r.message, core::require_admin("Applying input optimizations").message);
  EXPECT_EQ(peek(kHkcu, "Control Panel\\Mouse", "MouseSpeed"), pf::reg::sz_value("1"));
  EXPECT_FALSE(exists(capture_path()));
}

}  // namespace
}  // namespace tavrin::optimize::input_lag
