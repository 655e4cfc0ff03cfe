/*
 * Reads a JSON number or numeric text as an integer or a double, giving JSON null instead of an
 * error when it cannot.
 */
#include "media/values.h"

#include "core/numbers.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace corvane {

Json int_value(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The limit lies just below 2^63, about 9.223e18, so the cast cannot overflow; -1.9 becomes
    // -1.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return nullptr;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    if (auto n = parse_int_text(value.get_ref<const std::string&>())) return *n;
  }
  return nullptr;
}

Json float_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto d = parse_float_text(value.get_ref<const std::string&>())) return *d;
  }
  return nullptr;
}

}  // namespace corvane
