/*
 * Turns single lines of FFmpeg output into numbers. progress_position() takes either a report line
 * or a status line, and leans on clock_seconds() for the latter's clock; progress_frames() reads
 * the frame count alone. No state is kept between calls, and unusable text gives nullopt.
 */
#include "media/decode_progress.h"

#include "core/numbers.h"

#include <algorithm>

namespace corvane {

// Cuts the text at the first character no clock contains, then splits at two colons: "00:01:02.50,
// start" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5. "N/A" is cut to nothing and fails for want of
// colons.
std::optional<double> clock_seconds(std::string_view text) {
  const size_t end = text.find_first_not_of("-0123456789:.");
  text = text.substr(0, end);
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const size_t c1 = text.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto h = parse_int_text(text.substr(0, c1));
  const auto m = parse_int_text(text.substr(c1 + 1, c2 - c1 - 1));
  const auto sec = parse_float_text(text.substr(c2 + 1));
  if (!h || !m || !sec || text.substr(0, c1).empty() || text.substr(c1 + 1, c2 - c1 - 1).empty()) return std::nullopt;
  const double total = static_cast<double>(*h) * 3600 + static_cast<double>(*m) * 60 + *sec;
  return negative ? -total : total;
}

std::vector<std::string> progress_args() { return {"-progress", "pipe:1"}; }

std::optional<double> progress_position(std::string_view line) {
  constexpr std::string_view report = "out_time_us=";
  if (line.starts_with(report)) {
    const auto us = parse_int_text(line.substr(report.size()));
    if (!us || *us < 0) return std::nullopt;
    // Microseconds to seconds: 12500000 gives 12.5.
    return static_cast<double>(*us) / 1e6;
  }
  if (!line.starts_with("frame=") && !line.starts_with("size=")) return std::nullopt;
  const size_t at = line.find(" time=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + 6);
  value = value.substr(0, value.find(' '));
  const auto seconds = clock_seconds(value);
  if (!seconds || *seconds < 0) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> progress_frames(std::string_view line) {
  if (!line.starts_with("frame=")) return std::nullopt;
  line.remove_prefix(6);
  // The count is padded with spaces. The min covers a line with nothing after them, where the
  // search returns npos.
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  return parse_int_text(line.substr(0, line.find(' ')));
}

}  // namespace corvane
