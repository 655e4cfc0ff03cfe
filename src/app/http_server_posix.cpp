#include "app/http_server.h"

#include "app/request.h"
#include "app/version.h"
#include "core/json.h"
#include "core/text.h"

#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <limits>
#include <system_error>
#include <thread>

namespace corvane {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads what is there (at least one byte); 0 at end of stream or deadline,
// -1 on error.
ssize_t recv_some(int fd, char* buf, size_t size, Clock::time_point deadline) {
  while (true) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_ready(fd, POLLIN, deadline)) return 0;
  }
}

std::string serialize(const HttpResponse& response) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), 10};
  head.set(http::field::server, std::string("Corvane/") + APP_VERSION);
  head.set(http::field::date, http_date());
  head.set(http::field::content_type, response.content_type);
  head.set(http::field::content_length, std::to_string(response.body.size()));
  head.set("X-Content-Type-Options", "nosniff");
  head.set("Cross-Origin-Resource-Policy", "same-origin");
  for (const auto& [name, value] : response.headers) head.set(name, value);
  std::ostringstream out;
  out << head.base();
  return out.str();
}

// After the answer, read and drop what the client is still sending for a
// moment before closing: closing with unread input resets the connection,
// and the client could lose the answer (a 413) before reading it.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  size_t dropped = 0;
  while (dropped < 4 * 1024 * 1024) {
    const ssize_t n = recv_some(fd, buf, sizeof buf, deadline);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string_view sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

bool iequals(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

// Drops every Content-Length line whose value is not a whole non-negative
// number: such a request has no body (the parser would refuse it whole).
std::string without_bad_content_length(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    end = end == std::string_view::npos ? head.size() : end + 2;
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    const bool drop = pos > 0 && colon != std::string_view::npos &&
                      iequals(trim(line.substr(0, colon)), "content-length") &&
                      !parse_content_length(line.substr(colon + 1));
    if (!drop) out += line;
    pos = end;
  }
  return out;
}

}  // namespace

HttpResponse error_page(int status) {
  const std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  const std::string code = std::to_string(status);
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + code + " " + reason +
           "</title></head>\n<body><h1>" + code + " " + reason + "</h1></body></html>\n";
  return r;
}

struct HttpServer::Shared {
  HttpHandler handler;
  HttpLimits limits;
  std::string host;
  std::uint16_t port = 0;
  std::atomic<int> open{0};
  std::vector<std::string> own_hosts;    // "127.0.0.1:PORT", ...
  std::vector<std::string> own_origins;  // "http://127.0.0.1:PORT", ...

  HttpResponse respond(const HttpRequest& request) const;
  void serve_connection(int fd) const;
};

HttpResponse HttpServer::Shared::respond(const HttpRequest& request) const {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    HttpResponse r;
    r.status = 500;
    r.content_type = "application/json; charset=utf-8";
    r.body = dump_json(Json{{"error", std::string("Error: ") + e.what()}});
    return r;
  }
}

void HttpServer::Shared::serve_connection(int fd) const {
  const auto deadline = Clock::now() + limits.receive_deadline;
  auto answer = [&](const HttpResponse& response) {
    const auto send_by = Clock::now() + limits.send_deadline;
    if (send_all(fd, serialize(response), send_by)) send_all(fd, response.body, send_by);
    close_gracefully(fd);
  };

  // The head, up to its blank line.
  std::string buffer;
  char chunk[16384];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = recv_some(fd, chunk, sizeof chunk, deadline);
    if (n <= 0) return ::close(fd), void();
    const size_t searched_from = buffer.size() < 3 ? 0 : buffer.size() - 3;
    buffer.append(chunk, static_cast<size_t>(n));
    head_end = buffer.find("\r\n\r\n", searched_from);
    if ((head_end == std::string::npos ? buffer.size() : head_end + 4) > limits.max_head) return answer(error_page(431));
  }
  const std::string head = without_bad_content_length(std::string_view(buffer).substr(0, head_end + 4));
  std::string rest = buffer.substr(head_end + 4);

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head + 1));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked below, with its own answer
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec && ec != http::error::need_more) return answer(error_page(400));
  if (!parser.is_header_done()) return answer(error_page(400));
  const auto& req = parser.get();

  const auto host = req.find(http::field::host);
  bool host_ok = false;
  if (host != req.end())
    for (const auto& own : own_hosts) host_ok |= iequals(trim(sv(host->value())), own);
  if (!host_ok) return answer(error_page(421));

  const std::string method(req.method_string());
  if (method != "GET" && method != "POST") return answer(error_page(501));

  if (const auto origin = req.find(http::field::origin); origin != req.end()) {
    bool origin_ok = false;
    for (const auto& own : own_origins) origin_ok |= iequals(trim(sv(origin->value())), own);
    if (!origin_ok) return answer(error_page(403));
  }

  const bool chunked = parser.chunked();
  const std::uint64_t length = parser.content_length().value_or(0);
  if (method == "POST" && (length > 0 || chunked)) {
    const auto type = req.find(http::field::content_type);
    const std::string_view media =
        type == req.end() ? std::string_view() : trim(sv(type->value()).substr(0, sv(type->value()).find(';')));
    if (!iequals(media, "application/json")) return answer(error_page(415));
  }
  if (length > limits.max_body) return answer(error_page(413));

  // The body, exactly as announced.
  parser.body_limit(limits.max_body);
  parser.eager(true);
  while (!parser.is_done()) {
    if (!rest.empty()) {
      const size_t used = parser.put(boost::asio::buffer(rest), ec);
      rest.erase(0, used);
      if (ec == http::error::body_limit) return answer(error_page(413));
      if (ec && ec != http::error::need_more) return answer(error_page(400));
      ec = {};
      if (parser.is_done()) break;
      if (used > 0) continue;
    }
    const ssize_t n = recv_some(fd, chunk, sizeof chunk, deadline);
    if (n <= 0) return ::close(fd), void();
    rest.append(chunk, static_cast<size_t>(n));
  }

  HttpRequest request;
  request.method = method;
  request.target = std::string(req.target());
  const size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  request.body = std::move(parser.get().body());
  answer(respond(request));
}

HttpServer::HttpServer(const std::string& host, std::uint16_t port, HttpHandler handler, HttpLimits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->limits = limits;
  shared_->host = host;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "cannot bind " + host);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw_errno("cannot open a socket");
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw std::system_error(err, std::generic_category(),
                            "cannot listen on " + host + ":" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  shared_->port = ntohs(addr.sin_port);
  const std::string p = std::to_string(shared_->port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    shared_->own_hosts.push_back(std::string(name) + ":" + p);
    shared_->own_origins.push_back(std::string("http://") + name + ":" + p);
  }

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw_errno("cannot create a pipe");
  }
  wake_read_ = wake[0], wake_write_ = wake[1];
}

HttpServer::~HttpServer() {
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::pair<std::string, std::uint16_t> HttpServer::address() const { return {shared_->host, shared_->port}; }

void HttpServer::shutdown() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
}

void HttpServer::serve_forever() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot wait for connections");
    }
    if (fds[1].revents) {
      char drain[16];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      return;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: wait a moment rather than spin on the same error.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (shared_->open.load() >= shared_->limits.max_connections) {
      const HttpResponse busy = error_page(503);
      const auto by = Clock::now() + std::chrono::milliseconds(100);
      if (send_all(fd, serialize(busy), by)) send_all(fd, busy.body, by);
      ::close(fd);
      continue;
    }
    shared_->open.fetch_add(1);
    try {
      std::thread([shared = shared_, fd] {
        shared->serve_connection(fd);
        shared->open.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      shared_->open.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace corvane
