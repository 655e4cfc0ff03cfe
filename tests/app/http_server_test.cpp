#include "app/http_server.h"

#include "server_harness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// A facility with an echoing handler and small limits, so that deadlines and
// caps show within a test's time.
class EchoServer {
 public:
  explicit EchoServer(HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(
        "127.0.0.1", 0,
        [](const HttpRequest& r) {
          if (r.path == "/boom") throw std::runtime_error("kaput");
          if (r.path == "/slow") std::this_thread::sleep_for(1500ms);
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

 private:
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string request(const std::string& head_lines, const std::string& body = "") {
  return head_lines + "\r\n" + body;
}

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
      {"foreign Origin", request("POST /x HTTP/1.0\r\n" + host + "Origin: https://evil.example\r\n" + json +
                                 "Content-Length: 2\r\n", "{}"), 403, ""},
      {"null Origin", request("GET / HTTP/1.0\r\n" + host + "Origin: null\r\n"), 403, ""},
      {"own Origin", request("POST /x HTTP/1.0\r\n" + host + own_origin + json + "Content-Length: 2\r\n", "{}"), 200,
       "POST /x [{}]"},
      {"text/plain POST", request("POST /x HTTP/1.0\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 2\r\n",
                                  "{}"), 415, ""},
      {"POST without type", request("POST /x HTTP/1.0\r\n" + host + "Content-Length: 2\r\n", "{}"), 415, ""},
      {"json with charset", request("POST /x HTTP/1.0\r\n" + host +
                                    "Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 2\r\n", "{}"),
       200, ""},
      {"empty POST", request("POST /x HTTP/1.0\r\n" + host), 200, "POST /x []"},
      {"bad length", request("POST /x HTTP/1.0\r\n" + host + json + "Content-Length: abc\r\n", "{}"), 200,
       "POST /x []"},
      {"negative length", request("POST /x HTTP/1.0\r\n" + host + json + "Content-Length: -5\r\n"), 200, "POST /x []"},
      {"huge body", request("POST /x HTTP/1.0\r\n" + host + json + "Content-Length: 2000000\r\n"), 413, ""},
      {"chunked body", request("POST /x HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n",
                               "2\r\n{}\r\n0\r\n\r\n"), 200, "POST /x [{}]"},
      {"unknown method", request("BREW /pot HTTP/1.0\r\n" + host), 501, ""},
      {"malformed request line", request("GET\r\n" + host), 400, ""},
      {"not HTTP at all", "\x16\x03\x01\x02\x01\xfc\x03\x03\r\n\r\n", 400, ""},
      {"100 KiB head", request("GET / HTTP/1.0\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n"), 431,
       ""},
      {"handler failure", request("GET /boom HTTP/1.0\r\n" + host), 500, R"({"error": "Error: kaput"})"},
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
  const std::string head = "POST /x HTTP/1.0\r\nHost: " + s.host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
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
  std::this_thread::sleep_for(300ms);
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
