// How far an FFmpeg decode has got, as it runs.
//
// FFmpeg tells its position two ways: the report that progress_args()
// requests on standard output ("out_time_us=12500000" among other keys), and
// the status line it redraws on standard error unless told -nostats
// ("frame=  300 fps=... time=00:00:12.50 bitrate=..."). progress_position()
// reads either; DecodeWatch passes each forward position on to the caller's
// DecodeProgress as the decode runs.
//
// Thread-safety: pure functions.
#pragma once


#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using DecodeProgress = std::function<void(double decoded_s)>;

// Seconds from FFmpeg's "HH:MM:SS.cc" (durations, status positions; a
// leading "-" is kept, what follows the clock is ignored); nullopt for "N/A"
// and anything else.
std::optional<double> clock_seconds(std::string_view text);

// {"-progress", "pipe:1"}: position reports on standard output, for a run
// whose standard error stays quiet (-nostats).
std::vector<std::string> progress_args();

// The position a report line or a status line gives, in seconds; nullopt for
// any other line and for "N/A", negative or unreadable positions.
std::optional<double> progress_position(std::string_view line);

// The picture frames a status line counts ("frame=  300 ..."); nullopt for
// any other line.
std::optional<std::int64_t> progress_frames(std::string_view line);

}  // namespace corvane
