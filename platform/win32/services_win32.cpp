// Services on Windows: a pass-through to the Service Control Manager calls of advapi32.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "tavrin/platform/security.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/winpath.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

SC_HANDLE as_sc(const ScHandle& h) { return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(h.handle())); }

class Closer final : public ScHandleCloser {
 public:
  WinError close_service_handle(std::uint64_t handle) noexcept override {
    return CloseServiceHandle(reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(handle))) ? err::success
                                                                                           : GetLastError();
  }
};

std::shared_ptr<Closer> closer() {
  static auto c = std::make_shared<Closer>();
  return c;
}

std::string text(const wchar_t* s) { return s ? narrow(s, wcslen(s)) : std::string(); }

ServiceStatus from_process_status(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.service_type = s.dwServiceType;
  out.current_state = s.dwCurrentState;
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_specific_exit_code = s.dwServiceSpecificExitCode;
  out.check_point = s.dwCheckPoint;
  out.wait_hint = s.dwWaitHint;
  out.process_id = s.dwProcessId;
  out.service_flags = s.dwServiceFlags;
  return out;
}

class Win32Services final : public ServiceManager {
 public:
  Result<ScHandle> open_sc_manager(const std::string& machine, std::uint32_t access) override {
    // Only this machine: a remote manager is outside what the system does.
    if (!machine.empty()) return Result<ScHandle>::failure(err::invalid_parameter);
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (!h) return Result<ScHandle>::failure(GetLastError());
    return Result<ScHandle>::success(ScHandle(closer(), reinterpret_cast<uintptr_t>(h)));
  }

  Result<ScHandle> open_service(const ScHandle& manager, const std::string& name,
                                std::uint32_t access) override {
    if (!manager) return Result<ScHandle>::failure(err::invalid_handle);
    SC_HANDLE h = OpenServiceW(as_sc(manager), wide(name).c_str(), access);
    if (!h) return Result<ScHandle>::failure(GetLastError());
    return Result<ScHandle>::success(ScHandle(closer(), reinterpret_cast<uintptr_t>(h)));
  }

  Result<ServiceConfig> query_service_config(const ScHandle& service) override {
    using R = Result<ServiceConfig>;
    if (!service) return R::failure(err::invalid_handle);
    DWORD needed = 0;
    std::vector<std::uint8_t> buf;
    for (int attempt = 0; attempt < 4; ++attempt) {
      BOOL ok = QueryServiceConfigW(
          as_sc(service), buf.empty() ? nullptr : reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
          static_cast<DWORD>(buf.size()), &needed);
      if (ok) {
        const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
        ServiceConfig out;
        out.service_type = c->dwServiceType;
        out.start_type = c->dwStartType;
        out.error_control = c->dwErrorControl;
        out.binary_path_name = text(c->lpBinaryPathName);
        out.load_order_group = text(c->lpLoadOrderGroup);
        out.tag_id = c->dwTagId;
        // A double-terminated list of names (groups carry their "+" prefix).
        for (const wchar_t* d = c->lpDependencies; d && *d; d += wcslen(d) + 1)
          out.dependencies.push_back(text(d));
        out.service_start_name = text(c->lpServiceStartName);
        out.display_name = text(c->lpDisplayName);
        return R::success(std::move(out));
      }
      DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return R::failure(e);
      buf.assign(needed, 0);
    }
    return R::failure(err::insufficient_buffer);
  }

  Result<ServiceStatus> query_service_status(const ScHandle& service) override {
    using R = Result<ServiceStatus>;
    if (!service) return R::failure(err::invalid_handle);
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(as_sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                              &needed))
      return R::failure(GetLastError());
    return R::success(from_process_status(s));
  }

  WinError change_service_config(const ScHandle& service, std::uint32_t service_type,
                                 std::uint32_t start_type, std::uint32_t error_control) override {
    if (!service) return err::invalid_handle;
    return ChangeServiceConfigW(as_sc(service), service_type, start_type, error_control, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)
               ? err::success
               : GetLastError();
  }

  WinError start_service(const ScHandle& service) override {
    if (!service) return err::invalid_handle;
    return StartServiceW(as_sc(service), 0, nullptr) ? err::success : GetLastError();
  }

  Result<ServiceStatus> control_service(const ScHandle& service, std::uint32_t control) override {
    using R = Result<ServiceStatus>;
    if (!service) return R::failure(err::invalid_handle);
    SERVICE_STATUS s{};
    WinError e = ControlService(as_sc(service), control, &s) ? err::success : GetLastError();
    ServiceStatus out;
    out.service_type = s.dwServiceType;
    out.current_state = s.dwCurrentState;
    out.controls_accepted = s.dwControlsAccepted;
    out.win32_exit_code = s.dwWin32ExitCode;
    out.service_specific_exit_code = s.dwServiceSpecificExitCode;
    out.check_point = s.dwCheckPoint;
    out.wait_hint = s.dwWaitHint;
    // SERVICE_STATUS has no process id; the handle may be allowed to ask for it.
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(as_sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof(p),
                             &needed)) {
      out.process_id = p.dwProcessId;
      out.service_flags = p.dwServiceFlags;
    }
    // The status comes back on 1061 too (the service is busy changing state).
    return R{e, out};
  }

  Result<std::vector<ServiceEntry>> enum_services_status(const ScHandle& manager, std::uint32_t type_mask,
                                                         std::uint32_t state_mask) override {
    using R = Result<std::vector<ServiceEntry>>;
    if (!manager) return R::failure(err::invalid_handle);
    std::vector<ServiceEntry> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    DWORD resume = 0;
    for (;;) {
      DWORD needed = 0, count = 0;
      BOOL ok = EnumServicesStatusExW(as_sc(manager), SC_ENUM_PROCESS_INFO, type_mask, state_mask, buf.data(),
                                      static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr);
      DWORD e = ok ? 0 : GetLastError();
      if (!ok && e != ERROR_MORE_DATA) return R::failure(e);
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) {
        out.push_back({text(entries[i].lpServiceName), text(entries[i].lpDisplayName),
                       from_process_status(entries[i].ServiceStatusProcess)});
      }
      if (ok) break;
      if (count == 0) buf.resize(std::max<size_t>(buf.size() * 2, needed));
    }
    std::sort(out.begin(), out.end(), [](const ServiceEntry& a, const ServiceEntry& b) {
      return winpath::fold(a.service_name) < winpath::fold(b.service_name);
    });
    return R::success(std::move(out));
  }

  Result<ScHandle> create_service(const ScHandle& manager, const std::string& name, const ServiceConfig& c,
                                  std::uint32_t access) override {
    if (!manager) return Result<ScHandle>::failure(err::invalid_handle);
    // A double-terminated list of dependency names; null for none.
    std::wstring deps;
    for (const auto& d : c.dependencies) {
      deps += wide(d);
      deps.push_back(L'\0');
    }
    deps.push_back(L'\0');
    const std::wstring w_name = wide(name), w_display = wide(c.display_name),
                       w_path = wide(c.binary_path_name), w_group = wide(c.load_order_group),
                       w_account = wide(c.service_start_name);
    SC_HANDLE h =
        CreateServiceW(as_sc(manager), w_name.c_str(), c.display_name.empty() ? nullptr : w_display.c_str(),
                       access, c.service_type, c.start_type, c.error_control, w_path.c_str(),
                       c.load_order_group.empty() ? nullptr : w_group.c_str(), nullptr,
                       c.dependencies.empty() ? nullptr : deps.c_str(),
                       c.service_start_name.empty() ? nullptr : w_account.c_str(), nullptr);
    if (!h) return Result<ScHandle>::failure(GetLastError());
    return Result<ScHandle>::success(ScHandle(closer(), reinterpret_cast<uintptr_t>(h)));
  }

  WinError delete_service(const ScHandle& service) override {
    if (!service) return err::invalid_handle;
    return DeleteService(as_sc(service)) ? err::success : GetLastError();
  }

  WinError set_service_object_security(const ScHandle& service, std::uint32_t info,
                                       const SecurityDescriptor& descriptor) override {
    if (!service) return err::invalid_handle;
    NativeDescriptor native(descriptor, info);
    if (native.error()) return native.error();
    if (!native.get()) return err::invalid_parameter;
    return SetServiceObjectSecurity(as_sc(service), info, native.get()) ? err::success : GetLastError();
  }

  Result<SecurityDescriptor> query_service_object_security(const ScHandle& service,
                                                           std::uint32_t info) override {
    using R = Result<SecurityDescriptor>;
    if (!service) return R::failure(err::invalid_handle);
    DWORD needed = 0;
    std::vector<std::uint8_t> buf;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (QueryServiceObjectSecurity(as_sc(service), info, buf.empty() ? nullptr : buf.data(),
                                     static_cast<DWORD>(buf.size()), &needed))
        return descriptor_from_native(buf.data(), info);
      DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return R::failure(e);
      buf.assign(needed, 0);
    }
    return R::failure(err::insufficient_buffer);
  }

  WinError change_service_sid_type(const ScHandle& service, std::uint32_t sid_type) override {
    if (!service) return err::invalid_handle;
    SERVICE_SID_INFO info{};
    info.dwServiceSidType = sid_type;
    return ChangeServiceConfig2W(as_sc(service), SERVICE_CONFIG_SERVICE_SID_INFO, &info) ? err::success
                                                                                         : GetLastError();
  }
};

}  // namespace

std::unique_ptr<ServiceManager> make_services() { return std::make_unique<Win32Services>(); }

}  // namespace tavrin::platform::win32
