// Simulated GPU vendor libraries: nvml.dll over the sim's NVIDIA GPUs (the same
// state the nvidia-smi stand-in prints) and nvapi64.dll over the driver's
// settings store (nvapi_sim.cpp), each loadable exactly when its file exists
// on the sim's drive. Values the driver cannot report answer
// NVML_ERROR_NOT_SUPPORTED; tests inject a status per export or a call that
// blocks until released, through gpu_control.
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "adlx_sim.h"
#include "drive_map.h"
#include "gpu_state.h"
#include "nvapi_sim.h"
#include "sim_context.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

// This process's NVML faults and call record, shared by every loaded copy.
struct Faults {
  // Guards the other members; cv waits on it too.
  std::mutex mu;
  std::condition_variable cv;
  // Injected statuses by export name; an export without an entry answers success.
  std::map<std::string, NvmlReturn> statuses;
  std::set<std::string> hanging;
  // Goes up at each release, so a blocked call can tell that a release came after it began to
  // wait.
  std::uint64_t release_generation = 0;
  // Calls waiting in enter() at this moment.
  int blocked = 0;
  gpu_control::Calls calls;
};

Faults& gpu_faults() {
  static Faults* f = new Faults();  // a hung call may outlive static destruction
  return *f;
}

// Counts the call, blocks while its export hangs, and answers an injected
// status (0 when none).
NvmlReturn enter(const char* name) {
  // Returns with the lock dropped again, so callers may take f.mu afterwards. The name must be
  // spelt exactly as the tests pass it to fail() and hang().
  Faults& f = gpu_faults();
  std::unique_lock lock(f.mu);
  // Counted before the wait, so a call that hangs already shows in the record.
  f.calls.by_export[name] += 1;
  if (f.hanging.count(name)) {
    // Waiting on the generation, not on the hanging set, frees this call even if its export is
    // hung again before the thread wakes: it noted 3, release() made it 4, and 4 differs from 3
    // whatever the set holds.
    std::uint64_t gen = f.release_generation;
    f.blocked += 1;
    f.cv.notify_all();
    f.cv.wait(lock, [&] { return f.release_generation != gen; });
    f.blocked -= 1;
  }
  // Looked up after the wait, so a status set while the call was blocked is the one it answers.
  auto it = f.statuses.find(name);
  return it == f.statuses.end() ? nvml_codes::success : it->second;
}

class SimGpuVendor;

// One loaded copy of the NVML model. Calls pass through enter() first, where faults are injected,
// then check the init count, then read the GPU document afresh, so a change made by set_gpus shows
// at the next call. Output arguments are written only on success.
class SimNvml final : public NvmlLibrary {
 public:
  SimNvml(std::shared_ptr<SimContext> ctx, std::string path, bool event, bool throttle)
      : ctx_(std::move(ctx)), path_(std::move(path)), event_(event), throttle_(throttle) {}

  const std::string& path() const override { return path_; }
  // Both flags are fixed when the library is loaded; a later set_driver affects only later loads.
  bool has_clocks_event_reasons() const override { return event_; }
  bool has_clocks_throttle_reasons() const override { return throttle_; }

  // The count is kept twice: inits_ for this copy and calls.initialised for the process. The locks
  // are taken in the order mu_, then the faults' mu; shutdown() does the same, and a reverse order
  // elsewhere could deadlock.
  NvmlReturn init_v2() override {
    if (NvmlReturn s = enter("nvmlInit_v2")) return s;
    std::lock_guard lock(mu_);
    inits_ += 1;
    std::lock_guard f(gpu_faults().mu);
    gpu_faults().calls.initialised += 1;
    return nvml_codes::success;
  }

  NvmlReturn shutdown() override {
    if (NvmlReturn s = enter("nvmlShutdown")) return s;
    std::lock_guard lock(mu_);
    // Inits are counted, so two need two shutdowns; one more than that answers uninitialized and
    // leaves both counts alone. An injected failure above leaves them alone too.
    if (inits_ == 0) return nvml_codes::uninitialized;
    inits_ -= 1;
    std::lock_guard f(gpu_faults().mu);
    gpu_faults().calls.initialised -= 1;
    return nvml_codes::success;
  }

  NvmlReturn device_get_count_v2(std::uint32_t& count) override {
    if (NvmlReturn s = enter("nvmlDeviceGetCount_v2")) return s;
    if (!initialised()) return nvml_codes::uninitialized;
    count = static_cast<std::uint32_t>(gpus().size());
    return nvml_codes::success;
  }

  NvmlReturn device_get_handle_by_index_v2(std::uint32_t index, NvmlDevice& device) override {
    if (NvmlReturn s = enter("nvmlDeviceGetHandleByIndex_v2")) return s;
    if (!initialised()) return nvml_codes::uninitialized;
    // Indexes run from 0 to the count less one, so with two GPUs index 2 is refused.
    if (index >= gpus().size()) return nvml_codes::invalid_argument;
    // The handle carries the index: the second GPU gets kDeviceBase + 1, and gpu_of() subtracts
    // the base again.
    device = kDeviceBase + index;
    return nvml_codes::success;
  }

  NvmlReturn device_get_clock_info(NvmlDevice device, std::uint32_t type, std::uint32_t& mhz) override {
    if (NvmlReturn s = enter("nvmlDeviceGetClockInfo")) return s;
    // Decided before the device is looked at, so another clock type answers not_supported even for
    // a bad handle or before init.
    if (type != nvml_codes::clock_sm) return nvml_codes::not_supported;
    return value(device, "clock_mhz", 1.0, mhz);
  }

  NvmlReturn device_get_max_clock_info(NvmlDevice device, std::uint32_t type, std::uint32_t& mhz) override {
    if (NvmlReturn s = enter("nvmlDeviceGetMaxClockInfo")) return s;
    if (type != nvml_codes::clock_sm) return nvml_codes::not_supported;
    return value(device, "clock_max_mhz", 1.0, mhz);
  }

  NvmlReturn device_get_power_usage(NvmlDevice device, std::uint32_t& milliwatts) override {
    if (NvmlReturn s = enter("nvmlDeviceGetPowerUsage")) return s;
    // The document holds watts and the caller wants milliwatts: 215.5 becomes 215500.
    return value(device, "power_w", 1000.0, milliwatts);
  }

  NvmlReturn device_get_power_management_limit(NvmlDevice device, std::uint32_t& milliwatts) override {
    if (NvmlReturn s = enter("nvmlDeviceGetPowerManagementLimit")) return s;
    return value(device, "power_limit_w", 1000.0, milliwatts);
  }

  NvmlReturn device_get_temperature(NvmlDevice device, std::uint32_t sensor,
                                    std::uint32_t& celsius) override {
    if (NvmlReturn s = enter("nvmlDeviceGetTemperature")) return s;
    // An unknown sensor is an invalid argument here, while an unknown clock type above is
    // not_supported.
    if (sensor != nvml_codes::temperature_gpu) return nvml_codes::invalid_argument;
    return value(device, "temp_c", 1.0, celsius);
  }

  NvmlReturn device_get_current_clocks_event_reasons(NvmlDevice device, std::uint64_t& mask) override {
    // Tested before enter(), so a driver without this export neither counts the call nor lets it
    // hang or take an injected status.
    if (!event_) return nvml_codes::not_supported;
    if (NvmlReturn s = enter("nvmlDeviceGetCurrentClocksEventReasons")) return s;
    return reasons(device, mask);
  }

  NvmlReturn device_get_current_clocks_throttle_reasons(NvmlDevice device, std::uint64_t& mask) override {
    if (!throttle_) return nvml_codes::not_supported;
    if (NvmlReturn s = enter("nvmlDeviceGetCurrentClocksThrottleReasons")) return s;
    return reasons(device, mask);
  }

 private:
  static constexpr NvmlDevice kDeviceBase = 0x4e560000;

  // Takes mu_, which is not recursive, so it must not be called with mu_ held.
  bool initialised() {
    std::lock_guard lock(mu_);
    return inits_ > 0;
  }

  // A copy read from the state on each call. Anything but an array counts as no GPUs.
  json gpus() const {
    json g = gpu_state(*ctx_)["gpus"];
    return g.is_array() ? g : json::array();
  }

  // The device's record, or null for a device handle NVML never gave out.
  json gpu_of(NvmlDevice device) {
    // Null is also the answer before init, so callers ask initialised() again to tell the two
    // cases apart. The lower bound keeps the subtraction below from going under zero.
    if (!initialised() || device < kDeviceBase) return nullptr;
    json g = gpus();
    std::size_t index = device - kDeviceBase;
    return index < g.size() ? g[index] : json(nullptr);
  }

  // Shared by the numeric queries. Checks run from the widest to the narrowest: library not
  // initialised, handle unknown, then value absent.
  NvmlReturn value(NvmlDevice device, const char* key, double scale, std::uint32_t& out) {
    json gpu = gpu_of(device);
    if (gpu.is_null()) return initialised() ? nvml_codes::invalid_argument : nvml_codes::uninitialized;
    auto it = gpu.find(key);
    // A null value, which gpu_json writes for an empty optional, is not a number and so ends here
    // as not_supported.
    if (it == gpu.end() || !it->is_number()) return nvml_codes::not_supported;
    // Rounds to the nearest whole unit instead of cutting off: 70.6 at scale 1 gives 71.
    out = static_cast<std::uint32_t>(std::llround(it->get<double>() * scale));
    return nvml_codes::success;
  }

  NvmlReturn reasons(NvmlDevice device, std::uint64_t& mask) {
    json gpu = gpu_of(device);
    if (gpu.is_null()) return initialised() ? nvml_codes::invalid_argument : nvml_codes::uninitialized;
    auto it = gpu.find("reasons");
    // Stricter than value(): the mask is a set of bits, so a negative or fractional number counts
    // as not reported.
    if (it == gpu.end() || !it->is_number_unsigned()) return nvml_codes::not_supported;
    mask = it->get<std::uint64_t>();
    return nvml_codes::success;
  }

  // Shared ownership, so a loaded library keeps the context alive even after the vendor that made
  // it is gone.
  std::shared_ptr<SimContext> ctx_;
  std::string path_;
  bool event_;
  bool throttle_;
  // Guards inits_ alone.
  std::mutex mu_;
  int inits_ = 0;
};

// Loads the three vendor libraries the same way: note the path asked for, check it with
// find_module(), then build a model that shares this context.
class SimGpuVendor final : public GpuVendor {
 public:
  explicit SimGpuVendor(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  Result<std::shared_ptr<NvmlLibrary>> load_nvml(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<NvmlLibrary>>;
    {
      // Recorded before the path is checked, so refused loads appear in load_paths as well, while
      // loads below counts only those that succeeded. The two lists grow together, one flag entry
      // per path.
      std::lock_guard lock(gpu_faults().mu);
      gpu_faults().calls.load_paths.emplace_back(absolute_path);
      gpu_faults().calls.load_flags.push_back(nvml_codes::load_library_search_system32);
    }
    std::string normalized;
    if (WinError e = find_module(absolute_path, "nvml.dll", normalized)) return R::failure(e);
    json driver = gpu_state(*ctx_)["driver"];
    // A driver object that lacks these keys offers both exports.
    bool event = driver.value("nvml_event_reasons", true);
    bool throttle = driver.value("nvml_throttle_reasons", true);
    {
      std::lock_guard lock(gpu_faults().mu);
      gpu_faults().calls.loads += 1;
    }
    return R::success(std::make_shared<SimNvml>(ctx_, normalized, event, throttle));
  }

  Result<std::shared_ptr<NvapiLibrary>> load_nvapi(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<NvapiLibrary>>;
    // Noted first, so a load that find_module() then refuses is still on record.
    note_nvapi_load_path(std::string(absolute_path));
    std::string normalized;
    if (WinError e = find_module(absolute_path, "nvapi64.dll", normalized)) return R::failure(e);
    return R::success(make_sim_nvapi(ctx_, normalized));
  }

  Result<std::shared_ptr<AdlxLibrary>> load_adlx(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<AdlxLibrary>>;
    note_adlx_load_path(std::string(absolute_path));
    std::string normalized;
    if (WinError e = find_module(absolute_path, "amdadlx64.dll", normalized)) return R::failure(e);
    return R::success(make_sim_adlx(ctx_, normalized));
  }

  const SimContext& ctx() const { return *ctx_; }

 private:
  // The module file a load names, normalised: 87 for a path that is not
  // absolute, 126 when no file is there, 127 for a module other than
  // `module_name` (only the vendors' own are modelled; another lacks their
  // exports).
  WinError find_module(std::string_view absolute_path, std::string_view module_name,
                       std::string& normalized) {
    // The order of the checks decides the error: a missing file of another name answers
    // mod_not_found, and only a file that exists under the wrong name answers proc_not_found.
    if (!winpath::is_drive_absolute(absolute_path)) return err::invalid_parameter;
    normalized = winpath::normalize(absolute_path);
    const std::string host = host_path(*ctx_, normalized);
    struct stat st {};
    // A directory of that name does not count as a module.
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err::mod_not_found;
    // The name is compared without regard to case, so NVML.DLL matches nvml.dll.
    if (!winpath::iequals(winpath::filename(normalized), module_name)) return err::proc_not_found;
    return err::success;
  }

  std::shared_ptr<SimContext> ctx_;
};

// The context behind the gpu_control functions. They act on whichever vendor is installed, so the
// sim's must be installed first; with another one the process stops here instead of changing the
// wrong state.
const SimContext& installed_ctx() {
  auto* v = dynamic_cast<SimGpuVendor*>(&platform::gpu_vendor());
  if (!v) {
    std::fprintf(stderr, "gpu_control: the installed platform's GpuVendor is not the sim's\n");
    std::abort();
  }
  return v->ctx();
}

// The record form of a GPU, read back by gpus(). An empty optional becomes an explicit null,
// keeping the key in the document while marking the value as one the driver cannot report.
json gpu_json(const gpu_control::Gpu& g) {
  auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
  return {{"name", g.name},
          {"clock_mhz", opt(g.clock_mhz)},
          {"clock_max_mhz", opt(g.clock_max_mhz)},
          {"power_w", opt(g.power_w)},
          {"power_limit_w", opt(g.power_limit_w)},
          {"temp_c", opt(g.temp_c)},
          {"reasons", opt(g.reasons)},
          {"fb_total_mib", opt(g.fb_total_mib)},
          {"bar1_total_mib", opt(g.bar1_total_mib)},
          {"driver_version", g.driver_version}};
}

}  // namespace

std::unique_ptr<platform::GpuVendor> make_gpu_vendor(std::shared_ptr<SimContext> ctx) {
  // A new machine starts without the faults and counts of the last one; a
  // call still blocked in an old hang is let go.
  {
    Faults& f = gpu_faults();
    std::lock_guard lock(f.mu);
    f.statuses.clear();
    f.hanging.clear();
    // The blocked count is not reset here: each waiting call takes itself off when it wakes, and
    // zeroing it first would drive it negative.
    f.release_generation += 1;
    f.cv.notify_all();
    f.calls = gpu_control::Calls{};
  }
  reset_nvapi_faults();
  reset_adlx_faults();
  return std::make_unique<SimGpuVendor>(std::move(ctx));
}

namespace gpu_control {

// Replaces the whole list. The order matters, since a GPU's place in it is its NVML index.
void set_gpus(const std::vector<Gpu>& gpus) {
  json list = json::array();
  for (const auto& g : gpus) list.push_back(gpu_json(g));
  update_gpu_state(installed_ctx(), [&](json& doc) { doc["gpus"] = list; });
}

// The driver object is replaced whole, so keys other than these three do not survive.
void set_driver(const Driver& d) {
  update_gpu_state(installed_ctx(), [&](json& doc) {
    doc["driver"] = {{"reasons_spelling", d.reasons_spelling},
                     {"nvml_event_reasons", d.nvml_event_reasons},
                     {"nvml_throttle_reasons", d.nvml_throttle_reasons}};
  });
}

// Reads the list back leniently for numbers: an absent, null or non-numeric value becomes an empty
// optional.
std::vector<Gpu> gpus() {
  std::vector<Gpu> out;
  json list = gpu_state(installed_ctx())["gpus"];
  if (!list.is_array()) return out;
  auto num = [](const json& g, const char* k) -> std::optional<double> {
    auto it = g.find(k);
    return it != g.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
  };
  for (const auto& g : list) {
    Gpu x;
    x.name = g.value("name", std::string());
    x.clock_mhz = num(g, "clock_mhz");
    x.clock_max_mhz = num(g, "clock_max_mhz");
    x.power_w = num(g, "power_w");
    x.power_limit_w = num(g, "power_limit_w");
    x.temp_c = num(g, "temp_c");
    x.fb_total_mib = num(g, "fb_total_mib");
    x.bar1_total_mib = num(g, "bar1_total_mib");
    x.driver_version = g.value("driver_version", std::string());
    auto r = g.find("reasons");
    // The same unsigned test as SimNvml::reasons(), so both agree on when a mask is reported.
    x.reasons = r != g.end() && r->is_number_unsigned()
                    ? std::optional<std::uint64_t>(r->get<std::uint64_t>())
                    : std::nullopt;
    out.push_back(std::move(x));
  }
  return out;
}

// The status stays in force for each later call of the export until it is set to 0 here or a new
// vendor is made.
void fail(std::string_view export_name, std::uint32_t status) {
  std::lock_guard lock(gpu_faults().mu);
  if (status == 0) {
    gpu_faults().statuses.erase(std::string(export_name));
  } else {
    gpu_faults().statuses[std::string(export_name)] = status;
  }
}

// Affects calls that enter from now on; one already past enter() runs to its end.
void hang(std::string_view export_name) {
  std::lock_guard lock(gpu_faults().mu);
  gpu_faults().hanging.insert(std::string(export_name));
}

// Frees the calls waiting on any export, not just one.
void release() {
  Faults& f = gpu_faults();
  std::lock_guard lock(f.mu);
  f.hanging.clear();
  // The waiting calls test this number, so a notify without the increment would put them back to
  // sleep.
  f.release_generation += 1;
  f.cv.notify_all();
}

// May stay above zero for a moment after release(), since each call lowers it only once its thread
// has woken and has the lock.
int hung_calls() {
  std::lock_guard lock(gpu_faults().mu);
  return gpu_faults().blocked;
}

// A copy taken under the lock, so later calls do not change what the caller holds.
Calls calls() {
  std::lock_guard lock(gpu_faults().mu);
  return gpu_faults().calls;
}

// Settings are kept under nvapi.store by their id in decimal text, so id 10 has the key "10". An
// empty setting removes the entry.
void set_drs_setting(std::uint32_t setting_id, const std::optional<DrsSetting>& setting) {
  update_gpu_state(installed_ctx(), [&](json& doc) {
    // Indexing an absent key inserts null, which this test then turns into an object; the other
    // keys under nvapi are kept.
    if (!doc["nvapi"].is_object()) doc["nvapi"] = json::object();
    json& store = doc["nvapi"]["store"];
    if (!store.is_object()) store = json::object();
    const std::string key = std::to_string(setting_id);
    if (!setting) {
      store.erase(key);
      return;
    }
    // Built anew and not merged, so a value or predefined left out this time also drops the one
    // stored before.
    json entry = {{"type", setting->type}};
    if (setting->value) entry["value"] = *setting->value;
    if (setting->predefined) entry["predefined"] = *setting->predefined;
    store[key] = std::move(entry);
  });
}

std::optional<DrsSetting> drs_setting(std::uint32_t setting_id) {
  // A local copy, so the null that indexing an absent "store" inserts below never reaches the
  // state.
  json nvapi = gpu_state(installed_ctx())["nvapi"];
  if (!nvapi.is_object() || !nvapi["store"].is_object()) return std::nullopt;
  auto it = nvapi["store"].find(std::to_string(setting_id));
  if (it == nvapi["store"].end() || !it->is_object()) return std::nullopt;
  auto u32 = [&](const char* k) -> std::optional<std::uint32_t> {
    auto v = it->find(k);
    return v != it->end() && v->is_number_unsigned() ? std::optional<std::uint32_t>(v->get<std::uint32_t>())
                                                     : std::nullopt;
  };
  // A stored entry without a usable type reads as type 0; the other two stay empty, unlike a value
  // of 0.
  return DrsSetting{u32("type").value_or(0), u32("value"), u32("predefined")};
}

// Replaces the earlier list of ids; an empty one clears it. The settings store beside it is kept.
void set_nvapi_unresolved(const std::vector<std::uint32_t>& ids) {
  update_gpu_state(installed_ctx(), [&](json& doc) {
    if (!doc["nvapi"].is_object()) doc["nvapi"] = json::object();
    doc["nvapi"]["unresolved"] = ids;
  });
}

void set_drs_save_sticks(bool sticks) {
  update_gpu_state(installed_ctx(), [&](json& doc) {
    if (!doc["nvapi"].is_object()) doc["nvapi"] = json::object();
    doc["nvapi"]["save_sticks"] = sticks;
  });
}

// Absent texts are stored as null, and the frame rate limits as one array in the order min, max,
// step, which amd_adapters() relies on.
void set_amd_adapters(const std::vector<AmdAdapter>& adapters) {
  auto opt = [](const std::optional<std::string>& v) -> json { return v ? json(*v) : json(nullptr); };
  json list = json::array();
  for (const AmdAdapter& a : adapters)
    list.push_back({{"name", opt(a.name)},
                    {"vendor_id", opt(a.vendor_id)},
                    {"device_id", opt(a.device_id)},
                    {"revision_id", opt(a.revision_id)},
                    {"subsystem_id", opt(a.subsystem_id)},
                    {"subsystem_vendor_id", opt(a.subsystem_vendor_id)},
                    {"pnp_string", opt(a.pnp_string)},
                    {"unique_id", a.unique_id},
                    {"anti_lag_supported", a.anti_lag_supported},
                    {"anti_lag", a.anti_lag},
                    {"chill_supported", a.chill_supported},
                    {"chill", a.chill},
                    {"chill_interface", a.chill_interface},
                    {"frtc_supported", a.frtc_supported},
                    {"frtc", a.frtc},
                    {"fps", a.fps},
                    {"fps_range", {a.fps_min, a.fps_max, a.fps_step}},
                    {"frtc_on_turns_off", a.frtc_on_turns_off}});
  update_gpu_state(installed_ctx(), [&](json& doc) {
    if (!doc["adlx"].is_object()) doc["adlx"] = json::object();
    // Only the adapter list is replaced; a version set by set_adlx_version stays.
    doc["adlx"]["adapters"] = list;
  });
}

// The reverse of set_amd_adapters. A flag missing from a record reads as false, except
// chill_interface, which reads as true.
std::vector<AmdAdapter> amd_adapters() {
  std::vector<AmdAdapter> out;
  json adlx = gpu_state(installed_ctx())["adlx"];
  if (!adlx.is_object() || !adlx["adapters"].is_array()) return out;
  auto text = [](const json& a, const char* k) -> std::optional<std::string> {
    auto it = a.find(k);
    return it != a.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                            : std::nullopt;
  };
  for (const json& a : adlx["adapters"]) {
    AmdAdapter x;
    x.name = text(a, "name");
    x.vendor_id = text(a, "vendor_id");
    x.device_id = text(a, "device_id");
    x.revision_id = text(a, "revision_id");
    x.subsystem_id = text(a, "subsystem_id");
    x.subsystem_vendor_id = text(a, "subsystem_vendor_id");
    x.pnp_string = text(a, "pnp_string");
    x.unique_id = a.value("unique_id", 0);
    x.anti_lag_supported = a.value("anti_lag_supported", false);
    x.anti_lag = a.value("anti_lag", false);
    x.chill_supported = a.value("chill_supported", false);
    x.chill = a.value("chill", false);
    x.chill_interface = a.value("chill_interface", true);
    x.frtc_supported = a.value("frtc_supported", false);
    x.frtc = a.value("frtc", false);
    x.fps = a.value("fps", 0);
    json r = a.value("fps_range", json::array());
    // Taken only as a full triple; otherwise the three fields keep the defaults of AmdAdapter.
    if (r.is_array() && r.size() == 3) {
      x.fps_min = r[0].get<std::int32_t>();
      x.fps_max = r[1].get<std::int32_t>();
      x.fps_step = r[2].get<std::int32_t>();
    }
    x.frtc_on_turns_off = a.value("frtc_on_turns_off", std::vector<std::string>{});
    out.push_back(std::move(x));
  }
  return out;
}

void set_adlx_version(std::optional<std::uint64_t> full_version) {
  update_gpu_state(installed_ctx(), [&](json& doc) {
    if (!doc["adlx"].is_object()) doc["adlx"] = json::object();
    // nullopt is written as an explicit null, so the key is present either way.
    doc["adlx"]["full_version"] = full_version ? json(*full_version) : json(nullptr);
  });
}

}  // namespace gpu_control

}  // namespace tavrin::platform::sim
