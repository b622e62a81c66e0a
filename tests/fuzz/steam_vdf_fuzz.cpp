// Steam's KeyValues files: the first byte picks what the rest is, a document
// for the KeyValues reader, `libraryfolders.vdf` read by the library list on
// the simulated PC, or one app manifest read by the manifest reader. Nothing
// raises; a parsed tree is never deeper than the reader's bound; an accepted
// app id is digits; a kept `installdir` is one plain folder name.
#include <string>

#include <nlohmann/json.hpp>

#include "art/game_art_steam.h"
#include "fuzz_support.h"
#include "tavrin/platform/winpath.h"

namespace ga = tavrin::art::game_art;
namespace wp = tavrin::platform::winpath;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

std::size_t depth_of(const Json& j) {
  std::size_t deepest = 0;
  if (j.is_object())
    for (const auto& [k, v] : j.items()) deepest = std::max(deepest, v.is_object() ? 1 + depth_of(v) : 0);
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0: {
      const ga::VdfParse p = ga::parse_vdf(bytes);
      check(p.doc.has_value() != !p.error.empty(), "a tree or a reason, never both", bytes);
      if (p.doc) check(depth_of(*p.doc) <= ga::VDF_MAX_DEPTH, "nesting within the bound", bytes);
      break;
    }
    case 1: {
      static const std::string root = "C:\\Steam";
      static const bool folders = (tavrin::fuzz::rewrite(root + "\\steamapps\\x", ""), true);
      (void)folders;
      tavrin::fuzz::rewrite(root + "\\steamapps\\libraryfolders.vdf", bytes);
      const std::vector<std::string> libs = ga::steam_libraries(root);
      check(!libs.empty() && libs[0] == root, "the Steam folder first", bytes);
      for (std::size_t i = 0; i < libs.size(); ++i) {
        check(wp::is_absolute(libs[i]), "an absolute library folder", bytes);
        for (std::size_t k = 0; k < i; ++k) check(!wp::iequals(libs[i], libs[k]), "no library twice", bytes);
      }
      break;
    }
    default: {
      const auto [app, why] = ga::read_manifest_text(bytes, "appmanifest_1.acf", "C:\\Steam");
      if (!app) break;
      check(app->appid >= 0 && !app->name.empty(), "an app id and a name", bytes);
      if (!app->installdir.empty()) {
        const std::string& dir = app->installdir;
        check(dir != "." && dir != ".." &&
                  dir.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos,
              "a kept installdir is one plain folder name", bytes);
        check(app->install_path && wp::parent(*app->install_path) == "C:\\Steam\\steamapps\\common",
              "the install folder lies in common", bytes);
      } else {
        check(!app->install_path, "no install folder without an installdir", bytes);
      }
    }
  }
  return 0;
}
