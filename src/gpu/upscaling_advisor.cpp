/*
 * Produces JSON advice on upscaling and frame generation from GPU capability, screen size, a title
 * catalog and recent frame captures. snapshot reads the shared inputs once, runs assess over the
 * whole catalog, and asks running_advice about the active game. running_advice checks the identity
 * first, then lets frame_evidence choose one matching capture whose numbers go into assess. assess
 * classifies GPU pressure with regime, adds frame_gen_advice and settles on a status. No mutable
 * state is kept between calls, and results describe options to check: installed support and
 * applies stay false however strong the evidence is.
 */
#include "gpu/upscaling_advisor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/number_format.h"
#include "core/text.h"
#include "game/game_experience.h"
#include "learn/situation_runtime.h"
#include "observe/gpu_generation.h"
#include "observe/gpu_inventory.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::upscaling_advisor {

// Executable names are lower case because catalog_row compares them exactly with the normalised
// key. A row with no upscaler flag set is different from a missing row: the former ends as
// not_applicable in assess, the latter leaves GPU capability as the only filter. The element count
// is part of the type and has to change along with the rows.
const std::array<TitleUpscalers, 13> TITLE_UPSCALERS = {{
    {"fortniteclient-win64-shipping.exe", "Fortnite", true, true, true},
    {"escapefromtarkov.exe", "Escape From Tarkov", true, true, false},
    {"destiny2.exe", "Destiny 2", true, true, true},
    {"cod.exe", "Call of Duty", true, true, true},
    {"modernwarfare.exe", "Call of Duty: Modern Warfare", true, true, true},
    {"warzone.exe", "Warzone", true, true, true},
    {"valorant-win64-shipping.exe", "Valorant", false, false, false},
    {"cs2.exe", "Counter-Strike 2", false, false, false},
    {"csgo.exe", "CS:GO", false, false, false},
    {"apex_legends.exe", "Apex Legends", false, false, false},
    {"r5apex.exe", "Apex Legends", false, false, false},
    {"overwatch.exe", "Overwatch 2", false, false, false},
    {"ow2.exe", "Overwatch 2", false, false, false},
}};

namespace {

namespace pf = tavrin::platform;
using core::log_hook::Level;
using learn::situation_runtime::number;

void debug(const std::string& text) { core::log_hook::emit(Level::debug, "upscaling_advisor", text); }

constexpr const char* kMetric =
    "compare fps_avg, fps_p1, frametime_p99_ms and gpu_busy_ratio in matched captures; check image quality "
    "as "
    "well";
constexpr const char* kSource =
    "TechSpot (FSR 3.1 vs DLSS 3.7 at 4K Quality); HUB preset guide; NoobFeed 2025-07-09; Digital Foundry "
    "resolution rules";
// Replaces the pressure-based applies_reason in assess when the title has no catalog row.
constexpr const char* kNoInstalled = "installed game support has not been verified";
constexpr const char* kNoSession = "no verified single active game/session";
constexpr const char* kSupportVerification =
    "Installed game/provider support has not been verified. Check the game's graphics menu before testing an "
    "option.";
constexpr const char* kHonesty =
    "Tavrin offers graphics advice and does not switch game settings. Per-game preference is separate from "
    "GPU "
    "pressure, measured with gpu_busy_ratio only when a recent capture matches the active "
    "game/process/session. "
    "GPU capability and catalog hints do not verify installed support or FG-off rendered FPS. "
    "Frame-generation "
    "latency has not been measured by this advisor.";

// The returned pointer refers into the constant table, so it needs no ownership. Null means the
// title is uncatalogued, which callers treat as "no restriction known" rather than "no support".
const TitleUpscalers* catalog_row(const std::string& key) {
  for (const TitleUpscalers& row : TITLE_UPSCALERS)
    if (row.exe == key) return &row;
  return nullptr;
}

// Null, numbers and other non-string values all count as absent here, which lets callers pass raw
// JSON fields. An empty string still counts as present, so assess tests for it separately when it
// picks a title.
std::optional<std::string> text_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

// The two optionals are named locals because the string views handed to resolve point into them
// and need them alive for the whole call.
game::game_experience::GameExperience experience_of(const Json& exe_name, const Json& mode_name) {
  const std::optional<std::string> exe = text_of(exe_name);
  const std::optional<std::string> mode = text_of(mode_name);
  return game::game_experience::resolve(exe ? std::optional<std::string_view>(*exe) : std::nullopt,
                                        mode ? std::optional<std::string_view>(*mode) : std::nullopt);
}

// Any name other than DLSS or FSR is looked up under the xess key, so a fourth upscaler needs its
// own case here and in usable_upscalers. A missing key or a value that is not boolean true counts
// as unsupported.
bool runs(const Json& cap, std::string_view upscaler) {
  const char* key = upscaler == "DLSS" ? "dlss" : upscaler == "FSR" ? "fsr" : "xess";
  return cap.is_object() && cap.value(key, Json(false)) == Json(true);
}

// Keeps the GPU's preference order while dropping names that the title or the GPU lacks. For
// example, preferred FSR then XeSS, both supported by the card, with a row whose xess flag is
// false, gives just FSR. Order matters because assess recommends the front element by name.
std::vector<std::string> usable_upscalers(const Json& cap, const TitleUpscalers* row) {
  std::vector<std::string> order;
  if (cap.is_object() && cap.contains("preferred") && cap["preferred"].is_array())
    for (const Json& name : cap["preferred"])
      if (name.is_string()) order.push_back(name.get<std::string>());
  // Also reached when the capability lists an empty preference. That does not grant support, since
  // each default name still has to pass runs below.
  if (order.empty()) order = {"DLSS", "FSR", "XeSS"};
  std::vector<std::string> out;
  for (const std::string& name : order) {
    const bool listed = !row || (name == "DLSS" ? row->dlss : name == "FSR" ? row->fsr : row->xess);
    if (listed && runs(cap, name)) out.push_back(name);
  }
  return out;
}

// An unreadable mode is logged and becomes nullopt, so advice is still produced with a null mode
// instead of failing the whole snapshot.
std::optional<std::string> current_mode() {
  try {
    return core::mode_manager::mode();
  } catch (const std::exception& e) {
    debug(std::string("mode unreadable: ") + e.what());
    return std::nullopt;
  }
}

// Converts nanoseconds to seconds, the unit frame_evidence needs when it compares the clock with
// capture timestamps and the maximum age.
double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

}  // namespace

// A failed read or a non-positive dimension discards both values, so a half-read size is not
// banded from the one dimension that happened to work.
Resolution primary_resolution() {
  try {
    Resolution r{pf::display().get_system_metrics(pf::sm_cxscreen),
                 pf::display().get_system_metrics(pf::sm_cyscreen)};
    if (r.width <= 0 || r.height <= 0) return {};
    return r;
  } catch (const std::exception&) {
    return {};
  }
}

// Either dimension is enough to reach a band, and the larger bands must be tested first. 2560x1440
// gives 1440p, 3440x1440 gives 4k through its width, and 1280x720 gives 1080p because that band
// takes any smaller positive width.
std::string resolution_band(Resolution res) {
  if (res.width >= 3400 || res.height >= 2000) return "4k";
  if (res.width >= 2400 || res.height >= 1400) return "1440p";
  if (res.width > 0) return "1080p";
  return "unknown";
}

// Steps are listed in the order to try them; assess joins them with "or" and "then". Higher bands
// start lower on the quality scale because more input pixels remain: Performance halves each axis,
// so 3840x2160 still renders 1920x1080. An unknown band gets the same cautious step as 1080p.
std::vector<std::string> ladder(std::string_view band) {
  if (band == "1080p") return {"Quality"};
  if (band == "1440p") return {"Quality", "Balanced"};
  if (band == "4k") return {"Balanced", "Performance"};
  return {"Quality"};
}

// These are quoted reference figures, not results computed for this machine. The last return
// serves the unknown band, so callers get text for any input.
std::string effect_band(std::string_view band) {
  if (band == "4k")
    return "+30 to +52% at 4K Quality on a GPU-bound title (TechSpot FSR 3.1 vs DLSS 3.7: Horizon Forbidden "
           "West "
           "+30/+35%, Ghost of Tsushima +36/+41%, Spider-Man RT DLSS +52%); each further mode step is worth "
           "~10-20% at 1440p/4K (HUB preset guide, NoobFeed 2025-07-09)";
  if (band == "1440p")
    return "measured at 4K Quality: +30 to +52% (TechSpot FSR 3.1 vs DLSS 3.7); at 1440p each mode step is "
           "worth "
           "~10-20% on a GPU-bound title (HUB preset guide, NoobFeed 2025-07-09); compare matched captures "
           "for "
           "your game";
  if (band == "1080p")
    return "no 1080p figure in the research (NONE FOUND is not zero): the measured band is +30 to +52% at 4K "
           "Quality (TechSpot FSR 3.1 vs DLSS 3.7) with the same 1.5x per-axis render-scale step; it applies "
           "only while GPU-bound and compare matched captures for your game";
  return "+30 to +52% at 4K Quality (TechSpot FSR 3.1 vs DLSS 3.7), less at lower resolutions; only while "
         "GPU-bound";
}

// A name supplied by the caller is used as it is and skips the inventory. Without one, the name
// stays empty unless the inventory reports a single unambiguous adapter, and the parser then works
// from that empty name.
Json gpu_capability(const std::optional<std::string>& gpu_name) {
  std::string name;
  if (gpu_name) {
    name = *gpu_name;
  } else {
    try {
      const Json inv = observe::gpu_inventory::snapshot();
      const Json adapters = inv.value("adapters", Json::array());
      // With several adapters there is no telling which one renders the game, so none is chosen.
      // The size check has to come before the indexing, because adapters is const and the const
      // operator[] of the JSON library does not check bounds. An inventory that is not an object
      // makes value throw, which the handler below turns into an empty name.
      if (inv.value("single_adapter", Json(false)) == Json(true) && inv.value("error", Json()).is_null() &&
          adapters.is_array() && adapters.size() == 1 && adapters[0].is_object() &&
          adapters[0].value("name", Json()).is_string())
        name = adapters[0]["name"].get<std::string>();
    } catch (const std::exception& e) {
      debug(std::string("GPU inventory unreadable: ") + e.what());
    }
  }
  const observe::gpu_generation::GpuGeneration g = observe::gpu_generation::parse(std::string_view(name));
  const std::string label = observe::gpu_generation::label(g);
  // Depends on the exact version text from the generation parser. If that text changes, these
  // cards drop to the generic branches for both the preference order and the note.
  const bool rx4 = g.family == "rx" && g.fsr_version == "4.1.1";
  Json preferred = Json::array();
  // First match wins, and the first entry that also suits the title becomes the named
  // recommendation in assess. The braces build JSON arrays, since their elements are plain strings
  // rather than key/value pairs.
  if (g.family == "rtx") {
    preferred = {"DLSS", "FSR", "XeSS"};
  } else if (rx4) {
    preferred = {"FSR", "XeSS"};
  } else if (g.xess_xmx) {
    preferred = {"XeSS", "FSR"};
  } else {
    // Unlike the fixed lists above, this branch adds names only for flags that are set, so the
    // preference can end up empty.
    if (g.fsr) preferred.push_back("FSR");
    if (g.xess) preferred.push_back("XeSS");
  }
  std::string note;
  // The sentence grows from optional parts. With dlss_fg set and dlss_mfg clear it reads "DLSS
  // Super Resolution, DLSS Frame Generation, plus FSR 3.1.5 and XeSS (DP4a)."
  if (g.family == "rtx") {
    note = "Your " + label + " card runs DLSS Super Resolution";
    if (g.dlss_fg) note += ", DLSS Frame Generation";
    if (g.dlss_mfg) note += " and Multi Frame Generation";
    note += ", plus FSR 3.1.5 and XeSS (DP4a).";
    if (!g.dlss_transformer_fp8)
      note +=
          " RTX 20/30 lack FP8: stay on DLSS preset K, the transformer presets M/L carry a heavier "
          "performance "
          "impact (NVIDIA 2026-01-06).";
    if (!g.dlss_fg)
      note += " No DLSS Frame Generation before RTX 40; FSR 3.1 FG or XeSS-FG where the game ships it.";
  } else if (rx4) {
    note = "Your " + label +
           " card runs FSR 4.1.1 (RX 9000 natively; RX 7000 on driver 26.6.2+ via the INT8 path) and XeSS "
           "(DP4a). "
           "No DLSS.";
  } else if (g.family == "arc" || g.family == "core_ultra_igpu") {
    note = "Your " + label + " GPU runs XeSS on the XMX path (its best), plus FSR 3.1.5. No DLSS.";
  } else if (g.vendor == "unknown" && !g.fsr) {
    note = "GPU not recognised: no upscaler support is asserted.";
  } else {
    note = label + ": FSR 3.1.5 and XeSS (DP4a path) run here; DLSS needs an RTX card.";
  }
  // Other functions read these keys by name: runs uses dlss, fsr and xess, frame_gen_advice uses
  // the frame_gen keys, and usable_upscalers uses preferred. Their lookups default to false, so a
  // key renamed only here would silently turn support off.
  return Json{{"gpu", g.name},
              {"generation", label},
              {"vendor", g.vendor},
              {"dlss", g.dlss_sr},
              {"dlss_frame_gen", g.dlss_fg},
              {"dlss_mfg", g.dlss_mfg},
              {"transformer_fp8", g.dlss_transformer_fp8},
              {"fsr", g.fsr},
              {"fsr_version", g.fsr_version},
              {"fsr_frame_gen", g.fsr_frame_gen},
              {"xess", g.xess},
              {"xess_xmx", g.xess_xmx},
              {"xess_best_on_arc", g.xess_xmx},
              {"xess_frame_gen", g.xess_frame_gen},
              {"preferred", preferred},
              {"note", note}};
}

// Gives a three-way answer: gpu_bound is true, false, or null when undecided. Null has two
// meanings that callers separate through source: a sample between the thresholds has a source,
// while no sample has a null one. The per-frame ratio wins over the usage percentage whenever it
// is usable.
Json regime(const Json& gpu_busy_ratio, const Json& usage_3d_pct) {
  if (number(gpu_busy_ratio, 0.0)) {
    const double r = gpu_busy_ratio.get<double>();
    // Both thresholds are inclusive, and a ratio strictly between them stays null so that a
    // borderline sample is not reported as a limit on either side.
    const Json bound = r >= GPU_BOUND_RATIO ? Json(true) : r <= CPU_BOUND_RATIO ? Json(false) : Json(nullptr);
    return Json{{"gpu_bound", bound},
                {"source", "presentmon"},
                {"value", gpu_busy_ratio},
                {"label", "gpu_busy_ratio " + core::number_format::fixed(r, 2) + " (PresentMon)"},
                {"regime_class", regime_class(gpu_busy_ratio)}};
  }
  // A percentage above 100 is rejected as if it were absent. Within range, 95 gives true, 85 gives
  // false and 90 gives null with class balanced.
  if (number(usage_3d_pct, 0.0) && usage_3d_pct.get<double>() <= 100.0) {
    const double u = usage_3d_pct.get<double>();
    const Json bound = u >= 95.0 ? Json(true) : u <= 85.0 ? Json(false) : Json(nullptr);
    const char* cls = bound.is_null() ? "balanced" : bound.get<bool>() ? "gpu_bound" : "cpu_bound";
    return Json{{"gpu_bound", bound},
                {"source", "pdh_fallback"},
                {"value", usage_3d_pct},
                {"label", "3D engine " + usage_3d_pct.dump() + "% (PDH fallback, not per-frame)"},
                {"regime_class", cls}};
  }
  return Json{{"gpu_bound", nullptr},
              {"source", nullptr},
              {"value", nullptr},
              {"label", "no capture yet"},
              {"regime_class", "unmeasured"}};
}

// The checks run from strongest to weakest: competitive preference, hardware hint, game
// preference, then captured rate. A competitive player is therefore told to keep it off even on
// capable hardware, and a measured rate cannot override an earlier gate.
Json frame_gen_advice(const Json& cap, const Json& base_fps, const Json& mode_name, const Json& exe_name) {
  const game::game_experience::GameExperience exp = experience_of(exe_name, mode_name);
  Json kinds = Json::array();
  const std::pair<const char*, const char*> table[] = {{"dlss_frame_gen", "DLSS Frame Generation"},
                                                       {"fsr_frame_gen", "FSR Frame Generation"},
                                                       {"xess_frame_gen", "XeSS-FG"}};
  for (const auto& [key, kind] : table)
    if (cap.is_object() && cap.value(key, Json(false)) == Json(true)) kinds.push_back(kind);
  const bool captured = number(base_fps, 0.01);
  const std::optional<std::string> mode = text_of(mode_name);
  std::string status;
  std::string message;
  // Either source is enough: the experience resolved for the game, or the raw mode name compared
  // without regard to case.
  if (exp.kind == "competitive" || (mode && core::text::lower(*mode) == "competitive")) {
    status = "refused";
    message =
        "Keep frame generation off for the competitive preference. Prioritize responsiveness and consistent "
        "rendered frames; a high displayed frame rate does not establish those results.";
  } else if (kinds.empty()) {
    status = "unavailable";
    message =
        "Tavrin has no frame-generation hardware capability hint for this GPU. No installed game/provider "
        "support "
        "has been verified.";
  } else if (!exp.allow_frame_generation || !exp.known) {
    status = "hint";
    message =
        "This game's preference does not select frame generation. First check the installed game's graphics "
        "menu "
        "and measure rendered frame times; GPU capability alone does not verify a usable provider.";
  } else {
    message =
        "For this visual preference, check the installed game's graphics menu for frame generation. GPU "
        "capability and catalog hints do not verify an installed provider. Confirm provider support, an "
        "FG-off "
        "rendered frame rate, image quality and latency before considering it. Tavrin's conservative "
        "starting "
        "point is " +
        core::number_format::fixed(FG_RECOMMENDED_BASE_FPS, 0) +
        " rendered FPS; provider requirements differ.";
    // A captured rate changes the status from measure_first to hint but is not compared with the
    // recommended floor, because the capture may itself include generated frames.
    if (captured) {
      status = "hint";
      message += " The captured " + core::number_format::fixed(base_fps.get<double>(), 1) +
                 " FPS is not verified as an FG-off rendered rate.";
    } else {
      status = "measure_first";
      message += " No valid captured frame rate is available.";
    }
  }
  Json experience;
  game::game_experience::to_json(experience, exp);
  // base_fps stays null even when captured_fps is filled, since nothing here proves that frame
  // generation was off. Consumers must not use the captured value as a rendered base rate.
  return Json{
      {"status", status},
      {"kinds", kinds},
      {"base_fps", nullptr},
      {"captured_fps", captured ? base_fps : Json(nullptr)},
      {"base_fps_caveat", "Frame generation being off during this capture has not been verified."},
      {"fg_off_verified", false},
      {"installed_support_verified", false},
      {"verification", "unverified"},
      {"experience", experience},
      {"conservative_rendered_fps_floor", FG_RECOMMENDED_BASE_FPS},
      {"latency_band",
       "Added delay depends on the game, provider and presentation path; Tavrin has not measured it for "
       "this installation."},
      {"note",
       "A displayed frame rate is not necessarily the game's rendered frame rate. PresentMon "
       "generated-frame tags, including a zero count, do not verify that every frame-generation provider "
       "was off."},
      {"affects", "latency"},
      {"applies", false},
      {"automatic", false},
      {"source", "AMD GPUOpen; local conservative product policy"},
      {"source_date", "2026-09-23"},
      {"tier", "E3"},
      {"metric",
       "verified rendered frame rate and pacing; measured latency requires separate supported evidence"},
      {"message", message}};
}

// Fills the fields common to all outcomes first, then picks a status in a fixed order:
// not_applicable, no_gpu_support, cpu_bound, candidate. The first two return without a how entry,
// so readers must treat that key as optional. Capability and resolution are queried live only when
// the caller leaves them out.
Json assess(const Json& exe_name, const AssessInputs& in) {
  const Json cap = in.cap ? *in.cap : gpu_capability();
  const Resolution res = in.res ? *in.res : primary_resolution();
  const std::optional<std::string> exe = text_of(exe_name);
  // The normalised key serves the catalog lookup only; the exe field and the fallback title keep
  // the name as the caller passed it.
  const std::string key =
      game::game_experience::executable_key(exe ? std::optional<std::string_view>(*exe) : std::nullopt);
  const TitleUpscalers* row = catalog_row(key);
  const game::game_experience::GameExperience exp = experience_of(exe_name, in.mode_name);
  const Json reg = regime(in.gpu_busy_ratio, in.gpu_util);
  const std::string band = resolution_band(res);
  const std::vector<std::string> steps = ladder(band);
  const std::string title = row ? std::string(row->title) : exe && !exe->empty() ? *exe : "Unknown game";

  Json experience;
  game::game_experience::to_json(experience, exp);
  Json out{{"title", title},
           {"exe", exe ? Json(*exe) : Json(nullptr)},
           {"gpu_bound", reg["gpu_bound"]},
           {"regime", reg},
           {"experience", experience},
           {"support_verification", "catalog_hint"},
           {"installed_support_verified", false},
           {"res_band", band},
           {"ladder", steps},
           {"metric", kMetric},
           {"band", effect_band(band)},
           {"source", kSource},
           {"source_date", "2025-07-09"},
           {"tier", "E3"}};
  // A null value is how regime marks the absence of a sample. In that case measured is null and
  // measured_reason explains why; the reason key is absent otherwise.
  if (!reg["value"].is_null()) {
    std::string label = reg["label"].get<std::string>();
    // The captured rate is appended only to this measured label. The messages below read the
    // regime label again and so mention GPU pressure without the frame rate.
    if (number(in.base_fps, 0.01))
      label += ", " + core::number_format::fixed(in.base_fps.get<double>(), 1) +
               " captured FPS (FG-off state unverified)";
    out["measured"] = Json{{"value", reg["value"]},
                           {"unit", reg["source"] == Json("presentmon") ? "ratio" : "%"},
                           {"label", label}};
  } else {
    out["measured"] = nullptr;
    out["measured_reason"] = "no matching recent frame capture for this game/session";
  }
  out["affects"] = "frametime";
  out["applies"] = false;
  // Placeholder that every return path below overwrites.
  out["applies_reason"] = "";
  out["frame_gen"] = frame_gen_advice(cap, in.base_fps, in.mode_name, exe_name);
  out["measure"] =
      Json{{"kind", "frames"},
           {"label",
            "Compare matched captures with the setting off and on; keep the scene, cap and other "
            "settings consistent"}};
  const std::vector<std::string> usable = usable_upscalers(cap, row);
  // Must run before the empty check. A row without flags also yields an empty usable list, and the
  // later branch would then blame the GPU for a limit of the catalog entry.
  if (row && !row->dlss && !row->fsr && !row->xess) {
    out["status"] = "not_applicable";
    out["usable"] = Json::array();
    out["applies_reason"] = "no verified installed upscaler or positive catalog hint";
    out["message"] =
        "The historical catalog lists no DLSS/FSR/XeSS for this title. Check this installed build's graphics "
        "menu; no performance benefit or limit has been measured.";
    return out;
  }
  if (usable.empty()) {
    out["status"] = "no_gpu_support";
    out["usable"] = Json::array();
    out["applies_reason"] = "no compatible upscaler identified in the capability hints";
    out["message"] =
        "Tavrin has no matching upscaler capability hint for this GPU and title. Check the installed game's "
        "graphics menu.";
    return out;
  }
  const std::string options = join(usable, " / ");
  const std::string start = join(steps, " or ");
  const std::string label = reg["label"].get<std::string>();
  out["usable"] = usable;
  // Shared by the cpu_bound and candidate results. front() relies on the empty check above. For
  // band 1440p the text reads "compare Quality or Balanced (1440p ladder: Quality then Balanced)".
  const std::string how =
      "Check " + title + "'s Video/Graphics menu for " + usable.front() + ". If supported, compare " + start +
      " (" + band + " ladder: " + join(steps, " then ") +
      ") with the current setting. A small gain can also reflect a frame cap or another limit; "
      "check image quality.";
  // Compares with JSON false explicitly, because null means undecided or unmeasured and has to
  // continue to the candidate path.
  if (reg["gpu_bound"] == Json(false)) {
    out["status"] = "cpu_bound";
    out["applies_reason"] = "GPU has headroom (" + label + "); no upscaling gain verified";
    out["message"] =
        "Your GPU has headroom (" + label +
        "). That can reflect a CPU limit, a frame cap, waiting or a light scene. This sample does not "
        "establish an average-FPS gain from " +
        options + ".";
    out["how"] = how;
    return out;
  }
  std::string note;
  std::string reason;
  // Separates three cases: observed pressure, no sample at all, and a sample between the
  // thresholds. The wording of the first also depends on source, since the PDH figure does not
  // come from per-game frames.
  if (reg["gpu_bound"] == Json(true)) {
    note = reg["source"] == Json("pdh_fallback")
               ? " The explicit PDH sample is a fallback, not per-game frame evidence."
               : " The matching per-frame sample indicates high GPU pressure.";
    reason = "GPU pressure observed; no benefit or installed support verified";
  } else if (reg["source"].is_null()) {
    note = " A matching recent capture is needed to establish GPU pressure.";
    reason = "no matching recent frame capture";
  } else {
    note = " Mixed regime (" + label + "): the benefit is uncertain.";
    reason = "mixed GPU pressure; compare matched captures";
  }
  out["status"] = "candidate";
  // For an uncatalogued title the unverified support outweighs the pressure reason, which then
  // survives only through the note inside the message.
  out["applies_reason"] = row ? reason : kNoInstalled;
  out["message"] =
      "Check " + title + "'s graphics menu for " + options + ". If supported, compare " + start + " at " +
      band + "." + note +
      " Compare fps_avg, fps_p1, frametime_p99_ms and gpu_busy_ratio in matched PresentMon captures. "
      "The historical effect band is not a measured gain for your game.";
  out["how"] = how;
  return out;
}

// Accepts an identity only when the top-level fields are well formed and agree with the nested
// target. frame_evidence and running_advice rely on this: they index game, pid, created,
// session_id and session_started_at without further type checks.
bool valid_identity(const Json& id) {
  if (!id.is_object()) return false;
  if (id.value("active", Json()) != Json(true) || id.value("single_game", Json()) != Json(true)) return false;
  const Json game = id.value("game", Json());
  if (!game.is_string() || core::text::trim(game.get<std::string>()).empty()) return false;
  const Json pid = id.value("pid", Json());
  if (!pid.is_number_integer()) return false;
  // Limits the pid to 1 through 4294967295, the range of a non-zero 32-bit value. The JSON library
  // stores signed and unsigned integers separately, so each is read in its own type: -5 fails the
  // signed test, 4294967296 fails the upper limit, and an unsigned 0 is caught by the next check.
  if (pid.is_number_unsigned() ? pid.get<std::uint64_t>() > 4294967295ULL
                               : (pid.get<std::int64_t>() < 1 || pid.get<std::int64_t>() > 4294967295LL))
    return false;
  if (pid.is_number_unsigned() && pid.get<std::uint64_t>() < 1) return false;
  const Json created = id.value("created", Json());
  if (!number(created, 0.01)) return false;
  const Json session = id.value("session_id", Json());
  if (!session.is_string() || core::text::trim(session.get<std::string>()).empty()) return false;
  const Json started = id.value("session_started_at", Json());
  // The process creation time is the lower bound, since a session cannot begin before its process.
  // With created 1000, a start of 990 is refused.
  if (!number(started, created.get<double>())) return false;
  const Json target = id.value("target", Json());
  if (!target.is_object()) return false;
  // Rebuilds the identity from the target and session and requires the same pid, creation time and
  // session id as the top level. Creation times are compared exactly, so both places must carry
  // the same value, not a rounded copy.
  const std::optional<learn::situation_runtime::TargetIdentity> ti =
      learn::situation_runtime::target_identity(Json{{"target", target}, {"session_id", session}});
  if (!ti || std::get<0>(*ti) != pid.get<std::uint64_t>() || std::get<1>(*ti) != created.get<double>() ||
      std::get<2>(*ti) != session.get<std::string>())
    return false;
  // Windows file names ignore case, hence the case-insensitive comparison of the target name with
  // the game name.
  const Json name = target.value("name", Json());
  if (!name.is_string() || !pf::winpath::iequals(name.get<std::string>(), game.get<std::string>()))
    return false;
  const Json path = target.value("path", Json());
  return path.is_string() && pf::winpath::is_absolute(path.get<std::string>());
}

// Starts from a result with null figures and fills in only what one matching capture supports.
// Each early return leaves the figures null and a base_fps_reason saying which stage failed.
// base_fps itself is not filled even on success.
Json frame_evidence(const Json& id) {
  Json ev{{"gpu_busy_ratio", nullptr},
          {"base_fps", nullptr},
          {"captured_fps", nullptr},
          {"fg_off_verified", false},
          {"can_validate_improvement", false},
          {"evidence_kind", "diagnostic_capture"},
          {"base_fps_reason", "no verified active game/session"}};
  if (!valid_identity(id)) return ev;
  // Stays null if the read throws, so the array test below reports it in the same way as an empty
  // list.
  Json recent;
  try {
    recent = capture::recent_metrics(MAX_ADVICE_CAPTURE_AGE_S);
  } catch (const std::exception& e) {
    debug(std::string("recent captures unreadable: ") + e.what());
  }
  if (!recent.is_array() || recent.empty()) {
    ev["base_fps_reason"] = "no recent frame capture";
    return ev;
  }
  const std::string game = id["game"].get<std::string>();
  const double created = id["created"].get<double>();
  const double not_before = std::max(created, id["session_started_at"].get<double>());
  const double now = now_s();
  // Limits the search to the tail of the list. The size comparison guards the unsigned
  // subtraction, which would otherwise wrap to a huge index for short lists.
  const std::size_t first = recent.size() > RECENT_CAPTURES_SEEN ? recent.size() - RECENT_CAPTURES_SEEN : 0;
  // Points into recent, so that array must stay unmodified until the last read through best.
  const Json* best = nullptr;
  for (std::size_t i = first; i < recent.size(); ++i) {
    const Json& m = recent[i];
    if (!m.is_object() || !m.contains("target") || !m["target"].is_object()) continue;
    const Json& target = m["target"];
    const Json process = m.value("process", Json());
    if (!process.is_string() || !pf::winpath::iequals(process.get<std::string>(), game)) continue;
    // A target name is optional, but one that is present has to be a string matching the game.
    if (target.contains("name") &&
        (!target["name"].is_string() || !pf::winpath::iequals(target["name"].get<std::string>(), game)))
      continue;
    const auto ti = learn::situation_runtime::target_identity(m);
    // The pid alone is not enough because Windows reuses process ids; the creation time and
    // session id tie the capture to this run of the game.
    if (!ti || std::get<0>(*ti) != id["pid"].get<std::uint64_t>() || std::get<1>(*ti) != created ||
        std::get<2>(*ti) != id["session_id"].get<std::string>())
      continue;
    if (!capture::same_target(target, id["target"])) continue;
    const Json capture_id = m.value("capture_id", Json());
    if (!capture_id.is_string() || capture_id.get<std::string>().empty()) continue;
    const Json start = m.value("start_ts", Json());
    const Json end = m.value("end_ts", Json());
    if (!number(start, not_before) || !number(end, 0.0)) continue;
    const double s = start.get<double>();
    const double e = end.get<double>();
    // Requires a positive duration, an end that is not in the future, and an age within the limit.
    // With start 100, end 160 and now 200, the duration is 60 and the age tested is 40. Writing
    // the first test as a negated comparison also rejects NaN.
    if (!(e > s) || e > now || now - e > MAX_ADVICE_CAPTURE_AGE_S) continue;
    if (!capture::is_qualified(m)) continue;
    // Keeps the capture that ended last; on equal end times the one earlier in the list stays.
    if (!best || e > (*best)["end_ts"].get<double>()) best = &m;
  }
  if (!best) {
    ev["base_fps_reason"] = "no recent valid capture matches the active game/process/session";
    return ev;
  }
  const Json ratio = best->value("gpu_busy_ratio", Json());
  // The lowest double as bound applies no useful minimum here; regime applies its own bound of
  // zero and treats a rejected ratio as no per-frame sample.
  if (number(ratio, std::numeric_limits<double>::lowest())) ev["gpu_busy_ratio"] = ratio;
  const Json fps = best->value("fps_avg", Json());
  if (number(fps, 0.01)) ev["captured_fps"] = fps;
  // Both texts leave the base rate unverified. A count of zero generated frames does not prove
  // that frame generation was off, so it gets the second wording.
  ev["base_fps_reason"] = number(best->value("generated_frames", Json()), 1.0)
                              ? "the capture contains generated frames; its FPS is not a verified base rate"
                              : "Frame generation being off during this capture has not been verified.";
  return ev;
}

// An invalid identity yields a short object holding only game_running and reason, so callers must
// check game_running before reading any advice field.
Json running_advice(const std::optional<Json>& cap, const Json& active_game,
                    const std::optional<Resolution>& res, const Json& mode_name) {
  if (!valid_identity(active_game)) return Json{{"game_running", false}, {"reason", kNoSession}};
  const Json ev = frame_evidence(active_game);
  AssessInputs in;
  in.cap = cap ? *cap : gpu_capability();
  in.res = res;
  in.gpu_busy_ratio = ev["gpu_busy_ratio"];
  // Despite the field name, this is the captured rate. assess and frame_gen_advice label it as
  // unverified, and the output's own base_fps is set to null below.
  in.base_fps = ev["captured_fps"];
  in.mode_name = mode_name;
  Json out = assess(active_game["game"], in);
  out["game_running"] = true;
  out["pid"] = active_game["pid"];
  out["session_id"] = active_game["session_id"];
  out["base_fps"] = nullptr;
  out["captured_fps"] = ev["captured_fps"];
  out["can_validate_improvement"] = false;
  out["evidence_kind"] = ev["evidence_kind"];
  out["base_fps_reason"] = ev["base_fps_reason"];
  return out;
}

// Capability, resolution and mode are read once and passed to each assessment, so the catalog and
// the running advice describe the same machine state and the adapter inventory is not queried
// again per title.
Json snapshot(const Json& active_game) {
  const Json cap = gpu_capability();
  const Resolution res = primary_resolution();
  const std::optional<std::string> mode = current_mode();
  const Json mode_name = mode ? Json(*mode) : Json(nullptr);
  const std::string band = resolution_band(res);
  Json catalog = Json::array();
  for (const TitleUpscalers& row : TITLE_UPSCALERS) {
    // The capture and usage inputs are left at their defaults, because a sample from the active
    // game says nothing about the other titles in the catalog.
    AssessInputs in;
    in.cap = cap;
    in.res = res;
    in.mode_name = mode_name;
    const Json a = assess(Json(std::string(row.exe)), in);
    // Copies a summary of each assessment. The build and verification time are null because the
    // row is only a catalog hint, not a check of an installed game.
    catalog.push_back(Json{{"exe", std::string(row.exe)},
                           {"title", std::string(row.title)},
                           {"status", a["status"]},
                           {"usable", a["usable"]},
                           {"experience", a["experience"]},
                           {"verification", "catalog_hint"},
                           {"game_build", nullptr},
                           {"verified_at", nullptr}});
  }
  return Json{{"gpu_capability", cap},
              {"resolution",
               {{"width", res.width},
                {"height", res.height},
                {"band", band},
                {"ladder", ladder(band)},
                {"effect_band", effect_band(band)}}},
              {"mode", mode_name},
              {"running", running_advice(cap, active_game, res, mode_name)},
              {"catalog", catalog},
              {"catalog_version", CATALOG_VERSION},
              {"support_verification", kSupportVerification},
              {"last_verified_game_build", nullptr},
              {"honesty", kHonesty}};
}

}  // namespace tavrin::gpu::upscaling_advisor
