/*
 * Builds check records as JSON objects, and ready-made groups of them for the picture, flashing
 * and audio analyses. Each of the four rule builders gathers the options and its operands into one
 * set of parts, and a single writer copies them out by a table that says, for the key order and
 * the rule, which keys appear, in what sequence, and whether an absent one is left out. The groups
 * name no order, so they come out in the catalogue's. Nothing is kept between calls. To move a key
 * or change when it appears, edit the table, not the builders.
 */
#include "sources/check_builders.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {
namespace {

// The keys after `field`, `label` and `rule`; the first six are operands.
enum class Part : std::uint8_t {
  Value, Values, Min, Max, Target, Tolerance, Severity, Unit, MatchTol, OnMissing, Fix, Explain, FixWhen, NotApplicable
};
// Must equal the number of `Part` values: a part's value indexes both `kPartKeys` and `Parts::at`,
// so a new part needs a higher count and its name at the same position, or values land under the
// wrong key.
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
  // The slots in use, which the writer must not run past. Unused ones are zero, which reads as
  // `Value` with `Always`: running over all nine would add a null `value` key to a preset "one_of"
  // check, which uses seven.
  std::size_t count;
  std::array<Slot, 9> slots;
};

// Unscoped so that a rule can index a row of `kLayouts` directly; the order here must match the
// order of the rows in both halves of that table.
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
  // Returns the object itself so that the builders can chain calls on a temporary `Parts`, which
  // lives until the `write_check` call it is passed to has finished.
  Parts& set(Part p, Json v) {
    at[static_cast<std::size_t>(p)] = std::move(v);
    return *this;
  }
};

bool is_given(Part p, const Json& v) {
  // The type is tested first because `get_ref` to a string throws on a value of another type; a
  // null `unit` simply reads as not given.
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
    // Moving the value out is sound because no layout names a part twice and the builders do not
    // use `parts` afterwards. A part without a slot is dropped silently: `match_tol` has none
    // under "range" and "tolerance" in either order.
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
  // With `lo` null, `hi` 0 and default options in the catalogue's order, the keys are `field`,
  // `label`, `rule`, `severity` and `max`: the null `min` is left out, while 0 counts as given.
  return write_check(field, label, kRange, order, Parts(o).set(P::Min, std::move(lo)).set(P::Max, std::move(hi)));
}

Json tol(std::string_view field, std::string_view label, Json target, Json tolerance, const CheckOptions& o,
         KeyOrder order) {
  // Both operands sit in `Always` slots, so a null target or tolerance stays visible in the record
  // as null, where a null range bound would vanish.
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
  // An array even for one entry, so that the result can serve as `fix_when` directly or have
  // further entries appended, as `hdr_target_fixes` does.
  return Json::array({when_value("video.dynamic_range", range, fix)});
}

namespace {
// An SDR file gets an HDR grade, one of the other HDR curve a conversion.
Json hdr_target_fixes(std::string_view takes, std::string_view other, std::string_view other_transfer) {
  // The SDR entry comes first and the engine takes the first that matches, so a file whose range
  // reads as SDR is told to get an HDR grade whatever its transfer tag says.
  Json out = fix_for_range("SDR", kHdrTargetSdrFileFix);
  // The article follows the spoken name: "an HLG" but "a PQ". A further curve would need its own
  // case here.
  const auto a = [](std::string_view curve) { return std::string(curve == "HLG" ? "an " : "a ") + std::string(curve); };
  out.push_back(when_value("video.color_transfer", other_transfer,
                           "This target takes " + std::string(takes) + ": deliver " + a(takes) +
                               " version of the programme (" + a(other) + "-to-" + std::string(takes) +
                               " conversion), not a retagged " + std::string(other) + " file"));
  return out;
}
}  // namespace

// Here `takes` is "PQ" and `other` is "HLG", so the second entry asks for "a PQ version of the
// programme (an HLG-to-PQ conversion), not a retagged HLG file". It is chosen by "arib-std-b67",
// FFmpeg's name for the HLG transfer, as "smpte2084" is for PQ.
Json pq_target_fixes() { return hdr_target_fixes("PQ", "HLG", "arib-std-b67"); }

Json hlg_target_fixes() { return hdr_target_fixes("HLG", "PQ", "smpte2084"); }

// Unlike a `fix_when` entry, this condition carries no `fix`. A codec that is not listed, such as
// "flac" or "pcm_s24le", leaves the check in force.
Json lossy_audio_codecs_condition() {
  Json c = Json::object();
  c["field"] = "audio.codec";
  c["values"] = Json::array({"aac", "aac_latm", "ac3", "eac3", "ac4", "mp1", "mp2", "mp3", "opus", "vorbis", "dts",
                             "wmav1", "wmav2", "amr_nb", "amr_wb"});
  return c;
}

Json size_checks(Json w, Json h, const CheckOptions& options, KeyOrder order) {
  CheckOptions o = options;
  // Set on a copy, so the caller's options stay as they were and a `unit` given in them is
  // overridden. Any `fix` or `explain` is shared by both checks, so its words must suit width and
  // height alike.
  o.unit = "px";
  return Json::array({exact("video.width", "Width", std::move(w), o, order),
                      exact("video.height", "Height", std::move(h), o, order)});
}

namespace {
// Begins with a space because it is appended straight after a finished sentence. That sentence is
// made a `std::string` first, since two character pointers cannot be added.
constexpr const char* kScreeningNote =
    " This is a screening check, not a certified test: where the broadcaster asks for a certificate, have the "
    "programme tested by a certified PSE tester.";
}  // namespace

Json levels_block(std::string_view severity) {
  // The null lower bound leaves `max` 0 as the only limit in each record. The 1 % allowance
  // belongs to how a frame comes to be counted, so raising `max` would allow whole frames beyond
  // it, not a larger area.
  const std::string s(severity);
  // R 103 disregards faults that cover less than 1 % of the picture: a
  // frame counts only above that share, so a few keyed pixels never fail.
  return Json::array({
      rng("qc.levels.frames_out_of_range", "Luma and RGB levels (EBU R 103)", nullptr, 0,
          {.unit = "frames",
           .severity = s,
           .on_missing = "skip",
           .fix = "Legalise levels in the grade, or apply a broadcast-safe limiter.",
           .explain = "Luma and each of R', G', B' must stay within -5 % to 105 % of nominal black to white "
                      "(EBU R 103; an HDR picture within -7 % to 109 %). A frame counts when more than 1 % of its "
                      "pixels are outside; smaller areas are allowed."}),
      rng("qc.levels.frames_out_of_gamut", "Colour gamut (EBU R 103)", nullptr, 0,
          {.unit = "frames",
           .severity = s,
           .on_missing = "skip",
           .fix = "Bring the out-of-gamut colours into range in the grade, or apply a broadcast-safe gamut limiter.",
           .explain = "Colours must convert to R', G', B' levels within -5 % to 105 % (EBU R 103; an HDR picture "
                      "within -7 % to 109 %): outside it they clip or shift hue on air. A frame counts when more "
                      "than 1 % of its pixels are outside; smaller areas are allowed."}),
  });
}

Json pse_block(std::string_view severity) {
  const std::string s(severity);
  // The limit of three stands both in the operand and in the words of `fix` and `explain`, so the
  // two must change together. The pattern check ignores `severity`, so a stricter block leaves it
  // RECOMMENDED, and it sets no `unit`, so its record has no such key.
  return Json::array({
      rng("qc.pse.max_flashes_per_s", "Flashing (PSE)", nullptr, 3,
          {.unit = "flashes/s",
           .severity = s,
           .on_missing = "skip",
           .fix = "Reduce the flashing to at most three flashes in any second, or lower its contrast or the part of "
                  "the screen it covers.",
           .explain = std::string("More than three flashes in any one second can provoke seizures in viewers "
                                  "with photosensitive epilepsy (Ofcom guidance, ITU-R BT.1702).") +
                      kScreeningNote}),
      rng("qc.pse.max_red_flashes_per_s", "Red flashing (PSE)", nullptr, 3,
          {.unit = "flashes/s",
           .severity = s,
           .on_missing = "skip",
           .fix = "Reduce or desaturate the red flashing to at most three flashes in any second.",
           .explain = std::string("Flashes to or from saturated red are the most hazardous: at most three in any "
                                  "one second (Ofcom guidance, ITU-R BT.1702).") +
                      kScreeningNote}),
      rng("qc.pse.pattern_count", "Regular patterns (PSE)", nullptr, 0,
          {.severity = "RECOMMENDED",
           .on_missing = "skip",
           .fix = "Review the patterned passages: reduce the pattern's contrast, size or movement.",
           .explain = std::string("Regular stripes, grids or checks over a large part of the screen can provoke "
                                  "seizures too (Ofcom guidance, ITU-R BT.1702).") +
                      kScreeningNote}),
  });
}

Json interlace_check(std::string_view severity) {
  // Compared with the boolean true, not with text. The result is a single check object rather than
  // an array, so a caller joining it to one of the blocks must append it as one element.
  return exact("qc.interlace.consistent", "Interlace and field order", true,
               {.severity = std::string(severity),
                .on_missing = "skip",
                .fix = "Make the file declare the scan its picture has: correct the flag of a picture whose fields "
                       "are right, and convert the field order, remove the pulldown or deinterlace one whose "
                       "fields are not.",
                .explain = "Measured field by field, the picture must have the scan and field order the file "
                           "declares: an interlaced picture flagged progressive combs, telecined film flagged "
                           "progressive stutters, and fields shown in the wrong order judder."});
}

Json active_picture_check(std::string_view severity) {
  // The accepted value is the text "none"; any kind of bars is reported under the same field, so
  // one exact check covers letterbox, pillarbox and windowbox.
  return exact("qc.active_picture.bars", "Active picture (bars)", "none",
               {.severity = std::string(severity),
                .on_missing = "skip",
                .fix = "Deliver the picture full frame, or at the size and shape of its active picture, and let "
                       "the player or broadcaster add any bars.",
                .explain = "Bars baked into the picture (letterbox, pillarbox or windowbox) are shown again inside "
                           "the bars a screen of another shape adds; flagged for review."});
}

Json audio_checks_block(std::string_view severity) {
  const std::string s(severity);
  // Four of the five checks limit a count to 0. The DC offset is a measured level, and its limit
  // is in percent: 0.1 means 0.001 of full scale, so the field must hold a percentage, not a
  // fraction. The -60 dBFS, 120 Hz and 20 dB figures appear only in the texts here, not as
  // operands, so editing them changes the explanation and not what is counted.
  return Json::array({
      rng("qc.audio_check_counts.out_of_phase_tracks", "Stereo phase", nullptr, 0,
          {.unit = "tracks",
           .severity = s,
           .on_missing = "skip",
           .fix = "Find the channel with inverted polarity in the mix and correct it.",
           .explain = "Stereo whose channels are out of phase cancels when it is folded down to mono, as many "
                      "receivers and speakers do."}),
      rng("qc.audio_check_counts.dual_mono_tracks", "Dual mono", nullptr, 0,
          {.unit = "tracks",
           .severity = "INFO",
           .on_missing = "skip",
           .fix = "Where the track should be stereo, deliver the stereo mix.",
           .explain = "A stereo track whose two channels are the same carries mono sound; flagged for review "
                      "(INFO)."}),
      rng("qc.audio_check_counts.silent_channels", "Silent channel", nullptr, 0,
          {.unit = "channels",
           .severity = s,
           .on_missing = "skip",
           .fix = "Check the channel routing of the mix and the export: sound is missing from a channel.",
           .explain = "A channel silent throughout (peak below -60 dBFS) while the other channels of its track "
                      "carry sound is usually a routing fault. A silent LFE is not counted."}),
      rng("qc.audio_check_counts.dc_offset_max_pct", "DC offset", nullptr, 0.1,
          {.unit = "%",
           .severity = s,
           .on_missing = "skip",
           .fix = "Remove the DC offset with a DC (high-pass) filter on the affected channels.",
           .explain = "A DC offset over 0.1 % of full scale wastes headroom and makes clicks at edits."}),
      rng("qc.audio_check_counts.lfe_full_band_tracks", "LFE band (120 Hz)", nullptr, 0,
          {.unit = "tracks",
           .severity = s,
           .on_missing = "skip",
           .fix = "Low-pass the LFE at 120 Hz and keep full-band sound in the main channels.",
           .explain = "The LFE carries only sound below 120 Hz; a level above 120 Hz within 20 dB of the "
                      "channel's whole level means full-band sound was routed to it."}),
  });
}

}  // namespace corvane
