#include "media/qc.h"
#include "media/qc_internal.h"

#include "core/errors.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/decode_progress.h"
#include "media/decode_watch.h"
#include "media/probe.h"
#include "media/tools.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

namespace corvane {
namespace {

// Filter options in their shortest round-trip form ("0.1", "2.0").
std::string num(double v) { return format_float(v); }

Json empty_metrics() {
  Json m = Json::object();
  m["analyzed"] = false;
  for (const char* key :
       {"black_segment_count", "longest_black_s", "total_black_s", "freeze_segment_count", "silence_segment_count",
        "has_audio", "audio_peak_dbfs", "audio_clipping_suspected", "note", "decode_errors", "decoded_s", "declared_s",
        "streams", "not_checked"})
    m[key] = nullptr;
  return m;
}

std::vector<double> all_numbers(std::string_view log, const RE2& pattern) {
  std::vector<double> values;
  re2::StringPiece input(log.data(), log.size());
  std::string captured;
  while (RE2::FindAndConsume(&input, pattern, &captured))
    values.push_back(parse_float_text(captured).value_or(0.0));
  return values;
}

size_t count_occurrences(std::string_view log, std::string_view word) {
  size_t n = 0;
  for (size_t pos = log.find(word); pos != std::string_view::npos; pos = log.find(word, pos + word.size())) ++n;
  return n;
}

struct Event {
  double start;
  Json record;
};

}  // namespace

namespace {

// The switches by the words that name them; the analyses first, as "all"
// turns on every one of them, HDR last.
struct CheckName {
  std::string_view word;
  bool QcOptions::*on;
};
constexpr CheckName kCheckNames[] = {
    {"levels", &QcOptions::levels},         {"pse", &QcOptions::pse},
    {"interlace", &QcOptions::interlace},   {"active_picture", &QcOptions::active_picture},
    {"audio_checks", &QcOptions::audio_checks}, {"hdr", &QcOptions::hdr},
};
constexpr size_t kAnalysisNames = std::size(kCheckNames) - 1;

}  // namespace

QcOptions& QcOptions::operator|=(const QcOptions& other) {
  for (const CheckName& c : kCheckNames) this->*c.on = this->*c.on || other.*c.on;
  return *this;
}

QcOptions parse_qc_checks(std::string_view list) {
  QcOptions o;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view word = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (word.empty()) continue;
    if (word == "all") {
      for (size_t i = 0; i < kAnalysisNames; ++i) o.*kCheckNames[i].on = true;
      continue;
    }
    const auto named = std::find_if(std::begin(kCheckNames), std::end(kCheckNames),
                                    [word](const CheckName& c) { return c.word == word; });
    if (named == std::end(kCheckNames))
      throw ValueError("unknown QC check '" + std::string(word) +
                           "': the checks are levels, pse, interlace, active_picture, audio_checks, hdr or all",
                       code::kBadQcChecks);
    o.*named->on = true;
  }
  return o;
}

std::vector<std::string> qc_check_names(const QcOptions& options) {
  std::vector<std::string> names;
  for (const CheckName& c : kCheckNames)
    if (options.*c.on) names.emplace_back(c.word);
  return names;
}

std::string qc_video_chain() {
  return "blackdetect=d=" + num(kBlackMinDur) + ":pic_th=" + num(kBlackPicTh) + ",freezedetect=n=" + num(kFreezeNoise) +
         ":d=" + num(kFreezeMinDur);
}

std::string qc_audio_chain() {
  return "silencedetect=n=" + std::to_string(kSilenceThDb) + "dB:d=" + num(kSilenceMinDur) +
         ",astats=metadata=1:reset=0";
}

namespace {

// The freeze and silence detectors log an event's end in a line of its own
// after its start ("freeze_end: 4", "silence_end: 7 | silence_duration: 3");
// the k-th end belongs to the k-th start, as one detector instance reports
// them in order. An event running to the end of the input may have no end.
void add_ends(std::vector<Event>& events, size_t first, std::string_view log, const RE2& ends, const RE2& durations) {
  const std::vector<double> end = all_numbers(log, ends);
  const std::vector<double> duration = all_numbers(log, durations);
  for (size_t k = 0; first + k < events.size() && k < end.size(); ++k) {
    Json& record = events[first + k].record;
    if (end[k] < events[first + k].start) break;  // not this event's end: the pairing is lost
    record["end"] = end[k];
    record["duration"] = k < duration.size() ? duration[k] : end[k] - events[first + k].start;
  }
}

// Black frames are identical frames too, so a black run of two seconds or
// more is also logged as a freeze. A freeze that lies wholly inside a black
// segment (a frame's slack at either end) is that black segment, not a
// second finding. A freeze without an end runs to `decoded_end`.
constexpr double kSameEventSlack = 0.1;

bool inside_black(const Event& freeze, const std::vector<Event>& blacks, std::optional<double> decoded_end) {
  const Json& end = member_or_null(freeze.record, "end");
  const std::optional<double> last = end.is_number() ? std::optional(end.get<double>()) : decoded_end;
  if (!last || *last < freeze.start) return false;  // an end the log cannot place
  for (const Event& black : blacks) {
    const double b_start = black.record["start"].get<double>();
    const double b_end = black.record["end"].get<double>();
    if (freeze.start >= b_start - kSameEventSlack && *last <= b_end + kSameEventSlack) return true;
  }
  return false;
}

struct ScannedEvents {
  Json events;                  // sorted, capped
  std::int64_t merged_freezes;  // freezes dropped as part of a black segment
};

ScannedEvents scan_events(std::string_view log, bool has_audio, std::optional<double> decoded_end,
                          size_t cap = kQcEventCap) {
  static const RE2 black(R"(black_start:(\d+\.?\d*)\s+black_end:(\d+\.?\d*)\s+black_duration:(\d+\.?\d*))");
  static const RE2 freeze(R"(freeze_start:\s*(\d+\.?\d*))");
  static const RE2 freeze_end(R"(freeze_end:\s*(\d+\.?\d*))");
  static const RE2 freeze_duration(R"(freeze_duration:\s*(\d+\.?\d*))");
  static const RE2 silence(R"(silence_start:\s*(-?\d+\.?\d*))");
  static const RE2 silence_end(R"(silence_end:\s*(-?\d+\.?\d*))");
  static const RE2 silence_duration(R"(silence_duration:\s*(-?\d+\.?\d*))");
  const auto number = [](const std::string& t) { return parse_float_text(t).value_or(0.0); };

  std::vector<Event> blacks;
  {
    re2::StringPiece input(log.data(), log.size());
    std::string s, e, d;
    while (RE2::FindAndConsume(&input, black, &s, &e, &d)) {
      const double start = number(s);
      Json ev = Json::object();
      ev["type"] = "black";
      ev["start"] = start;
      ev["end"] = number(e);
      ev["duration"] = number(d);
      ev["preview_t"] = round_to(std::max(start - 0.08, 0.0), 3);
      blacks.push_back({start, std::move(ev)});
    }
  }
  std::vector<Event> freezes;
  for (const double start : all_numbers(log, freeze)) {
    Json ev = Json::object();
    ev["type"] = "freeze";
    ev["start"] = start;
    ev["preview_t"] = round_to(start + 0.2, 3);
    freezes.push_back({start, std::move(ev)});
  }
  add_ends(freezes, 0, log, freeze_end, freeze_duration);

  std::vector<Event> events = blacks;
  ScannedEvents out{Json::array(), 0};
  for (Event& f : freezes) {
    if (inside_black(f, blacks, decoded_end))
      ++out.merged_freezes;
    else
      events.push_back(std::move(f));
  }
  if (has_audio) {
    const size_t first = events.size();
    for (const double logged : all_numbers(log, silence)) {
      const double start = std::max(logged, 0.0);
      Json ev = Json::object();
      ev["type"] = "silence";
      ev["start"] = start;
      ev["preview_t"] = round_to(start, 3);
      events.push_back({start, std::move(ev)});
    }
    add_ends(events, first, log, silence_end, silence_duration);
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
  for (size_t i = 0; i < events.size() && i < cap; ++i) out.events.push_back(std::move(events[i].record));
  return out;
}

}  // namespace

Json parse_events(std::string_view log, bool has_audio) { return scan_events(log, has_audio, std::nullopt).events; }

Json finish_qc_log(const QcLog& qc_log, bool has_audio, const QcInput& input, size_t event_cap,
                   DecodeVerdict* verdict) {
  static const RE2 black_duration(R"(black_duration:(\d+\.?\d*))");
  static const RE2 peak(R"(Peak level dB:\s*(-?\d+\.?\d*))");
  const std::string_view log = qc_log.kept;

  Json m = empty_metrics();
  m["analyzed"] = true;
  const std::vector<double> blacks = all_numbers(log, black_duration);
  double total = 0, longest = 0;
  for (double b : blacks) {
    total += b;
    longest = std::max(longest, b);
  }
  m["black_segment_count"] = static_cast<std::int64_t>(blacks.size());
  m["longest_black_s"] = round_to(longest, 3);
  m["total_black_s"] = round_to(total, 3);
  const DecodeVerdict decoding = judge_decoding(qc_log, input);
  const ScannedEvents scanned = scan_events(log, has_audio, qc_log.reached, event_cap);
  m["freeze_segment_count"] =
      static_cast<std::int64_t>(count_occurrences(log, "freeze_start")) - scanned.merged_freezes;
  if (has_audio) {
    m["silence_segment_count"] = static_cast<std::int64_t>(count_occurrences(log, "silence_start"));
    m["has_audio"] = true;
    const std::vector<double> peaks = all_numbers(log, peak);
    if (!peaks.empty()) {
      const double highest = *std::max_element(peaks.begin(), peaks.end());
      m["audio_peak_dbfs"] = round_to(highest, 2);
      m["audio_clipping_suspected"] = highest >= kClipDbfs;
    }
  } else {
    m["silence_segment_count"] = 0;
    m["has_audio"] = false;
  }
  m["events"] = scanned.events;

  if (!decoding.note.empty()) m["note"] = decoding.note;
  for (const char* key : {"decode_errors", "decoded_s", "declared_s", "streams", "not_checked"})
    m.erase(key);  // after `events`
  const std::int64_t short_count =
      decoding.stopped_short ? 1 : static_cast<std::int64_t>(decoding.short_streams.size());
  m["decode_errors"] = decoding.error_lines + short_count;
  m["decoded_s"] = round_to(decoding.reached, 3);
  m["declared_s"] = decoding.declared ? Json(round_to(*decoding.declared, 3)) : Json();
  m["streams"] = decoding.streams;
  m["not_checked"] = Json::array();
  if (verdict) *verdict = decoding;
  return m;
}

Json parse_qc_log(std::string_view log, bool has_audio, const QcInput& input) {
  QcLog read;
  for (const std::string_view line : split_lines(log)) read_qc_line(read, line);
  return finish_qc_log(read, has_audio, input);
}

QcInput qc_input(const Json& properties) {
  QcInput input;
  const Json& tracks = member_or_null(properties, "audio_tracks");
  if (!tracks.is_array()) return input;
  input.known = true;
  const auto number = [](const Json& v) { return v.is_number() ? std::optional(v.get<double>()) : std::nullopt; };
  input.duration_s = number(member_or_null(properties, "duration_s"));
  const Json& video = member_or_null(properties, "video");
  if (video.is_object()) {
    QcStream s;
    s.video = true;
    const Json& index = member_or_null(video, "stream_index");
    s.index = index.is_number_integer() ? index.get<int>() : -1;
    s.codec = member_or_null(video, "codec").is_string() ? video["codec"].get<std::string>() : "";
    s.rate = number(member_or_null(video, "fps")).value_or(0.0);
    s.duration_s = number(member_or_null(video, "duration_s"));
    const Json& frames = member_or_null(video, "frame_count");
    if (frames.is_number_integer()) s.frames = frames.get<std::int64_t>();
    input.streams.push_back(std::move(s));
  }
  for (const Json& t : tracks) {
    QcStream s;
    const Json& index = member_or_null(t, "index");
    if (!index.is_number_integer()) continue;
    s.index = index.get<int>();
    s.track = member_or_null(t, "order").is_number_integer() ? t["order"].get<int>() + 1 : 0;
    s.codec = member_or_null(t, "codec").is_string() ? t["codec"].get<std::string>() : "";
    s.rate = number(member_or_null(t, "sample_rate")).value_or(0.0);
    s.duration_s = number(member_or_null(t, "duration_s"));
    input.streams.push_back(std::move(s));
  }
  return input;
}

namespace {

// "5.1" of "ffmpeg version 5.1.9-0+deb12u1 Copyright ..."; the whole word for
// a build without a release number.
std::string ffmpeg_release(const std::string& ffmpeg) {
  try {
    const ProcessResult r = run_process({ffmpeg, "-hide_banner", "-version"}, std::chrono::seconds(10));
    std::string_view first = r.out;
    first = first.substr(0, first.find('\n'));
    constexpr std::string_view lead = "ffmpeg version ";
    if (!first.starts_with(lead)) return "FFmpeg";
    std::string_view word = first.substr(lead.size());
    word = word.substr(0, word.find(' '));
    const size_t dot = word.find('.');
    if (dot != std::string_view::npos && dot > 0 && word[0] >= '0' && word[0] <= '9') {
      const size_t end = word.find_first_not_of("0123456789", dot + 1);
      return "FFmpeg " + std::string(word.substr(0, end));
    }
    return "FFmpeg " + std::string(word);
  } catch (const std::exception&) {
    return "FFmpeg";
  }
}

// A stream left out of the pass: {stream, type, track, codec, reason}.
// `s` is the stream as probed, null when the probe did not list it.
Json not_checked_entry(int index, const QcStream* s, const std::string& codec, const std::string& reason) {
  Json entry = Json::object();
  entry["stream"] = index;
  entry["type"] = s && s->video ? "video" : "audio";
  entry["track"] = s && !s->video ? Json(s->track) : Json();
  entry["codec"] = codec;
  entry["reason"] = reason;
  return entry;
}

// `more` after the record's note, a space between.
void append_note(Json& metrics, const std::string& more) {
  metrics["note"] = metrics["note"].is_string() ? metrics["note"].get<std::string>() + " " + more : more;
}

// "Audio track 2 not checked: FFmpeg 5.1 cannot decode mpegh_3d_audio."
std::string not_checked_note(const Json& not_checked) {
  std::string said;
  for (const Json& n : not_checked)
    said += (said.empty() ? "" : " ") +
            (n["track"].is_number() ? "Audio track " + std::to_string(n["track"].get<int>()) : std::string("The picture")) +
            " not checked: " + n["reason"].get<std::string>() + ".";
  return said;
}

// The argument vector of one pass over `input`'s streams, or over the
// streams the tool picks when the input is not known.
std::vector<std::string> qc_argv(const std::string& ffmpeg, const std::string& path, const QcInput& input,
                                 bool has_audio, int& audio_count, std::vector<int>& tracks, const QcWindow* window,
                                 const QcOptions& options, const AnalysisPicture* picture,
                                 const std::string& picture_pipe, const Json& properties,
                                 const std::vector<AudioCheckTrack>* checks) {
  // Progress lines every 20 ms of the run place each damage report in the
  // file: the log has no other clock, and they stay a few megabytes at most
  // within the time limit. Each line carries FFmpeg's own level, which says
  // what is an error; the verbose level adds each stream's final counts.
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "level+verbose", "-stats", "-stats_period",
                                   "0.02"};
  if (window) {
    // Sought before the input opens, FFmpeg starts decoding at the keyframe
    // at or before the start and drops what precedes it, so the detectors
    // see the window from its first frame on.
    if (window->start_s > 0) argv.insert(argv.end(), {"-ss", format_float(window->start_s)});
    if (window->length_s) argv.insert(argv.end(), {"-t", format_float(*window->length_s)});
    if (window->threads > 0)
      argv.insert(argv.end(), {"-threads", std::to_string(window->threads), "-filter_threads", "1",
                               "-filter_complex_threads", "1"});
  }
  argv.insert(argv.end(), {"-i", media_input(path)});
  audio_count = 0;
  tracks.clear();
  if (!input.known) {
    argv.insert(argv.end(), {"-vf", qc_video_chain()});
    if (has_audio) {
      argv.insert(argv.end(), {"-af", qc_audio_chain()});
      audio_count = 1;
    }
  } else {
    std::vector<int> audio;
    bool video = false;
    for (const QcStream& s : input.streams) {
      if (s.video) {
        video = true;
      } else if (has_audio) {
        audio.push_back(s.index);
        tracks.push_back(s.track);
      }
    }
    audio_count = static_cast<int>(audio.size());
    QcVideoArgs picture_args;
    if (video && (options.interlace || picture)) {
      const Json& v = member_or_null(properties, "video");
      const auto side = [&v](const char* key) {
        const Json& n = member_or_null(v, key);
        return n.is_number() ? n.get<double>() : 0.0;
      };
      picture_args = qc_video_args(options, window, picture, picture_pipe, side("width") < 64 || side("height") < 64);
      argv.insert(argv.end(), picture_args.inputs.begin(), picture_args.inputs.end());
      video = false;  // mapped
    }
    if (audio.size() >= 2 || (checks && !audio.empty())) {
      for (auto& a : qc_per_track_args(audio, tracks, video, checks ? *checks : std::vector<AudioCheckTrack>{}))
        argv.push_back(std::move(a));
    } else {
      if (video) argv.insert(argv.end(), {"-map", "0:V:0", "-vf", qc_video_chain()});
      if (audio.size() == 1) argv.insert(argv.end(), {"-map", "0:" + std::to_string(audio[0]), "-af", qc_audio_chain()});
    }
    for (const char* a : {"-f", "null", "-"}) argv.push_back(a);
    argv.insert(argv.end(), picture_args.outputs.begin(), picture_args.outputs.end());
    return argv;
  }
  for (const char* a : {"-f", "null", "-"}) argv.push_back(a);
  return argv;
}

}  // namespace

Json analyze_qc(const std::string& file_path, bool has_audio, int timeout, std::stop_token stop,
                DecodeProgress on_progress, const QcOptions& options) {
  Json properties;
  try {
    if (find_tool("ffmpeg") && !special_file_reason(file_path)) properties = probe_file(file_path);
  } catch (const ProcessError& e) {
    if (e.kind == ProcessError::Kind::Cancelled) throw;
  } catch (const std::exception&) {
    // The pass itself says why the file cannot be read.
  }
  return analyze_qc(file_path, properties, has_audio, timeout, stop, std::move(on_progress), options);
}

Json analyze_qc(const std::string& file_path, const Json& properties, bool has_audio, int timeout,
                std::stop_token stop, DecodeProgress on_progress, const QcOptions& options) {
  return run_qc_pass(file_path, properties, has_audio, timeout, stop, on_progress, nullptr, options);
}

namespace {

// A window's pass is judged against the part of each stream it holds, not
// against the whole file.
void judge_against_window(QcLog& log, QcInput& input, const QcWindow& window) {
  const auto held = [&window](std::optional<double> whole) -> std::optional<double> {
    if (!whole) return window.length_s;
    const double rest = std::max(*whole - window.start_s, 0.0);
    return window.length_s ? std::min(rest, *window.length_s) : rest;
  };
  // The picture of a window that starts at a later keyframe holds less.
  const auto held_picture = [&](std::optional<double> whole) -> std::optional<double> {
    const std::optional<double> h = held(whole);
    return h ? std::optional(std::max(*h - window.lead_s, 0.0)) : h;
  };
  const std::optional<double> whole = log.duration;
  if (log.duration && !log.duration_estimated) log.duration = held(log.duration);
  for (QcStream& s : input.streams) {
    if (s.video && window.lead_s > 0)
      s.duration_s = held_picture(s.duration_s ? s.duration_s : whole);
    else if (s.duration_s)
      s.duration_s = held(s.duration_s);
    s.frames.reset();
  }
}

}  // namespace

Json run_qc_pass(const std::string& file_path, const Json& properties, bool has_audio, int timeout,
                 std::stop_token stop, const DecodeProgress& on_progress, const QcWindow* window,
                 const QcOptions& options) {
  Json m = empty_metrics();
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) {
    m["note"] = "ffmpeg not found \u2014 QC skipped.";
    return m;
  }
  if (auto reason = special_file_reason(file_path)) {
    m["note"] = "QC could not open the file: " + *reason;
    return m;
  }
  const std::string path = resolve_path(file_path);
  QcInput input = qc_input(properties);
  const std::vector<AudioCheckTrack> sound =
      options.audio_checks ? audio_check_tracks(properties) : std::vector<AudioCheckTrack>{};
  Json not_checked = Json::array();
  std::string release;
  // A stream FFmpeg has no decoder for stops the whole run at its start:
  // leave it out and check the others.
  for (size_t attempt = 0;; ++attempt) {
    if (input.known && input.streams.empty() && !not_checked.empty()) {
      // Nothing left that FFmpeg can decode: nothing was checked, and the
      // record says which streams and why.
      Json none = finish_qc_log(QcLog{}, false, input);
      for (const char* key : {"black_segment_count", "longest_black_s", "total_black_s", "freeze_segment_count",
                              "silence_segment_count", "has_audio"})
        none[key] = nullptr;
      none["decoded_s"] = 0.0;
      none["declared_s"] = input.duration_s ? Json(round_to(*input.duration_s, 3)) : Json();
      none["note"] = not_checked_note(not_checked);
      none["not_checked"] = not_checked;
      return none;
    }
    int audio_count = 0;
    std::vector<int> tracks;
    const bool has_picture =
        std::any_of(input.streams.begin(), input.streams.end(), [](const QcStream& s) { return s.video; });
    std::optional<AnalysisPicture> picture;
    if (has_picture) picture = analysis_picture(properties, options);
    std::optional<PictureReader> reader;
    try {
      if (picture) {
        PictureFormat format = picture->format;
        if (window) {
          format.own_s = window->own_s;
          format.start_s = window->lead_s;  // a transport stream's picture starts at its first keyframe
        }
        reader.emplace(format);
      }
    } catch (const std::exception& e) {
      m["note"] = std::string("QC pass failed: ") + e.what();
      return m;
    }
    const std::vector<std::string> argv =
        qc_argv(*ffmpeg, path, input, has_audio, audio_count, tracks, window, options, picture ? &*picture : nullptr,
                reader ? reader->path() : "", properties, options.audio_checks ? &sound : nullptr);
    QcLog log;
    if (window) {
      log.count_before = window->own_s;
      log.skip_unplaced = window->start_s > 0;
      log.count_from = window->lead_s;
      log.wait_for_picture =
          std::any_of(input.streams.begin(), input.streams.end(), [](const QcStream& s) { return s.video; });
    }
    ProcessResult r;
    DecodeWatch watch(*ffmpeg, std::chrono::seconds(timeout), stop, on_progress);
    const LineCallback watching = watch.on_line();
    const LineCallback reading = [&log, &watching, &path](Stream stream, std::string_view raw) {
      if (stream != Stream::Err) return;
      const TaggedLine line = read_tagged_line(unquote_media_input(decode_utf8_lossy(raw), path));
      read_qc_line(log, line);
      watching(stream, line.text);
    };
    try {
      if (reader) reader->start();
      r = run_process(argv, std::nullopt, watch.token(), reading, Capture::OutOnly);
      if (reader) reader->finish();
    } catch (const ProcessError& e) {
      if (e.kind == ProcessError::Kind::Cancelled) {
        if (auto why = watch.verdict()) {
          m["note"] = "QC pass failed: " + *why;
          return m;
        }
        // A cancelled pass has no result to report, not even a failed one.
        throw;
      }
      m["note"] = std::string("QC pass failed: ") + e.what();
      return m;
    } catch (const std::exception& e) {
      m["note"] = std::string("QC pass failed: ") + e.what();
      return m;
    }
    if (r.exit_status != 0 && !log.missing_decoder.empty() && attempt < input.streams.size()) {
      if (release.empty()) release = ffmpeg_release(*ffmpeg);
      bool dropped = false;
      for (const auto& [stream_index, codec] : log.missing_decoder) {
        const int index = stream_index;
        const auto s = std::find_if(input.streams.begin(), input.streams.end(),
                                    [index](const QcStream& q) { return q.index == index; });
        if (s == input.streams.end()) continue;
        const std::string name = s->codec.empty() ? codec : s->codec;
        const bool unknown = name.empty() || name == "none" || name == "unknown";
        not_checked.push_back(not_checked_entry(
            index, &*s, name, release + " cannot decode " + (unknown ? "its codec, which it does not know" : name)));
        input.streams.erase(s);
        dropped = true;
      }
      if (dropped) continue;
    }
    const std::string& last = log.last_error.empty() ? log.last_line : log.last_error;
    if (r.exit_status != 0) {
      // A tool that failed before it ever described an input (a directory, an
      // unreadable file) decoded nothing; reporting that as analysed with zero
      // findings would pass a file nobody looked at.
      if (!log.described_input || log.open_failed) {
        m["note"] = "QC could not open the file: " + last;
        return m;
      }
    }
    for (const auto& [stream_index, feature] : log.unsupported) {
      const int index = stream_index;
      const auto s = std::find_if(input.streams.begin(), input.streams.end(),
                                  [index](const QcStream& q) { return q.index == index; });
      if (release.empty()) release = ffmpeg_release(*ffmpeg);
      const QcStream* probed = s != input.streams.end() ? &*s : nullptr;
      const std::string codec = probed ? probed->codec : std::string();
      not_checked.push_back(not_checked_entry(
          index, probed, codec, release + " cannot decode " + codec + (feature.empty() ? "" : " (" + feature + ")")));
    }
    QcInput judged = input;
    const Json file_declared = log.duration && !log.duration_estimated ? Json(*log.duration) : Json();
    if (window) {
      judge_against_window(log, judged, *window);
      // The decoders also count the run-up from the keyframe before the
      // window, which the filters drop: what left them is the window's. The
      // outputs come in the order the streams were mapped.
      log.decoded_frames.clear();
      log.decoded_samples.clear();
      int output = 0;
      for (const QcStream& s : input.streams) {
        if (!s.video && !has_audio) continue;
        if (const auto f = log.encoded_frames.find(output); f != log.encoded_frames.end())
          log.decoded_frames[s.index] = f->second;
        if (const auto n = log.encoded_samples.find(output); n != log.encoded_samples.end())
          log.decoded_samples[s.index] = n->second;
        ++output;
      }
    }
    DecodeVerdict v;
    Json metrics = finish_qc_log(log, has_audio && audio_count > 0, judged,
                                 window ? std::numeric_limits<size_t>::max() : size_t{kQcEventCap}, &v);
    if (r.exit_status != 0) {
      // The tool gave up part way; whatever it decoded, the file was not
      // checked whole.
      const std::string why = "FFmpeg ended with an error (exit status " + std::to_string(r.exit_status) + "): " + last;
      append_note(metrics, why);
      metrics["decode_errors"] = metrics["decode_errors"].get<std::int64_t>() + 1;
    }
    if (!not_checked.empty()) {
      append_note(metrics, not_checked_note(not_checked));
      metrics["not_checked"] = not_checked;
    }
    add_track_findings(metrics, log.kept, tracks);
    if (options.any()) {
      metrics["options"] = options_record(options);
      const PictureChecks* checks = reader ? &reader->checks() : nullptr;
      if (checks && options.levels) metrics["levels"] = checks->levels();
      if (checks && options.pse) metrics["pse"] = checks->pse();
      if (has_picture && options.interlace) metrics["interlace"] = interlace_record(log.kept, properties);
      if (checks && options.active_picture) metrics["active_picture"] = checks->active_picture();
      if (checks) add_events(metrics, checks->events(window ? std::numeric_limits<size_t>::max() : size_t{kQcEventCap}));
      if (options.audio_checks)
        add_audio_checks(metrics, log.kept, tracks, sound,
                         window ? std::numeric_limits<size_t>::max() : size_t{kQcEventCap}, window);
    }
    if (window) {
      // What the merge of the segments needs apart from the findings: the
      // record's own count mixes these.
      Json facts = Json::object();
      facts["error_lines"] = v.error_lines;
      facts["first_error_near"] = v.error_lines > 0 ? Json(v.first_error_near) : Json();
      facts["stopped_short"] = v.stopped_short;
      facts["reached_s"] = round_to(v.reached, 3);
      facts["progress_s"] = round_to(log.reached.value_or(0.0), 3);
      facts["exit_error"] = r.exit_status != 0 ? Json("FFmpeg ended with an error (exit status " +
                                                      std::to_string(r.exit_status) + "): " + last)
                                               : Json();
      facts["file_declared_s"] = file_declared;
      if (reader) facts["picture"] = reader->checks().picture_part_facts();
      metrics["window"] = std::move(facts);
    }
    return metrics;
  }
}

}  // namespace corvane
