#include "app/validate.h"
#include "app/validate_internal.h"
#include "undecodable_media.h"

#include "core/process.h"
#include "history/certificate.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/qc_report.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The directories come from macros set by the build. The paths below are joined from these strings
// at start-up, in the order they are written, so kFixtures and kSpecs must stay above their users.
const std::string kFixtures = CORVANE_FIXTURE_DIR;
const std::string kSpecs = std::string(CORVANE_SOURCE_DIR) + "/specs";
const std::string kH264 = kFixtures + "/h264_aac.mp4";
const std::string kProres = kFixtures + "/prores_hq.mov";
const std::string kWeb = kSpecs + "/web-1080p25.json";
const std::string kR128 = kSpecs + "/ebu-r128-loudness.json";
const std::string kMaster = kSpecs + "/prores-422-hq-master.json";

// Takes the arguments by value because the program and its subcommand are put in front of them.
// The child gets at most 120 seconds, so a hang ends as a failed test.
ProcessResult validate(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_BINARY, "validate"});
  return run_process(args, std::chrono::seconds(120));
}

// Runs the command with standard output on a pseudo-terminal, so that the
// program sees a terminal there, and returns what it wrote.
std::string validate_on_terminal(const std::vector<std::string>& args, const char* no_color) {
  // Standard output alone is moved to the terminal; the child keeps the test's own standard error.
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // From here on this is the child. The copy on descriptor 1 keeps the terminal open after both
    // original descriptors are closed.
    dup2(slave, STDOUT_FILENO);
    close(master);
    close(slave);
    // The variable is set or removed either way, so a NO_COLOR in the environment of the test run
    // cannot change the result.
    if (no_color) setenv("NO_COLOR", no_color, 1);
    else unsetenv("NO_COLOR");
    // execv wants pointers to non-const characters but does not write through them, and the
    // strings in args outlive the call.
    std::vector<char*> argv{const_cast<char*>(CORVANE_BINARY), const_cast<char*>("validate")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process, which would otherwise run or appear twice.
    _exit(127);
  }
  // The parent must give up its own copy: reading from the master ends only when no slave
  // descriptor is left open, so with this one open the loop would wait for ever.
  close(slave);
  // A terminal by default turns each line feed into a carriage return and a line feed, so callers
  // look for fragments within one line rather than for whole blocks.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));  // EIO once it closes
  close(master);
  // Waiting comes after the reading: a child that fills the terminal's buffer blocks until someone
  // reads, and waiting first would then hang both. The status is collected to leave no zombie and
  // is not passed on.
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// A directory that lives as long as the object. Its name depends on the process id alone, so two
// objects alive at once in one process would share it, and the first to go would delete the
// other's files.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("corvane_validate_" + std::to_string(getpid()));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Returns the full path, ready to be passed as an argument. The stream is a temporary that
  // closes at the end of its statement, so the bytes are in the file before a child process opens
  // it.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// One check, on the codec, which the H.264 fixture meets. It needs no loudness measurement, so it
// gives PASS with --no-loudness too.
const char* kPassSpec = R"({"name": "Codec only", "checks": [{"field": "video.codec", "rule": "exact", "value": "h264"}]})";

bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

TEST(ValidateCommand, TextReportOfTheWebSpec) {
  const ProcessResult r = validate({kH264, kWeb});
  EXPECT_EQ(r.exit_status, 1) << r.err;  // the tone is far quieter than -14 LUFS: a recommendation
  EXPECT_EQ(r.err, "");
  // The bar is 14 longer than the name: 34 + 14 = 48.
  const std::string bar(48, '=');  // the name has 34 characters
  const std::string head = "\nFILE: " + kH264 + "\n\n" + bar + "\n  SPEC:   Web delivery 1080p25 (H.264 / AAC)\n" +
                           "  A progressive 1920x1080 H.264 file at 25 fps with stereo AAC audio at 48 kHz, normalised "
                           "for web and social playback.\n" +
                           bar + "\n  [PASS]  Container (MP4/MOV family): required must be mov,mp4,m4a,3gp,3g2,mj2, "
                                 "measured mov,mp4,m4a,3gp,3g2,mj2\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // The loudness line is matched in two pieces around the measured figure, of which just the
  // leading -2 is fixed, so a small shift in the measurement does not break the test.
  for (const char* line : {
           "\n  [PASS]  Width: required must be 1920 px, measured 1920 px\n",
           "\n  [PASS]  Frame rate: required must be 25 fps, measured 25 fps\n",
           "\n  [INFO]  Colour primaries: required value expected, measured not set [value missing from file]\n",
           "\n  [WARN]  Integrated loudness: required must be -14 LUFS \u00b1 1, measured -2",
           " outside tolerance \u2014 too low)\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // The INFO line for the missing colour primaries is in none of the three counts, and the verdict
  // stays at WARN.
  const std::string tail = bar + "\n  OVERALL: WARN   (11 pass, 0 fail, 1 warn)\n" + bar + "\n\n";
  // Guards the next line: with a shorter output the subtraction would wrap round to a huge
  // position and substr would throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_FALSE(has_escape(r.out));  // piped: no colour without being asked
}

TEST(ValidateCommand, ExitStatusIsTheWorstVerdict) {
  TempDir dir;
  const std::string pass = dir.write("pass.json", kPassSpec);
  // overalls lists the verdicts of the reports in the order of the specs. The web and R128 specs
  // are given both ways round, which shows that the worst verdict decides and not the last.
  // Options stand before, between and after the paths, as they may.
  struct {
    std::vector<std::string> args;
    int exit_status;
    const char* overalls;
  } const cases[] = {
      {{"--no-loudness", kProres, kMaster}, 0, "PASS"},
      {{kH264, pass, pass}, 0, "PASS PASS"},
      {{kH264, kWeb, pass}, 1, "WARN PASS"},
      {{kH264, kR128}, 2, "FAIL"},
      {{kH264, kWeb, kR128}, 2, "WARN FAIL"},
      {{kH264, kR128, kWeb}, 2, "FAIL WARN"},
      {{kH264, pass, "--json"}, 0, "PASS"},
      {{"--json", kH264, kMaster, "--no-loudness"}, 2, "FAIL"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const ProcessResult r = validate(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << joined << r.err;
    std::string overalls;
    // JSON output opens with a brace and the text report with an empty line, so the first
    // character tells which of the two to take apart.
    if (r.out.starts_with("{")) {
      const Json doc = Json::parse(r.out);
      for (const auto& report : doc["reports"])
        overalls += (overalls.empty() ? "" : " ") + report["overall"].get<std::string>();
    } else {
      // "OVERALL: " has 9 characters, and PASS, WARN and FAIL have 4 each, so the verdict is the 4
      // characters from at + 9.
      for (size_t at = r.out.find("OVERALL: "); at != std::string::npos; at = r.out.find("OVERALL: ", at + 1))
        overalls += (overalls.empty() ? "" : " ") + r.out.substr(at + 9, 4);
    }
    EXPECT_EQ(overalls, c.overalls) << joined;
  }
}

TEST(ValidateCommand, JsonOutput) {
  const ProcessResult r = validate({"--json", kH264, kWeb, kR128});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.err, "");
  const Json doc = Json::parse(r.out);
  // Parsing the output and dumping it again must give the same bytes, which pins indentation,
  // escaping and the final newline in one comparison.
  EXPECT_EQ(r.out, dump_json(doc, JsonStyle::Indented) + "\n");  // the program's one output form
  EXPECT_EQ(r.out.find("\u00b1"), std::string::npos);             // non-ASCII escaped
  // The doubled backslash looks for the six characters of the escape, whereas the line before
  // looks for the UTF-8 bytes of the sign itself.
  EXPECT_NE(r.out.find("\\u00b1 1"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "properties", "reports"}));
  EXPECT_EQ(doc["file"], kH264);
  EXPECT_EQ(doc["properties"]["video"]["codec"], "h264");
  // A measured loudness must arrive as a JSON number with a fraction part, not as text or as an
  // integer.
  EXPECT_TRUE(doc["properties"]["loudness"]["integrated_lufs"].is_number_float());
  ASSERT_EQ(doc["reports"].size(), 2u);
  // Reports come in the order in which the specs were named: the web spec first, then R128.
  EXPECT_EQ(doc["reports"][0]["spec_name"], "Web delivery 1080p25 (H.264 / AAC)");
  EXPECT_EQ(doc["reports"][0]["id"], "example-web-1080p25-2026");
  EXPECT_EQ(doc["reports"][1]["overall"], "FAIL");
  EXPECT_EQ(doc["reports"][1]["results"][0]["fix"], "Normalise the programme to -23 LUFS integrated.");
}

TEST(ValidateCommand, NoLoudnessLeavesLoudnessChecksMissing) {
  const ProcessResult r = validate({kH264, kWeb, "--no-loudness"});
  EXPECT_EQ(r.exit_status, 2) << r.err;  // the true-peak check is hard
  EXPECT_NE(r.out.find("\n  [WARN]  Integrated loudness: required value expected, measured not set [value missing "
                       "from file]\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  [FAIL]  True peak: required value expected, measured not set [value missing from file]\n"),
            std::string::npos);
  const Json doc = Json::parse(validate({"--no-loudness", "--json", kH264, kWeb}).out);
  EXPECT_FALSE(doc["properties"].contains("loudness"));
}

TEST(ValidateCommand, UsageErrors) {
  // No arguments, a media file without a spec, and a media file with nothing but options. The last
  // shows that options do not count as a spec.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {kH264}, {"--json", kH264, "--no-color"}}) {
    const ProcessResult r = validate(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    // The usage text goes to standard error, so a script that reads the report from standard
    // output gets nothing instead of help.
    EXPECT_TRUE(r.err.starts_with("corvane validate: check a media file")) << r.err;
    EXPECT_NE(r.err.find("\"loudness.integrated_lufs\""), std::string::npos);
    EXPECT_NE(r.err.find("Usage:\n  corvane validate "), std::string::npos);
  }
}

TEST(ValidateCommand, MediaErrors) {
  const ProcessResult r = validate({kFixtures + "/no such file.mp4", kWeb});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("ERROR: ffprobe could not read the file:\n")) << r.err;

  // The start of a name is no name: no other file is read in its place.
  TempDir dir;
  const std::string three = dir.write("three.mp4", "");
  fs::copy_file(kH264, three, fs::copy_options::overwrite_existing);
  const std::string prefix = three.substr(0, three.size() - std::string("ee.mp4").size());
  const ProcessResult p = validate({prefix, kWeb});
  EXPECT_EQ(p.exit_status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "ERROR: ffprobe could not read the file:\n" + prefix + ": No such file or directory\n");
}

TEST(ValidateCommand, BadSpecFilesAreRefusedWithNothingOnStandardOutput) {
  TempDir dir;
  const std::string pass = dir.write("pass.json", kPassSpec);
  // A well-formed document apart from its length: about 50 million bytes against a limit of 16
  // MiB, which is 16,777,216. Only the size can be the reason to refuse it.
  std::string huge = R"({"name": "huge", "description": ")";
  huge.append(50 * 1000 * 1000, 'x');
  huge += R"(", "checks": []})";
  struct {
    std::string path;
    std::string message;  // the start of it where the JSON library describes the fault
  } const cases[] = {
      {dir.write("latin1.json", "{\"name\": \"R\xe9sum\xe9\"}"), "not UTF-8 text: invalid byte 0xE9 at offset 11"},
      {dir.write("prose.json", "Width must be 1920"), "not valid JSON: parse error at line 1, column 1"},
      {dir.write("list.json", "[" + std::string(kPassSpec) + "]"),
       "not a spec document: the top level is a list, not an object"},
      {dir.write("checks.json", R"({"name": "x", "checks": {"field": "video.codec"}})"),
       "not a spec document: \"checks\" is an object, not a list"},
      {dir.write("name.json", R"({"name": 1080, "checks": []})"),
       "not a spec document: \"name\" is a number, not text"},
      {dir.write("trailing.json", std::string(kPassSpec) + "\n}"), "not valid JSON: parse error at line 2, column 1"},
      {dir.write("empty.json", ""), "the file is empty"},
      {dir.write("deep.json", std::string(100000, '[') + std::string(100000, ']')),
       "lists and objects are nested more than 64 levels deep"},
      {dir.write("huge.json", huge), "the file is larger than 16 MiB, far more than any spec document needs"},
  };
  for (const auto& c : cases) {
    // A good spec first: its report must not be printed either.
    const ProcessResult r = validate({"--no-loudness", kH264, pass, c.path});
    EXPECT_EQ(r.exit_status, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    // The message names the path as it was given, so with several specs the user can see which one
    // was refused.
    const std::string expected = "ERROR reading spec " + c.path + ": " + c.message;
    EXPECT_EQ(r.err.substr(0, expected.size()), expected);
    EXPECT_TRUE(r.err.ends_with("\n"));
    // Exactly one line feed, at the end: whatever detail the JSON parser adds has to stay on the
    // one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A spec argument is a file when one exists, else a library id; composed
// targets come with --compose. All of them are read before any tool runs.
TEST(ValidateCommand, LibraryIdsComposedTargetsAndQc) {
  const ProcessResult r =
      validate({"--no-loudness", "--json", kH264, "ebu-r128-2026", "--compose", "resolution=uhd-4k,platform=youtube",
                "--compose=resolution=custom,platform=none,"
                "width=1920,height=1080"});
  ASSERT_EQ(r.exit_status, 2) << r.err;  // 1920 is not 3840
  const Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["reports"].size(), 3u);
  EXPECT_EQ(doc["reports"][0]["id"], "ebu-r128-2026");
  EXPECT_EQ(doc["reports"][1]["spec_name"], "4K UHD \u2014 3840\u00d72160 \u00b7 YouTube");
  EXPECT_EQ(doc["reports"][1]["results"][0]["fix"],
            "Conform/scale the picture to 3840\u00d72160, padding or cropping rather than stretching a picture of "
            "another shape.");
  EXPECT_EQ(doc["reports"][2]["spec_name"], "Custom 1920\u00d71080 \u00b7 Format only (skip platform checks)");
  EXPECT_EQ(doc["reports"][2]["overall"], "PASS");
  EXPECT_FALSE(doc["properties"].contains("qc"));

  // With --qc the findings come first and count: the damaged file fails
  // however well its declared properties match.
  const ProcessResult qc = validate({"--qc", "--no-loudness", kFixtures + "/damaged_cluster.mkv", "--compose",
                                     "resolution=custom,platform=none,width=320,height=240"});
  EXPECT_EQ(qc.exit_status, 2) << qc.err;
  const std::string bar(40, '=');
  EXPECT_NE(qc.out.find("\n\n" + bar + "\n  SPEC:   Signal QC\n"), std::string::npos) << qc.out;
  EXPECT_NE(qc.out.find("\n  [FAIL]  File decodes completely: required decodes to the end without errors, measured "
                        "Decoding stopped at "),
            std::string::npos)
      << qc.out;
  EXPECT_NE(qc.out.find("\n          Fix: Re-export the file, or re-transfer it if this copy was cut short or damaged "
                        "on the way, and check it again.\n"),
            std::string::npos);
  EXPECT_LT(qc.out.find("SPEC:   Signal QC"), qc.out.find("SPEC:   Custom 320"));
  EXPECT_EQ(qc.out.find("Why: "), std::string::npos);  // explanations only with --verbose
}

// An episode whose timecode starts at one hour, black from 2 s: the report
// and the certificate send the editor to 01:00:02:00, not 00:00:02:00.
TEST(ValidateCommand, QcFindingsAreAtTheFilesOwnTimecode) {
  const std::vector<std::string> args{"--qc", "--no-loudness", kFixtures + "/black_at_2s_tc1h.mov", "--compose",
                                      "resolution=custom,platform=none,width=160,height=90"};
  const ProcessResult text = validate(args);
  EXPECT_EQ(text.exit_status, 1) << text.err << text.out;
  EXPECT_NE(text.out.find("\n  [WARN]  Black segments: required no black passage of 0.1 s or longer, measured 1 black "
                          "segment, longest "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(", first at 01:00:02:00\n          Fix: Look at 01:00:02:00: trim black"), std::string::npos)
      << text.out;

  std::vector<std::string> json_args = args;
  json_args.insert(json_args.begin(), "--json");
  const ProcessResult json = validate(json_args);
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(dump_json(doc["properties"]["timecode"]),
            R"({"start": "01:00:00:00", "drop_frame": false, "source": "tmcd track"})");
  Json run = {{"id", 1}, {"ts", "2026-08-21T09:15:02+00:00"}, {"file_name", "black_at_2s_tc1h.mov"},
              {"verdict", "WARN"}, {"properties", doc["properties"]}, {"reports", doc["reports"]}};
  const std::string html = render_certificate(run);
  EXPECT_NE(html.find("<tr><td>01:00:02:00</td><td>black</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("first at 01:00:02:00"), std::string::npos);
}

// A check skipped for want of its value was not checked: it reads so in
// its tag and in its own count, never among the passes, and the same row of
// a run with QC is a real pass. The stored status stays PASS.
TEST(ValidateCommand, ASkippedCheckIsNotCheckedNotPassed) {
  const std::string bar(40, '=');
  struct {
    std::vector<std::string> args;
    const char* row;
    const char* overall;
  } const cases[] = {
      {{"--no-loudness", kProres, kMaster},
       "\n  [NOT CHECKED]  Frozen passages: required optional, measured not present [not present; skipped]\n",
       "  OVERALL: PASS   (8 pass, 0 fail, 0 warn, 1 not checked)\n"},
      {{"--qc", "--no-loudness", kProres, kMaster}, "\n  [PASS]  Frozen passages: required must be \u2264 0, measured 0\n",
       "  OVERALL: PASS   (9 pass, 0 fail, 0 warn)\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = validate(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(c.row), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bar + "\n" + c.overall + bar + "\n"), std::string::npos) << r.out;
  }
  const ProcessResult json = validate({"--json", "--no-loudness", kProres, kMaster});
  const Json report = Json::parse(json.out)["reports"][0];
  EXPECT_EQ(dump_json(report["counts"]), R"({"PASS": 8, "FAIL": 0, "WARN": 0, "INFO": 1, "NOT_CHECKED": 1})");
  EXPECT_EQ(report["results"].back()["status"], "PASS");
}

TEST(ValidateCommand, FixLinesUnderFailuresAndExplanationsWhenVerbose) {
  // Leaving out loudness turns the true-peak check into a dependable FAIL, which this test needs
  // for its Fix line.
  const ProcessResult r = validate({"--no-loudness", "--verbose", kH264, kWeb});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  // The next check follows directly after the Expected line, so this INFO entry has neither a Fix
  // nor a Why.
  EXPECT_NE(r.out.find("\n  [INFO]  Colour primaries: required value expected, measured not set [value missing from "
                       "file]\n          Expected: must be bt709\n  ["),
            std::string::npos)
      << r.out;
  // A failed check has its remedy right after the expected value.
  EXPECT_NE(r.out.find("\n  [FAIL]  True peak: required value expected, measured not set [value missing from file]\n"
                       "          Expected: must be \u2264 -1 dBTP\n          Fix: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n          Why: "), std::string::npos);
}

TEST(ValidateCommand, ABadSpecNameFailsAtOnceAndSaysHowToNameSpecs) {
  // The media file is never touched: the name is refused first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kH264, kWeb, "ebu-r128-2062"}, {kFixtures + "/no such file.mp4", "youtube"}}) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = validate(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string name = args.back();
    const std::string hint = name == "ebu-r128-2062" ? ": did you mean ebu-r128-2026?" : ".";
    EXPECT_EQ(r.err, "ERROR reading spec " + name +
                         ": cannot open the file: No such file or directory\n"
                         "No file of that name, and no library spec has that id" + hint + "\n"
                         "A spec is named by the path of a spec file, by the id of a library spec\n"
                         "(`corvane specs` lists them), or as a composed target with\n"
                         "--compose resolution=ID,platform=ID. `corvane validate --help` says more.\n");
    EXPECT_LT(took, std::chrono::seconds(2));  // generous for a loaded machine; the bench measures it
  }
  const struct {
    std::vector<std::string> args;
    int exit_status;
    const char* err;
  } cases[] = {
      {{kH264, "--compose", "resolution=uhd-4k,platform=tv"},
       1,
       "ERROR in --compose resolution=uhd-4k,platform=tv: Unknown platform 'tv'\n"},
      {{kH264, "--compose", "resolution=uhd-4k,youtube"},
       2,
       "ERROR in --compose resolution=uhd-4k,youtube: 'youtube' is not one of "
       "resolution=ID, platform=ID, width=W, height=H, loudness_target=L\n"},
      {{kH264, "--compose"}, 2, "ERROR: --compose needs a value: resolution=ID,platform=ID\n"},
      {{kH264, "--compose", "resolution=custom,platform=none,width=0,height=1"},
       1,
       "ERROR in --compose resolution=custom,platform=none,width=0,height=1: Custom width and height must be "
       "positive.\n"},
      {{kH264, "--compose", "resolution=custom,platform=none,width=1920.5,height=1080"},
       1,
       "ERROR in --compose resolution=custom,platform=none,width=1920.5,height=1080: Custom width and height must "
       "be whole numbers.\n"},
      {{kH264, "--compose", "resolution=uhd-4k,platform=youtube,loudness_target=1000"},
       1,
       "ERROR in --compose resolution=uhd-4k,platform=youtube,loudness_target=1000: Loudness target must be "
       "between -70 and 0 LUFS, not 1000.\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = validate(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

// What the command makes of its options and spec names: a mistyped option
// never runs the check without what was asked, and a near miss is named.
TEST(ValidateCommand, OptionsAndSpecNamesItDoesNotKnowAreRefusedWithAHint) {
  TempDir dir;
  const std::string pass = dir.write("pass.json", kPassSpec);
  const std::string usage = "\n\ncorvane validate: check a media file";
  const std::string no_spec = ": cannot open the file: No such file or directory\n"
                              "No file of that name, and no library spec has that id";
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string err;  // its start; empty: nothing on standard error and a report on standard output
  } cases[] = {
      {{"--qcc", kH264, pass}, 2, "ERROR: unknown option --qcc: did you mean --qc?" + usage},
      {{kH264, "--jsn", pass}, 2, "ERROR: unknown option --jsn: did you mean --json?" + usage},
      {{kH264, pass, "--no-loudnes"}, 2, "ERROR: unknown option --no-loudnes: did you mean --no-loudness?" + usage},
      {{"--compse=resolution=uhd-4k,platform=youtube", kH264}, 2,
       "ERROR: unknown option --compse=resolution=uhd-4k,platform=youtube: did you mean --compose?" + usage},
      {{"--frobnicate", kH264, pass}, 2, "ERROR: unknown option --frobnicate" + usage},
      {{"--QC", kH264, pass}, 2, "ERROR: unknown option --QC" + usage},
      {{"--no-loudness", kH264, "ebu-r128"}, 1, "ERROR reading spec ebu-r128" + no_spec + ": did you mean ebu-r128-2026?\n"},
      {{"--no-loudness", kH264, "EBU-R128-2026"}, 1,
       "ERROR reading spec EBU-R128-2026" + no_spec + ": did you mean ebu-r128-2026?\n"},
      {{"--no-loudness", kH264, "youtube-4k-sdr"}, 1,
       "ERROR reading spec youtube-4k-sdr" + no_spec + ": did you mean youtube-4k-sdr-2026?\n"},
      {{"--qc", "--no-loudness", "--qc", kH264, pass}, 0, ""},
      {{"--no-loudness", "--", kH264, pass}, 0, ""},
      {{"--", kH264, "--no-loudness"}, 1, "ERROR reading spec --no-loudness" + no_spec + ".\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ProcessResult r = validate(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("OVERALL: PASS"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
  }
  // --qc twice runs the QC pass once.
  const ProcessResult twice = validate({"--qc", "--no-loudness", "--qc", kH264, pass});
  size_t reports = 0;
  for (size_t at = twice.out.find("SPEC:   Signal QC"); at != std::string::npos;
       at = twice.out.find("SPEC:   Signal QC", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << twice.out;
}

// Audio that FFmpeg opens but cannot decode is a finding, not the end of
// the run: every other check still runs, the loudness checks say why their
// values are missing, and the exit status is the verdict's.
TEST(ValidateCommand, AudioFfmpegCannotDecodeStillGetsAReport) {
  TempDir dir;
  // A file cut right after its header: the moov box first, then 16 bytes of media.
  const std::string faststart = dir.write("faststart.mp4", "");
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", kH264, "-c", "copy", "-movflags",
                         "+faststart", faststart},
                        std::chrono::seconds(60))
                .exit_status,
            0);
  std::ifstream in(faststart, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  const size_t mdat = whole.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  const std::string cut = dir.write("cut_after_header.mp4", whole.substr(0, mdat + 4 + 16));
  // A WAV whose format tag no decoder knows: FFmpeg lists the stream and cannot decode it.
  const std::string unknown = dir.write("unknown_codec.wav", testing::unknown_codec_wav());
  struct Case {
    std::string file;
    const char* detail;  // what FFmpeg said, or nullptr where only the prefix is ours to check
  };
  std::vector<Case> cases = {{cut, nullptr}, {unknown, "Decoder (codec none) not found for input stream #0:0"}};
  // Real files of that kind: an MXF header partition without essence, an
  // audiobook cut after its moov box.
  for (const char* name : {"broken_header_only.mxf", "broken_truncated_after_moov.m4b"}) {
    const fs::path real = fs::path(CORVANE_REALMEDIA_DIR) / name;
    EXPECT_TRUE(fs::is_regular_file(real)) << real << " (set CORVANE_REALMEDIA)";
    cases.push_back({real.lexically_normal().string(), nullptr});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The diagnostic command keeps its own answer: the measurement failed.
    const ProcessResult loudness = run_process({CORVANE_BINARY, "loudness", c.file}, std::chrono::seconds(60));
    EXPECT_EQ(loudness.exit_status, 1);
    EXPECT_TRUE(loudness.err.starts_with("ERROR: Could not parse loudnorm output. ffmpeg said:\n")) << loudness.err;

    const ProcessResult r = validate({"--json", c.file, "ebu-r128-2026", kWeb});
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with("{")) << r.out;
    const Json doc = Json::parse(r.out);
    const Json& loud = doc["properties"]["loudness"];
    for (const char* key : {"integrated_lufs", "true_peak_dbtp", "lra"}) EXPECT_TRUE(loud[key].is_null()) << key;
    const std::string reason = loud["reason"].get<std::string>();
    EXPECT_TRUE(reason.starts_with("FFmpeg could not decode the audio: ")) << reason;
    if (c.detail) {
      EXPECT_EQ(reason, std::string("FFmpeg could not decode the audio: ") + c.detail);
    }
    EXPECT_EQ(reason.find('\n'), std::string::npos);
    EXPECT_EQ(reason.find(" @ 0x"), std::string::npos);  // no address that changes every run

    int loudness_rows = 0;
    std::string worst = "PASS";
    for (const Json& report : doc["reports"]) {
      const std::string overall = report["overall"];
      if (overall == "FAIL" || (overall == "WARN" && worst == "PASS")) worst = overall;
      for (const Json& row : report["results"]) {
        if (!row["field"].get<std::string>().starts_with("loudness.")) continue;
        ++loudness_rows;
        EXPECT_EQ(row["actual"], "not set");
        EXPECT_TRUE(row["message"].get<std::string>().ends_with("[" + reason + "]")) << row["message"];
      }
    }
    EXPECT_GE(loudness_rows, 3);
    EXPECT_EQ(doc["reports"].size(), 2u);  // every target reported
    EXPECT_EQ(r.exit_status, worst == "FAIL" ? 2 : worst == "WARN" ? 1 : 0) << worst;

    // With QC too, the text report comes, Signal QC first.
    const ProcessResult qc = validate({"--qc", c.file, "ebu-r128-2026"});
    EXPECT_NE(qc.exit_status, 0);
    EXPECT_EQ(qc.err, "");
    EXPECT_NE(qc.out.find("SPEC:   Signal QC"), std::string::npos) << qc.out;
    EXPECT_NE(qc.out.find("measured not set [" + reason.substr(0, 35)), std::string::npos) << qc.out;
  }
}

TEST(ValidateCommand, AFileWinsOverALibraryIdOfTheSameName) {
  TempDir dir;
  // The file is named exactly like the library id, without an extension, since a differing name
  // would cause no clash.
  dir.write("ebu-r128-2026", kPassSpec);
  // The same path that TempDir builds for itself; the two expressions have to be changed together.
  // In the shell command below, $0 is this directory, $1 the program and $2 the media file, and
  // exec lets the program replace the shell, so the exit status is its own.
  const std::string here = (fs::temp_directory_path() / ("corvane_validate_" + std::to_string(getpid()))).string();
  // The name must be a bare name in the working directory.
  const ProcessResult r =
      run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" validate --no-loudness \"$2\" ebu-r128-2026", here,
                   CORVANE_BINARY, kH264},
                  std::chrono::seconds(120));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The choice is announced in the report, so a stray file cannot quietly take the place of a
  // library spec.
  EXPECT_NE(r.out.find("\nNOTE: 'ebu-r128-2026' names both a file here and a library spec; the file ebu-r128-2026 "
                       "was used."),
            std::string::npos)
      << r.out;
  // The library spec's title must not appear, which shows that it was not used in addition to the
  // file.
  EXPECT_EQ(r.out.find("EBU R128"), std::string::npos);
}

TEST(ValidateCommand, HelpSaysHowToNameSpecs) {
  // Help that was asked for goes to standard output with status 0; the usage text after a mistake
  // goes to standard error with status 2.
  const ProcessResult r = validate({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* part :
       {"corvane validate: check a media file", "--compose resolution=ID,platform=ID", "`corvane specs`", "--qc",
        "--verbose", "a file wins over a library id", "Exit status: 0 all PASS, 1 a WARN, 2 a FAIL"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST(ValidateCommand, AReportThatCannotBeWrittenIsAnError) {
  TempDir dir;
  const std::string pass = dir.write("pass.json", kPassSpec);
  // Every write to /dev/full fails as on a full disk. Output is usually buffered, so the failure
  // may not show until the final flush, and the program has to check its stream after that.
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", "exec \"$0\" validate --no-loudness \"$1\" \"$2\" > /dev/full", CORVANE_BINARY, kH264, pass},
      std::chrono::seconds(60));
  // The spec passes and would give 0, so the 1 comes from the failed write: a script must not take
  // a lost report for a PASS.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR: could not write the report to standard output\n");
}

TEST(ValidateCommand, DefectiveCheckFailsTheRun) {
  TempDir dir;
  // Valid JSON in the shape of a spec, so reading accepts it. The fault, a min given as text,
  // shows when the check is evaluated, and hence the message says "evaluating" where an unreadable
  // spec gets "reading".
  const std::string bad =
      dir.write("bad.json", R"({"name": "B", "checks": [{"field": "video.width", "label": "Width", "rule": "range",
                                                        "min": "1920"}]})");
  const ProcessResult r = validate({"--no-loudness", kH264, kWeb, bad});
  EXPECT_EQ(r.exit_status, 1);
  // The web spec ahead of it is good, but its report is held back as well: a run prints all its
  // reports or none.
  EXPECT_EQ(r.out, "");
  // Checks are counted from 1 in messages, and the label is added to help find the entry.
  EXPECT_EQ(r.err, "ERROR evaluating spec " + bad +
                       ": check 1 (\"Width\"): \"min\" must be a number, not the text \"1920\"\n");
}

TEST(ValidateCommand, ColourOnlyOnATerminal) {
  TempDir dir;
  const std::string pass = dir.write("pass.json", kPassSpec);
  // Chosen to give both verdicts in one output: the codec spec passes, and the web spec fails for
  // want of a true-peak measurement.
  const std::vector<std::string> args{"--no-loudness", kH264, pass, kWeb};
  const std::string coloured = validate_on_terminal(args, nullptr);
  EXPECT_NE(coloured.find("  \x1b[32m[PASS]\x1b[0m  Video codec: required must be h264, measured h264"),
            std::string::npos)
      << coloured;
  // INFO has no colour of its own, so just the reset follows the tag.
  EXPECT_NE(coloured.find("  [INFO]\x1b[0m  Colour primaries:"), std::string::npos);
  EXPECT_NE(coloured.find("  \x1b[31m[FAIL]\x1b[0m  True peak:"), std::string::npos);
  EXPECT_NE(coloured.find("  OVERALL: \x1b[32mPASS\x1b[0m   (1 pass, 0 fail, 0 warn)"), std::string::npos);
  EXPECT_NE(coloured.find("  OVERALL: \x1b[31mFAIL\x1b[0m   ("), std::string::npos);

  EXPECT_NE(validate_on_terminal(args, "").find('\x1b'), std::string::npos);  // empty NO_COLOR: still colour
  // The content does not matter as long as it is not empty.
  for (const char* no_color : {"1", "yes"}) EXPECT_FALSE(has_escape(validate_on_terminal(args, no_color)));
  std::vector<std::string> flagged = args;
  flagged.push_back("--no-color");
  EXPECT_FALSE(has_escape(validate_on_terminal(flagged, nullptr)));
  // The same arguments through a pipe give no escapes, so the colour above came from the terminal
  // and not from the arguments.
  EXPECT_FALSE(has_escape(validate(args).out));
}

// Gets a genuine report from the rule engine instead of writing one by hand: a width of 1920
// against a required 3840, so its one check fails. The description is a Json value because some
// tests pass null.
Json report_named(const std::string& name, const Json& description) {
  const Json spec = Json::object({{"name", name},
                                  {"description", description},
                                  {"checks", Json::parse(R"([{"field": "w", "label": "Width", "rule": "exact",
                                                             "value": 3840, "unit": "px"}])")}});
  return run_spec(spec, Json::parse(R"({"w": 1920})"));
}

// Prints into a string, without colour unless asked, so the tests can compare text without
// starting the program.
std::string printed(const Json& report, Colour colour = Colour::Off) {
  std::ostringstream out;
  print_report(out, report, colour);
  return out.str();
}

TEST(PrintReport, BarsFollowTheNameLength) {
  // The bar is the name's length plus 14, but at least 40: 30 gives 44, 27 gives 41, 26 lands on
  // 40 exactly, and an empty name stays at 40. The last row shows that characters are counted: 34
  // + 14 = 48, where its 37 bytes would give 51.
  struct {
    std::string name;
    size_t bar;
  } const cases[] = {
      {std::string(30, 'n'), 44},
      {std::string(26, 'n'), 40},
      {std::string(27, 'n'), 41},
      {"", 40},
      {"Lautheit \u00fcberall \u2014 " + std::string(15, 'x'), 48},  // 34 characters, 37 bytes
  };
  for (const auto& c : cases) {
    const std::string text = printed(report_named(c.name, nullptr));
    // print_report starts with the bar itself; the FILE heading seen in the command's output is
    // not part of it.
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string(c.bar, '=')) << c.name;
  }
}

TEST(PrintReport, WholeBlock) {
  // The gap in brackets is 3840 - 1920 = 1920. An empty line ends the block, which keeps several
  // reports apart.
  EXPECT_EQ(printed(report_named("UHD", "For the archive")),
            "========================================\n"
            "  SPEC:   UHD\n"
            "  For the archive\n"
            "========================================\n"
            "  [FAIL]  Width: required must be 3840 px, measured 1920 px (1920 px under)\n"
            "========================================\n"
            "  OVERALL: FAIL   (0 pass, 1 fail, 0 warn)\n"
            "========================================\n"
            "\n");
  for (const Json& no_description : {Json(), Json("")})
    EXPECT_EQ(printed(report_named("UHD", no_description)).find("For"), std::string::npos);

  // A message that does not open with "{label}: {status} — " is printed as it is.
  Json report = report_named("UHD", nullptr);
  report["results"][0]["message"] = "hand-made";
  EXPECT_NE(printed(report).find("\n  [FAIL]  hand-made\n"), std::string::npos);
}

// The further analyses' findings reach the terminal as rows of Signal QC,
// each fault with its fix, and stay in the JSON output.
TEST(PrintReport, SignalQcShowsTheFurtherAnalyses) {
  Json properties = parse_json(R"({"video": {"width": 1920, "height": 1080, "fps": 25.0}, "audio": {"codec": "aac"},
    "qc": {"analyzed": true, "black_segment_count": 0, "longest_black_s": 0.0, "total_black_s": 0.0,
           "freeze_segment_count": 0, "silence_segment_count": 0, "has_audio": true, "audio_peak_dbfs": -9.0,
           "audio_clipping_suspected": false, "note": null,
           "events": [{"type": "flash", "start": 1.0, "end": 3.0, "duration": 2.0, "preview_t": 1.04, "flashes": 5}],
           "decode_errors": 0, "decoded_s": 10.0, "declared_s": 10.0,
           "options": {"levels": false, "pse": true, "interlace": false, "active_picture": true,
                       "audio_checks": false, "hdr": false, "display_white_nits": 200},
           "pse": {"display_white_nits": 200, "transfer": "sdr", "flash_count": 9, "red_flash_count": 0,
                   "max_flashes_per_s": 5, "max_red_flashes_per_s": 0, "worst_second_t": 1.0, "pattern_count": 0,
                   "flash_seconds": [[1, 5], [2, 4]],
                   "note": "A screening check for flashing and regular patterns, not a certified test."},
           "active_picture": {"frame_width": 1920, "frame_height": 1080, "width": 1440, "height": 1080,
                              "aspect": 1.333, "share": 1.0, "bars": "pillarbox", "changes": 0}}})");
  const Json report = *signal_qc_report(properties);
  const std::string text = printed(report);
  for (const char* lines : {
           "  [FAIL]  Flashing (PSE): required at most 3 flashes, or red flashes, in any one second, measured 5 "
           "flashes in one second at 00:00:01:00 (limit 3). A screening check for flashing and regular patterns, "
           "not a certified test.\n"
           "          Fix: Reduce the flash rate, or the area or contrast of the flashing, at 00:00:01:00, and have "
           "the programme tested with a certified analyser before it goes to air.\n",
           "  [PASS]  Regular patterns (PSE): required no regular pattern of stripes or checks over a large part of "
           "the screen, measured none\n",
           "  [WARN]  Active picture: required no bars in the picture, measured 1440\u00d71080 pillarbox (4:3) in "
           "1920\u00d71080 for 100 % of the programme\n"
           "          Fix: Check that the bars are intended; reframe or deliver at the active aspect.\n",
           "  OVERALL: FAIL   (6 pass, 1 fail, 1 warn)\n"})
    EXPECT_NE(text.find(lines), std::string::npos) << lines << "\n" << text;
  const Json back = parse_json(dump_json(report, JsonStyle::Indented));
  EXPECT_EQ(back["results"][5]["label"], "Flashing (PSE)");
  EXPECT_EQ(back["results"][7]["fix"], "Check that the bars are intended; reframe or deliver at the active aspect.");
}

TEST(PrintReport, ControlCharactersNeverReachTheTerminal) {
  // A media file's metadata or a spec's texts could carry escape sequences.
  Json report = report_named("Evil\x1b[2J", "line one\nline two\u0085");
  report["results"][0]["message"] = "Width: \x1b]0;pwned\x07 FAIL";
  const std::string text = printed(report, Colour::On);
  // The escape character alone is replaced; the rest of the sequence stays as harmless visible
  // text.
  EXPECT_NE(text.find("  SPEC:   Evil\ufffd[2J\n"), std::string::npos) << text;
  // A line feed inside the description is replaced too, so the description stays on one line and
  // cannot imitate lines of the report.
  EXPECT_NE(text.find("  line one\ufffdline two\ufffd\n"), std::string::npos);
  EXPECT_NE(text.find("\x1b[0m  Width: \ufffd]0;pwned\ufffd FAIL\n"), std::string::npos);
  // Only the status colours remain: each escape starts a colour or a reset.
  size_t escapes = 0;
  for (size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at + 1)) {
    ++escapes;
    // Red and reset are enough here because the report has a single check and it fails.
    EXPECT_TRUE(text.compare(at, 5, "\x1b[31m") == 0 || text.compare(at, 4, "\x1b[0m") == 0) << at;
  }
  // Two places are coloured, the tag of the check and the overall verdict, with a start and a
  // reset for each.
  EXPECT_EQ(escapes, 4u);
}

TEST(PrintReport, Paint) {
  EXPECT_EQ(paint("PASS", "[PASS]", Colour::On), "\x1b[32m[PASS]\x1b[0m");
  EXPECT_EQ(paint("FAIL", "FAIL", Colour::On), "\x1b[31mFAIL\x1b[0m");
  EXPECT_EQ(paint("WARN", "[WARN]", Colour::On), "\x1b[33m[WARN]\x1b[0m");
  EXPECT_EQ(paint("INFO", "[INFO]", Colour::On), "[INFO]\x1b[0m");
  EXPECT_EQ(paint("FAIL", "[FAIL]", Colour::Off), "[FAIL]");
  EXPECT_EQ(choose_colour(true, false, nullptr), Colour::On);
  EXPECT_EQ(choose_colour(true, false, ""), Colour::On);
  EXPECT_EQ(choose_colour(true, false, "0"), Colour::Off);
  EXPECT_EQ(choose_colour(true, true, nullptr), Colour::Off);
  EXPECT_EQ(choose_colour(false, false, nullptr), Colour::Off);
}

TEST(ValidateCommand, LayoutNamesTheProgrammeGroups) {
  const std::string master = kFixtures + "/five_one_stereo.mxf";
  const std::string spec = kFixtures + "/second_programme.json";
  {
    std::ofstream out(spec);
    out << R"({"name": "Second programme", "checks": [{"field": "loudness.programmes.1.integrated_lufs", )"
           R"("label": "Stereo loudness", "rule": "range", "min": -30, "max": -10}, )"
           R"({"field": "loudness.programmes.1.name", "label": "Stereo group", "rule": "exact", )"
           R"("value": "tracks 7-8 as stereo"}]})";
  }
  // Recognised and named alike; the 5.1 spec counts the group's channels.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", master, spec, "audio-stereo-51-2026"},
        std::vector<std::string>{"--json", "--layout", "5.1+2.0", master, spec, "audio-stereo-51-2026"},
        std::vector<std::string>{"--json", "--layout=5.1+2.0", master, spec, "audio-stereo-51-2026"}}) {
    const ProcessResult r = validate(args);
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["properties"]["loudness"]["programme"], "tracks 1-6 as 5.1");
    EXPECT_EQ(doc["properties"]["audio"]["programme_channels"], 6);
    EXPECT_EQ(doc["properties"]["audio"]["programme_layout"], "5.1");
    EXPECT_EQ(doc["properties"]["reading_notes"].contains("loudness.programme"), args.size() == 4);  // only when assumed
  }
  // Laid out the other way round, as UK broadcasters do, the programme is the
  // stereo pair and the 5.1 delivery still finds its six channels.
  {
    const ProcessResult r = validate({"--json", kFixtures + "/stereo_five_one.mov", "audio-stereo-51-2026"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    const Json doc = Json::parse(r.out);
    const Json& audio = doc["properties"]["audio"];
    EXPECT_EQ(doc["properties"]["loudness"]["programme"], "tracks 1-2 as stereo");
    EXPECT_EQ(audio["programme_channels"], 2);
    EXPECT_EQ(audio["widest_programme_channels"], 6);
    EXPECT_EQ(audio["widest_programme_layout"], "5.1");
  }
  // Without loudness, the stream with most channels: one mono track here.
  {
    const ProcessResult r = validate({"--json", "--no-loudness", master, "audio-stereo-51-2026"});
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_EQ(Json::parse(r.out)["properties"]["audio"]["widest_programme_channels"], 1);
  }
  // The plain report says what was assumed, before the specs, and only then.
  const ProcessResult text = validate({master, spec});
  EXPECT_NE(text.out.find("\nHow the file was read:\n  Loudness programme: tracks 1-6 taken as 5.1"), std::string::npos)
      << text.out;
  EXPECT_LT(text.out.find("How the file was read:"), text.out.find("SPEC:"));
  EXPECT_EQ(validate({"--layout", "5.1+2.0", master, spec}).out.find("How the file was read"), std::string::npos);
  // Named otherwise, the second group is another pair.
  const ProcessResult other = validate({"--layout", "2.0+2.0+2.0+2.0", master, spec});
  EXPECT_EQ(other.exit_status, 2) << other.out;
  EXPECT_NE(other.out.find("measured tracks 3-4 as stereo"), std::string::npos) << other.out;
  // A layout that does not fit the file, and one that is no layout.
  const ProcessResult misfit = validate({"--layout", "5.1+2.0", kFixtures + "/four_tracks_one_silent.mkv", spec});
  EXPECT_EQ(misfit.exit_status, 1);
  EXPECT_EQ(misfit.out, "");
  EXPECT_NE(misfit.err.find("ERROR: The layout 5.1+2.0 needs 8 channels; the file has 4 audio tracks: 1 (mono), 2 "
                            "(mono), 3 (mono), 4 (mono)\n"),
            std::string::npos)
      << misfit.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--layout", "5.2", master, spec},
                                               std::vector<std::string>{master, spec, "--layout"}}) {
    const ProcessResult r = validate(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.err.starts_with("ERROR")) << r.err;
  }
}

TEST(ValidateCommand, ASpecsOwnLayoutIsMeasuredFromTheSameDecode) {
  const std::string master = kFixtures + "/five_one_stereo.mov";
  const std::string pairs = kFixtures + "/pairs_spec.json";
  {
    std::ofstream out(pairs);
    out << R"({"name": "Pairs", "audio_layout": "2.0+2.0+2.0+2.0", "checks": [{"field": "loudness.programme", )"
           R"("label": "Programme", "rule": "exact", "value": "tracks 1-2 as stereo"}]})";
  }
  const Json doc = Json::parse(validate({"--json", master, pairs, "audio-stereo-51-2026"}).out);
  // The record shown is the recognised one; the spec judged its own grouping.
  EXPECT_EQ(doc["properties"]["loudness"]["programme"], "tracks 1-6 as 5.1");
  for (const Json& report : doc["reports"]) EXPECT_EQ(report["results"][0]["status"], "PASS") << dump_json(report);
  // A malformed layout is a spec error.
  std::ofstream(kFixtures + "/bad_layout_spec.json") << R"({"name": "Bad", "audio_layout": "5.1 + two", "checks": []})";
  const ProcessResult bad = validate({master, kFixtures + "/bad_layout_spec.json"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("The audio layout 5.1 + two is not one this system knows"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace corvane
