#include "app/http_policy.h"

#include "core/text.h"

#include <array>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames{"127.0.0.1", "localhost", "[::1]"};

bool iequals(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

// Whether `value` names this server: one of its loopback names with its
// port, after `scheme` ("" for a Host, "http://" for an Origin).
bool names_this_server(std::string_view value, std::string_view scheme, std::string_view port) {
  value = trim(value);
  for (const std::string_view name : kLoopbackNames)
    if (iequals(value, std::string(scheme) + std::string(name) + ":" + std::string(port))) return true;
  return false;
}

// Whether a line in text[from, to) ends in a bare LF rather than CR LF.
bool has_bare_lf(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = text.find('\n', from); i < to; i = text.find('\n', i + 1))
    if (i == 0 || text[i - 1] != '\r') return true;
  return false;
}

HeadVerdict refuse(int status) { return HeadVerdict{status, 0, false}; }

}  // namespace

HeadScan scan_head(std::string_view received, std::size_t checked, std::size_t max_head) {
  // The blank line may have begun in the bytes checked before.
  const std::size_t end = received.find("\r\n\r\n", checked < 3 ? 0 : checked - 3);
  const std::size_t size = end == std::string_view::npos ? received.size() : end + 4;
  if (has_bare_lf(received, checked, size)) return HeadScan{0, 400};
  if (size > max_head) return HeadScan{0, 431};
  return HeadScan{end == std::string_view::npos ? 0 : size, 0};
}

HeadVerdict check_request_head(const RequestHead& head, std::uint16_t port, std::uint64_t max_body) {
  const std::string own_port = std::to_string(port);

  // Every Host and every Origin must be this server's own: a second header
  // must not carry a foreign value past the check of the first.
  if (head.hosts.empty()) return refuse(421);
  for (const std::string& host : head.hosts)
    if (!names_this_server(host, "", own_port)) return refuse(421);

  if (head.method != "GET" && head.method != "POST") return refuse(501);

  for (const std::string& origin : head.origins)
    if (!names_this_server(origin, "http://", own_port)) return refuse(403);

  // A browser names the page a request comes from in Sec-Fetch-Site even
  // where it sends no Origin (a GET from an <img> or a link). Another port
  // of localhost is "same-site" but another origin: only the server's own
  // pages and the user's own navigation reach the API.
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (path.starts_with("/api/")) {
    for (const std::string& field : head.fetch_sites) {
      const std::string_view site = trim(field);
      if (!iequals(site, "same-origin") && !iequals(site, "none")) return refuse(403);
    }
  }

  if (head.method == "POST" && (head.content_length > 0 || head.chunked || head.length_too_big)) {
    const std::string_view type = head.content_type;
    if (!iequals(trim(type.substr(0, type.find(';'))), "application/json")) return refuse(415);
  }
  if (head.length_too_big || head.content_length > max_body) return refuse(413);

  return HeadVerdict{0, head.chunked ? 0 : head.content_length, head.chunked};
}

}  // namespace corvane
