// The timeline of one master cut into segments that separate decodes work
// on at once, on one machine or on many nodes.
//
// A segment owns the span [start_s, end_s) of the file's time (the last one
// runs to the end of the file, `end_s` null). Every seam lies on the 100 ms
// grid the loudness meter measures on, so the sub-block energies of the
// segments join into one grid without a sample lost or counted twice.
//
// A decode of a segment starts before its span and ends after it where a
// measurement needs it: the loudness meter's filters settle over
// `kLoudnessPreroll` of sound before the span (the energies of that pre-roll
// are dropped), and QC's detectors run on for `overlap_s` after it, so that
// an event astride the seam is seen whole by one of the two segments and
// merges with its other part (see qc_segments.h).
//
// The file a segment belongs to is named by its identity: size, the
// "{size}-{mtime}" signature, the SHA-256 of its first MiB and that of 16
// blocks of 64 KiB spread over the rest, so that records made on other
// nodes are merged only with their own file's, and a copy damaged or
// mended past its head is told apart.
//
// Failure: file_identity throws ValueError (code "no_input") when
// the file cannot be read; the rest never fails.
//
// Thread-safety: pure functions, apart from file_identity's reads.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// A segment's own span is never shorter: the seams' overlap and each
// decode's start cost a few seconds apiece, so shorter spans would spend
// more on seams than they save.
inline constexpr double kMinSegmentSpan = 10.0;
// The most segments one master is cut into.
inline constexpr int kMaxSegments = 256;
// The sound decoded before a span so that K-weighting and the true-peak
// filter are in steady state at its first sample.
inline constexpr double kLoudnessPreroll = 1.0;

struct Segment {
  int index = 0;                // 0-based
  int count = 1;
  double start_s = 0;           // own span, in the file's time
  std::optional<double> end_s;  // null: to the end of the file
  double overlap_s = 0;         // decoded after end_s for QC's detectors
};

// `count` segments of equal span over `duration_s` on the 100 ms grid; one
// segment (the whole file) when `count` < 2 or the duration is unknown or
// too short for spans of kMinSegmentSpan.
std::vector<Segment> plan_segments(std::optional<double> duration_s, int count, double overlap_s);

// How many segments the work warrants on `cores` cores: one per core, no
// more than spans of kMinSegmentSpan allow, and one when the duration is
// unknown.
int auto_segment_count(std::optional<double> duration_s, int cores);

// {"size", "signature", "head_sha256", "sample_sha256"} of the file at `path`.
Json file_identity(const std::string& path);

// The segment's record form, {"index", "count", "start_s", "end_s",
// "overlap_s"}, and back; segment_of_json throws ValueError (code
// "bad_segment") for a malformed one.
Json segment_json(const Segment& s);
Segment segment_of_json(const Json& j);

// "I/N" of the command line (1-based I, 1 <= I <= N <= kMaxSegments) as a
// 0-based index and a count; ValueError (code "bad_segment") otherwise.
std::pair<int, int> parse_segment_arg(const std::string& text);

}  // namespace corvane
