// Simulated TaskScheduler: the COM view of the one task store the schtasks.exe
// stand-in also works on, so a task made through either is seen by both. The
// descriptor a task was registered with decides, for the caller's token, who
// may read, run, change and delete it (as the file rights of a task do).
#include "com_sim.h"
#include "kernel_objects_access.h"
#include "kernel_objects_caller.h"
#include "registry_store.h"
#include "sim_context.h"
#include "task_store.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/tasks_control.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

std::string parent_of(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == 0 || cut == std::string::npos ? "\\" : path.substr(0, cut);
}

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

// What each call needs of a task's descriptor.
constexpr std::uint32_t kReadTask = rights::file_generic_read;
constexpr std::uint32_t kRunTask = rights::file_generic_execute;
constexpr std::uint32_t kChangeTask = rights::file_generic_write;
constexpr std::uint32_t kDeleteTask = rights::delete_;
constexpr std::uint32_t kReadDescriptor = rights::read_control;

// Whether the caller may do `desired` to the task. A descriptor that no longer
// parses (a hand-edited store) grants nothing.
bool allowed(const TaskRecord& r, const KernelCaller& who, std::uint32_t desired) {
  auto sd = sddl_to_security_descriptor(r.sddl);
  if (!sd.ok()) return false;
  for (Ace& a : sd.value.dacl) a.mask = map_generic_mask(a.mask, file_generic_mapping);
  return kobj_access::access_check(sd.value, who, desired);
}

RegisteredTask view(const TaskRecord& r) {
  RegisteredTask t;
  t.path = r.path;
  t.name = leaf_of(r.path);
  t.xml = export_task_xml(r);
  t.enabled = r.enabled;
  t.state = r.enabled ? task_state_ready : task_state_disabled;
  return t;
}

class SimTaskFolder : public TaskFolder {
 public:
  SimTaskFolder(std::shared_ptr<SimContext> ctx, std::string path)
      : ctx_(std::move(ctx)), path_(std::move(path)) {}

  std::string path() const override { return path_; }

  Result<RegisteredTask> get_task(std::string_view name) override {
    std::string p = task_path(path_, name);
    auto tasks = load_tasks(*ctx_);
    TaskRecord* r = p.empty() ? nullptr : find_task(tasks, p);
    if (!r) return Result<RegisteredTask>::failure(hr::task_not_found);
    if (!allowed(*r, kernel_caller_of(*ctx_), kReadTask))
      return Result<RegisteredTask>::failure(hr::e_accessdenied);
    return Result<RegisteredTask>::success(view(*r));
  }

  Result<std::vector<RegisteredTask>> get_tasks(std::uint32_t flags) override {
    std::vector<RegisteredTask> out;
    const KernelCaller who = kernel_caller_of(*ctx_);
    for (const auto& r : load_tasks(*ctx_)) {
      if (!winpath::iequals(parent_of(r.path), path_)) continue;
      if (r.hidden && !(flags & task_enum_hidden)) continue;
      if (!allowed(r, who, kReadTask)) continue;  // the caller does not see it
      out.push_back(view(r));
    }
    return Result<std::vector<RegisteredTask>>::success(std::move(out));
  }

  Result<RegisteredTask> register_task(std::string_view name, std::string_view xml, std::uint32_t flags,
                                       std::string_view user_id, std::string_view, std::uint32_t logon_type,
                                       std::string_view sddl) override {
    using R = Result<RegisteredTask>;
    std::string p = task_path(path_, name);
    if (p.empty()) return R::failure(hr::e_invalidarg);
    if (!(flags & (task_create | task_update | task_validate_only))) return R::failure(hr::e_invalidarg);
    TaskRecord rec;
    HResult h = prepare_task(xml, p, user_id, logon_type_name(logon_type), rec);
    if (h != hr::s_ok) return R::failure(h);
    if (flags & task_disable) rec.enabled = false;
    // The descriptor is applied as given (a text that does not parse fails the
    // registration) and kept in its canonical form.
    auto given = sddl_to_security_descriptor(sddl.empty() ? default_task_sddl(task_user(*ctx_)) : sddl);
    if (!given.ok()) return R::failure(hr::from_win32(given.error));
    rec.sddl = security_descriptor_to_sddl(given.value,
                                           security_info::owner | security_info::group | security_info::dacl);
    if (flags & task_validate_only) return R::success(view(rec));
    HResult result = hr::s_ok;
    const KernelCaller who = kernel_caller_of(*ctx_);
    update_tasks(*ctx_, [&](std::vector<TaskRecord>& tasks) {
      TaskRecord* existing = find_task(tasks, p);
      if (existing && !(flags & task_update)) {
        result = hr::task_exists;
        return false;
      }
      if (existing && !allowed(*existing, who, kChangeTask)) {
        result = hr::e_accessdenied;
        return false;
      }
      if (!existing && !(flags & task_create)) {
        result = hr::task_not_found;
        return false;
      }
      if (existing) {
        rec.path = existing->path;  // the registered spelling stays
        rec.runs = existing->runs;
        *existing = rec;
      } else {
        tasks.push_back(rec);
      }
      return true;
    });
    if (result != hr::s_ok) return R::failure(result);
    return R::success(view(rec));
  }

  HResult delete_task(std::string_view name) override {
    std::string p = task_path(path_, name);
    HResult result = hr::task_not_found;
    const KernelCaller who = kernel_caller_of(*ctx_);
    update_tasks(*ctx_, [&](std::vector<TaskRecord>& tasks) {
      for (auto it = tasks.begin(); it != tasks.end(); ++it) {
        if (!winpath::iequals(it->path, p)) continue;
        if (!allowed(*it, who, kDeleteTask)) {
          result = hr::e_accessdenied;
          return false;
        }
        tasks.erase(it);
        result = hr::s_ok;
        return true;
      }
      return false;
    });
    return result;
  }

  Result<std::string> get_security_descriptor(std::string_view name, std::uint32_t info) override {
    auto r = with_task(name, kReadDescriptor, [](TaskRecord&) { return false; });
    if (!r.ok()) return Result<std::string>::failure(r.error);
    auto sd = sddl_to_security_descriptor(r.value.sddl);
    if (!sd.ok()) return Result<std::string>::failure(hr::from_win32(sd.error));
    return Result<std::string>::success(security_descriptor_to_sddl(sd.value, info));
  }

  HResult set_enabled(std::string_view name, bool enabled) override {
    return with_task(name, kChangeTask,
                     [&](TaskRecord& t) {
                       t.enabled = enabled;
                       return true;
                     })
        .error;
  }

  // Every run is counted in the store, so a test sees what was started.
  HResult run_task(std::string_view name) override {
    return with_task(name, kRunTask,
                     [](TaskRecord& t) {
                       ++t.runs;
                       return true;
                     })
        .error;
  }

 private:
  // Runs `fn` on the task the caller may do `desired` to.
  Result<TaskRecord> with_task(std::string_view name, std::uint32_t desired,
                               const std::function<bool(TaskRecord&)>& fn) {
    std::string p = task_path(path_, name);
    TaskRecord copy;
    bool found = false;
    bool denied = false;
    const KernelCaller who = kernel_caller_of(*ctx_);
    update_tasks(*ctx_, [&](std::vector<TaskRecord>& tasks) {
      TaskRecord* t = p.empty() ? nullptr : find_task(tasks, p);
      if (!t) return false;
      found = true;
      if (!allowed(*t, who, desired)) {
        denied = true;
        return false;
      }
      bool changed = fn(*t);
      copy = *t;
      return changed;
    });
    if (!found) return Result<TaskRecord>::failure(hr::task_not_found);
    if (denied) return Result<TaskRecord>::failure(hr::e_accessdenied);
    return Result<TaskRecord>::success(copy);
  }

  std::shared_ptr<SimContext> ctx_;
  std::string path_;
};

class SimTaskService : public TaskService {
 public:
  explicit SimTaskService(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  Result<std::unique_ptr<TaskFolder>> get_folder(std::string_view path) override {
    using R = Result<std::unique_ptr<TaskFolder>>;
    std::string p(path);
    if (p.size() > 1 && p.back() == '\\') p.pop_back();
    if (p.empty() || p[0] != '\\') return R::failure(hr::e_invalidarg);
    if (p != "\\") {
      // A folder exists while some task lives in it or below it.
      bool exists = false;
      for (const auto& t : load_tasks(*ctx_))
        if (winpath::iequals(t.path.substr(0, std::min(t.path.size(), p.size() + 1)), p + "\\"))
          exists = true;
      if (!exists) return R::failure(hr::task_not_found);
    }
    return R::success(std::make_unique<SimTaskFolder>(ctx_, p));
  }

  std::string connected_user() const override { return task_user(*ctx_).name; }

 private:
  std::shared_ptr<SimContext> ctx_;
};

class SimTaskScheduler : public TaskScheduler {
 public:
  explicit SimTaskScheduler(std::shared_ptr<SimContext> ctx)
      : ctx_(std::move(ctx)), domain_(com_domain(ctx_)) {}

  Result<std::unique_ptr<TaskService>> connect() override {
    if (!thread_apartment(domain_))
      return Result<std::unique_ptr<TaskService>>::failure(hr::co_e_notinitialized);
    return Result<std::unique_ptr<TaskService>>::success(std::make_unique<SimTaskService>(ctx_));
  }

 private:
  std::shared_ptr<SimContext> ctx_;
  std::uint64_t domain_;
};

}  // namespace

std::optional<std::uint32_t> task_runs(const std::string& root, const std::string& path) {
  const SimContext ctx = regstore::context_of(root);
  auto tasks = load_tasks(ctx);
  const TaskRecord* t = find_task(tasks, path);
  if (!t) return std::nullopt;
  return t->runs;
}

std::unique_ptr<platform::TaskScheduler> make_tasks(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimTaskScheduler>(std::move(ctx));
}

}  // namespace tavrin::platform::sim
