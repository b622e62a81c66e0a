// The learned model document: the input is the bytes of learned_model.json,
// loaded by a fresh learning engine on the simulated PC, followed by one
// session folded, the tweak evidence questions asked of whatever the tables
// hold, two tweak outcomes and a combination check recorded, and the saves. Nothing raises; a file the engine
// cannot load is set aside byte for byte and never written over; and what a save writes loads back to the
// same document (beside the members every loaded model has).
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "core/paths.h"
#include "fuzz_support.h"
#include "learn/learning.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace core = tavrin::core;
namespace lm = tavrin::learn::learning;
namespace fc = tavrin::platform::sim::files_control;
using tavrin::fuzz::check;

namespace {

// The data folder and the model's path, the same for every input.
const std::string& data_dir() {
  static const std::string dir = core::paths::data_dir();
  return dir;
}
const std::string& model_path() {
  static const std::string path = tavrin::platform::winpath::join(data_dir(), lm::MODEL_FILE);
  return path;
}

// The files set aside in the data folder, removed after they are read.
std::vector<std::string> take_set_aside() {
  std::vector<std::string> out;
  static const std::filesystem::path folder = fc::host_path(data_dir());
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".unreadable-") == std::string::npos) continue;
    out.push_back(tavrin::testing::text_of(
                      tavrin::platform::winpath::join(data_dir(), entry.path().filename().string()))
                      .value_or("<unreadable>"));
    std::filesystem::remove(entry.path());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  take_set_aside();
  tavrin::fuzz::rewrite(model_path(), bytes);

  try {
    lm::LearningEngine engine;
    const std::vector<std::string> aside = take_set_aside();
    const bool loaded = aside.empty();
    if (!loaded) {
      check(aside.size() == 1 && aside[0] == bytes, "an unloadable file is set aside byte for byte", bytes);
      check(!tavrin::testing::exists(model_path()), "nothing is left under the model's name", bytes);
    } else {
      check(tavrin::testing::text_of(model_path()) == bytes, "loading writes nothing", bytes);
      check(engine.model().is_object(), "the model is an object", bytes);
    }
    engine.observe_game_session("fuzz.exe", 50.0, 40.0, 30.0);
    engine.observe_bottleneck("fuzz.exe", 0.8, 1);
    (void)engine.get_learned_bias("fortnite.exe");
    (void)engine.passive_gain("fuzz.exe", "gpu", 60.0);
    const core::Json context = "ctx-0123456789abcdef";
    (void)engine.summary();
    (void)engine.plan_run({"power_plan", "power_plan:fps", "z", "optimization_suite"}, context);
    (void)engine.settled_helps(context);
    engine.record_tweak_outcome("optimization_suite", 1.5, nullptr, "boot:1", "harmful");
    engine.record_tweak_outcome("power_plan:fps", 2.5, context, "play:1", "beneficial", 1);
    engine.record_combination_check({"optimization_suite", "power_plan:fps"}, true, context, nullptr, 1);
    (void)engine.lockable("power_plan:fps", context);
    (void)engine.summary();
    const auto written = tavrin::testing::text_of(model_path());
    if (written && *written != bytes) {
      lm::LearningEngine again;
      check(take_set_aside().empty(), "what a save writes loads", *written);
      // Loading adds only the members every loaded model has; the rest reads back as it was saved.
      const core::Json saved = engine.model(), loaded_again = again.model();
      for (auto it = saved.begin(); it != saved.end(); ++it)
        check(loaded_again.contains(it.key()) && loaded_again[it.key()] == it.value(),
              "what a save writes loads back to the same document", *written);
      for (auto it = loaded_again.begin(); it != loaded_again.end(); ++it)
        check(saved.contains(it.key()) || it.key() == "situations" || it.key() == "history_unit",
              "a load adds nothing but the members every model has", *written);
    }
  } catch (const std::exception& e) {
    check(false, "the engine raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}
