// The owned frame collectors: one run of the frame-capture tool is a child
// process together with the ETW session it opens under a name this program
// chose. Both are cleaned up by their owner, after a crash of the program too,
// and nothing is ever stopped on the strength of a name or a pid alone: a
// trace is stopped by name only while the owner's own held child still runs,
// and a child recovered from an earlier run's receipt is opened by pid and
// verified exactly before anything is done to it.
//
// Life of a collector: created -> registered with a "prepared" receipt
// (acquire, before any spawn) -> spawn begun -> attached ("acquired" receipt
// with the child's identity) -> clean-up requested -> closed, receipt removed,
// unregistered; or clean-up pending, left registered for a retry.
//
// Locks: the registry lock guards only the map (no process, trace or file
// work under it); each collector's clean-up lock is never waited for by
// `cleanup` (a second caller answers "Cleanup is already running.") and is
// waited for by `begin_spawn`, so a clean-up and a spawn never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/collector_native.h"
#include "capture/collector_store.h"
#include "core/action_results.h"
#include "tavrin/platform/processes.h"

namespace tavrin::core::change_journal {
class ChangeOwner;
}

namespace tavrin::capture {

using Json = nlohmann::ordered_json;

inline constexpr const char* COLLECTOR_RESOURCE = "presentmon-target";

// ("presentmon-target", target pid): at most one owned collector each.
using CollectorResource = std::pair<std::string, std::uint32_t>;
Json resource_json(const CollectorResource& resource);

// True only for an owned session name: "Tavrin_", a decimal pid without a
// leading zero (at most 4294967295), "_", and 32 lower-case hexadecimal
// digits.
bool valid_session_name(std::string_view value);

// The two trace operations a collector is given: stop an owned trace within a
// budget (ok, reason), and ask whether a trace is closed.
struct TraceOps {
  std::function<std::pair<bool, std::optional<std::string>>(const std::string& name, double budget_s)> stop;
  std::function<bool(const std::string& name)> closed;
};

// A refused collector step; what() is the reason sentence.
class CollectorError : public std::runtime_error {
 public:
  explicit CollectorError(const std::string& reason) : std::runtime_error(reason) {}
};

struct CleanupResult {
  bool stopped = false;
  bool cleanup_pending = true;
  std::optional<std::string> reason;
  // How it ended: applied (closed now), already (closed before), kept (left
  // for review), unverified (the child or the trace not seen to end), failed.
  core::Outcome outcome = core::Outcome::failed;
  Json to_json() const;
};

struct RecoveryResult;
struct CollectorSteps;

inline constexpr const char* ACQUISITION_IN_PROGRESS = "Collector acquisition is in progress.";

class OwnedCollector : public std::enable_shared_from_this<OwnedCollector> {
 public:
  using Store = collector_store::ProtectedCollectorStore;
  using Native = collector_native::NativeAdapter;

  // Collectors are shared with the registry: make them with make_shared.
  OwnedCollector(CollectorResource resource, std::string session_name, TraceOps traces,
                 std::optional<std::string> binary = std::nullopt, std::shared_ptr<Store> store = nullptr,
                 std::shared_ptr<Native> native = nullptr);
  OwnedCollector(const OwnedCollector&) = delete;
  OwnedCollector& operator=(const OwnedCollector&) = delete;

  // Registers the collector and writes its "prepared" receipt (a change of
  // the collectors' owner, "presentmon_collectors"); false with the pending
  // reason when refused (a failed write leaves it registered with
  // its clean-up requested, for a clean-up to retire).
  bool acquire();
  // Before the tool is started; CollectorError when a clean-up was requested
  // or the collector is closed.
  void begin_spawn();
  // Keeps the started child, checks its image is the verified tool and writes
  // the "acquired" receipt; CollectorError on any failure.
  void attach(platform::ProcessHandle child);
  // Ends the child and the trace it owns and removes the receipt, within
  // `budget_s` seconds: the undo of the receipt through the collectors' owner.
  CleanupResult cleanup(double budget_s = 8.0);
  // Marks the clean-up requested with `reason` pending, without running it:
  // the owner of a run that has ended hands it to the retries and the
  // shutdown gate.
  void request_cleanup(std::string reason);

  const CollectorResource& resource() const { return resource_; }
  const std::string& session_name() const { return session_name_; }
  const std::optional<std::string>& binary() const { return binary_; }
  std::optional<std::string> pending_reason() const;
  bool closed() const;
  bool cleanup_requested() const { return cleanup_requested_.load(); }
  bool recovered() const { return recovered_; }
  // The operation of its receipt ("" before acquire).
  std::string operation() const;
  std::optional<Json> receipt() const;
  Json owner_row() const;

 private:
  friend struct CollectorSteps;

  void set_pending(std::optional<std::string> reason);
  void unregister();
  void remove_receipt();

  CollectorResource resource_;
  std::string session_name_;
  TraceOps traces_;
  std::optional<std::string> binary_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Native> native_;

  mutable std::mutex state_lock_;  // the fields below; a leaf lock
  std::optional<std::string> pending_reason_{ACQUISITION_IN_PROGRESS};
  bool closed_ = false;
  std::unique_ptr<collector_native::HeldChild> child_;
  std::optional<Json> receipt_;
  std::string operation_;
  bool native_complete_ = false;
  bool spawn_attempted_ = false;
  bool write_attempted_ = false;
  bool recovered_ = false;

  std::atomic<bool> cleanup_requested_{false};
  std::mutex cleanup_lock_;
};

using CollectorPtr = std::shared_ptr<OwnedCollector>;

// The registered collectors: all, or those of `resource`.
std::vector<CollectorPtr> pending(const std::optional<CollectorResource>& resource = std::nullopt);

// Retries the clean-up of every registered collector whose clean-up was
// requested and that is not a recovered one (any, with include_prior), while
// time is left. A collector nobody asked to stop (a running stream) is never
// touched.
std::vector<CleanupResult> retry_cleanup(double budget_s = 3.0, bool include_prior = false);

struct RecoveryEntry {
  std::string operation;
  std::string reason;
  core::Outcome outcome = core::Outcome::kept;
};
struct RecoveryResult {
  std::vector<RecoveryEntry> recovered;
  std::vector<RecoveryEntry> pending;
  std::optional<std::string> reason;
  Json to_json() const;
};

// Recovers the receipts an earlier run left (the undo of every stored receipt
// through the collectors' owner): only "acquired" receipts whose
// program is gone or reused and whose recorded tool is `binary` (the verified
// tool of today); everything else stays, with its reason, for review.
RecoveryResult recover(std::shared_ptr<collector_store::ProtectedCollectorStore> store,
                       std::shared_ptr<collector_native::NativeAdapter> native, const TraceOps& traces,
                       const std::optional<std::string>& binary);

// Forgets every registered collector without touching it (tests start empty).
void reset_registry_for_testing();

// The owner of the collectors' receipt changes, "presentmon_collectors": the
// receipt resources "collector" (acquire, clean-up) and "recovery".
core::change_journal::ChangeOwner& collector_owner();

}  // namespace tavrin::capture
