// The small helpers every part of the benchmark observer shares: the rounding of its figures, what counts as
// a number in a sample, how a sample's records are built, the loop's own clock and the text of the exception
// being handled.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "core/json_text.h"
#include "core/json_values.h"
#include "core/number_format.h"

namespace tavrin::capture::observer_common {

// Figures are rounded half to even, as they are stored and served.
inline double r(double v, int decimals) { return core::number_format::round_half_even(v, decimals); }

// JSON's true and false are not measurements.
inline bool is_number(const core::Json& v) { return v.is_number() && !v.is_boolean(); }

// The loop's own scheduling is always on the system's monotonic clock, never
// on the replaceable sample clock.
inline double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using core::append_key;
using core::record_of;

// Called inside a catch block: the message of what was thrown.
inline std::string what_of_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The unqualified name of an exception's type, for "{type}: {message}" reasons.
inline std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace tavrin::capture::observer_common
