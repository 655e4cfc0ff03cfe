// The built-in spec library: the catalogue's builders and the 52-spec
// catalogue.
//
// Every catalogue entry is an ordinary spec document written with a small
// vocabulary of builders, so a new delivery target is data (one more
// registration), never engine code. The composite builders here stand on the
// four basic ones of check_builders.h, in the catalogue's key order (it is
// what `corvane specs ID` prints); they keep the integer/float kind of every
// number they are handed, both in the check and in the texts they write
// around it (48000 and -23 stay integers; 1.0 and 23.98 stay floats and read
// "1.0", "23.98").
//
// Thread-safety: the builders are pure and return fresh objects on every
// call. The catalogue is built once, on first use, and never changes; any
// thread may read it without a lock. Callers only ever get copies.
#pragma once

#include "core/json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Default `last_verified` date of a library source.
inline constexpr const char* kToday = "2026-08-17";

// The catalogue's categories in display order.
inline constexpr std::array<std::string_view, 7> kCategories = {
    "SOCIAL", "YOUTUBE_WEB", "PROFESSIONAL_MASTER", "BROADCAST", "THEATRICAL", "OTT_STREAMING", "AUDIO"};

// Composite builders. Those returning a list return a JSON array of checks.
Json dims(Json w, Json h, std::string_view severity = "HARD");
// The size of the picture as players show it (rotation and sample aspect
// applied), so a portrait phone clip meets a portrait target.
Json display_dims(Json w, Json h, std::string_view severity = "HARD");
// A master's raster: the coded width (an anamorphic master keeps its coded
// width and says its shape in the sample aspect) and the active height (D10's
// 608 coded lines are its 576 active ones).
Json raster_dims(Json w, Json h, std::string_view severity = "HARD");
// Field dominance in either coded order ("tt" or "bt" is top field first).
enum class Dominance { Either, TopFirst };
Json field_order(Dominance dominance);  // one check
// SD colour: Rec.601 (bt470bg, smpte170m) tags are as right as Rec.709.
Json color_sd(std::string_view severity = "HARD");
Json aspect(Json target, Json tol_v = 0.02, std::string_view severity = "HARD");
Json fps_exact(Json v, std::string_view severity = "HARD");  // one check
Json fps_one_of(Json values, std::string_view severity = "HARD");  // one check
Json progressive(std::string_view severity = "RECOMMENDED");  // one check
Json color_sdr_709(std::string_view severity = "HARD");
Json color_hdr10(std::string_view severity = "HARD");
Json color_hlg(std::string_view severity = "HARD");
// "tv" is limited range, anything else full range; null gives an empty list.
Json color_range(const Json& expected, std::string_view severity = "RECOMMENDED");
// The bit-depth check is built only for a bit depth that is given and not 0,
// the channel check only for channels given and not 0.
Json audio_pcm(Json sample_rate = 48000, Json bit_depth = 24, Json channels = nullptr,
               std::string_view severity = "HARD");
Json audio_aac(Json sample_rate = 48000, Json channels = 2, std::string_view severity = "HARD");
Json container_mp4(std::string_view severity = "HARD");  // one check
// A null or empty `fix` takes the generic re-encode advice.
Json video_codec(Json codecs, std::string_view severity = "HARD", const Json& fix = nullptr);  // one check
Json chroma_420(std::string_view severity = "RECOMMENDED");  // one check
Json qc_block();

// Parameters of `loudness_block` after the standard's display name. A
// target wins over a lo/hi window; a null `tp_max` builds no true-peak check.
// A `gating` beginning with "dialog" marks a dialogue-gated standard, whose
// integrated check is only advisory against our full-program measurement.
struct LoudnessBlock {
  Json target = nullptr;
  Json tol_v = 1.0;
  Json tp_max = -1.0;
  Json lo = nullptr;
  Json hi = nullptr;
  std::string severity = "HARD";
  std::string tp_severity = "HARD";
  std::string gating = "full-program";
  Json lra_max = nullptr;
};

Json loudness_block(std::string_view standard, const LoudnessBlock& params = {});

// A SpecSource: organization, url, version, last_verified.
Json src(std::string_view org, std::string_view url, std::string_view version = "current",
         std::string_view verified = kToday);

// A number as the library writes it into a text: integers in plain decimal,
// floats in their shortest round-trip form with at least one decimal. Text
// is taken as it is.
std::string number_text(const Json& value);

// The 52 catalogue specs in registration order.
const std::vector<Json>& catalogue_specs();

// One metadata row (`LibraryEntry`) per spec in registration order, only the
// specs of `category` when it is not empty.
Json list_library(std::string_view category = {});

// A deep copy of the spec with that id, or null.
Json get_spec(std::string_view spec_id);

// Whether a spec of the catalogue has that id.
bool is_library_id(std::string_view spec_id);

// The id of `ids` (the catalogue's, or the merged library's) that a name
// which is none of them most likely meant: the same but for letter case
// ("EBU-R128-2026"), for the year ("ebu-r128", "ebu-r128-2025"), or one edit
// away; nullopt when none is. Ids carry their year as a last "-YYYY" part.
std::optional<std::string> library_id_suggestion(std::string_view given, const std::vector<std::string>& ids);

// The ids of the catalogue, in registration order.
std::vector<std::string> library_ids();

}  // namespace corvane
