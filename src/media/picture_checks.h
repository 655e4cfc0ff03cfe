// Placeholder until the picture analysers land.
#pragma once

#include "core/json.h"
#include "media/qc.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Sizes raw frames from a picture's format and counts those passed in: add_frame() raises the
// tally that levels() reports, while the other reports and the merge return empty JSON.
struct PictureFormat {
  int width = 0, height = 0;
  int sample_bytes = 1;
  int source_width = 0, source_height = 0;
  double sample_aspect = 1.0;
  double fps = 25;
  bool full_range = false;
  std::string matrix;
  std::string transfer;
  QcOptions options;
  std::optional<double> own_s;
};

class PictureChecks {
 public:
  explicit PictureChecks(const PictureFormat& f) : f_(f) {}
  size_t frame_bytes() const {
    // Three full-size samples per pixel, no row padding: 1920x1080 at 2 bytes gives 12,441,600.
    // Widening each factor first keeps the product out of int arithmetic.
    return static_cast<size_t>(f_.width) * static_cast<size_t>(f_.height) * 3 * static_cast<size_t>(f_.sample_bytes);
  }
  void add_frame(std::string_view) { ++frames_; }
  Json levels() const { Json j = Json::object(); j["frames"] = frames_; return j; }
  Json pse() const { return Json::object(); }
  Json active_picture() const { return Json::object(); }
  Json events(size_t = kQcEventCap) const { return Json::array(); }
  Json picture_part_facts() const { return Json::object(); }

 private:
  // A copy, so later changes to the caller's format don't alter frame_bytes().
  PictureFormat f_;
  std::int64_t frames_ = 0;
};

inline Json merge_picture_facts(const std::vector<Json>&, const std::vector<double>&) { return Json::object(); }

}  // namespace corvane
