// Real masters that other people made (../shared/realmedia, listed in its
// MANIFEST.tsv): for every one, what the program reads must agree with what
// FFmpeg's own tools find in the file at test time. The invariants are
// general, not a case per file, so that they hold on files nobody has seen.
#include "core/json.h"
#include "core/process.h"
#include "core/numbers.h"
#include "core/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Found by the build (tests/CMakeLists.txt); CORVANE_REALMEDIA at test time
// names another place.
const fs::path kRealMedia = std::getenv("CORVANE_REALMEDIA") && *std::getenv("CORVANE_REALMEDIA")
                                ? fs::path(std::getenv("CORVANE_REALMEDIA"))
                                : fs::path(CORVANE_REALMEDIA_DIR);

// Where FFmpeg's own reading of a file is wrong, the truth, and why.
struct DisplayTruth {
  const char* file;
  int width, height;
  const char* why;
};
constexpr DisplayTruth kDisplayTruths[] = {
    {"sony_d10_imx.mxf", 768, 576,
     "D10 codes 608 lines, 32 of them vertical blanking; FFmpeg's sample aspect ratio spreads 4:3 over all 608, "
     "where the 576 active lines are the 4:3 picture"},
    {"h264_displaymatrix.mp4", 240, 160,
     "the display matrix doubles the width as it turns the picture; FFmpeg reports only the turn (-90)"},
    {"dnxhd100_cid1260.mov", 1920, 1080,
     "compression ID 1260 is DNxHD's 1440-column thin raster of 16:9 HD; FFmpeg reports square samples, so 4:3"},
};

// The range each HDR master and its neighbours read as, and why.
struct RangeTruth {
  const char* file;
  const char* hdr_format;
  const char* why;
};
constexpr RangeTruth kRangeTruths[] = {
    {"hevc_hdr10tags_both.mkv", "HDR10", "PQ with mastering display and content light in the SEI and Matroska"},
    {"av1_hdr10_mdcv_clli.mp4", "HDR10", "PQ with the mdcv and clli boxes of the container"},
    {"prores_proxy_hdr10.mxf", "HDR10", "PQ with mastering display in the MXF descriptor"},
    {"hlg10_color_test.mp4", "HLG", "ARIB STD-B67 transfer"},
    {"iphone_dolbyvision_hdr.mov", "Dolby Vision (profile 8.4)", "DOVI configuration record over an HLG base layer"},
    {"vp9_profile2_10bit.webm", "unknown",
     "VP9 codes no transfer and the WebM has no colour elements: 10-bit BT.2020 matrix alone is not HDR"},
};

std::vector<std::string> manifest_files() {
  std::ifstream in(kRealMedia / "MANIFEST.tsv");
  if (!in) ADD_FAILURE() << "no real media at " << kRealMedia.string() << " (set CORVANE_REALMEDIA)";
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') files.push_back(line.substr(0, line.find('\t')));
  return files;
}

std::string path_of(const std::string& file) { return (kRealMedia / file).string(); }

ProcessResult run(const std::vector<std::string>& argv) { return run_process(argv, std::chrono::seconds(300)); }

Json corvane_json(const char* command, const std::string& file) {
  const ProcessResult r = run({CORVANE_BINARY, command, path_of(file)});
  if (r.exit_status != 0) return nullptr;
  return parse_json(r.out);
}

Json ffprobe_json(const std::string& file, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "quiet", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path_of(file));
  const ProcessResult r = run(argv);
  try {
    return parse_json(decode_utf8_lossy(r.out));
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::optional<double> number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float_text(v.get<std::string>());
  return std::nullopt;
}

std::optional<double> ratio(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const size_t sep = s.find_first_of("/:");
  if (sep == std::string::npos) return std::nullopt;
  const auto n = parse_float_text(std::string_view(s).substr(0, sep));
  const auto d = parse_float_text(std::string_view(s).substr(sep + 1));
  if (!n || !d || *d == 0 || *n == 0) return std::nullopt;
  return *n / *d;
}

// How far FFmpeg decodes one stream: the end of its last frame after the
// first frame's start (FFmpeg 5.1 names a frame's length pkt_duration_time),
// or for sound its samples over its sample rate.
double decoded_seconds(const std::string& file, const Json& stream) {
  const std::string index = std::to_string(stream["index"].get<int>());
  const Json frames = ffprobe_json(file, {"-select_streams", index, "-show_entries",
                                          "frame=best_effort_timestamp_time,pkt_duration_time,duration_time,nb_samples"});
  double reached = 0, first = NAN, samples = 0;
  for (const Json& f : frames.value("frames", Json::array())) {
    samples += number(f.value("nb_samples", Json())).value_or(0.0);
    const auto t = number(f.value("best_effort_timestamp_time", Json()));
    if (!t) continue;
    if (std::isnan(first)) first = *t;
    const auto length = number(f.value("pkt_duration_time", Json())).value_or(
        number(f.value("duration_time", Json())).value_or(0.0));
    reached = std::max(reached, *t - first + length);
  }
  if (stream.value("codec_type", "") == "audio")
    if (const auto rate = number(stream.value("sample_rate", Json())); rate && *rate > 0) return samples / *rate;
  return reached;
}

// FFmpeg's own verdict: no error line from decoding the picture and every
// sound stream, and each of them decoded to its declared end, within a
// second and 0.5 %.
bool ffmpeg_calls_clean(const std::string& file, std::string& why) {
  const ProcessResult r = run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", path_of(file), "-map",
                               "0:V:0?", "-map", "0:a?", "-f", "null", "-"});
  if (r.exit_status != 0 || !r.err.empty()) {
    why = "ffmpeg says: " + std::string(trim(r.err.substr(0, 300)));
    return false;
  }
  const Json doc = ffprobe_json(file, {"-show_streams", "-show_format"});
  const auto container = number(doc["format"].value("duration", Json()));
  bool video_seen = false;
  for (const Json& s : doc.value("streams", Json::array())) {
    const std::string type = s.value("codec_type", "");
    const bool picture = type == "video" && s["disposition"].value("attached_pic", 0) == 0 && !video_seen;
    if (!picture && type != "audio") continue;
    video_seen = video_seen || picture;
    auto declared = number(s.value("duration", Json()));
    if (!declared || *declared <= 0) declared = container;
    if (!declared) continue;
    const double reached = decoded_seconds(file, s);
    if (reached < *declared - (1.0 + 0.005 * *declared) || (reached == 0 && *declared > 0)) {
      why = type + " stream decodes " + std::to_string(reached) + " s of " + std::to_string(*declared);
      return false;
    }
  }
  return true;
}

TEST(RealMedia, TheManifestListsFilesThatAreThere) {
  const std::vector<std::string> files = manifest_files();
  ASSERT_GE(files.size(), 40u);
  for (const std::string& f : files) EXPECT_TRUE(fs::is_regular_file(path_of(f))) << f;
}

TEST(RealMedia, QcCallsAFileCleanExactlyWhenFFmpegDecodesItWhole) {
  for (const std::string& file : manifest_files()) {
    SCOPED_TRACE(file);
    std::string why;
    const bool truth = ffmpeg_calls_clean(file, why);
    const Json qc = corvane_json("qc", file);
    ASSERT_TRUE(qc.is_object());
    const bool said = qc["analyzed"] == true && qc["decode_errors"] == 0 && qc["note"].is_null();
    EXPECT_EQ(said, truth) << why << "\n" << dump_json(qc);
  }
}

// FFmpeg's own reading of a picture stream: idet's multi-frame counts over
// the whole picture, and cropdetect's last crop of the bars.
struct FfmpegPicture {
  int tff = 0, bff = 0, progressive = 0;
  int crop_w = 0, crop_h = 0;
};
FfmpegPicture ffmpeg_picture(const std::string& file) {
  const ProcessResult r = run({"ffmpeg", "-hide_banner", "-nostdin", "-i", path_of(file), "-map", "0:V:0", "-vf",
                               "idet,cropdetect=limit=0.0625:round=2:reset=0", "-f", "null", "-"});
  FfmpegPicture f;
  const std::string log = decode_utf8_lossy(r.err);
  RE2::PartialMatch(log, R"(Multi frame detection:\s*TFF:\s*(\d+)\s*BFF:\s*(\d+)\s*Progressive:\s*(\d+))", &f.tff, &f.bff,
                    &f.progressive);
  re2::StringPiece in(log);
  int w = 0, h = 0;
  while (RE2::FindAndConsume(&in, R"(crop=(\d+):(\d+):)", &w, &h)) f.crop_w = w, f.crop_h = h;
  return f;
}

// The signal analyses on masters other people made: the field order idet
// reads over the whole picture, the bars cropdetect finds, the levels an
// independent conversion finds, and HDR read as HDR.
TEST(RealMedia, SignalAnalysesReadWhatFFmpegReads) {
  const auto qc = [](const std::string& file, const char* checks) {
    const ProcessResult r = run({CORVANE_BINARY, "qc", "--checks", checks, path_of(file)});
    return r.exit_status == 0 ? parse_json(r.out) : Json();
  };
  // Interlaced masters: the order idet finds in most pictures is the one the
  // analysis reports, and it agrees with the declared one.
  for (const char* file : {"h264_direct_bff.mkv", "mpeg2_field_encoding.ts", "sony_xavc_longgop.mxf"}) {
    SCOPED_TRACE(file);
    const FfmpegPicture truth = ffmpeg_picture(file);
    const Json i = qc(file, "interlace")["interlace"];
    ASSERT_GT(truth.tff + truth.bff, truth.progressive);
    EXPECT_EQ(i["detected"], truth.tff > truth.bff ? "tff" : "bff") << dump_json(i);
    EXPECT_EQ(i["consistent"], true) << dump_json(i);
  }
  // A 480i capture letterboxed with bars at code 0: bars where cropdetect
  // puts them, and illegal blacks in every picture.
  {
    const FfmpegPicture truth = ffmpeg_picture("scte20_captions.ts");
    const Json r = qc("scte20_captions.ts", "levels,active_picture");
    const Json& a = r["active_picture"];
    EXPECT_EQ(a["bars"], "letterbox") << dump_json(a);
    EXPECT_NEAR(a["height"].get<double>(), truth.crop_h, 0.02 * a["frame_height"].get<double>()) << dump_json(a);
    EXPECT_EQ(r["levels"]["frames_out_of_range"], r["levels"]["frames"]) << dump_json(r["levels"]);
    EXPECT_LT(r["levels"]["luma_min_pct"].get<double>(), -5);
  }
  // An interview whose window blows out: by the BT.709 matrix it is tagged
  // with, 28.8 % of its pixels leave the RGB cube (converted pixel by pixel
  // at full size), its luma stays legal.
  {
    const Json l = qc("dnxhd100_cid1260.mov", "levels")["levels"];
    EXPECT_EQ(l["matrix"], "bt709");
    EXPECT_EQ(l["frames_out_of_gamut"], 1) << dump_json(l);
    EXPECT_NEAR(l["worst_out_of_gamut_pct"].get<double>(), 28.8, 1.0);
    EXPECT_EQ(l["frames_out_of_range"], 0);
  }
  // HDR masters are judged as HDR, their flashes read in PQ or HLG light.
  for (const auto& [file, transfer] : {std::pair{"av1_hdr10_mdcv_clli.mp4", "pq"}, {"hlg10_color_test.mp4", "hlg"},
                                       {"prores_proxy_hdr10.mxf", "pq"}}) {
    SCOPED_TRACE(file);
    const Json r = qc(file, "levels,pse");
    EXPECT_EQ(r["levels"]["mode"], "hdr");
    EXPECT_EQ(r["levels"]["frames_out_of_range"], 0);
    EXPECT_EQ(r["pse"]["transfer"], transfer);
  }
  // A full-range phone clip is judged against full range.
  EXPECT_EQ(qc("android_slow_motion.mp4", "levels")["levels"]["range"], "full");
}

TEST(RealMedia, FrameRateFollowsThePacketCadence) {
  for (const std::string& file : manifest_files()) {
    const Json p = corvane_json("probe", file);
    if (!p.is_object() || !p["video"].is_object() || !p["video"]["fps"].is_number()) continue;
    SCOPED_TRACE(file);
    const Json& v = p["video"];
    const Json packets = ffprobe_json(file, {"-select_streams", std::to_string(v["stream_index"].get<int>()),
                                             "-show_entries", "packet=pts"});
    std::vector<std::int64_t> pts;
    for (const Json& k : packets.value("packets", Json::array()))
      if (k.contains("pts") && k["pts"].is_number_integer()) pts.push_back(k["pts"].get<std::int64_t>());
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) continue;  // one or two frames have no cadence to judge
    std::vector<std::int64_t> d;
    for (size_t i = 1; i < pts.size(); ++i) d.push_back(pts[i] - pts[i - 1]);
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    const double typical = static_cast<double>(d[d.size() / 2]);
    const auto tb = ratio(v["timebase"]);
    ASSERT_TRUE(tb);
    // A time base coarser than the cadence rounds each interval by a tick.
    const double fastest = 1.0 / ((typical - 1) * *tb), slowest = 1.0 / ((typical + 1) * *tb);
    const double fps = v["fps"].get<double>();
    EXPECT_GE(fps, slowest - 0.01) << "cadence " << 1.0 / (typical * *tb);
    EXPECT_LE(fps, fastest + 0.01) << "cadence " << 1.0 / (typical * *tb);
  }
}

TEST(RealMedia, DisplayedSizeIsTheCodedSizeWithAspectAndRotation) {
  for (const std::string& file : manifest_files()) {
    const Json p = corvane_json("probe", file);
    if (!p.is_object() || !p["video"].is_object()) continue;
    SCOPED_TRACE(file);
    const Json& v = p["video"];
    const auto truth = std::find_if(std::begin(kDisplayTruths), std::end(kDisplayTruths),
                                    [&](const DisplayTruth& t) { return file == t.file; });
    if (truth != std::end(kDisplayTruths)) {
      EXPECT_EQ(v["display_width"], truth->width) << truth->why;
      EXPECT_EQ(v["display_height"], truth->height) << truth->why;
      continue;
    }
    const Json doc = ffprobe_json(file, {"-select_streams", std::to_string(v["stream_index"].get<int>()),
                                         "-show_streams"});
    const Json& s = doc["streams"][0];
    double width = s["width"].get<double>(), height = s["height"].get<double>();
    if (const auto sar = ratio(s.value("sample_aspect_ratio", Json())); sar && *sar > 0) width *= *sar;
    for (const Json& side : s.value("side_data_list", Json::array()))
      if (const auto turn = number(side.value("rotation", Json())); turn && std::lround(std::fabs(*turn)) % 180 == 90)
        std::swap(width, height);
    EXPECT_EQ(v["display_width"], std::llround(width));
    EXPECT_EQ(v["display_height"], std::llround(height));
  }
}

// Files whose cadence a naive reading gets wrong (B-frames in coded order, a
// held first frame, millisecond rounding, VP9's hidden frames): the frame-rate
// mode is what mediainfo reads.
constexpr const char* kFrameRateModeFiles[] = {"h264_direct_bff.mkv", "android_slow_motion.mp4", "mkv_with_srt.mkv",
                                               "vp9_profile2_10bit.webm"};

TEST(RealMedia, FrameRateModeIsWhatMediainfoReads) {
  for (const char* file : kFrameRateModeFiles) {
    SCOPED_TRACE(file);
    const std::string mode(trim(run({"mediainfo", "--Inform=Video;%FrameRate_Mode%", path_of(file)}).out));
    ASSERT_TRUE(mode == "CFR" || mode == "VFR") << mode;
    const Json p = corvane_json("probe", file);
    ASSERT_TRUE(p.is_object() && p["video"].is_object());
    EXPECT_EQ(p["video"]["frame_rate_mode"], mode == "CFR" ? "constant" : "variable");
  }
}

// Where every frame header names its field order (ProRes, MPEG-2, DV,
// DNxHD), the record's field shown first is the first decoded frame's.
TEST(RealMedia, FieldOrderIsTheFramesOwn) {
  for (const std::string& file : manifest_files()) {
    const Json p = corvane_json("probe", file);
    if (!p.is_object() || !p["video"].is_object()) continue;
    const Json& v = p["video"];
    const std::string codec = v.value("codec", "");
    if (codec != "prores" && codec != "mpeg2video" && codec != "dvvideo" && codec != "dnxhd") continue;
    SCOPED_TRACE(file);
    const Json frames = ffprobe_json(file, {"-select_streams", std::to_string(v["stream_index"].get<int>()),
                                            "-read_intervals", "%+#1", "-show_frames", "-show_entries",
                                            "frame=interlaced_frame,top_field_first"});
    const Json first = frames.value("frames", Json::array()).empty() ? Json() : frames["frames"][0];
    if (!first.is_object() || first.value("interlaced_frame", 0) != 1) continue;
    const std::string order = v.value("field_order", "");
    const bool top_shown_first = order == "tt" || order == "bt";
    EXPECT_TRUE(order == "tt" || order == "bb" || order == "tb" || order == "bt") << order;
    EXPECT_EQ(top_shown_first, first.value("top_field_first", 0) == 1) << order;
  }
}

std::string mediainfo_video(const std::string& file, const char* field) {
  const ProcessResult r = run({"mediainfo", std::string("--Inform=Video;%") + field + "%", path_of(file)});
  return std::string(trim(r.out));
}

// The colour tags are ffprobe's, except where FFmpeg's reading of a label
// contradicts the picture: MXF's BT.470 label read as System M (bt470m) on a
// 625-line 25 Hz picture, which mediainfo reads as BT.601 and which is PAL's
// transfer. The range follows the transfer: none tagged is "unknown".
TEST(RealMedia, ColourIsWhatTheFileMeans) {
  for (const std::string& file : manifest_files()) {
    const Json p = corvane_json("probe", file);
    if (!p.is_object() || !p["video"].is_object()) continue;
    SCOPED_TRACE(file);
    const Json& v = p["video"];
    const Json doc = ffprobe_json(file, {"-select_streams", std::to_string(v["stream_index"].get<int>()),
                                         "-show_streams", "-show_frames", "-read_intervals", "%+#1"});
    const Json& s = doc["streams"][0];
    const Json ff_transfer = s.value("color_transfer", Json());
    const Json ff_primaries = s.value("color_primaries", Json());
    const std::string rate = s.value("r_frame_rate", "");
    const int height = s.value("height", 0);
    const bool pal = (height == 576 || height == 608) && (rate == "25/1" || rate == "50/1");
    if (ff_transfer == "bt470m" && pal) {
      EXPECT_EQ(mediainfo_video(file, "transfer_characteristics"), "BT.601");
      EXPECT_EQ(v["color_transfer"], "bt470bg");
      EXPECT_NE(p["reading_notes"].value("video.color_transfer", "").find("bt470m"), std::string::npos);
    } else {
      EXPECT_EQ(v["color_transfer"], ff_transfer);
    }
    if (ff_primaries != "bt470m" || !pal) EXPECT_EQ(v["color_primaries"], ff_primaries);

    const std::string trc = ff_transfer.is_string() ? ff_transfer.get<std::string>() : "";
    const std::string format = v["hdr_format"].is_string() ? v["hdr_format"].get<std::string>() : "";
    if (mediainfo_video(file, "HDR_Format").find("Dolby Vision") != std::string::npos) {
      EXPECT_TRUE(format.starts_with("Dolby Vision")) << format;
    } else if (trc.empty() || trc == "unknown" || trc == "unspecified") {
      EXPECT_EQ(format, "unknown");
    } else if (trc == "smpte2084") {
      EXPECT_TRUE(format == "HDR10" || format == "HDR10+" || format == "PQ (no static metadata)") << format;
    } else if (trc == "arib-std-b67") {
      EXPECT_EQ(format, "HLG");
    } else {
      EXPECT_EQ(format, "SDR");
    }
    EXPECT_EQ(v["dynamic_range"], format == "unknown" ? Json() : format == "SDR" ? Json("SDR") : Json("HDR"));
    const auto truth = std::find_if(std::begin(kRangeTruths), std::end(kRangeTruths),
                                    [&](const RangeTruth& t) { return file == t.file; });
    if (truth != std::end(kRangeTruths)) EXPECT_EQ(format, truth->hdr_format) << truth->why;
  }
}

// The integrated loudness of each track, as FFmpeg's ebur128 filter measures
// that track alone (its last full-precision reading), within 0.1 LU. A track
// shorter than one 400 ms gating block has none: ebur128 then reports only
// its floor of -70 LUFS, and the program no figure.
TEST(RealMedia, EachTracksLoudnessIsWhatEbur128Measures) {
  static const RE2 integrated(R"(lavfi\.r128\.I=(-?[0-9.]+|-inf))");
  for (const std::string& file : manifest_files()) {
    const Json loudness = corvane_json("loudness", file);
    if (!loudness.is_object() || !loudness["tracks"].is_array()) continue;
    SCOPED_TRACE(file);
    const Json& tracks = loudness["tracks"];
    for (size_t i = 0; i < tracks.size(); ++i) {
      SCOPED_TRACE("track " + std::to_string(i + 1));
      const ProcessResult r =
          run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path_of(file), "-map", "0:a:" + std::to_string(i),
               "-af", "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I", "-f", "null", "-"});
      re2::StringPiece input(r.err);
      std::string last, value;
      while (RE2::FindAndConsume(&input, integrated, &value)) last = value;
      const auto measured = parse_float_text(last);
      const Json& ours = tracks[i]["integrated_lufs"];
      if (!measured || *measured <= -70) {
        EXPECT_TRUE(ours.is_null() || ours.get<double>() <= -70) << ours << " against " << last;
        continue;
      }
      ASSERT_TRUE(ours.is_number()) << dump_json(tracks[i]);
      EXPECT_NEAR(ours.get<double>(), *measured, 0.1);
    }
  }
}

// The timecode a file states, read with ffprobe as professional tools trust
// the places it is kept: a QuickTime tmcd track, then the format's tag (an
// MXF material package), then a stream's tag, then for MPEG video the first
// GOP header; "" for none. The separator is left as the tool wrote it.
std::string ffprobe_timecode(const std::string& file) {
  const Json doc = ffprobe_json(file, {"-show_streams", "-show_format"});
  const auto tag = [](const Json& object) {
    const Json tags = object.is_object() ? object.value("tags", Json::object()) : Json::object();
    // A label that is not HH:MM:SS:FF (a broken header's "00:00:00:0") says nothing.
    const std::string tc = tags.is_object() && tags.value("timecode", Json()).is_string()
                               ? tags["timecode"].get<std::string>()
                               : std::string();
    return RE2::FullMatch(tc, R"(\d\d:\d\d:\d\d[:;.,]\d\d)") ? tc : std::string();
  };
  const Json streams = doc.value("streams", Json::array());
  for (const Json& st : streams)
    if (st.value("codec_tag_string", "") == "tmcd" && !tag(st).empty()) return tag(st);
  if (!tag(doc.value("format", Json::object())).empty()) return tag(doc["format"]);
  for (const char* type : {"video", "audio", "data"})
    for (const Json& st : streams)
      if (st.value("codec_type", "") == type && !tag(st).empty()) return tag(st);
  for (const Json& st : streams) {
    const std::string codec = st.value("codec_name", "");
    if (st.value("codec_type", "") != "video" || (codec != "mpeg2video" && codec != "mpeg1video")) continue;
    const Json frames = ffprobe_json(file, {"-select_streams", "v:0", "-read_intervals", "%+#12", "-show_entries",
                                            "frame_tags=timecode"});
    for (const Json& f : frames.value("frames", Json::array()))
      if (!tag(f).empty()) return tag(f);
    break;
  }
  return "";
}

// What mediainfo gives as the first frame's timecode, "" for none.
std::string mediainfo_timecode(const std::string& file) {
  const ProcessResult r = run({"mediainfo", "--Output=JSON", path_of(file)});
  Json doc;
  try {
    doc = parse_json(decode_utf8_lossy(r.out));
  } catch (const std::exception&) {
    return "";
  }
  for (const Json& track : doc["media"].value("track", Json::array()))
    if (track.value("TimeCode_FirstFrame", Json()).is_string()) return track["TimeCode_FirstFrame"].get<std::string>();
  return "";
}

std::string with_colons(std::string tc) {
  std::replace(tc.begin(), tc.end(), ';', ':');
  return tc;
}

// Every file's start timecode is the one ffprobe shows where professional
// tools look for it; drop-frame only at the NTSC rates.
TEST(RealMedia, StartTimecodeIsTheOneTheFileStates) {
  for (const std::string& file : manifest_files()) {
    const Json p = corvane_json("probe", file);
    if (!p.is_object()) continue;
    SCOPED_TRACE(file);
    const std::string truth = ffprobe_timecode(file);
    if (truth.empty()) {
      EXPECT_EQ(p["timecode"], nullptr);
      continue;
    }
    ASSERT_TRUE(p["timecode"].is_object()) << "ffprobe says " << truth;
    EXPECT_EQ(with_colons(p["timecode"]["start"].get<std::string>()), with_colons(truth));
    const Json fps = p["video"].is_object() ? p["video"]["fps"] : Json();
    const bool ntsc = fps.is_number() && (std::fabs(fps.get<double>() - 29.97) < 0.01 ||
                                          std::fabs(fps.get<double>() - 59.94) < 0.01);
    EXPECT_EQ(p["timecode"]["drop_frame"], truth.find_first_of(";.,") != std::string::npos && ntsc);
  }
}

// The masters with a timecode, against what their makers wrote, ffprobe and
// mediainfo.
TEST(RealMedia, MastersWithTimecode) {
  const struct {
    const char* file;
    const char* record;
    bool mediainfo_agrees;  // false: why in the comment
  } cases[] = {
      {"prores4444_alpha.mov", R"({"start": "01:00:00:00", "drop_frame": false, "source": "tmcd track"})", true},
      {"dnxhr444_cid1270.mov", R"({"start": "00:47:10:07", "drop_frame": false, "source": "tmcd track"})", true},
      // mediainfo shows the file package's own timecode track (00:00:00:00);
      // ffprobe and the editor that made it give the tape's, 01:00:00:00.
      {"track_01_v02.mxf", R"({"start": "01:00:00:00", "drop_frame": false, "source": "stream"})", false},
      {"sony_d10_imx.mxf", R"({"start": "07:12:10:00", "drop_frame": false, "source": "container"})", true},
      {"prores_proxy_hdr10.mxf", R"({"start": "00:01:15;26", "drop_frame": true, "source": "container"})", true},
      {"xdcam8mp2_small.ts", R"({"start": "00:00:00:00", "drop_frame": false, "source": "GOP header"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Json p = corvane_json("probe", c.file);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(dump_json(p["timecode"]), c.record);
    EXPECT_EQ(p["timecode"]["start"].get<std::string>() == mediainfo_timecode(c.file), c.mediainfo_agrees)
        << "mediainfo says " << mediainfo_timecode(c.file);
  }
}

}  // namespace
}  // namespace corvane
