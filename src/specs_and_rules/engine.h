// The rule engine: evaluates one spec document against one properties record.
//
// run_spec gives a `SpecReport`: one `CheckResult` per check (ten keys, always
// present, in a fixed order), the counts per status and the overall verdict,
// followed by the spec's provenance keys copied unchanged. A check states a
// dotted field path, a rule ("exact", "one_of", "range", "tolerance") and its
// parameters; every result carries the requirement, the measured value and,
// for a numeric miss, how far off it is, as the texts the reports print.
//
// Failure: a check with an unknown rule name is reported as a failing result
// and the rest still run. Any other defect of a check (not an object, no text
// `field`, a missing rule parameter, a bound that is not a number, ...) makes
// the whole evaluation fail with SpecEvaluationError, a general error (neither
// a value error nor a tool error) whose message names the check and the
// defect. No partial report is ever returned.
//
// Thread-safety: pure functions over const inputs; the tables are constants.
// Any number of threads may evaluate at once. Neither input is modified.
#pragma once

#include "core/errors.h"

#include "core/json.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view PASS = "PASS";
inline constexpr std::string_view FAIL = "FAIL";
inline constexpr std::string_view WARN = "WARN";
inline constexpr std::string_view INFO = "INFO";

// The verdict over several reports: "FAIL" if any report's `overall` is
// "FAIL", else "WARN" if any is "WARN", else "PASS"; "INFO" never counts.
std::string overall_verdict(const Json& reports);

struct SpecEvaluationError : KindError<ErrorKind::SpecEvaluation> {
  using KindError::KindError;
};

// `spec` must be a usable spec document (see spec.h); one that is not is
// refused with SpecEvaluationError as well.
Json run_spec(const Json& spec, const Json& properties);

Json evaluate_check(const Json& check, const Json& properties);

// The rules that shape the report texts, exposed for their tests.

// The value at a dotted path, or nullptr when the path leads nowhere or to
// null. Only objects are stepped into; lists are never indexed.
const Json* _get(const Json& record, std::string_view path);

// Display text: null "not set" (never with a unit), floats with three
// decimals and trailing zeros and point removed, integers in decimal,
// booleans "True"/"False", text unchanged; a non-empty unit follows after
// one space.
std::string _fmt(const Json& value, std::string_view unit = {});

// Integers and floats, never booleans or text that looks like a number.
std::optional<double> _num(const Json& value);

// Numbers within match_tol of each other; otherwise the plain text forms,
// trimmed and lower-cased, compared.
bool _eq(const Json& actual, const Json& expected, double match_tol);

// The plain text form _eq compares: floats as the shortest round-trip
// decimal with a fraction or exponent ("25.0", "1e+16").
std::string _plain_text(const Json& value);

}  // namespace corvane
