#include "media/qc.h"

#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/probe.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace corvane {
namespace {

// Filter options in their shortest round-trip form ("0.1", "2.0").
std::string num(double v) { return format_float(v); }

Json empty_metrics() {
  Json m = Json::object();
  m["analyzed"] = false;
  for (const char* key : {"black_segment_count", "longest_black_s", "total_black_s", "freeze_segment_count",
                          "silence_segment_count", "has_audio", "audio_peak_dbfs", "audio_clipping_suspected", "note"})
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

std::string qc_video_chain() {
  return "blackdetect=d=" + num(BLACK_MIN_DUR) + ":pic_th=" + num(BLACK_PIC_TH) + ",freezedetect=n=" +
         num(FREEZE_NOISE) + ":d=" + num(FREEZE_MIN_DUR);
}

std::string qc_audio_chain() {
  return "silencedetect=n=" + std::to_string(SILENCE_TH_DB) + "dB:d=" + num(SILENCE_MIN_DUR) +
         ",astats=metadata=1:reset=0";
}

Json _parse_events(std::string_view log, bool has_audio) {
  static const RE2 black(R"(black_start:(\d+\.?\d*)\s+black_end:(\d+\.?\d*)\s+black_duration:(\d+\.?\d*))");
  static const RE2 freeze(R"(freeze_start:\s*(\d+\.?\d*))");
  static const RE2 silence(R"(silence_start:\s*(-?\d+\.?\d*))");
  const auto number = [](const std::string& t) { return parse_float_text(t).value_or(0.0); };

  std::vector<Event> events;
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
      events.push_back({start, std::move(ev)});
    }
  }
  for (const double start : all_numbers(log, freeze)) {
    Json ev = Json::object();
    ev["type"] = "freeze";
    ev["start"] = start;
    ev["preview_t"] = round_to(start + 0.2, 3);
    events.push_back({start, std::move(ev)});
  }
  if (has_audio) {
    for (const double logged : all_numbers(log, silence)) {
      const double start = std::max(logged, 0.0);
      Json ev = Json::object();
      ev["type"] = "silence";
      ev["start"] = start;
      ev["preview_t"] = round_to(start, 3);
      events.push_back({start, std::move(ev)});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
  Json out = Json::array();
  for (size_t i = 0; i < events.size() && i < QC_EVENT_CAP; ++i) out.push_back(std::move(events[i].record));
  return out;
}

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
  m["freeze_segment_count"] = static_cast<std::int64_t>(count_occurrences(log, "freeze_start"));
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
  m["events"] = _parse_events(log, has_audio);
  return m;
}

Json analyze_qc(const std::string& file_path, bool has_audio, int timeout, std::stop_token stop) {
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
  std::vector<std::string> argv = {*ffmpeg, "-nostats", "-hide_banner", "-i", media_input(path), "-vf", qc_video_chain()};
  if (has_audio) {
    argv.push_back("-af");
    argv.push_back(qc_audio_chain());
  }
  for (const char* a : {"-f", "null", "-"}) argv.push_back(a);

  ProcessResult r;
  try {
    r = run_process(argv, std::chrono::seconds(timeout), stop);
  } catch (const ProcessError& e) {
    // A cancelled pass has no result to report, not even a failed one.
    if (e.kind == ProcessError::Kind::Cancelled) throw;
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
  return parse_qc_log(log, has_audio);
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
  char at[64];
  std::snprintf(at, sizeof at, "%.3f", seconds);
  if (special_file_reason(file_path)) return {};
  const std::string path = resolve_path(file_path);
  try {
    const ProcessResult r = run_process({*ffmpeg, "-nostats", "-hide_banner", "-ss", at, "-i", media_input(path),
                                         "-frames:v", "1", "-vf", "scale=" + std::to_string(width) + ":-2", "-f",
                                         "image2", "-vcodec", "mjpeg", "-"},
                                        std::chrono::seconds(timeout));
    return r.exit_status == 0 ? r.out : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane
