// The report export's two heavy passes on the simulated PC:
//   bench_report_export [rounds=9]
// 1. `scrub_text` of a 512 KiB synthetic log (profile paths, tokens of each
//    kind, hexadecimal ids, Bearer headers, names with accents) beside one
//    pass of the 32-hexadecimal-digit rule alone over the same text through
//    the same regex facility (matches replaced). Target ≤ 15×: eleven passes
//    and the look-alike tests.
// 2. The archive writer over the members of a full export (four 512 KiB
//    logs, 500 session documents, 50 job results) into a file of the data
//    folder, beside deflating the same bytes with zlib in memory and writing
//    each with one write into the same folder. Target ≤ 1.3×. And the
//    resident memory a whole `build_export_archive` added (peak growth,
//    target ≤ 32 MiB).
// Medians of the rounds, taken in turns, and their ratios.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "capture/benchmark_sessions.h"
#include "common/bench_sim.h"
#include "core/admin_state.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/zip_archive.h"
#include "diag/admin_diagnostics.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/regex.h"
#include "tavrin/platform/winpath.h"
#include "update/privacy.h"
#include "update/privacy_patterns.h"
#include "update/reporting.h"

namespace pf = tavrin::platform;
namespace bs = tavrin::capture::benchmark_sessions;
namespace reporting = tavrin::update::reporting;
namespace privacy = tavrin::update::privacy;
using tavrin::core::Json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string synthetic_log(std::size_t bytes) {
  static const char* kLines[] = {
      "2026-12-15 10:00:00,123 [INFO] game_watcher: C:\\Users\\Alex\\Games\\Élan\\game.exe started (pid "
      "4412)",
      "2026-12-15 10:00:00,456 [INFO] update: GET https://bob:hunter2@updates.example/manifest answered 200",
      "2026-12-15 10:00:01,789 [WARNING] remote: Authorization: Bearer abcdEFGH1234ijklMNOP5678qrst",
      "2026-12-15 10:00:02,000 [INFO] capture: session 0123456789abcdef0123456789abcdef stored",
      "2026-12-15 10:00:03,000 [ERROR] token ghp_abcdefghijklmnopqrstuvwxyz0123456789 refused",
      "2026-12-15 10:00:04,000 [INFO] learn: profile for D:\\Users\\Zoë\\Saved Games loaded (3 verdicts)",
      "2026-12-15 10:00:05,000 [INFO] monitor: stats pushed to 1 dashboard, frame p99 8.31 ms",
      "2026-12-15 10:00:06,000 [DEBUG] net: key aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3 from the service",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += std::string(kLines[i % 8]) + "\r\n";
  out.resize(bytes);
  return out;
}

// The reference of pass 1: the hexadecimal run rule alone, matches replaced.
std::size_t hex_rule_pass(pf::RegexMatcher& m, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  if (m.set_text(text) != pf::err::success) return 0;
  while (true) {
    auto found = m.find_next();
    if (!found.ok() || !found.value) break;
    const auto s = static_cast<std::size_t>(m.start(0).value);
    const auto e = static_cast<std::size_t>(m.end(0).value);
    out.append(text, last, s - last);
    out.append(privacy::TOKEN_MARKER);
    last = e;
  }
  out.append(text, last, std::string::npos);
  m.set_text(std::string_view("", 0));
  return out.size();
}

class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    auto h = pf::files().create_file(path, pf::file_access::generic_write, pf::file_share::read, nullptr,
                                     pf::disposition::create_always, pf::file_attr::archive);
    if (h.ok()) handle_ = std::move(h.value);
  }
  ~File() {
    handle_ = pf::FileHandle();
    (void)pf::files().delete_file(path_);
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 20));
      auto w = pf::files().write_file(handle_, bytes.data(), n);
      if (!w.ok() || w.value == 0) return false;
      bytes.remove_prefix(w.value);
    }
    return true;
  }
  bool flush() { return pf::files().flush_file_buffers(handle_) == pf::err::success; }

 private:
  std::string path_;
  pf::FileHandle handle_;
};

using Members = std::vector<std::pair<std::string, std::string>>;

Members members_of(const std::string& path) {
  Members out;
  const std::optional<std::string> bytes = tavrin::testing::text_of(path);
  if (!bytes) return out;
  const auto archive = tavrin::core::zip_archive::Archive::open(*bytes);
  if (!archive) return out;
  for (const auto& e : archive->entries()) {
    std::string data;
    archive->read(e, 65536, [&](std::string_view piece) {
      data.append(piece);
      return true;
    });
    out.emplace_back(e.name, std::move(data));
  }
  return out;
}

std::size_t write_archive(const Members& members, const std::string& path) {
  File file(path);
  tavrin::core::zip_archive::Writer w([&](std::string_view b) { return file.write(b); },
                                      tavrin::core::zip_archive::dos_date_time(1766000000));
  for (const auto& [name, data] : members)
    if (!w.add(name, data)) return 0;
  return w.finish() && file.flush() ? members.size() : 0;
}

std::size_t deflate_and_write(const Members& members, const std::string& path) {
  File file(path);
  std::size_t total = 0;
  std::string out;
  for (const auto& member : members) {
    const std::string& data = member.second;
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    out.resize(deflateBound(&z, data.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const std::size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    if (!file.write(std::string_view(out.data(), n))) return 0;
    total += n;
  }
  return file.flush() ? total : 0;
}

void plant_export(std::size_t sessions, std::size_t jobs) {
  const std::string logs = tavrin::core::admin_state::log_dir();
  for (const char* name : reporting::LOG_FILES)
    tavrin::testing::put(pf::winpath::join(logs, name), synthetic_log(reporting::LOG_PER_FILE_CAP));
  for (std::size_t i = 0; i < sessions; ++i) {
    const bs::Answer made = bs::create_session("responsiveness", "manual");
    if (!made.ok) continue;
    bs::append_run(made.value, "run-0",
                   Json{{"benchmark",
                         {{"score", 80.0 + static_cast<double>(i % 7)},
                          {"timer_240", {{"avg_ms", 1.0}, {"p99_ms", 2.5}}}}}});
    bs::finish_session(made.value, "complete", std::nullopt);
  }
  const std::string dir = tavrin::diag::admin_diagnostics::jobs_dir(true);
  for (std::size_t i = 0; i < jobs; ++i) {
    const std::string job = pf::winpath::join(dir, "job-" + std::to_string(1000 + i));
    tavrin::core::protected_files::create_protected_directory(job,
                                                              tavrin::core::protected_files::current_sid());
    Json result{{"state", "complete"}, {"checks", Json::array()}};
    for (int k = 0; k < 40; ++k)
      result["checks"].push_back(
          Json{{"id", "check-" + std::to_string(k)},
               {"detail", "read C:\\Users\\Alex\\AppData\\Local\\Temp\\x" + std::to_string(k)}});
    tavrin::testing::put(pf::winpath::join(job, "result.json"), result.dump());
  }
}

// Resets the peak resident size to the current one, so that the peak after a
// step is what that step added.
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  return tavrin::bench::with_sim("report_export", [&](tavrin::bench::BenchSim&) {
    std::size_t sink = 0;
    // 1. The full text pass beside the hexadecimal rule alone.
    const std::string log = synthetic_log(reporting::LOG_PER_FILE_CAP);
    auto opened = pf::regex().open(tavrin::update::privacy::patterns::kHexRun.text,
                                   tavrin::update::privacy::patterns::kHexRun.flags);
    if (!opened.ok()) return 1;
    sink += privacy::scrub_text("warm").size();  // the patterns are opened once, outside the timing
    std::vector<double> scrub_ms, hex_ms;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      sink += privacy::scrub_text(log).size();
      scrub_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      sink += hex_rule_pass(*opened.value, log);
      hex_ms.push_back(ms_since(t0));
    }
    const double scrub = tavrin::bench::median(scrub_ms), hex = tavrin::bench::median(hex_ms);
    std::printf(
        "scrub_text of %zu bytes: %.2f ms; the hexadecimal rule alone: %.2f ms; ratio %.2f (target <= 15)\n",
        log.size(), scrub, hex, hex > 0 ? scrub / hex : 0.0);

    // 2. A whole export, its memory, then the archive writer over its members.
    plant_export(reporting::MAX_SESSIONS, reporting::MAX_DIAGNOSTIC_RUNS);
    reset_peak();
    const long rss_before = tavrin::bench::status_kib("VmRSS:");
    auto t0 = Clock::now();
    const reporting::ExportResult built = reporting::build_export_archive();
    const double whole_ms = ms_since(t0);
    const long hwm_after = tavrin::bench::status_kib("VmHWM:");
    if (!built.ok) {
      std::fprintf(stderr, "export failed: %s\n", built.reason.c_str());
      return 1;
    }
    const Members members = members_of(built.path);
    reporting::delete_archive(built.path);
    std::size_t raw = 0;
    for (const auto& m : members) raw += m.second.size();
    std::printf(
        "a whole export (%zu members, %zu bytes before compression): %.1f ms; peak resident memory "
        "added %.1f MiB (target <= 32)\n",
        members.size(), raw, whole_ms, static_cast<double>(std::max(0L, hwm_after - rss_before)) / 1024.0);
    const std::string folder = tavrin::core::paths::data_dir();
    std::vector<double> zip_ms, zlib_ms;
    for (int r = 0; r < rounds; ++r) {
      t0 = Clock::now();
      sink += write_archive(members, pf::winpath::join(folder, "bench-archive.zip"));
      zip_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      sink += deflate_and_write(members, pf::winpath::join(folder, "bench-deflated.bin"));
      zlib_ms.push_back(ms_since(t0));
    }
    const double zip = tavrin::bench::median(zip_ms), zl = tavrin::bench::median(zlib_ms);
    std::printf(
        "archive writer: %.2f ms; zlib deflate in memory and one write each: %.2f ms; ratio %.2f "
        "(target <= 1.3)\n",
        zip, zl, zl > 0 ? zip / zl : 0.0);
    return sink == 0 ? 1 : 0;
  });
}
