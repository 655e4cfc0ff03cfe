// The local-only request policy of the HTTP facility (app/http_server.h) as
// pure functions over the bytes and the parsed head of one request, so that
// every rule of the policy table in http_server.h can be held against a
// case without a socket: how the head's bytes end or are refused while they
// arrive (scan_head), and what the parsed head is answered before its body
// is read (check_request_head). The parse between them is the server's own
// (parse_request_head in http_server.h).
//
// Failure: none; a refusal is a result, never an exception.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What the bytes received so far say of the head.
struct HeadScan {
  std::size_t size = 0;  // the head with its blank line; 0 while it has not ended, or when refused
  int refusal = 0;       // 400 (a line ended by a bare LF) or 431 (over the limit); 0 when none
};

// `received` holds every byte of the connection so far; its first `checked`
// bytes were scanned by an earlier call, which found neither the head's end
// nor a refusal, so a head arriving in pieces costs linear time. A head ends
// at its first CR LF CR LF; it is refused for a line in it ended by a bare
// LF, which would never end the head as the parser wants it, or for passing
// `max_head` bytes, with or without its end.
HeadScan scan_head(std::string_view received, std::size_t checked, std::size_t max_head);

// The facts of a parsed head that the policy reads, with every repeated
// header's values in the order sent.
struct RequestHead {
  std::string method;  // as sent, any token ("GET", "HEAD", "BREW")
  std::string target;  // the raw request target
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::vector<std::string> fetch_sites;  // Sec-Fetch-Site
  std::string content_type;              // the first Content-Type's value, empty when none
  std::uint64_t content_length = 0;      // 0 when none or not a whole number
  bool length_too_big = false;           // a Content-Length of more digits than 64 bits hold
  bool chunked = false;                  // Transfer-Encoding ends in chunked
};

// Either the refusal that answers the request now, with error_page(refusal)
// of http_server.h, or the body to read before the handler runs: exactly
// `body_length` bytes, or chunks up to the body limit when `chunked`.
struct HeadVerdict {
  int refusal = 0;  // 0 when the request goes on
  std::uint64_t body_length = 0;
  bool chunked = false;
};

// The rules of the policy table after the parse, in the table's order, for
// a server on `port` that takes bodies of at most `max_body` bytes.
HeadVerdict check_request_head(const RequestHead& head, std::uint16_t port, std::uint64_t max_body);

}  // namespace corvane
