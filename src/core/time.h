// Timestamps as the program records them: UTC, ISO-8601 extended form with
// microseconds and the offset "+00:00", the fraction left out when it is
// exactly zero ("2026-12-15T07:31:36.123456+00:00", "2026-12-15T07:31:36+00:00").
// Stored timestamps are compared as text, so the width never varies otherwise.
//
// Thread-safety: all functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string format_utc_timestamp(std::chrono::system_clock::time_point when);

std::string utc_timestamp_now();

// The current UTC time in a strftime `format` of at most 63 characters of
// output ("%Y%m%dT%H%M%SZ", an HTTP date).
std::string format_utc_now(const char* format);

// Reads an ISO-8601 date-time as written by this program or by hand: a date
// "YYYY-MM-DD", optionally "T" or a blank and HH[:MM[:SS[.fraction]]], and
// optionally "Z" or an offset ±HH:MM[:SS] or ±HHMM. Without an offset the
// time is local. Gives microseconds since the epoch (a system_clock
// time_point ends in 2262, and stored texts may say anything), or nullopt.
std::optional<std::int64_t> parse_iso_timestamp_us(std::string_view text);

}  // namespace corvane
