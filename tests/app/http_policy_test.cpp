/*
 * Holds the server's decisions on a request head, made by pure functions, against a live server on
 * a loopback port. A table pairs raw head bytes with the expected outcome; each row runs first
 * through `decision`, which chains scan, parse and policy check, and then, unless the outcome is
 * to wait, through a `BodyEchoServer` that must answer to match. Chunked bodies are tested over
 * the wire alone, because their size shows only while they are read. The last test needs no
 * server: it feeds `scan_head` growing prefixes and expects the result of a single scan.
 */
#include "app/http_policy.h"

#include "app/http_server.h"

#include "server_harness.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// The server's decision on a head before its body, as a short text: "wait"
// for more bytes, "refuse STATUS", "read N" body bytes or "read chunks".
std::string decision(const std::string& bytes, std::uint16_t port, const HttpLimits& limits = {}) {
  // The second argument is how many bytes an earlier scan has already covered; 0 here, as the
  // whole text is looked at in one go.
  const HeadScan scan = scan_head(bytes, 0, limits.max_head);
  // Refusal is tested before size because a refused scan also has size 0: the other way round, a
  // bare LF would come out as "wait" instead of "refuse 400".
  if (scan.refusal) return "refuse " + std::to_string(scan.refusal);
  if (scan.size == 0) return "wait";
  // Only the first `scan.size` bytes are parsed, so body bytes that follow the head in the same
  // buffer can't be taken for header lines.
  const std::optional<RequestHead> head = parse_request_head(std::string_view(bytes).substr(0, scan.size));
  if (!head) return "refuse 400";
  // Reached only by a head that ended within the limit and parsed. That order decides rows that
  // break several rules: a malformed head over the limit gives 431, since the scan refuses it
  // before the parser sees it.
  const HeadVerdict verdict = check_request_head(*head, port, limits.max_body);
  if (verdict.refusal) return "refuse " + std::to_string(verdict.refusal);
  // `chunked` is asked first because such a body has no length known ahead. A request without a
  // body comes out as "read 0".
  return verdict.chunked ? "read chunks" : "read " + std::to_string(verdict.body_length);
}

// The same scan with the bytes arriving `piece` at a time.
HeadScan scan_in_pieces(std::string_view bytes, size_t piece, size_t max_head) {
  // `checked` is what the previous round had received, so each scan resumes where the last one
  // stopped. For 40 bytes in pieces of 7 the pairs of received and checked are 7/0, 14/7, 21/14,
  // 28/21, 35/28 and 40/35, the last one clamped to the end. `piece` must not be 0, or the loop
  // would make no progress.
  for (size_t checked = 0;; checked += piece) {
    const size_t received = std::min(checked + piece, bytes.size());
    const HeadScan scan = scan_head(bytes.substr(0, received), checked, max_head);
    // Stops at the first verdict, as a server reading from a socket would. When the bytes run out
    // without one, the scan returned has size 0 and refusal 0, meaning more bytes are needed.
    if (scan.refusal || scan.size || received == bytes.size()) return scan;
  }
}

// A server whose handler answers 200 with the body it got, to hold the
// pure decisions against the wire.
class BodyEchoServer {
 public:
  // Port 0 lets the system pick a free port, so tests don't collide. The thread captures `this`,
  // so the object must stay where it was built; the thread member also rules out copying.
  explicit BodyEchoServer(HttpLimits limits)
      : server_("127.0.0.1", 0, [](const HttpRequest& r) { return HttpResponse{200, "text/plain", r.body, {}}; },
                limits),
        thread_([this] { server_.serve_forever(); }) {}
  // `shutdown` has to come before `join`, since the thread sits in `serve_forever` until told to
  // stop. Without the join, destroying a thread that is still joinable would end the whole
  // process.
  ~BodyEchoServer() {
    server_.shutdown();
    thread_.join();
  }
  // The port really bound, not the 0 asked for; the Host and Origin lines in the tests are built
  // from it.
  std::uint16_t port() const { return server_.address().second; }

 private:
  // Declared before `thread_` because members are built in that order: the thread uses the server
  // as soon as it starts.
  HttpServer server_;
  std::thread thread_;
};

// Every row of the policy table in http_server.h, in its order, with the
// edges each rule has, and what the order of the rules decides when a head
// breaks several.
TEST(HttpPolicy, EveryRuleOfTheTable) {
  HttpLimits limits;
  // Small limits keep the rows at and just past each edge short. The same object goes to the
  // server and to `decision`, so both judge by equal numbers.
  limits.max_head = 1024;
  limits.max_body = 1000;
  BodyEchoServer s(limits);
  const std::string port = std::to_string(s.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // `lines` must bring its own CR LF after each header; the last "\r\n" here is the blank line
  // that ends the head.
  const auto get = [&](const std::string& target, const std::string& lines = "") {
    return "GET " + target + " HTTP/1.0\r\n" + host + lines + "\r\n";
  };
  const auto post = [&](const std::string& lines) { return "POST /api/x HTTP/1.0\r\n" + host + lines + "\r\n"; };
  // Measures the head with an empty pad and fills up the difference, so the result doesn't depend
  // on how many digits the port has. With a five-digit port the bare head is 50 bytes, and 1024
  // takes 974 letters. `size` must not be below the bare length, as the unsigned subtraction would
  // wrap.
  const auto padded_to = [&](size_t size) {  // a GET head of exactly `size` bytes
    const std::string bare = get("/", "X-Pad: \r\n");
    return get("/", "X-Pad: " + std::string(size - bare.size(), 'a') + "\r\n");
  };
  // `decision` uses the wording of the function of that name, and the loop below takes the status
  // or length back out of it. Rows breaking two rules pin the order: an unknown method with a
  // foreign Host gives 421, with a foreign Origin 501, and a huge length with a wrong type gives
  // 415, not 413.
  const struct {
    const char* name;
    std::string head;
    std::string decision;
  } cases[] = {
      {"plain GET", get("/a?b=%20"), "read 0"},
      {"HTTP/1.1 GET", "GET / HTTP/1.1\r\n" + host + "\r\n", "read 0"},

      // Malformed, bare LF included.
      {"request line without target", "GET\r\n" + host + "\r\n", "refuse 400"},
      {"not HTTP at all", "\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n", "refuse 400"},
      {"header without colon", get("/", "Nonsense\r\n"), "refuse 400"},
      {"bare LF everywhere", "GET / HTTP/1.0\nHost: 127.0.0.1:" + port + "\n\n", "refuse 400"},
      {"bare LF in the blank line", "GET / HTTP/1.0\r\n" + host + "\n", "refuse 400"},
      {"bare LF after the request line", "GET / HTTP/1.0\n" + host + "\r\n", "refuse 400"},
      {"bare LF before the head ends", "GET / HTTP/1.0\r\n" + host + "X: 1\n", "refuse 400"},
      {"two different lengths", post(json + "Content-Length: 2\r\nContent-Length: 3\r\n"), "refuse 400"},

      // The head's size.
      {"head of exactly the limit", padded_to(1024), "read 0"},
      {"head one byte over", padded_to(1025), "refuse 431"},
      {"over the limit, unended", get("/", "X-Pad: " + std::string(2000, 'a')).substr(0, 1500), "refuse 431"},
      {"malformed and over the limit", "GET\r\n" + get("/", "X-Pad: " + std::string(1100, 'a') + "\r\n"),
       "refuse 431"},
      {"bare LF in a head over the limit", get("/", "X: 1\n" + std::string(1100, 'a') + "\r\n"), "refuse 400"},
      {"unended, within the limit", "GET / HTTP/1.0\r\n" + host, "wait"},
      {"a lone CR LF", "\r\n", "wait"},

      // Host.
      {"no Host", "GET / HTTP/1.0\r\n\r\n", "refuse 421"},
      {"localhost", "GET / HTTP/1.0\r\nHost: localhost:" + port + "\r\n\r\n", "read 0"},
      {"IPv6 loopback", "GET / HTTP/1.0\r\nHost: [::1]:" + port + "\r\n\r\n", "read 0"},
      {"name in capitals", "GET / HTTP/1.0\r\nHost: LocalHost:" + port + "\r\n\r\n", "read 0"},
      {"rebound name", "GET / HTTP/1.0\r\nHost: evil.example:" + port + "\r\n\r\n", "refuse 421"},
      {"other port", "GET / HTTP/1.0\r\nHost: 127.0.0.1:1\r\n\r\n", "refuse 421"},
      {"no port", "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "refuse 421"},
      {"empty Host", "GET / HTTP/1.0\r\nHost:\r\n\r\n", "refuse 421"},
      {"own then foreign Host", get("/", "Host: evil.example:" + port + "\r\n"), "refuse 421"},
      {"own Host twice", get("/", host), "read 0"},

      // Method.
      {"HEAD", "HEAD / HTTP/1.0\r\n" + host + "\r\n", "refuse 501"},
      {"PUT", "PUT /api/x HTTP/1.0\r\n" + host + json + "Content-Length: 2\r\n\r\n", "refuse 501"},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", "refuse 501"},
      {"unknown method", "BREW /pot HTTP/1.0\r\n" + host + "\r\n", "refuse 501"},
      {"lower-case get", "get / HTTP/1.0\r\n" + host + "\r\n", "refuse 501"},
      {"unknown method, foreign Host", "BREW /pot HTTP/1.0\r\nHost: evil.example\r\n\r\n", "refuse 421"},

      // Origin.
      {"own Origin", get("/", "Origin: http://127.0.0.1:" + port + "\r\n"), "read 0"},
      {"own Origin by another loopback name", get("/", "Origin: http://localhost:" + port + "\r\n"), "read 0"},
      {"foreign Origin", get("/", "Origin: https://evil.example\r\n"), "refuse 403"},
      {"null Origin", get("/", "Origin: null\r\n"), "refuse 403"},
      {"own address over https", get("/", "Origin: https://127.0.0.1:" + port + "\r\n"), "refuse 403"},
      {"other port of localhost", get("/", "Origin: http://localhost:1\r\n"), "refuse 403"},
      {"own then foreign Origin",
       get("/", "Origin: http://127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n"), "refuse 403"},
      {"foreign Origin, unknown method", "BREW / HTTP/1.0\r\n" + host + "Origin: null\r\n\r\n", "refuse 501"},

      // Sec-Fetch-Site, for the API only.
      {"cross-site API GET", get("/api/thumb?path=/a.mp4", "Sec-Fetch-Site: cross-site\r\n"), "refuse 403"},
      {"same-site API GET", get("/api/history/runs", "Sec-Fetch-Site: same-site\r\n"), "refuse 403"},
      {"unknown site value", get("/api/version", "Sec-Fetch-Site: elsewhere\r\n"), "refuse 403"},
      {"cross-site among others", get("/api/version", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"),
       "refuse 403"},
      {"cross-site API POST", post("Sec-Fetch-Site: cross-site\r\n" + json + "Content-Length: 2\r\n"), "refuse 403"},
      {"same-origin API GET", get("/api/version", "Sec-Fetch-Site: same-origin\r\n"), "read 0"},
      {"same-origin in capitals", get("/api/version", "Sec-Fetch-Site: Same-Origin\r\n"), "read 0"},
      {"typed-in API GET", get("/api/version", "Sec-Fetch-Site: none\r\n"), "read 0"},
      {"cross-site page file", get("/index.html", "Sec-Fetch-Site: cross-site\r\n"), "read 0"},
      {"cross-site, /api without slash", get("/api?x=1", "Sec-Fetch-Site: cross-site\r\n"), "read 0"},
      {"cross-site, query naming the API", get("/?/api/x", "Sec-Fetch-Site: cross-site\r\n"), "read 0"},

      // Content-Type of a POST body.
      {"JSON POST", post(json + "Content-Length: 2\r\n"), "read 2"},
      {"JSON with charset", post("Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 2\r\n"), "read 2"},
      {"text/plain POST", post("Content-Type: text/plain\r\nContent-Length: 2\r\n"), "refuse 415"},
      {"POST without type", post("Content-Length: 2\r\n"), "refuse 415"},
      {"type that only begins like JSON", post("Content-Type: application/jsonp\r\nContent-Length: 2\r\n"),
       "refuse 415"},
      {"first type counts", post("Content-Type: text/plain\r\n" + json + "Content-Length: 2\r\n"), "refuse 415"},
      {"empty POST without type", post(""), "read 0"},
      {"zero length without type", post("Content-Length: 0\r\n"), "read 0"},
      {"GET with a text body", get("/", "Content-Type: text/plain\r\nContent-Length: 5\r\n"), "read 5"},
      {"chunked POST", "POST /x HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n\r\n", "read chunks"},
      {"chunked POST, text/plain",
       "POST /x HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", "refuse 415"},
      {"chunked GET", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "read chunks"},
      {"huge length, text/plain", post("Content-Type: text/plain\r\nContent-Length: 99999999999999999999\r\n"),
       "refuse 415"},

      // Content-Length: a number is a length, however long; anything else is no body.
      {"length at the limit", post(json + "Content-Length: 1000\r\n"), "read 1000"},
      {"length one over", post(json + "Content-Length: 1001\r\n"), "refuse 413"},
      {"19-digit length", post(json + "Content-Length: 1000000000000000000\r\n"), "refuse 413"},
      {"largest 64-bit length", post(json + "Content-Length: 18446744073709551615\r\n"), "refuse 413"},
      {"length beyond 64 bits", post(json + "Content-Length: 18446744073709551616\r\n"), "refuse 413"},
      {"23 digits in spaces", post(json + "Content-Length:  99999999999999999999999 \r\n"), "refuse 413"},
      {"GET with a huge length", get("/", "Content-Length: 5000\r\n"), "refuse 413"},
      {"length not a number", post(json + "Content-Length: lots\r\n"), "read 0"},
      {"negative length", post(json + "Content-Length: -5\r\n"), "read 0"},
      {"signed length", post(json + "Content-Length: +5\r\n"), "read 0"},
      {"hex length", post(json + "Content-Length: 0x10\r\n"), "read 0"},
      {"fraction", post(json + "Content-Length: 1.5\r\n"), "read 0"},
      {"empty length", post(json + "Content-Length:\r\n"), "read 0"},
      {"garbage beside a length", post(json + "Content-Length: lots\r\nContent-Length: 7\r\n"), "read 7"},
      {"garbage length, no type", post("Content-Length: lots\r\n"), "read 0"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.decision;
    EXPECT_EQ(decision(c.head, s.port(), limits), expected) << c.name;
    // The server on the wire answers a refusal with its error page, and
    // otherwise hands the handler the body the decision reads.
    if (expected == "wait") continue;
    // Stays empty for a refusal, which must come from the head alone.
    std::string body;
    // One chunk of two bytes and the closing empty chunk. The handler sees the data without this
    // framing, which is why "{}" is expected back below.
    if (expected == "read chunks") body = "2\r\n{}\r\n0\r\n\r\n";
    // "read 5" gives five braces. "read chunks" has to be kept out, because `std::stoul` throws on
    // text that isn't a number.
    if (expected.starts_with("read ") && expected != "read chunks") body.assign(std::stoul(expected.substr(5)), '{');
    const Reply r = http_exchange(s.port(), c.head + body, 5s);
    if (expected.starts_with("refuse ")) {
      // "refuse " is seven characters, so "refuse 421" leaves "421".
      EXPECT_EQ(r.status, std::stoi(expected.substr(7))) << c.name;
      EXPECT_EQ(r.body, error_page(r.status).body) << c.name;
    } else {
      // The handler answers 200 to whatever reaches it, so this status shows that the policy let
      // the request through.
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, expected == "read chunks" ? "{}" : body) << c.name;
    }
  }
}

// A chunked body has no length to check before it is read: it is refused
// once its chunks pass the body limit, and whole up to it.
TEST(HttpPolicy, AChunkedBodyIsRefusedOnceItPassesTheLimit) {
  HttpLimits limits;
  limits.max_body = 1000;
  BodyEchoServer s(limits);
  // The JSON type is needed: a chunked POST of another type would get 415 before a chunk is read.
  const std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are written in hex: 600 becomes "258" and 400 becomes "190". The closing "0" chunk
  // is left to the caller.
  const auto chunk = [](size_t size) {
    std::ostringstream hex;
    hex << std::hex << size;
    return hex.str() + "\r\n" + std::string(size, '{') + "\r\n";
  };
  // The limit counts data, not framing: 600 + 400 is exactly 1000 and passes, though the body
  // takes 1019 bytes on the wire, while 600 + 401 is refused. A chunk size too big for 64 bits is
  // a 400, unlike an oversized Content-Length, which is a 413.
  const struct {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"at the limit in two chunks", chunk(600) + chunk(400) + "0\r\n\r\n", 200},
      {"one byte over in the second chunk", chunk(600) + chunk(401) + "0\r\n\r\n", 413},
      {"one chunk over the limit", chunk(1001) + "0\r\n\r\n", 413},
      {"a chunk size beyond 64 bits is malformed", "fffffffffffffffff\r\n", 400},
      {"a chunk size that is no number", "zz\r\n{}\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const Reply r = http_exchange(s.port(), head + c.body, 5s);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // A thousand braces with nothing between them show that the two chunks were joined and their
      // size lines dropped.
      EXPECT_EQ(r.body, std::string(1000, '{')) << c.name;
    }
  }
}

// However the head's bytes are cut into reads, its end and its refusals are
// found where they are in the whole: a blank line or a CR LF split across
// two reads included.
TEST(HttpPolicy, AHeadArrivingInPiecesScansAsAWhole) {
  const std::string head = "GET / HTTP/1.0\r\nHost: 127.0.0.1:8756\r\n\r\n";
  // `whole` is the expected size and refusal, of which at most one is non-zero. A bare LF counts
  // only inside the head: the same byte in the body leaves the result at the head's 40 bytes.
  const struct {
    const char* name;
    std::string bytes;
    HeadScan whole;
  } cases[] = {
      {"whole head", head, {head.size(), 0}},
      {"head and body", head + "{\"a\": 1}\r\n\r\n", {head.size(), 0}},
      {"body with a bare LF", head + "a\nb", {head.size(), 0}},
      {"bare LF in the blank line", head.substr(0, head.size() - 2) + "\n", {0, 400}},
      {"bare LF first", "\nGET / HTTP/1.0\r\n\r\n", {0, 400}},
      {"unended", head.substr(0, head.size() - 1), {0, 0}},
      {"over the limit, unended", "GET / HTTP/1.0\r\nX: " + std::string(100, 'a'), {0, 431}},
      {"ended beyond the limit", "GET / HTTP/1.0\r\nX: " + std::string(60, 'a') + "\r\n\r\n", {0, 431}},
  };
  // Lies above the 40-byte head, and above the 52 bytes of head and body together, but below the
  // two long rows of 119 and 83 bytes.
  const size_t max_head = 64;
  for (const auto& c : cases) {
    // The sizes cut the blank line in different places: by 2 there is a cut between its two CR LF
    // pairs, by 3 one before the very last LF, and by 1 between all bytes. The full size gives the
    // single scan as the reference.
    for (const size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), c.bytes.size()}) {
      const HeadScan scan = scan_in_pieces(c.bytes, piece, max_head);
      EXPECT_EQ(scan.size, c.whole.size) << c.name << ", " << piece << " at a time";
      EXPECT_EQ(scan.refusal, c.whole.refusal) << c.name << ", " << piece << " at a time";
    }
  }
}

}  // namespace
}  // namespace corvane
