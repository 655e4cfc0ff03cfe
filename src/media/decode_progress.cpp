#include "media/decode_progress.h"

#include "core/numbers.h"

#include <memory>

namespace corvane {
namespace {

// "HH:MM:SS.ff" of a status line; hours may have more digits.
std::optional<double> clock_seconds(std::string_view text) {
  const size_t c1 = text.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto h = parse_int_text(text.substr(0, c1));
  const auto m = parse_int_text(text.substr(c1 + 1, c2 - c1 - 1));
  const auto s = parse_float_text(text.substr(c2 + 1));
  if (!h || !m || !s || *h < 0 || *m < 0 || *s < 0 || text[0] == '-' || text[0] == '+') return std::nullopt;
  return static_cast<double>(*h) * 3600 + static_cast<double>(*m) * 60 + *s;
}

}  // namespace

std::vector<std::string> progress_args() { return {"-progress", "pipe:1"}; }

std::optional<double> progress_position(std::string_view line) {
  constexpr std::string_view report = "out_time_us=";
  if (line.starts_with(report)) {
    const auto us = parse_int_text(line.substr(report.size()));
    if (!us || *us < 0) return std::nullopt;
    return static_cast<double>(*us) / 1e6;
  }
  if (!line.starts_with("frame=") && !line.starts_with("size=")) return std::nullopt;
  const size_t at = line.find(" time=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + 6);
  value = value.substr(0, value.find(' '));
  return clock_seconds(value);
}

LineCallback progress_lines(DecodeProgress on_progress) {
  if (!on_progress) return {};
  auto last = std::make_shared<double>(-1.0);
  return [on_progress = std::move(on_progress), last](Stream, std::string_view line) {
    const auto position = progress_position(line);
    if (!position || *position <= *last) return;
    *last = *position;
    on_progress(*position);
  };
}

}  // namespace corvane
