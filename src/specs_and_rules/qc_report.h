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
//     timecode, with a fix that says where to look.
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

// "HH:MM:SS:FF" at the file's frame rate (rounded to whole frames per
// second), or "HH:MM:SS.mmm" when `fps` is not a positive number.
std::string qc_timecode(double seconds, const Json& fps);

}  // namespace corvane
