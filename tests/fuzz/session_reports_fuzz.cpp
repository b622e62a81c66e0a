// The session report store: the input is the bytes of session_reports.json in
// the data folder of the simulated PC, listed, read report by report, given
// to the timeline and (unless rows were dropped) marked seen as a whole. Nothing raises; reading never
// changes the file; a store that did not parse lists as empty and is never
// written; a clean store written back by marking seen reads back as the same
// reports, all seen.
#include <algorithm>
#include <string>

#include "core/paths.h"
#include "fuzz_support.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"
#include "update/session_report.h"

namespace sr = tavrin::update::session_report;
using sr::Json;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  static const std::string path =
      tavrin::platform::winpath::join(tavrin::core::paths::data_dir(), std::string(sr::STORE_NAME));
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  tavrin::fuzz::rewrite(path, bytes);
  try {
    const Json listed = sr::list_reports();
    const Json& problem = listed["store_problem"];
    const bool refused = problem == "bad_json" || problem == "bad_schema";
    check(problem.is_null() || refused || problem == "dropped_entries", "a known problem tag", bytes);
    check(!refused || listed["reports"].empty(), "a store that did not parse lists as empty", bytes);
    int unseen = 0;
    for (const Json& row : listed["reports"]) {
      check(row["id"].is_string() && !row["id"].get<std::string>().empty(), "every row has its id", bytes);
      check(row["seen"].is_boolean(), "seen is a boolean", bytes);
      if (row["seen"] == false) ++unseen;
      const auto [report, tag] = sr::get_report(row["id"]);
      check(report.is_object() && report["id"] == row["id"], "a listed report reads by its id", bytes);
      check(Json(tag.empty() ? Json() : Json(tag)) == problem, "the same problem tag", bytes);
    }
    check(listed["unseen"] == unseen, "unseen counts the rows not seen", bytes);
    const Json timeline = sr::timeline_rows(20);
    check(timeline["rows"].size() == std::min<std::size_t>(listed["reports"].size(), 20), "timeline rows",
          bytes);
    check(tavrin::testing::text_of(path) == bytes, "reading never changes the file", bytes);

    if (problem == "dropped_entries") return 0;  // its first save moves it aside, as the tests show
    const Json marked = sr::mark_seen("all");
    if (refused) {
      check(marked == Json{{"ok", true}, {"changed", 0}}, "nothing to mark in a refused store",
            marked.dump());
      check(tavrin::testing::text_of(path) == bytes, "a store that did not parse is never written", bytes);
    } else {
      check(marked["changed"] == unseen, "every unseen report is marked", marked.dump());
      const Json again = sr::list_reports();
      check(again["unseen"] == 0 && again["reports"].size() == listed["reports"].size(),
            "a marked store reads back whole", bytes);
    }
  } catch (...) {
    check(false, "nothing raises", bytes);
  }
  return 0;
}
