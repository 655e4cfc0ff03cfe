/*
 * Builds the FFmpeg filter branches that examine each audio track and reads their log lines back
 * into findings of the QC record. The probe gives each track's shape, audio_check_graph writes
 * filters whose instance names carry the track number, and scan_log finds the track again by those
 * names, so the two must change together. add_audio_checks turns the scanned figures into entries,
 * counts and events, and for a windowed part also keeps the raw figures under `part`.
 * merge_audio_checks combines those raw figures and judges them again through the same
 * check_entry, so the thresholds apply to the whole file and not to the verdicts of its parts.
 */
#include "media/qc.h"
#include "media/qc_internal.h"

#include "core/numbers.h"
#include "core/text.h"
#include "media/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// FFmpeg's names of the channels ("FL", "LFE"), or "c1".."cN", as the
// statistics count them, when the layout names none that fit.
std::vector<std::string> names_of(std::string_view layout, int channels) {
  std::vector<std::string> names = channel_names(layout, channels);
  if (names.empty())
    for (int c = 1; c <= channels; ++c) names.push_back("c" + std::to_string(c));
  return names;
}

// Zero-based, as the `c3` of a pan expression and the per-channel vectors count; -1 when no
// channel bears the name.
int lfe_index(const std::vector<std::string>& names) {
  const auto at = std::find(names.begin(), names.end(), "LFE");
  return at == names.end() ? -1 : static_cast<int>(at - names.begin());
}

// The 1-based track of a line that one of our named instances wrote
// ("[astats@d2 @ 0x...] ..." for the name "astats@d"), or 0.
int track_of(std::string_view line, std::string_view name) {
  // The name must follow the bracket at once, which keeps "astats@d" apart from "astats@t" and
  // "astats@l".
  if (!line.starts_with("[") || line.substr(1, name.size()) != name) return 0;
  const std::string_view rest = line.substr(1 + name.size());
  int track = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9')
    track = track * 10 + (rest[digits++] - '0');
  // The space after the digits proves the number is whole: "12 @ 0x..." gives 12, while a fifth
  // digit stops the loop on a digit and gives 0.
  return digits > 0 && digits < rest.size() && rest[digits] == ' ' ? track : 0;
}

// The message after the "[name @ 0x...] " context.
std::string_view message(std::string_view line) {
  const size_t close = line.find("] ");
  return close == std::string_view::npos ? line : line.substr(close + 2);
}

// "-inf" is a level too: digital silence.
std::optional<double> value_after(std::string_view text, std::string_view key) {
  // The value ends at a space or a bar, so "out_phase_end: 12.5 | out_phase_duration: 2.5" read
  // for its first key gives 12.5. The key must open the text; a later key needs a substr first, as
  // scan_log does for the duration.
  if (!text.starts_with(key)) return std::nullopt;
  std::string_view rest = trim(text.substr(key.size()));
  return parse_float_text(rest.substr(0, rest.find_first_of(" |")));
}

// Levels are averaged as power, not as decibels: -20 dB is 0.01 and digital silence is 0, so
// silence adds nothing to a sum. `level` is the way back and turns 0 into -inf again.
double power(double db) { return std::isfinite(db) ? std::pow(10.0, db / 10.0) : 0.0; }
double level(double p) { return p > 0 ? 10.0 * std::log10(p) : -kInf; }
// JSON has no infinity, so silence is stored as null and db_of reads null back as -inf. A figure
// that may also be missing needs a flag beside it, since null alone cannot tell the two apart.
Json db_or_null(double db) { return std::isfinite(db) ? Json(db) : Json(); }
double db_of(const Json& v) { return v.is_number() ? v.get<double>() : -kInf; }

// `end` and `duration` stay empty when the log shows a start without its end.
struct PhaseSegment {
  double start = 0;
  std::optional<double> end;
  std::optional<double> duration;
};

// What the log says of one track, or what its parts add up to.
struct TrackFigures {
  AudioCheckTrack shape;
  std::vector<double> peak_db, rms_db, dc;  // per channel; dc as a fraction of full scale
  std::optional<double> difference_rms_db;  // L-R; -inf for digital silence
  std::optional<double> lfe_high_rms_db;
  double phase_s = 0;
  std::int64_t phase_segments = 0;
};

double round_db(double db) { return round_to(db, 1); }

// Serves both a single pass and a merge, so it reads nothing but the figures. A null in the entry
// means that the check did not apply or had nothing to judge, which is different from 0 or false.
Json check_entry(const TrackFigures& f) {
  // The channels the statistics counted; the probe's when they printed none.
  const size_t n = f.rms_db.size();
  const std::vector<std::string> names =
      f.shape.names.size() == n ? f.shape.names : names_of(std::string_view(), static_cast<int>(n));
  // The phase branch is built from the probe's count.
  const bool pair = n == 2 && f.shape.channels == 2;
  Json e = Json::object();
  e["track"] = f.shape.track;
  e["channels"] = n > 0 ? static_cast<int>(n) : f.shape.channels;
  e["layout"] = f.shape.layout.empty() ? Json() : Json(f.shape.layout);
  e["out_of_phase_s"] = pair ? Json(round_to(f.phase_s, 3)) : Json();
  e["out_of_phase_segments"] = pair ? Json(f.phase_segments) : Json();
  Json dual = Json(), difference = Json();
  // The difference is judged relative to the louder channel, so the programme's own level does not
  // matter: channels at -20 and -22 dB with L-R at -60 dB give -60 - (-20) = -40 dB. With one
  // channel silent, L-R is as loud as the other channel and the result is 0 dB.
  if (pair && f.difference_rms_db) {
    const double louder = std::max(f.rms_db[0], f.rms_db[1]);
    if (std::isfinite(louder)) {
      // Identical channels cancel to digital silence: no level, but dual mono.
      const double d = *f.difference_rms_db - louder;
      difference = std::isfinite(d) ? Json(round_db(d)) : Json();
      dual = !std::isfinite(d) || d <= kDualMonoDb;
    } else {
      dual = false;  // a silent pair is silence, not one channel twice
    }
  }
  e["dual_mono"] = dual;
  e["difference_db"] = difference;
  Json silent = Json::array();
  // Written as a negated comparison so that a peak that is not a number counts as silent too.
  const auto is_silent = [](double peak) { return !(peak >= kSilentChannelDbfs); };
  const bool any_sound = std::any_of(f.peak_db.begin(), f.peak_db.end(), [&](double p) { return !is_silent(p); });
  // A mono track, or one in which no channel sounds, lists nothing here: a channel is only called
  // silent beside one that is heard.
  if (n > 1 && any_sound)
    for (size_t c = 0; c < f.peak_db.size() && c < n; ++c)
      if (is_silent(f.peak_db[c])) silent.push_back(names[c]);
  e["silent_channels"] = silent;
  Json dc = Json::array();
  double dc_max = 0;
  for (const double v : f.dc) {
    const double pct = round_to(v * 100.0, 3);
    // A tiny negative offset can round to minus zero, which would print as "-0.0"; the comparison
    // holds for both zeros and stores the plain one.
    dc.push_back(pct == 0 ? 0.0 : pct);
    dc_max = std::max(dc_max, std::abs(pct));
  }
  e["dc_offset_max_pct"] = dc_max;
  e["dc_offset_pct"] = dc;
  const int lfe = names.size() == n ? lfe_index(names) : -1;
  Json above = Json(), full = Json();
  if (lfe >= 0 && f.lfe_high_rms_db && static_cast<size_t>(lfe) < n) {
    // A silent LFE has no band to judge: its figure would be the codec's
    // noise floor, which is full band.
    const double d = *f.lfe_high_rms_db - f.rms_db[lfe];
    const bool heard = !is_silent(f.peak_db[lfe]) && std::isfinite(d);
    above = heard ? Json(round_db(d)) : Json();
    // For a silent LFE this is false while the level stays null. Both stay null when the track has
    // no LFE or the branch printed no level.
    full = heard && d > kLfeFullBandDb;
  }
  e["lfe_above_120hz_db"] = above;
  e["lfe_full_band"] = full;
  return e;
}

// Phase, dual mono and LFE count tracks, each at most once however many segments it has, while
// `silent_channels` counts channels over all tracks. A null verdict never equals true, so a check
// that did not apply adds nothing.
Json check_counts(const Json& checks) {
  std::int64_t phase = 0, dual = 0, silent = 0, lfe = 0;
  double dc = 0;
  for (const Json& e : checks) {
    phase += e["out_of_phase_segments"].is_number() && e["out_of_phase_segments"].get<std::int64_t>() > 0;
    dual += e["dual_mono"] == true;
    // A silent LFE is a programme without low effects, not a fault.
    for (const Json& name : e["silent_channels"]) silent += name != "LFE";
    dc = std::max(dc, e["dc_offset_max_pct"].get<double>());
    lfe += e["lfe_full_band"] == true;
  }
  Json c = Json::object();
  c["out_of_phase_tracks"] = phase;
  c["dual_mono_tracks"] = dual;
  c["silent_channels"] = silent;
  c["dc_offset_max_pct"] = dc;
  c["lfe_full_band_tracks"] = lfe;
  return c;
}

Json db_list(const std::vector<double>& values) {
  Json list = Json::array();
  for (const double v : values) list.push_back(db_or_null(v));
  return list;
}

// Scanned from the log: per track, its statistics and its branches'.
struct Scan {
  std::map<int, TrackFigures> tracks;
  std::map<int, std::vector<PhaseSegment>> phase;
};

// Works in two steps because a phase line does not name its track: the first loop collects the
// starts and ends by address and learns which track owns each address, and the second hands them
// out once the owners are known.
Scan scan_log(std::string_view log) {
  Scan scan;
  // The phase meter logs under its class name and address alone; the start
  // printed again by the track's named printer ties an address to a track.
  struct Mark {
    std::string address;
    bool start;
    double at, duration;
  };
  std::vector<Mark> marks;
  std::map<std::string, int, std::less<>> owner;
  std::map<int, int> channel;  // the channel each track's statistics are printing
  for (const std::string_view line : split_lines(log)) {
    const std::string_view text = message(line);
    if (line.starts_with("[aphasemeter @ ")) {
      // 15 is the length of "[aphasemeter @ ", so what remains up to the bracket is the address.
      const std::string address(line.substr(15, line.find(']') == std::string_view::npos ? 0 : line.find(']') - 15));
      if (const auto at = value_after(text, "out_phase_start:")) {
        marks.push_back({address, true, *at, 0});
      } else if (const auto end = value_after(text, "out_phase_end:")) {
        const size_t bar = text.find("out_phase_duration:");
        const auto d =
            bar == std::string_view::npos ? std::nullopt : value_after(text.substr(bar), "out_phase_duration:");
        // NAN marks an end that was logged without a duration; the pairing below then takes end
        // minus start.
        marks.push_back({address, false, *end, d.value_or(NAN)});
      }
    } else if (const int p = track_of(line, "ametadata@p"); p > 0) {
      if (const auto at = value_after(text, "lavfi.aphasemeter.out_phase_start=")) {
        // Searches back from the newest mark for a start with the same printed time. An address
        // that already has an owner is passed over, so it keeps its first track for the whole log.
        for (auto m = marks.rbegin(); m != marks.rend(); ++m)
          if (m->start && m->at == *at && !owner.contains(m->address)) {
            owner[m->address] = p;
            break;
          }
      }
    } else if (const int t = track_of(line, "astats@t"); t > 0) {
      TrackFigures& f = scan.tracks[t];
      int& c = channel[t];
      if (const auto k = value_after(text, "Channel:")) {
        c = static_cast<int>(*k);
        const size_t need = static_cast<size_t>(std::max(c, 0));
        // Statistics grow to the highest channel number seen. The fill values are those of
        // silence, so a channel that is announced but prints no level counts as silent.
        if (f.peak_db.size() < need) {
          f.peak_db.resize(need, -kInf);
          f.rms_db.resize(need, -kInf);
          f.dc.resize(need, 0.0);
        }
      } else if (text.starts_with("Overall")) {
        // The overall block repeats keys such as "RMS level dB:". Without this reset its figures
        // would overwrite those of the last channel.
        c = 0;
      } else if (c > 0 && static_cast<size_t>(c) <= f.peak_db.size()) {
        const size_t i = static_cast<size_t>(c - 1);
        if (const auto v = value_after(text, "DC offset:")) f.dc[i] = std::isfinite(*v) ? *v : 0.0;
        if (const auto v = value_after(text, "Peak level dB:")) f.peak_db[i] = *v;
        if (const auto v = value_after(text, "RMS level dB:")) f.rms_db[i] = *v;
      }
    } else if (const int d = track_of(line, "astats@d"); d > 0) {
      // These branches measure no single channels, so the one RMS line is the overall level and
      // needs no channel state.
      if (const auto v = value_after(text, "RMS level dB:")) scan.tracks[d].difference_rms_db = *v;
    } else if (const int l = track_of(line, "astats@l"); l > 0) {
      if (const auto v = value_after(text, "RMS level dB:")) scan.tracks[l].lfe_high_rms_db = *v;
    }
  }
  // The k-th end of an address closes its k-th start.
  std::map<std::string, size_t, std::less<>> open;
  for (const Mark& m : marks) {
    const auto who = owner.find(m.address);
    // An address that no named printer tied to a track is dropped, since its segments could not be
    // assigned.
    if (who == owner.end()) continue;
    std::vector<PhaseSegment>& segments = scan.phase[who->second];
    if (m.start) {
      segments.push_back({m.at, std::nullopt, std::nullopt});
    } else {
      size_t& k = open[m.address];
      // An end without a matching start, or one that lies before it, closes nothing, but it still
      // uses up its place in the count so that later ends keep their pairing.
      if (k < segments.size() && m.at >= segments[k].start) {
        segments[k].end = m.at;
        segments[k].duration = std::isnan(m.duration) ? m.at - segments[k].start : m.duration;
      }
      ++k;
    }
  }
  return scan;
}

}  // namespace

std::vector<AudioCheckTrack> audio_check_tracks(const Json& properties) {
  std::vector<AudioCheckTrack> out;
  const Json& tracks = member_or_null(properties, "audio_tracks");
  if (!tracks.is_array()) return out;
  for (const Json& t : tracks) {
    // Tracks without an integer `order` are left out, as the order is what numbers them: order 0
    // becomes track 1.
    if (!member_or_null(t, "order").is_number_integer()) continue;
    AudioCheckTrack a;
    a.track = t["order"].get<int>() + 1;
    const Json& channels = member_or_null(t, "channels");
    // With 0 channels the track has no names either, so audio_check_graph gives it the plain
    // statistics and no extra branch.
    a.channels = channels.is_number_integer() ? channels.get<int>() : 0;
    const Json& layout = member_or_null(t, "channel_layout");
    // ffprobe writes "unknown" for a stream that names no layout.
    a.layout = layout.is_string() && layout != "unknown" ? layout.get<std::string>() : "";
    a.names = names_of(a.layout, a.channels);
    out.push_back(std::move(a));
  }
  return out;
}

// The result starts with a comma or chain text to be appended to the track's open filter chain,
// and it ends that track's main output in the label [qaN]. `stats` stays on the main path, which
// carries the track unchanged; the branches end in null sinks.
std::string audio_check_graph(const AudioCheckTrack& t, const std::string& stats) {
  const std::string n = std::to_string(t.track);
  // The branches print one overall RMS level each: no peak the record's
  // peak or the per-track findings could take for the track's.
  const std::string rms = "=measure_perchannel=none:measure_overall=RMS_level,anullsink";
  std::vector<std::string> branches;
  if (t.channels == 2) {
    branches.push_back("aphasemeter@p" + n + "=video=0:phasing=1:angle=" + format_float(kPhaseAngleDeg) +
                       ":duration=" + format_float(kPhaseMinDur) + ",ametadata@p" + n +
                       "=mode=print:key=lavfi.aphasemeter.out_phase_start,anullsink");
    // One channel minus the other cancels whatever both share, so identical channels leave digital
    // silence.
    branches.push_back("pan=mono|c0=c0-c1,astats@d" + n + rms);
  }
  if (const int lfe = lfe_index(t.names); lfe >= 0 && lfe < t.channels) {
    // Eight 2-pole stages: a 50 Hz LFE lies some 120 dB below the cut and
    // content up to 100 Hz some 40 dB, so only a full-band LFE reaches
    // the -20 dB mark.
    std::string chain = "pan=mono|c0=c" + std::to_string(lfe);
    for (int stage = 0; stage < 8; ++stage) chain += ",highpass=f=" + format_float(kLfeCutHz);
    branches.push_back(chain + ",astats@l" + n + rms);
  }
  if (branches.empty()) return "," + stats + "[qa" + n + "]";
  // One output more than there are branches, for the main path. A stereo track 1 without LFE has
  // two and gives ",asplit=3[qm1][qc1_0][qc1_1];[qm1]...[qa1];[qc1_0]...;[qc1_1]...". Each label
  // must be used exactly once as an input.
  std::string graph = ",asplit=" + std::to_string(branches.size() + 1) + "[qm" + n + "]";
  for (size_t i = 0; i < branches.size(); ++i) graph += "[qc" + n + "_" + std::to_string(i) + "]";
  graph += ";[qm" + n + "]" + stats + "[qa" + n + "]";
  for (size_t i = 0; i < branches.size(); ++i) graph += ";[qc" + n + "_" + std::to_string(i) + "]" + branches[i];
  return graph;
}

// `numbers` sets which tracks are reported and in which order; `window` is given for a part of a
// file and null for a whole one. The function adds to a record that the pass has already filled.
void add_audio_checks(Json& metrics, std::string_view log, const std::vector<int>& numbers,
                      const std::vector<AudioCheckTrack>& shapes, size_t event_cap, const QcWindow* window) {
  if (!metrics.value("analyzed", false)) return;
  Scan scan = scan_log(log);
  // Where the part's own span ends. Without one it is infinite, so the own figures equal the full
  // ones.
  const double own = window && window->own_s ? *window->own_s : kInf;
  Json checks = Json::array();
  std::vector<std::pair<double, Json>> phase_events;
  for (const int number : numbers) {
    const auto shape =
        std::find_if(shapes.begin(), shapes.end(), [number](const AudioCheckTrack& s) { return s.track == number; });
    if (shape == shapes.end()) continue;
    // Creates empty figures for a track that logged nothing, so it still gets an entry.
    TrackFigures& f = scan.tracks[number];
    f.shape = *shape;
    const std::vector<PhaseSegment>& segments = scan.phase[number];
    double own_phase = 0;
    std::int64_t own_segments = 0;
    for (const PhaseSegment& s : segments) {
      // A segment with no logged end counts as one segment but adds no time, since its length is
      // unknown.
      const double end = s.end.value_or(s.start);
      f.phase_s += end - s.start;
      ++f.phase_segments;
      // Only the time before the end of the own span counts: with a span of 10 s, a segment from 8
      // to 12 s adds 4 s to phase_s but 2 s here. One that starts at 11 s would give -1, hence the
      // floor at 0.
      own_phase += std::max(0.0, std::min(end, own) - s.start);
      own_segments += s.start < own;
      Json ev = Json::object();
      ev["type"] = "out_of_phase";
      ev["start"] = s.start;
      ev["end"] = s.end ? Json(*s.end) : Json();
      ev["duration"] = s.duration ? Json(*s.duration) : Json();
      ev["preview_t"] = round_to(s.start, 3);
      ev["track"] = number;
      phase_events.emplace_back(s.start, std::move(ev));
    }
    Json entry = check_entry(f);
    if (window) {
      // A part's own span is what it adds to the file's phase time; a
      // segment that runs on over the seam is the next part's from its
      // start on.
      constexpr double kEdge = 0.1;
      Json part = Json::object();
      part["peak_db"] = db_list(f.peak_db);
      part["rms_db"] = db_list(f.rms_db);
      part["dc"] = f.dc;
      part["difference_rms_db"] = f.difference_rms_db ? db_or_null(*f.difference_rms_db) : Json();
      // Tells a silent difference from one that was never measured, as both store null above. The
      // merge relies on this flag, and on has_lfe_high in the same way.
      part["has_difference"] = f.difference_rms_db.has_value();
      part["lfe_high_rms_db"] = f.lfe_high_rms_db ? db_or_null(*f.lfe_high_rms_db) : Json();
      part["has_lfe_high"] = f.lfe_high_rms_db.has_value();
      part["phase_s"] = own_phase;
      part["phase_segments"] = own_segments;
      part["phase_from_start"] = !segments.empty() && segments.front().start < kEdge;
      // A segment left open counts as reaching the end. It must start inside the own span, or the
      // merge would join a segment that this part did not count.
      part["phase_to_end"] =
          !segments.empty() && segments.back().start < own && segments.back().end.value_or(kInf) >= own - kEdge;
      entry["part"] = std::move(part);
    }
    checks.push_back(std::move(entry));
  }
  // Counted before `checks` is moved into the record, and before the events are capped, so the cap
  // never lowers a count.
  const Json counts = check_counts(checks);
  metrics["audio_checks"] = std::move(checks);
  metrics["audio_check_counts"] = counts;

  // Sorted over all tracks first, so the cap keeps the earliest events and not those of the first
  // track. Equal starts keep the order of `numbers`.
  std::stable_sort(phase_events.begin(), phase_events.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (phase_events.size() > event_cap) phase_events.resize(event_cap);
  Json events = Json::array();
  for (auto& [start, e] : phase_events) events.push_back(std::move(e));
  add_events(metrics, std::move(events));
}

// The records must come in timeline order, because segments are joined across a seam by comparing
// each part with the one before it. Returns null when no record carries audio checks.
Json merge_audio_checks(const std::vector<Json>& part_records) {
  struct Sum {
    TrackFigures f;
    double weight = 0;
    std::vector<double> peak, rms_power, dc;
    double difference_power = 0, lfe_power = 0;
    bool difference = false, lfe = false;
    bool running = false;  // the previous part's phase ran to its end
  };
  std::map<int, Sum> sums;
  std::vector<int> order;
  bool any = false;
  for (const Json& record : part_records) {
    const Json& checks = member_or_null(record, "audio_checks");
    if (!checks.is_array()) continue;
    any = true;
    const Json& decoded = member_or_null(record, "decoded_s");
    // The decoded length is the part's weight. A part without one weighs nothing in the averages,
    // though its peaks and phase figures still count.
    const double w = decoded.is_number() ? std::max(decoded.get<double>(), 0.0) : 0.0;
    for (const Json& e : checks) {
      const Json& p = member_or_null(e, "part");
      if (!p.is_object()) continue;
      const int track = e["track"].get<int>();
      auto [at, fresh] = sums.try_emplace(track);
      Sum& s = at->second;
      if (fresh) {
        order.push_back(track);
        s.f.shape.track = track;
        s.f.shape.layout = e["layout"].is_string() ? e["layout"].get<std::string>() : "";
        s.f.shape.channels = e["channels"].get<int>();
        s.f.shape.names = names_of(s.f.shape.layout, s.f.shape.channels);
      }
      const size_t n = p["rms_db"].size();
      if (s.peak.size() < n) {
        s.peak.resize(n, -kInf);
        s.rms_power.resize(n, 0.0);
        s.dc.resize(n, 0.0);
      }
      for (size_t c = 0; c < n; ++c) {
        s.peak[c] = std::max(s.peak[c], db_of(p["peak_db"][c]));
        // Two parts of 60 s, one at -20 dB and one silent, give (60 * 0.01 + 60 * 0) / 120 =
        // 0.005, which is -23.0 dB; averaging the decibels themselves would fail on -inf.
        s.rms_power[c] += w * power(db_of(p["rms_db"][c]));
        // The sign is kept, so offsets of +0.01 and -0.01 over equal lengths average to 0.
        s.dc[c] += w * p["dc"][c].get<double>();
      }
      s.weight += w;
      if (p["has_difference"] == true) {
        s.difference = true;
        s.difference_power += w * power(db_of(p["difference_rms_db"]));
      }
      if (p["has_lfe_high"] == true) {
        s.lfe = true;
        s.lfe_power += w * power(db_of(p["lfe_high_rms_db"]));
      }
      s.f.phase_s += p["phase_s"].get<double>();
      s.f.phase_segments += p["phase_segments"].get<std::int64_t>();
      // One segment seen on both sides of a seam is one.
      if (s.running && p["phase_from_start"] == true) --s.f.phase_segments;
      // Kept for the next part. With a seam at 30 s, a segment from 28 to 33 s is counted by both
      // parts, and the join takes one off again: 1 + 1 - 1 = 1, while its time adds up as 2 s + 3
      // s.
      s.running = p["phase_to_end"] == true;
    }
  }
  if (!any) return Json();
  Json checks = Json::array();
  for (const int track : order) {
    Sum& s = sums[track];
    // When no part has a weight the sums are all 0, and dividing by 1 gives silence instead of
    // NaN.
    const double total = s.weight > 0 ? s.weight : 1.0;
    s.f.peak_db = s.peak;
    for (size_t c = 0; c < s.rms_power.size(); ++c) {
      s.f.rms_db.push_back(level(s.rms_power[c] / total));
      s.f.dc.push_back(s.dc[c] / total);
    }
    if (s.difference) s.f.difference_rms_db = level(s.difference_power / total);
    if (s.lfe) s.f.lfe_high_rms_db = level(s.lfe_power / total);
    checks.push_back(check_entry(s.f));
  }
  Json out = Json::object();
  out["audio_checks"] = checks;
  out["audio_check_counts"] = check_counts(checks);
  return out;
}

}  // namespace corvane
