// The learning phase's start body, read on its own so that the reader stays
// pure: `budget_s` as a whole number of seconds, read before the benchmark
// slot is claimed so a malformed budget never leaves the slot held.
#pragma once

#include "core/json_text.h"

namespace tavrin::app::learning_api {

inline constexpr int kDefaultLearningBudget = 120;

// The budget of a request body (an object): 120 when `budget_s` is absent, a
// number truncated, a text of digits (with an optional sign and surrounding
// blanks) read, kept within the range of an int; anything else (a truth
// value, null, a list, other text) raises std::invalid_argument. The pass
// clamps the budget to its own range.
int learning_budget(const core::Json& body);

}  // namespace tavrin::app::learning_api
