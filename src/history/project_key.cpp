// Project keys and display names from file names.
//
// File names arrive from every platform and keyboard, so digits, white space
// and letter case are taken in the Unicode sense (ICU): a non-breaking space
// separates words, and "v２" or "２０２６" is a version token as much as "v2"
// or "2026".
#include "history/history.h"
#include "history/history_internal.h"

#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <string>
#include <vector>

namespace corvane {
namespace {

using CodePoints = std::u32string;

CodePoints to_code_points(std::string_view text) {
  CodePoints out;
  for_each_code_point(text, [&](char32_t c) { out += c; });
  return out;
}

std::string to_utf8(const CodePoints& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool is_separator(char32_t c) { return c == U'.' || c == U'_' || c == U'-' || is_unicode_space(c); }

char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

// Case-insensitive match of `token` (from `pos`) against an ASCII word.
bool match_word(const CodePoints& token, size_t pos, std::string_view word) {
  if (token.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (fold(token[pos + i]) != static_cast<char32_t>(word[i])) return false;
  return true;
}

size_t count_digits(const CodePoints& token, size_t pos) {
  size_t n = 0;
  while (pos + n < token.size() && is_digit(token[pos + n])) ++n;
  return n;
}

// True when every code point from `pos` on is a digit and there are at
// least `min_digits` of them.
bool digits_to_end(const CodePoints& token, size_t pos, size_t min_digits) {
  const size_t n = count_digits(token, pos);
  return pos + n == token.size() && n >= min_digits;
}

constexpr std::array<std::string_view, 11> kStatusWords = {
    "final", "fin", "master", "mstr", "approved", "approve", "draft", "wip", "copy", "export", "render"};

// The trailing words that mark a version, status or date rather than the
// work itself: v2, r3, rev, ver03, 1-4 or 6-8 digits, final, deliverable...
bool version_token(const CodePoints& token) {
  if (token.empty()) return false;
  const size_t all_digits = count_digits(token, 0);
  if (all_digits == token.size()) return (all_digits >= 1 && all_digits <= 4) || (all_digits >= 6 && all_digits <= 8);

  if (match_word(token, 0, "rev") && digits_to_end(token, 3, 0)) return true;
  if (match_word(token, 0, "ver") && digits_to_end(token, 3, 0)) return true;
  if ((match_word(token, 0, "v") || match_word(token, 0, "r")) && digits_to_end(token, 1, 1)) return true;

  for (std::string_view word : kStatusWords)
    if (token.size() == word.size() && match_word(token, 0, word)) return true;
  if (match_word(token, 0, "deliver")) {
    const size_t rest = token.size() - 7;
    return rest == 0 || (rest == 1 && match_word(token, 7, "y")) || (rest == 4 && match_word(token, 7, "able"));
  }
  return false;
}

std::string lower(const CodePoints& text) { return to_lower_unicode(to_utf8(text)); }

std::string full_mapping(char32_t c, bool title) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  if (title)
    u.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The stem of the base name: the extension starts at the last dot unless
// only dots precede it (".mov" is all stem).
CodePoints stem_of(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && base.find_first_not_of('.') < dot) base = base.substr(0, dot);
  return to_code_points(base);
}

}  // namespace

std::string normalize_project_key(std::string_view file_name) {
  const CodePoints stem = stem_of(file_name);

  std::vector<CodePoints> tokens;
  CodePoints current;
  for (char32_t c : stem) {
    if (is_separator(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));

  while (tokens.size() > 1 && version_token(tokens.back())) tokens.pop_back();

  CodePoints joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined += U'_';
    joined += tokens[i];
  }
  std::string key = lower(joined);
  if (key.empty()) key = lower(stem);
  if (key.empty()) key = "untitled";
  return key;
}

std::string pretty_project_name(std::string_view file_name) {
  CodePoints text = to_code_points(normalize_project_key(file_name));
  for (char32_t& c : text)
    if (c == U'_') c = U' ';

  // A letter after a cased letter is lower-cased, any other letter is
  // title-cased, so "30s" gives "30S" and "it's" gives "It'S": the rule
  // works per character, not per dictionary word.
  std::string out;
  bool previous_cased = false;
  for (char32_t c : text) {
    const bool cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
    if (cased)
      out += full_mapping(c, !previous_cased);
    else
      append_utf8(out, c);
    previous_cased = cased;
  }
  return out;
}

}  // namespace corvane
