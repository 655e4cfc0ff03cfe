/*
 * Checks the HTML delivery certificate that render_certificate builds from a validation run held
 * as JSON, along with the small formatters behind it for sizes, durations, timestamps, escaping
 * and track labels. Tests start from example_run() or build on it through qc_run() and
 * analysed_run(), change a few keys, render, and search the page for exact fragments of markup or,
 * through visible_text(), for the words a reader sees. Two tests also take reports from the rule
 * engine, and one passes runs through a database first. The generation time is fixed and the time
 * zone is pinned where local times are checked, because both end up in the page. Several tests
 * strip keys from a run to show that records with fewer keys still render.
 */
#include "history/certificate.h"
#include "history/certificate_loudness.h"
#include "history/history.h"

#include "history_fixtures.h"
#include "specs_and_rules/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

namespace corvane {
namespace {

using testing::check;
using testing::report;

// Pins the local time zone for one test.
class TimeZone {
 public:
  // The old value is copied into a string before setenv, because the pointer getenv returns may
  // stop being valid once the environment changes. tzset makes the C library take up the new zone.
  // The environment belongs to the whole process, so code running in parallel would see the change
  // too.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    // A zone that was unset has to be removed again rather than set to an empty string, which the
    // C library treats differently. The second tzset is needed so that later tests don't go on
    // using the pinned zone.
    old_ ? setenv("TZ", old_->c_str(), 1) : unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is a different state from TZ being set to an empty
  // string.
  std::optional<std::string> old_;
};

// Returns a fresh run by value, so a test can change its copy without touching the others. The
// values are tied to expectations further down: id, file_name, verdict and ts feed the reference,
// file_size gives 1024.00 MB, and the one PASS and one INFO row give the counts line "1 pass".
// That line does not follow n_pass, which is 2 here.
Json example_run() {
  Json run = {{"id", 12},
              {"ts", "2026-08-21T09:15:02.481516+00:00"},
              {"project_key", "patterns"},
              {"file_name", "PATTERNS_v3.mov"},
              {"file_path", "/Volumes/Media/PATTERNS_v3.mov"},
              {"file_size", 1073741823},
              {"file_sig", "1073741823-1787303702"},
              {"verdict", "PASS"},
              {"n_pass", 2},
              {"n_fail", 0},
              {"n_warn", 0},
              {"specs", Json::array({"YouTube 1080p"})},
              {"properties", testing::properties("/Volumes/Media/PATTERNS_v3.mov")},
              {"reports", Json::array({report("YouTube 1080p", "youtube_1080p",
                                              {check("Width", "video.width", "PASS", "must be 1920 px", "1920 px"),
                                               check("Codec", "video.codec", "INFO", "must be h264", "h264")})})}};
  // The source is an object with separate parts, which the page joins into one line: organization,
  // version, then "verified" and the date. The url is not part of that line.
  run["reports"][0]["source"] = {{"organization", "YouTube Help"}, {"url", "n/a"}, {"version", "current"},
                                 {"last_verified", "2026-08-17"}};
  return run;
}

// In UTC this is 11 December 2026, 14:40. It falls in winter while the run's own timestamp falls
// in summer, so a test in a zone with daylight saving meets both offsets.
const auto kGenerated = std::chrono::system_clock::from_time_t(1797000000);

// Renders with everything but the run held constant, so two calls with equal runs can be compared
// byte for byte. The default is the local font form; tests that look for the web font import have
// to ask for it.
std::string render(const Json& run, std::string_view version = "1.1.0",
                   CertificateFonts fonts = CertificateFonts::Local) {
  // The logo is a recognisable stub that must turn up unchanged in the page. It has no xmlns
  // attribute, which lets the loudness tests count real graphs by searching for an svg tag that
  // has one.
  return render_certificate(run, version, "<svg id=\"logo\"></svg>", kGenerated, fonts);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character after a match, so overlapping matches are counted as
  // well. The needles used here cannot overlap themselves, so for them this is the plain number of
  // occurrences.
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// The reference depends on id, file_name, verdict and ts, joined by hyphens, and shows ten of the
// digest's forty hex digits in upper case. A test that changes one of those four values gets
// another reference, while a change to counts or reports leaves it alone.
TEST(Certificate, ReferenceOfTheWorkedExample) {
  // SHA-1 of "12-PATTERNS_v3.mov-PASS-2026-08-21T09:15:02.481516+00:00".
  EXPECT_EQ(run_reference(example_run()), "6FB6DC4563");
  // The reference appears twice, in the grid at the top and in the footer, and the two must agree.
  const std::string html = render(example_run());
  EXPECT_TRUE(contains(html, "<div class=\"m-k\">Reference</div><div class=\"m-v\">6FB6DC4563</div>"));
  EXPECT_TRUE(contains(html, "Reference <b>6FB6DC4563</b>."));
}

TEST(Certificate, DocumentOfAPassingRun) {
  // Berlin is two hours ahead of UTC in August and one hour ahead in December. The run's 09:15
  // therefore reads 11:15, and the generation time of 14:40 reads 15:40.
  TimeZone berlin("Europe/Berlin");
  // The web form is needed here because the list below includes the font import, which the default
  // form leaves out.
  const std::string html = render(example_run(), "1.1.0", CertificateFonts::Web);
  // Fragments are searched for one by one, so their order relative to each other is not tested.
  // Within a fragment the match is exact, newlines included, so the longer ones do fix which cells
  // follow each other. The size shows that the unit is chosen before rounding: 1073741823 bytes is
  // one byte short of 1 GB, so it stays in MB and rounds to 1024.00.
  for (const char* part : {
           "<!DOCTYPE html>\n<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Delivery Certificate \xE2\x80\x94 PATTERNS_v3.mov</title>",
           "@import url('https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@400;500;600;700&display=swap');",
           "background:#e7f6ec}",
           ".banner .vd{font-size:30px;font-weight:800;letter-spacing:.02em;color:#137a3f}",
           "<body>\n<main class=\"sheet\">\n"
           "<div class=\"top\"><span class=\"logo\"><svg id=\"logo\"></svg></span><span class=\"brand\">Corvane</span>"
           "<h1 class=\"kind\">Delivery Certificate</h1></div>",
           "<div class=\"banner\"><div><div class=\"fn\">PATTERNS_v3.mov</div><div class=\"vl\">Meets the delivery "
           "specification.</div></div><div class=\"vd\">PASS</div></div>",
           "<div class=\"m\"><div class=\"m-k\">File</div><div class=\"m-v\">PATTERNS_v3.mov</div></div>\n"
           "<div class=\"m\"><div class=\"m-k\">Size</div><div class=\"m-v\">1024.00 MB</div></div>\n"
           "<div class=\"m\"><div class=\"m-k\">Validated on</div><div class=\"m-v\">21 August 2026 \xC2\xB7 11:15</div></div>",
           "<div class=\"s\"><div class=\"s-k\">Resolution</div><div class=\"s-v\">1920&times;1080 &middot; 1.778</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Video codec</div><div class=\"s-v\">h264</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Frame rate</div><div class=\"s-v\">25 fps</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Container</div><div class=\"s-v\">mov,mp4,m4a,3gp,3g2,mj2</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Duration</div><div class=\"s-v\">00:00:30</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Audio</div><div class=\"s-v\">aac &middot; 2 ch &middot; 48000 Hz</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Integrated loudness</div><div class=\"s-v\">-23.0 LUFS</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">True peak</div><div class=\"s-v\">-1.52 dBTP</div></div>",
           "<section class=\"spec\">\n<div class=\"spec-head\"><div><h2>YouTube 1080p</h2><div class=\"spec-src\">Source: "
           "YouTube Help &middot; current &middot; verified 2026-08-17</div></div><span class=\"verdict\" "
           "style=\"color:#137a3f;background:#e7f6ec\">PASS</span></div>\n"
           "<div class=\"spec-counts\">1 pass &middot; 0 fail &middot; 0 warn</div>",
           "<thead><tr><th>Check</th><th>Required</th><th>Measured</th><th>Status</th></tr></thead>",
           "<tr><td class=\"c-label\">Codec</td><td class=\"c-req\">must be h264</td><td class=\"c-act\">h264</td>"
           "<td class=\"c-st\"><span class=\"st\" style=\"color:#1f5fbf;background:#eef1ee\">INFO</span></td></tr>",
           "<div class=\"foot\">Generated locally by Corvane v1.1.0 on 11 December 2026 \xC2\xB7 15:40.\n"
           "This is a self-reported validation summary produced from the file's own metadata and signal;\n"
           "it is not a third-party-audited certificate. Reference <b>6FB6DC4563</b>.</div>\n</main>\n</body>",
           "@media print{",
       }) {
    EXPECT_TRUE(contains(html, part)) << "missing: " << part;
  }
}

TEST(Certificate, TheFormShownInTheProgramLoadsNothingAndTheSavedOneImportsTheWebFont) {
  // The run has no loudness series and so draws no graph. That matters below, because a graph's
  // xmlns attribute contains "://" and would upset the searches for addresses.
  const Json run = example_run();
  const std::string shown = render(run);
  const std::string saved = render(run, "1.1.0", CertificateFonts::Web);
  // Ends with the newline that follows it in the styles, so that cutting it out leaves no blank
  // line behind and the two forms can be compared exactly.
  const std::string import =
      "@import url('https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@400;500;600;700&display=swap');\n";

  // Nothing in the shown form names a place to load from: no import, no
  // url(), no address at all.
  for (const char* part : {"@import", "url(", "://", "fonts.googleapis.com"})
    EXPECT_FALSE(contains(shown, part)) << part;
  EXPECT_TRUE(contains(shown, "<style>\n*{box-sizing:border-box}\n"));
  EXPECT_TRUE(contains(shown, "font-family:\"IBM Plex Sans\",system-ui,-apple-system,sans-serif;"));

  // The saved form is the same document with the import first in its styles.
  EXPECT_TRUE(contains(saved, "<style>\n" + import + "*{box-sizing:border-box}\n"));
  // The one address in the saved form is that of the font import.
  EXPECT_EQ(count(saved, "://"), 1u);
  std::string without_import = saved;
  // If the import were missing, find would return npos and erase would throw out_of_range, so the
  // test cannot pass by cutting nothing.
  without_import.erase(without_import.find(import), import.size());
  EXPECT_EQ(without_import, shown);
}

// An INFO verdict and a null verdict share the neutral grey pair and an empty summary line, so the
// renderer has to cope with a verdict outside PASS, WARN and FAIL.
TEST(Certificate, VerdictColoursAndLines) {
  const struct {
    // Held as JSON rather than text so that one case can be null.
    Json verdict;
    // Background colour, text colour, then the sentence under the file name.
    const char *bg, *fg, *line;
  } cases[] = {
      {"PASS", "#e7f6ec", "#137a3f", "Meets the delivery specification."},
      {"WARN", "#f9efd6", "#8a5a00", "Meets hard requirements; advisory items to review."},
      {"FAIL", "#fbe6e4", "#b42318", "Does not meet the delivery specification."},
      {"INFO", "#eee", "#333", ""},
      {nullptr, "#eee", "#333", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.verdict));
    Json run = example_run();
    // The verdict is set in two places because the page reads both: the run's verdict colours the
    // banner, and the report's overall colours the chip beside the specification's name.
    run["verdict"] = c.verdict;
    run["reports"][0]["overall"] = c.verdict;
    const std::string html = render(run);
    // The banner's colours are written into the stylesheet, while the chip carries its own in a
    // style attribute. Each pair is therefore looked for in its own form.
    EXPECT_TRUE(contains(html, std::string("padding:26px 40px;background:") + c.bg + "}"));
    EXPECT_TRUE(contains(html, std::string("letter-spacing:.02em;color:") + c.fg + "}"));
    EXPECT_TRUE(contains(html, std::string("<div class=\"vl\">") + c.line + "</div>"));
    EXPECT_TRUE(contains(html, std::string("class=\"verdict\" style=\"color:") + c.fg + ";background:" + c.bg + "\""));
  }
}

// Puts markup into values from different levels of the run, plus the version argument. Each must
// come out as text, in element content as well as in the title.
TEST(Certificate, EscapesEverythingFromTheRun) {
  Json run = example_run();
  // Holds the five characters that get replaced: both angle brackets, the double and the single
  // quote, and the ampersand.
  run["file_name"] = "<img src=x onerror=\"alert('1')\">&.mov";
  run["reports"][0]["spec_name"] = "<b>Spec</b>";
  run["reports"][0]["source"]["organization"] = "O'Brien & <Sons>";
  run["reports"][0]["results"][0]["label"] = "</td><script>x()</script>";
  run["reports"][0]["results"][0]["required"] = "must be \"1920\"";
  // A status that matches no known one still gets a chip, in the neutral background, with its text
  // escaped.
  run["reports"][0]["results"][0]["status"] = "<i>PASS</i>";
  run["properties"]["video"]["codec"] = "h264<br>";
  const std::string html = render(run, "1.1.0<script>");

  // The ampersand of the name becomes one &amp; while the entities made from the other characters
  // keep theirs. Escaping twice would turn &lt; into &amp;lt; and miss this string.
  const std::string escaped_name = "&lt;img src=x onerror=&quot;alert(&#x27;1&#x27;)&quot;&gt;&amp;.mov";
  EXPECT_TRUE(contains(html, "<title>Delivery Certificate \xE2\x80\x94 " + escaped_name + "</title>"));
  EXPECT_TRUE(contains(html, "<div class=\"fn\">" + escaped_name + "</div>"));
  EXPECT_TRUE(contains(html, "<div class=\"m-v\">" + escaped_name + "</div>"));
  for (const char* part : {"<h2>&lt;b&gt;Spec&lt;/b&gt;</h2>", "Source: O&#x27;Brien &amp; &lt;Sons&gt;",
                           "<td class=\"c-label\">&lt;/td&gt;&lt;script&gt;x()&lt;/script&gt;</td>",
                           "must be &quot;1920&quot;", "background:#eef1ee\">&lt;i&gt;PASS&lt;/i&gt;</span>",
                           "h264&lt;br&gt;", "Corvane v1.1.0&lt;script&gt; on"})
    EXPECT_TRUE(contains(html, part)) << "missing: " << part;
  // These look for raw tags anywhere in the page, so they also cover places that the list of
  // fragments above does not name.
  EXPECT_FALSE(contains(html, "<script>"));
  EXPECT_FALSE(contains(html, "<img"));
  EXPECT_EQ(count(html, "<b>"), 1u);  // the footer's reference only
}

TEST(Certificate, MetaGridAndSummaryLeaveOutWhatIsAbsent) {
  // A size of zero is treated like an unknown one: the cell is dropped rather than shown as "0 B",
  // although fmt_size itself does give "0 B" for zero.
  for (const Json& size : {Json(0), Json(nullptr)}) {
    Json run = example_run();
    run["file_size"] = size;
    const std::string html = render(run);
    EXPECT_FALSE(contains(html, ">Size<"));
    // The remaining three cells are File, Validated on and Reference.
    EXPECT_EQ(count(html, "<div class=\"m\">"), 3u);
  }

  Json run = example_run();
  run["properties"] = Json::object();
  // The closing quote in the needle ties it to a class attribute, so a style rule that merely
  // names the class would not match. An empty properties object and a missing one both have to
  // drop the whole block.
  EXPECT_FALSE(contains(render(run), "filesum\""));
  run.erase("properties");
  EXPECT_FALSE(contains(render(run), "class=\"filesum\""));

  // Audio-only file validated without loudness; a loudness of 0.0 is shown.
  run["properties"] = {{"container", "wav"}, {"duration_s", 3725.7}, {"video", nullptr},
                       {"audio", {{"codec", "pcm_s24le"}, {"channels", 0}, {"sample_rate", 48000}}},
                       {"loudness", {{"integrated_lufs", 0.0}, {"true_peak_dbtp", nullptr}}}};
  const std::string html = render(run);
  // Matches the block from its opening tag to its closing one, so nothing else can be inside. The
  // null video removes resolution, codec and frame rate, zero channels remove the "ch" part, and
  // the null true peak removes its cell. The duration drops the fraction: 3725.7 s is 1 h, 2 min
  // and 5 s. The loudness of 0.0 has to survive, so presence must not be tested by truth value.
  EXPECT_TRUE(contains(html, "<div class=\"filesum\">\n"
                             "<div class=\"s\"><div class=\"s-k\">Container</div><div class=\"s-v\">wav</div></div>\n"
                             "<div class=\"s\"><div class=\"s-k\">Duration</div><div class=\"s-v\">01:02:05</div></div>\n"
                             "<div class=\"s\"><div class=\"s-k\">Audio</div><div class=\"s-v\">pcm_s24le &middot; 48000 Hz</div></div>\n"
                             "<div class=\"s\"><div class=\"s-k\">Integrated loudness</div><div class=\"s-v\">0.0 LUFS</div></div>\n"
                             "</div>"));
}

TEST(Certificate, ContainerNameAndStartTimecodeWhenTheRunHasThem) {
  Json run = example_run();
  run["properties"]["container_format"] = "QuickTime";
  // The drop_frame flag adds "(drop-frame)" after the timecode, and the source follows behind a
  // dot.
  run["properties"]["timecode"] = {{"start", "01:00:00;00"}, {"drop_frame", true}, {"source", "tmcd track"}};
  const std::string html = render(run);
  EXPECT_TRUE(contains(html, "<div class=\"s-k\">Container format</div><div class=\"s-v\">QuickTime</div>"));
  EXPECT_TRUE(contains(html,
                       "<div class=\"s-k\">Start timecode</div><div class=\"s-v\">01:00:00;00 (drop-frame) "
                       "&middot; tmcd track</div>"));
  // A null timecode counts as absent, the same as a missing key.
  run["properties"]["timecode"] = nullptr;
  EXPECT_FALSE(contains(render(run), "Start timecode"));
  // A run stored before these keys renders as it always did.
  EXPECT_FALSE(contains(render(example_run()), "Container format"));
}

// Known field names are shown under a readable label, such as "Field order" for video.field_order.
// A key without a label is shown as it is, escaped like the note itself.
TEST(Certificate, HowTheFileWasReadInTheRecordsOrderAndAsText) {
  Json run = example_run();
  run["properties"]["reading_notes"] = Json::object();
  // This key goes in before loudness.programme although it sorts after it. The order checks below
  // would therefore fail if the notes came out sorted by name.
  run["properties"]["reading_notes"]["video.field_order"] = "the decoded frames are bottom field first; the container says bt";
  run["properties"]["reading_notes"]["loudness.programme"] = "tracks 1-6 taken as 5.1";
  run["properties"]["reading_notes"]["video.<odd>"] = "<script>x</script>";
  run["properties"]["reading_notes"]["video.fps"] = nullptr;  // not text: left out
  const std::string html = render(run);
  const size_t field = html.find("<span class=\"rn-k\">Field order</span> the decoded frames are bottom field first");
  const size_t programme = html.find("<span class=\"rn-k\">Loudness programme</span> tracks 1-6 taken as 5.1");
  const size_t odd = html.find("<span class=\"rn-k\">video.&lt;odd&gt;</span> &lt;script&gt;x&lt;/script&gt;");
  // Stops the test here if a note is missing. npos is the largest size_t, so a missing last note
  // would otherwise pass the order checks.
  ASSERT_NE(field, std::string::npos) << html;
  ASSERT_NE(programme, std::string::npos);
  ASSERT_NE(odd, std::string::npos);
  EXPECT_LT(field, programme);
  EXPECT_LT(programme, odd);
  // The summary cell for the frame rate ends in a div, so the closing span makes this match just a
  // reading note.
  EXPECT_FALSE(contains(html, "Frame rate</span>"));
  EXPECT_FALSE(contains(html, "<script>x"));
  // Runs stored before the notes, and runs with none, have no such section.
  EXPECT_FALSE(contains(render(example_run()), "How the file was read"));
  // An empty object must not leave a heading with nothing under it.
  run["properties"]["reading_notes"] = Json::object();
  EXPECT_FALSE(contains(render(run), "How the file was read"));
}

TEST(Certificate, ReportsWithoutSourceLabelsOrCounts) {
  Json run = example_run();
  // Three reports, each lacking something else. The first has no source, counts or label; the
  // second has its source as plain text instead of an object; the third has no name, an empty
  // version and a null date.
  run["reports"] = parse_json(R"([
    {"spec_name": "Composed", "overall": "WARN", "results": [{"field": "video.fps", "status": "WARN"}]},
    {"spec_name": "Plain source", "source": "EBU R128", "overall": "PASS", "counts": {"PASS": 2}},
    {"source": {"organization": "EBU", "version": "", "last_verified": null}, "overall": "FAIL"}
  ])");
  const std::string html = render(run);
  // Just the third report gets a source line: a missing source and a plain string both give none.
  EXPECT_EQ(count(html, "spec-src\""), 1u);
  // Empty and null parts are dropped together with their separators, leaving the organization
  // alone.
  EXPECT_TRUE(contains(html, "<div class=\"spec-src\">Source: EBU</div>"));
  // A report without a name falls back to the heading "Spec". In the same way the row below shows
  // its field path where the label is missing, with empty cells for the required and measured
  // values.
  EXPECT_TRUE(contains(html, "<h2>Spec</h2>"));
  EXPECT_TRUE(contains(html, "<td class=\"c-label\">video.fps</td><td class=\"c-req\"></td><td class=\"c-act\"></td>"));
  // Missing counts print as zeros. Where just PASS is given, as in the second report, fail and
  // warn are filled in with 0.
  EXPECT_TRUE(contains(html, "0 pass &middot; 0 fail &middot; 0 warn"));
  EXPECT_TRUE(contains(html, "2 pass &middot; 0 fail &middot; 0 warn"));
}

// A run validated with QC over a file whose decode stopped early, with a
// black hole, a freeze and a silence, as the validation records it.
Json qc_run() {
  // Starts from the passing example and layers the QC record, a QC report and one extra row on it.
  // The properties.qc object feeds the QC block of the page, while the added report is shown among
  // the specifications.
  Json run = example_run();
  run["verdict"] = "FAIL";
  // The record gives longest and total seconds for black but just a count for freeze and silence,
  // so figures for those two have to come from the events. The silence event has neither end nor
  // duration. The audio peak of -0.05 lies above the -0.1 dBFS at which clipping is suspected.
  run["properties"]["qc"] = parse_json(R"({"analyzed": true, "black_segment_count": 1, "longest_black_s": 3.0,
    "total_black_s": 3.0, "freeze_segment_count": 1, "silence_segment_count": 1, "has_audio": true,
    "audio_peak_dbfs": -0.05, "audio_clipping_suspected": true,
    "note": "Decoding stopped at 14.96 s of 30.03 s; the rest of the file was not checked.",
    "events": [{"type": "black", "start": 2.0, "end": 5.0, "duration": 3.0, "preview_t": 1.92},
               {"type": "freeze", "start": 8.0, "preview_t": 8.2, "end": 12.0, "duration": 4.0},
               {"type": "silence", "start": 9.5, "preview_t": 9.5}],
    "decode_errors": 1, "decoded_s": 14.96, "declared_s": 30.03})");
  // Inserted in front, which moves the YouTube report from index 0 to index 1. The lines below
  // rely on that index, so they have to come after this step.
  run["reports"].insert(
      run["reports"].begin(),
      report("Signal QC", nullptr,
             {check("File decodes completely", "qc.decode_errors", "FAIL", "decodes to the end without errors",
                    "Decoding stopped at 14.96 s of 30.03 s; the rest of the file was not checked.",
                    "Re-export the file, or re-transfer it.")}));
  run["reports"][1]["results"].push_back(check("Colour primaries", "video.color_primaries", "WARN", "value expected",
                                               "not set", "Tag the file Rec.709 primaries on export."));
  // The row's required text says merely that a value is expected. This second text says which one,
  // and the page prints it underneath.
  run["reports"][1]["results"].back()["expected"] = "must be bt709";
  return run;
}

TEST(Certificate, SignalQcBlockShowsWhatThePassFound) {
  // Longest and total for the freeze come from its single event, 12.0 - 8.0 = 4.0 s. The event
  // table gives the start, not preview_t: black is listed at 2.0 s although its preview is at
  // 1.92. At 25 fps the silence at 9.5 s is frame 237.5, cut to 237, which is 9 s and 12 frames.
  const std::string html = render(qc_run());
  for (const char* part : {
           "<div class=\"qc\"><h2>Signal QC</h2>\n"
           "<p class=\"qc-note\">Decoding stopped at 14.96 s of 30.03 s; the rest of the file was not checked.</p>\n",
           "<div class=\"s\"><div class=\"s-k\">Black</div><div class=\"s-v\">1 segment &middot; longest 3.0 s "
           "&middot; total 3.0 s</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Freeze</div><div class=\"s-v\">1 segment &middot; longest 4.0 s "
           "&middot; total 4.0 s</div></div>\n"
           // The silence's end was not logged: nothing to measure.
           "<div class=\"s\"><div class=\"s-k\">Silence</div><div class=\"s-v\">1 segment</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Audio peak</div><div class=\"s-v\">-0.05 dBFS</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Clipping</div><div class=\"s-v\">suspected (peak at or above -0.1 "
           "dBFS)</div></div>\n"
           "<div class=\"s\"><div class=\"s-k\">Decode errors</div><div class=\"s-v\">1</div></div>\n",
           "<tr><td>00:00:02:00</td><td>black</td><td>3.0 s</td></tr>\n"
           "<tr><td>00:00:08:00</td><td>freeze</td><td>4.0 s</td></tr>\n"
           "<tr><td>00:00:09:12</td><td>silence</td><td></td></tr>\n",
           // The integrity finding is the first spec block, with its fix under it.
           "<h2>Signal QC</h2>",
           "<tr><td class=\"c-label\">File decodes completely</td><td class=\"c-req\">decodes to the end without "
           "errors</td><td class=\"c-act\">Decoding stopped at 14.96 s of 30.03 s; the rest of the file was not "
           "checked.</td>",
           "</tr>\n<tr class=\"fix-row\"><td></td><td colspan=\"3\" class=\"c-fix\">Fix: Re-export the file, or "
           "re-transfer it.</td></tr>\n",
           // A missing value says what it should have been.
           "<td class=\"c-req\">value expected<div class=\"c-exp\">must be bt709</div></td>",
           "class=\"c-fix\">Fix: Tag the file Rec.709 primaries on export.</td>",
       })
    EXPECT_TRUE(contains(html, part)) << "missing: " << part;
  EXPECT_LT(html.find("<h2>Signal QC</h2>"), html.find("<h2>YouTube 1080p</h2>"));
  EXPECT_FALSE(contains(html, "Signal QC not run"));
  // One belongs to the failed decode check and one to the colour primaries warning.
  EXPECT_EQ(count(html, "class=\"fix-row\""), 2u);  // only under FAIL and WARN rows

  // More events than the block lists.
  Json many = qc_run();
  // Adds ten events to the three already there. With "and 5 more" for 13 events, the table lists
  // the first eight.
  for (int i = 0; i < 10; ++i)
    many["properties"]["qc"]["events"].push_back({{"type", "silence"}, {"start", 20.0 + i}, {"preview_t", 20.0 + i}});
  EXPECT_TRUE(contains(render(many), "<p class=\"qc-more\">and 5 more.</p>"));
}

// The event table names each finding in the file's own timecode, counted
// at display time from the stored seconds, so runs stored before the rows
// carried it read the same.
TEST(Certificate, QcEventsAreAtTheFilesOwnTimecode) {
  // One run serves all cases, so every case sets both the frame rate and the timecode, null
  // included, and nothing carries over from the case before.
  Json run = qc_run();
  const struct {
    // A null timecode makes the count start at 00:00:00:00.
    Json fps, timecode;
    const char* rows;
  } cases[] = {
      {25.0, {{"start", "01:00:00:00"}, {"drop_frame", false}, {"source", "tmcd track"}},
       "<tr><td>01:00:02:00</td><td>black</td><td>3.0 s</td></tr>\n"
       "<tr><td>01:00:08:00</td><td>freeze</td><td>4.0 s</td></tr>\n"
       "<tr><td>01:00:09:12</td><td>silence</td><td></td></tr>\n"},
      {29.97, {{"start", "00:00:59;00"}, {"drop_frame", true}, {"source", "GOP header"}},
       // 00:01:00;00 and ;01 are dropped labels.
       "<tr><td>00:01:01;01</td><td>black</td><td>3.0 s</td></tr>\n"
       "<tr><td>00:01:07;01</td><td>freeze</td><td>4.0 s</td></tr>\n"
       "<tr><td>00:01:08;16</td><td>silence</td><td></td></tr>\n"},
      {25.0, nullptr,
       "<tr><td>00:00:02:00</td><td>black</td><td>3.0 s</td></tr>\n"
       "<tr><td>00:00:08:00</td><td>freeze</td><td>4.0 s</td></tr>\n"
       "<tr><td>00:00:09:12</td><td>silence</td><td></td></tr>\n"},
  };
  for (const auto& c : cases) {
    // Worked through for the drop-frame case: the start 00:00:59;00 is frame 1770, and 2.0 s at
    // 29.97 fps adds 59.94, cut to 59, giving frame 1829. Minute one begins at frame 1800 with
    // label ;02, so frame 1829 is 29 further on and reads 00:01:01;01. Rounding up instead of
    // cutting would give ;02.
    run["properties"]["video"]["fps"] = c.fps;
    run["properties"]["timecode"] = c.timecode;
    const std::string html = render(run);
    EXPECT_TRUE(contains(html, c.rows)) << dump_json(c.timecode) << "\n" << html;
  }
}

TEST(Certificate, WithoutQcOneLineSaysSoAndOldRunsStillRender) {
  const std::string plain = render(example_run());
  EXPECT_TRUE(contains(plain,
                       "<div class=\"qc qc-none\">Signal QC not run: only the file's declared properties "
                       "and loudness were checked.</div>"));
  EXPECT_FALSE(contains(plain, "class=\"fix-row\""));
  EXPECT_FALSE(contains(plain, "class=\"c-exp\""));

  // Stored before the pass counted decoding damage, or before it finished.
  Json old = qc_run();
  // With the count of decode errors absent, its cell must go too. Printing 0 would claim a check
  // that the record does not hold.
  old["properties"]["qc"].erase("decode_errors");
  old["properties"]["qc"].erase("decoded_s");
  old["properties"]["qc"].erase("declared_s");
  // A null note must leave no empty paragraph behind.
  old["properties"]["qc"]["note"] = nullptr;
  const std::string html = render(old);
  EXPECT_TRUE(contains(html, "<h2>Signal QC</h2>"));
  EXPECT_FALSE(contains(html, "Decode errors"));
  EXPECT_FALSE(contains(html, "class=\"qc-note\""));
  Json failed = example_run();
  // When the pass did not finish, the note is the whole content of the block: the closing div
  // follows straight after it, with no figures and no event table.
  failed["properties"]["qc"] = parse_json(R"({"analyzed": false, "note": "QC pass failed: command timed out"})");
  EXPECT_TRUE(contains(render(failed), "<p class=\"qc-note\">QC pass failed: command timed out</p>\n</div>"));
  // Without a note to explain the failure, a fixed sentence takes its place.
  failed["properties"]["qc"] = parse_json(R"({"analyzed": false})");
  EXPECT_TRUE(contains(render(failed), "The QC pass did not complete."));
}

// The page as a reader sees it: tags gone, white space collapsed.
std::string visible_text(const std::string& html) {
  // Walks the page once with two flags, one for being inside a tag and one for being inside the
  // style element, and keeps characters while both are off. A second pass turns two entities into
  // characters, and a third squeezes the spaces. Expected strings in the tests depend on exactly
  // these steps.
  std::string text;
  bool in_tag = false, in_style = false;
  for (size_t i = 0; i < html.size(); ++i) {
    // Matches the bare tag without attributes. It is tested before the character is handled, so
    // the first character of the styles is already left out.
    if (html.compare(i, 7, "<style>") == 0) in_style = true;
    if (html.compare(i, 8, "</style>") == 0) in_style = false;
    const char c = html[i];
    if (c == '<') in_tag = true;
    // The opening bracket has set in_tag by now and the closing one clears it further down, so
    // neither bracket gets into the text.
    if (!in_tag && !in_style) text += c == '\n' ? ' ' : c;
    if (c == '>') {
      in_tag = false;
      // Puts a space where the tag was. Without it the words of neighbouring cells would run
      // together, such as "FreezeNone" instead of two words.
      text += ' ';
    }
  }
  // Just these two entities are decoded. Others, such as &times; and &mdash;, stay as written,
  // which is why expected texts contain them. &amp; comes last, so that escaped text spelling out
  // an entity is not decoded a second time.
  for (const auto& [entity, character] : {std::pair<std::string, std::string>{"&middot;", "\u00b7"}, {"&amp;", "&"}})
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, entity.size(), character);
  std::string collapsed;
  for (char c : text)
    if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += c;
  return collapsed;
}

// The qc_run() file after a pass that ran every further analysis, each with
// a fault, and their events among the detectors' own.
Json analysed_run() {
  Json run = qc_run();
  Json& qc = run["properties"]["qc"];
  // update replaces or adds keys at the top level of the record and leaves the rest, so the events
  // and black figures from qc_run() remain. Some values are null or empty on purpose:
  // worst_out_of_gamut_t is null, so no time follows that figure, and the null LFE entry becomes a
  // dash in the sound table.
  qc.update(parse_json(R"({
    "options": {"levels": true, "pse": true, "interlace": true, "active_picture": true, "audio_checks": true,
                "hdr": false, "display_white_nits": 200},
    "levels": {"mode": "sdr", "range": "limited", "matrix": "bt709", "frames": 250,
               "worst_out_of_range_pct": 12.5, "worst_out_of_range_t": 3.04,
               "worst_out_of_gamut_pct": 0.0, "worst_out_of_gamut_t": null,
               "frames_out_of_range": 100, "frames_out_of_gamut": 0, "first_t": 2.0, "limit_pct": 1.0,
               "luma_min_pct": -7.3, "luma_max_pct": 108.2},
    "pse": {"display_white_nits": 200, "transfer": "sdr", "flash_count": 42, "red_flash_count": 0,
            "max_flashes_per_s": 5, "max_red_flashes_per_s": 0, "worst_second_t": 1.0, "pattern_count": 0,
            "flash_seconds": [[0, 5], [1, 5]],
            "note": "A screening check for flashing and regular patterns, not a certified test."},
    "interlace": {"tff": 240, "bff": 0, "progressive": 10, "undetermined": 0, "repeated_fields": 0,
                  "declared": "progressive", "detected": "tff", "verdict": "interlaced_declared_progressive",
                  "consistent": false},
    "active_picture": {"frame_width": 1920, "frame_height": 1080, "width": 1440, "height": 1080,
                       "aspect": 1.333, "share": 1.0, "bars": "pillarbox", "changes": 0},
    "audio_checks": [{"track": 1, "channels": 2, "layout": "stereo", "out_of_phase_s": 2.0,
                      "out_of_phase_segments": 1, "dual_mono": false, "difference_db": -3.2,
                      "silent_channels": ["FR"], "dc_offset_max_pct": 0.0, "dc_offset_pct": [0.0, 0.0],
                      "lfe_above_120hz_db": null, "lfe_full_band": null}],
    "audio_check_counts": {"out_of_phase_tracks": 1, "dual_mono_tracks": 0, "silent_channels": 1,
                           "dc_offset_max_pct": 0.0, "lfe_full_band_tracks": 0}})"));
  // Taken after update has added its keys, since adding members to a JSON object may move those
  // already in it and leave an earlier reference dangling.
  Json& events = qc["events"];
  // The insertions keep the list in order of start time: the flash at 1.0 s goes before the black
  // at 2.0 s.
  events.insert(events.begin(), parse_json(R"({"type": "flash", "start": 1.0, "end": 3.0, "duration": 2.0,
                                               "preview_t": 1.04, "flashes": 5})"));
  // Position 2 counts the flash just inserted, so this lands after the black event that starts at
  // the same moment and before the freeze.
  events.insert(events.begin() + 2, parse_json(R"({"type": "out_of_range", "start": 2.0, "end": 6.0,
                                                   "duration": 4.0, "preview_t": 2.04, "worst_pct": 12.5})"));
  // Later than everything so far, so the last two events can simply be appended.
  events.push_back(parse_json(R"({"type": "out_of_phase", "start": 10.0, "end": 12.0, "duration": 2.0,
                                  "preview_t": 10.0, "track": 1})"));
  events.push_back(parse_json(R"({"type": "active_picture", "start": 11.0, "end": 14.0, "duration": 3.0,
                                  "preview_t": 11.04, "width": 1920, "height": 1080, "aspect": 1.778})"));
  return run;
}

// Each analysis that ran has its section after the Signal QC block, in a
// fixed order, with the record's figures in the file's own timecode; the
// flashing one says it is a screening check. The event table names the
// new findings with their figures beside the detectors' own.
TEST(Certificate, ASectionForEachFurtherAnalysisThatRan) {
  Json run = analysed_run();
  // Starts the file at one hour, so a time that ignored the file's own timecode would stand out.
  run["properties"]["timecode"] = {{"start", "01:00:00:00"}, {"drop_frame", false}, {"source", "tmcd track"}};
  const std::string html = render(run);
  const std::string text = visible_text(html);
  std::size_t at = html.find("<div class=\"qc\"><h2>Signal QC</h2>");
  ASSERT_NE(at, std::string::npos);
  // Each search starts behind the previous hit, which is what tests the order. The last entry is
  // the heading of the Signal QC report that qc_run() put first among the specifications, so the
  // analyses have to stand between the QC block and the reports.
  for (const char* section : {"<div class=\"qc qc-levels\"><h2>Legal levels and gamut</h2>",
                              "<div class=\"qc qc-pse\"><h2>Flashing and patterns (PSE)</h2>\n"
                              "<p class=\"qc-note\">A screening check for flashing and regular patterns, not a "
                              "certified test.</p>",
                              "<div class=\"qc qc-interlace\"><h2>Interlace</h2>",
                              "<div class=\"qc qc-active\"><h2>Active picture</h2>",
                              "<div class=\"qc qc-sound\"><h2>Sound checks</h2>", "<h2>Signal QC</h2>"}) {
    const std::size_t next = html.find(section, at + 1);
    EXPECT_NE(next, std::string::npos) << "missing or out of order: " << section;
    at = next;
  }
  // Figures are matched on the visible text, so the markup between them is free to change. The
  // times use the file's timecode: 3.04 s at 25 fps is frame 76, three seconds and one frame,
  // hence 01:00:03:01. The two entries in flash_seconds give "Seconds with flashes 2", and an
  // aspect of 1.333 is recognised as 4:3.
  for (const char* figures : {
           "Read as SDR \u00b7 limited range \u00b7 bt709 Limits -5 % to 105 % of nominal (1 % of a frame) Frames "
           "checked 250 Out of range 100 frames over 1 % \u00b7 worst 12.50 % at 01:00:03:01 Out of gamut no frame "
           "over 1 % \u00b7 worst 0.00 % First at 01:00:02:00 Luma -7.3 % to 108.2 % of nominal",
           "Flashes 42 \u00b7 at most 5 in one second at 01:00:01:00 (limit 3) Red flashes none Regular patterns 0 "
           "Seconds with flashes 2 Luminance read as SDR \u00b7 display white 200 cd/m",
           "Declared progressive Detected interlaced, top field first Frames 10 progressive \u00b7 240 TFF \u00b7 0 "
           "BFF \u00b7 0 undetermined Repeated fields 0 Verdict interlaced, declared progressive",
           "Frame 1920&times;1080 Active area 1440&times;1080 \u00b7 4:3 (1.333) Bars pillarbox Share of the "
           "programme 100 % Other active areas 0",
           "Tracks out of phase 1 Dual mono tracks 0 Silent channels (LFE aside) 1 Largest DC offset 0.000 % LFE "
           "full band tracks 0",
           "1 2 (stereo) 2.0 s out of phase in 1 passage no (L-R -3.2 dB) FR 0.000 % &mdash;",
       })
    EXPECT_TRUE(contains(text, figures)) << "missing: " << figures << "\n" << text;
  // Rows use the start of the event: out_of_range starts at 2.0 s and reads 01:00:02:00, although
  // its preview at 2.04 s would be one frame later. The extra figure depends on the type: flashes
  // in a second, worst share, track number, or the size and aspect of the new active area.
  EXPECT_TRUE(contains(html,
                       "<tr><td>01:00:01:00</td><td>flashing &middot; 5 in one second</td><td>2.0 s</td></tr>\n"
                       "<tr><td>01:00:02:00</td><td>black</td><td>3.0 s</td></tr>\n"
                       "<tr><td>01:00:02:00</td><td>out of range &middot; worst 12.50 %</td><td>4.0 s</td></tr>\n"
                       "<tr><td>01:00:08:00</td><td>freeze</td><td>4.0 s</td></tr>\n"
                       "<tr><td>01:00:09:12</td><td>silence</td><td></td></tr>\n"
                       "<tr><td>01:00:10:00</td><td>out of phase &middot; track 1</td><td>2.0 s</td></tr>\n"
                       "<tr><td>01:00:11:00</td><td>active area 1920&times;1080 &middot; 16:9</td><td>3.0 s</td>"
                       "</tr>\n"))
      << html;
  // The sound table keeps its labels on a narrow screen.
  EXPECT_TRUE(contains(html, ".qc-sound td:nth-child(3)::before{content:\"Phase: \"}"));

  // Only the analyses that ran; none of them, no section and no extra style.
  Json some = analysed_run();
  // Leaves interlace as the one analysis on record. The options still say that the others were
  // asked for, so a section has to depend on its own record being there.
  for (const char* key : {"levels", "pse", "active_picture", "audio_checks", "audio_check_counts"})
    some["properties"]["qc"].erase(key);
  const std::string one = render(some);
  EXPECT_TRUE(contains(one, "<div class=\"qc qc-interlace\">"));
  // The names are searched for in the whole page, styles included, so a leftover rule for an
  // absent section is caught as well.
  for (const char* absent : {"qc-levels", "qc-pse", "qc-active", "qc-sound", "screening check"})
    EXPECT_FALSE(contains(one, absent)) << absent;
  // An analysis that recorded no figure says so; a missing figure is left
  // out, never shown as a made-up value.
  Json bare = qc_run();
  // Levels has a single figure, while pse and active_picture are present but empty. Present and
  // empty is not the same as absent: the section is shown and says that nothing was recorded.
  bare["properties"]["qc"].update(parse_json(R"({"options": {"levels": true, "pse": true, "interlace": false,
      "active_picture": true, "audio_checks": false, "hdr": false, "display_white_nits": 200},
      "levels": {"frames": 100}, "pse": {}, "active_picture": {}})"));
  const std::string stub = render(bare);
  // The next section's heading follows the frame count directly, so no other figure was printed
  // for the levels.
  EXPECT_TRUE(contains(visible_text(stub), "Legal levels and gamut Frames checked 100 Flashing")) << stub;
  EXPECT_TRUE(contains(stub, "<p class=\"qc-note\">A screening check for flashing and regular patterns, not a "
                             "certified test.</p>\n<p class=\"qc-more\">The pass recorded no figures.</p>\n</div>\n"
                             "<div class=\"qc qc-active\"><h2>Active picture</h2>\n<p class=\"qc-more\">The pass "
                             "recorded no figures.</p>\n</div>"))
      << stub;
  // Traces that defaults would leave: a signal type that was not recorded, a frame size with its
  // second number missing, and a claim that no frame was over the limit.
  for (const char* junk : {"SDR", "&times;<", "no frame over"}) EXPECT_FALSE(contains(stub, junk)) << junk;

  const std::string old = render(qc_run());
  for (const char* absent : {"qc-levels", "qc-pse", "qc-interlace", "qc-active", "qc-sound"})
    EXPECT_FALSE(contains(old, absent)) << absent;
}

// A run with reports from the engine itself: a check skipped for want of
// QC is not checked (its own chip and count, never a pass), and a HARD
// check that could not be verified keeps the summary from saying the hard
// requirements are met. A run stored before the not-checked count reads
// the same.
TEST(Certificate, NotCheckedRowsAndUnverifiedHardChecks) {
  // Decodes cleanly has no severity and is still named among the hard requirements below, so a
  // check without one counts as hard. Freeze frames is recommended and is therefore never named
  // there. on_missing decides what an absent value does: "warn" lowers the verdict, "skip" makes
  // the row not checked.
  const Json spec = parse_json(R"({"name": "Master", "checks": [
    {"field": "video.width", "label": "Width", "rule": "exact", "value": 1920, "unit": "px"},
    {"field": "video.color_primaries", "label": "Colour primaries", "rule": "exact", "value": "bt709",
     "severity": "hard", "on_missing": "warn"},
    {"field": "qc.freeze_segment_count", "label": "Freeze frames", "rule": "exact", "value": 0,
     "severity": "recommended", "on_missing": "skip"},
    {"field": "qc.decode_errors", "label": "Decodes cleanly", "rule": "exact", "value": 0, "on_missing": "skip"}]})");
  const struct {
    const char* name;
    Json colour;  // the file's colour primaries
    bool with_qc;
    // The expected verdict, the sentence in the banner and the counts beside the specification's
    // name. The "not checked" part of the counts is left out when it would be zero.
    const char *verdict, *line, *counts;
  } cases[] = {
      {"one HARD value missing, one HARD check skipped", nullptr, false, "WARN",
       "2 hard requirements could not be verified (Colour primaries, Decodes cleanly); items to review.",
       "1 pass · 0 fail · 1 warn · 2 not checked"},
      {"only the skipped HARD check", "bt709", false, "PASS",
       "Meets every requirement that was checked; 1 hard requirement could not be verified (Decodes cleanly).",
       "2 pass · 0 fail · 0 warn · 2 not checked"},
      {"every HARD check verified", "bt709", true, "PASS", "Meets the delivery specification.",
       "4 pass · 0 fail · 0 warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json run = example_run();
    // Null makes the colour check run into its on_missing rule, which warns. In the first case
    // that gives one pass for the width, one warning, and two QC checks skipped.
    run["properties"]["video"]["color_primaries"] = c.colour;
    // Zeros satisfy both QC checks. Without this record both are skipped.
    if (c.with_qc) run["properties"]["qc"] = parse_json(R"({"analyzed": true, "freeze_segment_count": 0,
                                                            "decode_errors": 0})");
    // The report comes from the engine rather than being written by hand, so the test also holds
    // the page to the statuses and counts that the engine really produces.
    run["reports"] = Json::array({run_spec(spec, run["properties"])});
    run["verdict"] = overall_verdict(run["reports"]);
    // The banner text depends on the verdict, so a different one would make the checks after it
    // meaningless.
    ASSERT_EQ(run["verdict"], c.verdict);
    const std::string html = render(run);
    const std::string text = visible_text(html);
    EXPECT_TRUE(contains(text, std::string("Delivery Certificate PATTERNS_v3.mov ") + c.line + " " + c.verdict))
        << text;
    // That wording belongs to a WARN run in which no hard check was left open, as in the table of
    // verdicts above. Here it would be untrue.
    EXPECT_FALSE(contains(text, "Meets hard requirements"));
    EXPECT_TRUE(contains(text, std::string("Master ") + c.verdict + " " + c.counts + " Check")) << text;
    if (!c.with_qc) {
      EXPECT_TRUE(contains(text, "Freeze frames optional must be 0 not present not checked (signal QC was not run)")) << text;
      // One chip each for Freeze frames and Decodes cleanly. The closing tag in the needle keeps
      // the counts line, which also says "not checked", out of the count.
      EXPECT_EQ(count(html, ">not checked</span>"), 2u);
      EXPECT_TRUE(contains(html, "<span class=\"st\" style=\"color:#56655c;background:#eef1ee\">not checked</span>"));
    } else {
      EXPECT_TRUE(contains(text, "Freeze frames must be 0 0 PASS")) << text;
      EXPECT_FALSE(contains(text, "not checked"));
    }

    // Stored before the count existed: the skipped rows were in "PASS".
    Json old = run;
    Json& counts = old["reports"][0]["counts"];
    // In the first case this turns 1 pass and 2 not checked into 3 passes. To print the same page,
    // the renderer has to take the skipped rows back out of the passes, which it can do just from
    // the rows themselves. The key must exist even when it is zero, as in the last case, because
    // reading a number from a missing entry would throw.
    counts["PASS"] = counts["PASS"].get<int>() + counts["NOT_CHECKED"].get<int>();
    counts.erase("NOT_CHECKED");
    // Compares the full page, which works because the reference and the times do not depend on the
    // counts.
    EXPECT_EQ(render(old), html);
  }

  // A HARD value missing from a failing run is named too.
  Json failing = example_run();
  failing["properties"]["video"]["color_primaries"] = nullptr;
  // Breaks the width check, so the verdict is FAIL whatever the other rows say. The open hard
  // checks are then added to the failing sentence instead of replacing it.
  failing["properties"]["video"]["width"] = 1280;
  failing["reports"] = Json::array({run_spec(spec, failing["properties"])});
  failing["verdict"] = overall_verdict(failing["reports"]);
  EXPECT_TRUE(contains(visible_text(render(failing)),
                       "Does not meet the delivery specification; 2 hard requirements could not be verified "
                       "(Colour primaries, Decodes cleanly)."));
}

TEST(Certificate, EveryAudioTrackAndTheDisplayAspect) {
  Json run = example_run();
  // Tracks are numbered from zero in the record and from one on the page. A null layout leaves the
  // bare channel count, and a null bit depth or language leaves an empty cell, so the columns stay
  // aligned.
  run["properties"]["audio_tracks"] = parse_json(R"([
    {"order": 0, "codec": "pcm_s24le", "channels": 2, "channel_layout": "stereo", "sample_rate": 48000,
     "bit_depth": 24, "language": "eng"},
    {"order": 1, "codec": "aac", "channels": 6, "channel_layout": "5.1", "sample_rate": 48000, "bit_depth": null,
     "language": "fre"},
    {"order": 2, "codec": "pcm_s16le", "channels": 1, "channel_layout": null, "sample_rate": 44100, "bit_depth": 16,
     "language": null}])");
  // PAL anamorphic: 720x576 stored (1.25), shown at 16:9.
  Json& video = run["properties"]["video"];
  video["width"] = 720;
  video["height"] = 576;
  video["aspect_ratio"] = 1.25;
  // The shown aspect is the stored one times the pixel aspect: 1.25 x 1.4222 = 1.7778, which is
  // 16:9. The stored 1.25 must then not appear anywhere.
  video["pixel_aspect_ratio"] = 1.4222;
  const std::string html = render(run);
  EXPECT_TRUE(contains(html, "<div class=\"s-v\">720&times;576 &middot; 16:9</div>"));
  EXPECT_FALSE(contains(html, "1.25"));
  EXPECT_TRUE(contains(html, "<h2>Audio tracks</h2>"));
  for (const char* row : {"<tr><td>1</td><td>pcm_s24le</td><td>2 (stereo)</td><td>48000 Hz</td><td>24-bit</td>"
                          "<td>eng</td></tr>",
                          "<tr><td>2</td><td>aac</td><td>6 (5.1)</td><td>48000 Hz</td><td></td><td>fre</td></tr>",
                          "<tr><td>3</td><td>pcm_s16le</td><td>1</td><td>44100 Hz</td><td>16-bit</td><td></td></tr>"})
    EXPECT_TRUE(contains(html, row)) << row;

  // An aspect of no usual name is given in three decimals; square pixels
  // keep the stored ratio as it always was.
  video["pixel_aspect_ratio"] = 1.0667;
  // 1.25 x 1.0667 = 1.333, recognised as 4:3 although the product is not exact.
  EXPECT_TRUE(contains(render(run), "720&times;576 &middot; 4:3</div>"));
  video["pixel_aspect_ratio"] = 1.1;
  // 1.25 x 1.1 = 1.375 matches no usual aspect, so the number itself is printed.
  EXPECT_TRUE(contains(render(run), "720&times;576 &middot; 1.375</div>"));
  video["pixel_aspect_ratio"] = nullptr;
  // An unknown pixel aspect is handled like square pixels, with no correction made.
  EXPECT_TRUE(contains(render(run), "720&times;576 &middot; 1.25</div>"));

  // A phone clip coded landscape and turned a quarter is shown portrait.
  video["width"] = 1920;
  video["height"] = 1080;
  video["aspect_ratio"] = 1.778;
  video["pixel_aspect_ratio"] = 1.0;
  // The size is still printed as coded, 1920 by 1080, but the aspect follows the turned picture:
  // 1080 / 1920 = 0.5625, which is 9:16.
  video["rotation"] = 90;
  video["display_width"] = 1080;
  video["display_height"] = 1920;
  EXPECT_TRUE(contains(render(run), "1920&times;1080 &middot; 9:16</div>"));
}

TEST(Certificate, SameRunSameDocumentApartFromGenerationTime) {
  // Pinned because the footer's time is checked below: the generation time reads 14:40 in UTC.
  TimeZone utc("UTC");
  const Json run = example_run();
  EXPECT_EQ(render(run), render(run));
  // No generation time is passed, so this footer differs from that of the next call. The empty
  // version also has to remove the "v" in front of it, not just the number.
  const std::string now = render_certificate(run, "", "");
  const std::string later = render_certificate(run, "", "", kGenerated);
  EXPECT_TRUE(contains(later, "Generated locally by Corvane on 11 December 2026 \xC2\xB7 14:40.\n"));
  // The generation time stands in the footer, so everything before it must be the same for both.
  auto without_footer = [](const std::string& html) { return html.substr(0, html.find("<div class=\"foot\">")); };
  EXPECT_EQ(without_footer(now), without_footer(later));
}

// Units step by 1024. Plain bytes have no decimals and larger units have two. TB is the last unit,
// so 2^51 bytes reads 2048.00 TB. A string holding a number is accepted, while other text, null
// and arrays give an empty string.
TEST(CertificateFormat, Sizes) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {512, "512 B"},         {1023, "1023 B"},          {1024, "1.00 KB"},
      {1536, "1.50 KB"},    {1073741823, "1024.00 MB"}, {16224261816.0, "15.11 GB"},
      {2251799813685248.0, "2048.00 TB"}, {"2048", "2.00 KB"}, {"big", ""}, {nullptr, ""}, {Json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(fmt_size(c.value), c.text);
  }
}

// Fractions are cut, not rounded, so 59.999 stays at 59 seconds. Hours are not limited to two
// digits and do not wrap into days: 360000 s is 100:00:00. "inf" and "nan" can be read as numbers,
// yet have to give an empty string like other unusable text.
TEST(CertificateFormat, Durations) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {3725.7, "01:02:05"}, {360000, "100:00:00"}, {0.9, "00:00:00"}, {59.999, "00:00:59"}, {"61", "00:01:01"},
      {"n/a", ""},          {nullptr, ""},          {"inf", ""},       {"nan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(fmt_duration(c.value), c.text);
  }
}

TEST(CertificateFormat, TimestampsInLocalTime) {
  // Four hours behind UTC in August and five in January, so the cases cover both offsets.
  TimeZone new_york("America/New_York");
  // In the January case 23:59:59.5 at +02:00 is 21:59:59.5 UTC, which is 16:59 in New York, with
  // the seconds cut rather than rounded up to 17:00. A date alone means local midnight. A value
  // that is no real date, such as 30 February, is returned as text, and that text is escaped.
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {"2026-08-21T09:15:02.481516+00:00", "21 August 2026 \xC2\xB7 05:15"},
      {"2026-08-21T09:15:02+00:00", "21 August 2026 \xC2\xB7 05:15"},
      {"2026-01-05T23:59:59.5+02:00", "05 January 2026 \xC2\xB7 16:59"},
      {"2026-08-21T09:15:02Z", "21 August 2026 \xC2\xB7 05:15"},
      {"2026-08-21T09:15:02", "21 August 2026 \xC2\xB7 09:15"},  // no offset: already local
      {"2026-08-21", "21 August 2026 \xC2\xB7 00:00"},
      {"2026-02-30T10:00:00+00:00", "2026-02-30T10:00:00+00:00"},
      {"yesterday <b>", "yesterday &lt;b&gt;"},
      {12, "12"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(fmt_ts(c.value), c.text);
  }
}

// Integers and decimals keep their kind, so 1.0 does not shrink to 1. Booleans are written with a
// capital letter, and null becomes empty text rather than a word.
TEST(CertificateFormat, EscapedTextForms) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {nullptr, ""},  {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&#x27;"}, {1920, "1920"}, {-14, "-14"},
      {1.778, "1.778"}, {1.0, "1.0"}, {-23.0, "-23.0"}, {true, "True"}, {false, "False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(esc(c.value), c.text);
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(CertificateLoudness, EveryTrackAndTheGraphOfARunThatMeasuredThem) {
  Json run = example_run();
  // Track 1 has figures and track 2 is silent with nulls. The null in the short-term series is a
  // second without a value, where the line has to break rather than drop to zero or be joined
  // across.
  run["properties"]["loudness"] = Json::parse(R"({"has_audio": true, "integrated_lufs": -23.0,
    "true_peak_dbtp": -1.5, "lra": 4.0, "threshold_lufs": -33.0, "programme": "tracks 1-2 as stereo",
    "momentary_max_lufs": -20.0, "short_term_max_lufs": -21.0,
    "tracks": [{"order": 0, "integrated_lufs": -26.0, "true_peak_dbtp": -1.5, "lra": 4.0, "silent": false},
               {"order": 1, "integrated_lufs": null, "true_peak_dbtp": null, "lra": 0.0, "silent": true}],
    "series": {"step_s": 1.0, "short_term": [-24.0, null, -22.5, -23.0], "momentary_max": [-23, null, -22, -22]}})");
  // The event has a start but no end, which must still be enough to mark it on the graph.
  run["properties"]["qc"] = Json::parse(R"({"analyzed": true, "events": [{"type": "silence", "start": 1.0}]})");
  // A target of -23 with a tolerance of 1 gives the graph its band, from -24 to -22 LUFS.
  run["reports"][0]["results"].push_back(
      check("Loudness", "loudness.integrated_lufs", "PASS", "must be -23 LUFS \u00b1 1", "-23 LUFS"));
  // The index in the field path counts from zero, so this row is tagged Track 2. The asterisk in
  // the next one stands for all tracks.
  run["reports"][0]["results"].push_back(check("Rate", "audio_tracks.1.sample_rate", "PASS", "must be 48000", "48000"));
  run["reports"][0]["results"].push_back(check("Rates", "audio_tracks.*.sample_rate", "PASS", "must be 48000", "x"));
  const std::string html = render(run);
  EXPECT_TRUE(contains(html, "<h2>Loudness</h2><div class=\"spec-src\">Programme: tracks 1-2 as stereo</div>"));
  EXPECT_TRUE(contains(html,
                       "<tr><td class=\"c-label\">Track 1</td><td class=\"c-req\">-26.0 LUFS</td>"
                       "<td class=\"c-act\">-1.5 dBTP</td><td class=\"c-st\">4.0 LU</td></tr>"));
  // A silent track is still listed, with dashes in place of figures, so the table accounts for the
  // whole file.
  EXPECT_TRUE(contains(html, "<td class=\"c-label\">Track 2 (silent)</td><td class=\"c-req\">&mdash;</td>"));
  // The series is drawn in two pieces around the gap below the gate, over
  // the target band, with the true peak and the QC event on the same axes.
  EXPECT_EQ(count(html, "<svg xmlns=\"http://www.w3.org/2000/svg\""), 1u);
  EXPECT_EQ(count(html, "<polyline"), 1u);  // the first second alone is no line
  EXPECT_EQ(count(html, "fill-opacity=\".14\""), 1u);
  EXPECT_TRUE(contains(html, ">true peak -1.5 dBTP</text>"));
  EXPECT_TRUE(contains(html, "<title>silence</title>"));
  EXPECT_TRUE(contains(html, "<td class=\"c-label\"><span class=\"spec-src\">Track 2</span> Rate</td>"));
  EXPECT_TRUE(contains(html, "<td class=\"c-label\"><span class=\"spec-src\">Every track</span> Rates</td>"));
}

TEST(CertificateLoudness, ARunRecordedBeforeTracksWereMeasuredHasNoSection) {
  Json run = example_run();
  // Has the programme's figures but neither tracks nor a series, so there is nothing to put in a
  // table or draw.
  run["properties"]["loudness"] = Json::parse(
      R"({"has_audio": true, "integrated_lufs": -23.0, "true_peak_dbtp": -1.5, "lra": 4.0, "threshold_lufs": -33.0})");
  const std::string html = render(run);
  EXPECT_FALSE(contains(html, "<h2>Loudness</h2>"));
  EXPECT_FALSE(contains(html, "<svg xmlns"));
  // The programme's loudness is still shown in the summary at the top. Either way of writing the
  // number is accepted.
  EXPECT_TRUE(contains(html, "-23.0 LUFS") || contains(html, "-23 LUFS"));
}

// Eight mono tracks as 5.1 and stereo: each group's figures, under the
// words the run stored for it; one group, or a run stored before groups
// were kept, shows the programme alone.
TEST(CertificateLoudness, ProgrammeGroupsWhenTheTracksMakeMoreThanOne) {
  const std::string head = "<th>Programme</th><th>Layout</th>";
  // Holds three groups; the one-group case uses just the first. The second group has markup
  // characters in its name and no true peak. The third has no name, so its position has to supply
  // one, "Programme 3".
  const Json two = Json::parse(R"([
    {"tracks": [0, 1, 2, 3, 4, 5], "layout": "5.1", "name": "tracks 1-6 as 5.1", "integrated_lufs": -23.0,
     "true_peak_dbtp": -1.5, "lra": 6.2, "threshold_lufs": -33.4, "momentary_max_lufs": -15.0,
     "short_term_max_lufs": -18.0},
    {"tracks": [6, 7], "layout": "2.0", "name": "tracks 7-8 as <stereo> & M&E", "integrated_lufs": -24.05,
     "true_peak_dbtp": null, "lra": 3.0, "threshold_lufs": -34.0, "momentary_max_lufs": -16.0,
     "short_term_max_lufs": -19.0},
    {"tracks": [8], "layout": "1.0", "name": null, "integrated_lufs": null, "true_peak_dbtp": null, "lra": null}])");
  const struct {
    const char* what;
    Json programmes;  // null: the key is absent
    std::vector<std::string> shown;
  } cases[] = {
      {"stored before groups were kept", Json(), {}},
      {"one group", Json::array({two[0]}), {}},
      {"three groups",
       two,
       {"<tr><td class=\"c-label\">tracks 1-6 as 5.1</td><td>5.1</td><td class=\"c-req\">-23.0 LUFS</td>"
        "<td class=\"c-act\">-1.5 dBTP</td><td class=\"c-st\">6.2 LU</td></tr>",
        "<tr><td class=\"c-label\">tracks 7-8 as &lt;stereo&gt; &amp; M&amp;E</td><td>2.0</td>"
        "<td class=\"c-req\">-24.05 LUFS</td><td class=\"c-act\">&mdash;</td><td class=\"c-st\">3.0 LU</td></tr>",
        "<tr><td class=\"c-label\">Programme 3</td><td>1.0</td><td class=\"c-req\">&mdash;</td>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json run = example_run();
    run["properties"]["loudness"] = Json::parse(R"({"has_audio": true, "integrated_lufs": -23.0,
      "true_peak_dbtp": -1.5, "lra": 6.2, "threshold_lufs": -33.4, "programme": "tracks 1-6 as 5.1",
      "tracks": [{"order": 0, "integrated_lufs": -26.0, "true_peak_dbtp": -1.5, "lra": 4.0, "silent": false}],
      "series": {"step_s": 1.0, "short_term": [-24.0, -23.0]}})");
    // A null case leaves the key out entirely instead of storing a null, which is how a run
    // without groups looks.
    if (!c.programmes.is_null()) run["properties"]["loudness"]["programmes"] = c.programmes;
    const std::string html = render(run);
    // The programme's own line and the tracks stay whatever the groups.
    EXPECT_TRUE(contains(html, "Programme: tracks 1-6 as 5.1</div>"));
    EXPECT_TRUE(contains(html, "<td class=\"c-label\">Track 1</td>"));
    // The table's heading has to appear exactly when rows are expected, so a single group must not
    // get a table that repeats the programme.
    EXPECT_EQ(contains(html, head), !c.shown.empty());
    for (const std::string& row : c.shown) EXPECT_TRUE(contains(html, row)) << row;
  }
}

// A run stored before results kept their bounds and track renders as the
// same run stored with them: the graph's band and the track tags then come
// from the words and the fields.
TEST(CertificateLoudness, ARunStoredBeforeBoundsRendersAsTheSameRunWithThem) {
  // A band needs both ends and a measured value. One limit alone, an exact value or a missing
  // measurement gives none. A failing value still gets its band: -14 with a tolerance of 1 spans
  // -15 to -13, and -23 lies outside it.
  const struct {
    const char* what;
    const char* check;
    bool measured;  // the programme's integrated loudness is known
    bool band;
  } cases[] = {
      {"target and tolerance", R"({"rule":"tolerance","target":-23,"tolerance":1,"unit":"LUFS"})", true, true},
      {"both ends", R"({"rule":"range","min":-24,"max":-22,"unit":"LUFS"})", true, true},
      {"decimals", R"({"rule":"tolerance","target":-16.5,"tolerance":1.25,"unit":"LUFS"})", true, true},
      {"a failing value", R"({"rule":"tolerance","target":-14,"tolerance":1,"unit":"LUFS"})", true, true},
      {"one end only", R"({"rule":"range","max":-20,"unit":"LUFS"})", true, false},
      {"exact", R"({"rule":"exact","value":-23,"unit":"LUFS"})", true, false},
      {"value missing", R"({"rule":"tolerance","target":-23,"tolerance":1,"unit":"LUFS"})", false, false},
      {"value missing, skipped", R"({"rule":"range","min":-24,"max":-22,"unit":"LUFS","on_missing":"skip"})", false,
       false},
  };
  testing::TempDir dir;
  const std::string media = (dir / "PATTERNS_v3.mov").string();
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before anything reads it.
  std::ofstream(media) << "twelve bytes";
  // The band's rectangle from the first case with the window from -24 to -22, kept so that the
  // next one can be compared with it.
  std::string band_of_minus_23;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json properties = testing::properties(media);
    properties["loudness"] = Json::parse(R"({"has_audio": true, "integrated_lufs": -23.0, "true_peak_dbtp": -1.5,
      "lra": 4.0, "tracks": [{"order": 0, "integrated_lufs": -26.0, "true_peak_dbtp": -1.5, "lra": 4.0}],
      "series": {"step_s": 1.0, "short_term": [-24.0, -22.5, -23.0]}})");
    if (!c.measured) properties["loudness"]["integrated_lufs"] = nullptr;
    Json loudness = Json::parse(c.check);
    // The field and label are added here because they are the same for all cases, which leaves the
    // table with nothing but the rule.
    loudness["field"] = "loudness.integrated_lufs";
    loudness["label"] = "Integrated loudness";
    // The loudness check comes first, so it is results[0] in the checks below. The other two have
    // no label and show their field path instead, behind the track tag.
    const Json spec = {{"name", "Delivery"},
                       {"checks", Json::array({loudness,
                                               {{"field", "audio_tracks.0.sample_rate"}, {"rule", "exact"}, {"value", 48000}},
                                               {{"field", "audio_tracks.*.codec"}, {"rule", "exact"}, {"value", "aac"}}})}};
    const Json with_bounds = Json::array({run_spec(spec, properties)});
    Json before_bounds = with_bounds;
    // Takes away the two keys and leaves the words and field paths. Those then have to be enough
    // for the renderer to find the band's ends and the track numbers.
    for (Json& r : before_bounds[0]["results"]) {
      r.erase("bounds");
      r.erase("track");
    }
    // One database per case, so cases do not share stored runs.
    const std::filesystem::path db = dir / (std::string(c.what) + ".db");
    // Writes the run and reads it back, so what gets rendered is what the history returns and not
    // the JSON built above.
    const auto stored = [&](const Json& reports) {
      Json result = testing::validation(media, reports);
      result["properties"] = properties;
      return get_run(record_run(result, db), db);
    };
    const Json now = stored(with_bounds);
    Json then = stored(before_bounds);
    ASSERT_TRUE(now.is_object());
    ASSERT_TRUE(then.is_object());
    // Makes sure the two runs really differ after storage. If both had bounds, or neither did, the
    // comparison below would prove nothing.
    ASSERT_TRUE(now["reports"][0]["results"][0].contains("bounds"));
    ASSERT_FALSE(then["reports"][0]["results"][0].contains("bounds"));
    // The two were recorded separately, so they have their own id and time, and both go into the
    // reference. They are made equal here so that a remaining difference can come just from the
    // missing keys.
    then["id"] = now["id"];
    then["ts"] = now["ts"];
    const std::string html = render(now);
    // The whole page is compared, so the tags and the graph are covered along with the rest.
    EXPECT_EQ(render(then), html);
    ASSERT_EQ(count(html, "fill-opacity=\".14\""), c.band ? 1u : 0u);
    EXPECT_TRUE(contains(html, "<span class=\"spec-src\">Track 1</span> audio_tracks.0.sample_rate"));
    EXPECT_TRUE(contains(html, "<span class=\"spec-src\">Every track</span> audio_tracks.*.codec"));
    // -23 ± 1 and -24 to -22 are one window, drawn alike.
    if (c.band && std::string_view(c.what) != "decimals" && std::string_view(c.what) != "a failing value") {
      const size_t end = html.find("fill-opacity=\".14\"");
      // Cuts from the start of the rect tag up to its opacity, which takes in the attributes
      // written before it, so a band drawn elsewhere would show as a difference.
      const std::string rect = html.substr(html.rfind("<rect", end), end - html.rfind("<rect", end));
      if (band_of_minus_23.empty()) band_of_minus_23 = rect;
      EXPECT_EQ(rect, band_of_minus_23);
    }
  }
  // Guards against the comparison being skipped: at least one band must have been found.
  EXPECT_FALSE(band_of_minus_23.empty());
}

// The index must be a plain number or an asterisk. It is raised by one for display, so 11 becomes
// Track 12. A leading zero, as in 01, or a letter gives no label, and neither does a path without
// a track list, even if its name begins alike.
TEST(CertificateLoudness, TrackLabelsOfFieldPaths) {
  const struct {
    const char* field;
    const char* label;  // nullptr: none
  } cases[] = {
      {"audio_tracks.0.codec", "Track 1"},
      {"loudness.tracks.11.lra", "Track 12"},
      {"audio_tracks.*.sample_rate", "Every track"},
      {"audio_tracks.01.codec", nullptr},
      {"audio.channels", nullptr},
      {"audio_track_count", nullptr},
      {"subtitle_tracks.x.codec", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A missing label is turned into a marker on both sides, so one comparison covers the paths
    // with a label and those without.
    EXPECT_EQ(track_label(c.field).value_or("(none)"), c.label ? c.label : "(none)");
  }
}

}  // namespace
}  // namespace corvane
