/*
 * Table-driven checks of the pure functions that turn a delivered file's name into a project and
 * its reports into a verdict and totals. The first two tests pass file names straight to the key
 * and display-name functions. The last two parse inline JSON report arrays and hand them to the
 * summarising functions. No database is opened and the tests share only a constant table, so they
 * can run in any order.
 */
#include "history/history.h"
#include "history/history_internal.h"
#include "specs_and_rules/engine.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct KeyCase {
  const char* file_name;
  const char* key;
  // Starts a new capital after any non-letter, which is why "30s" gives "30S" and "it's" gives
  // "It'S".
  const char* display_name;
};

// Version words and dates at the end of a name are dropped, but a name is never emptied:
// "final_v2.mov" loses "v2" and keeps "final". Digit runs count by length, so "20260821" goes
// while "12345" stays.
constexpr KeyCase kKeyCases[] = {
    {"PATTERNS_v3.mov", "patterns", "Patterns"},
    {"PATTERNS_final.mov", "patterns", "Patterns"},
    {"Ad_Cut_2026-08-21", "ad_cut", "Ad Cut"},
    {"Spot 30s MASTER v2 APPROVED.mxf", "spot_30s", "Spot 30S"},
    {"Show_EP101_r3_wip.mxf", "show_ep101", "Show Ep101"},
    {"Promo_12345.mov", "promo_12345", "Promo 12345"},
    {"Promo_20260821.mov", "promo", "Promo"},
    {"final_v2.mov", "final", "Final"},
    {"v2.mov", "v2", "V2"},
    {"archive.tar.gz", "archive_tar", "Archive Tar"},
    {"___.mov", "___", "   "},
    {"", "untitled", "Untitled"},
    // Every version-token form, and the near misses that stay in the key.
    {"a_V12_rev_REV2_ver_ver03_7_08_2026_210826_Deliverable_delivery_DELIVER", "a", "A"},
    {"a_fin_mstr_approve_draft_Wip_copy_export_render.mov", "a", "A"},
    {"clip_v_r_version_final2_v2a_123456789_12345.mov", "clip_v_r_version_final2_v2a_123456789_12345",
     "Clip V R Version Final2 V2A 123456789 12345"},
    {"clip-deliverables.mov", "clip_deliverables", "Clip Deliverables"},
    // Path, extension and separator rules.
    {"/Volumes/Media/Show.Reel-v1.mov", "show_reel", "Show Reel"},
    {".mov", "mov", "Mov"},
    {"...", "...", "..."},
    {"it's_done", "it's_done", "It'S Done"},
    // Unicode: full-width and other-script digits are digits, a non-breaking
    // space separates, case mapping is Unicode's.
    {"Promo_\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x96.mov", "promo", "Promo"},
    {"Promo v\xEF\xBC\x92.mov", "promo", "Promo"},
    {"Promo_\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6.mov", "promo", "Promo"},
    {"Spot\xC2\xA0"
     "final.mov",
     "spot", "Spot"},
    {"Spot\xE3\x80\x80WIP.mov", "spot", "Spot"},
    {"\xC3\xA9lan_v2.mov", "\xC3\xA9lan", "\xC3\x89lan"},
    {"\xC3\x89LAN_FINAL.mov", "\xC3\xA9lan", "\xC3\x89lan"},
    {"\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\x99\xCE\x91_v1.mov",
     "\xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCE\xB9\xCE\xB1",
     "\xCE\x9F\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCE\xB9\xCE\xB1"},
};

TEST(ProjectKey, KeysAndDisplayNames) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.file_name);
    EXPECT_EQ(normalize_project_key(c.file_name), c.key);
    EXPECT_EQ(pretty_project_name(c.file_name), c.display_name);
  }
}

TEST(ProjectKey, TitleCasingUsesFullMappings) {
  // The ligature "ǆ" title-cases to "ǅ", not to the upper-case "Ǆ"; "ß"
  // starting a word becomes "Ss".
  EXPECT_EQ(pretty_project_name("\xC7\x86ungla.mov"), "\xC7\x85ungla");
  // The literal is split because a hex escape swallows every hex digit after it, and the "e" would
  // join \x9F. Only the word-initial "ß" expands; the one inside "straße" stays.
  EXPECT_EQ(pretty_project_name("\xC3\x9F_stra\xC3\x9F"
                                "e.mov"),
            "Ss Stra\xC3\x9F"
            "e");
}

TEST(OverallVerdict, WorstReportWinsAndInfoNeverCounts) {
  const struct {
    const char* reports;
    const char* verdict;
  } cases[] = {
      {"[]", "PASS"},
      {R"([{"overall": "PASS"}, {"overall": "WARN"}])", "WARN"},
      {R"([{"overall": "WARN"}, {"overall": "FAIL"}, {"overall": "PASS"}])", "FAIL"},
      {R"([{"overall": "INFO"}, {}, {"overall": null}, {"overall": "fail"}])", "PASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reports);
    // The match is exact: in the last row the lower-case "fail", the null and the missing
    // "overall" all leave the verdict at PASS.
    EXPECT_EQ(overall_verdict(parse_json(c.reports)), c.verdict);
  }
}

TEST(Totals, SumsPassFailWarnAndIgnoresInfo) {
  const Totals t = verdict_totals(parse_json(R"([
      {"counts": {"PASS": 3, "FAIL": 1, "WARN": 2, "INFO": 9}},
      {"counts": {"PASS": 1}},
      {}])"));
  // 3 + 1 + 0: a report without "counts", or a count without its key, adds zero.
  EXPECT_EQ(t.n_pass, 4);
  EXPECT_EQ(t.n_fail, 1);
  EXPECT_EQ(t.n_warn, 2);
}

}  // namespace
}  // namespace corvane
