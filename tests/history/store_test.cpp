/*
 * Checks that validation results written to a history database read back intact, group into
 * projects, and can be renamed and deleted. The Store tests share a fixture that gives each test a
 * temporary directory and a database path where no file exists yet. A test typically builds a
 * result with the fixture helpers, stores it with record_run, then inspects it through get_run,
 * list_runs or list_projects. The id returned by record_run links these steps, and 0 means nothing
 * was stored. The last test opens no history and checks how environment variables decide where the
 * database goes.
 */
#include "history/history.h"

#include "history_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <regex>

namespace corvane {
namespace {

using testing::check;
using testing::report;
using testing::TempDir;
using testing::validation;
namespace fs = std::filesystem;

// Across both reports there are two PASS, one WARN and one INFO, so a run built from them has
// n_pass 2, n_warn 1, n_fail 0 and verdict WARN. INFO is counted nowhere.
Json passing_reports() {
  return Json::array({report("YouTube 1080p", "youtube_1080p", {check("Width", "video.width", "PASS")}),
                      report("Broadcast HD", nullptr,
                             {check("Loudness", "loudness.integrated_lufs", "WARN"),
                              check("Frame rate", "video.fps", "PASS"), check("Peak", "loudness.true_peak_dbtp", "INFO")})});
}

class Store : public ::testing::Test {
 protected:
  // Must stay declared before db, whose initialiser reads it: members are initialised in
  // declaration order.
  TempDir dir;
  fs::path db = dir / "history.db";
};

TEST_F(Store, RecordsAWholeRunAndReadsItBack) {
  // The temporary stream below closes at the end of its statement, so all 12 bytes are on disk
  // before record_run measures the file.
  const fs::path media = dir / "PATTERNS_v3.mov";
  std::ofstream(media) << "twelve bytes";
  Json result = validation("PATTERNS_v3.mov", passing_reports(), media.string());
  // Floats that are integral, and an integer, must come back as they went in.
  result["properties"]["qc"] = {{"longest_black_s", 0.0}, {"black_events", 2}, {"peak_dbfs", -0.1}};

  const std::int64_t id = record_run(result, db);
  ASSERT_EQ(id, 1);
  const Json run = get_run(id, db);
  ASSERT_TRUE(run.is_object());

  // The keys are compared as a sequence, so this pins their order as well as their names.
  std::vector<std::string> keys;
  for (auto it = run.begin(); it != run.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "project_key", "file_name", "file_path", "file_size",
                                            "file_sig", "verdict", "n_pass", "n_fail", "n_warn", "specs",
                                            "properties", "reports", "file_path_raw", "request"}));
  EXPECT_EQ(run["id"], 1);
  // The fraction is either absent or exactly six digits, and the offset is always written as
  // +00:00.
  EXPECT_TRUE(std::regex_match(run["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_EQ(run["project_key"], "patterns");
  EXPECT_EQ(run["file_name"], "PATTERNS_v3.mov");
  EXPECT_EQ(run["file_path"], media.string());
  EXPECT_EQ(run["file_size"], 12);
  struct stat st {};
  ASSERT_EQ(::stat(media.c_str(), &st), 0);
  // The signature is the size, a dash and the modification time in whole seconds, here "12-"
  // followed by st_mtim.tv_sec.
  EXPECT_EQ(run["file_sig"], "12-" + std::to_string(st.st_mtim.tv_sec));
  EXPECT_EQ(run["verdict"], "WARN");
  EXPECT_EQ(run["n_pass"], 2);
  EXPECT_EQ(run["n_fail"], 0);
  EXPECT_EQ(run["n_warn"], 1);
  EXPECT_EQ(run["specs"], Json::array({"YouTube 1080p", "Broadcast HD"}));
  // Comparing the dumped text is stricter than comparing values: 0.0 and 0 differ as text, and so
  // does a changed key order.
  EXPECT_EQ(dump_json(run["properties"]), dump_json(result["properties"]));
  EXPECT_EQ(dump_json(run["reports"]), dump_json(result["reports"]));
  EXPECT_TRUE(run["properties"]["video"]["fps"].is_number_float());
  EXPECT_TRUE(run["properties"]["qc"]["longest_black_s"].is_number_float());
  EXPECT_FALSE(run["properties"]["qc"]["black_events"].is_number_float());
}

TEST_F(Store, NonFiniteMeasurementsReadBackAsNull) {
  Json result = validation("Odd_v1.mov", passing_reports());
  // JSON has no spelling for NaN or infinity, so these two numbers have to become null on the way
  // in or out.
  result["properties"]["duration_s"] = std::numeric_limits<double>::quiet_NaN();
  result["properties"]["loudness"]["true_peak_dbtp"] = -std::numeric_limits<double>::infinity();
  // The same words inside a string are ordinary text. A textual replacement of NaN or Infinity in
  // the serialised JSON would damage this value.
  result["properties"]["container"] = "NaN Infinity \"quoted\"";
  const std::int64_t id = record_run(result, db);
  ASSERT_GT(id, 0);
  const Json run = get_run(id, db);
  EXPECT_TRUE(run["properties"]["duration_s"].is_null());
  EXPECT_TRUE(run["properties"]["loudness"]["true_peak_dbtp"].is_null());
  EXPECT_EQ(run["properties"]["container"], "NaN Infinity \"quoted\"");
  EXPECT_EQ(run["properties"]["loudness"]["integrated_lufs"], -23.0);
}

TEST_F(Store, StoredNamesAndPaths) {
  // The name comes from path and the stored path from resolved_path, so the first case keeps
  // U+F000 in file_path but not in file_name. An empty path falls back to resolved_path for the
  // name, and a path without a last component gives "file". A report without spec_name is listed
  // as "Spec", while an explicit null stays null.
  const struct {
    Json result;
    const char* file_name;
    const char* file_path;
    Json specs;
  } cases[] = {
      {{{"path", "/media/Clip_v2.mov"}, {"resolved_path", "/media/Clip_v2\xEF\x80\x80.mov"}, {"reports", {{{"overall", "PASS"}}}}},
       "Clip_v2.mov", "/media/Clip_v2\xEF\x80\x80.mov", Json::array({"Spec"})},
      {{{"path", ""}, {"resolved_path", "/media/Reel.mxf"}, {"reports", {{{"spec_name", "A"}}}}},
       "Reel.mxf", "/media/Reel.mxf", Json::array({"A"})},
      {{{"path", "/media/"}, {"reports", {{{"spec_name", nullptr}}}}}, "file", "/media/", Json::array({nullptr})},
      {{{"reports", {{{"spec_name", "B"}}}}}, "file", "", Json::array({"B"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.result));
    const std::int64_t id = record_run(c.result, db);
    ASSERT_GT(id, 0);
    const Json run = get_run(id, db);
    EXPECT_EQ(run["file_name"], c.file_name);
    EXPECT_EQ(run["file_path"], c.file_path);
    EXPECT_EQ(run["specs"], c.specs);
    // None of the cases has a properties key, and the stored value is then an empty object rather
    // than null.
    EXPECT_EQ(run["properties"], Json::object());
  }
}

TEST_F(Store, MissingMediaIsRecordedWithoutSizeOrSignature) {
  // The run is still recorded when the media cannot be measured. Its size is null, not 0, which
  // would look like an empty file.
  const std::int64_t id = record_run(validation((dir / "gone.mov").string(), passing_reports()), db);
  ASSERT_GT(id, 0);
  const Json run = get_run(id, db);
  EXPECT_TRUE(run["file_size"].is_null());
  EXPECT_TRUE(run["file_sig"].is_null());
  EXPECT_TRUE(list_runs("gone", db)[0]["file_size"].is_null());
}

TEST_F(Store, ResultsWithoutReportsAreNotRecordedAndCreateNoFile) {
  for (const char* text : {R"({"path": "a.mov"})", R"({"path": "a.mov", "reports": null})",
                           R"({"path": "a.mov", "reports": []})", "null"}) {
    // The inputs cover a missing key, a null, an empty list and a result that is not an object at
    // all.
    SCOPED_TRACE(text);
    EXPECT_EQ(record_run(parse_json(text), db), 0);
  }
  // Reading an empty history does not create it either.
  EXPECT_EQ(list_projects(db), Json::array());
  // On a history that does not exist the list functions give an empty array and the single-run
  // lookups give null. The file check comes last so that it covers all of these calls.
  EXPECT_EQ(list_runs("a", db), Json::array());
  EXPECT_TRUE(get_run(1, db).is_null());
  EXPECT_TRUE(diff_runs(1, 1, db).is_null());
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(Store, ProjectsGroupRunsAndListLatestFirst) {
  const std::int64_t first = record_run(validation("PATTERNS_v3.mov", passing_reports()), db);
  // The date at the end of the name is dropped along with the extension, so this run belongs to
  // project "ad_cut".
  const std::int64_t other = record_run(
      validation("Ad_Cut_2026-08-21.mov", Json::array({report("S", "s", {check("W", "w", "FAIL")})})), db);
  const std::int64_t second = record_run(
      validation("PATTERNS_final.mov", Json::array({report("S", "s", {check("W", "w", "PASS")})})), db);
  // Testing the ids for truth is enough, since a run that was not recorded has id 0.
  ASSERT_TRUE(first && other && second);

  const Json projects = list_projects(db);
  // "patterns" comes first because its second run was recorded after the "ad_cut" run, although
  // its first run is the oldest of the three.
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0]["key"], "patterns");
  EXPECT_EQ(projects[0]["name"], "Patterns");
  EXPECT_EQ(projects[0]["runs"], 2);
  EXPECT_EQ(projects[0]["last_ts"], get_run(second, db)["ts"]);
  EXPECT_EQ(projects[0]["last_verdict"], "PASS");
  EXPECT_EQ(projects[1]["key"], "ad_cut");
  EXPECT_EQ(projects[1]["last_verdict"], "FAIL");
  std::vector<std::string> keys;
  for (auto it = projects[1].begin(); it != projects[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "name", "runs", "last_ts", "last_verdict"}));

  const Json runs = list_runs("patterns", db);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], second);
  EXPECT_EQ(runs[1]["id"], first);
  // A list row is a summary: it leaves out the project key, paths, signature, properties and
  // reports. The size is null because no such media file exists.
  EXPECT_EQ(dump_json(runs[1]),
            dump_json(Json{{"id", first}, {"ts", get_run(first, db)["ts"]}, {"file_name", "PATTERNS_v3.mov"},
                           {"file_size", nullptr}, {"verdict", "WARN"}, {"n_pass", 2}, {"n_fail", 0},
                           {"n_warn", 1}, {"specs", Json::array({"YouTube 1080p", "Broadcast HD"})}}));
  // Keys are matched with regard to case, so the upper-case form finds nothing.
  EXPECT_EQ(list_runs("PATTERNS", db), Json::array());
}

TEST_F(Store, RenameKeepsNamesAcrossRecordingsAndDeletes) {
  ASSERT_GT(record_run(validation("PATTERNS_v3.mov", passing_reports()), db), 0);

  // The bytes C2 A0 are a no-break space. The name is empty once trimmed, so the rename is refused
  // and the old name stays.
  EXPECT_FALSE(rename_project("patterns", " \t\xC2\xA0 ", db));
  EXPECT_EQ(list_projects(db)[0]["name"], "Patterns");
  EXPECT_TRUE(rename_project("patterns", "  Patterns \xE2\x80\x94 Director's Cut\n", db));
  EXPECT_EQ(list_projects(db)[0]["name"], "Patterns \xE2\x80\x94 Director's Cut");
  // Renaming an unknown key reports success, yet no project shows up, because the list holds only
  // projects that have runs.
  EXPECT_TRUE(rename_project("no_such_project", "Anything", db));
  EXPECT_EQ(list_projects(db).size(), 1u);

  // Recording never renames; deleting the last run hides the project but
  // keeps its name for the next recording.
  const std::int64_t later = record_run(validation("PATTERNS_final.mov", passing_reports()), db);
  EXPECT_EQ(list_projects(db)[0]["name"], "Patterns \xE2\x80\x94 Director's Cut");
  for (const Json& run : list_runs("patterns", db)) delete_run(run["id"].get<std::int64_t>(), db);
  EXPECT_EQ(list_projects(db), Json::array());
  delete_run(later, db);  // already gone: no effect, no error
  record_run(validation("PATTERNS_v4.mov", passing_reports()), db);
  EXPECT_EQ(list_projects(db)[0]["name"], "Patterns \xE2\x80\x94 Director's Cut");

  // Deleting the project removes its runs; the next recording starts afresh.
  record_run(validation("Other.mov", passing_reports()), db);
  // The rows are fetched before the project is deleted, since afterwards there would be no id left
  // to look up.
  const Json runs = list_runs("patterns", db);
  delete_project("patterns", db);
  EXPECT_EQ(list_runs("patterns", db), Json::array());
  EXPECT_TRUE(get_run(runs[0]["id"].get<std::int64_t>(), db).is_null());
  ASSERT_EQ(list_projects(db).size(), 1u);
  EXPECT_EQ(list_projects(db)[0]["key"], "other");
  record_run(validation("PATTERNS_v5.mov", passing_reports()), db);
  // The custom name went with the project, so the name is derived from the key again. Deleting the
  // runs one by one, as above, kept it.
  EXPECT_EQ(list_projects(db)[0]["name"], "Patterns");
}

// An id kept by a caller must not come to mean another run. With a = 1 and b = 2, deleting b makes
// the next id 3, and deleting that one through its project makes the next 4.
TEST_F(Store, RunIdsAreNeverGivenOutTwice) {
  const std::int64_t a = record_run(validation("A.mov", passing_reports()), db);
  const std::int64_t b = record_run(validation("B.mov", passing_reports()), db);
  EXPECT_EQ(b, a + 1);
  delete_run(b, db);
  EXPECT_EQ(record_run(validation("C.mov", passing_reports()), db), b + 1);
  delete_project("c", db);
  EXPECT_EQ(record_run(validation("D.mov", passing_reports()), db), b + 2);
  for (std::int64_t missing : {std::int64_t{0}, std::int64_t{-1}, b}) EXPECT_TRUE(get_run(missing, db).is_null());
}

// Sets an environment variable for the length of a scope, or unsets it when value is null, and
// puts the former state back on destruction. It keeps the name as a bare pointer, so the name must
// outlive the object; string literals do.
class Environment {
 public:
  Environment(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because the pointer from getenv may stop being valid
    // once the variable is set again. An empty old_ records that the variable was not set, which
    // differs from set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Environment() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HistoryLocation, EnvironmentOrDataDirectory) {
  TempDir dir;
  {
    Environment db("CORVANE_HISTORY_DB", (dir / "custom.db").c_str());
    Environment xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
    EXPECT_EQ(resolve_db_path(), dir / "custom.db");
    // With an explicit database path the data directory is not touched, let alone created.
    EXPECT_FALSE(fs::exists(dir / "xdg"));
  }
  {
    // An empty value counts as not set, so the path falls back to XDG_DATA_HOME. The missing
    // parents "xdg" and "deeper" are created on the way.
    Environment db("CORVANE_HISTORY_DB", "");
    Environment xdg("XDG_DATA_HOME", (dir / "xdg" / "deeper").c_str());
    EXPECT_EQ(resolve_db_path(), dir / "xdg" / "deeper" / "Corvane" / "history.db");
    EXPECT_TRUE(fs::is_directory(dir / "xdg" / "deeper" / "Corvane"));
    EXPECT_EQ(resolve_db_path(), dir / "xdg" / "deeper" / "Corvane" / "history.db");  // existing is fine
  }
  {
    // A plain file stands where a directory is needed, so creating "Corvane" beneath it has to
    // fail.
    std::ofstream(dir / "plain-file") << "x";
    Environment db("CORVANE_HISTORY_DB", nullptr);
    Environment xdg("XDG_DATA_HOME", (dir / "plain-file").c_str());
    try {
      resolve_db_path();
      ADD_FAILURE() << "expected HistoryError";
    } catch (const HistoryError& e) {
      // Finding the text at position 0 makes this a prefix test. What follows the colon is left
      // open and is printed if the test fails.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create the data directory " + (dir / "plain-file" / "Corvane").string() + ": ", 0), 0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
