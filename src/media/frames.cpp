#include "media/frames.h"

#include "core/numbers.h"
#include "core/process.h"
#include "media/tools.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <vector>

namespace corvane {
namespace {

// Sized by the number itself: a finite double can have 309 integer digits.
std::string fixed_three_decimals(double value) {
  const int length = std::snprintf(nullptr, 0, "%.3f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.3f", value);
  return text;
}

}  // namespace

std::string extract_frame(const std::string& file_path, const Json& t, int width, int timeout) {
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return {};
  double seconds;
  if (t.is_number()) {
    seconds = t.get<double>();
  } else if (t.is_string()) {
    const auto parsed = parse_float_text(t.get_ref<const std::string&>());
    if (!parsed) return {};
    seconds = *parsed;
  } else {
    return {};
  }
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  if (std::isinf(seconds) || special_file_reason(file_path)) return {};
  const std::string at = fixed_three_decimals(seconds);
  const std::string path = resolve_path(file_path);
  // A full frame of an 8192x8192 picture cost about 1 GB, and frame
  // threading multiplies a decoder's frames by the machine's cores (an 8K
  // 10-bit HEVC grab took 2.8 GB on 15 cores). Two threads at each stage keep
  // the cost the same on every machine; the address-space limit, measured at
  // about twice what a 4096-pixel grab of such a picture needs (1.5 GB), ends
  // a grab that would take more.
  constexpr int kLongestSide = 4096;
  constexpr std::size_t kMemoryLimit = std::size_t{3} << 30;
  const std::string box = std::to_string(kLongestSide);
  const std::string scale =
      width > 0 ? "scale=" + std::to_string(width) + ":-2"
                : "scale=w='min(" + box + ",iw)':h='min(" + box + ",ih)':force_original_aspect_ratio=decrease";
  try {
    // Decoder, filters and encoder each get the two threads.
    const std::vector<std::string> args = {
        *ffmpeg,     "-nostats", "-hide_banner",    "-ss", at,    "-threads", "2",        "-i", media_input(path),
        "-frames:v", "1",        "-filter_threads", "2",   "-vf", scale,      "-threads", "2",  "-f",
        "image2",    "-vcodec",  "mjpeg",           "-"};
    const ProcessResult r = run_process(args, std::chrono::seconds(timeout), {}, {}, Capture::Whole, kMemoryLimit);
    return r.exit_status == 0 ? r.out : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane
