// The certificate's sections of the signal analyses a QC pass may run
// beyond its detectors: legal levels and gamut, flashing and patterns,
// interlace, active picture and the per-track sound checks, one section
// each in that order, with the figures of the run's record and the
// timecodes in the file's own. The flashing section always carries the
// record's screening note, so that it is never read as a certified test.
// Open to the certificate and its tests; nothing else includes this header.
//
// A run whose QC record has none of these analyses (every run stored before
// them) has no section, and its event table reads as it always did.
//
// Thread-safety: pure functions.
#pragma once

#include "core/json.h"

#include <string>

namespace corvane {

// The HTML of the sections for a run's properties, "" when its QC pass ran
// none of the analyses.
std::string signal_analysis_sections(const Json& properties);

// Whether the run has the sound checks' table (the page then labels its
// cells on narrow screens).
bool has_sound_checks(const Json& properties);

// The "Finding" cell of the QC event table (HTML): the detectors' own
// events by their stored type ("black"), the further analyses' events by
// name with their figures ("out of range &middot; worst 12.50 %",
// "out of phase &middot; track 1").
std::string qc_event_finding(const Json& event);

}  // namespace corvane
