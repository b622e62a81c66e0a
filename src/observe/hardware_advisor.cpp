/*
 * advise reads the machine through WMI, the registry, nvidia-smi, the display modes and the latest
 * frame capture, hands the plain values to the assess functions and packs their cards and a
 * summary into one JSON record. A reading that fails comes back as an empty value or a default,
 * and the cards say so instead of raising an error. The assess functions touch no device: each
 * fills a CardSpec, picks a status from an ordered chain of tests and lets card derive the rest.
 * Text parsing sits in parse functions apart from the commands that produce the text. The shared
 * state is a frame-metrics reader and the last bandwidth record, each behind its own mutex.
 */
#include "observe/hardware_advisor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base_commands.h"
#include "core/com_thread.h"
#include "core/log_hook.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "observe/gpu_generation.h"
#include "observe/gpu_telemetry.h"
#include "observe/hardware_sensors.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::observe::hardware_advisor {

namespace {

namespace gg = observe::gpu_generation;

constexpr const char* kLogger = "hardware_advisor";

// Keyed by the vendor text of GpuGeneration. assess_latency_reducers uses a general phrase for a
// vendor that is not listed.
const std::map<std::string, std::string> kReducer = {
    {"nvidia", "NVIDIA Reflex"}, {"amd", "AMD Anti-Lag 2"}, {"intel", "Intel XeLL"}};

void debug(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::debug, kLogger, message);
}

// The cited sources. Each is named once, as the kind of source it is.
constexpr const char* kMemoryReview = "a hardware review site's memory-scaling tests";
constexpr const char* kBenchSite = "a community benchmark site";
constexpr const char* kRebarReview = "a PC hardware review site";
constexpr const char* kArcReview = "a GPU review site";
constexpr const char* kThermalReview = "a graphics-card review site";
constexpr const char* kThermalReviewShort = "graphics-card review";
constexpr const char* kThermalNotes = "Tavrin's research notes on thermals";
constexpr const char* kApoReview = "a CPU review site";
constexpr const char* kApoNotes = "Tavrin's research notes on core parking and APO";
constexpr const char* kLatencyReview = "a latency-testing review site";
constexpr const char* kLatencyChannel = "a latency-testing video channel";

// The source names are pointers, which cannot be joined to string literals at compile time, so
// this text and those like it are built on each call.
std::string memory_source() {
  return std::string(kMemoryReview) + " (9700X, DDR5-5600 JEDEC to 8000; 14900K, DDR4-4000 to DDR5-7200)";
}
std::string memory_band() {
  return std::string("+9% avg / +17% 1% low in Marvel Rivals at 1080p, +4% CS2 (") + kMemoryReview +
         ", 2025-04-07); +7% avg / +10% 1% lows at 1080p, Jedi Survivor 1% lows +35% (" + kMemoryReview +
         ", 2023-12-05); ~1% on X3D (AMD, " + kBenchSite +
         "); JEDEC vs profile is 25-50% in achieved bandwidth";
}
// Takes the place of memory_band on the xmp card when an X3D processor runs its RAM below the
// rating.
std::string x3d_band() {
  return std::string("~1% on X3D (AMD claims ~1% for the 9850X3D at DDR5-4800 vs 6000; ") + kBenchSite +
         " ~1% geomean); +7-9% avg elsewhere (" + kMemoryReview + ", 2025-04-07)";
}
std::string x3d_source() { return std::string("AMD, ") + kBenchSite + "; " + memory_source(); }
constexpr const char* kChannelBand =
    "single-channel -12% avg / -16% 1% lows at 1080p, -9% / -13% at 4K; Marvel Rivals -34% / -51%; Cyberpunk "
    "~0";
std::string channel_source() {
  return std::string(kMemoryReview) + " (9700X, RTX 5090, DDR5-6000, 13 games)";
}

std::string rebar_band() {
  return std::string(
             "avg 0% at 1080p, ~1% 1440p, +2% 4K; Forza Horizon 4 +11%; Watch Dogs Legion -10% avg / -16% 1% "
             "low; "
             "Death Stranding -9% 1080p / +9% 4K (") +
         kRebarReview +
         ", 2021-04-18); NVIDIA: 'a few percent, up to 12%, also titles that see a decrease' (2021-03-30)";
}
std::string rebar_source() { return std::string(kRebarReview) + " (RTX 3080, 20 games)"; }
// Takes the place of rebar_band when the card with the small BAR1 is an Intel one, because the
// loss there is much larger.
std::string arc_band() {
  return std::string("Arc A770 without ReBAR: -20 to -24% plus stutter (") + kArcReview + ", 2022-10-05)";
}
std::string arc_source() { return std::string(kArcReview) + " (Arc A770)"; }
std::string thermal_band() {
  return std::string("desktop, healthy: 1-5% FPS between cool and at-limit (") + kThermalReviewShort +
         "); laptops / dead fans: 10-40%; Zen 4 / X3D 95 C and RDNA 110 C hotspot are in-spec design targets";
}
std::string thermal_source() {
  return std::string(kThermalReview) +
         " RTX 3080 FE review (GPU Boost ~15 MHz per 5 C, 1-5% between cool and at-limit); " + kThermalNotes +
         " (laptops and dead fans 10-40%)";
}
std::string thermal_date() { return std::string("undated (") + kThermalReviewShort + " RTX 3080 FE review)"; }
std::string apo_source() {
  return std::string(kApoReview) +
         " (Metro Exodus +26% at 1080p Low, +6% Ultra, +2% 1440p, 0% 4K; Rainbow Six Siege < 1%); Intel "
         "claims +13% "
         "/ +16% on the 14900K; Intel support articles 000095419 (APO overview, verified list) and 000098240 "
         "(Advanced Mode)";
}
std::string apo_date() { return std::string("undated (") + kApoNotes + "); Intel articles read 2026-09-25"; }
std::string latency_source() {
  return std::string(kLatencyReview) + " (1440p, RTX 5060 Ti / RX 9060 XT / Arc B70, LDAT, 7 games)";
}
std::string null_band() {
  return std::string("Overwatch 72 -> 63 ms at 99% GPU; 41 -> 46 ms (worse) at 77% GPU with a 60 fps cap (") +
         kLatencyChannel + "); NVIDIA claims 'up to 33%' (2019-08-20)";
}
std::string null_source() {
  return std::string("NVIDIA ('up to 33%', GPU-bound 60-100 fps, DX9/DX11 only); ") + kLatencyChannel +
         " Overwatch";
}

// A number as the record holds it (45.0 stays "45.0"); text as it is.
std::string shown(const Json& v) {
  // A string is returned bare, since dump would put quotes around it.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}
// Goes through Json so that 45.0 prints as "45.0", where std::to_string would give "45.000000".
std::string shown(double v) { return Json(v).dump(); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}
std::string ratio2(double r) { return fixed(r, 2); }

// A JSON number that is not a boolean.
bool is_num(const Json* v) { return v && v->is_number(); }
// Missing record, record that is not an object, absent key and JSON null all come back as a null
// pointer, so callers need one test. The pointer leads into `rec` and is good only while that
// record lives unchanged.
const Json* field(const Json* rec, const char* key) {
  if (!rec || !rec->is_object()) return nullptr;
  auto it = rec->find(key);
  return it == rec->end() || it->is_null() ? nullptr : &*it;
}

// Speeds are in MT/s and voltages in mV. assess_ram takes a rating above `base` as a sign of a
// profile, and one up to `max` as a speed that may equally be plain JEDEC.
struct MemoryConstants {
  int base, max, jedec_mv, profile_mv_min;
  bool known;
};
// An unrecognised generation gets the DDR4 speeds so the comparisons still work, but `known` is
// false, which stops any verdict drawn from voltage.
MemoryConstants memory_constants(const std::string& generation) {
  if (generation == "DDR3") return {1600, 2133, 1500, 1600, true};
  if (generation == "DDR4") return {2666, 3200, 1200, 1350, true};
  if (generation == "DDR5") return {4800, 5600, 1100, 1250, true};
  return {2666, 3200, 0, 0, false};
}

// Picks the summary group of a card whose spec names none. The values have to match the group
// names that summary lists and group_rank sorts.
std::string default_affects(const std::string& id) {
  if (id == "refresh" || id == "latency_reducers" || id == "null_ultra") return "latency";
  if (id == "thermal") return "stability";
  return "frametime";
}
// Memory cards are checked by the bandwidth run and the others by a frame capture, unless the spec
// names a kind of its own.
std::string default_measure(const std::string& id) {
  if (id == "xmp" || id == "ram" || id == "ram_channel") return "bandwidth";
  return "frames";
}
// An unknown kind ends in the last text, so a new kind needs its own line here.
std::string measure_label(const std::string& kind) {
  if (kind == "bandwidth") return "Measure memory bandwidth (five copy passes, no game needed)";
  if (kind == "frames") return "Capture a 30 s frame window in your game (PresentMon)";
  if (kind == "responsiveness") return "Run the responsiveness benchmark (timer, scheduler, network)";
  return "nothing to measure for this card";
}

}  // namespace

// --- cards ---

namespace {
// Fills the nine texts that every card needs. All are strings passed by position, so the compiler
// will not notice two that were swapped. The optional fields stay empty for the caller or for card
// to settle.
CardSpec spec(std::string id, std::string status, std::string severity, std::string message,
              std::string metric, std::string band, std::string source, std::string source_date,
              std::string tier) {
  CardSpec s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.severity = std::move(severity);
  s.message = std::move(message);
  s.metric = std::move(metric);
  s.band = std::move(band);
  s.source = std::move(source);
  s.source_date = std::move(source_date);
  s.tier = std::move(tier);
  return s;
}
}  // namespace

// Without a label the value and unit make one, as in "45 GB/s"; the trim drops the space left
// behind by an empty unit.
Measured measured(const Json& value, const std::string& unit, std::optional<std::string> label) {
  Measured m{value, unit, label ? *label : core::text::trim(shown(value) + " " + unit)};
  return m;
}

// nlohmann finds this function by argument type, which is what lets advise push cards straight
// into a JSON array. `measured` and `applies_reason` are written as null when absent, while `how`
// and `apo` are left out altogether.
void to_json(Json& j, const AdvisorCard& c) {
  j = Json::object();
  j["id"] = c.id;
  j["status"] = c.status;
  j["severity"] = c.severity;
  j["message"] = c.message;
  j["metric"] = c.metric;
  j["band"] = c.band;
  j["source"] = c.source;
  j["source_date"] = c.source_date;
  j["tier"] = c.tier;
  if (c.measured)
    j["measured"] =
        Json{{"value", c.measured->value}, {"unit", c.measured->unit}, {"label", c.measured->label}};
  else
    j["measured"] = nullptr;
  j["cite"] = c.source;
  // The default also covers a card that was put together without going through card.
  if (!c.measured) j["measured_reason"] = c.measured_reason.value_or("not measured on this PC yet");
  if (c.how) j["how"] = *c.how;
  j["affects"] = c.affects;
  j["measure"] = Json{{"kind", c.measure_kind}, {"label", c.measure_label}};
  j["applies"] = c.applies;
  j["applies_reason"] = c.applies_reason ? Json(*c.applies_reason) : Json(nullptr);
  if (c.apo) j["apo"] = *c.apo;
}

// Takes the text up to the first full stop followed by a space: "RAM is slow. Check BIOS." gives
// "RAM is slow". The stop inside "5.0" does not end the sentence, because no space follows it.
std::string first_sentence(std::string_view text, std::size_t limit) {
  std::string t = core::text::trim(text);
  // Starting at position 1 keeps a text that opens with ". " from being cut down to nothing.
  const std::size_t cut = t.size() > 1 ? t.find(". ", 1) : std::string::npos;
  if (cut != std::string::npos) t.resize(cut);
  // The limit counts bytes and applies after the cut at the sentence.
  if (t.size() > limit) t.resize(limit);
  while (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Turns a spec into a finished card. Values the spec sets win; the gaps are filled from the id,
// the status or the message, so an assess function states only what differs from those defaults.
AdvisorCard card(const CardSpec& s) {
  AdvisorCard c;
  c.id = s.id;
  c.status = s.status;
  c.severity = s.severity;
  c.message = s.message;
  c.metric = s.metric;
  c.band = s.band;
  c.source = s.source;
  c.source_date = s.source_date;
  c.tier = s.tier;
  c.measured = s.measured;
  // A figure and a reason for not having one exclude each other, so a reason in the spec is
  // dropped once something was measured.
  if (!c.measured) c.measured_reason = s.measured_reason.value_or("not measured on this PC yet");
  // An empty `how` counts as none, which keeps the key out of the JSON.
  if (s.how && !s.how->empty()) c.how = s.how;
  c.affects = s.affects.value_or(default_affects(s.id));
  c.measure_kind = s.measure.value_or(default_measure(s.id));
  c.measure_label = measure_label(c.measure_kind);
  // Unless the spec decides it, the status does: "misconfigured", "warn" and "measure" call for
  // action, while "ok", "minor", "unknown", "available" and "n/a" do not.
  c.applies = s.applies.value_or(s.status == "misconfigured" || s.status == "warn" || s.status == "measure");
  if (c.applies) {
    c.applies_reason.reset();
  } else if (s.applies_reason) {
    // A reason written by the assess function goes before the texts built from the status below.
    c.applies_reason = s.applies_reason;
  } else if (s.status == "ok") {
    // "Display is at its maximum 144 Hz." becomes "already in the good state: Display is at its
    // maximum 144 Hz".
    c.applies_reason = "already in the good state: " + first_sentence(s.message);
  } else if (s.status == "unknown") {
    c.applies_reason =
        "not measured yet: " + (s.measured_reason ? *s.measured_reason : first_sentence(s.message));
  } else if (s.status == "available") {
    c.applies_reason =
        "informational: listed so you can weigh it; Tavrin does not set it and no gain is promised";
  } else {
    // Reached by statuses such as "minor" and "n/a", whose message already explains itself in its
    // first sentence.
    c.applies_reason = first_sentence(s.message);
  }
  return c;
}

// --- memory ---

std::optional<std::string> voltage_class(std::optional<int> mv, const std::string& generation) {
  const MemoryConstants k = memory_constants(generation);
  // No voltage or no known generation gives no class, which assess_ram words as a voltage that was
  // not readable.
  if (!mv || !k.known) return std::nullopt;
  // For DDR4 the limit is 1350 mV, itself included: 1350 is "profile" and 1200 is "jedec".
  return *mv >= k.profile_mv_min ? "profile" : "jedec";
}

// Prefers the measured copy bandwidth, falls back to the running transfer rate, and answers
// nothing when neither is there.
std::optional<Measured> bandwidth_measured(const Json* bw, std::optional<int> running) {
  const Json* copy = field(bw, "copy_gbs");
  if (is_num(copy)) {
    const Json* th = field(bw, "theoretical_running_gbs");
    const Json* pct = field(bw, "ratio_running_pct");
    const Json* dram = field(bw, "dram_class");
    std::string label = shown(*copy) + " GB/s copy";
    // Only an explicit false marks a probe that stayed inside the cache. Its figure says nothing
    // about the modules, so the label gives no percentage of the DRAM theoretical. A missing class
    // is treated as DRAM.
    if (dram && dram->is_boolean() && !dram->get<bool>()) {
      const Json* size = field(bw, "size_mb");
      label += " (" + (size ? shown(*size) : std::string("?")) + " MB probe inside cache: cache-class";
      label += th ? ", not comparable to the " + shown(*th) + " GB/s DRAM theoretical)" : std::string(")");
    } else {
      // With a copy of 45.2, a theoretical 89.6, a ratio of 50.4 and 5600 MT/s the label reads
      // "45.2 GB/s copy of 89.6 GB/s theoretical at 5600 MT/s (50.4%)".
      if (th)
        label +=
            " of " + shown(*th) + " GB/s theoretical at " + std::to_string(running.value_or(0)) + " MT/s";
      if (pct) label += " (" + shown(*pct) + "%)";
    }
    return Measured{*copy, "GB/s", label};
  }
  // A rate of 0 means unknown and must not be shown as a figure.
  if (running && *running != 0)
    return Measured{Json(*running), "MT/s",
                    std::to_string(*running) + " MT/s running (bandwidth not measured yet)"};
  return std::nullopt;
}

// Gives a single "ram" card when no module could be read, and otherwise two: "xmp" for speed
// against rating and "ram_channel" for the number of modules. The measured bandwidth appears on
// both but changes neither status.
std::vector<AdvisorCard> assess_ram(const std::vector<MemoryStick>& sticks, const std::string& generation,
                                    bool is_x3d, const Json* bandwidth) {
  if (bandwidth && !bandwidth->is_object()) bandwidth = nullptr;
  if (sticks.empty()) {
    CardSpec s = spec("ram", "unknown", "info", "Could not read RAM details (WMI unavailable).",
                      "memory bandwidth GB/s", memory_band(), memory_source(), "2025-04-07", "E3");
    s.measured_reason = "WMI Win32_PhysicalMemory unavailable";
    return {card(s)};
  }
  int running = 0, rated = 0;
  std::optional<int> mv;
  // The highest value among the modules stands for the kit, so a module that reports 0 does not
  // hide the others. A mix rated 3200 and 3600 is judged as 3600.
  for (const auto& st : sticks) {
    running = std::max(running, st.running);
    rated = std::max(rated, st.rated);
    if (st.voltage_mv) mv = std::max(mv.value_or(*st.voltage_mv), *st.voltage_mv);
  }
  const auto vclass = voltage_class(mv, generation);
  const MemoryConstants k = memory_constants(generation);
  // A gap of up to 100 MT/s is tolerated. A kit rated 3600 and running at 2666 is 934 short and
  // counts as capped; a zero on either side means unknown and never does.
  const bool capped = rated != 0 && running != 0 && rated - running > 100;
  // A kit rated no higher than the base speed has no profile to lose: DDR4 rated 2666 and running
  // at 2133 is held back by something else.
  const bool profile_off = capped && rated > k.base;
  // DDR4 rated 3200 is within `max`, so running it at 2666 proves little. A rating of 3600 is
  // above every JEDEC speed in the table and makes the case clear.
  const bool jedec_bin = profile_off && rated <= k.max;
  const std::string r = std::to_string(running), rt = std::to_string(rated);
  const std::string v = mv ? std::to_string(*mv) : std::string("?");
  const std::string jv = k.known ? std::to_string(k.jedec_mv) : std::string("?");
  // A running speed of 0 is passed on as no value, so the card reports a missing rate.
  const auto meas = bandwidth_measured(bandwidth, running ? std::optional<int>(running) : std::nullopt);
  const std::string no_rate = "SMBIOS reports no transfer rate (Speed / ConfiguredClockSpeed 0)";

  // Starts as "ok". The last four branches of the chain below change only the texts and keep that
  // status.
  CardSpec x =
      spec("xmp", "ok", "info", "",
           "fps_p1 in CPU-bound scenes (gpu_busy_ratio <= 0.70); memory bandwidth GB/s as the no-game proxy",
           memory_band(), memory_source(), "2025-04-07", "E3");
  x.measured = meas;
  if (!meas) x.measured_reason = no_rate;
  // The zero tests have to come first. With a rating of 0, a running speed of 3200 would pass the
  // "above its rating" test further down and be reported as an active profile.
  if (rated == 0 && running != 0) {
    x.status = "unknown";
    x.message =
        "RAM runs at " + r +
        " MT/s, but SMBIOS reports no rated speed (Speed 0 means unknown), so Tavrin cannot tell whether an "
        "XMP/EXPO profile exists; no verdict. The bandwidth measurement still works as a before/after "
        "figure.";
  } else if (rated == 0 && running == 0) {
    x.status = "unknown";
    x.message =
        "SMBIOS reports no RAM transfer rate (Speed and ConfiguredClockSpeed 0, common in virtual machines "
        "and on "
        "some laptops), so the XMP/EXPO state is unknown; no verdict.";
  } else if (profile_off && is_x3d) {
    // Tested before the voltage and JEDEC cases, so on an X3D processor the gap stays a minor note
    // however the voltage reads.
    x.status = "minor";
    x.severity = "low";
    x.message =
        "RAM runs at " + r + " MT/s against a " + rt +
        " MT/s rating, so XMP/EXPO may be off. On your 3D V-cache (X3D) CPU the large cache hides most of "
        "the "
        "RAM-speed loss: expect only ~1% here, so this is optional. Enable EXPO in BIOS if you want it.";
    x.band = x3d_band();
    x.source = x3d_source();
  } else if (profile_off && vclass == "profile") {
    // DDR5 at 4800 of 6000 MT/s with 1350 mV lands here: the speed points to no profile, but the
    // voltage is above the 1250 mV limit. Two signs that disagree support a check and not a
    // verdict.
    x.status = "warn";
    x.severity = "low";
    x.message =
        "Readings disagree: the speed says base (" + r + " of " + rt + " MT/s) but the configured voltage (" +
        v +
        " mV) is a profile-level voltage. Measure the memory bandwidth to settle it before touching BIOS.";
  } else if (jedec_bin) {
    // DDR4 at 2666 of 3200 MT/s is the usual shape of this case. It stays a low warning because
    // the rating fits a plain JEDEC kit as well as a profile.
    x.status = "warn";
    x.severity = "low";
    // A profile-level voltage was dealt with in the branch before, so only "jedec" or no class is
    // left here.
    const std::string volt = vclass == "jedec"
                                 ? "the configured voltage (" + v + " mV) is JEDEC (" + jv + " mV) either way"
                                 : std::string("the configured voltage was not readable");
    x.message =
        "RAM runs at " + r + " MT/s against a " + rt + " MT/s rating. " + rt +
        " MT/s is a JEDEC speed as well as a common profile speed, and " + volt +
        ", so this may be a CPU or board memory-speed limit rather than a profile that is off. Check BIOS: "
        "if "
        "an XMP/EXPO profile is listed for this kit, enable it; Tavrin measures memory bandwidth before and "
        "after (no game needed).";
    x.how =
        "BIOS: look for an XMP / EXPO / DOCP profile and enable it only if one is listed, then re-run the "
        "bandwidth "
        "measurement in Tavrin.";
  } else if (profile_off) {
    // The one firm verdict, such as DDR4 at 2133 of 3600 MT/s: the rating is beyond the JEDEC
    // range and the voltage does not speak against it.
    x.status = "misconfigured";
    x.severity = "high";
    const std::string corroboration =
        vclass == "jedec"
            ? "The configured voltage (" + v + " mV) matches JEDEC (" + jv + " mV), which corroborates."
            : std::string("The configured voltage was not readable, so only the speed rule fired.");
    x.message = "RAM runs at " + r + " MT/s but the kit is rated " + rt + " MT/s: XMP/EXPO is likely off. " +
                corroboration +
                " Enable the profile in BIOS; Tavrin measures memory bandwidth before and after (no game "
                "needed), then "
                "fps_p1 in a CPU-bound scene.";
    x.how = "BIOS: enable the XMP / EXPO / DOCP profile, then re-run the bandwidth measurement in Tavrin.";
  } else if (capped) {
    // Capped but rated at or below the base speed, such as DDR4 at 2133 of 2666 MT/s. No profile
    // explains that gap, so the status stays "ok" and no BIOS step is given.
    x.message = "RAM runs at " + r + " MT/s below its " + rt +
                " MT/s JEDEC rating: a CPU or board memory-speed limit, not a profile that is off; nothing "
                "to enable in "
                "BIOS.";
    x.applies_reason = "a memory-speed limit, not a profile that is off; no profile to enable";
  } else if (running > rated + 100) {
    // The same 100 MT/s of slack on the other side: a kit rated 2133 and running at 3200 can only
    // get there with faster settings in force.
    x.message = "RAM runs at " + r + " MT/s, above the " + rt +
                " MT/s SMBIOS rating: a profile is active; nothing to enable.";
    x.applies_reason = "a profile is already active; no profile to enable";
  } else if (rated <= k.base + 100) {
    // A rating near the base speed means an ordinary kit, for DDR4 up to 2766. It gets its own
    // text so that nobody goes looking for a profile it does not have.
    x.message = "RAM runs at " + r + " MT/s, which is its rated speed (" + rt +
                " MT/s). There is no XMP/EXPO profile to enable on this kit; faster memory would be a "
                "purchase, not a "
                "setting.";
    x.applies_reason = "no XMP/EXPO profile to enable on this kit (JEDEC-rated)";
  } else {
    x.message = "RAM runs at " + r + " MT/s, at its rated " + rt + " MT/s; nothing to enable.";
  }

  // One extra sentence for the ram_channel card, drawn from the bandwidth run. It stays empty
  // without a copy figure.
  std::string cross;
  if (is_num(field(bandwidth, "copy_gbs"))) {
    const Json* pct = field(bandwidth, "ratio_running_pct");
    const Json* eff = field(bandwidth, "efficiency");
    const Json* dram = field(bandwidth, "dram_class");
    // A class that is missing or not a string becomes empty, matches none of the cases below and
    // adds no sentence.
    const std::string e = eff && eff->is_string() ? eff->get<std::string>() : std::string();
    // The percentage is required as well because the sentence quotes it.
    if (e == "low" && pct) {
      cross = " Measured copy bandwidth is " + shown(*pct) +
              "% of the dual-channel theoretical, well below the copy kernel's usual 40-65%: consistent with "
              "single "
              "channel; if two modules are fitted, check the slot pairing in the board manual.";
    } else if ((e == "typical_copy" || e == "near_theoretical") && pct) {
      cross = " Measured copy bandwidth is " + shown(*pct) +
              "% of the dual-channel theoretical, inside the range a dual-channel desktop reaches with this "
              "kernel.";
    } else if (e == "inconclusive") {
      // Tested before the percentage, since a ratio taken from a run inside the cache would
      // mislead.
      if (dram && dram->is_boolean() && !dram->get<bool>()) {
        const Json* size = field(bandwidth, "size_mb");
        cross = " The bandwidth run used a " + (size ? shown(*size) : std::string("?")) +
                " MB probe inside cache (cache-class, not comparable to the DRAM theoretical), so it settles "
                "nothing "
                "here; free more RAM and re-run for a DRAM-class figure.";
      } else if (pct) {
        cross = " The bandwidth run was inconclusive (" + shown(*pct) +
                "% of theoretical: probe or kernel limited), so it settles nothing here.";
      } else {
        cross = " The bandwidth run was inconclusive (probe or kernel limited), so it settles nothing here.";
      }
    }
  }

  // Starts as "ok" like the xmp card and shares its measured figure, so both cards show the same
  // number before and after a change.
  CardSpec ch = spec("ram_channel", "ok", "info", "",
                     "fps_avg and fps_p1; memory bandwidth GB/s vs dual-channel theoretical", kChannelBand,
                     channel_source(), "2025-12-12", "E3");
  ch.measured = meas;
  if (!meas) ch.measured_reason = no_rate;
  // The number of modules is the only test. Two or more are reported as dual-channel on the stated
  // assumption of matched slots, and the bandwidth sentence is there to back that up or cast doubt
  // on it.
  if (sticks.size() == 1) {
    ch.status = "misconfigured";
    ch.severity = "high";
    ch.message =
        "Only one RAM stick detected, so you are on single-channel memory. A matched second stick for "
        "dual-channel is "
        "one of the largest measured 1%-low wins, most of all on integrated or lower-VRAM GPUs. Tavrin's "
        "bandwidth "
        "measurement is the before/after figure for the upgrade." +
        cross;
    ch.how = "Add a matched second module in the paired slot (see the board manual).";
  } else {
    ch.message =
        std::to_string(sticks.size()) +
        " RAM modules detected: dual-channel, assuming matched slots. The bandwidth measurement is the "
        "cross-check and the before/after figure; it needs no game." +
        cross;
  }
  return {card(x), card(ch)};
}

// --- GPU, display and processor ---

AdvisorCard assess_rebar(std::optional<int> bar1_mb, std::optional<int> vram_mb, const GpuGeneration& gpu) {
  const std::string name = gpu.name.empty() ? std::string("this GPU") : gpu.name;
  const std::string fam = gg::label(gpu);
  // A zero counts as unread. It also has to be kept from the size test below, where a VRAM size of
  // 0 would pass for any BAR1.
  const bool known = bar1_mb && vram_mb && *bar1_mb != 0 && *vram_mb != 0;
  CardSpec s = spec("rebar", "", "info", "", "fps_avg and fps_p01 per game (both signs occur)", rebar_band(),
                    rebar_source(), "2021-04-18", "E3");
  // Left empty when unread; the branches that print them first make sure the value is there.
  const std::string b = bar1_mb ? std::to_string(*bar1_mb) : std::string();
  const std::string v = vram_mb ? std::to_string(*vram_mb) : std::string();
  if (known)
    s.measured = Measured{Json(*bar1_mb), "MiB", "BAR1 " + b + " MiB of " + v + " MiB VRAM"};
  else
    s.measured_reason = "BAR1 size not read (nvidia-smi unavailable on this vendor or driver)";
  // The capability has three states. A plain no ends the matter whatever was read, an unset one
  // gives no verdict, and only a yes goes on to compare sizes.
  if (gpu.rebar_capable && !*gpu.rebar_capable) {
    s.status = "n/a";
    s.message = "Resizable BAR cannot be enabled on " + name + " (" + fam +
                "): NVIDIA ReBAR starts with RTX 30, AMD Smart Access Memory with RX 6000.";
    if (bar1_mb && *bar1_mb != 0)
      s.message += " BAR1 " + b + " MiB is the only possible value here, so nothing is misconfigured.";
    s.applies_reason = "cannot be enabled on " + name + " (" + fam + ")";
  } else if (!gpu.rebar_capable) {
    s.status = "unknown";
    s.message =
        "Could not tell whether this GPU supports Resizable BAR (its generation was not recognised), so no "
        "verdict is "
        "given.";
  } else if (!known) {
    s.status = "unknown";
    s.measured.reset();
    s.measured_reason = "BAR1 size not read (nvidia-smi unavailable on this vendor or driver)";
    s.message = gpu.vendor == "nvidia"
                    ? "Could not read BAR1 from nvidia-smi, so the ReBAR state is unknown."
                    : "BAR1 size is not read on this vendor yet; check 'Resizable BAR' / 'Smart "
                      "Access Memory' in BIOS and measure per game.";
  } else if (*bar1_mb * 2 >= *vram_mb) {
    // BAR1 has to cover at least half of the VRAM. 8192 of 8192 MiB passes, and 256 of 8192 fails
    // because 512 is below 8192. The half leaves room for sizes that do not match exactly.
    s.status = "ok";
    s.message = "Resizable BAR looks on (BAR1 " + b + " MiB maps most of " + v +
                " MiB VRAM). The effect is per title; Tavrin measures per game.";
    s.applies_reason = "already on; the effect is per title, so measure per game";
  } else if (gpu.vendor == "intel") {
    // The same small BAR1 is a fault here and only something to measure on other vendors, so the
    // band, source and date are changed along with the status.
    s.status = "misconfigured";
    s.severity = "high";
    s.message =
        "Resizable BAR looks off (BAR1 " + b + " MiB of " + v +
        " MiB VRAM) on an Intel Arc card, which loses 20-24% without it. Turn on Resizable BAR in BIOS.";
    s.band = arc_band();
    s.source = arc_source();
    s.source_date = "2022-10-05";
    s.how = "BIOS: enable Above 4G Decoding and Resizable BAR support.";
  } else {
    // "measure" makes the card actionable in card but is not counted in advise's issue_count,
    // since switching it on can cost frames in some titles.
    s.status = "measure";
    s.severity = "low";
    s.message =
        "Resizable BAR looks off (BAR1 " + b + " MiB of " + v + " MiB VRAM) on a " + fam +
        " card that supports it. The effect is per title and goes both ways, so Tavrin measures it per game "
        "rather than promising a gain: turn it on in BIOS only for a title where a paired capture shows a "
        "win.";
    s.how =
        "BIOS: enable Above 4G Decoding and Resizable BAR / Smart Access Memory, then run a paired capture "
        "in the game.";
  }
  return card(s);
}

AdvisorCard assess_refresh(std::optional<int> current_hz, std::optional<int> max_hz) {
  // Starts as "unknown", which is what the early return below hands back.
  CardSpec s = spec("refresh", "unknown", "info", "",
                    "display_interval_avg_ms (MsBetweenDisplayChange) and until_displayed_p95_ms; displayed "
                    "frames = min(fps, Hz)",
                    "",
                    "NVIDIA FrameView 1.9 user guide (chart displayed FPS from MsBetweenDisplayChange); "
                    "arithmetic, not a study",
                    "undated (FrameView 1.9 user guide)", "E4");
  // Refusing zero and negative rates here also keeps the division further down away from zero.
  if (!current_hz || !max_hz || *current_hz <= 0 || *max_hz <= 0) {
    s.message = "Could not read the display refresh rate.";
    s.band = "deterministic: displayed frames = min(fps, Hz)";
    s.measured_reason = "EnumDisplaySettings returned nothing";
    return card(s);
  }
  const std::string c = std::to_string(*current_hz), m = std::to_string(*max_hz);
  // Rounded to one decimal: 60 Hz gives 16.7 ms and 144 Hz gives 6.9 ms.
  const double ms = std::round(1000.0 / *current_hz * 10.0) / 10.0;
  s.band = "deterministic: displayed frames = min(fps, Hz); at " + c + " Hz a " + m +
           " Hz panel shows at most " + c + " fps and holds each frame up to " + fixed(ms, 1) + " ms";
  s.measured = Measured{Json(*current_hz), "Hz", c + " Hz now, " + m + " Hz supported"};
  // The 2 Hz of slack covers modes listed a little below their nominal rate: 59 of 60 and 142 of
  // 144 pass as the maximum, while 60 of 144 is flagged.
  if (*current_hz + 2 < *max_hz) {
    s.status = "misconfigured";
    s.severity = "high";
    s.message = "Your monitor is set to " + c + " Hz but supports " + m +
                " Hz. You are discarding frames you could already see: set it to " + m +
                " Hz in Windows Display settings > Advanced display. Free, instant, no FPS cost; Tavrin "
                "confirms it from "
                "the measured display interval.";
    s.how = "Windows Settings > System > Display > Advanced display > Choose a refresh rate.";
  } else {
    s.status = "ok";
    s.message = "Display is at its maximum " + c + " Hz.";
    s.applies_reason = "already at the panel maximum";
  }
  return card(s);
}

AdvisorCard assess_thermal(std::optional<double> cpu_temp, std::optional<int> gpu_temp,
                           std::optional<bool> gpu_thermal_throttle, bool is_x3d,
                           std::optional<double> sag_pct) {
  // A temperature alone never changes the status here; only the driver's flag does, and a measured
  // clock sag turns the flag into a firm verdict.
  CardSpec s = spec("thermal", "ok", "info", "",
                    "sustained clock sag: clocks.sm / % of Maximum Frequency vs the first 30 s of the same "
                    "load window, plus "
                    "the vendor reason flag",
                    thermal_band(), thermal_source(), thermal_date(), "E3");
  const bool flag = gpu_thermal_throttle.value_or(false);
  // The label lists everything known, such as "GPU 71 C, CPU 65.0 C, thermal flag clear, clock sag
  // not measured". Temperatures that were not read are left out.
  std::vector<std::string> parts;
  if (gpu_temp) parts.push_back("GPU " + std::to_string(*gpu_temp) + " C");
  if (cpu_temp) parts.push_back("CPU " + shown(*cpu_temp) + " C");
  parts.push_back(std::string("thermal flag ") + (flag ? "active" : "clear"));
  parts.push_back(sag_pct ? "clock sag " + fixed(*sag_pct, 0) + "%" : std::string("clock sag not measured"));
  std::string label;
  for (const auto& p : parts) label += (label.empty() ? "" : ", ") + p;
  // The headline figure is the GPU temperature, then the CPU temperature, then the sag; the label
  // still carries the others.
  if (gpu_temp)
    s.measured = Measured{Json(*gpu_temp), "C", label};
  else if (cpu_temp)
    s.measured = Measured{Json(*cpu_temp), "C", label};
  else if (sag_pct)
    s.measured = Measured{Json(std::round(*sag_pct * 10.0) / 10.0), "%", label};
  else
    s.measured_reason = "no GPU or CPU temperature reading";
  // Empty without a GPU temperature, so the sentences below read properly either way.
  const std::string at = gpu_temp ? " at " + std::to_string(*gpu_temp) + " C" : std::string();
  // Needs the flag and a sag of at least 10% together: a flag with a sag of 12% is a verdict,
  // while the same sag without the flag is not.
  if (flag && sag_pct && *sag_pct >= 10.0) {
    s.status = "misconfigured";
    s.severity = "high";
    s.message =
        "Your GPU is thermally throttling: the driver's thermal reason flag is active" + at +
        " and the clock sagged " + fixed(*sag_pct, 0) +
        "% over the load window. Better case airflow or cleaning dust recovers 1-5% on desktops and far more "
        "on laptops; this is measured lost clock, not a normal power cap.";
  } else if (flag) {
    // A flag without enough evidence of lost clock is a warning. advise passes no sag, so a flag
    // seen there ends here.
    s.status = "warn";
    s.severity = "medium";
    s.message = "The GPU driver reports a thermal reason flag" + at +
                ", but the sustained clock sag has not been measured yet, so this is a check rather than a "
                "throttling "
                "verdict. A capture under load will measure the clock drop.";
  } else if (gpu_temp && *gpu_temp >= 90) {
    // The status stays "ok" however hot the GPU is; only the message changes.
    s.message = "GPU at " + std::to_string(*gpu_temp) +
                " C with no thermal reason flag. A temperature alone is not throttling (RDNA hotspot 110 C "
                "is in-spec); "
                "Tavrin will flag it only with a reason flag and a measured clock sag.";
  } else if (cpu_temp && *cpu_temp >= 95 && !is_x3d) {
    // X3D processors are kept out of this branch and get the next one, whose wording does not
    // suggest a cooling problem.
    s.message =
        "CPU at " + shown(*cpu_temp) +
        " C. A temperature alone is not a throttling measurement (Zen 4 holds 95 C by design); the checkup's "
        "clock-sag counters decide, not this number. Worth a look at cooling.";
  } else if (cpu_temp && *cpu_temp >= 95) {
    s.message =
        "CPU at " + shown(*cpu_temp) + " C, and X3D parts run hot by design; not necessarily throttling.";
  } else {
    s.message = "No thermal reason flag from the GPU driver.";
    // The other "ok" branches set no reason and get one made by card from their first sentence.
    s.applies_reason = "nothing flagged: no thermal reason flag from the driver and no measured clock sag";
  }
  return card(s);
}

namespace {

// Lower case with the suffix, exactly as apo_model returns a model. The match is on the whole
// text, so "14900" is not taken for "14900k"; a new entry must follow the same form.
const char* const kApoVerifiedCore[] = {"14900ks", "14900k",  "14900kf", "14700k", "14700kf",
                                        "14600k",  "14600kf", "14900hx", "14700hx"};
const char* const kApoVerifiedUltra[] = {"285k",  "265k",  "265kf", "245k",  "245kf", "270k",
                                         "250k",  "250kf", "290hx", "270hx", "285hx", "275hx",
                                         "265hx", "255hx", "245hx", "235hx", "356h",  "386h"};

// Plain ASCII tests. The standard character functions depend on the locale and are undefined for
// negative char values, which bytes of non-ASCII names can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Taking the array by reference lets the compiler work out its length, so a list can grow without
// a count to update.
template <std::size_t N>
bool listed(const char* const (&list)[N], const std::string& model) {
  for (const char* m : list)
    if (model == m) return true;
  return false;
}

constexpr const char* kApoSetup =
    "Enable Intel Dynamic Tuning Technology (or Intel Innovation Platform Framework) in the BIOS, install "
    "the Intel "
    "Dynamic Tuning Technology driver (version 11405 or newer) from your board or laptop maker's download "
    "page, then "
    "optionally the Intel Application Optimization app from Intel's download center; listed titles only.";
constexpr const char* kApoApp =
    "Optional: install the Intel Application Optimization app from Intel's download center to see or change "
    "which "
    "games use APO; listed titles only.";
constexpr const char* kApoBand =
    "Measured: 0-26% at 1080p in listed titles, ~0 at 4K, and under 1% in Siege despite the +31% headline.";

}  // namespace

// Matches two patterns by hand and says which one fitted. "Intel(R) Core(TM) i7-14700K" gives
// "core" and "14700k"; "Intel(R) Core(TM) Ultra 7 265K" gives "ultra" and "265k". The first
// pattern is tried over the whole name before the second.
std::optional<std::pair<std::string, std::string>> apo_model(const std::string& raw) {
  const std::string n = core::text::lower(raw);
  // "i[3579]-(\d{4,5}[a-z]*)"
  for (std::size_t i = 0; i + 2 < n.size(); ++i) {
    if (n[i] != 'i' || (n[i + 1] != '3' && n[i + 1] != '5' && n[i + 1] != '7' && n[i + 1] != '9') ||
        n[i + 2] != '-')
      continue;
    // `j` walks over at most five digits and `d` counts them.
    std::size_t j = i + 3, d = 0;
    while (j < n.size() && is_digit(n[j]) && d < 5) ++j, ++d;
    // Fewer than four digits is no model number, and the search goes on at the next character.
    if (d < 4) continue;
    while (j < n.size() && is_lower(n[j])) ++j;
    return std::make_pair(std::string("core"), n.substr(i + 3, j - i - 3));
  }
  // "ultra\s*[3579]\s+(\d{3}[a-z]*)"
  for (std::size_t at = n.find("ultra"); at != std::string::npos; at = n.find("ultra", at + 1)) {
    // Five is the length of "ultra". A failed try moves on to the next place where the word
    // occurs.
    std::size_t j = at + 5;
    while (j < n.size() && is_space(n[j])) ++j;
    if (j >= n.size() || (n[j] != '3' && n[j] != '5' && n[j] != '7' && n[j] != '9')) continue;
    ++j;
    // Remembers where the blanks should begin, so that at least one can be required: "ultra 7
    // 265k" matches and "ultra 7265k" does not.
    const std::size_t blanks = j;
    while (j < n.size() && is_space(n[j])) ++j;
    // The length test stands before the three reads and keeps them inside the text.
    if (j == blanks || j + 3 > n.size() || !is_digit(n[j]) || !is_digit(n[j + 1]) || !is_digit(n[j + 2]))
      continue;
    std::size_t e = j + 3;
    while (e < n.size() && is_lower(n[e])) ++e;
    return std::make_pair(std::string("ultra"), n.substr(j, e - j));
  }
  return std::nullopt;
}

std::string apo_tier(const CpuProfile& cpu) {
  // The lists and generations below describe Intel parts, so another vendor ends here before its
  // name is looked at.
  if (cpu.vendor != "Intel") return "unsupported";
  // The name goes before the generation: a 14900K is also generation 14 and would otherwise come
  // out as only "limited".
  if (auto m = apo_model(cpu.name)) {
    if (m->first == "core" && listed(kApoVerifiedCore, m->second)) return "verified";
    if (m->first == "ultra" && listed(kApoVerifiedUltra, m->second)) return "verified";
  }
  // Catches a part of these generations that is not on a list, or whose name did not match either
  // pattern.
  if (cpu.intel_gen &&
      (*cpu.intel_gen == 12 || *cpu.intel_gen == 13 || *cpu.intel_gen == 14 || *cpu.intel_gen == 200))
    return "limited";
  return "unsupported";
}

AdvisorCard assess_apo(const CpuProfile& cpu, const std::optional<IntelDtt>& dtt) {
  // The tier chooses the kind of text and the driver state chooses within it. Apart from the
  // unsupported case the card is informational, whatever was found.
  const std::string tier = apo_tier(cpu);
  CardSpec s = spec("apo", "", "", "", "fps_avg / fps_p1 in listed titles at 1080p",
                    "0-26% at 1080p in listed titles, ~0 at 4K; < 1% measured in Siege", apo_source(),
                    apo_date(), "E3");
  // Set before the branches so that it holds for all of them.
  s.measured_reason = "state only: APO is per title and not measured here";
  if (tier == "unsupported") {
    s.status = "n/a";
    s.severity = "info";
    s.message = "Intel APO does not apply to this CPU.";
    AdvisorCard c = card(s);
    // card does not fill this field, so it is added to the finished card. The four keys are the
    // same as in the supported case, which gives a consumer one shape to read.
    c.apo = Json{{"tier", "unsupported"},
                 {"driver", nullptr},
                 {"devices", Json::array()},
                 {"per_game_state", nullptr}};
    return c;
  }
  // Three answers: a list that was read says "installed" or "not_found", and one that could not be
  // read says "unknown". Not being able to look must not be reported as a missing driver.
  const std::string driver = dtt && dtt->present ? (*dtt->present ? "installed" : "not_found") : "unknown";
  // Only used in the texts for the unknown state.
  const std::string why = dtt && dtt->reason ? *dtt->reason : std::string("not read");
  if (tier == "verified") {
    if (driver == "installed") {
      s.message = std::string(
                      "Intel verifies Application Optimization (APO) on this CPU, and the Intel Dynamic "
                      "Tuning Technology "
                      "driver it runs in is installed. Intel says APO is on by default on a supported "
                      "system; Tavrin cannot "
                      "read which games it is switched on for. ") +
                  kApoBand;
      s.how = kApoApp;
    } else if (driver == "not_found") {
      s.message =
          std::string(
              "Intel verifies Application Optimization (APO) on this CPU, but the Intel Dynamic Tuning "
              "Technology driver it runs in was not found, so APO is not running. ") +
          kApoBand + " Set it up only if you play a listed title, then measure.";
      s.how = kApoSetup;
    } else {
      s.message =
          "Intel verifies Application Optimization (APO) on this CPU. Tavrin could not read whether the "
          "Intel Dynamic "
          "Tuning Technology driver it runs in is installed (" +
          why +
          "); look in Device Manager > System devices for Intel Dynamic Tuning Technology or Intel "
          "Innovation "
          "Platform Framework. " +
          kApoBand;
      s.how = kApoSetup;
    }
  } else {
    // One sentence for each of the three driver states, placed inside the text for limited
    // support.
    const std::string sentence =
        driver == "installed" ? std::string("The Intel Dynamic Tuning Technology driver is installed.")
        : driver == "not_found"
            ? std::string("The Intel Dynamic Tuning Technology driver was not found.")
            : "Tavrin could not read whether the Intel Dynamic Tuning Technology driver is installed (" +
                  why + ").";
    s.message =
        "Intel lists this CPU for limited APO support only: Advanced Mode in the Intel Application "
        "Optimization app, "
        "which Intel says can give lower performance in some games and needs Intel Dynamic Tuning Technology "
        "11405 or "
        "newer; some CPUs with fewer than 6 performance cores are not supported. " +
        sentence + " " + kApoBand;
    s.how = std::string(kApoSetup) + " Turn on Advanced Mode in the app and measure each game.";
  }
  // Shared by both supported tiers. With "available" the card is neither actionable nor an issue,
  // even when the driver is missing.
  s.status = "available";
  s.severity = "low";
  s.applies_reason = "informational: listed titles only, 0-26% at 1080p and ~0 at 4K; Tavrin does not set it";
  AdvisorCard c = card(s);
  // Stays an empty array when nothing was read, so the key holds a list in either case.
  Json devices = Json::array();
  if (dtt)
    for (const auto& d : dtt->devices) devices.push_back(d);
  c.apo =
      Json{{"tier", tier},
           {"driver", driver},
           {"devices", devices},
           {"per_game_state",
            "not readable: Intel keeps the per-game list in its driver and its optional Intel Application "
            "Optimization app"}};
  return c;
}

std::optional<Measured> latency_measured(std::optional<double> click_p95_ms, std::optional<double> ratio) {
  // The latency is the figure and the ratio only adds context, so a ratio alone measures nothing.
  if (!click_p95_ms) return std::nullopt;
  // 12.5 ms at a ratio of 0.97 reads "12.5 ms click-to-photon p95, gpu_busy_ratio 0.97".
  std::string label = shown(*click_p95_ms) + " ms click-to-photon p95";
  if (ratio) label += ", gpu_busy_ratio " + ratio2(*ratio);
  return Measured{Json(*click_p95_ms), "ms", label};
}

AdvisorCard assess_latency_reducers(const GpuGeneration& gpu, std::optional<double> ratio,
                                    std::optional<double> click_p95_ms) {
  // The ratio alone decides the status; the latency figure is shown on the card but not judged.
  CardSpec s = spec("latency_reducers", "", "info", "",
                    "click_latency_p95_ms (PC latency); fps_p1 as the pacing guardrail",
                    "PC latency -15 to -32% when GPU-bound (Battlefield 6: Reflex 73.8 -> 50.0 ms, -32%; "
                    "Anti-Lag 2 73.5 -> "
                    "51.9 ms, -29%; XeLL 49.0 -> 41.8 ms, -15%); ~0 when CPU-bound (Marathon <= 2%; Death "
                    "Stranding 2 45.3 -> "
                    "45.3 ms); 1% low cost: XeLL -14 to -25%, Reflex / Anti-Lag 2 up to -8%",
                    latency_source(), "2026-08-14", "E3");
  s.measured = latency_measured(click_p95_ms, ratio);
  if (!s.measured)
    s.measured_reason = "click_latency_p95_ms not measured (no PresentMon capture with input tracking yet)";
  // Has to come first, since the branches after it read the ratio.
  if (!ratio) {
    s.status = "unknown";
    s.message =
        "No frame capture yet, so the regime is unknown: Reflex, Anti-Lag 2 and XeLL cut PC latency only "
        "when the GPU "
        "is the bottleneck. Run a capture (or play with the passive stream on) and Tavrin will say whether "
        "this is the "
        "lever.";
    s.applies_reason =
        "no frame capture yet, so the regime is unknown; capture a window and Tavrin says whether this is "
        "the lever";
  } else if (*ratio >= GPU_BOUND_RATIO) {
    // With this status the card is actionable and counts as an issue in advise, because the
    // setting only pays off in this regime.
    s.status = "misconfigured";
    s.severity = "medium";
    // An unrecognised vendor gets the phrase that names all three options.
    auto it = kReducer.find(gpu.vendor);
    const std::string target = it != kReducer.end()
                                   ? it->second
                                   : std::string("the in-game latency reducer (Reflex, Anti-Lag 2 or XeLL)");
    s.message =
        "Your GPU is the bottleneck right now (gpu_busy_ratio " + ratio2(*ratio) +
        "), which is exactly when " + target +
        " pays off: turn it on in the game's own settings. Measured PC latency drops 15-32% when GPU-bound; "
        "the cost is frame pacing, with 1% lows down up to 8% for Reflex / Anti-Lag 2 and 14-25% for XeLL. "
        "Tavrin measures click_latency_p95_ms before and after.";
    s.how =
        "In the game's video or graphics settings, enable Reflex / Anti-Lag 2 / XeLL (the in-game option, "
        "not the "
        "driver toggle).";
  } else {
    // Both thresholds belong to the outer regimes, so "mixed" means strictly between them.
    const std::string regime = *ratio <= CPU_BOUND_RATIO ? "CPU-bound" : "mixed (neither GPU- nor CPU-bound)";
    s.status = "n/a";
    s.message =
        "Not the lever right now: you are " + regime + " (gpu_busy_ratio " + ratio2(*ratio) +
        "), and Reflex / Anti-Lag 2 / XeLL measured ~0 change in that regime (Marathon <= 2%; CS2 at ~510 "
        "fps "
        "12.3 -> 12.5 ms). Leave it on if the game offers it; the setting itself has nothing to give here.";
    s.applies_reason = "not the lever now: " + regime + " at gpu_busy_ratio " + ratio2(*ratio) +
                       "; Reflex / Anti-Lag 2 / XeLL measured ~0 change in that regime";
  }
  return card(s);
}

AdvisorCard assess_null_ultra(const GpuGeneration& gpu, std::optional<double> ratio) {
  // Starts as "n/a", which two of the four branches below keep.
  CardSpec s = spec("null_ultra", "n/a", "info", "", "click_latency_p95_ms in DX9/DX11 titles when GPU-bound",
                    null_band(), null_source(), "2019-08-20", "E3");
  s.measured_reason = "driver state only; PC latency is measured by the capture, see the latency card";
  // The vendor is tested first, so a card from another vendor gets its answer with or without a
  // capture.
  if (gpu.vendor != "nvidia") {
    s.message = "NVIDIA Ultra Low Latency Mode is an NVIDIA driver setting; not on this GPU.";
  } else if (!ratio) {
    s.status = "unknown";
    s.message =
        "NVIDIA Ultra Low Latency Mode (driver) helps only in DX9 and DX11 titles that are GPU-bound; no "
        "capture yet, "
        "so its regime is unknown.";
  } else if (*ratio >= GPU_BOUND_RATIO) {
    // Even when the regime suits it this is only "available", because the message names a case
    // where the setting made latency worse.
    s.status = "available";
    s.message =
        "NVIDIA Ultra Low Latency Mode (driver) applies to DX9 and DX11 titles only and helps only when "
        "GPU-bound; the "
        "in-game Reflex setting supersedes it where a game offers it. It measured worse with a frame cap (41 "
        "-> 46 ms "
        "at 77% GPU), so do not combine it with a cap. Informational: Tavrin does not set it.";
    s.applies_reason =
        "informational: a DX9/DX11-only driver setting that measured worse with a frame cap; Tavrin does not "
        "set it";
  } else {
    s.message =
        "NVIDIA Ultra Low Latency Mode does not apply here: the GPU is not the bottleneck (gpu_busy_ratio " +
        ratio2(*ratio) + "), and it only helps GPU-bound DX9/DX11 titles.";
  }
  s.applies = false;  // never actionable: Tavrin does not set it
  return card(s);
}

// --- regime and summary ---

std::string regime_class(std::optional<double> ratio) {
  // NaN needs its own test: it compares false with both thresholds and would fall through to
  // "balanced".
  if (!ratio || std::isnan(*ratio) || *ratio < 0) return "unmeasured";
  if (*ratio >= GPU_BOUND_RATIO) return "gpu_bound";
  if (*ratio <= CPU_BOUND_RATIO) return "cpu_bound";
  return "balanced";
}

std::string regime_class(const Json& ratio) {
  if (!ratio.is_number()) return "unmeasured";  // booleans are not numbers here
  return regime_class(std::optional<double>(ratio.get<double>()));
}

void to_json(Json& j, const Regime& r) {
  // An absent figure is written as null, so the five keys are there in any case.
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json{{"gpu_busy_ratio", opt(r.gpu_busy_ratio)},
           {"click_latency_p95_ms", opt(r.click_latency_p95_ms)},
           {"fps_avg", opt(r.fps_avg)},
           {"source", r.source},
           {"regime_class", r.regime_class}};
}

namespace {
// The lower rank sorts first in summary. An unknown severity goes behind all the known ones.
int severity_rank(const std::string& s) {
  if (s == "high") return 0;
  if (s == "medium") return 1;
  if (s == "low") return 2;
  if (s == "info") return 3;
  return 4;
}
// Breaks ties between cards of the same severity; an unknown group goes last.
int group_rank(const std::string& a) {
  if (a == "frametime") return 0;
  if (a == "latency") return 1;
  if (a == "stability") return 2;
  return 3;
}
}  // namespace

// Builds the regime label, the card ids by group, the counts and the one next step. It reads the
// cards as they are and changes none of their verdicts.
Json summary(const std::vector<AdvisorCard>& cards, const Regime& regime) {
  // A Regime without a class is treated as unmeasured.
  const std::string cls = regime.regime_class.empty() ? std::string("unmeasured") : regime.regime_class;
  std::string label;
  // The second test protects the read of the ratio below from a Regime that carries a class but no
  // figure.
  if (cls == "unmeasured" || !regime.gpu_busy_ratio) {
    label = "regime not measured yet (no frame capture)";
  } else {
    // A class other than the two bound ones is shown by its own name, such as "balanced".
    const std::string word = cls == "gpu_bound" ? "GPU-bound" : cls == "cpu_bound" ? "CPU-bound" : cls;
    label = word + " (gpu_busy_ratio " + ratio2(*regime.gpu_busy_ratio) + ", " + regime.source + ")";
  }
  Json groups = Json::object();
  // All three keys appear even when empty. A card with another `affects` value is in no group but
  // still counts in the totals.
  for (const char* g : {"frametime", "latency", "stability"}) {
    Json ids = Json::array();
    for (const auto& c : cards)
      if (c.affects == g) ids.push_back(c.id);
    groups[g] = ids;
  }
  // Holds pointers into `cards`, which stays unchanged for the whole call, so no card is copied
  // for sorting.
  std::vector<const AdvisorCard*> actionable;
  std::size_t with_value = 0;
  for (const auto& c : cards) {
    if (c.applies) actionable.push_back(&c);
    if (c.measured) ++with_value;
  }
  // Severity first, then group, then id. With ram_channel and refresh both "high", ram_channel
  // leads because frametime goes before latency; a "medium" latency_reducers follows them.
  std::stable_sort(actionable.begin(), actionable.end(), [](const AdvisorCard* a, const AdvisorCard* b) {
    const int sa = severity_rank(a->severity), sb = severity_rank(b->severity);
    if (sa != sb) return sa < sb;
    const int ga = group_rank(a->affects), gb = group_rank(b->affects);
    if (ga != gb) return ga < gb;
    return a->id < b->id;
  });
  Json next;
  if (!actionable.empty()) {
    // Only the first card in that order becomes the next step; the others show up in the count.
    const AdvisorCard& c = *actionable.front();
    std::string id = c.id;
    // For display only: "ram_channel" is shown as "ram channel", while the id in the record keeps
    // its underscore.
    std::replace(id.begin(), id.end(), '_', ' ');
    next = Json{{"id", c.id}, {"text", id + ": " + (c.how ? *c.how : first_sentence(c.message))}};
  } else {
    // The id is null here, which lets a consumer tell this text from a real step.
    std::string text = "Nothing applies right now: " + std::to_string(cards.size()) +
                       " cards are informational, already in the good state, or waiting on a measurement.";
    if (cls == "unmeasured") text += " Capture a frame window so the regime is measured.";
    next = Json{{"id", nullptr}, {"text", text}};
  }
  return Json{{"regime_class", cls},
              {"regime_label", label},
              {"groups", groups},
              {"counts",
               {{"cards", cards.size()},
                {"actionable", actionable.size()},
                {"measured", with_value},
                {"unmeasured", cards.size() - with_value}}},
              {"next", next}};
}

// --- readings ---

namespace {

constexpr const char* kCimV2 = "ROOT\\CIMV2";
// read_gpu_name goes through the numbered subkeys of this key and takes the driver description
// from each.
constexpr const char* kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

}  // namespace

// Accepts the three forms a WMI number can take here: integer, floating point and text. An absent
// value or another type gives nothing, so callers choose their own default.
std::optional<long long> wmi_int(const platform::WmiRow& row, const char* name) {
  const platform::WmiValue* v = row.get(name);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  // Cut to a whole number only when a 64-bit integer holds it.
  if (const auto* d = std::get_if<double>(v)) {
    // Casting a double outside the range of the integer is undefined, so it is refused first.
    // Inside the range the fraction is dropped: 3.9 becomes 3.
    if (!std::isfinite(*d) || *d <= -9223372036854775808.0 || *d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<long long>(*d);
  }
  // WMI hands 64-bit integers over as text, so a capacity can arrive as "17179869184".
  if (const auto* t = std::get_if<std::string>(v)) {
    const std::string s = core::text::trim(*t);
    // Only plain digits pass; a sign, a decimal point or a hex prefix gives nothing.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    long long n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;  // too large
    return n;
  }
  return std::nullopt;
}

namespace {

// Returns at least one line even for an empty text, which parse_gpu_name counts on when it takes
// the first.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Including the end position gives an empty text its one line, and a text that ends in a newline
  // a last empty one.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(core::text::trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Empty cells are kept, so "a, b," gives three, the last one empty. parse_gpu_thermal needs that
// to match cells to headings by position. Quotes have no special meaning.
std::vector<std::string> split_trimmed(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = line.find(',', start);
    out.push_back(
        core::text::trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, std::string_view p) {
  // The size test has to come first, because the unsigned subtraction would wrap around for a text
  // shorter than the suffix.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The first whole number followed by "MiB" on a line.
std::optional<int> mib_on(const std::string& line) {
  // "Total : 8192 MiB" gives 8192. A number followed by something else is skipped and the search
  // goes on along the line.
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Starts only at the first digit of a number, so "8192" is never read as "192".
    if (!is_digit(line[i]) || (i > 0 && is_digit(line[i - 1]))) continue;
    std::size_t j = i;
    while (j < line.size() && is_digit(line[j])) ++j;
    std::size_t k = j;
    while (k < line.size() && is_space(line[k])) ++k;
    // Nine digits at most keep the value within an int, so stoi cannot throw for range.
    if (line.compare(k, 3, "MiB") == 0 && j - i <= 9) return std::stoi(line.substr(i, j - i));
    i = j;
  }
  return std::nullopt;
}

// Used when several adapters are installed: a lower rank wins, which puts a discrete card before
// integrated graphics.
int family_rank(const std::string& family) {
  if (family == "rtx") return 0;
  if (family == "gtx" || family == "rx" || family == "arc") return 1;
  if (family == "core_ultra_igpu") return 2;
  return 3;
}

// Each argument stays a separate element, so the query texts need no quoting.
core::CommandResult nvidia_smi(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"nvidia-smi"};
  argv.insert(argv.end(), args.begin(), args.end());
  return core::run_cmd(argv);
}

}  // namespace

// Returns the modules and one generation for all of them. A failure gives whatever was read up to
// then, possibly nothing, and assess_ram turns an empty list into an "unknown" card.
std::pair<std::vector<MemoryStick>, std::string> read_ram_sticks() {
  std::vector<MemoryStick> sticks;
  std::string generation;
  // WMI is reached through COM, so this thread must have COM ready before the query.
  if (!core::com_thread::ensure_com()) {
    debug("RAM WMI read skipped: COM could not be initialized");
    return {sticks, "DDR4"};
  }
  try {
    auto rows = platform::wmi().query(kCimV2, "SELECT * FROM Win32_PhysicalMemory");
    if (!rows.ok()) {
      char hr[16];
      // The cast to unsigned prints a negative error code as eight hex digits; with the prefix and
      // the closing null that is 11 characters, within the buffer.
      std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(rows.error));
      debug(std::string("RAM WMI read failed: ") + hr);
      return {sticks, "DDR4"};
    }
    for (const auto& row : rows.value) {
      // One module that cannot be read is left out; the others still count.
      try {
        MemoryStick st;
        // A missing speed becomes 0, which assess_ram reads as unknown. The upper bound keeps a
        // nonsense value inside an int.
        st.rated = static_cast<int>(std::clamp<long long>(wmi_int(row, "Speed").value_or(0), 0, 1000000));
        const long long configured =
            std::clamp<long long>(wmi_int(row, "ConfiguredClockSpeed").value_or(0), 0, 1000000);
        // Without a configured speed the rated one stands in, so a module that does not report it
        // shows no gap and raises no verdict.
        st.running = configured != 0 ? static_cast<int>(configured) : st.rated;
        const long long mv = wmi_int(row, "ConfiguredVoltage").value_or(0);
        // Out-of-range values leave the voltage unset, which is different from a low one:
        // voltage_class then gives no class.
        if (mv > 0 && mv < 100000) st.voltage_mv = static_cast<int>(mv);
        st.slot = core::text::trim(row.text("DeviceLocator"));
        if (st.slot.empty()) st.slot = "?";
        const long long bytes = wmi_int(row, "Capacity").value_or(0);
        // Decimal gigabytes with one digit: 17179869184 bytes give 17.2.
        st.capacity_gb = std::round(static_cast<double>(bytes) / 1e9 * 10.0) / 10.0;
        // The first module with a recognised type names the generation for the whole kit.
        if (generation.empty()) {
          switch (wmi_int(row, "SMBIOSMemoryType").value_or(0)) {
            case 24:
              generation = "DDR3";
              break;
            case 26:
              generation = "DDR4";
              break;
            case 34:
              generation = "DDR5";
              break;
            default:
              break;  // LPDDR5 (35) and unknown types never name the generation
          }
        }
        sticks.push_back(std::move(st));
      } catch (const std::exception& e) {
        debug(std::string("RAM WMI row unreadable: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    debug(std::string("RAM WMI read stopped part-way: ") + e.what());
  }
  // DDR4 stands in when no module named a generation, so memory_constants gets a generation it
  // knows from this function.
  return {sticks, generation.empty() ? std::string("DDR4") : generation};
}

std::string parse_gpu_name(std::string_view output) {
  // Only the first line is used, so with several NVIDIA cards the first one listed is named.
  const std::string first = lines_of(output).front();
  // The answer's one CSV field: a name, never one of the tool's own
  // sentences ("NVIDIA-SMI has failed because ...", "Failed to initialize
  // NVML: ...", "NVIDIA-SMI version : 550.54", a usage error), which name
  // the vendor too. Such a sentence names the tool, or reads as one: a colon,
  // a quote, a closing full stop, or a field separator.
  if (first.empty() || first.size() > kMaxGpuNameBytes) return "";
  if (core::text::lower(first).find("nvidia-smi") != std::string::npos) return "";
  if (first.find_first_of(":,;\"'[]") != std::string::npos) return "";
  if (first.back() == '.' || first.back() == '!' || first.back() == '?') return "";
  // The last test: the name has to be recognised as an NVIDIA one, or the caller goes on to the
  // registry.
  return gg::parse(std::string_view(first)).vendor == "nvidia" ? first : "";
}

// Asks nvidia-smi first and takes its answer as final. Otherwise it collects the adapter names
// from the registry and picks the best family. An empty result means that neither source gave a
// usable name.
std::string read_gpu_name() {
  try {
    auto r = nvidia_smi({"--query-gpu=name", "--format=csv,noheader"});
    if (r.ok && !r.output.empty()) {
      if (std::string name = parse_gpu_name(r.output); !name.empty()) return name;
    }
  } catch (const std::exception& e) {
    debug(std::string("nvidia-smi name query failed: ") + e.what());
  }
  std::vector<std::string> names;
  try {
    auto& registry = platform::registry();
    auto key = registry.open_key(platform::RootKey::local_machine, kDisplayClassKey, platform::reg::key_read);
    if (key.ok()) {
      for (std::uint32_t index = 0; index < 1000; ++index) {
        auto sub = registry.enum_key(key.value, index);
        // The first failed read ends the walk; the bound of 1000 is there in case none ever fails.
        if (!sub.ok()) break;
        // Adapters sit in subkeys with all-digit names, so anything else is passed over.
        if (sub.value.empty() || sub.value.find_first_not_of("0123456789") != std::string::npos) continue;
        auto read = core::read_registry_tristate(
            platform::RootKey::local_machine, std::string(kDisplayClassKey) + "\\" + sub.value, "DriverDesc");
        // A value that is missing, unreadable or not text skips this one adapter and not the whole
        // list.
        if (read.state != core::READ_VALUE || !read.value.is_text()) continue;
        std::string name = core::text::trim(read.value.text());
        if (!name.empty()) names.push_back(std::move(name));
      }
    }
  } catch (const std::exception& e) {
    debug(std::string("display adapter names unreadable: ") + e.what());
  }
  std::string best;
  // Worse than any rank family_rank gives, so the first usable name is always taken.
  int best_rank = 99;
  for (const auto& n : names) {
    if (core::text::lower(n) == "unknown") continue;
    const int rank = family_rank(gg::parse(std::string_view(n)).family);
    // Strictly better only, so among equals the first one found is kept. An integrated adapter
    // listed before an RTX card still loses to it.
    if (rank < best_rank) {
      best = n;
      best_rank = rank;
    }
  }
  return best;
}

std::pair<std::optional<int>, std::optional<int>> parse_rebar_nvidia(std::string_view text) {
  // Walks the report line by line and remembers which memory heading it is under, because a
  // "Total" line does not say which memory it means. The result is BAR1 first and VRAM second.
  std::optional<int> bar1, fb;
  enum { none, fb_section, bar1_section } section = none;
  for (const auto& line : lines_of(text)) {
    if (starts_with(line, "FB Memory Usage")) {
      section = fb_section;
    } else if (starts_with(line, "BAR1 Memory Usage")) {
      section = bar1_section;
    } else if (starts_with(line, "Total")) {
      // Only the first total under each heading counts, so a report on several cards gives the
      // first card's figures and does not mix them.
      if (section == fb_section && !fb) fb = mib_on(line);
      if (section == bar1_section && !bar1) bar1 = mib_on(line);
    }
  }
  return {bar1, fb};
}

// A failed command gives two empty values, from which assess_rebar makes an "unknown" card on
// hardware that could use the feature.
std::pair<std::optional<int>, std::optional<int>> read_rebar_nvidia() {
  try {
    auto r = nvidia_smi({"-q", "-d", "MEMORY"});
    if (r.ok && !r.output.empty()) return parse_rebar_nvidia(r.output);
  } catch (const std::exception& e) {
    debug(std::string("nvidia-smi memory query failed: ") + e.what());
  }
  return {std::nullopt, std::nullopt};
}

// Returns the current rate and the highest one offered at the current resolution, or two empty
// values when the current mode cannot be read.
std::pair<std::optional<int>, std::optional<int>> read_refresh() {
  try {
    auto& display = platform::display();
    platform::DisplayMode current;
    if (!display.enum_display_settings("", platform::enum_current_settings, current)) {
      debug("refresh read failed: no current display mode");
      return {std::nullopt, std::nullopt};
    }
    // Starting from the current rate means the maximum can never come out lower than it.
    std::uint32_t best = current.display_frequency;
    // A driver lists a few hundred modes; the bound only guards against one that never ends.
    for (std::uint32_t i = 0; i < 100000; ++i) {
      platform::DisplayMode m;
      if (!display.enum_display_settings("", i, m)) break;
      // Only modes of the same size count. Otherwise a 240 Hz mode at 1080p would make a 4K
      // desktop running at its full 120 Hz look misconfigured.
      if (m.pels_width == current.pels_width && m.pels_height == current.pels_height)
        best = std::max(best, m.display_frequency);
    }
    return {static_cast<int>(current.display_frequency), static_cast<int>(best)};
  } catch (const std::exception& e) {
    debug(std::string("refresh read failed: ") + e.what());
    return {std::nullopt, std::nullopt};
  }
}

// Finds the columns by their headings and takes the first data row, so one parser serves both
// spellings of the flag columns. Temperature and flag are judged apart, and either may be missing.
std::pair<std::optional<int>, std::optional<bool>> parse_gpu_thermal(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& l : lines_of(text))
    if (!l.empty()) lines.push_back(std::move(l));
  // Needs the headings and at least one row of values.
  if (lines.size() < 2) return {std::nullopt, std::nullopt};
  std::vector<std::string> header = split_trimmed(lines[0]);
  for (auto& h : header) h = core::text::lower(h);
  const std::vector<std::string> values = split_trimmed(lines[1]);
  // With unequal counts a cell can no longer be matched to its heading, so nothing is taken from
  // the row.
  if (header.size() != values.size()) return {std::nullopt, std::nullopt};
  const auto temp_col = std::find(header.begin(), header.end(), "temperature.gpu");
  if (temp_col == header.end()) return {std::nullopt, std::nullopt};
  std::optional<int> temp;
  {
    const std::string& cell = values[static_cast<std::size_t>(temp_col - header.begin())];
    // A cell that is not a number makes stod throw. The temperature then stays unset, and the
    // flags below are still read.
    try {
      std::size_t used = 0;
      const double t = std::stod(cell, &used);
      // A figure outside the plausible range is dropped rather than shown; one inside it loses its
      // fraction.
      if (used > 0 && std::isfinite(t) && t >= gpu_telemetry::kMinGpuTempC &&
          t <= gpu_telemetry::kMaxGpuTempC)
        temp = static_cast<int>(t);
    } catch (const std::exception&) {
    }
  }
  bool any_flag_column = false, readable = false, active = false;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The ending is the same under both prefixes that read_gpu_thermal tries.
    if (!ends_with(header[i], "hw_thermal_slowdown") && !ends_with(header[i], "sw_thermal_slowdown"))
      continue;
    any_flag_column = true;
    const std::string v = core::text::lower(values[i]);
    // An unsupported cell leaves `readable` as it was. If all of them are like that, the flag
    // comes back unset.
    if (v.empty() || v == "[n/a]" || v == "n/a" || v == "[not supported]") continue;
    readable = true;
    // One active column is enough, whether the hardware or the software one.
    if (v == "active" || v == "1" || v == "0x0000000000000001") active = true;
  }
  if (!any_flag_column && !temp) return {std::nullopt, std::nullopt};
  // A flag the driver could not report is unknown, not clear.
  return {temp, readable ? std::optional<bool>(active) : std::nullopt};
}

std::pair<std::optional<int>, std::optional<bool>> read_gpu_thermal() {
  // The flag columns go by either of two prefixes depending on the driver, so a query that fails
  // or yields nothing moves on to the second.
  for (const char* prefix : {"clocks_event_reasons.", "clocks_throttle_reasons."}) {
    try {
      const std::string q = std::string("--query-gpu=temperature.gpu,") + prefix + "hw_thermal_slowdown," +
                            prefix + "sw_thermal_slowdown";
      auto r = nvidia_smi({q, "--format=csv"});
      if (!r.ok || r.output.empty()) continue;
      auto parsed = parse_gpu_thermal(r.output);
      // Half an answer is enough: a temperature without a flag ends the search.
      if (parsed.first || parsed.second) return parsed;
    } catch (const std::exception& e) {
      debug(std::string("nvidia-smi thermal query failed: ") + e.what());
    }
  }
  return {std::nullopt, std::nullopt};
}

IntelDtt parse_intel_dtt(const std::vector<std::string>& names) {
  // Compares in lower case but keeps the names as they were for display.
  IntelDtt d;
  for (const auto& n : names) {
    const std::string l = core::text::lower(n);
    if (l.find("dynamic tuning") == std::string::npos &&
        l.find("innovation platform framework") == std::string::npos)
      continue;
    // The list is capped at six names, but a match beyond the sixth still marks the driver as
    // present.
    if (d.devices.size() < 6) d.devices.push_back(n);
    d.present = true;
  }
  // Being called at all means the list was read, so no match is a firm "not there" and not an
  // unknown.
  if (!d.present) d.present = false;
  return d;
}

IntelDtt read_intel_dtt() {
  // Returned for each kind of failure. `present` stays unset and the reason is filled in, which
  // assess_apo reports as "unknown" together with that reason.
  IntelDtt unreadable;
  unreadable.reason = "the device list could not be read (WMI unavailable)";
  try {
    if (!core::com_thread::ensure_com()) return unreadable;
    auto rows =
        platform::wmi().query(kCimV2,
                              "SELECT Name FROM Win32_PnPEntity WHERE Name LIKE '%Dynamic Tuning%' OR Name "
                              "LIKE '%Innovation Platform Framework%'");
    if (!rows.ok()) return unreadable;
    // The query has already filtered the names; parse_intel_dtt tests them again and holds the
    // actual rule.
    std::vector<std::string> names;
    for (const auto& row : rows.value) names.push_back(row.text("Name"));
    return parse_intel_dtt(names);
  } catch (const std::exception& e) {
    debug(std::string("tuning-driver read failed: ") + e.what());
    return unreadable;
  }
}

namespace {
std::mutex g_frame_reader_mutex;  // leaf: guards the reader below, never held while it runs
FrameMetricsReader g_frame_reader;
}  // namespace

// Installs a reader and hands back the one before it, so a caller can put that back later. An
// empty function removes the reader.
FrameMetricsReader set_frame_metrics_reader(FrameMetricsReader reader) {
  std::lock_guard lock(g_frame_reader_mutex);
  std::swap(g_frame_reader, reader);
  return reader;
}

Regime read_regime() {
  Regime r;
  FrameMetricsReader reader;
  {
    // Copied under the lock and called after it is released, so a slow reader does not hold up
    // set_frame_metrics_reader. It follows that a reader that was just replaced may still be
    // running for a moment.
    std::lock_guard lock(g_frame_reader_mutex);
    reader = g_frame_reader;
  }
  std::optional<Json> m;
  try {
    if (reader) m = reader();
  } catch (const std::exception& e) {
    debug(std::string("frame statistics unreadable: ") + e.what());
  }
  // No reader, a failed one and an answer that is not an object all end in a default Regime.
  if (!m || !m->is_object()) return r;
  // An absent key, a null and a value that is not a number come back as unset and never as 0,
  // which would pass for a real ratio.
  auto num = [&](const char* key) -> std::optional<double> {
    const Json* v = field(&*m, key);
    return is_num(v) ? std::optional<double>(v->get<double>()) : std::nullopt;
  };
  r.gpu_busy_ratio = num("gpu_busy_ratio");
  r.click_latency_p95_ms = num("click_latency_p95_ms");
  r.fps_avg = num("fps_avg");
  r.source = "PresentMon (most recent capture)";
  // Derived here from the ratio just read, so the class and the figure cannot disagree.
  r.regime_class = regime_class(r.gpu_busy_ratio);
  return r;
}

// --- the advisory ---

namespace {
std::mutex g_bandwidth_mutex;  // leaf: guards the record below
std::optional<Json> g_last_bandwidth;
}  // namespace

void set_bandwidth(const Json& fingerprint) {
  std::lock_guard lock(g_bandwidth_mutex);
  // Anything but an object clears the stored record, so passing null is the way to forget a
  // measurement.
  if (fingerprint.is_object())
    g_last_bandwidth = fingerprint;
  else
    g_last_bandwidth.reset();
}

std::optional<Json> last_bandwidth() {
  std::lock_guard lock(g_bandwidth_mutex);
  // Hands out a copy, so the caller can go on using it while another thread stores a new one.
  return g_last_bandwidth;
}

// Does all its reading on the calling thread, including the external commands, and judges only
// after the readings are in. The cards keep a fixed order in the result; only the summary ranks
// them.
Json advise(const std::optional<Json>& bandwidth) {
  const CpuProfile cpu = cpu_topology::cpu_profile();
  const auto [sticks, generation] = read_ram_sticks();
  const GpuGeneration gpu = gg::parse(std::string_view(read_gpu_name()));
  // An unrecognised name may still be an NVIDIA card, so the commands are tried for it too. For a
  // vendor known to be another one they are not run, and the values stay empty.
  const bool maybe_nvidia = gpu.vendor == "nvidia" || gpu.vendor == "unknown";
  std::pair<std::optional<int>, std::optional<int>> rebar;
  if (maybe_nvidia) rebar = read_rebar_nvidia();
  const auto [current_hz, max_hz] = read_refresh();
  std::pair<std::optional<int>, std::optional<bool>> thermal;
  if (maybe_nvidia) thermal = read_gpu_thermal();
  std::optional<double> cpu_temp;
  // Caught here so that a sensor that throws costs the CPU temperature alone and not the whole
  // advisory.
  try {
    cpu_temp = hardware_sensors::read_cpu_temp();
  } catch (const std::exception& e) {
    debug(std::string("CPU temperature unreadable: ") + e.what());
  }
  const Regime regime = read_regime();
  // A record passed in goes before the stored one; an argument that is not an object is treated as
  // if none was given.
  std::optional<Json> bw = bandwidth && bandwidth->is_object() ? bandwidth : last_bandwidth();

  // The pointer leads into `bw`, which lives to the end of the function.
  std::vector<AdvisorCard> cards = assess_ram(sticks, generation, cpu.is_x3d, bw ? &*bw : nullptr);
  cards.push_back(assess_rebar(rebar.first, rebar.second, gpu));
  cards.push_back(assess_refresh(current_hz, max_hz));
  cards.push_back(assess_thermal(cpu_temp, thermal.first, thermal.second, cpu.is_x3d));
  std::optional<IntelDtt> dtt;
  // Skips a WMI query whose answer assess_apo would not look at, because the unsupported tier
  // returns before it reads the driver state.
  if (apo_tier(cpu) != "unsupported") dtt = read_intel_dtt();
  cards.push_back(assess_apo(cpu, dtt));
  cards.push_back(assess_latency_reducers(gpu, regime.gpu_busy_ratio, regime.click_latency_p95_ms));
  cards.push_back(assess_null_ultra(gpu, regime.gpu_busy_ratio));

  int issues = 0;
  Json list = Json::array();
  for (const auto& c : cards) {
    // Counts only firm faults and warnings. A "measure" card is actionable in the summary but is
    // not counted here, so the two numbers can differ.
    if (c.status == "misconfigured" || c.status == "warn") ++issues;
    list.push_back(c);
  }
  return Json{{"cpu", cpu},
              {"gpu", gpu},
              {"regime", regime},
              {"bandwidth", bw ? *bw : Json(nullptr)},
              {"cards", list},
              {"summary", summary(cards, regime)},
              {"issue_count", issues},
              {"honesty", HONESTY}};
}

}  // namespace tavrin::observe::hardware_advisor
