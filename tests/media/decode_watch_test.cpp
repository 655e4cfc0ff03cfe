#include "media/decode_watch.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/tools.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kH264 = std::string(CORVANE_FIXTURE_DIR) + "/h264_aac.mp4";
const std::string kTen = std::string(CORVANE_FIXTURE_DIR) + "/sweep_base.mkv";

// Runs every test of this file with a stall time of 0.6 s, and optionally a
// stand-in ffmpeg whose script body is given, first on the PATH.
class DecodeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_STALL_SECONDS", "0.6", 1);
    ASSERT_EQ(decode_stall_time(), 600ms);
    dir_ = fs::temp_directory_path() / ("corvane_watch_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    saved_path_ = std::getenv("PATH");
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("CORVANE_TOOL_DIRS");
    fs::remove_all(dir_);
  }
  std::string tool() const { return (dir_ / "ffmpeg").string(); }
  void fake_ffmpeg(const std::string& body) {
    const fs::path tool = dir_ / "ffmpeg";
    std::ofstream(tool) << "#!/bin/sh\necho $$ > '" << (dir_ / "pid").string() << "'\n" << body << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    setenv("PATH", (dir_.string() + ":/bin:/usr/bin").c_str(), 1);
    setenv("CORVANE_TOOL_DIRS", "", 1);
  }
  // A stand-in that hands over to the real ffmpeg reading its input at the
  // pace of the media (-re): N seconds of media take N seconds on any machine.
  void paced_ffmpeg() {
    const std::optional<std::string> real = find_tool("ffmpeg");
    ASSERT_TRUE(real);
    fake_ffmpeg("exec '" + *real + "' -re \"$@\"");
  }
  // How long ago the stand-in started (it writes its pid first): the time
  // its caller spent before, reading the file with ffprobe, is not the
  // watch's, and on a loaded machine it can be long.
  std::chrono::milliseconds since_tool_started() const {
    const auto started = fs::last_write_time(dir_ / "pid");
    return std::chrono::duration_cast<std::chrono::milliseconds>(fs::file_time_type::clock::now() - started);
  }
  bool fake_is_gone() const {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && (kill(pid, 0) != 0);
  }

  fs::path dir_;
  std::string saved_path_;
};

constexpr const char* kHeader = "echo '  Duration: 00:00:00.10, start: 0.000000, bitrate: N/A' >&2";

TEST_F(DecodeWatchTest, ARealDecodeThatKeepsMovingCompletes) {
  // Ten seconds of media decoded at their own pace last three times the
  // stall time in all, and far less between two positions; the bound's
  // fixed part is 1 s. (The stall time leaves a loaded machine room to
  // start the tool.)
  setenv("CORVANE_STALL_SECONDS", "3", 1);
  paced_ffmpeg();
  const Json qc = analyze_qc(kTen, true, 1);
  EXPECT_TRUE(qc["analyzed"].get<bool>()) << qc;
  EXPECT_TRUE(qc["note"].is_null()) << qc;
  EXPECT_GE(since_tool_started(), 9s);
  EXPECT_TRUE(measure_loudness(kTen)["has_audio"].get<bool>());
}

TEST_F(DecodeWatchTest, ADecodeThatStopsMovingIsStoppedAtTheStallTime) {
  const struct {
    const char* name;
    std::string body;
    const char* where;
  } cases[] = {
      {"hangs after one position",
       std::string(kHeader) + "\nprintf 'frame=1 size=N/A time=00:00:00.04 bitrate=N/A\\r' >&2\nexec sleep 300",
       "at 0.0 s of 0.1 s"},
      {"repeats one position",
       std::string(kHeader) +
           "\nwhile true; do printf 'frame=1 size=N/A time=00:00:00.04 bitrate=N/A\\r' >&2; sleep 0.1; done",
       "at 0.0 s of 0.1 s"},
      {"says nothing", "exec sleep 300", "before the first frame"},
  };
  for (const auto& c : cases) {
    fake_ffmpeg(c.body);
    // Not stopped early: counted from the call, which comes before the
    // watch's clock starts (the stand-in's own start comes after it, by as
    // long as a loaded machine takes to start a shell). Not stopped late:
    // counted from the stand-in's start, after the probe that precedes it.
    const auto called = std::chrono::steady_clock::now();
    const Json qc = analyze_qc(kH264, true, 60);
    EXPECT_GE(std::chrono::steady_clock::now() - called, 600ms) << c.name;
    EXPECT_LT(since_tool_started(), 3s) << c.name;
    EXPECT_FALSE(qc["analyzed"].get<bool>()) << c.name;
    EXPECT_EQ(qc["note"], "QC pass failed: command " + tool() + " stalled: no progress for 0.6 seconds " + c.where)
        << c.name;
    EXPECT_TRUE(fake_is_gone()) << c.name;
  }

  fake_ffmpeg("exec sleep 300");
  try {
    measure_loudness(kH264);
    FAIL() << "expected LoudnessError";
  } catch (const LoudnessError& e) {
    EXPECT_EQ(std::string(e.what()), "Loudness measurement failed: command " + tool() +
                                         " stalled: no progress for 0.6 seconds before the first frame");
  }
  EXPECT_TRUE(fake_is_gone());
}

TEST_F(DecodeWatchTest, ADecodeThatCreepsWithoutGettingAnywhereMeetsItsUpperBound) {
  // A thousandth of a second of media every tenth of a second: never a stall,
  // but far slower than any real decode. Bound: 1 s + 20 x 0.1 s.
  fake_ffmpeg(std::string(kHeader) +
              "\ni=0\nwhile true; do i=$((i+1)); printf 'frame=1 size=N/A time=00:00:00.%03d bitrate=N/A\\r' $i >&2;"
              " sleep 0.1; done");
  const auto called = std::chrono::steady_clock::now();
  const Json qc = analyze_qc(kH264, true, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - called, 2900ms);
  EXPECT_LT(since_tool_started(), 5s);
  const std::string note = qc["note"].get<std::string>();
  EXPECT_EQ(note, "QC pass failed: command " + tool() + " timed out after 3 seconds at 0.0 s of 0.1 s");
  EXPECT_TRUE(fake_is_gone());
}

TEST_F(DecodeWatchTest, TheCallersStopStillCancels) {
  fake_ffmpeg("exec sleep 300");
  std::stop_source stop;
  // Stop once the tool runs: the pass reads the file with ffprobe first,
  // which on a loaded machine can take longer than any fixed wait.
  const auto tool_runs = [this] {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    return (in >> pid) && pid > 0;
  };
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !tool_runs(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_THROW(analyze_qc(kH264, true, 60, stop.get_token()), ProcessError);
  stopper.join();
  EXPECT_TRUE(fake_is_gone());
}

}  // namespace
}  // namespace corvane
