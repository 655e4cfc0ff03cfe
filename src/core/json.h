// JSON records and the one output form the program writes.
//
// Records are nlohmann::ordered_json values: keys keep their insertion order
// and integers stay distinct from floats (a positive integer parses as
// unsigned, so tell floats apart with is_number_float()).
//
// The writer produces the form every file, response and command output of the
// program has always had: ", " between items and ": " after keys in the
// compact form, two-space indentation otherwise, every non-ASCII character as
// \uXXXX (surrogate pairs above U+FFFF), floats in their shortest round-trip
// form with ".0" on integral values and an exponent from 1e16 up and below
// 1e-4, and NaN / Infinity / -Infinity for the non-finite values. Invalid
// UTF-8 inside a string is written as U+FFFD rather than failing.
//
// Thread-safety: all functions are pure.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using Json = nlohmann::ordered_json;

enum class JsonStyle { Compact, Indented };

std::string dump_json(const Json& value, JsonStyle style = JsonStyle::Compact);

// The text form of a float alone, as dump_json writes it ("25.0", "1e+16").
std::string format_float(double value);

// Whether a value counts as given: false for null, false, empty text, zero
// and empty lists and objects, as a reader of loosely typed records expects.
bool is_truthy(const Json& value);

// "null", "a boolean", "text", "a list", "an object" or "a number", for
// messages that say what a value is instead of what it should be.
std::string json_kind_name(const Json& value);

// The member `key` of `object`, or a null value when `object` is not an
// object or lacks it.
const Json& member_or_null(const Json& object, std::string_view key);

// Walks JSON text as written, for the cheap checks that run on raw text
// before (or instead of) parsing. String literals (quotes and escapes
// included) are stepped over; `visit(i)` is called at every other byte `i`
// and returns how many bytes it took from `i` onwards (at least 1), or
// kStopScan to end the walk. The text need not be valid JSON: an
// unterminated string runs to the end.
inline constexpr size_t kStopScan = static_cast<size_t>(-1);
template <class Visit>
void scan_json_text(std::string_view text, Visit&& visit) {
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"';) i += text[i] == '\\' ? 2 : 1;
      ++i;  // the closing quote
      continue;
    }
    const size_t taken = visit(i);
    if (taken == kStopScan) return;
    i += taken;
  }
}

// Whether `text` nests lists and objects more than `limit` levels deep
// (brackets inside strings do not count); a cheap scan to run before parsing.
bool nesting_exceeds(std::string_view text, int limit);

// An integer literal (no fraction, no exponent) of a JSON text that no
// 64-bit integer holds: below -2^63 or above 2^64 - 1. The parser reads such
// a number as the nearest double, which is a different number. Literals
// inside strings do not count. Runs over text that parses.
struct JsonLiteral {
  size_t offset;          // in bytes from the start of the text
  std::string_view text;  // the literal as written
};
std::optional<JsonLiteral> first_inexact_integer(std::string_view text);

// Parses a whole document; throws std::runtime_error with a readable message
// when `text` is not one JSON value (trailing garbage included), holds a NUL
// byte anywhere ("unexpected NUL byte at byte offset 24") or nests lists and
// objects more than 512 levels deep. Takes time linear in the text's size,
// however many keys an object holds; of a repeated key the last value
// counts, in the place of the first.
Json parse_json(std::string_view text);

}  // namespace corvane
