// The rule engine: evaluates one spec document against one properties record.
//
// run_spec gives a `SpecReport`: one `CheckResult` per check (eleven keys,
// always present, in a fixed order), the counts per status and the overall verdict,
// followed by the spec's provenance keys copied unchanged. A check states a
// dotted field path, a rule ("exact", "one_of", "range", "tolerance") and its
// parameters; every result carries the requirement, the measured value and,
// for a numeric miss, how far off it is, as the texts the reports print.
// The last key, `expected`, is the requirement in words whichever path the
// check took ("must be bt709"), where `required` says only "value expected"
// or "optional" for a value the file lacks. A missing value's message ends
// in "[value missing from file]", or in the `reason` text of the nearest
// record on its path that has one (a measurement that could not be made
// says why there).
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

inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kFail = "FAIL";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kInfo = "INFO";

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

// A CheckResult made outside a spec (a finding of the analysis itself), with
// the message written as the engine writes it. An empty `expected` is the
// `required` text.
struct CheckResultParts {
  std::string label, field, status, severity, required, actual;
  std::optional<std::string> delta;
  Json explanation = nullptr, fix = nullptr;
  std::string expected;
};
Json check_result(const CheckResultParts& parts);

// Display text: null "not set" (never with a unit), floats with three
// decimals and trailing zeros and point removed, integers in decimal,
// booleans "True"/"False", text unchanged; a non-empty unit follows after
// one space.
std::string _fmt(const Json& value, std::string_view unit = {});

}  // namespace corvane
