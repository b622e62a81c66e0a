// The journal's owned resources for registry values and services: how each is
// read, captured and written back, kept apart from the journal's own records.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/change_journal.h"
#include "core/file_commit.h"
#include "core/json_text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::change_journal {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

// ---- Registry resources ------------------------------------------------------------------------------

namespace {

Json value_json(const RegistryValue& v) {
  if (v.is_integer()) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return Json(*u);
    return Json(std::get<std::int64_t>(v.storage()));
  }
  if (v.is_bool()) return Json(std::get<bool>(v.storage()) ? 1 : 0);
  if (v.is_text()) return Json(v.text());
  if (v.is_bytes()) {
    Json rec = Json::object();
    rec["bytes"] = base64_encode(v.bytes());
    return rec;
  }
  if (v.is_list()) {
    Json arr = Json::array();
    for (const RegistryValue& item : v.list()) arr.push_back(value_json(item));
    return arr;
  }
  return Json(nullptr);
}

// The registry value a captured JSON value holds; nullopt when it holds none
// (captured_value_problem says why).
std::optional<RegistryValue> value_from_json(const Json& j) {
  if (j.is_null()) return RegistryValue(nullptr);
  if (j.is_number_unsigned()) return RegistryValue(j.get<std::uint64_t>());
  if (j.is_number_integer()) return RegistryValue(j.get<std::int64_t>());
  if (j.is_string()) return RegistryValue(j.get<std::string>());
  if (j.is_array()) {
    std::vector<std::string> texts;
    for (const Json& item : j) {
      if (!item.is_string()) return std::nullopt;
      texts.push_back(item.get<std::string>());
    }
    return RegistryValue(texts);
  }
  if (j.is_object() && j.size() == 1 && j.contains("bytes") && j["bytes"].is_string()) {
    auto bytes = base64_decode(j["bytes"].get<std::string>());
    if (!bytes) return std::nullopt;
    return RegistryValue(std::move(*bytes));
  }
  return std::nullopt;
}

std::string captured_value_problem(const Json& j) {
  const bool bytes = j.is_object() && j.size() == 1 && j.contains("bytes") && j["bytes"].is_string();
  return bytes ? "Invalid captured registry bytes" : "Invalid captured registry value";
}

// How many trailing levels of `path` do not exist (0 when the key exists or
// that cannot be told).
int missing_levels(pf::RootKey hive, const std::string& path) {
  std::vector<std::string> parts = wp::components(path);
  int missing = 0;
  while (!parts.empty()) {
    std::string prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) prefix += (i ? "\\" : "") + parts[i];
    auto k = pf::registry().open_key(hive, prefix, pf::reg::key_query_value);
    if (k.ok() || k.error != pf::err::file_not_found) return missing;
    ++missing;
    parts.pop_back();
  }
  return missing;
}

// Removes the keys that the first journaled write created, deepest first, while
// they are empty. A level already gone (a removal cut off after it deleted the
// deeper keys) is passed over, so a later run removes the rest.
void remove_created_keys(pf::RootKey hive, const std::string& path, int levels) {
  std::vector<std::string> parts = wp::components(path);
  for (int n = 0; n < levels && !parts.empty(); ++n) {
    std::string sub;
    for (std::size_t i = 0; i < parts.size(); ++i) sub += (i ? "\\" : "") + parts[i];
    auto k = pf::registry().open_key(hive, sub, pf::reg::key_read);
    if (!k.ok() && (k.error == pf::err::file_not_found || k.error == pf::err::path_not_found)) {
      parts.pop_back();
      continue;
    }
    if (!k.ok()) return;
    auto info = pf::registry().query_info_key(k.value);
    (void)k.value.close();  // done with the key; a failed close leaves nothing to undo
    if (!info.ok() || info.value.values != 0 || info.value.subkeys != 0) return;
    if (pf::registry().delete_key(hive, sub, 0) != pf::err::success) return;
    parts.pop_back();
  }
}

// Removes the keys a first change made for its value, as its detail records
// them, where they hold nothing.
void remove_recorded_keys(pf::RootKey hive, const std::string& path, const Json& detail) {
  if (detail.is_object() && detail.contains("created_levels") && detail["created_levels"].is_number_integer())
    remove_created_keys(hive, path, detail["created_levels"].get<int>());
}

// Writes one captured registry state. The verified write's outcome comes back
// as the answer: a value that was written but could not be read back is left to
// the journal's own read-back (unverified, record kept), never reported as refused.
WriteResult write_registry_state(pf::RootKey hive, const std::string& path, const std::string& name,
                                 const Json& target, const std::optional<Json>& detail) {
  const std::string state = target.is_object() && target.contains("state") && target["state"].is_string()
                                ? target["state"].get<std::string>()
                                : std::string();
  if (state == to_string(READ_ABSENT)) {
    auto k = pf::registry().open_key(hive, path, pf::reg::key_set_value);
    if (k.ok()) {
      pf::WinError rc = pf::registry().delete_value(k.value, name);
      (void)k.value.close();  // done with the key; a failed close leaves nothing to undo
      if (rc != pf::err::success && rc != pf::err::file_not_found)
        return WriteResult::failed("Registry value could not be deleted: " + error_text(rc));
    } else if (k.error != pf::err::file_not_found && k.error != pf::err::path_not_found) {
      return WriteResult::failed("Registry key could not be opened: " + error_text(k.error));
    }
    if (detail) remove_recorded_keys(hive, path, *detail);
    return WriteResult::done();
  }
  if (state == to_string(READ_VALUE)) {
    if (!target.contains("value") || !target.contains("type") || !target["type"].is_number_integer() ||
        target["type"].is_boolean())
      return WriteResult::failed("Invalid captured registry state");
    const std::int64_t type = target["type"].get<std::int64_t>();
    if (type < 0 || type > 0xFFFFFFFFLL) return WriteResult::failed("Invalid captured registry state");
    std::optional<RegistryValue> value = value_from_json(target["value"]);
    if (!value) return WriteResult::failed(captured_value_problem(target["value"]));
    WriteOutcome out = set_registry_verified(hive, path, name, *value, static_cast<std::uint32_t>(type));
    if (out.rejected())
      return WriteResult::failed(out.reason.empty() ? std::string(to_string(out.code)) : out.reason);
    return WriteResult::done();
  }
  return WriteResult::failed("Invalid captured registry state");
}

}  // namespace

Json registry_state(const RegistryRead& read) {
  Json j = Json::object();
  if (read.state == READ_VALUE) {
    j["state"] = READ_VALUE;
    j["value"] = value_json(read.value);
    j["type"] = read.type ? Json(*read.type) : Json(nullptr);
  } else {
    j["state"] = READ_ABSENT;
    j["value"] = nullptr;
    j["type"] = nullptr;
  }
  return j;
}

Json registry_target(const RegistryValue& value, std::uint32_t kind) {
  Json j = Json::object();
  j["state"] = READ_VALUE;
  j["value"] = value_json(value);
  j["type"] = kind;
  return j;
}

OwnedResource registry_resource(pf::RootKey hive, const std::string& path, const std::string& name) {
  OwnedResource r;
  r.read = [hive, path, name]() -> std::optional<Json> {
    RegistryRead read = read_registry_tristate(hive, path, name);
    if (read.state == READ_UNREADABLE) return std::nullopt;
    return registry_state(read);
  };
  r.detail = [hive, path]() -> std::optional<Json> {
    const int missing = missing_levels(hive, path);
    if (missing == 0) return std::nullopt;
    Json d = Json::object();
    d["created_levels"] = missing;
    return d;
  };
  r.takes_detail = true;
  r.write = [hive, path, name](const Json& target, const std::optional<Json>& detail) {
    return write_registry_state(hive, path, name, target, detail);
  };
  // A write cut off after it made the key and before it set the value.
  r.tidy = [hive, path](const Json& detail) {
    try {
      remove_recorded_keys(hive, path, detail);
    } catch (...) {
    }
  };
  r.watch_targets = {WatchTarget::reg(hive, path, name)};
  return r;
}

ResourceMap registry_resources(const RegistryCatalog& catalog) {
  ResourceMap out;
  for (const auto& [key, t] : catalog) out.emplace(key, registry_resource(t.hive, t.path, t.name));
  return out;
}

WriteOutcome registry_outcome(const std::optional<ChangeResult>& change, pf::RootKey hive,
                              const std::string& path, const std::string& name, const RegistryValue& value,
                              std::uint32_t kind) {
  WriteOutcome out;
  out.hive = hive;
  out.path = path;
  out.name = name;
  out.requested = value;
  out.requested_type = kind;
  out.observed = MISSING;
  out.observed_type = std::nullopt;
  if (!change) {
    out.state = WriteState::rejected;
    out.code = WriteCode::write_failed;
    out.reason = "Registry target has no recovery definition";
    return out;
  }
  out.reason = change->message;
  if (change->ok) {
    out.state = WriteState::applied;
    out.code = WriteCode::ok;
    out.observed = value;
    out.observed_type = kind;
  } else if (change->outcome == Outcome::unverified) {
    // The write was made and its record kept; only the read-back did not confirm it.
    out.state = WriteState::unverifiable;
    out.code = WriteCode::readback_failed;
  } else {
    out.state = WriteState::rejected;
    out.code = WriteCode::write_failed;
  }
  return out;
}

WriteOutcome owned_registry_write(const std::string& owner, const RegistryCatalog& catalog, pf::RootKey hive,
                                  const std::string& path, const std::string& name,
                                  const RegistryValue& value, std::uint32_t kind) {
  const RegistryTarget wanted{hive, path, name};
  auto it = std::find_if(catalog.begin(), catalog.end(), [&](const auto& e) { return e.second == wanted; });
  if (it == catalog.end()) return registry_outcome(std::nullopt, hive, path, name, value, kind);
  Journal journal(owner, registry_resources(catalog));
  return registry_outcome(journal.change(it->first, registry_target(value, kind)), hive, path, name, value,
                          kind);
}

// ---- Service resources -----------------------------------------------------------------------------------

namespace {

struct ServiceOpen {
  pf::ScHandle manager;
  pf::ScHandle service;
};

// Connects to the manager and opens `name` with the one right the step needs;
// nullopt (with the code) on failure. Both handles close on every path.
pf::Result<ServiceOpen> open_service(const std::string& name, std::uint32_t right) {
  auto m = pf::services().open_sc_manager("", pf::svc::sc_manager_connect);
  if (!m.ok()) return pf::Result<ServiceOpen>::failure(m.error);
  auto s = pf::services().open_service(m.value, name, right);
  if (!s.ok()) return pf::Result<ServiceOpen>::failure(s.error);
  return pf::Result<ServiceOpen>::success(ServiceOpen{std::move(m.value), std::move(s.value)});
}

std::optional<std::uint32_t> current_state(const std::string& name) {
  auto h = open_service(name, pf::svc::service_query_status);
  if (!h.ok()) return std::nullopt;
  auto st = pf::services().query_service_status(h.value.service);
  if (!st.ok()) return std::nullopt;
  return st.value.current_state;
}

bool pending(std::uint32_t state) {
  return state == pf::svc::start_pending || state == pf::svc::stop_pending ||
         state == pf::svc::continue_pending || state == pf::svc::pause_pending;
}

// A start or stop goes through a pending state; the journal reads the service
// back only once it has settled (or the bounded wait has passed).
//
// The writer runs inside the journal's change or restore, under the journal
// lock, and this wait keeps it: the row was saved as pending before the write
// and is settled by the read-back after it, and another change of the same
// setting between the two would journal a half-started service as its prior
// state. The cost is bounded: other journal calls wait for at most
// kServiceSettleNs behind one service, never for ever.
void wait_settled(const std::string& name) {
  pf::Clock& clock = pf::clock();
  const std::int64_t deadline = clock.monotonic_ns() + kServiceSettleNs;
  while (true) {
    std::optional<std::uint32_t> s = current_state(name);
    if (!s || !pending(*s)) return;
    const std::int64_t now = clock.monotonic_ns();
    if (now >= deadline) return;
    clock.sleep_ns(std::min(kServicePollNs, deadline - now));
  }
}

}  // namespace

OwnedResource service_resource(const std::string& name, const std::string& field) {
  OwnedResource r;
  const bool config = field == "config";
  if (config) {
    r.read = [name]() -> std::optional<Json> {
      auto h = open_service(name, pf::svc::service_query_config);
      if (!h.ok()) return std::nullopt;
      auto c = pf::services().query_service_config(h.value.service);
      if (!c.ok()) return std::nullopt;
      return Json(c.value.start_type);
    };
    r.write = [name](const Json& target, const std::optional<Json>&) {
      if (!target.is_number_integer() || target.is_boolean() || target.get<std::int64_t>() < 0 ||
          target.get<std::int64_t>() > 4)
        return WriteResult::failed("Invalid service start type");
      auto h = open_service(name, pf::svc::service_change_config);
      if (!h.ok()) return WriteResult::failed("Service could not be opened: " + error_text(h.error));
      pf::WinError rc = pf::services().change_service_config(
          h.value.service, pf::svc::no_change, static_cast<std::uint32_t>(target.get<std::int64_t>()),
          pf::svc::no_change);
      if (rc != pf::err::success)
        return WriteResult::failed("Service start type could not be changed: " + error_text(rc));
      return WriteResult::done();
    };
    r.watch_targets = {WatchTarget::svc(name)};
  } else {
    r.read = [name]() -> std::optional<Json> {
      std::optional<std::uint32_t> s = current_state(name);
      if (!s || (*s != pf::svc::running && *s != pf::svc::stopped)) return std::nullopt;
      return Json(*s);
    };
    r.write = [name](const Json& target, const std::optional<Json>&) {
      if (!target.is_number_integer() || target.is_boolean()) return WriteResult::done();
      const std::int64_t want = target.get<std::int64_t>();
      if (want == pf::svc::running) {
        auto h = open_service(name, pf::svc::service_start);
        if (!h.ok()) return WriteResult::failed("Service could not be opened: " + error_text(h.error));
        pf::WinError rc = pf::services().start_service(h.value.service);
        if (rc != pf::err::success && rc != 1056 /* already running */)
          return WriteResult::failed("Service could not be started: " + error_text(rc));
      } else if (want == pf::svc::stopped) {
        auto h = open_service(name, pf::svc::service_stop);
        if (!h.ok()) return WriteResult::failed("Service could not be opened: " + error_text(h.error));
        auto rc = pf::services().control_service(h.value.service, pf::svc::control_stop);
        if (!rc.ok() && rc.error != 1062 /* not active */)
          return WriteResult::failed("Service could not be stopped: " + error_text(rc.error));
      } else {
        return WriteResult::done();
      }
      wait_settled(name);
      return WriteResult::done();
    };
  }
  return r;
}

}  // namespace tavrin::core::change_journal
