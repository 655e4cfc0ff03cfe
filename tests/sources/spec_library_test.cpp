#include "sources/spec_library.h"

#include "app/validate.h"
#include "core/json.h"
#include "sources/presets.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane {
namespace {

// What a check prints as, key order and number kinds included.
std::string form(const Json& v) { return dump_json(v); }

struct BuilderCase {
  const char* what;
  Json built;
  const char* expected;
};

TEST(CheckBuilders, WriteKeysInOrderOnlyWhenGivenAndKeepNumberKinds) {
  const BuilderCase cases[] = {
      {"exact with 0, match_tol 0 and an empty unit",
       exact("f", "L", 0, {.unit = "", .match_tol = 0}),
       R"({"field": "f", "label": "L", "rule": "exact", "value": 0, "severity": "HARD", "match_tol": 0})"},
      {"exact with false keeps the value",
       exact("f", "L", false),
       R"({"field": "f", "label": "L", "rule": "exact", "value": false, "severity": "HARD"})"},
      {"exact with every optional key",
       exact("f", "L", 1.0, {.unit = "s", .severity = "INFO", .match_tol = 0.5, .on_missing = "skip", .fix = "F",
                             .explain = "E"}),
       R"({"field": "f", "label": "L", "rule": "exact", "value": 1.0, "severity": "INFO", "unit": "s", )"
       R"("match_tol": 0.5, "on_missing": "skip", "fix": "F", "explain": "E"})"},
      {"one_of with an empty list",
       one_of("f", "L", Json::array()),
       R"({"field": "f", "label": "L", "rule": "one_of", "values": [], "severity": "HARD"})"},
      {"rng with only hi",
       rng("f", "L", nullptr, 5),
       R"({"field": "f", "label": "L", "rule": "range", "severity": "HARD", "max": 5})"},
      {"rng with lo 0",
       rng("f", "L", 0, nullptr, {.unit = "bit"}),
       R"({"field": "f", "label": "L", "rule": "range", "severity": "HARD", "min": 0, "unit": "bit"})"},
      {"tol writes target and tolerance before severity",
       tol("f", "L", -23, 1, {.unit = "LUFS", .on_missing = "warn"}),
       R"({"field": "f", "label": "L", "rule": "tolerance", "target": -23, "tolerance": 1, "severity": "HARD", )"
       R"("unit": "LUFS", "on_missing": "warn"})"},
      {"fps_exact writes match_tol 0.05 and the value in its fix",
       fps_exact(23.98),
       R"({"field": "video.fps", "label": "Frame rate", "rule": "exact", "value": 23.98, "severity": "HARD", )"
       R"("unit": "fps", "match_tol": 0.05, "fix": "Re-export at 23.98 fps (conform, don't drop/duplicate).", )"
       R"("explain": "Frame rate must match the delivery timebase exactly."})"},
      {"fps_one_of keeps mixed kinds",
       fps_one_of(Json::array({23.98, 24}), "RECOMMENDED"),
       R"({"field": "video.fps", "label": "Frame rate", "rule": "one_of", "values": [23.98, 24], )"
       R"("severity": "RECOMMENDED", "unit": "fps", "match_tol": 0.05, )"
       R"("explain": "Frame rate must be one the platform accepts."})"},
      {"dims: the same fix on both checks, no on_missing",
       dims(2048, 858),
       R"([{"field": "video.width", "label": "Width", "rule": "exact", "value": 2048, "severity": "HARD", )"
       R"("unit": "px", "fix": "Conform/scale the picture to 2048\u00d7858, padding or cropping rather than stretching a )"
       R"(picture of another shape."}, )"
       R"({"field": "video.height", "label": "Height", "rule": "exact", "value": 858, "severity": "HARD", )"
       R"("unit": "px", "fix": "Conform/scale the picture to 2048\u00d7858, padding or cropping rather than stretching a )"
       R"(picture of another shape."}])"},
      {"color_range null", color_range(nullptr), "[]"},
      {"color_range tv",
       color_range("tv"),
       R"([{"field": "video.color_range", "label": "Colour range", "rule": "exact", "value": "tv", )"
       R"("severity": "RECOMMENDED", "on_missing": "warn", "fix": "Export limited (legal) range and tag it, )"
       R"(scaling the levels: a retag alone moves every black and white.", )"
       R"("explain": "This delivery expects Limited (legal) range video levels."}])"},
      {"color_range of any other value is full",
       color_range("studio", "HARD"),
       R"([{"field": "video.color_range", "label": "Colour range", "rule": "exact", "value": "studio", )"
       R"("severity": "HARD", "on_missing": "warn", "fix": "Export full range and tag it, scaling the )"
       R"(levels: a retag alone moves every black and white.", )"
       R"("explain": "This delivery expects Full range video levels."}])"},
      {"video_codec with an empty fix takes the default",
       video_codec(Json::array({"h264"}), "HARD", ""),
       R"({"field": "video.codec", "label": "Video codec", "rule": "one_of", "values": ["h264"], )"
       R"("severity": "HARD", "fix": "Re-encode with the required video codec.", )"
       R"("explain": "Video codec must be one the target accepts."})"},
      {"the preset order has no place for severity in exact, and puts fix and explain last",
       exact("f", "L", 1, {.unit = "s", .severity = "warn", .match_tol = 0, .on_missing = "fail", .fix = "F",
                           .explain = "E"}, KeyOrder::Preset),
       R"({"field": "f", "label": "L", "rule": "exact", "value": 1, "on_missing": "fail", "unit": "s", )"
       R"("match_tol": 0, "fix": "F", "explain": "E"})"},
      {"the preset order writes a tolerance's null unit",
       tol("f", "L", 2.39, 0.02, {.severity = "fail", .on_missing = "warn", .explain = "E"}, KeyOrder::Preset),
       R"({"field": "f", "label": "L", "rule": "tolerance", "target": 2.39, "tolerance": 0.02, "unit": null, )"
       R"("severity": "fail", "on_missing": "warn", "explain": "E"})"},
      {"src defaults",
       src("EBU", "n/a"),
       R"({"organization": "EBU", "url": "n/a", "version": "current", "last_verified": "2026-08-17"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(form(c.built), c.expected) << c.what;
}

TEST(CheckBuilders, AudioPcmBuildsOptionalChecksOnlyWhenGiven) {
  struct Case {
    Json bit_depth, channels;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {24, nullptr, {"Audio codec", "Audio sample rate", "Audio bit depth"}},
      {0, nullptr, {"Audio codec", "Audio sample rate"}},
      {nullptr, nullptr, {"Audio codec", "Audio sample rate"}},
      {16, 6, {"Audio codec", "Audio sample rate", "Audio bit depth", "Audio channels"}},
      {nullptr, 2, {"Audio codec", "Audio sample rate", "Audio channels"}},
  };
  for (const auto& c : cases) {
    const Json checks = audio_pcm(44100, c.bit_depth, c.channels);
    std::vector<std::string> labels;
    for (const auto& check : checks) labels.push_back(check["label"]);
    EXPECT_EQ(labels, c.labels) << form(c.bit_depth) << " " << form(c.channels);
    EXPECT_EQ(checks[1]["fix"], "Resample audio to 44100 Hz.");
  }
  EXPECT_EQ(audio_pcm(48000, 16)[2]["explain"], "At least 16-bit PCM required.");
  // The codecs offered carry the depth required: a 16-bit codec is no way
  // to meet a 24-bit delivery.
  const struct {
    Json bit_depth;
    const char* codecs;
  } depths[] = {
      {24, R"(["pcm_s24le", "pcm_s24be"])"},
      {16, R"(["pcm_s16le", "pcm_s24le", "pcm_s16be", "pcm_s24be"])"},
      {nullptr, R"(["pcm_s16le", "pcm_s24le", "pcm_s16be", "pcm_s24be"])"},
  };
  for (const auto& d : depths) EXPECT_EQ(form(audio_pcm(48000, d.bit_depth)[0]["values"]), d.codecs) << d.bit_depth;
}

TEST(CheckBuilders, LoudnessBlockGatingWindowsAndDefaults) {
  const std::string gate = " Measured full-program; standard is dialogue-gated, so this is advisory.";
  struct Case {
    const char* what;
    LoudnessBlock params;
    std::vector<std::string> labels;
    const char* integrated_severity;  // nullptr: no integrated check
    std::string integrated_explain;
    const char* tp_severity;
  };
  const Case cases[] = {
      {"dialog-gated HARD is softened; the true peak keeps HARD",
       {.target = -24, .tol_v = 2, .tp_max = -2, .gating = "dialog-gated"},
       {"Integrated loudness (S)", "Maximum true peak"}, "RECOMMENDED", "S: target -24 LUFS \u00b12." + gate,
       "HARD"},
      {"dialogue-gated counts as gated too",
       {.target = -24, .tol_v = 2, .tp_max = -2, .gating = "dialogue-gated"},
       {"Integrated loudness (S)", "Maximum true peak"}, "RECOMMENDED", "S: target -24 LUFS \u00b12." + gate,
       "HARD"},
      {"gated RECOMMENDED stays",
       {.target = -24, .tol_v = 2, .severity = "RECOMMENDED", .gating = "dialog-gated"},
       {"Integrated loudness (S)", "Maximum true peak"}, "RECOMMENDED", "S: target -24 LUFS \u00b12." + gate,
       "HARD"},
      {"lower-case hard is not softened but the note is still added",
       {.target = -24, .tol_v = 2, .severity = "hard", .gating = "dialog-gated"},
       {"Integrated loudness (S)", "Maximum true peak"}, "hard", "S: target -24 LUFS \u00b12." + gate, "HARD"},
      {"full-program HARD stays HARD, no note",
       {.target = -23, .tol_v = 1, .tp_max = -1},
       {"Integrated loudness (S)", "Maximum true peak"}, "HARD", "S: target -23 LUFS \u00b11.", "HARD"},
      {"float defaults show as floats",
       {.target = -23},
       {"Integrated loudness (S)", "Maximum true peak"}, "HARD", "S: target -23 LUFS \u00b11.0.", "HARD"},
      {"a target wins over a window",
       {.target = -16, .tol_v = 1, .lo = -18, .hi = -13},
       {"Integrated loudness (S)", "Maximum true peak"}, "HARD", "S: target -16 LUFS \u00b11.", "HARD"},
      {"a window",
       {.lo = -18, .hi = -13, .severity = "RECOMMENDED"},
       {"Integrated loudness (S)", "Maximum true peak"}, "RECOMMENDED",
       "S: integrated loudness must sit in [-18, -13] LUFS.", "HARD"},
      {"a one-sided window names its bound",
       {.lo = -18},
       {"Integrated loudness (S)", "Maximum true peak"}, "HARD", "S: integrated loudness must be at least -18 LUFS.",
       "HARD"},
      {"neither target nor window: only true peak and LRA",
       {.tp_severity = "INFO", .lra_max = 15},
       {"Maximum true peak", "Loudness range (LRA)"}, nullptr, "", "INFO"},
      {"a null tp_max builds no true-peak check",
       {.target = -23, .tp_max = nullptr},
       {"Integrated loudness (S)"}, "HARD", "S: target -23 LUFS \u00b11.0.", nullptr},
  };
  for (const auto& c : cases) {
    const Json checks = loudness_block("S", c.params);
    std::vector<std::string> labels;
    for (const auto& check : checks) labels.push_back(check["label"]);
    EXPECT_EQ(labels, c.labels) << c.what;
    if (c.integrated_severity) {
      EXPECT_EQ(checks[0]["severity"], c.integrated_severity) << c.what;
      EXPECT_EQ(checks[0]["explain"], c.integrated_explain) << c.what;
    }
    for (const auto& check : checks) {
      if (check["label"] != "Maximum true peak") continue;
      ASSERT_NE(c.tp_severity, nullptr) << c.what;
      EXPECT_EQ(check["severity"], c.tp_severity) << c.what;
      EXPECT_EQ(check["explain"].get<std::string>().find("dialogue-gated"), std::string::npos) << c.what;
    }
  }
  // The floating defaults keep their kind in the check itself too.
  const Json defaults = loudness_block("S", {.target = -23});
  EXPECT_EQ(form(defaults[0]["tolerance"]), "1.0");
  EXPECT_EQ(form(defaults[1]["max"]), "-1.0");
  EXPECT_EQ(defaults[1]["explain"], "True peak must not exceed -1.0 dBTP (S).");
}

TEST(CheckBuilders, QcBlockChecksAreSkippedWhenNotMeasured) {
  const Json qc = qc_block();
  ASSERT_EQ(qc.size(), 4u);
  for (const auto& c : qc) EXPECT_EQ(c["on_missing"], "skip");
  EXPECT_EQ(form(qc[2]["max"]), "2.0");
  EXPECT_FALSE(qc[3].contains("unit"));
  EXPECT_EQ(form(qc[3]["max"]), "0");
}

struct CatalogueRow {
  const char* id;
  const char* category;
  const char* delivery_type;
  const char* status;
  size_t checks;
};

constexpr CatalogueRow kCatalogue[] = {
    {"instagram-feed-16x9-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"instagram-feed-4x5-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"instagram-feed-1x1-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"instagram-reel-9x16-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"instagram-story-9x16-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"facebook-feed-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"facebook-reel-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"facebook-story-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"tiktok-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"tiktok-ads-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"youtube-shorts-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"linkedin-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"x-twitter-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"snapchat-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"pinterest-2026", "SOCIAL", "SOCIAL", "BASELINE", 14},
    {"youtube-1080-sdr-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 15},
    {"youtube-4k-sdr-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 15},
    {"youtube-1080-hdr-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 17},
    {"youtube-4k-hdr-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 17},
    {"vimeo-1080-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 13},
    {"vimeo-4k-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 13},
    {"website-h264-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 11},
    {"website-h265-2026", "YOUTUBE_WEB", "WEB", "BASELINE", 11},
    {"web-prores-master-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"prores-422-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"prores-422-hq-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"prores-4444-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"prores-4444-xq-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"dnxhr-hq-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 8},  // with the profile check
    {"dnxhr-hqx-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 8},
    {"xavc-i-2026", "PROFESSIONAL_MASTER", "MEZZANINE", "BASELINE", 6},
    {"xavc-l-2026", "PROFESSIONAL_MASTER", "MEZZANINE", "BASELINE", 6},
    {"pal-sd-2026", "BROADCAST", "BROADCAST", "BASELINE", 18},
    {"hd-broadcast-2026", "BROADCAST", "BROADCAST", "BASELINE", 18},
    {"uhd-broadcast-2026", "BROADCAST", "BROADCAST", "BASELINE", 18},
    {"ebu-r128-2026", "BROADCAST", "BROADCAST", "VERIFIED", 2},
    {"atsc-a85-2026", "BROADCAST", "BROADCAST", "VERIFIED", 2},
    {"mxf-xavc-2026", "BROADCAST", "BROADCAST", "BASELINE", 9},
    {"broadcast-prores-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"dcp-2k-2026", "THEATRICAL", "THEATRICAL", "VERIFIED", 8},
    {"dcp-4k-2026", "THEATRICAL", "THEATRICAL", "VERIFIED", 8},
    {"dci-24fps-2026", "THEATRICAL", "THEATRICAL", "VERIFIED", 1},
    {"netflix-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 17},
    {"netflix-hd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 15},
    {"netflix-imf-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 4},
    {"amazon-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 17},
    {"disney-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 17},
    {"apple-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 17},
    {"audio-master-48-24-2026", "AUDIO", "AUDIO", "VERIFIED", 4},
    {"audio-stereo-51-2026", "AUDIO", "AUDIO", "BASELINE", 5},
};

TEST(Catalogue, EverySpecInRegistrationOrderWithItsShape) {
  const Json rows = list_library();
  ASSERT_EQ(rows.size(), std::size(kCatalogue));
  for (size_t i = 0; i < rows.size(); ++i) {
    const CatalogueRow& want = kCatalogue[i];
    const Json& row = rows[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(row["id"], want.id);
    EXPECT_EQ(row["category"], want.category);
    EXPECT_EQ(row["delivery_type"], want.delivery_type);
    EXPECT_EQ(row["status"], want.status);
    EXPECT_EQ(row["check_count"], want.checks);

    const Json spec = get_spec(want.id);
    EXPECT_EQ(spec["checks"].size(), want.checks);
    std::vector<std::string> keys;
    for (const auto& [k, v] : spec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "delivery_type", "status", "source",
                                              "description", "checks"}));
    EXPECT_EQ(spec["source"]["last_verified"], "2026-08-17");
    EXPECT_EQ(form(row["source"]), form(spec["source"]));
    EXPECT_EQ(row["description"], spec["description"]);
  }
}

TEST(Catalogue, ListLibraryFiltersByExactCategory) {
  const Json social = list_library("SOCIAL");
  ASSERT_EQ(social.size(), 15u);
  EXPECT_EQ(social.front()["id"], "instagram-feed-16x9-2026");
  EXPECT_EQ(social.back()["id"], "pinterest-2026");
  EXPECT_EQ(list_library("").size(), 50u);
  EXPECT_TRUE(list_library("social").empty());
  EXPECT_TRUE(list_library("NOPE").empty());
  const Json row = list_library("AUDIO")[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "delivery_type", "status", "source",
                                            "description", "check_count"}));
}

TEST(Catalogue, GetSpecHandsOutDeepCopies) {
  EXPECT_TRUE(get_spec("no-such-spec").is_null());
  Json spec = get_spec("pal-sd-2026");
  spec["checks"][0]["label"] = "changed";
  spec["source"]["url"] = "changed";
  spec["checks"].erase(1);
  const Json again = get_spec("pal-sd-2026");
  EXPECT_EQ(again["checks"][0]["label"], "Video codec");
  EXPECT_NE(again["source"]["url"], "changed");
  EXPECT_EQ(again["checks"].size(), 18u);
}

TEST(Catalogue, TextsNamedByTheEdgeCases) {
  const auto check = [](const char* id, size_t i) { return get_spec(id)["checks"][i]; };
  // Scan checks of the broadcast family: SD takes either field dominance in
  // either coded order, 1080i25 is top field first, UHD progressive.
  EXPECT_EQ(check("pal-sd-2026", 4)["label"], "Field order");
  EXPECT_EQ(form(check("pal-sd-2026", 4)["values"]), R"(["tt", "bb", "tb", "bt"])");
  EXPECT_EQ(check("hd-broadcast-2026", 4)["label"], "Field order");
  EXPECT_EQ(form(check("hd-broadcast-2026", 4)["values"]), R"(["tt", "bt"])");
  EXPECT_EQ(check("uhd-broadcast-2026", 4)["label"], "Scan type");

  const Json atsc = get_spec("atsc-a85-2026")["checks"];
  EXPECT_EQ(atsc[0]["severity"], "RECOMMENDED");
  EXPECT_EQ(atsc[0]["explain"],
            "ATSC A/85 (CALM): target -24 LUFS \u00b12. Measured full-program; standard is dialogue-gated, so this "
            "is advisory.");
  EXPECT_EQ(atsc[1]["severity"], "HARD");
  EXPECT_EQ(form(atsc[1]["max"]), "-2");

  EXPECT_EQ(check("pal-sd-2026", 12)["explain"], "EBU R128: target -23 LUFS \u00b11.");

  const Json website = get_spec("website-h264-2026")["checks"];
  for (const auto& c : website) EXPECT_NE(c["field"], "video.width");
  const Json& window = website[9];
  EXPECT_EQ(window["rule"], "range");
  EXPECT_EQ(form(window["min"]), "-18");
  EXPECT_EQ(form(window["max"]), "-13");
  EXPECT_EQ(window["explain"], "Web (recommended): integrated loudness must sit in [-18, -13] LUFS.");

  const std::string hdr_tail = " HDR path expects BT.2020/PQ 10-bit.";
  const auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends_with(get_spec("youtube-1080-hdr-2026")["description"], hdr_tail));
  EXPECT_FALSE(ends_with(get_spec("youtube-1080-sdr-2026")["description"], hdr_tail));
  EXPECT_FALSE(ends_with(get_spec("youtube-4k-sdr-2026")["description"], hdr_tail));

  // Frame-rate lists keep 23.98 floating beside the integer 24.
  EXPECT_EQ(form(check("youtube-4k-sdr-2026", 4)["values"]), "[23.98, 24, 25, 29.97, 30, 50, 59.94, 60]");
  EXPECT_EQ(check("prores-4444-xq-2026", 3)["explain"], "ProRes Apple ProRes 4444 XQ uses 4:4:4.");
  EXPECT_EQ(check("netflix-hd-2026", 9)["explain"],
            "OTT loudness is dialogue-gated to about -27 LKFS. Our measurement is full-program, so this is "
            "advisory \u2014 do not treat it as a single universal rule.");
}

// Invariants of everything built in: the 50 catalogue specs and every
// composition of a resolution with a platform.

struct BuiltIn {
  std::string what;
  Json spec;
};

std::vector<BuiltIn> built_in_specs() {
  std::vector<BuiltIn> out;
  for (const Json& spec : SPECS()) out.push_back({spec["id"].get<std::string>(), spec});
  for (const Json& res : resolutions_public())
    for (const Json& plat : platforms_public())
      out.push_back({"preset " + res["id"].get<std::string>() + " + " + plat["id"].get<std::string>(),
                     compose_spec(res["id"], plat["id"], 1920, 1080)});
  return out;
}

// Whether every step of the dotted path names a key of an object; the last
// key may hold null.
bool path_exists(const Json& record, std::string_view path) {
  const Json* at = &record;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!at->is_object() || !at->contains(key)) return false;
    at = &(*at)[key];
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

TEST(Catalogue, AMistypedIdIsMatchedToTheIdItMeant) {
  const std::vector<std::string> ids = library_ids();
  ASSERT_EQ(ids.size(), SPECS().size());
  const struct {
    const char* given;
    const char* meant;  // nullptr: no suggestion
  } cases[] = {
      {"ebu-r128", "ebu-r128-2026"},          {"EBU-R128-2026", "ebu-r128-2026"}, {"Ebu-R128", "ebu-r128-2026"},
      {"ebu-r128-2025", "ebu-r128-2026"},     {"ebu-r128-2062", "ebu-r128-2026"}, {"ebu-r12-2026", "ebu-r128-2026"},
      {"youtube-4k-sdr", "youtube-4k-sdr-2026"}, {"ebu-r128-2026", nullptr},      {"youtube", nullptr},
      {"no-such-spec", nullptr},              {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto meant = library_id_suggestion(c.given, ids);
    EXPECT_EQ(meant ? meant->c_str() : "none", std::string(c.meant ? c.meant : "none")) << c.given;
  }
}

TEST(CatalogueInvariants, IdsAndNamesAreUnique) {
  std::set<std::string> ids;
  for (const Json& spec : SPECS()) EXPECT_TRUE(ids.insert(spec["id"].get<std::string>()).second) << spec["id"];
  EXPECT_EQ(ids.size(), 50u);

  std::set<std::string> resolutions, platforms, composed;
  for (const Json& r : resolutions_public()) EXPECT_TRUE(resolutions.insert(r["id"]).second) << r["id"];
  for (const Json& p : platforms_public()) EXPECT_TRUE(platforms.insert(p["id"]).second) << p["id"];
  for (const BuiltIn& b : built_in_specs())
    if (!b.spec.contains("id")) {
      EXPECT_TRUE(composed.insert(b.spec["name"]).second) << b.what;
    }
  EXPECT_EQ(composed.size(), resolutions.size() * platforms.size());
}

TEST(CatalogueInvariants, EveryCategoryIsOneTheSummaryShows) {
  for (const Json& spec : SPECS()) {
    const std::string category = spec["category"];
    EXPECT_NE(std::find(CATEGORIES.begin(), CATEGORIES.end(), category), CATEGORIES.end()) << spec["id"];
  }
}

// One test, as the record costs a probe and two decodes: each built-in spec
// reads back as a document, names only keys the record has, uses only
// tokens the engine knows, and evaluates with a known status per check.
TEST(CatalogueInvariants, EveryBuiltInSpecIsUsableOnARealRecord) {
  // The engine reads an unknown severity as HARD and an unknown on_missing
  // as a failure, silently: a misspelt token would harden a soft rule.
  const std::set<std::string> severities = {"hard", "fail", "recommended", "warn", "preferred", "info"};
  const std::set<std::string> on_missing = {"fail", "warn", "info", "skip"};
  const std::set<std::string> statuses = {"PASS", "WARN", "FAIL", "INFO"};
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A 1080p H.264/AAC fixture with its loudness measurement and QC metrics.
  const Json record =
      gather_properties(std::string(CORVANE_FIXTURE_DIR) + "/h264_aac.mp4", Loudness::Measure, Qc::Run);
  ASSERT_TRUE(record["loudness"].is_object());
  ASSERT_TRUE(record["qc"].is_object());

  for (const BuiltIn& b : built_in_specs()) {
    SCOPED_TRACE(b.what);
    // What a user saves and loads again is the same document.
    const std::string text = dump_json(b.spec, JsonStyle::Indented);
    Json read;
    try {
      read = parse_spec_text(text);
    } catch (const SpecReadError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(dump_json(read), dump_json(b.spec));
    EXPECT_FALSE(b.spec["checks"].empty());

    for (const Json& check : b.spec["checks"]) {
      const std::string field = check["field"];
      // The key must exist even where this file has no value for it: a
      // misspelt path would read as "missing from file" on every file.
      EXPECT_TRUE(path_exists(record, field)) << field;
      if (check.contains("severity")) {
        EXPECT_TRUE(severities.count(lower(check["severity"]))) << field;
      }
      if (check.contains("on_missing")) {
        EXPECT_TRUE(on_missing.count(lower(check["on_missing"]))) << field;
      }
    }

    Json report;
    try {
      report = run_spec(read, record);
    } catch (const SpecEvaluationError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(report["results"].size(), b.spec["checks"].size());
    for (const Json& result : report["results"]) {
      EXPECT_TRUE(statuses.count(result["status"])) << result["label"];
      EXPECT_NE(result["message"], "spec error") << result["label"];
    }
  }
}

std::string run_binary(const std::string& args, int* status) {
  const std::string command = std::string(CORVANE_BINARY) + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  *status = pclose(pipe);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SpecsCommand, SummaryListsEveryCategoryInDisplayOrder) {
  int status = -1;
  const auto lines = lines_of(run_binary("specs", &status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "50 specs across 7 categories:");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2],
            "  SOCIAL (15): instagram-feed-16x9-2026, instagram-feed-4x5-2026, instagram-feed-1x1-2026, "
            "instagram-reel-9x16-2026, instagram-story-9x16-2026, facebook-feed-2026, facebook-reel-2026, "
            "facebook-story-2026, tiktok-2026, tiktok-ads-2026, youtube-shorts-2026, linkedin-2026, x-twitter-2026, "
            "snapchat-2026, pinterest-2026");
  EXPECT_EQ(lines[4],
            "  PROFESSIONAL_MASTER (10): web-prores-master-2026, prores-422-2026, prores-422-hq-2026, "
            "prores-4444-2026, prores-4444-xq-2026, dnxhr-hq-2026, dnxhr-hqx-2026, xavc-i-2026, xavc-l-2026, "
            "broadcast-prores-2026");
  EXPECT_EQ(lines[8], "  AUDIO (2): audio-master-48-24-2026, audio-stereo-51-2026");
}

TEST(SpecsCommand, OneSpecAsIndentedJsonOrNull) {
  int status = -1;
  const std::string out = run_binary("specs dci-24fps-2026 ignored-extra", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, dump_json(get_spec("dci-24fps-2026"), JsonStyle::Indented) + "\n");
  EXPECT_NE(out.find("\n  \"checks\": [\n    {\n      \"field\": \"video.fps\","), std::string::npos);
  EXPECT_EQ(run_binary("specs no-such-id", &status), "null\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane
