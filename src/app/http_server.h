// The HTTP/1.0 facility under the local server: listening, one thread per
// connection, bounded reads and writes, the local-only request policy and
// the standard error pages. What a request means is the handler's business.
//
// Transport. The server binds one address (127.0.0.1 in the application)
// with address reuse, so a restart right after a stop binds the same port
// again. Each accepted connection carries one request and is closed after
// the response. Every read and write waits with poll() against a deadline:
// the head and the body must arrive within `receive_deadline` of the accept,
// or the connection is closed without an answer, so a client that sends half
// a request holds only its own thread.
//
// Limits on connections. At most `max_receiving` connections may be still
// sending their request (head or body); when a new connection arrives over
// that cap, the oldest slow one is closed without an answer: slow is a
// connection that has sent part of its request and waits, or nothing for a
// second (a whole head waiting unread in its socket is not slow). A client that
// opens connections and sends half a request on each therefore cannot hold
// the server: the room up to `max_connections` stays for requests that have
// arrived whole and are being answered. Beyond `max_connections` open
// connections a new one takes the place of such a slow one, or, when there
// is none, is answered 503 at once.
//
// Policy, checked before the handler runs, in this order (the server drives
// FFmpeg on local paths and deletes history, so a page of another site, or a
// site that rebinds its DNS name to this address, must not reach it):
//   a head line ended by a bare LF
//   instead of CR LF                        400
//   head over `max_head` bytes              431
//   malformed request                       400
//   a Host not 127.0.0.1:PORT, localhost:PORT
//   or [::1]:PORT, or none at all           421
//   a method other than GET and POST        501
//   an Origin other than this server's own  403
//   a path under /api/ asked with a
//   Sec-Fetch-Site other than same-origin
//   or none (cross-site, and same-site,
//   which includes other ports of localhost) 403
//   a POST body not declared
//   application/json                        415
//   a body over `max_body` bytes, or a
//   Content-Length too big for 64 bits      413 (refused without reading it;
//                                           a chunked body, which announces no
//                                           length, once its chunks pass the limit)
// Every Host, Origin and Sec-Fetch-Site header counts when a request repeats
// one. A Content-Length that is not a whole non-negative number means no
// body; a request without Origin or Sec-Fetch-Site (not from a browser, or
// the user's own navigation) passes those checks. The first two rows are
// checked on the bytes as they arrive (scan_head of app/http_policy.h), so
// whichever a read shows first is answered, before the parse (the third
// row, parse_request_head below) sees the head; the rest are
// check_request_head's: pure functions over the bytes and the parsed head,
// so that each row can be tested without a socket.
//
// Responses carry Date, Server "Corvane/{version}", Content-Type,
// Content-Length, X-Content-Type-Options: nosniff and
// Cross-Origin-Resource-Policy: same-origin, plus the handler's own headers;
// never CORS headers. No request log is written.
//
// Client gone. While the handler runs, its connection is watched and
// HttpRequest::client_gone is requested within moments of the client closing
// its side (end-of-file, hang-up or reset). One watcher thread serves all
// connections in their handlers at once, polling them with a wake pipe: it
// starts with the first and ends when none is left, and costs nothing while
// it waits. Bytes a client sends after its request do not count as a
// hang-up; a client that shuts down only its sending side after the request
// does count, as the two cannot be told apart.
//
// Failure. A handler that throws is answered 500 with the JSON body
// {"error": "{kind}: {message}", "code": "internal"}, the kind named by the
// error vocabulary of core/errors.h, and the server goes on serving. The
// constructor throws std::system_error when the address cannot be bound.
//
// Thread-safety: serve_forever runs on one thread; shutdown may be called
// from any other. Connection threads are detached and never keep the
// process alive; they share the handler, which must be safe to call from
// many threads at once, and keep it alive until they end.
#pragma once

#include "app/http_policy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string target;  // the raw request target, not percent-decoded
  std::string path;    // the target up to its first "?"
  std::string query;   // the rest after that "?", empty when none
  std::string body;    // exactly Content-Length bytes, or empty
  // Requested once the client has closed its side of the connection while
  // the handler runs (hung up, reset, or sent end-of-file), so that long
  // work can stop for a client that no longer waits for its answer. A
  // default-constructed token, as tests build requests, is never requested.
  std::stop_token client_gone;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpLimits {
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 1024 * 1024;
  std::chrono::milliseconds receive_deadline{10'000};
  std::chrono::milliseconds send_deadline{30'000};
  int max_connections = 128;
  int max_receiving = 32;  // of those, still sending their request; keep it below max_connections
};

// The short HTML page of an error status ("404 Not Found").
HttpResponse error_page(int status);

// A whole head, up to and with its blank line, parsed as the server parses
// it for the policy: every Content-Length that is not a whole non-negative
// number dropped first. nullopt when the head is malformed (answered 400).
std::optional<RequestHead> parse_request_head(std::string_view head);

class HttpServer {
 public:
  HttpServer(const std::string& host, std::uint16_t port, HttpHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address; the port is the real one when 0 was asked for.
  std::pair<std::string, std::uint16_t> address() const;

  // Accepts connections until shutdown() is called.
  void serve_forever();

  // Ends serve_forever; requests in progress are not waited for.
  void shutdown();

  // After shutdown: closes the connections whose request has not fully
  // arrived and waits until every connection thread has ended; false when
  // `limit` passed first.
  bool wait_connections(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;
};

}  // namespace corvane
