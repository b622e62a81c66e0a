#include "tavrin/platform/sim/setup_control.h"

#include <iterator>

#include <nlohmann/json.hpp>

#include "setup_state.h"
#include "sim_tools.h"

namespace tavrin::platform::sim {

namespace sc = setup_control;

namespace {

constexpr const char* kFaultNames[] = {"none",          "no_ack",          "ack_line_end",
                                       "ack_other_pid", "exit_before_ack", "hang"};

}  // namespace

SetupSettings load_setup_settings(const SimContext& ctx) {
  SetupSettings out;
  const nlohmann::json doc = ctx.state("setup").read();
  if (!doc.is_object()) return out;
  const std::string fault = doc.value("fault", std::string("none"));
  for (std::size_t i = 0; i < std::size(kFaultNames); ++i)
    if (fault == kFaultNames[i]) out.fault = static_cast<sc::Fault>(i);
  out.lock = doc.value("lock", std::string()) == "creator_default" ? sc::LockDescriptor::creator_default
                                                                   : sc::LockDescriptor::private_sddl;
  return out;
}

bool setup_parent_reported_ended(const SimContext& ctx) {
  const nlohmann::json doc = ctx.state("setup").read();
  return doc.is_object() && doc.value("parent_ended", false);
}

void record_setup_run(const SimContext& ctx, const sc::Run& run) {
  ctx.state("setup").update([&](nlohmann::json& doc) {
    if (!doc.is_object()) doc = nlohmann::json::object();
    auto& runs = doc["runs"];
    if (!runs.is_array()) runs = nlohmann::json::array();
    runs.push_back({{"outcome", run.outcome},
                    {"version", run.version},
                    {"installer_sha256", run.installer_sha256},
                    {"program", run.program},
                    {"exit_code", run.exit_code}});
    return true;
  });
}

namespace setup_control {

namespace {

void set_field(const std::string& root, const char* key, nlohmann::json value) {
  context_for_root(root)->state("setup").update([&](nlohmann::json& doc) {
    if (!doc.is_object()) doc = nlohmann::json::object();
    doc[key] = std::move(value);
    return true;
  });
}

}  // namespace

void set_fault(const std::string& root, Fault fault) {
  set_field(root, "fault", kFaultNames[static_cast<int>(fault)]);
}

void set_lock_descriptor(const std::string& root, LockDescriptor descriptor) {
  set_field(root, "lock", descriptor == LockDescriptor::creator_default ? "creator_default" : "private");
}

void report_parent_ended(const std::string& root) { set_field(root, "parent_ended", true); }

std::vector<Run> runs(const std::string& root) {
  const nlohmann::json doc = context_for_root(root)->state("setup").read();
  std::vector<Run> out;
  if (!doc.is_object()) return out;
  for (const auto& r : doc.value("runs", nlohmann::json::array())) {
    if (!r.is_object()) continue;
    out.push_back({r.value("outcome", ""), r.value("version", ""), r.value("installer_sha256", ""),
                   r.value("program", ""), r.value("exit_code", 0)});
  }
  return out;
}

std::string installed_program_bytes(const std::string& version) { return "MZ Tavrin " + version; }

}  // namespace setup_control
}  // namespace tavrin::platform::sim
