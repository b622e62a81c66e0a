// The sim keeps the state documents it read in memory; these cases show that a
// change any other process makes is always seen at the next read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "support/sim_fixture.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace sim = platform::sim;

class StateCacheTest : public testing::SimTest {
 protected:
  bool admin() { return platform::tokens().is_user_an_admin(); }
};

TEST_F(StateCacheTest, AChangeByAnotherSimulatedProcessIsSeenAtTheNextRead) {
  ASSERT_TRUE(admin());
  std::string error;
  auto other = sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->tokens->is_user_an_admin());
  // Toggled many times in a row: documents of nearly one size replaced within
  // one tick of the file times must never be taken for the one read before.
  for (int i = 0; i < 40; ++i) {
    bool want = i % 2 == 1;
    ASSERT_TRUE(sim::set_elevated(sim().root(), want));
    ASSERT_EQ(admin(), want) << "round " << i;
    ASSERT_EQ(other->tokens->is_user_an_admin(), want) << "round " << i;
  }
}

TEST_F(StateCacheTest, AChangeByAnotherHostProcessIsSeenAtTheNextRead) {
  ASSERT_TRUE(admin());
  const std::string root = sim().root();
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    bool ok = sim::set_elevated(root, false);
    char c = ok ? 'y' : 'n';
    (void)!::write(done[1], &c, 1);
    ::_exit(0);
  }
  ::close(done[1]);
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  ::close(done[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(admin());
}

// A document nothing has written yet (the PDH state of a machine nothing
// scripts) is read without its lock once this process has read it; a failure
// another process then sets is still seen at the very next collect, and so is
// its end.
TEST_F(StateCacheTest, ADocumentNeverWrittenStillSeesAnotherProcessWriteIt) {
  auto dir = platform::known_folders().get_system_directory();
  ASSERT_TRUE(dir.ok());
  auto lib = platform::pdh().load_library(platform::winpath::join(dir.value, "pdh.dll"));
  ASSERT_TRUE(lib.ok()) << lib.error;
  platform::PdhLibrary& pdh = *lib.value;
  platform::PdhHandle query = 0, counter = 0;
  ASSERT_EQ(pdh.open_query(query), 0u);
  ASSERT_EQ(pdh.add_english_counter(query, "\\Processor(_Total)\\% Processor Time", 0, counter), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pdh.collect_query_data(query), 0u);
  constexpr platform::PdhStatus kFailure = 0xC0000BBA;
  auto in_child = [&](platform::PdhStatus status) {
    testing::in_other_process([&] {
      sim::pdh_control::fail_collect(status);
      return true;
    });
  };
  in_child(kFailure);
  EXPECT_EQ(pdh.collect_query_data(query), kFailure);
  EXPECT_EQ(pdh.collect_query_data(query), kFailure);
  in_child(0);
  EXPECT_EQ(pdh.collect_query_data(query), 0u);
  EXPECT_EQ(pdh.close_query(query), 0u);
}

TEST_F(StateCacheTest, ASystemFactChangedByAnotherProcessIsSeenAtTheNextCall) {
  const std::string root = sim().root();
  // The facts merged from the profile and the overrides are kept between
  // calls; every change, however soon after the last look, must show.
  for (std::uint64_t round = 1; round <= 40; ++round) {
    const std::uint64_t avail = round * 64 * 1024 * 1024;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sim::set_available_memory(root, avail);
      ::_exit(0);
    }
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    auto m = platform::system().global_memory_status_ex();
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.value.avail_phys, avail) << "round " << round;
  }
}

// A registry read takes no lock while the document this process keeps is the
// one stored; a value another process sets, or a key it removes, is still
// what the very next read answers, through a handle opened before too.
TEST_F(StateCacheTest, ARegistryChangeByAnotherProcessIsSeenAtTheNextRead) {
  namespace reg = platform::reg;
  const std::string path = "SOFTWARE\\Tavrin\\Reads";
  ASSERT_EQ(reg::write_dword(platform::registry(), reg::hklm, path, "V", 0), platform::err::success);
  auto key = platform::registry().open_key(reg::hklm, path, reg::key_read);
  ASSERT_TRUE(key.ok());
  for (std::uint32_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(reg::read_dword(platform::registry(), reg::hklm, path, "V").value, round - 1);
    testing::in_other_process([&] {
      return reg::write_dword(platform::registry(), reg::hklm, path, "V", round) == platform::err::success;
    });
    EXPECT_EQ(reg::read_dword(platform::registry(), reg::hklm, path, "V").value, round);
    auto through_handle = platform::registry().query_value(key.value, "V");
    ASSERT_TRUE(through_handle.ok());
    EXPECT_EQ(reg::decode_dword(through_handle.value.data), round);
  }
  testing::in_other_process(
      [&] { return platform::registry().delete_key(reg::hklm, path, 0) == platform::err::success; });
  EXPECT_EQ(platform::registry().query_value(key.value, "V").error, platform::err::key_deleted);
  EXPECT_EQ(platform::registry().open_key(reg::hklm, path, reg::key_read).error,
            platform::err::file_not_found);
}

// A registry write fills the slot file the lock file does not name and only
// then names it. A writer killed while filling it leaves part of a document
// there; every reader still gets the value it was replacing, and the next
// write goes through.
TEST_F(StateCacheTest, ARegistryWriteCutShortLeavesTheValueItWasReplacing) {
  namespace reg = platform::reg;
  const std::string doc = sim().root() + "/state/registry.json";
  auto read_value = [](platform::Platform& p) -> std::optional<std::uint32_t> {
    auto key = p.registry->open_key(reg::hklm, "SOFTWARE\\Tavrin\\Slots", reg::key_read);
    if (!key.ok()) return std::nullopt;
    auto v = p.registry->query_value(key.value, "V");
    if (!v.ok()) return std::nullopt;
    return reg::decode_dword(v.value.data);
  };
  auto write_value = [](std::uint32_t value) {
    auto key = platform::registry().create_key(reg::hklm, "SOFTWARE\\Tavrin\\Slots", reg::option_non_volatile,
                                               reg::key_write);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(platform::registry().set_value(key.value.key, "V", reg::type_dword, reg::dword_bytes(value)),
              platform::err::success);
  };
  for (std::uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    write_value(round);
    std::ifstream lock(doc + ".lock", std::ios::binary);
    char raw[9] = {};
    lock.read(raw, sizeof raw);
    ASSERT_EQ(lock.gcount(), 9);
    const std::string next = raw[8] == 1 ? doc : doc + ".alt";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << R"({"schema": 1, "hives": {"HKLM": {"id)";

    std::string error;
    auto other = platform::sim::make_platform({sim().root()}, &error);
    ASSERT_TRUE(other) << error;
    EXPECT_EQ(read_value(*other), round);
    EXPECT_EQ(read_value(platform::current()), round);
  }
  write_value(7);
  std::string error;
  auto other = platform::sim::make_platform({sim().root()}, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(read_value(*other), 7u);
}

}  // namespace
}  // namespace tavrin
