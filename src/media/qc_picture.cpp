#include "media/qc_internal.h"

#include "core/numbers.h"
#include "core/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

std::string text_of(const Json& record, const char* key) {
  const Json& v = member_or_null(record, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double number_of(const Json& record, const char* key, double fallback) {
  const Json& v = member_or_null(record, key);
  return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
}

int even(double v) { return std::max(2, static_cast<int>(std::lround(v / 2)) * 2); }

bool rgb_format(const std::string& pix_fmt) {
  return pix_fmt.starts_with("gbr") || pix_fmt.starts_with("rgb") || pix_fmt.starts_with("bgr") ||
         pix_fmt.starts_with("argb") || pix_fmt.starts_with("abgr") || pix_fmt.starts_with("0rgb") ||
         pix_fmt.starts_with("x2rgb") || pix_fmt.starts_with("x2bgr");
}

}  // namespace

std::optional<AnalysisPicture> analysis_picture(const Json& properties, const QcOptions& options) {
  if (!options.picture()) return std::nullopt;
  const Json& video = member_or_null(properties, "video");
  if (!video.is_object()) return std::nullopt;
  const double width = number_of(video, "display_width", number_of(video, "width", 0));
  const double height = number_of(video, "display_height", number_of(video, "height", 0));
  if (width < 1 || height < 1) return std::nullopt;
  const double aspect =
      number_of(video, "pixel_aspect_ratio", 1.0) > 0 ? number_of(video, "pixel_aspect_ratio", 1.0) : 1.0;
  AnalysisPicture a;
  PictureFormat& f = a.format;
  // A small copy is enough to judge levels and flashes over areas of the
  // screen, and keeps the analysis to a fraction of the decode. The picture
  // is never scaled up: a tiny one is judged as it is.
  f.height = even(std::min<double>(kAnalysisLines, height));
  f.width = even(f.height * width * aspect / height);
  f.source_width = static_cast<int>(width);
  f.source_height = static_cast<int>(height);
  f.sample_aspect = aspect;
  f.fps = number_of(video, "fps", 25.0) > 0 ? number_of(video, "fps", 25.0) : 25.0;
  const std::string pix_fmt = text_of(video, "pix_fmt");
  const bool rgb = rgb_format(pix_fmt);
  f.sample_bytes = number_of(video, "bit_depth", 8) > 8 ? 2 : 1;
  f.transfer = text_of(video, "color_transfer");
  f.matrix = rgb ? std::string("bt709") : text_of(video, "matrix_coefficients");
  // An RGB picture is turned into limited-range Y'CbCr here, with the
  // matrix it is then read back with, so only its levels can be judged.
  f.full_range = !rgb && (text_of(video, "color_range") == "pc" || pix_fmt.starts_with("yuvj"));
  f.options = options;
  const std::string range = f.full_range ? "full" : "tv";
  a.pix_fmt = f.sample_bytes == 2 ? "yuv444p16le" : "yuv444p";
  a.filter = "scale=w=" + std::to_string(f.width) + ":h=" + std::to_string(f.height) + ":flags=area" +
             (rgb ? ":out_color_matrix=" +
                        std::string(f.transfer == "smpte2084" || f.transfer == "arib-std-b67" ? "bt2020" : "bt709") +
                        ":out_range=tv"
                  : ":in_range=" + range + ":out_range=" + range) +
             ",format=" + a.pix_fmt;
  return a;
}

QcVideoArgs qc_video_args(const QcOptions& options, const QcWindow* window, const AnalysisPicture* picture,
                          const std::string& picture_pipe, bool small) {
  QcVideoArgs out;
  if (!options.interlace && !picture) {
    out.inputs = {"-map", "0:V:0", "-vf", qc_video_chain()};
    return out;
  }
  // The detectors pass every picture on unchanged, so the branches after
  // them see the decode's pictures.
  std::vector<std::string> branches;
  std::string graph = "[0:V:0]" + qc_video_chain();
  if (options.interlace) {
    // Combing shows in the middle of the picture as well as in the whole of
    // it, for a quarter of the cost. The crop starts on a line that keeps
    // the field parity of the chroma too (a multiple of 4), or idet reads
    // the subsampled planes' fields the wrong way round. A segment counts
    // only the pictures of its own span.
    std::string idet;
    if (window && window->own_s) idet += "trim=end=" + format_float(*window->own_s) + ",";
    if (!small) idet += "crop=w=trunc(iw/4)*2:h=trunc(ih/8)*4:x=trunc(iw/8)*2:y=trunc(ih/16)*4,";
    idet += "idet,nullsink";
    branches.push_back(idet);
  }
  if (picture) branches.push_back(picture->filter + "[qpic]");
  graph += ",split=" + std::to_string(branches.size() + 1) + "[qv]";
  for (size_t i = 0; i < branches.size(); ++i) graph += "[qb" + std::to_string(i) + "]";
  for (size_t i = 0; i < branches.size(); ++i) graph += ";[qb" + std::to_string(i) + "]" + branches[i];
  out.inputs = {"-filter_complex", graph, "-map", "[qv]"};
  if (picture) out.outputs = {"-map", "[qpic]", "-fps_mode", "passthrough", "-f", "rawvideo", "-y", picture_pipe};
  return out;
}

namespace {

std::string declared_order(const Json& properties) {
  const std::string order = text_of(member_or_null(properties, "video"), "field_order");
  if (order == "progressive") return "progressive";
  if (order == "tt" || order == "tb") return "tff";
  if (order == "bb" || order == "bt") return "bff";
  return {};
}

}  // namespace

Json interlace_record(std::string_view log, const Json& properties) {
  std::int64_t tff = 0, bff = 0, progressive = 0, undetermined = 0, repeats = 0;
  read_idet_counts(log, tff, bff, progressive, undetermined, repeats);
  return interlace_from_counts(tff, bff, progressive, undetermined, repeats, declared_order(properties));
}

void read_idet_counts(std::string_view log, std::int64_t& tff, std::int64_t& bff, std::int64_t& progressive,
                      std::int64_t& undetermined, std::int64_t& repeats) {
  static const RE2 multi(
      R"(Multi frame detection:\s*TFF:\s*(\d+)\s*BFF:\s*(\d+)\s*Progressive:\s*(\d+)\s*Undetermined:\s*(\d+))");
  static const RE2 repeated(R"(Repeated Fields:\s*Neither:\s*(\d+)\s*Top:\s*(\d+)\s*Bottom:\s*(\d+))");
  re2::StringPiece in(log.data(), log.size());
  std::int64_t a = 0, b = 0, c = 0, d = 0;
  while (RE2::FindAndConsume(&in, multi, &a, &b, &c, &d)) {
    tff += a;
    bff += b;
    progressive += c;
    undetermined += d;
  }
  in = re2::StringPiece(log.data(), log.size());
  while (RE2::FindAndConsume(&in, repeated, &a, &b, &c)) repeats += b + c;
}

Json interlace_from_counts(std::int64_t tff, std::int64_t bff, std::int64_t progressive, std::int64_t undetermined,
                           std::int64_t repeats, const std::string& declared) {
  const std::int64_t total = tff + bff + progressive + undetermined;
  const std::int64_t determined = tff + bff + progressive;
  const std::int64_t interlaced = tff + bff;
  // idet leaves still and flat pictures undetermined; a verdict needs some
  // pictures that show either way.
  std::string detected = "undetermined";
  if (determined >= 5 && determined * 5 >= total) {
    // Interlaced pictures show one field order; pictures that idet calls
    // interlaced in both orders alike are sharp-edged detail it misreads.
    if (interlaced * 2 >= determined)
      detected = std::max(tff, bff) * 4 >= interlaced * 3 ? (tff >= bff ? "tff" : "bff") : "undetermined";
    else if (repeats * 10 >= total && interlaced * 5 >= determined)
      detected = "telecined";  // a field repeated in every cadence, combing in two pictures of five
    else
      detected = "progressive";
  }
  std::string verdict = "ok";
  if (detected == "undetermined")
    verdict = "undetermined";
  else if (declared.empty() || declared == "progressive") {
    // A file that declares no scan is shown progressive by players.
    if (detected == "tff" || detected == "bff") verdict = "interlaced_declared_progressive";
    if (detected == "telecined") verdict = "telecined_declared_progressive";
  } else if ((detected == "tff" || detected == "bff") && detected != declared) {
    verdict = "field_order_mismatch";
  }
  Json r = Json::object();
  r["tff"] = tff;
  r["bff"] = bff;
  r["progressive"] = progressive;
  r["undetermined"] = undetermined;
  r["repeated_fields"] = repeats;
  r["declared"] = declared.empty() ? Json() : Json(declared);
  r["detected"] = detected;
  r["verdict"] = verdict;
  r["consistent"] = verdict == "undetermined" ? Json() : Json(verdict == "ok");
  return r;
}

Json options_record(const QcOptions& o) {
  Json r = Json::object();
  r["levels"] = o.levels;
  r["pse"] = o.pse;
  r["interlace"] = o.interlace;
  r["active_picture"] = o.active_picture;
  r["audio_checks"] = o.audio_checks;
  r["hdr"] = o.hdr;
  r["display_white_nits"] = o.display_white_nits;
  return r;
}

void add_events(Json& metrics, Json more) {
  if (!more.is_array() || more.empty()) return;
  Json& events = metrics["events"];
  if (!events.is_array()) events = Json::array();
  for (Json& e : more) events.push_back(std::move(e));
  // The detectors' events first at equal starts, as they were listed.
  std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
    return member_or_null(a, "start").get<double>() < member_or_null(b, "start").get<double>();
  });
}

PictureReader::PictureReader(const PictureFormat& format) : pipes_(1), checks_(format) {}

PictureReader::~PictureReader() { finish(); }

void PictureReader::start() {
  thread_ = std::thread([this] {
    const size_t size = checks_.frame_bytes();
    pipes_.read_all(finished_, [this, size](size_t, std::string_view bytes) {
      if (size == 0) return;
      // Whole pictures straight from the chunk; only a picture cut by the
      // chunk's end is copied.
      if (!pending_.empty()) {
        const size_t take = std::min(bytes.size(), size - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending_.size() < size) return;
        checks_.add_frame(pending_);
        pending_.clear();
      }
      while (bytes.size() >= size) {
        checks_.add_frame(bytes.substr(0, size));
        bytes.remove_prefix(size);
      }
      pending_.assign(bytes);
    });
  });
}

void PictureReader::finish() {
  finished_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane
