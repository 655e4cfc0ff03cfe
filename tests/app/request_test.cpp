/*
 * Checks the functions that turn the raw parts of an HTTP request into values: query strings,
 * numeric parameters, JSON bodies, the content length, static file paths and the audio layout
 * field. They are called directly, with no server running, and most tests walk a table of inputs
 * and expected results. Bad input is reported through the result, as a fallback value, an empty
 * object, an empty optional or an error text, so each table mixes accepted and refused forms.
 */
#include "app/request.h"
#include "validation/layout_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <iterator>
#include <optional>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Malformed escapes are kept as typed instead of failing the decode: in "%zz%2" neither part is a
// whole escape, so the text comes back unchanged. The `plus` flag decides whether "+" means a
// space.
TEST(Request, PercentDecoding) {
  const struct {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"a%20b", true, "a b"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%41%4a%4A", true, "AJJ"},
      {"100%", true, "100%"},       // a lone "%" stays
      {"%4", true, "%4"},           // too short
      {"%zz%2", true, "%zz%2"},     // not hex
      {"%C3%A9t%C3%A9", true, "\u00e9t\u00e9"},
      {"%FF", true, "\ufffd"},      // a byte that is no UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), std::string(c.out)) << c.in;
  // Checked outside the table because its `const char*` columns would end at the NUL; the explicit
  // length of 2 keeps both bytes.
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
}

TEST(Request, QueryPairs) {
  const Query q = parse_query("id=7&id=8&empty=&bare&name=a+b%21&=x&&k=v=w&blank=&blank=2");
  EXPECT_EQ(query_text(q, "id"), "7");  // the first value counts
  EXPECT_EQ(query_text(q, "empty"), std::nullopt);
  EXPECT_EQ(query_text(q, "bare"), std::nullopt);
  EXPECT_EQ(query_text(q, "name"), "a b!");
  // "=x" has an empty name and is still stored, under the empty key.
  EXPECT_EQ(query_text(q, ""), "x");
  EXPECT_EQ(query_text(q, "k"), "v=w");  // split at the first "="
  EXPECT_EQ(query_text(q, "blank"), "2");  // an empty value is absent, so the next one counts
  EXPECT_TRUE(parse_query("").empty());
  // Names are decoded as well as values, so "p%61th" is found as "path".
  EXPECT_EQ(query_text(parse_query("p%61th=%2Fx"), "path"), "/x");
}

// The fallbacks 99 and -1.0 match no number in the table, so a fallback cannot be mistaken for a
// parsed value. A fraction is not truncated for an integer: "1.5" gives 99, not 1. Twenty nines
// overflow 64 bits and also give 99, while the double reads them as 1e20.
TEST(Request, NumberParameters) {
  const struct {
    const char* query;
    std::int64_t as_int;
    double as_float;
  } cases[] = {
      {"v=12", 12, 12.0},
      {"v=+3", 3, 3.0},
      {"v=-4", -4, -4.0},
      {"v=%2012%20", 12, 12.0},
      {"v=1.5", 99, 1.5},
      {"v=1e3", 99, 1000.0},
      {"v=abc", 99, -1.0},
      {"v=", 99, -1.0},
      {"", 99, -1.0},
      {"v=0x10", 99, -1.0},
      {"v=99999999999999999999", 99, 1e20},
      {"v=inf", 99, INFINITY},
  };
  for (const auto& c : cases) {
    const Query q = parse_query(c.query);
    EXPECT_EQ(int_param(q, "v", 99), c.as_int) << c.query;
    EXPECT_EQ(float_param(q, "v", -1.0), c.as_float) << c.query;
  }
  // NaN is not equal to itself, so it cannot go through the table's `EXPECT_EQ`.
  EXPECT_TRUE(std::isnan(float_param(parse_query("v=nan"), "v")));
}

TEST(Request, JsonBodyIsAlwaysAnObject) {
  EXPECT_EQ(read_json_body(R"({"path": "x", "qc": true})"), Json::parse(R"({"path": "x", "qc": true})"));
  // The deeply nested inputs are well-formed JSON. The last one is even an object, yet its 101
  // nested arrays are enough to have the whole body read as empty.
  for (const std::string& bad : {std::string(), std::string("[1, 2]"), std::string("\"text\""), std::string("{"),
                                std::string("{\"a\": \"\xff\"}"), std::string("{} {}"),
                                std::string(5000, '[') + std::string(5000, ']'),
                                std::string("{\"a\": [") + std::string(100, '[') + std::string(100, ']') + "]}"})
    EXPECT_EQ(read_json_body(bad), Json::object()) << bad.substr(0, 40);
}

// A body of many distinct keys once cost quadratic time (13 s of CPU for
// 120,000 keys): reading one must stay linear in its size.
TEST(Request, AJsonBodyOfManyKeysIsReadInLinearTime) {
  constexpr int kKeys = 200'000;
  std::string body = "{";
  for (int i = 0; i < kKeys; ++i) body += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  // Repeats a key already written, which closes the object without a trailing comma and leaves the
  // number of distinct keys at `kKeys`.
  body += "\"k7\": \"last\"}";
  // Time on this thread's CPU, so that other work on the machine does not count.
  const auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double started = cpu_seconds();
  const Json value = read_json_body(body);
  const double spent = cpu_seconds() - started;
  // Growing quadratically from 13 s at 120,000 keys, 200,000 would take about 36 s, so one second
  // tells the two growth rates apart with plenty of margin.
  EXPECT_LT(spent, 1.0);
  // Must hold before the iterator steps below, which would run outside a shorter object.
  ASSERT_EQ(value.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(std::next(value.begin(), 7).key(), "k7");  // a repeated key keeps its first place
  EXPECT_EQ(value["k7"], "last");              // and takes its last value
  // Members keep the order they were written in; sorted by text, "k99999" would come last instead.
  EXPECT_EQ(std::prev(value.end()).key(), "k199999");
}

TEST(Request, ContentLength) {
  EXPECT_EQ(parse_content_length("12"), 12u);
  EXPECT_EQ(parse_content_length(" 0 "), 0u);
  for (const char* bad : {"", "-1", "1.5", "abc", "1,1", "0x10", "99999999999999999999999"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;

  // Every number 64 bits hold is read; a longer one is too big, not absent.
  const struct {
    const char* value;
    std::optional<std::uint64_t> length;
    bool too_big;
  } cases[] = {
      {"1000000000000000000", 1'000'000'000'000'000'000u, false},  // 19 digits
      {"18446744073709551615", 18'446'744'073'709'551'615u, false},
      {" 00000000000000000000000012 ", 12u, false},
      {"18446744073709551616", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
      {"1e30", std::nullopt, false},
      {"-99999999999999999999999", std::nullopt, false},
      {"", std::nullopt, false},
  };
  // The two functions are read together: no length with `too_big` false means the text is not a
  // valid length, while no length with `too_big` true means a number past 18446744073709551615.
  // The value decides, not the digit count, so a long run of leading zeros before 12 still gives
  // 12.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
    EXPECT_EQ(content_length_too_big(c.value), c.too_big) << c.value;
  }
}

// Only where the path ends up matters: "/views/../../ui/app.js" steps out of the directory and
// back in, and is accepted. "/../ui2/x.js" ends at /srv/app/ui2/x.js, which a plain text prefix
// check against /srv/app/ui would let through.
TEST(Request, StaticPathsStayInsideTheUiDirectory) {
  const fs::path ui = "/srv/app/ui";
  const struct {
    const char* path;
    std::optional<const char*> file;
  } cases[] = {
      {"/", "/srv/app/ui/index.html"},
      {"/index.html", "/srv/app/ui/index.html"},
      {"//views/./a.js", "/srv/app/ui/views/a.js"},
      {"/views/../app.js", "/srv/app/ui/app.js"},
      {"/a%2Fb.js", "/srv/app/ui/a%2Fb.js"},       // looked up literally
      {"/%2e%2e/server", "/srv/app/ui/%2e%2e/server"},
      {"/../server", std::nullopt},
      {"/../ui2/x.js", std::nullopt},               // a sibling with the same start
      {"/views/../../ui/app.js", "/srv/app/ui/app.js"},
      {"/..", std::nullopt},
      {"//", std::nullopt},                         // the directory itself
      {"/.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = static_file_path(ui, c.path);
    if (c.file) {
      // Stops the test before the next line dereferences an empty optional.
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->string(), *c.file) << c.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.path;
    }
  }
  // A trailing slash on the directory makes no difference to the result.
  EXPECT_EQ(static_file_path("/srv/app/ui/", "/app.js")->string(), "/srv/app/ui/app.js");
  EXPECT_EQ(static_file_path(ui, std::string("/a\0b", 4)), std::nullopt);
}

// The type follows the last extension of the final path component, compared case-sensitively:
// "a.tar.css" is CSS, while "APP.JS" and "dir.js/file" fall back to the generic binary type.
TEST(Request, ContentTypes) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},   {"style.css", "text/css; charset=utf-8"},
      {"app.js", "application/javascript; charset=utf-8"}, {"x.json", "application/json; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},                {"APP.JS", "application/octet-stream"},
      {"README", "application/octet-stream"},       {"dir.js/file", "application/octet-stream"},
      {"a.tar.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(Request, AudioLayoutIsANameOrRecognisedAndAnythingElseIsRefused) {
  const std::string bad_name =
      "'audio_layout' must name a layout such as 5.1+2.0: at most 64 characters of 0-9, a-z, '.', '+', '(' and ')'.";
  // 4 characters plus 60 make exactly the 64 allowed; the case that appends one more "2" is
  // refused.
  const std::string longest = "5.1+" + std::string(60, '2');
  const struct {
    Json body;
    // Holds a bare pointer, in one row into `longest`, so that string has to outlive the table.
    const char* layout;
    std::string error;
  } cases[] = {
      {Json::object(), "", ""},
      {{{"audio_layout", nullptr}}, "", ""},
      {{{"audio_layout", ""}}, "", ""},
      {{{"audio_layout", "auto"}}, "", ""},  // the picker's "Recognise from the tracks"
      {{{"audio_layout", "5.1+2.0"}}, "5.1+2.0", ""},
      {{{"audio_layout", "2.0+5.1"}}, "2.0+5.1", ""},
      {{{"audio_layout", "5.1(side)+stereo"}}, "5.1(side)+stereo", ""},
      // Whether a name means a layout is the validation's to say.
      {{{"audio_layout", "nonsense"}}, "nonsense", ""},
      {{{"audio_layout", longest}}, longest.c_str(), ""},
      {{{"audio_layout", longest + "2"}}, "", bad_name},
      {{{"audio_layout", "5.1 + 2.0"}}, "", bad_name},
      {{{"audio_layout", "Stereo"}}, "", bad_name},
      {{{"audio_layout", "AUTO"}}, "", bad_name},
      {{{"audio_layout", "5.1;rm"}}, "", bad_name},
      {{{"audio_layout", "5.1\n"}}, "", bad_name},
      {{{"audio_layout", "5.1\u00e9"}}, "", bad_name},
      {{{"audio_layout", std::string("5.1\0", 4)}}, "", bad_name},
      {{{"audio_layout", 5.1}}, "", "'audio_layout' must hold text, not a number."},
      {{{"audio_layout", true}}, "", "'audio_layout' must hold text, not a boolean."},
      {{{"audio_layout", Json::array({"5.1", "2.0"})}}, "", "'audio_layout' must hold text, not a list."},
  };
  // An empty layout alone does not mean refusal: absent, null, "" and "auto" give it with no
  // error, and only a non-empty `error` marks a refused value.
  for (const auto& c : cases) {
    const AudioLayoutParam got = audio_layout_param(c.body);
    EXPECT_EQ(got.layout, c.layout) << dump_json(c.body);
    EXPECT_EQ(got.error, c.error) << dump_json(c.body);
  }
}

}  // namespace
}  // namespace corvane
