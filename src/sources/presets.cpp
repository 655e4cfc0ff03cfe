/*
 * Builds a delivery spec by pairing a picture-geometry preset with a platform preset, then
 * applying an optional loudness target and an HDR mode. The two preset tables are built once and
 * stay read-only, so each composed spec works on copies of their checks. A command-line text goes
 * through parse_compose into a request object, and compose_spec takes such an object apart,
 * validates its values and appends geometry, platform, loudness and true-peak checks in that
 * order. Request values may be JSON numbers or text, since parse_compose stores what it reads as
 * strings; the helpers in the unnamed namespace accept both. Bad values end in a ValueError, while
 * a malformed text is reported through parse_compose's error argument.
 */
#include "sources/presets.h"

#include "core/errors.h"
#include "core/numbers.h"
#include "sources/check_builders.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace corvane {
namespace {

// Passed to each builder call here, so that preset checks share one key layout; with_after_operand
// works around the keys this layout has no place for.
constexpr KeyOrder kPreset = KeyOrder::Preset;

enum class Hdr { Pq, Hlg };

// One selectable HDR mode: `id` is matched against the request, `label` ends the spec's name and
// `description` is appended to the platform's note.
struct HdrMode {
  Hdr hdr;
  const char* id;
  const char* label;
  const char* description;
};

// The descriptions begin with a space because compose_spec appends them straight onto a finished
// sentence. hdr_mode returns pointers into this array, and hdr_modes_public lists it in this
// order.
constexpr HdrMode kHdrModes[] = {
    {Hdr::Pq, "pq", "HDR10 (PQ)", " HDR delivery: BT.2020 colour, PQ transfer, 10-bit; levels judged as HDR."},
    {Hdr::Hlg, "hlg", "HLG", " HDR delivery: BT.2020 colour, HLG transfer, 10-bit; levels judged as HDR."},
};

// Fix and explanation texts shared by several platforms, worded as the
// library words the same checks.
const CheckOptions kContainer{.on_missing = "warn",
                              .fix = "Wrap the export in an MP4/MOV container.",
                              .explain = "Delivery container must be MP4/MOV."};
const CheckOptions kVideoCodec{.fix = "Re-encode with the required video codec.",
                               .explain = "Video codec must be one the target accepts."};
// Unlike the container and scan-type options, an unreadable codec fails here instead of warning: a
// master that cannot be shown to be ProRes is not accepted.
const CheckOptions kProres{
    .on_missing = "fail", .fix = "Export Apple ProRes.", .explain = "Master must be Apple ProRes."};
// Shared by the web and broadcast lists, so a change of wording or of `on_missing` reaches both.
const CheckOptions kProgressive{.on_missing = "warn",
                                .fix = kProgressiveFix,
                                .explain = "Progressive scan is expected for this delivery."};
// Every platform here takes SDR: an HDR file is told to deliver an SDR
// grade, never to retag itself.
const CheckOptions kRec709Primaries{.on_missing = "warn",
                                    .fix = kRec709PrimariesFix,
                                    .explain = "SDR HD/UHD deliverables must carry Rec.709 primaries.",
                                    .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)};

// The same width and height feed the checks and the fix text, so the advice cannot name another
// size than the one tested: 1920 and 1080 give "Conform/scale the picture to 1920×1080". Nothing
// is validated here; compose_spec refuses zero and negative custom sizes before calling.
Json preset_size_checks(std::int64_t w, std::int64_t h) {
  const std::string fix = "Conform/scale the picture to " + std::to_string(w) + "\u00d7" + std::to_string(h) +
                          ", padding or cropping rather than stretching a picture of another shape.";
  return size_checks(w, h,
                     {.on_missing = "fail",
                      .fix = fix,
                      .explain = "The delivery's frame size is fixed: no other size plays as intended."},
                     kPreset);
}

// The tolerance is in units of the ratio itself, so 2.39 takes 2.37 to 2.41. That leaves room for
// whole-pixel sizes, as 4096×1716 is really about 2.387, yet keeps 1.85 (up to 1.87) apart from
// 1.90 (from 1.88).
Json preset_aspect_checks(double target, double tolerance = 0.02) {
  return Json::array({tol(kAspectRatioField, "Aspect ratio", target, tolerance,
                          {.severity = "fail",
                           .on_missing = "warn",
                           .fix = "Reframe or pad/crop to the required aspect ratio.",
                           .explain = "Frame shape must match the delivery aspect ratio."},
                          kPreset)});
}

// The list for SDR web delivery; only the accepted codecs differ between platforms.
// hdr_platform_checks later finds the pix_fmt and colour-primaries entries by their field names,
// so renaming a field here would leave the SDR demand standing in an HDR spec.
Json web_video(Json codecs = Json::array({"h264", "hevc"})) {
  return Json::array({
      exact("container", "Container", kMp4Container, kContainer, kPreset),
      one_of("video.codec", "Video codec", std::move(codecs), kVideoCodec, kPreset),
      exact("video.pix_fmt", "Chroma / bit depth", "yuv420p",
            {.on_missing = "fail",
             .fix = "Export 8-bit 4:2:0 video (yuv420p).",
             .explain = "Web and social players expect 8-bit 4:2:0 video.",
             .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)},
            kPreset),
      exact("video.field_order", "Scan type", "progressive", kProgressive, kPreset),
      exact("video.color_primaries", "Colour primaries", "bt709", kRec709Primaries, kPreset),
      exact("audio.codec", "Audio codec", "aac",
            {.on_missing = "fail", .fix = "Encode audio as AAC-LC.", .explain = "Platform expects AAC audio."},
            kPreset),
      one_of(
          "audio.sample_rate", "Audio sample rate", Json::array({48000, 96000}),
          {.unit = "Hz", .fix = "Resample audio to 48000 Hz.", .explain = "Sample rate must match the delivery spec."},
          kPreset),
  });
}

// The PCM audio of a ProRes master.
Json pcm_audio() {
  // Shared by the broadcast and cinema lists. A sample rate that cannot be read fails a master,
  // and 48000 is the only rate taken, whereas the web list also allows 96000.
  return Json::array({
      one_of("audio.codec", "Audio codec", Json::array({"pcm_s16le", "pcm_s24le"}),
             {.fix = "Deliver uncompressed PCM audio.", .explain = "Professional masters use uncompressed PCM."},
             kPreset),
      exact("audio.sample_rate", "Audio sample rate", 48000,
            {.unit = "Hz",
             .on_missing = "fail",
             .fix = "Resample audio to 48000 Hz.",
             .explain = "Sample rate must match the delivery spec."},
            kPreset),
  });
}

// Carries two colour tags, primaries and transfer, where the web list has one. Both give way to a
// single HDR block when an HDR mode is chosen.
Json broadcast_video() {
  Json checks = Json::array({
      exact("container", "Container", kMp4Container, kContainer, kPreset),
      exact("video.codec", "Video codec", "prores", kProres, kPreset),
      exact("video.field_order", "Scan type", "progressive", kProgressive, kPreset),
      exact("video.color_primaries", "Colour primaries", "bt709", kRec709Primaries, kPreset),
      exact("video.color_transfer", "Transfer (gamma)", "bt709",
            {.on_missing = "warn",
             .fix = kRec709TransferFix,
             .explain = "Transfer must be Rec.709 (BT.1886) for SDR.",
             .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)},
            kPreset),
  });
  // The loop keeps the temporary array alive until it ends, so its elements can be moved out
  // instead of copied.
  for (Json& c : pcm_audio()) checks.push_back(std::move(c));
  return checks;
}

// HDR: the colour checks of the HDR10 or HLG library block, in the
// presets' form. The preset order has no place for `severity` or
// `on_missing` in a "one_of" check (nor `severity` in an "exact" one), so the
// checks that need them carry them straight after their operand.
Json with_after_operand(Json check, const Json& extra) {
  // Rebuilds the object key by key, because adding the extras to the finished check would put them
  // at its end. With {"on_missing": "warn"}, the new key lands directly after `values` and the
  // remaining keys follow. A check with neither `value` nor `values`, such as a range, would come
  // back without the extras.
  Json out = Json::object();
  for (auto& [key, value] : check.items()) {
    out[key] = std::move(value);
    if (key == "value" || key == "values")
      for (const auto& [k, v] : extra.items()) out[k] = v;
  }
  return out;
}

// An SDR file on an HDR target needs an HDR grade, never a retag.
CheckOptions hdr_options(const char* fix, const char* explain) {
  // Sets no severity. The mastering-display check, which must only warn, therefore adds its own
  // through with_after_operand.
  return {.on_missing = "warn", .fix = fix, .explain = explain, .fix_when = fix_for_range("SDR", kHdrTargetSdrFileFix)};
}

const char* const kBt2020Fix = "Master and tag with BT.2020 primaries.";
const char* const kTenBitFix = "Export 10-bit (or higher).";

// HLG yields three checks: primaries, transfer and bit depth. PQ yields five, adding matrix
// coefficients and mastering-display metadata. The transfer and matrix checks each list two
// spellings of one value, so a file passes whichever one its metadata reports. The bit-depth range
// has 10 as its lower end and null as its upper, so 12-bit passes too.
Json hdr_colour_checks(Hdr hdr) {
  const Json warn_if_missing{{"on_missing", "warn"}};
  if (hdr == Hdr::Hlg)
    return Json::array({
        exact("video.color_primaries", "Colour primaries", "bt2020",
              hdr_options(kBt2020Fix, "HLG uses BT.2020 primaries."), kPreset),
        with_after_operand(
            one_of("video.color_transfer", "Transfer (HLG)", Json::array({"arib-std-b67", "arib-std-b67 (HLG)"}),
                   {.fix = "Use the HLG (ARIB STD-B67) transfer function, converting a picture graded for another "
                           "curve rather than retagging it.",
                    .explain = "HLG requires the ARIB STD-B67 transfer curve.",
                    .fix_when = hlg_target_fixes()},
                   kPreset),
            warn_if_missing),
        rng("video.bit_depth", "Bit depth", 10, nullptr,
            {.unit = "bit", .severity = "fail", .on_missing = "warn", .fix = kTenBitFix,
             .explain = "HLG requires at least 10-bit."},
            kPreset),
    });
  return Json::array({
      exact("video.color_primaries", "Colour primaries", "bt2020",
            hdr_options(kBt2020Fix, "HDR10 uses the BT.2020 wide-gamut primaries."), kPreset),
      with_after_operand(
          one_of("video.color_transfer", "Transfer (PQ)", Json::array({"smpte2084", "smpte2084 (PQ)"}),
                 {.fix = "Use the PQ (SMPTE ST 2084) transfer function, converting a picture graded for another curve "
                         "rather than retagging it.",
                  .explain = "HDR10 requires the PQ / ST 2084 transfer curve.",
                  .fix_when = pq_target_fixes()},
                 kPreset),
          warn_if_missing),
      with_after_operand(
          one_of("video.matrix_coefficients", "Matrix coefficients", Json::array({"bt2020nc", "bt2020_ncl"}),
                 {.fix = "Encode with BT.2020 non-constant-luminance matrix coefficients, converting a picture "
                         "encoded with another matrix rather than retagging it.",
                  .explain = "HDR10 typically uses BT.2020 non-constant luminance.",
                  .fix_when = fix_for_range("SDR", kHdrTargetSdrFileFix)},
                 kPreset),
          Json{{"severity", "warn"}, {"on_missing", "warn"}}),
      rng("video.bit_depth", "Bit depth", 10, nullptr,
          {.unit = "bit", .severity = "fail", .on_missing = "warn", .fix = kTenBitFix,
           .explain = "HDR10 requires at least 10-bit to avoid banding."},
          kPreset),
      with_after_operand(exact("video.mastering_display", "Mastering-display metadata", true,
                               hdr_options("Embed SMPTE ST 2086 mastering-display metadata.",
                                           "HDR10 static metadata should carry the mastering display volume. "
                                           "Detected from embedded media, not the filename."),
                               kPreset),
                         Json{{"severity", "warn"}}),
  });
}

// The lookup is on a const object and so cannot add a key: each check passed in must already have
// a `field`.
bool is_colour_tag(const Json& check) {
  const Json& field = check["field"];
  return field == "video.color_primaries" || field == "video.color_transfer" || field == "video.matrix_coefficients";
}

// A platform's checks for an HDR delivery: its colour tags give way to the
// HDR block, in the place of the first, and its 8-bit picture to 10-bit.
Json hdr_platform_checks(const Json& checks, Hdr hdr) {
  // Worked example: the web list has seven checks, one of them a colour tag, so PQ gives 7 - 1 + 5
  // = 11 and HLG 7 - 1 + 3 = 9. The broadcast list has two colour tags among its seven and gives
  // 10 or 8. The table's own list is left untouched.
  Json out = Json::array();
  bool colour_placed = false;
  for (const Json& check : checks) {
    if (is_colour_tag(check)) {
      if (!colour_placed)
        for (Json& c : hdr_colour_checks(hdr)) out.push_back(std::move(c));
      // Set on each colour tag, so a second or third one is dropped without adding the block
      // again. Because the block goes in only where a colour tag is met, a list that has none
      // receives no HDR block.
      colour_placed = true;
    } else if (check["field"] == "video.pix_fmt") {
      out.push_back(exact("video.pix_fmt", "Chroma / bit depth", "yuv420p10le",
                          {.on_missing = "fail",
                           .fix = "Export 10-bit 4:2:0 video (yuv420p10le).",
                           .explain = "HDR web delivery expects 10-bit 4:2:0 video.",
                           .fix_when = fix_for_range("SDR", kHdrTargetSdrFileFix)},
                          kPreset));
    } else {
      // Container, codec, scan type and audio demands do not depend on the dynamic range and are
      // copied as they are.
      out.push_back(check);
    }
  }
  return out;
}

Json cinema_video() {
  Json checks = Json::array({exact("video.codec", "Video codec", "prores", kProres, kPreset)});
  for (Json& c : pcm_audio()) checks.push_back(std::move(c));
  return checks;
}

Json target_rule(Json target, Json tol, const char* severity) {
  Json r = Json::object();
  r["target"] = std::move(target);
  r["tol"] = std::move(tol);
  r["severity"] = severity;
  return r;
}

// The other shape of loudness rule, a window with two ends and no centre. The `range` key is what
// makes loudness_check take its window branch, and the low end must come first.
Json range_rule(Json lo, Json hi, const char* severity) {
  Json r = Json::object();
  r["range"] = Json::array({std::move(lo), std::move(hi)});
  r["severity"] = severity;
  return r;
}

// Linear search for an exact, case-sensitive id. An id that is not a string, null included, finds
// nothing, so the caller reports it as unknown. The pointer refers into the vector passed in,
// which must outlive it; the preset tables are static and do.
template <typename Row>
const Row* row_by_id(const std::vector<Row>& rows, const Json& id) {
  if (!id.is_string()) return nullptr;
  for (const Row& row : rows)
    if (row.id == id.get_ref<const std::string&>()) return &row;
  return nullptr;
}

// How a request value is named inside an error message.
std::string id_text(const Json& id) {
  // Text is shown without the quotes JSON would put round it, and null as nothing, so a request
  // with no resolution reads "Unknown resolution ''".
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return dump_json(id);
}

// The override as a float; nullopt when it is no number.
std::optional<double> override_value(const Json& v) {
  // Text is accepted beside numbers because parse_compose stores "-16" as a string. A boolean,
  // array or object falls through to nullopt, which loudness_check turns into an error.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // Only decimal notation: "inf" or "nan" are no loudness.
    auto parsed = parse_float_text(v.get_ref<const std::string&>());
    if (parsed && std::isfinite(*parsed)) return parsed;
  }
  return std::nullopt;
}

// The override as the user wrote it, for the description.
std::string override_text(const Json& v) {
  // Text is returned unchanged, so a target given as "-16.0" is repeated in just that form and not
  // as the number parsed from it.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_json(v);
}

constexpr const char* kLoudnessFix = kLoudnessRenormaliseFix;

// A number of a preset table in a user-facing text: integers plain, floats
// in their shortest form ("1.5").
std::string format_number(const Json& v) {
  if (v.is_number_float()) return format_float(v.get<double>());
  return v.is_string() ? v.get<std::string>() : dump_json(v);
}
// Wraps the value as a JSON float so that it takes the same shortest-form path as the floats of
// the tables.
std::string format_number(double v) { return format_number(Json(v)); }

// Returns the one integrated-loudness check, or null when neither an override nor a rule asks for
// one. The override replaces the platform's rule entirely, tolerance and severity included:
// broadcast asks for -23 ±1 as a "fail", but with an override of -20 the check becomes -20 ±1 as a
// "warn". It also adds a check to platforms without a rule, such as cinema.
Json loudness_check(const Json& rule, const Json& override_target, const std::string& platform) {
  if (!override_target.is_null()) {
    auto target = override_value(override_target);
    if (!target)
      throw ValueError("Loudness target must be a number in LUFS, not " + dump_json(override_target) + ".");
    // Beyond these no master is mixed, and no meter gates: such a target is a
    // slip of the keyboard, never a delivery.
    if (*target < -70 || *target > 0)
      throw ValueError("Loudness target must be between -70 and 0 LUFS, not " + override_text(override_target) + ".");
    return tol(kIntegratedLoudnessField, "Integrated loudness", *target, 1,
               {.unit = "LUFS",
                .severity = "warn",
                .on_missing = "warn",
                .fix = kLoudnessFix,
                .explain = "Integrated loudness must meet the requested target of " + format_number(*target) +
                           " LUFS \u00b11."},
               kPreset);
  }
  // A null here tells compose_spec to append nothing.
  if (rule.is_null() || rule.empty()) return nullptr;
  CheckOptions options{.unit = "LUFS", .severity = rule.value("severity", "warn"), .on_missing = "warn"};
  // A rule holds either `range` or the pair `target` and `tol`; the code below this branch reads
  // the pair without testing for it.
  if (rule.contains("range")) {
    const Json& range = rule["range"];
    options.fix = "Bring integrated loudness inside the window.";
    options.explain = platform + ": integrated loudness between " + format_number(range.at(0)) + " and " +
                      format_number(range.at(1)) + " LUFS.";
    return rng(kIntegratedLoudnessField, "Integrated loudness", range.at(0), range.at(1), options, kPreset);
  }
  // For YouTube the explanation reads "YouTube: target -14 LUFS ±1.".
  options.fix = kLoudnessFix;
  options.explain =
      platform + ": target " + format_number(rule["target"]) + " LUFS \u00b1" + format_number(rule["tol"]) + ".";
  return tol(kIntegratedLoudnessField, "Integrated loudness", rule["target"], rule["tol"], options, kPreset);
}

// The HDR option: absent, null or false is SDR; true is the PQ of HDR10.
const HdrMode* hdr_mode(const Json& v) {
  // A null pointer means SDR throughout compose_spec, which is why an unknown mode has to throw
  // and not return null.
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return nullptr;
  // Only a real boolean true stands for PQ; the text "true" is looked up as an id and refused.
  // Numbers, arrays and objects become the empty id, which matches no mode and so ends in the
  // error below.
  const std::string id = v.is_boolean() ? "pq" : v.is_string() ? v.get<std::string>() : "";
  for (const HdrMode& m : kHdrModes)
    if (id == m.id) return &m;
  throw ValueError("HDR must be \"pq\" (HDR10) or \"hlg\", not " + dump_json(v) + ".");
}

// A custom size: integers as they are, floats truncated (has_fraction
// refuses the ones that are not whole first), text holding a signed decimal
// integer.
std::optional<std::int64_t> size_value(const Json& v) {
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX has no signed counterpart, and converting it would give a
    // wrong, typically negative, size.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Converting a double outside the int64 range is undefined behaviour. 9.2e18 lies just under
    // 2^63 (about 9.223e18), so whatever passes can be cast. The finite test is needed as well,
    // because NaN fails both comparisons.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return parse_int_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A number, or a text holding one, that is not whole: 1920.5 pixels is a
// typing slip, not 1920.
bool has_fraction(const Json& v) {
  std::optional<double> d;
  if (v.is_number_float()) d = v.get<double>();
  else if (v.is_string()) d = parse_float_text(v.get_ref<const std::string&>());
  // 1920.0 counts as whole and 1920.5 does not. Values that are no number give false and are left
  // for size_value to refuse.
  return d && std::isfinite(*d) && *d != std::trunc(*d);
}

}  // namespace

// Built on the first call and shared afterwards, hence the const reference. The third column is
// the kind: "pixel" fixes a frame size, "aspect" only the shape, and "custom" has no checks of its
// own because compose_spec makes them from the requested width and height.
const std::vector<ResolutionPreset>& resolution_presets() {
  static const std::vector<ResolutionPreset> rows = {
      {"uhd-4k", "4K UHD \u2014 3840\u00d72160", "pixel", preset_size_checks(3840, 2160)},
      {"dci-4k", "DCI 4K \u2014 4096\u00d72160", "pixel", preset_size_checks(4096, 2160)},
      {"uhd-2k-hd", "HD 1080p \u2014 1920\u00d71080", "pixel", preset_size_checks(1920, 1080)},
      {"dci-2k", "DCI 2K \u2014 2048\u00d71080", "pixel", preset_size_checks(2048, 1080)},
      {"scope-4k", "Scope 2.39:1 (4K) \u2014 4096\u00d71716", "pixel", preset_size_checks(4096, 1716)},
      {"scope-2k", "Scope 2.39:1 (2K) \u2014 2048\u00d7858", "pixel", preset_size_checks(2048, 858)},
      {"scope-any", "Scope 2.39:1 \u2014 any width", "aspect", preset_aspect_checks(2.39)},
      {"flat-any", "Flat 1.85:1 \u2014 any width", "aspect", preset_aspect_checks(1.85)},
      {"imax-190", "IMAX Digital 1.90:1 \u2014 any width", "aspect", preset_aspect_checks(1.9)},
      {"imax-143", "IMAX 1.43:1 \u2014 any width", "aspect", preset_aspect_checks(1.43)},
      {"custom", "Custom \u2014 enter width \u00d7 height", "custom", Json::array()},
  };
  return rows;
}

// The last two columns are the loudness rule and the true-peak ceiling in dBTP; null in either
// leaves that check out. The peak is a column and not part of the check lists, so compose_spec can
// place it after the loudness check.
const std::vector<PlatformPreset>& platform_presets() {
  static const std::vector<PlatformPreset> rows = {
      {"youtube", "YouTube", "H.264/HEVC MP4, Rec.709, normalised to about -14 LUFS.",
       web_video(Json::array({"h264", "hevc"})), target_rule(-14, 1, "warn"), -1},
      {"instagram", "Instagram / Reels / TikTok", "H.264 MP4, Rec.709, social loudness around -14 LUFS.",
       web_video(Json::array({"h264"})), target_rule(-14, 1.5, "warn"), -1},
      {"streaming", "Streaming / OTT (stereo)", "H.264/HEVC, Rec.709, stereo deliverable near -16 LUFS.",
       web_video(Json::array({"h264", "hevc"})), target_rule(-16, 1, "warn"), -1},
      {"broadcast", "Broadcast (EBU R128)", "ProRes, PCM audio, EBU R128 at -23 LUFS, -1 dBTP ceiling.",
       broadcast_video(), target_rule(-23, 1, "fail"), -1},
      {"cinema", "Cinema master (no loudness spec)",
       "ProRes picture master + PCM. Cinema uses calibrated reference level, not LUFS \u2014 so no "
       "integrated-loudness check.",
       cinema_video(), nullptr, nullptr},
      {"web", "Web (generic)", "H.264 MP4, Rec.709, loose web-safe loudness window.", web_video(Json::array({"h264"})),
       range_rule(-18, -13, "warn"), -1},
      {"none", "Format only (skip platform checks)", "Validate the picture geometry only.", Json::array(), nullptr,
       nullptr},
  };
  return rows;
}

// Throws ValueError on the first value it cannot use, and returns a spec only when the whole
// request is valid. Width and height matter only for the "custom" resolution and are ignored for
// the others, even when malformed. A null loudness target keeps the platform's own rule.
Json compose_spec(const Json& resolution_id, const Json& platform_id, const Json& width, const Json& height,
                  const Json& loudness_target, const Json& hdr) {
  const ResolutionPreset* res = row_by_id(resolution_presets(), resolution_id);
  if (!res) throw ValueError("Unknown resolution '" + id_text(resolution_id) + "'");
  const PlatformPreset* plat = row_by_id(platform_presets(), platform_id);
  if (!plat) throw ValueError("Unknown platform '" + id_text(platform_id) + "'");
  const HdrMode* mode = hdr_mode(hdr);

  Json checks;
  std::string res_label;
  if (res->kind == "custom") {
    const auto w = size_value(width);
    const auto h = size_value(height);
    // Tested before the missing-value case so that 1920.5 gets the message about whole numbers. As
    // a JSON float it would otherwise pass, since size_value has already cut it to 1920.
    if (has_fraction(width) || has_fraction(height))
      throw ValueError("Custom width and height must be whole numbers.");
    if (!w || !h) throw ValueError("Custom resolution needs numeric width and height.");
    if (*w <= 0 || *h <= 0) throw ValueError("Custom width and height must be positive.");
    checks = preset_size_checks(*w, *h);
    res_label = "Custom " + std::to_string(*w) + "\u00d7" + std::to_string(*h);
  } else {
    // A copy, because checks are appended to it below and the preset row is shared by later calls.
    checks = res->checks;
    res_label = res->label;
  }
  // Either way the conditional yields a temporary list, a copy of the platform's own in the SDR
  // case, and the loop keeps it alive. "Format only" has an empty list and adds nothing here.
  for (const Json& c : mode ? hdr_platform_checks(plat->checks, mode->hdr) : plat->checks) checks.push_back(c);
  if (Json loudness = loudness_check(plat->loudness, loudness_target, plat->label); !loudness.is_null())
    checks.push_back(std::move(loudness));
  // The range has no lower end: with a ceiling of -1, a peak of -3 dBTP passes and -0.5 fails.
  if (!plat->true_peak_max.is_null())
    checks.push_back(rng(
        kTruePeakField, "True peak", nullptr, plat->true_peak_max,
        {.unit = "dBTP",
         .severity = "fail",
         .on_missing = "warn",
         .fix = "Apply a true-peak limiter and re-export.",
         .explain = "True peak must not exceed " + format_number(plat->true_peak_max) + " dBTP (" + plat->label + ")."},
        kPreset));

  // Parts are added in a fixed order: the platform's note, the override in brackets, then the HDR
  // sentence.
  std::string description = plat->note;
  if (!loudness_target.is_null())
    description += " (loudness target overridden to " + override_text(loudness_target) + " LUFS)";
  if (mode) description += mode->description;

  // The 4K UHD row with YouTube and HLG is named "4K UHD — 3840×2160 · YouTube · HLG"; the SDR
  // pairing stops after "YouTube".
  Json spec = Json::object();
  // The HDR target's own name: an SDR and an HDR target of one pairing are
  // two targets in a validation and in the history.
  spec["name"] = res_label + " \u00b7 " + plat->label + (mode ? std::string(" \u00b7 ") + mode->label : "");
  spec["description"] = description;
  spec["checks"] = std::move(checks);
  // Written only for an HDR target, so an SDR spec has no `qc_options` key at all.
  if (mode) spec["qc_options"] = Json{{"hdr", true}};
  return spec;
}

// Takes a request object such as parse_compose returns. An absent `hdr` is treated like null and
// means SDR, while an absent resolution or platform ends in the "Unknown" error.
Json compose_spec(const Json& target) {
  return compose_spec(member_or_null(target, "resolution"), member_or_null(target, "platform"),
                      member_or_null(target, "width"), member_or_null(target, "height"),
                      member_or_null(target, "loudness_target"), member_or_null(target, "hdr"));
}

// Splits "key=value" items at commas and checks only the keys; whether an id exists or a width is
// a number is left to compose_spec. For a repeated key the last value wins. On failure `error`
// names the offending item, and on success it is left as it was.
std::optional<Json> parse_compose(std::string_view text, std::string& error) {
  Json request = Json::object();
  // These keys are present from the start, which makes `contains` below the test for a known key.
  for (const char* key : {"resolution", "platform", "width", "height", "loudness_target"}) request[key] = nullptr;
  size_t start = 0;
  // The comparison includes equality so that an empty text or a trailing comma produces one empty
  // item, which is refused for having no "=". After the last item `start` is one past the size and
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const size_t eq = item.find('=');
    const std::string key(item.substr(0, eq));
    // Only a target that names its range carries the key, so an SDR one reads
    // as it always has.
    if (key == "hdr" && eq != std::string_view::npos) request[key] = nullptr;
    if (eq == std::string_view::npos || !request.contains(key)) {
      error =
          "'" + std::string(item) + "' is not one of resolution=ID, platform=ID, width=W, height=H, loudness_target=L";
      return std::nullopt;
    }
    // Only the first "=" separates, so later ones stay in the value. The value is kept as text,
    // and "width=" stores an empty string, not null.
    request[key] = std::string(item.substr(eq + 1));
    start = end + 1;
  }
  return request;
}


// Gives a chooser its entries without the checks behind them. The kind "custom" marks the entry
// that needs a width and a height.
Json resolutions_public() {
  Json out = Json::array();
  for (const auto& r : resolution_presets()) out.push_back(Json{{"id", r.id}, {"label", r.label}, {"kind", r.kind}});
  return out;
}

Json platforms_public() {
  Json out = Json::array();
  for (const auto& p : platform_presets()) out.push_back(Json{{"id", p.id}, {"label", p.label}, {"note", p.note}});
  return out;
}

// Has no entry for SDR, which is requested by leaving the HDR option out.
Json hdr_modes_public() {
  Json out = Json::array();
  for (const HdrMode& m : kHdrModes) out.push_back(Json{{"id", m.id}, {"label", m.label}});
  return out;
}

}  // namespace corvane
