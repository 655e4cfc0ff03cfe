// The readings real masters need: tables of recorded ffprobe values for the
// rules (rotation, frame rate, timecode, container names, HDR), then the
// fixtures made by FFmpeg, probed and validated against the catalogue.
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/probe.h"
#include "media/probe_internal.h"
#include "sources/check_builders.h"
#include "sources/spec_library.h"
#include "specs_and_rules/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane {
namespace {
namespace fs = std::filesystem;

Json video(const char* extra) {
  Json s = Json::parse(R"({"codec_name": "h264", "codec_type": "video", "width": 1280, "height": 720,
                           "sample_aspect_ratio": "1:1", "avg_frame_rate": "25/1", "r_frame_rate": "25/1",
                           "time_base": "1/12800"})");
  const Json more = Json::parse(extra);
  for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = *it;
  return s;
}

std::string matrix(const char* rows) {
  return std::string(R"({"side_data_list": [{"side_data_type": "Display Matrix", )") + rows + "}]}";
}

TEST(Readings, RotationAndDisplaySize) {
  const struct {
    std::string extra;
    const char* expected;  // rotation, display width, display height
  } cases[] = {
      {"{}", "0 1280 720"},
      {matrix(R"("rotation": 90)"), "90 720 1280"},
      {matrix(R"("rotation": -90)"), "270 720 1280"},
      {matrix(R"("rotation": 180)"), "180 1280 720"},
      {matrix(R"("rotation": -180)"), "180 1280 720"},
      {matrix(R"("rotation": 45)"), "null 1280 720"},
      {matrix(R"("rotation": "nan")"), "null 1280 720"},
      // A mirror: ffprobe calls it 180 degrees, but no player turns it so.
      {matrix(
           R"("rotation": 180, "displaymatrix": "\n00000000:       -65536           0           0\n00000001:            0       65536           0\n00000002:            0           0  1073741824\n")"),
       "null 1280 720"},
      {matrix(
           R"("rotation": -90, "displaymatrix": "\n00000000:            0      -65536           0\n00000001:        65536           0           0\n00000002:            0           0  1073741824\n")"),
       "270 720 1280"},
      // The sample aspect widens the picture before it is turned.
      {R"({"width": 720, "height": 576, "sample_aspect_ratio": "64:45"})", "0 1024 576"},
      {R"({"width": 1440, "height": 1080, "sample_aspect_ratio": "4:3", "side_data_list": [{"side_data_type": "Display Matrix", "rotation": 90}]})",
       "90 1080 1920"},
      {R"({"sample_aspect_ratio": "0:1"})", "0 1280 720"},
      {R"({"codec_name": "mpeg2video", "width": 720, "height": 608, "sample_aspect_ratio": "16:15"})", "0 768 576"},
      {R"({"width": 0})", "0 null null"},
  };
  for (const auto& c : cases) {
    const Json s = video(c.extra.c_str());
    const Json rotation = _rotation(s);
    const DisplaySize d = _display_size(s, rotation);
    EXPECT_EQ(dump_json(rotation) + " " + dump_json(d.width) + " " + dump_json(d.height), c.expected) << c.extra;
  }
}

TEST(Readings, FrameRateRule) {
  const struct {
    const char* avg;
    const char* nominal;
    double measured;  // 0: no packets read
    const char* fps;
    const char* note;
  } cases[] = {
      {"25/1", "25/1", 25, "25.0", ""},
      {"30000/1001", "30000/1001", 0, "29.97", ""},
      // Matroska's millisecond time base.
      {"1000/1", "30/1", 30.3, "30.0", "average 1000.0 fps is implausible; nominal rate used"},
      // A cut interlaced file: the average halves, the nominal rate stands.
      {"25/2", "25/1", 25, "25.0", "average 12.5 fps is implausible; nominal rate used"},
      // A field-rate nominal beside a true frame-rate average.
      {"25/1", "50/1", 25, "25.0", ""},
      {"24/1", "30/1", 0, "24.0", ""},
      {"0/0", "0/0", 0, "null", ""},
      {"0/0", "90000/1", 0, "90000.0", ""},
      {"0/0", "90000/1", 25, "25.0", "nominal 90000.0 fps is implausible; rate from frame timestamps"},
      {"400/1", "90000/1", 30, "30.0", "average 400.0 fps is implausible; rate from frame timestamps"},
      {"400/1", "0/0", 0, "400.0", ""},
  };
  for (const auto& c : cases) {
    const Json s =
        video((std::string(R"({"avg_frame_rate": ")") + c.avg + R"(", "r_frame_rate": ")" + c.nominal + "\"}").c_str());
    const FpsReading r = _plausible_fps(s, c.measured ? std::optional<double>(c.measured) : std::nullopt);
    EXPECT_EQ(dump_json(r.fps), c.fps) << c.avg << " " << c.nominal;
    EXPECT_EQ(r.note, c.note) << c.avg << " " << c.nominal;
  }
}

TEST(Readings, FrameRateModeFromPacketTimes) {
  EXPECT_EQ(parse_packet_times("0,0\n1024,512\nN/A,2048\n\ngarbage\n"), (std::vector<std::int64_t>{0, 1024, 2048}));
  const struct {
    std::vector<std::int64_t> pts;
    const char* mode;
  } cases[] = {
      {{0, 512, 1024, 1536, 2048}, "\"constant\""},
      {{0, 1024, 512, 2048, 1536}, "\"constant\""},       // B-frames arrive out of order
      {{0, 33, 67, 100, 133, 167, 200}, "\"constant\""},  // 29.97 fps in milliseconds
      {{0, 33, 67, 100, 142, 183, 225}, "\"variable\""},
      {{0, 40}, "null"},
      {{}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(_frame_rate_mode(c.pts)), c.mode);
  EXPECT_NEAR(*_measured_fps({0, 512, 1024, 1536}, "1/12800"), 25.0, 1e-9);
  EXPECT_FALSE(_measured_fps({0, 512}, "0/0"));
}

TEST(Readings, Timecode) {
  const auto tc = [](const char* format_tc, const char* stream_tc, const char* tmcd_tc, Json fps) {
    Json streams = Json::array(
        {video(stream_tc ? (std::string(R"({"tags": {"timecode": ")") + stream_tc + "\"}}").c_str() : "{}")});
    if (tmcd_tc)
      streams.push_back(
          Json::parse(std::string(R"({"codec_type": "data", "codec_tag_string": "tmcd", "tags": {"timecode": ")") +
                      tmcd_tc + "\"}}"));
    Json format = Json::object();
    if (format_tc) format["tags"] = Json::object({{"timecode", format_tc}});
    return dump_json(_timecode(streams, format, fps));
  };
  EXPECT_EQ(tc("10:00:00:00", "09:00:00:00", "01:00:00:00", 25.0),
            R"({"start": "01:00:00:00", "drop_frame": false, "source": "tmcd track"})");
  EXPECT_EQ(tc("10:00:00:00", "09:00:00:00", nullptr, 25.0),
            R"({"start": "10:00:00:00", "drop_frame": false, "source": "container"})");
  EXPECT_EQ(tc(nullptr, "00:59:59;28", nullptr, 29.97),
            R"({"start": "00:59:59;28", "drop_frame": true, "source": "stream"})");
  // Drop-frame counting does not exist at 25 fps: the mark is a mislabel.
  EXPECT_EQ(tc("01:00:00;00", nullptr, nullptr, 25.0),
            R"({"start": "01:00:00:00", "drop_frame": false, "source": "container"})");
  // A malformed track gives way to the next source; none well formed is null.
  EXPECT_EQ(tc("02:00:00:00", nullptr, "1:00:00:00", 25.0),
            R"({"start": "02:00:00:00", "drop_frame": false, "source": "container"})");
  for (const char* bad : {"25:00:00:00", "01:60:00:00", "01:00:00:25", "01-00-00-00", "", "01:00:00:0x"})
    EXPECT_EQ(tc(bad, nullptr, nullptr, 25.0), "null") << bad;
}

TEST(Readings, ContainerNames) {
  const struct {
    const char* format;
    const char* path;
    const char* head;
    const char* expected;
  } cases[] = {
      {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "tags": {"major_brand": "qt  "}})", "a.mp4", "", "QuickTime"},
      {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "tags": {"major_brand": "isom"}})", "a.mov", "", "MP4"},
      {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "tags": {"major_brand": "M4A "}})", "a.m4a", "", "MP4"},
      {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "tags": {"major_brand": "3gp4"}})", "a.3gp", "", "3GP"},
      {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2"})", "clip.MOV", "", "QuickTime"},
      {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2"})", "clip", "", "MP4"},
      {R"({"format_name": "matroska,webm"})", "a.mkv", "", "Matroska"},
      {R"({"format_name": "matroska,webm"})", "a.webm", "", "WebM"},
      {R"({"format_name": "mxf", "tags": {"operational_pattern_ul": "060e2b34.04010101.0d010201.01010900"}})", "a.mxf",
       "", "MXF OP1a"},
      {R"({"format_name": "mxf", "tags": {"operational_pattern_ul": "060e2b34.04010102.0d010201.10000000"}})", "a.mxf",
       "", "MXF OP-Atom"},
      {R"({"format_name": "mxf", "tags": {"operational_pattern_ul": "060e2b34.04010101.0d010201.02030900"}})", "a.mxf",
       "", "MXF OP2c"},
      {R"({"format_name": "mxf"})", "a.mxf", "", "MXF"},
      {R"({"format_name": "mpegts"})", "a.ts", "", "MPEG-TS"},
      {R"({"format_name": "wav"})", "a.wav", "RIFF....WAVE", "WAV"},
      {R"({"format_name": "wav"})", "a.wav", "RF64....WAVE", "RF64"},
      {R"({"format_name": "yuv4mpegpipe", "format_long_name": "YUV4MPEG pipe"})", "a.y4m", "", "YUV4MPEG pipe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_container_format(Json::parse(c.format), c.path, c.head), c.expected) << c.format << " " << c.path;
  EXPECT_TRUE(_container_format(Json::object(), "a.mp4", "").is_null());
}

TEST(Readings, HdrFromFrameAndStream) {
  const Json stream = Json::parse(R"({"side_data_list": [
      {"side_data_type": "Mastering display metadata", "max_luminance": "10000000/10000", "min_luminance": "50/10000"},
      {"side_data_type": "Content light level metadata", "max_content": 1000, "max_average": 400}]})");
  const HdrSideData none{nullptr, nullptr, nullptr};
  const auto merged = [](const HdrReading& r) {
    return dump_json(r.hdr.mastering_display) + " " + dump_json(r.hdr.max_cll) + " " + dump_json(r.hdr.max_fall) + " " +
           dump_json(r.format) + " [" + r.note + "]";
  };
  // Kept only in the container: the stream's values stand in.
  EXPECT_EQ(merged(_merge_hdr(none, stream_hdr_side_data(stream), "smpte2084")), "true 1000 400 \"HDR10\" []");
  // Both: the frame wins, and says so.
  HdrSideData frame{true, 4000, 400};
  frame.max_luminance = 1000.0;
  EXPECT_EQ(merged(_merge_hdr(frame, stream_hdr_side_data(stream), "smpte2084")),
            "true 4000 400 \"HDR10\" [MaxCLL differs between the first frame and the stream; the frame's is used]");
  // A mastering display of 0 cd/m² or of a million is no static metadata.
  for (const char* lum : {"0/10000", "10000000000/10000"}) {
    Json absurd = stream;
    absurd["side_data_list"][0]["max_luminance"] = lum;
    absurd["side_data_list"].erase(1);
    const HdrReading r = _merge_hdr(none, stream_hdr_side_data(absurd), "smpte2084");
    EXPECT_EQ(dump_json(r.hdr.mastering_display) + " " + dump_json(r.format), "null \"PQ (no static metadata)\"")
        << lum;
    EXPECT_NE(r.note.find("is not a real display; ignored"), std::string::npos) << r.note;
  }
  const Json dovi = Json::parse(R"({"side_data_list": [{"side_data_type": "DOVI configuration record",
      "dv_profile": 8, "dv_bl_signal_compatibility_id": 1}]})");
  EXPECT_EQ(_merge_hdr(none, stream_hdr_side_data(dovi), "smpte2084").format, "Dolby Vision (profile 8.1)");
  HdrSideData plus{true, 1000, 400};
  plus.hdr10_plus = true;
  EXPECT_EQ(_merge_hdr(plus, none, "smpte2084").format, "HDR10+");
  EXPECT_EQ(_merge_hdr(none, none, "smpte2084").format, "PQ (no static metadata)");
  EXPECT_EQ(_merge_hdr(none, none, "arib-std-b67").format, "HLG");
  EXPECT_EQ(_merge_hdr(none, none, "bt709").format, "SDR");
}

// The colour tags as the file means them. MXF's one BT.470 label reaches
// FFmpeg as System M; on a 625-line 25 Hz picture it is PAL's.
TEST(Readings, ColourTagsAsTheFileMeansThem) {
  const struct {
    const char* stream;
    const char* read;  // primaries, transfer, notes
  } cases[] = {
      {R"({"height": 608, "r_frame_rate": "25/1", "color_transfer": "bt470m"})",
       R"(null bt470bg {"video.color_transfer": "FFmpeg reads bt470m (System M, 525 lines); on this 625-line 25 Hz )"
       R"(picture the label is PAL's, bt470bg"})"},
      {R"({"height": 576, "r_frame_rate": "50/1", "avg_frame_rate": "25/1", "color_primaries": "bt470m",
           "color_transfer": "bt470m"})",
       R"(bt470bg bt470bg {"video.color_primaries": "FFmpeg reads bt470m (System M, 525 lines); on this 625-line 25 )"
       R"(Hz picture the label is PAL's, bt470bg", "video.color_transfer": "FFmpeg reads bt470m (System M, 525 )"
       R"(lines); on this 625-line 25 Hz picture the label is PAL's, bt470bg"})"},
      // System M is right on a 525-line 29.97 picture, and means nothing on HD.
      {R"({"height": 480, "r_frame_rate": "30000/1001", "color_transfer": "bt470m"})", "null bt470m {}"},
      {R"({"height": 512, "r_frame_rate": "30000/1001", "color_transfer": "bt470m"})", "null bt470m {}"},
      {R"({"height": 1080, "r_frame_rate": "25/1", "color_transfer": "bt470m"})", "null bt470m {}"},
      {R"({"height": 576, "r_frame_rate": "25/1", "color_transfer": "bt709", "color_primaries": "bt470bg"})",
       "bt470bg bt709 {}"},
      // No rate, no height: nothing to judge the line system by.
      {R"({"height": 576, "color_transfer": "bt470m"})", "null bt470m {}"},
      {R"({"r_frame_rate": "25/1", "color_transfer": "bt470m"})", "null bt470m {}"},
      {R"({})", "null null {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const ColourReading r = _colour_reading(Json::parse(c.stream));
    Json notes = Json::object();
    for (const auto& [field, note] : r.notes) notes[field] = note;
    EXPECT_EQ((r.primaries.is_string() ? r.primaries.get<std::string>() : "null") + " " +
                  (r.transfer.is_string() ? r.transfer.get<std::string>() : "null") + " " + dump_json(notes),
              c.read);
  }
}

// The range a file's transfer names: no transfer is no range at all, not
// SDR; dynamic metadata speaks for a VP9 stream, whose bitstream codes none.
TEST(Readings, AnUntaggedTransferIsAnUnknownRange) {
  const HdrSideData none{nullptr, nullptr, nullptr};
  HdrSideData plus{nullptr, nullptr, nullptr};
  plus.hdr10_plus = true;
  HdrSideData dovi{nullptr, nullptr, nullptr};
  dovi.dolby_vision = "Dolby Vision (profile 5)";
  const struct {
    const HdrSideData* frame;
    Json transfer;
    const char* format;
    const char* range;
    const char* note;
  } cases[] = {
      {&none, nullptr, "unknown", "null", ""},
      {&none, "unknown", "unknown", "null", ""},
      {&none, "unspecified", "unknown", "null", ""},
      {&plus, nullptr, "HDR10+", "\"HDR\"", "no transfer tagged; SMPTE 2094-40 dynamic metadata implies PQ"},
      {&plus, "smpte2084", "HDR10+", "\"HDR\"", ""},
      {&dovi, nullptr, "Dolby Vision (profile 5)", "\"HDR\"", ""},
      {&none, "bt709", "SDR", "\"SDR\"", ""},
      {&none, "bt470bg", "SDR", "\"SDR\"", ""},
      {&none, "arib-std-b67", "HLG", "\"HDR\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.transfer));
    const HdrReading r = _merge_hdr(*c.frame, none, c.transfer);
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(dump_json(_dynamic_range(r.format)), c.range);
    EXPECT_EQ(r.note, c.note);
  }
}

// The fixtures, end to end: ffprobe's readings, and the catalogue's verdicts.
const fs::path kFixtures = CORVANE_FIXTURE_DIR;

Json probe(const char* name) { return probe_file((kFixtures / name).string()); }

std::string pick(const Json& record, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = record.at(k);
  return dump_json(out);
}

// The result of the check labelled `label` of library spec `id`.
std::string verdict(const Json& props, const char* id, const char* label) {
  const Json report = run_spec(get_spec(id), props);
  for (const Json& r : report["results"])
    if (r["label"] == label) return r["status"].get<std::string>() + " " + r["actual"].get<std::string>();
  return "no check " + std::string(label);
}

// The average frame rate ffprobe reads for the video of `name`, as the
// reports show a rate ("26.87 fps"): the encoder decides the timestamps of a
// variable-rate fixture, so its rate is learnt from the file, not written here.
std::string ffprobe_average_fps_text(const char* name) {
  const ProcessResult r =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate", "-of",
                   "csv=p=0", (kFixtures / name).string()},
                  std::chrono::seconds(60));
  const std::string rate(trim(r.out));
  const size_t slash = rate.find('/');
  if (slash == std::string::npos) return "no rate: " + rate;
  const double fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  return _fmt(round_to(fps, 2), "fps");
}

TEST(RealMasters, PortraitPhoneClip) {
  const Json p = probe("phone_portrait_vfr.mp4");
  EXPECT_EQ(pick(p["video"], {"width", "height", "rotation", "display_width", "display_height", "frame_rate_mode"}),
            R"({"width": 1920, "height": 1080, "rotation": 90, "display_width": 1080, "display_height": 1920, )"
            R"("frame_rate_mode": "variable"})");
  EXPECT_EQ(verdict(p, "instagram-reel-9x16-2026", "Width"), "PASS 1080 px");
  EXPECT_EQ(verdict(p, "instagram-reel-9x16-2026", "Height"), "PASS 1920 px");
  EXPECT_EQ(verdict(p, "instagram-feed-16x9-2026", "Width"), "FAIL 1080 px");
  EXPECT_EQ(verdict(p, "dci-24fps-2026", "Frame rate"),
            "FAIL " + ffprobe_average_fps_text("phone_portrait_vfr.mp4") + " (variable frame rate)");
}

TEST(RealMasters, EachFixtureReadsRight) {
  const struct {
    const char* file;
    std::initializer_list<const char*> video_keys;
    const char* video;
    const char* top;  // container_format, timecode, closed_captions, cover_art
  } cases[] = {
      {"mkv_millisecond.mkv",
       {"fps", "timebase", "frame_rate_mode"},
       R"({"fps": 29.97, "timebase": "1/1000", "frame_rate_mode": "constant"})",
       R"({"container_format": "Matroska", "timecode": null, "closed_captions": false, "cover_art": false})"},
      {"timecode.mov",
       {"fps"},
       R"({"fps": 29.97})",
       R"({"container_format": "QuickTime", "timecode": {"start": "01:00:00;00", "drop_frame": true, )"
       R"("source": "tmcd track"}, "closed_captions": false, "cover_art": false})"},
      {"h264_captions.mp4",
       {"codec"},
       R"({"codec": "h264"})",
       R"({"container_format": "MP4", "timecode": null, "closed_captions": true, "cover_art": false})"},
      {"prores4444_alpha.mov",
       {"profile", "pix_fmt", "chroma_subsampling", "bit_depth", "has_alpha"},
       R"({"profile": "4444", "pix_fmt": "yuva444p12le", "chroma_subsampling": "4:4:4", "bit_depth": 12, "has_alpha": true})",
       R"({"container_format": "QuickTime", "timecode": null, "closed_captions": false, "cover_art": false})"},
      {"h264_aac.mp4",
       {"rotation", "display_width", "display_height", "frame_rate_mode", "hdr_format", "has_alpha"},
       R"({"rotation": 0, "display_width": 1920, "display_height": 1080, "frame_rate_mode": "constant", )"
       R"("hdr_format": "unknown", "has_alpha": false})",
       R"({"container_format": "MP4", "timecode": null, "closed_captions": false, "cover_art": false})"},
      {"cover.mp3",
       {},
       "null",
       R"({"container_format": "MP3", "timecode": null, "closed_captions": false, "cover_art": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Json p = probe(c.file);
    EXPECT_EQ(p["video"].is_null() ? "null" : pick(p["video"], c.video_keys), c.video);
    EXPECT_EQ(pick(p, {"container_format", "timecode", "closed_captions", "cover_art"}), c.top);
  }
}

TEST(RealMasters, HdrKeptInTheContainer) {
  const Json p = probe("hdr10_container.mp4");
  EXPECT_EQ(
      pick(p["video"], {"mastering_display", "max_cll", "max_fall", "hdr_format", "hdr_note"}),
      R"({"mastering_display": true, "max_cll": 1000, "max_fall": 400, "hdr_format": "HDR10", "hdr_note": null})");
  EXPECT_EQ(verdict(p, "youtube-1080-hdr-2026", "Mastering-display metadata"), "PASS present");
}

// The colour fixtures end to end. Each row's truth is what ffprobe finds in
// the file now: its transfer, and the side data of its frames (the whole
// stream, where the probe reads only the first shown frame).
TEST(RealMasters, ColourReadsAsTheFileMeansIt) {
  const auto ffprobe_text = [](const char* name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((kFixtures / name).string());
    return run_process(argv, std::chrono::seconds(60)).out;
  };
  const struct {
    const char* file;
    const char* transfer;  // ours, where FFmpeg's differs; null: as ffprobe reads it
    const char* hdr_format;
    const char* pal_sd_transfer;  // the verdict of pal-sd-2026 "Transfer (gamma)"
  } cases[] = {
      {"bt470_label_625.mxf", "bt470bg", "SDR", "PASS"},
      {"bt470_label_525.mxf", nullptr, "SDR", "FAIL"},
      {"untagged_transfer.mp4", nullptr, "unknown", "WARN"},
      {"hdr10plus.mp4", nullptr, "HDR10+", "FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Json p = probe(c.file);
    const std::string ff(
        trim(ffprobe_text(c.file, {"-show_entries", "stream=color_transfer", "-of", "default=nw=1:nk=1"})));
    const std::string ours = p["video"]["color_transfer"].is_string() ? p["video"]["color_transfer"] : "";
    if (c.transfer) {
      EXPECT_EQ(ff, "bt470m");
      EXPECT_EQ(ours, c.transfer);
      EXPECT_EQ(p["reading_notes"]["video.color_transfer"],
                "FFmpeg reads bt470m (System M, 525 lines); on this 625-line 25 Hz picture the label is PAL's, "
                "bt470bg");
    } else {
      EXPECT_EQ(ours, ff == "unknown" ? "" : ff);
      EXPECT_FALSE(p["reading_notes"].contains("video.color_transfer"));
    }
    const bool dynamic = ffprobe_text(c.file, {"-show_frames", "-show_entries", "frame=side_data_list"})
                             .find("SMPTE2094-40") != std::string::npos;
    EXPECT_EQ(dynamic, std::string(c.hdr_format) == "HDR10+");
    EXPECT_EQ(p["video"]["hdr_format"], c.hdr_format);
    EXPECT_EQ(verdict(p, "pal-sd-2026", "Transfer (gamma)").substr(0, 4), c.pal_sd_transfer);
  }
  // The fix an SDR target gives the HDR10+ master, and the one it gives the
  // file that states no range.
  const Json plus = run_spec(get_spec("uhd-broadcast-2026"), probe("hdr10plus.mp4"));
  const Json untagged = run_spec(get_spec("uhd-broadcast-2026"), probe("untagged_transfer.mp4"));
  for (const auto* report : {&plus, &untagged})
    for (const Json& r : (*report)["results"])
      if (r["field"] == "video.color_transfer")
        EXPECT_EQ(r["fix"], report == &plus ? kSdrTargetHdrFileFix : kRec709TransferFix);
}

TEST(RealMasters, CatalogueTargetsRealFilesPass) {
  const Json prores = probe("prores_hq.mov");
  EXPECT_EQ(verdict(prores, "prores-422-hq-2026", "ProRes profile"), "PASS HQ");
  EXPECT_EQ(verdict(prores, "prores-422-2026", "ProRes profile"), "FAIL HQ");
  EXPECT_EQ(verdict(probe("prores4444_alpha.mov"), "prores-4444-2026", "ProRes profile"), "PASS 4444");

  const Json interlaced = probe("interlaced_tff.mov");
  EXPECT_EQ(verdict(interlaced, "hd-broadcast-2026", "Field order"), "PASS tt");
  EXPECT_EQ(verdict(interlaced, "pal-sd-2026", "Field order"), "PASS tt");
  EXPECT_EQ(verdict(interlaced, "pal-sd-2026", "Height"), "PASS 576 px");

  // The rest, on recorded records: SD tags, the coded-order variants, D10 and DNxHR.
  Json sd = interlaced;
  sd["video"]["color_transfer"] = "bt470bg";
  sd["video"]["field_order"] = "bt";
  sd["reading_notes"]["video.field_order"] = "top field first, bottom field coded first";
  EXPECT_EQ(verdict(sd, "pal-sd-2026", "Transfer (gamma)"), "PASS bt470bg");
  EXPECT_EQ(verdict(sd, "hd-broadcast-2026", "Field order"), "PASS bt (top field first, bottom field coded first)");
  sd["video"]["field_order"] = "tb";
  sd["reading_notes"]["video.field_order"] = "bottom field first, top field coded first";
  EXPECT_EQ(verdict(sd, "hd-broadcast-2026", "Field order"), "WARN tb (bottom field first, top field coded first)");
  EXPECT_EQ(verdict(sd, "pal-sd-2026", "Field order"), "PASS tb (bottom field first, top field coded first)");
  sd["video"]["height"] = 608;
  sd["video"]["display_height"] = 576;
  sd["reading_notes"]["video.display_height"] = "D10/IMX: 608 coded lines, 576 active";
  EXPECT_EQ(verdict(sd, "pal-sd-2026", "Height"), "PASS 576 px (D10/IMX: 608 coded lines, 576 active)");
  Json dnx = prores;
  dnx["video"]["codec"] = "dnxhd";
  dnx["video"]["profile"] = "DNXHR LB";
  EXPECT_EQ(verdict(dnx, "dnxhr-hq-2026", "DNxHR profile"), "FAIL DNXHR LB");
  dnx["video"]["profile"] = "DNXHR HQ";
  EXPECT_EQ(verdict(dnx, "dnxhr-hq-2026", "DNxHR profile"), "PASS DNXHR HQ");
}

}  // namespace
}  // namespace corvane
