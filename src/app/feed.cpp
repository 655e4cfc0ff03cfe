// The application's hosted spec feed: the sources module's SpecFeed with the
// program's own settings (address, extra CA file, User-Agent), which live in
// app/version.h so that src/sources depends on nothing of the application.
#include "app/version.h"
#include "sources/spec_feed.h"

namespace corvane::spec_feed {

SpecFeed& instance() {
  // Never destroyed: background refreshes may still run while the process
  // exits.
  static SpecFeed* feed = new SpecFeed(FeedConfig{spec_feed_address(), cache_path(), feed_fetch_options()});
  return *feed;
}

Json refresh() { return instance().refresh(); }
void refresh_if_stale() { instance().refresh_if_stale(); }
Json feed_info() { return instance().feed_info(); }
Json categories() { return instance().categories(); }
Json list_all(std::string_view category) { return instance().list_all(category); }
Json get(std::string_view spec_id) { return instance().get(spec_id); }

}  // namespace corvane::spec_feed
