/*
 * Checks batch validation of media files at two levels: library functions called in process
 * (listing inputs, reading and sharing out shards, run_batch with its callbacks) and the built
 * binary run as a child process. A typical command test copies fixture media into a temporary
 * folder, writes a one-check spec, runs the binary with --out, then parses the JSON lines and
 * compares them with the exit status and the printed text. The command tests share a fixture that
 * points CORVANE_HISTORY_DB at a temporary database, which the children inherit and the tests open
 * directly. The statuses expected are 0 for passes, 1 for warnings, 2 for failures, 3 when a file
 * was not analysed, 4 for a refused command and 130 for a stopped batch.
 */
#include "app/undecodable_media.h"
#include "batch/batch.h"
#include "batch/merge.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/process.h"
#include "history/history.h"
#include "history/history_fixtures.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

// Handed to posix_spawn in start_batch, so that a child started there sees the CORVANE_HISTORY_DB
// set by the test fixture.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Read from and not written to: delivery() copies files out of it, so tests are free to add, grow
// or delete media in their own copy.
const fs::path kFixtures = fs::path(CORVANE_FIXTURE_DIR) / "batch";

// Owns one uniquely named folder and removes it with its contents on destruction. Pass it by
// reference: a copy would hold the same path and delete the folder when it dies.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-batch-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and path_ can be set only after the call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The top folder gets its owner rights back first, because remove_all cannot empty a folder it
    // may not enter. The error_code overloads keep both calls from throwing out of a destructor.
    // Folders further down are not touched here, so a test that locks one must unlock it itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Returns a std::string rather than a path, so results can be joined with + into messages and
  // passed as arguments. Since / binds tighter than +, "Cannot read " + dir / "x" joins the text
  // to the finished path without parentheses.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Makes missing parent folders and replaces an existing file. Binary mode keeps carriage returns,
// NULs and invalid UTF-8 as given, and the temporary stream closes at the end of its statement, so
// the text is on disk when the function returns.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist reads as an empty string, not an error. The loops that wait for a
// child's first output rely on this, as they start reading before the child has created the file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses every line, including a last one without a newline. Tests that read while a batch is
// still writing therefore depend on the batch adding its lines whole. A missing or empty file
// gives no lines.
std::vector<Json> read_lines(const std::string& path) {
  std::vector<Json> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(parse_json(line));
  return lines;
}

// Keyed by bare file name, so sub/damaged.mp4 is found as "damaged.mp4", and of two files with one
// name in different folders the later line wins. Looking up an absent name with [] adds a null
// entry, so check the size before using [] on the result.
std::map<std::string, Json> lines_by_name(const std::string& path) {
  std::map<std::string, Json> out;
  for (Json& line : read_lines(path)) out[fs::path(line["path"].get<std::string>()).filename().string()] = line;
  return out;
}

// A spec that passes 320-pixel-wide pictures and fails the others (or
// warns, as a recommendation).
std::string width_spec(const TempDir& dir, const char* severity = "required") {
  // The severity is part of the file name, so a required and a recommended spec can lie in one
  // folder at the same time. A second call with the same severity writes the same text again.
  const std::string path = dir / (std::string("width-") + severity + ".json");
  // The spec name and the check label are what later expectations quote: a failure of this check
  // is reported as "Width 320: Width".
  write_file(path, std::string(R"({"name": "Width 320", "checks": [{"field": "video.width", "label": "Width",)") +
                       R"( "rule": "exact", "value": 320, "severity": ")" + severity +
                       R"(", "fix": "Scale the picture to 320 pixels."}]})");
  return path;
}

// The fixture folder copied (links out of a folder are not followed, and
// tests add files of their own), with the files named in `only` or all.
std::string delivery(const TempDir& dir, std::vector<std::string> only = {}) {
  const fs::path root = dir.path() / "delivery";
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
    if (!entry.is_regular_file()) continue;
    // The path relative to the fixture folder is kept in the copy, so files under sub/ stay under
    // sub/ and the tests also cover nested folders.
    const fs::path rel = fs::relative(entry.path(), kFixtures);
    // Compares bare names, so "no_audio.mkv" selects sub/no_audio.mkv. A name that matches nothing
    // is left out without an error.
    if (!only.empty() && std::find(only.begin(), only.end(), rel.filename().string()) == only.end()) continue;
    fs::create_directories((root / rel).parent_path());
    // copy_file throws when the target exists, so delivery() can be called once for each TempDir.
    // Tests that need several deliveries make a TempDir for each.
    fs::copy_file(entry.path(), root / rel);
  }
  return root.string();
}

// Runs "corvane batch" to its end and returns its status and both outputs. The arguments are taken
// by value because the program and subcommand are put in front of them. The time limit turns a
// hang into a failure; start_batch is the variant for tests that must act while the batch runs.
ProcessResult batch(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_BINARY, "batch"});
  return run_process(args, std::chrono::seconds(180));
}

// GoogleTest builds a new fixture object for each test, so each starts with its own empty folder
// and no history. The variable it sets belongs to the whole process, so these tests must not run
// side by side in threads.
class BatchCommand : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CORVANE_HISTORY_DB", (dir / "history.db").c_str(), 1); }
  // Unset while dir still exists, since members are destroyed after TearDown. Later tests in the
  // process then do not point at a deleted folder.
  void TearDown() override { unsetenv("CORVANE_HISTORY_DB"); }
  // The files of `root` one after the other, probed only, recording nothing.
  BatchRequest one_at_a_time(const std::string& root) {
    BatchRequest request;
    request.inputs = {root};
    request.validation.specs = {parse_json(read_file(width_spec(dir)))};
    request.validation.with_loudness = false;
    // With one job, a file's done callback comes before the next file's start. The tests that stop
    // the batch, delete a file or grow one from inside a callback depend on that order.
    request.jobs = 1;
    request.record = Record::Off;
    return request;
  }
  TempDir dir;
};

// ---------------------------------------------------------------------------
// Inputs

TEST(BatchInputs, RecognisesMediaByExtensionInAnyCase) {
  // Covers upper, lower and mixed case, and a name with two dots, where the last extension
  // decides.
  for (const char* name : {"a.mp4", "A.MOV", "b.Mxf", "c.wav", "x.y.mkv", "d.TS", "e.Mpeg", "f.eac3", "g.y4m"})
    EXPECT_TRUE(is_media_name(name)) << name;
  // Near misses: no dot, nothing before the dot, a known extension followed by another, an empty
  // one, ones that are a letter short or long, and one with bytes outside ASCII.
  for (const char* name : {"notes.txt", "mp4", ".mp4", "a.mp4.part", "a.", "a.t", "a.tss", "a.mpeg4", "a.aiffaiff",
                           "a.\xc3\xa9mov"})
    EXPECT_FALSE(is_media_name(name)) << name;
}

TEST(BatchInputs, WalksTheTreeOnceSkippingHiddenAndOutsideLinks) {
  // A separate TempDir, so that the link made to it below really leaves the walked tree.
  TempDir outside;
  write_file(outside / "elsewhere.mp4", "x");
  TempDir dir;
  const fs::path root = dir.path() / "d";
  write_file((root / "b.MOV").string(), "bb");
  write_file((root / "notes.txt").string(), "x");
  write_file((root / ".hidden.mp4").string(), "x");
  write_file((root / ".cache/in_hidden.mp4").string(), "x");
  write_file((root / "sub/a.mp4").string(), "aaa");
  // A line break, markup characters and a byte that is not valid UTF-8: the listing must hand the
  // name back byte for byte.
  write_file((root / "sub/line\nbreak <b>&amp; \xff.mkv").string(), "x");
  fs::create_directory_symlink("..", root / "sub/loop");            // back to the root: a loop
  fs::create_symlink(root / "b.MOV", root / "sub/same_as_b.mp4");   // the same file again
  fs::create_symlink(outside / "elsewhere.mp4", root / "out.mp4");  // out of the tree
  // The FIFO has a media name and is expected in the listing, so listing must not open it: opening
  // a FIFO for reading waits until a writer appears. It is refused later, when the file itself is
  // analysed.
  ASSERT_EQ(mkfifo((root / "sub/pipe.wav").c_str(), 0644), 0);

  // b.MOV can be reached three ways here: through the folder, through the link sub/same_as_b.mp4
  // and as an input of its own. It must be listed once.
  const BatchListing listing = list_batch_inputs({root.string(), (root / "b.MOV").string()});
  std::vector<std::string> paths;
  // relative() resolves links, so a link listed beside its target would show up as a second entry
  // of the same name and fail the comparison.
  for (const BatchInput& f : listing.files) paths.push_back(fs::relative(f.path, root).string());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"b.MOV", "sub/a.mp4", "sub/line\nbreak <b>&amp; \xff.mkv", "sub/pipe.wav"}));
  EXPECT_EQ(listing.files[1].size, 3);
  EXPECT_TRUE(listing.warnings.empty());
}

// The walk keeps each folder's entries in path order so that the final sort
// has nothing to do; names that sort around "/" and a link to a folder (which
// the walk orders as a file) must still come out in byte order.
TEST(BatchInputs, ListsInPathByteOrder) {
  TempDir dir;
  const fs::path root = dir.path() / "d";
  // The names differ where the bytes around "/" matter: "-" is 0x2D, "." 0x2E, "/" 0x2F and "0"
  // 0x30. That gives a-b.mov, a.mov, a/b/y.mov, a0.mov. "B" (0x42) sorts before "a" (0x61), and
  // 0xE9 comes last only if bytes are compared as unsigned.
  for (const char* name : {"a.mov", "a-b.mov", "a0.mov", "a/x.mov", "a/b/y.mov", "ab/z.mov", "\xe9.mov", "B.mov"})
    write_file((root / name).string(), "x");
  write_file((root / "real/w.mov").string(), "x");
  fs::create_directory_symlink(root / "real", root / "a.link");

  const BatchListing listing = list_batch_inputs({root.string()});
  std::vector<std::string> paths;  // as listed: relative() would resolve the link
  // Cuts off the root and the slash after it, leaving the rest of the path exactly as it was
  // listed.
  for (const BatchInput& f : listing.files) paths.push_back(f.path.substr(root.string().size() + 1));
  // real/w.mov is the file a.link/w.mov already named.
  EXPECT_EQ(paths, (std::vector<std::string>{"B.mov", "a-b.mov", "a.link/w.mov", "a.mov", "a/b/y.mov", "a/x.mov",
                                             "a0.mov", "ab/z.mov", "\xe9.mov"}));
}

TEST(BatchInputs, RefusesPathsThatGiveNoFiles) {
  TempDir dir;
  write_file(dir / "file.mp4", "x");
  write_file(dir / "texts/readme.txt", "x");
  fs::create_directory(dir / "empty");
  // The kind matters for file.mp4: a single file is a valid input elsewhere, as b.MOV is in the
  // walk test, and is refused here because folders are asked for. An empty folder and one with
  // just a text file get the same message.
  const struct {
    std::vector<std::string> paths;
    InputsAre kind;
    std::string message;
  } cases[] = {
      {{dir / "missing"}, InputsAre::FilesOrFolders, "No such file or folder: " + dir / "missing"},
      {{dir / "file.mp4"}, InputsAre::Folders, dir / "file.mp4" + " is a file, not a folder."},
      {{dir / "empty"},
       InputsAre::FilesOrFolders,
       "The folder " + dir / "empty" + " holds no media file (none of its files has a media extension)."},
      {{dir / "texts"},
       InputsAre::Folders,
       "The folder " + dir / "texts" + " holds no media file (none of its files has a media extension)."},
      {{}, InputsAre::FilesOrFolders, "No file or folder given."},
  };
  for (const auto& c : cases) {
    try {
      list_batch_inputs(c.paths, c.kind);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test through GoogleTest.
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(BatchInputs, SkipsAnUnreadableSubfolderWithAWarning) {
  TempDir dir;
  write_file(dir / "d/ok.mp4", "x");
  write_file(dir / "d/locked/hidden.mp4", "x");
  // Root reads every folder: the walk runs as a user the folder refuses.
  constexpr auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
  // mkdtemp makes its folder accessible to the owner alone. Without opening it and "d", the other
  // user would already be stopped above "locked", and the test would meet a different refusal.
  fs::permissions(dir.path(), open_to_all);
  fs::permissions(dir.path() / "d", open_to_all);
  fs::permissions(dir.path() / "d/locked", fs::perms::none);
  testing::as_unprivileged_user([&] {
    const BatchListing listing = list_batch_inputs({dir / "d"});
    // ASSERT leaves just the lambda, since it returns from the function it stands in, so the
    // rights are still restored below.
    ASSERT_EQ(listing.files.size(), 1u);
    ASSERT_EQ(listing.warnings.size(), 1u);
    EXPECT_EQ(listing.warnings[0], "cannot read folder " + dir / "d/locked" + ": Permission denied");
  });
  // TempDir's destructor restores the top folder only, so without this a non-root user could not
  // remove the tree.
  fs::permissions(dir.path() / "d/locked", fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// Shards

TEST(BatchShards, ParsesIndexOfCountAndRefusesTheRest) {
  EXPECT_EQ(parse_shard("0/1").count, 1);
  EXPECT_EQ(parse_shard("2/3").index, 2);
  // The index counts from 0, so 2/2 is already out of range. 0/0 is refused for its count, not its
  // index, which shows that the count is judged first. A sign or a leading space breaks the I/N
  // form, and the text is echoed as given, hence the double space in the last message.
  const std::pair<const char*, const char*> bad[] = {
      {"3/2", "--shard 3/2: the index must be below the count (0 to 1)."},
      {"2/2", "--shard 2/2: the index must be below the count (0 to 1)."},
      {"0/0", "--shard 0/0: N must be 1 to 100000 shards."},
      {"-1/3", "--shard -1/3: give I/N, the shard index I from 0 to N-1 of N shards (as 0/4)."},
      {"a/b", "--shard a/b: give I/N, the shard index I from 0 to N-1 of N shards (as 0/4)."},
      {"1", "--shard 1: give I/N, the shard index I from 0 to N-1 of N shards (as 0/4)."},
      {" 1/3", "--shard  1/3: give I/N, the shard index I from 0 to N-1 of N shards (as 0/4)."},
  };
  for (const auto& [text, message] : bad) {
    try {
      parse_shard(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      // what() returns a char pointer, and comparing two of those would compare addresses.
      // Wrapping one side in a std::string compares the text.
      EXPECT_EQ(e.what(), std::string(message));
    }
  }
}

TEST(BatchShards, TakesTheShardFromTheScheduler) {
  using Env = std::map<std::string, std::string>;
  // Worked values: task 11 of 10 to 12 is index 11 - 10 = 1 of 3 shards. With a step of 2, task 4
  // of 0 to 6 is index 4 / 2 = 2, and the count is 6 / 2 + 1 = 4. JOB_COMPLETION_INDEX carries no
  // count, so that has to come from --shards.
  const struct {
    Env env;
    std::optional<int> shards;
    std::optional<std::pair<int, int>> shard;  // nullopt: none
    // Null where the call is expected to succeed.
    const char* error;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, nullptr},
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "3"}}, std::nullopt, {{2, 3}}, nullptr},
      {{{"SLURM_ARRAY_TASK_ID", "11"}, {"SLURM_ARRAY_TASK_MIN", "10"}, {"SLURM_ARRAY_TASK_MAX", "12"}},
       std::nullopt,
       {{1, 3}},
       nullptr},
      {{{"SLURM_ARRAY_TASK_ID", "4"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "6"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       std::nullopt,
       {{2, 4}},
       nullptr},
      {{{"JOB_COMPLETION_INDEX", "1"}}, 4, {{1, 4}}, nullptr},
      {{{"JOB_COMPLETION_INDEX", "1"}},
       std::nullopt,
       std::nullopt,
       "JOB_COMPLETION_INDEX is set: give the Job's completions as --shards N."},
      {{{"JOB_COMPLETION_INDEX", "4"}},
       4,
       std::nullopt,
       "JOB_COMPLETION_INDEX with --shards makes no shard: task 4 of 4."},
      {{{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
       std::nullopt,
       std::nullopt,
       "SLURM_ARRAY_TASK_ID=x is not a whole number."},
      {{{"SLURM_ARRAY_TASK_ID", "1"}},
       std::nullopt,
       std::nullopt,
       "SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT or SLURM_ARRAY_TASK_MIN/MAX."},
  };
  for (const auto& c : cases) {
    // Stands in for getenv, with null for an unset name, so the cases do not touch the real
    // environment. The returned pointers stay valid because they point into the case table.
    const auto lookup = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    try {
      const auto shard = shard_from_environment(lookup, c.shards);
      EXPECT_EQ(c.error, nullptr);
      ASSERT_EQ(shard.has_value(), c.shard.has_value());
      // Both sides may be empty after the ASSERT above, and an empty optional must not be
      // dereferenced.
      if (shard) {
        EXPECT_EQ(std::make_pair(shard->index, shard->count), *c.shard);
      }
    } catch (const ValueError& e) {
      // For a case that should succeed, c.error is null. EXPECT_STREQ counts null as different
      // from any string, so an unexpected exception fails here.
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(BatchShards, SharesAreDisjointCompleteAndBalancedBySize) {
  std::vector<BatchInput> files;
  // The names run from f100 to f139, and equal length makes their text order match their number
  // order. f107 has 1,000,000 bytes; the other 39 files have 39,773 together, so a balanced split
  // leaves the big file alone.
  for (int i = 0; i < 40; ++i) files.push_back({"f" + std::to_string(100 + i), i == 7 ? 1'000'000 : 1000 + i});
  std::set<std::string> seen;
  std::vector<std::int64_t> bytes;
  for (int i = 0; i < 3; ++i) {
    const auto share = take_shard(files, {i, 3});
    EXPECT_TRUE(std::is_sorted(share.begin(), share.end(),
                               [](const BatchInput& a, const BatchInput& b) { return a.path < b.path; }));
    std::int64_t total = 0;
    for (const auto& f : share) {
      // insert() reports false for a path seen before, which proves the shares disjoint. The size
      // comparison after the loop proves that no file was left out.
      EXPECT_TRUE(seen.insert(f.path).second) << f.path << " in two shares";
      total += f.size;
    }
    bytes.push_back(total);
    // The one big file makes a share of its own; the others split the rest.
    if (total >= 1'000'000) {
      EXPECT_EQ(share.size(), 1u);
    }
  }
  EXPECT_EQ(seen.size(), files.size());
  // The small files make about 19,900 bytes a share and the largest of them has 1039, so 1100
  // allows a difference of roughly one file. The line also expects the big file in share 0; in
  // share 1 or 2 it would push the difference close to a million.
  EXPECT_LE(std::abs(bytes[1] - bytes[2]), 1100);
  // The same list gives the same shares.
  EXPECT_EQ(take_shard(files, {1, 3}).front().path, take_shard(files, {1, 3}).front().path);
}

// ---------------------------------------------------------------------------
// The command line

TEST_F(BatchCommand, ValidatesAFolderIntoWholeLinesAndRecordsRuns) {
  const std::string root = delivery(dir);
  ASSERT_EQ(mkfifo((root + "/sub/pipe.mp4").c_str(), 0644), 0);  // refused for itself only
  const std::string out = dir / "out.jsonl";
  // Without --qc its one check is skipped: not checked, and never a pass.
  const std::string freeze = dir / "freeze.json";
  // The field comes from the qc analysis, which this run does not ask for, and "skip" is what
  // turns the missing value into NOT_CHECKED.
  write_file(freeze, R"({"name": "Freeze", "checks": [{"field": "qc.freeze_segment_count", "rule": "exact",)"
                     R"( "value": 0, "on_missing": "skip"}]})");
  // Two jobs may finish in either order, so the output is looked up by file name and not by line
  // number.
  const ProcessResult r = batch({root, "--spec", width_spec(dir), "--spec", freeze, "-j", "2", "--out", out});
  EXPECT_EQ(r.exit_status, 3) << r.err;  // the damaged file and the FIFO were not analysed

  auto lines = lines_by_name(out);
  // Four fixture files and the FIFO. This has to be an ASSERT, since [] on the map would quietly
  // add a null entry for a missing file.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines["clean.mp4"]["verdict"], "PASS");
  EXPECT_EQ(lines["failing.MOV"]["verdict"], "FAIL");
  EXPECT_EQ(lines["failing.MOV"]["first_failure"], "Width 320: Width");
  EXPECT_EQ(lines["no_audio.mkv"]["verdict"], "PASS");
  EXPECT_TRUE(lines["damaged.mp4"]["verdict"].is_null());
  EXPECT_FALSE(lines["damaged.mp4"]["error"].get<std::string>().empty());
  EXPECT_NE(lines["pipe.mp4"]["error"].get<std::string>().find("is a named pipe (FIFO), not a media file"),
            std::string::npos)
      << lines["pipe.mp4"]["error"];
  const Json& clean = lines["clean.mp4"];
  struct stat st {};
  ASSERT_EQ(stat((root + "/clean.mp4").c_str(), &st), 0);
  EXPECT_EQ(clean["size"], static_cast<std::int64_t>(st.st_size));
  // The signature is the size in bytes, a dash and the modification time in whole seconds: 1000
  // bytes modified at second 50 gives "1000-50".
  EXPECT_EQ(clean["signature"], std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec));
  // Counted over both specs: the width check passed and the freeze check was skipped. The verdict
  // is still PASS, so an unchecked item neither fails nor warns.
  EXPECT_EQ(clean["counts"], parse_json(R"({"PASS": 1, "FAIL": 0, "WARN": 0, "NOT_CHECKED": 1})"));
  EXPECT_EQ(clean["reports"][0]["spec_name"], "Width 320");
  // Every analysed file is in the history, as the app would file it.
  const Json run = get_run(clean["run_id"].get<std::int64_t>(), dir / "history.db");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["verdict"], "PASS");
  EXPECT_EQ(run["file_sig"], clean["signature"]);

  // The summary names each file with its first failing check.
  const size_t row = r.out.find("failing.MOV ");
  // The trailing space picks the table row, where the name is padded, and the row is then cut at
  // its line break.
  ASSERT_NE(row, std::string::npos) << r.out;
  // The numbers are 0 passed, 1 failed, 0 warned and 1 not checked, the last being the skipped
  // freeze check.
  EXPECT_TRUE(r.out.substr(row, r.out.find('\n', row) - row).ends_with(" FAIL         0     1     0            1  Width 320: Width"))
      << r.out;
  EXPECT_NE(r.out.find("5 files: 2 PASS, 0 WARN, 1 FAIL, 2 not analysed.\n"), std::string::npos) << r.out;
}

// A few tiny files, so that a batch with one file at a time takes a while.
std::string many_files(const TempDir& dir, int count) {
  const std::string root = delivery(dir, {"clean.mp4"});
  // count includes clean.mp4, so 4 gives clean.mp4 and copy101 to copy103. Starting at 101 keeps
  // the numbers three digits wide, and "cl" sorts before "co", so clean.mp4 is always the first
  // file of the batch.
  for (int i = 1; i < count; ++i) fs::copy_file(root + "/clean.mp4", root + "/copy" + std::to_string(100 + i) + ".mp4");
  return root;
}

TEST_F(BatchCommand, RunnerReportsEachFileAndStopsWhenAsked) {
  const std::string root = many_files(dir, 4);
  BatchRequest request = one_at_a_time(root);
  std::stop_source stop;
  std::vector<std::string> events;
  BatchCallbacks callbacks;
  callbacks.on_file_started = [&](const std::string& path) {
    events.push_back("start " + fs::path(path).filename().string());
  };
  callbacks.on_file_done = [&](const BatchFileResult& r) {
    events.push_back("done " + fs::path(r.path).filename().string() + " " + r.verdict);
    EXPECT_EQ(r.reports.size(), 1u);
    // Each file adds a start and a done entry, so four entries mean that the second file has just
    // finished. With one job the third has not begun, and the expected list shows that it never
    // does.
    if (events.size() == 4) stop.request_stop();  // after the second file
  };
  std::vector<std::size_t> done_counts;
  callbacks.on_progress = [&](const BatchProgress& p) {
    // The total stays at four for the whole run, although the stop leaves two files undone.
    EXPECT_EQ(p.total, 4u);
    done_counts.push_back(p.done);
  };
  const BatchSummary summary = run_batch(request, callbacks, stop.get_token());
  EXPECT_EQ(events, (std::vector<std::string>{"start clean.mp4", "done clean.mp4 PASS", "start copy101.mp4",
                                              "done copy101.mp4 PASS"}));
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(summary.rows.size(), 2u);
  // 130 is the shell's value for a program ended by an interrupt (128 + 2). Both finished files
  // passed, so being cancelled outranks their verdicts.
  EXPECT_EQ(batch_exit_status(summary), 130);
  EXPECT_TRUE(std::is_sorted(done_counts.begin(), done_counts.end()));
}

TEST_F(BatchCommand, AFileThatVanishesGetsItsErrorAndTheBatchGoesOn) {
  const std::string root = many_files(dir, 3);
  BatchRequest request = one_at_a_time(root);
  request.out_path = dir / "out.jsonl";
  BatchCallbacks callbacks;
  callbacks.on_file_done = [&](const BatchFileResult& r) {
    // copy101.mp4 is already on the list of inputs but not yet started, so it vanishes between
    // listing and analysis.
    if (r.path.ends_with("clean.mp4")) fs::remove(root + "/copy101.mp4");
  };
  const BatchSummary summary = run_batch(request, callbacks);
  EXPECT_EQ(batch_exit_status(summary), 3);
  auto lines = lines_by_name(dir / "out.jsonl");
  EXPECT_EQ(lines["copy101.mp4"]["error"], "File not found: " + root + "/copy101.mp4");
  EXPECT_EQ(lines["copy102.mp4"]["verdict"], "PASS");
}

// A master still being copied in: it grows while it is probed, so what was
// measured is not the file that will be delivered.
TEST_F(BatchCommand, AFileThatGrowsWhileAnalysedGetsItsErrorAndTheBatchGoesOn) {
  const std::string root = many_files(dir, 3);
  BatchRequest request = one_at_a_time(root);
  request.out_path = dir / "out.jsonl";
  // Lives outside the callbacks because one starts it and another ends it. A jthread asks its
  // thread to stop and joins it on destruction, so leaving the test early does not leave a writer
  // running.
  std::jthread copier;
  BatchCallbacks callbacks;
  callbacks.on_file_started = [&](const std::string& path) {
    if (!path.ends_with("copy101.mp4")) return;
    // The path is captured by value, since the callback's reference need not outlive the call
    // while the thread goes on using it.
    copier = std::jthread([path](std::stop_token stop) {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      while (!stop.stop_requested()) {
        // Flushed each time so that the size on disk really changes every few milliseconds.
        // Unflushed data could sit in the stream's buffer, and the file would look unchanged
        // during the analysis.
        out << std::string(4096, '\0') << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  };
  callbacks.on_file_done = [&](const BatchFileResult& r) {
    if (r.path.ends_with("copy101.mp4")) copier = {};  // stops and joins the copy
  };
  const BatchSummary summary = run_batch(request, callbacks);
  EXPECT_EQ(batch_exit_status(summary), 3);
  auto lines = lines_by_name(dir / "out.jsonl");
  EXPECT_EQ(lines["copy101.mp4"]["error"],
            "The file changed while it was analysed; validate it again once it is complete.");
  // Accepts a line with no verdict key as well as one where it is null.
  EXPECT_FALSE(lines["copy101.mp4"].value("verdict", Json()).is_string());
  EXPECT_EQ(lines["clean.mp4"]["verdict"], "PASS");
  EXPECT_EQ(lines["copy102.mp4"]["verdict"], "PASS");
}

TEST_F(BatchCommand, ExitStatusIsTheWorstVerdict) {
  const std::string required = width_spec(dir), recommended = width_spec(dir, "recommended");
  // The second file decides each row: a pass keeps 0, a failed recommendation gives 1, a failed
  // requirement 2, and a file that could not be analysed gives 3 even beside a failing one.
  const struct {
    std::vector<std::string> files;
    std::string spec;
    int status;
  } cases[] = {
      {{"clean.mp4", "no_audio.mkv"}, required, 0},
      {{"clean.mp4", "failing.MOV"}, recommended, 1},
      {{"clean.mp4", "failing.MOV"}, required, 2},
      {{"failing.MOV", "damaged.mp4"}, required, 3},
  };
  for (const auto& c : cases) {
    // A folder for each case, because delivery() cannot copy into the same one twice.
    TempDir here;
    const ProcessResult r = batch({delivery(here, c.files), "--spec", c.spec, "--no-loudness", "--no-record"});
    EXPECT_EQ(r.exit_status, c.status) << c.files[1] << "\n" << r.out << r.err;
  }
}

// Audio FFmpeg cannot decode gives the file a verdict, not an error row:
// its loudness checks are missing values with the reason.
TEST_F(BatchCommand, AudioThatCannotBeDecodedGetsAVerdict) {
  const fs::path root = dir / "undecodable";
  fs::create_directories(root);
  write_file(root / "unknown_codec.wav", testing::unknown_codec_wav());
  const std::string out = dir / "out.jsonl";
  // Loudness stays switched on here, unlike in most tests around it, because its missing value is
  // what is being checked.
  const ProcessResult r = batch({root, "--library", "ebu-r128-2026", "--no-record", "--out", out});
  EXPECT_EQ(r.exit_status, 1) << r.err;  // the missing loudness warns
  // Copied, not bound to a reference into the map: the map is a temporary that is gone after this
  // statement.
  const Json line = lines_by_name(out)["unknown_codec.wav"];
  EXPECT_EQ(line["verdict"], "WARN") << line;
  EXPECT_TRUE(line["error"].is_null());
  EXPECT_EQ(line["properties"]["loudness"]["reason"],
            "FFmpeg could not decode the audio: Decoder (codec none) not found for input stream #0:0");
}

TEST_F(BatchCommand, ReadsPathsFromAListOrStandardInput) {
  const std::string root = delivery(dir);
  // Mixes CRLF and LF endings, blank lines and a repeated path. A carriage return left on a name
  // would make it a file that does not exist.
  write_file(dir / "list.txt",
             "\r\n" + root + "/clean.mp4\r\n\r\n" + root + "/clean.mp4\n" + root + "/sub/no_audio.mkv\r\n");
  const std::string out = dir / "out.jsonl";
  ProcessResult r =
      batch({"--from", dir / "list.txt", "--spec", width_spec(dir), "--no-loudness", "--no-record", "--out", out});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_lines(out).size(), 2u);  // a path given twice is validated once

  // After the script, "sh" becomes $0, the folder $1 and the binary $2, so paths reach bash as
  // arguments and need no quoting in the script. find gives no fixed order, while the output
  // compared below is in path order.
  r = run_process(
      {"bash", "-c", "find \"$1\" -name '*.mp4' -print0 | \"$2\" batch --from - -0 --list", "sh", root, CORVANE_BINARY},
      std::chrono::seconds(60));
  // -0 holds for what --list writes too.
  EXPECT_EQ(r.out, root + "/clean.mp4" + '\0' + root + "/sub/damaged.mp4" + '\0');
}

// Lists that are not lists of paths end at once with the reason, however
// much there is to read, and hold no more of it than one name.
TEST_F(BatchCommand, RefusesAFromListThatIsNotText) {
  // PATH_MAX counts the closing NUL, so a name of PATH_MAX characters is the shortest one that
  // cannot be a path.
  write_file(dir / "long.txt", dir / "a.mp4\n" + std::string(PATH_MAX, 'a') + "\n");
  // The explicit length of 4 keeps the bytes after the NUL; built from the literal alone, the
  // string would stop at "x".
  write_file(dir / "binary.txt", dir / "a.mp4\n" + std::string("x\0y\n", 4));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--from", "/dev/zero"},
       "corvane batch: --from /dev/zero: line 1 holds a NUL byte: not a text list (give -0 for NUL-separated names, "
       "as find -print0 writes them).\n"},
      {{"--from", "/dev/zero", "-0"},
       "corvane batch: --from /dev/zero: name 1 is empty (two NULs in a row): not a list of NUL-separated names.\n"},
      {{"--from", dir / "long.txt"},
       "corvane batch: --from " + dir / "long.txt" + ": line 2 is longer than PATH_MAX (" + std::to_string(PATH_MAX) +
           " bytes): not a list of paths.\n"},
      {{"--from", dir / "binary.txt"},
       "corvane batch: --from " + dir / "binary.txt" +
           ": line 2 holds a NUL byte: not a text list (give -0 for NUL-separated names, as find -print0 writes "
           "them).\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--spec", width_spec(dir), "--list"});
    const ProcessResult r = batch(args);  // a list read without end would time out
    EXPECT_EQ(r.exit_status, 4) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  // For RUSAGE_CHILDREN, ru_maxrss is the peak of the largest child waited for so far, not a sum,
  // and Linux gives it in KiB. Children of earlier tests in the same process count too.
  rusage children{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  // The limit is 100 MiB. A run that gathered the endless input in memory would go past it.
  EXPECT_LT(children.ru_maxrss, 100 * 1024) << "KiB at the peak of the largest run";
}

// The history kept elsewhere leaves the data directory alone, whatever the
// batch does; and names go out through --list -0 and back in through
// --from -0 whole, a line break inside one included.
TEST_F(BatchCommand, KeepsOutOfTheDataDirectoryAndNamesWhole) {
  const std::string root = delivery(dir, {"clean.mp4"});
  write_file(root + "/line\nbreak.mp4", read_file(root + "/clean.mp4"));
  // The NULs are appended as single chars, because one inside a C string literal would end the
  // text there.
  const std::string names = root + "/clean.mp4" + '\0' + root + "/line\nbreak.mp4" + '\0';
  write_file(dir / "names.bin", names);
  // Neither folder is created by the test, so finding one after a run means that the batch wrote
  // into it.
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir / "xdg"}, {"HOME", dir / "home"}};
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : env) {
    const char* was = std::getenv(name.c_str());
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. The optional tells a variable that was unset from one that was empty.
    saved[name] = was ? std::optional<std::string>(was) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output, or its last line
  } cases[] = {
      {{"--list", "-0", root}, 0, names},
      {{"--from", dir / "names.bin", "-0", "--list"}, 0, names},
      {{"--from", dir / "names.bin", "-0", "--library", "youtube-shorts-2026", "--no-loudness"},
       2,
       "2 files: 0 PASS, 0 WARN, 2 FAIL, 0 not analysed.\n"},
      {{root, "--compose", "resolution=uhd-2k-hd,platform=youtube", "--no-loudness", "--out", dir / "out.jsonl"},
       2,
       "2 files: 0 PASS, 0 WARN, 2 FAIL, 0 not analysed.\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = batch(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
    EXPECT_FALSE(fs::exists(dir / "xdg")) << c.args[1];
    EXPECT_FALSE(fs::exists(dir / "home")) << c.args[1];
  }
  // Restores each variable or unsets it again. The loop above uses EXPECT and not ASSERT, so a
  // failed check does not skip this.
  for (const auto& [name, value] : saved)
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  // The history named was written to.
  EXPECT_EQ(find_runs("", 100, dir / "history.db").size(), 4u);
}

TEST_F(BatchCommand, RefusesBadOptionsBeforeAnyToolRuns) {
  const std::string root = delivery(dir, {"clean.mp4"});
  const std::string spec = width_spec(dir);
  // Each row breaks one thing in an otherwise usable command: a value out of range, an --out in a
  // folder that does not exist, no target, or an unknown name. The near misses ebu-r128 and --qcc
  // must bring a suggestion, the far ones must not.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{root, "--spec", spec, "-j", "0"}, "corvane batch: -j 0: give 1 to 256 files at once\n"},
      {{root, "--spec", spec, "-j", "10000"}, "corvane batch: -j 10000: give 1 to 256 files at once\n"},
      {{root, "--spec", spec, "--shard", "3/2"},
       "corvane batch: --shard 3/2: the index must be below the count (0 to 1).\n"},
      {{root, "--spec", spec, "--out", dir / "missing/out.jsonl"},
       "corvane batch: Cannot write the output file " + dir / "missing/out.jsonl" + ": No such file or directory\n"},
      {{root}, "corvane batch: Pick a target to validate against.\n"},
      {{dir / "nowhere", "--spec", spec}, "corvane batch: No such file or folder: " + dir / "nowhere" + "\n"},
      {{root, "--spec", spec, "--resume"},
       "corvane batch: --resume needs --out FILE\n(corvane batch --help says more)\n"},
      {{root, "--library", "no-such-spec"}, "corvane batch: Unknown library spec 'no-such-spec'\n"},
      {{root, "--library", "ebu-r128"}, "corvane batch: Unknown library spec 'ebu-r128': did you mean ebu-r128-2026?\n"},
      {{root, "--spec", spec, "--qcc"}, "corvane batch: unknown option --qcc: did you mean --qc?\n"},
      {{root, "--spec", spec, "--frobnicate"}, "corvane batch: unknown option --frobnicate\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = batch(c.args);
    EXPECT_EQ(r.exit_status, 4) << c.error;
    // Compares the start only, so further text may follow the error. Standard output has to stay
    // empty in each case.
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A scheduler's shard that disagrees with the one given.
  setenv("SLURM_ARRAY_TASK_ID", "1", 1);
  setenv("SLURM_ARRAY_TASK_COUNT", "3", 1);
  const ProcessResult r = batch({root, "--spec", spec, "--shard", "0/3"});
  // Unset before the checks, so that later children do not inherit a shard from this test.
  unsetenv("SLURM_ARRAY_TASK_ID");
  unsetenv("SLURM_ARRAY_TASK_COUNT");
  // The count of 3 agrees and just the index differs (0 given, 1 from the scheduler), which is
  // enough to be refused.
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_TRUE(
      r.err.starts_with("corvane batch: --shard 0/3 disagrees with the scheduler's shard 1/3 from the environment"))
      << r.err;
}

// Starts the command without waiting for it.
pid_t start_batch(const std::vector<std::string>& args) {
  std::vector<std::string> all{CORVANE_BINARY, "batch"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, so that vector must not change from here until
  // the spawn. The null added next marks the end of the list.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both outputs go to /dev/null: nothing here reads them, and a pipe left undrained could block
  // the child.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The caller has to collect the child with waitpid.
  return pid;
}

TEST_F(BatchCommand, ResumesAfterAnInterruptionKeepingEveryWholeLine) {
  const std::string root = many_files(dir, 8);
  const std::string out = dir / "out.jsonl";
  const std::string spec = width_spec(dir);
  // SIGTERM must end the batch the same way as SIGINT, with 130, not the 143 a shell would show
  // for a process killed by it.
  for (int sig : {SIGINT, SIGTERM}) {
    fs::remove(out);
    const pid_t pid = start_batch({root, "--spec", spec, "-j", "1", "--no-record", "--out", out});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Two lines prove that the batch is under way with most of the eight files left. The deadline
    // stops the wait if nothing is ever written.
    while (read_lines(out).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // True only if the process ended by itself; a process killed by the signal would fail here. So
    // the batch has to catch the signal and finish its output.
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string text = read_file(out);
    EXPECT_TRUE(text.ends_with("\n"));
    const size_t kept = read_lines(out).size();  // each parses: whole lines only
    EXPECT_GE(kept, 2u);
    // All eight lines would mean that the signal came too late to interrupt anything, and the
    // resume below would have nothing left to do.
    EXPECT_LT(kept, 8u) << "the batch was to be stopped half way";
  }
  // A line torn by a crash at the end is dropped, and only the rest is done.
  const size_t before = read_lines(out).size();
  // Appended without a newline, like a write cut off midway. `before` was counted earlier, so it
  // covers the whole lines alone.
  std::ofstream(out, std::ios::app) << R"({"path": "/half/a li)";
  const ProcessResult r = batch({root, "--spec", spec, "--no-record", "--out", out, "--resume"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("dropped a torn last line"), std::string::npos) << r.err;
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), 8u);
  std::set<std::string> paths;
  for (const Json& line : lines) paths.insert(line["path"].get<std::string>());
  EXPECT_EQ(paths.size(), 8u);
  // The count taken over must equal the whole lines found before the resume, so none of them was
  // analysed again and the torn one was not counted.
  EXPECT_NE(r.out.find("(" + std::to_string(before) + " taken from the earlier run)"), std::string::npos) << r.out;

  // A file changed since, or other targets, are analysed again.
  fs::last_write_time(root + "/copy101.mp4", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // The new modification time changes that file's signature, so 8 - 1 = 7 lines can still be used.
  const ProcessResult again = batch({root, "--spec", spec, "--no-record", "--out", out, "--resume"});
  EXPECT_NE(again.out.find("(7 taken from the earlier run)"), std::string::npos) << again.out;
  const ProcessResult other =
      batch({root, "--spec", width_spec(dir, "recommended"), "--no-record", "--out", out, "--resume"});
  // The recommended spec has the same name and check label, and only its severity differs. That
  // already makes it another target, so no earlier line is reused.
  EXPECT_EQ(other.out.find("taken from the earlier run"), std::string::npos) << other.out;
}

// Waits until `out` holds a whole line, woken by each change in its folder
// (inotify) rather than by a clock; `guard` only keeps a batch that never
// writes from hanging the suite.
bool wait_for_a_line(const fs::path& out, std::chrono::seconds guard = std::chrono::seconds(240)) {
  // Non-blocking, so that the loop that empties the queue ends when no event is left instead of
  // waiting for the next one.
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // Watched before the first look, so no write falls between the two.
  inotify_add_watch(fd, out.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + guard;
  bool found = false;
  // The file is read before each sleep, so a line already there is found at once, without any
  // event.
  while (!(found = !read_lines(out).empty())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // poll gets just the time left until the deadline. A result of 0 (time up) or below (an error)
    // ends the wait with found still false.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    // Empties the queue so that the next poll sleeps until a new change. The events themselves are
    // not looked at, as the file is read again anyway.
    while (read(fd, events, sizeof events) > 0) {
    }
  }
  close(fd);
  return found;
}

// The first batch is held still (SIGSTOP) once it has written a line, so
// that it holds its file however fast the machine is.
TEST_F(BatchCommand, ASecondBatchOnTheSameOutIsRefusedAtOnce) {
  const std::string root = many_files(dir, 4);
  const std::string out = dir / "out.jsonl", spec = width_spec(dir);
  const pid_t first = start_batch({root, "--spec", spec, "--no-loudness", "-j", "1", "--no-record", "--out", out});
  ASSERT_TRUE(wait_for_a_line(out));
  // SIGSTOP cannot be caught or ignored, and a stopped process keeps its open files and locks.
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  const std::string written = read_file(out);
  // The empty string stands for a run without --resume: the refusal must not depend on whether the
  // file would be replaced or continued.
  for (const char* resume : {"", "--resume"}) {
    std::vector<std::string> args{root, "--spec", spec, "--no-loudness", "--no-record", "--out", out};
    if (*resume) args.push_back(resume);
    const ProcessResult second = batch(args);
    EXPECT_EQ(second.exit_status, 4) << resume;
    // Where the system shows who holds the lock, the message names it.
    const std::string in_use = "corvane batch: The output file " + out + " is in use by another batch";
    const std::string advice = "; give another --out, or let that batch end first.\n";
    EXPECT_TRUE(second.err == in_use + " (pid " + std::to_string(first) + ")" + advice ||
                second.err == in_use + advice)
        << second.err;
    EXPECT_EQ(read_file(out), written) << "the second batch left the file as it was";
  }
  // The stopped batch has to be woken before waitpid, which would otherwise wait for an exit that
  // cannot come.
  kill(first, SIGCONT);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::string> paths;
  // A failed insert would mean two lines for one file, a trace of the second batch having written
  // too.
  for (const Json& line : read_lines(out)) EXPECT_TRUE(paths.insert(line["path"].get<std::string>()).second);
  EXPECT_EQ(paths.size(), 4u);
  // Once the first is done, the file is free again.
  EXPECT_EQ(batch({root, "--spec", spec, "--no-loudness", "--no-record", "--out", out, "--resume"}).exit_status, 0);
}

// Another process holds the history's write lock past the busy timeout
// (here this test does, through SQLite itself): the batch says which runs
// it could not record, and --resume records them once it can.
TEST_F(BatchCommand, RunsTheHistoryCouldNotTakeAreSaidSoAndResumeRecordsThem) {
  const std::string spec = width_spec(dir), db = dir / "history.db";
  TempDir other;
  // Leaves a history with one run in it, so the lock below is taken on a database that is already
  // in use. The later counts include this run.
  ASSERT_EQ(batch({delivery(other, {"no_audio.mkv"}), "--spec", spec, "--no-loudness"}).exit_status, 0);
  ASSERT_EQ(find_runs("", 100, db).size(), 1u);

  constexpr int kFiles = 8;
  const std::string root = many_files(dir, kFiles);
  const std::string out = dir / "out.jsonl";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would not take it before the
  // first write.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult held = batch({root, "--spec", spec, "--no-loudness", "-j", "2", "--out", out});
  // Compared below with 5 * (8 - 2) = 30 seconds; eight files waiting their 5 seconds in turn
  // would need 40.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A history that cannot be written does not change the status: the files themselves passed.
  EXPECT_EQ(held.exit_status, 0) << held.err;
  const std::vector<Json> lines = read_lines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles));
  for (const Json& line : lines) {
    EXPECT_TRUE(line["run_id"].is_null());
    EXPECT_EQ(line["recorded"], false);
    const std::string warning = "warning: could not record the run of " + line["path"].get<std::string>() +
                                " into the history: history database " + db +
                                ": database is locked; --resume records it\n";
    // Searched for rather than compared in order, since two jobs may finish the files in any
    // sequence.
    EXPECT_NE(held.err.find(warning), std::string::npos) << held.err;
  }
  EXPECT_NE(held.out.find("\n8 files: 8 PASS, 0 WARN, 0 FAIL, 0 not analysed; 8 not recorded in the history.\n"),
            std::string::npos)
      << held.out;
  // Each write waits out the busy timeout (5 s); files that finish meanwhile
  // go into the next write rather than waiting 5 s each, one after another.
  EXPECT_LT(took, 5.0 * (kFiles - 2)) << "seconds";

  // Gives the lock back without having changed anything; the resume below could not record
  // otherwise.
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  const ProcessResult resumed = batch({root, "--spec", spec, "--no-loudness", "--out", out, "--resume"});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_NE(resumed.out.find("\n8 files: 8 PASS, 0 WARN, 0 FAIL, 0 not analysed (8 taken from the earlier run).\n"),
            std::string::npos)
      << resumed.out;
  // The resume has brought the output file up to date: the same lines now carry a run id and
  // recorded set to true.
  for (const Json& line : read_lines(out)) {
    EXPECT_EQ(line["recorded"], true);
    const Json run = get_run(line["run_id"].get<std::int64_t>(), db);
    ASSERT_FALSE(run.is_null());
    EXPECT_EQ(run["file_sig"], line["signature"]);
    // The run is filed under the time of the analysis, not the later time at which the resume
    // recorded it.
    EXPECT_EQ(run["ts"], line["analysed_at"]);
  }
  EXPECT_EQ(find_runs("", 100, db).size(), 1u + kFiles);
  // Recorded lines stay as they are.
  EXPECT_EQ(batch({root, "--spec", spec, "--no-loudness", "--out", out, "--resume"}).exit_status, 0);
  // The count stays at 1 + 8 = 9, so a second resume files nothing twice.
  EXPECT_EQ(find_runs("", 100, db).size(), 1u + kFiles);
}

// Reads the JUnit file with Python's own XML parser, so badly escaped names fail here. The first
// line puts the totals stated on the root beside the elements really counted; then comes one line
// for each test case. Standard error is added to the result, so a parse failure shows up in the
// comparison.
std::string junit_check(const std::string& file) {
  const char* script = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
cases = root.findall('./testsuite/testcase')
print(root.get('tests'), root.get('failures'), root.get('errors'), len(cases),
      sum(len(c.findall('failure')) for c in cases), sum(len(c.findall('error')) for c in cases))
for c in cases:
    print(c.get('classname').rsplit('/', 1)[-1], c.get('name'), [f.get('type') for f in c.findall('failure')])
)";
  const ProcessResult r = run_process({"python3", "-c", script, file}, std::chrono::seconds(60));
  return r.out + r.err;
}

TEST_F(BatchCommand, ShardsUnionIsTheWholeAndMergeExportsIt) {
  const std::string root = delivery(dir);
  // Angle brackets, an ampersand and quotes need escaping in XML, and the quotes in CSV as well.
  fs::copy_file(root + "/clean.mp4", root + "/sub/markup <&> \"q\".mp4");
  const std::string spec = width_spec(dir);
  const std::string whole = dir / "whole.jsonl";
  // The undivided run is the yardstick for the verdicts, the status and the totals of the merged
  // shards.
  const ProcessResult single = batch({root, "--spec", spec, "--no-loudness", "--no-record", "--out", whole});
  std::vector<std::string> shard_files;
  for (int i = 0; i < 3; ++i) {
    // The shard's index takes the place of %i, so shard 1/3 writes shard-1.jsonl.
    const ProcessResult r = batch(
        {root, "--spec", spec, "--no-loudness", "--shard", std::to_string(i) + "/3", "--out", dir / "shard-%i.jsonl"});
    // A shard's status depends on which files fall to it, so the test asks only that the command
    // was not refused.
    EXPECT_NE(r.exit_status, 4) << r.err;
    shard_files.push_back(dir / ("shard-" + std::to_string(i) + ".jsonl"));
  }
  std::map<std::string, std::string> union_verdicts, whole_verdicts;
  for (const auto& file : shard_files)
    for (const Json& line : read_lines(file)) {
      EXPECT_TRUE(line["run_id"].is_null()) << "a shard never writes to the history";
      // emplace() reports false if another shard already held the path. Verdicts are compared as
      // JSON text, so the null of the damaged file can be compared too.
      EXPECT_TRUE(union_verdicts.emplace(line["path"].get<std::string>(), dump_json(line["verdict"])).second);
    }
  for (const Json& line : read_lines(whole))
    whole_verdicts[line["path"].get<std::string>()] = dump_json(line["verdict"]);
  EXPECT_EQ(union_verdicts, whole_verdicts);
  EXPECT_EQ(whole_verdicts.size(), 5u);

  std::vector<std::string> merge_args{"merge", "--csv", dir / "out.csv", "--junit", dir / "out.xml", "--record"};
  merge_args.insert(merge_args.end(), shard_files.begin(), shard_files.end());
  const ProcessResult merged = batch(merge_args);
  EXPECT_EQ(merged.exit_status, single.exit_status) << merged.err;
  EXPECT_EQ(merged.exit_status, 3);
  // Compares the output from the totals line to the end. The part above it is left out of the
  // comparison.
  EXPECT_EQ(merged.out.substr(merged.out.find("\n5 files")), single.out.substr(single.out.find("\n5 files")));

  const std::string csv = read_file(dir / "out.csv");
  EXPECT_TRUE(csv.starts_with("file,verdict,pass,fail,warn,first_failure,run_id,error,not_checked\r\n")) << csv;
  EXPECT_NE(csv.find(root + "/failing.MOV,FAIL,0,1,0,Width 320: Width,"), std::string::npos) << csv;
  // A field that contains quotes is put in quotes and its own are doubled, so "q" becomes ""q"".
  // The other file's row needs none.
  EXPECT_NE(csv.find("\"" + root + "/sub/markup <&> \"\"q\"\".mp4\",PASS,1,0,0,,"), std::string::npos) << csv;

  // The first line reads 5 tests, 1 failure and 1 error as stated, then 5 cases, 1 failure and 1
  // error as counted. The damaged file never got as far as a spec, so its case is called
  // "analysis". The cases follow path order, with those under sub/ last.
  EXPECT_EQ(junit_check(dir / "out.xml"),
            "5 1 1 5 1 1\n"
            "clean.mp4 Width 320 []\n"
            "failing.MOV Width 320 ['Width']\n"
            "damaged.mp4 analysis []\n"
            "markup <&> \"q\".mp4 Width 320 []\n"
            "no_audio.mkv Width 320 []\n");
  // --record filed the merged runs.
  EXPECT_EQ(list_projects(dir / "history.db").size(), 4u);
}

TEST_F(BatchCommand, MergeRecordsEachRunOnceHoweverOftenItRuns) {
  const std::string root = delivery(dir, {"clean.mp4", "failing.MOV", "no_audio.mkv"});
  const std::string spec = width_spec(dir), db = dir / "history.db";
  for (int i = 0; i < 2; ++i)
    batch({root, "--spec", spec, "--no-loudness", "--shard", std::to_string(i) + "/2", "--out", dir / "s%i.jsonl"});
  const std::vector<std::string> merge{"merge",           "--record",        "--csv", dir / "out.csv",
                                       dir / "s0.jsonl", dir / "s1.jsonl"};
  const ProcessResult first = batch(merge);
  EXPECT_EQ(first.exit_status, 2) << first.err;
  EXPECT_EQ(first.err, "Recorded 3 runs into the history.\n");
  // The CSV has a run_id column, so an identical file after the second merge shows that it found
  // the earlier runs and did not file new ones.
  const std::string csv = read_file(dir / "out.csv");
  const ProcessResult again = batch(merge);
  EXPECT_EQ(again.exit_status, 2) << again.err;
  EXPECT_EQ(again.err, "Recorded 0 runs into the history; 3 were there already.\n");
  EXPECT_EQ(read_file(dir / "out.csv"), csv) << "the same run ids";
  const Json runs = find_runs("", 100, db);
  ASSERT_EQ(runs.size(), 3u);
  // Each run carries the time its shard analysed it.
  std::set<std::string> times;
  for (const std::string shard : {"s0.jsonl", "s1.jsonl"})
    for (const Json& line : read_lines(dir / shard)) times.insert(line["analysed_at"].get<std::string>());
  for (const Json& run : runs) EXPECT_EQ(times.count(run["ts"].get<std::string>()), 1u) << run["ts"];
}

TEST_F(BatchCommand, MergeRefusesShardFilesThatDoNotFit) {
  const std::string root = delivery(dir, {"clean.mp4", "failing.MOV", "no_audio.mkv"});
  const std::string spec = width_spec(dir);
  for (int i = 0; i < 2; ++i)
    batch({root, "--spec", spec, "--no-loudness", "--shard", std::to_string(i) + "/2", "--out", dir / "s%i.jsonl"});
  // The same files and the same shard index, but another severity: alone it is a sound shard file,
  // yet it cannot be joined with s0.
  batch({root, "--spec", width_spec(dir, "recommended"), "--no-loudness", "--shard", "1/2", "--out",
         dir / "other%i.jsonl"});
  // The extra file changes the input list from three files to four, which the merge has to notice
  // even though the targets agree.
  write_file(dir / "more/extra.mp4", "x");
  batch({root, dir / "more", "--spec", spec, "--no-loudness", "--shard", "1/2", "--out", dir / "list%i.jsonl"});
  const std::string s0 = dir / "s0.jsonl", s1 = dir / "s1.jsonl";
  // Two batches that wrote to one file: a line of one of them twice.
  const std::string first_of_s1 = read_lines(s1).at(0)["path"].get<std::string>();
  write_file(dir / "doubled.jsonl", read_file(s1) + read_file(s1).substr(0, read_file(s1).find('\n') + 1));
  const struct {
    std::vector<std::string> files;
    std::string error;
  } cases[] = {
      {{s0, s1, s1}, "is in both " + s1 + " and " + s1 + ": a shard file given twice?"},
      {{s0},
       "The shard files hold " + std::to_string(read_lines(s0).size()) +
           " of the 3 input files; no file of shard 1/2 is there."},
      {{s0, dir / "other1.jsonl"}, "The shard files used different targets: " + s0},
      {{s0, dir / "list1.jsonl"},
       "The shard files come from different input lists: " + s0 + " (3 files) and " + dir / "list1.jsonl" +
           " (4 files)."},
      {{dir / "missing.jsonl"}, "Cannot read " + dir / "missing.jsonl"},
      {{s0, dir / "doubled.jsonl"},
       dir / "doubled.jsonl" + " has two lines for " + first_of_s1 + " (lines 1 and " +
           std::to_string(read_lines(s1).size() + 1) + "): two batches wrote to one output file?"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"merge"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const ProcessResult r = batch(args);
    EXPECT_EQ(r.exit_status, 4) << c.error;
    // Looks for the message anywhere in the error output, as several of the expected texts are
    // just its middle or beginning.
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // A torn last line is dropped with a warning; the merge then misses its file.
  std::ofstream(s1, std::ios::app) << "{\"path\": \"x";
  const ProcessResult torn = batch({"merge", s0, s1});
  EXPECT_NE(torn.err.find("warning: " + s1 + ": dropped a torn last line"), std::string::npos) << torn.err;
  // The torn text was added after the whole lines of s1, so the three files are still covered and
  // the status 2 comes from failing.MOV.
  EXPECT_EQ(torn.exit_status, 2);
}

TEST_F(BatchCommand, LayoutGroupsEveryFilesTracksAndAFileItDoesNotFitIsNotAnalysed) {
  const std::string root = (dir.path() / "masters").string();
  fs::create_directories(root);
  for (const char* name : {"five_one_stereo.mov", "four_tracks_one_silent.mkv"})
    fs::copy_file(fs::path(CORVANE_FIXTURE_DIR) / name, fs::path(root) / name);
  const std::string spec = dir / "stereo.json";
  // Index 1 is the second programme. In 5.1+2.0 the first group takes six channels, tracks 1 to 6,
  // which leaves tracks 7-8 for the stereo one.
  write_file(spec, R"({"name": "Stereo group", "checks": [{"field": "loudness.programmes.1.name", "label": "Group",)"
                   R"( "rule": "exact", "value": "tracks 7-8 as stereo"}]})");
  const std::string out = dir / "out.jsonl";
  const ProcessResult r = batch({"--no-record", "--layout", "5.1+2.0", "--spec", spec, "--out", out, root});
  EXPECT_EQ(r.exit_status, 3) << r.out << r.err;
  // The map is const, so entries are read with at(), which throws for a missing file; [] would
  // need to insert one.
  const auto lines = lines_by_name(out);
  EXPECT_EQ(lines.at("five_one_stereo.mov")["verdict"], "PASS") << dump_json(lines.at("five_one_stereo.mov"));
  EXPECT_NE(dump_json(lines.at("four_tracks_one_silent.mkv")).find("The layout 5.1+2.0 needs 8 channels; the file has 4 audio tracks"),
            std::string::npos)
      << dump_json(lines.at("four_tracks_one_silent.mkv"));
  // A layout that is not known at all refuses the whole command with 4, while a known one that
  // does not fit costs only the file concerned its analysis, and the batch ends with 3.
  const ProcessResult bad = batch({"--no-record", "--layout", "6.1", "--spec", spec, root});
  EXPECT_EQ(bad.exit_status, 4);
  EXPECT_NE(bad.err.find("--layout 6.1: The audio layout 6.1 is not one this system knows"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace corvane
