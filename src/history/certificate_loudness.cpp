/*
 * Builds the certificate's loudness section as one HTML string: a heading, a graph, a table of
 * programme groups and a table of tracks. The figures come from the run's loudness record, while
 * the tolerance window behind the curve is looked up in the reports of the checks. Each piece
 * returns an empty string or a dash when its data is absent, so the section shrinks instead of
 * failing. Track labels for check results are worked out here too, from the stored track or from
 * the field's path. Nothing is kept between calls.
 */
#include "history/certificate_loudness.h"

#include "history/certificate.h"
#include "specs_and_rules/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace corvane {
namespace {

// Sizes in SVG user units. The margins leave a plot area 670 wide (40 to 710) and 148 high (10 to
// 158); the axis labels are drawn in the left and bottom margins.
constexpr int kWidth = 720, kHeight = 180;
constexpr int kLeft = 40, kRight = 10, kTop = 10, kBottom = 22;

std::string fixed(double v, int places = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// Keeps a missing figure apart from a real 0, which callers could not do with a default value.
std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// The number keeps the text esc gives it; it is not rounded to the one decimal used for the
// graph's coordinates.
std::string unit_cell(const Json& v, const char* unit) {
  return v.is_number() ? esc(v) + " " + unit : std::string("&mdash;");
}

struct Band {
  double lo, hi;
  std::optional<double> target;
};

// The window a loudness check states as its bounds: target ± tolerance,
// or both ends of a range; a one-sided range draws no band.
std::optional<Band> band_of_bounds(const Json& bounds) {
  const auto target = number(member_or_null(bounds, "target"));
  const auto tolerance = number(member_or_null(bounds, "tolerance"));
  // The tolerance form wins when both forms are present. Target -23 with tolerance 0.5 gives the
  // window -23.5 to -22.5.
  if (target && tolerance) return Band{*target - *tolerance, *target + *tolerance, *target};
  const auto min = number(member_or_null(bounds, "min"));
  const auto max = number(member_or_null(bounds, "max"));
  if (min && max) return Band{*min, *max, std::nullopt};
  return std::nullopt;
}

// The same window read from the requirement's words, for runs stored
// before results kept their bounds: "must be -23 LUFS ± 0.5" or "must be
// between -24 LUFS and -22 LUFS".
std::optional<Band> band_of_text(const Json& required) {
  if (!required.is_string()) return std::nullopt;
  const std::string& text = required.get_ref<const std::string&>();
  double a = 0, b = 0;
  char unit[16];
  // The two escaped bytes are the UTF-8 form of the plus-minus sign. The width 15 leaves room for
  // the terminator in unit[16], and a count of 3 means that both numbers and the unit were read. A
  // "between" sentence stops this pattern at its first number, so the next one gets its turn.
  if (std::sscanf(text.c_str(), "must be %lf %15s \xC2\xB1 %lf", &a, unit, &b) == 3) return Band{a - b, a + b, a};
  if (std::sscanf(text.c_str(), "must be between %lf %15s and %lf", &a, unit, &b) == 3) return Band{a, b, std::nullopt};
  return std::nullopt;
}

// The first loudness result of the run's reports that states a window.
std::optional<Band> band_of(const Json& reports) {
  if (!reports.is_array()) return std::nullopt;
  for (const Json& report : reports) {
    const Json& results = member_or_null(report, "results");
    if (!results.is_array()) continue;
    for (const Json& r : results) {
      if (member_or_null(r, "field") != "loudness.integrated_lufs") continue;
      // A value missing from the file states no window, as its row states
      // no requirement.
      if (is_value_missing(r) || is_not_checked(r)) continue;
      // A result that has a bounds key is read from it alone: when the bounds give no window the
      // wording is not tried, and the search moves on to the next result.
      const auto band = r.is_object() && r.contains("bounds") ? band_of_bounds(r["bounds"])
                                                             : band_of_text(member_or_null(r, "required"));
      if (band) return band;
    }
  }
  return std::nullopt;
}

// Draws back to front, since SVG paints in document order: band, grid, event strips, curve, peak
// line. Without a short-term series there is no picture; a series holding only nulls still gives
// the axes, but no curve.
std::string graph(const Json& properties, const Json& loudness, const std::optional<Band>& band) {
  const Json& series = member_or_null(loudness, "series");
  const Json& values = member_or_null(series, "short_term");
  if (!values.is_array() || values.empty()) return "";
  // The scale runs from 0 down to -36 and only ever widens, in steps of 6, with at least 3 units
  // kept below the quietest value. A value of -40 gives floor(-43 / 6) * 6 = -48.
  double top = 0, bottom = -36;
  for (const Json& v : values)
    if (auto n = number(v)) bottom = std::min(bottom, std::floor((*n - 3) / 6) * 6);
  const auto peak = number(member_or_null(loudness, "true_peak_dbtp"));
  // A peak above 0 raises the top to the next multiple of 6: 1.2 gives 6, while -1 leaves it at 0.
  if (peak) top = std::max(top, std::ceil(*peak / 6) * 6);
  // The longest of the duration, one second per value, and 1. The last keeps the division in x
  // away from zero.
  const double span = std::max(
      {number(member_or_null(properties, "duration_s")).value_or(0.0), static_cast<double>(values.size()), 1.0});
  const auto x = [&](double t) { return kLeft + std::clamp(t / span, 0.0, 1.0) * (kWidth - kLeft - kRight); };
  // SVG y grows downwards, so the top of the scale maps to 10 and the bottom to 158; on the
  // default scale -18 lands at 84. The clamp holds a band or value outside the scale at its edge.
  // Top is at least 0 and bottom at most -36, so the divisor is never zero.
  const auto y = [&](double v) {
    return kTop + (top - std::clamp(v, bottom, top)) / (top - bottom) * (kHeight - kTop - kBottom);
  };

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                    std::to_string(kHeight) +
                    "\" role=\"img\" aria-label=\"Short-term loudness over time\" style=\"width:100%;height:auto;"
                    "display:block;font-family:inherit;font-size:10px\">";
  if (band)
    svg += "<rect x=\"" + fixed(kLeft) + "\" y=\"" + fixed(y(band->hi)) + "\" width=\"" +
           fixed(kWidth - kLeft - kRight) + "\" height=\"" + fixed(std::max(1.0, y(band->lo) - y(band->hi))) +
           "\" fill=\"#1c9a53\" fill-opacity=\".14\"/>";
  // Both ends are multiples of 6, so the last line falls exactly on the top; the default scale
  // gets seven lines.
  for (double v = bottom; v <= top; v += 6)
    svg += "<line x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kWidth - kRight) + "\" y1=\"" + fixed(y(v)) + "\" y2=\"" +
           fixed(y(v)) + "\" stroke=\"#e6ece4\"/><text x=\"" + fixed(kLeft - 5) + "\" y=\"" + fixed(y(v) + 3) +
           "\" text-anchor=\"end\" fill=\"#8a988e\">" + fixed(v, 0) + "</text>";
  const Json& qc = member_or_null(properties, "qc");
  if (const Json& events = member_or_null(qc, "events"); events.is_array())
    for (const Json& e : events)
      if (auto start = number(member_or_null(e, "start"))) {
        const auto end = number(member_or_null(e, "end"));
        // An event without an end, or one too short to see, is still drawn 2 units wide.
        const double w = end ? std::max(2.0, x(*end) - x(*start)) : 2.0;
        // A strip along the time axis: a silence of the whole file must not
        // cover the curve it is read against.
        constexpr double kStrip = 6;
        svg += "<rect x=\"" + fixed(x(*start)) + "\" y=\"" + fixed(kHeight - kBottom - kStrip) + "\" width=\"" +
               fixed(w) + "\" height=\"" + fixed(kStrip) + "\" fill=\"#b0770c\" fill-opacity=\".8\"><title>" +
               esc(member_or_null(e, "type")) + "</title></rect>";
      }
  std::string points;
  const auto flush = [&] {
    // Points are joined by a space, so a space means at least two of them. A lone value between
    // two gaps makes no line and is dropped.
    if (points.find(' ') != std::string::npos)
      svg += "<polyline fill=\"none\" stroke=\"#15271e\" stroke-width=\"1.5\" points=\"" + points + "\"/>";
    points.clear();
  };
  for (size_t i = 0; i < values.size(); ++i) {
    const auto v = number(values[i]);
    // A value that is not a number ends the current line, so the curve shows a gap instead of a
    // straight bridge across it.
    if (!v) {
      flush();
      continue;
    }
    if (!points.empty()) points += ' ';
    // Value i is placed at the end of its second: the first stands at 1 s, and the last still fits
    // because the span is at least the number of values.
    points += fixed(x(static_cast<double>(i + 1))) + "," + fixed(y(*v));
  }
  flush();
  if (peak)
    svg += "<line x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kWidth - kRight) + "\" y1=\"" + fixed(y(*peak)) +
           "\" y2=\"" + fixed(y(*peak)) + "\" stroke=\"#d33a32\" stroke-dasharray=\"4 3\"/><text x=\"" +
           fixed(kWidth - kRight - 2) + "\" y=\"" + fixed(y(*peak) - 3) +
           "\" text-anchor=\"end\" fill=\"#d33a32\">true peak " + esc(member_or_null(loudness, "true_peak_dbtp")) +
           " dBTP</text>";
  svg += "<text x=\"" + fixed(kLeft) + "\" y=\"" + fixed(kHeight - 6) + "\" fill=\"#8a988e\">0 s</text><text x=\"" +
         fixed(kWidth - kRight) + "\" y=\"" + fixed(kHeight - 6) + "\" text-anchor=\"end\" fill=\"#8a988e\">" +
         fixed(span, 0) + " s</text></svg>";
  return svg;
}

// One row per programme group when the tracks make more than one (a 5.1
// mix and its stereo version on eight mono tracks); the first group is the
// programme. Runs measured before groups were kept have none: "".
std::string programme_table(const Json& loudness) {
  const Json& groups = member_or_null(loudness, "programmes");
  // A single group gets no table of its own.
  if (!groups.is_array() || groups.size() < 2) return "";
  std::string out =
      "<table class=\"checks\" style=\"margin-bottom:18px\">\n<thead><tr><th>Programme</th><th>Layout</th><th>Integrated</th><th>True peak</th>"
      "<th>Range</th></tr></thead>\n<tbody>\n";
  size_t i = 0;
  for (const Json& g : groups) {
    ++i;
    const Json& name = member_or_null(g, "name");
    out += "<tr><td class=\"c-label\">" + (name.is_null() ? "Programme " + std::to_string(i) : esc(name));
    out += "</td><td>" + esc(member_or_null(g, "layout"));
    out += "</td><td class=\"c-req\">" + unit_cell(member_or_null(g, "integrated_lufs"), "LUFS");
    out += "</td><td class=\"c-act\">" + unit_cell(member_or_null(g, "true_peak_dbtp"), "dBTP");
    out += "</td><td class=\"c-st\">" + unit_cell(member_or_null(g, "lra"), "LU") + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  return out;
}

}  // namespace

// For "audio_tracks.1.codec" the match starts after the underscore, the part up to the next dot is
// "1", and the result is "Track 2". A rejected match does not end the search; a later "tracks." in
// the same field may still count.
std::optional<std::string> track_label(std::string_view field) {
  for (size_t at = field.find("tracks."); at != std::string_view::npos; at = field.find("tracks.", at + 1)) {
    // The word must start the field or follow a dot or underscore, so "subtracks.1" is not taken
    // for a track.
    if (at > 0 && field[at - 1] != '.' && field[at - 1] != '_') continue;
    std::string_view rest = field.substr(at + 7);
    const std::string_view part = rest.substr(0, rest.find('.'));
    if (part == "*") return "Every track";
    // Only a plain index passes, without leading zeros. The limit of six digits also keeps stoi
    // from throwing on overflow.
    if (part.empty() || part.size() > 6 || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    return "Track " + std::to_string(std::stoi(std::string(part)) + 1);
  }
  return std::nullopt;
}

std::optional<std::string> result_track_label(const Json& result) {
  // Once the track key exists it decides alone: a null there gives no label, even if the field
  // names a track.
  if (!result.is_object() || !result.contains("track")) {
    const Json& field = member_or_null(result, "field");
    return field.is_string() ? track_label(field.get_ref<const std::string&>()) : std::nullopt;
  }
  const Json& track = result["track"];
  if (track == "*") return "Every track";
  if (track.is_number_integer() && track.get<std::int64_t>() >= 0)
    return "Track " + std::to_string(track.get<std::int64_t>() + 1);
  return std::nullopt;
}

std::string loudness_section(const Json& properties, const Json& reports) {
  const Json& loudness = member_or_null(properties, "loudness");
  const Json& tracks = member_or_null(loudness, "tracks");
  // The tracks decide whether the section exists at all; a series or groups without them show
  // nothing.
  if (!tracks.is_array() || tracks.empty()) return "";
  std::string out = "<section class=\"spec\">\n<div class=\"spec-head\"><div><h2>Loudness</h2>";
  if (const Json& programme = member_or_null(loudness, "programme"); programme.is_string())
    out += "<div class=\"spec-src\">Programme: " + esc(programme) + "</div>";
  out += "</div></div>\n";
  out += graph(properties, loudness, band_of(reports));
  out += programme_table(loudness);
  out +=
      "<table class=\"checks\">\n<thead><tr><th>Track</th><th>Integrated</th><th>True peak</th><th>Range</th>"
      "</tr></thead>\n<tbody>\n";
  size_t i = 0;
  for (const Json& t : tracks) {
    // Tracks are numbered by their place in the array, from 1, which matches the labels made from
    // zero-based indexes.
    ++i;
    out += "<tr><td class=\"c-label\">Track " + std::to_string(i);
    if (member_or_null(t, "silent") == true) out += " (silent)";
    out += "</td><td class=\"c-req\">" + unit_cell(member_or_null(t, "integrated_lufs"), "LUFS");
    out += "</td><td class=\"c-act\">" + unit_cell(member_or_null(t, "true_peak_dbtp"), "dBTP");
    out += "</td><td class=\"c-st\">" + unit_cell(member_or_null(t, "lra"), "LU") + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";
  return out;
}

}  // namespace corvane
