#include "core/json.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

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

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<JsonLiteral> first_inexact_integer(std::string_view s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = s.find_first_not_of("-+0123456789.eE", i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view literal = s.substr(i, end - i);
    if (literal.find_first_of(".eE") == std::string_view::npos) {
      std::errc ec;
      if (literal.front() == '-') {
        std::int64_t value;
        ec = std::from_chars(literal.data(), literal.data() + literal.size(), value).ec;
      } else {
        std::uint64_t value;
        ec = std::from_chars(literal.data(), literal.data() + literal.size(), value).ec;
      }
      if (ec == std::errc::result_out_of_range) return JsonLiteral{i, literal};
    }
    i = end - 1;
  }
  return std::nullopt;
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
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string message = e.what();
    if (auto pos = message.find("] "); message.starts_with("[json.exception") && pos != std::string::npos)
      message = message.substr(pos + 2);
    throw std::runtime_error(message);
  }
}

}  // namespace corvane
