// Text helpers: UTF-8 decoding that never fails, trimming, ASCII case.
//
// Tool output and file names are bytes, not guaranteed UTF-8. Everything that
// parses or writes them goes through the lossy decoder first: each maximal
// ill-formed subsequence becomes one U+FFFD, as the Unicode standard
// recommends, so two runs over the same bytes always give the same text.
//
// Thread-safety: all functions are pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// Calls `visit` with every code point of `text`, U+FFFD for each maximal
// ill-formed subsequence.
void for_each_code_point(std::string_view text, const std::function<void(char32_t)>& visit);

void append_utf8(std::string& out, char32_t code_point);

// `text` as valid UTF-8, ill-formed sequences replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included), or npos.
size_t first_invalid_utf8(std::string_view text);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// Full Unicode lower-case mapping of valid UTF-8 text, without locale
// ("ÉCRAN" gives "écran", "ẞ" gives "ß").
std::string to_lower_unicode(std::string_view text);

}  // namespace corvane

namespace corvane {

// The last `count` code points of `text` (all of it when shorter). `text`
// must be valid UTF-8.
std::string_view tail_code_points(std::string_view text, size_t count);

// The last line of `text` (split at line feeds and carriage returns),
// empty for empty text.
std::string_view last_line(std::string_view text);

}  // namespace corvane
