// Verified registry writes against the simulated machine's registry and its faults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "core/elevation.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/safe_write.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::core {
namespace {

namespace reg = platform::reg;
using platform::sim::RegFault;
using platform::sim::RegFaultOp;
using platform::sim::RegistryControl;

// All three states would test true, so an outcome must never be usable as a condition.
static_assert(!std::is_constructible_v<bool, WriteOutcome>);
// The check above also catches an explicit operator bool, which an if statement would accept; this
// one covers implicit conversion, as when passing an outcome to a bool parameter.
static_assert(!std::is_convertible_v<WriteOutcome, bool>);

// The injected faults and the writes both use this path; a fault set for another key would not
// touch the write under test.
constexpr const char* kKey = "SOFTWARE\\TavrinTest";

// Fixture for writes against the simulated machine. The functions under test are never handed the
// control object: faults, keys and elevation reach them through the machine's shared state.
class VerifiedWrite : public testing::SimTest {
 protected:
  // Builds a new handle on each call, but all of them work on the same machine, so a fault set
  // through one stays in force until it is cleared.
  RegistryControl control() { return RegistryControl(sim().root()); }
};

// Drives one write per row and checks the whole outcome. A write that fails, or that reads back
// wrong, is "rejected"; one that was accepted but cannot be read back is "unverifiable", because
// its effect is unknown.
TEST_F(VerifiedWrite, EachCodeFromTheRegistry) {
  struct Case {
    const char* name;
    // Injected before the write; an empty list lets the simulated registry behave normally.
    std::vector<RegFault> faults;
    RegistryValue value;
    std::uint32_t type;
    const char* state;
    const char* code;
    // Only the start of the reason is compared, which leaves room for text after it, such as a
    // hint about elevation.
    const char* reason_prefix;
    // MISSING means that no value should have been observed. Only the rows that got a value back,
    // right or wrong, fill in this field and the next.
    RegistryValue observed = MISSING;
    std::optional<std::uint32_t> observed_type = std::nullopt;
  };
  // Builds a fault tied to kKey in HKLM. Faults on the key as a whole leave the value name empty,
  // and those on a single value name "v". Rows that need the write to succeed and the read-back to
  // fail pass after_set as true, so the fault waits for the set.
  auto fault = [](RegFaultOp op, platform::WinError code = platform::err::access_denied,
                  bool after_set = false, std::optional<std::string> value = std::nullopt) {
    RegFault f;
    f.op = op;
    f.root = RootKey::local_machine;
    f.path = kKey;
    f.value = std::move(value);
    f.code = code;
    f.after_set = after_set;
    return f;
  };
  // Replaces both type and data on read-back. A text "1" written as REG_SZ comes back as the
  // number 1, so the row must report the type and not merely a different value.
  RegFault as_dword = fault(RegFaultOp::substitute, 0, false, "v");
  as_dword.type = reg::type_dword;
  as_dword.data = reg::dword_bytes(1);
  // Changes only the data. The type still reads as REG_DWORD, so writing 1 and reading 0 gives
  // value_mismatch and not type_mismatch.
  RegFault other_data = fault(RegFaultOp::substitute, 0, false, "v");
  other_data.data = reg::dword_bytes(0);

  // The rows follow a write from start to end: checking the request, opening the key, setting the
  // value, reopening the key and querying the value. The same Windows error means different things
  // by stage: error 5 on open or set is access_denied and rejected, but after the set it is
  // readback_access_denied and unverifiable. Error 1018 likewise moves from write_failed to
  // readback_failed.
  const Case cases[] = {
      {"ok", {}, 1, reg::type_dword, "applied", "ok", "verified by read-back", 1, reg::type_dword},
      {"boolean true writes 1",
       {},
       true,
       reg::type_dword,
       "applied",
       "ok",
       "verified by read-back",
       1,
       reg::type_dword},
      {"bad_request",
       {},
       "1",
       reg::type_dword,
       "rejected",
       "bad_request",
       "refused before writing: REG_DWORD needs a whole number, got a text"},
      {"access_denied on open",
       {fault(RegFaultOp::open_write)},
       1,
       reg::type_dword,
       "rejected",
       "access_denied",
       "access denied writing HKLM\\SOFTWARE\\TavrinTest\\v"},
      {"access_denied on set",
       {fault(RegFaultOp::set, 5, false, "v")},
       1,
       reg::type_dword,
       "rejected",
       "access_denied",
       "access denied writing HKLM\\SOFTWARE\\TavrinTest\\v"},
      {"write_failed",
       {fault(RegFaultOp::set, platform::err::key_deleted, false, "v")},
       1,
       reg::type_dword,
       "rejected",
       "write_failed",
       "write failed: [WinError 1018]"},
      {"key_absent",
       {fault(RegFaultOp::remove_key, 0, true)},
       1,
       reg::type_dword,
       "rejected",
       "key_absent",
       "the write reported success but the key does not exist on read-back"},
      {"value_absent",
       {fault(RegFaultOp::vanish, 0, false, "v")},
       1,
       reg::type_dword,
       "rejected",
       "value_absent",
       "the write reported success but the value is absent on read-back"},
      {"value_mismatch",
       {other_data},
       1,
       reg::type_dword,
       "rejected",
       "value_mismatch",
       "wrote 1 but read back 0",
       0,
       reg::type_dword},
      {"type_mismatch",
       {as_dword},
       "1",
       reg::type_sz,
       "rejected",
       "type_mismatch",
       "wrote REG_SZ but read back REG_DWORD 1",
       1,
       reg::type_dword},
      {"readback denied on reopen",
       {fault(RegFaultOp::open_read, 5, true)},
       1,
       reg::type_dword,
       "unverifiable",
       "readback_access_denied",
       "written, but the key cannot be opened for reading: [WinError 5]"},
      {"readback denied on query",
       {fault(RegFaultOp::query, 5, true, "v")},
       1,
       reg::type_dword,
       "unverifiable",
       "readback_access_denied",
       "written, but the value cannot be read back: [WinError 5]"},
      {"readback failed on reopen",
       {fault(RegFaultOp::open_read, platform::err::key_deleted, true)},
       1,
       reg::type_dword,
       "unverifiable",
       "readback_failed",
       "written, but the key could not be reopened: [WinError 1018]"},
      {"readback failed on query",
       {fault(RegFaultOp::query, platform::err::invalid_handle, true, "v")},
       1,
       reg::type_dword,
       "unverifiable",
       "readback_failed",
       "written, but the value could not be read back: [WinError 6]"},
  };
  for (const auto& c : cases) {
    auto ctl = control();
    // Faults and keys outlive a row. Without this reset an earlier fault would hit the next row
    // too, and an old "v" could be read back as if the new write had made it. The reset comes
    // before the row's own faults are injected, as it would remove them.
    ctl.clear_faults();
    ctl.remove_key(RootKey::local_machine, kKey);
    for (const auto& f : c.faults) ctl.inject(f);

    const WriteOutcome o = set_registry_verified(RootKey::local_machine, kKey, "v", c.value, c.type);
    EXPECT_EQ(to_string(o.state), c.state) << c.name << ": " << o.reason;
    EXPECT_EQ(to_string(o.code), c.code) << c.name;
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // reason begins with the prefix.
    EXPECT_EQ(o.reason.rfind(c.reason_prefix, 0), 0u) << c.name << ": " << o.reason;
    EXPECT_EQ(o.observed_present(), !c.observed.is_missing()) << c.name;
    // MISSING equals nothing, so rows without an observed value are left to the presence check
    // above.
    if (!c.observed.is_missing()) {
      EXPECT_TRUE(registry_values_equal(o.observed, c.observed)) << c.name << ": " << o.repr();
    }
    EXPECT_EQ(o.observed_type, c.observed_type) << c.name;
    EXPECT_EQ(o.requested_type, c.type) << c.name;
    // The outcome keeps what the caller passed, even when it was refused: in the bad_request row
    // the text "1" is still a text here.
    EXPECT_TRUE(registry_values_equal(o.requested, c.value)) << c.name;
    EXPECT_EQ(o.target(), "HKLM\\SOFTWARE\\TavrinTest\\v");
    // Only a denied write counts. A denied read-back has its own code and must answer false, since
    // the value may well have been written.
    EXPECT_EQ(o.access_denied(), std::string(c.code) == "access_denied") << c.name;
    const std::string tag = o.applied() ? "[OK]" : o.rejected() ? "[FAILED]" : "[UNVERIFIED]";
    EXPECT_EQ(o.tag(), tag) << c.name;
    // A successful write is described by tag and target alone; the reason is added only for the
    // other two states.
    EXPECT_EQ(o.describe(), o.applied() ? tag + " " + o.target() : tag + " " + o.target() + ": " + o.reason);
  }
  // A refused request writes nothing at all.
  auto ctl = control();
  ctl.clear_faults();
  ctl.remove_key(RootKey::local_machine, kKey);
  EXPECT_EQ(to_string(set_registry_verified(RootKey::local_machine, kKey, "v", "1").code), "bad_request");
  // The request is checked before the key is opened for writing, so a refusal does not even leave
  // an empty key behind.
  EXPECT_FALSE(ctl.key_exists(RootKey::local_machine, kKey));
}

// An outcome is applied only after its read-back matched, so checking applied() tests encoding and
// decoding together. The rows include edge values such as an empty list, empty bytes and the
// largest 64-bit number.
TEST_F(VerifiedWrite, KindsRoundTrip) {
  struct Case {
    RegistryValue value;
    std::uint32_t type;
  } cases[] = {
      {RegistryList{"a", "b"}, reg::type_multi_sz},
      {RegistryValue(std::vector<std::string>{}), reg::type_multi_sz},
      {"text \xc3\xa9", reg::type_sz},
      {"%SystemRoot%\\x", reg::type_expand_sz},
      {std::numeric_limits<std::uint64_t>::max(), reg::type_qword},
      {RegistryBytes{0, 1, 2}, reg::type_binary},
      {RegistryBytes{}, reg::type_binary},
      {nullptr, reg::type_none},
      {7, reg::type_dword_big_endian},
      {"\\Registry\\Machine\\Target", reg::type_link},
  };
  // All rows write the same name "k", so each one after the first also replaces a value that was
  // already there. The row with empty bytes matters because a plain read answers none for empty
  // data and the strict comparison keeps none and empty bytes apart, yet the write must still
  // count as verified.
  for (const auto& c : cases) {
    const auto o = set_registry_verified(RootKey::local_machine, kKey, "k", c.value, c.type);
    EXPECT_TRUE(o.applied()) << o.repr() << " " << o.reason;
    EXPECT_EQ(o.observed_type, c.type);
  }
  // The view flag applies to the write and the read-back alike.
  const auto o =
      set_registry_verified(RootKey::local_machine, kKey, "w", 5, reg::type_dword, reg::key_wow64_32key);
  EXPECT_TRUE(o.applied()) << o.reason;
  // Windows keeps separate 32-bit and 64-bit views of HKLM\SOFTWARE. A read without the flag could
  // look into the other view and report the value as absent.
  EXPECT_EQ(read_registry_tristate(RootKey::local_machine, kKey, "w", reg::key_wow64_32key).state,
            READ_VALUE);
}

// Separates two causes of a denial. The hint about elevation belongs in the reason only when the
// process lacks it; an elevated process that is refused would gain nothing from the advice.
TEST_F(VerifiedWrite, AccessDeniedNamesElevationOnlyWhenUnelevated) {
  auto ctl = control();
  // Operation and path are enough here, since a fault that names no error acts as access denied.
  RegFault f;
  f.op = RegFaultOp::open_write;
  f.path = kKey;
  ctl.inject(f);
  // The fault stays in force for both passes, so elevation is the only difference between them.
  // False comes last on purpose: the checks after the loop need an unelevated process.
  for (bool elevated : {true, false}) {
    ctl.set_elevated(elevated);
    const auto o = set_registry_verified(RootKey::local_machine, kKey, "v", 1);
    ASSERT_EQ(to_string(o.code), "access_denied");
    const std::string suffix = " (Tavrin is not running elevated)";
    const bool ends = o.reason.size() > suffix.size() && o.reason.ends_with(suffix);
    EXPECT_EQ(ends, !elevated) << o.reason;
    EXPECT_EQ(is_admin(), elevated);
    // The text passed in becomes the start of the message, so it has to read as the subject of
    // "needs Tavrin to run as administrator".
    const auto check = require_admin("Changing the timer");
    EXPECT_EQ(check.ok, elevated);
    if (!elevated) {
      EXPECT_EQ(
          check.message,
          "Changing the timer needs Tavrin to run as administrator. Turn on 'Start as administrator on boot' "
          "on the dashboard and relaunch, or right-click Tavrin and choose 'Run as administrator'.");
    }
  }
  // Without any injected fault, an unelevated process is refused by the machine itself.
  ctl.clear_faults();
  const auto o = set_registry_verified(RootKey::local_machine, "SOFTWARE\\TavrinOther", "v", 1);
  EXPECT_EQ(to_string(o.code), "access_denied") << o.reason;
  EXPECT_TRUE(o.reason.ends_with(" (Tavrin is not running elevated)")) << o.reason;
}

// Compares the verified write, whose outcome tells the failures apart, with the older calls, which
// reduce them to false or a fallback value.
TEST_F(VerifiedWrite, FailuresAreLoggedAndOlderCallsDegrade) {
  std::vector<std::string> warnings;
  // The sink is shared by the whole process and this one refers to a local vector, so the previous
  // sink is kept and must be put back before the test returns.
  auto previous = log_hook::set_sink([&](const log_hook::Record& r) { warnings.push_back(r.message); });
  EXPECT_TRUE(set_registry_verified(RootKey::local_machine, kKey, "ok", 1).applied());
  EXPECT_EQ(to_string(set_registry_verified(RootKey::local_machine, kKey, "v", "x").code), "bad_request");
  // A single entry shows that the successful write before it logged nothing. The line carries the
  // code and the target but not the reason.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Registry write rejected (bad_request): HKLM\\SOFTWARE\\TavrinTest\\v"});

  // The older unverified pair: a write answers true, a failure logs and answers false;
  // a read answers the fallback for absent and unreadable alike.
  warnings.clear();
  EXPECT_TRUE(set_registry(RootKey::local_machine, kKey, "old", 9));
  EXPECT_TRUE(registry_values_equal(get_registry(RootKey::local_machine, kKey, "old"), 9));
  EXPECT_FALSE(set_registry(RootKey::local_machine, kKey, "old", "nine"));
  // Stops the test when the count is wrong, because the next line indexes the vector.
  ASSERT_EQ(warnings.size(), 1u);
  // The older call logs the path without its hive, unlike the HKLM form of the verified write.
  EXPECT_EQ(warnings[0].rfind("Registry write failed SOFTWARE\\TavrinTest\\old: ", 0), 0u) << warnings[0];
  // Without a fallback the answer is none, which a caller cannot tell from a value stored as none;
  // the next line passes 4 and gets 4 back for a key that does not exist.
  EXPECT_TRUE(get_registry(RootKey::local_machine, kKey, "missing").is_none());
  EXPECT_TRUE(registry_values_equal(get_registry(RootKey::local_machine, "SOFTWARE\\Nope", "x", 4), 4));
  log_hook::set_sink(std::move(previous));
}

// The three answers keep "not there" apart from "could not look", which the older read merges.
TEST_F(VerifiedWrite, TristateRead) {
  auto ctl = control();
  // Values are planted directly, so the read is tested without relying on the write path.
  ctl.poke(RootKey::local_machine, kKey, "d", reg::dword_value(3));
  ctl.poke(RootKey::local_machine, kKey, "e", platform::RegValue{reg::type_binary, {}});

  const auto value = read_registry_tristate(RootKey::local_machine, kKey, "d");
  EXPECT_EQ(value.state, READ_VALUE);
  EXPECT_TRUE(registry_values_equal(value.value, 3));
  EXPECT_EQ(value.type, reg::type_dword);
  const auto empty = read_registry_tristate(RootKey::local_machine, kKey, "e");
  // Empty data reads as none. That differs from MISSING, which stands for no value at all.
  EXPECT_TRUE(empty.value.is_none());

  // A missing key and a missing value in an existing key give the same answer.
  EXPECT_EQ(read_registry_tristate(RootKey::local_machine, "SOFTWARE\\NoSuchKey", "d").state, READ_ABSENT);
  EXPECT_EQ(read_registry_tristate(RootKey::local_machine, kKey, "nope").state, READ_ABSENT);
  RegFault denied;
  denied.op = RegFaultOp::open_read;
  denied.path = kKey;
  ctl.inject(denied);
  // This value was read successfully above, so only the fault makes it unreadable. Value and type
  // stay unset, so stale data cannot be mistaken for an answer.
  const auto unreadable = read_registry_tristate(RootKey::local_machine, kKey, "d");
  EXPECT_EQ(unreadable.state, READ_UNREADABLE);
  EXPECT_TRUE(unreadable.value.is_missing());
  EXPECT_FALSE(unreadable.type.has_value());
}

// Builds an outcome without touching the registry. Hive, requested type and observed value keep
// their defaults, which the expected texts below show as HKLM, REG_DWORD and no value.
WriteOutcome outcome(WriteState state, WriteCode code) {
  WriteOutcome o;
  o.state = state;
  o.code = code;
  o.reason = "r";
  o.path = "P";
  o.name = "n";
  o.requested = 1;
  return o;
}

TEST_F(VerifiedWrite, ClearReadonlyKeepsOtherAttributes) {
  auto& files = platform::files();
  const std::string path = "C:\\ProgramData\\tavrin-readonly.txt";
  testing::put(path, "");
  // Two attributes are set so that the test can tell clearing one bit from resetting them all.
  ASSERT_EQ(files.set_file_attributes(path, platform::file_attr::readonly | platform::file_attr::hidden), 0u);
  clear_readonly(path);
  const auto attrs = files.get_file_attributes(path);
  ASSERT_TRUE(attrs.ok());
  EXPECT_FALSE(attrs.value.attributes & platform::file_attr::readonly);
  EXPECT_TRUE(attrs.value.attributes & platform::file_attr::hidden);
  clear_readonly("C:\\ProgramData\\no-such-file.txt");  // ignored
}

// A summary is ok only if something was attempted and every item was applied, so an empty list is
// a failure. An item that is not an outcome counts as unverifiable instead of being dropped, which
// keeps the total equal to the three counts added up.
TEST(SummarizeWrites, Messages) {
  const auto denied = outcome(WriteState::rejected, WriteCode::access_denied);
  const auto applied = outcome(WriteState::applied, WriteCode::ok);
  // The message always states the applied count, even 0, when there are items, and leaves out the
  // other counts when they are 0. A non-empty action goes in front with a colon.
  struct Case {
    std::vector<WriteItem> items;
    std::string action;
    bool ok;
    int total, applied, rejected, unverifiable;
    // Set by a denied write, not by a denied read-back: the last row contains
    // readback_access_denied and still expects false.
    bool needs_elevation;
    std::string message;
  } cases[] = {
      {{}, "", false, 0, 0, 0, 0, false, "nothing was attempted"},
      {{applied, RegistryValue("stray")}, "", false, 2, 1, 0, 1, false, "1 applied, 1 unverifiable"},
      {{denied},
       "CPU",
       false,
       1,
       0,
       1,
       0,
       true,
       "CPU: 0 applied, 1 rejected \xe2\x80\x94 the OS refused at least one write; this needs Tavrin running "
       "as "
       "administrator"},
      {{applied, applied}, "OS", true, 2, 2, 0, 0, false, "OS: 2 applied"},
      {{outcome(WriteState::unverifiable, WriteCode::readback_access_denied),
        outcome(WriteState::rejected, WriteCode::type_mismatch)},
       "",
       false,
       2,
       0,
       1,
       1,
       false,
       "0 applied, 1 rejected, 1 unverifiable"},
  };
  for (const auto& c : cases) {
    const auto s = summarize_writes(c.items, c.action);
    EXPECT_EQ(s.ok, c.ok) << c.message;
    EXPECT_EQ(s.total, c.total) << c.message;
    EXPECT_EQ(s.applied, c.applied) << c.message;
    EXPECT_EQ(s.rejected, c.rejected) << c.message;
    EXPECT_EQ(s.unverifiable, c.unverifiable) << c.message;
    EXPECT_EQ(s.needs_elevation, c.needs_elevation) << c.message;
    EXPECT_EQ(s.message, c.message);
  }
  // A plain vector of outcomes is accepted too, and without an action the message has no prefix.
  EXPECT_EQ(summarize_writes(std::vector<WriteOutcome>{applied}).message, "1 applied");

  // The row of something that is not an outcome, and of an outcome.
  const auto s = summarize_writes({applied, RegistryValue("stray")});
  // The whole text is compared, so key order and spacing are fixed as well. Requested values
  // appear in rendered form, which is why the stray text carries its own quotes.
  EXPECT_EQ(dump_json(Json(s.unverifiable_items[0])).text,
            R"({"state": "unverifiable", "code": "readback_failed", "reason": "not a WriteOutcome: a text", )"
            R"("target": "?", "requested": "'stray'", "requested_type": null, "observed": null, )"
            R"("observed_present": false, "observed_type": null, "access_denied": false})");
  // The number 1 becomes the text "1" for the same reason, while an unobserved value is null and
  // not "<no value>" as in repr().
  EXPECT_EQ(
      dump_json(Json(s.applied_items[0])).text,
      R"({"state": "applied", "code": "ok", "reason": "r", "target": "HKLM\\P\\n", "requested": "1", )"
      R"("requested_type": "REG_DWORD", "observed": null, "observed_present": false, "observed_type": null, )"
      R"("access_denied": false})");
  EXPECT_EQ(applied.repr(), "<WriteOutcome applied ok HKLM\\P\\n requested=1 observed=<no value>>");
}

TEST(HiveNames, ShortForms) {
  EXPECT_EQ(hive_name(RootKey::local_machine), "HKLM");
  EXPECT_EQ(hive_name(RootKey::current_user), "HKCU");
  EXPECT_EQ(hive_name(RootKey::classes_root), "HKCR");
  EXPECT_EQ(hive_name(RootKey::users), "HKU");
  EXPECT_EQ(hive_name(RootKey::current_config), "HKCC");
  // An unnamed hive is shown as a 64-bit number with the sign extended: 0x80000004 becomes
  // 0xFFFFFFFF80000004, which is 18446744071562067972.
  EXPECT_EQ(hive_name(static_cast<RootKey>(0x80000004u)), "hive:18446744071562067972");
}

}  // namespace
}  // namespace tavrin::core
