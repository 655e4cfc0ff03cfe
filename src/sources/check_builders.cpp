#include "sources/check_builders.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane {
namespace {

// The keys after `field`, `label` and `rule`; the first six are operands.
enum class Part : std::uint8_t {
  Value, Values, Min, Max, Target, Tolerance, Severity, Unit, MatchTol, OnMissing, Fix, Explain, FixWhen, NotApplicable
};
constexpr std::size_t kPartCount = 14;
constexpr std::array<const char*, kPartCount> kPartKeys = {
    "value", "values", "min", "max", "target", "tolerance",
    "severity", "unit", "match_tol", "on_missing", "fix", "explain", "fix_when", "not_applicable"};

// Text parts count as given when not empty; the others when not null.
bool is_text_part(Part p) {
  return p == Part::Severity || p == Part::Unit || p == Part::OnMissing || p == Part::Fix || p == Part::Explain;
}

enum class When : std::uint8_t { Always, Given };

struct Slot {
  Part part;
  When when;
};

struct Layout {
  const char* rule;
  std::size_t count;
  std::array<Slot, 9> slots;
};

enum Rule : std::size_t { kExact, kOneOf, kRange, kTolerance };

using P = Part;
constexpr When A = When::Always;
constexpr When G = When::Given;

// [order][rule]: the keys of each rule in each order, after the head.
constexpr std::array<std::array<Layout, 4>, 2> kLayouts = {{
    // KeyOrder::Catalogue: the operands, severity, then the optional keys.
    {{
        {"exact", 9,
         {{{P::Value, A}, {P::Severity, A}, {P::Unit, G}, {P::MatchTol, G}, {P::OnMissing, G}, {P::Fix, G},
           {P::Explain, G}, {P::FixWhen, G}, {P::NotApplicable, G}}}},
        {"one_of", 9,
         {{{P::Values, A}, {P::Severity, A}, {P::Unit, G}, {P::MatchTol, G}, {P::OnMissing, G}, {P::Fix, G},
           {P::Explain, G}, {P::FixWhen, G}, {P::NotApplicable, G}}}},
        {"range", 9,
         {{{P::Severity, A}, {P::Min, G}, {P::Max, G}, {P::Unit, G}, {P::OnMissing, G}, {P::Fix, G},
           {P::Explain, G}, {P::FixWhen, G}, {P::NotApplicable, G}}}},
        {"tolerance", 9,
         {{{P::Target, A}, {P::Tolerance, A}, {P::Severity, A}, {P::Unit, G}, {P::OnMissing, G}, {P::Fix, G},
           {P::Explain, G}, {P::FixWhen, G}, {P::NotApplicable, G}}}},
    }},
    // KeyOrder::Preset: the keys composed specs have always had, the
    // record-dependent keys, then the fix and the explanation last.
    {{
        {"exact", 8,
         {{{P::Value, A}, {P::OnMissing, A}, {P::Unit, G}, {P::MatchTol, G}, {P::FixWhen, G}, {P::NotApplicable, G},
           {P::Fix, G}, {P::Explain, G}}}},
        {"one_of", 7,
         {{{P::Values, A}, {P::Unit, G}, {P::MatchTol, G}, {P::FixWhen, G}, {P::NotApplicable, G}, {P::Fix, G},
           {P::Explain, G}}}},
        {"range", 9,
         {{{P::Severity, A}, {P::OnMissing, A}, {P::Min, G}, {P::Max, G}, {P::Unit, G}, {P::FixWhen, G},
           {P::NotApplicable, G}, {P::Fix, G}, {P::Explain, G}}}},
        {"tolerance", 9,
         {{{P::Target, A}, {P::Tolerance, A}, {P::Unit, A}, {P::Severity, A}, {P::OnMissing, A}, {P::FixWhen, G},
           {P::NotApplicable, G}, {P::Fix, G}, {P::Explain, G}}}},
    }},
}};

// Every part of one check; operands the rule does not take stay null.
struct Parts {
  std::array<Json, kPartCount> at{};

  explicit Parts(const CheckOptions& o) {
    set(P::Severity, o.severity);
    set(P::Unit, o.unit);
    set(P::MatchTol, o.match_tol);
    set(P::OnMissing, o.on_missing);
    set(P::Fix, o.fix);
    set(P::Explain, o.explain);
    set(P::FixWhen, o.fix_when);
    set(P::NotApplicable, o.not_applicable);
  }
  Parts& set(Part p, Json v) {
    at[static_cast<std::size_t>(p)] = std::move(v);
    return *this;
  }
};

bool is_given(Part p, const Json& v) {
  if (is_text_part(p)) return v.is_string() && !v.get_ref<const std::string&>().empty();
  return !v.is_null();
}

Json write_check(std::string_view field, std::string_view label, Rule rule, KeyOrder order, Parts& parts) {
  const Layout& layout = kLayouts[order == KeyOrder::Catalogue ? 0 : 1][rule];
  Json c = Json::object();
  c["field"] = field;
  c["label"] = label;
  c["rule"] = layout.rule;
  for (std::size_t i = 0; i < layout.count; ++i) {
    const Slot s = layout.slots[i];
    Json& v = parts.at[static_cast<std::size_t>(s.part)];
    if (s.when == When::Always || is_given(s.part, v)) c[kPartKeys[static_cast<std::size_t>(s.part)]] = std::move(v);
  }
  return c;
}

}  // namespace

Json exact(std::string_view field, std::string_view label, Json value, const CheckOptions& o, KeyOrder order) {
  return write_check(field, label, kExact, order, Parts(o).set(P::Value, std::move(value)));
}

Json one_of(std::string_view field, std::string_view label, Json values, const CheckOptions& o, KeyOrder order) {
  return write_check(field, label, kOneOf, order, Parts(o).set(P::Values, std::move(values)));
}

Json rng(std::string_view field, std::string_view label, Json lo, Json hi, const CheckOptions& o, KeyOrder order) {
  return write_check(field, label, kRange, order, Parts(o).set(P::Min, std::move(lo)).set(P::Max, std::move(hi)));
}

Json tol(std::string_view field, std::string_view label, Json target, Json tolerance, const CheckOptions& o,
         KeyOrder order) {
  return write_check(field, label, kTolerance, order,
                     Parts(o).set(P::Target, std::move(target)).set(P::Tolerance, std::move(tolerance)));
}

namespace {
Json when_value(std::string_view field, std::string_view value, std::string_view fix) {
  Json entry = Json::object();
  entry["field"] = field;
  entry["values"] = Json::array({value});
  entry["fix"] = fix;
  return entry;
}
}  // namespace

Json fix_for_range(std::string_view range, std::string_view fix) {
  return Json::array({when_value("video.dynamic_range", range, fix)});
}

namespace {
// An SDR file gets an HDR grade, one of the other HDR curve a conversion.
Json hdr_target_fixes(std::string_view takes, std::string_view other, std::string_view other_transfer) {
  Json out = fix_for_range("SDR", kHdrTargetSdrFileFix);
  const auto a = [](std::string_view curve) { return std::string(curve == "HLG" ? "an " : "a ") + std::string(curve); };
  out.push_back(when_value("video.color_transfer", other_transfer,
                           "This target takes " + std::string(takes) + ": deliver " + a(takes) +
                               " version of the programme (" + a(other) + "-to-" + std::string(takes) +
                               " conversion), not a retagged " + std::string(other) + " file"));
  return out;
}
}  // namespace

Json pq_target_fixes() { return hdr_target_fixes("PQ", "HLG", "arib-std-b67"); }

Json hlg_target_fixes() { return hdr_target_fixes("HLG", "PQ", "smpte2084"); }

Json lossy_audio_codecs_condition() {
  Json c = Json::object();
  c["field"] = "audio.codec";
  c["values"] = Json::array({"aac", "aac_latm", "ac3", "eac3", "ac4", "mp1", "mp2", "mp3", "opus", "vorbis", "dts",
                             "wmav1", "wmav2", "amr_nb", "amr_wb"});
  return c;
}

Json size_checks(Json w, Json h, const CheckOptions& options, KeyOrder order) {
  CheckOptions o = options;
  o.unit = "px";
  return Json::array({exact("video.width", "Width", std::move(w), o, order),
                      exact("video.height", "Height", std::move(h), o, order)});
}

}  // namespace corvane
