// Loudness measured in segments against the single pass of the same file:
// EBU-style tones and noise, 2 to 3 minutes long, with a level step on a
// seam, a burst astride one, surround beside stereo beside a low-rate mono
// track, and a transport stream whose audio starts off its video. Then the
// merge's refusals of parts that are not one whole set, and a stop in the
// middle of a segmented measurement.
#include "core/errors.h"
#include "core/json.h"
#include "core/process.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/segments.h"
#include "media/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// A generated file, made once per build tree (and again when its recipe
// changes), by FFmpeg from its own sources. `args` end before the output.
std::string make_media(const std::string& name, const std::vector<std::string>& args) {
  std::string recipe;
  for (const std::string& a : args) recipe += a + '\n';
  const fs::path dir = fs::path(CORVANE_FIXTURE_DIR).parent_path() / "segment_media";
  fs::create_directories(dir);
  const fs::path path = dir / (std::to_string(std::hash<std::string>{}(recipe) % 1000000) + "_" + name);
  if (fs::exists(path)) return path.string();
  // Tests run as processes of their own: each writes aside, then renames.
  const std::string aside = path.string() + ".part" + std::to_string(::getpid());
  std::vector<std::string> argv = {*find_tool("ffmpeg"), "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(aside);
  const ProcessResult r = run_process(argv, std::chrono::minutes(10));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  fs::rename(aside, path);
  return path.string();
}

std::string tone(double seconds, double dbfs, int rate = 48000, int frequency = 1000) {
  // sine's amplitude is 1/8, -18.06 dBFS.
  return "sine=f=" + std::to_string(frequency) + ":r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
         ",volume=" + std::to_string(dbfs + 18.0618) + "dB";
}

// Tones one after the other as one stereo programme.
std::string stereo_tones(const std::vector<std::pair<double, double>>& parts) {
  std::string graph, inputs;
  for (size_t i = 0; i < parts.size(); ++i) {
    graph += tone(parts[i].first, parts[i].second) + "[t" + std::to_string(i) + "];";
    inputs += "[t" + std::to_string(i) + "]";
  }
  return graph + inputs + "concat=n=" + std::to_string(parts.size()) + ":v=0:a=1,aformat=channel_layouts=stereo";
}

// The worst difference of two records' numbers, with everything else
// equal: keys, their order, texts, flags and nulls. `series` holds the
// numbers under "series"; `figures` the rest.
struct Worst {
  double figures = 0.0, series = 0.0;
};
void compare(const Json& single, const Json& cut, const std::string& at, Worst& worst, bool in_series = false) {
  SCOPED_TRACE(at);
  if (single.is_number() && cut.is_number()) {
    const double d = std::fabs(single.get<double>() - cut.get<double>());
    (in_series ? worst.series : worst.figures) = std::max(in_series ? worst.series : worst.figures, d);
    EXPECT_EQ(single.is_number_float(), cut.is_number_float());
    return;
  }
  ASSERT_EQ(single.type(), cut.type()) << dump_json(single) << " vs " << dump_json(cut);
  if (single.is_object()) {
    ASSERT_EQ(single.size(), cut.size());
    auto b = cut.begin();
    for (auto a = single.begin(); a != single.end(); ++a, ++b) {
      ASSERT_EQ(a.key(), b.key());
      compare(a.value(), b.value(), at + "." + a.key(), worst, in_series || a.key() == "series");
    }
  } else if (single.is_array()) {
    ASSERT_EQ(single.size(), cut.size());
    for (size_t i = 0; i < single.size(); ++i)
      compare(single[i], cut[i], at + "[" + std::to_string(i) + "]", worst, in_series);
  } else {
    EXPECT_EQ(single, cut);
  }
}

// A minute of picture, AAC tones from 37 ms and MP2 pink noise at
// 44.1 kHz from 60 ms after it, in a transport stream that starts at 1.4 s.
std::string offset_audio_ts() {
  return make_media("offset_audio.ts",
                    {"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=60", "-itsoffset", "0.037", "-f", "lavfi", "-i",
                     stereo_tones({{22, -24}, {15, -14}, {23, -30}}), "-itsoffset", "0.06", "-f", "lavfi", "-i",
                     "anoisesrc=c=pink:a=0.3:r=44100:d=60:seed=3", "-map", "0:v", "-map", "1:a", "-map", "2:a",
                     "-c:v", "mpeg2video", "-c:a:0", "aac", "-c:a:1", "mp2", "-f", "mpegts"});
}

TEST(LoudnessSegments, SegmentedEqualsTheSinglePass) {
  const struct {
    const char* what;
    std::string file;
    int segments;
  } cases[] = {
      {"a step from -33 to -23 LUFS on the seam",
       make_media("step_on_seam.mka", {"-filter_complex", stereo_tones({{15, -33}, {15, -23}}), "-c:a", "flac",
                                       "-f", "matroska"}),
       2},
      {"a 0.6 s burst at -8 dBFS astride the second seam",
       make_media("burst_astride.mka", {"-filter_complex", stereo_tones({{39.7, -30}, {0.6, -8}, {19.7, -30}}),
                                        "-c:a", "flac", "-f", "matroska"}),
       3},
      {"EBU 3342-style 5.1 steps, stereo pink noise, mono at 11025 Hz",
       make_media("surround_stereo_mono.mkv",
                  {"-filter_complex",
                   "sine=f=997:r=48000:d=60,volume='if(lt(mod(t,20),10),0.8,0.25)':eval=frame,asplit=5[a][b][c][d][e];"
                   "sine=f=60:r=48000:d=60[l];[a][b][c][l][d][e]join=inputs=6:channel_layout=5.1[s];"
                   "anoisesrc=c=pink:a=0.2:r=48000:d=60:seed=5,aformat=channel_layouts=stereo[n];" +
                       tone(60, -26, 11025, 440) + "[m]",
                   "-map", "[s]", "-map", "[n]", "-map", "[m]", "-c:a:0", "ac3", "-b:a:0", "448k", "-c:a:1", "aac",
                   "-c:a:2", "flac", "-f", "matroska"}),
       5},
      {"a transport stream whose two audio streams start 37 and 60 ms off the picture", offset_audio_ts(), 4},
  };
  Worst table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json duration = probe_file(c.file).at("duration_s");
    ASSERT_EQ(plan_segments(duration.get<double>(), c.segments, 0.0).size(), static_cast<size_t>(c.segments));
    const Json single = measure_loudness(c.file);
    // The parts' threads tell their own spans' seconds one at a time; the
    // sum runs up to the whole duration.
    std::vector<double> heard;
    const Json cut = measure_loudness(
        c.file, {}, [&](double s) { heard.push_back(s); }, Undecodable::Fail, {}, c.segments);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_NEAR(heard.back(), duration.get<double>(), 0.2);
    ASSERT_TRUE(single.at("integrated_lufs").is_number()) << dump_json(single);
    Worst worst;
    compare(single, cut, "record", worst);
    EXPECT_LE(worst.figures, 0.01 + 1e-9);
    EXPECT_LE(worst.series, 0.1 + 1e-9);
    table.figures = std::max(table.figures, worst.figures);
    table.series = std::max(table.series, worst.series);
  }
  std::cout << "worst difference over the table: " << table.figures << " LU (figures), " << table.series
            << " LU (series)\n";
}

TEST(LoudnessSegments, PartsJoinOnTheSinglePassGridAndMergeFromTheirRecords) {
  // Parts measured one by one, each as if on another machine, written out
  // and read back, in any order.
  const std::string file = offset_audio_ts();
  const std::vector<Segment> plan = plan_segments(60.0, 4, 0.0);
  ASSERT_EQ(plan.size(), 4u);
  std::vector<Json> parts;
  for (auto s = plan.rbegin(); s != plan.rend(); ++s)
    parts.push_back(parse_json(dump_json(measure_loudness_part(file, *s))));
  const Json whole = measure_loudness_part(file, Segment{});
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each stream's steps, counted from its own first sample, join into the
    // single pass's: a grid off by the stream's start would move every
    // step of the later parts by 37 or 60 ms of the noise.
    const Json& single = whole.at("streams")[i];
    std::vector<double> joined;
    std::int64_t frames = 0;
    double peak = 0.0;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      const Json& s = p->at("streams")[i];
      for (const Json& v : s.at("steps")) joined.push_back(v.get<double>());
      frames += s.at("frames").get<std::int64_t>();
      peak = std::max(peak, s.at("true_peak").get<double>());
    }
    EXPECT_EQ(parts.back().at("streams")[i].at("steps").size(), 150u);  // the first span alone, 0 to 15 s
    ASSERT_EQ(joined.size(), single.at("steps").size());
    EXPECT_EQ(frames, single.at("frames").get<std::int64_t>());
    double worst = 0.0;
    for (size_t k = 0; k < joined.size(); ++k)
      worst = std::max(worst, std::fabs(joined[k] / single.at("steps")[k].get<double>() - 1.0));
    EXPECT_LT(worst, 1e-4);
    EXPECT_NEAR(peak, single.at("true_peak").get<double>(), 1e-4);
  }
  const std::vector<std::string> layouts = {"", "2.0+2.0"};
  const std::vector<LayoutLoudness> merged = merge_loudness_parts(parts, layouts);
  const std::vector<LayoutLoudness> at_once = measure_loudness_layouts(file, layouts, {}, {}, Undecodable::Fail, 4);
  ASSERT_EQ(merged.size(), 2u);
  for (size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(dump_json(merged[l].record), dump_json(at_once[l].record));
    EXPECT_EQ(merged[l].note, at_once[l].note);
  }
}

TEST(LoudnessSegments, MergeRefusesPartsThatAreNotOneWholeSet) {
  const std::string file = make_media("refusals.mka", {"-f", "lavfi", "-i", tone(60, -23, 8000), "-c:a", "flac",
                                                       "-f", "matroska"});
  const std::vector<Segment> plan = plan_segments(60.0, 2, 0.0);
  ASSERT_EQ(plan.size(), 2u);
  const Json first = measure_loudness_part(file, plan[0]), second = measure_loudness_part(file, plan[1]);
  ASSERT_EQ(merge_loudness_parts({second, first}, {}).size(), 1u);
  const auto edited = [](Json part, const std::function<void(Json&)>& edit) {
    edit(part);
    return part;
  };
  const struct {
    const char* what;
    std::vector<Json> parts;
    std::string_view code;
    const char* words;
  } cases[] = {
      {"no part", {}, code::kSegmentsIncomplete, "no loudness segment records"},
      {"a missing part", {first}, code::kSegmentsIncomplete, "segment 2/2 is missing"},
      {"a part given twice", {first, first}, code::kSegmentsDiffer, "segment 1/2 is given twice"},
      {"a part of another cut",
       {first, edited(second, [](Json& p) { p["segment"]["count"] = 3; })},
       code::kSegmentsDiffer,
       "different cuts: 1/2 and 2/3"},
      {"spans that do not join",
       {first, edited(second, [](Json& p) { p["segment"]["start_s"] = 31.0; })},
       code::kSegmentsDiffer,
       "segment 2/2 does not join"},
      {"a part of another file's listing",
       {first, edited(second, [](Json& p) { p["audio_streams"][0]["sample_rate"] = 44100; })},
       code::kSegmentsDiffer,
       "lists other audio streams"},
      {"a part that is no object", {first, Json("part")}, code::kBadSegmentFile, "record 2 is malformed"},
      {"a step that is no number",
       {edited(first, [](Json& p) { p["streams"][0]["steps"][3] = "loud"; }), second},
       code::kBadSegmentFile,
       "record 1 is malformed"},
      {"a channel missing",
       {first, edited(second, [](Json& p) { p["streams"][0]["channels"].erase(0); })},
       code::kBadSegmentFile,
       "record 2 is malformed"},
      {"a malformed segment",
       {first, edited(second, [](Json& p) { p["segment"]["index"] = 7; })},
       code::kBadSegmentFile,
       "record 2 is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      merge_loudness_parts(c.parts, {});
      ADD_FAILURE() << "merged";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
}

// The ffmpeg processes this test program has started and not reaped.
int ffmpeg_children() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (comm >> name && name == "ffmpeg") ++count;
    }
  }
  return count;
}

TEST(LoudnessSegments, AStopEndsEveryPartsDecodeAtOnce) {
  // A minute of sound decoded at its own pace by a stand-in that hands over
  // to the real ffmpeg with -re: 15 s a part on any machine, far longer than
  // a stop takes to arrive.
  const std::string file = make_media("paced_minute.mka", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=60",
                                                           "-c:a", "flac", "-f", "matroska"});
  const fs::path dir = fs::temp_directory_path() / ("corvane_paced_loudness_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::optional<std::string> real = find_tool("ffmpeg");
  ASSERT_TRUE(real);
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nexec '" << *real << "' -re \"$@\"\n";
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  setenv("CORVANE_TOOL_DIRS", "", 1);
  struct Restore {
    std::string path;
    fs::path dir;
    ~Restore() {
      setenv("PATH", path.c_str(), 1);
      unsetenv("CORVANE_TOOL_DIRS");
      fs::remove_all(dir);
    }
  } restore{saved_path, dir};
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable heard;
  bool moving = false;
  const auto progress = [&](double) {
    const std::lock_guard lock(mutex);
    moving = true;
    heard.notify_all();
  };
  auto measuring = std::async(std::launch::async, [&] {
    return measure_loudness(file, stop.get_token(), progress, Undecodable::Fail, {}, 4);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(heard.wait_for(lock, std::chrono::minutes(2), [&] { return moving; }));
  }
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  try {
    measuring.get();
    ADD_FAILURE() << "the measurement ran to its end";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind, ProcessError::Kind::Cancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(ffmpeg_children(), 0);
}

}  // namespace
}  // namespace corvane
