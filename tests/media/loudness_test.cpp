// Per-track loudness on generated fixtures: the EBU test signals laid out as
// two mono tracks, 7.1 with signal in the side pair only, a 5.1 track beside
// a stereo track, and four tracks with one of digital silence.
#include "media/loudness.h"
#include "core/json.h"
#include "core/process.h"
#include "media/loudness_meter.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane {
namespace {
namespace fs = std::filesystem;

std::string fixture(const char* name) { return (fs::path(CORVANE_FIXTURE_DIR) / name).string(); }

double number(const Json& record, const char* key) {
  const Json& v = record.at(key);
  EXPECT_TRUE(v.is_number_float()) << key << " of " << dump_json(record);
  return v.is_number() ? v.get<double>() : 0.0;
}

TEST(Loudness, EbuTestSignalsAsTwoMonoTracks) {
  // Tech 3341 cases 1-3 (integrated loudness, +-0.1 LU) and Tech 3342
  // cases 1-4 (loudness range, +-1 LU), stereo programmes split over two
  // mono tracks, as broadcast files carry them.
  const struct {
    const char* file;
    double integrated;  // NAN: not a case of its own
    double lra;
  } cases[] = {
      {"ebu_3341_1.mka", -23.0, NAN}, {"ebu_3341_2.mka", -33.0, NAN}, {"ebu_3341_3.mka", -23.0, NAN},
      {"ebu_3342_1.mka", NAN, 10.0},  {"ebu_3342_2.mka", NAN, 5.0},   {"ebu_3342_3.mka", NAN, 20.0},
      {"ebu_3342_4.mka", NAN, 15.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Json m = measure_loudness(fixture(c.file));
    EXPECT_EQ(m.at("programme"), "tracks 1-2 as stereo");
    if (!std::isnan(c.integrated)) {
      EXPECT_NEAR(number(m, "integrated_lufs"), c.integrated, 0.1);
    }
    if (!std::isnan(c.lra)) {
      EXPECT_NEAR(number(m, "lra"), c.lra, 1.0);
    }
    // Either track alone is the programme less one of its two equal halves.
    ASSERT_EQ(m.at("tracks").size(), 2u);
    for (const Json& track : m.at("tracks")) {
      EXPECT_NEAR(number(track, "integrated_lufs"), number(m, "integrated_lufs") - 3.01, 0.02);
      EXPECT_EQ(track.at("silent"), false);
    }
  }
}

TEST(Loudness, SeriesIsShortTermPerSecondOfTheProgramme) {
  // 10 s at -36 dBFS, 60 s at -23, 10 s at -36.
  const Json m = measure_loudness(fixture("ebu_3341_3.mka"));
  const Json& series = m.at("series");
  EXPECT_EQ(series.at("step_s"), 1.0);
  const Json& st = series.at("short_term");
  ASSERT_EQ(st.size(), 80u);
  EXPECT_EQ(st[5], -36.0);
  EXPECT_EQ(st[40], -23.0);
  EXPECT_EQ(st[75], -36.0);
  EXPECT_EQ(dump_json(st[10]), "-27.3");  // the window straddling the step, rounded to 0.1
  EXPECT_EQ(series.at("momentary_max").size(), 80u);
  EXPECT_NEAR(number(m, "short_term_max_lufs"), -23.0, 0.05);
  EXPECT_NEAR(number(m, "momentary_max_lufs"), -23.0, 0.05);
}

TEST(Loudness, SevenOneSidePairIsMeasured) {
  // A -23 dBFS tone in SL and SR only: the two surrounds weighted 1.41.
  const Json m = measure_loudness(fixture("side_only_71.mka"));
  EXPECT_EQ(m.at("programme"), "track 1");
  EXPECT_NEAR(number(m, "integrated_lufs"), -23.0 + 10 * std::log10(1.41), 0.1);
  EXPECT_NEAR(number(m, "true_peak_dbtp"), -23.0, 0.1);
  EXPECT_EQ(m.at("tracks")[0].at("integrated_lufs"), m.at("integrated_lufs"));
}

TEST(Loudness, SurroundBesideStereoMeasuresBothAndMatchesLoudnorm) {
  const Json m = measure_loudness(fixture("surround_and_stereo.mkv"));
  EXPECT_EQ(m.at("programme"), "track 1");  // the 5.1, as FFmpeg picks it
  ASSERT_EQ(m.at("tracks").size(), 2u);
  EXPECT_GT(number(m.at("tracks")[1], "integrated_lufs"), number(m.at("tracks")[0], "integrated_lufs") + 20);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const Json& track = m.at("tracks")[i];
    EXPECT_EQ(track.at("order"), i);
    // FFmpeg's loudnorm analysis of that stream alone.
    const ProcessResult r =
        run_process({*find_tool("ffmpeg"), "-nostats", "-hide_banner", "-i", fixture("surround_and_stereo.mkv"), "-map",
                     "0:a:" + std::to_string(i), "-af", "loudnorm=print_format=json", "-f", "null", "-"},
                    std::chrono::seconds(60));
    const Json reference = parse_loudnorm_log(r.err);
    for (const char* key : {"integrated_lufs", "true_peak_dbtp", "lra", "threshold_lufs"}) {
      SCOPED_TRACE(key);
      EXPECT_NEAR(number(track, key), number(reference, key), 0.1);
      if (i == 0) {
        EXPECT_EQ(m.at(key), track.at(key));
      }
    }
  }
}

TEST(Loudness, SixMonoTracksAreAFiveOneProgrammeWithoutTheLfe) {
  const Json m = measure_loudness(fixture("six_mono_51.mkv"));
  EXPECT_EQ(m.at("programme"), "tracks 1-6 as 5.1");
  // Five equal tones, the two surrounds weighted 1.41; the louder LFE
  // counts only for the true peak.
  const double one = number(m.at("tracks")[0], "integrated_lufs");
  EXPECT_NEAR(number(m, "integrated_lufs"), one + 10 * std::log10(3 + 2 * 1.41), 0.05);
  EXPECT_NEAR(number(m, "true_peak_dbtp"), -10.0, 0.1);
}

TEST(Loudness, SilentTrackIsNamedAndHasNoFigures) {
  const Json m = measure_loudness(fixture("four_tracks_one_silent.mkv"));
  EXPECT_EQ(m.at("programme"), "tracks 1-2 as stereo");
  EXPECT_NEAR(number(m, "integrated_lufs"), -23.0, 0.1);
  const Json& tracks = m.at("tracks");
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(dump_json(tracks[2]), R"({"order": 2, "integrated_lufs": null, "true_peak_dbtp": null, "lra": 0.0, )"
                                  R"("threshold_lufs": -70.0, "momentary_max_lufs": null, )"
                                  R"("short_term_max_lufs": null, "silent": true})");
  for (int i : {0, 1, 3}) EXPECT_EQ(tracks[i].at("silent"), false);
}

TEST(QcPerTrack, EveryTrackIsHeardAndASilentOneIsAFinding) {
  const Json four = analyze_qc(fixture("four_tracks_one_silent.mkv"));
  EXPECT_EQ(four.at("silence_segment_count"), 1);
  EXPECT_EQ(four.at("silent_track_count"), 1);
  EXPECT_EQ(dump_json(four.at("events")),
            R"([{"type": "silence", "start": 0.000333333, "preview_t": 0.0, "end": 3.99967, "duration": 3.99933, )"
            R"("track": 3}])");
  EXPECT_EQ(dump_json(four.at("audio_tracks")[2]),
            R"({"track": 3, "peak_dbfs": null, "silence_segment_count": 1, "silent": true})");
  // The louder second track sets the file's peak.
  const Json two = analyze_qc(fixture("surround_and_stereo.mkv"));
  EXPECT_EQ(two.at("audio_peak_dbfs"), -8.11);
  EXPECT_EQ(two.at("audio_tracks")[0].at("peak_dbfs"), -29.99);
  EXPECT_EQ(two.at("silent_track_count"), 0);
  // Each silence ends where its own track's detector says, however the
  // tracks' reports interleave in the log.
  const Json nested = analyze_qc(fixture("nested_silences.mkv"));
  ASSERT_EQ(nested.at("events").size(), 2u);
  for (const Json& e : nested.at("events")) {
    SCOPED_TRACE(dump_json(e));
    const double start = e.at("start").get<double>(), end = e.at("end").get<double>();
    EXPECT_EQ(e.at("track"), start < 2.5 ? 1 : 2);
    EXPECT_NEAR(end, start < 2.5 ? 9.0 : 6.0, 0.01);
  }
  // A file of one track keeps the record it always had.
  EXPECT_FALSE(analyze_qc(fixture("h264_aac.mp4")).contains("audio_tracks"));
}

TEST(Loudness, ChannelWeightsFollowTheLayout) {
  const struct {
    const char* layout;
    int channels;
    std::vector<double> weights;
  } cases[] = {
      {"mono", 1, {1.0}},
      {"stereo", 2, {1.0, 1.0}},
      {"5.1", 6, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},
      {"5.1(side)", 6, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},
      {"7.1", 8, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.41, 1.41}},
      {"7.1(wide)", 8, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0}},
      {"FL+FR+LFE", 3, {1.0, 1.0, 0.0}},
      {"", 6, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},        // no layout: FFmpeg's order for the count
      {"stereo", 6, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},  // a name that does not fit the count
      {"", 16, std::vector<double>(16, 1.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(channel_weights(c.layout, c.channels), c.weights);
  }
}

}  // namespace
}  // namespace corvane
