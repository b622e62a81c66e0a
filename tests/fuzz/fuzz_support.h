// What the fuzz targets share: a simulated PC for the parsers that read through
// the platform, and a check that stops the run with a message libFuzzer keeps.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrin::fuzz {

// Installs one simulated PC in a temporary folder for the whole run (made on
// the first call, removed when the program exits).
void install_sim();
// The host folder of that simulated PC ("" before install_sim), for the
// targets that set up its state through the sim's own controls.
const std::string& sim_root();

// Writes `bytes` as the whole file `path` of the simulated PC, made or written
// over, as a target lays down its input: one create and one write when the
// folder is there (a target's file stays in one folder input after input),
// the missing folders made only when that fails.
void rewrite(const std::string& path, std::string_view bytes);

// The input as text.
inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when `ok` is false: libFuzzer saves the input as a crash.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace tavrin::fuzz
