// The game library file: the input is the bytes of game_library.json on the
// simulated PC, loaded, listed, one launch recorded and saved. Nothing raises;
// an unusable file is set aside byte for byte and never written over; public
// entries never carry the stored-only fields; and a saved library loads back
// to the same listing.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "fuzz_support.h"
#include "game/game_library.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace core = tavrin::core;
namespace gl = tavrin::game::game_library;
namespace fc = tavrin::platform::sim::files_control;
using core::Json;
using tavrin::fuzz::check;

namespace {

// The files set aside beside the library, read and removed.
std::vector<std::string> take_library_set_aside() {
  std::vector<std::string> out;
  // The data folder, on the simulated PC and on the host, the same for every input.
  static const std::string folder = core::paths::data_dir();
  static const std::filesystem::path host = fc::host_path(folder);
  for (const auto& entry : std::filesystem::directory_iterator(host)) {
    const std::string name = entry.path().filename().string();
    // Matching at position 0 passes over the library file itself and whatever else lies in the
    // folder; only names that start with the store's name plus ".unreadable-" are taken.
    if (name.rfind(std::string(gl::STORE_FILENAME) + ".unreadable-", 0) != 0) continue;
    // A file that can't be read still adds an element, so the caller's count of set-aside files
    // stays true. The text has to be read before the remove below.
    out.push_back(
        tavrin::testing::text_of(tavrin::platform::winpath::join(folder, name)).value_or("<unreadable>"));
    std::filesystem::remove(entry.path());
  }
  return out;
}

// One string for a whole listing, so comparing two of them compares the number of entries, their
// order and every field at once.
std::string listing_text(const std::vector<Json>& entries) {
  Json all = Json::array();
  for (const Json& e : entries) all.push_back(e);
  return all.dump();
}

void check_public(const std::vector<Json>& entries, const std::string& bytes) {
  for (const Json& e : entries) {
    // The exact size also catches a field added or dropped under a name the loop below does not
    // list, so a change to the public fields has to change this number.
    check(e.is_object() && e.size() == 13, "a public entry has its thirteen fields", bytes);
    for (const char* stored_only : {"exe_key", "manually_added", "evidence", "target_fps_updated_at"})
      check(!e.contains(stored_only), "a public entry never carries a stored-only field", bytes);
    check(e["learning"].is_object() && e["learning"]["state"].is_string(), "every entry has a learning state",
          bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The static runs the install once, on the first input, and before the store path or data folder
  // is asked for below.
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  const std::string path = gl::set_store_path(std::nullopt);
  // Clears leftovers first, so that the count of one checked after the reload can only come from
  // this input.
  take_library_set_aside();
  tavrin::fuzz::rewrite(path, bytes);

  try {
    const gl::LibraryStoreStatus status = gl::reload();
    const std::vector<std::string> aside = take_library_set_aside();
    if (status.state == gl::LoadState::unusable) {
      check(!status.ok && status.games == 0, "an unusable file leaves an empty library", bytes);
      if (status.sidelined_to) {
        check(aside.size() == 1 && aside[0] == bytes, "an unusable file is set aside byte for byte", bytes);
        check(!tavrin::testing::exists(path), "nothing is left under the library's name", bytes);
      } else {
        check(tavrin::testing::text_of(path) == bytes, "a file that could not be set aside stays", bytes);
      }
    } else {
      check(aside.empty(), "a usable file is not set aside", bytes);
      check(tavrin::testing::text_of(path) == bytes, "loading writes nothing", bytes);
    }

    check_public(gl::library(true), bytes);
    // Only the entries' shape is checked with these limits passed in, not which reason an entry
    // ends up showing.
    const Json machine = {{"collection_limit", "user_opted_out"}, {"frame_limit", "not_elevated"}};
    check_public(gl::library(false, machine, Json{{"fuzz", {{"frame_limit", "kernel_anticheat"}}}}), bytes);

    gl::record_launch("Fuzz Game", "C:\\Games\\Fuzz\\fuzz.exe", 7);
    // An unusable file still in place must survive the launch unchanged. One that was set aside
    // has freed the name, so there, as after a usable load, the save must succeed.
    if (status.state == gl::LoadState::unusable && !status.sidelined_to) {
      check(tavrin::testing::text_of(path) == bytes, "an unusable file is never written over", bytes);
    } else {
      check(gl::store_status().write_ok == true, "the save lands", bytes);
      // Listed before the second reload, to hold what memory had when the save was made. From here
      // failures print the saved text, since that is what gets loaded.
      const std::vector<Json> listed = gl::library(true);
      check_public(listed, bytes);
      const std::string written = tavrin::testing::text_of(path).value_or("");
      const gl::LibraryStoreStatus again = gl::reload();
      check(again.state == gl::LoadState::loaded, "what a save writes loads cleanly", written);
      check(listing_text(gl::library(true)) == listing_text(listed),
            "a saved library loads back to the same listing", written);
    }
  } catch (const std::exception& e) {
    // A failed check aborts rather than throws, so only exceptions from the calls themselves
    // arrive here.
    check(false, "the library raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}
