// One verified journaled registry change in the recovery store, beside the
// bare durable write of a file of the same size in the same folder (temporary
// file, write, fsync, rename). Prints the median of each and their ratio.
//
// Usage: bench_journal_bench [changes=200]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/change_journal.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

bool bare_write(const std::string& folder, const std::string& text, int i) {
  std::string tmp = folder + "/bench." + std::to_string(i) + ".tmp";
  std::string target = folder + "/bench.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = argc > 1 ? std::stoi(argv[1]) : 200;
  return bench::with_sim("journal", [&](bench::BenchSim&) {
    int failed = 0;
    double journaled = 0, bare = 0;
    {
      namespace cj = core::change_journal;
      // A setting keeps at most kMaxIntents changes before it must be restored,
      // so the changes go round enough settings that none is refused.
      const int settings = std::max(1, static_cast<int>((changes + cj::kMaxIntents - 1) / cj::kMaxIntents));
      cj::RegistryCatalog catalog;
      for (int k = 0; k < settings; ++k)
        catalog.push_back(
            {"registry:bench" + std::to_string(k),
             {platform::RootKey::local_machine, "SOFTWARE\\TavrinBench", "Value" + std::to_string(k)}});
      cj::Journal journal("os", cj::registry_resources(catalog));
      std::vector<double> j_us, b_us;
      const std::string record = platform::sim::files_control::host_path(journal.path);
      const std::string folder = record.substr(0, record.rfind('/'));
      for (int i = 0; i < changes; ++i) {
        auto t0 = Clock::now();
        cj::ChangeResult r =
            journal.change("registry:bench" + std::to_string(i % settings), cj::registry_target(i % 7 + 1));
        auto t1 = Clock::now();
        if (!r.ok) {
          if (failed++ == 0) std::fprintf(stderr, "change failed: %s\n", r.message.c_str());
        }
        j_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // As many bytes as the record holds now that it has this change.
        std::error_code size_error;
        const auto size = std::filesystem::file_size(record, size_error);
        const std::string text(size_error ? 0 : size, ' ');
        auto t2 = Clock::now();
        if (!bare_write(folder, text, i)) ++failed;
        auto t3 = Clock::now();
        b_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      }
      journaled = bench::median(j_us);
      bare = bench::median(b_us);
    }
    std::printf("journaled change (median of %d)   %9.1f us\n", changes, journaled);
    std::printf("temp+write+fsync+rename (median)  %9.1f us\n", bare);
    std::printf("ratio journaled / bare            %9.2fx   (target <= 3x)\n",
                bare > 0 ? journaled / bare : 0.0);
    if (failed) std::printf("failures: %d\n", failed);
    return failed ? 1 : 0;
  });
}
