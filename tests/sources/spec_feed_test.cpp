/*
 * Drives a SpecFeed against a local TLS server and a cache file in a temporary directory, and
 * checks how hosted specs are merged over the built-in catalogue. The fixture supplies the server,
 * its certificate authority and a config that trusts it, and tests swap the server's answer and
 * then refresh. Several tests build a second SpecFeed on the same cache path, so state passes
 * between instances through that file. The rest cover failed fetches, the six-hour staleness
 * limit, background refreshes and readers running beside writers.
 */
#include "sources/spec_feed.h"

#include "core/json.h"
#include "core/time.h"
#include "sources/spec_library.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::Reply;
using testing::SilentServer;
using testing::TempDir;
using testing::TestPki;
using testing::TlsTestServer;
using testing::write_text;

// A feed exercising every rule of the merge at once.
constexpr const char* kGoodFeed = R"({
  "version": "2026.09",
  "updated": "2026-09-01",
  "specs": [
    {"id": "youtube-4k-sdr-2026", "name": "YouTube 4K SDR rev B", "category": "YOUTUBE_WEB",
     "spec_version": 2, "checks": [{"field": "video.width", "rule": "exact", "value": 3840}]},
    {"id": "podcast-video-2026", "name": "Podcast video", "category": "PODCAST", "delivery_type": "WEB",
     "status": "BASELINE", "checks": []},
    {"id": "   ", "checks": []},
    {"id": "\u00a0\t\u3000", "checks": []},
    {"id": "no-checks-2026", "checks": {"field": "x"}},
    {"id": 42, "checks": []},
    "not an object",
    {"id": "uncategorised-2026", "name": null, "checks": [{}, {}]},
    {"id": "nameless-2026", "category": "", "checks": []},
    {"id": "pinterest-2026", "name": "moved", "category": "AUDIO", "checks": []},
    {"id": "twice-2026", "name": "first", "category": "PODCAST", "checks": []},
    {"id": "twice-2026", "name": "second", "category": "PODCAST", "checks": [{}]}
  ]
})";

// Takes the elements themselves, or their `key` member when one is given. Values that are not
// strings come out as JSON text, so a null name shows up as "null" in a failed comparison.
std::vector<std::string> strings_of(const Json& list, const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    const Json& x = key ? v[key] : v;
    out.push_back(x.is_string() ? x.get<std::string>() : dump_json(x));
  }
  return out;
}

class Feed : public ::testing::Test {
 protected:
  // The order of these members matters: pki is built inside dir, and server needs pki. Destruction
  // runs backwards, so the server is gone before the directory it was set up from.
  TempDir dir;
  TestPki pki{dir.path()};
  // Answers any path with the good feed until a test replaces the handler.
  TlsTestServer server{pki, [](const std::string&) { return Reply{.body = kGoodFeed}; }};
  std::filesystem::path cache = dir.path() / "specs_cache.json";

  // The config trusts the fixture's own CA, which is what makes a server with another CA's
  // certificate fail. Tests that wait for a time-out pass a shorter one than 3 s.
  FeedConfig config(const std::string& url, std::chrono::milliseconds timeout = 3000ms) {
    FeedConfig c{url, cache, {}};
    c.fetch.timeout = timeout;
    c.fetch.ca_file = pki.ca_file().string();
    c.fetch.user_agent = "Corvane/0.0-feed-test";
    return c;
  }

  // The handler holds its own copy of the reply, since it is called long after this function
  // returns.
  void serve(Reply reply) {
    server.set_handler([reply](const std::string&) { return reply; });
  }

  void write_cache(const Json& feed, const Json& fetched_at) {
    Json doc = Json::object();
    doc["feed"] = feed;
    doc["fetched_at"] = fetched_at;
    write_text(cache, dump_json(doc));
  }
};

// The silent server forces the fetch into its 300 ms time-out, so what is seen here is the state
// with neither cache nor feed.
TEST_F(Feed, NoCacheNoNetworkGivesTheCatalogue) {
  SilentServer silent;
  SpecFeed feed(config(silent.url(), 300ms));
  // Compared as text, which pins the key order as well as the nulls that stand for "no feed
  // loaded".
  EXPECT_EQ(dump_json(feed.feed_info()), R"({"version": null, "updated": null, "count": 0, "fetched_at": null})");
  EXPECT_EQ(strings_of(feed.categories()), std::vector<std::string>(kCategories.begin(), kCategories.end()));
  const Json rows = feed.list_all();
  ASSERT_EQ(rows.size(), 52u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["hosted"], false);
    EXPECT_EQ(row["updated"], false);
  }
  // Ordered by category, registration order within each: broadcast-prores
  // moves up among the masters.
  EXPECT_EQ(rows[22]["id"], "website-h265-2026");
  // The indexes are running totals: 15 social rows fill 0 to 14, 8 web rows 15 to 22, 10 masters
  // 23 to 32 and 8 broadcast rows 33 to 40. A spec added to an early category shifts the later
  // ones.
  EXPECT_EQ(rows[32]["id"], "broadcast-prores-2026");
  EXPECT_EQ(rows[33]["id"], "pal-sd-2026");
  EXPECT_EQ(rows[40]["id"], "uk-dpp-broadcast-2026");
  EXPECT_EQ(rows[51]["id"], "audio-stereo-51-2026");
  // A failed refresh reports the unchanged state rather than an error, and must not leave a cache
  // file behind.
  EXPECT_EQ(dump_json(feed.refresh()), dump_json(feed.feed_info()));
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(Feed, GoodFeedIsMergedOverTheCatalogue) {
  SpecFeed feed(config(server.url()));
  const Json info = feed.refresh();
  EXPECT_EQ(info["version"], "2026.09");
  EXPECT_EQ(info["updated"], "2026-09-01");
  // Of twelve entries, the two blank ids, the id 42, the object in place of a checks list and the
  // bare string drop out: 12 - 5 = 7.
  EXPECT_EQ(info["count"], 7);  // five entries are invalid; both "twice" entries count
  ASSERT_TRUE(info["fetched_at"].is_string());
  EXPECT_FALSE(is_stale_feed_time(info["fetched_at"], std::chrono::system_clock::now()));
  // One request in total, so constructing the feed did not fetch by itself.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].user_agent, "Corvane/0.0-feed-test");

  std::vector<std::string> categories(kCategories.begin(), kCategories.end());
  categories.push_back("PODCAST");
  EXPECT_EQ(strings_of(feed.categories()), categories);

  const Json rows = feed.list_all();
  // The seven valid entries hold six distinct ids; two of those replace built-in specs, so four
  // rows are new.
  ASSERT_EQ(rows.size(), 52u + 4u);  // pinterest and youtube-4k-sdr replaced in place
  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[row["id"]] = row;
  // Members the feed entry leaves out appear as null, and check_count is taken from the length of
  // its checks list.
  EXPECT_EQ(dump_json(by_id["youtube-4k-sdr-2026"]),
            R"({"id": "youtube-4k-sdr-2026", "name": "YouTube 4K SDR rev B", "category": "YOUTUBE_WEB", )"
            R"("delivery_type": null, "status": null, "source": null, "description": null, "check_count": 1, )"
            R"("hosted": true, "updated": true})");
  // With pinterest moved to AUDIO, SOCIAL fills rows 0 to 13 and youtube-1080-sdr takes 14, so the
  // second web spec lands on 15.
  EXPECT_EQ(rows[15]["id"], "youtube-4k-sdr-2026");  // kept its place among YOUTUBE_WEB
  // A hosted spec counts as updated when it overrides a built-in id, not merely because it came
  // from the feed.
  EXPECT_EQ(by_id["podcast-video-2026"]["updated"], false);
  // An explicit null name stays null, while a missing name, as in the next line, falls back to the
  // id.
  EXPECT_TRUE(by_id["uncategorised-2026"]["name"].is_null());
  EXPECT_EQ(by_id["nameless-2026"]["name"], "nameless-2026");
  // When an id is repeated, the later entry wins.
  EXPECT_EQ(by_id["twice-2026"]["name"], "second");
  EXPECT_EQ(by_id["pinterest-2026"]["updated"], true);
  EXPECT_EQ(by_id.count("   ") + by_id.count("no-checks-2026"), 0u);

  // Built-in categories first, then PODCAST, then rows without a known
  // category. The moved pinterest row keeps its earlier place within AUDIO.
  EXPECT_EQ(strings_of(Json(std::vector<Json>(rows.end() - 7, rows.end())), "id"),
            (std::vector<std::string>{"pinterest-2026", "audio-master-48-24-2026", "audio-stereo-51-2026",
                                      "podcast-video-2026", "twice-2026", "uncategorised-2026", "nameless-2026"}));

  Json got = feed.get("youtube-4k-sdr-2026");
  EXPECT_EQ(got["spec_version"], 2);
  // Clearing the returned copy must not reach the stored spec, which still has its one check
  // below.
  got["checks"].clear();
  EXPECT_EQ(feed.get("youtube-4k-sdr-2026")["checks"].size(), 1u);
  EXPECT_EQ(feed.get("twice-2026")["name"], "second");
  EXPECT_TRUE(feed.get("no-checks-2026").is_null());
  EXPECT_TRUE(feed.get("   ").is_null());
  // Ids the feed does not mention are still answered from the catalogue.
  EXPECT_EQ(feed.get("pal-sd-2026")["checks"].size(), 21u);

  // The cache holds the document as fetched, invalid entries included.
  const Json cached = parse_json(read_text(cache));
  // Parsing and dumping again gives the same bytes, so the file is in dump_json's own form.
  EXPECT_EQ(dump_json(cached), read_text(cache));
  EXPECT_EQ(dump_json(cached["feed"]), dump_json(parse_json(kGoodFeed)));
  EXPECT_EQ(cached["fetched_at"], info["fetched_at"]);
}

TEST_F(Feed, CategoryFilterKeepsHostedRowsOfThatCategory) {
  SpecFeed feed(config(server.url()));
  feed.refresh();
  const Json audio = feed.list_all("AUDIO");
  // The filtered list puts the hosted row after the built-in ones, unlike the full list, where
  // pinterest keeps its earlier place and comes first in AUDIO.
  EXPECT_EQ(strings_of(audio, "id"),
            (std::vector<std::string>{"audio-master-48-24-2026", "audio-stereo-51-2026", "pinterest-2026"}));
  EXPECT_EQ(audio[2]["updated"], true);
  // The built-in pinterest row is social; its hosted override is not.
  const Json social = feed.list_all("SOCIAL");
  // Filtering looks at the built-in category too, so the id shows up under SOCIAL as the built-in
  // row and under AUDIO as the hosted one.
  ASSERT_EQ(social.size(), 15u);
  EXPECT_EQ(social[14]["id"], "pinterest-2026");
  EXPECT_EQ(social[14]["hosted"], false);
  EXPECT_EQ(strings_of(feed.list_all("PODCAST"), "id"),
            (std::vector<std::string>{"podcast-video-2026", "twice-2026"}));
  EXPECT_TRUE(feed.list_all("NOPE").empty());
}

// One good refresh fills the cache; then each failure meets a fresh SpecFeed that starts from that
// cache and must end with the same info, file and rows.
TEST_F(Feed, FailedRefreshesKeepStateAndCache) {
  SpecFeed feed(config(server.url(), 1000ms));
  const Json good = feed.refresh();
  const std::string cached = read_text(cache);

  TempDir other_dir;
  TestPki other(other_dir.path(), "Another CA");
  // The body served here is a valid feed, so the certificate is the one thing that can make this
  // fetch fail.
  TlsTestServer impostor(other, [](const std::string&) { return Reply{.body = R"({"specs": []})"}; });
  SilentServer silent;

  // An empty url means the fixture's server, answering with `reply`; a case with its own url does
  // not use `reply`.
  struct Case {
    const char* what;
    Reply reply;
    std::string url;
  };
  // The NUL case passes the length 21 (13 characters of JSON, the NUL, 7 of garbage), because a
  // plain C string would end at the NUL and leave a valid feed.
  const Case cases[] = {
      {"no specs member", {.body = R"({"version": "x"})"}, ""},
      {"specs not a list", {.body = R"({"specs": {"a": 1}})"}, ""},
      {"404", {.status = 404, .body = R"({"specs": []})"}, ""},
      {"HTML page", {.body = "<!doctype html><p>Sorry</p>", .content_type = "text/html"}, ""},
      {"JSON array", {.body = "[]"}, ""},
      {"invalid UTF-8", {.body = "{\"specs\": [], \"version\": \"\xc3\x28\"}"}, ""},
      {"NUL byte, then garbage", {.body = std::string("{\"specs\": []}\0garbage", 21)}, ""},
      {"redirect to plain http", {.status = 302, .location = "http://127.0.0.1:9/corvane/specs.json"}, ""},
      {"redirect loop", {.status = 302, .location = "/corvane/specs.json"}, ""},
      {"answer never comes", {.hang = true}, ""},
      {"certificate from another CA", {}, impostor.url()},
      {"accepts and never answers", {}, silent.url()},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    // A new instance per case, so the result also proves that the cache was loaded.
    SpecFeed probe(config(c.url.empty() ? server.url() : c.url, 1000ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dump_json(probe.refresh()), dump_json(good)) << c.what;
    // Generous against the 1 s time-out, yet it still catches a redirect loop or a hang that does
    // not end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.what;
    EXPECT_EQ(read_text(cache), cached) << c.what;
    EXPECT_EQ(probe.list_all().size(), 56u) << c.what;
  }
  // Nothing but the cache file is left in its directory.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // The fixture's CA file lives here as well, so it is expected. The second CA has its own
  // directory and adds nothing.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"specs_cache.json", pki.ca_file().filename().string()}));
}

TEST_F(Feed, RedirectsWithinHttpsAreFollowed) {
  server.set_handler([](const std::string& path) {
    if (path == "/old/specs.json") return Reply{.status = 301, .location = "/corvane/specs.json"};
    return Reply{.body = kGoodFeed};
  });
  SpecFeed feed(config(server.url("/old/specs.json")));
  EXPECT_EQ(feed.refresh()["count"], 7);
  // The recorded paths show the order: the old address first, then the target of its relative
  // Location.
  EXPECT_EQ(strings_of(Json::array({server.requests()[0].path, server.requests()[1].path})),
            (std::vector<std::string>{"/old/specs.json", "/corvane/specs.json"}));
}

TEST_F(Feed, CacheFilesAndStaleness) {
  using std::chrono::system_clock;
  const Json feed_doc = parse_json(kGoodFeed);
  const auto hours_ago = [](int h) { return Json(format_utc_timestamp(system_clock::now() - std::chrono::hours(h))); };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    int count;            // valid hosted specs loaded
    bool starts_refresh;  // whether refresh_if_stale asks the server
  };
  // Returns a closure that owns copies of both values, since it runs after this call has ended.
  const auto cache_of = [&](Json feed, Json fetched_at) {
    return [feed, fetched_at](const std::filesystem::path& p) {
      Json doc = Json::object();
      doc["feed"] = feed;
      doc["fetched_at"] = fetched_at;
      write_text(p, dump_json(doc));
    };
  };
  // A document that cannot be used gives count 0 and a refresh. Otherwise fetched_at alone
  // decides: the feed without specs has count 0 but is an hour old, so no request is made. Times
  // ahead of now count as fresh.
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, 0, true},
      {"a JSON array", [](const std::filesystem::path& p) { write_text(p, "[1, 2]"); }, 0, true},
      {"feed as text", cache_of("specs", hours_ago(1)), 0, true},
      {"not JSON", [](const std::filesystem::path& p) { write_text(p, "{\"feed\": "); }, 0, true},
      {"not UTF-8", [](const std::filesystem::path& p) { write_text(p, "{\"feed\": {}, \"x\": \"\xff\"}"); }, 0, true},
      {"unreadable", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, 0, true},
      {"fetched 5 hours ago", cache_of(feed_doc, hours_ago(5)), 7, false},
      {"fetched 7 hours ago", cache_of(feed_doc, hours_ago(7)), 7, true},
      {"fetched_at unreadable", cache_of(feed_doc, "yesterday"), 7, true},
      {"fetched_at a number", cache_of(feed_doc, 1765780000), 7, true},
      {"fetched_at absent", cache_of(feed_doc, nullptr), 7, true},
      {"fetched in the future", cache_of(feed_doc, "2200-01-01T00:00:00+00:00"), 7, false},
      {"no offset is local time", cache_of(feed_doc, "2999-01-01T00:00:00"), 7, false},
      {"feed without specs", cache_of(Json{{"version", "v"}}, hours_ago(1)), 0, false},
  };
  for (const auto& c : cases) {
    // remove_all copes with both a file and the directory that the "unreadable" case puts at this
    // path.
    std::filesystem::remove_all(cache);
    c.prepare(cache);
    // A 503 lets the request be counted while the refresh fails, so it cannot alter the feed under
    // test.
    serve(Reply{.status = 503});
    // The server's log grows across the cases, so each one is judged by the difference.
    const size_t before = server.requests().size();
    SpecFeed feed(config(server.url()));
    EXPECT_EQ(feed.feed_info()["count"], c.count) << c.what;
    feed.refresh_if_stale();
    // The wait also succeeds when no refresh was started; without it the count below could be read
    // before the request arrives.
    ASSERT_TRUE(feed.wait_for_background_refresh(5s)) << c.what;
    EXPECT_EQ(server.requests().size() - before, c.starts_refresh ? 1u : 0u) << c.what;
  }
}

TEST(FeedStaleness, SixHoursIsTheLimit) {
  using std::chrono::system_clock;
  // Recorded times keep microseconds; so does `now` here.
  const system_clock::time_point now = std::chrono::time_point_cast<std::chrono::microseconds>(system_clock::now());
  const auto at = [&](std::chrono::seconds ago) { return Json(format_utc_timestamp(now - ago)); };
  // 21600 s is exactly six hours and still fresh; one second more is stale.
  EXPECT_FALSE(is_stale_feed_time(at(21600s), now));
  EXPECT_TRUE(is_stale_feed_time(at(21601s), now));
  // 1797328800 is that same instant in seconds, so the age is exactly the limit and the Z suffix
  // must be read as UTC.
  EXPECT_FALSE(is_stale_feed_time(Json("2026-12-15T10:00:00Z"), system_clock::from_time_t(1797328800 + 21600)));
  // A time that cannot be read counts as stale, be it an impossible date, an hour of 25 or a
  // cut-off offset.
  for (const char* bad : {"", "2026-13-01T00:00:00+00:00", "2026-02-30", "2026-12-15T25:00", "today", "2026-12-15T10:00+0"})
    EXPECT_TRUE(is_stale_feed_time(Json(bad), now)) << bad;
  // Offsets count: 12:00+02:00 is 10:00 UTC.
  const auto ten_utc = system_clock::from_time_t(1765792800);  // 2025-12-15T10:00:00Z
  // The half second makes the age 21599.5 s, just inside the limit; the next line's 21601 s is
  // just outside.
  EXPECT_FALSE(is_stale_feed_time(Json("2025-12-15T12:00:00.5+02:00"), ten_utc + 21600s));
  EXPECT_TRUE(is_stale_feed_time(Json("2025-12-15T12:00:00+02:00"), ten_utc + 21601s));
}

TEST_F(Feed, StalenessNeverBlocksAndStartsOneRefreshAtATime) {
  // The hanging reply keeps the first background refresh in flight, so the later calls in the loop
  // find it running.
  serve(Reply{.hang = true});
  SpecFeed feed(config(server.url(), 1000ms));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    feed.refresh_if_stale();
    EXPECT_EQ(feed.list_all().size(), 52u);
  }
  // A blocking call would wait for the 1 s fetch time-out at least once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // Gives the background request up to 250 × 20 ms = 5 s to reach the server; the extra 100 ms
  // then lets a wrongly started second one show up.
  for (int i = 0; i < 250 && server.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_TRUE(feed.wait_for_background_refresh(10s));

  // Once the host answers, the next stale check picks the feed up.
  serve(Reply{.body = kGoodFeed});
  // The timed-out refresh did not make the feed fresh, so this check sends the second request.
  feed.refresh_if_stale();
  ASSERT_TRUE(feed.wait_for_background_refresh(10s));
  EXPECT_EQ(feed.feed_info()["count"], 7);
  feed.refresh_if_stale();
  ASSERT_TRUE(feed.wait_for_background_refresh(10s));
  // The third check found a fresh feed and sent nothing: one hung request plus one good one.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Feed, ACacheWriteFailureKeepsTheNewFeed) {
  FeedConfig c = config(server.url());
  // The parent directory does not exist, so the cache cannot be written there.
  c.cache_path = dir.path() / "missing-dir" / "specs_cache.json";
  SpecFeed feed(c);
  EXPECT_EQ(feed.refresh()["count"], 7);
  EXPECT_EQ(feed.get("podcast-video-2026")["name"], "Podcast video");
}

TEST_F(Feed, ConcurrentReadersAlwaysSeeOneWholeFeed) {
  // Two feeds of different sizes and categories, served alternately.
  const auto make_feed = [](const std::string& tag, int n) {
    Json specs = Json::array();
    for (int i = 0; i < n; ++i)
      specs.push_back(Json{{"id", tag + "-" + std::to_string(i)}, {"category", "CAT-" + tag}, {"checks", Json::array()}});
    // Version, count and category each identify the feed, so a mixture of the two can be
    // recognised.
    return dump_json(Json{{"version", tag}, {"specs", specs}});
  };
  const std::string feed_a = make_feed("A", 3), feed_b = make_feed("B", 40);
  std::atomic<int> served{0};
  // Even calls get feed A and odd ones B, starting with A.
  server.set_handler([&](const std::string&) { return Reply{.body = served++ % 2 ? feed_b : feed_a}; });

  SpecFeed feed(config(server.url()));
  // Installs a feed before the readers start; the bare catalogue has no hosted rows and would be
  // counted as torn.
  feed.refresh();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (!stop) feed.refresh();
    });
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        // The three reads are judged separately, because a refresh may land between them and
        // change the feed quite properly.
        const Json info = feed.feed_info();
        const bool info_ok = (info["version"] == "A" && info["count"] == 3) || (info["version"] == "B" && info["count"] == 40);
        const Json rows = feed.list_all();
        std::set<std::string> hosted_categories;
        size_t hosted = 0;
        for (const auto& row : rows)
          if (row["hosted"] == true) ++hosted, hosted_categories.insert(row["category"].get<std::string>());
        const bool rows_ok = hosted_categories.size() == 1 &&
                             hosted == (*hosted_categories.begin() == "CAT-A" ? 3u : 40u);
        const Json cats = feed.categories();
        // Eight categories are the seven built-in ones plus the one of the current feed.
        if (!info_ok || !rows_ok || cats.size() != 8) ++torn;
        ++reads;
      }
    });
  // Enough refreshes to interleave with many reads; slow machines get longer.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((served < 8 || reads < 100) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The threads hold references to locals of this test, so they must be stopped and joined before
  // it returns.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GE(reads, 100);
  EXPECT_GE(served, 8);

  // The cache holds one whole feed, the one installed last.
  const Json cached = parse_json(read_text(cache));
  // With two threads refreshing, this holds only if cache writes follow the order in which feeds
  // are installed.
  EXPECT_EQ(cached["feed"]["version"], feed.feed_info()["version"]);
  EXPECT_EQ(cached["fetched_at"], feed.feed_info()["fetched_at"]);
}

}  // namespace
}  // namespace corvane
