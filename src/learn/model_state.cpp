/*
 * Ties model access to the engine's shared lock; the outermost Transaction to end runs a save left
 * pending.
 */
#include "learn/model_state.h"

#include "learn/learning.h"

namespace tavrin::learn::model_state {

std::unique_lock<ModelLock> locked(const learning::LearningEngine&) {
  return std::unique_lock<ModelLock>(learning::LearningEngine::model_lock());
}

Transaction::Transaction(learning::LearningEngine& engine)
    : engine_(engine), hold_(learning::LearningEngine::model_lock()) {
  ++engine_.transaction_depth_;
}

Transaction::~Transaction() {
  --engine_.transaction_depth_;
  // `hold_` is destroyed after this body, so the save still runs under the lock.
  if (engine_.transaction_depth_ == 0 && engine_.save_pending_) {
    engine_.save_pending_ = false;
    engine_.save();  // never raises
  }
}

}  // namespace tavrin::learn::model_state
