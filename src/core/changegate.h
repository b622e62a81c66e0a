// The change admission boundary as the program uses it: the admission lock
// LOCK, the generation that every policy change advances, and the admission of
// automatic changes at the moment of their write.
//
// An automatic writer reads generation() when it decides to act and passes it
// as the expected generation when it writes; the write is admitted only if no
// policy change landed in between and every gate still says yes, and no policy
// change can land between that final check and the write, because both happen
// under LOCK. LOCK is re-entrant: an admitted action may call any operation here
// again on the same thread. It is level 3 of the global lock order
// (core/lock_order.h), and whoever holds it never joins a worker thread and
// never makes a network request.
//
// Failures of the caller's callables reach the caller unchanged, after LOCK is
// released. A call that needs one of the program's answers and cannot have it
// fails with Unavailable; it never admits.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/action_results.h"
#include "core/changegate_client.h"
#include "core/lock_order.h"

namespace tavrin::core::changegate {

using Generation = std::uint64_t;

// LOCK, the admission lock (BasicLockable, re-entrant). Policy writers take it
// first and their own lock inside it.
class AdmissionLock {
 public:
  void lock() {
    const changegate_api& api = library();
    lock_order::before_lock(identity(), LockRank::changegate, "LOCK of changegate", true);
    api.lock();
    lock_order::acquired(identity(), LockRank::changegate, "LOCK of changegate");
  }
  bool try_lock() {
    if (!library().try_lock()) return false;
    lock_order::acquired(identity(), LockRank::changegate, "LOCK of changegate");
    return true;
  }
  void unlock() {
    lock_order::released(identity());
    library().unlock();
  }

 private:
  static const void* identity();
};

inline AdmissionLock LOCK;

// The current generation, read under LOCK. A fresh process starts at 0.
inline Generation generation() {
  const changegate_api& api = library();
  detail::LockScope scope;
  return api.generation();
}

// Advances the generation by one under LOCK and answers the new value: every
// admission asked with an older generation is refused from now on.
inline Generation invalidate() {
  const changegate_api& api = library();
  detail::LockScope scope;
  return api.invalidate();
}

// Whether new changes are allowed at all: the remote configuration's service
// switch (false when its answer fails; Unavailable when it is not registered).
// May be asked with or without LOCK held.
inline bool new_mutations_allowed() {
  const changegate_api& api = library();
  detail::clear_answer_failure();
  int answer = api.new_mutations_allowed();
  if (answer < 0) detail::fail(answer);
  return answer == 1;
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// An action's result or absent: an action that returns an optional answers it
// as it is (its own absent is "nothing returned").
template <class R>
struct absentable {
  using type = std::optional<R>;
};
template <class T>
struct absentable<std::optional<T>> {
  using type = std::optional<T>;
};

template <class R>
using result_t = std::remove_cvref_t<R>;

template <class R>
struct Box {
  std::optional<R> value;
  template <class F>
  void run(F& f) {
    value.emplace(std::invoke(f));
  }
  typename absentable<R>::type take() {
    if constexpr (is_optional<R>::value) {
      return value ? std::move(*value) : R{};
    } else {
      return std::move(value);
    }
  }
};
template <>
struct Box<void> {
  template <class F>
  void run(F& f) {
    std::invoke(f);
  }
};

// The caller's check and action as the library calls them: no exception
// crosses the library; a failure is kept and rethrown once LOCK is released.
template <class Permitted, class Action>
struct Call {
  using R = result_t<std::invoke_result_t<Action&>>;

  Permitted* permitted;
  Action* action;
  std::exception_ptr failure;
  Box<R> result;

  static bool check(void* context) noexcept {
    auto& self = *static_cast<Call*>(context);
    try {
      return static_cast<bool>(std::invoke(*self.permitted));
    } catch (...) {
      self.failure = std::current_exception();
      return false;
    }
  }
  static void act(void* context) noexcept {
    auto& self = *static_cast<Call*>(context);
    try {
      self.result.run(*self.action);
    } catch (...) {
      self.failure = std::current_exception();
    }
  }
};

inline std::uint64_t expected_or_none(std::optional<Generation> expected) {
  return expected ? *expected : CHANGEGATE_NO_GENERATION;
}

}  // namespace detail

// The answer of execute: whether the action ran, and what it returned (absent
// when it was refused or returned nothing). A refusal is always (false, absent).
template <class R>
struct AdmissionResult {
  bool admitted = false;
  typename detail::absentable<R>::type result;
};
template <>
struct AdmissionResult<void> {
  bool admitted = false;
};

// Admits one action against an expected generation and the caller's check,
// under LOCK: a moved generation refuses without calling `permitted`; a
// `permitted` that answers false refuses without calling `action`. An absent
// expected generation never matches.
template <class Permitted, class Action>
auto execute(std::optional<Generation> expected, Permitted&& permitted, Action&& action) {
  using Call = detail::Call<std::remove_reference_t<Permitted>, std::remove_reference_t<Action>>;
  using R = typename Call::R;
  const changegate_api& api = library();
  Call call{&permitted, &action, nullptr, {}};
  bool admitted;
  {
    detail::LockScope scope;
    admitted = api.execute(detail::expected_or_none(expected), &Call::check, &call, &Call::act, &call);
  }
  if (call.failure) std::rethrow_exception(call.failure);
  AdmissionResult<R> out;
  out.admitted = admitted;
  if constexpr (!std::is_void_v<R>) {
    if (admitted) out.result = call.result.take();
  }
  return out;
}

// Admits one automatic action against the expected generation and the gates, in
// this order: the application is not closing, the service switch is on, the
// mode admits automatic changes, then the caller's optional `permitted`.
// Answers the action's result when it ran, absent when refused; an action that
// returns nothing (an empty optional) answers absent exactly like a refusal.
struct NoCheck {};

template <class Action, class Permitted = NoCheck>
auto automatic(std::optional<Generation> expected, Action&& action, Permitted&& permitted = {}) {
  using Check = std::remove_reference_t<Permitted>;
  using Call = detail::Call<Check, std::remove_reference_t<Action>>;
  using R = typename Call::R;
  static_assert(!std::is_void_v<R>,
                "an automatic action answers its result; one that returns nothing is always absent");
  constexpr bool has_check = !std::is_same_v<std::remove_cv_t<Check>, NoCheck>;
  const changegate_api& api = library();
  Call call{&permitted, &action, nullptr, {}};
  changegate_check_fn check = nullptr;
  if constexpr (has_check) check = &Call::check;
  int answer;
  {
    detail::LockScope scope;
    detail::clear_answer_failure();
    answer = api.automatic(detail::expected_or_none(expected), &Call::act, &call, check, &call);
  }
  if (call.failure) std::rethrow_exception(call.failure);
  if (answer < 0) detail::fail(answer);
  typename detail::absentable<R>::type out;
  if (answer == CHANGEGATE_ADMITTED) out = call.result.take();
  return out;
}

// A setter wrapped so that every call takes LOCK, advances the generation and
// runs the setter under LOCK; it takes and returns what the setter does. A
// setter that fails still leaves the generation advanced.
template <class Setter>
class PolicyChange {
 public:
  explicit PolicyChange(Setter setter) : setter_(std::move(setter)) {}

  template <class... Args>
  detail::result_t<std::invoke_result_t<Setter&, Args&&...>> operator()(Args&&... args) {
    auto call = [&]() -> decltype(auto) { return std::invoke(setter_, std::forward<Args>(args)...); };
    using Call = detail::Call<NoCheck, decltype(call)>;
    using R = typename Call::R;
    const changegate_api& api = library();
    Call c{nullptr, &call, nullptr, {}};
    {
      detail::LockScope scope;
      api.policy_change(&Call::act, &c);
    }
    if (c.failure) std::rethrow_exception(c.failure);
    if constexpr (!std::is_void_v<R>) return std::move(*c.result.value);
  }

 private:
  Setter setter_;
};

template <class Setter>
PolicyChange<Setter> policy_change(Setter setter) {
  return PolicyChange<Setter>(std::move(setter));
}

// One short automatic operation wrapped so that every call of it is admitted
// at the moment it runs, against the generation current when it is called:
// it answers the operation's result, or absent when refused. Called from inside
// an admitted action on the same thread, only the gates decide. Never wrap a
// loop or a long job: it would hold LOCK for its whole run.
template <class Operation>
class AutomaticOperation {
 public:
  explicit AutomaticOperation(Operation operation) : operation_(std::move(operation)) {}

  template <class... Args>
  requires std::is_invocable_v<Operation&, Args&&...>
  auto operator()(Args&&... args) {
    Generation expected = generation();
    return automatic(
        expected, [&]() -> decltype(auto) { return std::invoke(operation_, std::forward<Args>(args)...); });
  }

 private:
  Operation operation_;
};

template <class Operation>
AutomaticOperation<Operation> automatic_operation(Operation operation) {
  return AutomaticOperation<Operation>(std::move(operation));
}

// The admission of a running multi-step sequence: the generation at which it
// was admitted and the caller's own check (empty: none), asked at every step
// after the gates.
struct AutomaticAdmission {
  Generation expected = 0;
  std::function<bool()> permitted;
};

// The automatic admission slot: one per thread, absent unless a run_automatic
// is running on that thread. (Reached through a function: mingw-w64's GCC
// emits the initialiser of an inline thread_local in every object file that
// uses it, which the Windows linker refuses as defined more than once.)
std::optional<AutomaticAdmission>& tavrin_automatic_admission();

// Runs `action` with the admission (expected, permitted) recorded in this
// thread's slot, and answers what it answers. No lock is taken. The slot holds
// again what it held before on every way out, so nested calls restore correctly.
template <class Action>
std::invoke_result_t<Action&> run_automatic(Generation expected, Action&& action,
                                            std::function<bool()> permitted = {}) {
  struct Restore {
    std::optional<AutomaticAdmission> saved;
    ~Restore() { tavrin_automatic_admission() = std::move(saved); }
  } restore{std::exchange(tavrin_automatic_admission(), AutomaticAdmission{expected, std::move(permitted)})};
  return std::invoke(action);
}

// The one line of a pipeline step that was refused, or admitted and returned nothing.
inline constexpr std::string_view kStepCancelled =
    "[SKIPPED] Automatic operation cancelled because its mode or policy changed.";

// Runs one step (answering a StepReport) under the admission recorded on this
// thread. Without one, the step runs directly: no lock, no generation check and
// no gate. With one, it is admitted like `automatic`; a refusal answers (false,
// kStepCancelled) without running the step. Because its ok flag is false,
// `describe` classes that refusal as failed, not skipped.
template <class Step>
requires std::is_convertible_v<std::invoke_result_t<Step&>, StepReport> StepReport
pipeline_step(Step&& action) {
  if (!tavrin_automatic_admission()) return std::invoke(action);
  AutomaticAdmission admission = *tavrin_automatic_admission();
  auto step = [&]() -> StepReport { return std::invoke(action); };
  std::optional<StepReport> report = admission.permitted
                                         ? automatic(admission.expected, step, admission.permitted)
                                         : automatic(admission.expected, step);
  if (!report) return StepReport{false, std::string(kStepCancelled)};
  return std::move(*report);
}

}  // namespace tavrin::core::changegate
