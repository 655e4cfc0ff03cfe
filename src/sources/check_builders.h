// The check builders shared by the catalogue and the composable presets.
//
// A check is a plain record: `field`, `label`, `rule`, the rule's operands
// and then its optional keys. One writer puts those keys in order for all
// four rules. There are two orders, fixed by what is already printed and
// stored: the catalogue's (what `corvane specs ID` shows) and the presets'
// (composed specs, which leave `severity` out of "exact" and "one_of" checks
// so that the engine's default "fail" applies, write a tolerance check's
// `unit` even when it is null, and put `fix` and `explain` last).
//
// An optional key is written only when given: `unit`, `on_missing`, `fix`
// and `explain` when they are non-empty text, `match_tol`, `min` and `max`
// when they are not null (0 included), `fix_when` and `not_applicable` when
// they are not null (after all the others in the catalogue's order, before
// `fix` and `explain` in the presets', which keep those two last). A key the order always writes is
// written as it is handed over, null included. Every number keeps its
// integer/float kind.
//
// Thread-safety: pure functions; every call returns a fresh record.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace corvane {

// Container names ffprobe reports for the MP4/MOV family.
inline constexpr const char* kMp4Container = "mov,mp4,m4a,3gp,3g2,mj2";

// Field paths both the catalogue and the presets check.
inline constexpr const char* kIntegratedLoudnessField = "loudness.integrated_lufs";
inline constexpr const char* kTruePeakField = "loudness.true_peak_dbtp";
inline constexpr const char* kAspectRatioField = "video.aspect_ratio";

// The fixes that convert rather than relabel, for a file whose range the
// target does not take: the condition on `video.dynamic_range` and the words.
inline constexpr const char* kSdrTargetHdrFileFix =
    "This target takes SDR: deliver an SDR version of the programme (a tone-mapped grade), not a retagged HDR file";
inline constexpr const char* kHdrTargetSdrFileFix =
    "This target takes HDR: deliver an HDR grade of the programme, not a retagged SDR file";

// Fixes shared by the catalogue and the presets, worded so that following
// them never harms the programme: a conversion where a retag would misstate
// the picture, a limiter where gain would clip.
inline constexpr const char* kRec709PrimariesFix =
    "Tag the file Rec.709 primaries on export, converting the colour first if it is mastered in another gamut.";
inline constexpr const char* kRec709TransferFix =
    "Tag the transfer characteristics as Rec.709, converting a picture graded for another curve rather than "
    "retagging it.";
inline constexpr const char* kProgressiveFix =
    "Deinterlace / export progressive: footage shot interlaced needs deinterlacing, progressive footage merely "
    "flagged interlaced needs only its flag corrected.";
inline constexpr const char* kLoudnessRenormaliseFix =
    "Re-normalise the mix to the target and re-export, with a true-peak limiter where it needs gain.";

// `fix_when` entries for a PQ target (an SDR file needs an HDR grade, an HLG
// one a conversion to PQ) and for an HLG target.
Json pq_target_fixes();
Json hlg_target_fixes();

// `fix_when` entries: `fix` for a file whose `video.dynamic_range` is
// `range` ("HDR" or "SDR").
Json fix_for_range(std::string_view range, std::string_view fix);

// Audio codecs that code no bit depth (lossy ones), as ffprobe names them;
// the `not_applicable` condition of a bit-depth check.
Json lossy_audio_codecs_condition();

enum class KeyOrder { Catalogue, Preset };

// Optional keys of a check (see above for when each is written). The preset
// order has no place for `severity` in "exact" and "one_of" checks: there it
// is never written.
struct CheckOptions {
  Json unit = nullptr;
  std::string severity = "HARD";
  Json match_tol = nullptr;
  Json on_missing = nullptr;
  Json fix = nullptr;
  Json explain = nullptr;
  // [{"field", "values", "fix"}, ...]: the fix for a file the plain one would
  // harm, chosen by another field of the record (the engine takes the first
  // whose field holds one of its values).
  Json fix_when = nullptr;
  // {"field", "values"}: when that field holds one of the values the check
  // does not apply, and reports so as INFO.
  Json not_applicable = nullptr;
};

Json exact(std::string_view field, std::string_view label, Json value, const CheckOptions& options = {},
           KeyOrder order = KeyOrder::Catalogue);
Json one_of(std::string_view field, std::string_view label, Json values, const CheckOptions& options = {},
            KeyOrder order = KeyOrder::Catalogue);
// `lo` becomes `min` and `hi` becomes `max`, each only when not null.
Json rng(std::string_view field, std::string_view label, Json lo, Json hi, const CheckOptions& options = {},
         KeyOrder order = KeyOrder::Catalogue);
Json tol(std::string_view field, std::string_view label, Json target, Json tolerance,
         const CheckOptions& options = {}, KeyOrder order = KeyOrder::Catalogue);

// Exact width and height checks in px, both with the other options given;
// a JSON array of two checks.
Json size_checks(Json w, Json h, const CheckOptions& options, KeyOrder order = KeyOrder::Catalogue);

// The checks on the signal analyses of the QC pass, in the catalogue's key
// order. Each reads a record that exists only when its analysis ran, so all
// are on_missing "skip": a validation without that analysis neither fails
// nor warns on them, and a target that holds one is what has a validation
// run its analysis. Those returning a list return a JSON array of checks.

// Legal luma, R'G'B' levels and gamut: two checks on frame counts.
Json levels_block(std::string_view severity = "HARD");
// Flashing and red flashing at `severity`, regular patterns RECOMMENDED.
Json pse_block(std::string_view severity = "HARD");
// The measured scan and field order agree with what the file declares.
Json interlace_check(std::string_view severity = "HARD");  // one check
// No letterbox, pillarbox or windowbox baked into the picture.
Json active_picture_check(std::string_view severity = "RECOMMENDED");  // one check
// Stereo phase, silent channels, DC offset and the LFE band at `severity`;
// dual mono, which can be meant, as INFO.
Json audio_checks_block(std::string_view severity = "HARD");

}  // namespace corvane
