/*
 * Builds the table of built-in delivery specs as JSON and answers listing, lookup and near-miss
 * questions about their ids. Small builders turn a rule into one check or an array of checks;
 * templates such as social, broadcast and ott join them through checks_of into full specs;
 * build_catalogue calls the templates in a fixed order. catalogue() runs that once, on first use,
 * and adds an index from id to position. The public lookups read that shared table, which does not
 * change afterwards, so they need no lock.
 */
#include "sources/check_builders.h"
#include "sources/spec_library.h"

#include "core/text.h"

#include <algorithm>
#include <unordered_map>

namespace corvane {
namespace {

// Public pages of the publishers named in the sources. They are shown to the
// user as provenance and never fetched.
namespace url {
constexpr const char* kSocialDocs =
    "https://help.instagram.com / https://www.facebook.com/business/help / https://support.tiktok.com / "
    "https://support.google.com/youtube / https://www.linkedin.com/help / https://help.x.com / "
    "https://businesshelp.snapchat.com / https://help.pinterest.com";
constexpr const char* kYouTubeUploadSettings = "https://support.google.com/youtube/answer/1722171";
constexpr const char* kProResWhitePaper = "https://www.apple.com/final-cut-pro/docs/Apple_ProRes_White_Paper.pdf";
constexpr const char* kAvidDnxhr = "https://www.avid.com/products/avid-dnxhr-and-dnxhd";
constexpr const char* kSonyPro = "https://pro.sony";
// Shares its name with the loudness record kEbuR128 further down; the url:: qualifier tells them
// apart, and loudness_only is called with both.
constexpr const char* kEbuR128 = "https://tech.ebu.ch/publications/r128";
constexpr const char* kAtscA85 = "https://www.atsc.org/atsc-documents/a85-techniques-for-establishing-and-maintaining-audio-loudness-for-digital-television/";
constexpr const char* kDciSpec = "https://www.dcimovies.com/specification/index.html";
constexpr const char* kNetflixPartnerHelp = "https://partnerhelp.netflixstudios.com";
constexpr const char* kAmazonVideoCentral = "https://videocentral.amazon.com";
constexpr const char* kAppleAssetGuide = "https://help.apple.com/itc/videoaudioassetguide/";
constexpr const char* kEbuR103 = "https://tech.ebu.ch/publications/r103";
constexpr const char* kItuBt1702 = "https://www.itu.int/rec/R-REC-BT.1702";
constexpr const char* kDppStandards = "https://www.thedpp.com/tech-standards";
constexpr const char* kOfcomBroadcastCode = "https://www.ofcom.org.uk/tv-radio-and-on-demand/broadcast-codes/broadcast-code";
}  // namespace url

// Flattens one level: an array has its items moved in one by one, anything else is pushed whole.
// [a] plus [b, c] gives [a, b, c], and an empty array adds nothing, which is how an optional block
// drops out. A null would be pushed as an entry, so a builder with nothing to say has to return an
// empty array.
void append_all(Json& list, Json more) {
  if (more.is_array()) {
    for (auto& c : more) list.push_back(std::move(c));
  } else {
    list.push_back(std::move(more));
  }
}

std::string text_of(std::string_view s) { return std::string(s); }

}  // namespace

std::string number_text(const Json& value) {
  if (value.is_number_float()) return format_float(value.get<double>());
  // Unsigned is asked first because is_number_integer is also true for unsigned values, and one
  // above the int64 range would come out wrong through the signed branch.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

// Scaling a picture of another shape to the delivery size stretches it.
std::string size_fix(const Json& w, const Json& h) {
  return "Conform/scale the picture to " + number_text(w) + "\u00d7" + number_text(h) +
         ", padding or cropping rather than stretching a picture of another shape.";
}

Json dims(Json w, Json h, std::string_view severity) {
  const std::string fix = size_fix(w, h);
  return size_checks(std::move(w), std::move(h), {.severity = text_of(severity), .fix = fix});
}

namespace {
// Two exact checks that share one fix text naming both sides, so a failure of either side shows
// the full size to deliver: 1920 and 1080 give "1920×1080". The field names decide which
// measurement of the picture is compared. The text is composed first, since w and h are moved into
// the checks.
Json size_pair(const char* width_field, const char* height_field, Json w, Json h, std::string_view severity) {
  const std::string fix = size_fix(w, h);
  const CheckOptions o{.unit = "px", .severity = text_of(severity), .fix = fix};
  return Json::array({exact(width_field, "Width", std::move(w), o), exact(height_field, "Height", std::move(h), o)});
}
}  // namespace

Json display_dims(Json w, Json h, std::string_view severity) {
  return size_pair("video.display_width", "video.display_height", std::move(w), std::move(h), severity);
}

// Mixes the stored width with the display height. PAL SD has 720 samples per line for both 4:3 and
// 16:9 pictures, so the width to demand there is the stored 720, not the width the picture is
// shown at.
Json raster_dims(Json w, Json h, std::string_view severity) {
  return size_pair("video.width", "video.display_height", std::move(w), std::move(h), severity);
}

// The TopFirst branch accepts the two orders shown top field first; the other accepts all four
// interlaced codes. A value outside the chosen list, such as one for progressive video, does not
// match. A file without the tag gets a warning in both cases.
Json field_order(Dominance dominance) {
  // "tb" and "bt" name the coded order beside the displayed one: "bt" is
  // shown top field first, "tb" bottom field first.
  if (dominance == Dominance::TopFirst)
    return one_of("video.field_order", "Field order", Json::array({"tt", "bt"}),
                  {.severity = "RECOMMENDED",
                   .on_missing = "warn",
                   .fix = "Export interlaced, top field first: a bottom-field-first master needs a field-order "
                          "conversion, since relabelling it makes motion judder.",
                   .explain = "Interlaced delivery, top field first, expected for this broadcast standard."});
  return one_of("video.field_order", "Field order", Json::array({"tt", "bb", "tb", "bt"}),
                {.severity = "RECOMMENDED",
                 .on_missing = "warn",
                 .explain = "Interlaced delivery expected for this broadcast standard."});
}

// Three tag checks for SD. Primaries and transfer take the caller's severity, while the matrix
// stays RECOMMENDED whatever is passed. Each list accepts the 625-line, 525-line and Rec.709 tags,
// so a PAL file tagged bt470bg and one tagged bt709 both pass. fix_when adds a separate fix text
// keyed on "HDR".
Json color_sd(std::string_view severity) {
  const std::string s = text_of(severity);
  return Json::array({
      one_of("video.color_primaries", "Colour primaries", Json::array({"bt470bg", "smpte170m", "bt709"}),
             {.severity = s,
              .on_missing = "warn",
              .fix = "Tag the file with Rec.601 (or Rec.709) primaries on export, converting the colour first if "
                     "it is mastered in another gamut.",
              .explain = "SD deliverables carry Rec.601 (625- or 525-line) or Rec.709 primaries.",
              .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)}),
      one_of("video.color_transfer", "Transfer (gamma)", Json::array({"bt470bg", "smpte170m", "bt709"}),
             {.severity = s,
              .on_missing = "warn",
              .fix = "Tag the transfer characteristics as Rec.601 or Rec.709, converting a picture graded for "
                     "another curve rather than retagging it.",
              .explain = "SD transfer is Rec.601 (bt470bg, smpte170m) or Rec.709 (BT.1886).",
              .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)}),
      one_of("video.matrix_coefficients", "Matrix coefficients", Json::array({"bt470bg", "smpte170m", "bt709"}),
             {.severity = "RECOMMENDED",
              .on_missing = "warn",
              .fix = "Tag matrix coefficients as Rec.601, converting a picture encoded with another matrix rather "
                     "than retagging it.",
              .explain = "Matrix should be Rec.601 for SD.",
              .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)}),
  });
}

Json aspect(Json target, Json tol_v, std::string_view severity) {
  return Json::array({tol(kAspectRatioField, "Aspect ratio", std::move(target), std::move(tol_v),
                          {.severity = text_of(severity),
                           .on_missing = "warn",
                           .fix = "Reframe or pad/crop to the required aspect ratio.",
                           .explain = "Frame shape must match the delivery aspect ratio."})});
}

// match_tol leaves room for a rate that is reported a little off: 25.01 is 0.01 from 25, inside
// 0.05. The fix text is built from v before v is moved into the check.
Json fps_exact(Json v, std::string_view severity) {
  const std::string fix = "Re-export at " + number_text(v) + " fps (conform, don't drop/duplicate).";
  return exact("video.fps", "Frame rate", std::move(v),
               {.unit = "fps",
                .severity = text_of(severity),
                .match_tol = 0.05,
                .fix = fix,
                .explain = "Frame rate must match the delivery timebase exactly."});
}

// platform_fps lists rounded rates, so the tolerance is needed: 24000/1001 is about 23.976, which
// is 0.004 from the listed 23.98 and inside 0.05. An exact comparison would turn such a file away.
Json fps_one_of(Json values, std::string_view severity) {
  return one_of("video.fps", "Frame rate", std::move(values),
                {.unit = "fps",
                 .severity = text_of(severity),
                 .match_tol = 0.05,
                 .explain = "Frame rate must be one the platform accepts."});
}

Json progressive(std::string_view severity) {
  return exact("video.scan_type", "Scan type", "progressive",
               {.severity = text_of(severity),
                .on_missing = "warn",
                .fix = kProgressiveFix,
                .explain = "Progressive scan is expected for this delivery."});
}

// Rec.709 counterpart of color_sd, with one accepted value per tag. A bt470bg or smpte170m file,
// which color_sd accepts, does not match here, so SD targets must not use this block. The matrix
// check stays RECOMMENDED even when the caller passes HARD.
Json color_sdr_709(std::string_view severity) {
  const std::string s = text_of(severity);
  return Json::array({
      exact("video.color_primaries", "Colour primaries", "bt709",
            {.severity = s,
             .on_missing = "warn",
             .fix = kRec709PrimariesFix,
             .explain = "SDR HD/UHD deliverables must carry Rec.709 primaries.",
             .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)}),
      exact("video.color_transfer", "Transfer (gamma)", "bt709",
            {.severity = s,
             .on_missing = "warn",
             .fix = kRec709TransferFix,
             .explain = "Transfer must be Rec.709 (BT.1886) for SDR.",
             .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)}),
      exact("video.matrix_coefficients", "Matrix coefficients", "bt709",
            {.severity = "RECOMMENDED",
             .on_missing = "warn",
             .fix = "Tag matrix coefficients as Rec.709, converting a picture encoded with another matrix rather "
                    "than retagging it.",
             .explain = "Matrix should be Rec.709 for SDR HD/UHD.",
             .fix_when = fix_for_range("HDR", kSdrTargetHdrFileFix)}),
  });
}

// Five checks: the caller's severity goes to primaries, transfer and bit depth, while matrix and
// mastering metadata stay RECOMMENDED. Bit depth is a lower bound with no upper one, so 10 and 12
// pass and 8 does not. The transfer list holds two spellings of the same PQ curve.
Json color_hdr10(std::string_view severity) {
  const std::string s = text_of(severity);
  return Json::array({
      exact("video.color_primaries", "Colour primaries", "bt2020",
            {.severity = s,
             .on_missing = "warn",
             .fix = "Master and tag with BT.2020 primaries.",
             .explain = "HDR10 uses the BT.2020 wide-gamut primaries.",
             .fix_when = fix_for_range("SDR", kHdrTargetSdrFileFix)}),
      one_of("video.color_transfer", "Transfer (PQ)", Json::array({"smpte2084", "smpte2084 (PQ)"}),
             {.severity = s,
              .on_missing = "warn",
              .fix = "Use the PQ (SMPTE ST 2084) transfer function, converting a picture graded for another curve "
                     "rather than retagging it.",
              .explain = "HDR10 requires the PQ / ST 2084 transfer curve.",
              .fix_when = pq_target_fixes()}),
      one_of("video.matrix_coefficients", "Matrix coefficients", Json::array({"bt2020nc", "bt2020_ncl"}),
             {.severity = "RECOMMENDED",
              .on_missing = "warn",
              .explain = "HDR10 typically uses BT.2020 non-constant luminance."}),
      rng("video.bit_depth", "Bit depth", 10, nullptr,
          {.unit = "bit",
           .severity = s,
           .on_missing = "warn",
           .fix = "Export 10-bit (or higher).",
           .explain = "HDR10 requires at least 10-bit to avoid banding."}),
      exact("video.mastering_display", "Mastering-display metadata", true,
            {.severity = "RECOMMENDED",
             .on_missing = "warn",
             .fix = "Embed SMPTE ST 2086 mastering-display metadata.",
             .explain = "HDR10 static metadata should carry the mastering display volume. Detected from "
                        "embedded media, not the filename.",
             .fix_when = fix_for_range("SDR", kHdrTargetSdrFileFix)}),
  });
}

// Three checks, all at the caller's severity. Unlike color_hdr10 it has no matrix check and asks
// for no mastering-display metadata, which HLG does not depend on. The transfer value is what
// parts the two HDR kinds: primaries and the 10-bit minimum are the same in both.
Json color_hlg(std::string_view severity) {
  const std::string s = text_of(severity);
  return Json::array({
      exact("video.color_primaries", "Colour primaries", "bt2020",
            {.severity = s,
             .on_missing = "warn",
             .explain = "HLG uses BT.2020 primaries.",
             .fix_when = fix_for_range("SDR", kHdrTargetSdrFileFix)}),
      one_of("video.color_transfer", "Transfer (HLG)", Json::array({"arib-std-b67", "arib-std-b67 (HLG)"}),
             {.severity = s,
              .on_missing = "warn",
              .fix = "Use the HLG (ARIB STD-B67) transfer function, converting a picture graded for another curve "
                     "rather than retagging it.",
              .explain = "HLG requires the ARIB STD-B67 transfer curve.",
              .fix_when = hlg_target_fixes()}),
      rng("video.bit_depth", "Bit depth", 10, nullptr,
          {.unit = "bit", .severity = s, .on_missing = "warn", .explain = "HLG requires at least 10-bit."}),
  });
}

// The expected value is compared as given; the two texts just describe it. "tv" is worded as
// limited range and any other value as full, so a new value would need its own wording. Null means
// that the delivery sets no range, and the empty array then adds no check.
Json color_range(const Json& expected, std::string_view severity) {
  if (expected.is_null()) return Json::array();
  const bool limited = expected.is_string() && expected.get_ref<const std::string&>() == "tv";
  const std::string label = limited ? "Limited (legal)" : "Full";
  const std::string lower = limited ? "limited (legal)" : "full";
  return Json::array({exact("video.color_range", "Colour range", expected,
                            {.severity = text_of(severity),
                             .on_missing = "warn",
                             .fix = "Export " + lower + " range and tag it, scaling the levels: a retag alone "
                                    "moves every black and white.",
                             .explain = "This delivery expects " + label + " range video levels."})});
}

namespace {
// Decides whether an optional number was asked for: null, 0 and false count as not given, 24 as
// given. Other types, text included, count as given without a look at their content.
bool given_nonzero(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_boolean()) return v.get<bool>();
  return true;
}
}  // namespace

// Yields two to four checks: codec and sample rate come out every time, bit depth and channels
// when given_nonzero accepts them. The call (48000, 24, nullptr) used by the templates below gives
// three and leaves the channel count open. The sample rate has no such test, so callers must pass
// a real one.
Json audio_pcm(Json sample_rate, Json bit_depth, Json channels, std::string_view severity) {
  const std::string s = text_of(severity);
  Json out = Json::array();
  // A 16-bit codec cannot carry the bit depth a 24-bit delivery requires:
  // the codecs offered are those deep enough for it.
  const bool deep = bit_depth.is_number() && bit_depth.get<double>() > 16;
  // A depth of 24 is above 16, so just the two 24-bit codecs are listed; 16, null or a non-number
  // leaves all four.
  out.push_back(one_of("audio.codec", "Audio codec",
                       deep ? Json::array({"pcm_s24le", "pcm_s24be"})
                            : Json::array({"pcm_s16le", "pcm_s24le", "pcm_s16be", "pcm_s24be"}),
                       {.severity = s,
                        .fix = "Deliver uncompressed PCM audio from the original mix: decoding a lossy track does "
                               "not restore what it lost.",
                        .explain = "Professional masters use uncompressed PCM."}));
  const std::string rate_fix = "Resample audio to " + number_text(sample_rate) + " Hz.";
  out.push_back(exact("audio.sample_rate", "Audio sample rate", std::move(sample_rate),
                      {.unit = "Hz", .severity = s, .fix = rate_fix,
                       .explain = "Sample rate must match the delivery spec."}));
  if (given_nonzero(bit_depth)) {
    const std::string depth = number_text(bit_depth);
    // The depth is a minimum, so it is passed as the lower bound with null above. Lossy codecs
    // keep no PCM sample depth to compare, hence the not_applicable condition.
    out.push_back(rng("audio.bit_depth", "Audio bit depth", bit_depth, nullptr,
                      {.unit = "bit",
                       .severity = s,
                       .on_missing = "warn",
                       .fix = "Export " + depth + "-bit PCM from the original mix.",
                       .explain = "At least " + depth + "-bit PCM required.",
                       .not_applicable = lossy_audio_codecs_condition()}));
  }
  if (given_nonzero(channels)) {
    out.push_back(exact("audio.channels", "Audio channels", std::move(channels),
                        {.severity = s, .explain = "Channel count must match the layout."}));
  }
  return out;
}

// The codec takes the caller's severity; sample rate and channels stay RECOMMENDED. The given rate
// is listed beside 44100, so with 48000 a 44.1 kHz file also passes, although the text names 48
// kHz as preferred.
Json audio_aac(Json sample_rate, Json channels, std::string_view severity) {
  return Json::array({
      exact("audio.codec", "Audio codec", "aac",
            {.severity = text_of(severity),
             .fix = "Encode audio as AAC-LC.",
             .explain = "Platform expects AAC audio."}),
      one_of("audio.sample_rate", "Audio sample rate", Json::array({std::move(sample_rate), 44100}),
             {.unit = "Hz", .severity = "RECOMMENDED", .explain = "48 kHz preferred for video delivery."}),
      exact("audio.channels", "Audio channels", std::move(channels),
            {.severity = "RECOMMENDED", .explain = "Stereo expected unless a surround layout is specified."}),
  });
}

// Up to three checks for one loudness standard: integrated loudness, true peak and loudness range,
// each left out when its value is null. Integrated loudness comes either as a target with
// tolerance or as a window; when a target is set, lo and hi are ignored.
Json loudness_block(std::string_view standard, const LoudnessBlock& p) {
  const std::string name(standard);
  // A starts-with test: rfind with position 0 can match at the start alone. It covers both
  // "dialog-gated" and "dialogue-gated".
  const bool dialogue_gated = p.gating.rfind("dialog", 0) == 0;
  // The measurement covers the full programme, so it cannot prove a breach of a dialogue-gated
  // standard: HARD is lowered to RECOMMENDED. The true-peak check keeps its own severity. ATSC
  // A/85 shows this, entering as HARD and leaving with an advisory loudness check and a HARD peak
  // check.
  const std::string integrated_severity = dialogue_gated && p.severity == "HARD" ? "RECOMMENDED" : p.severity;
  const std::string gate_note =
      dialogue_gated ? " Measured full-program; standard is dialogue-gated, so this is advisory." : "";
  const std::string label = "Integrated loudness (" + name + ")";

  Json out = Json::array();
  if (!p.target.is_null()) {
    // EBU R128 arrives with target -23 and tolerance 1, so it accepts -24 to -22 LUFS; the social
    // profile's -14 and 1.5 accept -15.5 to -12.5.
    out.push_back(tol(kIntegratedLoudnessField, label, p.target, p.tol_v,
                      {.unit = "LUFS",
                       .severity = integrated_severity,
                       .on_missing = "warn",
                       .fix = kLoudnessRenormaliseFix,
                       .explain = name + ": target " + number_text(p.target) + " LUFS \u00b1" +
                                  number_text(p.tol_v) + "." + gate_note}));
  } else if (!p.lo.is_null() || !p.hi.is_null()) {
    // A one-sided window names only the bound it has.
    std::string window;
    // With lo -18 and hi -13 the text reads "must sit in [-18, -13] LUFS."; the enclosing test has
    // ruled out both being null, so the last branch can rely on hi.
    if (!p.lo.is_null() && !p.hi.is_null())
      window = "must sit in [" + number_text(p.lo) + ", " + number_text(p.hi) + "] LUFS.";
    else if (!p.lo.is_null())
      window = "must be at least " + number_text(p.lo) + " LUFS.";
    else
      window = "must be at most " + number_text(p.hi) + " LUFS.";
    out.push_back(rng(kIntegratedLoudnessField, label, p.lo, p.hi,
                      {.unit = "LUFS",
                       .severity = integrated_severity,
                       .on_missing = "warn",
                       .fix = "Bring integrated loudness inside the window.",
                       .explain = name + ": integrated loudness " + window + gate_note}));
  }
  if (!p.tp_max.is_null()) {
    out.push_back(rng(kTruePeakField, "Maximum true peak", nullptr, p.tp_max,
                      {.unit = "dBTP",
                       .severity = p.tp_severity,
                       .on_missing = "warn",
                       .fix = "Apply a true-peak limiter and re-export.",
                       .explain = "True peak must not exceed " + number_text(p.tp_max) + " dBTP (" + name + ")."}));
  }
  if (!p.lra_max.is_null()) {
    out.push_back(rng("loudness.lra", "Loudness range (LRA)", nullptr, p.lra_max,
                      {.unit = "LU",
                       .severity = "RECOMMENDED",
                       .on_missing = "warn",
                       .explain = "Loudness range should stay within " + number_text(p.lra_max) + " LU for " +
                                  name + "."}));
  }
  return out;
}

Json container_mp4(std::string_view severity) {
  return exact("container", "Container", kMp4Container,
               {.severity = text_of(severity),
                .on_missing = "warn",
                .fix = "Wrap the export in an MP4/MOV container.",
                .explain = "Delivery container must be MP4/MOV."});
}

// An empty string, null or any non-text fix falls back to the generic advice. The check sets no
// on_missing of its own, so the option's default applies when the codec is not known, unlike
// container_mp4, which asks for a warning.
Json video_codec(Json codecs, std::string_view severity, const Json& fix) {
  const bool given = fix.is_string() && !fix.get_ref<const std::string&>().empty();
  return one_of("video.codec", "Video codec", std::move(codecs),
                {.severity = text_of(severity),
                 .fix = given ? fix : Json("Re-encode with the required video codec."),
                 .explain = "Video codec must be one the target accepts."});
}

Json chroma_420(std::string_view severity) {
  return exact("video.chroma_subsampling", "Chroma subsampling", "4:2:0",
               {.severity = text_of(severity), .on_missing = "warn", .explain = "Delivery expects 4:2:0 chroma."});
}

// All four use on_missing "skip", so a report without qc values is passed over instead of drawing
// a warning. Freeze and clipping demand exactly 0 and false, black may last up to 2 s, and silence
// is reported at INFO, below the RECOMMENDED of the others.
Json qc_block() {
  return Json::array({
      exact("qc.freeze_segment_count", "Freeze frames", 0,
            {.severity = "RECOMMENDED",
             .on_missing = "skip",
             .fix = "Investigate frozen/duplicate frames and re-export.",
             .explain = "No sustained freeze segments expected."}),
      exact("qc.audio_clipping_suspected", "Audio clipping", false,
            {.severity = "RECOMMENDED",
             .on_missing = "skip",
             .fix = "Reduce gain / apply a limiter and re-export.",
             .explain = "Audio peaks should stay below clipping (-0.1 dBFS)."}),
      rng("qc.longest_black_s", "Longest black segment", nullptr, 2.0,
          {.unit = "s",
           .severity = "RECOMMENDED",
           .on_missing = "skip",
           .fix = "Check for unintended black; trim slate/black if unwanted.",
           .explain = "Long black passages can indicate a delivery error."}),
      rng("qc.silence_segment_count", "Silence segments", nullptr, 0,
          {.unit = "",
           .severity = "INFO",
           .on_missing = "skip",
           .explain = "Sustained silence flagged for review (INFO)."}),
  });
}

// The url need not be a single address: callers pass "n/a" where there is no page, or two
// addresses joined by " | ". last_verified is left to its default by the callers below.
Json src(std::string_view org, std::string_view url, std::string_view version, std::string_view verified) {
  Json s = Json::object();
  s["organization"] = org;
  s["url"] = url;
  s["version"] = version;
  s["last_verified"] = verified;
  return s;
}

// ---------------------------------------------------------------------------
// The catalogue.

namespace {

// Three texts of one type, filled by position as category, delivery_type, status. Swapping two
// still compiles, so the order in the braces needs care. The category is the text list_library
// filters on.
struct Meta {
  std::string_view category;
  std::string_view delivery_type;
  std::string_view status;
};

// Every spec in the catalogue is made here, so all of them carry the same eight members.
// library_entry relies on it: it reads most of them with operator[] on a const object, which
// requires the key to be there.
Json make_spec(std::string_view id, std::string_view name, const Meta& meta, Json source,
               std::string_view description, Json checks) {
  Json s = Json::object();
  s["id"] = id;
  s["name"] = name;
  s["category"] = meta.category;
  s["delivery_type"] = meta.delivery_type;
  s["status"] = meta.status;
  s["source"] = std::move(source);
  s["description"] = description;
  s["checks"] = std::move(checks);
  return s;
}

// Lets a template list bare checks and arrays of checks side by side and get one flat array in the
// order written. The items of an initializer_list are const, so each part is copied rather than
// moved.
Json checks_of(std::initializer_list<Json> parts) {
  Json out = Json::array();
  for (const Json& part : parts) append_all(out, part);
  return out;
}

// The fractional entries are rounded forms of the 1001-based rates, so the list needs a matcher
// that has a tolerance, as fps_one_of does.
Json platform_fps() { return Json::array({23.98, 24, 25, 29.97, 30, 50, 59.94, 60}); }

// One rule set for the social targets: apart from id and name, the size alone differs between
// them. Container, codec and display size are HARD, and all else is RECOMMENDED. A 1920×1080 file
// sent to a 1080×1920 target therefore fails on both sides.
Json social(std::string_view id, std::string_view name, int w, int h) {
  return make_spec(
      id, name, {"SOCIAL", "SOCIAL", "BASELINE"}, src("Platform creator docs (baseline)", url::kSocialDocs),
      "Baseline social profile \u2014 platforms transcode and loudness-normalise on ingest, so most rules are "
      "RECOMMENDED, not hard failures.",
      checks_of({container_mp4("HARD"), video_codec(Json::array({"h264", "hevc"}), "HARD"), display_dims(w, h, "HARD"),
                 chroma_420("RECOMMENDED"), progressive("RECOMMENDED"), color_sdr_709("RECOMMENDED"),
                 audio_aac(48000, 2, "RECOMMENDED"),
                 loudness_block("Social (platform normalised)", {.target = -14,
                                                                 .tol_v = 1.5,
                                                                 .tp_max = -1,
                                                                 .severity = "RECOMMENDED",
                                                                 .tp_severity = "RECOMMENDED",
                                                                 .gating = "full-program"})}));
}

// The hdr flag swaps color_sdr_709 for color_hdr10 and adds a sentence to the description. That
// swap also brings in the 10-bit minimum and the mastering metadata check, which the SDR form
// lacks. Container, codec, size and frame rate are HARD in both forms.
Json youtube(std::string_view id, std::string_view name, int w, int h, bool hdr = false) {
  std::string description =
      "YouTube recommended upload profile. YouTube re-encodes and normalises to ~-14 LUFS, so encode/loudness "
      "rules are RECOMMENDED.";
  if (hdr) description += " HDR path expects BT.2020/PQ 10-bit.";
  return make_spec(
      id, name, {"YOUTUBE_WEB", "WEB", "BASELINE"}, src("YouTube Help", url::kYouTubeUploadSettings), description,
      checks_of({container_mp4("HARD"), video_codec(Json::array({"h264", "hevc", "vp9", "av1"}), "HARD"),
                 display_dims(w, h, "HARD"), fps_one_of(platform_fps(), "HARD"), progressive("RECOMMENDED"),
                 chroma_420("RECOMMENDED"), hdr ? color_hdr10("RECOMMENDED") : color_sdr_709("RECOMMENDED"),
                 audio_aac(48000, 2, "RECOMMENDED"),
                 loudness_block("YouTube (-14 LUFS normalised)", {.target = -14,
                                                                  .tol_v = 1,
                                                                  .tp_max = -1,
                                                                  .severity = "RECOMMENDED",
                                                                  .tp_severity = "RECOMMENDED",
                                                                  .gating = "full-program"})}));
}

Json web_delivery(std::string_view id, std::string_view name, Json codecs, Json w = nullptr, Json h = nullptr) {
  Json checks = Json::array();
  append_all(checks, container_mp4("HARD"));
  append_all(checks, video_codec(std::move(codecs), "HARD"));
  // Both sides are needed for a size check; the two website specs pass neither and so accept any
  // picture size.
  if (!w.is_null() && !h.is_null()) append_all(checks, display_dims(w, h, "RECOMMENDED"));
  append_all(checks, progressive("RECOMMENDED"));
  append_all(checks, color_sdr_709("RECOMMENDED"));
  append_all(checks, audio_aac(48000, 2, "RECOMMENDED"));
  // Uses a window instead of a target, so loudness_block takes its lo/hi branch. Designated
  // initialisers must follow the order in which LoudnessBlock declares its members, or the code
  // does not compile.
  append_all(checks, loudness_block("Web (recommended)", {.tp_max = -1,
                                                          .lo = -18,
                                                          .hi = -13,
                                                          .severity = "RECOMMENDED",
                                                          .tp_severity = "RECOMMENDED",
                                                          .gating = "full-program"}));
  return make_spec(id, name, {"YOUTUBE_WEB", "WEB", "BASELINE"}, src("General web delivery (baseline)", "n/a"),
                   "Generic web-delivery profile with a loose, recommended loudness window.", std::move(checks));
}

// `profile_token` names the profile in the texts; `reported` is the name
// ffprobe gives it ("HQ", "4444 XQ"), which is what the file is checked for.
// A spec named after one profile of the codec is that profile: another
// profile, or its chroma, fails rather than warns.
Json prores_master(std::string_view id, std::string_view name, std::string_view profile_token,
                   std::string_view reported, std::string_view chroma, int depth) {
  const std::string profile(profile_token);
  const std::string chroma_text(chroma);
  // Codec, profile and chroma are HARD, but a missing profile or chroma value is a warning. Depth
  // is a RECOMMENDED minimum. Size and frame rate have no check, and the null channel count leaves
  // the number of audio channels free as well.
  return make_spec(
      id, name, {"PROFESSIONAL_MASTER", "MASTER", "VERIFIED"},
      src("Apple", url::kProResWhitePaper, "ProRes white paper 2020"),
      "Apple ProRes mastering profile. Codec facts are from Apple's ProRes definition; resolution/fps are "
      "project-specific, so add those via a custom or platform spec.",
      checks_of({exact("container", "Container", kMp4Container,
                       {.severity = "HARD", .on_missing = "warn", .explain = "ProRes is delivered in a MOV."}),
                 exact("video.codec", "Video codec", "prores",
                       {.severity = "HARD", .fix = "Export Apple ProRes.", .explain = "Master must be Apple ProRes."}),
                 exact("video.profile", "ProRes profile", reported,
                       {.severity = "HARD",
                        .on_missing = "warn",
                        .explain = "Expected ProRes " + profile + " profile."}),
                 exact("video.chroma_subsampling", "Chroma subsampling", chroma_text,
                       {.severity = "HARD",
                        .on_missing = "warn",
                        .explain = "ProRes " + profile + " uses " + chroma_text + "."}),
                 rng("video.bit_depth", "Bit depth", depth, nullptr,
                     {.unit = "bit",
                      .severity = "RECOMMENDED",
                      .on_missing = "warn",
                      .explain = "At least " + std::to_string(depth) + "-bit."}),
                 audio_pcm(48000, 24, nullptr, "RECOMMENDED"), qc_block()}));
}

// The profile is checked as ffprobe names it ("DNXHR HQ"): without it a
// DNxHR LB file passed a DNxHR HQ delivery.
Json dnxhr(std::string_view id, std::string_view name, std::string_view reported, std::string_view chroma, int depth) {
  // FFmpeg's tools report DNxHR under the codec name "dnxhd", so the codec check alone cannot tell
  // the two families or their grades apart; the exact profile does. A 10-bit HQX file passes the
  // 8-bit minimum of the HQ spec, for example, and is turned away by its profile "DNXHR HQX".
  return make_spec(
      id, name, {"PROFESSIONAL_MASTER", "MASTER", "VERIFIED"}, src("Avid", url::kAvidDnxhr, "DNxHR"),
      "Avid DNxHR mastering profile (codec facts from Avid's definition).",
      checks_of(
          {exact("container", "Container", kMp4Container, {.severity = "RECOMMENDED", .on_missing = "warn"}),
           one_of("video.codec", "Video codec", Json::array({"dnxhd", "dnxhr"}),
                  {.severity = "HARD", .fix = "Export Avid DNxHR.", .explain = "Master must be Avid DNxHD/DNxHR."}),
           exact("video.profile", "DNxHR profile", reported,
                 {.severity = "HARD",
                  .on_missing = "warn",
                  .explain = "Expected the " + std::string(name) + " profile."}),
           exact("video.chroma_subsampling", "Chroma subsampling", chroma,
                 {.severity = "HARD", .on_missing = "warn"}),
           rng("video.bit_depth", "Bit depth", depth, nullptr,
               {.unit = "bit", .severity = "RECOMMENDED", .on_missing = "warn"}),
           audio_pcm(48000, 24, nullptr, "RECOMMENDED")}));
}

enum class Gop { Intra, Long };

// gop picks a word for the description; the checks are the same for both kinds. Depth is a minimum
// of 10, and picture size and frame rate are left open.
Json xavc(std::string_view id, std::string_view name, Gop gop) {
  const std::string kind = gop == Gop::Intra ? "Intra" : "Long-GOP";
  return make_spec(
      id, name, {"PROFESSIONAL_MASTER", "MEZZANINE", "BASELINE"}, src("Sony", url::kSonyPro, "XAVC"),
      "Sony XAVC " + kind + " mezzanine (baseline \u2014 bitrate/class varies by resolution and frame rate).",
      checks_of({one_of("video.codec", "Video codec", Json::array({"h264", "hevc"}),
                        {.severity = "HARD", .explain = "XAVC is an H.264/HEVC-based format."}),
                 exact("video.chroma_subsampling", "Chroma subsampling", "4:2:2",
                       {.severity = "RECOMMENDED", .on_missing = "warn"}),
                 rng("video.bit_depth", "Bit depth", 10, nullptr,
                     {.unit = "bit", .severity = "RECOMMENDED", .on_missing = "warn"}),
                 audio_pcm(48000, 24, nullptr, "RECOMMENDED")}));
}

// Interlaced broadcast standards: PAL SD takes either field dominance,
// 1080i25 is top field first.
enum class Scan { Progressive, Interlaced, InterlacedTopFirst };

// The figures of one broadcast standard, filled by position: {"ATSC A/85 (CALM)", -24, 2, -2,
// "dialog-gated"} means -24 LUFS, ±2, peaks up to -2 dBTP. The gating text is not just a label,
// since it can lower the severity in loudness_block. standard is a view, so it has to point at
// text that outlives the record, as a literal does.
struct BroadcastLoudness {
  std::string_view standard;
  Json target;
  Json tol_v;
  Json tp;
  std::string gating;
};

// A broadcast standard's loudness and true peak, both HARD.
Json broadcast_loudness(const BroadcastLoudness& l) {
  return loudness_block(l.standard, {.target = l.target,
                                     .tol_v = l.tol_v,
                                     .tp_max = l.tp,
                                     .severity = "HARD",
                                     .tp_severity = "HARD",
                                     .gating = l.gating});
}

// Holds Json values and so is initialised at run time. build_catalogue reads it, which means that
// catalogue() must not be called for the first time from the static initialiser of another source
// file, where this record might not be built yet.
const BroadcastLoudness kEbuR128{"EBU R128", -23, 1, -1, "full-program"};

// HARD goes to the raster, frame rate, colour primaries and transfer, PCM audio and loudness;
// codec, scan, range and the signal blocks are passed in as advisory. The scan argument picks one
// check of three, with progressive as the default.
Json broadcast(std::string_view id, std::string_view name, int w, int h, Json fps, const BroadcastLoudness& l,
               Scan scan = Scan::Progressive) {
  // Interlaced masters are checked for interlace, not for progressive scan;
  // SD is Rec.601 colour, so its Rec.601 tags pass.
  const Json scan_check = scan == Scan::Interlaced           ? field_order(Dominance::Either)
                          : scan == Scan::InterlacedTopFirst ? field_order(Dominance::TopFirst)
                                                             : progressive("RECOMMENDED");
  // 576 lines and below count as SD: PAL's 720×576 gets the Rec.601 lists of color_sd, while 1080
  // and 2160 lines get color_sdr_709.
  const bool sd = h <= 576;
  return make_spec(
      id, name, {"BROADCAST", "BROADCAST", "BASELINE"},
      src("EBU / ATSC (baseline)", std::string(url::kEbuR128) + " | " + url::kAtscA85),
      "BASELINE broadcast profile \u2014 meets the named loudness standard, but does NOT guarantee a specific "
      "broadcaster's acceptance. Add a broadcaster-specific override for real delivery.",
      checks_of({exact("video.codec", "Video codec", "prores",
                       {.severity = "RECOMMENDED",
                        .on_missing = "warn",
                        .explain = "Broadcast masters are commonly ProRes (baseline)."}),
                 raster_dims(w, h, "HARD"), fps_exact(std::move(fps), "HARD"), scan_check,
                 sd ? color_sd("HARD") : color_sdr_709("HARD"), color_range("tv", "RECOMMENDED"),
                 audio_pcm(48000, 24, nullptr, "HARD"), broadcast_loudness(l), qc_block(),
                 // A broadcast chain clips what R 103 calls illegal, and the
                 // scan checked above is the flag; these look at the picture.
                 levels_block("RECOMMENDED"), interlace_check("RECOMMENDED")}));
}

Json loudness_only(std::string_view id, std::string_view name, const BroadcastLoudness& l, std::string_view org,
                   std::string_view url) {
  return make_spec(id, name, {"BROADCAST", "BROADCAST", "VERIFIED"}, src(org, url),
                   "Generic " + std::string(l.standard) +
                       " loudness compliance profile (loudness + true-peak only; no picture rules).",
                   broadcast_loudness(l));
}

// fps is either an array of accepted rates or one number, and its type picks the check: [24, 48]
// goes to fps_one_of, 24 to fps_exact. One branch of the conditional runs, so fps is moved once.
// Bit depth is exact here, 12 and nothing else, where the master templates set a minimum.
Json dcp(std::string_view id, std::string_view name, int w, int h, Json fps) {
  return make_spec(
      id, name, {"THEATRICAL", "THEATRICAL", "VERIFIED"}, src("DCI / SMPTE", url::kDciSpec, "DCI DCSS v1.4a"),
      "Digital Cinema Package baseline per DCI/SMPTE. Note: a real DCP is JPEG 2000 in MXF with XYZ colour "
      "\u2014 this validates the essence a probe can read; full DCP structure (ASSETMAP, CPL, PKL) needs a "
      "package-level check.",
      checks_of({one_of("video.codec", "Video codec", Json::array({"jpeg2000", "j2k", "mjpeg2000"}),
                        {.severity = "HARD",
                         .on_missing = "warn",
                         .fix = "Encode picture as JPEG 2000 for DCP.",
                         .explain = "DCP picture essence is JPEG 2000."}),
                 dims(w, h, "HARD"),
                 fps.is_array() ? fps_one_of(std::move(fps), "HARD") : fps_exact(std::move(fps), "HARD"),
                 exact("video.bit_depth", "Bit depth", 12,
                       {.unit = "bit", .severity = "HARD", .on_missing = "warn", .explain = "DCP is 12-bit."}),
                 exact("video.color_primaries", "Colour (XYZ)", "smpte428",
                       {.severity = "RECOMMENDED",
                        .on_missing = "warn",
                        .explain = "DCP uses DCI XYZ colour (SMPTE 428-1)."}),
                 one_of("audio.codec", "Audio codec", Json::array({"pcm_s24le", "pcm_s24be"}),
                        {.severity = "HARD", .on_missing = "warn", .explain = "DCP audio is 24-bit PCM."}),
                 one_of("audio.sample_rate", "Audio sample rate", Json::array({48000, 96000}),
                        {.unit = "Hz", .severity = "RECOMMENDED", .on_missing = "warn"})}));
}

enum class Range { Sdr, Hdr };

// Builds its loudness and peak checks directly instead of through loudness_block, with LKFS as the
// unit and its own advice texts. The default target -27 with tolerance 2 accepts -29 to -25. Size
// and frame rate are HARD; colour, audio, loudness and peak are RECOMMENDED.
Json ott(std::string_view id, std::string_view name, int w, int h, std::string_view org, std::string_view url,
         Range range, Json dialog_gated_target = -27) {
  const std::string gated = number_text(dialog_gated_target);
  return make_spec(
      id, name, {"OTT_STREAMING", "OTT", "UNVERIFIED"}, src(org, url, "gated partner spec"),
      "BASELINE / UNVERIFIED OTT profile. Exact requirements vary by title, vendor, region and contract and live "
      "behind partner portals. Structure is correct; confirm every value against the official delivery "
      "specification before real delivery.",
      checks_of({dims(w, h, "HARD"), fps_one_of(platform_fps(), "HARD"),
                 range == Range::Hdr ? color_hdr10("RECOMMENDED") : color_sdr_709("RECOMMENDED"),
                 audio_pcm(48000, 24, nullptr, "RECOMMENDED"),
                 tol(kIntegratedLoudnessField, "Dialogue-gated loudness (target)", dialog_gated_target, 2,
                     {.unit = "LKFS",
                      .severity = "RECOMMENDED",
                      .on_missing = "warn",
                      .fix = "Confirm against the platform's dialogue-gated spec.",
                      .explain = "OTT loudness is dialogue-gated to about " + gated +
                                 " LKFS. Our measurement is full-program, so this is advisory \u2014 do not "
                                 "treat it as a single universal rule."}),
                 rng(kTruePeakField, "Maximum true peak", nullptr, -2,
                     {.unit = "dBTP",
                      .severity = "RECOMMENDED",
                      .on_missing = "warn",
                      .fix = "Limit true peak to the platform ceiling (\u2248 -2 dBTP).",
                      .explain = "OTT true-peak ceilings are typically around -2 dBTP \u2014 confirm per platform."}),
                 // Streaming services take progressive pictures at their
                 // native rate: no interlace, no pulldown.
                 qc_block(), interlace_check("RECOMMENDED")}));
}

// The order of the calls is visible outside: list_library and library_ids return it, and
// library_id_suggestion, given those ids, takes the first match of a pass. New specs go at the end
// so that earlier ones keep their place. Ids must be unique, because the index keeps the first
// spec with an id and a second could not be found through get_spec.
std::vector<Json> build_catalogue() {
  std::vector<Json> s;
  s.reserve(52);
  s.push_back(social("instagram-feed-16x9-2026", "Instagram Feed 16:9", 1920, 1080));
  // The size carries the shape given in the name: 1080/1350 is 0.8, or 4:5. No separate aspect
  // check is made, so a smaller 4:5 file fails.
  s.push_back(social("instagram-feed-4x5-2026", "Instagram Feed 4:5", 1080, 1350));
  s.push_back(social("instagram-feed-1x1-2026", "Instagram Feed 1:1", 1080, 1080));
  s.push_back(social("instagram-reel-9x16-2026", "Instagram Reel 9:16", 1080, 1920));
  s.push_back(social("instagram-story-9x16-2026", "Instagram Story 9:16", 1080, 1920));
  s.push_back(social("facebook-feed-2026", "Facebook Feed", 1920, 1080));
  s.push_back(social("facebook-reel-2026", "Facebook Reel", 1080, 1920));
  s.push_back(social("facebook-story-2026", "Facebook Story", 1080, 1920));
  s.push_back(social("tiktok-2026", "TikTok", 1080, 1920));
  s.push_back(social("tiktok-ads-2026", "TikTok Ads", 1080, 1920));
  s.push_back(social("youtube-shorts-2026", "YouTube Shorts", 1080, 1920));
  s.push_back(social("linkedin-2026", "LinkedIn", 1920, 1080));
  s.push_back(social("x-twitter-2026", "X (Twitter)", 1920, 1080));
  s.push_back(social("snapchat-2026", "Snapchat", 1080, 1920));
  s.push_back(social("pinterest-2026", "Pinterest", 1080, 1920));

  s.push_back(youtube("youtube-1080-sdr-2026", "YouTube 1080 SDR", 1920, 1080));
  s.push_back(youtube("youtube-4k-sdr-2026", "YouTube 4K SDR", 3840, 2160));
  s.push_back(youtube("youtube-1080-hdr-2026", "YouTube 1080 HDR", 1920, 1080, true));
  s.push_back(youtube("youtube-4k-hdr-2026", "YouTube 4K HDR", 3840, 2160, true));
  s.push_back(web_delivery("vimeo-1080-2026", "Vimeo 1080", Json::array({"h264", "hevc"}), 1920, 1080));
  s.push_back(web_delivery("vimeo-4k-2026", "Vimeo 4K", Json::array({"h264", "hevc"}), 3840, 2160));
  s.push_back(web_delivery("website-h264-2026", "Website H.264", Json::array({"h264"})));
  s.push_back(web_delivery("website-h265-2026", "Website H.265", Json::array({"hevc"})));

  // Same arguments as prores-422-hq-2026 and broadcast-prores-2026 apart from id and name, so a
  // change inside prores_master reaches all three together.
  s.push_back(prores_master("web-prores-master-2026", "Web ProRes Master", "Apple ProRes 422 HQ", "HQ", "4:2:2", 10));
  // ffprobe's name for the plain 422 profile is "Standard"; the text "Apple ProRes 422" would not
  // match the exact check.
  s.push_back(prores_master("prores-422-2026", "ProRes 422", "Apple ProRes 422", "Standard", "4:2:2", 10));
  s.push_back(prores_master("prores-422-hq-2026", "ProRes 422 HQ", "Apple ProRes 422 HQ", "HQ", "4:2:2", 10));
  s.push_back(prores_master("prores-4444-2026", "ProRes 4444", "Apple ProRes 4444", "4444", "4:4:4", 12));
  s.push_back(prores_master("prores-4444-xq-2026", "ProRes 4444 XQ", "Apple ProRes 4444 XQ", "4444 XQ", "4:4:4", 12));
  s.push_back(dnxhr("dnxhr-hq-2026", "DNxHR HQ", "DNXHR HQ", "4:2:2", 8));
  s.push_back(dnxhr("dnxhr-hqx-2026", "DNxHR HQX", "DNXHR HQX", "4:2:2", 10));
  s.push_back(xavc("xavc-i-2026", "XAVC-I", Gop::Intra));
  s.push_back(xavc("xavc-l-2026", "XAVC-L", Gop::Long));

  // 25 is the frame rate, not the 50 fields per second of PAL. The height of 576 selects SD
  // colour, and Scan::Interlaced accepts either field order.
  s.push_back(broadcast("pal-sd-2026", "PAL SD", 720, 576, 25, kEbuR128, Scan::Interlaced));
  s.push_back(
      broadcast("hd-broadcast-2026", "HD Broadcast (1080i25)", 1920, 1080, 25, kEbuR128, Scan::InterlacedTopFirst));
  s.push_back(broadcast("uhd-broadcast-2026", "UHD Broadcast", 3840, 2160, 25, kEbuR128));
  s.push_back(loudness_only("ebu-r128-2026", "Generic EBU R128", kEbuR128, "EBU", url::kEbuR128));
  s.push_back(loudness_only("atsc-a85-2026", "Generic ATSC A/85", {"ATSC A/85 (CALM)", -24, 2, -2, "dialog-gated"},
                            "ATSC", url::kAtscA85));
  s.push_back(make_spec(
      "mxf-xavc-2026", "MXF XAVC (broadcast)", {"BROADCAST", "BROADCAST", "BASELINE"},
      src("SMPTE / broadcaster (baseline)", "n/a"),
      "BASELINE MXF/XAVC broadcast wrapper profile \u2014 confirm exact class and wrapper with the broadcaster.",
      checks_of({one_of("video.codec", "Video codec", Json::array({"h264", "hevc"}), {.severity = "HARD"}),
                 color_sdr_709("HARD"), audio_pcm(48000, 24, nullptr, "HARD"),
                 broadcast_loudness(kEbuR128), levels_block("RECOMMENDED")})));
  s.push_back(prores_master("broadcast-prores-2026", "Broadcast ProRes", "Apple ProRes 422 HQ", "HQ", "4:2:2", 10));

  // DCI's 2K image runs at 24 or 48 fps, its 4K image at 24 only.
  s.push_back(dcp("dcp-2k-2026", "DCP 2K", 2048, 1080, Json::array({24, 48})));
  s.push_back(dcp("dcp-4k-2026", "DCP 4K", 4096, 2160, 24));
  s.push_back(make_spec("dci-24fps-2026", "DCI 24fps (theatrical)", {"THEATRICAL", "THEATRICAL", "VERIFIED"},
                        src("DCI", url::kDciSpec), "DCI 24fps timing check for theatrical delivery.",
                        checks_of({fps_exact(24, "HARD")})));

  s.push_back(
      ott("netflix-uhd-2026", "Netflix UHD", 3840, 2160, "Netflix Partner Help", url::kNetflixPartnerHelp, Range::Hdr));
  s.push_back(
      ott("netflix-hd-2026", "Netflix HD", 1920, 1080, "Netflix Partner Help", url::kNetflixPartnerHelp, Range::Sdr));
  s.push_back(make_spec(
      "netflix-imf-2026", "Netflix IMF", {"OTT_STREAMING", "OTT", "UNVERIFIED"},
      src("Netflix Partner Help", url::kNetflixPartnerHelp, "IMF"),
      "BASELINE / UNVERIFIED \u2014 Netflix IMF delivery uses an IMF package (SMPTE ST 2067), not a single flat "
      "file. A probe can only see essence; full IMF conformance needs a package/CPL validator. Confirm the "
      "official spec.",
      checks_of({rng("video.bit_depth", "Bit depth", 10, nullptr,
                     {.unit = "bit", .severity = "RECOMMENDED", .on_missing = "warn"}),
                 audio_pcm(48000, 24, nullptr, "RECOMMENDED")})));
  s.push_back(ott("amazon-uhd-2026", "Amazon Prime Video UHD", 3840, 2160, "Amazon Video Central",
                  url::kAmazonVideoCentral, Range::Hdr));
  s.push_back(ott("disney-uhd-2026", "Disney+ UHD", 3840, 2160, "Disney Media & Entertainment (DMED)", "n/a (gated)",
                  Range::Hdr));
  s.push_back(ott("apple-uhd-2026", "Apple TV UHD", 3840, 2160, "Apple (iTunes Video / Partner)", url::kAppleAssetGuide,
                  Range::Hdr));

  s.push_back(make_spec(
      "audio-master-48-24-2026", "Audio Master (48 kHz / 24-bit PCM)", {"AUDIO", "AUDIO", "VERIFIED"},
      src("Professional baseline", "n/a"),
      "Professional audio-master baseline: 48 kHz / 24-bit PCM, true peak \u2264 -1 dBTP.",
      checks_of({audio_pcm(48000, 24, nullptr, "HARD"),
                 rng(kTruePeakField, "Maximum true peak", nullptr, -1,
                     {.unit = "dBTP",
                      .severity = "HARD",
                      .on_missing = "warn",
                      .fix = "Apply a true-peak limiter.",
                      .explain = "Master true peak must stay \u2264 -1 dBTP."})})));
  // audio_pcm receives a null channel count, so audio.channels is not checked and the
  // programme-based count is the one that decides. "5.1" and "5.1(side)" are FFmpeg's names for
  // layouts with the surrounds at the back and at the side; both hold six channels.
  s.push_back(make_spec(
      "audio-stereo-51-2026", "Audio 5.1 Surround", {"AUDIO", "AUDIO", "BASELINE"},
      src("Professional baseline", "n/a"), "5.1 surround delivery baseline (6 channels, PCM).",
      // The widest programme's channels, so that six discrete mono tracks
      // carrying the 5.1 count as the six channels they are, after a stereo
      // pair on tracks 1-2 as well as before one.
      checks_of({exact("audio.widest_programme_channels", "Audio channels", 6,
                       {.severity = "HARD", .on_missing = "warn", .explain = "5.1 delivery must carry 6 channels."}),
                 one_of("audio.widest_programme_layout", "Channel layout", Json::array({"5.1", "5.1(side)"}),
                        {.severity = "RECOMMENDED", .on_missing = "warn"}),
                 audio_pcm(48000, 24, nullptr, "HARD")})));

  // The signal analyses' targets, after the fifty that were there first, so
  // that every earlier spec keeps its place.
  s.push_back(make_spec(
      "ebu-r103-pse-2026", "Broadcast signal (EBU R 103 + PSE)", {"BROADCAST", "BROADCAST", "VERIFIED"},
      src("EBU / ITU-R", std::string(url::kEbuR103) + " | " + url::kItuBt1702, "EBU R 103-2016; ITU-R BT.1702"),
      "Signal checks for broadcast: legal luma, RGB levels and gamut to EBU R 103, screening for flashing and "
      "regular patterns to ITU-R BT.1702, and the picture's scan against its declared field order. Measured by the "
      "signal QC pass; the flashing check screens, it does not certify.",
      checks_of({levels_block("HARD"), pse_block("HARD"), interlace_check("HARD")})));
  // The sound checks are RECOMMENDED and the rest is passed in as HARD. Reusing kEbuR128 keeps its
  // loudness limits equal to those of the other R128 targets.
  s.push_back(make_spec(
      "uk-dpp-broadcast-2026", "UK broadcast (DPP-style): PSE, R 103, R 128", {"BROADCAST", "BROADCAST", "BASELINE"},
      src("DPP / UK broadcasters; Ofcom", std::string(url::kDppStandards) + " | " + url::kOfcomBroadcastCode,
          "AS-11 delivery technical specification; Ofcom guidance on flashing images"),
      "BASELINE UK broadcast profile after the DPP technical standards for programmes delivered as AS-11 files: "
      "flashing screened against Ofcom's guidance, EBU R 103 levels, EBU R 128 loudness, the picture's scan and "
      "the sound checks. Not the whole delivery specification: the file format, metadata and audio track layout are "
      "the broadcaster's to confirm, and a PSE certificate comes from a certified test.",
      checks_of({pse_block("HARD"), levels_block("HARD"), broadcast_loudness(kEbuR128), interlace_check("HARD"),
                 audio_checks_block("RECOMMENDED")})));
  return s;
}

// index holds positions in specs, so the vector must not be reordered or shortened after the index
// is filled.
struct Catalogue {
  std::vector<Json> specs;
  std::unordered_map<std::string, size_t> index;
};

// A function-local static is initialised once, at the first call, even when several threads arrive
// together. The lambda fills both members before the object becomes visible, and later callers
// read it through a const reference without a lock.
const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue out{build_catalogue(), {}};
    // emplace keeps the first position when an id occurs twice, the reverse of FeedState::by_id,
    // where the last entry wins.
    for (size_t i = 0; i < out.specs.size(); ++i) out.index.emplace(out.specs[i]["id"].get<std::string>(), i);
    return out;
  }();
  return c;
}

Json library_entry(const Json& spec) {
  Json row = Json::object();
  row["id"] = spec["id"];
  row["name"] = spec["name"];
  row["category"] = spec["category"];
  row["delivery_type"] = spec["delivery_type"];
  row["status"] = spec["status"];
  row["source"] = spec["source"];
  row["description"] = spec.value("description", Json());
  row["check_count"] = spec["checks"].size();
  return row;
}

}  // namespace

const std::vector<Json>& catalogue_specs() { return catalogue().specs; }

// An empty category means all. The comparison is exact and case-sensitive, so "social" finds
// nothing where "SOCIAL" does, and an unknown category gives an empty array.
Json list_library(std::string_view category) {
  Json rows = Json::array();
  for (const Json& spec : catalogue().specs) {
    if (!category.empty() && spec["category"].get_ref<const std::string&>() != category) continue;
    rows.push_back(library_entry(spec));
  }
  return rows;
}

// Exact match on the full id, year part included. An unknown id gives null, which SpecFeed::get
// passes on to its caller; a found spec is copied, so changing it leaves the catalogue alone.
Json get_spec(std::string_view spec_id) {
  const Catalogue& c = catalogue();
  auto it = c.index.find(std::string(spec_id));
  if (it == c.index.end()) return nullptr;
  return c.specs[it->second];
}

bool is_library_id(std::string_view spec_id) { return catalogue().index.count(std::string(spec_id)) != 0; }

namespace {

// An id without its year part: "ebu-r128-2026" gives "ebu-r128".
std::string_view without_year(std::string_view id) {
  const size_t dash = id.rfind('-');
  // A dash plus four characters makes 5. "tiktok-2026" has its last dash at 6 of 11 characters, 11
  // - 6 is 5 and "2026" is digits, which leaves "tiktok"; "youtube-4k-sdr" gives 14 - 10 = 4 and
  // stays whole. The result is a view into the argument, so the text passed in must outlive it.
  if (dash == std::string_view::npos || id.size() - dash != 5) return id;
  const std::string_view year = id.substr(dash + 1);
  const bool digits = std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? id.substr(0, dash) : id;
}

}  // namespace

// Three passes, from the strictest reading to the loosest, each over all ids. One merged loop
// would go wrong: "DCP-4K" is one edit from "dcp-2k", which stands first in the catalogue, yet the
// second pass finds dcp-4k-2026 because the texts are equal without the year. The id is returned
// in its original spelling, not in lower case.
std::optional<std::string> library_id_suggestion(std::string_view given, const std::vector<std::string>& ids) {
  // An exact id needs no suggestion. A text close to nothing also gets nullopt, so the caller
  // cannot tell the two apart from the result.
  if (std::find(ids.begin(), ids.end(), given) != ids.end()) return std::nullopt;
  const std::string typed = to_lower_ascii(given);
  std::vector<std::string> lowered;
  for (const std::string& id : ids) lowered.push_back(to_lower_ascii(id));
  // The closer reading wins whatever the order of the ids.
  for (size_t i = 0; i < ids.size(); ++i)
    if (lowered[i] == typed) return ids[i];
  for (size_t i = 0; i < ids.size(); ++i)
    if (without_year(lowered[i]) == without_year(typed)) return ids[i];
  // A slip is looked for with and without the year: "tiktk-2026" and "tiktk" are each one letter
  // short of a form of tiktok-2026.
  for (size_t i = 0; i < ids.size(); ++i)
    if (within_one_edit(lowered[i], typed) || within_one_edit(without_year(lowered[i]), without_year(typed)))
      return ids[i];
  return std::nullopt;
}

// Catalogue order, which decides ties in library_id_suggestion since the first match is returned.
std::vector<std::string> library_ids() {
  std::vector<std::string> ids;
  for (const Json& spec : catalogue().specs) ids.push_back(spec["id"].get<std::string>());
  return ids;
}

}  // namespace corvane
