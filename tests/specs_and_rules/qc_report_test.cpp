/*
 * Pins the report that signal_qc_report builds from a stored properties record, and the timecodes
 * that qc_timecode makes. Most tests start from a clean record, plant a change in its qc object by
 * assignment, update or merge_patch, and compare either single fields of a result or all rows,
 * which the rows helper flattens to text. Rows come in a fixed order, the decode check first, then
 * the detectors, then the further analyses, so several tests pick a result by its index. The
 * timecode tests call qc_timecode directly; other tests check that rows and fixes carry labels of
 * the same kind.
 */
#include "specs_and_rules/qc_report.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// A properties record with a 25 fps picture, sound, and `qc` over it.
Json record(const char* qc) {
  // The fps is what turns event times into frame labels, and a null video takes the black and
  // freeze rows away, so tests that need another picture change these fields after the call.
  Json p = Json::parse(R"({"duration_s": 10.0, "video": {"width": 320, "height": 240, "fps": 25.0},
                           "audio": {"codec": "aac"}})");
  p["qc"] = Json::parse(qc);
  return p;
}

// "status label: actual" per result, one per line.
std::string rows(const Json& report) {
  // Each of the three fields is read as a string, so a result that holds null in one of them
  // throws and fails the test.
  std::string out;
  for (const Json& r : report["results"])
    out += r["status"].get<std::string>() + " " + r["label"].get<std::string>() + ": " +
           r["actual"].get<std::string>() + "\n";
  return out;
}

// Nothing was found, and decoded_s equals declared_s. Tests lay their changes over the parsed
// text, so a figure they do not name keeps its clean value. The peak of -9.03 dBFS lies below the
// clipping bound of -0.1 dBFS.
constexpr const char* kClean =
    R"({"analyzed": true, "black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0,
        "freeze_segment_count": 0, "silence_segment_count": 0, "has_audio": true, "audio_peak_dbfs": -9.03,
        "audio_clipping_suspected": false, "note": null, "events": [], "decode_errors": 0, "decoded_s": 10.0,
        "declared_s": 10.0})";

TEST(SignalQcReport, AbsentWithoutQc) {
  // A missing qc and a null one both give an empty optional, not an empty report. The other tests
  // unwrap the result without asking, which is valid only because their records hold a qc object.
  EXPECT_FALSE(signal_qc_report(Json::parse(R"({"duration_s": 3.0})")).has_value());
  EXPECT_FALSE(signal_qc_report(Json::parse(R"({"qc": null})")).has_value());
}

TEST(SignalQcReport, CleanFilePassesEveryCheck) {
  const Json report = *signal_qc_report(record(kClean));
  EXPECT_EQ(report["spec_name"], "Signal QC");
  EXPECT_EQ(report["overall"], "PASS");
  // The counts are compared as text, so the order of the names and the entries with zero are fixed
  // too. Five rows give five passes.
  EXPECT_EQ(dump_json(report["counts"]), R"({"PASS": 5, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 0})");
  EXPECT_EQ(rows(report),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "PASS Black segments: none\n"
            "PASS Frozen picture: none\n"
            "PASS Silence: none\n"
            "PASS Suspected clipping: peak -9.03 dBFS\n");
  const Json& decode = report["results"][0];
  // The message is put together from other fields of the same result: the label and status, then
  // expected after "required" and actual after "measured".
  EXPECT_EQ(decode["message"],
            "File decodes completely: PASS \u2014 required decodes to the end without errors, measured decoded 10 s "
            "of 10 s, no errors");
  // There is nothing to do on a pass, so the fix is null; the failing and warning rows of later
  // tests carry text here.
  EXPECT_EQ(decode["fix"], nullptr);
  EXPECT_EQ(decode["expected"], "decodes to the end without errors");
}

// Findings pass only over what decoded: a sound or a picture of which
// nothing decoded was never looked at, and says so.
TEST(SignalQcReport, FindingsOverWhatNeverDecodedAreNotPasses) {
  const auto with_streams = [](const char* streams) {
    Json qc = Json::parse(kClean);
    // The count says 2 while the note says 1, so the expected row shows that its text is taken
    // from the note and not built from the count.
    qc["decode_errors"] = 2;
    qc["note"] = "FFmpeg reported 1 decoding error, the first near 0.00 s.";
    qc["streams"] = Json::parse(streams);
    // An empty list adds no row. A track listed here would get a row of its own, as the bounds
    // test shows.
    qc["not_checked"] = Json::array();
    Json p = record("{}");
    p["qc"] = qc;
    return p;
  };
  // The picture stopped at 4 of 10 s, yet its rows pass, because some of it was looked at. The
  // sound has a null decoded_s, so its clean figures, the peak among them, are held back and both
  // of its rows become INFO.
  EXPECT_EQ(rows(*signal_qc_report(with_streams(
                R"([{"stream": 0, "type": "video", "track": null, "decoded_s": 4.0, "declared_s": 10.0, "complete": false},
                    {"stream": 1, "type": "audio", "track": 1, "decoded_s": null, "declared_s": 10.0, "complete": null}])"))),
            "FAIL File decodes completely: FFmpeg reported 1 decoding error, the first near 0.00 s.\n"
            "PASS Black segments: none\n"
            "PASS Frozen picture: none\n"
            "INFO Silence: not checked: no sound decoded\n"
            "INFO Suspected clipping: not checked: no sound decoded\n");
  // The same the other way round, with 0.0 in place of null: both values count as nothing decoded.
  // The sound ran to its end, so its rows pass although the file as a whole fails.
  EXPECT_EQ(rows(*signal_qc_report(with_streams(
                R"([{"stream": 0, "type": "video", "track": null, "decoded_s": 0.0, "declared_s": 10.0, "complete": false},
                    {"stream": 1, "type": "audio", "track": 1, "decoded_s": 10.0, "declared_s": 10.0, "complete": true}])"))),
            "FAIL File decodes completely: FFmpeg reported 1 decoding error, the first near 0.00 s.\n"
            "INFO Black segments: not checked: no picture decoded\n"
            "INFO Frozen picture: not checked: no picture decoded\n"
            "PASS Silence: none\n"
            "PASS Suspected clipping: peak -9.03 dBFS\n");
}

// Only the clipping row states a bound of a measured figure; the others
// state detector settings. None is on one track.
TEST(SignalQcReport, BoundsOnlyWhereTheRequirementStatesOne) {
  // The second record has a sound of which 0 s decoded, and a further track that FFmpeg cannot
  // decode. The clipping row must state its bound even then, and the listed track adds a last row,
  // named Audio track 2.
  Json silent_sound = Json::parse(kClean);
  silent_sound["streams"] = Json::parse(
      R"([{"stream": 1, "type": "audio", "track": 1, "decoded_s": 0.0, "declared_s": 10.0, "complete": false}])");
  silent_sound["not_checked"] = Json::parse(R"([{"track": 2, "reason": "FFmpeg cannot decode it"}])");
  for (const Json& qc : {Json::parse(kClean), silent_sound}) {
    Json p = record("{}");
    p["qc"] = qc;
    const Json report = *signal_qc_report(p);
    std::string bounds;
    for (const Json& r : report["results"]) {
      // Even the row named Audio track 2 has a null track, so the number is found in its label and
      // not in this field.
      EXPECT_EQ(r["track"], nullptr) << r["label"];
      bounds += r["label"].get<std::string>() + " " + dump_json(r["bounds"]) + "\n";
    }
    // The five fixed lines hold for both records. The sixth depends on not_checked, which the
    // clean record lacks.
    EXPECT_EQ(bounds, std::string("File decodes completely null\n"
                                  "Black segments null\n"
                                  "Frozen picture null\n"
                                  "Silence null\n"
                                  "Suspected clipping {\"max\": -0.1, \"unit\": \"dBFS\"}\n") +
                          (qc.contains("not_checked") ? "Audio track 2 null\n" : ""));
  }
}

TEST(SignalQcReport, ACutOrDamagedFileFailsWithTheNoteAndTheFix) {
  const struct {
    const char* change;  // merged over the clean record
    const char* actual;
    const char* delta;
  } cases[] = {
      // Cut short: the note says where the decode stopped.
      {R"({"note": "Decoding stopped at 0.24 s of 13.44 s; the rest of the file was not checked.",
           "decode_errors": 4, "decoded_s": 0.24, "declared_s": 13.44})",
       "Decoding stopped at 0.24 s of 13.44 s; the rest of the file was not checked.", "13.2 s short"},
      // Damaged in the middle, decoded to the end.
      {R"({"note": "FFmpeg reported 3 decoding errors, the first near 4.96 s.", "decode_errors": 3})",
       "FFmpeg reported 3 decoding errors, the first near 4.96 s.", nullptr},
      // No error reported, but 0.7 s missing: more than a frame and 0.5 s.
      {R"({"decoded_s": 9.3})", "decoded 9.3 s of 10 s, no errors", "0.7 s short"},
      // The pass never ran to the end.
      {R"({"analyzed": false, "note": "QC could not open the file: Invalid data found when processing input"})",
       "QC could not open the file: Invalid data found when processing input", nullptr},
  };
  for (const auto& c : cases) {
    Json p = record(kClean);
    // Only the keys named in the change are overwritten. The third case thus reports no errors and
    // fails on length alone: 10 - 9.3 = 0.7 s are missing, over the 0.54 s allowed (0.5 s and one
    // frame of 0.04 s). The last case keeps 10 s of 10 s and no errors, and still has to fail,
    // because analyzed is false.
    p["qc"].merge_patch(Json::parse(c.change));
    const Json report = *signal_qc_report(p);
    SCOPED_TRACE(c.change);
    EXPECT_EQ(report["overall"], "FAIL");
    const Json& decode = report["results"][0];
    EXPECT_EQ(decode["status"], "FAIL");
    EXPECT_EQ(decode["severity"], "HARD");
    EXPECT_EQ(decode["actual"], c.actual);
    // The shortfall is stated when the decode ended early, as in 13.44 - 0.24 = 13.2 s, and is
    // null when the two lengths agree. The pointer is tested first because a JSON string cannot be
    // made from a null one.
    EXPECT_EQ(decode["delta"], c.delta ? Json(c.delta) : Json());
    EXPECT_TRUE(decode["fix"].get<std::string>().starts_with("Re-export the file, or re-transfer it")) << decode;
    EXPECT_TRUE(decode["explanation"].is_string());
  }
  // Within half a second (and a frame) of the declared end is complete.
  Json close = record(kClean);
  // This leaves 10 - 9.52 = 0.48 s missing, inside the 0.54 s allowed at 25 fps, where the 0.7 s
  // of the table above was not.
  close["qc"]["decoded_s"] = 9.52;
  EXPECT_EQ(signal_qc_report(close)->at("overall"), "PASS");
}

TEST(SignalQcReport, EachKindOfFindingIsOneWarnSayingWhereToLook) {
  Json p = record(kClean);
  // merge_patch replaces arrays whole, so these four events become the entire list. The row's
  // place comes from start and not from preview_t: black at 1.5 s is frame 37 (37.5 rounded down),
  // or 00:00:01:12. In the same way 61.25 s is frame 1531, which is 61 x 25 + 6, or 00:01:01:06.
  p["qc"].merge_patch(Json::parse(R"({
      "black_segment_count": 2, "longest_black_s": 3.0, "total_black_s": 3.5, "freeze_segment_count": 1,
      "silence_segment_count": 1, "audio_peak_dbfs": 0.0, "audio_clipping_suspected": true,
      "events": [{"type": "black", "start": 1.5, "end": 2.0, "duration": 0.5, "preview_t": 1.42},
                 {"type": "black", "start": 5.0, "end": 8.0, "duration": 3.0, "preview_t": 4.92},
                 {"type": "freeze", "start": 8.52, "preview_t": 8.72},
                 {"type": "silence", "start": 61.25, "preview_t": 61.25, "end": 64.25, "duration": 3.0}],
      "decoded_s": 10.0})"));
  const Json report = *signal_qc_report(p);
  // WARN outranks PASS in the overall result. The two black events share one row, so four kinds of
  // finding give four warnings. The record holds no longest freeze, so that length is worked out
  // from the event and decoded_s: 10 - 8.52 = 1.48 s.
  EXPECT_EQ(report["overall"], "WARN");
  EXPECT_EQ(dump_json(report["counts"]), R"({"PASS": 1, "FAIL": 0, "WARN": 4, "INFO": 0, "NOT_CHECKED": 0})");
  EXPECT_EQ(rows(report),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "WARN Black segments: 2 black segments, longest 3 s, first at 00:00:01:12\n"
            // The freeze has no end: it runs to where the decode ended.
            "WARN Frozen picture: 1 freeze, longest 1.48 s, first at 00:00:08:13\n"
            "WARN Silence: 1 silence, longest 3 s, first at 00:01:01:06\n"
            "WARN Suspected clipping: peak 0 dBFS\n");
  // The fix names the first place and counts the rest, here 2 - 1 = 1. With a single finding, as
  // for the silence below, the words about the others drop out.
  EXPECT_EQ(report["results"][1]["fix"],
            "Look at 00:00:01:12 and the other 1 on the QC timeline: trim black that the edit does not intend, or "
            "put the missing picture back, and re-export.");
  EXPECT_EQ(report["results"][3]["fix"],
            "Listen at 00:01:01:06: restore the missing sound, or confirm that the silence is intended.");
  EXPECT_EQ(report["results"][1]["severity"], "RECOMMENDED");
}

TEST(SignalQcReport, OnlyTheKindsThePassLookedFor) {
  // No audio chain: no silence or clipping rows. No picture: no black or freeze.
  Json silent = record(kClean);
  // The record's audio entry still names a codec, so it is has_audio in qc that takes the two
  // sound rows away.
  silent["qc"]["has_audio"] = false;
  EXPECT_EQ(rows(*signal_qc_report(silent)),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "PASS Black segments: none\n"
            "PASS Frozen picture: none\n");
  Json sound = record(kClean);
  // Here the record's own video entry decides: the black and freeze counts are still in qc, but
  // their rows go.
  sound["video"] = nullptr;
  EXPECT_EQ(rows(*signal_qc_report(sound)),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "PASS Silence: none\n"
            "PASS Suspected clipping: peak -9.03 dBFS\n");
  // A run stored before the pass counted decoding damage still reads.
  Json old = record(R"({"analyzed": true, "black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0,
                        "freeze_segment_count": 0, "silence_segment_count": 0, "has_audio": false,
                        "audio_peak_dbfs": null, "audio_clipping_suspected": null, "note": null, "events": []})");
  // Without decode_errors, decoded_s and declared_s there is no length to state, so the row still
  // passes but says no more than that no errors were reported. The null peak and clipping flag
  // show nowhere, because has_audio is false.
  EXPECT_EQ(rows(*signal_qc_report(old)),
            "PASS File decodes completely: no decoding errors reported\nPASS Black segments: none\nPASS Frozen "
            "picture: none\n");
}

TEST(SignalQcReport, Timecodes) {
  EXPECT_EQ(qc_timecode(0, Json(25.0)), "00:00:00:00");
  // 3661.52 s at 25 fps is frame 91538. The 3661 whole seconds take 91525 of them, which leaves
  // 13.
  EXPECT_EQ(qc_timecode(3661.52, Json(25.0)), "01:01:01:13");
  // Frame 30 of 29.97 starts at 1.001 s: at 1.0 s frame 29 is on screen.
  EXPECT_EQ(qc_timecode(1.0, Json(29.97)), "00:00:00:29");
  // Without a frame rate there are no frames to count, so milliseconds follow after a dot.
  EXPECT_EQ(qc_timecode(61.25, Json()), "00:01:01.250");
  // A time before the start is held at zero. The rate may also be a whole number in the JSON.
  EXPECT_EQ(qc_timecode(-3, Json(25)), "00:00:00:00");
}

// Seconds into a file, advanced from its start timecode by the frames shown
// until then; drop-frame labels as SMPTE 12M counts them.
TEST(SignalQcReport, SecondsFromTheFilesStartTimecode) {
  const auto tc = [](const char* start, bool drop) {
    return Json{{"start", start}, {"drop_frame", drop}, {"source", "tmcd track"}};
  };
  // These are exact frame lengths, so k times one of them is the moment frame k starts, where a
  // slip in rounding would show the label before it. The table's 29.97 has to be read as
  // 30000/1001: frame 17982 starts at 599.9994 s, which a plain 29.97 would turn into 17981.98, a
  // frame short.
  const double frame_2997 = 1001.0 / 30000, frame_5994 = 1001.0 / 60000;
  // The time is added in whole frames, not in seconds. At 23.976, 60 s hold 1438.56 frames, and
  // 1438 is 59 x 24 + 22, so the label ends in 59:22. Non-drop labels at 29.97 lag in the same
  // way: an hour holds 107892 frames, which is 3596 x 30 + 12, hence 00:59:56:12.
  const struct {
    // NaN counts as zero and shows the start itself. Long times wrap at a day: 90000 s are 25
    // hours, which from 01:00:00:00 make 26, shown as 02:00:00:00.
    double seconds;
    // Either one may be null. Without a rate the start is ignored as well, so 20.5 s from
    // 01:00:00:00 is 00:00:20.500.
    Json fps, timecode;
    // A semicolon before the frames marks a drop-frame label. At 25 fps the drop_frame flag has no
    // effect, so the colon stays. A start is refused as a whole when its frame number is not below
    // the rate, as 25 at 25 fps, when its hour has one digit, or when it is not a string.
    const char* expected;
  } cases[] = {
      {20, 25.0, tc("01:00:00:00", false), "01:00:20:00"},
      {20.52, 25.0, tc("01:00:00:00", false), "01:00:20:13"},
      {1.5, 24.0, tc("00:47:10:07", false), "00:47:11:19"},
      // 23.976 counts 24 labels a second at 24000/1001 frames a second.
      {60, 23.976, tc("01:00:00:00", false), "01:00:59:22"},
      {3600, 23.976, tc("00:00:00:00", false), "00:59:56:09"},
      // 29.97 DF: the minute's first labels ;00 and ;01 do not exist, except
      // every tenth minute; an hour of labels is an hour of clock.
      {1798 * frame_2997, 29.97, tc("00:00:00;00", true), "00:00:59;28"},
      {1799 * frame_2997, 29.97, tc("00:00:00;00", true), "00:00:59;29"},
      {1800 * frame_2997, 29.97, tc("00:00:00;00", true), "00:01:00;02"},
      {17982 * frame_2997, 29.97, tc("00:00:00;00", true), "00:10:00;00"},
      {3600, 29.97, tc("01:00:00;00", true), "02:00:00;00"},
      {20, 29.97, tc("00:00:59;00", true), "00:01:19;01"},
      {20, 29.97, tc("00:59:59;00", true), "01:00:18;29"},
      // 59.94 DF drops four labels a minute; the start itself is a DF label.
      {20, 59.94, tc("00:01:15;26", true), "00:01:35;24"},
      {3600 * frame_5994, 59.94, tc("00:00:00;00", true), "00:01:00;04"},
      {3600, 59.94, tc("10:00:00;00", true), "11:00:00;00"},
      // The same 29.97 file with a non-drop timecode drifts from the clock.
      {3600, 29.97, tc("00:00:00:00", false), "00:59:56:12"},
      // Midnight wraps to 00:00:00:00.
      {20, 25.0, tc("23:59:50:00", false), "00:00:10:00"},
      {frame_2997, 29.97, tc("23:59:59;29", true), "00:00:00;00"},
      {90000, 25.0, tc("01:00:00:00", false), "02:00:00:00"},
      // No drop-frame at 25; a start the frame rate cannot show, or none,
      // counts from zero; without a frame rate, clock time from zero.
      {1, 25.0, tc("10:00:00:00", true), "10:00:01:00"},
      {20, 25.0, tc("01:00:00:25", false), "00:00:20:00"},
      {20, 25.0, tc("1:00:00:00", false), "00:00:20:00"},
      {20, 25.0, nullptr, "00:00:20:00"},
      {20, 25.0, Json{{"start", 3600}}, "00:00:20:00"},
      {20.5, nullptr, tc("01:00:00:00", false), "00:00:20.500"},
      {std::nan(""), 25.0, tc("01:00:00:00", false), "01:00:00:00"},
  };
  // A drop-frame start has to become a frame number before the time is added. 00:00:59;00 is frame
  // 1770, and 20 s add 599 (599.4 rounded down), which gives 2369; two labels were skipped at
  // minute one, so it is shown as label 2371, or 00:01:19;01. From 00:59:59;00 the same 599 frames
  // cross the hour, where nothing is skipped, and end at 01:00:18;29. At 59.94 the start
  // 00:01:15;26 is 4526 - 4 = frame 4522; 1198 more give 5720, shown as 5724, or 00:01:35;24.
  for (const auto& c : cases)
    EXPECT_EQ(qc_timecode(c.seconds, c.fps, c.timecode), c.expected)
        << c.seconds << " s at " << dump_json(c.fps) << " from " << dump_json(c.timecode);
}

// The rows and their fixes name the frame in the file's own timecode; a run
// stored without one counts from zero as before.
TEST(SignalQcReport, FindingsAreAtTheFilesOwnTimecode) {
  Json p = record(kClean);
  p["qc"].merge_patch(Json::parse(R"({"black_segment_count": 1, "longest_black_s": 1.0, "total_black_s": 1.0,
      "events": [{"type": "black", "start": 20.0, "end": 21.0, "duration": 1.0, "preview_t": 19.92}],
      "decoded_s": 30.0, "declared_s": 30.0})"));
  p["timecode"] = {{"start", "01:00:00:00"}, {"drop_frame", false}, {"source", "tmcd track"}};
  Json report = *signal_qc_report(p);
  // 20 s at 25 fps are 500 frames, added to a start of one hour. Only the label moves with the
  // start: the count and the length of the segment read the same in the runs from zero below.
  EXPECT_EQ(report["results"][1]["actual"], "1 black segment, longest 1 s, first at 01:00:20:00");
  EXPECT_EQ(report["results"][1]["fix"],
            "Look at 01:00:20:00: trim black that the edit does not intend, or put the missing picture back, and "
            "re-export.");
  // A null entry and, below, an erased key are different things in JSON, but both have to read as
  // no timecode.
  p["timecode"] = nullptr;
  report = *signal_qc_report(p);
  EXPECT_EQ(report["results"][1]["actual"], "1 black segment, longest 1 s, first at 00:00:20:00");
  p.erase("timecode");
  EXPECT_EQ((*signal_qc_report(p))["results"][1]["actual"], "1 black segment, longest 1 s, first at 00:00:20:00");
}


// The clean record of a pass that ran every further analysis: a stereo
// track and a 5.1 one.
constexpr const char* kAnalyses = R"({
  "options": {"levels": true, "pse": true, "interlace": true, "active_picture": true, "audio_checks": true,
              "hdr": false, "display_white_nits": 200},
  "levels": {"mode": "sdr", "range": "limited", "matrix": "bt709", "frames": 250,
             "worst_out_of_range_pct": 0.4, "worst_out_of_range_t": 3.04,
             "worst_out_of_gamut_pct": 0.0, "worst_out_of_gamut_t": null,
             "frames_out_of_range": 0, "frames_out_of_gamut": 0,
             "first_t": null, "limit_pct": 1.0, "luma_min_pct": -1.3, "luma_max_pct": 100.2},
  "pse": {"display_white_nits": 200, "transfer": "sdr", "flash_count": 2, "red_flash_count": 0,
          "max_flashes_per_s": 2, "max_red_flashes_per_s": 0, "worst_second_t": 1.0,
          "pattern_count": 0, "flash_seconds": [[1, 2]],
          "note": "A screening check for flashing and regular patterns, not a certified test."},
  "interlace": {"tff": 0, "bff": 0, "progressive": 250, "undetermined": 0, "repeated_fields": 0,
                "declared": "progressive", "detected": "progressive", "verdict": "ok", "consistent": true},
  "active_picture": {"frame_width": 1920, "frame_height": 1080, "width": 1920, "height": 1080,
                     "aspect": 1.778, "share": 1.0, "bars": "none", "changes": 0},
  "audio_checks": [{"track": 1, "channels": 2, "layout": "stereo",
                    "out_of_phase_s": 0.0, "out_of_phase_segments": 0,
                    "dual_mono": false, "difference_db": -3.2,
                    "silent_channels": [], "dc_offset_max_pct": 0.0, "dc_offset_pct": [0.0, 0.0],
                    "lfe_above_120hz_db": null, "lfe_full_band": null},
                   {"track": 2, "channels": 6, "layout": "5.1",
                    "out_of_phase_s": null, "out_of_phase_segments": null,
                    "dual_mono": null, "difference_db": null,
                    "silent_channels": [], "dc_offset_max_pct": 0.004,
                    "dc_offset_pct": [0.0, 0.0, 0.004, 0.0, 0.0, 0.0],
                    "lfe_above_120hz_db": -34.5, "lfe_full_band": false}],
  "audio_check_counts": {"out_of_phase_tracks": 0, "dual_mono_tracks": 0, "silent_channels": 0,
                         "dc_offset_max_pct": 0.004, "lfe_full_band_tracks": 0}})";

Json analysed_record() {
  Json p = record(kClean);
  // update replaces whole keys at the top level and, unlike merge_patch, keeps null values. The
  // clean record has none of these keys, so the detectors' figures and the empty event list stay
  // as they were.
  p["qc"].update(Json::parse(kAnalyses));
  return p;
}

// The worst frame, 0.4 % out of range, is under limit_pct, and 2 flashes in a second are under the
// limit of 3. The phase and dual mono rows judge the stereo track and the LFE row the 5.1 one,
// while the DC row gives the largest offset of both, 0.004 %.
constexpr const char* kCleanAnalysisRows =
    "PASS Legal levels (EBU R 103): no frame over 1 % out of range, worst 0.40 %\n"
    "PASS Legal gamut (EBU R 103): no frame over 1 % out of gamut, worst 0.00 %\n"
    "PASS Flashing (PSE): at most 2 flashes in one second (limit 3). A screening check for flashing and regular "
    "patterns, not a certified test.\n"
    "PASS Regular patterns (PSE): none\n"
    "PASS Interlace: declared progressive, 250 of 250 frames progressive\n"
    "PASS Active picture: full frame, 1920\u00d71080 for 100 % of the programme\n"
    "PASS Stereo phase: in phase\n"
    "PASS Dual mono: none\n"
    "PASS Silent channel: none\n"
    "PASS DC offset: at most 0.004 % of full scale\n"
    "PASS LFE band: track 2: -34.5 dB above 120 Hz\n";

// Each further analysis adds its rows after the detectors' own, in a fixed
// order, only when it ran; over a picture or sound that never decoded they
// say so.
TEST(SignalQcReport, FurtherAnalysesAddTheirRowsInOrderOnlyWhenTheyRan) {
  const std::string detectors =
      "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
      "PASS Black segments: none\n"
      "PASS Frozen picture: none\n"
      "PASS Silence: none\n"
      "PASS Suspected clipping: peak -9.03 dBFS\n";
  const Json report = *signal_qc_report(analysed_record());
  // Five detector rows are followed by eleven from the analyses, so the indexes 5, 6 and 7 used in
  // this test are levels, gamut and flashing. A new row ahead of them would shift these numbers.
  EXPECT_EQ(rows(report), detectors + kCleanAnalysisRows);
  EXPECT_EQ(report["overall"], "PASS");
  EXPECT_EQ(report["results"][7]["severity"], "HARD");  // flashing
  EXPECT_EQ(report["results"][6]["required"], "no frame over 1 % out of gamut (-5 % to 105 % of nominal)");

  // Only the analyses that ran; a track without stereo or LFE has no rows
  // for them.
  Json some = record(kClean);
  const Json all = Json::parse(kAnalyses);
  // The copied options have all the analyses switched on, but just two result blocks follow, so an
  // option alone must not add a row.
  some["qc"]["options"] = all["options"];
  some["qc"]["interlace"] = all["interlace"];
  // This is the 5.1 track, so the phase and dual mono rows go and the LFE row stays.
  // audio_check_counts is not copied, so the offset and the LFE figure have to come from the
  // track's own entry.
  some["qc"]["audio_checks"] = Json::array({all["audio_checks"][1]});
  EXPECT_EQ(rows(*signal_qc_report(some)), detectors +
                                               "PASS Interlace: declared progressive, 250 of 250 frames progressive\n"
                                               "PASS Silent channel: none\n"
                                               "PASS DC offset: at most 0.004 % of full scale\n"
                                               "PASS LFE band: track 2: -34.5 dB above 120 Hz\n");

  Json hdr = analysed_record();
  // The mode inside the levels block picks the limits that are stated; hdr in the options stays
  // false in this record.
  hdr["qc"]["levels"]["mode"] = "hdr";
  EXPECT_EQ((*signal_qc_report(hdr))["results"][5]["required"],
            "no frame over 1 % out of range (-7 % to 109 % of nominal)");

  // An analysis that ran but recorded no figure measured nothing: INFO,
  // never a pass.
  Json bare = record(kClean);
  // An empty block still counts as a run, so it gives INFO rows where a missing block gives none.
  // The interlace figures do exist, 51 + 45 + 4 = 100 frames, but favour no scan clearly, so they
  // are stated without a pass. The track has two channels but no layout, and gets no phase, dual
  // mono or LFE row.
  bare["qc"].update(Json::parse(R"({"options": {"levels": true, "pse": true, "interlace": true,
      "active_picture": true, "audio_checks": true, "hdr": false, "display_white_nits": 200},
      "levels": {"frames": 100}, "pse": {},
      "interlace": {"tff": 51, "bff": 45, "progressive": 4, "undetermined": 0, "repeated_fields": 0,
                    "declared": "progressive", "detected": "undetermined", "verdict": "undetermined",
                    "consistent": null},
      "active_picture": {}, "audio_checks": [{"track": 1, "channels": 2}]})"));
  // The flashing row ends in the screening sentence although this pse block has no note, so the
  // sentence must not depend on the record.
  EXPECT_EQ(rows(*signal_qc_report(bare)),
            detectors +
                "INFO Legal levels (EBU R 103): not measured: the pass recorded no figure\n"
                "INFO Legal gamut (EBU R 103): not measured: the pass recorded no figure\n"
                "INFO Flashing (PSE): not measured: the pass recorded no figure. A screening check for flashing "
                "and regular patterns, not a certified test.\n"
                "INFO Regular patterns (PSE): not measured: the pass recorded no figure\n"
                "INFO Interlace: declared progressive, no clear scan in 100 frames: 51 TFF, 45 BFF, 4 progressive\n"
                "INFO Active picture: not measured: the pass recorded no figure\n"
                "INFO Silent channel: not measured: the pass recorded no figure\n"
                "INFO DC offset: not measured: the pass recorded no figure\n");

  Json blind = analysed_record();
  // Only the list of streams is added: the clean analysis figures stay in the record, and a
  // picture of which 0.0 s decoded has to turn its passes into INFO. The sound decoded in full, so
  // its rows still pass.
  blind["qc"]["streams"] = Json::parse(
      R"([{"stream": 0, "type": "video", "track": null, "decoded_s": 0.0, "declared_s": 10.0, "complete": false},
          {"stream": 1, "type": "audio", "track": 1, "decoded_s": 10.0, "declared_s": 10.0, "complete": true}])");
  const std::string blind_rows = rows(*signal_qc_report(blind));
  EXPECT_NE(blind_rows.find("INFO Flashing (PSE): not checked: no picture decoded\n"), std::string::npos) << blind_rows;
  EXPECT_NE(blind_rows.find("INFO Active picture: not checked: no picture decoded\n"), std::string::npos);
  EXPECT_NE(blind_rows.find("PASS DC offset: at most 0.004 % of full scale\n"), std::string::npos);
}

// One planted fault per case over the clean record: its row's status, its
// measured text and its fix, with "@" the timecode of the fault at 25 fps
// from zero and at 29.97 drop-frame from 01:00:00;00. Every other row stays
// a PASS.
TEST(SignalQcReport, EachFurtherFindingSaysWhatWasMeasuredAndWhatToDoWhere) {
  const struct {
    // The pairs are applied in order, and the pointer "" means the whole qc object. A track needs
    // a pointer such as /audio_checks/0, because merge_patch replaces arrays whole: patched from
    // the root, the list would lose the other track and the figures not named.
    std::vector<std::pair<const char*, const char*>> patches;  // JSON pointer in qc, merged there
    const char* label;
    // An event alone does not raise its row. The gamut case also lists an out_of_range event, but
    // frames_out_of_range stays 0, so the levels row has to pass.
    const char* status;
    // The place comes from the events of the row's own type. In the gamut case first_t is 0.2,
    // which belongs to the out_of_range event, and the row must name 4.0 s. In the red flash case
    // worst_second_t is 5.0, but the runs at 5.0 and 8.0 s have 2 and 4 flashes, so 8.0 s is
    // named.
    const char* actual;
    const char* fix;  // nullptr: none
    // Empty where the expected texts hold no "@".
    const char* tc25;
    // Times are rounded down to a frame: 2.0 s at 30000/1001 is 59.94, so frame 59, or
    // 01:00:01;29. After the first minute two labels are skipped: 61.0 s is frame 1828, shown as
    // label 1830, or 01:01:01;00.
    const char* tc2997;
  } cases[] = {
      {{{"", R"({"levels": {"frames_out_of_range": 12, "worst_out_of_range_pct": 12.5, "first_t": 2.0},
                 "events": [{"type": "out_of_range", "start": 2.0, "end": 2.48, "duration": 0.48,
                             "preview_t": 2.04, "worst_pct": 12.5}]})"}},
       "Legal levels (EBU R 103)", "WARN", "12 frames over 1 % out of range, worst 12.50 %, first at @",
       "Legalise levels in the grade, or apply a broadcast-safe limiter, at @.", "00:00:02:00", "01:00:01;29"},
      {{{"", R"({"levels": {"frames_out_of_gamut": 1, "worst_out_of_gamut_pct": 3.1, "worst_out_of_gamut_t": 4.0,
                            "first_t": 0.2},
                 "events": [{"type": "out_of_range", "start": 0.2, "end": 0.24, "duration": 0.04,
                             "preview_t": 0.24, "worst_pct": 0.8},
                            {"type": "out_of_gamut", "start": 4.0, "end": 4.04, "duration": 0.04,
                             "preview_t": 4.04, "worst_pct": 3.1}]})"}},
       "Legal gamut (EBU R 103)", "WARN", "1 frame over 1 % out of gamut, worst 3.10 %, first at @",
       "Legalise the colours in the grade, or apply a broadcast-safe limiter, at @.", "00:00:04:00",
       "01:00:03;29"},
      {{{"", R"({"pse": {"flash_count": 42, "max_flashes_per_s": 5, "worst_second_t": 61.0,
                         "flash_seconds": [[61, 5], [62, 5]]},
                 "events": [{"type": "flash", "start": 61.0, "end": 63.0, "duration": 2.0, "preview_t": 61.04,
                             "flashes": 5}]})"}},
       "Flashing (PSE)", "FAIL",
       "5 flashes in one second at @ (limit 3). A screening check for flashing and regular patterns, not a "
       "certified test.",
       "Reduce the flash rate, or the area or contrast of the flashing, at @, and have the programme tested with a "
       "certified analyser before it goes to air.",
       "00:01:01:00", "01:01:01;00"},
      // Red flashing is judged on its own: the worst red run, not the first.
      {{{"", R"({"pse": {"red_flash_count": 9, "max_red_flashes_per_s": 4, "worst_second_t": 5.0},
                 "events": [{"type": "red_flash", "start": 5.0, "end": 6.0, "duration": 1.0, "preview_t": 5.04,
                             "flashes": 2},
                            {"type": "red_flash", "start": 8.0, "end": 9.0, "duration": 1.0, "preview_t": 8.04,
                             "flashes": 4}]})"}},
       "Flashing (PSE)", "FAIL",
       "4 red flashes in one second at @ (limit 3). A screening check for flashing and regular patterns, not a "
       "certified test.",
       "Reduce the flash rate, or the area or contrast of the flashing, at @, and have the programme tested with a "
       "certified analyser before it goes to air.",
       "00:00:08:00", "01:00:07;29"},
      // Three in one second is within the limit.
      {{{"", R"({"pse": {"max_flashes_per_s": 3}})"}},
       "Flashing (PSE)", "PASS",
       "at most 3 flashes in one second (limit 3). A screening check for flashing and regular patterns, not a "
       "certified test.",
       nullptr, "", ""},
      {{{"", R"({"pse": {"pattern_count": 2},
                 "events": [{"type": "pattern", "start": 10.0, "end": 12.0, "duration": 2.0, "preview_t": 10.04},
                            {"type": "pattern", "start": 20.0, "end": 21.0, "duration": 1.0, "preview_t": 20.04}]})"}},
       "Regular patterns (PSE)", "WARN",
       "2 regular patterns, first at @",
       "Look at @: lower the contrast of the stripes or checks, make them smaller, or shorten the shot.",
       "00:00:10:00", "01:00:09;29"},
      {{{"/interlace", R"({"tff": 240, "progressive": 10, "detected": "tff",
                           "verdict": "interlaced_declared_progressive", "consistent": false})"}},
       "Interlace", "WARN", "declared progressive, 240 of 250 frames interlaced (TFF)",
       "Deinterlace, or flag the file interlaced TFF.", "", ""},
      {{{"/interlace", R"({"bff": 250, "progressive": 0, "declared": "tff", "detected": "bff",
                           "verdict": "field_order_mismatch", "consistent": false})"}},
       "Interlace", "WARN", "declared interlaced TFF, 250 of 250 frames interlaced (BFF)",
       "Flag the file interlaced BFF, or re-export it in the field order it declares.", "", ""},
      {{{"/interlace", R"({"progressive": 40, "repeated_fields": 50, "detected": "telecined",
                           "verdict": "telecined_declared_progressive", "consistent": false})"}},
       "Interlace", "WARN", "declared progressive, telecined, 50 repeated fields in 40 frames",
       "Remove the pulldown (inverse telecine) and deliver the progressive frames, or flag the file as it is.", "",
       ""},
      // The detector could not tell: nothing to fix, nothing passed.
      {{{"/interlace", R"({"progressive": 0, "undetermined": 250, "declared": null, "detected": "undetermined",
                           "verdict": "undetermined", "consistent": null})"}},
       "Interlace", "INFO", "no scan declared, no clear scan in 250 frames: 250 undetermined", nullptr, "", ""},
      {{{"/active_picture", R"({"width": 1440, "aspect": 1.333, "bars": "pillarbox"})"}},
       "Active picture", "WARN", "1440\u00d71080 pillarbox (4:3) in 1920\u00d71080 for 100 % of the programme",
       "Check that the bars are intended; reframe or deliver at the active aspect.", "", ""},
      {{{"", R"({"active_picture": {"height": 800, "aspect": 2.4, "share": 0.873, "bars": "letterbox", "changes": 1},
                 "events": [{"type": "active_picture", "start": 30.0, "end": 40.0, "duration": 10.0,
                             "preview_t": 30.04, "width": 1920, "height": 1080, "aspect": 1.778}]})"}},
       "Active picture", "WARN",
       "1920\u00d7800 letterbox (2.39:1) in 1920\u00d71080 for 87.3 % of the programme; 1 other active area, "
       "first at @",
       "Check that the bars are intended; reframe or deliver at the active aspect.", "00:00:30:00", "01:00:29;29"},
      {{{"/audio_checks/0", R"({"out_of_phase_s": 3.2, "out_of_phase_segments": 2})"},
        {"", R"({"audio_check_counts": {"out_of_phase_tracks": 1},
                 "events": [{"type": "out_of_phase", "start": 7.5, "end": 9.5, "duration": 2.0, "preview_t": 7.5,
                             "track": 1}]})"}},
       "Stereo phase", "WARN", "track 1: out of phase for 3.2 s in 2 passages, first at @",
       "Listen at @ on track 1: one channel's polarity is reversed; invert it where it is, or correct the wiring, "
       "and re-export.",
       "00:00:07:12", "01:00:07;14"},
      {{{"/audio_checks/0", R"({"dual_mono": true, "difference_db": null})"},
        {"/audio_check_counts", R"({"dual_mono_tracks": 1})"}},
       "Dual mono", "WARN", "track 1: dual mono (identical channels)",
       "Check that track 1 is meant to be mono; if stereo was expected, deliver the stereo mix.", "", ""},
      {{{"/audio_checks/0", R"({"silent_channels": ["FR"]})"}, {"/audio_check_counts", R"({"silent_channels": 1})"}},
       "Silent channel", "WARN", "track 1: FR silent",
       "Listen to track 1 FR: route the missing channel, or confirm that it is meant to be silent.", "", ""},
      // A silent LFE is common and not counted.
      {{{"/audio_checks/1", R"({"silent_channels": ["LFE"]})"}},
       "Silent channel", "PASS", "none (track 2: LFE silent)", nullptr, "", ""},
      {{{"/audio_checks/1", R"({"dc_offset_max_pct": 0.352, "dc_offset_pct": [0.0, 0.0, 0.352, 0.0, 0.01, 0.0]})"},
        {"/audio_check_counts", R"({"dc_offset_max_pct": 0.352})"}},
       "DC offset", "WARN", "0.352 % of full scale on track 2 FC",
       "Remove the offset on track 2 FC with a high-pass filter of a few hertz, or fix the converter that adds it, "
       "and re-export.",
       "", ""},
      {{{"/audio_checks/1", R"({"lfe_above_120hz_db": -12.3, "lfe_full_band": true})"},
        {"/audio_check_counts", R"({"lfe_full_band_tracks": 1})"}},
       "LFE band", "WARN", "track 2: -12.3 dB above 120 Hz",
       "Low-pass the LFE of track 2 at 120 Hz, and check that no full-range channel was routed to it.", "", ""},
  };
  const auto at = [](std::string text, const std::string& tc) {
    // The search goes on behind the inserted timecode, so a text with several marks gets them all
    // replaced, and a text without one comes back unchanged.
    for (auto pos = text.find('@'); pos != std::string::npos; pos = text.find('@', pos + tc.size()))
      text.replace(pos, 1, tc);
    return text;
  };
  for (const auto& c : cases) {
    for (const bool ntsc : {false, true}) {
      // A fresh record for each run keeps the patches of one case out of the next.
      Json p = analysed_record();
      // A null in a patch deletes the key instead of storing null. The undetermined interlace case
      // is therefore read without declared and consistent, and the dual mono case without
      // difference_db.
      for (const auto& [pointer, patch] : c.patches) p["qc"][Json::json_pointer(pointer)].merge_patch(Json::parse(patch));
      if (ntsc) {
        // The event times in seconds stay the same, so the two runs may differ only in their
        // labels. Both fields are needed: the rate gives the frame number, and the start with its
        // drop_frame flag gives the label.
        p["video"]["fps"] = 29.97;
        p["timecode"] = {{"start", "01:00:00;00"}, {"drop_frame", true}, {"source", "tmcd track"}};
      }
      const std::string tc = ntsc ? c.tc2997 : c.tc25;
      SCOPED_TRACE(std::string(c.label) + " " + c.actual + (ntsc ? " at 29.97 DF" : " at 25"));
      const Json report = *signal_qc_report(p);
      // Points into report, so it must not be used after this pass of the loop, when report is
      // gone.
      const Json* row = nullptr;
      for (const Json& r : report["results"]) {
        if (r["label"] == c.label)
          row = &r;
        else
          EXPECT_EQ(r["status"], "PASS") << r["label"];
      }
      // ASSERT and not EXPECT, because the lines below dereference row. A label that is not in the
      // report would leave it null.
      ASSERT_NE(row, nullptr);
      EXPECT_EQ((*row)["status"], c.status);
      EXPECT_EQ((*row)["actual"], at(c.actual, tc));
      // A null fix in the table stands for a JSON null in the result, which is expected of the
      // PASS and INFO cases.
      EXPECT_EQ((*row)["fix"], c.fix ? Json(at(c.fix, tc)) : Json());
      // INFO carries no weight in the overall result: in the undetermined interlace case every
      // other row passes, so the report as a whole is a PASS. A WARN or FAIL becomes the overall
      // result even as the only one.
      EXPECT_EQ(report["overall"], std::string(c.status) == "INFO" ? "PASS" : c.status);
    }
  }
}

}  // namespace
}  // namespace corvane
