// Resource learning's saved observations: the input is the bytes of
// resource_learning.json, loaded by a fresh learner on the simulated PC,
// followed by a run of samples that opens a pressure episode, the status of
// every saved game and a save. Nothing raises; a file that breaks any rule of
// the format blocks saving and is never rewritten; and what a save writes
// loads again without an error, with the same games.
#include <string>

#include "core/json_text.h"
#include "core/paths.h"
#include "fuzz_support.h"
#include "learn/resource_learning.h"
#include "support/sim_files.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace core = tavrin::core;
namespace rl = tavrin::learn::resource_learning;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  // The store's path is the same for every input; the file is written over
  // in place (one create and one write), as the other store targets lay theirs down.
  static const std::string path = tavrin::platform::winpath::join(core::paths::data_dir(), rl::STORE_FILE);
  tavrin::fuzz::rewrite(path, bytes);
  try {
    rl::ResourceLearning learner(path);
    const core::Json before = learner.status();
    const bool blocked = before["storage_error"] == rl::DAMAGED_ERROR;
    // A file the strict reader refuses or the rules reject always blocks.
    core::Json doc;
    if (!core::parse_json(bytes, doc, core::JsonReadOptions{}).ok || !rl::valid_store(doc))
      check(blocked, "a file that breaks a rule blocks saving", bytes);
    const double now = static_cast<double>(tavrin::platform::clock().wall_ns()) / 1e9;
    for (int i = 0; i < 8; ++i)
      learner.observe("Fuzz.exe", "fuzz-session",
                      core::Json{{"ts", now - 16 + 2 * i},
                                 {"cpu_pct", i < 3 ? 50.0 : 97.0},
                                 {"memory_pct", 40.0},
                                 {"gpu_pct", nullptr}});
    const core::Json store = learner.store();
    for (auto it = store["games"].begin(); it != store["games"].end(); ++it) (void)learner.status(it.key());
    const bool saved = learner.flush();
    if (blocked) {
      check(!saved, "a blocked store is not saved", bytes);
      check(tavrin::testing::text_of(path) == bytes, "a damaged file is never rewritten", bytes);
      return 0;
    }
    if (!saved) return 0;
    const auto written = tavrin::testing::text_of(path);
    check(written && written->size() <= rl::MAX_BYTES, "a save stays within the cap", bytes);
    rl::ResourceLearning again(path);
    check(again.status()["storage_error"].is_null(), "what a save writes loads", *written);
    check(again.store()["games"].size() == learner.store()["games"].size(), "the same games load back",
          *written);
  } catch (const std::exception& e) {
    check(false, "the learner raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}
