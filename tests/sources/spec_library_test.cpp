/*
 * Pins the built-in spec catalogue and the builders that make its checks, down to key order and
 * the difference between 1 and 1.0. Builder tests compare the generated JSON, then run the blocks
 * through run_spec on hand-made records. Catalogue tests hold the 52 specs against a table, and
 * the invariant tests sweep those specs together with the composed presets. The sweeps judge field
 * paths, tokens and fix texts on a real fixture or on synthetic masters. The last tests start the
 * program itself and compare what its specs command prints.
 */
#include "sources/check_builders.h"
#include "sources/spec_library.h"

#include "validation/gather.h"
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

// `expected` is the full serialised text, so an added, dropped or reordered key in a builder shows
// up as a mismatch.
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
       R"("unit": "px", "fix": "Conform/scale the picture to 2048\u00d7858, padding or cropping rather than )"
       R"(stretching a picture of another shape."}, )"
       R"({"field": "video.height", "label": "Height", "rule": "exact", "value": 858, "severity": "HARD", )"
       R"("unit": "px", "fix": "Conform/scale the picture to 2048\u00d7858, padding or cropping rather than )"
       R"(stretching a picture of another shape."}])"},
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
  // Null stands for a parameter that was not given; `labels` lists the checks expected, in order.
  struct Case {
    Json bit_depth, channels;
    std::vector<std::string> labels;
  };
  // A bit depth of 0 is treated like null and builds no depth check. Codec and sample rate are
  // there in each case, and the optional depth comes before the optional channels.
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
    // The sample rate check sits at index 1 with or without the optional ones, and its fix names
    // the rate passed in.
    EXPECT_EQ(checks[1]["fix"], "Resample audio to 44100 Hz.");
  }
  // With a depth given, its check follows codec and sample rate at index 2.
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
  // The codec check comes first, so its list of values is at index 0.
  for (const auto& d : depths) EXPECT_EQ(form(audio_pcm(48000, d.bit_depth)[0]["values"]), d.codecs) << d.bit_depth;
}

TEST(CheckBuilders, LoudnessBlockGatingWindowsAndDefaults) {
  // Begins with a space because it is appended straight after the full stop of the target
  // sentence.
  const std::string gate = " Measured full-program; standard is dialogue-gated, so this is advisory.";
  // The two severities are kept apart because gating softens the integrated check and leaves the
  // true peak alone. A null tp_severity goes with a case that builds no true-peak check.
  struct Case {
    const char* what;
    LoudnessBlock params;
    std::vector<std::string> labels;
    const char* integrated_severity;  // nullptr: no integrated check
    std::string integrated_explain;
    const char* tp_severity;
  };
  // Cases set only what they test; the rest shows the defaults. With just a target of -23, the
  // tolerance prints as ±1.0 and both severities are HARD. The gate note depends on the gating
  // alone, while the softening to RECOMMENDED also needs the severity to be spelt HARD in
  // capitals.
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
    // When there is an integrated check it is the first one built, so index 0 is its place.
    if (c.integrated_severity) {
      EXPECT_EQ(checks[0]["severity"], c.integrated_severity) << c.what;
      EXPECT_EQ(checks[0]["explain"], c.integrated_explain) << c.what;
    }
    for (const auto& check : checks) {
      // The true peak is found by its label because its index changes: it is 0 when no integrated
      // check is built and 1 otherwise.
      if (check["label"] != "Maximum true peak") continue;
      // Stops here when a true peak turns up where none was expected, before the null severity is
      // compared.
      ASSERT_NE(c.tp_severity, nullptr) << c.what;
      EXPECT_EQ(check["severity"], c.tp_severity) << c.what;
      // The softening note belongs to the integrated check and must not leak into this one.
      EXPECT_EQ(check["explain"].get<std::string>().find("dialogue-gated"), std::string::npos) << c.what;
    }
  }
  // The floating defaults keep their kind in the check itself too.
  const Json defaults = loudness_block("S", {.target = -23});
  // An integer 1 would print as "1", so the text tells the floating default from an integer one.
  EXPECT_EQ(form(defaults[0]["tolerance"]), "1.0");
  EXPECT_EQ(form(defaults[1]["max"]), "-1.0");
  EXPECT_EQ(defaults[1]["explain"], "True peak must not exceed -1.0 dBTP (S).");
}

// These checks use on_missing "skip", so a record made without the QC pass is not marked down for
// them.
TEST(CheckBuilders, QcBlockChecksAreSkippedWhenNotMeasured) {
  const Json qc = qc_block();
  ASSERT_EQ(qc.size(), 4u);
  for (const auto& c : qc) EXPECT_EQ(c["on_missing"], "skip");
  // The third limit is the float 2.0 and the fourth an integer 0, a plain count and therefore
  // without a unit.
  EXPECT_EQ(form(qc[2]["max"]), "2.0");
  EXPECT_FALSE(qc[3].contains("unit"));
  EXPECT_EQ(form(qc[3]["max"]), "0");
}

// The records of the signal analyses as a pass with all of them on writes
// them, one fault of each kind; `clean` has none.
Json analyses_record(bool clean) {
  Json qc = Json::object();
  qc["levels"] = Json{{"frames_out_of_range", clean ? 0 : 100}, {"frames_out_of_gamut", clean ? 0 : 3}};
  // The clean value of 3 flashes per second is the limit itself, so the clean record also proves
  // that the limit passes; 5 is over it.
  qc["pse"] = Json{{"max_flashes_per_s", clean ? 3 : 5}, {"max_red_flashes_per_s", clean ? 0 : 4},
                   {"pattern_count", clean ? 0 : 1}};
  // The flag is `clean` itself: a consistent scan is the faultless state.
  qc["interlace"] = Json{{"consistent", clean}};
  qc["active_picture"] = Json{{"bars", clean ? "none" : "pillarbox"}};
  // The clean DC offset of 0.1 % again sits on its limit, and the faulty 0.25 % is beyond it.
  qc["audio_check_counts"] = Json{{"out_of_phase_tracks", clean ? 0 : 1},
                                  {"dual_mono_tracks", clean ? 0 : 1},
                                  {"silent_channels", clean ? 0 : 2},
                                  {"dc_offset_max_pct", clean ? 0.1 : 0.25},
                                  {"lfe_full_band_tracks", clean ? 0 : 1}};
  return Json{{"qc", qc}};
}

// The analyses' checks: their fields and severities, skipped on a record
// made without the analyses (every stored run), passing at the limits
// themselves, and failing at the status their severity gives.
TEST(CheckBuilders, SignalAnalysisChecksSkipWhenNotRunAndJudgeTheirRecord) {
  // The `shown` lines stand in the order the block builds its checks, since results are paired
  // with checks by index.
  const struct {
    const char* what;
    Json checks;
    std::vector<std::string> shown;  // label | field | status on the faulty record
  } cases[] = {
      {"levels_block", levels_block("HARD"),
       {"Luma and RGB levels (EBU R 103) | qc.levels.frames_out_of_range | FAIL",
        "Colour gamut (EBU R 103) | qc.levels.frames_out_of_gamut | FAIL"}},
      {"pse_block: patterns stay RECOMMENDED under a HARD block", pse_block("HARD"),
       {"Flashing (PSE) | qc.pse.max_flashes_per_s | FAIL", "Red flashing (PSE) | qc.pse.max_red_flashes_per_s | FAIL",
        "Regular patterns (PSE) | qc.pse.pattern_count | WARN"}},
      {"interlace_check", Json::array({interlace_check("RECOMMENDED")}),
       {"Interlace and field order | qc.interlace.consistent | WARN"}},
      {"active_picture_check defaults to RECOMMENDED", Json::array({active_picture_check()}),
       {"Active picture (bars) | qc.active_picture.bars | WARN"}},
      {"audio_checks_block: dual mono is INFO whatever the block's severity", audio_checks_block("HARD"),
       {"Stereo phase | qc.audio_check_counts.out_of_phase_tracks | FAIL",
        "Dual mono | qc.audio_check_counts.dual_mono_tracks | INFO",
        "Silent channel | qc.audio_check_counts.silent_channels | FAIL",
        "DC offset | qc.audio_check_counts.dc_offset_max_pct | FAIL",
        "LFE band (120 Hz) | qc.audio_check_counts.lfe_full_band_tracks | FAIL"}},
  };
  // This record has a qc object without the analyses' keys, so the checks meet missing fields
  // inside it, as they would with a run stored before.
  const Json old_run = Json{{"qc", Json{{"freeze_segment_count", 0}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json spec = Json{{"name", c.what}, {"checks", c.checks}};
    const Json faulty = run_spec(spec, analyses_record(false));
    const Json clean = run_spec(spec, analyses_record(true));
    const Json skipped = run_spec(spec, old_run);
    std::vector<std::string> shown;
    // run_spec gives its results in the order of the checks, so index i means the same check in
    // the three reports.
    for (size_t i = 0; i < c.checks.size(); ++i) {
      const Json& r = faulty["results"][i];
      // The status follows the check's severity: a fault is FAIL under HARD, WARN under
      // RECOMMENDED and INFO under INFO.
      shown.push_back(r["label"].get<std::string>() + " | " + r["field"].get<std::string>() + " | " +
                      r["status"].get<std::string>());
      // A fault says what to do and why, in words of its own.
      EXPECT_TRUE(r["fix"].is_string() && r["explanation"].is_string()) << r["label"];
      EXPECT_EQ(clean["results"][i]["status"], "PASS") << clean["results"][i]["message"];
      // The message must say that the check was skipped; a bare PASS would look as though the
      // value had been measured.
      EXPECT_NE(skipped["results"][i]["message"].get<std::string>().find("[not present; skipped]"),
                std::string::npos)
          << skipped["results"][i]["message"];
    }
    EXPECT_EQ(shown, c.shown);
    // Skipped checks must not pull down the overall verdict.
    EXPECT_EQ(skipped["overall"], "PASS");
  }
  // The texts a reader acts on: the limits R 103 sets and its allowance,
  // and that flashing is screened, not certified.
  const std::string levels = levels_block()[0]["explain"];
  for (const char* part : {"-5 % to 105 %", "1 %"}) EXPECT_NE(levels.find(part), std::string::npos) << part;
  for (const Json& check : pse_block())
    EXPECT_NE(check["explain"].get<std::string>().find("a screening check, not a certified test"), std::string::npos);
  EXPECT_EQ(levels_block()[0]["fix"], "Legalise levels in the grade, or apply a broadcast-safe limiter.");
  // Index 3 is the DC offset check. The excess in the message is the measured value less the
  // limit: 0.25 - 0.1 = 0.15.
  EXPECT_EQ(run_spec(Json{{"checks", audio_checks_block()}}, analyses_record(false))["results"][3]["message"],
            "DC offset: FAIL \u2014 required must be \u2264 0.1 %, measured 0.25 % (0.15 % above maximum)");
}

// `checks` is compared both with check_count in the list row and with the length of the spec's own
// checks.
struct CatalogueRow {
  const char* id;
  const char* category;
  const char* delivery_type;
  const char* status;
  size_t checks;
};

// The rows follow registration order, not category order: broadcast-prores comes after the
// broadcast specs, and the last two broadcast rows come after AUDIO. A new built-in spec needs a
// row at its place here, and the literal 52 in the tests of both the catalogue and the feed
// changes with it.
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
    {"pal-sd-2026", "BROADCAST", "BROADCAST", "BASELINE", 21},  // with levels and the measured scan
    {"hd-broadcast-2026", "BROADCAST", "BROADCAST", "BASELINE", 21},
    {"uhd-broadcast-2026", "BROADCAST", "BROADCAST", "BASELINE", 21},
    {"ebu-r128-2026", "BROADCAST", "BROADCAST", "VERIFIED", 2},
    {"atsc-a85-2026", "BROADCAST", "BROADCAST", "VERIFIED", 2},
    {"mxf-xavc-2026", "BROADCAST", "BROADCAST", "BASELINE", 11},  // with levels
    {"broadcast-prores-2026", "PROFESSIONAL_MASTER", "MASTER", "VERIFIED", 12},
    {"dcp-2k-2026", "THEATRICAL", "THEATRICAL", "VERIFIED", 8},
    {"dcp-4k-2026", "THEATRICAL", "THEATRICAL", "VERIFIED", 8},
    {"dci-24fps-2026", "THEATRICAL", "THEATRICAL", "VERIFIED", 1},
    {"netflix-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 18},  // with the measured scan
    {"netflix-hd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 16},
    {"netflix-imf-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 4},
    {"amazon-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 18},
    {"disney-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 18},
    {"apple-uhd-2026", "OTT_STREAMING", "OTT", "UNVERIFIED", 18},
    {"audio-master-48-24-2026", "AUDIO", "AUDIO", "VERIFIED", 4},
    {"audio-stereo-51-2026", "AUDIO", "AUDIO", "BASELINE", 5},
    {"ebu-r103-pse-2026", "BROADCAST", "BROADCAST", "VERIFIED", 6},
    {"uk-dpp-broadcast-2026", "BROADCAST", "BROADCAST", "BASELINE", 13},
};

TEST(Catalogue, EverySpecInRegistrationOrderWithItsShape) {
  const Json rows = list_library();
  // Stops on a different count, since the loop indexes the table by row number and would otherwise
  // run past its end.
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

    // The full spec is fetched by id as well, so the list row and the stored spec are held to the
    // same table.
    const Json spec = get_spec(want.id);
    EXPECT_EQ(spec["checks"].size(), want.checks);
    std::vector<std::string> keys;
    for (const auto& [k, v] : spec.items()) keys.push_back(k);
    // The order of the keys is part of the check. A full spec ends in its checks, while a list row
    // ends in check_count instead.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "delivery_type", "status", "source",
                                              "description", "checks"}));
    // The one date that src fills in by default; a spec verified on another day would have to be
    // let through here.
    EXPECT_EQ(spec["source"]["last_verified"], "2026-08-17");
    // Compared as text, so the list must carry the whole source object with its keys in the same
    // order.
    EXPECT_EQ(form(row["source"]), form(spec["source"]));
    EXPECT_EQ(row["description"], spec["description"]);
  }
}

// The match is exact and minds case: "social" finds nothing. An empty category means no filter and
// returns the 52 specs.
TEST(Catalogue, ListLibraryFiltersByExactCategory) {
  const Json social = list_library("SOCIAL");
  ASSERT_EQ(social.size(), 15u);
  // First and last rows together with the count of 15 show that filtering keeps registration
  // order.
  EXPECT_EQ(social.front()["id"], "instagram-feed-16x9-2026");
  EXPECT_EQ(social.back()["id"], "pinterest-2026");
  EXPECT_EQ(list_library("").size(), 52u);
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
  // Three kinds of change are tried on the copy: a value deep inside a check, one inside the
  // source object, and the removal of a whole check.
  spec["checks"][0]["label"] = "changed";
  spec["source"]["url"] = "changed";
  spec["checks"].erase(1);
  const Json again = get_spec("pal-sd-2026");
  EXPECT_EQ(again["checks"][0]["label"], "Video codec");
  EXPECT_NE(again["source"]["url"], "changed");
  // If the list were shared, the erased check would leave 20 here.
  EXPECT_EQ(again["checks"].size(), 21u);
}

TEST(Catalogue, TextsNamedByTheEdgeCases) {
  // Returns the check by value: get_spec hands out a temporary, and a reference into it would
  // dangle once the lambda returns.
  const auto check = [](const char* id, size_t i) { return get_spec(id)["checks"][i]; };
  // Scan checks of the broadcast family: SD takes either field dominance in
  // either coded order, 1080i25 is top field first, UHD progressive.
  EXPECT_EQ(check("pal-sd-2026", 4)["label"], "Field order");
  // The first letter is the field coded first and the second the field shown first, t for top and
  // b for bottom.
  EXPECT_EQ(form(check("pal-sd-2026", 4)["values"]), R"(["tt", "bb", "tb", "bt"])");
  EXPECT_EQ(check("hd-broadcast-2026", 4)["label"], "Field order");
  // Of the four values, the two ending in t remain: top field shown first, whichever was coded
  // first.
  EXPECT_EQ(form(check("hd-broadcast-2026", 4)["values"]), R"(["tt", "bt"])");
  // The same index holds a different check here, because a progressive delivery has no field order
  // to choose.
  EXPECT_EQ(check("uhd-broadcast-2026", 4)["label"], "Scan type");

  const Json atsc = get_spec("atsc-a85-2026")["checks"];
  // The loudness block softened this one since the standard is dialogue-gated; the true peak next
  // to it stays HARD.
  EXPECT_EQ(atsc[0]["severity"], "RECOMMENDED");
  EXPECT_EQ(atsc[0]["explain"],
            "ATSC A/85 (CALM): target -24 LUFS \u00b12. Measured full-program; standard is dialogue-gated, so this "
            "is advisory.");
  EXPECT_EQ(atsc[1]["severity"], "HARD");
  // Written as the integer -2, not -2.0, because the spec passes its own limit instead of the
  // floating default.
  EXPECT_EQ(form(atsc[1]["max"]), "-2");

  // A full-program standard: neither softened nor given the advisory note seen on the ATSC target.
  EXPECT_EQ(check("pal-sd-2026", 12)["explain"], "EBU R128: target -23 LUFS \u00b11.");

  const Json website = get_spec("website-h264-2026")["checks"];
  // A website file may have any picture size, so no width check is expected.
  for (const auto& c : website) EXPECT_NE(c["field"], "video.width");
  // Loudness is given as a window, so the check is a range with min and max instead of a target
  // with a tolerance.
  const Json& window = website[9];
  EXPECT_EQ(window["rule"], "range");
  EXPECT_EQ(form(window["min"]), "-18");
  EXPECT_EQ(form(window["max"]), "-13");
  EXPECT_EQ(window["explain"], "Web (recommended): integrated loudness must sit in [-18, -13] LUFS.");

  // Starts with a space because it is joined to the end of the ordinary description.
  const std::string hdr_tail = " HDR path expects BT.2020/PQ 10-bit.";
  const auto ends_with = [](const std::string& s, const std::string& tail) {
    // The length is compared first; with a shorter `s` the unsigned subtraction would wrap round
    // to a huge offset.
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

// The targets of the signal analyses: what each checks, at which severity,
// and where its values come from.
TEST(Catalogue, SignalTargetsCiteTheirSourcesAndCheckWhatTheyName) {
  // Both url fragments must occur in the one source url, which therefore names two documents. Each
  // text in `checks` joins label and severity, so one comparison covers membership, order and
  // severity.
  const struct {
    const char* id;
    const char* urls[2];
    std::vector<std::string> checks;  // label (severity)
  } cases[] = {
      {"ebu-r103-pse-2026",
       {"tech.ebu.ch/publications/r103", "R-REC-BT.1702"},
       {"Luma and RGB levels (EBU R 103) (HARD)", "Colour gamut (EBU R 103) (HARD)", "Flashing (PSE) (HARD)",
        "Red flashing (PSE) (HARD)", "Regular patterns (PSE) (RECOMMENDED)", "Interlace and field order (HARD)"}},
      {"uk-dpp-broadcast-2026",
       {"thedpp.com", "ofcom.org.uk"},
       {"Flashing (PSE) (HARD)", "Red flashing (PSE) (HARD)", "Regular patterns (PSE) (RECOMMENDED)",
        "Luma and RGB levels (EBU R 103) (HARD)", "Colour gamut (EBU R 103) (HARD)",
        "Integrated loudness (EBU R128) (HARD)", "Maximum true peak (HARD)", "Interlace and field order (HARD)",
        "Stereo phase (RECOMMENDED)", "Dual mono (INFO)", "Silent channel (RECOMMENDED)", "DC offset (RECOMMENDED)",
        "LFE band (120 Hz) (RECOMMENDED)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json spec = get_spec(c.id);
    // get_spec answers null for an unknown id, so the test stops here before it reads members of
    // the spec.
    ASSERT_TRUE(spec.is_object());
    for (const char* url : c.urls) EXPECT_NE(spec["source"]["url"].get<std::string>().find(url), std::string::npos);
    // "current" is what src writes when no version is given; these two targets must name the
    // edition they follow.
    EXPECT_NE(spec["source"]["version"], "current");
    std::vector<std::string> checks;
    for (const Json& check : spec["checks"])
      checks.push_back(check["label"].get<std::string>() + " (" + check["severity"].get<std::string>() + ")");
    EXPECT_EQ(checks, c.checks);
  }
  // R 128 as the UK takes it: -23 LUFS within 1 LU, peaks at most -1 dBTP.
  const Json uk = get_spec("uk-dpp-broadcast-2026")["checks"];
  // Indexes 5 and 6 are the loudness and true-peak checks in the list above. The joined text also
  // proves that the three numbers are integers.
  EXPECT_EQ(form(uk[5]["target"]) + " " + form(uk[5]["tolerance"]) + " " + form(uk[6]["max"]), "-23 1 -1");
}

// The specs whose sources ask for the new measurements keep every check
// they had, in place, and gain those after them.
TEST(Catalogue, ExistingSpecsGainSignalChecksAfterTheirOwn) {
  // `had` counts the older checks and `added` names those that follow, so the sum is the spec's
  // size in the catalogue table: for pal-sd 18 + 3 = 21, for netflix-uhd 17 + 1 = 18.
  const struct {
    const char* id;
    size_t had;
    const char* last_of_old;
    std::vector<std::string> added;
  } cases[] = {
      {"pal-sd-2026", 18, "Silence segments",
       {"Luma and RGB levels (EBU R 103)", "Colour gamut (EBU R 103)", "Interlace and field order"}},
      {"hd-broadcast-2026", 18, "Silence segments",
       {"Luma and RGB levels (EBU R 103)", "Colour gamut (EBU R 103)", "Interlace and field order"}},
      {"uhd-broadcast-2026", 18, "Silence segments",
       {"Luma and RGB levels (EBU R 103)", "Colour gamut (EBU R 103)", "Interlace and field order"}},
      {"mxf-xavc-2026", 9, "Maximum true peak", {"Luma and RGB levels (EBU R 103)", "Colour gamut (EBU R 103)"}},
      {"netflix-uhd-2026", 17, "Silence segments", {"Interlace and field order"}},
      {"netflix-hd-2026", 15, "Silence segments", {"Interlace and field order"}},
      // Loudness-only and codec-defined targets ask for no picture analysis.
      {"ebu-r128-2026", 2, "Maximum true peak", {}},
      {"prores-422-hq-2026", 12, "Silence segments", {}},
      {"dcp-2k-2026", 8, "Audio sample rate", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json checks = get_spec(c.id)["checks"];
    // Must hold before indexing: had - 1 and the loop below both rely on the list being this long.
    ASSERT_EQ(checks.size(), c.had + c.added.size());
    // The last older check still sits at its old index, so nothing was inserted before it.
    EXPECT_EQ(checks[c.had - 1]["label"], c.last_of_old);
    std::vector<std::string> added;
    for (size_t i = c.had; i < checks.size(); ++i) {
      added.push_back(checks[i]["label"]);
      // The added checks only advise: a file that passed before can gain a warning from them but
      // not a failure.
      EXPECT_EQ(checks[i]["severity"], "RECOMMENDED") << checks[i]["label"];
    }
    EXPECT_EQ(added, c.added);
  }
}

// Invariants of everything built in: the 52 catalogue specs and every
// composition of a resolution with a platform.

struct BuiltIn {
  // `what` names the spec in failure messages; composed presets have no id to serve for that.
  std::string what;
  Json spec;
};

// Gathers three groups: the catalogue specs, each resolution with each platform, and one
// resolution with each platform and HDR mode. The list is rebuilt on each call, so callers own
// what they get.
std::vector<BuiltIn> built_in_specs() {
  std::vector<BuiltIn> out;
  for (const Json& spec : catalogue_specs()) out.push_back({spec["id"].get<std::string>(), spec});
  for (const Json& res : resolutions_public())
    for (const Json& plat : platforms_public())
      out.push_back({"preset " + res["id"].get<std::string>() + " + " + plat["id"].get<std::string>(),
                     compose_spec(res["id"], plat["id"], 1920, 1080)});
  // Every platform's HDR deliveries, on one resolution: the option changes
  // only the platform's checks.
  for (const Json& plat : platforms_public())
    for (const Json& mode : hdr_modes_public())
      out.push_back({"preset uhd-4k + " + plat["id"].get<std::string>() + " + " + mode["id"].get<std::string>(),
                     compose_spec("uhd-4k", plat["id"], nullptr, nullptr, nullptr, mode["id"])});
  return out;
}

// Whether every step of the dotted path names a key of an object; the last
// key may hold null.
bool path_exists(const Json& record, std::string_view path) {
  // Walks the record by pointer, so nothing is copied on the way down.
  const Json* at = &record;
  // Takes one key per turn. For "qc.levels.frames_out_of_range" the first dot is at 2 and gives
  // "qc", the next at 9 gives "levels", and then no dot is left, so the rest is the last key and
  // the walk ends.
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // The test comes before the lookup: a null or a plain value halfway along the path has no
    // keys, and the path then counts as missing.
    if (!at->is_object() || !at->contains(key)) return false;
    at = &(*at)[key];
    // Reached once the last key is known to exist. Its value is not looked at, so null is
    // accepted.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

TEST(Catalogue, AMistypedIdIsMatchedToTheIdItMeant) {
  const std::vector<std::string> ids = library_ids();
  // One id for each catalogue spec, so a suggestion can name any of them.
  ASSERT_EQ(ids.size(), catalogue_specs().size());
  // A suggestion is expected for a missing year, other letter case, a wrong or transposed year and
  // a dropped digit. None is expected for an id that is already right, for a bare first word such
  // as "youtube", for an unknown name or for empty input.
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
    // Both sides turn "no suggestion" into the word "none", so a mismatch prints two readable
    // strings.
    EXPECT_EQ(meant ? meant->c_str() : "none", std::string(c.meant ? c.meant : "none")) << c.given;
  }
}

// Ids and names are gathered in sets; insert reports false for a repeat, which points at the
// second spec with that id or name.
TEST(CatalogueInvariants, IdsAndNamesAreUnique) {
  std::set<std::string> ids;
  for (const Json& spec : catalogue_specs())
    EXPECT_TRUE(ids.insert(spec["id"].get<std::string>()).second) << spec["id"];
  EXPECT_EQ(ids.size(), 52u);

  std::set<std::string> resolutions, platforms, composed;
  for (const Json& r : resolutions_public()) EXPECT_TRUE(resolutions.insert(r["id"]).second) << r["id"];
  for (const Json& p : platforms_public()) EXPECT_TRUE(platforms.insert(p["id"]).second) << p["id"];
  // Catalogue specs have an id and composed ones do not, which is how the presets are picked out
  // of the mixed list.
  for (const BuiltIn& b : built_in_specs())
    if (!b.spec.contains("id")) {
      EXPECT_TRUE(composed.insert(b.spec["name"]).second) << b.what;
    }
  // Each platform is combined with the resolutions and again with the HDR modes, so the names must
  // differ across both groups. With 3 resolutions, 1 mode and 2 platforms that would be (3 + 1) ×
  // 2 = 8 names.
  EXPECT_EQ(composed.size(), (resolutions.size() + hdr_modes_public().size()) * platforms.size());
}

TEST(CatalogueInvariants, EveryCategoryIsOneTheSummaryShows) {
  for (const Json& spec : catalogue_specs()) {
    const std::string category = spec["category"];
    // The list fixes both which categories exist and their display order, so a spec with an
    // unlisted one would have no place in it.
    EXPECT_NE(std::find(kCategories.begin(), kCategories.end(), category), kCategories.end()) << spec["id"];
  }
}

// One test, as the record costs a probe and two decodes: each built-in spec
// reads back as a document, names only keys the record has, uses only
// tokens the engine knows, and evaluates with a known status per check.
TEST(CatalogueInvariants, EveryBuiltInSpecIsUsableOnARealRecord) {
  // The engine reads an unknown severity as HARD and an unknown on_missing
  // as a failure, silently: a misspelt token would harden a soft rule.
  const std::set<std::string> severities = {"hard", "fail", "recommended", "warn", "preferred", "info"};
  // The tokens are compared in lower case, so "HARD" and "hard" both count as known.
  const std::set<std::string> on_missing = {"fail", "warn", "info", "skip"};
  const std::set<std::string> statuses = {"PASS", "WARN", "FAIL", "INFO"};
  const auto lower = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A 1080p H.264/AAC fixture with its loudness measurement and QC metrics.
  const Json record =
      gather_properties(std::string(CORVANE_FIXTURE_DIR) + "/h264_aac.mp4", Loudness::Measure, Qc::Run);
  // Without these two objects the path checks below would fail for nearly every spec and hide the
  // real cause.
  ASSERT_TRUE(record["loudness"].is_object());
  ASSERT_TRUE(record["qc"].is_object());
  // The analyses' records are written only when a target asks for them, so
  // their fields are looked for in the record such a pass writes.
  Json with_analyses = record;
  // Kept in a named variable because the loop's items() refers to the object it runs over, and a
  // temporary would be gone by then.
  const Json analyses = analyses_record(false)["qc"];
  // Fills in only what the real record lacks; keys that the QC pass wrote itself stay as measured.
  for (const auto& [key, value] : analyses.items())
    if (!with_analyses["qc"].contains(key)) with_analyses["qc"][key] = value;

  for (const BuiltIn& b : built_in_specs()) {
    SCOPED_TRACE(b.what);
    // What a user saves and loads again is the same document.
    const std::string text = dump_json(b.spec, JsonStyle::Indented);
    Json read;
    // A document that cannot be read is recorded as a failure and the loop goes on, so one bad
    // spec does not hide the others.
    try {
      read = parse_spec_text(text);
    } catch (const SpecReadError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // Compared in compact form: the trip through indented text must keep the key order and the
    // number kinds.
    EXPECT_EQ(dump_json(read), dump_json(b.spec));
    // A spec without checks would pass any file.
    EXPECT_FALSE(b.spec["checks"].empty());

    for (const Json& check : b.spec["checks"]) {
      const std::string field = check["field"];
      // The key must exist even where this file has no value for it: a
      // misspelt path would read as "missing from file" on every file.
      EXPECT_TRUE(path_exists(with_analyses, field)) << field;
      // Leaving the token out is allowed; one that is written must be known.
      if (check.contains("severity")) {
        EXPECT_TRUE(severities.count(lower(check["severity"]))) << field;
      }
      if (check.contains("on_missing")) {
        EXPECT_TRUE(on_missing.count(lower(check["on_missing"]))) << field;
      }
      // So must the fields a fix or an exemption is chosen by.
      for (const Json& when : check.value("fix_when", Json::array()))
        EXPECT_TRUE(path_exists(record, when["field"].get<std::string>()));
      // These fields are sought in the plain record, not the one with the analyses added, so the
      // deciding fact is there even when no analysis was asked for.
      if (check.contains("not_applicable")) {
        EXPECT_TRUE(path_exists(record, check["not_applicable"]["field"].get<std::string>()));
      }
    }

    Json report;
    try {
      // Evaluates the document as read back from text, which is what a user who saved and loaded
      // it would run.
      report = run_spec(read, record);
    } catch (const SpecEvaluationError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // One result per check; other tests pair the two lists by index.
    EXPECT_EQ(report["results"].size(), b.spec["checks"].size());
    for (const Json& result : report["results"]) {
      EXPECT_TRUE(statuses.count(result["status"])) << result["label"];
      // A known status is not enough, as a check reported as "spec error" has to fail here too.
      EXPECT_NE(result["message"], "spec error") << result["label"];
    }
  }
}

// A probe record as the reports see it, with the colour and audio facts of
// one kind of master; everything else is an ordinary 1080p25 programme.
Json master_record(const char* primaries, const char* transfer, const char* matrix, const char* hdr_format,
                   const char* pix_fmt = "yuv420p10le", const char* audio_codec = "pcm_s24le", int audio_depth = 24) {
  // Colour tags may be missing from a file: a null pointer becomes a JSON null, and the key itself
  // stays in the record.
  const auto text = [](const char* v) { return v ? Json(v) : Json(nullptr); };
  Json video = Json::object();
  video["codec"] = "prores";
  video["profile"] = "HQ";
  video["width"] = 1920;
  video["height"] = 1080;
  video["display_width"] = 1920;
  video["display_height"] = 1080;
  video["aspect_ratio"] = 1.778;
  video["fps"] = 25.0;
  video["pix_fmt"] = pix_fmt;
  // Derived from the format's name: "yuv420p10le" contains "10" and gives 10, "yuv422p" gives 8. A
  // 12-bit name also gives 8, so a caller who needs 12 sets it afterwards.
  video["bit_depth"] = std::string(pix_fmt).find("10") != std::string::npos ? 10 : 8;
  video["chroma_subsampling"] = "4:2:2";
  video["field_order"] = "progressive";
  video["scan_type"] = "progressive";
  video["color_space"] = text(matrix);
  video["color_transfer"] = text(transfer);
  video["color_primaries"] = text(primaries);
  video["matrix_coefficients"] = text(matrix);
  video["color_range"] = "tv";
  // Set for exactly "HDR10"; the HLG and Dolby Vision masters come without mastering data.
  video["mastering_display"] = std::string(hdr_format) == "HDR10" ? Json(true) : Json(nullptr);
  video["hdr_format"] = hdr_format;
  video["has_alpha"] = false;
  // Anything other than "unknown" and "SDR" counts as HDR, which takes in the longer Dolby Vision
  // text. An unknown format gives null, so neither range can be assumed for an untagged file.
  video["dynamic_range"] = std::string(hdr_format) == "unknown" ? Json(nullptr)
                           : std::string(hdr_format) == "SDR"   ? Json("SDR")
                                                                : Json("HDR");
  Json audio = Json::object();
  audio["codec"] = audio_codec;
  audio["channels"] = 2;
  audio["sample_rate"] = 48000;
  // A depth of 0 stands for a codec without one and is written as null.
  audio["bit_depth"] = audio_depth > 0 ? Json(audio_depth) : Json(nullptr);
  Json r = Json::object();
  r["container"] = "mov,mp4,m4a,3gp,3g2,mj2";
  r["video"] = video;
  r["audio"] = audio;
  // There is no qc member in this record, so the QC and signal checks find no value in it.
  r["loudness"] = Json{{"integrated_lufs", -23.0}, {"true_peak_dbtp", -2.0}};
  r["reading_notes"] = Json::object();
  return r;
}

// The fields whose wanted value can give away the range a target expects. The pixel format is
// among them because plain "yuv420p" is taken as a sign of an SDR target.
bool colour_field(const std::string& field) {
  return field == "video.color_primaries" || field == "video.color_transfer" ||
         field == "video.matrix_coefficients" || field == "video.mastering_display" || field == "video.pix_fmt";
}

// Whether a check demands the other range of the two: an SDR colour tag of
// an HDR file, an HDR one of an SDR file.
bool demands(const Json& check, std::initializer_list<const char*> tokens) {
  // Gathers the single `value` and the `values` list into one, so exact and one_of checks are
  // treated alike. A check with neither, such as a range, demands nothing.
  std::vector<Json> wanted;
  if (check.contains("value")) wanted.push_back(check["value"]);
  for (const Json& v : check.value("values", Json::array())) wanted.push_back(v);
  for (const Json& w : wanted)
    for (const char* t : tokens)
      if (w == t) return true;
  // One matching token is enough, so a list that accepts both ranges also counts as demanding the
  // other one.
  return false;
}

// Every fix of every built-in target, on masters of each range: following a
// fix must never harm the programme. A colour fix on a file of the range the
// target does not take says to deliver the other grade; one on a file tagged
// otherwise says to convert; a size fix never stretches; a loudness fix
// never adds gain without a limiter.
TEST(CatalogueInvariants, NoFixHarmsTheProgramme) {
  // The order matters, since the HLG master is used again by its index 1 at the end of the test.
  const struct {
    const char* what;
    Json record;
  } masters[] = {
      {"HDR10", master_record("bt2020", "smpte2084", "bt2020nc", "HDR10")},
      {"HLG", master_record("bt2020", "arib-std-b67", "bt2020nc", "HLG")},
      {"Dolby Vision over HLG", master_record("bt2020", "arib-std-b67", "bt2020nc", "Dolby Vision (profile 8.4)")},
      {"SDR Rec.709", master_record("bt709", "bt709", "bt709", "SDR", "yuv422p")},
      {"SDR wide gamut", master_record("bt2020", "bt2020-10", "bt2020nc", "SDR")},
      {"SD Rec.601", master_record("bt470bg", "bt470bg", "bt470bg", "SDR", "yuv422p")},
      {"untagged", master_record(nullptr, nullptr, nullptr, "unknown", "yuv422p")},
  };
  // These two texts are compared whole, so rewording the fix in the engine or a spec means
  // changing it here as well.
  const std::string sdr_grade = "This target takes SDR: deliver an SDR version of the programme (a tone-mapped grade), "
                                "not a retagged HDR file";
  const std::string hdr_grade = "This target takes HDR: deliver an HDR grade of the programme, not a retagged SDR file";
  // Counts how often the HDR branch was taken. The branches only look at fixes that are offered,
  // so without the count the test could pass while checking none.
  size_t hdr_fixes_seen = 0;
  for (const auto& m : masters) {
    // An untagged master gives an empty range and so skips both range branches.
    const std::string range = m.record["video"]["dynamic_range"].is_string() ? m.record["video"]["dynamic_range"] : "";
    for (const BuiltIn& b : built_in_specs()) {
      const Json report = run_spec(b.spec, m.record);
      for (size_t i = 0; i < report["results"].size(); ++i) {
        const Json& result = report["results"][i];
        const Json& check = b.spec["checks"][i];
        // Passing results and those without a fix text have no advice to judge.
        if (result["status"] == "PASS" || !result["fix"].is_string()) continue;
        SCOPED_TRACE(std::string(m.what) + " on " + b.what + ": " + result["message"].get<std::string>());
        const std::string field = result["field"];
        const std::string fix = result["fix"];
        // For example, the HDR10 master against a check that wants bt709 primaries: changing the
        // tag alone would leave PQ picture values under an SDR label, so the advice must be
        // another grade.
        if (colour_field(field) && range == "HDR" && demands(check, {"bt709", "bt470bg", "smpte170m", "yuv420p"})) {
          EXPECT_EQ(fix, sdr_grade);
          ++hdr_fixes_seen;
        } else if (colour_field(field) && range == "SDR" &&
                   (demands(check, {"bt2020", "smpte2084", "arib-std-b67"}) || field == "video.mastering_display")) {
          // The mastering-display check is named by field in this condition because its wanted
          // value is not one of the colour tokens.
          EXPECT_EQ(fix, hdr_grade);
        } else if (colour_field(field) && field != "video.pix_fmt" && !result["actual"].get<std::string>().empty() &&
                   result["actual"] != "not set") {
          // Tagged, but otherwise: the fix converts rather than retags.
          EXPECT_TRUE(fix.find("convert") != std::string::npos || fix.find("conversion") != std::string::npos ||
                      fix.find("grade") != std::string::npos || fix.starts_with("Master"))
              << fix;
        }
        // The masters are all 1920 by 1080, so portrait and square targets fail on size and their
        // fixes are read here.
        if (field == "video.width" || field == "video.height" || field == "video.display_width" ||
            field == "video.display_height") {
          EXPECT_NE(fix.find("rather than stretching"), std::string::npos) << fix;
        }
        // Applies to fixes that tell the user to normalise: raising the level can push peaks over
        // the limit, so a limiter has to be mentioned with it.
        if (field == "loudness.integrated_lufs" && fix.find("normalise") != std::string::npos) {
          EXPECT_NE(fix.find("limiter"), std::string::npos) << fix;
        }
      }
    }
  }
  // The SDR targets of the catalogue and the presets were all reached.
  EXPECT_GT(hdr_fixes_seen, 100u);
  // An HLG master on a PQ target is told to convert, not to retag its curve.
  const Json hlg = run_spec(get_spec("netflix-uhd-2026"), masters[1].record);
  for (const Json& r : hlg["results"]) {
    // HLG and PQ are both HDR, so the range rule does not separate them; the transfer check needs
    // this text of its own.
    if (r["field"] == "video.color_transfer") {
      EXPECT_EQ(r["fix"], "This target takes PQ: deliver a PQ version of the programme (an HLG-to-PQ conversion), "
                          "not a retagged HLG file");
    }
  }
}

// What a target means by its own name: a codec-specific master holds its
// profile and chroma hard, codec and bit depth agree, a bit depth is not
// asked of a codec that has none, and true-or-false facts read as words.
TEST(Catalogue, TargetsSayWhatTheDeliveryMeans) {
  // Starts from the ordinary master and overrides what makes it a 4444 file. The depth of 12 has
  // to be set by hand because the helper derives 8 from this format name.
  Json prores4444 = master_record("bt709", "bt709", "bt709", "SDR", "yuva444p12le");
  prores4444["video"]["profile"] = "4444";
  prores4444["video"]["chroma_subsampling"] = "4:4:4";
  prores4444["video"]["bit_depth"] = 12;
  prores4444["video"]["has_alpha"] = true;
  Json interlaced = master_record("bt470bg", "bt470bg", "bt470bg", "SDR", "yuv422p");
  // Field order and scan type are changed together so that the record does not contradict itself.
  interlaced["video"]["field_order"] = "tt";
  interlaced["video"]["scan_type"] = "interlaced";
  // Gives no severity, and the case below expects FAIL, so a check without one is treated as HARD.
  // The false value is also what turns into the words "must not have an alpha channel".
  Json alpha_spec = Json::parse(R"({"name": "No alpha", "checks": [
      {"field": "video.has_alpha", "label": "Alpha channel", "rule": "exact", "value": false}]})");
  // Each case runs a whole spec but looks at the one check named by `label`, so the other results
  // of the mismatched record do not matter.
  const struct {
    Json spec;
    Json record;
    const char* label;
    const char* shown;  // status, required, measured
  } cases[] = {
      {get_spec("prores-422-hq-2026"), prores4444, "ProRes profile", "FAIL | must be HQ | 4444"},
      {get_spec("prores-422-hq-2026"), prores4444, "Chroma subsampling", "FAIL | must be 4:2:2 | 4:4:4"},
      {get_spec("prores-4444-2026"), prores4444, "ProRes profile", "PASS | must be 4444 | 4444"},
      {get_spec("dnxhr-hqx-2026"), prores4444, "Chroma subsampling", "FAIL | must be 4:2:2 | 4:4:4"},
      {alpha_spec, prores4444, "Alpha channel", "FAIL | must not have an alpha channel | alpha channel"},
      // 16-bit PCM is refused by codec and by depth alike, 24-bit passes both.
      {get_spec("pal-sd-2026"), master_record("bt709", "bt709", "bt709", "SDR", "yuv422p", "pcm_s16le", 16),
       "Audio codec", "FAIL | must be one of pcm_s24le, pcm_s24be | pcm_s16le"},
      {get_spec("pal-sd-2026"), master_record("bt709", "bt709", "bt709", "SDR", "yuv422p", "pcm_s16le", 16),
       "Audio bit depth", "FAIL | must be \u2265 24 bit | 16 bit"},
      {get_spec("pal-sd-2026"), interlaced, "Audio codec", "PASS | must be one of pcm_s24le, pcm_s24be | pcm_s24le"},
      // A lossy codec has no bit depth to ask for.
      {get_spec("pal-sd-2026"), master_record("bt709", "bt709", "bt709", "SDR", "yuv422p", "eac3", 0),
       "Audio bit depth", "INFO | must be \u2265 24 bit | not applicable to E-AC-3"},
      {get_spec("audio-master-48-24-2026"), master_record("bt709", "bt709", "bt709", "SDR", "yuv422p", "aac", 0),
       "Audio bit depth", "INFO | must be \u2265 24 bit | not applicable to AAC"},
      {get_spec("netflix-hd-2026"), master_record("bt709", "bt709", "bt709", "SDR", "yuv422p", "opus", 0),
       "Audio bit depth", "INFO | must be \u2265 24 bit | not applicable to Opus"},
      // A PCM track without a bit depth is still a missing value.
      {get_spec("pal-sd-2026"), master_record("bt709", "bt709", "bt709", "SDR", "yuv422p", "pcm_s24le", 0),
       "Audio bit depth", "WARN | value expected | not set"},
      {get_spec("pal-sd-2026"), interlaced, "Field order", "PASS | must be interlaced, top or bottom field first | tt"},
      {get_spec("hd-broadcast-2026"), interlaced, "Field order", "PASS | must be interlaced, top field first | tt"},
      {get_spec("hd-broadcast-2026"), interlaced, "Colour range", "PASS | must be limited (legal) range | tv"},
      {get_spec("youtube-1080-hdr-2026"), master_record("bt2020", "smpte2084", "bt2020nc", "HDR10"),
       "Mastering-display metadata", "PASS | must carry mastering-display metadata | present"},
      {get_spec("dcp-2k-2026"), interlaced, "Frame rate", "FAIL | must be one of 24 fps, 48 fps | 25 fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.value("name", "?") + std::string(" / ") + c.label);
    // Stays in place when the label is not found, so a renamed check fails with a clear text
    // instead of an empty one.
    std::string shown = "no such check";
    // Held in a variable because the loop refers into it; the results of a temporary report would
    // be gone before the first turn.
    const Json report = run_spec(c.spec, c.record);
    for (const Json& r : report["results"])
      if (r["label"] == c.label)
        shown = r["status"].get<std::string>() + " | " + r["required"].get<std::string>() + " | " +
                r["actual"].get<std::string>();
    EXPECT_EQ(shown, c.shown);
  }
}

// Runs the built program through the shell and returns its standard output. The shell splits
// `args` into words, which the test with an extra argument relies on. `status` receives the raw
// result of pclose, which is 0 for a normal exit with code 0.
std::string run_binary(const std::string& args, int* status) {
  const std::string command = std::string(CORVANE_BINARY) + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  // Holds the byte count of each read; the text is appended by that count, so the last, partly
  // filled buffer adds no leftover bytes.
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  *status = pclose(pipe);
  return out;
}

// getline drops the line ends, and a final newline adds no empty line, so the count equals the
// lines printed.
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
  // One heading, one blank line and seven categories. The fixed indexes below depend on this
  // count, so the test stops if it is wrong.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "52 specs across 7 categories:");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2],
            "  SOCIAL (15): instagram-feed-16x9-2026, instagram-feed-4x5-2026, instagram-feed-1x1-2026, "
            "instagram-reel-9x16-2026, instagram-story-9x16-2026, facebook-feed-2026, facebook-reel-2026, "
            "facebook-story-2026, tiktok-2026, tiktok-ads-2026, youtube-shorts-2026, linkedin-2026, x-twitter-2026, "
            "snapchat-2026, pinterest-2026");
  // Within a category the ids follow registration order, which puts broadcast-prores last among
  // the masters although it was registered after the broadcast specs.
  EXPECT_EQ(lines[4],
            "  PROFESSIONAL_MASTER (10): web-prores-master-2026, prores-422-2026, prores-422-hq-2026, "
            "prores-4444-2026, prores-4444-xq-2026, dnxhr-hq-2026, dnxhr-hqx-2026, xavc-i-2026, xavc-l-2026, "
            "broadcast-prores-2026");
  EXPECT_EQ(lines[8], "  AUDIO (2): audio-master-48-24-2026, audio-stereo-51-2026");
}

TEST(SpecsCommand, OneSpecAsIndentedJsonOrNull) {
  int status = -1;
  // A word after the id is accepted and has no effect on the output.
  const std::string out = run_binary("specs dci-24fps-2026 ignored-extra", &status);
  EXPECT_EQ(status, 0);
  // The command prints the same document that get_spec returns, indented and closed by one
  // newline.
  EXPECT_EQ(out, dump_json(get_spec("dci-24fps-2026"), JsonStyle::Indented) + "\n");
  // Pins the layout itself, two spaces per level and `field` first in a check, which the
  // comparison above would not notice if dump_json changed.
  EXPECT_NE(out.find("\n  \"checks\": [\n    {\n      \"field\": \"video.fps\","), std::string::npos);
  // An unknown id is not an error: the command prints null and still exits with 0, so scripts have
  // to look at the output.
  EXPECT_EQ(run_binary("specs no-such-id", &status), "null\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane
