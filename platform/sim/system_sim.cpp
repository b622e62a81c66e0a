// Simulated SystemInfo: the machine facts of the profile's "system" section,
// with the changing ones (power, available memory, drives) overridden by the
// "system" state file that the test controls write.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "host_processes.h"
#include "le_bytes.h"
#include "process_facts.h"
#include "registry_store.h"
#include "sim_context.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

void update_overrides(const std::string& root, const std::function<void(json&)>& fn);

// The registrations of this process, live and made.
std::mutex g_epm_mu;
std::size_t g_epm_live = 0;
std::vector<std::uint32_t> g_epm_made;

// One registration's callback thread: it calls at once, after a delay unless
// unregistered first, or when the unregistration begins (a callback in
// flight, which the unregistration waits for).
struct EpmDelivery {
  std::mutex mu;
  std::condition_variable cv;
  bool unregistering = false;
  std::thread thread;
};

std::uint32_t drive_type_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint32_t>();
  if (!v.is_string()) return drive_type::no_root_dir;
  const std::string s = v.get<std::string>();
  if (s == "removable") return drive_type::removable;
  if (s == "fixed") return drive_type::fixed;
  if (s == "remote") return drive_type::remote;
  if (s == "cdrom") return drive_type::cdrom;
  if (s == "ramdisk") return drive_type::ramdisk;
  return drive_type::unknown;
}

std::uint16_t native_arch(const std::string& a) {
  if (a == "AMD64") return processor_architecture::amd64;
  if (a == "ARM64") return processor_architecture::arm64;
  if (a == "x86") return processor_architecture::intel;
  return processor_architecture::unknown;
}

// The logical processors of the profile's "cpu" part: packages times the
// threads of its uniform cores, or of its "layout" of core kinds ({count,
// threads, efficiency_class}) for a hybrid part; at most 64.
std::uint32_t logical_of(const json& cpu) {
  int per_package = std::max(1, cpu.value("cores", 1)) * std::max(1, cpu.value("threads_per_core", 1));
  if (const json layout = cpu.value("layout", json::array()); layout.is_array() && !layout.empty()) {
    per_package = 0;
    for (const auto& k : layout)
      per_package += std::max(0, k.value("count", 0)) * std::max(1, k.value("threads", 1));
    per_package = std::max(1, per_package);
  }
  const int n = std::max(1, cpu.value("packages", 1)) * per_package;
  return static_cast<std::uint32_t>(std::min(n, 64));
}

// Appends a record of `size` bytes with Relationship and Size set; answers its offset.
std::size_t add_record(std::vector<std::uint8_t>& out, std::uint32_t relationship, std::uint32_t size) {
  std::size_t off = out.size();
  out.resize(off + size, 0);
  put32(out, off, relationship);
  put32(out, off + 4, size);
  return off;
}

// PROCESSOR_RELATIONSHIP (core or package) with one GROUP_AFFINITY.
void add_processor(std::vector<std::uint8_t>& out, std::uint32_t rel, std::uint8_t flags, std::uint8_t eff,
                   std::uint64_t mask) {
  std::size_t off = add_record(out, rel, 48);
  out[off + 8] = flags;
  out[off + 9] = eff;
  put16(out, off + 30, 1);  // GroupCount
  put64(out, off + 32, mask);
  put16(out, off + 40, 0);  // Group
}

// CACHE_RELATIONSHIP with one GROUP_AFFINITY.
void add_cache(std::vector<std::uint8_t>& out, const json& c, std::uint64_t mask) {
  std::size_t off = add_record(out, relation::cache, 56);
  out[off + 8] = static_cast<std::uint8_t>(c.value("level", 1));
  out[off + 9] = static_cast<std::uint8_t>(c.value("associativity", 8));
  put16(out, off + 10, static_cast<std::uint16_t>(c.value("line", 64)));
  put32(out, off + 12, c.value("size", 0u));
  const std::string type = c.value("type", std::string("unified"));
  put32(out, off + 16, type == "instruction" ? 1u : type == "data" ? 2u : type == "trace" ? 3u : 0u);
  put16(out, off + 38, 1);  // GroupCount
  put64(out, off + 40, mask);
}

// Seconds since boot on the machine's monotonic clock (the installed platform's,
// which tests drive by hand), or the host's when none is installed.
double seconds_since_boot() {
  std::int64_t ns = platform::installed() && platform::current().clock
                        ? platform::clock().monotonic_ns()
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  return std::max<double>(0.0, static_cast<double>(ns) / 1e9);
}

// The load of one logical processor: a slow wave around its own mean, so the
// dashboard shows a plausibly moving machine. Every processor gets a different
// mean, swing and period from its index; the busy time is the wave's integral,
// so it never runs backwards and two readings at one instant are equal.
// The profile's "load" settings, read once for all processors of one reading.
struct LoadShape {
  double mean = 0.18, swing = 0.12, period_s = 45.0;
  explicit LoadShape(const json& load)
      : mean(load.value("mean", 0.18)),
        swing(load.value("swing", 0.12)),
        period_s(load.value("period_s", 45.0)) {}
};

struct CoreLoad {
  double mean = 0.0, swing = 0.0, omega = 1.0, phase = 0.0;

  CoreLoad(const LoadShape& load, int index) {
    const double base = std::clamp(load.mean, 0.0, 1.0);
    const double spread = static_cast<double>((index * 37) % 11 - 5) / 5.0;  // -1 .. 1
    mean = std::clamp(base * (1.0 + 0.6 * spread), 0.0, 1.0);
    swing = std::min({std::max(0.0, load.swing), mean * 0.9, (1.0 - mean) * 0.9});
    const double period = std::max(1.0, load.period_s) * (1.0 + 0.13 * index);
    omega = 2.0 * std::numbers::pi / period;
    phase = 1.7 * index;
  }
  double at(double t) const { return mean + swing * std::sin(omega * t + phase); }
  double busy_seconds(double t) const {
    return mean * t + swing / omega * (std::cos(phase) - std::cos(omega * t + phase));
  }
};

constexpr double kTicksPerSecond = 1e7;  // FILETIME units

class SimSystemInfo final : public SystemInfo {
 public:
  explicit SimSystemInfo(std::shared_ptr<SimContext> ctx)
      : ctx_(std::move(ctx)), state_(ctx_->state("system")) {}

  Result<OsVersionInfo> rtl_get_version() override {
    const auto held = facts();
    const json& v = part(*held, "version");
    OsVersionInfo o;
    o.major = v.value("major", 10u);
    o.minor = v.value("minor", 0u);
    o.build = v.value("build", 0u);
    o.csd_version = v.value("csd_version", std::string());
    o.service_pack_major = v.value("service_pack_major", std::uint16_t{0});
    o.service_pack_minor = v.value("service_pack_minor", std::uint16_t{0});
    o.suite_mask = v.value("suite_mask", std::uint16_t{256});
    o.product_type = v.value("product_type", std::uint8_t{1});
    return Result<OsVersionInfo>::success(o);
  }

  std::string display_version() override {
    return facts()->value("version", json::object()).value("display_version", std::string());
  }

  SystemInfoData get_native_system_info() override {
    const auto held = facts();
    const json& f = *held;
    SystemInfoData d;
    d.processor_architecture = native_arch(f.value("architecture", std::string("AMD64")));
    std::uint32_t n = logical_count(f);
    d.number_of_processors = n;
    d.active_processor_mask = n >= 64 ? ~0ULL : ((1ULL << n) - 1);
    const json& cpu = part(f, "cpu");
    d.processor_level = cpu.value("level", std::uint16_t{0});
    d.processor_revision = cpu.value("revision", std::uint16_t{0});
    d.page_size = f.value("page_size", std::uint32_t{4096});
    return d;
  }

  SystemInfoData get_system_info() override {
    SystemInfoData d = get_native_system_info();
    if (wow64(*facts())) d.processor_architecture = processor_architecture::intel;
    return d;
  }

  Result<Wow64Machines> is_wow64_process2() override {
    const auto held = facts();
    const json& f = *held;
    Wow64Machines m;
    std::uint16_t arch = native_arch(f.value("architecture", std::string("AMD64")));
    m.native_machine = arch == processor_architecture::arm64   ? image_file_machine::arm64
                       : arch == processor_architecture::intel ? image_file_machine::x86
                                                               : image_file_machine::amd64;
    m.process_machine = wow64(f) ? image_file_machine::x86 : image_file_machine::unknown;
    return Result<Wow64Machines>::success(m);
  }

  std::uint32_t get_active_processor_count() override { return logical_count(*facts()); }
  std::uint16_t get_active_processor_group_count() override { return processor_groups(*ctx_); }

  Result<std::vector<std::uint8_t>> get_logical_processor_information_ex(std::uint32_t rel) override {
    if (rel != relation::processor_core && rel != relation::numa_node && rel != relation::cache &&
        rel != relation::processor_package && rel != relation::all)
      return Result<std::vector<std::uint8_t>>::failure(err::invalid_parameter);
    const auto held = facts();
    {
      // The answer depends on the facts alone: kept while they stand.
      std::lock_guard lock(facts_mu_);
      if (layout_from_ != held) {
        layout_.clear();
        layout_from_ = held;
      }
      if (auto it = layout_.find(rel); it != layout_.end())
        return Result<std::vector<std::uint8_t>>::success(it->second);
    }
    auto answer = layout_of(*held, rel);
    std::lock_guard lock(facts_mu_);
    if (layout_from_ == held) layout_[rel] = answer;
    return Result<std::vector<std::uint8_t>>::success(std::move(answer));
  }

  // The buffer GetLogicalProcessorInformationEx fills for `rel` from `facts`.
  static std::vector<std::uint8_t> layout_of(const json& facts, std::uint32_t rel) {
    const json& cpu = part(facts, "cpu");
    const int packages = std::max(1, cpu.value("packages", 1));
    const int cores = std::max(1, cpu.value("cores", 1));
    const int threads = std::max(1, cpu.value("threads_per_core", 1));
    const auto eff = static_cast<std::uint8_t>(cpu.value("efficiency_class", 0));
    const json caches = cpu.value("caches", json::array());
    auto bits = [](int first, int count) {
      std::uint64_t m = 0;
      for (int i = first; i < first + count && i < 64; ++i) m |= 1ULL << i;
      return m;
    };
    // The cores of one package: the profile's uniform cores, or its "layout"
    // of core kinds ({count, threads, efficiency_class}) for a hybrid part.
    struct Core {
      int threads;
      std::uint8_t eff;
    };
    std::vector<Core> kinds;
    if (const json layout = cpu.value("layout", json::array()); layout.is_array() && !layout.empty()) {
      for (const auto& k : layout)
        for (int i = 0; i < std::max(0, k.value("count", 0)); ++i)
          kinds.push_back({std::max(1, k.value("threads", 1)),
                           static_cast<std::uint8_t>(k.value("efficiency_class", 0))});
    } else {
      kinds.assign(static_cast<std::size_t>(cores), Core{threads, eff});
    }
    int per_package = 0;
    for (const auto& k : kinds) per_package += k.threads;
    bool want_core = rel == relation::processor_core || rel == relation::all;
    bool want_cache = rel == relation::cache || rel == relation::all;
    std::vector<std::uint8_t> out;
    for (int p = 0; p < packages; ++p) {
      int base = p * per_package;
      int next = base;
      // The first logical processor of each core of the package, and one past the last.
      std::vector<int> starts;
      for (const auto& k : kinds) {
        starts.push_back(next);
        std::uint64_t mask = bits(next, k.threads);
        next += k.threads;
        if (want_core) add_processor(out, relation::processor_core, k.threads > 1 ? 1 : 0, k.eff, mask);
        if (want_cache)
          for (const auto& cache : caches)
            if (cache.value("per", std::string("core")) == "core") add_cache(out, cache, mask);
      }
      starts.push_back(next);
      std::uint64_t pmask = bits(base, per_package);
      if (want_cache)
        for (const auto& cache : caches) {
          const std::string per = cache.value("per", std::string("core"));
          if (per == "package") add_cache(out, cache, pmask);
          // A cache shared by a group of cores (a core complex): "first_core"
          // and "cores" count cores of the package.
          if (per == "complex") {
            const int n = static_cast<int>(kinds.size());
            const int first = std::clamp(cache.value("first_core", 0), 0, n);
            const int last = std::clamp(first + cache.value("cores", n), first, n);
            add_cache(out, cache, bits(starts[first], starts[last] - starts[first]));
          }
        }
      if (rel == relation::processor_package || rel == relation::all)
        add_processor(out, relation::processor_package, 0, 0, pmask);
      if (rel == relation::numa_node || rel == relation::all) {
        std::size_t off = add_record(out, relation::numa_node, 48);
        put32(out, off + 8, static_cast<std::uint32_t>(p));
        put16(out, off + 30, 1);
        put64(out, off + 32, pmask);
      }
    }
    return out;
  }

  Result<MemoryStatus> global_memory_status_ex() override {
    const auto held = facts();
    const json& m = part(*held, "memory");
    MemoryStatus s;
    s.total_phys = m.value("total_phys", std::uint64_t{0});
    s.avail_phys = std::min<std::uint64_t>(s.total_phys, m.value("avail_phys", std::uint64_t{0}));
    s.total_page_file = m.value("total_page_file", s.total_phys);
    s.avail_page_file = m.value("avail_page_file", s.avail_phys);
    s.total_virtual = m.value("total_virtual", std::uint64_t{0});
    s.avail_virtual = m.value("avail_virtual", std::uint64_t{0});
    if (s.total_phys != 0)
      s.memory_load = static_cast<std::uint32_t>((s.total_phys - s.avail_phys) * 100 / s.total_phys);
    return Result<MemoryStatus>::success(s);
  }

  // The profile privilege must be enabled on the process token, and only an
  // elevated token holds it to enable. A purge frees the
  // machine's standby list (by default a quarter of the memory in use) into
  // available memory; emptying the working sets moves nothing the sim counts.
  std::int32_t set_memory_list_information(std::int32_t command) override {
    if (command != memory_list::purge_standby_list && command != memory_list::empty_working_sets)
      return memory_list::status_invalid_parameter;
    if (!own_privilege_enabled(*ctx_, "SeProfileSingleProcessPrivilege"))
      return memory_list::status_privilege_not_held;
    if (command == memory_list::purge_standby_list) {
      const auto held = facts();
      const json& m = part(*held, "memory");
      const std::uint64_t total = m.value("total_phys", std::uint64_t{0});
      const std::uint64_t avail = std::min(total, m.value("avail_phys", std::uint64_t{0}));
      const std::uint64_t standby = std::min(total - avail, m.value("standby", (total - avail) / 4));
      update_overrides(ctx_->root, [&](json& doc) {
        doc["memory"]["avail_phys"] = avail + standby;
        doc["memory"]["standby"] = 0;
      });
    }
    return 0;
  }

  Result<SystemPowerStatus> get_system_power_status() override {
    const auto held = facts();
    if (const auto error = held->value("power_status_error", std::uint32_t{0}); error != 0)
      return Result<SystemPowerStatus>::failure(error);
    const json& p = part(*held, "power");
    SystemPowerStatus s;
    s.ac_line_status = p.value("ac_line_status", std::uint8_t{255});
    s.battery_flag = p.value("battery_flag", std::uint8_t{255});
    s.battery_life_percent = p.value("battery_life_percent", std::uint8_t{255});
    s.system_status_flag = p.value("system_status_flag", std::uint8_t{0});
    s.battery_life_time = p.value("battery_life_time", 0xFFFFFFFFu);
    s.battery_full_life_time = p.value("battery_full_life_time", 0xFFFFFFFFu);
    return Result<SystemPowerStatus>::success(s);
  }

  std::uint32_t get_drive_type(std::string_view root) override {
    std::string r = winpath::normalize(root);
    if (r.size() == 2 && r[1] == ':') r += '\\';
    if (r.size() != 3 || r[1] != ':' || r[2] != '\\' || winpath::drive_letter(r) == '\0')
      return drive_type::no_root_dir;
    const auto held = facts();
    const json& drives = part(*held, "drives");
    const std::string letter(1, winpath::fold(r.substr(0, 1))[0]);
    auto it = drives.find(letter);
    if (it == drives.end()) return drive_type::no_root_dir;
    return drive_type_of(*it);
  }

  std::uint32_t get_logical_drives() override {
    std::uint32_t mask = 0;
    const auto held = facts();
    const json& drives = part(*held, "drives");
    for (auto it = drives.begin(); it != drives.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z' && drive_type_of(it.value()) != drive_type::no_root_dir)
        mask |= 1u << (k[0] - 'A');
    }
    return mask;
  }

  Result<std::string> get_computer_name() override {
    return Result<std::string>::success(facts()->value("computer_name", std::string("GAMING-PC")));
  }

  Result<SystemTimes> get_system_times() override {
    auto per = query_processor_performance();
    SystemTimes t;
    for (const auto& p : per.value) {
      t.idle += p.idle;
      t.kernel += p.kernel;
      t.user += p.user;
    }
    return Result<SystemTimes>::success(t);
  }

  Result<std::vector<ProcessorPerformance>> query_processor_performance() override {
    const auto held = facts();
    const json& f = *held;
    const LoadShape load(part(f, "load"));
    // A rewind models counters that were reset under the reader (a driver reset).
    const double t = std::max(0.0, seconds_since_boot() - part(f, "cpu").value("times_rewind_s", 0.0));
    std::vector<ProcessorPerformance> out;
    const auto n = static_cast<int>(logical_count(f));
    for (int i = 0; i < n; ++i) {
      const double busy = std::clamp(CoreLoad(load, i).busy_seconds(t), 0.0, t);
      auto ticks = [](double s) { return static_cast<std::uint64_t>(s * kTicksPerSecond); };
      ProcessorPerformance p;
      p.idle = ticks(t - busy);
      p.user = ticks(busy * 0.7);
      p.dpc = ticks(busy * 0.01);
      p.interrupt = ticks(busy * 0.01);
      p.kernel = p.idle + ticks(busy * 0.3);  // Windows counts idle (and DPC and interrupt) as kernel
      p.interrupt_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t * 1000.0) & 0xFFFFFFFFu);
      out.push_back(p);
    }
    return Result<std::vector<ProcessorPerformance>>::success(std::move(out));
  }

  // The table's processes, and the program's own processes on the root with
  // the children they started.
  // The boot time lives beside the registry's boot count, so a simulated
  // restart moves both together.
  Result<std::uint64_t> query_boot_time() override {
    using R = Result<std::uint64_t>;
    if (facts()->value("boot_time_fails", false)) return R::failure(err::access_denied);
    std::uint64_t answer = 0;
    const bool read = regstore::read_doc(*ctx_, [&](const json& doc) {
      if (!doc.contains("boot_time")) return false;
      answer = regstore::boot_time(doc);
      return true;
    });
    if (!read)
      regstore::with_doc(*ctx_, [&](json& doc) {
        const bool changed = regstore::ensure_boot_time(doc);
        answer = regstore::boot_time(doc);
        return changed;
      });
    return R::success(answer);
  }

  // Only a token with the shutdown privilege enabled may ask; an accepted
  // request is recorded for the tests and restarts nothing.
  WinError initiate_system_shutdown(const std::string& message, std::uint32_t timeout_s,
                                    bool force_apps_closed, bool reboot) override {
    if (!own_privilege_enabled(*ctx_, "SeShutdownPrivilege")) return err::privilege_not_held;
    const auto error = facts()->value("shutdown_error", std::uint32_t{0});
    if (error != 0) return error;
    update_overrides(ctx_->root, [&](json& doc) {
      doc["shutdown_requests"].push_back(
          {{"message", message}, {"timeout_s", timeout_s}, {"force", force_apps_closed}, {"reboot", reboot}});
    });
    return err::success;
  }

  WinError effective_power_mode_api() override {
    return part(*facts(), "effective_power_mode").value("api", WinError{0});
  }

  EffectivePowerModeAnswer register_effective_power_mode(std::uint32_t version,
                                                         EffectivePowerModeCallback callback) override {
    const json p = part(*facts(), "effective_power_mode");
    EffectivePowerModeAnswer answer;
    if (const WinError api = p.value("api", WinError{0}); api != 0) {
      answer.result = hr::from_win32(api);
      return answer;
    }
    answer.result = version == effective_power_mode::v2   ? p.value("v2_result", hr::s_ok)
                    : version == effective_power_mode::v1 ? p.value("v1_result", hr::s_ok)
                                                          : hr::e_invalidarg;
    if (answer.result != hr::s_ok) return answer;
    {
      std::lock_guard lock(g_epm_mu);
      ++g_epm_live;
      g_epm_made.push_back(version);
    }
    const auto mode = p.value("mode", std::uint32_t{2});
    const std::string when = p.value("callback", std::string("at_registration"));
    const auto delay = std::chrono::milliseconds(p.value("delay_ms", std::uint32_t{0}));
    auto delivery = std::make_shared<EpmDelivery>();
    if (when != "never")
      delivery->thread = std::thread([delivery, callback, mode, when, delay] {
        std::unique_lock lock(delivery->mu);
        if (when == "delayed") {
          if (delivery->cv.wait_for(lock, delay, [&] { return delivery->unregistering; })) return;
        } else if (when == "at_unregister") {
          delivery->cv.wait(lock, [&] { return delivery->unregistering; });
        }
        lock.unlock();
        callback(mode);
      });
    answer.registration = EffectivePowerModeRegistration([delivery] {
      {
        std::lock_guard lock(delivery->mu);
        delivery->unregistering = true;
      }
      delivery->cv.notify_all();
      if (delivery->thread.joinable()) delivery->thread.join();
      std::lock_guard lock(g_epm_mu);
      --g_epm_live;
      return hr::s_ok;
    });
    return answer;
  }

  NtQueryAnswer query_system_process_information(void* buffer, std::uint32_t size) override {
    std::vector<ProcessFacts> host;
    for (const HostProcess& h : running_host_processes(*ctx_)) {
      // Under the ids the sim gives the program's own processes (host_processes.h).
      ProcessFacts f = host_facts(h.pid, h.image);
      f.pid = sim_process_id(h.pid);
      f.ppid = sim_process_id(f.ppid);
      host.push_back(std::move(f));
    }
    return fill_process_information(*ctx_, host, buffer, size);
  }

  Result<std::vector<ProcessorPower>> processor_power_information() override {
    const auto held = facts();
    const json& f = *held;
    const json& cpu = part(f, "cpu");
    const LoadShape load(part(f, "load"));
    const auto max_mhz = cpu.value("max_mhz", 0u);
    if (max_mhz == 0) return Result<std::vector<ProcessorPower>>::failure(err::not_supported);
    const double t = seconds_since_boot();
    std::vector<ProcessorPower> out;
    const auto n = logical_count(f);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double l = std::clamp(CoreLoad(load, static_cast<int>(i)).at(t), 0.0, 1.0);
      ProcessorPower p;
      p.number = i;
      p.max_mhz = max_mhz;
      p.mhz_limit = max_mhz;
      p.current_mhz = cpu.contains("fixed_mhz")
                          ? cpu.value("fixed_mhz", 0u)
                          : static_cast<std::uint32_t>(std::lround(max_mhz * (0.72 + 0.28 * l)));
      p.max_idle_state = 2;
      p.current_idle_state = l < 0.1 ? 1 : 0;
      out.push_back(p);
    }
    return Result<std::vector<ProcessorPower>>::success(std::move(out));
  }

  Result<DiskFreeSpace> get_disk_free_space_ex(std::string_view directory) override {
    const std::string path = winpath::normalize(directory);
    const char letter = winpath::drive_letter(path);
    if (letter == '\0') return Result<DiskFreeSpace>::failure(err::path_not_found);
    const std::string key = winpath::fold(std::string(1, letter));
    if (get_drive_type(key + ":\\") == drive_type::no_root_dir)
      return Result<DiskFreeSpace>::failure(err::path_not_found);
    const auto held = facts();
    const json& volumes = part(*held, "volumes");
    auto it = volumes.find(key);
    if (it == volumes.end() || !it->is_object()) return Result<DiskFreeSpace>::failure(err::not_ready);
    DiskFreeSpace d;
    d.total_bytes = it->value("total", std::uint64_t{0});
    d.total_free_bytes = std::min(d.total_bytes, it->value("free", std::uint64_t{0}));
    d.free_bytes_available = d.total_free_bytes;
    return Result<DiskFreeSpace>::success(d);
  }

 private:
  // The profile's facts with the state file's overrides applied, merged again
  // only when the overrides document changed (the state cache answers the
  // same object until then). The monitor asks several times a second.
  std::shared_ptr<const json> facts() const {
    std::shared_ptr<const json> over = state_.read_shared();
    std::lock_guard lock(facts_mu_);
    if (merged_ && over == merged_from_) return merged_;
    auto f = std::make_shared<json>(ctx_->section("system"));
    if (over->is_object() && !over->empty()) f->merge_patch(*over);
    merged_from_ = std::move(over);
    merged_ = std::move(f);
    return merged_;
  }

  // The part `key` of the facts, or an empty object.
  static const json& part(const json& f, const char* key) {
    static const json empty = json::object();
    auto it = f.find(key);
    return it == f.end() ? empty : *it;
  }

  static std::uint32_t logical_count(const json& f) { return logical_of(part(f, "cpu")); }

  static bool wow64(const json& f) {
    return f.value("process_bits", 64) == 32 && f.value("architecture", std::string("AMD64")) != "x86";
  }

  std::shared_ptr<SimContext> ctx_;
  StateFile state_;  // "system", made once: every reading looks at it
  mutable std::mutex facts_mu_;
  mutable std::shared_ptr<const json> merged_from_;
  mutable std::shared_ptr<const json> merged_;
  // Processor layouts answered for the facts in layout_from_, by relation.
  mutable std::shared_ptr<const json> layout_from_;
  mutable std::map<std::uint32_t, std::vector<std::uint8_t>> layout_;
};

void update_overrides(const std::string& root, const std::function<void(json&)>& fn) {
  StateFile(root + "/state/system.json").update([&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    fn(doc);
    return true;
  });
}

}  // namespace

void set_power_status(const std::string& root, const SystemPowerStatus& s) {
  update_overrides(root, [&](json& doc) {
    doc["power"] = {{"ac_line_status", s.ac_line_status},
                    {"battery_flag", s.battery_flag},
                    {"battery_life_percent", s.battery_life_percent},
                    {"system_status_flag", s.system_status_flag},
                    {"battery_life_time", s.battery_life_time},
                    {"battery_full_life_time", s.battery_full_life_time}};
  });
}

void set_power_status_error(const std::string& root, std::uint32_t error) {
  update_overrides(root, [&](json& doc) { doc["power_status_error"] = error; });
}

void set_available_memory(const std::string& root, std::uint64_t avail_phys) {
  update_overrides(root, [&](json& doc) { doc["memory"]["avail_phys"] = avail_phys; });
}

void set_processor_clock(const std::string& root, std::uint32_t current_mhz) {
  update_overrides(root, [&](json& doc) { doc["cpu"]["fixed_mhz"] = current_mhz; });
}

void rewind_processor_times(const std::string& root, double seconds) {
  update_overrides(root, [&](json& doc) {
    const json& cpu = doc["cpu"];
    const double before = cpu.is_object() ? cpu.value("times_rewind_s", 0.0) : 0.0;
    doc["cpu"]["times_rewind_s"] = before + seconds;
  });
}

void set_machine_size(const std::string& root, std::uint32_t logical, std::uint64_t total_phys) {
  update_overrides(root, [&](json& doc) {
    doc["cpu"]["packages"] = 1;
    doc["cpu"]["cores"] = logical;
    doc["cpu"]["threads_per_core"] = 1;
    doc["cpu"]["layout"] = nullptr;  // uniform cores from now on
    doc["memory"]["total_phys"] = total_phys;
  });
}

std::uint32_t logical_processors(const SimContext& ctx) {
  const auto over = ctx.state("system").read_shared();
  // Without an override of the processor the profile's stands, read in
  // place: every process snapshot asks, and copies of the whole section and
  // state cost more than the rest of the answer.
  const json& section = ctx.section("system");
  if (section.is_object() && (!over->is_object() || !over->contains("cpu"))) {
    static const json kNoCpu = json::object();
    const auto cpu = section.find("cpu");
    return logical_of(cpu != section.end() ? *cpu : kNoCpu);
  }
  json f = section;
  if (over->is_object() && !over->empty()) f.merge_patch(*over);
  return logical_of(f.value("cpu", json::object()));
}

std::uint16_t processor_groups(const SimContext& ctx) {
  json over = ctx.state("system").read();
  json f = ctx.section("system");
  if (over.is_object() && !over.empty()) f.merge_patch(over);
  return static_cast<std::uint16_t>(std::max(1, f.value("processor_groups", 1)));
}

void set_effective_power_mode(const std::string& root, const EffectivePowerModeSim& e) {
  const char* when = "at_registration";
  if (e.callback == EffectivePowerModeSim::Callback::delayed) when = "delayed";
  if (e.callback == EffectivePowerModeSim::Callback::at_unregister) when = "at_unregister";
  if (e.callback == EffectivePowerModeSim::Callback::never) when = "never";
  update_overrides(root, [&](json& doc) {
    doc["effective_power_mode"] = {{"mode", e.mode},           {"callback", when},
                                   {"delay_ms", e.delay_ms},   {"v2_result", e.v2_result},
                                   {"v1_result", e.v1_result}, {"api", e.api}};
  });
}

std::size_t live_effective_power_mode_registrations() {
  std::lock_guard lock(g_epm_mu);
  return g_epm_live;
}

std::vector<std::uint32_t> effective_power_mode_registrations() {
  std::lock_guard lock(g_epm_mu);
  return g_epm_made;
}

std::vector<ShutdownRequest> shutdown_requests(const std::string& root) {
  std::vector<ShutdownRequest> out;
  const json doc = StateFile(root + "/state/system.json").read();
  if (!doc.is_object()) return out;
  for (const json& r : doc.value("shutdown_requests", json::array()))
    out.push_back({r.value("message", std::string()), r.value("timeout_s", 0u), r.value("force", false),
                   r.value("reboot", false)});
  return out;
}

void set_shutdown_error(const std::string& root, std::uint32_t error) {
  update_overrides(root, [&](json& doc) { doc["shutdown_error"] = error; });
}

void set_processor_group_count(const std::string& root, std::uint16_t groups) {
  update_overrides(root, [&](json& doc) { doc["processor_groups"] = groups; });
}

void set_boot_time_unreadable(const std::string& root, bool unreadable) {
  update_overrides(root, [&](json& doc) { doc["boot_time_fails"] = unreadable; });
}

void set_page_size(const std::string& root, std::uint32_t page_size) {
  update_overrides(root, [&](json& doc) { doc["page_size"] = page_size; });
}

void set_os_build(const std::string& root, std::uint32_t build) {
  update_overrides(root, [&](json& doc) { doc["version"]["build"] = build; });
}

void set_volume_space(const std::string& root, char letter, std::uint64_t total, std::uint64_t free) {
  std::string l = winpath::fold(std::string(1, letter));
  if (l.size() != 1 || l[0] < 'A' || l[0] > 'Z') return;
  update_overrides(root, [&](json& doc) { doc["volumes"][l] = {{"total", total}, {"free", free}}; });
}

void set_volume_file_system(const std::string& root, char letter, const std::string& file_system) {
  std::string l = winpath::fold(std::string(1, letter));
  if (l.size() != 1 || l[0] < 'A' || l[0] > 'Z') return;
  update_overrides(root, [&](json& doc) { doc["file_systems"][l] = file_system; });
}

void set_drive_type(const std::string& root, char letter, std::uint32_t type) {
  std::string l = winpath::fold(std::string(1, letter));
  if (l.size() != 1 || l[0] < 'A' || l[0] > 'Z') return;
  // A null override removes the profile's drive when merged.
  update_overrides(root, [&](json& doc) {
    doc["drives"][l] = type == drive_type::no_root_dir ? json(nullptr) : json(type);
  });
}

std::unique_ptr<platform::SystemInfo> make_system(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimSystemInfo>(std::move(ctx));
}

}  // namespace tavrin::platform::sim
