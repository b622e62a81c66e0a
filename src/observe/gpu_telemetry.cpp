/*
 * Turns what the NVIDIA driver reports into one reading, either by calling NVML in this process or
 * by running nvidia-smi and parsing its CSV. open_reader() picks the path: it stops if a stalled
 * worker is listed, tries to open an NvmlReader, and otherwise hands out a function that goes
 * through read_vendor() and read_nvidia() to parse_nvidia_smi(). Both paths leave unreported
 * values empty and turn a reading without a single value into unavailable(). The remembered field
 * spelling and the time-out are process-wide atomics, the stalled list has its own mutex, and each
 * NvmlReader guards its state with a timed mutex. A reader must be opened before it is read, and a
 * completed close is final.
 */
#include "observe/gpu_telemetry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/lock_order.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "core/timed_mutex.h"
#include "core/winexec.h"
#include "observe/child_cpu.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe::gpu_telemetry {

namespace winexec = core::winexec;

namespace {

constexpr const char* kLogger = "gpu_telemetry";

// Every nvidia-smi run is measured, so the ledger must be in the program.
[[maybe_unused]] const bool kLedger = child_cpu::installed();

std::string trim(std::string_view s) {
  // The casts to unsigned char matter: isspace() is undefined for a negative char, which a byte of
  // 0x80 or above can be. Stripping whitespace also removes the carriage return that Windows line
  // ends leave behind.
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

using core::text::lower;

// Empty cells are kept, so "a,,b" gives three cells and an empty line gives one.
// parse_nvidia_smi() relies on this to compare column counts and to pair cells with headers by
// index.
std::vector<std::string> split_commas(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = line.find(',', start);
    out.push_back(
        trim(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Rounds halves away from zero: 71.428 with one decimal becomes 714.28, then 714, then 71.4.
double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

std::optional<double> percent(const std::optional<double>& part, const std::optional<double>& whole) {
  // A limit of zero gives no percentage instead of a division by zero. A clock of 1500 against a
  // maximum of 2100 gives 71.4.
  if (!part || !whole || *whole == 0.0) return std::nullopt;
  return round_to(100.0 * *part / *whole, 1);
}

// The first `n` bytes, backed off to a character boundary so that a cut never
// leaves half a UTF-8 character (which no JSON text can carry).
std::string cut(std::string s, std::size_t n) {
  // Past this return s is longer than n, so s[n] below is a valid index. If s[n] is a continuation
  // byte the cut would fall inside a character, so n moves back until it stands on a lead byte,
  // and that whole character is dropped.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A temperature reading, in whole degrees, only when plausible.
std::optional<double> plausible_temp(std::optional<double> t) {
  // Both bounds are accepted, so 1 and 150 pass while 0 and 151 become absent. The finite test is
  // needed as well because a NaN compares false with both bounds. Callers can then convert the
  // result to int without overflow.
  if (!t || !std::isfinite(*t) || *t < kMinGpuTempC || *t > kMaxGpuTempC) return std::nullopt;
  return t;
}

bool file_exists(const std::string& path) {
  // Without an installed platform layer every path counts as missing, so callers report "not
  // found" instead of calling into an absent layer. A directory of the same name does not count as
  // a file either.
  if (path.empty() || !platform::installed()) return false;
  auto a = platform::files().get_file_attributes(path);
  return a.ok() && !(a.value.attributes & platform::file_attr::directory);
}

// ---- Cells ----

// "clocks.current.sm [MHz]" -> "clocks.current.sm".
std::string norm_header(std::string_view cell) {
  std::string s = trim(cell);
  // Only a bracket that closes the cell is taken as a unit, and the search runs from the right, so
  // brackets elsewhere in the name stay.
  if (!s.empty() && s.back() == ']') {
    std::size_t open = s.rfind('[');
    if (open != std::string::npos) s = trim(std::string_view(s).substr(0, open));
  }
  return lower(s);
}

// "N/A", "[N/A]", "NA" (any case) or an empty cell.
bool not_available(std::string_view cell) {
  // The slash and either bracket are each optional, but the whole cell must be consumed: "na" and
  // "[n/a" match, "nano" does not. Other texts such as "[Not Supported]" fail here and are turned
  // away by num() and flag(), which find no value in them.
  std::string s = lower(trim(cell));
  if (s.empty()) return true;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '[') ++i;
  if (i >= s.size() || s[i] != 'n') return false;
  ++i;
  if (i < s.size() && s[i] == '/') ++i;
  if (i >= s.size() || s[i] != 'a') return false;
  ++i;
  if (i < s.size() && s[i] == ']') ++i;
  return i == s.size();
}

// The number at the start of the cell ("46.92 W" reads 46.92).
std::optional<double> num(std::string_view cell) {
  std::string s = trim(cell);
  // An unavailable cell must give nothing, not 0, because a zero would pass as a real measurement.
  if (not_available(s)) return std::nullopt;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  // Remembers where the digits start, so a lone "-" or a cell starting with a letter or a point is
  // rejected.
  std::size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits) return std::nullopt;
  // The point is taken only when a digit follows, so "46." reads as 46. Only the accepted prefix
  // goes to strtod(), which would otherwise also accept forms such as exponents.
  if (i + 1 < s.size() && s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return std::strtod(s.substr(0, i).c_str(), nullptr);
}

// Three results: true, false, or nothing for any other text. The last keeps "not reported" apart
// from "not active", and the field then goes into the missing list.
std::optional<bool> flag(std::string_view cell) {
  std::string s = lower(trim(cell));
  if (s == "not active" || s == "0" || s == "false") return false;
  if (s == "active" || s == "1" || s == "true") return true;
  return std::nullopt;
}

std::optional<std::uint64_t> bitmask(std::string_view cell) {
  std::string s = trim(cell);
  int base = 10;
  std::string digits = s;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  }
  // A bare "0x" leaves no digits and is refused. The loop below then checks every character,
  // because strtoull() would otherwise accept leading spaces or a sign and wrap "-1" to a huge
  // mask.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  // strtoull() reports overflow only through errno and does not clear it on success, so a stale
  // ERANGE would otherwise reject a good value.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || !end || *end) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string exception_text(const std::exception& e) {
  // The first matching cast decides the label, so the tests go from the particular types to the
  // plain "Error".
  const char* kind = dynamic_cast<const winexec::TimeoutExpired*>(&e) ? "TimeoutExpired"
                     : dynamic_cast<const winexec::StartError*>(&e)   ? "StartError"
                     : dynamic_cast<const std::invalid_argument*>(&e) ? "ValueError"
                                                                      : "Error";
  return std::string(kind) + ": " + e.what();
}

// The spelling that answered last: 0 none, 1 event, 2 throttle. Process-wide;
// a lost update costs at most one extra run.
std::atomic<int> last_good_fields{0};

// Held as whole milliseconds so that the test seam can change it while another thread is reading;
// run_options() turns it back into seconds for each run.
std::atomic<int> call_timeout_ms{static_cast<int>(CALL_TIMEOUT_S * 1000)};

// One nvidia-smi run's options: its time-out and its line in the child ledger.
winexec::RunOptions run_options() {
  winexec::RunOptions options;
  options.timeout_s = call_timeout_ms.load() / 1000.0;
  options.measure_child = kChildLabel;
  return options;
}

// Every value other than 2 selects the event spelling. The returned lists are static, so the
// reference outlives the call.
const std::vector<std::string>& fields_of(int which) {
  return which == 2 ? QUERY_FIELDS_THROTTLE() : QUERY_FIELDS_EVENT();
}

// Only the five reason fields depend on the spelling. Their order here does not matter to the
// parser, which finds columns by header name, but a field left out here is reported as missing in
// each reading.
std::vector<std::string> with_spelling(const char* spelling) {
  std::string p = spelling;
  return {"clocks.sm",
          "clocks.max.sm",
          p + ".active",
          p + ".hw_thermal_slowdown",
          p + ".sw_thermal_slowdown",
          p + ".sw_power_cap",
          p + ".hw_slowdown",
          "power.draw",
          "power.limit",
          "temperature.gpu"};
}

}  // namespace

// ---- Paths and fields ----

std::string nvidia_smi_exe() {
  // The allow-list entry wins; the System32 path is built directly only when the table has no
  // entry for the tool.
  auto it = winexec::SYSTEM_TOOLS().find("nvidia-smi");
  return it == winexec::SYSTEM_TOOLS().end() ? winexec::system32_tool({"nvidia-smi.exe"}) : it->second;
}

std::string nvml_dll() { return winexec::system32_tool({"nvml.dll"}); }

const std::vector<std::string>& QUERY_FIELDS_EVENT() {
  // Built on the first call and kept for the life of the process; C++ makes that first call
  // thread-safe.
  static const std::vector<std::string> f = with_spelling(kEventReasons);
  return f;
}

const std::vector<std::string>& QUERY_FIELDS_THROTTLE() {
  static const std::vector<std::string> f = with_spelling(kThrottleReasons);
  return f;
}

// ---- The reading ----

Json GpuTelemetryReading::to_dict() const {
  // Works for each optional type in the record and writes null for an absent value, so a reader of
  // the JSON can tell false or 0 from "not reported".
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json d = Json::object();
  d["available"] = available;
  d["reason"] = opt(reason);
  d["source"] = opt(source);
  if (available) d["reasons_header"] = opt(reasons_header);
  if (gpu_count) d["gpu_count"] = *gpu_count;
  if (missing) d["missing"] = *missing;
  d["clock_mhz"] = opt(clock_mhz);
  d["clock_max_mhz"] = opt(clock_max_mhz);
  d["clock_pct_of_max"] = opt(clock_pct_of_max);
  d["power_w"] = opt(power_w);
  d["power_limit_w"] = opt(power_limit_w);
  d["power_limit_pct"] = opt(power_limit_pct);
  d["temp_c"] = opt(temp_c);
  d["thermal_flag"] = opt(thermal_flag);
  d["hw_thermal_flag"] = opt(hw_thermal_flag);
  d["sw_thermal_flag"] = opt(sw_thermal_flag);
  d["power_cap_flag"] = opt(power_cap_flag);
  d["hw_slowdown_flag"] = opt(hw_slowdown_flag);
  d["reasons_active"] = opt(reasons_active);
  if (t) d["t"] = *t;
  if (age_s) d["age_s"] = *age_s;
  return d;
}

GpuTelemetryReading unavailable(std::string reason, std::optional<std::string> source) {
  GpuTelemetryReading r;
  r.reason = std::move(reason);
  r.source = std::move(source);
  return r;
}

// ---- nvidia-smi ----

std::vector<std::string> nvidia_smi_argv(const std::vector<std::string>& fields) {
  std::string joined;
  for (const auto& f : fields) joined += (joined.empty() ? "" : ",") + f;
  return {nvidia_smi_exe(), "--query-gpu=" + joined, "--format=csv,nounits"};
}

GpuTelemetryReading parse_nvidia_smi(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The loop leaves through the break at the last line. Text ending in a newline yields one more,
  // empty piece, which is dropped like any blank line and so is not counted as a GPU.
  while (start <= text.size()) {
    std::size_t at = text.find('\n', start);
    std::string line =
        trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // A header and at least one data row are needed. With a single line, that line is probably the
  // only hint at the cause, so a shortened copy goes into the reason.
  if (lines.size() < 2) {
    std::string reason = "nvidia-smi printed no data row";
    if (lines.size() == 1) reason += " (" + cut(lines[0], 80) + ")";
    return unavailable(reason);
  }
  std::vector<std::string> header;
  for (const auto& cell : split_commas(lines[0])) header.push_back(norm_header(cell));
  auto has = [&](std::string_view name) {
    return std::find(header.begin(), header.end(), name) != header.end();
  };
  // Tells a real header from some other multi-line message. Either clock name will do, because the
  // query asks for "clocks.sm" but the answer may head the column "clocks.current.sm".
  if (!has("clocks.current.sm") && !has("clocks.sm"))
    return unavailable("unrecognised nvidia-smi header: " + cut(lines[0], 120));
  std::vector<std::string> row = split_commas(lines[1]);
  // Cells are matched to names by position, so a row of another length could put one field's value
  // under another's name. The whole row is refused instead.
  if (row.size() != header.size())
    return unavailable("nvidia-smi row has " + std::to_string(row.size()) + " columns for a " +
                       std::to_string(header.size()) + "-column header");
  auto cell = [&](std::string_view name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return row[i];
    return std::nullopt;
  };
  std::optional<std::string> variant;
  for (const char* v : {kEventReasons, kThrottleReasons}) {
    // rfind() with position 0 tests for a prefix. The event spelling is tried first and wins if
    // both occur; with neither, all reason flags stay absent while clocks, power and temperature
    // are still read.
    if (std::any_of(header.begin(), header.end(), [&](const std::string& h) { return h.rfind(v, 0) == 0; })) {
      variant = v;
      break;
    }
  }
  auto number = [&](std::string_view name) -> std::optional<double> {
    auto c = cell(name);
    return c ? num(*c) : std::nullopt;
  };
  auto flag_of = [&](const char* leaf) -> std::optional<bool> {
    if (!variant) return std::nullopt;
    auto c = cell(*variant + "." + leaf);
    return c ? flag(*c) : std::nullopt;
  };

  GpuTelemetryReading r;
  // The column's presence decides, not its value: if "clocks.current.sm" exists but holds N/A, the
  // clock is absent and "clocks.sm" is not consulted.
  r.clock_mhz = cell("clocks.current.sm") ? number("clocks.current.sm") : number("clocks.sm");
  r.clock_max_mhz = number("clocks.max.sm");
  r.power_w = number("power.draw");
  r.power_limit_w = number("power.limit");
  std::optional<double> temp = plausible_temp(number("temperature.gpu"));
  // The plausibility check comes before the truncation, so 0.9 is dropped as implausible and does
  // not become 0; 64.7 becomes 64.
  if (temp) r.temp_c = static_cast<int>(std::trunc(*temp));
  r.hw_thermal_flag = flag_of("hw_thermal_slowdown");
  r.sw_thermal_flag = flag_of("sw_thermal_slowdown");
  r.power_cap_flag = flag_of("sw_power_cap");
  r.hw_slowdown_flag = flag_of("hw_slowdown");
  if (variant) {
    auto c = cell(*variant + ".active");
    if (c) r.reasons_active = bitmask(*c);
  }

  std::vector<std::string> missing;
  if (!r.clock_mhz) missing.push_back("clocks.current.sm");
  if (!r.clock_max_mhz) missing.push_back("clocks.max.sm");
  if (!r.power_w) missing.push_back("power.draw");
  if (!r.power_limit_w) missing.push_back("power.limit");
  if (!temp) missing.push_back("temperature.gpu");
  // With no recognised spelling the missing names carry a wildcard prefix, for example
  // "clocks_*_reasons.hw_slowdown".
  std::string v = variant.value_or("clocks_*_reasons");
  if (!r.hw_thermal_flag) missing.push_back(v + ".hw_thermal_slowdown");
  if (!r.sw_thermal_flag) missing.push_back(v + ".sw_thermal_slowdown");
  if (!r.power_cap_flag) missing.push_back(v + ".sw_power_cap");
  if (!r.hw_slowdown_flag) missing.push_back(v + ".hw_slowdown");

  // Every non-blank line after the header is one GPU, though only the first is parsed: a header
  // and two rows give 2.
  int gpu_count = static_cast<int>(lines.size() - 1);
  // Tests whether values are present, not what they are, so a single flag reading false keeps the
  // reading available. The active mask counts here although its absence is not listed in the
  // missing names.
  bool any = r.clock_mhz || r.clock_max_mhz || r.power_w || r.power_limit_w || temp || r.hw_thermal_flag ||
             r.sw_thermal_flag || r.power_cap_flag || r.hw_slowdown_flag || r.reasons_active;
  if (!any) {
    auto u = unavailable("nvidia-smi answered but no field carried a value (every cell was N/A)");
    u.gpu_count = gpu_count;
    u.missing = std::move(missing);
    return u;
  }
  r.available = true;
  r.source = "nvidia-smi";
  r.reasons_header = variant;
  r.gpu_count = gpu_count;
  r.missing = std::move(missing);
  r.clock_pct_of_max = percent(r.clock_mhz, r.clock_max_mhz);
  r.power_limit_pct = percent(r.power_w, r.power_limit_w);
  // One known flag is enough, with the other taken as false: hardware absent and software false
  // gives false. With both absent the combined flag stays absent.
  if (r.hw_thermal_flag || r.sw_thermal_flag)
    r.thermal_flag = r.hw_thermal_flag.value_or(false) || r.sw_thermal_flag.value_or(false);
  return r;
}

void forget_field_order() { last_good_fields.store(0); }

void set_call_timeout_for_testing(double seconds) {
  // Zero or a negative value restores the default, and 0.2 becomes 200 ms.
  call_timeout_ms.store(static_cast<int>((seconds > 0 ? seconds : CALL_TIMEOUT_S) * 1000));
}

GpuTelemetryReading read_nvidia() {
  try {
    const std::string tool = nvidia_smi_exe();
    if (!file_exists(tool))
      return unavailable("no nvidia-smi.exe under System32 (" + tool + "); not an NVIDIA driver install");
    std::vector<int> order;
    int remembered = last_good_fields.load();
    // The remembered spelling goes first and the other still follows: 2 gives the order 2, 1, and
    // 0 gives 1, 2. A driver change therefore costs one failed run, not a lost reading.
    if (remembered) order.push_back(remembered);
    for (int which : {1, 2})
      if (std::find(order.begin(), order.end(), which) == order.end()) order.push_back(which);

    std::string last_error;
    for (int which : order) {
      winexec::RunOptions options = run_options();
      winexec::CompletedProcess done;
      try {
        done = winexec::run(nvidia_smi_argv(fields_of(which)), options);
      } catch (const std::exception& e) {
        // A launch failure or time-out is not about the spelling, so the second one is not tried.
        // This also keeps a hanging tool to one time-out per reading.
        forget_field_order();
        return unavailable("nvidia-smi could not be launched: " + exception_text(e));
      }
      std::string out = done.stdout_text.value_or("");
      if (done.returncode == 0 && !trim(out).empty()) {
        GpuTelemetryReading r = parse_nvidia_smi(out);
        if (r.available) {
          // Remembered only once a reading has come out available; exit code 0 alone does not
          // prove that the spelling worked.
          last_good_fields.store(which);
          return r;
        }
        last_error = r.reason.value_or("");
      } else {
        // The reason is taken from stderr, then from stdout, then from the exit code, so the
        // message is not empty when the tool says nothing.
        std::string err = trim(done.stderr_text.value_or(""));
        if (err.empty()) err = trim(out);
        if (err.empty()) err = "exit code " + std::to_string(done.returncode);
        last_error = cut(err, 200);
      }
      if (which == remembered) {
        // The exchange clears the memory only if it still holds the spelling that just failed. A
        // plain store of 0 could wipe a good spelling that another thread stored meanwhile.
        int expected = remembered;
        last_good_fields.compare_exchange_strong(expected, 0);
      }
    }
    return unavailable("nvidia-smi query failed with both reasons spellings: " + last_error);
  } catch (const std::exception& e) {
    return unavailable(std::string("nvidia-smi reading failed: ") + e.what());
  }
}

// ---- Vendors ----

GpuTelemetryReading read_amd() {
  return unavailable(
      "AMD ADLX metrics reader is not enabled: its IADLXGPUMetrics vtable order has not been verified on "
      "hardware, and an unverified vtable call is a process crash; ADLX also has no throttle-reason field, "
      "so "
      "only the clock/temperature half would be available",
      "adlx");
}

Json Availability::to_dict() const {
  auto opt = [](const std::optional<std::string>& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  return Json{{"available", available},
              {"vendor", opt(vendor)},
              {"tool", opt(tool)},
              {"nvml", opt(nvml)},
              {"reason", opt(reason)}};
}

Availability availability() {
  Availability a;
  std::string smi = nvidia_smi_exe();
  std::string nvml = nvml_dll();
  bool has_smi = file_exists(smi);
  bool has_nvml = file_exists(nvml);
  // Either file is enough to name the vendor. With nvml.dll alone, read_nvidia() still needs the
  // tool and answers unavailable with its path.
  if (has_smi || has_nvml) {
    a.available = true;
    a.vendor = "nvidia";
    a.tool = has_smi ? smi : nvml;
    if (has_nvml) a.nvml = nvml;
    return a;
  }
  a.reason = "no nvidia-smi.exe or nvml.dll under System32 and the AMD ADLX metrics path is off (" +
             read_amd().reason.value_or("") + ")";
  return a;
}

GpuTelemetryReading read_vendor() {
  Availability a = availability();
  if (a.vendor == "nvidia") return read_nvidia();
  // The source is passed as empty on purpose: the default argument would label the reading
  // "nvidia-smi" although no tool was involved.
  return unavailable(a.reason.value_or("no GPU telemetry vendor"), std::nullopt);
}

// ---- NVML ----

std::optional<std::string> nvml_path_refusal(std::string_view path) {
  std::string shown = "\"" + std::string(path) + "\"";
  // The checks run from the path's form to its place to its permissions, and the first failure is
  // the reason reported.
  if (!platform::winpath::is_drive_absolute(path)) return "NVML path " + shown + " is not absolute";
  if (!winexec::under_system32(path)) return "NVML path " + shown + " is not under System32";
  if (!winexec::is_admin_controlled(path))
    return "NVML at " + shown + " could not be proven replaceable only by administrators/SYSTEM";
  return std::nullopt;
}

std::shared_ptr<platform::NvmlLibrary> load_nvml_binding() {
  std::string path = nvml_dll();
  // The check must come before the load, because loading a DLL runs its entry code inside this
  // process.
  if (auto refusal = nvml_path_refusal(path)) throw NvmlError(*refusal);
  auto lib = platform::gpu_vendor().load_nvml(path);
  if (!lib.ok()) throw NvmlError("could not load " + path + ": [WinError " + std::to_string(lib.error) + "]");
  return lib.value;
}

// All fields are guarded by mu. A reader starts with both flags false, is in use with open true,
// and ends with open false and closed true, from which nothing leads back.
struct NvmlReader::State {
  core::TimedMutex mu;  // every NVML call of this reader runs under it
  std::shared_ptr<platform::NvmlLibrary> binding;
  platform::NvmlDevice device = 0;
  bool open = false;
  bool closed = false;
  int gpu_count = 0;
  std::optional<std::string> variant;

  // One reading; the caller holds `mu`.
  GpuTelemetryReading read_locked() {
    platform::NvmlLibrary& n = *binding;
    // Each call first, then its value: an argument list would leave the order open.
    auto u32 = [](platform::NvmlReturn status, std::uint32_t value) -> std::optional<double> {
      if (status != platform::nvml_codes::success) return std::nullopt;
      return static_cast<double>(value);
    };
    // v is reset before each call, and its value is used only when the status is success, so one
    // failed query leaves one field absent and does not affect the others.
    std::uint32_t v = 0;
    platform::NvmlReturn st = n.device_get_clock_info(device, platform::nvml_codes::clock_sm, v);
    std::optional<double> clock = u32(st, v);
    v = 0;
    st = n.device_get_max_clock_info(device, platform::nvml_codes::clock_sm, v);
    std::optional<double> max_clock = u32(st, v);
    v = 0;
    st = n.device_get_power_usage(device, v);
    std::optional<double> power_mw = u32(st, v);
    v = 0;
    st = n.device_get_power_management_limit(device, v);
    std::optional<double> limit_mw = u32(st, v);
    v = 0;
    st = n.device_get_temperature(device, platform::nvml_codes::temperature_gpu, v);
    std::optional<double> temp = plausible_temp(u32(st, v));
    std::uint64_t m = 0;
    // Starting from "not supported" leaves the mask absent when the library exports neither
    // reasons function.
    platform::NvmlReturn ms = platform::nvml_codes::not_supported;
    if (variant == kEventReasons)
      ms = n.device_get_current_clocks_event_reasons(device, m);
    else if (variant == kThrottleReasons)
      ms = n.device_get_current_clocks_throttle_reasons(device, m);
    std::optional<std::uint64_t> mask;
    // A successful mask of 0 is still a value: it means that no reason is active, and the four
    // flags below become false, not absent.
    if (ms == platform::nvml_codes::success) mask = m;

    GpuTelemetryReading r;
    r.clock_mhz = clock;
    r.clock_max_mhz = max_clock;
    // NVML reports milliwatts: 46920 becomes 46.92 W. The limit percentage is later computed from
    // these rounded watts.
    if (power_mw) r.power_w = round_to(*power_mw / 1000.0, 2);
    if (limit_mw) r.power_limit_w = round_to(*limit_mw / 1000.0, 2);
    if (temp) r.temp_c = static_cast<int>(*temp);
    // All flags come from one mask, so they describe the same moment. A mask of 0x24 is 0x4 plus
    // 0x20: power cap and software thermal are true, hardware slowdown and hardware thermal are
    // false, and the combined thermal flag is true.
    if (mask) {
      r.power_cap_flag = (*mask & kReasonSwPowerCap) != 0;
      r.hw_slowdown_flag = (*mask & kReasonHwSlowdown) != 0;
      r.sw_thermal_flag = (*mask & kReasonSwThermal) != 0;
      r.hw_thermal_flag = (*mask & kReasonHwThermal) != 0;
      r.thermal_flag = *r.sw_thermal_flag || *r.hw_thermal_flag;
    }
    std::vector<std::string> missing;
    if (!clock) missing.push_back("clocks.current.sm");
    if (!max_clock) missing.push_back("clocks.max.sm");
    if (!power_mw) missing.push_back("power.draw");
    if (!limit_mw) missing.push_back("power.limit");
    if (!temp) missing.push_back("temperature.gpu");
    // The four flags are present or missing together, unlike in the nvidia-smi answer, where each
    // has its own column.
    if (!mask) {
      std::string p = variant.value_or(kEventReasons);
      for (const char* leaf :
           {".sw_power_cap", ".hw_slowdown", ".sw_thermal_slowdown", ".hw_thermal_slowdown"})
        missing.push_back(p + leaf);
    }
    if (!clock && !max_clock && !power_mw && !limit_mw && !temp && !mask) {
      auto u = unavailable("NVML answered but every field failed", NvmlReader::source);
      u.missing = std::move(missing);
      return u;
    }
    r.available = true;
    r.source = NvmlReader::source;
    r.reasons_header = variant;
    r.gpu_count = gpu_count;
    r.missing = std::move(missing);
    r.clock_pct_of_max = percent(r.clock_mhz, r.clock_max_mhz);
    r.power_limit_pct = percent(r.power_w, r.power_limit_w);
    r.reasons_active = mask;
    return r;
  }

  void shutdown_quietly() {
    // A failed shutdown is only logged, since close() also runs from the destructor, where there
    // is no caller to tell.
    platform::NvmlReturn s = binding->shutdown();
    if (s != platform::nvml_codes::success)
      core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                           "gpu_telemetry: nvmlShutdown failed: NVML error " + std::to_string(s));
  }
};

// Nothing is loaded or initialised here; a null binding is replaced in open(), where a failure can
// be reported.
NvmlReader::NvmlReader(std::shared_ptr<platform::NvmlLibrary> binding) : state_(std::make_shared<State>()) {
  state_->binding = std::move(binding);
}

// Harmless after an explicit close(), which has already cleared the open flag. It also gives a
// close that timed out a second chance.
NvmlReader::~NvmlReader() { close(); }

void NvmlReader::open() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // The closed test comes first, so a closed reader throws, while a second open() on an open one
  // does nothing.
  if (s.closed) throw NvmlError("NVML reader is closed");
  if (s.open) return;
  if (!s.binding) s.binding = load_nvml_binding();
  platform::NvmlLibrary& n = *s.binding;
  // The choice rests on which functions the loaded library exports, with the event form preferred,
  // and then stays fixed for this reader.
  s.variant = n.has_clocks_event_reasons()      ? std::optional<std::string>(kEventReasons)
              : n.has_clocks_throttle_reasons() ? std::optional<std::string>(kThrottleReasons)
                                                : std::nullopt;
  // This throw lies outside the try block because there is no successful init to undo. The reader
  // is not marked closed either, so open() may be called again.
  if (platform::NvmlReturn st = n.init_v2(); st != platform::nvml_codes::success)
    throw NvmlError("nvmlInit_v2 returned NVML error " + std::to_string(st));
  try {
    std::uint32_t count = 0;
    platform::NvmlReturn st = n.device_get_count_v2(count);
    if (st != platform::nvml_codes::success || count == 0)
      throw NvmlError("NVML reports no GPU (rc " + std::to_string(st) + ", count " + std::to_string(count) +
                      ")");
    platform::NvmlDevice device = 0;
    st = n.device_get_handle_by_index_v2(0, device);
    if (st != platform::nvml_codes::success)
      throw NvmlError("NVML could not open GPU 0 (rc " + std::to_string(st) + ")");
    // The device, count and variant must be set before read_locked(), which uses them without
    // checking.
    s.device = device;
    s.gpu_count = static_cast<int>(count);
    s.open = true;
    GpuTelemetryReading first = s.read_locked();
    // An SM clock is demanded here because open_reader() can still fall back to nvidia-smi at this
    // point. Later readings may lack the clock and are still returned.
    if (!first.available || !first.clock_mhz)
      throw NvmlError("NVML first reading is unusable: " +
                      (first.available ? std::string("no SM clock") : first.reason.value_or("no SM clock")));
  } catch (...) {
    // The flags change while the lock is still held, so no other thread can use the reader between
    // the failure and the shutdown. The exception then goes on to the caller.
    s.open = false;
    s.closed = true;
    (void)n.shutdown();  // best effort: the opening already failed
    throw;
  }
}

GpuTelemetryReading NvmlReader::read() {
  State& s = *state_;
  std::unique_lock lock(s.mu, std::defer_lock);
  // Waits with a limit so that one hung driver call costs later readers at most this time and not
  // their whole thread.
  if (!lock.try_lock_for(std::chrono::duration<double>(CALL_TIMEOUT_S)))
    return unavailable("NVML read skipped: the previous NVML call has not returned", source);
  // Tested only after the lock is held, because close() may have finished while this call was
  // waiting.
  if (s.closed || !s.open) return unavailable("NVML reader is closed", source);
  try {
    return s.read_locked();
  } catch (const std::exception& e) {
    return unavailable(std::string("NVML read failed: ") + e.what(), source);
  }
}

void NvmlReader::close() {
  State& s = *state_;
  std::unique_lock lock(s.mu, std::defer_lock);
  // On a time-out the flags are left alone, since another thread may be inside NVML. Shutting down
  // now would pull the library's state from under that call; a later close() can still do it.
  if (!lock.try_lock_for(std::chrono::duration<double>(kCloseWaitS))) {
    core::log_hook::emit(core::log_hook::Level::warning, kLogger,
                         "gpu_telemetry: NVML call still running at close; left initialised");
    return;
  }
  // The old flag decides on the shutdown, so it follows only a successful open and happens once.
  // Closing a reader that was never opened still marks it closed, and open() then throws.
  bool was_open = s.open;
  s.open = false;
  s.closed = true;
  if (was_open) s.shutdown_quietly();
}

// ---- Stalled workers ----

namespace {

struct StalledList {
  // The functions below take no other lock while holding this one. It guards the ended flag of
  // every worker as well as the list.
  core::RankedMutex<core::LockRank::leaf> mu{"gpu_telemetry._STALLED_LOCK"};
  std::vector<std::shared_ptr<SamplerWorker>> list;
};

StalledList& stalled() {
  static StalledList* s = new StalledList();  // a stalled worker may end during exit
  return *s;
}

}  // namespace

std::vector<std::shared_ptr<SamplerWorker>> stalled_workers() {
  std::lock_guard lock(stalled().mu);
  // Returns a copy, so the caller can walk it without the lock while workers come and go.
  return stalled().list;
}

std::optional<std::string> stalled_reason() {
  std::size_t n = 0;
  {
    std::lock_guard lock(stalled().mu);
    // Only the count is taken under the lock; the message is built after its release.
    n = stalled().list.size();
  }
  if (n == 0) return std::nullopt;
  return "GPU telemetry not opened: " + std::to_string(n) +
         (n == 1 ? " earlier GPU telemetry worker is still stopping"
                 : " earlier GPU telemetry workers are still stopping") +
         " (a driver query did not return); restart deferred until it exits";
}

void register_stalled(const std::shared_ptr<SamplerWorker>& worker) {
  if (!worker) return;
  std::lock_guard lock(stalled().mu);
  auto& l = stalled().list;
  // The flag is read under the same lock that worker_exited() takes. A worker that ended just
  // before this call is therefore not listed; otherwise nothing would remove it, and open_reader()
  // would refuse from then on.
  if (worker->ended || std::find(l.begin(), l.end(), worker) != l.end()) return;
  l.push_back(worker);
}

void worker_exited(const std::shared_ptr<SamplerWorker>& worker) {
  if (!worker) return;
  std::lock_guard lock(stalled().mu);
  // The flag and the removal change in one locked step, so register_stalled() cannot list the
  // worker again in between. Removing a worker that was not listed does nothing.
  worker->ended = true;
  auto& l = stalled().list;
  l.erase(std::remove(l.begin(), l.end(), worker), l.end());
}

void worker_starting(const std::shared_ptr<SamplerWorker>& worker) {
  if (!worker) return;
  std::lock_guard lock(stalled().mu);
  // Workers start out marked as ended, so this must run before a worker can stall; without it
  // register_stalled() would ignore that worker.
  worker->ended = false;
}

// ---- Choosing a reader ----

ReaderChoice open_reader() {
  ReaderChoice c;
  try {
    // Checked before anything is loaded, so restarts cannot pile up more threads on a driver that
    // does not answer.
    if (auto stalled_now = stalled_reason()) {
      c.reason = *stalled_now;
      return c;
    }
    const std::string nvml = nvml_dll();
    if (file_exists(nvml)) {
      try {
        auto reader = std::make_shared<NvmlReader>();
        // The choice is filled in only after open() succeeds, so a failed opening leaves it blank
        // for the nvidia-smi path below.
        reader->open();
        c.available = true;
        c.source = NvmlReader::source;
        // Both functions share ownership of the reader. It lives as long as either is kept, and
        // dropping the last one closes NVML through the destructor.
        c.read = [reader] { return reader->read(); };
        c.close = [reader] { reader->close(); };
        c.interval_s = SAMPLE_INTERVAL_S;
        c.max_age_s = MAX_AGE_S;
        c.governor_kind = "poll";
        c.tool = nvml;
        return c;
      } catch (const std::exception& e) {
        // The failure is kept in the result as well as logged, so the caller can show why the
        // slower reader is in use.
        c.nvml_reason =
            "NVML unavailable: " + std::string(dynamic_cast<const NvmlError*>(&e) ? "NvmlError" : "Error") +
            ": " + e.what();
        core::log_hook::emit(core::log_hook::Level::info, kLogger,
                             "gpu_telemetry: " + *c.nvml_reason + "; using nvidia-smi");
      }
    } else {
      c.nvml_reason = "NVML unavailable: no nvml.dll under System32 (" + nvml + ")";
    }
    const std::string smi = nvidia_smi_exe();
    if (file_exists(smi)) {
      c.available = true;
      c.source = "nvidia-smi";
      // Each reading goes through read_vendor(), which checks the files again, so a driver removed
      // later gives an unavailable reading. No close function is set, as nothing stays open
      // between runs.
      c.read = [] { return read_vendor(); };
      c.interval_s = NVIDIA_SMI_INTERVAL_S;
      c.max_age_s = NVIDIA_SMI_MAX_AGE_S;
      c.governor_kind = "declared";
      c.declared_cost_s = DECLARED_COST_S;
      c.tool = smi;
      return c;
    }
    // Reached only with NVML already ruled out, so its reason is set and both causes appear in one
    // message.
    c.reason = "no nvidia-smi.exe under System32 (" + smi + ") and " + c.nvml_reason.value_or("");
    return c;
  } catch (const std::exception& e) {
    // A fresh object is returned because c may be partly filled when the exception arrives.
    ReaderChoice failed;
    failed.reason = std::string("GPU telemetry not opened: ") + e.what();
    return failed;
  }
}

}  // namespace tavrin::observe::gpu_telemetry
