#include "core/json.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <deque>
#include <unordered_set>
#include <vector>

namespace corvane {
namespace {

void append_hex4(std::string& out, unsigned unit) {
  static const char* kDigits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for_each_code_point(text, [&](char32_t cp) {
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
    }
    if (cp < 0x20) {
      append_hex4(out, cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_hex4(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  });
  out += '"';
}

void write_value(std::string& out, const Json& value, JsonStyle style, int depth);

void newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

template <typename Items, typename WriteItem>
void write_container(std::string& out, const Items& items, char open, char close,
                     JsonStyle style, int depth, WriteItem write_item) {
  out += open;
  if (items.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!first) out += style == JsonStyle::Compact ? ", " : ",";
    first = false;
    if (style == JsonStyle::Indented) newline_indent(out, depth + 1);
    write_item(it);
  }
  if (style == JsonStyle::Indented) newline_indent(out, depth);
  out += close;
}

void write_value(std::string& out, const Json& value, JsonStyle style, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_float(value.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array:
      write_container(out, value, '[', ']', style, depth,
                      [&](auto it) { write_value(out, *it, style, depth + 1); });
      return;
    case Json::value_t::object:
      write_container(out, value, '{', '}', style, depth, [&](auto it) {
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), style, depth + 1);
      });
      return;
  }
}

// Builds the document from the parser's events as the library's own builder
// does, with one difference: the library finds an object's key again by a
// linear search of the members before every insertion (ordered_json keeps
// them in a vector), so an object of n keys costs n^2 / 2 string
// comparisons, seconds for a 1 MB body. Here an object's members gather in a
// plain vector, a repeated key is found through a hash index (built once the
// object passes a handful of members), and the members move into the object
// when it closes. A repeated key keeps the place of its first occurrence and
// takes the value of its last, as with the library's builder.
class LinearJsonBuilder {
 public:
  explicit LinearJsonBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool end_object() {
    Frame& frame = frames_.back();
    auto& object = frame.value->get_ref<Json::object_t&>();
    object.reserve(frame.members.size());
    for (auto& [name, value] : frame.members) object.Container::emplace_back(std::move(name), std::move(value));
    return close();
  }

  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    if (const auto found = find(frame, name)) {
      frame.slot = *found;
      return true;
    }
    frame.slot = frame.members.size();
    frame.members.emplace_back(std::move(name), nullptr);
    if (!frame.index.empty()) frame.index.insert(frame.slot);
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  using Members = std::vector<std::pair<std::string, Json>>;

  // The index holds member positions and hashes the keys they name, so no
  // key is copied; a key text finds its position without one either.
  struct KeyHash {
    using is_transparent = void;
    const Members* members;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    std::size_t operator()(std::size_t i) const { return (*this)((*members)[i].first); }
  };
  struct KeyEqual {
    using is_transparent = void;
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const { return a == b; }  // keys in the index are distinct
    bool operator()(std::string_view name, std::size_t i) const { return name == (*members)[i].first; }
    bool operator()(std::size_t i, std::string_view name) const { return name == (*members)[i].first; }
  };

  struct Frame {
    Json* value = nullptr;  // the open object or array, in its final place
    Members members;        // an object's members until it closes
    std::unordered_set<std::size_t, KeyHash, KeyEqual> index{0, KeyHash{&members}, KeyEqual{&members}};
    std::size_t slot = 0;   // the member the next value fills
  };

  static std::optional<std::size_t> find(Frame& frame, std::string_view name) {
    if (frame.index.empty()) {
      for (std::size_t i = 0; i < frame.members.size(); ++i)
        if (frame.members[i].first == name) return i;
      if (frame.members.size() >= kIndexFrom)
        for (std::size_t i = 0; i < frame.members.size(); ++i) frame.index.insert(i);
      return std::nullopt;
    }
    const auto it = frame.index.find(name);
    if (it == frame.index.end()) return std::nullopt;
    return *it;
  }

  // Stores `value` where the document stands and returns where it went. The
  // places stay valid while the value is open: a container only grows while
  // it is the innermost open one.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      auto& items = frame.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Json& member = frame.members[frame.slot].second;
    member = std::move(value);
    return &member;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    Json* const where = place(std::move(container));
    frames_.emplace_back().value = where;  // in place: the index points at its frame's members
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  std::deque<Frame> frames_;  // a deque, so that a frame never moves
};

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // to_chars gives the shortest round-trip digits; lay them out ourselves so
  // the switch to exponent form happens where the output form wants it.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);

  std::string out = sign;
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    std::string exp_digits = std::to_string(std::abs(exponent));
    if (exp_digits.size() < 2) exp_digits.insert(0, "0");
    out += exp_digits;
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

bool is_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

// The deepest nesting of lists and objects, stopping early once it passes
// `limit`; brackets inside strings do not count. Runs before the parser so a
// hostile document never becomes a deep value.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool exceeds = false;
  scan_json_text(text, [&](size_t i) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > limit) {
        exceeds = true;
        return kStopScan;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
    return size_t{1};
  });
  return exceeds;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<JsonLiteral> first_inexact_integer(std::string_view text) {
  std::optional<JsonLiteral> found;
  scan_json_text(text, [&](size_t i) {
    const char c = text[i];
    if (c != '-' && (c < '0' || c > '9')) return size_t{1};
    size_t end = text.find_first_not_of("-+0123456789.eE", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view literal = text.substr(i, end - i);
    if (literal.find_first_of(".eE") == std::string_view::npos) {
      std::errc ec;
      if (literal.front() == '-') {
        std::int64_t value;
        ec = std::from_chars(literal.data(), literal.data() + literal.size(), value).ec;
      } else {
        std::uint64_t value;
        ec = std::from_chars(literal.data(), literal.data() + literal.size(), value).ec;
      }
      if (ec == std::errc::result_out_of_range) {
        found = JsonLiteral{i, literal};
        return kStopScan;
      }
    }
    return literal.size();
  });
  return found;
}

Json parse_json(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would accept
  // whatever follows it; JSON text never holds one, not even in a string.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw std::runtime_error("unexpected NUL byte at byte offset " + std::to_string(nul));
  // nlohmann parses any depth, but copying or comparing a value recurses once
  // per level: a hostile 100000-deep document would overflow the stack later,
  // far from where it came in. No record of ours nests anywhere near this.
  constexpr int kMaxDepth = 512;
  if (nesting_exceeds(text, kMaxDepth))
    throw std::runtime_error("lists and objects nested more than " + std::to_string(kMaxDepth) + " levels deep");
  try {
    Json value;
    LinearJsonBuilder builder(value);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return value;
  } catch (const Json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string message = e.what();
    if (auto pos = message.find("] "); message.starts_with("[json.exception") && pos != std::string::npos)
      message = message.substr(pos + 2);
    throw std::runtime_error(message);
  }
}

}  // namespace corvane
