#include "core/numbers.h"
#include "core/text.h"
#include "core/time.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                 // truncated at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                              // one replacement for the maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a surrogate is not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                            // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(TextHelpers, TailAndLastLine) {
  EXPECT_EQ(tail_code_points("abc\xC3\xA9", 2), "c\xC3\xA9");
  EXPECT_EQ(tail_code_points("ab", 800), "ab");
  EXPECT_EQ(tail_code_points("", 3), "");
  EXPECT_EQ(last_line("one\ntwo\r\nthree\n"), "three");
  EXPECT_EQ(last_line("single"), "single");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
}

TEST(ParseIntText, SignDigitsAndSurroundingSpaceOnly) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"48000", 48000}, {" 12 ", 12}, {"+7", 7},   {"-3", -3},         {"007", 7},
      {"1.0", {}},      {"1e3", {}},  {"", {}},    {"+", {}},          {"-", {}},
      {"+-5", {}},      {"- 5", {}},  {"0x10", {}}, {"12a", {}},        {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int_text(c.text), c.value) << c.text;
}

TEST(ParseFloatText, DecimalExponentAndNamedForms) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"-23.00", -23.0}, {" 1.5 ", 1.5}, {".5", 0.5},    {"5.", 5.0},   {"2e3", 2000.0}, {"+1E-2", 0.01},
      {"1e999", HUGE_VAL}, {"", {}},     {".", {}},      {"e5", {}},    {"1e", {}},      {"0x1p3", {}},
      {"1_000", {}},     {"1.2.3", {}},  {"abc", {}},    {"--1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float_text(c.text), c.value) << c.text;
  EXPECT_EQ(parse_float_text("-inf"), -HUGE_VAL);
  EXPECT_EQ(parse_float_text("Infinity"), HUGE_VAL);
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
}

TEST(Timestamps, UtcWithMicrosecondsAndFractionDroppedWhenZero) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(format_utc_timestamp(epoch + seconds(1797320496)), "2026-12-15T07:41:36+00:00");
  EXPECT_EQ(format_utc_timestamp(epoch + seconds(1797320496) + microseconds(120)),
            "2026-12-15T07:41:36.000120+00:00");
  const std::string now = utc_timestamp_now();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
}

TEST(Timestamps, IsoReaderWithOffsetsFractionsAndBadDates) {
  const std::int64_t t0 = 1797320496LL * 1'000'000;  // 2026-12-15T07:41:36Z
  const struct {
    const char* text;
    std::optional<std::int64_t> us;
  } cases[] = {
      {"2026-12-15T07:41:36+00:00", t0},
      {"2026-12-15T07:41:36.000120+00:00", t0 + 120},
      {"2026-12-15T07:41:36.1234567Z", t0 + 123456},
      {"2026-12-15 09:41:36+02:00", t0},
      {"2026-12-15T02:11:36-0530", t0},
      {"2026-12-15T07:41:36+00:00:00", t0},
      {"1969-12-31T23:59:59Z", -1'000'000},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000},
      {"2026-02-29T00:00:00Z", {}},
      {"2026-13-01", {}},
      {"2026-12-15T24:00:00Z", {}},
      {"2026-12-15T07:41:36.Z", {}},
      {"2026-12-15T07:41:36+00:00 trailing", {}},
      {"15/12/2026", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_timestamp_us(c.text), c.us) << c.text;
  // Without an offset the time is local; round trip through our own writer.
  EXPECT_EQ(parse_iso_timestamp_us(format_utc_timestamp(std::chrono::system_clock::time_point{} +
                                                        std::chrono::microseconds(t0 + 7))),
            t0 + 7);
}

}  // namespace
}  // namespace corvane
