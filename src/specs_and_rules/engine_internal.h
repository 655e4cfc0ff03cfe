// The rules that shape the engine's report texts, open to the engine and to
// their tests; nothing else includes this header.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The value at a dotted path, or nullptr when the path leads nowhere or to
// null. An object is stepped into by key (a numeric part included); a list
// by a numeric part, 0-based, written without sign or leading zero.
const Json* value_at(const Json& record, std::string_view path);

// The list index a path part names: digits without a leading zero.
std::optional<size_t> list_index(std::string_view part);

// One entry of a list addressed with "*": "track 2" (entries of a list
// named "...tracks", 1-based as people count them; "entry 2" elsewhere) and
// its value, nullptr when the entry has none.
struct PathEntry {
  std::string name;
  const Json* value;
};

// Whether a path has a "*" part.
bool has_each(std::string_view path);

// Every entry a path with "*" reaches, in list order; empty when the list is
// missing, not a list, or empty.
std::vector<PathEntry> get_each(const Json& record, std::string_view path);

// Integers and floats, never booleans or text that looks like a number.
std::optional<double> numeric_value(const Json& value);

// Numbers within match_tol of each other; otherwise the plain text forms,
// trimmed and lower-cased, compared.
bool values_match(const Json& actual, const Json& expected, double match_tol);

// The plain text form values_match compares: floats as the shortest round-trip
// decimal with a fraction or exponent ("25.0", "1e+16").
std::string plain_text(const Json& value);

}  // namespace corvane
