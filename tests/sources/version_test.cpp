/*
 * Pins how version texts are parsed and compared, then runs the update check against a TLS test
 * server. The fixture owns a temporary directory, a test certificate authority and that server; a
 * case installs its reply as the server's handler, fetches the feed with the program's own options
 * plus the test authority, and compares the JSON that comes back. Failures are told apart by the
 * prefix of the "error" text. The last test aims the same call at hosts that must not yield an
 * update.
 */
#include "app/version.h"

#include "core/json.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::SilentServer;
using testing::TempDir;
using testing::TestPki;
using testing::TlsTestServer;

// Each dot-separated piece gives its leading digits, or 0 if it has none, so "1..2" is {1, 0, 2}
// and "x1.2" is {0, 2}. Outer spaces and leading v's are dropped first, a suffix such as "-beta"
// is ignored, and a number too large for 64 bits stays at UINT64_MAX instead of wrapping.
TEST(Version, ParseVersionPieces) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> parts;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},   {"v1.10", {1, 10}},      {"Vv2", {2}},          {"2.0-beta", {2, 0}},
      {"1.2rc1", {1, 2}},     {"", {0}},               {"abc", {0}},          {" 007.1 ", {7, 1}},
      {"1..2", {1, 0, 2}},    {"1.", {1, 0}},          {"x1.2", {0, 2}},
      {"99999999999999999999999.1", {UINT64_MAX, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << '"' << c.text << '"';
}

TEST(Version, IsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.1.1", "1.1.0", true},       {"1.1", "1.1.0", false},   {"1.2", "1.10", false},
      {"v2", "1.9.9", true},          {"1.1.0-beta", "1.1.0", false}, {"1.01", "1.1", false},
      {"1.1.0", "1.1.0", false},      {"1.10", "1.9", true},     {"1.1.0.1", "1.1", true},
      {"abc", "0", false},            {"1.1.0", "1.1.1", false}, {" 2.0 ", "1.99", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(Version, AddressesAreHttpsOnOneHost) {
  // Stands before the skip, so it is checked even where the environment overrides an address.
  EXPECT_EQ(std::string(kAppVersion), kVersion);
  for (const char* name : {"CORVANE_SPEC_FEED_URL", "CORVANE_UPDATE_FEED_URL"})
    if (const char* v = std::getenv(name); v && *v) GTEST_SKIP() << name << " overrides the built-in address";
  EXPECT_EQ(update_feed_address(), "https://" + allowed_link_host() + "/corvane/latest.json");
  EXPECT_EQ(spec_feed_address(), "https://" + allowed_link_host() + "/corvane/specs.json");
  EXPECT_EQ(feed_fetch_options().timeout, 6000ms);
}

class UpdateCheck : public ::testing::Test {
 protected:
  // Order matters: the PKI is built in this directory and the server from the PKI, and destruction
  // runs the other way round.
  TempDir dir;
  TestPki pki{dir.path()};
  TlsTestServer server{pki, [](const std::string&) { return Reply{}; }};

  // The program's own fetch policy (User-Agent included), on the test server.
  FetchOptions options(std::chrono::milliseconds timeout = 3000ms) {
    FetchOptions o = feed_fetch_options();
    o.timeout = timeout;
    o.ca_file = pki.ca_file().string();
    return o;
  }

  Json check(Reply reply) {
    // Captured by value, because the handler stays installed after this call has returned.
    server.set_handler([reply](const std::string&) { return reply; });
    return check_for_update(server.url("/corvane/latest.json"), options());
  }
};

TEST_F(UpdateCheck, AnnouncedVersions) {
  struct Case {
    const char* feed;
    const char* expected;
  };
  // The expected texts spell out the running version 1.1.0, so they change with kVersion. A
  // numeric version is turned into text (2 gives "2"), a boolean counts as none, and "banana"
  // parses as 0, so it is echoed but offers no update.
  const Case cases[] = {
      {R"({"version": " 1.2.0 ", "notes": "Faster QC.", "url": "https://corvane.app/download"})",
       R"({"current": "1.1.0", "update_available": true, "latest": "1.2.0", "notes": "Faster QC.", )"
       R"("url": "https://corvane.app/download"})"},
      {R"({"notes": "n"})",
       R"({"current": "1.1.0", "update_available": false, "latest": "", "notes": "n", "url": ""})"},
      {R"({"version": "1.1.0"})",
       R"({"current": "1.1.0", "update_available": false, "latest": "1.1.0", "notes": "", "url": ""})"},
      {R"({"version": 2, "notes": null, "url": {"mac": "x"}})",
       R"({"current": "1.1.0", "update_available": true, "latest": "2", "notes": null, "url": {"mac": "x"}})"},
      {R"({"version": 1.5})",
       R"({"current": "1.1.0", "update_available": true, "latest": "1.5", "notes": "", "url": ""})"},
      {R"({"version": true})",
       R"({"current": "1.1.0", "update_available": false, "latest": "", "notes": "", "url": ""})"},
      {R"({"version": "banana"})",
       R"({"current": "1.1.0", "update_available": false, "latest": "banana", "notes": "", "url": ""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(check(Reply{.body = c.feed})), c.expected) << c.feed;
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().user_agent, std::string("Corvane/") + kVersion);
  EXPECT_EQ(server.requests().back().path, "/corvane/latest.json");
}

TEST_F(UpdateCheck, FailuresCarryOnlyAnError) {
  struct Case {
    Reply reply;
    const char* error_prefix;
  };
  // The last body needs its explicit length: 20 bytes of valid JSON, a NUL and 7 letters make 28.
  // Without it the text would end at the NUL and announce 9.9.9.
  const Case cases[] = {
      {{.status = 404, .body = "not here", .content_type = "text/plain"}, "http: status 404"},
      {{.status = 200, .body = "<html><body>Maintenance</body></html>", .content_type = "text/html"}, "json: "},
      {{.body = "[]"}, "format: "},
      {{.body = "{\"version\": \"\xff\xfe\"}"}, "encoding: "},
      {{.body = std::string("{\"version\": \"9.9.9\"}\0garbage", 28)}, "json: "},
  };
  for (const auto& c : cases) {
    const Json result = check(c.reply);
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"current", "update_available", "error"})) << c.error_prefix;
    EXPECT_EQ(result["update_available"], false);
    const std::string error = result["error"];
    // rfind from position 0 can only match at the very start, so this is a starts-with test.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
}

TEST_F(UpdateCheck, UnreachableAndUntrustedHosts) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  const Json timed_out = check_for_update(silent.url(), options(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(timed_out["error"].get<std::string>().rfind("timeout: ", 0), 0u) << timed_out["error"];

  TempDir other_dir;
  TestPki other(other_dir.path(), "Another CA");
  // Its reply announces a newer version, so a false update_available below shows that the body was
  // not used.
  TlsTestServer impostor(other, [](const std::string&) { return Reply{.body = R"({"version": "9.9.9"})"}; });
  const Json refused = check_for_update(impostor.url("/corvane/latest.json"), options());
  EXPECT_EQ(refused["update_available"], false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("tls: ", 0), 0u) << refused["error"];

  // Without the test CA the system authorities alone do not know the server.
  const Json untrusted = check_for_update(server.url("/corvane/latest.json"), FetchOptions{.timeout = 3000ms});
  EXPECT_EQ(untrusted["error"].get<std::string>().rfind("tls: ", 0), 0u) << untrusted["error"];

  const Json plain = check_for_update("http://127.0.0.1:1/corvane/latest.json", options());
  EXPECT_EQ(plain["error"].get<std::string>().rfind("setup: ", 0), 0u) << plain["error"];
}

}  // namespace
}  // namespace corvane
