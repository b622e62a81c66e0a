// The pristine baseline against a simulated PC: the one-time capture and its
// failure, the trust verdicts and contamination, and the write-backs, which take
// only values from the file and refuse what no Windows default allows.
#include "protect/pristine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::protect::pristine {
namespace {

namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;
namespace ts = tavrin::optimize::tweak_scan;

// Dereferences the lookup result unchecked, so the id must be one that the tweak table holds.
const ts::TweakSurfaceEntry& entry(const std::string& id) { return *ts::find_entry(id); }

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The tests arrange and inspect the registry directly through control(), apart from the restore
// code, so an expected value never depends on the code it checks. The baseline file is written the
// same way, by store() and store_text(), and the capture runs only in the tests about it.
class Pristine : public testing::SimTest {
 protected:
  pf::sim::RegistryControl control() { return pf::sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> live(const std::string& id) {
    const ts::TweakSurfaceEntry& e = entry(id);
    return control().peek(e.hive, e.path, e.name);
  }
  void put(const std::string& id, std::uint32_t v) {
    const ts::TweakSurfaceEntry& e = entry(id);
    control().poke(e.hive, e.path, e.name, reg::dword_value(v));
  }
  // A baseline as the stock machine gives it, with some captured values replaced.
  Json stock_baseline(const Json& values = Json::object()) {
    // All three sections are present even when nothing fills them. tcp stays empty, so a test that
    // needs a network interface adds its record itself.
    Json snap = {{"reg", Json::object()}, {"svc", Json::object()}, {"tcp", Json::object()}};
    for (const ts::TweakSurfaceEntry& e : ts::TWEAK_SURFACE) {
      // A replacement is looked up by id; without one, the first of the entry's stock values is
      // used. Passing {{"hags", 2}} gives 2 for hags, while leaving it out gives 1.
      Json v = values.contains(e.id) ? values[e.id] : e.stock.front();
      if (e.is_service()) {
        snap["svc"][e.id] = {{"service", e.service}, {"start", v}};
      } else {
        // The hive is written as HKLM for every row, although a real capture records HKCU for
        // game_dvr. The restores still reach the right key, because they take the destination from
        // the catalog and not from the file.
        snap["reg"][e.id] = {{"hive", "HKLM"}, {"path", e.path}, {"name", e.name}, {"value", v}};
      }
    }
    return snap;
  }
  void store(const Json& doc) { core::safe_write::write_json(file_path(), doc, true); }
  void store_text(const std::string& text) { core::safe_write::write_text(file_path(), text, "utf-8", true); }
  // The fallback text keeps a file that cannot be read apart from one that is empty, which gives
  // "".
  std::string stored() { return testing::text_of(file_path(), pf::file_share::read).value_or("<none>"); }
  // Gives an empty list when the directory cannot be listed.
  std::vector<std::string> data_dir_names() {
    std::vector<std::string> names;
    auto list = pf::files().list_directory(core::paths::data_dir());
    if (list.ok())
      for (const auto& f : list.value) names.push_back(f.name);
    return names;
  }
};

// The type of the allowed value decides how the comparison is made. Against a number, a number, a
// boolean or a text that names one can match; against a text, only an equal text does, which is
// why 1 and true both fail against "1".
TEST(PristineJudging, ValuesMatchByNumberOrText) {
  struct Case {
    Json value, allowed;
    bool match;
  };
  // Text is trimmed and read as a floating-point number, so " 1 " equals 1 and "1e1" equals 10.
  // Null and "abc" name no number and must not pass for 0. The absent marker matches only itself,
  // so a value that is not there is never mistaken for a 0.
  for (const Case& c :
       {Case{0, 0, true}, Case{"0", 0, true}, Case{0.0, 0, true}, Case{" 1 ", 1, true}, Case{true, 1, true},
        Case{false, 0, true}, Case{1, "1", false}, Case{"1", "1", true}, Case{"abc", 0, false},
        Case{nullptr, 0, false}, Case{true, "1", false}, Case{ts::ABSENT, ts::ABSENT, true},
        Case{ts::ABSENT, 0, false}, Case{"1e1", 10, true}})
    EXPECT_EQ(value_matches(c.value, c.allowed), c.match) << c.value.dump() << " vs " << c.allowed.dump();
}

// The order of the checks matters where a value could count both as stock and as ours: judged the
// other way round, an untouched PC would collect contamination hits.
TEST(PristineJudging, StockIsTestedBeforeOurOwnValue) {
  EXPECT_EQ(classify_baseline_value(entry("network_throttling_index"), Json(10)), TRUST_STOCK);
  EXPECT_EQ(classify_baseline_value(entry("hags"), Json(2)), TRUST_TAVRIN);
  EXPECT_EQ(classify_baseline_value(entry("hags"), Json(7)), TRUST_FOREIGN);
  // No value at all is missing, which differs from the absent marker: the marker is a captured
  // fact and can itself be stock, as psched_limit shows on the next line.
  EXPECT_EQ(classify_baseline_value(entry("hags"), std::nullopt), TRUST_MISSING);
  EXPECT_EQ(classify_baseline_value(entry("psched_limit"), Json(ts::ABSENT)), TRUST_STOCK);
  // The guard restricts only sensitive settings. hags lets even 9 through, though it is not a
  // stock value, while hvci refuses 0 and accepts "1" by the same number-or-text matching as
  // above.
  EXPECT_TRUE(sensitive_value_allowed(entry("hags"), Json(9)));
  EXPECT_FALSE(sensitive_value_allowed(entry("hvci"), Json(0)));
  EXPECT_TRUE(sensitive_value_allowed(entry("hvci"), Json("1")));
  // A stock target of absent means that going back to the default deletes the value.
  EXPECT_EQ(stock_target(entry("kbd_queue_size")), Json(ts::ABSENT));
}

TEST_F(Pristine, FourOfOurValuesMakeTheBaselineContaminated) {
  Json four =
      stock_baseline({{"win32_priority_separation", 38}, {"hags", 2}, {"tdr_delay", 10}, {"mpo_off", 5}});
  IntegrityReport r = baseline_integrity(four);
  EXPECT_TRUE(r.contaminated);
  EXPECT_EQ(r.verdict, "contaminated");
  EXPECT_EQ(r.reason, "at_tavrin_values");
  EXPECT_EQ(r.contamination_hits, 4);
  // The ids come out sorted, not in the order in which the baseline lists them.
  EXPECT_EQ(r.at_tavrin_value,
            (std::vector<std::string>{"hags", "mpo_off", "tdr_delay", "win32_priority_separation"}));
  // The 23 registry rows and 3 services make 26. With no interface in the tcp section, the
  // interface entry cannot be judged and is not counted.
  EXPECT_EQ(r.decidable, 26);
  EXPECT_TRUE(contains(r.stock_ids, "network_throttling_index"));
  EXPECT_NE(r.message.find("4 of 26 captured settings"), std::string::npos);
  EXPECT_NE(r.message.find("Affected: hags, mpo_off, tdr_delay, win32_priority_separation."),
            std::string::npos);

  Json three = stock_baseline({{"hags", 2}, {"tdr_delay", 10}, {"mpo_off", 5}});
  // An interface with nothing tuned adds an entry that can be judged but no hit, so the count goes
  // from 3 of 26 to 3 of 27 and stays one below the threshold.
  three["tcp"]["{x}"] = {{"TcpAckFrequency", ts::ABSENT}};
  IntegrityReport clean = baseline_integrity(three);
  EXPECT_FALSE(clean.contaminated);
  EXPECT_EQ(
      clean.message,
      "Baseline looks like a genuine pre-change capture (3 of 27 entries at Tavrin's value, threshold 4).");
  // A tuned interface is one more of our values.
  three["tcp"]["{y}"] = {{"TCPNoDelay", 1}};
  IntegrityReport tuned = baseline_integrity(three);
  EXPECT_TRUE(tuned.contaminated);
  Json j = tuned;
  EXPECT_EQ(j["entries"]["tcp_interface_latency"]["baseline"], "1/2 interface(s) at Tavrin's value");

  IntegrityReport none = baseline_integrity();  // no file
  EXPECT_EQ(none.verdict, "unavailable");
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.message,
            "No pristine baseline could be read (no_snapshot), so its trustworthiness is unknown.");
  // A document that parses but is not an object gets a reason of its own, so it can be told apart
  // from a file that is not there.
  EXPECT_EQ(baseline_integrity(Json::array()).reason, "invalid_snapshot");
  // With no baseline to judge, the answer is false. False therefore does not vouch for the file;
  // only the verdict separates "unavailable" from "clean".
  EXPECT_FALSE(is_contaminated());
}

TEST_F(Pristine, ContaminatedBaselineRestoresWindowsDefaultsInsteadOfOurValues) {
  store(stock_baseline({{"win32_priority_separation", 38}, {"hags", 2}, {"tdr_delay", 10}, {"mpo_off", 5}}));
  EXPECT_TRUE(is_contaminated());
  // 77 is neither the captured nor the stock value of these settings, so the checks below can pass
  // only if the restore really wrote.
  for (const char* id : {"hags", "tdr_delay", "mpo_off"}) put(id, 77);
  // win32_priority_separation is not asked for, yet it supplies the fourth hit: the verdict is
  // taken over the whole baseline, not over the requested ids. Each setting then gets its stock
  // value in place of the captured one, for example 2 and not 10 for tdr_delay.
  RegistryRestoreReport r = restore_registry_ids({"hags", "tdr_delay", "mpo_off"});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.baseline_contaminated);
  EXPECT_EQ(r.restored, 3);
  EXPECT_EQ(r.restored_from_stock_table, (std::vector<std::string>{"hags", "mpo_off", "tdr_delay"}));
  EXPECT_EQ(live("hags"), reg::dword_value(1));
  EXPECT_EQ(live("tdr_delay"), reg::dword_value(2));
  EXPECT_EQ(live("mpo_off"), reg::dword_value(0));
}

TEST_F(Pristine, CleanBaselineRestoresWhatWasCaptured) {
  // Three values of ours stay below the threshold of 4, so the baseline is believed as it stands
  // and even these go back as captured.
  store(stock_baseline({{"hags", 2}, {"tdr_delay", 10}, {"mpo_off", 5}, {"game_dvr", ts::ABSENT}}));
  for (const char* id : {"hags", "tdr_delay", "mpo_off"}) put(id, 77);
  RegistryRestoreReport r = restore_registry_ids({"mpo_off", "hags", "tdr_delay", "game_dvr"});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.baseline_contaminated);
  EXPECT_TRUE(r.restored_from_stock_table.empty());
  EXPECT_EQ(r.restored_ids, (std::vector<std::string>{"game_dvr", "hags", "mpo_off", "tdr_delay"}));
  EXPECT_EQ(live("hags"), reg::dword_value(2));
  EXPECT_EQ(live("tdr_delay"), reg::dword_value(10));
  EXPECT_EQ(live("mpo_off"), reg::dword_value(5));
  EXPECT_EQ(live("game_dvr"), std::nullopt);  // captured absent: deleted
}

// A write-back proves itself by the journal's read-back: a value that cannot
// be read before the write is left alone, one that does not read back as
// written is a failure, never a restored one, and the write-back goes on.
TEST_F(Pristine, AWriteBackThatCannotBeReadOrReadBackIsNotRestored) {
  store(stock_baseline({{"hags", 2}, {"game_dvr", ts::ABSENT}, {"tdr_delay", 10}}));
  for (const char* id : {"hags", "game_dvr", "tdr_delay"}) put(id, 77);
  // Registers a fault on the one registry value behind an id, so the other settings keep working.
  // Only a substitute fault carries data: the bytes that end up stored in place of those written.
  auto fault = [&](const char* id, pf::sim::RegFaultOp op) {
    const ts::TweakSurfaceEntry& e = entry(id);
    pf::sim::RegFault f;
    f.op = op;
    f.root = e.hive;
    f.path = e.path;
    f.value = e.name;
    // 3 differs both from the 77 that stands and from the 2 to be written, so the value found
    // afterwards shows that a write took place and was altered.
    if (op == pf::sim::RegFaultOp::substitute) f.data = reg::dword_bytes(3);
    control().inject(f);
  };
  fault("game_dvr", pf::sim::RegFaultOp::query);
  fault("hags", pf::sim::RegFaultOp::substitute);
  RegistryRestoreReport r = restore_registry_ids({"hags", "game_dvr", "tdr_delay"});
  EXPECT_FALSE(r.ok);
  // tdr_delay comes last both in the request and in sorted order, so its success shows that the
  // two failures before it did not end the run.
  EXPECT_EQ(r.restored_ids, (std::vector<std::string>{"tdr_delay"}));
  EXPECT_EQ(r.failed, (std::vector<std::string>{"game_dvr", "hags"}));
  // The faults go before the registry is inspected, so that the checks see what is really stored.
  control().clear_faults();
  EXPECT_EQ(live("game_dvr"), reg::dword_value(77));  // unreadable: nothing written
  EXPECT_EQ(live("hags"), reg::dword_value(3));       // written, read back otherwise
  EXPECT_EQ(live("tdr_delay"), reg::dword_value(10));
  // The unverified write keeps its receipt, with the value it replaced.
  const Json entries = core::change_journal::Journal(JOURNAL_OWNER).load()["entries"];
  EXPECT_EQ(entries["hags"]["prior"], (Json{{"state", "value"}, {"type", reg::type_dword}, {"value", 77}}));
  // With no readable prior there is nothing an undo could put back, so the change is given up
  // before a receipt is made.
  EXPECT_FALSE(entries.contains("game_dvr"));
}

// Every write and delete is one change of the journal owner "pristine": its
// prior is in the recovery store, and undoing the owner puts it back.
TEST_F(Pristine, EachWriteBackIsAJournaledChangeThatCanBeUndone) {
  Json snap = stock_baseline({{"tdr_delay", 10}, {"game_dvr", ts::ABSENT}, {"svc_diagtrack", 3}});
  // The captured text "1" is expected back as a dword. That holds for interface values; a text
  // captured for mouse_accel_speed fails when a dword stands there, as the type test further down
  // shows.
  snap["tcp"] = {{"{iface}", {{"TcpAckFrequency", ts::ABSENT}, {"TCPNoDelay", "1"}}}};
  store(snap);
  put("tdr_delay", 77);
  put("game_dvr", 5);
  const std::string diagtrack = "SYSTEM\\CurrentControlSet\\Services\\DiagTrack";
  const std::string iface = std::string(ts::TCP_IFACE_BASE) + "\\{iface}";
  // Every value set here differs from its captured one, so each restore step has something to
  // change and a prior to record.
  control().poke(pf::RootKey::local_machine, diagtrack, "Start", reg::dword_value(4));
  control().poke(pf::RootKey::local_machine, iface, "TcpAckFrequency", reg::dword_value(1));
  control().poke(pf::RootKey::local_machine, iface, "TCPNoDelay", reg::dword_value(0));

  RestoreReport r = restore();
  EXPECT_TRUE(r.ok) << Json(r).dump();
  EXPECT_EQ(live("tdr_delay"), reg::dword_value(10));
  EXPECT_EQ(live("game_dvr"), std::nullopt);
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, diagtrack, "Start"), reg::dword_value(3));
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, iface, "TcpAckFrequency"), std::nullopt);
  // A text the value names goes back as the whole number Windows keeps.
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, iface, "TCPNoDelay"), reg::dword_value(1));

  // A new journal object loads the entries from storage, which shows that the receipts outlive the
  // restore call. Registry rows are keyed by plain id, services by "svc:" and the id, interface
  // values by "tcp:", the interface and the value name.
  core::change_journal::Journal journal(JOURNAL_OWNER);
  const Json entries = journal.load()["entries"];
  EXPECT_EQ(entries["tdr_delay"]["prior"],
            (Json{{"state", "value"}, {"type", reg::type_dword}, {"value", 77}}));
  EXPECT_EQ(entries["svc:svc_diagtrack"]["prior"]["value"], 4);
  EXPECT_EQ(entries["tcp:{iface}:TcpAckFrequency"]["prior"]["value"], 1);
  EXPECT_FALSE(entries.contains("hags"));  // already at its captured value: nothing written, nothing recorded

  // The owner's undo, as restore everything runs it, puts every replaced value back.
  core::change_journal::ChangeOwner owner(
      JOURNAL_OWNER, [] { return core::change_journal::registry_resources(owned_catalog()); },
      core::change_journal::OwnerOptions().resources_for(owned_resource));
  // The undo returns to what stood just before restore(), not to the baseline: tdr_delay goes from
  // 10 back to 77, and the deleted game_dvr is created again with 5.
  EXPECT_TRUE(owner.restore(std::nullopt, std::nullopt).ok);
  EXPECT_EQ(live("tdr_delay"), reg::dword_value(77));
  EXPECT_EQ(live("game_dvr"), reg::dword_value(5));
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, diagtrack, "Start"), reg::dword_value(4));
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, iface, "TcpAckFrequency"), reg::dword_value(1));
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, iface, "TCPNoDelay"), reg::dword_value(0));
}

// A value goes back in the type that stands now when the captured value
// belongs to its family; where none stands, a text is REG_SZ and a whole number
// REG_DWORD; anything else is failed and nothing is written.
TEST_F(Pristine, AWriteBackKeepsThePresentTypeWithinItsFamily) {
  struct Case {
    const char* id;
    Json captured;
    std::optional<pf::RegValue> before;
    std::optional<pf::RegValue> after;  // nullopt: failed, `before` stays
  };
  // 4294967296 is one more than a dword can hold. It fails over a dword, and also where no value
  // stands, since a whole number then becomes a dword, but it fits over a qword. A negative or
  // fractional number fails as well. A text keeps an expandable string's type and is refused over
  // a dword.
  const std::vector<Case> cases = {
      {"tdr_delay", 10, reg::qword_value(77), reg::qword_value(10)},
      {"tdr_delay", 10, std::nullopt, reg::dword_value(10)},
      {"tdr_delay", 10, reg::sz_value("77"), std::nullopt},
      {"tdr_delay", 10, reg::binary_value({1, 2}), std::nullopt},
      {"tdr_delay", 10, reg::multi_sz_value({"a"}), std::nullopt},
      {"tdr_delay", 4294967296LL, reg::dword_value(77), std::nullopt},
      {"tdr_delay", 4294967296LL, reg::qword_value(77), reg::qword_value(4294967296ULL)},
      {"tdr_delay", -1, reg::dword_value(77), std::nullopt},
      {"tdr_delay", 4294967296LL, std::nullopt, std::nullopt},
      {"tdr_delay", 1.5, reg::dword_value(77), std::nullopt},
      {"mouse_accel_speed", "1", reg::expand_sz_value("0"), reg::expand_sz_value("1")},
      {"mouse_accel_speed", "1", std::nullopt, reg::sz_value("1")},
      {"mouse_accel_speed", "1", reg::dword_value(0), std::nullopt},
  };
  for (const Case& c : cases) {
    const ts::TweakSurfaceEntry& e = entry(c.id);
    // A case without a starting value has to remove whatever stands there, because the type of a
    // leftover would decide the outcome.
    if (c.before)
      control().poke(e.hive, e.path, e.name, *c.before);
    else
      control().erase_value(e.hive, e.path, e.name);
    store(stock_baseline({{c.id, c.captured}}));
    RegistryRestoreReport r = restore_registry_ids({c.id});
    const std::string what = std::string(c.id) + " " + c.captured.dump();
    // One id is restored per call, so the overall result is the result of that one value.
    EXPECT_EQ(r.ok, c.after.has_value()) << what;
    // A failed case must leave the earlier value untouched in both type and data, so the
    // comparison falls back to what was there before.
    EXPECT_EQ(live(c.id), c.after ? c.after : c.before) << what;
    // Undo between cases, so each starts from what it puts there.
    core::change_journal::Journal journal(JOURNAL_OWNER,
                                          core::change_journal::registry_resources(owned_catalog()));
    (void)journal.restore();
  }
}

// The capture leaves out what it cannot read, so a record without its value
// is unavailable and is never taken for an absent value to delete.
TEST_F(Pristine, ARecordWithoutItsValueIsUnavailableNeverADelete) {
  Json snap = stock_baseline();
  // Only the value goes; the record with its path and name stays. Taking the missing key for the
  // absent marker would delete a live setting that was merely unreadable when captured.
  snap["reg"]["tdr_delay"].erase("value");
  snap["svc"]["svc_diagtrack"].erase("start");
  snap["tcp"] = {{"{iface}", {{"TcpAckFrequency", ts::ABSENT}}}};
  store(snap);
  put("tdr_delay", 77);
  const std::string diagtrack = "SYSTEM\\CurrentControlSet\\Services\\DiagTrack";
  const std::string iface = std::string(ts::TCP_IFACE_BASE) + "\\{iface}";
  control().poke(pf::RootKey::local_machine, diagtrack, "Start", reg::dword_value(4));
  control().poke(pf::RootKey::local_machine, iface, "TCPNoDelay", reg::dword_value(1));

  RegistryRestoreReport ids = restore_registry_ids({"tdr_delay"});
  EXPECT_FALSE(ids.ok);
  EXPECT_EQ(ids.unavailable, (Json::array({{{"id", "tdr_delay"}, {"reason", NO_VALUE_REASON}}})));
  RestoreReport whole = restore();
  // An unavailable value makes the result false although it is not listed as failed. This differs
  // from a refused or ignored one, which leaves the result true.
  EXPECT_FALSE(whole.ok);
  // The list follows the sections, registry first, then services, then interfaces. The last entry
  // names a single interface value, since the record's other value is there and can still be
  // restored.
  EXPECT_EQ(whole.unavailable,
            (Json::array({{{"id", "tdr_delay"}, {"reason", NO_VALUE_REASON}},
                          {{"id", "svc_diagtrack"}, {"reason", NO_VALUE_REASON}},
                          {{"id", "tcp:{iface}:TCPNoDelay"}, {"reason", NO_VALUE_REASON}}})));
  EXPECT_EQ(live("tdr_delay"), reg::dword_value(77));
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, diagtrack, "Start"), reg::dword_value(4));
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, iface, "TCPNoDelay"), reg::dword_value(1));
  EXPECT_TRUE(whole.failed.empty());
}

TEST_F(Pristine, CaptureLeavesOutWhatItCannotRead) {
  testing::LogCapture logs;
  const std::string iface = std::string(ts::TCP_IFACE_BASE) + "\\{iface}";
  // Setting one value creates the interface key, so the capture finds it. TcpAckFrequency is left
  // unset on purpose, to compare a value that is absent with one that cannot be read.
  control().poke(pf::RootKey::local_machine, iface, "TCPNoDelay", reg::dword_value(1));
  auto deny = [&](pf::RootKey root, const std::string& path, const std::string& name) {
    pf::sim::RegFault f;
    f.op = pf::sim::RegFaultOp::query;
    f.root = root;
    f.path = path;
    f.value = name;
    control().inject(f);
  };
  deny(entry("tdr_delay").hive, entry("tdr_delay").path, entry("tdr_delay").name);
  deny(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start");
  deny(pf::RootKey::local_machine, iface, "TCPNoDelay");
  // Unreadable values do not make the capture fail. The test stops here if it does, because the
  // lines below parse the file it should have written.
  ASSERT_TRUE(capture_if_needed());
  control().clear_faults();
  const Json doc = Json::parse(stored());
  EXPECT_FALSE(doc["reg"].contains("tdr_delay"));
  EXPECT_EQ(doc["reg"].size(), 22u);
  EXPECT_FALSE(doc["svc"].contains("svc_sysmain"));
  // TcpAckFrequency was looked up and found absent, so the marker is stored. TCPNoDelay could not
  // be read, so its key is left out; storing the marker for it would order a later restore to
  // delete it.
  EXPECT_EQ(doc["tcp"]["{iface}"], (Json{{"TcpAckFrequency", ts::ABSENT}}));
  EXPECT_TRUE(contains(logs.messages(),
                       "Pristine capture left out 3 value(s) it could not read: tdr_delay, "
                       "svc:svc_sysmain, tcp:{iface}:TCPNoDelay"));
  const IntegrityReport integrity = baseline_integrity();
  EXPECT_TRUE(contains(integrity.missing_ids, "tdr_delay"));
  EXPECT_TRUE(contains(integrity.missing_ids, "svc_sysmain"));
  // The advanced module refuses that one setting, as for any the baseline lacks.
  EXPECT_FALSE(has_registry_ids({"tdr_delay"}));
  EXPECT_TRUE(has_registry_ids({"mpo_off"}));
}

TEST_F(Pristine, AbsentOnlyStockIsDeletedAndSensitiveValuesAreGuarded) {
  // psched_limit at 0 is one of our values, so with hvci the baseline has five hits, one more than
  // it needs to count as contaminated.
  Json values = {{"win32_priority_separation", 38}, {"hags", 2}, {"tdr_delay", 10}, {"psched_limit", 0}};
  values["hvci"] = 0;
  store(stock_baseline(values));  // contaminated: hits are the first four and hvci
  put("psched_limit", 0);
  put("hvci", 0);
  RegistryRestoreReport r = restore_registry_ids({"psched_limit", "hvci"});
  EXPECT_TRUE(r.ok);
  // The stock table holds only the absent marker for this setting, and writing that target means
  // deleting the value.
  EXPECT_EQ(live("psched_limit"), std::nullopt);
  // The sensitive-value guard does not stop this one: a contaminated baseline is bypassed for the
  // stock table, whose 1 is allowed.
  EXPECT_EQ(live("hvci"), reg::dword_value(1));
  EXPECT_EQ(r.restored_from_stock_table, (std::vector<std::string>{"hvci", "psched_limit"}));

  // In a clean baseline the captured 0 is no Windows state of this security setting.
  store(stock_baseline({{"hvci", 0}}));
  put("hvci", 0);
  RegistryRestoreReport clean = restore_registry_ids({"hvci"});
  EXPECT_TRUE(clean.ok);  // a refusal is reported, not a failure
  EXPECT_EQ(clean.refused_sensitive, (std::vector<std::string>{"hvci"}));
  EXPECT_EQ(clean.restored, 0);
  // A refusal leaves the live value as it is; no stock value is written in its place.
  EXPECT_EQ(live("hvci"), reg::dword_value(0));
}

TEST_F(Pristine, RestoreByIdsKeepsToRegistryRowsOfTheCatalog) {
  Json snap = stock_baseline();
  snap["reg"]["bogus"] = {{"hive", "HKLM"}, {"path", "SOFTWARE\\Evil"}, {"name", "x"}, {"value", 1}};
  snap["reg"]["tdr_delay"] = "not a record";
  snap["reg"]["hags"]["path"] = "SOFTWARE\\Elsewhere";  // a destination from the file is never used
  store(snap);
  put("hags", 2);
  RegistryRestoreReport r = restore_registry_ids({"svc_sysmain", "bogus", "hags", "tdr_delay"});
  // svc_sysmain is no registry row and bogus is not in the catalog, so both are dropped without
  // being counted or reported as failed. That leaves hags and tdr_delay, whose record is not an
  // object and fails.
  EXPECT_EQ(r.attempted, 2);
  EXPECT_EQ(r.restored_ids, (std::vector<std::string>{"hags"}));
  EXPECT_EQ(r.failed, (std::vector<std::string>{"tdr_delay"}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(live("hags"), reg::dword_value(1));
  EXPECT_FALSE(control().key_exists(pf::RootKey::local_machine, "SOFTWARE\\Elsewhere"));
  EXPECT_FALSE(control().key_exists(pf::RootKey::local_machine, "SOFTWARE\\Evil"));
}

TEST_F(Pristine, UnusableFileFailsEveryKeptId) {
  // The ids are filtered before the missing file is reported, so svc_sysmain does not appear among
  // the failures. Nothing is attempted, yet each remaining id is listed as failed.
  RegistryRestoreReport none = restore_registry_ids({"hags", "svc_sysmain", "mpo_off"});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.reason, "no_snapshot");
  EXPECT_EQ(none.failed, (std::vector<std::string>{"hags", "mpo_off"}));
  // The exact comparison also shows what is left out: without a usable baseline the report carries
  // no contamination verdict and no refused, unavailable or stock-table lists.
  Json j = none;
  EXPECT_EQ(j, (Json{{"ok", false},
                     {"reason", "no_snapshot"},
                     {"attempted", 0},
                     {"restored", 0},
                     {"restored_ids", Json::array()},
                     {"failed", {"hags", "mpo_off"}}}));
  store(Json::array({1, 2}));
  EXPECT_EQ(restore_registry_ids({"hags"}).reason, "invalid_snapshot");
  EXPECT_EQ(restore().reason, "invalid_snapshot");
  // Text that does not parse is reported like a missing file. "invalid_snapshot" is kept for valid
  // JSON of the wrong shape, such as the array above.
  store_text("{not json");
  EXPECT_EQ(restore().reason, "no_snapshot");
}

TEST_F(Pristine, HasRegistryIdsNeedsARecordForEveryId) {
  EXPECT_FALSE(has_registry_ids({}));  // no file
  store(Json{{"svc", Json::object()}});
  // No ids asks only whether the baseline is usable. A missing reg section is accepted for that,
  // but one that is not an object is not.
  EXPECT_TRUE(has_registry_ids({}));
  EXPECT_FALSE(has_registry_ids({"hags"}));
  store(Json{{"reg", Json::array()}});
  EXPECT_FALSE(has_registry_ids({}));
  // Any object counts as a record, even an empty one, so true does not promise that a value is
  // there to restore. The number 5 is no record.
  store(Json{{"reg", {{"hags", Json::object()}, {"mpo_off", 5}}}});
  EXPECT_TRUE(has_registry_ids({"hags"}));
  EXPECT_FALSE(has_registry_ids({"hags", "mpo_off"}));
  store_text("");
  EXPECT_FALSE(has_registry_ids({}));
}

TEST_F(Pristine, WholeRestoreChecksEverySection) {
  Json snap = stock_baseline({{"svc_sysmain", 7}, {"svc_wsearch", ts::ABSENT}, {"svc_diagtrack", 3}});
  snap["svc"]["hags"] = {{"start", 2}};  // not a service row
  // Interface names come from the file and become part of a registry path, so they are checked
  // first: a name with a backslash would reach into a deeper key. The braced name passes.
  snap["tcp"] = {{"bad name", {{"TcpAckFrequency", 1}}},
                 {"a\\b", {{"TcpAckFrequency", 1}}},
                 {"{iface}", {{"TcpAckFrequency", 2}, {"TCPNoDelay", 1}}},
                 {"{other}", "not a record"}};
  store(snap);
  control().poke(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start",
                 reg::dword_value(4));
  RestoreReport r = restore();
  // Refusal works per value, not per record: TcpAckFrequency at 2 is turned down while TCPNoDelay
  // at 1 in the same interface is written. The start type 7 is refused too, and none of these
  // count as attempted.
  EXPECT_EQ(r.refused_sensitive,
            (std::vector<std::string>{"svc:svc_sysmain", "tcp:{iface}:TcpAckFrequency"}));
  EXPECT_EQ(r.ignored, 4);  // hags under svc, the two bad names, the record that is not one
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(r.ok);
  // 23 registry values, DiagTrack's start type (WSearch's absent one is passed
  // over) and the interface's TCPNoDelay.
  EXPECT_EQ(r.attempted, 25);
  // A value already at its captured state counts as restored although nothing is written for it,
  // which is how the full 25 is reached with few changes.
  EXPECT_EQ(r.restored, 25);
  EXPECT_EQ(
      control().peek(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start"),
      reg::dword_value(3));
  EXPECT_EQ(
      control().peek(pf::RootKey::local_machine, std::string(ts::TCP_IFACE_BASE) + "\\{iface}", "TCPNoDelay"),
      reg::dword_value(1));
  EXPECT_FALSE(
      control().key_exists(pf::RootKey::local_machine, std::string(ts::TCP_IFACE_BASE) + "\\bad name"));
  Json j = r;
  EXPECT_EQ(j["baseline_verdict"], "clean");
}

TEST_F(Pristine, CaptureWritesOnceAndJudgesWhatItTook) {
  testing::LogCapture logs;
  control().poke(pf::RootKey::local_machine,
                 std::string(ts::TCP_IFACE_BASE) + "\\{6f1c2a4e-7d3b-4c59-9a1e-2b8d4f0c3e71}", "TCPNoDelay",
                 reg::dword_value(1));
  EXPECT_FALSE(exists());
  EXPECT_TRUE(capture_if_needed());
  EXPECT_TRUE(exists());
  Json doc = Json::parse(stored());
  // These 23 and the 3 services below are the 26 entries that can be judged in a baseline without
  // interfaces.
  EXPECT_EQ(doc["reg"].size(), 23u);
  EXPECT_EQ(doc["svc"].size(), 3u);
  EXPECT_EQ(doc["reg"]["win32_priority_separation"],
            (Json{{"hive", "HKLM"},
                  {"path", "SYSTEM\\CurrentControlSet\\Control\\PriorityControl"},
                  {"name", "Win32PrioritySeparation"},
                  {"value", 2}}));
  EXPECT_EQ(doc["reg"]["game_dvr"]["hive"], "HKCU");
  EXPECT_EQ(doc["reg"]["psched_limit"]["value"], ts::ABSENT);
  // Text stays text in the file. A captured number would come back as a dword where no value
  // stands.
  EXPECT_EQ(doc["reg"]["mouse_accel_speed"]["value"], "1");
  EXPECT_EQ(doc["svc"]["svc_sysmain"], (Json{{"service", "SysMain"}, {"start", 2}}));
  EXPECT_EQ(doc["tcp"], (Json{{"{6f1c2a4e-7d3b-4c59-9a1e-2b8d4f0c3e71}",
                               {{"TcpAckFrequency", ts::ABSENT}, {"TCPNoDelay", 1}}}}));
  EXPECT_TRUE(has_registry_ids({"mpo_off", "tdr_delay", "power_throttling_off", "disable_paging_executive"}));
  EXPECT_TRUE(contains(logs.messages(), "Pristine baseline captured (23 reg, 3 svc, 1 tcp iface)."));

  // Never retaken while the file exists.
  const std::string first = stored();
  // The live value now differs from the file, so a second capture would show up as changed text.
  put("hags", 2);
  // False means only that nothing was captured by this call. It is returned both when a baseline
  // already exists and when the capture fails, so it says nothing about whether there is one.
  EXPECT_FALSE(capture_if_needed());
  EXPECT_EQ(stored(), first);
}

TEST_F(Pristine, AnExistingEmptyFileStopsTheCapture) {
  store_text("");
  EXPECT_TRUE(exists());
  // Only the presence of the file counts, not its content. Taking a new capture over a damaged
  // file could record settings that have since been changed as if they were the original ones.
  EXPECT_FALSE(capture_if_needed());
  EXPECT_EQ(stored(), "");
}

TEST_F(Pristine, FailedCaptureLeavesNothingAndIsTriedAgain) {
  testing::LogCapture logs;
  // The hook throws when the write reports its replace step, which stands in for a disk that fails
  // while the file is being put in place. The previous hook is kept so that it can be set again.
  auto previous =
      core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>&) {
        if (event == core::safe_write::audit_event::replace) throw std::runtime_error("disk gone");
      });
  EXPECT_FALSE(capture_if_needed());
  // The hook has to be put back before the second attempt below, which would otherwise fail in the
  // same way.
  core::safe_write::set_audit_hook(std::move(previous));
  EXPECT_FALSE(exists());
  // No temporary file may stay behind in the data directory after the failure.
  for (const std::string& name : data_dir_names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  bool logged = false;
  // The records are searched, not just their messages, because the level matters too: the failure
  // is swallowed by the capture, and the warning is what tells of it.
  for (const auto& rec : logs.records())
    if (rec.level == core::log_hook::Level::warning && rec.message == "Pristine capture failed: disk gone")
      logged = true;
  EXPECT_TRUE(logged);
  // The failed attempt left no file, and so nothing that would block this one.
  EXPECT_TRUE(capture_if_needed());
}

// Uses its own simulated machine, already tuned, instead of the fixture's. The capture still
// succeeds and the file is kept; the 8 hits, twice the threshold, only make it flagged, and later
// restores then use the stock table.
TEST(PristineTunedPc, CaptureOnATunedMachineIsFlagged) {
  testing::ScopedSim sim("tavrin-tuned");
  testing::LogCapture logs;
  EXPECT_TRUE(capture_if_needed());
  EXPECT_TRUE(is_contaminated());
  bool flagged = false;
  // Searching backwards from position 0 makes this a prefix test, so the rest of the message, with
  // its list of ids, is left open.
  for (const std::string& m : logs.messages())
    if (m.rfind("Pristine capture is NOT pristine: The stored pristine baseline is NOT pristine: 8 of 27",
                0) == 0)
      flagged = true;
  EXPECT_TRUE(flagged);
}

}  // namespace
}  // namespace tavrin::protect::pristine
