#include "tavrin/platform/sim/services_control.h"

#include <stdexcept>

#include "registry_store.h"
#include "services_store.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using svcstore::json;

// Runs `fn` on the entry of service `name`; throws for a service the machine does not have.
void with_service(const std::string& root, const std::string& name, const std::function<void(json&)>& fn) {
  SimContext ctx = regstore::context_of(root);
  bool found = svcstore::with_doc(ctx, [&](json& doc) {
    json* s = svcstore::find(doc, name);
    if (!s) return false;
    fn(*s);
    return true;
  });
  if (!found) throw std::invalid_argument("sim: no service " + name);
}

}  // namespace

ServicesControl::ServicesControl(std::string sim_root) : root_(std::move(sim_root)) {}

void ServicesControl::set_delays(const std::string& name, std::uint32_t start_ms, std::uint32_t stop_ms) {
  with_service(root_, name, [&](json& s) {
    s["start_delay_ms"] = start_ms;
    s["stop_delay_ms"] = stop_ms;
  });
}

void ServicesControl::never_settle(const std::string& name, bool on) {
  with_service(root_, name, [&](json& s) { s["hang"] = on; });
}

void ServicesControl::deny_rights(const std::string& name, std::uint32_t rights) {
  with_service(root_, name, [&](json& s) { s["deny"] = rights; });
}

void ServicesControl::uninstall(const std::string& name) {
  SimContext ctx = regstore::context_of(root_);
  bool found = svcstore::with_doc(ctx, [&](json& doc) {
    auto list = doc.find("services");
    if (list == doc.end() || !list->contains(winpath::fold(name))) return false;
    list->erase(winpath::fold(name));
    return true;
  });
  if (!found) throw std::invalid_argument("sim: no service " + name);
  RegistryControl(root_).remove_key(RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\" + name);
}

void ServicesControl::fail_manager(WinError code) {
  svcstore::with_doc(regstore::context_of(root_), [&](json& doc) {
    doc["manager_error"] = code;
    return true;
  });
}

void ServicesControl::set_state(const std::string& name, std::uint32_t state) {
  if (state < svc::stopped || state > svc::paused) throw std::invalid_argument("sim: no such service state");
  with_service(root_, name, [&](json& s) { svcstore::enter(s, state, svcstore::now_ns()); });
}

void ServicesControl::edit_identity(const std::string& name, const std::string& image_path,
                                    const std::string& account) {
  with_service(root_, name, [&](json& s) {
    s["image_path"] = image_path;
    s["object_name"] = account;
  });
}

std::optional<std::uint32_t> ServicesControl::sid_type(const std::string& name) const {
  std::optional<std::uint32_t> out;
  svcstore::with_doc(regstore::context_of(root_), [&](json& doc) {
    if (json* s = svcstore::find(doc, name)) out = s->value("sid_type", 0u);
    return false;
  });
  return out;
}

bool ServicesControl::marked_for_deletion(const std::string& name) const {
  bool out = false;
  svcstore::with_doc(regstore::context_of(root_), [&](json& doc) {
    if (json* s = svcstore::find(doc, name)) out = s->value("deleted", false);
    return false;
  });
  return out;
}

std::optional<std::uint32_t> ServicesControl::state(const std::string& name) const {
  std::optional<std::uint32_t> out;
  svcstore::with_doc(regstore::context_of(root_), [&](json& doc) {
    if (json* s = svcstore::find(doc, name)) out = s->value("state", svc::stopped);
    return false;
  });
  return out;
}

void ServicesControl::restart() {
  SimContext ctx = regstore::context_of(root_);
  svcstore::with_doc(ctx, [&](json& doc) {
    svcstore::restart(ctx, doc);
    return true;
  });
}

}  // namespace tavrin::platform::sim
