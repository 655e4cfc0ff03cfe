// The sound checks of the QC pass on small generated fixtures: each fault
// beside a clean twin that must raise nothing, each figure held against
// FFmpeg's own statistics of the fixture, run at test time.
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/qc_internal.h"
#include "media/tools.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

const fs::path kFixtures = CORVANE_FIXTURE_DIR;
std::string fixture(const std::string& name) { return (kFixtures / name).string(); }

const QcOptions kChecks{.audio_checks = true};

// FFmpeg's per-channel statistics of the first audio stream, or of what
// `filter` makes of it: {"DC offset", "Peak level dB", "RMS level dB"} by
// channel, "-inf" as -infinity.
struct ChannelStats {
  std::vector<double> dc, peak, rms;
};

ChannelStats ffmpeg_stats(const std::string& file, const std::string& filter = "") {
  const ProcessResult r =
      run_process({find_tool("ffmpeg").value(), "-hide_banner", "-nostdin", "-i", file, "-map", "0:a:0", "-af",
                   filter + (filter.empty() ? "" : ",") +
                       "astats=measure_perchannel=DC_offset+Peak_level+RMS_level:measure_overall=none",
                   "-f", "null", "-"},
                  std::chrono::seconds(60));
  ChannelStats s;
  bool overall = false;
  static const RE2 value(R"(\] (DC offset|Peak level dB|RMS level dB): (\S+))");
  for (const std::string_view line : split_lines(r.err)) {
    if (line.find("] Overall") != std::string_view::npos) overall = true;
    std::string key, text;
    if (overall || !RE2::PartialMatch(line, value, &key, &text)) continue;
    const double v = parse_float_text(text).value();
    (key == "DC offset" ? s.dc : key == "Peak level dB" ? s.peak : s.rms).push_back(v);
  }
  return s;
}

Json checked(const std::string& name) {
  const Json m = analyze_qc(fixture(name), true, 120, {}, {}, kChecks);
  EXPECT_EQ(m["analyzed"], true) << name << ": " << m.dump();
  return m;
}

std::vector<Json> phase_events(const Json& m) {
  std::vector<Json> out;
  for (const Json& e : m["events"])
    if (e["type"] == "out_of_phase") out.push_back(e);
  return out;
}

struct Case {
  const char* file;
  int channels;
  std::optional<bool> out_of_phase;  // null: not a pair
  std::optional<bool> dual_mono;
  std::vector<std::string> silent;
  std::optional<bool> lfe_full_band;  // null: no LFE
  size_t silent_counted = 0;          // the silent channels but the LFE
  bool dc = false;                    // over the 0.1 % the targets allow
};

TEST(SoundChecks, EachFaultIsFoundAndItsCleanTwinRaisesNothing) {
  const std::vector<Case> cases = {
      {"sound_inverted.wav", 2, true, false, {}, std::nullopt},
      {"sound_stereo.wav", 2, false, false, {}, std::nullopt},
      {"sound_dual_mono.wav", 2, false, true, {}, std::nullopt},
      {"sound_noise_pair.wav", 2, false, false, {}, std::nullopt},
      {"sound_51_silent_fr.wav", 6, std::nullopt, std::nullopt, {"FR"}, false, 1},
      {"sound_51.wav", 6, std::nullopt, std::nullopt, {}, false},
      {"sound_51_lfe_full.wav", 6, std::nullopt, std::nullopt, {}, true},
      {"sound_51_quiet_lfe.wav", 6, std::nullopt, std::nullopt, {"LFE"}, false},
      {"sound_dc.wav", 2, false, false, {}, std::nullopt, 0, true},
      {"sound_mono.wav", 1, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Json m = checked(c.file);
    ASSERT_EQ(m["audio_checks"].size(), 1u) << m.dump();
    const Json& t = m["audio_checks"][0];
    EXPECT_EQ(t["track"], 1);
    EXPECT_EQ(t["channels"], c.channels);
    const ChannelStats ff = ffmpeg_stats(fixture(c.file));
    ASSERT_EQ(ff.dc.size(), static_cast<size_t>(c.channels));

    // Phase: an inverted pair is out of phase for most of its 4 s.
    const std::vector<Json> events = phase_events(m);
    if (!c.out_of_phase) {
      EXPECT_TRUE(t["out_of_phase_s"].is_null());
      EXPECT_TRUE(t["out_of_phase_segments"].is_null());
    } else if (*c.out_of_phase) {
      EXPECT_GE(t["out_of_phase_s"].get<double>(), 3.0);
      EXPECT_EQ(t["out_of_phase_segments"], static_cast<std::int64_t>(events.size()));
      ASSERT_FALSE(events.empty());
      for (const Json& e : events) {
        EXPECT_EQ(e["track"], 1);
        EXPECT_LE(e["end"].get<double>(), 4.0 + 1e-6);
        EXPECT_NEAR(e["duration"].get<double>(), e["end"].get<double>() - e["start"].get<double>(), 1e-3);
      }
    } else {
      EXPECT_EQ(t["out_of_phase_s"], 0.0);
      EXPECT_EQ(t["out_of_phase_segments"], 0);
      EXPECT_TRUE(events.empty());
    }

    // Dual mono, and the level of L-R as FFmpeg measures it.
    if (!c.dual_mono) {
      EXPECT_TRUE(t["dual_mono"].is_null());
      EXPECT_TRUE(t["difference_db"].is_null());
    } else {
      EXPECT_EQ(t["dual_mono"], *c.dual_mono);
      const double difference = ffmpeg_stats(fixture(c.file), "pan=mono|c0=c0-c1").rms[0];
      const double louder = std::max(ff.rms[0], ff.rms[1]);
      if (std::isfinite(difference))
        EXPECT_NEAR(t["difference_db"].get<double>(), difference - louder, 0.051);
      else
        EXPECT_TRUE(t["difference_db"].is_null());
    }

    std::vector<std::string> silent;
    for (const Json& name : t["silent_channels"]) silent.push_back(name.get<std::string>());
    EXPECT_EQ(silent, c.silent);

    // DC offset per channel, in percent of full scale.
    double dc_max = 0;
    for (size_t ch = 0; ch < ff.dc.size(); ++ch) {
      EXPECT_NEAR(t["dc_offset_pct"][ch].get<double>(), ff.dc[ch] * 100, 0.0006) << "channel " << ch + 1;
      dc_max = std::max(dc_max, std::abs(ff.dc[ch] * 100));
    }
    EXPECT_NEAR(t["dc_offset_max_pct"].get<double>(), dc_max, 0.0006);
    EXPECT_EQ(t["dc_offset_max_pct"].get<double>() > 0.1, c.dc);

    if (!c.lfe_full_band) {
      EXPECT_TRUE(t["lfe_above_120hz_db"].is_null());
      EXPECT_TRUE(t["lfe_full_band"].is_null());
    } else if (std::find(c.silent.begin(), c.silent.end(), "LFE") != c.silent.end()) {
      // A silent LFE's figure would be its noise floor's.
      EXPECT_TRUE(t["lfe_above_120hz_db"].is_null());
      EXPECT_EQ(t["lfe_full_band"], false);
    } else {
      EXPECT_EQ(t["lfe_full_band"], *c.lfe_full_band);
      // Of a 50 Hz LFE only the tone's onset passes the high-pass; of
      // pink noise, all but its lowest octaves.
      const double above = t["lfe_above_120hz_db"].get<double>();
      if (*c.lfe_full_band)
        EXPECT_GT(above, -6.0);
      else
        EXPECT_LT(above, -40.0);
    }

    const Json& counts = m["audio_check_counts"];
    EXPECT_EQ(counts["out_of_phase_tracks"], c.out_of_phase.value_or(false) ? 1 : 0);
    EXPECT_EQ(counts["dual_mono_tracks"], c.dual_mono.value_or(false) ? 1 : 0);
    EXPECT_EQ(counts["silent_channels"], static_cast<std::int64_t>(c.silent_counted));
    EXPECT_EQ(counts["dc_offset_max_pct"], t["dc_offset_max_pct"]);
    EXPECT_EQ(counts["lfe_full_band_tracks"], c.lfe_full_band.value_or(false) ? 1 : 0);
  }
}

TEST(SoundChecks, EachOfEightMonoTracksIsItsOwnEntry) {
  const Json m = checked("sound_8mono.mov");
  ASSERT_EQ(m["audio_checks"].size(), 8u) << m.dump();
  for (int k = 0; k < 8; ++k) {
    const Json& t = m["audio_checks"][k];
    EXPECT_EQ(t["track"], k + 1);
    EXPECT_EQ(t["channels"], 1);
    EXPECT_TRUE(t["dual_mono"].is_null());
    EXPECT_TRUE(t["out_of_phase_s"].is_null());
    EXPECT_EQ(t["silent_channels"], Json::array());
  }
  EXPECT_EQ(dump_json(m["audio_check_counts"]),
            R"({"out_of_phase_tracks": 0, "dual_mono_tracks": 0, "silent_channels": 0, "dc_offset_max_pct": 0.0, )"
            R"("lfe_full_band_tracks": 0})");
}

// The checks add their keys and their events and change nothing else: the
// branches' own statistics must not reach the track's peak, its clipping
// flag or the per-track findings (an inverted pair's L-R peaks 6 dB above
// the track), and a single track, sent through the per-track graph with the
// checks on, keeps its silences counted once.
TEST(SoundChecks, TheRestOfTheRecordIsTheSameWithTheChecksOn) {
  for (const char* name : {"sound_inverted.wav", "sound_8mono.mov"}) {
    SCOPED_TRACE(name);
    const Json plain = analyze_qc(fixture(name), true, 120);
    Json with = checked(name);
    ASSERT_TRUE(with.contains("audio_checks"));
    for (const char* key : {"options", "audio_checks", "audio_check_counts"}) with.erase(key);
    Json events = Json::array();
    for (const Json& e : with["events"])
      if (e["type"] != "out_of_phase") events.push_back(e);
    with["events"] = events;
    EXPECT_EQ(dump_json(with), dump_json(plain));
  }
}

// A master checked in two parts that overlap, merged, reads as its single
// pass: levels, DC and the phase time within what the overlap, which both
// parts measure, and a seam can move.
TEST(SoundChecks, PartsMergeIntoTheSinglePassFigures) {
  for (const char* name : {"sound_inverted.wav", "sound_dc.wav", "sound_51_silent_fr.wav"}) {
    SCOPED_TRACE(name);
    const std::string file = fixture(name);
    const Json properties = probe_file(file);
    const Json single = analyze_qc(file, properties, true, 120, {}, {}, kChecks);
    QcWindow first, second;
    first.length_s = 2.5;
    first.own_s = 2.0;
    second.start_s = 2.0;
    std::vector<Json> parts;
    for (const QcWindow* w : {&first, &second})
      parts.push_back(run_qc_pass(file, properties, true, 120, {}, {}, w, kChecks));
    const Json merged = merge_audio_checks(parts);
    ASSERT_TRUE(merged.is_object()) << parts[0].dump();
    const Json& a = single["audio_checks"][0];
    const Json& b = merged["audio_checks"][0];
    for (const char* key : {"track", "channels", "layout", "dual_mono", "silent_channels", "lfe_full_band"})
      EXPECT_EQ(a[key], b[key]) << key;
    EXPECT_FALSE(b.contains("part"));
    for (size_t ch = 0; ch < a["dc_offset_pct"].size(); ++ch)
      EXPECT_NEAR(a["dc_offset_pct"][ch].get<double>(), b["dc_offset_pct"][ch].get<double>(), 0.05);
    if (a["difference_db"].is_number()) {
      EXPECT_NEAR(a["difference_db"].get<double>(), b["difference_db"].get<double>(), 0.5);
    }
    // A clean LFE's figure is the onset of its tone, which each part has
    // where it starts: far below the mark, whatever it is.
    if (a["lfe_above_120hz_db"].is_number()) {
      EXPECT_LT(a["lfe_above_120hz_db"].get<double>(), -30.0);
      EXPECT_LT(b["lfe_above_120hz_db"].get<double>(), -30.0);
    }
    if (a["out_of_phase_s"].is_number()) {
      // The part after the seam needs the meter's minimum duration again.
      EXPECT_NEAR(a["out_of_phase_s"].get<double>(), b["out_of_phase_s"].get<double>(), kPhaseMinDur + 0.1);
      EXPECT_EQ(a["out_of_phase_segments"] == 0, b["out_of_phase_segments"] == 0);
    }
    EXPECT_EQ(merged["audio_check_counts"]["silent_channels"], single["audio_check_counts"]["silent_channels"]);
    EXPECT_EQ(merged["audio_check_counts"]["out_of_phase_tracks"], single["audio_check_counts"]["out_of_phase_tracks"]);
  }
}

}  // namespace
}  // namespace corvane
