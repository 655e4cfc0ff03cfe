// Number rules shared by every module.
//
// Measured values are rounded to a fixed number of places, to the nearest
// with halves to even on the exact binary value: 2.675 is stored as
// 2.67499999... and so rounds to 2.67. The texts tools print are read with
// strict, locale-independent parsers.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `value` rounded to `places` decimals (halves to even on the exact double).
// NaN and infinities come back unchanged.
double round_to(double value, int places);

// `value` as text with exactly `places` decimals ("14.96"), for messages.
std::string fixed_text(double value, int places);

// An optional sign and decimal digits, optionally surrounded by white space.
// Out-of-range values and every other form give nullopt.
std::optional<std::int64_t> parse_int_text(std::string_view text);

// A decimal number in plain or exponent notation ("1.5", "-.5", "2e3",
// " 7 "), or "inf", "infinity", "nan" in any case with an optional sign.
// Hexadecimal, digit separators and everything else give nullopt.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace corvane
