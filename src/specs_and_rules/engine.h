// The rule engine: evaluates one spec document against one properties record.
//
// run_spec gives a `SpecReport`: one `CheckResult` per check (thirteen keys,
// always present, in a fixed order), the counts per status and the overall verdict,
// followed by the spec's provenance keys copied unchanged. The counts hold
// "PASS", "FAIL", "WARN", "INFO", then "NOT_CHECKED": a check whose value
// is missing and that says to skip it then (`on_missing: skip`, the signal
// QC rows of a run without QC) keeps its stored status "PASS", so that old
// runs and callers read as before, but it counts only as not checked and
// never as a pass. A check states a
// dotted field path, a rule ("exact", "one_of", "range", "tolerance") and its
// parameters; every result carries the requirement, the measured value and,
// for a numeric miss, how far off it is, as the texts the reports print.
// The eleventh key, `expected`, is the requirement in words whichever path the
// check took ("must be bt709"), where `required` says only "value expected"
// or "optional" for a value the file lacks. A missing value's message ends
// in "[value missing from file]", or in the `reason` text of the nearest
// record on its path that has one (a measurement that could not be made
// says why there).
//
// Two optional keys of a check depend on the rest of the record. `fix_when`
// is a list of {"field", "values", "fix"}: on a result that does not pass,
// the first entry whose field holds one of its values gives the fix instead
// of `fix` (an HDR file on an SDR target is told to deliver an SDR grade,
// never to retag itself). `not_applicable` is one {"field", "values"}: when
// that field holds one of the values the check cannot apply (the bit depth
// of a lossy codec), and the result is "INFO", measured "not applicable to
// E-AC-3", with no fix. Requirements of known true-or-false facts and of
// field-order sets read as words ("must not have an alpha channel", "must
// be interlaced, top or bottom field first"), and so do measured values of
// those facts ("no alpha channel"); stored runs keep the texts they have.
//
// After `expected` come the figures those texts were made from, so that a
// reader (the loudness meter, the certificate's graph) never parses words:
//   - `bounds`: the rule's operands as the check states them, unchanged in
//     kind (25.0 stays a float, a text stays a text), in this order and only
//     those the check has (a null one counts as absent): "value" (exact),
//     "values" (one_of, when a list), "min" and "max" (range), "target" and
//     "tolerance" (tolerance), then "unit" when the check has a non-empty
//     text one. {"min": -18, "max": -13, "unit": "LUFS"}; a range with
//     neither bound gives {} or only the unit. Null when the rule is unknown
//     and for results made outside a spec that state no bound: of the
//     "Signal QC" rows only the clipping one states a bound, the peak that
//     stays below {"max": -0.1, "unit": "dBFS"}. The key is there on every
//     path, a value missing from the file included.
//   - `track`: for a field on one entry of a track list (a list named
//     "tracks" or "..._tracks"), that entry's index as the path writes it,
//     0-based: 1 for "audio_tracks.1.codec"; the text "*" for a field on
//     every track ("loudness.tracks.*.silent"); null for any other field.
// Results stored before these keys existed have neither key (absent, not
// null); their readers fall back on the texts.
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

// A result the engine did not evaluate: the value was missing and the check
// says to skip it ("PASS", required "optional", measured "not present").
// Read from the keys every stored run has, so that old runs are known too.
bool is_not_checked(const Json& result);

// A result whose value was missing from the file and that was not skipped
// (required "value expected", measured "not set"), whatever its status.
bool is_value_missing(const Json& result);

// The counts of a list of CheckResults: "PASS", "FAIL", "WARN", "INFO",
// "NOT_CHECKED" in this order; a not-checked result counts only under
// "NOT_CHECKED".
Json count_results(const Json& results);

// A report's counts as every reader shows them: the stored ones when they
// have "NOT_CHECKED"; for a report stored before that key, the stored
// counts with the not-checked results moved from "PASS" to "NOT_CHECKED"
// (a missing count reads as 0).
Json report_counts(const Json& report);

// `spec` must be a usable spec document (see spec.h); one that is not is
// refused with SpecEvaluationError as well.
Json run_spec(const Json& spec, const Json& properties);

Json evaluate_check(const Json& check, const Json& properties);

// The requirement of one check in words, as its result's `expected` states
// it on every path ("must be -23 LUFS ± 1", "must not have an alpha
// channel", "unknown rule 'Exact'"); never fails.
std::string requirement_of(const Json& check);

// `spec` with each of its checks that is an object given a trailing
// `required`: requirement_of that check, so that a spec shown before it is
// run reads as its report will. Nothing else changes.
Json spec_with_requirements(Json spec);

// A CheckResult made outside a spec (a finding of the analysis itself), with
// the message written as the engine writes it. An empty `expected` is the
// `required` text; `track` follows from the field as for any result.
struct CheckResultParts {
  std::string label, field, status, severity, required, actual;
  std::optional<std::string> delta;
  Json explanation = nullptr, fix = nullptr;
  std::string expected;
  Json bounds = nullptr;
};
Json check_result(const CheckResultParts& parts);

// Display text: null "not set" (never with a unit), floats with three
// decimals and trailing zeros and point removed, integers in decimal,
// booleans "True"/"False", text unchanged; a non-empty unit follows after
// one space.
std::string format_value(const Json& value, std::string_view unit = {});

}  // namespace corvane
