#include "specs_and_rules/engine.h"

#include "core/numbers.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace corvane {
namespace {

struct SeverityEntry {
  std::string_view token;
  std::string_view status;
  std::string_view label;
};

constexpr std::array<SeverityEntry, 6> _SEVERITY_TABLE{{
    {"hard", FAIL, "HARD"},
    {"fail", FAIL, "HARD"},
    {"recommended", WARN, "RECOMMENDED"},
    {"warn", WARN, "RECOMMENDED"},
    {"preferred", INFO, "PREFERRED"},
    {"info", INFO, "INFO"},
}};
constexpr SeverityEntry kUnknownSeverity{"", FAIL, "HARD"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _MISSING_STATUS{{
    {"fail", FAIL},
    {"warn", WARN},
    {"info", INFO},
}};

const SeverityEntry& severity_entry(std::string_view lowered_token) {
  for (const auto& e : _SEVERITY_TABLE)
    if (e.token == lowered_token) return e;
  return kUnknownSeverity;
}

std::string_view _severity_status(std::string_view lowered_token) { return severity_entry(lowered_token).status; }
std::string_view _severity_label(std::string_view lowered_token) { return severity_entry(lowered_token).label; }

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Trim { No, Yes };

// Lower-cases with full Unicode case mapping (the Kelvin sign folds to "k",
// so a token typed with one still matches) and optionally strips Unicode white
// space from both ends. ASCII text, which is nearly all of it, stays off ICU.
std::string fold(std::string_view text, Trim trim) {
  if (is_ascii(text)) {
    if (trim == Trim::Yes) {
      while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    }
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      begin = next;
    }
    int32_t end = length;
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

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A key that is absent or null: the two mean the same for optional keys.
const Json* present(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && !v->is_null() ? v : nullptr;
}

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

[[noreturn]] void defect(const std::string& message) { throw SpecEvaluationError(message); }

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

const Json& required_param(const Json& check, std::string_view key, std::string_view rule) {
  const Json* v = member(check, key);
  if (!v) defect("rule \"" + std::string(rule) + "\" needs " + in_quotes(key));
  return *v;
}

// A number that the comparison cannot do without once the measured value is
// numeric; anything else there is a defect of the check.
double numeric_param(const Json& value, std::string_view key) {
  auto n = _num(value);
  if (!n) {
    const std::string found = value.is_string() ? "the text \"" + value.get<std::string>() + "\"" : kind_of(value);
    defect(in_quotes(key) + " must be a number, not " + found);
  }
  return *n;
}

double match_tolerance(const Json& check, bool value_is_numeric) {
  const Json* tol = present(check, "match_tol");
  if (!tol || !value_is_numeric) return 0.0;
  return numeric_param(*tol, "match_tol");
}

// Every amount in a delta: three decimals, shown as a float with the unit.
std::string amount(double value, std::string_view unit) { return _fmt(Json(round_to(value, 3)), unit); }

struct Outcome {
  bool passed = false;
  std::string required;
  std::optional<std::string> delta;
};

Outcome _cmp_exact(const Json& value, const Json& check, std::string_view unit) {
  const Json& expected = required_param(check, "value", "exact");
  const auto a = _num(value);
  const double tol = match_tolerance(check, a.has_value());
  Outcome out;
  out.passed = _eq(value, expected, tol);
  out.required = "must be " + _fmt(expected, unit);
  const auto e = _num(expected);
  if (!out.passed && a && e) {
    const double d = *a - *e;
    out.delta = amount(std::fabs(d), unit) + (d > 0 ? " over" : " under");
  }
  return out;
}

Outcome _cmp_one_of(const Json& value, const Json& check, std::string_view unit) {
  const Json& values = required_param(check, "values", "one_of");
  if (!values.is_array()) defect("\"values\" must be a list, not " + kind_of(values));
  const auto a = _num(value);
  const double tol = match_tolerance(check, a.has_value());
  Outcome out;
  out.required = "must be one of ";
  bool first = true;
  for (const auto& entry : values) {
    if (!first) out.required += ", ";
    first = false;
    out.required += _fmt(entry, unit);
    if (!out.passed && _eq(value, entry, tol)) out.passed = true;
  }
  if (!out.passed && a) {
    std::optional<double> nearest;
    for (const auto& entry : values) {
      auto n = _num(entry);
      if (n && (!nearest || std::fabs(*a - *n) < std::fabs(*a - *nearest))) nearest = n;
    }
    if (nearest)
      out.delta = amount(std::fabs(*a - *nearest), unit) + " from nearest (" + _fmt(Json(*nearest), unit) + ")";
  }
  return out;
}

Outcome _cmp_range(const Json& value, const Json& check, std::string_view unit) {
  const Json* min = present(check, "min");
  const Json* max = present(check, "max");
  Outcome out;
  if (min && max)
    out.required = "must be between " + _fmt(*min, unit) + " and " + _fmt(*max, unit);
  else if (min)
    out.required = "must be \u2265 " + _fmt(*min, unit);
  else
    out.required = "must be \u2264 " + _fmt(max ? *max : Json(), unit);
  const auto a = _num(value);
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

Outcome _cmp_tolerance(const Json& value, const Json& check, std::string_view unit) {
  const Json& target = required_param(check, "target", "tolerance");
  const Json& tolerance = required_param(check, "tolerance", "tolerance");
  Outcome out;
  out.required = "must be " + _fmt(target, unit) + " \u00b1 " + _fmt(tolerance);
  const auto a = _num(value);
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

using Comparator = Outcome (*)(const Json&, const Json&, std::string_view);

constexpr std::array<std::pair<std::string_view, Comparator>, 4> _COMPARATORS{{
    {"exact", _cmp_exact},
    {"one_of", _cmp_one_of},
    {"range", _cmp_range},
    {"tolerance", _cmp_tolerance},
}};

Comparator find_comparator(const Json* rule) {
  if (!rule || !rule->is_string()) return nullptr;
  const auto& name = rule->get_ref<const std::string&>();
  for (const auto& [n, cmp] : _COMPARATORS)
    if (n == name) return cmp;
  return nullptr;
}

// `fix` and `explain` are meant as text; any other value is shown as its
// display text so that every result keeps the text-or-null shape.
Json optional_text(const Json& check, std::string_view key) {
  const Json* v = present(check, key);
  if (!v) return nullptr;
  return v->is_string() ? *v : Json(_fmt(*v));
}

Json _result(std::string label, const std::string& field, std::string_view status, std::string_view severity,
             std::string required, std::string actual, std::optional<std::string> delta, Json explanation,
             Json fix, std::string_view note) {
  std::string message = label;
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
  Json r = Json::object();
  r["label"] = std::move(label);
  r["field"] = field;
  r["status"] = status;
  r["severity"] = severity;
  r["required"] = std::move(required);
  r["actual"] = std::move(actual);
  r["delta"] = delta ? Json(std::move(*delta)) : Json();
  r["explanation"] = std::move(explanation);
  r["fix"] = std::move(fix);
  r["message"] = std::move(message);
  return r;
}

std::string check_name(const Json& check) {
  if (!check.is_object()) return "";
  for (std::string_view key : {"label", "field"})
    if (const Json* v = present(check, key); v && v->is_string()) return " (" + in_quotes(v->get<std::string>()) + ")";
  return "";
}

}  // namespace

const Json* _get(const Json& record, std::string_view path) {
  const Json* current = &record;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return current->is_null() ? nullptr : current;
}

std::string _fmt(const Json& value, std::string_view unit) {
  std::string text;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "not set";
    case Json::value_t::boolean:
      text = value.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      text = std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      text = std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) {
        text = "nan";
      } else if (std::isinf(d)) {
        text = d > 0 ? "inf" : "-inf";
      } else {
        // glibc's %f is exact, so ties round to even on the stored double.
        char buf[400];
        const int n = std::snprintf(buf, sizeof buf, "%.3f", d);
        text.assign(buf, static_cast<size_t>(n));
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
      }
      break;
    }
    case Json::value_t::string:
      text = value.get_ref<const std::string&>();
      break;
    default:
      text = dump_json(value);
      break;
  }
  if (!unit.empty()) {
    text += ' ';
    text += unit;
  }
  return text;
}

std::optional<double> _num(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::string _plain_text(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return format_float(d);
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return _fmt(value);
}

bool _eq(const Json& actual, const Json& expected, double match_tol) {
  // A comparison value of null stands for no value, and a present value is
  // never equal to no value.
  if (actual.is_null() || expected.is_null()) return false;
  const auto a = _num(actual);
  const auto e = _num(expected);
  if (a && e) return std::fabs(*a - *e) <= match_tol;
  if (actual.is_string() && expected.is_string()) {
    const auto& x = actual.get_ref<const std::string&>();
    const auto& y = expected.get_ref<const std::string&>();
    if (x == y) return true;
  }
  return fold(_plain_text(actual), Trim::Yes) == fold(_plain_text(expected), Trim::Yes);
}

Json evaluate_check(const Json& check, const Json& properties) {
  if (!check.is_object()) defect("a check must be an object, not " + kind_of(check));
  const Json* field_value = member(check, "field");
  if (!field_value) defect("\"field\" is missing");
  if (!field_value->is_string()) defect("\"field\" must be text, not " + kind_of(*field_value));
  const std::string& field = field_value->get_ref<const std::string&>();

  std::string label;
  if (const Json* l = present(check, "label"))
    label = l->is_string() ? l->get<std::string>() : _fmt(*l);
  else
    label = field;

  std::string severity_token = "fail";
  if (const Json* s = member(check, "severity"); s && !s->is_null() && !(s->is_string() && s->get_ref<const std::string&>().empty())) {
    if (!s->is_string()) defect("\"severity\" must be text, not " + kind_of(*s));
    severity_token = fold(s->get_ref<const std::string&>(), Trim::No);
  }
  const std::string_view severity_label = _severity_label(severity_token);
  const std::string_view failing_status = _severity_status(severity_token);

  std::string_view unit;
  if (const Json* u = present(check, "unit"); u && u->is_string()) unit = u->get_ref<const std::string&>();

  const Json* value = _get(properties, field);
  if (!value) {
    const Json* on_missing = member(check, "on_missing");
    std::string token;
    if (on_missing && !on_missing->is_null()) {
      if (!on_missing->is_string()) defect("\"on_missing\" must be text, not " + kind_of(*on_missing));
      token = fold(on_missing->get_ref<const std::string&>(), Trim::No);
    }
    if (token == "skip")
      return _result(std::move(label), field, PASS, severity_label, "optional", "not present", std::nullopt,
                     nullptr, nullptr, "not present; skipped");
    std::string_view status = failing_status;
    if (!token.empty()) {
      status = FAIL;
      for (const auto& [t, s] : _MISSING_STATUS)
        if (t == token) status = s;
    }
    return _result(std::move(label), field, status, severity_label, "value expected", "not set", std::nullopt,
                   optional_text(check, "explain"), optional_text(check, "fix"), "value missing from file");
  }

  const Json* rule = member(check, "rule");
  const Comparator cmp = find_comparator(rule);
  if (!cmp)
    return _result(std::move(label), field, FAIL, severity_label,
                   "unknown rule '" + (rule ? _fmt(*rule) : _fmt(Json())) + "'", _fmt(*value, unit), std::nullopt,
                   nullptr, nullptr, "spec error");

  Outcome outcome = cmp(*value, check, unit);
  if (outcome.passed)
    return _result(std::move(label), field, PASS, severity_label, std::move(outcome.required), _fmt(*value, unit),
                   std::move(outcome.delta), nullptr, nullptr, "");
  return _result(std::move(label), field, failing_status, severity_label, std::move(outcome.required),
                 _fmt(*value, unit), std::move(outcome.delta), optional_text(check, "explain"),
                 optional_text(check, "fix"), "");
}

Json run_spec(const Json& spec, const Json& properties) {
  if (!spec.is_object()) throw SpecEvaluationError("a spec must be an object, not " + kind_of(spec));
  const Json* name = member(spec, "name");
  if (name && !name->is_string()) throw SpecEvaluationError("\"name\" must be text, not " + kind_of(*name));
  const Json* checks = member(spec, "checks");
  if (checks && !checks->is_array()) throw SpecEvaluationError("\"checks\" must be a list, not " + kind_of(*checks));

  Json results = Json::array();
  size_t counts[4] = {0, 0, 0, 0};  // PASS, FAIL, WARN, INFO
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
      const auto& status = result["status"].get_ref<const std::string&>();
      if (status == PASS) ++counts[0];
      else if (status == FAIL) ++counts[1];
      else if (status == WARN) ++counts[2];
      else ++counts[3];
      results.push_back(std::move(result));
    }
  }

  Json report = Json::object();
  report["spec_name"] = name ? *name : Json("Unnamed spec");
  const Json* description = member(spec, "description");
  report["spec_description"] = description ? *description : Json();
  report["overall"] = counts[1] ? FAIL : counts[2] ? WARN : PASS;
  report["counts"] = Json::object({{"PASS", counts[0]}, {"FAIL", counts[1]}, {"WARN", counts[2]}, {"INFO", counts[3]}});
  report["results"] = std::move(results);
  for (std::string_view key : {"id", "category", "delivery_type", "status", "source", "spec_version", "version"})
    if (const Json* v = member(spec, key)) report[std::string(key)] = *v;
  return report;
}

}  // namespace corvane
