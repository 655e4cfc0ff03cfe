// The picture analyses of one 480x270 analysis picture, as the QC pass
// feeds them: levels, flashing and patterns, active picture, each alone and
// all together, over a moving 8-bit picture and a 16-bit one.
//
//   ninja -C build picture_checks_bench && build/bench/picture_checks_bench
#include "media/picture_checks.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kW = 480, kH = 270;

// Builds eight frames of noise, each three full-size planes one after another: 480 x 270 x 3 =
// 388,800 samples, with twice as many bytes at two bytes a sample. The seed is fixed, so calls
// with the same sample size return the same bytes and runs stay comparable.
std::vector<std::string> pictures(int sample_bytes) {
  std::mt19937 rng(1);
  std::vector<std::string> out;
  for (int k = 0; k < 8; ++k) {
    std::string bytes;
    for (int plane = 0; plane < 3; ++plane)
      for (int i = 0; i < kW * kH; ++i) {
        // The first plane gets 16 to 235, the other two 96 (128 + 0 - 32) to 159 (128 + 63 - 32).
        const int v = plane == 0 ? 16 + static_cast<int>(rng() % 220) : 128 + static_cast<int>(rng() % 64) - 32;
        if (sample_bytes == 1) {
          bytes.push_back(static_cast<char>(v));
        } else {
          // Low byte first: the sample is v * 256, so 235 is stored as 00 EB, which is 60160.
          bytes.push_back(static_cast<char>((v << 8) & 0xff));
          bytes.push_back(static_cast<char>(v));
        }
      }
    out.push_back(std::move(bytes));
  }
  return out;
}

void run(benchmark::State& state, corvane::QcOptions options, int sample_bytes) {
  corvane::PictureFormat f;
  f.width = kW;
  f.height = kH;
  f.sample_bytes = sample_bytes;
  f.source_width = 1920;
  f.source_height = 1080;
  f.options = options;
  corvane::PictureChecks checks(f);
  const std::vector<std::string> frames = pictures(sample_bytes);
  size_t k = 0;
  // Checker and frames exist before the timed loop, so an iteration costs one add_frame; the ninth
  // call gets the first frame again.
  for (auto _ : state) checks.add_frame(frames[k++ % frames.size()]);
  benchmark::DoNotOptimize(checks.pse());
}

// Sets the one switch the member pointer selects; the others keep their defaults.
corvane::QcOptions only(bool corvane::QcOptions::*which) {
  corvane::QcOptions o;
  o.*which = true;
  return o;
}

void BM_Levels(benchmark::State& s) { run(s, only(&corvane::QcOptions::levels), 1); }
void BM_Flashing(benchmark::State& s) { run(s, only(&corvane::QcOptions::pse), 1); }
void BM_ActivePicture(benchmark::State& s) { run(s, only(&corvane::QcOptions::active_picture), 1); }
void BM_All(benchmark::State& s) {
  corvane::QcOptions o;
  o.levels = o.pse = o.active_picture = true;
  run(s, o, static_cast<int>(s.range(0)));
}
BENCHMARK(BM_Levels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Flashing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActivePicture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_All)->ArgName("sample_bytes")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
