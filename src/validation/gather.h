// gather_properties, the one place where a file's properties record is
// assembled from the probe, the loudness measurement and the QC pass, and
// spec_layouts, the audio layouts one validation measures.
//
// gather_properties runs the metadata probe and the loudness decode at the
// same time, and starts the QC decode as soon as the probe has said whether
// the file has audio, so that a validation costs about its slowest tool.
// Audio that FFmpeg opens but cannot decode is no failure here: the record's
// `loudness` then has null figures and its `reason`, so the loudness checks
// take their missing-value path with that reason and the rest still run.
// Every front end (the command line, the HTTP route, the app, a batch)
// gathers through here and so answers such a file alike.
//
// Failure: gather_properties lets ProbeError and LoudnessError (and the
// process runner's errors, and the ValueError of a layout that does not fit)
// through unchanged, in that order of precedence:
// when the probe fails, its error is the answer and the loudness decode is
// stopped at once; when the loudness measurement fails, the QC decode is
// stopped. A requested `stop` ends every running tool and throws
// ProcessError of kind Cancelled. spec_layouts never fails.
//
// Thread-safety: gather_properties keeps no state; each call runs its tools
// on threads of its own and joins them before returning, on every path.
#pragma once

#include "core/json.h"
#include "media/qc.h"
#include "validation/progress.h"

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace corvane {

enum class Loudness { Measure, Skip };
enum class Qc { Run, Skip };

// The properties record of `file_path` (passed on as typed), with the
// loudness measurement under "loudness" when measured and the QC metrics
// under "qc" when run. `audio.programme_channels` and
// `audio.programme_layout` tell the programme's channel count and layout
// ("5.1" for six mono tracks taken as 5.1), the first stream's when the
// loudness is not measured; `audio.widest_programme_channels` and
// `audio.widest_programme_layout` the same of the group with most channels
// (of the stream with most, unmeasured), where a surround delivery looks
// whatever its place among the tracks. What the grouping of the tracks
// assumed is the reading note "loudness.programme".
// `progress`, when given, hears the probe's end, each decode's position and
// each decode's end.
// `audio_layouts` names the programme groups of the tracks ("5.1+2.0"; empty
// text or no layouts: recognised), the first for the record returned; a
// first one that does not fit the file fails with ValueError before any
// decode. `per_layout`, when given, receives the record once per layout
// (the first included), regrouped from the one decode.
//
// `segments` says how the QC pass is cut (see qc_segments.h), or hands over
// a merged record of segments decoded elsewhere: its QC stands for the pass,
// and its loudness for the measurement when the layouts asked are the
// recognised grouping it was measured in. A merged record of another file
// (its size, signature or first MiB differ) fails with ValueError, code
// "segments_differ", before any decode.
// `qc_options` names the analyses the pass runs beyond its detectors.
struct QcSegments {
  int count = 0;  // 0: as the cores and the duration warrant
  Json merged;    // null: decode here
};
Json gather_properties(const std::string& file_path, Loudness loudness = Loudness::Measure, Qc qc = Qc::Skip,
                       std::stop_token stop = {}, ValidationProgress* progress = nullptr,
                       const std::vector<std::string>& audio_layouts = {}, std::vector<Json>* per_layout = nullptr,
                       const QcSegments& segments = {}, const QcOptions& qc_options = {});

// The layouts one validation measures: the request's first (empty text:
// recognised), then each other one the specs name, once; and for each spec
// the index of the layout it is judged on. A layout the request names is
// the file's and holds for every spec; a spec's own `audio_layout` counts
// where the request names none.
struct SpecLayouts {
  std::vector<std::string> layouts;
  std::vector<size_t> of_spec;
};
SpecLayouts spec_layouts(const std::string& requested, const std::vector<Json>& specs);

}  // namespace corvane
