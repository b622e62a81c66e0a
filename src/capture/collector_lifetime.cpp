#include "capture/collector_lifetime.h"

#include <algorithm>
#include <exception>
#include <map>

#include "capture/trace_inventory.h"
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

namespace {

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::map<CollectorResource, CollectorPtr>& registry() {
  static std::map<CollectorResource, CollectorPtr> r;
  return r;
}

double now_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

std::string random_operation() {
  std::uint8_t bytes[16];
  if (pf::random().gen_random(bytes, sizeof bytes) != pf::err::success)
    throw std::runtime_error("Random operation identity unavailable");
  return pf::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Both paths name one file once links are resolved and case is folded.
bool same_image(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b || a->empty() || b->empty()) return false;
  const std::string ca = core::winexec::canonical(*a);
  return !ca.empty() && ca == core::winexec::canonical(*b);
}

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

std::string receipt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json resource_json(const CollectorResource& resource) {
  return Json::array({resource.first, resource.second});
}

bool valid_session_name(std::string_view value) {
  constexpr std::string_view prefix = "Tavrin_";
  if (value.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = value.substr(prefix.size());
  const std::size_t sep = rest.find('_');
  if (sep == 0 || sep == std::string_view::npos || rest[0] == '0') return false;
  std::uint64_t pid = 0;
  for (char c : rest.substr(0, sep)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > 0xFFFFFFFFull) return false;  // no process has it
  }
  return cs::valid_operation(rest.substr(sep + 1));
}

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

OwnedCollector::OwnedCollector(CollectorResource resource, std::string session_name, TraceOps traces,
                               std::optional<std::string> binary, std::shared_ptr<Store> store,
                               std::shared_ptr<Native> native)
    : resource_(std::move(resource)),
      session_name_(std::move(session_name)),
      traces_(std::move(traces)),
      binary_(std::move(binary)),
      store_(store ? std::move(store) : std::make_shared<Store>()),
      native_(native ? std::move(native) : cn::default_native()) {}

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
  if (it != registry().end() && it->second.get() == this) registry().erase(it);
}

bool OwnedCollector::acquire() {
  if (!valid_session_name(session_name_)) {
    set_pending("A new collector requires a unique durable session name.");
    return false;
  }
  {
    std::lock_guard lock(registry_lock());
    if (registry().count(resource_)) return false;
    registry()[resource_] = shared_from_this();
  }
  try {
    Json receipt = {{"operation", random_operation()},
                    {"revision", 1},
                    {"phase", "prepared"},
                    {"resource", resource_json(resource_)},
                    {"session_name", session_name_},
                    {"origin", native_->origin_identity()},
                    {"binary", binary_ ? Json(*binary_) : Json()},
                    {"child", Json()}};
    {
      std::lock_guard lock(state_lock_);
      operation_ = receipt["operation"].get<std::string>();
      write_attempted_ = true;
    }
    store_->put(receipt, true);
    std::lock_guard lock(state_lock_);
    receipt_ = std::move(receipt);
  } catch (const std::exception& e) {
    cleanup_requested_ = true;
    set_pending(std::string("Collector ownership persistence failed: ") + e.what());
    return false;
  }
  return true;
}

void OwnedCollector::begin_spawn() {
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
  if (!same_image(binary_, receipt_text(identity, "path")))
    fail("The held helper image does not match the verified binary.");
  Json updated;
  {
    std::lock_guard lock(state_lock_);
    if (!receipt_) {
      pending_reason_ = "The collector has no durable receipt.";
      throw CollectorError(*pending_reason_);
    }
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
  if (cleanup_requested_.load()) fail("The collector was stopped during acquisition.");
  set_pending(std::nullopt);
}

CleanupResult OwnedCollector::cleanup(double budget_s) {
  cleanup_requested_ = true;
  std::unique_lock guard(cleanup_lock_, std::try_to_lock);
  if (!guard.owns_lock()) return {false, true, "Cleanup is already running."};
  try {
    return cleanup_locked(budget_s);
  } catch (const std::exception& e) {
    set_pending(std::string(e.what()));
    return {false, true, std::string(e.what())};
  }
}

void OwnedCollector::remove_receipt() {
  const std::string op = operation();
  if (op.empty()) return;
  std::optional<Json> mine = receipt();
  for (const Json& stored : store_->records()) {
    if (receipt_text(stored, "operation") != op) continue;
    const bool same =
        receipt_text(stored, "session_name") == session_name_ &&
        receipt_resource(stored) == std::optional<CollectorResource>(resource_) &&
        (!mine || cs::same_record(stored.value("origin", Json()), mine->value("origin", Json())));
    if (!same) throw CollectorError("Collector ownership changed before receipt cleanup.");
    store_->remove(stored);
    return;
  }
}

CleanupResult OwnedCollector::cleanup_locked(double budget_s) {
  bool has_child = false;
  {
    std::lock_guard lock(state_lock_);
    if (closed_) return {true, false, std::nullopt};
    has_child = child_ != nullptr;
    if (!has_child && !spawn_attempted_ && !write_attempted_ && !receipt_) {
      closed_ = true;
      pending_reason_.reset();
    }
  }
  if (closed()) {
    unregister();
    return {true, false, std::nullopt};
  }
  {
    std::lock_guard lock(state_lock_);
    if (!has_child && !spawn_attempted_) native_complete_ = true;
    if (!has_child && !native_complete_) {
      pending_reason_ = "Prepared collector acquisition is ambiguous; explicit recovery review is required.";
      return {false, true, pending_reason_};
    }
  }
  const double deadline = now_s() + std::max(0.0, budget_s);
  auto left = [&] { return std::max(0.0, deadline - now_s()); };
  bool native_complete = false;
  {
    std::lock_guard lock(state_lock_);
    native_complete = native_complete_;
  }
  auto trace_closed = [&] {
    if (native_complete) return true;
    try {
      return traces_.closed && traces_.closed(session_name_);
    } catch (...) {
      return false;
    }
  };
  // The held child: only its own running process licenses a stop by name.
  auto child_running = [&] {
    if (!child_) return false;
    try {
      return !child_->poll().has_value();
    } catch (...) {
      return false;
    }
  };
  auto child_exited = [&] {
    if (!child_) return false;
    try {
      return child_->poll().has_value();
    } catch (...) {
      return false;
    }
  };
  bool closed_trace = trace_closed();
  if (!closed_trace && child_running() && traces_.stop) {
    try {
      traces_.stop(session_name_, left());
    } catch (...) {
    }
  }
  if (!native_complete && child_running()) {
    // Wait first, then terminate, then kill; stop as soon as it has exited.
    for (int step = 0; step < 3 && !child_exited(); ++step) {
      try {
        if (step == 1) child_->terminate();
        if (step == 2) child_->kill();
      } catch (...) {
      }
      try {
        const double share = step == 0 ? left() / 3 : step == 1 ? left() / 2 : left();
        child_->wait(share);
      } catch (...) {
      }
    }
  }
  closed_trace = trace_closed();
  const bool child_done = native_complete || child_exited();
  bool now_closed = child_done && closed_trace;
  if (now_closed) {
    {
      std::lock_guard lock(state_lock_);
      native_complete_ = true;
      closed_ = true;
    }
    try {
      remove_receipt();
    } catch (const std::exception& e) {
      std::lock_guard lock(state_lock_);
      closed_ = false;
      pending_reason_ = std::string("Native cleanup completed; durable receipt cleanup pending: ") + e.what();
      return {false, true, pending_reason_};
    }
  } else {
    std::string missing;
    if (!child_done) missing = "helper exit";
    if (!closed_trace) missing += std::string(missing.empty() ? "" : ", ") + "trace closure";
    std::lock_guard lock(state_lock_);
    pending_reason_ = "Collector cleanup pending: " + missing;
    return {false, true, pending_reason_};
  }
  {
    std::lock_guard lock(state_lock_);
    pending_reason_.reset();
    if (child_) child_->close();
  }
  unregister();
  return {true, false, std::nullopt};
}

std::vector<CollectorPtr> pending(const std::optional<CollectorResource>& resource) {
  std::lock_guard lock(registry_lock());
  std::vector<CollectorPtr> out;
  for (const auto& [key, c] : registry())
    if (!resource || key == *resource) out.push_back(c);
  return out;
}

std::vector<CleanupResult> retry_cleanup(double budget_s, bool include_prior) {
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
  if (!store) store = std::make_shared<cs::ProtectedCollectorStore>();
  if (!native) native = cn::default_native();
  RecoveryResult out;
  std::vector<Json> receipts;
  try {
    receipts = store->records();
  } catch (const std::exception& e) {
    out.reason = std::string("Protected collector ownership is unavailable: ") + e.what();
    return out;
  }
  for (const Json& receipt : receipts) {
    const std::string op = receipt_text(receipt, "operation");
    const std::optional<CollectorResource> resource = receipt_resource(receipt);
    const Json rev = receipt.value("revision", Json());
    if (!resource || op.size() != 32 || !valid_session_name(receipt_text(receipt, "session_name")) ||
        !rev.is_number_integer() || rev.get<std::int64_t>() < 1 ||
        !observe::valid_identity(receipt.value("origin", Json()))) {
      out.pending.push_back({op, "Collector receipt identity is invalid."});
      continue;
    }
    if (!pending(*resource).empty()) continue;
    const observe::IdentityState origin = native->identity_state(receipt["origin"]);
    if (origin == observe::IdentityState::same) {
      out.pending.push_back({op, "The originating Tavrin is still running."});
      continue;
    }
    if (origin != observe::IdentityState::gone && origin != observe::IdentityState::reused) {
      out.pending.push_back({op, "The originating Tavrin identity is unavailable."});
      continue;
    }
    CollectorPtr c;
    try {
      c = std::make_shared<OwnedCollector>(*resource, receipt_text(receipt, "session_name"), traces, binary,
                                           store, native);
      {
        std::lock_guard lock(c->state_lock_);
        c->recovered_ = true;
        c->write_attempted_ = true;
        c->spawn_attempted_ = true;
        c->receipt_ = receipt;
        c->operation_ = op;
      }
      c->cleanup_requested_ = true;
      {
        std::lock_guard lock(registry_lock());
        if (registry().count(*resource)) continue;
        registry()[*resource] = c;
      }
      const Json child = receipt.value("child", Json());
      if (receipt_text(receipt, "phase") != "acquired" || !observe::valid_identity(child))
        throw CollectorError("Prepared collector acquisition requires explicit recovery review.");
      const Json recorded = receipt.value("binary", Json());
      if (!binary || !recorded.is_string() || !same_image(binary, recorded.get<std::string>()) ||
          !same_image(binary, receipt_text(child, "path")))
        throw CollectorError("The recorded helper image is not the currently verified binary.");
      const observe::IdentityState child_state = native->identity_state(child);
      if (child_state == observe::IdentityState::same) {
        auto held = native->recovered_child(child);
        std::lock_guard lock(c->state_lock_);
        c->child_ = std::move(held);
      } else if ((child_state == observe::IdentityState::gone ||
                  child_state == observe::IdentityState::reused) &&
                 traces.closed && traces.closed(c->session_name())) {
        std::lock_guard lock(c->state_lock_);
        c->native_complete_ = true;
      } else {
        throw CollectorError("Helper or trace identity is unresolved; no name-only cleanup is permitted.");
      }
      const CleanupResult r = c->cleanup(3.0);
      (r.stopped ? out.recovered : out.pending).push_back({op, r.reason.value_or("")});
    } catch (const std::exception& e) {
      if (c) c->set_pending(std::string(e.what()));
      out.pending.push_back({op, e.what()});
    }
  }
  return out;
}

void reset_registry_for_testing() {
  std::lock_guard lock(registry_lock());
  registry().clear();
}

}  // namespace tavrin::capture
