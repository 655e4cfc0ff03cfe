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
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// A plain 25 fps H.264 stream as ffprobe would list it, with the members of `extra` laid over it.
// At the time base of 1/12800 one frame lasts 512 ticks, the step the timestamp tables below count
// in. `extra` must be a JSON object; text that does not parse throws and fails the test.
Json video(const char* extra) {
  Json s = Json::parse(R"({"codec_name": "h264", "codec_type": "video", "width": 1280, "height": 720,
                           "sample_aspect_ratio": "1:1", "avg_frame_rate": "25/1", "r_frame_rate": "25/1",
                           "time_base": "1/12800"})");
  const Json more = Json::parse(extra);
  // The merge is one level deep: a key in `extra` replaces the default value whole and a new key
  // is added, so a row needs to name just what differs. A default can be overwritten but not
  // removed, so a test of an absent tag has to parse its own stream.
  for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = *it;
  return s;
}

// `rows` is the inside of a JSON object without its braces. This closes the side data entry, the
// list and the stream around it, so `"rotation": 90` becomes a complete `extra` for video().
std::string matrix(const char* rows) {
  return std::string(R"({"side_data_list": [{"side_data_type": "Display Matrix", )") + rows + "}]}";
}

// The coded size goes through three steps before it is compared: inactive lines are dropped, the
// sample aspect widens the picture, the turn swaps the sides. So 1440x1080 at 4:3 is 1920x1080
// and, turned by 90, 1080x1920; MPEG-2 of 720x608 at 16:15 keeps 576 lines and shows 768 wide. An
// angle that is no quarter turn gives a null rotation and leaves the size unswapped; a width of 0
// gives no size at all.
TEST(Readings, RotationAndDisplaySize) {
  const struct {
    // Owned text, because matrix() returns a temporary string that a plain pointer would outlive.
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
    const Json rotation = display_rotation(s);
    // The rotation is read first and handed on, as display_size() takes the turn from its caller.
    // -90 has become 270 by then, and both 90 and 270 swap the sides.
    const DisplaySize d = display_size(s, rotation);
    // Comparing the dumped text keeps null apart from 0: "null 1280 720" is an angle that could
    // not be used, "0 1280 720" a picture that is not turned.
    EXPECT_EQ(dump_json(rotation) + " " + dump_json(d.width) + " " + dump_json(d.height), c.expected) << c.extra;
  }
}

// Which of three rates is believed. A plausible average stands, even beside a nominal of twice its
// value. An implausible one gives way to the nominal rate, and if that is implausible too, to the
// rate measured from timestamps. With nothing better to turn to, the odd value is kept without a
// note, as 400.0 and 90000.0 are here; two rates of 0/0 give null.
TEST(Readings, FrameRateRule) {
  const struct {
    const char* avg;
    const char* nominal;
    double measured;  // 0: no packets read
    // The rate as dump_json prints it, rounded to two decimals: 30000/1001 is 29.97, and a whole
    // rate keeps its ".0".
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
    // Builds `{"avg_frame_rate": "25/1", "r_frame_rate": "50/1"}` from the row. The joined string
    // is a temporary that lives until the end of the statement, long enough for video() to parse
    // it.
    const Json s =
        video((std::string(R"({"avg_frame_rate": ")") + c.avg + R"(", "r_frame_rate": ")" + c.nominal + "\"}").c_str());
    // The table's 0 has to become an empty optional here: passed on as a number it would claim a
    // measured rate of 0 fps instead of no measurement.
    const FpsReading r = plausible_fps(s, c.measured ? std::optional<double>(c.measured) : std::nullopt);
    EXPECT_EQ(dump_json(r.fps), c.fps) << c.avg << " " << c.nominal;
    EXPECT_EQ(r.note, c.note) << c.avg << " " << c.nominal;
  }
}

TEST(Readings, FrameRateModeFromPacketTimes) {
  // Each line is "pts,dts". A packet without a pts is placed by its dts, so `N/A,2048` gives 2048,
  // while the blank line and the word that is no pair add nothing.
  EXPECT_EQ(parse_packet_times("0,0\n1024,512\nN/A,2048\n\ngarbage\n").pts, (std::vector<std::int64_t>{0, 1024, 2048}));
  // The steps between sorted times decide the mode. Milliseconds cannot hold 29.97 fps exactly, so
  // steps of 33 and 34 still count as even; steps of 33 and 34 followed by 41 and 42 are a real
  // change from 30 to 24 fps. Two timestamps make a single step, too little to call either way,
  // hence null.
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
  for (const auto& c : cases) EXPECT_EQ(dump_json(frame_rate_mode(c.pts)), c.mode);
  // 512 ticks of 1/12800 s are 0.04 s a frame, so 25 fps. The time base arrives as ffprobe's
  // rational text, and "0/0" has to give no rate at all.
  EXPECT_NEAR(*measured_fps({0, 512, 1024, 1536}, "1/12800"), 25.0, 1e-9);
  EXPECT_FALSE(measured_fps({0, 512}, "0/0"));
}

// The rate the record states, from the packet read's own "pts,dts" lines in
// coded order.
TEST(Readings, FrameRateFromTheCadence) {
  // Writes packets in the form the packet read returns, one "pts,dts" line each, in the order
  // given. That order is the coded one, so the pts may jump back and forth.
  const auto lines = [](std::initializer_list<std::pair<std::int64_t, std::int64_t>> packets) {
    std::string csv;
    for (const auto& [pts, dts] : packets) csv += std::to_string(pts) + "," + std::to_string(dts) + "\n";
    return csv;
  };
  // Every 40 ms at 1/1000 or 512 ticks at 1/12800, in coded order with
  // B-frames (three shown before the one coded first).
  std::string bframes;
  // Each group of four codes its last shown frame first. Group 0 is 1536, 0, 512, 1024 in coded
  // order at decode times 0, 512, 1024, 1536. The 80 timestamps are an even 512 ticks apart once
  // sorted, while taken as they come they step back by 1536 and ahead by 512.
  for (std::int64_t g = 0; g < 20; ++g)
    bframes += lines({{(4 * g + 3) * 512, (4 * g) * 512},
                      {(4 * g) * 512, (4 * g + 1) * 512},
                      {(4 * g + 1) * 512, (4 * g + 2) * 512},
                      {(4 * g + 2) * 512, (4 * g + 3) * 512}});
  // 29.97 fps in milliseconds, coded order, the read cut in the middle of a
  // group so that a frame shown earlier was not read yet.
  std::string millis;
  // Groups of three with the last shown frame coded first: packets 0, 1, 2 show frames 2, 0, 1 and
  // packets 3, 4, 5 show 5, 3, 4, so the 90 packets cover frames 0 to 89 once each. Frame n lies
  // at n * 1001 / 30 ms rounded, giving 0, 33, 67, 100.
  for (int i = 0; i < 90; ++i) {
    const auto at = [](int n) { return static_cast<std::int64_t>(std::llround(n * 1001.0 / 30.0)); };
    const int shown = i % 3 == 0 ? i + 2 : i - 1;
    // The decode time runs 67 ms, two frames, ahead of the coded position, so that no frame is
    // shown before it is decoded: the first packet has pts 67 and dts -67.
    millis += std::to_string(at(std::max(shown, 0))) + "," + std::to_string(at(i) - 67) + "\n";
  }
  // Frame 95, at 3170 ms, arrives while frames 90 to 94 have not been read, which leaves 200 ms
  // between it and frame 89 at 2970. It lies beyond the last decode time of 2934, and the mode
  // must still come out constant.
  millis += std::to_string(std::llround(95 * 1001.0 / 30.0)) + ",2934\n";
  // A first frame held for 29281 ticks, then six frames 3000 ticks apart, which is 30 fps at
  // 1/90000. The average in the matching row is those seven frames over the whole 47281 ticks: 7 *
  // 90000 / 47281 = 13.32 fps, a rate no frame runs at.
  std::string slow_motion = "0,0\n";
  for (int i = 0; i < 6; ++i) slow_motion += lines({{29281 + 3000 * i, 29281 + 3000 * i}});
  std::string vfr;
  // 30 frames at 3000 ticks (30 fps) and 30 at 3750 (24 fps), the second half starting at 90000,
  // just where the first one ends. That is 1 s and 1.25 s, so 60 / 2.25 = 26.67 fps, the 80/3 of
  // its row. With no single cadence to prefer, the average is the right figure. The decode times
  // are absent, so nothing is cut by them.
  for (int i = 0; i < 60; ++i) vfr += std::to_string(i < 30 ? i * 3000 : 90000 + (i - 30) * 3750) + ",N/A\n";
  const struct {
    const char* name;
    std::string stream;  // avg_frame_rate, r_frame_rate, time_base
    // No value and empty text are different cases. No value means the packet read failed, and the
    // tagged rate stands; empty text means the read worked and found no packets, so there is no
    // frame rate to state and the note names the tagged one.
    std::optional<std::string> csv;
    const char* expected;  // fps, mode, [note]
  } cases[] = {
      {"B-frames in coded order", R"(["25/1", "25/1", "1/12800"])", bframes, "25.0 \"constant\" []"},
      {"Matroska milliseconds, nominal rate wrong", R"(["1000/33", "60/1", "1/1000"])", millis,
       "29.97 \"constant\" [average 30.3 fps and nominal 60.0 fps are not the frames' cadence; rate from frame "
       "timestamps]"},
      {"a held first frame", R"(["630000/47281", "30/1", "1/90000"])", slow_motion,
       "30.0 \"constant\" [average 13.32 fps is not the frames' cadence; rate from frame timestamps]"},
      {"30 then 24 fps: the average stands", R"(["80/3", "30/1", "1/90000"])", vfr, "26.67 \"variable\" []"},
      {"no packets", R"(["90000/1", "90000/1", "1/90000"])", "",
       "null null [the video stream holds no packets, so no frame rate; the container names 90000.0 fps]"},
      {"packets without times", R"(["25/1", "25/1", "1/1200000"])", "N/A,N/A\nN/A,N/A\nN/A,N/A\n",
       "25.0 null []"},
      {"the read failed", R"(["24000/1001", "24000/1001", "1/24000"])", std::nullopt, "23.98 null []"},
      {"one frame", R"(["25/1", "25/1", "1/25"])", "0,0\n", "25.0 null []"},
      {"a time base of one second", R"(["1/1", "1/1", "1/1"])", "0,0\n1,1\n2,2\n3,3\n", "1.0 \"constant\" []"},
      {"a time base coarser than the frames", R"(["25/1", "25/1", "1/1"])", "0,0\n0,0\n0,0\n1,1\n",
       "25.0 null []"},
      {"a time base of zero", R"(["25/1", "25/1", "0/1"])", "0,0\n40,40\n80,80\n", "25.0 \"constant\" []"},
  };
  // Each row goes the way of a real record: the csv is parsed once, and both the rate and the mode
  // are taken from that same parse, so the two cannot rest on different timestamps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json f = Json::parse(c.stream);
    const Json s = video((R"({"avg_frame_rate": ")" + f[0].get<std::string>() + R"(", "r_frame_rate": ")" +
                          f[1].get<std::string>() + R"(", "time_base": ")" + f[2].get<std::string>() + "\"}")
                             .c_str());
    const std::optional<PacketTimes> packets =
        c.csv ? std::optional<PacketTimes>(parse_packet_times(*c.csv)) : std::nullopt;
    // frame_rate() gets the optional itself and not just the timestamps, because it must tell
    // three states apart: no read, a read without packets, and packets without usable times. In
    // the last one the average still stands, as the row of N/A lines shows.
    const FpsReading r = frame_rate(s, packets);
    // A failed read leaves the mode null, without asking frame_rate_mode(), as there are no
    // timestamps to give it.
    const Json mode = packets ? frame_rate_mode(packets->pts) : Json(nullptr);
    EXPECT_EQ(dump_json(r.fps) + " " + dump_json(mode) + " [" + r.note + "]", c.expected);
  }
}

// A read that a frame coded later could still fill in is cut at the last
// decode time; a large constant offset between the clocks is no such cut.
TEST(Readings, PacketTimesInDisplayOrder) {
  // The last decode time is 100. The frames at 200 and 400 lie past it, and others still to be
  // decoded could fall before them, so they are dropped; the frame at exactly 100 stays. What is
  // left is sorted into display order.
  const PacketTimes cut = parse_packet_times("0,N/A\n200,N/A\n100,0\n33,33\n67,67\n400,100\n");
  // The count takes in the two packets whose times were dropped. It answers whether the stream
  // holds packets at all, so it must not shrink with the list of times.
  EXPECT_EQ(cut.packets, 6);
  EXPECT_EQ(cut.pts, (std::vector<std::int64_t>{0, 33, 67, 100}));
  // Here every pts is 1000 above its dts, and all of them lie past the last decode time of 80.
  // Comparing the two clocks directly would throw the whole list away.
  EXPECT_EQ(parse_packet_times("1000,0\n1040,40\n1080,80\n").pts, (std::vector<std::int64_t>{1000, 1040, 1080}));
  // A packet with neither time still counts as one packet, while a line that is no pair of times
  // does not count.
  EXPECT_EQ(parse_packet_times("N/A,N/A\nduration=3\n").packets, 1);
}

// The number of packets to read falls as frames grow, with 300 as the most. A frame's size is the
// bit rate over eight times the frame rate: 220 Mb/s at 29.97 fps is 0.918 MB, so 18 frames are
// 16.5 MB. 8 Mb/s at 25 fps is 40 kB a frame, and the limit of 300 holds instead. If the bit rate
// is 0 or no frame rate is known, the size cannot be worked out and 300 is read.
TEST(Readings, PacketReadStaysWithinItsBudget) {
  const struct {
    const char* stream;
    const char* format;
    std::int64_t count;
  } cases[] = {
      {R"({"bit_rate": "8000000", "avg_frame_rate": "25/1", "r_frame_rate": "25/1"})", "{}", 300},
      // 4K ProRes 422 HQ: about 3.5 MB a frame.
      {R"({"bit_rate": "707000000", "avg_frame_rate": "25/1", "r_frame_rate": "25/1"})", "{}", 4},
      {R"({"bit_rate": "220000000", "avg_frame_rate": "30000/1001", "r_frame_rate": "30000/1001"})", "{}", 18},
      // No stream rate: the file's; a wrong average is not trusted upward.
      {R"({"avg_frame_rate": "1000/1", "r_frame_rate": "25/1"})", R"({"bit_rate": "220000000"})", 15},
      {R"({"avg_frame_rate": "0/0", "r_frame_rate": "0/0"})", R"({"bit_rate": "220000000"})", 300},
      {R"({"bit_rate": "0", "avg_frame_rate": "25/1"})", "{}", 300},
  };
  // The row that lacks a stream bit rate shows why the average is checked first. At 1000 fps a
  // frame of 220 Mb/s would seem to be 27.5 kB and 300 of them cheap; at the nominal 25 fps it is
  // 1.1 MB, which gives 15.
  for (const auto& c : cases)
    EXPECT_EQ(packet_read_count(Json::parse(c.stream), Json::parse(c.format)), c.count) << c.stream << c.format;
}

// Adds the mirror and two flags to the size readings. Where the matrix itself is given, it
// outranks the angle beside it: rows() writes a rotation of -90 every time, yet a mirrored or
// sheared matrix must come out with a null rotation. `mirrored` is null without a matrix entry and
// true or false with one.
TEST(Readings, DisplayedSizeAndMirror) {
  // The two rows are the upper part of a 3x3 matrix in 16.16 fixed point, where 65536 is 1 and
  // 131072 is 2. Callers pad the numbers with spaces to keep ffprobe's columns. The text starts
  // with the opening brace of a whole object, and dropping that one character lets a row put its
  // own members in front.
  const auto rows = [](const char* r0, const char* r1) {
    return std::string(R"({"side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90, )"
                       R"("displaymatrix": "\n00000000:  )") +
           r0 + R"(           0\n00000001:  )" + r1 + R"(           0\n00000002:            0           0  1073741824\n"}]})";
  };
  // The doubling row in numbers: 160 wide at a sample aspect of 1:2 is 80; the turn makes those 80
  // the height, doubled to 160, and the 240 lines become the width, so 240x160. The 16:9 MPEG-2
  // row gets its width from the 576 lines that are shown: 576 * 16 / 9 = 1024.
  const struct {
    std::string extra;
    const char* expected;  // rotation mirrored width height [thin raster, matrix ignored]
  } cases[] = {
      {"{}", "0 null 1280 720 [0 0]"},
      {matrix(R"("rotation": 90)"), "90 false 720 1280 [0 0]"},
      // A quarter turn and a mirror (a transpose): turned, not left as coded.
      {R"({"width": 1080, "height": 720})" + std::string(), "0 null 1080 720 [0 0]"},
      {rows("           0       65536", "       65536           0"), "null true 720 1280 [0 0]"},
      {rows("           0      -65536", "      -65536           0"), "null true 720 1280 [0 0]"},
      // A turn that doubles the width, over a sample aspect of 1:2.
      {R"({"width": 160, "height": 240, "sample_aspect_ratio": "1:2", )" +
           rows("           0      131072", "      -65536           0").substr(1),
       "null false 240 160 [0 0]"},
      // A shear and a turn of 45 degrees: no upright picture, sized as coded.
      {rows("       65536           0", "       16384       65536"), "null false 1280 720 [0 1]"},
      {rows("       46341       46341", "      -46341       46341"), "null false 1280 720 [0 1]"},
      {rows("           0           0", "           0           0"), "null false 1280 720 [0 1]"},
      {R"({"sample_aspect_ratio": "1:0"})", "0 null 1280 720 [0 0]"},
      {R"({"sample_aspect_ratio": "0:1", "display_aspect_ratio": "1:0"})", "0 null 1280 720 [0 0]"},
      {R"({"codec_name": "mpeg2video", "width": 720, "height": 608, "display_aspect_ratio": "16:9"})",
       "0 null 1024 576 [0 0]"},
      // DNxHD's thin rasters show as HD; DNxHR and a 1280x720 DNxHD do not.
      {R"({"codec_name": "dnxhd", "profile": "DNXHD", "width": 1440, "height": 1080, "sample_aspect_ratio": "1:1"})",
       "0 null 1920 1080 [1 0]"},
      {R"({"codec_name": "dnxhd", "profile": "DNXHD", "width": 960, "height": 720, "sample_aspect_ratio": "1:1"})",
       "0 null 1280 720 [1 0]"},
      {R"({"codec_name": "dnxhd", "profile": "DNXHD", "width": 1440, "height": 1080, "sample_aspect_ratio": "4:3"})",
       "0 null 1920 1080 [0 0]"},
      {R"({"codec_name": "dnxhd", "profile": "DNXHR HQ", "width": 1440, "height": 1080})", "0 null 1440 1080 [0 0]"},
      {R"({"codec_name": "dnxhd", "profile": "DNXHD", "width": 1280, "height": 720})", "0 null 1280 720 [0 0]"},
  };
  // An aspect of 1:0 or 0:1 is no ratio and counts as square. A thin DNxHD raster is widened just
  // where the file's own aspect has not done it: 1440 at 1:1 gives 1920 with the first flag set,
  // 1440 at 4:3 gives the same 1920 through the aspect with the flag clear, so the correction is
  // not applied twice.
  for (const auto& c : cases) {
    const Json s = video(c.extra.c_str());
    const Json rotation = display_rotation(s);
    const DisplaySize d = display_size(s, rotation);
    // The flags are printed through std::to_string and so read as 0 or 1 at the end of the text.
    // The second is set for a matrix that yields no upright picture, an all-zero one included, and
    // the size is then the coded one.
    EXPECT_EQ(dump_json(rotation) + " " + dump_json(mirrored(s)) + " " + dump_json(d.width) + " " +
                  dump_json(d.height) + " [" + std::to_string(d.thin_raster) + " " + std::to_string(d.matrix_ignored) +
                  "]",
              c.expected)
        << c.extra;
  }
}

// Decides between the container's field order and that of the decoded frames. Only the field shown
// first is compared: "bt" is top first and disagrees with "bb", while "tb" is bottom first and
// agrees with it. On a disagreement the frames win and the note quotes both sides. H.264 is the
// exception, where the container's word, or null, is kept.
TEST(Readings, FieldOrderFromTheFrames) {
  const struct {
    Json container, frames;
    const char* codec;
    const char* expected;
  } cases[] = {
      {"bt", "bb", "prores",
       "\"bb\" [the decoded frames are bottom field first; the container says bt (top field first, bottom field "
       "coded first)]"},
      {"tt", "bb", "prores", "\"bb\" [the decoded frames are bottom field first; the container says tt (top field first)]"},
      {"bb", "tt", "mpeg2video", "\"tt\" [the decoded frames are top field first; the container says bb (bottom field first)]"},
      {"progressive", "tt", "dnxhd", "\"tt\" [the decoded frames are top field first; the container says progressive]"},
      {nullptr, "bb", "dvvideo", "\"bb\" [the decoded frames are bottom field first; the container says nothing]"},
      {"unknown", "progressive", "dnxhd", "\"progressive\" [the container says unknown; the decoded frames are progressive]"},
      // Agreement keeps the container's word, coded order and all.
      {"tb", "bb", "prores", "\"tb\" [bottom field first, top field coded first]"},
      {"tt", "tt", "prores", "\"tt\" []"},
      // A progressive frame in an interlaced stream is no disagreement.
      {"tt", "progressive", "mpeg2video", "\"tt\" []"},
      // H.264 frames default to bottom field first when the stream says nothing.
      {"tt", "bb", "h264", "\"tt\" []"},
      {nullptr, "bb", "h264", "null []"},
      {"bt", nullptr, "prores", "\"bt\" [top field first, bottom field coded first]"},
  };
  // A null container and "unknown" are separate inputs. Against interlaced frames null is worded
  // as saying nothing; against progressive frames "unknown" is replaced by progressive, with a
  // note that names both.
  for (const auto& c : cases) {
    const FieldOrderReading r = field_order_reading(c.container, c.frames, c.codec);
    EXPECT_EQ(dump_json(r.value) + " [" + r.note + "]", c.expected) << c.container << " " << c.frames << " " << c.codec;
  }
  // Runs the frame flags through the parser that also reads the HDR side data, since both come
  // from the same ffprobe frame. The interlaced flag is looked at first: with it 0 the frame is
  // progressive whatever the top field flag says, and without it there is no reading.
  const auto flags = [](const char* frames) { return dump_json(parse_hdr_side_data(frames).field_order); };
  EXPECT_EQ(flags(R"({"frames": [{"interlaced_frame": 1, "top_field_first": 0}]})"), "\"bb\"");
  EXPECT_EQ(flags(R"({"frames": [{"interlaced_frame": 1, "top_field_first": 1}]})"), "\"tt\"");
  EXPECT_EQ(flags(R"({"frames": [{"interlaced_frame": 0, "top_field_first": 0}]})"), "\"progressive\"");
  EXPECT_EQ(flags(R"({"frames": [{"side_data_list": []}]})"), "null");
  EXPECT_EQ(flags(R"({"frames": []})"), "null");
}

// The sources are tried in a fixed order: a tmcd track, the container's tag, a stream's tag, the
// GOP header. The first well-formed one gives the record. A lower tag that differs is named in the
// note, but a GOP header that differs is not, as the row with 07:12:10:00 shows.
TEST(Readings, Timecode) {
  // ffprobe's streams and format (JSON text), the GOP header's timecode and
  // the frame rate, against the record and the note on the sources.
  const char* tmcd = R"({"index": 1, "codec_type": "data", "codec_tag_string": "tmcd", "tags": {"timecode": "01:00:00:00"}})";
  const struct {
    std::string streams, format;
    Json gop, fps;
    // The record is compared as text, so the order of its keys matters as well as their values.
    // The semicolon before the frames marks drop-frame; at 25 fps it is turned into a colon and
    // drop_frame is false.
    const char* expected;
    const char* note;  // reading_notes "timecode", "" for none
  } cases[] = {
      // QuickTime: the tmcd track wins over the container's tag and the
      // stream's copy of it, and the disagreement is said.
      {std::string("[") + R"({"index": 0, "codec_type": "video", "tags": {"timecode": "09:00:00:00"}}, )" + tmcd + "]",
       R"({"tags": {"timecode": "10:00:00:00"}})", nullptr, 25.0,
       R"({"start": "01:00:00:00", "drop_frame": false, "source": "tmcd track"})",
       "01:00:00:00 from the tmcd track, which editing and QC tools read; the container's timecode tag says "
       "10:00:00:00; stream 0's timecode tag says 09:00:00:00"},
      {std::string("[") + R"({"index": 0, "codec_type": "video", "tags": {"timecode": "01:00:00:00"}}, )" + tmcd + "]",
       R"({"tags": {}})", nullptr, 25.0, R"({"start": "01:00:00:00", "drop_frame": false, "source": "tmcd track"})",
       ""},
      // MXF: the material package (format tags) over a source package (a
      // stream's tag).
      {R"([{"index": 0, "codec_type": "video", "tags": {"timecode": "09:00:00:00"}}])",
       R"({"tags": {"timecode": "10:00:00:00"}})", nullptr, 25.0,
       R"({"start": "10:00:00:00", "drop_frame": false, "source": "container"})",
       "10:00:00:00 from the container's timecode tag, which editing and QC tools read; stream 0's timecode tag "
       "says 09:00:00:00"},
      {R"([{"index": 0, "codec_type": "video", "tags": {"timecode": "00:59:59;28"}}])", "{}", nullptr, 29.97,
       R"({"start": "00:59:59;28", "drop_frame": true, "source": "stream"})", ""},
      // 59.94 drop-frame in the material package, as ProRes in MXF has it.
      {R"([{"index": 0, "codec_type": "video"}])", R"({"tags": {"timecode": "00:01:15;26"}})", nullptr, 59.94,
       R"({"start": "00:01:15;26", "drop_frame": true, "source": "container"})", ""},
      // Audio-only OP-Atom: no video, the timecode on the audio or data stream.
      {R"([{"index": 0, "codec_type": "audio", "tags": {"timecode": "10:00:00:00"}}])", "{}", nullptr, nullptr,
       R"({"start": "10:00:00:00", "drop_frame": false, "source": "stream"})", ""},
      {R"([{"index": 0, "codec_type": "data"}, {"index": 1, "codec_type": "data", "tags": {"timecode": "10:00:00;00"}}])",
       "{}", nullptr, nullptr, R"({"start": "10:00:00;00", "drop_frame": true, "source": "stream"})", ""},
      // MPEG-2: the GOP header only when nothing else says a timecode.
      {R"([{"index": 0, "codec_type": "video"}])", "{}", "01:00:00;00", 29.97,
       R"({"start": "01:00:00;00", "drop_frame": true, "source": "GOP header"})", ""},
      {R"([{"index": 0, "codec_type": "video"}])", R"({"tags": {"timecode": "07:12:10:00"}})", "00:00:00:00", 25.0,
       R"({"start": "07:12:10:00", "drop_frame": false, "source": "container"})", ""},
      // Drop-frame counting does not exist at 25 fps: the mark is a mislabel.
      {"[]", R"({"tags": {"timecode": "01:00:00;00"}})", nullptr, 25.0,
       R"({"start": "01:00:00:00", "drop_frame": false, "source": "container"})", ""},
      // A malformed track gives way to the next source, unmentioned.
      {R"([{"index": 1, "codec_type": "data", "codec_tag_string": "tmcd", "tags": {"timecode": "1:00:00:00"}}])",
       R"({"tags": {"timecode": "02:00:00:00"}})", nullptr, 25.0,
       R"({"start": "02:00:00:00", "drop_frame": false, "source": "container"})", ""},
      // Nothing well formed anywhere, or nothing at all: null, no note.
      {R"([{"index": 0, "codec_type": "video", "tags": {"timecode": 3600}}])", R"({"tags": {"timecode": "25:00:00:00"}})",
       "01:00:00:25", 25.0, "null", ""},
      {"[]", "{}", nullptr, nullptr, "null", ""},
      {"null", "null", nullptr, 25.0, "null", ""},
  };
  for (const auto& c : cases) {
    // Fresh notes for every row: start_timecode() writes into the object it is given, and a note
    // left by an earlier row would be read as this one's.
    Json notes = Json::object();
    EXPECT_EQ(dump_json(start_timecode(Json::parse(c.streams), Json::parse(c.format), c.fps, c.gop, notes)), c.expected)
        << c.streams << " " << c.format;
    // A missing entry is turned into an empty string, so a row with no note also proves that none
    // was written.
    EXPECT_EQ(notes.contains("timecode") ? notes["timecode"].get<std::string>() : "", c.note) << c.streams;
  }
  // Each text breaks one rule: hours past 23, minutes past 59, a frame number of 25 where 25 fps
  // has 0 to 24, wrong separators, nothing at all, a letter for a digit. The tag is the sole
  // source offered, so a bad value taken as good would show at once and no fallback can hide it.
  for (const char* bad : {"25:00:00:00", "01:60:00:00", "01:00:00:25", "01-00-00-00", "", "01:00:00:0x"}) {
    Json notes = Json::object();
    EXPECT_EQ(dump_json(start_timecode(Json::array(), Json({{"tags", {{"timecode", bad}}}}), 25.0, nullptr, notes)),
              "null")
        << bad;
  }
  // The GOP timecode is the first frame's that carries one.
  EXPECT_EQ(dump_json(parse_gop_timecode(R"({"frames": [{"side_data_list": [{}]}, {"tags": {"timecode": "10:11:12:13"}},
                                                        {"tags": {"timecode": "10:11:13:00"}}]})")),
            R"("10:11:12:13")");
  // Output that is empty, is not JSON or has no tagged frame must give null and not throw, because
  // the GOP header is an optional source.
  for (const char* none : {"", "{}", R"({"frames": []})", "not json", R"({"frames": [{"tags": {}}]})"})
    EXPECT_EQ(dump_json(parse_gop_timecode(none)), "null") << none;
}

// FFmpeg has one format name for the whole MP4 family and one for Matroska with WebM, so more
// evidence is needed. In the MP4 family the major brand beats the file extension; the extension,
// in either case, is used when no brand is there. For MXF the last group of the pattern label
// decides: 0101 is OP1a, 0203 is OP2c, 10 is OP-Atom, and no label leaves plain "MXF".
TEST(Readings, ContainerNames) {
  const struct {
    const char* format;
    const char* path;
    // The first bytes of the file. They matter for WAV, where ffprobe gives the same format name
    // to a RIFF and an RF64 file.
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
    EXPECT_EQ(container_format(Json::parse(c.format), c.path, c.head), c.expected) << c.format << " " << c.path;
  // Without a format name the answer is null: an extension alone does not name a container.
  EXPECT_TRUE(container_format(Json::object(), "a.mp4", "").is_null());
}

TEST(Readings, HdrFromFrameAndStream) {
  const Json stream = Json::parse(R"({"side_data_list": [
      {"side_data_type": "Mastering display metadata", "max_luminance": "10000000/10000", "min_luminance": "50/10000"},
      {"side_data_type": "Content light level metadata", "max_content": 1000, "max_average": 400}]})");
  // Null in all three fields means that nothing was found there, which merge_hdr() has to tell
  // from a value of false or 0.
  const HdrSideData none{nullptr, nullptr, nullptr};
  // Puts the merged values, the format and the note in one line, so that each check also covers
  // the fields it is not mainly about.
  const auto merged = [](const HdrReading& r) {
    return dump_json(r.hdr.mastering_display) + " " + dump_json(r.hdr.max_cll) + " " + dump_json(r.hdr.max_fall) + " " +
           dump_json(r.format) + " [" + r.note + "]";
  };
  // Kept only in the container: the stream's values stand in.
  EXPECT_EQ(merged(merge_hdr(none, stream_hdr_side_data(stream), "smpte2084")), "true 1000 400 \"HDR10\" []");
  // Both: the frame wins, and says so.
  HdrSideData frame{true, 4000, 400};
  // The same peak as the stream's 10000000/10000, and MaxFALL is 400 on both sides. MaxCLL, 4000
  // against 1000, is the one difference, so the expected note can name it and nothing else.
  frame.max_luminance = 1000.0;
  EXPECT_EQ(merged(merge_hdr(frame, stream_hdr_side_data(stream), "smpte2084")),
            "true 4000 400 \"HDR10\" [MaxCLL differs between the first frame and the stream; the frame's is used]");
  // A mastering display of 0 cd/m² or of a million is no static metadata.
  for (const char* lum : {"0/10000", "10000000000/10000"}) {
    Json absurd = stream;
    // The fractions come to 0 and to 1000000 cd/m². Both have to be dropped, and the note has to
    // say so, since the file does carry the entry.
    absurd["side_data_list"][0]["max_luminance"] = lum;
    // The light level entry has to go as well. Left in, its MaxCLL and MaxFALL would still be
    // static metadata, and the format asked for below is the one without any.
    absurd["side_data_list"].erase(1);
    const HdrReading r = merge_hdr(none, stream_hdr_side_data(absurd), "smpte2084");
    EXPECT_EQ(dump_json(r.hdr.mastering_display) + " " + dump_json(r.format), "null \"PQ (no static metadata)\"")
        << lum;
    EXPECT_NE(r.note.find("is not a real display; ignored"), std::string::npos) << r.note;
  }
  const Json dovi = Json::parse(R"({"side_data_list": [{"side_data_type": "DOVI configuration record",
      "dv_profile": 8, "dv_bl_signal_compatibility_id": 1}]})");
  // The profile and the compatibility id are joined as 8.1. Dolby Vision is named although the
  // transfer alone would make the file plain PQ.
  EXPECT_EQ(merge_hdr(none, stream_hdr_side_data(dovi), "smpte2084").format, "Dolby Vision (profile 8.1)");
  // Complete static values, enough for HDR10 by themselves, so this shows that the dynamic
  // metadata takes precedence in the name. The three checks after it have no metadata on either
  // side and go by the transfer alone.
  HdrSideData plus{true, 1000, 400};
  plus.hdr10_plus = true;
  EXPECT_EQ(merge_hdr(plus, none, "smpte2084").format, "HDR10+");
  EXPECT_EQ(merge_hdr(none, none, "smpte2084").format, "PQ (no static metadata)");
  EXPECT_EQ(merge_hdr(none, none, "arib-std-b67").format, "HLG");
  EXPECT_EQ(merge_hdr(none, none, "bt709").format, "SDR");
}

// The colour tags as the file means them. MXF's one BT.470 label reaches
// FFmpeg as System M; on a 625-line 25 Hz picture it is PAL's.
TEST(Readings, ColourTagsAsTheFileMeansThem) {
  // bt470m is rewritten to bt470bg when two things hold: a height of 576 or 608 lines and a 25 Hz
  // picture, be it tagged 25/1 or as a field rate of 50/1 over an average of 25/1. Otherwise it is
  // left as read, and a missing height or rate counts as not met. Other labels pass through
  // without a note.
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
    // The row is parsed as it stands and not laid over video(), whose default height and rates
    // would fill in just the fields some of these rows leave out.
    const ColourReading r = colour_reading(Json::parse(c.stream));
    Json notes = Json::object();
    // The notes are gathered into one object under their field names, so the comparison also fails
    // on a note that was not expected.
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
  // One field set at a time, so each row shows what that kind of metadata does without static
  // values beside it.
  plus.hdr10_plus = true;
  HdrSideData dovi{nullptr, nullptr, nullptr};
  dovi.dolby_vision = "Dolby Vision (profile 5)";
  const struct {
    // Points at the three locals above, which outlive the loop; null is a state of their fields,
    // so this pointer itself is set in every row.
    const HdrSideData* frame;
    Json transfer;
    const char* format;
    // Dumped JSON, so a range carries its quotes and an unknown one is the bare word null. That
    // keeps a missing range apart from a string that says "null".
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
    // The stream side is empty in every row, so the format comes from the frame and the transfer
    // alone. HDR10+ without a tagged transfer has a note that PQ is implied; the Dolby Vision row
    // has none.
    const HdrReading r = merge_hdr(*c.frame, none, c.transfer);
    EXPECT_EQ(r.format, c.format);
    // The range is derived from the format just merged and not from the transfer. This is why a
    // file with dynamic metadata and no transfer still counts as HDR, while "unknown" gives null.
    EXPECT_EQ(dump_json(dynamic_range(r.format)), c.range);
    EXPECT_EQ(r.note, c.note);
  }
}

// The fixtures, end to end: ffprobe's readings, and the catalogue's verdicts.
const fs::path kFixtures = CORVANE_FIXTURE_DIR;

Json probe(const char* name) { return probe_file((kFixtures / name).string()); }

// Cuts a record down to the named fields in the order given, which is the order the expected text
// must have. at() throws on a key the record lacks, so a renamed field fails the test and cannot
// pass for a null.
std::string pick(const Json& record, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = record.at(k);
  return dump_json(out);
}

// The result of the check labelled `label` of library spec `id`.
std::string verdict(const Json& props, const char* id, const char* label) {
  const Json report = run_spec(get_spec(id), props);
  // Gives the status and the shown value of the first check with this label, such as "PASS 1080
  // px". Nothing else in the report is looked at, so a file may fail other checks of the same spec
  // without any effect here.
  for (const Json& r : report["results"])
    if (r["label"] == label) return r["status"].get<std::string>() + " " + r["actual"].get<std::string>();
  // Words no verdict has, so a label that was mistyped or renamed in the catalogue shows up as
  // such in the failed comparison.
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
  // ffprobe prints the rate as a fraction such as 30000/1001. Output without a slash is returned
  // inside the text, so the comparison fails and shows what the tool said.
  const size_t slash = rate.find('/');
  if (slash == std::string::npos) return "no rate: " + rate;
  const double fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  // Rounded to two decimals before formatting, as the rate in the record is, or the texts would
  // differ by their digits.
  return format_value(round_to(fps, 2), "fps");
}

TEST(RealMasters, PortraitPhoneClip) {
  // The file is coded 1920x1080 and turned by 90, so it shows as 1080x1920. The verdicts below go
  // by the displayed sides: the portrait target passes on a width of 1080, and the landscape one
  // fails on that same value.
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
    // May be empty, for a file without a video record. The list does not own its keys; they live
    // as long as the table does, so a row must not be kept beyond this test.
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
    // The cover picture of an MP3 is not its video: the record's video is null there and the
    // picture shows as cover_art. The check for null comes first because pick() needs an object.
    EXPECT_EQ(p["video"].is_null() ? "null" : pick(p["video"], c.video_keys), c.video);
    EXPECT_EQ(pick(p, {"container_format", "timecode", "closed_captions", "cover_art"}), c.top);
  }
}

// One value as ffprobe prints it ("-show_entries ENTRIES", first line).
std::string ffprobe_value(const char* name, std::vector<std::string> args) {
  // `args` picks the stream and the entry; the output form and the file are added after them. csv
  // with p=0 prints the bare value without a section name in front.
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-of", "csv=p=0", (kFixtures / name).string()});
  const ProcessResult r = run_process(argv, std::chrono::seconds(60));
  // A frame's line ends in empty columns for its side data.
  for (std::string_view line : split_lines(r.out))
    if (line = trim(line); !line.empty()) return std::string(line.substr(0, line.find_last_not_of(',') + 1));
  // An empty answer means that ffprobe printed no value. Callers have to rule it out before they
  // use the result as the truth.
  return "";
}

// Each place a timecode is kept, made the way real files carry it: the
// truth is what ffprobe shows there.
TEST(RealMasters, TimecodeFromEachPlaceItIsKept) {
  // Three questions for ffprobe, one for each place: the tag of the first data stream, the tag of
  // the container, and the frame tags within the first 12 packets of the video. The limit keeps
  // the last one from reading the whole file.
  const std::vector<std::string> tmcd{"-select_streams", "d:0", "-show_entries", "stream_tags=timecode"};
  const std::vector<std::string> format{"-show_entries", "format_tags=timecode"};
  const std::vector<std::string> gop{"-select_streams", "v:0", "-read_intervals", "%+#12", "-show_entries",
                                     "frame_tags=timecode"};
  const struct {
    const char* file;
    std::vector<std::string> truth;
    const char* source;
    bool drop_frame;
    std::vector<std::string> other;  // a disagreeing source, said in the note
  } cases[] = {
      {"black_at_2s_tc1h.mov", tmcd, "tmcd track", false, {}},
      {"tc_disagree.mov", tmcd, "tmcd track", false, format},
      {"opatom_audio_tc.mxf", format, "container", false, {}},
      {"mpeg2_gop_tc.ts", gop, "GOP header", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Json p = probe(c.file);
    const std::string start = ffprobe_value(c.file, c.truth);
    // Stops here if the fixture has lost its timecode, since an empty truth would make the
    // comparison below about nothing.
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(dump_json(p["timecode"]), dump_json(Json{{"start", start}, {"drop_frame", c.drop_frame}, {"source", c.source}}));
    if (c.other.empty()) {
      EXPECT_FALSE(p["reading_notes"].contains("timecode")) << dump_json(p["reading_notes"]);
    } else {
      const std::string other = ffprobe_value(c.file, c.other);
      // The two places have to differ in the file itself; if they agreed, no note would be due and
      // the row would test nothing.
      ASSERT_NE(other, start);
      EXPECT_EQ(p["reading_notes"]["timecode"], start + " from the tmcd track, which editing and QC tools read; the "
                                                        "container's timecode tag says " + other);
    }
  }
}

TEST(RealMasters, HdrKeptInTheContainer) {
  // Values found just in the container fill the record, and hdr_note stays null because there is
  // no frame value for them to disagree with. The delivery check then sees the mastering display
  // as present.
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
  // Returns the output as printed, with its line ends, so a caller that wants one value trims it
  // and a caller that searches the frames does not need to.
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
    // Null becomes an empty string, to be compared below with ffprobe's own word for an untagged
    // transfer, "unknown".
    const std::string ours = p["video"]["color_transfer"].is_string() ? p["video"]["color_transfer"] : "";
    // A row with its own transfer also checks that ffprobe still reads bt470m. Without that the
    // corrected value would prove nothing, as the tool might have given it itself.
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
    // Holds the fixture to its row in both directions: the dynamic metadata must be in the file
    // whose format is HDR10+, and in none of the others.
    EXPECT_EQ(dynamic, std::string(c.hdr_format) == "HDR10+");
    EXPECT_EQ(p["video"]["hdr_format"], c.hdr_format);
    // The first four letters are the status; the shown value after it differs from file to file
    // and is covered by the checks above.
    EXPECT_EQ(verdict(p, "pal-sd-2026", "Transfer (gamma)").substr(0, 4), c.pal_sd_transfer);
  }
  // The fix an SDR target gives the HDR10+ master, and the one it gives the
  // file that states no range.
  const Json plus = run_spec(get_spec("uhd-broadcast-2026"), probe("hdr10plus.mp4"));
  const Json untagged = run_spec(get_spec("uhd-broadcast-2026"), probe("untagged_transfer.mp4"));
  // Pointers, so that the loop can tell by address which report it is in. The same check fails to
  // match for two different reasons: one file is HDR and needs a conversion, the other lacks a
  // tag, and each must be given its own advice.
  for (const auto* report : {&plus, &untagged}) {
    for (const Json& r : (*report)["results"]) {
      if (r["field"] == "video.color_transfer") {
        EXPECT_EQ(r["fix"], report == &plus ? kSdrTargetHdrFileFix : kRec709TransferFix);
      }
    }
  }
}

// WebM keeps HDR10+ as block additions, which FFmpeg 5.1 does not show:
// the truth is mediainfo's, and ffprobe must indeed see nothing.
TEST(RealMasters, Hdr10PlusInWebmBlockAdditions) {
  // The second file is the control: PQ in the same container without the dynamic metadata, so a
  // scan that finds HDR10+ everywhere would fail on it.
  for (const char* file : {"hdr10plus.webm", "pq.webm"}) {
    SCOPED_TRACE(file);
    const std::string path = (kFixtures / file).string();
    const bool mediainfo_plus =
        run_process({"mediainfo", "--Inform=Video;%HDR_Format%", path}, std::chrono::seconds(60)).out.find("2094") !=
        std::string::npos;
    // Checks the fixtures before the probe: mediainfo must see the metadata in the one file and
    // not in the other, and its answer is then used as the expected value.
    EXPECT_EQ(mediainfo_plus, std::string(file) == "hdr10plus.webm");
    const std::string frames = run_process({"ffprobe", "-v", "error", "-show_frames", "-show_packets", "-show_entries",
                                            "frame=side_data_list:packet=side_data_list", path},
                                           std::chrono::seconds(60))
                                   .out;
    EXPECT_EQ(frames.find("2094"), std::string::npos) << "FFmpeg shows it now: the block scan can go";
    const Json p = probe(file);
    EXPECT_EQ(p["video"]["hdr_format"], mediainfo_plus ? "HDR10+" : "PQ (no static metadata)");
    // The note has to appear exactly when the block scan changed the reading, as the format then
    // does not come from what ffprobe showed.
    EXPECT_EQ(p["reading_notes"].contains("video.hdr_format"), mediainfo_plus);
  }
  // The scan starts at the first cluster (its first child, the cluster's
  // time, is 0xE7), and finds none in what is not Matroska or is cut short.
  const std::string cluster = first_cluster_bytes((kFixtures / "hdr10plus.webm").string(), 4096);
  ASSERT_FALSE(cluster.empty());
  EXPECT_EQ(static_cast<unsigned char>(cluster[0]), 0xE7);
  EXPECT_TRUE(blocks_carry_hdr10_plus(cluster));
  // An MP4 with HDR10+ of its own has no cluster, so the result is empty and not some other part
  // of the file.
  EXPECT_EQ(first_cluster_bytes((kFixtures / "hdr10plus.mp4").string(), 4096), "");
  std::ifstream in(kFixtures / "hdr10plus.webm", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process id keeps two runs on one machine from writing over each other's file.
  const fs::path cut_file =
      fs::temp_directory_path() / ("corvane-cut-" + std::to_string(getpid()) + ".webm");
  // Lengths that end before the first cluster can be read: an empty file, 3 and 40 bytes of the
  // start, and a cut two bytes into the cluster's four-byte ID. Each has to give an empty result,
  // with no partial match.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{40}, whole.find("\x1F\x43\xB6\x75") + 2}) {
    // The stream is a temporary, so it is closed and its bytes are on file before the next line
    // reads them. Truncating matters because the same name is used for each cut.
    std::ofstream(cut_file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    EXPECT_EQ(first_cluster_bytes(cut_file.string(), 4096), "") << cut;
  }
  fs::remove(cut_file);
}

TEST(Readings, Hdr10PlusBlockAdditionScan) {
  // The length is given because the bytes include zeros; without it the string would end after the
  // first byte. Several rows below do the same for the same reason.
  const std::string header("\xB5\x00\x3C\x00\x01\x04\x01", 7);
  const struct {
    const char* what;
    // A match takes the element ID A5, a valid size field and the header right behind it. The size
    // 7 is written as 87 in one byte or as 40 07 in two, and both forms must be accepted. In "a
    // false start" the first A5 is followed by another, so the scan must go on from the next byte
    // and not skip past the real one.
    std::string bytes;
    bool found;
  } cases[] = {
      {"a one-byte size", std::string("\xA1\x81\x00", 3) + "\xA5\x87" + header, true},
      {"a two-byte size", std::string("\xA5\x40\x07", 3) + header, true},
      {"after a false start", std::string("\xA5\xA5\x87", 3) + header, true},
      {"another T.35 message", std::string("\xA5\x87\xB5\x00\x31\x00\x01\x04\x01", 9), false},
      {"the header outside a block addition", std::string("\xA4\x87", 2) + header, false},
      {"a malformed size field", std::string("\xA5\x00", 2) + header, false},
      {"cut after the element ID", std::string("\x00\xA5", 2), false},
      {"cut inside the header", std::string("\xA5\x87\xB5\x00\x3C", 5), false},
      {"nothing", "", false},
  };
  // The rows that end early also check the bounds: a scan at the last byte, or inside the header,
  // has to answer false without reading past the end.
  for (const auto& c : cases) EXPECT_EQ(blocks_carry_hdr10_plus(c.bytes), c.found) << c.what;
}

// What ffprobe or mediainfo says of one fixture, asked at test time.
std::string tool_says(std::vector<std::string> argv, const char* name) {
  // The fixture goes last, after all options, so callers pass everything but the file.
  argv.push_back((kFixtures / name).string());
  return std::string(trim(run_process(argv, std::chrono::seconds(60)).out));
}
std::string ffprobe_says(const char* entries, const char* name, const char* extra = nullptr) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
  // `extra` is a read interval such as "%+#1", the first packet. Frames are shown just along with
  // it, so a question about frames does not decode the whole file and one about the stream decodes
  // none on request.
  if (extra) argv.insert(argv.end(), {"-read_intervals", extra, "-show_frames"});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0"});
  return tool_says(argv, name);
}
// Turns ffprobe's "30000/1001" into the text the record has for it, "29.97". The argument must be
// a fraction with a slash.
std::string rate_text(const std::string& rational) {
  const size_t slash = rational.find('/');
  return dump_json(round_to(std::stod(rational.substr(0, slash)) / std::stod(rational.substr(slash + 1)), 2));
}

TEST(RealMasters, FrameRateSizeAndFieldsAsTheToolsRead) {
  {
    // mediainfo turns the coded picture by its rotation; the matrix's
    // determinant (ffprobe) says whether it mirrors too.
    for (const char* name : {"rotate_reflect.mp4", "sheared.mp4"}) {
      SCOPED_TRACE(name);
      const std::string mi = tool_says({"mediainfo", "--Inform=Video;%Width% %Height% %Rotation%"}, name);
      int w = 0, h = 0;
      double turn = 0;
      ASSERT_EQ(std::sscanf(mi.c_str(), "%d %d %lf", &w, &h, &turn), 3) << mi;
      // mediainfo gives the coded sides and the angle apart. 90 and 270 both leave 90 when divided
      // by 180, and those are the turns that swap width and height.
      if (std::lround(turn) % 180 == 90) std::swap(w, h);
      const std::string m = ffprobe_says("stream_side_data=displaymatrix", name);
      long long a, b, c, d;
      const size_t rows = m.find("00000000:");
      ASSERT_NE(rows, std::string::npos) << m;
      // The third column of the first row is read but not stored, and it does not count towards
      // the result, so 4 means that all four wanted numbers were found. The blanks in the pattern
      // also match the line break between the rows.
      ASSERT_EQ(std::sscanf(m.c_str() + rows, "00000000: %lld %lld %*d 00000001: %lld %lld", &a, &b, &c, &d), 4) << m;
      const Json v = probe(name)["video"];
      // A negative determinant means a mirror: for a transpose, 0 * 0 - 65536 * 65536 is below
      // zero. That product is 2 to the power 32, too large for an int, which is why the numbers
      // are read as long long.
      EXPECT_EQ(pick(v, {"mirrored", "display_width", "display_height"}),
                dump_json(Json::object({{"mirrored", a * d - b * c < 0}, {"display_width", w}, {"display_height", h}})));
    }
    EXPECT_EQ(probe("sheared.mp4")["reading_notes"]["video.display_width"],
              "the display matrix shears the picture or turns it by other than a quarter turn; sized as coded");
  }
  {
    // A Matroska copy with no default duration: ffprobe's average is off
    // the cadence, its guessed nominal rate is the source's.
    const char* name = "mkv_copy_no_default_duration.mkv";
    const std::string average = ffprobe_says("stream=avg_frame_rate", name);
    const std::string nominal = ffprobe_says("stream=r_frame_rate", name);
    // The case needs a file whose two rates differ. If a newer fixture or tool makes them agree,
    // the test stops here with that reason and does not pass on a file that shows nothing.
    ASSERT_NE(rate_text(average), rate_text(nominal)) << "the fixture no longer shows the fault";
    EXPECT_EQ(pick(probe(name)["video"], {"fps", "frame_rate_mode"}),
              R"({"fps": )" + rate_text(nominal) + R"(, "frame_rate_mode": "constant"})");
  }
  {
    // The field order in every ProRes frame header beats the file's field atom.
    const char* name = "prores_bff_labelled_tff.mov";
    const std::string frame = ffprobe_says("frame=top_field_first", name, "%+#1");
    const std::string container = ffprobe_says("stream=field_order", name);
    // The frame's flag is "1" for top field first. The file must contradict itself: a container
    // that says "tt" needs a frame that does not say "1", and one that says anything else a frame
    // that does not say "0".
    ASSERT_NE(frame, container == "tt" ? "1" : "0") << "the fixture no longer shows the fault";
    const Json p = probe(name);
    EXPECT_EQ(p["video"]["field_order"], frame == "1" ? "tt" : "bb");
    EXPECT_NE(dump_json(p["reading_notes"]["video.field_order"]).find("the container says " + container),
              std::string::npos);
    // A bottom-field-first master is no top-field-first delivery.
    EXPECT_EQ(verdict(p, "hd-broadcast-2026", "Field order").substr(0, 7), "WARN bb");
    EXPECT_EQ(verdict(p, "pal-sd-2026", "Field order").substr(0, 7), "PASS bb");
  }
  {
    // One frame has no distance to a next one, so the mode is null and the container's average is
    // all there is to state.
    const Json one = probe("one_frame.mov");
    EXPECT_EQ(pick(one["video"], {"fps", "frame_rate_mode"}),
              R"({"fps": )" + rate_text(ffprobe_says("stream=avg_frame_rate", "one_frame.mov")) +
                  R"(, "frame_rate_mode": null})");
    // Confirms that the stream is there without packets. The container still names a rate, which
    // must appear in the note and not as the fps.
    ASSERT_EQ(ffprobe_says("packet=pts", "no_packets.mkv"), "");
    const Json none = probe("no_packets.mkv");
    EXPECT_EQ(pick(none["video"], {"fps", "frame_rate_mode"}), R"({"fps": null, "frame_rate_mode": null})");
    EXPECT_EQ(none["reading_notes"]["video.fps"], "the video stream holds no packets, so no frame rate; the container names " +
                                                      format_float(std::stod(rate_text(ffprobe_says(
                                                          "stream=avg_frame_rate", "no_packets.mkv")))) +
                                                      " fps");
  }
}

TEST(RealMasters, CatalogueTargetsRealFilesPass) {
  const Json prores = probe("prores_hq.mov");
  EXPECT_EQ(verdict(prores, "prores-422-hq-2026", "ProRes profile"), "PASS HQ");
  EXPECT_EQ(verdict(prores, "prores-422-2026", "ProRes profile"), "FAIL HQ");
  EXPECT_EQ(verdict(probe("prores4444_alpha.mov"), "prores-4444-2026", "ProRes profile"), "PASS 4444");

  // A 576-line file is enough for the HD target too, as verdict() reads just the field order
  // there. The record is used again below as the base for edited copies.
  const Json interlaced = probe("interlaced_tff.mov");
  EXPECT_EQ(verdict(interlaced, "hd-broadcast-2026", "Field order"), "PASS tt");
  EXPECT_EQ(verdict(interlaced, "pal-sd-2026", "Field order"), "PASS tt");
  EXPECT_EQ(verdict(interlaced, "pal-sd-2026", "Height"), "PASS 576 px");

  // The rest, on recorded records: SD tags, the coded-order variants, D10 and DNxHR.
  Json sd = interlaced;
  // The engine judges the record and never opens the file, so fields can be set by hand for
  // masters that have no fixture. The field order and its note have to be changed together,
  // because the verdict shows the note in brackets behind the value.
  sd["video"]["color_transfer"] = "bt470bg";
  sd["video"]["field_order"] = "bt";
  sd["reading_notes"]["video.field_order"] = "top field first, bottom field coded first";
  EXPECT_EQ(verdict(sd, "pal-sd-2026", "Transfer (gamma)"), "PASS bt470bg");
  EXPECT_EQ(verdict(sd, "hd-broadcast-2026", "Field order"), "PASS bt (top field first, bottom field coded first)");
  sd["video"]["field_order"] = "tb";
  sd["reading_notes"]["video.field_order"] = "bottom field first, top field coded first";
  // The HD target wants the top field first, whichever field is coded first: "bt" passes and "tb"
  // draws a warning. The PAL target takes both.
  EXPECT_EQ(verdict(sd, "hd-broadcast-2026", "Field order"), "WARN tb (bottom field first, top field coded first)");
  EXPECT_EQ(verdict(sd, "pal-sd-2026", "Field order"), "PASS tb (bottom field first, top field coded first)");
  // The coded and the displayed height differ on purpose. The check passes with 576, so it is the
  // displayed one that is judged, with the note explaining the 608.
  sd["video"]["height"] = 608;
  sd["video"]["display_height"] = 576;
  sd["reading_notes"]["video.display_height"] = "D10/IMX: 608 coded lines, 576 active";
  EXPECT_EQ(verdict(sd, "pal-sd-2026", "Height"), "PASS 576 px (D10/IMX: 608 coded lines, 576 active)");
  // A ProRes record with the codec and profile swapped for DNxHR. Both have to change, as the
  // profile name means something only together with its codec; LB then fails the HQ target and HQ
  // passes it.
  Json dnx = prores;
  dnx["video"]["codec"] = "dnxhd";
  dnx["video"]["profile"] = "DNXHR LB";
  EXPECT_EQ(verdict(dnx, "dnxhr-hq-2026", "DNxHR profile"), "FAIL DNXHR LB");
  dnx["video"]["profile"] = "DNXHR HQ";
  EXPECT_EQ(verdict(dnx, "dnxhr-hq-2026", "DNxHR profile"), "PASS DNXHR HQ");
}

}  // namespace
}  // namespace corvane
