/*
 * Loads changegate.dll once, passes the library's questions on to the program's registered
 * functions, and turns its negative codes into exceptions. An admission call takes the table from
 * library(), records the lock through LockScope and calls the table; a question comes back through
 * ask(), which keeps a thrown exception in a per-thread slot for fail() to rethrow. Callers clear
 * that slot before asking, so an old failure cannot pass for a new one.
 */
#include "core/changegate_client.h"

#include "core/changegate.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "core/lock_order.h"
#include "tavrin/platform/library.h"

namespace tavrin::core::changegate {

namespace {

struct Loaded {
  const changegate_api* api = nullptr;
  std::string error;
  // The library's state lives until the process ends: the module is never unloaded.
  platform::LibraryModule* module = nullptr;
};

Loaded load() {
  Loaded out;
  auto module = platform::load_application_library("changegate.dll");
  if (!module.ok()) {
    out.error = "changegate: the library cannot be loaded (error " + std::to_string(module.error) + ")";
    return out;
  }
  auto entry = platform::get_proc_address(module.value, CHANGEGATE_ENTRY_POINT);
  if (!entry.ok()) {
    out.error = "changegate: the library has no entry point (error " + std::to_string(entry.error) + ")";
    return out;
  }
  auto open = reinterpret_cast<changegate_open_fn>(entry.value);
  const changegate_api* api = open(CHANGEGATE_ABI_VERSION);
  // A larger table is accepted because its leading part still fits; a smaller one is refused,
  // since calling an entry beyond its end would read foreign memory.
  if (!api || api->struct_size < sizeof(changegate_api)) {
    out.error = "changegate: the library does not speak this program's interface version";
    return out;
  }
  out.module = new platform::LibraryModule(std::move(module.value));
  out.api = api;
  return out;
}

// A load that returns an error is kept like a success, so later library() calls throw the same
// message without trying again.
const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

using AnswerFn = bool (*)();

std::atomic<AnswerFn> g_answers[3];

// A failure of an answer on this thread, kept until the admission call that
// asked it turns it into its own failure.
thread_local std::exception_ptr t_answer_failure;

// Answers 1 for true, 0 for false and -1 when no function is registered or it threw; only the
// throw leaves an exception behind.
int ask(void* context) noexcept {
  AnswerFn fn = static_cast<std::atomic<AnswerFn>*>(context)->load();
  if (!fn) return -1;
  try {
    return fn() ? 1 : 0;
  } catch (...) {
    t_answer_failure = std::current_exception();
    return -1;
  }
}

// Only its address matters: LOCK and LockScope both report it, so the order checker sees one lock
// whichever way it is taken.
char g_lock_identity;

}  // namespace

const changegate_api& library() {
  const Loaded& l = loaded();
  if (!l.api) throw Unavailable(l.error);
  return *l.api;
}

void register_answer(Answer which, AnswerFn answer) {
  const changegate_api& api = library();
  auto index = static_cast<int>(which);
  // Stored before the library learns of ask(), so a question arriving at once finds the new
  // function.
  g_answers[index].store(answer);
  api.set_answer(static_cast<changegate_answer_id>(index), answer ? &ask : nullptr, &g_answers[index]);
}

std::optional<AutomaticAdmission>& tavrin_automatic_admission() {
  static thread_local std::optional<AutomaticAdmission> slot;
  return slot;
}

namespace detail {

LockScope::LockScope() {
  lock_order::before_lock(&g_lock_identity, LockRank::changegate, "LOCK of changegate", true);
  lock_order::acquired(&g_lock_identity, LockRank::changegate, "LOCK of changegate");
}

LockScope::~LockScope() { lock_order::released(&g_lock_identity); }

void clear_answer_failure() { t_answer_failure = nullptr; }

void fail(int code) {
  if (code == CHANGEGATE_E_IS_CLOSING_FAILED || code == CHANGEGATE_E_AUTO_MUTATIONS_ALLOWED_FAILED) {
    // Taking the exception empties the slot; with nothing kept, the switch below still throws
    // Unavailable.
    if (auto failure = std::exchange(t_answer_failure, nullptr)) std::rethrow_exception(failure);
  }
  switch (code) {
    case CHANGEGATE_E_NO_IS_CLOSING:
      throw Unavailable("changegate: the shutdown gate's answer is_closing is not registered");
    case CHANGEGATE_E_NO_AUTO_MUTATIONS_ALLOWED:
      throw Unavailable("changegate: the mode manager's answer auto_mutations_allowed is not registered");
    case CHANGEGATE_E_NO_SERVICE_ACTIVE:
      throw Unavailable("changegate: the remote configuration's answer service_active is not registered");
    case CHANGEGATE_E_IS_CLOSING_FAILED:
      throw Unavailable("changegate: the shutdown gate could not answer is_closing");
    case CHANGEGATE_E_AUTO_MUTATIONS_ALLOWED_FAILED:
      throw Unavailable("changegate: the mode manager could not answer auto_mutations_allowed");
    default:
      throw Unavailable("changegate: the admission failed (" + std::to_string(code) + ")");
  }
}

}  // namespace detail

}  // namespace tavrin::core::changegate

namespace tavrin::core::changegate {

const void* AdmissionLock::identity() { return &g_lock_identity; }

}  // namespace tavrin::core::changegate
