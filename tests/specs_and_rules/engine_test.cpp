/*
 * Pins the spec engine through tables: a row holds a check as JSON text and the exact status,
 * wording or figures it must produce. One shared record of file properties feeds most tests, so a
 * value changed there can move the expected texts of many rows. The tests go from single checks
 * and their helpers (display, equality, path lookup) to whole specs with verdict and counts, then
 * to stored reports and the requirement shown before a run. A defective check throws
 * SpecEvaluationError and ends the run, whereas a missing value or an unknown rule is an ordinary
 * result.
 */
#include "specs_and_rules/engine.h"
#include "specs_and_rules/engine_internal.h"
#include "sources/spec_library.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

Json J(const char* text) { return Json::parse(text); }

// One properties record serves every case, with values of every kind.
const Json& properties() {
  // Built once on first use and shared read-only; initialisation of a local static is thread-safe,
  // and tests that need other values change a copy. Some values are chosen for an edge: near_max
  // 2.0004 lies just over 2 and near_target -12.9996 just over -13, yet both display as the round
  // number, and half 24.5 lies equally far from 24 and 25.
  static const Json p = J(R"({
    "container": "mov,mp4,m4a,3gp,3g2,mj2",
    "video": {"codec": " H264", "width": 1920, "fps": 23.98, "bit_depth": 8, "color_primaries": null,
              "interlaced": true, "rate_text": "25", "rate_float": 25.0, "zero": 0, "empty": "",
              "near_max": 2.0004, "near_target": -12.9996, "half": 24.5},
    "audio": {"sample_rate": 44100, "channels": 2},
    "audio_tracks": [{"codec": "aac", "sample_rate": 48000}, {"codec": "pcm_s24le", "sample_rate": 44100},
                     {"codec": "aac", "sample_rate": null}],
    "subtitle_tracks": [],
    "events": [{"duration": 1.5}, {"duration": 4.0}],
    "loudness": {"integrated_lufs": -16.4, "true_peak_dbtp": -0.3},
    "unmeasured": {"lufs": null, "peak": -3.0, "tracks": [{"lufs": null}, {"lufs": null}],
                   "inner": {"x": null, "reason": "the inner reading failed"},
                   "reason": "FFmpeg could not decode the audio: Decoder (codec none) not found"},
    "blank_reason": {"x": null, "reason": ""}
  })");
  return p;
}

struct Case {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits and
  // underscores, which is what GoogleTest accepts.
  const char* name;
  // JSON text, parsed only when the test runs. A row leaves out the keys whose default it wants:
  // without "severity" a check is hard, without "label" the field path is shown.
  const char* check;
  // PASS, or for a failed comparison the status the severity leads to: hard gives FAIL, warn or
  // recommended WARN, info or preferred INFO. On a missing value a non-empty "on_missing" decides
  // instead: "skip" gives PASS, and an unknown word such as "ignore" gives FAIL even under
  // severity warn. An unknown rule is FAIL whatever the severity once the value is present.
  const char* status;
  // The label that goes with the severity, kept even if the status departs from it:
  // "on_missing":"Warn" on a hard check reads WARN with HARD. Letter case is ignored but spaces
  // are not, so " warn" falls back to HARD just as the unknown "meh" does.
  const char* severity;
  // Two parts are optional: the delta in round brackets and a note in square ones. For -16.4
  // against -14 ± 1 the distance is 2.4, of which 1.4 lies outside the tolerance, and since -16.4
  // is below the target the text ends in "too low".
  const char* message;
  // For a single value it is worked out only on a numeric miss. For one_of it is the distance to
  // the nearest numeric entry: 44100 is 3900 from 48000 and 51900 from 96000, so 48000 is named;
  // 24.5 against 24 and 25 is a tie that the first entry wins. Text, booleans and lists without
  // numeric entries give no delta.
  const char* delta;  // nullptr: the result's delta is null
};

// The message carries label, status, required, actual, delta and note, so
// matching it whole pins every text the reports show.
const Case kCases[] = {
    // Comparators, with the texts the reports are known by.
    {"exact_numeric_miss", R"({"field":"video.width","label":"Width","rule":"exact","value":3840,"unit":"px"})", "FAIL",
     "HARD", "Width: FAIL \u2014 required must be 3840 px, measured 1920 px (1920 px under)", "1920 px under"},
    {"exact_numeric_over", R"({"field":"video.width","label":"Width","rule":"exact","value":1280})", "FAIL", "HARD",
     "Width: FAIL \u2014 required must be 1280, measured 1920 (640 over)", "640 over"},
    {"exact_text_trimmed_case_folded", R"({"field":"video.codec","label":"Codec","rule":"exact","value":"h264"})",
     "PASS", "HARD", "Codec: PASS \u2014 required must be h264, measured  H264", nullptr},
    {"exact_text_miss_has_no_delta", R"({"field":"video.codec","label":"Codec","rule":"exact","value":"prores"})",
     "FAIL", "HARD", "Codec: FAIL \u2014 required must be prores, measured  H264", nullptr},
    {"exact_text_25_equals_integer_25", R"({"field":"video.rate_text","label":"R","rule":"exact","value":25})", "PASS",
     "HARD", "R: PASS \u2014 required must be 25, measured 25", nullptr},
    {"exact_float_25_differs_from_text_25", R"({"field":"video.rate_float","label":"R","rule":"exact","value":"25"})",
     "FAIL", "HARD", "R: FAIL \u2014 required must be 25, measured 25", nullptr},
    {"exact_within_match_tol",
     R"({"field":"video.fps","label":"Frame rate","rule":"exact","value":24,"match_tol":0.05,"unit":"fps"})", "PASS",
     "HARD", "Frame rate: PASS \u2014 required must be 24 fps, measured 23.98 fps", nullptr},
    {"exact_beyond_match_tol",
     R"({"field":"video.fps","label":"Frame rate","rule":"exact","value":24,"match_tol":0.01})", "FAIL", "HARD",
     "Frame rate: FAIL \u2014 required must be 24, measured 23.98 (0.02 under)", "0.02 under"},
    {"one_of_nearest_entry",
     R"({"field":"audio.sample_rate","label":"Audio sample rate","rule":"one_of","values":[48000,96000],"unit":"Hz"})",
     "FAIL", "HARD",
     "Audio sample rate: FAIL \u2014 required must be one of 48000 Hz, 96000 Hz, measured 44100 Hz (3900 Hz from "
     "nearest (48000 Hz))",
     "3900 Hz from nearest (48000 Hz)"},
    {"one_of_frame_rate_with_slack",
     R"({"field":"video.fps","label":"Frame rate","rule":"one_of","values":[23.98,24,25,29.97,30,50,59.94,60],
         "match_tol":0.05,"unit":"fps"})",
     "PASS", "HARD",
     "Frame rate: PASS \u2014 required must be one of 23.98 fps, 24 fps, 25 fps, 29.97 fps, 30 fps, 50 fps, 59.94 "
     "fps, 60 fps, measured 23.98 fps",
     nullptr},
    {"one_of_tie_goes_to_first_entry", R"({"field":"video.half","label":"F","rule":"one_of","values":[24,25]})", "FAIL",
     "HARD", "F: FAIL \u2014 required must be one of 24, 25, measured 24.5 (0.5 from nearest (24))",
     "0.5 from nearest (24)"},
    {"one_of_ignores_text_entries_for_nearest",
     R"({"field":"video.width","label":"W","rule":"one_of","values":["1920x",3840,"x"]})", "FAIL", "HARD",
     "W: FAIL \u2014 required must be one of 1920x, 3840, x, measured 1920 (1920 from nearest (3840))",
     "1920 from nearest (3840)"},
    {"one_of_text_entries_only_no_delta", R"({"field":"video.width","label":"W","rule":"one_of","values":["a","b"]})",
     "FAIL", "HARD", "W: FAIL \u2014 required must be one of a, b, measured 1920", nullptr},
    {"one_of_mixed_kinds_text_matches_integer",
     R"({"field":"video.rate_text","label":"R","rule":"one_of","values":[24,25]})", "PASS", "HARD",
     "R: PASS \u2014 required must be one of 24, 25, measured 25", nullptr},
    {"one_of_empty_list_always_fails", R"({"field":"video.width","label":"W","rule":"one_of","values":[]})", "FAIL",
     "HARD", "W: FAIL \u2014 required must be one of , measured 1920", nullptr},
    {"tolerance_too_low",
     R"({"field":"loudness.integrated_lufs","label":"Integrated loudness","rule":"tolerance","target":-14,
         "tolerance":1,"unit":"LUFS","severity":"warn"})",
     "WARN", "RECOMMENDED",
     "Integrated loudness: WARN \u2014 required must be -14 LUFS \u00b1 1, measured -16.4 LUFS (2.4 LUFS from target, "
     "1.4 LUFS outside tolerance \u2014 too low)",
     "2.4 LUFS from target, 1.4 LUFS outside tolerance \u2014 too low"},
    {"tolerance_zero_amount_just_outside",
     R"({"field":"video.near_target","label":"I","rule":"tolerance","target":-14,"tolerance":1,"unit":"LUFS"})", "FAIL",
     "HARD",
     "I: FAIL \u2014 required must be -14 LUFS \u00b1 1, measured -13 LUFS (1 LUFS from target, 0 LUFS outside "
     "tolerance \u2014 too high)",
     "1 LUFS from target, 0 LUFS outside tolerance \u2014 too high"},
    {"tolerance_inclusive",
     R"({"field":"loudness.integrated_lufs","label":"I","rule":"tolerance","target":-16,"tolerance":0.4})", "PASS",
     "HARD", "I: PASS \u2014 required must be -16 \u00b1 0.4, measured -16.4", nullptr},
    {"tolerance_boolean_value_fails_without_delta",
     R"({"field":"video.interlaced","label":"I","rule":"tolerance","target":-23,"tolerance":1,"unit":"LUFS"})", "FAIL",
     "HARD", "I: FAIL \u2014 required must be -23 LUFS \u00b1 1, measured True LUFS", nullptr},
    {"range_above_maximum",
     R"({"field":"loudness.true_peak_dbtp","label":"True peak","rule":"range","max":-1,"unit":"dBTP"})", "FAIL", "HARD",
     "True peak: FAIL \u2014 required must be \u2264 -1 dBTP, measured -0.3 dBTP (0.7 dBTP above maximum)",
     "0.7 dBTP above maximum"},
    {"range_below_minimum",
     R"({"field":"video.bit_depth","label":"Bit depth","rule":"range","min":10,"unit":"bit","severity":"recommended"})",
     "WARN", "RECOMMENDED",
     "Bit depth: WARN \u2014 required must be \u2265 10 bit, measured 8 bit (2 bit below minimum)",
     "2 bit below minimum"},
    {"range_between_inclusive", R"({"field":"video.width","label":"W","rule":"range","min":1920,"max":3840.5})", "PASS",
     "HARD", "W: PASS \u2014 required must be between 1920 and 3840.5, measured 1920", nullptr},
    {"range_zero_amount_just_outside", R"({"field":"video.near_max","label":"D","rule":"range","max":2,"unit":"s"})",
     "FAIL", "HARD", "D: FAIL \u2014 required must be \u2264 2 s, measured 2 s (0 s above maximum)",
     "0 s above maximum"},
    {"range_zero_is_a_value", R"({"field":"video.zero","label":"Z","rule":"range","min":10})", "FAIL", "HARD",
     "Z: FAIL \u2014 required must be \u2265 10, measured 0 (10 below minimum)", "10 below minimum"},
    {"range_boolean_fails_without_delta", R"({"field":"video.interlaced","label":"B","rule":"range","min":0})", "FAIL",
     "HARD", "B: FAIL \u2014 required must be \u2265 0, measured True", nullptr},
    {"range_without_bounds_passes_numbers", R"({"field":"video.width","label":"W","rule":"range","min":null})", "PASS",
     "HARD", "W: PASS \u2014 required must be \u2264 not set, measured 1920", nullptr},
    {"range_without_bounds_fails_text", R"({"field":"video.codec","label":"C","rule":"range","unit":"px"})", "FAIL",
     "HARD", "C: FAIL \u2014 required must be \u2264 not set, measured  H264 px", nullptr},
    {"range_text_bound_with_text_value_is_no_defect", R"({"field":"video.codec","label":"C","rule":"range","min":"a"})",
     "FAIL", "HARD", "C: FAIL \u2014 required must be \u2265 a, measured  H264", nullptr},

    // Severities: lower-cased, never trimmed.
    {"severity_upper_case", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":"RECOMMENDED"})",
     "WARN", "RECOMMENDED", "W: WARN \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_mixed_case", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":"Recommended"})",
     "WARN", "RECOMMENDED", "W: WARN \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_with_space_counts_as_hard",
     R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":" warn"})", "FAIL", "HARD",
     "W: FAIL \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_hard", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":"HARD"})", "FAIL",
     "HARD", "W: FAIL \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_empty_is_hard", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":""})", "FAIL",
     "HARD", "W: FAIL \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_null_is_hard", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":null})", "FAIL",
     "HARD", "W: FAIL \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_unknown_is_hard", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":"meh"})",
     "FAIL", "HARD", "W: FAIL \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_info", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":"info"})", "INFO",
     "INFO", "W: INFO \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_preferred", R"({"field":"video.width","label":"W","rule":"exact","value":1,"severity":"Preferred"})",
     "INFO", "PREFERRED", "W: INFO \u2014 required must be 1, measured 1920 (1919 over)", "1919 over"},
    {"severity_label_shown_on_pass",
     R"({"field":"video.width","label":"W","rule":"exact","value":1920,"severity":"warn"})", "PASS", "RECOMMENDED",
     "W: PASS \u2014 required must be 1920, measured 1920", nullptr},

    // The missing-value path.
    {"missing_takes_severity_status",
     R"({"field":"video.color_primaries","label":"Colour primaries","rule":"exact","value":"bt709","severity":"warn"})",
     "WARN", "RECOMMENDED",
     "Colour primaries: WARN \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"missing_skipped",
     R"({"field":"qc.freeze_segment_count","label":"Freeze frames","rule":"range","max":0,"on_missing":"skip"})",
     "PASS", "HARD", "Freeze frames: PASS \u2014 required optional, measured not present [not present; skipped]",
     nullptr},
    {"missing_skip_any_case", R"({"field":"qc.x","label":"Q","rule":"range","on_missing":"SKIP","severity":"info"})",
     "PASS", "INFO", "Q: PASS \u2014 required optional, measured not present [not present; skipped]", nullptr},
    {"missing_unknown_token_fails_even_when_warn",
     R"({"field":"qc.x","label":"Q","rule":"range","on_missing":"ignore","severity":"warn"})", "FAIL", "RECOMMENDED",
     "Q: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"missing_token_overrides_severity",
     R"({"field":"qc.x","label":"Q","rule":"range","on_missing":"Warn","severity":"hard"})", "WARN", "HARD",
     "Q: WARN \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"missing_info_token", R"({"field":"qc.x","label":"Q","rule":"range","on_missing":"info"})", "INFO", "HARD",
     "Q: INFO \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"missing_fail_token", R"({"field":"qc.x","label":"Q","rule":"range","on_missing":"fail","severity":"info"})",
     "FAIL", "INFO", "Q: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"missing_empty_token_uses_severity",
     R"({"field":"qc.x","label":"Q","rule":"range","on_missing":"","severity":"preferred"})", "INFO", "PREFERRED",
     "Q: INFO \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"missing_under_unknown_rule", R"({"field":"qc.x","label":"Q","rule":"Exact","severity":"warn"})", "WARN",
     "RECOMMENDED", "Q: WARN \u2014 required value expected, measured not set [value missing from file]", nullptr},
    // A record that could not be measured says why its values are missing.
    {"missing_says_the_reason_of_its_record", R"({"field":"unmeasured.lufs","label":"L","rule":"range","max":-1})",
     "FAIL", "HARD",
     "L: FAIL \u2014 required value expected, measured not set [FFmpeg could not decode the audio: Decoder (codec "
     "none) not found]",
     nullptr},
    {"missing_in_every_entry_says_the_reason",
     R"({"field":"unmeasured.tracks.*.lufs","label":"L","rule":"range","max":-1,"severity":"warn"})", "WARN",
     "RECOMMENDED",
     "L: WARN \u2014 required value expected, measured not set [FFmpeg could not decode the audio: Decoder (codec "
     "none) not found]",
     nullptr},
    {"missing_says_the_nearest_reason", R"({"field":"unmeasured.inner.x","label":"X","rule":"exact","value":1})",
     "FAIL", "HARD", "X: FAIL \u2014 required value expected, measured not set [the inner reading failed]", nullptr},
    {"missing_beside_an_empty_reason", R"({"field":"blank_reason.x","label":"X","rule":"exact","value":1})", "FAIL",
     "HARD", "X: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"present_beside_a_reason", R"({"field":"unmeasured.peak","label":"P","rule":"range","max":-1})", "PASS", "HARD",
     "P: PASS \u2014 required must be \u2264 -1, measured -3", nullptr},
    // List entries by number, 0-based, and every entry with "*".
    {"path_into_list_by_number", R"({"field":"audio_tracks.1.codec","label":"A","rule":"exact","value":"pcm_s24le"})",
     "PASS", "HARD", "A: PASS \u2014 required must be pcm_s24le, measured pcm_s24le", nullptr},
    {"every_entry_named_with_its_value",
     R"({"field":"audio_tracks.*.codec","label":"Codecs","rule":"one_of","values":["aac","pcm_s24le"]})", "PASS",
     "HARD",
     "Codecs: PASS \u2014 required must be one of aac, pcm_s24le, measured track 1: aac, track 2: pcm_s24le, track 3: "
     "aac",
     nullptr},
    {"every_entry_failing_ones_named",
     R"({"field":"audio_tracks.*.sample_rate","label":"Rates","rule":"range","min":48000,"unit":"Hz"})", "FAIL", "HARD",
     "Rates: FAIL \u2014 required must be \u2265 48000 Hz, measured track 1: 48000 Hz, track 2: 44100 Hz, track 3: "
     "not set (track 2: 44100 Hz, 3900 Hz below minimum; track 3: not set)",
     "track 2: 44100 Hz, 3900 Hz below minimum; track 3: not set"},
    {"every_entry_of_another_list",
     R"({"field":"events.*.duration","label":"D","rule":"range","max":2,"severity":"warn"})", "WARN", "RECOMMENDED",
     "D: WARN \u2014 required must be \u2264 2, measured entry 1: 1.5, entry 2: 4 (entry 2: 4, 2 above maximum)",
     "entry 2: 4, 2 above maximum"},
    {"every_entry_of_an_empty_list_is_missing",
     R"({"field":"subtitle_tracks.*.codec","label":"S","rule":"exact","value":"srt","on_missing":"skip"})", "PASS",
     "HARD", "S: PASS \u2014 required optional, measured not present [not present; skipped]", nullptr},
    {"every_entry_where_none_has_a_value",
     R"({"field":"audio_tracks.*.bit_depth","label":"B","rule":"exact","value":24})", "FAIL", "HARD",
     "B: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"every_entry_under_unknown_rule", R"({"field":"events.*.duration","label":"D","rule":"max"})", "FAIL", "HARD",
     "D: FAIL \u2014 required unknown rule 'max', measured entry 1: 1.5, entry 2: 4 [spec error]", nullptr},
    {"list_number_out_of_range", R"({"field":"audio_tracks.3.codec","label":"A","rule":"exact","value":"aac"})", "FAIL",
     "HARD", "A: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"path_through_text_is_missing", R"({"field":"container.x","label":"A","rule":"exact","value":"aac"})", "FAIL",
     "HARD", "A: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"path_through_number_is_missing", R"({"field":"video.width.x","label":"A","rule":"exact","value":1})", "FAIL",
     "HARD", "A: FAIL \u2014 required value expected, measured not set [value missing from file]", nullptr},
    {"empty_text_is_present", R"({"field":"video.empty","label":"E","rule":"exact","value":"x"})", "FAIL", "HARD",
     "E: FAIL \u2014 required must be x, measured ", nullptr},

    // Unknown rules: a result, not an error, and hard whatever the severity.
    {"unknown_rule_letter_case", R"({"field":"video.width","label":"W","rule":"Exact","value":1920,"severity":"warn"})",
     "FAIL", "RECOMMENDED", "W: FAIL \u2014 required unknown rule 'Exact', measured 1920 [spec error]", nullptr},
    {"unknown_rule_absent", R"({"field":"video.width","label":"W","unit":"px"})", "FAIL", "HARD",
     "W: FAIL \u2014 required unknown rule 'not set', measured 1920 px [spec error]", nullptr},

    // Labels.
    {"label_defaults_to_field", R"({"field":"video.width","rule":"exact","value":1920})", "PASS", "HARD",
     "video.width: PASS \u2014 required must be 1920, measured 1920", nullptr},
    {"null_label_defaults_to_field", R"({"field":"video.width","label":null,"rule":"exact","value":1920})", "PASS",
     "HARD", "video.width: PASS \u2014 required must be 1920, measured 1920", nullptr},
    {"unread_keys_change_nothing",
     R"({"field":"video.width","label":"W","rule":"exact","value":1920,"min":"x","target":[],"note":"hi"})", "PASS",
     "HARD", "W: PASS \u2014 required must be 1920, measured 1920", nullptr},
};

// Holds no state; it exists so that each row runs and is reported as a test of its own.
class EngineCase : public ::testing::TestWithParam<Case> {};

// Comparison works on the full value and only the texts are rounded. So 2.0004 against a maximum
// of 2 fails although the message says "measured 2 s" and "0 s above maximum", while 1920 against
// a minimum of 1920 passes because bounds are inclusive. Rounding before comparing would turn the
// first of these into a pass.
TEST_P(EngineCase, Evaluates) {
  const Case& c = GetParam();
  const Json check = J(c.check);
  // Compared at the end, so that an evaluation which fills in defaults or rewrites the caller's
  // check shows up.
  const Json before = check;
  const Json r = evaluate_check(check, properties());
  EXPECT_EQ(r["status"], c.status);
  EXPECT_EQ(r["severity"], c.severity);
  EXPECT_EQ(r["message"], c.message);
  EXPECT_EQ(r["delta"], c.delta ? Json(c.delta) : Json());
  EXPECT_EQ(check, before);
}

// Without this generator the tests would be named by index, and adding a row in the middle would
// rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, EngineCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EvaluateCheck, ResultHasThirteenKeysInOrderWithFixOnlyWhenNotPassing) {
  // Tail shared by the checks below: each of their texts stops after a comma, and this tail plus a
  // closing brace completes the object.
  const char* fix_explain = R"("fix":"Re-export at 3840x2160","explain":"UHD delivery")";
  const std::string failing = std::string(R"({"field":"video.width","label":"Width","rule":"exact","value":3840,)") +
                              fix_explain + "}";
  const Json r = evaluate_check(J(failing.c_str()), properties());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Collected by iterating, so both the set of keys and their order are fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "field", "status", "severity", "required", "actual", "delta",
                                            "explanation", "fix", "message", "expected", "bounds", "track"}));
  EXPECT_EQ(r["required"], "must be 3840");
  EXPECT_EQ(r["actual"], "1920");
  EXPECT_EQ(r["explanation"], "UHD delivery");
  EXPECT_EQ(r["fix"], "Re-export at 3840x2160");

  // A failing status alone does not bring the fix. The unknown rule is a FAIL, but the fault lies
  // in the spec, so it carries neither fix nor explanation; a value reported missing under "info"
  // carries both, and a skipped one neither.
  struct {
    const char* check;
    bool carries_fix;
  } const paths[] = {
      {R"({"field":"video.width","rule":"exact","value":1920,)", false},       // passed
      {R"({"field":"video.width","rule":"Exact","value":1920,)", false},       // spec error
      {R"({"field":"qc.x","rule":"exact","value":1,"on_missing":"skip",)", false},
      {R"({"field":"qc.x","rule":"exact","value":1,"on_missing":"info",)", true},
      {R"({"field":"video.width","rule":"range","max":1,"severity":"info",)", true},
  };
  for (const auto& p : paths) {
    const Json res = evaluate_check(J((std::string(p.check) + fix_explain + "}").c_str()), properties());
    EXPECT_EQ(res["fix"].is_string(), p.carries_fix) << p.check;
    EXPECT_EQ(res["explanation"].is_string(), p.carries_fix) << p.check;
  }
}

// `expected` says what the check wants on every path, also where
// `required` only says that a value is expected.
TEST(EvaluateCheck, ExpectedNamesTheRequirementOnEveryPath) {
  // The rows differ in the path they take. On a compared value both texts agree, as with "must be
  // 3840 px"; on a missing one `required` falls back to "value expected" or "optional" while
  // `expected` still states the rule. An unknown rule is named in `expected` whether or not the
  // value exists.
  const struct {
    const char* check;
    const char* required;
    const char* expected;
  } cases[] = {
      {R"({"field":"video.color_primaries","rule":"exact","value":"bt709","on_missing":"warn"})", "value expected",
       "must be bt709"},
      {R"({"field":"qc.x","rule":"range","max":0,"unit":"s","on_missing":"skip"})", "optional", "must be ≤ 0 s"},
      {R"({"field":"qc.x","rule":"one_of","values":[48000, 96000],"unit":"Hz"})", "value expected",
       "must be one of 48000 Hz, 96000 Hz"},
      {R"({"field":"qc.x","rule":"tolerance","target":-23,"tolerance":1,"unit":"LUFS"})", "value expected",
       "must be -23 LUFS ± 1"},
      {R"({"field":"video.width","rule":"exact","value":3840,"unit":"px"})", "must be 3840 px", "must be 3840 px"},
      {R"({"field":"video.width","rule":"exact","value":1920})", "must be 1920", "must be 1920"},
      {R"({"field":"video.width","rule":"Exact","value":1920})", "unknown rule 'Exact'", "unknown rule 'Exact'"},
      // Missing operands are no defect on the missing-value path; nothing more can be said.
      {R"({"field":"qc.x","rule":"exact"})", "value expected", "value expected"},
      {R"({"field":"qc.x","rule":"one_of","values":"48000"})", "value expected", "value expected"},
      {R"({"field":"qc.x","rule":"nope"})", "value expected", "unknown rule 'nope'"},
  };
  for (const auto& c : cases) {
    const Json r = evaluate_check(J(c.check), properties());
    EXPECT_EQ(r["required"], c.required) << c.check;
    EXPECT_EQ(r["expected"], c.expected) << c.check;
  }
}

TEST(EvaluateCheck, VideoPathsOfAnAudioOnlyFileAreMissing) {
  // A null in the middle of a path must read like an absent object: the lookup stops there, and
  // the check takes the missing-value path instead of raising an error.
  const Json audio_only = J(R"({"video": null, "audio": {"codec": "pcm_s24le"}})");
  const Json r = evaluate_check(J(R"({"field":"video.codec","rule":"exact","value":"h264"})"), audio_only);
  EXPECT_EQ(r["actual"], "not set");
  EXPECT_EQ(r["required"], "value expected");
}

// format_value gives numbers at most three decimals without trailing zeros and puts a non-empty
// unit after the value. The exact binary value is rounded: 0.0625 is a true tie and goes to the
// even digit, 0.062, and 0.1875 goes to 0.188 for the same reason. Null reads "not set" and takes
// no unit, and -0.0004 keeps its sign as "-0".
TEST(Display, FormatsEveryKind) {
  struct {
    Json value;
    const char* unit;
    const char* text;
  } const cases[] = {
      {Json(), "px", "not set"},
      {Json(2.0), "", "2"},
      {Json(2.5), "", "2.5"},
      {Json(23.976023), "fps", "23.976 fps"},
      {Json(0.0004), "", "0"},
      {Json(-0.0004), "", "-0"},
      {Json(1e20), "", "100000000000000000000"},
      {Json(0.0625), "", "0.062"},  // an exact tie: to even
      {Json(0.1875), "", "0.188"},
      {Json(std::numeric_limits<double>::infinity()), "", "inf"},
      {Json(-std::numeric_limits<double>::infinity()), "", "-inf"},
      {Json(std::nan("")), "", "nan"},
      {Json(1920), "px", "1920 px"},
      {Json(-14), "", "-14"},
      {Json(18446744073709551615ULL), "", "18446744073709551615"},
      {Json(true), "", "True"},
      {Json(false), "bit", "False bit"},
      {Json("h264"), "px", "h264 px"},
      {Json(""), "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.value, c.unit), c.text) << c.value.dump();
}

// Two texts match after trimming and case folding, which reach beyond ASCII: a no-break space is
// trimmed and the Kelvin sign folds to k. A text against a number matches only the number's own
// plain text, so 25.0 matches "25.0" but not "25", and the integer 48000 matches "48000".
TEST(Equality, ComparesAcrossKinds) {
  struct {
    Json actual;
    Json expected;
    // Applies between two numbers only: 29.97 and 30 differ by 0.03, which 0.05 allows and 0 does
    // not, yet "26" against 25 stays unequal even with a tolerance of 5.
    double tol;
    // A boolean equals its text, "TRUE" for true, but not the numbers 1 or 0. Null as the wanted
    // value matches neither "x" nor the text "null".
    bool equal;
  } const cases[] = {
      {Json(" H264 "), Json("h264"), 0, true},
      {Json(true), Json("true"), 0, true},
      {Json("TRUE"), Json(true), 0, true},
      {Json(48000), Json("48000"), 0, true},
      {Json(25.0), Json("25"), 0, false},
      {Json(25.0), Json("25.0"), 0, true},
      {Json(1e16), Json("1e+16"), 0, true},
      {Json(25), Json(25.0), 0, true},
      {Json(true), Json(1), 0, false},
      {Json(1), Json(true), 0, false},
      {Json(false), Json(0), 0, false},
      {Json(29.97), Json(30), 0.05, true},
      {Json(29.97), Json(30), 0.0, false},
      {Json("25"), Json(25), 5.0, true},  // text and number: only the plain texts count
      {Json("26"), Json(25), 5.0, false},
      {Json("ST\u00c9R\u00c9O"), Json("st\u00e9r\u00e9o"), 0, true},
      {Json("\u00a0stereo\u2003"), Json("stereo"), 0, true},
      {Json("s\u212aip"), Json("skip"), 0, true},  // Kelvin sign
      {Json("x"), Json(), 0, false},
      {Json("null"), Json(), 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(values_match(c.actual, c.expected, c.tol), c.equal) << c.actual.dump() << " vs " << c.expected.dump();
}

TEST(PathLookup, StepsIntoObjectsByKeyAndListsByNumber) {
  // Holds awkward shapes on purpose: an object with the key "1", a list with a null entry and a
  // key named "*". They show that a part of a path is read by what it is applied to, not by how it
  // looks.
  const Json record = J(R"({"a": {"b": {"c": 0}, "1": "key one"}, "l": [10, 11, {"x": [5]}, null],
                            "n": null, "*": {"x": 7}})");
  const struct {
    // A part applied to a list must be a plain 0-based index: signs and leading zeros are refused,
    // and a number too large for any index finds nothing instead of wrapping round to a valid one.
    // An empty path or an empty part, as in "a..b", finds nothing either.
    const char* path;
    const char* found;  // nullptr: no value
  } cases[] = {
      {"a.b.c", "0"},
      {"a.1", "\"key one\""},  // a numeric part reads an object's key
      {"l.0", "10"},
      {"l.1", "11"},
      {"l.2.x.0", "5"},
      {"l.3", nullptr},   // null entry
      {"l.4", nullptr},   // past the end
      {"l.-1", nullptr},  // no sign
      {"l.01", nullptr},  // no leading zero
      {"l.+1", nullptr},
      {"l.1.x", nullptr},
      {"l.99999999999999999999", nullptr},
      {"l", "[10, 11, {\"x\": [5]}, null]"},
      {"n", nullptr},
      {"a.x", nullptr},
      {"a..b", nullptr},
      {"", nullptr},
      {"*.x", "7"},  // "*" as a key, outside a check over every entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Null and absent come back alike as nullptr, so callers have one test for "no value"; "l.3"
    // names an entry that exists but is null.
    const Json* v = value_at(record, c.path);
    EXPECT_EQ(v ? dump_json(*v) : "(none)", c.found ? c.found : "(none)");
  }
  // Compares addresses: the result points into the record and is no copy, so it is valid only as
  // long as the record is alive and unchanged.
  EXPECT_EQ(value_at(record, "a.b"), &record["a"]["b"]);
}

TEST(RunSpec, AChecksPathReachesIntoAProgrammeGroup) {
  const Json properties = J(R"({"loudness": {"integrated_lufs": -23.0, "reason": null, "programmes": [
      {"name": "tracks 1-6 as 5.1", "integrated_lufs": -23.0},
      {"name": "tracks 7-8 as stereo", "integrated_lufs": -18.5}]}})");
  // Indices in a path count from 0, so "programmes.1" is the second group. Its -18.5 exceeds the
  // maximum of -20 and fails, while group 0 at -23 passes. Index 2 is past the end of the two
  // entries, and "on_missing":"warn" turns that missing value into WARN on a check that is hard by
  // default.
  const Json spec = J(R"({"name": "Groups", "checks": [
      {"field": "loudness.programmes.1.integrated_lufs", "label": "Stereo", "rule": "range", "max": -20},
      {"field": "loudness.programmes.0.integrated_lufs", "label": "Surround", "rule": "range", "max": -20},
      {"field": "loudness.programmes.2.integrated_lufs", "label": "Third", "rule": "range", "max": -20,
       "on_missing": "warn"}]})");
  const Json report = run_spec(spec, properties);
  const Json& results = report.at("results");
  EXPECT_EQ(results[0].at("status"), "FAIL") << dump_json(results[0]);
  EXPECT_EQ(results[1].at("status"), "PASS");
  EXPECT_EQ(results[2].at("status"), "WARN");  // no such group: a missing value, never a crash
}

TEST(PathLookup, EveryEntryOfAList) {
  const Json record = J(R"({"audio_tracks": [{"r": 1}, {"r": null}, {}], "m": [[1, 2], [3]], "e": [], "o": {}})");
  // Flattens the entries to one line, with "-" where an entry has no value; the value is a pointer
  // that may be null, so it is tested before it is read.
  const auto names = [&](const char* path) {
    std::string out;
    for (const auto& e : get_each(record, path)) out += e.name + "=" + (e.value ? dump_json(*e.value) : "-") + " ";
    return out;
  };
  // The names count from 1 although path indices count from 0, so index 0 is "track 1". Entries
  // without the value are still listed; this is how a check can say "track 3: not set" instead of
  // silently leaving that track out.
  EXPECT_EQ(names("audio_tracks.*.r"), "track 1=1 track 2=- track 3=- ");
  EXPECT_EQ(names("audio_tracks.*"), "track 1={\"r\": 1} track 2={\"r\": null} track 3={} ");
  // Stars nest: the outer list gives the first number and the inner list the second, so the 3 in
  // [[1, 2], [3]] is "entry 2, entry 1". A plain index after a star picks the same place in each
  // inner list, which gives 1 and 3 for index 0.
  EXPECT_EQ(names("m.*.*"), "entry 1, entry 1=1 entry 1, entry 2=2 entry 2, entry 1=3 ");
  EXPECT_EQ(names("m.*.0"), "entry 1=1 entry 2=3 ");
  // Nothing to walk over, be it an empty list, an object or an absent key, gives no entries at
  // all. A check over an empty list therefore counts as a missing value, as the subtitle row in
  // the table above shows.
  EXPECT_EQ(names("e.*.r"), "");
  EXPECT_EQ(names("o.*"), "");
  EXPECT_EQ(names("x.*"), "");
  // Only a part that is exactly "*" asks for every entry; a star inside a longer part does not.
  EXPECT_TRUE(has_each("a.*.b"));
  EXPECT_FALSE(has_each("a.*b"));
}

// One check that is faulty in itself, with the complete text of the error it must raise.
struct Defect {
  const char* name;
  const char* check;
  const char* error;
};

// The text starts with the check's position, counted from 1, followed by its label, or by its
// field if there is no label; with neither to show, the position stands alone. Required keys are
// asked for before the value's kind matters: a tolerance rule without "target" is a defect even on
// the text value of video.codec. The kind of an operand is judged only where it is read, and the
// error names the kind found, quoting a text that stands where a number was wanted.
const Defect kDefects[] = {
    {"not_an_object", R"(5)", "check 1: a check must be an object, not a number"},
    {"no_field", R"({"label":"W","rule":"exact","value":1})", "check 1 (\"W\"): \"field\" is missing"},
    {"field_not_text", R"({"field":5,"rule":"exact","value":1})", "check 1: \"field\" must be text, not a number"},
    {"field_null", R"({"field":null,"rule":"exact","value":1})", "check 1: \"field\" must be text, not null"},
    {"severity_not_text", R"({"field":"video.width","severity":1,"rule":"exact","value":1})",
     "check 1 (\"video.width\"): \"severity\" must be text, not a number"},
    {"on_missing_not_text_on_missing_path", R"({"field":"qc.x","on_missing":true,"rule":"exact","value":1})",
     "check 1 (\"qc.x\"): \"on_missing\" must be text, not a boolean"},
    {"exact_without_value", R"({"field":"video.width","label":"W","rule":"exact"})",
     "check 1 (\"W\"): rule \"exact\" needs \"value\""},
    {"one_of_without_values", R"({"field":"video.width","label":"W","rule":"one_of"})",
     "check 1 (\"W\"): rule \"one_of\" needs \"values\""},
    {"values_not_a_list", R"({"field":"video.codec","label":"W","rule":"one_of","values":"h264"})",
     "check 1 (\"W\"): \"values\" must be a list, not text"},
    {"tolerance_without_target", R"({"field":"video.codec","label":"T","rule":"tolerance","tolerance":1})",
     "check 1 (\"T\"): rule \"tolerance\" needs \"target\""},
    {"tolerance_without_tolerance", R"({"field":"video.codec","label":"T","rule":"tolerance","target":1})",
     "check 1 (\"T\"): rule \"tolerance\" needs \"tolerance\""},
    {"min_not_a_number", R"({"field":"video.width","label":"W","rule":"range","min":"10"})",
     "check 1 (\"W\"): \"min\" must be a number, not the text \"10\""},
    {"max_boolean", R"({"field":"video.width","label":"W","rule":"range","max":true})",
     "check 1 (\"W\"): \"max\" must be a number, not a boolean"},
    {"target_null", R"({"field":"video.width","label":"W","rule":"tolerance","target":null,"tolerance":1})",
     "check 1 (\"W\"): \"target\" must be a number, not null"},
    {"tolerance_text", R"({"field":"video.width","label":"W","rule":"tolerance","target":1,"tolerance":"1"})",
     "check 1 (\"W\"): \"tolerance\" must be a number, not the text \"1\""},
    {"match_tol_text", R"({"field":"video.width","label":"W","rule":"exact","value":1,"match_tol":"0.1"})",
     "check 1 (\"W\"): \"match_tol\" must be a number, not the text \"0.1\""},
    {"fix_when_not_a_list", R"({"field":"video.width","label":"W","rule":"exact","value":1,"fix_when":{}})",
     "check 1 (\"W\"): \"fix_when\" must be a list, not an object"},
    {"fix_when_entry_not_an_object", R"({"field":"video.width","label":"W","rule":"exact","value":1,"fix_when":[1]})",
     "check 1 (\"W\"): a condition must be an object, not a number"},
    {"not_applicable_without_values", R"({"field":"video.width","label":"W","rule":"exact","value":1,
      "not_applicable":{"field":"video.codec"}})",
     "check 1 (\"W\"): a condition needs a list of \"values\""},
    {"not_applicable_field_not_text", R"({"field":"video.width","label":"W","rule":"exact","value":1,
      "not_applicable":{"field":5,"values":[]}})",
     "check 1 (\"W\"): a condition needs a text \"field\""},
};

// The plain tests of the same name further down run as suite "EngineDefect", the table rows as
// "Table/EngineDefect"; a test filter has to name both.
class EngineDefect : public ::testing::TestWithParam<Defect> {};

TEST_P(EngineDefect, FailsTheWholeSpec) {
  // Goes through run_spec, not evaluate_check, because the position in the error text is that of a
  // check within a spec. With one check in the list it is 1 in each row.
  const Json spec = Json::object({{"name", "S"}, {"checks", Json::array({J(GetParam().check)})}});
  try {
    run_spec(spec, properties());
    // FAIL records the failure and returns without throwing, so it cannot land in the handler
    // below. An unrelated exception type is not caught there either and fails the test by itself.
    FAIL() << "no error";
  } catch (const SpecEvaluationError& e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineDefect, ::testing::ValuesIn(kDefects),
                         [](const auto& info) { return std::string(info.param.name); });

// A fix chosen by another fact of the file, and a check that does not apply
// to it: the first condition met gives the fix, on either failing path; an
// exemption reports INFO whatever the value, naming the codec in words.
TEST(EvaluateCheck, FixesAndExemptionsFollowTheRecord) {
  // In the shared record audio.channels is 2, so the first condition is not met; the codec " H264"
  // equals "h264" after trimming and folding, so the second gives the fix. The third would match
  // too, but the search has ended by then.
  const char* when = R"("fix_when": [{"field": "audio.channels", "values": [6], "fix": "surround fix"},
                                      {"field": "video.codec", "values": ["h264", "hevc"], "fix": "h264 fix"},
                                      {"field": "video.codec", "values": ["h264"], "fix": "never reached"}])";
  const struct {
    std::string check;
    // The passing row shows that conditions are not read there: its fix_when entry has neither
    // "field" nor "values", yet no error is raised. An exemption yields INFO even though the value
    // is missing with "on_missing":"warn", and names the codec trimmed and in capitals, " H264" as
    // "H264".
    const char* shown;  // status | required | actual | fix
  } cases[] = {
      {std::string(R"({"field": "video.width", "rule": "exact", "value": 3840, "fix": "plain", )") + when + "}",
       "FAIL | must be 3840 | 1920 | h264 fix"},
      {std::string(R"({"field": "video.missing", "rule": "exact", "value": 1, "fix": "plain", )") + when + "}",
       "FAIL | value expected | not set | h264 fix"},
      {R"({"field": "video.width", "rule": "exact", "value": 3840, "fix": "plain",
           "fix_when": [{"field": "audio.channels", "values": [6], "fix": "surround fix"}]})",
       "FAIL | must be 3840 | 1920 | plain"},
      {R"({"field": "video.width", "rule": "exact", "value": 1920, "fix": "plain", "fix_when": [{"fix": 1}]})",
       "PASS | must be 1920 | 1920 | null"},
      {R"({"field": "audio_tracks.*.sample_rate", "rule": "exact", "value": 48000, "fix": "plain",
           "fix_when": [{"field": "audio.sample_rate", "values": [44100], "fix": "resample"}]})",
       "FAIL | must be 48000 | track 1: 48000, track 2: 44100, track 3: not set | resample"},
      {R"({"field": "audio.bit_depth", "rule": "range", "min": 24, "unit": "bit", "on_missing": "warn",
           "not_applicable": {"field": "audio_tracks.0.codec", "values": ["aac", "eac3"]}})",
       "INFO | must be \u2265 24 bit | not applicable to AAC | null"},
      {R"({"field": "video.width", "rule": "exact", "value": 3840,
           "not_applicable": {"field": "audio_tracks.1.codec", "values": ["aac"]}})",
       "FAIL | must be 3840 | 1920 | null"},
      {R"({"field": "video.interlaced", "rule": "exact", "value": false,
           "not_applicable": {"field": "video.codec", "values": ["h264"]}})",
       "INFO | must be False | not applicable to H264 | null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    // In the row with audio_tracks.1 the codec is pcm_s24le, so the exemption for aac is not met
    // and the check is compared as if it had none.
    const Json r = evaluate_check(Json::parse(c.check), properties());
    const std::string fix = r["fix"].is_string() ? r["fix"].get<std::string>() : "null";
    EXPECT_EQ(r["status"].get<std::string>() + " | " + r["required"].get<std::string>() + " | " +
                  r["actual"].get<std::string>() + " | " + fix,
              c.shown);
  }
}

// True-or-false facts and sets of field orders read as words, on the
// comparison path and in `expected` alike; other booleans keep the display.
TEST(EvaluateCheck, RequirementsOfKnownFactsReadAsWords) {
  // A record of its own, because the shared one has no alpha flag, field order, colour range or
  // per-track silence.
  const Json record = J(R"({"video": {"has_alpha": true, "field_order": "bt", "color_range": "pc"},
                            "loudness": {"tracks": [{"silent": false}, {"silent": true}]},
                            "qc": {"audio_clipping_suspected": false}})");
  const struct {
    // Field orders are worded as a set: letter case, order and repeats do not matter, and "tt" and
    // "bt" both read as top first, so ["TT", "bt", "tt"] becomes "top field first". One entry that
    // is no interlaced order, such as "progressive", brings back the plain list.
    const char* check;
    // Required and actual are worded apart from each other: a wanted text "false" is no boolean,
    // so it stays "must be false", while the measured true still reads "alpha channel". On a
    // missing value only `expected` carries the words.
    const char* shown;  // required | actual | expected
  } cases[] = {
      {R"({"field": "video.has_alpha", "rule": "exact", "value": false})",
       "must not have an alpha channel | alpha channel | must not have an alpha channel"},
      {R"({"field": "video.field_order", "rule": "one_of", "values": ["tt", "bb", "tb", "bt"]})",
       "must be interlaced, top or bottom field first | bt | must be interlaced, top or bottom field first"},
      {R"({"field": "video.field_order", "rule": "one_of", "values": ["TT", "bt", "tt"]})",
       "must be interlaced, top field first | bt | must be interlaced, top field first"},
      {R"({"field": "video.field_order", "rule": "one_of", "values": ["tt", "progressive"]})",
       "must be one of tt, progressive | bt | must be one of tt, progressive"},
      {R"({"field": "video.color_range", "rule": "exact", "value": "tv"})",
       "must be limited (legal) range | pc | must be limited (legal) range"},
      {R"({"field": "qc.audio_clipping_suspected", "rule": "exact", "value": false})",
       "must not be clipped | no clipping found | must not be clipped"},
      {R"({"field": "loudness.tracks.*.silent", "rule": "exact", "value": false})",
       "must not be silent | track 1: not silent, track 2: silent | must not be silent"},
      {R"({"field": "video.mastering_display", "rule": "exact", "value": true, "on_missing": "warn"})",
       "value expected | not set | must carry mastering-display metadata"},
      {R"({"field": "video.has_alpha", "rule": "exact", "value": "false"})",
       "must be false | alpha channel | must be false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    const Json r = evaluate_check(J(c.check), record);
    EXPECT_EQ(r["required"].get<std::string>() + " | " + r["actual"].get<std::string>() + " | " +
                  r["expected"].get<std::string>(),
              c.shown);
  }
}

TEST(EngineDefect, OnlyOnThePathThatReadsTheKey) {
  // Each of these would be a defect elsewhere; here the engine never reads it.
  const char* fine[] = {
      R"({"field":"video.width","on_missing":5,"rule":"exact","value":1920})",
      R"({"field":"video.codec","rule":"tolerance","target":"x","tolerance":null})",
      R"({"field":"video.codec","rule":"exact","value":"x","match_tol":"y"})",
      R"({"field":"qc.x","rule":"exact"})",
      R"({"field":"video.width","rule":"nope"})",
  };
  for (const char* check : fine) EXPECT_NO_THROW(evaluate_check(J(check), properties())) << check;
}

TEST(EngineDefect, NamesTheCheckByPosition) {
  // The second check has an unknown rule, which is a result and not an error, so evaluation goes
  // on to the third. That one is defective in "min" and is reported as 3, counted from 1, although
  // its list index is 2.
  const Json spec = J(R"({"checks": [{"field":"video.width","rule":"exact","value":1920},
                                     {"field":"video.width","rule":"Exact"},
                                     {"field":"video.width","label":"Third","rule":"range","min":[]}]})");
  try {
    run_spec(spec, properties());
    FAIL() << "no error";
  } catch (const SpecEvaluationError& e) {
    EXPECT_STREQ(e.what(), "check 3 (\"Third\"): \"min\" must be a number, not a list");
  }
}

TEST(RunSpec, ReportKeysCountsAndVerdict) {
  // One check for each of four counts: a match, an unknown rule, an info miss and a warn miss.
  // "extra" is there to be left out of the report, and "id" is null to show that a key present
  // with null is carried over, not dropped.
  const Json spec = J(R"({
    "version": 3, "name": "Web 1080p", "checks": [
      {"field":"video.width","rule":"exact","value":1920},
      {"field":"video.width","rule":"Exact","value":1920},
      {"field":"video.width","rule":"exact","value":1,"severity":"info"},
      {"field":"video.width","rule":"exact","value":1,"severity":"warn"}],
    "source": {"organization": "EBU"}, "id": null, "description": "d", "extra": 1, "category": "WEB"})");
  const Json report = run_spec(spec, properties());
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"spec_name", "spec_description", "overall", "counts", "results", "id",
                                            "category", "source", "version"}));
  EXPECT_EQ(report["spec_name"], "Web 1080p");
  EXPECT_EQ(report["spec_description"], "d");
  EXPECT_EQ(report["overall"], "FAIL");  // the unknown rule
  EXPECT_EQ(dump_json(report["counts"]), R"({"PASS": 1, "FAIL": 1, "WARN": 1, "INFO": 1, "NOT_CHECKED": 0})");
  EXPECT_EQ(report["results"].size(), 4u);
  EXPECT_TRUE(report["id"].is_null());
  EXPECT_EQ(report["source"], spec["source"]);
  EXPECT_EQ(report["version"], 3);
}

TEST(RunSpec, Verdicts) {
  struct {
    const char* checks;
    // The worst status decides: a FAIL outweighs a WARN, a WARN outweighs a PASS, and INFO or a
    // skipped check leaves PASS standing. An empty list passes too.
    const char* overall;
    // Each result lands in exactly one count, so a row's counts add up to its number of checks.
    // The skipped check with status PASS goes to NOT_CHECKED and not to PASS.
    const char* counts;
  } const cases[] = {
      {"[]", "PASS", R"({"PASS": 0, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 0})"},
      // A skipped check is stored as a PASS but counts only as not checked.
      {R"([{"field":"video.width","rule":"exact","value":1,"severity":"info"},
           {"field":"qc.x","rule":"exact","value":1,"on_missing":"skip"}])",
       "PASS", R"({"PASS": 0, "FAIL": 0, "WARN": 0, "INFO": 1, "NOT_CHECKED": 1})"},
      {R"([{"field":"video.width","rule":"exact","value":1,"severity":"warn"},
           {"field":"video.width","rule":"exact","value":1,"severity":"preferred"}])",
       "WARN", R"({"PASS": 0, "FAIL": 0, "WARN": 1, "INFO": 1, "NOT_CHECKED": 0})"},
      // A value that is present is checked, whatever on_missing says.
      {R"([{"field":"video.width","rule":"exact","value":1920,"on_missing":"skip"},
           {"field":"video.width","rule":"exact","value":1,"on_missing":"skip","severity":"warn"}])",
       "WARN", R"({"PASS": 1, "FAIL": 0, "WARN": 1, "INFO": 0, "NOT_CHECKED": 0})"},
      // A missing value that is not skipped was looked for: it is no "not checked".
      {R"([{"field":"video.color_primaries","rule":"exact","value":"bt709","on_missing":"info"},
           {"field":"qc.x","rule":"exact","value":1,"on_missing":"SKIP","severity":"hard"}])",
       "PASS", R"({"PASS": 0, "FAIL": 0, "WARN": 0, "INFO": 1, "NOT_CHECKED": 1})"},
  };
  for (const auto& c : cases) {
    const Json report = run_spec(Json::object({{"checks", J(c.checks)}}), properties());
    EXPECT_EQ(report["overall"], c.overall) << c.checks;
    EXPECT_EQ(dump_json(report["counts"]), c.counts) << c.checks;
  }
  // A spec without any key is valid: the name falls back, the description is null, and the
  // optional id, category, source and version are left out, unlike the null id in the test above.
  const Json bare = run_spec(Json::object(), properties());
  EXPECT_EQ(dump_json(bare), R"({"spec_name": "Unnamed spec", "spec_description": null, "overall": "PASS", )"
                             R"("counts": {"PASS": 0, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 0}, "results": []})");
}

// The four signal QC rows of every catalogue spec, on a run without QC and
// on one with it: without it they are not checked, and never passes.
TEST(RunSpec, QcRowsOfARunWithoutQcAreNotChecked) {
  const Json spec = get_spec("web-prores-master-2026");
  // Stops here if the catalogue has no such spec, as the runs below would then tell nothing about
  // its rows.
  ASSERT_TRUE(spec.is_object());
  // A copy, since the shared record is const and other tests rely on it having no "qc".
  Json with_qc = properties();
  // Zero and false are values, so these checks compare and pass; only the absence of "qc" makes
  // them skip.
  with_qc["qc"] = J(R"({"freeze_segment_count": 0, "audio_clipping_suspected": false, "longest_black_s": 0.0,
                       "silence_segment_count": 0})");
  const Json without = run_spec(spec, properties());
  const Json checked = run_spec(spec, with_qc);
  std::vector<std::string> not_checked;
  for (const Json& r : without["results"])
    if (is_not_checked(r)) not_checked.push_back(r["label"].get<std::string>());
  EXPECT_EQ(not_checked, (std::vector<std::string>{"Freeze frames", "Audio clipping", "Longest black segment",
                                                   "Silence segments"}));
  for (const Json& r : without["results"])
    if (is_not_checked(r)) {
      EXPECT_EQ(r["status"], "PASS");  // stored as before, for old callers
      EXPECT_TRUE(r["message"].get<std::string>().ends_with("[not present; skipped]")) << r["message"];
    }
  EXPECT_EQ(without["counts"]["NOT_CHECKED"], 4);
  EXPECT_EQ(checked["counts"]["NOT_CHECKED"], 0);
  // The four rows move from NOT_CHECKED to PASS, so the PASS counts of the two runs differ by
  // exactly 4 while the verdict stays the same.
  EXPECT_EQ(without["counts"]["PASS"].get<int>() + 4, checked["counts"]["PASS"].get<int>());
  EXPECT_EQ(without["overall"], checked["overall"]);
}

// Stored reports are read with the counts every reader shows, reports from
// before "NOT_CHECKED" included.
TEST(ReportCounts, DerivesNotCheckedForReportsStoredWithoutIt) {
  // Three keys are enough to recognise a skipped row: a PASS whose required is "optional" and
  // whose actual is "not present". The other text differs in the last two and stays a pass.
  const char* skipped = R"({"status": "PASS", "required": "optional", "actual": "not present"})";
  const char* passed = R"({"status": "PASS", "required": "must be 0", "actual": "0"})";
  const std::string two = std::string("[") + skipped + ", " + passed + "]";
  struct {
    // Whether "NOT_CHECKED" is stored decides how PASS is read. Without it the skipped row is
    // taken out of PASS, 2 - 1 = 1; with it the stored 1 stays, as a second subtraction would give
    // 0. If the counts are missing altogether, 0 - 1 is held at 0 and the skipped row is still
    // counted.
    std::string report;
    // A count that is not a number, like the text "2", reads as 0, and results that are no list
    // hold no skipped rows; a report that is null gives zeros throughout. None of these raises an
    // error.
    const char* counts;
  } const cases[] = {
      // An old report: its PASS count held the skipped row.
      {R"({"counts": {"PASS": 2, "FAIL": 1, "WARN": 0, "INFO": 0}, "results": )" + two + "}",
       R"({"PASS": 1, "FAIL": 1, "WARN": 0, "INFO": 0, "NOT_CHECKED": 1})"},
      // A new report is read as stored.
      {R"({"counts": {"PASS": 1, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 1}, "results": )" + two + "}",
       R"({"PASS": 1, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 1})"},
      // Missing or damaged parts read as 0, never below.
      {R"({"results": )" + two + "}", R"({"PASS": 0, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 1})"},
      {R"({"counts": {"PASS": "2", "WARN": 3}, "results": 7})",
       R"({"PASS": 0, "FAIL": 0, "WARN": 3, "INFO": 0, "NOT_CHECKED": 0})"},
      {"null", R"({"PASS": 0, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(report_counts(J(c.report.c_str()))), c.counts) << c.report;
}

// Wrong kinds are refused at the level of the document: a list for the spec, an object for
// "checks", a number for "name". Leaving these keys out is allowed, as the empty spec in Verdicts
// shows.
TEST(RunSpec, RefusesDocumentsThatAreNotUsable) {
  EXPECT_THROW(run_spec(J("[]"), properties()), SpecEvaluationError);
  EXPECT_THROW(run_spec(J(R"({"checks": {}})"), properties()), SpecEvaluationError);
  EXPECT_THROW(run_spec(J(R"({"name": 5})"), properties()), SpecEvaluationError);
}

TEST(RunSpec, SameReportOnManyThreadsAtOnce) {
  // These checks pass through text folding beyond ASCII, number display and the one_of search. The
  // last text uses JSON escapes, which the raw string leaves for the parser to turn into accented
  // letters.
  const Json spec = J(R"({"name": "S", "checks": [
      {"field":"video.codec","rule":"exact","value":"H264"},
      {"field":"audio.sample_rate","rule":"one_of","values":[48000,96000],"unit":"Hz"},
      {"field":"loudness.integrated_lufs","rule":"tolerance","target":-14,"tolerance":1},
      {"field":"video.codec","rule":"exact","value":"St\u00e9r\u00e9o"}]})");
  const std::string expected = dump_json(run_spec(spec, properties()));
  std::vector<std::thread> threads;
  // One slot per thread, sized beforehand: each thread writes its own int only, so no lock is
  // needed and no reallocation can move the slots.
  std::vector<int> mismatches(8, 0);
  // t is captured by value because the loop changes it while the threads run; the rest is shared
  // by reference and only read, apart from the thread's own slot.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i)
        if (dump_json(run_spec(spec, properties())) != expected) ++mismatches[t];
    });
  // Joining comes before reading the counts, which makes the threads' writes visible here;
  // destroying a thread that is still joinable would also end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The figures a result's requirement was made from, for readers that must
// not parse its words, on every rule and on the paths that do not compare.
TEST(EvaluateCheck, BoundsAndTrackAreTheFiguresOfTheRequirement) {
  const struct {
    const char* name;
    const char* check;
    // Holds the operands the rule reads, as the spec gives them: a null bound and a unit that is
    // no text are left out, and match_tol is not listed. A known rule without operands gives an
    // empty object, whereas an unknown or absent rule gives null. A missing, skipped or exempt
    // value changes nothing here.
    const char* bounds;  // as JSON
    // The list index in the path as a number from 0, or "*" for every entry; it is not the "track
    // 1" numbering of the messages. It is null for a path without a track in it, such as
    // audio_track_count, and for "01", which is no valid index.
    const char* track;   // as JSON
  } cases[] = {
      {"range", R"({"field":"loudness.integrated_lufs","rule":"range","min":-18,"max":-13,"unit":"LUFS"})",
       R"({"min":-18,"max":-13,"unit":"LUFS"})", "null"},
      {"min only", R"({"field":"video.bit_depth","rule":"range","min":10,"unit":"bit"})",
       R"({"min":10,"unit":"bit"})", "null"},
      {"max only, float kept", R"({"field":"loudness.true_peak_dbtp","rule":"range","max":-1.0,"unit":"dBTP"})",
       R"({"max":-1.0,"unit":"dBTP"})", "null"},
      {"neither bound", R"({"field":"video.width","rule":"range"})", "{}", "null"},
      {"null bound is absent", R"({"field":"video.width","rule":"range","min":null,"max":4096,"unit":"px"})",
       R"({"max":4096,"unit":"px"})", "null"},
      {"target and tolerance",
       R"({"field":"loudness.integrated_lufs","rule":"tolerance","target":-23,"tolerance":0.5,"unit":"LUFS"})",
       R"({"target":-23,"tolerance":0.5,"unit":"LUFS"})", "null"},
      {"one_of", R"({"field":"audio.sample_rate","rule":"one_of","values":[48000,96000],"unit":"Hz","match_tol":1})",
       R"({"values":[48000,96000],"unit":"Hz"})", "null"},
      {"one_of of texts said in words", R"({"field":"video.field_order","rule":"one_of","values":["tt","bb"]})",
       R"({"values":["tt","bb"]})", "null"},
      {"exact text", R"({"field":"video.codec","rule":"exact","value":"h264"})", R"({"value":"h264"})", "null"},
      {"exact number", R"({"field":"video.width","rule":"exact","value":3840,"unit":"px"})",
       R"({"value":3840,"unit":"px"})", "null"},
      {"exact boolean", R"({"field":"video.has_alpha","rule":"exact","value":false})", R"({"value":false})", "null"},
      {"unit that is no text is no unit", R"({"field":"video.width","rule":"exact","value":5,"unit":7})",
       R"({"value":5})", "null"},
      {"one track", R"({"field":"audio_tracks.1.sample_rate","rule":"exact","value":48000,"unit":"Hz"})",
       R"({"value":48000,"unit":"Hz"})", "1"},
      {"one loudness track", R"({"field":"loudness.tracks.0.integrated_lufs","rule":"range","max":-20})",
       R"({"max":-20})", "0"},
      {"every track", R"({"field":"audio_tracks.*.sample_rate","rule":"one_of","values":[48000]})",
       R"({"values":[48000]})", "\"*\""},
      {"no list index", R"({"field":"audio_tracks.01.codec","rule":"exact","value":"aac"})", R"({"value":"aac"})",
       "null"},
      {"a count is no track", R"({"field":"audio_track_count","rule":"range","min":1})", R"({"min":1})", "null"},
      // Paths that do not compare keep the figures their `expected` states.
      {"missing value", R"({"field":"video.color_primaries","rule":"exact","value":"bt709","on_missing":"warn"})",
       R"({"value":"bt709"})", "null"},
      {"skipped", R"({"field":"qc.x","rule":"range","max":0,"unit":"s","on_missing":"skip"})",
       R"({"max":0,"unit":"s"})", "null"},
      {"missing operand", R"({"field":"qc.x","rule":"exact"})", "{}", "null"},
      {"not applicable",
       R"({"field":"audio.bit_depth","rule":"range","min":24,"not_applicable":{"field":"audio.codec","values":["aac"]}})",
       R"({"min":24})", "null"},
      {"unknown rule", R"({"field":"audio_tracks.0.codec","rule":"Exact","value":"aac"})", "null", "0"},
      {"no rule", R"({"field":"video.width"})", "null", "null"},
  };
  // A copy with audio.codec added, which the "not applicable" row tests against and the shared
  // record lacks.
  Json p = properties();
  p["audio"]["codec"] = "aac";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = evaluate_check(J(c.check), p);
    // Compares the dumped texts, which also fixes the key order and the kind of number: -1.0 must
    // stay "-1.0", where a comparison by value could let -1 pass.
    EXPECT_EQ(dump_json(r["bounds"]), dump_json(J(c.bounds)));
    EXPECT_EQ(r["track"], J(c.track));
  }
}

TEST(CheckResult, ResultsMadeOutsideASpecTakeTheirTrackFromTheField) {
  CheckResultParts parts;
  parts.label = "L";
  // The track is read from this path, here index 2, although no check was evaluated. There are no
  // operands to report either, so bounds comes out as null.
  parts.field = "loudness.tracks.2.silent";
  parts.status = "PASS";
  parts.severity = "HARD";
  parts.required = "r";
  parts.actual = "a";
  const Json r = check_result(parts);
  EXPECT_EQ(r["bounds"], Json());
  EXPECT_EQ(r["track"], 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "track");
  EXPECT_EQ(keys[keys.size() - 2], "bounds");
}

// The requirement a spec shows before it is run is the one its results will
// state: the same texts for every check's rule, operands, unit and field.
TEST(RequirementOf, WordsOfEveryRuleAsTheResultsSayThem) {
  const struct {
    // Many rows have no "field": the requirement follows from rule, operands and unit, and the
    // field only chooses the wording, as for has_alpha or field_order.
    const char* check;
    // An operand that is null differs from one that is absent: "value":null reads "must be not
    // set", without its unit, while no "value" at all gives "value expected". Zero counts as a
    // bound, so 0 to 0 reads "between 0 and 0"; a range with no bound reads as a maximum that is
    // "not set".
    const char* text;
  } cases[] = {
      {R"({"rule":"exact","value":1920,"unit":"px"})", "must be 1920 px"},
      {R"({"rule":"exact","value":true,"unit":"px"})", "must be True px"},
      {R"({"rule":"exact","value":false})", "must be False"},
      {R"({"rule":"exact","value":null,"unit":"px"})", "must be not set"},
      {R"({"rule":"exact","value":"bt709","unit":"px"})", "must be bt709 px"},
      {R"({"rule":"exact","value":25.0,"unit":""})", "must be 25"},
      {R"({"rule":"exact","value":1234567.8915})", "must be 1234567.891"},
      {R"({"rule":"exact","value":5,"unit":7})", "must be 5"},
      {R"({"rule":"exact","value":0.0625,"unit":"s"})", "must be 0.062 s"},
      {R"({"rule":"exact","value":1e21})", "must be 1000000000000000000000"},
      {R"({"rule":"one_of","values":[23.976,29.97,1.0005,0.0005,2.675],"unit":"fps"})",
       "must be one of 23.976 fps, 29.97 fps, 1 fps, 0.001 fps, 2.675 fps"},
      {R"({"rule":"one_of","values":[-0.0005,2.5,true,null,"x"]})", "must be one of -0.001, 2.5, True, not set, x"},
      {R"({"rule":"range","min":10,"unit":"bit"})", "must be \u2265 10 bit"},
      {R"({"rule":"range","max":-1.0,"unit":"dBTP"})", "must be \u2264 -1 dBTP"},
      {R"({"rule":"range","min":-18,"max":-13,"unit":"LUFS"})", "must be between -18 LUFS and -13 LUFS"},
      {R"({"rule":"range","min":0,"max":0})", "must be between 0 and 0"},
      {R"({"rule":"range","min":0,"unit":"LU"})", "must be \u2265 0 LU"},
      {R"({"rule":"range","max":0,"unit":"LU"})", "must be \u2264 0 LU"},
      {R"({"rule":"range"})", "must be \u2264 not set"},
      {R"({"rule":"tolerance","target":-23,"tolerance":1,"unit":"LUFS"})", "must be -23 LUFS \u00b1 1"},
      {R"({"rule":"tolerance","target":-16.5,"tolerance":1.5,"unit":"LUFS"})", "must be -16.5 LUFS \u00b1 1.5"},
      {R"({"rule":"tolerance","target":2.39,"tolerance":0.02,"unit":null})", "must be 2.39 \u00b1 0.02"},
      {R"({"rule":"tolerance","target":2.0625,"tolerance":0.0625,"unit":"s"})", "must be 2.062 s \u00b1 0.062"},
      {R"({"rule":"exact","field":"video.has_alpha","value":false})", "must not have an alpha channel"},
      {R"({"rule":"exact","field":"loudness.tracks.*.silent","value":false})", "must not be silent"},
      {R"({"rule":"exact","field":"video.mastering_display","value":true})", "must carry mastering-display metadata"},
      {R"({"rule":"one_of","field":"video.field_order","values":["tt","bb","tb","bt"]})",
       "must be interlaced, top or bottom field first"},
      {R"({"rule":"one_of","field":"video.field_order","values":["bt","tt"]})", "must be interlaced, top field first"},
      {R"({"rule":"one_of","field":"video.field_order","values":["tt","bb","progressive"]})",
       "must be one of tt, bb, progressive"},
      {R"({"rule":"exact","field":"video.color_range","value":"tv"})", "must be limited (legal) range"},
      {R"({"rule":"nope"})", "unknown rule 'nope'"},
      {R"({"rule":5})", "unknown rule '5'"},
      {R"({})", "unknown rule 'not set'"},
      {R"({"rule":null})", "unknown rule 'not set'"},
      // Operands the rule cannot read: nothing more than that a value is wanted.
      {R"({"rule":"exact"})", "value expected"},
      {R"({"rule":"one_of","values":"48000"})", "value expected"},
      {"[]", "value expected"},
  };
  // Rounding in the rows follows the stored binary value: 1.0005 lies just under the tie and
  // becomes 1, 0.0005 just over it and becomes 0.001, while 2.0625 is exact and goes to the even
  // 2.062.
  for (const auto& c : cases) EXPECT_EQ(requirement_of(J(c.check)), c.text) << c.check;
}

// Over the whole catalogue: the served text of each check is the `expected`
// of its result, and serving it changes nothing else of the spec.
TEST(RequirementOf, ServedSpecsOfTheCatalogueReadAsTheirResults) {
  size_t checks = 0;
  for (const Json& spec : catalogue_specs()) {
    const Json served = spec_with_requirements(spec);
    SCOPED_TRACE(served["id"].dump());
    // Which values the shared record holds does not matter here, since `expected` states the
    // requirement on missing and exempt values too.
    const Json report = run_spec(spec, properties());
    ASSERT_EQ(served["checks"].size(), report["results"].size());
    for (size_t i = 0; i < served["checks"].size(); ++i) {
      const Json& check = served["checks"][i];
      EXPECT_EQ(check["required"], report["results"][i]["expected"]) << check.dump();
      // Serving must add "required" and nothing else, so with that key taken out of a copy the
      // check equals the stored one.
      Json without = check;
      without.erase("required");
      EXPECT_EQ(without, spec["checks"][i]);
      ++checks;
    }
    EXPECT_EQ(served.size(), spec.size());
  }
  // A guard against passing over nothing: with few or no specs loaded, the loops above would find
  // no mismatch and the test would still succeed.
  EXPECT_GT(checks, 500u);
}

TEST(RequirementOf, ServedSpecsWithoutUsableChecksAreUnchanged) {
  // No "checks", checks as an object, entries that are no objects, and documents that are no
  // object at all: each is handed back as it came, without an error. run_spec, by contrast,
  // refuses a list as the spec and an object under "checks".
  for (const char* spec : {R"({"name":"x"})", R"({"checks":{"field":"a"}})", R"({"checks":[5,"x",null]})", "[]",
                           "null"})
    EXPECT_EQ(spec_with_requirements(J(spec)), J(spec)) << spec;
}

}  // namespace
}  // namespace corvane
