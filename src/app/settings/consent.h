// The player's explicit, opt-in and revocable answer on sharing diagnostics
// and results. Nothing about the PC is uploaded unless the answer is
// "granted"; the default is "unset", and "unset" and "declined" both mean that
// nothing is ever sent.
//
// Where the answer lives: an elevated process reads and writes only
// "consent.json" of the administrator-only state folder, and never the data
// folder or the registry, since any program the player runs could write those.
// A process that is not elevated keeps "consent.json" in the data folder and
// mirrors it to HKCU\Software\Tavrin\Consent "diagnostics" (REG_SZ); there the
// file wins and the registry is asked only when there is no file. Every read
// goes to the store again (there is no cache); nothing is done when the module
// is loaded.
//
// The send guard: read generation() when the work begins, check granted(),
// build the report, then send through dispatch(expected, send). Every
// set_consent and forget_for_uninstall advances the generation, so a revoke
// (or a revoke and a new grant) while a report was being collected refuses
// the older report. A decline in this process wins at once, even when its
// write fails.
//
// One re-entrant consent lock guards the generation, the process decline flag,
// the store writes and the dispatched action; get() and granted() read the
// store without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json_text.h"

namespace tavrin::app::consent {

inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kUnset = "unset";

inline constexpr std::string_view STORE_NAME = "consent.json";
inline constexpr std::size_t LIMIT = 4096;
inline constexpr std::string_view kRegistryKey = "Software\\Tavrin\\Consent";
inline constexpr std::string_view kRegistryValue = "diagnostics";

// "granted", "declined" or "unset"; every failure to read answers "unset".
// Never throws.
std::string get();

// Whether get() is "granted".
bool granted();

// Stores an explicit choice: a real boolean, true grants and false declines;
// anything else raises std::invalid_argument "granted must be true or false"
// and changes nothing. A failed store write is raised (the generation stays
// advanced and a decline still holds for this process). Answers the stored
// string.
std::string set_consent(const core::Json& value);

// The current generation: 0 in a fresh process, one more for every set_consent
// and every forget_for_uninstall.
std::uint64_t generation();

namespace detail {
// Runs `action` under the consent lock when the generation still equals
// `expected` and the answer is granted; answers whether it ran.
bool run_if_current(std::uint64_t expected, const std::function<void()>& action);
}  // namespace detail

// Runs `action` only when the generation still equals `expected` and the
// answer is granted: (false, absent) when refused, (true, its result) when run.
// The action runs under the consent lock, so a decline waits for it; it must
// bound its own time. What it raises reaches the caller.
template <class Action>
auto dispatch(std::uint64_t expected, Action&& action) {
  using R = std::remove_cvref_t<std::invoke_result_t<Action&>>;
  if constexpr (std::is_void_v<R>) {
    bool ran = detail::run_if_current(expected, [&] { std::invoke(action); });
    return std::pair<bool, std::optional<std::monostate>>(
        ran, ran ? std::optional<std::monostate>(std::in_place) : std::nullopt);
  } else {
    std::optional<R> result;
    bool ran = detail::run_if_current(expected, [&] { result.emplace(std::invoke(action)); });
    return std::pair<bool, std::optional<R>>(ran, std::move(result));
  }
}

namespace forget_state {
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view nothing = "nothing";
inline constexpr std::string_view store_problem = "store_problem";
inline constexpr std::string_view not_elevated = "not_elevated";
}  // namespace forget_state

struct ForgetResult {
  bool ok = false;
  std::string state;  // one of forget_state
};

// Deletes the administrator-only answer for an uninstall, so that a reinstall
// reads "unset" and asks again. Not elevated: `not_elevated`, nothing touched.
// Otherwise the generation advances, then: no file (a link counts as one)
// `nothing`; a removal that fails or cannot be proven safe `store_problem`;
// else `removed`. The data-folder copy, the registry mirror and the process
// decline flag are left alone. Never throws.
ForgetResult forget_for_uninstall();

// Test seam: a fresh process's memory (generation 0, no decline).
void reset_for_testing();

}  // namespace tavrin::app::consent
