// The journal replay against a simulated PC: which record files are read and
// in what order, how one record is judged and restored, the order of records
// that touch one setting (whatever the documents' key order), the restart
// record, owner registrations and the learned profile's mark.
#include "protect/journal_replay.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "gpu/frame_cap.h"
#include "gpu/gpu_module.h"
#include "gpu/nvidia_settings.h"
#include "optimize/cpu_module.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_wording.h"
#include "support/frame_cap_evidence.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;
namespace rc = tavrin::protect::recovery_catalog;
namespace cj = tavrin::core::change_journal;

// The os owner's key for the registry value that set_mask writes. The input owner reaches the same
// value as "pointer_shadow:0", which is how two owners come to hold records of one setting in the
// order tests.
const std::string kMaskKey = "registry:18446744071562067969:Control Panel\\Desktop:UserPreferencesMask";

// The form in which a record holds a registry value; type 4 is REG_DWORD.
Json dword(std::int64_t v) { return Json{{"state", "value"}, {"value", v}, {"type", 4}}; }
// JSON has no byte type, so the data is carried as base64 under "bytes"; type 3 is REG_BINARY.
Json binary(const std::string& b64) {
  return Json{{"state", "value"}, {"value", {{"bytes", b64}}}, {"type", 3}};
}
// Builds a finished change: prior is what a restore writes back, and expected is what the setting
// must still hold for the record to own it. With record(dword(2), dword(38)), a current 38 is
// restored to 2, a current 2 is already back, and another number counts as changed since. The one
// intent repeats the same step, and pending is false because no write is left open.
Json record(const Json& prior, const Json& expected) {
  return Json{
      {"prior", prior},
      {"expected", expected},
      {"intents", Json::array({Json{{"operation", nullptr}, {"before", prior}, {"after", expected}}})},
      {"pending", false}};
}

// Each test puts record files in root_, sets the simulated PC's values, and calls replay. It then
// compares the rows with the values now on the PC and with the records still on disk, because a
// restore has to change both together.
class JournalReplay : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // Asked for after the base SetUp, since the directory belongs to the simulated PC created
    // there.
    root_ = core::recovery_store::directory(true);
  }
  // A new control object on each call still sees the same registry, because the state lives under
  // the simulation's root. A fault injected through one call can thus be cleared through another.
  pf::sim::RegistryControl control() { return pf::sim::RegistryControl(sim().root()); }
  // The owner is carried by the file name, so "cpu" becomes cpu_owned_changes.json.
  // journal_documents finds the owner from it.
  std::string path_of(const std::string& owner) { return wp::join(root_, owner + "_owned_changes.json"); }
  // Replaces the owner's whole document, so entries from an earlier call are gone. Schema 1 is the
  // format the reader accepts; a test below shows 2 being refused.
  void put_doc(const std::string& owner, const Json& entries) {
    core::recovery_store::atomic_protected_json(path_of(owner), Json{{"schema", 1}, {"entries", entries}});
  }
  // A document written in exactly this key order (the protected writer sorts them).
  void put_text(const std::string& name, const std::string& text) {
    const std::string path = wp::join(root_, name);
    (void)pf::files().delete_file(path);
    // The old file is deleted first, so this creates a new one with the store's protection. A test
    // that writes bad text this way fails on the text and not on the file's permissions.
    core::protected_files::ProtectedFile f = core::protected_files::new_protected_file(path);
    f.write(text);
    f.close();
  }
  // Opens a separate journal with no resources, which is enough to look up an entry. The answer
  // comes from the document on disk and not from the journal that the replay used.
  bool recorded(const std::string& owner, const std::string& key) {
    Journal j(owner, {}, path_of(owner));
    j.is_protected = true;
    return j.document().find(key) != nullptr;
  }
  // Takes the steps of a whole replay in order: read the documents, then judge or restore their
  // records. Rows for unusable files come first, so a test that indexes rows[0] relies on there
  // being none. The simulated argument, when given, collects the values a preview would leave
  // behind.
  std::vector<RestoreItem> replay(bool dry_run, Simulated* simulated = nullptr) {
    JournalDocuments docs = journal_documents(root_);
    RestartIntent intent(root_);
    // The context holds only a pointer to intent, so intent has to live until replay_journals has
    // returned.
    RestartContext restart{boot_scoped_identities(), &intent};
    std::vector<RestoreItem> rows = docs.problems;
    for (RestoreItem& r : replay_journals(root_, docs.documents, dry_run, restart, {}, simulated))
      rows.push_back(std::move(r));
    return rows;
  }
  // The result points into rows and is dead once rows is assigned again, so tests look the row up
  // anew after each replay. An id that is not there gives null.
  static const RestoreItem* find(const std::vector<RestoreItem>& rows, const std::string& id) {
    for (const RestoreItem& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  }
  // Win32PrioritySeparation, the cpu owner's "priority" record.
  const rc::RegistryCatalog::value_type& priority() {
    for (const auto& e : optimize::cpu_module::cpu_targets())
      if (e.first == "priority") return e;
    // The function returns a reference and has no empty result to give, so an absent target has to
    // throw.
    throw std::logic_error("no priority target");
  }
  void set_priority(std::uint32_t v) {
    control().poke(priority().second.hive, priority().second.path, priority().second.name,
                   preg::dword_value(v));
  }
  // An absent value gives nullopt, which compares unequal to a number, so the check fails in an
  // ordinary way.
  std::optional<std::uint32_t> priority_now() {
    auto v = control().peek(priority().second.hive, priority().second.path, priority().second.name);
    if (!v) return std::nullopt;
    return preg::decode_dword(v->data);
  }
  void set_mask(const std::vector<std::uint8_t>& bytes) {
    control().poke(pf::RootKey::current_user, "Control Panel\\Desktop", "UserPreferencesMask",
                   preg::binary_value(bytes));
  }
  // Reads through the result of peek without testing it, so the value has to exist. The tests call
  // set_mask first.
  std::vector<std::uint8_t> mask_now() {
    return control().peek(pf::RootKey::current_user, "Control Panel\\Desktop", "UserPreferencesMask")->data;
  }

  std::string root_;
};

TEST_F(JournalReplay, DocumentsComeInOwnerOrderAndUnusableFilesAreReported) {
  // The files are written in neither alphabetical nor owner order. The expected list shows a fixed
  // order for the first five owners, with zeta after them.
  for (const std::string owner : {"zeta", "startup_items", "input", "cpu", "power", "os"})
    put_doc(owner, Json::object());
  // The name is judged before the content. This text is not JSON either, yet the row speaks of the
  // record name and its state is REVIEW, not FAILED.
  put_text("Cpu-X_owned_changes.json", "not json at all");
  put_text("beta_owned_changes.json", R"({"schema": 2, "entries": {}})");
  put_doc("gamma", Json::object());
  // Gives ordinary users (BU) full access besides SYSTEM and administrators. The document itself
  // is valid, so its descriptor alone is what makes the store refuse it.
  auto weak = pf::sddl_to_security_descriptor("O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)");
  ASSERT_TRUE(weak.ok());
  ASSERT_EQ(fc::set_descriptor(path_of("gamma"), weak.value), 0u);

  JournalDocuments docs = journal_documents(root_);
  std::vector<std::string> owners;
  for (const auto& d : docs.documents) owners.push_back(d.first);
  EXPECT_EQ(owners, (std::vector<std::string>{"cpu", "os", "power", "input", "startup_items", "zeta"}));

  ASSERT_EQ(docs.problems.size(), 3u);
  const RestoreItem& odd = docs.problems[0];
  EXPECT_EQ(odd.id, "journal:Cpu-X");
  EXPECT_EQ(odd.state, REVIEW);
  EXPECT_EQ(odd.label, "Saved record \"Cpu-X\"");
  EXPECT_EQ(odd.group, "Saved changes");
  EXPECT_EQ(odd.detail, "Tavrin does not recognise this record name, so it did not use it.");
  for (const RestoreItem& r : {docs.problems[1], docs.problems[2]}) {
    EXPECT_EQ(r.state, FAILED) << r.id;
    // A match at position 0 means the text starts this way. The reason in the parentheses differs
    // between a wrong schema and a refused descriptor, so only the text around it is checked.
    EXPECT_EQ(r.detail.rfind("The saved record could not be read (", 0), 0u) << r.detail;
    EXPECT_NE(r.detail.find("). Nothing was changed and the record was kept."), std::string::npos);
  }
  EXPECT_EQ(docs.problems[1].id, "journal:beta");
  EXPECT_EQ(docs.problems[1].label, "Saved changes: Beta");
  EXPECT_EQ(docs.problems[2].id, "journal:gamma");

  // A directory that does not exist gives no documents and does not throw.
  EXPECT_TRUE(journal_documents(wp::join(root_, "missing")).documents.empty());
}

TEST_F(JournalReplay, OneRecordIsJudgedByItsCurrentValue) {
  set_priority(38);
  // The value 38 matches the first record's expected, so it can go back to 2. "bogus" is well
  // formed, but the cpu owner has no resource for it. "throttle_attribute" has a prior but no
  // expected value, so it cannot be judged.
  put_doc("cpu", {{"priority", record(dword(2), dword(38))},
                  {"bogus", record(dword(1), dword(2))},
                  {"throttle_attribute", Json{{"prior", dword(1)}}}});
  std::vector<RestoreItem> rows = replay(true);
  const RestoreItem* pr = find(rows, "journal:cpu:priority");
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->state, WOULD_RESTORE);
  EXPECT_EQ(pr->detail, "Tavrin will put back 2.");
  EXPECT_EQ(pr->owner, std::optional<std::string>("cpu"));
  EXPECT_EQ(pr->group, "CPU");
  EXPECT_EQ(find(rows, "journal:cpu:bogus")->state, FAILED);
  EXPECT_EQ(
      find(rows, "journal:cpu:bogus")->detail,
      "This version of Tavrin has no way to restore this kind of record. Nothing was changed and the record "
      "was kept.");
  EXPECT_EQ(find(rows, "journal:cpu:throttle_attribute")->state, REVIEW);
  EXPECT_EQ(find(rows, "journal:cpu:throttle_attribute")->detail,
            "The saved record for this setting is damaged, so Tavrin will not guess. Nothing was changed.");
  EXPECT_EQ(priority_now(), 38u);
  EXPECT_TRUE(recorded("cpu", "priority"));

  // unreadable: nothing written, the record kept
  pf::sim::RegFault fault;
  // Only the query of this one value fails. The replay must not write a value it could not first
  // read and compare.
  fault.op = pf::sim::RegFaultOp::query;
  fault.root = priority().second.hive;
  fault.path = priority().second.path;
  fault.value = priority().second.name;
  control().inject(fault);
  // A real run is used because a preview would write nothing whether or not the read failed.
  rows = replay(false);
  EXPECT_EQ(find(rows, "journal:cpu:priority")->state, FAILED);
  EXPECT_EQ(find(rows, "journal:cpu:priority")->detail, UNREADABLE);
  // Left in place, the fault would make the later replays report the value as unreadable again.
  control().clear_faults();
  EXPECT_EQ(priority_now(), 38u);
  EXPECT_TRUE(recorded("cpu", "priority"));

  // changed by hand: left alone, its rendering shown
  set_priority(24);
  // 24 is neither the prior 2 nor the expected 38, so the value is someone else's. The preview and
  // the run must agree, and neither may write.
  for (bool dry : {true, false}) {
    rows = replay(dry);
    EXPECT_EQ(find(rows, "journal:cpu:priority")->state, CHANGED);
    EXPECT_EQ(find(rows, "journal:cpu:priority")->detail, CHANGED_TEXT);
    EXPECT_EQ(find(rows, "journal:cpu:priority")->now, std::optional<std::string>("24"));
  }
  EXPECT_EQ(priority_now(), 24u);
  EXPECT_TRUE(recorded("cpu", "priority"));

  // restored in a real run
  set_priority(38);
  rows = replay(false);
  EXPECT_EQ(find(rows, "journal:cpu:priority")->state, RESTORED);
  EXPECT_EQ(find(rows, "journal:cpu:priority")->detail, "Restored to 2.");
  EXPECT_EQ(priority_now(), 2u);
  // Only the restored entry leaves the document. The two that could not be used stay beside it, so
  // dropping one record must not rewrite the others away.
  EXPECT_FALSE(recorded("cpu", "priority"));
  EXPECT_TRUE(recorded("cpu", "bogus"));
  EXPECT_TRUE(recorded("cpu", "throttle_attribute"));
}

TEST_F(JournalReplay, AValueAlreadyAtItsPriorClearsItsRecordOnlyInARealRun) {
  // The value equals the record's prior, so there is nothing to write and only the record is left
  // to clear. The preview announces this and keeps the record; the run clears it and says so in
  // the past tense.
  set_priority(2);
  put_doc("cpu", {{"priority", record(dword(2), dword(38))}});
  std::vector<RestoreItem> rows = replay(true);
  EXPECT_EQ(rows.at(0).state, ALREADY);
  EXPECT_EQ(rows.at(0).detail, "Already back to its original value. Tavrin will clear its record.");
  EXPECT_TRUE(recorded("cpu", "priority"));
  rows = replay(false);
  EXPECT_EQ(rows.at(0).state, ALREADY);
  EXPECT_EQ(rows.at(0).detail, "Already back to its original value. Tavrin cleared its record.");
  EXPECT_FALSE(recorded("cpu", "priority"));
}

// The mask: its stock value, the one Tavrin's first change wrote and a later one.
const std::vector<std::uint8_t> kStock = {0x9e, 0x1e, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00};
// What the first change wrote over kStock. It is the expected value of the older record and the
// prior of the newer one, and that shared value links the two.
const std::vector<std::uint8_t> kFirst = {0x90, 0x12, 0x03, 0x80, 0x10, 0x00, 0x00, 0x00};
// Differs from kFirst only in the fifth byte, 0x11 against 0x10, so values have to be compared
// byte for byte to tell the two changes apart.
const std::vector<std::uint8_t> kSecond = {0x90, 0x12, 0x03, 0x80, 0x11, 0x00, 0x00, 0x00};
// These three strings are the arrays above in base64, in the same order. A change to an array
// needs the same change here, or the records no longer match the registry.
const char* kStockB64 = "nh4HgBIAAAA=";
const char* kFirstB64 = "kBIDgBAAAAA=";
const char* kSecondB64 = "kBIDgBEAAAA=";

TEST_F(JournalReplay, RecordsOfOneSettingGoBackNewestFirstWhateverTheOwnerOrder) {
  // os (earlier in the owner order) made the newer change, on top of input's
  for (bool newer_is_os : {true, false}) {
    // Swaps which owner made the newer change, so one of the two passes would fail if the replay
    // simply followed the owner order.
    const std::string newer = newer_is_os ? "os" : "input";
    const std::string older = newer_is_os ? "input" : "os";
    auto key_of = [](const std::string& owner) {
      return owner == "os" ? kMaskKey : std::string("pointer_shadow:0");
    };
    // Needed on each pass, because the run at the end of the first one leaves the mask at kStock.
    set_mask(kSecond);
    // The newer record goes from kFirst to kSecond and the older from kStock to kFirst. The newer
    // one's prior equals the older one's expected, so the order can be read from the values. Only
    // the newer record matches the mask as it stands.
    put_doc(newer, {{key_of(newer), record(binary(kFirstB64), binary(kSecondB64))}});
    put_doc(older, {{key_of(older), record(binary(kStockB64), binary(kFirstB64))}});

    // Holds the value each previewed restore would leave. Without it the older record would be
    // compared with the real kSecond and look changed; with it, the record meets the kFirst that
    // the newer one would have put back.
    Simulated simulated;
    std::vector<RestoreItem> rows = replay(true, &simulated);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].owner, newer);
    EXPECT_EQ(rows[0].state, WOULD_RESTORE);
    EXPECT_EQ(rows[1].state, WOULD_RESTORE);
    EXPECT_TRUE(rows[0].reboot);  // both owners' restores take effect after a restart
    EXPECT_EQ(rows[0].detail, "Tavrin will put back binary data. Takes effect after a restart.");
    // Looked up under the input owner's key even when os made the newer change, since both keys
    // lead to one identity. The entry ends at the last value of the chain, kStock.
    EXPECT_TRUE(cj::values_equal(simulated.at(rc::identity("input", "pointer_shadow:0")), binary(kStockB64)));
    // The preview moved only the simulated value; the registry still holds kSecond.
    EXPECT_EQ(mask_now(), kSecond);

    rows = replay(false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].owner, newer);
    EXPECT_EQ(rows[0].state, PENDING_REBOOT) << rows[0].detail;
    EXPECT_EQ(rows[1].state, PENDING_REBOOT) << rows[1].detail;
    // The run went from kSecond to kFirst to kStock. In the opposite order the older record would
    // not have matched kSecond.
    EXPECT_EQ(mask_now(), kStock);
    EXPECT_FALSE(recorded("os", kMaskKey));
    EXPECT_FALSE(recorded("input", "pointer_shadow:0"));
  }
}

TEST_F(JournalReplay, WhenTheNewerRecordIsChangedSinceTheOlderOneWaits) {
  // Three bytes that match no prior and no expected value in either record.
  set_mask({1, 2, 3});
  put_doc("os", {{kMaskKey, record(binary(kFirstB64), binary(kSecondB64))}});
  put_doc("input", {{"pointer_shadow:0", record(binary(kStockB64), binary(kFirstB64))}});
  for (bool dry : {true, false}) {
    std::vector<RestoreItem> rows = replay(dry);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(find(rows, "journal:os:" + kMaskKey)->state, CHANGED);
    // The older record needs kFirst, which only the newer record's restore would bring back. As
    // that one is left alone, the older is reported as waiting and not as changed.
    const RestoreItem* older = find(rows, "journal:input:pointer_shadow:0");
    EXPECT_EQ(older->state, FAILED);
    EXPECT_EQ(
        older->detail,
        "Another saved change to the same setting has to be resolved first, and the order is not clear. "
        "Nothing was changed and the record was kept.");
  }
  EXPECT_TRUE(recorded("os", kMaskKey));
  EXPECT_TRUE(recorded("input", "pointer_shadow:0"));
  EXPECT_EQ(mask_now(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(JournalReplay, TwoOwnersOfOneValueThatDoNotChainAreBothLeftAlone) {
  // both records own the current value, neither was made on top of the other
  set_mask(kFirst);
  // Both records expect kFirst, but their priors are kSecond and kStock. Neither prior is the
  // other's expected value, so the values give no order, and picking one would decide the final
  // mask by chance.
  put_doc("os", {{kMaskKey, record(binary(kSecondB64), binary(kFirstB64))}});
  put_doc("input", {{"pointer_shadow:0", record(binary(kStockB64), binary(kFirstB64))}});
  for (bool dry : {true, false}) {
    std::vector<RestoreItem> rows = replay(dry);
    ASSERT_EQ(rows.size(), 2u);
    for (const RestoreItem& r : rows) {
      EXPECT_EQ(r.state, FAILED) << r.id;
      EXPECT_NE(r.detail.find("the order is not clear"), std::string::npos);
    }
  }
  EXPECT_EQ(mask_now(), kFirst);
  EXPECT_TRUE(recorded("os", kMaskKey));
  EXPECT_TRUE(recorded("input", "pointer_shadow:0"));

  // two records that put back the same value: the first restores, the second finds it back
  put_doc("os", {{kMaskKey, record(binary(kStockB64), binary(kFirstB64))}});
  // Now both priors are kStock, so the order no longer affects the result. The first restore
  // writes it; the second finds its prior in place and only has its record to clear.
  std::vector<RestoreItem> rows = replay(false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, PENDING_REBOOT) << rows[0].detail;
  EXPECT_EQ(rows[1].state, ALREADY) << rows[1].detail;
  EXPECT_EQ(mask_now(), kStock);
}

TEST_F(JournalReplay, TheGpuModulesChangesComeBackAfterARestartUnderItsHeading) {
  namespace gm = tavrin::gpu::gpu_module;
  gm::GPUModule module;
  // The module writes its own records here, so the test covers the path from apply to replay and
  // not just hand-made documents.
  ASSERT_TRUE(module.apply(Json::object()).ok);
  std::vector<RestoreItem> rows = replay(false);
  ASSERT_EQ(rows.size(), 3u);
  for (const RestoreItem& r : rows) {
    EXPECT_EQ(r.owner, "gpu");
    EXPECT_EQ(r.group, "GPU") << r.id;
    EXPECT_EQ(r.state, PENDING_REBOOT) << r.id << ": " << r.detail;
  }
  // The three settings come back as 1, 0 and absent. For the absent one a restore has to delete
  // the value; writing a zero would not be the same state.
  EXPECT_EQ(control().peek(pf::RootKey::local_machine, gm::kGraphicsDrivers, "HwSchMode"),
            preg::dword_value(1));
  EXPECT_EQ(
      control().peek(pf::RootKey::current_user, gm::kGameConfigStore, "GameDVR_HonorUserFSEBehaviorMode"),
      preg::dword_value(0));
  EXPECT_FALSE(control().peek(pf::RootKey::local_machine, gm::kScheduler, "EnablePreemption"));
  EXPECT_FALSE(recorded("gpu", "hags"));
}

TEST_F(JournalReplay, TheNvidiaDriverSettingIsReplayedFromItsProtectedRecord) {
  namespace nv = tavrin::gpu::nvidia_settings;
  nv::reset_for_testing();
  // Must report a change, because a setting that was already in place would leave no record to
  // replay.
  ASSERT_EQ(nv::apply()["changed"], true);
  std::vector<RestoreItem> rows = replay(false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "journal:nvidia_settings:preferred_pstate");
  EXPECT_EQ(rows[0].group, "NVIDIA driver");
  EXPECT_EQ(rows[0].label, "NVIDIA Power Management mode");
  EXPECT_EQ(rows[0].state, RESTORED) << rows[0].detail;
  EXPECT_EQ(nv::status()["is_default"], true);
  // The module's own status has to agree that the record is gone, so the replay and the module
  // work on the same record.
  EXPECT_EQ(nv::status()["restore_available"], false);
  nv::reset_for_testing();
}

TEST_F(JournalReplay, TheFrameCapIsReplayedFromItsProtectedRecord) {
  namespace nv = tavrin::gpu::nvidia_settings;
  namespace fc = tavrin::gpu::frame_cap;
  nv::reset_for_testing();
  ASSERT_EQ(testing::record_frame_cap_win()["passed"], true);
  ASSERT_EQ(fc::apply(141)["ok"], true);
  std::vector<RestoreItem> rows = replay(false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "journal:frame_cap:frame_rate_limit");
  EXPECT_EQ(rows[0].group, "NVIDIA driver");
  EXPECT_EQ(rows[0].label, "NVIDIA Max Frame Rate");
  EXPECT_EQ(rows[0].state, RESTORED) << rows[0].detail;
  EXPECT_EQ(fc::status()["cap_enabled"], false);
  // Checked through the frame cap's own reader, which after a replay must no longer see a record
  // to revert.
  EXPECT_EQ(fc::cap_record_present(), false);
  nv::reset_for_testing();
}

TEST_F(JournalReplay, AServiceStartTypeGoesBackBeforeItsRunningState) {
  cj::ResourceMap os = optimize::os_tweaks::owned_resources();
  // The service is stopped before it is disabled. For the running state 1 is stopped and 4 is
  // running; for the start type 2 is automatic and 4 is disabled.
  ASSERT_TRUE(os.at("service:SysMain:runtime").write(Json(1), std::nullopt).made);
  ASSERT_TRUE(os.at("service:SysMain:config").write(Json(4), std::nullopt).made);
  // the running state first in the file: starting a disabled service fails
  const Json runtime = record(Json(4), Json(1));
  const Json config = record(Json(2), Json(4));
  // Written as text because the protected writer sorts keys, and "config" sorts before "runtime".
  // With put_doc the right order would come from the sorting and the test would prove nothing.
  put_text("os_owned_changes.json",
           "{\"schema\": 1, \"entries\": {\"service:SysMain:runtime\": " + runtime.dump() +
               ", \"service:SysMain:config\": " + config.dump() + "}}");
  std::vector<RestoreItem> rows = replay(false);
  ASSERT_EQ(rows.size(), 2u);
  // Rows come in the order the records were handled. The start type goes from 4 to 2 first, and
  // only then can the service be started again.
  EXPECT_EQ(rows[0].key, std::optional<std::string>("service:SysMain:config"));
  EXPECT_EQ(rows[0].state, PENDING_REBOOT) << rows[0].detail;
  EXPECT_EQ(rows[1].key, std::optional<std::string>("service:SysMain:runtime"));
  EXPECT_EQ(rows[1].state, PENDING_REBOOT) << rows[1].detail;
  EXPECT_EQ(os.at("service:SysMain:config").read(), Json(2));
  EXPECT_EQ(os.at("service:SysMain:runtime").read(), Json(4));
}

TEST_F(JournalReplay, ThePowerPlansValuesGoBackBeforeTheActivePlan) {
  namespace pm = tavrin::optimize::power_module;
  const std::string balanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
  // Uses the high performance plan that the PC reports, and falls back to a fixed identifier if
  // there is none.
  const std::string high =
      pm::find_plan("high_perf") ? pm::find_plan("high_perf")->guid : "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
  const pm::SubSetting& sub = pm::SUB_SETTINGS().front();
  const std::string ac = "ac:" + balanced + ":" + sub.key;
  // The set names the plan value the test wants; the active_plan resource comes along with it, as
  // the reads below show.
  cj::ResourceMap res = pm::power_resources(std::set<std::string>{ac});
  const std::optional<Json> plan0 = res.at("active_plan").read();
  const std::optional<Json> ac0 = res.at(ac).read();
  ASSERT_TRUE(plan0 && ac0);
  // Picks a value that differs from the current one: the Windows default if the plan already holds
  // the target, otherwise the target. An unchanged value would count as already back.
  const std::int64_t changed = ac0->get<std::int64_t>() == sub.target ? sub.windows_default : sub.target;
  ASSERT_TRUE(res.at(ac).write(Json(changed), std::nullopt).made);
  ASSERT_TRUE(res.at("active_plan").write(Json(high), std::nullopt).made);
  ASSERT_EQ(res.at("active_plan").read(), Json(high));
  // the active plan first in the file
  put_text("power_owned_changes.json",
           "{\"schema\": 1, \"entries\": {\"active_plan\": " + record(*plan0, Json(high)).dump() + ", \"" +
               ac + "\": " + record(*ac0, Json(changed)).dump() + "}}");
  // The preview runs first and leaves both settings changed, so the run after it starts from the
  // same state. Both must put the plan's value ahead of the active plan, against the order in the
  // file.
  for (bool dry : {true, false}) {
    std::vector<RestoreItem> rows = replay(dry);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, std::optional<std::string>(ac));
    EXPECT_EQ(rows[1].key, std::optional<std::string>("active_plan"));
    for (const RestoreItem& r : rows) EXPECT_EQ(r.state, dry ? WOULD_RESTORE : RESTORED) << r.id << r.detail;
  }
  EXPECT_EQ(res.at("active_plan").read(), plan0);
  EXPECT_EQ(res.at(ac).read(), ac0);
}

TEST_F(JournalReplay, GameSettingsFilesGoBackWholeWhenTheirGameIsClosed) {
  const std::string path = "Software\\TavrinTest";
  // Plain registry values serve as the game's settings, so no game file is needed. The keys have
  // the form title|file|setting, and records that share title and file belong together; "odd" has
  // no such parts.
  ResourceMap m;
  m.emplace("Game|game.ini|a", cj::registry_resource(pf::RootKey::current_user, path, "A"));
  m.emplace("Game|game.ini|b", cj::registry_resource(pf::RootKey::current_user, path, "B"));
  m.emplace("odd", cj::registry_resource(pf::RootKey::current_user, path, "C"));
  control().poke(pf::RootKey::current_user, path, "A", preg::dword_value(5));
  control().poke(pf::RootKey::current_user, path, "B", preg::dword_value(6));
  control().poke(pf::RootKey::current_user, path, "C", preg::dword_value(7));
  // A and B hold the 5 and 6 their records expect, so they can go back to 1 and 2. C holds 7 while
  // its record expects 9, so "odd" counts as changed.
  const std::vector<GameRecord> records = {{"Game|game.ini|a", record(dword(1), dword(5))},
                                           {"Game|game.ini|b", record(dword(2), dword(6))},
                                           {"odd", record(dword(1), dword(9))}};
  const Json entries = {
      {"Game|game.ini|a", records[0].row}, {"Game|game.ini|b", records[1].row}, {"odd", records[2].row}};
  put_doc("game_config", entries);
  Journal journal("game_config", m, path_of("game_config"));
  journal.is_protected = true;
  RestartIntent intent(root_);
  // No identity is listed as taking effect at a restart, so these restores end as RESTORED and not
  // as pending.
  RestartContext restart{{}, &intent};

  int exact = 0;
  std::vector<std::string> marked;
  GameHooks hooks;
  // The answer is optional, so "not known" can be told from "closed". Here the game is known to be
  // closed, which the restore of the whole file depends on.
  hooks.game_running = [](const std::string&) { return std::optional<bool>(false); };
  hooks.file_record = [](const std::string&, const std::string&) { return Json{{"sha256", "x"}}; };
  // One call puts back both values, 5 to 1 and 6 to 2. The counter shows whether the replay calls
  // it once per file or once per record.
  hooks.exact_restore_file = [&](const std::string&, const std::string&, const Json&) {
    ++exact;  // the backup goes back whole: both values at once
    control().poke(pf::RootKey::current_user, path, "A", preg::dword_value(1));
    control().poke(pf::RootKey::current_user, path, "B", preg::dword_value(2));
    return true;
  };
  hooks.mark_restored = [&](const std::string& title, const std::string& file, const Json&) {
    marked.push_back(title + "/" + file);
  };
  set_game_hooks(hooks);
  std::vector<std::string> called;
  // Throws on purpose: an error in the caller's notification must not stop the replay or lose its
  // rows.
  auto callback = [&](const std::string& title, const Json& result) {
    called.push_back(title + result.dump());
    throw std::runtime_error("ignored");
  };

  // A preview must neither restore the file nor notify the caller.
  std::vector<RestoreItem> rows = replay_game_records(journal, records, true, restart, callback);
  EXPECT_EQ(exact, 0);
  ASSERT_EQ(rows.size(), 3u);
  // Comes first although it is last in the input, because records outside a file group are handled
  // before the groups.
  EXPECT_EQ(rows[0].key, std::optional<std::string>("odd"));  // judged on its own
  EXPECT_EQ(rows[0].state, CHANGED);
  EXPECT_EQ(rows[1].state, WOULD_RESTORE);
  EXPECT_TRUE(called.empty());

  rows = replay_game_records(journal, records, false, restart, callback);
  // The hooks are global and refer to this test's local variables, so they are removed before an
  // assertion can end the test.
  set_game_hooks({});
  EXPECT_EQ(exact, 1);
  ASSERT_EQ(rows.size(), 3u);
  // The file went back in one piece, yet each record still gets its own row with its own prior.
  EXPECT_EQ(rows[1].state, RESTORED);
  EXPECT_EQ(rows[1].detail, "Restored to 1.");
  EXPECT_EQ(rows[2].state, RESTORED);
  EXPECT_EQ(marked, std::vector<std::string>{"Game/game.ini"});
  // The caller is told once per game, not once per setting, and the throw did not prevent the row
  // from being RESTORED.
  EXPECT_EQ(called, std::vector<std::string>{"Game{\"ok\":true}"});
  // Both halves of the rule on records: the restored one is cleared and the changed one stays.
  EXPECT_FALSE(recorded("game_config", "Game|game.ini|a"));
  EXPECT_TRUE(recorded("game_config", "odd"));
}

TEST_F(JournalReplay, WithoutTheGameSubsystemAGameCountsAsRunning) {
  const std::string path = "Software\\TavrinTest";
  ResourceMap m;
  m.emplace("Game|game.ini|a", cj::registry_resource(pf::RootKey::current_user, path, "A"));
  control().poke(pf::RootKey::current_user, path, "A", preg::dword_value(5));
  const std::vector<GameRecord> records = {{"Game|game.ini|a", record(dword(1), dword(5))}};
  put_doc("game_config", {{"Game|game.ini|a", records[0].row}});
  Journal journal("game_config", m, path_of("game_config"));
  journal.is_protected = true;
  // No intent is given. That is enough here because no identity is restart scoped, so there is
  // nothing to note.
  RestartContext restart{{}, nullptr};
  // no exact-file restore: the key goes back through its own record
  std::vector<RestoreItem> rows = replay_game_records(journal, records, false, restart);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED);
}

TEST_F(JournalReplay, ARestartScopedRestoreIsNotedFirst) {
  // Built with the os owner's own function, so the key matches the one its resources use. This
  // value takes effect only at a restart, which is why its restore needs the intent file.
  const std::string key =
      optimize::os_tweaks::registry_key(pf::RootKey::local_machine,
                                        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\"
                                        "Multimedia\\SystemProfile",
                                        "NoLazyMode");
  control().poke(pf::RootKey::local_machine,
                 "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "NoLazyMode",
                 preg::dword_value(1));
  // The prior is absent and the expected value is 1, so the restore removes the value instead of
  // writing one.
  put_doc("os", {{key, record(Json{{"state", "absent"}, {"value", nullptr}, {"type", nullptr}}, dword(1))}});
  const std::string label = describe_setting("os", key).second;

  // the intent cannot be saved: nothing is restored
  const std::string intent_path = wp::join(root_, RESTART_INTENT_FILE);
  // A directory at the file's path makes the save fail. The intent has to be saved before the
  // setting is touched; otherwise a restore could go through with nothing left to say that a
  // restart is due.
  ASSERT_EQ(pf::files().create_directory(intent_path, nullptr), 0u);
  std::vector<RestoreItem> rows = replay(false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, FAILED);
  EXPECT_EQ(rows[0].detail.rfind("Tavrin could not save that this takes effect only after a restart (", 0),
            0u)
      << rows[0].detail;
  EXPECT_NE(rows[0].detail.find("), so it did not restore it yet. Its record was kept."), std::string::npos);
  EXPECT_TRUE(recorded("os", key));
  // The value Tavrin added is still there, which shows that the failure came before the restore
  // and not after it.
  EXPECT_TRUE(control().peek(pf::RootKey::local_machine,
                             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
                             "NoLazyMode"));
  // The path has to be free again, or the real run below would fail in the same way.
  ASSERT_EQ(pf::files().remove_directory(intent_path), 0u);

  rows = replay(true);
  EXPECT_EQ(rows[0].state, WOULD_RESTORE);
  EXPECT_EQ(rows[0].detail,
            "Tavrin will remove the value it added (it was not set before). Takes effect after a "
            "restart.");
  EXPECT_TRUE(rows[0].reboot);
  // A preview reports that a restart is needed but must not create the file that claims one is
  // waiting.
  EXPECT_FALSE(pf::files().get_file_attributes(intent_path).ok());

  rows = replay(false);
  EXPECT_EQ(rows[0].state, PENDING_REBOOT);
  EXPECT_EQ(rows[0].detail,
            "Removed the value Tavrin added (it was not set before). Takes effect after you restart the PC.");
  EXPECT_FALSE(recorded("os", key));
  Json intent = Json::parse(*testing::text_of(intent_path));
  EXPECT_EQ(intent["schema"], 1);
  // Ties the list to the present boot. Comparing it with a later boot is what shows that the
  // restart has happened.
  EXPECT_EQ(intent["boot"], *rc::boot(false));
  // Each setting is kept as owner, key and label; waiting later returns only the labels.
  EXPECT_EQ(intent["settings"], Json::array({Json::array({"os", key, label})}));

  RestartIntent restart(root_);
  EXPECT_EQ(restart.waiting(), std::optional<std::vector<std::string>>({label}));
  // Still the same boot, so this call must keep the file.
  restart.forget_if_restarted();
  EXPECT_TRUE(pf::files().get_file_attributes(intent_path).ok());
  control().restart();
  // After the restart nothing waits any more, yet asking does not delete the file. Only
  // forget_if_restarted does that.
  EXPECT_EQ(restart.waiting(), std::nullopt);
  restart.forget_if_restarted();
  EXPECT_FALSE(pf::files().get_file_attributes(intent_path).ok());

  EXPECT_EQ(RestartIntent(std::nullopt).waiting(), std::nullopt);
  put_text(RESTART_INTENT_FILE, R"({"schema": 1, "boot": "ABC", "settings": []})");
  // An empty list is not the same as nullopt: something waits but its names are not known, whereas
  // nullopt means that nothing waits.
  EXPECT_EQ(restart.waiting(), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

// A file that passes the store's check but is no record waits, with no names,
// until a restart has outlived it (its last write lies before the boot began);
// then it waits no more and the next run deletes it. One that fails the
// store's check is never deleted here.
TEST_F(JournalReplay, AnUnusableRestartRecordIsOutlivedByARestart) {
  const std::string intent_path = wp::join(root_, RESTART_INTENT_FILE);
  const std::optional<std::vector<std::string>> no_names = std::vector<std::string>{};
  RestartIntent restart(root_);
  // Three ways to be no record: JSON that is cut off, an object whose contents are not usable, and
  // valid JSON of the wrong kind.
  for (const char* text :
       {"{\"schema\": 1, \"boot\": ", R"({"schema": 1, "boot": "ABC", "settings": []})", R"([1, 2])"}) {
    SCOPED_TRACE(text);
    put_text(RESTART_INTENT_FILE, text);
    {
      // Written half a second into this boot, whatever the host's clock says.
      const auto boot = pf::system().query_boot_time();
      ASSERT_TRUE(boot.ok());
      // File times count in units of 100 nanoseconds, so 5,000,000 of them make the half second.
      const std::uint64_t written = boot.value + 5'000'000;
      auto h = pf::files().create_file(intent_path, pf::file_access::write_attributes, pf::file_share::all,
                                       nullptr, pf::disposition::open_existing, 0);
      ASSERT_TRUE(h.ok());
      // Only the last write time is set, since that is the one compared with the start of the
      // boot.
      ASSERT_EQ(pf::files().set_file_time(h.value, nullptr, nullptr, &written), 0u);
    }
    EXPECT_EQ(restart.waiting(), no_names);
    restart.forget_if_restarted();
    EXPECT_TRUE(pf::files().get_file_attributes(intent_path).ok());  // written in this boot
    // The new boot begins after the last write, so the same file now counts as outlived.
    control().restart();
    EXPECT_EQ(restart.waiting(), std::nullopt);
    EXPECT_TRUE(pf::files().get_file_attributes(intent_path).ok());  // the preview deletes nothing
    restart.forget_if_restarted();
    EXPECT_FALSE(pf::files().get_file_attributes(intent_path).ok());
  }

  put_text(RESTART_INTENT_FILE, "{");
  // An ordinary account as owner makes the file fail the store's check, whatever its text.
  ASSERT_EQ(fc::set_owner(intent_path, "S-1-5-21-1000-1000-1000-1001"), 0u);
  control().restart();
  // A restart settles nothing for such a file: it goes on waiting without names, and the call
  // below leaves it in place.
  EXPECT_EQ(restart.waiting(), no_names);
  restart.forget_if_restarted();
  EXPECT_TRUE(pf::files().get_file_attributes(intent_path).ok());
}

TEST(RestartRow, NamesEightLabelsAndThenMore) {
  std::vector<std::string> labels;
  // Nine labels are one more than the row names, so L9 has to turn into "and more".
  for (int i = 1; i <= 9; ++i) labels.push_back("L" + std::to_string(i));
  RestoreItem row = restart_row(labels);
  EXPECT_EQ(row.id, "restart:pending");
  EXPECT_EQ(row.source, "restart");
  EXPECT_EQ(row.state, PENDING_REBOOT);
  EXPECT_TRUE(row.reboot);
  EXPECT_EQ(row.detail,
            "Settings Tavrin put back earlier take effect only after you restart the PC: L1, L2, L3, L4, L5, "
            "L6, L7, "
            "L8 and more. Tavrin keeps saying so until the PC has restarted.");
  // With no labels the sentence ends after "restart the PC", without a colon and an empty list.
  EXPECT_EQ(
      restart_row({}).detail,
      "Settings Tavrin put back earlier take effect only after you restart the PC. Tavrin keeps saying so "
      "until the PC has restarted.");
}

TEST_F(JournalReplay, RegisteredProvidersServeOwnersTheCatalogDoesNotKnow) {
  // A name with capitals and a dash is refused, as is an empty provider under a valid name.
  // Neither attempt may leave an entry, so zeta still has no resources.
  EXPECT_THROW(register_journal_owner("Bad-Name", [](const Json&) { return ResourceMap{}; }),
               std::invalid_argument);
  EXPECT_THROW(register_journal_owner("zeta", {}), std::invalid_argument);
  EXPECT_EQ(owner_resources("zeta", Json::object()), std::nullopt);
  const auto& target = priority().second;
  // The provider maps zeta's key "p" to the same registry value as the cpu owner's priority, so
  // set_priority and priority_now can be used to check the result.
  register_journal_owner("zeta", [&](const Json&) {
    ResourceMap m;
    m.emplace("p", cj::registry_resource(target.hive, target.path, target.name));
    return m;
  });
  set_priority(38);
  put_doc("zeta", {{"p", record(dword(2), dword(38))}});
  std::vector<RestoreItem> rows = replay(false);
  // The registration outlives this test, while the provider refers to a local variable. It is
  // therefore removed before the first assertion that could return early.
  unregister_journal_owner("zeta");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED);
  // An owner without a heading of its own gets its name with a capital first letter.
  EXPECT_EQ(rows[0].group, "Zeta");
  EXPECT_EQ(priority_now(), 2u);
}

TEST_F(JournalReplay, NetworkRecordsAreRestoredThroughTheNetworkingResources) {
  // Puts the simulated network stack in the state the first record expects, so "disabled" can go
  // back to "normal".
  pf::sim::update_stack(sim().root(),
                        [](nlohmann::json& stack) { stack["tcp"]["autotuninglevel"] = "disabled"; });
  put_doc("network", {{"netsh|tcp|autotuninglevel", record(Json("normal"), Json("disabled"))},
                      {"netsh|tcp|ecn", record(Json("enabled"), Json("disabled"))}});
  std::vector<RestoreItem> rows = replay(false);
  // The ecn record has no resource to restore it, but it still gets a row and does not stop its
  // neighbour.
  ASSERT_EQ(rows.size(), 2u);
  const RestoreItem* tcp = find(rows, "journal:network:netsh|tcp|autotuninglevel");
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->state, RESTORED);
  EXPECT_EQ(tcp->label, "TCP setting autotuninglevel");
  EXPECT_EQ(pf::sim::stack_state(sim().root())["tcp"]["autotuninglevel"], "normal");
  // A key the networking rules give no resource is kept and reported.
  EXPECT_TRUE(recorded("network", "netsh|tcp|ecn"));
  EXPECT_FALSE(recorded("network", "netsh|tcp|autotuninglevel"));
}

TEST_F(JournalReplay, FinishingTheLearnedProfileClearsItsAppliedMark) {
  const std::string path = wp::join(core::paths::data_dir(), "tavrin_profile.json");
  // With no profile on disk the call has nothing to finish, and it must not create the file.
  finish_learned_profile();
  EXPECT_FALSE(pf::files().get_file_attributes(path).ok());
  testing::mkdirs(core::paths::data_dir());
  testing::put(path, R"({"game": "x", "applied": true, "pending_operation": "abc"})");
  finish_learned_profile();
  // The file is updated and not replaced: "game" is kept, applied turns false, the pending
  // operation becomes null and one result is added.
  EXPECT_EQ(Json::parse(*testing::text_of(path)),
            (Json{{"game", "x"},
                  {"applied", false},
                  {"pending_operation", nullptr},
                  {"recovery_results",
                   {{{"ok", true},
                     {"message", "Restore everything resolved the settings this profile changed."}}}}}));
  bool used = false;
  // The lock receives the work as a function and has to call it, or the profile would not be
  // updated. The flag shows that the work went through the lock.
  set_profile_lock([&](const std::function<void()>& body) {
    used = true;
    body();
  });
  finish_learned_profile();
  // The lock is global and its function refers to the local flag, so it is removed before the test
  // ends.
  set_profile_lock({});
  EXPECT_TRUE(used);
}

}  // namespace
}  // namespace tavrin::protect::restore_everything
