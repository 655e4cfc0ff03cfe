// The media commands end to end: the real corvane binary and the real FFmpeg
// tools on the fixtures, plus the bad inputs a user can hand them.
#include "core/json.h"
#include "core/process.h"
#include "corvane_version.h"
#include "media/frames.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/tools.h"
#include "specs_and_rules/qc_report.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Runs the command-line program as a child process and compares its exit status, output and error
// text with fixed expectations; other tests call the analysis functions inside the test process,
// where they can pass a time limit or a stop token. Command tests go through corvane(), which
// collects a run into a CommandRun, and pick() cuts a result down to the keys under test.
// BadInputs adds a scratch directory, and FakeTool builds on it to put a scripted ffmpeg ahead of
// the real one. Working directory, PATH and child processes belong to the whole process, so tests
// sharing one must run one after another.
const fs::path kFixtures = CORVANE_FIXTURE_DIR;

std::string fixture(const char* name) { return (kFixtures / name).string(); }

// The result of a finished run. json() parses the captured output anew on every call, so tests
// that read many keys keep its result in a local, and it fits only runs that print JSON.
struct CommandRun {
  int status;
  std::string out, err;
  Json json() const { return parse_json(out); }
};

// Runs the binary through env, so that the NAME=VALUE settings reach the child alone and leave the
// test process unchanged. For example, {"probe", "x"} with {"PATH="} becomes /usr/bin/env PATH=
// BINARY probe x. The settings must come before the binary, because env takes the first word
// without an equals sign as the command. The absolute path to env keeps this working when PATH is
// emptied.
CommandRun corvane(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(CORVANE_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv, std::chrono::seconds(120));
  return {r.exit_status, r.out, r.err};
}

// Keys of a record as one compact JSON text, for exact comparison.
std::string pick(const Json& record, std::initializer_list<const char*> keys) {
  // Keys are added in the order asked for, and the expected texts rely on that order being kept.
  // at() makes an absent key an error, so it cannot pass for one whose value is null.
  Json out = Json::object();
  for (const char* k : keys) out[k] = record.at(k);
  return dump_json(out);
}

TEST(ProbeCommand, PropertiesOfEachKindOfFixture) {
  // The values are compared as text, so 3.0 and 3 count as different. Ratios carry three decimals:
  // 1920 / 1080 = 1.7777... gives 1.778. For PCM sound the bit rate follows from the format: 48000
  // * 2 channels * 24 bits = 2304000.
  const struct {
    const char* file;
    const char* top;    // container, duration, counts
    const char* video;  // selected video keys, or "null"
    const char* audio;  // the audio summary, or "null"
  } cases[] = {
      {"h264_aac.mp4",
       R"({"container": "mov,mp4,m4a,3gp,3g2,mj2", "duration_s": 3.0, "audio_track_count": 1, "subtitle_track_count": 0})",
       R"({"codec": "h264", "width": 1920, "height": 1080, "aspect_ratio": 1.778, "pixel_aspect_ratio": 1.0, "fps": 25.0, "fps_raw": "25/1", "pix_fmt": "yuv420p", "bit_depth": 8, "chroma_subsampling": "4:2:0", "scan_type": "progressive", "mastering_display": null})",
       R"({"codec": "aac", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000, "bit_depth": null, "bitrate_bps": 191968, "language": "und"})"},
      {"prores_hq.mov",
       R"({"container": "mov,mp4,m4a,3gp,3g2,mj2", "duration_s": 2.0, "audio_track_count": 1, "subtitle_track_count": 0})",
       R"({"codec": "prores", "width": 1280, "height": 720, "aspect_ratio": 1.778, "pixel_aspect_ratio": 1.0, "fps": 25.0, "fps_raw": "25/1", "pix_fmt": "yuv422p10le", "bit_depth": 10, "chroma_subsampling": "4:2:2", "scan_type": "progressive", "mastering_display": null})",
       R"({"codec": "pcm_s24le", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000, "bit_depth": 24, "bitrate_bps": 2304000, "language": null})"},
      {"audio.wav", R"({"container": "wav", "duration_s": 3.0, "audio_track_count": 1, "subtitle_track_count": 0})",
       "null",
       R"({"codec": "pcm_s24le", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000, "bit_depth": 24, "bitrate_bps": 2304000, "language": null})"},
      {"video_only.mp4",
       R"({"container": "mov,mp4,m4a,3gp,3g2,mj2", "duration_s": 2.0, "audio_track_count": 0, "subtitle_track_count": 0})",
       R"({"codec": "h264", "width": 320, "height": 240, "aspect_ratio": 1.333, "pixel_aspect_ratio": 1.0, "fps": 25.0, "fps_raw": "25/1", "pix_fmt": "yuv420p", "bit_depth": 8, "chroma_subsampling": "4:2:0", "scan_type": "progressive", "mastering_display": null})",
       "null"},
      {"cover.mp3",
       R"({"container": "mp3", "duration_s": 2.037551, "audio_track_count": 1, "subtitle_track_count": 0})", "null",
       R"({"codec": "mp3", "channels": 1, "channel_layout": "mono", "sample_rate": 44100, "bit_depth": null, "bitrate_bps": 128000, "language": null})"},
      {"interlaced_tff.mov",
       R"({"container": "mov,mp4,m4a,3gp,3g2,mj2", "duration_s": 2.0, "audio_track_count": 0, "subtitle_track_count": 0})",
       R"({"codec": "h264", "width": 720, "height": 576, "aspect_ratio": 1.25, "pixel_aspect_ratio": 1.0, "fps": 25.0, "fps_raw": "25/1", "pix_fmt": "yuv420p", "bit_depth": 8, "chroma_subsampling": "4:2:0", "scan_type": "interlaced", "mastering_display": null})",
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CommandRun r = corvane({"probe", fixture(c.file)});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json p = r.json();
    EXPECT_EQ(p["file_path"], fixture(c.file));
    EXPECT_EQ(pick(p, {"container", "duration_s", "audio_track_count", "subtitle_track_count"}), c.top);
    // Both directions are covered: a missing picture must meet "null" in the row, and a picture
    // where the row says "null" fails the text comparison in the other branch.
    if (p["video"].is_null()) {
      EXPECT_STREQ(c.video, "null");
    } else {
      EXPECT_EQ(pick(p["video"], {"codec", "width", "height", "aspect_ratio", "pixel_aspect_ratio", "fps", "fps_raw",
                                  "pix_fmt", "bit_depth", "chroma_subsampling", "scan_type", "mastering_display"}),
                c.video);
      // The selected keys leave part of the record unseen, so the size catches an added or dropped
      // key. The next test pins the names of the same 38 keys; both need updating together.
      EXPECT_EQ(p["video"].size(), 38u);
    }
    // The summary is compared whole, unlike the picture, so a new key in it breaks every row that
    // has sound.
    EXPECT_EQ(dump_json(p["audio"]), c.audio);
    EXPECT_EQ(p.size(), 16u);  // no loudness or qc key leaves the probe
  }
}

// Pins the layout that other programs may read: two-space indentation, a final newline, and the
// sequence of keys at the top level and under "video". A key that is added, renamed or moved fails
// here.
TEST(ProbeCommand, OutputFormIsIndentedJsonWithEveryKeyInOrder) {
  const CommandRun r = corvane({"probe", fixture("video_only.mp4")});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("{\n  \"file_path\": ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n}\n"));
  const Json p = r.json();
  // Each key is followed by a space, the last one included, which is why the expected texts end in
  // a space.
  std::string keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "file_path container duration_s size_bytes overall_bitrate_bps video audio audio_tracks "
            "audio_track_count subtitle_tracks subtitle_track_count container_format timecode closed_captions "
            "cover_art reading_notes ");
  keys.clear();
  for (auto it = p["video"].begin(); it != p["video"].end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "codec profile level width height aspect_ratio display_aspect_ratio pixel_aspect_ratio fps fps_raw "
            "timebase bitrate_bps pix_fmt bit_depth chroma_subsampling field_order scan_type color_space "
            "color_transfer color_primaries matrix_coefficients color_range chroma_location mastering_display "
            "max_cll max_fall rotation mirrored display_width display_height frame_rate_mode hdr_format hdr_note has_alpha "
            "stream_index duration_s frame_count dynamic_range ");
  // A file without sound has an empty list here, not null, although its "audio" summary is null.
  EXPECT_EQ(dump_json(p["audio_tracks"]), "[]");
}

// "order" counts within one kind of track from 0, while "index" is the position among all streams,
// so the first sound track has order 0 and index 1. Values the file does not give stay null: the
// PCM track has 2 channels but no layout. Its bit rate is 48000 * 2 * 16 = 1536000.
TEST(ProbeCommand, TracksOfAMultiTrackFile) {
  const Json p = corvane({"probe", fixture("two_audio_subs.mkv")}).json();
  EXPECT_EQ(dump_json(p["audio_tracks"]),
            R"([{"order": 0, "index": 1, "codec": "pcm_s16le", "channels": 2, "channel_layout": null, )"
            R"("sample_rate": 48000, "bit_depth": 16, "bitrate_bps": 1536000, "language": "eng", "title": "Stereo mix", )"
            R"("duration_s": null}, )"
            R"({"order": 1, "index": 2, "codec": "aac", "channels": 6, "channel_layout": "5.1", "sample_rate": 48000, )"
            R"("bit_depth": null, "bitrate_bps": null, "language": "fre", "title": null, "duration_s": null}])");
  EXPECT_EQ(dump_json(p["subtitle_tracks"]), R"([{"order": 0, "codec": "subrip", "language": "eng", "title": null}])");
  // With several sound tracks the summary agrees with the first one, "eng", and not with the "fre"
  // track after it.
  EXPECT_EQ(p["audio"]["language"], "eng");
}

TEST(ProbeCommand, Hdr10SideData) {
  // "mastering_display" is a plain true here and null in the fixtures without such data; the light
  // levels come through as whole numbers.
  const Json v = corvane({"probe", fixture("hdr10.mp4")}).json()["video"];
  EXPECT_EQ(pick(v, {"codec", "bit_depth", "color_primaries", "color_transfer", "matrix_coefficients",
                     "mastering_display", "max_cll", "max_fall"}),
            R"({"codec": "hevc", "bit_depth": 10, "color_primaries": "bt2020", "color_transfer": "smpte2084", )"
            R"("matrix_coefficients": "bt2020nc", "mastering_display": true, "max_cll": 1000, "max_fall": 400})");
}

TEST(LoudnessCommand, ToneSilenceAndNoAudio) {
  const Json tone = corvane({"loudness", fixture("h264_aac.mp4")}).json();
  EXPECT_EQ(tone["has_audio"], true);
  // Checked before the value is read: the same key is null for silence, and an integer would show
  // that the decimal form was lost.
  EXPECT_TRUE(tone["integrated_lufs"].is_number_float());
  EXPECT_NEAR(tone["integrated_lufs"].get<double>(), -21.2, 1.0);  // a 1/8 full-scale tone on two channels
  EXPECT_EQ(tone["programme"], "track 1");
  EXPECT_EQ(tone["tracks"].size(), 1u);
  EXPECT_TRUE(tone["reason"].is_null());  // measured: nothing to explain
  // Silence has no finite loudness or peak, and JSON has no infinity, so those values are null.
  // has_audio stays true, which tells a silent track from a file without one.
  const Json silence = corvane({"loudness", fixture("silence.wav")}).json();
  EXPECT_EQ(
      pick(silence, {"has_audio", "integrated_lufs", "true_peak_dbtp", "lra", "threshold_lufs"}),
      R"({"has_audio": true, "integrated_lufs": null, "true_peak_dbtp": null, "lra": 0.0, "threshold_lufs": -70.0})");
  EXPECT_EQ(silence["tracks"][0]["silent"], true);
  EXPECT_EQ(dump_json(silence["series"]["short_term"]), "[null, null, null]");
  // The whole record is compared: a file without sound still carries every key, with nulls and
  // empty lists, and exits without a "reason", because having no sound is not a failed
  // measurement.
  EXPECT_EQ(
      dump_json(corvane({"loudness", fixture("video_only.mp4")}).json()),
      R"({"has_audio": false, "integrated_lufs": null, "true_peak_dbtp": null, "lra": null, "threshold_lufs": null, )"
      R"("programme": null, "momentary_max_lufs": null, "short_term_max_lufs": null, "tracks": [], "series": null, )"
      R"("programmes": [], "reason": null})");
}

TEST(QcCommand, FindsTheBlackTheFreezeAndTheSilence) {
  const CommandRun r = corvane({"qc", fixture("black_freeze_silence.mp4")});
  ASSERT_EQ(r.status, 0);
  const Json m = r.json();
  EXPECT_EQ(pick(m, {"analyzed", "black_segment_count", "longest_black_s", "freeze_segment_count",
                     "silence_segment_count", "has_audio", "audio_clipping_suspected", "note", "decode_errors"}),
            R"({"analyzed": true, "black_segment_count": 1, "longest_black_s": 1.0, "freeze_segment_count": 1, )"
            R"("silence_segment_count": 1, "has_audio": true, "audio_clipping_suspected": false, "note": null, )"
            R"("decode_errors": 0})");
  // The joined types pin both the number of events and their sequence; the check of events[2]
  // below relies on silence being third.
  std::string types;
  for (const Json& e : m["events"]) types += e["type"].get<std::string>() + " ";
  EXPECT_EQ(types, "black freeze silence ");
  EXPECT_NEAR(m["events"][2]["start"].get<double>(), 4.0, 0.05);
}

TEST(QcCommand, CleanFileAndNoAudioChain) {
  const Json clean = corvane({"qc", fixture("h264_aac.mp4")}).json();
  EXPECT_EQ(pick(clean, {"black_segment_count", "longest_black_s", "total_black_s", "freeze_segment_count",
                         "silence_segment_count", "note", "events", "decode_errors"}),
            R"({"black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0, "freeze_segment_count": 0, )"
            R"("silence_segment_count": 0, "note": null, "events": [], "decode_errors": 0})");
  // Every sound fixture decodes without a complaint: nothing else raises a note.
  for (const char* file : {"prores_hq.mov", "audio.wav", "cover.mp3", "two_audio_subs.mkv", "interlaced_tff.mov"}) {
    // Called directly rather than through the command, so the result record itself is checked
    // without being printed and parsed.
    const Json m = analyze_qc(fixture(file));
    EXPECT_EQ(pick(m, {"analyzed", "note", "decode_errors"}), R"({"analyzed": true, "note": null, "decode_errors": 0})")
        << file;
  }
  // The same file has sound and one silent stretch in the test above. With the second argument
  // false the sound is left out, and clipping becomes null, meaning not judged, where false would
  // claim that it was checked.
  const Json silent_video = analyze_qc(fixture("black_freeze_silence.mp4"), false);
  EXPECT_EQ(pick(silent_video, {"silence_segment_count", "has_audio", "audio_peak_dbfs", "audio_clipping_suspected"}),
            R"({"silence_segment_count": 0, "has_audio": false, "audio_peak_dbfs": null, "audio_clipping_suspected": null})");
}

// A file cut short, or damaged in the middle, decodes "successfully" (exit
// status 0) with no findings; the pass must say that it did not see it all.
TEST(QcCommand, DamagedFilesAreNeverReportedClean) {
  // The optional "s" accepts both "1 decoding error" and "2 decoding errors". The groups capture
  // the count and the time of the first error.
  const RE2 errors(R"(FFmpeg reported (\d+) decoding errors?, the first near (\d+\.\d\d) s\.)");
  // The last group takes whatever follows the early-end sentence, so that it can be matched
  // against the error pattern on its own.
  const RE2 stopped(R"(Decoding stopped at (\d+\.\d\d) s of (\d+\.\d\d) s; the rest of the file was not checked\. (.*))");

  const Json cut = corvane({"qc", fixture("truncated_index_front.mp4")}).json();
  EXPECT_EQ(cut["analyzed"], true);
  std::string rest;
  double reached = 0, duration = 0, first = 0;
  int count = 0;
  ASSERT_TRUE(cut["note"].is_string()) << cut;
  // A full match here and another on the remainder mean the note consists of exactly these two
  // sentences, in this order; further text would fail.
  ASSERT_TRUE(RE2::FullMatch(cut["note"].get<std::string>(), stopped, &reached, &duration, &rest)) << cut["note"];
  EXPECT_GT(reached, 3.0);  // 40 % of the bytes, a little less of the time
  EXPECT_LT(reached, 4.5);
  EXPECT_NEAR(duration, 10.0, 0.05);
  ASSERT_TRUE(RE2::FullMatch(rest, errors, &count, &first)) << rest;
  EXPECT_LE(first, reached);
  // With 3 reported errors, for instance, the total must be 4.
  EXPECT_EQ(cut["decode_errors"], count + 1);  // the early end counts too

  // The damage lies half-way through the bytes, about 5 s in. Where it lands
  // (a frame, a cluster header) depends on the bytes this machine's encoder
  // wrote; either way the file is not clean, and the note says where.
  for (const char* file : {"damaged_middle.mkv", "damaged_middle_t1.mkv"}) {
    SCOPED_TRACE(file);
    const Json damaged = analyze_qc(fixture(file));
    EXPECT_EQ(damaged["analyzed"], true);
    ASSERT_TRUE(damaged["note"].is_string()) << damaged;
    const std::string note = damaged["note"].get<std::string>();
    // A partial match, because the error sentence may follow one about an early end, depending on
    // where the damage landed.
    ASSERT_TRUE(RE2::PartialMatch(note, errors, &count, &first)) << note;
    EXPECT_GE(count, 1);
    EXPECT_LE(first, 5.5);
    // At least, not exactly, the reported count: a stream that ends early can add to the total on
    // top of the error lines.
    EXPECT_GE(damaged["decode_errors"].get<int>(), count);
    // Freezes are the one kind of event allowed here, since lost frames can look like a still
    // picture; a black or silence event would make the list longer than the freeze count.
    EXPECT_EQ(damaged["events"].size(), damaged["freeze_segment_count"].get<size_t>());
  }
}

// The one finding a QC run must never miss: a file that did not decode. A
// cut file, one damaged in the middle and one whose decode stops at once
// fail "File decodes completely"; a clean one passes it.
TEST(SignalQcReport, OnlyTheBrokenFilesFailToDecodeCompletely) {
  const struct {
    const char* file;
    const char* status;
    // The pointer chooses the branch below: nullptr marks the file expected to pass, while ""
    // still means a failure but accepts any wording, as every text starts with it.
    const char* note_start;
  } cases[] = {
      {"truncated_index_front.mp4", "FAIL", "Decoding stopped at "},
      {"damaged_middle.mkv", "FAIL", ""},
      {"damaged_cluster.mkv", "FAIL", "Decoding stopped at 5.00 s of 10.02 s for the picture (125 of 251 frames)."},
      {"stops_at_zero.mkv", "FAIL", "Decoding stopped at 0.00 s of 4.0"},
      {"h264_aac.mp4", "PASS", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Json properties = probe_file(fixture(c.file));
    // The report is built from one record, so the QC result has to be attached to the probe's
    // properties under "qc" first; the probe does not supply that key.
    properties["qc"] = analyze_qc(fixture(c.file));
    const Json report = *signal_qc_report(properties);
    // The decoding row must come first in the report. The reference points into the local report
    // and is valid until the end of this round.
    const Json& decode = report["results"][0];
    EXPECT_EQ(decode["label"], "File decodes completely");
    EXPECT_EQ(decode["status"], c.status) << properties["qc"];
    if (c.note_start) {
      EXPECT_TRUE(decode["actual"].get<std::string>().starts_with(c.note_start)) << decode["actual"];
      // A single failed row is enough to fail the whole report, whatever the other rows say.
      EXPECT_EQ(report["overall"], "FAIL");
    } else {
      EXPECT_EQ(decode["actual"], "decoded 3 s of 3 s, no errors") << properties["qc"];
      EXPECT_EQ(report["overall"], "PASS") << report;
    }
  }
}

// The third argument is the limit in seconds, and 0 makes it expire at once. Running out of time
// is returned as a record with "analyzed" false and no "events" key, not thrown, so a reader must
// look at "analyzed" before using the findings.
TEST(QcCommand, TimeLimitGivesANoteAndNoEvents) {
  const Json m = analyze_qc(fixture("prores_hq.mov"), true, 0);
  EXPECT_EQ(m["analyzed"], false);
  EXPECT_TRUE(m["note"].get<std::string>().starts_with("QC pass failed: ")) << m["note"];
  EXPECT_NE(m["note"].get<std::string>().find("timed out after 0 seconds"), std::string::npos) << m["note"];
  EXPECT_FALSE(m.contains("events"));
  // With no children at all, waitpid returns -1. It would return 0 for a tool still running and a
  // process id for one that ended but was not collected, so this catches both kinds of leftover.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the killed tool was reaped
}

// The time is a JSON value, either a number or a text holding one. Failures are not told apart: a
// text that is no number, a file without a picture and a missing file all give an empty string.
TEST(ExtractFrame, JpegAtATimeAndEmptyOnFailure) {
  const std::string jpeg = extract_frame(fixture("h264_aac.mp4"), Json(1.5));
  ASSERT_GT(jpeg.size(), 100u);
  // A JPEG starts with the marker FF D8, and the next marker again begins with FF.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_GT(extract_frame(fixture("h264_aac.mp4"), Json("-5")).size(), 100u);  // clamped to 0.000
  EXPECT_EQ(extract_frame(fixture("h264_aac.mp4"), Json("soon")), "");
  EXPECT_EQ(extract_frame(fixture("audio.wav"), Json(1)), "");
  EXPECT_EQ(extract_frame(fixture("missing.mp4"), Json(1)), "");
}

TEST(MediaCommands, MissingToolsAreReportedClearly) {
  // Both variables are set to empty for the child, so neither can lead it to an installed FFmpeg.
  const std::vector<std::string> no_tools = {"PATH=", "CORVANE_TOOL_DIRS="};
  const CommandRun probe = corvane({"probe", fixture("h264_aac.mp4")}, no_tools);
  EXPECT_EQ(probe.status, 1);
  EXPECT_EQ(probe.out, "");
  EXPECT_EQ(probe.err,
            "ERROR: ffprobe not found.\n"
            "This tool needs FFmpeg installed. On macOS:\n"
            "  - Install Homebrew:  https://brew.sh\n"
            "  - Then:  brew install ffmpeg\n"
            "Or download a static build from https://evermeet.cx/ffmpeg/\n");
  const CommandRun loudness = corvane({"loudness", fixture("h264_aac.mp4")}, no_tools);
  EXPECT_EQ(loudness.status, 1);
  EXPECT_EQ(loudness.err,
            "ERROR: ffmpeg not found on PATH.\nThis tool needs FFmpeg installed. On macOS:  brew install ffmpeg\n");
  // Unlike the other two commands, qc treats a missing tool as a skipped check: it exits with 0
  // and explains itself in the note.
  const CommandRun qc = corvane({"qc", fixture("h264_aac.mp4")}, no_tools);
  EXPECT_EQ(qc.status, 0);
  EXPECT_EQ(qc.json()["note"], "ffmpeg not found \u2014 QC skipped.");
  EXPECT_NE(qc.out.find(R"("note": "ffmpeg not found \u2014 QC skipped.")"), std::string::npos);
}

TEST(MediaCommands, UsageAndVersion) {
  for (const char* cmd : {"probe", "loudness", "qc"}) {
    // Too few and too many arguments are both tried: no media path, then two of them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{cmd}, std::vector<std::string>{cmd, "a", "b"}}) {
      const CommandRun r = corvane(args);
      // Status 2 means the command line was wrong, while 1 is used when a well-formed command
      // fails on its file or tools.
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      if (std::string(cmd) == "qc")
        EXPECT_NE(r.err.find("usage: corvane qc [--segments N] [--checks LIST] MEDIA\n"), std::string::npos) << r.err;
      else
        EXPECT_EQ(r.err, std::string("usage: corvane ") + cmd + " MEDIA\n");
    }
  }
  EXPECT_EQ(corvane({"--version"}).out, std::string("corvane ") + kVersion + "\n");
  EXPECT_EQ(corvane({"--help"}).status, 0);
  EXPECT_EQ(corvane({"frobnicate"}).status, 2);
}

// Gives each test an empty scratch directory and lets it change the working directory freely,
// since TearDown puts the old one back.
class BadInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    // The process id keeps test processes running side by side apart. Ids are reused, so anything
    // left under the same name is removed before the directory is made.
    dir_ = fs::temp_directory_path() / ("corvane-bad-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Leaves the scratch directory before deleting it; otherwise the process, and every test after
    // this one, would stand in a directory that no longer exists.
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file, so the bytes are on disk before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  // The name may contain directories, as in "Volumes/Drive/clip.mp4", and they are created on the
  // way. copy_file throws if the target already exists, so a name can be used once unless the test
  // removes the file.
  std::string copy_fixture(const char* from, const std::string& name) {
    fs::create_directories((dir_ / name).parent_path());
    fs::copy_file(kFixtures / from, dir_ / name);
    return (dir_ / name).string();
  }
  fs::path dir_, cwd_;
};

TEST_F(BadInputs, UnreadableFilesGiveClearErrorsNeverACrash) {
  std::string random(64 * 1024, '\0');
  // The C++ standard fixes the sequence this generator gives for a seed, so the "random" file has
  // the same bytes on every machine and a failure can be repeated.
  std::mt19937 gen(42);
  for (char& c : random) c = static_cast<char>(gen());
  std::ifstream whole(kFixtures / "h264_aac.mp4", std::ios::binary);
  std::string mp4((std::istreambuf_iterator<char>(whole)), {});

  // The files are written while this list is being built. The missing file has to stay first,
  // because the checks after the loop use paths[0].
  const std::vector<std::string> paths = {
      (dir_ / "missing.mp4").string(),
      dir_.string(),  // a directory
      write("empty.mp4", ""),
      write("random.mov", random),
      write("truncated.mp4", mp4.substr(0, 4096)),
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const CommandRun probe = corvane({"probe", path});
    EXPECT_EQ(probe.status, 1);
    EXPECT_TRUE(probe.err.starts_with("ERROR: ffprobe could not read the file:\n")) << probe.err;
    EXPECT_EQ(probe.out, "");

    const CommandRun loud = corvane({"loudness", path});
    EXPECT_EQ(loud.status, 1);
    EXPECT_TRUE(loud.err.starts_with("ERROR: Could not parse loudnorm output. ffmpeg said:\n")) << loud.err;

    const CommandRun qc = corvane({"qc", path});
    // An unreadable file is a result for qc, not a failure of the command, so it exits with 0
    // where probe and loudness exit with 1.
    EXPECT_EQ(qc.status, 0);
    const Json m = qc.json();
    EXPECT_EQ(m["analyzed"], false);
    EXPECT_TRUE(m["note"].get<std::string>().starts_with("QC could not open the file: ")) << m["note"];
  }
  // The message ends with the tool's complaint about the path as the user gave it.
  const CommandRun missing = corvane({"probe", paths[0]});
  EXPECT_EQ(missing.err, "ERROR: ffprobe could not read the file:\n" + paths[0] + ": No such file or directory\n");
  EXPECT_TRUE(corvane({"loudness", paths[0]}).err.ends_with(paths[0] + ": No such file or directory\n"));
}

TEST_F(BadInputs, AwkwardNamesAreReadAsPlainLocalFiles) {
  // Each name invites a different misreading: quotes and spaces for a shell, bytes outside ASCII,
  // a leading dash for an option, and a prefix with a colon for an FFmpeg protocol.
  for (const std::string name : {"with space's \"quotes\".mp4", "n\xC3\xA4me \xE2\x9C\x93.mp4", "-i", "-y.mp4",
                                 "concat:x.mp4|y.mp4", "http:"}) {
    SCOPED_TRACE(name);
    const std::string path = copy_fixture("video_only.mp4", name);
    // The child inherits this directory, so the bare name finds the file. The change outlasts the
    // round, so the fixture directory and the binary must be given as absolute paths to be found
    // in later rounds.
    fs::current_path(dir_);
    const CommandRun probe = corvane({"probe", name});  // relative: the name itself starts the argument
    ASSERT_EQ(probe.status, 0) << probe.err;
    // The record repeats the name exactly as typed, with no directory or prefix that may have been
    // added for the tools.
    EXPECT_EQ(probe.json()["file_path"], name);
    EXPECT_EQ(probe.json()["video"]["width"], 320);
    EXPECT_EQ(corvane({"loudness", name}).json()["has_audio"], false);
    EXPECT_EQ(corvane({"qc", name}).json()["analyzed"], true);
    fs::remove(path);
  }
}

TEST_F(BadInputs, ProtocolLookingPathsNeverReachAProtocol) {
  // Both halves exist, the joined name does not: a tool that honoured the
  // protocol would read them; ours must report the missing file.
  copy_fixture("video_only.mp4", "a.mp4");
  copy_fixture("video_only.mp4", "b.mp4");
  fs::current_path(dir_);
  // The last case works the same way with a single file: if "file:" were taken as a prefix, a.mp4
  // would be read and the status would be 0. The error must also show the whole text as one file
  // name.
  for (const std::string path : {"concat:a.mp4|b.mp4", "subfile,,start,0,end,0,,:a.mp4", "file:a.mp4"}) {
    SCOPED_TRACE(path);
    const CommandRun probe = corvane({"probe", path});
    EXPECT_EQ(probe.status, 1);
    EXPECT_EQ(probe.err, "ERROR: ffprobe could not read the file:\n" + path + ": No such file or directory\n");
  }
}

TEST_F(BadInputs, VolumeWithAnInvisibleCharacterIsResolvedForEveryTool) {
  const std::string pua = "\xEF\x80\xA9";
  // Falls back to an ordinary fixture when the HDR one has not been made; the checks below follow
  // whichever was chosen.
  const char* hdr = fs::exists(kFixtures / "hdr10.mp4") ? "hdr10.mp4" : "h264_aac.mp4";
  // On disk the directory name ends in the extra character, while the typed path lacks it, so no
  // file exists at the literal path and opening it depends on the lookup.
  copy_fixture(hdr, "Volumes/Drive" + pua + "/clip.mp4");
  const std::string typed = (dir_ / "Volumes/Drive/clip.mp4").string();
  const CommandRun probe = corvane({"probe", typed});
  ASSERT_EQ(probe.status, 0) << probe.err;
  const Json p = probe.json();
  // Results show the path the user typed, not the one found on disk.
  EXPECT_EQ(p["file_path"], typed);
  EXPECT_NE(probe.out.find("\"file_path\": \"" + typed + "\""), std::string::npos);
  // The HDR side data comes from the resolved file too.
  if (std::string(hdr) == "hdr10.mp4") {
    EXPECT_EQ(p["video"]["mastering_display"], true);
  }
  // The HDR fixture has no sound and the fallback has, so the expected value depends on the choice
  // above.
  EXPECT_EQ(corvane({"loudness", typed}).json()["has_audio"], std::string(hdr) != "hdr10.mp4");
  EXPECT_EQ(corvane({"qc", typed}).json()["analyzed"], true);
}

TEST_F(BadInputs, SpecialFilesAreRefusedBeforeAnyToolStarts) {
  // Each would hang a tool for ever (a FIFO without a writer, an endless
  // device) or fail obscurely.
  const std::string fifo = (dir_ / "pipe.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir_ / "link.mp4").string();
  // The link must be refused for what it points to, yet the message names the link itself, so the
  // check has to follow symbolic links.
  fs::create_symlink(fifo, link);
  const std::string sock = (dir_ / "sock.mp4").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. Without this check snprintf would cut a long path silently,
  // and bind would create the socket under another name than the one tested.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo, "a named pipe (FIFO)"},
      {link, "a named pipe (FIFO)"},
      {sock, "a socket"},
      {"/dev/zero", "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // For the socket this reads "<path> is a socket, not a media file". The same sentence must
    // come back from the check itself, from both error messages and inside the QC note.
    const std::string reason = c.path + " is " + c.kind + ", not a media file";
    // The placeholder turns a missing reason into an ordinary mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(special_file_reason(c.path).value_or("(none)"), reason);
    const CommandRun probe = corvane({"probe", c.path});
    EXPECT_EQ(probe.status, 1);
    EXPECT_EQ(probe.err, "ERROR: " + reason + "\n");
    const CommandRun loud = corvane({"loudness", c.path});
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err, "ERROR: " + reason + "\n");
    const Json qc = corvane({"qc", c.path}).json();
    EXPECT_EQ(qc["analyzed"], false);
    EXPECT_EQ(qc["note"], "QC could not open the file: " + reason);
    EXPECT_EQ(extract_frame(c.path, Json(0)), "");
  }
  ::close(fd);
  // What the tools can answer for themselves is left to them.
  for (const std::string& path : {fixture("video_only.mp4"), dir_.string(), (dir_ / "missing.mp4").string()})
    EXPECT_EQ(special_file_reason(path), std::nullopt) << path;
}

// A directory holding stand-ins for ffmpeg, put first on the PATH of this
// process for the length of a test.
class FakeTool : public BadInputs {
 protected:
  void SetUp() override {
    // Must run first, because it creates the directory that is put on the PATH below.
    BadInputs::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    // The old PATH stays behind the new entry, so only ffmpeg is replaced; ffprobe, sh and sleep
    // are still found in their usual places.
    setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    BadInputs::TearDown();
  }
  std::string fake_ffmpeg(const std::string& script) {
    const std::string path = write("ffmpeg", "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string saved_path_;
};

TEST_F(FakeTool, TimeLimitHoldsWhenTheToolClosesItsOutputAndGoesOn) {
  // Closing both outputs gives the reader an end of file at once although the process lives on, so
  // waiting for the output to end is not enough to hold the limit. The second exec replaces the
  // shell with sleep, leaving one process to kill and no child behind it.
  const std::string ffmpeg = fake_ffmpeg("exec >&- 2>&-; exec sleep 120");
  const auto t0 = std::chrono::steady_clock::now();
  const Json m = analyze_qc(fixture("h264_aac.mp4"), true, 1);
  EXPECT_EQ(m["note"], "QC pass failed: command " + ffmpeg + " timed out after 1 seconds before the first frame");
  EXPECT_EQ(extract_frame(fixture("h264_aac.mp4"), Json(1), 360, 1), "");
  // Two limits of 1 s each should take a little over 2 s; waiting for the tool even once would
  // take 120 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A time limit ends in a note, but a cancellation must reach the caller as an exception, so that
// an analysis somebody stopped is never taken for a result.
TEST_F(FakeTool, CancelledAnalysesThrowInsteadOfReporting) {
  fake_ffmpeg("exec sleep 120");
  const std::vector<std::pair<const char*, std::function<void(std::stop_token)>>> analyses = {
      {"loudness", [&](std::stop_token stop) { measure_loudness(fixture("h264_aac.mp4"), stop); }},
      {"qc", [&](std::stop_token stop) { analyze_qc(fixture("h264_aac.mp4"), true, 900, stop); }},
  };
  for (const auto& [name, analyse] : analyses) {
    SCOPED_TRACE(name);
    std::stop_source source;
    // The stop comes from a second thread because the analysis blocks this one; the delay gives
    // the tool time to start, so a running process is what gets interrupted.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      source.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    try {
      analyse(source.get_token());
      // Records the failure without leaving the function, so the join below is still reached;
      // destroying a thread that was not joined would end the whole process.
      ADD_FAILURE() << "expected a cancellation";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.kind, ProcessError::Kind::Cancelled);
      EXPECT_STREQ(e.what(), "cancelled");
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST_F(FakeTool, FrameTimeIsWrittenInFullWithThreeDecimals) {
  // Whatever the tool prints is returned as the image, so printing its fourth argument makes
  // extract_frame return the time text itself. printf adds no newline, which allows an exact
  // comparison.
  fake_ffmpeg(R"(printf '%s' "$4")");  // the seek time, as the tool receives it
  const std::string media = fixture("h264_aac.mp4");
  // The time must be rounded to three decimals and never take exponent form: 12.3456 becomes
  // 12.346, and 1e20 is written out with all its digits. The 1e300 case, with 301 digits before
  // the point, would expose a text buffer that is too short.
  const struct {
    Json t;
    std::string at;
  } cases[] = {
      {Json(12.3456), "12.346"},
      {Json("-5"), "0.000"},
      {Json(0.0005), "0.001"},  // the double just above 0.0005
      {Json(1e20), "100000000000000000000.000"},
      {Json(1e300),
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
       "8328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689532349707999450811"
       "19038967640880074652742780142494579258788820056842838115669472196386865459400540160.000"},
      {Json(std::numeric_limits<double>::infinity()), ""},  // no time at all: nothing is run
  };
  for (const auto& c : cases) EXPECT_EQ(extract_frame(media, c.t), c.at) << c.t;
}

TEST(MediaCommands, NoZombiesAfterManyRuns) {
  // Several runs in a row, so that a child left behind by any one of them is still there to be
  // found by the check after the loop.
  for (int i = 0; i < 5; ++i) probe_file(fixture("video_only.mp4"));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace corvane
