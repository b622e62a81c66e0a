// The learned model's lock and its batching transaction. Every public method
// of the learning engine runs holding the engine's model lock (`locked`); a
// transaction holds it for its whole extent and turns every save inside it
// into one save at its outermost end, also when the block fails.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "core/lock_order.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::learn::model_state {

// The engine's re-entrant model lock, shared by the class.
using ModelLock = core::RankedRecursiveMutex<core::LockRank::learning_model>;
// The plain lock around the model's file write, taken inside the model lock.
using SaveLock = core::RankedMutex<core::LockRank::learning_save>;

// A hold of the engine's model lock for the caller's scope.
[[nodiscard]] std::unique_lock<ModelLock> locked(const learning::LearningEngine& engine);

// A scope that holds the model lock and gathers the saves made inside it into
// one save when the outermost transaction ends (normally or by an exception).
class Transaction {
 public:
  explicit Transaction(learning::LearningEngine& engine);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  learning::LearningEngine& engine_;
  std::unique_lock<ModelLock> hold_;
};

// Runs `body` inside a transaction of `learning` (an object's attached
// learning engine); without an engine the body runs plainly.
template <class Body>
decltype(auto) session_transaction(learning::LearningEngine* learning, Body&& body) {
  if (learning == nullptr) return std::forward<Body>(body)();
  Transaction scope(*learning);
  return std::forward<Body>(body)();
}

}  // namespace tavrin::learn::model_state
