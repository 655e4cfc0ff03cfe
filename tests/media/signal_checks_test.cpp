// The analyses beyond the detectors, run by the one QC decode over pictures
// with a fault planted, and over clean twins that must raise nothing: legal
// levels and gamut, flashing, interlace, bars. A pass without them stays the
// record it always was, and a master cut in segments reads as one pass.
#include "core/json.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/qc_segments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// The directory comes from a macro that the build must define as a path literal; without it this
// file does not compile.
const fs::path kFixtures = CORVANE_FIXTURE_DIR;
std::string fixture(const std::string& name) { return (kFixtures / name).string(); }

// Only these types count as findings of the analyses under test. Black, freeze and silence events
// come from the detectors and may sit in the same list, so the helpers below filter them out.
const std::set<std::string> kNewTypes = {"out_of_range", "out_of_gamut", "flash",       "red_flash",
                                         "pattern",      "active_picture", "out_of_phase"};

// Probes the clip first, because the analysis takes the probed properties and is told whether
// there is sound by whether their "audio" entry is an object. With the default of one segment the
// clip is read in one piece; the seam test passes 2.
Json pass(const std::string& name, const QcOptions& options, int segments = 1) {
  const std::string path = fixture(name);
  const Json properties = probe_file(path);
  return analyze_qc_segments(path, properties, member_or_null(properties, "audio").is_object(), segments, 900, {}, {},
                             options);
}

// Keeps the order and the duplicates of the record's events, so comparing the result with a
// one-element list demands exactly one such event, not merely one kind.
std::vector<std::string> new_events(const Json& qc) {
  std::vector<std::string> types;
  for (const Json& e : qc["events"])
    if (kNewTypes.contains(e["type"].get<std::string>())) types.push_back(e["type"].get<std::string>());
  return types;
}

// Reads a number two levels down as a double, so whole counts and fractional rates can go through
// the same comparisons.
double num(const Json& record, const char* a, const char* b) { return record[a][b].get<double>(); }

// One clip, the checks to run on it as the comma-separated text parse_qc_checks reads, and what
// its record must show.
struct Case {
  const char* fixture;
  const char* checks;
  std::function<void(const Json&)> expect;
};

TEST(SignalChecks, EachPlantedFaultIsFoundAndEachCleanTwinRaisesNothing) {
  // Each block is tested only if the record holds it, since a case runs just the checks it names.
  // One lambda can so serve a "pse" clip, a "levels" clip and the "all" clip alike.
  const auto clean = [](const Json& qc) {
    EXPECT_TRUE(new_events(qc).empty()) << dump_json(qc["events"]);
    if (qc.contains("levels")) {
      EXPECT_EQ(qc["levels"]["frames_out_of_range"], 0) << dump_json(qc["levels"]);
      EXPECT_EQ(qc["levels"]["frames_out_of_gamut"], 0) << dump_json(qc["levels"]);
    }
    if (qc.contains("pse")) {
      // Up to three flashes in a second pass as clean; the flashing clips below must reach four,
      // so the two sides of the limit never overlap.
      EXPECT_LE(num(qc, "pse", "max_flashes_per_s"), 3) << dump_json(qc["pse"]);
      EXPECT_LE(num(qc, "pse", "max_red_flashes_per_s"), 3) << dump_json(qc["pse"]);
      EXPECT_EQ(qc["pse"]["pattern_count"], 0) << dump_json(qc["pse"]);
    }
    if (qc.contains("active_picture")) {
      EXPECT_EQ(qc["active_picture"]["bars"], "none") << dump_json(qc["active_picture"]);
    }
    if (qc.contains("interlace")) {
      // Only an explicit false fails here; a null, where nothing could be decided, is accepted.
      EXPECT_NE(qc["interlace"]["consistent"], false) << dump_json(qc["interlace"]);
    }
  };
  // Builds an expectation for one interlace verdict. The inner lambda copies the pointer, which
  // stays valid because the callers pass string literals.
  const auto verdict = [](const char* expected) {
    return [expected](const Json& qc) { EXPECT_EQ(qc["interlace"]["verdict"], expected) << dump_json(qc["interlace"]); };
  };
  // Two entries capture the lambda clean by reference, so it has to be declared before this table
  // and live as long as it does.
  const std::vector<Case> cases = {
      {"signal_flash_5hz_40.mp4", "pse",
       [](const Json& qc) {
         EXPECT_GE(num(qc, "pse", "max_flashes_per_s"), 4) << dump_json(qc["pse"]);
         // The whole run of flashes has to be merged into a single event; one event for each flash
         // would fail this.
         EXPECT_EQ(new_events(qc), std::vector<std::string>{"flash"});
         EXPECT_EQ(qc["pse"]["note"], "A screening check for flashing and regular patterns, not a certified test.");
       }},
      {"signal_flash_2hz_40.mp4", "pse", clean},
      {"signal_flash_5hz_10.mp4", "pse",
       [&](const Json& qc) {
         // The clean check alone would let up to three flashes a second pass, so the count is then
         // held to zero.
         clean(qc);
         EXPECT_EQ(qc["pse"]["flash_count"], 0) << "a tenth of the screen is under the area that counts";
       }},
      {"signal_red_flash.mp4", "pse",
       [](const Json& qc) {
         EXPECT_GE(num(qc, "pse", "max_red_flashes_per_s"), 4) << dump_json(qc["pse"]);
         const std::vector<std::string> types = new_events(qc);
         // The type is searched for instead of comparing the whole list, because a plain flash
         // event may accompany the red one.
         EXPECT_NE(std::find(types.begin(), types.end(), "red_flash"), types.end());
       }},
      {"signal_superwhite_black.mp4", "levels",
       [](const Json& qc) {
         const Json& l = qc["levels"];
         // Comparing with the record's own frame total requires every frame to be flagged without
         // fixing the clip's length here.
         EXPECT_EQ(l["frames_out_of_range"], l["frames"]) << dump_json(l);
         // Levels are percentages with 0 to 100 as the nominal span, so the clip must overshoot by
         // more than 5 points at both ends.
         EXPECT_GT(l["luma_max_pct"].get<double>(), 105) << dump_json(l);
         EXPECT_LT(l["luma_min_pct"].get<double>(), -5) << dump_json(l);
         EXPECT_EQ(l["first_t"], 0.0);
         // This has to stop the test when the list is empty, as front() on an empty vector is
         // undefined.
         ASSERT_FALSE(new_events(qc).empty());
         EXPECT_EQ(new_events(qc).front(), "out_of_range");
       }},
      {"signal_out_of_gamut.mp4", "levels",
       [](const Json& qc) {
         const Json& l = qc["levels"];
         EXPECT_EQ(l["frames_out_of_range"], 0) << "its luma is legal: " << dump_json(l);
         // Range and gamut are counted apart: luma can stay legal in every frame while the colour
         // it makes with its chroma does not.
         EXPECT_EQ(l["frames_out_of_gamut"], l["frames"]) << dump_json(l);
         EXPECT_EQ(new_events(qc), std::vector<std::string>{"out_of_gamut"});
       }},
      {"signal_bars_legal.mp4", "levels,pse,active_picture", clean},
      {"signal_full_as_limited.mp4", "levels",
       [](const Json& qc) { EXPECT_EQ(qc["levels"]["frames_out_of_range"], qc["levels"]["frames"]); }},
      {"signal_pillarbox.mp4", "active_picture",
       [](const Json& qc) {
         const Json& a = qc["active_picture"];
         EXPECT_EQ(a["bars"], "pillarbox") << dump_json(a);
         EXPECT_EQ(a["width"], 480);
         EXPECT_EQ(a["height"], 360);
         // 480 / 360 is 1.3333..., kept to three decimals.
         EXPECT_EQ(a["aspect"], 1.333);
       }},
      // Its colour bars slide a bar's width several times a second, which is
      // flashing by the definition: no twin for the flashes.
      {"signal_full_frame.mp4", "levels,active_picture", clean},
      {"signal_interlaced_as_prog.mp4", "interlace", verdict("interlaced_declared_progressive")},
      {"signal_bff_as_tff.mp4", "interlace", verdict("field_order_mismatch")},
      {"signal_telecined.mp4", "interlace",
       [](const Json& qc) { EXPECT_EQ(qc["interlace"]["consistent"], false) << dump_json(qc["interlace"]); }},
      {"signal_progressive.mp4", "all",
       [&](const Json& qc) {
         clean(qc);
         EXPECT_EQ(qc["interlace"]["verdict"], "ok");
       }},
  };
  // A clip that was not analyzed ends the whole test at the ASSERT, since its expectations would
  // read blocks that may not be there. The null note also shows that the decode itself reported
  // nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Json qc = pass(c.fixture, parse_qc_checks(c.checks));
    ASSERT_TRUE(qc["analyzed"].get<bool>()) << dump_json(qc);
    EXPECT_TRUE(qc["note"].is_null()) << qc["note"];
    c.expect(qc);
  }
}

// Pictures the analysers must take as they come: judged as their transfer
// and range mean them, never a failed pass.
TEST(SignalChecks, PicturesOfEveryShapeAndDepthAreJudgedAsTheirTransferMeansThem) {
  for (const char* name : {"signal_1x1.mkv", "signal_rgb48.mkv", "signal_rgb12.mkv", "signal_pq.mkv", "signal_hlg.mkv"}) {
    SCOPED_TRACE(name);
    const Json qc = pass(name, parse_qc_checks("all"));
    ASSERT_TRUE(qc["analyzed"].get<bool>()) << dump_json(qc);
    EXPECT_TRUE(qc["note"].is_null()) << qc["note"];
    // An odd size or depth must still yield all four blocks as objects, not leave one null or out.
    for (const char* key : {"levels", "pse", "interlace", "active_picture"}) EXPECT_TRUE(qc[key].is_object()) << key;
    EXPECT_EQ(qc["levels"]["frames_out_of_range"], 0) << dump_json(qc["levels"]);
  }
  EXPECT_EQ(pass("signal_pq.mkv", parse_qc_checks("levels,pse"))["pse"]["transfer"], "pq");
  const Json hlg = pass("signal_hlg.mkv", parse_qc_checks("levels,pse"));
  EXPECT_EQ(hlg["pse"]["transfer"], "hlg");
  EXPECT_EQ(hlg["levels"]["mode"], "hdr");
  // The mode can also be asked for: "hdr" in the list of checks gives it without naming a
  // transfer.
  EXPECT_EQ(pass("signal_bars_legal.mp4", parse_qc_checks("levels,hdr"))["levels"]["mode"], "hdr");
}

// Without any of them the record is the one every stored run has; with
// them, every key it had stays where it was.
TEST(SignalChecks, TheNewRecordsFollowTheKeysARecordAlwaysHad) {
  // Default options ask for none of the new analyses, which makes this the baseline for both order
  // and values.
  const Json plain = pass("signal_progressive.mp4", {});
  EXPECT_FALSE(plain.contains("options"));
  const Json all = pass("signal_progressive.mp4", parse_qc_checks("all"));
  // Keys are collected in iteration order, so the test relies on Json keeping the order of
  // insertion.
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  std::vector<std::string> old;
  for (const auto& [key, value] : plain.items()) old.push_back(key);
  // Guards the iterator arithmetic below, which would run past the end if the fuller record had
  // fewer keys.
  ASSERT_GE(keys.size(), old.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(old.size())), old);
  EXPECT_EQ(std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(old.size()), keys.end()),
            (std::vector<std::string>{"options", "levels", "pse", "interlace", "active_picture", "audio_checks",
                                      "audio_check_counts"}));
  for (const std::string& key : old)
    if (key != "events") {
      // Events are left out because the new analyses may add their own findings to that list.
      EXPECT_EQ(all[key], plain[key]) << key;
    }
  // One unknown word rejects the whole list, even next to a valid one.
  EXPECT_THROW(parse_qc_checks("levels,loudness"), ValueError);
}

// The analysers of a later segment start at its seam: a flash whose first
// half lies before it, and idet's first pictures, may be read differently
// there, by one flash or a couple of pictures, never in what they mean.
TEST(SignalChecks, AMasterCutInTwoReadsAsOnePass) {
  const QcOptions all = parse_qc_checks("all");
  const Json whole = pass("signal_seams.mp4", all, 1);
  const Json cut = pass("signal_seams.mp4", all, 2);
  // Without a real second segment the comparisons below would only set one pass against another
  // just like it.
  ASSERT_EQ(cut["segments"]["count"], 2);
  for (const char* key : {"levels", "active_picture"}) EXPECT_EQ(cut[key], whole[key]) << key;
  for (const char* key : {"max_flashes_per_s", "worst_second_t", "red_flash_count", "pattern_count"})
    EXPECT_EQ(cut["pse"][key], whole["pse"][key]) << key;
  // A flash across the seam can be missed or counted differently once, hence the tolerance of one.
  EXPECT_NEAR(cut["pse"]["flash_count"].get<double>(), whole["pse"]["flash_count"].get<double>(), 1);
  for (const char* key : {"detected", "verdict", "consistent"})
    EXPECT_EQ(cut["interlace"][key], whole["interlace"][key]) << key;
  // Pictures near the seam may change class, so the four classes are compared by their sum: none
  // may be lost or counted twice.
  const auto total = [](const Json& i) {
    return i["tff"].get<int>() + i["bff"].get<int>() + i["progressive"].get<int>() + i["undetermined"].get<int>();
  };
  EXPECT_EQ(total(cut["interlace"]), total(whole["interlace"]));
  // Keeps whole event objects, so times and durations must agree across the cut as well as types.
  const auto of_types = [](const Json& qc) {
    Json picked = Json::array();
    for (const Json& e : qc["events"])
      if (kNewTypes.contains(e["type"].get<std::string>())) picked.push_back(e);
    return picked;
  };
  EXPECT_EQ(of_types(cut), of_types(whole));
  // Two empty lists would also be equal, so the clip has to raise something.
  EXPECT_FALSE(of_types(whole).empty());
}

}  // namespace
}  // namespace corvane
