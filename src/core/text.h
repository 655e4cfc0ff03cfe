// Text helpers: UTF-8 decoding that never fails, trimming, ASCII case, and
// a reversible text form of arbitrary bytes.
//
// Tool output and file names are bytes, not guaranteed UTF-8. Everything that
// parses or writes them goes through the lossy decoder first: each maximal
// ill-formed subsequence becomes one U+FFFD, as the Unicode standard
// recommends, so two runs over the same bytes always give the same text.
// That text is for reading only: two names can display alike, and the bytes
// cannot be had back from it. Where a name must find its file again (a saved
// spec picked from a list, the media file of a stored run), the exact bytes
// travel beside it in their escaped form (escape_bytes).
//
// Thread-safety: all functions are pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// White space in the Unicode sense (a no-break space included) and the
// information separators U+001C to U+001F, which split words as well.
bool is_unicode_space(char32_t code_point);

// Removes leading and trailing is_unicode_space code points (a pasted name
// may end in a no-break space). Bytes that are not UTF-8 are never white
// space and stay as they are.
std::string trim_unicode(std::string_view text);

// The escaped form of `bytes`: well-formed UTF-8 stays as it is, while "%"
// and every byte that is not part of a well-formed sequence become "%XX"
// (two upper-case hex digits). The result is valid UTF-8, reads like the
// name wherever the name is UTF-8 without "%", and unescape_bytes gives the
// bytes back ("caf\xE9" gives "caf%E9", "100%" gives "100%25").
std::string escape_bytes(std::string_view bytes);

// The bytes whose escaped form is exactly `text`, or nullopt when `text` is
// not such a form: a "%" without two upper-case hex digits after it, or an
// escape that escape_bytes would not have written ("%41" for "A", "%C3%A9"
// for the well-formed "\xC3\xA9"). Being strict, it tells an escaped form
// from most plain names that merely hold a "%".
std::optional<std::string> unescape_bytes(std::string_view text);

// `text` with the five characters markup gives a meaning ("&", "<", ">",
// '"' and "'") as character references, safe in HTML and XML content and
// in quoted attribute values alike.
std::string escape_markup(std::string_view text);

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits: a
// fingerprint, not a safeguard.
std::string sha1_hex(std::string_view bytes);
// The same with SHA-256: 64 digits.
std::string sha256_hex(std::string_view bytes);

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

// The lines of `text`, split at line feeds and carriage returns (a tool's
// log redraws its progress line with carriage returns), empty lines kept.
// The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Whether `a` becomes `b` by at most one edit: a byte added, left out or
// changed, or two neighbouring bytes swapped ("--qcc", "--jsn" and "--qc"
// against "--qc", "--json" and "--cq").
bool within_one_edit(std::string_view a, std::string_view b);

// The first of `known` that `given` is one edit away from, for a "did you
// mean" hint; nullopt when `given` is one of them or none is that close.
std::optional<std::string> one_edit_away(std::string_view given, const std::vector<std::string>& known);

}  // namespace corvane
