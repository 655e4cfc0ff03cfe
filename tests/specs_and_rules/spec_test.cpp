/*
 * Pins how spec documents are accepted or refused, comparing refusals against the text of the
 * SpecReadError. In-memory bytes go through parse_spec_text, already parsed values through
 * is_usable_spec, and files on disk through read_spec_file. Two helpers named refusal turn the
 * thrown error into a string, so a table row or a single assertion can state its outcome as text.
 * The file-based tests share a scratch directory that the fixture creates before each test and
 * deletes after it.
 */
#include "specs_and_rules/spec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Returns the error text, or "accepted" when nothing is thrown. An exception of another type is
// not caught here, so it fails the calling test instead of passing for a refusal.
std::string refusal(std::string_view bytes) {
  try {
    parse_spec_text(bytes);
  } catch (const SpecReadError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(SpecText, RefusesEveryUnusableDocumentWithItsReason) {
  // The top level here is a list, yet the expected message is about nesting, so the depth limit
  // has to be applied before the top-level type is judged.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer object and the checks list already make two levels, so 70 more reach 72. A brace
  // directly inside a brace is also a syntax error; expecting the nesting message pins that depth
  // is counted before the parser reports syntax.
  const std::string deep_in_checks = R"({"checks": [)" + std::string(70, '{') + std::string(70, '}') + "]}";
  // Several rows would fail more than one check, so the expected message also fixes the order of
  // the checks. A blank document is a JSON syntax error, for example, but kMaxSpecBytes + 1 spaces
  // must be reported as too large.
  struct {
    // A std::string carries its length, which lets the row with an embedded NUL keep the bytes
    // after it. That row appends '\0' as a char because a plain literal would be cut at the NUL.
    // The 24 bytes before it make the reported offset 24.
    std::string bytes;
    const char* message;
  } const cases[] = {
      {"", "the file is empty"},
      {"  \n", "not valid JSON: parse error at line 2, column 1: syntax error while parsing value - unexpected end "
               "of input"},
      {"{\"name\": \"caf\xe9\"}", "not UTF-8 text: invalid byte 0xE9 at offset 13"},
      {"{\"name\": \"\xed\xa0\x80\"}", "not UTF-8 text: invalid byte 0xED at offset 10"},  // a surrogate
      {"{\"name\": \"\xc0\xaf\"}", "not UTF-8 text: invalid byte 0xC0 at offset 10"},       // overlong
      {"{\"name\": \"x\xe2\x82\"}", "not UTF-8 text: invalid byte 0xE2 at offset 11"},     // cut short
      {"{'name': 1}", "not valid JSON: parse error at line 1, column 2: syntax error while parsing object key"},
      {"{\"checks\": []} x", "not valid JSON: parse error at line 1, column 16: syntax error while parsing value"},
      {"{\"checks\": []}{}", "not valid JSON: parse error at line 1, column 15: syntax error while parsing value"},
      {"[{\"checks\": []}]", "not a spec document: the top level is a list, not an object"},
      {"\"spec\"", "not a spec document: the top level is text, not an object"},
      {"null", "not a spec document: the top level is null, not an object"},
      {"{\"checks\": {}}", "not a spec document: \"checks\" is an object, not a list"},
      {"{\"checks\": null}", "not a spec document: \"checks\" is null, not a list"},
      {"{\"name\": 7}", "not a spec document: \"name\" is a number, not text"},
      {"{\"name\": null}", "not a spec document: \"name\" is null, not text"},
      {R"({"audio_layout": 51})", "not a spec document: \"audio_layout\" is a number, not text such as \"5.1+2.0\""},
      {R"({"audio_layout": "5.1+2"})",
       "The audio layout 5.1+2 is not one this system knows: \"2\" is not 1.0, 2.0, 5.1 or 7.1 (groups are joined by "
       "+, as in 5.1+2.0)"},
      {R"({"audio_layout": ""})", "The audio layout is empty; name groups such as 5.1+2.0"},
      {R"({"qc_options": true})",
       "not a spec document: \"qc_options\" is a boolean, not an object such as {\"hdr\": true}"},
      {R"({"qc_options": null})",
       "not a spec document: \"qc_options\" is null, not an object such as {\"hdr\": true}"},
      {R"({"qc_options": {"hdr": "yes"}})", "not a spec document: \"qc_options.hdr\" is text, not true or false"},
      {R"({"qc_options": {"hdr": 1}})", "not a spec document: \"qc_options.hdr\" is a number, not true or false"},
      {R"({"qc_options": {"display_white_nits": "200"}})",
       "not a spec document: \"qc_options.display_white_nits\" is text, not a number of cd/m\u00b2"},
      {R"({"qc_options": {"display_white_nits": false}})",
       "not a spec document: \"qc_options.display_white_nits\" is a boolean, not a number of cd/m\u00b2"},
      {R"({"qc_options": {"display_white_nits": 0}})",
       "not a spec document: \"qc_options.display_white_nits\" is 0, not a display white above 0 and at most "
       "10000 cd/m\u00b2"},
      {R"({"qc_options": {"hdr": true, "display_white_nits": -80.5}})",
       "not a spec document: \"qc_options.display_white_nits\" is -80.5, not a display white above 0 and at most "
       "10000 cd/m\u00b2"},
      {R"({"qc_options": {"display_white_nits": 1e5}})",
       "not a spec document: \"qc_options.display_white_nits\" is 100000.0, not a display white above 0 and at "
       "most 10000 cd/m\u00b2"},
      {deep, "lists and objects are nested more than 64 levels deep"},
      {deep_in_checks, "lists and objects are nested more than 64 levels deep"},
      {std::string(kMaxSpecBytes + 1, ' '), "the file is larger than 16 MiB, far more than any spec document needs"},
      {std::string(R"({"name":"x","checks":[]})") + '\0' + "garbage",
       "not valid JSON: unexpected NUL byte at byte offset 24"},
      {R"({"checks": [{"field": "size_bytes", "rule": "min", "value": -9223372036854775809}]})",
       "the integer -9223372036854775809 at byte offset 60 is outside the 64-bit range"},
      {R"({"checks": [{"rule": "max", "value": 18446744073709551616}]})",
       "the integer 18446744073709551616 at byte offset 37 is outside the 64-bit range"},
  };
  // The JSON library's own description follows its position; only that much
  // of its wording is pinned.
  for (const auto& c : cases) {
    // Inputs reach the parser as raw bytes, so the offsets in the messages count bytes, not
    // characters: in the first UTF-8 row, ten bytes up to the opening quote plus "caf" put 0xE9 at
    // offset 13.
    const std::string got = refusal(c.bytes);
    // If the actual message is shorter than the expected one, substr returns all of it and the
    // comparison still fails.
    if (got.starts_with("not valid JSON"))
      EXPECT_EQ(got.substr(0, std::string_view(c.message).size()), c.message) << got;
    else
      EXPECT_EQ(got, c.message) << c.bytes.substr(0, 40);
  }
}

TEST(SpecText, KeepsKeyOrderAndNumberKinds) {
  // Brackets inside strings do not count towards the nesting limit.
  const std::string brackets(200, '[');
  // The three leading bytes are a UTF-8 byte order mark, which must be skipped rather than
  // refused. The 200 brackets are well over the limit of 64, so counting them inside the string
  // would refuse the document.
  const Json doc = parse_spec_text("\xef\xbb\xbf{\"z\": 1, \"a\": 25.0, \"m\": -3, \"e\": 1e2, \"s\": \"" + brackets +
                                   "\", \"checks\": []}");
  std::string keys;
  for (const auto& [k, v] : doc.items()) keys += k;
  // Keys joined in document order; a container that sorts them would give "achecksemsz".
  EXPECT_EQ(keys, "zameschecks");
  EXPECT_FALSE(doc["z"].is_number_float());
  // A number's kind follows its spelling, not its value: 25.0 and 1e2 are whole but stay floating
  // point because of the fraction and the exponent.
  EXPECT_TRUE(doc["a"].is_number_float());
  EXPECT_FALSE(doc["m"].is_number_float());
  EXPECT_TRUE(doc["e"].is_number_float());
  // A null description and an unknown key pass, whereas a null name is refused in the table above.
  EXPECT_EQ(refusal(R"({"description": null, "unknown": {"x": [1]}})"), "accepted");
  // Every 64-bit integer is kept exactly, whichever its sign.
  const Json ends = parse_spec_text(R"({"min": -9223372036854775808, "max": 18446744073709551615})");
  // The two ends need different storage, signed for the minimum and unsigned for the maximum.
  // Going through a double would turn the maximum into 18446744073709551616.
  EXPECT_EQ(dump_json(ends), R"({"min": -9223372036854775808, "max": 18446744073709551615})");
  // Exactly at the limit: the object, the checks list and 62 inner lists make 64 levels.
  EXPECT_EQ(refusal(std::string(R"({"checks": [)") + std::string(62, '[') + std::string(62, ']') + "]}"), "accepted");
}

TEST(SpecText, UsableDocumentTest) {
  // No key is mandatory, so an empty object is usable.
  EXPECT_TRUE(is_usable_spec(Json::object()));
  // The entries of checks are not examined here; a bare number in the list passes.
  EXPECT_TRUE(is_usable_spec(Json::parse(R"({"name": "n", "checks": [1], "x": null})")));
  EXPECT_FALSE(is_usable_spec(Json::array()));
  EXPECT_FALSE(is_usable_spec(Json::parse(R"({"checks": "x"})")));
  EXPECT_FALSE(is_usable_spec(Json::parse(R"({"name": ["n"]})")));
  EXPECT_TRUE(is_usable_spec(Json::parse(R"({"audio_layout": "2.0+5.1"})")));
  EXPECT_FALSE(is_usable_spec(Json::parse(R"({"audio_layout": "5.1+two"})")));
  // What a target asks of the QC pass: both keys optional, each limit inclusive
  // where it is one; the key itself may come after the checks.
  for (const char* good : {R"({"checks": [], "qc_options": {}})", R"({"qc_options": {"hdr": false}})",
                           R"({"qc_options": {"hdr": true, "display_white_nits": 203}})",
                           R"({"qc_options": {"display_white_nits": 10000}})",
                           R"({"qc_options": {"display_white_nits": 0.5, "other": 1}})"}) {
    // Each document goes through both entry points, so the test on a parsed value and the text
    // parser must agree.
    EXPECT_TRUE(is_usable_spec(Json::parse(good))) << good;
    EXPECT_EQ(refusal(good), "accepted") << good;
  }
  // Just past the inclusive upper limit of 10000 accepted above. The lower limit is exclusive: 0.5
  // passes and 0 is refused.
  EXPECT_FALSE(is_usable_spec(Json::parse(R"({"qc_options": {"display_white_nits": 10000.5}})")));
  EXPECT_FALSE(is_usable_spec(Json::parse(R"({"qc_options": [true]})")));
}

// Gives each test an empty place for real files, since read_spec_file takes a path.
class SpecFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from deleting each other's
    // files.
    dir_ = fs::temp_directory_path() / ("corvane_spec_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader. Binary mode keeps the bytes exactly as given.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // Hides the namespace-level function of the same name inside the fixture's tests, so a call
  // there reads a file instead of parsing text.
  std::string refusal(const fs::path& path) {
    try {
      read_spec_file(path);
    } catch (const SpecReadError& e) {
      return e.what();
    }
    return "accepted";
  }
  fs::path dir_;
};

TEST_F(SpecFile, ReadsAndRefuses) {
  EXPECT_EQ(read_spec_file(write("ok.json", R"({"name": "Web", "checks": []})"))["name"], "Web");
  EXPECT_EQ(refusal(dir_ / "absent.json"), "cannot open the file: No such file or directory");
  // On Linux a directory can be opened for reading and fails at the first read, hence "cannot
  // read" here but "cannot open" for the absent file.
  EXPECT_EQ(refusal(dir_), "cannot read the file: Is a directory");
  EXPECT_EQ(refusal(write("empty.json", "")), "the file is empty");
}

TEST_F(SpecFile, RefusesAHugeValidDocumentWithoutReadingItAll) {
  std::string big = R"({"name": "big", "description": ")";
  // About 50 million bytes against a limit of 16,777,216. The document is otherwise valid, so size
  // is the one reason left to refuse it.
  big.append(50 * 1000 * 1000, 'x');
  big += R"(", "checks": []})";
  EXPECT_EQ(refusal(write("big.json", big)), "the file is larger than 16 MiB, far more than any spec document needs");
}

}  // namespace
}  // namespace corvane
