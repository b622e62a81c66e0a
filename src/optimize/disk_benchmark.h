// The storage module's own disk benchmark, needing no outside program: on a
// chosen drive it creates a temporary folder and one scratch file, measures
// sequential write and read throughput and random 4 KiB reads and writes per
// second on that file, and always removes both again. It uses ordinary file I/O
// that Windows caches, so the cache can affect the values, and the result says
// so.
//
// The folder is created in a place the user can write (their temporary folder
// first), so once created it is held open without delete sharing until it is
// gone: nobody can rename it or swap it for a junction, and the scratch file is
// only ever opened by its single name inside that held folder. Before the
// random writes the file is checked to be the very file the run created (no
// link, one name, the same identity through the open handle), so the elevated
// process never writes through something else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::optimize::storage {

using core::Json;

inline constexpr int MIN_BENCHMARK_SIZE_MB = 16;
inline constexpr int MAX_BENCHMARK_SIZE_MB = 1024;
inline constexpr int DEFAULT_BENCHMARK_SIZE_MB = 128;
inline constexpr int DEFAULT_SEQUENTIAL_BLOCK_KB = 128;
inline constexpr std::array<int, 9> VALID_SEQUENTIAL_BLOCK_KB = {4, 8, 16, 32, 64, 128, 256, 512, 1024};
inline constexpr std::uint64_t FREE_SPACE_RESERVE_BYTES = 134217728;  // 128 MiB beyond the scratch file
inline constexpr std::uint32_t RANDOM_BLOCK_BYTES = 4096;
inline constexpr int RANDOM_SAMPLES = 500;
inline constexpr std::uint8_t SEQUENTIAL_FILL = 0xAA;
inline constexpr std::uint8_t RANDOM_FILL = 0xBB;
inline constexpr std::string_view BENCHMARK_DIR_PREFIX = "TavrinBench-";
inline constexpr std::string_view BENCHMARK_FILE_NAME = "disk-benchmark.dat";
inline constexpr std::string_view MEASUREMENT_NOTE =
    "Uses standard Windows file I/O; OS cache can affect the reported values.";

struct DiskBenchmarkResult {
  bool ok = false;       // true only when both phases completed
  std::string drive;     // the letter, or the caller's value as text when it did not normalise
  int test_size_mb = 0;  // 0 when the size was refused
  double seq_write_mb_s = 0.0;
  double seq_read_mb_s = 0.0;
  std::int64_t rand_read_iops = 0;
  std::int64_t rand_write_iops = 0;
  std::string measurement_note{MEASUREMENT_NOTE};
  std::optional<std::string> error;
};
// The fields in order; "error" only when there is one.
void to_json(Json& j, const DiskBenchmarkResult& r);

// The drive letter of "c", "C:", "C:\" or "C:/" (blanks around allowed); nullopt
// for a truth value and anything else.
std::optional<char> normalise_drive(const Json& drive);

// A whole number within [minimum, maximum]: a number without a fractional part,
// or a text of decimal digits (blanks around allowed). Otherwise the message.
struct BoundedInt {
  std::optional<int> value;
  std::optional<std::string> error;
};
BoundedInt bounded_int(const Json& value, int minimum, int maximum, std::string_view label);

// Runs the whole benchmark on the calling thread. Never throws; every refusal
// and failure is the result's `error`, and no temporary folder outlives the run.
DiskBenchmarkResult run_native_benchmark(const Json& drive = "C",
                                         const Json& size_mb = DEFAULT_BENCHMARK_SIZE_MB,
                                         const Json& block_kb = DEFAULT_SEQUENTIAL_BLOCK_KB);

namespace test_hooks {
// What the last run on this thread did, for tests.
struct RunCounts {
  std::uint64_t sequential_blocks = 0;  // blocks written by the sequential pass
  int random_reads = 0;
  int random_writes = 0;
  std::string folder;  // the temporary folder it created ("" when none)
};
const RunCounts& last_run();
// Called with the scratch file's path between the sequential and the random
// phase (empty: none); answers the hook it replaces.
using PhaseHook = std::function<void(const std::string& scratch_file)>;
PhaseHook set_between_phases_hook(PhaseHook hook);
}  // namespace test_hooks

}  // namespace tavrin::optimize::storage
