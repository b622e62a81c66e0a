// nvidia-smi.exe --query-gpu=<fields> --format=csv[,nounits][,noheader], and
// nvidia-smi.exe -q -d MEMORY (the memory section of the full report),
// against the simulated GPUs: one CSV row per GPU in PCI bus order, the
// header carrying nvidia-smi's own column names and units, "[N/A]" for a value
// the driver cannot report (a GPU without a driver version prints "[N/A]"
// for driver_version). Both reason spellings are known to a current
// driver; an older one (reasons_spelling "throttle") knows only
// clocks_throttle_reasons.*, and an unknown field ends with exit code 255.
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu_state.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

using nlohmann::json;

// Produces nvidia-smi's two kinds of answer from the simulated GPU state. nvidia_smi scans the
// arguments and either hands the GPUs to memory_report or builds a CSV table. For the table,
// field_for turns each requested name into a Field whose cell function is later called once per
// GPU. The names are resolved before the GPU list is examined, so an unknown field is reported
// even on a machine without GPUs. A cell with no value is an empty optional until the row is
// printed, where it becomes "[N/A]".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece is added even when empty, so "a," gives two pieces and an empty input gives
  // one.
  out.push_back(cur);
  return out;
}

std::optional<double> gpu_number(const json& gpu, const char* key) {
  auto it = gpu.find(key);
  // A missing key and a non-numeric value are treated alike, and both end as an unavailable value
  // in the output.
  if (it == gpu.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string fixed(double v, int decimals) {
  char buf[64];
  // Rounds to the given number of decimals: 212.5 with 2 gives "212.50", and 149.6 with 0 gives
  // "150".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// One queryable field: its column header and its cell for a GPU.
struct Field {
  std::string header;
  std::string unit;  // appended to the value without nounits
  std::function<std::optional<std::string>(const json& gpu, std::size_t count)> cell;
};

// Returns nullopt for a name this driver doesn't know, which the caller turns into exit code 255.
// That differs from a known field whose cell has no value. The name must already be lowercase.
std::optional<Field> field_for(const std::string& name, const std::string& spelling) {
  auto num = [](const char* key, int decimals) {
    // The closure outlives this call, so it captures by value. key is a bare pointer, which holds
    // up because the callers pass string literals.
    return [key, decimals](const json& gpu, std::size_t) -> std::optional<std::string> {
      auto v = gpu_number(gpu, key);
      if (!v) return std::nullopt;
      return fixed(*v, decimals);
    };
  };
  if (name == "clocks.sm" || name == "clocks.current.sm")
    return Field{"clocks.current.sm [MHz]", " MHz", num("clock_mhz", 0)};
  if (name == "clocks.max.sm") return Field{"clocks.max.sm [MHz]", " MHz", num("clock_max_mhz", 0)};
  if (name == "power.draw") return Field{"power.draw [W]", " W", num("power_w", 2)};
  if (name == "power.limit") return Field{"power.limit [W]", " W", num("power_limit_w", 2)};
  if (name == "temperature.gpu") return Field{"temperature.gpu", "", num("temp_c", 0)};
  if (name == "name")
    return Field{"name", "", [](const json& gpu, std::size_t) -> std::optional<std::string> {
                   return gpu.value("name", std::string());
                 }};
  if (name == "driver_version")
    return Field{"driver_version", "", [](const json& gpu, std::size_t) -> std::optional<std::string> {
                   auto it = gpu.find("driver_version");
                   // An empty version string counts as unreported, the same as a missing one.
                   if (it == gpu.end() || !it->is_string() || it->get<std::string>().empty())
                     return std::nullopt;
                   return it->get<std::string>();
                 }};
  if (name == "count")
    return Field{"count", "",
                 [](const json&, std::size_t n) -> std::optional<std::string> { return std::to_string(n); }};
  // The reason fields: a current driver knows both spellings, an older one
  // only the throttle one.
  for (const char* prefix : {"clocks_event_reasons.", "clocks_throttle_reasons."}) {
    std::string p = prefix;
    if (name.compare(0, p.size(), p) != 0) continue;
    // With the "throttle" spelling the event prefix is unknown, so the whole query fails and not
    // just this column.
    if (p == "clocks_event_reasons." && spelling == "throttle") return std::nullopt;
    std::string leaf = name.substr(p.size());
    auto mask = [](const json& gpu) -> std::optional<std::uint64_t> {
      auto it = gpu.find("reasons");
      // Accepts unsigned JSON integers alone. Parsed non-negative numbers qualify, but a mask put
      // into the state as a signed integer reads as unavailable.
      if (it == gpu.end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<std::uint64_t>();
    };
    if (leaf == "active")
      return Field{name, "", [mask](const json& gpu, std::size_t) -> std::optional<std::string> {
                     auto m = mask(gpu);
                     if (!m) return std::nullopt;
                     char buf[32];
                     // Zero-padded to 16 uppercase hex digits, so a mask of 0x24 prints as
                     // 0x0000000000000024.
                     std::snprintf(buf, sizeof buf, "0x%016" PRIX64, *m);
                     return std::string(buf);
                   }};
    // Each reason tests one bit of the mask, and 0 marks an unknown name. A mask of 0x24 is 0x20
    // plus 0x4, so sw_thermal_slowdown and sw_power_cap are Active while hw_slowdown is Not
    // Active.
    std::uint64_t bit = leaf == "sw_power_cap"          ? 0x4
                        : leaf == "hw_slowdown"         ? 0x8
                        : leaf == "sw_thermal_slowdown" ? 0x20
                        : leaf == "hw_thermal_slowdown" ? 0x40
                                                        : 0;
    if (bit == 0) return std::nullopt;
    // The header repeats the name as requested, so the column keeps whichever prefix the caller
    // used.
    return Field{name, "", [mask, bit](const json& gpu, std::size_t) -> std::optional<std::string> {
                   auto m = mask(gpu);
                   if (!m) return std::nullopt;
                   return std::string((*m & bit) ? "Active" : "Not Active");
                 }};
  }
  return std::nullopt;
}

// "-q -d MEMORY": nvidia-smi's report layout, one block per GPU with the
// frame buffer and BAR1 sections (Total, Reserved, Used, Free).
int memory_report(Invocation& inv, const json& gpus) {
  // The timestamp and versions are fixed text, which keeps the report the same from run to run. Of
  // this header, just the GPU count comes from the state.
  inv.out =
      "\r\n==============NVSMI LOG==============\r\n\r\n"
      "Timestamp                                 : Wed Dec 16 10:00:00 2026\r\n"
      "Driver Version                            : 560.94\r\n"
      "CUDA Version                              : 12.6\r\n\r\n"
      "Attached GPUs                             : " +
      std::to_string(gpus.size()) + "\r\n";
  int bus = 1;
  for (const auto& gpu : gpus) {
    char id[64];
    // Bus numbers follow list order from 1 and print in hex, so the tenth GPU is 0A.
    std::snprintf(id, sizeof id, "GPU 00000000:%02X:00.0\r\n", bus++);
    inv.out += id;
    // Derives the other figures so that Reserved, Used and Free add up to Total. With a total of
    // 24564 and 240 reserved, Used is 241 and Free is 24564 - 480 - 1 = 24083. Without a total all
    // four lines read N/A.
    auto section = [&](const char* title, const char* key, double reserved) {
      inv.out += std::string("    ") + title + "\r\n";
      auto total = gpu_number(gpu, key);
      auto line = [&](const char* label, std::optional<double> v) {
        inv.out +=
            std::string("        ") + label + (v ? fixed(*v, 0) + " MiB" : std::string("N/A")) + "\r\n";
      };
      line("Total                             : ", total);
      line("Reserved                          : ", total ? std::optional<double>(reserved) : std::nullopt);
      line("Used                              : ",
           total ? std::optional<double>(reserved + 1) : std::nullopt);
      line("Free                              : ",
           total ? std::optional<double>(*total - 2 * reserved - 1) : std::nullopt);
    };
    section("FB Memory Usage", "fb_total_mib", 240);
    section("BAR1 Memory Usage", "bar1_total_mib", 0);
    inv.out += "\r\n";
  }
  return 0;
}

}  // namespace

int nvidia_smi(Invocation& inv) {
  std::string query;
  std::string format;
  bool report = false;
  std::string display;
  for (std::size_t i = 0; i < inv.args.size(); ++i) {
    const auto& a = inv.args[i];
    if (a == "-q" || a == "--query") report = true;
    // The value is looked up wherever -d appears, so -q and -d may come in either order. A
    // trailing -d without a value is ignored.
    if ((a == "-d" || a == "--display") && i + 1 < inv.args.size()) display = lower(inv.args[i + 1]);
  }
  // The report form wins over --query-gpu when both are given.
  if (report) {
    if (display != "memory") return unknown_command(inv);
    json state = gpu_state(inv.ctx);
    // A reference into the local state object, which therefore has to stay alive until
    // memory_report returns.
    const json& gpus = state["gpus"];
    if (!gpus.is_array() || gpus.empty()) {
      inv.out = "No devices were found\r\n";
      return 6;
    }
    return memory_report(inv, gpus);
  }
  for (const auto& a : inv.args) {
    // 12 and 9 are the lengths of the two option prefixes, and must change with them. If an option
    // is repeated, the last one counts.
    if (a.rfind("--query-gpu=", 0) == 0)
      query = a.substr(12);
    else if (a.rfind("--format=", 0) == 0)
      format = lower(a.substr(9));
  }
  if (query.empty()) return unknown_command(inv);
  bool nounits = false, noheader = false, csv = false;
  // The words may come in any order and unknown ones are ignored, but csv must be among them.
  for (const auto& f : split(format, ',')) {
    if (f == "csv")
      csv = true;
    else if (f == "nounits")
      nounits = true;
    else if (f == "noheader")
      noheader = true;
  }
  if (!csv) {
    inv.out = "\"--format\" requires a value: csv, noheader, nounits\r\n";
    return 2;
  }
  json state = gpu_state(inv.ctx);
  // value() throws on anything but a JSON object, so the state has to carry a driver object even
  // when it names no spelling.
  std::string spelling = state["driver"].value("reasons_spelling", std::string("event"));
  std::vector<Field> fields;
  for (auto name : split(query, ',')) {
    name = lower(name);
    auto f = field_for(name, spelling);
    if (!f) {
      inv.out = "Field \"" + name + "\" is not a valid field to query.\r\n\r\n";
      return 255;
    }
    fields.push_back(std::move(*f));
  }
  const json& gpus = state["gpus"];
  if (!gpus.is_array() || gpus.empty()) {
    inv.out = "No devices were found\r\n";
    return 6;
  }
  if (!noheader) {
    // The units in the header stay even with nounits, which affects the cells alone.
    for (std::size_t i = 0; i < fields.size(); ++i) inv.out += (i ? ", " : "") + fields[i].header;
    inv.out += "\r\n";
  }
  for (const auto& gpu : gpus) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto v = fields[i].cell(gpu, gpus.size());
      // The unit is added to real values alone: 212.5 W prints as "212.50 W", or "212.50" with
      // nounits, while a missing value is a plain "[N/A]" in both modes.
      std::string cell = v ? *v + (nounits ? "" : fields[i].unit) : "[N/A]";
      inv.out += (i ? ", " : "") + cell;
    }
    inv.out += "\r\n";
  }
  return 0;
}

}  // namespace tavrin::platform::sim::tools
