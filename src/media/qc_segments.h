// Signal QC of one master in segments decoded at once, on one machine or
// one segment per cluster task, merged into the record a single pass gives.
//
// The QC pass keeps its detectors on one thread each, so a single pass of a
// long master uses a few cores however many the machine has. Cut into
// segments (segments.h), each decoded by its own FFmpeg from the keyframe
// at or before its start to its end plus an overlap, the same filter graph
// runs on every core. The overlap (the freeze, black and silence minimum
// durations plus the longest keyframe distance at the seams) is long enough
// for every detector to be in steady state across the seam, so each event
// is seen whole, or as pieces that meet, by the segments around it:
//   - in each overlap, for each type of event (and each track), the earlier
//     segment, whose detector has run all along, is believed until the
//     first moment neither segment has an event under way, and the later
//     one after it (its detector has by then the single pass's state); an
//     event under way all through the overlap goes on as the later
//     segment's, with the start of the first and the end of the last; so
//     an event seen by two segments is counted once;
//   - the peak is the highest of the segments', clipping the union;
//   - each segment counts the decoding errors of its own span only (those
//     in its overlap are the next segment's, and those of the run-up from
//     the keyframe before its start the previous one's), placed in the
//     file's time;
//   - the file is complete when every segment reached the end of its part
//     and every stream the end of the file.
// The record has the keys of analyze_qc in their order, then `segments`:
// {"count", "overlap_s", "note"}, where the note says why a file that was
// to be cut was checked in one pass ("The file cannot be cut at 120.0 s: no
// keyframe within 20 s before it."), null otherwise. A single-segment pass
// that nobody asked to cut is analyze_qc's record exactly, without the key.
//
// Seeking is tried before the decode, at every seam in one ffprobe read;
// where it fails, finds no index to seek by (an MXF without one, whose
// pictures after a seek carry guessed times), lands further from the seam
// than a span or 20 s (intra refresh, no keyframe for a long stretch) or
// the file has no duration, the file is checked in one pass.
//
// A detector's state can outlast an overlap: a freeze compares every
// picture with its first one, so where damage disturbs a freeze that spans
// a seam, the segment after it may split the freeze elsewhere than the
// single pass does. Clean freezes, blacks and silences merge exactly.
//
// Failure: as analyze_qc. merge_qc_parts throws ValueError (code
// "bad_segment_file") for a part that is no QC part, "segments_differ" for
// parts of different counts and "segments_incomplete" for a set with a
// part missing or twice.
//
// Thread-safety: no state; each call starts its own child processes and
// joins its threads on every path.
#pragma once

#include "core/json.h"
#include "media/decode_progress.h"
#include "media/qc.h"
#include "media/segments.h"

#include <stop_token>
#include <string>
#include <vector>

namespace corvane {

// How a QC pass is cut: the segments (one for a single pass), the threads
// each decode may use, and why a file that was to be cut is not (empty when
// it is, or when nobody asked).
struct QcPlan {
  std::vector<Segment> segments;
  // Per segment, how long after its start its picture starts (the first
  // keyframe, when seeking lands on a packet before it); 0 for most files.
  std::vector<double> leads;
  int threads = 0;
  std::string fallback;
  bool asked = false;  // more than one segment was asked for, or decided by cores
};

// `requested`: 0 for as many as the cores and the duration warrant, 1 for
// a single pass, N for N (fewer when the duration gives shorter spans than
// kMinSegmentSpan). `cores` 0: usable_cores().
QcPlan plan_qc(const std::string& file_path, const Json& properties, int requested, int cores = 0);

// The QC record of the whole file, over the plan's segments at once. The
// caller's `on_progress` hears the seconds done over all segments.
Json analyze_qc_segments(const std::string& file_path, const Json& properties, bool has_audio, int requested,
                         int timeout = 900, std::stop_token stop = {}, DecodeProgress on_progress = {},
                         const QcOptions& options = {});

// The part of the plan's segment `index`: {"segment", "declared_s",
// "streams", "pass"}, with the pass's own record (times from the segment's
// start).
Json analyze_qc_part(const std::string& file_path, const Json& properties, bool has_audio, const QcPlan& plan,
                     size_t index, int timeout = 900, std::stop_token stop = {}, DecodeProgress on_progress = {},
                     const QcOptions& options = {});

// The whole file's record from every part of one plan, in any order.
Json merge_qc_parts(std::vector<Json> parts);

}  // namespace corvane
