// Spec evaluation next to the probe: one 20-check spec over a full properties
// record, and all checks of 50 such specs in one pass (what a validation of
// many targets costs). The goal is the 50-spec pass under 1 ms.
//
//   ninja -C build engine_bench && build/bench/engine_bench
//
// On the 2-core Debian 12 build machine (RelWithDebInfo, g++ 12), median of
// repeated runs while no other job competed for the core: 20-check spec
// 13-15 us, all 50 specs 0.70-0.76 ms (about 0.7 us per check, most of it
// allocating and freeing the JSON result records). With other builds running
// on the sibling core the same pass measured 1.2-1.5 ms.
// On a 15-core machine, pinned to one core beside other work, results with
// their figures as data (bounds, track) took 37.6-37.8 us and 1.90-1.96 ms,
// against 30.6-31.9 us and 1.74-1.75 ms for results without them.
#include "specs_and_rules/engine.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using corvane::Json;

const Json& full_properties() {
  static const Json p = Json::parse(R"({
    "file_path": "/Volumes/Media/master.mov", "container": "mov,mp4,m4a,3gp,3g2,mj2", "duration_s": 612.48,
    "size_bytes": 1048576000, "overall_bitrate_bps": 13601357,
    "video": {"codec": "h264", "profile": "High", "level": 40, "width": 1920, "height": 1080, "aspect_ratio": 1.778,
      "display_aspect_ratio": "16:9", "pixel_aspect_ratio": 1.0, "fps": 23.98, "fps_raw": "24000/1001",
      "timebase": "1/24000", "bitrate_bps": 13399720, "pix_fmt": "yuv420p", "bit_depth": 8,
      "chroma_subsampling": "4:2:0", "field_order": "progressive", "scan_type": "progressive", "color_space": "bt709",
      "color_transfer": "bt709", "color_primaries": "bt709", "matrix_coefficients": "bt709", "color_range": "tv",
      "chroma_location": "left", "mastering_display": null, "max_cll": null, "max_fall": null},
    "audio": {"codec": "aac", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000, "bit_depth": null,
      "bitrate_bps": 191968, "language": "eng"},
    "audio_tracks": [{"order": 0, "index": 1, "codec": "aac", "channels": 2, "channel_layout": "stereo",
      "sample_rate": 48000, "bit_depth": null, "bitrate_bps": 191968, "language": "eng", "title": null}],
    "audio_track_count": 1, "subtitle_tracks": [], "subtitle_track_count": 0,
    "loudness": {"has_audio": true, "integrated_lufs": -16.4, "true_peak_dbtp": -0.3, "lra": 7.2,
      "threshold_lufs": -26.5},
    "qc": {"freeze_segment_count": 0, "audio_clipping_suspected": false, "longest_black_s": 0.0,
      "silence_segment_count": 1}
  })");
  return p;
}

// Twenty checks with the mix of rules, units and outcomes the library has:
// passes and misses, texts and numbers, a missing value and a skipped one.
Json twenty_check_spec(int n) {
  Json spec = Json::parse(R"({"name": "Delivery", "description": "d", "checks": [
    {"field": "container", "label": "Container", "rule": "exact", "value": "mov,mp4,m4a,3gp,3g2,mj2", "severity": "HARD"},
    {"field": "video.codec", "label": "Video codec", "rule": "one_of", "values": ["h264", "hevc"], "severity": "HARD"},
    {"field": "video.profile", "label": "Profile", "rule": "one_of", "values": ["Main", "High"], "severity": "RECOMMENDED"},
    {"field": "video.width", "label": "Width", "rule": "exact", "value": 3840, "unit": "px", "severity": "HARD",
     "fix": "Scale to UHD.", "explain": "The platform wants UHD."},
    {"field": "video.height", "label": "Height", "rule": "exact", "value": 2160, "unit": "px", "severity": "HARD"},
    {"field": "video.fps", "label": "Frame rate", "rule": "one_of", "values": [23.98, 24, 25, 29.97, 30, 50, 59.94, 60],
     "match_tol": 0.05, "unit": "fps", "severity": "HARD"},
    {"field": "video.scan_type", "label": "Scan type", "rule": "exact", "value": "progressive", "severity": "HARD"},
    {"field": "video.bit_depth", "label": "Bit depth", "rule": "range", "min": 10, "unit": "bit", "severity": "RECOMMENDED"},
    {"field": "video.chroma_subsampling", "label": "Chroma", "rule": "one_of", "values": ["4:2:0", "4:2:2"], "severity": "HARD"},
    {"field": "video.color_primaries", "label": "Colour primaries", "rule": "exact", "value": "bt709", "severity": "RECOMMENDED"},
    {"field": "video.color_transfer", "label": "Transfer", "rule": "exact", "value": "BT709", "severity": "RECOMMENDED"},
    {"field": "video.mastering_display", "label": "Mastering display", "rule": "exact", "value": true, "severity": "INFO"},
    {"field": "audio.codec", "label": "Audio codec", "rule": "one_of", "values": ["aac", "pcm_s24le"], "severity": "HARD"},
    {"field": "audio.sample_rate", "label": "Sample rate", "rule": "one_of", "values": [48000, 96000], "unit": "Hz", "severity": "HARD"},
    {"field": "audio.channels", "label": "Channels", "rule": "range", "min": 2, "max": 8, "severity": "HARD"},
    {"field": "loudness.integrated_lufs", "label": "Integrated loudness", "rule": "tolerance", "target": -14,
     "tolerance": 1, "unit": "LUFS", "severity": "RECOMMENDED", "fix": "Normalise to -14 LUFS."},
    {"field": "loudness.true_peak_dbtp", "label": "True peak", "rule": "range", "max": -1, "unit": "dBTP", "severity": "HARD"},
    {"field": "loudness.lra", "label": "Loudness range", "rule": "range", "max": 20, "unit": "LU", "severity": "INFO"},
    {"field": "qc.freeze_segment_count", "label": "Freezes", "rule": "range", "max": 0, "on_missing": "skip", "severity": "RECOMMENDED"},
    {"field": "qc.silence_segment_count", "label": "Silences", "rule": "range", "max": 0, "on_missing": "skip", "severity": "RECOMMENDED"}
  ], "id": "bench", "category": "OTT_STREAMING", "source": {"organization": "Bench"}})");
  spec["name"] = "Delivery " + std::to_string(n);
  spec["checks"][3]["value"] = 1920 + 64 * (n % 5);  // vary the outcomes a little between specs
  return spec;
}

void BM_RunSpec20Checks(benchmark::State& state) {
  const Json spec = twenty_check_spec(0);
  const Json& props = full_properties();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::run_spec(spec, props));
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RunSpec20Checks)->Unit(benchmark::kMicrosecond);

void BM_Run50Specs(benchmark::State& state) {
  std::vector<Json> specs;
  for (int n = 0; n < 50; ++n) specs.push_back(twenty_check_spec(n));
  const Json& props = full_properties();
  for (auto _ : state) {
    for (const auto& spec : specs) benchmark::DoNotOptimize(corvane::run_spec(spec, props));
  }
  state.SetItemsProcessed(state.iterations() * 50 * 20);
}
BENCHMARK(BM_Run50Specs)->Unit(benchmark::kMicrosecond);

}  // namespace
