// The admission state of the process and the operations on it. Nothing here
// throws past the C interface: every entry point is noexcept, and the callables
// of the program it runs never throw (the program's side catches inside them).
#include "changegate/changegate.h"

#include <cstdint>
#include <mutex>

namespace {

// The admission lock. Every final automatic write and every policy change take it.
std::recursive_mutex g_lock;

// Read and written only under g_lock. Only invalidate changes it.
std::uint64_t g_generation = 0;

struct Answer {
  changegate_answer_fn fn = nullptr;
  void* context = nullptr;

  // 1 yes, 0 no, negative: the program could not answer.
  int ask() const { return fn(context); }
  explicit operator bool() const { return fn != nullptr; }
};

// The program's answers, looked up each time one is needed. Guarded by its own
// small lock, never held while an answer runs (an answer may call back in here).
std::mutex g_answers_lock;
Answer g_answers[3];

Answer answer(changegate_answer_id which) {
  std::lock_guard<std::mutex> hold(g_answers_lock);
  return g_answers[which];
}

void cg_lock() noexcept { g_lock.lock(); }
bool cg_try_lock() noexcept { return g_lock.try_lock(); }
void cg_unlock() noexcept { g_lock.unlock(); }

std::uint64_t cg_generation() noexcept {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return g_generation;
}

std::uint64_t cg_invalidate() noexcept {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return ++g_generation;
}

void cg_policy_change(changegate_action_fn setter, void* context) noexcept {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  ++g_generation;
  if (setter) setter(context);
}

bool cg_execute(std::uint64_t expected, changegate_check_fn permitted, void* permitted_context,
                changegate_action_fn action, void* action_context) noexcept {
  if (!permitted || !action) return false;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (expected == CHANGEGATE_NO_GENERATION || expected != g_generation) return false;
  if (!permitted(permitted_context)) return false;
  action(action_context);
  return true;
}

int cg_new_mutations_allowed() noexcept {
  Answer service = answer(CHANGEGATE_ANSWER_SERVICE_ACTIVE);
  if (!service) return CHANGEGATE_E_NO_SERVICE_ACTIVE;
  // A switch that cannot answer counts as off.
  return service.ask() == 1 ? 1 : 0;
}

// The gate check of `automatic`, asked under the lock after the generation
// matched; it stops at the first no. A failure is kept for the caller.
struct Gates {
  Answer mode;
  changegate_check_fn permitted;
  void* permitted_context;
  int failure = 0;
};

bool gates_allow(void* context) noexcept {
  Gates& g = *static_cast<Gates*>(context);
  Answer closing = answer(CHANGEGATE_ANSWER_IS_CLOSING);
  if (!closing) {
    g.failure = CHANGEGATE_E_NO_IS_CLOSING;
    return false;
  }
  int is_closing = closing.ask();
  if (is_closing < 0) {
    g.failure = CHANGEGATE_E_IS_CLOSING_FAILED;
    return false;
  }
  if (is_closing != 0) return false;
  int service = cg_new_mutations_allowed();
  if (service < 0) {
    g.failure = service;
    return false;
  }
  if (service == 0) return false;
  int mode = g.mode.ask();
  if (mode < 0) {
    g.failure = CHANGEGATE_E_AUTO_MUTATIONS_ALLOWED_FAILED;
    return false;
  }
  if (mode == 0) return false;
  return g.permitted == nullptr || g.permitted(g.permitted_context);
}

int cg_automatic(std::uint64_t expected, changegate_action_fn action, void* action_context,
                 changegate_check_fn permitted, void* permitted_context) noexcept {
  // The mode answer is bound before the lock is taken; without it nothing is asked.
  Gates gates{answer(CHANGEGATE_ANSWER_AUTO_MUTATIONS_ALLOWED), permitted, permitted_context};
  if (!gates.mode) return CHANGEGATE_E_NO_AUTO_MUTATIONS_ALLOWED;
  bool admitted = cg_execute(expected, &gates_allow, &gates, action, action_context);
  if (gates.failure != 0) return gates.failure;
  return admitted ? CHANGEGATE_ADMITTED : CHANGEGATE_REFUSED;
}

void cg_set_answer(changegate_answer_id which, changegate_answer_fn fn, void* context) noexcept {
  if (which < CHANGEGATE_ANSWER_IS_CLOSING || which > CHANGEGATE_ANSWER_SERVICE_ACTIVE) return;
  std::lock_guard<std::mutex> hold(g_answers_lock);
  g_answers[which] = Answer{fn, fn ? context : nullptr};
}

const changegate_api kApi = {
    CHANGEGATE_ABI_VERSION,
    sizeof(changegate_api),
    &cg_lock,
    &cg_try_lock,
    &cg_unlock,
    &cg_generation,
    &cg_invalidate,
    &cg_policy_change,
    &cg_execute,
    &cg_automatic,
    &cg_new_mutations_allowed,
    &cg_set_answer,
};

}  // namespace

extern "C" CHANGEGATE_EXPORT const changegate_api* changegate_open(std::uint32_t abi_version) {
  return abi_version == CHANGEGATE_ABI_VERSION ? &kApi : nullptr;
}
