// Facility: ServiceManager. A thin mirror of the Service Control Manager calls
// of advapi32 (OpenSCManagerW, OpenServiceW, QueryServiceConfigW,
// QueryServiceStatusEx, ChangeServiceConfigW, StartServiceW, ControlService,
// EnumServicesStatusExW, CloseServiceHandle, CreateServiceW, DeleteService,
// SetServiceObjectSecurity, QueryServiceObjectSecurity, ChangeServiceConfig2W
// with SERVICE_CONFIG_SERVICE_SID_INFO): the same rights, start types,
// states and Windows error codes as values. As on Windows, a service's start
// type is its registry value HKLM\SYSTEM\CurrentControlSet\Services\<name>\Start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/platform/security.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace svc {

// Service Control Manager rights.
inline constexpr std::uint32_t sc_manager_connect = 0x0001;
inline constexpr std::uint32_t sc_manager_create_service = 0x0002;
inline constexpr std::uint32_t sc_manager_enumerate_service = 0x0004;
inline constexpr std::uint32_t sc_manager_lock = 0x0008;
inline constexpr std::uint32_t sc_manager_query_lock_status = 0x0010;
inline constexpr std::uint32_t sc_manager_modify_boot_config = 0x0020;
inline constexpr std::uint32_t sc_manager_all_access = 0x000F003F;

// Service rights.
inline constexpr std::uint32_t service_query_config = 0x0001;
inline constexpr std::uint32_t service_change_config = 0x0002;
inline constexpr std::uint32_t service_query_status = 0x0004;
inline constexpr std::uint32_t service_enumerate_dependents = 0x0008;
inline constexpr std::uint32_t service_start = 0x0010;
inline constexpr std::uint32_t service_stop = 0x0020;
inline constexpr std::uint32_t service_pause_continue = 0x0040;
inline constexpr std::uint32_t service_interrogate = 0x0080;
inline constexpr std::uint32_t service_user_defined_control = 0x0100;
inline constexpr std::uint32_t service_delete = 0x00010000;  // DELETE
inline constexpr std::uint32_t service_read_control = 0x00020000;
inline constexpr std::uint32_t service_write_dac = 0x00040000;
inline constexpr std::uint32_t service_write_owner = 0x00080000;
inline constexpr std::uint32_t service_all_access = 0x000F01FF;

// Service types.
inline constexpr std::uint32_t kernel_driver = 0x01;
inline constexpr std::uint32_t file_system_driver = 0x02;
inline constexpr std::uint32_t win32_own_process = 0x10;
inline constexpr std::uint32_t win32_share_process = 0x20;
inline constexpr std::uint32_t interactive_process = 0x100;
inline constexpr std::uint32_t type_driver = 0x0B;  // SERVICE_DRIVER
inline constexpr std::uint32_t type_win32 = 0x30;   // SERVICE_WIN32

// Start types 0-4.
inline constexpr std::uint32_t boot_start = 0;
inline constexpr std::uint32_t system_start = 1;
inline constexpr std::uint32_t auto_start = 2;
inline constexpr std::uint32_t demand_start = 3;
inline constexpr std::uint32_t disabled = 4;

// ChangeServiceConfigW: leave this field as it is.
inline constexpr std::uint32_t no_change = 0xFFFFFFFFu;

// Current states.
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t continue_pending = 5;
inline constexpr std::uint32_t pause_pending = 6;
inline constexpr std::uint32_t paused = 7;

// Controls.
inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_pause = 2;
inline constexpr std::uint32_t control_continue = 3;
inline constexpr std::uint32_t control_interrogate = 4;

// Controls accepted (SERVICE_STATUS.dwControlsAccepted).
inline constexpr std::uint32_t accept_stop = 0x1;
inline constexpr std::uint32_t accept_pause_continue = 0x2;
inline constexpr std::uint32_t accept_shutdown = 0x4;

// EnumServicesStatusExW state filter.
inline constexpr std::uint32_t state_active = 0x1;
inline constexpr std::uint32_t state_inactive = 0x2;
inline constexpr std::uint32_t state_all = 0x3;

// Error control.
inline constexpr std::uint32_t error_ignore = 0;
inline constexpr std::uint32_t error_normal = 1;

// Service SID types (SERVICE_SID_INFO.dwServiceSidType).
inline constexpr std::uint32_t sid_type_none = 0;
inline constexpr std::uint32_t sid_type_unrestricted = 1;
inline constexpr std::uint32_t sid_type_restricted = 3;

}  // namespace svc

// Closes backend handles; held by every open handle so it never outlives the
// backend that issued it.
class ScHandleCloser {
 public:
  virtual ~ScHandleCloser() = default;
  [[nodiscard]] virtual WinError close_service_handle(std::uint64_t handle) noexcept = 0;
};

// An SC_HANDLE (to the manager or to a service). Move-only; CloseServiceHandle
// runs on destruction.
class ScHandle {
 public:
  ScHandle() = default;
  ScHandle(std::shared_ptr<ScHandleCloser> closer, std::uint64_t handle)
      : closer_(std::move(closer)), handle_(handle) {}
  ~ScHandle() { (void)close(); }  // a destructor has no one to tell of a failed close
  ScHandle(ScHandle&& o) noexcept : closer_(std::move(o.closer_)), handle_(std::exchange(o.handle_, 0)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      (void)close();  // the old handle is let go whatever the close answers
      closer_ = std::move(o.closer_);
      handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  bool valid() const { return handle_ != 0; }
  explicit operator bool() const { return valid(); }
  std::uint64_t handle() const { return handle_; }

  // CloseServiceHandle; closing an empty handle is a no-op that answers success.
  [[nodiscard]] WinError close() noexcept {
    if (!handle_) return err::success;
    WinError e = closer_ ? closer_->close_service_handle(handle_) : err::success;
    handle_ = 0;
    closer_.reset();
    return e;
  }

 private:
  std::shared_ptr<ScHandleCloser> closer_;
  std::uint64_t handle_ = 0;
};

// QUERY_SERVICE_CONFIGW.
struct ServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::string binary_path_name;
  std::string load_order_group;
  std::uint32_t tag_id = 0;
  std::vector<std::string> dependencies;
  std::string service_start_name;  // the account ("LocalSystem", "NT AUTHORITY\LocalService")
  std::string display_name;
};

// SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  std::uint32_t process_id = 0;
  std::uint32_t service_flags = 0;
};

// ENUM_SERVICE_STATUS_PROCESSW.
struct ServiceEntry {
  std::string service_name;
  std::string display_name;
  ServiceStatus status;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // OpenSCManagerW on this machine (`machine` must be empty) and the active
  // database. 5 when the caller lacks a right in `access`.
  virtual Result<ScHandle> open_sc_manager(const std::string& machine, std::uint32_t access) = 0;

  // OpenServiceW: names compare case-insensitively. 1060 no such service,
  // 5 the service's descriptor refuses `access`, 6 not a manager handle.
  virtual Result<ScHandle> open_service(const ScHandle& manager, const std::string& name,
                                        std::uint32_t access) = 0;

  // QueryServiceConfigW (needs SERVICE_QUERY_CONFIG). The start type is read
  // from the service's registry key.
  virtual Result<ServiceConfig> query_service_config(const ScHandle& service) = 0;

  // QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) (needs SERVICE_QUERY_STATUS).
  virtual Result<ServiceStatus> query_service_status(const ScHandle& service) = 0;

  // ChangeServiceConfigW with every string and pointer argument null: only the
  // three numbers, each svc::no_change to keep it (needs SERVICE_CHANGE_CONFIG).
  // The start type is written to the registry's Start value. 87 for a start type
  // outside 0-4 or boot/system start for a non-driver.
  [[nodiscard]] virtual WinError change_service_config(const ScHandle& service, std::uint32_t service_type,
                                                       std::uint32_t start_type,
                                                       std::uint32_t error_control) = 0;

  // StartServiceW with no arguments (needs SERVICE_START). The service goes to
  // START_PENDING and settles on its own; the caller polls. 1056 already running,
  // 1058 disabled.
  [[nodiscard]] virtual WinError start_service(const ScHandle& service) = 0;

  // ControlService: STOP needs SERVICE_STOP, PAUSE/CONTINUE SERVICE_PAUSE_CONTINUE,
  // INTERROGATE SERVICE_INTERROGATE. Answers the status after the control was
  // sent (also filled on 1061). 1062 not active, 1061 cannot accept the control now.
  virtual Result<ServiceStatus> control_service(const ScHandle& service, std::uint32_t control) = 0;

  // EnumServicesStatusExW(SC_ENUM_PROCESS_INFO, `type_mask`, `state_mask`) on a
  // manager handle opened with SC_MANAGER_ENUMERATE_SERVICE; sorted by name.
  virtual Result<std::vector<ServiceEntry>> enum_services_status(const ScHandle& manager,
                                                                 std::uint32_t type_mask,
                                                                 std::uint32_t state_mask) = 0;

  // CreateServiceW on a manager handle opened with SC_MANAGER_CREATE_SERVICE,
  // from `config`'s type, start type, error control, command line, load-order
  // group ("" none), dependencies, account ("" LocalSystem) and display name;
  // no tag and no password. Answers the new service opened with `access`.
  // 1073 a service of that name exists, 1072 one is marked for deletion, 87 a
  // start type outside 0-4 or boot/system start for a non-driver, 123 a bad name.
  virtual Result<ScHandle> create_service(const ScHandle& manager, const std::string& name,
                                          const ServiceConfig& config, std::uint32_t access) = 0;

  // DeleteService (needs DELETE): marks the service for deletion; it goes when
  // it is stopped and the last handle to it is closed, and stays openable until
  // then. 1072 already marked.
  [[nodiscard]] virtual WinError delete_service(const ScHandle& service) = 0;

  // SetServiceObjectSecurity: the parts `info` selects (security_info::owner
  // needs WRITE_OWNER, dacl WRITE_DAC). 87 for a selected part the descriptor
  // lacks, 1307 an owner the caller may not assign.
  [[nodiscard]] virtual WinError set_service_object_security(const ScHandle& service, std::uint32_t info,
                                                             const SecurityDescriptor& descriptor) = 0;

  // QueryServiceObjectSecurity: the parts `info` selects (READ_CONTROL).
  virtual Result<SecurityDescriptor> query_service_object_security(const ScHandle& service,
                                                                   std::uint32_t info) = 0;

  // ChangeServiceConfig2W(SERVICE_CONFIG_SERVICE_SID_INFO) with one of the
  // svc::sid_type_* values (needs SERVICE_CHANGE_CONFIG). 87 another value.
  [[nodiscard]] virtual WinError change_service_sid_type(const ScHandle& service, std::uint32_t sid_type) = 0;
};

}  // namespace tavrin::platform
