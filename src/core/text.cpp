/*
 * Treats strings as bytes and moves between them and readable text. Two separate UTF-8 walks carry
 * much of it: decode_one steps through code points and substitutes U+FFFD, serving lossy decoding
 * and Unicode trimming, while first_invalid_utf8 only locates a bad byte, serving the validity
 * check and the escaping. Both hold the same byte ranges, so a change to one must be made to the
 * other. The remaining functions cut lines, change case, quote markup, hash through OpenSSL and
 * compare names. They share no mutable state.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <openssl/evp.h>

#include <algorithm>

namespace corvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`; returns the number of bytes consumed and
// sets `cp`. An ill-formed sequence consumes its maximal subpart: the lead
// byte plus every continuation byte that was still acceptable.
size_t decode_one(std::string_view s, size_t pos, char32_t& cp) {
  // char may be signed, so without the cast a byte such as 0xE9 could be negative and miss the
  // range tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  // Bounds for the second byte only. E0 and F0 raise the lower bound to shut out overlong forms;
  // ED and F4 reduce the upper one to shut out surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is consumed
    // alone.
    cp = kReplacement;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) break;
    const unsigned char b = byte(pos + i);
    if (b < lo || b > hi) break;
    // The narrowed range applied to the second byte; later ones take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Here i counts the accepted bytes, lead included. For E2 82 41 the loop breaks at i = 2, so one
  // U+FFFD stands for E2 82 and the next call starts at 41, the letter A.
  if (i <= need) {
    cp = kReplacement;
    return i;
  }
  return need + 1;
}

}  // namespace

void for_each_code_point(std::string_view text, const std::function<void(char32_t)>& visit) {
  // decode_one consumes at least one byte, so the loop ends on malformed input too.
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp;
    pos += decode_one(text, pos, cp);
    visit(cp);
  }
}

// Expects a Unicode scalar value, which is all decode_one yields. U+00E9 gives C3 (C0 | 3) and
// then A9 (80 | 29).
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Replacement can lengthen the text: one bad byte becomes the three bytes of U+FFFD.
  out.reserve(text.size() + 16);
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp;
    pos += decode_one(text, pos, cp);
    append_utf8(out, cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

size_t first_invalid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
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
    // A sequence cut off by the end of the text is reported at its lead byte. This check also
    // keeps the reads below in range.
    if (i + len > text.size()) return i;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < lo || second > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < 0x80 || b > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  // Text of nothing but white space has no first character to keep; without this return the substr
  // below would get npos as its start.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool is_unicode_space(char32_t c) {
  // The information separators are paragraph/segment separators in
  // Unicode's bidirectional classes.
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F);
}

std::string trim_unicode(std::string_view text) {
  // Starting values that cross over: if no code point other than white space is found, begin stays
  // at or above end and the result is empty.
  size_t begin = text.size(), end = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp;
    const size_t len = decode_one(text, pos, cp);
    // An ill-formed byte decodes as U+FFFD, which is not white space.
    if (!is_unicode_space(cp)) {
      begin = std::min(begin, pos);
      end = pos + len;
    }
    pos += len;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

namespace {
// Upper case is part of the format, since upper_hex_value refuses the digits a to f.
constexpr char kHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t bad = first_invalid_utf8(bytes);
    // bad is npos when the rest is well formed, and the minimum then takes all of it.
    const std::string_view good = bytes.substr(0, std::min(bad, bytes.size()));
    for (char c : good) {
      if (c == '%')
        append_escape(out, '%');
      else
        out += c;
    }
    if (bad == std::string_view::npos) break;
    // One byte at a time: the next one may start a well-formed sequence.
    append_escape(out, static_cast<unsigned char>(bytes[bad]));
    bytes.remove_prefix(bad + 1);
  }
  return out;
}

std::optional<std::string> unescape_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it, while "%25" passes and
    // yields 2 * 16 + 5 = 37, the percent sign.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = upper_hex_value(text[i + 1]), lo = upper_hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Only the one form escape_bytes writes counts, so that a plain name
  // holding "%41" is not taken for "A".
  if (escape_bytes(bytes) != text) return std::nullopt;
  return bytes;
}

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 sequences survive.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvane

namespace corvane {

// Walks backwards, so the cost depends on count and not on the text's length. For "aé" and count
// 1, pos goes from 3 to 2, a continuation byte, then to 1, the lead byte, and "é" is returned.
std::string_view tail_code_points(std::string_view text, size_t count) {
  size_t pos = text.size();
  while (pos > 0 && count > 0) {
    --pos;
    // Skip back over continuation bytes to the lead byte of this code point.
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    --count;
  }
  return text.substr(pos);
}

// Trailing breaks are dropped first, so "10%\r20%\n" gives "20%" and not an empty line.
std::string_view last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t cut = text.find_last_of("\r\n");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Each break character ends a line by itself, so "a\r\nb" gives "a", "" and "b". A break at
    // the very end adds no empty line after it.
    start = end + 1;
  }
  return lines;
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's settings; Turkish rules, for one,
  // would map "I" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the "&" of an inserted reference is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
std::string digest_hex(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // length is set by EVP_Digest: 20 bytes for SHA-1 and 32 for SHA-256, two digits each.
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha1()); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }

bool within_one_edit(std::string_view a, std::string_view b) {
  // The edits are symmetric, so making a the shorter one leaves a single insertion case to test.
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (i == a.size()) return true;  // equal, or one byte added at the end
  // Skips the extra byte of b: "jsn" and "json" part at i = 2, and "n" equals "n".
  if (a.size() < b.size()) return a.substr(i) == b.substr(i + 1);
  if (a.substr(i + 1) == b.substr(i + 1)) return true;  // one byte changed
  // The first test keeps a[i + 1] and b[i + 1] in range. For "qc" and "cq", i is 0, the two bytes
  // match crosswise and both remainders are empty.
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);
}

std::optional<std::string> one_edit_away(std::string_view given, const std::vector<std::string>& known) {
  // The whole list is searched for an exact match first; otherwise a known name could be answered
  // with a close neighbour that stands earlier.
  if (std::find(known.begin(), known.end(), given) != known.end()) return std::nullopt;
  for (const std::string& name : known)
    if (within_one_edit(given, name)) return name;
  return std::nullopt;
}

}  // namespace corvane
