// The "Signal QC" report: what the QC pass found, as a SpecReport of its own
// that the run's verdict and counts include, so that a file the pass could
// not decode, or one with black holes, freezes, silences or clipping, is
// never a clean PASS however well its declared properties match a spec.
//
// Its checks, in this order:
//   - "File decodes completely" (FAIL): the pass ran to the end without a
//     damage report, and the decoded and declared durations agree within a
//     frame or 0.5 s, whichever is longer. Its measured text is the pass's
//     note. A pass that did not run to completion (tool missing, stopped,
//     file not opened) fails it too.
//   - one WARN per kind of finding that the pass looked for: "Black
//     segments", "Frozen picture" (video), "Silence", "Suspected clipping"
//     (audio), measured as the count, the longest one and the first
//     in the file's own timecode, with a fix that says where to look.
//   - after those, one row per finding of each further analysis the pass
//     ran (its key present in the record), in this order: "Legal levels
//     (EBU R 103)" and "Legal gamut (EBU R 103)"; "Flashing (PSE)" (FAIL
//     over 3 flashes or red flashes in one second) and "Regular patterns
//     (PSE)", both stating that they are a screening check; "Interlace"
//     (INFO when the detector could not tell); "Active picture"; and per
//     audio track "Stereo phase", "Dual mono" (stereo tracks), "Silent
//     channel", "DC offset" and "LFE band" (tracks with an LFE). Each is
//     a WARN unless said otherwise, with its figures, the first timecode
//     and a fix that says what to do there.
// A properties record without `qc` has no report (nullopt): the run then
// reads exactly as it always did.
//
// Thread-safety: pure functions.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace corvane {

inline constexpr const char* kSignalQcReportName = "Signal QC";

// The report over `properties["qc"]`, or nullopt when the record has none.
std::optional<Json> signal_qc_report(const Json& properties);

// The file's own timecode `seconds` into it: the start of `timecode` (the
// properties record's {"start", "drop_frame", ...}) advanced by the frames
// shown at `fps` until then, as "HH:MM:SS:FF", or "HH:MM:SS;FF" counted as
// drop-frame at 29.97 and 59.94. Without a usable start it counts from
// 00:00:00:00; the clock wraps at 24 hours. "HH:MM:SS.mmm" from zero when
// `fps` is not a positive number, since frames cannot be counted then.
std::string qc_timecode(double seconds, const Json& fps, const Json& timecode = nullptr);

// The display aspect of an active area as its usual name ("4:3", "2.39:1"),
// else as a ratio to one in two places ("1.43:1").
std::string aspect_text(double aspect);

}  // namespace corvane
