/*
 * Checks how a decode's position is read from single lines of ffmpeg output, and how DecodeWatch
 * passes on to its callback only those positions that move forward.
 */
#include "media/decode_progress.h"
#include "media/decode_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane {
namespace {

// Microseconds become seconds, and a clock time is summed: 01:02:03.50 is 3600 + 120 + 3.5 =
// 3723.5. Negative or N/A positions give nullopt rather than zero, which is a valid position.
TEST(DecodeProgress, PositionsOfReportAndStatusLines) {
  const struct {
    const char* line;
    std::optional<double> seconds;
  } cases[] = {
      {"out_time_us=12500000", 12.5},
      {"out_time_us=0", 0.0},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=-23220", std::nullopt},
      {"out_time_ms=12500000", std::nullopt},  // the same figure under another name; one is enough
      {"out_time=00:00:12.500000", std::nullopt},
      {"frame=  300 fps=150 q=-0.0 size=N/A time=00:00:12.00 bitrate=N/A speed=6.01x", 12.0},
      {"size=N/A time=01:02:03.50 bitrate=N/A speed= 250x", 3723.5},
      {"frame=    1 fps=0.0 q=-0.0 size=N/A time=-00:00:00.02 bitrate=N/A", std::nullopt},
      {"frame=    1 fps=0.0 q=-0.0 size=N/A time=N/A bitrate=N/A", std::nullopt},
      {"[Parsed_silencedetect_0 @ 0x55] silence_start: 12 time=00:00:05.00", std::nullopt},
      {"progress=continue", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_position(c.line), c.seconds) << c.line;
}

TEST(DecodeProgress, OnlyForwardPositionsReachTheCaller) {
  std::vector<double> heard;
  DecodeWatch watch("ffmpeg", std::chrono::seconds(60), {}, [&](double s) { heard.push_back(s); });
  const LineCallback lines = watch.on_line();
  // After 1.0, the 0.5 is dropped as a step back; the status line's 2.0 is dropped because it only
  // equals the 2.0 already reported.
  for (const char* line : {"out_time_us=1000000", "progress=continue", "out_time_us=500000", "out_time_us=2000000",
                           "frame=1 size=N/A time=00:00:02.00 bitrate=N/A", "out_time_us=3000000"})
    lines(Stream::Out, line);
  EXPECT_EQ(heard, (std::vector<double>{1.0, 2.0, 3.0}));
}

}  // namespace
}  // namespace corvane
