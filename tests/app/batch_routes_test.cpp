#include "server_harness.h"

#include "app/request.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace corvane {
namespace {

using namespace corvane::testing;

const std::string kFixtures = CORVANE_FIXTURE_DIR;

void copy_fixture(const std::string& name, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kFixtures + "/" + name, to, fs::copy_options::overwrite_existing);
}

TEST(BatchRoutes, BadRequestsAreRefusedBeforeAnythingStarts) {
  TestServer s;
  const std::string media = s.write("delivery/a.mp4", "");
  copy_fixture("h264_aac.mp4", media);
  const std::string folder = (s.root() / "delivery").string();
  const std::string empty = (s.root() / "empty").string();
  fs::create_directories(empty);
  s.write("notes/readme.txt", "no media here");
  const std::string notes = (s.root() / "notes").string();
  const std::string missing = (s.root() / "absent").string();
  const Json target = {"website-h264-2026"};
  const struct {
    Json body;
    int status;
    std::string code;
    std::string field;
    std::string error;  // empty: the words belong to another module
  } cases[] = {
      {Json::object(), 400, "no_input", "folder", "No folder given."},
      {{{"folder", ""}, {"paths", Json::array()}, {"library", target}}, 400, "no_input", "folder", "No folder given."},
      {{{"folder", folder}, {"paths", {media}}, {"library", target}},
       400,
       "bad_request",
       "paths",
       "Give a folder or a list of files, not both."},
      {{{"folder", "delivery"}, {"library", target}},
       400,
       "bad_path",
       "folder",
       "The path delivery lies in no folder: give its full path."},
      {{{"paths", {media, "../a.mp4"}}, {"library", target}},
       400,
       "bad_path",
       "paths",
       "The path ../a.mp4 lies in no folder: give its full path."},
      {{{"paths", media}, {"library", target}}, 400, "bad_request", "paths", "'paths' must be a list, not text."},
      {{{"paths", {7}}, {"library", target}}, 400, "bad_request", "paths", "'paths' must hold text, not a number."},
      {{{"folder", folder + std::string(1, '\0')}, {"library", target}},
       400,
       "bad_path",
       "folder",
       "The path contains a NUL character."},
      {{{"folder", folder}}, 400, "no_target", "targets", "Pick a target to validate against."},
      {{{"folder", folder}, {"library", {"no-such-id"}}},
       400,
       "unknown_library_spec",
       "library",
       "Unknown library spec 'no-such-id'"},
      {{{"folder", folder}, {"specs", {"none.json"}}},
       404,
       "spec_not_found",
       "specs",
       "Spec file not found: none.json"},
      {{{"folder", folder}, {"library", target}, {"job", "a b"}},
       400,
       "bad_job",
       "job",
       "The job must be 1 to 64 characters from A-Z, a-z, 0-9, '_' and '-'."},
      {{{"folder", folder}, {"library", target}, {"audio_layout", 51}},
       400,
       "bad_layout",
       "audio_layout",
       "'audio_layout' must hold text, not a number."},
      {{{"folder", folder}, {"library", target}, {"audio_layout", "5.1 & 2.0"}},
       400,
       "bad_layout",
       "audio_layout",
       ""},
      // Well formed, but no layout: refused before the batch starts.
      {{{"folder", folder}, {"library", target}, {"audio_layout", "5.1+3.0"}}, 400, "bad_layout", "audio_layout", ""},
      // The folder listing's own refusals, each with its reason.
      {{{"folder", missing}, {"library", target}}, 400, "no_input", "folder", ""},
      {{{"folder", media}, {"library", target}}, 400, "not_a_folder", "folder", ""},
      {{{"folder", empty}, {"library", target}}, 400, "no_media", "folder", ""},
      {{{"folder", notes}, {"library", target}}, 400, "no_media", "folder", ""},
  };
  for (const auto& c : cases) {
    const Reply r = s.post_json("/api/batch", c.body);
    ASSERT_EQ(r.status, c.status) << dump_json(c.body) << " " << r.body;
    const Json answer = r.json();
    EXPECT_EQ(answer["code"], c.code) << r.body;
    EXPECT_EQ(answer["field"], c.field) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
  // The reason names the folder the user gave.
  const Json listing = s.post_json("/api/batch", {{"folder", missing}, {"library", target}}).json();
  EXPECT_NE(listing["error"].get<std::string>().find(missing), std::string::npos) << dump_json(listing);

  EXPECT_EQ(s.get("/api/batch").status, 404);
  EXPECT_EQ(s.get("/api/batch").json()["code"], "job_not_found");
  EXPECT_EQ(s.get("/api/history/projects").body, "[]");
}

// A folder as deliveries come: media in subfolders, a hidden file, a text
// file and a damaged "master". Every media file gets one row as it
// finishes, with its run in the history; the damaged one carries its error
// and the batch goes on.
TEST(BatchRoutes, AFolderIsCheckedFileByFileAndEachRunIsRecorded) {
  TestServer s;
  const fs::path folder = s.root() / "Delivery";
  copy_fixture("h264_aac.mp4", folder / "ep01" / "Show_ep01.mp4");
  copy_fixture("video_only.mp4", folder / "ep02" / "Show_ep02.MP4");
  copy_fixture("audio.wav", folder / "Show_mix.wav");
  copy_fixture("h264_aac.mp4", folder / ".hidden.mp4");
  s.write("Delivery/notes.txt", "not media");
  s.write("Delivery/broken.mov", "this is no movie");

  const Json body = {{"folder", folder.string() + "/"},
                     {"library", {"website-h264-2026"}},
                     {"loudness", false},
                     {"job", "delivery-1"}};
  const Reply started = s.post_json("/api/batch", body);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"job": "delivery-1"})");
  // The batch is the folder as listed for that answer: a file that arrives
  // afterwards waits for the next batch.
  copy_fixture("h264_aac.mp4", folder / "Show_late.mp4");

  const Json state = wait_for_batch_end(s, "delivery-1");
  EXPECT_EQ(state["state"], "done");
  EXPECT_EQ(state["total"], 4);
  EXPECT_EQ(state["done"], 4);
  EXPECT_EQ(state["eta_s"], nullptr);
  EXPECT_EQ(state["running"], Json::array());
  EXPECT_EQ(state["error"], nullptr);
  ASSERT_EQ(state["results"].size(), 4u) << dump_json(state);

  std::set<std::string> names;
  for (const Json& row : state["results"]) {
    const std::string name = row["file_name"].get<std::string>();
    names.insert(name);
    if (name == "broken.mov") {
      EXPECT_EQ(row["verdict"], nullptr);
      EXPECT_TRUE(row["error"].is_string() && !row["error"].get<std::string>().empty()) << dump_json(row);
      EXPECT_EQ(row["run_id"], nullptr);
      continue;
    }
    EXPECT_EQ(row["error"], nullptr) << dump_json(row);
    ASSERT_TRUE(row["run_id"].is_number_integer()) << dump_json(row);
    // The link the page shows leads to the run, which names this file.
    const Json run = s.get("/api/history/run?id=" + std::to_string(row["run_id"].get<std::int64_t>())).json();
    EXPECT_EQ(run["file_name"], name);
    EXPECT_EQ(run["verdict"], row["verdict"]);
    // Asked without a layout, the stored request reads as one stored before layouts.
    ASSERT_TRUE(run["request"].is_object()) << dump_json(run);
    EXPECT_FALSE(run["request"].contains("audio_layout")) << run["request"];
    EXPECT_EQ(row["path"].get<std::string>().rfind(folder.string() + "/", 0), 0u) << row["path"];
  }
  EXPECT_EQ(names, (std::set<std::string>{"Show_ep01.mp4", "Show_ep02.MP4", "Show_mix.wav", "broken.mov"}));
  const Json& summary = state["summary"];
  EXPECT_EQ(summary["error"], 1);
  EXPECT_EQ(
      summary["PASS"].get<int>() + summary["WARN"].get<int>() + summary["FAIL"].get<int>() + summary["INFO"].get<int>(),
      3);
  // A failing file names the check that failed first.
  for (const Json& row : state["results"]) {
    if (row["verdict"] == "FAIL") {
      EXPECT_TRUE(row["first_failure"].is_string()) << dump_json(row);
    }
  }

  // A page that holds rows asks only for the rest; one that reloads asks
  // without the job and finds the same batch.
  const Json rest = s.get("/api/batch?job=delivery-1&since=3").json();
  EXPECT_EQ(rest["since"], 3);
  ASSERT_EQ(rest["results"].size(), 1u);
  EXPECT_EQ(rest["results"][0], state["results"][3]);
  EXPECT_EQ(s.get("/api/batch?job=delivery-1&since=99").json()["results"], Json::array());
  const Json reloaded = s.get("/api/batch").json();
  EXPECT_EQ(reloaded["job"], "delivery-1");
  EXPECT_EQ(reloaded["results"], state["results"]);
  EXPECT_EQ(reloaded["folder"], folder.string() + "/");
  EXPECT_EQ(s.get("/api/batch?job=other").status, 404);

  // Dropped files instead of a folder: each named file, whatever its name.
  const Reply files = s.post_json(
      "/api/batch", {{"paths", {(folder / "ep01" / "Show_ep01.mp4").string(), (folder / "notes.txt").string()}},
                     {"library", {"website-h264-2026"}},
                     {"loudness", false},
                     {"audio_layout", "2.0"},
                     {"job", "dropped"}});
  ASSERT_EQ(files.status, 200) << files.body;
  const Json dropped = wait_for_batch_end(s, "dropped");
  EXPECT_EQ(dropped["total"], 2);
  EXPECT_EQ(dropped["folder"], nullptr);
  // A named layout is kept with the run, so that "Validate again" asks it too.
  for (const Json& row : dropped["results"]) {
    if (!row["run_id"].is_number_integer()) continue;
    const Json run = s.get("/api/history/run?id=" + std::to_string(row["run_id"].get<std::int64_t>())).json();
    EXPECT_EQ(run["request"]["audio_layout"], "2.0") << run["request"];
  }
}

// One batch at a time; Cancel stops the files in work and those waiting,
// keeps the rows of the finished ones, and frees the server for the next.
TEST(BatchRoutes, OneBatchAtATimeAndCancelStopsWhatRunsAndWhatWaits) {
  TestServer s;
  const fs::path folder = s.root() / "long";
  for (int i = 0; i < 12; ++i) copy_fixture("twenty_seconds.mp4", folder / ("part" + std::to_string(i) + ".mp4"));
  PacedFfmpeg paced(s.root());  // twenty seconds a file: the cancel meets the batch under way
  const Json body = {{"folder", folder.string()}, {"library", {"website-h264-2026"}}, {"qc", true}};
  const Reply first = s.post_json("/api/batch", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string job = first.json()["job"].get<std::string>();
  EXPECT_TRUE(is_job_token(job)) << job;

  const Reply second = s.post_json("/api/batch", body);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["code"], "job_running");
  EXPECT_EQ(s.post_json("/api/cancel", {{"job", "not-this-one"}}).body, R"({"ok": false})");

  // Wait until a file's decode has started, so the cancel meets running tools.
  ASSERT_TRUE(paced.wait_started(1, std::chrono::minutes(4)));
  EXPECT_EQ(s.post_json("/api/cancel", {{"job", job}}).body, R"({"ok": true})");
  const Json state = wait_for_batch_end(s, job);
  EXPECT_EQ(state["state"], "cancelled");
  EXPECT_EQ(state["total"], 12);
  EXPECT_LT(state["done"].get<int>(), 12);
  EXPECT_EQ(state["results"].size(), state["done"].get<std::size_t>());
  EXPECT_EQ(s.post_json("/api/cancel", {{"job", job}}).body, R"({"ok": false})");

  const Reply next = s.post_json("/api/batch", body);
  EXPECT_EQ(next.status, 200) << next.body;
  // The server's shut-down stops it: the test ends without waiting for it.
}

}  // namespace
}  // namespace corvane
