// Simulated amdadlx64.dll: the AMD adapters as machine state ("adlx" in the GPU
// state: {"full_version": n or null (the version query fails), "adapters":
// [{name, vendor_id, device_id, revision_id, subsystem_id,
// subsystem_vendor_id, pnp_string, unique_id, anti_lag_supported, anti_lag,
// chill_supported, chill, chill_interface, frtc_supported, frtc, fps,
// fps_range: [min, max, step], frtc_on_turns_off: [feature names]}]}), the first
// listed being the one ADLX hands out first. Radeon Anti-Lag and Radeon Chill
// switch each other off; turning Frame Rate Target Control on turns off the
// features its adapter lists. Every read goes to the machine state, so an
// adapter changed between two sessions is what the next session sees. Faults
// (a result per method) and the record of held interfaces, initialisations
// and writes are this process's.
#include "adlx_sim.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gpu_state.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;
namespace ac = adlx_codes;

// Stands in for the AMD library by handing out numeric handles and answering calls on them from
// JSON. An ADLX call first goes through enter(), which counts it and may answer an injected
// result, then looks its handle up in one process-wide table that gives the object's kind and
// adapter position. Reads copy that adapter's JSON, while writes are recorded and then applied
// through update(). A session runs from initialize() through the list and services handles to the
// feature handles, which are given back with release() before terminate().
enum class Kind { system, list, gpu, services, anti_lag, chill, frtc };

// What a handle stands for. `adapter` is a position in the adapters array, not an identity, and
// has no meaning for system, list and services objects, which carry 0.
struct Object {
  Kind kind = Kind::system;
  std::size_t adapter = 0;
};

// One mutex guards every field. It is not recursive, so enter(), hand_out(), object() and
// note_write() must not be called while it is held.
struct AdlxFaults {
  std::mutex mu;
  std::map<std::string, AdlxResult> results;
  // A handle is valid exactly while it has an entry here; release, terminate and reset remove
  // entries.
  std::map<AdlxHandle, Object> live;
  // Only counts up, so a released handle does not come back as another object. It starts well away
  // from 0, the value the calls leave in a handle they could not give.
  AdlxHandle next = 0xAD170000;
  gpu_control::AdlxCalls calls;
};

// Allocated once and never deleted, so it stays usable while other statics are being destroyed at
// exit.
AdlxFaults& adlx_faults() {
  static AdlxFaults* f = new AdlxFaults();
  return *f;
}

// The key serves twice: as the adapter's JSON field ("chill", and "chill_supported" with a suffix)
// and as part of the method name for faults and counts ("chill.IsEnabled").
const char* feature_key(AdlxFeature f) {
  switch (f) {
    case AdlxFeature::anti_lag:
      return "anti_lag";
    case AdlxFeature::chill:
      return "chill";
    case AdlxFeature::frame_rate_target:
      return "frtc";
  }
  return "anti_lag";
}

Kind kind_of(AdlxFeature f) {
  return f == AdlxFeature::anti_lag ? Kind::anti_lag : f == AdlxFeature::chill ? Kind::chill : Kind::frtc;
}

const char* text_key(AdlxGpuText t) {
  switch (t) {
    case AdlxGpuText::name:
      return "name";
    case AdlxGpuText::vendor_id:
      return "vendor_id";
    case AdlxGpuText::device_id:
      return "device_id";
    case AdlxGpuText::revision_id:
      return "revision_id";
    case AdlxGpuText::subsystem_id:
      return "subsystem_id";
    case AdlxGpuText::subsystem_vendor_id:
      return "subsystem_vendor_id";
    case AdlxGpuText::pnp_string:
      return "pnp_string";
  }
  return "name";
}

// Counts the call and answers its injected result (0 when none).
AdlxResult enter(const std::string& method) {
  AdlxFaults& f = adlx_faults();
  std::lock_guard lock(f.mu);
  // Counted before the fault is looked up, so a call made to fail still shows in the figures.
  f.calls.by_method[method] += 1;
  auto it = f.results.find(method);
  return it == f.results.end() ? ac::ok : it->second;
}

class SimAdlx final : public AdlxLibrary {
 public:
  SimAdlx(std::shared_ptr<SimContext> ctx, std::string path) : ctx_(std::move(ctx)), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  AdlxResult initialize(std::uint64_t version, AdlxHandle& system) override {
    system = 0;
    if (AdlxResult r = enter("ADLXInitialize")) return r;
    // The version must match exactly. A refused call leaves `system` at 0 and does not raise
    // `initialised`.
    if (version != ac::init_version) return ac::invalid_args;
    std::lock_guard lock(adlx_faults().mu);
    adlx_faults().calls.initialised += 1;
    system = adlx_faults().next++;
    adlx_faults().live[system] = Object{Kind::system, 0};
    return ac::ok;
  }

  // An injected result for ADLXTerminate is counted but not answered; the only failure is a call
  // without a matching initialize.
  AdlxResult terminate() override {
    (void)enter("ADLXTerminate");
    std::lock_guard lock(adlx_faults().mu);
    if (adlx_faults().calls.initialised == 0) return ac::fail;
    adlx_faults().calls.initialised -= 1;
    // Only system objects go here. Lists, adapters and features the caller did not release stay in
    // the table, so adlx_calls() still reports them as held.
    for (auto it = adlx_faults().live.begin(); it != adlx_faults().live.end();)
      it = it->second.kind == Kind::system ? adlx_faults().live.erase(it) : std::next(it);
    return ac::ok;
  }

  AdlxResult query_full_version(std::uint64_t& version) override {
    if (AdlxResult r = enter("ADLXQueryFullVersion")) return r;
    json v = adlx()["full_version"];
    // A null, missing, negative or non-numeric version fails, and `version` keeps the caller's
    // value.
    if (!v.is_number_unsigned()) return ac::fail;
    version = v.get<std::uint64_t>();
    return ac::ok;
  }

  AdlxResult get_gpus(AdlxHandle system, AdlxHandle& list) override {
    list = 0;
    if (AdlxResult r = enter("GetGPUs")) return r;
    if (!is(system, Kind::system)) return ac::invalid_args;
    list = hand_out(Kind::list, 0);
    return ac::ok;
  }

  AdlxResult get_3d_settings_services(AdlxHandle system, AdlxHandle& services) override {
    services = 0;
    if (AdlxResult r = enter("Get3DSettingsServices")) return r;
    if (!is(system, Kind::system)) return ac::invalid_args;
    services = hand_out(Kind::services, 0);
    return ac::ok;
  }

  // A handle that is not a live list reads as empty. Empty, Begin and End have no result code, so
  // faults injected for them are counted only.
  bool list_empty(AdlxHandle list) override {
    (void)enter("Empty");
    return !is(list, Kind::list) || adapters().empty();
  }
  std::uint32_t list_begin(AdlxHandle) override {
    (void)enter("Begin");
    return 0;
  }
  // One past the last index: with two adapters it answers 2 and the valid indexes are 0 and 1. The
  // size is read anew on each call, not fixed when the list was handed out.
  std::uint32_t list_end(AdlxHandle list) override {
    (void)enter("End");
    return is(list, Kind::list) ? static_cast<std::uint32_t>(adapters().size()) : 0;
  }

  AdlxResult list_at(AdlxHandle list, std::uint32_t index, AdlxHandle& gpu) override {
    gpu = 0;
    if (AdlxResult r = enter("At_GPUList")) return r;
    if (!is(list, Kind::list) || index >= adapters().size()) return ac::invalid_args;
    gpu = hand_out(Kind::gpu, index);
    return ac::ok;
  }

  AdlxResult gpu_text(AdlxHandle gpu, AdlxGpuText which, std::optional<std::string>& text) override {
    text.reset();
    const std::string key = text_key(which);
    if (AdlxResult r = enter("GPU." + key)) return r;
    std::optional<Object> o = object(gpu, Kind::gpu);
    if (!o) return ac::invalid_args;
    json a = adapter(o->adapter);
    auto it = a.find(key);
    // A missing or non-text field still answers ok, with `text` left empty, so callers must check
    // both.
    if (it != a.end() && it->is_string()) text = it->get<std::string>();
    return ac::ok;
  }

  AdlxResult gpu_unique_id(AdlxHandle gpu, std::int32_t& id) override {
    if (AdlxResult r = enter("GPU.unique_id")) return r;
    std::optional<Object> o = object(gpu, Kind::gpu);
    if (!o) return ac::invalid_args;
    json a = adapter(o->adapter);
    id = a.value("unique_id", 0);
    return ac::ok;
  }

  AdlxResult get_feature(AdlxHandle services, AdlxFeature feature, AdlxHandle gpu, AdlxHandle& out) override {
    out = 0;
    const std::string key = feature_key(feature);
    if (AdlxResult r = enter(std::string("Get.") + key)) return r;
    std::optional<Object> g = object(gpu, Kind::gpu);
    if (!is(services, Kind::services) || !g) return ac::invalid_args;
    // Models an adapter whose Chill interface cannot be obtained at all, unlike "chill_supported"
    // false, where a handle is given and IsSupported answers false. A missing key counts as
    // present.
    if (feature == AdlxFeature::chill && !adapter(g->adapter).value("chill_interface", true))
      return ac::not_supported;
    // The feature handle takes over the adapter position, so it keeps working after the adapter's
    // own handle is released.
    out = hand_out(kind_of(feature), g->adapter);
    if (feature == AdlxFeature::frame_rate_target) {
      std::lock_guard lock(adlx_faults().mu);
      adlx_faults().calls.frtc_opened += 1;
    }
    return ac::ok;
  }

  AdlxResult is_supported(AdlxFeature feature, AdlxHandle handle, bool& value) override {
    const std::string key = feature_key(feature);
    if (AdlxResult r = enter(key + ".IsSupported")) return r;
    std::optional<Object> o = object(handle, kind_of(feature));
    if (!o) return ac::invalid_args;
    value = adapter(o->adapter).value(key + "_supported", false);
    return ac::ok;
  }

  AdlxResult is_enabled(AdlxFeature feature, AdlxHandle handle, bool& value) override {
    const std::string key = feature_key(feature);
    if (AdlxResult r = enter(key + ".IsEnabled")) return r;
    std::optional<Object> o = object(handle, kind_of(feature));
    if (!o) return ac::invalid_args;
    value = adapter(o->adapter).value(key, false);
    return ac::ok;
  }

  AdlxResult set_enabled(AdlxFeature feature, AdlxHandle handle, bool enable) override {
    const std::string key = feature_key(feature);
    if (AdlxResult r = enter(key + ".SetEnabled")) return r;
    std::optional<Object> o = object(handle, kind_of(feature));
    if (!o) return ac::invalid_args;
    // Checked before anything is recorded, so a refused switch leaves neither a write nor a state
    // change.
    if (!adapter(o->adapter).value(key + "_supported", false)) return ac::not_supported;
    // Only the requested switch is recorded. Turning Chill on while Anti-Lag is on logs "chill=1"
    // alone, although the update also sets anti_lag to false.
    note_write(key + "=" + (enable ? "1" : "0"));
    update(
        [&](json& a) {
          a[key] = enable;
          // Turning a feature off touches nothing else; those it switched off earlier do not come
          // back.
          if (!enable) return;
          if (feature == AdlxFeature::anti_lag) a["chill"] = false;
          if (feature == AdlxFeature::chill) a["anti_lag"] = false;
          if (feature == AdlxFeature::frame_rate_target && a["frtc_on_turns_off"].is_array())
            for (const json& off : a["frtc_on_turns_off"])
              if (off.is_string()) a[off.get<std::string>()] = false;
        },
        o->adapter);
    return ac::ok;
  }

  AdlxResult frtc_get_fps_range(AdlxHandle frtc, AdlxIntRange& range) override {
    if (AdlxResult r = enter("frtc.GetFPSRange")) return r;
    std::optional<Object> o = object(frtc, Kind::frtc);
    if (!o) return ac::invalid_args;
    json r = adapter(o->adapter)["fps_range"];
    // Exactly three entries are needed, in the order minimum, maximum, step; [30, 240, 1] gives 30
    // to 240 in steps of 1.
    if (!r.is_array() || r.size() != 3) return ac::fail;
    range = AdlxIntRange{r[0].get<std::int32_t>(), r[1].get<std::int32_t>(), r[2].get<std::int32_t>()};
    return ac::ok;
  }

  AdlxResult frtc_get_fps(AdlxHandle frtc, std::int32_t& fps) override {
    if (AdlxResult r = enter("frtc.GetFPS")) return r;
    std::optional<Object> o = object(frtc, Kind::frtc);
    if (!o) return ac::invalid_args;
    fps = adapter(o->adapter).value("fps", 0);
    return ac::ok;
  }

  AdlxResult frtc_set_fps(AdlxHandle frtc, std::int32_t fps) override {
    if (AdlxResult r = enter("frtc.SetFPS")) return r;
    std::optional<Object> o = object(frtc, Kind::frtc);
    if (!o) return ac::invalid_args;
    // The value is not compared with fps_range, so the record and the state show exactly what the
    // caller passed.
    note_write("fps=" + std::to_string(fps));
    update([&](json& a) { a["fps"] = fps; }, o->adapter);
    return ac::ok;
  }

  void release(AdlxHandle handle) override {
    (void)enter("Release");
    std::lock_guard lock(adlx_faults().mu);
    auto it = adlx_faults().live.find(handle);
    // System handles are left alone because they end with terminate(); an unknown or already
    // released handle is ignored.
    if (it != adlx_faults().live.end() && it->second.kind != Kind::system) adlx_faults().live.erase(it);
  }

 private:
  // Answers a copy that is always an object, so callers may index it without a type check, and a
  // key that indexing adds does not reach the machine state.
  json adlx() const {
    json a = gpu_state(*ctx_)["adlx"];
    return a.is_object() ? a : json::object();
  }
  json adapters() const {
    json list = adlx()["adapters"];
    return list.is_array() ? list : json::array();
  }
  // An adapter that has gone from the state reads as an empty object: its handles still answer,
  // with unsupported features, no texts and 0 for numbers.
  json adapter(std::size_t index) const {
    json list = adapters();
    return index < list.size() && list[index].is_object() ? list[index] : json::object();
  }
  // Changes the stored document itself, unlike the copies above. When the position no longer
  // exists, `fn` is not run.
  void update(const std::function<void(json&)>& fn, std::size_t index) {
    update_gpu_state(*ctx_, [&](json& doc) {
      json& list = doc["adlx"]["adapters"];
      if (list.is_array() && index < list.size()) fn(list[index]);
    });
  }
  static void note_write(const std::string& what) {
    std::lock_guard lock(adlx_faults().mu);
    adlx_faults().calls.writes.push_back(what);
  }
  static AdlxHandle hand_out(Kind kind, std::size_t adapter) {
    std::lock_guard lock(adlx_faults().mu);
    AdlxHandle h = adlx_faults().next++;
    adlx_faults().live[h] = Object{kind, adapter};
    return h;
  }
  // Answers a copy, so the caller can use it after the lock is gone. A live handle of another kind
  // is refused too, so an adapter handle passed as a feature gives invalid_args.
  static std::optional<Object> object(AdlxHandle h, Kind kind) {
    std::lock_guard lock(adlx_faults().mu);
    auto it = adlx_faults().live.find(h);
    if (it == adlx_faults().live.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
  }
  static bool is(AdlxHandle h, Kind kind) { return object(h, kind).has_value(); }

  std::shared_ptr<SimContext> ctx_;
  std::string path_;
};

}  // namespace

std::shared_ptr<AdlxLibrary> make_sim_adlx(std::shared_ptr<SimContext> ctx, std::string path) {
  {
    std::lock_guard lock(adlx_faults().mu);
    adlx_faults().calls.loads += 1;
  }
  return std::make_shared<SimAdlx>(std::move(ctx), std::move(path));
}

void note_adlx_load_path(std::string path) {
  std::lock_guard lock(adlx_faults().mu);
  adlx_faults().calls.load_paths.push_back(std::move(path));
}

// `next` is deliberately not among the fields reset here: handles from before the reset stay
// unknown instead of matching new objects.
void reset_adlx_faults() {
  std::lock_guard lock(adlx_faults().mu);
  adlx_faults().results.clear();
  adlx_faults().live.clear();
  adlx_faults().calls = gpu_control::AdlxCalls{};
}

namespace gpu_control {

// `method` must be spelled as enter() receives it, such as "GetGPUs", "GPU.device_id", "Get.frtc"
// or "frtc.SetFPS". The result applies to every later call until it is set to 0 or reset.
void fail_adlx(std::string_view method, std::int32_t result) {
  std::lock_guard lock(adlx_faults().mu);
  if (result == 0)
    adlx_faults().results.erase(std::string(method));
  else
    adlx_faults().results[std::string(method)] = result;
}

AdlxCalls adlx_calls() {
  std::lock_guard lock(adlx_faults().mu);
  AdlxCalls out = adlx_faults().calls;
  // Worked out from the live table at each call rather than kept as a counter. A live list,
  // services object and one adapter give 3; the system object is not counted.
  out.held = 0;
  for (const auto& [h, o] : adlx_faults().live)
    if (o.kind != Kind::system) out.held += 1;
  return out;
}

}  // namespace gpu_control

}  // namespace tavrin::platform::sim
