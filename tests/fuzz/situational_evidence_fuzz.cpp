// The situational evidence store: the input is the bytes of
// situational_evidence.json, loaded by a fresh evidence store on the simulated
// PC; a session runtime then observes one window and the store is flushed.
// Nothing raises; a file that cannot be loaded is set aside byte for byte and
// never overwritten; what a flush writes loads back to the same buckets and
// holds.
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "fuzz_support.h"
#include "learn/situation_runtime.h"
#include "support/sim_files.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace core = tavrin::core;
namespace sr = tavrin::learn::situation_runtime;
namespace fc = tavrin::platform::sim::files_control;
using sr::Json;
using tavrin::fuzz::check;

namespace {

// The set-aside copies in the data folder; removed when `remove` is set.
// The data folder, the same for every input.
const std::string& data_dir() {
  static const std::string dir = core::paths::data_dir();
  return dir;
}

std::vector<std::string> set_aside_files(bool remove) {
  std::vector<std::string> out;
  static const std::filesystem::path folder = fc::host_path(data_dir());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(std::string(sr::EVIDENCE_FILE_NAME) + sr::UNREADABLE_SUFFIX, 0) != 0) continue;
    if (remove)
      std::filesystem::remove(e.path(), ec);
    else
      out.push_back(tavrin::platform::winpath::join(data_dir(), name));
  }
  return out;
}

Json fz_window() {
  const Json target = {{"pid", 77}, {"created", 10.0}, {"name", "game.exe"}, {"path", "C:\\Games\\game.exe"}};
  return Json{{"capture_id", "fz1"},
              {"session_id", "s"},
              {"target", target},
              {"qualification_version", 1},
              {"collection_complete", true},
              {"completion_state", "complete"},
              {"start_ts", 100.0},
              {"end_ts", 110.0},
              {"fps_p1", 40.0},
              {"frametime_avg_ms", 10.0},
              {"frametime_p99_ms", 40.0},
              {"stutter_count", 5},
              {"evidence_kind", "passive"}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  static const std::string path = tavrin::platform::winpath::join(data_dir(), sr::EVIDENCE_FILE_NAME);
  (void)set_aside_files(true);
  tavrin::fuzz::rewrite(path, bytes);
  try {
    sr::EvidenceStore store(path);
    const std::vector<std::string> aside = set_aside_files(false);
    const bool unloadable = !store.error().is_null() || !tavrin::testing::exists(path);
    if (unloadable) {
      check(aside.size() == 1, "an unloadable file is set aside", bytes);
      if (aside.size() == 1)
        check(tavrin::testing::text_of(aside[0]) == bytes, "set aside byte for byte", bytes);
    }
    sr::SessionRuntime runtime("Game", "s", 77, 10.0, store, fz_window()["target"]);
    Json rows = Json::array({Json{{"start_ts", 95.0},
                                  {"end_ts", 115.0},
                                  {"coverage_complete", true},
                                  {"cpu", 30.0},
                                  {"game_ram", 10.0}}});
    (void)runtime.observe(fz_window(), rows, 111.0);
    const bool flushed = store.flush();
    if (unloadable && aside.size() == 1)
      check(tavrin::testing::text_of(aside[0]) == bytes, "a set-aside file is never overwritten", bytes);
    if (flushed && tavrin::testing::exists(path)) {
      sr::EvidenceStore again(path);
      check(again.error().is_null(), "a flushed file loads without an error", bytes);
      check(again.buckets() == store.buckets(), "a flushed file loads the same buckets", bytes);
      check(again.holds() == store.holds(), "a flushed file loads the same holds", bytes);
    }
  } catch (const std::exception& e) {
    check(false, "the store raised", std::string(e.what()) + "\n" + bytes);
  }
  return 0;
}
