// The readiness run set as stored: the bytes are written as
// readiness_runs.json in the data folder and read back by the store's loader,
// then judged against a fixed measurement context, and the timer and network
// readers run over the runs it yields. Checks: nothing raises; the loader and
// the text reader agree; a damaged set (not an object with a `runs` list)
// reads as none; `needs_recheck` is true whenever the age is not a number;
// every reading's value is a finite number or null.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/paths.h"
#include "core/safe_write.h"
#include "diag/readiness.h"
#include "diag/readiness_runs.h"
#include "fuzz_support.h"
#include "tavrin/platform/winpath.h"

namespace rd = tavrin::diag::readiness;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

const Json& context() {
  static const Json c = {{"windows", "10.0.22631"},
                         {"cpu", "AMD64 Family 25 Model 97 Stepping 2"},
                         {"memory", 34359738368LL},
                         {"gpus", Json::array({Json::array({"NVIDIA GeForce RTX 4070", "32.0.15.6094"})})}};
  return c;
}

void check_reading(const Json& r) {
  check(r.is_object() && r["available"].is_boolean(), "a reading says whether it is available");
  const Json& v = r["value"];
  check(v.is_null() || (v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>())),
        "a value is a finite number or null");
  if (!r["available"].get<bool>()) check(r["reason"].is_string(), "a missing reading has its reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  const std::string text(tavrin::fuzz::as_text(data, size));
  static const std::string path =
      tavrin::platform::winpath::join(tavrin::core::paths::data_dir(), rd::STORE_FILE);
  tavrin::core::safe_write::write_bytes(path, text, tavrin::core::safe_write::Fsync::off, true);
  const Json stored = rd::load_store();
  check(stored == rd::store_from_text(text), "the loader reads what the text holds");
  check(stored.is_object(), "the set is a record");
  if (!stored.empty()) check(stored["runs"].is_array(), "a set that counts has its runs list");

  const Json status = rd::measurement_status(stored, context(), 1.8e9);
  if (status["age_seconds"].is_null()) check(status["needs_recheck"].get<bool>(), "no age needs a recheck");
  const Json chosen = rd::chosen_runs(stored, status, Json::object());
  if (status["needs_recheck"].get<bool>())
    check(chosen["runs"].empty(), "a set that needs a recheck is not used");
  check_reading(rd::timer_reading(chosen));
  check_reading(rd::network_reading(chosen));
  // The same runs as a fresh set, so a damaged run still reaches the readers.
  const Json fresh = rd::chosen_runs(stored, Json{{"needs_recheck", false}}, Json::object());
  check_reading(rd::timer_reading(fresh));
  check_reading(rd::network_reading(fresh));
  return 0;
}
