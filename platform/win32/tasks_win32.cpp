// Scheduled tasks on Windows: the Task Scheduler 2.0 COM interface
// (ITaskService, ITaskFolder, IRegisteredTask), tasks exchanged as XML.
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <taskschd.h>

#include <string>
#include <vector>

#include "com_win32.h"
#include "tavrin/platform/tasks.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// A VARIANT holding a string, or VT_EMPTY for an empty one (the API's "not given").
class TextVariant {
 public:
  explicit TextVariant(std::string_view s) {
    VariantInit(&v_);
    if (!s.empty()) {
      v_.vt = VT_BSTR;
      v_.bstrVal = SysAllocString(wide(std::string(s)).c_str());
    }
  }
  ~TextVariant() { VariantClear(&v_); }
  TextVariant(const TextVariant&) = delete;
  TextVariant& operator=(const TextVariant&) = delete;
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

VARIANT empty_variant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

Result<RegisteredTask> describe(IRegisteredTask* t) {
  using R = Result<RegisteredTask>;
  RegisteredTask out;
  Bstr name, path, xml;
  VARIANT_BOOL enabled = VARIANT_TRUE;
  TASK_STATE state = TASK_STATE_UNKNOWN;
  HRESULT hr = t->get_Name(name.out());
  if (SUCCEEDED(hr)) hr = t->get_Path(path.out());
  if (SUCCEEDED(hr)) hr = t->get_Xml(xml.out());
  if (SUCCEEDED(hr)) hr = t->get_Enabled(&enabled);
  if (SUCCEEDED(hr)) hr = t->get_State(&state);
  if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
  out.name = name.text();
  out.path = path.text();
  out.xml = xml.text();
  out.enabled = enabled != VARIANT_FALSE;
  out.state = static_cast<std::uint32_t>(state);
  return R::success(std::move(out));
}

class Win32TaskFolder final : public TaskFolder {
 public:
  explicit Win32TaskFolder(ITaskFolder* f) : f_(f) {}
  ~Win32TaskFolder() override { f_->Release(); }
  Win32TaskFolder(const Win32TaskFolder&) = delete;
  Win32TaskFolder& operator=(const Win32TaskFolder&) = delete;

  std::string path() const override {
    Bstr p;
    return SUCCEEDED(f_->get_Path(p.out())) ? p.text() : std::string();
  }

  Result<RegisteredTask> get_task(std::string_view name) override {
    Com<IRegisteredTask> t;
    if (HRESULT hr = open(name, t); FAILED(hr))
      return Result<RegisteredTask>::failure(static_cast<HResult>(hr));
    return describe(t.get());
  }

  Result<std::vector<RegisteredTask>> get_tasks(std::uint32_t flags) override {
    using R = Result<std::vector<RegisteredTask>>;
    Com<IRegisteredTaskCollection> all;
    HRESULT hr = f_->GetTasks(static_cast<LONG>(flags), all.out());
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    LONG count = 0;
    hr = all->get_Count(&count);
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    std::vector<RegisteredTask> out;
    for (LONG i = 1; i <= count; ++i) {  // the collection counts from 1
      VARIANT index;
      VariantInit(&index);
      index.vt = VT_I4;
      index.lVal = i;
      Com<IRegisteredTask> t;
      hr = all->get_Item(index, t.out());
      if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
      auto d = describe(t.get());
      if (!d.ok()) return R::failure(d.error);
      out.push_back(std::move(d.value));
    }
    return R::success(std::move(out));
  }

  Result<RegisteredTask> register_task(std::string_view name, std::string_view xml, std::uint32_t flags,
                                       std::string_view user_id, std::string_view password,
                                       std::uint32_t logon_type, std::string_view sddl) override {
    Bstr n{std::string(name)}, x{std::string(xml)};
    TextVariant user(user_id), pass(password), sd(sddl);
    Com<IRegisteredTask> t;
    HRESULT hr = f_->RegisterTask(n.get(), x.get(), static_cast<LONG>(flags), user.get(), pass.get(),
                                  static_cast<TASK_LOGON_TYPE>(logon_type), sd.get(), t.out());
    if (FAILED(hr)) return Result<RegisteredTask>::failure(static_cast<HResult>(hr));
    if (!t) return Result<RegisteredTask>::success(RegisteredTask{});  // validate-only registers nothing
    return describe(t.get());
  }

  HResult delete_task(std::string_view name) override {
    Bstr n{std::string(name)};
    return static_cast<HResult>(f_->DeleteTask(n.get(), 0));
  }

  Result<std::string> get_security_descriptor(std::string_view name, std::uint32_t info) override {
    Com<IRegisteredTask> t;
    if (HRESULT hr = open(name, t); FAILED(hr)) return Result<std::string>::failure(static_cast<HResult>(hr));
    Bstr sddl;
    HRESULT hr = t->GetSecurityDescriptor(static_cast<LONG>(info), sddl.out());
    if (FAILED(hr)) return Result<std::string>::failure(static_cast<HResult>(hr));
    return Result<std::string>::success(sddl.text());
  }

  HResult set_enabled(std::string_view name, bool enabled) override {
    Com<IRegisteredTask> t;
    if (HRESULT hr = open(name, t); FAILED(hr)) return static_cast<HResult>(hr);
    return static_cast<HResult>(t->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE));
  }

  HResult run_task(std::string_view name) override {
    Com<IRegisteredTask> t;
    if (HRESULT hr = open(name, t); FAILED(hr)) return static_cast<HResult>(hr);
    Com<IRunningTask> running;
    return static_cast<HResult>(t->Run(empty_variant(), running.out()));
  }

 private:
  HRESULT open(std::string_view name, Com<IRegisteredTask>& t) {
    Bstr n{std::string(name)};
    return f_->GetTask(n.get(), t.out());
  }

  ITaskFolder* f_;
};

class Win32TaskService final : public TaskService {
 public:
  explicit Win32TaskService(ITaskService* s) : s_(s) {}
  ~Win32TaskService() override { s_->Release(); }
  Win32TaskService(const Win32TaskService&) = delete;
  Win32TaskService& operator=(const Win32TaskService&) = delete;

  Result<std::unique_ptr<TaskFolder>> get_folder(std::string_view path) override {
    using R = Result<std::unique_ptr<TaskFolder>>;
    Bstr p{std::string(path)};
    ITaskFolder* f = nullptr;
    HRESULT hr = s_->GetFolder(p.get(), &f);
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    return R::success(std::make_unique<Win32TaskFolder>(f));
  }

  std::string connected_user() const override {
    Bstr user, domain;
    if (FAILED(s_->get_ConnectedUser(user.out()))) return "";
    if (FAILED(s_->get_ConnectedDomain(domain.out())) || domain.text().empty()) return user.text();
    return domain.text() + "\\" + user.text();
  }

 private:
  ITaskService* s_;
};

class Win32TaskScheduler final : public TaskScheduler {
 public:
  Result<std::unique_ptr<TaskService>> connect() override {
    using R = Result<std::unique_ptr<TaskService>>;
    CLSID id{};
    HRESULT hr = CLSIDFromString(L"{0F87369F-A4E5-4CFC-BD3E-73E6154572DD}", &id);  // TaskScheduler
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    ITaskService* s = nullptr;
    hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                          reinterpret_cast<void**>(&s));
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    auto service = std::make_unique<Win32TaskService>(s);
    hr = s->Connect(empty_variant(), empty_variant(), empty_variant(), empty_variant());
    if (FAILED(hr)) return R::failure(static_cast<HResult>(hr));
    return R::success(std::move(service));
  }
};

}  // namespace

std::unique_ptr<TaskScheduler> make_task_scheduler() { return std::make_unique<Win32TaskScheduler>(); }

}  // namespace tavrin::platform::win32
