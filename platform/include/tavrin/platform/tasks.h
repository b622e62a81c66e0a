// Facility: TaskScheduler, the Task Scheduler 2.0 COM interface (CLSID
// "Schedule.Service"): ITaskService, ITaskFolder, IRegisteredTask. Tasks are
// exchanged as task XML (schema 1.2). Results carry HRESULTs in `error`;
// COM must be initialised on the calling thread (Wmi::co_initialize_ex).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/hresult.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

// TASK_CREATION flags of RegisterTask.
inline constexpr std::uint32_t task_validate_only = 0x1;
inline constexpr std::uint32_t task_create = 0x2;
inline constexpr std::uint32_t task_update = 0x4;
inline constexpr std::uint32_t task_create_or_update = 0x6;
inline constexpr std::uint32_t task_disable = 0x8;
inline constexpr std::uint32_t task_dont_add_principal_ace = 0x10;

// TASK_LOGON_TYPE.
inline constexpr std::uint32_t task_logon_none = 0;
inline constexpr std::uint32_t task_logon_password = 1;
inline constexpr std::uint32_t task_logon_s4u = 2;
inline constexpr std::uint32_t task_logon_interactive_token = 3;
inline constexpr std::uint32_t task_logon_group = 4;
inline constexpr std::uint32_t task_logon_service_account = 5;

// GetTasks flag: include hidden tasks.
inline constexpr std::uint32_t task_enum_hidden = 0x1;

// TASK_STATE.
inline constexpr std::uint32_t task_state_unknown = 0;
inline constexpr std::uint32_t task_state_disabled = 1;
inline constexpr std::uint32_t task_state_queued = 2;
inline constexpr std::uint32_t task_state_ready = 3;
inline constexpr std::uint32_t task_state_running = 4;

// SECURITY_INFORMATION bits for get_security_descriptor.
inline constexpr std::uint32_t task_security_owner = 0x1;
inline constexpr std::uint32_t task_security_group = 0x2;
inline constexpr std::uint32_t task_security_dacl = 0x4;

namespace hr {
inline constexpr HResult sched_e_invalidvalue = 0x80041318;  // a value of the XML is out of range
inline constexpr HResult sched_e_missingnode = 0x80041319;   // a required element is missing
inline constexpr HResult sched_e_malformedxml = 0x8004131A;  // the task XML does not parse
inline constexpr HResult task_not_found = 0x80070002;        // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr HResult task_exists = 0x800700B7;           // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)
inline constexpr HResult not_connected = 0x800704E3;         // HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED)
}  // namespace hr

// The settings Task Scheduler leaves out of a definition it exports (get_Xml)
// when they hold their documented default: the element `child` of every
// element at `parent` (a path of element names below Task) whose text is
// `value`. A definition read back compares with the one registered only with
// these put back in.
struct TaskXmlDefault {
  const char* parent;
  const char* child;
  const char* value;
};
inline constexpr TaskXmlDefault task_xml_defaults[] = {
    {"Settings", "RunOnlyIfNetworkAvailable", "false"},
    {"Settings", "AllowStartOnDemand", "true"},
    {"Settings", "Enabled", "true"},
    {"Settings", "RunOnlyIfIdle", "false"},
    {"Settings", "WakeToRun", "false"},
    {"Settings", "Priority", "7"},
    {"Triggers/TimeTrigger", "Enabled", "true"},
    {"Triggers/BootTrigger", "Enabled", "true"},
    {"Triggers/LogonTrigger", "Enabled", "true"},
    {"Triggers/TimeTrigger/Repetition", "StopAtDurationEnd", "false"},
};

// What IRegisteredTask reports.
struct RegisteredTask {
  std::string name;  // "TavrinOptimizerAutoStart"
  std::string path;  // "\TavrinOptimizerAutoStart"
  std::string xml;   // get_Xml: the definition as Task Scheduler exports it (defaults left out)
  bool enabled = true;
  std::uint32_t state = task_state_ready;
};

// ITaskFolder. Names are relative to the folder (a leading "\" makes them absolute);
// they compare case-insensitively. Released on destruction.
class TaskFolder {
 public:
  virtual ~TaskFolder() = default;
  // get_Path: "\" for the root folder.
  virtual std::string path() const = 0;
  // GetTask: task_not_found when absent.
  virtual Result<RegisteredTask> get_task(std::string_view name) = 0;
  // GetTasks: the folder's own tasks (not its subfolders'); hidden ones only with task_enum_hidden.
  virtual Result<std::vector<RegisteredTask>> get_tasks(std::uint32_t flags) = 0;
  // RegisterTask(path, xmlText, flags, userId, password, logonType, sddl). `user_id`
  // and `logon_type` (when not task_logon_none) replace the principal's; an empty
  // `sddl` gives the default descriptor. task_exists for task_create on an existing
  // task, task_not_found for task_update on a missing one, sched_e_* for bad XML.
  virtual Result<RegisteredTask> register_task(std::string_view name, std::string_view xml,
                                               std::uint32_t flags, std::string_view user_id,
                                               std::string_view password, std::uint32_t logon_type,
                                               std::string_view sddl) = 0;
  // DeleteTask(name, 0): task_not_found when absent.
  [[nodiscard]] virtual HResult delete_task(std::string_view name) = 0;
  // IRegisteredTask::GetSecurityDescriptor: the task's descriptor as SDDL.
  virtual Result<std::string> get_security_descriptor(std::string_view name, std::uint32_t info) = 0;
  // IRegisteredTask::put_Enabled.
  [[nodiscard]] virtual HResult set_enabled(std::string_view name, bool enabled) = 0;
  // IRegisteredTask::Run(no parameters): starts the task's action now.
  [[nodiscard]] virtual HResult run_task(std::string_view name) = 0;
};

// ITaskService after a successful Connect.
class TaskService {
 public:
  virtual ~TaskService() = default;
  // GetFolder: "\" is the root; task_not_found for a folder that does not exist.
  virtual Result<std::unique_ptr<TaskFolder>> get_folder(std::string_view path) = 0;
  // get_ConnectedUser: "DOMAIN\user" of the connection.
  virtual std::string connected_user() const = 0;
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // CoCreateInstance("Schedule.Service") and ITaskService::Connect() with no
  // arguments: this machine, the current user. co_e_notinitialized without COM
  // on the calling thread.
  virtual Result<std::unique_ptr<TaskService>> connect() = 0;
};

}  // namespace tavrin::platform
