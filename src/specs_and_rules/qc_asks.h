// What the selected targets ask of the QC pass.
//
// Each signal analysis costs decode time, so a pass runs only those a
// target checks: an analysis is on when some spec has a check whose field
// lies in its record (`qc.levels.`, `qc.pse.`, `qc.interlace.`,
// `qc.active_picture.`, and `qc.audio_check` for `audio_checks` and
// `audio_check_counts`). A spec's `qc_options` (spec.h) says how to judge:
// `hdr` when any spec says so, the display white of the first spec that
// gives one, else QcOptions' default.
//
// The specs are read as they come (hosted ones are never put through the
// reader of saved files): a check without a text `field`, or a `qc_options`
// value of the wrong kind, asks for nothing.
//
// Thread-safety: pure function.
#pragma once

#include "core/json.h"
#include "media/qc.h"

#include <vector>

namespace corvane {

QcOptions qc_options_for(const std::vector<Json>& specs);

}  // namespace corvane
