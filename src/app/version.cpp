/*
 * Tells whether the project's update feed offers a higher version than the running program. Feed
 * addresses and the extra CA file come from one settings object, built at first use and read
 * through small accessors. check_for_update fetches the feed, turns its version field into text,
 * lets is_newer compare it number by number, and puts fetch and format failures into the JSON
 * object it returns.
 */
#include "app/version.h"

#include "core/text.h"

#include <cstdlib>
#include <limits>

namespace corvane {
namespace {

struct Settings {
  std::string update_feed_url;
  std::string spec_feed_url;
  std::string link_host;
  std::string ca_file;
};

// A variable set to the empty string counts as unset, so the fallback still applies.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

const Settings& settings() {
  static const Settings s = [] {
    const std::string base = std::string("https://") + kDefaultWebHost + "/corvane/";
    // link_host takes no environment variable: pointing a feed at another server does not change
    // the host whose pages may be opened.
    return Settings{env_or("CORVANE_UPDATE_FEED_URL", base + "latest.json"),
                    env_or("CORVANE_SPEC_FEED_URL", base + "specs.json"), to_lower_ascii(kDefaultWebHost),
                    env_or("CORVANE_CA_FILE", "")};
  }();
  return s;
}

// The feed's `version` as text: a number in its shortest decimal form.
std::string version_text(const Json& v) {
  if (v.is_string()) return std::string(trim(v.get_ref<const std::string&>()));
  if (v.is_number_float()) return std::string(trim(format_float(v.get<double>())));
  // Asked before is_number_integer, which holds for unsigned values too; one above the int64_t
  // range would not survive the signed read.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return "";
}

}  // namespace

const std::string& update_feed_address() { return settings().update_feed_url; }
const std::string& spec_feed_address() { return settings().spec_feed_url; }
const std::string& allowed_link_host() { return settings().link_host; }
const std::string& extra_ca_file() { return settings().ca_file; }

FetchOptions feed_fetch_options() {
  FetchOptions options;
  options.ca_file = extra_ca_file();
  options.user_agent = std::string("Corvane/") + kAppVersion;
  return options;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // The limit is tested before multiplying, since unsigned arithmetic wraps silently. At
      // 1844674407370955161 a next digit 5 gives exactly kMax and a 6 saturates; further digits
      // leave kMax as it is.
      value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  std::vector<std::uint64_t> a = parse_version(candidate);
  std::vector<std::uint64_t> b = parse_version(current);
  // Padding makes 1.2 and 1.2.0 equal, so neither is newer; 1.10 beats 1.9 because 10 and 9
  // compare as numbers.
  const size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

Json check_for_update() { return check_for_update(update_feed_address(), feed_fetch_options()); }

Json check_for_update(const std::string& url, const FetchOptions& options) {
  Json result = Json::object();
  result["current"] = kAppVersion;
  // Set before the fetch so that each early return below carries it.
  result["update_available"] = false;
  Json doc;
  try {
    doc = https_get_json(url, options);
  } catch (const FetchError& e) {
    result["error"] = e.what();
    return result;
  } catch (const std::exception& e) {
    result["error"] = std::string("internal: ") + e.what();
    return result;
  }
  if (!doc.is_object()) {
    result["error"] = "format: the update feed is not a JSON object";
    return result;
  }
  // A missing version, or one that is neither text nor a number, becomes empty text and does not
  // count as an update.
  const std::string latest = version_text(doc.value("version", Json()));
  result["latest"] = latest;
  result["notes"] = doc.contains("notes") ? doc["notes"] : Json("");
  result["url"] = doc.contains("url") ? doc["url"] : Json("");
  result["update_available"] = !latest.empty() && is_newer(latest, kAppVersion);
  return result;
}

}  // namespace corvane
