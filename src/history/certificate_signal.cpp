/*
 * Turns the signal QC record of a run into the certificate's HTML blocks on levels, flashing,
 * interlace, active picture and sound. The entry point takes the record only if the analysis ran,
 * then hands each part that is present to its own function. Those functions collect label and
 * value rows, and one shared writer drops the empty rows and wraps the rest. An empty string
 * therefore means "not recorded" throughout, while a dash marks an unknown table cell or
 * percentage. Times are shown in the file's own timecode through a small clock passed along. The
 * wording for a single QC event is made here as well.
 */
#include "history/certificate_signal.h"

#include "core/numbers.h"
#include "core/text.h"
#include "history/certificate.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/qc_report.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Shown when the record carries no note of its own.
constexpr const char* kPseNote = "A screening check for flashing and regular patterns, not a certified test.";
constexpr const char* kDash = "&mdash;";

std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::string fixed(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// A percentage of the record in the places it is stored with.
std::string pct(const Json& v, int places) { return v.is_number() ? fixed(v.get<double>(), places) + " %" : kDash; }

// Both sides are needed; with only one the result is empty, which makes the row disappear.
std::string size_html(const Json& width, const Json& height) {
  return width.is_number() && height.is_number() ? esc(width) + "&times;" + esc(height) : "";
}

// Seconds of the record in the file's own timecode.
struct Clock {
  // Both members are references into the run's properties, so a Clock must not outlive them.
  const Json& fps;
  const Json& timecode;
  std::string at(const Json& t) const { return t.is_number() ? qc_timecode(t.get<double>(), fps, timecode) : ""; }
};

// A row whose value is "" was not recorded and is left out.
void section(std::string& out, const char* kind, const char* title, const Rows& rows, const std::string& note = "",
             const std::string& after = "") {
  // Everything passed in is written as it stands, so callers must escape values taken from the run
  // before they get here. The text in after follows the rows inside the same block.
  out += "<div class=\"qc qc-";
  out += kind;
  out += "\"><h2>";
  out += title;
  out += "</h2>\n";
  if (!note.empty()) out += "<p class=\"qc-note\">" + note + "</p>\n";
  std::string cells;
  for (const auto& [label, value] : rows)
    if (!value.empty())
      cells += "<div class=\"s\"><div class=\"s-k\">" + label + "</div><div class=\"s-v\">" + value + "</div></div>\n";
  // With no rows left, the sentence about missing figures appears only if nothing follows; a table
  // in after speaks for itself.
  if (!cells.empty())
    out += "<div class=\"filesum\">\n" + cells + "</div>\n";
  else if (after.empty())
    out += "<p class=\"qc-more\">The pass recorded no figures.</p>\n";
  out += after + "</div>\n";
}

// The share of a frame over which it counts as out, "1 %".
std::string limit_html(const Json& levels) {
  // A record that does not state its limit is read as using 1 %.
  const Json& limit = member_or_null(levels, "limit_pct");
  return escape_markup(format_value(limit.is_number() ? limit : Json(1.0))) + " %";
}

// "100 frames over 1 % &middot; worst 12.50 % at 00:00:03:01"
std::string levels_value(const Json& levels, const char* count_key, const char* worst_key, const char* worst_t_key,
                         const Clock& clock) {
  const Json& frames = member_or_null(levels, count_key);
  // A missing count drops the row, whereas a count of 0 is a result and reads "no frame over 1 %".
  if (!frames.is_number()) return "";
  const std::string over = " over " + limit_html(levels);
  // The singular is used for exactly one frame: "1 frame over 1 %", "2 frames over 1 %".
  std::string value = frames == 0 ? "no frame" + over : esc(frames) + (frames == 1 ? " frame" : " frames") + over;
  // The worst share is added whenever it is recorded, and its time only if that is recorded too,
  // so the text never ends in a bare "at".
  if (const Json& worst = member_or_null(levels, worst_key); worst.is_number()) {
    value += " &middot; worst " + pct(worst, 2);
    if (const Json& t = member_or_null(levels, worst_t_key); t.is_number()) value += " at " + clock.at(t);
  }
  return value;
}

void levels_section(std::string& out, const Json& levels, const Clock& clock) {
  Rows rows;
  const Json& mode = member_or_null(levels, "mode");
  // Only "hdr" selects the HDR wording and limits; any other mode text is presented as SDR.
  // Without a mode neither row is written, so no limits are claimed for a reading that is unknown.
  const bool hdr = mode == "hdr";
  if (mode.is_string()) {
    std::string read = hdr ? "HDR" : "SDR";
    if (const Json& range = member_or_null(levels, "range"); range.is_string())
      read += " &middot; " + esc(range) + " range";
    if (const Json& matrix = member_or_null(levels, "matrix"); matrix.is_string()) read += " &middot; " + esc(matrix);
    rows.emplace_back("Read as", read);
    rows.emplace_back("Limits", std::string(hdr ? "-7 % to 109 %" : "-5 % to 105 %") + " of nominal (" +
                                    limit_html(levels) + " of a frame)");
  }
  if (const Json& frames = member_or_null(levels, "frames"); frames.is_number())
    rows.emplace_back("Frames checked", esc(frames));
  rows.emplace_back("Out of range",
                    levels_value(levels, "frames_out_of_range", "worst_out_of_range_pct", "worst_out_of_range_t", clock));
  rows.emplace_back("Out of gamut",
                    levels_value(levels, "frames_out_of_gamut", "worst_out_of_gamut_pct", "worst_out_of_gamut_t", clock));
  if (const Json& first = member_or_null(levels, "first_t"); first.is_number())
    rows.emplace_back("First at", clock.at(first));
  const Json& lo = member_or_null(levels, "luma_min_pct");
  const Json& hi = member_or_null(levels, "luma_max_pct");
  // A range needs both ends, so one of them alone is not shown.
  if (lo.is_number() && hi.is_number()) rows.emplace_back("Luma", pct(lo, 1) + " to " + pct(hi, 1) + " of nominal");
  section(out, "levels", "Legal levels and gamut", rows);
}

// Three outcomes: no number gives an empty value and no row, 0 gives "none", and anything else
// gives the total with the busiest second. A total of 12 with a maximum of 4 reads as 12, at most
// 4 in one second, then the time if known and the limit of 3.
std::string flashes_value(const Json& total, const Json& most, const Json& at, const Clock& clock) {
  if (!total.is_number()) return "";
  if (total == 0) return "none";
  std::string value = esc(total) + " &middot; at most " + esc(most) + " in one second";
  // The time is given only when the busiest second holds at least one flash, as otherwise it
  // points at nothing.
  if (most.is_number() && most.get<double>() > 0 && at.is_number()) value += " at " + clock.at(at);
  return value + " (limit 3)";
}

// The caller must pass an array of events, empty if need be. The general flash figures carry their
// own time in the record; the time for red flashes has to be found among the events.
void pse_section(std::string& out, const Json& pse, const Json& events, const Clock& clock) {
  Rows rows;
  const Json& worst_t = member_or_null(pse, "worst_second_t");
  rows.emplace_back("Flashes", flashes_value(member_or_null(pse, "flash_count"), member_or_null(pse, "max_flashes_per_s"),
                                             worst_t, clock));
  // The worst red second is that of the red run holding the most.
  Json red_t = nullptr;
  const Json& red_most = member_or_null(pse, "max_red_flashes_per_s");
  // The first red run is kept as a fallback, then replaced by the first one whose count equals the
  // recorded maximum, which ends the search. With a maximum of 5 and runs of 3, 5 and 5, the start
  // of the second run is used.
  for (const Json& e : events)
    if (member_or_null(e, "type") == "red_flash" && (red_t.is_null() || member_or_null(e, "flashes") == red_most)) {
      red_t = member_or_null(e, "start");
      if (member_or_null(e, "flashes") == red_most) break;
    }
  rows.emplace_back("Red flashes", flashes_value(member_or_null(pse, "red_flash_count"), red_most, red_t, clock));
  rows.emplace_back("Regular patterns", esc(member_or_null(pse, "pattern_count")));
  // Shows how many entries the list has, so an empty list gives 0 and a missing one gives no row.
  if (const Json& seconds = member_or_null(pse, "flash_seconds"); seconds.is_array())
    rows.emplace_back("Seconds with flashes", std::to_string(seconds.size()));
  if (const Json& transfer = member_or_null(pse, "transfer"); transfer.is_string()) {
    // Three known transfers get their usual names; any other text is shown escaped, so a new value
    // still appears. The display white is part of this row and is not shown without a transfer.
    std::string read = transfer == "pq" ? "PQ" : transfer == "hlg" ? "HLG" : transfer == "sdr" ? "SDR" : esc(transfer);
    if (const Json& nits = member_or_null(pse, "display_white_nits"); nits.is_number())
      read += " &middot; display white " + esc(nits) + " cd/m&sup2;";
    rows.emplace_back("Luminance read as", read);
  }
  const Json& note = member_or_null(pse, "note");
  section(out, "pse", "Flashing and patterns (PSE)", rows, note.is_string() ? esc(note) : std::string(kPseNote));
}

// Only the two interlaced codes are spelled out; every other value passes through as its own
// escaped text.
std::string scan_html(const Json& scan) {
  if (scan == "tff") return "interlaced, top field first";
  if (scan == "bff") return "interlaced, bottom field first";
  return esc(scan);
}

void interlace_section(std::string& out, const Json& il) {
  Rows rows;
  // A field order the file does not state is a finding of its own.
  const Json& declared = member_or_null(il, "declared");
  // "not declared" is written only if a scan was detected. With neither known, the row is left to
  // the text of the null value.
  rows.emplace_back("Declared", declared.is_null() && member_or_null(il, "detected").is_string() ? "not declared"
                                                                                                  : scan_html(declared));
  rows.emplace_back("Detected", scan_html(member_or_null(il, "detected")));
  // The progressive count stands for the whole set: when it is a number, the other three are
  // written beside it without a check of their own.
  if (member_or_null(il, "progressive").is_number())
    rows.emplace_back("Frames", esc(member_or_null(il, "progressive")) + " progressive &middot; " +
                                    esc(member_or_null(il, "tff")) + " TFF &middot; " +
                                    esc(member_or_null(il, "bff")) + " BFF &middot; " +
                                    esc(member_or_null(il, "undetermined")) + " undetermined");
  rows.emplace_back("Repeated fields", esc(member_or_null(il, "repeated_fields")));
  const Json& verdict = member_or_null(il, "verdict");
  static constexpr std::pair<std::string_view, std::string_view> kVerdicts[] = {
      {"ok", "consistent with the declared scan"},
      {"interlaced_declared_progressive", "interlaced, declared progressive"},
      {"telecined_declared_progressive", "telecined, declared progressive"},
      {"field_order_mismatch", "field order differs from the declared one"},
      {"undetermined", "undetermined"},
  };
  // Starts with the stored word and replaces it if the table knows it, so a verdict missing from
  // the table is shown raw instead of being lost.
  std::string text = esc(verdict);
  for (const auto& [key, words] : kVerdicts)
    if (verdict == key) text = std::string(words);
  rows.emplace_back("Verdict", text);
  section(out, "interlace", "Interlace", rows);
}

void active_picture_section(std::string& out, const Json& ap) {
  Rows rows;
  rows.emplace_back("Frame", size_html(member_or_null(ap, "frame_width"), member_or_null(ap, "frame_height")));
  std::string active = size_html(member_or_null(ap, "width"), member_or_null(ap, "height"));
  // The aspect is only added to a known size; on its own it would make a row without an area. It
  // is given in words first and then as the stored number.
  if (const auto aspect = number(member_or_null(ap, "aspect")); aspect && !active.empty())
    active += " &middot; " + escape_markup(aspect_text(*aspect)) + " (" + esc(member_or_null(ap, "aspect")) + ")";
  rows.emplace_back("Active area", active);
  rows.emplace_back("Bars", esc(member_or_null(ap, "bars")));
  // The share is stored as a fraction, so 0.95 is shown as 95 %.
  if (const auto share = number(member_or_null(ap, "share")))
    rows.emplace_back("Share of the programme", format_value(Json(round_to(*share * 100, 1))) + " %");
  rows.emplace_back("Other active areas", esc(member_or_null(ap, "changes")));
  section(out, "active", "Active picture", rows);
}

std::string phase_cell(const Json& check) {
  const Json& seconds = member_or_null(check, "out_of_phase_s");
  if (!seconds.is_number()) return kDash;
  const Json& passages = member_or_null(check, "out_of_phase_segments");
  // "in phase" needs a total of 0 and no recorded passage. A passage counted with a total of 0 s
  // is still reported as out of phase.
  if (seconds.get<double>() <= 0 && !(passages.is_number() && passages.get<double>() > 0)) return "in phase";
  return esc(seconds) + " s out of phase in " + esc(passages) + (passages == 1 ? " passage" : " passages");
}

std::string dual_mono_cell(const Json& check) {
  const Json& dual = member_or_null(check, "dual_mono");
  // Anything but a true or false means the test gave no answer, so the cell shows a dash and not
  // "no".
  if (!dual.is_boolean()) return kDash;
  const Json& difference = member_or_null(check, "difference_db");
  return std::string(dual == true ? "yes" : "no") +
         (difference.is_number() ? " (L-R " + esc(difference) + " dB)" : std::string(" (identical channels)"));
}

std::string silent_cell(const Json& check) {
  const Json& silent = member_or_null(check, "silent_channels");
  std::string names;
  // When the list is absent the loop runs over a temporary empty array, which the range-for keeps
  // alive until it ends.
  for (const Json& c : silent.is_array() ? silent : Json::array()) names += (names.empty() ? "" : ", ") + esc(c);
  return names.empty() ? "none" : names;
}

std::string lfe_cell(const Json& check) {
  const Json& above = member_or_null(check, "lfe_above_120hz_db");
  // No figure for the LFE gives a dash; the words "full band" are added only when the record says
  // so outright.
  if (!above.is_number()) return kDash;
  return esc(above) + " dB" + (member_or_null(check, "lfe_full_band") == true ? " (full band)" : "");
}

void sound_section(std::string& out, const Json& checks, const Json& counts) {
  Rows rows;
  // The totals over all tracks are optional. Without them the rows stay empty and the block shows
  // only the table below.
  if (counts.is_object()) {
    rows.emplace_back("Tracks out of phase", esc(member_or_null(counts, "out_of_phase_tracks")));
    rows.emplace_back("Dual mono tracks", esc(member_or_null(counts, "dual_mono_tracks")));
    rows.emplace_back("Silent channels (LFE aside)", esc(member_or_null(counts, "silent_channels")));
    if (const Json& dc = member_or_null(counts, "dc_offset_max_pct"); dc.is_number())
      rows.emplace_back("Largest DC offset", pct(dc, 3));
    rows.emplace_back("LFE full band tracks", esc(member_or_null(counts, "lfe_full_band_tracks")));
  }
  std::string table =
      "<table class=\"data\">\n<thead><tr><th>Track</th><th>Channels</th><th>Phase</th><th>Dual mono</th>"
      "<th>Silent</th><th>DC offset</th><th>LFE above 120 Hz</th></tr></thead>\n<tbody>\n";
  for (const Json& check : checks) {
    const Json& layout = member_or_null(check, "layout");
    std::string channels = esc(member_or_null(check, "channels"));
    // The layout goes in brackets after the count, as in "6 (5.1)", or stands alone when there is
    // no count to put it after.
    if (is_truthy(layout)) channels += channels.empty() ? esc(layout) : " (" + esc(layout) + ")";
    // The track is shown exactly as stored, with no 1 added. The cells must follow the order of
    // the column headings above.
    table += "<tr><td>" + esc(member_or_null(check, "track")) + "</td><td>" + channels + "</td><td>" +
             phase_cell(check) + "</td><td>" + dual_mono_cell(check) + "</td><td>" + silent_cell(check) +
             "</td><td>" + pct(member_or_null(check, "dc_offset_max_pct"), 3) + "</td><td>" + lfe_cell(check) +
             "</td></tr>\n";
  }
  table += "</tbody>\n</table>\n";
  // Passing the table as after puts it below the totals and also keeps the sentence about missing
  // figures away.
  section(out, "sound", "Sound checks", rows, "", table);
}

// Gives an empty object unless the record exists and says it was analyzed, so later lookups simply
// find nothing. That object is static because the function returns a reference, which must stay
// valid after the call.
const Json& qc_of(const Json& properties) {
  static const Json none = Json::object();
  const Json& qc = member_or_null(properties, "qc");
  return qc.is_object() && member_or_null(qc, "analyzed") == true ? qc : none;
}

}  // namespace

bool has_sound_checks(const Json& properties) {
  const Json& checks = member_or_null(qc_of(properties), "audio_checks");
  return checks.is_array() && !checks.empty();
}

// The blocks come in a fixed order, and a part that is not an object is skipped. If the analysis
// did not run, every part is missing and the result is an empty string.
std::string signal_analysis_sections(const Json& properties) {
  const Json& qc = qc_of(properties);
  const Json& video = member_or_null(properties, "video");
  const Clock clock{member_or_null(video, "fps"), member_or_null(properties, "timecode")};
  const Json& events = member_or_null(qc, "events");
  std::string out;
  if (const Json& levels = member_or_null(qc, "levels"); levels.is_object()) levels_section(out, levels, clock);
  // The pattern code loops over the events directly, so anything but an array is swapped for an
  // empty one that lasts for the call.
  if (const Json& pse = member_or_null(qc, "pse"); pse.is_object())
    pse_section(out, pse, events.is_array() ? events : Json::array(), clock);
  if (const Json& il = member_or_null(qc, "interlace"); il.is_object()) interlace_section(out, il);
  if (const Json& ap = member_or_null(qc, "active_picture"); ap.is_object()) active_picture_section(out, ap);
  // The test must come first: it proves that the key exists, which the direct index into a
  // constant object relies on.
  if (has_sound_checks(properties)) sound_section(out, qc["audio_checks"], member_or_null(qc, "audio_check_counts"));
  return out;
}

// Returns HTML with the event's own texts escaped, so callers must not escape it again.
std::string qc_event_finding(const Json& event) {
  const Json& type = member_or_null(event, "type");
  // The worst share keeps two decimals, as in the levels block, and turns into a dash if it was
  // not recorded.
  if (type == "out_of_range" || type == "out_of_gamut")
    return std::string(type == "out_of_range" ? "out of range" : "out of gamut") + " &middot; worst " +
           pct(member_or_null(event, "worst_pct"), 2);
  if (type == "flash" || type == "red_flash")
    return std::string(type == "flash" ? "flashing" : "red flashing") + " &middot; " +
           esc(member_or_null(event, "flashes")) + " in one second";
  if (type == "pattern") return "regular pattern";
  if (type == "active_picture") {
    std::string text = "active area " + size_html(member_or_null(event, "width"), member_or_null(event, "height"));
    // The aspect is optional here; without it the text ends after the size.
    if (const auto aspect = number(member_or_null(event, "aspect")))
      text += " &middot; " + escape_markup(aspect_text(*aspect));
    return text;
  }
  if (type == "out_of_phase") return "out of phase &middot; track " + esc(member_or_null(event, "track"));
  // A type without wording of its own, such as one added later, is shown by its stored name.
  return esc(type);
}

}  // namespace corvane
