#include "media/loudness.h"

#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/audio_layout.h"
#include "media/decode_watch.h"
#include "media/loudness_meter.h"
#include "media/pcm_pipes.h"
#include "media/qc.h"
#include "media/tools.h"
#include "media/values.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace corvane {
namespace {

// The fixed part of the decode's upper bound (see DecodeWatch).
constexpr std::chrono::seconds kLoudnessFixedLimit{900};

Json measurement(bool has_audio, Json i, Json tp, Json lra, Json thresh) {
  Json m = Json::object();
  m["has_audio"] = has_audio;
  m["integrated_lufs"] = std::move(i);
  m["true_peak_dbtp"] = std::move(tp);
  m["lra"] = std::move(lra);
  m["threshold_lufs"] = std::move(thresh);
  return m;
}

Json loudness_value(const Json& block, const char* key) {
  const auto it = block.find(key);
  if (it == block.end()) return nullptr;
  const Json value = float_value(*it);
  if (value.is_null() || !std::isfinite(value.get<double>())) return nullptr;
  return round_to(value.get<double>(), 2);
}

// The leftmost "{...}" without nested braces that holds the quoted key
// "input_i". Each brace-free stretch is looked at once, so the scan is linear
// however long the log.
std::string_view find_loudnorm_block(std::string_view log) {
  for (size_t open = log.find('{'); open != std::string_view::npos;) {
    const size_t next = log.find_first_of("{}", open + 1);
    if (next == std::string_view::npos) return {};
    if (log[next] == '}') {
      const std::string_view block = log.substr(open, next - open + 1);
      if (block.find("\"input_i\"") != std::string_view::npos) return block;
      open = log.find('{', next + 1);
    } else {
      open = next;
    }
  }
  return {};
}

std::string parse_failure(std::string_view log) {
  return "Could not parse loudnorm output. ffmpeg said:\n" + std::string(tail_code_points(trim(log), 800));
}

ProcessResult run_watched(const std::string& ffmpeg, const std::vector<std::string>& argv, std::stop_token stop,
                          DecodeProgress on_progress, const std::function<void()>& on_end = {}) {
  DecodeWatch watch(ffmpeg, kLoudnessFixedLimit, stop, std::move(on_progress));
  try {
    ProcessResult r = run_process(argv, std::nullopt, watch.token(), watch.on_line());
    if (on_end) on_end();
    return r;
  } catch (const ProcessError& e) {
    if (on_end) on_end();
    if (e.kind != ProcessError::Kind::Cancelled) throw;
    if (auto why = watch.verdict()) throw LoudnessError("Loudness measurement failed: " + *why);
    throw;
  }
}

// The channel count a layout name states: FFmpeg's named layouts, "N
// channels", or a custom "FL+FR+LFE"; 0 when it states none.
int channels_of_layout(std::string_view layout) {
  if (layout.ends_with(" channels")) return parse_int_text(layout.substr(0, layout.size() - 9)).value_or(0);
  if (layout.find('+') != std::string_view::npos)
    return static_cast<int>(std::count(layout.begin(), layout.end(), '+')) + 1;
  return layout_channel_count(layout).value_or(0);
}

// One audio stream as FFmpeg describes its input ("  Stream #0:1(eng):
// Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s (default)"): channels,
// channel_layout, sample_rate and the default disposition, as ffprobe would
// name them.
Json audio_stream_of_line(std::string_view line) {
  Json s = Json::object();
  s["channels"] = nullptr;
  s["channel_layout"] = nullptr;
  s["sample_rate"] = nullptr;
  s["disposition"] = Json::object({{"default", line.find("(default)") != std::string_view::npos ? 1 : 0}});
  std::string_view rest = line.substr(line.find(": Audio: ") + 9);
  std::vector<std::string_view> fields;
  for (size_t comma; (comma = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(comma + 2))
    fields.push_back(rest.substr(0, comma));
  fields.push_back(rest);
  for (size_t i = 1; i + 1 < fields.size(); ++i) {
    if (!fields[i].ends_with(" Hz")) continue;
    const auto rate = parse_int_text(fields[i].substr(0, fields[i].size() - 3));
    if (rate) s["sample_rate"] = *rate;
    const std::string_view layout = fields[i + 1];
    if (const int n = channels_of_layout(layout); n > 0) {
      s["channels"] = n;
      if (!layout.ends_with(" channels")) s["channel_layout"] = std::string(layout);
    }
    break;
  }
  return s;
}

// The audio streams of the file as FFmpeg lists them when it opens the
// input, in the order of "0:a:N", or nullopt with the tool's complaint in
// `log` when it cannot open the file. FFmpeg rather than ffprobe lists them,
// so that the loudness decode never waits on the metadata probe running
// beside it.
std::optional<Json> audio_streams(const std::string& ffmpeg, const std::string& path, std::stop_token stop,
                                  std::string& log) {
  const ProcessResult r = run_watched(ffmpeg, {ffmpeg, "-nostdin", "-hide_banner", "-i", media_input(path)}, stop, {});
  log = unquote_media_input(decode_utf8_lossy(r.err), path);
  bool opened = false, in_audio = false;
  Json streams = Json::array();
  for (std::string_view line : split_lines(log)) {
    line = trim(line);
    if (line.starts_with("Input #0")) opened = true;
    if (!opened) continue;
    if (line.starts_with("Stream #0:")) {
      in_audio = line.find(": Audio: ") != std::string_view::npos;
      if (in_audio) streams.push_back(audio_stream_of_line(line));
    } else if (in_audio && line.starts_with("title ") && line.find(':') != std::string_view::npos) {
      // The stream's own metadata, indented under it: "title : Ls".
      streams.back()["title"] = std::string(trim(line.substr(line.find(':') + 1)));
    } else if (line.starts_with("Output #") || line.starts_with("Stream mapping")) {
      in_audio = false;
    }
  }
  if (!opened) return std::nullopt;
  return streams;
}

// The keys after the programme's four, for a record that has no tracks to
// tell of.
Json with_track_keys(Json m) {
  for (const char* key : {"programme", "momentary_max_lufs", "short_term_max_lufs"}) m[key] = nullptr;
  m["tracks"] = Json::array();
  m["series"] = nullptr;
  m["programmes"] = Json::array();
  m["reason"] = nullptr;
  return m;
}

// Lines of FFmpeg's log that describe the run rather than a fault.
constexpr std::array<std::string_view, 10> kRunReportLines{"Input #",
                                                           "Output #",
                                                           "Stream mapping:",
                                                           "Press [q]",
                                                           "size=",
                                                           "video:",
                                                           "Output file is empty",
                                                           "Conversion failed!",
                                                           "Guessed Channel Layout",
                                                           "Consider increasing"};

// What FFmpeg said went wrong in a decode that gave no sample: its last
// diagnostic line, without the "[component @ 0x...] " address that changes
// every run. The stream listing is indented and the run's report lines are
// known, so neither is taken for a fault.
std::string decode_complaint(std::string_view log) {
  std::string_view found;
  for (std::string_view line : split_lines(log)) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    line = trim(line);
    if (line.starts_with('[')) {
      const size_t close = line.find("] ");
      if (close != std::string_view::npos && line.substr(0, close).find(" @ ") != std::string_view::npos)
        line = trim(line.substr(close + 2));
    }
    const bool report = std::any_of(kRunReportLines.begin(), kRunReportLines.end(),
                                    [&](std::string_view prefix) { return line.starts_with(prefix); });
    if (!line.empty() && !report) found = line;
  }
  if (found.empty()) return "no audio sample could be decoded";
  return std::string(tail_code_points(found, 300));
}

// Below this share of its energy above ~150 Hz a channel sounds like an
// LFE feed; full-range programme (speech, music, effects) keeps well over
// half of its energy there.
constexpr double kBandLimitedShare = 0.1;

struct TrackMeter {
  int channels = 0;
  std::string layout;
  std::vector<double> weights;
  int rate = 0;
  bool is_default = false;
  std::optional<LoudnessMeter> meter;
  size_t frames = 0;
  std::string pending;  // bytes of a frame split across reads
  std::vector<float> samples;
};

void feed(TrackMeter& t, std::string_view bytes) {
  const size_t frame_bytes = sizeof(float) * static_cast<size_t>(t.channels);
  t.pending.append(bytes);
  const size_t frames = t.pending.size() / frame_bytes;
  if (frames == 0) return;
  t.samples.resize(frames * static_cast<size_t>(t.channels));
  std::memcpy(t.samples.data(), t.pending.data(), frames * frame_bytes);
  t.pending.erase(0, frames * frame_bytes);
  t.meter->add(t.samples.data(), frames);
  t.frames += frames;
}

Json rounded(std::optional<double> value, int places) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return round_to(*value, places);
}

Json peak_dbtp(double peak) { return peak > 0.0 ? rounded(20.0 * std::log10(peak), 2) : Json(); }

// The loudness keys of a track or programme, in the record's order.
constexpr std::array<const char*, 6> kFigureKeys{"integrated_lufs",    "true_peak_dbtp", "lra", "threshold_lufs",
                                                 "momentary_max_lufs", "short_term_max_lufs"};

// The figures of what could not be measured.
void put_no_figures(Json& into) {
  for (const char* key : kFigureKeys) into[key] = nullptr;
}

void put_figures(Json& into, const std::vector<double>& steps, double true_peak) {
  const LoudnessFigures f = loudness_figures(steps);
  into["integrated_lufs"] = rounded(f.integrated_lufs, 2);
  into["true_peak_dbtp"] = peak_dbtp(true_peak);
  into["lra"] = round_to(f.lra, 2);
  into["threshold_lufs"] = round_to(f.threshold_lufs, 2);
  into["momentary_max_lufs"] = rounded(f.momentary_max_lufs, 2);
  into["short_term_max_lufs"] = rounded(f.short_term_max_lufs, 2);
}

Json series_of(const std::vector<double>& steps) {
  const auto list = [](const std::vector<std::optional<double>>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(rounded(v, 1));
    return out;
  };
  Json series = Json::object();
  series["step_s"] = 1.0;
  series["short_term"] = list(short_term_per_second(steps));
  series["momentary_max"] = list(momentary_max_per_second(steps));
  return series;
}

struct Programme {
  std::vector<double> steps;
  double true_peak = 0.0;
  bool measured = false;
};

// A group's grid and peak from its members' channels. A group that is one
// whole track weighted as the track is takes the track's own grid, so the
// two read alike to the last digit.
Programme programme_of(const std::vector<TrackMeter>& tracks, const ProgrammeGroup& group) {
  Programme p;
  if (group.tracks.size() == 1) {
    const TrackMeter& t = tracks[group.tracks.front()];
    if (t.meter && t.frames > 0 && group.channels.size() == static_cast<size_t>(t.channels) &&
        group.weights == t.weights) {
      p.measured = true;
      p.steps = t.meter->step_power();
      p.true_peak = t.meter->true_peak();
      return p;
    }
  }
  for (size_t k = 0; k < group.channels.size(); ++k) {
    const auto [i, c] = group.channels[k];
    const TrackMeter& t = tracks[i];
    if (!t.meter || t.frames == 0) continue;
    p.measured = true;
    std::vector<double> scaled = t.meter->channel_step_power(c);
    for (double& v : scaled) v *= group.weights[k];
    add_step_power(p.steps, scaled);
    p.true_peak = std::max(p.true_peak, t.meter->channel_true_peak(c));
  }
  return p;
}

// The shapes the grouping reads; with the meters run, each channel's sound.
std::vector<AudioTrackShape> shapes_of(const Json& streams, const std::vector<TrackMeter>* measured) {
  std::vector<AudioTrackShape> shapes;
  for (size_t i = 0; i < streams.size(); ++i) {
    const Json& s = streams[i];
    AudioTrackShape shape;
    const Json channels = int_value(member_or_null(s, "channels"));
    const Json& layout = member_or_null(s, "channel_layout");
    const Json& title = member_or_null(s, "title");
    const Json& disposition = member_or_null(s, "disposition");
    shape.channels = channels.is_number() ? std::max(0, channels.get<int>()) : 0;
    shape.layout = layout.is_string() ? layout.get<std::string>() : "";
    shape.title = title.is_string() ? title.get<std::string>() : "";
    shape.is_default = disposition.is_object() && member_or_null(disposition, "default") == 1;
    if (measured) {
      const TrackMeter& t = (*measured)[i];
      if (!t.meter || t.frames == 0) shape.channels = 0;
      for (int c = 0; c < shape.channels; ++c)
        shape.band_limited.push_back(t.meter->channel_high_share(static_cast<size_t>(c)) < kBandLimitedShare);
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// One record of the measurement for one grouping of its tracks.
Json record_of(const std::vector<TrackMeter>& tracks, const std::vector<ProgrammeGroup>& groups, const Json& reason) {
  Json m = measurement(true, nullptr, nullptr, nullptr, nullptr);
  Json programmes = Json::array();
  Programme first;
  for (size_t g = 0; g < groups.size(); ++g) {
    const ProgrammeGroup& group = groups[g];
    Programme p = programme_of(tracks, group);
    Json entry = Json::object();
    Json members = Json::array();
    for (size_t t : group.tracks) members.push_back(static_cast<std::int64_t>(t));
    entry["tracks"] = std::move(members);
    entry["layout"] = group.layout;
    entry["name"] = group.name;
    if (p.measured)
      put_figures(entry, p.steps, p.true_peak);
    else
      put_no_figures(entry);
    entry["channels"] = static_cast<std::int64_t>(group.channels.size());
    if (g == 0) first = std::move(p);
    programmes.push_back(std::move(entry));
  }
  m["programme"] = groups.empty() ? Json() : Json(groups.front().name);
  m["momentary_max_lufs"] = nullptr;
  m["short_term_max_lufs"] = nullptr;
  if (first.measured) {
    const Json& lead = programmes[0];
    for (const char* key : kFigureKeys) m[key] = lead[key];
  }
  Json list = Json::array();
  const double silence = std::pow(10.0, kSilenceThDb / 20.0);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const TrackMeter& t = tracks[i];
    Json track = Json::object();
    track["order"] = static_cast<std::int64_t>(i);
    if (t.meter && t.frames > 0) {
      put_figures(track, t.meter->step_power(), t.meter->true_peak());
      track["silent"] = t.meter->sample_peak() <= silence;
    } else {
      put_no_figures(track);
      track["silent"] = nullptr;
    }
    list.push_back(std::move(track));
  }
  m["tracks"] = std::move(list);
  m["series"] = first.measured ? series_of(first.steps) : Json();
  m["programmes"] = std::move(programmes);
  m["reason"] = reason;
  return m;
}

// The aformat filter that keeps a layout FFmpeg names channel by channel,
// so that nothing is remixed on the way to the pipe; empty for a layout it
// states only by count.
std::string keep_layout_filter(const std::string& layout, int channels) {
  const std::vector<std::string> names = channel_names(layout, channels);
  if (names.empty()) return {};
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : "+") + n;
  return "aformat=channel_layouts=" + list;
}

std::vector<LayoutLoudness> measure_streams(const std::string& ffmpeg, const std::string& path, const Json& streams,
                                            const std::vector<std::string>& layouts, std::stop_token stop,
                                            DecodeProgress on_progress, Undecodable undecodable) {
  // A named layout that does not fit the file is known before the decode:
  // the first is the caller's mistake, the others are said in their records.
  const std::vector<AudioTrackShape> listed = shapes_of(streams, nullptr);
  std::vector<std::optional<std::string>> misfit(layouts.size());
  for (size_t l = 0; l < layouts.size(); ++l) {
    if (layouts[l].empty()) continue;
    try {
      group_tracks(listed, layouts[l]);
    } catch (const ValueError& e) {
      if (l == 0) throw;
      misfit[l] = e.what();
    }
  }

  std::vector<TrackMeter> tracks(streams.size());
  std::vector<size_t> decoded;  // the tracks that can be decoded, in pipe order
  for (size_t i = 0; i < streams.size(); ++i) {
    const Json& s = streams[i];
    const Json channels = int_value(member_or_null(s, "channels"));
    const Json rate = int_value(member_or_null(s, "sample_rate"));
    const Json& layout = member_or_null(s, "channel_layout");
    const Json& disposition = member_or_null(s, "disposition");
    TrackMeter& t = tracks[i];
    t.is_default = disposition.is_object() && member_or_null(disposition, "default") == 1;
    if (!channels.is_number() || !rate.is_number()) continue;
    t.channels = channels.get<int>();
    t.rate = rate.get<int>();
    if (t.channels < 1 || t.rate < 10) continue;
    t.layout = layout.is_string() ? layout.get<std::string>() : "";
    t.weights = channel_weights(t.layout, t.channels);
    t.meter.emplace(t.rate, t.weights);
    decoded.push_back(i);
  }

  PcmPipes pipes(decoded.size());
  std::vector<std::string> argv = {ffmpeg, "-nostats", "-hide_banner", "-y"};
  for (auto& a : progress_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-i", media_input(path)});
  for (size_t k = 0; k < decoded.size(); ++k) {
    const TrackMeter& t = tracks[decoded[k]];
    argv.insert(argv.end(), {"-map", "0:a:" + std::to_string(decoded[k]), "-vn", "-sn", "-dn", "-c:a", "pcm_f32le",
                             "-ar", std::to_string(t.rate)});
    // Every channel reaches the meter as decoded: "-ac" alone would make
    // FFmpeg remix a layout it does not take for the count's default.
    if (const std::string keep = keep_layout_filter(t.layout, t.channels); !keep.empty())
      argv.insert(argv.end(), {"-af", keep});
    else
      argv.insert(argv.end(), {"-ac", std::to_string(t.channels)});
    argv.insert(argv.end(), {"-f", "f32le", pipes.path(k)});
  }
  ProcessResult r;
  if (!decoded.empty()) {
    std::atomic<bool> finished{false};
    // A failure while measuring (memory) must not stop the draining, or the
    // tool would wait on a full pipe; it is raised once the run is over.
    std::exception_ptr failure;
    std::thread reader([&] {
      try {
        pipes.read_all(finished, [&](size_t k, std::string_view bytes) {
          if (!failure) try {
              feed(tracks[decoded[k]], bytes);
            } catch (...) {
              failure = std::current_exception();
            }
        });
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto end_reading = [&] {
      finished = true;
      reader.join();
    };
    r = run_watched(ffmpeg, argv, stop, std::move(on_progress), end_reading);
    if (failure) std::rethrow_exception(failure);
  }
  const bool any = std::any_of(tracks.begin(), tracks.end(), [](const TrackMeter& t) { return t.frames > 0; });
  Json reason;
  if (!any) {
    const std::string log = unquote_media_input(decode_utf8_lossy(r.err), path);
    if (undecodable == Undecodable::Fail) throw LoudnessError(parse_failure(log));
    reason = "FFmpeg could not decode the audio: " + decode_complaint(log);
  }

  const std::vector<AudioTrackShape> heard = shapes_of(streams, &tracks);
  std::vector<LayoutLoudness> out;
  for (size_t l = 0; l < layouts.size(); ++l) {
    LayoutLoudness measured;
    if (misfit[l]) {
      measured.record = record_of(tracks, {}, *misfit[l]);  // no group, so no programme figures
    } else {
      TrackGrouping grouping = group_tracks(layouts[l].empty() ? heard : listed, layouts[l]);
      measured.record = record_of(tracks, grouping.groups, reason);
      measured.note = std::move(grouping.note);
    }
    out.push_back(std::move(measured));
  }
  return out;
}

}  // namespace

Json parse_loudnorm_log(std::string_view log) {
  if (log.find("does not contain any stream") != std::string_view::npos)
    return measurement(false, nullptr, nullptr, nullptr, nullptr);
  const std::string_view text = find_loudnorm_block(log);
  if (text.empty()) throw LoudnessError(parse_failure(log));
  Json block;
  try {
    block = parse_json(text);
  } catch (const std::exception&) {
    throw LoudnessError(parse_failure(log));
  }
  if (!block.is_object()) throw LoudnessError(parse_failure(log));
  return measurement(true, loudness_value(block, "input_i"), loudness_value(block, "input_tp"),
                     loudness_value(block, "input_lra"), loudness_value(block, "input_thresh"));
}

std::vector<LayoutLoudness> measure_loudness_layouts(const std::string& file_path,
                                                     const std::vector<std::string>& layouts, std::stop_token stop,
                                                     DecodeProgress on_progress, Undecodable undecodable) {
  const std::vector<std::string> asked = layouts.empty() ? std::vector<std::string>{""} : layouts;
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg)
    throw LoudnessError("ffmpeg not found on PATH.\nThis tool needs FFmpeg installed. On macOS:  brew install ffmpeg");
  if (auto reason = special_file_reason(file_path)) throw LoudnessError(*reason);
  const std::string path = resolve_path(file_path);
  std::string log;
  const std::optional<Json> streams = audio_streams(*ffmpeg, path, stop, log);
  if (!streams) throw LoudnessError(parse_failure(log));
  if (streams->empty()) {
    // No audio: a named layout cannot fit, and says so first.
    if (!asked.front().empty()) group_tracks({}, asked.front());
    return std::vector<LayoutLoudness>(asked.size(), {with_track_keys(measurement(false, nullptr, nullptr, nullptr, nullptr)), {}});
  }
  return measure_streams(*ffmpeg, path, *streams, asked, stop, std::move(on_progress), undecodable);
}

Json measure_loudness(const std::string& file_path, std::stop_token stop, DecodeProgress on_progress,
                      Undecodable undecodable, const std::string& layout) {
  return std::move(measure_loudness_layouts(file_path, {layout}, stop, std::move(on_progress), undecodable).front().record);
}

}  // namespace corvane
