/*
 * Ties a helper process and its trace session to a stored receipt, so that this run or a later one
 * can prove what it owns before ending it. A collector passes through acquire, begin_spawn, attach
 * and cleanup in that order; recover rebuilds collectors from stored receipts and ends them
 * through the same cleanup. Acquire, cleanup and recover each fill a call object and hand it to
 * one process-wide ChangeOwner, whose steps in CollectorSteps do the work and leave their answer
 * in that object. The registry map keeps a collector alive and its resource taken until its
 * receipt has been removed.
 */
#include "capture/collector_lifetime.h"

#include <algorithm>
#include <exception>
#include <map>

#include "capture/trace_inventory.h"
#include "core/change_owner.h"
#include "core/winexec.h"
#include "observe/process_identity.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::capture {

namespace pf = tavrin::platform;
namespace cs = collector_store;
namespace cn = collector_native;
namespace cj = core::change_journal;

namespace {

// Lock and map are function-local statics, built on first use, so a caller that runs during static
// initialisation still finds them ready.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
// The map shares ownership: a registered collector outlives the caller that made it, which is what
// lets a later retry finish a clean-up that caller gave up on.
std::map<CollectorResource, CollectorPtr>& registry() {
  static std::map<CollectorResource, CollectorPtr> r;
  return r;
}

// Monotonic seconds, for deadlines only: a change of the wall clock can neither stretch nor cut a
// clean-up budget.
double now_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// Sixteen random bytes become 32 hexadecimal digits, the length recovery demands of an operation.
// Without random data it throws, since a repeated identity could match another collector's
// receipt.
std::string random_operation() {
  std::uint8_t bytes[16];
  if (pf::random().gen_random(bytes, sizeof bytes) != pf::err::success)
    throw std::runtime_error("Random operation identity unavailable");
  return pf::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Both paths name one file once links are resolved and case is folded.
bool same_image(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // A missing or empty path matches nothing, not even another missing one, and neither does a path
  // that canonical turns into an empty string. An unknown image therefore never passes as the
  // verified tool.
  if (!a || !b || a->empty() || b->empty()) return false;
  const std::string ca = core::winexec::canonical(*a);
  return !ca.empty() && ca == core::winexec::canonical(*b);
}

// Reads back the pair that resource_json writes; any other shape gives nullopt. The pid is checked
// as a 64-bit value before it is narrowed, because 4294967297 cut to 32 bits would name process 1.
std::optional<CollectorResource> receipt_resource(const Json& receipt) {
  auto it = receipt.find("resource");
  if (it == receipt.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  const Json& kind = (*it)[0];
  const Json& pid = (*it)[1];
  if (!kind.is_string() || kind.get<std::string>() != COLLECTOR_RESOURCE || !pid.is_number_integer())
    return std::nullopt;
  const std::int64_t p = pid.get<std::int64_t>();
  if (p <= 0 || p > 0xFFFFFFFFll) return std::nullopt;
  return CollectorResource{COLLECTOR_RESOURCE, static_cast<std::uint32_t>(p)};
}

// A missing key, or a value that is not text, reads as an empty string, so damaged receipts fail
// the comparisons that follow instead of throwing here.
std::string receipt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The collectors' owned changes: "collector" (acquire is its change, clean-up
// its undo) and "recovery" (the review and undo of the receipts an earlier run
// left). Each collector brings its own store, so the steps read it from the
// call rather than from the map, which is built once for the process.
constexpr const char* kCollectorOwner = "presentmon_collectors";
constexpr const char* kCollectorReceipt = "collector";
constexpr const char* kRecoveryReceipt = "recovery";

// The two helpers keep stopped and cleanup_pending opposite: a result is either closed without a
// reason, or pending with one.
CleanupResult closed_result(core::Outcome outcome) { return {true, false, std::nullopt, outcome}; }
CleanupResult pending_result(std::string reason, core::Outcome outcome) {
  return {false, true, std::move(reason), outcome};
}

}  // namespace

// The steps keep no state of their own: everything for one run travels in the call object. Each
// step downcasts that object without a check, so the receipt name given to the owner must match
// the call type: Acquire or Cleanup for the collector receipt, Recovery for the recovery one.
struct CollectorSteps {
  struct Acquire : cj::ReceiptCall {
    OwnedCollector* self = nullptr;
    Json receipt;
  };

  struct Cleanup : cj::ReceiptCall {
    OwnedCollector* self = nullptr;
    double budget_s = 0;
    double deadline = 0;
    bool native_complete = false;
    std::optional<CleanupResult> result;

    // Ends the undo early with a finished answer. It takes no lock, so steps may call it while
    // they hold state_lock_.
    cj::ReceiptStep end(CleanupResult r) {
      reason = r.reason.value_or("");
      const core::Outcome outcome = r.outcome;
      result = std::move(r);
      return cj::ReceiptStep::stop(outcome);
    }
  };

  // One object serves the whole review: capture replaces receipt and collector for each stored
  // receipt, while out gathers the results of all of them. The two raw pointers refer to arguments
  // of recover and are valid only during that call.
  struct Recovery : cj::ReceiptCall {
    std::shared_ptr<cs::ProtectedCollectorStore> store;
    std::shared_ptr<cn::NativeAdapter> native;
    const TraceOps* traces = nullptr;
    const std::optional<std::string>* binary = nullptr;
    std::vector<Json> records;  // as read when the undo began, in store order
    std::size_t next = 0;
    Json receipt;  // the one under review
    CollectorPtr collector;
    RecoveryResult out;

    // Takes a snapshot, because the clean-ups that follow remove receipts from the store. The
    // capture step walks it by index and not by id, so the ids must be returned in the same order
    // as the records.
    std::optional<std::vector<std::string>> stored_receipts() override {
      records = store->records();
      std::vector<std::string> ids;
      for (const Json& r : records) ids.push_back(receipt_text(r, "operation"));
      return ids;
    }
    std::string op() const { return receipt_text(receipt, "operation"); }
    // Left in the store for review, with its reason.
    cj::ReceiptStep left(std::string why, core::Outcome outcome = core::Outcome::kept) {
      // There is no collector yet when a receipt is turned down in the early checks; its reason
      // then goes only into the results.
      if (collector) collector->set_pending(why);
      reason = why;
      out.pending.push_back({op(), std::move(why), outcome});
      return cj::ReceiptStep::stop(outcome);
    }
  };

  // A missing callback or one that throws counts as not closed, so doubt keeps the receipt. Once
  // the native part is known to be complete, the trace is not asked about again.
  static bool trace_closed(OwnedCollector& c, bool native_complete) {
    if (native_complete) return true;
    try {
      return c.traces_.closed && c.traces_.closed(c.session_name_);
    } catch (...) {
      return false;
    }
  }
  // The held child: only its own running process licenses a stop by name.
  static bool child_running(OwnedCollector& c) {
    if (!c.child_) return false;
    try {
      return !c.child_->poll().has_value();
    } catch (...) {
      return false;
    }
  }
  // Not the opposite of child_running: with no child held, or when poll throws, both are false. An
  // unknown state thus neither permits a stop by name nor counts as an exit.
  static bool child_exited(OwnedCollector& c) {
    if (!c.child_) return false;
    try {
      return c.child_->poll().has_value();
    } catch (...) {
      return false;
    }
  }

  static cj::ReceiptSteps acquisition() {
    cj::ReceiptSteps s;
    s.capture = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Acquire&>(call);
      OwnedCollector& self = *c.self;
      if (!valid_session_name(self.session_name_)) {
        c.reason = "A new collector requires a unique durable session name.";
        self.set_pending(c.reason);
        return cj::ReceiptStep::stop(core::Outcome::refused);
      }
      {
        // Lookup and insertion share one lock, so of two collectors acquiring the same target at
        // once only one gets in. Registering before the receipt is written lets a retry find the
        // collector if that write fails.
        std::lock_guard lock(registry_lock());
        if (registry().count(self.resource_)) {
          c.reason = "Another collector owns this resource.";
          return cj::ReceiptStep::stop(core::Outcome::refused);
        }
        registry()[self.resource_] = self.shared_from_this();
      }
      // Revision 1 has no child. If the program dies before attach writes revision 2 with the
      // child's identity, recovery finds "prepared" and leaves the receipt for review.
      c.receipt = {{"operation", random_operation()},
                   {"revision", 1},
                   {"phase", "prepared"},
                   {"resource", resource_json(self.resource_)},
                   {"session_name", self.session_name_},
                   {"origin", self.native_->origin_identity()},
                   {"binary", self.binary_ ? Json(*self.binary_) : Json()},
                   {"child", Json()}};
      std::lock_guard lock(self.state_lock_);
      self.operation_ = c.receipt["operation"].get<std::string>();
      // Set before the write is tried, because a write that fails may still have left something
      // behind. From here on clean-up no longer takes the "nothing was written" way out.
      self.write_attempted_ = true;
      return cj::ReceiptStep::next();
    };
    s.save_intent = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Acquire&>(call);
      c.self->store_->put(c.receipt, true);
      return cj::ReceiptStep::next();
    };
    // Nothing native is written here: the caller starts the tool (begin_spawn,
    // attach) once this change has made the prepared receipt durable.
    s.apply = [](cj::ReceiptCall&) { return cj::ReceiptStep::next(); };
    s.settle = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Acquire&>(call);
      // The receipt reaches the collector only after the store has accepted it, so attach can take
      // a filled receipt_ as proof of a durable one.
      std::lock_guard lock(c.self->state_lock_);
      c.self->receipt_ = std::move(c.receipt);
      return cj::ReceiptStep::next();
    };
    // Left registered with its clean-up requested, for a clean-up to retire.
    s.failed = [](cj::ReceiptCall& call, const std::string& error) {
      OwnedCollector& self = *static_cast<Acquire&>(call).self;
      // This flag makes retry_cleanup pick the collector up and makes begin_spawn refuse to start
      // a tool for it.
      self.cleanup_requested_ = true;
      call.reason = "Collector ownership persistence failed: " + error;
      self.set_pending(call.reason);
      return core::Outcome::failed;
    };
    return s;
  }

  static cj::ReceiptSteps release() {
    cj::ReceiptSteps s;
    // What there is to end: nothing ever written (closed at once), a prepared
    // acquisition with no child (ambiguous: kept for review), or the child and
    // its trace.
    s.capture = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Cleanup&>(call);
      OwnedCollector& self = *c.self;
      bool nothing = false;
      bool has_child = false;
      {
        std::lock_guard lock(self.state_lock_);
        // A repeated clean-up of a closed collector succeeds at once and touches nothing.
        if (self.closed_) return c.end(closed_result(core::Outcome::already));
        has_child = self.child_ != nullptr;
        if (!has_child && !self.spawn_attempted_ && !self.write_attempted_ && !self.receipt_) {
          self.closed_ = true;
          self.pending_reason_.reset();
          nothing = true;
        }
      }
      if (nothing) {
        // Called after state_lock_ is released, since unregister takes the registry lock; the two
        // are never held together.
        self.unregister();
        return c.end(closed_result(core::Outcome::already));
      }
      {
        std::lock_guard lock(self.state_lock_);
        // A receipt without a spawn attempt means no process or trace was started, so only the
        // receipt is left to remove. With a spawn attempted but no child held, as between
        // begin_spawn and attach, a process may exist that cannot be named, and the case below
        // keeps the receipt.
        if (!has_child && !self.spawn_attempted_) self.native_complete_ = true;
        if (!has_child && !self.native_complete_) {
          // Written directly and not through set_pending, which would lock state_lock_ a second
          // time; std::mutex is not recursive. The same holds for the other steps that set the
          // reason under the lock.
          self.pending_reason_ =
              "Prepared collector acquisition is ambiguous; explicit recovery review is required.";
          return c.end(pending_result(*self.pending_reason_, core::Outcome::kept));
        }
        c.native_complete = self.native_complete_;
      }
      // One deadline covers the trace stop and all waits for the child. A negative budget counts
      // as zero.
      c.deadline = now_s() + std::max(0.0, c.budget_s);
      return cj::ReceiptStep::next();
    };
    // The durable "acquired" (or "prepared") receipt already names what this
    // undo ends; nothing more is saved before the native steps.
    s.save_intent = [](cj::ReceiptCall&) { return cj::ReceiptStep::next(); };
    s.apply = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Cleanup&>(call);
      OwnedCollector& self = *c.self;
      auto left = [&] { return std::max(0.0, c.deadline - now_s()); };
      // The trace must be stopped before the child is ended, because the right to stop it by name
      // lapses once the child has exited. The result and any exception are ignored here: the
      // verify step asks for itself whether the trace closed.
      if (!trace_closed(self, c.native_complete) && child_running(self) && self.traces_.stop) {
        try {
          self.traces_.stop(self.session_name_, left());
        } catch (...) {
        }
      }
      if (!c.native_complete && child_running(self)) {
        // Wait first, then terminate, then kill; stop as soon as it has exited.
        for (int step = 0; step < 3 && !child_exited(self); ++step) {
          try {
            if (step == 1) self.child_->terminate();
            if (step == 2) self.child_->kill();
          } catch (...) {
          }
          try {
            // Each share is taken from the time still left. With 6 s left the child gets 2 s to
            // exit by itself, then half of the remaining 4 s after terminate, then the last 2 s
            // after kill.
            const double share = step == 0 ? left() / 3 : step == 1 ? left() / 2 : left();
            self.child_->wait(share);
          } catch (...) {
          }
        }
      }
      return cj::ReceiptStep::next();
    };
    s.verify = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Cleanup&>(call);
      OwnedCollector& self = *c.self;
      // Both facts are checked afresh, whatever the apply step managed. If either is missing, the
      // collector stays registered with its receipt, and the reason names what is missing, for
      // example "helper exit, trace closure".
      const bool closed_trace = trace_closed(self, c.native_complete);
      const bool child_done = c.native_complete || child_exited(self);
      if (child_done && closed_trace) return cj::ReceiptStep::next();
      std::string missing;
      if (!child_done) missing = "helper exit";
      if (!closed_trace) missing += std::string(missing.empty() ? "" : ", ") + "trace closure";
      std::lock_guard lock(self.state_lock_);
      self.pending_reason_ = "Collector cleanup pending: " + missing;
      return c.end(pending_result(*self.pending_reason_, core::Outcome::unverified));
    };
    s.settle = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Cleanup&>(call);
      OwnedCollector& self = *c.self;
      {
        std::lock_guard lock(self.state_lock_);
        // Stays true even if removing the receipt fails below, so a retry skips the process and
        // trace work and only tries the removal again.
        self.native_complete_ = true;
        self.closed_ = true;
      }
      try {
        self.remove_receipt();
      } catch (const std::exception& e) {
        std::lock_guard lock(self.state_lock_);
        // Taken back so that the next clean-up does not answer "already" while the receipt is
        // still stored.
        self.closed_ = false;
        self.pending_reason_ =
            std::string("Native cleanup completed; durable receipt cleanup pending: ") + e.what();
        return c.end(pending_result(*self.pending_reason_, core::Outcome::failed));
      }
      {
        std::lock_guard lock(self.state_lock_);
        self.pending_reason_.reset();
        if (self.child_) self.child_->close();
      }
      // Last, so that no new collector can claim the resource while the old receipt exists.
      self.unregister();
      c.result = closed_result(core::Outcome::applied);
      return cj::ReceiptStep::next();
    };
    s.failed = [](cj::ReceiptCall& call, const std::string& error) {
      auto& c = static_cast<Cleanup&>(call);
      c.self->set_pending(error);
      // Stored in the call as well, because cleanup prefers this result to the owner's report.
      c.result = pending_result(error, core::Outcome::failed);
      return core::Outcome::failed;
    };
    return s;
  }

  static cj::ReceiptSteps recovery() {
    cj::ReceiptSteps s;
    // Only an "acquired" receipt of a program that is gone, whose recorded
    // tool is today's verified one, goes on; its collector is registered.
    s.capture = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Recovery&>(call);
      c.collector.reset();
      // Past the end of the snapshot an empty object stands in, which the identity checks below
      // refuse.
      c.receipt = c.next < c.records.size() ? c.records[c.next] : Json::object();
      ++c.next;
      const Json& receipt = c.receipt;
      const std::optional<CollectorResource> resource = receipt_resource(receipt);
      const Json rev = receipt.value("revision", Json());
      if (!resource || c.op().size() != 32 || !valid_session_name(receipt_text(receipt, "session_name")) ||
          !rev.is_number_integer() || rev.get<std::int64_t>() < 1 ||
          !observe::valid_identity(receipt.value("origin", Json())))
        return c.left("Collector receipt identity is invalid.", core::Outcome::refused);
      // A collector of this process already holds the target, so the receipt is passed over
      // without an entry in the results.
      if (!pending(*resource).empty()) return cj::ReceiptStep::stop(core::Outcome::skipped);
      const observe::IdentityState origin = c.native->identity_state(receipt["origin"]);
      if (origin == observe::IdentityState::same) return c.left("The originating Tavrin is still running.");
      // A reused pid now belongs to another process, so the originating program has ended just as
      // surely as with gone.
      if (origin != observe::IdentityState::gone && origin != observe::IdentityState::reused)
        return c.left("The originating Tavrin identity is unavailable.", core::Outcome::unknown);
      CollectorPtr collector = std::make_shared<OwnedCollector>(
          *resource, receipt_text(receipt, "session_name"), *c.traces, *c.binary, c.store, c.native);
      {
        std::lock_guard lock(collector->state_lock_);
        collector->recovered_ = true;
        collector->write_attempted_ = true;
        // Without this, clean-up would conclude that nothing was ever started and remove the
        // receipt while the old helper might still run.
        collector->spawn_attempted_ = true;
        collector->receipt_ = receipt;
        collector->operation_ = c.op();
      }
      collector->cleanup_requested_ = true;
      {
        std::lock_guard lock(registry_lock());
        // Checked again, because the registry lock was free since the first look and another
        // thread may have registered the target meanwhile.
        if (registry().count(*resource)) return cj::ReceiptStep::stop(core::Outcome::skipped);
        registry()[*resource] = collector;
      }
      // Set before the remaining checks, so that a receipt held back by them leaves a registered
      // collector that carries the reason and keeps its target taken.
      c.collector = collector;
      const Json child = receipt.value("child", Json());
      if (receipt_text(receipt, "phase") != "acquired" || !observe::valid_identity(child))
        return c.left("Prepared collector acquisition requires explicit recovery review.");
      const Json recorded = receipt.value("binary", Json());
      const std::optional<std::string>& binary = *c.binary;
      // Both the tool recorded at acquisition and the path in the child's identity must be today's
      // binary; with no verified binary nothing goes on.
      if (!binary || !recorded.is_string() || !same_image(binary, recorded.get<std::string>()) ||
          !same_image(binary, receipt_text(child, "path")))
        return c.left("The recorded helper image is not the currently verified binary.",
                      core::Outcome::blocked);
      return cj::ReceiptStep::next();
    };
    // The receipt on disk is the record of what is undone.
    s.save_intent = [](cj::ReceiptCall&) { return cj::ReceiptStep::next(); };
    // The child as it runs now: held again once verified exactly, or gone with
    // its trace closed; anything else is never cleaned up by name.
    s.recheck = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Recovery&>(call);
      const Json child = c.receipt.value("child", Json());
      const observe::IdentityState state = c.native->identity_state(child);
      if (state == observe::IdentityState::same) {
        // The child is opened before the lock is taken, so state_lock_ covers only the assignment.
        // With a child held, the normal clean-up can stop the trace and end the process.
        auto held = c.native->recovered_child(child);
        std::lock_guard lock(c.collector->state_lock_);
        c.collector->child_ = std::move(held);
      } else if ((state == observe::IdentityState::gone || state == observe::IdentityState::reused) &&
                 c.traces->closed && c.traces->closed(c.collector->session_name())) {
        std::lock_guard lock(c.collector->state_lock_);
        // Nothing native is left, so the clean-up that follows only removes the receipt.
        c.collector->native_complete_ = true;
      } else {
        return c.left("Helper or trace identity is unresolved; no name-only cleanup is permitted.",
                      core::Outcome::unknown);
      }
      return cj::ReceiptStep::next();
    };
    s.apply = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Recovery&>(call);
      // Starts a second undo on the same owner from inside this one, for the "collector" receipt.
      // The 3 s are for each receipt, so four slow ones can take 12 s.
      const CleanupResult r = c.collector->cleanup(3.0);
      if (r.stopped) return cj::ReceiptStep::next();
      c.reason = r.reason.value_or("");
      // Added directly and not through left, which would overwrite the reason the clean-up gave
      // the collector.
      c.out.pending.push_back({c.op(), c.reason, r.outcome});
      return cj::ReceiptStep::stop(r.outcome);
    };
    s.settle = [](cj::ReceiptCall& call) {
      auto& c = static_cast<Recovery&>(call);
      c.out.recovered.push_back({c.op(), "", core::Outcome::applied});
      return cj::ReceiptStep::next();
    };
    s.failed = [](cj::ReceiptCall& call, const std::string& error) {
      auto& c = static_cast<Recovery&>(call);
      if (c.collector) c.collector->set_pending(error);
      c.out.pending.push_back({c.op(), error, core::Outcome::failed});
      return core::Outcome::failed;
    };
    return s;
  }

  static cj::ReceiptMap receipts() {
    cj::ReceiptMap m;
    m[kCollectorReceipt] = {acquisition(), release(), {}};
    // Recovery has no change of its own, only an undo: its receipts were written by the
    // acquisition of an earlier run.
    m[kRecoveryReceipt] = {{}, recovery(), {}};
    return m;
  }

  static cj::ChangeOwner& owner() {
    static cj::ChangeOwner o(kCollectorOwner, {}, cj::OwnerOptions().with_receipts(receipts));
    return o;
  }
};

Json resource_json(const CollectorResource& resource) {
  return Json::array({resource.first, resource.second});
}

bool valid_session_name(std::string_view value) {
  constexpr std::string_view prefix = "Tavrin_";
  if (value.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = value.substr(prefix.size());
  // The first underscore after the prefix ends the pid. In "Tavrin_1234_" followed by the digits,
  // sep is 4 and pid becomes 1234. An empty rest has no separator, so rest[0] is never read from
  // an empty view.
  const std::size_t sep = rest.find('_');
  if (sep == 0 || sep == std::string_view::npos || rest[0] == '0') return false;
  std::uint64_t pid = 0;
  for (char c : rest.substr(0, sep)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long row of digits is refused before the 64-bit value can
    // overflow.
    if (pid > 0xFFFFFFFFull) return false;  // no process has it
  }
  return cs::valid_operation(rest.substr(sep + 1));
}

// The outcome is not written; it is for callers in the program, and the JSON shows only the two
// flags and the reason.
Json CleanupResult::to_json() const {
  return {{"stopped", stopped},
          {"cleanup_pending", cleanup_pending},
          {"reason", reason ? Json(*reason) : Json()}};
}

Json RecoveryResult::to_json() const {
  auto rows = [](const std::vector<RecoveryEntry>& list) {
    Json out = Json::array();
    for (const RecoveryEntry& e : list) out.push_back({{"operation", e.operation}, {"reason", e.reason}});
    return out;
  };
  return {{"recovered", rows(recovered)},
          {"pending", rows(pending)},
          {"reason", reason ? Json(*reason) : Json()}};
}

// A null store or adapter is replaced by a default one. Construction registers nothing: pending
// cannot find the collector until acquire or recovery puts it in the map.
OwnedCollector::OwnedCollector(CollectorResource resource, std::string session_name, TraceOps traces,
                               std::optional<std::string> binary, std::shared_ptr<Store> store,
                               std::shared_ptr<Native> native)
    : resource_(std::move(resource)),
      session_name_(std::move(session_name)),
      traces_(std::move(traces)),
      binary_(std::move(binary)),
      store_(store ? std::move(store) : std::make_shared<Store>()),
      native_(native ? std::move(native) : cn::default_native()) {}

// The locked getters return copies, so a caller's value stays whole while another thread changes
// the collector.
std::optional<std::string> OwnedCollector::pending_reason() const {
  std::lock_guard lock(state_lock_);
  return pending_reason_;
}
bool OwnedCollector::closed() const {
  std::lock_guard lock(state_lock_);
  return closed_;
}
std::string OwnedCollector::operation() const {
  std::lock_guard lock(state_lock_);
  return operation_;
}
std::optional<Json> OwnedCollector::receipt() const {
  std::lock_guard lock(state_lock_);
  return receipt_;
}
// Must not be called with state_lock_ held, as it takes that lock itself.
void OwnedCollector::set_pending(std::optional<std::string> reason) {
  std::lock_guard lock(state_lock_);
  pending_reason_ = std::move(reason);
}

Json OwnedCollector::owner_row() const {
  std::lock_guard lock(state_lock_);
  return {{"resource", resource_json(resource_)},
          {"session_name", session_name_},
          {"cleanup_requested", cleanup_requested_.load()},
          {"reason", pending_reason_ ? Json(*pending_reason_) : Json()},
          {"recovered", recovered_}};
}

void OwnedCollector::unregister() {
  std::lock_guard lock(registry_lock());
  auto it = registry().find(resource_);
  // Only the collector's own entry is erased. One that was refused because another holds the
  // resource also comes through here on clean-up, and must not evict the holder.
  if (it != registry().end() && it->second.get() == this) registry().erase(it);
}

bool OwnedCollector::acquire() {
  CollectorSteps::Acquire call;
  call.self = this;
  return CollectorSteps::owner().change(kCollectorReceipt, call).ok;
}

void OwnedCollector::begin_spawn() {
  // The clean-up lock comes before the state lock, and is held so that the check and the mark
  // below cannot fall in the middle of a running clean-up.
  std::lock_guard guard(cleanup_lock_);
  std::lock_guard lock(state_lock_);
  if (cleanup_requested_.load() || closed_)
    throw CollectorError("Collector acquisition was cancelled before spawn.");
  spawn_attempted_ = true;
}

void OwnedCollector::attach(pf::ProcessHandle child) {
  auto fail = [this](const std::string& reason) {
    set_pending(reason);
    throw CollectorError(reason);
  };
  Json identity;
  {
    // The child is put into child_ on both paths below, before any other check can throw. Whatever
    // fails later, clean-up then has a process to end.
    auto held = std::make_unique<cn::HeldChild>(std::move(child));
    try {
      identity = native_->child_identity(held->handle());
    } catch (const std::exception& e) {
      std::lock_guard lock(state_lock_);
      child_ = std::move(held);
      pending_reason_ = e.what();
      throw CollectorError(e.what());
    }
    std::lock_guard lock(state_lock_);
    child_ = std::move(held);
  }
  // Fails as well when the collector was built without a binary, so such a collector can never be
  // attached.
  if (!same_image(binary_, receipt_text(identity, "path")))
    fail("The held helper image does not match the verified binary.");
  Json updated;
  {
    std::lock_guard lock(state_lock_);
    if (!receipt_) {
      pending_reason_ = "The collector has no durable receipt.";
      throw CollectorError(*pending_reason_);
    }
    // The changes are made on a copy, and receipt_ is replaced only after the write succeeds; a
    // failed write leaves the earlier receipt in memory.
    updated = *receipt_;
  }
  updated["child"] = identity;
  updated["phase"] = "acquired";
  updated["revision"] = updated["revision"].get<std::int64_t>() + 1;
  try {
    store_->put(updated, false);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  {
    std::lock_guard lock(state_lock_);
    receipt_ = updated;
  }
  // Asked last, when child and receipt are both in place, so that a clean-up requested during the
  // attach finds all it needs.
  if (cleanup_requested_.load()) fail("The collector was stopped during acquisition.");
  set_pending(std::nullopt);
}

void OwnedCollector::request_cleanup(std::string reason) {
  cleanup_requested_ = true;
  std::lock_guard lock(state_lock_);
  // A closed collector keeps its cleared reason, so a late request does not make it look pending
  // again.
  if (!closed_) pending_reason_ = std::move(reason);
}

CleanupResult OwnedCollector::cleanup(double budget_s) {
  cleanup_requested_ = true;
  std::unique_lock guard(cleanup_lock_, std::try_to_lock);
  if (!guard.owns_lock()) return pending_result("Cleanup is already running.", core::Outcome::skipped);
  CollectorSteps::Cleanup call;
  call.self = this;
  call.budget_s = budget_s;
  // Limits the undo to this collector's own operation; other collectors share the same owner and
  // receipt name.
  const cj::RestoreReport r =
      CollectorSteps::owner().restore(kCollectorReceipt, Json{{"only", Json::array({operation()})}}, call);
  if (call.result) return *call.result;
  // Reached when no step left a result; the owner's report then supplies the reason, or its
  // message if the reason is empty.
  return pending_result(r.reason.empty() ? r.message : r.reason, r.outcome);
}

void OwnedCollector::remove_receipt() {
  const std::string op = operation();
  if (op.empty()) return;
  // Empty when the first write failed. The origin is then not compared, and session name and
  // resource alone must match the stored record.
  std::optional<Json> mine = receipt();
  for (const Json& stored : store_->records()) {
    if (receipt_text(stored, "operation") != op) continue;
    const bool same =
        receipt_text(stored, "session_name") == session_name_ &&
        receipt_resource(stored) == std::optional<CollectorResource>(resource_) &&
        (!mine || cs::same_record(stored.value("origin", Json()), mine->value("origin", Json())));
    // The same operation with different owner data is not removed. Finding no record at all is no
    // error, so a repeated removal succeeds.
    if (!same) throw CollectorError("Collector ownership changed before receipt cleanup.");
    store_->remove(stored);
    return;
  }
}

// Returns shared pointers, so callers work without the registry lock; a clean-up run under it
// would block in unregister, which takes that lock.
std::vector<CollectorPtr> pending(const std::optional<CollectorResource>& resource) {
  std::lock_guard lock(registry_lock());
  std::vector<CollectorPtr> out;
  for (const auto& [key, c] : registry())
    if (!resource || key == *resource) out.push_back(c);
  return out;
}

std::vector<CleanupResult> retry_cleanup(double budget_s, bool include_prior) {
  // The budget is shared: if the first of two clean-ups uses 2 of 3 s, the second gets 1 s.
  // Collectors not reached stay registered and have no entry in the results.
  const double deadline = now_s() + std::max(0.0, budget_s);
  std::vector<CleanupResult> results;
  for (const CollectorPtr& c : pending()) {
    if (!c->cleanup_requested() || (c->recovered() && !include_prior)) continue;
    const double left = deadline - now_s();
    if (left <= 0) break;
    results.push_back(c->cleanup(left));
  }
  return results;
}

RecoveryResult recover(std::shared_ptr<cs::ProtectedCollectorStore> store,
                       std::shared_ptr<cn::NativeAdapter> native, const TraceOps& traces,
                       const std::optional<std::string>& binary) {
  CollectorSteps::Recovery call;
  call.store = store ? std::move(store) : std::make_shared<cs::ProtectedCollectorStore>();
  call.native = native ? std::move(native) : cn::default_native();
  // Only the addresses are kept; this works because the restore finishes before recover returns.
  call.traces = &traces;
  call.binary = &binary;
  const cj::RestoreReport r = CollectorSteps::owner().restore(kRecoveryReceipt, Json::object(), call);
  // The store itself could not be read: no receipt was reviewed.
  if (r.keys.empty() && r.outcome == core::Outcome::unreadable)
    call.out.reason = "Protected collector ownership is unavailable: " + r.reason;
  return call.out;
}

cj::ChangeOwner& collector_owner() { return CollectorSteps::owner(); }

void reset_registry_for_testing() {
  std::lock_guard lock(registry_lock());
  registry().clear();
}

}  // namespace tavrin::capture
