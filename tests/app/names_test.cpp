// Names as the file system holds them, through the real server: bytes that
// are not UTF-8, white space pasted around a path, and NUL characters.
#include "server_harness.h"

#include "validation/validation.h"
#include "batch/batch.h"
#include "core/errors.h"
#include "history/history.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace corvane {
namespace {

using namespace corvane::testing;

const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kH264 = kFixtures + "/h264_aac.mp4";
const std::string kVideoOnly = kFixtures + "/video_only.mp4";

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// U+00A0 takes two bytes in UTF-8, so a trim that knows only ASCII white space would leave it on
// the path.
const std::string kNoBreakSpace = "\xC2\xA0";

// The name goes into the JSON text as it is, so it must need no JSON escaping. Tests give the spec
// a name unlike its file name, which lets them tell which file was really read.
std::string spec_named(const std::string& name) {
  return R"({"name": ")" + name + R"(", "checks": [{"field": "video.codec", "rule": "exact", "value": "h264"}]})";
}

// The name of the spec a saved-file entry of a validation request loads, or
// the error it gives.
std::string loaded_spec(const fs::path& specs_dir, const std::string& file) {
  try {
    return load_specs(Json::array({file}), nullptr, nullptr, specs_dir).at(0)["name"].get<std::string>();
  } catch (const NotFoundError& e) {
    return std::string("not found: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("invalid: ") + e.what();
  }
}

// The four names are chosen to collide under careless escaping. The file with the byte E9 has the
// raw form caf%E9.json, which is also the literal name of another file; only escaping the percent
// sign too keeps the raw forms distinct.
TEST(Names, EveryListedSavedSpecLoadsWhateverBytesItsNameHolds) {
  TestServer s;
  const fs::path specs = s.root() / "specs";
  // E9 opens a three-byte sequence in UTF-8, but a dot follows it, so this name cannot be decoded
  // as UTF-8.
  s.write("specs/caf\xE9.json", spec_named("Latin-1"));
  s.write("specs/caf%E9.json", spec_named("Percent"));  // the escaped look of the one above, as a real name
  s.write("specs/100%.json", spec_named("Hundred"));
  s.write("specs/plain.json", spec_named("Plain"));

  const Json listed = s.get("/api/specs").json();
  ASSERT_EQ(listed.size(), 4u);
  // Keyed by the name inside each spec, so the checks below do not depend on the order of the
  // listing.
  std::map<std::string, std::pair<std::string, std::string>> forms;  // spec name -> (file, file_raw)
  for (const Json& entry : listed) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well. It is not alphabetical, so Json has to
    // keep the order in which the keys were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "name", "description", "check_count", "file_raw"}));
    forms[entry["name"].get<std::string>()] = {entry["file"].get<std::string>(), entry["file_raw"].get<std::string>()};
  }
  const std::string latin_shown = "caf" + kReplacement + ".json";
  // For a spec that was not listed, operator[] adds a pair of empty strings, so a missing entry
  // shows up as a mismatch here.
  EXPECT_EQ(forms["Latin-1"], std::make_pair(latin_shown, std::string("caf%E9.json")));
  // A literal percent sign becomes %25, which turns caf%E9.json into caf%25E9.json and keeps it
  // apart from the escaped byte in the line above.
  EXPECT_EQ(forms["Percent"], std::make_pair(std::string("caf%E9.json"), std::string("caf%25E9.json")));
  EXPECT_EQ(forms["Hundred"], std::make_pair(std::string("100%.json"), std::string("100%25.json")));
  EXPECT_EQ(forms["Plain"], std::make_pair(std::string("plain.json"), std::string("plain.json")));

  // Both listed forms of the Latin-1 name, through the route.
  for (const std::string& listed_form : {forms["Latin-1"].first, forms["Latin-1"].second}) {
    const Reply r =
        s.post_json("/api/validate", {{"path", kVideoOnly}, {"specs", {listed_form}}, {"loudness", false}});
    ASSERT_EQ(r.status, 200) << listed_form << ": " << r.body;
    EXPECT_EQ(r.json()["reports"][0]["spec_name"], "Latin-1");
  }

  // The escaped form always finds its own file; the displayed one does
  // wherever no other name reads the same.
  for (const auto& [name, form] : forms) EXPECT_EQ(loaded_spec(specs, form.second), name) << form.second;
  // The percent sign is followed by ".j", which is no escape, so the name works as typed although
  // its raw form is 100%25.json.
  EXPECT_EQ(loaded_spec(specs, "100%.json"), "Hundred");
  EXPECT_EQ(loaded_spec(specs, "plain.json"), "Plain");
  // caf%E9.json is the raw form of one file and the displayed name of another. The raw form wins,
  // so the result is Latin-1 and not Percent.
  EXPECT_EQ(loaded_spec(specs, "../elsewhere/caf%E9.json"), "Latin-1");  // only the last component counts
  // The hex digits of a raw form must be upper case: with e9 the text equals neither a raw form
  // nor a displayed name. The error repeats the name as it was asked for.
  EXPECT_EQ(loaded_spec(specs, "caf%e9.json"), "not found: Spec file not found: caf%e9.json");

  // A second name that displays alike makes the displayed form ambiguous.
  s.write("specs/caf\xE8.json", spec_named("Other Latin-1"));
  // An ambiguous name is a ValueError and not a NotFoundError, and neither file is picked. The raw
  // forms below still tell the two apart.
  EXPECT_EQ(loaded_spec(specs, latin_shown),
            "invalid: Several spec files show as " + latin_shown + "; name one by its file_raw form.");
  EXPECT_EQ(loaded_spec(specs, "caf%E8.json"), "Other Latin-1");
  EXPECT_EQ(loaded_spec(specs, "caf%E9.json"), "Latin-1");
}

TEST(Names, ARunUnderAFolderThatIsNotUtf8KeepsItsThumbnails) {
  TestServer s;
  s.write("specs/x.json", spec_named("Codec"));
  const std::string folder = (s.root() / "Lat\xE9in").string();
  fs::create_directories(folder);
  fs::copy_file(kH264, folder + "/clip.mp4");

  // A request's path is UTF-8 and cannot name the folder: validate as the
  // command line and a batch do, with the bytes, and record as the route
  // does, then read the answer as a page would.
  ValidationRequest request;
  request.path = folder + "/clip.mp4";
  request.spec_files = Json::array({"x.json"});
  request.with_loudness = false;
  const Json validated = validate(request, s.root() / "specs");
  const std::int64_t first = record_run(validated, s.root() / "history.db");
  ASSERT_GT(first, 0);
  const Json result = parse_json(dump_json(validated));
  EXPECT_EQ(result["resolved_path"], (s.root() / ("Lat" + kReplacement + "in") / "clip.mp4").string());
  EXPECT_EQ(result["resolved_path_raw"], (s.root() / "Lat%E9in" / "clip.mp4").string());
  EXPECT_EQ(result["properties"]["file_path"], result["resolved_path"]);

  const std::string id = std::to_string(first);
  const Json run = s.get("/api/history/run?id=" + id).json();
  EXPECT_EQ(run["file_path"], result["resolved_path"]);
  EXPECT_EQ(run["file_path_raw"], result["resolved_path_raw"]);
  const Reply thumb = s.get("/api/thumb?run=" + id + "&t=0.5");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.body.substr(0, 2), "\xff\xd8");

  // A result read back from its JSON shows U+FFFD in resolved_path; the
  // escaped key still gives the store the bytes.
  const std::int64_t again = record_run(result, s.root() / "history.db");
  ASSERT_GT(again, 0);
  EXPECT_EQ(s.get("/api/history/run?id=" + std::to_string(again)).json()["file_path_raw"], result["resolved_path_raw"]);
  EXPECT_EQ(s.get("/api/thumb?run=" + std::to_string(again) + "&t=0").status, 200);
}

// A batch records a file's path byte for byte; the stored run shows it with
// U+FFFD, which names no file, and "Validate again" sends its escaped form.
TEST(Names, ARunABatchRecordedUnderANameThatIsNotUtf8ValidatesAgain) {
  TestServer s;
  s.write("specs/x.json", spec_named("Codec"));
  const std::string file = (s.root() / "caf\xE9.mp4").string();
  fs::copy_file(kH264, file);
  BatchRequest batch;
  batch.inputs = {file};
  batch.validation.spec_files = Json::array({"x.json"});
  batch.specs_dir = s.root() / "specs";
  batch.validation.with_loudness = false;
  batch.history_db = s.root() / "history.db";
  fs::copy_file(kH264, s.root() / "100%.mp4");
  const BatchSummary summary = run_batch(batch);
  ASSERT_EQ(summary.rows.size(), 1u);
  ASSERT_TRUE(summary.rows[0].run_id);

  const Json run = s.get("/api/history/run?id=" + std::to_string(*summary.rows[0].run_id)).json();
  EXPECT_EQ(run["file_path"], (s.root() / ("caf" + kReplacement + ".mp4")).string());
  EXPECT_EQ(run["file_path_raw"], (s.root() / "caf%E9.mp4").string());
  const struct {
    Json path;
    int status;
  } cases[] = {
      {run["file_path_raw"], 200},
      {run["file_path"], 404},
      // A name that exists as it is stays itself, though it reads as the
      // escaped form of another file's (an empty file: the tools refuse it).
      {s.write("100%25.mp4", ""), 422},
  };
  for (const auto& c : cases) {
    const Reply r =
        s.post_json("/api/validate", {{"path", c.path}, {"specs", run["request"]["specs"]}, {"loudness", false}});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["resolved_path_raw"], run["file_path_raw"]);
    }
  }
}

// Runs written before file_path_raw existed: a row of the plain schema, as
// any earlier version left it, reads with the new key and keeps its
// thumbnail; a row without a path reads too.
TEST(Names, RunsStoredBeforeTheRawPathExistedStillReadAndShowFrames) {
  TestServer s;
  const std::string folder = (s.root() / "Lat\xE9in").string();
  fs::create_directories(folder);
  fs::copy_file(kH264, folder + "/clip.mp4");
  const std::string plain = s.write("plain.mp4", "");
  // The write above has already created an empty file at this path, and copy_file refuses an
  // existing target without overwrite_existing.
  fs::copy_file(kH264, plain, fs::copy_options::overwrite_existing);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s.root() / "history.db").c_str(), &db), SQLITE_OK);
  // The table definitions must come first. An INSERT without column names needs a value for every
  // column in table order, and the paths are pasted in unescaped, so the temporary root must not
  // contain a single quote.
  const std::string sql =
      std::string(kEarlierHistoryTables) +
      "INSERT INTO projects VALUES ('clip', 'Clip', '2024-01-01T00:00:00');"
      "INSERT INTO runs VALUES (1, '2024-01-01T00:00:00', 'clip', 'clip.mp4', '" + folder + "/clip.mp4',"
      " 1, '1-0', 'PASS', 0, 0, 0, '[]', '{}', '[]');"
      "INSERT INTO runs VALUES (2, '2024-01-01T00:00:01', 'clip', 'plain.mp4', '" + plain + "',"
      " 1, '1-0', 'PASS', 0, 0, 0, '[]', '{}', '[]');"
      "INSERT INTO runs VALUES (3, '2024-01-01T00:00:02', 'clip', 'clip.mp4', NULL,"
      " NULL, NULL, 'PASS', 0, 0, 0, '[]', '{}', '[]');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  // The plain path has nothing to escape, so both its forms are equal. The row with a NULL path
  // gives JSON null for both and a 404 for its thumbnail, while the run itself still answers 200.
  const struct {
    int id;
    Json file_path;
    Json file_path_raw;
    int thumb;
  } cases[] = {
      {1, (s.root() / ("Lat" + kReplacement + "in") / "clip.mp4").string(), (s.root() / "Lat%E9in" / "clip.mp4").string(), 200},
      {2, plain, plain, 200},
      {3, nullptr, nullptr, 404},
  };
  for (const auto& c : cases) {
    const Reply run = s.get("/api/history/run?id=" + std::to_string(c.id));
    ASSERT_EQ(run.status, 200) << c.id;
    EXPECT_EQ(run.json()["file_path"], c.file_path) << c.id;
    EXPECT_EQ(run.json()["file_path_raw"], c.file_path_raw) << c.id;
    EXPECT_EQ(run.json()["reports"], Json::array()) << c.id;
    EXPECT_EQ(s.get("/api/thumb?run=" + std::to_string(c.id) + "&t=0").status, c.thumb) << c.id;
  }
}

TEST(Names, WhiteSpacePastedAroundAPathIsNotPartOfIt) {
  TestServer s;
  s.write("specs/x.json", spec_named("Codec"));
  // E3 80 80 is U+3000, the ideographic space, so the second case has white space at both ends in
  // a mix of ASCII and Unicode.
  for (const std::string& pasted : {kVideoOnly + kNoBreakSpace, "\xE3\x80\x80" + kVideoOnly + " \t" + kNoBreakSpace}) {
    const Reply r = s.post_json("/api/validate", {{"path", pasted}, {"specs", {"x.json"}}, {"loudness", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["path"], kVideoOnly);
    EXPECT_EQ(r.json()["resolved_path"], kVideoOnly);
  }
  // Both pasted forms must be filed under one project, so it holds two runs.
  EXPECT_EQ(s.get("/api/history/runs?project=video_only").json().size(), 2u);

  // The service trims as well, for callers that do not come through HTTP.
  ValidationRequest request;
  request.path = kNoBreakSpace + kVideoOnly + kNoBreakSpace;
  request.spec_files = {"x.json"};
  request.with_loudness = false;
  EXPECT_EQ(validate(request, s.root() / "specs")["path"], kVideoOnly);
  // The white space follows the missing name, so the message checked below must show the trimmed
  // path.
  request.path = kVideoOnly + ".missing" + kNoBreakSpace;
  try {
    validate(request, s.root() / "specs");
    // Reached only when validate returns; without it, a call that throws nothing would pass.
    ADD_FAILURE() << "a missing file validated";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + kVideoOnly + ".missing");
  }
}

// The error validate gives for `request`, asked by a process that the
// permissions bind: root passes every folder, so as root a child process
// that has become the user "nobody" asks.
std::string error_of_unprivileged_validation(const ValidationRequest& request, const fs::path& specs) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string error = "validated";
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      error = "cannot drop privileges";
    else
      try {
        validate(request, specs);
      } catch (const Error& e) {
        error = std::string(error_kind_info(e.error_kind).name) + ": " + e.what();
      } catch (const std::exception& e) {
        error = e.what();
      }
    (void)!write(pipe_fds[1], error.data(), error.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string error;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return error;
}

TEST(Names, AFileInAFolderThatCannotBeSearchedIsDeniedNotMissing) {
  TestServer s;
  s.write("specs/x.json", spec_named("Codec"));
  const fs::path locked = s.root() / "locked";
  fs::create_directories(locked);
  fs::copy_file(kVideoOnly, locked / "clip.mp4");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);  // no search for anyone
  ValidationRequest request;
  request.spec_files = {"x.json"};
  request.with_loudness = false;
  request.path = (locked / "clip.mp4").string();
  const std::string denied = error_of_unprivileged_validation(request, s.root() / "specs");
  request.path = (locked / "gone.mp4").string();
  // Behind a folder that cannot be searched, a name that is not there is
  // denied too: nothing can tell the two apart.
  const std::string gone = error_of_unprivileged_validation(request, s.root() / "specs");
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(denied, "ValueError: Permission denied: " + (locked / "clip.mp4").string());
  EXPECT_EQ(gone, "ValueError: Permission denied: " + (locked / "gone.mp4").string());
  request.path = (s.root() / "gone.mp4").string();
  EXPECT_EQ(error_of_unprivileged_validation(request, s.root() / "specs"),
            "NotFoundError: File not found: " + request.path);
}

TEST(Names, ANulCharacterInAPathOrNameIsRefused) {
  TestServer s;
  s.write("specs/x.json", spec_named("Codec"));
  const std::string copy = s.write("Show_v1.mp4", "");
  fs::copy_file(kVideoOnly, copy, fs::copy_options::overwrite_existing);
  // One accepted run comes first, so that there is a project which the rename and delete requests
  // below could change.
  ASSERT_EQ(s.post_json("/api/validate", {{"path", copy}, {"specs", {"x.json"}}, {"loudness", false}}).status, 200);
  const std::string key = "show";
  ASSERT_EQ(s.get("/api/history/projects").json()[0]["key"], key);

  // The length is needed: built from the literal alone, the string would end at its first NUL and
  // be empty.
  const std::string nul("\0", 1);
  const std::string path_error = "The path contains a NUL character.";
  const std::string key_error = "The project key contains a NUL character.";
  // A C call stops reading at the NUL, so Show_v1.mp4, NUL, ".txt" would open the real copy. The
  // messages also fix the order of checks: the NUL is reported before an unknown library id or
  // missing targets. In the query the NUL arrives as %00 and is found after decoding.
  const struct {
    std::string target;
    Json body;  // null for a GET
    std::string error;
  } cases[] = {
      {"/api/validate", {{"path", copy + nul + ".txt"}, {"specs", {"x.json"}}, {"loudness", false}}, path_error},
      {"/api/validate", {{"path", kVideoOnly + nul}, {"library", {"no-such-id"}}}, path_error},
      {"/api/validate", {{"path", nul + kVideoOnly}}, path_error},  // before the missing targets
      {"/api/validate", {{"path", copy}, {"specs", {"x.json" + nul + ".txt"}}}, "The spec file name contains a NUL character."},
      {"/api/history/rename", {{"key", key + nul}, {"name", "Other"}}, key_error},
      {"/api/history/rename", {{"key", key}, {"name", "The" + nul + "Show"}}, "The project name contains a NUL character."},
      {"/api/history/delete-project", {{"key", key + nul + "x"}}, key_error},
      {"/api/history/runs?project=" + key + "%00", nullptr, key_error},
  };
  for (const auto& c : cases) {
    const Reply r = c.body.is_null() ? s.get(c.target) : s.post_json(c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << dump_json(c.body);
    EXPECT_EQ(r.json()["error"], c.error) << c.target << " " << dump_json(c.body);
  }
  // Nothing was recorded, renamed or deleted.
  const Json projects = s.get("/api/history/projects").json();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "Show");
  // Still only the accepted run; the refused validations added none.
  EXPECT_EQ(projects[0]["runs"], 1);
}

}  // namespace
}  // namespace corvane
