// Internal to the sim backend: the one scheduled-task store of the simulated PC
// (the "tasks" state file), behind both the Task Scheduler interface and the
// schtasks.exe stand-in. Each task is kept as its registered task XML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_context.h"
#include "tavrin/platform/hresult.h"

namespace tavrin::platform::sim {

struct TaskRecord {
  std::string path;  // "\Name" or "\Folder\Name", as registered
  std::string xml;   // the definition as registered (URI filled in)
  std::string sddl;
  bool enabled = true;
  bool hidden = false;
  std::uint32_t runs = 0;
};

// The current user a connection and schtasks act as: {"sid": ..., "name": "PC\user"}.
struct TaskUser {
  std::string sid;
  std::string name;
};
TaskUser task_user(const SimContext& ctx);

// "\" + name for a relative name; an absolute one ("\a\b") is kept; "" when invalid.
std::string task_path(std::string_view folder, std::string_view name);

// Reads or changes the store under its lock (seeded from the profile the first
// time). `fn` answers whether it changed the list.
std::vector<TaskRecord> load_tasks(const SimContext& ctx);
bool update_tasks(const SimContext& ctx, const std::function<bool(std::vector<TaskRecord>&)>& fn);

// Finds a task by path, case-insensitively.
TaskRecord* find_task(std::vector<TaskRecord>& tasks, std::string_view path);

// Checks and prepares a task XML for registration at `path`: parses it, applies
// the user and logon type overrides, fills RegistrationInfo/URI. Answers the
// HRESULT and, on success, the record's xml, enabled and hidden.
HResult prepare_task(std::string_view xml, const std::string& path, std::string_view user_id,
                     std::string_view logon_type, TaskRecord& out);

// The definition as Task Scheduler exports it: the documented defaults left out.
std::string export_task_xml(const TaskRecord& task);

// The task XML schtasks /Create writes for a command (/TR), a schedule (/SC) and a
// run level (/RL). `schedule` is "ONLOGON" or "ONSTART".
std::string schtasks_task_xml(const TaskUser& user, std::string_view tr, std::string_view schedule,
                              bool highest);

// The descriptor a task gets when none is given.
std::string default_task_sddl(const TaskUser& user);

// The name of a TASK_LOGON_TYPE in task XML ("S4U", "InteractiveToken", ...).
std::string logon_type_name(std::uint32_t type);

}  // namespace tavrin::platform::sim
