#include "sources/presets.h"

#include "core/errors.h"
#include "core/numbers.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace corvane {
namespace {

constexpr const char* kMp4Container = "mov,mp4,m4a,3gp,3g2,mj2";

// Optional arguments of the preset builders: null means not given.
Json _exact(const char* field, const char* label, Json value, const Json& unit = nullptr,
            const Json& match_tol = nullptr, const char* on_missing = "fail") {
  Json c = Json::object();
  c["field"] = field;
  c["label"] = label;
  c["rule"] = "exact";
  c["value"] = std::move(value);
  c["on_missing"] = on_missing;
  if (unit.is_string() && !unit.get_ref<const std::string&>().empty()) c["unit"] = unit;
  if (!match_tol.is_null()) c["match_tol"] = match_tol;
  return c;
}

Json _one_of(const char* field, const char* label, Json values, const Json& unit = nullptr,
             const Json& match_tol = nullptr) {
  Json c = Json::object();
  c["field"] = field;
  c["label"] = label;
  c["rule"] = "one_of";
  c["values"] = std::move(values);
  if (unit.is_string() && !unit.get_ref<const std::string&>().empty()) c["unit"] = unit;
  if (!match_tol.is_null()) c["match_tol"] = match_tol;
  return c;
}

Json _range(const char* field, const char* label, const Json& lo, const Json& hi, const Json& unit = nullptr,
            const Json& severity = "fail", const Json& on_missing = "fail") {
  Json c = Json::object();
  c["field"] = field;
  c["label"] = label;
  c["rule"] = "range";
  c["severity"] = severity;
  c["on_missing"] = on_missing;
  if (!lo.is_null()) c["min"] = lo;
  if (!hi.is_null()) c["max"] = hi;
  if (unit.is_string() && !unit.get_ref<const std::string&>().empty()) c["unit"] = unit;
  return c;
}

Json _tol(const char* field, const char* label, Json target, Json tolerance, const Json& unit = nullptr,
          const Json& severity = "fail", const Json& on_missing = "fail") {
  Json c = Json::object();
  c["field"] = field;
  c["label"] = label;
  c["rule"] = "tolerance";
  c["target"] = std::move(target);
  c["tolerance"] = std::move(tolerance);
  c["unit"] = unit;
  c["severity"] = severity;
  c["on_missing"] = on_missing;
  return c;
}

Json _dims(std::int64_t w, std::int64_t h) {
  return Json::array({_exact("video.width", "Width", w, "px"), _exact("video.height", "Height", h, "px")});
}

Json _aspect(double target, double tol = 0.02) {
  return Json::array({_tol("video.aspect_ratio", "Aspect ratio", target, tol, nullptr, "fail", "warn")});
}

Json _web_video(Json codecs = Json::array({"h264", "hevc"})) {
  return Json::array({
      _exact("container", "Container", kMp4Container, nullptr, nullptr, "warn"),
      _one_of("video.codec", "Video codec", std::move(codecs)),
      _exact("video.pix_fmt", "Chroma / bit depth", "yuv420p"),
      _exact("video.field_order", "Scan type", "progressive", nullptr, nullptr, "warn"),
      _exact("video.color_primaries", "Colour primaries", "bt709", nullptr, nullptr, "warn"),
      _exact("audio.codec", "Audio codec", "aac"),
      _one_of("audio.sample_rate", "Audio sample rate", Json::array({48000, 96000}), "Hz"),
  });
}

Json _broadcast_video() {
  return Json::array({
      _exact("container", "Container", kMp4Container, nullptr, nullptr, "warn"),
      _exact("video.codec", "Video codec", "prores"),
      _exact("video.field_order", "Scan type", "progressive", nullptr, nullptr, "warn"),
      _exact("video.color_primaries", "Colour primaries", "bt709", nullptr, nullptr, "warn"),
      _exact("video.color_transfer", "Transfer (gamma)", "bt709", nullptr, nullptr, "warn"),
      _one_of("audio.codec", "Audio codec", Json::array({"pcm_s16le", "pcm_s24le"})),
      _exact("audio.sample_rate", "Audio sample rate", 48000, "Hz"),
  });
}

Json _cinema_video() {
  return Json::array({
      _exact("video.codec", "Video codec", "prores"),
      _one_of("audio.codec", "Audio codec", Json::array({"pcm_s16le", "pcm_s24le"})),
      _exact("audio.sample_rate", "Audio sample rate", 48000, "Hz"),
  });
}

Json target_rule(Json target, Json tol, const char* severity) {
  Json r = Json::object();
  r["target"] = std::move(target);
  r["tol"] = std::move(tol);
  r["severity"] = severity;
  return r;
}

Json range_rule(Json lo, Json hi, const char* severity) {
  Json r = Json::object();
  r["range"] = Json::array({std::move(lo), std::move(hi)});
  r["severity"] = severity;
  return r;
}

template <typename Row>
const Row* _by_id(const std::vector<Row>& rows, const Json& id) {
  if (!id.is_string()) return nullptr;
  for (const Row& row : rows)
    if (row.id == id.get_ref<const std::string&>()) return &row;
  return nullptr;
}

// How a request value is named inside an error message.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return dump_json(id);
}

// The override as a float; nullopt when it is no number.
std::optional<double> override_value(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // Only decimal notation: "inf" or "nan" are no loudness.
    auto parsed = parse_float_text(v.get_ref<const std::string&>());
    if (parsed && std::isfinite(*parsed)) return parsed;
  }
  return std::nullopt;
}

// The override as the user wrote it, for the description.
std::string override_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_json(v);
}

Json _loudness_check(const Json& rule, const Json& override_target) {
  if (!override_target.is_null()) {
    auto target = override_value(override_target);
    if (!target)
      throw ValueError("Loudness target must be a number in LUFS, not " + dump_json(override_target) + ".");
    return _tol(LOUDNESS_FIELD, "Integrated loudness", *target, 1, "LUFS", "warn", "warn");
  }
  if (rule.is_null() || rule.empty()) return nullptr;
  const Json severity = rule.value("severity", Json("warn"));
  if (rule.contains("range")) {
    const Json& range = rule["range"];
    return _range(LOUDNESS_FIELD, "Integrated loudness", range.at(0), range.at(1), "LUFS", severity, "warn");
  }
  return _tol(LOUDNESS_FIELD, "Integrated loudness", rule["target"], rule["tol"], "LUFS", severity, "warn");
}

// A custom size: integers as they are, floats truncated, text holding a
// signed decimal integer.
std::optional<std::int64_t> size_value(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return parse_int_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

const std::vector<ResolutionPreset>& RESOLUTIONS() {
  static const std::vector<ResolutionPreset> rows = {
      {"uhd-4k", "4K UHD \u2014 3840\u00d72160", "pixel", _dims(3840, 2160)},
      {"dci-4k", "DCI 4K \u2014 4096\u00d72160", "pixel", _dims(4096, 2160)},
      {"uhd-2k-hd", "HD 1080p \u2014 1920\u00d71080", "pixel", _dims(1920, 1080)},
      {"dci-2k", "DCI 2K \u2014 2048\u00d71080", "pixel", _dims(2048, 1080)},
      {"scope-4k", "Scope 2.39:1 (4K) \u2014 4096\u00d71716", "pixel", _dims(4096, 1716)},
      {"scope-2k", "Scope 2.39:1 (2K) \u2014 2048\u00d7858", "pixel", _dims(2048, 858)},
      {"scope-any", "Scope 2.39:1 \u2014 any width", "aspect", _aspect(2.39)},
      {"flat-any", "Flat 1.85:1 \u2014 any width", "aspect", _aspect(1.85)},
      {"imax-190", "IMAX Digital 1.90:1 \u2014 any width", "aspect", _aspect(1.9)},
      {"imax-143", "IMAX 1.43:1 \u2014 any width", "aspect", _aspect(1.43)},
      {"custom", "Custom \u2014 enter width \u00d7 height", "custom", Json::array()},
  };
  return rows;
}

const std::vector<PlatformPreset>& PLATFORMS() {
  static const std::vector<PlatformPreset> rows = {
      {"youtube", "YouTube", "H.264/HEVC MP4, Rec.709, normalised to about -14 LUFS.",
       _web_video(Json::array({"h264", "hevc"})), target_rule(-14, 1, "warn"), -1},
      {"instagram", "Instagram / Reels / TikTok", "H.264 MP4, Rec.709, social loudness around -14 LUFS.",
       _web_video(Json::array({"h264"})), target_rule(-14, 1.5, "warn"), -1},
      {"streaming", "Streaming / OTT (stereo)", "H.264/HEVC, Rec.709, stereo deliverable near -16 LUFS.",
       _web_video(Json::array({"h264", "hevc"})), target_rule(-16, 1, "warn"), -1},
      {"broadcast", "Broadcast (EBU R128)", "ProRes, PCM audio, EBU R128 at -23 LUFS, -1 dBTP ceiling.",
       _broadcast_video(), target_rule(-23, 1, "fail"), -1},
      {"cinema", "Cinema master (no loudness spec)",
       "ProRes picture master + PCM. Cinema uses calibrated reference level, not LUFS \u2014 so no "
       "integrated-loudness check.",
       _cinema_video(), nullptr, nullptr},
      {"web", "Web (generic)", "H.264 MP4, Rec.709, loose web-safe loudness window.",
       _web_video(Json::array({"h264"})), range_rule(-18, -13, "warn"), -1},
      {"none", "Format only (skip platform checks)", "Validate the picture geometry only.", Json::array(), nullptr,
       nullptr},
  };
  return rows;
}

Json compose_spec(const Json& resolution_id, const Json& platform_id, const Json& width, const Json& height,
                  const Json& loudness_target) {
  const ResolutionPreset* res = _by_id(RESOLUTIONS(), resolution_id);
  if (!res) throw ValueError("Unknown resolution '" + id_text(resolution_id) + "'");
  const PlatformPreset* plat = _by_id(PLATFORMS(), platform_id);
  if (!plat) throw ValueError("Unknown platform '" + id_text(platform_id) + "'");

  Json checks;
  std::string res_label;
  if (res->kind == "custom") {
    const auto w = size_value(width);
    const auto h = size_value(height);
    if (!w || !h) throw ValueError("Custom resolution needs numeric width and height.");
    if (*w <= 0 || *h <= 0) throw ValueError("Custom width and height must be positive.");
    checks = _dims(*w, *h);
    res_label = "Custom " + std::to_string(*w) + "\u00d7" + std::to_string(*h);
  } else {
    checks = res->checks;
    res_label = res->label;
  }
  for (const Json& c : plat->checks) checks.push_back(c);
  if (Json loudness = _loudness_check(plat->loudness, loudness_target); !loudness.is_null())
    checks.push_back(std::move(loudness));
  if (!plat->true_peak_max.is_null())
    checks.push_back(
        _range("loudness.true_peak_dbtp", "True peak", nullptr, plat->true_peak_max, "dBTP", "fail", "warn"));

  std::string description = plat->note;
  if (!loudness_target.is_null())
    description += " (loudness target overridden to " + override_text(loudness_target) + " LUFS)";

  Json spec = Json::object();
  spec["name"] = res_label + " \u00b7 " + plat->label;
  spec["description"] = description;
  spec["checks"] = std::move(checks);
  return spec;
}

Json resolutions_public() {
  Json out = Json::array();
  for (const auto& r : RESOLUTIONS()) out.push_back(Json{{"id", r.id}, {"label", r.label}, {"kind", r.kind}});
  return out;
}

Json platforms_public() {
  Json out = Json::array();
  for (const auto& p : PLATFORMS()) out.push_back(Json{{"id", p.id}, {"label", p.label}, {"note", p.note}});
  return out;
}

}  // namespace corvane
