#include "app/desktop.h"

#include "app/request.h"
#include "core/errors.h"
#include "core/text.h"
#include "sources/https_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// The Base64 alphabet's value of a byte, -1 outside it.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient Base64: bytes outside the alphabet are skipped, and "=" ends the
// input once it completes a group (two data characters and "==", or three
// and "="); a "=" that cannot complete one is skipped like any other junk.
// Input ending inside a group is an error, since no encoder writes that.
std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad_pos = 0;  // data characters of the current group seen so far
  int pads = 0;      // "=" seen since the last data character
  unsigned left = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) continue;
    pads = 0;
    const auto bits = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0: left = bits; break;
      case 1:
        out += static_cast<char>(((left << 2) | (bits >> 4)) & 0xFF);
        left = bits & 0x0F;
        break;
      case 2:
        out += static_cast<char>(((left << 4) | (bits >> 2)) & 0xFF);
        left = bits & 0x03;
        break;
      case 3:
        out += static_cast<char>(((left << 6) | bits) & 0xFF);
        left = 0;
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  if (quad_pos == 1)
    throw ValueError(
        "Invalid base64-encoded string: the number of data characters cannot be 1 more than a "
        "multiple of 4");
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

// The first path of a dialog's answer, nothing when it is empty. The path is
// the file system's bytes; only the answer to the page is made UTF-8.
std::optional<std::string> first_path(const std::vector<std::string>& answer) {
  if (answer.empty() || answer.front().empty()) return std::nullopt;
  return answer.front();
}

// The suggested name: text as given, nothing when absent.
std::string suggestion(const Json& suggested_name) {
  if (suggested_name.is_null()) return "";
  if (!suggested_name.is_string()) throw ValueError("suggested_name must be text");
  return suggested_name.get<std::string>();
}

const Json& member(const Json& object, const char* name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

}  // namespace

const std::vector<FileFilter>& open_filters() {
  static const std::vector<FileFilter> filters = {
      {"Video files", {"*.mov", "*.mp4", "*.mxf", "*.m4v", "*.avi", "*.mkv"}},
      // Sound-only masters are delivered too: mixes, stems, broadcast WAV.
      {"Audio masters", {"*.wav", "*.bwf", "*.flac", "*.aif", "*.aiff"}},
      {"All files", {"*.*"}},
  };
  return filters;
}

WindowSettings window_settings(const std::string& host, std::uint16_t port) {
  return WindowSettings{"Corvane", "http://" + host + ":" + std::to_string(port) + "/", 1000, 800, 760, 600, {}, {}};
}

bool is_allowed_link(std::string_view url, std::string_view allowed_host) {
  if (url.find('\\') != std::string_view::npos) return false;
  std::optional<UrlParts> parsed;
  try {
    parsed = parse_url(url);
  } catch (const FetchError&) {
    return false;  // without the parser nothing can be shown safe
  }
  if (!parsed || to_lower_ascii(parsed->scheme) != "https") return false;
  const std::string host = to_lower_ascii(parsed->host);
  const std::string allowed = to_lower_ascii(allowed_host);
  if (host.empty() || allowed.empty()) return false;
  return host == allowed ||
         (host.size() > allowed.size() && host.ends_with(allowed) && host[host.size() - allowed.size() - 1] == '.');
}

std::string decode_data_url(std::string_view data_url) {
  const size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) throw ValueError("a data URL needs a comma before its payload");
  const std::string_view header = data_url.substr(0, comma);
  const std::string_view payload = data_url.substr(comma + 1);
  if (header.find("base64") != std::string_view::npos) return base64_decode(payload);
  return percent_decode(payload, /*plus_is_space=*/false);
}

void write_file_bytes(const fs::path& path, std::string_view bytes) {
  auto fail = [&](int error) {
    throw std::system_error(error, std::generic_category(), "cannot write '" + path.string() + "'");
  };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail(errno);
  const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
  const int write_error = written == bytes.size() ? 0 : errno;
  // A full disk often shows only when the buffer is flushed at close.
  const int close_error = std::fclose(file) == 0 ? 0 : errno;
  if (write_error || close_error) fail(write_error ? write_error : close_error);
}

Api::Api(OpenUrl open_url, std::string allowed_host)
    : open_url_(std::move(open_url)), allowed_host_(std::move(allowed_host)) {}

Json Api::pick_file() const {
  if (!window_) return nullptr;
  const auto path = first_path(window_->open_dialog(open_filters()));
  return path ? Json(decode_utf8_lossy(*path)) : Json(nullptr);
}

Json Api::pick_folder() const {
  if (!window_) return nullptr;
  const auto path = first_path(window_->folder_dialog());
  return path ? Json(decode_utf8_lossy(*path)) : Json(nullptr);
}

Json Api::open_external(const Json& url) const {
  if (!url.is_string()) return false;
  const std::string& text = url.get_ref<const std::string&>();
  if (!is_allowed_link(text, allowed_host_)) return false;
  open_url_(text);
  return true;
}

Json Api::save_text(const Json& content, const Json& suggested_name) const {
  if (!window_) return nullptr;
  if (!content.is_string()) throw ValueError("content must be text");
  const auto path = first_path(window_->save_dialog(suggestion(suggested_name)));
  if (!path) return nullptr;
  write_file_bytes(*path, content.get_ref<const std::string&>());
  return decode_utf8_lossy(*path);
}

Json Api::save_file(const Json& data_url, const Json& suggested_name) const {
  if (!window_) return nullptr;
  if (!data_url.is_string()) throw ValueError("data_url must be text");
  const std::string& text = data_url.get_ref<const std::string&>();
  if (text.find(',') == std::string::npos) return nullptr;
  const auto path = first_path(window_->save_dialog(suggestion(suggested_name)));
  if (!path) return nullptr;
  // Decoded before the file is opened: a payload that fails leaves no file.
  const std::string bytes = decode_data_url(text);
  write_file_bytes(*path, bytes);
  return decode_utf8_lossy(*path);
}

Json Api::save_pdf(const Json& url, const Json& suggested_name) const {
  if (!url.is_string()) throw ValueError("url must be text");
  const std::string& path_on_server = url.get_ref<const std::string&>();
  // Only the program's own pages: "//host/x" would be another server, and a
  // path with a scheme or a control character is no path of ours.
  const bool own = path_on_server.starts_with('/') && !path_on_server.starts_with("//") &&
                   path_on_server.find('\\') == std::string::npos &&
                   std::none_of(path_on_server.begin(), path_on_server.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!own) throw ValueError("only a page of this program can be saved as PDF");
  if (!window_) return nullptr;
  const auto path = first_path(window_->save_dialog(suggestion(suggested_name)));
  if (!path) return nullptr;
  window_->print_pdf(path_on_server, *path);
  return decode_utf8_lossy(*path);
}

Json Api::notify(const Json& title, const Json& body) const {
  if (!title.is_string() || !body.is_string()) throw ValueError("a notification needs a title and a body as text");
  if (!window_) return false;
  return window_->notify(title.get<std::string>(), body.get<std::string>());
}

Json Api::call(const Json& message) const {
  const Json& op = member(message, "op");
  const Json& args = member(message, "args");
  if (op == "pick_file") return pick_file();
  if (op == "pick_folder") return pick_folder();
  if (op == "open_external") return open_external(member(args, "url"));
  if (op == "save_text") return save_text(member(args, "content"), member(args, "suggested_name"));
  if (op == "save_file") return save_file(member(args, "data_url"), member(args, "suggested_name"));
  if (op == "save_pdf") return save_pdf(member(args, "url"), member(args, "suggested_name"));
  if (op == "notify") return notify(member(args, "title"), member(args, "body"));
  throw ValueError("unknown bridge operation " + (op.is_string() ? "'" + op.get<std::string>() + "'" : dump_json(op)));
}

std::string Api::call_json(std::string_view message) const {
  // The page is ours, but a message is still untrusted bytes: the program's
  // hardened parser, and no number that would arrive as a different one.
  Json parsed;
  try {
    parsed = parse_json(message);
  } catch (const std::exception&) {
    throw ValueError("the bridge message is not JSON");
  }
  if (first_inexact_integer(message)) throw ValueError("the bridge message is not JSON");
  return dump_json(call(parsed));
}

}  // namespace corvane
