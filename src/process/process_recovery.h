// The recovery review of uncertain process receipts: a receipt the
// coordinator never acts on by itself ("prepared" or "resuming" while its
// target still runs, a legacy suspension entry, a malformed receipt, one whose
// making run may still be alive) is acted on one at a time through a fresh,
// single-use confirmation. A request never carries a pid: it names a receipt
// by kind and recovery id, and the receipt's own process is identified again
// live before anything is done.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_ownership.h"

namespace tavrin::process::process_recovery {

using Json = nlohmann::ordered_json;
using process_ownership::OwnershipResult;

inline constexpr double RECOVERY_CONFIRM_TTL_S = 90.0;
inline constexpr std::size_t MAX_RECOVERY_GRANTS = 256;

// The live identity of pid, identified twice on held handles; a second
// identity that differs (paths included) raises std::invalid_argument
// "pid_identity_changed".
Json review_identity(const Json& pid);

// What `issue` and `apply` answer: the coordinator's result for an action, or
// a refusal sentence for the panel.
struct ReviewAnswer {
  bool ok = false;
  std::string reason;
  std::string token;                      // issue
  std::string warning;                    // issue
  std::string mode;                       // issue
  std::optional<OwnershipResult> result;  // apply
  Json to_json() const;
};

struct ReviewStatus {
  bool ok = false;
  std::vector<Json> pending;  // RecoveryReviewRow
  std::optional<std::size_t> remaining;
  std::vector<std::string> errors;
  std::int64_t retired_count = 0;
  Json to_json() const;
};

class ProcessRecovery {
 public:
  using Identify = std::function<Json(const Json& pid)>;
  using Origin = std::function<Json()>;
  using LegacyState = std::function<observe::IdentityState(const Json& row)>;
  using Clock = std::function<double()>;  // monotonic seconds

  ProcessRecovery(process_ownership::ProcessOwnership& coordinator, Identify identify,
                  process_ownership::IdentityCheck identity_state, Origin origin,
                  process_ownership::NativeCall resume, process_ownership::ReadSetting read,
                  process_ownership::WriteSetting write, LegacyState legacy_state, Clock clock = {});

  ReviewStatus status();
  ReviewAnswer issue(const std::string& session, const std::string& kind, const Json& recovery_id);
  ReviewAnswer apply(const std::string& session, const std::string& kind, const Json& recovery_id,
                     const Json& token);

 private:
  struct Grant {
    std::string session;
    std::string kind;
    std::string recovery_id;
    Json row;  // as confirmed; its revision is the one the action expects
    std::optional<Json> target;
    std::string mode;
    double expires = 0.0;
  };
  process_ownership::PendingAnswer snapshot(const std::string& kind);
  Json find(const std::string& kind, const Json& recovery_id);
  void origin_allowed(const Json& row);
  ReviewAnswer issue_locked(const std::string& session, const std::string& kind, const Json& recovery_id);
  ReviewAnswer apply_locked(const std::string& session, const std::string& kind, const Json& recovery_id,
                            const Json& token);

  std::recursive_mutex mu_;
  process_ownership::ProcessOwnership& coordinator_;
  Identify identify_;
  process_ownership::IdentityCheck identity_state_;
  Origin origin_;
  process_ownership::NativeCall resume_;
  process_ownership::ReadSetting read_;
  process_ownership::WriteSetting write_;
  LegacyState legacy_state_;
  Clock clock_;
  std::map<std::string, Grant> grants_;
};

}  // namespace tavrin::process::process_recovery
