// Recovery choices over the records that need more than a registry value: the
// hosts record (its current file saved before a put-back, its original
// exported on a keep), the game settings keys (the proof of a prior, the
// library card callback and the put-back marker), a restart-scoped record
// whose prior was not set, a write that does not verify, and the older
// launch-smoothness and hosts records with the listing's order.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/logging.h"
#include "core/recovery_store.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "game/launch_smoothness.h"
#include "net/hosts_file.h"
#include "optimize/os_tweaks.h"
#include "protect/journal_replay.h"
#include "protect/recovery_choices.h"
#include "protect/restore_wording.h"
#include "protect/sentinel.h"
#include "support/cpu_priority.h"
#include "support/leased_fixture.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_choices {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace re = tavrin::protect::restore_everything;
namespace cj = tavrin::core::change_journal;
namespace fj = tavrin::core::feature_journal;
namespace ct = tavrin::game::config_tuner;
namespace net = tavrin::net::network;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;

// The journal's form of a registry DWORD that is set; 4 is the Windows type number REG_DWORD. A
// value that was not set has the state `absent` with null in the other two fields.
Json dword_of(std::int64_t v) { return Json{{"state", "value"}, {"value", v}, {"type", 4}}; }

// Builds the record of one finished change: a single intent leads from `prior` to `expected`, and
// `pending` is false, so it does not look like a write that was interrupted.
Json record_of(const Json& prior, const Json& expected) {
  return Json{
      {"prior", prior},
      {"expected", expected},
      {"intents", Json::array({Json{{"operation", nullptr}, {"before", prior}, {"after", expected}}})},
      {"pending", false}};
}

// Writes the owners' documents straight into the recovery store, so a test can start from a chosen
// record without making the change that would have produced it.
class RecoveryChoiceRecords : public testing::LeasedSimTest {
 protected:
  void SetUp() override {
    // The base setup runs first because the recovery directory is created on the simulated PC that
    // it prepares.
    LeasedSimTest::SetUp();
    root_ = core::recovery_store::directory(true);
  }
  // Writes a whole document from the given entries. The file name has to match the one
  // `entries_of` reads.
  void put_doc(const std::string& owner, const Json& entries) {
    core::recovery_store::atomic_protected_json(wp::join(root_, owner + "_owned_changes.json"),
                                                Json{{"schema", 1}, {"entries", entries}});
  }
  // Reads the document back through the journal's own loader, marked as protected before the load.
  // Without usable entries the answer is an empty object, so a test can ask `contains` for a
  // record that was dropped.
  Json entries_of(const std::string& owner) {
    cj::Journal j(owner, {}, wp::join(root_, owner + "_owned_changes.json"));
    j.is_protected = true;
    const Json doc = j.load();
    return doc.is_object() && doc.contains("entries") ? doc["entries"] : Json::object();
  }
  // The listed row `id`, or null.
  static std::optional<RestoreItem> listed(const std::string& id) {
    // Every call builds a new listing, so the row and its `current` token describe the state at
    // this moment. A later change to the setting makes them out of date.
    const Listing l = listing();
    EXPECT_EQ(l.state, "ready") << l.message;
    for (const RestoreItem& i : l.items)
      if (i.id == id) return i;
    return std::nullopt;
  }
  static std::string documents() {
    // The folder is looked up with the process's own token, so it is the Documents folder of the
    // user the test runs as.
    auto token = pf::tokens().open_process_token(pf::token_access::query);
    return pf::known_folders().get_known_folder_path(pf::folder_id::documents, 0, &token.value).value;
  }
  static std::string today() {
    const core::logging::LocalTime t = core::logging::local_now();
    char buf[16];
    // Zero-padded local date, as in the name of the exported hosts file. Its ten characters and
    // the terminator fit in the buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
  }
  std::string root_;
};

// ---- The hosts record ------------------------------------------------------------------------

class HostsRecordChoices : public RecoveryChoiceRecords {
 protected:
  void SetUp() override {
    RecoveryChoiceRecords::SetUp();
    net::register_hosts_owner();
    // The order matters. The stock text is read before the update replaces it, the update creates
    // the record, and the last write makes the file differ from what Tavrin left. That difference
    // is what turns the record into a choice for the player.
    stock_ = *testing::text_of(net::HOSTS_FILE);
    ASSERT_TRUE(net::update_hosts_file().ok);
    testing::put(net::HOSTS_FILE, kMine);
  }
  static constexpr const char* kMine = "127.0.0.1 my.dev.box\r\n";
  std::string stock_;
};

TEST_F(HostsRecordChoices, PutBackSavesTheCurrentFileBeforeTheOriginalGoesBack) {
  const std::optional<RestoreItem> row = listed("journal:hosts_file:hosts");
  ASSERT_TRUE(row && row->choices);
  const Json& c = *row->choices;
  EXPECT_EQ(c["keep_confirm"],
            "Tavrin will leave your hosts file as it is and move its verified original to a new "
            "hosts-original file in Documents\\Tavrin before forgetting this record. You will still have "
            "your original file.");
  EXPECT_TRUE(c["put_back_confirm"].get<std::string>().ends_with(
      " Tavrin first saves a copy of your current hosts file in its protected recovery folder, so nothing "
      "you have now is lost."))
      << c;

  // The choice is made with the row's own `target` and `current`: the first names the record, the
  // second the state the player was shown.
  const ChoiceResult r = put_back(c["target"], c["current"]);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(testing::text_of(net::HOSTS_FILE), stock_);
  EXPECT_FALSE(net::hosts_record_present());
  // The copy holds the file as it was before the put-back: it was saved first.
  const std::string mine = fj::sha256_hex(kMine);
  EXPECT_EQ(fj::load_backup(mine), kMine);
  EXPECT_TRUE(fj::file_records().contains(std::string(net::HOSTS_REPLACED_KIND) + "|" + mine))
      << fj::file_records();
}

TEST_F(HostsRecordChoices, SavingTheCurrentFileRefusesWhatItCannotRead) {
  // An empty result means that nothing stands in the way of the put-back. Any other text is the
  // reason it has to stop.
  EXPECT_EQ(save_current_hosts(), "");
  EXPECT_EQ(fj::load_backup(fj::sha256_hex(kMine)), kMine);

  // One byte above the limit is already refused.
  testing::put(net::HOSTS_FILE, std::string(net::MAX_HOSTS_BYTES + 1, '#'));
  EXPECT_EQ(save_current_hosts(), "Your current hosts file is unexpectedly large, so nothing was changed.");

  testing::put(net::HOSTS_FILE, kMine);
  ASSERT_EQ(fc::set_access_denied(net::HOSTS_FILE, true), 0u);
  const std::string denied = save_current_hosts();
  // Access is given back before the checks, so that a failed check cannot leave the file locked
  // and the deletion below can work.
  ASSERT_EQ(fc::set_access_denied(net::HOSTS_FILE, false), 0u);
  EXPECT_TRUE(denied.starts_with("Tavrin could not read your current hosts file (")) << denied;
  EXPECT_TRUE(denied.ends_with("), so nothing was changed.")) << denied;
  // The length of the reason between the brackets: the whole message less its fixed start and end.
  // It is bounded so that a long system error cannot swell the message.
  const std::size_t inner = denied.size() -
                            std::string("Tavrin could not read your current hosts file (").size() -
                            std::string("), so nothing was changed.").size();
  EXPECT_LE(inner, 160u);

  // A missing file is no error, unlike one that cannot be read: there is no text of the player's
  // to lose.
  ASSERT_EQ(pf::files().delete_file(net::HOSTS_FILE), 0u);
  EXPECT_EQ(save_current_hosts(), "");  // nothing to save
}

TEST_F(HostsRecordChoices, KeepExportsTheOriginalOrKeepsTheRecord) {
  const std::optional<RestoreItem> row = listed("journal:hosts_file:hosts");
  ASSERT_TRUE(row && row->choices);
  const Json c = *row->choices;

  // The Documents folder now points elsewhere: nothing is exported and the record stays.
  const std::string docs = documents();
  const std::string elsewhere = wp::join(wp::parent(docs), "Elsewhere");
  testing::mkdirs(elsewhere);
  // The real folder is moved aside and a junction takes its name, so Documents still exists by
  // path but leads somewhere else.
  ASSERT_EQ(pf::files().move_file_ex(docs, docs + ".real", 0), 0u);
  ASSERT_EQ(fc::plant_junction(docs, elsewhere), 0u);
  ChoiceResult r = keep(c["target"], c["current"]);
  EXPECT_EQ(r.state, "refused");
  EXPECT_TRUE(r.message.starts_with("Tavrin did not drop its record (")) << r.message;
  EXPECT_TRUE(r.message.ends_with(").")) << r.message;
  EXPECT_NE(r.message.find("Tavrin could not find your Documents folder"), std::string::npos) << r.message;
  // The record must outlive a failed export, because it is what still leads to the player's
  // original file.
  EXPECT_TRUE(net::hosts_record_present());
  // Removing a junction as a directory takes away the link and leaves its target, so the real
  // folder can have its name back.
  ASSERT_EQ(pf::files().remove_directory(docs), 0u);
  ASSERT_EQ(pf::files().move_file_ex(docs + ".real", docs, 0), 0u);

  // The same `target` and `current` are accepted again, since the refused attempt changed neither
  // the record nor the hosts file.
  r = keep(c["target"], c["current"]);
  ASSERT_TRUE(r.ok) << r.message;
  const std::string exported = wp::join(wp::join(docs, "Tavrin"), "hosts-original-" + today() + ".txt");
  EXPECT_TRUE(r.message.ends_with(" Your original hosts file is saved at " + exported + ".")) << r.message;
  // Keep moves the original out to Documents and leaves the live file with the player's text. Only
  // then is the record gone.
  EXPECT_EQ(testing::text_of(exported), stock_);
  EXPECT_EQ(testing::text_of(net::HOSTS_FILE), kMine);
  EXPECT_FALSE(net::hosts_record_present());
}

// ---- Game settings keys -----------------------------------------------------------------------

std::string fortnite_path() {
  return core::winexec::local_appdata_dir() +
         "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}

// The player's settings before the preset. The line that matters is `sg.ShadowQuality=3`, the
// value a put-back has to return.
const std::string kFortnite =
    "[/Script/FortniteGame.FortGameUserSettings]\r\nbUseVSync=False\r\n\r\n[ScalabilityGroups]\r\n"
    "sg.ResolutionQuality=100\r\nsg.ViewDistanceQuality=2.0\r\nsg.ShadowQuality=3\r\n"
    "sg.PostProcessQuality=0\r\nsg.TextureQuality=1\r\nsg.EffectsQuality=3\r\n\r\n";

class GameSettingChoices : public RecoveryChoiceRecords {
 protected:
  // Leaves one open record. Shadows start at 3, the preset writes 0 and the player then sets 2, so
  // the preset's restore finds a value that is not its own and leaves this key for a choice.
  void SetUp() override {
    RecoveryChoiceRecords::SetUp();
    ct::register_feature_owner();
    testing::put(fortnite_path(), kFortnite);
    const ct::ApplyResult applied = ct::apply("fortnite");
    ASSERT_TRUE(applied.ok) << Json(applied).dump();
    // The player turns shadows back up; the other keys go back through the preset's restore.
    std::string text = *testing::text_of(fortnite_path());
    const std::size_t at = text.find("sg.ShadowQuality=0");
    ASSERT_NE(at, std::string::npos) << text;
    // 18 is the length of `sg.ShadowQuality=0`, so exactly that text is replaced and the line
    // ending stays.
    text.replace(at, 18, "sg.ShadowQuality=2");
    testing::put(fortnite_path(), text);
    (void)ct::restore("fortnite");
    file_ = ct::file_key(fortnite_path());
    key_ = ct::record_key("fortnite", file_, "sg.ShadowQuality");
    // Exactly one entry proves that the restore settled all the other keys. The tests below rely
    // on this being the file's last key.
    ASSERT_EQ(fj::entries("game_config").size(), 1u) << fj::entries("game_config");
    id_ = "journal:game_config:" + key_;
  }
  std::string file_, key_, id_;
};

TEST_F(GameSettingChoices, PuttingBackTheLastKeyMarksTheFileAndTheTitleOnce) {
  const std::optional<RestoreItem> row = listed(id_);
  ASSERT_TRUE(row && row->choices);
  const Json c = *row->choices;
  EXPECT_EQ(c["put_back"], true);
  // A note explains why a choice is withheld, so none may appear while the put-back is on offer.
  EXPECT_FALSE(c.contains("note"));

  std::vector<std::pair<std::string, Json>> calls;
  ChoiceOptions options;
  // The calls are collected and not just counted, so the test can check the title and the result
  // passed as well as the single call.
  options.on_config_restored = [&calls](const std::string& title, const Json& result) {
    calls.emplace_back(title, result);
  };
  const ChoiceResult r = put_back(c["target"], c["current"], options);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Restored to 3.");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "fortnite");
  EXPECT_EQ(calls[0].second, (Json{{"ok", true}}));
  EXPECT_NE(testing::text_of(fortnite_path())->find("sg.ShadowQuality=3\r\n"), std::string::npos);
  // No key names the file any more: its record is the put-back marker.
  const Json marker = ct::file_record(file_);
  EXPECT_EQ(marker["restored"], true) << marker;
  // The marker names no later contents: with the last key back, no written version of the file is
  // left to compare with.
  EXPECT_EQ(marker["after_sha256"], nullptr);
}

TEST_F(GameSettingChoices, KeepNeverClaimsARestore) {
  const std::optional<RestoreItem> row = listed(id_);
  ASSERT_TRUE(row && row->choices);
  int calls = 0;
  ChoiceOptions options;
  // The callback is set although Keep must not use it. A call would tell the library card that the
  // game's settings were restored while the player's value is still in place.
  options.on_config_restored = [&calls](const std::string&, const Json&) { ++calls; };
  const ChoiceResult r = keep((*row->choices)["target"], (*row->choices)["current"], options);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(calls, 0);
  // Keep drops the record and leaves the file alone, so shadows stay at 2.
  EXPECT_TRUE(fj::entries("game_config").empty());
  EXPECT_NE(testing::text_of(fortnite_path())->find("sg.ShadowQuality=2\r\n"), std::string::npos);
}

TEST_F(GameSettingChoices, AnUnprovablePriorOffersOnlyKeepAndAForcedPutBackIsRefused) {
  const Json record = ct::file_record(file_);
  // The backup is named after the SHA-256 of the file before the preset. Without it the recorded
  // prior of 3 has nothing to be checked against.
  const std::string backup =
      wp::join(wp::join(root_, fj::BACKUP_DIR), record["before_sha256"].get<std::string>() + ".bin");
  // Windows does not delete a read-only file, so the attributes are reset first.
  ASSERT_EQ(pf::files().set_file_attributes(backup, pf::file_attr::normal), 0u);
  ASSERT_EQ(pf::files().delete_file(backup), 0u);
  const char* proof =
      "Tavrin cannot prove this setting's original value from its verified backup of the game's settings "
      "file, so it will not put it back.";
  const std::optional<RestoreItem> row = listed(id_);
  ASSERT_TRUE(row && row->choices);
  const Json& c = *row->choices;
  EXPECT_EQ(c["keep"], true);
  EXPECT_EQ(c["put_back"], false);
  EXPECT_EQ(c["put_back_confirm"], nullptr);
  EXPECT_EQ(c["note"], proof);

  const std::string before = *testing::text_of(fortnite_path());
  // The put-back is asked for even though the row does not offer it. The refusal has to come from
  // the call itself, because a caller may hold an older row or ignore the flag.
  const ChoiceResult r = put_back(c["target"], c["current"]);
  EXPECT_EQ(r.state, "refused");
  EXPECT_EQ(r.message, proof);
  EXPECT_EQ(testing::text_of(fortnite_path()), before);
  // The record stays, so the player can still choose Keep.
  EXPECT_EQ(fj::entries("game_config").size(), 1u);
}

// ---- A restart-scoped record whose prior was not set -----------------------------------------

class RestartScopedChoice : public RecoveryChoiceRecords {
 protected:
  static constexpr const char* kPath =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
  void SetUp() override {
    RecoveryChoiceRecords::SetUp();
    key_ = optimize::os_tweaks::registry_key(pf::RootKey::local_machine, kPath, "NoLazyMode");
    // The record says the value was absent before and 1 after Tavrin's change. With the live value
    // at 0 it matches neither, so a put-back has to delete the value and not write one.
    put_doc(
        "os",
        {{key_, record_of(Json{{"state", "absent"}, {"value", nullptr}, {"type", nullptr}}, dword_of(1))}});
    set(0);  // the player's own value
    // The label is taken from the same wording code that the messages use, so the checks follow a
    // change of its text.
    label_ = re::describe_setting("os", key_).second;
  }
  void set(std::uint32_t v) {
    pf::sim::RegistryControl(sim().root())
        .poke(pf::RootKey::local_machine, kPath, "NoLazyMode", preg::dword_value(v));
  }
  // Gives nullopt when the value does not exist, which is how the test sees that it was removed.
  std::optional<pf::RegValue> now() {
    return pf::sim::RegistryControl(sim().root()).peek(pf::RootKey::local_machine, kPath, "NoLazyMode");
  }
  std::string key_, label_;
};

TEST_F(RestartScopedChoice, ThePutBackRemovesTheValueAndWaitsForARestart) {
  const std::optional<RestoreItem> row = listed("journal:os:" + key_);
  ASSERT_TRUE(row && row->choices);
  const Json c = *row->choices;
  EXPECT_EQ(c["put_back_confirm"],
            label_ +
                " was not set before Tavrin changed it, so Tavrin will remove the value it has now (0). You "
                "chose this; a restore never removes it on its own. Takes effect after a restart.");

  // The restart record cannot be saved: nothing is changed.
  const std::string intent = wp::join(root_, re::RESTART_INTENT_FILE);
  // A directory with the intent file's name makes it impossible to save the file. The refusal with
  // the value still 0 shows that the restart note is saved before the registry is touched; in the
  // other order a removed value could be left without its note.
  ASSERT_EQ(pf::files().create_directory(intent, nullptr), 0u);
  ChoiceResult r = put_back(c["target"], c["current"]);
  EXPECT_EQ(r.state, "refused");
  EXPECT_TRUE(r.message.starts_with("Tavrin could not save that this takes effect only after a restart ("))
      << r.message;
  EXPECT_TRUE(r.message.ends_with("), so nothing was changed.")) << r.message;
  EXPECT_EQ(now(), preg::dword_value(0));
  EXPECT_TRUE(entries_of("os").contains(key_));
  ASSERT_EQ(pf::files().remove_directory(intent), 0u);

  r = put_back(c["target"], c["current"]);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message,
            "Removed the value Tavrin added (it was not set before). Takes effect after you restart the PC.");
  ASSERT_TRUE(r.item);
  // The value is gone from the registry, but the item waits for the restart and is not reported as
  // restored, because the running system may still use the old setting.
  EXPECT_EQ(r.item->state, re::PENDING_REBOOT);
  EXPECT_TRUE(r.item->reboot);
  EXPECT_FALSE(now());
  EXPECT_FALSE(entries_of("os").contains(key_));
  // The waiting list is read from the recovery folder by a new object, so this checks what was
  // really saved. It holds the label and not the journal key.
  const std::optional<std::vector<std::string>> waiting = re::RestartIntent(root_).waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, std::vector<std::string>{label_});
  bool pending_row = false;
  // Looks for the row anywhere in the preview, because its place among the other rows is not part
  // of this test.
  for (const Json& i : re::preview({}).items) pending_row = pending_row || i["id"] == "restart:pending";
  EXPECT_TRUE(pending_row);
}

// ---- A write that does not verify --------------------------------------------------------------

TEST_F(RecoveryChoiceRecords, AWriteThatDoesNotVerifyKeepsTheRecordAfterTheGenerationMoved) {
  // The record has 2 as prior and 38 as expected. The live value then becomes 24, so it is the
  // player's own and the row offers a choice.
  testing::set_cpu_priority(sim().root(), 38);
  put_doc("cpu", {{"priority", record_of(dword_of(2), dword_of(38))}});
  testing::set_cpu_priority(sim().root(), 24);
  const std::optional<RestoreItem> row = listed("journal:cpu:priority");
  ASSERT_TRUE(row && row->choices);

  const auto& t = testing::cpu_priority_target();
  pf::sim::RegFault fault;
  // The fault puts 7 in place of this value's data, so a put-back of 2 does not verify. It is
  // injected only after the listing, so the row's `current` still describes the real 24.
  fault.op = pf::sim::RegFaultOp::substitute;
  fault.root = t.hive;
  fault.path = t.path;
  fault.value = t.name;
  fault.data = preg::dword_value(7).data;
  pf::sim::RegistryControl(sim().root()).inject(fault);
  // An automatic change admitted before the choice.
  const core::changegate::Generation admitted = core::changegate::generation();

  const ChoiceResult r = put_back((*row->choices)["target"], (*row->choices)["current"]);
  // The fault is cleared before the checks, so that they do not read through it.
  pf::sim::RegistryControl(sim().root()).clear_faults();
  EXPECT_EQ(r.state, "refused");
  EXPECT_TRUE(r.message.starts_with("Tavrin could not put it back (")) << r.message;
  EXPECT_TRUE(r.message.ends_with("). Its record was kept.")) << r.message;
  // The record is as it was: the player's value is not taken for the system's own.
  const Json entry = entries_of("cpu")["priority"];
  EXPECT_TRUE(cj::values_equal(entry["prior"], dword_of(2))) << entry;
  EXPECT_TRUE(cj::values_equal(entry["expected"], dword_of(38))) << entry;
  // The admission generation moved before the write: the earlier admission is refused.
  EXPECT_GT(core::changegate::generation(), admitted);
  // The second function is the work that would run if it were let in. With the generation moved on
  // it must not be admitted, or an automatic change could write over the player's choice.
  EXPECT_FALSE(core::changegate::execute(
                   admitted, [] { return true; }, [] { return 1; })
                   .admitted);
}

// ---- The sentinel adopts a value put back -------------------------------------------------------

TEST_F(RecoveryChoiceRecords, ThePutBackValueBecomesTheSentinelsBaseline) {
  namespace sentinel = tavrin::protect::sentinel;
  const char* graphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  pf::sim::RegistryControl reg(sim().root());
  const auto set_tdr = [&](std::uint32_t v) {
    reg.poke(pf::RootKey::local_machine, graphics, "TdrDelay", preg::dword_value(v));
  };
  // Tavrin's 10 over the stock 2 is the watched baseline; the player then sets 8.
  set_tdr(10);
  put_doc("advanced", {{"tdr_delay", record_of(dword_of(2), dword_of(10))}});
  sentinel::SentinelEngine engine;
  // The engine is installed so that a put-back can reach its baseline. It is a local object, so
  // the previous one has to be installed again before the test ends, or the journal would keep a
  // pointer to a dead engine.
  cj::SentinelScopes* previous = cj::install_sentinel_scopes(&engine);
  // The baseline is captured while the value is 10. The later 8 is therefore drift, and the scan
  // below has to raise an alert.
  ASSERT_TRUE(engine.capture_baseline(sentinel::REASON_ENTERED)["ok"].get<bool>());
  set_tdr(8);
  engine.check_drift(sentinel::scan_rows());
  // The number of alerts is kept for comparison, since the alert about 8 stays in the list after
  // the put-back.
  const std::size_t alerted = engine.alerts().size();
  EXPECT_GE(alerted, 1u);

  const std::optional<RestoreItem> row = listed("journal:advanced:tdr_delay");
  ASSERT_TRUE(row && row->choices);
  const ChoiceResult r = put_back((*row->choices)["target"], (*row->choices)["current"]);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(reg.peek(pf::RootKey::local_machine, graphics, "TdrDelay"), preg::dword_value(2));
  // The original is the reference now: it is no drift.
  EXPECT_EQ(engine.baseline_entry("tdr_delay")["current"], 2);
  engine.check_drift(sentinel::scan_rows());
  // The live value and the baseline are both 2, so the second scan adds no alert.
  EXPECT_EQ(engine.alerts().size(), alerted);
  cj::install_sentinel_scopes(previous);
}

// ---- The older records and the listing's order ------------------------------------------------

class OlderRecordChoices : public RecoveryChoiceRecords {
 protected:
  // Sets up one record of each kind: a journal record whose live value 24 differs from the
  // expected 38, a snapshot that does not parse, and an older hosts backup beside a changed hosts
  // file.
  void SetUp() override {
    RecoveryChoiceRecords::SetUp();
    testing::set_cpu_priority(sim().root(), 38);
    put_doc("cpu", {{"priority", record_of(dword_of(2), dword_of(38))}});
    testing::set_cpu_priority(sim().root(), 24);
    testing::put(game::launch_smoothness::snap_path(), "{damaged");
    testing::put(net::HOSTS_BACKUP_FILE, "# original\r\n");
    testing::put(net::HOSTS_FILE, "127.0.0.1 my.dev.box\r\n");
  }
};

TEST_F(OlderRecordChoices, JournalRowsComeFirstThenLaunchSmoothnessThenHosts) {
  const Listing l = listing();
  ASSERT_EQ(l.state, "ready") << l.message;
  ASSERT_EQ(l.items.size(), 3u) << to_json(l).dump();
  EXPECT_EQ(l.items[0].id, "journal:cpu:priority");
  EXPECT_EQ(l.items[1].id, "smoothness:record");
  EXPECT_EQ(l.items[2].id, "hosts_file");
  EXPECT_EQ(l.message, "3 settings changed after Tavrin changed them. Choose for each one.");
  // A damaged snapshot offers Keep of the whole record alone.
  const Json& smooth = *l.items[1].choices;
  // The snapshot cannot be read, so its fields cannot be offered one by one. The target names the
  // record as a whole, and without an original there is no put-back text.
  EXPECT_EQ(smooth["target"], (Json{{"record", "older_launch_smoothness"}, {"field", "record"}}));
  EXPECT_EQ(smooth["put_back"], false);
  EXPECT_EQ(smooth["put_back_confirm"], nullptr);
  const Json& hosts = *l.items[2].choices;
  EXPECT_EQ(hosts["target"], (Json{{"record", "older_hosts"}}));
  EXPECT_EQ(hosts["keep"], true);
  EXPECT_EQ(hosts["put_back"], true);
  // The token is built from the backup and the live file together, so it stands for both texts the
  // player is choosing between.
  EXPECT_EQ(hosts["current"],
            net::hosts_choice_token("# original\r\n", std::string("127.0.0.1 my.dev.box\r\n")));
}

TEST_F(OlderRecordChoices, TheOlderKindsAnswerTheirModulesMessages) {
  const Listing l = listing();
  ASSERT_EQ(l.items.size(), 3u) << to_json(l).dump();
  const Json smooth = *l.items[1].choices;
  const Json hosts = *l.items[2].choices;

  // The row does not offer this put-back, so the call has to refuse it with a reason of its own.
  ChoiceResult r = put_back(smooth["target"], smooth["current"]);
  EXPECT_EQ(r.state, "refused");
  EXPECT_EQ(r.message, "Tavrin's older record is damaged, so there is no original to put back.");

  // Done: the item carries the module's message; (id, source, group, label, state) as `want`.
  const auto expect_done = [](const ChoiceResult& done, const std::vector<std::string>& want) {
    ASSERT_TRUE(done.ok) << done.message;
    ASSERT_TRUE(done.item);
    EXPECT_EQ((std::vector<std::string>{done.item->id, done.item->source, done.item->group, done.item->label,
                                        std::string(re::to_string(done.item->state))}),
              want);
    EXPECT_EQ(done.item->detail, done.message);
  };
  expect_done(keep(smooth["target"], smooth["current"]),
              {"smoothness:record", "older_launch_smoothness", "Game launch", "Launch smoothness", "kept"});
  // For the older hosts record a put-back writes the backup over the live file and then removes
  // the backup. That ends the record, as no other file holds it.
  expect_done(put_back(hosts["target"], hosts["current"]),
              {"hosts_file", "older_hosts", "Network", "Hosts file (ad and malware block list)", "restored"});
  EXPECT_EQ(testing::text_of(net::HOSTS_FILE), "# original\r\n");
  EXPECT_FALSE(testing::exists(net::HOSTS_BACKUP_FILE));
  // A choice on a record that is resolved answers the module's own refusal.
  r = keep(hosts["target"], hosts["current"]);
  EXPECT_EQ(r.state, "refused");
  EXPECT_FALSE(r.message.empty());

  // Only the journal row for the CPU priority is left, since neither choice above touched it.
  EXPECT_EQ(listing().items.size(), 1u);
}

}  // namespace
}  // namespace tavrin::protect::recovery_choices
