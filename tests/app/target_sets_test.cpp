// Named target sets through the real server: kept in their file across
// requests, names checked, a damaged file never overwritten.
#include "server_harness.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace corvane::testing;

// Sends requests to the target-set routes of a running server and checks the replies together with
// target-sets.json under the server's root, so the stored state is tested as well as the answers.
// Each test starts a TestServer of its own, and within a test the requests build on one another: a
// rename or delete needs the set that an earlier post saved, so their order matters. Failed
// requests are judged by status, by the error, code and field in the reply, and by the file
// staying as it was.
std::vector<std::string> names_of(const Json& sets) {
  std::vector<std::string> names;
  for (const Json& set : sets) names.push_back(set["name"].get<std::string>());
  return names;
}

TEST(TargetSets, SavePickRenameDelete) {
  TestServer s;
  // With nothing saved yet the list is an empty array, not an error.
  EXPECT_EQ(s.get("/api/target-sets").json(), Json::array());

  // Two spaces before the name and one after it: the reply below has them trimmed, while the inner
  // spaces stay.
  const Json broadcast = {{"name", "  Client X: broadcast + web "},
                          {"specs", {"house.json"}},
                          {"compose", {{{"resolution", "1080p"}, {"platform", "youtube"}}}},
                          {"library", {"ebu-r128", "netflix"}},
                          {"loudness", false},
                          {"qc", true}};
  Reply r = s.post_json("/api/target-sets", broadcast);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so the spacing of the reply is pinned too, which a comparison of parsed
  // values would let pass.
  EXPECT_EQ(r.body,
            R"({"name": "Client X: broadcast + web", "specs": ["house.json"], "compose": [{"resolution": "1080p", )"
            R"("platform": "youtube"}], "library": ["ebu-r128", "netflix"], "loudness": false, "qc": true})");
  // Only a name: the lists empty, the switches as a validation defaults them.
  r = s.post_json("/api/target-sets", {{"name", "Écran web"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"name", "Écran web"},
                            {"specs", Json::array()},
                            {"compose", Json::array()},
                            {"library", Json::array()},
                            {"loudness", true},
                            {"qc", false}}));

  // A name taken, in any case, is refused unless the set is replaced, which
  // keeps its place in the list.
  r = s.post_json("/api/target-sets", {{"name", "ÉCRAN WEB"}, {"library", {"x"}}});
  EXPECT_EQ(r.status, 400);
  // The message quotes the stored spelling, "Écran web", not the capitals that were sent, and
  // writes É as an escape.
  EXPECT_EQ(r.body, R"({"error": "A target set named \"\u00c9cran web\" exists already.", "code": "duplicate_name", )"
                    R"("field": "name"})");
  r = s.post_json("/api/target-sets",
                  {{"name", "client x: BROADCAST + web"}, {"library", {"r128"}}, {"replace", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json sets = s.get("/api/target-sets").json();
  // The replacing request also brings its own spelling of the name, and the set stays first
  // although it was saved last.
  EXPECT_EQ(names_of(sets), (std::vector<std::string>{"client x: BROADCAST + web", "Écran web"}));
  EXPECT_EQ(sets[0]["library"], Json({"r128"}));

  // Kept in the file, whole, for the next launch.
  EXPECT_EQ(parse_json(read_text(s.root() / "target-sets.json"))["sets"], sets);

  // The old name is looked up without regard to case as well: the stored spelling is now "client
  // x: BROADCAST + web".
  r = s.post_json("/api/target-sets/rename", {{"name", "CLIENT X: broadcast + web"}, {"new_name", "Client X"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "Client X");
  // é against the stored É: the case comparison has to reach beyond ASCII for this clash to be
  // seen.
  r = s.post_json("/api/target-sets/rename", {{"name", "Client X"}, {"new_name", "écran WEB"}});
  EXPECT_EQ(r.status, 400);
  // A clash in a rename is blamed on new_name, whereas the same clash in a save is blamed on name.
  EXPECT_EQ(r.json()["field"], "new_name");
  // Its own name in another case is no clash.
  EXPECT_EQ(s.post_json("/api/target-sets/rename", {{"name", "Client X"}, {"new_name", "CLIENT X"}}).status, 200);

  EXPECT_EQ(s.post_json("/api/target-sets/delete", {{"name", "client x"}}).body, R"({"ok": true})");
  // The second delete finds no such set and says so with ok false in the body; a rename of a
  // missing set is answered with 404 instead.
  EXPECT_EQ(s.post_json("/api/target-sets/delete", {{"name", "client x"}}).body, R"({"ok": false})");
  EXPECT_EQ(names_of(s.get("/api/target-sets").json()), (std::vector<std::string>{"Écran web"}));
}

TEST(TargetSets, BadRequestsAreRefusedAndChangeNothing) {
  TestServer s;
  ASSERT_EQ(s.post_json("/api/target-sets", {{"name", "Kept"}}).status, 200);
  // The file as it stands with one good set, compared byte for byte at the end of the test.
  const std::string before = read_text(s.root() / "target-sets.json");

  // One character over the limit of 80.
  const std::string too_long(81, 'n');
  // A null field means that the reply must carry no field, as when a rename finds no set of that
  // name.
  const struct {
    const char* route;
    std::string body;
    int status;
    const char* error;
    const char* code;
    const char* field;
  } cases[] = {
      {"/api/target-sets", "{}", 400, "Give the target set a name.", "bad_name", "name"},
      {"/api/target-sets", "not json", 400, "Give the target set a name.", "bad_name", "name"},
      {"/api/target-sets", R"({"name": " \u00a0 "})", 400, "Give the target set a name.", "bad_name", "name"},
      {"/api/target-sets", R"({"name": 7})", 400, "Give the target set a name.", "bad_name", "name"},
      {"/api/target-sets", R"({"name": "a\u0000b"})", 400, "The name contains a NUL character.", "bad_name", "name"},
      {"/api/target-sets", R"({"name": ")" + too_long + R"("})", 400, "The name is too long: at most 80 characters.",
       "bad_name", "name"},
      {"/api/target-sets", R"({"name": "x", "library": "ebu"})", 400, "\"library\" must be a list of texts.",
       "bad_target_set", "library"},
      {"/api/target-sets", R"({"name": "x", "specs": [1]})", 400, "\"specs\" must be a list of texts.",
       "bad_target_set", "specs"},
      {"/api/target-sets", R"({"name": "x", "compose": ["1080p"]})", 400, "\"compose\" must be a list of objects.",
       "bad_target_set", "compose"},
      {"/api/target-sets", R"({"name": "x", "qc": "yes"})", 400, "\"qc\" must be true or false.", "bad_target_set",
       "qc"},
      {"/api/target-sets/rename", R"({"name": "Gone", "new_name": "x"})", 404, "No target set is named \"Gone\".",
       "target_set_not_found", nullptr},
      {"/api/target-sets/rename", R"({"name": "Kept", "new_name": ""})", 400, "Give the target set a name.", "bad_name",
       "new_name"},
      {"/api/target-sets/delete", R"({"name": ["Kept"]})", 400, "Give the target set a name.", "bad_name", "name"},
  };
  // The bodies go out as raw text through post, since one of them is not JSON at all and could not
  // be built as a Json value.
  for (const auto& c : cases) {
    const Reply r = s.post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    const Json answer = r.json();
    EXPECT_EQ(answer["error"], c.error) << c.body;
    EXPECT_EQ(answer["code"], c.code) << c.body;
    // A missing key reads as null here, which is what a row with a null field expects.
    EXPECT_EQ(answer.value("field", Json()), c.field ? Json(c.field) : Json()) << c.body;
  }
  // 80 characters of several bytes each are within the limit.
  std::string eighty;
  // é takes two bytes in UTF-8, so this name has 80 characters but 160 bytes and would be refused
  // if bytes were counted.
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_EQ(s.post_json("/api/target-sets", {{"name", eighty}}).status, 200);
  // The delete undoes the save just made; without it the file could not match the text read at the
  // start.
  EXPECT_EQ(s.post_json("/api/target-sets/delete", {{"name", eighty}}).status, 200);
  EXPECT_EQ(read_text(s.root() / "target-sets.json"), before);
}

TEST(TargetSets, ADamagedFileIsReportedAndNeverOverwritten) {
  TestServer s;
  // Three depths of damage: JSON cut short, valid JSON of the wrong top-level type, and the right
  // outline around a name that is a number.
  for (const std::string damaged : {"{\"sets\": [", "[]", "{\"sets\": [{\"name\": 1}]}"}) {
    s.write("target-sets.json", damaged);
    const Reply list = s.get("/api/target-sets");
    EXPECT_EQ(list.status, 500) << damaged;
    // The message must name the file, so that the user knows which one to repair or remove.
    EXPECT_NE(list.json()["error"].get<std::string>().find("target-sets.json"), std::string::npos) << list.body;
    // A save that took the unreadable file for an empty list would replace whatever the user could
    // still rescue from it.
    EXPECT_EQ(s.post_json("/api/target-sets", {{"name", "New"}}).status, 500) << damaged;
    EXPECT_EQ(read_text(s.root() / "target-sets.json"), damaged);
  }
}

}  // namespace
}  // namespace corvane
