// Simulated nvapi64.dll: the driver's settings database reduced to what the
// driver-settings calls see of the global base profile. The store is machine
// state ("nvapi" in the GPU state: {"store": {"<id>": {"type", "value",
// "predefined"}}, "unresolved": [ids], "save_sticks"}), so every process on the
// sim sees one driver. A setting with a value holds it explicitly; one with
// only a predefined value reads as the driver's predefined value; one with
// neither (or no entry) answers -164. A session takes a copy of the store at
// DRS_LoadSettings and reaches the store only through DRS_SaveSettings (which,
// with "save_sticks" false, answers 0 and keeps nothing). Faults (a status per
// entry point) and the record of calls and sessions are this process's.
#include "nvapi_sim.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gpu_state.h"
#include "le_bytes.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;
namespace nc = nvapi_codes;

// The NVDRS_SETTING fields the model reads and writes.
constexpr std::size_t kIdOff = 4100;
constexpr std::size_t kTypeOff = 4104;
constexpr std::size_t kPredefinedFlagOff = 4112;
constexpr std::size_t kPredefinedValidOff = 4116;
constexpr std::size_t kPredefinedValueOff = 4120;
constexpr std::size_t kCurrentValueOff = 8220;
constexpr NvdrsProfile kBaseProfile = 0xBA5E0001;

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[off + i]) << (8 * i);
  return v;
}

struct NvapiFaults {
  std::mutex mu;
  std::map<std::string, NvapiStatus> statuses;
  gpu_control::NvapiCalls calls;
};

NvapiFaults& nvapi_faults() {
  static NvapiFaults* f = new NvapiFaults();
  return *f;
}

// Counts the call and answers its injected status (0 when none).
NvapiStatus enter(const char* entry) {
  NvapiFaults& f = nvapi_faults();
  std::lock_guard lock(f.mu);
  f.calls.by_entry[entry] += 1;
  auto it = f.statuses.find(entry);
  return it == f.statuses.end() ? nc::ok : it->second;
}

json nvapi_doc(const SimContext& ctx) {
  json g = gpu_state(ctx);
  auto it = g.find("nvapi");
  return it != g.end() && it->is_object() ? *it : json::object();
}

json store_of(const json& nvapi) {
  auto it = nvapi.find("store");
  return it != nvapi.end() && it->is_object() ? *it : json::object();
}

std::optional<std::uint32_t> u32_of(const json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

class SimNvapi final : public NvapiLibrary {
 public:
  SimNvapi(std::shared_ptr<SimContext> ctx, std::string path)
      : ctx_(std::move(ctx)), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  bool query_interface(std::uint32_t id) override {
    static const std::uint32_t known[] = {nc::id_initialize,
                                          nc::id_unload,
                                          nc::id_drs_create_session,
                                          nc::id_drs_load_settings,
                                          nc::id_drs_get_base_profile,
                                          nc::id_drs_get_setting,
                                          nc::id_drs_set_setting,
                                          nc::id_drs_save_settings,
                                          nc::id_drs_restore_profile_default_setting,
                                          nc::id_drs_destroy_session};
    {
      std::lock_guard lock(nvapi_faults().mu);
      nvapi_faults().calls.queried.push_back(id);
    }
    if (std::find(std::begin(known), std::end(known), id) == std::end(known)) return false;
    const json nvapi = nvapi_doc(*ctx_);
    for (const json& u : nvapi.value("unresolved", json::array()))
      if (u.is_number_unsigned() && u.get<std::uint64_t>() == id) return false;
    std::lock_guard lock(mu_);
    resolved_.push_back(id);
    return true;
  }

  NvapiStatus initialize() override {
    if (!resolved(nc::id_initialize)) return nc::error;
    return enter("Initialize");
  }

  NvapiStatus drs_create_session(NvdrsSession& session) override {
    if (!resolved(nc::id_drs_create_session)) return nc::error;
    if (NvapiStatus s = enter("DRS_CreateSession")) return s;
    std::lock_guard lock(mu_);
    session = next_session_++;
    sessions_[session] = Session{};
    std::lock_guard f(nvapi_faults().mu);
    gpu_control::NvapiCalls& c = nvapi_faults().calls;
    c.sessions_created += 1;
    c.open_sessions += 1;
    c.max_open_sessions = std::max(c.max_open_sessions, c.open_sessions);
    return nc::ok;
  }

  NvapiStatus drs_load_settings(NvdrsSession session) override {
    if (!resolved(nc::id_drs_load_settings)) return nc::error;
    if (NvapiStatus s = enter("DRS_LoadSettings")) return s;
    json store = store_of(nvapi_doc(*ctx_));
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return nc::error;
    it->second.loaded = true;
    it->second.store = std::move(store);
    return nc::ok;
  }

  NvapiStatus drs_get_base_profile(NvdrsSession session, NvdrsProfile& profile) override {
    if (!resolved(nc::id_drs_get_base_profile)) return nc::error;
    if (NvapiStatus s = enter("DRS_GetBaseProfile")) return s;
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.loaded) return nc::error;
    profile = kBaseProfile;
    return nc::ok;
  }

  NvapiStatus drs_get_setting(NvdrsSession session, NvdrsProfile profile, std::uint32_t setting_id,
                              std::vector<std::uint8_t>& record) override {
    if (!resolved(nc::id_drs_get_setting) || record.size() != nc::setting_bytes) return nc::error;
    if (NvapiStatus s = enter("DRS_GetSetting")) return s;
    if (get32(record, 0) != nc::setting_version) return nc::error;
    std::lock_guard lock(mu_);
    Session* s = usable(session, profile);
    if (!s) return nc::error;
    auto it = s->store.find(std::to_string(setting_id));
    if (it == s->store.end() || !it->is_object()) return nc::setting_not_found;
    const std::optional<std::uint32_t> value = u32_of(*it, "value");
    const std::optional<std::uint32_t> predefined = u32_of(*it, "predefined");
    if (!value && !predefined) return nc::setting_not_found;
    const std::uint32_t type = u32_of(*it, "type").value_or(0);
    std::fill(record.begin() + 4, record.end(), 0);
    put32(record, kIdOff, setting_id);
    put32(record, kTypeOff, type);
    put32(record, kPredefinedFlagOff, value ? 0u : 1u);
    put32(record, kPredefinedValidOff, predefined ? 1u : 0u);
    put32(record, kPredefinedValueOff, predefined.value_or(0));
    const std::uint32_t current = value ? *value : *predefined;
    if (type == 0) {
      put32(record, kCurrentValueOff, current);
    } else {
      // A setting of another type: its current value as the union's text
      // (UTF-16 digits), whose first four bytes are no DWORD of it.
      const std::string text = "v" + std::to_string(current);
      for (std::size_t i = 0; i < text.size(); ++i)
        put16(record, kCurrentValueOff + 2 * i, static_cast<std::uint16_t>(text[i]));
    }
    return nc::ok;
  }

  NvapiStatus drs_set_setting(NvdrsSession session, NvdrsProfile profile,
                              const std::vector<std::uint8_t>& record) override {
    if (!resolved(nc::id_drs_set_setting) || record.size() != nc::setting_bytes) return nc::error;
    if (NvapiStatus s = enter("DRS_SetSetting")) return s;
    if (get32(record, 0) != nc::setting_version) return nc::error;
    std::lock_guard lock(mu_);
    Session* s = usable(session, profile);
    if (!s) return nc::error;
    json& entry = s->store[std::to_string(get32(record, kIdOff))];
    if (!entry.is_object()) entry = json::object();
    entry["type"] = get32(record, kTypeOff);
    entry["value"] = get32(record, kCurrentValueOff);
    return nc::ok;
  }

  NvapiStatus drs_save_settings(NvdrsSession session) override {
    if (!resolved(nc::id_drs_save_settings)) return nc::error;
    if (NvapiStatus s = enter("DRS_SaveSettings")) return s;
    json store;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(session);
      if (it == sessions_.end() || !it->second.loaded) return nc::error;
      store = it->second.store;
    }
    if (!nvapi_doc(*ctx_).value("save_sticks", true)) return nc::ok;
    update_gpu_state(*ctx_, [&](json& doc) {
      if (!doc["nvapi"].is_object()) doc["nvapi"] = json::object();
      doc["nvapi"]["store"] = store;
    });
    return nc::ok;
  }

  NvapiStatus drs_restore_profile_default_setting(NvdrsSession session, NvdrsProfile profile,
                                                  std::uint32_t setting_id) override {
    if (!resolved(nc::id_drs_restore_profile_default_setting)) return nc::error;
    if (NvapiStatus s = enter("DRS_RestoreProfileDefaultSetting")) return s;
    std::lock_guard lock(mu_);
    Session* s = usable(session, profile);
    if (!s) return nc::error;
    auto it = s->store.find(std::to_string(setting_id));
    if (it == s->store.end() || !it->is_object()) return nc::ok;
    if (u32_of(*it, "predefined")) {
      it->erase("value");
    } else {
      s->store.erase(it);
    }
    return nc::ok;
  }

  NvapiStatus drs_destroy_session(NvdrsSession session) override {
    if (!resolved(nc::id_drs_destroy_session)) return nc::error;
    if (NvapiStatus s = enter("DRS_DestroySession")) return s;
    std::lock_guard lock(mu_);
    if (sessions_.erase(session) == 0) return nc::error;
    std::lock_guard f(nvapi_faults().mu);
    nvapi_faults().calls.sessions_destroyed += 1;
    nvapi_faults().calls.open_sessions -= 1;
    return nc::ok;
  }

 private:
  struct Session {
    bool loaded = false;
    json store = json::object();
  };

  bool resolved(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return std::find(resolved_.begin(), resolved_.end(), id) != resolved_.end();
  }

  // The loaded session of the base profile; the caller holds mu_.
  Session* usable(NvdrsSession session, NvdrsProfile profile) {
    auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.loaded || profile != kBaseProfile) return nullptr;
    return &it->second;
  }

  std::shared_ptr<SimContext> ctx_;
  std::string path_;
  std::mutex mu_;
  std::vector<std::uint32_t> resolved_;
  std::map<NvdrsSession, Session> sessions_;
  NvdrsSession next_session_ = 0x5E550001;
};

}  // namespace

std::shared_ptr<NvapiLibrary> make_sim_nvapi(std::shared_ptr<SimContext> ctx, std::string path) {
  {
    std::lock_guard lock(nvapi_faults().mu);
    nvapi_faults().calls.loads += 1;
  }
  return std::make_shared<SimNvapi>(std::move(ctx), std::move(path));
}

void note_nvapi_load_path(std::string path) {
  std::lock_guard lock(nvapi_faults().mu);
  nvapi_faults().calls.load_paths.push_back(std::move(path));
}

void reset_nvapi_faults() {
  std::lock_guard lock(nvapi_faults().mu);
  nvapi_faults().statuses.clear();
  nvapi_faults().calls = gpu_control::NvapiCalls{};
}

namespace gpu_control {

void fail_nvapi(std::string_view entry, std::int32_t status) {
  std::lock_guard lock(nvapi_faults().mu);
  if (status == 0) {
    nvapi_faults().statuses.erase(std::string(entry));
  } else {
    nvapi_faults().statuses[std::string(entry)] = status;
  }
}

NvapiCalls nvapi_calls() {
  std::lock_guard lock(nvapi_faults().mu);
  return nvapi_faults().calls;
}

}  // namespace gpu_control

}  // namespace tavrin::platform::sim
