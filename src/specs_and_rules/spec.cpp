#include "specs_and_rules/spec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace corvane {
namespace {

std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included),
// or npos.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return i;
    if (i + len > s.size()) return i;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// The deepest nesting of lists and objects, stopping early once it passes
// `limit`; brackets inside strings do not count. Runs before the parser so a
// hostile document never becomes a deep value.
bool nesting_exceeds(std::string_view s, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string too_large_message() {
  return "the file is larger than " + std::to_string(MAX_SPEC_BYTES / (1024 * 1024)) +
         " MiB, far more than any spec document needs";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool is_usable_spec(const Json& doc) {
  if (!doc.is_object()) return false;
  if (auto it = doc.find("checks"); it != doc.end() && !it->is_array()) return false;
  if (auto it = doc.find("name"); it != doc.end() && !it->is_string()) return false;
  return true;
}

Json parse_spec_text(std::string_view bytes) {
  if (bytes.size() > MAX_SPEC_BYTES) throw SpecReadError(too_large_message());
  if (bytes.empty()) throw SpecReadError("the file is empty");
  if (const size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[bad]));
    throw SpecReadError("not UTF-8 text: invalid byte " + std::string(hex) + " at offset " + std::to_string(bad));
  }
  if (nesting_exceeds(bytes, MAX_SPEC_DEPTH))
    throw SpecReadError("lists and objects are nested more than " + std::to_string(MAX_SPEC_DEPTH) + " levels deep");
  Json doc;
  try {
    doc = parse_json(bytes);
  } catch (const std::exception& e) {
    throw SpecReadError(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object())
    throw SpecReadError("not a spec document: the top level is " + kind_of(doc) + ", not an object");
  if (auto it = doc.find("checks"); it != doc.end() && !it->is_array())
    throw SpecReadError("not a spec document: \"checks\" is " + kind_of(*it) + ", not a list");
  if (auto it = doc.find("name"); it != doc.end() && !it->is_string())
    throw SpecReadError("not a spec document: \"name\" is " + kind_of(*it) + ", not text");
  return doc;
}

Json read_spec_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw SpecReadError(std::string("cannot open the file: ") + std::strerror(errno));
  // Read at most one byte past the limit: enough to refuse a huge file (or an
  // endless device) without holding it in memory.
  std::string bytes;
  char buf[65536];
  while (true) {
    const size_t n = std::fread(buf, 1, sizeof buf, file.get());
    bytes.append(buf, n);
    if (bytes.size() > MAX_SPEC_BYTES) throw SpecReadError(too_large_message());
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) throw SpecReadError(std::string("cannot read the file: ") + std::strerror(errno));
  return parse_spec_text(bytes);
}

}  // namespace corvane
