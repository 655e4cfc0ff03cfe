/*
 * Pins down how a resolution preset and a platform preset, with optional size, loudness target and
 * HDR mode, combine into a JSON spec of ordered checks. Most tests call compose_spec and compare
 * labels, key order or dumped text exactly; refused input goes through two helpers that turn a
 * ValueError into its message so it can be compared as a string. One test also runs a composed HDR
 * spec against hand-written probe data to see which checks pass, warn or fail. The last tests
 * cover the command-line form of a target and the public preset lists. The tests share no mutable
 * state, so they can run in any order.
 */
#include "sources/presets.h"

#include "core/errors.h"
#include "core/json.h"
#include "specs_and_rules/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Keeps the order of the checks, so comparing the result tests position as well as presence.
std::vector<std::string> labels_of(const Json& spec) {
  std::vector<std::string> labels;
  for (const auto& c : spec["checks"]) labels.push_back(c["label"]);
  return labels;
}

// Returns the refusal message, or a fixed marker when composing succeeds, so one string comparison
// covers both outcomes. Only ValueError is caught; any other exception escapes and fails the
// calling test. A null argument stands for an option that was not given.
std::string compose_error(const Json& res, const Json& plat, const Json& w = nullptr, const Json& h = nullptr,
                          const Json& loudness = nullptr) {
  try {
    compose_spec(res, plat, w, h, loudness);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

// Holds the preset pair fixed and passes null for size and loudness, so the HDR value is the only
// input that can cause the refusal.
std::string compose_error_hdr(const Json& hdr) {
  try {
    compose_spec("uhd-4k", "youtube", nullptr, nullptr, nullptr, hdr);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

// A composed check with the keys composed specs have always had: the fix
// and explanation that follow them are checked on their own.
Json without_texts(Json check) {
  // The check arrives by value, so erasing here leaves the caller's spec whole.
  check.erase("fix");
  check.erase("explain");
  return check;
}

// Walks every resolution and platform pair, so a preset added to either table is covered without
// editing this test.
TEST(ComposeSpec, EveryCheckSaysHowToFixItAndWhyAfterItsOtherKeys) {
  for (const auto& res : resolution_presets()) {
    for (const auto& plat : platform_presets()) {
      // A custom resolution is refused without a size, so it gets one. The other presets get a
      // loudness override of -20 to bring the override row under test too, except with "none",
      // where the null Json means no override.
      const Json spec = res.kind == "custom"
                            ? compose_spec(res.id, plat.id, 1920, 1080)
                            : compose_spec(res.id, plat.id, nullptr, nullptr, plat.id == "none" ? Json() : Json(-20));
      for (const Json& check : spec["checks"]) {
        SCOPED_TRACE(res.id + " " + plat.id + " " + dump_json(check));
        // Stops the test at the first check lacking a text, before the lookups below read absent
        // keys. It also guarantees the two keys that end() - 2 steps back over.
        ASSERT_TRUE(check.contains("fix") && check.contains("explain"));
        EXPECT_TRUE(check["fix"].is_string() && check["explain"].is_string());
        std::vector<std::string> keys;
        for (const auto& [k, v] : check.items()) keys.push_back(k);
        EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"fix", "explain"}));
      }
    }
  }
  const Json broadcast = compose_spec("uhd-2k-hd", "broadcast");
  EXPECT_EQ(broadcast["checks"][0]["fix"],
            "Conform/scale the picture to 1920\u00d71080, padding or cropping rather than stretching a picture of "
            "another shape.");
  // With a preset that yields Width and Height, broadcast's seven other platform checks follow,
  // which puts integrated loudness at index 9 and true peak at 10.
  EXPECT_EQ(broadcast["checks"][9]["explain"], "Broadcast (EBU R128): target -23 LUFS \u00b11.");
  EXPECT_EQ(broadcast["checks"][10]["explain"], "True peak must not exceed -1 dBTP (Broadcast (EBU R128)).");
  EXPECT_EQ(compose_spec("flat-any", "web")["checks"][8]["explain"],
            "Web (generic): integrated loudness between -18 and -13 LUFS.");
}

// Fixes the overall order for a sized preset: geometry first, then container and picture, then
// audio, with loudness last.
TEST(ComposeSpec, ScopeTwoKWithBroadcast) {
  const Json spec = compose_spec("scope-2k", "broadcast");
  EXPECT_EQ(spec["name"], "Scope 2.39:1 (2K) \u2014 2048\u00d7858 \u00b7 Broadcast (EBU R128)");
  EXPECT_EQ(spec["description"], "ProRes, PCM audio, EBU R128 at -23 LUFS, -1 dBTP ceiling.");
  EXPECT_EQ(labels_of(spec), (std::vector<std::string>{"Width", "Height", "Container", "Video codec", "Scan type",
                                                       "Colour primaries", "Transfer (gamma)", "Audio codec",
                                                       "Audio sample rate", "Integrated loudness", "True peak"}));
  const Json& checks = spec["checks"];
  EXPECT_EQ(dump_json(without_texts(checks[0])),
            R"({"field": "video.width", "label": "Width", "rule": "exact", "value": 2048, "on_missing": "fail", )"
            R"("unit": "px"})");
  // The platform's own target stays the integer -23 and its severity is "fail"; an override
  // changes both the number form and the severity, as the next test shows.
  EXPECT_EQ(dump_json(without_texts(checks[9])),
            R"({"field": "loudness.integrated_lufs", "label": "Integrated loudness", "rule": "tolerance", )"
            R"("target": -23, "tolerance": 1, "unit": "LUFS", "severity": "fail", "on_missing": "warn"})");
  // A one-sided range carries no "min" key at all. Range bounds come after severity and
  // on_missing, while a tolerance row puts its target before them; the dumped text makes that
  // order part of the test.
  EXPECT_EQ(dump_json(without_texts(checks[10])),
            R"({"field": "loudness.true_peak_dbtp", "label": "True peak", "rule": "range", "severity": "fail", )"
            R"("on_missing": "warn", "max": -1, "unit": "dBTP"})");
  // Platform one_of checks leave severity and on_missing to the engine.
  EXPECT_EQ(
      dump_json(without_texts(checks[7])),
      R"({"field": "audio.codec", "label": "Audio codec", "rule": "one_of", "values": ["pcm_s16le", "pcm_s24le"]})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : spec.items()) keys.push_back(k);
  // These names are not in alphabetical order, so this holds only while Json keeps keys in the
  // order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "checks"}));
}

// An aspect preset yields a single ratio row where a sized one yields Width and Height, so
// platform checks start at index 1 here. Cinema has no loudness row of its own, which shows that
// an override adds one at the end.
TEST(ComposeSpec, AspectRowsWithCinemaAndOverride) {
  const Json spec = compose_spec("imax-143", "cinema", nullptr, nullptr, -16);
  EXPECT_EQ(spec["name"], "IMAX 1.43:1 \u2014 any width \u00b7 Cinema master (no loudness spec)");
  EXPECT_EQ(labels_of(spec), (std::vector<std::string>{"Aspect ratio", "Video codec", "Audio codec",
                                                       "Audio sample rate", "Integrated loudness"}));
  EXPECT_EQ(dump_json(without_texts(spec["checks"][0])),
            R"({"field": "video.aspect_ratio", "label": "Aspect ratio", "rule": "tolerance", "target": 1.43, )"
            R"("tolerance": 0.02, "unit": null, "severity": "fail", "on_missing": "warn"})");
  // The integer -16 passed in comes out as -16.0, and a missed override only warns.
  EXPECT_EQ(dump_json(without_texts(spec["checks"][4])),
            R"({"field": "loudness.integrated_lufs", "label": "Integrated loudness", "rule": "tolerance", )"
            R"("target": -16.0, "tolerance": 1, "unit": "LUFS", "severity": "warn", "on_missing": "warn"})");
  const std::string description = spec["description"];
  const std::string tail = " (loudness target overridden to -16 LUFS)";
  // The subtraction needs a description at least as long as the tail; with a shorter one the
  // unsigned result wraps round and substr throws.
  EXPECT_EQ(description.substr(description.size() - tail.size()), tail);

  EXPECT_EQ(labels_of(compose_spec("imax-143", "cinema")),
            (std::vector<std::string>{"Aspect ratio", "Video codec", "Audio codec", "Audio sample rate"}));
}

TEST(ComposeSpec, OverrideFormsAndTheirDescriptions) {
  // target_form is the dumped number expected in the check, and shown is the text expected in the
  // description.
  struct Case {
    Json override_target;
    const char* target_form;
    const char* shown;
  };
  // The check holds the converted number while the description echoes the input as given: " -1.6e1
  // " becomes -16.0 in the check but keeps its spaces and exponent in the text. The values 0 and
  // -70 are the ends of the accepted range, both included.
  const Case cases[] = {
      {-16, "-16.0", "-16"},
      {-16.0, "-16.0", "-16.0"},
      {-16.5, "-16.5", "-16.5"},
      {"-16", "-16.0", "-16"},
      {" -1.6e1 ", "-16.0", " -1.6e1 "},
      {0, "0.0", "0"},
      {-70, "-70.0", "-70"},
  };
  for (const auto& c : cases) {
    const Json spec = compose_spec("uhd-4k", "youtube", nullptr, nullptr, c.override_target);
    // Counting proves that the override replaces the platform's loudness row instead of adding a
    // second, and that the loop did not pass merely because no row matched.
    int integrated = 0;
    for (const auto& check : spec["checks"]) {
      if (check["label"] != "Integrated loudness") continue;
      ++integrated;
      EXPECT_EQ(dump_json(check["target"]), c.target_form) << dump_json(c.override_target);
      EXPECT_EQ(check["severity"], "warn");
    }
    EXPECT_EQ(integrated, 1) << dump_json(c.override_target);
    EXPECT_EQ(spec["description"], std::string("H.264/HEVC MP4, Rec.709, normalised to about -14 LUFS.") +
                                       " (loudness target overridden to " + c.shown + " LUFS)");
  }
  // Only the refusal is tested here, not its wording. "inf" matters because common floating-point
  // parsers accept it as a number.
  for (const Json& bad : {Json("loud"), Json("inf"), Json(""), Json(true), Json::array()})
    EXPECT_NE(compose_error("uhd-4k", "youtube", nullptr, nullptr, bad), "(no error)") << dump_json(bad);
  // 0.1 and -70.5 lie just outside the two ends of the range. The message repeats the input
  // unconverted, so " +1e3 " keeps its spaces instead of appearing as 1000.
  const struct {
    Json target;
    const char* shown;
  } out_of_range[] = {{1000, "1000"}, {-1000, "-1000"}, {"-70.5", "-70.5"}, {0.1, "0.1"}, {" +1e3 ", " +1e3 "}};
  for (const auto& c : out_of_range)
    EXPECT_EQ(compose_error("uhd-4k", "youtube", nullptr, nullptr, c.target),
              std::string("Loudness target must be between -70 and 0 LUFS, not ") + c.shown + ".")
        << dump_json(c.target);

  // "none" has no loudness rule of its own; an override still adds one.
  EXPECT_EQ(labels_of(compose_spec("dci-2k", "none", nullptr, nullptr, -23)),
            (std::vector<std::string>{"Width", "Height", "Integrated loudness"}));
}

TEST(ComposeSpec, CustomSizeConversionsAndMessages) {
  struct Case {
    Json w, h;
    const char* outcome;  // the name's resolution part, or the error message
  };
  // Text must spell an integer: the number 1920.0 is accepted, but the string "1920.0" is refused
  // as not numeric. Being whole is judged before being positive, so 0.5 gets the whole-number
  // message and not the one that rounding down to 0 would give.
  const Case cases[] = {
      {1000, 1000, "Custom 1000\u00d71000"},
      {"1920", 1080, "Custom 1920\u00d71080"},
      {" +1920 ", "1080", "Custom 1920\u00d71080"},
      {1920.0, 1080, "Custom 1920\u00d71080"},
      {1920.5, 1080, "Custom width and height must be whole numbers."},
      {1920, "1080.5", "Custom width and height must be whole numbers."},
      {"1920.0", 1080, "Custom resolution needs numeric width and height."},
      {nullptr, 1080, "Custom resolution needs numeric width and height."},
      {1920, "tall", "Custom resolution needs numeric width and height."},
      {true, 1080, "Custom resolution needs numeric width and height."},
      {0, 1080, "Custom width and height must be positive."},
      {1920, -5, "Custom width and height must be positive."},
      {0.5, 1080, "Custom width and height must be whole numbers."},
  };
  for (const auto& c : cases) {
    const std::string what = dump_json(c.w) + " x " + dump_json(c.h);
    const std::string error = compose_error("custom", "none", c.w, c.h);
    // The outcome column serves both branches. If a size that should be refused is accepted, its
    // error text is compared with the spec's name and the case still fails.
    if (error == "(no error)") {
      const Json spec = compose_spec("custom", "none", c.w, c.h);
      EXPECT_EQ(spec["name"], std::string(c.outcome) + " \u00b7 Format only (skip platform checks)") << what;
      EXPECT_EQ(spec["description"], "Validate the picture geometry only.") << what;
      EXPECT_EQ(labels_of(spec), (std::vector<std::string>{"Width", "Height"})) << what;
      // Inputs such as 1920.0 and " +1920 " must end up as a JSON integer, not as a float or a
      // string.
      EXPECT_TRUE(spec["checks"][0]["value"].is_number_integer()) << what;
    } else {
      EXPECT_EQ(error, c.outcome) << what;
    }
  }
  // Only "custom" reads a size.
  EXPECT_EQ(compose_spec("uhd-4k", "none", 10, 10)["checks"][0]["value"], 3840);
}

TEST(ComposeSpec, UnknownIdsResolutionFirst) {
  // Both ids are unknown, and the message names the resolution, so that one is judged first.
  EXPECT_EQ(compose_error("imax-999", "nowhere"), "Unknown resolution 'imax-999'");
  EXPECT_EQ(compose_error("uhd-4k", "nowhere"), "Unknown platform 'nowhere'");
  EXPECT_EQ(compose_error(nullptr, "youtube"), "Unknown resolution ''");
  // Ids match by exact case.
  EXPECT_EQ(compose_error("UHD-4K", "youtube"), "Unknown resolution 'UHD-4K'");
}

TEST(ComposeSpec, WebWindowAndTablesStayUntouched) {
  const Json web = compose_spec("flat-any", "web");
  const Json& loudness = web["checks"][8];
  // Web accepts a window, so its loudness check is a range from -18 to -13 and not a target with a
  // tolerance.
  EXPECT_EQ(dump_json(without_texts(loudness)),
            R"({"field": "loudness.integrated_lufs", "label": "Integrated loudness", "rule": "range", )"
            R"("severity": "warn", "on_missing": "warn", "min": -18, "max": -13, "unit": "LUFS"})");

  Json first = compose_spec("scope-any", "youtube");
  // Changes the first spec's own target; composing the same pair again must still give 2.39, so
  // the edit may not reach the preset table.
  first["checks"][0]["target"] = 9.9;
  first["checks"][1]["values"].push_back("mpeg2video");
  const Json second = compose_spec("scope-any", "youtube");
  EXPECT_EQ(dump_json(second["checks"][0]["target"]), "2.39");
  EXPECT_EQ(dump_json(second["checks"][2]["values"]), R"(["h264", "hevc"])");
}

// An HDR delivery: the platform's colour tags give way to the HDR10 or HLG
// colour checks in their place, an 8-bit picture to 10-bit, and the spec
// asks the QC pass to judge levels as HDR.
TEST(ComposeSpec, HdrOptionTakesHdrColourChecksAndAsksForHdrLevels) {
  // An HDR value of true gives the same result as "pq". For broadcast with HLG, "Transfer (gamma)"
  // becomes "Transfer (HLG)" in the same position and "Bit depth" follows it, so the audio and
  // loudness rows move down by one.
  const struct {
    const char* platform;
    Json hdr;
    const char* name_tail;
    std::vector<std::string> labels;
  } cases[] = {
      {"youtube", "pq", " \u00b7 YouTube \u00b7 HDR10 (PQ)",
       {"Width", "Height", "Container", "Video codec", "Chroma / bit depth", "Scan type", "Colour primaries",
        "Transfer (PQ)", "Matrix coefficients", "Bit depth", "Mastering-display metadata", "Audio codec",
        "Audio sample rate", "Integrated loudness", "True peak"}},
      {"youtube", true, " \u00b7 YouTube \u00b7 HDR10 (PQ)",
       {"Width", "Height", "Container", "Video codec", "Chroma / bit depth", "Scan type", "Colour primaries",
        "Transfer (PQ)", "Matrix coefficients", "Bit depth", "Mastering-display metadata", "Audio codec",
        "Audio sample rate", "Integrated loudness", "True peak"}},
      {"broadcast", "hlg", " \u00b7 Broadcast (EBU R128) \u00b7 HLG",
       {"Width", "Height", "Container", "Video codec", "Scan type", "Colour primaries", "Transfer (HLG)", "Bit depth",
        "Audio codec", "Audio sample rate", "Integrated loudness", "True peak"}},
      // No colour checks to replace: only the levels are judged as HDR.
      {"cinema", "hlg", " \u00b7 Cinema master (no loudness spec) \u00b7 HLG",
       {"Width", "Height", "Video codec", "Audio codec", "Audio sample rate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + dump_json(c.hdr));
    const Json spec = compose_spec("uhd-2k-hd", c.platform, nullptr, nullptr, nullptr, c.hdr);
    const std::string name = spec["name"];
    EXPECT_TRUE(name.ends_with(c.name_tail)) << name;
    EXPECT_EQ(labels_of(spec), c.labels);
    std::vector<std::string> keys;
    for (const auto& [k, v] : spec.items()) keys.push_back(k);
    // qc_options comes last and is present only for HDR, which leaves the three usual keys where
    // they were.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "checks", "qc_options"}));
    EXPECT_EQ(dump_json(spec["qc_options"]), R"({"hdr": true})");
    EXPECT_TRUE(spec["description"].get<std::string>().ends_with("; levels judged as HDR.")) << spec["description"];
  }

  // The checks judge an HDR master as the library's HDR targets do: an HDR10
  // file passes, an SDR one is told to grade for HDR, not to retag, and the
  // advisory checks only warn.
  const Json pq = compose_spec("uhd-2k-hd", "youtube", nullptr, nullptr, nullptr, "pq");
  Json hdr10 = Json::parse(R"({"container": "mov,mp4,m4a,3gp,3g2,mj2", "video": {"width": 1920, "height": 1080,
      "codec": "hevc", "pix_fmt": "yuv420p10le", "field_order": "progressive", "color_primaries": "bt2020",
      "color_transfer": "smpte2084", "matrix_coefficients": "bt2020nc", "bit_depth": 10, "mastering_display": true,
      "dynamic_range": "HDR"}, "audio": {"codec": "aac", "sample_rate": 48000}})");
  // The pq spec has 15 checks. The probe data has no loudness section, so the two loudness rows
  // warn and 13 pass.
  EXPECT_EQ(run_spec(pq, hdr10)["counts"]["PASS"], 13);  // all but the unmeasured loudness
  Json sdr = hdr10;
  // Merges into the video object only: the listed keys are replaced, while size, codec and scan
  // type keep their HDR10 values and still pass.
  sdr["video"].update(Json::parse(R"({"pix_fmt": "yuv420p", "color_primaries": "bt709", "color_transfer": "bt709",
      "matrix_coefficients": "bt709", "bit_depth": 8, "mastering_display": null, "dynamic_range": "SDR"})"));
  std::vector<std::string> shown;
  // The named report stays alive for the whole loop. Before C++23, looping straight over
  // run_spec(...)["results"] would refer into a temporary already destroyed.
  const Json report = run_spec(pq, sdr);
  // Builds one string per check that did not pass, from label and status, with " grade" added when
  // the fix is exactly the advice to deliver an HDR grade.
  for (const Json& r : report["results"])
    if (r["status"] != "PASS") shown.push_back(r["label"].get<std::string>() + " " + r["status"].get<std::string>() +
                                               (r["fix"] == "This target takes HDR: deliver an HDR grade of the "
                                                            "programme, not a retagged SDR file" ? " grade" : ""));
  // Eight of the 15 checks do not pass. Bit depth fails without the " grade" mark because its fix
  // text is a different one, and the two loudness rows warn for want of a measurement, as they did
  // for the HDR10 file.
  EXPECT_EQ(shown, (std::vector<std::string>{"Chroma / bit depth FAIL grade", "Colour primaries FAIL grade",
                                             "Transfer (PQ) FAIL grade", "Matrix coefficients WARN grade",
                                             "Bit depth FAIL", "Mastering-display metadata WARN grade",
                                             "Integrated loudness WARN", "True peak WARN"}));

  // Modes match by exact lower case, and the number 1 does not count as true. The message shows
  // the value as dumped JSON, so a refused string appears in quotes and a number does not.
  for (const Json& bad : {Json("HDR10"), Json("PQ"), Json(1), Json("")})
    EXPECT_EQ(compose_error_hdr(bad), "HDR must be \"pq\" (HDR10) or \"hlg\", not " + dump_json(bad) + ".");
}

// Without the option a composed spec is what it has always been, whichever
// way the option is left out.
TEST(ComposeSpec, SdrTargetsAreUnchangedByTheHdrOption) {
  for (const auto& res : resolution_presets())
    for (const auto& plat : platform_presets()) {
      // A size is passed for every resolution because "custom" needs one and the others ignore it.
      const Json plain = compose_spec(res.id, plat.id, 1920, 1080);
      EXPECT_FALSE(plain.contains("qc_options")) << res.id << " " << plat.id;
      // Null and false both mean no HDR, and the whole dump must match, so not even an empty
      // qc_options may appear.
      for (const Json& off : {Json(nullptr), Json(false)})
        EXPECT_EQ(dump_json(compose_spec(res.id, plat.id, 1920, 1080, nullptr, off)), dump_json(plain));
      // The single-argument form reads the same options from an object. Leaving out
      // loudness_target and hdr must act like passing null for them.
      Json target{{"resolution", res.id}, {"platform", plat.id}, {"width", 1920}, {"height", 1080}};
      EXPECT_EQ(dump_json(compose_spec(target)), dump_json(plain));
    }
  // A command line's target names the option only when it is given.
  std::string error;
  // Options not named on the command line come back as null, apart from hdr, which is absent. The
  // dereference relies on the parse having succeeded.
  EXPECT_EQ(dump_json(*parse_compose("resolution=uhd-4k,platform=web", error)),
            R"({"resolution": "uhd-4k", "platform": "web", "width": null, "height": null, "loudness_target": null})");
  const Json hlg = *parse_compose("resolution=uhd-4k,platform=web,hdr=hlg", error);
  EXPECT_EQ(hlg["hdr"], "hlg");
  EXPECT_TRUE(compose_spec(hlg)["name"].get<std::string>().ends_with(" \u00b7 HLG"));
}

TEST(Presets, PublicListsInTableOrder) {
  const Json res = resolutions_public();
  // Asserts the size first, because the fixed indexes below would otherwise read past the end of a
  // shorter list.
  ASSERT_EQ(res.size(), 11u);
  EXPECT_EQ(dump_json(res[0]), R"({"id": "uhd-4k", "label": "4K UHD \u2014 3840\u00d72160", "kind": "pixel"})");
  EXPECT_EQ(res[6]["kind"], "aspect");
  EXPECT_EQ(dump_json(res[10]),
            R"({"id": "custom", "label": "Custom \u2014 enter width \u00d7 height", "kind": "custom"})");
  const Json plat = platforms_public();
  ASSERT_EQ(plat.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& p : plat) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"youtube", "instagram", "streaming", "broadcast", "cinema", "web", "none"}));
  // The j delimiter is needed because the JSON contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(dump_json(plat[6]),
            R"j({"id": "none", "label": "Format only (skip platform checks)", "note": "Validate the picture geometry only."})j");
  EXPECT_EQ(dump_json(hdr_modes_public()), R"j([{"id": "pq", "label": "HDR10 (PQ)"}, {"id": "hlg", "label": "HLG"}])j");
}

}  // namespace
}  // namespace corvane
