// The whole loudness analysis of one file in one pass and in segments, as
// bench/loudness_segments.sh runs it on cores it pins: the file is named by
// CORVANE_BENCH_MEDIA, the segment count is the argument (1: one pass).
//
//   CORVANE_BENCH_MEDIA=master.mkv build/bench/loudness_segments_bench
//
// On a 15-core machine shared with other builds (the 10-minute file, 5.1
// AC-3 + stereo AAC beside a small H.264 picture; medians of 3): single pass 5.06 / 3.40 / 3.41 / 3.44 s
// on 2 / 4 / 8 / 15 cores, in as many segments 5.47 / 2.32 / 1.25 / 0.95 s
// (ratios 1.08 / 0.68 / 0.37 / 0.28). The single pass already keeps about
// 1.5 cores busy (FFmpeg's decode beside the meter), so two segments on two
// cores gain nothing; the parts together cost 2 % more CPU than one pass.
#include "media/loudness.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_LoudnessSegments(benchmark::State& state) {
  const char* media = std::getenv("CORVANE_BENCH_MEDIA");
  if (!media) {
    state.SkipWithError("CORVANE_BENCH_MEDIA names no file");
    return;
  }
  const int segments = static_cast<int>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        corvane::measure_loudness(media, {}, {}, corvane::Undecodable::Fail, {}, segments));
}
BENCHMARK(BM_LoudnessSegments)
    ->ArgName("segments")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
