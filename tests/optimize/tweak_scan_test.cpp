// The tweak surface and its scan against a simulated PC: the catalog's rows,
// the classification of live values (wrong types and unreadable values
// included), the per-interface TCP row, the confidence table, and the plan and
// reconciliation built on a scan.
#include "optimize/tweak_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::optimize::tweak_scan {
namespace {

namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;

// Throws for an unknown id, so a misspelt one ends the test with its name instead of dereferencing
// null.
const TweakSurfaceEntry& entry(const std::string& id) {
  const TweakSurfaceEntry* e = find_entry(id);
  if (!e) throw std::runtime_error("no row " + id);
  return *e;
}

// The result points into the report passed in, so the caller must keep that report in a variable;
// a row taken from a temporary scan() would dangle once the statement ends.
const ScanRow& row(const TweakScanReport& r, const std::string& id) {
  for (const ScanRow& s : r.settings)
    if (s.id == id) return s;
  throw std::runtime_error("no scan row " + id);
}

// Lets tests address registry values by tweak id. Locations come from the catalog entry itself, so
// a test changes the same value that the scan will read.
class TweakScan : public testing::SimTest {
 protected:
  pf::sim::RegistryControl control() { return pf::sim::RegistryControl(sim().root()); }
  void put(const std::string& id, const pf::RegValue& v) {
    const TweakSurfaceEntry& e = entry(id);
    if (e.is_service()) {
      // A service row has no value path of its own to use here: its state is the Start value under
      // the service's key, built from SERVICES_KEY and the service name.
      control().poke(HKLM, std::string(SERVICES_KEY) + "\\" + e.service, "Start", v);
    } else {
      control().poke(e.hive, e.path, e.name, v);
    }
  }
  void put(const std::string& id, std::uint32_t v) { put(id, reg::dword_value(v)); }
  void erase(const std::string& id) {
    const TweakSurfaceEntry& e = entry(id);
    // Goes by hive, path and name alone, so it suits registry rows; a service row would need the
    // branch that put() has.
    control().erase_value(e.hive, e.path, e.name);
  }
  void put_iface(const std::string& iface, const std::string& name, std::uint32_t v) {
    control().poke(HKLM, std::string(TCP_IFACE_BASE) + "\\" + iface, name, reg::dword_value(v));
  }
};

TEST(TweakSurface, HoldsTheTwentySixRowsInOrder) {
  // Position matters as well as content, since other tests index into the scan and the plan:
  // tdr_delay is number 8 and svc_sysmain number 23, counted from 0.
  const std::vector<std::string> ids = {"win32_priority_separation",
                                        "system_responsiveness",
                                        "network_throttling_index",
                                        "no_lazy_mode",
                                        "disable_paging_executive",
                                        "cpu_mitigations",
                                        "cpu_mitigations_mask",
                                        "hags",
                                        "tdr_delay",
                                        "mpo_off",
                                        "power_throttling_off",
                                        "vbs",
                                        "hvci",
                                        "game_dvr",
                                        "telemetry",
                                        "visual_fx",
                                        "ndu",
                                        "psched_limit",
                                        "mouse_accel_speed",
                                        "mouse_accel_t1",
                                        "mouse_accel_t2",
                                        "kbd_queue_size",
                                        "mouse_queue_size",
                                        "svc_sysmain",
                                        "svc_wsearch",
                                        "svc_diagtrack"};
  ASSERT_EQ(TWEAK_SURFACE.size(), ids.size());
  int services = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const TweakSurfaceEntry& e = TWEAK_SURFACE[i];
    EXPECT_EQ(e.id, ids[i]);
    EXPECT_FALSE(e.stock.empty()) << e.id;
    // A target must be a real value, because ABSENT would mean that applying the tweak deletes
    // something.
    EXPECT_NE(e.tavrin, Json(ABSENT)) << e.id;
    if (e.is_service()) ++services;
  }
  EXPECT_EQ(services, 3);
  // The TCP row isn't in the catalog. The scan adds it as the last row, which is why 26 entries
  // give 27 settings.
  EXPECT_EQ(find_entry(TCP_ROW_ID), nullptr);

  // Stock and target values where they are easy to get wrong.
  EXPECT_EQ(entry("network_throttling_index").stock, (std::vector<Json>{10, ABSENT}));
  EXPECT_EQ(entry("network_throttling_index").tavrin, Json(10));
  EXPECT_EQ(entry("telemetry").stock, (std::vector<Json>{1, 3, ABSENT}));
  EXPECT_EQ(entry("hvci").stock, (std::vector<Json>{1}));
  EXPECT_EQ(entry("psched_limit").stock, (std::vector<Json>{ABSENT}));
  EXPECT_EQ(entry("kbd_queue_size").stock.front(), Json(ABSENT));
  EXPECT_EQ(entry("mouse_accel_speed").stock, (std::vector<Json>{"1"}));
  EXPECT_EQ(entry("mouse_accel_speed").tavrin, Json("0"));
  EXPECT_EQ(entry("game_dvr").hive, HKCU);
  EXPECT_EQ(entry("ndu").kind, REG);
  EXPECT_EQ(entry("svc_diagtrack").service, "DiagTrack");
  for (const char* id : {"cpu_mitigations", "cpu_mitigations_mask", "vbs", "hvci"})
    EXPECT_TRUE(entry(id).sensitive) << id;
  EXPECT_EQ(entry("psched_limit").evidence_grade, "E4-null");
}

TEST(TweakSurface, PossibleRegressionOnlyForWholeNumbersInTheList) {
  const TweakSurfaceEntry& quantum = entry("win32_priority_separation");
  struct Case {
    Json value;
    bool flagged;
  };
  // The type decides as well as the number: the text "40", true and 40.0 aren't flagged. The JSON
  // library treats 40 and 40.0 as equal, so comparing values alone would flag the last one.
  for (const Case& c : {Case{40, true}, Case{24, true}, Case{42, true}, Case{38, false}, Case{2, false},
                        Case{"40", false}, Case{true, false}, Case{ABSENT, false}, Case{40.0, false}})
    EXPECT_EQ(possible_regression(quantum, c.value), c.flagged) << c.value.dump();
  // The list of suspect values belongs to the quantum row. Other rows stay unflagged, even for 40
  // or for their own target.
  for (const TweakSurfaceEntry& e : TWEAK_SURFACE) {
    if (e.id == quantum.id) continue;
    for (const Json& v : {Json(40), Json(0), Json("1"), Json(ABSENT), e.tavrin})
      EXPECT_FALSE(possible_regression(e, v)) << e.id;
  }
}

TEST(TweakSurface, ClassifiesTargetBeforeStock) {
  // Arguments are the live value, the stock list and the target. The target is compared first, so
  // 10 is optimized although the stock list has it too.
  EXPECT_EQ(classify(10, {10, ABSENT}, 10), OPTIMIZED);
  // A missing value is unknown unless the stock list names ABSENT, as in the next case.
  EXPECT_EQ(classify(ABSENT, {1}, 0), UNKNOWN);
  EXPECT_EQ(classify(ABSENT, {1, ABSENT}, 0), STOCK);
  EXPECT_EQ(classify("0", {"1"}, "0"), OPTIMIZED);
  // The number 0 isn't the text "0", so it matches neither the target nor the stock list and
  // counts as modified.
  EXPECT_EQ(classify(0, {"1"}, "0"), MODIFIED);
  EXPECT_EQ(classify(7, {2}, 4), MODIFIED);
}

// The simulated PC holds every row at a stock value: the first one, except the
// mitigation mask, which is absent there as on a fresh Windows (its first stock
// value, 3, is also our target, so it would count as optimized).
TEST_F(TweakScan, StockMachineShowsOnlyTheSharedThrottleValue) {
  TweakScanReport r = scan();
  // The 26 catalog rows plus the TCP row at the end.
  ASSERT_EQ(r.settings.size(), 27u);
  for (const ScanRow& s : r.settings) {
    if (s.id == "network_throttling_index") {
      EXPECT_EQ(s.state, OPTIMIZED);
    } else {
      EXPECT_EQ(s.state, STOCK) << s.id << " " << s.current.dump();
    }
  }
  const ScanRow& tcp = r.settings.back();
  EXPECT_EQ(tcp.id, TCP_ROW_ID);
  EXPECT_EQ(tcp.current, (Json{{"interfaces_tuned", 0}}));
  EXPECT_EQ(tcp.tavrin_value, Json("1 / 1"));
  EXPECT_EQ(tcp.read_state, std::nullopt);
  // Optimized counts as non-stock, so the shared throttle value alone gives 1 and a "low"
  // confidence, though no tweak is reported as detected.
  EXPECT_EQ(r.counts.non_stock, 1);
  EXPECT_EQ(r.counts.total, 27);
  EXPECT_EQ(r.confidence, "low");
  EXPECT_FALSE(r.prior_tweaks_detected);
  EXPECT_FALSE(r.foreign_optimizer_signal);
  EXPECT_TRUE(r.modified.empty());

  Json j = r;
  // The category counts add up to four rows, the optimized one being the throttle index.
  EXPECT_EQ(j["categories"]["Network"],
            (Json{{"stock", 3}, {"optimized", 1}, {"modified", 0}, {"not_installed", 0}, {"unknown", 0}}));
  EXPECT_EQ(j["categories"].begin().key(), "CPU");
  EXPECT_EQ(j["counts"]["state_only"], 7);
  const Json& quantum = j["settings"][0];
  EXPECT_EQ(quantum["current"], 2);
  EXPECT_EQ(quantum["reg_type"], reg::type_dword);
  EXPECT_EQ(quantum["read_state"], "value");
  EXPECT_EQ(quantum["regression_note"], nullptr);
  std::vector<std::string> keys;
  for (auto it = quantum.begin(); it != quantum.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked too, so adding or moving a field in the JSON form means
  // changing this list.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "cat", "label", "state", "current", "tavrin_value", "sensitive",
                                      "note", "reg_type", "read_state", "state_only", "evidence_grade",
                                      "state_note", "possible_regression", "regression_note"}));
  EXPECT_EQ(j["settings"][23]["read_state"], nullptr);  // a service row
}

TEST(TweakScanStockPc, AStockPcWithoutPolicyValuesHasNothingNonStock) {
  testing::ScopedSim sim("stock-pc");
  TweakScanReport r = scan();
  // The throttle index isn't reported here as it is on the other PC. A live 10 would count as
  // optimized, so the value must be missing, which its stock list also allows.
  EXPECT_EQ(r.counts.non_stock, 0);
  EXPECT_EQ(r.confidence, "none");
  // The report shows a missing value as null, so read_state is needed to tell why there is none.
  EXPECT_EQ(to_string(row(r, "telemetry").read_state.value()), "absent");
  EXPECT_EQ(row(r, "telemetry").current, nullptr);
}

TEST_F(TweakScan, ClassifiesLiveValuesByValueAndType) {
  // Two erased values with different outcomes: hvci lists only 1 as stock and becomes unknown,
  // while telemetry lists ABSENT and stays stock.
  erase("hvci");
  erase("telemetry");
  put("mouse_accel_speed", reg::sz_value("0"));
  // A number where this row holds text: it is modified, although the same digit as text is the
  // target of mouse_accel_speed above.
  put("mouse_accel_t1", reg::dword_value(0));
  put("win32_priority_separation", 40);
  put("tdr_delay", reg::binary_value({1, 2}));  // a value of the wrong type is just not ours
  put("cpu_mitigations_mask", 3);               // stock and target alike: the target wins
  TweakScanReport r = scan();
  EXPECT_EQ(row(r, "hvci").state, UNKNOWN);
  EXPECT_EQ(to_string(row(r, "hvci").read_state.value()), "absent");
  EXPECT_EQ(row(r, "telemetry").state, STOCK);
  EXPECT_EQ(row(r, "mouse_accel_speed").state, OPTIMIZED);
  EXPECT_EQ(row(r, "mouse_accel_speed").reg_type, reg::type_sz);
  EXPECT_EQ(row(r, "mouse_accel_t1").state, MODIFIED);
  const ScanRow& quantum = row(r, "win32_priority_separation");
  EXPECT_EQ(quantum.state, MODIFIED);
  EXPECT_TRUE(quantum.possible_regression);
  EXPECT_EQ(quantum.regression_note, entry("win32_priority_separation").regression_note);
  EXPECT_EQ(row(r, "tdr_delay").state, MODIFIED);
  // Binary data is shown as base64 inside an object, so the bytes 1 and 2 become "AQI=" and can't
  // be mistaken for a text value.
  EXPECT_EQ(row(r, "tdr_delay").current, (Json{{"bytes", "AQI="}}));
  EXPECT_EQ(row(r, "tdr_delay").reg_type, reg::type_binary);
  EXPECT_EQ(row(r, "cpu_mitigations_mask").state, OPTIMIZED);
}

TEST_F(TweakScan, MissingServiceIsNotInstalledAndNotCounted) {
  control().remove_key(HKLM, std::string(SERVICES_KEY) + "\\WSearch");
  TweakScanReport r = scan();
  const ScanRow& s = row(r, "svc_wsearch");
  EXPECT_EQ(s.state, NOT_INSTALLED);
  EXPECT_EQ(s.current, nullptr);
  EXPECT_EQ(s.reg_type, std::nullopt);
  // 27 rows less the missing service. The row stays in the report, so the total can be smaller
  // than the number of settings.
  EXPECT_EQ(r.counts.total, 26);
  Json j = r;
  EXPECT_EQ(j["categories"]["Services"]["not_installed"], 1);
}

TEST_F(TweakScan, UnreadableValueClassifiesLikeAnAbsentOne) {
  for (const char* id : {"system_responsiveness", "hvci"}) {
    const TweakSurfaceEntry& e = entry(id);
    pf::sim::RegFault f;
    // The fault hits the query of one value, so the key still opens and the neighbouring values
    // stay readable.
    f.op = pf::sim::RegFaultOp::query;
    f.root = e.hive;
    f.path = e.path;
    f.value = e.name;
    control().inject(f);
  }
  TweakScanReport r = scan();
  const ScanRow& sr = row(r, "system_responsiveness");
  EXPECT_EQ(to_string(sr.read_state.value()), "unreadable");
  EXPECT_EQ(sr.current, nullptr);
  // No type is reported when the read fails, and the value is classified as if it were ABSENT;
  // read_state alone keeps the two apart.
  EXPECT_EQ(sr.reg_type, std::nullopt);
  EXPECT_EQ(sr.state, STOCK);  // ABSENT is one of its stock values
  EXPECT_EQ(row(r, "hvci").state, UNKNOWN);
  EXPECT_EQ(to_string(row(r, "hvci").read_state.value()), "unreadable");
}

TEST_F(TweakScan, ConfidenceFollowsModifiedAndNonStockCounts) {
  // Two modified rows.
  put("tdr_delay", 60);
  put("system_responsiveness", 0);
  TweakScanReport two = scan();
  EXPECT_TRUE(two.foreign_optimizer_signal);
  // Two modified rows and the throttle index make three non-stock rows, which gives "medium".
  EXPECT_EQ(two.confidence, "medium");
  EXPECT_EQ(two.modified.size(), 2u);
  // Four modified rows.
  put("mpo_off", 2);
  put("win32_priority_separation", 24);
  // The first two values are still in place, so this scan sees four modified rows and moves up to
  // "high".
  EXPECT_EQ(scan().confidence, "high");
}

TEST_F(TweakScan, EightOptimizedRowsAndNothingModifiedIsHigh) {
  // Seven rows at our target, with the throttle index that already is.
  for (const char* id : {"win32_priority_separation", "system_responsiveness", "no_lazy_mode",
                         "disable_paging_executive", "hags", "tdr_delay", "power_throttling_off"})
    put(id, entry(id).tavrin.get<std::uint32_t>());
  TweakScanReport r = scan();
  EXPECT_EQ(r.counts.optimized, 8);
  EXPECT_EQ(r.counts.modified, 0);
  EXPECT_EQ(r.confidence, "high");
  // Seven rows set here and the throttle index make eight. That is enough to report earlier
  // tweaks, while the foreign signal stays off because no row holds a value other than stock or
  // target.
  EXPECT_TRUE(r.prior_tweaks_detected);
  EXPECT_FALSE(r.foreign_optimizer_signal);
}

TEST_F(TweakScan, SensitiveRowAtOurTargetIsListed) {
  // 0 is the target for vbs, so the row counts as optimized. It is listed separately because the
  // entry is marked sensitive.
  put("vbs", 0);
  TweakScanReport r = scan();
  ASSERT_EQ(r.sensitive_disabled.size(), 1u);
  EXPECT_EQ(r.sensitive_disabled[0].id, "vbs");
}

TEST_F(TweakScan, PerInterfaceTcpValues) {
  const std::string iface = "{6f1c2a4e-7d3b-4c59-9a1e-2b8d4f0c3e71}";
  // One of the two values at 1 is enough for the interface to count as tuned and the row as
  // optimized. The other is written as ABSENT in the detail, so the record shows which one was
  // set.
  put_iface(iface, "TCPNoDelay", 1);
  auto [state, record] = scan_tcp_interfaces();
  EXPECT_EQ(state, OPTIMIZED);
  EXPECT_EQ(record,
            (Json{{"interfaces_tuned", 1},
                  {"detail", {{{"interface", iface}, {"TcpAckFrequency", ABSENT}, {"TCPNoDelay", 1}}}}}));

  // One interface with a value other than 1 turns the whole row to modified. The row still counts
  // once in the totals, while interfaces_tuned goes up to 2.
  put_iface("{0a0a0a0a-0000-0000-0000-000000000001}", "TcpAckFrequency", 2);
  TweakScanReport r = scan();
  EXPECT_EQ(r.settings.back().state, MODIFIED);
  EXPECT_EQ(r.settings.back().current["interfaces_tuned"], 2);
  EXPECT_EQ(r.counts.modified, 1);

  // An interfaces key that cannot be opened counts as nothing tuned.
  pf::sim::RegFault f;
  f.op = pf::sim::RegFaultOp::open_read;
  f.path = TCP_IFACE_BASE;
  control().inject(f);
  // The values planted above are still there, so the zero comes from the key that can't be opened
  // and not from an empty registry.
  EXPECT_EQ(scan_tcp_interfaces(), (std::pair<std::string, Json>{STOCK, Json{{"interfaces_tuned", 0}}}));
}

TEST_F(TweakScan, ConflictsForListsOnlyModifiedRowsAskedFor) {
  put("tdr_delay", 60);
  put("hags", 2);
  // An unknown id and the TCP row's id are passed over without an error, even though the latter
  // appears in a scan.
  EXPECT_TRUE(conflicts_for({"nope", TCP_ROW_ID}).empty());
  auto rows = conflicts_for({"hags", "tdr_delay", "mpo_off"});
  // hags at 2 is not a modified value and mpo_off was left at stock, so tdr_delay is the one
  // conflict among the three asked for.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "tdr_delay");
}

TEST_F(TweakScan, PlanAndReconciliation) {
  // Without foreign rows: nothing to reconcile.
  Plan clean = plan();
  // All 27 rows are planned: 26 to apply, and the throttle index to keep because it already holds
  // the target.
  EXPECT_EQ(clean.counts, (Json{{"apply", 26}, {"keep", 1}}));
  EXPECT_EQ(clean.prior_snapshot["win32_priority_separation"], 2);
  ReconciliationReport none = reconciliation_report(clean, scan());
  EXPECT_TRUE(none.foreign_overridden.empty());
  EXPECT_TRUE(none.still_foreign_after.empty());
  EXPECT_EQ(none.already_optimal, 1);
  // Nothing was written between the plan and this scan, so the 26 counts what the plan meant to
  // apply and not values seen to have changed.
  EXPECT_EQ(none.applied_from_stock, 26);
  EXPECT_EQ(none.note, NOTE_CLEAN);

  put("tdr_delay", 60);
  put("mpo_off", 2);
  // Taken while both foreign values are live, as the reconciliation needs the earlier values:
  // "was" is 60 for tdr_delay, which the later scan can't tell.
  Plan before = plan();
  ASSERT_EQ(before.foreign_before.size(), 2u);
  EXPECT_EQ(before.foreign_before[0].action, "override_foreign");
  Json jp = before;
  EXPECT_EQ(jp["items"][8]["action"], "override_foreign");

  // One was set to our value, the other was put back by a running optimizer.
  put("tdr_delay", 10);
  // The old plan is compared with a new scan: tdr_delay went from 60 to 10 and counts as
  // overridden, while mpo_off still reads 2. One row left foreign is enough to choose the
  // NOTE_STILL_FOREIGN text.
  ReconciliationReport mixed = reconciliation_report(before, scan());
  EXPECT_EQ(mixed.foreign_overridden, (Json::array({{{"id", "tdr_delay"},
                                                     {"label", "GPU timeout (TdrDelay)"},
                                                     {"was", 60},
                                                     {"now", 10},
                                                     {"sensitive", false}}})));
  EXPECT_EQ(
      mixed.still_foreign_after,
      (Json::array({{{"id", "mpo_off"}, {"label", "Multiplane overlay (OverlayTestMode)"}, {"value", 2}}})));
  EXPECT_EQ(mixed.note, NOTE_STILL_FOREIGN);

  // With 5 in place mpo_off is no longer foreign, so both rows are settled and the note changes to
  // the overridden one.
  put("mpo_off", 5);
  EXPECT_EQ(reconciliation_report(before, scan()).note, NOTE_OVERRIDDEN);
  // A row missing from the later scan is skipped.
  TweakScanReport empty;
  EXPECT_EQ(reconciliation_report(before, empty).note, NOTE_CLEAN);
}

}  // namespace
}  // namespace tavrin::optimize::tweak_scan
