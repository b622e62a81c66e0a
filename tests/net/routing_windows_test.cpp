// The routing platform's protected state on the simulated PC: its places, the
// routing files, the named mutexes, the owner process, the clocks, the tunnel
// names and configuration and the qualification record.
#include "net/routing_windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/routing_windows_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::net::routing {
namespace {

using testing_routing::code_of;
using testing_routing::kNow;

const std::string kUserSid = testing::kProfileUserSid;

class RoutingWindows : public testing_routing::RoutingWindowsTest {
 protected:
  std::string path(std::string_view name) const { return folder_ + "\\" + std::string(name); }
  std::string validated_code() {
    return code_of([&] { p_.validate_runtime(); });
  }
  WindowsPlatform p_;
};

TEST_F(RoutingWindows, NothingBeforeTheRuntimeIsValidatedAndNothingFromSource) {
  const Json intent = owned_intent(4242, "133500000000000000");
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read_record", [&] { p_.read_record(); }},
      {"write_record", [&] { p_.write_record(intent); }},
      {"read_pulse", [&] { p_.read_pulse(); }},
      {"write_pulse", [&] { p_.write_pulse(intent, false); }},
      {"mutation_lock", [&] { p_.mutation_lock(); }},
      {"worker_lock", [&] { p_.worker_lock(); }},
      {"assert_admission", [&] { p_.assert_admission(); }},
      {"owned", [&] { p_.owned(intent); }},
      {"write_config", [&] { p_.write_config(intent, "x"); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(code_of(call), "invalid_protected_path") << name;

  platform::sim::set_elevated(sim().root(), false);
  EXPECT_EQ(validated_code(), "administrator_required");
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(validated_code(), "protected_helper_required");
  EXPECT_EQ(code_of([&] { p_.read_record(); }), "invalid_protected_path");
  platform::sim::set_elevated(sim().root(), true);
  core::paths::override_frozen_for_testing(true);
  EXPECT_EQ(validated_code(), "ok");
  EXPECT_EQ(p_.folder(), folder_);
  EXPECT_TRUE(p_.read_record().is_null());
}

TEST_F(RoutingWindows, RoutingFilesAreCompactSortedAndAdministratorOnly) {
  p_.validate_runtime();
  Json intent = owned_intent(4242, "133500000000000000");
  intent["grant"]["relay_id"] = "relay-7";
  p_.write_record(intent);
  EXPECT_EQ(record(p_.read_record()), record(intent));
  auto text = platform::files().create_file(path(INTENT_FILE), platform::file_access::generic_read,
                                            platform::file_share::read, nullptr,
                                            platform::disposition::open_existing, 0);
  ASSERT_TRUE(text.ok());
  char buffer[4096];
  auto n = platform::files().read_file(text.value, buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  const std::string written(buffer, n.value);
  EXPECT_EQ(written.find(' '), std::string::npos);
  EXPECT_EQ(written.rfind("{\"accepted_tick_ms\":", 0), 0u) << written;
  text.value.close();

  auto sd = platform::files().get_file_security(
      path(INTENT_FILE), platform::security_info::owner | platform::security_info::dacl);
  ASSERT_TRUE(sd.ok());
  auto expected = platform::sddl_to_security_descriptor(std::string(FILE_SDDL));
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(sd.value.owner, expected.value.owner);
  EXPECT_EQ(sd.value.dacl, expected.value.dacl);  // nothing for the user it belongs to

  p_.write_pulse(record(intent), false);
  const Json pulse = p_.read_pulse();
  EXPECT_EQ(pulse["session"], intent["session"]);
  EXPECT_EQ(pulse["revision"], 2);
  EXPECT_EQ(pulse["tick_ms"], tick_now());
  EXPECT_EQ(pulse["cleanup_verified"], false);
  // The record write validates first.
  intent["phase"] = "flying";
  EXPECT_EQ(code_of([&] { p_.write_record(intent); }), "invalid_recovery_phase");
}

TEST_F(RoutingWindows, ReadsAreCappedAndALinkIsNeverAbsent) {
  p_.validate_runtime();
  const auto object_of = [](std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
  put_file(path(PULSE_FILE), object_of(MAX_RECORD_BYTES));
  EXPECT_EQ(p_.read_pulse()["a"].get<std::string>().size(), MAX_RECORD_BYTES - 8);
  ASSERT_EQ(platform::files().delete_file(path(PULSE_FILE)), 0u);
  put_file(path(PULSE_FILE), object_of(MAX_RECORD_BYTES + 1));
  EXPECT_EQ(code_of([&] { p_.read_pulse(); }), "invalid_protected_file");

  ASSERT_EQ(platform::sim::files_control::plant_symlink(path(INTENT_FILE), folder_ + "\\gone.json", false),
            0u);
  EXPECT_THROW(p_.read_record(), core::PermissionDenied);
}

TEST_F(RoutingWindows, AFailedWriteLeavesNoTemporaryFileAndTheTargetAsItWas) {
  p_.validate_runtime();
  // The commit's retries wait on the clock.
  platform::sim::clock_control().set_manual(false);
  // A folder of the pulse's name: the rename over it fails after the temporary file was written.
  core::protected_files::create_protected_directory(path(PULSE_FILE), kUserSid);
  EXPECT_ANY_THROW(p_.write_pulse(owned_intent(4242, "133500000000000000"), false));
  auto entries = platform::files().list_directory(folder_);
  ASSERT_TRUE(entries.ok());
  for (const auto& e : entries.value) EXPECT_EQ(e.name.find(".tmp"), std::string::npos) << e.name;
  auto look = platform::files().get_file_attributes(path(PULSE_FILE));
  ASSERT_TRUE(look.ok());
  EXPECT_NE(look.value.attributes & platform::file_attr::directory, 0u);
}

TEST_F(RoutingWindows, TunnelNamesAreStablePerSidAndSession) {
  const std::string a = tunnel_name(kUserSid, std::string(32, 'a'));
  const std::string b = tunnel_name(kUserSid, std::string(32, 'b'));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, tunnel_name(kUserSid, std::string(32, 'a')));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_EQ(a.substr(0, 12), tunnel_prefix(kUserSid));
  EXPECT_EQ(a.rfind("TR-", 0), 0u);
  EXPECT_EQ(a[11], '-');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_NE(tunnel_prefix(testing::kOtherUserSid), tunnel_prefix(kUserSid));
  for (const auto& [sid, session] :
       std::vector<std::pair<std::string, std::string>>{{"S-1-5-18", std::string(32, 'a')},
                                                        {kUserSid, std::string(31, 'a')},
                                                        {kUserSid, std::string(32, 'A')},
                                                        {kUserSid, std::string(31, 'a') + "g"}})
    EXPECT_EQ(code_of([&] { tunnel_name(sid, session); }), "invalid_owned_identity") << sid << " " << session;
}

TEST_F(RoutingWindows, ConfigurationTextOfAReadyGrant) {
  const std::string key = core::base64_encode(std::string(32, '\x05'));
  const Json g = testing_routing::grant_document();
  EXPECT_EQ(config_text(g, key),
            "[Interface]\nPrivateKey = " + key +
                "\nAddress = 10.77.0.5/32\n\n[Peer]\nPublicKey = " + testing_routing::relay_key() +
                "\nAllowedIPs = 203.1.0.0/24, 8.8.8.0/24\nEndpoint = 185.1.2.3:51820\n"
                "PersistentKeepalive = 25\n");
  Json pending = g;
  pending["state"] = "pending";
  EXPECT_EQ(code_of([&] { config_text(pending, key); }), "relay_not_ready");
  EXPECT_EQ(code_of([&] { config_text(g, "short"); }), "invalid_key");
}

Json qualification_doc() {
  Json checks = Json::object();
  for (std::string_view c : QUALIFICATION_CHECKS) checks[std::string(c)] = true;
  return Json{{"schema", 1},
              {"revision", "windows-routing-v1"},
              {"approved", true},
              {"expires_at", static_cast<std::int64_t>(kNow) + 60},
              {"image_sha256", std::string(64, '1')},
              {"wireguard_sha256", std::string(64, '2')},
              {"wg_sha256", std::string(64, '3')},
              {"proof_sha256", std::string(64, '4')},
              {"checks", checks}};
}

TEST_F(RoutingWindows, QualificationRecordRules) {
  const auto judged = [](const Json& d) {
    return code_of(
        [&] { qualification(d, std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), kNow); });
  };
  EXPECT_EQ(judged(qualification_doc()), "ok");
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"a check false", [](Json& d) { d["checks"]["reboot_cleanup"] = false; }},
      {"a check 1", [](Json& d) { d["checks"]["reboot_cleanup"] = 1; }},
      {"an extra check", [](Json& d) { d["checks"]["more"] = true; }},
      {"an extra key", [](Json& d) { d["extra"] = 1; }},
      {"expires now", [](Json& d) { d["expires_at"] = static_cast<std::int64_t>(kNow); }},
      {"another wg.exe", [](Json& d) { d["wg_sha256"] = std::string(64, '9'); }},
      {"not approved", [](Json& d) { d["approved"] = 1; }},
      {"another revision", [](Json& d) { d["revision"] = "windows-routing-v2"; }},
      {"schema true", [](Json& d) { d["schema"] = true; }},
      {"proof upper case", [](Json& d) { d["proof_sha256"] = std::string(64, 'A'); }},
  };
  for (const auto& c : cases) {
    Json d = qualification_doc();
    c.change(d);
    EXPECT_EQ(judged(d), "native_recovery_not_qualified") << c.what;
  }
}

TEST_F(RoutingWindows, QualifiedNeedsSignedWireGuardAndTheRecord) {
  EXPECT_EQ(code_of([&] { p_.qualified(); }), "native_recovery_not_qualified");  // no record: the normal case
  Json d = qualification_doc();
  d["image_sha256"] = core::protected_files::file_hash(testing_routing::kExe);
  d["wireguard_sha256"] =
      core::protected_files::file_hash(std::string(testing_routing::kWireGuardDir) + "\\wireguard.exe");
  d["wg_sha256"] = core::protected_files::file_hash(std::string(testing_routing::kWireGuardDir) + "\\wg.exe");
  // A fixture where a qualified installation would stand: the program never writes one.
  core::recovery_store::atomic_protected_json(path(QUALIFICATION_FILE), d);
  EXPECT_EQ(p_.qualified()["approved"], true);
  platform::sim::set_signature(sim().root(), std::string(testing_routing::kWireGuardDir) + "\\wireguard.exe",
                               platform::sim::SignatureStatus::not_signed);
  EXPECT_EQ(code_of([&] { p_.qualified(); }), "wireguard_not_verified");
}

class RoutingWindowsMutexes : public RoutingWindows {
 protected:
  void TearDown() override {
    other_.reset();
    RoutingWindows::TearDown();
  }
  platform::KernelObjects& other() {
    if (!other_) other_ = platform::sim::make_platform({sim().root()});
    return *other_->kernel_objects;
  }
  std::string name(const char* suffix) const {
    return std::string("Global\\TavrinRouting-") + suffix + "-" + kUserSid;
  }
  std::unique_ptr<platform::Platform> other_;
};

TEST_F(RoutingWindowsMutexes, HeldAbandonedAndPlanted) {
  p_.validate_runtime();
  {
    MutationLock held = p_.mutation_lock();
    EXPECT_TRUE(held.mutation.held());
    // Taken in order: the Worker mutex stays free for a worker.
    EXPECT_TRUE(p_.worker_lock().held());
  }
  auto sd = platform::sddl_to_security_descriptor(std::string(PRIVATE_SDDL));
  ASSERT_TRUE(sd.ok());
  auto theirs = other().create_mutex(&sd.value, false, name("Mutation"));
  ASSERT_TRUE(theirs.ok());
  ASSERT_EQ(other().wait_for_single_object(theirs.handle, 0).result, platform::kobj::wait_object_0);
  EXPECT_EQ(code_of([&] { p_.mutation_lock(); }), "recovery_busy");
  auto worker = other().create_mutex(&sd.value, false, name("Worker"));
  ASSERT_EQ(other().wait_for_single_object(worker.handle, 0).result, platform::kobj::wait_object_0);
  EXPECT_FALSE(p_.worker_lock().held());
  ASSERT_EQ(other().release_mutex(worker.handle), platform::err::success);
  EXPECT_TRUE(p_.worker_lock().held());

  // A holder that died: its mutex is taken as held.
  ASSERT_EQ(other().release_mutex(theirs.handle), platform::err::success);
  platform::KernelHandle kept;
  std::thread([&] {
    auto mine = other().create_mutex(nullptr, false, name("Mutation"));
    ASSERT_EQ(other().wait_for_single_object(mine.handle, 0).result, platform::kobj::wait_object_0);
    kept = std::move(mine.handle);
  }).join();
  EXPECT_TRUE(p_.mutation_lock().mutation.held());
}

TEST_F(RoutingWindowsMutexes, AMutexThatGrantsEveryoneIsRefused) {
  p_.validate_runtime();
  auto planted =
      platform::sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;WD)");
  ASSERT_TRUE(planted.ok());
  auto made = platform::kernel_objects().create_mutex(&planted.value, false, name("Worker"));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(code_of([&] { p_.worker_lock(); }), "untrusted_recovery_mutex");
}

TEST_F(RoutingWindows, OwnershipAndTheOwnerProcess) {
  p_.validate_runtime();
  const ParentIdentity me = p_.parent_identity();
  Json intent = owned_intent(me.pid, me.created);
  EXPECT_EQ(p_.owned(intent).service, "WireGuardTunnel$" + tunnel_name(kUserSid, std::string(32, 'a')));
  EXPECT_EQ(p_.owned(intent).config_path, path(tunnel_name(kUserSid, std::string(32, 'a')) + ".conf.dpapi"));
  for (const auto& [key, value] : std::vector<std::pair<const char*, std::string>>{
           {"owner_sid", testing::kOtherUserSid}, {"install_id", std::string(32, 'f')}}) {
    Json other = intent;
    other[key] = value;
    EXPECT_EQ(code_of([&] { p_.owned(other); }), "wrong_recovery_owner") << key;
  }

  platform::ProcessHandle mine = p_.open_parent(intent);
  EXPECT_TRUE(p_.parent_alive(mine));
  p_.close_parent(mine);
  EXPECT_FALSE(p_.parent_alive(mine));  // a null handle is never alive

  platform::sim::SimProcess owner;
  owner.name = "owner.exe";
  owner.creation_ticks = 133'500'000'000'000'000ull;
  const std::uint32_t pid = platform::sim::add_process(sim().root(), owner);
  ASSERT_NE(pid, 0u);
  intent = owned_intent(pid, "133500000000000000");
  platform::ProcessHandle theirs = p_.open_parent(intent);
  EXPECT_TRUE(p_.parent_alive(theirs));
  ASSERT_TRUE(platform::sim::end_process(sim().root(), pid));
  EXPECT_FALSE(p_.parent_alive(theirs));
  EXPECT_FALSE(p_.open_parent(intent).valid());
  // The id again, for a process created later: another process.
  owner.pid = pid;
  owner.creation_ticks = 133'500'000'000'000'001ull;
  ASSERT_EQ(platform::sim::add_process(sim().root(), owner), pid);
  EXPECT_FALSE(p_.open_parent(intent).valid());
}

TEST_F(RoutingWindows, ClocksCountTicksThroughASleepButNotThroughAWallClockStep) {
  const auto [wall, tick] = p_.clocks();
  EXPECT_DOUBLE_EQ(wall, kNow);
  platform::sim::clock_control().advance(std::chrono::seconds(90));
  EXPECT_EQ(p_.clocks().second, tick + 90'000);
  EXPECT_DOUBLE_EQ(p_.clocks().first, kNow + 90);
  platform::sim::clock_control().step_wall_ns(-3'000'000'000);
  EXPECT_EQ(p_.clocks().second, tick + 90'000);
  EXPECT_DOUBLE_EQ(p_.clocks().first, kNow + 87);
}

TEST_F(RoutingWindows, AConfigurationIsStoredOnlyWithItsDigest) {
  p_.validate_runtime();
  Json intent = owned_intent(4242, "133500000000000000");
  const std::string sealed = "sealed configuration bytes";
  EXPECT_EQ(code_of([&] { p_.write_config(intent, sealed); }), "changed_owned_config");
  auto digest = platform::crypto().sha256(sealed);
  ASSERT_TRUE(digest.ok());
  intent["config_sha256"] = platform::to_hex(digest.value);
  EXPECT_EQ(code_of([&] { p_.write_config(intent, sealed); }), "ok");
  EXPECT_FALSE(p_.config_absent(intent));
  EXPECT_EQ(core::protected_files::file_hash(p_.owned(intent).config_path), intent["config_sha256"]);
}

TEST_F(RoutingWindows, TheClientKeyIsMadeOnceProtectedAndCheckedOnEveryRead) {
  p_.validate_runtime();
  EXPECT_EQ(code_of([&] { p_.private_key(); }), "ok");
  const auto [priv, pub] = p_.private_key();
  // Padded standard Base64 of 32 bytes, the public key the private one's.
  for (const std::string& key : {priv, pub}) {
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    const auto bytes = core::base64_decode(key);
    ASSERT_TRUE(bytes && bytes->size() == 32) << key;
  }
  const auto raw = core::base64_decode(priv);
  EXPECT_EQ(
      core::base64_encode(platform::crypto().x25519_public_key(std::string(raw->begin(), raw->end())).value),
      pub);
  // Stored protected, with its description, for Administrators only.
  const auto stored = protected_read_bytes(path(KEY_FILE), MAX_KEY_BYTES);
  ASSERT_TRUE(stored);
  const auto opened = platform::crypto().unprotect_data(*stored);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value.description, "Tavrin routing client key");
  EXPECT_EQ(opened.value.data, std::string(raw->begin(), raw->end()));
  // Another process of the machine gets the same pair.
  WindowsPlatform again;
  again.validate_runtime();
  EXPECT_EQ(again.private_key(), std::make_pair(priv, pub));

  const auto store = [&](std::string_view data, std::string_view description) {
    auto blob = platform::crypto().protect_data(data, description);
    ASSERT_TRUE(blob.ok());
    ASSERT_EQ(platform::files().delete_file(path(KEY_FILE)), 0u);
    put_file(path(KEY_FILE), blob.value);
  };
  const std::string key(32, '\x11');
  for (const auto& [data, description] : std::vector<std::pair<std::string, std::string>>{
           {key, "Tavrin routing client key "},
           {key, "TR-0a1b2c3d-00112233445566778899"},
           {key, ""},
           {std::string(31, '\x11'), "Tavrin routing client key"},
           {key + '\0', "Tavrin routing client key"}}) {
    store(data, description);
    EXPECT_EQ(code_of([&] { p_.private_key(); }), "invalid_client_key") << description << " " << data.size();
  }
  store(key, "Tavrin routing client key");
  EXPECT_EQ(p_.private_key().first, core::base64_encode(key));
  // A blob that does not open is no key either.
  ASSERT_EQ(platform::files().delete_file(path(KEY_FILE)), 0u);
  put_file(path(KEY_FILE), "not a protected blob");
  EXPECT_ANY_THROW(p_.private_key());
}

TEST_F(RoutingWindows, ThePreparedConfigurationIsTheTunnelsTextProtectedUnderItsName) {
  p_.validate_runtime();
  Json intent = owned_intent(4242, "133500000000000000");
  const std::string key = p_.private_key().first;
  const std::string sealed = p_.prepare_config(intent, key);
  const auto opened = platform::crypto().unprotect_data(sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value.description, p_.owned(intent).tunnel);
  EXPECT_EQ(opened.value.data, config_text(intent["grant"], key));
  EXPECT_EQ(opened.value.data.find("PrivateKey = " + key + "\n"), 12u);  // after "[Interface]\n"
  // The digest the intent records is the one of these bytes.
  intent["config_sha256"] = platform::to_hex(platform::crypto().sha256(sealed).value);
  EXPECT_EQ(code_of([&] { p_.write_config(intent, sealed); }), "ok");
  EXPECT_EQ(code_of([&] { p_.write_config(intent, p_.prepare_config(intent, key)); }),
            "changed_owned_config");

  Json pending = intent;
  pending["grant"]["state"] = "pending";
  EXPECT_EQ(code_of([&] { p_.prepare_config(pending, key); }), "relay_not_ready");
  EXPECT_EQ(code_of([&] { p_.prepare_config(intent, "short"); }), "invalid_key");
  Json theirs = intent;
  theirs["owner_sid"] = testing::kOtherUserSid;
  EXPECT_EQ(code_of([&] { p_.prepare_config(theirs, key); }), "wrong_recovery_owner");
}

TEST_F(RoutingWindows, HandshakeAnswers) {
  const Json intent = record(testing_routing::intent_document());
  const std::string relay = testing_routing::relay_key();
  const auto at = [&](double t) { return relay + "\t" + std::to_string(static_cast<std::int64_t>(t)); };
  struct Case {
    std::string answer;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {at(kNow - 1), true},
      {at(kNow + 5), true},
      {at(kNow - 2), false},
      {at(kNow + 6), false},  // 6 s in the future
      {relay + "\t0", false},
      {at(kNow) + "\n" + at(kNow), false},
      {core::base64_encode(std::string(32, '\x01')) + "\t" + std::to_string(static_cast<std::int64_t>(kNow)),
       false},
      {at(kNow) + "\textra", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_fresh(c.answer, intent, kNow), c.fresh) << c.answer;
}

TEST_F(RoutingWindows, WireGuardViewAndRoutes) {
  const Json intent = record(testing_routing::intent_document());
  const std::string relay = testing_routing::relay_key();
  const WireGuardView good{intent["client_public_key"].get<std::string>(), relay, relay + "\t185.1.2.3:51820",
                           relay + "\t8.8.8.0/24 203.1.0.0/24"};
  EXPECT_TRUE(wireguard_matches(good, intent));
  const std::vector<std::function<void(WireGuardView&)>> breaks = {
      [&](WireGuardView& v) { v.peers = relay + "\n" + relay; },
      [&](WireGuardView& v) { v.endpoints = relay + "\t185.1.2.3:51821"; },
      [&](WireGuardView& v) { v.allowed_ips = relay + "\t8.8.8.0/24 203.1.0.0/24 0.0.0.0/0"; },
      [&](WireGuardView& v) { v.public_key = relay; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    WireGuardView bad = good;
    breaks[i](bad);
    EXPECT_FALSE(wireguard_matches(bad, intent)) << i;
  }
  const Json routes{
      {"routes", {"203.1.0.0/24", "8.8.8.0/24", "224.0.0.0/4", "255.255.255.255/32", "10.77.0.5/32"}},
      {"addresses", {"10.77.0.5/32"}}};
  EXPECT_TRUE(tunnel_routes_match(routes, intent));
  Json wide = routes;
  wide["routes"].push_back("0.0.0.0/0");
  EXPECT_FALSE(tunnel_routes_match(wide, intent));
  Json missing = routes;
  missing["routes"].erase(0);
  EXPECT_FALSE(tunnel_routes_match(missing, intent));
  Json two = routes;
  two["addresses"].push_back("10.77.0.6/32");
  EXPECT_FALSE(tunnel_routes_match(two, intent));
  EXPECT_FALSE(tunnel_routes_match(Json::array(), intent));
  EXPECT_EQ(adapter_names(Json{{"names", {"TR-1"}}}), std::vector<std::string>{"TR-1"});
  EXPECT_FALSE(adapter_names(Json{{"names", {1}}}).has_value());
}

}  // namespace
}  // namespace tavrin::net::routing
