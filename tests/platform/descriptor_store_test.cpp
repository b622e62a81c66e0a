// The sim keeps each distinct security descriptor once, in a write-once store
// of the sim root, and an entry's metadata names it. These cases show that
// entries written in the older form (the descriptor inline) still read as they
// were, and that a store text that is gone or no longer the one its name
// stands for makes the descriptor unreadable and granting nothing, never another descriptor.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin {
namespace {

using namespace platform;
namespace ctl = platform::sim::files_control;
using testing::in_other_process;

constexpr const char* kMetaAttr = "user.tavrin.meta";

class DescriptorStoreTest : public testing::SimTest {
 protected:
  Files& fs() { return platform::files(); }

  std::string meta_of(const std::string& path) {
    const std::string host = ctl::host_path(path);
    char buf[65536];
    ssize_t n = ::getxattr(host.c_str(), kMetaAttr, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST_F(DescriptorStoreTest, EntriesWrittenWithTheDescriptorInlineStillRead) {
  ASSERT_EQ(fs().create_directory("C:\\Older", nullptr), err::success);
  auto h = fs().create_file("C:\\Older\\record.json", file_access::generic_write, file_share::read, nullptr,
                            disposition::create_new, file_attr::normal);
  ASSERT_TRUE(h.ok());
  h.value.close();
  nlohmann::json sd = {
      {"o", "S-1-5-18"},
      {"g", "S-1-5-18"},
      {"dp", true},
      {"dn", false},
      {"d", nlohmann::json::array({nlohmann::json::array({0, 0, 2032127, "S-1-5-32-544", "", ""})})},
      {"sp", false},
      {"sn", false},
      {"s", nlohmann::json::array()},
      {"c", 4}};
  const std::string older =
      nlohmann::json({{"attrs", file_attr::hidden}, {"creation", 133000000000000000ull}, {"sd", sd}}).dump();
  const std::string host = ctl::host_path("C:\\Older\\record.json");
  ASSERT_EQ(::setxattr(host.c_str(), kMetaAttr, older.data(), older.size(), 0), 0);

  auto attrs = fs().get_file_attributes("C:\\Older\\record.json");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs.value.attributes, file_attr::hidden);
  EXPECT_EQ(attrs.value.creation_time, 133000000000000000ull);
  auto got = fs().get_file_security("C:\\Older\\record.json", security_info::owner | security_info::dacl);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.value.owner, "S-1-5-18");
  ASSERT_EQ(got.value.dacl.size(), 1u);
  EXPECT_EQ(got.value.dacl[0].sid, "S-1-5-32-544");

  // Written again, it keeps the same descriptor.
  ASSERT_EQ(fs().set_file_attributes("C:\\Older\\record.json", file_attr::normal), err::success);
  auto again = fs().get_file_security("C:\\Older\\record.json", security_info::owner | security_info::dacl);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value, got.value);
}

TEST_F(DescriptorStoreTest, AStoreTextThatIsGoneOrChangedLeavesTheDescriptorUnreadable) {
  struct Case {
    const char* name;
    bool remove;  // else the text is replaced by another descriptor's
  };
  const Case cases[] = {{"gone", true}, {"changed", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A descriptor no one has used before, made by another process, so this
    // process reads it from the store.
    const std::string sid = "S-1-5-21-1-2-3-" + std::to_string(::getpid()) + std::to_string(++n);
    const std::string path = "C:\\Stored" + std::to_string(n);
    in_other_process([&] {
      auto sd =
          sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + ")");
      if (!sd.ok()) return false;
      SecurityAttributes sa;
      sa.descriptor = sd.value;
      return platform::files().create_directory(path, &sa) == err::success;
    });
    auto meta = nlohmann::json::parse(meta_of(path), nullptr, false);
    ASSERT_TRUE(meta.is_object() && meta.contains("r")) << meta_of(path);
    const std::string text = sim().root() + "/descriptors/" + meta["r"].get<std::string>();
    if (c.remove) {
      ASSERT_EQ(::unlink(text.c_str()), 0);
    } else {
      std::ifstream in(text);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_NE(body.find(sid), std::string::npos);
      body.replace(body.find(sid), sid.size(), "S-1-5-32-544");
      std::ofstream(text) << body;
    }
    auto got = fs().get_file_security(path, security_info::owner | security_info::dacl);
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.error, err::access_denied);
    // Nothing is granted by it meanwhile (not what the folder would inherit).
    EXPECT_EQ(fs().create_directory(path + "\\Inside", nullptr), err::access_denied);
    // The entry itself is still there.
    auto attrs = fs().get_file_attributes(path);
    ASSERT_TRUE(attrs.ok());
    EXPECT_EQ(attrs.value.attributes, file_attr::directory);
  }
}

}  // namespace
}  // namespace tavrin
