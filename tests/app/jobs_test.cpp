#include "server_harness.h"

#include "app/jobs.h"

#include "core/files.h"
#include "core/process.h"
#include "core/time.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sqlite3.h>

#include <future>
#include <sstream>
#include <vector>

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

const std::string kTwenty = std::string(CORVANE_FIXTURE_DIR) + "/twenty_seconds.mp4";
const std::string kH264 = std::string(CORVANE_FIXTURE_DIR) + "/h264_aac.mp4";

Json qc_request(const std::string& job) {
  return {{"path", kTwenty}, {"library", {"website-h264-2026"}}, {"qc", true}, {"job", job}};
}

// FFmpeg children of this process (the server runs in it) whose command
// line names `needle`; other tests may decode the same file meanwhile.
int processes_naming(const std::string& needle) {
  int found = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != getpid() || state == "Z") continue;
    // The process may end meanwhile, and its files then fail to read.
    const std::string cmdline = read_whole_file(std::string("/proc/") + entry->d_name + "/cmdline").value_or("");
    found +=
        cmdline.find(needle) != std::string::npos && cmdline.rfind("ffmpeg", std::string::npos) != std::string::npos;
  }
  closedir(proc);
  return found;
}

// The 20-second fixture copied, not encoded, as "Long_master.mp4": cut to
// `seconds` when shorter, looped when longer. Under PacedFfmpeg its decodes
// last at least that long.
std::string long_master(const TestServer& s, int seconds = 80) {
  const std::string file = (s.root() / "Long_master.mp4").string();
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (seconds > 20) argv.insert(argv.end(), {"-stream_loop", std::to_string((seconds + 19) / 20 - 1)});
  argv.insert(argv.end(), {"-i", kTwenty, "-t", std::to_string(seconds), "-c", "copy", file});
  run_process(argv, std::chrono::seconds(60));
  return file;
}

TEST(Jobs, ProgressOfAQcValidationMovesForwardThroughItsStages) {
  TestServer s;
  // Six seconds at the pace of the media: many reads see it under way.
  Json body = qc_request("watch-1");
  body["path"] = long_master(s, 6);
  const PacedFfmpeg paced(s.root());
  auto answer = std::async(std::launch::async, [&] { return s.post_json("/api/validate", body); });
  std::vector<Json> seen;
  while (answer.wait_for(50ms) != std::future_status::ready) {
    const Reply r = s.get("/api/progress?job=watch-1");
    if (r.status == 200) seen.push_back(r.json());
  }
  const Reply done = answer.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(s.get("/api/progress?job=watch-1").status, 404);  // a finished job is gone
  ASSERT_GT(seen.size(), 5u);

  const std::vector<std::string> order = {"probe", "loudness", "qc", "specs"};
  size_t stage = 0;
  double fraction = 0, best = 0;
  bool moved_during_qc = false;  // not only jumps at the ends of the steps
  for (const Json& p : seen) {
    EXPECT_EQ(p["job"], "watch-1");
    EXPECT_TRUE(p["fraction"].is_number_float());
    EXPECT_GE(p["fraction"].get<double>(), fraction);
    fraction = p["fraction"].get<double>();
    best = std::max(best, fraction);
    const auto at = std::find(order.begin(), order.end(), p["stage"].get<std::string>());
    ASSERT_NE(at, order.end()) << p;
    EXPECT_GE(static_cast<size_t>(at - order.begin()), stage) << p;
    stage = static_cast<size_t>(at - order.begin());
    EXPECT_TRUE(p["eta_s"].is_null() || p["eta_s"].get<double>() >= 0) << p;
    ASSERT_TRUE(p["running"].is_array()) << p;
    for (const Json& step : p["running"]) EXPECT_TRUE(step == "loudness" || step == "qc") << p;
    // The decodes run side by side; whichever is slower leads the fraction.
    moved_during_qc |=
        (p["stage"] == "loudness" || p["stage"] == "qc") && fraction > 0.1 && fraction < 0.9 && p["eta_s"].is_number();
  }
  EXPECT_TRUE(moved_during_qc);
  EXPECT_GE(best, 0.9);
  EXPECT_LE(best, 1.0);
}

TEST(Jobs, CancelStopsTheToolsAtOnceAndRecordsNothing) {
  TestServer s;
  {
    // Twenty seconds at the pace of the media: the cancel finds it decoding.
    PacedFfmpeg paced(s.root());
    auto answer = std::async(std::launch::async, [&] { return s.post_json("/api/validate", qc_request("stop-me")); });
    // Wait until both decodes, the loudness and the QC pass, have started.
    ASSERT_TRUE(paced.wait_started(2, 60s));
    ASSERT_GE(processes_naming(kTwenty), 1);  // the QC decode, perhaps the loudness one too
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(s.post_json("/api/cancel", {{"job", "stop-me"}}).body, R"({"ok": true})");
    const Reply r = answer.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error": "Validation cancelled.", "code": "cancelled"})");
    EXPECT_EQ(processes_naming(kTwenty), 0);
    EXPECT_EQ(s.get("/api/history/projects").body, "[]");
    EXPECT_EQ(s.post_json("/api/cancel", {{"job", "stop-me"}}).body, R"({"ok": false})");  // finished
  }

  // The same token again, right after: an ordinary validation.
  const Reply again =
      s.post_json("/api/validate", {{"path", kH264}, {"library", {"website-h264-2026"}}, {"job", "stop-me"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_GT(again.json()["run_id"].get<std::int64_t>(), 0);
}

// The running list says what each validation was asked for, a named
// layout included; one whose layout is recognised shows null there.
TEST(Jobs, TheRunningListEchoesTheAskedLayout) {
  Jobs jobs;
  const auto named = jobs.start("named", Jobs::Request{"/media/Master.mov", {"EBU R128"}, true, false, "5.1+2.0"});
  const auto recognised = jobs.start("", Jobs::Request{"/media/Stereo.mov", {"EBU R128"}, false, true, ""});
  ASSERT_TRUE(named && recognised);
  const Json rows = running_jobs_json(jobs)["jobs"];
  ASSERT_EQ(rows.size(), 2u) << rows;
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "file", "path", "targets", "loudness", "qc", "stage", "fraction",
                                            "started", "running", "audio_layout"}));
  EXPECT_EQ(rows[0]["audio_layout"], "5.1+2.0");
  EXPECT_EQ(rows[0]["file"], "Master.mov");
  EXPECT_TRUE(rows[1]["audio_layout"].is_null()) << rows[1];
  EXPECT_EQ(rows[1]["qc"], true);
}

TEST(Jobs, TokensAndUnknownJobs) {
  TestServer s;
  const Json bad_tokens[] = {"",   std::string(65, 'a'), "a b",         "caf\u00e9", "a/b", "a?b", 5,
                             true, Json::array({"x"}),   Json::object()};
  for (const Json& token : bad_tokens) {
    const Reply r = s.post_json("/api/validate", {{"path", kH264}, {"library", {"website-h264-2026"}}, {"job", token}});
    EXPECT_EQ(r.status, 400) << token;
    EXPECT_EQ(r.json()["error"], "The job must be 1 to 64 characters from A-Z, a-z, 0-9, '_' and '-'.") << token;
  }
  const std::string longest(64, 'Z');
  EXPECT_EQ(s.post_json("/api/validate",
                        {{"path", kH264}, {"library", {"website-h264-2026"}}, {"job", longest}, {"loudness", false}})
                .status,
            200);
  EXPECT_EQ(s.post_json("/api/validate",
                        {{"path", kH264}, {"library", {"website-h264-2026"}}, {"job", nullptr}, {"loudness", false}})
                .status,
            200);

  EXPECT_EQ(s.get("/api/progress?job=nobody").status, 404);
  EXPECT_EQ(s.get("/api/progress").status, 404);
  for (const char* body : {R"({"job": "nobody"})", R"({"job": 5})", "{}", "not json"})
    EXPECT_EQ(s.post("/api/cancel", body).body, R"({"ok": false})") << body;

  // One token, one running validation: twenty seconds at the pace of the
  // media, however fast the machine.
  PacedFfmpeg paced(s.root());
  auto first = std::async(std::launch::async, [&] { return s.post_json("/api/validate", qc_request("twice")); });
  ASSERT_TRUE(paced.wait_started(1, std::chrono::minutes(4)));  // so the job is registered
  const Reply second = s.post_json("/api/validate", qc_request("twice"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["error"], "A validation with the job 'twice' is already running.");
  s.post_json("/api/cancel", {{"job", "twice"}});
  EXPECT_EQ(first.get().status, 409);
}

// A batch and a validation never share a token, whichever starts first, so
// that a cancel stops exactly what the client named.
TEST(Jobs, ATokenNamesOneValidationOrOneBatchNeverBoth) {
  TestServer s;
  // Twelve rounds of the 20-second fixture, copied not encoded, and decoded
  // at the pace of the media: its QC pass outlasts everything below however
  // fast the machine.
  const std::string long_file = (s.root() / "Four_minutes.mp4").string();
  run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "11", "-i", kTwenty, "-c", "copy", long_file},
              std::chrono::seconds(60));
  PacedFfmpeg paced(s.root());
  Json solo = qc_request("solo");
  solo["path"] = long_file;
  auto validation = std::async(std::launch::async, [&] { return s.post_json("/api/validate", solo); });
  // Its first decode starting means the job is registered.
  ASSERT_TRUE(paced.wait_started(1, std::chrono::minutes(4)));
  ASSERT_EQ(s.get("/api/progress?job=solo").status, 200);

  const fs::path folder = s.root() / "batch";
  fs::create_directories(folder);
  for (int i = 0; i < 12; ++i) fs::copy_file(kTwenty, folder / ("part" + std::to_string(i) + ".mp4"));
  Json batch = {{"folder", folder.string()}, {"library", {"website-h264-2026"}}, {"qc", true}, {"job", "solo"}};
  const Reply taken = s.post_json("/api/batch", batch);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body,
            R"({"error": "A validation with the job 'solo' is already running.", "code": "job_running", "field": "job"})");
  batch["job"] = "shared";
  ASSERT_EQ(s.post_json("/api/batch", batch).status, 200);
  const Reply second =
      s.post_json("/api/validate", {{"path", kH264}, {"library", {"website-h264-2026"}}, {"job", "shared"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"error": "A batch with the job 'shared' is already running.", "code": "job_running", "field": "job"})");

  EXPECT_EQ(s.post_json("/api/cancel", {{"job", "shared"}}).body, R"({"ok": true})");
  EXPECT_EQ(wait_for_batch_end(s, "shared")["state"], "cancelled");
  EXPECT_EQ(s.get("/api/progress?job=solo").status, 200);  // untouched by the batch's cancel
  // The batch's token is free again once it has ended.
  EXPECT_EQ(s.post_json("/api/validate",
                        {{"path", kH264}, {"library", {"website-h264-2026"}}, {"job", "shared"}, {"loudness", false}})
                .status,
            200);
  EXPECT_EQ(s.post_json("/api/cancel", {{"job", "solo"}}).body, R"({"ok": true})");
  EXPECT_EQ(validation.get().status, 409);
}


// Sends a QC validation on a connection of its own and returns that
// connection once the QC decode is under way beside the loudness one (the
// probe is done and both decodes run); -1 when it never got there.
int start_qc_on_own_connection(const TestServer& s, Json body) {
  const std::string media = body["path"];
  const std::string text = dump_json(body);
  const int fd = connect_to(s.port());
  if (fd < 0) return -1;
  const std::string request = "POST /api/validate HTTP/1.0\r\nHost: " + s.host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                              "\r\n\r\n" + text;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 400; ++i) {
    const Json jobs = s.get("/api/jobs").json()["jobs"];
    if (!jobs.empty() && jobs[0]["stage"] != "probe" && processes_naming(media) >= 2) return fd;
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  return -1;
}

// Waits until no decode of the file is left; the time that took.
std::chrono::milliseconds until_decodes_end(const std::string& media, std::chrono::milliseconds limit = 10s) {
  const auto from = std::chrono::steady_clock::now();
  while (processes_naming(media) > 0 && std::chrono::steady_clock::now() - from < limit)
    std::this_thread::sleep_for(20ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}

// A page that reloads hangs up on its validation and reads its progress
// again: with a token the validation waits for that, the grace time; a
// validation nobody can come back for stops at once, as a cancel stops it.
TEST(Jobs, AClientThatHangsUpStopsItsValidationAtOnceWithoutATokenAndAfterTheGraceWithOne) {
  constexpr auto kGrace = 700ms;
  const struct {
    const char* job;  // nullptr: no token
    std::chrono::milliseconds at_least, below;
  } cases[] = {{nullptr, 0ms, 1s}, {"left", kGrace, kGrace + 1500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job ? c.job : "no token");
    TestServer s(kGrace);
    const std::string media = long_master(s);
    const PacedFfmpeg paced(s.root());  // eighty seconds: still decoding whenever the test looks
    Json body = qc_request(c.job ? c.job : "");
    body["path"] = media;
    if (!c.job) body.erase("job");
    const int fd = start_qc_on_own_connection(s, body);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto took = until_decodes_end(media);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(processes_naming(media), 0);
    ASSERT_TRUE(s.server().handler->jobs().wait_idle(5s));
    EXPECT_EQ(s.get("/api/history/projects").body, "[]");
    if (c.job) {
      EXPECT_EQ(s.get(std::string("/api/result?job=") + c.job).body,
                R"({"error": "Validation cancelled.", "code": "cancelled"})");
    }
  }
}

TEST(Jobs, AReloadedPageReattachesByReadingTheProgressAndFetchesTheAnswerOnce) {
  // Ten reads to a grace: a loaded machine can hold one read up for a few
  // hundred milliseconds, which is not a page that went away.
  constexpr auto kGrace = 1000ms;
  TestServer s(kGrace);
  // Six seconds at the pace of the media: it outlives twice the grace after
  // the page leaves, and then ends on its own.
  const std::string media = long_master(s, 6);
  const PacedFfmpeg paced(s.root());
  Json body = qc_request("reload-1");
  body["path"] = media;
  const int fd = start_qc_on_own_connection(s, body);
  ASSERT_GE(fd, 0);

  // The list a second page reads.
  const Json listed = s.get("/api/jobs").json();
  ASSERT_EQ(listed["jobs"].size(), 1u) << listed;
  const Json& row = listed["jobs"][0];
  EXPECT_EQ(row["job"], "reload-1");
  EXPECT_EQ(row["file"], "Long_master.mp4");
  EXPECT_EQ(row["path"], media);
  EXPECT_EQ(row["targets"], Json::array({"Website H.264"}));
  EXPECT_EQ(row["loudness"], true);
  EXPECT_EQ(row["qc"], true);
  EXPECT_TRUE(row["fraction"].is_number_float());
  EXPECT_TRUE(parse_iso_timestamp_us(row["started"].get<std::string>())) << row;
  EXPECT_TRUE(row["running"].is_array()) << row;
  EXPECT_EQ(listed["finished"], 0);
  EXPECT_EQ(s.get("/api/result?job=reload-1").json()["code"], "job_running");

  ::close(fd);
  const auto left_at = std::chrono::steady_clock::now();
  // Read as a reattached page reads it, for well past the grace time.
  bool outlived_grace = false;
  while (true) {
    const Reply p = s.get("/api/progress?job=reload-1");
    if (p.status != 200) break;
    outlived_grace |= std::chrono::steady_clock::now() - left_at > 2 * kGrace;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(outlived_grace);

  const Reply answer = s.get("/api/result?job=reload-1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::int64_t run_id = answer.json()["run_id"].get<std::int64_t>();
  EXPECT_GT(run_id, 0);
  EXPECT_EQ(answer.json()["path"], media);
  EXPECT_EQ(s.get("/api/result?job=reload-1").body, answer.body);  // a second page reads it too
  const Json projects = s.get("/api/history/projects").json();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["runs"], 1);  // recorded once
  EXPECT_EQ(s.get("/api/jobs").body, R"({"jobs": [], "finished": 1})");
}

TEST(Jobs, ACancelReachesAReattachedValidation) {
  TestServer s(300ms);
  const std::string media = long_master(s);
  const PacedFfmpeg paced(s.root());
  Json body = qc_request("reload-2");
  body["path"] = media;
  const int fd = start_qc_on_own_connection(s, body);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(s.get("/api/progress?job=reload-2").status, 200);
  EXPECT_EQ(s.post_json("/api/cancel", {{"job", "reload-2"}}).body, R"({"ok": true})");
  EXPECT_LT(until_decodes_end(media), 1s);
  ASSERT_TRUE(s.server().handler->jobs().wait_idle(5s));
  EXPECT_EQ(s.get("/api/result?job=reload-2").status, 409);
  EXPECT_EQ(s.get("/api/history/projects").body, "[]");
}

TEST(Jobs, TheResultRouteAnswersAsTheValidationDidOrSaysWhyNot) {
  TestServer s;
  // A failed validation's answer is kept as it was given.
  const Reply missing =
      s.post_json("/api/validate", {{"path", "/no/such.mov"}, {"library", {"website-h264-2026"}}, {"job", "gone"}});
  ASSERT_EQ(missing.status, 404);
  const Reply kept = s.get("/api/result?job=gone");
  EXPECT_EQ(kept.status, 404);
  EXPECT_EQ(kept.body, missing.body);
  EXPECT_EQ(kept.header("content-type"), "application/json; charset=utf-8");

  const struct {
    const char* query;
    const char* body;
  } unknown[] = {
      {"?job=nobody", R"({"error": "No finished validation has the job 'nobody'.", "code": "job_not_found"})"},
      {"", R"({"error": "No finished validation has the job ''.", "code": "job_not_found"})"},
      {"?job=a%20b", R"({"error": "No finished validation has the job 'a b'.", "code": "job_not_found"})"},
      {"?job=%FF", "{\"error\": \"No finished validation has the job '\\ufffd'.\", \"code\": \"job_not_found\"}"},
      {"?job=Gone", R"({"error": "No finished validation has the job 'Gone'.", "code": "job_not_found"})"},
  };
  for (const auto& c : unknown) {
    const Reply r = s.get(std::string("/api/result") + c.query);
    EXPECT_EQ(r.status, 404) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// The registry alone: what it keeps of finished validations and for whom.
TEST(Jobs, KeptAnswersAreBoundedAndBelongToTheLatestRunOfTheirToken) {
  Jobs jobs;
  const auto run = [&](const std::string& token, const std::string& body) {
    const auto registration = jobs.start(token, Jobs::Request{"/m/a.mov", {"T"}, true, false, ""});
    ASSERT_TRUE(registration);
    jobs.finish(registration->job(), Jobs::Answer{200, body});
  };
  for (size_t i = 0; i <= Jobs::kMaxFinished; ++i) run("t" + std::to_string(i), "answer " + std::to_string(i));
  EXPECT_FALSE(jobs.answer_of("t0"));  // the oldest made room
  for (size_t i = 1; i <= Jobs::kMaxFinished; ++i) EXPECT_TRUE(jobs.answer_of("t" + std::to_string(i))) << i;
  run("", "no token");  // counted, not kept
  EXPECT_EQ(jobs.finished_count(), Jobs::kMaxFinished + 2);

  // A new run under a token hides the earlier run's answer until it ends.
  {
    const auto again = jobs.start("t5", {});
    EXPECT_FALSE(jobs.answer_of("t5"));
    EXPECT_TRUE(jobs.is_running("t5"));
    jobs.finish(again->job(), Jobs::Answer{409, "stopped"});
  }
  EXPECT_FALSE(jobs.is_running("t5"));
  EXPECT_EQ(jobs.answer_of("t5")->body, "stopped");
}

// Validations and the batch are one registry: one token space, one cancel
// and one wait for the end of all work.
TEST(Jobs, ValidationsAndTheBatchShareTokensCancelAndIdle) {
  Jobs jobs;
  {
    const auto validation = jobs.start("t", Jobs::Request{"/m/a.mov", {"T"}, true, false, ""});
    ASSERT_TRUE(validation);
    EXPECT_EQ(jobs.start_batch("t", BatchRequest{}, nullptr), Jobs::BatchStart::JobRunning);
    EXPECT_TRUE(jobs.batch_state("", 0).is_null());  // nothing started
    EXPECT_FALSE(jobs.wait_idle(0ms));
    EXPECT_TRUE(jobs.cancel("t"));
    EXPECT_TRUE(validation->job().stop.stop_requested());
  }
  EXPECT_TRUE(jobs.wait_idle(0ms));

  // A batch without a target fails at once on its own thread; its end
  // frees the token and makes the registry idle.
  ASSERT_EQ(jobs.start_batch("t", BatchRequest{}, nullptr), Jobs::BatchStart::Started);
  ASSERT_TRUE(jobs.wait_idle(60s));
  const Json state = jobs.batch_state("t", 0);
  EXPECT_EQ(state["state"], "failed") << state;
  EXPECT_EQ(state["error"], "Pick a target to validate against.") << state;
  EXPECT_FALSE(jobs.cancel("t"));  // ended: nothing left to stop
  EXPECT_TRUE(jobs.start("t", {}));
  EXPECT_TRUE(jobs.batch_state("other", 0).is_null());
}

// While another connection holds the history's write lock, a finished
// validation waits to record its run: a cancel then must not be told it
// stopped a validation whose run is about to be recorded.
TEST(Jobs, ACancelAndTheRecordingOfTheRunExcludeEachOther) {
  TestServer s;
  ASSERT_EQ(
      s.post_json("/api/validate", {{"path", kH264}, {"library", {"website-h264-2026"}}, {"loudness", false}}).status,
      200);  // the history exists
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s.root() / "history.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto answer = std::async(std::launch::async, [&] {
    return s.post_json("/api/validate",
                       {{"path", kH264}, {"library", {"website-h264-2026"}}, {"loudness", false}, {"job", "late"}});
  });
  bool waiting_to_record = false;
  for (int i = 0; i < 400 && !waiting_to_record; ++i) {
    const Reply p = s.get("/api/progress?job=late");
    waiting_to_record = p.status == 200 && p.json()["stage"] == "specs" && p.json()["fraction"] == 1.0;
    if (!waiting_to_record) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting_to_record);
  // Into the wait for the lock: the stop can no longer win.
  ASSERT_TRUE(s.server().handler->jobs().wait_recording("late", 60s));
  const Reply cancel = s.post_json("/api/cancel", {{"job", "late"}});
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  const Reply r = answer.get();
  EXPECT_EQ(cancel.body, R"({"ok": false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s.get("/api/history/run?id=" + std::to_string(r.json()["run_id"].get<std::int64_t>())).status, 200);
}

}  // namespace
}  // namespace corvane
