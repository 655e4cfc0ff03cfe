#include "media/qc_segments.h"

#include "core/errors.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/qc.h"
#include "media/qc_internal.h"
#include "media/tools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace corvane {
namespace {

// The furthest a seam may lie after the keyframe a decode starts from: a
// longer run-up costs more than the segment saves, and a stream with no
// keyframe for that long (intra refresh) cannot be cut.
constexpr double kMaxRunUp = 20.0;

std::string seconds_text(double seconds) { return fixed_text(seconds, 2); }

std::string span_text(double seconds) { return fixed_text(seconds, 1); }

// Where a decode sought to each seam starts: the run-up from the keyframe
// it decodes from (an indexed file seeks to the keyframe at or before the
// seam), or the lead to the first keyframe after it (a transport stream
// seeks to a packet near the seam and its picture starts at the next
// keyframe); or why the file cannot be cut.
struct SeekCheck {
  double run_up = 0;          // the longest
  std::vector<double> leads;  // per segment; 0 for the first
  std::string problem;
};

// The picture packets ffprobe reads after a seek to each time: per time,
// {time, keyframe} in the streams' own time; the file's start time, from
// which FFmpeg counts a seek; and, when asked, what the demuxer said.
using Packets = std::vector<std::vector<std::pair<double, bool>>>;
struct SoughtPackets {
  Packets packets;
  double start_time = 0;
  std::string said;
};

std::optional<SoughtPackets> packets_after(const std::string& ffprobe, const std::string& path,
                                           const std::vector<double>& times, int count, bool verbose = false) {
  std::string intervals;
  for (double t : times) intervals += (intervals.empty() ? "" : ",") + format_float(t) + "%+#" + std::to_string(count);
  const ProcessResult r = run_process(
      {ffprobe, "-v", verbose ? "verbose" : "error", "-select_streams", "V:0", "-read_intervals", intervals,
       "-show_entries", "packet=pts_time,dts_time,flags:format=start_time", "-of", "json", media_input(path)},
      std::chrono::seconds(120));
  Json doc;
  try {
    doc = parse_json(r.out);
  } catch (const std::exception&) {
  }
  const Json& packets = member_or_null(doc, "packets");
  if (r.exit_status != 0 || !packets.is_array()) return std::nullopt;
  SoughtPackets out;
  out.said = r.err;
  const Json& start = member_or_null(member_or_null(doc, "format"), "start_time");
  if (start.is_string()) out.start_time = parse_float_text(start.get<std::string>()).value_or(0.0);
  // The intervals' packets come one after the other, `count` each.
  out.packets.resize(times.size());
  size_t k = 0;
  for (const Json& p : packets) {
    std::optional<double> at;
    for (const char* key : {"pts_time", "dts_time"})
      if (!at && member_or_null(p, key).is_string()) at = parse_float_text(p[key].get<std::string>());
    if (!at) continue;
    const bool key =
        member_or_null(p, "flags").is_string() && p["flags"].get<std::string>().find('K') != std::string::npos;
    if (static_cast<int>(out.packets[k].size()) >= count && ++k >= out.packets.size()) break;
    out.packets[k].emplace_back(*at, key);
  }
  return out;
}

SeekCheck check_seams(const std::string& path, const std::vector<Segment>& segments) {
  SeekCheck check;
  check.leads.assign(segments.size(), 0.0);
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) {
    check.problem = "ffprobe was not found to try the seams.";
    return check;
  }
  try {
    // FFmpeg counts a seek from the file's start time, ffprobe's intervals
    // in the streams' own time: a file that does not start at 0 (a
    // transport stream) is sought again from its start.
    const auto seams_from = [&segments](double start_time) {
      std::vector<double> targets;
      for (size_t i = 1; i < segments.size(); ++i) targets.push_back(segments[i].start_s + start_time);
      return targets;
    };
    std::optional<SoughtPackets> sought = packets_after(*ffprobe, path, seams_from(0.0), 1, true);
    if (sought && std::abs(sought->start_time) > 1e-6)
      sought = packets_after(*ffprobe, path, seams_from(sought->start_time), 1, true);
    if (!sought) {
      check.problem = "The file cannot be sought in.";
      return check;
    }
    const double start_time = sought->start_time;
    const std::vector<double> targets = seams_from(start_time);
    const std::string& said = sought->said;
    const Packets* first = &sought->packets;
    // Without its index an MXF demuxer guesses where a time lies from the
    // edit units' size, and the pictures after a seek carry wrong times.
    if (said.find("broken or empty index") != std::string::npos) {
      check.problem = "The file has no index to seek by.";
      return check;
    }
    // Seams whose seek lands on a packet that is no keyframe: the next
    // keyframe, within the run-up's bound.
    std::vector<size_t> unkeyed;
    for (size_t k = 0; k < targets.size(); ++k)
      if ((*first)[k].empty() || !(*first)[k].front().second) unkeyed.push_back(k);
    Packets later(targets.size());
    for (size_t k : unkeyed)
      if (const std::optional<SoughtPackets> read = packets_after(*ffprobe, path, {targets[k]}, 600))
        later[k] = read->packets.front();
    for (size_t k = 0; k < targets.size(); ++k) {
      const double seam = segments[k + 1].start_s;
      const auto& landed = (*first)[k];
      if (!landed.empty() && landed.front().second) {
        const double run_up = seam - (landed.front().first - start_time);
        // A run-up longer than a span decodes more than it saves.
        const double bound = std::min(kMaxRunUp, seam - segments[k].start_s);
        if (run_up > bound + 1e-6) {
          check.problem = "The file cannot be cut at " + span_text(seam) + " s: no keyframe within " +
                          span_text(bound) + " s before it.";
          return check;
        }
        if (run_up < -kMaxRunUp) {
          check.problem = "The file cannot be cut at " + span_text(seam) + " s: seeking there lands at " +
                          span_text(landed.front().first - start_time) + " s.";
          return check;
        }
        if (run_up >= 0)
          check.run_up = std::max(check.run_up, run_up);
        else
          check.leads[k + 1] = -run_up;
        continue;
      }
      std::optional<double> key;
      for (const auto& [at, is_key] : later[k])
        if (is_key && at - start_time >= seam - 0.5) {
          key = at - start_time;
          break;
        }
      if (!key || *key - seam > kMaxRunUp) {
        check.problem = "The file cannot be cut at " + span_text(seam) + " s: seeking there finds no keyframe.";
        return check;
      }
      check.leads[k + 1] = std::max(0.0, *key - seam);
    }
  } catch (const std::exception& e) {
    check.problem = std::string("Trying the seams failed: ") + e.what();
  }
  return check;
}

double number_or(const Json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

bool has_picture(const Json& properties) { return member_or_null(properties, "video").is_object(); }

}  // namespace

QcPlan plan_qc(const std::string& file_path, const Json& properties, int requested, int cores) {
  QcPlan plan;
  if (cores <= 0) cores = usable_cores();
  const Json& d = member_or_null(properties, "duration_s");
  const std::optional<double> duration = d.is_number() ? std::optional(d.get<double>()) : std::nullopt;
  const int count = requested > 0 ? requested : auto_segment_count(duration, cores);
  plan.segments = plan_segments(duration, count, 0.0);
  plan.asked = count > 1;
  if (plan.asked && plan.segments.size() < 2)
    plan.fallback = duration
                        ? "The file is too short to cut: each part would be under " + span_text(kMinSegmentSpan) + " s."
                        : "The file declares no duration to cut.";
  if (plan.segments.size() < 2) return plan;
  SeekCheck seams;
  seams.leads.assign(plan.segments.size(), 0.0);
  if (has_picture(properties)) seams = check_seams(resolve_path(file_path), plan.segments);
  if (!seams.problem.empty()) {
    plan.fallback = seams.problem + " Checked in one pass.";
    plan.segments = {Segment{}};
    return plan;
  }
  plan.leads = seams.leads;
  const double overlap = kFreezeMinDur + kBlackMinDur + kSilenceMinDur + seams.run_up +
                         *std::max_element(seams.leads.begin(), seams.leads.end());
  for (Segment& s : plan.segments)
    if (s.end_s) s.overlap_s = round_to(overlap, 3);
  // The detectors run on one thread a segment beside its decoder's threads,
  // so twice the cores' share keeps every core busy; bounded, so that many
  // segments of a UHD file do not each hold a full queue of frames.
  plan.threads = std::clamp(2 * cores / static_cast<int>(plan.segments.size()), 1, 8);
  return plan;
}

Json analyze_qc_part(const std::string& file_path, const Json& properties, bool has_audio, const QcPlan& plan,
                     size_t index, int timeout, std::stop_token stop, DecodeProgress on_progress,
                     const QcOptions& options) {
  const Segment& segment = plan.segments.at(index);
  const auto lead = [&plan](size_t i) { return i < plan.leads.size() ? plan.leads[i] : 0.0; };
  QcWindow window;
  window.start_s = segment.start_s;
  window.lead_s = lead(index);
  if (segment.end_s) {
    // The span ends where the next part's picture starts.
    window.own_s = *segment.end_s - segment.start_s + lead(index + 1);
    window.length_s = *segment.end_s - segment.start_s + segment.overlap_s;
  }
  window.threads = plan.threads;
  Json part = Json::object();
  part["segment"] = segment_json(segment);
  part["lead_s"] = window.lead_s;
  const QcInput input = qc_input(properties);
  part["declared_s"] = input.duration_s ? Json(*input.duration_s) : Json();
  Json streams = Json::array();
  for (const QcStream& s : input.streams) {
    Json entry = Json::object();
    entry["stream"] = s.index;
    entry["declared_s"] = s.duration_s && *s.duration_s > 0 ? Json(*s.duration_s) : Json();
    entry["frames"] = s.frames ? Json(*s.frames) : Json();
    streams.push_back(std::move(entry));
  }
  part["streams"] = std::move(streams);
  part["pass"] = run_qc_pass(file_path, properties, has_audio, timeout, stop, on_progress, &window, options);
  return part;
}

namespace {

// One event piece in the file's time.
struct Piece {
  double start = 0, end = 0;
  bool open = false;  // no end logged: it ran to the end of its part
  int part = 0;
  Json record;
};

std::string event_key(const Json& e) {
  const Json& track = member_or_null(e, "track");
  return member_or_null(e, "type").get<std::string>() + "/" + (track.is_number() ? track.dump() : "");
}

double shift(double t, double by) { return round_to(t + by, 6); }

// The record of an event merged from pieces, keys in the order the single
// pass writes them.
Json merged_event(const std::vector<Piece>& run, bool runs_to_end) {
  Json e = run.front().record;
  const std::string type = e["type"].get<std::string>();
  const double start = run.front().start;
  double end = run.front().end;
  for (const Piece& p : run) end = std::max(end, p.end);
  e["start"] = start;
  if (type == "black") e["preview_t"] = round_to(std::max(start - 0.08, 0.0), 3);
  if (type == "freeze") e["preview_t"] = round_to(start + 0.2, 3);
  if (type == "silence" || type == "out_of_phase") e["preview_t"] = round_to(start, 3);
  if (type != "black" && type != "freeze" && type != "silence" && type != "out_of_phase")
    e["preview_t"] = round_to(start + kPicturePreviewLead, 3);
  // The figure of an event seen in pieces is its worst piece's.
  for (const char* figure : {"worst_pct", "flashes"})
    if (e.contains(figure))
      for (const Piece& p : run)
        if (member_or_null(p.record, figure).is_number() && p.record[figure] > e[figure]) e[figure] = p.record[figure];
  const Json track = member_or_null(e, "track");
  if (e.contains("track")) e.erase("track");
  if (runs_to_end) {
    e.erase("end");
    e.erase("duration");
  } else {
    e["end"] = round_to(end, 6);
    e["duration"] = round_to(end - start, 6);
  }
  if (!track.is_null()) e["track"] = track;
  return e;
}

const Json& pass_of(const Json& part) { return member_or_null(part, "pass"); }

// Checks that `parts` are one whole set and sorts them by index; their
// segments, in that order.
std::vector<Segment> check_parts(std::vector<Json>& parts) {
  if (parts.empty()) throw ValueError("no segment parts to merge", code::kSegmentsIncomplete);
  std::vector<Segment> segments;
  for (const Json& p : parts) {
    if (!p.is_object() || !pass_of(p).is_object() || !member_or_null(p, "streams").is_array())
      throw ValueError("a segment part is not a QC part", code::kBadSegmentFile);
    segments.push_back(segment_of_json(member_or_null(p, "segment")));
  }
  const int count = segments.front().count;
  for (const Segment& s : segments)
    if (s.count != count)
      throw ValueError("the parts come from different cuts: " + std::to_string(count) + " and " +
                           std::to_string(s.count) + " segments",
                       code::kSegmentsDiffer);
  std::vector<int> seen(static_cast<size_t>(count), 0);
  for (const Segment& s : segments) ++seen[static_cast<size_t>(s.index)];
  for (int i = 0; i < count; ++i) {
    if (seen[static_cast<size_t>(i)] == 0)
      throw ValueError("segment " + std::to_string(i + 1) + " of " + std::to_string(count) + " is missing",
                       code::kSegmentsIncomplete);
    if (seen[static_cast<size_t>(i)] > 1)
      throw ValueError("segment " + std::to_string(i + 1) + " of " + std::to_string(count) + " is given twice",
                       code::kSegmentsIncomplete);
  }
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return segments[a].index < segments[b].index; });
  std::vector<Json> sorted;
  std::vector<Segment> in_order;
  for (size_t i : order) {
    sorted.push_back(std::move(parts[i]));
    in_order.push_back(segments[i]);
  }
  parts = std::move(sorted);
  // Each part's span must start where the one before it ends.
  for (size_t i = 0; i + 1 < in_order.size(); ++i) {
    const Segment& a = in_order[i];
    const Segment& b = in_order[i + 1];
    if (!a.end_s || std::abs(*a.end_s - b.start_s) > 1e-6)
      throw ValueError("segments " + std::to_string(i + 1) + " and " + std::to_string(i + 2) + " do not meet",
                       code::kSegmentsDiffer);
  }
  if (in_order.back().end_s)
    throw ValueError("the last segment does not run to the end of the file", code::kBadSegmentFile);
  return in_order;
}

// The records of the analyses beyond the detectors, from every part's:
// each part counts only its own span, so its figures add up; the pictures'
// from what each part's analysers kept for a merge.
void merge_analyses(Json& m, const std::vector<Json>& parts, const std::vector<Segment>& segs) {
  if (!m.contains("options")) return;
  std::vector<Json> facts;
  std::vector<double> offsets;
  for (size_t i = 0; i < parts.size(); ++i) {
    facts.push_back(member_or_null(member_or_null(pass_of(parts[i]), "window"), "picture"));
    offsets.push_back(segs[i].start_s + number_or(member_or_null(parts[i], "lead_s"), 0.0));
  }
  if (m.contains("levels") || m.contains("pse") || m.contains("active_picture")) {
    const Json picture = merge_picture_facts(facts, offsets);
    for (const char* key : {"levels", "pse", "active_picture"})
      if (m.contains(key)) m[key] = member_or_null(picture, key);
  }
  if (m.contains("interlace")) {
    std::int64_t counts[5] = {0, 0, 0, 0, 0};
    const char* keys[5] = {"tff", "bff", "progressive", "undetermined", "repeated_fields"};
    for (const Json& p : parts) {
      const Json& own = member_or_null(pass_of(p), "interlace");
      for (int k = 0; k < 5; ++k)
        if (member_or_null(own, keys[k]).is_number_integer()) counts[k] += own[keys[k]].get<std::int64_t>();
    }
    const Json& declared = m["interlace"]["declared"];
    m["interlace"] = interlace_from_counts(counts[0], counts[1], counts[2], counts[3], counts[4],
                                           declared.is_string() ? declared.get<std::string>() : std::string());
  }
}

}  // namespace

Json merge_qc_parts(std::vector<Json> parts) {
  const std::vector<Segment> segs = check_parts(parts);
  const size_t n = parts.size();
  // A part that could not be checked at all makes the whole file so.
  for (const Json& p : parts)
    if (!pass_of(p).value("analyzed", false)) {
      Json failed = pass_of(p);
      failed.erase("window");
      return failed;
    }
  Json m = pass_of(parts.front());
  m.erase("window");
  // The duration the input declares, as the single pass reads it from FFmpeg.
  const double file_declared =
      number_or(member_or_null(member_or_null(pass_of(parts.front()), "window"), "file_declared_s"), -1);

  // Events: the pieces of every part, in the file's time, joined where they meet.
  std::map<std::string, std::vector<Piece>> by_key;
  for (size_t i = 0; i < n; ++i) {
    const Json& pass = pass_of(parts[i]);
    const Segment& seg = segs[i];
    const double offset = seg.start_s;
    // An open piece lasts as far as its part decoded.
    const double reach =
        seg.end_s ? *seg.end_s - seg.start_s + seg.overlap_s : number_or(member_or_null(pass, "decoded_s"), 0.0);
    for (const Json& e : member_or_null(pass, "events")) {
      Piece p;
      p.part = static_cast<int>(i);
      p.record = e;
      p.start = shift(e.value("start", 0.0), offset);
      p.open = !e.contains("end");
      p.end = p.open ? shift(reach, offset) : shift(e["end"].get<double>(), offset);
      p.record["start"] = p.start;
      if (!p.open) p.record["end"] = p.end;
      if (e.contains("preview_t")) p.record["preview_t"] = round_to(e["preview_t"].get<double>() + offset, 3);
      by_key[event_key(e)].push_back(std::move(p));
    }
  }
  // Where each part's detectors start (its picture may start at a keyframe
  // after its start) and how far its window reaches.
  std::vector<double> first_frame(n), window_end(n);
  for (size_t i = 0; i < n; ++i) {
    const Segment& seg = segs[i];
    first_frame[i] = seg.start_s + number_or(member_or_null(parts[i], "lead_s"), 0.0);
    window_end[i] = seg.end_s ? *seg.end_s + seg.overlap_s : std::numeric_limits<double>::infinity();
  }
  struct Merged {
    double start;
    Json record;
  };
  std::vector<Merged> events;
  std::map<int, std::int64_t> silences_of_track;
  std::int64_t blacks = 0, freezes = 0, silences = 0;
  double total_black = 0, longest_black = 0;
  for (auto& [key, pieces] : by_key) {
    const bool sound = key.starts_with("silence") || key.starts_with("out_of_phase");
    std::vector<std::vector<Piece>> of_part(n);
    for (Piece& p : pieces) of_part[static_cast<size_t>(p.part)].push_back(std::move(p));
    for (auto& list : of_part)
      std::sort(list.begin(), list.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
    std::vector<std::vector<Piece>> found;  // events so far, each the pieces it is made of
    for (Piece& p : of_part[0]) found.push_back({std::move(p)});
    for (size_t k = 1; k < n; ++k) {
      const double from = sound ? segs[k].start_s : first_frame[k];
      const double to = window_end[k - 1];
      std::vector<std::vector<Piece>> later;
      for (Piece& p : of_part[k]) later.push_back({std::move(p)});
      // Both detectors see the overlap; the part before it has been running
      // all along, the part after it has just started, its state (a freeze's
      // reference picture, a silence under way) not yet the single pass's.
      // They agree from the first moment neither has an event under way:
      // before it the earlier part is believed, after it the later one.
      const auto covered = [&](double t) {
        for (const auto* list : {&found, &later})
          for (const auto& e : *list)
            if (e.front().start <= t && t <= e.back().end) return true;
        return false;
      };
      std::optional<double> agree;
      std::vector<double> candidates = {from};
      for (const auto* list : {&found, &later})
        for (const auto& e : *list)
          if (e.back().end >= from && e.back().end <= to) candidates.push_back(e.back().end + 1e-6);
      std::sort(candidates.begin(), candidates.end());
      for (double t : candidates)
        if (t <= to && !covered(t)) {
          agree = t;
          break;
        }
      std::vector<std::vector<Piece>> joined;
      if (agree) {
        for (auto& e : found)
          if (e.front().start < *agree) joined.push_back(std::move(e));
        for (auto& e : later)
          if (e.front().start >= *agree) joined.push_back(std::move(e));
      } else {
        // An event under way all through the overlap: the earlier part's
        // event goes on as the later part's that reaches past the window.
        const auto reaching = [to](const std::vector<Piece>& e) { return e.front().start <= to && to <= e.back().end; };
        const auto before = std::find_if(found.begin(), found.end(), reaching);
        const auto after = std::find_if(later.begin(), later.end(), reaching);
        // What the later part saw before that event is the earlier part's.
        const double past = after != later.end() ? after->front().start : to;
        for (auto e = found.begin(); e != found.end(); ++e)
          if (e != before) joined.push_back(std::move(*e));
        if (before != found.end() && after != later.end()) {
          std::vector<Piece> one = std::move(*before);
          for (Piece& p : *after) one.push_back(std::move(p));
          joined.push_back(std::move(one));
        } else if (before != found.end()) {
          joined.push_back(std::move(*before));
        } else if (after != later.end()) {
          joined.push_back(std::move(*after));
        }
        for (auto e = later.begin(); e != later.end(); ++e)
          if (e != after && !e->empty() && e->front().start > past) joined.push_back(std::move(*e));
      }
      std::sort(joined.begin(), joined.end(),
                [](const auto& a, const auto& b) { return a.front().start < b.front().start; });
      found = std::move(joined);
    }
    for (const std::vector<Piece>& run : found) {
      // A detector logs no end for an event that lasts until its input
      // ends; when the last piece has none, no later part took the event
      // on, so it ran to the end of the stream.
      Json e = run.size() == 1 ? run.front().record : merged_event(run, run.back().open);
      const std::string type = e["type"].get<std::string>();
      if (type == "black") {
        ++blacks;
        const double d = e.value("duration", 0.0);
        total_black += d;
        longest_black = std::max(longest_black, d);
      } else if (type == "freeze") {
        ++freezes;
      } else if (type == "silence") {
        ++silences;
        if (e.contains("track") && e["track"].is_number_integer()) ++silences_of_track[e["track"].get<int>()];
      }
      events.push_back({e["start"].get<double>(), std::move(e)});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Merged& a, const Merged& b) { return a.start < b.start; });
  // The detectors' events share one cap, as in the single pass; each
  // analysis's type has a cap of its own.
  Json listed = Json::array();
  std::map<std::string, size_t> listed_of;
  for (Merged& e : events) {
    const std::string type = e.record["type"].get<std::string>();
    const bool detector = type == "black" || type == "freeze" || type == "silence";
    if (++listed_of[detector ? std::string() : type] <= static_cast<size_t>(kQcEventCap))
      listed.push_back(std::move(e.record));
  }

  if (m["black_segment_count"].is_number()) {
    m["black_segment_count"] = blacks;
    m["longest_black_s"] = round_to(longest_black, 3);
    m["total_black_s"] = round_to(total_black, 3);
    m["freeze_segment_count"] = freezes;
  }
  if (m.value("has_audio", false)) {
    m["silence_segment_count"] = silences;
    std::optional<double> peak;
    for (const Json& p : parts) {
      const Json& v = member_or_null(pass_of(p), "audio_peak_dbfs");
      if (v.is_number()) peak = std::max(peak.value_or(v.get<double>()), v.get<double>());
    }
    m["audio_peak_dbfs"] = peak ? Json(*peak) : Json();
    m["audio_clipping_suspected"] = peak ? Json(*peak >= kClipDbfs) : Json();
  }
  m["events"] = std::move(listed);

  // Decoding: the errors of each part's own span, its reach and its streams.
  std::int64_t error_lines = 0, short_count = 0, exit_errors = 0;
  std::optional<double> first_error;
  std::vector<std::string> sentences, exits;
  std::optional<double> stopped_at;
  struct Stop {
    double at;
    std::optional<double> until;  // null: the end of the file
  };
  std::vector<Stop> stops;
  bool stop_open = false;
  for (size_t i = 0; i < n; ++i) {
    const Json& pass = pass_of(parts[i]);
    const Json& facts = member_or_null(pass, "window");
    const Segment& seg = segs[i];
    const std::int64_t lines =
        member_or_null(facts, "error_lines").is_number_integer() ? facts["error_lines"].get<std::int64_t>() : 0;
    error_lines += lines;
    if (lines > 0) {
      const double at = seg.start_s + number_or(member_or_null(facts, "first_error_near"), 0.0);
      first_error = std::min(first_error.value_or(at), at);
    }
    if (facts.value("stopped_short", false)) {
      const double reached = number_or(member_or_null(facts, "reached_s"), 0.0);
      const double at = seg.start_s + reached;
      // A part that decoded nothing after one that stopped short is the same
      // stop: a file cut off there, say.
      if (stop_open && reached < 0.5) {
        stops.back().until = seg.end_s;
      } else {
        ++short_count;
        if (!stopped_at) stopped_at = at;
        stops.push_back({at, seg.end_s});
      }
      stop_open = true;
    } else {
      stop_open = false;
    }
    const Json& exit = member_or_null(facts, "exit_error");
    if (exit.is_string()) {
      ++exit_errors;
      if (std::find(exits.begin(), exits.end(), exit.get<std::string>()) == exits.end())
        exits.push_back(exit.get<std::string>());
    }
  }
  for (const Stop& stop : stops) {
    const std::string of = file_declared >= 0 ? " s of " + seconds_text(file_declared) : std::string();
    sentences.push_back("Decoding stopped at " + seconds_text(stop.at) + of + " s; " +
                        (stop.until ? "the part up to " + seconds_text(*stop.until) + " s was not checked."
                                    : std::string("the rest of the file was not checked.")));
  }
  // Streams: complete when every part held all of its share.
  Json streams = Json::array();
  const Json& listed_streams = member_or_null(parts.front(), "streams");
  for (size_t k = 0; k < m["streams"].size(); ++k) {
    Json entry = m["streams"][k];
    const int index = entry["stream"].get<int>();
    Json declared, frames;
    for (const Json& s : listed_streams)
      if (s["stream"] == index) {
        declared = s["declared_s"];
        frames = member_or_null(s, "frames");
      }
    if (declared.is_null() && file_declared >= 0) declared = file_declared;
    Json complete = true;
    Json reached;
    // What the parts before the last held back of their shares, lost to
    // damage though each reached its end.
    double deficit = 0;
    for (size_t i = 0; i < n; ++i) {
      const Segment& seg = segs[i];
      const Json& own = member_or_null(pass_of(parts[i]), "streams");
      const Json* e = nullptr;
      for (const Json& s : own)
        if (s["stream"] == index) e = &s;
      if (!e || (*e)["complete"].is_null()) {
        if (complete == true) complete = nullptr;
        continue;
      }
      // A picture that starts at a keyframe after the segment's start counts from there.
      const double from =
          seg.start_s + ((*e)["type"] == "video" ? number_or(member_or_null(parts[i], "lead_s"), 0.0) : 0.0);
      if ((*e)["complete"] == false) {
        complete = false;
        if ((*e)["decoded_s"].is_number()) reached = round_to(from + (*e)["decoded_s"].get<double>(), 3);
        break;
      }
      if (i + 1 < n && (*e)["decoded_s"].is_number() && (*e)["declared_s"].is_number())
        deficit += std::max(0.0, (*e)["declared_s"].get<double>() - (*e)["decoded_s"].get<double>());
      if (i + 1 == n && (*e)["decoded_s"].is_number()) {
        reached = round_to(from + (*e)["decoded_s"].get<double>() - deficit, 3);
      }
    }
    entry["decoded_s"] = reached;
    entry["declared_s"] = declared.is_number() ? Json(round_to(declared.get<double>(), 3)) : Json();
    entry["complete"] = complete;
    if (complete == false && stopped_at == std::nullopt) {
      ++short_count;
      const bool video = entry["type"] == "video";
      std::string what = video ? "the picture" : "audio track " + entry["track"].dump();
      if (video && frames.is_number_integer() && declared.is_number() && declared.get<double>() > 0)
        what += " (" +
                std::to_string(std::llround(number_or(reached, 0.0) / declared.get<double>() *
                                            static_cast<double>(frames.get<std::int64_t>()))) +
                " of " + std::to_string(frames.get<std::int64_t>()) + " frames)";
      sentences.push_back("Decoding stopped at " + seconds_text(number_or(reached, 0.0)) + " s of " +
                          seconds_text(number_or(entry["declared_s"], 0.0)) + " s for " + what + ".");
    }
    streams.push_back(std::move(entry));
  }
  if (error_lines > 0)
    sentences.push_back("FFmpeg reported " + std::to_string(error_lines) + " decoding error" +
                        (error_lines == 1 ? "" : "s") + ", the first near " + seconds_text(*first_error) + " s.");
  for (const std::string& e : exits) sentences.push_back(e);
  const Json& not_checked = member_or_null(pass_of(parts.front()), "not_checked");
  std::string note;
  for (const std::string& s : sentences) note += (note.empty() ? "" : " ") + s;
  // The streams left out are said as the single pass says them, after the rest.
  const Json& first_note = member_or_null(pass_of(parts.front()), "note");
  if (not_checked.is_array() && !not_checked.empty() && first_note.is_string()) {
    const std::string& text = first_note.get_ref<const std::string&>();
    const size_t at = text.find(not_checked[0]["track"].is_number() ? "Audio track " : "The picture");
    if (at != std::string::npos) note += (note.empty() ? "" : " ") + text.substr(at);
  }
  m["note"] = note.empty() ? Json() : Json(note);
  for (const char* key : {"decode_errors", "decoded_s", "declared_s", "streams", "not_checked"}) m.erase(key);
  m["decode_errors"] = error_lines + short_count + exit_errors;
  const Json& last_facts = member_or_null(pass_of(parts.back()), "window");
  const double last_start = segs.back().start_s;
  double decoded = stopped_at.value_or(last_start + number_or(member_or_null(last_facts, "progress_s"), 0.0));
  for (const Json& s : streams)
    if (s["complete"] == false && s["decoded_s"].is_number()) decoded = std::min(decoded, s["decoded_s"].get<double>());
  m["decoded_s"] = round_to(decoded, 3);
  m["declared_s"] = file_declared >= 0 ? Json(round_to(file_declared, 3)) : Json();
  m["streams"] = std::move(streams);
  m["not_checked"] = not_checked.is_array() ? not_checked : Json::array();

  // Per track: the highest peak and the track's own silences.
  if (m.contains("audio_tracks")) {
    std::int64_t silent_tracks = 0;
    for (Json& track : m["audio_tracks"]) {
      const int t = track["track"].get<int>();
      std::optional<double> peak;
      for (const Json& p : parts)
        for (const Json& own : member_or_null(pass_of(p), "audio_tracks"))
          if (own["track"] == t && own["peak_dbfs"].is_number())
            peak = std::max(peak.value_or(own["peak_dbfs"].get<double>()), own["peak_dbfs"].get<double>());
      const bool silent = !peak || *peak <= kSilenceThDb;
      silent_tracks += silent;
      track["peak_dbfs"] = peak ? Json(*peak) : Json();
      track["silence_segment_count"] = silences_of_track[t];
      track["silent"] = silent;
    }
    m["silent_track_count"] = silent_tracks;
  }
  merge_analyses(m, parts, segs);
  Json segments = Json::object();
  segments["count"] = static_cast<std::int64_t>(n);
  segments["overlap_s"] = segs.front().overlap_s;
  segments["note"] = nullptr;
  m["segments"] = std::move(segments);
  return m;
}

Json analyze_qc_segments(const std::string& file_path, const Json& properties, bool has_audio, int requested,
                         int timeout, std::stop_token stop, DecodeProgress on_progress, const QcOptions& options) {
  const QcPlan plan = plan_qc(file_path, properties, requested);
  if (plan.segments.size() < 2) {
    Json m = analyze_qc(file_path, properties, has_audio, timeout, stop, std::move(on_progress), options);
    if (plan.asked) {
      Json segments = Json::object();
      segments["count"] = 1;
      segments["overlap_s"] = 0.0;
      segments["note"] = plan.fallback.empty() ? Json() : Json(plan.fallback);
      m["segments"] = std::move(segments);
    }
    return m;
  }
  const size_t n = plan.segments.size();
  std::vector<Json> parts(n);
  std::vector<std::exception_ptr> errors(n);
  std::mutex progress_mutex;
  std::vector<double> done(n, 0.0);
  std::stop_source all;
  const std::stop_callback forward(stop, [&all] { all.request_stop(); });
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i) {
      const Segment& segment = plan.segments[i];
      const double own = segment.end_s ? *segment.end_s - segment.start_s : std::numeric_limits<double>::infinity();
      DecodeProgress heard;
      if (on_progress)
        heard = [&, i, own](double at) {
          const std::lock_guard lock(progress_mutex);
          done[i] = std::min(at, own);
          double sum = 0;
          for (double d : done) sum += d;
          on_progress(sum);
        };
      threads.emplace_back([&, i, heard] {
        try {
          parts[i] =
              analyze_qc_part(file_path, properties, has_audio, plan, i, timeout, all.get_token(), heard, options);
        } catch (...) {
          errors[i] = std::current_exception();
          all.request_stop();  // one part's failure ends the others: the whole cannot be merged
        }
      });
    }
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return merge_qc_parts(std::move(parts));
}

}  // namespace corvane
