#include "media/qc.h"
#include "media/qc_internal.h"

#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/decode_progress.h"
#include "media/decode_watch.h"
#include "media/probe.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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
        "has_audio", "audio_peak_dbfs", "audio_clipping_suspected", "note", "decode_errors", "decoded_s", "declared_s"})
    m[key] = nullptr;
  return m;
}


// Texts that FFmpeg's demuxers and decoders put in the lines that report
// damage (compared in lower case): a packet or frame that could not be
// decoded, was concealed, or a file that ended before its index said.
constexpr std::string_view kDecodeErrorMarkers[] = {
    "invalid data",     "error while decoding", "corrupt",          "conceal",
    "partial file",     "ended prematurely",    "invalid nal unit", "error splitting the input",
    "decode_slice_header error",
};

// What the log says about how well the file decoded.
struct DecodeReport {
  std::int64_t error_lines = 0;
  double first_error_near = 0;     // position of the last stats line before the first error
  std::optional<double> duration;  // as the input declares it
  std::optional<double> reached;   // position of the final stats line
  bool duration_estimated = false; // declared from the bitrate: no yardstick
};

// The frame rate of an output stream line ("..., 25 fps, 25 tbn"; "1k fps"
// from a thousand up).
std::optional<double> stream_frame_rate(std::string_view line) {
  const size_t end = line.find(" fps");
  if (end == std::string_view::npos) return std::nullopt;
  const size_t start = line.find_last_of(' ', end - 1) + 1;
  std::string_view number = line.substr(start, end - start);
  const bool thousands = number.ends_with('k');
  if (thousands) number.remove_suffix(1);
  const auto rate = parse_float_text(number);
  if (!rate || !(*rate > 0)) return std::nullopt;
  return thousands ? *rate * 1000 : *rate;
}

DecodeReport scan_decoding(std::string_view log) {
  DecodeReport report;
  std::optional<double> position;
  bool in_output = false;
  std::optional<double> video_rate;  // of the picture the progress lines count
  std::int64_t frames = -1;
  for (const std::string_view line : split_lines(log)) {
    if (line.empty()) continue;
    if (line.starts_with("  Duration: ")) {
      if (!report.duration) report.duration = clock_seconds(line.substr(12));
      continue;
    }
    if (line.find("Estimating duration from bitrate") != std::string_view::npos) report.duration_estimated = true;
    if (line.starts_with("Output #")) in_output = true;
    if (in_output && !video_rate && line.find("Stream #") != std::string_view::npos &&
        line.find(": Video: ") != std::string_view::npos)
      video_rate = stream_frame_rate(line);
    // The input and output descriptions quote the file's name and metadata,
    // which may say anything; damage is never reported there.
    if (line[0] == ' ' || line[0] == '\t' || line.starts_with("Input #") || line.starts_with("Output #")) continue;
    if (line.starts_with("frame=") || line.starts_with("size=") || line.starts_with("Lsize=")) {
      if (const size_t t = line.find("time="); t != std::string_view::npos) {
        if (auto at = clock_seconds(line.substr(t + 5))) {
          position = report.reached = at;
          // The time is the furthest stream's. Picture decodes on threads
          // that may report damage well after the sound has run on (to the
          // end, when the damage also cut the picture short), so while the
          // picture still moves its own count places it better.
          const auto counted = progress_frames(line);
          if (video_rate && counted && *counted > frames) position = std::min(*at, *counted / *video_rate);
          if (counted) frames = *counted;
        }
      }
      continue;
    }
    const std::string lowered = to_lower_ascii(line);
    for (std::string_view marker : kDecodeErrorMarkers) {
      if (lowered.find(marker) != std::string::npos) {
        if (report.error_lines++ == 0) report.first_error_near = position.value_or(0.0);
        break;
      }
    }
  }
  return report;
}

// Sized by the number itself: a finite double can have 309 integer digits.
std::string fixed_three_decimals(double value) {
  const int length = std::snprintf(nullptr, 0, "%.3f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.3f", value);
  return text;
}

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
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

// How far short of the declared duration a complete decode may end: the last
// frame's own length, a stream a little shorter than the longest. A second,
// plus a little on long files, is far above that and far below a cut file.
double duration_slack(double duration) { return 1.0 + 0.005 * duration; }

}  // namespace

std::string qc_video_chain() {
  return "blackdetect=d=" + num(BLACK_MIN_DUR) + ":pic_th=" + num(BLACK_PIC_TH) + ",freezedetect=n=" +
         num(FREEZE_NOISE) + ":d=" + num(FREEZE_MIN_DUR);
}

std::string qc_audio_chain() {
  return "silencedetect=n=" + std::to_string(SILENCE_TH_DB) + "dB:d=" + num(SILENCE_MIN_DUR) +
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

ScannedEvents scan_events(std::string_view log, bool has_audio, std::optional<double> decoded_end) {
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
  for (size_t i = 0; i < events.size() && i < kQcEventCap; ++i) out.events.push_back(std::move(events[i].record));
  return out;
}

}  // namespace

Json _parse_events(std::string_view log, bool has_audio) { return scan_events(log, has_audio, std::nullopt).events; }

Json parse_qc_log(std::string_view log, bool has_audio) {
  static const RE2 black_duration(R"(black_duration:(\d+\.?\d*))");
  static const RE2 peak(R"(Peak level dB:\s*(-?\d+\.?\d*))");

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
  const DecodeReport decoding = scan_decoding(log);
  // A pass that never printed its position decoded nothing that it could
  // place: it reached 0 s, not "somewhere".
  const double reached = decoding.reached.value_or(0.0);
  const ScannedEvents scanned = scan_events(log, has_audio, decoding.reached);
  m["freeze_segment_count"] =
      static_cast<std::int64_t>(count_occurrences(log, "freeze_start")) - scanned.merged_freezes;
  if (has_audio) {
    m["silence_segment_count"] = static_cast<std::int64_t>(count_occurrences(log, "silence_start"));
    m["has_audio"] = true;
    const std::vector<double> peaks = all_numbers(log, peak);
    if (!peaks.empty()) {
      const double highest = *std::max_element(peaks.begin(), peaks.end());
      m["audio_peak_dbfs"] = round_to(highest, 2);
      m["audio_clipping_suspected"] = highest >= CLIP_DBFS;
    }
  } else {
    m["silence_segment_count"] = 0;
    m["has_audio"] = false;
  }
  m["events"] = scanned.events;

  // A decode that met damage, or ended before the file's declared end, saw
  // only part of the file: say so, or its empty findings would read as clean.
  const bool declared = decoding.duration && !decoding.duration_estimated;
  const bool stopped_short = declared && reached < *decoding.duration - duration_slack(*decoding.duration);
  std::string note;
  if (stopped_short)
    note = "Decoding stopped at " + seconds_text(reached) + " s of " + seconds_text(*decoding.duration) +
           " s; the rest of the file was not checked.";
  if (decoding.error_lines > 0) {
    if (!note.empty()) note += ' ';
    note += "FFmpeg reported " + std::to_string(decoding.error_lines) + " decoding error" +
            (decoding.error_lines == 1 ? "" : "s") + ", the first near " + seconds_text(decoding.first_error_near) +
            " s.";
  }
  if (!note.empty()) m["note"] = note;
  for (const char* key : {"decode_errors", "decoded_s", "declared_s"}) m.erase(key);  // after `events`
  m["decode_errors"] = decoding.error_lines + (stopped_short ? 1 : 0);
  m["decoded_s"] = round_to(reached, 3);
  m["declared_s"] = declared ? Json(round_to(*decoding.duration, 3)) : Json();
  return m;
}

Json analyze_qc(const std::string& file_path, bool has_audio, int timeout, std::stop_token stop,
                DecodeProgress on_progress) {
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
  // Progress lines every 20 ms of the run place each damage report in the
  // file: the log has no other clock, and they stay a few megabytes at most
  // within the time limit.
  std::vector<std::string> argv = {*ffmpeg, "-hide_banner", "-stats_period", "0.02", "-i", media_input(path),
                                   "-vf", qc_video_chain()};
  const int audio_tracks = has_audio ? _qc_audio_stream_count(path) : 0;
  if (audio_tracks >= 2) {
    for (auto& a : _qc_per_track_args(audio_tracks)) argv.push_back(std::move(a));
  } else if (has_audio) {
    argv.push_back("-af");
    argv.push_back(qc_audio_chain());
  }
  for (const char* a : {"-f", "null", "-"}) argv.push_back(a);

  ProcessResult r;
  DecodeWatch watch(*ffmpeg, std::chrono::seconds(timeout), stop, std::move(on_progress));
  try {
    r = run_process(argv, std::nullopt, watch.token(), watch.on_line());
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
  const std::string log = unquote_media_input(decode_utf8_lossy(r.err), path);
  if (r.exit_status != 0) {
    // A tool that failed before it ever described an input (a directory, an
    // unreadable file) decoded nothing; reporting that as analysed with zero
    // findings would pass a file nobody looked at.
    bool unopened = log.find("Input #0") == std::string::npos;
    for (std::string_view marker : {"Error opening input", "No such file", "Invalid data"})
      unopened = unopened || log.find(marker) != std::string::npos;
    if (unopened) {
      m["note"] = "QC could not open the file: " + std::string(last_line(trim(log)));
      return m;
    }
  }
  Json metrics = parse_qc_log(log, has_audio);
  _add_track_findings(metrics, log, audio_tracks);
  return metrics;
}

std::string extract_frame(const std::string& file_path, const Json& t, int width, int timeout) {
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return {};
  double seconds;
  if (t.is_number()) {
    seconds = t.get<double>();
  } else if (t.is_string()) {
    const auto parsed = parse_float_text(t.get_ref<const std::string&>());
    if (!parsed) return {};
    seconds = *parsed;
  } else {
    return {};
  }
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  if (std::isinf(seconds) || special_file_reason(file_path)) return {};
  const std::string at = fixed_three_decimals(seconds);
  const std::string path = resolve_path(file_path);
  // A full frame of an 8192x8192 picture cost about 1 GB, and frame
  // threading multiplies a decoder's frames by the machine's cores (an 8K
  // 10-bit HEVC grab took 2.8 GB on 15 cores). Two threads at each stage keep
  // the cost the same on every machine; the address-space limit, measured at
  // about twice what a 4096-pixel grab of such a picture needs (1.5 GB), ends
  // a grab that would take more.
  constexpr int kLongestSide = 4096;
  constexpr std::size_t kMemoryLimit = std::size_t{3} << 30;
  const std::string box = std::to_string(kLongestSide);
  const std::string scale =
      width > 0 ? "scale=" + std::to_string(width) + ":-2"
                : "scale=w='min(" + box + ",iw)':h='min(" + box + ",ih)':force_original_aspect_ratio=decrease";
  try {
    // Decoder, filters and encoder each get the two threads.
    const std::vector<std::string> args = {
        *ffmpeg,     "-nostats", "-hide_banner",    "-ss", at,    "-threads", "2",        "-i", media_input(path),
        "-frames:v", "1",        "-filter_threads", "2",   "-vf", scale,      "-threads", "2",  "-f",
        "image2",    "-vcodec",  "mjpeg",           "-"};
    const ProcessResult r = run_process(args, std::chrono::seconds(timeout), {}, {}, kMemoryLimit);
    return r.exit_status == 0 ? r.out : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane
