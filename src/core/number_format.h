// Rounding and number texts in the forms the system's records and messages
// use: rounding to n decimals to the nearest value, an exact tie going to the
// even digit, decided on the binary value as computed (so 2.675 rounds to 2.67,
// because the double nearest 2.675 lies below it); fixed-point texts with n
// decimals ("{:.3f}"), the general form with six significant digits ("{:g}"),
// and the shortest text that reads back as the same double with a ".0" kept on
// whole numbers ("1.0", "0.1", "1e-05"), the form JSON documents carry.
#pragma once

#include <string>

namespace tavrin::core::number_format {

// `value` rounded to `decimals` (clamped to 0..60) places, ties to even, as the
// double nearest that decimal. Non-finite values come back unchanged; a
// negative value that rounds to zero stays negative zero.
double round_half_even(double value, int decimals);

// `value` with exactly `decimals` (clamped to 0..60) places, rounded as above:
// "16.667", "-0.000", "nan", "inf", "-inf".
std::string fixed(double value, int decimals);

// Six significant digits without trailing zeros; exponent form (signed, at
// least two digits) below 1e-4 and from 1e6 on: "16.6667", "1e+06", "1e-05",
// "0", "-0", "nan", "inf".
std::string general(double value);

// The shortest text that reads back as `value`, a whole number keeping ".0":
// "1.0", "0.1", "1e-05", "1e+16", "nan", "inf", "-inf".
std::string shortest(double value);

}  // namespace tavrin::core::number_format
