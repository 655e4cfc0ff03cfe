/*
 * Pins down how two recorded validation runs are compared. The first tests call the building
 * blocks directly: classify turns a pair of statuses into a kind, and flatten_checks turns a list
 * of reports into a map keyed by spec key and field. The Diff tests go through storage instead:
 * each records hand-built reports in a database of its own, then passes the returned ids to
 * diff_runs and inspects the JSON it gives back. Several expectations compare dumped text, so the
 * order of keys is part of what they check, not just the values.
 */
#include "history/history.h"
#include "history/history_internal.h"

#include "history_fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::check;
using testing::report;
using testing::TempDir;
using testing::validation;

// Statuses are compared exactly: lower-case "pass" against "PASS" is "changed", not "unchanged". A
// null on one side is also just "changed" here; the "added" and "removed" seen in the Diff tests
// are not among the kinds expected of classify.
TEST(Classify, FirstMatchingRowWins) {
  const Json null;
  const struct {
    Json before, after;
    const char* kind;
  } cases[] = {
      {"PASS", "PASS", "unchanged"}, {null, null, "unchanged"},      {"INFO", "INFO", "unchanged"},
      {"FAIL", "PASS", "fixed"},     {"WARN", "PASS", "fixed"},       {"PASS", "FAIL", "regressed"},
      {"PASS", "WARN", "regressed"}, {"FAIL", "WARN", "improved"},    {"WARN", "FAIL", "worsened"},
      {"INFO", "PASS", "changed"},   {"PASS", "INFO", "changed"},     {"INFO", "FAIL", "changed"},
      {null, "PASS", "changed"},     {"FAIL", null, "changed"},       {"pass", "PASS", "changed"},
  };
  for (const auto& c : cases) {
    // The cases share one expectation, so the trace is what tells a reader which pair failed.
    SCOPED_TRACE(dump_json(c.before) + " -> " + dump_json(c.after));
    EXPECT_EQ(classify(c.before, c.after), c.kind);
  }
}

// The spec half of the key is the id when there is a usable one, with the number 42 becoming "42".
// Without an id it is spec_name, and when both are empty it is the literal "spec". A result
// without a field gets an empty field in its key.
TEST(FlattenChecks, KeysBySpecIdThenNameAndLastResultWins) {
  const Json reports = parse_json(R"([
    {"id": "yt", "spec_name": "YouTube", "results": [{"field": "video.width", "status": "FAIL"},
                                                     {"field": "video.width", "status": "PASS", "label": "Width again"}]},
    {"spec_name": "Composed", "results": [{"field": "video.fps", "status": "WARN"}]},
    {"id": 42, "results": [{"status": "INFO"}]},
    {"id": "", "spec_name": "", "results": [{"field": "audio.codec"}]},
    {"id": "no-results", "spec_name": "Empty"}
  ])");
  const auto flat = flatten_checks(reports);
  // Five results go in and four entries come out: the two "yt" results share a key, and
  // "no-results" contributes nothing. The check is fatal because the at() calls below would throw
  // on a missing entry.
  ASSERT_EQ(flat.size(), 4u);
  // The later result replaces the earlier one whole, and texts it lacks are present as null rather
  // than left out.
  EXPECT_EQ(dump_json(flat.at({"yt", "video.width"})),
            R"({"spec": "YouTube", "label": "Width again", "field": "video.width", "status": "PASS", "required": null, "actual": null, "fix": null})");
  EXPECT_EQ(flat.at({"Composed", "video.fps"})["spec"], "Composed");
  EXPECT_EQ(flat.at({"42", ""})["spec"], "42");  // no spec_name entry: the spec key stands in
  // The fallback "spec" serves the key alone; the entry's own spec name stays the empty string it
  // was given.
  EXPECT_EQ(flat.at({"spec", "audio.codec"})["spec"], "");
}

// GoogleTest builds a new fixture object for each test, so runs recorded in one test are not seen
// by another.
class Diff : public ::testing::Test {
 protected:
  // The expectation is non-fatal because GoogleTest's fatal assertions work only in functions
  // returning void.
  std::int64_t record(const std::string& name, Json reports) {
    const std::int64_t id = record_run(validation(name, std::move(reports)), db);
    EXPECT_GT(id, 0);
    return id;
  }
  TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order, and this path is
  // built from dir.
  std::filesystem::path db = dir / "history.db";
};

TEST_F(Diff, ComparesCheckByCheckInCodePointOrder) {
  const std::int64_t a = record(
      "Spot_v1.mov",
      Json::array({report("alpha spec", "alpha",
                          {check("Width", "video.width", "FAIL", "must be 1920 px", "1280 px", "Re-export at 1920"),
                           check("Loudness", "loudness.integrated_lufs", "PASS", "must be -23 LUFS ± 1", "-23 LUFS"),
                           check("True peak", "loudness.true_peak_dbtp", "FAIL"), check("FPS", "video.fps", "WARN"),
                           check("Codec", "video.codec", "INFO"), check("Gone", "video.gone", "WARN", "req A", "act A", "fix A")}),
                   report("Old spec", "old", {check("Bit depth", "video.bit_depth", "PASS")}),
                   report("Zeta", "Zeta", {check("Height", "video.height", "PASS")})}));
  // Against run A, "old" is gone, the accented spec is new and "Zeta" is the same; within "alpha",
  // "Gone" gives way to "New" and the other five checks change status. Together the two runs
  // produce every kind that diff_runs is expected to name in this file.
  const std::int64_t b = record(
      "Spot_v2.mov",
      Json::array({report("alpha spec", "alpha",
                          {check("Width", "video.width", "PASS", "must be 1920 px", "1920 px"),
                           check("Loudness", "loudness.integrated_lufs", "WARN", "must be -23 LUFS ± 1", "-25 LUFS",
                                 "Normalise to -23 LUFS"),
                           check("True peak", "loudness.true_peak_dbtp", "WARN"), check("FPS", "video.fps", "FAIL"),
                           check("Codec", "video.codec", "PASS"), check("New", "video.new", "FAIL", "r", "a", "f")}),
                   report("\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", {check("Height", "video.height", "PASS")}),
                   report("Zeta", "Zeta", {check("Height", "video.height", "PASS")})}));

  const Json diff = diff_runs(a, b, db);
  ASSERT_TRUE(diff.is_object());
  const Json run_a = get_run(a, db);
  // The timestamp is set when the run is recorded, so it is read back through get_run instead of
  // being written out here.
  EXPECT_EQ(diff["a"], (Json{{"id", a}, {"ts", run_a["ts"]}, {"file_name", "Spot_v1.mov"}, {"verdict", "FAIL"}}));
  EXPECT_EQ(diff["b"]["file_name"], "Spot_v2.mov");

  // "Zeta" < "alpha" < "old" < "été" by code point; fields likewise.
  std::vector<std::string> order;
  // Sorting goes by spec key while the entry shows the display name. That is why "Old spec" (key
  // "old") comes after "alpha spec" (key "alpha"), although a capital O would sort first by name.
  for (const Json& c : diff["changes"])
    order.push_back(c["spec"].get<std::string>() + "/" + c["field"].get<std::string>() + " " +
                    c["kind"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Zeta/video.height unchanged",
                       "alpha spec/loudness.integrated_lufs regressed",
                       "alpha spec/loudness.true_peak_dbtp improved",
                       "alpha spec/video.codec changed",
                       "alpha spec/video.fps worsened",
                       "alpha spec/video.gone removed",
                       "alpha spec/video.new added",
                       "alpha spec/video.width fixed",
                       "Old spec/video.bit_depth removed",
                       "\xC3\xA9t\xC3\xA9/video.height added",
                   }));
  // Kinds appear in the order in which the list of changes first meets them, and the counts add up
  // to its ten entries.
  EXPECT_EQ(dump_json(diff["summary"]),
            R"({"unchanged": 1, "regressed": 1, "improved": 1, "changed": 1, "worsened": 1, "removed": 2, "added": 2, "fixed": 1})");

  const Json& regressed = diff["changes"][1];
  EXPECT_EQ(dump_json(regressed),
            R"({"spec": "alpha spec", "label": "Loudness", "field": "loudness.integrated_lufs", "from": "PASS", "to": "WARN", "kind": "regressed", "required": "must be -23 LUFS \u00b1 1", "actual": "-25 LUFS", "fix": "Normalise to -23 LUFS", "actual_before": "-23 LUFS", "required_before": "must be -23 LUFS \u00b1 1"})");
  const Json& removed = diff["changes"][5];
  // With no counterpart in run B, the current texts fall back to those of run A, so "act A"
  // appears both as actual and as actual_before. The fix does not: "fix A" is dropped to null.
  EXPECT_EQ(dump_json(removed),
            R"({"spec": "alpha spec", "label": "Gone", "field": "video.gone", "from": "WARN", "to": null, "kind": "removed", "required": "req A", "actual": "act A", "fix": null, "actual_before": "act A", "required_before": "req A"})");
  const Json& added = diff["changes"][6];
  EXPECT_EQ(added["from"], nullptr);
  EXPECT_EQ(added["to"], "FAIL");
  EXPECT_EQ(added["fix"], "f");
  EXPECT_EQ(added["actual_before"], nullptr);
  EXPECT_EQ(added["required_before"], nullptr);
  // A check whose requirement and measurement both changed: the earlier texts
  // come from run A, the current ones from run B.
  const Json& fixed = diff["changes"][7];
  EXPECT_EQ(fixed["kind"], "fixed");
  EXPECT_EQ(fixed["actual"], "1920 px");
  EXPECT_EQ(fixed["actual_before"], "1280 px");
  EXPECT_EQ(fixed["required_before"], "must be 1920 px");
}

TEST_F(Diff, EarlierTextsFollowTheCheckKeyNotTheSpecName) {
  // Two targets share a display name; the check key (spec id, field) keeps
  // their earlier values apart, where a key by name would mix them up.
  const std::int64_t a =
      record("A.mov", Json::array({report("Broadcast", "bc_hd", {check("W", "video.width", "FAIL", "1920 px", "1280 px")}),
                                   report("Broadcast", "bc_uhd", {check("W", "video.width", "FAIL", "3840 px", "720 px")})}));
  // Keyed by name, both checks would be ("Broadcast", "video.width") and one earlier value would
  // overwrite the other, giving 720 px for both entries.
  const std::int64_t b =
      record("A.mov", Json::array({report("Broadcast", "bc_hd", {check("W", "video.width", "PASS", "1920 px", "1920 px")}),
                                   report("Broadcast", "bc_uhd", {check("W", "video.width", "PASS", "3840 px", "3840 px")})}));
  const Json diff = diff_runs(a, b, db);
  ASSERT_EQ(diff["changes"].size(), 2u);
  EXPECT_EQ(diff["changes"][0]["actual"], "1920 px");
  EXPECT_EQ(diff["changes"][0]["actual_before"], "1280 px");
  EXPECT_EQ(diff["changes"][1]["actual"], "3840 px");
  EXPECT_EQ(diff["changes"][1]["actual_before"], "720 px");
  EXPECT_EQ(diff["changes"][1]["required_before"], "3840 px");
}

TEST_F(Diff, RunAgainstItselfIsAllUnchanged) {
  const std::int64_t a =
      record("A.mov", Json::array({report("S", nullptr, {check("W", "video.width", "FAIL"), check("H", "video.height", "INFO")})}));
  const Json diff = diff_runs(a, a, db);
  // Kinds that do not occur are absent from the summary, not listed with a zero. The report has no
  // id here, so its checks are keyed by the name "S".
  EXPECT_EQ(dump_json(diff["summary"]), R"({"unchanged": 2})");
  for (const Json& c : diff["changes"]) EXPECT_EQ(c["from"], c["to"]);
}

TEST_F(Diff, ChangedSpecIdMovesChecksAndOrderFollowsTheFirstKind) {
  const std::int64_t a = record("A.mov", Json::array({report("Spec", "spec_v1", {check("W", "video.width", "PASS")}),
                                                       report("Info", "aaa", {check("C", "video.codec", "INFO")})}));
  const std::int64_t b = record("A.mov", Json::array({report("Spec", "spec_v2", {check("W", "video.width", "PASS")}),
                                                       report("Info", "aaa", {check("C", "video.codec", "PASS")})}));
  const Json diff = diff_runs(a, b, db);
  // "W" passes in both runs, yet the new spec id makes it a different check: one removed under
  // "spec_v1", one added under "spec_v2". "changed" leads because key "aaa" sorts before both.
  EXPECT_EQ(dump_json(diff["summary"]), R"({"changed": 1, "removed": 1, "added": 1})");
}

TEST_F(Diff, UnknownRunGivesNull) {
  const std::int64_t a = record("A.mov", Json::array({report("S", "s", {check("W", "w", "PASS")})}));
  // Each side is tried in turn: 0 is below the positive ids that record() expects, and a + 1 is
  // unused because this database holds a single run.
  EXPECT_TRUE(diff_runs(a, 0, db).is_null());
  EXPECT_TRUE(diff_runs(a + 1, a, db).is_null());
}

}  // namespace
}  // namespace corvane
