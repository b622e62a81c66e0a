// The game library's cost per launch and per listing on a library of
// `games` entries (each with aliases, a few play sessions of evidence, a
// preset record and a target): one record_launch with its save beside a bare
// create, write, flush and rename of the same bytes in the same folder through
// the same file layer; and library() with a machine-wide capability and ten
// per-game ones beside a compact dump_json of the same stored rows (and, for
// scale, the listing without capabilities). Each figure and its reference are
// taken in turn in every round. Prints the medians and ratios.
//
// Usage: bench_game_library [games=500] [rounds=100]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "game/game_library.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/winpath.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using core::Json;
namespace gl = game::game_library;

namespace {

std::string game_key(int i) { return "bench game " + std::to_string(i); }

Json library_document(int games) {
  Json rows = Json::array();
  for (int i = 0; i < games; ++i) {
    const std::string exe = "BenchGame" + std::to_string(i) + ".exe";
    Json evidence = Json::object();
    for (int s = 0; s < i % 5; ++s)
      evidence["session" + std::to_string(i) + "x" + std::to_string(s)] = 1 + s % 3;
    rows.push_back(Json{{"key", game_key(i)},
                        {"aliases", {game_key(i), "benchgame" + std::to_string(i)}},
                        {"exe_key", "benchgame" + std::to_string(i)},
                        {"name", "Bench Game " + std::to_string(i)},
                        {"name_is_derived", false},
                        {"exe", exe},
                        {"exe_path", "D:\\Games\\Bench Game " + std::to_string(i) + "\\" + exe},
                        {"first_seen", 1700000000.0 + i},
                        {"last_played", i % 7 ? Json(1700100000.0 + i * 13) : Json()},
                        {"session_count", i % 40},
                        {"hidden", i % 50 == 0},
                        {"manually_added", i % 9 == 0},
                        {"evidence", evidence},
                        {"config_preset", i % 25 ? Json()
                                                 : Json{{"title", "Terraria"},
                                                        {"label", "Competitive"},
                                                        {"state", "applied"},
                                                        {"applied_at", 1700000100.0},
                                                        {"restored_at", nullptr},
                                                        {"count", 4},
                                                        {"backup", "b" + std::to_string(i)},
                                                        {"path", "C:\\cfg.json"}}},
                        {"target_fps", i % 3 ? Json(144) : Json()},
                        {"target_fps_updated_at", i % 3 ? Json(1700000200.0 + i) : Json()}});
  }
  return Json{{"schema", 1}, {"games", rows}};
}

// The reference: the least a save can do on this machine's file layer (the
// platform's calls, as the save makes them): create, write, flush, replace.
bool bare_write(const std::string& folder, const std::string& text, int i) {
  namespace pf = platform;
  const std::string tmp = pf::winpath::join(folder, "bare." + std::to_string(i) + ".tmp");
  const std::string target = pf::winpath::join(folder, "bare.json");
  auto h = pf::files().create_file(tmp, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                   pf::disposition::create_new, pf::file_attr::normal);
  if (!h.ok()) return false;
  auto n = pf::files().write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size()));
  const bool ok = n.ok() && n.value == text.size() && pf::files().flush_file_buffers(h.value) == 0;
  h.value.close();
  return ok && pf::files().move_file_ex(tmp, target, pf::move_flag::replace_existing) == 0;
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int games = argc > 1 ? std::max(20, std::atoi(argv[1])) : 500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  return bench::with_sim("game-library", [&](bench::BenchSim&) {
    const std::string path = gl::store_path();
    core::JsonWriteOptions options;
    options.indent = 2;
    testing::put(path, core::dump_json(library_document(games), options).text);
    if (gl::reload().state != gl::LoadState::loaded) {
      std::fprintf(stderr, "the library did not load\n");
      return 1;
    }

    // Each launch and its reference run in turn, so both meet the same
    // load (the host's flushes vary a great deal from one moment to the next).
    std::vector<double> launch_us, bare_us;
    const std::string folder = core::paths::data_dir();
    std::string bytes;
    for (int i = 0; i < rounds; ++i) {
      const int g = (i * 37) % games;
      const std::string exe =
          "D:\\Games\\Bench Game " + std::to_string(g) + "\\BenchGame" + std::to_string(g) + ".exe";
      auto t0 = Clock::now();
      if (!gl::record_launch("Bench Game " + std::to_string(g), exe, 1000 + i)) return 1;
      launch_us.push_back(us_since(t0));
      if (gl::store_status().write_ok != true) {
        std::fprintf(stderr, "the library's save failed\n");
        return 1;
      }
      bytes = testing::text_of(path).value_or("");
      auto t1 = Clock::now();
      if (!bare_write(folder, bytes, i)) {
        std::fprintf(stderr, "bare write failed\n");
        return 1;
      }
      bare_us.push_back(us_since(t1));
    }

    const Json machine = {{"collection_limit", "user_opted_out"},
                          {"frame_limit", "not_elevated"},
                          {"frame_blockers", {"not_elevated", "presentmon_absent"}},
                          {"tier", "t2_system_counters"},
                          {"evaluated_at", 1700000000.0}};
    Json per_game = Json::object();
    for (int i = 0; i < 10; ++i)
      per_game[game_key(i * 7)] = Json{{"game_key", game_key(i * 7)},
                                       {"frame_limit", "kernel_anticheat"},
                                       {"capture_mode", "blocked_kernel_ac"},
                                       {"capture_reason", "a kernel anti-cheat is running"},
                                       {"detected", {"EasyAntiCheat"}}};
    // The same rows as stored, for the reference dump.
    core::Json stored;
    if (!core::parse_json(bytes, stored).ok) return 1;
    std::vector<double> list_us, dump_us, bare_list_us;
    std::size_t listed = 0, dumped = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      const std::vector<Json> entries = gl::library(false, machine, per_game);
      list_us.push_back(us_since(t0));
      listed = entries.size();
      auto t1 = Clock::now();
      const core::JsonWriteResult text =
          core::dump_json(stored["games"], core::JsonWriteOptions::compact_form());
      dump_us.push_back(us_since(t1));
      dumped = text.text.size();
      auto t2 = Clock::now();
      const std::vector<Json> plain = gl::library(false);
      bare_list_us.push_back(us_since(t2));
    }

    const double l = bench::median(launch_us), b = bench::median(bare_us);
    const double li = bench::median(list_us), d = bench::median(dump_us);
    std::printf("library of %d games, file of %zu bytes, %zu listed, %zu bytes dumped\n", games, bytes.size(),
                listed, dumped);
    std::printf(
        "record_launch with save: %.1f us; bare write+flush+rename: %.1f us; ratio %.2f (target <= 3)\n", l,
        b, b > 0 ? l / b : 0.0);
    std::printf(
        "library() with capabilities: %.1f us; compact dump of the rows: %.1f us; ratio %.2f (target <= 3)\n",
        li, d, d > 0 ? li / d : 0.0);
    const double p = bench::median(bare_list_us);
    std::printf("library() without capabilities: %.1f us; ratio to the dump %.2f\n", p, d > 0 ? p / d : 0.0);
    return 0;
  });
}
