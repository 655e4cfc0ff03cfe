// Shared fixtures of the history tests: a private temporary directory per
// test, a way to run part of a test as a user whom file permissions bind,
// and hand-built results and reports in the engine's shape.
#pragma once

#include "core/json.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-history-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `body` as a user whom file permissions bind. The super-user is
// refused no read and no write, so a test of permissions run as root (as CI
// runs) would prove nothing: there `body` runs in a forked child that has
// become "nobody" for good. The child needs neither the test binary nor the
// build tree (both may lie where "nobody" cannot go); it makes its own
// temporary directories. Its failures are printed as they happen and reach
// the test through its exit status. `beside`, when given, runs in the parent
// meanwhile, with the child's pid. Not being root already, `body` simply runs;
// a test with `beside` is skipped then, as there is no second user to play.
inline void as_unprivileged_user(const std::function<void()>& body,
                                 const std::function<void(pid_t)>& beside = nullptr) {
  if (geteuid() != 0) {
    if (beside) GTEST_SKIP() << "playing two users takes the super-user";
    body();
    return;
  }
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    constexpr int kCannotDrop = 77;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || setuid(0) == 0) _exit(kCannotDrop);
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "as an unprivileged user: " << e.what();
    }
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (beside) beside(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The super-user can always become "nobody"; not managing it is a fault
  // of the machine the test must not hide.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << "as root, the test could not become user nobody";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run as an unprivileged user failed (see above); wait status " << status;
}

// A CheckResult with all ten keys.
inline Json check(const std::string& label, const std::string& field, const std::string& status,
                  const std::string& required = "must be set", const std::string& actual = "set",
                  Json fix = nullptr) {
  return Json{{"label", label},       {"field", field},      {"status", status},
              {"severity", "HARD"},    {"required", required}, {"actual", actual},
              {"delta", nullptr},      {"explanation", nullptr}, {"fix", std::move(fix)},
              {"message", label + ": " + status}};
}

// A SpecReport whose counts and overall follow from its results; `id` is
// left out when null, as for a composed spec.
inline Json report(const std::string& name, const Json& id, std::vector<Json> results) {
  Json counts = {{"PASS", 0}, {"FAIL", 0}, {"WARN", 0}, {"INFO", 0}};
  for (const Json& r : results) counts[r["status"].get<std::string>()] = counts[r["status"].get<std::string>()].get<int>() + 1;
  const std::string overall = counts["FAIL"] != 0 ? "FAIL" : counts["WARN"] != 0 ? "WARN" : "PASS";
  Json rep = {{"spec_name", name}, {"spec_description", nullptr}, {"overall", overall}, {"counts", counts},
              {"results", Json(results)}};
  if (!id.is_null()) rep["id"] = id;
  return rep;
}

// A properties record as the probe and loudness measurement write it.
inline Json properties(const std::string& file_path) {
  return parse_json(R"({"file_path": ")" + file_path + R"(", "container": "mov,mp4,m4a,3gp,3g2,mj2",
    "duration_s": 30.03, "size_bytes": 48213117, "overall_bitrate_bps": 12843000,
    "video": {"codec": "h264", "profile": "High", "level": 40, "width": 1920, "height": 1080,
              "aspect_ratio": 1.778, "display_aspect_ratio": "16:9", "pixel_aspect_ratio": 1.0,
              "fps": 25.0, "fps_raw": "25/1", "timebase": "1/12800", "bitrate_bps": 12500000,
              "pix_fmt": "yuv420p", "bit_depth": 8, "chroma_subsampling": "4:2:0",
              "field_order": "progressive", "scan_type": "progressive", "color_space": "bt709",
              "color_transfer": "bt709", "color_primaries": "bt709", "matrix_coefficients": "bt709",
              "color_range": "tv", "chroma_location": "left", "mastering_display": null,
              "max_cll": null, "max_fall": null},
    "audio": {"codec": "aac", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000,
              "bit_depth": null, "bitrate_bps": 317000, "language": "und"},
    "audio_tracks": [{"order": 0, "index": 1, "codec": "aac", "channels": 2, "channel_layout": "stereo",
                      "sample_rate": 48000, "bit_depth": null, "bitrate_bps": 317000,
                      "language": "und", "title": null}],
    "audio_track_count": 1, "subtitle_tracks": [], "subtitle_track_count": 0,
    "loudness": {"has_audio": true, "integrated_lufs": -23.0, "true_peak_dbtp": -1.52,
                 "lra": 6.1, "threshold_lufs": -33.21}})");
}

// A ValidationResult for `path` with the given reports.
inline Json validation(const std::string& path, Json reports, const std::string& resolved = "") {
  return Json{{"path", path},
              {"resolved_path", resolved.empty() ? path : resolved},
              {"properties", properties(path)},
              {"reports", std::move(reports)}};
}

}  // namespace corvane::testing
