/*
 * Turns raw measurements of the PC into a readiness report: a score, a band per factor, the
 * weakest factor and one suggested next step. A fixed factor table drives everything;
 * `readiness_report` calls one replaceable reader per factor, `factor_row` turns each reading into
 * a band and score, and `harmonic_mean` joins the scores of the measured rows by weight. A reader
 * that throws becomes an unmeasured row carrying the reason, so it costs its own factor and not
 * the report. The reader tables and the factor table are function-local statics shared by the
 * whole process, and `reset_readers` puts the built-in readers back.
 */
#include "diag/readiness.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/number_format.h"
#include "core/text.h"
#include "diag/readiness_runs.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::diag::readiness {

namespace {

// Entries are positional, so a new field has to go at the same place in every entry. The three
// numbers after the direction are the good, ok and attention edges: they rise for "lower" factors
// (1, 3, 6) and fall for "higher" ones (25, 10, 5), which the interpolation in `factor_score`
// relies on. The next number is the weight; the seven weights add up to 1.0. Table order is also
// the order of rows and bands in the report.
std::vector<FactorSpec> make_factors() {
  return {
      {"timer", "Timer and scheduler", "ms", "lower", 1.0, 3.0, 6.0, 0.15, "frametime",
       "timer_240.stall_p99_ms (p99 wake-up stall of a 4.17 ms sleep)",
       "Measure now (a pass runs until its 100 network samples finish: one pass timed at 20.5 s on Tavrin's "
       "test PC, 2026-09-04; 3 passes give the spread)",
       "the timer-precision probe of the responsiveness benchmark",
       "Windows Performance Toolkit assessments flag a DPC or wake-up stall above 1.0 ms and set 3.0 ms as "
       "the goal (Microsoft WPT documentation, 2024)"},
      {"dpc", "DPC and interrupt share", "%", "lower", 1.0, 3.0, 6.0, 0.15, "frametime",
       "dpc_time_pct (\\Processor Information(_Total)\\% DPC Time)",
       "sampled live from the PDH query; a benchmark or play session samples it under load",
       "the shared PDH query's system metrics",
       "Microsoft's 100 us per-DPC driver target with the 1.0 ms stall line gives under 1 %, 1 to 3 % and "
       "over 3 % of CPU time (Microsoft driver guidance, 2024)"},
      {"thermal", "Thermal and clock sustain", "%", "lower", 5.0, 15.0, 30.0, 0.2, "stability",
       "sustained clock sag % (cpu_max_freq_pct / GPU clocks.sm, first vs last 30 s of a load window of 60 s "
       "or more)",
       "play for a minute or more with the observer on, or run a verification session; a snapshot "
       "temperature is not a measurement",
       "the benchmark observer's clock-sag report",
       "A sag under 5 % is sustained, 5 to 15 % is visible and 15 % or more is throttling; a GPU boost clock "
       "loses about 15 MHz per 5 C (1 to 5 % of frame rate), 95 C is a design target of recent Ryzen parts, "
       "and a thermal reason flag forces attention (vendor documentation, 2023)"},
      {"memory", "Memory", "%", "higher", 25.0, 10.0, 5.0, 0.15, "stability",
       "mem_available_mb as % of installed RAM (\\Memory\\Available MBytes)",
       "sampled live from the PDH query", "the shared PDH query's system metrics",
       "Microsoft's performance guidance sees trouble below 10 % of RAM available and treats 25 % as the "
       "comfortable line (Windows performance guide, 2023)"},
      {"storage", "Storage", "ms", "lower", 1.0, 10.0, 20.0, 0.15, "stability",
       "disk_read_latency_ms (\\PhysicalDisk(_Total)\\Avg. Disk sec/Read)",
       "not measurable at idle: the counter only averages reads that completed in the last sample window (an "
       "average over zero reads is undefined, not 0); a dedicated 4 KiB read probe is not built yet",
       "the shared PDH query with the disk media type from MSFT_PhysicalDisk",
       "SSD-class reads complete under 1 ms and hard-disk reads take milliseconds, so the step from hard "
       "disk to SSD is the large one and a system with only a hard disk forces attention (storage vendor "
       "measurements, 2023)"},
      {"network", "Network", "ms", "lower", 3.0, 10.0, 30.0, 0.1, "latency",
       "TCP-connect jitter ms (mean absolute consecutive delta); RTT p95, loss %, added latency under load, "
       "RSSI dBm alongside",
       "Measure now (100 TCP samples per pass)", "the network probe of the responsiveness benchmark",
       "Microsoft's media network requirements put jitter under 3 ms as optimal and over 30 ms in the lowest "
       "band, loss under 0.5 % and round trip under 60 ms; more than 50 ms added under load is a problem and "
       "a signal worse than -67 dBm calls for Ethernet (Microsoft Teams network guidance, 2024)"},
      {"boot", "Boot", "ms", "lower", 30000.0, 60000.0, 120000.0, 0.1, "stability",
       "BootPostBootTime ms (Event 100) or FwPOSTTime ms; degradation events 101-110",
       "read from Windows' own boot records; Event 100 needs the elevated pass on some builds",
       "the boot summary of the diagnostic checks (Windows event log and registry)",
       "Windows' own Diagnostics-Performance verdict counts: any degradation event 101 to 110 forces "
       "attention; the 30 s and 60 s edges are a product rule and a firmware POST over 10 s is informational "
       "(Windows event documentation, 2024)"},
  };
}

// Gives a score to a reading that has a band but no number to interpolate. Any text other than
// "good" or "ok" counts as attention, so callers check the band name first.
int band_score(std::string_view band) {
  if (band == "good") return BAND_GOOD;
  if (band == "ok") return BAND_OK;
  return BAND_ATTENTION;
}

// A null, a number or any other non-string yields the fallback, so optional reading fields need no
// check of their own before they come here.
std::string text_or(const Json& v, const std::string& fallback) {
  return v.is_string() ? v.get<std::string>() : fallback;
}

// Call only after `is_number` has accepted the value: the conversion throws on a JSON type that is
// not numeric.
double num(const Json& v) { return v.get<double>(); }

// Strips spaces only, not tabs or line breaks. It matters when a label is built as number, space,
// unit and the unit is empty, which would leave a trailing space.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// The published signal that outranks the value's band, if one holds.
std::optional<std::string> override_for(const std::string& key, const Json& r) {
  // Looks up a numeric side field of the reading. The `contains` test has to come first, because
  // indexing a const JSON object with an absent key is undefined; an absent or non-numeric signal
  // simply means no override.
  auto field = [&](const char* name) -> std::optional<double> {
    if (!r.is_object() || !r.contains(name) || !is_number(r[name])) return std::nullopt;
    return num(r[name]);
  };
  if (key == "boot") {
    if (auto d = field("degradation"); d && *d > 0) return "Windows recorded a boot-degradation event";
  } else if (key == "thermal") {
    if (auto t = field("throttle_flag"); t && *t != 0) return "a thermal throttle reason flag is active";
  } else if (key == "storage") {
    if (r.is_object() && r.contains("has_hdd") && r["has_hdd"].is_boolean() && r["has_hdd"].get<bool>())
      return "the system drive is a hard disk with no SSD";
  } else if (key == "network") {
    // The first signal that holds supplies the reason, in the order loss, added latency, signal
    // strength. The limits are strict: a loss of exactly 2.0 does not trigger, and -67 dBm passes
    // while -68 does not.
    if (auto l = field("loss_pct"); l && *l > 2.0) return "packet loss " + short_form(*l) + "% (> 2%)";
    if (auto a = field("added_ms"); a && *a > 50.0)
      return core::number_format::fixed(*a, 0) + " ms added under load (> 50 ms)";
    if (auto s = field("rssi_dbm"); s && *s < -67.0)
      return "RSSI " + core::number_format::fixed(*s, 0) + " dBm (worse than -67 dBm: use Ethernet)";
  }
  return std::nullopt;
}

// Makes an absent key and an explicit null look alike to the caller, and accepts a reading that is
// not an object at all.
Json copy_or_null(const Json& r, const char* key) {
  return r.is_object() && r.contains(key) ? r[key] : Json(nullptr);
}

std::string upper_first(std::string s) {
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char can hold for non-ASCII bytes.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Spells out the band edges for display, with the comparison turned round for "higher" factors.
// The third edge is not printed because it shapes only the score, not the band. The edges are
// inclusive here just as in `band_for`, so the two must change together.
std::string criteria(const FactorSpec& f) {
  const std::string u = f.unit.empty() ? "" : " " + f.unit;
  if (f.direction == "higher")
    return "good >= " + short_form(f.good) + u + ", ok >= " + short_form(f.ok) + u + ", attention below (" +
           f.source + ")";
  return "good <= " + short_form(f.good) + u + ", ok <= " + short_form(f.ok) + u + ", attention above (" +
         f.source + ")";
}

// The measured row with the lowest (score, key) among those `pick` accepts.
const Json* lowest(const std::vector<Json>& rows, const std::function<bool(const Json&)>& pick) {
  // Points into `rows`, so the result is valid only while that vector lives and is not resized. It
  // stays null when no measured row is accepted.
  const Json* best = nullptr;
  for (const Json& r : rows) {
    // The measured test comes first because an unmeasured row has a null score, and reading that
    // as an int below would throw.
    if (!r["measured"].get<bool>() || !pick(r)) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    const int s = r["score"].get<int>(), bs = (*best)["score"].get<int>();
    // Equal scores are settled by key, so the choice does not depend on row order: with "timer"
    // and "dpc" both at 60, "dpc" wins.
    if (s < bs || (s == bs && r["key"].get<std::string>() < (*best)["key"].get<std::string>())) best = &r;
  }
  return best;
}

// Picks one piece of advice by priority: the worst attention factor, then the unmeasured factors,
// then the lowest ok factor, then the all-clear. A known problem therefore comes before missing
// data: with memory in attention and boot unmeasured, the advice is about memory.
Json next_step(const std::vector<Json>& rows) {
  const std::size_t n = rows.size();
  if (const Json* a = lowest(rows, [](const Json& r) { return r["band"] == "attention"; })) {
    const FactorSpec spec = factor_spec((*a)["key"].get<std::string>());
    // An override explains the band better than the value does, since the value alone may look
    // good; without one the label, such as the measured number with its unit, is the reason.
    const std::string why =
        (*a)["override"].is_string() ? (*a)["override"].get<std::string>() : text_or((*a)["label"], "");
    return {{"factor", spec.key},
            {"kind", "attention"},
            {"text", spec.name + " needs attention: " + why + ". Metric " + spec.metric + ". " +
                         upper_first(spec.how_to_measure) + "."}};
  }
  std::vector<std::string> missing;
  for (const Json& r : rows)
    if (!r["measured"].get<bool>()) missing.push_back(r["name"].get<std::string>());
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    return {{"factor", nullptr},
            {"kind", "measure"},
            {"text", "Measure now: " + std::to_string(missing.size()) + " of " + std::to_string(n) +
                         " factors not measured yet (" + names +
                         "). A factor that was not measured is left out of the score, never guessed."}};
  }
  // Reached only when every row is measured and none is in attention, which is what lets the text
  // say that all factors were measured.
  if (const Json* o = lowest(rows, [](const Json& r) { return r["band"] == "ok"; })) {
    return {{"factor", (*o)["key"]},
            {"kind", "ok"},
            {"text", "All " + std::to_string(n) + " factors measured; the lowest is " +
                         (*o)["name"].get<std::string>() + " (" + text_or((*o)["label"], "") +
                         "), in the ok band. Capture a play session for the per-game frame factors."}};
  }
  return {{"factor", nullptr},
          {"kind", "clear"},
          {"text", "All " + std::to_string(n) +
                       " factors measured and in the good band. Nothing to fix from these measurements; "
                       "capture a play session for the per-game frame factors."}};
}

// The keys must match those of the factor table. A factor without an entry here is reported as not
// measured, with "no reader installed" in its reason.
std::map<std::string, Reader> real_readers() {
  return {{"timer", &read_timer},   {"dpc", &read_dpc},         {"thermal", &read_thermal},
          {"memory", &read_memory}, {"storage", &read_storage}, {"network", &read_network},
          {"boot", &read_boot}};
}

}  // namespace

// Built on the first call and kept for the life of the program, so references to the table and its
// entries stay valid.
const std::vector<FactorSpec>& FACTORS() {
  static const std::vector<FactorSpec> table = make_factors();
  return table;
}

Json WEIGHTS() {
  Json w = Json::object();
  for (const FactorSpec& f : FACTORS()) w[f.key] = f.weight;
  return w;
}

// Returns a copy and throws on an unknown key; `next_step` relies on row keys having come from the
// same table.
FactorSpec factor_spec(std::string_view key) {
  for (const FactorSpec& f : FACTORS())
    if (f.key == key) return f;
  throw std::out_of_range("unknown readiness factor: " + std::string(key));
}

// NaN is refused because each comparison with it is false, which would drop it into the attention
// band as if it had been measured. Infinity is accepted, so callers that cannot use it must test
// for it themselves.
bool is_number(const Json& v) {
  if (v.is_boolean() || !v.is_number()) return false;
  return !std::isnan(v.get<double>());
}

// Absent, non-numeric and NaN fields all come back as nothing, so a caller cannot mistake a gap
// for a zero.
std::optional<double> number_field(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !is_number(*it)) return std::nullopt;
  return it->get<double>();
}

std::string short_form(double v) { return core::number_format::general(v); }

// Names the standard category of a caught exception by rethrowing it. The pointer must not be
// null. Derived types have to be caught before their bases: `invalid_argument` and `out_of_range`
// are both `logic_error`, and would be reported as such if that handler came first. Other
// subclasses get the name of their nearest listed base, so a `system_error` reads "runtime_error".
std::string error_kind(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::invalid_argument&) {
    return "invalid_argument";
  } catch (const std::out_of_range&) {
    return "out_of_range";
  } catch (const std::runtime_error&) {
    return "runtime_error";
  } catch (const std::logic_error&) {
    return "logic_error";
  } catch (const std::exception&) {
    return "exception";
  } catch (...) {
    return "unknown";
  }
}

// An edge value belongs to the better band: for the timer factor 1.0 is good, 3.0 is ok and 3.1 is
// attention. For memory, a "higher" factor, 25 is good and 9 is attention. A value that is not a
// number gets no band.
std::optional<std::string> band_for(const Json& value, const FactorSpec& spec) {
  if (!is_number(value)) return std::nullopt;
  const double v = num(value);
  if (spec.direction == "higher") {
    if (v >= spec.good) return "good";
    if (v >= spec.ok) return "ok";
    return "attention";
  }
  if (v <= spec.good) return "good";
  if (v <= spec.ok) return "ok";
  return "attention";
}

// Maps a value to 5 to 100 along two straight lines: 100 at the good edge, 60 at the ok edge, 20
// at the attention edge. For the timer edges 1, 3 and 6, a value of 2 gives 100 - 40 * 1 / 2 = 80
// and 4.5 gives 60 - 40 * 1.5 / 3 = 40. Past the attention edge the second line goes on falling
// until the clamp stops it at 5.
std::optional<int> factor_score(const Json& value, const FactorSpec& spec) {
  if (!is_number(value)) return std::nullopt;
  double v = num(value), good = spec.good, ok = spec.ok, att = spec.attention;
  // Negating the value and the edges turns "higher is better" into "lower is better", so one set
  // of formulas serves both. Memory at 17.5 becomes -17.5 between -25 and -10, and scores 100 - 40
  // * 7.5 / 15 = 80.
  if (spec.direction == "higher") {
    v = -v;
    good = -good;
    ok = -ok;
    att = -att;
  }
  double s;
  if (v <= good)
    s = 100.0;
  else if (v <= ok)
    s = ok == good ? 100.0 : 100.0 - 40.0 * (v - good) / (ok - good);
  else
    s = att == ok ? 60.0 : 60.0 - 40.0 * (v - ok) / (att - ok);
  s = std::clamp(s, 5.0, 100.0);  // an infinity clamps too
  return static_cast<int>(core::number_format::round_half_even(s, 0));
}

// Weighted harmonic mean, which one bad factor pulls down much further than an arithmetic mean
// would: scores 100 and 20 at equal weight give about 33, not 60. Dividing by the sum of the
// weights actually used means skipped pairs neither help nor hurt.
std::optional<double> harmonic_mean(const std::vector<std::pair<Json, Json>>& pairs) {
  double wsum = 0, inv = 0;
  bool any = false;
  for (const auto& [score, weight] : pairs) {
    if (!is_number(score) || !is_number(weight)) continue;
    const double w = num(weight);
    // Written as a negated comparison so that zero and negative weights are both dropped; an
    // infinite weight would make the quotient meaningless.
    if (!(w > 0) || std::isinf(w)) continue;
    // The floor of 1 keeps a zero or negative score from dividing by zero or flipping the sign of
    // the sum.
    const double s = std::max(1.0, num(score));
    wsum += w;
    inv += w / s;
    any = true;
  }
  // No usable pair means no score at all, not a score of 0. The second test covers an infinite
  // score, whose share of the sum is 0.
  if (!any || inv <= 0) return std::nullopt;
  return wsum / inv;
}

// Builds the full row with each field present from the start, nulls included, so an unmeasured
// factor has the same shape as a measured one. The reading then takes one of three ways:
// unavailable, a forced band without a number, or a number judged by the factor's edges.
Json factor_row(const FactorSpec& f, const Json& reading) {
  Json row = {{"key", f.key},
              {"name", f.name},
              {"metric", f.metric},
              {"unit", f.unit},
              {"weight", f.weight},
              {"producer", f.producer},
              {"source", f.source},
              {"affects", f.affects},
              {"how_to_measure", f.how_to_measure},
              {"evidence_tier", EVIDENCE_TIER},
              {"measured", false},
              {"value", nullptr},
              {"band", nullptr},
              {"score", nullptr},
              {"label", nullptr},
              {"spread", nullptr},
              {"reason", nullptr},
              {"override", nullptr},
              {"measured_at", nullptr}};
  // Only a real boolean true counts; a null reading, a missing flag or a 1 leaves the factor
  // unmeasured.
  const bool available = reading.is_object() && reading.contains("available") &&
                         reading["available"].is_boolean() && reading["available"].get<bool>();
  const Json reason = copy_or_null(reading, "reason");
  if (!available) {
    row["reason"] = text_or(reason, "not measured");
    return row;
  }
  const Json value = copy_or_null(reading, "value");
  const Json forced = copy_or_null(reading, "forced_band");
  // A forced band is looked at only when there is no usable number. The row then counts as
  // measured, with a score from `band_score` and a null value. An unknown band name falls through
  // to "not measured".
  if (!is_number(value)) {
    if (forced == "good" || forced == "ok" || forced == "attention") {
      const std::string band = forced.get<std::string>();
      row["measured"] = true;
      row["band"] = band;
      row["score"] = band_score(band);
      row["label"] = text_or(copy_or_null(reading, "label"), band + ", no value");
      row["spread"] = copy_or_null(reading, "spread");
      row["measured_at"] = copy_or_null(reading, "measured_at");
      row["override"] = text_or(copy_or_null(reading, "override"), "forced to " + band);
      return row;
    }
    row["reason"] = text_or(reason, "not measured");
    return row;
  }
  // Both optionals are sure to hold a value here, because `is_number` has already passed.
  std::string band = *band_for(value, f);
  int score = *factor_score(value, f);
  // An override can only make a result worse: a network jitter of 2 ms is good by itself, but a 3%
  // loss moves the row to attention and caps its score. A value already in attention keeps its own
  // score and no override text, so its label serves as the reason.
  if (const auto ov = override_for(f.key, reading); ov && band != "attention") {
    band = "attention";
    score = std::min(score, BAND_ATTENTION);
    row["override"] = *ov;
  }
  row["measured"] = true;
  row["value"] = value;
  row["band"] = band;
  row["score"] = score;
  row["label"] = text_or(copy_or_null(reading, "label"), trimmed(short_form(num(value)) + " " + f.unit));
  row["spread"] = copy_or_null(reading, "spread");
  row["measured_at"] = copy_or_null(reading, "measured_at");
  const Json unit = copy_or_null(reading, "unit");
  // The reader may replace the unit of the table; an empty or non-string one leaves the table's
  // unit in place.
  if (unit.is_string() && !unit.get<std::string>().empty()) row["unit"] = unit;
  return row;
}

// Returns the live table, not a copy, so replacing an entry changes later reports. There is no
// locking here; callers must not change it while a report is being built.
std::map<std::string, Reader>& readers() {
  static std::map<std::string, Reader> table = real_readers();
  return table;
}

// Kept apart from the factor readers because the play session has no weight and no row, and so
// does not touch the score.
Reader& play_session_reader() {
  static Reader r = &read_play_session;
  return r;
}

Reader& context_reader() {
  static Reader r = &measurement_context;
  return r;
}

// Clears the cached boot result as well, since otherwise a boot reading taken earlier could
// outlive the reset.
void reset_readers() {
  readers() = real_readers();
  play_session_reader() = &read_play_session;
  context_reader() = &measurement_context;
  reset_boot_cache();
}

// Runs in a fixed order: read and judge each factor, aggregate the measured ones, then describe
// the play session and the measurement status. With no factor measured the score and the weakest
// factor are null, while the grade still says "measured 0 of 7".
Json readiness_report(const Json& capture_policy, const Json& game, const Json& refresh_hz) {
  std::vector<Json> rows;
  for (const FactorSpec& f : FACTORS()) {
    Json reading;
    try {
      const auto it = readers().find(f.key);
      // A missing entry and an empty function are treated alike; the throw lands in the handler
      // below and becomes that row's reason.
      if (it == readers().end() || !it->second) throw std::logic_error("no reader installed");
      reading = it->second();
    } catch (...) {
      const auto e = std::current_exception();
      reading = {{"available", false},
                 {"value", nullptr},
                 {"reason", f.producer + " failed: " + error_kind(e) + ": " + core::text::error_text(e)}};
    }
    rows.push_back(factor_row(f, reading));
  }
  std::vector<std::pair<Json, Json>> pairs;
  Json not_measured = Json::array();
  int measured = 0;
  for (const Json& r : rows) {
    if (r["measured"].get<bool>()) {
      ++measured;
      // Only measured rows enter the mean, so the remaining weights are rescaled: with just timer
      // and dpc measured, each counts for half of the score.
      pairs.emplace_back(r["score"], r["weight"]);
    } else {
      not_measured.push_back({{"key", r["key"]},
                              {"name", r["name"]},
                              {"reason", r["reason"]},
                              {"how_to_measure", r["how_to_measure"]}});
    }
  }
  const auto mean = harmonic_mean(pairs);
  const int total = static_cast<int>(rows.size());
  Json weakest = nullptr;
  // Accepts each measured row whatever its band, so a weakest factor is named even when all are
  // good.
  if (const Json* w = lowest(rows, [](const Json&) { return true; }))
    weakest = {{"key", (*w)["key"]},     {"name", (*w)["name"]}, {"band", (*w)["band"]},
               {"value", (*w)["value"]}, {"unit", (*w)["unit"]}, {"label", (*w)["label"]},
               {"score", (*w)["score"]}};

  Json play;
  // A failure here is turned into an unavailable session, so the factor results gathered above are
  // still reported.
  try {
    play = play_session_reader()();
  } catch (...) {
    const auto e = std::current_exception();
    play = {{"available", false},
            {"limit_code", "unknown"},
            {"reason", "play-session reader failed: " + error_kind(e) + ": " + core::text::error_text(e)}};
  }
  Json bands = Json::array();
  for (const FactorSpec& f : FACTORS())
    bands.push_back({{"key", f.key}, {"name", f.name}, {"criteria", criteria(f)}});

  Json report = Json::object();
  report["score"] =
      mean ? Json(static_cast<int>(core::number_format::round_half_even(*mean, 0))) : Json(nullptr);
  report["grade"] = "measured " + std::to_string(measured) + " of " + std::to_string(total);
  report["coverage"] = {{"measured", measured}, {"total", total}, {"not_measured", std::move(not_measured)}};
  report["weakest"] = std::move(weakest);
  // Copied rather than moved, because `next_step` still reads the rows below.
  report["factors"] = rows;
  report["weights"] = WEIGHTS();
  report["thresholds_version"] = THRESHOLDS_VERSION;
  report["aggregation"] = AGGREGATION;
  report["bands"] = std::move(bands);
  report["next"] = next_step(rows);
  report["play_session"] = play_block(play, capture_policy, game, refresh_hz);
  // Converted to double before the division, so the seconds keep their fraction.
  report["generated_at"] = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  Json status;
  // When the store cannot be loaded or judged, the status is worked out from an empty store
  // instead, and the rest of the report is kept.
  try {
    status = measurement_status(load_store());
  } catch (...) {
    status =
        measurement_status(Json::object(), nullptr, static_cast<double>(platform::clock().wall_ns()) / 1e9);
  }
  report["measurement"] = std::move(status);
  return report;
}

}  // namespace tavrin::diag::readiness
