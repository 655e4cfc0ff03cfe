// The merged library as the server's GET /api/library computes it: the 50
// built-in specs plus 200 hosted ones (20 replacing built-in ids, two new
// categories), and resolving one id for a validation.
#include "core/json.h"
#include "core/time.h"
#include "sources/spec_feed.h"
#include "sources/spec_library.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace corvane;

// Writes a cache file into a fresh temporary directory, then builds the feed on it; the directory
// is removed with the object.
struct HostedLibrary {
  std::filesystem::path dir;
  std::unique_ptr<SpecFeed> feed;

  HostedLibrary() {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so templ holds the real directory name only after this
    // call.
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    Json specs = Json::array();
    const auto& builtin = catalogue_specs();
    for (int i = 0; i < 200; ++i) {
      // A copy, so the catalogue stays as it is. The index wraps: with 50 built-in specs, i = 150
      // copies the first one again. Specs below 20 keep their built-in id.
      Json spec = builtin[static_cast<size_t>(i) % builtin.size()];
      if (i >= 20) {
        spec["id"] = "hosted-" + std::to_string(i) + "-2026";
        // Every third spec changes category: i = 21 becomes PODCAST, i = 24 EVENT_SCREENS, while i
        // = 22 keeps the one it was copied with.
        if (i % 3 == 0) spec["category"] = i % 2 ? "PODCAST" : "EVENT_SCREENS";
      }
      specs.push_back(std::move(spec));
    }
    Json cache = Json::object();
    cache["feed"] = Json{{"version", "2026.09"}, {"updated", "2026-09-01"}, {"specs", specs}};
    cache["fetched_at"] = utc_timestamp_now();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // feed is constructed.
    std::ofstream(dir / "specs_cache.json") << dump_json(cache);
    // The address is never fetched: the cache is fresh.
    feed = std::make_unique<SpecFeed>(FeedConfig{"https://127.0.0.1:9/corvane/specs.json", dir / "specs_cache.json", {}});
    // Stops the program unless the feed reports all 200 specs, as the timings would otherwise
    // describe a different library.
    if (feed->feed_info()["count"] != 200) std::abort();
  }
  ~HostedLibrary() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared by the benchmarks, which call it ahead of their timed loops,
// so the setup is not measured.
HostedLibrary& library() {
  static HostedLibrary lib;
  return lib;
}

void BM_ListAll(benchmark::State& state) {
  SpecFeed& feed = *library().feed;
  for (auto _ : state) benchmark::DoNotOptimize(feed.list_all());
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMicrosecond);

void BM_ListAllOneCategory(benchmark::State& state) {
  SpecFeed& feed = *library().feed;
  for (auto _ : state) benchmark::DoNotOptimize(feed.list_all("SOCIAL"));
}
BENCHMARK(BM_ListAllOneCategory)->Unit(benchmark::kMicrosecond);

void BM_GetHosted(benchmark::State& state) {
  SpecFeed& feed = *library().feed;
  // The id made for i = 150, which the loop above also put in EVENT_SCREENS.
  for (auto _ : state) benchmark::DoNotOptimize(feed.get("hosted-150-2026"));
}
BENCHMARK(BM_GetHosted)->Unit(benchmark::kMicrosecond);

void BM_GetBuiltin(benchmark::State& state) {
  SpecFeed& feed = *library().feed;
  for (auto _ : state) benchmark::DoNotOptimize(feed.get("pal-sd-2026"));
}
BENCHMARK(BM_GetBuiltin)->Unit(benchmark::kMicrosecond);

// The floor under list_all: copying an answer of the same size.
void BM_CopyMergedAnswer(benchmark::State& state) {
  const Json rows = library().feed->list_all();
  for (auto _ : state) {
    // The copy is destroyed within the iteration, so freeing it is timed too.
    Json copy = rows;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyMergedAnswer)->Unit(benchmark::kMicrosecond);

void BM_Categories(benchmark::State& state) {
  SpecFeed& feed = *library().feed;
  for (auto _ : state) benchmark::DoNotOptimize(feed.categories());
}
BENCHMARK(BM_Categories)->Unit(benchmark::kMicrosecond);

}  // namespace
