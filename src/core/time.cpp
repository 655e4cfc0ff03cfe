/*
 * Converts between instants and ISO-8601 text. Formatting splits an instant into whole seconds and
 * a non-negative microsecond part, then prints the UTC calendar fields. Parsing moves one index
 * through the text with two small lambdas, checks the ranges, and then takes one of two routes:
 * plain calendar arithmetic when an offset was given, or mktime and the local time zone when not.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

namespace corvane {

std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division truncates toward zero, so instants before 1970 leave a negative remainder. One
  // microsecond before the epoch gives 0 and -1, corrected to -1 and 999999, which prints as
  // 23:59:59.999999 on 1969-12-31.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string utc_timestamp_now() { return format_utc_timestamp(std::chrono::system_clock::now()); }

std::string format_utc_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  // strftime returns 0 when the output does not fit, which makes the result an empty string.
  return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

std::optional<std::int64_t> parse_iso_timestamp_us(std::string_view text) {
  size_t i = 0;
  // Reads exactly n digits and moves i only on success.
  const auto digits = [&](size_t n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  const auto take = [&](char c) {
    if (i < text.size() && text[i] == c) return ++i, true;
    return false;
  };

  int year, month, day, hour = 0, minute = 0, second = 0;
  long micros = 0;
  if (!digits(4, year) || !take('-') || !digits(2, month) || !take('-') || !digits(2, day)) return std::nullopt;
  if (!valid_date(year, month, day)) return std::nullopt;

  std::optional<int> offset;  // seconds east of UTC
  if (i < text.size()) {
    if (!(take('T') || take('t') || take(' '))) return std::nullopt;
    if (!digits(2, hour)) return std::nullopt;
    if (take(':')) {
      if (!digits(2, minute)) return std::nullopt;
      if (take(':')) {
        if (!digits(2, second)) return std::nullopt;
        if (take('.') || take(',')) {
          size_t n = 0;
          long scale = 100000;
          for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++n)
            if (n < 6) micros += (text[i] - '0') * scale, scale /= 10;
          if (n == 0) return std::nullopt;
        }
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (take('Z') || take('z')) {
      offset = 0;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      const int sign = text[i++] == '-' ? -1 : 1;
      int oh, om = 0, os = 0;
      if (!digits(2, oh)) return std::nullopt;
      if (take(':')) {
        if (!digits(2, om)) return std::nullopt;
        if (take(':') && !digits(2, os)) return std::nullopt;
      } else if (i < text.size() && !digits(2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59 || os > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    // Leftover characters reject the whole text.
    if (i != text.size()) return std::nullopt;
  }

  std::int64_t epoch_s;
  if (offset) {
    epoch_s = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
              hour * 3600 + minute * 60 + second - *offset;
  } else {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    // mktime reports failure as -1. That instant can fall in 1969 or 1970 by local date, depending
    // on the zone, so both years are let through.
    const std::time_t t = std::mktime(&tm);
    // -1 is also the last second of 1969, a real instant.
    if (t == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
    epoch_s = t;
  }
  // micros counts forward from the whole second, before 1970 as well: -1 second and 999999 give
  // -1, matching format_utc_timestamp.
  return epoch_s * 1'000'000 + micros;
}

}  // namespace corvane
