// The repair ledger and the recommendations on the simulated PC:
//   bench_repair_ledger [rounds=9]
// 1. `record_repair` appending one record to a ledger of realistic records a
//    few appends short of its cap, beside the least an append to a JSON
//    ledger does: a bare read and parse of the same ledger, the record added,
//    the document written, flushed and replaced in the same folder through
//    the same file layer. Target ≤ 2×.
// 2. One `list_recommendations` given a checkup run (no ledger yet)
//    beside `core::dump_json` of the same run. Target ≤ 3×.
// Medians of the rounds, taken in turns, and their ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "diag/diagnostic_checks.h"
#include "diag/remediation.h"
#include "diag/repair_ledger.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace pf = tavrin::platform;
namespace rem = tavrin::diag::remediation;
using tavrin::core::Json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Json finding(int i) {
  return Json{{"finding_id", "power_plan.power_saver_active"},
              {"check_id", "power_plan"},
              {"problem", "Power Saver is active, which caps the processor's speed in games (" +
                              std::to_string(i) + ")."},
              {"evidence", Json::array({"active plan: Power saver (a1841308-3541-4fab-bc81-f71556f20b4a)",
                                        "processor maximum state on AC: 70 %"})},
              {"probable_cause", "A laptop utility or a manual change selected the Power Saver plan."},
              {"severity", "warning"},
              {"confidence", 0.9},
              {"confidence_band", "high"},
              {"repair_steps", Json::array({"Open Settings > System > Power & battery.",
                                            "Set Power mode to Balanced or Best performance."})},
              {"admin_required_for_repair", false},
              {"verification_step", "Run the checkup again: the power plan finding should be gone."},
              {"disruption_warning", ""},
              {"recovery_instructions", "Select Power Saver again in the same place to go back."},
              {"automatic_action", false}};
}

std::string ledger_path() { return pf::winpath::join(tavrin::core::paths::data_dir(), rem::LEDGER_FILE); }

std::string read_text(const std::string& path) {
  return tavrin::core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt,
                                                     rem::LEDGER_MAX_CHARS * 4 + 4);
}

tavrin::core::JsonWriteOptions ledger_form() {
  tavrin::core::JsonWriteOptions o;
  o.indent = 2;
  o.allow_nan = false;
  return o;
}

// Fills the ledger with copies of real records (a repair and its
// verification) up to `room` characters short of the cap.
bool plant_ledger(std::size_t room) {
  const rem::LedgerAnswer repair = rem::record_repair(finding(0), true);
  if (!repair.ok) {
    std::fprintf(stderr, "record_repair: %s\n", repair.reason.c_str());
    return false;
  }
  const rem::LedgerAnswer verified = rem::verify_repair(repair.record["record_id"]);
  if (!verified.ok) {
    std::fprintf(stderr, "verify_repair: %s\n", verified.reason.c_str());
    return false;
  }
  Json doc = Json::parse(read_text(ledger_path()));
  const Json pair = doc["records"];
  auto copies_of = [&](std::size_t copies) {
    Json records = Json::array();
    for (std::size_t i = 0; i < copies; ++i) {
      for (Json rec : pair) {
        rec["record_id"] = rec["record_id"].get<std::string>() + "-" + std::to_string(i);
        if (rec.contains("repair_record_id"))
          rec["repair_record_id"] = rec["repair_record_id"].get<std::string>() + "-" + std::to_string(i);
        records.push_back(std::move(rec));
      }
    }
    return records;
  };
  // The size of one more pair as the document indents it.
  Json probe = doc;
  probe["records"] = copies_of(0);
  const std::size_t empty_chars = tavrin::core::dump_json(probe, ledger_form()).text.size();
  probe["records"] = copies_of(100);
  const std::size_t per_pair =
      (tavrin::core::dump_json(probe, ledger_form()).text.size() - empty_chars) / 100 + 1;
  Json records = copies_of((rem::LEDGER_MAX_CHARS - room - empty_chars) / per_pair);
  doc["records"] = std::move(records);
  const auto text = tavrin::core::dump_json(doc, ledger_form());
  if (!text.ok || text.text.size() > rem::LEDGER_MAX_CHARS) return false;
  tavrin::core::safe_write::write_text(ledger_path(), text.text, "utf-8", true);
  std::printf("ledger of %zu records, %zu characters (cap %zu)\n", doc["records"].size(), text.text.size(),
              rem::LEDGER_MAX_CHARS);
  return true;
}

// The reference: read, parse, add, write, flush and replace, nothing else.
std::size_t bare_append(const std::string& into, const Json& record) {
  Json doc;
  tavrin::core::JsonReadOptions options;
  const std::string bytes = read_text(ledger_path());
  options.max_bytes = bytes.size() + 1;
  if (!tavrin::core::parse_json(bytes, doc, options).ok) return 0;
  doc["records"].push_back(record);
  const auto text = tavrin::core::dump_json(doc, ledger_form());
  tavrin::core::safe_write::write_text(into, text.text, "utf-8", true);
  return text.text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  return tavrin::bench::with_sim("repair_ledger", [&](tavrin::bench::BenchSim&) {
    std::size_t sink = 0;
    // The recommendations first, before the ledger exists (its read is the
    // simulated file layer's work more than the listing's).
    const Json run = tavrin::diag::run_all_checks();
    std::vector<double> list_ms, dump_ms;
    for (int r = 0; r < rounds * 10; ++r) {
      auto t0 = Clock::now();
      sink += rem::list_recommendations(run).size();
      list_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      sink += tavrin::core::dump_json(run).text.size();
      dump_ms.push_back(ms_since(t0));
    }
    const double list = tavrin::bench::median(list_ms), dump = tavrin::bench::median(dump_ms);
    std::printf(
        "list_recommendations of a checkup run: %.3f ms; dump_json of the run: %.3f ms; ratio %.2f "
        "(target <= 3)\n",
        list, dump, dump > 0 ? list / dump : 0.0);
    if (!plant_ledger(static_cast<std::size_t>(rounds + 4) * 4096)) {
      std::fprintf(stderr, "could not plant the ledger\n");
      return 1;
    }
    const std::string other = pf::winpath::join(tavrin::core::paths::data_dir(), "bench-ledger.json");
    const Json one = finding(1);
    std::vector<double> append_ms, bare_ms;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      const rem::LedgerAnswer a = rem::record_repair(finding(r + 2), true);
      append_ms.push_back(ms_since(t0));
      if (!a.ok) {
        std::fprintf(stderr, "record_repair failed: %s\n", a.reason.c_str());
        return 1;
      }
      t0 = Clock::now();
      sink += bare_append(other, Json{{"kind", "repair"}, {"finding", one}});
      bare_ms.push_back(ms_since(t0));
    }
    const double append = tavrin::bench::median(append_ms), bare = tavrin::bench::median(bare_ms);
    std::printf(
        "record_repair: %.2f ms; bare read, parse, add, write and replace: %.2f ms; ratio %.2f "
        "(target <= 2)\n",
        append, bare, bare > 0 ? append / bare : 0.0);

    return sink == 0 ? 1 : 0;
  });
}
