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
// when they are not null (0 included). A key the order always writes is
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

}  // namespace corvane
