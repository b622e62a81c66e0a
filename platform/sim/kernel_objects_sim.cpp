// Simulated KernelObjects: one object namespace per sim root, shared by every
// process on it.
//
// The objects live in a table under <root>/kobj (names, types, descriptors,
// mutex owners, event states), read and changed under an exclusive flock. What
// the kernel does when a process dies is left to the host kernel: each process
// holding handles to an object keeps a shared flock on the object's ".ref" file,
// and the thread owning a mutex keeps an exclusive flock on its ".own" file.
// Both go when the process ends in any way, so an object nobody holds is seen as
// gone, and a mutex whose owner's flock is free was abandoned. Several simulated
// processes may share one host process (two Platform instances on one root): each
// opens its own descriptions of those files, so flocks tell them apart, and the
// owner of a mutex is (simulated process, thread).
//
// Waits block until the table is replaced or a mutex owner's descriptor closes
// (its release, or the end of its thread or process), through the sim's change
// watch; they never re-read the table on a timer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "change_watch.h"
#include "kernel_objects_access.h"
#include "kernel_objects_caller.h"
#include "sim_context.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/sim/kernel_objects_control.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::platform::sim {

namespace {

using json = nlohmann::json;
namespace ka = kobj_access;

// How long a wait sleeps between looks where no change can be watched for.
constexpr auto kFallbackPoll = std::chrono::milliseconds(2);

// A serial per host thread, never reused (thread ids are).
std::uint64_t thread_serial() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t id = next++;
  return id;
}

int open_file(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int flock_retry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Fresh entropy on every call: a forked child must never repeat its parent's ids.
std::string random_id() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The object table. Kernel objects do not outlive a restart, so writes are
// atomic against a killed process (rename) but never synced to disk.
class ObjectTable {
 public:
  explicit ObjectTable(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Runs `fn` on the table under the exclusive lock; writes back when it returns true.
  void update(const std::function<bool(json&)>& fn) const {
    // Read-only: closing it is then no change the waiters' watch reports, so a
    // waiter's own look at the table never wakes it (or the others) again.
    int lock = open_file(dir_ + "/objects.lock", O_RDONLY | O_CREAT);
    if (lock < 0) throw std::runtime_error("kernel objects: cannot open the table lock");
    if (flock_retry(lock, LOCK_EX) != 0) {
      ::close(lock);
      throw std::runtime_error("kernel objects: cannot lock the table");
    }
    try {
      json doc = read();
      if (fn(doc)) write(doc);
    } catch (...) {
      ::close(lock);
      throw;
    }
    ::close(lock);
  }

 private:
  json read() const {
    // Read with plain calls: a waiter looks at the table every time it wakes,
    // and a stream (locale, buffers) costs more than the parse.
    json doc;
    int fd = open_file(dir_ + "/objects.json", O_RDONLY);
    if (fd >= 0) {
      std::string text;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          text.clear();
          break;
        }
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      doc = json::parse(text, nullptr, false);
    }
    // A missing or damaged table is an empty namespace.
    if (!doc.is_object()) doc = json::object();
    if (!doc["objects"].is_object()) doc["objects"] = json::object();
    if (!doc["names"].is_object()) doc["names"] = json::object();
    return doc;
  }

  void write(const json& doc) const {
    std::string tmp = dir_ + "/objects." + std::to_string(::getpid()) + "." + random_id() + ".tmp";
    std::string text = doc.dump();
    int fd = open_file(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) throw std::runtime_error("kernel objects: cannot write the table");
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error("kernel objects: table write failed");
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), (dir_ + "/objects.json").c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("kernel objects: table rename failed");
    }
  }

  std::string dir_;
};

class Process;

// Every live simulated process of this host process, for the thread-exit hook.
struct LiveProcesses {
  std::mutex m;
  std::vector<std::weak_ptr<Process>> procs;
};
LiveProcesses& live_processes() {
  static auto* r = new LiveProcesses;
  return *r;
}

void abandon_thread_mutexes(std::uint64_t thread);

// Constructed in a thread the first time it owns a mutex; a thread that ends
// while owning mutexes abandons them, as Windows does.
struct ThreadExitHook {
  ~ThreadExitHook() { abandon_thread_mutexes(thread_serial()); }
};
void note_owning_thread() {
  static thread_local ThreadExitHook hook;
  (void)hook;
}

// One simulated process: its handle table, the flocks that show it holds
// objects and owns mutexes, and the token its calls act as.
class Process final : public KernelHandle::Closer {
 public:
  Process(std::string dir, KernelCaller who)
      : table_(dir),
        watch_(dir, {{"objects.json"}, {".own", ".ref"}}, kFallbackPoll),
        who_(std::move(who)),
        tag_(std::to_string(::getpid()) + "-" + random_id()) {}
  ~Process() override { kill(); }

  struct HandleEntry {
    std::string id;
    std::string type;
    std::uint32_t access = 0;
  };

  // The process ends: the host kernel drops its flocks, which is what every
  // other process sees. The table is left as it stands, as after a crash.
  void kill() noexcept {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    alive_ = false;
    for (auto& [id, o] : owned_) {
      ::close(o.fd);
      ::close(o.mark);
    }
    for (auto& [id, r] : refs_) ::close(r.fd);
    owned_.clear();
    refs_.clear();
    handles_.clear();
  }

  WinError close_handle(std::uint64_t value) noexcept override {
    std::lock_guard lock(mu_);
    if (!alive_) return err::invalid_handle;
    auto it = handles_.find(value);
    if (it == handles_.end()) return err::invalid_handle;
    std::string id = it->second.id;
    handles_.erase(it);
    auto r = refs_.find(id);
    if (r != refs_.end() && --r->second.count == 0) {
      ::close(r->second.fd);
      refs_.erase(r);
    }
    return err::success;
  }

  void set_caller(const KernelCaller& who) {
    std::lock_guard lock(mu_);
    who_ = who;
  }

  // ---- creating and opening ----

  CreatedObject create(const std::string& type, const SecurityDescriptor* given, const std::string& name,
                       const std::function<void(json&)>& init, bool initial_owner) {
    CreatedObject out;
    try {
      std::lock_guard lock(mu_);
      const auto& mapping = this->mapping(type);
      std::uint32_t all = mapping.all;
      SecurityDescriptor desc;
      if (WinError e = ka::assign(given, caller(), mapping, desc)) return {e, {}};

      std::string key;
      if (!name.empty()) {
        WinError e = name_key(name, key);
        if (e) return {e, {}};
      }
      std::string found_id;
      WinError error = err::success;
      std::uint64_t value = 0;
      table_.update([&](json& doc) {
        bool changed = false;
        if (!key.empty()) {
          found_id = lookup(doc, key, changed);
          if (!found_id.empty()) {
            const json& o = doc["objects"][found_id];
            if (o.value("type", "") != type) {
              error = err::invalid_handle;
              return changed;
            }
            if (!check(o, all)) {
              error = err::access_denied;
              return changed;
            }
            value = attach(found_id, type, all);
            error = value ? err::already_exists : err::not_enough_memory;
            return changed;
          }
        }
        sweep(doc);
        std::string id = random_id();
        json o = {{"type", type},     {"name", key}, {"sd", ka::to_json(desc)},
                  {"owner", nullptr}, {"count", 0},  {"abandoned", false}};
        init(o);
        value = attach(id, type, all);
        if (!value) {
          error = err::not_enough_memory;
          return true;
        }
        if (initial_owner) take_ownership(id, o);
        doc["objects"][id] = std::move(o);
        if (!key.empty()) doc["names"][key] = id;
        return true;
      });
      if (value && error != err::success && error != err::already_exists) value = 0;
      if (!value) return {error ? error : err::not_enough_memory, {}};
      out.error = error;
      out.handle = KernelHandle(self(), value);
    } catch (...) {
      return {err::not_enough_memory, {}};
    }
    return out;
  }

  Result<KernelHandle> open(const std::string& type, std::uint32_t desired, const std::string& name) {
    try {
      std::lock_guard lock(mu_);
      if (name.empty()) return Result<KernelHandle>::failure(err::invalid_parameter);
      std::string key;
      if (WinError e = name_key(name, key)) return Result<KernelHandle>::failure(e);
      std::uint32_t access = map_generic_mask(desired, mapping(type));
      WinError error = err::success;
      std::uint64_t value = 0;
      table_.update([&](json& doc) {
        bool changed = false;
        std::string id = lookup(doc, key, changed);
        if (id.empty()) {
          error = err::file_not_found;
        } else if (doc["objects"][id].value("type", "") != type) {
          error = err::invalid_handle;
        } else if (!check(doc["objects"][id], access)) {
          error = err::access_denied;
        } else {
          value = attach(id, type, access);
          if (!value) error = err::not_enough_memory;
        }
        return changed;
      });
      if (!value) return Result<KernelHandle>::failure(error);
      return Result<KernelHandle>::success(KernelHandle(self(), value));
    } catch (...) {
      return Result<KernelHandle>::failure(err::not_enough_memory);
    }
  }

  // ---- operations on a handle ----

  WinError release_mutex(const KernelHandle& h) {
    try {
      std::lock_guard lock(mu_);
      HandleEntry e;
      if (WinError r = resolve(h, e)) return r;
      if (e.type != "mutex") return err::invalid_handle;
      WinError result = err::not_owner;
      std::uint64_t me = thread_serial();
      table_.update([&](json& doc) {
        json& o = doc["objects"][e.id];
        if (!is_me(o["owner"], me)) return false;
        result = err::success;
        o["count"] = o.value("count", 1) - 1;
        if (o["count"].get<long long>() <= 0) {
          o["owner"] = nullptr;
          o["count"] = 0;
          drop_ownership(e.id);
        }
        return true;
      });
      return result;
    } catch (...) {
      return err::not_enough_memory;
    }
  }

  WinError set_event(const KernelHandle& h, bool state) {
    try {
      std::lock_guard lock(mu_);
      HandleEntry e;
      if (WinError r = resolve(h, e)) return r;
      if (e.type != "event") return err::invalid_handle;
      if (!(e.access & kobj::event_modify_state)) return err::access_denied;
      table_.update([&](json& doc) {
        doc["objects"][e.id]["signaled"] = state;
        return true;
      });
      return err::success;
    } catch (...) {
      return err::not_enough_memory;
    }
  }

  KernelWait wait(const KernelHandle& h, std::uint32_t ms) {
    using clock = std::chrono::steady_clock;
    const bool forever = ms == kobj::infinite;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    for (;;) {
      std::uint64_t seen = watch_.generation();
      KernelWait got = try_wait(h);
      if (got.result != kobj::wait_timeout) return got;
      if (!forever && clock::now() >= deadline) return got;
      // Nothing changed until the deadline: the object is still not signalled.
      if (!watch_.wait(seen, forever ? std::nullopt : std::optional<clock::time_point>(deadline))) return got;
    }
  }

  Result<SecurityDescriptor> security_info(const KernelHandle& h, std::uint32_t info) {
    using R = Result<SecurityDescriptor>;
    try {
      std::lock_guard lock(mu_);
      HandleEntry e;
      if (WinError r = resolve(h, e)) return R::failure(r);
      if (!(e.access & kobj::read_control)) return R::failure(err::access_denied);
      std::optional<SecurityDescriptor> desc;
      table_.update([&](json& doc) {
        if (doc["objects"].contains(e.id)) desc = ka::from_json(doc["objects"][e.id]["sd"]);
        return false;
      });
      if (!desc) return R::failure(err::invalid_security_descr);
      return R::success(ka::select(*desc, info));
    } catch (...) {
      return R::failure(err::not_enough_memory);
    }
  }

  // Called from a thread that is ending: its mutexes become abandoned.
  void abandon(std::uint64_t thread) noexcept {
    try {
      std::lock_guard lock(mu_);
      if (!alive_) return;
      std::vector<std::string> ids;
      for (auto& [id, o] : owned_)
        if (o.thread == thread) ids.push_back(id);
      if (ids.empty()) return;
      table_.update([&](json& doc) {
        for (const auto& id : ids) {
          if (!doc["objects"].contains(id)) continue;
          json& o = doc["objects"][id];
          if (!is_me(o["owner"], thread)) continue;
          o["owner"] = nullptr;
          o["count"] = 0;
          o["abandoned"] = true;
        }
        return true;
      });
      for (const auto& id : ids) drop_ownership(id);
    } catch (...) {
    }
  }

  void bind_self(const std::shared_ptr<Process>& me) { self_ = me; }

 private:
  struct Ref {
    int fd = -1;
    int count = 0;
  };
  struct Owned {
    std::uint64_t thread = 0;
    int fd = -1;    // read-only, holds the owner's flock
    int mark = -1;  // opened for writing: its close wakes the waiters
  };

  std::shared_ptr<Process> self() { return self_.lock(); }

  std::string path(const std::string& id, const char* ext) const { return table_.dir() + "/" + id + ext; }

  const ka::Caller& caller() const { return who_; }

  static const GenericMapping& mapping(const std::string& type) {
    return type == "mutex" ? mutant_generic_mapping : ka::event_generic_mapping;
  }

  // The namespace key of a name: "Global\<name>" or "Session\<n>\<name>".
  WinError name_key(const std::string& name, std::string& key) const {
    if (utf16::to_u16(name).size() > 260) return err::filename_exced_range;
    std::string base = name;
    std::string ns = who_.session_id == 0 ? "Global" : "Session\\" + std::to_string(who_.session_id);
    if (name.rfind("Global\\", 0) == 0) {
      ns = "Global";
      base = name.substr(7);
    } else if (name.rfind("Local\\", 0) == 0) {
      base = name.substr(6);
    }
    if (base.empty()) return err::invalid_name;
    // A further backslash names an object directory that does not exist.
    if (base.find('\\') != std::string::npos) return err::path_not_found;
    key = ns + "\\" + base;
    return err::success;
  }

  // True while some process holds a handle to the object.
  bool held(const std::string& id) const {
    if (refs_.count(id)) return true;
    int fd = open_file(path(id, ".ref"), O_RDWR);
    if (fd < 0) return false;
    bool free = flock_retry(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !free;
  }

  void forget(json& doc, const std::string& id) const {
    const json& o = doc["objects"][id];
    std::string key = o.value("name", "");
    if (!key.empty() && doc["names"].value(key, "") == id) doc["names"].erase(key);
    doc["objects"].erase(id);
    ::unlink(path(id, ".ref").c_str());
    ::unlink(path(id, ".own").c_str());
  }

  // The live object of a name, or "" (a dead entry is removed on the way).
  std::string lookup(json& doc, const std::string& key, bool& changed) const {
    auto it = doc["names"].find(key);
    if (it == doc["names"].end()) return "";
    std::string id = it->get<std::string>();
    if (doc["objects"].contains(id) && held(id)) return id;
    if (doc["objects"].contains(id)) {
      forget(doc, id);
    } else {
      doc["names"].erase(key);
    }
    changed = true;
    return "";
  }

  // Removes every object no process holds any more.
  void sweep(json& doc) const {
    std::vector<std::string> dead;
    for (auto& [id, o] : doc["objects"].items())
      if (!held(id)) dead.push_back(id);
    for (const auto& id : dead) forget(doc, id);
  }

  bool check(const json& o, std::uint32_t access) const {
    auto desc = ka::from_json(o["sd"]);
    if (!desc) return false;
    return ka::access_check(*desc, caller(), access);
  }

  // A new handle to object `id`; 0 when the process cannot show it holds it.
  std::uint64_t attach(const std::string& id, const std::string& type, std::uint32_t access) {
    auto& r = refs_[id];
    if (r.count == 0) {
      r.fd = open_file(path(id, ".ref"), O_RDWR | O_CREAT);
      if (r.fd < 0 || flock_retry(r.fd, LOCK_SH | LOCK_NB) != 0) {
        if (r.fd >= 0) ::close(r.fd);
        refs_.erase(id);
        return 0;
      }
    }
    ++r.count;
    std::uint64_t value = next_handle_;
    next_handle_ += 4;
    handles_[value] = {id, type, access};
    return value;
  }

  bool is_me(const json& owner, std::uint64_t thread) const {
    return owner.is_object() && owner.value("process", "") == tag_ && owner.value("thread", 0ull) == thread;
  }

  // Takes the owner's flock; false when another process's thread still has it.
  // The try opens the file read-only, so a waiter's failed try never looks
  // like a change to the other waiters; the owner also keeps a descriptor
  // opened for writing, whose close (a release, or its process ending in any
  // way) is the change they wake on.
  bool take_ownership(const std::string& id, json& o) {
    int fd = open_file(path(id, ".own"), O_RDONLY | O_CREAT);
    if (fd < 0) return false;
    if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    int mark = open_file(path(id, ".own"), O_WRONLY);
    if (mark < 0) {
      ::close(fd);
      return false;
    }
    std::uint64_t me = thread_serial();
    owned_[id] = {me, fd, mark};
    o["owner"] = {{"process", tag_}, {"thread", me}};
    o["count"] = 1;
    note_owning_thread();
    return true;
  }

  void drop_ownership(const std::string& id) {
    auto it = owned_.find(id);
    if (it == owned_.end()) return;
    flock_retry(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
    ::close(it->second.mark);
    owned_.erase(it);
  }

  KernelWait try_wait(const KernelHandle& h) {
    try {
      std::lock_guard lock(mu_);
      HandleEntry e;
      if (WinError r = resolve(h, e)) return {kobj::wait_failed, r};
      if (!(e.access & kobj::synchronize)) return {kobj::wait_failed, err::access_denied};
      KernelWait got{kobj::wait_timeout, err::success};
      std::uint64_t me = thread_serial();
      table_.update([&](json& doc) {
        if (!doc["objects"].contains(e.id)) {
          got = {kobj::wait_failed, err::invalid_handle};
          return false;
        }
        json& o = doc["objects"][e.id];
        if (e.type == "event") {
          if (!o.value("signaled", false)) return false;
          if (!o.value("manual", false)) o["signaled"] = false;
          got.result = kobj::wait_object_0;
          return !o.value("manual", false);
        }
        const json& owner = o["owner"];
        if (is_me(owner, me)) {
          o["count"] = o.value("count", 0) + 1;
          got.result = kobj::wait_object_0;
          return true;
        }
        bool abandoned = o.value("abandoned", false);
        if (owner.is_object()) {
          // Another thread of this process owns it: it is alive, or its exit
          // hook would have abandoned the mutex.
          if (owner.value("process", "") == tag_) return false;
          // Another process: free flock means it ended while owning the mutex.
          abandoned = true;
        }
        if (!take_ownership(e.id, o)) return false;
        o["abandoned"] = false;
        got.result = abandoned ? kobj::wait_abandoned : kobj::wait_object_0;
        return true;
      });
      return got;
    } catch (...) {
      return {kobj::wait_failed, err::not_enough_memory};
    }
  }

  WinError resolve(const KernelHandle& h, HandleEntry& out) const {
    if (!h.valid() || h.closer() != this || !alive_) return err::invalid_handle;
    auto it = handles_.find(h.value());
    if (it == handles_.end()) return err::invalid_handle;
    out = it->second;
    return err::success;
  }

  ObjectTable table_;
  change_watch::Watch watch_;
  KernelCaller who_;
  std::string tag_;
  std::weak_ptr<Process> self_;

  mutable std::mutex mu_;
  bool alive_ = true;
  std::map<std::uint64_t, HandleEntry> handles_;
  std::uint64_t next_handle_ = 0x104;
  std::map<std::string, Ref> refs_;
  std::map<std::string, Owned> owned_;
};

void abandon_thread_mutexes(std::uint64_t thread) {
  std::vector<std::shared_ptr<Process>> live;
  {
    auto& r = live_processes();
    std::lock_guard lock(r.m);
    for (auto& w : r.procs)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  for (auto& p : live) p->abandon(thread);
}

class SimKernelObjects final : public KernelObjects {
 public:
  explicit SimKernelObjects(std::shared_ptr<Process> proc) : proc_(std::move(proc)) {}
  ~SimKernelObjects() override {
    {
      auto& r = live_processes();
      std::lock_guard lock(r.m);
      std::erase_if(r.procs, [&](const std::weak_ptr<Process>& w) {
        auto p = w.lock();
        return !p || p == proc_;
      });
    }
    proc_->kill();
  }

  CreatedObject create_mutex(const SecurityDescriptor* descriptor, bool initial_owner,
                             const std::string& name) override {
    return proc_->create(
        "mutex", descriptor, name, [](json&) {}, initial_owner);
  }
  Result<KernelHandle> open_mutex(std::uint32_t desired_access, const std::string& name) override {
    return proc_->open("mutex", desired_access, name);
  }
  WinError release_mutex(const KernelHandle& mutex) override { return proc_->release_mutex(mutex); }
  CreatedObject create_event(const SecurityDescriptor* descriptor, bool manual_reset, bool initial_state,
                             const std::string& name) override {
    return proc_->create(
        "event", descriptor, name,
        [&](json& o) {
          o["manual"] = manual_reset;
          o["signaled"] = initial_state;
        },
        false);
  }
  Result<KernelHandle> open_event(std::uint32_t desired_access, const std::string& name) override {
    return proc_->open("event", desired_access, name);
  }
  WinError set_event(const KernelHandle& event) override { return proc_->set_event(event, true); }
  WinError reset_event(const KernelHandle& event) override { return proc_->set_event(event, false); }
  KernelWait wait_for_single_object(const KernelHandle& object, std::uint32_t milliseconds) override {
    return proc_->wait(object, milliseconds);
  }
  Result<SecurityDescriptor> get_security_info(const KernelHandle& object, std::uint32_t info) override {
    return proc_->security_info(object, info);
  }

  Process& process() { return *proc_; }

 private:
  std::shared_ptr<Process> proc_;
};

}  // namespace

bool set_kernel_objects_caller(Platform& p, const KernelObjectsCaller& who) {
  auto* k = dynamic_cast<SimKernelObjects*>(p.kernel_objects.get());
  if (!k) return false;
  k->process().set_caller(kernel_caller_from(who));
  return true;
}

std::unique_ptr<platform::KernelObjects> make_kernel_objects(std::shared_ptr<SimContext> ctx) {
  std::string dir = ctx->root + "/kobj";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  auto proc = std::make_shared<Process>(dir, kernel_caller_of(*ctx));
  proc->bind_self(proc);
  {
    auto& r = live_processes();
    std::lock_guard lock(r.m);
    r.procs.push_back(proc);
  }
  return std::make_unique<SimKernelObjects>(std::move(proc));
}

}  // namespace tavrin::platform::sim
