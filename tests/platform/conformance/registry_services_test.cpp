// Conformance of the registry and the service manager: what holds on every
// Windows PC for any user, whatever the backend. Scratch keys live below
// HKCU\Software\TavrinConformance and are removed again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

#define NEED(facility) \
  if (!current().facility) GTEST_SKIP() << #facility " is not built on this backend yet"

class RegistryConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (current().registry && current().random) base_ = "Software\\TavrinConformance\\" + random().hex(8);
  }
  void TearDown() override {
    if (!base_.empty()) remove_tree(base_);
    if (current().registry)
      (void)registry().delete_key(reg::hkcu, "Software\\TavrinConformance",
                                  0);  // set-up step; the case checks what matters
    testing::PlatformTest::TearDown();
  }
  // Deletes `path` below HKCU with everything under it (RegDeleteKeyExW takes leaves only).
  void remove_tree(const std::string& path) {
    auto k = registry().open_key(reg::hkcu, path, reg::key_read);
    if (!k.ok()) return;
    std::vector<std::string> subs;
    for (std::uint32_t i = 0;; ++i) {
      auto s = registry().enum_key(k.value, i);
      if (!s.ok()) break;
      subs.push_back(s.value);
    }
    (void)k.value.close();  // set-up step; the case checks what matters
    for (const auto& s : subs) remove_tree(path + "\\" + s);
    (void)registry().delete_key(reg::hkcu, path, 0);  // set-up step; the case checks what matters
  }
  std::string base_;
};

TEST_F(RegistryConformance, VersionKeysAreStrings) {
  NEED(registry);
  auto build = reg::read_value(registry(), reg::hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               "CurrentBuildNumber");
  ASSERT_TRUE(build.ok()) << build.error;
  EXPECT_EQ(build.value.type, reg::type_sz);
  std::string text = reg::decode_sz(build.value.data);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_EQ(registry().open_key(reg::hklm, "SOFTWARE\\TavrinNoSuchVendor\\X", reg::key_read).error,
            err::file_not_found);
}

TEST_F(RegistryConformance, ValuesKeepTypeAndBytes) {
  NEED(registry);
  NEED(random);
  auto created = registry().create_key(reg::hkcu, base_, reg::option_non_volatile, reg::key_all_access);
  ASSERT_TRUE(created.ok()) << created.error;
  EXPECT_EQ(created.value.disposition, reg::created_new_key);
  RegKey& k = created.value.key;
  const std::vector<RegValue> values = {
      reg::sz_value("caf\xC3\xA9"),
      reg::expand_sz_value("%SystemRoot%\\x"),
      reg::binary_value({0, 1, 0xff}),
      reg::dword_value(0xFFFFFFFEu),
      reg::qword_value(1ull << 40),
      reg::multi_sz_value({"a", "bc"}),
      {reg::type_none, {}},
      {reg::type_dword_big_endian, reg::dword_big_endian_bytes(7)},
  };
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(registry().set_value(k, "v" + std::to_string(i), values[i].type, values[i].data), err::success)
        << i;
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = registry().query_value(k, "V" + std::to_string(i));  // names ignore case
    ASSERT_TRUE(v.ok()) << i;
    EXPECT_EQ(v.value, values[i]) << i;
  }
  EXPECT_EQ(registry().query_value(k, "missing").error, err::file_not_found);
  EXPECT_EQ(registry().delete_value(k, "missing"), err::file_not_found);
  auto info = registry().query_info_key(k);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.values, values.size());
  EXPECT_EQ(info.value.subkeys, 0u);

  auto ro = registry().open_key(reg::hkcu, base_, reg::key_read);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(registry().set_value(ro.value, "x", reg::type_dword, reg::dword_bytes(1)), err::access_denied);
  auto again = registry().create_key(reg::hkcu, base_, reg::option_non_volatile, reg::key_read);
  EXPECT_EQ(again.value.disposition, reg::opened_existing_key);
}

TEST_F(RegistryConformance, KeysSubkeysAndDeletion) {
  NEED(registry);
  NEED(random);
  for (const char* sub : {"b", "A", "c"})
    ASSERT_TRUE(registry().create_key(reg::hkcu, base_ + "\\" + sub, 0, reg::key_read).ok());
  auto k = registry().open_key(reg::hkcu, base_, reg::key_read);
  ASSERT_TRUE(k.ok());
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    auto s = registry().enum_key(k.value, i);
    if (!s.ok()) {
      EXPECT_EQ(s.error, err::no_more_items);
      break;
    }
    names.push_back(s.value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
  // A key with subkeys cannot be deleted; a deleted key answers 1018 through an old handle.
  EXPECT_EQ(registry().delete_key(reg::hkcu, base_, 0), err::access_denied);
  auto c = registry().open_key(reg::hkcu, base_ + "\\c", reg::key_read);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(registry().delete_key(reg::hkcu, base_ + "\\c", 0), err::success);
  EXPECT_EQ(registry().query_value(c.value, "x").error, err::key_deleted);
  EXPECT_EQ(registry().delete_key(reg::hkcu, base_ + "\\c", 0), err::file_not_found);
}

TEST_F(RegistryConformance, VolatileKeysHoldOnlyVolatileChildren) {
  NEED(registry);
  NEED(random);
  auto v = registry().create_key(reg::hkcu, base_ + "\\Volatile", reg::option_volatile, reg::key_all_access);
  ASSERT_TRUE(v.ok()) << v.error;
  EXPECT_EQ(registry().create_key(v.value.key, "Lasting", reg::option_non_volatile, reg::key_read).error,
            err::child_must_be_volatile);
  EXPECT_TRUE(registry().create_key(v.value.key, "Fleeting", reg::option_volatile, reg::key_read).ok());
}

class ServicesConformance : public testing::PlatformTest {};

TEST_F(ServicesConformance, ManagerAndServiceQueries) {
  NEED(services);
  auto m = services().open_sc_manager("", svc::sc_manager_connect);
  ASSERT_TRUE(m.ok()) << m.error;
  EXPECT_EQ(services().open_service(m.value, "TavrinNoSuchService", svc::service_query_status).error,
            err::service_does_not_exist);
  auto s = services().open_service(m.value, "rpcss", svc::service_query_status | svc::service_query_config);
  ASSERT_TRUE(s.ok()) << s.error;
  auto st = services().query_service_status(s.value);
  ASSERT_TRUE(st.ok());
  EXPECT_GE(st.value.current_state, svc::stopped);
  EXPECT_LE(st.value.current_state, svc::paused);
  auto cfg = services().query_service_config(s.value);
  ASSERT_TRUE(cfg.ok());
  EXPECT_LE(cfg.value.start_type, svc::disabled);
  // A handle without the right is refused.
  auto status_only = services().open_service(m.value, "RpcSs", svc::service_query_status);
  ASSERT_TRUE(status_only.ok());
  EXPECT_EQ(services().query_service_config(status_only.value).error, err::access_denied);
}

TEST_F(ServicesConformance, EnumerationIsSortedAndRightsAreChecked) {
  NEED(services);
  auto connect_only = services().open_sc_manager("", svc::sc_manager_connect);
  ASSERT_TRUE(connect_only.ok());
  EXPECT_EQ(services().enum_services_status(connect_only.value, svc::type_win32, svc::state_all).error,
            err::access_denied);
  auto m = services().open_sc_manager("", svc::sc_manager_connect | svc::sc_manager_enumerate_service);
  ASSERT_TRUE(m.ok()) << m.error;
  auto all = services().enum_services_status(m.value, svc::type_win32, svc::state_all);
  ASSERT_TRUE(all.ok()) << all.error;
  ASSERT_FALSE(all.value.empty());
  bool rpcss = false;
  for (size_t i = 0; i < all.value.size(); ++i) {
    const ServiceEntry& e = all.value[i];
    if (i) {
      EXPECT_LE(winpath::fold(all.value[i - 1].service_name), winpath::fold(e.service_name));
    }
    EXPECT_TRUE(e.status.service_type & svc::type_win32) << e.service_name;
    if (winpath::iequals(e.service_name, "RpcSs")) rpcss = true;
  }
  EXPECT_TRUE(rpcss);
  auto active = services().enum_services_status(m.value, svc::type_win32, svc::state_active);
  ASSERT_TRUE(active.ok());
  for (const auto& e : active.value) EXPECT_NE(e.status.current_state, svc::stopped) << e.service_name;

  // Starting, stopping and reconfiguring need their own rights.
  auto s = services().open_service(m.value, "RpcSs", svc::service_query_status);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(services().start_service(s.value), err::access_denied);
  EXPECT_EQ(services().control_service(s.value, svc::control_stop).error, err::access_denied);
  EXPECT_EQ(services().change_service_config(s.value, svc::no_change, svc::disabled, svc::no_change),
            err::access_denied);
  EXPECT_EQ(services().open_service(s.value, "RpcSs", svc::service_query_status).error, err::invalid_handle);
}

// A scratch service: made, secured, marked for deletion and gone, on any
// backend that lets this process create services.
TEST_F(ServicesConformance, CreateSecureAndDeleteAService) {
  NEED(services);
  NEED(random);
  auto m = services().open_sc_manager("", svc::sc_manager_connect | svc::sc_manager_create_service);
  if (m.error == err::access_denied) GTEST_SKIP() << "this process may not create services";
  ASSERT_TRUE(m.ok()) << m.error;
  const std::string name = "TavrinConformance" + random().hex(8);
  ServiceConfig c;
  c.service_type = svc::win32_own_process;
  c.start_type = svc::demand_start;
  c.error_control = svc::error_normal;
  c.binary_path_name = "\"C:\\Tavrin Conformance\\none.exe\" /tunnelservice \"C:\\x y\\t.conf\"";
  c.dependencies = {"Nsi", "TcpIp"};
  c.display_name = "Tavrin Conformance";
  auto made = services().create_service(m.value, name, c, svc::service_all_access);
  ASSERT_TRUE(made.ok()) << made.error;
  EXPECT_EQ(services().create_service(m.value, name, c, svc::service_all_access).error, err::service_exists);
  auto cfg = services().query_service_config(made.value);
  ASSERT_TRUE(cfg.ok()) << cfg.error;
  EXPECT_EQ(cfg.value.binary_path_name, c.binary_path_name);
  EXPECT_EQ(cfg.value.start_type, svc::demand_start);
  EXPECT_EQ(cfg.value.service_type & ~svc::interactive_process, svc::win32_own_process);
  EXPECT_EQ(cfg.value.display_name, "Tavrin Conformance");
  // Wine's manager keeps no dependencies.
  if (!testing::under_wine()) {
    EXPECT_EQ(cfg.value.dependencies, c.dependencies);
  }
  EXPECT_EQ(cfg.value.service_start_name, "LocalSystem");

  auto wanted = sddl_to_security_descriptor("O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(wanted.ok());
  EXPECT_EQ(services().set_service_object_security(made.value, security_info::owner | security_info::dacl,
                                                   wanted.value),
            err::success);
  auto read =
      services().query_service_object_security(made.value, security_info::owner | security_info::dacl);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_TRUE(read.value.dacl_present);
  // Wine's manager knows no service SID information (124, ERROR_INVALID_LEVEL).
  const WinError sid_type = services().change_service_sid_type(made.value, svc::sid_type_unrestricted);
  if (testing::under_wine() && sid_type == 124) {
    EXPECT_EQ(sid_type, 124u);
  } else {
    EXPECT_EQ(sid_type, err::success);
  }

  ASSERT_EQ(services().delete_service(made.value), err::success);
  (void)made.value.close();  // the last handle: the service goes
  EXPECT_EQ(services().open_service(m.value, name, svc::service_query_status).error,
            err::service_does_not_exist);
}

#undef NEED

}  // namespace
}  // namespace tavrin::platform
