// The learned model's cost per update: one observe_game_session with its save
// on a full model (32 context tables of 10 records with 12 gains each, 50
// history rows, 8 games with full windows), beside a bare write, flush and
// rename of the same bytes in the same folder; and a cached cur_env read
// beside a plain copy of the same fingerprint. Then the tweak evidence on the
// same model with its records under the catalog's keys and stamped with this
// machine's fingerprint: one record_tweak_outcome with its save beside the
// bare write of the same bytes, and summary() and plan_run beside a compact
// dump of the same model document. Prints the medians and ratios.
//
// Usage: bench_learned_model [updates=200] [env reads=20000] [questions=200]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "learn/learning.h"
#include "learn/model_state.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/winpath.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using core::Json;

namespace {

Json full_model() {
  Json gains = Json::array();
  for (int g = 0; g < 12; ++g) gains.push_back(1.25 + g * 0.5);
  Json record = {
      {"trials", 12},        {"gains", gains},        {"avg_gain", 4.0},      {"std", 1.8},
      {"se", 0.52},          {"ci95", 1.02},          {"effectiveness", 0.4}, {"confidence", 0.7},
      {"verdict", "helps"},  {"evidence_version", 3}, {"action_version", 4},  {"unit", "percent_change"},
      {"updated_at", 1.7e9}, {"metric", "fps"}};
  Json contexts = Json::object();
  for (int c = 0; c < 32; ++c) {
    Json table = Json::object();
    for (int r = 0; r < 10; ++r) table["tweak_" + std::to_string(r) + ":fps"] = record;
    char key[80];
    std::snprintf(key, sizeof key, "%064x", c + 1);
    contexts[key] = table;
  }
  Json history = Json::array();
  for (int h = 0; h < 50; ++h) history.push_back(Json{{"t", 1700000000 + h}, {"gain", 1.5}});
  Json games = Json::object();
  for (int g = 0; g < 8; ++g) {
    Json usage = Json::array(), ratios = Json::array();
    for (int s = 0; s < 32; ++s) {
      usage.push_back(Json{{"cpu", 40.0 + s}, {"gpu", 70.0}, {"ram", 30.0}});
      ratios.push_back(0.8 + s * 0.001);
    }
    games["game" + std::to_string(g) + ".exe"] =
        Json{{"sessions", 40},        {"cpu_avg", 55.0},       {"gpu_avg", 70.0},
             {"ram_avg", 30.0},       {"usage_window", usage}, {"gpu_sessions", 32},
             {"learned_bias", "gpu"}, {"confidence", 1.0},     {"measured_qualification_version", 1},
             {"br_window", ratios}};
  }
  return Json{{"machine_id", "0123456789ab"},
              {"games", games},
              {"tweaks", Json::object()},
              {"tweaks_by_context", contexts},
              {"created", 1.7e9},
              {"revision", 1},
              {"history", history},
              {"history_unit", "percent_change"}};
}

// The full model with its context records under the catalog's frame keys and
// stamped as current on this machine, as the evidence questions read them.
Json evidence_model(const Json& env) {
  static const char* const kKeys[] = {
      "optimization_suite", "power_plan",         "cpu_tweaks",     "gpu_tweaks",    "network_tweaks",
      "input_lag",          "cpu_timer_priority", "power_ultimate", "input_latency", "network_latency"};
  Json model = full_model();
  for (auto& [context, table] : model["tweaks_by_context"].items()) {
    Json records = Json::object();
    int r = 0;
    for (auto& [key, record] : table.items()) {
      Json current = record;
      current["env"] = env;
      current["frame_qualification_version"] = 1;
      current["sessions"] = Json::array({"play:1", "play:2", "play:3"});
      records[std::string(kKeys[r++ % 10]) + ":fps"] = std::move(current);
    }
    table = std::move(records);
  }
  return model;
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
  const int updates = argc > 1 ? std::atoi(argv[1]) : 200;
  const int env_reads = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int questions = argc > 3 ? std::atoi(argv[3]) : 200;
  return bench::with_sim("learned-model", [&](bench::BenchSim&) {
    const std::string path = platform::winpath::join(core::paths::data_dir(), learn::learning::MODEL_FILE);
    core::JsonWriteOptions options;
    options.indent = 2;
    testing::put(path, core::dump_json(full_model(), options).text);
    learn::learning::LearningEngine engine(path);

    std::vector<double> update_us, bare_us;
    for (int i = 0; i < updates; ++i) {
      auto t0 = Clock::now();
      engine.observe_game_session("game3.exe", 50.0, 70.0, 30.0);
      update_us.push_back(us_since(t0));
    }
    const std::string bytes = testing::text_of(path).value_or("");
    const std::string folder = core::paths::data_dir();
    for (int i = 0; i < updates; ++i) {
      auto t0 = Clock::now();
      if (!bare_write(folder, bytes, i)) {
        std::fprintf(stderr, "bare write failed\n");
        return 1;
      }
      bare_us.push_back(us_since(t0));
    }

    (void)engine.cur_env();
    std::vector<double> env_us, copy_us;
    const Json fingerprint = engine.cur_env();
    for (int i = 0; i < env_reads; ++i) {
      auto t0 = Clock::now();
      Json e = engine.cur_env();
      env_us.push_back(us_since(t0));
      auto t1 = Clock::now();
      Json c = fingerprint;
      copy_us.push_back(us_since(t1));
      if (e.size() != c.size()) return 1;
    }
    const double u = bench::median(update_us), b = bench::median(bare_us);
    const double e = bench::median(env_us), c = bench::median(copy_us);
    std::printf("model of %zu bytes\n", bytes.size());
    std::printf("update with save: %.1f us; bare write+flush+rename: %.1f us; ratio %.2f (target <= 3)\n", u,
                b, b > 0 ? u / b : 0.0);
    std::printf("cached cur_env: %.3f us; plain copy: %.3f us; ratio %.2f (target <= 2)\n", e, c,
                c > 0 ? e / c : 0.0);

    // The tweak evidence: a model whose records are all current here.
    const std::string evidence_path = platform::winpath::join(core::paths::data_dir(), "evidence_model.json");
    testing::put(evidence_path, core::dump_json(evidence_model(engine.cur_env()), options).text);
    learn::learning::LearningEngine evidence(evidence_path);
    std::vector<double> outcome_us, outcome_bare_us;
    for (int i = 0; i < updates; ++i) {
      auto t0 = Clock::now();
      if (!evidence.record_tweak_outcome("optimization_suite", core::Json(1.0 + (i % 7) * 0.25))) return 1;
      outcome_us.push_back(us_since(t0));
    }
    // The same updates with their saves held back (one transaction around
    // them): what the fold costs beside the save it ends with.
    std::vector<double> fold_us;
    {
      learn::model_state::Transaction batch(evidence);
      for (int i = 0; i < updates; ++i) {
        auto t0 = Clock::now();
        if (!evidence.record_tweak_outcome("optimization_suite", core::Json(1.0 + (i % 5) * 0.5))) return 1;
        fold_us.push_back(us_since(t0));
      }
    }
    const std::string evidence_bytes = testing::text_of(evidence_path).value_or("");
    for (int i = 0; i < updates; ++i) {
      auto t0 = Clock::now();
      if (!bare_write(folder, evidence_bytes, updates + i)) {
        std::fprintf(stderr, "bare write failed\n");
        return 1;
      }
      outcome_bare_us.push_back(us_since(t0));
    }
    const Json document = evidence.model();
    const std::vector<std::string> candidates = {"power_plan:fps", "cpu_tweaks:fps",
                                                 "gpu_tweaks:fps", "network_tweaks:fps",
                                                 "input_lag:fps",  "power_ultimate:fps"};
    const std::string context = document["tweaks_by_context"].begin().key();
    std::vector<double> summary_us, plan_us, dump_us;
    std::size_t sink = 0;
    for (int i = 0; i < questions; ++i) {
      auto t0 = Clock::now();
      sink += evidence.summary().size();
      summary_us.push_back(us_since(t0));
      auto t1 = Clock::now();
      sink += evidence.plan_run(candidates, core::Json(context)).size();
      plan_us.push_back(us_since(t1));
      auto t2 = Clock::now();
      sink += core::dump_json(document, core::JsonWriteOptions::compact_form()).text.size();
      dump_us.push_back(us_since(t2));
    }
    const double o = bench::median(outcome_us), ob = bench::median(outcome_bare_us);
    const double su = bench::median(summary_us), pl = bench::median(plan_us), du = bench::median(dump_us);
    std::printf("evidence model of %zu bytes (%zu)\n", evidence_bytes.size(), sink % 10);
    std::printf(
        "record_tweak_outcome with save: %.1f us; bare write+flush+rename: %.1f us; ratio %.2f (target <= "
        "3)\n",
        o, ob, ob > 0 ? o / ob : 0.0);
    std::printf("record_tweak_outcome without its save: %.1f us; ratio to the bare write %.2f\n",
                bench::median(fold_us), ob > 0 ? bench::median(fold_us) / ob : 0.0);
    std::printf("summary: %.1f us; compact dump of the model: %.1f us; ratio %.2f (target <= 3)\n", su, du,
                du > 0 ? su / du : 0.0);
    std::printf("plan_run of %zu keys: %.1f us; ratio to the dump %.2f\n", candidates.size(), pl,
                du > 0 ? pl / du : 0.0);
    return 0;
  });
}
