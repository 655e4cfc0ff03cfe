// Shared fixtures of the history tests: a private temporary directory per
// test and hand-built results and reports in the engine's shape.
#pragma once

#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-history-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A CheckResult with all ten keys.
inline Json check(const std::string& label, const std::string& field, const std::string& status,
                  const std::string& required = "must be set", const std::string& actual = "set",
                  Json fix = nullptr) {
  return Json{{"label", label},       {"field", field},      {"status", status},
              {"severity", "HARD"},    {"required", required}, {"actual", actual},
              {"delta", nullptr},      {"explanation", nullptr}, {"fix", std::move(fix)},
              {"message", label + ": " + status}};
}

// A SpecReport whose counts and overall follow from its results; `id` is
// left out when null, as for a composed spec.
inline Json report(const std::string& name, const Json& id, std::vector<Json> results) {
  Json counts = {{"PASS", 0}, {"FAIL", 0}, {"WARN", 0}, {"INFO", 0}};
  for (const Json& r : results) counts[r["status"].get<std::string>()] = counts[r["status"].get<std::string>()].get<int>() + 1;
  const std::string overall = counts["FAIL"] != 0 ? "FAIL" : counts["WARN"] != 0 ? "WARN" : "PASS";
  Json rep = {{"spec_name", name}, {"spec_description", nullptr}, {"overall", overall}, {"counts", counts},
              {"results", Json(results)}};
  if (!id.is_null()) rep["id"] = id;
  return rep;
}

// A properties record as the probe and loudness measurement write it.
inline Json properties(const std::string& file_path) {
  return parse_json(R"({"file_path": ")" + file_path + R"(", "container": "mov,mp4,m4a,3gp,3g2,mj2",
    "duration_s": 30.03, "size_bytes": 48213117, "overall_bitrate_bps": 12843000,
    "video": {"codec": "h264", "profile": "High", "level": 40, "width": 1920, "height": 1080,
              "aspect_ratio": 1.778, "display_aspect_ratio": "16:9", "pixel_aspect_ratio": 1.0,
              "fps": 25.0, "fps_raw": "25/1", "timebase": "1/12800", "bitrate_bps": 12500000,
              "pix_fmt": "yuv420p", "bit_depth": 8, "chroma_subsampling": "4:2:0",
              "field_order": "progressive", "scan_type": "progressive", "color_space": "bt709",
              "color_transfer": "bt709", "color_primaries": "bt709", "matrix_coefficients": "bt709",
              "color_range": "tv", "chroma_location": "left", "mastering_display": null,
              "max_cll": null, "max_fall": null},
    "audio": {"codec": "aac", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000,
              "bit_depth": null, "bitrate_bps": 317000, "language": "und"},
    "audio_tracks": [{"order": 0, "index": 1, "codec": "aac", "channels": 2, "channel_layout": "stereo",
                      "sample_rate": 48000, "bit_depth": null, "bitrate_bps": 317000,
                      "language": "und", "title": null}],
    "audio_track_count": 1, "subtitle_tracks": [], "subtitle_track_count": 0,
    "loudness": {"has_audio": true, "integrated_lufs": -23.0, "true_peak_dbtp": -1.52,
                 "lra": 6.1, "threshold_lufs": -33.21}})");
}

// A ValidationResult for `path` with the given reports.
inline Json validation(const std::string& path, Json reports, const std::string& resolved = "") {
  return Json{{"path", path},
              {"resolved_path", resolved.empty() ? path : resolved},
              {"properties", properties(path)},
              {"reports", std::move(reports)}};
}

}  // namespace corvane::testing
