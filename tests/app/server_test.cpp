/*
 * Drives the HTTP interface of a server running inside the test process and checks status, headers
 * and JSON of its answers. A test usually starts a TestServer over its own temporary directory,
 * writes the specs or media it needs there, and sends requests over a real socket; two tests call
 * a Handler directly because they need a history path that TestServer does not offer. The run_id
 * from /api/validate is the link to the history, certificate and thumbnail routes, so those tests
 * validate a file first. Because server and test share one process, a change to PATH or HOME made
 * here also reaches the server.
 */
#include "server_harness.h"
#include "undecodable_media.h"

#include "app/version.h"
#include "core/process.h"
#include "core/text.h"
#include "history/history.h"
#include "media/tools.h"

#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace corvane::testing;

const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kH264 = kFixtures + "/h264_aac.mp4";
const std::string kVideoOnly = kFixtures + "/video_only.mp4";
const std::string kBfs = kFixtures + "/black_freeze_silence.mp4";

// One check that reads only the video codec, for tests where the way to a result matters more than
// the findings.
const char* kCodecSpec = R"({"name": "Codec", "checks": [{"field": "video.codec", "rule": "exact", "value": "h264"}]})";

// {width, height} of a baseline or progressive JPEG, from its frame header.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  // Starts at 2 to skip the two bytes FF D8 that open every JPEG. The bound keeps the reads up to
  // i + 8 inside the data.
  for (size_t i = 2; i + 9 < jpeg.size();) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(jpeg[at]); };
    // Each header segment begins with 0xFF; any other byte means the walk is out of step, and {0,
    // 0} matches no size a test expects.
    if (byte(i) != 0xFF) return {0, 0};
    const unsigned marker = byte(i + 1);
    // C0 and C2 are the baseline and progressive frame headers. After marker, length and a
    // precision byte come height and width, high byte first: 1080 is stored as 4, 56 (4 * 256 +
    // 56) and 1920 as 7, 128.
    if (marker == 0xC0 || marker == 0xC2) return {byte(i + 7) * 256 + byte(i + 8), byte(i + 5) * 256 + byte(i + 6)};
    // The stored length counts its own two bytes but not the marker's two. A segment at 2 with
    // length 16 is followed by the next one at 2 + 2 + 16 = 20.
    i += 2 + byte(i + 2) * 256 + byte(i + 3);
  }
  return {0, 0};
}

// ---------------------------------------------------------------------------
// Static files and the conventions every answer follows

TEST(Server, RootAndIndexAreTheSamePageWithTheCommonHeaders) {
  TestServer s;
  const Reply root = s.get("/");
  const Reply index = s.get("/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.body, "<!DOCTYPE html><title>Corvane</title>");
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("content-length"), std::to_string(root.body.size()));
  // "_status_line" is not a header the server sends: read_reply stores the first line of the
  // answer under that name.
  EXPECT_EQ(root.header("_status_line").substr(0, 9), "HTTP/1.0 ");
  // rfind with position 0 can only match at the start, so this is a prefix test and leaves room
  // for more text after the version.
  EXPECT_EQ(root.header("server").rfind(std::string("Corvane/") + kVersion, 0), 0u);
  EXPECT_NE(root.header("date").find(" GMT"), std::string::npos);
  EXPECT_EQ(root.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(root.header("cross-origin-resource-policy"), "same-origin");
  EXPECT_NE(root.header("content-security-policy").find("default-src 'self'"), std::string::npos);
  // header() gives an empty string for a name that is absent, so this expects that no other origin
  // is granted access.
  EXPECT_EQ(root.header("access-control-allow-origin"), "");
}

TEST(Server, StaticLookups) {
  TestServer s;
  // The content type goes by the extension in its exact case: APP.JS is served, but as plain bytes
  // and not as JavaScript.
  s.write("ui/APP.JS", "x");
  s.write("ui/views/a.js", "export {};");
  // "ui2" begins with the name of the served directory, so a check that merely compared the start
  // of the path text would let this file out.
  s.write("ui2/secret.txt", "sibling");
  s.write("server", "outside");
  // A null `type` leaves the content type unchecked. ".." is resolved and the query dropped as
  // long as the result stays inside the UI directory. An API path with a slash at its end is not
  // the API route and is looked up as a file, hence the HTML 404.
  const struct {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/views/a.js", 200, "application/javascript; charset=utf-8"},
      {"/views/../views/a.js?x=1", 200, "application/javascript; charset=utf-8"},
      {"/APP.JS", 200, "application/octet-stream"},
      {"/logo.svg", 200, "image/svg+xml"},
      {"/api/version/", 404, "text/html; charset=utf-8"},
      {"/api/specs/", 404, "text/html; charset=utf-8"},
      {"/../server", 404, nullptr},
      {"/../ui2/secret.txt", 404, nullptr},
      {"/views%2Fa.js", 404, nullptr},  // percent-encoded: looked up literally
      {"/views", 404, nullptr},         // a directory
      {"/missing.css", 404, nullptr},
  };
  for (const auto& c : cases) {
    const Reply r = s.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.type) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    }
  }
}

TEST(Server, MethodsAndUnknownPaths) {
  TestServer s;
  EXPECT_EQ(s.post("/api/nothing", "{}").status, 404);
  EXPECT_EQ(s.post("/api/version", "{}").status, 404);  // a GET route only
  // A method other than GET and POST is answered 501 before the path matters, even an invented
  // one. A known method on the wrong route, as just above, is a 404.
  for (const char* method : {"PUT", "HEAD", "DELETE", "BREW"}) {
    const Reply r = http_exchange(s.port(), std::string(method) + " / HTTP/1.0\r\nHost: " + s.host() + "\r\n\r\n");
    EXPECT_EQ(r.status, 501) << method;
  }
}

TEST(Server, VersionLibraryAndPresets) {
  TestServer s;
  // The query does not disturb the route, not even a parameter without a value such as "y".
  for (const char* target : {"/api/version", "/api/version?x=1&y"}) {
    const Reply r = s.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, std::string(R"({"version": ")") + kVersion + "\"}");
  }

  // No cache and no network: the built-in library at once.
  const auto started = std::chrono::steady_clock::now();
  const Json library = s.get("/api/library").json();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // These totals are those of the built-in library and have to be changed together with it. The
  // feed adds nothing, since TestServer points it at a closed port and starts without a cache.
  EXPECT_EQ(library["categories"].size(), 7u);
  EXPECT_EQ(library["specs"].size(), 52u);
  EXPECT_EQ(library["feed"]["count"], 0);
  // Takes whichever category comes first, so the filter is tested without tying the test to a
  // name.
  const std::string category = library["categories"][0].get<std::string>();
  const Json some = s.get("/api/library?category=" + category).json()["specs"];
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(some.empty());
  for (const auto& row : some) EXPECT_EQ(row["category"], category);

  const std::string id = library["specs"][0]["id"].get<std::string>();
  const Reply spec = s.get("/api/library/spec?id=" + id);
  EXPECT_EQ(spec.status, 200);
  EXPECT_TRUE(spec.json()["checks"].is_array());
  const Reply unknown = s.get("/api/library/spec?id=no-such-target");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "Unknown library spec 'no-such-target'");
  // An id that lacks only its year is still refused, but the message names the full id.
  EXPECT_EQ(s.get("/api/library/spec?id=ebu-r128").json()["error"],
            "Unknown library spec 'ebu-r128': did you mean ebu-r128-2026?");

  const Json presets = s.get("/api/presets").json();
  // Like the library totals, these follow the built-in presets and change with them.
  EXPECT_EQ(presets["resolutions"].size(), 11u);
  EXPECT_EQ(presets["platforms"].size(), 7u);
}

// A composed target is built, or refused, as a validation would.
TEST(Server, ComposeBuildsOrRefusesATargetAsAValidationWould) {
  TestServer s;
  // Width and loudness target are sent as text and height as a number: both forms are accepted, as
  // form fields deliver text.
  const Reply good = s.post_json("/api/compose", {{"resolution", "custom"}, {"platform", "none"}, {"width", "1280"},
                                                  {"height", 720}, {"loudness_target", "-16"}});
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_FALSE(good.json()["checks"].empty());
  for (const Json& bad : {Json{{"resolution", "custom"}, {"platform", "none"}, {"width", "?"}, {"height", 720}},
                          Json{{"resolution", "uhd-2k-hd"}, {"platform", "none"}, {"loudness_target", "loud"}},
                          Json{{"resolution", "nope"}, {"platform", "none"}}}) {
    SCOPED_TRACE(dump_json(bad));
    const Reply r = s.post_json("/api/compose", bad);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["code"], "bad_target");
    EXPECT_EQ(r.json()["field"], "compose");
    // The same target sent to a validation must be refused in the same words, so a user reads one
    // message whichever route finds the fault.
    const Reply v = s.post_json("/api/validate", {{"path", kH264}, {"compose", {bad}}, {"loudness", false}});
    EXPECT_EQ(r.json()["error"], v.json()["error"]);
  }
}

TEST(Server, SavedSpecListing) {
  TestServer s;
  // The numbers in the file names differ from the order of the spec names, so the listing below
  // shows that it sorts by name without regard to case: Alpha, alpha, beta, nameless.json. 2.json
  // stands before 3.json.
  s.write("specs/1.json", R"({"name": "beta", "checks": [{}, {}]})");
  s.write("specs/2.json", R"({"name": "Alpha", "description": "first"})");
  s.write("specs/3.json", R"({"name": "alpha", "checks": []})");
  // A JSON value that is not an object, a file that does not parse, and names that do not end in
  // lower-case ".json" are left out without failing the whole listing.
  s.write("specs/4.json", R"([1, 2])");
  s.write("specs/5.json", "{not json");
  s.write("specs/notes.txt", kCodecSpec);
  s.write("specs/X.JSON", kCodecSpec);
  // A spec without a name is listed under its file name.
  s.write("specs/nameless.json", R"({"checks": [{}]})");
  // This directory and the pipe below carry the right extension, so only a test for regular files
  // keeps them out. Opening a pipe for reading would wait for a writer that never comes.
  fs::create_directories(s.root() / "specs" / "dir.json");
  mkfifo((s.root() / "specs" / "pipe.json").c_str(), 0600);  // must not block the listing
  EXPECT_EQ(s.get("/api/specs").body,
            R"([{"file": "2.json", "name": "Alpha", "description": "first", "check_count": 0, "file_raw": "2.json"}, )"
            R"({"file": "3.json", "name": "alpha", "description": null, "check_count": 0, "file_raw": "3.json"}, )"
            R"({"file": "1.json", "name": "beta", "description": null, "check_count": 2, "file_raw": "1.json"}, )"
            R"({"file": "nameless.json", "name": "nameless.json", "description": null, "check_count": 1, )"
            R"("file_raw": "nameless.json"}])");
  // A specs directory that does not exist gives an empty list, not an error.
  fs::remove_all(s.root() / "specs");
  EXPECT_EQ(s.get("/api/specs").body, "[]");
}

// ---------------------------------------------------------------------------
// Validation

// The interface places an error by its code and field, never by its words.
TEST(Server, ErrorAnswersCarryACodeAndTheFieldAtFault) {
  TestServer s;
  s.write("specs/list.json", "[1, 2]");
  const std::string missing = (s.root() / "absent.mp4").string();
  const std::string fifo = (s.root() / "pipe.mp4").string();
  mkfifo(fifo.c_str(), 0600);
  // Only the start of a real master's name.
  fs::create_directories(s.root() / "media");
  fs::copy_file(kH264, s.root() / "media/one.mp4");
  const std::string prefix = (s.root() / "media/on").string();
  // Ends in a comma and a space so that each row can add its next key directly.
  const std::string file = R"("path": ")" + kH264 + R"(", )";
  // Each row has one fault. `code` and `field` are compared exactly because the interface depends
  // on them, while the wording is checked in ValidationRequestErrors.
  const struct {
    std::string body;
    int status;
    const char* code;
    const char* field;  // null: no field key
  } cases[] = {
      {"{}", 400, "no_path", "path"},
      {"{\"path\": \"a\\u0000b.mp4\", \"library\": [\"x\"]}", 400, "bad_path", "path"},
      {R"({"path": "a.mp4"})", 400, "no_target", "targets"},
      {R"({"path": ")" + missing + R"(", "library": ["x"]})", 404, "file_not_found", "path"},
      {R"({"path": ")" + fifo + R"(", "library": ["x"]})", 400, "not_a_file", "path"},
      {"{" + file + R"("specs": ["none.json"]})", 404, "spec_not_found", "specs"},
      {"{" + file + R"("specs": ["list.json"]})", 400, "bad_spec", "specs"},
      {"{" + file + R"("specs": "list.json"})", 400, "bad_request", "specs"},
      {"{" + file + R"("library": ["no-such-id"]})", 400, "unknown_library_spec", "library"},
      {"{" + file + R"("compose": [{"resolution": "nope", "platform": "youtube"}]})", 400, "bad_target", "compose"},
      {"{" + file + R"("compose": [5]})", 400, "bad_target", "compose"},
      {"{" + file + R"("library": ["website-h264-2026"], "job": "a b"})", 400, "bad_job", "job"},
      {"{" + file + R"("library": ["website-h264-2026"], "audio_layout": 6})", 400, "bad_layout", "audio_layout"},
      {"{" + file + R"("library": ["website-h264-2026"], "audio_layout": "5.1 2.0"})", 400, "bad_layout",
       "audio_layout"},
      {"{" + file + R"("library": ["website-h264-2026"], "audio_layout": "5.1+3.0"})", 400, "bad_layout",
       "audio_layout"},
  };
  for (const auto& c : cases) {
    const Reply r = s.post("/api/validate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Json keeps keys in the order they were written, which the check on the first key below
    // relies on: in sorted order "code" would come before "error".
    const Json answer = r.json();
    EXPECT_EQ(answer["code"], c.code) << c.body;
    if (c.field)
      EXPECT_EQ(answer["field"], c.field) << c.body;
    else
      EXPECT_FALSE(answer.contains("field")) << c.body;
    // The words come first and stay what they were; the keys follow them.
    EXPECT_EQ(answer.begin().key(), "error") << c.body;
  }
  // An error that belongs to no input field has no "field" key at all, which the exact body shows.
  EXPECT_EQ(s.get("/api/history/run?id=99").body, R"({"error": "No such run.", "code": "run_not_found"})");
  EXPECT_EQ(s.get("/api/progress?job=none").json()["code"], "job_not_found");
}

// The README's table of routes is the route table.
TEST(Server, TheReadmeListsEveryRouteAndNoOther) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/README.md");
  std::set<std::pair<std::string, std::string>> documented;
  for (std::string line; std::getline(in, line);) {
    for (const char* method : {"GET", "POST"}) {
      // Only table rows that start exactly like this are counted, so the spacing and the backtick
      // in the README are part of what this test needs.
      const std::string head = std::string("| ") + method + " | `";
      if (line.rfind(head, 0) != 0) continue;
      // The path ends at its query or at the closing backtick: a row with `/api/history/run?id=N`
      // gives /api/history/run.
      const size_t end = line.find_first_of("?`", head.size());
      documented.emplace(method, line.substr(head.size(), end - head.size()));
    }
  }
  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& route : api_routes()) routes.insert(route);
  documented.erase({"GET", "/"});  // the static files
  // Comparing whole sets catches both a route without a row and a row without a route.
  EXPECT_EQ(documented, routes);
}

TEST(Server, ValidationRequestErrors) {
  TestServer s;
  s.write("specs/list.json", "[1, 2]");
  // "min" is text where a number is needed. The file still loads as a spec, and the mistake comes
  // to light only when the check is evaluated.
  s.write("specs/defective.json",
          R"({"name": "D", "checks": [{"field": "video.width", "label": "Width", "rule": "range", "min": "1920"}]})");
  const std::string missing = (s.root() / "absent.mp4").string();
  const std::string fifo = (s.root() / "pipe.mp4").string();
  // The pipe must be refused by its type: opening it would block until something writes to it.
  mkfifo(fifo.c_str(), 0600);
  // Only the start of a real master's name.
  fs::create_directories(s.root() / "media");
  fs::copy_file(kH264, s.root() / "media/one.mp4");
  // "media/on" does not exist, but "media/one.mp4" beside it starts the same way. The answer must
  // be that the file is missing, not a match with its neighbour.
  const std::string prefix = (s.root() / "media/on").string();
  // The rows also fix the order of the checks: a usable path, then at least one target, then
  // whether the file exists, then whether the targets are good. So "a.mp4" with empty targets is
  // told to pick a target, although no such file was made. Empty lists, null, false, 0 and empty
  // text all count as no target, and a body that cannot be parsed counts as one without a path.
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "No file path given."},
      {"[1, 2]", 400, "No file path given."},
      {"not json", 400, "No file path given."},
      {R"({"path": "   "})", 400, "No file path given."},
      {"{\"path\": \"\xff\xfe.mp4\", \"library\": [\"x\"]}", 400, "No file path given."},  // not UTF-8
      {"{\"library\": [\"x\"], \"path\": \"a.mp4\", \"n\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       400, "No file path given."},  // nested far too deep
      {R"({"path": 5, "library": ["x"]})", 400, "No file path given."},
      {R"({"path": "a.mp4", "specs": [], "compose": null, "library": ""})", 400, "Pick a target to validate against."},
      {R"({"path": "a.mp4", "specs": 0, "compose": false})", 400, "Pick a target to validate against."},
      // A missing file is reported before the bad targets.
      {R"({"path": "  )" + missing + R"(  ", "library": ["nope"], "specs": ["x.json"]})", 404,
       "File not found: " + missing},
      {R"({"path": ")" + prefix + R"(", "library": ["website-h264-2026"]})", 404, "File not found: " + prefix},
      {R"({"path": ")" + kH264 + R"(", "library": ["no-such-id"]})", 400, "Unknown library spec 'no-such-id'"},
      {R"({"path": ")" + fifo + R"(", "library": ["website-h264-2026"]})", 400,
       fifo + " is a named pipe (FIFO), not a media file"},
      {R"({"path": ")" + kH264 + R"(", "library": [7]})", 400, "Unknown library spec '7'"},
      // An id in the wrong case or without its year is named back as it should be.
      {R"({"path": ")" + kH264 + R"(", "library": ["EBU-R128"]})", 400,
       "Unknown library spec 'EBU-R128': did you mean ebu-r128-2026?"},
      {R"({"path": ")" + kH264 + R"(", "library": ["website-h264"]})", 400,
       "Unknown library spec 'website-h264': did you mean website-h264-2026?"},
      {R"({"path": ")" + kH264 + R"(", "specs": ["none.json"]})", 404, "Spec file not found: none.json"},
      {R"({"path": ")" + kH264 + R"(", "specs": [["x"]]})", 400,
       "A saved spec file name must be text, not a list."},
      {R"({"path": ")" + kH264 + R"(", "compose": ["1080p"]})", 400, "A composed target must be an object, not text."},
      {R"({"path": ")" + kH264 +
           R"(", "compose": [{"resolution": "custom", "platform": "none", "width": 1920.5, "height": 1080}]})",
       400, "Custom width and height must be whole numbers."},
      {R"({"path": ")" + kH264 +
           R"(", "compose": [{"resolution": "uhd-4k", "platform": "youtube", "loudness_target": -1000}]})",
       400, "Loudness target must be between -70 and 0 LUFS, not -1000."},
      {R"({"path": ")" + kH264 + R"(", "specs": "list.json"})", 400, "'specs' must be a list, not text."},
  };
  for (const auto& c : cases) {
    const Reply r = s.post("/api/validate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.body;
  }
  // Messages that come from other modules: only their start is ours to check.
  const Reply list = s.post_json("/api/validate", {{"path", kH264}, {"specs", {"list.json"}}});
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.json()["error"].get<std::string>().rfind("Spec file list.json is not usable: ", 0), 0u);
  const Reply compose =
      s.post_json("/api/validate", {{"path", kH264}, {"compose", {{{"resolution", "nope"}, {"platform", "youtube"}}}}});
  EXPECT_EQ(compose.status, 400);
  // A directory passes the existence test and fails in the probe.
  const Reply directory =
      s.post_json("/api/validate", {{"path", s.root().string()}, {"library", {"youtube-1080-sdr-2026"}}});
  // 422 marks a file that was found but could not be probed, unlike the 400 and 404 of a faulty
  // request.
  EXPECT_EQ(directory.status, 422) << directory.body;
  const Reply defective = s.post_json("/api/validate", {{"path", kH264}, {"specs", {"defective.json"}}});
  // The request itself is in order and the spec fails during evaluation, so this is a 500 whose
  // message names the check and the value at fault.
  EXPECT_EQ(defective.status, 500);
  EXPECT_EQ(defective.json()["error"],
            "SpecEvaluationError: check 1 (\"Width\"): \"min\" must be a number, not the text \"1920\"");
  // Covers every request above, also the directory and the defective spec, which failed only after
  // the request had been accepted.
  EXPECT_EQ(s.get("/api/history/projects").body, "[]");  // nothing was recorded
}

TEST(Server, ValidationGathersEverySourceInOrderAndRecordsTheRun) {
  TestServer s;
  s.write("specs/b.json", R"({"name": "Saved B", "checks": []})");
  s.write("specs/x.json", kCodecSpec);
  s.write("specs/notes.txt", R"({"name": "From notes", "checks": []})");
  // The library entry and the presets are the first ones the server offers, so the test does not
  // depend on particular ids.
  const Json library = s.get("/api/library").json()["specs"];
  const std::string id = library[0]["id"].get<std::string>();
  const std::string title = s.get("/api/library/spec?id=" + id).json()["name"].get<std::string>();
  const Json presets = s.get("/api/presets").json();
  // "../../x.json" must be reduced to its last part and find specs/x.json. notes.txt can be used
  // when named, although the listing of saved specs skips it.
  const Json body = {{"path", kH264},
                     {"specs", {"b.json", "../../x.json", "notes.txt"}},
                     {"compose", {{{"resolution", presets["resolutions"][0]["id"]}, {"platform", presets["platforms"][0]["id"]}}}},
                     {"library", {id}},
                     {"loudness", false},
                     {"audio_layout", "2.0"}};
  const Reply r = s.post_json("/api/validate", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json result = r.json();
  std::vector<std::string> keys;
  // Collects the keys in the order of the answer, so the comparison fixes their order as well as
  // their names.
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "resolved_path", "properties", "reports", "resolved_path_raw",
                                            "verdict", "run_id"}));
  // Three saved specs, one composed target and one library entry, in that order. Report 3, the
  // composed one, is only counted, because its name depends on the presets.
  ASSERT_EQ(result["reports"].size(), 5u);
  EXPECT_EQ(result["reports"][0]["spec_name"], "Saved B");
  EXPECT_EQ(result["reports"][1]["spec_name"], "Codec");
  EXPECT_EQ(result["reports"][2]["spec_name"], "From notes");
  EXPECT_EQ(result["reports"][4]["spec_name"], title);
  // Neither measurement was wanted: loudness is switched off in the request, and qc is off when
  // not mentioned.
  EXPECT_FALSE(result["properties"].contains("loudness"));
  EXPECT_FALSE(result["properties"].contains("qc"));
  EXPECT_GT(result["run_id"].get<std::int64_t>(), 0);

  // Reads the run back by the id just returned, which shows that the id belongs to this
  // validation.
  const Json run = s.get("/api/history/run?id=" + std::to_string(result["run_id"].get<std::int64_t>())).json();
  EXPECT_EQ(run["file_path"], kH264);
  // Kept so that "Validate again" asks with the same layout.
  EXPECT_EQ(run["request"]["audio_layout"], "2.0") << run["request"];
  EXPECT_EQ(s.get("/api/history/projects").json().size(), 1u);

  // A recognised layout is not written into the request, which then reads
  // as one asked before layouts could be named.
  Json recognised = body;
  recognised["audio_layout"] = "auto";
  const Reply again = s.post_json("/api/validate", recognised);
  ASSERT_EQ(again.status, 200) << again.body;
  const Json second =
      s.get("/api/history/run?id=" + std::to_string(again.json()["run_id"].get<std::int64_t>())).json()["request"];
  // "qc" is stored as false although the request never named it, while "audio_layout" is missing
  // altogether. A field newly added to the stored request would break this comparison.
  EXPECT_EQ(second, (Json{{"specs", body["specs"]}, {"compose", body["compose"]}, {"library", body["library"]},
                          {"loudness", false}, {"qc", false}}));
}

// A typed "~/" is the user's home, as in a shell; "~user/" and a "~" inside
// a name are left as they are.
TEST(Server, AHomeRelativePathIsTheHomeDirectory) {
  TestServer s;
  s.write("specs/x.json", kCodecSpec);
  fs::create_directories(s.root() / "home");
  // The "~" inside the name must survive, so only the one at the start may be expanded.
  fs::copy_file(kH264, s.root() / "home" / "clip~1.mp4");
  // The server runs in this process and sees the new HOME. The slash at its end checks that the
  // joined path does not get two.
  ASSERT_EQ(setenv("HOME", (s.root() / "home/").c_str(), 1), 0);
  // `path` has two meanings: for status 200 it is what follows the temporary root in the answer,
  // otherwise it is the error code. "~nobody/" is not expanded and so names a file that does not
  // exist.
  const struct {
    const char* typed;
    int status;
    const char* path;  // the file validated, or the error code
  } cases[] = {
      {"~/clip~1.mp4", 200, "/home/clip~1.mp4"},
      {"  ~/clip~1.mp4\n", 200, "/home/clip~1.mp4"},
      {"~", 422, "probe_failed"},  // the home directory itself
      {"~nobody/clip~1.mp4", 404, "file_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const Reply r = s.post_json("/api/validate", {{"path", c.typed}, {"specs", {"x.json"}}, {"loudness", false}});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200)
      EXPECT_EQ(r.json()["path"], s.root().string() + c.path);
    else
      EXPECT_EQ(r.json()["code"], c.path);
  }
}

TEST(Server, ValidationWithLoudnessAndQc) {
  TestServer s;
  s.write("specs/x.json", kCodecSpec);
  // Loudness is not mentioned and is measured all the same, because it is on unless switched off.
  // QC has to be asked for.
  const Json result = s.post_json("/api/validate", {{"path", kBfs}, {"specs", {"x.json"}}, {"qc", true}}).json();
  const Json& props = result["properties"];
  ASSERT_TRUE(props.contains("loudness")) << result;
  EXPECT_TRUE(props["loudness"]["has_audio"].get<bool>());
  ASSERT_TRUE(props.contains("qc"));
  EXPECT_TRUE(props["qc"]["analyzed"].get<bool>());
  // The fixture holds black and silent stretches. Only their presence is checked, since their
  // exact number depends on the detection.
  EXPECT_GT(props["qc"]["black_segment_count"].get<int>(), 0);
  EXPECT_GT(props["qc"]["silence_segment_count"].get<int>(), 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : props.items()) keys.push_back(k);
  // Both measurements come after the probed properties, loudness before qc, whichever of them
  // finished first.
  EXPECT_EQ(keys[keys.size() - 2], "loudness");
  EXPECT_EQ(keys.back(), "qc");

  // Without audio the QC pass is told so: no silence and no peak.
  const Json silent = s.post_json("/api/validate", {{"path", kVideoOnly}, {"specs", {"x.json"}}, {"qc", true}}).json();
  EXPECT_EQ(silent["properties"]["qc"]["audio_peak_dbfs"], nullptr);
}

// A file whose audio FFmpeg cannot decode is validated and recorded like
// any other; its loudness checks say why they have no value.
TEST(Server, AudioThatCannotBeDecodedStillGetsAResult) {
  TestServer s;
  s.write("unknown_codec.wav", unknown_codec_wav());
  const std::string path = (s.root() / "unknown_codec.wav").string();
  // The library target has loudness checks, and qc is on so that the other analysis also meets
  // audio it cannot decode.
  const Reply r = s.post_json("/api/validate", {{"path", path}, {"library", {"ebu-r128-2026"}}, {"qc", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json result = r.json();
  const std::string reason = "FFmpeg could not decode the audio: Decoder (codec none) not found for input stream #0:0";
  EXPECT_EQ(result["properties"]["loudness"]["reason"], reason);
  // With qc on, its own report is placed before those of the targets, so the library entry is
  // report 1 here.
  EXPECT_EQ(result["reports"][0]["spec_name"], "Signal QC");
  const Json& rows = result["reports"][1]["results"];
  ASSERT_FALSE(rows.empty());
  // Each loudness row ends with the reason in square brackets, so a reader learns why there is no
  // value without looking at the properties.
  for (const Json& row : rows) EXPECT_TRUE(row["message"].get<std::string>().ends_with("[" + reason + "]")) << row;
  // A check without a value must not let the file pass. Which other verdict it gets is left open.
  EXPECT_NE(result["verdict"], "PASS");
  EXPECT_GT(result["run_id"].get<std::int64_t>(), 0);
}

TEST(Server, ARunThatCannotBeRecordedStillAnswersWithRunIdZero) {
  TestServer s;
  s.write("specs/x.json", kCodecSpec);
  const Reply r = [&] {
    // The history of this server lives in a directory that is gone.
    auto handler = std::make_shared<const Handler>(
        ServerConfig{s.root() / "ui", s.root() / "specs", s.root() / "gone" / "history.db"});
    // Calls the handler without a socket, so the request is built by hand. The directory "gone" is
    // never created, and so the history database cannot be opened.
    HttpRequest request{"POST", "/api/validate", "/api/validate", "",
                        dump_json(Json{{"path", kH264}, {"specs", {"x.json"}}, {"loudness", false}}), {}};
    const HttpResponse response = (*handler)(request);
    return Reply{response.status, {}, response.body};
  }();
  EXPECT_EQ(r.status, 200);
  // The validation itself succeeded and keeps its 200. 0 cannot be mistaken for a recorded run,
  // whose id is above zero.
  EXPECT_EQ(r.json()["run_id"], 0);
}

TEST(Server, TwoValidationsAtOnceAndManyReadsDuringQc) {
  TestServer s;
  s.write("specs/x.json", kCodecSpec);
  auto run = [&](const std::string& path, bool qc) {
    // `path` and `qc` are copied because they are parameters of `run`, which returns while the new
    // thread still needs them. Only the server is taken by reference, as it outlives the futures.
    return std::async(std::launch::async, [&s, path, qc] {
      return s.post_json("/api/validate", {{"path", path}, {"specs", {"x.json"}}, {"qc", qc}});
    });
  };
  auto first = run(kH264, false);
  auto second = run(kBfs, true);
  // Two waves of 100 at once: more than 128 open connections would be
  // answered 503 by design, whenever a loaded machine answers slowly.
  int answered = 0;
  // The second wave starts only after every answer of the first is in. With the two validations,
  // at most about 102 requests are open at once, below the limit of 128.
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::future<Reply>> reads;
    for (int i = 0; i < 100; ++i)
      reads.push_back(std::async(std::launch::async, [&s, i] {
        // Half of the reads go to the history, the part of the server that the two validations
        // write to.
        return s.get(i % 2 ? "/api/version" : "/api/history/projects");
      }));
    for (auto& r : reads) answered += r.get().status == 200;
  }
  EXPECT_EQ(answered, 200);
  const Json a = first.get().json(), b = second.get().json();
  EXPECT_GT(a["run_id"].get<std::int64_t>(), 0);
  EXPECT_GT(b["run_id"].get<std::int64_t>(), 0);
  // Two runs recorded at about the same time must each get an id of their own.
  EXPECT_NE(a["run_id"], b["run_id"]);
}

// ---------------------------------------------------------------------------
// History, comparison, certificate and thumbnails

TEST(Server, HistoryRoutes) {
  TestServer s;
  s.write("specs/x.json", kCodecSpec);
  // Written empty just to get the path; the real media replaces it on the next line. A private
  // copy is needed because the test deletes the file at the end.
  const std::string copy = s.write("Show_Ep101_v1.mp4", "");
  fs::copy_file(kH264, copy, fs::copy_options::overwrite_existing);
  auto validate = [&] {
    return s.post_json("/api/validate", {{"path", copy}, {"specs", {"x.json"}}, {"loudness", false}}).json()["run_id"]
        .get<std::int64_t>();
  };
  // Both runs are of the same file and land in the same project, which the two rows for `key`
  // below confirm.
  const std::int64_t a = validate(), b = validate();
  const std::string key = s.get("/api/history/projects").json()[0]["key"].get<std::string>();
  EXPECT_EQ(s.get("/api/history/runs?project=" + key).json().size(), 2u);
  // Without a project the answer is an empty list, not the runs of all projects.
  EXPECT_EQ(s.get("/api/history/runs").body, "[]");

  // A piece of a query, not a list: with runs 1 and 2 it is "1&b=2", to be put behind "?a=".
  const std::string ids = std::to_string(a) + "&b=" + std::to_string(b);
  const Reply same = s.get("/api/history/diff?a=" + std::to_string(a) + "&b=" + std::to_string(a));
  EXPECT_EQ(same.status, 200);
  for (const auto& change : same.json()["changes"]) EXPECT_EQ(change["change"], "unchanged");
  EXPECT_EQ(s.get("/api/history/diff?a=" + ids).status, 200);
  // An id that is not a number or is missing is treated like one that does not exist: 404, not
  // 400.
  for (const char* bad : {"/api/history/diff?a=1&b=x", "/api/history/diff?a=1", "/api/history/run",
                          "/api/history/run?id=abc", "/api/history/run?id=999", "/api/certificate?run=999",
                          "/api/thumb?run=999"})
    EXPECT_EQ(s.get(bad).status, 404) << bad;

  // Thumbnails: a frame of the stored file, at 0 for an unreadable or negative time.
  for (const char* t : {"1.5", "abc", "-3", "1e300"}) {
    const Reply thumb = s.get("/api/thumb?run=" + std::to_string(a) + "&t=" + t);
    // 1e300 is a valid number and is taken as it is. No frame lies that far into the file, so the
    // answer is 404 and not the frame at 0.
    EXPECT_EQ(thumb.status, t == std::string("1e300") ? 404 : 200) << t;
    if (thumb.status == 200) {
      EXPECT_EQ(thumb.header("content-type"), "image/jpeg");
      // The two bytes that open every JPEG.
      EXPECT_EQ(thumb.body.substr(0, 2), "\xff\xd8");
    }
  }

  // The enlarged frame at the picture's own size; anything else asks for the thumbnail.
  const struct {
    const char* query;
    // The thumbnail is 360 pixels wide, and 1080 * 360 / 1920 = 202.5 comes out as 202. Only the
    // exact lower-case "full" asks for the large frame.
    std::pair<int, int> size;
  } sizes[] = {{"&size=full", {1920, 1080}}, {"", {360, 202}}, {"&size=FULL", {360, 202}}, {"&size=", {360, 202}}};
  for (const auto& c : sizes) {
    const Reply frame = s.get("/api/thumb?run=" + std::to_string(a) + "&t=1" + c.query);
    ASSERT_EQ(frame.status, 200) << c.query;
    EXPECT_EQ(jpeg_size(frame.body), c.size) << c.query;
  }

  const Reply cert = s.get("/api/certificate?run=" + std::to_string(a));
  EXPECT_EQ(cert.status, 200);
  EXPECT_EQ(cert.header("content-type"), "text/html; charset=utf-8");
  // The text comes from the logo that TestServer writes, so the logo is part of the page and not a
  // link to it.
  EXPECT_NE(cert.body.find("logo-mark"), std::string::npos);
  // Stricter than the interface's own 'self': by default the certificate may load nothing at all.
  EXPECT_NE(cert.header("content-security-policy").find("default-src 'none'"), std::string::npos);

  // Only the new name decides about `ok`: it must be text and not blank. A key that matches no
  // project still gets true and changes nothing.
  const struct {
    std::string body;
    bool ok;
  } renames[] = {
      {R"({"key": ")" + key + R"(", "name": "  "})", false},
      {"not json", false},
      {R"({"key": ")" + key + R"(", "name": 5})", false},
      {R"({"key": ["x"], "name": "Other"})", true},
      {R"({"key": "no-such-key", "name": "Other"})", true},
      {R"({"key": ")" + key + R"(", "name": "  The Show  "})", true},
  };
  for (const auto& c : renames) EXPECT_EQ(s.post("/api/history/rename", c.body).json()["ok"], c.ok) << c.body;
  // The spaces around the name were removed, and the two renames with a foreign key before it did
  // not touch this project.
  EXPECT_EQ(s.get("/api/history/projects").json()[0]["name"], "The Show");

  // Deleting is answered with ok even when the id matches nothing or is no number at all. The
  // count that follows shows that no run was lost.
  for (const char* body : {R"({"id": 999})", R"({"id": [1]})", R"({"id": "x"})", "{}"})
    EXPECT_EQ(s.post("/api/history/delete-run", body).body, R"({"ok": true})");
  EXPECT_EQ(s.get("/api/history/runs?project=" + key).json().size(), 2u);
  s.post_json("/api/history/delete-run", {{"id", a}});
  EXPECT_EQ(s.get("/api/history/run?id=" + std::to_string(a)).status, 404);

  // An object as key matches no project, so the one project must still be there.
  EXPECT_EQ(s.post_json("/api/history/delete-project", {{"key", {{"k", 1}}}}).body, R"({"ok": true})");
  EXPECT_EQ(s.get("/api/history/projects").json().size(), 1u);
  s.post_json("/api/history/delete-project", {{"key", key}});
  EXPECT_EQ(s.get("/api/history/projects").body, "[]");
  // Run b was never deleted by itself: it has to go with its project.
  EXPECT_EQ(s.get("/api/history/run?id=" + std::to_string(b)).status, 404);

  // The stored file itself went away: no thumbnail.
  const std::int64_t c = validate();
  fs::remove(copy);
  EXPECT_EQ(s.get("/api/thumb?run=" + std::to_string(c) + "&t=0").status, 404);
}

// While it lives, the ffmpeg this process finds first on the PATH is a
// stand-in that writes "+" to a log as it starts and "-" as it ends, so that
// how many ran at once is counted from the log, not sampled.
class CountedFfmpeg {
 public:
  // find_tool has to look up the real ffmpeg before PATH is changed, or the script would find and
  // call itself. The script does not use exec, because it has to write "-" after ffmpeg ends, and
  // it passes on ffmpeg's exit status so that the server sees failures as before. Appending with
  // >> keeps scripts that run at the same time from overwriting each other's marks.
  explicit CountedFfmpeg(const fs::path& dir) : dir_(dir / "counted-tools") {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ffmpeg") << "#!/bin/sh\nprintf + >> '" << log().string() << "'\n'"
                                   << find_tool("ffmpeg").value_or("ffmpeg") << "' \"$@\"\nstatus=$?\nprintf - >> '"
                                   << log().string() << "'\nexit $status\n";
    fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Without a PATH a usual default takes its place, both for the search now and when the
    // destructor sets it back.
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~CountedFfmpeg() {
    setenv("PATH", old_path_.c_str(), 1);
    // Taking the error code keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A copy would put PATH back and delete the scripts as soon as it was destroyed, while the
  // original still needed them.
  CountedFfmpeg(const CountedFfmpeg&) = delete;
  CountedFfmpeg& operator=(const CountedFfmpeg&) = delete;

  // The most that ran at once, and how many started in all.
  std::pair<int, int> most_at_once_and_started() const {
    std::ifstream in(log());
    int now = 0, most = 0, started = 0;
    for (char c; in.get(c);) {
      now += c == '+' ? 1 : -1;
      started += c == '+';
      most = std::max(most, now);
    }
    return {most, started};
  }

 private:
  fs::path log() const { return dir_ / "log"; }
  fs::path dir_;
  std::string old_path_;
};

// Six enlarged frames of an 8192x8192 picture asked at once: each comes back
// at 4096 pixels, no more grabs run at once than the server allows, and what
// their tools hold together stays far below the gigabyte each of them took
// at the picture's own size.
TEST(Server, FullFramesOfAHugePictureWaitTheirTurnWithinBoundedMemory) {
  TestServer s;
  const std::string square = kFixtures + "/square_8192.mov";
  // Validated before CountedFfmpeg exists, so the log holds nothing but the frame grabs.
  const Reply v =
      s.post_json("/api/validate", {{"path", square}, {"library", {"website-h264-2026"}}, {"loudness", false}});
  ASSERT_EQ(v.status, 200) << v.body;
  const std::string run = std::to_string(v.json()["run_id"].get<std::int64_t>());

  const CountedFfmpeg counted(s.root());
  std::vector<std::future<Reply>> frames;
  for (int i = 0; i < 6; ++i)
    frames.push_back(std::async(std::launch::async, [&] { return s.get("/api/thumb?run=" + run + "&t=0&size=full"); }));
  // Every answer is collected before the log is read, so no grab for these requests is still to
  // start when they are counted.
  std::vector<Reply> replies;
  for (auto& f : frames) replies.push_back(f.get());
  for (const Reply& frame : replies) {
    ASSERT_EQ(frame.status, 200);
    // Half of 8192: even the full size is limited, unlike the 1920x1080 frame in HistoryRoutes,
    // which comes back unreduced.
    EXPECT_EQ(jpeg_size(frame.body), std::make_pair(4096, 4096));
  }
  const auto [at_once, started] = counted.most_at_once_and_started();
  rusage children{};
  // Covers children that have ended and been waited for, those of earlier tests in this process
  // included. ru_maxrss is the peak of the largest single one, in KiB on Linux, and not a sum.
  getrusage(RUSAGE_CHILDREN, &children);
  // Together they hold at most as much as the largest one times how many
  // ran at once.
  const std::int64_t together_kib = at_once * children.ru_maxrss;
  std::cout << "6 full frames of 8192x8192: " << started << " ffmpeg runs, at most " << at_once << " at once, "
            << children.ru_maxrss / 1024 << " MiB the largest one, at most " << together_kib / 1024
            << " MiB resident together\n";
  EXPECT_GE(at_once, 1);
  EXPECT_LE(at_once, kFrameGrabsAtOnce);
  // In KiB, so the limit is 600 MiB for one tool and, on the next line, 2 GiB for all that ran
  // together.
  EXPECT_LT(children.ru_maxrss, 600 * 1024);
  EXPECT_LT(together_kib, 2 * 1024 * 1024);
}

// The cache lives as long as the process, so the check runs in a process
// of its own: the thread-safe style starts this binary afresh.
TEST(Server, TheLogoIsReadOnceForTheLifeOfTheProcess) {
  // Starting afresh gives the child an empty cache; a plain fork would hand it whatever earlier
  // tests had already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The logo is removed before the first certificate and written again before the second. Both
  // must lack it, which shows that even a missing logo is remembered. The child reports through
  // its exit status, 0 only if both pages were without it, and std::_Exit ends it there without
  // running destructors.
  EXPECT_EXIT(
      {
        TestServer s;
        s.write("specs/x.json", kCodecSpec);
        fs::remove(s.root() / "ui" / "logo.svg");
        const auto id = s.post_json("/api/validate", {{"path", kH264}, {"specs", {"x.json"}}, {"loudness", false}})
                            .json()["run_id"].get<std::int64_t>();
        const bool empty_box = s.get("/api/certificate?run=" + std::to_string(id)).body.find("logo-mark") ==
                               std::string::npos;
        s.write("ui/logo.svg", "<svg><title>logo-mark</title></svg>");
        const bool still_empty = s.get("/api/certificate?run=" + std::to_string(id)).body.find("logo-mark") ==
                                 std::string::npos;
        std::_Exit(empty_box && still_empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Server, AFailureARouteDoesNotHandleIsAnswered500AndServingGoesOn) {
  TestServer s;
  // The third setting is the path of the history database. A directory cannot be opened as one, so
  // the history fails on first use.
  auto handler = std::make_shared<const Handler>(
      ServerConfig{s.root() / "ui", s.root() / "specs", s.root()});  // the "database" is a directory
  const HttpResponse r = (*handler)(HttpRequest{"GET", "/api/history/projects", "/api/history/projects", "", "", {}});
  EXPECT_EQ(r.status, 500);
  // The name of the error type leads the message, as with SpecEvaluationError above. The rest
  // comes from the history code and is not fixed here.
  EXPECT_EQ(Json::parse(r.body)["error"].get<std::string>().rfind("HistoryError: ", 0), 0u) << r.body;
  EXPECT_EQ(s.get("/api/version").status, 200);
}

}  // namespace
}  // namespace corvane
