// `corvane qc`: the QC pass of one file, in segments at once, one segment
// for a cluster task, or the merge of a cluster's segments.
#include "media/commands.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/terminal_line.h"
#include "media/loudness.h"
#include "media/probe.h"
#include "media/qc.h"
#include "media/qc_segments.h"
#include "media/segments.h"
#include "media/tools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

namespace corvane {
namespace {

// Written by qc_segment and demanded by read_part: changing the text makes parts that are already
// on disk unreadable to a merge.
constexpr std::string_view kPartKind = "corvane-segment";
constexpr std::string_view kMergedKind = "corvane-segments-merged";

constexpr const char* kUsage =
    "usage: corvane qc [--segments N] [--checks LIST] MEDIA\n"
    "       corvane qc --segment I/N --out PATTERN [--checks LIST] MEDIA\n"
    "       corvane qc merge [--out FILE] PART.json...\n";

constexpr const char* kHelp =
    "\n"
    "Decodes the whole file and reports black, frozen and silent passages,\n"
    "clipping and decoding damage, as JSON.\n"
    "\n"
    "--checks LIST  also check, comma-separated: levels (legal range and\n"
    "               gamut), pse (flashing and patterns: a screening check),\n"
    "               interlace, active_picture (bars), audio_checks (phase,\n"
    "               dual mono, silent channels, DC offset, LFE band), or all;\n"
    "               hdr judges the levels as HDR\n"
    "--segments N   cut the timeline into N segments decoded at once (1: one\n"
    "               pass; default: one per core, parts of 30 s at least)\n"
    "--segment I/N  decode only segment I of N and write its part, with the\n"
    "               loudness of its span, to --out (\"%i\" in PATTERN is I):\n"
    "               one task of a cluster array\n"
    "merge          join every part of one file into its QC and loudness\n"
    "               record (stdout, or --out FILE), for `corvane validate\n"
    "               --qc-from`\n";

// Returns the exit status 2 for the caller to pass on, so that a wrong command line differs from
// the 1 of a failed run.
int usage_error(const std::string& message) {
  std::cerr << "corvane qc: " << message << "\n" << kUsage;
  return 2;
}

// The pass of the whole file; on a terminal it shows how far it has got:
// it decodes the whole file, which takes minutes for an HD master and
// longer than real time in 4K.
Json qc_whole(const std::string& path, int segments, const QcOptions& options) {
  Json properties;
  try {
    // A special file is not probed; `properties` stays null, as it does when the probe throws.
    if (!special_file_reason(path)) properties = probe_file(path);
  } catch (const ProcessError& e) {
    // This handler must stand before the general one, which would otherwise swallow a cancellation
    // and start the pass.
    if (e.kind == ProcessError::Kind::Cancelled) throw;
  } catch (const std::exception&) {
    // The pass itself reports what is wrong with the file.
  }
  // Without a probe record there is no timeline to cut, so `segments` is ignored and a single pass
  // runs, whose `note` carries the failure.
  if (properties.is_null()) return analyze_qc(path, properties, true, 900, {}, {}, options);
  TerminalLine line(stderr);
  DecodeProgress shown;
  std::optional<double> duration;
  const Json& d = member_or_null(properties, "duration_s");
  if (d.is_number() && d.get<double>() > 0) duration = d.get<double>();
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // Set one second back so that the first report is drawn at once instead of falling under the 200
  // ms limit.
  auto drawn = started - std::chrono::seconds(1);
  // When stderr is no terminal, `shown` stays empty and nothing is drawn. The callback holds
  // references to locals of this function, so it must not be kept beyond the call it is passed to.
  if (line.active())
    shown = [&](double decoded_s) {
      const auto now = Clock::now();
      if (now - drawn < std::chrono::milliseconds(200)) return;
      drawn = now;
      const double elapsed = std::chrono::duration<double>(now - started).count();
      // Held at 0.99 because the decode can reach or pass the declared duration before the pass is
      // over. Without a duration it stays 0 and no remaining time is shown.
      const double fraction = duration ? std::min(decoded_s / *duration, 0.99) : 0.0;
      std::optional<double> eta;
      // Assumes the speed so far holds: 30 s spent on a quarter of the file leaves 30 * 0.75 /
      // 0.25 = 90 s. Up to 1 % the estimate would swing too widely and divide by almost nothing.
      if (fraction > 0.01) eta = elapsed * (1 - fraction) / fraction;
      line.show(progress_text("QC", fraction, elapsed, eta));
    };
  return analyze_qc_segments(path, properties, true, segments, 900, {}, shown, options);
}

// Written whole or not at all: a task killed while writing leaves no part
// that a merge could take for a finished one.
void write_whole(const std::string& path, const std::string& text) {
  // Turned into a ValueError so that the message names the path and qc_command reports it with
  // status 2.
  try {
    replace_file_atomically(path, text);
  } catch (const std::system_error& e) {
    throw ValueError(std::string("cannot write ") + path + ": " + e.code().message(), code::kBadOut);
  }
}

std::string part_path(std::string pattern, int index) {
  // Indexes count from 0 inside the program and from 1 in names and messages: "part-%i.json" with
  // index 0 becomes "part-1.json". The search goes on behind the inserted number, and a pattern
  // without "%i" is used as it stands.
  const std::string number = std::to_string(index + 1);
  for (size_t at = pattern.find("%i"); at != std::string::npos; at = pattern.find("%i", at + number.size()))
    pattern.replace(at, 2, number);
  return pattern;
}

// Runs one task of a cluster. The tasks do not talk to each other: each plans the whole file with
// the same count and takes its own segment, so the cuts must depend on the file and the count
// alone.
int qc_segment(const std::string& media, const std::string& which, const std::string& out_pattern,
               const QcOptions& options) {
  const auto [index, count] = parse_segment_arg(which);
  if (auto reason = special_file_reason(media)) throw ValueError("QC could not open the file: " + *reason);
  const Json identity = file_identity(media);
  const Json properties = probe_file(media);
  QcPlan plan = plan_qc(media, properties, count, count);
  // Fewer segments than asked for would leave some tasks without work and the others with cuts
  // that do not match the count, so the task stops before it decodes anything.
  if (static_cast<int>(plan.segments.size()) != count)
    throw ValueError("the file cannot be cut into " + std::to_string(count) + " segments: " +
                         (plan.fallback.empty() ? std::string("it is too short") : plan.fallback),
                     code::kBadSegment);
  // The task decodes its one segment on the cores it was given (a cluster
  // task's allocation); the plan itself is the same on every node.
  plan.threads = std::clamp(2 * usable_cores(), 1, 8);
  const Segment& segment = plan.segments[static_cast<size_t>(index)];
  const bool audio = member_or_null(properties, "audio").is_object();
  Json part = Json::object();
  part["kind"] = kPartKind;
  part["file"] = identity;
  part["segment"] = segment_json(segment);
  part["qc"] = analyze_qc_part(media, properties, audio, plan, static_cast<size_t>(index), 900, {}, {}, options);
  part["loudness"] = measure_loudness_part(media, segment);
  const std::string path = part_path(out_pattern, index);
  write_whole(path, dump_json(part) + "\n");
  std::cerr << "segment " << index + 1 << " of " << count << " written to " << path << "\n";
  return 0;
}

// Checks a part's outer form before anything is merged, so that a wrong file is named in the
// error. The contents of `qc` and `loudness` are not looked at here.
Json read_part(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("cannot read the part " + path, code::kBadSegmentFile);
  std::ostringstream text;
  text << in.rdbuf();
  Json part;
  try {
    part = parse_json(text.str());
  } catch (const std::exception&) {
    throw ValueError(path + " is not a segment part: not JSON", code::kBadSegmentFile);
  }
  if (!part.is_object() || member_or_null(part, "kind") != kPartKind || !member_or_null(part, "file").is_object())
    throw ValueError(path + " is not a segment part", code::kBadSegmentFile);
  try {
    // Called only for its exception; the parsed segment is not needed yet.
    segment_of_json(member_or_null(part, "segment"));
  } catch (const ValueError&) {
    throw ValueError(path + " is not a segment part: its segment is malformed", code::kBadSegmentFile);
  }
  return part;
}

int qc_merge(const std::vector<std::string>& files, const std::string& out) {
  if (files.empty()) throw ValueError("no parts to merge", code::kSegmentsIncomplete);
  std::vector<Json> parts;
  for (const std::string& f : files) parts.push_back(read_part(f));
  // A reference into `parts`, which therefore must not grow or be moved from after this line.
  const Json& identity = parts.front()["file"];
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i]["file"] != identity)
      throw ValueError(files[i] + " is a part of another file than " + files.front() +
                           " (size, signature or first MiB differ)",
                       code::kSegmentsDiffer);
  std::vector<Json> qc;
  for (const Json& p : parts) {
    Json q = member_or_null(p, "qc");
    // The part keeps its segment beside `qc`, but merge_qc_parts is given the QC records alone, so
    // each has to carry its place in the timeline.
    q["segment"] = p["segment"];
    qc.push_back(std::move(q));
  }
  std::vector<Json> loudness;
  // A part whose loudness is not an object is left out. When none has one, the merged record and
  // its note are null.
  for (const Json& p : parts)
    if (member_or_null(p, "loudness").is_object()) loudness.push_back(p["loudness"]);
  Json merged = Json::object();
  merged["kind"] = kMergedKind;
  merged["file"] = identity;
  merged["count"] = parts.front()["segment"]["count"];
  merged["qc"] = merge_qc_parts(std::move(qc));
  // Audio that cannot be decoded is said in the record, as a validation says it.
  std::vector<LayoutLoudness> measured;
  if (!loudness.empty()) measured = merge_loudness_parts(loudness, {""}, Undecodable::Report);
  merged["loudness"] = measured.empty() ? Json() : measured.front().record;
  merged["loudness_note"] = measured.empty() || measured.front().note.empty() ? Json() : Json(measured.front().note);
  const std::string text = dump_json(merged, JsonStyle::Indented) + "\n";
  if (out.empty())
    std::cout << text;
  else
    write_whole(out, text);
  return 0;
}

}  // namespace

// Reads all arguments before acting on them, so the order of options does not matter and conflicts
// are found at the end. Results go to stdout and messages to stderr, which keeps the JSON usable
// in a pipe.
int qc_command(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  const bool merging = !args.empty() && args[0] == "merge";
  std::optional<int> segments;
  std::string segment, out;
  QcOptions options;
  std::vector<std::string> rest;
  for (size_t i = merging ? 1 : 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves the loop past it, so a value that begins with "--" is
    // still read as a value. Empty when the option came last.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // While merging, this option and the next two fall through to the unknown-option branch; only
    // --out is shared by both forms.
    if (a == "--segments" && !merging) {
      const auto v = value();
      const auto n = v ? parse_int_text(*v) : std::nullopt;
      if (!n || *n < 1 || *n > kMaxSegments)
        return usage_error("--segments wants a number from 1 to " + std::to_string(kMaxSegments) +
                           (v ? ", not '" + *v + "'" : std::string()));
      segments = static_cast<int>(*n);
    } else if (a == "--segment" && !merging) {
      const auto v = value();
      if (!v) return usage_error("--segment wants I/N");
      segment = *v;
    } else if (a == "--checks" && !merging) {
      const auto v = value();
      if (!v) return usage_error("--checks wants a list, such as levels,pse or all");
      try {
        options = parse_qc_checks(*v);
      } catch (const ValueError& e) {
        return usage_error(e.what());
      }
    } else if (a == "--out") {
      const auto v = value();
      if (!v || v->empty()) return usage_error("--out wants a file name");
      out = *v;
    } else if (a.starts_with("--") && a.size() > 2) {
      return usage_error("unknown option " + a);
    } else {
      // Whatever does not begin with "--" lands here, a single-dash word and a bare "--" included,
      // and is taken for a file name.
      rest.push_back(a);
    }
  }
  try {
    if (merging) return qc_merge(rest, out);
    if (rest.size() != 1) return usage_error(rest.empty() ? "no media file given" : "one media file at a time");
    if (!segment.empty()) {
      if (segments) return usage_error("--segment and --segments do not go together");
      if (out.empty()) return usage_error("--segment writes its part to --out PATTERN");
      return qc_segment(rest[0], segment, out, options);
    }
    if (!out.empty()) return usage_error("--out goes with --segment or merge");
    // 0 stands for no number given and leaves the choice to analyze_qc_segments. A failed pass
    // still prints its record and returns 0, as the failure is in the record's `note`.
    std::cout << dump_json(qc_whole(rest[0], segments.value_or(0), options), JsonStyle::Indented) << "\n";
    return 0;
  } catch (const ValueError& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    // Merge and segment runs return 2 for bad input, and the plain pass returns 1. This handler
    // must precede the general one, which returns 1 for every form.
    return merging || !segment.empty() ? 2 : 1;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace corvane
