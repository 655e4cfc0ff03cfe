#include "specs_and_rules/qc_report.h"

#include "core/numbers.h"
#include "media/qc.h"
#include "specs_and_rules/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

constexpr const char* kDecodeLabel = "File decodes completely";
constexpr const char* kDecodeRequired = "decodes to the end without errors";

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::string seconds_text(double seconds) { return format_value(Json(round_to(seconds, 3))) + " s"; }

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The result of one finding; fix and explanation only when it is not a PASS,
// as the engine gives them.
Json finding(const char* label, const char* field, bool found, std::string_view failing, std::string required,
             std::string actual, std::optional<std::string> delta, std::string fix, const char* explanation,
             Json bounds = nullptr) {
  CheckResultParts parts;
  parts.label = label;
  parts.field = field;
  parts.status = found ? std::string(failing) : std::string(kPass);
  parts.severity = failing == kFail ? "HARD" : "RECOMMENDED";
  parts.required = std::move(required);
  parts.actual = std::move(actual);
  parts.delta = std::move(delta);
  parts.bounds = std::move(bounds);
  if (found) {
    parts.fix = std::move(fix);
    parts.explanation = explanation;
  }
  return check_result(parts);
}

Json decode_result(const Json& qc, const Json& video) {
  const Json& note = member_or_null(qc, "note");
  const std::string note_text = note.is_string() ? note.get<std::string>() : std::string();
  const std::string fix =
      "Re-export the file, or re-transfer it if this copy was cut short or damaged on the way, and check it again.";
  const char* why =
      "A file that does not decode to its end cannot be played or checked past the damage: the other "
      "QC findings cover only the part that decoded.";
  if (member_or_null(qc, "analyzed") != true)
    return finding(kDecodeLabel, "qc.analyzed", true, kFail, kDecodeRequired,
                   note_text.empty() ? "the QC pass did not complete" : note_text, std::nullopt, fix, why);

  const auto errors = number_of(member_or_null(qc, "decode_errors"));
  const auto decoded = number_of(member_or_null(qc, "decoded_s"));
  const auto declared = number_of(member_or_null(qc, "declared_s"));
  // A frame or half a second, whichever is longer: the last frame's own
  // length, or a stream a little shorter than the longest.
  double slack = 0.5;
  if (const auto fps = number_of(member_or_null(video, "fps")); fps && *fps > 0) slack = std::max(slack, 1.0 / *fps);
  std::optional<std::string> delta;
  if (decoded && declared && std::fabs(*decoded - *declared) > slack)
    delta = seconds_text(std::fabs(*decoded - *declared)) + (*decoded < *declared ? " short" : " over");

  const bool damaged = (errors && *errors > 0) || delta.has_value();
  // The note may only say which streams were left out, which the rows after
  // this one report.
  std::string actual = damaged ? note_text : std::string();
  if (actual.empty()) {
    if (decoded && declared)
      actual = "decoded " + seconds_text(*decoded) + " of " + seconds_text(*declared) + ", ";
    else if (decoded)
      actual = "decoded " + seconds_text(*decoded) + ", ";
    actual += errors && *errors > 0 ? plural(static_cast<std::int64_t>(*errors), "decoding error", "decoding errors")
                                    : std::string(actual.empty() ? "no decoding errors reported" : "no errors");
  }
  return finding(kDecodeLabel, "qc.decode_errors", damaged, kFail, kDecodeRequired, std::move(actual), std::move(delta),
                 fix, why);
}

// A label "HH:MM:SS:FF" as its four numbers.
struct Label {
  std::int64_t hours, minutes, seconds, frames;
};

std::optional<Label> parse_label(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != 11 || s[2] != ':' || s[5] != ':' || std::string_view(":;.,").find(s[8]) == std::string_view::npos)
    return std::nullopt;
  std::int64_t parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const char a = s[i * 3], b = s[i * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[i] = (a - '0') * 10 + (b - '0');
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return Label{parts[0], parts[1], parts[2], parts[3]};
}

// The NTSC rates are stored rounded (29.97); counting frames at the rounded
// rate drifts a frame every half minute, so they count at N*1000/1001.
double exact_rate(double fps) {
  for (const double n : {24.0, 30.0, 48.0, 60.0, 120.0})
    if (std::fabs(fps - n * 1000 / 1001) < 0.005) return n * 1000 / 1001;
  return fps;
}

// Frame numbers to labels and back. Drop-frame leaves out the labels of the
// first frames (2 at 30, 4 at 60) of every minute except each tenth, so the
// labels keep pace with the clock.
struct FrameCount {
  std::int64_t nominal, dropped, per_ten, per_day;

  std::int64_t of(const Label& l) const {
    const std::int64_t minutes = l.hours * 60 + l.minutes;
    return (minutes * 60 + l.seconds) * nominal + l.frames - dropped * (minutes - minutes / 10);
  }

  Label label(std::int64_t n) const {
    if (dropped > 0) {
      const std::int64_t per_minute = nominal * 60 - dropped;
      const std::int64_t tens = n / per_ten, rest = n % per_ten;
      n += dropped * 9 * tens + (rest > dropped ? dropped * ((rest - dropped) / per_minute) : 0);
    }
    return Label{n / (nominal * 3600) % 24, n / (nominal * 60) % 60, n / nominal % 60, n % nominal};
  }
};

FrameCount frame_count(std::int64_t nominal, bool drop) {
  const std::int64_t dropped = drop ? nominal / 15 : 0;
  const std::int64_t per_ten = nominal * 600 - dropped * 9;
  return FrameCount{nominal, dropped, per_ten, per_ten * 144};
}

struct Kind {
  const char* type;  // QcEvent type
  const char* label;
  const char* key;    // the count in QcMetrics
  const char* field;  // the same as a field path
  const char* required;
  const char* one;
  const char* many;
  const char* look;  // the fix, after "{Look|Listen} at {timecode}"
  const char* explanation;
};

constexpr Kind kBlack{"black",
                      "Black segments",
                      "black_segment_count",
                      "qc.black_segment_count",
                      "no black passage of 0.1 s or longer",
                      "black segment",
                      "black segments",
                      ": trim black that the edit does not intend, or put the missing picture back, and re-export.",
                      "A black passage inside the programme is often a missing shot or a render gap."};
constexpr Kind kFreeze{"freeze",
                       "Frozen picture",
                       "freeze_segment_count",
                       "qc.freeze_segment_count",
                       "no still picture of 2 s or longer",
                       "freeze",
                       "freezes",
                       ": a held frame often marks missing media or a stalled render; replace the frozen frames "
                       "and re-export.",
                       "A frozen picture usually means missing media or a stalled render."};
constexpr Kind kSilence{"silence",
                        "Silence",
                        "silence_segment_count",
                        "qc.silence_segment_count",
                        "no silence below -60 dB for 2 s or longer",
                        "silence",
                        "silences",
                        ": restore the missing sound, or confirm that the silence is intended.",
                        "Long silence can mean missing, muted or unrouted audio."};

Json kind_result(const Kind& kind, const Json& qc, const Json& fps, const Json& timecode) {
  const std::int64_t count = member_or_null(qc, kind.key).get<std::int64_t>();
  const auto decoded = number_of(member_or_null(qc, "decoded_s"));
  std::optional<double> first, longest;
  for (const Json& event : member_or_null(qc, "events").is_array() ? qc["events"] : Json::array()) {
    if (member_or_null(event, "type") != kind.type) continue;
    const auto start = number_of(member_or_null(event, "start"));
    if (!start) continue;
    if (!first) first = start;
    auto duration = number_of(member_or_null(event, "duration"));
    // An event without an end runs to where the decode ended.
    if (!duration && decoded && *decoded >= *start) duration = *decoded - *start;
    if (duration) longest = std::max(longest.value_or(0.0), *duration);
  }
  if (kind.type == std::string_view("black")) longest = number_of(member_or_null(qc, "longest_black_s"));

  std::string actual = count == 0 ? std::string("none") : plural(count, kind.one, kind.many);
  std::string fix;
  if (count > 0) {
    if (longest) actual += ", longest " + seconds_text(*longest);
    if (first) actual += ", first at " + qc_timecode(*first, fps, timecode);
    fix = std::string(kind.type == std::string_view("silence") ? "Listen at " : "Look at ") +
          (first ? qc_timecode(*first, fps, timecode) : std::string("the passages the QC timeline shows"));
    if (count > 1) fix += " and the other " + std::to_string(count - 1) + " on the QC timeline";
    fix += kind.look;
  }
  return finding(kind.label, kind.field, count > 0, kWarn, kind.required, std::move(actual), std::nullopt,
                 std::move(fix), kind.explanation);
}

// The one figure a finding's requirement states as a bound of a measured
// value: the peak stays below full scale's clipping threshold. The other
// findings state detector settings, not bounds.
Json clipping_bounds() { return Json::object({{"max", kClipDbfs}, {"unit", "dBFS"}}); }

Json clipping_result(const Json& qc) {
  const bool suspected = member_or_null(qc, "audio_clipping_suspected") == true;
  const auto peak = number_of(member_or_null(qc, "audio_peak_dbfs"));
  return finding("Suspected clipping", "qc.audio_clipping_suspected", suspected, kWarn,
                 "peak below " + format_value(Json(kClipDbfs)) + " dBFS",
                 peak ? "peak " + format_value(Json(*peak)) + " dBFS" : std::string("no peak reported"), std::nullopt,
                 "Listen to the loudest passages: lower the gain or apply a limiter, and re-export.",
                 "Peaks at full scale distort on playback and fail most delivery specs.", clipping_bounds());
}

// A finding over a picture or sound of which nothing decoded was never
// looked for: an INFO, never a pass.
Json undecoded_result(const std::string& label, const std::string& field, const std::string& required,
                      const char* what, Json bounds = nullptr) {
  CheckResultParts parts;
  parts.label = label;
  parts.field = field;
  parts.status = std::string(kInfo);
  parts.severity = "INFO";
  parts.required = required;
  parts.actual = std::string("not checked: no ") + what + " decoded";
  parts.bounds = std::move(bounds);
  return check_result(parts);
}

// A stream FFmpeg cannot decode was not looked at: an INFO that says so,
// never a pass.
Json not_checked_result(const Json& stream) {
  const Json& track = member_or_null(stream, "track");
  const Json& reason = member_or_null(stream, "reason");
  CheckResultParts parts;
  parts.label = track.is_number() ? "Audio track " + std::to_string(track.get<std::int64_t>()) : "Picture";
  parts.field = "qc.not_checked";
  parts.status = std::string(kInfo);
  parts.severity = "INFO";
  parts.required = "decodes to the end without errors";
  parts.actual = "not checked: " + (reason.is_string() ? reason.get<std::string>() : std::string("FFmpeg cannot decode it"));
  return check_result(parts);
}

}  // namespace

std::string qc_timecode(double seconds, const Json& fps, const Json& timecode) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char text[96];
  const auto given = number_of(fps);
  if (given && *given > 0 && std::isfinite(*given) && *given < 1e6) {
    const double rate = exact_rate(*given);
    const auto nominal = std::max<std::int64_t>(1, std::llround(rate));
    // Drop-frame counting exists only at the NTSC rates of 30 and 60.
    const bool drop = member_or_null(timecode, "drop_frame") == true && nominal % 30 == 0;
    const FrameCount count = frame_count(nominal, drop);
    std::int64_t frames = 0;
    if (const auto start = parse_label(member_or_null(timecode, "start")); start && start->frames < nominal)
      frames = count.of(*start);
    // A time the tool printed a hair before a frame's start still names that
    // frame; anything else names the frame on screen at that moment.
    frames += static_cast<std::int64_t>(std::floor(std::min(seconds * rate, 1e15) + 0.01));
    const Label label = count.label(frames % count.per_day);
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(label.hours),
                  static_cast<long long>(label.minutes), static_cast<long long>(label.seconds), drop ? ';' : ':',
                  static_cast<long long>(label.frames));
    return text;
  }
  const auto ms = static_cast<std::int64_t>(std::llround(std::min(seconds, 1e12) * 1000));
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
                static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

std::optional<Json> signal_qc_report(const Json& properties) {
  const Json& qc = member_or_null(properties, "qc");
  if (!qc.is_object()) return std::nullopt;
  const Json& video = member_or_null(properties, "video");
  const Json& fps = member_or_null(video, "fps");
  const Json& timecode = member_or_null(properties, "timecode");

  Json results = Json::array();
  // A pass that found no stream FFmpeg can decode checked nothing: its rows
  // say which streams were left out, and nothing passes.
  const Json& streams = member_or_null(qc, "streams");
  const Json& left_out = member_or_null(qc, "not_checked");
  const bool nothing_checked = member_or_null(qc, "analyzed") == true && streams.is_array() && streams.empty() &&
                               left_out.is_array() && !left_out.empty();
  if (nothing_checked) {
    for (const Json& stream : left_out) results.push_back(not_checked_result(stream));
  } else {
    results.push_back(decode_result(qc, video));
  }
  if (member_or_null(qc, "analyzed") == true && !nothing_checked) {
    const auto counted = [&qc](const Kind& kind) { return member_or_null(qc, kind.key).is_number_integer(); };
    // A finding passes only over what decoded: when no picture (or no sound)
    // decoded at all, its rows say so instead. Runs stored before the pass
    // listed its streams are read as they were.
    const auto decoded = [&streams](std::string_view type) {
      if (!streams.is_array()) return true;
      bool listed = false;
      for (const Json& s : streams) {
        if (member_or_null(s, "type") != type) continue;
        listed = true;
        const Json& got = member_or_null(s, "decoded_s");
        if (got.is_number() && got.get<double>() > 0) return true;
      }
      return !listed;
    };
    if (video.is_object() && !video.empty()) {
      for (const Kind* kind : {&kBlack, &kFreeze})
        if (counted(*kind))
          results.push_back(decoded("video") ? kind_result(*kind, qc, fps, timecode)
                                             : undecoded_result(kind->label, kind->field, kind->required, "picture"));
    }
    if (member_or_null(qc, "has_audio") == true) {
      if (decoded("audio")) {
        if (counted(kSilence)) results.push_back(kind_result(kSilence, qc, fps, timecode));
        results.push_back(clipping_result(qc));
      } else {
        if (counted(kSilence))
          results.push_back(undecoded_result(kSilence.label, kSilence.field, kSilence.required, "sound"));
        results.push_back(undecoded_result("Suspected clipping", "qc.audio_clipping_suspected",
                                           "peak below " + format_value(Json(kClipDbfs)) + " dBFS", "sound",
                                           clipping_bounds()));
      }
    }
    for (const Json& stream : member_or_null(qc, "not_checked").is_array() ? qc["not_checked"] : Json::array())
      results.push_back(not_checked_result(stream));
  }

  Json counts = count_results(results);
  Json report = Json::object();
  report["spec_name"] = kSignalQcReportName;
  report["spec_description"] = "What a full decode of the picture and sound found.";
  report["overall"] = counts["FAIL"] != 0 ? kFail : counts["WARN"] != 0 ? kWarn : kPass;
  report["counts"] = std::move(counts);
  report["results"] = std::move(results);
  return report;
}

}  // namespace corvane
