#include "optimize/os_tweak_steps.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "core/elevation.h"
#include "core/file_commit.h"
#include "core/text.h"
#include "core/windows_error_text.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::optimize::os_tweaks {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace wx = core::winexec;
using core::text::lower;
using core::text::trim;

namespace {

// Every run of white space as one blank, cut to `limit` characters.
std::string snippet_of(const std::string& text, std::size_t limit) {
  std::string out;
  bool blank = false;
  for (char c : trim(text)) {
    const bool ws = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    if (ws) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The file name of a command's program, lower case, without ".exe".
std::string tool_key(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  std::string name = argv[0];
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = lower(name);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

std::string format_timeout(double t) {
  char buf[32];
  if (t == static_cast<double>(static_cast<long long>(t))) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
  } else {
    std::snprintf(buf, sizeof buf, "%g", t);
  }
  return buf;
}

int severity(State s) {
  static constexpr std::array<State, 5> order = {State::rejected, State::needs_admin, State::unverifiable,
                                                 State::unsupported, State::applied};
  for (std::size_t i = 0; i < order.size(); ++i)
    if (s == order[i]) return static_cast<int>(i);
  return static_cast<int>(order.size());
}

}  // namespace

Step reg(RootKey hive, std::string path, std::string name, RegistryValue value, std::uint32_t type) {
  Step s;
  s.kind = "reg";
  s.hive = hive;
  s.path = std::move(path);
  s.name = std::move(name);
  s.value = std::move(value);
  s.type = type;
  return s;
}

Step cmd(std::vector<std::string> argv, std::string purpose, bool authoritative, double timeout) {
  Step s;
  s.kind = "cmd";
  s.argv = std::move(argv);
  s.purpose = std::move(purpose);
  s.authoritative = authoritative;
  s.timeout = timeout;
  return s;
}

Step svc(std::string service, std::uint32_t expected_start, std::string label) {
  Step s;
  s.kind = "svc";
  s.label = label.empty() ? service + " service disabled" : std::move(label);
  s.service = std::move(service);
  s.expected = expected_start;
  return s;
}

std::string describe_step(const Step& step) {
  if (step.kind == "reg") return core::hive_name(step.hive) + "\\" + step.path + "\\" + step.name;
  if (step.kind == "svc") return step.label;
  return step.purpose;
}

// ---- StepOutcome -------------------------------------------------------------------------------

std::string_view to_string(State state) {
  switch (state) {
    case State::applied:
      return "applied";
    case State::rejected:
      return "rejected";
    case State::needs_admin:
      return "needs_admin";
    case State::unsupported:
      return "unsupported";
    case State::unverifiable:
      return "unverifiable";
    case State::partial:
      return "partial";
    case State::not_applied:
      return "not_applied";
    case State::unknown:
      return "unknown";
  }
  return "unknown";
}

State state_from(std::string_view word) {
  for (State s : {State::applied, State::rejected, State::needs_admin, State::unsupported,
                  State::unverifiable, State::partial, State::not_applied, State::unknown})
    if (word == to_string(s)) return s;
  return State::not_applied;
}

core::Outcome outcome_of(State state) {
  switch (state) {
    case State::applied:
      return core::Outcome::applied;
    case State::rejected:
      return core::Outcome::failed;
    case State::needs_admin:
      return core::Outcome::needs_admin;
    case State::unsupported:
      return core::Outcome::unsupported;
    default:
      return core::Outcome::unverified;
  }
}

StepOutcome::StepOutcome(State state, std::string what, std::string reason, Json detail, bool advisory_failed)
    : state_(state),
      what_(std::move(what)),
      reason_(std::move(reason)),
      detail_(detail.is_object() ? std::move(detail) : Json::object()),
      advisory_failed_(advisory_failed) {}

std::string state_tag(State state) { return std::string(core::tag_of(outcome_of(state))); }

std::string StepOutcome::tag() const { return state_tag(state_); }

std::string StepOutcome::describe() const {
  if (applied()) return core::tagged(outcome_of(state_), what_);
  return core::tagged(outcome_of(state_), what_ + ": " + reason_);
}

Json StepOutcome::as_dict() const {
  Json j = Json::object();
  j["state"] = to_string(state_);
  j["what"] = what_;
  j["reason"] = reason_;
  for (auto it = detail_.begin(); it != detail_.end(); ++it) j[it.key()] = it.value();
  return j;
}

std::string StepOutcome::repr() const {
  return "<StepOutcome " + std::string(to_string(state_)) + " '" + what_ + "' " + reason_ + ">";
}

// ---- Tools ------------------------------------------------------------------------------------

ToolRun run_tool(const std::vector<std::string>& argv, double timeout) {
  ToolRun r;
  try {
    wx::RunOptions opts;
    opts.timeout_s = timeout;
    wx::CompletedProcess done = wx::run(argv, opts);
    r.exit_code = done.returncode;
    r.output = trim(done.stdout_text.value_or("") + "\n" + done.stderr_text.value_or(""));
  } catch (const wx::TimeoutExpired& e) {
    r.error = e.what();
    r.timed_out = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

StepOutcome classify_run(const ToolRun& run, const std::vector<std::string>& argv, const std::string& purpose,
                         double timeout, bool authoritative) {
  std::string tool = "?";
  if (!argv.empty()) {
    std::size_t slash = argv[0].find_last_of('\\');
    tool = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  }
  if (!run.exit_code) {
    Json detail{{"tool", tool}, {"exit_code", nullptr}, {"output", ""}};
    std::string reason = run.timed_out ? tool + " did not finish within " + format_timeout(timeout) +
                                             "s, so whether it took effect is unknown"
                                       : tool + " could not be run: " + run.error.value_or("unknown error");
    return StepOutcome(State::unverifiable, purpose, reason, detail);
  }
  const std::int64_t rc = *run.exit_code;
  const std::string snippet = snippet_of(run.output, 300);
  const std::string low = lower(run.output);
  Json detail{{"tool", tool}, {"exit_code", rc}, {"output", snippet}};
  auto has = [&](const char* s) { return low.find(s) != std::string::npos; };
  if (rc == 0) return StepOutcome(State::applied, purpose, "command succeeded", detail);
  // By the exit code or the Windows error the output prints (in any
  // language), else the English sentence.
  if (rc == 5 || core::windows_error_in(run.output) == core::kAccessDeniedError || has("access is denied")) {
    core::AdminCheck admin = core::require_admin(purpose);
    return StepOutcome(State::needs_admin, purpose,
                       admin.ok ? "the OS refused this for lack of privilege" : admin.message, detail);
  }
  if (rc == 1060 || has("does not exist as an installed service"))
    return StepOutcome(State::unsupported, purpose,
                       "that service is not installed on this Windows build, so there is nothing to change",
                       detail);
  if (rc == 1062 || rc == 1056)
    return StepOutcome(State::applied, purpose, "already in the requested state", detail);
  if (has("is not recognized") || has("not supported") || has("specified is not valid") ||
      has("element cannot be found"))
    return StepOutcome(State::unsupported, purpose,
                       tool + " reports this is not available on this Windows build: " +
                           (snippet.empty() ? std::string("no detail given") : snippet),
                       detail);
  std::string reason = tool + " exited with code " + std::to_string(rc) +
                       (snippet.empty() ? std::string(" and gave no explanation") : ": " + snippet);
  if (!authoritative)
    return StepOutcome(State::applied, purpose,
                       "advisory step did not succeed (" + reason + ") \u2014 the authoritative step decides",
                       detail, true);
  return StepOutcome(State::rejected, purpose, reason, detail);
}

StepOutcome classify_command(const std::vector<std::string>& argv, const std::string& purpose, double timeout,
                             bool authoritative) {
  return classify_run(run_tool(argv, timeout), argv, purpose, timeout, authoritative);
}

// ---- Journal keys and resources ----------------------------------------------------------------

std::string registry_key(RootKey hive, const std::string& path, const std::string& name) {
  return "registry:" + std::to_string(pf::reg::predefined_handle_value(hive)) + ":" + path + ":" + name;
}

std::pair<std::string, Json> owned_step(const Step& step) {
  if (step.kind == "reg")
    return {registry_key(step.hive, step.path, step.name), cj::registry_target(step.value, step.type)};
  if (step.kind != "cmd") throw std::runtime_error(kNoRecoveryDefinition);
  const std::vector<std::string>& a = step.argv;
  const std::string tool = tool_key(a);
  if (tool == "sc" && a.size() >= 3) {
    if (a[1] == "config") {
      const std::string& last = a.back();
      int target = last == "disabled" ? 4 : last == "auto" ? 2 : last == "demand" ? 3 : -1;
      if (target < 0) throw std::runtime_error(kNoRecoveryDefinition);
      return {"service:" + a[2] + ":config", Json(target)};
    }
    return {"service:" + a[2] + ":runtime", Json(a[1] == "stop" ? 1 : 4)};
  }
  if (tool == "bcdedit" && a.size() >= 3) {
    Json v = nullptr;
    if (a[1] == "/set") {
      std::string last = lower(a.back());
      if (last == "off") last = "no";
      if (last == "on") last = "yes";
      v = last;
    }
    return {"bcd:" + a[2], Json{{"value", v}}};
  }
  if (tool == "powercfg" && a.size() >= 2 && std::find(a.begin() + 1, a.end(), "/h") != a.end())
    return {"hibernation", Json(a.back() == "off" ? 0 : 1)};
  throw std::runtime_error(kNoRecoveryDefinition);
}

cj::OwnedResource hibernation_resource() {
  cj::OwnedResource res;
  res.read = []() -> std::optional<Json> {
    ValueRead r = read_value(RootKey::local_machine, kPowerKey, "HibernateEnabled");
    if (r.state != "present" || !r.value.is_integer()) return std::nullopt;
    const auto& s = r.value.storage();
    std::int64_t v = std::holds_alternative<std::uint64_t>(s)
                         ? static_cast<std::int64_t>(std::get<std::uint64_t>(s))
                         : std::get<std::int64_t>(s);
    if (v != 0 && v != 1) return std::nullopt;
    return Json(v);
  };
  res.write = [](const Json& target, const std::optional<Json>&) {
    if (!target.is_number_integer() || (target.get<std::int64_t>() != 0 && target.get<std::int64_t>() != 1))
      return cj::WriteResult::failed("Invalid hibernation state");
    const bool on = target.get<std::int64_t>() == 1;
    StepOutcome o = classify_command({wx::powercfg_exe(), "/h", on ? "on" : "off"}, "Restore hibernation",
                                     kCommandTimeoutS, true);
    if (!o.applied()) return cj::WriteResult::failed(o.reason());
    return cj::WriteResult::done();
  };
  return res;
}

State rollup(const std::vector<StepOutcome>& outcomes) {
  if (outcomes.empty()) return State::unverifiable;
  State best = outcomes.front().state();
  for (const StepOutcome& o : outcomes)
    if (severity(o.state()) < severity(best)) best = o.state();
  return best;
}

// ---- Reading back ------------------------------------------------------------------------------

ValueRead read_value(RootKey hive, const std::string& path, const std::string& name) {
  ValueRead r;
  auto key = pf::registry().open_key(hive, path, pf::reg::key_query_value);
  if (!key.ok()) {
    r.state = "unreadable";
    if (key.error == pf::err::file_not_found || key.error == pf::err::path_not_found) {
      r.state = "absent";
      r.reason = "the key does not exist";
    } else if (key.error == pf::err::access_denied) {
      r.reason = "the key cannot be read: " + core::error_text(key.error);
    } else {
      r.reason = "the key could not be opened: " + core::error_text(key.error);
    }
    return r;
  }
  auto v = pf::registry().query_value(key.value, name);
  if (!v.ok()) {
    r.state = "unreadable";
    if (v.error == pf::err::file_not_found) {
      r.state = "absent";
      r.reason = "the value is not set";
    } else if (v.error == pf::err::access_denied) {
      r.reason = "the value cannot be read: " + core::error_text(v.error);
    } else {
      r.reason = "the value could not be read: " + core::error_text(v.error);
    }
    return r;
  }
  r.state = "present";
  r.value = core::decode_registry_value(v.value);
  r.type = v.value.type;
  return r;
}

RegistryValue expected_for_compare(const Step& step) {
  core::NormalizedValue n = core::normalize_registry_value(step.value, step.type);
  return n.ok ? n.value : step.value;
}

std::string render(const RegistryValue& value) {
  if (!value.is_bytes()) return core::render_value(value);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : value.bytes()) {
    if (!out.empty()) out += ' ';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  if (out.size() > 120) out = out.substr(0, 117) + "...";
  return out;
}

std::string start_name(std::int64_t value) {
  switch (value) {
    case 0:
      return "boot";
    case 1:
      return "system";
    case 2:
      return "automatic";
    case 3:
      return "manual";
    case 4:
      return "disabled";
    default:
      return "unknown:" + std::to_string(value);
  }
}

Json check_reg(const Step& step) {
  Json c = Json::object();
  c["what"] = describe_step(step);
  c["expected"] = render(step.value);
  c["expected_type"] = core::reg_type_name(step.type);
  ValueRead r = read_value(step.hive, step.path, step.name);
  if (r.state != "present") {
    c["result"] = to_string(r.state == "absent" ? State::not_applied : State::unknown);
    c["observed"] = nullptr;
    c["reason"] = r.reason;
    return c;
  }
  c["observed"] = render(r.value);
  c["observed_type"] = core::reg_type_name(r.type);
  if (r.type != step.type) {
    c["result"] = to_string(State::not_applied);
    c["reason"] =
        "holds " + core::reg_type_name(r.type) + " where the tweak writes " + core::reg_type_name(step.type);
  } else if (core::registry_values_equal(expected_for_compare(step), r.value)) {
    c["result"] = to_string(State::applied);
    c["reason"] = "";
  } else {
    c["result"] = to_string(State::not_applied);
    c["reason"] = "holds " + render(r.value) + ", the tweak sets " + render(step.value);
  }
  // Keep the documented key order: result before observed.
  Json ordered = Json::object();
  for (const char* k : {"what", "expected", "expected_type", "result", "observed", "observed_type", "reason"})
    if (c.contains(k)) ordered[k] = c[k];
  return ordered;
}

Json check_service(const Step& step) {
  Json c = Json::object();
  c["what"] = step.label;
  c["expected"] = step.expected;
  ValueRead r = read_value(RootKey::local_machine, std::string(kServicesKey) + "\\" + step.service, "Start");
  if (r.state == "unreadable") {
    c["result"] = to_string(State::unknown);
    c["observed"] = nullptr;
    c["reason"] = r.reason;
    return c;
  }
  if (r.state == "absent") {
    c["result"] = to_string(State::unsupported);
    c["observed"] = nullptr;
    c["reason"] = "the " + step.service + " service is not installed on this Windows build";
    return c;
  }
  if (!r.value.is_integer()) {
    c["result"] = to_string(State::not_applied);
    c["observed"] = render(r.value);
    c["reason"] = "Start holds " + render(r.value) + ", the tweak sets " + std::to_string(step.expected) +
                  " (" + start_name(step.expected) + ")";
    return c;
  }
  const auto& s = r.value.storage();
  std::int64_t v = std::holds_alternative<std::uint64_t>(s)
                       ? static_cast<std::int64_t>(std::get<std::uint64_t>(s))
                       : std::get<std::int64_t>(s);
  c["observed"] = v;
  if (v == static_cast<std::int64_t>(step.expected)) {
    c["result"] = to_string(State::applied);
    c["reason"] = "";
  } else {
    c["result"] = to_string(State::not_applied);
    c["reason"] = "Start is " + std::to_string(v) + " (" + start_name(v) + "), the tweak sets " +
                  std::to_string(step.expected) + " (" + start_name(step.expected) + ")";
  }
  Json ordered = Json::object();
  for (const char* k : {"what", "expected", "result", "observed", "reason"}) ordered[k] = c[k];
  return ordered;
}

namespace {

struct BcdCache {
  std::mutex lock;
  bool has = false;
  std::int64_t at_ns = 0;
  BcdRead answer;
};

BcdCache& bcd_cache() {
  static BcdCache c;
  return c;
}

BcdRead read_bcd_uncached(double timeout) {
  BcdRead out;
  if (!core::is_admin()) {
    out.reason = "the boot configuration store cannot be read without administrator rights";
    return out;
  }
  ToolRun run = run_tool({wx::bcdedit_exe(), "/enum", "{current}"}, timeout);
  if (!run.exit_code) {
    out.reason = "bcdedit could not be run: " + run.error.value_or("unknown error");
    return out;
  }
  if (*run.exit_code != 0) {
    std::string snip = snippet_of(run.output, 200);
    out.reason = "bcdedit exited with code " + std::to_string(*run.exit_code) + ": " +
                 (snip.empty() ? std::string("no detail") : snip);
    return out;
  }
  std::map<std::string, std::string> elements;
  std::size_t pos = 0;
  const std::string& text = run.output;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    std::size_t ws = line.find_first_of(" \t");
    if (ws == std::string::npos) continue;
    std::string value = trim(std::string_view(line).substr(ws));
    if (value.empty()) continue;
    elements[lower(line.substr(0, ws))] = value;
  }
  out.elements = std::move(elements);
  return out;
}

}  // namespace

BcdRead read_bcd(double timeout) {
  BcdCache& c = bcd_cache();
  {
    std::lock_guard g(c.lock);
    const std::int64_t now = pf::clock().monotonic_ns();
    if (c.has && now - c.at_ns < kBcdCacheNs) return c.answer;
  }
  // The run happens outside the lock: two readers at once may each run
  // bcdedit, and each stores a whole answer.
  BcdRead answer = read_bcd_uncached(timeout);
  std::lock_guard g(c.lock);
  c.has = true;
  c.at_ns = pf::clock().monotonic_ns();
  c.answer = answer;
  return answer;
}

void reset_bcd_cache_for_testing() {
  BcdCache& c = bcd_cache();
  std::lock_guard g(c.lock);
  c.has = false;
  c.answer = {};
}

Json check_bcd(const BcdCheck& spec) {
  BcdRead read = read_bcd();
  Json c = Json::object();
  c["what"] = spec.label;
  c["expected"] = spec.want;
  if (!read.elements) {
    c["result"] = to_string(State::unknown);
    c["observed"] = nullptr;
    c["reason"] = read.reason;
    return c;
  }
  auto it = read.elements->find(lower(spec.element));
  std::string observed = it == read.elements->end() ? spec.def : it->second;
  if (lower(trim(observed)) == lower(trim(spec.want))) {
    c["result"] = to_string(State::applied);
    c["observed"] = observed;
    c["reason"] = "";
  } else {
    c["result"] = to_string(State::not_applied);
    c["observed"] = observed;
    c["reason"] = "is " + observed + ", the tweak sets " + spec.want;
  }
  return c;
}

State tweak_state(const std::vector<Json>& checks) {
  if (checks.empty()) return State::unknown;
  std::vector<State> results;
  for (const Json& c : checks) {
    auto r = c.find("result");
    results.push_back(r == c.end() ? State::unknown : state_from(r->get_ref<const std::string&>()));
  }
  const bool any_unknown = std::find(results.begin(), results.end(), State::unknown) != results.end();
  std::vector<State> known;
  for (State r : results)
    if (r != State::unknown) known.push_back(r);
  if (known.empty()) return State::unknown;
  std::vector<State> decisive;
  for (State r : known)
    if (r != State::unsupported) decisive.push_back(r);
  if (decisive.empty()) return State::unsupported;
  const bool all_applied =
      std::all_of(decisive.begin(), decisive.end(), [](State r) { return r == State::applied; });
  if (all_applied) return any_unknown ? State::partial : State::applied;
  if (std::find(decisive.begin(), decisive.end(), State::applied) != decisive.end()) return State::partial;
  return State::not_applied;
}

}  // namespace tavrin::optimize::os_tweaks
