// Simulated Pdh: a counter provider keyed by English counter path. The
// machine profile's "pdh" section publishes the objects, their instances and
// counters; values come from the rest of the simulated PC (processor load and
// clocks, memory) or from slow waves on the machine's clock, and tests script
// per-collect arrays, statuses and failures through pdh_control. An object
// marked "no_data" is a registered counter set that has nothing to report on
// this machine (the hypervisor's counters without a running hypervisor): its
// counters are added whatever the instance, give no rows, and a collect of a
// query holding only such counters answers PDH_NO_DATA. pdh.dll is loadable
// exactly when its file exists on the sim's drive.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>

#include "cached_state.h"
#include "drive_map.h"
#include "sim_context.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

constexpr std::uint32_t kMrMidNotFound = 317;  // ERROR_MR_MID_NOT_FOUND

std::string hex_status(PdhStatus s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", s);
  return buf;
}

struct ParsedPath {
  std::string object;
  std::optional<std::string> instance;  // "*" for every instance
  std::string counter;
};

// "\Object(instance)\Counter" or "\Object\Counter"; an optional "\\machine"
// prefix is not modelled (only the local machine exists).
std::optional<ParsedPath> parse_path(std::string_view path) {
  if (path.size() < 4 || path[0] != '\\' || path[1] == '\\') return std::nullopt;
  std::string_view rest = path.substr(1);
  ParsedPath p;
  // The object name ends at "(" or at the "\" before the counter.
  std::size_t open = rest.find('(');
  std::size_t slash = rest.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  if (open != std::string_view::npos && open < slash) {
    std::size_t close = rest.find(")\\", open);
    if (close == std::string_view::npos) return std::nullopt;
    p.object = std::string(rest.substr(0, open));
    p.instance = std::string(rest.substr(open + 1, close - open - 1));
    p.counter = std::string(rest.substr(close + 2));
  } else {
    p.object = std::string(rest.substr(0, slash));
    p.counter = std::string(rest.substr(slash + 1));
  }
  if (p.object.empty()) return std::nullopt;
  return p;
}

const json* find_ci(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (winpath::iequals(it.key(), key)) return &*it;
  return nullptr;
}

// The member `key` of `obj`, or an empty object: a reference that outlives
// the lookup (json::value would answer a temporary).
const json& member(const json& obj, std::string_view key) {
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it == obj.end() ? empty : *it;
}

double seconds_now() {
  if (platform::installed() && platform::current().clock)
    return static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
  return 0.0;
}

// One sampled instance of a counter.
struct Sample {
  std::string name;
  double value = 0.0;
  PdhStatus status = pdh_codes::cstatus_valid_data;
};

struct CounterState {
  std::string path;
  std::string key;  // folded path
  std::string object;
  std::optional<std::string> instance;
  std::string counter;
  json spec;  // the counter's profile entry
  json object_spec;
  // The last collect.
  std::vector<Sample> samples;
  std::vector<std::u16string> wide_names;  // the samples' names as UTF-16, made on first ask
  PdhStatus tick_status = 0;
  int more_data = 0;
  std::uint32_t grown = 0;  // extra room asked for by a growing instance set
  // The processor times of the collect before, for the load models.
  std::vector<ProcessorPerformance> prev_perf;
  std::vector<ProcessorPerformance> cur_perf;
  // The instances the object's entry lists by name (or its one unnamed row),
  // taken from `object_spec` at the first collect: it never changes, where
  // instances generated from the machine are asked for on every collect.
  bool instances_read = false;
  std::optional<std::vector<std::string>> listed_instances;
};

struct QueryState {
  int collects = 0;
  std::vector<PdhHandle> counters;
};

struct Shared {
  std::mutex mu;
  pdh_control::Calls calls;
  std::map<PdhHandle, QueryState> queries;
  std::map<PdhHandle, CounterState> counters;
  PdhHandle next_handle = 0x5000;
};

std::vector<std::string> generated_instances(const std::string& kind) {
  std::vector<std::string> out;
  if (kind == "processor_information" || kind == "processor") {
    std::uint32_t n = platform::installed() && platform::current().system
                          ? platform::system().get_active_processor_count()
                          : 0;
    for (std::uint32_t i = 0; i < n; ++i)
      out.push_back(kind == "processor" ? std::to_string(i) : "0," + std::to_string(i));
    if (kind == "processor_information") out.push_back("0,_Total");
    out.push_back("_Total");
  } else if (kind == "physical_disk") {
    int index = 0;
    if (platform::installed() && platform::current().system) {
      std::uint32_t drives = platform::system().get_logical_drives();
      for (int b = 0; b < 26; ++b) {
        if (!(drives & (1u << b))) continue;
        std::string root = std::string(1, static_cast<char>('A' + b)) + ":\\";
        if (platform::system().get_drive_type(root) != drive_type::fixed) continue;
        out.push_back(std::to_string(index++) + " " + root.substr(0, 2));
      }
    }
    out.push_back("_Total");
  }
  return out;
}

std::vector<std::string> instances_of(const json& object_spec) {
  const json* inst = find_ci(object_spec, "instances");
  if (!inst) return {""};  // a single-instance object: one unnamed row
  if (inst->is_string()) return generated_instances(inst->get<std::string>());
  return inst->get<std::vector<std::string>>();
}

// The processor index an instance names ("0,3" or "3"), or -1 for a roll-up.
int processor_index(const std::string& name) {
  std::string tail = name.substr(name.find(',') == std::string::npos ? 0 : name.find(',') + 1);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(tail);
}

class SimPdhLibrary;

class SimPdh final : public Pdh {
 public:
  explicit SimPdh(std::shared_ptr<SimContext> ctx)
      : ctx_(std::move(ctx)), shared_(std::make_shared<Shared>()) {}

  Result<std::shared_ptr<PdhLibrary>> load_library(std::string_view absolute_path) override;

  SimContext& ctx() { return *ctx_; }
  Shared& shared() { return *shared_; }
  std::string state_path() const { return ctx_->root + "/state/pdh.json"; }

 private:
  std::shared_ptr<SimContext> ctx_;
  std::shared_ptr<Shared> shared_;
};

class SimPdhLibrary final : public PdhLibrary {
 public:
  SimPdhLibrary(std::shared_ptr<SimContext> ctx, std::shared_ptr<Shared> shared, std::string path)
      : ctx_(std::move(ctx)), shared_(std::move(shared)), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  PdhStatus open_query(PdhHandle& query) override {
    query = 0;
    PdhStatus failure = 0;
    read_state([&](const json& doc) { failure = doc.value("open_failure", 0u); });
    std::lock_guard lk(shared_->mu);
    ++shared_->calls.opens;
    if (failure != 0) return failure;
    query = shared_->next_handle++;
    shared_->queries[query] = QueryState{};
    ++shared_->calls.open_queries;
    return 0;
  }

  PdhStatus add_english_counter(PdhHandle query, std::string_view path, std::uintptr_t,
                                PdhHandle& counter) override {
    counter = 0;
    PdhStatus injected = 0;
    const std::string key = winpath::fold(path);
    read_state([&](const json& doc) {
      if (const json* f = find_ci(member(doc, "add_failures"), key)) injected = f->get<PdhStatus>();
    });
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->calls.adds;
      if (!shared_->queries.count(query)) return pdh_codes::invalid_handle;
    }
    // An item PDH has not validated yet is added all the same.
    if (injected != 0 && injected != pdh_codes::cstatus_item_not_validated) return injected;
    if (path.empty()) return pdh_codes::cstatus_no_countername;
    auto parsed = parse_path(path);
    if (!parsed) return pdh_codes::cstatus_bad_countername;
    const json& objects = member(ctx_->section("pdh"), "objects");
    const json* object = find_ci(objects, parsed->object);
    if (!object || object->is_null()) return pdh_codes::cstatus_no_object;
    const json* spec = find_ci(member(*object, "counters"), parsed->counter);
    if (!spec) return pdh_codes::cstatus_no_counter;
    if (parsed->instance && *parsed->instance != "*" && !object->value("no_data", false)) {
      auto names = instances_of(*object);
      bool found = std::any_of(names.begin(), names.end(),
                               [&](const std::string& n) { return winpath::iequals(n, *parsed->instance); });
      if (!found) return pdh_codes::cstatus_no_instance;
    }
    CounterState c;
    c.path = std::string(path);
    c.key = key;
    c.object = parsed->object;
    c.instance = parsed->instance;
    c.counter = parsed->counter;
    c.spec = *spec;
    c.object_spec = *object;
    std::lock_guard lk(shared_->mu);
    auto q = shared_->queries.find(query);
    if (q == shared_->queries.end()) return pdh_codes::invalid_handle;
    counter = shared_->next_handle++;
    q->second.counters.push_back(counter);
    shared_->counters[counter] = std::move(c);
    return injected;
  }

  PdhStatus collect_query_data(PdhHandle query) override {
    std::vector<PdhHandle> handles;
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->calls.collects;
      auto q = shared_->queries.find(query);
      if (q == shared_->queries.end()) return pdh_codes::invalid_handle;
      handles = q->second.counters;
    }
    // Scripts and injected failures: one transaction per collect, taking the
    // next tick of every scripted counter of this query.
    std::vector<std::string> keys;
    {
      std::lock_guard lk(shared_->mu);
      for (PdhHandle h : handles) keys.push_back(shared_->counters[h].key);
    }
    PdhStatus failure = 0;
    std::map<std::string, json> ticks;
    // Most collects change nothing of the state (no failure counting down, no
    // script with a tick after this one): those read it without its lock,
    // as every collect of a sampler's query did through the exclusive one.
    const bool read_alone = cached_read(state_path(), [&](const json& doc) {
      if (const auto f = doc.find("collect_failure"); f != doc.end()) {
        failure = f->value("status", 0u);
        if (f->value("times", -1) > 0) return false;
      }
      if (failure != 0) return true;
      const auto scripts = doc.find("scripts");
      if (scripts == doc.end()) return true;
      for (const auto& key : keys) {
        const auto list = scripts->find(key);
        if (list == scripts->end() || !list->is_array() || list->empty()) continue;
        if (list->size() > 1) return false;
        ticks[key] = list->front();
      }
      return true;
    });
    if (!read_alone) {
      failure = 0;
      ticks.clear();
      cached_update(state_path(), [&](json& doc) {
        bool changed = false;
        if (doc.contains("collect_failure")) {
          json& f = doc["collect_failure"];
          failure = f.value("status", 0u);
          int times = f.value("times", -1);
          if (times > 0) {
            if (times == 1) {
              doc.erase("collect_failure");
            } else {
              f["times"] = times - 1;
            }
            changed = true;
          }
        }
        if (failure != 0) return changed;
        if (!doc.contains("scripts")) return changed;
        json& scripts = doc["scripts"];
        for (const auto& key : keys) {
          if (!scripts.contains(key)) continue;
          json& list = scripts[key];
          if (!list.is_array() || list.empty()) continue;
          ticks[key] = list.front();
          if (list.size() > 1) {
            list.erase(list.begin());
            changed = true;
          }
        }
        return changed;
      });
    }
    if (failure != 0) return failure;

    const double t = seconds_now();
    std::optional<std::vector<ProcessorPerformance>> perf;
    std::optional<MemoryStatus> memory;
    std::optional<std::vector<ProcessorPower>> power;
    std::lock_guard lk(shared_->mu);
    auto q = shared_->queries.find(query);
    if (q == shared_->queries.end()) return pdh_codes::invalid_handle;
    // A query whose every counter belongs to a set with nothing to report has no data.
    if (!handles.empty() && std::all_of(handles.begin(), handles.end(), [&](PdhHandle h) {
          const CounterState& c = shared_->counters[h];
          return c.object_spec.value("no_data", false) && !ticks.count(c.key);
        }))
      return pdh_codes::no_data;
    const int seq = ++q->second.collects;
    // The instances the machine generates (its processors, its fixed disks),
    // asked of it once per kind in a collect, not once per counter.
    std::map<std::string, std::vector<std::string>> generated_by_kind;
    for (PdhHandle h : handles) {
      CounterState& c = shared_->counters[h];
      c.tick_status = 0;
      c.more_data = 0;
      c.grown = 0;
      c.samples.clear();
      c.wide_names.clear();
      if (auto it = ticks.find(c.key); it != ticks.end()) {
        const json& tick = it->second;
        c.tick_status = tick.value("status", 0u);
        c.more_data = tick.value("more_data", 0);
        for (const auto& r : tick.value("rows", json::array()))
          c.samples.push_back(Sample{r.value("instance", ""), r.value("value", 0.0), r.value("status", 0u)});
        continue;
      }
      // The machine's own values.
      if (!perf && platform::installed() && platform::current().system) {
        auto p = platform::system().query_processor_performance();
        perf = p.ok() ? p.value : std::vector<ProcessorPerformance>{};
      }
      c.prev_perf = std::move(c.cur_perf);
      c.cur_perf = perf.value_or(std::vector<ProcessorPerformance>{});
      if (c.object_spec.value("no_data", false)) continue;
      const bool rate = c.spec.value("rate", false);
      if (!c.instances_read) {
        const json* inst = find_ci(c.object_spec, "instances");
        if (!inst || !inst->is_string()) c.listed_instances = instances_of(c.object_spec);
        c.instances_read = true;
      }
      const std::vector<std::string>* names = c.listed_instances ? &*c.listed_instances : nullptr;
      if (names == nullptr) {
        const json* inst = find_ci(c.object_spec, "instances");
        const std::string kind =
            inst != nullptr && inst->is_string() ? inst->get<std::string>() : std::string();
        auto [kept, fresh] = generated_by_kind.try_emplace(kind);
        if (fresh) kept->second = generated_instances(kind);
        names = &kept->second;
      }
      for (const std::string& name : *names) {
        if (c.instance && *c.instance != "*" && !winpath::iequals(name, *c.instance)) continue;
        Sample s;
        s.name = name;
        if (rate && seq < 2) {
          s.status = pdh_codes::cstatus_invalid_data;
        } else {
          // The instance's own entry, else the counter's, read in place.
          static const json kNoValue = 0.0;
          const json* vspec = find_ci(member(c.spec, "values"), name);
          if (vspec == nullptr) {
            const auto it = c.spec.find("value");
            vspec = it != c.spec.end() ? &*it : &kNoValue;
          }
          auto v = evaluate(*vspec, c, name, t, memory, power);
          if (v) {
            s.value = *v;
          } else {
            s.status = pdh_codes::cstatus_invalid_data;
          }
        }
        c.samples.push_back(std::move(s));
      }
    }
    return 0;
  }

  PdhStatus get_formatted_counter_array(PdhHandle counter, std::uint32_t format, std::uint32_t& buffer_size,
                                        std::uint32_t& item_count, void* buffer) override {
    std::lock_guard lk(shared_->mu);
    ++shared_->calls.array_calls;
    auto it = shared_->counters.find(counter);
    if (it == shared_->counters.end()) return pdh_codes::invalid_handle;
    CounterState& c = it->second;
    if ((format & (pdh_codes::fmt_double | pdh_codes::fmt_large | pdh_codes::fmt_long)) == 0)
      return pdh_codes::invalid_argument;
    item_count = 0;
    if (c.tick_status != 0) return c.tick_status;
    // The instance names in the caller's form, once per collect: a caller asks
    // for the size and then for the answer, and both need them.
    std::vector<std::u16string>& wide = c.wide_names;
    if (wide.size() != c.samples.size()) {
      wide.clear();
      wide.reserve(c.samples.size());
      for (const auto& s : c.samples) wide.push_back(utf16::to_u16(s.name));
    }
    std::size_t needed = c.samples.size() * sizeof(PdhFmtCounterValueItem);
    for (const auto& n : wide) needed += (n.size() + 1) * sizeof(char16_t);
    if (c.more_data != 0) {
      if (c.more_data > 0) --c.more_data;
      // The instance set grew since the caller asked: more room each time.
      c.grown += 512;
      buffer_size = static_cast<std::uint32_t>(std::max<std::size_t>(buffer_size, needed) + c.grown);
      item_count = static_cast<std::uint32_t>(c.samples.size());
      return pdh_codes::more_data;
    }
    if (c.samples.empty()) {
      buffer_size = 0;
      return 0;
    }
    if (buffer == nullptr || buffer_size < needed) {
      buffer_size = static_cast<std::uint32_t>(needed);
      item_count = static_cast<std::uint32_t>(c.samples.size());
      return pdh_codes::more_data;
    }
    if (reinterpret_cast<std::uintptr_t>(buffer) % 8 != 0) return pdh_codes::invalid_argument;
    auto* items = static_cast<PdhFmtCounterValueItem*>(buffer);
    auto* names = reinterpret_cast<char16_t*>(items + c.samples.size());
    const bool percent = c.spec.value("percent", false);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const Sample& s = c.samples[i];
      const std::u16string& n = wide[i];
      std::memcpy(names, n.data(), n.size() * sizeof(char16_t));
      names[n.size()] = u'\0';
      PdhFmtCounterValueItem item{};
      item.name = names;
      item.cstatus = s.status;
      double v = s.value;
      if (percent && !(format & pdh_codes::fmt_nocap100)) v = std::clamp(v, 0.0, 100.0);
      if (format & pdh_codes::fmt_double) {
        item.double_value = v;
      } else if (format & pdh_codes::fmt_large) {
        item.large_value = static_cast<std::int64_t>(v);
      } else {
        item.long_value = static_cast<std::int32_t>(v);
      }
      std::memcpy(&items[i], &item, sizeof item);
      names += n.size() + 1;
    }
    buffer_size = static_cast<std::uint32_t>(needed);
    item_count = static_cast<std::uint32_t>(c.samples.size());
    return 0;
  }

  PdhStatus close_query(PdhHandle query) override {
    std::lock_guard lk(shared_->mu);
    ++shared_->calls.closes;
    auto q = shared_->queries.find(query);
    if (q == shared_->queries.end()) return pdh_codes::invalid_handle;
    for (PdhHandle h : q->second.counters) shared_->counters.erase(h);
    shared_->queries.erase(q);
    --shared_->calls.open_queries;
    return 0;
  }

  Result<std::string> format_message(std::uint32_t message_id) override {
    const std::string key = hex_status(message_id);
    std::optional<std::string> text;
    bool overridden = false;
    read_state([&](const json& doc) {
      if (const json* m = find_ci(member(doc, "messages"), key)) {
        overridden = true;
        if (m->is_string()) text = m->get<std::string>();
      }
    });
    if (!overridden) {
      if (const json* m = find_ci(member(ctx_->section("pdh"), "messages"), key))
        text = m->get<std::string>() + "\r\n";
    }
    if (!text) return Result<std::string>::failure(kMrMidNotFound);
    // The 512-character buffer of the call.
    std::u16string wide = utf16::to_u16(*text);
    if (wide.size() >= 512) wide.resize(511);
    return Result<std::string>::success(utf16::from_u16(wide));
  }

 private:
  void read_state(const std::function<void(const json&)>& fn) {
    cached_read(ctx_->root + "/state/pdh.json", [&](const json& doc) {
      fn(doc);
      return true;
    });
  }
  std::string state_path() const { return ctx_->root + "/state/pdh.json"; }

  // The value of one instance, or nullopt when the machine cannot tell.
  std::optional<double> evaluate(const json& vspec, const CounterState& c, const std::string& name, double t,
                                 std::optional<MemoryStatus>& memory,
                                 std::optional<std::vector<ProcessorPower>>& power) {
    if (vspec.is_number()) return vspec.get<double>();
    if (!vspec.is_object()) return std::nullopt;
    if (vspec.contains("wave")) {
      const json& w = vspec["wave"];
      const double period = std::max(1.0, w.value("period_s", 30.0));
      const double v =
          w.value("mean", 0.0) + w.value("swing", 0.0) * std::sin(2.0 * std::numbers::pi * t / period);
      return std::max(0.0, v);
    }
    const std::string model = vspec.value("model", "");
    if (model == "cpu_busy" || model == "cpu_dpc" || model == "cpu_interrupt") {
      if (c.prev_perf.size() != c.cur_perf.size() || c.cur_perf.empty()) return std::nullopt;
      const int index = processor_index(name);
      double part = 0.0, total = 0.0;
      for (std::size_t i = 0; i < c.cur_perf.size(); ++i) {
        if (index >= 0 && static_cast<std::size_t>(index) != i) continue;
        const auto& a = c.prev_perf[i];
        const auto& b = c.cur_perf[i];
        const double all = static_cast<double>((b.kernel + b.user) - (a.kernel + a.user));
        total += all;
        if (model == "cpu_busy") part += all - static_cast<double>(b.idle - a.idle);
        if (model == "cpu_dpc") part += static_cast<double>(b.dpc - a.dpc);
        if (model == "cpu_interrupt") part += static_cast<double>(b.interrupt - a.interrupt);
      }
      if (index >= 0 && static_cast<std::size_t>(index) >= c.cur_perf.size()) return std::nullopt;
      if (total <= 0.0) return 0.0;
      return 100.0 * part / total;
    }
    if (model == "cpu_mhz" || model == "cpu_max_freq_pct" || model == "cpu_perf_pct") {
      if (!power) {
        auto p = platform::system().processor_power_information();
        power = p.ok() ? p.value : std::vector<ProcessorPower>{};
      }
      if (power->empty()) return std::nullopt;
      double cur = 0.0, max = 0.0;
      for (const auto& p : *power) {
        cur += p.current_mhz;
        max += p.max_mhz;
      }
      cur /= static_cast<double>(power->size());
      max /= static_cast<double>(power->size());
      if (model == "cpu_mhz") return cur;
      if (max <= 0.0) return std::nullopt;
      // The base clock sits below the boost clock, so performance reads above 100.
      return model == "cpu_max_freq_pct" ? 100.0 * cur / max : 100.0 * cur / (0.7 * max);
    }
    if (model == "mem_available_mb" || model == "mem_commit_pct") {
      if (!memory) {
        auto m = platform::system().global_memory_status_ex();
        if (!m.ok()) return std::nullopt;
        memory = m.value;
      }
      if (model == "mem_available_mb") return std::floor(static_cast<double>(memory->avail_phys) / 1048576.0);
      if (memory->total_page_file == 0) return std::nullopt;
      return 100.0 * static_cast<double>(memory->total_page_file - memory->avail_page_file) /
             static_cast<double>(memory->total_page_file);
    }
    return std::nullopt;
  }

  std::shared_ptr<SimContext> ctx_;
  std::shared_ptr<Shared> shared_;
  std::string path_;
};

Result<std::shared_ptr<PdhLibrary>> SimPdh::load_library(std::string_view absolute_path) {
  using R = Result<std::shared_ptr<PdhLibrary>>;
  {
    std::lock_guard lk(shared_->mu);
    ++shared_->calls.loads;
    shared_->calls.load_paths.emplace_back(absolute_path);
  }
  if (!winpath::is_drive_absolute(absolute_path)) return R::failure(err::invalid_parameter);
  // Only pdh.dll is modelled; any other module at that path is no PDH library.
  const std::string normalized = winpath::normalize(absolute_path);
  const std::string host = host_path(*ctx_, normalized);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return R::failure(err::mod_not_found);
  if (!winpath::iequals(winpath::filename(normalized), "pdh.dll")) return R::failure(err::proc_not_found);
  return R::success(std::make_shared<SimPdhLibrary>(ctx_, shared_, normalized));
}

SimPdh& sim_pdh() {
  auto* p = dynamic_cast<SimPdh*>(&platform::pdh());
  if (!p) {
    std::fprintf(stderr, "pdh_control: the installed platform's Pdh is not the sim's\n");
    std::abort();
  }
  return *p;
}

void update_state(const std::function<void(json&)>& fn) {
  cached_update(sim_pdh().state_path(), [&](json& doc) {
    fn(doc);
    return true;
  });
}

}  // namespace

std::unique_ptr<platform::Pdh> make_pdh(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimPdh>(std::move(ctx));
}

namespace pdh_control {

void script(std::string_view path, const std::vector<Tick>& ticks) {
  json list = json::array();
  for (const auto& t : ticks) {
    json rows = json::array();
    for (const auto& r : t.rows)
      rows.push_back({{"instance", r.instance}, {"value", r.value}, {"status", r.status}});
    list.push_back({{"rows", rows}, {"status", t.status}, {"more_data", t.more_data}});
  }
  update_state([&](json& doc) {
    const std::string key = winpath::fold(path);
    if (list.empty()) {
      if (doc.contains("scripts")) doc["scripts"].erase(key);
    } else {
      doc["scripts"][key] = list;
    }
  });
}

void fail_add(std::string_view path, PdhStatus status) {
  update_state([&](json& doc) {
    const std::string key = winpath::fold(path);
    if (status == 0) {
      if (doc.contains("add_failures")) doc["add_failures"].erase(key);
    } else {
      doc["add_failures"][key] = status;
    }
  });
}

void fail_open(PdhStatus status) {
  update_state([&](json& doc) { doc["open_failure"] = status; });
}

void fail_collect(PdhStatus status, int times) {
  update_state([&](json& doc) {
    if (status == 0 || times == 0) {
      doc.erase("collect_failure");
    } else {
      doc["collect_failure"] = {{"status", status}, {"times", times}};
    }
  });
}

void set_message(PdhStatus status, std::optional<std::string> text) {
  update_state([&](json& doc) { doc["messages"][hex_status(status)] = text ? json(*text) : json(nullptr); });
}

Calls calls() {
  Shared& s = sim_pdh().shared();
  std::lock_guard lk(s.mu);
  return s.calls;
}

}  // namespace pdh_control

}  // namespace tavrin::platform::sim
