// One status line that redraws itself on a terminal, for the long commands'
// progress ("QC  42%  0:17 elapsed  about 0:23 left").
//
// The line is drawn only when the stream is a terminal; elsewhere every call
// does nothing, so a command's output and its logs stay as they were. The
// destructor erases the line.
//
// Thread-safety: one TerminalLine per stream, used from one thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class TerminalLine {
 public:
  explicit TerminalLine(std::FILE* stream);
  ~TerminalLine();
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  bool active() const { return active_; }
  void show(std::string_view text);

 private:
  std::FILE* stream_;
  bool active_;
  bool drawn_ = false;
};

// Seconds as M:SS, or H:MM:SS from an hour up; negative as 0:00.
std::string clock_text(double seconds);

// "{label} {percent}%  {elapsed} elapsed  about {left} left", the last part
// left out while the time left is unknown. Times as M:SS, or H:MM:SS from an
// hour up.
std::string progress_text(std::string_view label, double fraction, double elapsed_s, std::optional<double> eta_s);

}  // namespace corvane
