/*
 * Takes two independent readings, the Device Guard state through WMI and the hypervisor's run time
 * through a performance counter, and turns them into one JSON card. Each reader turns a standard
 * exception into an unavailable result with a reason, so one failed reading does not cost the
 * other. The card builder reads nothing itself: the state alone selects the status and the
 * message, while the overhead fills the measured block and one sentence of the message for running
 * VBS.
 */
#include "optimize/vbs_card.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/com_thread.h"
#include "core/log_hook.h"
#include "observe/pdh_query.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::optimize::advanced {

namespace pf = tavrin::platform;

namespace {

constexpr const char* kLogger = "advanced";

constexpr const char* kMetric =
    "fps_avg / fps_p1 in CPU-bound scenes (~0 GPU-bound at 4K); live overhead: \\Hyper-V Hypervisor Logical "
    "Processor(_Total)\\% Hypervisor Run Time";
constexpr const char* kBand =
    "With VBS off: about +5% average fps at 1080p and 1440p and about +2% at 4K; 1% lows +6 to +8.7% at or "
    "below 1440p; Total War: Warhammer 3 1% lows +28.6 to +37.7%; MSFS +11% at 1080p (hardware-press test, "
    "2023-03-15). About 5% on 11th-generation Intel, about 4% on Zen 3, up to 15% (the same press, 2021). "
    "Processors without MBEC/GMET \"will have a bigger impact on performance\" (Microsoft, 2026-08-14).";
constexpr const char* kSource =
    "Hardware-press measurements: a Core i9-13900K with an RTX 4090 over 15 games (2023-03-15) and a 2021 "
    "test of 11th-generation Intel and Zen 3 processors; Microsoft's documentation of VBS and memory "
    "integrity (HVCI).";
constexpr const char* kAction =
    "Tavrin does not change this setting: turning VBS / Memory Integrity off is not available in Tavrin yet. "
    "Windows Security (Device security, Core isolation) controls it.";
constexpr const char* kPerformance =
    "measured gain when it is off: ~5% avg and 6 to 9% on 1% lows at or below 1440p, ~2% at 4K, with "
    "single-title outliers up to 38% (hardware-press test of 15 games, 2023-03-15)";
constexpr const char* kSecurity =
    "what you give up: Memory integrity (HVCI) blocks unsigned kernel code and Credential Guard isolates "
    "secrets; Windows loses that protection while VBS is off";

// The shortest decimal that reads back as `v`, with at least one digit after the point (1.0, 3.25).
std::string decimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // to_chars writes 1.0 as "1", which gets ".0" here; 3.25 has its point and 1e+30 its exponent,
  // so both stay as they are, and so do infinities and NaN.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The cast gives %X the unsigned argument it expects, and the width of 8 keeps leading zeros, so
// an error appears in its usual form, such as 80070005.
std::string hresult_text(pf::HResult hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
  return std::string("WMI query failed (HRESULT 0x") + buf + ")";
}

// VirtualizationBasedSecurityStatus as a whole number; null counts as 0.
std::optional<std::int64_t> whole_number(const pf::WmiValue* v) {
  if (!v || std::holds_alternative<std::monostate>(*v)) return 0;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  // Only a whole number a 64-bit integer holds converts; a larger one is no number.
  if (const auto* d = std::get_if<double>(v))
    if (std::isfinite(*d) && std::floor(*d) == *d && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
  // A text converts only when from_chars consumes it to the end: "2" gives 2, while "2 " leaves a
  // character over and "+2" does not parse at all, so both give nothing. An empty text counts as
  // 0, like a null.
  if (const auto* s = std::get_if<std::string>(v)) {
    if (s->empty()) return 0;
    std::int64_t n = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), n);
    if (r.ec == std::errc() && r.ptr == s->data() + s->size()) return n;
  }
  // Reached by a number or text that failed its test and by the remaining kinds of value;
  // read_device_guard turns this into an unavailable state.
  return std::nullopt;
}

// Drops entries of 0 and below and keeps the order of the rest: {0, 2, 1} becomes {2, 1}. A list
// holding just 0 becomes empty, which the card words as no service reported.
std::vector<std::int64_t> positive(const pf::WmiRow& row, const char* name) {
  std::vector<std::int64_t> out;
  for (std::int64_t n : row.integers(name))
    if (n > 0) out.push_back(n);
  return out;
}

bool holds(const std::vector<std::int64_t>& list, std::int64_t n) {
  for (std::int64_t x : list)
    if (x == n) return true;
  return false;
}

// The other fields keep their defaults, which mean nothing in this case; to_json leaves them out.
DeviceGuardState unavailable(std::string reason) {
  DeviceGuardState s;
  s.available = false;
  s.reason = std::move(reason);
  return s;
}

}  // namespace

std::string security_service_name(std::int64_t service) {
  switch (service) {
    case 1:
      return "Credential Guard";
    case 2:
      return "Memory integrity (HVCI)";
    case 3:
      return "System Guard Secure Launch";
    case 4:
      return "SMM Firmware Measurement";
    case 5:
      return "Kernel-mode hardware-enforced stack protection";
    default:
      // A number without a name here stays visible in the card, so 9 reads "service 9".
      return "service " + std::to_string(service);
  }
}

// An unavailable state is written without the status and the lists, because their defaults (0 and
// empty) would read like a real answer.
void to_json(Json& j, const DeviceGuardState& s) {
  if (!s.available) {
    j = Json{{"available", false}, {"reason", s.reason}};
    return;
  }
  j = Json{{"available", true},
           {"vbs_status", s.vbs_status},
           {"services_running", s.services_running},
           {"services_configured", s.services_configured},
           {"properties_available", s.properties_available},
           {"hvci_running", s.hvci_running},
           {"mbec", s.mbec}};
}

// Here the keys are the same in both cases, so a consumer tests for null and not for a missing
// key.
void to_json(Json& j, const HypervisorOverhead& o) {
  j = Json{{"available", o.available},
           {"value_pct", o.value_pct ? Json(*o.value_pct) : Json(nullptr)},
           {"reason", o.reason ? Json(*o.reason) : Json(nullptr)},
           {"path", o.path},
           {"window_s", o.window_s}};
}

DeviceGuardState read_device_guard() {
  try {
    // COM has to be ready on this thread before the WMI call. A failure here returns its own
    // reason directly, without the log line and the prefix that the catch block adds.
    if (!core::com_thread::ensure_com()) return unavailable("COM could not be initialized for WMI");
    auto rows =
        pf::wmi().query(DEVICE_GUARD_NAMESPACE,
                        "SELECT VirtualizationBasedSecurityStatus, SecurityServicesRunning, "
                        "SecurityServicesConfigured, AvailableSecurityProperties FROM Win32_DeviceGuard");
    // Thrown, not returned, so that a failed query ends in the same catch block as the other
    // exceptions, with one log line and one form of reason.
    if (!rows.ok()) throw std::runtime_error(hresult_text(rows.error));
    if (rows.value.empty()) return unavailable("Win32_DeviceGuard returned no instance");
    const pf::WmiRow& row = rows.value.front();
    auto status = whole_number(row.get("VirtualizationBasedSecurityStatus"));
    // The card picks its branch by this number, so a status that cannot be converted makes the
    // whole state unavailable even when the lists could be read.
    if (!status) throw std::runtime_error("VirtualizationBasedSecurityStatus is not a whole number");
    DeviceGuardState s;
    s.available = true;
    s.vbs_status = *status;
    s.services_running = positive(row, "SecurityServicesRunning");
    s.services_configured = positive(row, "SecurityServicesConfigured");
    s.properties_available = positive(row, "AvailableSecurityProperties");
    // Both flags come from the filtered lists. Running services {1, 2} contain HVCI_SERVICE (2)
    // and set hvci_running; a service that is merely configured does not.
    s.hvci_running = holds(s.services_running, HVCI_SERVICE);
    s.mbec = holds(s.properties_available, MBEC_PROPERTY);
    return s;
  } catch (const std::exception& e) {
    const std::string reason = std::string("Win32_DeviceGuard unavailable: ") + e.what();
    core::log_hook::emit(core::log_hook::Level::debug, kLogger, reason);
    return unavailable(reason);
  }
}

HypervisorOverhead read_hypervisor_run_time(double window_s) {
  HypervisorOverhead out;
  out.window_s = window_s;
  // Declared outside the try block so that the close at the end runs after a success and after an
  // exception alike.
  std::unique_ptr<observe::PdhQuery> query;
  try {
    observe::PdhQueryOptions options;
    options.name = VBS_CARD_QUERY;
    // Priming is left to the explicit prime() call below, whose false result can be turned into a
    // reason.
    options.prime_now = false;
    options.warmup_interval_s = window_s;
    query = std::make_unique<observe::PdhQuery>(observe::CounterSpecs{{"hv", HYPERVISOR_RUN_TIME_PATH}},
                                                std::move(options));
    if (!query->prime(window_s, false)) {
      out.reason = "query not primed: " + query->prime_error().value_or("PDH gave no data") +
                   " (no hypervisor loaded, or the counter set is missing)";
    } else {
      observe::MetricReading m = query->read_scalar("hv", "hypervisor_run_time_pct", "%");
      // A primed query can still give a reading without a value; then the reading's own reason is
      // passed on, or a general one when it has none.
      if (!m.value) {
        out.reason = m.reason.value_or("no usable reading");
      } else {
        out.available = true;
        // Two decimals are kept by rounding the hundredfold: 1.23456 becomes 123.456, then 123,
        // then 1.23.
        out.value_pct = std::round(*m.value * 100.0) / 100.0;
      }
    }
  } catch (const std::exception& e) {
    // Clears what the try block may have set, so that a failure reason never stands beside a
    // value.
    out.available = false;
    out.value_pct.reset();
    out.reason = std::string("hypervisor counter unavailable: ") + e.what();
  }
  // The pointer is still empty when building the query itself threw.
  if (query) {
    try {
      query->close();
    } catch (...) {
      // A close that fails leaves nothing to report: the reading is already taken.
    }
  }
  return out;
}

Json vbs_card(const std::optional<DeviceGuardState>& state,
              const std::optional<HypervisorOverhead>& overhead) {
  // The two exclude each other: the card holds either a measured object, or null with a
  // measured_reason beside it.
  Json measured = nullptr;
  std::optional<std::string> measured_reason;
  if (overhead && overhead->available && overhead->value_pct) {
    // A window of zero or less cannot be shown as a sampling time, so the label names the default
    // instead. With value 1.23 and window 1.0 the label starts "1.23% of logical-processor time"
    // and ends "over 1.0 s".
    const double window = overhead->window_s > 0.0 ? overhead->window_s : DEFAULT_WINDOW_S;
    measured = Json{
        {"value", *overhead->value_pct},
        {"unit", "%"},
        {"label", decimal(*overhead->value_pct) + "% of logical-processor time inside the hypervisor over " +
                      decimal(window) + " s"}};
  } else {
    measured_reason = "hypervisor run time not read: " +
                      (overhead && overhead->reason ? *overhead->reason : std::string("no counter reading"));
  }

  std::string status, message;
  if (!state || !state->available) {
    // A missing state and an unavailable one with an empty reason get the same wording, so the
    // parentheses in the message are never empty.
    const std::string reason = state && !state->reason.empty() ? state->reason : "no reading";
    status = "unknown";
    message = "Could not read the VBS / Memory integrity state (" + reason + "), so no trade-off is stated.";
  } else if (state->vbs_status == 2) {
    // The names are joined in list order: {1, 2} gives "Credential Guard, Memory integrity
    // (HVCI)".
    std::string services;
    for (std::int64_t n : state->services_running)
      services += (services.empty() ? "" : ", ") + security_service_name(n);
    if (services.empty()) services = "no security service reported";
    const std::string hardware =
        state->mbec
            ? "Your CPU has MBEC/GMET, the hardware assist that keeps the HVCI cost in the measured band."
            : "Your CPU lacks MBEC/GMET, and Microsoft says such CPUs 'will have a bigger impact on "
              "performance' (2026-08-14), so expect the upper end of the band.";
    // The value is taken back out of the measured object, so this sentence and the label show the
    // same number.
    const std::string live = measured.is_object()
                                 ? "Live overhead right now: " + decimal(measured["value"].get<double>()) +
                                       "% of processor time inside the hypervisor."
                                 : "Live overhead was not readable right now (see the measured reason).";
    status = "trade_off";
    message =
        "Virtualization-based security is running (" + services +
        "). This is a security trade-off, not an optimization: turning it off measured ~5% average and 6 "
        "to 9% on 1% lows at or below 1440p, ~2% at 4K, with single-title outliers up to 38%. " +
        hardware + " " + live +
        " Tavrin measures fps_p1 in a CPU-bound scene across the reboot if you choose to trade it.";
  } else if (state->vbs_status == 1) {
    status = "info";
    message =
        "Virtualization-based security is configured but not running (a reboot is pending or a requirement "
        "is "
        "unmet), so there is no hypervisor overhead to trade right now.";
  } else {
    status = "ok";
    message =
        "Virtualization-based security is off on this PC, so there is no hypervisor overhead to trade; the "
        "Advanced toggle would change nothing here. Turning VBS on is a Windows Security decision.";
  }

  Json card = Json{{"id", "vbs_hvci"},
                   {"metric", kMetric},
                   {"band", kBand},
                   {"source", kSource},
                   {"source_date", "2023-03-15"},
                   {"tier", "E3"},
                   {"measured", measured},
                   {"auto_applied", false},
                   {"action", kAction},
                   {"trade_off", Json{{"performance", kPerformance}, {"security", kSecurity}}}};
  if (measured_reason) card["measured_reason"] = *measured_reason;
  card["status"] = status;
  // The severity is the same in each branch; a consumer that has to tell the cases apart uses the
  // status.
  card["severity"] = "info";
  card["message"] = message;
  return card;
}

Json vbs_trade_off(double window_s) {
  // The readings are kept in locals so that the card and the raw parts returned beside it describe
  // the same moment, not two separate samplings.
  const DeviceGuardState state = read_device_guard();
  const HypervisorOverhead overhead = read_hypervisor_run_time(window_s);
  return Json{{"card", vbs_card(state, overhead)}, {"state", state}, {"overhead", overhead}};
}

}  // namespace tavrin::optimize::advanced
