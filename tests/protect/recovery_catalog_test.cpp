// The recovery owner catalog against a simulated PC: the owner order, the
// catalogs and identities shared across owners, the boot identity and its
// protection, and the inventory of older record files.
#include "protect/recovery_catalog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::recovery_catalog {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;

// Turns a thrown error into text that can be compared. An empty result means `f` returned
// normally, so comparing with a message proves both the throw and its wording.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class Catalog : public testing::SimTest {
 protected:
  // Each call makes a new handle on the same simulated root, so a change made through one is seen
  // by the code under test and by the next handle.
  pf::sim::RegistryControl control() { return pf::sim::RegistryControl(sim().root()); }
  std::string data(const std::string& name) { return wp::join(core::paths::data_dir(), name); }
  // The parent folder is made first, so a nested name such as `config_backups\Many\f0.txt` needs
  // no setup of its own.
  void put(const std::string& name, const std::string& text) {
    testing::mkdirs(wp::parent(data(name)));
    testing::put(data(name), text);
  }
  std::vector<Json> inventory(const std::set<std::string>& resolved = {}) {
    return legacy_inventory_at(core::paths::data_dir(), resolved);
  }
  // Keeps the order of the rows, so a comparison with a list checks the order of the owners as
  // well as their presence.
  std::vector<std::string> owners_listed(const std::set<std::string>& resolved = {}) {
    std::vector<std::string> out;
    for (const Json& row : inventory(resolved)) out.push_back(row["owner"]);
    return out;
  }
};

TEST_F(Catalog, OwnersInRecoveryOrderWithTheFeatureOwnersInTheMiddle) {
  const std::vector<std::string>& owners = OWNERS();
  // The three checks below cover the whole list: 14 names in the head, 9 at indexes 14 to 22, and
  // the last one, 14 + 9 + 1 = 24. An owner added anywhere moves these bounds.
  ASSERT_EQ(owners.size(), 24u);
  const std::vector<std::string> head = {"sentinel", "pristine", "game_runtime", "cpu",          "cpu_bcd",
                                         "gpu",      "os",       "power",        "network",      "storage",
                                         "input",    "audio",    "advanced",     "restore_point"};
  EXPECT_EQ(std::vector<std::string>(owners.begin(), owners.begin() + 14), head);
  // The middle is compared with the feature journal's own list, so the two lists have to change
  // together, in the same order.
  EXPECT_EQ(std::vector<std::string>(owners.begin() + 14, owners.begin() + 23),
            core::feature_journal::OWNERS);
  EXPECT_EQ(owners.back(), "device_apps");
}

TEST_F(Catalog, ResourcesComeFromCodeAndUnknownOwnersAreRefused) {
  // A known owner without a catalog answers nullopt and does not throw. That differs from
  // `game_runtime` below, which answers a catalog that is present but empty.
  EXPECT_EQ(resource_catalog("network"), std::nullopt);
  EXPECT_EQ(error_of([] { (void)resource_catalog("zeta"); }), kUnknownOwner);
  // `error_of` sees only the text, so the call is repeated to check the exception's type. The
  // check above has already shown that it throws.
  try {
    (void)resource_catalog("zeta");
  } catch (const std::invalid_argument&) {
    SUCCEED();
  } catch (...) {
    ADD_FAILURE() << "an unknown owner is an invalid value";
  }
  EXPECT_TRUE(resource_catalog("cpu")->count("priority"));
  EXPECT_TRUE(resource_catalog("cpu_bcd")->count("useplatformclock"));
  EXPECT_TRUE(resource_catalog("input")->count("mouse_accel_spi"));
  EXPECT_TRUE(resource_catalog("restore_point")->count("system_protection"));
  // The power catalog is asked with a setting key in its second argument, and the rows it answers
  // must include the active plan beside that setting.
  EXPECT_TRUE(resource_catalog("power", Json{{"ac:8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c:usb_suspend", {}}})
                  ->count("active_plan"));
  // the GPU section's five rows are served directly, with their identities
  EXPECT_EQ(resource_catalog("gpu")->size(), 5u);
  EXPECT_TRUE(resource_catalog("gpu")->count("nvidia"));
  // A registry identity holds the kind, the root, the path and the value name. The root is the
  // 64-bit sign-extended HKEY_LOCAL_MACHINE handle in decimal, and path and name are in lower case
  // so that spelling cannot split one setting in two.
  EXPECT_EQ(identity("gpu", "hags"),
            (Identity{"registry", "18446744071562067970",
                      "system\\currentcontrolset\\control\\graphicsdrivers", "hwschmode"}));
  // catalogs of subsystems not built here are empty until given
  EXPECT_TRUE(resource_catalog("game_runtime")->empty());
  // the auto-restorer's owned catalog is answered directly: every restorable surface row
  EXPECT_EQ(resource_catalog("sentinel")->size(), 18u);
  EXPECT_TRUE(resource_catalog("sentinel")->count("tdr_delay"));
  EXPECT_FALSE(resource_catalog("sentinel")->count("vbs"));
  // the pristine write-back's places: every surface row, each service's Start
  // value, and the TCP values of interfaces whose names pass the pattern
  EXPECT_EQ(resource_catalog("pristine")->size(), 26u);
  EXPECT_TRUE(resource_catalog("pristine")->count("svc:svc_sysmain"));
  const Json tcp = {{"tcp:{iface-1}:TCPNoDelay", {}}, {"tcp:bad name:TCPNoDelay", {}}, {"tcp:{x}:Other", {}}};
  // Only the first of the three keys adds a row, so 26 becomes 27. The second has a space in its
  // interface name and the third names the value `Other`.
  EXPECT_EQ(resource_catalog("pristine", tcp)->size(), 27u);
  EXPECT_TRUE(resource_catalog("pristine", tcp)->count("tcp:{iface-1}:TCPNoDelay"));
  // the startup owner is served without its module being built
  EXPECT_NO_THROW((void)resource_catalog("startup_items"));
}

TEST_F(Catalog, IdentitiesNameOneSettingAcrossOwners) {
  // The `os` key spells out root, path and value, while `input` uses a short key of its own. Both
  // must come down to one identity, or two owners could hold the same value without either being
  // matched to the other.
  EXPECT_EQ(identity("os", "registry:18446744071562067969:Control Panel\\Desktop:UserPreferencesMask"),
            identity("input", "pointer_shadow:0"));
  EXPECT_EQ(identity("os", "registry:18446744071562067969:CONTROL PANEL\\desktop:userpreferencesmask"),
            identity("input", "pointer_shadow:0"));
  EXPECT_EQ(identity("os", "bcd:useplatformclock"), identity("cpu_bcd", "useplatformclock"));
  EXPECT_EQ(identity("cpu_bcd", "useplatformclock"), (Identity{"bcd", "useplatformclock"}));
  // An unknown key falls back to the owner and key as given. The same holds for an unknown owner
  // on the next line, where `resource_catalog` would throw.
  EXPECT_EQ(identity("cpu", "no_such_key"), (Identity{"cpu", "no_such_key"}));
  EXPECT_EQ(identity("zeta", "k"), (Identity{"zeta", "k"}));
  // two owners naming one value in different letter case
  set_registry_catalog("game_runtime", [] {
    return RegistryCatalog{
        {"win32_priority",
         {pf::RootKey::local_machine, "SYSTEM\\CURRENTCONTROLSET\\Control\\PriorityControl",
          "win32priorityseparation"}}};
  });
  EXPECT_EQ(identity("game_runtime", "win32_priority"), identity("cpu", "priority"));
  // The provider was set through a free function and not through the fixture, so it is taken out
  // here. Another test expects the catalog of `game_runtime` to be empty.
  set_registry_catalog("game_runtime", {});
  EXPECT_EQ(identity("sentinel", "win32_priority_separation"), identity("cpu", "priority"));
  EXPECT_EQ(identity("pristine", "win32_priority_separation"), identity("cpu", "priority"));
  // A service key stands for the `Start` value below that service's registry key, so it matches
  // any other owner that names the same value by its path.
  EXPECT_EQ(identity("pristine", "svc:svc_sysmain"),
            (Identity{"registry", "18446744071562067970", "system\\currentcontrolset\\services\\sysmain",
                      "start"}));
  // A backslash in the interface name would read as a deeper registry path, so this key gets the
  // plain owner and key pair and no registry identity.
  EXPECT_EQ(identity("pristine", "tcp:a\\b:TCPNoDelay"), (Identity{"pristine", "tcp:a\\b:TCPNoDelay"}));
}

TEST_F(Catalog, BootIdentityLivesInAProtectedVolatileKey) {
  // With `false` the call only reads. The missing identity is reported as nullopt and the key is
  // still absent afterwards.
  EXPECT_EQ(boot(false), std::nullopt);
  EXPECT_FALSE(control().key_exists(pf::RootKey::local_machine, kBootKey));

  const std::optional<std::string> id = boot(true);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without its dashes a UUID has the version digit after 8 + 4 = 12 digits, which is index 12.
  EXPECT_EQ((*id)[12], '4');  // a version-4 identity
  // Windows drops a volatile key at a restart, and that is what ties the identity to one boot.
  EXPECT_TRUE(control().key_is_volatile(pf::RootKey::local_machine, kBootKey));
  auto key = pf::registry().open_key(pf::RootKey::local_machine, kBootKey, preg::key_read);
  ASSERT_TRUE(key.ok());
  auto sddl = pf::registry().get_key_security(key.value);
  ASSERT_TRUE(sddl.ok());
  EXPECT_EQ(sddl.value, kBootSddl);
  // Once stored, the identity is the same for a reader and for a creator. A second `boot(true)`
  // must not replace it, or records made earlier in this boot would seem to come from another one.
  EXPECT_EQ(boot(false), id);
  EXPECT_EQ(boot(true), id);

  control().restart();
  EXPECT_EQ(boot(false), std::nullopt);
  const std::optional<std::string> next = boot(true);
  ASSERT_TRUE(next);
  EXPECT_NE(next, id);
}

TEST_F(Catalog, BootIdentityThatCannotBeTrustedIsRefused) {
  ASSERT_TRUE(boot(true));
  // The added last entry gives ordinary users full access to the key. The stored `Id` is still
  // well formed, so the refusal comes from the key's protection alone.
  control().set_key_security(pf::RootKey::local_machine, kBootKey,
                             std::string("O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;BU)"));
  EXPECT_NE(error_of([] { (void)boot(false); }), "");
  // The right protection goes back first, so the checks below can fail only on the value itself.
  control().set_key_security(pf::RootKey::local_machine, kBootKey, std::string(kBootSddl));

  // The length of 32 is right, but the letters are upper case, and only lower-case hex digits are
  // accepted.
  control().poke(pf::RootKey::local_machine, kBootKey, "Id", preg::sz_value(std::string(32, 'A')));
  EXPECT_EQ(error_of([] { (void)boot(false); }), kInvalidBoot);
  control().poke(pf::RootKey::local_machine, kBootKey, "Id", preg::dword_value(7));
  EXPECT_EQ(error_of([] { (void)boot(false); }), kInvalidBoot);
  // Every character is valid here but one is missing. Even `boot(true)` refuses a malformed value
  // and does not overwrite it, unlike a missing one.
  control().poke(pf::RootKey::local_machine, kBootKey, "Id", preg::sz_value(std::string(31, 'a')));
  EXPECT_EQ(error_of([] { (void)boot(true); }), kInvalidBoot);
}

TEST_F(Catalog, ABootKeyLeftWithoutItsIdentityGetsOneFromTheNextCreator) {
  // The process that made the key died before it wrote `Id`.
  ASSERT_TRUE(boot(true));
  auto key = pf::registry().open_key(pf::RootKey::local_machine, kBootKey, preg::key_set_value);
  ASSERT_TRUE(key.ok());
  // Only the value goes. The key keeps its protection, so the next creator finds a key it can
  // accept and has just the identity to write.
  ASSERT_EQ(pf::registry().delete_value(key.value, "Id"), pf::err::success);
  EXPECT_EQ(error_of([] { (void)boot(false); }), kInvalidBoot);  // a reader counts the boot as unknown
  const std::optional<std::string> id = boot(true);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(boot(false), id);
}

TEST_F(Catalog, OlderRecordsAreListedWhileTheyHoldSomething) {
  EXPECT_TRUE(inventory().empty());
  // An empty `entries` list holds nothing, so no row appears. The bare object written next has no
  // such list and is listed, because its contents cannot be shown to be empty.
  put("suspended_pids.json", R"({"entries": []})");
  EXPECT_TRUE(inventory().empty());
  put("suspended_pids.json", "{}");
  EXPECT_EQ(owners_listed(), std::vector<std::string>{"legacy_suspensions"});
  put("nvidia_pstate_snapshot.json", "null");
  put("advanced_owned_registry_ids.json", R"({"ids": []})");
  put("audio_restore_capture.json", R"({"values": {"a": 1}})");
  put("input_lag_captures.json", R"({"raw_mouse": {}})");
  // The order is the inventory's own and not the order of writing: `suspended_pids.json` was
  // written first but comes second. The advanced record is left out because its `ids` list is
  // empty.
  EXPECT_EQ(owners_listed(),
            (std::vector<std::string>{"nvidia_settings", "legacy_suspensions", "audio", "input"}));
  // Resolved owners drop out, but `nvidia_settings` stays although it is named here as well.
  EXPECT_EQ(owners_listed({"input", "audio", "nvidia_settings"}),
            (std::vector<std::string>{"nvidia_settings", "legacy_suspensions"}));
  const Json first = inventory().front();
  EXPECT_EQ(
      first,
      (Json{{"owner", "nvidia_settings"},
            {"state", "manual_review"},
            {"message", "A legacy recovery record lacks protected ownership: nvidia_pstate_snapshot.json"}}));
}

TEST_F(Catalog, OlderRecordsOfTheWrongShapeOrSizeFailTheInventory) {
  put("ifeo_managed.json", "[1]");
  EXPECT_EQ(error_of([&] { inventory(); }), "Invalid legacy recovery record: ifeo_managed.json");
  // For this file an empty object means nothing is held, unlike for `suspended_pids.json`.
  put("ifeo_managed.json", "{}");
  EXPECT_TRUE(inventory().empty());
  // NaN is not valid JSON. Only the failure is required here, not its wording.
  put("launch_smoothness_active.json", R"({"a": NaN})");
  EXPECT_NE(error_of([&] { inventory(); }), "");
  // The two quotes bring the file to the limit plus 2 bytes. The text is well-formed JSON, and the
  // answer is about its size.
  put("launch_smoothness_active.json", "\"" + std::string(kMaxRecordBytes, 'x') + "\"");
  EXPECT_EQ(error_of([&] { inventory(); }), "Recovery record exceeds its size limit");
}

TEST_F(Catalog, GameBackupsAreWalkedWithinBounds) {
  // A folder without files is no backup, so it gives no row.
  testing::mkdirs(data("config_backups\\Some Game"));
  EXPECT_TRUE(inventory().empty());
  put("config_backups\\Some Game\\settings.ini.bak", "x");
  const std::vector<Json> rows = inventory();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"owner", "game_config"},
                           {"state", "manual_review"},
                           {"message",
                            "Game config backups need manual review; no verified original/expected "
                            "receipt exists."}}));

  testing::mkdirs(data("config_backups\\Many"));
  for (int i = 0; i < 511; ++i) put("config_backups\\Many\\f" + std::to_string(i) + ".txt", "x");
  // 2 folders and 511 files: 513 names
  ASSERT_EQ(pf::files().delete_file(data("config_backups\\Some Game\\settings.ini.bak")), 0u);
  EXPECT_EQ(error_of([&] { inventory(); }), "Game backup inventory exceeds its bound");
}

TEST_F(Catalog, GameBackupsRefuseALinkInside) {
  testing::mkdirs(data("config_backups"));
  testing::mkdirs("C:\\Elsewhere");
  // The junction leads out of the data folder. The walk must stop with an error, since following
  // the link would count files elsewhere and skipping it would hide that something is there.
  ASSERT_EQ(fc::plant_junction(data("config_backups\\Linked"), "C:\\Elsewhere"), 0u);
  EXPECT_EQ(error_of([&] { inventory(); }), "Game backup inventory contains a reparse point");
}

TEST(CatalogLock, IsTryOnly) {
  core::TryLockGuard first(LOCK);
  ASSERT_TRUE(first.owns_lock());
  // The second guard returns at once without the lock, where a blocking one would hang the test. A
  // caller therefore has to ask `owns_lock()` before it goes on.
  core::TryLockGuard second(LOCK);
  EXPECT_FALSE(second.owns_lock());
}

}  // namespace
}  // namespace tavrin::protect::recovery_catalog
