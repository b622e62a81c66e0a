// The learning engine's per-game methods: usage bias, measured bottleneck,
// frame-time baselines, engine-family transfer and the bias game mode asks for.
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "learn/learning.h"

namespace tavrin::learn::learning {

namespace {

using core::log_hook::Level;
using core::number_format::round_half_even;

// The patterns are matched as plain substrings of a lower-cased game name, so a pattern holding a
// capital letter would never match.
struct FamilyRow {
  std::vector<const char*> patterns;
  const char* family;
};

// Searched row by row, left to right within a row: the first pattern found wins.
const std::vector<FamilyRow>& game_engine_table() {
  // Built once, on the first call, and shared by later callers. Row order matters only where a
  // name holds patterns of two rows: "cs2.exe" gives "source2" and "csgo.exe" gives "source",
  // since neither name holds a pattern of the other row.
  static const std::vector<FamilyRow> rows = {
      {{"fortnite", "rocketleague", "valorant"}, "unreal"},
      {{"robloxplayerbeta"}, "roblox"},
      {{"cs2", "dota2"}, "source2"},
      {{"csgo", "hl2", "r5apex", "apex", "titanfall"}, "source"},
      {{"rainbowsix"}, "anvilnext"},
      {{"gta5", "gtav", "rdr2"}, "rage"},
      {{"starfield", "fallout4", "skyrimse"}, "creation"},
      {{"cyberpunk2077", "witcher3"}, "redengine"},
      {{"eldenring"}, "fromsoft"},
      {{"minecraft"}, "java"},
  };
  return rows;
}

// A JSON number (never a boolean) as a double.
std::optional<double> lg_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Filters readings before they enter a window: a NaN, an infinity or a negative number would
// otherwise stay in the averages until it dropped out of the window.
std::optional<double> lg_finite_non_negative(const Json& v) {
  auto x = lg_real(v);
  if (!x || !std::isfinite(*x) || *x < 0.0) return std::nullopt;
  return x;
}

// A missing key, a parent that is not an object and a value of the wrong type all give the same
// empty answer, so a damaged model reads as one without that value.
std::optional<double> lg_member_real(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return lg_real(*it);
}

// Only a JSON integer counts. A stored 3.0 is a floating-point number and reads as 0, like a
// missing key.
std::int64_t lg_member_count(const Json& map, const char* key) {
  if (!map.is_object()) return 0;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

bool lg_is_regime(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& r = v.get_ref<const std::string&>();
  return r == "gpu" || r == "cpu" || r == "balanced";
}

// Biases and regimes share the same three words, so one check serves both. A stored null, which
// means no bias, fails it.
bool lg_is_bias(const Json& v) { return lg_is_regime(v); }

// Returns a copy, not a reference: the caller edits the copy and must store it back under the same
// key. The slot itself is created or reset to an array if it held something else.
Json lg_list_member(Json& parent, const char* key) {
  Json& slot = parent[key];
  if (!slot.is_array()) slot = Json::array();
  return slot;
}

// Newest items sit at the end, so the surplus goes from the front. With 12 items and n = 10 the
// first two are erased; with n items or fewer nothing changes.
void lg_keep_last(Json& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

// m2 is the sum of squared deviations, not the variance: users divide it by n - 1 themselves and
// must handle n = 1.
struct WindowStats {
  std::int64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;
};

// Count, mean and sum of squared deviations of the window's numbers.
WindowStats lg_stats(const Json& window) {
  WindowStats s;
  double sum = 0.0;
  // Entries that are not numbers are skipped in both passes, so n can be smaller than the window's
  // size. The window 0.9, 1.0, 1.1 gives n = 3, mean = 1.0 and m2 = 0.01 + 0 + 0.01 = 0.02.
  for (const Json& v : window)
    if (auto x = lg_real(v)) {
      sum += *x;
      ++s.n;
    }
  // An empty window answers zeros here, before the division by n.
  if (s.n == 0) return s;
  s.mean = sum / static_cast<double>(s.n);
  for (const Json& v : window)
    if (auto x = lg_real(v)) s.m2 += (*x - s.mean) * (*x - s.mean);
  return s;
}

// Adds `value` to the owner's window (the member `prefix` + "window"), keeps
// its newest WINDOW numbers and stores their count, mean and sum of squared
// deviations beside it (`prefix` + "n", "mean", "m2").
WindowStats lg_add_to_window(Json& owner, const std::string& prefix, double value) {
  // The prefix "br_" gives "br_window", "br_n" and so on; an empty prefix gives the bare names
  // that passive_gain reads from a frame-time baseline.
  const std::string key = prefix + "window";
  Json window = lg_list_member(owner, key.c_str());
  window.push_back(value);
  lg_keep_last(window, WINDOW);
  // The figures are worked out again from the whole window after trimming, so a number that has
  // dropped out no longer has any part in them.
  const WindowStats s = lg_stats(window);
  owner[key] = std::move(window);
  owner[prefix + "n"] = s.n;
  owner[prefix + "mean"] = s.mean;
  owner[prefix + "m2"] = s.m2;
  return s;
}

// Game keys in the model are lower case. A lookup or store that skips this step would miss or
// split a game's entry.
std::string lg_key(std::string_view game) { return core::text::lower(game); }

// The pointer leads into the model itself, so it is for use while the model is locked and not
// being changed.
const Json* lg_games(const Json& model) {
  const auto it = model.find("games");
  if (it == model.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The key must already have gone through lg_key. Unlike game_entry, this lookup never creates an
// entry, so the read paths leave the model as it was.
const Json* lg_entry(const Json& model, const std::string& key) {
  const Json* games = lg_games(model);
  if (!games) return nullptr;
  const auto it = games->find(key);
  if (it == games->end() || !it->is_object()) return nullptr;
  return &*it;
}

// The measured confidence, counted only under qualified frame readings.
double lg_measured_confidence(const Json& entry) {
  // A confidence stored without a qualified version reads as 0.0, which puts it below the 0.5 that
  // get_learned_bias and transferred_bias ask for.
  const auto version = entry.find("measured_qualification_version");
  if (version == entry.end() || !qualified_frame(*version)) return 0.0;
  return lg_member_real(entry, "measured_confidence").value_or(0.0);
}

}  // namespace

std::optional<std::string> engine_of(std::string_view game) {
  const std::string name = core::text::lower(game);
  for (const FamilyRow& row : game_engine_table())
    for (const char* pattern : row.patterns)
      if (name.find(pattern) != std::string::npos) return std::string(row.family);
  return std::nullopt;
}

// Finds or creates the entry and repairs damaged containers on the way, so writers need no checks
// of their own. The reference points into model_: the caller must hold the model lock and must not
// use it after the entry is erased.
Json& LearningEngine::game_entry(const std::string& key) {
  Json& games = model_["games"];
  if (!games.is_object()) games = Json::object();
  Json& entry = games[key];
  if (!entry.is_object()) {
    entry = Json::object();
    entry["sessions"] = 0;
    entry["cpu_avg"] = 0.0;
    entry["gpu_avg"] = 0.0;
    entry["ram_avg"] = 0.0;
  }
  return entry;
}

// A game's learned data belongs to one context. The same context again leaves that data in place,
// while a different one moves it to the archive before a fresh entry is created.
void LearningEngine::set_game_context(std::string_view game, const Json& context) {
  auto hold = model_state::locked(*this);
  if (game.empty() || !context.is_object()) return;
  const std::string key = lg_key(game);
  const Json* games = lg_games(model_);
  // Without a games object the iterator is a placeholder that must not be compared or read, which
  // is why the next condition tests `games` first.
  const auto existing = games ? games->find(key) : Json::const_iterator();
  if (games && existing != games->end()) {
    // An entry made by an observation before any context was set has no "context" member. It
    // counts as different and is archived too.
    const bool same =
        existing->is_object() && existing->contains("context") && (*existing)["context"] == context;
    if (!same) {
      // The game's usage, situations and probes were learned under another
      // context: they are archived and learning starts again.
      Json retired = Json::object();
      retired["usage"] = *existing;
      // Both start as null, so an archived record always has the two members even when the game
      // had no situations or probes.
      Json situations = nullptr, probes = nullptr;
      for (auto [field, out] :
           {std::pair<const char*, Json*>{"situations", &situations}, {"probes", &probes}}) {
        const auto map = model_.find(field);
        if (map == model_.end() || !map->is_object() || !map->contains(key)) continue;
        *out = std::move((*map)[key]);
        // The value was moved out just above, so the emptied member has to go too; otherwise the
        // game would keep a null under its key.
        map->erase(key);
      }
      retired["situations"] = std::move(situations);
      retired["probes"] = std::move(probes);
      // `existing` points at the erased entry and must not be used from here on. Its content was
      // copied into `retired` beforehand.
      model_["games"].erase(key);
      Json& archive = model_["archived_games"];
      if (!archive.is_object()) archive = Json::object();
      Json& slot = archive[key];
      if (!slot.is_array()) slot = Json::array();
      slot.push_back(std::move(retired));
      // Each game has its own archive list, cut to the newest ARCHIVE_SLOT records so that
      // repeated context changes cannot grow the model without limit.
      lg_keep_last(slot, ARCHIVE_SLOT);
    }
  }
  // After an archive this creates a zeroed entry; otherwise it finds the old one and stores an
  // equal context again.
  game_entry(key)["context"] = context;
  save();
}

// Every input is checked before the model is touched, so a refused session leaves no trace. Then
// one row joins the usage window and the averages, bias and confidence are derived again from the
// whole window.
std::optional<Json> LearningEngine::observe_game_session(std::string_view game, const Json& cpu_avg,
                                                         const Json& gpu_avg, const Json& ram_avg) {
  auto hold = model_state::locked(*this);
  const auto cpu = lg_finite_non_negative(cpu_avg);
  const auto ram = lg_finite_non_negative(ram_avg);
  std::optional<double> gpu;
  // A null GPU reading means not measured and the session still counts for CPU and RAM. A reading
  // that is present but invalid refuses the whole session.
  if (!gpu_avg.is_null()) {
    gpu = lg_finite_non_negative(gpu_avg);
    if (!gpu) return std::nullopt;
  }
  if (game.empty() || !cpu || !ram) return std::nullopt;

  const std::string key = lg_key(game);
  Json& entry = game_entry(key);
  Json window = lg_list_member(entry, "usage_window");
  // The GPU value is stored as null rather than 0 when absent, so that it cannot pull the GPU
  // average down.
  window.push_back(Json{{"cpu", *cpu}, {"gpu", gpu ? Json(*gpu) : Json(nullptr)}, {"ram", *ram}});
  lg_keep_last(window, WINDOW);

  double cpu_sum = 0.0, ram_sum = 0.0, gpu_sum = 0.0;
  std::int64_t rows = 0, gpu_rows = 0;
  for (const Json& row : window) {
    const auto c = lg_member_real(row, "cpu");
    const auto r = lg_member_real(row, "ram");
    if (!c || !r) continue;  // a damaged row counts for nothing
    cpu_sum += *c;
    ram_sum += *r;
    ++rows;
    // GPU rows have their own count because some sessions lack the reading: with 5 rows and 3 GPU
    // values, the GPU average divides by 3.
    if (const auto g = lg_member_real(row, "gpu")) {
      gpu_sum += *g;
      ++gpu_rows;
    }
  }
  entry["usage_window"] = std::move(window);
  // The row just added passed the checks, so `rows` is at least 1 as long as WINDOW keeps at least
  // one row.
  entry["cpu_avg"] = cpu_sum / static_cast<double>(rows);
  entry["ram_avg"] = ram_sum / static_cast<double>(rows);
  entry["gpu_avg"] = gpu_rows > 0 ? Json(gpu_sum / static_cast<double>(gpu_rows)) : Json(nullptr);
  entry["gpu_sessions"] = gpu_rows;
  // Counts sessions over the entry's whole life, while the averages cover only the window.
  entry["sessions"] = lg_member_count(entry, "sessions") + 1;
  if (gpu_rows > 0) {
    // Positive means the processor is the busier part. With averages of 90 for CPU and 60 for GPU,
    // d is 30 and the bias is "cpu" if that exceeds BIAS_MARGIN; a difference equal to the margin
    // is still "balanced".
    const double d = entry["cpu_avg"].get<double>() - entry["gpu_avg"].get<double>();
    entry["learned_bias"] = d > BIAS_MARGIN ? "cpu" : d < -BIAS_MARGIN ? "gpu" : "balanced";
    entry["confidence"] =
        round_half_even(std::min(1.0, static_cast<double>(gpu_rows) / CONFIDENCE_FULL_AT), 2);
  } else {
    // Without any GPU reading in the window there is nothing to compare, so an earlier bias is
    // cleared rather than left standing.
    entry["learned_bias"] = nullptr;
    entry["confidence"] = 0.0;
  }
  Json result = entry;
  save();
  char line[96];
  std::snprintf(line, sizeof line, "conf %.2f, cpu %.1f%%", result["confidence"].get<double>(),
                result["cpu_avg"].get<double>());
  std::string gpu_text = "not measured";
  if (gpu_rows > 0) {
    char g[32];
    std::snprintf(g, sizeof g, "%.1f%%", result["gpu_avg"].get<double>());
    gpu_text = g;
  }
  core::log_hook::emit(
      Level::info, "learning",
      "Learned usage for " + key + ": " +
          (gpu_rows > 0 ? result["learned_bias"].get<std::string>() : std::string("no bias")) + " (" + line +
          ", gpu " + gpu_text + ")");
  return result;
}

// Takes the share directly from qualified frame readings. The verdict comes from the window's
// mean, and the confidence from how far that mean lies inside its range compared with its own
// uncertainty.
std::optional<Json> LearningEngine::observe_bottleneck(std::string_view game, const Json& gpu_busy_ratio,
                                                       const Json& qualification_version) {
  auto hold = model_state::locked(*this);
  if (game.empty() || !qualified_frame(qualification_version)) return std::nullopt;
  const auto ratio = lg_real(gpu_busy_ratio);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!ratio || !(*ratio >= 0.0 && *ratio <= 1.5)) return std::nullopt;

  const std::string key = lg_key(game);
  Json& entry = game_entry(key);
  const auto version = entry.find("measured_qualification_version");
  if (version == entry.end() || !qualified_frame(*version)) {
    // Readings of unqualified frames are set aside, never mixed with these.
    static const char* const kFields[] = {"br_window",
                                          "br_n",
                                          "br_mean",
                                          "br_m2",
                                          "measured_bias",
                                          "measured_confidence",
                                          "measured_qualification_version"};
    Json retired = Json::object();
    for (const char* field : kFields) {
      // Only the fields present are moved, so an entry that never had a bottleneck reading leaves
      // `retired` empty and adds nothing to the history.
      const auto it = entry.find(field);
      if (it == entry.end()) continue;
      retired[field] = std::move(*it);
      entry.erase(field);
    }
    if (!retired.empty()) {
      retired["archived_reason"] = "unqualified_frame_capture";
      Json history = lg_list_member(entry, "historical_bottleneck");
      history.push_back(std::move(retired));
      lg_keep_last(history, ARCHIVE_SLOT);
      entry["historical_bottleneck"] = std::move(history);
    }
  }
  // Stamped after the archive step, which takes the old version field away. From here on the
  // window counts as qualified.
  entry["measured_qualification_version"] = qualification_version;
  const WindowStats s = lg_add_to_window(entry, "br_", *ratio);

  const char* bias = s.mean >= GPU_RATIO_HI ? "gpu" : s.mean <= CPU_RATIO_LO ? "cpu" : "balanced";
  double confidence = 0.0;
  // One reading has no spread to judge by, so it gets a fixed low confidence: with n = 1 that is
  // min(0.3, 0.2) = 0.2.
  if (s.n < 2) {
    confidence = std::min(0.3, 0.2 * static_cast<double>(s.n));
  } else {
    const double n = static_cast<double>(s.n);
    // The standard error of the mean: the sample deviation, with n - 1 as divisor, over the square
    // root of n.
    const double sem = std::sqrt(s.m2 / (n - 1.0)) / std::sqrt(n);
    const std::string_view b = bias;
    // The distance from the mean to the nearest limit at which the verdict would change;
    // "balanced" has a limit on each side and takes the closer one.
    const double margin = b == "gpu"   ? s.mean - GPU_RATIO_HI
                          : b == "cpu" ? CPU_RATIO_LO - s.mean
                                       : std::min(GPU_RATIO_HI - s.mean, s.mean - CPU_RATIO_LO);
    // Identical readings have almost no spread and would divide by zero. They take z = 3.0 when
    // the mean is clear of the limit and 0.0 when it sits exactly on it.
    const double z = sem > 0.000001 ? std::max(0.0, margin) / sem : (margin > 0.0 ? 3.0 : 0.0);
    // Both factors are capped at 1. With z = 1 and half of MIN_BR_SESSIONS recorded, the
    // confidence is 0.5 * 0.5 = 0.25.
    confidence = std::min(1.0, z / 2.0) * std::min(1.0, n / MIN_BR_SESSIONS);
  }
  confidence = round_half_even(confidence, 2);
  entry["measured_bias"] = bias;
  entry["measured_confidence"] = confidence;
  save();
  char line[256];
  std::snprintf(line, sizeof line, "Measured bottleneck for %s: %s (ratio %.3f, conf %.2f, n=%d)",
                key.c_str(), bias, s.mean, confidence, static_cast<int>(s.n));
  core::log_hook::emit(Level::info, "learning", line);
  return Json{
      {"bias", bias}, {"confidence", confidence}, {"n", s.n}, {"ratio_mean", round_half_even(s.mean, 3)}};
}

// Keeps a separate baseline for each regime, because passive_gain compares a reading only with the
// baseline of the same regime.
std::optional<Json> LearningEngine::observe_frametime(std::string_view game, const Json& regime,
                                                      const Json& fps_p1, const Json& qualification_version) {
  auto hold = model_state::locked(*this);
  if (game.empty() || !qualified_frame(qualification_version) || !lg_is_regime(regime)) return std::nullopt;
  const auto p1 = lg_real(fps_p1);
  // Zero is refused along with negative and non-finite values: passive_gain later divides by the
  // mean of these numbers.
  if (!p1 || !std::isfinite(*p1) || *p1 <= 0.0) return std::nullopt;
  const std::string r = regime.get<std::string>();

  Json& entry = game_entry(lg_key(game));
  Json& baselines = entry["ft_baseline"];
  if (!baselines.is_object()) baselines = Json::object();
  const auto old = baselines.find(r);
  if (old != baselines.end()) {
    const bool qualified = old->is_object() && old->contains("frame_qualification_version") &&
                           qualified_frame((*old)["frame_qualification_version"]);
    if (!qualified) {
      // A damaged baseline that is not an object holds nothing worth archiving and is simply
      // erased below.
      if (old->is_object()) {
        Json retired = *old;
        retired["archived_reason"] = "unqualified_frame_capture";
        Json& history = entry["historical_ft_baseline"];
        if (!history.is_object()) history = Json::object();
        Json& slot = history[r];
        if (!slot.is_array()) slot = Json::array();
        slot.push_back(std::move(retired));
        lg_keep_last(slot, ARCHIVE_SLOT);
      }
      entry["ft_baseline"].erase(r);
    }
  }
  // Looked up again after the possible erase, so a retired baseline starts from zeros instead of
  // mixing with the old numbers.
  Json& baseline = entry["ft_baseline"][r];
  if (!baseline.is_object()) {
    baseline = Json::object();
    baseline["n"] = 0;
    baseline["mean"] = 0.0;
    baseline["m2"] = 0.0;
  }
  baseline["frame_qualification_version"] = qualification_version;
  (void)lg_add_to_window(baseline, "", *p1);
  Json result = baseline;
  save();
  return result;
}

// Lets other games of the same engine family vote with their measured bias. Usage-based biases do
// not vote, so a guess is never built on the weaker evidence.
std::optional<Json> LearningEngine::transferred_bias(std::string_view game) {
  // get_learned_bias calls this method while holding the model itself, so the hold must be able to
  // nest on one thread.
  auto hold = model_state::locked(*this);
  const auto family = engine_of(game);
  if (!family) return std::nullopt;
  const std::string self = lg_key(game);
  const Json* games = lg_games(model_);
  if (!games) return std::nullopt;
  std::vector<std::pair<std::string, int>> votes;  // in the order of first votes
  int all = 0;
  for (auto it = games->begin(); it != games->end(); ++it) {
    if (it.key() == self || !it.value().is_object()) continue;
    const Json& other = it.value();
    if (engine_of(it.key()) != family) continue;
    const auto bias = other.find("measured_bias");
    if (bias == other.end() || !lg_is_bias(*bias) || lg_measured_confidence(other) < 0.5) continue;
    const std::string b = bias->get<std::string>();
    auto found = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == b; });
    if (found == votes.end())
      votes.emplace_back(b, 1);
    else
      ++found->second;
    ++all;
  }
  if (votes.empty()) return std::nullopt;
  auto best = votes.begin();
  // The strict comparison keeps the earlier entry on a tie, so the bias that was voted for first
  // wins.
  for (auto v = votes.begin(); v != votes.end(); ++v)
    if (v->second > best->second) best = v;
  // Confidence grows with all votes, not just the winner's: two for "gpu" and one for "cpu" give
  // "gpu" with min(0.45, 0.15 * 3) = 0.45. The cap stays below the 0.5 that a game's own evidence
  // needs.
  return Json{{"bias", best->first},
              {"confidence", round_half_even(std::min(0.45, 0.15 * all), 2)},
              {"engine", *family},
              {"from_games", all}};
}

// Tries the sources in order of strength: the game's measured bias, its usage bias, then the bias
// of related games. The first two count only from a confidence of 0.5.
std::pair<std::optional<std::string>, double> LearningEngine::get_learned_bias(std::string_view game) {
  auto hold = model_state::locked(*this);
  const auto transferred = [&]() -> std::optional<std::pair<std::optional<std::string>, double>> {
    auto t = transferred_bias(game);
    if (!t) return std::nullopt;
    return std::make_pair(std::optional<std::string>((*t)["bias"].get<std::string>()),
                          (*t)["confidence"].get<double>());
  };
  const Json* entry = lg_entry(model_, lg_key(game));
  if (!entry) return transferred().value_or(std::make_pair(std::optional<std::string>(), 0.0));
  const double measured = lg_measured_confidence(*entry);
  const auto measured_bias = entry->find("measured_bias");
  if (measured_bias != entry->end() && lg_is_bias(*measured_bias) && measured >= 0.5)
    return {measured_bias->get<std::string>(), measured};
  const double usage = lg_member_real(*entry, "confidence").value_or(0.0);
  const auto learned = entry->find("learned_bias");
  if (usage >= 0.5 && learned != entry->end() && lg_is_bias(*learned))
    return {learned->get<std::string>(), usage};
  if (auto t = transferred()) return *t;
  // No bias is good enough, but the better of the two confidences is still returned beside the
  // empty answer.
  return {std::nullopt, std::max(measured, usage)};
}

// Compares a current reading with the stored baseline without changing the model. It answers only
// when the baseline is qualified and has at least MIN_FT_BASELINE readings.
std::optional<Json> LearningEngine::passive_gain(std::string_view game, const Json& regime,
                                                 const Json& current_p1) {
  auto hold = model_state::locked(*this);
  const Json* entry = lg_entry(model_, lg_key(game));
  if (!entry || !regime.is_string()) return std::nullopt;
  const auto baselines = entry->find("ft_baseline");
  if (baselines == entry->end() || !baselines->is_object()) return std::nullopt;
  const auto baseline = baselines->find(regime.get<std::string>());
  if (baseline == baselines->end() || !baseline->is_object()) return std::nullopt;
  const auto version = baseline->find("frame_qualification_version");
  if (version == baseline->end() || !qualified_frame(*version)) return std::nullopt;
  const std::int64_t n = lg_member_count(*baseline, "n");
  const auto mean = lg_member_real(*baseline, "mean");
  const auto m2 = lg_member_real(*baseline, "m2");
  const auto current = lg_real(current_p1);
  if (n < MIN_FT_BASELINE || !mean || *mean == 0.0 || !m2 || !current || !std::isfinite(*current))
    return std::nullopt;
  const double std_dev = n > 1 ? std::sqrt(*m2 / static_cast<double>(n - 1)) : 0.0;
  // With a mean of 100, a current value of 106 and a standard deviation of 2, delta is 6.0 and
  // noise is 2 * 2 / 100 = 4.0 percent. The change clears the noise if 6.0 also exceeds
  // NOISE_FLOOR.
  const double delta = round_half_even((*current - *mean) / *mean * 100.0, 1);
  const double noise = round_half_even(2.0 * std_dev / *mean * 100.0, 1);
  return Json{{"delta_pct", delta},
              {"baseline_p1", *mean},
              {"baseline_n", n},
              {"noise_pct", noise},
              {"clears_noise", std::fabs(delta) > std::max(noise, NOISE_FLOOR)}};
}

}  // namespace tavrin::learn::learning
