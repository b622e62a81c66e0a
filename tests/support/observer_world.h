// A deterministic world of readers for the benchmark observer: every reader
// answers at once and nothing touches the machine's slow paths (WMI, PDH, the
// GPU tools), so an observer starts, samples and stops in moments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/benchmark_observer.h"
#include "capture/observer_providers.h"
#include "observe/gpu_telemetry.h"

namespace tavrin::testing::observer_world {

using capture::benchmark_observer::CpuTimes;
using capture::benchmark_observer::DiskTotals;
using capture::benchmark_observer::kNoGpuTempSource;
using capture::benchmark_observer::MemoryFacts;
using capture::benchmark_observer::NetTotals;
using capture::benchmark_observer::ObserverOptions;
using capture::benchmark_observer::Readers;
using capture::benchmark_observer::SYSTEM_METRIC_UNITS;
using Json = core::Json;

// One system counter reading of `value`.
inline Json metric(const std::string& name, double value) {
  return Json{{"metric", name},    {"value", value},    {"unit", "%"},
              {"available", true}, {"reason", nullptr}, {"path", "\\X\\Y"},
              {"interval_s", 0.5}, {"collect_seq", 1},  {"short_window", false}};
}

// A deterministic world: every reader answers, nothing touches the machine's
// slow paths.
inline Readers fake_world() {
  Readers r;
  auto tick = std::make_shared<std::uint64_t>(0);
  r.cpu_times = [tick] {
    ++*tick;
    // 200 ticks per window, 50 of them idle: 75 % busy.
    return CpuTimes{*tick * 50, *tick * 150, *tick * 50};
  };
  r.memory = [] { return MemoryFacts{16'000'000'000, 4'000'000'000, std::nullopt}; };
  auto disk = std::make_shared<std::uint64_t>(0);
  r.disk = [disk] {
    *disk += 1000;
    return std::optional(DiskTotals{*disk, *disk * 2, static_cast<double>(*disk) / 100, 1.0});
  };
  auto net = std::make_shared<std::uint64_t>(0);
  r.net = [net] {
    *net += 10;
    return std::optional(NetTotals{*net, *net, *net / 10, *net / 10});
  };
  r.gpu_usage = [] { return 42.0; };
  r.temps = [] { return Json{{"cpu_c", 55.04}, {"gpu_c", nullptr}, {"gpu_reason", kNoGpuTempSource}}; };
  r.system_counters = [] {
    Json out = Json::object();
    for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) out[name] = metric(name, 1.5);
    return out;
  };
  r.pdh_capabilities = [] {
    return Json{{"available", true}, {"gpu_available", true}, {"system_available", true}};
  };
  r.snapshot_probe = [] { return std::pair<bool, std::optional<std::string>>{true, std::nullopt}; };
  r.gpu_availability = [] {
    observe::gpu_telemetry::Availability a;
    a.reason = "no NVIDIA GPU on this machine";
    return a;
  };
  return r;
}

inline ObserverOptions fake_options(double interval_ms = 250) {
  ObserverOptions o;
  o.interval_ms = interval_ms;
  o.readers = fake_world();
  o.clock = [] { return 100.0; };
  return o;
}

}  // namespace tavrin::testing::observer_world
