#include "services_store.h"

#include <chrono>
#include <vector>

#include "cached_state.h"
#include "registry_store.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/winpath.h"
#include "wireguard_state.h"

namespace tavrin::platform::sim::svcstore {

namespace {

constexpr std::uint32_t kDefaultDelayMs = 200;

bool pending(std::uint32_t state) {
  return state == svc::start_pending || state == svc::stop_pending || state == svc::continue_pending ||
         state == svc::pause_pending;
}

std::uint32_t target_of(std::uint32_t pending_state) {
  switch (pending_state) {
    case svc::start_pending:
    case svc::continue_pending:
      return svc::running;
    case svc::stop_pending:
      return svc::stopped;
    case svc::pause_pending:
      return svc::paused;
  }
  return pending_state;
}

// A stable process id per service, as svchost instances keep theirs.
std::uint32_t pid_for(const std::string& name) {
  std::uint32_t h = 2166136261u;
  for (char c : winpath::fold(name)) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return 1000 + (h % 9000) / 4 * 4;
}

void settle_to(json& s, std::uint32_t state) {
  s["state"] = state;
  s.erase("target");
  s.erase("due_ns");
  s.erase("since_ns");
  if (state == svc::stopped)
    s["pid"] = 0;
  else if (s.value("pid", 0u) == 0)
    s["pid"] = pid_for(s["name"].get<std::string>());
}

bool settle_all(json& doc, std::int64_t now) {
  bool changed = false;
  auto list = doc.find("services");
  if (list == doc.end()) return false;
  for (auto& s : *list) {
    std::uint32_t st = s.value("state", svc::stopped);
    if (!pending(st) || s.value("hang", false)) continue;
    if (now >= s.value("due_ns", std::int64_t{0})) {
      settle_to(s, s.value("target", target_of(st)));
      changed = true;
    }
  }
  return changed;
}

// Services marked for deletion whose last handle was closed and that stopped
// leave the database and the registry.
bool reap(const SimContext& ctx, json& doc) {
  auto list = doc.find("services");
  if (list == doc.end()) return false;
  std::vector<std::string> gone;
  for (auto& [key, s] : list->items())
    if (s.value("deleted", false) && s.value("handles", 0) <= 0 &&
        s.value("state", svc::stopped) == svc::stopped)
      gone.push_back(key);
  for (const auto& key : gone) {
    const std::string name = (*list)[key]["name"].get<std::string>();
    list->erase(key);
    regstore::with_doc(
        ctx, [&](regstore::json& reg) { return regstore::remove(reg, regstore::service_key(name)); });
  }
  return !gone.empty();
}

// A stopped WireGuard tunnel service has taken its tunnel down.
bool tunnels_follow(const SimContext& ctx, json& doc) {
  auto list = doc.find("services");
  if (list == doc.end()) return false;
  bool changed = false;
  for (auto& [key, s] : list->items()) {
    if (!s.contains("tunnel") || s.value("state", svc::stopped) != svc::stopped) continue;
    wgstate::take_down(ctx, s["tunnel"].get<std::string>());
    s.erase("tunnel");
    changed = true;
  }
  return changed;
}

void seed(json& doc, const json& section) {
  doc = {{"schema", 1}, {"manager_error", 0}, {"services", json::object()}};
  auto list = section.find("services");
  if (list == section.end() || !list->is_object()) return;
  for (const auto& [name, p] : list->items()) {
    if (!p.is_object()) continue;
    json s = {{"name", name},
              {"display_name", p.value("display_name", name)},
              {"type", p.value("type", svc::win32_own_process)},
              {"error_control", p.value("error_control", svc::error_normal)},
              {"image_path", p.value("image_path", std::string())},
              {"object_name", p.value("object_name", std::string())},
              {"depends", p.value("depends", json::array())},
              {"accepts_stop", p.value("accepts_stop", true)},
              {"accepts_pause", p.value("accepts_pause", false)},
              {"boot_state", p.value("state", std::string("stopped"))},
              {"start", p.value("start", svc::demand_start)},
              {"start_delay_ms", p.value("start_delay_ms", kDefaultDelayMs)},
              {"stop_delay_ms", p.value("stop_delay_ms", kDefaultDelayMs)},
              {"pid", 0}};
    if (p.contains("admin_rights")) s["admin_rights"] = p["admin_rights"];
    if (p.contains("user_rights")) s["user_rights"] = p["user_rights"];
    // A profile's service stands running, paused (a debloated PC's WMI) or stopped.
    const json& boot = s["boot_state"];
    settle_to(s, boot == "running" ? svc::running : boot == "paused" ? svc::paused : svc::stopped);
    doc["services"][winpath::fold(name)] = std::move(s);
  }
}

}  // namespace

std::int64_t now_ns() {
  if (platform::installed() && platform::current().clock) return platform::clock().monotonic_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool with_doc(const SimContext& ctx, const std::function<bool(json&)>& fn) {
  std::int64_t now = now_ns();
  bool result = false;
  cached_update(ctx.state("services").path(), [&](json& doc) {
    bool changed = false;
    if (!doc.contains("schema")) {
      seed(doc, ctx.section("services"));
      changed = true;
    }
    changed |= settle_all(doc, now);
    changed |= tunnels_follow(ctx, doc);
    changed |= reap(ctx, doc);
    result = fn(doc);
    if (result) {
      tunnels_follow(ctx, doc);
      reap(ctx, doc);
    }
    return result || changed;
  });
  return result;
}

json* find(json& doc, const std::string& name) {
  auto list = doc.find("services");
  if (list == doc.end()) return nullptr;
  auto it = list->find(winpath::fold(name));
  return it == list->end() ? nullptr : &*it;
}

void enter(json& s, std::uint32_t state, std::int64_t now) {
  if (!pending(state)) {
    settle_to(s, state);
    return;
  }
  bool starting = state == svc::start_pending || state == svc::continue_pending;
  std::int64_t delay_ms = s.value(starting ? "start_delay_ms" : "stop_delay_ms", kDefaultDelayMs);
  s["state"] = state;
  s["target"] = target_of(state);
  s["since_ns"] = now;
  s["due_ns"] = now + delay_ms * 1000000;
  if (state == svc::start_pending && s.value("pid", 0u) == 0)
    s["pid"] = pid_for(s["name"].get<std::string>());
}

std::uint32_t start_type(const SimContext& ctx, const json& s) {
  std::uint32_t start = s.value("start", svc::demand_start);
  regstore::with_doc(ctx, [&](regstore::json& reg) {
    if (const auto* node = regstore::find(reg, regstore::service_key(s["name"].get<std::string>()))) {
      auto v = regstore::get_value(*node, "Start");
      if (v && v->type == reg::type_dword && v->data.size() == 4 &&
          *reg::decode_dword(v->data) <= svc::disabled)
        start = *reg::decode_dword(v->data);
    }
    return false;
  });
  return start;
}

void restart(const SimContext& ctx, json& doc) {
  auto list = doc.find("services");
  if (list == doc.end()) return;
  for (auto& s : *list) {
    std::uint32_t start = start_type(ctx, s);
    bool runs = start == svc::disabled       ? false
                : start == svc::demand_start ? s.value("boot_state", std::string()) == "running"
                                             : true;
    s["pid"] = 0;
    settle_to(s, runs ? svc::running : svc::stopped);
  }
}

}  // namespace tavrin::platform::sim::svcstore
