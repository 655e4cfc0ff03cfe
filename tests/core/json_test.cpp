/*
 * Pins down, through literal cases, how JSON is written, read and scanned, and how doubles become
 * text and get rounded. Each table is a local array walked by one loop that streams the input or
 * the expected text into the failure message, so a failing row can be told from its neighbours.
 * The parser tests read results back through dump_json, so a change in the writer's format breaks
 * them too. The tests share no state and can run in any order.
 */
#include "core/json.h"
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

namespace corvane {
namespace {

// Plain notation runs from 0.0001 to just below 1e16; outside that the exponent form takes over,
// with a sign and at least two digits, so 1e-5 gives 1e-05. Whole values in plain notation keep
// ".0", which tells 25.0 from the integer 25 when the text is read again.
TEST(FormatFloat, ShortestRoundTripWithExponentOutsideTheUsualRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {25.0, "25.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {29.97, "29.97"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e20, "1e+20"},
      {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {std::nan(""), "NaN"},
  };
  // Comparing text lets the NaN and -0.0 rows count: as doubles, NaN equals nothing and -0.0
  // equals 0.0.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(DumpJson, CompactFormSeparatorsAndKinds) {
  Json v = Json::object();
  v["i"] = 25;
  v["f"] = 25.0;
  // 2^64 - 1 does not fit a signed 64-bit integer; the parser must keep it as an unsigned one,
  // since a double would lose its last digits.
  v["u"] = Json::parse("18446744073709551615");
  v["n"] = nullptr;
  v["b"] = false;
  v["list"] = Json::array({1, 2.5, "x"});
  v["empty_list"] = Json::array();
  v["empty_obj"] = Json::object();
  EXPECT_EQ(dump_json(v),
            R"({"i": 25, "f": 25.0, "u": 18446744073709551615, "n": null, "b": false, "list": [1, 2.5, "x"], )"
            R"("empty_list": [], "empty_obj": {}})");
}

// Two spaces per level, keys in insertion order (zeta before alpha), empty containers closed on
// the same line, and no newline at the end.
TEST(DumpJson, IndentedFormKeepsKeyOrder) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({Json::object({{"k", 1.0}}), Json::array()});
  v["mid"] = Json::object();
  EXPECT_EQ(dump_json(v, JsonStyle::Indented),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    {\n"
            "      \"k\": 1.0\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"mid\": {}\n"
            "}");
}

// Escapes use lower-case hex, and a code point above U+FFFF takes two: U+1F600 less 0x10000 is
// 0xF600, whose upper ten bits give d83d and lower ten de00. DEL (0x7f) and the slash are written
// as they are.
TEST(DumpJson, EscapesEveryNonAsciiCharacterAndControls) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"\xC3\xA9", R"("\u00e9")"},                    // é
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},      // 😀 as a surrogate pair
      {"\xE2\x80\x94", R"("\u2014")"},                // em dash
      {"\xEF\xA0\xA9", R"("\uf829")"},                // private use
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"/", R"("/")"},
      {"bad\xFF" "byte", R"("bad\ufffdbyte")"},      // invalid UTF-8 never throws
      {"\xE2\x82", R"("\ufffd")"},                     // truncated sequence: one replacement
  };
  // Building a Json string does not check its UTF-8, so broken bytes reach the writer, which has
  // to replace them.
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.in)), c.out) << c.out;
}

TEST(ParseJson, KeepsIntegerAndFloatKindsAndRejectsGarbage) {
  const Json doc = parse_json(R"({"a": 25, "b": 25.0, "c": -3, "d": 1e2})");
  // An exponent alone makes a number a float, so 1e2 comes back as 100.0.
  EXPECT_EQ(dump_json(doc), R"({"a": 25, "b": 25.0, "c": -3, "d": 100.0})");
  EXPECT_THROW(parse_json("{} x"), std::runtime_error);
  EXPECT_THROW(parse_json(""), std::runtime_error);
  // Deep nesting is refused before it can overflow the stack of a later copy;
  // brackets inside strings do not count.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_json(deep), std::runtime_error);
  // 512 levels must be accepted. The string inside holds seven more opening brackets, one of them
  // after an escaped quote, so a depth count that took that quote for the string's end would go
  // wrong here.
  const Json ok = parse_json(std::string(512, '[') + "\"[[[{{{\\\"[\"" + std::string(512, ']'));
  // Copying recurses once per level, so a depth the parser accepts must also be one the stack can
  // carry.
  Json copy = ok;
  EXPECT_EQ(copy, ok);
  try {
    parse_json("[1,");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
  }
}

TEST(ParseJson, ANulByteAnywhereIsRefusedWithItsOffset) {
  using namespace std::string_literals;
  const struct {
    // A std::string, because a plain C string would end at the NUL under test. Offsets count bytes
    // from 0: the object in the first rows is 24 bytes long, so the NUL after it sits at 24.
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"name":"x","checks":[]})"s + '\0' + "garbage", "unexpected NUL byte at byte offset 24"},
      {R"({"name":"x","checks":[]})"s + '\0', "unexpected NUL byte at byte offset 24"},
      {"\0{}"s, "unexpected NUL byte at byte offset 0"},
      {"[\"a\0b\"]"s, "unexpected NUL byte at byte offset 3"},  // not inside a string either
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(parse_json(R"(["\u0000"])")[0], std::string(1, '\0'));  // the escaped form is a character like any
}

// The reader builds documents itself (to stay linear in the number of keys);
// it must build exactly what the library's own parser builds, a repeated key
// included: the first place, the last value.
TEST(ParseJson, BuildsWhatTheLibraryBuildsRepeatedKeysIncluded) {
  // k0 to k39 once each, then k0 twice more and k39 once more, so that repeats are met far from
  // their first place in a large object.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  const std::string wide_with_repeats = wide + R"("k0": "again", "k39": [1], "new": null, "k0": {"last": true}})";
  const struct {
    std::string text;
    std::string dumped;  // checked when not empty
  } cases[] = {
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {R"({"a": {"x": 1, "y": 2}, "b": 0, "a": [true]})", R"({"a": [true], "b": 0})"},
      {R"({"o": {"x": 1, "x": {"y": 1, "y": 2}}, "o": {"z": 0, "x": 1, "z": 9}})", R"({"o": {"z": 9, "x": 1}})"},
      {R"([{"a": 1, "a": 2}, [], {}, [[{"b": null}]], "s", -1, 1.5, 18446744073709551615])", ""},
      {R"({"": 1, "\u00e9": 2, "\u00c3\u00a9": 3, "": 4})", R"({"": 4, "\u00e9": 2, "\u00c3\u00a9": 3})"},
      {"\"alone\"", ""},
      {"12", ""},
      {"null", ""},
      {wide_with_repeats, ""},
  };
  for (const auto& c : cases) {
    const Json ours = parse_json(c.text);
    const Json library = Json::parse(c.text);
    // The library's == takes 1 and 1.0 as equal; only the dumped text shows an integer that was
    // built as a float.
    EXPECT_EQ(dump_json(ours), dump_json(library)) << c.text;
    EXPECT_EQ(ours, library) << c.text;
    if (!c.dumped.empty()) {
      EXPECT_EQ(dump_json(ours), c.dumped) << c.text;
    }
  }
  const Json wide_doc = parse_json(wide_with_repeats);
  // Forty numbered keys plus "new"; the three repeats add none. The checks below need a document
  // that is not empty.
  ASSERT_EQ(wide_doc.size(), 41u);
  EXPECT_EQ(wide_doc.begin().key(), "k0");
  EXPECT_EQ(wide_doc["k0"], Json({{"last", true}}));
  EXPECT_EQ(std::prev(wide_doc.end()).key(), "new");

  // Errors read as before: the library's message without its prefix.
  for (const char* bad : {"{\"a\": 1,}", "{\"a\" 1}", "[1, 2", "{\"a\": 1, \"a\": }"}) {
    std::string library_message;
    try {
      [[maybe_unused]] const Json parsed = Json::parse(bad);
    } catch (const Json::exception& e) {
      library_message = e.what();
      // The library's text starts like "[json.exception.parse_error.101] parse error"; what
      // follows the first "] " must match parse_json's message word for word.
      library_message = library_message.substr(library_message.find("] ") + 2);
    }
    try {
      parse_json(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), library_message) << bad;
    }
  }
}

TEST(ScanJsonText, VisitsEveryByteOutsideStringsAndStopsWhenAsked) {
  const struct {
    std::string_view text;
    std::string_view visited;
  } cases[] = {
      {R"({"a\"[": [1]})", "{: [1]}"},  // an escaped quote does not end the string
      {R"(["x\\"] )", "[] "},          // an escaped backslash does not escape the quote
      {R"(a"b"c"d)", "ac"},              // unterminated: runs to the end
      {"\"\\", ""},                    // a backslash as the last byte
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string visited;
    // The callback gets a byte's index and returns how far to move on; 1 visits every byte outside
    // strings. The quotes count as part of the string and are not visited.
    scan_json_text(c.text, [&](size_t i) {
      visited += c.text[i];
      return size_t{1};
    });
    EXPECT_EQ(visited, c.visited) << c.text;
  }
  std::string visited;
  // Index 0 returns 2, which skips b and lands on the quote at 2; the string ends at 4, so 5 and 6
  // come next, and 6 stops the scan before f and g.
  scan_json_text("ab\"c\"defg", [&](size_t i) {
    visited += std::to_string(i);
    return i == 0 ? size_t{2} : i == 6 ? kStopScan : size_t{1};
  });
  EXPECT_EQ(visited, "056");
}

// Integers from -2^63 to 2^64 - 1 are held exactly; the first literal outside that range is
// reported with its byte offset, sign included. Digits inside strings, keys included, do not
// count.
TEST(FirstInexactInteger, IntegersNoSixtyFourBitIntegerHolds) {
  const struct {
    const char* text;
    long offset;  // -1: none
    const char* literal;
  } cases[] = {
      {R"({"value": -9223372036854775808, "max": 18446744073709551615})", -1, ""},
      {R"({"value": -9223372036854775809})", 10, "-9223372036854775809"},
      {R"([1, 18446744073709551616])", 4, "18446744073709551616"},
      {R"([1e400, 123456789012345678901234567890.5, -1E30])", -1, ""},  // floats say they are approximate
      {R"({"99999999999999999999": "99999999999999999999", "a\"99999999999999999999": 1})", -1, ""},
      {R"({"x": [0, -0, 99999999999999999999999]})", 14, "99999999999999999999999"},
  };
  for (const auto& c : cases) {
    const auto found = first_inexact_integer(c.text);
    if (c.offset < 0) {
      EXPECT_EQ(found.has_value(), false) << c.text;
    } else {
      // ASSERT rather than EXPECT, since the lines below dereference the result.
      ASSERT_TRUE(found.has_value()) << c.text;
      EXPECT_EQ(static_cast<long>(found->offset), c.offset) << c.text;
      EXPECT_EQ(found->text, c.literal) << c.text;
    }
  }
}

// Ties are judged on the stored binary value: 0.125 is exact, so 12.5 hundredths go to the even
// 12, and 0.375 goes from 37.5 to 38. 2.675 is stored slightly low and is no tie at all.
TEST(RoundTo, HalvesToEvenOnTheExactDouble) {
  const struct {
    double value;
    int places;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // stored as 2.67499999...
      {29.97002997, 2, 29.97},
      {23.976023976, 2, 23.98},
      {0.125, 2, 0.12},  // exact tie: to even
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.104, 1, -0.1},
      {1.7777777, 3, 1.778},
      {64.0 / 45.0, 4, 1.4222},
      {10.0 / 11.0, 4, 0.9091},
      {-23.004999, 2, -23.0},
      {1e20, 2, 1e20},
  };
  // Exact equality is meant: the result must be the very double that the decimal literal gives.
  for (const auto& c : cases) EXPECT_EQ(round_to(c.value, c.places), c.expected) << c.value;
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
  EXPECT_EQ(round_to(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<double>::infinity());
  // A negative value that rounds to zero keeps its sign. Comparing doubles would miss a lost sign,
  // so the check goes through the text.
  EXPECT_EQ(format_float(round_to(-0.0004, 3)), "-0.0");
}

}  // namespace
}  // namespace corvane
