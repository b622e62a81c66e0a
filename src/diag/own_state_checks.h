// The checkup's checks of the program's own state: administrator rights, the
// data folder (existence, read-only attribute, a probe write), the
// frame-capture tool and its licence text, the JSON stores of the data
// folder, who listens on the local server's port, and what the log says about
// recent crashes and errors. Each only reads, but for the probe file of
// `data_paths`, which is removed again at once whatever happens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_checks.h"

namespace tavrin::diag {

// The store files `config_stores` inspects in the data folder, in order.
inline constexpr std::array<std::string_view, 22> KNOWN_STORES = {"benchmark_results.json",
                                                                  "learned_games.json",
                                                                  "learned_model.json",
                                                                  "tavrin_profile.json",
                                                                  "tavrin_history.json",
                                                                  "pristine_baseline.json",
                                                                  "situational.json",
                                                                  "consent.json",
                                                                  "watchdog_config.json",
                                                                  "suspended_pids.json",
                                                                  "ifeo_managed.json",
                                                                  "launch_smoothness_active.json",
                                                                  "nvidia_frl_snapshot.json",
                                                                  "frame_cap_ab_gate.json",
                                                                  "nvidia_pstate_snapshot.json",
                                                                  "amd_settings_snapshot.json",
                                                                  "results_retry.json",
                                                                  "results_sent.json",
                                                                  "fps_audit_optin.json",
                                                                  "suspend_categories.json",
                                                                  "advanced_owned_registry_ids.json",
                                                                  "app_config_cache.json"};
// The most characters read from one store.
inline constexpr std::size_t STORE_READ_CAP = 4194304;
// The log and its three rotations, newest first.
inline constexpr std::array<std::string_view, 4> LOG_FILES = {"tavrin.log", "tavrin.log.1", "tavrin.log.2",
                                                              "tavrin.log.3"};
// The most bytes read from the end of one log file.
inline constexpr std::size_t LOG_TAIL_BYTES = 131072;
// Log lines quoted as evidence per finding.
inline constexpr std::size_t LOG_MAX_MATCHES = 6;
// The local server's port when `PORT` is absent or not a whole number.
inline constexpr std::uint16_t DEFAULT_PORT = 7331;
inline constexpr std::string_view PROBE_TEXT = "tavrin-diagnostic-probe";
inline constexpr std::string_view LICENSE_NAME = "PresentMon-LICENSE.txt";

DiagnosticCheckResult check_elevation();
DiagnosticCheckResult check_data_paths();
DiagnosticCheckResult check_bundled_files();
DiagnosticCheckResult check_config_stores();
DiagnosticCheckResult check_loopback_port();
DiagnosticCheckResult check_log_scan();

// The image file name of process `pid` (the last part of its path), or
// nothing when it cannot be read.
std::optional<std::string> process_image(std::uint32_t pid);

// The port `PORT` names, DEFAULT_PORT when absent or not a whole number.
long long server_port();

// The bucket of one log line: "crash", "error", "benchmark", or "" (none).
std::string_view log_bucket(std::string_view line);

struct LogScan {
  // A bucket's lines: how many matched, and the newest LOG_MAX_MATCHES of
  // them in the order they were written.
  struct Bucket {
    std::size_t count = 0;
    std::vector<std::string> last;
  };
  std::size_t bytes_read = 0;
  Bucket crash;
  Bucket error;
  Bucket benchmark;
};
// Buckets the lines of a log text (its tail, decoded).
void scan_log_text(std::string_view text, LogScan& into);
// Reads at most the last LOG_TAIL_BYTES of the file at `path` and buckets
// its lines. Throws std::runtime_error when the file cannot be read.
LogScan scan_one_log(const std::string& path);
// The log folder: the administrator-only `logs` folder when elevated, else
// the data folder.
std::string log_dir();

// The "content starts: " excerpt of a store that failed to parse: its first
// 120 characters, quoted, with line breaks and control characters escaped.
std::string store_excerpt(std::string_view text);

}  // namespace tavrin::diag
