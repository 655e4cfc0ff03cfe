// Finding runs across the history and asking one again: the search over
// project and file names, comparing runs of different projects, and the
// request a run keeps.
#include "server_harness.h"

#include "history/history.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace corvane {
namespace {

using namespace corvane::testing;

const std::string kH264 = std::string(CORVANE_FIXTURE_DIR) + "/h264_aac.mp4";

Json reports(const char* status) {
  Json result = {{"label", "Codec"},   {"field", "video.codec"}, {"status", status},
                 {"required", "h264"}, {"actual", "h264"},       {"fix", nullptr}};
  return Json::array(
      {{{"spec_name", "House"}, {"overall", status}, {"counts", {{status, 1}}}, {"results", Json::array({result})}}});
}

std::int64_t record(const TestServer& s, const std::string& file_name, const char* status = "PASS") {
  const std::string path = "/media/" + file_name;
  return record_run(
      Json{{"path", path}, {"resolved_path", path}, {"properties", Json::object()}, {"reports", reports(status)}},
      s.root() / "history.db");
}

std::vector<std::string> values_of(const Json& rows, const char* key) {
  std::vector<std::string> values;
  for (const Json& row : rows) values.push_back(row[key].get<std::string>());
  return values;
}

std::string encoded(std::string text) {
  std::string out;
  for (unsigned char c : text) {
    static const char* kHex = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

TEST(HistorySearch, ProjectsAndRunsByProjectOrFileName) {
  TestServer s;
  const std::int64_t promo = record(s, "Promo_v1.mov", "FAIL");
  const std::int64_t fixed = record(s, "Promo_v1_fixed.mov");
  record(s, "Trailer_v2.mov");
  record(s, "100%_Cut.mov");
  record(s, "Spot_A.mov");
  record(s, "SpotXA.mov");
  // A renamed project is found by its new name and by its files' names.
  ASSERT_EQ(s.post_json("/api/history/rename", {{"key", "trailer"}, {"name", "Client Teaser"}}).status, 200);

  const struct {
    std::string q;
    std::vector<std::string> projects;
  } cases[] = {
      {"", {"Spotxa", "Spot A", "100% Cut", "Client Teaser", "Promo V1 Fixed", "Promo"}},
      {" \t", {"Spotxa", "Spot A", "100% Cut", "Client Teaser", "Promo V1 Fixed", "Promo"}},
      {"PROMO", {"Promo V1 Fixed", "Promo"}},
      {"teaser", {"Client Teaser"}},
      {"trailer_v2", {"Client Teaser"}},  // the file name; "_" is no wildcard
      {"%", {"100% Cut"}},
      {"t_a", {"Spot A"}},
      {"\\", {}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    const Reply r = s.get("/api/history/projects?q=" + encoded(c.q));
    ASSERT_EQ(r.status, 200) << c.q;
    EXPECT_EQ(values_of(r.json(), "name"), c.projects) << "q=" << c.q;
  }
  EXPECT_EQ(s.get("/api/history/projects").json(), s.get("/api/history/projects?q=").json());

  // Runs of every project, with the project each belongs to.
  const Json runs = s.get("/api/history/search?q=promo").json();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], fixed);
  EXPECT_EQ(runs[0]["project_key"], "promo_v1_fixed");
  EXPECT_EQ(runs[0]["project_name"], "Promo V1 Fixed");
  EXPECT_EQ(runs[1]["id"], promo);
  EXPECT_EQ(runs[1]["specs"], Json({"House"}));
  EXPECT_EQ(s.get("/api/history/search").json().size(), 6u);
  EXPECT_EQ(s.get("/api/history/search?q=%25%25").json(), Json::array());

  // The fix landed in a project of its own and still compares with the run
  // it fixes.
  const Reply diff = s.get("/api/history/diff?a=" + std::to_string(promo) + "&b=" + std::to_string(fixed));
  ASSERT_EQ(diff.status, 200);
  EXPECT_EQ(diff.json()["summary"], (Json{{"fixed", 1}}));

  for (const char* route : {"/api/history/projects?q=a%00b", "/api/history/search?q=%00"}) {
    const Reply r = s.get(route);
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.body, R"({"error": "The search contains a NUL character.", "code": "bad_search", "field": "q"})");
  }
}

// A validation keeps what it was asked with; a history written before runs
// kept it reads with null, and gains the column at its next write.
TEST(HistorySearch, ARunKeepsItsRequest) {
  TestServer s;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s.root() / "history.db").c_str(), &db), SQLITE_OK);
  const std::string old_schema =
      std::string(kEarlierHistoryTables) +
      "INSERT INTO projects VALUES ('clip', 'Clip', '2024-01-01T00:00:00');"
      "INSERT INTO runs VALUES (1, '2024-01-01T00:00:00', 'clip', 'clip.mp4', '/gone/clip.mp4',"
      " NULL, NULL, 'PASS', 0, 0, 0, '[]', '{}', '[]');";
  ASSERT_EQ(sqlite3_exec(db, old_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  EXPECT_EQ(s.get("/api/history/run?id=1").json()["request"], nullptr);

  const Json body = {{"path", kH264},
                     {"compose", {{{"resolution", "custom"}, {"platform", "none"}, {"width", 320}, {"height", 240}}}},
                     {"library", Json::array()},
                     {"loudness", false},
                     {"qc", 0}};
  const Reply validated = s.post_json("/api/validate", body);
  ASSERT_EQ(validated.status, 200) << validated.body;
  const Json run = s.get("/api/history/run?id=" + std::to_string(validated.json()["run_id"].get<int>())).json();
  EXPECT_EQ(std::prev(run.end()).key(), "request");
  EXPECT_EQ(run["request"], (Json{{"specs", Json::array()},
                                  {"compose", body["compose"]},
                                  {"library", Json::array()},
                                  {"loudness", false},
                                  {"qc", false}}));
  EXPECT_EQ(s.get("/api/history/run?id=1").json()["request"], nullptr);
}

}  // namespace
}  // namespace corvane
