#include "media/qc.h"
#include "media/qc_internal.h"

#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

namespace corvane {
namespace {

// The 1-based track of a log line written by one of our named filters
// ("[astats@t2 @ 0x...] ..." for the name "astats@t"), or 0.
int track_of_line(std::string_view line, std::string_view name) {
  if (!line.starts_with("[") || line.substr(1, name.size()) != name) return 0;
  std::string_view rest = line.substr(1 + name.size());
  int track = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9')
    track = track * 10 + (rest[digits++] - '0');
  return digits > 0 && digits < rest.size() && rest[digits] == ' ' ? track : 0;
}

std::optional<double> number_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim(line.substr(at + key.size()));
  const size_t end = rest.find_first_of(" |");
  return parse_float_text(rest.substr(0, end));
}

}  // namespace

std::vector<std::string> qc_per_track_args(const std::vector<int>& audio_streams, const std::vector<int>& tracks,
                                           bool video, const std::vector<AudioCheckTrack>& checks) {
  std::string graph;
  std::vector<std::string> args;
  if (video) args = {"-map", "0:V:0", "-vf", qc_video_chain()};
  const bool per_track = audio_streams.size() >= 2;
  for (size_t i = 0; i < audio_streams.size() && i < tracks.size(); ++i) {
    const std::string n = std::to_string(tracks[i]);
    if (!graph.empty()) graph += ';';
    // The detector logs under its class name and address alone; the start
    // it sets as metadata is printed again, right after, under a name that
    // carries the track, which ties the detector's address to its track.
    // A single track needs no such tie, and the printed start would count
    // as a second silence.
    graph += "[0:" + std::to_string(audio_streams[i]) + "]silencedetect=n=" + std::to_string(kSilenceThDb) +
             "dB:d=" + format_float(kSilenceMinDur) +
             (per_track ? ",ametadata@s" + n + "=mode=print:key=lavfi.silence_start" : std::string());
    const std::string stats = "astats@t" + n + "=metadata=1:reset=0";
    const int number = tracks[i];
    const auto check =
        std::find_if(checks.begin(), checks.end(), [number](const AudioCheckTrack& c) { return c.track == number; });
    graph += check != checks.end() ? audio_check_graph(*check, stats) : "," + stats + "[qa" + n + "]";
    args.insert(args.end(), {"-map", "[qa" + n + "]"});
  }
  args.insert(args.begin(), {"-filter_complex", graph});
  return args;
}

void add_track_findings(Json& metrics, std::string_view log, const std::vector<int>& numbers) {
  if (!metrics.value("analyzed", false) || numbers.size() < 2) return;
  // Tracks keep their numbers when one FFmpeg cannot decode is left out.
  const int tracks = *std::max_element(numbers.begin(), numbers.end());
  const auto checked = [&numbers](int t) { return std::find(numbers.begin(), numbers.end(), t) != numbers.end(); };
  struct Track {
    std::optional<double> peak;
    std::int64_t silences = 0;
    std::string detector;  // the address its silence detector logs under
    size_t events = 0;
  };
  struct End {
    double end, duration;
  };
  std::map<std::string, std::vector<End>, std::less<>> ends;  // by detector address, in log order
  std::string last_detector;
  std::vector<Track> found(static_cast<size_t>(tracks));
  std::vector<std::pair<double, int>> silence_starts;  // in log order
  for (const std::string_view line : split_lines(log)) {
    if (line.starts_with("[silencedetect @ ")) {
      const std::string_view address =
          line.substr(17, line.find(']') == std::string_view::npos ? 0 : line.find(']') - 17);
      if (line.find("silence_start:") != std::string_view::npos) last_detector = address;
      const auto end_at = number_after(line, "silence_end:");
      const auto duration = number_after(line, "silence_duration:");
      if (end_at) ends[std::string(address)].push_back({*end_at, duration.value_or(NAN)});
    } else if (const int t = track_of_line(line, "ametadata@s"); t >= 1 && t <= tracks) {
      if (const auto at = number_after(line, "lavfi.silence_start=")) {
        silence_starts.emplace_back(std::max(*at, 0.0), t);
        Track& f = found[static_cast<size_t>(t - 1)];
        ++f.silences;
        if (f.detector.empty()) f.detector = last_detector;
      }
    } else if (const int u = track_of_line(line, "astats@t"); u >= 1 && u <= tracks) {
      if (const auto peak = number_after(line, "Peak level dB:"); peak && std::isfinite(*peak)) {
        auto& p = found[static_cast<size_t>(u - 1)].peak;
        p = std::max(p.value_or(*peak), *peak);
      }
    }
  }
  // Each silence event takes the track of the first unclaimed log line with
  // its start; the events keep the log's order among equal starts. Its end
  // is the one its own track logged next, not the next in the whole log.
  std::vector<bool> claimed(silence_starts.size(), false);
  for (Json& event : metrics["events"]) {
    if (event.value("type", "") != "silence") continue;
    const double at = event.value("start", 0.0);
    for (size_t i = 0; i < silence_starts.size(); ++i)
      if (!claimed[i] && silence_starts[i].first == at) {
        claimed[i] = true;
        Track& f = found[static_cast<size_t>(silence_starts[i].second - 1)];
        const size_t k = f.events++;
        const auto own = ends.find(f.detector);
        event.erase("end");
        event.erase("duration");
        if (own != ends.end() && k < own->second.size() && own->second[k].end >= at) {
          event["end"] = own->second[k].end;
          event["duration"] = std::isnan(own->second[k].duration) ? own->second[k].end - at : own->second[k].duration;
        }
        event["track"] = silence_starts[i].second;
        break;
      }
  }
  Json list = Json::array();
  std::int64_t silent_tracks = 0;
  for (int t = 1; t <= tracks; ++t) {
    if (!checked(t)) continue;
    const Track& f = found[static_cast<size_t>(t - 1)];
    const bool silent = !f.peak || *f.peak <= kSilenceThDb;
    silent_tracks += silent;
    Json track = Json::object();
    track["track"] = t;
    track["peak_dbfs"] = f.peak ? Json(round_to(*f.peak, 2)) : Json();
    track["silence_segment_count"] = f.silences;
    track["silent"] = silent;
    list.push_back(std::move(track));
  }
  // The printed metadata repeats each "silence_start"; the tracks' own
  // counts are the true one.
  std::int64_t silences = 0;
  for (const Track& f : found) silences += f.silences;
  metrics["silence_segment_count"] = silences;
  metrics["silent_track_count"] = silent_tracks;
  metrics["audio_tracks"] = std::move(list);
}

}  // namespace corvane
