// Cost of an admission on the path of every automatic write: the library call,
// the lock, the generation check and the three gate answers.
#include <benchmark/benchmark.h>

#include "core/changegate.h"

namespace {

namespace cg = tavrin::core::changegate;

bool no() { return false; }
bool yes() { return true; }

// Captureless functions, so no state outlives a benchmark; the answers are fixed at not closing,
// mutations allowed and service active.
void register_answers() {
  cg::register_answer(cg::Answer::is_closing, &no);
  cg::register_answer(cg::Answer::auto_mutations_allowed, &yes);
  cg::register_answer(cg::Answer::service_active, &yes);
}

void BM_Generation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cg::generation());
}
BENCHMARK(BM_Generation);

void BM_Execute(benchmark::State& state) {
  int writes = 0;
  // The generation is read afresh in each iteration, so this time includes the call BM_Generation
  // measures alone.
  for (auto _ : state) {
    auto r = cg::execute(
        cg::generation(), [] { return true; }, [&] { return ++writes; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Execute);

void BM_Automatic(benchmark::State& state) {
  register_answers();
  int writes = 0;
  for (auto _ : state) {
    auto r = cg::automatic(cg::generation(), [&] { return ++writes; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Automatic);

void BM_AutomaticContended(benchmark::State& state) {
  // All four threads run this function, but the timed loop starts only once each has reached it,
  // so thread 0's registration is done before the first call.
  if (state.thread_index() == 0) register_answers();
  // Local to each thread, so the increment adds no sharing of its own.
  int writes = 0;
  for (auto _ : state) {
    auto r = cg::automatic(cg::generation(), [&] { return ++writes; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AutomaticContended)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
