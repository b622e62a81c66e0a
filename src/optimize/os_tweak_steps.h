// The step machinery of the OS tweaks: every tweak is declared once as a list
// of steps, and that one declaration drives applying (each step becomes an
// owned change of the journal owner "os"), reading back (the live state of a
// tweak) and restoring (the journal puts back what it recorded).
//
// Step kinds: "reg" (a registry value, written and read back), "cmd" (a system
// change stated as the sc, bcdedit or powercfg command that would make it; it is
// mapped to a journal resource and never run as written) and "svc" (a
// read-back check of a service's start type only).
//
// A tweak's state is never a saved flag: it is read from the system each time.
// An unreadable reading is never replaced by a default; it stays "unknown" with
// its reason.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/registry_value.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::os_tweaks {

using core::Json;
using core::RegistryValue;
using platform::RootKey;

// Outcome states of a step (and of a tweak's roll-up), and the read-back
// states a tweak adds.
enum class State : std::uint8_t {
  applied,
  rejected,
  needs_admin,
  unsupported,
  unverifiable,
  partial,
  not_applied,
  unknown,
};

// The state's word in JSON: "applied", "rejected", "needs_admin", "unsupported",
// "unverifiable", "partial", "not_applied", "unknown".
std::string_view to_string(State state);
// The state a check record's word names: unknown for a missing word, not
// applied for a word this build does not know.
State state_from(std::string_view word);
// How a step line tells a state: applied, rejected as failed, needs_admin,
// unsupported, and any other as unverified.
core::Outcome outcome_of(State state);

inline constexpr double kCommandTimeoutS = 25.0;
inline constexpr double kBcdReadTimeoutS = 15.0;
inline constexpr std::int64_t kBcdCacheNs = 5'000'000'000;

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char* kPowerKey = "SYSTEM\\CurrentControlSet\\Control\\Power";
inline constexpr const char* kNoRecoveryDefinition = "Command has no verified recovery definition";

struct Step {
  std::string kind;  // "reg", "cmd" or "svc"
  // reg
  RootKey hive = RootKey::local_machine;
  std::string path;
  std::string name;
  RegistryValue value;
  std::uint32_t type = platform::reg::type_dword;
  // cmd
  std::vector<std::string> argv;  // argv[0]: the tool's absolute System32 path
  std::string purpose;
  bool authoritative = true;
  double timeout = kCommandTimeoutS;
  // svc
  std::string service;
  std::uint32_t expected = 0;
  std::string label;
};

Step reg(RootKey hive, std::string path, std::string name, RegistryValue value,
         std::uint32_t type = platform::reg::type_dword);
Step cmd(std::vector<std::string> argv, std::string purpose, bool authoritative = true,
         double timeout = kCommandTimeoutS);
// `label` defaults to "<service> service disabled".
Step svc(std::string service, std::uint32_t expected_start, std::string label = "");

// A boot-option check: the element's value is compared to `want`; `def` is
// what it is when the element is not listed.
struct BcdCheck {
  std::string element;
  std::string want;
  std::string def;
  std::string label;
};

// "HKLM\<path>\<name>" for a registry step, the label of a service check, the
// purpose of a command.
std::string describe_step(const Step& step);

// The real result of one step. It has no truth value: five states do not fit
// into true and false, so test applied() or state(). An advisory step that did
// not succeed counts as applied (the authoritative step decides) and says so.
class StepOutcome {
 public:
  StepOutcome(State state, std::string what, std::string reason, Json detail = Json::object(),
              bool advisory_failed = false);

  explicit operator bool() const = delete;  // test applied() or state()

  State state() const { return state_; }
  const std::string& what() const { return what_; }
  const std::string& reason() const { return reason_; }
  const Json& detail() const { return detail_; }
  bool advisory_failed() const { return advisory_failed_; }

  bool applied() const { return state_ == State::applied; }
  std::string tag() const;
  // "<tag> <what>" when applied, else "<tag> <what>: <reason>".
  std::string describe() const;
  // {"state", "what", "reason"} with the detail's keys added.
  Json as_dict() const;
  // "<StepOutcome applied 'what' reason>" for logs.
  std::string repr() const;

 private:
  State state_;
  std::string what_;
  std::string reason_;
  Json detail_;
  bool advisory_failed_ = false;
};

// The tag of an outcome state (the tag of outcome_of(state)).
std::string state_tag(State state);

// One tool run: the exit code (none when the tool did not finish), standard
// output, a line break and standard error, trimmed, and the error that kept it
// from finishing.
struct ToolRun {
  std::optional<std::int64_t> exit_code;
  std::string output;
  std::optional<std::string> error;
  bool timed_out = false;
};
ToolRun run_tool(const std::vector<std::string>& argv, double timeout);

// Runs one command and classifies its answer.
StepOutcome classify_command(const std::vector<std::string>& argv, const std::string& purpose, double timeout,
                             bool authoritative);
// The classification of a finished (or failed) run.
StepOutcome classify_run(const ToolRun& run, const std::vector<std::string>& argv, const std::string& purpose,
                         double timeout, bool authoritative);

// "registry:<hive handle as unsigned decimal>:<path>:<name>".
std::string registry_key(RootKey hive, const std::string& path, const std::string& name);

// The journal key and target of an apply step; raises std::runtime_error
// ("Command has no verified recovery definition") for a command it cannot map.
std::pair<std::string, Json> owned_step(const Step& step);

// The hibernation resource: "HibernateEnabled" (0 or 1) read from the
// registry, written through "powercfg /h on|off".
core::change_journal::OwnedResource hibernation_resource();

// The most severe state among the outcomes; unverifiable for none.
State rollup(const std::vector<StepOutcome>& outcomes);

// One registry value read with query access: "present", "absent" or
// "unreadable", the value (MISSING unless present), its type and the reason.
struct ValueRead {
  std::string state;
  RegistryValue value;
  std::optional<std::uint32_t> type;
  std::string reason;
};
ValueRead read_value(RootKey hive, const std::string& path, const std::string& name);

// Read-back checks: {"what", "expected", ("expected_type"), "result",
// "observed", ("observed_type"), "reason"}.
Json check_reg(const Step& step);
Json check_service(const Step& step);
Json check_bcd(const BcdCheck& spec);

// The declared value as the registry itself would store it.
RegistryValue expected_for_compare(const Step& step);
// Bytes as blank-separated lower-case hex, anything else in its literal form,
// cut to 120 characters.
std::string render(const RegistryValue& value);
// "boot", "system", "automatic", "manual", "disabled", else "unknown:<n>".
std::string start_name(std::int64_t value);

// The current boot entry's elements (lower-cased names to trimmed values), or
// nothing with the reason. Unelevated it answers at once without running
// bcdedit; every answer is kept for 5 s.
struct BcdRead {
  std::optional<std::map<std::string, std::string>> elements;
  std::string reason;
};
BcdRead read_bcd(double timeout = kBcdReadTimeoutS);
void reset_bcd_cache_for_testing();

// The read-back state of one tweak from its check records.
State tweak_state(const std::vector<Json>& checks);

}  // namespace tavrin::optimize::os_tweaks
