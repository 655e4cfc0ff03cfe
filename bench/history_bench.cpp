// The history store at the size of a long-used installation: 100,000 runs in
// 2,000 projects, each run with a full properties record and three reports.
//
// The database is built once, beside this binary (history_bench.db), and
// reused by later runs; delete it to rebuild. CORVANE_BENCH_DB moves it.
// Run: build/bench/history_bench --benchmark_repetitions=9
//      --benchmark_report_aggregates_only=true
// Goals: list_projects < 50 ms (with a search too), record_run < 5 ms, the
// others < 5 ms but find_runs (the picker's search) < 50 ms.
//
// The searches, medians of 5 in one run beside BM_list_projects, CPU time
// (the machine was shared with six builds, real time was four times as
// long): list_projects 26 ms; a search naming one project 49 ms (1.9x: every
// other project's file names are read before it is passed over), a text in
// every name 27 ms (1.0x: the first run of each project answers); find_runs
// blank 43 ms (1.6x), naming one project 47 ms (1.8x), both a walk of
// idx_runs_summary with the rows never read.
//
// Commits are flushed in full (synchronous=FULL). Measured on the 2-core
// Debian 12 build machine, both modes side by side in alternating runs (the
// NORMAL binary built from the commit before the change), medians of 9
// repetitions while no other job used the disk: record_run 1.7-2.1 ms with
// NORMAL, 1.7-2.2 ms with FULL (alone it is the last connection, whose
// closing checkpoint flushes in either mode); beside a reader 0.35-0.52 ms
// with NORMAL (no flush at all) and 0.75-0.89 ms with FULL. While other
// builds wrote to the same disk every flush slowed: alone 15-20 ms with
// NORMAL and 12-24 ms with FULL; beside a reader 0.6-1.4 ms with NORMAL and
// 6.5-8 ms with FULL.
#include "core/json.h"
#include "core/paths.h"
#include "core/time.h"
#include "history/certificate.h"
#include "history/history.h"
#include "history/history_internal.h"
#include "specs_and_rules/engine.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvane::Json;
namespace fs = std::filesystem;

constexpr int kRuns = 100'000;
constexpr int kProjects = 2'000;

Json result(const std::string& label, const std::string& field, const std::string& status, const std::string& required,
            const std::string& actual) {
  const bool pass = status == "PASS";
  return Json{{"label", label},
              {"field", field},
              {"status", status},
              {"severity", "HARD"},
              {"required", required},
              {"actual", actual},
              {"delta", pass ? Json(nullptr) : Json("1.2 over")},
              {"explanation", pass ? Json(nullptr) : Json("Broadcasters reject files outside this range at ingest.")},
              {"fix", pass ? Json(nullptr) : Json("Re-export with the delivery preset of your editing application.")},
              {"message", label + ": " + status + " \xE2\x80\x94 required " + required + ", measured " + actual}};
}

Json spec_report(const std::string& name, const std::string& id, int variant) {
  static const char* FIELDS[][4] = {
      {"Width", "video.width", "must be 1920 px", "1920 px"},
      {"Height", "video.height", "must be 1080 px", "1080 px"},
      {"Frame rate", "video.fps", "must be one of 23.976 fps, 24 fps, 25 fps, 29.97 fps", "25 fps"},
      {"Video codec", "video.codec", "must be one of h264, hevc", "h264"},
      {"Pixel format", "video.pix_fmt", "must be yuv420p", "yuv420p"},
      {"Bit depth", "video.bit_depth", "must be \xE2\x89\xA5 8 bit", "8 bit"},
      {"Scan type", "video.scan_type", "must be progressive", "progressive"},
      {"Colour primaries", "video.color_primaries", "must be bt709", "bt709"},
      {"Transfer", "video.color_transfer", "must be bt709", "bt709"},
      {"Audio codec", "audio.codec", "must be aac", "aac"},
      {"Audio channels", "audio.channels", "must be one of 2, 6", "2"},
      {"Sample rate", "audio.sample_rate", "must be 48000 Hz", "48000 Hz"},
      {"Integrated loudness", "loudness.integrated_lufs", "must be -14 LUFS \xC2\xB1 1", "-16.4 LUFS"},
      {"True peak", "loudness.true_peak_dbtp", "must be \xE2\x89\xA4 -1 dBTP", "-0.3 dBTP"},
      {"Bitrate", "video.bitrate_bps", "must be between 8000000 bps and 50000000 bps", "12500000 bps"},
  };
  std::vector<Json> results;
  Json counts = {{"PASS", 0}, {"FAIL", 0}, {"WARN", 0}, {"INFO", 0}};
  int i = 0;
  for (const auto& f : FIELDS) {
    const char* status = (i + variant) % 11 == 0 ? "FAIL" : (i + variant) % 7 == 0 ? "WARN" : "PASS";
    counts[status] = counts[status].get<int>() + 1;
    results.push_back(result(f[0], f[1], status, f[2], f[3]));
    ++i;
  }
  const std::string overall = counts["FAIL"] != 0 ? "FAIL" : counts["WARN"] != 0 ? "WARN" : "PASS";
  return Json{{"spec_name", name},
              {"spec_description", "Delivery requirements for " + name + "."},
              {"overall", overall},
              {"counts", counts},
              {"results", results},
              {"id", id},
              {"category", "Streaming"},
              {"delivery_type", "file"},
              {"status", "verified"},
              {"source", {{"organization", "Platform Help"}, {"url", "n/a"}, {"version", "current"},
                          {"last_verified", "2026-08-17"}}}};
}

Json properties(const std::string& path) {
  Json p = corvane::parse_json(R"({"container": "mov,mp4,m4a,3gp,3g2,mj2", "duration_s": 1830.48,
    "size_bytes": 2861210435, "overall_bitrate_bps": 12504310,
    "video": {"codec": "h264", "profile": "High", "level": 40, "width": 1920, "height": 1080,
              "aspect_ratio": 1.778, "display_aspect_ratio": "16:9", "pixel_aspect_ratio": 1.0,
              "fps": 25.0, "fps_raw": "25/1", "timebase": "1/12800", "bitrate_bps": 12000000,
              "pix_fmt": "yuv420p", "bit_depth": 8, "chroma_subsampling": "4:2:0",
              "field_order": "progressive", "scan_type": "progressive", "color_space": "bt709",
              "color_transfer": "bt709", "color_primaries": "bt709", "matrix_coefficients": "bt709",
              "color_range": "tv", "chroma_location": "left", "mastering_display": null,
              "max_cll": null, "max_fall": null},
    "audio": {"codec": "aac", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000,
              "bit_depth": null, "bitrate_bps": 317000, "language": "eng"},
    "audio_tracks": [{"order": 0, "index": 1, "codec": "aac", "channels": 2, "channel_layout": "stereo",
                      "sample_rate": 48000, "bit_depth": null, "bitrate_bps": 317000,
                      "language": "eng", "title": "Stereo mix"}],
    "audio_track_count": 1, "subtitle_tracks": [], "subtitle_track_count": 0,
    "loudness": {"has_audio": true, "integrated_lufs": -16.4, "true_peak_dbtp": -0.3, "lra": 7.2,
                 "threshold_lufs": -26.61},
    "qc": {"black_events": [], "freeze_events": [], "silence_events": [], "longest_black_s": 0.0,
           "longest_freeze_s": 0.0, "longest_silence_s": 0.0, "audio_peak_dbfs": -0.42, "clipping": false}})");
  p["file_path"] = path;
  return p;
}

Json validation(const std::string& name, int variant) {
  const std::string path = "/Volumes/Delivery/" + name;
  return Json{{"path", path},
              {"resolved_path", path},
              {"properties", properties(path)},
              {"reports", Json::array({spec_report("YouTube 1080p", "youtube_1080p", variant),
                                       spec_report("EBU R128 Broadcast", "ebu_r128", variant + 3),
                                       spec_report("Web 1080p \xC2\xB7 Vimeo", "", variant + 5)})}};
}

fs::path bench_db() {
  if (const char* env = std::getenv("CORVANE_BENCH_DB"); env && *env) return env;
  return corvane::executable_dir() / "history_bench.db";
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Fills the database directly (one transaction, prepared statements): going
// through record_run would cost one commit per run.
void build_database(const fs::path& path) {
  const fs::path tmp = path.string() + ".building";
  fs::remove(tmp);
  // Let the store create the schema exactly as it does in use.
  if (corvane::record_run(validation("seed.mov", 0), tmp) != 1) throw std::runtime_error("cannot create " + tmp.string());

  sqlite3* db = nullptr;
  check(sqlite3_open(tmp.c_str(), &db), db);
  check(sqlite3_exec(db, "DELETE FROM runs; DELETE FROM projects; BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* project = nullptr;
  sqlite3_stmt* run = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO projects (key, name, created) VALUES (?, ?, ?)", -1, &project,
                           nullptr),
        db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO runs (ts, project_key, file_name, file_path, file_size, file_sig, verdict,"
                           " n_pass, n_fail, n_warn, specs, properties, reports)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &run, nullptr),
        db);

  // Project sizes follow a gentle power law: most projects have a few dozen
  // runs, the busiest about a thousand.
  std::vector<double> cumulative;
  double total = 0;
  for (int p = 0; p < kProjects; ++p) cumulative.push_back(total += 1.0 / std::sqrt(p + 1.0));
  std::mt19937_64 rng(20260821);
  std::uniform_real_distribution<double> pick(0, total);

  const auto start = std::chrono::system_clock::from_time_t(1733011200);  // 2024-12-01
  for (int i = 0; i < kRuns; ++i) {
    const int p = static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin());
    const std::string name = "Client" + std::to_string(p) + "_Spot_Cut_v" + std::to_string(i % 40 + 1) + ".mov";
    const Json v = validation(name, i % 13);
    const std::string key = corvane::normalize_project_key(name);
    const std::string ts = corvane::format_utc_timestamp(start + std::chrono::seconds(600LL * i + i % 599));
    const corvane::Totals totals = corvane::verdict_totals(v["reports"]);
    Json specs = Json::array();
    for (const Json& r : v["reports"]) specs.push_back(r["spec_name"]);

    auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
      sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    };
    text(project, 1, key);
    text(project, 2, corvane::pretty_project_name(name));
    text(project, 3, ts);
    check(sqlite3_step(project), db);
    sqlite3_reset(project);

    text(run, 1, ts);
    text(run, 2, key);
    text(run, 3, name);
    text(run, 4, v["path"].get<std::string>());
    sqlite3_bind_int64(run, 5, 2861210435LL + i);
    text(run, 6, std::to_string(2861210435LL + i) + "-1787303702");
    text(run, 7, corvane::overall_verdict(v["reports"]));
    sqlite3_bind_int64(run, 8, totals.n_pass);
    sqlite3_bind_int64(run, 9, totals.n_fail);
    sqlite3_bind_int64(run, 10, totals.n_warn);
    text(run, 11, corvane::dump_json(specs));
    text(run, 12, corvane::dump_json(v["properties"]));
    text(run, 13, corvane::dump_json(v["reports"]));
    check(sqlite3_step(run), db);
    sqlite3_reset(run);
  }
  sqlite3_finalize(project);
  sqlite3_finalize(run);
  // No ANALYZE: the store's users never run one, so the planner works here
  // without statistics as it does there.
  check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  fs::rename(tmp, path);
  fs::remove(tmp.string() + "-wal");
  fs::remove(tmp.string() + "-shm");
}

const fs::path& database() {
  static const fs::path path = [] {
    const fs::path p = bench_db();
    if (!fs::exists(p)) {
      std::fprintf(stderr, "building %s (100,000 runs)...\n", p.c_str());
      build_database(p);
    }
    std::fprintf(stderr, "database %s: %.1f MB, %zu projects\n", p.c_str(),
                 static_cast<double>(fs::file_size(p)) / (1024.0 * 1024.0), corvane::list_projects(p).size());
    return p;
  }();
  return path;
}

std::string largest_project() {
  const Json projects = corvane::list_projects(database());
  std::string key;
  std::int64_t most = 0;
  for (const Json& p : projects)
    if (p["runs"].get<std::int64_t>() > most) most = p["runs"].get<std::int64_t>(), key = p["key"].get<std::string>();
  return key;
}

void BM_record_run(benchmark::State& state) {
  const Json v = validation("Client7_Spot_Cut_v41.mov", 3);
  std::vector<std::int64_t> ids;
  for (auto _ : state) {
    const std::int64_t id = corvane::record_run(v, database());
    if (id == 0) state.SkipWithError("record_run stored nothing");
    ids.push_back(id);
  }
  // Outside the timed loop: keep the database at its size for the next run.
  for (std::int64_t id : ids) corvane::delete_run(id, database());
}

// The same while another connection keeps the database open, as the
// server's readers do: closing the store's connection then checkpoints
// nothing, and the commit's own flush is all that puts the run on disk.
void BM_record_run_beside_a_reader(benchmark::State& state) {
  sqlite3* reader = nullptr;
  check(sqlite3_open(database().c_str(), &reader), reader);
  check(sqlite3_exec(reader, "SELECT count(*) FROM projects", nullptr, nullptr, nullptr), reader);
  BM_record_run(state);
  sqlite3_close(reader);
}

void BM_list_projects(benchmark::State& state) {
  database();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::list_projects(database()));
}

void BM_list_runs_largest_project(benchmark::State& state) {
  const std::string key = largest_project();
  std::size_t runs = 0;
  for (auto _ : state) {
    const Json list = corvane::list_runs(key, database());
    runs = list.size();
  }
  state.counters["runs"] = static_cast<double>(runs);
}

void BM_get_run(benchmark::State& state) {
  database();
  std::int64_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::get_run(id, database()));
    id = id * 7919 % kRuns + 1;
  }
}

// The history's search box: one project's name, and a text in every file
// name (the most the join has to carry).
void BM_list_projects_search(benchmark::State& state, const char* search) {
  std::size_t found = 0;
  for (auto _ : state) found = corvane::list_projects(database(), search).size();
  state.counters["projects"] = static_cast<double>(found);
}

// The compare picker: the newest 100 runs of every project, all or found.
void BM_find_runs(benchmark::State& state, const char* search) {
  std::size_t found = 0;
  for (auto _ : state) found = corvane::find_runs(search, 100, database()).size();
  state.counters["runs"] = static_cast<double>(found);
}

void BM_render_certificate(benchmark::State& state) {
  const Json run = corvane::get_run(kRuns / 2, database());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::render_certificate(run, "1.1.0", ""));
}

BENCHMARK(BM_record_run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_record_run_beside_a_reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_list_projects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_list_runs_largest_project)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_render_certificate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_list_projects_search, one_project, "client1234")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_list_projects_search, every_project, "spot")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_find_runs, blank, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_find_runs, one_project, "client1234_")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
