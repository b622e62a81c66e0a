// The installation manifest and the maintenance interlock of the routing
// feature: exactly their keys and the form of every value.
#include "net/routing_install_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_xml.h"
#include "support/routing_grants.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::net::routing {
namespace {

constexpr const char* kSid = "S-1-5-21-1-22-333-1001";

using testing_routing::code_of;

Json manifest_doc() {
  return Json{{"schema", 1},
              {"kind", "normal"},
              {"owner_sid", kSid},
              {"install_id", std::string(32, 'e')},
              {"exe_sha256", std::string(64, '0')},
              {"signature_status", "Valid"},
              {"signer_thumbprint", std::string(40, 'A')},
              {"task_start", "2026-12-28T10:00:00+00:00"}};
}

Json interlock_doc() {
  return Json{{"schema", 1},
              {"owner_sid", kSid},
              {"image_sha256", std::string(64, 'f')},
              {"nonce", std::string(32, '1')},
              {"owner_pid", 4242},
              {"owner_created", "133500000000000000"}};
}

TEST(RoutingInstallIdentity, ManifestForm) {
  struct Case {
    const char* key;
    Json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"task_start", "2026-12-28T10:00:00Z", "ok"},
      {"task_start", "2026-12-28T10:00:00.5-05:30", "ok"},
      {"task_start", "2026-12-28T10:00:00", "invalid_routing_installation"},
      {"task_start", "2026-02-30T10:00:00Z", "invalid_routing_installation"},
      {"signer_thumbprint", std::string(40, 'a'), "invalid_routing_installation"},
      {"signer_thumbprint", std::string(64, 'B'), "ok"},
      {"signer_thumbprint", std::string(39, 'B'), "invalid_routing_installation"},
      {"owner_sid", "S-1-5-21-1-22-333-1002", "invalid_routing_installation"},
      {"signature_status", "NotSigned", "invalid_routing_installation"},
      {"kind", "portable", "invalid_routing_installation"},
      {"schema", true, "invalid_routing_installation"},
      {"install_id", std::string(32, 'E'), "invalid_routing_installation"},
      {"ninth", 1, "invalid_routing_installation"},
  };
  EXPECT_EQ(manifest(manifest_doc(), kSid), manifest_doc());
  for (const auto& c : cases) {
    Json d = manifest_doc();
    d[c.key] = c.value;
    EXPECT_EQ(code_of([&] { manifest(d, kSid); }), c.want) << c.key << " " << c.value.dump();
  }
  EXPECT_EQ(code_of([] { manifest(manifest_doc(), "S-1-5-18"); }), "invalid_routing_installation");
}

TEST(RoutingInstallIdentity, InterlockForm) {
  struct Case {
    const char* key;
    Json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"owner_created", "0133500000000000", "invalid_routing_maintenance"},
      {"owner_created", "123456789", "invalid_routing_maintenance"},
      {"owner_created", "18446744073709551615", "ok"},
      {"owner_created", "18446744073709551616", "invalid_routing_maintenance"},
      {"owner_pid", 0, "invalid_routing_maintenance"},
      {"owner_pid", 4294967295u, "ok"},
      {"owner_pid", 4294967296u, "invalid_routing_maintenance"},
      {"owner_pid", -1, "invalid_routing_maintenance"},
      {"owner_pid", "42", "invalid_routing_maintenance"},
      {"nonce", std::string(31, '1'), "invalid_routing_maintenance"},
      {"extra", 1, "invalid_routing_maintenance"},
  };
  EXPECT_EQ(interlock(interlock_doc()), interlock_doc());
  for (const auto& c : cases) {
    Json d = interlock_doc();
    d[c.key] = c.value;
    EXPECT_EQ(code_of([&] { interlock(d); }), c.want) << c.key << " " << c.value.dump();
  }
}

class RoutingProtectedRead : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    folder_ = core::recovery_store::directory();
  }
  std::string put(std::string_view name, std::string_view text) {
    const std::string path = folder_ + "\\" + std::string(name);
    auto f = core::protected_files::new_protected_file(path);
    f.write(text);
    f.close();
    return path;
  }
  // A JSON object whose text is exactly `size` bytes.
  static std::string object_of(std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }
  std::string folder_;
};

TEST_F(RoutingProtectedRead, NothingCapsAndRepeatedKeys) {
  EXPECT_TRUE(protected_read(folder_ + "\\absent.json").is_null());
  EXPECT_EQ(protected_read(put("ok.json", object_of(MAX_PROTECTED_BYTES)))["a"].get<std::string>().size(),
            MAX_PROTECTED_BYTES - 8);
  EXPECT_EQ(code_of([&] { protected_read(put("big.json", object_of(MAX_PROTECTED_BYTES + 1))); }),
            "invalid_protected_file");
  EXPECT_EQ(code_of([&] { protected_read(put("top.json", "{\"a\":1,\"a\":2}")); }), "invalid_protected_file");
  EXPECT_EQ(code_of([&] { protected_read(put("deep.json", "{\"o\":[{\"k\":1,\"k\":1}]}")); }),
            "invalid_protected_file");
  core::protected_files::create_protected_directory(folder_ + "\\dir.json", testing::kProfileUserSid);
  EXPECT_EQ(code_of([&] { protected_read(folder_ + "\\dir.json"); }), "invalid_protected_file");
  // Malformed JSON is the reader's own error, never a record.
  EXPECT_THROW(protected_read(put("bad.json", "{\"a\":")), std::invalid_argument);
}

TEST_F(RoutingProtectedRead, ALinkOfThatNameFailsTheProtectionCheck) {
  const std::string target = put("real.json", "{}");
  for (const std::string& to : {target, folder_ + "\\missing.json"}) {
    const std::string link = folder_ + "\\link.json";
    (void)platform::files().delete_file(link);
    ASSERT_EQ(platform::sim::files_control::plant_symlink(link, to, false), 0u);
    EXPECT_THROW(protected_read(link), core::PermissionDenied) << to;
  }
}

class RoutingRecoveryTask : public testing::SimTest {};

TEST_F(RoutingRecoveryTask, DocumentStartsTheInstalledProgramForRecovery) {
  const std::string exe = "C:\\Program Files\\Tavrin\\tavrin.exe";
  const std::string root = "C:\\Program Files\\Tavrin";
  const std::string start = "2026-12-28T10:00:00+00:00";
  const std::string xml = task_xml(root, kSid, start, exe);
  const auto doc = core::safe_xml::parse_document(xml);
  const auto exec = doc.root().child("Actions").child("Exec");
  EXPECT_EQ(exec.child("Command").text(), exe);
  EXPECT_EQ(exec.child("Arguments").text(), "--routing-recovery");
  EXPECT_EQ(exec.child("WorkingDirectory").text(), root);
  EXPECT_TRUE(task_matches(xml, root, kSid, start, exe));

  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = xml;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string command = "<Command>" + exe + "</Command>";
  const std::string exec_text = "<Exec>" + command +
                                "<Arguments>--routing-recovery</Arguments><WorkingDirectory>" + root +
                                "</WorkingDirectory></Exec>";
  struct Case {
    std::string doc;
    bool want;
    const char* what;
  };
  const std::vector<Case> cases = {
      {with(command, "<Command>  c:\\program files\\TAVRIN\\Tavrin.EXE\n</Command>"), true, "case and space"},
      {with(command, "<Command>C:\\Program Files\\Tavrin\\other.exe</Command>"), false, "other program"},
      {with("--routing-recovery", "--routing-recovery --x"), false, "other arguments"},
      {with("--routing-recovery", " --routing-recovery"), false, "arguments with space"},
      {with("<Arguments>--routing-recovery</Arguments>", ""), false, "no arguments"},
      {with(exec_text, exec_text + exec_text), false, "two Exec actions"},
      {"<!DOCTYPE Task>" + xml, false, "document type"},
      {with("</Task>", "<!--" + std::string(MAX_TASK_XML, ' ') + "--></Task>"), false, "over the cap"},
      {with("<RunLevel>HighestAvailable</RunLevel>", "<RunLevel>LeastPrivilege</RunLevel>"), false,
       "another run level"},
      {with("<WorkingDirectory>" + root, "<WorkingDirectory>C:\\Users"), false, "another folder"},
      {"not xml", false, "not a document"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_matches(c.doc, root, kSid, start, exe), c.want) << c.what;
  EXPECT_FALSE(task_matches(xml, root, "S-1-5-21-1-22-333-1002", start, exe));
}

class RoutingInstallationLock : public testing::SimTest {
 protected:
  void TearDown() override {
    other_.reset();
    SimTest::TearDown();
  }
  // Another process on the same machine.
  platform::KernelObjects& other() {
    if (!other_) other_ = platform::sim::make_platform({sim().root()});
    return *other_->kernel_objects;
  }
  static platform::SecurityDescriptor sd(std::string_view sddl) {
    auto parsed = platform::sddl_to_security_descriptor(std::string(sddl));
    EXPECT_TRUE(parsed.ok()) << sddl;
    return parsed.value;
  }
  const std::string name_{INSTALLATION_LOCK};
  std::unique_ptr<platform::Platform> other_;
};

TEST_F(RoutingInstallationLock, MadeWithItsDescriptorHeldAndLetGo) {
  {
    InstallationLock held = installation_lock();
    auto probe = platform::kernel_objects().open_mutex(platform::kobj::read_control, name_);
    ASSERT_TRUE(probe.ok()) << probe.error;
    auto desc = platform::kernel_objects().get_security_info(probe.value, platform::security_info::owner |
                                                                              platform::security_info::group |
                                                                              platform::security_info::dacl);
    ASSERT_TRUE(desc.ok());
    platform::SecurityDescriptor expected = sd(SDDL);
    for (auto& ace : expected.dacl)
      ace.mask = platform::map_generic_mask(ace.mask, platform::mutant_generic_mapping);
    EXPECT_EQ(desc.value.owner, expected.owner);
    EXPECT_EQ(desc.value.group, expected.group);
    EXPECT_EQ(desc.value.dacl, expected.dacl);
    auto theirs = other().create_mutex(nullptr, false, name_);
    ASSERT_TRUE(theirs.existed());
    EXPECT_EQ(other().wait_for_single_object(theirs.handle, 0).result, platform::kobj::wait_timeout);
  }
  // Let go on leaving: another process takes it, and this one then waits in vain.
  auto theirs = other().create_mutex(nullptr, false, name_);
  ASSERT_EQ(other().wait_for_single_object(theirs.handle, 0).result, platform::kobj::wait_object_0);
  EXPECT_EQ(code_of([] { installation_lock(); }), "installation_busy");
  ASSERT_EQ(other().release_mutex(theirs.handle), platform::err::success);
  EXPECT_EQ(code_of([] { installation_lock(); }), "ok");
}

TEST_F(RoutingInstallationLock, AnAbandonedLockIsTaken) {
  platform::KernelHandle kept;
  std::thread([&] {
    platform::SecurityDescriptor lock = sd(SDDL);
    auto created = other().create_mutex(&lock, false, name_);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(other().wait_for_single_object(created.handle, 0).result, platform::kobj::wait_object_0);
    kept = std::move(created.handle);
  }).join();
  EXPECT_EQ(code_of([] { installation_lock(); }), "ok");
}

TEST_F(RoutingInstallationLock, APlantedLockIsNeverUsed) {
  // Everyone may use it; the user owns it.
  for (const std::string& sddl : {std::string("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;WD)"),
                                  "O:" + testing::kProfileUserSid + "G:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)"}) {
    platform::SecurityDescriptor planted = sd(sddl);
    auto object = platform::kernel_objects().create_mutex(&planted, false, name_);
    ASSERT_TRUE(object.ok()) << sddl << ": " << object.error;
    EXPECT_EQ(code_of([] { installation_lock(); }), "untrusted_installation_lock") << sddl;
  }
}

class RoutingInstalledIdentity : public testing::SimTest {
 protected:
  static constexpr const char* kRoot = "C:\\Program Files\\Tavrin";
  static constexpr const char* kExe = "C:\\Program Files\\Tavrin\\tavrin.exe";
  void SetUp() override {
    testing::SimTest::SetUp();
    core::paths::override_frozen_for_testing(true);
    core::protected_files::create_protected_directory(kRoot, testing::kProfileUserSid);
    auto f = core::protected_files::new_protected_file(kExe);
    f.write("MZ the installed program");
    f.close();
    platform::sim::set_module_file_name(sim().root(), kExe);
    platform::sim::set_signature(sim().root(), kExe, platform::sim::SignatureStatus::valid, kThumb);
  }
  void TearDown() override {
    core::paths::override_frozen_for_testing(std::nullopt);
    testing::SimTest::TearDown();
  }
  // The manifest the installation steps leave for the running image.
  void prepare(const std::string& sha = "") {
    NativePlatform native;
    const std::string folder = native.ensure_directories();
    Json m = Json{{"schema", 1},
                  {"kind", "normal"},
                  {"owner_sid", testing::kProfileUserSid},
                  {"install_id", std::string(32, 'e')},
                  {"exe_sha256", sha.empty() ? core::protected_files::file_hash(kExe) : sha},
                  {"signature_status", "Valid"},
                  {"signer_thumbprint", kThumb},
                  {"task_start", "2026-12-28T10:00:00+00:00"}};
    core::recovery_store::atomic_protected_json(folder + "\\" + std::string(MANIFEST), m);
  }
  static std::string runtime_code() {
    return code_of([] {
      NativePlatform native;
      validate_runtime(native);
    });
  }
  const std::string kThumb = std::string(40, 'C');
};

TEST_F(RoutingInstalledIdentity, TheSignedInstalledImageWithItsManifest) {
  EXPECT_EQ(runtime_code(), "normal_installation_requires_preparation");  // no manifest yet
  prepare(std::string(64, '0'));                                          // an earlier image's
  EXPECT_EQ(runtime_code(), "normal_installation_requires_preparation");
  prepare();
  NativePlatform native;
  const Json identity = validate_runtime(native);
  EXPECT_EQ(identity["kind"], "normal");
  EXPECT_EQ(identity["root"], kRoot);
  EXPECT_EQ(identity["executable"], kExe);
  EXPECT_EQ(identity["manifest"]["signer_thumbprint"], kThumb);

  platform::sim::set_signature(sim().root(), kExe, platform::sim::SignatureStatus::not_signed);
  EXPECT_EQ(runtime_code(), "signed_normal_install_required");
  platform::sim::set_signature(sim().root(), kExe, platform::sim::SignatureStatus::hash_mismatch, kThumb);
  EXPECT_EQ(runtime_code(), "signed_normal_install_required");
  platform::sim::set_module_file_name(sim().root(), "C:\\Tools\\tavrin.exe");
  EXPECT_EQ(runtime_code(), "normal_protected_install_required");
  platform::sim::set_elevated(sim().root(), false);
  EXPECT_EQ(runtime_code(), "administrator_required");
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(runtime_code(), "protected_helper_required");
}

TEST_F(RoutingInstalledIdentity, AdmissionStopsWhileTheInterlockExists) {
  NativePlatform native;
  native.ensure_directories();
  EXPECT_NO_THROW(assert_admission(native));
  // Latched by another user's installer: the interlock is the machine's.
  Json latch = Json{{"schema", 1},
                    {"owner_sid", "S-1-5-21-1-22-333-1002"},
                    {"image_sha256", std::string(64, 'f')},
                    {"nonce", std::string(32, '1')},
                    {"owner_pid", 4242},
                    {"owner_created", "133500000000000000"}};
  core::recovery_store::atomic_protected_json("C:\\Program Files\\Tavrin Recovery\\" + std::string(INTERLOCK),
                                              latch);
  EXPECT_EQ(code_of([&] { assert_admission(native); }), "routing_installation_in_maintenance");
}

}  // namespace
}  // namespace tavrin::net::routing
