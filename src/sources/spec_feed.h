// The hosted spec feed, merged over the built-in catalogue.
//
// New and changed delivery specs reach users between releases through a
// small JSON document on the project's web host ({version, updated,
// specs: [...]}). A hosted spec with a new id adds a spec; one that reuses a
// built-in id replaces it. The last good feed is kept in a cache file so the
// merged library is there offline and at once at start-up.
//
// Everything here is best-effort: a failed fetch, an error status or a
// malformed document leaves the held feed and the cache file as they were;
// a missing or malformed cache leaves the built-in catalogue alone. No
// operation throws to its caller.
//
// Thread-safety: one lock guards the feed state, which is replaced whole: a
// reader takes a snapshot of the entire state under the lock and works on
// it, so it sees one feed, never parts of two. Refreshes that succeed
// install their state and rewrite the cache under a second lock, so the
// file always holds the state last installed. At most one background
// refresh is in flight at a time; explicit refreshes run regardless.
// Callers get deep copies.
//
// Lifetime: background refreshes keep the feed's internals alive until they
// end; a SpecFeed may be destroyed while one runs.
#pragma once

#include "core/json.h"
#include "sources/https_fetch.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

// The feed as held in memory; never changed once built.
struct FeedState {
  std::vector<Json> specs;                         // valid hosted specs, feed order
  std::vector<Json> rows;                          // the merged-library row of each spec, built with it
  std::unordered_map<std::string, size_t> by_id;   // id -> index in specs; last entry wins
  Json version;                                    // the feed's members, null when absent
  Json updated;
  Json fetched_at;                                 // when the held feed was fetched, or null
  bool loaded = false;                             // cache consulted or a refresh succeeded
};

struct FeedConfig {
  std::string url;                  // must be https
  std::filesystem::path cache_path;
  FetchOptions fetch;               // time-out and trust of every refresh
};

class SpecFeed {
 public:
  explicit SpecFeed(FeedConfig config);
  ~SpecFeed();
  SpecFeed(const SpecFeed&) = delete;
  SpecFeed& operator=(const SpecFeed&) = delete;

  // Fetches the feed; on success installs it and rewrites the cache. Returns
  // the FeedInfo either way.
  Json refresh();
  Json refresh(std::chrono::milliseconds timeout);

  // Starts a background refresh when the held feed was never fetched, its
  // time cannot be read, or it is more than six hours old, unless one is
  // already running. Never waits for the network.
  void refresh_if_stale();

  // {version, updated, count, fetched_at}.
  Json feed_info();

  // The built-in categories, then new categories of hosted specs in feed order.
  Json categories();

  // The merged LibraryEntry rows with `hosted` and `updated`, ordered by
  // category; only `category` when it is not empty.
  Json list_all(std::string_view category = {});

  // A deep copy of the hosted spec with that id, else of the built-in one,
  // else null.
  Json get(std::string_view spec_id);

  // The whole state as it is now.
  std::shared_ptr<const FeedState> snapshot();

  // Waits until no background refresh runs; false when `limit` passed first.
  // For orderly shutdown and tests.
  bool wait_for_background_refresh(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Whether a held feed fetched at `fetched_at` is stale at `now`: not a text
// that reads as an ISO 8601 date-time (no offset means local time), or more
// than 21600 seconds before `now`.
bool is_stale_feed_time(const Json& fetched_at, std::chrono::system_clock::time_point now);

namespace spec_feed {

// The cache file named by CORVANE_SPEC_CACHE when set and not empty, else
// "specs_cache.json" in the data directory. Fixed at the first call. It
// creates nothing: a command that only reads specs (a batch, with the
// history elsewhere) leaves the data directory as it found it, and a
// refresh whose folder is missing keeps the feed without writing the file.
const std::filesystem::path& cache_path();

// cache_path(), its folder created; throws std::filesystem::filesystem_error
// when that cannot be. The server and the window call it at start, so that
// an unusable data directory stops them there and the feeds they fetch are
// kept.
const std::filesystem::path& make_cache_folder();

// The process-wide feed the application uses, made at the first call with
// cache_path() and the program's settings: its address, trust and
// User-Agent. This module takes those as arguments
// (FeedConfig); the application supplies them, so these functions are
// defined by the application layer (app/feed.cpp), not here. The
// application's start-up makes the feed before anything else can.
SpecFeed& instance();

Json refresh();
void refresh_if_stale();
Json feed_info();
Json categories();
Json list_all(std::string_view category = {});
Json get(std::string_view spec_id);

}  // namespace spec_feed

}  // namespace corvane
