/*
 * Checks how qc_options_for reads a list of target specs and decides which analyses a QC pass runs
 * and how it judges them. One table drives the test: its specs, taken from the library, composed,
 * parsed or built by the on helper, go through the function, and shown flattens the answer to one
 * line of text. An analysis is asked for by a checked field under its own prefix, such as
 * qc.levels., while the built specs give HDR and display white in qc_options.
 */
#include "specs_and_rules/qc_asks.h"

#include "sources/presets.h"
#include "sources/spec_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// The analyses that are on, then how they judge.
std::string shown(const QcOptions& o) {
  std::string out;
  // Only the first element has to name std::pair; the braces after it take that type.
  for (const auto& [on, name] : {std::pair{o.levels, "levels"}, {o.pse, "pse"}, {o.interlace, "interlace"},
                                 {o.active_picture, "active_picture"}, {o.audio_checks, "audio_checks"}})
    if (on) out += std::string(name) + " ";
  return out + (o.hdr ? "hdr " : "sdr ") + std::to_string(static_cast<int>(o.display_white_nits));
}

Json on(std::initializer_list<const char*> fields, Json qc_options = nullptr) {
  Json spec = Json::object();
  spec["checks"] = Json::array();
  for (const char* f : fields) spec["checks"].push_back(Json{{"field", f}, {"rule", "exact"}, {"value", 0}});
  // A null argument, the default, leaves the key out, while an empty object would be stored.
  if (!qc_options.is_null()) spec["qc_options"] = std::move(qc_options);
  return spec;
}

TEST(QcAsks, TheTargetsCheckedFieldsAndOptionsSayWhatThePassRuns) {
  const struct {
    const char* what;
    std::vector<Json> specs;
    const char* expected;
  } cases[] = {
      {"no targets", {}, "sdr 200"},
      // The detectors' own fields, and names that only look alike.
      {"the QC block asks for no analysis",
       {get_spec("prores-422-hq-2026"), on({"qc.audio_clipping_suspected", "qc.levels", "qc.pselike.x", "levels.x"})},
       "sdr 200"},
      {"the UK broadcast target", {get_spec("uk-dpp-broadcast-2026")}, "levels pse interlace audio_checks sdr 200"},
      {"one field of each analysis, over several targets",
       {on({"video.width", "qc.active_picture.bars"}), on({"qc.audio_checks.x"}), on({"qc.levels.frames_out_of_gamut"})},
       "levels active_picture audio_checks sdr 200"},
      {"a composed HDR target judges levels as HDR without asking for them",
       {compose_spec(Json{{"resolution", "uhd-4k"}, {"platform", "youtube"}, {"hdr", "pq"}})}, "hdr 200"},
      {"hdr when any target says so; the first display white given",
       {on({}, Json{{"hdr", false}}), on({}, Json{{"display_white_nits", 100}}),
        on({"qc.pse.max_flashes_per_s"}, Json{{"hdr", true}, {"display_white_nits", 300}})},
       "pse hdr 100"},
      {"a display white of the wrong kind or out of bounds is passed over",
       {on({}, Json{{"hdr", "yes"}, {"display_white_nits", -5}}), on({}, Json{{"display_white_nits", "250"}}),
        on({}, Json{{"display_white_nits", 250.0}})},
       "sdr 250"},
      {"specs of another shape ask for nothing",
       {Json::parse(R"({"checks": {"field": "qc.levels.x"}})"), Json::parse(R"({"checks": ["qc.pse.x", {"field": 7}]})"),
        Json::parse(R"({"qc_options": [true]})"), Json("not a spec")},
       "sdr 200"},
  };
  // Across targets the analyses add up, a later hdr true beats an earlier false, and the first
  // usable display white wins: 100 before 300 gives 100, while -5 and the text "250" are skipped
  // and 250.0 counts.
  for (const auto& c : cases) EXPECT_EQ(shown(qc_options_for(c.specs)), c.expected) << c.what;
}

}  // namespace
}  // namespace corvane
