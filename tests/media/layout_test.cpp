// Channel layouts and programme groups: every layout metered as decoded
// against FFmpeg's ebur128 over the same channels, discrete tracks grouped
// by name, by title and by sound, and the layouts that cannot be.
#include "core/errors.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/audio_layout.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/tools.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

std::string fixture(const char* name) { return (fs::path(CORVANE_FIXTURE_DIR) / name).string(); }

// Both readings start as NAN, so one the meter never printed stays distinguishable from a real
// level, and an EXPECT_NEAR against it fails.
struct Truth {
  double integrated = NAN;
  double true_peak_dbtp = NAN;
};

// ebur128's last full-precision readings over the audio `graph` makes of
// the file's audio streams ("[0:a:0]anull" for a stream as it is).
Truth ebur128(const std::string& file, const std::string& graph) {
  // ametadata prints the readings through FFmpeg's log at info level, so they arrive on stderr and
  // are parsed from r.err. A quieter log level here would hide them. The null muxer discards the
  // audio itself.
  const ProcessResult r = run_process(
      {*find_tool("ffmpeg"), "-nostdin", "-hide_banner", "-nostats", "-i", file, "-filter_complex",
       graph + ",ebur128=peak=true:metadata=1,ametadata=mode=print", "-f", "null", "-"},
      std::chrono::seconds(120));
  // The "=" right after true_peak keeps out the per-channel keys, which go on as true_peaks_ch0
  // and so forth. An integrated value printed as nan does not match, so it leaves the last numeric
  // reading in place.
  static const RE2 integrated(R"(lavfi\.r128\.I=(-?[0-9.]+))"), peak(R"(lavfi\.r128\.true_peak=([0-9.]+))");
  re2::StringPiece input(r.err);
  std::string value;
  // Each match below overwrites the one before, so the values that remain are the last frame's,
  // which cover the whole stream. The peak is printed as a linear amplitude and turned into dB:
  // 0.5 becomes 20 * log10(0.5), about -6.02 dBTP.
  Truth t;
  while (RE2::FindAndConsume(&input, integrated, &value)) t.integrated = parse_float_text(value).value_or(NAN);
  // FindAndConsume has moved the view past the matches it took, so the second scan has to start
  // again from the whole text.
  input = r.err;
  while (RE2::FindAndConsume(&input, peak, &value)) t.true_peak_dbtp = 20 * std::log10(parse_float_text(value).value_or(0));
  // This records a failure without ending the test, so the caller still gets a Truth whose
  // integrated value may be NAN.
  EXPECT_FALSE(std::isnan(t.integrated)) << r.err;
  return t;
}

// The graph that joins mono tracks first.. as one stream of `layout`.
std::string joined(int first, int count, const std::string& layout) {
  std::string g;
  // Stream indices count from 0 while programme names count tracks from 1: joined(6, 2, "stereo")
  // gives "[0:a:6][0:a:7]join=inputs=2:channel_layout=stereo", which is tracks 7-8.
  for (int i = 0; i < count; ++i) g += "[0:a:" + std::to_string(first + i) + "]";
  return g + "join=inputs=" + std::to_string(count) + ":channel_layout=" + layout;
}

// Reads a figure that has to be a number. A null is reported with the whole record and comes back
// as NAN, where get<double>() would throw and end the test; the caller's EXPECT_NEAR then fails
// too.
double number(const Json& record, const char* key) {
  const Json& v = record.at(key);
  EXPECT_TRUE(v.is_number()) << key << " of " << dump_json(record);
  return v.is_number() ? v.get<double>() : NAN;
}

TEST(ChannelLayouts, EveryLayoutIsMeteredAsDecodedAsEbur128MetersIt) {
  // Remixed to the count's default layout on the way to the meter, these
  // read 1-2 LU and several dB of true peak off.
  for (const char* file : {"layout_wide71.wav", "layout_hexagonal.wav", "layout_back30.wav",
                           "layout_front_centres.wav", "layout_back30.ac3", "six_mono_51.mkv"}) {
    SCOPED_TRACE(file);
    const Json m = measure_loudness(fixture(file));
    const bool tracks = std::string(file) == "six_mono_51.mkv";
    // The file of six mono tracks has to be joined before ebur128 can meter it as one 5.1
    // programme. The other files carry their layout in a single stream, which goes through anull
    // untouched.
    const Truth truth = ebur128(fixture(file), tracks ? joined(0, 6, "5.1") : "[0:a:0]anull");
    EXPECT_NEAR(number(m, "integrated_lufs"), truth.integrated, 0.1);
    // The two meters' interpolators differ a little on noise.
    EXPECT_NEAR(number(m, "true_peak_dbtp"), truth.true_peak_dbtp, 0.25);
    EXPECT_EQ(m.at("programmes").size(), 1u);
    // With a single group, the figures at the top of the record and those of the group must be the
    // same value, not merely close.
    EXPECT_EQ(m.at("programmes")[0].at("integrated_lufs"), m.at("integrated_lufs"));
  }
}

TEST(ProgrammeGroups, EachGroupMeasuresAsItsChannelsJoined) {
  // names and truth run in parallel, one entry for each expected group in programme order. A group
  // may also be part of one track: channels 7-8 of an eight-channel stream are c6 and c7 in the
  // pan graph.
  const struct {
    const char* file;
    const char* layout;  // "": recognised
    std::vector<std::string> names;
    std::vector<std::string> truth;  // ebur128's graph for each group
    const char* note;                // what the reading note says; "": none
  } cases[] = {
      {"five_one_stereo.mov", "", {"tracks 1-6 as 5.1", "tracks 7-8 as stereo"},
       {joined(0, 6, "5.1"), joined(6, 2, "stereo")},
       "tracks 1-6 taken as 5.1 (track 4 is band-limited like an LFE), tracks 7-8 as stereo"},
      {"five_one_stereo.mxf", "", {"tracks 1-6 as 5.1", "tracks 7-8 as stereo"},
       {joined(0, 6, "5.1"), joined(6, 2, "stereo")},
       "tracks 1-6 taken as 5.1 (track 4 is band-limited like an LFE), tracks 7-8 as stereo"},
      {"stereo_five_one.mov", "", {"tracks 1-2 as stereo", "tracks 3-8 as 5.1"},
       {joined(0, 2, "stereo"), joined(2, 6, "5.1")},
       "tracks 1-2 taken as stereo, tracks 3-8 as 5.1 (track 6 is band-limited like an LFE)"},
      {"titled_tracks.mkv", "", {"tracks 1-2 as stereo", "tracks 3-8 as 5.1"},
       {joined(0, 2, "stereo"), joined(2, 6, "5.1")},
       "tracks 1-2 taken as stereo (their titles read Lt Rt), tracks 3-8 as 5.1 (their titles read L R C LFE Ls Rs)"},
      // Named, the layout is taken as said, whatever the tracks sound like.
      {"five_one_stereo.mov", "2.0+5.1", {"tracks 1-2 as stereo", "tracks 3-8 as 5.1"},
       {joined(0, 2, "stereo"), joined(2, 6, "5.1")}, ""},
      {"five_one_stereo.mxf", "2.0+2.0+2.0+2.0",
       {"tracks 1-2 as stereo", "tracks 3-4 as stereo", "tracks 5-6 as stereo", "tracks 7-8 as stereo"},
       {joined(0, 2, "stereo"), joined(2, 2, "stereo"), joined(4, 2, "stereo"), joined(6, 2, "stereo")}, ""},
      {"surround_and_stereo.mkv", "5.1+2.0", {"track 1 as 5.1", "track 2 as stereo"},
       {"[0:a:0]anull", "[0:a:1]anull"}, ""},
      {"side_only_71.mka", "5.1+2.0", {"track 1 channels 1-6 as 5.1", "track 1 channels 7-8 as stereo"},
       {"[0:a:0]pan=5.1|c0=c0|c1=c1|c2=c2|c3=c3|c4=c4|c5=c5", "[0:a:0]pan=stereo|c0=c6|c1=c7"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.layout);
    // One layout is asked for, so one result is expected and front() below is the answer to it.
    // The empty layout asks for the groups to be recognised from the file.
    const std::vector<LayoutLoudness> measured =
        measure_loudness_layouts(fixture(c.file), {c.layout}, {}, {}, Undecodable::Fail);
    const Json& m = measured.front().record;
    EXPECT_EQ(measured.front().note, c.note);
    const Json& programmes = m.at("programmes");
    // This has to be an ASSERT: the loop below indexes programmes by the positions in names, and a
    // shorter list would be read past its end.
    ASSERT_EQ(programmes.size(), c.names.size()) << dump_json(programmes);
    EXPECT_EQ(m.at("programme"), c.names[0]);
    for (size_t g = 0; g < c.names.size(); ++g) {
      SCOPED_TRACE(c.names[g]);
      const Json& p = programmes[g];
      EXPECT_EQ(p.at("name"), c.names[g]);
      const Truth truth = ebur128(fixture(c.file), c.truth[g]);
      // -70 LUFS is the absolute gate of the loudness standard. A group with nothing above it has
      // no integrated loudness, so the record must hold null there instead of a floor value. A NAN
      // that reaches this branch has already failed the test inside ebur128.
      if (std::isnan(truth.integrated) || truth.integrated <= -70) {
        EXPECT_TRUE(p.at("integrated_lufs").is_null()) << dump_json(p);
      } else {
        EXPECT_NEAR(number(p, "integrated_lufs"), truth.integrated, 0.1);
        EXPECT_NEAR(number(p, "true_peak_dbtp"), truth.true_peak_dbtp, 0.25);
      }
    }
    // The figures at the top of the record are those of the first group, so the order of a layout
    // matters: with 2.0+5.1 they describe the stereo pair, with 5.1+2.0 the surround.
    for (const char* key : {"integrated_lufs", "true_peak_dbtp", "lra", "threshold_lufs", "momentary_max_lufs",
                            "short_term_max_lufs"})
      EXPECT_EQ(m.at(key), programmes[0].at(key)) << key;
  }
}

TEST(ProgrammeGroups, RecordShapeOfAGroup) {
  const Json m = measure_loudness(fixture("five_one_stereo.mov"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.at("programmes")[0].items()) keys.push_back(key);
  // The keys are compared as a list, so a key that moves fails this as surely as one that is added
  // or dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"tracks", "layout", "name", "integrated_lufs", "true_peak_dbtp", "lra",
                                            "threshold_lufs", "momentary_max_lufs", "short_term_max_lufs",
                                            "channels"}));
  // The tracks array counts from 0, while the group's name counts from 1: "tracks 1-6 as 5.1" is 0
  // to 5 here.
  EXPECT_EQ(dump_json(m.at("programmes")[0].at("tracks")), "[0, 1, 2, 3, 4, 5]");
  EXPECT_EQ(m.at("programmes")[0].at("layout"), "5.1");
  EXPECT_EQ(m.at("programmes")[0].at("channels"), 6);
  EXPECT_EQ(dump_json(m.at("programmes")[1].at("tracks")), "[6, 7]");
  // The record keeps its keys in their order, the groups after the series.
  std::vector<std::string> top;
  for (const auto& [key, value] : m.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"has_audio", "integrated_lufs", "true_peak_dbtp", "lra", "threshold_lufs",
                                           "programme", "momentary_max_lufs", "short_term_max_lufs", "tracks",
                                           "series", "programmes", "reason"}));
}

TEST(ProgrammeGroups, SeveralLayoutsComeFromOneDecodeAndMatchEachMeasuredAlone) {
  // The third layout cannot fit: 5.1+5.1 needs 6 + 6 = 12 channels and the file has eight mono
  // tracks. It must not spoil the two results before it.
  const std::vector<LayoutLoudness> all =
      measure_loudness_layouts(fixture("five_one_stereo.mov"), {"", "2.0+5.1", "5.1+5.1"}, {}, {}, Undecodable::Fail);
  ASSERT_EQ(all.size(), 3u);
  // Records are compared whole and exactly, with no tolerance, so sharing a decode may not shift
  // even one value of the series.
  EXPECT_EQ(all[0].record, measure_loudness(fixture("five_one_stereo.mov")));
  EXPECT_EQ(all[1].record, measure_loudness(fixture("five_one_stereo.mov"), {}, {}, Undecodable::Fail, "2.0+5.1"));
  // A later layout that does not fit says so in its record.
  EXPECT_TRUE(all[2].record.at("integrated_lufs").is_null());
  EXPECT_EQ(all[2].record.at("reason"), "The layout 5.1+5.1 needs 12 channels; the file has 8 audio tracks: 1 (mono), "
                                        "2 (mono), 3 (mono), 4 (mono), 5 (mono), 6 (mono), 7 (mono), 8 (mono)");
  // The listing of the file's tracks is filled in even when the layout did not fit.
  EXPECT_EQ(all[2].record.at("tracks"), all[0].record.at("tracks"));
}

TEST(ProgrammeGroups, LayoutsThatCannotBeAreClearErrors) {
  // The channel count has to match exactly, so too many is refused as well as too few: stereo
  // needs 2, and surround_and_stereo.mkv has 6 + 2 = 8.
  const struct {
    const char* layout;
    const char* file;     // nullptr: the name alone is wrong
    const char* message;
  } cases[] = {
      {"5.1+3.0", nullptr,
       "The audio layout 5.1+3.0 is not one this system knows: \"3.0\" is not 1.0, 2.0, 5.1 or 7.1 (groups are "
       "joined by +, as in 5.1+2.0)"},
      {"5.1++2.0", nullptr,
       "The audio layout 5.1++2.0 is not one this system knows: a group is empty (groups are joined by +, as in "
       "5.1+2.0)"},
      {"hexagonal", nullptr,
       "The audio layout hexagonal is not one this system knows: \"hexagonal\" is not 1.0, 2.0, 5.1 or 7.1 (groups "
       "are joined by +, as in 5.1+2.0)"},
      {"5.1+2.0", "four_tracks_one_silent.mkv",
       "The layout 5.1+2.0 needs 8 channels; the file has 4 audio tracks: 1 (mono), 2 (mono), 3 (mono), 4 (mono)"},
      {"stereo", "surround_and_stereo.mkv",
       "The layout stereo needs 2 channels; the file has 2 audio tracks: 1 (5.1(side)), 2 (stereo)"},
      {"2.0", "video_only.mp4", "The layout 2.0 needs 2 channels; the file has no audio track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    std::string why;
    // A wrong name is caught by the parser alone, which returns a false value and puts the message
    // in why; no media is needed for these cases.
    if (!c.file) {
      EXPECT_FALSE(parse_audio_layout(c.layout, why));
      EXPECT_EQ(why, c.message);
      continue;
    }
    try {
      measure_loudness(fixture(c.file), {}, {}, Undecodable::Fail, c.layout);
      // ADD_FAILURE does not return, so the remaining cases still run after one that was measured
      // by mistake.
      ADD_FAILURE() << "measured";
    } catch (const ValueError& e) {
      // A layout that does not fit throws when it is the one asked for, whereas as a later entry
      // of a list it becomes the reason in its own record. The field names the setting at fault
      // for the caller.
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.field, "audio_layout");
    }
  }
  // Besides the four names that the messages list, the parser accepts mono, stereo and 5.1(side).
  for (const char* good : {"1.0", "mono", "stereo", "5.1(side)", "7.1", "5.1+2.0", "2.0+5.1", "2.0+2.0"}) {
    std::string why;
    EXPECT_TRUE(parse_audio_layout(good, why)) << good << ": " << why;
  }
}

}  // namespace
}  // namespace corvane
