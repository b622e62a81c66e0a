// The stand-in CPU sensor helper: reads one JSON request line at a time on its
// standard input and answers each with one JSON line on its standard output,
// from the sim's processor sensor state, misbehaving as that state says. Each
// request is recorded with the other stand-ins' calls.
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

using nlohmann::json;

bool write_answer(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void record_request(const SimContext& ctx, const std::string& tool, const std::string& line) {
  ctx.state("tools").update([&](json& doc) {
    auto& calls = doc["calls"];
    if (!calls.is_array()) calls = json::array();
    calls.push_back({{"tool", tool}, {"args", json::array({line})}, {"env", json::array()}});
    while (calls.size() > 200) calls.erase(calls.begin());
    return true;
  });
}

json parsed_or(const json& state, const char* key, json fallback) {
  auto text = state.value(key, std::string());
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() ? fallback : v;
}

std::string answer_for(const json& state, const json& id, const std::string& fault) {
  json a;
  a["id"] = fault == "wrong_id" && id.is_number_integer() ? json(id.get<long long>() + 1) : id;
  bool available = state.value("available", true);
  a["available"] = available;
  a["source"] = "librehardwaremonitor";
  if (available) {
    a["c"] = parsed_or(state, "c", 48.5);
    a["sensor"] = parsed_or(state, "sensor", "CPU Package");
  } else {
    a["c"] = nullptr;
    a["reason"] = state.value("reason", std::string("sensor unavailable"));
  }
  std::string line = a.dump();
  if (fault == "oversize") {
    a["padding"] = std::string(9000, 'x');
    line = a.dump();
  }
  line += "\r\n";
  if (fault == "two_lines") line += line;
  return line;
}

}  // namespace

int cpu_sensors(Invocation& inv) {
  std::string pending;
  std::uint32_t requests = 0;
  char buf[4096];
  while (true) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;  // the caller closed our input
      pending.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    ++requests;
    record_request(inv.ctx, inv.tool, line);
    json request = json::parse(line, nullptr, false);
    json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    json state = inv.ctx.state("sensors").read().value("cpu", json::object());
    std::string fault =
        requests >= state.value("fault_from", 1u) ? state.value("fault", std::string("none")) : "none";
    std::this_thread::sleep_for(std::chrono::milliseconds(state.value("delay_ms", 0u)));
    if (fault == "exit_early") return 3;
    if (fault == "silent") {
      // Until the caller kills it; a bounded wait keeps a forgotten one from staying for good.
      std::this_thread::sleep_for(std::chrono::minutes(5));
      return 1;
    }
    if (!write_answer(answer_for(state, id, fault))) return 0;
  }
}

}  // namespace tavrin::platform::sim::tools
