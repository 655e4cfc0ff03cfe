/*
 * Feeds tables of literal inputs to the text, number and time helpers and compares each result
 * with an exact expected value, so the tables double as the specification of the edge cases.
 * Helpers that belong together are checked against one another: lossy decoding against UTF-8
 * validity, escaping against unescaping, and the timestamp reader against the writer. Parsers and
 * the unescaper signal refusal with an empty optional, which a table row spells {}. The tests
 * share no state and can run in any order.
 */
#include "core/numbers.h"
#include "core/text.h"
#include "core/time.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

// A bad sequence gets one replacement character for the longest prefix that could still have
// become a valid character, and decoding resumes at the next byte. E2 82 is such a prefix, so both
// bytes yield one U+FFFD. ED may not be followed by A0, so in ED A0 80 each byte stands alone and
// yields its own.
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
    // Lossy decoding changes a string exactly when it is not valid UTF-8. The genuine U+FFFD row
    // shows why validity cannot be judged by searching the output for replacement characters.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(TextHelpers, TailAndLastLine) {
  // The count is in code points, not bytes: the two-byte C3 A9 counts as one, so a tail of 2 keeps
  // three bytes.
  EXPECT_EQ(tail_code_points("abc\xC3\xA9", 2), "c\xC3\xA9");
  EXPECT_EQ(tail_code_points("ab", 800), "ab");
  EXPECT_EQ(tail_code_points("", 3), "");
  EXPECT_EQ(last_line("one\ntwo\r\nthree\n"), "three");
  EXPECT_EQ(last_line("single"), "single");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
}

// One edit is an insertion, a deletion, a substitution or a swap of two neighbours, and equal
// strings count as near too. "abc" to "acbd" needs a swap and an insertion, so it is refused; a
// change of case costs a substitution per letter.
TEST(OneEditAway, AddedMissingChangedOrSwappedCharacters) {
  const struct {
    const char* a;
    const char* b;
    bool near;
  } cases[] = {
      {"--qcc", "--qc", true},  {"--qc", "--qcc", true},     {"--jsn", "--json", true},   {"--jsob", "--json", true},
      {"--josn", "--json", true}, {"--qc", "--qc", true},    {"", "x", true},             {"--qccc", "--qc", false},
      {"--nsoj", "--json", false}, {"--cq", "--qc", true},   {"--QC", "--qc", false},     {"abc", "acbd", false},
      {"--no-loudnes", "--no-loudness", true}, {"--no-lodunes", "--no-loudness", false}, {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(within_one_edit(c.a, c.b), c.near) << c.a << " " << c.b;

  const std::vector<std::string> known = {"--json", "--qc", "--no-color"};
  EXPECT_EQ(one_edit_away("--qcc", known), "--qc");
  EXPECT_EQ(one_edit_away("--no-colour", known), "--no-color");
  EXPECT_EQ(one_edit_away("--no-colours", known), std::nullopt);  // two edits
  // within_one_edit accepts equal strings, so one_edit_away has to rule out an exact match itself.
  EXPECT_EQ(one_edit_away("--qc", known), std::nullopt);         // a known one needs no hint
  EXPECT_EQ(one_edit_away("--frobnicate", known), std::nullopt);
}

TEST(TrimUnicode, UnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    // std::string with an explicit length lets a row hold a NUL, at which a plain C string would
    // end.
    std::string in;
    std::string out;
  } cases[] = {
      {"  a b\t\r\n", "a b"},
      {"/media/one.mp4\xC2\xA0", "/media/one.mp4"},     // no-break space
      {"\xE3\x80\x80x\xE2\x80\xAF", "x"},               // ideographic, narrow no-break
      {"\xE2\x80\xA8x\xC2\x85\x1F", "x"},               // line separator, NEL, U+001F
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},               // inside stays
      {"\xE9t\xE9 ", "\xE9t\xE9"},                      // bytes that are not UTF-8 stay
      {" \xC2", "\xC2"},                                // a cut sequence is not space
      {std::string("a\0 ", 3), std::string("a\0", 2)},  // NUL is not space
      {"\xC2\xA0 \xE2\x80\x83", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

// A percent sign is itself escaped, which keeps the mapping reversible: the name "%E9" becomes
// "%25E9", while the single byte E9 becomes "%E9".
TEST(EscapeBytes, RoundTripsAnyBytesAndReadsLikeTheName) {
  const struct {
    std::string bytes;
    std::string escaped;
  } cases[] = {
      {"plain.json", "plain.json"},
      {"caf\xC3\xA9.json", "caf\xC3\xA9.json"},          // UTF-8 stays
      {"caf\xE9.json", "caf%E9.json"},                   // a Latin-1 byte
      {"100%.json", "100%25.json"},
      {"%E9", "%25E9"},                                  // a name that looks escaped
      {"\xC3\xC3\xA9", "%C3\xC3\xA9"},                   // a lead byte, then a whole sequence
      {"\xED\xA0\x80", "%ED%A0%80"},                     // a surrogate, byte by byte
      {"\xF0\x9F\x8E", "%F0%9F%8E"},                     // cut at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is UTF-8; callers refuse it
      {"\xFF/\xFE", "%FF/%FE"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_bytes(c.bytes), c.escaped) << c.bytes;
    EXPECT_TRUE(is_valid_utf8(escape_bytes(c.bytes))) << c.bytes;
    EXPECT_EQ(unescape_bytes(c.escaped), c.bytes) << c.escaped;
  }
  // Every byte value, before and after a whole sequence.
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // The first copy meets a lead byte and the second ends the string, so a value such as C3 is
    // tried both before another sequence and cut off at the end.
    const std::string bytes = "x" + byte + "\xC3\xA9" + byte;
    EXPECT_EQ(unescape_bytes(escape_bytes(bytes)), bytes) << b;
  }
}

// Each escaped name has a single spelling. "%41" and "%C3%A9" are refused because those bytes are
// valid UTF-8 and would have been left as they are, and "%e9" because the hex digits are upper
// case.
TEST(EscapeBytes, OnlyTheFormEscapeWritesUnescapes) {
  for (const char* text : {"50%off", "%", "%4", "%e9", "%41", "%2F", "%C3%A9", "%00", "100%2"})
    EXPECT_EQ(unescape_bytes(text), std::nullopt) << text;
}

// Leading zeros do not switch to octal, and a value beyond the 64-bit range, like the twenty
// nines, is refused rather than clamped.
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

// Unlike the integer parser, an overflowing number is accepted: "1e999" becomes infinity. A point
// needs a digit on at least one side, and an exponent needs digits on both.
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
  // NaN compares unequal even to itself, so it cannot be a table row.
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
  // The date takes ten characters, which puts the separator at index 10.
  EXPECT_EQ(now[10], 'T');
}

TEST(Timestamps, IsoReaderWithOffsetsFractionsAndBadDates) {
  // The LL suffix makes the product 64-bit; it would overflow a 32-bit int.
  const std::int64_t t0 = 1797320496LL * 1'000'000;  // 2026-12-15T07:41:36Z
  // The offset is subtracted to reach UTC: 09:41:36+02:00 and 02:11:36-0530 are both 07:41:36.
  // Digits past the sixth of a fraction are cut, not rounded, so .1234567 gives 123456
  // microseconds. Times before 1970 come out negative.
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
