// The settings records: where each process keeps them, the bounded and
// link-refusing read, and the write form each store chooses.
#include "core/record_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/admin_state.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/admin_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace rs = core::record_store;
namespace as = core::admin_state;
using core::Json;
using testing::put;
using testing::put_admin;
using testing::text_of;

// The same file name is used in the administrator folder and in the data folder; only the folder
// tells the two records apart.
constexpr std::string_view kName = "ui_preferences.json";

class RecordStoreTest : public testing::SimTest {
 protected:
  Files& fs() { return platform::files(); }
  std::string data_path() { return winpath::join(core::paths::data_dir(), kName); }
  // Reopens the simulation after the change so that later calls run without elevation. No helper
  // leads back, so elevated steps must come first in a test. A failing ASSERT leaves just this
  // function, not the test that called it.
  void unelevated() {
    ASSERT_TRUE(sim::set_elevated(sim().root(), false));
    sim().reopen();
  }
  // A JSON text of exactly `size` bytes.
  static std::string padded(std::size_t size) {
    // The opening takes 9 bytes and the closing 2, so a size of 2048 gets 2037 fill characters. A
    // size below 11 would wrap around in the unsigned subtraction.
    std::string text = R"({"pad": ")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  }
};

TEST_F(RecordStoreTest, ElevatedTheRecordLivesInTheAdministratorOnlyFolder) {
  rs::Store store(kName, 2048);
  // A record that does not exist is an empty result and not an error.
  EXPECT_EQ(rs::read(store), std::nullopt);
  rs::write(store, Json{{"theme", "day"}, {"schema", 1}});

  const rs::Place place = rs::place(store);
  EXPECT_TRUE(place.elevated);
  EXPECT_EQ(place.path, as::file_path(kName));
  // One line with sorted keys, whatever form the store asks of the data folder.
  EXPECT_EQ(text_of(place.path), R"({"schema": 1, "theme": "day"})");
  // An elevated write must leave no copy in the data folder.
  EXPECT_EQ(text_of(data_path()), std::nullopt);
  std::optional<rs::Record> back = rs::read(store);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, R"({"schema": 1, "theme": "day"})");
  EXPECT_EQ(back->path, place.path);
}

TEST_F(RecordStoreTest, UnelevatedTheRecordLivesInTheDataFolderInTheStoresForm) {
  unelevated();
  rs::Store store(kName, 2048);
  store.json.indent = 2;
  EXPECT_EQ(rs::read(store), std::nullopt);
  rs::write(store, Json{{"schema", 1}, {"mode", "sentinel"}});

  const rs::Place place = rs::place(store);
  EXPECT_FALSE(place.elevated);
  EXPECT_EQ(place.path, data_path());
  std::optional<std::string> text = text_of(data_path());
  ASSERT_TRUE(text);
  // Compares parsed values so that the order of keys does not matter here; the next line checks
  // the indentation, which parsing would hide.
  EXPECT_EQ(Json::parse(*text), Json::parse(R"({"schema": 1, "mode": "sentinel"})"));
  EXPECT_NE(text->find("\n  \"schema\": 1"), std::string::npos) << *text;
  std::optional<rs::Record> back = rs::read(store);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, *text);
  EXPECT_EQ(back->path, data_path());
}

TEST_F(RecordStoreTest, AReadTakesTheLimitAndRefusesOneByteMore) {
  struct Case {
    const char* what;
    bool elevated;
    std::optional<std::size_t> data_folder_limit;
    std::size_t size;
    bool read;
  };
  // The third column is the data folder's own limit; when it is empty, the store's 2048 applies
  // there too. The elevated rows come first because the switch to unelevated cannot be undone
  // within the test.
  const Case cases[] = {
      {"elevated, at the limit", true, std::nullopt, 2048, true},
      {"elevated, one byte over", true, std::nullopt, 2049, false},
      {"elevated, the data folder's cap does not apply", true, 8192, 2049, false},
      {"data folder, at the limit", false, std::nullopt, 2048, true},
      {"data folder, one byte over", false, std::nullopt, 2049, false},
      {"data folder, its own cap", false, 8192, 8192, true},
      {"data folder, over its own cap", false, 8192, 8193, false},
  };
  bool elevated = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Switches once, at the first unelevated row; the flag keeps later rows from reopening the
    // simulation again.
    if (elevated && !c.elevated) {
      unelevated();
      elevated = false;
    }
    rs::Store store(kName, 2048);
    store.data_folder_limit = c.data_folder_limit;
    // The record goes where the read will look for it, and each row overwrites the one before.
    if (c.elevated)
      put_admin(kName, padded(c.size));
    else
      put(data_path(), padded(c.size));
    if (c.read) {
      std::optional<rs::Record> r = rs::read(store);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text.size(), c.size);
    } else {
      EXPECT_ANY_THROW(rs::read(store));
    }
  }
}

TEST_F(RecordStoreTest, ADataFolderRecordThatIsNoPlainUtf8FileIsRefused) {
  unelevated();
  rs::Store store(kName, 2048);
  // The byte FF cannot occur in UTF-8, while the text around it is ordinary JSON, so the encoding
  // is the one thing wrong.
  put(data_path(), "{\"theme\": \"\xFF\"}");
  try {
    rs::read(store);
    ADD_FAILURE() << "a text that is not UTF-8 was read";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the store is not valid UTF-8");
  }
  // A link in its place is refused, never followed.
  ASSERT_EQ(fs().delete_file(data_path()), err::success);
  const std::string elsewhere = winpath::join(core::paths::data_dir(), "elsewhere.json");
  // The target holds a good record, so following the link would succeed and the missing exception
  // would give it away.
  put(elsewhere, R"({"theme": "day"})");
  ASSERT_EQ(sim::files_control::plant_symlink(data_path(), elsewhere, false), err::success);
  EXPECT_ANY_THROW(rs::read(store));
}

// A read keeps what it found; the next read answers it again only while that
// very file stands unchanged, so a record another process wrote, one changed in
// place, one that appeared or one swapped for a link is read afresh.
TEST_F(RecordStoreTest, AKeptRecordNeverHidesAChange) {
  // Elevated comes first because unelevated() works one way; a fresh store in each round starts
  // with nothing written.
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "data folder");
    if (!elevated) unelevated();
    rs::Store store(kName, 2048);
    EXPECT_EQ(rs::read(store), std::nullopt);
    // Writing as another process keeps this one from learning of the change through its own write,
    // so the next read has to notice it from the file.
    testing::in_other_process([&] {
      rs::write(store, Json{{"schema", 1}, {"theme", "day"}});
      return true;
    });
    std::optional<rs::Record> first = rs::read(store);
    ASSERT_TRUE(first) << "a record another process made after a read that found none";
    EXPECT_EQ(Json::parse(first->text)["theme"], "day");
    EXPECT_EQ(rs::read(store)->text, first->text);

    testing::in_other_process([&] {
      // Both words have three letters, so the size cannot reveal the change.
      rs::write(store, Json{{"schema", 1}, {"theme", "sun"}});  // the same size
      return true;
    });
    EXPECT_EQ(Json::parse(rs::read(store)->text)["theme"], "sun");

    // Rewritten in place, not replaced: the same file with another write time.
    const std::string path = rs::place(store).path;
    std::string text = *text_of(path);
    // Again three letters for three, leaving size and path as they were.
    text.replace(text.find("sun"), 3, "sea");
    if (elevated) {
      // Truncating the existing file keeps the file itself and its descriptor, where a replacing
      // write would put a new file in its place.
      auto h = fs().create_file(path, file_access::generic_write, file_share::read, nullptr,
                                disposition::truncate_existing, 0);
      ASSERT_TRUE(h.ok()) << h.error;
      ASSERT_TRUE(fs().write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size())).ok());
    } else {
      put(path, text);
    }
    EXPECT_EQ(Json::parse(rs::read(store)->text)["theme"], "sea");

    // A link in its place is refused, never answered from what was kept.
    ASSERT_EQ(fs().delete_file(path), err::success);
    const std::string elsewhere = winpath::join(winpath::parent(path), "elsewhere.json");
    put(elsewhere, text);
    ASSERT_EQ(sim::files_control::plant_symlink(path, elsewhere, false), err::success);
    EXPECT_ANY_THROW(rs::read(store));
    // With the link gone the name is free, and the read must report that nothing is there rather
    // than return the record it had kept.
    ASSERT_EQ(fs().delete_file(path), err::success);
    EXPECT_EQ(rs::read(store), std::nullopt);
  }
}

}  // namespace
}  // namespace tavrin
