#include "specs_and_rules/qc_report.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace corvane {
namespace {

// A properties record with a 25 fps picture, sound, and `qc` over it.
Json record(const char* qc) {
  Json p = Json::parse(R"({"duration_s": 10.0, "video": {"width": 320, "height": 240, "fps": 25.0},
                           "audio": {"codec": "aac"}})");
  p["qc"] = Json::parse(qc);
  return p;
}

// "status label: actual" per result, one per line.
std::string rows(const Json& report) {
  std::string out;
  for (const Json& r : report["results"])
    out += r["status"].get<std::string>() + " " + r["label"].get<std::string>() + ": " +
           r["actual"].get<std::string>() + "\n";
  return out;
}

constexpr const char* kClean =
    R"({"analyzed": true, "black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0,
        "freeze_segment_count": 0, "silence_segment_count": 0, "has_audio": true, "audio_peak_dbfs": -9.03,
        "audio_clipping_suspected": false, "note": null, "events": [], "decode_errors": 0, "decoded_s": 10.0,
        "declared_s": 10.0})";

TEST(SignalQcReport, AbsentWithoutQc) {
  EXPECT_FALSE(signal_qc_report(Json::parse(R"({"duration_s": 3.0})")).has_value());
  EXPECT_FALSE(signal_qc_report(Json::parse(R"({"qc": null})")).has_value());
}

TEST(SignalQcReport, CleanFilePassesEveryCheck) {
  const Json report = *signal_qc_report(record(kClean));
  EXPECT_EQ(report["spec_name"], "Signal QC");
  EXPECT_EQ(report["overall"], "PASS");
  EXPECT_EQ(dump_json(report["counts"]), R"({"PASS": 5, "FAIL": 0, "WARN": 0, "INFO": 0, "NOT_CHECKED": 0})");
  EXPECT_EQ(rows(report),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "PASS Black segments: none\n"
            "PASS Frozen picture: none\n"
            "PASS Silence: none\n"
            "PASS Suspected clipping: peak -9.03 dBFS\n");
  const Json& decode = report["results"][0];
  EXPECT_EQ(decode["message"],
            "File decodes completely: PASS \u2014 required decodes to the end without errors, measured decoded 10 s "
            "of 10 s, no errors");
  EXPECT_EQ(decode["fix"], nullptr);
  EXPECT_EQ(decode["expected"], "decodes to the end without errors");
}

// Findings pass only over what decoded: a sound or a picture of which
// nothing decoded was never looked at, and says so.
TEST(SignalQcReport, FindingsOverWhatNeverDecodedAreNotPasses) {
  const auto with_streams = [](const char* streams) {
    Json qc = Json::parse(kClean);
    qc["decode_errors"] = 2;
    qc["note"] = "FFmpeg reported 1 decoding error, the first near 0.00 s.";
    qc["streams"] = Json::parse(streams);
    qc["not_checked"] = Json::array();
    Json p = record("{}");
    p["qc"] = qc;
    return p;
  };
  EXPECT_EQ(rows(*signal_qc_report(with_streams(
                R"([{"stream": 0, "type": "video", "track": null, "decoded_s": 4.0, "declared_s": 10.0, "complete": false},
                    {"stream": 1, "type": "audio", "track": 1, "decoded_s": null, "declared_s": 10.0, "complete": null}])"))),
            "FAIL File decodes completely: FFmpeg reported 1 decoding error, the first near 0.00 s.\n"
            "PASS Black segments: none\n"
            "PASS Frozen picture: none\n"
            "INFO Silence: not checked: no sound decoded\n"
            "INFO Suspected clipping: not checked: no sound decoded\n");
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
      EXPECT_EQ(r["track"], nullptr) << r["label"];
      bounds += r["label"].get<std::string>() + " " + dump_json(r["bounds"]) + "\n";
    }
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
    p["qc"].merge_patch(Json::parse(c.change));
    const Json report = *signal_qc_report(p);
    SCOPED_TRACE(c.change);
    EXPECT_EQ(report["overall"], "FAIL");
    const Json& decode = report["results"][0];
    EXPECT_EQ(decode["status"], "FAIL");
    EXPECT_EQ(decode["severity"], "HARD");
    EXPECT_EQ(decode["actual"], c.actual);
    EXPECT_EQ(decode["delta"], c.delta ? Json(c.delta) : Json());
    EXPECT_TRUE(decode["fix"].get<std::string>().starts_with("Re-export the file, or re-transfer it")) << decode;
    EXPECT_TRUE(decode["explanation"].is_string());
  }
  // Within half a second (and a frame) of the declared end is complete.
  Json close = record(kClean);
  close["qc"]["decoded_s"] = 9.52;
  EXPECT_EQ(signal_qc_report(close)->at("overall"), "PASS");
}

TEST(SignalQcReport, EachKindOfFindingIsOneWarnSayingWhereToLook) {
  Json p = record(kClean);
  p["qc"].merge_patch(Json::parse(R"({
      "black_segment_count": 2, "longest_black_s": 3.0, "total_black_s": 3.5, "freeze_segment_count": 1,
      "silence_segment_count": 1, "audio_peak_dbfs": 0.0, "audio_clipping_suspected": true,
      "events": [{"type": "black", "start": 1.5, "end": 2.0, "duration": 0.5, "preview_t": 1.42},
                 {"type": "black", "start": 5.0, "end": 8.0, "duration": 3.0, "preview_t": 4.92},
                 {"type": "freeze", "start": 8.52, "preview_t": 8.72},
                 {"type": "silence", "start": 61.25, "preview_t": 61.25, "end": 64.25, "duration": 3.0}],
      "decoded_s": 10.0})"));
  const Json report = *signal_qc_report(p);
  EXPECT_EQ(report["overall"], "WARN");
  EXPECT_EQ(dump_json(report["counts"]), R"({"PASS": 1, "FAIL": 0, "WARN": 4, "INFO": 0, "NOT_CHECKED": 0})");
  EXPECT_EQ(rows(report),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "WARN Black segments: 2 black segments, longest 3 s, first at 00:00:01:12\n"
            // The freeze has no end: it runs to where the decode ended.
            "WARN Frozen picture: 1 freeze, longest 1.48 s, first at 00:00:08:13\n"
            "WARN Silence: 1 silence, longest 3 s, first at 00:01:01:06\n"
            "WARN Suspected clipping: peak 0 dBFS\n");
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
  silent["qc"]["has_audio"] = false;
  EXPECT_EQ(rows(*signal_qc_report(silent)),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "PASS Black segments: none\n"
            "PASS Frozen picture: none\n");
  Json sound = record(kClean);
  sound["video"] = nullptr;
  EXPECT_EQ(rows(*signal_qc_report(sound)),
            "PASS File decodes completely: decoded 10 s of 10 s, no errors\n"
            "PASS Silence: none\n"
            "PASS Suspected clipping: peak -9.03 dBFS\n");
  // A run stored before the pass counted decoding damage still reads.
  Json old = record(R"({"analyzed": true, "black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0,
                        "freeze_segment_count": 0, "silence_segment_count": 0, "has_audio": false,
                        "audio_peak_dbfs": null, "audio_clipping_suspected": null, "note": null, "events": []})");
  EXPECT_EQ(rows(*signal_qc_report(old)),
            "PASS File decodes completely: no decoding errors reported\nPASS Black segments: none\nPASS Frozen "
            "picture: none\n");
}

TEST(SignalQcReport, Timecodes) {
  EXPECT_EQ(qc_timecode(0, Json(25.0)), "00:00:00:00");
  EXPECT_EQ(qc_timecode(3661.52, Json(25.0)), "01:01:01:13");
  // Frame 30 of 29.97 starts at 1.001 s: at 1.0 s frame 29 is on screen.
  EXPECT_EQ(qc_timecode(1.0, Json(29.97)), "00:00:00:29");
  EXPECT_EQ(qc_timecode(61.25, Json()), "00:01:01.250");
  EXPECT_EQ(qc_timecode(-3, Json(25)), "00:00:00:00");
}

// Seconds into a file, advanced from its start timecode by the frames shown
// until then; drop-frame labels as SMPTE 12M counts them.
TEST(SignalQcReport, SecondsFromTheFilesStartTimecode) {
  const auto tc = [](const char* start, bool drop) {
    return Json{{"start", start}, {"drop_frame", drop}, {"source", "tmcd track"}};
  };
  const double frame_2997 = 1001.0 / 30000, frame_5994 = 1001.0 / 60000;
  const struct {
    double seconds;
    Json fps, timecode;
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
  EXPECT_EQ(report["results"][1]["actual"], "1 black segment, longest 1 s, first at 01:00:20:00");
  EXPECT_EQ(report["results"][1]["fix"],
            "Look at 01:00:20:00: trim black that the edit does not intend, or put the missing picture back, and "
            "re-export.");
  p["timecode"] = nullptr;
  report = *signal_qc_report(p);
  EXPECT_EQ(report["results"][1]["actual"], "1 black segment, longest 1 s, first at 00:00:20:00");
  p.erase("timecode");
  EXPECT_EQ((*signal_qc_report(p))["results"][1]["actual"], "1 black segment, longest 1 s, first at 00:00:20:00");
}

}  // namespace
}  // namespace corvane
