// The block of the last play session: five frame factors from the latest
// published frame metrics, kept apart from the readiness score.
#include <algorithm>
#include <cctype>

#include "capture/presentmon.h"
#include "capture/presentmon_run.h"
#include "core/number_format.h"
#include "core/text.h"
#include "diag/readiness.h"
#include "diag/readiness_runs.h"

namespace tavrin::diag::readiness {

namespace nf = core::number_format;

namespace {

// Holds the fixed text of one row. The value, band and label are worked out per reading and joined
// to it in play_row.
struct PlayFactor {
  const char* key;
  const char* name;
  const char* metric;
  const char* unit;
  const char* source;
};

// play_block picks entries by position (0 frame rate, 1 consistency, 2 stutter, 3 presentation, 4
// latency), so a new or moved entry needs the indexes there changed too. Otherwise a value is
// shown under another factor's name, unit and source.
constexpr PlayFactor kPlayFactors[] = {
    {"frame_rate", "Frame rate vs target",
     "time-weighted 1 % low (fps_p1_integral) or fps_p1 against the display refresh (or a 60 fps floor when "
     "the "
     "refresh was not read)",
     "fps", "Tavrin's product rule: play is steady when the 1 % low is at least 0.8 times the target (2026)"},
    {"consistency", "Frame-time consistency", "frametime_p99_ms / frametime_p50_ms", "ratio",
     "The stutter overlay fires above a p99 / p50 ratio of 2; frame-time variances under 4 ms are not "
     "visible and "
     "about 8 ms are a problem (frame-pacing measurements, 2023)"},
    {"stutter", "Stutter", "stutter_per_min (frames above 2 x the median frametime)", "per min",
     "A stutter is a frame above twice the median frame time (published stutter definition, 2023); under 1 "
     "and "
     "under 6 per minute are Tavrin's product bands"},
    {"presentation", "Presentation path", "present_mode_dominant", "",
     "Microsoft's flip-model guidance: presentation that skips the desktop compositor (hardware independent "
     "flip, "
     "hardware-composed independent flip on a multiplane overlay, legacy flip) is good; composed flip or "
     "copy "
     "through the compositor is not (Microsoft DXGI documentation, 2024)"},
    {"latency", "PC latency", "click_latency_p95_ms (or input_latency_p95_ms)", "ms",
     "A published measurement puts GPU-bound PC latency at 15 to 25 ms with a vendor low-latency mode; the "
     "bands "
     "are under 30, 30 to 60 and over 60 ms (latency measurements, 2023)"},
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Text that is blank throughout returns early, because the length arithmetic below needs a first
// non-blank position.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

Json play_row(const PlayFactor& f, const Json& value, const std::string& band, const std::string& label) {
  return {{"key", f.key},   {"name", f.name}, {"metric", f.metric}, {"source", f.source},
          {"value", value}, {"unit", f.unit}, {"band", band},       {"label", label}};
}

std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

// Usable metrics win outright and the availability record is not looked at. Without them the
// causes are tried in order: missing binary, then missing elevation, then the general reason. When
// both the binary and the rights are missing, the binary is therefore the one reported.
Json play_session_reading(const Json& metrics, const Json& availability) {
  if (metrics.is_object()) {
    const Json process = metrics.value("process", Json());
    // A non-empty process name is preferred; otherwise the game member is passed on as it is,
    // possibly null.
    const bool named = process.is_string() && !process.get<std::string>().empty();
    return {{"available", true},
            {"metrics", metrics},
            {"ts", metrics.value("ts", Json())},
            {"tier", "t1_frames_etw"},
            {"game", named ? process : metrics.value("game", Json())}};
  }
  // Prefers the availability record's own reason and uses the fallback when that is absent, empty
  // or not text. It may only be called once availability is known to be an object, because value()
  // throws on other types.
  auto reason_or = [&](const char* fallback) {
    const Json r = availability.value("reason", Json());
    return r.is_string() && !r.get<std::string>().empty() ? r.get<std::string>() : std::string(fallback);
  };
  // Comparing with an explicit false means a missing or null has_binary is not taken as an absent
  // binary and falls through to the next test.
  if (availability.is_object() && availability.value("has_binary", Json()) == Json(false))
    return {{"available", false},
            {"limit_code", "presentmon_absent"},
            {"reason", reason_or("PresentMon binary not bundled")}};
  if (availability.is_object() && availability.value("is_admin", Json()) == Json(false))
    return {{"available", false},
            {"limit_code", "not_elevated"},
            {"reason", reason_or("frame capture needs administrator")}};
  return {{"available", false},
          {"limit_code", "unknown"},
          {"reason", "no recent frame capture (no game captured yet, or the capture is stale)"}};
}

// Turns a failure to read the metrics into an unavailable reading instead of letting it escape.
// Availability is asked for only when there are no metrics, since it serves just to explain their
// absence.
Json read_play_session() {
  std::optional<Json> metrics;
  try {
    metrics = capture::latest_metrics();
  } catch (...) {
    const auto e = std::current_exception();
    return {{"available", false},
            {"limit_code", "unknown"},
            {"reason", "frame metrics unreadable: " + error_kind(e) + ": " + core::text::error_text(e)}};
  }
  if (metrics && metrics->is_object()) return play_session_reading(*metrics, nullptr);
  Json availability;
  try {
    availability = capture::availability().to_json();
  } catch (...) {
    // With no availability record, play_session_reading ends at its general "no recent frame
    // capture" reason.
    availability = nullptr;
  }
  return play_session_reading(nullptr, availability);
}

// Each factor is added only if its inputs were measured, so the factors array can be shorter than
// the table or even empty while the block is still available. An unavailable reading keeps the
// same outer shape, with an empty array and a limit code.
Json play_block(const Json& reading, const Json& capture_policy, const Json& game, const Json& refresh_hz) {
  const bool available = reading.is_object() && reading.value("available", Json()) == Json(true);
  if (!available) {
    std::string code = "unknown", reason = "no capture";
    if (reading.is_object()) {
      if (reading.value("limit_code", Json()).is_string()) code = reading["limit_code"].get<std::string>();
      if (reading.value("reason", Json()).is_string()) reason = reading["reason"].get<std::string>();
    }
    // A capture policy that blocks the game explains the gap better than the reader's own reason,
    // so it replaces the code and, when it has text, the reason. This applies only when there is
    // no reading; existing metrics are still shown.
    if (capture_policy.is_object() && capture_policy.value("mode", Json()) == Json("blocked_kernel_ac")) {
      code = "kernel_anticheat";
      if (capture_policy.value("reason", Json()).is_string())
        reason = capture_policy["reason"].get<std::string>();
    }
    return {{"available", false},
            {"tier", nullptr},
            {"game", game},
            {"regime", "unmeasured"},
            {"limit_code", code},
            {"reason", reason},
            {"factors", Json::array()},
            {"label", "frames unavailable: " + code + " (" + reason + ")"}};
  }
  const Json metrics = reading.value("metrics", Json::object());
  // The bare value is wrapped in a record so that number_field can apply its usual number test to
  // it.
  const auto hz = number_field(Json{{"hz", refresh_hz}}, "hz");
  const bool have_hz = hz && *hz > 0;
  const double target = have_hz ? *hz : 60.0;
  const std::string note = have_hz ? nf::fixed(target, 0) + " Hz display" : "60 fps floor (refresh not read)";
  Json factors = Json::array();

  // Frame rate against the target.
  const auto integral = number_field(metrics, "fps_p1_integral");
  // The time-weighted low is preferred, and the label names whichever of the two was used.
  const auto low = integral ? integral : number_field(metrics, "fps_p1");
  if (low) {
    // With a 144 Hz target, a low of 120 fps gives 0.83 and is good, 100 gives 0.69 and is ok, and
    // 70 gives 0.49 and is attention. Both edges belong to the better band.
    const double ratio = *low / target;
    const std::string band = ratio >= 0.8 ? "good" : ratio >= 0.5 ? "ok" : "attention";
    std::string label = std::string(integral ? "time-weighted 1% low" : "fps_p1") + " " + nf::fixed(*low, 0) +
                        " fps vs " + note;
    if (auto avg = number_field(metrics, "fps_avg")) label += ", average " + nf::fixed(*avg, 0) + " fps";
    factors.push_back(play_row(kPlayFactors[0], nf::round_half_even(*low, 1), band, label));
  }
  // Frame-time consistency.
  const auto p50 = number_field(metrics, "frametime_p50_ms");
  const auto p99 = number_field(metrics, "frametime_p99_ms");
  if (p50 && p99 && *p50 > 0) {
    // The ratio is rounded before it is banded, so the band agrees with the number shown: 1.996
    // becomes 2.0 and is ok, not good. The p50 test above keeps the division away from zero.
    const double ratio = nf::round_half_even(*p99 / *p50, 2);
    const std::string band = ratio < 2.0 ? "good" : ratio < 3.0 ? "ok" : "attention";
    std::string label = "p99 / p50 = " + nf::shortest(ratio) + " (" + nf::fixed(*p99, 1) + " / " +
                        nf::fixed(*p50, 1) + " ms)";
    if (auto d = number_field(metrics, "consecutive_delta_p95_ms"))
      label += ", consecutive-frame delta p95 " + nf::fixed(*d, 1) + " ms";
    factors.push_back(play_row(kPlayFactors[1], ratio, band, label));
  }
  // Stutter.
  if (auto s = number_field(metrics, "stutter_per_min")) {
    // Here the band comes from the unrounded rate, so 0.996 per minute is still good although the
    // row shows 1.0.
    const std::string band = *s < 1.0 ? "good" : *s < 6.0 ? "ok" : "attention";
    factors.push_back(play_row(kPlayFactors[2], nf::round_half_even(*s, 2), band,
                               nf::fixed(*s, 1) + " stutters per minute"));
  }
  // Presentation path.
  const std::string mode = text_or_empty(metrics.value("present_mode_dominant", Json()));
  if (!mode.empty()) {
    const std::string l = lower(trim(mode));
    std::string band = "ok";
    // The compositor test comes first, so a mode it recognises is attention even if its text would
    // also match the name test below. A mode that neither test recognises stays ok.
    if (capture::is_composed_path(Json(mode)))
      band = "attention";
    else if (l.find("independent flip") != std::string::npos || l.rfind("hardware", 0) == 0)
      band = "good";
    factors.push_back(play_row(kPlayFactors[3], mode, band, mode));
  }
  // PC latency.
  auto latency = number_field(metrics, "click_latency_p95_ms");
  // Input latency stands in only when click latency was not measured; the two are not mixed.
  if (!latency) latency = number_field(metrics, "input_latency_p95_ms");
  if (latency) {
    // The upper edge is inclusive: 30 ms and 60 ms are both ok, and anything above 60 ms is
    // attention.
    const std::string band = *latency < 30 ? "good" : *latency <= 60 ? "ok" : "attention";
    factors.push_back(play_row(kPlayFactors[4], nf::round_half_even(*latency, 1), band,
                               nf::fixed(*latency, 0) + " ms p95"));
  }
  // The regime.
  std::string regime = "unmeasured";
  const Json bottleneck = metrics.value("bottleneck", Json());
  const auto busy = number_field(metrics, "gpu_busy_ratio");
  // A recognised bottleneck verdict takes precedence over the busy ratio. Without one, a ratio of
  // 0.95 gives gpu_bound, 0.8 balanced and 0.6 cpu_bound; with neither, the regime stays
  // unmeasured.
  if (bottleneck == Json("gpu"))
    regime = "gpu_bound";
  else if (bottleneck == Json("cpu"))
    regime = "cpu_bound";
  else if (bottleneck == Json("balanced"))
    regime = "balanced";
  else if (busy)
    regime = *busy >= 0.9 ? "gpu_bound" : *busy <= 0.7 ? "cpu_bound" : "balanced";

  const Json reading_game = reading.value("game", Json());
  // The name recorded with the frames is preferred to the caller's, which may refer to a different
  // game.
  const Json the_game =
      reading_game.is_string() && !reading_game.get<std::string>().empty() ? reading_game : game;
  // Only the label's copy loses its underscores; the regime field keeps the form with them.
  std::string shown = regime;
  std::replace(shown.begin(), shown.end(), '_', ' ');
  const std::string game_text = the_game.is_string() && !the_game.get<std::string>().empty()
                                    ? the_game.get<std::string>()
                                    : "game not named";
  const Json tier = reading.value("tier", Json());
  return {{"available", true},
          {"tier", tier.is_string() ? tier : Json("t1_frames_etw")},
          {"game", the_game},
          {"regime", regime},
          {"gpu_busy_ratio", busy ? Json(*busy) : Json(nullptr)},
          {"ts", reading.value("ts", Json())},
          {"factors", factors},
          {"limit_code", nullptr},
          {"reason", nullptr},
          {"label", "last play session: " + game_text + ", " + shown + ", " + std::to_string(factors.size()) +
                        " frame factors (PresentMon ETW, tier T1)"}};
}

}  // namespace tavrin::diag::readiness
