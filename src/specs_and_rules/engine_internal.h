// The rules that shape the engine's report texts, open to the engine and to
// their tests; nothing else includes this header.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The value at a dotted path, or nullptr when the path leads nowhere or to
// null. Only objects are stepped into; lists are never indexed.
const Json* _get(const Json& record, std::string_view path);

// Integers and floats, never booleans or text that looks like a number.
std::optional<double> _num(const Json& value);

// Numbers within match_tol of each other; otherwise the plain text forms,
// trimmed and lower-cased, compared.
bool _eq(const Json& actual, const Json& expected, double match_tol);

// The plain text form _eq compares: floats as the shortest round-trip
// decimal with a fraction or exponent ("25.0", "1e+16").
std::string _plain_text(const Json& value);

}  // namespace corvane
