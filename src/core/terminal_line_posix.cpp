/*
 * Keeps one terminal line current by returning to its start and erasing it before each new text,
 * and builds the clock and progress texts that can be shown there.
 */
#include "core/terminal_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace corvane {

TerminalLine::TerminalLine(std::FILE* stream) : stream_(stream), active_(isatty(fileno(stream)) == 1) {}

TerminalLine::~TerminalLine() {
  if (drawn_) {
    std::fputs("\r\x1b[K", stream_);
    std::fflush(stream_);
  }
}

void TerminalLine::show(std::string_view text) {
  if (!active_) return;
  std::fputs("\r\x1b[K", stream_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  // The text has no newline, so a line-buffered stream would hold it back without this flush.
  std::fflush(stream_);
  drawn_ = true;
}

std::string clock_text(double seconds) {
  // Rounding comes before the split into units, so 59.6 becomes 60 and prints "1:00", not "0:60".
  const long long total = std::llround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  return text;
}

std::string progress_text(std::string_view label, double fraction, double elapsed_s, std::optional<double> eta_s) {
  // Rounded down so that 100% appears only at a full fraction: 0.999 gives 99.
  const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
  std::string text = std::string(label) + " " + std::to_string(percent) + "%  " + clock_text(elapsed_s) + " elapsed";
  if (eta_s) text += "  about " + clock_text(*eta_s) + " left";
  return text;
}

}  // namespace corvane
