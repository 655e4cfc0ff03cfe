/*
 * Turns raw request text into values a caller can use: decoded query pairs, numbers, a JSON
 * object, a body length, a path under the UI directory. Malformed input yields a fallback, nullopt
 * or an empty object instead of an error. parse_query decodes through percent_decode, and the
 * parameter readers look names up in the map it returns. Nothing is kept between calls.
 */
#include "app/request.h"

#include "core/numbers.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

namespace corvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Request bodies are small objects; nothing the interface sends nests deeper.
constexpr int kMaxBodyDepth = 64;

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
}};

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += (c == '+' && plus_is_space) ? ' ' : c;
  }
  // UTF-8 is checked only once all bytes are joined, since one character can span several escapes,
  // as in "%C3%A9".
  return decode_utf8_lossy(bytes);
}

Query parse_query(std::string_view query) {
  Query out;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped separator stays in its value: "a=1%262" gives
    // "1&2" for "a".
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // A skipped pair does not claim its name: in "a=&a=2" the value of "a" is "2". After that,
    // try_emplace keeps the first value stored.
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    out.try_emplace(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> query_text(const Query& query, std::string_view name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::int64_t int_param(const Query& query, std::string_view name, std::int64_t fallback) {
  const auto it = query.find(name);
  if (it == query.end()) return fallback;
  return parse_int_text(it->second).value_or(fallback);
}

double float_param(const Query& query, std::string_view name, double fallback) {
  const auto it = query.find(name);
  if (it == query.end()) return fallback;
  return parse_float_text(it->second).value_or(fallback);
}

Json read_json_body(std::string_view body) {
  // The depth is tested before parsing, so deeply nested input never reaches parse_json.
  if (body.empty() || !is_valid_utf8(body) || nesting_exceeds(body, kMaxBodyDepth)) return Json::object();
  try {
    Json value = parse_json(body);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + digit > kMax without overflowing. With n at 1844674407370955161, a digit of 5
    // just fits and a 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool content_length_too_big(std::string_view value) {
  value = trim(value);
  // For a value of digits only, parse_content_length can fail only by overflow.
  return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
         !parse_content_length(value);
}

std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& ui_dir, std::string_view path) {
  namespace fs = std::filesystem;
  // System calls end a path at a NUL, so the file opened could differ from the path checked here.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path == "/") path = "index.html";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes are gone by now, because joining an absolute path would replace the root. Both
  // sides are normalised so that ".." is resolved before comparing: under "ui", "/../ui2/x"
  // becomes "ui2/x" and fails at the first component.
  const fs::path root = ui_dir.lexically_normal();
  const fs::path candidate = (root / fs::path(std::string(path))).lexically_normal();
  // Whole components: "ui2/x" must not count as inside "ui".
  auto c = candidate.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;  // the trailing "" of "ui/"
    if (c == candidate.end() || *c != part) return std::nullopt;
    ++c;
  }
  // A path that ends at the root itself names no file, so it gives nullopt too.
  bool has_more = false;
  for (; c != candidate.end(); ++c) has_more |= !c->empty();
  if (!has_more) return std::nullopt;
  return candidate;
}

std::string_view content_type_for(std::string_view file_name) {
  // The extension is sought in the last component only, so a dot in a folder name does not count;
  // "app.min.js" gives ".js".
  const size_t slash = file_name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot);
    for (const auto& [e, type] : kContentTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool is_job_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  // The cast matters: std::isalnum is undefined for negative values, which a plain char may hold.
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace corvane
