// Simulated system timer: the limits of the machine profile (the system
// section's "timer"), one request per process kept under the sim root by host
// process id, forgotten once that process has ended, and the finest live
// request in force. Status injection per call comes from the same document.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "sim_context.h"
#include "tavrin/platform/sim/timer_control.h"
#include "tavrin/platform/timer.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

// A stock Windows PC: 15.625 ms coarsest and idle, 0.5 ms finest.
constexpr std::uint32_t kMinimum = 156250;
constexpr std::uint32_t kMaximum = 5000;

struct Limits {
  std::uint32_t minimum = kMinimum;
  std::uint32_t maximum = kMaximum;
  std::uint32_t idle = kMinimum;
};

Limits limits_of(const json& profile, const json& doc) {
  Limits l;
  const json& src = doc.contains("limits") ? doc["limits"] : profile;
  if (src.is_object()) {
    l.minimum = src.value("minimum", l.minimum);
    l.maximum = src.value("maximum", l.maximum);
    l.idle = src.value("idle", l.minimum);
  }
  return l;
}

bool host_process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Drops the requests of processes that have ended; true when any was dropped.
bool prune(json& doc) {
  if (!doc.contains("requests") || !doc["requests"].is_object()) {
    doc["requests"] = json::object();
    return true;
  }
  bool changed = false;
  for (auto it = doc["requests"].begin(); it != doc["requests"].end();) {
    long pid = 0;
    try {
      pid = std::stol(it.key());
    } catch (...) {
    }
    if (!host_process_alive(pid)) {
      it = doc["requests"].erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

std::uint32_t in_force(const Limits& l, const json& doc) {
  std::uint32_t current = l.idle;
  if (doc.contains("requests"))
    for (const auto& [pid, v] : doc["requests"].items()) current = std::min(current, v.get<std::uint32_t>());
  return std::max(current, l.maximum);
}

const char* call_name(TimerCall c) {
  switch (c) {
    case TimerCall::query:
      return "query";
    case TimerCall::set:
      return "set";
    case TimerCall::release:
      return "release";
  }
  return "query";
}

// The injected status of `call`, spending one strike; success when none.
NtStatus take_fault(json& doc, const char* call, bool& changed) {
  if (!doc.contains("faults") || !doc["faults"].contains(call)) return ntstatus::success;
  json& f = doc["faults"][call];
  const NtStatus status = f.value("status", ntstatus::success);
  int times = f.value("times", -1);
  if (times > 0) {
    --times;
    changed = true;
    if (times == 0) {
      doc["faults"].erase(call);
    } else {
      f["times"] = times;
    }
  }
  return status;
}

std::string self_key() { return std::to_string(static_cast<long>(::getpid())); }

StateFile timer_state(const std::string& root) { return StateFile(root + "/state/timer.json"); }

class SimSystemTimer final : public Timer {
 public:
  explicit SimSystemTimer(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  TimerResolution query_timer_resolution() override {
    TimerResolution r;
    ctx_->state("timer").update([&](json& doc) {
      bool changed = prune(doc);
      r.status = take_fault(doc, "query", changed);
      if (r.status != ntstatus::success) return changed;
      const Limits l = limits_of(profile(), doc);
      r.minimum = l.minimum;
      r.maximum = l.maximum;
      r.current = in_force(l, doc);
      return changed;
    });
    return r;
  }

  TimerSetAnswer set_timer_resolution(std::uint32_t desired, bool set) override {
    TimerSetAnswer a;
    ctx_->state("timer").update([&](json& doc) {
      prune(doc);
      doc["set_calls"] = doc.value("set_calls", std::uint64_t{0}) + 1;
      bool changed = true;
      a.status = take_fault(doc, set ? "set" : "release", changed);
      const Limits l = limits_of(profile(), doc);
      if (a.status == ntstatus::success) {
        json& requests = doc["requests"];
        if (set) {
          requests[self_key()] = std::clamp(desired, l.maximum, l.minimum);
        } else if (requests.contains(self_key())) {
          requests.erase(self_key());
        } else {
          a.status = ntstatus::timer_resolution_not_set;
        }
      }
      a.current = in_force(l, doc);
      return true;
    });
    return a;
  }

 private:
  const json& profile() const {
    static const json empty = json::object();
    const json& s = ctx_->section("system");
    return s.contains("timer") ? s["timer"] : empty;
  }

  std::shared_ptr<SimContext> ctx_;
};

}  // namespace

std::unique_ptr<platform::Timer> make_timer(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimSystemTimer>(std::move(ctx));
}

void set_timer_limits(const std::string& root, std::uint32_t minimum, std::uint32_t maximum,
                      std::uint32_t idle) {
  timer_state(root).update([&](json& doc) {
    doc["limits"] = {{"minimum", minimum}, {"maximum", maximum}, {"idle", idle}};
    return true;
  });
}

void inject_timer_status(const std::string& root, TimerCall call, NtStatus status, int times) {
  timer_state(root).update([&](json& doc) {
    doc["faults"][call_name(call)] = {{"status", status}, {"times", times}};
    return true;
  });
}

void clear_timer_faults(const std::string& root) {
  timer_state(root).update([&](json& doc) {
    doc.erase("faults");
    return true;
  });
}

std::optional<std::uint32_t> timer_request(const std::string& root) {
  json doc = timer_state(root).read();
  if (doc.contains("requests") && doc["requests"].contains(self_key()))
    return doc["requests"][self_key()].get<std::uint32_t>();
  return std::nullopt;
}

std::uint64_t timer_set_calls(const std::string& root) {
  return timer_state(root).read().value("set_calls", std::uint64_t{0});
}

}  // namespace tavrin::platform::sim
