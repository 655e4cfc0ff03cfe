#include "app/http_server.h"

#include "server_harness.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// A facility with an echoing handler and small limits, so that deadlines and
// caps show within a test's time.
// What the /wait route saw: per query, whether its client went away while it
// waited, and when the token said so; and how many /slow requests are in work.
struct WaitLog {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> gone_at;  // nullopt: stayed
  int slow_in_work = 0;
  int waiting = 0;  // /wait requests whose handler has begun its wait
};

class EchoServer {
 public:
  explicit EchoServer(HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(
        "127.0.0.1", 0,
        [log = log_](const HttpRequest& r) {
          if (r.path == "/boom") throw std::runtime_error("kaput");
          if (r.path == "/slow") {
            {
              std::lock_guard lock(log->mutex);
              ++log->slow_in_work;
              log->done.notify_all();
            }
            std::this_thread::sleep_for(1500ms);
          }
          if (r.path == "/wait") {
            {
              std::lock_guard lock(log->mutex);
              ++log->waiting;
              log->done.notify_all();
            }
            // Waits up to 600 ms for the client to go, as long work would.
            std::mutex m;
            std::unique_lock lock(m);
            std::condition_variable_any().wait_for(lock, r.client_gone, 600ms, [] { return false; });
            std::optional<std::chrono::steady_clock::time_point> gone;
            if (r.client_gone.stop_requested()) gone = std::chrono::steady_clock::now();
            std::lock_guard log_lock(log->mutex);
            log->gone_at[r.query] = gone;
            log->done.notify_all();
            return HttpResponse{200, "text/plain", gone ? "gone" : "stayed", {}};
          }
          return HttpResponse{200, "text/plain", r.method + " " + r.target + " [" + r.body + "]", {}};
        },
        limits);
    port_ = server_->address().second;
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  ~EchoServer() {
    server_->shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  WaitLog& log() { return *log_; }

 private:
  std::shared_ptr<WaitLog> log_ = std::make_shared<WaitLog>();
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string request(const std::string& head_lines, const std::string& body = "") { return head_lines + "\r\n" + body; }

TEST(HttpServer, RequestPolicy) {
  EchoServer s;
  const std::string host = "Host: " + s.host() + "\r\n";
  const std::string own_origin = "Origin: http://" + s.host() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"plain GET", request("GET /a?b=%20 HTTP/1.0\r\n" + host), 200, "GET /a?b=%20 []"},
      {"HTTP/1.1 GET", request("GET / HTTP/1.1\r\n" + host), 200, ""},
      {"localhost", request("GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(s.port()) + "\r\n"), 200, ""},
      {"IPv6 loopback", request("GET / HTTP/1.0\r\nHost: [::1]:" + std::to_string(s.port()) + "\r\n"), 200, ""},
      {"rebound name", request("GET / HTTP/1.0\r\nHost: evil.example:" + std::to_string(s.port()) + "\r\n"), 421, ""},
      {"other port", request("GET / HTTP/1.0\r\nHost: 127.0.0.1:1\r\n"), 421, ""},
      {"no Host", request("GET / HTTP/1.0\r\n"), 421, ""},
      {"foreign Origin",
       request("POST /x HTTP/1.0\r\n" + host + "Origin: https://evil.example\r\n" + json + "Content-Length: 2\r\n",
               "{}"),
       403, ""},
      {"null Origin", request("GET / HTTP/1.0\r\n" + host + "Origin: null\r\n"), 403, ""},
      {"own Origin", request("POST /x HTTP/1.0\r\n" + host + own_origin + json + "Content-Length: 2\r\n", "{}"), 200,
       "POST /x [{}]"},
      {"text/plain POST",
       request("POST /x HTTP/1.0\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"), 415, ""},
      {"POST without type", request("POST /x HTTP/1.0\r\n" + host + "Content-Length: 2\r\n", "{}"), 415, ""},
      {"json with charset",
       request("POST /x HTTP/1.0\r\n" + host + "Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 2\r\n",
               "{}"),
       200, ""},
      {"empty POST", request("POST /x HTTP/1.0\r\n" + host), 200, "POST /x []"},
      {"bad length", request("POST /x HTTP/1.0\r\n" + host + json + "Content-Length: abc\r\n", "{}"), 200,
       "POST /x []"},
      {"negative length", request("POST /x HTTP/1.0\r\n" + host + json + "Content-Length: -5\r\n"), 200, "POST /x []"},
      {"huge body", request("POST /x HTTP/1.0\r\n" + host + json + "Content-Length: 2000000\r\n"), 413, ""},
      {"chunked body",
       request("POST /x HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 200,
       "POST /x [{}]"},
      {"unknown method", request("BREW /pot HTTP/1.0\r\n" + host), 501, ""},
      {"malformed request line", request("GET\r\n" + host), 400, ""},
      {"not HTTP at all", "\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n", 400, ""},
      {"100 KiB head", request("GET / HTTP/1.0\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n"), 431,
       ""},
      {"handler failure", request("GET /boom HTTP/1.0\r\n" + host), 500,
       R"({"error": "Error: kaput", "code": "internal"})"},
  };
  for (const auto& c : cases) {
    const Reply r = http_exchange(s.port(), c.bytes, 5s);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (r.status) {
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.name;
      EXPECT_EQ(r.header("access-control-allow-origin"), "") << c.name;
    }
  }
}

// Requests at the edges of the protocol, each once refused too late, served
// when it should not be, or left without an answer.
TEST(HttpServer, EdgeCasesOfTheHead) {
  EchoServer s;
  const std::string host = "Host: " + s.host() + "\r\n";
  const std::string own_origin = "Origin: http://" + s.host() + "\r\n";
  const std::string other_port_origin = "Origin: http://localhost:" + std::to_string(s.port() + 1) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const auto post_with_length = [&](const std::string& length) {
    return request("POST /api/x HTTP/1.0\r\n" + host + json + "Content-Length: " + length + "\r\n", "{}");
  };
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      // A length that is a number is a length, however long.
      {"19-digit length", post_with_length("1000000000000000000"), 413, ""},
      {"20-digit length", post_with_length("18446744073709551615"), 413, ""},
      {"length beyond 64 bits", post_with_length("18446744073709551616"), 413, ""},
      {"23-digit length", post_with_length(" 99999999999999999999999 "), 413, ""},
      {"length not a number", post_with_length("lots"), 200, "POST /api/x []"},
      {"huge length, text/plain",
       request("POST /x HTTP/1.0\r\n" + host + "Content-Type: text/plain\r\n" +
               "Content-Length: 99999999999999999999\r\n"),
       415, ""},

      // Lines ended by a bare LF are answered, not left to the deadline.
      {"bare LF everywhere", "GET / HTTP/1.0\n" + host.substr(0, host.size() - 2) + "\n\n", 400, ""},
      {"bare LF in the blank line", "GET / HTTP/1.0\r\n" + host + "\n", 400, ""},
      {"bare LF after the request line", "GET / HTTP/1.0\n" + host + "\r\n", 400, ""},

      // Every Origin and Host counts.
      {"own then foreign Origin",
       request("POST /x HTTP/1.0\r\n" + host + own_origin + "Origin: https://evil.example\r\n" + json +
                   "Content-Length: 2\r\n",
               "{}"),
       403, ""},
      {"own Origin twice", request("GET / HTTP/1.0\r\n" + host + own_origin + own_origin), 200, ""},
      {"other port of localhost", request("GET / HTTP/1.0\r\n" + host + other_port_origin), 403, ""},
      {"own then foreign Host",
       request("GET / HTTP/1.0\r\n" + host + "Host: evil.example:" + std::to_string(s.port()) + "\r\n"), 421, ""},

      // What a browser says of the page behind a request, for the API.
      {"cross-site API GET",
       request("GET /api/thumb?path=/a.mp4 HTTP/1.0\r\n" + host + "Sec-Fetch-Site: cross-site\r\n"), 403, ""},
      {"same-site API GET", request("GET /api/history/runs HTTP/1.0\r\n" + host + "Sec-Fetch-Site: same-site\r\n"), 403,
       ""},
      {"cross-site API POST",
       request(
           "POST /api/cancel HTTP/1.0\r\n" + host + "Sec-Fetch-Site: cross-site\r\n" + json + "Content-Length: 2\r\n",
           "{}"),
       403, ""},
      {"cross-site among others",
       request("GET /api/version HTTP/1.0\r\n" + host +
               "Sec-Fetch-Site: same-origin\r\n"
               "Sec-Fetch-Site: cross-site\r\n"),
       403, ""},
      {"unknown site value", request("GET /api/version HTTP/1.0\r\n" + host + "Sec-Fetch-Site: elsewhere\r\n"), 403,
       ""},
      {"same-origin API GET", request("GET /api/version HTTP/1.0\r\n" + host + "Sec-Fetch-Site: same-origin\r\n"), 200,
       "GET /api/version []"},
      {"typed-in API GET", request("GET /api/version HTTP/1.0\r\n" + host + "Sec-Fetch-Site: none\r\n"), 200, ""},
      {"cross-site page file", request("GET /index.html HTTP/1.0\r\n" + host + "Sec-Fetch-Site: cross-site\r\n"), 200,
       ""},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Reply r = http_exchange(s.port(), c.bytes, 5s);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

// The handler learns that its client went away, whichever way it went, and
// only then: a client that stays, or sends more bytes after its request,
// keeps its handler running. All are in flight at once, on one watcher.
TEST(HttpServer, TheClientGoneTokenIsRequestedWhenTheClientHangsUp) {
  EchoServer s;
  enum class Leave { Close, Reset, Stay, StayAndSendMore };
  const struct {
    const char* id;
    Leave leave;
  } cases[] = {
      {"close", Leave::Close},
      {"reset", Leave::Reset},
      {"stay", Leave::Stay},
      {"more", Leave::StayAndSendMore},
  };
  std::map<std::string, int> fds;
  for (const auto& c : cases) {
    fds[c.id] = connect_to(s.port());
    const std::string bytes = request("GET /wait?" + std::string(c.id) + " HTTP/1.0\r\nHost: " + s.host() + "\r\n") +
                              (c.leave == Leave::StayAndSendMore ? "GET / HTTP/1.0\r\n\r\n" : "");
    ASSERT_EQ(::send(fds[c.id], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  {
    std::unique_lock lock(s.log().mutex);
    ASSERT_TRUE(s.log().done.wait_for(lock, 5s, [&] { return s.log().waiting == std::ssize(cases); }));
  }
  std::map<std::string, std::chrono::steady_clock::time_point> left_at;
  for (const auto& c : cases) {
    if (c.leave == Leave::Reset) {
      const linger abort{1, 0};
      setsockopt(fds[c.id], SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (c.leave == Leave::Close || c.leave == Leave::Reset) {
      left_at[c.id] = std::chrono::steady_clock::now();
      ::close(fds[c.id]);
    }
  }
  for (const auto& c : cases) {
    if (c.leave == Leave::Stay || c.leave == Leave::StayAndSendMore) {
      const Reply r = read_reply(fds[c.id], 5s);
      ::close(fds[c.id]);
      EXPECT_EQ(r.status, 200) << c.id;
      EXPECT_EQ(r.body, "stayed") << c.id;
    }
  }
  std::unique_lock lock(s.log().mutex);
  ASSERT_TRUE(s.log().done.wait_for(lock, 5s, [&] { return s.log().gone_at.size() == std::size(cases); }));
  for (const auto& c : cases) {
    const auto& gone = s.log().gone_at[c.id];
    if (c.leave == Leave::Close || c.leave == Leave::Reset) {
      ASSERT_TRUE(gone.has_value()) << c.id;
      EXPECT_LT(*gone - left_at[c.id], 100ms) << c.id;
    } else {
      EXPECT_FALSE(gone.has_value()) << c.id;
    }
  }
}

// Half-sent requests cannot take every connection: the oldest is closed to
// make room, and a whole request is answered at once.
TEST(HttpServer, HalfSentRequestsCannotLockOthersOut) {
  constexpr int kHalfSent = 200;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  constexpr rlim_t kNeeded = 2 * kHalfSent + 100;
  if (files.rlim_cur < kNeeded) {
    // The super-user may raise the hard limit too; anyone may raise the soft
    // one up to it. Either way the test runs or says what stopped it.
    files.rlim_cur = geteuid() == 0 ? kNeeded : std::min(files.rlim_max, kNeeded);
    files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, kNeeded) << "the open-file limit cannot be raised to " << kNeeded;
  }
  // Clients that sent part of a head are cut off at once; clients that sent
  // nothing only once they have been silent for a second, since an ordinary
  // client may connect a moment before it writes.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "part of a head");
    EchoServer s;                                                             // the application's limits
    const std::string part = "GET / HTTP/1.0\r\nHost: " + s.host() + "\r\n";  // no blank line
    std::vector<int> half;
    for (int i = 0; i < kHalfSent; ++i) {
      half.push_back(connect_to(s.port()));
      ASSERT_GE(half.back(), 0) << i;
      if (!silent) ::send(half.back(), part.data(), part.size(), MSG_NOSIGNAL);
    }
    if (silent) std::this_thread::sleep_for(1100ms);
    const auto started = std::chrono::steady_clock::now();
    const Reply whole = http_exchange(s.port(), request(part), 5s);
    EXPECT_EQ(whole.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // The oldest went first, closed without an answer long before its deadline.
    const Reply oldest = read_reply(half.front(), 3s);
    EXPECT_EQ(oldest.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (int fd : half) ::close(fd);
  }
}

// A body of as many keys as the size limit lets through is read in linear
// time by the route that reads it (a validation without a path).
TEST(HttpServer, ABodyOfManyKeysIsAnsweredAtOnce) {
  TestServer server;
  std::string body = "{";
  for (int i = 0; body.size() < 1024 * 1024 - 20; ++i) body += "\"" + std::to_string(i) + "\":0,";
  body += "\"path\":\"\"}";
  const auto started = std::chrono::steady_clock::now();
  const Reply r = server.post("/api/validate", body);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(member_or_null(r.json(), "error"), "No file path given.");
}

TEST(HttpServer, ABodyOverTheLimitIsRefusedWithoutReadingIt) {
  EchoServer s;
  const int fd = connect_to(s.port());
  const std::string head = "POST /x HTTP/1.0\r\nHost: " + s.host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto started = std::chrono::steady_clock::now();
  const Reply r = read_reply(fd, 5s);
  ::close(fd);
  EXPECT_EQ(r.status, 413);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpServer, HalfRequestsAndSlowBodiesEndAtTheDeadlineWithoutDelayingOthers) {
  HttpLimits limits;
  limits.receive_deadline = 400ms;
  EchoServer s(limits);
  const int half = connect_to(s.port());
  const std::string part = "GET / HTTP/1.0\r\nHost: " + s.host() + "\r\n";  // no blank line yet
  ::send(half, part.data(), part.size(), MSG_NOSIGNAL);
  const int slow = connect_to(s.port());
  const std::string head =
      "POST /x HTTP/1.0\r\nHost: " + s.host() + "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
  ::send(slow, head.data(), head.size(), MSG_NOSIGNAL);

  // Others are served at once meanwhile.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http_exchange(s.port(), request("GET / HTTP/1.0\r\nHost: " + s.host() + "\r\n")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);

  // Both are closed without an answer once their deadline passes.
  for (int fd : {half, slow}) {
    const Reply r = read_reply(fd, 3s);
    EXPECT_EQ(r.status, 0);
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpServer, ConnectionsBeyondTheCapAreAnswered503) {
  HttpLimits limits;
  limits.max_connections = 2;
  EchoServer s(limits);
  const std::string slow = request("GET /slow HTTP/1.0\r\nHost: " + s.host() + "\r\n");
  auto a = std::async(std::launch::async, [&] { return http_exchange(s.port(), slow).status; });
  auto b = std::async(std::launch::async, [&] { return http_exchange(s.port(), slow).status; });
  {
    // Both places taken, however slowly a loaded machine schedules them.
    std::unique_lock lock(s.log().mutex);
    ASSERT_TRUE(s.log().done.wait_for(lock, 5s, [&] { return s.log().slow_in_work == 2; }));
  }
  EXPECT_EQ(http_exchange(s.port(), request("GET / HTTP/1.0\r\nHost: " + s.host() + "\r\n")).status, 503);
  EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(b.get(), 200);
  EXPECT_EQ(http_exchange(s.port(), request("GET / HTTP/1.0\r\nHost: " + s.host() + "\r\n")).status, 200);
}

TEST(HttpServer, AddressReuseAfterAStop) {
  std::uint16_t port = 0;
  {
    EchoServer first;
    port = first.port();
    EXPECT_EQ(http_exchange(port, request("GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n")).status,
              200);
  }
  EXPECT_NO_THROW(HttpServer("127.0.0.1", port, [](const HttpRequest&) { return HttpResponse{}; }));
  HttpServer holder("127.0.0.1", 0, [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_THROW(HttpServer("127.0.0.1", holder.address().second, [](const HttpRequest&) { return HttpResponse{}; }),
               std::system_error);
}

}  // namespace
}  // namespace corvane
