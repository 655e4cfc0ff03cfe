/*
 * Turns one stored validation run, held as Json, into the HTML text of a delivery certificate.
 * render_certificate appends to a single string in page order: stylesheet, banner, run details,
 * file summary, reading notes, audio tracks, loudness, QC findings, further signal sections, one
 * section per report and a footer. The block writers look fields up with member_or_null and
 * object_or_empty, so an older or partial run yields empty cells or leaves out a block. Stored
 * values pass through esc or escape_markup once on their way into the page, and helpers that
 * return ready HTML must not be escaped again. The CSS and the table writers depend on each other
 * through class names and column order.
 */
#include "history/certificate.h"
#include "history/certificate_loudness.h"
#include "history/certificate_signal.h"

#include "core/numbers.h"
#include "core/text.h"
#include "core/time.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/qc_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// Text colour and background of verdicts and status chips; each text colour
// reads at 4.5:1 or more on its background.
struct Colours {
  std::string_view pass, warn, fail, info, other;
  // Picks the colour for a status. A null, a non-string or an unlisted name equals none of the
  // four and gets `other`, so the result can go straight into a style attribute. An empty `info`
  // counts as not set and also falls through to `other`.
  std::string_view of(const Json& status) const {
    if (status == "PASS") return pass;
    if (status == "WARN") return warn;
    if (status == "FAIL") return fail;
    if (status == "INFO" && !info.empty()) return info;
    return other;
  }
};
// The two verdict tables are read with the same verdict, and the two status tables with the same
// status. Change a text colour and its background together, or the contrast promised above is
// lost.
constexpr Colours kVerdictColor{"#137a3f", "#8a5a00", "#b42318", "", "#333"};
constexpr Colours kVerdictBg{"#e7f6ec", "#f9efd6", "#fbe6e4", "", "#eee"};
constexpr Colours kStatusBg{"#e7f6ec", "#f9efd6", "#fbe6e4", "", "#eef1ee"};
constexpr Colours kStatusColor{"#137a3f", "#8a5a00", "#b42318", "#1f5fbf", "#56655c"};

// Indexed by tm_mon, which counts from 0, so 0 is January and no offset is applied.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Lets callers look up members without testing the type first. The result refers to the argument
// itself or to the static object, which lives until the program ends, so a caller may hold it as
// long as the argument lives. Do not pass a temporary and keep the result.
const Json& object_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// NaN and infinity are spelled out here, so format_float is handed finite numbers only.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return format_float(d);
}

// The plain text of a value; null gives `null_text`.
std::string text_form(const Json& v, std::string_view null_text) {
  // Signed and unsigned integers are read separately, because an unsigned value above the signed
  // 64-bit maximum would come out wrong if read as signed. Arrays and objects reach the default
  // and appear as JSON text. Nothing is escaped here: esc does that, while run_reference and
  // unverified_hard need the plain text.
  switch (v.type()) {
    case Json::value_t::null: return std::string(null_text);
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_text(v.get<double>());
    default: return dump_json(v);
  }
}

// Accepts numbers, booleans as 1 or 0, and numeric text. Null, arrays and objects give no value,
// which the callers treat as not measured rather than as zero.
std::optional<double> to_float(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return parse_float_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Writes the time in the machine's own time zone, such as "05 March 2024 · 09:07". The two escaped
// bytes are the middle dot in UTF-8, matching the charset the page declares.
std::string format_local(std::time_t t) {
  std::tm tm{};
  // The conversion fails when the year does not fit the tm fields. The empty string then tells
  // fmt_ts to show the stored value instead.
  if (!localtime_r(&t, &tm)) return std::string();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d %s %04d \xC2\xB7 %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min);
  return buf;
}

// Floats are cut to at most three decimals without trailing zeros: 29.97 becomes "29.970" and then
// "29.97", and 25.0 becomes "25.000" and then "25". Integers and text are shown as stored.
std::string fps_text(const Json& fps) {
  if (!fps.is_number_float()) return esc(fps);
  // The largest double has 309 digits before the point, so with a sign, the point, three decimals
  // and the terminator it still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.3f", fps.get<double>());
  std::string text = buf;
  // The test for a point keeps the trimming to decimals. Zeros are removed first and then a point
  // left at the end, so that order matters.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// A count of the counts line: missing or null shows as 0.
std::string count_text(const Json& counts, const char* status) {
  const Json& n = member_or_null(counts, status);
  return n.is_null() ? "0" : esc(n);
}

// The labels of the HARD checks that could not be verified, each once in
// the order of the reports: a value missing from the file, or a check
// skipped for want of it.
std::vector<std::string> unverified_hard(const Json& reports) {
  std::vector<std::string> labels;
  // A run without a list of reports yields no labels, and verdict_line then uses its plain
  // wording.
  if (!reports.is_array()) return labels;
  for (const Json& report : reports) {
    const Json& results = member_or_null(report, "results");
    if (!results.is_array()) continue;
    for (const Json& result : results) {
      if (member_or_null(result, "severity") != "HARD" || !(is_value_missing(result) || is_not_checked(result)))
        continue;
      const Json& label = member_or_null(result, "label");
      // Falls back to the field path when a result has no label. A result with neither gives an
      // empty text, which still makes the list non-empty and so still keeps verdict_line from
      // claiming that all was verified.
      std::string text = text_form(is_truthy(label) ? label : member_or_null(result, "field"), "");
      // Duplicates are recognised by the shown text, so a check that two reports share is named
      // and counted once. The search is linear, which keeps the order of first appearance without
      // a second container.
      if (std::find(labels.begin(), labels.end(), text) == labels.end()) labels.push_back(std::move(text));
    }
  }
  return labels;
}

// The line under the file name (HTML). "Meets hard requirements" is said
// only when every HARD check was verified; otherwise the line says how many
// were not, and which.
std::string verdict_line(const Json& verdict, const Json& reports) {
  const std::vector<std::string> unverified = unverified_hard(reports);
  // With nothing left unverified the line depends on the verdict alone, and a verdict other than
  // these three gives an empty line.
  if (unverified.empty()) {
    if (verdict == "PASS") return "Meets the delivery specification.";
    if (verdict == "WARN") return "Meets hard requirements; advisory items to review.";
    if (verdict == "FAIL") return "Does not meet the delivery specification.";
    return "";
  }
  std::string which;
  // The labels come back as plain text and are escaped here, because the finished line goes into
  // the page as HTML.
  for (const std::string& label : unverified) which += (which.empty() ? "" : ", ") + escape_markup(label);
  // Builds the shared part of the sentence. With a PASS and the labels "Frame rate" and "True
  // peak", the whole line reads "Meets every requirement that was checked; 2 hard requirements
  // could not be verified (Frame rate, True peak)."
  const std::string count = std::to_string(unverified.size()) +
                            (unverified.size() == 1 ? " hard requirement could" : " hard requirements could") +
                            " not be verified (" + which + ")";
  if (verdict == "PASS") return "Meets every requirement that was checked; " + count + ".";
  if (verdict == "WARN") return count + "; items to review.";
  if (verdict == "FAIL") return "Does not meet the delivery specification; " + count + ".";
  return count + ".";
}

// Why a check was not checked, from the run's own record.
std::string_view not_checked_reason(const Json& result, const Json& properties) {
  const Json& field = member_or_null(result, "field");
  // The view points into the string held by `result`, so it is valid only while that lives. The
  // reasons returned below are literals and do not depend on it.
  const std::string_view path = field.is_string() ? std::string_view(field.get_ref<const std::string&>()) : "";
  // The prefix of the field path tells which pass should have supplied the value. If that pass
  // left an object in the properties, it ran but gave no figure; if not, it did not run. Other
  // paths are properties of the file itself.
  if (path.starts_with("qc."))
    return member_or_null(properties, "qc").is_object() ? "signal QC did not measure it" : "signal QC was not run";
  if (path.starts_with("loudness."))
    return member_or_null(properties, "loudness").is_object() ? "loudness did not measure it"
                                                              : "loudness was not measured";
  return "not present in the file";
}

// A picture shape and the name it is shown by. The names go into the page without escaping, so
// they must hold no markup characters.
struct NamedRatio {
  double value;
  const char* name;
};
// display_aspect takes the first entry within 0.5 percent. The closest neighbours, 1.85 and 1.9,
// are about 2.7 percent apart, so no two ranges overlap and the order has no effect. An entry
// added within about 1 percent of another would make it matter.
constexpr NamedRatio kNamedRatios[] = {{1.0, "1:1"},   {1.25, "5:4"},      {4.0 / 3, "4:3"},   {1.5, "3:2"},
                                       {1.6, "16:10"}, {16.0 / 9, "16:9"}, {1.85, "1.85:1"},   {1.9, "1.90:1"},
                                       {2.0, "2:1"},   {2.39, "2.39:1"},   {9.0 / 16, "9:16"}, {0.8, "4:5"}};

// The shape the picture is shown in. With square pixels that is the stored
// aspect ratio as it always was; with non-square pixels (720x576 at a pixel
// aspect of 64:45) it is width times pixel aspect over height, named when it
// is a usual shape ("16:9"), else in three decimals. The stored ratio of an
// anamorphic frame (1.25) is never shown as its aspect.
std::string display_aspect(const Json& video) {
  const Json& aspect = member_or_null(video, "aspect_ratio");
  const Json& width = member_or_null(video, "width");
  const Json& height = member_or_null(video, "height");
  const Json& par = member_or_null(video, "pixel_aspect_ratio");
  // A pixel aspect that is missing, not a number, zero or negative is taken as square, as is one
  // within 0.0001 of 1.
  const bool square = !par.is_number() || par.get<double>() <= 0 || std::fabs(par.get<double>() - 1.0) < 1e-4;
  const Json& rotation = member_or_null(video, "rotation");
  // A quarter turn swaps the sides of the picture, so the stored ratio no longer describes it even
  // with square pixels. A half turn leaves the shape alone and is not listed.
  const bool turned = rotation == 90 || rotation == 270;
  // The height test also guards the divisions by height further down.
  if ((square && !turned) || !width.is_number() || !height.is_number() || height.get<double>() <= 0)
    return is_truthy(aspect) ? esc(aspect) : std::string();
  // The displayed size has the pixel aspect and the rotation applied already.
  const Json& shown_width = member_or_null(video, "display_width");
  const Json& shown_height = member_or_null(video, "display_height");
  // Uses the displayed size when both numbers are there and the height is positive. Otherwise the
  // ratio is worked out from the stored size: 720 x 576 at 64:45 gives 720 * 1.4222 / 576 = 1.778,
  // which the table names "16:9".
  const double shown = shown_width.is_number() && shown_height.is_number() && shown_height.get<double>() > 0
                           ? shown_width.get<double>() / shown_height.get<double>()
                       : square ? width.get<double>() / height.get<double>()
                                : width.get<double>() * par.get<double>() / height.get<double>();
  // The tolerance is relative to the named ratio. A shape of 2.40 is 0.42 percent from 2.39 and is
  // shown as "2.39:1", while 2.35 is 1.7 percent away and keeps its number.
  for (const NamedRatio& r : kNamedRatios)
    if (std::fabs(shown - r.value) / r.value < 0.005) return r.name;
  return float_text(round_to(shown, 3));
}

// The container's common name and the file's start timecode, when the run
// recorded them (runs stored before these keys have neither).
std::vector<std::pair<std::string, std::string>> master_rows(const Json& properties) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (const Json& name = member_or_null(properties, "container_format"); is_truthy(name))
    rows.emplace_back("Container format", esc(name));
  const Json& tc = object_or_empty(member_or_null(properties, "timecode"));
  // The drop-frame mark and the source are details of the start timecode, so without a start
  // neither is shown. The row's value is HTML: the parts are escaped one by one and the separator
  // is added as an entity.
  if (const Json& start = member_or_null(tc, "start"); is_truthy(start)) {
    std::string value = esc(start);
    // Comparing with `true` matches a stored boolean true and nothing else, so a missing or null
    // flag adds no mark.
    if (member_or_null(tc, "drop_frame") == true) value += " (drop-frame)";
    if (const Json& source = member_or_null(tc, "source"); is_truthy(source)) value += " &middot; " + esc(source);
    rows.emplace_back("Start timecode", value);
  }
  return rows;
}

// Gives the words for a field path, or the path itself when it is not listed. In that case the
// returned view still points at the caller's text, so it has to be copied before that text goes
// away, as reading_note_rows does. Both display sizes share one label, so notes on both produce
// two rows with the same heading.
std::string_view reading_note_label(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"video.fps", "Frame rate"},
      {"video.frame_rate_mode", "Frame rate mode"},
      {"video.field_order", "Field order"},
      {"video.display_width", "Displayed size"},
      {"video.display_height", "Displayed size"},
      {"video.color_transfer", "Transfer (gamma)"},
      {"video.color_primaries", "Colour primaries"},
      {"video.hdr_format", "HDR format"},
      {"timecode", "Start timecode"},
      {"loudness.programme", "Loudness programme"},
  };
  for (const auto& [path, label] : kLabels)
    if (path == field) return label;
  return field;
}

// Rows of the file summary: label and value (HTML, escaped already).
std::vector<std::pair<std::string, std::string>> file_summary(const Json& properties_in) {
  // Each group is replaced by an empty object when it is missing, so the lookups below need no
  // check of their own and simply produce no row.
  const Json& properties = object_or_empty(properties_in);
  const Json& video = object_or_empty(member_or_null(properties, "video"));
  const Json& audio = object_or_empty(member_or_null(properties, "audio"));
  const Json& loudness = object_or_empty(member_or_null(properties, "loudness"));
  std::vector<std::pair<std::string, std::string>> rows;

  const Json& width = member_or_null(video, "width");
  const Json& height = member_or_null(video, "height");
  if (is_truthy(width) && is_truthy(height)) {
    std::string value = esc(width) + "&times;" + esc(height);
    // display_aspect returns text that is ready for the page, so it is added without another esc.
    if (const std::string aspect = display_aspect(video); !aspect.empty()) value += " &middot; " + aspect;
    rows.emplace_back("Resolution", value);
  }
  if (const Json& codec = member_or_null(video, "codec"); is_truthy(codec))
    rows.emplace_back("Video codec", esc(codec));
  if (const Json& fps = member_or_null(video, "fps"); is_truthy(fps)) rows.emplace_back("Frame rate", fps_text(fps) + " fps");
  if (const Json& container = member_or_null(properties, "container"); is_truthy(container))
    rows.emplace_back("Container", esc(container));
  if (const Json& duration = member_or_null(properties, "duration_s"); is_truthy(duration))
    rows.emplace_back("Duration", fmt_duration(duration));
  if (const Json& codec = member_or_null(audio, "codec"); is_truthy(codec)) {
    std::string value = esc(codec);
    if (const Json& ch = member_or_null(audio, "channels"); is_truthy(ch)) value += " &middot; " + esc(ch) + " ch";
    if (const Json& sr = member_or_null(audio, "sample_rate"); is_truthy(sr)) value += " &middot; " + esc(sr) + " Hz";
    rows.emplace_back("Audio", value);
  }
  // Loudness and true peak are tested for null only, so a stored reading of 0 still gets its row.
  if (const Json& lufs = member_or_null(loudness, "integrated_lufs"); !lufs.is_null())
    rows.emplace_back("Integrated loudness", esc(lufs) + " LUFS");
  if (const Json& peak = member_or_null(loudness, "true_peak_dbtp"); !peak.is_null())
    rows.emplace_back("True peak", esc(peak) + " dBTP");
  // The vector returned by master_rows lives until the loop ends, so its rows can be moved out
  // rather than copied.
  for (auto& row : master_rows(properties)) rows.push_back(std::move(row));
  return rows;
}

// What a result whose value is missing required, in words: the `expected`
// text under the "value expected" of its Required cell. Stored runs from
// before the key have none.
std::string expected_note(const Json& result) {
  const Json& expected = member_or_null(result, "expected");
  // Nothing is added when the text equals the requirement, since the same cell already shows that.
  if (!expected.is_string() || expected == member_or_null(result, "required")) return "";
  return "<div class=\"c-exp\">" + esc(expected) + "</div>";
}

// The fix under a FAIL or WARN row, where the reader of the certificate is.
std::string fix_row(const Json& result) {
  // The row must directly follow the check it belongs to, because the stylesheet drops the border
  // of the row before a fix row. One empty cell and one spanning three make up the four columns of
  // the table.
  const Json& status = member_or_null(result, "status");
  const Json& fix = member_or_null(result, "fix");
  if ((status != "FAIL" && status != "WARN") || !is_truthy(fix)) return "";
  return "<tr class=\"fix-row\"><td></td><td colspan=\"3\" class=\"c-fix\">Fix: " + esc(fix) + "</td></tr>\n";
}

void check_rows(std::string& out, const Json& results, const Json& properties) {
  if (!results.is_array()) return;
  for (const Json& result_in : results) {
    // An entry that is not an object still gets a row, with empty cells, so the table keeps one
    // row per stored result.
    const Json& result = object_or_empty(result_in);
    const Json& label = member_or_null(result, "label");
    const Json& status = member_or_null(result, "status");
    out += "<tr><td class=\"c-label\">";
    if (auto track = result_track_label(result)) out += "<span class=\"spec-src\">" + *track + "</span> ";
    out += is_truthy(label) ? esc(label) : esc(member_or_null(result, "field"));
    out += "</td><td class=\"c-req\">" + esc(member_or_null(result, "required"));
    out += expected_note(result);
    out += "</td><td class=\"c-act\">" + esc(member_or_null(result, "actual"));
    // This test has to come before the status is used: coloured by its stored status, the row
    // would look like a passed check. The `continue` below ends the row here, so neither a status
    // chip nor a fix follows.
    if (is_not_checked(result)) {
      // Stored as a PASS, but nothing was measured: the muted chip of no
      // status, and why.
      out += "</td><td class=\"c-st\"><span class=\"st\" style=\"color:";
      out += kStatusColor.other;
      out += ";background:";
      out += kStatusBg.other;
      out += "\">not checked</span><span class=\"st-why\"> (";
      out += not_checked_reason(result, properties);
      out += ")</span></td></tr>\n";
      continue;
    }
    out += "</td><td class=\"c-st\"><span class=\"st\" style=\"color:";
    out += kStatusColor.of(status);
    out += ";background:";
    out += kStatusBg.of(status);
    out += "\">" + esc(status) + "</span></td></tr>\n";
    out += fix_row(result);
  }
}

// Every audio track of the file, as the summary's one "Audio" row shows
// only the first.
void audio_tracks_block(std::string& out, const Json& properties) {
  // Writes nothing at all when the list is missing or empty, so no bare heading appears.
  const Json& tracks = member_or_null(object_or_empty(properties), "audio_tracks");
  if (!tracks.is_array() || tracks.empty()) return;
  out +=
      "<div class=\"tracks\"><h2>Audio tracks</h2>\n<table class=\"data\">\n<thead><tr><th>#</th><th>Codec</th>"
      "<th>Channels</th><th>Sample rate</th><th>Bit depth</th><th>Language</th></tr></thead>\n<tbody>\n";
  std::size_t n = 0;
  for (const Json& track_in : tracks) {
    // An entry that is not an object is still counted and shown as a blank track, so the numbers
    // keep matching the positions in the list, starting from 1.
    const Json& track = object_or_empty(track_in);
    ++n;
    const Json& channels = member_or_null(track, "channels");
    const Json& layout = member_or_null(track, "channel_layout");
    std::string ch = is_truthy(channels) ? esc(channels) : std::string();
    // With both values the cell reads like "2 (stereo)"; with the layout alone it reads "stereo",
    // without brackets.
    if (is_truthy(layout)) ch += ch.empty() ? esc(layout) : " (" + esc(layout) + ")";
    const Json& rate = member_or_null(track, "sample_rate");
    const Json& depth = member_or_null(track, "bit_depth");
    // A cell without a value is left completely empty, since the narrow-screen rules hide only
    // cells that match td:empty. Even a space would bring its label back. The column order must
    // match the nth-child labels in stylesheet().
    out += "<tr><td>" + std::to_string(n) + "</td><td>" + esc(member_or_null(track, "codec")) + "</td><td>" + ch +
           "</td><td>" + (is_truthy(rate) ? esc(rate) + " Hz" : "") + "</td><td>" +
           (is_truthy(depth) ? esc(depth) + "-bit" : "") + "</td><td>" + esc(member_or_null(track, "language")) +
           "</td></tr>\n";
  }
  out += "</tbody>\n</table></div>\n";
}

// Upper limit for the rows of the event table; the events beyond it are only counted in the line
// below the table.
constexpr std::size_t kQcEventsShown = 8;

// Rounds to milliseconds at most; the result is HTML ready for the page.
std::string seconds_html(double seconds) { return esc(round_to(seconds, 3)) + " s"; }

// One kind of QC finding: its count, longest and total duration (from the
// record's own figures for black, from the events for the others).
std::string qc_kind_value(const Json& qc, const char* type, const char* count_key) {
  const Json& count = member_or_null(qc, count_key);
  // An empty result means the count was not recorded, and the `add` helper of write_qc_block then
  // leaves the row out. A recorded zero is different: it gives "0 segments" and stops before the
  // durations.
  if (!count.is_number()) return "";
  std::string value = esc(count) + (count == 1 ? " segment" : " segments");
  if (count.get<double>() <= 0) return value;
  double longest = 0, total = 0;
  bool measured = false;
  if (std::string_view(type) == "black") {
    // A missing black figure is shown as 0, because the durations are printed for this kind
    // whatever was stored.
    longest = to_float(member_or_null(qc, "longest_black_s")).value_or(0);
    total = to_float(member_or_null(qc, "total_black_s")).value_or(0);
    measured = true;
  } else if (const Json& events = member_or_null(qc, "events"); events.is_array()) {
    for (const Json& e : events) {
      // Json compares with a C string by content, so events of the other kinds are skipped. Two
      // freezes of 2 and 3.5 seconds give a longest of 3.5 and a total of 5.5. Events without a
      // usable duration are passed over, and if none has one, only the count is shown.
      if (member_or_null(e, "type") != type) continue;
      if (const auto d = to_float(member_or_null(e, "duration"))) {
        longest = std::max(longest, *d);
        total += *d;
        measured = true;
      }
    }
  }
  if (measured) value += " &middot; longest " + seconds_html(longest) + " &middot; total " + seconds_html(total);
  return value;
}

// What the QC pass found, or the one line that says it did not run, so that
// a metadata check is never mistaken for a full inspection.
void write_qc_block(std::string& out, const Json& properties) {
  const Json& qc = member_or_null(object_or_empty(properties), "qc");
  if (!qc.is_object()) {
    out +=
        "<div class=\"qc qc-none\">Signal QC not run: only the file's declared properties and loudness were "
        "checked.</div>\n";
    return;
  }
  out += "<div class=\"qc\"><h2>Signal QC</h2>\n";
  const Json& note = member_or_null(qc, "note");
  if (is_truthy(note)) out += "<p class=\"qc-note\">" + esc(note) + "</p>\n";
  // Anything but a stored true, including a missing flag, counts as an unfinished pass, and no
  // figures are shown. The stored note explains it when there is one, otherwise the general
  // sentence does. The block's div must be closed before this early return.
  if (member_or_null(qc, "analyzed") != true) {
    if (!is_truthy(note)) out += "<p class=\"qc-note\">The QC pass did not complete.</p>\n";
    out += "</div>\n";
    return;
  }
  std::vector<std::pair<std::string, std::string>> rows;
  // Drops rows whose value is empty, so callers can pass the result of qc_kind_value without
  // testing it.
  const auto add = [&rows](const char* label, std::string value) {
    if (!value.empty()) rows.emplace_back(label, std::move(value));
  };
  add("Black", qc_kind_value(qc, "black", "black_segment_count"));
  add("Freeze", qc_kind_value(qc, "freeze", "freeze_segment_count"));
  // Only an explicit false says that there is no audio. A record without the flag goes to the
  // other branch and shows whatever audio figures it holds.
  if (member_or_null(qc, "has_audio") == false) {
    add("Silence", "no audio");
  } else {
    add("Silence", qc_kind_value(qc, "silence", "silence_segment_count"));
    if (const Json& peak = member_or_null(qc, "audio_peak_dbfs"); peak.is_number())
      add("Audio peak", esc(peak) + " dBFS");
    if (const Json& clip = member_or_null(qc, "audio_clipping_suspected"); clip.is_boolean())
      add("Clipping", clip.get<bool>() ? "suspected (peak at or above -0.1 dBFS)" : "not suspected");
  }
  // The comparison is numeric, so both 0 and 0.0 read as "none".
  if (const Json& errors = member_or_null(qc, "decode_errors"); errors.is_number())
    add("Decode errors", errors == 0 ? std::string("none") : esc(errors));
  out += "<div class=\"filesum\">\n";
  for (const auto& [label, value] : rows)
    out += "<div class=\"s\"><div class=\"s-k\">" + label + "</div><div class=\"s-v\">" + value + "</div></div>\n";
  out += "</div>\n";

  const Json& events = member_or_null(qc, "events");
  if (events.is_array() && !events.empty()) {
    // The frame rate and the timecode record are handed to qc_timecode along with the start in
    // seconds, so the At column can be written as a timecode.
    const Json& fps = member_or_null(member_or_null(object_or_empty(properties), "video"), "fps");
    const Json& timecode = member_or_null(object_or_empty(properties), "timecode");
    out +=
        "<table class=\"data qc-events\">\n<thead><tr><th>At</th><th>Finding</th><th>Duration</th></tr></thead>\n"
        "<tbody>\n";
    std::size_t shown = 0;
    for (const Json& e : events) {
      // The test comes before the row is written and counts as it goes, so eight rows are written
      // and the ninth event ends the loop. With 11 events the line under the table says "and 3
      // more."
      if (shown++ == kQcEventsShown) break;
      const auto start = to_float(member_or_null(e, "start"));
      const auto duration = to_float(member_or_null(e, "duration"));
      out += "<tr><td>" + (start ? qc_timecode(*start, fps, timecode) : std::string()) + "</td><td>" +
             qc_event_finding(e) + "</td><td>" + (duration ? seconds_html(*duration) : std::string()) +
             "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
    if (events.size() > kQcEventsShown)
      out += "<p class=\"qc-more\">and " + std::to_string(events.size() - kQcEventsShown) + " more.</p>\n";
  }
  out += "</div>\n";
}

void spec_block(std::string& out, const Json& report_in, const Json& properties) {
  // A report that is not an object becomes an empty one, which also makes the call to find below
  // valid.
  const Json& report = object_or_empty(report_in);
  const Json& overall = member_or_null(report, "overall");
  const Json counts = report_counts(report);
  auto name = report.find("spec_name");

  out += "<section class=\"spec\">\n<div class=\"spec-head\"><div><h2>";
  // An absent name gives the heading "Spec", while a name stored as null gives an empty heading,
  // since esc turns null into nothing.
  out += name == report.end() ? std::string("Spec") : esc(*name);
  out += "</h2>";
  const Json& source = member_or_null(report, "source");
  // Version and verification date are shown only as details of a named organization, so without
  // one the whole source line is left out.
  if (const Json& org = member_or_null(source, "organization"); is_truthy(org)) {
    out += "<div class=\"spec-src\">Source: " + esc(org);
    if (const Json& v = member_or_null(source, "version"); is_truthy(v)) out += " &middot; " + esc(v);
    if (const Json& d = member_or_null(source, "last_verified"); is_truthy(d)) out += " &middot; verified " + esc(d);
    out += "</div>";
  }
  out += "</div><span class=\"verdict\" style=\"color:";
  out += kVerdictColor.of(overall);
  out += ";background:";
  out += kVerdictBg.of(overall);
  out += "\">" + esc(overall) + "</span></div>\n";
  out += "<div class=\"spec-counts\">" + count_text(counts, "PASS") + " pass &middot; " + count_text(counts, "FAIL") +
         " fail &middot; " + count_text(counts, "WARN") + " warn";
  // The subscript on a const Json requires the key to exist, unlike member_or_null. report_counts
  // therefore has to supply NOT_CHECKED even when the number is 0.
  if (counts["NOT_CHECKED"] != 0) out += " &middot; " + count_text(counts, "NOT_CHECKED") + " not checked";
  out += "</div>\n";
  out += "<table class=\"checks\">\n<thead><tr><th>Check</th><th>Required</th><th>Measured</th><th>Status</th></tr>"
         "</thead>\n<tbody>\n";
  // The properties are passed along so that a row marked "not checked" can say whether the pass
  // behind it ran.
  check_rows(out, member_or_null(report, "results"), properties);
  out += "</tbody>\n</table>\n</section>\n";
}

std::string stylesheet(const Json& verdict, CertificateFonts fonts, bool sound_checks) {
  // Without the import the family below names the font as installed, then
  // the system's own.
  std::string css;
  // CSS honours an import only ahead of the other rules, so this text must stay at the very start.
  // web_font_base_url returns no trailing slash, which is why the path begins with one.
  if (fonts == CertificateFonts::Web)
    css = "@import url('" + web_font_base_url() + "/css2?family=IBM+Plex+Sans:wght@400;500;600;700&display=swap');\n";
  css += R"css(*{box-sizing:border-box}
body{margin:0;background:#eef2ec;color:#15271e;font-family:"IBM Plex Sans",system-ui,-apple-system,sans-serif;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}
.sheet{max-width:800px;margin:32px auto;background:#fff;border-radius:16px;box-shadow:0 20px 60px -30px rgba(20,66,46,.4);overflow:hidden}
.top{display:flex;align-items:center;gap:14px;padding:28px 40px;border-bottom:1px solid #e6ece4}
.top .logo{width:44px;height:44px;border-radius:11px;overflow:hidden;display:inline-flex;flex:none}
.top .logo svg{width:100%;height:100%;display:block}
.top .brand{font-size:18px;font-weight:700;letter-spacing:-.01em}
.top .kind{margin:0 0 0 auto;font-size:12px;font-weight:600;letter-spacing:.16em;text-transform:uppercase;color:#56655c}
)css";
  // The banner rules are kept out of the fixed text because their two colours depend on the
  // verdict. The colours come from the constant tables, so no text from the run enters the
  // stylesheet.
  css += ".banner{display:flex;align-items:center;justify-content:space-between;gap:20px;padding:26px 40px;background:";
  css += kVerdictBg.of(verdict);
  css += "}\n.banner .fn{font-size:22px;font-weight:700;letter-spacing:-.02em;overflow-wrap:anywhere}\n"
         ".banner .vl{font-size:13.5px;color:#4a584f;margin-top:4px}\n"
         ".banner .vd{font-size:30px;font-weight:800;letter-spacing:.02em;color:";
  css += kVerdictColor.of(verdict);
  css += "}\n";
  // On narrow screens the table heads are hidden and each cell gets its label from a ::before rule
  // chosen by column or class. Moving a column in check_rows, audio_tracks_block or write_qc_block
  // means changing these rules too. A checks table with a .st chip is labelled Required and
  // Measured; one without is labelled Integrated, True peak and Range. The media blocks come after
  // the general rules because, at equal specificity, the later rule wins.
  css += R"css(.meta{display:grid;grid-template-columns:repeat(auto-fit,minmax(170px,1fr));gap:1px;background:#e6ece4}
.meta .m{background:#fff;padding:16px 20px}
.m-k{font-size:11px;text-transform:uppercase;letter-spacing:.08em;color:#5c6b61}
.m-v{font-size:14px;font-weight:600;margin-top:4px;overflow-wrap:anywhere;word-break:break-word}
.filesum{display:grid;grid-template-columns:1fr 1fr;gap:1px 32px;padding:20px 40px;background:#fff}
.filesum .s{display:flex;justify-content:space-between;gap:16px;padding:8px 0;border-bottom:1px solid #f0f3ee;font-size:13.5px}
.s-k{color:#56655c}
.filesum .s{min-width:0}
.s-v{font-weight:600;text-align:right;overflow-wrap:anywhere}
.spec{padding:24px 40px;border-top:1px solid #e6ece4}
.spec-head{display:flex;align-items:flex-start;justify-content:space-between;gap:16px}
.spec-head h2{font-size:17px;margin:0}
.spec-src{font-size:12px;color:#5c6b61;margin-top:4px}
.verdict{font-size:13px;font-weight:700;padding:6px 14px;border-radius:999px;flex:none}
.spec-counts{font-size:12.5px;color:#56655c;margin:10px 0 14px}
table.checks{width:100%;border-collapse:collapse;font-size:13px;table-layout:fixed}
.checks th:nth-child(1){width:30%}
.checks th:nth-child(3){width:22%}
.checks th:nth-child(4){width:116px}
.checks th{text-align:left;font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#5c6b61;font-weight:600;padding:8px 10px;border-bottom:1px solid #e6ece4}
.checks td{padding:10px;border-bottom:1px solid #f0f3ee;vertical-align:top;overflow-wrap:anywhere}
.c-label{font-weight:600}
.c-req,.c-act{color:#4a584f}
.c-st{text-align:right;white-space:nowrap}
.st{font-size:11.5px;font-weight:700;padding:3px 9px;border-radius:6px}
.st-why{display:block;white-space:normal;font-size:11px;color:#5c6b61;margin-top:4px}
.foot{padding:20px 40px 28px;font-size:11.5px;color:#5c6b61;line-height:1.6}
.c-exp{font-size:12px;color:#5c6b61;margin-top:2px}
.fix-row td{padding:0 10px 10px;border-bottom:1px solid #f0f3ee}
.checks tr:has(+ .fix-row) td{border-bottom:none}
.c-fix{font-size:12.5px;color:#4a584f}
.tracks,.qc{padding:16px 40px 20px;border-top:1px solid #e6ece4}
.tracks h2,.qc h2{font-size:13px;text-transform:uppercase;letter-spacing:.08em;color:#56655c;margin:0 0 8px}
.qc .filesum{padding:0}
.qc-none{font-size:13px;color:#56655c}
.rn{font-size:13px;color:#4a584f;padding:3px 0;overflow-wrap:anywhere}
.rn-k{font-weight:600;color:#1d2a22;margin-right:6px}
.qc-note{font-size:13px;color:#8a5a00;font-weight:600;margin:0 0 8px}
.qc-more{font-size:12px;color:#5c6b61;margin:6px 0 0}
table.data{width:100%;border-collapse:collapse;font-size:12.5px;margin-top:8px}
.data th{text-align:left;font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#5c6b61;font-weight:600;padding:6px 8px;border-bottom:1px solid #e6ece4}
.data td{padding:6px 8px;border-bottom:1px solid #f0f3ee}
a{color:#0e9d59}
@media (max-width:600px){
.sheet{margin:0;border-radius:0}
.top,.banner,.filesum,.spec,.foot,.tracks,.qc{padding-left:20px;padding-right:20px}
.banner{flex-wrap:wrap}
.filesum{grid-template-columns:1fr}
table.checks{table-layout:auto;font-size:12px}
.checks th,.checks td{padding:8px 6px}
.checks th:nth-child(n){width:auto}
}
@media (max-width:480px){
table.checks,table.data,.checks tbody,.data tbody,.checks tr,.data tr,.checks td,.data td{display:block;width:auto}
.checks thead,.data thead{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}
.checks tr,.data tr{padding:8px 0;border-bottom:1px solid #f0f3ee}
.checks td,.data td,.fix-row td{padding:2px 0;border:0;text-align:left}
.checks td::before,.data td::before{color:#56655c}
.checks:has(.st) .c-req::before{content:"Required: "}
.checks:has(.st) .c-act::before{content:"Measured: "}
.checks:not(:has(.st)) .c-req::before{content:"Integrated: "}
.checks:not(:has(.st)) .c-act::before{content:"True peak: "}
.checks:not(:has(.st)) .c-st::before{content:"Range: "}
.tracks td:nth-child(1)::before{content:"Track "}
.tracks td:nth-child(2)::before{content:"Codec: "}
.tracks td:nth-child(3)::before{content:"Channels: "}
.tracks td:nth-child(4)::before{content:"Sample rate: "}
.tracks td:nth-child(5)::before{content:"Bit depth: "}
.tracks td:nth-child(6)::before{content:"Language: "}
.qc-events td:nth-child(1)::before{content:"At: "}
.qc-events td:nth-child(2)::before{content:"Finding: "}
.qc-events td:nth-child(3)::before{content:"Duration: "}
.data td:empty,.fix-row td:first-child{display:none}
.checks tr:has(+ .fix-row){padding-bottom:0;border-bottom:none}
}
@media print{
body{background:#fff;-webkit-print-color-adjust:exact;print-color-adjust:exact}
.sheet{box-shadow:none;margin:0;max-width:none;border-radius:0}
.checks tr,.filesum .s,.meta .m{break-inside:avoid}
.spec-head{break-after:avoid}
}
)css";
  // Only pages that have the sound table carry its narrow-screen labels, so
  // a run without the further analyses keeps its page as it was.
  if (sound_checks)
    css += "@media (max-width:480px){\n"
           ".qc-sound td:nth-child(1)::before{content:\"Track \"}\n"
           ".qc-sound td:nth-child(2)::before{content:\"Channels: \"}\n"
           ".qc-sound td:nth-child(3)::before{content:\"Phase: \"}\n"
           ".qc-sound td:nth-child(4)::before{content:\"Dual mono: \"}\n"
           ".qc-sound td:nth-child(5)::before{content:\"Silent: \"}\n"
           ".qc-sound td:nth-child(6)::before{content:\"DC offset: \"}\n"
           ".qc-sound td:nth-child(7)::before{content:\"LFE above 120 Hz: \"}\n"
           "}\n";
  return css;
}

bool usable_font_base(std::string_view url) {
  // The scheme takes up 8 characters and must match exactly, in lower case. An address that stops
  // right after it has no host and is refused.
  if (url.substr(0, 8) != "https://" || url.size() == 8) return false;
  // The allowed characters leave out quotes, brackets, spaces and backslashes, any of which could
  // end the url('...') the address is placed in. The cast is needed because isalnum is undefined
  // for negative char values.
  for (char c : url.substr(8))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '/' || c == '_' ||
          c == '~'))
      return false;
  return true;
}

}  // namespace

// The address is worked out once, on the first call, and kept until the program ends. A later
// change to the environment variable has no effect, and the returned reference stays valid.
const std::string& web_font_base_url() {
  // The address lands inside the stylesheet, so an override that is not a
  // plain https address is ignored rather than spliced into the page.
  static const std::string url = [] {
    std::string base(kWebFontBaseUrl);
    // An unset or refused override leaves the built-in address in place. Slashes at the end are
    // then removed, since stylesheet() adds its own, and the length limit keeps that loop from
    // eating into the scheme.
    if (const char* env = std::getenv("CORVANE_FONT_BASE_URL"); env && usable_font_base(env)) base = env;
    while (base.size() > 8 && base.back() == '/') base.pop_back();
    return base;
  }();
  return url;
}

// Label and note are returned as plain text, unlike the rows of file_summary, so whoever puts them
// into HTML must escape both. Notes that are empty or not strings are skipped.
std::vector<std::pair<std::string, std::string>> reading_note_rows(const Json& properties) {
  std::vector<std::pair<std::string, std::string>> rows;
  const Json& notes = member_or_null(object_or_empty(properties), "reading_notes");
  if (!notes.is_object()) return rows;
  for (const auto& [field, note] : notes.items())
    if (note.is_string() && !note.get_ref<const std::string&>().empty())
      rows.emplace_back(std::string(reading_note_label(field)), note.get<std::string>());
  return rows;
}

// The usual way for a stored value to enter the page: it is turned into text, with null as
// nothing, and then escaped. Applying it to a result of its own would escape the markup characters
// twice.
std::string esc(const Json& value) { return escape_markup(text_form(value, "")); }

// Shows a timestamp as local date and time. Text that does not parse, a time that cannot be
// converted and a value that is not a string all fall back to the stored value, escaped.
std::string fmt_ts(const Json& value) {
  if (value.is_string()) {
    // The parsed value is in microseconds. Division drops the fraction towards zero, so one second
    // is taken off when a negative remainder is left: -1 gives 0 - 1 = -1, the last second before
    // 1970, while 1,500,000 gives 1.
    if (auto us = parse_iso_timestamp_us(value.get_ref<const std::string&>())) {
      // Whole seconds, rounded down also before 1970.
      std::string text = format_local(static_cast<std::time_t>(*us / 1'000'000 - (*us % 1'000'000 < 0)));
      if (!text.empty()) return text;
    }
  }
  return esc(value);
}

// Divides by 1024 until the number is below 1024 or the unit is TB: 512 gives "512 B" and 1536
// gives "1.50 KB". Larger sizes stay in TB, so the loop always ends and never reads past the unit
// table. A value that is not numeric gives an empty string.
std::string fmt_size(const Json& value) {
  auto v = to_float(value);
  if (!v) return std::string();
  double size = *v;
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  char buf[400];
  for (int i = 0;; ++i) {
    if (size < 1024 || i == 4) {
      if (i == 0)
        std::snprintf(buf, sizeof buf, "%.0f B", size);
      else
        std::snprintf(buf, sizeof buf, "%.2f %s", size, kUnits[i]);
      return buf;
    }
    size /= 1024;
  }
}

std::string fmt_duration(const Json& value) {
  auto v = to_float(value);
  // Beyond 64-bit seconds (and for inf/nan) there is no clock time to show.
  if (!v || !std::isfinite(*v) || std::fabs(*v) >= 9.2e18) return std::string();
  // Fractions are dropped towards zero, so 3725.9 becomes 3725 and is shown as "01:02:05", and
  // -0.5 becomes "00:00:00" without a sign. Hours do not wrap into days: 360000 seconds read
  // "100:00:00".
  const auto seconds = static_cast<std::int64_t>(std::trunc(*v));
  const std::uint64_t magnitude = seconds < 0 ? static_cast<std::uint64_t>(-seconds) : static_cast<std::uint64_t>(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", seconds < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 3600), static_cast<unsigned long long>(magnitude / 60 % 60),
                static_cast<unsigned long long>(magnitude % 60));
  return buf;
}

// Derives the reference from the id, file name, verdict and timestamp alone, so rendering the same
// run again gives the same reference. The order, the dashes and the word "None" for a missing
// value are all part of the hashed text; changing any of them changes the reference of runs that
// already have one.
std::string run_reference(const Json& run) {
  const std::string text = text_form(member_or_null(run, "id"), "None") + "-" +
                           text_form(member_or_null(run, "file_name"), "None") + "-" +
                           text_form(member_or_null(run, "verdict"), "None") + "-" +
                           text_form(member_or_null(run, "ts"), "None");
  // Keeps the first 10 of the 40 hex digits, which makes the reference short enough to read out
  // but not strictly unique.
  std::string out = sha1_hex(text).substr(0, 10);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string render_certificate(const Json& run, std::string_view app_version, std::string_view logo_svg,
                               CertificateFonts fonts) {
  // Supplies the current time for the footer; the other overload does all the work and lets the
  // caller choose that time.
  return render_certificate(run, app_version, logo_svg, std::chrono::system_clock::now(), fonts);
}

std::string render_certificate(const Json& run, std::string_view app_version, std::string_view logo_svg,
                               std::chrono::system_clock::time_point generated, CertificateFonts fonts) {
  const Json& verdict = member_or_null(run, "verdict");
  // Escaped once here and used as it is in the title, the banner and the File entry.
  const std::string file_name = esc(member_or_null(run, "file_name"));
  const std::string reference = run_reference(run);

  std::string html;
  // Only saves repeated growth of the string; a longer page still grows as needed.
  html.reserve(16384);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>Delivery Certificate \xE2\x80\x94 " + file_name + "</title>\n<style>\n";
  // has_sound_checks decides whether the labels for the sound table are included, so its answer
  // has to agree with whether signal_analysis_sections writes that table.
  html += stylesheet(verdict, fonts, has_sound_checks(object_or_empty(member_or_null(run, "properties"))));
  html += "</style>\n</head>\n<body>\n<main class=\"sheet\">\n";

  html += "<div class=\"top\"><span class=\"logo\">";
  // Inserted as it stands, because it is markup itself; the caller must pass a complete SVG
  // element.
  html += logo_svg;
  html += "</span><span class=\"brand\">Corvane</span><h1 class=\"kind\">Delivery Certificate</h1></div>\n";

  html += "<div class=\"banner\"><div><div class=\"fn\">" + file_name + "</div><div class=\"vl\">";
  html += verdict_line(verdict, member_or_null(run, "reports"));
  html += "</div></div><div class=\"vd\">" + esc(verdict) + "</div></div>\n";

  html += "<div class=\"meta\">\n";
  // Writes one entry of the details grid. Label and value go in unescaped, so the value must
  // already be HTML, as the results of esc, fmt_size and fmt_ts are.
  auto meta = [&](std::string_view label, const std::string& value) {
    html += "<div class=\"m\"><div class=\"m-k\">";
    html += label;
    html += "</div><div class=\"m-v\">" + value + "</div></div>\n";
  };
  meta("File", file_name);
  if (const Json& size = member_or_null(run, "file_size"); is_truthy(size)) meta("Size", fmt_size(size));
  meta("Validated on", fmt_ts(member_or_null(run, "ts")));
  meta("Reference", reference);
  html += "</div>\n";

  const auto summary = file_summary(member_or_null(run, "properties"));
  if (!summary.empty()) {
    html += "<div class=\"filesum\">\n";
    for (const auto& [label, value] : summary)
      html += "<div class=\"s\"><div class=\"s-k\">" + label + "</div><div class=\"s-v\">" + value + "</div></div>\n";
    html += "</div>\n";
  }

  // The rows arrive as plain text, so label and note are escaped as they are written. The block
  // borrows the `tracks` class for its spacing and heading style.
  if (const auto notes = reading_note_rows(member_or_null(run, "properties")); !notes.empty()) {
    html += "<div class=\"tracks readnotes\"><h2>How the file was read</h2>\n";
    for (const auto& [label, note] : notes)
      html += "<div class=\"rn\"><span class=\"rn-k\">" + escape_markup(label) + "</span> " + escape_markup(note) +
              "</div>\n";
    html += "</div>\n";
  }

  audio_tracks_block(html, member_or_null(run, "properties"));
  // The reports are passed as well as the properties, since the section is built from both. Like
  // the calls around it, its place here sets its place on the page.
  html += loudness_section(object_or_empty(member_or_null(run, "properties")), member_or_null(run, "reports"));
  write_qc_block(html, member_or_null(run, "properties"));
  html += signal_analysis_sections(object_or_empty(member_or_null(run, "properties")));

  // The sections follow the stored order of the reports. When the reports are not a list this step
  // is skipped and the page is still closed properly.
  if (const Json& reports = member_or_null(run, "reports"); reports.is_array())
    for (const Json& report : reports) spec_block(html, report, object_or_empty(member_or_null(run, "properties")));

  html += "<div class=\"foot\">Generated locally by Corvane";
  if (!app_version.empty()) html += " v" + escape_markup(app_version);
  // The footer carries the time of rendering, while "Validated on" above shows the time stored
  // with the run, so the two can differ on a certificate made later.
  html += " on " + format_local(std::chrono::system_clock::to_time_t(generated)) + ".\n";
  html += "This is a self-reported validation summary produced from the file's own metadata and signal;\n";
  html += "it is not a third-party-audited certificate. Reference <b>" + reference + "</b>.</div>\n";
  html += "</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace corvane
