#include "media/loudness.h"

#include "core/numbers.h"
#include "core/process.h"
#include "core/text.h"
#include "media/audio_layout.h"
#include "media/decode_watch.h"
#include "media/loudness_meter.h"
#include "media/pcm_pipes.h"
#include "media/qc.h"
#include "media/segments.h"
#include "media/tools.h"
#include "media/values.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane {
namespace {

// The fixed part of the decode's upper bound (see DecodeWatch).
constexpr std::chrono::seconds kLoudnessFixedLimit{900};
// Reading where the audio streams start takes well under a second.
constexpr std::chrono::seconds kOffsetProbeLimit{60};

// The five keys common to the records built here. A null figure means that no value could be
// given, which is distinct from has_audio being false.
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
    // A closing brace ends a stretch without nesting. If it lacks the key, the search resumes at
    // the next opening brace after it.
    if (log[next] == '}') {
      const std::string_view block = log.substr(open, next - open + 1);
      if (block.find("\"input_i\"") != std::string_view::npos) return block;
      open = log.find('{', next + 1);
    } else {
      // Another opening brace came first, so the outer one cannot start a brace-free block; the
      // inner one becomes the new start.
      open = next;
    }
  }
  return {};
}

// Only the last 800 code points are quoted, since FFmpeg tends to print its error at the end of a
// long log.
std::string parse_failure(std::string_view log) {
  return "Could not parse loudnorm output. ffmpeg said:\n" + std::string(tail_code_points(trim(log), 800));
}

// Runs FFmpeg under a DecodeWatch, which supplies both the stop token and the line callback.
// on_end is called once the process has finished or failed with a ProcessError, before anything is
// returned or rethrown, so a caller can join its reader thread there.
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
    // A cancelled run has two possible causes. A verdict means that the watch ended it, which
    // becomes a LoudnessError with the reason; without one the caller asked for the stop, and the
    // cancellation passes on unchanged.
    if (auto why = watch.verdict()) throw LoudnessError("Loudness measurement failed: " + *why);
    throw;
  }
}

// The channel count a layout name states: FFmpeg's named layouts, "N
// channels", or a custom "FL+FR+LFE"; 0 when it states none.
int channels_of_layout(std::string_view layout) {
  if (layout.ends_with(" channels")) return parse_int_text(layout.substr(0, layout.size() - 9)).value_or(0);
  // A custom layout has one more channel than plus signs: "FL+FR+LFE" gives 2 + 1 = 3.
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
  // The caller must pass a line that contains ": Audio: "; the 9 is the length of that marker.
  std::string_view rest = line.substr(line.find(": Audio: ") + 9);
  std::vector<std::string_view> fields;
  for (size_t comma; (comma = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(comma + 2))
    fields.push_back(rest.substr(0, comma));
  fields.push_back(rest);
  // Field 0 is the codec, so the search for the rate starts at 1. It stops one short of the end
  // because the layout is read from the field after the rate.
  for (size_t i = 1; i + 1 < fields.size(); ++i) {
    if (!fields[i].ends_with(" Hz")) continue;
    const auto rate = parse_int_text(fields[i].substr(0, fields[i].size() - 3));
    if (rate) s["sample_rate"] = *rate;
    const std::string_view layout = fields[i + 1];
    if (const int n = channels_of_layout(layout); n > 0) {
      s["channels"] = n;
      // "N channels" states a count but no speaker positions, so channel_layout stays null for it.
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
                                  std::string& log, std::optional<double>* duration = nullptr) {
  const ProcessResult r = run_watched(ffmpeg, {ffmpeg, "-nostdin", "-hide_banner", "-i", media_input(path)}, stop, {});
  log = unquote_media_input(decode_utf8_lossy(r.err), path);
  bool opened = false, in_audio = false;
  Json streams = Json::array();
  for (std::string_view line : split_lines(log)) {
    line = trim(line);
    if (line.starts_with("Input #0")) opened = true;
    if (!opened) continue;
    if (duration && line.starts_with("Duration: ") && !in_audio) *duration = clock_seconds(line.substr(10));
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
  size_t frames = 0;    // counted
  size_t settle = 0;    // frames heard before the counted ones, to settle the filters
  std::optional<size_t> keep;  // the most frames counted; the rest is not heard
  std::string pending;  // bytes of a frame split across reads
  // A member rather than a local, so its storage is reused from one read to the next.
  std::vector<float> samples;
};

void feed(TrackMeter& t, std::string_view bytes) {
  const size_t frame_bytes = sizeof(float) * static_cast<size_t>(t.channels);
  t.pending.append(bytes);
  size_t frames = t.pending.size() / frame_bytes;
  if (frames == 0) return;
  t.samples.resize(frames * static_cast<size_t>(t.channels));
  std::memcpy(t.samples.data(), t.pending.data(), frames * frame_bytes);
  t.pending.erase(0, frames * frame_bytes);
  const float* at = t.samples.data();
  if (t.settle > 0) {
    const size_t heard = std::min(frames, t.settle);
    t.meter->add(at, heard);
    t.settle -= heard;
    if (t.settle == 0) t.meter->forget_measured();
    at += heard * static_cast<size_t>(t.channels);
    frames -= heard;
  }
  if (t.keep) frames = std::min(frames, *t.keep - t.frames);
  if (frames == 0) return;
  t.meter->add(at, frames);
  t.frames += frames;
}

// What was measured of one audio stream: nothing when `frames` is 0.
struct TrackReading {
  int channels = 0;
  std::vector<double> weights;
  size_t frames = 0;
  LoudnessReading reading;
};

std::vector<TrackReading> readings_of(std::vector<TrackMeter>& tracks) {
  std::vector<TrackReading> out(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    out[i].channels = tracks[i].channels;
    out[i].weights = tracks[i].weights;
    out[i].frames = tracks[i].meter ? tracks[i].frames : 0;
    if (tracks[i].meter) out[i].reading = tracks[i].meter->take_reading();
  }
  return out;
}

// Absent and non-finite values both become null.
Json rounded(std::optional<double> value, int places) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return round_to(*value, places);
}

// Full scale is 1.0, so a peak of 0.5 gives 20 * log10(0.5) = -6.02. Digital silence has no
// logarithm and gives null.
Json peak_dbtp(double peak) { return peak > 0.0 ? rounded(20.0 * std::log10(peak), 2) : Json(); }

// The loudness keys of a track or programme, in the record's order.
constexpr std::array<const char*, 6> kFigureKeys{"integrated_lufs",    "true_peak_dbtp", "lra", "threshold_lufs",
                                                 "momentary_max_lufs", "short_term_max_lufs"};

// The figures of what could not be measured.
void put_no_figures(Json& into) {
  for (const char* key : kFigureKeys) into[key] = nullptr;
}

// The loudness keys of a track or programme, in the record's order.
void put_figures(Json& into, const std::vector<double>& steps, double true_peak) {
  const LoudnessFigures f = loudness_figures(steps);
  into["integrated_lufs"] = rounded(f.integrated_lufs, 2);
  into["true_peak_dbtp"] = peak_dbtp(true_peak);
  into["lra"] = round_to(f.lra, 2);
  into["threshold_lufs"] = round_to(f.threshold_lufs, 2);
  into["momentary_max_lufs"] = rounded(f.momentary_max_lufs, 2);
  into["short_term_max_lufs"] = rounded(f.short_term_max_lufs, 2);
}

// The graph's values, one per second and rounded to one decimal. Seconds without a finite value
// stay in the lists as null, so an index still stands for its time.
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
  // True once at least one member track has delivered frames; until then the steps and the peak
  // mean nothing.
  bool measured = false;
};

// A group's grid and peak from its members' channels. A group that is one
// whole track weighted as the track is takes the track's own grid, so the
// two read alike to the last digit.
Programme programme_of(const std::vector<TrackReading>& tracks, const ProgrammeGroup& group) {
  Programme p;
  if (group.tracks.size() == 1) {
    const TrackReading& t = tracks[group.tracks.front()];
    if (t.frames > 0 && group.channels.size() == static_cast<size_t>(t.channels) && group.weights == t.weights) {
      p.measured = true;
      p.steps = t.reading.steps;
      p.true_peak = t.reading.true_peak;
      return p;
    }
  }
  for (size_t k = 0; k < group.channels.size(); ++k) {
    const auto [i, c] = group.channels[k];
    const TrackReading& t = tracks[i];
    if (t.frames == 0) continue;
    p.measured = true;
    std::vector<double> scaled = t.reading.channel_steps[c];
    for (double& v : scaled) v *= group.weights[k];
    add_step_power(p.steps, scaled);
    p.true_peak = std::max(p.true_peak, t.reading.channel_peaks[c]);
  }
  return p;
}

// The shapes the grouping reads; with the meters run, each channel's sound.
std::vector<AudioTrackShape> shapes_of(const Json& streams, const std::vector<TrackReading>* measured) {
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
      const TrackReading& t = (*measured)[i];
      if (t.frames == 0) shape.channels = 0;
      for (int c = 0; c < shape.channels; ++c)
        shape.band_limited.push_back(channel_high_share(t.reading, static_cast<size_t>(c)) < kBandLimitedShare);
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// One record of the measurement for one grouping of its tracks.
Json record_of(const std::vector<TrackReading>& tracks, const std::vector<ProgrammeGroup>& groups,
               const Json& reason) {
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
    const TrackReading& t = tracks[i];
    Json track = Json::object();
    track["order"] = static_cast<std::int64_t>(i);
    if (t.frames > 0) {
      put_figures(track, t.reading.steps, t.reading.true_peak);
      track["silent"] = t.reading.sample_peak <= silence;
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

// The misfit of each named layout with the listed tracks, known before any
// decode: the first is the caller's mistake and thrown, the others are said
// in their records.
std::vector<std::optional<std::string>> layout_misfits(const Json& streams, const std::vector<std::string>& layouts) {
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
  return misfit;
}

// One record per layout from what was measured of the tracks.
std::vector<LayoutLoudness> records_of(const Json& streams, const std::vector<TrackReading>& tracks,
                                       const std::vector<std::string>& layouts,
                                       const std::vector<std::optional<std::string>>& misfit, const Json& reason) {
  const std::vector<AudioTrackShape> listed = shapes_of(streams, nullptr);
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

// A meter for every listed stream that states its channels and rate.
std::vector<TrackMeter> track_meters(const Json& streams) {
  std::vector<TrackMeter> tracks(streams.size());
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
  }
  return tracks;
}

// Decodes every track that has a meter into it in one run; `input_options`
// go before the input. Returns FFmpeg's log, the media path as the user gave it.
std::string decode_tracks(const std::string& ffmpeg, const std::string& path, std::vector<TrackMeter>& tracks,
                          const std::vector<std::string>& input_options, std::stop_token stop,
                          DecodeProgress on_progress) {
  std::vector<size_t> decoded;  // the tracks that can be decoded, in pipe order
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].meter) decoded.push_back(i);
  PcmPipes pipes(decoded.size());
  std::vector<std::string> argv = {ffmpeg, "-nostats", "-hide_banner", "-y"};
  for (auto& a : progress_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), input_options.begin(), input_options.end());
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
  if (decoded.empty()) return {};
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
  const ProcessResult r = run_watched(ffmpeg, argv, stop, std::move(on_progress), end_reading);
  if (failure) std::rethrow_exception(failure);
  return unquote_media_input(decode_utf8_lossy(r.err), path);
}

bool any_frames(const std::vector<TrackReading>& tracks) {
  return std::any_of(tracks.begin(), tracks.end(), [](const TrackReading& t) { return t.frames > 0; });
}

// The record's reason when nothing could be decoded, or the failure.
Json undecoded_reason(const std::string& log, Undecodable undecodable) {
  if (undecodable == Undecodable::Fail) throw LoudnessError(parse_failure(log));
  return "FFmpeg could not decode the audio: " + decode_complaint(log);
}

std::vector<LayoutLoudness> measure_streams(const std::string& ffmpeg, const std::string& path, const Json& streams,
                                            const std::vector<std::string>& layouts, std::stop_token stop,
                                            DecodeProgress on_progress, Undecodable undecodable) {
  const std::vector<std::optional<std::string>> misfit = layout_misfits(streams, layouts);
  std::vector<TrackMeter> meters = track_meters(streams);
  const std::string log = decode_tracks(ffmpeg, path, meters, {}, stop, std::move(on_progress));
  const std::vector<TrackReading> tracks = readings_of(meters);
  const Json reason = any_frames(tracks) ? Json() : undecoded_reason(log, undecodable);
  return records_of(streams, tracks, layouts, misfit, reason);
}

// Where each audio stream's first sample lies after the file's start, in
// seconds, in the order of "0:a:N". FFmpeg's listing does not tell, and a
// transport stream's audio often starts some milliseconds off its video.
// Unknown (no ffprobe, no answer): 0.
std::vector<double> audio_offsets(const std::string& path, size_t count, std::stop_token stop) {
  std::vector<double> offsets(count, 0.0);
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe || count == 0) return offsets;
  Json answer;
  try {
    const ProcessResult r =
        run_process({*ffprobe, "-v", "error", "-select_streams", "a", "-show_entries",
                     "format=start_time:stream=start_time", "-of", "json", media_input(path)},
                    kOffsetProbeLimit, stop);
    answer = parse_json(decode_utf8_lossy(r.out));
  } catch (const ProcessError& e) {
    if (e.kind == ProcessError::Kind::Cancelled) throw;
    return offsets;
  } catch (const std::exception&) {
    return offsets;
  }
  const Json start = float_value(member_or_null(member_or_null(answer, "format"), "start_time"));
  const Json& streams = member_or_null(answer, "streams");
  if (!start.is_number() || !streams.is_array()) return offsets;
  for (size_t i = 0; i < count && i < streams.size(); ++i) {
    const Json at = float_value(member_or_null(streams[i], "start_time"));
    if (at.is_number()) offsets[i] = at.get<double>() - start.get<double>();
  }
  return offsets;
}

// The first sample of the 100 ms step that starts at `seconds` of a stream.
size_t step_sample(double seconds, int rate) {
  const auto step = static_cast<size_t>(std::llround(seconds * 10.0));
  return step * static_cast<size_t>(rate) / 10;
}

Json number_list(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

// The reading of one stream over a segment's own span, in the part's form.
Json stream_part_json(const TrackReading& t) {
  Json s = Json::object();
  s["frames"] = static_cast<std::int64_t>(t.frames);
  s["steps"] = number_list(t.reading.steps);
  s["true_peak"] = t.reading.true_peak;
  s["sample_peak"] = t.reading.sample_peak;
  Json channels = Json::array();
  for (size_t c = 0; c < t.reading.channel_steps.size(); ++c) {
    Json channel = Json::object();
    channel["steps"] = number_list(t.reading.channel_steps[c]);
    channel["true_peak"] = t.reading.channel_peaks[c];
    channel["high_energy"] = t.reading.high_energy[c];
    channel["all_energy"] = t.reading.all_energy[c];
    channels.push_back(std::move(channel));
  }
  s["channels"] = std::move(channels);
  return s;
}

// Decodes the segment's own span of every listed stream, with the pre-roll
// before it, and measures the span alone. `offsets` are audio_offsets'.
Json measure_part(const std::string& ffmpeg, const std::string& path, const Json& streams,
                  const std::vector<double>& offsets, const Segment& segment, std::stop_token stop,
                  DecodeProgress on_progress) {
  // The decode starts early enough that every stream has its pre-roll
  // before the span, which is counted in each stream's own time.
  double seek = segment.start_s - kLoudnessPreroll;
  for (double d : offsets) seek = std::min(seek, segment.start_s - kLoudnessPreroll + d);
  seek = std::max(0.0, std::floor(seek * 1e6) / 1e6);  // FFmpeg reads -ss to the microsecond
  std::vector<std::string> input_options;
  // The parts of a cut run at once, one core each.
  if (segment.count > 1) input_options.insert(input_options.end(), {"-threads", "1"});
  char text[64];
  if (seek > 0) {
    std::snprintf(text, sizeof text, "%.6f", seek);
    input_options.insert(input_options.end(), {"-ss", text});
  }
  if (segment.end_s) {
    // Half a second past the span's end in the latest stream; what lies
    // beyond the span is not heard.
    double last = *segment.end_s;
    for (double d : offsets) last = std::max(last, *segment.end_s + d);
    std::snprintf(text, sizeof text, "%.6f", last + 0.5 - seek);
    input_options.insert(input_options.end(), {"-t", text});
  }

  std::vector<TrackMeter> meters = track_meters(streams);
  for (size_t i = 0; i < meters.size(); ++i) {
    TrackMeter& t = meters[i];
    if (!t.meter) continue;
    // The decode's first sample in the stream's own count: FFmpeg cuts the
    // input at `seek` of the file's time.
    const double into_stream = seek - (i < offsets.size() ? offsets[i] : 0.0);
    const size_t first = seek > 0 && into_stream > 0 ? static_cast<size_t>(std::llround(into_stream * t.rate)) : 0;
    const size_t own = step_sample(segment.start_s, t.rate);
    t.meter.emplace(t.rate, t.weights, first);
    t.settle = own > first ? own - first : 0;
    if (segment.end_s) t.keep = step_sample(*segment.end_s, t.rate) - own;
  }

  DecodeProgress heard;
  if (on_progress) {
    // FFmpeg's position counts from the seek; the part's progress is the
    // share of its own span decoded.
    const double lead = segment.start_s - seek;
    const double span = segment.end_s ? *segment.end_s - segment.start_s : HUGE_VAL;
    heard = [on_progress = std::move(on_progress), lead, span, told = 0.0](double position) mutable {
      const double own = std::clamp(position - lead, 0.0, span);
      if (own > told) on_progress(told = own);
    };
  }
  const std::string log = decode_tracks(ffmpeg, path, meters, input_options, stop, std::move(heard));
  const std::vector<TrackReading> tracks = readings_of(meters);

  Json part = Json::object();
  part["segment"] = segment_json(segment);
  part["audio_streams"] = streams;
  Json list = Json::array();
  for (size_t i = 0; i < tracks.size(); ++i) list.push_back(meters[i].meter ? stream_part_json(tracks[i]) : Json());
  part["streams"] = std::move(list);
  // What FFmpeg said, for the record of a file none of whose sound decodes.
  part["decode_log"] = any_frames(tracks) ? Json() : Json(std::string(tail_code_points(trim(log), 2000)));
  return part;
}

// One part read back.
struct Part {
  Segment segment;
  Json streams;
  std::vector<std::optional<TrackReading>> tracks;
  std::string decode_log;
};

std::vector<double> number_list_of(const Json& list, const std::function<ValueError()>& bad) {
  if (!list.is_array()) throw bad();
  std::vector<double> out;
  out.reserve(list.size());
  for (const Json& v : list) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) throw bad();
    out.push_back(v.get<double>());
  }
  return out;
}

double number_of(const Json& value, const std::function<ValueError()>& bad) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) throw bad();
  return value.get<double>();
}

Part part_of_json(const Json& j, size_t order) {
  const auto bad = [order] {
    return ValueError("loudness segment record " + std::to_string(order + 1) + " is malformed",
                      code::kBadSegmentFile);
  };
  if (!j.is_object()) throw bad();
  Part p;
  try {
    p.segment = segment_of_json(member_or_null(j, "segment"));
  } catch (const ValueError&) {
    throw bad();
  }
  p.streams = member_or_null(j, "audio_streams");
  const Json& streams = member_or_null(j, "streams");
  if (!p.streams.is_array() || !streams.is_array() || streams.size() != p.streams.size()) throw bad();
  const std::vector<TrackMeter> listed = track_meters(p.streams);
  for (size_t i = 0; i < streams.size(); ++i) {
    const Json& s = streams[i];
    if (s.is_null() || !listed[i].meter) {
      if (!s.is_null()) throw bad();
      p.tracks.emplace_back();
      continue;
    }
    const Json& frames = member_or_null(s, "frames");
    const Json& channels = member_or_null(s, "channels");
    if (!s.is_object() || !frames.is_number_integer() || frames.get<std::int64_t>() < 0 || !channels.is_array() ||
        channels.size() != static_cast<size_t>(listed[i].channels))
      throw bad();
    TrackReading t;
    t.channels = listed[i].channels;
    t.weights = listed[i].weights;
    t.frames = frames.get<size_t>();
    t.reading.steps = number_list_of(member_or_null(s, "steps"), bad);
    t.reading.true_peak = number_of(member_or_null(s, "true_peak"), bad);
    t.reading.sample_peak = number_of(member_or_null(s, "sample_peak"), bad);
    for (const Json& c : channels) {
      if (!c.is_object()) throw bad();
      t.reading.channel_steps.push_back(number_list_of(member_or_null(c, "steps"), bad));
      if (t.reading.channel_steps.back().size() != t.reading.steps.size()) throw bad();
      t.reading.channel_peaks.push_back(number_of(member_or_null(c, "true_peak"), bad));
      t.reading.high_energy.push_back(number_of(member_or_null(c, "high_energy"), bad));
      t.reading.all_energy.push_back(number_of(member_or_null(c, "all_energy"), bad));
    }
    p.tracks.emplace_back(std::move(t));
  }
  const Json& log = member_or_null(j, "decode_log");
  if (!log.is_null() && !log.is_string()) throw bad();
  if (log.is_string()) p.decode_log = log.get<std::string>();
  return p;
}

std::string segment_name(const Segment& s) { return std::to_string(s.index + 1) + "/" + std::to_string(s.count); }

// The parts in the order of their segments, once each checked to be one
// whole measurement.
std::vector<Part> complete_set(const std::vector<Json>& records) {
  std::vector<Part> parts;
  for (size_t i = 0; i < records.size(); ++i) parts.push_back(part_of_json(records[i], i));
  if (parts.empty()) throw ValueError("no loudness segment records to merge", code::kSegmentsIncomplete);
  const int count = parts.front().segment.count;
  for (const Part& p : parts)
    if (p.segment.count != count)
      throw ValueError("the loudness segment records come from different cuts: " + segment_name(parts.front().segment) +
                           " and " + segment_name(p.segment),
                       code::kSegmentsDiffer);
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.segment.index < b.segment.index; });
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i].segment.index == parts[i - 1].segment.index)
      throw ValueError("loudness segment " + segment_name(parts[i].segment) + " is given twice",
                       code::kSegmentsDiffer);
  for (int i = 0; i < count; ++i)
    if (static_cast<size_t>(i) >= parts.size() || parts[static_cast<size_t>(i)].segment.index != i)
      throw ValueError("loudness segment " + std::to_string(i + 1) + "/" + std::to_string(count) + " is missing",
                       code::kSegmentsIncomplete);
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = parts[i].segment;
    const double expected = i == 0 ? 0.0 : parts[i - 1].segment.end_s.value_or(-1.0);
    const bool last = i + 1 == parts.size();
    if (std::fabs(s.start_s - expected) > 1e-6 || s.end_s.has_value() == last)
      throw ValueError("loudness segment " + segment_name(s) + " does not join the one before it",
                       code::kSegmentsDiffer);
    if (parts[i].streams != parts.front().streams)
      throw ValueError("loudness segment " + segment_name(s) + " lists other audio streams than segment 1",
                       code::kSegmentsDiffer);
  }
  return parts;
}

std::vector<LayoutLoudness> merge_parts(const std::vector<Json>& records, const std::vector<std::string>& layouts,
                                        Undecodable undecodable) {
  const std::vector<std::string> asked = layouts.empty() ? std::vector<std::string>{""} : layouts;
  const std::vector<Part> parts = complete_set(records);
  const Json& streams = parts.front().streams;
  if (streams.empty()) {
    if (!asked.front().empty()) group_tracks({}, asked.front());
    return std::vector<LayoutLoudness>(asked.size(),
                                       {with_track_keys(measurement(false, nullptr, nullptr, nullptr, nullptr)), {}});
  }
  const std::vector<std::optional<std::string>> misfit = layout_misfits(streams, asked);
  std::vector<TrackReading> tracks(streams.size());
  for (const Part& p : parts)
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (!p.tracks[i]) continue;
      TrackReading& t = tracks[i];
      t.channels = p.tracks[i]->channels;
      t.weights = p.tracks[i]->weights;
      t.frames += p.tracks[i]->frames;
      append_reading(t.reading, p.tracks[i]->reading);
    }
  const Json reason = any_frames(tracks) ? Json() : undecoded_reason(parts.front().decode_log, undecodable);
  return records_of(streams, tracks, asked, misfit, reason);
}

// The parts of `plan` measured at once, one thread and one FFmpeg each, and
// merged. A failing part stops the others; every thread is joined before
// the first failure is raised.
std::vector<LayoutLoudness> measure_in_segments(const std::string& ffmpeg, const std::string& path,
                                                const Json& streams, const std::vector<Segment>& plan,
                                                const std::vector<std::string>& layouts, std::stop_token stop,
                                                DecodeProgress on_progress, Undecodable undecodable) {
  layout_misfits(streams, layouts);  // the caller's mistake, before any decode
  const std::vector<double> offsets = audio_offsets(path, streams.size(), stop);
  std::vector<Json> parts(plan.size());
  std::mutex mutex;
  std::vector<double> done(plan.size(), 0.0);
  double told = 0.0;
  std::exception_ptr failure;
  std::stop_source parts_stop;
  const std::stop_callback forward(stop, [&] { parts_stop.request_stop(); });
  {
    std::vector<std::jthread> threads;
    try {
      for (size_t j = 0; j < plan.size(); ++j)
        threads.emplace_back([&, j] {
          try {
            DecodeProgress heard;
            if (on_progress)
              heard = [&, j](double own) {
                const std::lock_guard lock(mutex);
                done[j] = own;
                double sum = 0.0;
                for (double d : done) sum += d;
                if (sum > told) on_progress(told = sum);
              };
            parts[j] = measure_part(ffmpeg, path, streams, offsets, plan[j], parts_stop.get_token(), std::move(heard));
          } catch (...) {
            const std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            parts_stop.request_stop();
          }
        });
    } catch (...) {
      parts_stop.request_stop();
      throw;  // the threads started are joined on the way out
    }
  }
  if (failure) std::rethrow_exception(failure);
  return merge_parts(parts, layouts, undecodable);
}

// The tool, the path to hand it and the file's audio streams, or the
// failure of measure_loudness.
struct Opened {
  std::string ffmpeg, path;
  Json streams;
  std::optional<double> duration_s;
};

Opened open_for_loudness(const std::string& file_path, std::stop_token stop) {
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg)
    throw LoudnessError("ffmpeg not found on PATH.\nThis tool needs FFmpeg installed. On macOS:  brew install ffmpeg");
  if (auto reason = special_file_reason(file_path)) throw LoudnessError(*reason);
  Opened o{*ffmpeg, resolve_path(file_path), nullptr, std::nullopt};
  std::string log;
  std::optional<Json> streams = audio_streams(o.ffmpeg, o.path, stop, log, &o.duration_s);
  if (!streams) throw LoudnessError(parse_failure(log));
  o.streams = std::move(*streams);
  return o;
}

}  // namespace

// An input without an audio stream is a result, not an error. Anything else without a readable
// loudnorm block throws a LoudnessError that quotes the end of the log.
Json parse_loudnorm_log(std::string_view log) {
  if (log.find("does not contain any stream") != std::string_view::npos)
    return measurement(false, nullptr, nullptr, nullptr, nullptr);
  const std::string_view text = find_loudnorm_block(log);
  if (text.empty()) throw LoudnessError(parse_failure(log));
  Json block;
  try {
    block = parse_json(text);
  } catch (const std::exception&) {
    // The parser's own exception is replaced, so the caller sees what FFmpeg said rather than a
    // JSON syntax message.
    throw LoudnessError(parse_failure(log));
  }
  if (!block.is_object()) throw LoudnessError(parse_failure(log));
  return measurement(true, loudness_value(block, "input_i"), loudness_value(block, "input_tp"),
                     loudness_value(block, "input_lra"), loudness_value(block, "input_thresh"));
}

std::vector<LayoutLoudness> measure_loudness_layouts(const std::string& file_path,
                                                     const std::vector<std::string>& layouts, std::stop_token stop,
                                                     DecodeProgress on_progress, Undecodable undecodable,
                                                     int segments) {
  const std::vector<std::string> asked = layouts.empty() ? std::vector<std::string>{""} : layouts;
  const Opened o = open_for_loudness(file_path, stop);
  if (o.streams.empty()) {
    // No audio: a named layout cannot fit, and says so first.
    if (!asked.front().empty()) group_tracks({}, asked.front());
    return std::vector<LayoutLoudness>(asked.size(), {with_track_keys(measurement(false, nullptr, nullptr, nullptr, nullptr)), {}});
  }
  if (segments > 1)
    if (const std::vector<Segment> plan = plan_segments(o.duration_s, segments, 0.0); plan.size() > 1)
      return measure_in_segments(o.ffmpeg, o.path, o.streams, plan, asked, stop, std::move(on_progress), undecodable);
  return measure_streams(o.ffmpeg, o.path, o.streams, asked, stop, std::move(on_progress), undecodable);
}

Json measure_loudness(const std::string& file_path, std::stop_token stop, DecodeProgress on_progress,
                      Undecodable undecodable, const std::string& layout, int segments) {
  return std::move(
      measure_loudness_layouts(file_path, {layout}, stop, std::move(on_progress), undecodable, segments).front().record);
}

Json measure_loudness_part(const std::string& file_path, const Segment& segment, std::stop_token stop,
                           DecodeProgress on_progress) {
  const Segment checked = segment_of_json(segment_json(segment));
  const Opened o = open_for_loudness(file_path, stop);
  const std::vector<double> offsets = audio_offsets(o.path, o.streams.size(), stop);
  return measure_part(o.ffmpeg, o.path, o.streams, offsets, checked, stop, std::move(on_progress));
}

std::vector<LayoutLoudness> merge_loudness_parts(const std::vector<Json>& parts,
                                                 const std::vector<std::string>& layouts, Undecodable undecodable) {
  return merge_parts(parts, layouts, undecodable);
}

}  // namespace corvane
