/*
 * Holds a downloaded set of delivery specs in memory, keeps a copy in a cache file and merges the
 * set over the compiled-in catalogue for listing and lookup. Readers go through loaded_snapshot,
 * which reads the cache on first use and then hands out a shared pointer to an immutable
 * FeedState. A refresh fetches and shape-checks the document before it takes a lock, then builds a
 * new state, swaps the pointer and writes the file. Locks nest in one direction: load_mu or
 * install_mu first, then mu inside; background_mu stands apart and guards just the flag of the
 * detached worker thread.
 */
#include "sources/spec_feed.h"

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "sources/spec_library.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane {
namespace {

constexpr auto kStaleAfter = std::chrono::seconds(21600);

// Blank in the Unicode sense: an id of no-break spaces names nothing either.
bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// Accepts a spec with a non-blank text id and an array of checks, and looks at nothing else. Code
// further down takes the id as a string without testing it again, so nothing may enter a FeedState
// without passing here.
bool valid_spec(const Json& spec) {
  if (!spec.is_object()) return false;
  auto id = spec.find("id");
  if (id == spec.end() || !id->is_string() || is_blank(id->get_ref<const std::string&>())) return false;
  auto checks = spec.find("checks");
  return checks != spec.end() && checks->is_array();
}

Json member_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

Json hosted_row(const Json& spec) {
  Json row = Json::object();
  row["id"] = spec["id"];
  row["name"] = spec.contains("name") ? spec["name"] : spec["id"];
  row["category"] = member_or_null(spec, "category");
  row["delivery_type"] = member_or_null(spec, "delivery_type");
  row["status"] = member_or_null(spec, "status");
  row["source"] = member_or_null(spec, "source");
  row["description"] = member_or_null(spec, "description");
  row["check_count"] = spec["checks"].size();
  row["hosted"] = true;
  // True when the hosted spec replaces a built-in one: a hosted "tiktok-2026" gets true, an id the
  // catalogue lacks gets false.
  row["updated"] = is_library_id(spec["id"].get_ref<const std::string&>());
  return row;
}

std::shared_ptr<const FeedState> make_state(const Json& feed, Json fetched_at) {
  auto state = std::make_shared<FeedState>();
  if (auto specs = feed.find("specs"); specs != feed.end() && specs->is_array()) {
    for (const Json& spec : *specs) {
      if (!valid_spec(spec)) continue;
      // The index is taken before the push, so it is the slot this spec is about to fill, in specs
      // and rows alike. Valid ids A, B, A give A=2 and B=1, while all three entries stay in the
      // vectors.
      state->by_id[spec["id"].get<std::string>()] = state->specs.size();
      state->specs.push_back(spec);
      state->rows.push_back(hosted_row(spec));
    }
  }
  state->version = member_or_null(feed, "version");
  state->updated = member_or_null(feed, "updated");
  state->fetched_at = std::move(fetched_at);
  state->loaded = true;
  return state;
}

// The built-in rows of the merged library, made once.
const std::vector<Json>& builtin_rows() {
  // list_all keeps pointers into this vector, so it must stay unchanged once built.
  static const std::vector<Json> rows = [] {
    std::vector<Json> out;
    for (Json& row : list_library()) {
      row["hosted"] = false;
      row["updated"] = false;
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

std::vector<std::string> categories_of(const FeedState& state) {
  std::vector<std::string> out(kCategories.begin(), kCategories.end());
  for (const Json& spec : state.specs) {
    auto it = spec.find("category");
    if (it == spec.end() || !it->is_string()) continue;
    const std::string& c = it->get_ref<const std::string&>();
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_stale_feed_time(const Json& fetched_at, std::chrono::system_clock::time_point now) {
  if (!fetched_at.is_string()) return true;
  const auto when = parse_iso_timestamp_us(fetched_at.get_ref<const std::string&>());
  if (!when) return true;
  const std::int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The comparison is strict: an age of exactly 21600 s is still fresh, one microsecond more is
  // stale. A time ahead of `now` gives a negative age and counts as fresh.
  return now_us - *when > std::chrono::duration_cast<std::chrono::microseconds>(kStaleAfter).count();
}

// ---------------------------------------------------------------------------

struct SpecFeed::Impl : std::enable_shared_from_this<SpecFeed::Impl> {
  // Starts with an empty state rather than a null pointer, so snapshot()->loaded can be read
  // before anything is loaded.
  explicit Impl(FeedConfig c) : config(std::move(c)), state(std::make_shared<FeedState>()) {}

  const FeedConfig config;

  std::mutex mu;
  std::shared_ptr<const FeedState> state;  // guarded by mu; replaced whole, never changed

  std::mutex load_mu;  // held while the cache is read, so it is read once

  // Held while a successful refresh installs its state and writes the cache,
  // so the file always matches the state installed last.
  std::mutex install_mu;

  std::mutex background_mu;
  std::condition_variable background_done;
  bool background_running = false;  // guarded by background_mu

  std::shared_ptr<const FeedState> snapshot() {
    std::lock_guard lock(mu);
    return state;
  }

  void ingest(const Json& feed, Json fetched_at) {
    auto next = make_state(feed, std::move(fetched_at));
    std::lock_guard lock(mu);
    state = std::move(next);
  }

  void load_cache() {
    std::shared_ptr<const FeedState> next;
    std::optional<std::string> text = read_whole_file(config.cache_path);
    Json doc;
    if (text && is_valid_utf8(*text)) {
      try {
        doc = parse_json(*text);
      } catch (const std::exception&) {
        doc = nullptr;
      }
    }
    auto feed = doc.is_object() ? doc.find("feed") : doc.end();
    if (!doc.is_object() || (feed != doc.end() && !feed->is_object())) {
      // Marked loaded although nothing was read, so a bad cache is not opened again on each call.
      // Its fetched_at stays null, which is_stale_feed_time reports as stale.
      auto empty = std::make_shared<FeedState>();
      empty->loaded = true;
      next = std::move(empty);
    } else {
      // The cache holds the feed as it was fetched, so its specs pass valid_spec again inside
      // make_state.
      next = make_state(feed == doc.end() ? Json::object() : *feed, member_or_null(doc, "fetched_at"));
    }
    std::lock_guard lock(mu);
    // A refresh that succeeded meanwhile holds a newer feed than the cache.
    if (!state->loaded) state = std::move(next);
  }

  void ensure_loaded() {
    if (snapshot()->loaded) return;
    std::lock_guard lock(load_mu);
    // A thread that waited for load_mu may find the cache already read by the one before it.
    if (snapshot()->loaded) return;
    load_cache();
  }

  std::shared_ptr<const FeedState> loaded_snapshot() {
    ensure_loaded();
    return snapshot();
  }

  Json feed_info() {
    auto s = loaded_snapshot();
    Json info = Json::object();
    info["version"] = s->version;
    info["updated"] = s->updated;
    info["count"] = s->specs.size();
    info["fetched_at"] = s->fetched_at;
    return info;
  }

  Json refresh(std::chrono::milliseconds timeout) {
    FetchOptions options = config.fetch;
    options.timeout = timeout;
    Json doc;
    try {
      // Runs with no lock held, so readers go on using the held feed while the network is slow.
      doc = https_get_json(config.url, options);
    } catch (const std::exception&) {
      return feed_info();
    }
    auto specs = doc.is_object() ? doc.find("specs") : doc.end();
    if (!doc.is_object() || specs == doc.end() || !specs->is_array()) return feed_info();  // feed missing specs[]

    {
      std::lock_guard lock(install_mu);
      const std::string fetched_at = utc_timestamp_now();
      // Must come before doc is moved into the cache object. The same timestamp goes to memory and
      // file, so the feed's age reads the same after a restart.
      ingest(doc, fetched_at);
      Json cache = Json::object();
      cache["feed"] = std::move(doc);
      cache["fetched_at"] = fetched_at;
      try {
        replace_file_atomically(config.cache_path, dump_json(cache));
      } catch (const std::exception&) {
        // The new feed is held; the next successful refresh writes the file.
      }
    }
    return feed_info();
  }

  void refresh_if_stale() {
    auto s = loaded_snapshot();
    if (!is_stale_feed_time(s->fetched_at, std::chrono::system_clock::now())) return;
    {
      // The flag is claimed under the lock, so of two callers one starts the thread. The lock ends
      // with this block because the catch below takes the same non-recursive mutex.
      std::lock_guard lock(background_mu);
      if (background_running) return;
      background_running = true;
    }
    try {
      std::thread([self = shared_from_this()] {
        try {
          // An exception leaving a thread's function would end the process, hence the catch-all;
          // the flag is then cleared on success and failure alike.
          self->refresh(self->config.fetch.timeout);
        } catch (...) {
        }
        std::lock_guard lock(self->background_mu);
        self->background_running = false;
        self->background_done.notify_all();
      }).detach();
    } catch (const std::exception&) {
      // std::thread throws when the system cannot start one; without this reset no later call
      // would try again.
      std::lock_guard lock(background_mu);
      background_running = false;
    }
  }
};

SpecFeed::SpecFeed(FeedConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}
SpecFeed::~SpecFeed() = default;

Json SpecFeed::refresh() { return impl_->refresh(impl_->config.fetch.timeout); }
Json SpecFeed::refresh(std::chrono::milliseconds timeout) { return impl_->refresh(timeout); }
void SpecFeed::refresh_if_stale() { impl_->refresh_if_stale(); }
Json SpecFeed::feed_info() { return impl_->feed_info(); }
std::shared_ptr<const FeedState> SpecFeed::snapshot() { return impl_->loaded_snapshot(); }

Json SpecFeed::categories() {
  auto s = impl_->loaded_snapshot();
  Json out = Json::array();
  for (auto& c : categories_of(*s)) out.push_back(std::move(c));
  return out;
}

Json SpecFeed::list_all(std::string_view category) {
  auto s = impl_->loaded_snapshot();
  // Rows are picked by pointer and copied once at the end: the library is
  // listed on every page load.
  std::vector<const Json*> picked;
  picked.reserve(builtin_rows().size() + s->rows.size());
  // Maps an id to its slot in picked. The keys are views into strings owned by the built-in rows
  // and by s, which both outlive the map.
  std::unordered_map<std::string_view, size_t> position;
  const auto id_of = [](const Json& row) { return std::string_view(row["id"].get_ref<const std::string&>()); };
  const auto category_is = [&](const Json& row) {
    const Json& c = row["category"];
    return c.is_string() && c.get_ref<const std::string&>() == category;
  };
  for (const Json& row : builtin_rows()) {
    if (!category.empty() && !category_is(row)) continue;
    position.emplace(id_of(row), picked.size());
    picked.push_back(&row);
  }
  for (const Json& row : s->rows) {
    if (!category.empty() && !category_is(row)) continue;
    // emplace leaves an existing entry alone, so a hosted row takes over the slot of the row with
    // its id. Built-in A, B and hosted B, C give A, hosted B, C.
    auto [it, inserted] = position.emplace(id_of(row), picked.size());
    if (inserted)
      picked.push_back(&row);
    else
      picked[it->second] = &row;
  }

  const std::vector<std::string> order = categories_of(*s);
  std::unordered_map<std::string_view, size_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  const auto rank_of = [&](const Json* row) -> size_t {
    const Json& c = (*row)["category"];
    // 999 puts rows without a known category last, on the footing that there are fewer categories
    // than that.
    if (!c.is_string()) return 999;
    auto it = rank.find(c.get_ref<const std::string&>());
    return it == rank.end() ? 999 : it->second;
  };
  std::vector<std::pair<size_t, const Json*>> keyed;
  keyed.reserve(picked.size());
  for (const Json* row : picked) keyed.emplace_back(rank_of(row), row);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(keyed.size());
  for (const auto& [r, row] : keyed) out.push_back(*row);
  return out;
}

Json SpecFeed::get(std::string_view spec_id) {
  auto s = impl_->loaded_snapshot();
  if (auto it = s->by_id.find(std::string(spec_id)); it != s->by_id.end()) return s->specs[it->second];
  return get_spec(spec_id);
}

bool SpecFeed::wait_for_background_refresh(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->background_mu);
  return impl_->background_done.wait_for(lock, limit, [&] { return !impl_->background_running; });
}

namespace spec_feed {

const std::filesystem::path& cache_path() {
  static const std::filesystem::path path = [] {
    if (const char* env = std::getenv("CORVANE_SPEC_CACHE"); env && *env) return std::filesystem::path(env);
    return data_dir() / "specs_cache.json";
  }();
  return path;
}

const std::filesystem::path& make_cache_folder() {
  const std::filesystem::path& path = cache_path();
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  return path;
}

}  // namespace spec_feed

}  // namespace corvane
