/*
 * Turns the stored record of a decode pass into a report of result rows, counts and an overall
 * status. signal_qc_report picks the rows: decoding first, then the picture and sound detectors,
 * the streams left out, and last the optional analyses. Each row builder reads its figures from
 * the record's JSON, writes the measured text and the fix, and hands them to check_result, mostly
 * through finding. The record gives times in seconds, and qc_timecode turns them into the file's
 * own timecode from the frame rate and start label. A missing figure, a stream that did not decode
 * and a clean measurement lead to different rows, so the order of the tests in each builder
 * matters.
 */
#include "specs_and_rules/qc_report.h"

#include "core/numbers.h"
#include "media/loudness_meter.h"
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

// Keeps an absent or non-numeric figure apart from a measured zero; callers choose the wording, or
// whether a row exists at all, by that difference.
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
  // Severity follows the status the finding would have on failure, not the one it got, so a
  // passing decode row is still HARD.
  parts.severity = failing == kFail ? "HARD" : "RECOMMENDED";
  parts.required = std::move(required);
  parts.actual = std::move(actual);
  parts.delta = std::move(delta);
  parts.bounds = std::move(bounds);
  // Callers may hand over a fix for a row that passes, as clipping_result does; it is dropped
  // here, so they need not test for it first.
  if (found) {
    parts.fix = std::move(fix);
    parts.explanation = explanation;
  }
  return check_result(parts);
}

// Fails in two ways: the pass did not complete, or it completed with decoding errors or a length
// too far from the declared one. The first returns at once because the figures read further down
// belong to a completed pass.
Json decode_result(const Json& qc, const Json& video) {
  const Json& note = member_or_null(qc, "note");
  const std::string note_text = note.is_string() ? note.get<std::string>() : std::string();
  const std::string fix =
      "Re-export the file, or re-transfer it if this copy was cut short or damaged on the way, and check it again.";
  const char* why =
      "A file that does not decode to its end cannot be played or checked past the damage: the other "
      "QC findings cover only the part that decoded.";
  // The comparison with the JSON value true means that a missing key, null or a value of another
  // type also counts as an incomplete pass.
  if (member_or_null(qc, "analyzed") != true)
    return finding(kDecodeLabel, "qc.analyzed", true, kFail, kDecodeRequired,
                   note_text.empty() ? "the QC pass did not complete" : note_text, std::nullopt, fix, why);

  const auto errors = number_of(member_or_null(qc, "decode_errors"));
  const auto decoded = number_of(member_or_null(qc, "decoded_s"));
  const auto declared = number_of(member_or_null(qc, "declared_s"));
  // A frame or half a second, whichever is longer: the last frame's own
  // length, or a stream a little shorter than the longest.
  double slack = 0.5;
  // At 25 fps a frame lasts 0.04 s, so the half second stands; only below 2 fps does the frame
  // win, as at 1 fps, where the slack is 1 s. The test for a positive rate also prevents a
  // division by zero.
  if (const auto fps = number_of(member_or_null(video, "fps")); fps && *fps > 0) slack = std::max(slack, 1.0 / *fps);
  std::optional<std::string> delta;
  // The delta is set only when both lengths are known and too far apart, so its presence doubles
  // as the sign of a wrong length. With 60 s declared, 58.2 s decoded gives a delta of 1.8 s
  // short, while 59.7 s lies within the slack and gives none.
  if (decoded && declared && std::fabs(*decoded - *declared) > slack)
    delta = seconds_text(std::fabs(*decoded - *declared)) + (*decoded < *declared ? " short" : " over");

  const bool damaged = (errors && *errors > 0) || delta.has_value();
  // The note may only say which streams were left out, which the rows after
  // this one report.
  std::string actual = damaged ? note_text : std::string();
  // A damaged file with a note shows the note alone. Otherwise the text is put together from
  // whichever figures the record has.
  if (actual.empty()) {
    if (decoded && declared)
      actual = "decoded " + seconds_text(*decoded) + " of " + seconds_text(*declared) + ", ";
    else if (decoded)
      actual = "decoded " + seconds_text(*decoded) + ", ";
    // The right-hand side is evaluated before the append, so actual.empty() still tells whether a
    // length was written. After a length the short "no errors" is enough; alone, the text has to
    // be a full statement.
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

// Reads a start timecode strictly: exactly eleven characters, two digits per group. Anything else
// gives nullopt, and qc_timecode then counts from zero.
std::optional<Label> parse_label(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  // The mark before the frames varies between writers (a semicolon or full stop often means
  // drop-frame), so four are accepted. It is not used to decide drop-frame; that comes from the
  // record's `drop_frame`.
  if (s.size() != 11 || s[2] != ':' || s[5] != ':' || std::string_view(":;.,").find(s[8]) == std::string_view::npos)
    return std::nullopt;
  std::int64_t parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // Groups start at characters 0, 3, 6 and 9, so i * 3 steps over the separators.
    const char a = s[i * 3], b = s[i * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[i] = (a - '0') * 10 + (b - '0');
  }
  // The frames are not checked here because their limit depends on the frame rate; qc_timecode
  // compares them with the nominal rate before it uses the label.
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return Label{parts[0], parts[1], parts[2], parts[3]};
}

// The NTSC rates are stored rounded (29.97); counting frames at the rounded
// rate drifts a frame every half minute, so they count at N*1000/1001.
double exact_rate(double fps) {
  // A rate of 29.97 lies 0.00003 from 30000/1001 and is replaced by it; 23.98 lies about 0.004
  // from 24000/1001 and is caught too. A true 24 is 0.024 away, so whole rates stay as they are.
  for (const double n : {24.0, 30.0, 48.0, 60.0, 120.0})
    if (std::fabs(fps - n * 1000 / 1001) < 0.005) return n * 1000 / 1001;
  return fps;
}

// Frame numbers to labels and back. Drop-frame leaves out the labels of the
// first frames (2 at 30, 4 at 60) of every minute except each tenth, so the
// labels keep pace with the clock.
struct FrameCount {
  // nominal is the whole number of frames a label second holds, dropped the labels left out in a
  // minute that drops. per_ten and per_day are the real frames in ten minutes and in 24 hours,
  // after which the labels start again.
  std::int64_t nominal, dropped, per_ten, per_day;

  // Counts as if no label were left out, then takes off those skipped in every minute but each
  // tenth. In drop-frame at 30, 00:01:00;02 is 60 * 30 + 2 - 2 = 1800, the frame right after
  // 00:00:59;29, which is 1799.
  std::int64_t of(const Label& l) const {
    const std::int64_t minutes = l.hours * 60 + l.minutes;
    return (minutes * 60 + l.seconds) * nominal + l.frames - dropped * (minutes - minutes / 10);
  }

  // The inverse of `of`: adds the skipped labels back to the frame number, then splits it by plain
  // division. n must not be negative, since the remainders would be negative too.
  Label label(std::int64_t n) const {
    if (dropped > 0) {
      // The first minute of each ten keeps all its labels and the other nine drop some, so every
      // full ten minutes adds nine drops. At 30, per_minute is 1798: frame 1799 gets nothing and
      // stays 00:00:59;29, frame 1800 gets 2 and becomes 00:01:00;02, and frame 17982 gets 18 and
      // becomes 00:10:00;00.
      const std::int64_t per_minute = nominal * 60 - dropped;
      const std::int64_t tens = n / per_ten, rest = n % per_ten;
      n += dropped * 9 * tens + (rest > dropped ? dropped * ((rest - dropped) / per_minute) : 0);
    }
    return Label{n / (nominal * 3600) % 24, n / (nominal * 60) % 60, n / nominal % 60, n % nominal};
  }
};

// Dividing by 15 gives 2 dropped labels at 30 and 4 at 60. At 30 this makes 18000 - 18 = 17982
// frames in ten minutes and 17982 * 144 = 2589408 in a day. Without drop-frame, per_ten is simply
// 600 seconds of frames.
FrameCount frame_count(std::int64_t nominal, bool drop) {
  const std::int64_t dropped = drop ? nominal / 15 : 0;
  const std::int64_t per_ten = nominal * 600 - dropped * 9;
  return FrameCount{nominal, dropped, per_ten, per_ten * 144};
}

// The texts and keys of one detector, so that kind_result can serve black, freeze and silence
// alike. key and field must name the same count, the first inside the `qc` record and the second
// as a full path. look starts with a colon because it is joined directly to the sentence that
// names the place.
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

// The detector's count decides the status; the events add only where the first passage is and how
// long the longest one lasts. Three black passages could read "3 black segments, longest 1.2 s,
// first at 00:00:10:00".
Json kind_result(const Kind& kind, const Json& qc, const Json& fps, const Json& timecode) {
  // get throws when the value is not a number. signal_qc_report calls this only after it has seen
  // an integer under the key, and a new caller must do the same.
  const std::int64_t count = member_or_null(qc, kind.key).get<std::int64_t>();
  const auto decoded = number_of(member_or_null(qc, "decoded_s"));
  std::optional<double> first, longest;
  for (const Json& event : member_or_null(qc, "events").is_array() ? qc["events"] : Json::array()) {
    if (member_or_null(event, "type") != kind.type) continue;
    const auto start = number_of(member_or_null(event, "start"));
    // An event without a start can be neither placed nor measured, so it adds nothing, though the
    // count may include it.
    if (!start) continue;
    // Takes the first event listed, not the smallest start, so it relies on the events being
    // sorted by start.
    if (!first) first = start;
    auto duration = number_of(member_or_null(event, "duration"));
    // An event without an end runs to where the decode ended.
    if (!duration && decoded && *decoded >= *start) duration = *decoded - *start;
    if (duration) longest = std::max(longest.value_or(0.0), *duration);
  }
  // The record holds its own longest figure for black, which replaces the one from the events. If
  // that key is missing, the length is left out even when the loop found one.
  if (kind.type == std::string_view("black")) longest = number_of(member_or_null(qc, "longest_black_s"));

  std::string actual = count == 0 ? std::string("none") : plural(count, kind.one, kind.many);
  std::string fix;
  if (count > 0) {
    if (longest) actual += ", longest " + seconds_text(*longest);
    if (first) actual += ", first at " + qc_timecode(*first, fps, timecode);
    // With a count but no usable event there is no time to name, so the fix points to the timeline
    // instead. With three passages the text goes on with "and the other 2 on the QC timeline".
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

// The record's flag decides, and the peak is only quoted. A missing peak therefore changes the
// wording and not the status.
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
  // The bounds stay on a row that was not judged, so that it states the same requirement as the
  // judged one would.
  parts.bounds = std::move(bounds);
  return check_result(parts);
}

// A stream FFmpeg cannot decode was not looked at: an INFO that says so,
// never a pass.
Json not_checked_result(const Json& stream) {
  const Json& track = member_or_null(stream, "track");
  const Json& reason = member_or_null(stream, "reason");
  CheckResultParts parts;
  // A stream with a track number is reported as sound; one without is taken for the picture.
  parts.label = track.is_number() ? "Audio track " + std::to_string(track.get<std::int64_t>()) : "Picture";
  parts.field = "qc.not_checked";
  parts.status = std::string(kInfo);
  parts.severity = "INFO";
  parts.required = "decodes to the end without errors";
  parts.actual = "not checked: " + (reason.is_string() ? reason.get<std::string>() : std::string("FFmpeg cannot decode it"));
  return check_result(parts);
}

// The analyses a pass may run beyond its detectors. Each row reads the one
// record of its analysis; an analysis that did not run left no key and has
// no row, so a run stored before them reads as it always did.

constexpr int kFlashLimit = 3;  // flashes in any one second
constexpr const char* kPseNote = "A screening check for flashing and regular patterns, not a certified test.";

// Where a finding is: the file's own timecode at a time of the record.
struct Where {
  // References into the file's properties, not copies: a Where must not outlive the JSON it was
  // made from. signal_qc_report builds one just for the call that uses it.
  const Json& fps;
  const Json& timecode;
  std::string at(double t) const { return qc_timecode(t, fps, timecode); }
};

// A missing count reads as 0, so a caller for which "not measured" differs from "none" tests
// is_number first. Going through double also accepts a count stored as 3.0; a fraction is cut off,
// so 3.9 reads as 3.
std::int64_t count_of(const Json& v) { return v.is_number() ? static_cast<std::int64_t>(v.get<double>()) : 0; }

std::string percent_text(double pct) {
  // A very large double can print hundreds of digits in this format; snprintf then cuts the text
  // at the buffer's size.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %%", pct);
  return text;
}

std::string track_text(const Json& track) { return "track " + format_value(track); }

const Json& events_of(const Json& qc) {
  // The function returns a reference, so the empty fallback has to live on after the call; a local
  // array would leave the caller with a dangling one.
  static const Json none = Json::array();
  const Json& events = member_or_null(qc, "events");
  return events.is_array() ? events : none;
}

// The first event of `type` (and of `track`, when given): the events are
// sorted by start and keep the earliest of each type.
const Json* first_event(const Json& qc, std::string_view type, const Json& track = nullptr) {
  // A null track matches every event of the type. The pointer returned leads into the record
  // itself and is good for as long as qc is alive and unchanged.
  for (const Json& e : events_of(qc))
    if (member_or_null(e, "type") == type && (track.is_null() || member_or_null(e, "track") == track) &&
        member_or_null(e, "start").is_number())
      return &e;
  return nullptr;
}

std::optional<double> first_start(const Json& qc, std::string_view type, const Json& track = nullptr) {
  const Json* e = first_event(qc, type, track);
  // Indexing a const Json with a missing key is undefined, but first_event returns only events
  // whose start is a number.
  return e ? number_of((*e)["start"]) : std::nullopt;
}

// A row that states what was read without judging it: no fix, no pass.
Json info_result(const char* label, const char* field, std::string required, std::string actual) {
  CheckResultParts parts;
  parts.label = label;
  parts.field = field;
  parts.status = std::string(kInfo);
  parts.severity = "INFO";
  parts.required = std::move(required);
  parts.actual = std::move(actual);
  return check_result(parts);
}

// An analysis that ran but left out a figure measured nothing there: an
// INFO that says so, never a pass.
Json unmeasured_result(const char* label, const char* field, std::string required, const std::string& note = "") {
  return info_result(label, field, std::move(required),
                     "not measured: the pass recorded no figure" + (note.empty() ? "" : ". " + note));
}

// What differs between the range and the gamut row, which share levels_result. event is the type
// looked up in the event list. other_count_key names the count of the other kind, which is needed
// to tell whose frame the shared `first_t` is.
struct LevelsKind {
  const char* label;
  const char* field;
  const char* what;  // "out of range"
  const char* event;
  const char* count_key;
  const char* worst_key;
  const char* other_count_key;
  const char* worst_t_key;
  const char* fix;  // before ", at {timecode}."
  const char* explanation;
};

constexpr LevelsKind kRange{"Legal levels (EBU R 103)",
                            "qc.levels.frames_out_of_range",
                            "out of range",
                            "out_of_range",
                            "frames_out_of_range",
                            "worst_out_of_range_pct",
                            "frames_out_of_gamut",
                            "worst_out_of_range_t",
                            "Legalise levels in the grade, or apply a broadcast-safe limiter",
                            "Levels outside the legal range are clipped on the way to air, and broadcast QC refuses "
                            "them."};
// Mirrors kRange: each one's other_count_key is the other's count_key. A changed key has to change
// in both.
constexpr LevelsKind kGamut{"Legal gamut (EBU R 103)",
                            "qc.levels.frames_out_of_gamut",
                            "out of gamut",
                            "out_of_gamut",
                            "frames_out_of_gamut",
                            "worst_out_of_gamut_pct",
                            "frames_out_of_range",
                            "worst_out_of_gamut_t",
                            "Legalise the colours in the grade, or apply a broadcast-safe limiter",
                            "Colours outside the legal gamut are clipped or shifted on the way to air, and broadcast "
                            "QC refuses them."};

std::string levels_required(const LevelsKind& kind, const Json& levels) {
  // Without a limit in the record the text says 1 %. levels_result uses the same default, and the
  // two must agree or the row would contradict its own requirement.
  const auto limit = number_of(member_or_null(levels, "limit_pct")).value_or(1.0);
  const bool hdr = member_or_null(levels, "mode") == "hdr";
  return "no frame over " + format_value(Json(limit)) + " % " + kind.what + " (" +
         (hdr ? "-7 % to 109 %" : "-5 % to 105 %") + " of nominal)";
}

// Looks for the place of the first bad frame in three steps: the events of this kind, then the
// record's shared first frame, then the time of the worst one. The order matters, since each step
// says less surely where the trouble starts.
Json levels_result(const LevelsKind& kind, const Json& levels, const Json& qc, const Where& where) {
  // A missing count is an INFO, whereas a count of 0 goes on and passes; count_of alone would make
  // the two look the same.
  if (!member_or_null(levels, kind.count_key).is_number())
    return unmeasured_result(kind.label, kind.field, levels_required(kind, levels));
  const std::int64_t frames = count_of(member_or_null(levels, kind.count_key));
  const auto worst = number_of(member_or_null(levels, kind.worst_key));
  // The limit is only quoted here. The record already counts the frames over it, and any count
  // above 0 is a finding.
  const auto limit = number_of(member_or_null(levels, "limit_pct")).value_or(1.0);
  // The first run of this kind; without its events, the record's first
  // frame is this kind's when the other kind has none.
  std::optional<double> first = first_start(qc, kind.event);
  // With 12 frames out of range and none out of gamut, `first_t` can only be a range frame and may
  // be used. If both counts are above 0 it could belong to either, so it is passed over.
  if (!first && count_of(member_or_null(levels, kind.other_count_key)) == 0)
    first = number_of(member_or_null(levels, "first_t"));
  if (!first) first = number_of(member_or_null(levels, kind.worst_t_key));

  const std::string over = " over " + format_value(Json(limit)) + " % " + kind.what;
  std::string actual = frames == 0 ? "no frame" + over : plural(frames, "frame", "frames") + over;
  if (worst) actual += ", worst " + percent_text(*worst);
  std::string fix;
  if (frames > 0) {
    if (first) actual += ", first at " + where.at(*first);
    fix = std::string(kind.fix) + ", at " + (first ? where.at(*first) : "the passages the QC timeline shows") + ".";
  }
  return finding(kind.label, kind.field, frames > 0, kWarn, levels_required(kind, levels), std::move(actual),
                 std::nullopt, std::move(fix), kind.explanation);
}

// The record's own note wins over the standard sentence. flashing_result adds it whatever the
// outcome, so that a pass is not read as a certificate.
std::string pse_note(const Json& pse) {
  const Json& note = member_or_null(pse, "note");
  return note.is_string() ? note.get<std::string>() : std::string(kPseNote);
}

constexpr const char* kFlashRequired = "at most 3 flashes, or red flashes, in any one second";

// Judges two figures in one row, all flashes and red flashes, each against the same limit. Either
// one over it fails the row, and when both are over, both are written out, each with its own time.
Json flashing_result(const Json& pse, const Json& qc, const Where& where) {
  if (!member_or_null(pse, "max_flashes_per_s").is_number())
    return unmeasured_result("Flashing (PSE)", "qc.pse.max_flashes_per_s", kFlashRequired, pse_note(pse));
  // The caller's row needs the general figure; a missing red figure reads as 0 and cannot fail the
  // row.
  const std::int64_t most = count_of(member_or_null(pse, "max_flashes_per_s"));
  const std::int64_t red = count_of(member_or_null(pse, "max_red_flashes_per_s"));
  const auto worst_t = number_of(member_or_null(pse, "worst_second_t"));
  // The worst red second: the red run that holds it, else the first red one.
  std::optional<double> red_t;
  for (const Json& e : events_of(qc)) {
    if (member_or_null(e, "type") != "red_flash" || !member_or_null(e, "start").is_number()) continue;
    // The first red run is kept as a stand-by until one whose count equals the record's maximum
    // turns up. With a maximum of 5 and runs of 4 at 10 s and 5 at 30 s, red_t is first 10, then
    // 30, and the loop stops.
    if (!red_t || count_of(member_or_null(e, "flashes")) == red) red_t = e["start"].get<double>();
    if (count_of(member_or_null(e, "flashes")) == red) break;
  }
  // Without any red event, the worst second overall is the best place left to name.
  if (!red_t) red_t = worst_t;

  const std::string limit = " (limit " + std::to_string(kFlashLimit) + ")";
  const auto at = [&where](const std::optional<double>& t) { return t ? " at " + where.at(*t) : std::string(); };
  std::vector<std::string> parts;
  // The comparison is strict: 3 flashes in a second pass and 4 fail, as the requirement says "at
  // most 3".
  if (most > kFlashLimit) parts.push_back(plural(most, "flash", "flashes") + " in one second" + at(worst_t) + limit);
  if (red > kFlashLimit) parts.push_back(plural(red, "red flash", "red flashes") + " in one second" + at(red_t) + limit);
  const bool found = !parts.empty();
  if (!found) {
    // A pass still shows the larger of the two figures, so 2 flashes and 1 red flash read "at most
    // 2 flashes in one second (limit 3)".
    if (most == 0 && red == 0)
      parts.push_back("no flashes");
    else
      parts.push_back("at most " + plural(std::max(most, red), "flash", "flashes") + " in one second" + limit);
  }
  std::string actual;
  for (const std::string& part : parts) actual += (actual.empty() ? "" : "; ") + part;
  actual += ". " + pse_note(pse);

  std::string fix;
  if (found) {
    // The fix names one place: the worst second when the general figure is over the limit, and the
    // red one when only red flashes are.
    const std::optional<double> t = most > kFlashLimit ? worst_t : red_t;
    fix = "Reduce the flash rate, or the area or contrast of the flashing, at " +
          (t ? where.at(*t) : std::string("the seconds the QC timeline shows")) +
          ", and have the programme tested with a certified analyser before it goes to air.";
  }
  // Apart from the decode row, this is the one finding here that gives a FAIL; the others give a
  // WARN, so only these two can make the whole report fail.
  return finding("Flashing (PSE)", "qc.pse.max_flashes_per_s", found, kFail,
                 kFlashRequired,
                 std::move(actual), std::nullopt, std::move(fix),
                 "Flashing faster than three times a second can trigger seizures in viewers with photosensitive "
                 "epilepsy; broadcasters refuse it.",
                 Json::object({{"max", kFlashLimit}, {"unit", "flashes/s"}}));
}

constexpr const char* kPatternsRequired = "no regular pattern of stripes or checks over a large part of the screen";

Json patterns_result(const Json& pse, const Json& qc, const Where& where) {
  if (!member_or_null(pse, "pattern_count").is_number())
    return unmeasured_result("Regular patterns (PSE)", "qc.pse.pattern_count", kPatternsRequired);
  // A single pattern is enough for a warning. The count is known to be a number by now, so 0
  // really means that none was found.
  const std::int64_t count = count_of(member_or_null(pse, "pattern_count"));
  const auto first = first_start(qc, "pattern");
  std::string actual = count == 0 ? std::string("none") : plural(count, "regular pattern", "regular patterns");
  std::string fix;
  if (count > 0) {
    if (first) actual += ", first at " + where.at(*first);
    fix = "Look at " + (first ? where.at(*first) : std::string("the passages the QC timeline shows")) +
          ": lower the contrast of the stripes or checks, make them smaller, or shorten the shot.";
  }
  return finding("Regular patterns (PSE)", "qc.pse.pattern_count", count > 0, kWarn, kPatternsRequired,
                 std::move(actual),
                 std::nullopt, std::move(fix),
                 "Strong regular patterns can trigger seizures in photosensitive viewers, as flashing does.");
}

std::string scan_text(const Json& order) {
  if (order == "tff") return "interlaced (TFF)";
  if (order == "bff") return "interlaced (BFF)";
  return format_value(order);
}

// Compares the scan the file declares with the one the frames show. The row's text comes from
// `declared`, `detected` and the counts, but its status from `verdict` alone.
Json interlace_result(const Json& il) {
  const std::int64_t tff = count_of(member_or_null(il, "tff")), bff = count_of(member_or_null(il, "bff"));
  const std::int64_t progressive = count_of(member_or_null(il, "progressive"));
  const std::int64_t undetermined = count_of(member_or_null(il, "undetermined"));
  // The total takes in undetermined frames too, so the shares are of all frames looked at. With
  // 900 TFF, 20 BFF, 60 progressive and 20 undetermined, a detected TFF reads "920 of 1000 frames
  // interlaced (TFF)".
  const std::int64_t total = tff + bff + progressive + undetermined;
  const Json& declared = member_or_null(il, "declared");
  const Json& detected = member_or_null(il, "detected");
  const Json& verdict = member_or_null(il, "verdict");
  const std::string of = " of " + std::to_string(total) + (total == 1 ? " frame " : " frames ");

  std::string actual = declared.is_string() ? "declared " + (declared == "progressive" ? std::string("progressive")
                                                             : declared == "tff"       ? std::string("interlaced TFF")
                                                             : declared == "bff"       ? std::string("interlaced BFF")
                                                                                       : format_value(declared))
                                            : std::string("no scan declared");
  actual += ", ";
  if (detected == "tff" || detected == "bff")
    actual += std::to_string(tff + bff) + of + scan_text(detected);
  else if (detected == "telecined")
    actual += "telecined, " + plural(count_of(member_or_null(il, "repeated_fields")), "repeated field",
                                     "repeated fields") + " in " + plural(total, "frame", "frames");
  else if (detected == "progressive")
    actual += std::to_string(progressive) + of + "progressive";
  else {
    // No order prevailed: the counts say how the frames split.
    actual += "no clear scan in " + plural(total, "frame", "frames");
    std::string split;
    // Counts of 0 are left out, and the first one kept follows a colon: 40 TFF and 60 progressive
    // frames read "no clear scan in 100 frames: 40 TFF, 60 progressive".
    for (const auto& [n, what] : {std::pair{tff, "TFF"}, std::pair{bff, "BFF"}, std::pair{progressive, "progressive"},
                                  std::pair{undetermined, "undetermined"}})
      if (n > 0) split += (split.empty() ? ": " : ", ") + std::to_string(n) + " " + what;
    actual += split;
  }

  const char* required = "the scan the file declares";
  // This has to come before the finding, where every verdict other than "ok" becomes a warning; an
  // undetermined or missing verdict would otherwise be reported as a mismatch.
  if (verdict == "undetermined" || !verdict.is_string())
    return info_result("Interlace", "qc.interlace.consistent", required, std::move(actual));
  std::string fix;
  // Any detected value but BFF gives TFF. The name is used only in the fixes that speak of
  // interlaced flags; the telecine and progressive ones leave it out.
  const std::string order = detected == "bff" ? "BFF" : "TFF";
  if (verdict == "interlaced_declared_progressive")
    fix = "Deinterlace, or flag the file interlaced " + order + ".";
  else if (verdict == "telecined_declared_progressive")
    fix = "Remove the pulldown (inverse telecine) and deliver the progressive frames, or flag the file as it is.";
  else if (detected == "progressive")
    fix = "Flag the file progressive.";
  else
    fix = "Flag the file interlaced " + order + ", or re-export it in the field order it declares.";
  return finding("Interlace", "qc.interlace.consistent", verdict != "ok", kWarn, required, std::move(actual),
                 std::nullopt, std::move(fix),
                 "A scan flagged wrongly makes players deinterlace a progressive picture or weave an interlaced "
                 "one: combing or judder on screen.");
}

// "1440×1080", or "" when the record has no size.
std::string size_text(const Json& width, const Json& height) {
  // Both sides are needed: half a size would mislead, and callers test for the empty text to leave
  // the phrase out.
  if (!width.is_number() || !height.is_number()) return "";
  return format_value(width) + "\u00d7" + format_value(height);
}

// Warns on any value of `bars` except "none". The sizes, the aspect and the share only fill in the
// text, and each is left out when the record lacks it.
Json active_picture_result(const Json& ap, const Json& qc, const Where& where) {
  const Json& bars = member_or_null(ap, "bars");
  // Without a text in `bars` nothing was concluded about the picture, so the row is an INFO and
  // not a full-frame pass.
  if (!bars.is_string()) return unmeasured_result("Active picture", "qc.active_picture.bars", "no bars in the picture");
  const bool found = bars != "none";
  const std::string frame = size_text(member_or_null(ap, "frame_width"), member_or_null(ap, "frame_height"));
  const auto share = number_of(member_or_null(ap, "share"));
  std::string actual;
  if (found) {
    const std::string active = size_text(member_or_null(ap, "width"), member_or_null(ap, "height"));
    actual = (active.empty() ? "" : active + " ") + bars.get<std::string>();
    if (const auto aspect = number_of(member_or_null(ap, "aspect"))) actual += " (" + aspect_text(*aspect) + ")";
    if (!frame.empty()) actual += " in " + frame;
  } else {
    actual = frame.empty() ? "full frame" : "full frame, " + frame;
  }
  // The share is stored as a fraction: 0.957 is shown as 95.7 %.
  if (share) actual += " for " + format_value(Json(round_to(*share * 100, 1))) + " % of the programme";
  // Changes of the active area are mentioned with or without bars, but they do not alter the
  // status.
  if (const std::int64_t changes = count_of(member_or_null(ap, "changes")); changes > 0) {
    actual += "; " + plural(changes, "other active area", "other active areas");
    if (const auto first = first_start(qc, "active_picture")) actual += ", first at " + where.at(*first);
  }
  return finding("Active picture", "qc.active_picture.bars", found, kWarn, "no bars in the picture",
                 std::move(actual), std::nullopt,
                 "Check that the bars are intended; reframe or deliver at the active aspect.",
                 "Bars baked into the picture are shown inside the player's own, and platforms may reject or "
                 "re-crop them.");
}

// The sound checks of every checked track.
struct SoundTrack {
  // Refers to the track's entry in the record, so the list from sound_tracks is good only while
  // that record exists.
  const Json& check;
  std::string name;  // "track 1"
};

std::vector<SoundTrack> sound_tracks(const Json& checks) {
  std::vector<SoundTrack> tracks;
  for (const Json& c : checks)
    if (c.is_object()) tracks.push_back({c, track_text(member_or_null(c, "track"))});
  return tracks;
}

// none is the text for an empty list. Callers that know the list has entries pass "".
std::string joined(const std::vector<std::string>& parts, const char* none) {
  if (parts.empty()) return none;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// "track 1", "track 1 and track 2", "track 1, track 2 and track 3".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// "FL", or "channel 3" when the layout does not name it.
std::string channel_name(const Json& check, std::size_t index) {
  const Json& layout = member_or_null(check, "layout");
  const auto names = channel_names(layout.is_string() ? layout.get_ref<const std::string&>() : std::string_view(),
                                   static_cast<int>(count_of(member_or_null(check, "channels"))));
  return index < names.size() ? names[index] : "channel " + std::to_string(index + 1);
}

// Gathers all tracks in one row, with one text for each track that has out-of-phase passages. The
// number of passages decides; the seconds are only told, and read as 0 when missing.
Json phase_result(const std::vector<SoundTrack>& tracks, const Json& qc, const Where& where) {
  std::vector<std::string> found;
  std::optional<std::string> where_first;
  for (const SoundTrack& t : tracks) {
    const auto seconds = number_of(member_or_null(t.check, "out_of_phase_s"));
    const std::int64_t passages = count_of(member_or_null(t.check, "out_of_phase_segments"));
    if (passages <= 0) continue;
    std::string text = t.name + ": out of phase for " + seconds_text(seconds.value_or(0)) + " in " +
                       plural(passages, "passage", "passages");
    // Looks up the event by the track's own number; without it an earlier event of another track
    // would be named here.
    const auto first = first_start(qc, "out_of_phase", member_or_null(t.check, "track"));
    if (first) text += ", first at " + where.at(*first);
    // Set for the first track found even when it has no event, in which case the track's name
    // stands alone. The fix is built only if this is set, so every finding gets one.
    if (!where_first) where_first = first ? where.at(*first) + " on " + t.name : t.name;
    found.push_back(std::move(text));
  }
  std::string fix;
  if (where_first)
    fix = "Listen at " + *where_first +
          ": one channel's polarity is reversed; invert it where it is, or correct the wiring, and re-export.";
  return finding("Stereo phase", "qc.audio_check_counts.out_of_phase_tracks", !found.empty(), kWarn,
                 "left and right in phase", joined(found, "in phase"), std::nullopt, std::move(fix),
                 "Out-of-phase stereo cancels in mono: on a mono speaker or a downmix the sound thins out or "
                 "disappears.");
}

Json dual_mono_result(const std::vector<SoundTrack>& tracks) {
  std::vector<std::string> found, names;
  for (const SoundTrack& t : tracks) {
    if (member_or_null(t.check, "dual_mono") != true) continue;
    // No difference figure is worded as identical channels; otherwise the level of left minus
    // right is shown.
    const auto difference = number_of(member_or_null(t.check, "difference_db"));
    found.push_back(t.name + ": dual mono (" +
                    (difference ? "L-R at " + format_value(Json(*difference)) + " dB" : std::string("identical channels")) +
                    ")");
    names.push_back(t.name);
  }
  std::string fix;
  if (!names.empty())
    fix = "Check that " + listed(names) + (names.size() == 1 ? " is" : " are") +
          " meant to be mono; if stereo was expected, deliver the stereo mix.";
  return finding("Dual mono", "qc.audio_check_counts.dual_mono_tracks", !found.empty(), kWarn,
                 "stereo tracks carry two different channels", joined(found, "none"), std::nullopt, std::move(fix),
                 "The same sound on both channels of a stereo track is often a mono mix delivered as stereo, or "
                 "one channel copied over the other.");
}

// An LFE that is silent on its own does not count, since many mixes leave it empty. It is still
// shown: beside other silent channels in the finding, or in brackets after "none" when the row
// passes.
Json silent_channel_result(const std::vector<SoundTrack>& tracks) {
  constexpr const char* kRequired = "no channel silent while the others play";
  // An empty array is a measurement that found no silent channel. Only when no track has an array
  // at all is the row an INFO.
  if (std::none_of(tracks.begin(), tracks.end(),
                   [](const SoundTrack& t) { return member_or_null(t.check, "silent_channels").is_array(); }))
    return unmeasured_result("Silent channel", "qc.audio_check_counts.silent_channels", kRequired);
  std::vector<std::string> counted, lfe_only, where;
  for (const SoundTrack& t : tracks) {
    std::vector<std::string> silent, others;
    const Json& channels = member_or_null(t.check, "silent_channels");
    for (const Json& c : channels.is_array() ? channels : Json::array()) {
      if (!c.is_string()) continue;
      (c == "LFE" ? others : silent).push_back(c.get<std::string>());
    }
    const auto names = [](const std::vector<std::string>& list) {
      std::string out;
      for (const std::string& n : list) out += (out.empty() ? "" : ", ") + n;
      return out;
    };
    // With C and LFE silent on track 1, the text says "track 1: C, LFE silent", while the fix
    // sends the reader to "track 1 C" alone. With LFE as the only one, the track goes to lfe_only
    // and the row can pass.
    if (!silent.empty()) {
      std::vector<std::string> all = silent;
      all.insert(all.end(), others.begin(), others.end());
      counted.push_back(t.name + ": " + names(all) + " silent");
      where.push_back(t.name + " " + names(silent));
    } else if (!others.empty()) {
      lfe_only.push_back(t.name + ": LFE silent");
    }
  }
  const bool found = !counted.empty();
  // joined gets "" for its empty case because both lists are known to have entries where it is
  // called.
  std::string actual = found ? joined(counted, "") : lfe_only.empty() ? "none" : "none (" + joined(lfe_only, "") + ")";
  std::string fix;
  if (found)
    fix = "Listen to " + listed(where) + ": route the missing channel, or confirm that it is meant to be silent.";
  return finding("Silent channel", "qc.audio_check_counts.silent_channels", found, kWarn, kRequired,
                 std::move(actual), std::nullopt, std::move(fix),
                 "A channel silent beside the others usually means a routing or export mistake.");
}

// Uses two sources: the maximum in the record's counts decides, and the figures of the single
// channels say where it lies. Either may be missing.
Json dc_offset_result(const std::vector<SoundTrack>& tracks, const Json& counts) {
  constexpr double kLimit = 0.1;
  // The worst channel of every track; the record's own maximum decides.
  std::optional<double> worst;
  std::string worst_where;
  for (const SoundTrack& t : tracks) {
    const Json& per_channel = member_or_null(t.check, "dc_offset_pct");
    if (!per_channel.is_array()) continue;
    for (std::size_t i = 0; i < per_channel.size(); ++i) {
      const auto v = number_of(per_channel[i]);
      // Offsets can be negative, so their sizes are compared: -0.3 is worse than 0.2. On a tie the
      // earlier channel stays.
      if (v && (!worst || std::fabs(*v) > std::fabs(*worst))) {
        worst = *v;
        worst_where = t.name + " " + channel_name(t.check, i);
      }
    }
  }
  auto max = number_of(member_or_null(counts, "dc_offset_max_pct"));
  // Without a recorded maximum, the worst channel's size stands in for it; with neither figure the
  // row is an INFO.
  if (!max && worst) max = std::fabs(*worst);
  if (!max)
    return unmeasured_result("DC offset", "qc.audio_check_counts.dc_offset_max_pct",
                             "at most " + format_value(Json(kLimit)) + " % of full scale");
  // Exactly 0.1 % still passes, in line with the "at most" of the requirement.
  const bool found = max && *max > kLimit;
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.3f %%", max.value_or(0.0));
  // A maximum of 0.25 gives "0.250 % of full scale", followed by the channel when it is known; one
  // of 0.02 gives "at most 0.020 % of full scale" and names no channel.
  std::string actual = std::string(found ? "" : "at most ") + figure + " of full scale";
  if (found && !worst_where.empty()) actual += " on " + worst_where;
  std::string fix;
  if (found)
    fix = "Remove the offset" + (worst_where.empty() ? std::string() : " on " + worst_where) +
          " with a high-pass filter of a few hertz, or fix the converter that adds it, and re-export.";
  return finding("DC offset", "qc.audio_check_counts.dc_offset_max_pct", found, kWarn,
                 "at most " + format_value(Json(kLimit)) + " % of full scale", std::move(actual), std::nullopt,
                 std::move(fix), "A DC offset wastes headroom and clicks at every edit and fade.",
                 Json::object({{"max", kLimit}, {"unit", "%"}}));
}

Json lfe_result(const std::vector<SoundTrack>& tracks) {
  // Quoted in the requirement and the bounds, but not compared with anything here: the record's
  // `lfe_full_band` decides. A change of the detector's threshold has to be repeated in this
  // figure.
  constexpr double kLimit = -20.0;
  std::vector<std::string> found, clean, names;
  for (const SoundTrack& t : tracks) {
    const auto above = number_of(member_or_null(t.check, "lfe_above_120hz_db"));
    // A track without the figure has no LFE to judge and appears in neither list.
    if (!above) continue;
    std::string text = t.name + ": " + format_value(Json(*above)) + " dB above 120 Hz";
    if (member_or_null(t.check, "lfe_full_band") == true) {
      found.push_back(std::move(text));
      names.push_back(t.name);
    } else {
      // The figures of good tracks are kept so that a passing row can show them. Once one track
      // fails, only the failing ones are listed.
      clean.push_back(std::move(text));
    }
  }
  std::string fix;
  if (!found.empty())
    fix = "Low-pass the LFE of " + listed(names) +
          " at 120 Hz, and check that no full-range channel was routed to it.";
  return finding("LFE band", "qc.audio_check_counts.lfe_full_band_tracks", !found.empty(), kWarn,
                 "LFE above 120 Hz at most " + format_value(Json(kLimit)) + " dB against its whole level",
                 found.empty() ? joined(clean, "none") : joined(found, ""), std::nullopt, std::move(fix),
                 "The LFE channel carries only low effects; full-band sound in it plays through the subwoofer and "
                 "is lost in a downmix.",
                 Json::object({{"max", kLimit}, {"unit", "dB"}}));
}

// The rows of the analyses that ran, in the order levels, flashing and
// patterns, interlace, active picture, sound.
void analysis_results(Json& results, const Json& qc, const Where& where, bool picture_decoded, bool sound_decoded) {
  // The row is built in full before it is known to count. If nothing decoded, its label, field,
  // requirement and bounds are carried over to an INFO row, so these texts exist in one place; the
  // status, the measured text and the fix are dropped.
  const auto add = [&results](bool decoded, const char* what, Json row) {
    if (!decoded) {
      const Json bounds = row["bounds"];
      row = undecoded_result(row["label"].get<std::string>(), row["field"].get<std::string>(),
                             row["required"].get<std::string>(), what, bounds);
    }
    results.push_back(std::move(row));
  };
  if (const Json& levels = member_or_null(qc, "levels"); levels.is_object()) {
    add(picture_decoded, "picture", levels_result(kRange, levels, qc, where));
    add(picture_decoded, "picture", levels_result(kGamut, levels, qc, where));
  }
  if (const Json& pse = member_or_null(qc, "pse"); pse.is_object()) {
    add(picture_decoded, "picture", flashing_result(pse, qc, where));
    add(picture_decoded, "picture", patterns_result(pse, qc, where));
  }
  if (const Json& il = member_or_null(qc, "interlace"); il.is_object())
    add(picture_decoded, "picture", interlace_result(il));
  if (const Json& ap = member_or_null(qc, "active_picture"); ap.is_object())
    add(picture_decoded, "picture", active_picture_result(ap, qc, where));
  const Json& checks = member_or_null(qc, "audio_checks");
  // Returns from the whole function, so rows that do not depend on sound must be added above this
  // point.
  if (!checks.is_array() || checks.empty()) return;
  const std::vector<SoundTrack> tracks = sound_tracks(checks);
  // True when at least one track has a value under the key. A value of false or 0 counts, since it
  // shows that the check ran.
  const auto any = [&tracks](const char* key) {
    return std::any_of(tracks.begin(), tracks.end(),
                       [key](const SoundTrack& t) { return !member_or_null(t.check, key).is_null(); });
  };
  // Phase and dual mono exist only for stereo tracks, the LFE band only for
  // tracks with an LFE.
  if (any("out_of_phase_s")) add(sound_decoded, "sound", phase_result(tracks, qc, where));
  if (any("dual_mono")) add(sound_decoded, "sound", dual_mono_result(tracks));
  // Silent channels and DC offset apply to every layout, so they get a row whenever sound checks
  // exist and report a missing figure themselves.
  add(sound_decoded, "sound", silent_channel_result(tracks));
  add(sound_decoded, "sound", dc_offset_result(tracks, member_or_null(qc, "audio_check_counts")));
  if (any("lfe_above_120hz_db")) add(sound_decoded, "sound", lfe_result(tracks));
}

}  // namespace

std::string aspect_text(double aspect) {
  static constexpr std::pair<double, const char*> kNamed[] = {
      {4.0 / 3, "4:3"}, {14.0 / 9, "14:9"}, {16.0 / 9, "16:9"}, {1.0, "1:1"},   {1.85, "1.85:1"},
      {2.39, "2.39:1"}, {2.0, "2:1"},       {9.0 / 16, "9:16"}, {0.8, "4:5"},   {1.25, "5:4"}};
  // The tolerance is half a percent of the named value, to absorb sizes rounded to whole pixels:
  // 1920 by 1038 is 1.8497 and reads 1.85:1. The names lie several percent apart, so at most one
  // can match and their order is free. 2.35 is 1.7 % from 2.39 and is written as 2.35:1.
  for (const auto& [value, name] : kNamed)
    if (std::fabs(aspect - value) / value < 0.005) return name;
  return format_value(Json(round_to(aspect, 2))) + ":1";
}

// With a usable frame rate, turns the time into a frame number, adds the file's start label and
// writes the sum as a label. At 25 fps with a start of 01:00:00:00, 10 s is frame 90000 + 250,
// which reads 01:00:10:00. Without a rate it falls back to hours, minutes, seconds and
// milliseconds.
std::string qc_timecode(double seconds, const Json& fps, const Json& timecode) {
  // Infinity, NaN and negative times become 0, since converting them to whole frames would be
  // undefined or give negative label parts.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char text[96];
  const auto given = number_of(fps);
  if (given && *given > 0 && std::isfinite(*given) && *given < 1e6) {
    const double rate = exact_rate(*given);
    // A rate below 0.5 would round to 0, and the label arithmetic divides by this number, so 1 is
    // the least.
    const auto nominal = std::max<std::int64_t>(1, std::llround(rate));
    // Drop-frame counting exists only at the NTSC rates of 30 and 60.
    const bool drop = member_or_null(timecode, "drop_frame") == true && nominal % 30 == 0;
    const FrameCount count = frame_count(nominal, drop);
    std::int64_t frames = 0;
    // A start label whose frame number does not exist at this rate, such as frame 24 at 24 fps, is
    // ignored and the count begins at 0.
    if (const auto start = parse_label(member_or_null(timecode, "start")); start && start->frames < nominal)
      frames = count.of(*start);
    // A time the tool printed a hair before a frame's start still names that
    // frame; anything else names the frame on screen at that moment.
    frames += static_cast<std::int64_t>(std::floor(std::min(seconds * rate, 1e15) + 0.01));
    // The remainder wraps the labels at midnight: the frame after 23:59:59:24 at 25 fps is
    // 00:00:00:00. It also bounds each number, so the label fits the buffer.
    const Label label = count.label(frames % count.per_day);
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(label.hours),
                  static_cast<long long>(label.minutes), static_cast<long long>(label.seconds), drop ? ';' : ':',
                  static_cast<long long>(label.frames));
    return text;
  }
  // This is the time from the start of the file; a start label is not added, since its frames mean
  // nothing without a rate. 3661.5 s reads 01:01:01.500, and the hours do not wrap at 24. The cap
  // keeps the conversion to whole milliseconds in range.
  const auto ms = static_cast<std::int64_t>(std::llround(std::min(seconds, 1e12) * 1000));
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
                static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

// Takes the properties of one file and returns nullopt when they hold no `qc` record, so that a
// file without a QC pass has no report rather than an empty one.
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
  // All conditions are needed: an empty stream list without left-out streams gives no row to
  // explain it, so such a record takes the ordinary path through decode_result.
  const bool nothing_checked = member_or_null(qc, "analyzed") == true && streams.is_array() && streams.empty() &&
                               left_out.is_array() && !left_out.empty();
  if (nothing_checked) {
    for (const Json& stream : left_out) results.push_back(not_checked_result(stream));
  } else {
    results.push_back(decode_result(qc, video));
  }
  // After an incomplete pass the failed decode row stands alone; the other findings are not
  // listed, because they would cover only part of the file.
  if (member_or_null(qc, "analyzed") == true && !nothing_checked) {
    // Guards the get in kind_result. A detector whose count is missing gets no row.
    const auto counted = [&qc](const Kind& kind) { return member_or_null(qc, kind.key).is_number_integer(); };
    // A finding passes only over what decoded: when no picture (or no sound)
    // decoded at all, its rows say so instead. Runs stored before the pass
    // listed its streams are read as they were.
    const auto decoded = [&streams](std::string_view type) {
      // One stream of the type with some decoded time is enough: with two sound tracks at 0 s and
      // 60 s, sound counts as decoded. The answer is no only when streams of the type are listed
      // and none got anywhere; a type that is not listed is read as decoded.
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
    // A file without a picture gets no black or freeze row, whatever the record counts.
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
        // Label, field, requirement and bounds repeat those in clipping_result, so that the row is
        // the same one whether or not it was judged. Change them together.
        results.push_back(undecoded_result("Suspected clipping", "qc.audio_clipping_suspected",
                                           "peak below " + format_value(Json(kClipDbfs)) + " dBFS", "sound",
                                           clipping_bounds()));
      }
    }
    // Lists the streams left out beside those that were checked. When nothing was checked these
    // rows have been added further up, and this block is skipped, so they do not appear twice.
    for (const Json& stream : member_or_null(qc, "not_checked").is_array() ? qc["not_checked"] : Json::array())
      results.push_back(not_checked_result(stream));
    analysis_results(results, qc, Where{fps, timecode}, decoded("video"), decoded("audio"));
  }

  // Counted once all rows are in; a row added after this would be missing from the counts and the
  // overall status.
  Json counts = count_results(results);
  Json report = Json::object();
  report["spec_name"] = kSignalQcReportName;
  report["spec_description"] = "What a full decode of the picture and sound found.";
  // One FAIL outranks any number of WARNs. The counts are read here before the next statement
  // moves them into the report.
  report["overall"] = counts["FAIL"] != 0 ? kFail : counts["WARN"] != 0 ? kWarn : kPass;
  report["counts"] = std::move(counts);
  report["results"] = std::move(results);
  return report;
}

}  // namespace corvane
