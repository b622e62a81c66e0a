// The checkup's two text-heavy passes on the simulated PC:
//   bench_checkup [rounds=15]
// 1. The log scan of four 131072-byte rotations (each file's scan as the log
//    check runs it, read through the platform) beside a plain pass over the
//    same bytes read the same way: split into lines, each lower-cased.
//    Target ≤ 2×. The whole check (the folder resolved and verified, the
//    findings made) is printed beside them.
// 2. Redacting every text of a run of 40 findings (the maker's redaction of
//    problem, cause, steps, verification, warning, recovery and evidence)
//    beside a plain case-insensitive search for the same two names in the
//    same texts. Target ≤ 3×.
// Medians of the rounds, taken in turns, and their ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/user_redaction.h"
#include "diag/own_state_checks.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace diag = tavrin::diag;
namespace pf = tavrin::platform;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string log_bytes(int seed) {
  static const char* kLines[] = {
      "2026-12-15 10:00:00,123 [INFO] game_watcher: detection pass took 2.1 ms over 312 processes",
      "2026-12-15 10:00:00,456 [WARNING] sentinel: HKLM\\SYSTEM\\CurrentControlSet\\Control\\PriorityControl "
      "drifted",
      "2026-12-15 10:00:01,789 [ERROR] benchmark: the run failed: the game closed",
      "2026-12-15 10:00:02,000 [INFO] monitor: stats pushed to 1 dashboard",
      "2026-12-15 10:00:03,000 [ERROR] optimize: powercfg answered 1",
  };
  std::string out;
  int i = seed;
  while (out.size() < diag::LOG_TAIL_BYTES) out += std::string(kLines[i++ % 5]) + "\r\n";
  out.resize(diag::LOG_TAIL_BYTES);
  return out;
}

std::string read_all(const std::string& path) {
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, 0);
  std::string bytes;
  if (!h.ok()) return bytes;
  std::vector<char> chunk(65536);
  while (true) {
    auto got = pf::files().read_file(h.value, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
    if (!got.ok() || got.value == 0) break;
    bytes.append(chunk.data(), got.value);
  }
  return bytes;
}

// The reference: the same files read the same way, each line lower-cased.
std::size_t plain_split(const std::vector<std::string>& paths) {
  std::size_t lines = 0;
  for (const std::string& p : paths) {
    const std::string bytes = read_all(p);
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(at, end - at);
      for (char& c : line)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      lines += line.empty() ? 0 : 1;
      at = end + 1;
    }
  }
  return lines;
}

std::vector<diag::FindingRequest> forty_findings() {
  std::vector<diag::FindingRequest> out;
  for (int i = 0; i < 40; ++i) {
    diag::FindingRequest r;
    r.check_id = "bench";
    r.slug = "f" + std::to_string(i);
    r.problem =
        "The store file C:\\Users\\Alex\\AppData\\Local\\Tavrin\\store" + std::to_string(i) +
        ".json exists but cannot be parsed: the feature that owns it will fall back to defaults or fail.";
    r.probable_cause = "A crash mid-write by an old build, disk corruption, or a manual edit broke the JSON.";
    r.repair_steps = {"Close Tavrin, then rename the store inside C:\\Users\\Alex\\AppData\\Local\\Tavrin.",
                      "Start Tavrin: it will regenerate the store from defaults.", "Ask alex if unsure."};
    r.verification = "Re-run this diagnostic: config_stores should no longer flag this file.";
    r.disruption_warning = "Renaming resets that feature's saved state (it re-learns/re-measures).";
    r.recovery_instructions = "The old content stays in the .bak file: rename it back to restore it.";
    for (int k = 0; k < 8; ++k)
      r.evidence.push_back("2026-12-15 10:00:0" + std::to_string(k) +
                           ",000 [ERROR] store: D:\\Users\\Alex\\Saved" + std::to_string(k) +
                           " could not be read by the owning feature");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<diag::FindingRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    out.push_back(r.problem);
    out.push_back(r.probable_cause);
    out.push_back(r.verification);
    out.push_back(*r.disruption_warning);
    out.push_back(*r.recovery_instructions);
    for (const auto& s : r.repair_steps) out.push_back(s);
    for (const auto& e : r.evidence) out.push_back(e);
  }
  return out;
}

// The reference: a case-insensitive search for each name in each text.
std::size_t plain_search(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
  std::size_t hits = 0;
  for (const std::string& t : texts) {
    std::string lower = t;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string& n : names)
      for (std::size_t at = lower.find(n); at != std::string::npos; at = lower.find(n, at + 1)) ++hits;
  }
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  return tavrin::bench::with_sim("checkup", [&](tavrin::bench::BenchSim&) {
    const std::string logs = diag::log_dir();
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
      paths.push_back(pf::winpath::join(logs, std::string(diag::LOG_FILES[i])));
      tavrin::testing::put(paths.back(), log_bytes(i));
    }
    std::vector<double> scan_ms, split_ms, check_ms;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      for (const std::string& p : paths) sink += diag::scan_one_log(p).error.count;
      scan_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      sink += diag::check_log_scan().findings.size();
      check_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      sink += plain_split(paths);
      split_ms.push_back(ms_since(t0));
    }
    const double scan = tavrin::bench::median(scan_ms), split = tavrin::bench::median(split_ms);
    std::printf(
        "log scan of 4 x %zu bytes: %.3f ms; plain lower-cased split: %.3f ms; ratio %.2f (target <= 2)\n",
        diag::LOG_TAIL_BYTES, scan, split, split > 0 ? scan / split : 0.0);
    std::printf("the whole log check (the log folder resolved and verified, the findings made): %.3f ms\n",
                tavrin::bench::median(check_ms));

    const auto requests = forty_findings();
    const auto texts = texts_of(requests);
    const std::vector<std::string> names = {"alex", "alex"};
    (void)tavrin::core::redact_user("warm");  // the names are read once, outside the timing
    std::vector<double> redact_ms, search_ms;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      for (const std::string& t : texts) sink += tavrin::core::redact_user(t).size();
      redact_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      sink += plain_search(texts, names);
      search_ms.push_back(ms_since(t0));
    }
    const double redact = tavrin::bench::median(redact_ms), search = tavrin::bench::median(search_ms);
    std::printf(
        "redacting the %zu texts of 40 findings: %.3f ms; plain search for the two names: %.3f ms; ratio "
        "%.2f (target <= 3)\n",
        texts.size(), redact, search, search > 0 ? redact / search : 0.0);
    return sink == 0 ? 1 : 0;
  });
}
