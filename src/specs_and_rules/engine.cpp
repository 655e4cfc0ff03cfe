#include "specs_and_rules/engine.h"
#include "specs_and_rules/engine_internal.h"

#include "core/numbers.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using namespace std::string_literals;

// format_value appending to `text`, which saves a temporary per value shown.
void append_display(std::string& text, const Json& value, std::string_view unit);

// Maps a lower-case token to the status a failing check gets and to the label shown as its
// severity. The label appears on passing results too.
struct SeverityEntry {
  std::string_view token;
  std::string_view status;
  std::string_view label;
};

// Several tokens share a status but not always a label: "preferred" and "info" both fail as INFO,
// yet are labelled PREFERRED and INFO. Tokens must be lower case, because the lookup receives
// folded text.
constexpr std::array<SeverityEntry, 6> kSeverityTable{{
    {"hard", kFail, "HARD"},
    {"fail", kFail, "HARD"},
    {"recommended", kWarn, "RECOMMENDED"},
    {"warn", kWarn, "RECOMMENDED"},
    {"preferred", kInfo, "PREFERRED"},
    {"info", kInfo, "INFO"},
}};
// An unrecognised token gets the strictest treatment, so a misspelt severity makes a miss count as
// FAIL rather than passing unnoticed.
constexpr SeverityEntry kUnknownSeverity{"", kFail, "HARD"};

// Statuses that `on_missing` can name. "skip" is not listed because evaluate_check handles it
// before it consults this table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMissingStatus{{
    {"fail", kFail},
    {"warn", kWarn},
    {"info", kInfo},
}};

// The reference points at a table constant, never a temporary, so the views that callers take from
// it stay valid for the whole run.
const SeverityEntry& severity_entry(std::string_view lowered_token) {
  for (const auto& e : kSeverityTable)
    if (e.token == lowered_token) return e;
  return kUnknownSeverity;
}

std::string_view severity_status(std::string_view lowered_token) { return severity_entry(lowered_token).status; }
std::string_view severity_label_of(std::string_view lowered_token) { return severity_entry(lowered_token).label; }

// Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a byte test is enough. Empty text
// counts as ASCII.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed, which
// matches what the ICU test in fold accepts among ASCII characters.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns a view into the caller's text, not a copy. Text made only of white space becomes empty.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The ASCII case of fold(x) == fold(y), without building either.
bool ascii_folded_equal(std::string_view x, std::string_view y) {
  x = trim_ascii(x);
  y = trim_ascii(y);
  // Lower-casing ASCII never changes the length, so trimmed texts of different sizes cannot match.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (lower_ascii(x[i]) != lower_ascii(y[i])) return false;
  return true;
}

enum class Trim { No, Yes };

// Lower-cases with full Unicode case mapping (the Kelvin sign folds to "k",
// so a token typed with one still matches) and optionally strips Unicode white
// space from both ends. ASCII text, which is nearly all of it, stays off ICU.
std::string fold(std::string_view text, Trim trim) {
  if (is_ascii(text)) {
    if (trim == Trim::Yes) text = trim_ascii(text);
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
  }
  if (trim == Trim::Yes) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
      int32_t next = begin;
      UChar32 c;
      U8_NEXT(s, next, length, c);
      // U8_NEXT yields a negative value for malformed UTF-8. Trimming stops there and keeps the
      // bytes instead of treating them as space.
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      begin = next;
    }
    int32_t end = length;
    // The backward scan is bounded by `begin`, so text that is all white space, where `begin` has
    // already reached the end, gives an empty view and not a negative length.
    while (end > begin) {
      int32_t prev = end;
      UChar32 c;
      U8_PREV(s, begin, prev, c);
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      end = prev;
    }
    text = text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The pointer refers into `object` and lasts only as long as that does. An explicit null is
// returned as a value, unlike in present().
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A key that is absent or null: the two mean the same for optional keys.
const Json* present(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && !v->is_null() ? v : nullptr;
}

// The keys of a check the engine reads, found in one pass over the check
// rather than one search per key.
enum class Key { Field, Label, Rule, Value, Values, Min, Max, Target, Tolerance, MatchTol, Unit, Severity, OnMissing,
                 Fix, Explain, FixWhen, NotApplicable, Count };

constexpr std::array<std::string_view, static_cast<size_t>(Key::Count)> kCheckKeys{
    "field", "label", "rule", "value", "values", "min", "max", "target", "tolerance", "match_tol", "unit",
    "severity", "on_missing", "fix", "explain", "fix_when", "not_applicable"};

// Holds pointers into the check it was built from, which must therefore outlive it. Keys not in
// kCheckKeys are ignored.
class CheckKeys {
 public:
  // The check must already be known to be an object, since get_ref throws the JSON library's own
  // exception on another type. evaluate_check tests this first.
  explicit CheckKeys(const Json& check) {
    for (const auto& [key, value] : check.get_ref<const Json::object_t&>())
      for (size_t i = 0; i < kCheckKeys.size(); ++i)
        if (key == kCheckKeys[i]) {
          slots_[i] = &value;
          break;
        }
  }
  // The key's value, or nullptr when absent.
  const Json* member(Key key) const { return slots_[static_cast<size_t>(key)]; }
  // Absent and null mean the same for optional keys.
  const Json* present(Key key) const {
    const Json* v = member(key);
    return v && !v->is_null() ? v : nullptr;
  }
  static std::string_view name(Key key) { return kCheckKeys[static_cast<size_t>(key)]; }

 private:
  // The empty braces set every slot to null, which is how an absent key is recognised.
  std::array<const Json*, kCheckKeys.size()> slots_{};
};

[[noreturn]] void defect(const std::string& message) { throw SpecEvaluationError(message); }

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Only absence is a defect here. An explicit null passes, so "value": null under "exact" reads as
// "must be not set" and matches nothing.
const Json& required_param(const CheckKeys& check, Key key, std::string_view rule) {
  const Json* v = check.member(key);
  if (!v) defect("rule \"" + std::string(rule) + "\" needs " + in_quotes(CheckKeys::name(key)));
  return *v;
}

// A number that the comparison cannot do without once the measured value is
// numeric; anything else there is a defect of the check.
double numeric_param(const Json& value, std::string_view key) {
  auto n = numeric_value(value);
  if (!n) {
    const std::string found = value.is_string() ? "the text \"" + value.get<std::string>() + "\"" : json_kind_name(value);
    defect(in_quotes(key) + " must be a number, not " + found);
  }
  return *n;
}

// Zero means exact equality. For a measured value that is not a number, `match_tol` is not even
// looked at, so its type matters only in numeric comparisons.
double match_tolerance(const CheckKeys& check, bool value_is_numeric) {
  const Json* tol = check.present(Key::MatchTol);
  if (!tol || !value_is_numeric) return 0.0;
  return numeric_param(*tol, "match_tol");
}

// Every amount in a delta: three decimals, shown as a float with the unit.
std::string amount(double value, std::string_view unit) {
  // Rounding to three decimals before showing three decimals changes no
  // digit: the double nearest the rounded decimal is no farther from it than
  // the value itself, so it shows as that same decimal. Skipping it saves a
  // printf and a parse per delta; where doubles grow sparse (from 2^42) the
  // rounding still runs, so huge amounts never rest on that argument alone.
  constexpr double kRoundingIsInvisibleBelow = 4398046511104.0;  // 2^42
  const double shown = std::fabs(value) < kRoundingIsInvisibleBelow ? value : round_to(value, 3);
  std::string text;
  // The amount always takes the float path, so a difference of 2.0 shows as "2" and one of 0.0004
  // as "0".
  append_display(text, Json(shown), unit);
  return text;
}

// What a comparator returns. `passed` starts false, so returning early amounts to failing, and
// `delta` stays empty when no numeric distance exists. `required` must be filled even when the
// value is null.
struct Outcome {
  bool passed = false;
  std::string required;
  std::optional<std::string> delta;
};

Outcome cmp_exact(const Json& value, const CheckKeys& check, std::string_view unit) {
  const Json& expected = required_param(check, Key::Value, "exact");
  const auto a = numeric_value(value);
  const double tol = match_tolerance(check, a.has_value());
  Outcome out;
  out.passed = values_match(value, expected, tol);
  out.required = "must be ";
  append_display(out.required, expected, unit);
  const auto e = numeric_value(expected);
  if (!out.passed && a && e) {
    const double d = *a - *e;
    out.delta = amount(std::fabs(d), unit) + (d > 0 ? " over" : " under");
  }
  return out;
}

Outcome cmp_one_of(const Json& value, const CheckKeys& check, std::string_view unit) {
  const Json& values = required_param(check, Key::Values, "one_of");
  if (!values.is_array()) defect("\"values\" must be a list, not " + json_kind_name(values));
  const auto a = numeric_value(value);
  const double tol = match_tolerance(check, a.has_value());
  Outcome out;
  out.required = "must be one of ";
  bool first = true;
  for (const auto& entry : values) {
    if (!first) out.required += ", ";
    first = false;
    append_display(out.required, entry, unit);
    if (!out.passed && values_match(value, entry, tol)) out.passed = true;
  }
  if (!out.passed && a) {
    std::optional<double> nearest;
    for (const auto& entry : values) {
      auto n = numeric_value(entry);
      if (n && (!nearest || std::fabs(*a - *n) < std::fabs(*a - *nearest))) nearest = n;
    }
    if (nearest)
      out.delta = amount(std::fabs(*a - *nearest), unit) + " from nearest (" + format_value(Json(*nearest), unit) + ")";
  }
  return out;
}

Outcome cmp_range(const Json& value, const CheckKeys& check, std::string_view unit) {
  const Json* min = check.present(Key::Min);
  const Json* max = check.present(Key::Max);
  Outcome out;
  if (min && max)
    out.required = "must be between " + format_value(*min, unit) + " and " + format_value(*max, unit);
  else if (min)
    out.required = "must be \u2265 " + format_value(*min, unit);
  else
    out.required = "must be \u2264 " + format_value(max ? *max : Json(), unit);
  const auto a = numeric_value(value);
  if (!a) return out;
  const std::optional<double> lo = min ? std::optional(numeric_param(*min, "min")) : std::nullopt;
  const std::optional<double> hi = max ? std::optional(numeric_param(*max, "max")) : std::nullopt;
  out.passed = !(lo && *a < *lo) && !(hi && *a > *hi);
  if (lo && *a < *lo)
    out.delta = amount(*lo - *a, unit) + " below minimum";
  else if (hi && *a > *hi)
    out.delta = amount(*a - *hi, unit) + " above maximum";
  return out;
}

Outcome cmp_tolerance(const Json& value, const CheckKeys& check, std::string_view unit) {
  const Json& target = required_param(check, Key::Target, "tolerance");
  const Json& tolerance = required_param(check, Key::Tolerance, "tolerance");
  Outcome out;
  out.required = "must be ";
  append_display(out.required, target, unit);
  out.required += " \u00b1 ";
  append_display(out.required, tolerance, {});
  const auto a = numeric_value(value);
  if (!a) return out;
  const double t = numeric_param(target, "target");
  const double tol = numeric_param(tolerance, "tolerance");
  const double d = *a - t;
  out.passed = std::fabs(d) <= tol;
  if (!out.passed)
    out.delta = amount(std::fabs(d), unit) + " from target, " + amount(std::fabs(d) - tol, unit) +
                " outside tolerance \u2014 " + (d > 0 ? "too high" : "too low");
  return out;
}

using Comparator = Outcome (*)(const Json&, const CheckKeys&, std::string_view);

constexpr std::array<std::pair<std::string_view, Comparator>, 4> kComparators{{
    {"exact", cmp_exact},
    {"one_of", cmp_one_of},
    {"range", cmp_range},
    {"tolerance", cmp_tolerance},
}};

// Returns null for a rule that is absent, not text or unknown. Rule names match exactly and case
// matters, unlike severity tokens.
Comparator find_comparator(const Json* rule) {
  if (!rule || !rule->is_string()) return nullptr;
  const auto& name = rule->get_ref<const std::string&>();
  for (const auto& [n, cmp] : kComparators)
    if (n == name) return cmp;
  return nullptr;
}

// `fix` and `explain` are meant as text; any other value is shown as its
// display text so that every result keeps the text-or-null shape.
Json optional_text(const CheckKeys& check, Key key) {
  const Json* v = check.present(key);
  if (!v) return nullptr;
  return v->is_string() ? *v : Json(format_value(*v));
}

// The last part of a dotted path: the fact a value states, wherever it sits
// ("loudness.tracks.*.silent" states "silent").
std::string_view field_tail(std::string_view field) {
  const size_t dot = field.rfind('.');
  return dot == std::string_view::npos ? field : field.substr(dot + 1);
}

// Facts that are true or false, in words: what a check demands of each and
// how a measured value reads. A boolean of any other field reads "True" or
// "False".
struct BooleanWords {
  std::string_view tail;
  std::string_view must_true, must_false, is_true, is_false;
};

constexpr std::array<BooleanWords, 6> kBooleanWords{{
    {"has_alpha", "must have an alpha channel", "must not have an alpha channel", "alpha channel", "no alpha channel"},
    {"mastering_display", "must carry mastering-display metadata", "must not carry mastering-display metadata",
     "present", "absent"},
    {"audio_clipping_suspected", "must be clipped", "must not be clipped", "clipping suspected", "no clipping found"},
    {"silent", "must be silent", "must not be silent", "silent", "not silent"},
    {"closed_captions", "must carry closed captions", "must not carry closed captions", "closed captions",
     "no closed captions"},
    {"cover_art", "must have cover art", "must not have cover art", "cover art", "no cover art"},
}};

const BooleanWords* boolean_words(std::string_view field) {
  const std::string_view tail = field_tail(field);
  for (const auto& w : kBooleanWords)
    if (w.tail == tail) return &w;
  return nullptr;
}

// Sets of tool values that mean one thing, said as that thing. ffprobe's
// field orders name the displayed field first and, for "tb" and "bt", the
// coded one second.
struct SetWords {
  std::string_view tail;
  std::array<std::string_view, 4> values;  // in any order; empty entries unused
  std::string_view words;
};

constexpr std::array<SetWords, 7> kSetWords{{
    {"field_order", {"tt", "bb", "tb", "bt"}, "must be interlaced, top or bottom field first"},
    {"field_order", {"tt", "bb", "", ""}, "must be interlaced, top or bottom field first"},
    {"field_order", {"tt", "bt", "", ""}, "must be interlaced, top field first"},
    {"field_order", {"bb", "tb", "", ""}, "must be interlaced, bottom field first"},
    {"field_order", {"tt", "", "", ""}, "must be interlaced, top field first"},
    {"field_order", {"bb", "", "", ""}, "must be interlaced, bottom field first"},
    {"color_range", {"tv", "", "", ""}, "must be limited (legal) range"},
}};

// The requirement of an "exact" or "one_of" check in words, when its
// operands are a fact the tables above know; nullopt otherwise, and the
// comparator's own text stands.
std::optional<std::string> requirement_words(std::string_view field, std::string_view rule, const CheckKeys& keys) {
  std::vector<std::string> operands;
  if (rule == "exact") {
    const Json* v = keys.member(Key::Value);
    if (!v) return std::nullopt;
    if (v->is_boolean()) {
      const BooleanWords* w = boolean_words(field);
      if (!w) return std::nullopt;
      return std::string(v->get<bool>() ? w->must_true : w->must_false);
    }
    if (!v->is_string()) return std::nullopt;
    operands.push_back(fold(v->get<std::string>(), Trim::Yes));
  } else if (rule == "one_of") {
    const Json* vs = keys.member(Key::Values);
    if (!vs || !vs->is_array() || vs->empty()) return std::nullopt;
    for (const Json& v : *vs) {
      if (!v.is_string()) return std::nullopt;
      operands.push_back(fold(v.get<std::string>(), Trim::Yes));
    }
  } else {
    return std::nullopt;
  }
  std::sort(operands.begin(), operands.end());
  operands.erase(std::unique(operands.begin(), operands.end()), operands.end());
  const std::string_view tail = field_tail(field);
  for (const auto& w : kSetWords) {
    if (w.tail != tail) continue;
    std::vector<std::string> set;
    for (std::string_view v : w.values)
      if (!v.empty()) set.emplace_back(v);
    std::sort(set.begin(), set.end());
    if (set == operands) return std::string(w.words);
  }
  return std::nullopt;
}

// A measured value as the report shows it: a known fact in words, anything
// else as its display text.
std::string value_text(const Json& value, std::string_view unit, std::string_view field) {
  if (value.is_boolean())
    if (const BooleanWords* w = boolean_words(field)) return std::string(value.get<bool>() ? w->is_true : w->is_false);
  return format_value(value, unit);
}

// Codec names as people write them, for the texts that name a codec.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCodecNames{{
    {"eac3", "E-AC-3"}, {"ac3", "AC-3"}, {"aac", "AAC"}, {"aac_latm", "AAC"}, {"mp2", "MP2"}, {"mp3", "MP3"},
    {"opus", "Opus"}, {"vorbis", "Vorbis"}, {"dts", "DTS"}, {"wmav2", "WMA"}, {"amr_nb", "AMR"},
    {"amr_wb", "AMR-WB"}, {"ac4", "AC-4"}, {"mp1", "MP1"},
}};

std::string codec_words(const Json& value) {
  const std::string text = format_value(value);
  const std::string token = fold(text, Trim::Yes);
  for (const auto& [known, name] : kCodecNames)
    if (known == token) return std::string(name);
  return std::string(trim_ascii(text));
}

// A condition of a check on another field of the record: {"field": path,
// "values": [...]}, met when the value there equals one of the values.
const Json* condition_value(const Json& condition, const Json& properties) {
  if (!condition.is_object()) defect("a condition must be an object, not " + json_kind_name(condition));
  const Json& field = member_or_null(condition, "field");
  const Json& values = member_or_null(condition, "values");
  if (!field.is_string()) defect("a condition needs a text \"field\"");
  if (!values.is_array()) defect("a condition needs a list of \"values\"");
  const Json* value = value_at(properties, field.get_ref<const std::string&>());
  if (!value) return nullptr;
  for (const Json& v : values)
    if (values_match(*value, v, 0.0)) return value;
  return nullptr;
}

// The fix a result carries: the first `fix_when` entry whose condition the
// record meets gives its own `fix` (a file that the plain fix would harm,
// such as an HDR master told to retag itself SDR); otherwise `fix`.
Json fix_for(const CheckKeys& keys, const Json& properties) {
  if (const Json* when = keys.present(Key::FixWhen)) {
    if (!when->is_array()) defect("\"fix_when\" must be a list, not " + json_kind_name(*when));
    for (const Json& entry : *when)
      if (condition_value(entry, properties)) {
        const Json& fix = member_or_null(entry, "fix");
        return fix.is_string() ? fix : Json(format_value(fix));
      }
  }
  return optional_text(keys, Key::Fix);
}

Json rule_result(std::string label, const std::string& field, std::string_view status, std::string_view severity,
                 std::string required, std::string actual, std::optional<std::string> delta, Json explanation, Json fix,
                 std::string_view note) {
  std::string message;
  message.reserve(label.size() + required.size() + actual.size() + (delta ? delta->size() : 0) + note.size() + 48);
  message += label;
  message += ": ";
  message += status;
  message += " \u2014 required ";
  message += required;
  message += ", measured ";
  message += actual;
  if (delta && !delta->empty()) {
    message += " (";
    message += *delta;
    message += ")";
  }
  if (!note.empty()) {
    message += " [";
    message += note;
    message += "]";
  }
  // Ten fresh keys in a fixed order: append them directly rather than through
  // operator[], which searches the keys before every insertion.
  Json r = Json::object();
  auto& fields = r.get_ref<Json::object_t&>();
  fields.reserve(13);  // and `expected`, `bounds` and `track`, which the callers append
  fields.emplace_back("label"s, std::move(label));
  fields.emplace_back("field"s, field);
  fields.emplace_back("status"s, status);
  fields.emplace_back("severity"s, severity);
  fields.emplace_back("required"s, std::move(required));
  fields.emplace_back("actual"s, std::move(actual));
  fields.emplace_back("delta"s, delta ? Json(std::move(*delta)) : Json());
  fields.emplace_back("explanation"s, std::move(explanation));
  fields.emplace_back("fix"s, std::move(fix));
  fields.emplace_back("message"s, std::move(message));
  return r;
}

// The requirement in words, as a present value would show it: the
// comparator's own text, worked out without a value. A check whose rule is
// unknown or whose operands the rule cannot read has no such text, and
// says only that a value is expected.
std::string requirement_text(const Json* rule, const CheckKeys& keys, std::string_view unit, std::string_view field) {
  const Comparator cmp = find_comparator(rule);
  if (!cmp) return "unknown rule '" + (rule ? format_value(*rule) : format_value(Json())) + "'";
  if (auto words = requirement_words(field, rule->get_ref<const std::string&>(), keys)) return *words;
  try {
    return cmp(Json(), keys, unit).required;
  } catch (const SpecEvaluationError&) {
    return "value expected";
  }
}

// The operands the requirement text is made from, copied unchanged from the
// check, so that readers never parse them back out of the words.
Json requirement_bounds(const Json* rule, const CheckKeys& keys, std::string_view unit) {
  if (!find_comparator(rule)) return nullptr;
  const std::string& name = rule->get_ref<const std::string&>();
  Json bounds = Json::object();
  // Fresh keys in a fixed order: appended, not searched for first.
  auto& members = bounds.get_ref<Json::object_t&>();
  members.reserve(3);
  const auto copy = [&](Key key) {
    if (const Json* v = keys.present(key)) members.emplace_back(std::string(CheckKeys::name(key)), *v);
  };
  if (name == "exact") {
    copy(Key::Value);
  } else if (name == "one_of") {
    if (const Json* vs = keys.present(Key::Values); vs && vs->is_array()) copy(Key::Values);
  } else if (name == "range") {
    copy(Key::Min);
    copy(Key::Max);
  } else {
    copy(Key::Target);
    copy(Key::Tolerance);
  }
  if (!unit.empty()) members.emplace_back("unit"s, unit);
  return bounds;
}

// `expected` follows the ten keys of a CheckResult.
Json with_expected(Json result, std::string expected) {
  // Appends without looking for an existing key, so it must be applied exactly once to each
  // result.
  result.get_ref<Json::object_t&>().emplace_back("expected", std::move(expected));
  return result;
}

// The track list entry a field addresses: the part after a list named
// "tracks" or "..._tracks", an index as the path writes it or "*".
Json track_of(std::string_view field) {
  std::string_view list;
  for (size_t start = 0;;) {
    const size_t dot = field.find('.', start);
    const std::string_view part = field.substr(start, dot == std::string_view::npos ? field.npos : dot - start);
    if (list == "tracks" || list.ends_with("_tracks")) {
      if (part == "*") return "*";
      if (const auto index = list_index(part)) return static_cast<std::int64_t>(*index);
    }
    if (dot == std::string_view::npos) return nullptr;
    list = part;
    start = dot + 1;
  }
}

// Runs while an error is being reported, so it must cope with any malformed check. It prefers the
// label, falls back to the field, and returns empty text when neither is text. The leading space
// lets the caller append it directly.
std::string check_name(const Json& check) {
  if (!check.is_object()) return "";
  for (std::string_view key : {"label", "field"})
    if (const Json* v = present(check, key); v && v->is_string()) return " (" + in_quotes(v->get<std::string>()) + ")";
  return "";
}

// "track 1: 48000 Hz, track 2: 44100 Hz": every entry's value.
std::string each_actual(const std::vector<PathEntry>& entries, std::string_view unit, std::string_view field = {}) {
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += ", ";
    text += e.name;
    text += ": ";
    text += e.value ? value_text(*e.value, unit, field) : format_value(Json());
  }
  return text;
}

// A check over every entry of a list passes when each entry does; an entry
// without a value fails. The delta names the failing entries with their
// values and how far each is off.
Json evaluate_each(std::string label, const std::string& field, const std::vector<PathEntry>& entries, Comparator cmp,
                   const CheckKeys& keys, std::string_view unit, std::string_view severity_label,
                   std::string_view failing_status, const Json& properties) {
  const std::optional<std::string> words =
      requirement_words(field, keys.member(Key::Rule)->get_ref<const std::string&>(), keys);
  std::optional<std::string> required;
  std::string failing;
  for (const auto& e : entries) {
    std::optional<Outcome> outcome;
    if (e.value) {
      outcome = cmp(*e.value, keys, unit);
      if (!required) required = outcome->required;
      if (outcome->passed) continue;
    }
    if (!failing.empty()) failing += "; ";
    failing += e.name;
    failing += ": ";
    failing += e.value ? value_text(*e.value, unit, field) : format_value(Json());
    if (outcome && outcome->delta && !outcome->delta->empty()) failing += ", " + *outcome->delta;
  }
  if (words) required = *words;
  std::string actual = each_actual(entries, unit, field);
  std::string expected = *required;
  if (failing.empty())
    return with_expected(rule_result(std::move(label), field, kPass, severity_label, std::move(*required),
                                     std::move(actual), std::nullopt, nullptr, nullptr, ""),
                         std::move(expected));
  return with_expected(
      rule_result(std::move(label), field, failing_status, severity_label, std::move(*required), std::move(actual),
                  std::move(failing), optional_text(keys, Key::Explain), fix_for(keys, properties), ""),
      std::move(expected));
}

}  // namespace

std::optional<size_t> list_index(std::string_view part) {
  if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  size_t index = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

const Json* value_at(const Json& record, std::string_view path) {
  const Json* current = &record;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (current->is_object()) {
      auto it = current->find(part);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      const auto index = list_index(part);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return current->is_null() ? nullptr : current;
}

bool has_each(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    if (path.substr(start, dot == std::string_view::npos ? path.npos : dot - start) == "*") return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

std::vector<PathEntry> get_each(const Json& record, std::string_view path) {
  std::vector<PathEntry> out;
  // The first "*" splits the path into the list and what is read in each entry.
  std::string_view list_path, rest;
  bool found = false;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    const size_t end = dot == std::string_view::npos ? path.size() : dot;
    if (path.substr(start, end - start) == "*") {
      list_path = start == 0 ? std::string_view{} : path.substr(0, start - 1);
      rest = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
      found = true;
      break;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!found) return out;
  const Json* list = list_path.empty() ? &record : value_at(record, list_path);
  if (!list || !list->is_array()) return out;
  const std::string_view key =
      list_path.substr(list_path.rfind('.') == std::string_view::npos ? 0 : list_path.rfind('.') + 1);
  const char* noun = key.ends_with("tracks") ? "track " : "entry ";
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    const std::string name = noun + std::to_string(i + 1);
    if (rest.empty()) {
      out.push_back({name, entry.is_null() ? nullptr : &entry});
    } else if (has_each(rest)) {
      for (auto& inner : get_each(entry, rest)) out.push_back({name + ", " + inner.name, inner.value});
    } else {
      out.push_back({name, value_at(entry, rest)});
    }
  }
  return out;
}

namespace {

void append_display(std::string& text, const Json& value, std::string_view unit) {
  switch (value.type()) {
    // Returns at once instead of breaking, which is what keeps the unit off "not set".
    case Json::value_t::null:
    case Json::value_t::discarded:
      text += "not set";
      return;
    case Json::value_t::boolean:
      text += value.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      text += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      text += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Handled apart because to_chars gives no decimals for these values, and the trimming below
      // relies on a decimal point.
      if (std::isnan(d)) {
        text += "nan";
      } else if (std::isinf(d)) {
        text += d > 0 ? "inf" : "-inf";
      } else {
        // Exact decimal expansion of the stored double, ties to even, as %.3f.
        char buf[400];
        // The largest double has 309 integer digits, so sign, point and three decimals still fit
        // in 400 bytes. The output is not null-terminated; its end comes from `res.ptr`.
        const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 3);
        std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
        while (digits.back() == '0') digits.remove_suffix(1);
        // Three decimals guarantee a point, so removing zeros stops there and never eats integer
        // digits: "100.000" becomes "100." and then "100".
        if (digits.back() == '.') digits.remove_suffix(1);
        text += digits;
      }
      break;
    }
    case Json::value_t::string:
      text += value.get_ref<const std::string&>();
      break;
    default:
      // Lists and objects appear as their JSON text.
      text += dump_json(value);
      break;
  }
  if (!unit.empty()) {
    text += ' ';
    text += unit;
  }
}

}  // namespace

std::string format_value(const Json& value, std::string_view unit) {
  std::string text;
  append_display(text, value, unit);
  return text;
}

std::optional<double> numeric_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::string plain_text(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return format_float(d);
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return format_value(value);
}

bool values_match(const Json& actual, const Json& expected, double match_tol) {
  // A comparison value of null stands for no value, and a present value is
  // never equal to no value.
  if (actual.is_null() || expected.is_null()) return false;
  const auto a = numeric_value(actual);
  const auto e = numeric_value(expected);
  if (a && e) return std::fabs(*a - *e) <= match_tol;
  if (actual.is_string() && expected.is_string()) {
    const auto& x = actual.get_ref<const std::string&>();
    const auto& y = expected.get_ref<const std::string&>();
    if (x == y) return true;
    if (is_ascii(x) && is_ascii(y)) return ascii_folded_equal(x, y);
  }
  return fold(plain_text(actual), Trim::Yes) == fold(plain_text(expected), Trim::Yes);
}

namespace {

// The measured value, with what the probe noted about that reading ("29.97
// fps (variable frame rate)"); records without notes read as before.
std::string measured_text(const Json& value, std::string_view unit, const Json& properties, const std::string& field) {
  std::string text = value_text(value, unit, field);
  if (const Json* notes = member(properties, "reading_notes"); notes && notes->is_object())
    if (auto it = notes->find(field);
        it != notes->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      text += " (" + it->get<std::string>() + ")";
  return text;
}

// Why the value at `field` is missing, when a record on its path says: a
// measurement that could not be made keeps null figures and its `reason`
// text. The nearest such record speaks; records without one read as before.
std::optional<std::string> missing_reason(const Json& properties, std::string_view field) {
  for (size_t dot = field.rfind('.'); dot != std::string_view::npos && dot > 0; dot = field.rfind('.', dot - 1)) {
    const Json* record = value_at(properties, field.substr(0, dot));
    if (!record || !record->is_object()) continue;
    const Json& reason = member_or_null(*record, "reason");
    if (reason.is_string() && !reason.get_ref<const std::string&>().empty()) return reason.get<std::string>();
  }
  return std::nullopt;
}

// The ten keys and `expected`: everything the reports print.
Json judge(const CheckKeys& keys, const Json& properties) {
  const Json* field_value = keys.member(Key::Field);
  if (!field_value) defect("\"field\" is missing");
  if (!field_value->is_string()) defect("\"field\" must be text, not " + json_kind_name(*field_value));
  const std::string& field = field_value->get_ref<const std::string&>();

  std::string label;
  if (const Json* l = keys.present(Key::Label))
    label = l->is_string() ? l->get<std::string>() : format_value(*l);
  else
    label = field;

  std::string severity_token = "fail";
  if (const Json* s = keys.member(Key::Severity); s && !s->is_null() && !(s->is_string() && s->get_ref<const std::string&>().empty())) {
    if (!s->is_string()) defect("\"severity\" must be text, not " + json_kind_name(*s));
    severity_token = fold(s->get_ref<const std::string&>(), Trim::No);
  }
  const std::string_view severity_label = severity_label_of(severity_token);
  const std::string_view failing_status = severity_status(severity_token);

  std::string_view unit;
  if (const Json* u = keys.present(Key::Unit); u && u->is_string()) unit = u->get_ref<const std::string&>();

  std::vector<PathEntry> entries;
  const Json* value = nullptr;
  if (has_each(field)) {
    entries = get_each(properties, field);
    for (const auto& e : entries)
      if (e.value && !value) value = e.value;
  } else {
    value = value_at(properties, field);
  }
  const Json* rule = keys.member(Key::Rule);
  // A fact the file cannot have (the bit depth of a lossy codec) is neither
  // met nor missed: the row says so, for information.
  if (const Json* na = keys.present(Key::NotApplicable))
    if (const Json* because = condition_value(*na, properties))
      return with_expected(
          rule_result(std::move(label), field, kInfo, severity_label, requirement_text(rule, keys, unit, field),
                      "not applicable to " + codec_words(*because), std::nullopt, nullptr, nullptr, ""),
          requirement_text(rule, keys, unit, field));
  if (!value) {
    const Json* on_missing = keys.member(Key::OnMissing);
    std::string token;
    if (on_missing && !on_missing->is_null()) {
      if (!on_missing->is_string()) defect("\"on_missing\" must be text, not " + json_kind_name(*on_missing));
      token = fold(on_missing->get_ref<const std::string&>(), Trim::No);
    }
    if (token == "skip")
      return with_expected(rule_result(std::move(label), field, kPass, severity_label, "optional", "not present",
                                       std::nullopt, nullptr, nullptr, "not present; skipped"),
                           requirement_text(rule, keys, unit, field));
    std::string_view status = failing_status;
    if (!token.empty()) {
      status = kFail;
      for (const auto& [t, s] : kMissingStatus)
        if (t == token) status = s;
    }
    return with_expected(rule_result(std::move(label), field, status, severity_label, "value expected", "not set",
                                     std::nullopt, optional_text(keys, Key::Explain), fix_for(keys, properties),
                                     missing_reason(properties, field).value_or("value missing from file")),
                         requirement_text(rule, keys, unit, field));
  }

  const Comparator cmp = find_comparator(rule);
  if (!cmp) {
    std::string required = "unknown rule '" + (rule ? format_value(*rule) : format_value(Json())) + "'";
    std::string expected = required;
    return with_expected(rule_result(std::move(label), field, kFail, severity_label, std::move(required),
                                     entries.empty() ? format_value(*value, unit) : each_actual(entries, unit),
                                     std::nullopt, nullptr, nullptr, "spec error"),
                         std::move(expected));
  }

  if (!entries.empty())
    return evaluate_each(std::move(label), field, entries, cmp, keys, unit, severity_label, failing_status,
                         properties);

  Outcome outcome = cmp(*value, keys, unit);
  if (auto words = requirement_words(field, rule->get_ref<const std::string&>(), keys)) outcome.required = *words;
  std::string expected = outcome.required;
  if (outcome.passed)
    return with_expected(
        rule_result(std::move(label), field, kPass, severity_label, std::move(outcome.required),
                    measured_text(*value, unit, properties, field), std::move(outcome.delta), nullptr, nullptr, ""),
        std::move(expected));
  return with_expected(rule_result(std::move(label), field, failing_status, severity_label, std::move(outcome.required),
                                   measured_text(*value, unit, properties, field), std::move(outcome.delta),
                                   optional_text(keys, Key::Explain), fix_for(keys, properties), ""),
                       std::move(expected));
}

}  // namespace

Json evaluate_check(const Json& check, const Json& properties) {
  if (!check.is_object()) defect("a check must be an object, not " + json_kind_name(check));
  const CheckKeys keys(check);
  Json result = judge(keys, properties);
  std::string_view unit;
  if (const Json* u = keys.present(Key::Unit); u && u->is_string()) unit = u->get_ref<const std::string&>();
  auto& fields = result.get_ref<Json::object_t&>();
  fields.emplace_back("bounds"s, requirement_bounds(keys.member(Key::Rule), keys, unit));
  fields.emplace_back("track"s, track_of(keys.member(Key::Field)->get_ref<const std::string&>()));
  return result;
}

std::string requirement_of(const Json& check) {
  if (!check.is_object()) return "value expected";
  const CheckKeys keys(check);
  std::string_view unit, field;
  if (const Json* u = keys.present(Key::Unit); u && u->is_string()) unit = u->get_ref<const std::string&>();
  if (const Json* f = keys.present(Key::Field); f && f->is_string()) field = f->get_ref<const std::string&>();
  return requirement_text(keys.member(Key::Rule), keys, unit, field);
}

Json spec_with_requirements(Json spec) {
  if (Json* checks = spec.is_object() && spec.contains("checks") ? &spec["checks"] : nullptr; checks && checks->is_array())
    for (Json& check : *checks)
      if (check.is_object()) check["required"] = requirement_of(check);
  return spec;
}

Json check_result(const CheckResultParts& parts) {
  Json result = with_expected(rule_result(parts.label, parts.field, parts.status, parts.severity, parts.required,
                                          parts.actual, parts.delta, parts.explanation, parts.fix, ""),
                              parts.expected.empty() ? parts.required : parts.expected);
  auto& fields = result.get_ref<Json::object_t&>();
  fields.emplace_back("bounds"s, parts.bounds);
  fields.emplace_back("track"s, track_of(parts.field));
  return result;
}

Json run_spec(const Json& spec, const Json& properties) {
  if (!spec.is_object()) throw SpecEvaluationError("a spec must be an object, not " + json_kind_name(spec));
  const Json* name = member(spec, "name");
  if (name && !name->is_string()) throw SpecEvaluationError("\"name\" must be text, not " + json_kind_name(*name));
  const Json* checks = member(spec, "checks");
  if (checks && !checks->is_array()) throw SpecEvaluationError("\"checks\" must be a list, not " + json_kind_name(*checks));

  Json results = Json::array();
  if (checks) results.get_ref<Json::array_t&>().reserve(checks->size());
  if (checks) {
    size_t index = 0;
    for (const auto& check : *checks) {
      ++index;
      Json result;
      try {
        result = evaluate_check(check, properties);
      } catch (const SpecEvaluationError& e) {
        throw SpecEvaluationError("check " + std::to_string(index) + check_name(check) + ": " + e.what());
      }
      results.push_back(std::move(result));
    }
  }

  Json report = Json::object();
  report["spec_name"] = name ? *name : Json("Unnamed spec");
  const Json* description = member(spec, "description");
  report["spec_description"] = description ? *description : Json();
  Json counts = count_results(results);
  report["overall"] = counts["FAIL"] != 0 ? kFail : counts["WARN"] != 0 ? kWarn : kPass;
  report["counts"] = std::move(counts);
  report["results"] = std::move(results);
  for (std::string_view key : {"id", "category", "delivery_type", "status", "source", "spec_version", "version"})
    if (const Json* v = member(spec, key)) report[std::string(key)] = *v;
  return report;
}

bool is_not_checked(const Json& result) {
  return member_or_null(result, "status") == kPass && member_or_null(result, "required") == "optional" &&
         member_or_null(result, "actual") == "not present";
}

bool is_value_missing(const Json& result) {
  return member_or_null(result, "required") == "value expected" && member_or_null(result, "actual") == "not set";
}

Json count_results(const Json& results) {
  std::int64_t pass = 0, fail = 0, warn = 0, info = 0, not_checked = 0;
  if (results.is_array())
    for (const Json& result : results) {
      const Json& status = member_or_null(result, "status");
      if (is_not_checked(result)) ++not_checked;
      else if (status == kPass) ++pass;
      else if (status == kFail) ++fail;
      else if (status == kWarn) ++warn;
      else ++info;
    }
  return Json::object({{"PASS", pass}, {"FAIL", fail}, {"WARN", warn}, {"INFO", info}, {"NOT_CHECKED", not_checked}});
}

Json report_counts(const Json& report) {
  const Json& stored = member_or_null(report, "counts");
  const auto stored_count = [&stored](const char* key) {
    const Json& n = member_or_null(stored, key);
    return n.is_number_integer() ? n.get<std::int64_t>() : 0;
  };
  if (member_or_null(stored, "NOT_CHECKED").is_number_integer()) {
    Json counts = Json::object();
    for (const char* key : {"PASS", "FAIL", "WARN", "INFO", "NOT_CHECKED"}) counts[key] = stored_count(key);
    return counts;
  }
  std::int64_t not_checked = 0;
  if (const Json& results = member_or_null(report, "results"); results.is_array())
    for (const Json& result : results) not_checked += is_not_checked(result);
  // A stored "PASS" count included them; a damaged one never goes below 0.
  return Json::object({{"PASS", std::max<std::int64_t>(0, stored_count("PASS") - not_checked)},
                       {"FAIL", stored_count("FAIL")},
                       {"WARN", stored_count("WARN")},
                       {"INFO", stored_count("INFO")},
                       {"NOT_CHECKED", not_checked}});
}

std::string overall_verdict(const Json& reports) {
  bool warn = false;
  if (reports.is_array()) {
    for (const Json& report : reports) {
      const Json& overall = member_or_null(report, "overall");
      // The first FAIL settles the verdict, while a WARN must wait for the remaining reports.
      // Input that is not a list, or is empty, gives PASS.
      if (overall == kFail) return std::string(kFail);
      if (overall == kWarn) warn = true;
    }
  }
  return warn ? std::string(kWarn) : std::string(kPass);
}

}  // namespace corvane
