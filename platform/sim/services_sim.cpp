// Simulated ServiceManager: the service database of the simulated PC, kept in
// the sim root's "services" state file, with each start type in the registry
// (Services\<name>\Start) as on Windows. Handles are per process. Start and
// stop go through pending states that settle after the service's delay on the
// platform clock; nothing here waits.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "kernel_objects_access.h"
#include "kernel_objects_caller.h"
#include "registry_store.h"
#include "services_store.h"
#include "sim_context.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/winpath.h"
#include "wireguard_state.h"

namespace tavrin::platform::sim {

namespace {

using svcstore::json;

constexpr WinError kInvalidServiceControl = 1052;
constexpr WinError kRpcServerUnavailable = 1722;

// What an unelevated caller may ask of the manager and of a service, as the
// default descriptors of Windows grant Authenticated Users.
constexpr std::uint32_t kUserManagerRights = svc::sc_manager_connect | svc::sc_manager_enumerate_service |
                                             svc::sc_manager_query_lock_status | 0x00020000;
constexpr std::uint32_t kUserServiceRights = svc::service_query_config | svc::service_query_status |
                                             svc::service_enumerate_dependents | svc::service_interrogate |
                                             svc::service_user_defined_control | svc::service_read_control;

std::uint32_t map_service_generic(std::uint32_t m) {
  std::uint32_t out = m & 0x0FFFFFFFu;
  if (m & 0x80000000u)
    out |= svc::service_read_control | svc::service_query_config | svc::service_query_status |
           svc::service_interrogate | svc::service_enumerate_dependents;
  if (m & 0x40000000u) out |= svc::service_read_control | svc::service_change_config;
  if (m & 0x20000000u)
    out |= svc::service_read_control | svc::service_start | svc::service_stop | svc::service_pause_continue |
           svc::service_user_defined_control;
  if (m & 0x10000000u) out |= svc::service_all_access;
  return out;
}

std::uint32_t map_manager_generic(std::uint32_t m) {
  std::uint32_t out = m & 0x0FFFFFFFu;
  if (m & 0x80000000u)
    out |= 0x00020000 | svc::sc_manager_enumerate_service | svc::sc_manager_query_lock_status;
  if (m & 0x40000000u)
    out |= 0x00020000 | svc::sc_manager_create_service | svc::sc_manager_modify_boot_config;
  if (m & 0x20000000u) out |= 0x00020000 | svc::sc_manager_connect | svc::sc_manager_lock;
  if (m & 0x10000000u) out |= svc::sc_manager_all_access;
  return out;
}

// The generic rights of a service object.
constexpr GenericMapping kServiceGenericMapping{
    svc::service_read_control | svc::service_query_config | svc::service_query_status |
        svc::service_interrogate | svc::service_enumerate_dependents,
    svc::service_read_control | svc::service_change_config,
    svc::service_read_control | svc::service_start | svc::service_stop | svc::service_pause_continue |
        svc::service_user_defined_control,
    svc::service_all_access};

// The descriptor CreateServiceW gives a new service: full control for SYSTEM
// and Administrators, reading and interrogating for interactive and service logons.
SecurityDescriptor default_service_descriptor() {
  auto sd = sddl_to_security_descriptor(
      "O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)");
  return sd.value;
}

// Whether `s` is a valid start type for a service of type `type`.
bool start_fits(std::uint32_t type, std::uint32_t start) {
  return start <= svc::disabled && ((type & svc::type_driver) || start >= svc::auto_start);
}

// The wall clock of the calling process, in Unix seconds.
double wall_seconds() {
  if (platform::installed() && platform::current().clock)
    return static_cast<double>(platform::clock().wall_ns()) / 1e9;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_pending(std::uint32_t st) {
  return st == svc::start_pending || st == svc::stop_pending || st == svc::continue_pending ||
         st == svc::pause_pending;
}

ServiceStatus status_of(const json& s, std::int64_t now) {
  ServiceStatus st;
  st.service_type = s.value("type", svc::win32_own_process);
  st.current_state = s.value("state", svc::stopped);
  st.process_id = st.current_state == svc::stopped ? 0 : s.value("pid", 0u);
  if (st.current_state == svc::running || st.current_state == svc::paused) {
    if (s.value("accepts_stop", true)) st.controls_accepted |= svc::accept_stop | svc::accept_shutdown;
    if (s.value("accepts_pause", false)) st.controls_accepted |= svc::accept_pause_continue;
  }
  if (is_pending(st.current_state)) {
    std::int64_t since = s.value("since_ns", now), due = s.value("due_ns", now);
    if (s.value("hang", false)) {
      st.check_point = 1;  // a hung service stops reporting progress
      st.wait_hint = 2000;
    } else {
      std::int64_t span = std::max<std::int64_t>(due - since, 1);
      st.check_point =
          1 + static_cast<std::uint32_t>(std::clamp<std::int64_t>((now - since) * 4 / span, 0, 3));
      st.wait_hint = static_cast<std::uint32_t>(std::max<std::int64_t>(span / 1000000, 1));
    }
  }
  return st;
}

struct OpenHandle {
  bool manager = false;
  std::string name;  // the service's folded name
  std::uint32_t granted = 0;
  bool counted = false;  // a created service's handle, counted in its "handles"
};

class ServicesSim final : public ServiceManager {
 public:
  explicit ServicesSim(std::shared_ptr<SimContext> ctx) : impl_(std::make_shared<Impl>(std::move(ctx))) {}

  Result<ScHandle> open_sc_manager(const std::string& machine, std::uint32_t access) override {
    return impl_->open_sc_manager(impl_, machine, access);
  }
  Result<ScHandle> open_service(const ScHandle& manager, const std::string& name,
                                std::uint32_t access) override {
    return impl_->open_service(impl_, manager, name, access);
  }
  Result<ServiceConfig> query_service_config(const ScHandle& service) override {
    return impl_->query_service_config(service);
  }
  Result<ServiceStatus> query_service_status(const ScHandle& service) override {
    return impl_->query_service_status(service);
  }
  WinError change_service_config(const ScHandle& service, std::uint32_t service_type,
                                 std::uint32_t start_type, std::uint32_t error_control) override {
    return impl_->change_service_config(service, service_type, start_type, error_control);
  }
  WinError start_service(const ScHandle& service) override { return impl_->start_service(service); }
  Result<ServiceStatus> control_service(const ScHandle& service, std::uint32_t control) override {
    return impl_->control_service(service, control);
  }
  Result<std::vector<ServiceEntry>> enum_services_status(const ScHandle& manager, std::uint32_t type_mask,
                                                         std::uint32_t state_mask) override {
    return impl_->enum_services_status(manager, type_mask, state_mask);
  }
  Result<ScHandle> create_service(const ScHandle& manager, const std::string& name,
                                  const ServiceConfig& config, std::uint32_t access) override {
    return impl_->create_service(impl_, manager, name, config, access);
  }
  WinError delete_service(const ScHandle& service) override { return impl_->delete_service(service); }
  WinError set_service_object_security(const ScHandle& service, std::uint32_t info,
                                       const SecurityDescriptor& descriptor) override {
    return impl_->set_service_object_security(service, info, descriptor);
  }
  Result<SecurityDescriptor> query_service_object_security(const ScHandle& service,
                                                           std::uint32_t info) override {
    return impl_->query_service_object_security(service, info);
  }
  WinError change_service_sid_type(const ScHandle& service, std::uint32_t sid_type) override {
    return impl_->change_service_sid_type(service, sid_type);
  }

 private:
  class Impl final : public ScHandleCloser {
   public:
    explicit Impl(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

    WinError close_service_handle(std::uint64_t h) noexcept override {
      OpenHandle o;
      {
        std::lock_guard lock(mu_);
        auto it = handles_.find(h);
        if (it == handles_.end()) return err::invalid_handle;
        o = std::move(it->second);
        handles_.erase(it);
      }
      if (!o.counted) return err::success;
      try {
        svcstore::with_doc(*ctx_, [&](json& doc) {
          json* s = svcstore::find(doc, o.name);
          if (!s) return false;
          (*s)["handles"] = std::max(0, s->value("handles", 0) - 1);
          return true;
        });
      } catch (...) {
        // The handle is gone from this process whatever the store answers.
      }
      return err::success;
    }

    Result<ScHandle> open_sc_manager(const std::shared_ptr<Impl>& self, const std::string& machine,
                                     std::uint32_t access) {
      using R = Result<ScHandle>;
      if (!machine.empty()) return R::failure(kRpcServerUnavailable);
      WinError error = err::success;
      svcstore::with_doc(*ctx_, [&](json& doc) {
        error = doc.value("manager_error", err::success);
        return false;
      });
      if (error) return R::failure(error);
      std::uint32_t want = map_manager_generic(access) | svc::sc_manager_connect;
      std::uint32_t allowed = elevated() ? svc::sc_manager_all_access : kUserManagerRights;
      if (want & ~allowed) return R::failure(err::access_denied);
      return R::success(issue(self, {true, "", want}));
    }

    Result<ScHandle> open_service(const std::shared_ptr<Impl>& self, const ScHandle& manager,
                                  const std::string& name, std::uint32_t access) {
      using R = Result<ScHandle>;
      OpenHandle m;
      if (!lookup(manager, m) || !m.manager) return R::failure(err::invalid_handle);
      if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string::npos)
        return R::failure(err::invalid_name);
      bool admin = elevated();
      WinError error = err::success;
      bool counted = false;
      std::uint32_t want = map_service_generic(access);
      svcstore::with_doc(*ctx_, [&](json& doc) {
        json* s = svcstore::find(doc, name);
        if (!s) {
          error = err::service_does_not_exist;
          return false;
        }
        if (s->contains("security")) {
          auto sd = kobj_access::from_json((*s)["security"]);
          if (!sd || !kobj_access::access_check(*sd, kernel_caller_of(*ctx_), want) ||
              (want & s->value("deny", 0u)))
            error = err::access_denied;
        } else {
          std::uint32_t allowed = admin ? s->value("admin_rights", svc::service_all_access)
                                        : s->value("user_rights", kUserServiceRights);
          allowed &= ~s->value("deny", 0u);
          if (want & ~allowed) error = err::access_denied;
        }
        if (error || !s->contains("security")) return false;
        (*s)["handles"] = s->value("handles", 0) + 1;
        counted = true;
        return true;
      });
      if (error) return R::failure(error);
      return R::success(issue(self, {false, winpath::fold(name), want, counted}));
    }

    Result<ScHandle> create_service(const std::shared_ptr<Impl>& self, const ScHandle& manager,
                                    const std::string& name, const ServiceConfig& c, std::uint32_t access) {
      using R = Result<ScHandle>;
      OpenHandle m;
      if (!lookup(manager, m) || !m.manager) return R::failure(err::invalid_handle);
      if (!(m.granted & svc::sc_manager_create_service)) return R::failure(err::access_denied);
      if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string::npos)
        return R::failure(err::invalid_name);
      if (!(c.service_type & (svc::type_driver | svc::type_win32)) ||
          !start_fits(c.service_type, c.start_type) || c.error_control > 3 || c.binary_path_name.empty())
        return R::failure(err::invalid_parameter);
      const std::string account = c.service_start_name.empty() ? "LocalSystem" : c.service_start_name;
      const std::string display = c.display_name.empty() ? name : c.display_name;
      const std::uint32_t want = map_service_generic(access);
      WinError error = err::success;
      svcstore::with_doc(*ctx_, [&](json& doc) {
        if (const json* old = svcstore::find(doc, name)) {
          error = old->value("deleted", false) ? err::service_marked_for_delete : err::service_exists;
          return false;
        }
        json entry = {{"name", name},
                      {"display_name", display},
                      {"type", c.service_type},
                      {"error_control", c.error_control},
                      {"image_path", c.binary_path_name},
                      {"group", c.load_order_group},
                      {"object_name", account},
                      {"depends", c.dependencies},
                      {"accepts_stop", true},
                      {"accepts_pause", false},
                      {"boot_state", "stopped"},
                      {"start", c.start_type},
                      {"start_delay_ms", 200},
                      {"stop_delay_ms", 200},
                      {"state", svc::stopped},
                      {"pid", 0},
                      {"security", kobj_access::to_json(default_service_descriptor())},
                      {"sid_type", svc::sid_type_none},
                      {"handles", 1}};
        doc["services"][winpath::fold(name)] = std::move(entry);
        // The manager keeps its database in the service's registry key.
        regstore::with_doc(*ctx_, [&](regstore::json& reg) {
          regstore::json& node = regstore::ensure(reg, regstore::service_key(name));
          regstore::put_value(node, "Type", reg::dword_value(c.service_type));
          regstore::put_value(node, "Start", reg::dword_value(c.start_type));
          regstore::put_value(node, "ErrorControl", reg::dword_value(c.error_control));
          regstore::put_value(node, "ImagePath", reg::expand_sz_value(c.binary_path_name));
          regstore::put_value(node, "DisplayName", reg::sz_value(display));
          regstore::put_value(node, "ObjectName", reg::sz_value(account));
          if (!c.dependencies.empty())
            regstore::put_value(node, "DependOnService", reg::multi_sz_value(c.dependencies));
          return true;
        });
        return true;
      });
      if (error) return R::failure(error);
      return R::success(issue(self, {false, winpath::fold(name), want, true}));
    }

    WinError delete_service(const ScHandle& h) {
      return on_service(h, svc::service_delete, [&](json& s, std::int64_t) {
        if (s.value("deleted", false)) return std::make_pair(err::service_marked_for_delete, false);
        s["deleted"] = true;
        return std::make_pair(err::success, true);
      });
    }

    WinError set_service_object_security(const ScHandle& h, std::uint32_t info,
                                         const SecurityDescriptor& given) {
      std::uint32_t need = 0;
      if (info & security_info::owner) need |= svc::service_write_owner;
      if (info & (security_info::group | security_info::dacl)) need |= svc::service_write_dac;
      if (!need || (info & ~(security_info::owner | security_info::group | security_info::dacl)))
        return err::invalid_parameter;
      if (((info & security_info::owner) && given.owner.empty()) ||
          ((info & security_info::group) && given.group.empty()) ||
          ((info & security_info::dacl) && !given.dacl_present))
        return err::invalid_parameter;
      const KernelCaller who = kernel_caller_of(*ctx_);
      if (info & security_info::owner) {
        bool may = sid_equal(given.owner, who.user);
        for (const auto& [sid, enabled] : who.groups)
          if (enabled && sid_equal(given.owner, sid) && sid_equal(sid, sid::builtin_administrators))
            may = true;
        if (sid_equal(who.user, sid::local_system)) may = true;
        if (!may) return err::invalid_owner;
      }
      return on_service(h, need, [&](json& s, std::int64_t) {
        auto held = s.contains("security") ? kobj_access::from_json(s["security"]) : std::nullopt;
        SecurityDescriptor sd = held ? *held : default_service_descriptor();
        if (info & security_info::owner) sd.owner = given.owner;
        if (info & security_info::group) sd.group = given.group;
        if (info & security_info::dacl) {
          sd.dacl_present = true;
          sd.dacl_null = given.dacl_null;
          sd.dacl = given.dacl;
          for (Ace& ace : sd.dacl)
            if (!(ace.flags & ace_flag::inherit_only))
              ace.mask = map_generic_mask(ace.mask, kServiceGenericMapping);
          sd.control = static_cast<std::uint16_t>((sd.control & ~sd_control::dacl_protected) |
                                                  (given.control & sd_control::dacl_protected));
        }
        s["security"] = kobj_access::to_json(sd);
        return std::make_pair(err::success, true);
      });
    }

    Result<SecurityDescriptor> query_service_object_security(const ScHandle& h, std::uint32_t info) {
      using R = Result<SecurityDescriptor>;
      SecurityDescriptor out;
      WinError error = on_service(h, svc::service_read_control, [&](json& s, std::int64_t) {
        auto held = s.contains("security") ? kobj_access::from_json(s["security"]) : std::nullopt;
        out = kobj_access::select(held ? *held : default_service_descriptor(), info);
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(std::move(out));
    }

    WinError change_service_sid_type(const ScHandle& h, std::uint32_t sid_type) {
      if (sid_type != svc::sid_type_none && sid_type != svc::sid_type_unrestricted &&
          sid_type != svc::sid_type_restricted)
        return err::invalid_parameter;
      return on_service(h, svc::service_change_config, [&](json& s, std::int64_t) {
        if (s.value("deleted", false)) return std::make_pair(err::service_marked_for_delete, false);
        s["sid_type"] = sid_type;
        return std::make_pair(err::success, true);
      });
    }

    Result<ServiceConfig> query_service_config(const ScHandle& h) {
      using R = Result<ServiceConfig>;
      ServiceConfig cfg;
      WinError error = on_service(h, svc::service_query_config, [&](json& s, std::int64_t) {
        cfg.service_type = s.value("type", svc::win32_own_process);
        cfg.start_type = svcstore::start_type(*ctx_, s);
        cfg.error_control = s.value("error_control", svc::error_normal);
        cfg.binary_path_name = s.value("image_path", std::string());
        cfg.load_order_group = s.value("group", std::string());
        cfg.dependencies = s.value("depends", std::vector<std::string>{});
        cfg.service_start_name = s.value("object_name", std::string());
        cfg.display_name = s.value("display_name", std::string());
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(std::move(cfg));
    }

    Result<ServiceStatus> query_service_status(const ScHandle& h) {
      using R = Result<ServiceStatus>;
      ServiceStatus st;
      WinError error = on_service(h, svc::service_query_status, [&](json& s, std::int64_t now) {
        st = status_of(s, now);
        return std::make_pair(err::success, false);
      });
      if (error) return R::failure(error);
      return R::success(st);
    }

    WinError change_service_config(const ScHandle& h, std::uint32_t type, std::uint32_t start,
                                   std::uint32_t error_control) {
      return on_service(h, svc::service_change_config, [&](json& s, std::int64_t) {
        if (s.value("deleted", false)) return std::make_pair(err::service_marked_for_delete, false);
        std::uint32_t cur_type = s.value("type", svc::win32_own_process);
        std::uint32_t new_type = type == svc::no_change ? cur_type : type;
        bool driver = new_type & svc::type_driver;
        if (type != svc::no_change && !(type & (svc::type_driver | svc::type_win32)))
          return std::make_pair(err::invalid_parameter, false);
        if (start != svc::no_change && (start > svc::disabled || (!driver && start < svc::auto_start)))
          return std::make_pair(err::invalid_parameter, false);
        if (error_control != svc::no_change && error_control > 3)
          return std::make_pair(err::invalid_parameter, false);
        if (type != svc::no_change) s["type"] = type;
        if (error_control != svc::no_change) s["error_control"] = error_control;
        if (start != svc::no_change) s["start"] = start;
        // The manager writes its database, the service's registry key, as SYSTEM.
        regstore::with_doc(*ctx_, [&](regstore::json& reg) {
          regstore::json& node = regstore::ensure(reg, regstore::service_key(s["name"].get<std::string>()));
          if (start != svc::no_change) regstore::put_value(node, "Start", reg::dword_value(start));
          if (type != svc::no_change) regstore::put_value(node, "Type", reg::dword_value(type));
          if (error_control != svc::no_change)
            regstore::put_value(node, "ErrorControl", reg::dword_value(error_control));
          return true;
        });
        return std::make_pair(err::success, true);
      });
    }

    WinError start_service(const ScHandle& h) {
      return on_service(h, svc::service_start, [&](json& s, std::int64_t now) {
        if (s.value("deleted", false)) return std::make_pair(err::service_marked_for_delete, false);
        if (s.value("state", svc::stopped) != svc::stopped)
          return std::make_pair(err::service_already_running, false);
        if (svcstore::start_type(*ctx_, s) == svc::disabled)
          return std::make_pair(err::service_disabled, false);
        svcstore::enter(s, svc::start_pending, now);
        // WireGuard's tunnel service brings its tunnel up, or stops at once
        // when its configuration cannot be used.
        const std::string command = s.value("image_path", std::string());
        if (auto tunnel = wgstate::tunnel_of_command(*ctx_, command)) {
          if (wgstate::bring_up(*ctx_, command, wall_seconds()))
            s["tunnel"] = *tunnel;
          else
            svcstore::enter(s, svc::stopped, now);
        }
        return std::make_pair(err::success, true);
      });
    }

    Result<ServiceStatus> control_service(const ScHandle& h, std::uint32_t control) {
      using R = Result<ServiceStatus>;
      std::uint32_t need = 0;
      switch (control) {
        case svc::control_stop:
          need = svc::service_stop;
          break;
        case svc::control_pause:
        case svc::control_continue:
          need = svc::service_pause_continue;
          break;
        case svc::control_interrogate:
          need = svc::service_interrogate;
          break;
        default:
          return R::failure(err::invalid_parameter);
      }
      ServiceStatus st;
      WinError error = on_service(h, need, [&](json& s, std::int64_t now) {
        std::uint32_t cur = s.value("state", svc::stopped);
        WinError e = err::success;
        bool changed = false;
        if (cur == svc::stopped) {
          e = err::service_not_active;
        } else if (is_pending(cur) && control != svc::control_interrogate) {
          e = err::service_cannot_accept_ctrl;
        } else if (control == svc::control_stop) {
          if (!s.value("accepts_stop", true)) {
            e = kInvalidServiceControl;
          } else {
            svcstore::enter(s, svc::stop_pending, now);
            changed = true;
          }
        } else if (control == svc::control_pause || control == svc::control_continue) {
          if (!s.value("accepts_pause", false)) {
            e = kInvalidServiceControl;
          } else if (control == svc::control_pause && cur == svc::running) {
            svcstore::enter(s, svc::pause_pending, now);
            changed = true;
          } else if (control == svc::control_continue && cur == svc::paused) {
            svcstore::enter(s, svc::continue_pending, now);
            changed = true;
          }
        }
        st = status_of(s, now);
        return std::make_pair(e, changed);
      });
      // The status is filled on the refusals a caller inspects it for.
      if (error && error != err::service_cannot_accept_ctrl && error != err::service_not_active &&
          error != kInvalidServiceControl)
        return R::failure(error);
      return R{error, st};
    }

    Result<std::vector<ServiceEntry>> enum_services_status(const ScHandle& manager, std::uint32_t type_mask,
                                                           std::uint32_t state_mask) {
      using R = Result<std::vector<ServiceEntry>>;
      OpenHandle m;
      if (!lookup(manager, m) || !m.manager) return R::failure(err::invalid_handle);
      if (!(m.granted & svc::sc_manager_enumerate_service)) return R::failure(err::access_denied);
      if (!state_mask || state_mask & ~svc::state_all || !type_mask)
        return R::failure(err::invalid_parameter);
      std::vector<ServiceEntry> out;
      std::int64_t now = svcstore::now_ns();
      svcstore::with_doc(*ctx_, [&](json& doc) {
        for (const auto& [key, s] : doc["services"].items()) {
          ServiceStatus st = status_of(s, now);
          if (!(st.service_type & type_mask)) continue;
          bool active = st.current_state != svc::stopped;
          if (!(state_mask & (active ? svc::state_active : svc::state_inactive))) continue;
          out.push_back({s["name"].get<std::string>(), s.value("display_name", std::string()), st});
        }
        return false;
      });
      std::sort(out.begin(), out.end(), [](const ServiceEntry& a, const ServiceEntry& b) {
        return winpath::fold(a.service_name) < winpath::fold(b.service_name);
      });
      return R::success(std::move(out));
    }

   private:
    bool elevated() const { return regstore::current_identity(*ctx_).admin; }

    bool lookup(const ScHandle& h, OpenHandle& out) {
      std::lock_guard lock(mu_);
      auto it = handles_.find(h.handle());
      if (it == handles_.end()) return false;
      out = it->second;
      return true;
    }

    ScHandle issue(const std::shared_ptr<Impl>& self, OpenHandle h) {
      std::lock_guard lock(mu_);
      std::uint64_t id = next_handle_;
      next_handle_ += 8;
      handles_.emplace(id, std::move(h));
      return ScHandle(self, id);
    }

    // Runs `fn` on the service behind `h` once the handle's rights are checked.
    // `fn` answers (error, document changed).
    template <class Fn>
    WinError on_service(const ScHandle& h, std::uint32_t need, Fn&& fn) {
      OpenHandle o;
      if (!lookup(h, o) || o.manager) return err::invalid_handle;
      if ((o.granted & need) != need) return err::access_denied;
      std::int64_t now = svcstore::now_ns();
      WinError error = err::success;
      svcstore::with_doc(*ctx_, [&](json& doc) {
        json* s = svcstore::find(doc, o.name);
        if (!s) {
          error = err::service_does_not_exist;
          return false;
        }
        auto [e, changed] = fn(*s, now);
        error = e;
        return changed;
      });
      return error;
    }

    std::shared_ptr<SimContext> ctx_;
    std::mutex mu_;
    std::map<std::uint64_t, OpenHandle> handles_;
    std::uint64_t next_handle_ = 0x5C000;
  };

  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::unique_ptr<platform::ServiceManager> make_services(std::shared_ptr<SimContext> ctx) {
  // Seeds the service database the first time the root is used.
  svcstore::with_doc(*ctx, [](json&) { return false; });
  return std::make_unique<ServicesSim>(std::move(ctx));
}

}  // namespace tavrin::platform::sim
