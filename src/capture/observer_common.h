// The small helpers every part of the benchmark observer shares: the rounding of its figures, what counts as
// a number in a sample, how a sample's records are built and looked into, the loop's own clock and the text
// of the exception being handled.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <cmath>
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

// Figures are rounded half to even, as they are stored and served: exactly
// what round_half_even answers (the binary value rounded to `decimals`
// places and read back), without its text round trip where that cannot
// differ. Away from a tie the scaled value's nearest integer n is the rounded
// one (the scaling's error is far below the margin kept), and the correctly
// rounded quotient n / 10^decimals is the double nearest that decimal, which
// is what reading the text back gives. A value near a tie, a large one or an
// unusual precision takes the text round trip.
inline double r(double v, int decimals) {
  static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  if (decimals >= 0 && decimals <= 6 && std::isfinite(v)) {
    const double scale = kScale[decimals];
    const double x = v * scale;
    if (std::fabs(x) < 1e9) {
      const double whole = std::trunc(x);
      if (std::fabs(std::fabs(x - whole) - 0.5) > 1e-6) return std::round(x) / scale;
    }
  }
  return core::number_format::round_half_even(v, decimals);
}

// JSON's true and false are not measurements.
inline bool is_number(const core::Json& v) { return v.is_number() && !v.is_boolean(); }

// The loop's own scheduling is always on the system's monotonic clock, never
// on the replaceable sample clock.
inline double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using core::append_key;
using core::record_of;

// A record's field by its name, looked for at `at` first (where the record's
// maker puts it); null when the record has no such field.
inline const core::Json* field_at(const core::Json& record, std::size_t at, std::string_view key) {
  const auto& fields = record.get_ref<const core::Json::object_t&>();
  if (at < fields.size()) {
    const auto& [k, v] = *(fields.begin() + static_cast<std::ptrdiff_t>(at));
    if (k == key) return &v;
  }
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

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
