#include "trace_store.h"

#include <string>

#include "tavrin/platform/tracing.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using tracing_control::Malformation;

constexpr const char* kTraceMalformationNames[] = {"foreign_pointer",   "oversized",
                                                   "odd_name_offset",   "name_offset_past_end",
                                                   "unterminated_name", "empty_name"};

const char* trace_malformation_name(Malformation m) { return kTraceMalformationNames[static_cast<int>(m)]; }

bool trace_malformation_from(const std::string& s, Malformation& out) {
  for (int i = 0; i < static_cast<int>(std::size(kTraceMalformationNames)); ++i) {
    if (s == kTraceMalformationNames[i]) {
      out = static_cast<Malformation>(i);
      return true;
    }
  }
  return false;
}

tracing_control::Session trace_session_from(const nlohmann::json& j) {
  tracing_control::Session s;
  s.name = j.value("name", "");
  s.log_file = j.value("log_file", "");
  s.owner_pid = j.value("owner_pid", 0u);
  return s;
}

}  // namespace

std::vector<tracing_control::Session> load_trace_sessions(const SimContext& ctx) {
  std::vector<tracing_control::Session> out;
  const auto doc = ctx.state("tracing").read_shared();
  if (doc->is_object() && doc->contains("sessions") && (*doc)["sessions"].is_array())
    for (const auto& j : (*doc)["sessions"])
      if (j.is_object()) out.push_back(trace_session_from(j));
  return out;
}

tracing_control::Faults load_trace_faults(const SimContext& ctx) {
  tracing_control::Faults f;
  const auto doc = ctx.state("tracing").read_shared();
  if (!doc->is_object() || !doc->contains("faults") || !(*doc)["faults"].is_object()) return f;
  const nlohmann::json& j = (*doc)["faults"];
  f.deny_listing = j.value("deny_listing", false);
  f.deny_stop = j.value("deny_stop", false);
  f.stop_status = j.value("stop_status", 0u);
  f.extra_sessions = j.value("extra_sessions", 0u);
  if (j.contains("malformed") && j["malformed"].is_object()) {
    for (const auto& [index, kind] : j["malformed"].items()) {
      Malformation m;
      if (kind.is_string() && trace_malformation_from(kind.get<std::string>(), m))
        f.malformed[static_cast<std::uint32_t>(std::stoul(index))] = m;
    }
  }
  return f;
}

WinError start_trace_session(const SimContext& ctx, const tracing_control::Session& session) {
  WinError answer = err::success;
  ctx.state("tracing").update([&](nlohmann::json& doc) {
    nlohmann::json& list = doc["sessions"];
    if (!list.is_array()) list = nlohmann::json::array();
    for (const auto& j : list) {
      if (winpath::iequals(j.value("name", ""), session.name)) {
        answer = err::already_exists;
        return false;
      }
    }
    list.push_back(
        {{"name", session.name}, {"log_file", session.log_file}, {"owner_pid", session.owner_pid}});
    return true;
  });
  return answer;
}

WinError stop_trace_session(const SimContext& ctx, std::string_view name) {
  WinError answer = etw::instance_not_found;
  ctx.state("tracing").update([&](nlohmann::json& doc) {
    if (!doc.contains("sessions") || !doc["sessions"].is_array()) return false;
    nlohmann::json& list = doc["sessions"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (winpath::iequals(it->value("name", ""), name)) {
        list.erase(it);
        answer = err::success;
        return true;
      }
    }
    return false;
  });
  return answer;
}

void store_trace_faults(const SimContext& ctx, const tracing_control::Faults& faults) {
  ctx.state("tracing").update([&](nlohmann::json& doc) {
    nlohmann::json malformed = nlohmann::json::object();
    for (const auto& [index, kind] : faults.malformed)
      malformed[std::to_string(index)] = trace_malformation_name(kind);
    doc["faults"] = {{"deny_listing", faults.deny_listing},
                     {"deny_stop", faults.deny_stop},
                     {"stop_status", faults.stop_status},
                     {"extra_sessions", faults.extra_sessions},
                     {"malformed", malformed}};
    return true;
  });
}

namespace tracing_control {

namespace {
SimContext trace_root_context(const std::string& root) {
  SimContext ctx;
  ctx.root = root;
  return ctx;
}
}  // namespace

std::vector<Session> sessions(const std::string& root) {
  return load_trace_sessions(trace_root_context(root));
}

WinError start_session(const std::string& root, const Session& session) {
  return start_trace_session(trace_root_context(root), session);
}

WinError stop_session(const std::string& root, std::string_view name) {
  return stop_trace_session(trace_root_context(root), name);
}

void set_faults(const std::string& root, const Faults& faults) {
  store_trace_faults(trace_root_context(root), faults);
}

void clear_faults(const std::string& root) { store_trace_faults(trace_root_context(root), Faults{}); }

}  // namespace tracing_control

}  // namespace tavrin::platform::sim
