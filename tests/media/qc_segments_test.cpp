// A master cut into segments must read as the single pass reads it: the same
// events within a frame, the same counts, peaks and damage, whether the
// segments run at once here or one per cluster task and are merged after.
// Every expectation is the single pass of the same file, run at test time.
#include "core/json.h"
#include "core/process.h"
#include "media/probe.h"
#include "media/qc_segments.h"
#include "media/tools.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = CORVANE_FIXTURE_DIR;
std::string fixture(const char* name) { return (kFixtures / name).string(); }

// The fixtures' pictures run at 25 frames a second.
constexpr double kFrame = 0.04;

struct CommandRun {
  int status = 0;
  std::string out, err;
  Json json() const { return parse_json(out); }
};

CommandRun corvane(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv, std::chrono::seconds(600));
  return {r.exit_status, r.out, r.err};
}

Json qc(const std::string& file, int segments) {
  const CommandRun r = corvane({"qc", "--segments", std::to_string(segments), file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.json();
}

// The single pass of a fixture, run once for all the tests that hold a
// segmented record against it.
const Json& single_pass(const char* name) {
  static std::map<std::string, Json> runs;
  auto found = runs.find(name);
  if (found == runs.end()) found = runs.emplace(name, qc(fixture(name), 1)).first;
  return found->second;
}

std::optional<double> first_error_near(const Json& m) {
  static const RE2 near(R"(the first near (\d+\.\d+) s)");
  double at = 0;
  if (!m["note"].is_string() || !RE2::PartialMatch(m["note"].get<std::string>(), near, &at)) return std::nullopt;
  return at;
}

// What a reader of the record goes by, held against the single pass.
void expect_same_findings(const Json& single, const Json& cut) {
  for (const char* key : {"analyzed", "black_segment_count", "freeze_segment_count", "silence_segment_count",
                          "has_audio", "audio_peak_dbfs", "audio_clipping_suspected", "decode_errors", "declared_s",
                          "not_checked", "silent_track_count"})
    EXPECT_EQ(single.value(key, Json()), cut.value(key, Json())) << key;
  EXPECT_NEAR(single["longest_black_s"].get<double>(), cut["longest_black_s"].get<double>(), kFrame);
  EXPECT_NEAR(single["total_black_s"].get<double>(), cut["total_black_s"].get<double>(), kFrame);
  EXPECT_EQ(single["note"].is_null(), cut["note"].is_null()) << cut["note"];
  ASSERT_EQ(single["events"].size(), cut["events"].size()) << dump_json(cut["events"]);
  for (size_t i = 0; i < single["events"].size(); ++i) {
    const Json& a = single["events"][i];
    const Json& b = cut["events"][i];
    SCOPED_TRACE(dump_json(a) + " / " + dump_json(b));
    EXPECT_EQ(a["type"], b["type"]);
    EXPECT_EQ(a.value("track", Json()), b.value("track", Json()));
    EXPECT_NEAR(a["start"].get<double>(), b["start"].get<double>(), kFrame);
    EXPECT_EQ(a.contains("end"), b.contains("end"));
    if (a.contains("end") && b.contains("end")) {
      EXPECT_NEAR(a["end"].get<double>(), b["end"].get<double>(), kFrame);
    }
  }
  ASSERT_EQ(single["streams"].size(), cut["streams"].size());
  for (size_t i = 0; i < single["streams"].size(); ++i) {
    EXPECT_EQ(single["streams"][i]["complete"], cut["streams"][i]["complete"]) << i;
    EXPECT_NEAR(single["streams"][i]["decoded_s"].get<double>(), cut["streams"][i]["decoded_s"].get<double>(), 0.1);
  }
  EXPECT_EQ(single.value("audio_tracks", Json()), cut.value("audio_tracks", Json()));
}

TEST(QcSegments, TheMergedRecordReadsAsTheSinglePass) {
  struct Case {
    const char* file;
    int segments;
    const char* shows;
  };
  const Case cases[] = {
      {"seams_av.mp4", 4, "black astride a seam, a freeze over two seams, silence astride one and at the very end"},
      {"seams_av.ts", 4, "a transport stream, whose picture starts at the first keyframe after each seam"},
      {"seams_damaged.mp4", 4, "damage inside one segment"},
      {"seams_tracks.mov", 2, "a track falling silent astride the seam beside one silent throughout"},
      {"seams_open_gop.mp4", 2, "open GOPs, black astride the seam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.shows);
    const Json& single = single_pass(c.file);
    const Json cut = qc(fixture(c.file), c.segments);
    EXPECT_FALSE(single.contains("segments"));  // a pass nobody asked to cut is the single pass exactly
    ASSERT_TRUE(cut["segments"].is_object()) << dump_json(cut);
    EXPECT_EQ(cut["segments"]["count"], c.segments);
    EXPECT_TRUE(cut["segments"]["note"].is_null());
    expect_same_findings(single, cut);
  }

  // The fixture shows what it is meant to: the seams of four parts fall at
  // 15, 30 and 45 s.
  const Json& whole = single_pass("seams_av.mp4");
  const Json& events = whole["events"];
  ASSERT_GE(events.size(), 4u) << dump_json(events);
  EXPECT_EQ(events[0]["type"], "black");
  EXPECT_LT(events[0]["start"].get<double>(), 15.0);
  EXPECT_GT(events[0]["end"].get<double>(), 15.0);
  bool freeze_over_two = false, silence_to_end = false;
  for (const Json& e : events) {
    if (e["type"] == "freeze" && e["start"].get<double>() < 30 && e.value("end", 0.0) > 45) freeze_over_two = true;
    if (e["type"] == "silence" && e["start"].get<double>() > 55) silence_to_end = true;
  }
  EXPECT_TRUE(freeze_over_two);
  EXPECT_TRUE(silence_to_end);

  // Damage is counted once and placed where it is: in the first part, never
  // after the last packet the overwritten bytes fall in (a place is the
  // decode position reported before the error, so it is early, by more on
  // a loaded machine, never late).
  const std::string damaged_file = fixture("seams_damaged.mp4");
  const auto size = static_cast<std::int64_t>(fs::file_size(damaged_file));
  const std::int64_t first_byte = size * 15 / 100, last_byte = first_byte + 20000 + 40;
  const ProcessResult packets = run_process({"ffprobe", "-v", "error", "-show_entries",
                                             "packet=pts_time,duration_time,pos,size", "-of", "json", damaged_file},
                                            std::chrono::seconds(60));
  double hit_until = -1;
  const Json listed = parse_json(packets.out);
  for (const Json& k : listed["packets"]) {
    const auto number = [&k](const char* key) { return std::stod(k.value(key, std::string("0"))); };
    const auto pos = static_cast<std::int64_t>(number("pos"));
    if (pos <= last_byte && pos + static_cast<std::int64_t>(number("size")) >= first_byte)
      hit_until = std::max(hit_until, number("pts_time") + number("duration_time"));
  }
  ASSERT_GT(hit_until, 0.0) << packets.err;
  ASSERT_LT(hit_until, 15.0);  // the fixture's damage lies inside the first part
  const auto cut_near = first_error_near(qc(damaged_file, 4));
  ASSERT_TRUE(cut_near);
  EXPECT_GE(*cut_near, 0.0);
  EXPECT_LE(*cut_near, hit_until + kFrame);
}

// A folder of the test's own, gone after it.
class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane_segments_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

class QcSegmentFiles : public InFolder {
 protected:
  // The parts of `file` cut in `count` (or only part `only`), written as
  // cluster tasks write them.
  std::vector<std::string> parts(const char* file, int count, const std::string& prefix, int only = 0) {
    std::vector<std::string> written;
    for (int i = 1; i <= count; ++i) {
      if (only && i != only) {
        written.emplace_back();
        continue;
      }
      const CommandRun r = corvane({"qc", "--segment", std::to_string(i) + "/" + std::to_string(count), "--out",
                             path(prefix + "-%i.json"), fixture(file)});
      EXPECT_EQ(r.status, 0) << r.err;
      written.push_back(path(prefix + "-" + std::to_string(i) + ".json"));
    }
    return written;
  }
};

TEST_F(QcSegmentFiles, ClusterPartsMergeIntoTheRecordAValidationTakes) {
  const std::vector<std::string> seg = parts("seams_av.mp4", 4, "seg");
  CommandRun r = corvane({"qc", "merge", "--out", path("merged.json"), seg[2], seg[0], seg[3], seg[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(path("merged.json"));
  const Json merged = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(merged["kind"], "corvane-segments-merged");
  EXPECT_EQ(merged["count"], 4);
  EXPECT_EQ(merged["file"]["size"], static_cast<std::int64_t>(fs::file_size(fixture("seams_av.mp4"))));
  expect_same_findings(single_pass("seams_av.mp4"), merged["qc"]);

  // The validation takes the merged QC for its own pass.
  const CommandRun from = corvane({"validate", "--json", "--qc-from", path("merged.json"), fixture("seams_av.mp4"),
                            "ebu-r128-2026"});
  const CommandRun here = corvane({"validate", "--json", "--qc", fixture("seams_av.mp4"), "ebu-r128-2026"});
  ASSERT_EQ(from.status, here.status) << from.err;
  const Json a = from.json(), b = here.json();
  EXPECT_EQ(a["reports"].size(), b["reports"].size());
  EXPECT_EQ(a["reports"][0]["spec_name"], "Signal QC");
  EXPECT_EQ(a["reports"][0]["overall"], b["reports"][0]["overall"]);

  // Parts that are not one whole set of one file are refused, and nothing
  // is written.
  const std::vector<std::string> other = parts("seams_damaged.mp4", 4, "other", 3);
  const std::vector<std::string> halves = parts("seams_tracks.mov", 2, "half", 2);
  std::ofstream(path("torn.json")) << "{\"kind\": \"corvane-segment\", ";
  struct Refusal {
    std::vector<std::string> parts;
    const char* says;
  };
  const Refusal refusals[] = {
      {{seg[0], seg[1], seg[2]}, "segment 4 of 4 is missing"},
      {{seg[0], seg[1], seg[2], seg[2], seg[3]}, "segment 3 of 4 is given twice"},
      {{seg[0], seg[1], other[2], seg[3]}, "is a part of another file"},
      {{seg[0], halves[1]}, "is a part of another file"},
      {{seg[0], seg[1], seg[2], path("torn.json")}, "is not a segment part: not JSON"},
      {{seg[0], fixture("seams_av.mp4")}, "is not a segment part"},
      {{}, "no parts to merge"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"qc", "merge", "--out", path("refused.json")};
    args.insert(args.end(), refusal.parts.begin(), refusal.parts.end());
    r = corvane(args);
    EXPECT_EQ(r.status, 2) << refusal.says;
    EXPECT_NE(r.err.find(refusal.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("refused.json"))) << refusal.says;
  }
  r = corvane({"validate", "--qc-from", path("merged.json"), fixture("seams_damaged.mp4"), "ebu-r128-2026"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The QC record was made of another file"), std::string::npos) << r.err;
  r = corvane({"validate", "--qc-from", seg[0], fixture("seams_av.mp4"), "ebu-r128-2026"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not a record of `corvane qc merge`"), std::string::npos) << r.err;
}

TEST(QcSegments, FilesThatCannotBeCutAreCheckedInOnePassAndSaySo) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"intra_refresh.mp4", "The file cannot be cut at 20.0 s: no keyframe within 10.0 s before it."},
      {"h264_aac.mp4", "The file is too short to cut"},
      {"mxf_no_index.mxf", "The file has no index to seek by. Checked in one pass."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Json single = qc(fixture(c.file), 1);
    const Json asked = qc(fixture(c.file), 4);
    ASSERT_TRUE(asked["segments"].is_object());
    EXPECT_EQ(asked["segments"]["count"], 1);
    EXPECT_NE(asked["segments"]["note"].get<std::string>().find(c.says), std::string::npos) << asked["segments"];
    Json rest = asked;
    rest.erase("segments");
    EXPECT_EQ(dump_json(rest["events"]), dump_json(single["events"]));
    EXPECT_EQ(rest["decode_errors"], single["decode_errors"]);
  }

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  const std::string file = fixture("seams_av.mp4");
  const Bad bad[] = {
      {{"qc", "--segments", "0", file}, "--segments wants a number from 1 to 256, not '0'"},
      {{"qc", "--segments", "1000", file}, "--segments wants a number from 1 to 256, not '1000'"},
      {{"qc", "--segment", "0/4", "--out", "/tmp/x-%i.json", file}, "--segment wants I/N"},
      {{"qc", "--segment", "5/4", "--out", "/tmp/x-%i.json", file}, "--segment wants I/N"},
      {{"qc", "--segment", "1/4", file}, "--segment writes its part to --out PATTERN"},
      {{"qc", "--segment", "1/4", "--out", "/tmp/x-%i.json", fixture("h264_aac.mp4")},
       "the file cannot be cut into 4 segments"},
      {{"validate", "--segments", "0", file, "ebu-r128-2026"}, "--segments wants a number from 1 to 256"},
  };
  for (const Bad& b : bad) {
    const CommandRun r = corvane(b.args);
    EXPECT_EQ(r.status, 2) << b.says;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
}

// A stand-in ffmpeg that notes its process and hands over to the real one
// reading at the pace of the media, so that 60 s of media take 15 s a part
// on any machine and a cancel always meets running decodes.
class PacedSegments : public InFolder {
 protected:
  void SetUp() override {
    InFolder::SetUp();
    const std::optional<std::string> real = find_tool("ffmpeg");
    ASSERT_TRUE(real);
    const fs::path tool = dir_ / "ffmpeg";
    std::ofstream(tool) << "#!/bin/sh\necho $$ >> '" << (dir_ / "pids").string() << "'\nexec '" << *real
                        << "' -re \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    setenv("CORVANE_TOOL_DIRS", "", 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("CORVANE_TOOL_DIRS");
    InFolder::TearDown();
  }
  std::vector<pid_t> pids() const {
    std::ifstream in(dir_ / "pids");
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  std::string saved_path_;
};

TEST_F(PacedSegments, ACancelStopsEverySegmentWithinASecond) {
  const std::string file = fixture("seams_av.mp4");
  const Json properties = probe_file(file);
  std::stop_source stop;
  std::atomic<bool> asked{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::atomic<double> heard{0};
  // Once every part has reported a position, the cancel comes.
  const auto on_progress = [&](double done) {
    heard = done;
    if (done > 4 * 0.5 && pids().size() == 4 && !asked.exchange(true)) {
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    }
  };
  bool cancelled = false;
  try {
    analyze_qc_segments(file, properties, true, 4, 900, stop.get_token(), on_progress);
  } catch (const ProcessError& e) {
    cancelled = e.kind == ProcessError::Kind::Cancelled;
  }
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_TRUE(asked);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(took, 1s);
  EXPECT_LE(heard.load(), 60.0);  // the parts' own spans, never the overlaps twice
  ASSERT_EQ(pids().size(), 4u);
  for (pid_t p : pids()) EXPECT_NE(kill(p, 0), 0) << "ffmpeg " << p << " outlived the cancel";
}

}  // namespace
}  // namespace corvane
