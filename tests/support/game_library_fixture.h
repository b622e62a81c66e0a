// A simulated PC with an unloaded game library: each test starts with the
// library's default path and nothing loaded, and leaves it so. With helpers
// for the library file and the files set aside beside it. Header only, for
// the test programs that link the game library.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "game/game_library.h"
#include "process/process_control.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing {

class GameLibrarySimTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    process::process_control::invalidate_protection_cache();
    game::game_library::set_store_path(std::nullopt);
  }
  void TearDown() override {
    game::game_library::set_store_path(std::nullopt);
    process::process_control::invalidate_protection_cache();
    SimTest::TearDown();
  }

  static std::string library_path() { return game::game_library::store_path(); }

  // Lays down the library file byte for byte (its folder made when missing).
  static void put_library(std::string_view text) {
    core::safe_write::write_bytes(library_path(), text, core::safe_write::Fsync::off, true);
  }
  static void put_library_json(const core::Json& doc) { put_library(std::string_view(doc.dump())); }

  // The library file as stored, or none.
  static std::optional<std::string> library_text() { return text_of(library_path()); }

  // The library file parsed, or null when it is missing or unreadable.
  static core::Json library_file() {
    const std::optional<std::string> text = library_text();
    core::Json doc;
    if (!text || !core::parse_json(*text, doc).ok) return nullptr;
    return doc;
  }

  // The paths of the files set aside beside the library, in name order.
  static std::vector<std::string> set_aside_files() {
    const std::string folder = platform::winpath::parent(library_path());
    const std::string prefix = platform::winpath::filename(library_path()) + ".unreadable-";
    std::vector<std::string> out;
    const std::filesystem::path host(platform::sim::files_control::host_path(folder));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(host, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(platform::winpath::join(folder, name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace tavrin::testing
