// Tables of cases for the pure parts of the media modules: the value rules of
// the properties record, the HDR side-data scan, the loudnorm block search
// and the QC log scan. Log texts are recorded from FFmpeg 5.1.
#include "core/json.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/probe_internal.h"
#include "media/qc.h"
#include "media/qc_internal.h"
#include "media/values.h"
#include "core/errors.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Comparing the JSON text is stricter than comparing values: it tells 25 from 25.0, and it can
// match NaN, which equals nothing as a number.
std::string out(const Json& v) { return dump_json(v); }

// The integer rule cuts a JSON number toward zero, so 25.9 gives 25 and -25.9 gives -25, but a
// string must hold a whole number and "1.5" gives null. The float rule also reads exponents,
// infinity and NaN from strings. Blanks around the digits are allowed by both; booleans and arrays
// are never numbers.
TEST(ValueRules, ToIntAndToFloat) {
  const struct {
    const char* in;  // JSON text of the raw value
    const char* to_int;
    const char* to_float;
  } cases[] = {
      {"25", "25", "25.0"},
      {"25.9", "25", "25.9"},
      {"-25.9", "-25", "-25.9"},
      {R"("48000")", "48000", "48000.0"},
      {R"(" -12 ")", "-12", "-12.0"},
      {R"("1.5")", "null", "1.5"},
      {R"("1e3")", "null", "1000.0"},
      {R"("abc")", "null", "null"},
      {R"("")", "null", "null"},
      {R"("N/A")", "null", "null"},
      {R"("inf")", "null", "Infinity"},
      {R"("nan")", "null", "NaN"},
      {"null", "null", "null"},
      {"true", "null", "null"},
      {"[1]", "null", "null"},
  };
  // Both rules are run on the same parsed value, so a row shows where they part, as "1e3" does
  // with null and 1000.0.
  for (const auto& c : cases) {
    const Json v = Json::parse(c.in);
    EXPECT_EQ(out(int_value(v)), c.to_int) << c.in;
    EXPECT_EQ(out(float_value(v)), c.to_float) << c.in;
  }
}

// Rates are rounded to two decimals and pixel aspects to four. A fraction needs whole numbers on
// both sides of its separator, and a zero on either side gives null instead of a division or a
// useless zero.
TEST(ValueRules, FrameRateAndPixelAspect) {
  const struct {
    const char* in;
    // 24000/1001 is 23.976..., so 23.98. 1/1000 is 0.001 and becomes 0.0, not null, since neither
    // part is zero. Blanks may surround the fraction but not its slash, a string without a slash
    // is read as a decimal, and the bare JSON number 25 gives null because only strings are read.
    const char* fps;
  } fps_cases[] = {
      {R"("30000/1001")", "29.97"}, {R"("24000/1001")", "23.98"}, {R"("25/1")", "25.0"},
      {R"("60000/1001")", "59.94"}, {R"(" 50/1 ")", "50.0"},      {R"("23.976")", "23.98"},
      {R"("2.5e1")", "25.0"},       {R"("-25/1")", "-25.0"},      {R"("0/0")", "null"},
      {R"("0/1")", "null"},         {R"("25/0")", "null"},        {R"("1/1000")", "0.0"},
      {R"("")", "null"},            {R"("25/1.5")", "null"},      {R"("25 / 1")", "null"},
      {R"("inf")", "null"},         {R"("abc")", "null"},         {"null", "null"},
      {"25", "null"},
  };
  for (const auto& c : fps_cases) EXPECT_EQ(out(fps_to_float(Json::parse(c.in))), c.fps) << c.in;

  const struct {
    const char* in;
    // 10:11 is 0.90909..., so 0.9091. The colon is the only separator taken, and exactly two parts
    // are allowed, so "1:1:1" and "16/9" both give null.
    const char* par;
  } par_cases[] = {
      {R"("1:1")", "1.0"},   {R"("4:3")", "1.3333"}, {R"("10:11")", "0.9091"}, {R"("64:45")", "1.4222"},
      {R"("0:1")", "null"},  {R"("0:0")", "null"},   {R"("1:0")", "null"},     {R"("1:1:1")", "null"},
      {R"("16/9")", "null"}, {R"("a:b")", "null"},   {R"("1.5:1")", "null"},   {R"("")", "null"},
      {"null", "null"},
  };
  for (const auto& c : par_cases) EXPECT_EQ(out(pixel_aspect(Json::parse(c.in))), c.par) << c.in;
}

// Lookup is by exact name: another case, another byte order or a format not in the table gives no
// result instead of a guess.
TEST(ValueRules, PixelFormatTable) {
  const struct {
    const char* fmt;
    const char* chroma;
    // Bits of one component, not of a whole pixel: rgb48le packs three components of 16 bits.
    int depth;
  } cases[] = {
      {"yuv420p", "4:2:0", 8},      {"yuvj422p", "4:2:2", 8},     {"yuv444p10le", "4:4:4", 10},
      {"yuv422p12le", "4:2:2", 12}, {"p010le", "4:2:0", 10},      {"gbrp12le", "4:4:4", 12},
      {"rgb48le", "4:4:4", 16},     {"xyz12le", "XYZ", 12},
  };
  for (const auto& c : cases) {
    const auto info = pix_fmt_info(c.fmt);
    // The optional is dereferenced next, so a missing entry must end the test here.
    ASSERT_TRUE(info) << c.fmt;
    EXPECT_EQ(info->chroma, c.chroma);
    EXPECT_EQ(info->bit_depth, c.depth);
  }
  // The video record turns such a miss into null chroma and depth, as the nv12 rows of
  // VideoEdgeCases show.
  for (const char* unknown : {"YUV420P", "yuv420p10be", "nv12", ""}) EXPECT_FALSE(pix_fmt_info(unknown)) << unknown;

  // The alpha, RGB and 12-bit families of mastering codecs, and their alpha.
  const struct {
    const char* fmt;
    const char* chroma;
    int depth;
    // Alpha is reported apart and leaves the other two alone: yuva444p12le and yuv444p12le share
    // 4:4:4 and 12.
    bool alpha;
  } more[] = {
      {"yuva444p12le", "4:4:4", 12, true}, {"yuva422p10le", "4:2:2", 10, true}, {"gbrap12le", "4:4:4", 12, true},
      {"rgba", "4:4:4", 8, true},          {"gbrp16le", "4:4:4", 16, false},    {"yuv444p12le", "4:4:4", 12, false},
      {"yuv420p", "4:2:0", 8, false},
  };
  for (const auto& c : more) {
    const auto info = pix_fmt_info(c.fmt);
    ASSERT_TRUE(info) << c.fmt;
    EXPECT_EQ(info->chroma, c.chroma) << c.fmt;
    EXPECT_EQ(info->bit_depth, c.depth) << c.fmt;
    EXPECT_EQ(info->alpha, c.alpha) << c.fmt;
  }
}

// The type is matched without regard to case. A later content light entry replaces both values of
// an earlier one, so an entry without numbers turns 1000 and 400 back into null. Entries of the
// wrong kind are skipped, and output that is empty, not JSON or not an object yields three nulls
// instead of an exception.
TEST(HdrSideData, ScansEveryEntryAndLetsLaterContentLightWin) {
  const struct {
    const char* output;
    const char* expected;  // mastering_display, max_cll, max_fall
  } cases[] = {
      {R"({"frames": [{"side_data_list": [{"side_data_type": "Mastering display metadata"},
          {"side_data_type": "Content light level metadata", "max_content": 1000, "max_average": 400}]}]})",
       "[true, 1000, 400]"},
      {R"({"frames": [{"side_data_list": [{"side_data_type": "MASTERING DISPLAY metadata"}]}]})",
       "[true, null, null]"},
      {R"({"frames": [{"side_data_list": [
          {"side_data_type": "Content light level metadata", "max_content": 1000, "max_average": 400},
          {"side_data_type": "Content light level metadata"}]}]})",
       "[null, null, null]"},
      {R"({"frames": [{"side_data_list": [{"side_data_type": "Content light level metadata",
          "max_content": "800", "max_average": 200.7}]}]})",
       "[null, 800, 200]"},
      {R"({"frames": [{"side_data_list": ["junk", 3, {"side_data_type": null}, {}]}, {}, 7]})",
       "[null, null, null]"},
      {R"({"frames": []})", "[null, null, null]"},
      {"", "[null, null, null]"},
      {"not json", "[null, null, null]"},
      {"[1, 2]", "[null, null, null]"},
  };
  // The light levels follow the integer rule: the string "800" becomes 800 and 200.7 is cut to
  // 200.
  for (const auto& c : cases) {
    const HdrSideData hdr = parse_hdr_side_data(c.output);
    EXPECT_EQ(out(Json::array({hdr.mastering_display, hdr.max_cll, hdr.max_fall})), c.expected) << c.output;
  }
}

// The block's values are quoted strings, as the filter prints them. Two have three decimals to
// show the rounding: -1.504 becomes -1.5, and -33.125 becomes -33.12 because an exact half goes to
// the even digit.
const char* kLoudnormLog =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo\n"
    "[Parsed_loudnorm_0 @ 0x55d0c8a1c2c0] \n"
    "{\n"
    "\t\"input_i\" : \"-23.00\",\n"
    "\t\"input_tp\" : \"-1.504\",\n"
    "\t\"input_lra\" : \"0.00\",\n"
    "\t\"input_thresh\" : \"-33.125\",\n"
    "\t\"output_i\" : \"-24.00\",\n"
    "\t\"normalization_type\" : \"dynamic\",\n"
    "\t\"target_offset\" : \"0.00\"\n"
    "}\n";

// A log can hold several brace blocks, so the search goes by the input_i key and not by position.
// Values that are missing or not finite become null one by one without spoiling the rest, while
// the message about a file without any stream gives has_audio false instead of an error.
TEST(LoudnormLog, FindsTheFirstFlatBlockHoldingInputI) {
  const struct {
    std::string log;
    const char* expected;
  } cases[] = {
      {kLoudnormLog, R"({"has_audio": true, "integrated_lufs": -23.0, "true_peak_dbtp": -1.5, "lra": 0.0, )"
                     R"("threshold_lufs": -33.12})"},
      // Silent audio: "-inf" values are null, the measurement still has audio.
      {"{\n\"input_i\" : \"-inf\", \"input_tp\" : \"-inf\", \"input_lra\" : \"0.00\", \"input_thresh\" : \"-70.00\"}",
       R"({"has_audio": true, "integrated_lufs": null, "true_peak_dbtp": null, "lra": 0.0, "threshold_lufs": -70.0})"},
      // Earlier braces without the key, and a nested block, are passed over.
      {"meta {\"x\": 1}\n{\"a\": {\"b\": 1}, \"input_i\": \"-1\"}\n{\"input_i\": \"-16.5\", \"input_tp\": \"nan\"}",
       R"({"has_audio": true, "integrated_lufs": -16.5, "true_peak_dbtp": null, "lra": null, "threshold_lufs": null})"},
      {"Output file #0 does not contain any stream\n",
       R"({"has_audio": false, "integrated_lufs": null, "true_peak_dbtp": null, "lra": null, "threshold_lufs": null})"},
  };
  // A comparison of the whole text also pins the order of the keys.
  for (const auto& c : cases) EXPECT_EQ(out(parse_loudnorm_log(c.log)), c.expected) << c.log;
}

// When no block can be read the error must carry what FFmpeg said, trimmed and cut to its last 800
// characters. The long case has 900 letters and one two-byte character: the tail keeps 799 letters
// and that character, where counting bytes would keep only 798.
TEST(LoudnormLog, FailureCarriesTheTrimmedTailOfTheLog) {
  const std::string prefix = "Could not parse loudnorm output. ffmpeg said:\n";
  const struct {
    std::string log;
    std::string expected_tail;
  } cases[] = {
      {"  missing.mp4: No such file or directory\n\n", "missing.mp4: No such file or directory"},
      {"{\"input_i\": -23, }", "{\"input_i\": -23, }"},  // a block that is not JSON
      {"[\"input_i\"]", "[\"input_i\"]"},
      {std::string(900, 'x') + "\xC3\xA9\n", std::string(799, 'x') + "\xC3\xA9"},  // 800 characters, not bytes
  };
  for (const auto& c : cases) {
    try {
      parse_loudnorm_log(c.log);
      // Reached only when nothing was thrown; without it a log that parses by mistake would pass
      // silently.
      ADD_FAILURE() << "expected LoudnessError for " << c.log;
    } catch (const LoudnessError& e) {
      // The right side is a std::string, so the text is compared and not two pointers.
      EXPECT_EQ(e.what(), prefix + c.expected_tail);
    }
  }
}

// Recorded from a QC pass over a file with 1 s of black, a freeze and a
// silence (addresses vary from run to run).
const char* kQcLog =
    "[blackdetect @ 0x5581e0c3e1c0] black_start:0 black_end:1 black_duration:1\n"
    "[freezedetect @ 0x5581e0c40a00] lavfi.freezedetect.freeze_start: 1\n"
    "[freezedetect @ 0x5581e0c40a00] lavfi.freezedetect.freeze_duration: 3\n"
    "[freezedetect @ 0x5581e0c40a00] lavfi.freezedetect.freeze_end: 4\n"
    "[silencedetect @ 0x5581e0c41b40] silence_start: 4.00098\n"
    "[silencedetect @ 0x5581e0c41b40] silence_end: 7 | silence_duration: 2.99902\n"
    "[Parsed_astats_1 @ 0x5581e0c42c80] Channel: 1\n"
    "[Parsed_astats_1 @ 0x5581e0c42c80] Peak level dB: -16.083647\n"
    "[Parsed_astats_1 @ 0x5581e0c42c80] Overall\n"
    "[Parsed_astats_1 @ 0x5581e0c42c80] Peak level dB: -16.083647\n";

TEST(QcLog, MetricsAndEventsFromARecordedPass) {
  // The peak of -16.083647 is rounded to -16.08, and the silence start of 4.00098 is kept as
  // logged while its preview time is rounded to 4.001. A freeze and a silence have their start and
  // preview before their end because FFmpeg logs the end on a later line; a black run comes whole
  // on one line.
  EXPECT_EQ(out(parse_qc_log(kQcLog, true)),
            R"({"analyzed": true, "black_segment_count": 1, "longest_black_s": 1.0, "total_black_s": 1.0, )"
            R"("freeze_segment_count": 1, "silence_segment_count": 1, "has_audio": true, "audio_peak_dbfs": -16.08, )"
            R"("audio_clipping_suspected": false, "note": null, "events": [)"
            R"({"type": "black", "start": 0.0, "end": 1.0, "duration": 1.0, "preview_t": 0.0}, )"
            R"({"type": "freeze", "start": 1.0, "preview_t": 1.2, "end": 4.0, "duration": 3.0}, )"
            R"({"type": "silence", "start": 4.00098, "preview_t": 4.001, "end": 7.0, "duration": 2.99902}], )"
            R"("decode_errors": 0, "decoded_s": 0.0, "declared_s": null, "streams": [], "not_checked": []})");
  // Without the audio chain no silence is counted or listed and no peak read.
  EXPECT_EQ(out(parse_qc_log(kQcLog, false)),
            R"({"analyzed": true, "black_segment_count": 1, "longest_black_s": 1.0, "total_black_s": 1.0, )"
            R"("freeze_segment_count": 1, "silence_segment_count": 0, "has_audio": false, "audio_peak_dbfs": null, )"
            R"("audio_clipping_suspected": null, "note": null, "events": [)"
            R"({"type": "black", "start": 0.0, "end": 1.0, "duration": 1.0, "preview_t": 0.0}, )"
            R"({"type": "freeze", "start": 1.0, "preview_t": 1.2, "end": 4.0, "duration": 3.0}], )"
            R"("decode_errors": 0, "decoded_s": 0.0, "declared_s": null, "streams": [], "not_checked": []})");
  // An empty log is still an analyzed pass: counts and sums are zero, while values that were never
  // measured, the peak and the clipping verdict, stay null.
  EXPECT_EQ(out(parse_qc_log("", true)),
            R"({"analyzed": true, "black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0, )"
            R"("freeze_segment_count": 0, "silence_segment_count": 0, "has_audio": true, "audio_peak_dbfs": null, )"
            R"("audio_clipping_suspected": null, "note": null, "events": [], "decode_errors": 0, "decoded_s": 0.0, )"
            R"("declared_s": null, "streams": [], "not_checked": []})");
}

// Black frames are identical frames: freezedetect reports a long black run
// as a freeze too. Recorded from a pass over 3 s of black, 2 s of picture
// and 2.5 s of black to the end (the last freeze has no end).
TEST(QcLog, AFreezeInsideABlackSegmentIsThatSegment) {
  // The detectors do not report in order of time: the freeze starts before the black line that
  // covers it is printed. The last freeze is never closed, so its extent has to come from how far
  // the decode went.
  const std::string log =
      "  Duration: 00:00:07.52, start: 0.000000, bitrate: 189 kb/s\n"
      "[freezedetect @ 0x55bd083d9700] lavfi.freezedetect.freeze_start: 0\n"
      "[blackdetect @ 0x55e85ebffa40] black_start:0 black_end:3 black_duration:3\n"
      "[freezedetect @ 0x55bd083d9700] lavfi.freezedetect.freeze_duration: 3\n"
      "[freezedetect @ 0x55bd083d9700] lavfi.freezedetect.freeze_end: 3\n"
      "[freezedetect @ 0x55bd083d9700] lavfi.freezedetect.freeze_start: 5\n"
      "frame=  188 fps=0.0 q=-0.0 Lsize=N/A time=00:00:07.52 bitrate=N/A speed=46.2x    \n"
      "[blackdetect @ 0x55e85ebffa40] black_start:5 black_end:7.48 black_duration:2.48\n";
  const Json m = parse_qc_log(log, false);
  EXPECT_EQ(m["black_segment_count"], 2);
  // Both freezes fold into the black runs. The open one starts at 5 and would reach 7.52, while
  // the black ends at 7.48; a gap of 0.04 s, one picture at 25 fps, must not make it a finding of
  // its own.
  EXPECT_EQ(m["freeze_segment_count"], 0);
  std::string types;
  for (const Json& e : m["events"]) types += e["type"].get<std::string>() + " ";
  EXPECT_EQ(types, "black black ");
  // Taken from the time of the last progress line, while the declared length is read from the
  // Duration line.
  EXPECT_EQ(m["decoded_s"], 7.52);
  EXPECT_EQ(m["declared_s"], 7.52);

  // A still picture that outlasts the black is a finding of its own, with
  // its logged end; so is one that starts before it.
  const std::string longer =
      "black_start:0 black_end:1 black_duration:1\n"
      "freeze_start: 0\nfreeze_duration: 4\nfreeze_end: 4\n"
      "black_start:6 black_end:9 black_duration:3\n"
      "freeze_start: 5.5\nfreeze_duration: 3.5\nfreeze_end: 9\n";
  // The first freeze runs to 4 though the black ends at 1, and the second starts at 5.5, half a
  // second before its black. Neither lies inside a black run, so both are counted.
  const Json kept = parse_qc_log(longer, false);
  EXPECT_EQ(kept["freeze_segment_count"], 2);
  // A freeze without an end, in a log that never said how far it decoded,
  // cannot be placed inside an earlier black run.
  EXPECT_EQ(
      parse_qc_log("black_start:0 black_end:1 black_duration:1\nfreeze_start: 5\n", false)["freeze_segment_count"], 1);
  // Black sorts before a freeze with the same start, which puts the freeze from 0 at index 1.
  EXPECT_EQ(out(kept["events"][1]),
            R"({"type": "freeze", "start": 0.0, "preview_t": 0.2, "end": 4.0, "duration": 4.0})");
}

// The verdict is taken before rounding: -0.1 is suspected and -0.104 is not, though both are shown
// as -0.1. The peak is the highest of all lines, and -inf lines are ignored, so a log with nothing
// else has neither a peak nor a verdict.
TEST(QcLog, PeakAndClippingUseTheUnroundedMaximum) {
  const struct {
    const char* log;
    const char* peak;
    const char* clipping;
  } cases[] = {
      {"Peak level dB: -0.5\nPeak level dB: 0.0\n", "0.0", "true"},
      {"Peak level dB: -0.1\n", "-0.1", "true"},
      {"Peak level dB: -0.104\n", "-0.1", "false"},
      {"Peak level dB: -inf\nPeak level dB:-inf\n", "null", "null"},
      {"Peak level dB:-3\nPeak level dB:   -2.5", "-2.5", "false"},
  };
  // The number of blanks after the colon varies between rows because none may be required.
  for (const auto& c : cases) {
    const Json m = parse_qc_log(c.log, true);
    EXPECT_EQ(out(m["audio_peak_dbfs"]), c.peak) << c.log;
    EXPECT_EQ(out(m["audio_clipping_suspected"]), c.clipping) << c.log;
  }
}

TEST(QcLog, BlackSegmentsSumAndLongest) {
  // The segment figures come from the durations alone, with no start or end needed, from several
  // matches on one line and from a number that ends in a bare point. The sum is 0.5 + 1.2345 + 2 =
  // 3.7345.
  const Json m = parse_qc_log("black_duration:0.5 black_duration:1.2345 black_duration:2.", true);
  EXPECT_EQ(out(m["black_segment_count"]), "3");
  EXPECT_EQ(out(m["longest_black_s"]), "2.0");
  EXPECT_EQ(out(m["total_black_s"]), "3.734");  // 3.7345 rounds half to even on the stored double
}

TEST(QcEvents, OrderPreviewTimesAndCap) {
  // Black at 0 comes before the silence at 0; a negative silence start is
  // clamped; a freeze's preview is inside the freeze.
  const char* log =
      "silence_start: -0.0123\n"
      "black_start:0 black_end:0.5 black_duration:0.5\n"
      "black_start:1.0\tblack_end:1.5  black_duration:0.5\n"
      "freeze_start: 5\n"
      "black_start:0.05 black_end:0.3 black_duration:0.25\n";
  // A black preview lies 0.08 s before the black, so 1.0 gives 0.92 and 0.05 is held at 0.0; a
  // freeze preview lies 0.2 s after its start. The silence and the freeze never end in this log,
  // so they have neither end nor duration.
  EXPECT_EQ(out(parse_events(log, true)),
            R"([{"type": "black", "start": 0.0, "end": 0.5, "duration": 0.5, "preview_t": 0.0}, )"
            R"({"type": "silence", "start": 0.0, "preview_t": 0.0}, )"
            R"({"type": "black", "start": 0.05, "end": 0.3, "duration": 0.25, "preview_t": 0.0}, )"
            R"({"type": "black", "start": 1.0, "end": 1.5, "duration": 0.5, "preview_t": 0.92}, )"
            R"({"type": "freeze", "start": 5.0, "preview_t": 5.2}])");

  // The starts are logged from 70 down to 1, so the order of the log is the reverse of the order
  // in time.
  std::string many;
  for (int i = 70; i > 0; --i) many += "freeze_start: " + std::to_string(i) + "\n";
  const Json m = parse_qc_log(many, true);
  // The count covers all 70; only the list is cut to 60. Sorting must come before the cut, which
  // then keeps 1 to 60. Cutting first would keep 70 down to 11 and the list would start at 11.
  EXPECT_EQ(m["freeze_segment_count"], 70);
  // Index 59 is read below, so the size has to hold first.
  ASSERT_EQ(m["events"].size(), 60u);
  EXPECT_EQ(m["events"][0]["start"], 1.0);
  EXPECT_EQ(m["events"][59]["start"], 60.0);
}

// The head of a recorded pass at "-loglevel level+verbose": FFmpeg tags each
// line with its level; the input description quotes names and tags, which
// may hold any word; progress lines end in carriage returns.
const std::string kTaggedHead =
    "[info] Input #0, matroska,webm, from 'corrupt take.mkv':\n"
    "[info]   Metadata:\n"
    "[info]     title           : Invalid data, corrupt and concealed, error while decoding\n"
    "[info]   Duration: 00:00:40.02, start: 0.000000, bitrate: 300 kb/s\n"
    "[info]   Stream #0:0: Video: h264 (Constrained Baseline), yuv420p(progressive), 25 fps\n"
    "[info]   Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp\n"
    "[info] Stream mapping:\n"
    "[info]   Stream #0:0 -> #0:0 (h264 (native) -> wrapped_avframe (native))\n"
    "[info]   Stream #0:1 -> #0:1 (aac (native) -> pcm_s16le (native))\n"
    "[info] Output #0, null, to 'pipe:':\n"
    "[info] frame=    1 fps=0.0 q=-0.0 size=N/A time=00:00:00.08 bitrate=N/A speed=32.5x    \r"
    "[info] frame=  465 fps=0.0 q=-0.0 size=N/A time=00:00:18.66 bitrate=N/A speed=83.3x    \r";

// Damage is decided by the level of a line and the part that logged it, not by its words. The
// title in the head holds several alarming words at info level, and the muxer and a filter log
// real errors, yet none of these count.
TEST(QcLog, EveryErrorOfTheInputsReaderAndDecodersIsDamage) {
  // Each kind of error line a damaged file makes, at FFmpeg's error level,
  // and lines at other levels or of other parts of the tool that are not.
  const std::string errors =
      "[h264 @ 0x55cf63c38480] [error] error while decoding MB 12 8\n"
      "[h264 @ 0x55cf63c38480] [error] concealing 177 DC, 177 AC, 177 MV errors in I frame\n"
      "[info] frame=  500 fps=0.0 q=-0.0 size=N/A time=00:00:20.02 bitrate=N/A speed=83.3x    \r"
      "[error] Error while decoding stream #0:1: Invalid data found when processing input\n"
      "[matroska,webm @ 0x55b3752b7900] [error] Length 5 indicated by an EBML number's first byte 0x08 at pos "
      "526735 (0x8098f) exceeds max length 4.\n"
      "    Last message repeated 2 times\n"
      "[NULL @ 0x55a6af7f1cc0] [error] Invalid NAL unit size (4179 > 1401).\n"
      "[AVIOContext @ 0x55a6af7f1cc1] [error] Statistics: read error\n";
  const std::string not_damage =
      "[h264 @ 0x55cf63c38480] [warning] mmco: unref short failure\n"
      "[mpegts @ 0x55b3752b7900] [warning] Packet corrupt (stream = 0, dts = NOPTS).\n"
      "[null @ 0x55b3752b7901] [error] Application provided invalid, non monotonically increasing dts to muxer\n"
      "[Parsed_astats_1 @ 0x5581e0c42c80] [error] something of the filter graph\n"
      "[h264 @ 0x55cf63c38480] [verbose] error while decoding is not said at this level\n";
  // Builds the closing progress line and the summary after it. The time given here is how far the
  // decode got, which is compared with the declared 40.02 s.
  const auto end = [](const char* at) {
    return std::string("[info] frame=  995 fps=0.0 q=-0.0 Lsize=N/A time=") + at +
           " bitrate=N/A speed=52.9x    \n[info] video:459kB audio:3732kB subtitle:0kB other streams:0kB\n";
  };
  const struct {
    std::string log;
    const char* note;
    // The error lines make 8: six tagged lines, and two more from the repeat notice that follows
    // the Matroska one. Stopping early counts as one further error, hence 9 when both happen. A
    // stop at 39.00 is 1.02 s short and still passes. If the length was only estimated from the
    // bitrate, or is not known, stopping early cannot be judged.
    int decode_errors;
  } cases[] = {
      {kTaggedHead + end("00:00:40.00"), nullptr, 0},
      {kTaggedHead + end("00:00:39.00"), nullptr, 0},  // within a second and a bit of the end
      {kTaggedHead + not_damage + end("00:00:40.00"), nullptr, 0},
      {kTaggedHead + errors + end("00:00:40.04"), "FFmpeg reported 8 decoding errors, the first near 18.66 s.", 8},
      {kTaggedHead + end("00:00:14.96"), "Decoding stopped at 14.96 s of 40.02 s; the rest of the file was not checked.",
       1},
      {kTaggedHead + errors + end("00:00:20.50"),
       "Decoding stopped at 20.50 s of 40.02 s; the rest of the file was not checked. "
       "FFmpeg reported 8 decoding errors, the first near 18.66 s.", 9},
      {"[mp3 @ 0x1] [info] Estimating duration from bitrate, this may be inaccurate\n" + kTaggedHead +
           end("00:00:14.96"),
       nullptr, 0},
      {"[h264 @ 0x1] [error] decode_slice_header error\n[info]   Duration: N/A, bitrate: N/A\n"
       "[info]   Stream #0:0 -> #0:0 (h264 (native) -> wrapped_avframe (native))\n" + end("00:00:14.96"),
       "FFmpeg reported 1 decoding error, the first near 0.00 s.", 1},
  };
  // The place named for the first error is the last progress time before it: 18.66 after the head,
  // and 0.00 when the error comes before any progress.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const Json m = parse_qc_log(c.log, true);
    // A null pointer cannot be turned into a JSON string, so it is mapped to JSON null by hand.
    EXPECT_EQ(m["note"], c.note ? Json(c.note) : Json(nullptr));
    EXPECT_EQ(m["decode_errors"], c.decode_errors);
    // After `events`: the damage count, how far the decode went, per stream.
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    // Pins the order of the last six keys. Nothing may follow not_checked in a record made without
    // the optional analyses, and a new key among these breaks the test.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
              (std::vector<std::string>{"events", "decode_errors", "decoded_s", "declared_s", "streams",
                                        "not_checked"}));
  }
}

// The level tag and one blank after it are removed from the text, so the indent of an input
// description line survives. The context tag stays in the text, and its name is also returned
// without the address.
TEST(QcLog, ReadsTheLevelAndContextOfEachLine) {
  const struct {
    const char* raw;
    // A bracketed word that is no known level is left as text. So is a lone "[error]" with nothing
    // after it.
    LogLevel level;
    // With two contexts in front, the last one counts, as it is the one that logged the line:
    // h264, not mpegts.
    const char* context;
    const char* text;
  } cases[] = {
      {"[h264 @ 0x55d] [error] error while decoding MB 3 4", LogLevel::Error, "h264", "[h264 @ 0x55d] error while decoding MB 3 4"},
      {"[error] Error while decoding stream #0:1: Invalid data", LogLevel::Error, "", "Error while decoding stream #0:1: Invalid data"},
      {"[info]   Duration: 00:00:10.02, start: 0.0", LogLevel::Info, "", "  Duration: 00:00:10.02, start: 0.0"},
      {"[matroska,webm @ 0x1] [fatal] x", LogLevel::Fatal, "matroska,webm", "[matroska,webm @ 0x1] x"},
      {"[graph 0 input from stream 0:0 @ 0x5] [verbose] w:320", LogLevel::Verbose, "graph 0 input from stream 0:0",
       "[graph 0 input from stream 0:0 @ 0x5] w:320"},
      // A parent context before the logging one.
      {"[mpegts @ 0x1] [h264 @ 0x2] [warning] x", LogLevel::Warning, "h264", "[mpegts @ 0x1] [h264 @ 0x2] x"},
      {"    Last message repeated 3 times", LogLevel::None, "", "    Last message repeated 3 times"},
      {"[blackdetect @ 0x1] black_start:0", LogLevel::None, "blackdetect", "[blackdetect @ 0x1] black_start:0"},
      {"[notalevel] text", LogLevel::None, "", "[notalevel] text"},
      {"[error]", LogLevel::None, "", "[error]"},
      {"", LogLevel::None, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // One line goes in, without any state, so a repeat notice comes back as plain text with no
    // level; tying it to the line before is left to the code that reads the log line by line.
    const TaggedLine line = read_tagged_line(c.raw);
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.context, c.context);
    EXPECT_EQ(line.text, c.text);
  }
}

// A decoder that reports every damaged block of a long file: the count
// stays exact (repeats that FFmpeg folds included) and the log kept for the
// detectors does not grow with it.
TEST(QcLog, AFloodOfErrorsIsCountedExactlyInFlatMemory) {
  // This log is fed one line at a time, as a running pass would, instead of as one finished text.
  // Its state carries over between lines, so their order matters.
  QcLog log;
  for (const std::string_view line : split_lines(kTaggedHead)) read_qc_line(log, line);
  // Measured after the head, so that only what the flood adds is held against the limit below.
  const size_t kept_before = log.kept.size();
  std::int64_t expected = 0;
  // Expected in all: 200,000 single errors, and 200 rounds of one error with 41 repeats, 8,400
  // more, which makes 208,400.
  for (int i = 0; i < 200'000; ++i) {
    read_qc_line(log, "[h264 @ 0x55cf63c38480] [error] error while decoding MB " + std::to_string(i % 120) + " 8");
    // The same wording counts as damage at error level in the test above; at warning level it must
    // add nothing.
    read_qc_line(log, "[h264 @ 0x55cf63c38480] [warning] concealing 177 DC, 177 AC, 177 MV errors in P frame");
    ++expected;
    if (i % 1000 == 0) {
      // The repeat notice must follow directly, as it stands for the line just before it: one
      // error and 41 repeats make 42.
      read_qc_line(log, "[h264 @ 0x55cf63c38480] [error] slice mismatch");
      read_qc_line(log, "    Last message repeated 41 times");
      expected += 42;
    }
  }
  // A repeat after a line that is no error adds nothing.
  read_qc_line(log, "[info] frame=  995 fps=0.0 q=-0.0 Lsize=N/A time=00:00:40.00 bitrate=N/A speed=52.9x");
  read_qc_line(log, "    Last message repeated 7 times");
  // More than 400,000 lines have been read by now, so keeping even a small part of them would
  // break this limit.
  EXPECT_LT(log.kept.size(), kept_before + 256);
  // Makes the record from the state gathered so far. The empty input declares no streams, so only
  // the errors are judged and not the end of each stream.
  const Json m = finish_qc_log(log, true, {});
  EXPECT_EQ(m["decode_errors"], expected);
  // The place of the first error stays 18.66, the last progress in the head, although a progress
  // line for 40.00 has been read since.
  EXPECT_EQ(m["note"], "FFmpeg reported " + std::to_string(expected) + " decoding errors, the first near 18.66 s.");
}

// Each stream is held to its own declared end: frames against its declared
// count or its rate, samples against the sample rate.
TEST(QcLog, EachStreamMustReachItsDeclaredEnd) {
  // Writes the closing statistics, which FFmpeg logs at verbose level and which hold the decoded
  // frames and samples of each input stream. The progress line before them is always the same and
  // claims 10.02 s, so only these counts can reveal a stream that fell short.
  const auto final_counts = [](const char* video, const char* audio) {
    return std::string("[info] frame=  250 fps=0.0 q=-0.0 Lsize=N/A time=00:00:10.02 bitrate=N/A speed=99x\n"
                       "[verbose] Input file #0 (take.mkv):\n") +
           "[verbose]   Input stream #0:0 (video): 250 packets read (454690 bytes); " + video + " frames decoded; \n" +
           "[verbose]   Input stream #0:1 (audio): 470 packets read (43650 bytes); 470 frames decoded (" + audio +
           " samples); \n[verbose]   Total: 720 packets (498340 bytes) demuxed\n";
  };
  const std::string head = "[info]   Duration: 00:00:10.02, start: 0.000000, bitrate: 798 kb/s\n";
  QcInput input;
  input.known = true;
  input.duration_s = 10.02;
  // The two empty fields are the stream's own length and frame count. Without them the end comes
  // from the file's 10.02 s and the rate: 25 times 10.02 is 250.5, rounded to 251 frames, or
  // 480,960 samples at 48,000 a second.
  input.streams.push_back({0, true, 0, "h264", 25.0, std::nullopt, std::nullopt});
  input.streams.push_back({1, false, 1, "aac", 48000.0, std::nullopt, std::nullopt});
  // Differs from the plain input only in what the streams declare for themselves, and that takes
  // precedence: the picture is then held to 250 frames and 10.00 s instead of 251 and 10.02.
  QcInput counted = input;  // an MP4 declares each stream's length and frames
  counted.streams[0].duration_s = 10.0;
  counted.streams[0].frames = 250;
  counted.streams[1].duration_s = 10.02;
  const struct {
    const char* what;
    std::string log;
    // Points at one of the two locals above, which therefore have to outlive the table.
    const QcInput* input;
    const char* note;
    // A stream that falls short sets this to its own reach: 125 frames at 25 fps give 5.0 although
    // the progress time says 10.02. If none does, the progress time stands. 241,664 samples are
    // 5.0347 s, kept as 5.035 here and written as 5.03 in the note.
    double decoded_s;
  } cases[] = {
      {"complete", head + final_counts("250", "480960"), &input, nullptr, 10.02},
      {"the picture stopped while the sound ran on", head + final_counts("125", "480960"), &input,
       "Decoding stopped at 5.00 s of 10.02 s for the picture (125 of 251 frames).", 5.0},
      {"against the declared frame count", head + final_counts("200", "480960"), &counted,
       "Decoding stopped at 8.00 s of 10.00 s for the picture (200 of 250 frames).", 8.0},
      {"the sound stopped", head + final_counts("250", "241664"), &input,
       "Decoding stopped at 5.03 s of 10.02 s for audio track 1.", 5.035},
      {"nothing of a short stream", "[info]   Duration: 00:00:00.29, start: 0.0\n" + final_counts("0", "13920"),
       &input, "Decoding stopped at 0.00 s of 0.29 s for the picture (0 of 7 frames).", 0.0},
      {"no final statistics: nothing judged",
       head + "[info] frame=  250 fps=0.0 q=-0.0 Lsize=N/A time=00:00:10.02 bitrate=N/A speed=99x\n", &input, nullptr,
       10.02},
  };
  // The complete case decodes 250 of 251 expected frames and passes, so a single missing frame is
  // tolerated. In the short case the log's Duration of 0.29 s prevails over the 10.02 s of the
  // input: 25 times 0.29 is 7.25, hence 7 frames.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json m = parse_qc_log(c.log, true, *c.input);
    EXPECT_EQ(m["note"], c.note ? Json(c.note) : Json(nullptr));
    // A stream that stops early adds exactly one to the damage count, however much of it is
    // missing.
    EXPECT_EQ(m["decode_errors"], c.note ? 1 : 0);
    EXPECT_EQ(m["decoded_s"], c.decoded_s);
    // Both streams are listed even when the log has no final statistics. This must hold before
    // they are indexed below.
    ASSERT_EQ(m["streams"].size(), 2u);
    EXPECT_EQ(m["streams"][0]["type"], "video");
    EXPECT_EQ(m["streams"][1]["track"], 1);
  }
}

// A stream FFmpeg has no decoder for, or whose coding it has not
// implemented, is not damage: it is named, and left out.
TEST(QcLog, StreamsFFmpegCannotDecodeAreNamedNotCounted) {
  // The second and third line belong together. The warning says what is not implemented but not
  // for which stream, and the error after it gives the stream number, so their order matters.
  QcLog log;
  for (const char* line : {
           "[error] Decoder (codec mpegh_3d_audio) not found for input stream #0:2",
           "[jpeg2000 @ 0x1] [warning] Support for High throughput JPEG 2000 is not implemented. Update your FFmpeg "
           "version to the newest one from Git.",
           "[error] Error while decoding stream #0:0: Not yet implemented in FFmpeg, patches welcome",
       })
    read_qc_line(log, line);
  // The key is the stream's index in the input, the 2 of #0:2, and the value is the codec name
  // from the brackets.
  EXPECT_EQ(log.missing_decoder, (std::map<int, std::string>{{2, "mpegh_3d_audio"}}));
  // Only the words before "is not implemented" are kept, without the advice to update.
  EXPECT_EQ(log.unsupported, (std::map<int, std::string>{{0, "Support for High throughput JPEG 2000"}}));
  // Two of the three lines are at error level, yet neither may be counted as damage.
  EXPECT_TRUE(log.errors.empty());
}

// The progress time is the furthest stream's: when damage cuts the picture
// short, the sound runs on to the end before the picture's decoder threads
// report the damage. The picture's own frame count places it, as long as the
// picture moves; once it has ended, the time does.
TEST(QcLog, ThePictureCountPlacesDamageWhenTheSoundRunsAhead) {
  // Describes an output with a picture and a sound stream. The rate text is put where FFmpeg
  // prints it for the picture, and an empty one leaves the picture without a rate.
  const auto log = [](const char* rate, const std::string& progress) {
    return std::string("[info]   Stream #0:0 -> #0:0 (h264 (native) -> wrapped_avframe (native))\n"
                       "[info] Output #0, null, to 'pipe:':\n"
                       "[info]   Stream #0:0: Video: wrapped_avframe, yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], "
                       "q=2-31, 200 kb/s, ") +
           rate +
           ", 25 tbn\n"
           "[info]   Stream #0:1: Audio: pcm_s16le, 48000 Hz, mono, s16, 768 kb/s\n" +
           progress;
  };
  // One progress line, with the picture's frame count and the overall time set apart from each
  // other, as they are when the sound runs ahead.
  const auto at = [](int frames, const char* time) {
    return "[info] frame=" + std::to_string(frames) + " fps=0.0 q=-0.0 size=N/A time=" + time +
           " bitrate=N/A speed=60x    \r";
  };
  const std::string damage = "[h264 @ 0x5610ec4d4200] [error] error while decoding MB 15 12\n";
  const struct {
    std::string log;
    // While the count still rises it gives the place: 123 frames at 25 fps are 4.92 s, and so are
    // 4,920 at "1k", which is 1,000 fps. Two progress lines are needed to see movement; 125
    // followed by 125 means the picture has ended, so the time, 8.00, is used.
    const char* near;
  } cases[] = {
      {log("25 fps", at(92, "00:00:03.79") + at(123, "00:00:10.02") + damage), "4.92"},
      {log("1k fps", at(2000, "00:00:03.00") + at(4920, "00:00:10.02") + damage), "4.92"},
      // The picture ended at 5 s; the sound's damage at 8 s is placed by time.
      {log("25 fps", at(125, "00:00:06.00") + at(125, "00:00:08.00") + damage), "8.00"},
      // No picture, or no rate to count it by.
      {log("", at(123, "00:00:10.02") + damage), "10.02"},
      {"[info]   Stream #0:0 -> #0:0 (h264 (native) -> wrapped_avframe (native))\n[info] Output #0, null, to "
       "'pipe:':\n[info]   Stream #0:0: Audio: pcm_s16le, 48000 Hz\n" +
           at(0, "00:00:10.02") + damage,
       "10.02"},
  };
  // Each log ends with the same damage line, so only the progress lines and the stream description
  // before it can change the place that is named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(parse_qc_log(c.log, true)["note"],
              std::string("FFmpeg reported 1 decoding error, the first near ") + c.near + " s.");
  }
}

TEST(QcFilters, ChainsAreBuiltFromTheConstants) {
  // These strings go to FFmpeg as they are, so the way numbers are written is pinned too, such as
  // 2.0 and not 2. Any change to a threshold shows up here, and with it a change in what gets
  // reported.
  EXPECT_EQ(qc_video_chain(), "blackdetect=d=0.1:pic_th=0.98,freezedetect=n=0.001:d=2.0");
  EXPECT_EQ(qc_audio_chain(), "silencedetect=n=-60dB:d=2.0,astats=metadata=1:reset=0");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// One stream object of ffprobe's output, recorded, with `extra` keys merged in.
Json stream(const char* kind, const char* extra) {
  // Every kind other than "video" starts from the audio template. A subtitle or data stream
  // therefore carries the codec "aac" unless the extra keys replace it.
  Json s = Json::parse(std::string(kind) == std::string("video")
                           ? R"({"index": 0, "codec_name": "h264", "codec_type": "video", "width": 1920, "height": 1080,
                                "sample_aspect_ratio": "1:1", "pix_fmt": "yuv420p", "avg_frame_rate": "25/1",
                                "r_frame_rate": "25/1", "field_order": "progressive"})"
                           : R"({"index": 1, "codec_name": "aac", "codec_type": "audio", "channels": 2,
                                "sample_rate": "48000", "bits_per_sample": 0, "tags": {"language": "eng"}})");
  // Set before the merge, so the extra keys could still override it.
  s["codec_type"] = kind;
  const Json more = Json::parse(extra);
  // A key given as null overwrites the template's value with null and does not remove the key,
  // which lets a case test a null apart from a missing key.
  for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = *it;
  return s;
}

// Runs the given streams through the properties code inside a fixed container entry. Its numbers
// are strings, as ffprobe prints them, so the conversion is covered too.
Json record(std::vector<Json> streams, int* hdr_calls = nullptr) {
  Json doc = Json::object();
  doc["streams"] = streams;
  doc["format"] = Json::parse(R"({"format_name": "mov", "duration": "12.5", "size": "1000", "bit_rate": "640"})");
  // Stands in for the HDR probe and runs no tool. It counts its calls if a counter was given, and
  // returns a fixed answer that can be recognized in the video record.
  return properties_from_ffprobe(doc, "in.mov", [hdr_calls] {
    if (hdr_calls) ++*hdr_calls;
    return HdrSideData{true, nullptr, nullptr};
  });
}

// Each case changes one or two keys of the plain stream and reads one key of the result. They
// cover which source wins when two disagree, and what is left when none is usable.
TEST(PropertiesRecord, VideoEdgeCases) {
  const struct {
    const char* extra;
    const char* key;
    // A rate that gives null or rounds to 0.0, as 1/1000 does, falls back to r_frame_rate, while
    // fps_raw keeps the original "0/0". A raw sample depth of 8 wins over the 10 of the pixel
    // format, but "0" does not. An unknown field order is passed on as text and leaves the scan
    // type null.
    const char* expected;
  } cases[] = {
      {R"({"avg_frame_rate": "0/0", "r_frame_rate": "25/1"})", "fps", "25.0"},
      {R"({"avg_frame_rate": "0/0", "r_frame_rate": "25/1"})", "fps_raw", "\"0/0\""},
      {R"({"avg_frame_rate": "1/1000", "r_frame_rate": "30000/1001"})", "fps", "29.97"},
      {R"({"avg_frame_rate": "0/0", "r_frame_rate": "0/0"})", "fps", "null"},
      {R"({"width": 0})", "aspect_ratio", "null"},
      {R"({"width": 0})", "width", "0"},
      {R"({"height": null})", "aspect_ratio", "null"},
      {R"({"sample_aspect_ratio": "0:1"})", "pixel_aspect_ratio", "null"},
      {R"({"pix_fmt": "yuv420p10le"})", "bit_depth", "10"},
      {R"({"pix_fmt": "yuv420p10le", "bits_per_raw_sample": "8"})", "bit_depth", "8"},
      {R"({"pix_fmt": "yuv420p10le", "bits_per_raw_sample": "0"})", "bit_depth", "10"},
      {R"({"pix_fmt": "nv12", "bits_per_raw_sample": "8"})", "bit_depth", "8"},
      {R"({"pix_fmt": "nv12"})", "chroma_subsampling", "null"},
      {R"({"pix_fmt": "nv12"})", "bit_depth", "null"},
      {R"({"field_order": "unknown"})", "scan_type", "null"},
      {R"({"field_order": "unknown"})", "field_order", "\"unknown\""},
      {R"({"field_order": "bt"})", "scan_type", "\"interlaced\""},
      {R"({"field_order": null})", "scan_type", "null"},
      {R"({"color_space": "bt709"})", "matrix_coefficients", "\"bt709\""},
      {R"({"level": 40, "profile": "High"})", "level", "40"},
      {"{}", "mastering_display", "true"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump_json(record({stream("video", c.extra)})["video"][c.key]), c.expected) << c.extra << " " << c.key;
}

TEST(PropertiesRecord, AudioTagsAndStreamSelection) {
  // Shared with the callback through a pointer, so it has to outlive the call to record.
  int hdr_calls = 0;
  const Json audio_only = record({stream("audio", R"({"tags": null})"), stream("audio", R"({"bits_per_raw_sample": "24"})"),
                                  stream("data", "{}")},
                                 &hdr_calls);
  EXPECT_EQ(hdr_calls, 0);  // no video, no HDR probe
  EXPECT_TRUE(audio_only["video"].is_null());
  // The "audio" entry describes the first audio track. Null tags give a null language instead of
  // an error, and a sample depth of 0, usual for compressed audio, is reported as null.
  EXPECT_EQ(dump_json(audio_only["audio"]),
            R"({"codec": "aac", "channels": 2, "channel_layout": null, "sample_rate": 48000, "bit_depth": null, )"
            R"("bitrate_bps": null, "language": null})");
  // The data stream is left out of the count.
  EXPECT_EQ(audio_only["audio_track_count"], 2);
  // The raw sample depth is used when bits_per_sample is 0.
  EXPECT_EQ(audio_only["audio_tracks"][1]["bit_depth"], 24);
  // The order counts audio tracks from 0 and is not ffprobe's index, which is 1 for both streams
  // here.
  EXPECT_EQ(audio_only["audio_tracks"][1]["order"], 1);
  EXPECT_EQ(audio_only["audio_tracks"][1]["language"], "eng");

  // Cover art is never the picture: the first other video stream is; subtitles count apart.
  const Json mixed =
      record({stream("audio", "{}"), stream("video", R"({"codec_name": "mjpeg", "disposition": {"attached_pic": 1}})"),
              stream("video", R"({"codec_name": "h264"})"), stream("subtitle", R"({"tags": {}})")});
  // The cover art comes first in the list, so taking the first video stream would report mjpeg.
  EXPECT_EQ(mixed["video"]["codec"], "h264");
  EXPECT_EQ(mixed["cover_art"], true);
  const Json cover_only =
      record({stream("audio", "{}"), stream("video", R"({"codec_name": "png", "disposition": {"attached_pic": 1}})")});
  // With nothing but cover art there is no picture at all: video is null and the flag alone tells
  // of the image.
  EXPECT_TRUE(cover_only["video"].is_null());
  EXPECT_EQ(cover_only["cover_art"], true);
  // The codec reads "aac" only because the subtitle was made from the audio template. Empty tags
  // give a null language and title.
  EXPECT_EQ(dump_json(mixed["subtitle_tracks"]), R"([{"order": 0, "codec": "aac", "language": null, "title": null}])");

  // Without streams there is no video, so the HDR callback is never needed and may be null. A
  // missing streams list counts as an empty one, and every key is still present.
  const Json nothing = properties_from_ffprobe(Json::parse(R"({"format": {"format_name": "ffmetadata"}})"), "x", nullptr);
  EXPECT_EQ(dump_json(nothing),
            R"({"file_path": "x", "container": "ffmetadata", "duration_s": null, "size_bytes": null, )"
            R"("overall_bitrate_bps": null, "video": null, "audio": null, "audio_tracks": [], "audio_track_count": 0, )"
            R"("subtitle_tracks": [], "subtitle_track_count": 0, "container_format": "ffmetadata", "timecode": null, )"
            R"("closed_captions": false, "cover_art": false, "reading_notes": {}})");
  // The first 112 characters end right after the bitrate, which is enough to show the container's
  // strings turned into numbers: "12.5" into 12.5 and "1000" into 1000.
  EXPECT_EQ(dump_json(record({})).substr(0, 112),
            R"({"file_path": "in.mov", "container": "mov", "duration_s": 12.5, "size_bytes": 1000, "overall_bitrate_bps": 640, )");
  // The top level must be an object; an array is refused with an exception and not read as an
  // empty file.
  EXPECT_THROW(properties_from_ffprobe(Json::array(), "x", nullptr), ValueError);
}

}  // namespace
}  // namespace corvane
