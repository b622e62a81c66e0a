// The game mode engine's preference files: the first byte picks the file
// (game_mode_prefs.json, suspend_categories.json or learned_games.json), the
// rest is its bytes, loaded by a fresh engine on the simulated PC. Building
// the engine never raises; every switch keeps its initial value unless the
// file gives a JSON boolean for it; only known categories are enabled; and no
// watched, learned or suspended name is unsafe or protected, and no watched
// or learned name is a launcher.
#include <array>
#include <string>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/requirement.h"
#include "fuzz_support.h"
#include "game/game_helpers.h"
#include "game/game_mode.h"
#include "observe/game_catalog.h"
#include "process/process_control.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace gm = tavrin::game::game_mode;
namespace core = tavrin::core;
namespace pc = tavrin::process::process_control;
using tavrin::fuzz::check;

namespace {

const std::array<const char*, 3> kFiles = {gm::PREFS_FILE, gm::SUSPEND_CATEGORIES_FILE,
                                           gm::LEARNED_GAMES_FILE};

std::string file_path(const char* name) {
  // The data folder is the same for every input; resolving it costs a tenth of one.
  static const std::string dir = core::paths::data_dir();
  return tavrin::platform::winpath::join(dir, name);
}

// The document the engine should have read: absent when the file is damaged.
std::optional<core::Json> expected_document(std::string_view bytes) {
  if (bytes.size() > gm::MAX_PREFS_BYTES) return std::nullopt;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  core::Json doc;
  if (!core::parse_json(bytes, doc, {.max_bytes = gm::MAX_PREFS_BYTES}).ok) return std::nullopt;
  return doc;
}

bool switch_expected(const std::optional<core::Json>& doc, const char* key, bool initial) {
  if (!doc || !doc->is_object()) return initial;
  auto it = doc->find(key);
  return it != doc->end() && it->is_boolean() ? it->get<bool>() : initial;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string bytes(tavrin::fuzz::as_text(data + 1, size - 1));
  const std::size_t which = data[0] % kFiles.size();
  for (std::size_t i = 0; i < kFiles.size(); ++i)
    if (i != which) (void)tavrin::platform::files().delete_file(file_path(kFiles[i]));
  tavrin::fuzz::rewrite(file_path(kFiles[which]), bytes);

  std::optional<gm::GameModeEngine> engine;
  try {
    engine.emplace();
  } catch (...) {
    check(false, "building the engine raised", bytes);
  }
  const std::optional<core::Json> doc = which == 0 ? expected_document(bytes) : std::nullopt;
  check(engine->probalance() == switch_expected(doc, "probalance", true), "probalance", bytes);
  check(engine->suspend_enabled() == switch_expected(doc, "suspend_enabled", true), "suspend_enabled", bytes);
  check(engine->pin_affinity() == switch_expected(doc, "pin_affinity", false), "pin_affinity", bytes);
  check(engine->smoothness_enabled() == switch_expected(doc, "smoothness", true), "smoothness", bytes);
  check(engine->trim_on_launch() == switch_expected(doc, "trim_on_launch", true), "trim_on_launch", bytes);
  check(!engine->auto_detect() && !engine->stutter_react(), "run-only switches start off", bytes);

  for (const std::string& key : engine->suspend_categories())
    check(core::requirement::suspend_category(key) != nullptr, "a known category", bytes);
  if (which != 1)
    check(engine->suspend_categories() == std::vector<std::string>{"updaters"}, "the default category",
          bytes);
  for (const std::string& name : engine->suspend_list())
    check(pc::is_safe_exe_name(name) && !pc::is_protected_name(name), "a pausable name", bytes);

  const std::vector<std::string> watched = engine->game_exe_list();
  check(watched.size() >= tavrin::observe::GAME_SIGNATURES.size(), "the signatures stay watched", bytes);
  for (std::size_t i = tavrin::observe::GAME_SIGNATURES.size(); i < watched.size(); ++i) {
    const std::string& name = watched[i];
    check(pc::is_safe_exe_name(name) && !pc::is_protected_name(name), "a safe watched name", bytes);
    check(!tavrin::game::game_helpers::is_launcher_exe(name), "no launcher watched", bytes);
  }
  for (const std::string& name : engine->learned_games())
    check(pc::is_safe_exe_name(name) && !pc::is_protected_name(name) &&
              !tavrin::game::game_helpers::is_launcher_exe(name),
          "a safe learned name", bytes);
  if (which != 2) check(engine->learned_games().empty(), "nothing learned without the file", bytes);
  return 0;
}
