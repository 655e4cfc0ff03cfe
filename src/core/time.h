// Timestamps as the program records them: UTC, ISO-8601 extended form with
// microseconds and the offset "+00:00", the fraction left out when it is
// exactly zero ("2026-12-15T07:31:36.123456+00:00", "2026-12-15T07:31:36+00:00").
// Stored timestamps are compared as text, so the width never varies otherwise.
//
// Thread-safety: all functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

namespace corvane {

std::string format_utc_timestamp(std::chrono::system_clock::time_point when);

std::string utc_timestamp_now();

}  // namespace corvane
