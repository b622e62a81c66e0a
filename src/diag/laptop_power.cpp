/*
 * Turns Windows' power readings into finding specifications and a JSON detail record. The readers
 * fetch one subject apiece: AC and battery status, the effective power mode, and the PC maker's
 * name. assess makes no system call and judges just the values it is handed, so a caller runs the
 * readers first and passes their results in. The effective mode arrives through a callback, so its
 * reader registers, waits on a shared slot guarded by a mutex, and unregisters before it answers.
 * snapshot runs the power and mode readers itself and returns a flat state without findings.
 */
#include "diag/laptop_power.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/com_thread.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "diag/diagnostic_checks.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::diag::laptop_power {

namespace pf = platform;

// Indexed by the effective mode value, so the order must follow the MODE_ constants:
// MODE_GAME_MODE is 5 and picks "game_mode". The table's size is also the upper bound that
// known_mode checks against.
const std::array<std::string_view, 7> MODE_NAMES = {"battery_saver",    "better_battery",  "balanced",
                                                    "high_performance", "max_performance", "game_mode",
                                                    "mixed_reality"};
// The same indexing as MODE_NAMES, but worded for people; mode_line puts these into finding
// evidence, while the names above go into the JSON records.
const std::array<std::string_view, 7> MODE_LABELS = {
    "Battery saver",
    "Best power efficiency (Windows 10: Better battery or Recommended)",
    "Balanced (Windows 10: Better performance)",
    "High performance plan (legacy overlay)",
    "Best performance",
    "Game mode",
    "Mixed reality"};

const char* const POWER_MODE_STEP =
    "Open Settings > System > Power & battery > Power mode and choose Best performance (Windows 10: move the "
    "battery icon's slider to Best performance). Shortcut: press Win+R and run ms-settings:powersleep.";
const char* const BATTERY_SAVER_STEP =
    "Turn battery saver off: Settings > System > Power & battery > Battery saver (called Energy saver on "
    "newer "
    "Windows 11; Windows 10: Settings > System > Battery).";
const char* const CHARGER_STEP =
    "Use the charger that came with the laptop. A lower-power USB-C charger can hold performance down while "
    "Windows still shows the laptop as plugged in.";

namespace {

constexpr std::string_view kLogger = "laptop_power";

void debug(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::debug, kLogger, message);
}

// Json() is null, which keeps "Windows did not say" apart from a real false or 0 in the records.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// The maker's control app by a key of its lower-cased name, in this order.
struct OemApp {
  // Keys must be lower case: oem_app lowers the maker's name but not the key, so a key with a
  // capital letter would match nothing.
  std::vector<std::string_view> keys;
  std::string_view app;
};
// The table is built once, on the first call. Its order counts because oem_app stops at the first
// key that hits. The views point at string literals, which live as long as the program.
const std::vector<OemApp>& oem_apps() {
  static const std::vector<OemApp> table = {
      {{"asus"}, "Armoury Crate (MyASUS on non-gaming models)"},
      {{"lenovo"}, "Lenovo Vantage or Legion Space"},
      {{"micro-star", "msi"}, "MSI Center"},
      {{"alienware", "dell"}, "Alienware Command Center or Dell Power Manager"},
      {{"hewlett", "hp"}, "OMEN Gaming Hub or HP's own power settings"},
      {{"acer"}, "NitroSense or PredatorSense"},
      {{"razer"}, "Razer Synapse"},
      {{"gigabyte", "aorus"}, "Gigabyte Control Center"},
  };
  return table;
}

// The effective-mode reader's lock: one registration and its wait at a time,
// taken inside no other lock.
std::mutex g_epm_lock;

// The callback's shared slot: which registration may write it, its mode and
// whether it was signalled. A callback of an older registration finds a newer
// generation and writes nothing.
struct ModeSlot {
  // Guards every field below; on_mode and the reader touch them only while holding it.
  std::mutex mu;
  std::condition_variable signalled;
  // Goes up by one for each registration attempt that reaches the slot, under mu.
  std::uint64_t generation = 0;
  // True from just before registration until the reader closes the slot.
  bool open = false;
  // The wait's predicate. It records a callback that fires before the wait begins, and it tells a
  // real signal from a spurious wake-up.
  bool called = false;
  std::optional<std::uint32_t> mode;
};
ModeSlot& slot() {
  static ModeSlot s;
  return s;
}

// The module's one callback: stores the mode of the registration `generation`
// while that registration is waiting.
void on_mode(std::uint64_t generation, std::uint32_t mode) {
  ModeSlot& s = slot();
  {
    std::lock_guard lock(s.mu);
    // Both tests are needed. The open flag turns away a callback that comes after its reading
    // closed; the generation turns away an old one while a newer reading is open. If reading 4
    // timed out and reading 5 is waiting, a late callback carrying 4 stops here.
    if (!s.open || s.generation != generation) return;
    s.mode = mode;
    s.called = true;
  }
  // Notified after mu is released, so the woken reader need not block on it at once. No signal is
  // lost, because called was set under the lock.
  s.signalled.notify_all();
}

std::string source_line(const PowerStatus& s) {
  // An empty optional equals neither true nor false, so an unknown source falls through both tests
  // to the last line.
  if (s.ac_online == true) return "power source: plugged in (AC online)";
  if (s.ac_online == false) return "power source: battery (AC offline)";
  return "power source: unknown (Windows reports it as unknown)";
}

// Must hold before MODE_NAMES or MODE_LABELS is indexed. With seven entries, 6 passes, while 7 and
// an empty mode do not.
bool known_mode(std::optional<std::uint32_t> mode) { return mode && *mode < MODE_NAMES.size(); }

std::string mode_line(std::optional<std::uint32_t> mode) {
  if (!known_mode(mode)) return "Windows effective power mode: not readable";
  return "Windows effective power mode: " + std::string(MODE_LABELS[*mode]);
}

std::string charge_line(const PowerStatus& s) {
  if (!s.battery_percent) return "battery charge: not reported";
  return "battery charge: " + std::to_string(*s.battery_percent) + " percent";
}

// Fills the fields the specifications here share and marks each as needing no administrator
// rights. check_id stays unset for the calling check to fill in; assess adds recovery and
// disruption texts where they apply.
FindingRequest spec(std::string slug, std::string problem, std::vector<std::string> evidence,
                    std::string cause, std::string severity, double confidence,
                    std::vector<std::string> steps, std::string verification) {
  FindingRequest f;
  f.slug = std::move(slug);
  f.problem = std::move(problem);
  f.evidence = std::move(evidence);
  f.probable_cause = std::move(cause);
  f.severity = std::move(severity);
  f.confidence = confidence;
  f.repair_steps = std::move(steps);
  f.admin_required = false;
  f.verification = std::move(verification);
  return f;
}

}  // namespace

void to_json(Json& j, const PowerStatus& s) {
  j = Json{{"ac_online", or_null(s.ac_online)},
           {"battery_present", or_null(s.battery_present)},
           {"battery_saver", or_null(s.battery_saver)},
           {"battery_percent", or_null(s.battery_percent)}};
}

PowerStatus power_status_from(const pf::SystemPowerStatus& raw) {
  PowerStatus s;
  // Just 0 and 1 are taken as answers. Another value, such as 255 for unknown, leaves the field
  // empty instead of being read as plugged in or not.
  if (raw.ac_line_status == 0) s.ac_online = false;
  if (raw.ac_line_status == 1) s.ac_online = true;
  // 255 has to be ruled out first, because it contains bit 128 and would otherwise read as "no
  // battery". A flag of 128 gives false; a flag of 9 (high and charging) gives true, since 9 & 128
  // is 0.
  if (raw.battery_flag != 255) s.battery_present = (raw.battery_flag & 128) == 0;
  if (raw.system_status_flag == 0) s.battery_saver = false;
  if (raw.system_status_flag == 1) s.battery_saver = true;
  // Windows reports 255 when the charge is unknown; the bound keeps that from showing up as a
  // percentage.
  if (raw.battery_life_percent <= 100) s.battery_percent = raw.battery_life_percent;
  return s;
}

PowerStatus read_power_status() {
  auto raw = pf::system().get_system_power_status();
  // The error text is built from the code of the failed call, and raw.value is used only when the
  // call succeeded.
  if (!raw.ok()) throw std::runtime_error("GetSystemPowerStatus failed (" + win_error_text(raw.error) + ")");
  return power_status_from(raw.value);
}

ModeReading read_effective_mode(double timeout_s) {
  try {
    // Held for the whole reading, the wait included, so a second caller may first sit through
    // another reader's timeout before its own begins.
    std::lock_guard reader(g_epm_lock);
    auto& sys = pf::system();
    // Asked before the slot is touched, so a Windows without the API gets its own reason, distinct
    // from a library that would not load.
    const pf::WinError api = sys.effective_power_mode_api();
    if (api == pf::err::proc_not_found)
      return {
          std::nullopt,
          "Windows does not offer the effective power mode API (Windows 10 version 1809 or later is needed)"};
    if (api != 0) return {std::nullopt, "powrprof.dll not loadable: " + win_error_text(api)};

    ModeSlot& s = slot();
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(s.mu);
      // The slot is given its new generation, opened and cleared before registering, because the
      // callback may run before the register call returns. Opened later, the slot would drop that
      // first answer.
      generation = ++s.generation;
      s.open = true;
      s.called = false;
      s.mode.reset();
    }
    // Takes mu itself, so it must be called with mu released; std::mutex cannot be locked twice by
    // one thread.
    const auto close_slot = [&s] {
      std::lock_guard lock(s.mu);
      s.open = false;
    };
    // The generation is captured by value, so a callback that outlives this call still carries its
    // own number and refers to nothing on this stack frame.
    const auto callback = [generation](std::uint32_t mode) { on_mode(generation, mode); };
    pf::EffectivePowerModeAnswer answer =
        sys.register_effective_power_mode(pf::effective_power_mode::v2, callback);
    // A refusal of version 2, whatever its code, leads to a second try with version 1. The same
    // callback and generation serve both, and a final refusal reports the second result.
    if (answer.result != pf::hr::s_ok)
      answer = sys.register_effective_power_mode(pf::effective_power_mode::v1, callback);
    if (answer.result != pf::hr::s_ok) {
      close_slot();
      return {std::nullopt,
              "effective power mode registration refused (HRESULT " + hresult_hex(answer.result) + ")"};
    }
    bool called = false;
    std::optional<std::uint32_t> mode;
    {
      std::unique_lock lock(s.mu);
      // The wait releases mu so on_mode can write. A negative timeout is raised to 0, which still
      // accepts an answer that has already come in.
      s.signalled.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                           [&] { return s.called; });
      // Copied under the lock, so the checks below work on one consistent pair even if another
      // callback arrives meanwhile.
      called = s.called;
      mode = s.mode;
    }
    // Runs with mu released, so a callback in progress can still take the lock and finish. A
    // failure is only logged, since the mode already read remains valid.
    if (const pf::HResult undone = answer.registration.unregister(); undone != pf::hr::s_ok)
      debug("effective power mode unregistration failed (HRESULT " + hresult_hex(undone) + ")");
    close_slot();
    if (!called || !mode) return {std::nullopt, "Windows did not report the effective power mode in time"};
    // A value above 6 has no name in the tables. Rejecting it here means that a returned mode can
    // index MODE_NAMES directly, which snapshot relies on.
    if (*mode > MODE_MIXED_REALITY)
      return {std::nullopt,
              "Windows reported an unknown effective power mode (" + std::to_string(*mode) + ")"};
    return {mode, ""};
  } catch (...) {
    return {std::nullopt, "effective power mode not readable: " + error_of(std::current_exception())};
  }
}

std::optional<std::string> read_manufacturer() {
  try {
    // The query goes through WMI, which is built on COM, so without usable COM there is nothing to
    // ask.
    if (!core::com_thread::ensure_com()) return std::nullopt;
    auto rows = pf::wmi().query("ROOT\\CIMV2", "SELECT Manufacturer FROM Win32_ComputerSystem");
    if (!rows.ok()) {
      debug("PC maker not readable (HRESULT " + hresult_hex(rows.error) + ")");
      return std::nullopt;
    }
    for (const pf::WmiRow& row : rows.value) {
      // A blank or all-space name counts as missing, and the next row is tried.
      std::string maker = core::text::trim(row.text("Manufacturer"));
      if (!maker.empty()) return maker;
    }
  } catch (...) {
    debug("PC maker not readable: " + error_of(std::current_exception()));
  }
  return std::nullopt;
}

std::optional<std::string> oem_app(const std::optional<std::string>& manufacturer) {
  if (!manufacturer) return std::nullopt;
  const std::string name = core::text::lower(core::text::trim(*manufacturer));
  for (const OemApp& entry : oem_apps())
    for (std::string_view key : entry.keys) {
      // "hp" must be the entire name or its first word, because two letters turn up inside
      // unrelated names: "hp inc." hits, "sharp hpx" does not. The other keys match anywhere, so
      // "micro-star international" hits "micro-star".
      const bool hit =
          key == "hp" ? (name == "hp" || name.rfind("hp ", 0) == 0) : name.find(key) != std::string::npos;
      if (hit) return std::string(entry.app);
    }
  return std::nullopt;
}

// The rules are independent and several can apply together. A laptop on battery with battery saver
// on gets on_battery, battery_saver and oem_mode_unknown. Their order here is the order of the
// specs.
Assessment assess(const PowerStatus& status, std::optional<std::uint32_t> mode,
                  const std::optional<std::string>& manufacturer) {
  Assessment a;
  // An unknown battery state counts as not a laptop, so the laptop-only findings stay out.
  const bool laptop = status.battery_present == true;
  const std::optional<std::string> app = oem_app(manufacturer);
  const std::string source = source_line(status);
  const std::string mode_text = mode_line(mode);

  if (laptop && status.ac_online == false)
    a.specs.push_back(spec(
        "on_battery",
        "This laptop is running on battery. On battery, Windows and the laptop maker usually "
        "lower the processor and graphics power limits, so games run slower than when plugged "
        "in.",
        {source, charge_line(status), mode_text}, "The charger is unplugged, or it is not delivering power.",
        "warning", 0.9, {"Plug in the laptop's own charger before playing.", CHARGER_STEP},
        "Re-run the checkup: the power source should read plugged in."));
  // Either source is enough, since one may be unreadable while the other answers.
  // MODE_BATTERY_SAVER is 0, but an empty mode does not equal it.
  if (status.battery_saver == true || mode == MODE_BATTERY_SAVER)
    a.specs.push_back(
        spec("battery_saver",
             "Battery saver is on. Windows limits background activity and lowers performance to make the "
             "battery last "
             "longer.",
             {mode_text, status.battery_saver == true ? "battery saver flag: on"
                                                      : "battery saver flag: off or not reported"},
             "Battery saver was switched on by hand, or Windows turned it on at its low-battery threshold.",
             "warning", 0.9,
             {BATTERY_SAVER_STEP, "Plug in the charger so Windows does not turn it back on at low charge."},
             "Re-run the checkup: battery saver should read off."));
  // Not limited to laptops: the slider's low end is reported on a desktop too.
  if (mode == MODE_BETTER_BATTERY) {
    FindingRequest f =
        spec("power_mode_efficiency",
             "Windows power mode is set to the battery-saving end of the slider. Windows applies lower "
             "processor power "
             "settings in this mode, and some laptop makers attach their own lower power limits to it.",
             {mode_text, source},
             "The power mode slider was moved toward battery life, or the maker set it as the default.",
             "warning", 0.75, {POWER_MODE_STEP},
             "Re-run the checkup: the power mode should no longer read Best power efficiency.");
    f.recovery_instructions = "Move the slider back the same way at any time.";
    a.specs.push_back(std::move(f));
  }
  // Balanced is the Windows default, so it is mentioned on laptops only, as information with a
  // confidence of 0.5.
  if (mode == MODE_BALANCED && laptop) {
    FindingRequest f = spec(
        "power_mode_balanced",
        "Windows power mode is Balanced. Best performance takes every app out of Windows' background power "
        "throttling, and some laptop makers attach their own higher power limits to it; the difference is "
        "not "
        "measured on this PC.",
        {mode_text, source}, "Balanced is the Windows default for the power mode slider.", "info", 0.5,
        {POWER_MODE_STEP,
         "Run Tavrin's benchmark before and after to see whether it changes anything on this laptop."},
        "Re-run the checkup: the power mode should read Best performance.");
    f.recovery_instructions = "Move the slider back to Balanced at any time.";
    a.specs.push_back(std::move(f));
  }
  // Added for every laptop whatever the other readings say, because the maker's mode cannot be
  // read and so cannot be ruled out as the cause.
  if (laptop) {
    FindingRequest f = spec(
        "oem_mode_unknown",
        "Your laptop maker's own performance mode (for example Silent, Balanced, Performance or Turbo) is "
        "not "
        "visible to Windows, so Tavrin cannot read it. On gaming laptops this mode often matters more than "
        "any "
        "Windows setting.",
        {"maker: " + manufacturer.value_or("not reported"),
         "maker's performance mode: not readable without the maker's app", source},
        "Gaming laptops keep their fan and power profile in the maker's firmware and app; reviewers measured "
        "the "
        "quiet profile far below the Turbo profile on the same laptop (published gaming-laptop reviews that "
        "measure each laptop in every one of its maker's power profiles).",
        "info", 0.5,
        {app ? "Open " + *app + " and choose its Performance or Turbo mode while plugged in."
             : std::string(
                   "Open the laptop maker's control app and choose its Performance or Turbo mode while "
                   "plugged in."),
         CHARGER_STEP},
        "Run Tavrin's benchmark before and after changing the mode to see the difference on this laptop.");
    f.disruption_warning = "Performance and Turbo modes run the fans louder and the laptop warmer.";
    f.recovery_instructions = "Switch the maker's mode back in the same app at any time.";
    a.specs.push_back(std::move(f));
  }

  a.detail = Json::object();
  a.detail["laptop"] = or_null(status.battery_present);
  a.detail["power_source"] = status.ac_online == true    ? "ac"
                             : status.ac_online == false ? "battery"
                                                         : "unknown";
  a.detail["battery_percent"] = or_null(status.battery_percent);
  a.detail["battery_saver"] = or_null(status.battery_saver);
  // Name and number pass the same test, so a mode of 9 gives "unknown" here and null in
  // power_mode_value.
  a.detail["power_mode"] = known_mode(mode) ? Json(MODE_NAMES[*mode]) : Json("unknown");
  a.detail["power_mode_value"] = known_mode(mode) ? Json(*mode) : Json();
  a.detail["manufacturer"] = or_null(manufacturer);
  a.detail["oem_app"] = or_null(app);
  a.detail["oem_mode"] = nullptr;
  a.detail["oem_mode_reason"] = OEM_MODE_REASON;
  return a;
}

Json snapshot() {
  // Every key gets its "unknown" or null first, so the record has the same shape when a reading
  // fails.
  Json s = {{"power_source", "unknown"},
            {"battery_present", nullptr},
            {"battery_saver", nullptr},
            {"power_mode", "unknown"},
            {"power_mode_reason", nullptr}};
  // A failing power status is logged and leaves the defaults in place; the mode is still read
  // afterwards.
  try {
    const PowerStatus status = read_power_status();
    s["power_source"] = status.ac_online == true ? "ac" : status.ac_online == false ? "battery" : "unknown";
    s["battery_present"] = or_null(status.battery_present);
    s["battery_saver"] = or_null(status.battery_saver);
  } catch (...) {
    debug("power status not readable: " + error_of(std::current_exception()));
  }
  // Can block for up to EFFECTIVE_MODE_TIMEOUT_S, plus the time another reader holds the lock. It
  // needs no try, as its failures come back as a reason.
  const ModeReading mode = read_effective_mode();
  if (mode.mode) {
    s["power_mode"] = MODE_NAMES[*mode.mode];
  } else {
    s["power_mode_reason"] = mode.reason;
  }
  return s;
}

}  // namespace tavrin::diag::laptop_power
