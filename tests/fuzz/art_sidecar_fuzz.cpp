// Artwork stores: the first byte picks what the rest is, a sidecar read
// through read_meta in the cache (even) or art_preferences.json read by the
// download preference (odd). A returned path lies inside the cache root; a
// migrated record names a servable base name; downloads are on only for an
// absent file or a boolean true.
#include <string>

#include <nlohmann/json.hpp>

#include "art/art_preferences.h"
#include "art/game_art_meta.h"
#include "art/game_art_names.h"
#include "core/paths.h"
#include "fuzz_support.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace ga = tavrin::art::game_art;
namespace ap = tavrin::art::art_preferences;
namespace wp = tavrin::platform::winpath;
using tavrin::core::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  if ((data[0] & 1) == 0) {
    static const std::string root = ga::cache_root();
    // One published image for sidecars to name.
    static const bool image =
        (tavrin::fuzz::rewrite(wp::join(root, "icon_0123456789abcdef.png"), "png"), true);
    (void)image;
    tavrin::fuzz::rewrite(wp::join(root, "k.json"), bytes);
    const std::optional<Json> meta = ga::read_meta("k");
    if (meta) {
      const Json path = meta->value("path", Json());
      check(path.is_string() && ga::same_folder(path.get<std::string>(), root),
            "a path inside the cache root", bytes);
      const Json fallback = meta->value("fallback_path", Json());
      check(
          fallback.is_null() || (fallback.is_string() && ga::same_folder(fallback.get<std::string>(), root)),
          "a fallback inside the cache root", bytes);
      if (meta->contains("migrated_from_schema"))
        check((*meta)["image"].is_string() && ga::is_servable_name((*meta)["image"].get<std::string>()),
              "a migrated record names a servable base name", bytes);
    }
    return 0;
  }
  static const std::string file = wp::join(tavrin::core::paths::data_dir(), ap::FILE_NAME);
  tavrin::fuzz::rewrite(file, bytes);
  ap::reset_for_testing();
  const ap::Status s = ap::status();
  if (s.enabled) {
    Json doc;
    tavrin::core::JsonReadOptions options;
    options.allow_duplicate_keys = true;
    const bool parsed = tavrin::core::parse_json(bytes, doc, options).ok;
    check(parsed && doc.is_object() && doc.contains("enabled") && doc["enabled"] == Json(true),
          "downloads are on only for a boolean true", bytes);
  }
  return 0;
}
