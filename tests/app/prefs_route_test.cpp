// The interface's remembered choices over the real server: kept whole in
// prefs.json, read back by the next server over the same state, and every
// bad write refused with the file left as it was.
#include "server_harness.h"

#include "app/prefs_route.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TestServer;

TEST(PrefsRoute, KeepsTheObjectAcrossServers) {
  TestServer s;
  const fs::path file = s.root() / "prefs.json";
  EXPECT_EQ(s.get("/api/prefs").body, "{}");  // nothing kept yet

  const Json prefs = Json::parse(R"({"path": "/m/Take \u00e9.mov", "library": ["a", "b"], "qc": true,
                                     "compose": [{"resolution": "uhd-4k"}], "saved_at": 1765800000000})");
  const auto saved = s.post_json("/api/prefs", prefs);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok": true})");
  EXPECT_EQ(s.get("/api/prefs").json(), prefs);
  EXPECT_EQ(s.get("/api/prefs?x=1").header("content-type"), "application/json; charset=utf-8");

  // A new launch reads the same file.
  const std::string kept = read_text(file);
  TestServer next;
  next.write("prefs.json", kept);
  EXPECT_EQ(next.get("/api/prefs").json(), prefs);

  // The last write wins whole: keys it drops are gone.
  EXPECT_EQ(s.post_json("/api/prefs", Json{{"qc", false}}).status, 200);
  EXPECT_EQ(s.get("/api/prefs").body, R"({"qc": false})");
}

TEST(PrefsRoute, RefusesBadBodiesAndKeepsTheFile) {
  TestServer s;
  ASSERT_EQ(s.post("/api/prefs", R"({"path": "/kept.mov"})").status, 200);
  const std::string kept = read_text(s.root() / "prefs.json");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json{", "The preferences are not JSON."},
      {"", "The preferences are not JSON."},
      {R"({"a": 1} trailing)", "The preferences are not JSON."},
      {std::string("{\"a\": \"x\0y\"}", 13), "The preferences are not JSON."},
      {"[1, 2]", "The preferences must be a JSON object."},
      {"null", "The preferences must be a JSON object."},
      {R"("text")", "The preferences must be a JSON object."},
      {R"({"path": ")" + std::string(kPrefsMaxBytes, 'x') + R"("})", "The preferences are larger than 16 KiB."},
  };
  for (const auto& c : cases) {
    const auto reply = s.post("/api/prefs", c.body);
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(reply.json(), (Json{{"error", c.error}, {"code", "bad_prefs"}, {"field", "prefs"}}))
        << c.body.substr(0, 40);
  }
  EXPECT_EQ(read_text(s.root() / "prefs.json"), kept);
  // Exactly the limit is still accepted.
  const std::string filler(kPrefsMaxBytes - std::string(R"({"p": ""})").size(), 'x');
  EXPECT_EQ(s.post("/api/prefs", R"({"p": ")" + filler + R"("})").status, 200);
}

TEST(PrefsRoute, ADamagedFileReadsAsNone) {
  for (const std::string stored : {"{\"path\": ", "[1]", "\xff\xfe", ""}) {
    TestServer s;
    s.write("prefs.json", stored);
    EXPECT_EQ(s.get("/api/prefs").body, "{}") << stored;
  }
}

}  // namespace
}  // namespace corvane
