#include "app/http_server.h"

#include "core/errors.h"

#include "app/request.h"
#include "app/version.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace corvane {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

#ifndef POLLRDHUP
// Where the flag is missing (it is Linux's), end-of-file before any
// pipelined byte still shows as readable with nothing to peek.
#define POLLRDHUP 0
#endif

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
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
  head.set(http::field::server, std::string("Corvane/") + kAppVersion);
  head.set(http::field::date, format_utc_now("%a, %d %b %Y %H:%M:%S GMT"));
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

struct CleanHead {
  std::string text;
  bool length_too_big = false;  // a Content-Length of more digits than 64 bits hold
};

// Drops every Content-Length line whose value is not a whole non-negative
// number: such a request has no body (the parser would refuse it whole).
// A number too big to hold is noted instead: that body is too big.
CleanHead without_bad_content_length(std::string_view head) {
  CleanHead out;
  out.text.reserve(head.size());
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    end = end == std::string_view::npos ? head.size() : end + 2;
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    bool drop = false;
    if (pos > 0 && colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length")) {
      const std::string_view value = line.substr(colon + 1);
      out.length_too_big |= content_length_too_big(value);
      drop = !parse_content_length(value);
    }
    if (!drop) out.text += line;
    pos = end;
  }
  return out;
}

using RequestParser = http::request_parser<http::string_body>;

// Parses a whole head into `parser`, which is then ready for the body;
// nullopt when the head is malformed.
std::optional<RequestHead> parse_head(std::string_view text, RequestParser& parser) {
  const CleanHead clean = without_bad_content_length(text);
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // the head's size is checked as it arrives
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked by the policy, with its own answer
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(clean.text), ec);
  if (ec && ec != http::error::need_more) return std::nullopt;
  if (!parser.is_header_done()) return std::nullopt;
  const auto& req = parser.get();
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  const auto values = [&req](auto name, std::vector<std::string>& into) {
    for (auto [field, end] = req.equal_range(name); field != end; ++field) into.emplace_back(sv(field->value()));
  };
  values(http::field::host, head.hosts);
  values(http::field::origin, head.origins);
  values("Sec-Fetch-Site", head.fetch_sites);
  if (const auto type = req.find(http::field::content_type); type != req.end())
    head.content_type = std::string(sv(type->value()));
  head.content_length = parser.content_length().value_or(0);
  head.length_too_big = clean.length_too_big;
  head.chunked = parser.chunked();
  return head;
}

// Whether a client has closed its side of `fd`: hung up, reset, or sent
// end-of-file. Bytes it sent after its request are no hang-up.
enum class Peer { Present, Gone, Unknown };
Peer peer_state(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return Peer::Present;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return Peer::Gone;
  if (p.revents & POLLNVAL) return Peer::Unknown;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Peer::Gone;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Peer::Gone;
  return Peer::Present;
}

// Watches the connections whose handler runs and requests a connection's
// client_gone token when its client closes its side. One thread polls all
// of them with a wake pipe; it starts with the first connection watched and
// ends when none is left, so an idle server keeps no thread for it. A
// connection is watched for end-of-file, hang-up and errors only once it
// has shown pending bytes, so that pipelined bytes cannot make it spin.
class HangupWatcher : public std::enable_shared_from_this<HangupWatcher> {
 public:
  HangupWatcher() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("cannot create a pipe");
    wake_read_ = wake[0], wake_write_ = wake[1];
  }
  ~HangupWatcher() {
    ::close(wake_read_);
    ::close(wake_write_);
  }
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // The caller must unwatch `fd` before closing it.
  std::stop_token watch(int fd) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[fd];
    entry = Entry{};
    const std::stop_token token = entry.source.get_token();
    if (!running_) {
      try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        // Without a thread the token is never requested: the handler runs to
        // its end, as it would for a client that stays.
      }
    } else {
      wake();
    }
    return token;
  }

  void unwatch(int fd) {
    std::lock_guard lock(mutex_);
    entries_.erase(fd);
    wake();
  }

 private:
  struct Entry {
    std::stop_source source;
    bool has_pending_bytes = false;
  };

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
  }

  void run() {
    std::vector<pollfd> fds;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
          running_ = false;
          return;
        }
        fds.assign(1, pollfd{wake_read_, POLLIN, 0});
        for (const auto& [fd, entry] : entries_)
          if (!entry.source.stop_requested())
            fds.push_back({fd, static_cast<short>(POLLRDHUP | (entry.has_pending_bytes ? 0 : POLLIN)), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
      }
      std::lock_guard lock(mutex_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Asked again under the lock: the descriptor polled may have been
        // closed and reused since, but one still listed is its entry's.
        const auto it = entries_.find(fds[i].fd);
        if (it == entries_.end()) continue;
        switch (peer_state(fds[i].fd)) {
          case Peer::Gone: it->second.source.request_stop(); break;
          case Peer::Present: it->second.has_pending_bytes |= (fds[i].revents & POLLIN) != 0; break;
          case Peer::Unknown: break;
        }
      }
    }
  }

  int wake_read_ = -1, wake_write_ = -1;
  std::mutex mutex_;
  std::unordered_map<int, Entry> entries_;  // guarded by mutex_: the fds whose handler runs
  bool running_ = false;                    // guarded by mutex_: the polling thread is up
};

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
  std::shared_ptr<HangupWatcher> watcher = std::make_shared<HangupWatcher>();

  // The connections whose request has not fully arrived, by accept order.
  // A descriptor is listed only while its thread keeps it open, so the
  // acceptor may shut one down under the lock to make room.
  std::mutex receiving_mutex;
  struct Receiving {
    int fd;
    Clock::time_point accepted;
    bool waiting = false;  // its thread holds part of the request and waits for the rest
  };
  std::map<std::uint64_t, Receiving> receiving;  // guarded by receiving_mutex
  std::uint64_t next_ticket = 0;                 // guarded by receiving_mutex

  // Lists `fd` as receiving, first closing a slow receiving connection when
  // the cap is reached.
  std::uint64_t start_receiving(int fd);
  // Closes the oldest slow receiving connection; false when none is slow.
  bool make_room();
  bool make_room_locked();
  // Unlists a connection; false when it was closed to make room meanwhile.
  bool stop_receiving(std::uint64_t ticket);
  // Notes that a connection's thread has part of its request and waits.
  void note_waiting(std::uint64_t ticket);

  HttpResponse respond(const HttpRequest& request) const;
  class Connection;
  void serve_connection(int fd, std::uint64_t ticket);
};

bool HttpServer::Shared::make_room_locked() {
  // The victim is the oldest connection that is truly slow. In a burst of
  // ordinary clients many threads have not yet been scheduled to read the
  // whole head that waits in their socket, and some clients have connected
  // but not yet written: those are spared. A client that has sent part of a
  // head, or nothing for a while, is cut off.
  constexpr auto kSilentGrace = std::chrono::seconds(1);
  const auto now = Clock::now();
  std::string pending(limits.max_head, '\0');
  for (auto it = receiving.begin(); it != receiving.end(); ++it) {
    const ssize_t n = ::recv(it->second.fd, pending.data(), pending.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && std::string_view(pending.data(), static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos)
      continue;
    const bool silent = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !it->second.waiting;
    if (silent && now - it->second.accepted < kSilentGrace) continue;
    // Its thread sees end-of-file at once and closes it without an answer.
    ::shutdown(it->second.fd, SHUT_RDWR);
    receiving.erase(it);
    return true;
  }
  return false;
}

bool HttpServer::Shared::make_room() {
  std::lock_guard lock(receiving_mutex);
  return make_room_locked();
}

std::uint64_t HttpServer::Shared::start_receiving(int fd) {
  std::lock_guard lock(receiving_mutex);
  if (receiving.size() >= static_cast<size_t>(std::max(limits.max_receiving, 1))) make_room_locked();
  const std::uint64_t ticket = next_ticket++;
  receiving.emplace(ticket, Receiving{fd, Clock::now()});
  return ticket;
}

void HttpServer::Shared::note_waiting(std::uint64_t ticket) {
  std::lock_guard lock(receiving_mutex);
  if (const auto it = receiving.find(ticket); it != receiving.end()) it->second.waiting = true;
}

bool HttpServer::Shared::stop_receiving(std::uint64_t ticket) {
  std::lock_guard lock(receiving_mutex);
  return receiving.erase(ticket) > 0;
}

HttpResponse HttpServer::Shared::respond(const HttpRequest& request) const {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    HttpResponse r;
    r.status = 500;
    r.content_type = "application/json; charset=utf-8";
    // The handler should have answered it: whatever its kind, it is the
    // program's own failure here.
    r.body = dump_json(Json{{"error", std::string(error_kind_info(error_kind_of(e)).name) + ": " + e.what()},
                            {"code", code::kInternal}});
    return r;
  }
}

// One accepted connection on its thread: its request read by the receive
// deadline, its listing among the receiving connections and its place among
// the open ones, and the two ways it ends.
class HttpServer::Shared::Connection {
 public:
  Connection(Shared& server, int fd, std::uint64_t ticket)
      : server_(server), fd_(fd), ticket_(ticket), deadline_(Clock::now() + server.limits.receive_deadline) {}
  ~Connection() { give_back(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The head up to its blank line into `received`, with whatever came after
  // it; its size, or nullopt when the connection has ended: answered when the
  // head is refused as it arrives, dropped when the client went or the
  // deadline passed.
  std::optional<size_t> receive_head(std::string& received) {
    char chunk[16384];
    while (true) {
      const ssize_t n = receive(chunk, sizeof chunk, received.empty() ? Holding::Nothing : Holding::Part);
      if (n <= 0) {
        drop();
        return std::nullopt;
      }
      const size_t checked = received.size();
      received.append(chunk, static_cast<size_t>(n));
      const HeadScan scan = scan_head(received, checked, server_.limits.max_head);
      if (scan.refusal) {
        answer(error_page(scan.refusal));
        return std::nullopt;
      }
      if (scan.size > 0) return scan.size;
    }
  }

  // The body, exactly as the head in `parser` announced it, from `rest` (the
  // bytes after the head) and then the socket; false when the connection has
  // ended: answered when a chunked body passes the limit or is malformed,
  // dropped when the client went or the deadline passed.
  bool receive_body(RequestParser& parser, std::string& rest) {
    parser.body_limit(server_.limits.max_body);
    parser.eager(true);
    boost::beast::error_code ec;
    char chunk[16384];
    while (!parser.is_done()) {
      if (!rest.empty()) {
        const size_t used = parser.put(boost::asio::buffer(rest), ec);
        rest.erase(0, used);
        if (ec == http::error::body_limit) {
          answer(error_page(413));
          return false;
        }
        if (ec && ec != http::error::need_more) {
          answer(error_page(400));
          return false;
        }
        ec = {};
        if (parser.is_done()) break;
        if (used > 0) continue;
      }
      const ssize_t n = receive(chunk, sizeof chunk, Holding::Part);
      if (n <= 0) {
        drop();
        return false;
      }
      rest.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // Takes the connection off the receiving ones; false when the acceptor
  // has closed it meanwhile to make room.
  bool unlist() {
    const bool kept = !listed_ || server_.stop_receiving(ticket_);
    listed_ = false;
    return kept;
  }

  // Ends the connection without an answer.
  void drop() {
    unlist();
    give_back();
    ::close(fd_);
  }

  // Ends the connection with `response`.
  void answer(const HttpResponse& response) {
    unlist();
    const auto send_by = Clock::now() + server_.limits.send_deadline;
    if (send_all(fd_, serialize(response), send_by)) send_all(fd_, response.body, send_by);
    give_back();
    close_gracefully(fd_);
  }

 private:
  enum class Holding { Nothing, Part };

  // A connection whose thread holds part of its request and waits for the
  // rest counts as slow from then on.
  ssize_t receive(char* buf, size_t size, Holding holding) {
    if (holding == Holding::Part && !noted_waiting_) server_.note_waiting(ticket_);
    noted_waiting_ |= holding == Holding::Part;
    return recv_some(fd_, buf, size, deadline_);
  }

  // The place is given back before the client can see the connection end,
  // so a client that has read its answer to the end finds the place free;
  // on any other way out, at the latest when the connection's thread ends.
  void give_back() {
    if (std::exchange(held_, false)) server_.open.fetch_sub(1);
  }

  Shared& server_;
  const int fd_;
  const std::uint64_t ticket_;
  const Clock::time_point deadline_;
  bool listed_ = true;  // in server_.receiving
  bool held_ = true;    // counted in server_.open
  bool noted_waiting_ = false;
};

void HttpServer::Shared::serve_connection(int fd, std::uint64_t ticket) {
  Connection connection(*this, fd, ticket);
  std::string received;
  const std::optional<size_t> head_size = connection.receive_head(received);
  if (!head_size) return;
  RequestParser parser;
  const std::optional<RequestHead> head = parse_head(std::string_view(received).substr(0, *head_size), parser);
  if (!head) return connection.answer(error_page(400));
  const HeadVerdict verdict = check_request_head(*head, port, limits.max_body);
  if (verdict.refusal) return connection.answer(error_page(verdict.refusal));
  received.erase(0, *head_size);
  if (!connection.receive_body(parser, received)) return;
  // Closed to make room for a newer connection while its last bytes came.
  if (!connection.unlist()) return connection.drop();

  HttpRequest request;
  request.method = head->method;
  request.target = head->target;
  const size_t q = head->target.find('?');
  request.path = head->target.substr(0, q);
  request.query = q == std::string::npos ? std::string() : head->target.substr(q + 1);
  request.body = std::move(parser.get().body());
  request.client_gone = watcher->watch(fd);
  HttpResponse response = respond(request);
  watcher->unwatch(fd);
  connection.answer(response);
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestParser parser;
  return parse_head(head, parser);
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
    throw std::system_error(err, std::generic_category(), "cannot listen on " + host + ":" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  shared_->port = ntohs(addr.sin_port);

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

bool HttpServer::wait_connections(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(shared_->receiving_mutex);
    for (const auto& [ticket, connection] : shared_->receiving) ::shutdown(connection.fd, SHUT_RDWR);
  }
  const auto deadline = Clock::now() + limit;
  while (shared_->open.load() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
    // A slow client gives way to a new one even when every place is taken:
    // the count falls back as soon as its thread has closed it.
    if (shared_->open.load() >= shared_->limits.max_connections && !shared_->make_room()) {
      const HttpResponse busy = error_page(503);
      const auto by = Clock::now() + std::chrono::milliseconds(100);
      if (send_all(fd, serialize(busy), by)) send_all(fd, busy.body, by);
      ::close(fd);
      continue;
    }
    shared_->open.fetch_add(1);
    const std::uint64_t ticket = shared_->start_receiving(fd);
    try {
      std::thread([shared = shared_, fd, ticket] { shared->serve_connection(fd, ticket); }).detach();
    } catch (const std::system_error&) {
      shared_->stop_receiving(ticket);
      shared_->open.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace corvane
